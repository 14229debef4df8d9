// corvel -n and the real server: any bytes arrive whole through a network that drops, copies,
// delays and reorders, with the stream's end reported; and both formats into one server at once.
#include "transfer.h"

#include "relay.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <csignal>
#include <string>

namespace {

using cvtest::FaultyRelay;
using cvtest::Process;
using cvtest::TempFile;
using cvtest::random_bytes;
using transfertest::expect_delivered;

class NumberedRelay : public testing::TestWithParam<int> {};

// Any copy or late datagram is placed by its numbers: the output is the input, byte for byte,
// and the server says the stream ended with exactly its bytes.
TEST_P(NumberedRelay, AnyBytesArriveWholeThroughDropsCopiesAndReordering) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.options = {"-v"}, .stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    FaultyRelay relay(RELAY_PATH, server.port,
                      {"--seed", std::to_string(GetParam()), "--drop", "10", "--dup", "10", "--reorder", "10",
                       "--delay", "1", "--hold", "60"});
    ASSERT_FALSE(relay.port().empty()) << relay.err();
    const std::string input_bytes = random_bytes(400000, static_cast<unsigned>(GetParam()));
    TempFile input(input_bytes);
    Process corvel(CORVEL_PATH, {"-n", "127.0.0.1", relay.port()}, {.stdin_path = input.path()});
    auto status = corvel.wait_exit(transfertest::kTransferPatience);
    ASSERT_TRUE(status) << "corvel still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
    // Status 0 means written: nothing to wait for.
    EXPECT_TRUE(output.read() == input_bytes) << "the output differs from the input";
    EXPECT_TRUE(server.process->wait_stderr(" ended, 400000 bytes\n")) << server.process->err();
    auto counts = relay.stop();
    ASSERT_TRUE(counts) << relay.err();
    EXPECT_GT(counts->dropped, 0);
    EXPECT_GT(counts->duplicated, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NumberedRelay, testing::Values(1, 2, 3));

TEST(NumberedTransfer, BothFormatsAtOnceIntoOneServer) {
    cvtest::TempDir dir;
    cvtest::Server server(SERVER_PATH, {.options = {"-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    const std::string text = cvtest::sample_text(200000), bytes = random_bytes(600000, 7);
    TempFile text_file(text), bytes_file(bytes);
    const std::string port = std::to_string(server.port);
    Process original(CORVEL_PATH, {"-v", "127.0.0.1", port}, {.stdin_path = text_file.path()});
    Process numbered(CORVEL_PATH, {"-v", "-n", "127.0.0.1", port}, {.stdin_path = bytes_file.path()});
    expect_delivered(original, "corvel");
    expect_delivered(numbered, "corvel -n");
    std::string got_text, got_bytes;
    for (const std::string& name : dir.names()) {
        const std::string contents = dir.read(name);
        (contents.size() == text.size() ? got_text : got_bytes) = contents;
    }
    EXPECT_EQ(dir.names().size(), 2u);
    EXPECT_TRUE(got_text == text) << "the original format's output differs";
    EXPECT_TRUE(got_bytes == bytes) << "the numbered format's output differs";
}

// Both programs count the chunks that carried bytes: corvel -n's empty chunk that only marks the
// end counts on neither side.
TEST(NumberedTransfer, SenderAndReceiverCountTheSameChunks) {
    for (const char* format : {"-n", "-v"}) {
        SCOPED_TRACE(format);
        TempFile output;
        cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
        ASSERT_TRUE(server.listening) << server.why();
        TempFile input("hello\nhello\nhello\nhello\n");
        Process corvel(CORVEL_PATH, {"-v", format, "127.0.0.1", std::to_string(server.port)},
                       {.stdin_path = input.path()});
        expect_delivered(corvel);
        EXPECT_EQ(corvel.err().rfind("corvel: 24 bytes in 1 chunks, ", 0), 0u) << corvel.err();
        server.process->send_signal(SIGUSR1);
        ASSERT_TRUE(server.process->wait_stderr("chunks")) << server.process->err();
        EXPECT_NE(server.process->err().find(": 24 bytes in 1 chunks, last heard "), std::string::npos)
            << server.process->err();
    }
}

// Over IPv6, and from IPv4 into a dual-stack receiver: the stream's end names its sender as the
// receiver's other lines do.
TEST(NumberedTransfer, OverIPv6AndIntoADualStackReceiver) {
    if (!cvtest::ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    struct Case {
        const char* bind;
        const char* to;
        const char* shown;  // the sender's address in the server's lines
    };
    const Case cases[] = {{"::1", "::1", "[::1]:"}, {"::", "127.0.0.1", "127.0.0.1:"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " <- " + c.to);
        TempFile output;
        cvtest::Server server(SERVER_PATH, {.options = {"-v", "-b", c.bind}, .stdout_path = output.path()});
        ASSERT_TRUE(server.listening) << server.why();
        const std::string bytes = random_bytes(50000, 3);
        TempFile input(bytes);
        Process corvel(CORVEL_PATH, {"-n", c.to, std::to_string(server.port)}, {.stdin_path = input.path()});
        auto status = corvel.wait_exit(transfertest::kTransferPatience);
        ASSERT_TRUE(status) << "corvel still running";
        EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
        EXPECT_TRUE(output.read() == bytes) << "the output differs from the input";
        EXPECT_TRUE(server.process->wait_stderr(" ended, 50000 bytes\n")) << server.process->err();
        EXPECT_NE(server.process->err().find(std::string("server: stream from ") + c.shown), std::string::npos)
            << server.process->err();
    }
}

}  // namespace
