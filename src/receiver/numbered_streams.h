// The server's side of the numbered format, beside the original one on the same socket: which
// datagrams are numbered, the receiver step that decides about them, and the lines -v prints about
// their streams. Pure like the step: the loop passes the time in, and does the writes, the sync
// and the replies itself, in that order, as for the original format.
//
//     numbered_streams streams(seed);
//     if (const numbered_receiver_action* a = streams.step(from, bytes, length, room, now)) {
//         write each of a->writes to a->sender's output, then (after the batch's sync) send a->reply
//     } else {
//         the original format's receiver decides
//     }
//     for (const std::string& line : streams.expire(now)) print "NAME: " + line;  // with -v
#pragma once

#include "numbered_receiver.h"
#include "resume_record.h"

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How often silent streams are looked for: an interrupted stream is reported within this long
// after NUMBERED_IDLE_TIMEOUT.
inline constexpr std::chrono::seconds NUMBERED_EXPIRE_PERIOD{1};

class numbered_streams {
public:
    // `seed` makes the streams' tokens: the server takes it from the system's random source.
    // `budget`: what the streams may hold, shared with the original format's table (null: a
    // budget of their own).
    // `secret` and `table_key`: the tokens' and the tables' keys (numbered_receiver).
    explicit numbered_streams(uint64_t seed, memory_budget* budget = nullptr,
                              const std::optional<siphash_key>& secret = std::nullopt,
                              const std::optional<siphash_key>& table_key = std::nullopt)
        : receiver_(seed, budget, secret, table_key) {}

    // Decides about a datagram of `length` bytes (its true length; `bytes` holds at most
    // `room` of them) from `from`, which arrived at `now`. Null when it is not one whole numbered
    // datagram with a valid check: then it is the original format's to decide, exactly as if this
    // format did not exist. The action is valid until the next call of step() or expire().
    // `authenticated`: the keyed mode proved its sender (numbered_receiver::step).
    const numbered_receiver_action* step(const sender_address& from, const void* bytes, std::size_t length,
                                         std::size_t room, numbered_clock::time_point now, bool authenticated = false);

    // A line for each stream forgotten before its end: "stream from A:P interrupted, N bytes".
    // Asks the receiver at most once per NUMBERED_EXPIRE_PERIOD; empty otherwise.
    std::vector<std::string> expire(numbered_clock::time_point now);

    // The last step()'s writes reached the output only up to `done` (numbered_receiver::unwrite).
    void unwrite(std::size_t done) { receiver_.unwrite(action_, done); }

    // A stream an earlier life wrote, from its output's record (numbered_receiver::remember).
    void remember(const resume_stream& s) { receiver_.remember(s.stream, s.next, s.bytes, s.ended); }

    std::size_t streams() const { return receiver_.streams(); }
    std::vector<numbered_stream_report> report() const { return receiver_.report(); }

private:
    numbered_receiver receiver_;
    numbered_receiver_action action_;
    numbered_clock::time_point expired_{};
};

// "stream from A:P ended, N bytes": what -v says when `action` wrote a stream's last chunk.
std::string numbered_ended_line(const numbered_receiver_action& action);
