// Concurrent senders: 1, 8, 64 and 512 corvels at once, each with a text of its own, into one
// server, on both CPUs. 64 MiB in all per run, split evenly (at least 128 KiB each). Per count:
// the aggregate MiB/s from the first start to the last exit, and the server's CPU time per chunk,
// which falls as senders are added when the server takes many datagrams per call.
//
//   concurrent_senders <server> <corvel> [--rounds N] [--mib M]
#include "run.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr bench::milliseconds kRunLimit{300000};
constexpr std::size_t kChunk = 4088;

// When the server never binds, ok stays false and the figures stay zero, so ok must be checked
// before anything is divided by seconds or chunks.
struct outcome {
    bool ok = false;
    double seconds = 0;
    double server_cpu = 0;
    std::size_t chunks = 0;
};

// One run with a fresh server on a free port. The texts must already lie in dir as text0, text1
// and so on, each bytes_each long, because only their paths are handed to the senders here.
outcome run(const std::string& server, const std::string& corvel, const bench::temp_dir& dir, std::size_t senders,
            std::size_t bytes_each) {
    outcome result;
    std::uint16_t port = bench::free_udp_port();
    bench::child receiver({.argv = {server, std::to_string(port)}, .stderr_path = "/dev/null", .pin = false});
    // Senders start only once the port is bound, so the server's start-up is not timed and no
    // first datagram goes to a closed port.
    if (!bench::wait_udp_bound(port)) {
        std::fprintf(stderr, "concurrent_senders: the server did not bind port %u\n", port);
        return result;
    }

    std::vector<std::unique_ptr<bench::child>> running;
    running.reserve(senders);
    bench::steady::time_point start = bench::steady::now();
    for (std::size_t i = 0; i < senders; ++i) {
        running.push_back(
            std::make_unique<bench::child>(bench::launch{.argv = {corvel, "127.0.0.1", std::to_string(port)},
                                                         .stdin_path = dir.file("text" + std::to_string(i)),
                                                         .pin = false}));
    }
    result.ok = true;
    // Waiting in start order still gives the time of the last exit, since the loop ends only when
    // the slowest sender has. It goes on after a failure so that each failed sender is reported.
    for (std::size_t i = 0; i < running.size(); ++i) {
        bool ended = running[i]->wait(kRunLimit);
        if (!ended || !running[i]->exited_ok()) {
            std::fprintf(stderr, "concurrent_senders: sender %zu of %zu %s (status %d)\n", i, senders,
                         ended ? "failed" : "did not end", running[i]->status());
            result.ok = false;
        }
    }
    // Read before the server is stopped, so its shutdown does not count as transfer time.
    result.seconds = std::chrono::duration<double>(bench::steady::now() - start).count();
    receiver.stop();
    result.server_cpu = receiver.cpu_seconds();
    // Worked out from the sizes, not counted: each text is rounded up to whole chunks, so 131072
    // bytes make 33 (32 full ones hold 130816), and 512 senders make 16896.
    result.chunks = senders * ((bytes_each + kChunk - 1) / kChunk);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <server> <corvel> [--rounds N] [--mib M]\n", argv[0]);
        return 1;
    }
    const std::string server = argv[1], corvel = argv[2];
    int rounds = 3;
    double mib = 64;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--mib") mib = std::max(1.0, std::atof(argv[i + 1]));
    }
    // Raises the soft limit to the hard one, which needs no privilege; programs started later
    // inherit it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const std::size_t counts[] = {1, 8, 64, 512};
    const std::size_t total = static_cast<std::size_t>(mib * 1024 * 1024);
    bench::temp_dir dir;
    // Each sender's text: a line of its own ahead of the shared body.
    const std::size_t largest = total;
    bench::write_text(dir.file("body"), largest);
    std::string body;
    {
        std::ifstream in(dir.file("body"), std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::printf(
        "Concurrent senders: %.0f MiB in all per run, split evenly among the senders, each corvel with a\n"
        "text of its own, into one server writing to /dev/null; nothing pinned (two CPUs); %d rounds,\n"
        "medians.\n\n",
        mib, rounds);
    std::printf(
        "| senders | KiB each | s | aggregate MiB/s | vs 1 sender | server CPU us per chunk |\n"
        "|---:|---:|---:|---:|---:|---:|\n");
    double single = 0, at64 = 0;
    std::vector<double> cpu_by_count;
    for (std::size_t senders : counts) {
        // At 64 MiB, 512 senders get exactly 128 KiB each. A smaller total meets the floor: with
        // --mib 1, 64 senders still get 128 KiB each and the run moves 8 MiB.
        std::size_t each = std::max<std::size_t>(total / senders, 128 * 1024);
        for (std::size_t i = 0; i < senders; ++i) {
            std::ofstream out(dir.file("text" + std::to_string(i)), std::ios::binary | std::ios::trunc);
            std::string head = "sender " + std::to_string(i) + "\n";
            out << head;
            // The body is cut by the length of the first line to keep the file at each bytes:
            // "sender 7\n" takes 9, which leaves 131063 of 131072.
            out.write(body.data(), static_cast<std::streamsize>(each - head.size()));
        }
        std::vector<double> speed, cpu_per_chunk;
        for (int r = 0; r < rounds; ++r) {
            outcome o = run(server, corvel, dir, senders, each);
            if (!o.ok) {
                std::printf("| %zu | failed | | | | |\n", senders);
                return 1;
            }
            speed.push_back(static_cast<double>(senders * each) / (1024.0 * 1024.0) / o.seconds);
            cpu_per_chunk.push_back(o.server_cpu * 1e6 / static_cast<double>(o.chunks));
        }
        double s = bench::median(speed);
        // The count 1 leads the list, so single is set before any row divides by it.
        if (senders == 1) single = s;
        if (senders == 64) at64 = s;
        cpu_by_count.push_back(bench::median(cpu_per_chunk));
        // The time column is the volume divided by the median speed, so it always agrees with the
        // speed beside it.
        std::printf("| %zu | %zu | %.3f | %.1f | %.2fx | %.2f |\n", senders, each / 1024,
                    static_cast<double>(senders * each) / (1024.0 * 1024.0) / s, s, s / single,
                    bench::median(cpu_per_chunk));
        std::fflush(stdout);
    }
    bool falling = true;
    // Strict: a count that costs as much per chunk as the one before it misses the goal. A missed
    // goal is only printed; the exit status stays 0.
    for (std::size_t i = 1; i < cpu_by_count.size(); ++i) falling = falling && cpu_by_count[i] < cpu_by_count[i - 1];
    std::printf(
        "\ngoals: the server's CPU per chunk falls as senders are added: %s; 64 senders at least 1.5x one\n"
        "sender's aggregate: %.2fx, %s\n",
        falling ? "met" : "not met", at64 / single, at64 / single >= 1.5 ? "met" : "not met");
    return 0;
}
