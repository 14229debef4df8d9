/*
 * Hands numbered datagrams to the receiver step and words the stream endings for -v. The decision
 * stays in action_, which unwrite() reads, so another step() in between would replace it.
 */
#include "numbered_streams.h"

#include "sender_address.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string stream_line(const sender_address& sender, const char* how, uint64_t bytes) {
    // The longest tail, "interrupted" with a 20-digit count, takes 40 characters and the
    // terminator.
    char tail[64];
    std::snprintf(tail, sizeof tail, " %s, %" PRIu64 " bytes", how, bytes);
    return "stream from " + cv_sender_label(sender) + tail;
}

}  // namespace

const numbered_receiver_action* numbered_streams::step(const sender_address& from, const void* bytes,
                                                       std::size_t length, std::size_t room,
                                                       numbered_clock::time_point now, bool authenticated) {
    // A truncated datagram is longer than any numbered one: the original format's, as before.
    numbered_datagram d;
    // The length is tested first, so the decoder is never given one beyond the buffer.
    if (length > room || !numbered_decode(bytes, length, d)) return nullptr;
    action_ = receiver_.step(from, d, now, authenticated);
    return &action_;
}

std::vector<std::string> numbered_streams::expire(numbered_clock::time_point now) {
    std::vector<std::string> lines;
    // An early call leaves expired_ alone, so frequent calls cannot put off the next look.
    if (now - expired_ < NUMBERED_EXPIRE_PERIOD) return lines;
    expired_ = now;
    for (const numbered_interruption& gone : receiver_.expire(now))
        lines.push_back(stream_line(gone.sender, "interrupted", gone.bytes));
    return lines;
}

std::string numbered_ended_line(const numbered_receiver_action& action) {
    return stream_line(*action.sender, "ended", action.bytes);
}
