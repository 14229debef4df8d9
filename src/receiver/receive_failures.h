// What the receiver's loop does when waiting for datagrams or taking them fails. Pure: the loop
// passes the error number and the time in, and makes the calls (say, pause, exit) itself.
//
// By the error number:
//   - retry at once, saying nothing: EINTR (a signal came), EAGAIN (the datagram that made the
//     socket readable was dropped before it was taken, e.g. for a bad checksum), and the errors
//     an ICMP answer to an earlier reply leaves on a UDP socket (ECONNREFUSED, EHOSTUNREACH,
//     ENETUNREACH, EHOSTDOWN, ENETDOWN, ECONNRESET): each concerns one peer and is reported once.
//   - pause RECEIVE_PAUSE, then retry: ENOMEM, ENOBUFS. The kernel is short of memory; trying
//     again at once would only spin. The first failure of a spell is said; a spell that lasts
//     RECEIVE_GIVE_UP is taken as for good: stop.
//   - stop: any other error (EBADF, ENOTSOCK, EFAULT, EINVAL, ...) comes back on every call.
//
//     receive_failures failures;
//     if (received) failures.succeeded();
//     else { receive_verdict v = failures.failed(errno, now); ... }
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds RECEIVE_PAUSE{10};
inline constexpr std::chrono::seconds RECEIVE_GIVE_UP{60};

enum class receive_step { retry, pause, stop };

struct receive_verdict {
    receive_step step;
    bool say;  // tell standard error now: the first failure of a spell, or the one that stops
};

class receive_failures {
public:
    using clock = std::chrono::steady_clock;

    // A call failed with `error` at `now`.
    receive_verdict failed(int error, clock::time_point now);
    // A call succeeded: a spell of failures is over.
    void succeeded() { in_spell_ = false; }

private:
    bool in_spell_ = false;
    clock::time_point since_{};
};
