#include "memory_budget.h"
#include "numbered_receiver.h"
#include "receiver.h"

#include "cvtest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <map>
#include <string>

namespace {

const numbered_clock::time_point T0{};

sender_address ipv4(uint32_t host, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(host);
    sockaddr_storage a{};
    std::memcpy(&a, &in, sizeof in);
    return cv_sender_address(a, sizeof in);
}

numbered_datagram hello(uint64_t stream) {
    numbered_datagram d;
    d.type = numbered_type::hello;
    d.stream = stream;
    return d;
}

numbered_datagram chunk(uint64_t stream, uint64_t token, uint64_t number, const std::string& payload) {
    numbered_datagram d;
    d.type = numbered_type::data;
    d.stream = stream;
    d.token = token;
    d.number = number;
    d.payload = reinterpret_cast<const unsigned char*>(payload.data());
    d.length = payload.size();
    return d;
}

uint64_t token_of(const numbered_receiver_action& a) {
    numbered_datagram r;
    EXPECT_TRUE(numbered_decode(a.reply.data(), a.reply_length, r));
    return r.token;
}

// A reclaimer over plain counts per host, to watch whom the budget asks.
struct counting_holder : budget_reclaimer {
    memory_budget& budget;
    std::map<host_key, std::size_t> held;  // pieces of 100 bytes
    explicit counting_holder(memory_budget& b) : budget(b) { budget.add_reclaimer(*this); }
    ~counting_holder() override { budget.remove_reclaimer(*this); }
    bool keep(const host_key& h) {
        if (!budget.take(h, 100, true)) return false;
        ++held[h];
        return true;
    }
    std::size_t reclaim(const host_key& h) override {
        if (held[h] == 0) return 0;
        --held[h];
        budget.give_back(h, 100, true);
        return 100;
    }
};

TEST(MemoryBudget, TheHeaviestHostGivesWayAndNeverTheAskingOne) {
    memory_budget budget(100 * 10 + 2 * memory_budget::kHostCost);
    counting_holder holder(budget);
    const host_key a = cv_host_of(ipv4(0x0A000001, 1)), b = cv_host_of(ipv4(0x0A000002, 1));
    int kept = 0;
    while (holder.keep(a)) ++kept;
    EXPECT_EQ(kept, 11);  // a alone may fill what nobody else wants
    EXPECT_LE(budget.used(), budget.limit());
    // b takes from a until both hold alike; then b must wait as a did.
    int b_kept = 0;
    while (holder.keep(b)) ++b_kept;
    EXPECT_EQ(holder.held[a], holder.held[b]);
    EXPECT_FALSE(holder.keep(a));  // a is now no lighter than b: it cannot take back
    EXPECT_LE(budget.used(), budget.limit());
    // Everything given back leaves the budget as it was.
    while (holder.reclaim(a) > 0) {}
    while (holder.reclaim(b) > 0) {}
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.hosts(), 0u);
}

TEST(MemoryBudget, AnIPv6HostIsItsSlash64) {
    auto v6 = [](unsigned char last, unsigned char eighth) {
        sockaddr_in6 in{};
        in.sin6_family = AF_INET6;
        in.sin6_addr.s6_addr[0] = 0x20;
        in.sin6_addr.s6_addr[7] = eighth;
        in.sin6_addr.s6_addr[15] = last;
        sockaddr_storage a{};
        std::memcpy(&a, &in, sizeof in);
        return cv_host_of(cv_sender_address(a, sizeof in));
    };
    EXPECT_EQ(v6(1, 0), v6(2, 0));
    EXPECT_NE(v6(1, 0), v6(1, 1));
    EXPECT_NE(cv_host_of(ipv4(0x0A000001, 1)), cv_host_of(ipv4(0x0A000002, 1)));
    EXPECT_EQ(cv_host_of(ipv4(0x0A000001, 1)), cv_host_of(ipv4(0x0A000001, 2)));
}

TEST(MemoryBudget, SizesOfTheOption) {
    struct row {
        const char* text;
        bool ok;
        std::size_t bytes;
    };
    const row rows[] = {
        {"1048576", true, 1048576},
        {"64M", true, 64u << 20},
        {"64m", true, 64u << 20},
        {"512k", true, 512u << 10},
        {"2G", true, std::size_t{2} << 30},
        {"", false, 0},
        {"M", false, 0},
        {"-1M", false, 0},
        {"64MB", false, 0},
        {"6 4M", false, 0},
        {"1T", false, 0},
        {"99999999999999999999", false, 0},
        {"17179869184G", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::size_t bytes = 0;
        EXPECT_EQ(cv_parse_memory_size(r.text, bytes), r.ok);
        if (r.ok) {
            EXPECT_EQ(bytes, r.bytes);
        }
    }
}

// The flood of the issue: one host opens many streams and sends every chunk but the first of
// each, so that each would hold a whole window. The budget holds, and a newcomer from another
// host still gets its stream and its chunks held.
TEST(MemoryBudget, AFloodOfHeldChunksStaysWithinTheBudgetAndShutsNobodyOut) {
    const std::size_t limit = 8u << 20;
    memory_budget budget(limit);
    numbered_receiver r(1, &budget);
    const std::string payload(NUMBERED_MAX_PAYLOAD, 'x');
    const uint16_t window = r.window();
    EXPECT_GE(window, 16u);
    EXPECT_LE(window, NUMBERED_RECEIVER_WINDOW);

    for (uint64_t stream = 1; stream <= 200; ++stream) {
        const sender_address from = ipv4(0x0A000001, static_cast<uint16_t>(1000 + stream));
        numbered_receiver_action welcome = r.step(from, hello(stream), T0);
        if (welcome.reply_length == 0) continue;  // the host holds the most: no room for another stream
        uint64_t token = token_of(welcome);
        for (uint64_t n = 1; n <= NUMBERED_RECEIVER_WINDOW; ++n) r.step(from, chunk(stream, token, n, payload), T0);
        ASSERT_LE(budget.used(), limit);
    }
    EXPECT_GT(r.held_chunks(), 0u);
    const std::size_t flood_streams = r.streams();

    const sender_address newcomer = ipv4(0x0A000002, 5000);
    numbered_receiver_action welcome = r.step(newcomer, hello(999), T0);
    ASSERT_EQ(welcome.outcome, numbered_outcome::welcomed);
    const uint64_t token = token_of(welcome);
    for (uint64_t n = 1; n <= 8; ++n)
        EXPECT_EQ(r.step(newcomer, chunk(999, token, n, payload), T0).outcome, numbered_outcome::held);
    numbered_receiver_action gap = r.step(newcomer, chunk(999, token, 0, payload), T0);
    EXPECT_EQ(gap.outcome, numbered_outcome::written);
    EXPECT_EQ(gap.writes.size(), 9u);
    EXPECT_LE(budget.used(), limit);
    EXPECT_LE(r.streams(), flood_streams + 1);
}

// Records of the original format take at most a quarter of the budget: beyond it a new sender is
// refused (not acknowledged) and resends later.
TEST(MemoryBudget, SenderRecordsStopAtTheirShare) {
    memory_budget budget(RECEIVER_MIN_MEMORY);
    receiver decide(RECEIVER_MAX_STRANGERS, &budget);
    const std::size_t most = decide.peers().max_records();
    EXPECT_LE(most * peer_table::RECORD_COST, RECEIVER_MIN_MEMORY / 4);
    unsigned char header[CV_HEADER_SIZE];
    cv_put_header(cv_header{1, CV_FLAG_FIRST, 1}, header);
    std::size_t accepted = 0;
    for (uint32_t i = 0; i < most + 10; ++i) {
        const sender_address from = ipv4(0x0A000000 + i, 4000);
        decide.step(from, header, sizeof header);
        receiver_action a = decide.step(from, "a", 1);
        if (a.outcome == receiver_outcome::accepted) ++accepted;
        else EXPECT_EQ(a.outcome, receiver_outcome::refused);
    }
    EXPECT_EQ(accepted, most);
    EXPECT_LE(budget.used(), budget.limit());
}

// The window follows the budget and the stream's chunks: a sixteenth of the budget in chunks of
// an Ethernet datagram until the stream sends larger ones, then in those; a whole window of the
// largest chunks held stays within that sixteenth.
TEST(MemoryBudget, TheWindowIsASixteenthOfTheBudgetInTheStreamsLargestChunks) {
    struct Case {
        std::size_t limit;
        std::size_t payload;
    };
    for (const Case c : {Case{64u << 20, 1432}, Case{64u << 20, NUMBERED_MAX_PAYLOAD}, Case{8u << 20, 1432},
                         Case{8u << 20, NUMBERED_MAX_PAYLOAD}, Case{1u << 30, 1432}}) {
        SCOPED_TRACE(std::to_string(c.limit) + " bytes, chunks of " + std::to_string(c.payload));
        memory_budget budget(c.limit);
        numbered_receiver r(1, &budget);
        const sender_address from = ipv4(0x0A000001, 1000);
        numbered_receiver_action welcome = r.step(from, hello(1), T0);
        numbered_datagram w;
        ASSERT_TRUE(numbered_decode(welcome.reply.data(), welcome.reply_length, w));
        EXPECT_EQ(w.window, r.window());
        const std::size_t ethernet = c.limit / 16 / numbered_receiver::held_chunk_cost(1432);
        EXPECT_EQ(w.window, std::min<std::size_t>(ethernet, NUMBERED_RECEIVER_WINDOW));

        const std::string payload(c.payload, 'x');
        const std::size_t before = budget.used();
        numbered_receiver_action ack = r.step(from, chunk(1, w.token, 1, payload), T0);
        numbered_datagram a;
        ASSERT_TRUE(numbered_decode(ack.reply.data(), ack.reply_length, a));
        const std::size_t chunks = c.limit / 16 / numbered_receiver::held_chunk_cost(c.payload);
        EXPECT_EQ(a.window, std::min<std::size_t>(chunks, NUMBERED_RECEIVER_WINDOW));
        for (uint64_t n = 2; n <= uint64_t{a.window} + 5; ++n) r.step(from, chunk(1, w.token, n, payload), T0);
        EXPECT_EQ(r.held_chunks(), a.window);
        EXPECT_LE(budget.used() - before, c.limit / 16);
    }
}

}  // namespace
