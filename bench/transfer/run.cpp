/*
 * Forks and execs the programs under test, times them, and supplies the ports, text, directories
 * and statistics a bench needs. A child goes from its constructor through wait() or stop(), which
 * both end in one wait4 call that records exit status, CPU usage and end time together. The
 * figures a child reports therefore mean something only once it has been reaped. A cpu_group
 * covers processes that wait4 cannot see, by reading the kernel's counter for a directory joined
 * before the exec. The remaining functions keep no state between calls.
 */
#include "run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// In the child between fork and exec: only async-signal-safe calls.
void redirect(const std::string& path, int fd, int flags) {
    int opened = open(path.c_str(), flags, 0644);
    if (opened < 0) {
        const char msg[] = "bench: cannot open a redirection\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    dup2(opened, fd);
    close(opened);
}

double to_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

// All strings are built before the fork, because allocating memory between fork and exec is not
// async-signal-safe. The pointers in args refer to the strings in how.argv, and the forked process
// uses its own copy of them.
child::child(const launch& how) {
    std::vector<char*> args;
    for (const std::string& a : how.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string in = how.stdin_path.empty() ? "/dev/null" : how.stdin_path;
    std::string out = how.stdout_path.empty() ? "/dev/null" : how.stdout_path;
    std::string group_procs = how.cpu_group + "/cgroup.procs";

    // Taken before the fork, so seconds() includes the cost of fork and exec.
    started_ = steady::now();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Affinity survives the exec, so the program is on its CPU from its first instruction.
        if (how.pin) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(how.pin_cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
        }
        if (!how.cpu_group.empty()) {
            int procs = open(group_procs.c_str(), O_WRONLY);
            (void)!write(procs, "0", 1);  // "0" is the writer itself
            close(procs);
        }
        redirect(in, 0, O_RDONLY);
        redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
        if (!how.stderr_path.empty()) redirect(how.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
        // Searches PATH when argv[0] has no slash, as with "in.tftpd".
        execvp(args[0], args.data());
        const char msg[] = "bench: exec failed\n";
        (void)!write(2, msg, sizeof msg - 1);
        // _exit leaves alone the stdio buffers copied from the bench, which exit would flush a
        // second time. Status 127 makes exited_ok() false.
        _exit(127);
    }
    // On failure this is -1, and wait() falls back to sleeping in 1 ms steps.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

child::~child() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait(milliseconds{5000});
    }
    if (pidfd_ >= 0) close(pidfd_);
}

// Safe to repeat: once reaped, it returns at once and never passes wait4 a pid the kernel may have
// given to another process. A limit of 0 makes it a single check without blocking.
bool child::wait(milliseconds limit) {
    if (reaped_) return true;
    steady::time_point deadline = steady::now() + limit;
    for (;;) {
        // The pidfd turns readable at the exit, so the end is timed without polling in steps.
        int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count());
        if (pidfd_ >= 0) {
            pollfd done{pidfd_, POLLIN, 0};
            // Clamped at 0 because a negative timeout would make poll block without end.
            poll(&done, 1, std::max(left, 0));
        } else {
            std::this_thread::sleep_for(milliseconds{1});
        }
        // Runs even when the time is up, so a program that ended at the last moment is still
        // reaped.
        pid_t got = wait4(pid_, &status_, WNOHANG, &usage_);
        if (got == pid_) {
            ended_ = steady::now();
            reaped_ = true;
            return true;
        }
        if (left <= 0) return false;
    }
}

void child::stop() {
    if (reaped_) return;
    kill(pid_, SIGTERM);
    if (!wait(milliseconds{2000})) {
        kill(pid_, SIGKILL);
        wait(milliseconds{5000});
    }
}

// status_ means nothing before the reaping, hence the first test. Death by a signal counts as
// failure, including the SIGTERM from stop().
bool child::exited_ok() const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

double child::seconds() const { return std::chrono::duration<double>(ended_ - started_).count(); }

double child::cpu_seconds() const { return to_seconds(usage_.ru_utime) + to_seconds(usage_.ru_stime); }

// The pid and the counter keep names distinct across benches and within one. If no base works,
// path_ stays empty, which is what usable() tests.
cpu_group::cpu_group() {
    static int made = 0;
    std::string name = "corvel-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    for (const char* base : {"/sys/fs/cgroup/cpuacct", "/sys/fs/cgroup"}) {
        std::string dir = std::string(base) + "/" + name;
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        v2_ = access((dir + "/cpu.stat").c_str(), R_OK) == 0;
        if (v2_ || access((dir + "/cpuacct.usage").c_str(), R_OK) == 0) {
            path_ = dir;
            return;
        }
        // A directory without a readable counter is no use, so it is removed before the next base
        // is tried.
        rmdir(dir.c_str());
    }
}

cpu_group::~cpu_group() {
    // The last process may take a moment to leave after it exits.
    for (int i = 0; i < 100 && !path_.empty() && rmdir(path_.c_str()) != 0; ++i)
        std::this_thread::sleep_for(milliseconds{10});
}

double cpu_group::seconds() const {
    if (path_.empty()) return 0;
    if (!v2_) {
        std::ifstream usage(path_ + "/cpuacct.usage");  // nanoseconds
        double ns = 0;
        usage >> ns;
        return ns / 1e9;
    }
    std::ifstream stat(path_ + "/cpu.stat");  // "usage_usec N" first
    std::string key;
    double us = 0;
    // Reads name and number pairs: "usage_usec 2500000" gives 2.5 seconds.
    while (stat >> key >> us)
        if (key == "usage_usec") return us / 1e6;
    return 0;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

long vm_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // rfind with position 0 is a prefix test; atol skips the blanks and stops before the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::uint16_t free_udp_port() {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof here;
    // sin_port is still 0, which asks the kernel to pick a port; getsockname then reads its
    // choice.
    bind(sock, reinterpret_cast<sockaddr*>(&here), sizeof here);
    getsockname(sock, reinterpret_cast<sockaddr*>(&here), &len);
    close(sock);
    return ntohs(here.sin_port);
}

bool wait_udp_bound(std::uint16_t port, milliseconds limit) {
    steady::time_point deadline = steady::now() + limit;
    for (;;) {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in here{};
        here.sin_family = AF_INET;
        here.sin_port = htons(port);
        here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Tests by trying to take the port itself; a bind that fails for another reason does not
        // count as taken.
        bool taken = bind(sock, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 && errno == EADDRINUSE;
        close(sock);
        if (taken) return true;
        if (steady::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds{1});
    }
}

void write_text(const std::string& path, std::size_t bytes) {
    // Words of 1 to 9 letters from a fixed generator, 12 to a line: ordinary text, never a zero.
    std::string text;
    text.reserve(bytes + 128);
    // Must not be zero: these shifts and xors would then yield zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int words = 0;
    while (text.size() < bytes) {
        std::uint64_t r = next();
        int length = 1 + static_cast<int>(r % 9);
        // Letter i comes from the bits at 8 + 5 * i, so the ninth shifts by 48, still within 64
        // bits.
        for (int i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + (r >> (8 + 5 * i)) % 26));
        text.push_back(++words % 12 == 0 ? '\n' : ' ');
    }
    // The last word may overshoot by up to 9 characters and is cut to the exact size.
    text.resize(bytes);
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Compares in 64 KiB blocks; a file that cannot be opened makes it false. For two equal files of
// 100000 bytes the counts are 65536, 34464 and 0, and the 0 ends it with true.
bool same_file(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
        if (fa.gcount() == 0) return true;
    }
}

temp_dir::temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvel-bench-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
    // mkdtemp creates the directory with mode 0700, closed to other users.
    chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Takes a copy because it sorts. An even count averages the middle two: 3, 1, 10, 2 gives 2.5. No
// values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool have_program(const std::string& name) { return shell("command -v " + name + " >/dev/null 2>&1"); }

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace bench
