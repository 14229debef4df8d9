// bin/server from outside with senders of the numbered format: any bytes arrive whole, the
// stream's end is reported, both formats share one port, and strangers get nothing.
#include "cvtest.h"
#include "numbered_peer.h"
#include "server.h"
#include "temp_file.h"

#include "numbered_wire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvtest::kQuiet;
using cvtest::UdpPeer;
using namespace std::chrono_literals;

// Every byte value, zero bytes among them, in an order that shows a chunk out of place.
std::string binary(std::size_t length) {
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

std::string encode(const numbered_datagram& d) {
    std::string out(NUMBERED_MAX_DATAGRAM, '\0');
    out.resize(numbered_encode(d, reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

std::string at(const UdpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }

TEST(NumberedServer, AnyBytesArriveWholeAndEachStreamsEndIsReported) {
    cvtest::TempFile output;
    cvtest::Server server(SERVER_PATH, {.options = {"-v"}, .stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    std::string sent, lines;
    for (const std::string& input : {std::string(), std::string(1, '\0'), binary(300000)}) {
        SCOPED_TRACE(input.size());
        UdpPeer peer;
        ASSERT_EQ(cvtest::numbered_send(peer.fd(), cvtest::loopback(server.port), input, 20s),
                  numbered_sender_do::done);
        // Done means written: nothing to wait for.
        sent += input;
        EXPECT_EQ(output.read(), sent);
        lines += "server: new stream from " + at(peer) + "\nserver: stream from " + at(peer) + " ended, " +
            std::to_string(input.size()) + " bytes\n";
        ASSERT_TRUE(server.process->wait_stderr(lines)) << server.process->err();
    }
}

TEST(NumberedServer, BothFormatsAtOnceEachIntoItsSendersFileAndTheReport) {
    cvtest::TempDir dir;
    cvtest::Server server(SERVER_PATH, {.options = {"-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer numbered, original;
    const std::string input = binary(200000);
    numbered_sender_do verdict = numbered_sender_do::wait;
    std::thread sender(
        [&] { verdict = cvtest::numbered_send(numbered.fd(), cvtest::loopback(server.port), input, 20s); });
    std::string text;
    for (int16_t n = 1; n <= 20; ++n) {
        const std::string line = "line " + std::to_string(n) + "\n";
        for (int attempt = 0; attempt < 50; ++attempt) {
            original.send_to(server.port, cvtest::wire_header(n, attempt == 0 ? 1 : 3, int32_t(line.size())));
            original.send_to(server.port, line);
            auto ack = original.receive(100ms);
            if (ack && ack->bytes == cvtest::wire_header(n, 2, 8)) break;
        }
        text += line;
    }
    sender.join();
    EXPECT_EQ(verdict, numbered_sender_do::done);
    auto file = [](const UdpPeer& p) { return "127.0.0.1_" + std::to_string(p.port()) + ".txt"; };
    EXPECT_EQ(dir.read(file(numbered)), input);
    EXPECT_EQ(dir.read(file(original)), text);

    server.process->send_signal(SIGUSR1);
    ASSERT_TRUE(server.process->wait_stderr(std::to_string(numbered.port()) + ": ")) << server.process->err();
    ASSERT_TRUE(server.process->wait_stderr(std::to_string(original.port()) + ": ")) << server.process->err();
    server.process->drain();
    EXPECT_TRUE(std::regex_search(server.process->err(), std::regex(at(numbered) + ": 200000 bytes in \\d+ chunks")))
        << server.process->err();
    EXPECT_TRUE(std::regex_search(
        server.process->err(), std::regex(at(original) + ": " + std::to_string(text.size()) + " bytes in 20 chunks")))
        << server.process->err();
}

// Datagrams a receiver does not take, and data it cannot place: nothing is written, and only
// data for an unknown stream is answered, with a reset naming it.
TEST(NumberedServer, CraftedDatagrams) {
    cvtest::Server server(SERVER_PATH);
    ASSERT_TRUE(server.listening) << server.why();
    numbered_datagram data;
    data.type = numbered_type::data;
    data.stream = 42;
    data.token = 77;
    data.flags = NUMBERED_FLAG_LAST;
    const std::string payload = "never written";
    data.payload = reinterpret_cast<const unsigned char*>(payload.data());
    data.length = payload.size();
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = 43;
    hello.window = 8;
    numbered_datagram welcome = hello;
    welcome.type = numbered_type::welcome;
    welcome.token = 5;
    std::string bad_check = encode(hello);
    bad_check.back() ^= 1;

    numbered_datagram reset;
    reset.type = numbered_type::reset;
    reset.stream = 42;
    reset.token = 77;
    struct {
        const char* what;
        std::string bytes;
        std::string answer;  // empty: none
    } cases[] = {
        {"data for a stream never opened", encode(data), encode(reset)},
        {"a hello whose check fails", bad_check, ""},
        {"a receiver's welcome", encode(welcome), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UdpPeer peer;
        peer.send_to(server.port, c.bytes);
        auto answer = peer.receive(c.answer.empty() ? kQuiet : cvtest::kPatience);
        EXPECT_EQ(answer ? answer->bytes : "", c.answer);
    }
    server.process->drain();
    EXPECT_EQ(server.process->out(), "");
}

// Tokens come from a secret each server draws for itself: the same hello from the same address
// gets another token from another server, so no token says anything about the next one's.
TEST(NumberedServer, EachServerDrawsItsOwnTokenSecret) {
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = 43;
    hello.window = 8;
    UdpPeer peer;
    std::set<uint64_t> tokens;
    for (int i = 0; i < 2; ++i) {
        cvtest::Server server(SERVER_PATH);
        ASSERT_TRUE(server.listening) << server.why();
        peer.send_to(server.port, encode(hello));
        auto answer = peer.receive(cvtest::kPatience);
        ASSERT_TRUE(answer);
        numbered_datagram welcome;
        ASSERT_TRUE(numbered_decode(answer->bytes.data(), answer->bytes.size(), welcome));
        ASSERT_EQ(welcome.type, numbered_type::welcome);
        tokens.insert(welcome.token);
    }
    EXPECT_EQ(tokens.size(), 2u);
}

TEST(NumberedServer, ASenderOutsideTheAllowedNetworksIsNeverAnswered) {
    cvtest::Server server(SERVER_PATH, {.options = {"-a", "10.0.0.0/8"}});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    EXPECT_EQ(cvtest::numbered_send(peer.fd(), cvtest::loopback(server.port), "refused", 1500ms, {}),
              numbered_sender_do::give_up);
    server.process->drain();
    EXPECT_EQ(server.process->out(), "");
}

// With --sync the chunk is written and on disk before its acknowledgement leaves; the welcome
// before it writes nothing.
TEST(NumberedServer, WithSyncTheChunkIsOnDiskBeforeItsAcknowledgement) {
    cvtest::TempDir dir;
    const std::string trace = dir.path() + "/trace";
    cvtest::Server server(SERVER_PATH,
                          {.options = {"--sync", "-o", dir.path()},
                           .env = {std::string("LD_PRELOAD=") + SYNC_TRACE_PATH, "CV_TRACE=" + trace,
                                   "ASAN_OPTIONS=verify_asan_link_order=0"}});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer peer;
    ASSERT_EQ(cvtest::numbered_send(peer.fd(), cvtest::loopback(server.port), "one chunk", 10s),
              numbered_sender_do::done);
    std::ifstream in(trace);
    const std::string seen(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    // A resend may earn another welcome or acknowledgement, never one before the sync (of the
    // file, then of its resume record, then of the directory that holds their new names).
    EXPECT_TRUE(std::regex_match(seen, std::regex("(send\n)+write\nfdatasync\nfdatasync\ndirsync\n(send\n)+"))) << seen;
}

// Opens a stream from `peer` and sends it `chunks`, the last one flagged when `ends`.
void send_stream(const UdpPeer& peer, uint16_t port, uint64_t stream, const std::vector<std::string>& chunks,
                 bool ends) {
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = stream;
    hello.window = 8;
    peer.send_to(port, encode(hello));
    auto welcome = peer.receive();
    numbered_datagram w;
    ASSERT_TRUE(welcome && numbered_decode(welcome->bytes.data(), welcome->bytes.size(), w));
    for (std::size_t n = 0; n < chunks.size(); ++n) {
        numbered_datagram d;
        d.type = numbered_type::data;
        d.stream = stream;
        d.token = w.token;
        d.number = n;
        d.flags = ends && n + 1 == chunks.size() ? NUMBERED_FLAG_LAST : 0;
        d.payload = reinterpret_cast<const unsigned char*>(chunks[n].data());
        d.length = chunks[n].size();
        peer.send_to(port, encode(d));
        ASSERT_TRUE(peer.receive()) << "no acknowledgement of chunk " << n;
    }
}

// A minute of silence before its end makes a stream interrupted: reported once, by itself, with
// nothing else arriving meanwhile. The server's clock runs 120 times as fast.
TEST(NumberedServer, AStreamWhoseSenderStoppedIsReportedInterruptedAfterTheTimeOut) {
    cvtest::Server server(SERVER_PATH,
                          {.options = {"-v"},
                           .env = {std::string("LD_PRELOAD=") + FAST_CLOCK_PATH, "CV_CLOCK_RATE=120",
                                   "ASAN_OPTIONS=verify_asan_link_order=0"}});
    ASSERT_TRUE(server.listening) << server.why();
    UdpPeer stopped, finished;
    send_stream(stopped, server.port, 1001, {"first ", "second"}, false);
    send_stream(finished, server.port, 1002, {"done"}, true);
    ASSERT_TRUE(server.process->wait_stderr(" interrupted")) << server.process->err();
    server.process->drain(1500ms);  // past the finished stream's linger too
    // On a loaded machine the first stream may time out before the second is sent: the lines, in
    // any order.
    std::multiset<std::string> lines;
    std::istringstream err(server.process->err());
    for (std::string line; std::getline(err, line);) lines.insert(line);
    EXPECT_EQ(
        lines,
        (std::multiset<std::string>{"server: listening on 0.0.0.0:" + std::to_string(server.port),
                                    "server: new stream from " + at(stopped), "server: new stream from " + at(finished),
                                    "server: stream from " + at(finished) + " ended, 4 bytes",
                                    "server: stream from " + at(stopped) + " interrupted, 12 bytes"}))
        << server.process->err();
}

}  // namespace
