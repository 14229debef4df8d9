// corvel -n as a black box, against receivers the test runs on loopback in a thread: one that
// speaks the numbered format through the receiver's own step (losing datagrams when told), and
// one that speaks only the original format.
#include "cvtest.h"
#include "numbered_receiver.h"
#include "numbered_wire.h"
#include "proc.h"
#include "receiver.h"
#include "temp_file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using cvtest::Process;
using cvtest::TempFile;

namespace {

const std::string corvel_path = CORVEL_PATH;

// Bytes of every value, zero bytes among them, from a seed.
std::string binary(std::size_t size, uint32_t seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

// A receiver on 127.0.0.1 in a thread of the test. `answer` gets every datagram with its source
// and returns the reply to send (empty: none). Runs until destroyed.
class LoopbackReceiver {
public:
    using answer_fn = std::function<std::string(const sockaddr_storage&, socklen_t, const std::string&)>;

    // On `port` (0: a free one).
    explicit LoopbackReceiver(answer_fn answer, uint16_t port = 0)
        : socket_(port), answer_(std::move(answer)), thread_([this] { run(); }) {}
    ~LoopbackReceiver() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    int datagrams() const { return datagrams_; }

private:
    void run() {
        std::string buffer(65536, '\0');
        while (!stop_) {
            pollfd readable{socket_.fd(), POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t fromlen = sizeof from;
            ssize_t n =
                recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
            if (n < 0) continue;
            ++datagrams_;
            std::string reply = answer_(from, fromlen, buffer.substr(0, static_cast<std::size_t>(n)));
            if (!reply.empty())
                sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
        }
    }

    cvtest::UdpPeer socket_;
    answer_fn answer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::thread thread_;
};

// The numbered format's receiver step behind a socket, its writes kept in memory. With `lose`
// above 0, every lose-th datagram in each direction is lost; the pattern is fixed, so a failure
// replays.
class NumberedReceiver {
public:
    explicit NumberedReceiver(int lose = 0, uint16_t port = 0)
        : lose_(lose),
          peer_([this](const sockaddr_storage& from, socklen_t fromlen,
                       const std::string& bytes) { return answer(from, fromlen, bytes); },
                port) {}

    const LoopbackReceiver& peer() const { return peer_; }
    std::string written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::string answer(const sockaddr_storage& from, socklen_t fromlen, const std::string& bytes) {
        if (lose_ > 0 && ++incoming_ % lose_ == 0) return {};
        numbered_datagram d;
        if (!numbered_decode(bytes.data(), bytes.size(), d)) return {};
        std::lock_guard<std::mutex> lock(mutex_);
        numbered_receiver_action a = step_.step(cv_sender_address(from, fromlen), d, std::chrono::steady_clock::now());
        for (const numbered_write& w : a.writes) written_.append(reinterpret_cast<const char*>(w.data), w.length);
        ended_ = ended_ || a.ended;
        if (lose_ > 0 && a.reply_length > 0 && ++outgoing_ % lose_ == 0) return {};
        return std::string(reinterpret_cast<const char*>(a.reply.data()), a.reply_length);
    }

    int lose_;
    int incoming_ = 0;
    int outgoing_ = 0;
    std::mutex mutex_;
    numbered_receiver step_{12345};
    std::string written_;
    bool ended_ = false;
    LoopbackReceiver peer_;  // last: its thread starts once the rest is ready
};

// The original format's receiver step behind a socket, as a server that speaks only it.
class OriginalReceiver {
public:
    OriginalReceiver()
        : peer_([this](const sockaddr_storage& from, socklen_t fromlen, const std::string& bytes) {
              receiver_action a = step_.step(cv_sender_address(from, fromlen), bytes.data(), bytes.size());
              if (a.outcome == receiver_outcome::accepted) ++accepted_;
              if (!a.send_ack) return std::string();
              return std::string(reinterpret_cast<const char*>(a.ack.data()), a.ack.size());
          }) {}
    const LoopbackReceiver& peer() const { return peer_; }
    int accepted() const { return accepted_; }

private:
    receiver step_;
    std::atomic<int> accepted_{0};
    LoopbackReceiver peer_;
};

struct Summary {
    long long bytes, chunks, retransmissions;
};
std::optional<Summary> parse_summary(const std::string& err) {
    static const std::regex line(
        R"(corvel: (\d+) bytes in (\d+) chunks, (\d+) retransmissions, \d+\.\d{3} s, \d+(\.\d+)? [kMG]?B/s\n$)");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return std::nullopt;
    return Summary{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3])};
}

int run_to_end(Process& corvel, std::chrono::milliseconds patience = cvtest::kPatience) {
    auto status = corvel.wait_exit(patience);
    if (!status) {
        ADD_FAILURE() << "corvel still running; stderr: " << corvel.err();
        return -1;
    }
    return cvtest::exit_code(*status);
}

struct Delivery {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    int lose;  // every lose-th datagram each way; 0: none
};

void PrintTo(const Delivery& c, std::ostream* os) { *os << c.name; }

class NumberedDelivery : public testing::TestWithParam<Delivery> {};

// Exit 0 means the receiver wrote exactly the input: any bytes, any size, any window, over a
// network that loses datagrams both ways.
TEST_P(NumberedDelivery, TheReceiverWritesTheWholeInput) {
    const Delivery& c = GetParam();
    NumberedReceiver receiver(c.lose);
    TempFile input(c.input);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-v", "127.0.0.1", std::to_string(receiver.peer().port())});
    Process corvel(corvel_path, args, {.stdin_path = input.path()});
    ASSERT_EQ(run_to_end(corvel, 4 * cvtest::kPatience), 0) << corvel.err();
    EXPECT_TRUE(receiver.ended());
    EXPECT_TRUE(receiver.written() == c.input)
        << "wrote " << receiver.written().size() << " of " << c.input.size() << " bytes";
    auto summary = parse_summary(corvel.err());
    ASSERT_TRUE(summary) << corvel.err();
    EXPECT_EQ(summary->bytes, static_cast<long long>(c.input.size()));
    if (c.lose > 0) {
        EXPECT_GT(summary->retransmissions, 0);
    }
    // -P into a log: a line at the start, one at 100%, then the summary.
    if (std::find(c.options.begin(), c.options.end(), "-P") != c.options.end()) {
        EXPECT_EQ(corvel.err().rfind("corvel: 0 bytes (0 B) sent, 0 B/s, 0%\n", 0), 0u) << corvel.err();
        if (!c.input.empty()) {
            EXPECT_NE(corvel.err().find(", 100%\ncorvel: "), std::string::npos) << corvel.err();
        }
    }
    EXPECT_EQ(corvel.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Corvel, NumberedDelivery,
                         testing::Values(Delivery{"Empty", "", {"-n"}, 0},
                                         Delivery{"ZeroBytesOnly", std::string(3, '\0'), {"-n"}, 0},
                                         Delivery{"OnePayload", binary(4056), {"-n"}, 0},
                                         Delivery{"OnePayloadAndOneByte", binary(4057), {"--numbered"}, 0},
                                         Delivery{"ManyChunksWithProgress", binary(1 << 20), {"-n", "-P"}, 0},
                                         Delivery{"OneAtATime", binary(100000), {"-W", "1"}, 0},
                                         Delivery{"LossyDefaultWindow", binary(300000, 3), {"-n"}, 7},
                                         Delivery{"LossySmallWindow", binary(100000, 4), {"--window=4"}, 5},
                                         Delivery{"LossyOneAtATime", binary(30000, 5), {"-W1"}, 3}),
                         [](const testing::TestParamInfo<Delivery>& info) { return std::string(info.param.name); });

// From a pipe the input comes as it is written, and the stream ends only when it closes.
TEST(NumberedCorvel, APipeIsCarriedAsItComesAndEndsWhenClosed) {
    NumberedReceiver receiver;
    Process corvel(corvel_path, {"-n", "127.0.0.1", std::to_string(receiver.peer().port())});
    ASSERT_TRUE(corvel.write_stdin(std::string("one\0", 4)));
    ASSERT_TRUE(cvtest::wait_until([&] { return receiver.written().size() == 4; }, cvtest::kPatience));
    EXPECT_FALSE(receiver.ended());
    const std::string more = binary(50000);
    ASSERT_TRUE(corvel.write_stdin(more));
    corvel.send_signal(SIGUSR1);
    ASSERT_TRUE(corvel.wait_stderr(" sent, ")) << corvel.err();
    corvel.close_stdin();
    ASSERT_EQ(run_to_end(corvel), 0) << corvel.err();
    EXPECT_TRUE(receiver.ended());
    EXPECT_TRUE(receiver.written() == std::string("one\0", 4) + more);
    EXPECT_EQ(corvel.err().rfind("corvel: ", 0), 0u) << corvel.err();
}

// The end comes after the newest chunk went out, as from (printf 'a\n'; sleep 1) | corvel -n: an
// empty chunk carries the end.
TEST(NumberedCorvel, AnEndAfterAPauseIsSentOnItsOwn) {
    NumberedReceiver receiver;
    Process corvel(corvel_path, {"-n", "127.0.0.1", std::to_string(receiver.peer().port())});
    ASSERT_TRUE(corvel.write_stdin("a\n"));
    ASSERT_TRUE(cvtest::wait_until([&] { return receiver.written().size() == 2; }, cvtest::kPatience));
    corvel.close_stdin();
    ASSERT_EQ(run_to_end(corvel), 0) << corvel.err();
    EXPECT_TRUE(receiver.ended());
    EXPECT_EQ(receiver.written(), "a\n");
}

// A failed read is an error, never the end of the stream.
TEST(NumberedCorvel, AnUnreadableInputNeverEndsTheStream) {
    NumberedReceiver receiver;
    Process corvel(corvel_path, {"-n", "-i", "/", "127.0.0.1", std::to_string(receiver.peer().port())});
    ASSERT_EQ(run_to_end(corvel), 1);
    EXPECT_EQ(corvel.err(), "read: /: Is a directory\n");
    EXPECT_FALSE(receiver.ended());
}

// A receiver that speaks only the original format never answers a hello: corvel cannot tell it
// from a receiver that is down, so it keeps trying, says within a few seconds what it knows, and
// -w ends it with status 2; nothing is written there.
TEST(NumberedCorvel, AnOriginalFormatReceiverIsTriedUntilWGivesUp) {
    OriginalReceiver receiver;
    TempFile input("hello\n");
    Process corvel(corvel_path, {"-W", "16", "-w", "4", "127.0.0.1", std::to_string(receiver.peer().port())},
                   {.stdin_path = input.path()});
    ASSERT_EQ(run_to_end(corvel, 2 * cvtest::kPatience), 2);
    const std::string peer = receiver.peer().address();
    EXPECT_EQ(corvel.err(),
              "corvel: no answer from " + peer +
                  " yet, still trying (a receiver that speaks only the "
                  "original format never answers -n)\ncorvel: no answer from " +
                  peer + " for 4 s, giving up\n");
    EXPECT_GT(receiver.peer().datagrams(), 0);
    EXPECT_EQ(receiver.accepted(), 0);
}

// Nothing listening: corvel keeps trying, says so once, and -w ends it with status 2.
TEST(NumberedCorvel, NothingListeningIsWaitedForUntilWGivesUp) {
    const uint16_t port = cvtest::free_udp_port();
    TempFile input("hello\n");
    Process corvel(corvel_path, {"-n", "-w", "3.5", "127.0.0.1", std::to_string(port)}, {.stdin_path = input.path()});
    ASSERT_EQ(run_to_end(corvel, 2 * cvtest::kPatience), 2);
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(corvel.err(),
              "corvel: no answer from " + peer +
                  " yet, still trying (a receiver that speaks only the "
                  "original format never answers -n)\ncorvel: no answer from " +
                  peer + " for 3.5 s, giving up\n");
}

// corvel keeps trying, and a receiver started late gets everything.
TEST(NumberedCorvel, AReceiverStartedLateIsReached) {
    const uint16_t port = cvtest::free_udp_port();
    const std::string input = binary(20000);
    TempFile file(input);
    Process corvel(corvel_path, {"-n", "127.0.0.1", std::to_string(port)}, {.stdin_path = file.path()});
    ASSERT_TRUE(corvel.wait_stderr("still trying", 2 * cvtest::kPatience)) << corvel.err();
    NumberedReceiver receiver(0, port);
    ASSERT_EQ(run_to_end(corvel, 2 * cvtest::kPatience), 0) << corvel.err();
    EXPECT_TRUE(receiver.written() == input);
    EXPECT_EQ(corvel.err(),
              "corvel: no answer from 127.0.0.1:" + std::to_string(port) +
                  " yet, still trying (a receiver that speaks only the original format never answers "
                  "-n)\n");
}

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
class WindowOption : public testing::TestWithParam<OptionCase> {};

TEST_P(WindowOption, BadValuesAreNamed) {
    const OptionCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("127.0.0.1");
    Process corvel(corvel_path, args, {.stdin_path = "/dev/null"});
    EXPECT_EQ(run_to_end(corvel), 1);
    EXPECT_EQ(corvel.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Corvel, WindowOption,
    testing::Values(
        OptionCase{"Zero", {"-W", "0"}, "corvel: -W wants a window of 1 to 65535 chunks, not '0'\n"},
        OptionCase{"AboveMost", {"--window=65536"}, "corvel: -W wants a window of 1 to 65535 chunks, not '65536'\n"},
        OptionCase{"NotANumber", {"-W", "wide"}, "corvel: -W wants a window of 1 to 65535 chunks, not 'wide'\n"},
        OptionCase{"Trailing", {"-n", "-W", "8k"}, "corvel: -W wants a window of 1 to 65535 chunks, not '8k'\n"},
        OptionCase{"Huge",
                   {"-W", "99999999999999999999"},
                   "corvel: -W wants a window of 1 to 65535 chunks, not '99999999999999999999'\n"}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
