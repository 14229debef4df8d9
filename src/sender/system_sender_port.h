// corvel's port to the system: the connected UDP socket, descriptor 0 for the input, the steady
// clock, and the calls that cost least per chunk. In the original format a chunk whose
// acknowledgement comes at once costs one sendmmsg and one recv: the first wait after an attempt
// is a blocking recv that the socket's own time-out (a little less than a resend period) ends, and
// a poll, which keeps time to the millisecond, waits out the rest. The numbered format waits in
// one poll on the socket and the input and takes its replies with recvmmsg.
#pragma once

#include "chunk_reader.h"
#include "sender_port.h"

#include <sys/socket.h>

#include <array>
#include <functional>

// Descriptor 0 as the chunk reader's source.
class stdin_source : public byte_source {
public:
    ssize_t read(unsigned char* into, std::size_t size) override;
    bool ready() override;
};

class system_sender_port : public sender_port {
public:
    // `sock`: connected to the receiver, with its receive time-out set (cv_client_socket).
    // `progress` and `silent` are what corvel says (sender_port::progress and silent).
    system_sender_port(int sock, std::function<void(const sender_totals&)> progress, std::function<void(bool)> silent);

    cv_clock::time_point now() override { return cv_clock::now(); }
    sender_io send(const iovec* datagrams, std::size_t count) override;
    sender_io receive(std::size_t most) override;
    sender_reply reply(std::size_t i) const override;
    void wait(const sender_wait& what) override;
    void progress(const sender_totals& run) override { progress_(run); }
    void silent(bool numbered_unanswered) override { silent_(numbered_unanswered); }
    void allow_fragments(bool allow) override;

private:
    int sock_;
    std::function<void(const sender_totals&)> progress_;
    std::function<void(bool)> silent_;
    // What the last wait found: a datagram to read, or one it already took (`taken`: the length,
    // or -1 with `taken_error`).
    bool readable_ = false;
    bool has_taken_ = false;
    ssize_t taken_ = -1;
    int taken_error_ = 0;
    std::array<std::array<unsigned char, SENDER_REPLY_ROOM>, SENDER_BATCH> buffers_{};
    std::array<iovec, SENDER_BATCH> parts_{};
    std::array<mmsghdr, SENDER_BATCH> messages_{};
};
