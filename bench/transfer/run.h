// What the transfer benches share: starting a program pinned to one CPU with its streams on
// files, timing it to its exit, its CPU time from wait4, loopback ports, the text to send.
//
//     bench::child receiver({.argv = {server, port}});
//     bench::wait_udp_bound(port_nr);
//     bench::child sender({.argv = {corvel, "127.0.0.1", port}, .stdin_path = text});
//     sender.wait(limit);                 // false: still running after `limit`
//     receiver.stop();                    // SIGTERM, then reaped: its rusage is known
//     double cpu = sender.cpu_seconds() + receiver.cpu_seconds();
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct launch {
    std::vector<std::string> argv{};  // argv[0] is the path executed
    std::string stdin_path{};         // empty: /dev/null
    std::string stdout_path{};        // empty: /dev/null; created or truncated otherwise
    std::string stderr_path{};        // empty: the bench's own standard error
    bool pin = true;                  // run on CPU pin_cpu only (like taskset -c N); inherited by its children
    int pin_cpu = 0;                  // the CPU a pinned program runs on
    std::string cpu_group{};          // a cpu_group's path to join before the exec (empty: none)
};

// A program started by fork and exec. One that still runs when its owner goes is killed and reaped.
class child {
public:
    explicit child(const launch& how);
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the program to end; false if it still runs.
    bool wait(milliseconds limit);
    // Ends the program with SIGTERM (SIGKILL if it lingers for 2 s) and reaps it.
    void stop();

    bool exited_ok() const;      // ended with status 0
    double seconds() const;      // from the fork to the exit
    double cpu_seconds() const;  // user + system, its own and its reaped children's
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    rusage usage_{};
    steady::time_point started_{};
    steady::time_point ended_{};
};

// A control group that counts the CPU time of every process in it, also of those whose parent
// never waits for them (in.tftpd ignores SIGCHLD, so its per-transfer children are invisible to
// wait4). Uses cgroup v1's cpuacct or cgroup v2; usable() is false where neither can be made.
class cpu_group {
public:
    cpu_group();
    ~cpu_group();
    cpu_group(const cpu_group&) = delete;
    cpu_group& operator=(const cpu_group&) = delete;
    bool usable() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    double seconds() const;  // user + system of everything that ran in it

private:
    std::string path_;
    bool v2_ = false;
};

// 127.0.0.1:`port`.
sockaddr_in loopback(std::uint16_t port);
// The resident memory of process `pid` (VmRSS), in KiB; -1 when it cannot be read.
long vm_rss_kib(pid_t pid);

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();
// Waits until some socket holds UDP `port` on 127.0.0.1; false after `limit`.
bool wait_udp_bound(std::uint16_t port, milliseconds limit = milliseconds{5000});

// `bytes` of text (lines of lower-case words, no zero byte) written to `path`, the same every time.
void write_text(const std::string& path, std::size_t bytes);
// True when the two files hold the same bytes.
bool same_file(const std::string& a, const std::string& b);

// A fresh directory under $TMPDIR or /tmp, readable by all (tftpd serves from it as its own user),
// removed with everything in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

double median(std::vector<double> values);
// True when a program of that name is on the PATH.
bool have_program(const std::string& name);
// Runs a command line through the shell, its output to the bench's own streams; true on status 0.
bool shell(const std::string& command);

}  // namespace bench
