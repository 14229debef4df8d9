// corvel's loop in the original format: one chunk in flight, its header and payload sent in one
// call on each attempt, every 100 ms until the acknowledgement comes. The decisions are the sender
// step's (sender.h); this loop moves bytes between the chunk reader, the step and the port.
//
//     sender step(limits);
//     chunk_reader reader(source, CV_MAX_CHUNK, batch);
//     original_transfer loop(step, reader, port);
//     switch (run_transfer(loop, port)) { case transfer_end::done: ... }
#pragma once

#include "chunk_reader.h"
#include "sender.h"
#include "sender_port.h"

#include <sys/uio.h>

#include <cstddef>

class original_transfer : public transfer_loop {
public:
    original_transfer(sender& step, chunk_reader& reader, sender_port& port)
        : step_(step), reader_(reader), port_(port) {}

    // Reads a chunk when none is in flight, sends its attempts and takes the replies, until it must
    // wait: for input (a source that would block), or for a reply as long as the step says. Ends
    // at the end of the input, at a zero byte (what precedes it is sent first), when a read fails,
    // or when the step gives up.
    transfer_turn turn() override;

private:
    enum class state { reading, attempting, waiting };

    // The next chunk from the input, when it has one; the end of the run, or a wait for input.
    bool start_chunk(transfer_turn& out);

    sender& step_;
    chunk_reader& reader_;
    sender_port& port_;
    state state_ = state::reading;
    sender_action action_{};
    iovec parts_[2]{};  // the header and the chunk's bytes, which stay in the reader's buffer
};
