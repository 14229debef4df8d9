// What the resume records of -o cost: CPU (sender + receiver) per 64 MiB of corvel -n into
// server -o on loopback, both programs on CPU 0, and the same with --sync (its directory on the
// disk under $TMPDIR, fewer MiB: each batch then waits for the disk). Given a second server (one
// built without the records, from an earlier commit), each round runs both, so that their ratio
// carries the machine's mood of that moment. Every run compares the file with the input.
//
//   resume_bench <corvel> <server> [<server-before>] [--rounds N] [--mib M] [--sync-mib M]
#include "run.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr bench::milliseconds kRunLimit{600000};

struct result {
    bool ok = false;
    double cpu = 0;      // sender + receiver
    double seconds = 0;  // the sender's, start to exit
};

// The one file in `dir` that is not hidden.
std::string output_in(const std::string& dir) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') found = dir + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

result send(const std::string& corvel, const std::string& server, const std::string& input, bool sync) {
    result r;
    bench::temp_dir out;
    const std::uint16_t port = bench::free_udp_port();
    std::vector<std::string> argv{server, "-o", out.path()};
    if (sync) argv.push_back("--sync");
    argv.push_back(std::to_string(port));
    bench::child receiver({.argv = argv, .stderr_path = "/dev/null"});
    if (!bench::wait_udp_bound(port)) return r;
    bench::child sender(
        {.argv = {corvel, "-n", "127.0.0.1", std::to_string(port)}, .stdin_path = input, .stderr_path = "/dev/null"});
    const bool ended = sender.wait(kRunLimit);
    receiver.stop();
    r.ok = ended && sender.exited_ok() && bench::same_file(input, output_in(out.path()));
    r.cpu = sender.cpu_seconds() + receiver.cpu_seconds();
    r.seconds = sender.seconds();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> servers;
    std::string corvel;
    int rounds = 5;
    long mib = 64, sync_mib = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (a == "--mib" && i + 1 < argc) mib = std::atol(argv[++i]);
        else if (a == "--sync-mib" && i + 1 < argc) sync_mib = std::atol(argv[++i]);
        else if (corvel.empty()) corvel = a;
        else servers.push_back(a);
    }
    if (corvel.empty() || servers.empty() || servers.size() > 2 || rounds < 1 || mib < 1 || sync_mib < 1) {
        std::fprintf(stderr,
                     "usage: resume_bench <corvel> <server> [<server-before>] [--rounds N] [--mib M] [--sync-mib M]\n");
        return 2;
    }
    bench::temp_dir texts;
    for (const bool sync : {false, true}) {
        const long size = sync ? sync_mib : mib;
        const std::string input = texts.file(std::to_string(size) + "MiB");
        bench::write_text(input, static_cast<std::size_t>(size) << 20);
        std::vector<std::vector<double>> cpu(servers.size()), wall(servers.size());
        for (int round = 0; round < rounds; ++round)
            for (std::size_t s = 0; s < servers.size(); ++s) {
                result r = send(corvel, servers[s], input, sync);
                if (!r.ok) {
                    std::fprintf(stderr, "resume_bench: %s%s: the transfer failed\n", servers[s].c_str(),
                                 sync ? " --sync" : "");
                    return 1;
                }
                // Per 64 MiB, whatever was sent.
                cpu[s].push_back(r.cpu * 64 / static_cast<double>(size));
                wall[s].push_back(r.seconds * 64 / static_cast<double>(size));
            }
        std::printf("corvel -n into server -o%s, %ld MiB, median of %d rounds, per 64 MiB:\n", sync ? " --sync" : "",
                    size, rounds);
        for (std::size_t s = 0; s < servers.size(); ++s)
            std::printf("  %-8s %7.3f CPU-s  %7.2f s  %s\n", s == 0 ? "server" : "before", bench::median(cpu[s]),
                        bench::median(wall[s]), servers[s].c_str());
        if (servers.size() == 2)
            std::printf("  CPU ratio server / before: %.3f\n", bench::median(cpu[0]) / bench::median(cpu[1]));
    }
    return 0;
}
