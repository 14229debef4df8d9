// Fuzz target: the sender's decision step, driven as corvel drives it: the real chunk reader cuts an
// input the fuzzer writes, and every reply (of any length and content, failed receives among them)
// and every passage of time comes from the fuzzer. It checks what the sender promises, whatever
// the replies:
//   - it goes on to the next chunk only when a reply acknowledged the chunk in flight, as the
//     format defines it: at least the 2 bytes of a number, that number the chunk's own or a later
//     one in wrap-around order; and it always goes on after such a reply (no stall);
//   - it sends only its own input: each attempt's header names the chunk's number (1, 2, ... in
//     turn), flags 1 on the first attempt and 3 after, and the size taken, and the chunks taken,
//     in order, are the input byte for byte;
//   - a chunk never repeats one of the last CV_RECENT_CHUNKS chunks byte for byte while a shorter
//     cut of it would not (the receiver would doubt it);
//   - while unanswered it resends within the resend period, never waits less than a millisecond,
//     says once per run that the receiver is silent and not before its time, and gives up only
//     once the give-up time has passed, not oversleeping it.
//
// Input: a byte of settings, then operations of one byte each with the bytes they need.
#include "fuzz_input.h"

#include "chunk_reader.h"
#include "sender.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The format's coverage, worked out here from the wire: the first 2 bytes as the sender wrote its
// number (host order), at most half the number space ahead.
bool covers(int16_t chunk, const unsigned char* reply, ssize_t length) {
    if (length < 2) return false;
    uint16_t acked;
    std::memcpy(&acked, reply, sizeof acked);
    return static_cast<uint16_t>(acked - static_cast<uint16_t>(chunk)) < 0x8000;
}

// The input as a pipe whose writer the fuzzer plays: pieces of a short pattern repeated, so that
// chunks repeat each other and the sender has to cut them.
class fuzzed_pipe : public byte_source {
public:
    explicit fuzzed_pipe(fuzz_input& in) : in_(in) {}

    ssize_t read(unsigned char* into, std::size_t size) override {
        if (at_ == piece_.size()) {
            if (in_.empty()) return 0;
            next_piece();
        }
        std::size_t n = std::min(size, piece_.size() - at_);
        std::memcpy(into, piece_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    bool ready() override { return true; }

    std::string written;  // everything the pipe gave

private:
    void next_piece() {
        uint8_t kind = in_.u8();
        std::size_t length = 1 + (kind & 1 ? in_.u16() % (2 * CV_MAX_CHUNK) : in_.u8() % 16);
        std::string pattern = in_.bytes(1 + (kind >> 1) % 4);
        if (pattern.empty()) pattern = "y";
        piece_.clear();
        while (piece_.size() < length) piece_ += pattern;
        piece_.resize(length);
        at_ = 0;
        written += piece_;
    }

    fuzz_input& in_;
    std::string piece_;
    std::size_t at_ = 0;
};

struct run_record {
    int16_t chunk = CV_FIRST_SEQUENCE;  // the number the chunk in flight must carry
    int attempts = 0;
    cv_clock::time_point first{}, last{};
    bool noticed = false;
    std::string chunk_bytes;
    std::deque<std::string> recent;  // the chunks taken, most recent last
    std::string sent;                // every chunk taken, in order

    bool recently_sent(const std::string& bytes) const {
        return std::find(recent.begin(), recent.end(), bytes) != recent.end();
    }
};

void check_header(const sender& s, const run_record& r) {
    cv_header h = get_header(s.header().data());
    FUZZ_CHECK(h.sequence_nr == r.chunk);
    FUZZ_CHECK(h.flags == (r.attempts == 0 ? CV_FLAG_FIRST : CV_FLAG_RESEND));
    FUZZ_CHECK(h.size == static_cast<int32_t>(r.chunk_bytes.size()));
}

// What the step may answer at `now` while the chunk in flight is unanswered.
void check_unanswered(const run_record& r, const sender_limits& limits, const sender_action& a,
                      cv_clock::time_point now) {
    FUZZ_CHECK(a.what != sender_do::next_chunk);
    if (a.notice) {
        FUZZ_CHECK(!r.noticed);
        FUZZ_CHECK(now - r.first >= limits.notice_after);
    }
    if (a.what == sender_do::give_up) {
        FUZZ_CHECK(limits.give_up_after && now - r.first >= *limits.give_up_after);
        return;
    }
    if (a.what == sender_do::send) return;
    FUZZ_CHECK(a.wait >= milliseconds(1));
    // The wait ends by the next resend and by the give-up time, late by less than its rounding.
    FUZZ_CHECK(now + a.wait < r.last + CV_RESEND_PERIOD + milliseconds(1));
    if (limits.give_up_after) FUZZ_CHECK(now + a.wait < r.first + *limits.give_up_after + milliseconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    uint8_t settings = in.u8();
    sender_limits limits;
    limits.notice_after = milliseconds(50 + (settings & 15) * 100);
    if (settings & 16) limits.give_up_after = milliseconds(1 + in.u16() % 5000);
    fuzzed_pipe pipe(in);
    chunk_reader reader(pipe, CV_MAX_CHUNK, settings & 32 ? 16 : 1);
    sender s(limits);
    run_record r;
    cv_clock::time_point now = cv_clock::time_point{} + microseconds(in.i32() & 0x7fffffff);

    sender_action a{sender_do::next_chunk};
    while (a.what != sender_do::give_up) {
        if (a.what == sender_do::next_chunk) {
            std::size_t length = 0;
            const unsigned char* chunk = reader.next(length);
            if (length == 0) {
                // The end of the input: everything it held went out, once, in order.
                FUZZ_CHECK(reader.error() == 0);
                FUZZ_CHECK(r.sent == pipe.written);
                break;
            }
            std::size_t take = s.start_chunk(chunk, length);
            FUZZ_CHECK(take >= 1 && take <= length);
            reader.give_back(length - take);
            r.chunk_bytes.assign(reinterpret_cast<const char*>(chunk), take);
            if (r.recently_sent(r.chunk_bytes))
                for (std::size_t shorter = 1; shorter < take; ++shorter)
                    FUZZ_CHECK(r.recently_sent(r.chunk_bytes.substr(0, shorter)));
            r.recent.push_back(r.chunk_bytes);
            if (r.recent.size() > CV_RECENT_CHUNKS) r.recent.pop_front();
            r.sent += r.chunk_bytes;
            r.attempts = 0;
            a = sender_action{sender_do::send};
        }
        if (a.what == sender_do::send) {
            check_header(s, r);
            if (r.attempts++ == 0) r.first = now;
            r.last = now;
            a = s.sent(now);
            check_unanswered(r, limits, a, now);
            if (a.notice) r.noticed = true;
            continue;
        }
        if (in.empty()) break;
        // Waiting: the clock moves on within the wait, and a reply may come.
        uint8_t op = in.u8();
        now += std::min<cv_clock::duration>(microseconds(in.u16() * 4 * (op >> 6)), a.wait);
        ssize_t length = -1;
        std::string bytes;
        if (op & 1) {
            // A datagram of 0 to 4088 bytes: mostly acknowledgements near the chunk's number.
            uint8_t kind = in.u8();
            length = kind < 240 ? kind % 12 : static_cast<ssize_t>(in.u16() % (CV_MAX_CHUNK + 1));
            if (op & 2) {
                int16_t number = static_cast<int16_t>(r.chunk + static_cast<int8_t>(in.u8()));
                cv_header ack{number, CV_FLAG_ACK, 8};
                bytes.assign(reinterpret_cast<const char*>(&ack), sizeof ack);
            } else {
                bytes = in.bytes(8);
            }
            bytes.resize(static_cast<std::size_t>(length), '\xff');
        }
        // Exactly the bytes received, on the heap so that the sanitizer sees any read past them.
        std::size_t held = length > 0 ? static_cast<std::size_t>(length) : 0;
        std::unique_ptr<unsigned char[]> reply(held ? new unsigned char[held] : nullptr);
        if (held) std::memcpy(reply.get(), bytes.data(), held);

        bool acknowledged = covers(r.chunk, reply.get(), length);
        a = s.received(reply.get(), length, now);
        if (acknowledged) {
            FUZZ_CHECK(a.what == sender_do::next_chunk && !a.notice);
            r.chunk = static_cast<int16_t>(static_cast<uint16_t>(r.chunk) + 1);
            FUZZ_CHECK(s.sequence_nr() == r.chunk);
        } else {
            check_unanswered(r, limits, a, now);
            if (a.notice) r.noticed = true;
        }
    }
    return 0;
}
