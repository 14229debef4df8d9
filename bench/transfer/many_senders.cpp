// Many senders: 10000 distinct source ports each send one chunk (header and payload) to one
// server and wait for its acknowledgement, one after the other. The time per chunk of the last
// 1000 senders against the first 1000 shows whether finding a sender's record slows down as the
// table grows; the server's resident memory before and after gives its cost per sender record.
// The sockets are opened 500 at a time, to stay well under the descriptor limit.
//
//   many_senders <server> [--senders N] [--repeat R]
#include "run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBatch = 500;
constexpr std::size_t kGroup = 1000;
constexpr std::size_t kPayload = 4088;
// Source ports are taken upwards from here, below the kernel's ephemeral range, so that no
// port is used twice in one run.
constexpr std::uint16_t kFirstPort = 20000;

using bench::loopback;
using bench::vm_rss_kib;

// A socket bound to the next free port from `next` on and connected to the server; -1 when
// the port range is used up.
int open_sender(std::uint16_t& next, std::uint16_t server_port) {
    while (next < 32000) {
        std::uint16_t port = next++;
        if (port == server_port) continue;
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in here = loopback(port);
        sockaddr_in there = loopback(server_port);
        if (bind(sock, reinterpret_cast<sockaddr*>(&here), sizeof here) == 0 &&
            connect(sock, reinterpret_cast<sockaddr*>(&there), sizeof there) == 0)
            return sock;
        close(sock);
    }
    return -1;
}

// One chunk numbered 1 from `sock`, resent after 100 ms without an answer (at most 20 times).
// True when the acknowledgement {1, 2, 8} came.
bool one_chunk(int sock, const unsigned char* header, const unsigned char* payload, int& resends) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0) ++resends;
        send(sock, header, 8, 0);
        send(sock, payload, kPayload, 0);
        pollfd ready{sock, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        unsigned char ack[8];
        if (recv(sock, ack, sizeof ack, 0) == 8) {
            static const unsigned char expected[8] = {1, 0, 2, 0, 8, 0, 0, 0};
            return std::memcmp(ack, expected, sizeof ack) == 0;
        }
    }
    return false;
}

struct figures {
    bool ok = false;
    double first_us = 0, last_us = 0;            // median time per chunk
    double first_mean_us = 0, last_mean_us = 0;  // mean, growth steps included
    double rss_per_sender = 0;                   // bytes
    int resends = 0;
};

figures run(const std::string& server, std::size_t senders) {
    figures f;
    std::uint16_t port = bench::free_udp_port();
    bench::child receiver({.argv = {server, std::to_string(port)}, .stderr_path = "/dev/null"});
    if (!bench::wait_udp_bound(port)) return f;
    long rss_before = vm_rss_kib(receiver.pid());

    unsigned char header[8] = {1, 0, 1, 0};
    std::int32_t size = kPayload;
    std::memcpy(header + 4, &size, sizeof size);
    std::vector<unsigned char> payload(kPayload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>('a' + i % 26);

    std::vector<double> micros;
    micros.reserve(senders);
    std::uint16_t next_port = kFirstPort;
    std::vector<int> batch;
    while (micros.size() < senders) {
        batch.clear();
        while (batch.size() < kBatch && micros.size() + batch.size() < senders) {
            int sock = open_sender(next_port, port);
            if (sock < 0) break;
            batch.push_back(sock);
        }
        if (batch.empty()) {
            std::fprintf(stderr, "many_senders: out of free source ports\n");
            return f;
        }
        for (int sock : batch) {
            bench::steady::time_point start = bench::steady::now();
            bool acked = one_chunk(sock, header, payload.data(), f.resends);
            micros.push_back(std::chrono::duration<double, std::micro>(bench::steady::now() - start).count());
            if (!acked) {
                std::fprintf(stderr, "many_senders: sender %zu got no acknowledgement {1, 2, 8}\n", micros.size());
                for (int s : batch) close(s);
                return f;
            }
        }
        for (int sock : batch) close(sock);
    }
    long rss_after = vm_rss_kib(receiver.pid());
    receiver.stop();

    std::vector<double> first(micros.begin(), micros.begin() + kGroup), last(micros.end() - kGroup, micros.end());
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    f.first_us = bench::median(first);
    f.last_us = bench::median(last);
    f.first_mean_us = mean(first);
    f.last_mean_us = mean(last);
    f.rss_per_sender = static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(senders);
    f.ok = rss_before > 0 && rss_after > 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <server> [--senders N] [--repeat R]\n", argv[0]);
        return 1;
    }
    std::string server = argv[1];
    std::size_t senders = 10000;
    int repeat = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--senders") senders = std::max<std::size_t>(2 * kGroup, std::strtoul(argv[i + 1], nullptr, 10));
        if (arg == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    }

    // Sender and server share CPU 0, as in the transfer bench.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kBatch && files.rlim_max >= 2 * kBatch) {
        files.rlim_cur = 2 * kBatch;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    std::printf(
        "Many senders: %zu source ports send one chunk each to one server (both on CPU 0), one\n"
        "after the other; %d runs, each with a fresh server; per run, time per chunk of the first\n"
        "and the last %zu senders.\n\n",
        senders, repeat, kGroup);
    std::printf(
        "| run | first %zu: median us (mean) | last %zu: median us (mean) | last / first (medians) | "
        "server VmRSS growth per sender |\n|---:|---:|---:|---:|---:|\n",
        kGroup, kGroup);
    std::vector<double> ratios, per_sender;
    for (int r = 1; r <= repeat; ++r) {
        figures f = run(server, senders);
        if (!f.ok) {
            std::printf("| %d | failed | | | |\n", r);
            return 1;
        }
        ratios.push_back(f.last_us / f.first_us);
        per_sender.push_back(f.rss_per_sender);
        std::printf("| %d | %.1f (%.1f) | %.1f (%.1f) | %.2fx | %.0f B |%s\n", r, f.first_us, f.first_mean_us,
                    f.last_us, f.last_mean_us, ratios.back(), f.rss_per_sender,
                    f.resends ? (" (" + std::to_string(f.resends) + " resends)").c_str() : "");
    }
    std::printf(
        "\nmedian last / first: %.2fx; median server memory per sender record: %.0f bytes (VmRSS growth "
        "from before the first sender to after the last, divided by the senders)\n",
        bench::median(ratios), bench::median(per_sender));
    return 0;
}
