// bin/server from outside: a raw UDP client on loopback, output and status through pipes.
#include "cvtest.h"
#include "server.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using cvtest::kQuiet;
using cvtest::Process;
using cvtest::UdpPeer;
using cvtest::wire_header;

// Sends one chunk as two datagrams: a header with number, flags and payload length, then the
// payload itself. A failed ASSERT here returns only from this helper; the calling test runs on and
// fails at its next check.
void send_chunk(const UdpPeer& peer, uint16_t port, int16_t n, int16_t flags, const std::string& payload) {
    ASSERT_TRUE(peer.send_to(port, wire_header(n, flags, static_cast<int32_t>(payload.size()))));
    ASSERT_TRUE(peer.send_to(port, payload));
}

// One chunk is followed through the whole path: sent, acknowledged, printed, with the process
// still up afterwards.
TEST(Server, PrintsAndAcknowledgesTheFirstChunkAtOnce) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    send_chunk(peer, server.port, 1, 1, "hello\n");

    auto ack = peer.receive();
    ASSERT_TRUE(ack);
    // The acknowledgement is spelled out byte by byte, so this also pins the byte order:
    // little-endian number 1, flags 2, then size 8 in four bytes. The explicit length 8 is needed
    // because the string holds zero bytes and would otherwise end after the first byte. Elsewhere
    // the same reply is written wire_header(1, 2, 8).
    EXPECT_EQ(ack->bytes, std::string("\x01\x00\x02\x00\x08\x00\x00\x00", 8));
    EXPECT_EQ(ntohs(ack->from.sin_port), server.port);
    // Still running, and the text already in the pipe: nothing waits in a buffer.
    EXPECT_TRUE(server.process->wait_stdout(6));
    EXPECT_EQ(server.process->out(), "hello\n");
    // A wait of zero only polls: an empty result means the process has not ended.
    EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)));
}

// The first server has to stay alive to the end of the test, since it is what holds the port that
// the second one is refused.
TEST(Server, ASecondReceiverOnABusyPortExitsWithTheBindMessage) {
    cvtest::Server first(SERVER_PATH);
    ASSERT_TRUE(first.listening) << first.why();
    Process second(SERVER_PATH, {std::to_string(first.port)});
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(second.err(), "bind: 0.0.0.0:" + std::to_string(first.port) + ": Address already in use\n");
    EXPECT_EQ(second.out(), "");
}

// Sixteen senders are enough to make the server's table grow once. The message about it must not
// end up among the bytes the senders sent.
TEST(Server, GrowthMessageGoesToStandardErrorNotIntoTheData) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    // Each peer is kept until the end, so its socket stays open and every new one has a port of
    // its own. Were a peer closed after its turn, its port could be reused and two senders would
    // look like one.
    std::vector<std::unique_ptr<UdpPeer>> peers;
    std::string expected;
    for (int i = 1; i <= 16; ++i) {
        peers.push_back(std::make_unique<UdpPeer>());
        std::string text = "sender " + std::to_string(i) + "\n";
        expected += text;
        send_chunk(*peers.back(), server.port, 1, 1, text);
        // Waiting for each acknowledgement before the next sender starts fixes the order of the
        // output, so it can be compared with the text built up in expected.
        auto ack = peers.back()->receive();
        ASSERT_TRUE(ack) << "sender " << i;
        EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
    }
    // Nine lines of 9 bytes ("sender 1" to "sender 9") and seven of 10 make 151 bytes to wait for.
    ASSERT_TRUE(server.process->wait_stdout(expected.size()));
    server.process->drain();
    EXPECT_EQ(server.process->out(), expected);
    // regex_match has to cover the whole of standard error, so this demands exactly one growth
    // message and nothing else. The address differs from run to run and is matched only by its
    // form.
    EXPECT_TRUE(std::regex_match(server.process->err(), std::regex("Resizing vector at 0x[0-9a-f]+\n")))
        << server.process->err();
}

// The header announces 4095 bytes and the datagram after it has 4096. A receiver that cut it to
// the announced length would print 4095 times 'x' and acknowledge them.
TEST(Server, AnOverlongDatagramIsNotTakenForThePayload) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    ASSERT_TRUE(peer.send_to(server.port, wire_header(1, 1, 4095)));
    ASSERT_TRUE(peer.send_to(server.port, std::string(4096, 'x')));
    // No reply may come for the overlong datagram; this wait has to run out.
    EXPECT_FALSE(peer.receive(kQuiet));

    // The chunk goes out again as number 1, because the first try was never acknowledged. It must
    // be accepted, which shows that the rejected datagram used up neither the number nor the
    // receiver's readiness for a new header.
    send_chunk(peer, server.port, 1, 3, std::string(4095, 'y'));
    auto ack = peer.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
    ASSERT_TRUE(server.process->wait_stdout(4095));
    server.process->drain();
    // Different letters tell the two tries apart: a single 'x' in the output would mean that part
    // of the rejected datagram was printed.
    EXPECT_EQ(server.process->out(), std::string(4095, 'y'));
}

// An acknowledgement tells the sender that its data has been written, so it may not be sent when
// the write fails. /dev/full opens normally and refuses each write with "No space left on device".
TEST(Server, AFailedWriteIsReportedAndNeverAcknowledged) {
    cvtest::Server server(SERVER_PATH, {.stdout_path = "/dev/full"});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    send_chunk(peer, server.port, 1, 1, "lost");
    auto status = server.process->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(server.process->err(), "write: standard output: No space left on device\n");
    // Checked after the exit, when a reply sent before the failure would already be waiting in the
    // peer's socket.
    EXPECT_FALSE(peer.receive(kQuiet));
}

// The receive after the header fails; the payload that follows must still find its header.
// A failed receive takes no datagram. A signal passes in silence; a spell of the kernel short of
// memory is said once, and the datagram is taken when it ends; an error that comes back on every
// call ends the receiver with the call's name, the socket and the reason.
TEST(Server, FailedReceives) {
    struct Case {
        int error;
        int count;  // failing calls in a row; 0: all from the first
        std::string said;
    };
    // PORT stands for the number that is known only once the server listens. Five failures with
    // ENOMEM still give one line, not five; EBADF has count 0 and so never stops failing.
    const Case cases[] = {
        {EINTR, 1, ""},
        {ENOMEM, 5, "recvmmsg: 127.0.0.1:PORT: Cannot allocate memory; trying again\n"},
        {EBADF, 0, "recvmmsg: 127.0.0.1:PORT: Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        cvtest::Server server(
            SERVER_PATH,
            {.options = {"-b", "127.0.0.1"},
             .env = {std::string("LD_PRELOAD=") + RECV_FAULT_PATH, "CV_FAIL_RECV_AT=1",
                     "CV_FAIL_RECV_COUNT=" + std::to_string(c.count), "CV_FAIL_RECV_ERRNO=" + std::to_string(c.error),
                     "ASAN_OPTIONS=verify_asan_link_order=0"}});
        ASSERT_TRUE(server.listening) << server.why();
        const std::string said = std::regex_replace(c.said, std::regex("PORT"), std::to_string(server.port));
        UdpPeer peer;
        send_chunk(peer, server.port, 1, 1, "kept");
        // With an endless error the server must end by itself, and the chunk stays unacknowledged.
        // The other rows go on below, where the same chunk must arrive as if nothing had failed.
        if (c.count == 0) {
            auto status = server.process->wait_exit();
            ASSERT_TRUE(status);
            EXPECT_EQ(cvtest::exit_code(*status), 1);
            EXPECT_EQ(server.process->err(), said);
            EXPECT_FALSE(peer.receive(kQuiet));
            continue;
        }
        auto ack = peer.receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
        EXPECT_TRUE(server.process->wait_stdout(4));
        EXPECT_EQ(server.process->out(), "kept");
        server.process->drain();
        // Compared as a whole, so for EINTR, where said is empty, one stray line would fail the
        // test.
        EXPECT_EQ(server.process->err(), said);
    }
}

// SIGUSR1 asks for a line per sender, at any time, and never ends the receiver.
TEST(Server, SIGUSR1ReportsEachSenderAndTheServerGoesOn) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    // The first report is asked for before any datagram is sent, to cover the empty table.
    server.process->send_signal(SIGUSR1);
    ASSERT_TRUE(server.process->wait_stderr("\n")) << server.process->err();
    EXPECT_EQ(server.process->err(), "server: no senders yet\n");

    // Two senders with different counts: a has two chunks of 4 bytes, b has one. Each
    // acknowledgement is awaited, so all three chunks are counted before the second signal is
    // sent.
    UdpPeer a, b;
    send_chunk(a, server.port, 1, 1, "one\n");
    ASSERT_TRUE(a.receive());
    send_chunk(a, server.port, 2, 1, "two\n");
    ASSERT_TRUE(a.receive());
    // Seven bytes are sent, but the report below counts 1 for this sender: the text ends at the
    // zero byte, and what follows it is not counted. Together with the 8 bytes of a that gives the
    // total of 9.
    send_chunk(b, server.port, 1, 1, std::string("b\0after", 7));
    ASSERT_TRUE(b.receive());
    server.process->send_signal(SIGUSR1);
    // Only the total line ends in " chunks"; in the lines per sender a comma follows the word.
    // Waiting for this text therefore waits for the whole report.
    ASSERT_TRUE(server.process->wait_stderr(" chunks\n")) << server.process->err();
    server.process->drain();
    // The age of the last chunk depends on timing, so a text such as "0.1 s ago" becomes T before
    // the comparison.
    const std::string lines = std::regex_replace(server.process->err(), std::regex(R"(\d+\.\d s ago)"), "T");
    EXPECT_EQ(lines,
              "server: no senders yet\n"
              "server: 127.0.0.1:" +
                  std::to_string(a.port()) +
                  ": 8 bytes in 2 chunks, last heard T\n"
                  "server: 127.0.0.1:" +
                  std::to_string(b.port()) +
                  ": 1 bytes in 1 chunks, last heard T\n"
                  "server: total: 2 senders, 0 streams, 9 bytes in 3 chunks\n");
    EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)));
    // Number 3 continues the sequence of a, so the reports have not disturbed what the server
    // remembers of this sender.
    send_chunk(a, server.port, 3, 1, "three\n");
    EXPECT_TRUE(a.receive()) << "still answering";
}

// Both spellings of the option: the usage line, then help that names the default port.
// A directory that opens but takes no new file (here one of the kernel's, which refuses even
// root) is said at start, before any sender comes, whatever the port.
TEST(Server, AnOutputDirectoryThatTakesNoFileIsRefusedAtStart) {
    if (access("/sys/kernel", F_OK) != 0) GTEST_SKIP() << "no /sys/kernel";
    // This socket occupies the port, so a server that got as far as binding would fail there. That
    // "bind" is missing from the message shows the directory was tried first.
    cvtest::UdpPeer busy;
    Process p(SERVER_PATH, {"-o", "/sys/kernel", "-b", "127.0.0.1", std::to_string(busy.port())});
    auto status = p.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    // rfind with position 0 tests for a prefix. The reason after the colon is left open, since it
    // is up to the kernel.
    EXPECT_EQ(p.err().rfind("server: output directory '/sys/kernel': ", 0), 0u) << p.err();
    EXPECT_EQ(p.err().find("bind"), std::string::npos) << p.err();
}

TEST(Server, Help) {
    // The usage line shows the full path the program was started with, whereas its other messages
    // use only the last part of it.
    const std::string usage = std::string("Usage: ") + SERVER_PATH +
        " [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [-m SIZE] [port]\n";
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        Process p(SERVER_PATH, {flag});
        auto status = p.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), 0);
        EXPECT_EQ(p.out().rfind(usage, 0), 0u) << p.out();
        EXPECT_NE(p.out().find("default 16064"), std::string::npos) << p.out();
        EXPECT_EQ(p.err(), "");
    }
}

// Every message the server's own: the invoked name first, then the value that was wrong. Those
// of a failed system call keep its label first ("bind: ..."), and name the value after it.
TEST(Server, CommandLine) {
    // Each row is one command line with its exit status and the exact text of both streams. Rows
    // with several mistakes settle which one is reported, and therefore the order of the checks.
    const std::string usage = std::string("Usage: ") + SERVER_PATH +
        " [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [-m SIZE] [port]\n";
    const std::string networks = "a network such as 10.0.0.0/8, 192.0.2.7 or 2001:db8::/32";
    const bool v6 = cvtest::ipv6_loopback();
    cvtest::UdpPeer busy;  // holds 127.0.0.1 on its port
    const std::string busy_port = std::to_string(busy.port());
    const std::string port_hint = "server: a port is a number (1 to 65535) or a service name\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        std::string stdout_path = {};  // standard output on this file instead of a pipe
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("server ") + CORVEL_VERSION + "\n", ""},
        {{"--port"}, 1, "", "server: unknown option '--port'\n" + usage},
        {{"-x"}, 1, "", "server: unknown option '-x'\n" + usage},
        {{"--ver"}, 1, "", "server: option '--ver' is ambiguous (--verbose, --version)\n" + usage},
        {{"16064", "16065"}, 1, "", "server: extra operand '16065'\n" + usage},
        {{"--help"}, 1, "", "write: standard output: No space left on device\n", "/dev/full"},
        {{"--version"}, 1, "", "write: standard output: No space left on device\n", "/dev/full"},
        // Options anywhere on the line; "--" ends them.
        {{"17000", "--sync=yes"}, 1, "", "server: option '--sync' doesn't allow an argument\n" + usage},
        {{"17000", "-vx"}, 1, "", "server: unknown option '-x'\n" + usage},
        {{"-b", "127.0.0.1", "17000", "-a"}, 1, "", "server: option '-a' requires an argument\n" + usage},
        {{"-b", "127.0.0.1", "17000", "-a", "10.0.0.0/33"},
         1,
         "",
         "server: -a wants " + networks + ", not '10.0.0.0/33'\n"},
        {{"-b", "127.0.0.1", "--", "-v"},
         1,
         "",
         "getaddrinfo: port '-v' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        {{"99999"}, 1, "", "server: port 99999 is out of range (1 to 65535)\n"},
        {{"65536"}, 1, "", "server: port 65536 is out of range (1 to 65535)\n"},
        {{"--", "0"}, 1, "", "server: port 0 is out of range (1 to 65535)\n"},
        {{""}, 1, "", "server: port '' is out of range (1 to 65535)\n"},
        {{"-a", "10.0.0.0/33"}, 1, "", "server: -a wants " + networks + ", not '10.0.0.0/33'\n"},
        {{"-a", "10.0.0.0/8", "--allow=example.com"}, 1, "", "server: -a wants " + networks + ", not 'example.com'\n"},
        {{"-va2001:db8::/x"}, 1, "", "server: -a wants " + networks + ", not '2001:db8::/x'\n"},
        {{"-b", ""}, 1, "", "server: -b wants a local address, not ''\n"},
        {{"--output-dir="}, 1, "", "server: -o wants a directory, not ''\n"},
        {{"-o"}, 1, "", "server: option '-o' requires an argument\n" + usage},
        {{"--allow"}, 1, "", "server: option '--allow' requires an argument\n" + usage},
        {{"--sync=yes"}, 1, "", "server: option '--sync' doesn't allow an argument\n" + usage},
        {{"-m", "512k"}, 1, "", "server: -m wants a size of at least 1M, such as 64M or 1G, not '512k'\n"},
        {{"--memory=64MB"}, 1, "", "server: -m wants a size of at least 1M, such as 64M or 1G, not '64MB'\n"},
        {{"-b", "192.0.2.1", "17000"}, 1, "", "bind: 192.0.2.1:17000: Cannot assign requested address\n"},
        {{"no-such-service-here"},
         1,
         "",
         "getaddrinfo: port 'no-such-service-here': Servname not supported for ai_socktype\n" + port_hint},
        {{"-b", "127.0.0.1", "no-such-service-here"},
         1,
         "",
         "getaddrinfo: port 'no-such-service-here' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        {{"-o", "/nonexistent/dir"}, 1, "", "server: output directory '/nonexistent/dir': No such file or directory\n"},
        {{"-o", "/dev/null"}, 1, "", "server: output directory '/dev/null': Not a directory\n"},
        // A failure to resolve comes before the networks of -a are judged; they and the output
        // directory come before the bind, so that a busy port never hides a mistake.
        {{"-a", "10.0.0.0/8", "-a", "2001:db8::/32", "-b", "127.0.0.1", "0x2"},
         1,
         "",
         "getaddrinfo: port '0x2' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        // Host bits past the prefix: taken as the network they lie in, and said.
        {{"-a", "10.1.2.3/8", "-a", "2001:db8::1/32", "-a", "192.0.2.7/30", "-a", "10.0.0.0/8", "-b", "127.0.0.1",
          busy_port},
         1,
         "",
         "server: -a 10.1.2.3/8 has host bits set; taken as 10.0.0.0/8\n"
         "server: -a 2001:db8::1/32 has host bits set; taken as 2001:db8::/32\n"
         "server: -a 192.0.2.7/30 has host bits set; taken as 192.0.2.4/30\n"
         "server: -a network '2001:db8::1/32' can never match: 127.0.0.1:" +
             busy_port + " hears IPv4 senders only (-b :: hears both)\n"},
        {{"-a", "127.1.2.3/8", "-b", "127.0.0.1", busy_port},
         1,
         "",
         "server: -a 127.1.2.3/8 has host bits set; taken as 127.0.0.0/8\nbind: 127.0.0.1:" + busy_port +
             ": Address already in use\n"},
        {{"-a", "2001:db8::/32", "-b", "192.0.2.1", "17000"},
         1,
         "",
         "server: -a network '2001:db8::/32' can never match: 192.0.2.1:17000 hears IPv4 senders only (-b :: hears both)\n"},
        {{"-o", "/nonexistent/dir", "-b", "127.0.0.1", busy_port},
         1,
         "",
         "server: output directory '/nonexistent/dir': No such file or directory\n"},
        {{"-a", "::1", "-o", "/dev/null", "-b", "127.0.0.1", busy_port},
         1,
         "",
         "server: -a network '::1' can never match: 127.0.0.1:" + busy_port +
             " hears IPv4 senders only (-b :: hears both)\n"},
        {{"-b", "127.0.0.1", busy_port}, 1, "", "bind: 127.0.0.1:" + busy_port + ": Address already in use\n"},
    };
    for (const Case& c : cases) {
        // Names the failing row by its first two arguments. front() needs at least one, so a row
        // without arguments may not be added.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Process p(SERVER_PATH, c.args, {.stdout_path = c.stdout_path});
        auto status = p.wait_exit();
        // A command line accepted by mistake would leave the server listening, and there would be
        // no status here.
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_EQ(p.err(), c.err);
    }
    // A network of -a the bound socket can never hear from ends it before it takes a datagram.
    struct Unmatchable {
        std::vector<std::string> args;
        std::string err;  // what follows the port
        bool needs_v6;
    };
    const Unmatchable unmatchable[] = {
        {{"-a", "10.0.0.0/8", "-a", "2001:db8::/32"}, "0.0.0.0", false},
        {{"-b", "::1", "-a", "127.0.0.1"}, "[::1]", true},
    };
    for (const Unmatchable& u : unmatchable) {
        if (u.needs_v6 && !v6) continue;
        SCOPED_TRACE(u.err);
        // On a free port a failing bind can't be what ends the process.
        const uint16_t port = cvtest::free_udp_port();
        std::vector<std::string> args = u.args;
        args.push_back(std::to_string(port));
        Process p(SERVER_PATH, args);
        auto status = p.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), 1);
        // The flag also tells the two rows apart here. The hint about "-b ::" belongs only to the
        // IPv4 side.
        const std::string network = u.needs_v6 ? "127.0.0.1" : "2001:db8::/32";
        const std::string hears = u.needs_v6 ? "IPv6 senders only" : "IPv4 senders only (-b :: hears both)";
        EXPECT_EQ(p.err(),
                  "server: -a network '" + network + "' can never match: " + u.err + ":" + std::to_string(port) +
                      " hears " + hears + "\n");
    }
}

// Installed under another name, it speaks under that name.
TEST(Server, MessagesBeginWithTheNameItWasInvokedBy) {
    // The process id keeps test runs at the same time from colliding, since symlink fails if the
    // name exists.
    const std::string renamed = testing::TempDir() + "corvel-server." + std::to_string(getpid());
    ASSERT_EQ(symlink(SERVER_PATH, renamed.c_str()), 0) << std::strerror(errno);
    const std::string name = renamed.substr(renamed.rfind('/') + 1);
    // An empty second member marks the row that must succeed and print the version. The first row
    // spells out its type because a bare braced list gives the compiler nothing to deduce it from.
    for (const auto& [args, err] :
         {std::pair<std::vector<std::string>, std::string>{
              {"-o", "/nonexistent"}, ": output directory '/nonexistent': No such file or directory\n"},
          {{"--version"}, ""}}) {
        Process p(renamed, args);
        auto status = p.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(p.err(), err.empty() ? "" : name + err);
        if (err.empty()) {
            EXPECT_EQ(p.out(), name + " " + CORVEL_VERSION + "\n");
        }
    }
    unlink(renamed.c_str());
}

}  // namespace
