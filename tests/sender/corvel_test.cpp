// corvel as a black box against a fake receiver: a UDP socket on a free loopback port that the
// test answers by hand, checking the datagrams byte for byte.
#include "cvtest.h"
#include "proc.h"
#include "record_feed.h"
#include "temp_file.h"
#include "texts.h"
#include "version.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using cvtest::Process;
using cvtest::RecordFeed;
// One long line, so that chunks end where they are full, as the protocol's cases here want.
using cvtest::TempFile;
using cvtest::unbroken_text;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string corvel_path = CORVEL_PATH;

// One attempt as the receiver sees it: the header datagram, the payload datagram after it.
struct Attempt {
    std::string header;
    std::string payload;
    clock_type::time_point at;  // when the header arrived
    sockaddr_in from;
};

// CPU time (user and system) a running process has used so far, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

// Bytes, chunks and retransmissions from the -v summary line; nullopt if there is none.
struct Summary {
    long long bytes, chunks, retransmissions;
    double seconds;
};
std::optional<Summary> parse_summary(const std::string& err) {
    static const std::regex line(
        R"(^corvel: (\d+) bytes in (\d+) chunks, (\d+) retransmissions, (\d+\.\d{3}) s, \d+(\.\d+)? [kMG]?B/s\n$)");
    std::smatch m;
    if (!std::regex_match(err, m, line)) return std::nullopt;
    return Summary{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stod(m[4])};
}

// The environment that loads corvel_fault.cpp into corvel with `setting`. A sanitized corvel
// would refuse a library loaded before its runtime; this one only wraps two calls.
std::vector<std::string> preloaded(const std::string& setting) {
    return {std::string("LD_PRELOAD=") + CORVEL_FAULT_PATH, setting, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

class FakeReceiver : public testing::Test {
protected:
    // Starts corvel on `input` towards the fake receiver, with `extra` arguments before the address.
    void start(const std::string& input, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        file_ = std::make_unique<TempFile>(input);
        start_on(file_->path(), std::move(extra), std::move(env));
    }
    void start_on(const std::string& stdin_path, std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(peer_.port()));
        corvel_ = std::make_unique<Process>(corvel_path, args,
                                            cvtest::SpawnOptions{.env = std::move(env), .stdin_path = stdin_path});
    }

    // The next attempt; fails the test if either datagram does not come in time.
    Attempt next_attempt(std::chrono::milliseconds timeout = cvtest::kPatience) {
        auto header = peer_.receive(timeout);
        auto at = clock_type::now();
        if (!header) {
            ADD_FAILURE() << "no header datagram";
            return {};
        }
        auto payload = peer_.receive();
        if (!payload) {
            ADD_FAILURE() << "no payload datagram after the header";
            return {};
        }
        return {header->bytes, payload->bytes, at, header->from};
    }

    void reply(const Attempt& to, const std::string& bytes) { ASSERT_TRUE(peer_.send_to(to.from, bytes)); }
    void ack(const Attempt& to, int16_t number) { reply(to, cvtest::wire_header(number, 2, 8)); }

    void expect_no_datagram(std::chrono::milliseconds within = cvtest::kQuiet) {
        auto d = peer_.receive(within);
        EXPECT_FALSE(d) << "unexpected datagram of " << d->bytes.size() << " bytes";
    }

    void expect_clean_exit() {
        auto status = corvel_->wait_exit();
        ASSERT_TRUE(status) << "corvel still running";
        EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel_->err();
        EXPECT_EQ(corvel_->out(), "");
    }

    cvtest::UdpPeer peer_;
    std::unique_ptr<TempFile> file_;
    std::unique_ptr<Process> corvel_;
};

TEST_F(FakeReceiver, TenThousandBytesMakeThreeNumberedChunks) {
    const std::string input = unbroken_text(10000);
    start(input, {"-v"});
    struct Chunk {
        int16_t number;
        std::size_t offset, size;
    };
    for (Chunk c : {Chunk{1, 0, 4088}, Chunk{2, 4088, 4088}, Chunk{3, 8176, 1824}}) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.number);
        Attempt a = next_attempt();
        EXPECT_EQ(a.header, cvtest::wire_header(c.number, 1, static_cast<int32_t>(c.size)));
        EXPECT_EQ(a.payload, input.substr(c.offset, c.size));
        ack(a, c.number);
    }
    expect_clean_exit();
    expect_no_datagram();
    auto summary = parse_summary(corvel_->err());
    ASSERT_TRUE(summary) << "stderr: " << corvel_->err();
    EXPECT_EQ(summary->bytes, 10000);
    EXPECT_EQ(summary->chunks, 3);
}

TEST_F(FakeReceiver, WithheldAcknowledgementBringsResendsAPeriodApart) {
    const std::string input = unbroken_text(3000);
    start(input, {"-v"});
    Attempt first = next_attempt();
    EXPECT_EQ(first.header, cvtest::wire_header(1, 1, 3000));
    Attempt previous = first;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(testing::Message() << "resend " << i);
        Attempt again = next_attempt();
        EXPECT_EQ(again.header, cvtest::wire_header(1, 3, 3000));
        EXPECT_EQ(again.payload, input);
        auto gap = again.at - previous.at;
        // 100 ms apart, give or take a shared machine.
        EXPECT_GE(gap, 50ms);
        EXPECT_LE(gap, 400ms);
        previous = again;
    }
    ack(previous, 1);
    expect_clean_exit();
    auto summary = parse_summary(corvel_->err());
    ASSERT_TRUE(summary) << "stderr: " << corvel_->err();
    EXPECT_EQ(summary->chunks, 1);
    EXPECT_GE(summary->retransmissions, 3);
}

TEST_F(FakeReceiver, HigherAcknowledgementEndsTheWait) {
    const std::string input = unbroken_text(10000);
    start(input);
    Attempt one = next_attempt();
    ack(one, 3);
    // Chunk 2 follows, not a resend of chunk 1.
    Attempt two = next_attempt();
    EXPECT_EQ(two.header, cvtest::wire_header(2, 1, 4088));
    ack(two, 3);
    Attempt three = next_attempt();
    EXPECT_EQ(three.header, cvtest::wire_header(3, 1, 1824));
    ack(three, 3);
    expect_clean_exit();
}

TEST_F(FakeReceiver, StaleAcknowledgementsBringNoImmediateResend) {
    const std::string input = unbroken_text(10000);
    start(input, {"-v"});
    Attempt one = next_attempt();
    ack(one, 1);
    Attempt two = next_attempt();
    ASSERT_EQ(two.header, cvtest::wire_header(2, 1, 4088));
    // What a late or repeated acknowledgement of chunk 1 and stray datagrams look like.
    for (int i = 0; i < 20; ++i) ack(two, 1);
    reply(two, "");
    reply(two, std::string(1, '\x02'));
    ack(two, 0);
    ack(two, 2 - 32768);  // as far behind chunk 2 as a number can be
    Attempt again = next_attempt();
    EXPECT_EQ(again.header, cvtest::wire_header(2, 3, 4088));
    EXPECT_EQ(again.payload, input.substr(4088, 4088));
    EXPECT_GE(again.at - two.at, 50ms) << "resent right after the stale replies";
    ack(again, 2);
    // On a loaded machine a further resend of chunk 2 may already be on its way.
    Attempt three = next_attempt();
    while (three.header == cvtest::wire_header(2, 3, 4088)) three = next_attempt();
    EXPECT_EQ(three.header, cvtest::wire_header(3, 1, 1824));
    ack(three, 3);
    expect_clean_exit();
    auto summary = parse_summary(corvel_->err());
    ASSERT_TRUE(summary) << "stderr: " << corvel_->err();
    // Resending on each of the 24 stale replies would count over 20.
    EXPECT_LE(summary->retransmissions, 5);
}

TEST_F(FakeReceiver, StaleAcknowledgementAcrossTheWrapIsStale) {
    // 32769 two-byte chunks: numbered 1 to 32767, then -32768 and -32767. 1600 pairs of letters in
    // turn, so that no chunk repeats one of the last 1024 (corvel would wait to lengthen it).
    std::vector<std::string> records;
    for (int i = 0; i < 32769; ++i)
        records.push_back({static_cast<char>('A' + i % 40), static_cast<char>('a' + i / 40 % 40)});
    RecordFeed feed(records);
    Process corvel("/bin/sh", feed.shell_args(corvel_path, {"127.0.0.1", std::to_string(peer_.port())}));
    feed.start();
    // The first 32767 chunks by the shortest path: each header acknowledged as it comes. On a
    // loaded machine an acknowledgement may come too late, and the chunk is resent: that resend is
    // acknowledged again, and a resend of the chunk before, still in the socket, is passed over.
    timeval patience{5, 0};
    setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    for (int n = 1; n <= 32767;) {
        char header[8], payload[3];
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t got = recvfrom(peer_.fd(), header, sizeof header, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (recv(peer_.fd(), payload, sizeof payload, 0) != 2) FAIL() << "no payload at chunk " << n;
        const std::string h(header, got == 8 ? 8 : 0);
        const auto number = static_cast<int16_t>(n);
        if (h == cvtest::wire_header(static_cast<int16_t>(n - 1), 3, 2)) continue;
        if (h != cvtest::wire_header(number, 1, 2) && h != cvtest::wire_header(number, 3, 2))
            FAIL() << "at chunk " << n;
        std::string a = cvtest::wire_header(number, 2, 8);
        sendto(peer_.fd(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
        ++n;
    }
    Attempt last_but_one = next_attempt();
    while (last_but_one.header == cvtest::wire_header(32767, 3, 2)) last_but_one = next_attempt();
    ASSERT_EQ(last_but_one.header, cvtest::wire_header(-32768, 1, 2));
    // The acknowledgement of chunk 32767 again, late: it is behind -32768, which it does not cover.
    ack(last_but_one, 32767);
    Attempt again = next_attempt();
    EXPECT_EQ(again.header, cvtest::wire_header(-32768, 3, 2));
    ack(again, -32768);
    Attempt last = next_attempt();
    EXPECT_EQ(last.header, cvtest::wire_header(-32767, 1, 2));
    ack(last, -32767);
    auto status = corvel.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
}

TEST_F(FakeReceiver, EmptyInputSendsNothing) {
    start_on("/dev/null", {});
    expect_clean_exit();
    EXPECT_EQ(corvel_->err(), "");
    expect_no_datagram();
}

TEST_F(FakeReceiver, UnreadableInputIsAnErrorNotTheEnd) {
    start_on("/", {});  // read(2) on a directory fails with EISDIR
    auto status = corvel_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(corvel_->err(), "read: standard input: Is a directory\n");
    expect_no_datagram();
}

TEST_F(FakeReceiver, InterruptedReadsAreRetried) {
    const std::string input = unbroken_text(5000);
    start(input, {}, preloaded("CV_READ_EINTR=3"));
    Attempt one = next_attempt();
    EXPECT_EQ(one.header, cvtest::wire_header(1, 1, 4088));
    ack(one, 1);
    Attempt two = next_attempt();
    EXPECT_EQ(two.header, cvtest::wire_header(2, 1, 912));
    EXPECT_EQ(one.payload + two.payload, input);
    ack(two, 2);
    expect_clean_exit();
    EXPECT_EQ(corvel_->err(), "");
}

// Without its receive time-out corvel would wait for ever on a lost datagram: it sends nothing.
TEST_F(FakeReceiver, AReceiveTimeOutThatCannotBeSetEndsIt) {
    start("text\n", {}, preloaded("CV_RCVTIMEO_ERRNO=" + std::to_string(ENOMEM)));
    auto status = corvel_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 1);
    EXPECT_EQ(corvel_->err(), std::string("setsockopt: SO_RCVTIMEO: ") + std::strerror(ENOMEM) + "\n");
    EXPECT_FALSE(peer_.receive(cvtest::kQuiet));
}

TEST_F(FakeReceiver, RefusalsAtOnceBringNoImmediateResend) {
    // For 700 ms every receive fails at once, as when a distant host refuses each datagram.
    start(unbroken_text(100), {"-v"}, preloaded("CV_RECV_REFUSED_MS=700"));
    int attempts = 0;
    while (auto header = peer_.receive(cvtest::kQuiet)) {
        if (header->bytes.size() != 8) continue;
        ++attempts;
        // Heard only once the refusals stop.
        ASSERT_TRUE(peer_.send_to(header->from, cvtest::wire_header(1, 2, 8)));
    }
    expect_clean_exit();
    auto summary = parse_summary(corvel_->err());
    ASSERT_TRUE(summary) << "stderr: " << corvel_->err();
    EXPECT_EQ(attempts, summary->retransmissions + 1);
    EXPECT_GE(summary->retransmissions, 3);
    EXPECT_LE(summary->retransmissions, summary->seconds * 10 + 1);
}

TEST(NoReceiver, RefusedAttemptsSleepUntilTheReceiverComes) {
    // Nobody listens on the port: each attempt comes back as a refusal at once.
    const uint16_t port = cvtest::free_udp_port();
    TempFile input(unbroken_text(100));
    Process corvel(corvel_path, {"-v", "127.0.0.1", std::to_string(port)}, {.stdin_path = input.path()});
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(corvel.wait_exit(0ms)) << "corvel gave up: " << corvel.err();
    EXPECT_LT(cpu_time(corvel.pid()), 200ms);

    // It is still trying, with resends.
    cvtest::UdpPeer late(port);
    auto header = late.receive();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->bytes, cvtest::wire_header(1, 3, 100));
    auto payload = late.receive();
    ASSERT_TRUE(payload);
    late.send_to(header->from, cvtest::wire_header(1, 2, 8));
    auto status = corvel.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0);
    // At most one attempt per period, however fast the refusals came back.
    auto summary = parse_summary(corvel.err());
    ASSERT_TRUE(summary) << "stderr: " << corvel.err();
    EXPECT_GE(summary->retransmissions, 5);
    EXPECT_LE(summary->retransmissions, summary->seconds * 10 + 1);
}

// A receiver that never answers: corvel keeps trying, says so once after a while, and with -w
// gives up with a status of its own.
TEST_F(FakeReceiver, ASilentReceiverIsReportedOnceAndWaitedForUnlessTold) {
    start("hi\n");
    const std::string peer = "127.0.0.1:" + std::to_string(peer_.port());
    const std::string notice = "corvel: no answer from " + peer + " yet, still trying\n";
    ASSERT_TRUE(corvel_->wait_stderr(notice, 10s)) << corvel_->err();
    corvel_->drain(1500ms);
    EXPECT_EQ(corvel_->err(), notice) << "once per run";
    EXPECT_FALSE(corvel_->wait_exit(0ms)) << "it waits for ever by default";
}

TEST_F(FakeReceiver, WaitGivesUpWithStatus2) {
    start("hi\n", {"-vw", "0.5"});
    auto began = clock_type::now();
    auto status = corvel_->wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 2);
    EXPECT_GE(clock_type::now() - began, 500ms);
    EXPECT_EQ(corvel_->err(),
              "corvel: no answer from 127.0.0.1:" + std::to_string(peer_.port()) + " for 0.5 s, giving up\n");
    EXPECT_EQ(next_attempt().header, cvtest::wire_header(1, 1, 3)) << "it did try";
}

TEST_F(FakeReceiver, WaitCountsFromTheLastAcknowledgement) {
    start(unbroken_text(3 * 4088), {"--wait=0.4"});
    for (int16_t chunk = 1; chunk <= 3; ++chunk) {
        // Each chunk is answered only at its fourth attempt, 0.3 s after its first.
        Attempt a;
        for (int attempt = 0; attempt < 4; ++attempt) a = next_attempt();
        ack(a, chunk);
    }
    expect_clean_exit();
}

// Operands after the port change nothing, but each is named; -i sends a file instead of standard
// input, and "-i -" is standard input.
TEST_F(FakeReceiver, ExtraOperandsAreNamedAndInputComesFromStandardInputOrDashI) {
    const std::string from_stdin = "from standard input\n";
    TempFile other("from the file\n");
    struct Case {
        const char* name;
        std::vector<std::string> before, after;  // arguments around the address and port
        std::string sent;
        std::string err;
    };
    const std::string reads_stdin = "ignored; corvel reads standard input (-i FILE sends a file)\n";
    const Case cases[] = {
        {"operands",
         {},
         {"notes.txt", "-"},
         from_stdin,
         "corvel: extra operand 'notes.txt' " + reads_stdin + "corvel: extra operand '-' " + reads_stdin},
        {"-i FILE", {"-i", other.path()}, {}, "from the file\n", ""},
        {"-i FILE and an operand",
         {"--input=" + other.path()},
         {"x"},
         "from the file\n",
         "corvel: extra operand 'x' ignored; corvel sends '" + other.path() + "' (-i)\n"},
        {"-i -", {"-i", "-"}, {}, from_stdin, ""},
        // Options after the operands count as well; after "--" they are operands.
        {"-i after the port",
         {},
         {"notes.txt", "-i", other.path()},
         "from the file\n",
         "corvel: extra operand 'notes.txt' ignored; corvel sends '" + other.path() + "' (-i)\n"},
        {"-- before an option",
         {},
         {"--", "-i", other.path()},
         from_stdin,
         "corvel: extra operand '-i' " + reads_stdin + "corvel: extra operand '" + other.path() + "' " + reads_stdin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile input(from_stdin);
        std::vector<std::string> args = c.before;
        args.push_back("127.0.0.1");
        args.push_back(std::to_string(peer_.port()));
        args.insert(args.end(), c.after.begin(), c.after.end());
        Process corvel(corvel_path, args, {.stdin_path = input.path()});
        Attempt a = next_attempt();
        EXPECT_EQ(a.payload, c.sent);
        ack(a, 1);
        auto status = corvel.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), 0);
        EXPECT_EQ(corvel.err(), c.err);
    }
}

// The receiver would write only up to a zero byte: corvel delivers what comes before it, then
// stops with status 3 and says how much was delivered, never sending the rest.
TEST_F(FakeReceiver, AZeroByteStopsItAfterWhatCameBefore) {
    const std::string text = unbroken_text(5000);
    start(text + std::string(1, '\0') + "after the zero\n");
    Attempt one = next_attempt();
    EXPECT_EQ(one.header, cvtest::wire_header(1, 1, 4088));
    ack(one, 1);
    Attempt two = next_attempt();
    EXPECT_EQ(two.header, cvtest::wire_header(2, 1, 912));
    EXPECT_EQ(one.payload + two.payload, text);
    ack(two, 2);
    auto status = corvel_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 3);
    EXPECT_EQ(corvel_->err(),
              "corvel: zero byte in standard input after 5000 bytes: the receiver writes text only up "
              "to a zero byte, so only those bytes were delivered and the rest was not sent (use -n "
              "to send any bytes)\n");
    expect_no_datagram();
}

TEST_F(FakeReceiver, AZeroByteFirstSendsNothing) {
    start(std::string("\0abc\n", 5), {"-v"});
    auto status = corvel_->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 3);
    // The summary of -v is for a run that delivered everything.
    EXPECT_EQ(corvel_->err().rfind("corvel: zero byte in standard input after 0 bytes: ", 0), 0u) << corvel_->err();
    expect_no_datagram();
}

// SIGUSR1 asks for one status line, while corvel waits for input or for an acknowledgement; it
// never ends corvel.
TEST_F(FakeReceiver, SIGUSR1PrintsAStatusLineAndCorvelGoesOn) {
    const std::string port = std::to_string(peer_.port());
    Process corvel(corvel_path, {"127.0.0.1", port});
    ASSERT_TRUE(corvel.write_stdin("hello\n"));
    Attempt a = next_attempt();
    // Waiting for the acknowledgement: nothing delivered yet.
    corvel.send_signal(SIGUSR1);
    ASSERT_TRUE(corvel.wait_stderr("\n")) << corvel.err();
    EXPECT_EQ(corvel.err(), "corvel: 0 bytes (0 B) sent, 0 B/s\n");
    ack(a, 1);
    // Blocked reading standard input, a pipe: 6 bytes delivered.
    ASSERT_TRUE(cvtest::wait_until([&] { return cvtest::reading_stdin(corvel.pid()); }, cvtest::kPatience));
    corvel.send_signal(SIGUSR1);
    ASSERT_TRUE(corvel.wait_stderr("corvel: 6 bytes (6 B) sent, ")) << corvel.err();
    ASSERT_TRUE(corvel.write_stdin("more\n"));
    Attempt b = next_attempt();
    EXPECT_EQ(b.payload, "more\n");
    ack(b, 2);
    corvel.close_stdin();
    auto status = corvel.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0);
}

// -P into a log (not a terminal): a line at the start, then every 10 s, with the percent of a
// file; then the summary.
TEST_F(FakeReceiver, ProgressIntoALogEndsWithTheSummary) {
    start(unbroken_text(10000), {"-P"});
    for (int16_t n = 1; n <= 3; ++n) ack(next_attempt(), n);
    expect_clean_exit();
    const std::string err = corvel_->err();
    // The first line at the start, the last one at 100%, then the summary.
    const std::string first = "corvel: 0 bytes (0 B) sent, 0 B/s, 0%\n";
    ASSERT_EQ(err.rfind(first, 0), 0u) << err;
    const std::size_t last = err.find("corvel: 10000 bytes (10.0 kB) sent, ", first.size());
    ASSERT_NE(last, std::string::npos) << err;
    const std::size_t end = err.find('\n', last);
    EXPECT_EQ(err.substr(end - 6, 6), ", 100%") << err;
    auto summary = parse_summary(err.substr(end + 1));
    ASSERT_TRUE(summary) << err;
    EXPECT_EQ(summary->bytes, 10000);
}

// Closed standard streams never lend their numbers to the socket: without standard input corvel
// fails as a failed read does, and a closed standard error keeps the summary off the network.
TEST(ClosedStreams, NothingMeantForATerminalReachesTheNetwork) {
    // What standard error begins with; empty: nothing at all.
    struct Case {
        const char* name;
        const char* redirect;
        std::string input;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"standard input", "<&-", "", 1, "read: standard input: Bad file descriptor\n"},
        {"standard output", ">&- <\"$2\"", "hello\n", 0, "corvel: 6 bytes in 1 chunks, "},
        {"standard error", "2>&- <\"$2\"", "hello\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cvtest::UdpPeer peer;
        TempFile input(c.input);
        Process corvel("/bin/sh",
                       {"-c", std::string("exec \"$0\" -v 127.0.0.1 \"$1\" ") + c.redirect, corvel_path,
                        std::to_string(peer.port()), input.path()});
        if (c.status == 0) {
            auto header = peer.receive();
            ASSERT_TRUE(header);
            EXPECT_EQ(header->bytes, cvtest::wire_header(1, 1, 6));
            auto payload = peer.receive();
            ASSERT_TRUE(payload);
            EXPECT_EQ(payload->bytes, "hello\n");
            ASSERT_TRUE(peer.send_to(header->from, cvtest::wire_header(1, 2, 8)));
        }
        auto status = corvel.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(cvtest::exit_code(*status), c.status) << corvel.err();
        if (c.err.empty()) {
            EXPECT_EQ(corvel.err(), "");
        } else {
            EXPECT_EQ(corvel.err().rfind(c.err, 0), 0u) << corvel.err();
        }
        auto stray = peer.receive(cvtest::kQuiet);
        EXPECT_FALSE(stray) << "sent " << stray->bytes;
    }
}

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // What standard output and standard error begin with; a text that ends in a newline is the
    // whole stream, and an empty one means nothing at all.
    std::string out;
    std::string err;
    std::string stdout_path = {};  // standard output on this file instead of a pipe
};

void expect_stream(const std::string& got, const std::string& expected) {
    if (expected.empty() || expected.back() == '\n') EXPECT_EQ(got, expected);
    else EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
}

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<CommandCase> {};

const std::string port_hint = "corvel: a port is a number (1 to 65535) or a service name; -i FILE sends a file\n";

TEST_P(CommandLine, StatusAndMessages) {
    const CommandCase& c = GetParam();
    Process corvel(corvel_path, c.args, {.stdin_path = "/dev/null", .stdout_path = c.stdout_path});
    auto status = corvel.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), c.status);
    expect_stream(corvel.out(), c.out);
    expect_stream(corvel.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Corvel, CommandLine,
    testing::Values(
        CommandCase{"NoAddress", {}, 1, "", "Usage: " + corvel_path + " <addr> [port]\n"},
        CommandCase{"OnlyVerbose", {"-v"}, 1, "", "Usage: " + corvel_path + " <addr> [port]\n"},
        CommandCase{"UnknownOption",
                    {"-x", "127.0.0.1"},
                    1,
                    "",
                    "corvel: unknown option '-x'\nUsage: " + corvel_path + " <addr> [port]\n"},
        CommandCase{"UnknownLongOption", {"--fast", "127.0.0.1"}, 1, "", "corvel: unknown option '--fast'\nUsage: "},
        CommandCase{"AmbiguousOption",
                    {"--ver", "127.0.0.1"},
                    1,
                    "",
                    "corvel: option '--ver' is ambiguous (--verbose, --version)\nUsage: "},
        CommandCase{"MissingValue", {"-vw"}, 1, "", "corvel: option '-w' requires an argument\nUsage: "},
        CommandCase{"UnwantedValue",
                    {"--progress=yes", "127.0.0.1"},
                    1,
                    "",
                    "corvel: option '--progress' doesn't allow an argument\nUsage: "},
        CommandCase{"V4LiteralOverIPv6", {"-6", "127.0.0.1"}, 1, "", "getaddrinfo: host '127.0.0.1' (IPv6 only): "},
        CommandCase{"V6LiteralOverIPv4", {"-4", "::1"}, 1, "", "getaddrinfo: host '::1' (IPv4 only): "},
        CommandCase{"FamilyAndNoAddress", {"-46"}, 1, "", "Usage: " + corvel_path + " <addr> [port]\n"},
        CommandCase{
            "PortAboveRange", {"127.0.0.1", "99999"}, 1, "", "corvel: port 99999 is out of range (1 to 65535)\n"},
        CommandCase{"PortZero", {"127.0.0.1", "0"}, 1, "", "corvel: port 0 is out of range (1 to 65535)\n"},
        CommandCase{"PortEmpty", {"127.0.0.1", ""}, 1, "", "corvel: port '' is out of range (1 to 65535)\n"},
        CommandCase{"PortJustAbove",
                    {"-v", "--", "127.0.0.1", "65536"},
                    1,
                    "",
                    "corvel: port 65536 is out of range (1 to 65535)\n"},
        CommandCase{"WaitNotANumber",
                    {"-w", "soon", "127.0.0.1"},
                    1,
                    "",
                    "corvel: -w wants a number of seconds above 0, not 'soon'\n"},
        CommandCase{
            "WaitZero", {"--wait=0", "127.0.0.1"}, 1, "", "corvel: -w wants a number of seconds above 0, not '0'\n"},
        CommandCase{"Version", {"--version"}, 0, std::string("corvel ") + CORVEL_VERSION + "\n", ""},
        CommandCase{"UnknownHost", {"no-such-host.invalid"}, 1, "", "getaddrinfo: host 'no-such-host.invalid': "},
        CommandCase{
            "UnknownService",
            {"127.0.0.1", "no-such-service"},
            1,
            "",
            "getaddrinfo: port 'no-such-service' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        // Options anywhere on the line; "--" ends them, and then "-v" is the port.
        CommandCase{"OptionAfterTheAddress",
                    {"127.0.0.1", "--wait"},
                    1,
                    "",
                    "corvel: option '--wait' requires an argument\nUsage: " + corvel_path + " <addr> [port]\n"},
        CommandCase{"OptionAfterThePort", {"127.0.0.1", "9", "-vx"}, 1, "", "corvel: unknown option '-x'\nUsage: "},
        CommandCase{"LongOptionAmongOperands",
                    {"-v", "127.0.0.1", "--fast", "9"},
                    1,
                    "",
                    "corvel: unknown option '--fast'\nUsage: "},
        CommandCase{"ValueAfterThePort",
                    {"127.0.0.1", "9", "-w", "soon"},
                    1,
                    "",
                    "corvel: -w wants a number of seconds above 0, not 'soon'\n"},
        CommandCase{"OptionAfterDashDash",
                    {"--", "127.0.0.1", "-v"},
                    1,
                    "",
                    "getaddrinfo: port '-v' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        // A file named where the port goes: the resolver's line, then what a port is.
        CommandCase{"FileAsThePort",
                    {"127.0.0.1", "notes.txt"},
                    1,
                    "",
                    "getaddrinfo: port 'notes.txt' of 127.0.0.1: Servname not supported for ai_socktype\n" + port_hint},
        CommandCase{
            "HelpToAFullDisk", {"--help"}, 1, "", "write: standard output: No space left on device\n", "/dev/full"},
        CommandCase{"VersionToAFullDisk",
                    {"127.0.0.1", "--version"},
                    1,
                    "",
                    "write: standard output: No space left on device\n",
                    "/dev/full"},
        CommandCase{"MissingInputFile",
                    {"-i", "/nonexistent", "127.0.0.1"},
                    1,
                    "",
                    "corvel: input file '/nonexistent': No such file or directory\n"},
        CommandCase{"UnreadableInputFile", {"--input=/", "127.0.0.1", "9"}, 1, "", "read: /: Is a directory\n"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Both spellings of the option, alone or before an address: the usage line, then help that
// names the default port and the exit statuses, and the input left unsent.
TEST(CommandLineText, HelpNamesTheDefaultPortAndStatuses) {
    const TempFile input("hello\n");
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        cvtest::UdpPeer peer;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{flag},
              std::vector<std::string>{flag, "127.0.0.1", std::to_string(peer.port())}}) {
            Process corvel(corvel_path, args, {.stdin_path = input.path()});
            auto status = corvel.wait_exit();
            ASSERT_TRUE(status);
            EXPECT_EQ(cvtest::exit_code(*status), 0);
            EXPECT_EQ(
                corvel.out().rfind(
                    "Usage: " + corvel_path + " [-vPn] [-W CHUNKS] [-4|-6] [-w SECONDS] [-i FILE] <addr> [port]\n", 0),
                0u)
                << corvel.out();
            EXPECT_NE(corvel.out().find("16064"), std::string::npos);
            EXPECT_NE(corvel.out().find("Exit status"), std::string::npos);
            EXPECT_EQ(corvel.err(), "");
        }
        EXPECT_FALSE(peer.receive(cvtest::kQuiet)) << "help sent a datagram";
    }
}

}  // namespace
