// Fuzz target: the numbered receiver's step, fed by a few honest senders over a network that
// loses, copies and delays datagrams by any amount, with time jumping forward between datagrams
// so that streams are forgotten and come back. Checked against what a user is promised, not
// against the step's rules:
//   - each sender's output is its stream, in order, from its first chunk: every write is the
//     chunk that follows what was written before, never a chunk twice, never a gap;
//   - every welcome and acknowledgement names exactly what is written (`next`), so a sender is
//     never told a chunk is written that is not;
//   - a stream's end is said once, when its last chunk is written;
//   - the chunks held stay within the window of each stream.
// An honest sender only says what it was told: its hello names the first chunk an
// acknowledgement has not covered (or 0, a late copy of its first hello), and it sends data
// numbered from there with the token of a welcome it received.
//
// Input: one byte per stream for its length in chunks, then operations of two bytes each.
#include "fuzz_input.h"
#include "numbered_receiver.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int kStreams = 4;
constexpr std::size_t kReplays = 512;  // datagrams kept for late copies

sender_address address_of(int k) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(41000 + k));
    sockaddr_storage a;
    std::memset(&a, 0x5A + k, sizeof a);  // past the sockaddr_in, whatever the stack held
    std::memcpy(&a, &in, sizeof in);
    return cv_sender_address(a, sizeof in);
}

int stream_of(const sender_address& a) { return ntohs(a.port) - 41000; }

// Chunk n of stream k: its number and stream first, so that a write says which chunk it is.
std::string truth(int k, uint64_t n) {
    std::string bytes(16 + (n * 7 + static_cast<uint64_t>(k) * 13) % 40, '\0');
    std::memcpy(bytes.data(), &n, 8);
    std::memcpy(bytes.data() + 8, &k, sizeof k);
    for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = static_cast<char>((n + i) % 3);
    return bytes;
}

struct sender_model {
    uint64_t count;                // chunks in the stream
    uint64_t base = 0;             // every chunk below it is acknowledged
    std::vector<uint64_t> tokens;  // from welcomes, newest last
    uint64_t written = 0;          // chunks of this stream in its output
    int ends = 0;                  // times the end was said
};

struct sent {
    int k;
    numbered_datagram d;
    std::string payload;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    std::array<sender_model, kStreams> senders;
    for (sender_model& s : senders) s.count = 1 + in.u8() % 64;
    numbered_receiver r(7);
    numbered_clock::time_point now{};
    std::deque<sent> replays;

    auto deliver = [&](const sent& x) {
        sender_address from = address_of(x.k);
        numbered_datagram d = x.d;
        if (d.type == numbered_type::data) d.payload = reinterpret_cast<const unsigned char*>(x.payload.data());
        numbered_receiver_action a = r.step(from, d, now);
        for (const numbered_write& w : a.writes) {
            FUZZ_CHECK(a.sender != nullptr);
            int owner = stream_of(*a.sender);
            FUZZ_CHECK(owner >= 0 && owner < kStreams);
            sender_model& s = senders[static_cast<std::size_t>(owner)];
            FUZZ_CHECK(s.written < s.count);
            std::string expect = truth(owner, s.written);
            FUZZ_CHECK(w.length == expect.size() && std::memcmp(w.data, expect.data(), w.length) == 0);
            ++s.written;
        }
        if (a.ended) {
            sender_model& s = senders[static_cast<std::size_t>(stream_of(*a.sender))];
            FUZZ_CHECK(s.written == s.count);
            FUZZ_CHECK(++s.ends == 1);
        }
        if (a.reply_length == 0) return;
        numbered_datagram reply;
        FUZZ_CHECK(numbered_decode(a.reply.data(), a.reply_length, reply));
        FUZZ_CHECK(reply.stream == d.stream);
        sender_model& s = senders[static_cast<std::size_t>(x.k)];
        if (reply.type == numbered_type::welcome || reply.type == numbered_type::ack) {
            FUZZ_CHECK(reply.number == s.written);
            s.base = std::max(s.base, reply.number);
            // The welcome's token is the one the sender uses from now on: a late copy carrying an
            // older one may have opened the stream again under it.
            if (reply.type == numbered_type::welcome) {
                std::erase(s.tokens, reply.token);
                s.tokens.push_back(reply.token);
            }
        }
    };

    while (!in.empty()) {
        uint8_t op = in.u8(), arg = in.u8();
        int k = op % kStreams;
        sender_model& s = senders[static_cast<std::size_t>(k)];
        sent x{k, {}, {}};
        x.d.stream = static_cast<uint64_t>(k) + 1;
        switch (op / kStreams % 6) {
        case 0:  // hello from where the acknowledgements say, or a late copy of the first one
            x.d.type = numbered_type::hello;
            x.d.number = arg & 1 ? s.base : 0;
            x.d.window = arg;
            break;
        case 1:
        case 2: {  // data from the window ahead of the acknowledged chunks
            if (s.tokens.empty()) continue;
            uint64_t n = s.base + arg % 80;
            if (n >= s.count) n = s.count - 1;
            x.d.type = numbered_type::data;
            x.d.token = arg & 0x80 ? s.tokens[arg % s.tokens.size()] : s.tokens.back();
            x.d.number = n;
            x.d.flags = n + 1 == s.count ? NUMBERED_FLAG_LAST : 0;
            x.payload = truth(k, n);
            x.d.length = x.payload.size();
            break;
        }
        case 3:  // a late copy of any age
            if (replays.empty()) continue;
            deliver(replays[arg % replays.size()]);
            continue;
        case 4:  // time passes
            now += std::chrono::seconds(arg);
            r.expire(now);
            continue;
        default:  // what only a receiver sends, from a confused peer
            x.d.type = static_cast<numbered_type>(2 + arg % 2 * 2);
            x.d.token = s.tokens.empty() ? 1 : s.tokens.back();
            break;
        }
        deliver(x);
        replays.push_back(x);
        if (replays.size() > kReplays) replays.pop_front();
        FUZZ_CHECK(r.held_chunks() <= kStreams * std::size_t{NUMBERED_RECEIVER_WINDOW});
    }
    // Every stream delivered in order from where it stands ends whole, and says so once.
    for (int k = 0; k < kStreams; ++k) {
        sender_model& s = senders[static_cast<std::size_t>(k)];
        sent hello{k, {}, {}};
        hello.d.type = numbered_type::hello;
        hello.d.stream = static_cast<uint64_t>(k) + 1;
        hello.d.number = s.base;
        deliver(hello);
        for (uint64_t n = s.base; n < s.count; ++n) {
            sent x{k, {}, truth(k, n)};
            x.d.type = numbered_type::data;
            x.d.stream = hello.d.stream;
            x.d.token = s.tokens.back();
            x.d.number = n;
            x.d.flags = n + 1 == s.count ? NUMBERED_FLAG_LAST : 0;
            x.d.length = x.payload.size();
            deliver(x);
        }
        FUZZ_CHECK(s.written == s.count && s.ends == 1);
    }
    return 0;
}
