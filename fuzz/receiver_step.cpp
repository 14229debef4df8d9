// Fuzz target: the receiver's decision step, checked against what its users are promised rather
// than against its rules. Honest senders (corvel's own sender step, cutting its chunks as corvel
// does) carry texts to one receiver over a network the input drives: it delivers any datagram in
// flight in any order, loses datagrams and acknowledgements, and delivers late copies of anything
// sent, of headers and payloads alike, as long as a copy is at most CV_RECENT_CHUNKS chunks late
// and no chunk's payload arrives more than RECEIVER_BELIEVE_AFTER - 1 times once the chunk was
// acknowledged (its copies, and its attempts still in flight: fewer attempts than that fit in a
// round trip). A stranger meanwhile sends datagrams of any content from its own address. The
// promise, per honest sender:
//   - what the receiver wrote for it is always a prefix of its text, and never runs past the
//     chunks it has sent (no byte appears that it did not send, none twice, none out of order);
//   - when the sender takes a chunk as acknowledged, the receiver has written it;
//   - at the end, the output is the text up to the last acknowledged chunk, or up to the chunk
//     then in flight.
// The sanitizers watch every byte the step reads, the stranger's included.
//
// Input: a byte of settings, each sender's text (alphabet and length, so that chunks repeat), then
// operations of one byte each (sender in the low 2 bits, kind in the next 3) with what they need.
#include "fuzz_input.h"
#include "receiver.h"
#include "sender.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSenders = 3;

sender_address address_of(int i) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(40000 + i));
    sockaddr_storage storage;
    std::memset(&storage, 0x5a + i, sizeof storage);
    std::memcpy(&storage, &in, sizeof in);
    return cv_sender_address(storage, sizeof in);
}

struct datagram {
    std::string bytes;
    uint64_t chunk;  // the sender's chunk it belongs to (1, 2, ...)
    bool payload;
};

struct honest_sender {
    std::string text;
    sender step;
    std::size_t offset = 0;  // bytes of the text in chunks started
    std::size_t acked = 0;   // bytes in chunks acknowledged
    uint64_t chunks = 0;     // chunks started
    uint64_t acked_chunks = 0;
    bool in_flight = false;
    bool stopped = false;  // the text is over, or its tail cannot be sent without doubt
    std::string chunk;
    std::string written;  // what the receiver wrote for it
    std::vector<datagram> flight;
    std::vector<datagram> history;
    std::map<uint64_t, int> late_payloads;  // per chunk: payload copies delivered late
    std::deque<std::string> acks;
};

class harness {
public:
    explicit harness(fuzz_input& in) : in_(in) {
        int count = 1 + in_.u8() % kSenders;
        for (int i = 0; i < count; ++i) {
            senders_.emplace_back();
            int alphabet = 1 + in_.u8() % 6;
            std::size_t length = 1 + in_.u16() % 3000;
            std::string& text = senders_.back().text;
            for (std::size_t k = 0; k < length; ++k) text += static_cast<char>('a' + in_.u8() % alphabet);
        }
    }

    void run() {
        for (int ops = 0; ops < 6000 && !in_.empty(); ++ops) {
            uint8_t op = in_.u8();
            int who = static_cast<int>(op % senders_.size());
            honest_sender& s = senders_[static_cast<std::size_t>(who)];
            switch ((op >> 2) % 7) {
            case 0:
                attempt(s);
                break;
            case 1:
                deliver_from_flight(s, who, false);
                break;
            case 2:
                deliver_from_flight(s, who, true);
                break;  // lost
            case 3:
                late_copy(s, who);
                break;
            case 4:
                acknowledge(s, true);
                break;
            case 5:
                acknowledge(s, false);
                break;  // lost
            case 6:
                stranger();
                break;
            }
        }
        for (honest_sender& s : senders_) {
            FUZZ_CHECK(s.written.size() == s.acked || s.written.size() == s.offset);
            FUZZ_CHECK(s.text.compare(0, s.written.size(), s.written) == 0);
        }
    }

private:
    // The sender's next attempt: a new chunk when none is in flight, cut as corvel cuts it.
    void attempt(honest_sender& s) {
        if (!s.in_flight) {
            if (s.stopped || s.offset == s.text.size()) return;
            std::size_t length = std::min<std::size_t>(1 + in_.u8() % 64, s.text.size() - s.offset);
            const auto* data = reinterpret_cast<const unsigned char*>(s.text.data() + s.offset);
            // As corvel: a chunk with no fresh cut waits for more input; at the end it cannot.
            while (s.step.wants_longer(data, length, s.offset + length == s.text.size())) ++length;
            if (s.step.fresh_length(data, length) == 0) {
                s.stopped = true;
                return;
            }
            std::size_t take = s.step.start_chunk(data, length);
            s.chunk.assign(s.text, s.offset, take);
            s.offset += take;
            ++s.chunks;
            s.in_flight = true;
        }
        const auto& header = s.step.header();
        send(s, {std::string(header.begin(), header.end()), s.chunks, false});
        send(s, {s.chunk, s.chunks, true});
        s.step.sent(now_);
    }

    void send(honest_sender& s, datagram d) {
        s.flight.push_back(d);
        s.history.push_back(std::move(d));
    }

    void deliver_from_flight(honest_sender& s, int who, bool lose) {
        if (s.flight.empty()) return;
        std::size_t i = in_.u8() % s.flight.size();
        datagram d = s.flight[i];
        s.flight.erase(s.flight.begin() + static_cast<std::ptrdiff_t>(i));
        if (!lose && !too_late(s, d)) deliver(s, who, d.bytes);
    }

    // A payload of an acknowledged chunk that would arrive once more than the network allows.
    bool too_late(honest_sender& s, const datagram& d) {
        return d.payload && d.chunk <= s.acked_chunks && ++s.late_payloads[d.chunk] >= RECEIVER_BELIEVE_AFTER;
    }

    void late_copy(honest_sender& s, int who) {
        if (s.history.empty()) return;
        const datagram& d = s.history[in_.u16() % s.history.size()];
        if (s.acked_chunks > d.chunk + CV_RECENT_CHUNKS || too_late(s, d)) return;
        deliver(s, who, d.bytes);
    }

    void deliver(honest_sender& s, int who, const std::string& bytes) {
        receiver_action a = receiver_.step(address_of(who), bytes.data(), bytes.size());
        if (a.outcome == receiver_outcome::accepted) s.written.append(a.write_data, a.write_length);
        // Never a byte it has not sent, never one out of place.
        FUZZ_CHECK(s.written.size() <= s.offset);
        FUZZ_CHECK(s.text.compare(0, s.written.size(), s.written) == 0);
        if (a.send_ack) s.acks.emplace_back(a.ack.begin(), a.ack.end());
    }

    void acknowledge(honest_sender& s, bool arrives) {
        if (s.acks.empty()) return;
        std::size_t i = in_.u8() % s.acks.size();
        std::string ack = s.acks[i];
        s.acks.erase(s.acks.begin() + static_cast<std::ptrdiff_t>(i));
        if (!arrives || !s.in_flight) return;
        now_ += std::chrono::milliseconds(1);
        if (s.step.received(ack.data(), static_cast<ssize_t>(ack.size()), now_).what == sender_do::next_chunk) {
            // What the sender takes as delivered has been written.
            FUZZ_CHECK(s.written.size() == s.offset);
            s.acked = s.offset;
            ++s.acked_chunks;
            s.in_flight = false;
        }
    }

    void stranger() {
        std::size_t length = in_.u8() % 3 == 0 ? CV_HEADER_SIZE : in_.u16() % 5000;
        std::string bytes = in_.bytes(length);
        receiver_.step(address_of(kSenders + 1), bytes.data(), bytes.size());
    }

    fuzz_input& in_;
    receiver receiver_{64};
    std::deque<honest_sender> senders_;
    cv_clock::time_point now_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    harness h(in);
    h.run();
    return 0;
}
