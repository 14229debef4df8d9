// A network path for the benches, in a thread of the bench: a UDP relay on 127.0.0.1 that holds
// every datagram for a fixed time in each direction and drops a share of them at random, as a
// long, lossy link would (the kernel here has no netem). One sender at a time: datagrams to the
// relay's port go on to the receiver's port, the receiver's replies back to whoever sent last.
//
//     bench::delay_line path(server_port, std::chrono::milliseconds(10), 1.0, seed);  // 20 ms round trip, 1% loss each way
//     corvel 127.0.0.1 <path.port()>
//
// The relay takes datagrams in batches into deep socket queues, so it never becomes the
// bottleneck it is not meant to be: nothing is dropped but what the drop rate says.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace bench {

class delay_line {
public:
    // Toward 127.0.0.1:`to`; each datagram held `one_way`, and dropped with probability
    // `drop_percent` / 100, in each direction independently.
    delay_line(std::uint16_t to, std::chrono::microseconds one_way, double drop_percent, std::uint64_t seed);
    ~delay_line();
    delay_line(const delay_line&) = delete;
    delay_line& operator=(const delay_line&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct datagram {
        std::chrono::steady_clock::time_point due;
        std::vector<unsigned char> bytes;
    };

    void run();
    void take(int fd, std::deque<datagram>& queue, bool from_sender);
    void release(std::deque<datagram>& queue, bool to_receiver);

    std::chrono::microseconds one_way_;
    double drop_;
    std::mt19937_64 random_;
    int front_ = -1;  // the senders' side
    int back_ = -1;   // connected to the receiver
    std::uint16_t port_ = 0;
    sockaddr_in sender_{};
    bool have_sender_ = false;
    std::deque<datagram> to_receiver_, to_sender_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
