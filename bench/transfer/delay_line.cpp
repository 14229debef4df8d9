/*
 * Relays UDP datagrams between two sockets from a single thread, which sleeps until something
 * arrives or falls due, stamps arrivals with a due time, queues them by direction and sends on
 * those whose time has come. The queues, the sender's address and the random generator are used by
 * that thread alone once it runs, so they need no lock; only the stop flag and the drop counter
 * are shared, and both are atomic.
 */
#include "delay_line.h"

#include "run.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace bench {

namespace {

// Room for the queue of a whole window in flight, with margin; SO_RCVBUFFORCE passes
// net.core.rmem_max when the bench runs as root.
constexpr int kQueueBytes = 16 << 20;
constexpr std::size_t kBatch = 64;
// More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
constexpr std::size_t kRoom = 65536;

int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("delay_line: socket");
    for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
        if (setsockopt(fd, SOL_SOCKET, option, &kQueueBytes, sizeof kQueueBytes) != 0) {
            // The forced options need a privilege; without it the plain ones are tried, which the
            // kernel caps at its configured maximum.
            int plain = option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
            setsockopt(fd, SOL_SOCKET, plain, &kQueueBytes, sizeof kQueueBytes);
        }
    return fd;
}

}  // namespace

delay_line::delay_line(std::uint16_t to, std::chrono::microseconds one_way, double drop_percent, std::uint64_t seed)
    : one_way_(one_way), drop_(drop_percent / 100.0), random_(seed) {
    front_ = udp_socket();
    sockaddr_in here = loopback(0);
    if (bind(front_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0)
        throw std::runtime_error("delay_line: bind");
    socklen_t len = sizeof here;
    getsockname(front_, reinterpret_cast<sockaddr*>(&here), &len);
    port_ = ntohs(here.sin_port);
    back_ = udp_socket();
    sockaddr_in there = loopback(to);
    // Connecting lets send() go without an address and makes the kernel pass up only datagrams
    // from the receiver's port.
    if (connect(back_, reinterpret_cast<sockaddr*>(&there), sizeof there) != 0)
        throw std::runtime_error("delay_line: connect");
    // Started last, because the thread uses both sockets at once.
    thread_ = std::thread([this] { run(); });
}

delay_line::~delay_line() {
    stop_ = true;
    // Joined before the sockets are closed, since the thread may still be using them; datagrams
    // still queued are discarded.
    thread_.join();
    close(front_);
    close(back_);
}

void delay_line::run() {
    using clock = std::chrono::steady_clock;
    while (!stop_) {
        // Until the next datagram is due, and a few milliseconds at most, to see a stop.
        clock::time_point wake = clock::now() + std::chrono::milliseconds(5);
        // The front is the earliest in its queue: the delay is the same for each datagram, so due
        // times never decrease.
        if (!to_receiver_.empty()) wake = std::min(wake, to_receiver_.front().due);
        if (!to_sender_.empty()) wake = std::min(wake, to_sender_.front().due);
        // A due time already past would give a negative timeout, which ppoll rejects; zero makes
        // it return at once.
        auto left = std::max<clock::duration>(wake - clock::now(), clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        std::array<pollfd, 2> fds{{{front_, POLLIN, 0}, {back_, POLLIN, 0}}};
        if (ppoll(fds.data(), fds.size(), &timeout, nullptr) > 0) {
            // Any event counts, not just POLLIN: a pending socket error is cleared by the read,
            // and would otherwise wake ppoll again and again.
            if (fds[0].revents != 0) take(front_, to_receiver_, true);
            if (fds[1].revents != 0) take(back_, to_sender_, false);
        }
        release(to_receiver_, true);
        release(to_sender_, false);
    }
}

void delay_line::take(int fd, std::deque<datagram>& queue, bool from_sender) {
    static thread_local std::vector<unsigned char> space(kBatch * kRoom);
    std::array<iovec, kBatch> parts;
    std::array<mmsghdr, kBatch> messages{};
    std::array<sockaddr_in, kBatch> from{};
    for (std::size_t i = 0; i < kBatch; ++i) {
        parts[i] = {space.data() + i * kRoom, kRoom};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Takes what is waiting, up to 64; the rest wakes the next ppoll at once. On an error got is
    // -1 and the loop below does nothing.
    int got = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    auto due = std::chrono::steady_clock::now() + one_way_;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (int i = 0; i < got; ++i) {
        if (from_sender) {
            // Noted before the drop is decided, so even a dropped datagram sets where replies go.
            sender_ = from[i];
            have_sender_ = true;
        }
        // A drop_percent of 1 gives drop_ 0.01, so draws from 0 up to 0.01 are dropped.
        if (drop_ > 0 && chance(random_) < drop_) {
            ++dropped_;
            continue;
        }
        const unsigned char* at = space.data() + static_cast<std::size_t>(i) * kRoom;
        queue.push_back({due, std::vector<unsigned char>(at, at + messages[i].msg_len)});
    }
}

void delay_line::release(std::deque<datagram>& queue, bool to_receiver) {
    auto now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.front().due <= now) {
        // Refers into the queue's front, so the entry is popped only after the send.
        const std::vector<unsigned char>& bytes = queue.front().bytes;
        if (to_receiver) send(back_, bytes.data(), bytes.size(), 0);
        else if (have_sender_)
            sendto(front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sender_), sizeof sender_);
        queue.pop_front();
    }
}

}  // namespace bench
