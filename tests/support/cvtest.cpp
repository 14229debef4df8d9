/*
 * Runs child programs on pipes and exchanges UDP datagrams on loopback without any background
 * thread, so a child's output is collected only while the test is inside a waiting call. Process's
 * constructor forks and execs; after that pump does the reading, appending to out_ and err_, and
 * the wait functions, drain and write_stdin loop over it against a deadline fixed on entry. A
 * stream descriptor of -1 means closed or redirected, and status_ stays empty until reap has
 * collected the child. A failed pipe, fork or UdpPeer bind aborts the test program through die.
 */
#include "cvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace cvtest {
namespace {

using clock = std::chrono::steady_clock;

// Resets the caller's variable to -1, so a second call does nothing and cannot close an unrelated
// descriptor that has since been given the same number.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

// Clamped to 0..1000: with 5000 ms left poll waits only 1000, so a poll result of 0 does not mean
// the deadline has passed and callers check the clock themselves. A past deadline gives 0 because
// a negative value would make poll wait indefinitely.
int remaining_ms(clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_fail(const char* program) {
    int saved = errno;
    const char* reason = strerror(saved);
    const char* parts[] = {"exec ", program, ": ", reason, "\n"};
    for (const char* p : parts) {
        ssize_t ignored = write(2, p, strlen(p));
        (void)ignored;
    }
    _exit(127);
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
    signal(SIGPIPE, SIG_IGN);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of other spawned children: one holding a copy of a write
    // end would keep the reader from ever seeing end of file.
    if (options.stdin_path.empty() && pipe2(in, O_CLOEXEC) != 0) die("pipe2");
    if (options.stdout_path.empty() && pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    if (pipe2(err, O_CLOEXEC) != 0) die("pipe2");

    // Everything the child needs is built before fork: no allocation after it.
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_store, so it must be complete first: a later insertion could
    // reallocate it and leave them dangling.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store(options.env);
    std::vector<char*> envp;
    // The extra entries go before the inherited ones, so for a name present in both, a lookup that
    // takes the first match finds the test's value.
    for (auto& e : env_store) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        // The signal mask survives exec too, so signals blocked in the test would otherwise stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);  // an ignored disposition would survive exec
        int in_fd = in[0];
        if (!options.stdin_path.empty()) in_fd = open(options.stdin_path.c_str(), O_RDONLY);
        int out_fd = out[1];
        if (!options.stdout_path.empty())
            out_fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0) child_fail(program.c_str());
        // The copies that dup2 makes do not inherit close-on-exec, so 0, 1 and 2 stay open across
        // exec while the original pipe ends vanish.
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err[1], 2) < 0) child_fail(program.c_str());
        execve(program.c_str(), argv.data(), envp.data());
        child_fail(program.c_str());
    }
    // The parent must drop the child's ends: while it held a write end itself, reading stdout or
    // stderr would never reach end of file.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
}

Process::~Process() {
    close_stdin();
    // An empty status_ means the child has not been reaped, so the kernel cannot have given pid_
    // to another process. SIGKILL comes first so that the blocking reap can finish.
    if (!status_) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Process::close_stdin() { close_fd(stdin_fd_); }

void Process::send_signal(int signal) {
    if (!status_) kill(pid_, signal);
}

void Process::reap(bool block) {
    if (status_) return;
    int status = 0;
    pid_t r;
    do r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG a running child gives 0, which leaves status_ empty for a later attempt.
    if (r == pid_) status_ = status;
}

// Takes at most one read of 64 KiB from each ready stream per round. The result speaks only of
// time, not of data: a round that returns false may still have collected output.
bool Process::pump(clock::time_point deadline) {
    pollfd fds[2];
    int* owners[2];
    nfds_t n = 0;
    for (int* fd : {&stdout_fd_, &stderr_fd_}) {
        if (*fd < 0) continue;
        fds[n] = {*fd, POLLIN, 0};
        // Remembers which member each poll slot came from, since a closed stream shifts the slots,
        // and lets close_fd set that member to -1.
        owners[n++] = fd;
    }
    int wait = remaining_ms(deadline);
    if (n == 0) {
        // Nothing left to read: sleep a little so that callers polling for the exit do not spin.
        std::this_thread::sleep_for(milliseconds(std::min(wait, 10)));
        return clock::now() < deadline;
    }
    int ready = poll(fds, n, wait);
    if (ready < 0 && errno != EINTR) die("poll");
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t got = read(*owners[i], buffer, sizeof buffer);
        if (got > 0) (owners[i] == &stdout_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR) close_fd(*owners[i]);
    }
    return clock::now() < deadline;
}

bool Process::write_stdin(std::string_view data, milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (!data.empty()) {
        if (stdin_fd_ < 0) return false;
        pollfd fd{stdin_fd_, POLLOUT, 0};
        int ready = poll(&fd, 1, 0);
        if (ready > 0) {
            // On a pipe, POLLOUT promises room for PIPE_BUF bytes, 4096 on Linux. A larger write
            // to this blocking descriptor could hang while the child itself is stuck on unread
            // output.
            ssize_t put = write(stdin_fd_, data.data(), std::min<std::size_t>(data.size(), 4096));
            if (put < 0 && errno != EINTR && errno != EAGAIN) return false;
            if (put > 0) data.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        // The child is not reading: keep its output flowing so that it cannot stall on a full pipe.
        auto step = std::min(deadline, clock::now() + milliseconds(10));
        pump(step);
        if (clock::now() >= deadline) return false;
    }
    return true;
}

bool Process::wait_stdout(std::size_t n, milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (out_.size() < n) {
        // The condition is tested again because the last pump may have read the missing bytes just
        // as the deadline passed.
        if (stdout_fd_ < 0 || !pump(deadline)) return out_.size() >= n;
    }
    return true;
}

bool Process::wait_stderr(std::string_view needle, milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    while (err_.find(needle) == std::string::npos) {
        if (stderr_fd_ < 0 || !pump(deadline)) return err_.find(needle) != std::string::npos;
    }
    return true;
}

void Process::drain(milliseconds duration) {
    auto deadline = clock::now() + duration;
    while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && pump(deadline)) {}
}

std::optional<int> Process::wait_exit(milliseconds timeout) {
    auto deadline = clock::now() + timeout;
    for (;;) {
        // Reaping comes before the pump, so even a zero timeout notices a child that has already
        // ended. Both streams must also be closed, or output still in the pipes would be missed.
        reap(false);
        if (status_ && stdout_fd_ < 0 && stderr_fd_ < 0) return status_;
        // A grandchild may hold the pipes open after the child has gone: then the status is enough.
        if (!pump(deadline)) return status_;
    }
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t free_udp_port() {
    UdpPeer probe;
    // The port number is copied out before probe's destructor closes the socket, which frees the
    // port for the caller to use.
    return probe.port();
}

std::string wire_header(int16_t sequence_nr, int16_t flags, int32_t size) {
    std::string bytes(8, '\0');
    // Two bytes at offset 0, two at 2 and four at 4: wire_header(1, 1, 5) on a little-endian
    // machine gives 01 00 01 00 05 00 00 00.
    std::memcpy(bytes.data(), &sequence_nr, 2);
    std::memcpy(bytes.data() + 2, &flags, 2);
    std::memcpy(bytes.data() + 4, &size, 4);
    return bytes;
}

UdpPeer::UdpPeer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    sockaddr_in a = loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    // With port 0 the kernel picks the number during bind, so it has to be read back from the
    // socket.
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
    port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() { close_fd(fd_); }

bool UdpPeer::send_to(uint16_t port, std::string_view bytes) const { return send_to(loopback(port), bytes); }

bool UdpPeer::send_to(const sockaddr_in& to, std::string_view bytes) const {
    ssize_t sent = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(milliseconds timeout) const {
    auto deadline = clock::now() + timeout;
    for (;;) {
        pollfd fd{fd_, POLLIN, 0};
        int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready > 0) {
            Datagram d{std::string(65536, '\0'), {}};
            socklen_t len = sizeof d.from;
            ssize_t got = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
            // An ICMP error from an earlier send surfaces here: it is not a datagram, keep waiting.
            if (got >= 0) {
                // Zero is a valid length here: an empty datagram is returned as an empty string,
                // not taken for end of stream.
                d.bytes.resize(static_cast<std::size_t>(got));
                return d;
            }
        } else if (ready < 0 && errno != EINTR) {
            die("poll");
        }
        if (clock::now() >= deadline) return std::nullopt;
    }
}

}  // namespace cvtest
