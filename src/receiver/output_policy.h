// How the receiver's accepted text reaches its output before any acknowledgement leaves: each
// chunk is written at once; with --sync, what a batch of datagrams wrote is made durable before any
// of the batch's acknowledgements is sent, one sync per output for all the batch's chunks. The
// receiver's loop calls deliver() for each accepted chunk, then commit(), then sends the batch's
// acknowledgements.
//
// The policy makes no system call: it drives an output_target, which the server backs with
// standard output or the files of -o (system_output.h) and the simulator with memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Outputs by name: "" is the one shared output (standard output), any other name a sender's own.
class output_target {
public:
    virtual ~output_target() = default;
    // Appends `length` bytes to the output `name`; true once they are written. False when a
    // sender's own output cannot be opened or written: nothing of the chunk stays in it, and the
    // chunk is not acknowledged. A target that cannot write the shared output does not return
    // (the server ends), so no acknowledgement follows.
    virtual bool write(const std::string& name, const char* data, std::size_t length) = 0;
    // Makes what was written to `name` durable; does not return on failure either.
    virtual void sync(const std::string& name) = 0;
};

class output_policy {
public:
    // With `sync`, commit() syncs every output written since the last commit().
    output_policy(output_target& target, bool sync) : target_(target), sync_(sync) {}

    // Writes an accepted chunk's text (possibly empty) to the output `name`; false when that
    // output refused it (output_target::write), and the chunk must not be acknowledged.
    bool deliver(const std::string& name, const char* data, std::size_t length);
    // Everything delivered since the last call is written, and with --sync durable: the
    // acknowledgements may go.
    void commit();

private:
    output_target& target_;
    bool sync_;
    std::vector<std::string> written_;  // outputs written since the last commit, each once
};
