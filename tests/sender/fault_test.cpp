// corvel and the real server across a faulty network: a relay that drops, duplicates, delays and
// reorders datagrams, and a kernel that drops packets at random.
#include "transfer.h"

#include <unistd.h>

#include <csignal>
#include <memory>
#include <cstdio>
#include <random>
#include <regex>
#include <tuple>

namespace {

// The largest chunk corvel sends.
constexpr std::size_t CV_MAX_CHUNK_BYTES = 4088;

using cvtest::Process;
using sendertest::expect_delivered;
using sendertest::LoopbackServer;
using sendertest::sample_text;
using sendertest::TempFile;

// Numbers from the relay's closing line.
struct RelayCounts { long forwarded = 0, dropped = 0, duplicated = 0, held = 0; };
std::optional<RelayCounts> relay_counts(const std::string& err) {
    static const std::regex line(R"(udp_relay: (\d+) forwarded, (\d+) dropped, (\d+) duplicated, (\d+) held back\n)");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return std::nullopt;
    return RelayCounts{std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
}

class Relay : public testing::TestWithParam<int> {};

TEST_P(Relay, TextArrivesIdenticalThroughDropsDuplicatesAndReordering) {
    LoopbackServer server;
    ASSERT_TRUE(server.listening) << server.why();
    // 10 % of the datagrams in each direction lost, 10 % doubled, 10 % held back by up to 60 ms
    // so that later ones overtake them.
    Process relay(RELAY_PATH, {"--to", std::to_string(server.port), "--seed", std::to_string(GetParam()), "--drop",
                               "10", "--dup", "10", "--reorder", "10", "--delay", "1", "--hold", "60"});
    while (relay.out().find('\n') == std::string::npos) ASSERT_TRUE(relay.wait_stdout(relay.out().size() + 1));
    const std::string relay_port = relay.out().substr(0, relay.out().find('\n'));

    const std::string text = sample_text(150000);  // 37 chunks
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", relay_port}, {.stdin_path = input.path()});
    expect_delivered(corvel);
    EXPECT_TRUE(server.output.read() == text) << "the output differs from the input";

    relay.send_signal(SIGTERM);
    ASSERT_TRUE(relay.wait_exit());
    auto counts = relay_counts(relay.err());
    ASSERT_TRUE(counts) << relay.err();
    // The faults did happen.
    EXPECT_GT(counts->dropped, 0);
    EXPECT_GT(counts->duplicated, 0);
    EXPECT_GT(counts->held, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Relay, testing::Values(1, 2, 3));

// `n` bytes of random letters: no two chunks alike, so a payload taken for the wrong chunk shows.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(n, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return text;
}

// Late copies: datagrams held back past the resend period arrive among later chunks, where a
// payload (which carries no number) could pass for the payload of whatever header waits. Random
// text in full chunks, and repetitive text whose chunks would all be alike.
class LateCopies : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(LateCopies, NeverPassForALaterChunk) {
    const auto [seed, repetitive] = GetParam();
    LoopbackServer server;
    ASSERT_TRUE(server.listening) << server.why();
    // 10 % of the datagrams held back by 100 to 300 ms, 5 % lost.
    Process relay(RELAY_PATH, {"--to", std::to_string(server.port), "--seed", std::to_string(seed), "--drop", "5",
                               "--reorder", "10", "--hold-min", "100", "--hold", "300", "--overtake", "1"});
    while (relay.out().find('\n') == std::string::npos) ASSERT_TRUE(relay.wait_stdout(relay.out().size() + 1));
    const std::string relay_port = relay.out().substr(0, relay.out().find('\n'));

    std::string text;
    if (repetitive) {
        while (text.size() < 60 * CV_MAX_CHUNK_BYTES) text += "y\n";
    } else {
        text = random_text(60 * CV_MAX_CHUNK_BYTES, static_cast<unsigned>(seed));
    }
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", relay_port}, {.stdin_path = input.path()});
    expect_delivered(corvel);
    EXPECT_TRUE(server.output.read() == text) << "the output differs from the input";

    relay.send_signal(SIGTERM);
    ASSERT_TRUE(relay.wait_exit());
    auto counts = relay_counts(relay.err());
    ASSERT_TRUE(counts) << relay.err();
    EXPECT_GT(counts->held, 0);
}

INSTANTIATE_TEST_SUITE_P(SeedsAndTexts, LateCopies,
                         testing::Combine(testing::Values(1, 2, 3, 4), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return (std::get<1>(info.param) ? "Repetitive" : "Random") +
                                    std::to_string(std::get<0>(info.param));
                         });

// Runs a shell command; its status as system() gives it, its output (both streams) in `out`.
int run(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (out != nullptr) *out = text;
    return pclose(pipe);
}

// Where `program` is on the PATH, or "" when it is not.
std::string find_program(const std::string& program) {
    std::string path;
    if (run("command -v " + program, &path) != 0) return "";
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

// A network namespace of our own, deleted with the object, and its rules with it.
class Namespace {
public:
    explicit Namespace(std::string ip) : ip_(std::move(ip)) {
        std::random_device seed;
        name_ = "cvtest-" + std::to_string(getpid()) + "-" + std::to_string(seed() % 100000);
        made_ = run(ip_ + " netns add " + name_, &why_) == 0;
    }
    ~Namespace() {
        if (made_) run(ip_ + " netns del " + name_);
    }
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool made() const { return made_; }
    const std::string& why() const { return why_; }
    // A shell command line run inside the namespace.
    std::string command(const std::string& line) const { return ip_ + " netns exec " + name_ + " " + line; }
    // A program started inside the namespace: `ip netns exec` execs it, so its pid is the program's.
    std::unique_ptr<Process> start(const std::string& program, std::vector<std::string> args,
                                   const cvtest::SpawnOptions& options) const {
        args.insert(args.begin(), {"netns", "exec", name_, program});
        return std::make_unique<Process>(ip_, args, options);
    }

private:
    std::string ip_, name_, why_;
    bool made_ = false;
};

TEST(KernelLoss, TextArrivesIdenticalThroughRandomDrops) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    const std::string ip = find_program("ip");
    if (ip.empty()) GTEST_SKIP() << "no ip command (iproute2)";
    if (find_program("nft").empty()) GTEST_SKIP() << "no nft command (nftables)";
    const Namespace ns(ip);
    if (!ns.made()) GTEST_SKIP() << "cannot make a network namespace: " << ns.why();
    std::string out;
    ASSERT_EQ(run(ns.command("ip link set lo up"), &out), 0) << out;
    // 15 % of the UDP packets are lost on their way in, in both directions. (Dropped on the way
    // out, the send itself would fail with EPERM, which a sender sees, unlike a lost packet.)
    TempFile rules(
        "table ip corvel_loss {\n"
        "  chain in {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    meta l4proto udp numgen random mod 100 < 15 counter drop\n"
        "  }\n"
        "}\n");
    if (run(ns.command("nft -f " + rules.path()), &out) != 0) GTEST_SKIP() << "nftables unavailable here: " << out;

    // The namespace is ours alone, so the default port is free in it. corvel resends until the
    // server is up, so there is no need to wait for it.
    TempFile received;
    auto server = ns.start(SERVER_PATH, {}, {.stdout_path = received.path()});
    const std::string text = sample_text(100000);  // 25 chunks
    TempFile input(text);
    auto corvel = ns.start(CORVEL_PATH, {"-v", "127.0.0.1"}, {.stdin_path = input.path()});
    expect_delivered(*corvel);
    EXPECT_TRUE(received.read() == text) << "the output differs from the input";

    ASSERT_EQ(run(ns.command("nft list chain ip corvel_loss in"), &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(counter packets (\d+))"))) << out;
    EXPECT_GT(std::stol(m[1]), 0) << "no packet was dropped";
}

}  // namespace
