// Fuzz target: the sender's decision step, driven through a simulated run as corvel drives it:
// chunks offered by the input, attempts sent, replies of any length and content (failed receives
// among them) and any passage of time. After every event it is checked against a small model:
//   - a reply moves the sender on exactly when it holds at least 2 bytes and its number is that
//     of the chunk in flight or later in wrap-around order; chunk numbers count on by one from 1;
//   - each attempt's header carries the chunk's number, flags 1 the first time and 3 after, and
//     the size taken;
//   - a chunk taken never repeats one of the last CV_RECENT_CHUNKS chunks, unless no shorter cut
//     of it could avoid that; it is cut only when the whole would repeat one;
//   - a resend is due exactly when the period has passed since the last attempt; a wait ends at
//     the next thing due (resend, notice, give-up), less than a millisecond after it;
//   - the notice comes once, when the chunk has gone unanswered for its time; with a give-up
//     time, the step gives up exactly when that has passed without an acknowledgement.
//
// Input: a byte of settings, then operations of one byte each with the bytes they need.
#include "fuzz_input.h"
#include "sender.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

bool model_covers(int16_t chunk, const unsigned char* reply, ssize_t length) {
    if (length < 2) return false;
    int16_t acked = static_cast<int16_t>(reply[0] | reply[1] << 8);
    // The distance from the chunk forward to the acknowledged number, as a signed 16-bit value.
    int d = (static_cast<int>(static_cast<uint16_t>(acked)) - static_cast<uint16_t>(chunk) + 65536) % 65536;
    return d < 32768;
}

struct model {
    int16_t chunk = 1;
    int attempts = 0;  // of the chunk in flight
    cv_clock::time_point first{}, last{};
    bool noticed = false;
    std::deque<std::string> recent;  // the chunks taken, most recent last

    bool seen(const std::string& bytes) const {
        uint32_t f = cv_fingerprint(bytes.data(), bytes.size());
        return std::any_of(recent.begin(), recent.end(),
                           [&](const std::string& r) { return cv_fingerprint(r.data(), r.size()) == f; });
    }
};

// Checks the action that the step chose at `now`, when nothing acknowledged the chunk.
void check_unanswered(const model& m, const sender_limits& limits, const sender_action& a, cv_clock::time_point now,
                      bool noticed_before) {
    cv_clock::duration silent = now - m.first;
    if (limits.give_up_after && silent >= *limits.give_up_after) {
        FUZZ_CHECK(a.what == sender_do::give_up);
        return;
    }
    FUZZ_CHECK(a.notice == (!noticed_before && silent >= limits.notice_after));
    if (now - m.last >= CV_RESEND_PERIOD) {
        FUZZ_CHECK(a.what == sender_do::send);
        return;
    }
    FUZZ_CHECK(a.what == sender_do::wait);
    cv_clock::time_point due = m.last + CV_RESEND_PERIOD;
    if (!noticed_before && !a.notice) due = std::min(due, m.first + limits.notice_after);
    if (limits.give_up_after) due = std::min(due, m.first + *limits.give_up_after);
    FUZZ_CHECK(a.wait > milliseconds(0) && a.wait <= CV_RESEND_PERIOD);
    FUZZ_CHECK(now + a.wait >= due);
    FUZZ_CHECK(now + a.wait - due < milliseconds(1));
}

void check_header(const sender& s, const model& m, std::size_t take) {
    cv_header h = get_header(s.header().data());
    FUZZ_CHECK(h.sequence_nr == m.chunk);
    FUZZ_CHECK(h.flags == (m.attempts == 0 ? CV_FLAG_FIRST : CV_FLAG_RESEND));
    FUZZ_CHECK(h.size == static_cast<int32_t>(take));
}

// A chunk's bytes: a short pattern from the input repeated, so that chunks repeat each other.
std::string make_chunk(fuzz_input& in) {
    std::size_t length = 1 + (in.u8() & 1 ? in.u16() % CV_MAX_CHUNK : in.u8() % 16);
    std::string pattern = in.bytes(1 + in.u8() % 4);
    if (pattern.empty()) pattern = "y";
    std::string bytes;
    while (bytes.size() < length) bytes += pattern;
    bytes.resize(length);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    uint8_t settings = in.u8();
    sender_limits limits;
    limits.notice_after = milliseconds(50 + (settings & 15) * 100);
    if (settings & 16) limits.give_up_after = milliseconds(1 + in.u16() % 5000);
    sender s(limits);
    model m;
    cv_clock::time_point now = cv_clock::time_point{} + microseconds(in.i32() & 0x7fffffff);

    std::string pending;  // bytes given back after a cut, to lead the next chunk
    std::string chunk;
    sender_action a{sender_do::next_chunk};
    while (!in.empty()) {
        if (a.what == sender_do::give_up) break;
        if (a.notice) m.noticed = true;
        if (a.what == sender_do::next_chunk) {
            chunk = pending + make_chunk(in);
            chunk.resize(std::min(chunk.size(), CV_MAX_CHUNK));
            std::size_t take = s.start_chunk(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
            FUZZ_CHECK(take >= 1 && take <= chunk.size());
            std::string taken = chunk.substr(0, take);
            if (take < chunk.size()) {
                FUZZ_CHECK(m.seen(chunk));
                FUZZ_CHECK(!m.seen(taken));
            } else if (m.seen(chunk)) {
                for (std::size_t shorter = 1; shorter < chunk.size(); ++shorter) FUZZ_CHECK(m.seen(chunk.substr(0, shorter)));
            }
            pending = chunk.substr(take);
            m.recent.push_back(taken);
            if (m.recent.size() > CV_RECENT_CHUNKS) m.recent.pop_front();
            m.attempts = 0;
            check_header(s, m, take);
            a = sender_action{sender_do::send};
        }
        if (a.what == sender_do::send) {
            check_header(s, m, m.recent.back().size());
            if (m.attempts++ == 0) m.first = now;
            m.last = now;
            bool noticed_before = m.noticed;
            a = s.sent(now);
            check_unanswered(m, limits, a, now, noticed_before);
            continue;
        }
        // Waiting: the clock moves on within the wait, and a reply may come.
        uint8_t op = in.u8();
        now += std::min<cv_clock::duration>(microseconds(in.u16() * 4 * (op >> 6)), a.wait);
        ssize_t length = -1;
        std::string bytes;
        if (op & 1) {
            // A datagram of 0 to 4088 bytes, of which the first few come from the input.
            uint8_t kind = in.u8();
            length = kind < 240 ? kind % 12 : static_cast<ssize_t>(in.u16() % (CV_MAX_CHUNK + 1));
            bytes = in.bytes(std::min<std::size_t>(static_cast<std::size_t>(length), 8));
            bytes.resize(static_cast<std::size_t>(length), '\xff');
        }
        // Exactly the bytes received, on the heap so that the sanitizer sees any read past them.
        std::size_t held = length > 0 ? static_cast<std::size_t>(length) : 0;
        std::unique_ptr<unsigned char[]> reply(held ? new unsigned char[held] : nullptr);
        if (held) std::memcpy(reply.get(), bytes.data(), held);

        bool covers = model_covers(m.chunk, reply.get(), length);
        bool noticed_before = m.noticed;
        a = s.received(reply.get(), length, now);
        if (covers) {
            FUZZ_CHECK(a.what == sender_do::next_chunk && !a.notice);
            m.chunk = static_cast<int16_t>(static_cast<uint16_t>(m.chunk) + 1);
            FUZZ_CHECK(s.sequence_nr() == m.chunk);
        } else {
            check_unanswered(m, limits, a, now, noticed_before);
        }
    }
    return 0;
}
