// How the receiver's accepted text reaches its output before any acknowledgement leaves: each
// chunk is written at once; once a batch of datagrams is decided, each output it wrote has its
// resume record brought up to date (with -o, resume_record.h) and, with --sync, is made durable
// with its record, one sync per output for all the batch's chunks. The receiver's loop calls
// deliver() for each accepted chunk and note() for each numbered stream that wrote, then commit(),
// then sends the batch's acknowledgements.
//
// The policy makes no system call: it drives an output_target, which the server backs with
// standard output or the files of -o (system_output.h) and the simulator with memory.
#pragma once

#include "resume_record.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

// Outputs by name: "" is the one shared output (standard output), any other name a sender's own.
class output_target {
public:
    virtual ~output_target() = default;
    // Appends `length` bytes to the output `name`; true once they are written. False when a
    // sender's own output cannot be opened or written, or is gone (its file removed): nothing of
    // the chunk stays in it, and the chunk is not acknowledged. A target that cannot write the
    // shared output does not return (the server ends, what the batch wrote cut back off a regular
    // file), so no acknowledgement follows.
    virtual bool write(const std::string& name, const char* data, std::size_t length) = 0;
    // Makes what was written to `name`, and its record, durable; does not return on failure either.
    virtual void sync(const std::string& name) = 0;

    // Numbered streams are about to write to `name`: it keeps a resume record from now on (made
    // now if it has none). False when the record cannot be made: the chunk is refused as for an
    // unwritable output. Standard output keeps none.
    virtual bool keep(const std::string& name) {
        (void)name;
        return true;
    }
    // The batch's writes to `name` are done: an output that keeps a record records its length and
    // where `streams` (oldest first) now stand, before the sync. Does not return on failure.
    virtual void record(const std::string& name, std::span<const resume_stream> streams) {
        (void)name;
        (void)streams;
    }
    // The batch is over: its acknowledgements leave; what it wrote is what a failure in the next
    // batch keeps.
    virtual void committed() {}
    // The numbered streams the records of an earlier life name, once every output has been cut back
    // to its record's length (asked once, at start).
    virtual std::vector<resume_stream> recovered() { return {}; }
};

class output_policy {
public:
    // With `sync`, commit() syncs every output written since the last commit().
    output_policy(output_target& target, bool sync) : target_(target), sync_(sync) {}

    // Writes an accepted chunk's text (possibly empty) to the output `name`; false when that
    // output refused it (output_target::write), and the chunk must not be acknowledged.
    bool deliver(const std::string& name, const char* data, std::size_t length);
    // Numbered streams write to `name` (output_target::keep).
    bool keep(const std::string& name) { return target_.keep(name); }
    // Numbered stream `s` wrote to `name` (keep() said yes): its record says where it stands once
    // the batch is committed.
    void note(const std::string& name, const resume_stream& s);
    // Everything delivered since the last call is written, recorded, and with --sync durable: the
    // acknowledgements may go.
    void commit();

private:
    struct touched {
        std::string name;
        std::vector<resume_stream> streams;  // in the order noted, each stream once
    };
    touched& output(const std::string& name);

    output_target& target_;
    bool sync_;
    std::vector<touched> batch_;  // outputs written since the last commit, each once
    std::size_t used_ = 0;        // entries of batch_ in use (the rest keep their buffers)
};
