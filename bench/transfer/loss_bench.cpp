// Loss bench: 4 MiB of text through corvel to server in a network namespace of its own, where an
// nftables rule drops p% of UDP datagrams at random (numgen random mod 100 < p), against the
// protocol's own bound. A chunk goes through only when its header, its payload and its
// acknowledgement all arrive, (1-p)^3, and each failed round costs one 100 ms resend period:
//
//     bound per MiB = 256.5 chunks x ((1/(1-p)^3 - 1) x 0.1 s + lossless round time)
//
// with the lossless round time measured in the same namespace in the same run. The server's
// output is compared with the input byte for byte. Needs root (namespaces, nftables); without
// it, or without ip or nft, it says so and skips.
//
//   loss_bench <server> <corvel> [--runs R] [--mib M]
#include "run.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr double kResendSeconds = 0.1;
constexpr double kChunk = 4088;
constexpr bench::milliseconds kRunLimit{300000};

// The namespace's name, for the clean-up on a signal.
char namespace_name[64];

// Deletes the namespace; async-signal-safe, so the signal handler may call it too.
void delete_namespace() {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execlp("ip", "ip", "netns", "del", namespace_name, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

void on_signal(int signal) {
    delete_namespace();
    _exit(128 + signal);
}

// Owns the namespace from its creation to its deletion; the bench itself runs inside it, so
// every program it starts does too.
class lossy_namespace {
public:
    lossy_namespace() {
        std::snprintf(namespace_name, sizeof namespace_name, "corvel-loss-%d", static_cast<int>(getpid()));
        created_ = bench::shell(std::string("ip netns add ") + namespace_name);
        if (!created_) return;
        struct sigaction action {};
        action.sa_handler = on_signal;
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
        int fd = open((std::string("/run/netns/") + namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0 && bench::shell("ip link set lo up");
        if (fd >= 0) close(fd);
    }
    ~lossy_namespace() {
        if (created_) delete_namespace();
    }
    bool ready() const { return created_ && entered_; }

    // Drops `percent` of UDP datagrams at random from now on (0: none).
    bool drop(int percent) {
        if (!bench::shell("nft flush ruleset")) return false;
        if (percent == 0) return true;
        // On the input hook, as a network loses datagrams: the sender's call succeeds. (Dropped
        // on output, the send itself fails with EPERM, and tftp-hpa gives up at the first one.)
        return bench::shell(
            "nft 'add table inet corvel_loss' && "
            "nft 'add chain inet corvel_loss in { type filter hook input priority 0; }' && "
            "nft 'add rule inet corvel_loss in meta l4proto udp numgen random mod 100 < " +
            std::to_string(percent) + " drop'");
    }

private:
    bool created_ = false;
    bool entered_ = false;
};

struct outcome {
    bool ok = false;
    bool identical = false;
    double seconds = 0;
    long retransmissions = 0;
};

outcome run_corvel(const std::string& server, const std::string& corvel, const bench::temp_dir& dir,
                   const std::string& text) {
    outcome o;
    std::uint16_t port = bench::free_udp_port();
    const std::string received = dir.file("received"), summary = dir.file("summary");
    bench::child receiver({.argv = {server, std::to_string(port)}, .stdout_path = received});
    if (!bench::wait_udp_bound(port)) return o;
    bench::child sender(
        {.argv = {corvel, "-v", "127.0.0.1", std::to_string(port)}, .stdin_path = text, .stderr_path = summary});
    bool ended = sender.wait(kRunLimit);
    receiver.stop();
    o.ok = ended && sender.exited_ok();
    o.seconds = sender.seconds();
    o.identical = o.ok && bench::same_file(text, received);
    // "corvel: N bytes in N chunks, N retransmissions, ..."
    std::ifstream in(summary);
    std::string line;
    std::getline(in, line);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"((\d+) retransmissions)"))) o.retransmissions = std::stol(m[1]);
    return o;
}

outcome run_tftp(const bench::temp_dir& dir) {
    outcome o;
    std::uint16_t port = bench::free_udp_port();
    // The wildcard address of the namespace, where lo is the only device: given 127.0.0.1,
    // in.tftpd resolves it with AI_ADDRCONFIG, which finds no configured IPv4 address and fails.
    bench::child daemon({.argv = {"in.tftpd", "-L", "-4", "-a", ":" + std::to_string(port), "-s", dir.path()}});
    if (!bench::wait_udp_bound(port)) return o;
    const std::string received = dir.file("tftp-received");
    bench::child client(
        {.argv = {"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", "get", "tftp-text", received},
         .stdout_path = "/dev/null",
         .stderr_path = "/dev/null"});
    bool ended = client.wait(kRunLimit);
    daemon.stop();
    o.ok = ended && client.exited_ok();
    o.seconds = client.seconds();
    o.identical = o.ok && bench::same_file(dir.file("tftp-text"), received);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <server> <corvel> [--runs R] [--mib M]\n", argv[0]);
        return 1;
    }
    std::string server = argv[1], corvel = argv[2];
    int runs = 4;
    double mib = 4;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--mib") mib = std::max(0.25, std::atof(argv[i + 1]));
    }
    if (geteuid() != 0 || !bench::have_program("ip") || !bench::have_program("nft")) {
        std::printf("Loss bench skipped: it needs root, ip (iproute2) and nft (nftables) for a network namespace.\n");
        return 0;
    }
    lossy_namespace ns;
    if (!ns.ready()) {
        std::printf("Loss bench skipped: no network namespace could be made here.\n");
        return 0;
    }

    bench::temp_dir dir;
    const std::string text = dir.file("text");
    auto bytes = static_cast<std::size_t>(mib * 1024 * 1024);
    bench::write_text(text, bytes);
    double chunks = std::ceil(static_cast<double>(bytes) / kChunk);
    double chunks_per_mib = 1024 * 1024 / kChunk;

    // Sender and server share CPU 0, as in the transfer bench.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);

    std::vector<double> lossless;
    long lossless_resends = 0;
    if (!ns.drop(0)) return 1;
    for (int r = 0; r < 3; ++r) {
        outcome o = run_corvel(server, corvel, dir, text);
        if (!o.ok || !o.identical) {
            std::printf("Loss bench: the lossless run failed\n");
            return 1;
        }
        lossless.push_back(o.seconds);
        lossless_resends += o.retransmissions;
    }
    double round = bench::median(lossless) / chunks;

    std::printf(
        "Under loss: %.0f MiB of text through corvel to server in a network namespace, an nftables rule\n"
        "dropping p%% of UDP datagrams at random; %d runs per rate, seconds per MiB over all runs.\n"
        "Bound per MiB: %.1f chunks x ((1/(1-p)^3 - 1) x 0.1 s + round), lossless round here: %.1f us\n"
        "(median of 3 runs without the rule, %ld resends in them).\n\n",
        mib, runs, chunks_per_mib, round * 1e6, lossless_resends);
    std::printf(
        "| drop | s per MiB | bound s per MiB | vs bound | resends (expected) | s per resend + rounds | every byte identical |\n"
        "|---:|---:|---:|---:|---:|---:|---:|\n");
    bool failed = false;
    for (int percent : {1, 5}) {
        if (!ns.drop(percent)) {
            std::printf("Loss bench: nft could not load the drop rule\n");
            return 1;
        }
        double p = percent / 100.0;
        double failed_rounds = 1.0 / std::pow(1 - p, 3) - 1;
        double bound = chunks_per_mib * (failed_rounds * kResendSeconds + round);
        double seconds = 0;
        long resends = 0;
        bool identical = true;
        for (int r = 0; r < runs; ++r) {
            outcome o = run_corvel(server, corvel, dir, text);
            identical = identical && o.ok && o.identical;
            seconds += o.seconds;
            resends += o.retransmissions;
        }
        double per_mib = seconds / (mib * runs);
        // What the time would be with exactly the resends that happened: how close the program
        // itself comes, apart from the luck of the draw.
        double per_resend = (seconds - round * chunks * runs) / static_cast<double>(std::max(resends, 1L));
        std::printf("| %d%% | %.3f | %.3f | %.2fx | %ld (%.0f) | %.1f ms | %s |\n", percent, per_mib, bound,
                    per_mib / bound, resends, failed_rounds * chunks * runs, per_resend * 1e3,
                    identical ? "yes" : "NO");
        failed = failed || !identical;
    }

    if (bench::have_program("in.tftpd") && bench::have_program("tftp")) {
        // A smaller file: tftp-hpa waits seconds for each lost block.
        double tftp_mib = 0.0625;
        bench::write_text(dir.file("tftp-text"), static_cast<std::size_t>(tftp_mib * 1024 * 1024));
        ns.drop(5);
        outcome o = run_tftp(dir);
        if (o.ok)
            std::printf("\ntftp-hpa (512-byte blocks) at 5%%, %.0f KiB: %.1f s per MiB, %s\n", tftp_mib * 1024,
                        o.seconds / tftp_mib, o.identical ? "identical" : "DIFFERENT");
        else std::printf("\ntftp-hpa at 5%%: the transfer failed (tftp-hpa gives up after repeated time-outs)\n");
    } else {
        std::printf("\nnote: tftpd-hpa or tftp-hpa not installed: no TFTP comparison under loss\n");
    }
    ns.drop(0);
    return failed ? 1 : 0;
}
