// Receivers that fail under real senders: killed and started again on the same port in the
// middle of a transfer, or with their standard output closed or full.
#include "cvtest.h"
#include "deliver.h"
#include "pipe.h"
#include "proc.h"
#include "relay.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cvtest::deliver;
using cvtest::holds;
using cvtest::kPatience;
using cvtest::kQuiet;
using cvtest::Process;
using cvtest::Server;
using cvtest::TempFile;
using cvtest::UdpPeer;
using cvtest::wire_header;

// The receiver's acknowledgements after the first `n` never leave.
std::vector<std::string> acks_pass(int n) {
    return {std::string("LD_PRELOAD=") + ACK_FAULT_PATH, "CV_SENDTO_PASS=" + std::to_string(n),
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

void expect_done(Process& corvel) {
    corvel.close_stdin();
    auto status = corvel.wait_exit(30s);
    ASSERT_TRUE(status) << "corvel still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
}

// What was acknowledged stays with the first receiver's output; the chunk in flight when it died,
// resent until a receiver answers, opens the second one's.
TEST(ReceiverRestart, TheNextReceiverTakesOnFromTheChunkInFlight) {
    uint16_t port = cvtest::restartable_port();
    TempFile first, second;
    Server server(SERVER_PATH, {.port = port, .stdout_path = first.path()});
    ASSERT_TRUE(server.listening) << server.why();
    Process corvel(CORVEL_PATH, {"127.0.0.1", std::to_string(port)});
    deliver(corvel, "one\n", first, "one\n");
    deliver(corvel, "two\n", first, "one\ntwo\n");

    server.process->send_signal(SIGKILL);
    ASSERT_TRUE(server.process->wait_exit());
    ASSERT_TRUE(corvel.write_stdin("three\n"));
    // Attempts go out to nobody for a while.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(cvtest::reading_stdin(corvel.pid()));
    server = Server(SERVER_PATH, {.port = port, .stdout_path = second.path()});
    ASSERT_TRUE(server.listening) << server.why();
    ASSERT_TRUE(holds(second, "three\n"));
    ASSERT_TRUE(corvel.write_stdin("four\n"));
    expect_done(corvel);

    EXPECT_EQ(first.read(), "one\ntwo\n");
    EXPECT_EQ(second.read(), "three\nfour\n");
}

// A receiver that wrote a chunk but died before its acknowledgement reached the sender: the
// sender resends the chunk, and the next receiver writes it again. At most this one chunk is
// written twice, at the join of the two outputs.
TEST(ReceiverRestart, AChunkWrittenButNeverAcknowledgedIsWrittenAgain) {
    uint16_t port = cvtest::restartable_port();
    TempFile first, second;
    Server server(SERVER_PATH, {.port = port, .env = acks_pass(1), .stdout_path = first.path()});
    ASSERT_TRUE(server.listening) << server.why();
    Process corvel(CORVEL_PATH, {"127.0.0.1", std::to_string(port)});
    deliver(corvel, "one\n", first, "one\n");
    ASSERT_TRUE(corvel.write_stdin("two\n"));
    ASSERT_TRUE(holds(first, "one\ntwo\n"));
    // Its resends are taken as duplicates and answered, but no answer leaves.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(cvtest::reading_stdin(corvel.pid()));
    EXPECT_EQ(first.read(), "one\ntwo\n");

    server.process->send_signal(SIGKILL);
    ASSERT_TRUE(server.process->wait_exit());
    server = Server(SERVER_PATH, {.port = port, .stdout_path = second.path()});
    ASSERT_TRUE(server.listening) << server.why();
    deliver(corvel, "three\n", second, "two\nthree\n");
    expect_done(corvel);

    EXPECT_EQ(first.read(), "one\ntwo\n");
    EXPECT_EQ(second.read(), "two\nthree\n");
}

// The same behind a network that drops, duplicates, delays and reorders datagrams (the transfer
// tests' relay), the receiver killed when about half the text has arrived: the first output is
// the text up to some chunk, the second the text from that chunk or the next one on. Together
// they hold all of it, with at most the one chunk at the join twice.
TEST(ReceiverRestart, ThroughAFaultyNetworkTheTwoOutputsHoldTheWholeText) {
    uint16_t port = cvtest::restartable_port();
    TempFile first, second;
    Server server(SERVER_PATH, {.port = port, .stdout_path = first.path()});
    ASSERT_TRUE(server.listening) << server.why();
    cvtest::FaultyRelay relay(
        RELAY_PATH, port,
        {"--seed", "8", "--drop", "10", "--dup", "10", "--reorder", "10", "--delay", "1", "--hold", "60"});
    ASSERT_FALSE(relay.port().empty()) << relay.err();

    // corvel reads a file in chunks of this size; words without newlines, so none is cut at a line.
    const std::size_t chunk = 4088;
    const std::string text = cvtest::strand_text(true, 60 * chunk + 100, 9);
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", relay.port()}, {.stdin_path = input.path()});
    ASSERT_TRUE(cvtest::wait_until([&] { return first.read().size() >= text.size() / 2; }, 60s));
    server.process->send_signal(SIGKILL);
    ASSERT_TRUE(server.process->wait_exit());
    std::this_thread::sleep_for(300ms);  // longer than the relay holds any datagram back
    server = Server(SERVER_PATH, {.port = port, .stdout_path = second.path()});
    ASSERT_TRUE(server.listening) << server.why();
    auto status = corvel.wait_exit(120s);
    ASSERT_TRUE(status) << "corvel still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();

    const std::string a = first.read(), b = second.read();
    ASSERT_LE(b.size(), text.size());
    const std::size_t join = text.size() - b.size();  // where the second output starts in the text
    EXPECT_TRUE(text.compare(0, a.size(), a) == 0) << "the first output is not the start of the text";
    EXPECT_TRUE(text.compare(join, b.size(), b) == 0) << "the second output is not the end of the text";
    EXPECT_EQ(join % chunk, 0u) << "the second output does not start at a chunk";
    EXPECT_LE(join, a.size()) << "text between the two outputs is lost";
    EXPECT_LE(a.size() - std::min(join, a.size()), chunk) << "more than one chunk arrived twice";
    RecordProperty("twice", static_cast<int>(a.size() - std::min(join, a.size())));
    RecordProperty("corvel", corvel.err());
}

// A receiver started in the middle of a long run meets the sender's chunk in flight with whatever
// number it has reached: past chunk 32767 the numbers read as negative, and chunk 65536 as 0.
// Each must be taken, written and acknowledged, or the sender would wait for ever (or, for 0, be
// told that a chunk arrived which was never written).
TEST(ReceiverRestart, AChunkInFlightIsTakenWhateverItsNumber) {
    TempFile output;
    Server server(SERVER_PATH, {.stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    const uint16_t port = server.port;
    std::string expected;
    // Each a sender this receiver has never heard of: all held to the end, so that no two share
    // a port (and so a record).
    std::vector<std::unique_ptr<UdpPeer>> senders;
    for (int16_t n : {2, 300, 32767, -32768, -1, 0}) {
        SCOPED_TRACE(n);
        UdpPeer& sender = *senders.emplace_back(std::make_unique<UdpPeer>());
        std::string payload = "chunk " + std::to_string(n) + "\n";
        ASSERT_TRUE(sender.send_to(port, wire_header(n, 3, static_cast<int32_t>(payload.size()))));
        ASSERT_TRUE(sender.send_to(port, payload));
        auto ack = sender.receive();
        ASSERT_TRUE(ack) << "not acknowledged";
        EXPECT_EQ(ack->bytes, wire_header(n, 2, 8));
        expected += payload;
        EXPECT_TRUE(holds(output, expected)) << output.read();
    }
}

// A pipe whose reader has gone: the receiver ends through SIGPIPE, as any filter does, and the
// chunk it could not write is not acknowledged.
TEST(StandardOutput, APipeWithoutReaderEndsTheReceiverWithoutAcknowledging) {
    cvtest::Pipe pipe;
    Server server(SERVER_PATH, {.stdout_path = pipe.write_path()});
    ASSERT_TRUE(server.listening) << server.why();
    const uint16_t port = server.port;
    pipe.close_read();
    pipe.close_write();
    UdpPeer peer;
    ASSERT_TRUE(peer.send_to(port, wire_header(1, 1, 5)));
    ASSERT_TRUE(peer.send_to(port, "lost\n"));
    auto status = server.process->wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << cvtest::exit_code(*status) << ": " << server.process->err();
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
    EXPECT_FALSE(peer.receive(kQuiet)) << "acknowledged a chunk it did not write";
}

// No standard output at all: the receiver says so and ends with status 1 before it takes any
// chunk, so nothing can be acknowledged, and no socket ever stands in for the output.
TEST(StandardOutput, AClosedDescriptorEndsTheReceiverAtOnce) {
    uint16_t port = cvtest::free_udp_port();
    Process server("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&-", SERVER_PATH, std::to_string(port)});
    auto status = server.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_NE(server.err().find("standard output: Bad file descriptor"), std::string::npos) << server.err();
}

// A full pipe: the receiver waits in its write and acknowledges nothing until the chunk is out;
// resends meanwhile are neither written nor lost; once the pipe is read, everything arrives once.
TEST(StandardOutput, AFullPipeHoldsBackTheAcknowledgementUntilTheChunkIsWritten) {
    cvtest::Pipe pipe;
    pipe.shrink();  // room for one chunk
    Server server(SERVER_PATH, {.stdout_path = pipe.write_path()});
    ASSERT_TRUE(server.listening) << server.why();
    const uint16_t port = server.port;
    UdpPeer peer;
    const std::string a(4000, 'a'), b(4000, 'b'), c(10, 'c');
    ASSERT_TRUE(peer.send_to(port, wire_header(1, 1, 4000)));
    ASSERT_TRUE(peer.send_to(port, a));
    ASSERT_TRUE(peer.receive());

    // No room for the second chunk: no acknowledgement, however often it is sent.
    for (int16_t flags : {1, 3, 3}) {
        ASSERT_TRUE(peer.send_to(port, wire_header(2, flags, 4000)));
        ASSERT_TRUE(peer.send_to(port, b));
        EXPECT_FALSE(peer.receive(kQuiet)) << "acknowledged before it was written";
    }
    EXPECT_EQ(pipe.pending(), a.size());

    // Room again: the chunk is written once, and acknowledged (the resends waiting in the socket
    // are acknowledged again but not written).
    EXPECT_TRUE(pipe.read_exactly(a.size(), kPatience) == a);
    auto ack = peer.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, wire_header(2, 2, 8));
    ASSERT_TRUE(peer.send_to(port, wire_header(3, 1, 10)));
    ASSERT_TRUE(peer.send_to(port, c));
    ack = peer.receive();
    while (ack && ack->bytes == wire_header(2, 2, 8)) ack = peer.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->bytes, wire_header(3, 2, 8));
    std::string rest = pipe.read_some(kPatience);
    EXPECT_TRUE(rest == b + c) << "after the first chunk: " << rest.size() << " bytes, not " << b.size() + c.size();
    EXPECT_FALSE(server.process->wait_exit(0ms));
}

// The same with corvel: it resends while the receiver's output is blocked, and the text arrives
// whole and once when it is read.
TEST(StandardOutput, AFullPipeDelaysATransferButLosesNothing) {
    cvtest::Pipe pipe;
    pipe.shrink();
    Server server(SERVER_PATH, {.stdout_path = pipe.write_path()});
    ASSERT_TRUE(server.listening) << server.why();
    const uint16_t port = server.port;
    const std::string text = cvtest::strand_text(false, 100 * 1024, 7);
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", std::to_string(port)}, {.stdin_path = input.path()});

    // Nobody reads for a while: the first chunk fills the pipe, the second waits, unacknowledged.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(corvel.wait_exit(0ms)) << "corvel finished although its text cannot have been written";

    std::string received;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received.size() < text.size() && std::chrono::steady_clock::now() < deadline)
        received += pipe.read_some(100ms);
    auto status = corvel.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
    received += pipe.read_some(kQuiet);
    EXPECT_TRUE(received == text) << "received " << received.size() << " of " << text.size() << " bytes";
    // The blocked chunk was sent again while it waited: its acknowledgement was held back.
    EXPECT_EQ(corvel.err().find(" 0 retransmissions"), std::string::npos) << corvel.err();
}

}  // namespace
