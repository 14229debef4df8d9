// The server's port to the system: its socket, a batch at a time (datagram_batch.h), the signals
// it answers (receiver_signals.h), its outputs (system_output.h) and standard error. A failed wait
// or receive is retried, paused after or ends the program as receive_failures.h says.
#pragma once

#include "datagram_batch.h"
#include "receive_failures.h"
#include "receiver_port.h"
#include "system_output.h"

#include <array>

class system_receiver_port : public receiver_port {
public:
    // `sock`: bound (cv_server_socket); the signals are caught (cv_catch_receiver_signals).
    system_receiver_port(int sock, system_output& output);

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void wait(std::chrono::seconds most) override;
    std::span<const received_datagram> receive() override;
    void reply(std::size_t i, const void* bytes, std::size_t size) override { batch_.queue_reply(i, bytes, size); }
    void send_replies() override { batch_.send_replies(); }
    receiver_requests requests() override { return cv_take_requests(); }
    output_target& output() override { return output_; }
    void reopen() override { output_.reopen(); }
    void say(const std::string& line) override;

private:
    // Says what failed as receive_failures decides, and pauses when it says so.
    void failed(const char* call, int error);

    int sock_;
    system_output& output_;
    datagram_batch batch_;
    receive_failures failures_;
    bool readable_ = false;  // the last wait found a datagram
    std::array<received_datagram, RECEIVER_BATCH> received_{};
};
