// Fuzz target: the numbered sender's step, driven as corvel drives it, with input of any shape
// and replies of any content (welcomes, acknowledgements, ranges and resets with any fields, for its
// stream or another, answers to path probes, and raw bytes) and any passage of time. Checked
// after each event against what the receiver is promised:
//   - every datagram it sends is a whole numbered datagram of its own stream: a hello or data;
//   - data goes only under the token of a welcome it was given, and each chunk carries exactly
//     the bytes the step took from the input for that number; a path probe carries no chunk's
//     number and zeros only, under a token the receiver never gave;
//   - nothing longer than the largest datagram the path may take, and a chunk longer than the
//     size confirmed only with fragmentation allowed;
//   - the LAST flag only on the final chunk, and only once the input has ended;
//   - no chunk at or past (the highest `next` it was told) + its window;
//   - done only when it was told a `next` past the final chunk;
//   - it never asks for more input than its window and kNumberedUnsentAhead chunks.
//
// Input: two bytes of settings, then operations of one byte each with the bytes they need.
#include "fuzz_input.h"
#include "numbered_sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kStream = 0x0123456789abcdefu;

std::vector<unsigned char> encode(const numbered_datagram& d) {
    std::vector<unsigned char> bytes(NUMBERED_MAX_DATAGRAM);
    bytes.resize(numbered_encode(d, bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    numbered_sender_limits limits;
    limits.window = static_cast<uint16_t>(1 + in.u8() % 64);
    if (uint8_t w = in.u8(); w != 0) limits.give_up_after = std::chrono::milliseconds(w * 50);
    limits.datagram_size = 64 + in.u16() % 1500;
    limits.max_datagram_size = limits.datagram_size + in.u16() % 8000;
    numbered_sender s(kStream, limits);

    std::vector<std::string> chunks;  // what the step took, by number
    bool ended = false;
    std::set<uint64_t> sent;    // chunk numbers sent at least once
    std::set<uint64_t> tokens;  // every token a welcome for this stream named
    uint64_t told_next = 0;     // the highest `next` told for this stream
    bool done = false;
    cv_clock::time_point now{};
    std::array<unsigned char, NUMBERED_MAX_DATAGRAM> out{};

    auto ask = [&] {
        for (int sends = 0; sends < 1000; ++sends) {
            numbered_sender_action a = s.next(now, out.data());
            if (a.what == numbered_sender_do::done) {
                FUZZ_CHECK(ended && told_next >= chunks.size());
                done = true;
            }
            if (a.what != numbered_sender_do::send) return;
            numbered_datagram d;
            FUZZ_CHECK(numbered_decode(out.data(), a.length, d));
            FUZZ_CHECK(d.stream == kStream);
            FUZZ_CHECK(d.type == numbered_type::hello || d.type == numbered_type::data);
            FUZZ_CHECK(a.length <= std::min(limits.max_datagram_size, NUMBERED_MAX_DATAGRAM));
            if (d.type != numbered_type::data) continue;
            if (d.number == UINT64_MAX) {
                FUZZ_CHECK(tokens.count(d.token) == 0);
                FUZZ_CHECK(std::all_of(d.payload, d.payload + d.length, [](unsigned char b) { return b == 0; }));
                continue;
            }
            FUZZ_CHECK(tokens.count(d.token) == 1);
            FUZZ_CHECK(a.fragment || a.length <= s.datagram_size());
            FUZZ_CHECK(d.number < chunks.size());
            FUZZ_CHECK(d.number < told_next + limits.window);
            const std::string& taken = chunks[d.number];
            FUZZ_CHECK(std::string(reinterpret_cast<const char*>(d.payload), d.length) == taken);
            FUZZ_CHECK(((d.flags & NUMBERED_FLAG_LAST) != 0) == (ended && d.number + 1 == chunks.size()));
            sent.insert(d.number);
        }
        FUZZ_CHECK(!"a thousand sends without a wait");
    };

    while (!in.empty() && !done) {
        switch (in.u8() % 8) {
        case 0: {  // input
            if (!s.wants_input()) break;
            FUZZ_CHECK(chunks.size() < s.totals().chunks + limits.window + kNumberedUnsentAhead);
            std::string bytes = in.bytes(in.u8() % 3 == 0 ? in.u16() % 10000 : in.u8() % 8);
            const std::size_t room = s.datagram_size() - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE;
            std::size_t take = s.add_chunk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            FUZZ_CHECK(take == std::min(bytes.size(), room));
            chunks.push_back(bytes.substr(0, take));
            break;
        }
        case 1:
            if (!s.wants_input()) break;
            s.end_input();
            ended = true;
            // When every chunk has gone out (or there is none), an empty one carries the end.
            if (sent.size() == chunks.size()) chunks.emplace_back();
            break;
        case 2:
            s.input_idle();
            break;
        case 3:
            now += std::chrono::microseconds(in.u16()) * (in.u8() % 4 == 0 ? 1000 : 1);
            break;
        case 4: {  // the answer to a path probe of some size, under some token
            numbered_datagram d;
            d.type = numbered_type::reset;
            d.stream = kStream;
            d.token = (1 + in.u8() % 4) ^ ((uint64_t{in.u16()} << 1) | 1);
            auto bytes = encode(d);
            s.received(bytes.data(), bytes.size(), now);
            break;
        }
        case 5: {  // a reply for this stream (or, now and then, another)
            numbered_datagram d;
            uint8_t kind = in.u8();
            const numbered_type types[] = {numbered_type::welcome, numbered_type::ack, numbered_type::reset,
                                           numbered_type::ranges};
            d.type = types[kind % 4];
            numbered_range ranges[3];
            if (d.type == numbered_type::ranges) {
                d.range_count = 1 + in.u8() % 3;
                for (std::size_t i = 0; i < d.range_count; ++i) ranges[i] = {in.u8() % 100u, in.u8() % 100u};
                d.ranges = ranges;
            }
            d.stream = kind & 0x80 ? kStream + 1 : kStream;
            d.token = 1 + in.u8() % 4;
            d.number = d.type == numbered_type::reset ? 0 : in.u8() % 80;
            d.window = d.type == numbered_type::reset || d.type == numbered_type::ranges ? 0 : in.u16();
            d.held = d.type == numbered_type::ack ? static_cast<uint64_t>(in.i32()) << (in.u8() % 33) : 0;
            if (d.stream == kStream && d.type == numbered_type::welcome) tokens.insert(d.token);
            if (d.stream == kStream && d.type != numbered_type::reset) told_next = std::max(told_next, d.number);
            auto bytes = encode(d);
            s.received(bytes.data(), bytes.size(), now);
            break;
        }
        case 6: {  // raw bytes
            std::string bytes = in.bytes(in.u8());
            s.received(bytes.data(), bytes.size(), now);
            break;
        }
        default:
            ask();
            break;
        }
    }
    return 0;
}
