// Fuzz target: the sender's handling of replies and of its resend clock, driven through a
// simulated run of chunks. Replies of any length and content (failed receives among them) and
// any passage of time must never move the sender past a chunk the receiver has not acknowledged,
// and the resend wait must follow the period:
//   - a reply covers the chunk in flight exactly when it holds at least 2 bytes and its number is
//     that chunk's or later in wrap-around order; only those 2 bytes are read;
//   - the wait is never longer than the period, never ends before the period is over, overshoots
//     it by less than a millisecond, and is zero exactly when a resend is due;
//   - chunk numbers count on by one modulo 2^16.
//
// Input: two bytes for the first chunk's number, then operations of one byte each: replies with
// their length and bytes, or the clock moving on.
#include "fuzz_input.h"
#include "sender.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace {

using std::chrono::microseconds;

bool model_covers(int16_t chunk, const unsigned char* reply, ssize_t length) {
    if (length < 2) return false;
    int16_t acked = static_cast<int16_t>(reply[0] | reply[1] << 8);
    // The distance from the chunk forward to the acknowledged number, as a signed 16-bit value.
    int d = (static_cast<int>(static_cast<uint16_t>(acked)) - static_cast<uint16_t>(chunk) + 65536) % 65536;
    return d < 32768;
}

void check_clock(cv_clock::time_point last_attempt, cv_clock::time_point now) {
    auto wait = cv_resend_wait(last_attempt, now);
    bool due = cv_resend_due(last_attempt, now);
    FUZZ_CHECK(due == (now - last_attempt >= CV_RESEND_PERIOD));
    FUZZ_CHECK(wait.count() >= 0 && wait <= CV_RESEND_PERIOD);
    FUZZ_CHECK((wait.count() == 0) == due);
    if (!due) {
        auto end = last_attempt + CV_RESEND_PERIOD;
        FUZZ_CHECK(now + wait >= end);
        FUZZ_CHECK(now + wait - end < std::chrono::milliseconds(1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    int16_t chunk = in.i16();
    cv_clock::time_point now = cv_clock::time_point{} + microseconds(in.i32() & 0x7fffffff);
    cv_clock::time_point last_attempt = now;

    while (!in.empty()) {
        uint8_t op = in.u8();
        if (op & 1) {
            // The clock moves on by up to about a quarter of a second, sometimes by nothing.
            now += microseconds(in.u16() * 4 * (op >> 7));
            check_clock(last_attempt, now);
            if (cv_resend_due(last_attempt, now)) last_attempt = now;  // the chunk goes again
            continue;
        }
        // A reply: a failed receive (negative), or a datagram of 0 to 4088 bytes, of which the
        // first few come from the input.
        uint8_t kind = in.u8();
        ssize_t length = kind < 16 ? -1 : kind < 240 ? kind % 12 : static_cast<ssize_t>(in.u16() % (CV_MAX_CHUNK + 1));
        std::size_t held = length > 0 ? static_cast<std::size_t>(length) : 0;
        // Exactly the bytes received, on the heap so that the sanitizer sees any read past them.
        std::unique_ptr<unsigned char[]> reply(held ? new unsigned char[held] : nullptr);
        std::string bytes = in.bytes(std::min<std::size_t>(held, 8));
        bytes.resize(held, '\xff');
        if (held) std::memcpy(reply.get(), bytes.data(), held);

        bool covers = cv_reply_covers(chunk, reply.get(), length);
        FUZZ_CHECK(covers == model_covers(chunk, reply.get(), length));
        if (covers) {
            int16_t next = cv_next_sequence(chunk);
            FUZZ_CHECK(static_cast<uint16_t>(next) == static_cast<uint16_t>((static_cast<uint16_t>(chunk) + 1) % 65536));
            chunk = next;
            last_attempt = now;  // the next chunk's first attempt
        }
        check_clock(last_attempt, now);
    }
    return 0;
}
