/*
 * Drives a numbered_sender over a UDP socket in a single blocking loop: top up its input, ask for
 * the next action, then send, wait for a reply or return. The sender holds all protocol state;
 * this loop tracks just the input offset.
 */
#include "numbered_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <random>

namespace cvtest {

numbered_sender_do numbered_send(int fd, const sockaddr_in& to, std::string_view input, std::chrono::milliseconds limit,
                                 const numbered_sender_limits& limits) {
    std::random_device random;
    // Setting the low bit keeps the stream number from being zero.
    const uint64_t stream = (uint64_t{random()} << 32 | random()) | 1;
    numbered_sender_limits bounded = limits;
    bounded.give_up_after = limit;
    numbered_sender sender(stream, bounded);
    std::size_t offset = 0;
    unsigned char buffer[NUMBERED_MAX_DATAGRAM];
    for (;;) {
        while (sender.wants_input()) {
            // Empty input ends here at once, with no chunk added.
            if (offset == input.size()) {
                sender.end_input();
                break;
            }
            offset +=
                sender.add_chunk(reinterpret_cast<const unsigned char*>(input.data()) + offset, input.size() - offset);
        }
        numbered_sender_action a = sender.next(cv_clock::now(), buffer);
        if (a.what == numbered_sender_do::send) {
            // A refused send is lost like any other.
            sendto(fd, buffer, a.length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            continue;
        }
        if (a.what != numbered_sender_do::wait) return a.what;
        pollfd p{fd, POLLIN, 0};
        // Rounds microseconds up, so 1 to 999 wait 1 ms instead of spinning at 0; the cap is one
        // second.
        int wait = a.wait ? static_cast<int>(std::min<std::chrono::microseconds::rep>(
                                (a.wait->count() + 999) / 1000, 1000))
                          : 1000;
        if (poll(&p, 1, wait) <= 0) continue;
        unsigned char reply[NUMBERED_MAX_DATAGRAM];
        // Readiness from poll can prove false, so the read must not block.
        ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n >= 0) sender.received(reply, static_cast<std::size_t>(n), cv_clock::now());
    }
}

}  // namespace cvtest
