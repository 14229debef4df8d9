// corvel's loop in the numbered format (-n): the system calls around the numbered_sender step.
// It reads input whenever the step has room for a chunk and the input has bytes ready, sends what
// the step writes (in batches, one sendmmsg each), and waits in one poll for the receiver's
// answers and for more input. The decisions are the step's; this file only moves bytes and time.
//
//     numbered_sender step(numbered_random_stream(), limits);
//     numbered_input input{...};                   // the chunk reader, by its three calls
//     switch (numbered_transfer(sock, step, input, hooks)) { case numbered_transfer_end::done: ... }
#pragma once

#include "numbered_sender.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Where the loop takes its input from: the chunk reader, seen through three calls.
struct numbered_input {
    // The next chunk, `length` bytes at the result; length 0 at the end of the input. Blocks
    // only when ready() said false.
    std::function<const unsigned char*(std::size_t& length)> next;
    // The last `count` bytes of the last chunk go back, to lead the next one.
    std::function<void(std::size_t count)> give_back;
    // True when next() returns at once: bytes held, the end seen, or the descriptor readable.
    std::function<bool()> ready;
    // The descriptor the input comes from, polled beside the socket while the step wants input.
    int fd = 0;
};

// What the loop tells corvel while it runs.
struct numbered_hooks {
    // At every turn of the loop, with what the receiver has written so far (progress lines).
    std::function<void(const sender_totals&)> tick;
    // Once, when the receiver has been silent for the notice time.
    std::function<void()> silent;
};

enum class numbered_transfer_end {
    done,        // the receiver wrote the whole input
    give_up,     // -w ran out without an acknowledgement
    unanswered,  // no welcome: the receiver speaks only the original format, or nothing listens
};

// A random stream identity for this run, never 0.
uint64_t numbered_random_stream();

// Carries `input` over the connected UDP socket `sock` as `step` decides, until the step ends.
// A failed read of the input ends the program, as the reader decides.
numbered_transfer_end numbered_transfer(int sock, numbered_sender& step, const numbered_input& input,
                                   const numbered_hooks& hooks);
