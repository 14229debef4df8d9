// corvel and the real server across a faulty network: a relay that drops, duplicates, delays and
// reorders datagrams, and a kernel that drops packets at random.
#include "transfer.h"

#include "namespace.h"
#include "relay.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <random>
#include <regex>
#include <tuple>

namespace {

// The largest chunk corvel sends.
constexpr std::size_t CV_MAX_CHUNK_BYTES = 4088;

using cvtest::FaultyRelay;
using cvtest::Process;
using cvtest::sample_text;
using cvtest::TempFile;
using transfertest::expect_delivered;

// Sends `text` with corvel through a relay started with `relay_options` to a server, and expects
// it to arrive identical. Returns what the relay did, so that a test can tell the faults happened.
std::optional<cvtest::RelayCounts> send_through_relay(const std::vector<std::string>& relay_options,
                                                      const std::string& text) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
    if (!server.listening) {
        ADD_FAILURE() << "the server is not listening: " << server.why();
        return std::nullopt;
    }
    FaultyRelay relay(RELAY_PATH, server.port, relay_options);
    if (relay.port().empty()) {
        ADD_FAILURE() << "the relay did not start: " << relay.err();
        return std::nullopt;
    }
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", relay.port()}, {.stdin_path = input.path()});
    expect_delivered(corvel);
    EXPECT_TRUE(output.read() == text) << "the output differs from the input";
    auto counts = relay.stop();
    EXPECT_TRUE(counts) << "no closing line from the relay: " << relay.err();
    return counts;
}

class Relay : public testing::TestWithParam<int> {};

TEST_P(Relay, TextArrivesIdenticalThroughDropsDuplicatesAndReordering) {
    // 10 % of the datagrams in each direction lost, 10 % doubled, 10 % held back by up to 60 ms
    // so that later ones overtake them.
    auto counts = send_through_relay({"--seed", std::to_string(GetParam()), "--drop", "10", "--dup", "10", "--reorder",
                                      "10", "--delay", "1", "--hold", "60"},
                                     sample_text(150000));  // 37 chunks
    ASSERT_TRUE(counts);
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
    std::string text;
    if (repetitive) {
        while (text.size() < 60 * CV_MAX_CHUNK_BYTES) text += "y\n";
    } else {
        text = random_text(60 * CV_MAX_CHUNK_BYTES, static_cast<unsigned>(seed));
    }
    // 10 % of the datagrams held back by 100 to 300 ms, 5 % lost.
    auto counts = send_through_relay({"--seed", std::to_string(seed), "--drop", "5", "--reorder", "10", "--hold-min",
                                      "100", "--hold", "300", "--overtake", "1"},
                                     text);
    ASSERT_TRUE(counts);
    EXPECT_GT(counts->held, 0);
}

INSTANTIATE_TEST_SUITE_P(SeedsAndTexts, LateCopies, testing::Combine(testing::Values(1, 2, 3, 4), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return (std::get<1>(info.param) ? "Repetitive" : "Random") +
                                 std::to_string(std::get<0>(info.param));
                         });

TEST(KernelLoss, TextArrivesIdenticalThroughRandomDrops) {
    if (cvtest::find_program("nft").empty()) GTEST_SKIP() << "no nft command (nftables)";
    const cvtest::Namespace ns;
    if (!ns.made()) GTEST_SKIP() << ns.why();
    std::string out;
    // 15 % of the UDP packets are lost on their way in, in both directions. (Dropped on the way
    // out, the send itself would fail with EPERM, which a sender sees, unlike a lost packet.)
    TempFile rules(
        "table ip corvel_loss {\n"
        "  chain in {\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    meta l4proto udp numgen random mod 100 < 15 counter drop\n"
        "  }\n"
        "}\n");
    if (ns.run("nft -f " + rules.path(), &out) != 0) GTEST_SKIP() << "nftables unavailable here: " << out;

    // The namespace is ours alone, so the default port is free in it: both programs use it. corvel
    // resends until the server is up, so there is no need to wait for it.
    TempFile received;
    auto server = ns.start(SERVER_PATH, {}, {.stdout_path = received.path()});
    const std::string text = sample_text(100000);  // 25 chunks
    TempFile input(text);
    auto corvel = ns.start(CORVEL_PATH, {"-v", "127.0.0.1"}, {.stdin_path = input.path()});
    expect_delivered(*corvel);
    EXPECT_TRUE(received.read() == text) << "the output differs from the input";

    ASSERT_EQ(ns.run("nft list chain ip corvel_loss in", &out), 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(counter packets (\d+))"))) << out;
    EXPECT_GT(std::stol(m[1]), 0) << "no packet was dropped";
}

}  // namespace
