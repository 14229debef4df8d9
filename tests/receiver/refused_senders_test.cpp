// Which refused senders -v names: once per address, again only a minute later, and a bounded
// number of addresses however many a flood comes from.
#include "refused_senders.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using clock_type = refused_senders::clock;

sockaddr_storage v4(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

sockaddr_storage v6(const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

TEST(RefusedSenders, OnceAMinutePerAddressWhateverThePort) {
    refused_senders refused;
    const clock_type::time_point t0{};
    const sockaddr_storage a = v4(0xC0000209, 40000);  // 192.0.2.9
    struct Step {
        sockaddr_storage from;
        clock_type::duration at;
        bool named;
    };
    const Step steps[] = {
        {a, 0s, true},
        {a, 1s, false},
        {v4(0xC0000209, 40001), 2s, false},      // same address, another port
        {v6("::ffff:192.0.2.9", 9), 3s, false},  // the same address seen on a dual-stack socket
        {v4(0xC000020A, 40000), 4s, true},       // another address
        {v6("2001:db8::9", 40000), 5s, true},
        {a, 59s, false},
        {a, 60s, true},
        {a, 119s, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.at).count());
        EXPECT_EQ(refused.worth_a_line(s.from, t0 + s.at), s.named);
    }
}

TEST(RefusedSenders, AFloodOfAddressesIsNamedAtMostSoManyAMinute) {
    refused_senders refused;
    const clock_type::time_point t0{};
    const std::size_t most = refused_senders::MAX_ADDRESSES;
    for (uint32_t i = 0; i < most; ++i) EXPECT_TRUE(refused.worth_a_line(v4(0x0A000000 + i, 1), t0));
    EXPECT_FALSE(refused.worth_a_line(v4(0x0B000000, 1), t0 + 59s)) << "the table is full of fresh addresses";
    // A minute on, the old ones make room.
    EXPECT_TRUE(refused.worth_a_line(v4(0x0B000000, 1), t0 + 60s));
    EXPECT_TRUE(refused.worth_a_line(v4(0x0A000000, 1), t0 + 61s));
}

}  // namespace
