// udp_relay: a faulty network between one sender and a receiver on loopback, for tests.
//
//     udp_relay --to PORT [--seed N] [--drop PCT] [--dup PCT] [--reorder PCT] [--delay MS]
//               [--hold MS] [--hold-min MS] [--overtake 1]
//
// Listens on a free port of 127.0.0.1 and prints it on standard output (one line). Datagrams from
// the sender (whoever sent to the relay last) go on to 127.0.0.1:PORT; the receiver's replies go
// back to the sender. In both directions each datagram is, independently:
//   - dropped, with probability --drop percent;
//   - otherwise duplicated, with probability --dup percent: the copy travels right behind it;
//   - delayed by --delay ms, and with probability --reorder percent held back by a further
//     --hold-min (1) to --hold ms, so that datagrams sent after it overtake it.
// Every random choice comes from one generator seeded with --seed, so a seed names a fault pattern.
//
// One limit toward the receiver, unless --overtake 1: a datagram never overtakes one of an earlier
// chunk (by the number in the last header datagram seen), and with --delay + --hold under the
// 100 ms resend period a first attempt never arrives after its resend either. With --overtake 1
// and a longer hold, late copies of earlier chunks' datagrams arrive among later chunks, and the
// programs must tell them apart themselves.
//
// On SIGTERM or SIGINT it prints what it did on standard error and exits with status 0:
//     udp_relay: 812 forwarded, 93 dropped, 80 duplicated, 79 held back
#include "cvtest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile sig_atomic_t stop_requested = 0;
extern "C" void request_stop(int) { stop_requested = 1; }

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

struct settings {
    uint16_t to = 0;
    uint64_t seed = 1;
    int drop = 0, dup = 0, reorder = 0;  // percent
    milliseconds delay{0}, hold{50}, hold_min{1};
    bool overtake = false;
};

settings parse(int argc, char** argv) {
    settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--to") s.to = static_cast<uint16_t>(value);
        else if (name == "--seed") s.seed = static_cast<uint64_t>(value);
        else if (name == "--drop") s.drop = static_cast<int>(value);
        else if (name == "--dup") s.dup = static_cast<int>(value);
        else if (name == "--reorder") s.reorder = static_cast<int>(value);
        else if (name == "--delay") s.delay = milliseconds(value);
        else if (name == "--hold") s.hold = milliseconds(std::max(value, 1L));
        else if (name == "--hold-min") s.hold_min = milliseconds(std::max(value, 1L));
        else if (name == "--overtake") s.overtake = value != 0;
        else {
            std::fprintf(stderr, "udp_relay: unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    if (s.to == 0) {
        std::fprintf(stderr,
                     "Usage: udp_relay --to PORT [--seed N] [--drop PCT] [--dup PCT] "
                     "[--reorder PCT] [--delay MS] [--hold MS] [--hold-min MS] [--overtake 1]\n");
        std::exit(2);
    }
    return s;
}

int udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    return fd;
}

enum class direction { to_receiver, to_sender };

struct in_flight {
    direction way;
    std::string bytes;
};

class relay {
public:
    explicit relay(const settings& s) : s_(s), random_(s.seed) {
        front_ = udp_socket();
        sockaddr_in here = cvtest::loopback(0);
        if (bind(front_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) die("bind");
        socklen_t len = sizeof here;
        getsockname(front_, reinterpret_cast<sockaddr*>(&here), &len);
        port_ = ntohs(here.sin_port);
        back_ = udp_socket();
        sockaddr_in there = cvtest::loopback(s.to);
        if (connect(back_, reinterpret_cast<sockaddr*>(&there), sizeof there) != 0) die("connect");
    }

    uint16_t port() const { return port_; }

    void run() {
        char buffer[65536];
        while (!stop_requested) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            poll(fds, 2, wait_ms());
            if (fds[0].revents != 0) {
                socklen_t len = sizeof sender_;
                ssize_t got =
                    recvfrom(front_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender_), &len);
                if (got >= 0) {
                    have_sender_ = true;
                    arrive(direction::to_receiver, std::string(buffer, static_cast<std::size_t>(got)));
                }
            }
            if (fds[1].revents != 0) {
                // A refusal while the receiver is not up yet is not a datagram.
                ssize_t got = recv(back_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got >= 0) arrive(direction::to_sender, std::string(buffer, static_cast<std::size_t>(got)));
            }
            release_due();
        }
        std::fprintf(stderr, "udp_relay: %llu forwarded, %llu dropped, %llu duplicated, %llu held back\n", forwarded_,
                     dropped_, duplicated_, held_);
    }

private:
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

    // The chunk a datagram toward the receiver belongs to: a header starts a chunk (8 bytes,
    // flags 1 or 3), anything else belongs to the last header's chunk.
    int chunk_of(const std::string& bytes) {
        if (bytes.size() == 8 && (bytes[2] == 1 || bytes[2] == 3) && bytes[3] == 0) {
            int16_t number;
            std::memcpy(&number, bytes.data(), sizeof number);
            current_chunk_ = number;
        }
        return current_chunk_;
    }

    void arrive(direction way, std::string bytes) {
        auto now = clock_type::now();
        int chunk = way == direction::to_receiver ? chunk_of(bytes) : 0;
        if (chance(s_.drop)) {
            ++dropped_;
            return;
        }
        bool twice = chance(s_.dup);
        auto release = now + s_.delay;
        if (chance(s_.reorder)) {
            ++held_;
            long shortest = std::min(s_.hold_min.count(), s_.hold.count());
            release += milliseconds(std::uniform_int_distribution<long>(shortest, s_.hold.count())(random_));
        }
        if (way == direction::to_receiver && !s_.overtake) {
            // Nothing of a new chunk leaves before everything of the chunks before it.
            if (chunk != floor_chunk_) {
                floor_chunk_ = chunk;
                floor_ = latest_to_receiver_;
            }
            release = std::max(release, floor_);
            latest_to_receiver_ = std::max(latest_to_receiver_, release);
        }
        if (twice) {
            ++duplicated_;
            queue_.emplace(std::make_pair(release, order_++), in_flight{way, bytes});
        }
        queue_.emplace(std::make_pair(release, order_++), in_flight{way, std::move(bytes)});
    }

    void release_due() {
        auto now = clock_type::now();
        while (!queue_.empty() && queue_.begin()->first.first <= now) {
            const in_flight& d = queue_.begin()->second;
            if (d.way == direction::to_receiver) send(back_, d.bytes.data(), d.bytes.size(), 0);
            else if (have_sender_)
                sendto(front_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender_),
                       sizeof sender_);
            ++forwarded_;
            queue_.erase(queue_.begin());
        }
    }

    // Until the next datagram is due, rounded up; a while at most, so that a stop request is seen.
    int wait_ms() const {
        if (queue_.empty()) return 100;
        auto left = std::chrono::ceil<milliseconds>(queue_.begin()->first.first - clock_type::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
    }

    settings s_;
    std::mt19937_64 random_;
    int front_ = -1, back_ = -1;
    uint16_t port_ = 0;
    sockaddr_in sender_{};
    bool have_sender_ = false;
    int current_chunk_ = 0, floor_chunk_ = 0;
    clock_type::time_point floor_{}, latest_to_receiver_{};
    // By release time, then by arrival, so that equal times keep their order.
    std::map<std::pair<clock_type::time_point, uint64_t>, in_flight> queue_;
    uint64_t order_ = 0;
    unsigned long long forwarded_ = 0, dropped_ = 0, duplicated_ = 0, held_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    settings s = parse(argc, argv);
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    relay r(s);
    std::printf("%u\n", r.port());
    std::fflush(stdout);
    r.run();
    return 0;
}
