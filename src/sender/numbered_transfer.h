// corvel's loop in the numbered format (-n): the numbered_sender step between the chunk reader and
// the port. Each turn takes the replies waiting, reads input while the step has room for a chunk
// and the input has bytes ready, and sends what the step writes, in batches of up to SENDER_BATCH
// datagrams per call; then it waits, in one wait, for replies and, while the step wants it, for
// input. The decisions are the step's; this loop only moves bytes and time.
//
//     numbered_sender step(numbered_random_stream(), limits);
//     chunk_reader reader(source, NUMBERED_MAX_PAYLOAD, batch);
//     numbered_transfer loop(step, reader, port);
//     switch (run_transfer(loop, port)) { case transfer_end::done: ... }
#pragma once

#include "chunk_reader.h"
#include "keyed_sender.h"
#include "numbered_sender.h"
#include "sender_port.h"

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <vector>

// A random stream identity for this run, never 0.
uint64_t numbered_random_stream();

class numbered_transfer : public transfer_loop {
public:
    // With `keys`, every datagram the step writes is sealed and every reply opened by them (the
    // keyed mode).
    numbered_transfer(numbered_sender& step, chunk_reader& reader, sender_port& port, keyed_sender* keys = nullptr);

    // Ends when the step is done or gives up, or when a read fails.
    transfer_turn turn() override;

private:
    void take_replies();
    // Where the next datagram goes out from.
    unsigned char* slot() { return bytes_.data() + count_ * NUMBERED_MAX_DATAGRAM; }
    // Sends the datagrams held. One the system refuses (nothing listens yet, or too large) is lost
    // like any other, and the step sends it again.
    void flush();

    numbered_sender& step_;
    chunk_reader& reader_;
    sender_port& port_;
    keyed_sender* keys_;
    std::vector<unsigned char> plain_;  // with keys: where the step writes, before the seal
    std::vector<unsigned char> bytes_;  // SENDER_BATCH datagrams, written by the step in place
    std::array<iovec, SENDER_BATCH> parts_{};
    std::size_t count_ = 0;
    bool fragments_ = false;  // the port lets the system fragment (port_.allow_fragments)
};
