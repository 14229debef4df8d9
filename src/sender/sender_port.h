// What corvel's loops (original_transfer.h, numbered_transfer.h) need from the world around them:
// the clock, datagrams out and in, waiting, and what the program says while a run goes on. corvel
// passes the system's port (system_sender_port.h); the simulator passes its own, so that it runs
// the very loops corvel runs.
//
// A loop never blocks: each turn() does all it can now and returns what it waits for, and the
// port's wait() does the waiting between turns (run_transfer below). A wait may take a reply
// itself when that costs the system fewer calls; receive() then hands it over.
#pragma once

#include "sender.h"

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>

// What a loop waits for before its next turn.
struct sender_wait {
    // At most this long; empty: until a datagram or the input ends it.
    std::optional<std::chrono::microseconds> most;
    bool replies = true;  // a datagram from the receiver ends the wait
    bool input = false;   // input becoming readable ends it
    // The loop takes one reply at most after the wait: a port may wait by receiving it.
    bool one_reply = false;
};

// One datagram from the receiver, in the port's own buffer until the next receive().
struct sender_reply {
    const unsigned char* data = nullptr;
    std::size_t length = 0;  // the bytes at data (at most SENDER_REPLY_ROOM)
    bool truncated = false;  // the datagram was longer than that
};

// Room for a reply: every reply of any format (the longest numbered ranges, 296 bytes) is
// shorter, so a longer one shows as truncated.
inline constexpr std::size_t SENDER_REPLY_ROOM = 320;
// The most datagrams one send() or receive() moves.
inline constexpr std::size_t SENDER_BATCH = 64;

// How a datagram call ended: how many went or came, and the error when none did.
struct sender_io {
    std::size_t count = 0;
    int error = 0;  // errno of a call that moved nothing: EAGAIN (nothing waits), ECONNREFUSED, EINTR...
};

class sender_port {
public:
    virtual ~sender_port() = default;

    virtual cv_clock::time_point now() = 0;
    // Sends `count` (1 to SENDER_BATCH) datagrams to the receiver in one call, in order; stops at
    // the first the system refuses.
    virtual sender_io send(const iovec* datagrams, std::size_t count) = 0;
    // Takes up to `most` (1 to SENDER_BATCH) replies already waiting, without waiting; reply(i)
    // reads them until the next call.
    virtual sender_io receive(std::size_t most) = 0;
    virtual sender_reply reply(std::size_t i) const = 0;
    // Waits as `what` says. A signal may end it early.
    virtual void wait(const sender_wait& what) = 0;

    // At each turn, with what the receiver has confirmed so far: progress lines, a status line
    // that SIGUSR1 asked for.
    virtual void progress(const sender_totals& run) = 0;
    // Once per run, when the receiver has been silent for the notice time; `numbered_unanswered`:
    // in the numbered format, and it never answered (one that speaks only the original format
    // never does).
    virtual void silent(bool numbered_unanswered) = 0;
    // Lets the system cut what send() sends into IP fragments, or not (the numbered loop's
    // default: DF set, path_socket.h).
    virtual void allow_fragments(bool allow) = 0;
};

// How a run ended.
enum class transfer_end {
    done,         // the receiver wrote the whole input
    give_up,      // -w ran out without an acknowledgement
    read_failed,  // a read of the input failed: the reader's error() says why
    zero_byte,    // the original format met a zero byte, which its receiver cannot write
    unanswered,   // the keyed mode found no welcome: the receiver does not take this sender
};

// What a turn of a loop came to: the end, or what to wait for before the next turn.
struct transfer_turn {
    std::optional<transfer_end> end;
    sender_wait wait;
};

// A sender's loop, one turn at a time.
class transfer_loop {
public:
    virtual ~transfer_loop() = default;
    virtual transfer_turn turn() = 0;
};

// Turns `loop` until it ends, waiting through `port` between turns.
transfer_end run_transfer(transfer_loop& loop, sender_port& port);
