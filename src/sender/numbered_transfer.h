// corvel's loop in the numbered format (-n): the system calls around the numbered_sender step.
// It reads input whenever the step has room for a chunk and the input has bytes ready, sends what
// the step writes (in batches, one sendmmsg each), and waits in one poll for the receiver's
// answers and for more input. The decisions are the step's; this file only moves bytes and time.
//
//     numbered_sender step(numbered_random_stream(), limits);
//     chunk_reader reader(source, NUMBERED_MAX_PAYLOAD, batch);
//     switch (numbered_transfer(sock, step, reader, STDIN_FILENO, hooks)) { case numbered_transfer_end::done: ... }
#pragma once

#include "chunk_reader.h"
#include "numbered_sender.h"

#include <cstdint>
#include <functional>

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
    read_failed, // a read of the input failed: the reader's error() says why
};

// A random stream identity for this run, never 0.
uint64_t numbered_random_stream();

// Carries what `reader` reads over the connected UDP socket `sock` as `step` decides, until the
// step ends or a read fails. `input_fd` is the descriptor the reader's source reads, polled beside
// the socket while the step has room for more.
numbered_transfer_end numbered_transfer(int sock, numbered_sender& step, chunk_reader& reader, int input_fd,
                                        const numbered_hooks& hooks);
