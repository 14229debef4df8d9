// What the server's loop (serve_loop.h) needs from the world around it: the clock, a batch of
// datagrams in and their replies out, waiting, the output's writes and syncs, the signals'
// requests, and where its lines go. The server passes the system's port (system_receiver_port.h);
// the simulator passes its own, so that it runs the very loop the server runs.
#pragma once

#include "net.h"
#include "numbered_wire.h"
#include "original_wire.h"
#include "output_policy.h"
#include "receiver_signals.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

// Each datagram's room, for the longest of either format: the receive reports the true length of
// a longer one.
inline constexpr std::size_t RECEIVER_DATAGRAM_ROOM = std::max(CV_RECV_BUFFER, NUMBERED_MAX_DATAGRAM);
// The most datagrams one receive takes.
inline constexpr std::size_t RECEIVER_BATCH = 64;

// One datagram of a batch, in the port's buffers until the next receive().
struct received_datagram {
    const char* data = nullptr;  // its first min(length, RECEIVER_DATAGRAM_ROOM) bytes
    std::size_t length = 0;      // its true length
    const sockaddr_storage* from = nullptr;
    socklen_t fromlen = 0;  // the bytes of *from the receive filled in
};

class receiver_port {
public:
    virtual ~receiver_port() = default;

    virtual std::chrono::steady_clock::time_point now() = 0;
    // Waits until a datagram can be read, a signal came or `most` passed.
    virtual void wait(std::chrono::seconds most) = 0;
    // Takes every datagram the wait found waiting (up to RECEIVER_BATCH), without waiting; none
    // after a wait that found none. Replies still queued are dropped.
    virtual std::span<const received_datagram> receive() = 0;
    // Queues `size` bytes as the reply to datagram `i` of the batch, to its sender.
    virtual void reply(std::size_t i, const void* bytes, std::size_t size) = 0;
    // Sends the queued replies, in the order queued; a reply that cannot go is lost.
    virtual void send_replies() = 0;

    // What the signals since the last call asked for (receiver_signals.h).
    virtual receiver_requests requests() = 0;
    // The outputs, and opening the files of -o again by name (SIGHUP).
    virtual output_target& output() = 0;
    virtual void reopen() = 0;
    // A line for standard error.
    virtual void say(const std::string& line) = 0;
};
