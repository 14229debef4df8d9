// corvel -n, corvel (original format) and TCP (socat, CUBIC) side by side over emulated paths
// (bench/pathemu): two namespaces joined by tun devices, with delay, loss, a bottleneck and MTU.
//
//     path_bench SERVER CORVEL PATHEMU [--rounds N] [--mib M] [--share-seconds S] [--keyed 1]
//                [--emulator-cpu C] [--seed S]
//
// With --keyed 1 the contenders are corvel -n and corvel -k (toward server -k --senders, with keys
// made for the run), side by side on the same paths, each side's CPU apart.
//
// Each row, in each round, sends the same text with every contender in turn (the order rotating),
// each through an emulator started afresh with the row's settings and the round's seed (S + the
// round, S 1 unless told), so that the contenders of a round meet the same draw of losses and
// the rounds different ones; the receiver's bytes are checked after each transfer. The
// emulator counts what it dropped; corvel -v counts its resends, the sender's namespace counts
// TCP's. With --emulator-cpu C the emulator runs on CPU C alone and everything else on the other
// CPUs, as a network card works beside the host's CPUs: otherwise the emulator, woken at real-time
// priority by each packet a process sends, can run on the sender's CPU between its datagrams,
// which TCP (whose sends mostly happen inside the emulator's own writes of acknowledgements)
// does not pay. Then two flows share the 50 Mbit/s bottleneck, each flow's share taken from the bytes
// its receiver wrote over a common interval. Root only; skipped with the reason otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace {

using bench::milliseconds;
using bench::steady;

constexpr double MIB = 1024.0 * 1024.0;
constexpr std::uint16_t UDP_PORT = 16064;
constexpr std::uint16_t TCP_PORT = 5001;
// A transfer still running after this is stopped, and its rate is the bytes its receiver wrote by
// then: TCP needs 80 s for 20 MiB at 100 ms and 0.5% loss, and the bench must stay in minutes.
constexpr milliseconds TRANSFER_LIMIT{30000};

// ---- clean-up on a signal: the children first, then the emulator deletes its namespaces ----

std::array<pid_t, 16> live_children{};
// --emulator-cpu: the CPU the emulator runs on alone, or -1 (anywhere, as the other programs).
int emulator_cpu = -1;
pid_t emulator_pid = 0;
char namespace_names[2][64];

void forget_child(pid_t pid) {
    for (auto& p : live_children) {
        if (p == pid) p = 0;
    }
}

void remember_child(pid_t pid) {
    for (auto& p : live_children) {
        if (p == 0) {
            p = pid;
            return;
        }
    }
}

// Async-signal-safe: kill, waitpid, fork and exec only.
void delete_namespaces() {
    for (const char* ns : namespace_names) {
        if (ns[0] == '\0') continue;
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);  // "no such namespace" is the usual answer
            dup2(null, 2);
            execlp("ip", "ip", "netns", "del", ns, static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
}

void on_signal(int signal) {
    for (pid_t p : live_children) {
        if (p > 0) kill(p, SIGKILL);
    }
    if (emulator_pid > 0) {
        kill(emulator_pid, SIGTERM);
        waitpid(emulator_pid, nullptr, 0);
    }
    delete_namespaces();
    _exit(128 + signal);
}

// A child the signal handler knows about while it lives.
class tracked {
public:
    explicit tracked(const bench::launch& how) : proc_(how) { remember_child(proc_.pid()); }
    ~tracked() { forget_child(proc_.pid()); }
    bench::child& operator*() { return proc_; }
    bench::child* operator->() { return &proc_; }

private:
    bench::child proc_;
};

// ---- the emulated path ----

struct path_settings {
    std::string label;
    double delay_ms = 0;  // one way
    double loss_pct = 0;  // each way
    std::string rate{};   // empty: none
    int queue = 1000;
    int mtu = 1500;
    std::size_t original_bytes = 0;  // the original format's text on this row
};

using counts = std::map<std::string, std::uint64_t>;  // "a>b lost" -> n

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class emulator {
public:
    emulator(const std::string& pathemu, const path_settings& path, int subnet, std::uint64_t seed = 1)
        : out_(dir_.file("pathemu.out")), subnet_(subnet) {
        const std::string name = "pathbench-" + std::to_string(getpid());
        std::snprintf(namespace_names[0], sizeof namespace_names[0], "%s-a", name.c_str());
        std::snprintf(namespace_names[1], sizeof namespace_names[1], "%s-b", name.c_str());
        std::vector<std::string> argv{pathemu, "-R", "-n", std::to_string(subnet), "-m", std::to_string(path.mtu)};
        auto add = [&](const char* opt, const std::string& v) {
            argv.push_back(opt);
            argv.push_back(v);
        };
        if (path.delay_ms > 0) add("-d", std::to_string(path.delay_ms));
        if (path.loss_pct > 0) add("-l", std::to_string(path.loss_pct));
        if (!path.rate.empty()) add("-r", path.rate);
        add("-q", std::to_string(path.queue));
        add("-s", std::to_string(seed));
        argv.push_back(name);
        proc_.emplace(bench::launch{
            .argv = argv, .stdout_path = out_, .pin = emulator_cpu >= 0, .pin_cpu = std::max(emulator_cpu, 0)});
        emulator_pid = proc_->pid();
        for (int i = 0; i < 100 && !ready_; ++i) {
            ready_ = read_file(out_).rfind("ready", 0) == 0;
            if (!ready_) std::this_thread::sleep_for(milliseconds{50});
        }
    }
    ~emulator() {
        proc_->stop();
        emulator_pid = 0;
        delete_namespaces();
    }
    emulator(const emulator&) = delete;
    emulator& operator=(const emulator&) = delete;

    bool ready() const { return ready_; }
    std::string a() const { return namespace_names[0]; }
    std::string b() const { return namespace_names[1]; }
    std::string address_b() const { return "10.200." + std::to_string(subnet_) + ".2"; }

    // The emulator's counters now (it prints both directions on SIGUSR1).
    counts snapshot() {
        const std::size_t lines = line_count(read_file(out_));
        kill(proc_->pid(), SIGUSR1);
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text = read_file(out_);
            if (line_count(text) >= lines + 2) break;
            std::this_thread::sleep_for(milliseconds{5});
        }
        counts c;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string direction, pair;
            words >> direction;
            if (direction != "a>b" && direction != "b>a") continue;
            while (words >> pair) {
                const auto eq = pair.find('=');
                if (eq != std::string::npos) c[direction + " " + pair.substr(0, eq)] = std::stoull(pair.substr(eq + 1));
            }
        }
        return c;
    }

private:
    static std::size_t line_count(const std::string& s) {
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
    }

    bench::temp_dir dir_;
    std::string out_;
    int subnet_;
    bool ready_ = false;
    std::optional<bench::child> proc_;
};

std::vector<std::string> in_namespace(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
}

// True once the process `pid` (inside a namespace) sees a socket on `port` in /proc/PID/net/FILE
// (for TCP: listening).
bool wait_bound(pid_t pid, const char* file, std::uint16_t port) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    const std::string path = "/proc/" + std::to_string(pid) + "/net/" + file;
    for (int i = 0; i < 500; ++i) {
        std::istringstream in(read_file(path));
        std::string line;
        while (std::getline(in, line)) {
            const auto at = line.find(want);
            const bool local = at != std::string::npos && at < 30;  // the local address column
            if (local && (std::strcmp(file, "udp") == 0 || line.find(" 0A ") != std::string::npos)) return true;
        }
        std::this_thread::sleep_for(milliseconds{10});
    }
    return false;
}

// A file of /proc as a process in namespace `ns` sees it.
std::string namespace_file(const std::string& ns, const std::string& path) {
    bench::temp_dir dir;
    bench::child cat({.argv = in_namespace(ns, {"cat", path}), .stdout_path = dir.file("out"), .pin = false});
    cat.wait(milliseconds{5000});
    return read_file(dir.file("out"));
}

// A counter of /proc/net/snmp in namespace `ns`: `group` "Tcp:" or "Udp:", `name` its column.
std::uint64_t snmp_counter(const std::string& ns, const std::string& group, const std::string& name) {
    std::istringstream in(namespace_file(ns, "/proc/net/snmp"));
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind(group, 0) != 0 || !std::getline(in, values)) continue;
        std::istringstream n(names), v(values);
        std::string column, value;
        while (n >> column && v >> value) {
            if (column == name) return std::stoull(value);
        }
    }
    return 0;
}

// Packets lost in namespace `ns` outside the emulator: datagrams its UDP sockets had no room for,
// and packets its tun device dropped because the emulator did not read them in time.
std::uint64_t drops_outside(const std::string& ns) {
    std::uint64_t dropped = snmp_counter(ns, "Udp:", "InErrors");
    std::istringstream dev(namespace_file(ns, "/proc/net/dev"));
    std::string line;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find("lo:") != std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t v = 0;
        for (int i = 0; i < 12 && fields >> v; ++i) {}
        dropped += v;  // the 12th: packets the device dropped on their way out, to the emulator
    }
    return dropped;
}

// ---- one transfer ----

enum class contender { numbered, original, tcp, keyed };
const char* contender_name(contender c) {
    switch (c) {
    case contender::numbered:
        return "corvel -n";
    case contender::keyed:
        return "corvel -k";
    case contender::original:
        return "corvel";
    case contender::tcp:
        return "TCP";
    }
    return "";
}

struct outcome {
    bool no_path = false;   // the emulator did not start
    bool in_time = false;   // ended within the limit
    bool finished = false;  // within the limit, and the receiver wrote exactly the input
    double seconds = 0;
    double bytes = 0;
    double cpu_seconds = 0;  // sender + receiver
    double sender_cpu_seconds = 0;
    std::uint64_t resends = 0;
    std::uint64_t dropped = 0;  // datagrams (or segments) the path dropped towards the receiver
    std::uint64_t dropped_back = 0;
    std::uint64_t dropped_elsewhere = 0;       // on the receiver's side (drops_outside)
    std::uint64_t dropped_elsewhere_back = 0;  // on the sender's side: acknowledgements
};

// The keyed mode's files: each side's private key, the receiver's public key, its list of senders.
struct keyed_files {
    std::string sender_key, receiver_key, receiver_public, senders;
};

struct programs {
    std::string server, corvel, pathemu;
    std::optional<keyed_files> keys;
};

std::uint64_t resends_from_summary(const std::string& text) {
    // corvel -v: "corvel: N bytes in C chunks, R retransmissions, ..."
    const auto at = text.find(" retransmissions");
    if (at == std::string::npos) return 0;
    auto start = text.rfind(' ', at - 1);
    return std::stoull(text.substr(start + 1, at - start - 1));
}

outcome transfer(const programs& bin, emulator& path, contender who, const std::string& text, std::size_t bytes,
                 bench::temp_dir& dir) {
    outcome o;
    o.bytes = static_cast<double>(bytes);
    const std::string received = dir.file("received");
    const std::string log = dir.file("sender.log");
    const counts before = path.snapshot();
    const std::uint64_t tcp_before = who == contender::tcp ? snmp_counter(path.a(), "Tcp:", "RetransSegs") : 0;
    const std::uint64_t elsewhere_before = drops_outside(path.b()), elsewhere_back_before = drops_outside(path.a());
    steady::time_point start, end;
    bool in_time = false;
    if (who == contender::tcp) {
        tracked receiver(
            {.argv = in_namespace(path.b(),
                                  {"socat", "-u", "TCP-LISTEN:" + std::to_string(TCP_PORT) + ",reuseaddr", "STDOUT"}),
             .stdout_path = received,
             .pin = false});
        if (!wait_bound(receiver->pid(), "tcp", TCP_PORT)) return o;
        start = steady::now();
        tracked sender({.argv = in_namespace(path.a(),
                                             {"socat", "-u", "OPEN:" + text,
                                              "TCP:" + path.address_b() + ":" + std::to_string(TCP_PORT) +
                                                  ",setsockopt-string=6:13:cubic"}),
                        .stderr_path = log,
                        .pin = false});
        in_time = receiver->wait(TRANSFER_LIMIT);
        end = steady::now();
        sender->wait(milliseconds{2000});
        sender->stop();
        receiver->stop();
        o.cpu_seconds = sender->cpu_seconds() + receiver->cpu_seconds();
        o.resends = snmp_counter(path.a(), "Tcp:", "RetransSegs") - tcp_before;
    } else {
        std::vector<std::string> server{bin.server, std::to_string(UDP_PORT)};
        std::vector<std::string> argv{bin.corvel, "-v", "-i", text, path.address_b(), std::to_string(UDP_PORT)};
        if (who == contender::numbered) argv.insert(argv.begin() + 1, "-n");
        if (who == contender::keyed) {
            const keyed_files& k = *bin.keys;
            server.insert(server.begin() + 1, {"-k", k.receiver_key, "--senders", k.senders});
            argv.insert(argv.begin() + 1, {"-k", k.sender_key, "-R", k.receiver_public});
        }
        tracked receiver({.argv = in_namespace(path.b(), server), .stdout_path = received, .pin = false});
        if (!wait_bound(receiver->pid(), "udp", UDP_PORT)) return o;
        start = steady::now();
        tracked sender({.argv = in_namespace(path.a(), argv), .stderr_path = log, .pin = false});
        in_time = sender->wait(TRANSFER_LIMIT);
        end = steady::now();
        sender->stop();
        receiver->stop();
        o.cpu_seconds = sender->cpu_seconds() + receiver->cpu_seconds();
        o.sender_cpu_seconds = sender->cpu_seconds();
        o.resends = resends_from_summary(read_file(log));
    }
    const counts after = path.snapshot();
    o.seconds = std::chrono::duration<double>(end - start).count();
    o.in_time = in_time;
    o.finished = in_time && bench::same_file(text, received);
    if (!in_time) {
        struct stat st {};
        o.bytes = stat(received.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    }
    auto delta = [&](const std::string& key) {
        const auto a = after.find(key), b = before.find(key);
        return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    };
    o.dropped = delta("a>b datagrams_dropped");
    o.dropped_back = delta("b>a datagrams_dropped");
    o.dropped_elsewhere = drops_outside(path.b()) - elsewhere_before;
    o.dropped_elsewhere_back = drops_outside(path.a()) - elsewhere_back_before;
    return o;
}

// ---- two flows on one bottleneck ----

struct flow {
    contender who;
    std::uint16_t port;
};

// Starts both flows at once, each sending `text`, and returns each one's bytes written by its
// receiver between `skip` and `skip + span` after the start.
std::vector<double> share(const programs& bin, emulator& path, const std::vector<flow>& flows, const std::string& text,
                          bench::temp_dir& dir, double skip, double span) {
    std::vector<std::unique_ptr<tracked>> receivers, senders;
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < flows.size(); ++i) {
        const auto& f = flows[i];
        outputs.push_back(dir.file("share" + std::to_string(i)));
        const std::string port = std::to_string(f.port);
        if (f.who == contender::tcp) {
            receivers.push_back(std::make_unique<tracked>(bench::launch{
                .argv = in_namespace(path.b(), {"socat", "-u", "TCP-LISTEN:" + port + ",reuseaddr", "STDOUT"}),
                .stdout_path = outputs.back(),
                .pin = false}));
            if (!wait_bound((**receivers.back()).pid(), "tcp", f.port)) return {};
        } else {
            receivers.push_back(std::make_unique<tracked>(bench::launch{
                .argv = in_namespace(path.b(), {bin.server, port}), .stdout_path = outputs.back(), .pin = false}));
            if (!wait_bound((**receivers.back()).pid(), "udp", f.port)) return {};
        }
    }
    for (const auto& f : flows) {
        const std::string port = std::to_string(f.port);
        std::vector<std::string> argv = f.who == contender::tcp
            ? std::vector<std::string>{"socat", "-u", "OPEN:" + text,
                                       "TCP:" + path.address_b() + ":" + port + ",setsockopt-string=6:13:cubic"}
            : std::vector<std::string>{bin.corvel, "-n", "-i", text, path.address_b(), port};
        senders.push_back(std::make_unique<tracked>(bench::launch{.argv = in_namespace(path.a(), argv), .pin = false}));
    }
    auto sizes = [&] {
        std::vector<double> s;
        for (const auto& o : outputs) {
            struct stat st {};
            s.push_back(stat(o.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0);
        }
        return s;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(skip));
    const auto first = sizes();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const auto second = sizes();
    std::vector<double> got;
    for (std::size_t i = 0; i < first.size(); ++i) got.push_back(second[i] - first[i]);
    for (auto& s : senders) (**s).stop();
    for (auto& r : receivers) (**r).stop();
    return got;
}

// ---- the report ----

std::string figure(double v, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string load_average() {
    std::string s = read_file("/proc/loadavg");
    std::istringstream in(s);
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct options {
    programs bin;
    int rounds = 3;
    double mib = 20;
    double share_seconds = 8;
    bool keyed = false;
    std::uint64_t seed = 1;  // the first round's loss draw
};

using outcomes = std::map<contender, std::vector<outcome>>;

// Each contender's transfer by `send(who, round)`, in turn, `rounds` times, the order rotating; a
// run that did not deliver is said on standard error, one without a path left out.
template <typename Send>
outcomes in_turn(std::vector<contender> order, int rounds, const std::string& label, Send send) {
    outcomes runs;
    for (int r = 0; r < rounds; ++r) {
        for (contender who : order) {
            std::vector<outcome>& done = runs[who];
            const outcome o = send(who, r);
            if (o.no_path) {
                std::fprintf(stderr, "path bench: %s, %s: the emulator did not start\n", label.c_str(),
                             contender_name(who));
                continue;
            }
            done.push_back(o);
            if (!o.finished) {
                std::fprintf(
                    stderr, "path bench: %s, %s: %s (%.0f bytes in %.1f s)\n", label.c_str(), contender_name(who),
                    o.in_time ? "the output differs or it failed" : "stopped at the limit", o.bytes, o.seconds);
            }
        }
        std::rotate(order.begin(), order.begin() + 1, order.end());
    }
    return runs;
}

// True when a contender had no path to go through.
bool no_path(const outcomes& runs) {
    return std::any_of(runs.begin(), runs.end(), [](const auto& each) { return each.second.empty(); });
}

// `go(path)` through an emulator of `row`'s settings started for it, with the loss draw of `round`.
template <typename Go>
outcome through_fresh_path(const options& opt, const path_settings& row, int subnet, int round, Go go) {
    emulator path(opt.bin.pathemu, row, subnet, opt.seed + static_cast<std::uint64_t>(round));
    if (!path.ready()) return outcome{.no_path = true};
    return go(path);
}

// +: a run was stopped at the limit; !: a run's output differed from the input.
const char* marks(const std::vector<outcome>& runs) {
    if (std::any_of(runs.begin(), runs.end(), [](const outcome& o) { return o.in_time && !o.finished; })) return "!";
    return std::any_of(runs.begin(), runs.end(), [](const outcome& o) { return !o.in_time; }) ? "+" : "";
}

// A new private key in `file` by `program --new-key`; its public key, or empty.
std::string new_key(const std::string& program, const std::string& file, bench::temp_dir& dir) {
    const std::string out = dir.file("public");
    bench::child make({.argv = {program, "--new-key", file}, .stdout_path = out, .pin = false});
    if (!make.wait(milliseconds{5000}) || !make.exited_ok()) return "";
    std::string key = read_file(out);
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    return key;
}

// corvel -n and corvel -k on every path, in turn, their order rotating; the rates and each side's
// CPU per MiB.
void compare_keyed(const options& opt, const std::vector<path_settings>& rows, const std::string& text,
                   std::size_t bytes, bench::temp_dir& dir, int subnet) {
    std::printf(
        "| path | corvel -n MiB/s | corvel -k MiB/s | -k / -n | -n CPU ms/MiB corvel + server | -k CPU ms/MiB "
        "corvel + server | -k / -n CPU |\n|---|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    for (const auto& row : rows) {
        auto runs = in_turn({contender::numbered, contender::keyed}, opt.rounds, row.label, [&](contender who, int r) {
            return through_fresh_path(opt, row, subnet, r,
                                      [&](emulator& path) { return transfer(opt.bin, path, who, text, bytes, dir); });
        });
        if (no_path(runs)) {
            std::printf("| %s | the emulator did not start |\n", row.label.c_str());
            continue;
        }
        auto median_of = [&](contender who, auto&& f) {
            std::vector<double> v;
            for (const auto& o : runs[who]) v.push_back(f(o));
            return bench::median(v);
        };
        auto rate = [&](contender who) {
            return median_of(who, [](const outcome& o) { return o.bytes / MIB / o.seconds; });
        };
        auto sender_cpu = [&](contender who) {
            return median_of(who, [](const outcome& o) { return o.sender_cpu_seconds * 1000 / (o.bytes / MIB); });
        };
        auto receiver_cpu = [&](contender who) {
            return median_of(
                who, [](const outcome& o) { return (o.cpu_seconds - o.sender_cpu_seconds) * 1000 / (o.bytes / MIB); });
        };
        auto all_cpu = [&](contender who) {
            return median_of(who, [](const outcome& o) { return o.cpu_seconds * 1000 / (o.bytes / MIB); });
        };
        const double n = rate(contender::numbered), k = rate(contender::keyed);
        std::printf("| %s | %s%s | %s%s | %s | %s + %s | %s + %s | %s |\n", row.label.c_str(), figure(n).c_str(),
                    marks(runs[contender::numbered]), figure(k).c_str(), marks(runs[contender::keyed]),
                    figure(k / n).c_str(), figure(sender_cpu(contender::numbered)).c_str(),
                    figure(receiver_cpu(contender::numbered)).c_str(), figure(sender_cpu(contender::keyed)).c_str(),
                    figure(receiver_cpu(contender::keyed)).c_str(),
                    figure(all_cpu(contender::keyed) / all_cpu(contender::numbered)).c_str());
        std::fflush(stdout);
    }
    std::printf(
        "\n(+: a run was stopped after %lld s, its rate and CPU count the bytes written by then; !: a run's output "
        "differed from its input)\n",
        static_cast<long long>(TRANSFER_LIMIT.count() / 1000));
}

std::optional<std::string> cannot_run() {
    if (geteuid() != 0) return "not root (network namespaces and tun devices need it)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    for (const char* p : {"ip", "socat"}) {
        if (!bench::have_program(p)) return std::string("no ") + p + " (scripts/bench-deps.sh installs it)";
    }
    return std::nullopt;
}

// A CPU number, for --emulator-cpu.
bool is_cpu(const char* s) {
    char* end = nullptr;
    const long n = std::strtol(s, &end, 10);
    return end != s && *end == '\0' && n >= 0 && n < CPU_SETSIZE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "Usage: %s SERVER CORVEL PATHEMU [--rounds N] [--mib M] [--share-seconds S] [--keyed] "
                     "[--emulator-cpu C] [--seed S]\n",
                     argv[0]);
        return 1;
    }
    options opt;
    opt.bin = {argv[1], argv[2], argv[3], std::nullopt};
    for (int i = 4; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--keyed") {
            opt.keyed = true;
            --i;
            continue;
        }
        const double v = i + 1 < argc ? std::atof(argv[i + 1]) : 0;
        if (name == "--rounds" && v >= 1) opt.rounds = static_cast<int>(v);
        else if (name == "--mib" && v > 0) opt.mib = v;
        else if (name == "--share-seconds" && v > 0) opt.share_seconds = v;
        else if (name == "--emulator-cpu" && i + 1 < argc && is_cpu(argv[i + 1])) emulator_cpu = static_cast<int>(v);
        else if (name == "--seed" && v >= 1) opt.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "path_bench: %s %s: not a valid option\n", argv[i], i + 1 < argc ? argv[i + 1] : "");
            return 1;
        }
    }
    if (emulator_cpu >= 0) {
        // The bench and every program it starts but the emulator keep off that CPU.
        cpu_set_t others;
        if (sched_getaffinity(0, sizeof others, &others) != 0 || !CPU_ISSET(emulator_cpu, &others) ||
            CPU_COUNT(&others) < 2) {
            std::fprintf(stderr, "path_bench: --emulator-cpu %d: needs that CPU and another one\n", emulator_cpu);
            return 1;
        }
        CPU_CLR(emulator_cpu, &others);
        sched_setaffinity(0, sizeof others, &others);
    }
    if (auto why = cannot_run()) {
        std::printf("path bench: skipped: %s\n", why->c_str());
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

    bench::temp_dir dir;
    const auto bytes = static_cast<std::size_t>(opt.mib * MIB);
    const std::string text = dir.file("text");
    bench::write_text(text, bytes);
    // The original format waits a round trip per 4 KB chunk: 20 MiB would take 100 s at 20 ms
    // and 17 minutes at 200 ms, so its rows with delay send less (the rate hardly depends on it).
    const std::size_t original_full = bytes, original_20ms = 1 << 20, original_100ms = 256 << 10;
    std::map<std::size_t, std::string> original_texts;
    for (std::size_t n : {original_20ms, original_100ms}) {
        original_texts[n] = dir.file("text" + std::to_string(n));
        bench::write_text(original_texts[n], std::min(n, bytes));
    }
    original_texts[original_full] = text;

    const std::vector<path_settings> rows{
        {"no delay, no loss", 0, 0, "", 1000, 1500, original_full},
        {"20 ms round trip", 10, 0, "", 1000, 1500, original_20ms},
        {"20 ms + 1% loss", 10, 1, "", 1000, 1500, original_20ms},
        {"100 ms + 0.5% loss", 50, 0.5, "", 1000, 1500, original_100ms},
        {"20 ms, 50 Mbit/s, 100-packet queue", 10, 0, "50M", 100, 1500, original_20ms},
        {"20 ms + 1% loss, MTU 9000", 10, 1, "", 1000, 9000, original_20ms},
    };
    const int subnet = static_cast<int>(getpid() % 256);
    const std::string load_before = load_average();
    if (opt.keyed) {
        keyed_files k{dir.file("sender.key"), dir.file("receiver.key"), "", dir.file("senders")};
        const std::string sender_public = new_key(opt.bin.corvel, k.sender_key, dir);
        k.receiver_public = new_key(opt.bin.server, k.receiver_key, dir);
        if (sender_public.empty() || k.receiver_public.empty()) {
            std::printf("path bench: the keys could not be made\n");
            return 1;
        }
        std::ofstream(k.senders) << "bench " << sender_public << "\n";
        opt.bin.keys = k;
        std::printf("path bench: %.0f MiB of text, corvel -n and corvel -k, median of %d rounds, load average %s\n\n",
                    opt.mib, opt.rounds, load_before.c_str());
        compare_keyed(opt, rows, text, bytes, dir, subnet);
        std::printf("\nload average before %s, after %s\n", load_before.c_str(), load_average().c_str());
        return 0;
    }
    std::printf(
        "path bench: %.0f MiB of text, median of %d rounds (loss seeds %llu to %llu), TCP by socat with CUBIC, "
        "load average %s%s\n\n",
        opt.mib, opt.rounds, static_cast<unsigned long long>(opt.seed),
        static_cast<unsigned long long>(opt.seed + static_cast<std::uint64_t>(opt.rounds) - 1), load_before.c_str(),
        emulator_cpu >= 0 ? (", the emulator alone on CPU " + std::to_string(emulator_cpu)).c_str() : "");
    std::printf(
        "| path | corvel -n MiB/s | corvel MiB/s (sent) | TCP MiB/s | -n / TCP | original / TCP | "
        "-n resends / datagrams dropped | TCP resends / segments dropped |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    std::map<contender, std::vector<outcome>> first_row;
    for (const auto& row : rows) {
        auto runs = in_turn({contender::numbered, contender::original, contender::tcp}, opt.rounds, row.label,
                            [&](contender who, int r) {
                                const bool original = who == contender::original;
                                const std::string& input = original ? original_texts[row.original_bytes] : text;
                                const std::size_t size = original ? std::min(row.original_bytes, bytes) : bytes;
                                return through_fresh_path(opt, row, subnet, r, [&](emulator& path) {
                                    return transfer(opt.bin, path, who, input, size, dir);
                                });
                            });
        if (no_path(runs)) {
            std::printf("| %s | the emulator did not start |\n", row.label.c_str());
            continue;
        }
        auto rate = [&](contender who) {
            std::vector<double> v;
            for (const auto& o : runs[who]) v.push_back(o.bytes / MIB / o.seconds);
            return bench::median(v);
        };
        auto unfinished = [&](contender who) { return marks(runs[who]); };
        // corvel counts its resends in the summary it prints at its end, so a run stopped at the
        // limit is left out of both counts; TCP's come from its namespace and are always known.
        auto resends = [&](contender who) {
            std::uint64_t sent = 0, dropped = 0, back = 0, elsewhere = 0, elsewhere_back = 0;
            int counted = 0;
            for (const auto& o : runs[who]) {
                if (who != contender::tcp && !o.in_time) continue;
                sent += o.resends;
                dropped += o.dropped;
                back += o.dropped_back;
                elsewhere += o.dropped_elsewhere;
                elsewhere_back += o.dropped_elsewhere_back;
                ++counted;
            }
            if (counted == 0) return std::string("(every run stopped)");
            std::string s = std::to_string(sent) + " / " + std::to_string(dropped);
            if (who != contender::tcp) s += " (" + std::to_string(back) + " acks)";
            if (dropped > 0) s += " = " + figure(static_cast<double>(sent) / static_cast<double>(dropped));
            if (elsewhere + elsewhere_back > 0) {
                s += "; outside the path " + std::to_string(elsewhere) + " + " + std::to_string(elsewhere_back) +
                    " back";
            }
            if (counted < opt.rounds) s += ", " + std::to_string(counted) + " runs";
            return s;
        };
        const double n = rate(contender::numbered), orig = rate(contender::original), tcp = rate(contender::tcp);
        std::printf("| %s | %s%s | %s%s (%s KiB) | %s%s | %s | %s | %s | %s |\n", row.label.c_str(), figure(n).c_str(),
                    unfinished(contender::numbered), figure(orig, 3).c_str(), unfinished(contender::original),
                    figure(static_cast<double>(std::min(row.original_bytes, bytes)) / 1024.0, 0).c_str(),
                    figure(tcp).c_str(), unfinished(contender::tcp), figure(n / tcp).c_str(),
                    figure(orig / tcp, 3).c_str(), resends(contender::numbered).c_str(),
                    resends(contender::tcp).c_str());
        std::fflush(stdout);
        if (first_row.empty()) first_row = runs;
    }
    std::printf(
        "\n(+: a run was stopped after %lld s, its rate counts the bytes written by then; !: a run's output "
        "differed from its input)\n",
        static_cast<long long>(TRANSFER_LIMIT.count() / 1000));

    std::printf(
        "\nCPU per MiB on the path without delay (sender + receiver, user + system, median):\n\n"
        "| program | CPU ms per MiB | vs TCP |\n|---|---:|---:|\n");
    auto cpu = [&](contender who) {
        std::vector<double> v;
        for (const auto& o : first_row[who]) v.push_back(o.cpu_seconds * 1000 / (o.bytes / MIB));
        return bench::median(v);
    };
    for (contender who : {contender::numbered, contender::original, contender::tcp}) {
        std::printf("| %s | %s | %s |\n", contender_name(who), figure(cpu(who)).c_str(),
                    figure(cpu(who) / cpu(contender::tcp)).c_str());
    }

    // Both flows send a long text, so neither ends inside the interval measured.
    const std::string long_text = dir.file("long");
    bench::write_text(long_text, static_cast<std::size_t>((3 + opt.share_seconds) * 50e6 / 8 * 1.5));
    const path_settings bottleneck{"50 Mbit/s", 10, 0, "50M", 100, 1500, 0};
    std::printf(
        "\nTwo flows on the 50 Mbit/s bottleneck (20 ms, 100-packet queue): each one's share of the bytes "
        "written over %.0f s, from 3 s after the start, median of %d rounds:\n\n"
        "| flows | first's share | second's share | total MiB/s |\n|---|---:|---:|---:|\n",
        opt.share_seconds, opt.rounds);
    const std::vector<std::pair<std::string, std::vector<flow>>> pairs{
        {"corvel -n + TCP", {{contender::numbered, UDP_PORT}, {contender::tcp, TCP_PORT}}},
        {"corvel -n + corvel -n", {{contender::numbered, UDP_PORT}, {contender::numbered, UDP_PORT + 1}}},
    };
    for (const auto& [label, flows] : pairs) {
        emulator path(opt.bin.pathemu, bottleneck, subnet);
        std::vector<double> firsts, totals;
        for (int r = 0; r < opt.rounds && path.ready(); ++r) {
            const auto got = share(opt.bin, path, flows, long_text, dir, 3, opt.share_seconds);
            if (got.size() != 2 || got[0] + got[1] <= 0) continue;
            firsts.push_back(got[0] / (got[0] + got[1]));
            totals.push_back((got[0] + got[1]) / MIB / opt.share_seconds);
        }
        if (firsts.empty()) {
            std::printf("| %s | did not run | | |\n", label.c_str());
            continue;
        }
        const double f = bench::median(firsts);
        std::printf("| %s | %s%% | %s%% | %s |\n", label.c_str(), figure(f * 100, 0).c_str(),
                    figure((1 - f) * 100, 0).c_str(), figure(bench::median(totals)).c_str());
        std::fflush(stdout);
    }
    std::printf("\nload average before %s, after %s\n", load_before.c_str(), load_average().c_str());
    return 0;
}
