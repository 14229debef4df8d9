// Helpers for black-box tests of the programs: start a program on pipes, talk raw UDP on loopback.
//
// Every wait takes a time-out; nothing here blocks for ever. A Process still running when it goes
// out of scope is killed and reaped, so a failed assertion never leaves a child behind.
//
//     cvtest::UdpPeer peer;                        // bound to 127.0.0.1, some free port
//     cvtest::Process corvel(CORVEL_PATH, {"127.0.0.1", std::to_string(peer.port())});
//     ASSERT_TRUE(corvel.write_stdin("hello"));
//     auto header = peer.receive();                // std::nullopt after kPatience
//     EXPECT_EQ(header->bytes, cvtest::wire_header(1, 1, 5));
//
// The other headers here build on this one: server.h starts a receiver on a free port safely.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvtest {

using std::chrono::milliseconds;

// How long a test waits for something that should happen: generous, the machines are shared.
inline constexpr milliseconds kPatience{5000};
// How long a test watches to be fairly sure that something does not happen.
inline constexpr milliseconds kQuiet{300};

struct SpawnOptions {
    // The initializers let callers name only the fields they set: {.stdin_path = "/dev/null"}.
    std::vector<std::string> env{};  // extra "NAME=value" entries on top of the test's own environment
    std::string stdin_path{};        // when set, standard input is read from this file, not a pipe
    std::string stdout_path{};       // when set, standard output is opened (for writing) on this path, not a pipe
};

// A program started by fork/exec, its standard streams on pipes (unless redirected by the options).
// The test process ignores SIGPIPE from the first spawn on, so writing to a child that has gone
// fails instead of killing the test; the child starts with default signal dispositions.
class Process {
public:
    // `program` is the path to execute; `args` follow it (argv[0] is `program`). When the exec
    // fails the child prints "exec <program>: <reason>" on its standard error and exits with 127.
    Process(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's standard input, collecting its output meanwhile.
    // False when the pipe is closed, the child stops reading for `timeout`, or stdin was redirected.
    bool write_stdin(std::string_view data, milliseconds timeout = kPatience);
    void close_stdin();

    // Collect output until out() holds at least `n` bytes; false on time-out or end of stream first.
    bool wait_stdout(std::size_t n, milliseconds timeout = kPatience);
    // Collect output until err() contains `needle`; false on time-out or end of stream first.
    bool wait_stderr(std::string_view needle, milliseconds timeout = kPatience);
    // Collect output for `duration`, or until both streams have closed.
    void drain(milliseconds duration = kQuiet);

    // Everything collected so far from standard output and standard error.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Waits for the child to end, collecting its output until both streams close (or `timeout`).
    // Returns the status as waitpid gives it, or nullopt if the child still runs after `timeout`.
    std::optional<int> wait_exit(milliseconds timeout = kPatience);
    void send_signal(int signal);

private:
    // One round of poll over the open streams; false once `deadline` has passed.
    bool pump(std::chrono::steady_clock::time_point deadline);
    void reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Exit code of a waitpid status, or -1 when the child did not exit normally (a signal ended it).
int exit_code(int status);

// True when a socket can be bound to ::1 here (IPv6 tests skip without it).
bool ipv6_loopback();

// 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);

// A UDP port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0).
uint16_t free_udp_port();

// The 8 bytes of a chunk header or acknowledgement in native byte order, built without the
// program's own code so that tests check the wire format independently.
std::string wire_header(int16_t sequence_nr, int16_t flags, int32_t size);

struct Datagram {
    std::string bytes;  // the whole datagram, up to 64 KiB
    sockaddr_in from;
};

// A UDP socket on 127.0.0.1, close-on-exec so that spawned programs never inherit it.
class UdpPeer {
public:
    // Binds to 127.0.0.1:port; port 0 takes a free one. Aborts the test program if the bind fails.
    explicit UdpPeer(uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // One datagram to 127.0.0.1:port (or to `to`). Returns false if the send fails.
    bool send_to(uint16_t port, std::string_view bytes) const;
    bool send_to(const sockaddr_in& to, std::string_view bytes) const;

    // The next datagram, or nullopt when none arrives within `timeout`.
    std::optional<Datagram> receive(milliseconds timeout = kPatience) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace cvtest
