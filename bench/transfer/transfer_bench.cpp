// Transfer bench: 64 MiB of text through corvel to server, against the protocol's limit (the
// probe: one plain round per chunk) and against TFTP, the stop-and-wait transfer people use.
// Sender and receiver share CPU 0, where a loopback round trip costs a few microseconds; the
// contenders take turns in each round, and every figure is the median over rounds of a ratio to
// the probe's run in the same round, which cancels most of the noise of a shared machine.
//
//   transfer_bench <server> <corvel> <probe> [--rounds N] [--mib M] [--no-peers]
#include "run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr bench::milliseconds kRunLimit{120000};

struct programs {
    std::string server, corvel, probe;
};

// One transfer: wall time of the sender, CPU of both sides.
struct outcome {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;
    double sender_cpu = 0;
};

// The probe's receiver ends after its last round; a server runs until it is stopped.
outcome finish(bench::child& sender, bench::child& receiver, bool receiver_ends) {
    outcome result;
    bool ended = sender.wait(kRunLimit);
    if (receiver_ends) receiver.wait(bench::milliseconds{2000});
    receiver.stop();
    result.ok = ended && sender.exited_ok();
    result.seconds = sender.seconds();
    result.cpu = sender.cpu_seconds() + receiver.cpu_seconds();
    result.sender_cpu = sender.cpu_seconds();
    return result;
}

// `pin`: both processes on CPU 0; otherwise the scheduler places them (two CPUs here).
outcome run_probe(const programs& p, std::size_t bytes, bool pin = true) {
    std::string port = std::to_string(bench::free_udp_port());
    std::string size = std::to_string(bytes);
    bench::child receiver({.argv = {p.probe, "recv", port, size}, .pin = pin});
    if (!bench::wait_udp_bound(static_cast<std::uint16_t>(std::stoi(port)))) return {};
    bench::child sender({.argv = {p.probe, "send", port, size}, .pin = pin});
    return finish(sender, receiver, true);
}

outcome run_corvel(const programs& p, const std::string& text, const std::string& output, bool pin = true) {
    std::string port = std::to_string(bench::free_udp_port());
    bench::child receiver({.argv = {p.server, port}, .stdout_path = output, .pin = pin});
    if (!bench::wait_udp_bound(static_cast<std::uint16_t>(std::stoi(port)))) return {};
    bench::child sender({.argv = {p.corvel, "127.0.0.1", port}, .stdin_path = text, .pin = pin});
    return finish(sender, receiver, false);
}

// tftpd-hpa in the foreground on a loopback port, serving `dir`; the client fetches a file. The
// daemon serves each transfer in a child it never waits for, so its CPU time is read from a
// control group of its own where one can be made; `counted` says whether it could.
outcome run_tftp(const std::vector<std::string>& client_argv_before_host, const std::vector<std::string>& after,
                 const std::string& dir, bool& counted) {
    std::uint16_t port_nr = bench::free_udp_port();
    std::string port = std::to_string(port_nr);
    bench::cpu_group group;
    counted = group.usable();
    outcome result;
    {
        bench::child daemon(
            {.argv = {"in.tftpd", "-L", "-a", "127.0.0.1:" + port, "-s", dir}, .cpu_group = group.path()});
        if (!bench::wait_udp_bound(port_nr)) return {};
        std::vector<std::string> argv = client_argv_before_host;
        argv.push_back("127.0.0.1");
        argv.push_back(port);
        argv.insert(argv.end(), after.begin(), after.end());
        // atftp reports the negotiated options on standard error.
        bench::child client({.argv = argv, .stderr_path = "/dev/null"});
        bool ended = client.wait(kRunLimit);
        // Let the daemon's child finish its last packet before the daemon goes.
        daemon.wait(bench::milliseconds{100});
        daemon.stop();
        result.ok = ended && client.exited_ok();
        result.seconds = client.seconds();
        result.sender_cpu = counted ? group.seconds() : daemon.cpu_seconds();
        result.cpu = client.cpu_seconds() + result.sender_cpu;
    }
    return result;
}

struct contender {
    std::string name;
    std::function<outcome()> run;
    std::size_t baseline = 0;  // the probe whose run in the same round the ratios are taken to
    std::vector<double> seconds{}, cpu{}, sender_cpu{}, speed_ratio{}, cpu_ratio{};
    int failures = 0;
};

void print_row(const contender& c, double mib) {
    if (c.seconds.empty()) {
        std::printf("| %s | failed | | | | |\n", c.name.c_str());
        return;
    }
    double s = bench::median(c.seconds);
    double cpu = bench::median(c.cpu) * 64.0 / mib;
    double sender = bench::median(c.sender_cpu) * 64.0 / mib;
    std::printf("| %s | %.3f | %.1f | %.2fx | %.3f (%.3f + %.3f) | %.2fx |%s\n", c.name.c_str(), s * 64.0 / mib,
                mib / s, bench::median(c.speed_ratio), cpu, sender, cpu - sender, bench::median(c.cpu_ratio),
                c.failures ? "  (some runs failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "Usage: %s <server> <corvel> <probe> [--rounds N] [--mib M] [--no-peers]\n", argv[0]);
        return 1;
    }
    programs p{argv[1], argv[2], argv[3]};
    int rounds = 5;
    double mib = 64.0;
    bool peers = true;
    for (int i = 4; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--mib" && i + 1 < argc) mib = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--no-peers") peers = false;
    }
    auto bytes = static_cast<std::size_t>(mib * 1024 * 1024);

    bench::temp_dir dir;
    const std::string text = dir.file("text");
    bench::write_text(text, bytes);

    std::vector<contender> field;
    field.push_back({"probe (send 8, send 4088; recv, recv, write, send 8)", [&] { return run_probe(p, bytes); }});
    field.push_back({"corvel -> server > /dev/null", [&] { return run_corvel(p, text, "/dev/null"); }});
    field.push_back({"probe, unpinned", [&] { return run_probe(p, bytes, false); }, 2});
    field.push_back(
        {"corvel -> server > /dev/null, unpinned", [&] { return run_corvel(p, text, "/dev/null", false); }, 2});
    bool have_tftpd = peers && bench::have_program("in.tftpd");
    bool tftpd_counted = true;
    if (have_tftpd && bench::have_program("tftp"))
        field.push_back({"tftp-hpa <- tftpd-hpa, 512-byte blocks", [&] {
                             return run_tftp({"tftp", "-m", "binary"}, {"-c", "get", "text", "/dev/null"}, dir.path(),
                                             tftpd_counted);
                         }});
    else if (peers)
        std::printf("note: tftpd-hpa or tftp-hpa not installed (scripts/bench-deps.sh as root): tftp-hpa skipped\n");
    if (have_tftpd && bench::have_program("atftp"))
        field.push_back({"atftp --option \"blksize 4096\" <- tftpd-hpa", [&] {
                             return run_tftp(
                                 {"atftp", "--option", "blksize 4096", "-g", "-r", "text", "-l", "/dev/null"}, {},
                                 dir.path(), tftpd_counted);
                         }});
    else if (peers)
        std::printf("note: tftpd-hpa or atftp not installed (scripts/bench-deps.sh as root): atftp skipped\n");

    std::printf(
        "Transfer: %.0f MiB of text, sender and receiver both on CPU 0 (and, in the rows so marked,\n"
        "wherever the scheduler puts them), %d rounds (contenders in turn), medians; speed and CPU are\n"
        "ratios to the probe's run in the same round, pinned or not like the row.\n",
        mib, rounds);
    for (int round = 0; round < rounds; ++round) {
        std::vector<outcome> ran(field.size());
        for (std::size_t i = 0; i < field.size(); ++i) {
            contender& c = field[i];
            outcome o = c.run();
            const outcome& probe = c.baseline == i ? o : ran[c.baseline];
            if (!o.ok || !probe.ok) {
                ++c.failures;
                std::fprintf(stderr, "transfer_bench: %s failed in round %d\n", c.name.c_str(), round + 1);
                continue;
            }
            ran[i] = o;
            c.seconds.push_back(o.seconds);
            c.cpu.push_back(o.cpu);
            c.sender_cpu.push_back(o.sender_cpu);
            c.speed_ratio.push_back(probe.seconds / o.seconds);
            c.cpu_ratio.push_back(o.cpu / probe.cpu);
        }
    }

    // Once more to a file, after a probe run of its own, and the file checked byte for byte.
    const std::string received = dir.file("received");
    outcome probe = run_probe(p, bytes);
    outcome to_file = run_corvel(p, text, received);
    bool identical = to_file.ok && bench::same_file(text, received);

    std::printf(
        "\n| contender | s per 64 MiB | MiB/s | speed vs probe | CPU s per 64 MiB (sender + receiver) | CPU vs probe |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const contender& c : field) print_row(c, mib);
    if (probe.ok && to_file.ok)
        std::printf("| corvel -> server > file (one run) | %.3f | %.1f | %.2fx | %.3f (%.3f + %.3f) | %.2fx |\n",
                    to_file.seconds * 64.0 / mib, mib / to_file.seconds, probe.seconds / to_file.seconds,
                    to_file.cpu * 64.0 / mib, to_file.sender_cpu * 64.0 / mib,
                    (to_file.cpu - to_file.sender_cpu) * 64.0 / mib, to_file.cpu / probe.cpu);
    std::printf("\nfile written by server %s the input\n", identical ? "is identical to" : "DIFFERS FROM");
    // What corvel aims at against the plainest round per chunk.
    auto verdict = [](bool met) { return met ? "met" : "not met"; };
    if (!field[1].seconds.empty() && !field[3].seconds.empty()) {
        double pinned = bench::median(field[1].speed_ratio), unpinned = bench::median(field[3].speed_ratio);
        double cpu = bench::median(field[1].cpu_ratio);
        std::printf(
            "goals: speed on one CPU >= 1.10x the probe's: %.2fx, %s; unpinned >= 1.00x: %.2fx, %s;\n"
            "       CPU time per MiB <= 0.85x the probe's: %.2fx, %s\n",
            pinned, verdict(pinned >= 1.10), unpinned, verdict(unpinned >= 1.00), cpu, verdict(cpu <= 0.85));
    }
    if (!tftpd_counted)
        std::printf(
            "note: no control group could be made here, so the CPU time of tftpd's per-transfer process\n"
            "is missing from the TFTP rows (in.tftpd never waits for it)\n");
    bool failed = !identical;
    for (const contender& c : field) failed = failed || (c.failures > 0 && &c - &field[0] < 4);
    return failed ? 1 : 0;
}
