// bin/server from outside: a raw UDP client on loopback, output and status through pipes.
#include "cvtest.h"
#include "server.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using cvtest::kQuiet;
using cvtest::Process;
using cvtest::UdpPeer;
using cvtest::wire_header;

void send_chunk(const UdpPeer& peer, uint16_t port, int16_t n, int16_t flags, const std::string& payload) {
    ASSERT_TRUE(peer.send_to(port, wire_header(n, flags, static_cast<int32_t>(payload.size()))));
    ASSERT_TRUE(peer.send_to(port, payload));
}

TEST(Server, PrintsAndAcknowledgesTheFirstChunkAtOnce) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    send_chunk(peer, server.port, 1, 1, "hello\n");

    auto ack = peer.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, std::string("\x01\x00\x02\x00\x08\x00\x00\x00", 8));
    EXPECT_EQ(ntohs(ack->from.sin_port), server.port);
    // Still running, and the text already in the pipe: nothing waits in a buffer.
    EXPECT_TRUE(server.process->wait_stdout(6));
    EXPECT_EQ(server.process->out(), "hello\n");
    EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)));
}

TEST(Server, ASecondReceiverOnABusyPortExitsWithTheBindMessage) {
    cvtest::Server first(SERVER_PATH);
    ASSERT_TRUE(first.listening) << first.why();
    Process second(SERVER_PATH, {std::to_string(first.port)});
    auto status = second.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(second.err(), "bind: Address already in use\n");
    EXPECT_EQ(second.out(), "");
}

TEST(Server, GrowthMessageGoesToStandardErrorNotIntoTheData) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    std::vector<std::unique_ptr<UdpPeer>> peers;
    std::string expected;
    for (int i = 1; i <= 16; ++i) {
        peers.push_back(std::make_unique<UdpPeer>());
        std::string text = "sender " + std::to_string(i) + "\n";
        expected += text;
        send_chunk(*peers.back(), server.port, 1, 1, text);
        auto ack = peers.back()->receive();
        ASSERT_TRUE(ack) << "sender " << i;
        EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
    }
    ASSERT_TRUE(server.process->wait_stdout(expected.size()));
    server.process->drain();
    EXPECT_EQ(server.process->out(), expected);
    EXPECT_TRUE(std::regex_match(server.process->err(), std::regex("Resizing vector at 0x[0-9a-f]+\n")))
        << server.process->err();
}

TEST(Server, AnOverlongDatagramIsNotTakenForThePayload) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    ASSERT_TRUE(peer.send_to(server.port, wire_header(1, 1, 4095)));
    ASSERT_TRUE(peer.send_to(server.port, std::string(4096, 'x')));
    EXPECT_FALSE(peer.receive(kQuiet));

    send_chunk(peer, server.port, 1, 3, std::string(4095, 'y'));
    auto ack = peer.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
    ASSERT_TRUE(server.process->wait_stdout(4095));
    server.process->drain();
    EXPECT_EQ(server.process->out(), std::string(4095, 'y'));
}

TEST(Server, AFailedWriteIsReportedAndNeverAcknowledged) {
    cvtest::Server server(SERVER_PATH, {.stdout_path = "/dev/full"});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    send_chunk(peer, server.port, 1, 1, "lost");
    auto status = server.process->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(server.process->err(), "write: No space left on device\n");
    EXPECT_FALSE(peer.receive(kQuiet));
}

// The receive after the header fails; the payload that follows must still find its header.
TEST(Server, AFailedReceiveIsNotADatagram) {
    for (int error : {EINTR, ENOMEM}) {
        SCOPED_TRACE(error);
        cvtest::Server server(SERVER_PATH, {.env = {std::string("LD_PRELOAD=") + RECV_FAULT_PATH, "CV_FAIL_RECV_AT=2",
                                                    "CV_FAIL_RECV_ERRNO=" + std::to_string(error),
                                                    "ASAN_OPTIONS=verify_asan_link_order=0"}});
        ASSERT_TRUE(server.listening) << server.why();
        UdpPeer peer;
        send_chunk(peer, server.port, 1, 1, "kept");
        auto ack = peer.receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->bytes, wire_header(1, 2, 8));
        EXPECT_TRUE(server.process->wait_stdout(4));
        EXPECT_EQ(server.process->out(), "kept");
    }
}

// Both spellings of the option: the usage line, then help that names the default port.
TEST(Server, Help) {
    const std::string usage = std::string("Usage: ") + SERVER_PATH + " [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [port]\n";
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

TEST(Server, CommandLine) {
    const std::string usage = std::string("Usage: ") + SERVER_PATH + " [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [port]\n";
    const std::string self = SERVER_PATH;
    const std::string networks = "a network such as 10.0.0.0/8, 192.0.2.7 or 2001:db8::/32";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("server ") + CORVEL_VERSION + "\n", ""},
        {{"--port"}, 1, "", std::string(SERVER_PATH) + ": unrecognized option '--port'\n" + usage},
        {{"16064", "16065"}, 1, "", usage},
        {{"99999"}, 1, "", std::string(SERVER_PATH) + ": port 99999 is out of range (1 to 65535)\n"},
        {{"65536"}, 1, "", std::string(SERVER_PATH) + ": port 65536 is out of range (1 to 65535)\n"},
        {{"--", "0"}, 1, "", std::string(SERVER_PATH) + ": port 0 is out of range (1 to 65535)\n"},
        {{"-a", "10.0.0.0/33"}, 1, "", self + ": -a wants " + networks + ", not '10.0.0.0/33'\n"},
        {{"-a", "10.0.0.0/8", "--allow=example.com"}, 1, "", self + ": -a wants " + networks + ", not 'example.com'\n"},
        {{"-va2001:db8::/x"}, 1, "", self + ": -a wants " + networks + ", not '2001:db8::/x'\n"},
        {{"-b", ""}, 1, "", self + ": -b wants a local address, not ''\n"},
        {{"--output-dir="}, 1, "", self + ": -o wants a directory, not ''\n"},
        {{"-o"}, 1, "", self + ": option requires an argument -- 'o'\n" + usage},
        {{"--sync=yes"}, 1, "", self + ": option '--sync' doesn't allow an argument\n" + usage},
        {{"-b", "192.0.2.1"}, 1, "", "bind: Cannot assign requested address\n"},
        {{"-o", "/nonexistent/dir"}, 1, "", "/nonexistent/dir: No such file or directory\n"},
        {{"-o", "/dev/null"}, 1, "", "/dev/null: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Process p(SERVER_PATH, c.args);
        auto status = p.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), c.status);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_EQ(p.err(), c.err);
    }
}

TEST(Server, AnUnknownServiceNameEndsItWithStatus1) {
    Process p(SERVER_PATH, {"no-such-service-here"});
    auto status = p.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(p.err().rfind("getaddrinfo: ", 0), 0u) << p.err();
}

}  // namespace
