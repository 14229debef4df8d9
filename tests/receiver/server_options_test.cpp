// server's deployment options from outside, on loopback: who may send (-a), where it listens
// (-b, IPv4, IPv6 and dual-stack), one file per sender (-o), durable acknowledgements (--sync) and
// the verbose lines (-v).
#include "cvtest.h"
#include "proc.h"
#include "receiver.h"
#include "server.h"

#include "temp_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvtest::kQuiet;
using cvtest::Process;
using cvtest::wire_header;
using namespace std::chrono_literals;

sockaddr_storage socket_address(const std::string& address, uint16_t port, socklen_t& length) {
    sockaddr_storage s{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&s, &v4, length = sizeof v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&s, &v6, length = sizeof v6);
    } else {
        ADD_FAILURE() << "not an address: " << address;
    }
    return s;
}

// "a.b.c.d:port" or "[v6]:port".
std::string label(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = "";
    if (s.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// The first line of -v: where the server listens, once its port is bound.
std::string listening(const std::string& address, uint16_t port) {
    return "server: listening on " + address + ":" + std::to_string(port) + "\n";
}

// A UDP socket on a loopback address of either family, on a port of the kernel's choice.
class Peer {
public:
    explicit Peer(const std::string& address) {
        socklen_t length = 0;
        sockaddr_storage s = socket_address(address, 0, length);
        fd_ = socket(s.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&s), length) != 0) {
            ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
            return;
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &length);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);  // same place in both families
    }
    ~Peer() { close(fd_); }
    uint16_t port() const { return port_; }

    void send(const std::string& to, uint16_t port, const std::string& bytes) const {
        socklen_t length = 0;
        sockaddr_storage s = socket_address(to, port, length);
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), length),
                  ssize_t(bytes.size()));
    }
    void send_chunk(const std::string& to, uint16_t port, int16_t n, const std::string& payload) const {
        send(to, port, wire_header(n, 1, static_cast<int32_t>(payload.size())));
        send(to, port, payload);
    }

    // The next datagram's bytes and where it came from, or nullopt after `timeout`.
    std::optional<std::pair<std::string, std::string>> receive(
        std::chrono::milliseconds timeout = cvtest::kPatience) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char buffer[65536];
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) return std::nullopt;
        return std::make_pair(std::string(buffer, static_cast<std::size_t>(n)), label(from));
    }

    // Sends chunk n and expects its acknowledgement, from `to`:`port`.
    void deliver(const std::string& to, uint16_t port, int16_t n, const std::string& payload) const {
        send_chunk(to, port, n, payload);
        auto ack = receive();
        ASSERT_TRUE(ack) << "no acknowledgement of chunk " << n;
        EXPECT_EQ(ack->first, wire_header(n, 2, 8));
        std::string expected_from = to.find(':') != std::string::npos ? "[" + to + "]" : to;
        EXPECT_EQ(ack->second, expected_from + ":" + std::to_string(port));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

using cvtest::ipv6_loopback;

using cvtest::TempDir;

// A server started with `options` on a free port, known to be listening.
struct Server : cvtest::Server {
    explicit Server(std::vector<std::string> options, const cvtest::SpawnOptions& spawn = {})
        : cvtest::Server(SERVER_PATH,
                         {.options = std::move(options), .env = spawn.env, .stdout_path = spawn.stdout_path}) {}
};

std::string file_of(const std::string& address, uint16_t port) { return address + "_" + std::to_string(port) + ".txt"; }

TEST(ServerOptions, TwoAllowedSendersGoIntoTwoFilesWhileAThirdIsRefused) {
    TempDir dir;
    Server server({"-v", "-a", "127.0.0.1", "--allow=127.0.0.3/32", "-o", dir.path()});
    ASSERT_TRUE(server.listening);
    Peer a("127.0.0.1"), b("127.0.0.3"), stranger("127.0.0.2");
    for (int16_t n = 1; n <= 2; ++n) {
        a.deliver("127.0.0.1", server.port, n, "a" + std::to_string(n) + "\n");
        b.deliver("127.0.0.1", server.port, n, "b" + std::to_string(n) + "\n");
        stranger.send_chunk("127.0.0.1", server.port, n, "never\n");
    }
    // A sender that starts again appends to its file. Its stream is young, so chunk 1 could be a
    // late copy: it is believed once the sender insists.
    for (int i = 1; i < RECEIVER_BELIEVE_AFTER; ++i) a.send_chunk("127.0.0.1", server.port, 1, "a again\n");
    a.deliver("127.0.0.1", server.port, 1, "a again\n");
    EXPECT_FALSE(stranger.receive(kQuiet)) << "the stranger was answered";

    EXPECT_EQ(dir.names(), (std::set<std::string>{file_of("127.0.0.1", a.port()), file_of("127.0.0.3", b.port())}));
    EXPECT_EQ(dir.read(file_of("127.0.0.1", a.port())), "a1\na2\na again\n");
    EXPECT_EQ(dir.read(file_of("127.0.0.3", b.port())), "b1\nb2\n");
    server.process->drain();
    EXPECT_EQ(server.process->out(), "");
    EXPECT_EQ(server.process->err(),
              listening("0.0.0.0", server.port) + "server: new sender 127.0.0.1:" + std::to_string(a.port()) +
                  "\nserver: new sender 127.0.0.3:" + std::to_string(b.port()) +
                  "\nserver: refused sender 127.0.0.2:" + std::to_string(stranger.port()) +
                  "\nserver: new stream from 127.0.0.1:" + std::to_string(a.port()) + "\n");
}

// A sender whose file cannot be opened is refused alone: its chunks go unacknowledged, said once
// (a line per file at most once a minute), while other senders go on; once the file can be opened,
// its resent chunk is written.
TEST(ServerOptions, AnOutputFileThatCannotBeOpenedRefusesOnlyItsSender) {
    struct Case {
        const char* planted;
        const char* error;
    };
    for (const Case& c : {Case{"directory", "Is a directory"}, Case{"link", "Too many levels of symbolic links"}}) {
        SCOPED_TRACE(c.planted);
        TempDir dir;
        Peer sender("127.0.0.1"), other("127.0.0.1");
        const std::string name = file_of("127.0.0.1", sender.port());
        const std::string planted = dir.path() + "/" + name;
        const std::string target = dir.path() + "/elsewhere";
        if (std::string(c.planted) == "directory") ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
        else ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        Server server({"-o", dir.path()});
        ASSERT_TRUE(server.listening);
        sender.send_chunk("127.0.0.1", server.port, 1, "lost\n");
        EXPECT_FALSE(sender.receive(kQuiet));
        sender.send_chunk("127.0.0.1", server.port, 1, "lost\n");
        EXPECT_FALSE(sender.receive(kQuiet));
        other.deliver("127.0.0.1", server.port, 1, "other\n");
        EXPECT_EQ(dir.read(file_of("127.0.0.1", other.port())), "other\n");
        ASSERT_TRUE(server.process->wait_stderr("acknowledged\n"));
        EXPECT_EQ(server.process->err(),
                  "server: open: " + planted + ": " + c.error + "; its sender's chunks are not acknowledged\n");
        EXPECT_EQ(access(target.c_str(), F_OK), -1) << "followed the link";

        ASSERT_EQ(std::string(c.planted) == "directory" ? rmdir(planted.c_str()) : unlink(planted.c_str()), 0);
        sender.deliver("127.0.0.1", server.port, 1, "lost\n");
        EXPECT_EQ(dir.read(name), "lost\n");
        EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)));
    }
}

TEST(ServerOptions, BindListensOnThatAddressOnly) {
    cvtest::UdpPeer busy;  // holds 127.0.0.1 on its port
    Process refused(SERVER_PATH, {"-b", "127.0.0.1", std::to_string(busy.port())});
    auto status = refused.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(refused.err(), "bind: 127.0.0.1:" + std::to_string(busy.port()) + ": Address already in use\n");

    // The same port on another address is free, and only that address is the receiver's.
    Process server(SERVER_PATH, {"--bind=127.0.0.2", std::to_string(busy.port())});
    ASSERT_TRUE(
        cvtest::wait_until([&] { return cvtest::holds_udp_port(server.pid(), busy.port()); }, cvtest::kPatience))
        << server.err();
    Peer sender("127.0.0.1");
    sender.deliver("127.0.0.2", busy.port(), 1, "to .2\n");
    EXPECT_TRUE(server.wait_stdout(6));
    EXPECT_EQ(server.out(), "to .2\n");
    sender.send_chunk("127.0.0.1", busy.port(), 2, "to .1\n");
    auto header = busy.receive();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->bytes, wire_header(2, 1, 6));
}

TEST(ServerOptions, IPv6Loopback) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    Server server({"-v", "-b", "::1"});
    ASSERT_TRUE(server.listening);
    Peer sender("::1");
    sender.deliver("::1", server.port, 1, "over IPv6\n");
    ASSERT_TRUE(server.process->wait_stderr("new sender"));
    server.process->drain();
    EXPECT_EQ(server.process->err(),
              listening("[::1]", server.port) + "server: new sender [::1]:" + std::to_string(sender.port()) + "\n");
    EXPECT_TRUE(server.process->wait_stdout(10));
    EXPECT_EQ(server.process->out(), "over IPv6\n");
}

// On "::", IPv4 senders are named and filtered as IPv4, and answered from the IPv4 address their
// chunk was sent to.
TEST(ServerOptions, DualStackTakesIPv4SendersAsIPv4) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    TempDir dir;
    Server server({"-v", "-b", "::", "-a", "127.0.0.1", "-a", "::1", "-o", dir.path()});
    ASSERT_TRUE(server.listening);
    Peer v4("127.0.0.1"), v6("::1"), stranger("127.0.0.2");
    v4.deliver("127.0.0.2", server.port, 1, "v4\n");
    v6.deliver("::1", server.port, 1, "v6\n");
    stranger.send_chunk("127.0.0.1", server.port, 1, "never\n");
    EXPECT_FALSE(stranger.receive(kQuiet));
    server.process->drain();

    const std::string v6_name = "0--1_" + std::to_string(v6.port()) + ".txt";
    EXPECT_EQ(dir.names(), (std::set<std::string>{file_of("127.0.0.1", v4.port()), v6_name}));
    EXPECT_EQ(dir.read(file_of("127.0.0.1", v4.port())), "v4\n");
    EXPECT_EQ(dir.read(v6_name), "v6\n");
    EXPECT_EQ(server.process->err(),
              listening("[::]", server.port) + "server: new sender 127.0.0.1:" + std::to_string(v4.port()) +
                  "\nserver: new sender [::1]:" + std::to_string(v6.port()) +
                  "\nserver: refused sender 127.0.0.2:" + std::to_string(stranger.port()) + "\n");
}

// What the server did, in order, as the preloaded tracer saw it.
struct Traced {
    explicit Traced(std::vector<std::string> args, std::vector<std::string> env = {}, std::string stdout_path = "")
        : trace(testing::TempDir() + "sync_trace." + std::to_string(getpid()) + "." + std::to_string(count++)) {
        env.push_back(std::string("LD_PRELOAD=") + SYNC_TRACE_PATH);
        env.push_back("CV_TRACE=" + trace);
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        server = std::make_unique<Server>(args, cvtest::SpawnOptions{.env = env, .stdout_path = stdout_path});
    }
    ~Traced() { unlink(trace.c_str()); }
    std::string read() const {
        std::ifstream in(trace);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static inline int count = 0;
    std::string trace;
    std::unique_ptr<Server> server;
};

TEST(ServerSync, EachChunkIsWrittenAndSyncedBeforeItsAcknowledgement) {
    TempDir dir;
    const std::string out = dir.path() + "/stdout";
    struct Case {
        std::vector<std::string> args;
        std::string stdout_path;  // empty: a pipe, which cannot be synced
        std::string first, second;
    };
    const Case cases[] = {
        // The first chunk creates the file, whose name is durable once its directory is synced.
        {{"--sync", "-o", dir.path()}, "", "write\nfdatasync\ndirsync\nsend\n", "write\nfdatasync\nsend\n"},
        {{"--sync"}, out, "write\nfdatasync\nsend\n", "write\nfdatasync\nsend\n"},
        // fdatasync fails with EINVAL, and changes nothing
        {{"--sync"}, "", "write\nfdatasync\nsend\n", "write\nfdatasync\nsend\n"},
        {{"-o", dir.path()}, "", "write\nsend\n", "write\nsend\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0] + (c.stdout_path.empty() ? " to a pipe" : " to a file"));
        Traced traced(c.args, {}, c.stdout_path);
        ASSERT_TRUE(traced.server->listening);
        Peer sender("127.0.0.1");
        sender.deliver("127.0.0.1", traced.server->port, 1, "one\n");
        sender.deliver("127.0.0.1", traced.server->port, 2, "two\n");
        EXPECT_EQ(traced.read(), c.first + c.second);
    }
}

TEST(ServerSync, AFailedSyncEndsItUnacknowledged) {
    TempDir dir;
    Peer sender("127.0.0.1");
    const std::string file = dir.path() + "/" + file_of("127.0.0.1", sender.port());
    struct Case {
        std::vector<std::string> args;
        std::string stdout_path;
        std::string err;
    };
    const Case cases[] = {
        {{"--sync", "-o", dir.path()}, "", "fdatasync: " + file + ": Input/output error\n"},
        {{"--sync"}, dir.path() + "/stdout", "fdatasync: standard output: Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        Traced traced(c.args, {"CV_FDATASYNC_ERRNO=" + std::to_string(EIO)}, c.stdout_path);
        ASSERT_TRUE(traced.server->listening);
        sender.send_chunk("127.0.0.1", traced.server->port, 1, "lost\n");
        auto status = traced.server->process->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), 1);
        EXPECT_EQ(traced.server->process->err(), c.err);
        EXPECT_FALSE(sender.receive(kQuiet));
    }
}

// A disk that fills in the middle of a chunk: the chunk is not acknowledged and the output is
// left as it was before it, so that the chunk, resent, is there once. A sender's file refuses that
// sender only; standard output, which every sender shares, ends the receiver.
TEST(ServerOutput, AWriteThatFailsPartWayIsTakenBack) {
    TempDir dir;
    Peer sender("127.0.0.1");
    const std::string file = dir.path() + "/" + file_of("127.0.0.1", sender.port());
    const std::string out = dir.path() + "/stdout";
    struct Case {
        std::vector<std::string> args;
        std::string stdout_path, written, err;
        bool ends;
    };
    const Case cases[] = {
        {{"-o", dir.path()},
         "",
         file,
         "server: write: " + file + ": No space left on device; its sender's chunks are not acknowledged\n",
         false},
        {{}, out, out, "write: standard output: No space left on device\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Traced traced(c.args, {"CV_DISK_ROOM=6"}, c.stdout_path);  // "one\n" and 2 bytes more
        ASSERT_TRUE(traced.server->listening);
        sender.deliver("127.0.0.1", traced.server->port, 1, "one\n");
        sender.send_chunk("127.0.0.1", traced.server->port, 2, "two two\n");
        if (c.ends) {
            auto status = traced.server->process->wait_exit();
            ASSERT_TRUE(status);
            EXPECT_EQ(cvtest::exit_code(*status), 1);
        } else {
            ASSERT_TRUE(traced.server->process->wait_stderr("\n"));
        }
        EXPECT_EQ(traced.server->process->err(), c.err);
        EXPECT_FALSE(sender.receive(kQuiet));
        std::ifstream in(c.written);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "one\n");
    }
    Server again({"-o", dir.path()});
    ASSERT_TRUE(again.listening);
    sender.deliver("127.0.0.1", again.port, 2, "two two\n");
    EXPECT_EQ(dir.read(file_of("127.0.0.1", sender.port())), "one\ntwo two\n");
}

// A receiver whose standard output is a pipe nobody reads, and a sender that has filled it: the
// receiver's write of the chunk in hand blocks, and that chunk is not acknowledged.
class BlockedOutput {
public:
    BlockedOutput() {
        if (mkfifo(fifo_.c_str(), 0600) != 0) return;
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
        if (reader_ >= 0)
            server_ = std::make_unique<Server>(std::vector<std::string>{}, cvtest::SpawnOptions{.stdout_path = fifo_});
    }
    ~BlockedOutput() {
        if (reader_ >= 0) close(reader_);
    }
    BlockedOutput(const BlockedOutput&) = delete;
    BlockedOutput& operator=(const BlockedOutput&) = delete;

    // Sends chunks until one is not acknowledged. A pipe holds 64 KiB: some 17 chunks, each new
    // (no repeat doubted).
    ::testing::AssertionResult fill() {
        if (!server_ || !server_->listening) return ::testing::AssertionFailure() << "no receiver on a pipe";
        for (int16_t n = 1; n < 100; ++n) {
            sender.send_chunk("127.0.0.1", server_->port, n, std::string(4000, static_cast<char>('a' + n % 26)));
            if (!sender.receive(std::chrono::milliseconds(500))) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the pipe never filled";
    }
    Server& server() { return *server_; }

    Peer sender{"127.0.0.1"};

private:
    TempDir dir_;
    std::string fifo_ = dir_.path() + "/stalled";
    int reader_ = -1;
    std::unique_ptr<Server> server_;
};

// Standard output a pipe whose reader stalls: once it is full, a write blocks, and SIGTERM or
// SIGINT still ends the receiver at once (within a second), the chunk in hand unacknowledged, with
// a line saying so.
TEST(ServerSignals, AStopWhileStandardOutputIsBlockedEndsItAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        BlockedOutput blocked;
        ASSERT_TRUE(blocked.fill());
        Server& server = blocked.server();
        Peer& sender = blocked.sender;
        const auto asked = std::chrono::steady_clock::now();
        server.process->send_signal(signal);
        auto status = server.process->wait_exit(std::chrono::milliseconds(3000));
        ASSERT_TRUE(status) << "still blocked";
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        EXPECT_EQ(cvtest::exit_code(*status), 0);
        EXPECT_EQ(server.process->err(),
                  "server: stopped while standard output was blocked; the chunk in hand is not acknowledged\n");
        EXPECT_FALSE(sender.receive(kQuiet)) << "the chunk in hand was acknowledged";
    }
}

// The same pipe: SIGUSR1 and SIGHUP are answered while the write stays blocked, and the receiver
// goes on (the chunk in hand still unacknowledged) until it is stopped.
TEST(ServerSignals, AReportOrReopenWhileStandardOutputIsBlockedIsAnsweredAtOnce) {
    BlockedOutput blocked;
    ASSERT_TRUE(blocked.fill());
    Server& server = blocked.server();
    Peer& sender = blocked.sender;
    server.process->send_signal(SIGUSR1);
    ASSERT_TRUE(server.process->wait_stderr("total: ")) << "no report while blocked";
    server.process->send_signal(SIGHUP);
    EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(300))) << "a reopen ended the receiver";
    EXPECT_FALSE(sender.receive(kQuiet)) << "the chunk in hand was acknowledged";
    server.process->send_signal(SIGTERM);
    auto status = server.process->wait_exit(std::chrono::milliseconds(3000));
    ASSERT_TRUE(status) << "still blocked";
    EXPECT_EQ(cvtest::exit_code(*status), 0);
}

TEST(ServerSignals, SIGHUPOpensTheFilesAgainAndSIGTERMOrSIGINTEndIt) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        Server server({"-o", dir.path()});
        ASSERT_TRUE(server.listening);
        Peer sender("127.0.0.1");
        const std::string name = file_of("127.0.0.1", sender.port());
        sender.deliver("127.0.0.1", server.port, 1, "one\n");
        ASSERT_EQ(rename((dir.path() + "/" + name).c_str(), (dir.path() + "/" + name + ".1").c_str()), 0);
        sender.deliver("127.0.0.1", server.port, 2, "two\n");
        server.process->send_signal(SIGHUP);
        sender.deliver("127.0.0.1", server.port, 3, "three\n");
        EXPECT_EQ(dir.read(name + ".1"), "one\ntwo\n");
        EXPECT_EQ(dir.read(name), "three\n");

        server.process->send_signal(signal);
        auto status = server.process->wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), 0);
        EXPECT_EQ(server.process->err(), "");
    }
}

// With -v a refused sender is named once, and again from the same address only after a minute.
TEST(ServerOptions, VerboseNamesARefusedSenderOnce) {
    Server server({"-v", "-a", "127.0.0.1"});
    ASSERT_TRUE(server.listening);
    Peer stranger("127.0.0.2"), same_address("127.0.0.2"), other("127.0.0.3");
    for (int16_t n = 1; n <= 3; ++n) stranger.send_chunk("127.0.0.1", server.port, n, "never\n");
    same_address.send_chunk("127.0.0.1", server.port, 1, "never\n");
    other.send_chunk("127.0.0.1", server.port, 1, "never\n");
    ASSERT_TRUE(server.process->wait_stderr("127.0.0.3"));
    server.process->drain();
    EXPECT_EQ(server.process->err(),
              listening("0.0.0.0", server.port) +
                  "server: refused sender 127.0.0.2:" + std::to_string(stranger.port()) +
                  "\nserver: refused sender 127.0.0.3:" + std::to_string(other.port()) + "\n");
    EXPECT_FALSE(stranger.receive(kQuiet));
}

}  // namespace
