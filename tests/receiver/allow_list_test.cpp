// Networks for -a: what parses, and which senders each one holds.
#include "allow_list.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

sockaddr_storage address(const std::string& text, uint16_t port = 40123) {
    sockaddr_storage s{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&s, &v4, sizeof v4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&s, &v6, sizeof v6);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return s;
}

TEST(AllowList, MalformedNetworksAreRefused) {
    for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8x",
                             "10.0.0.0/033", "10.0.0.0/4294967304", "10.0.0.0/ 8", "10.0.0", "10.0.0.256",
                             "example.com", "2001:db8::/129", "2001:db8:::1", "10.0.0.0/8/8", " 10.0.0.0/8"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cv_parse_network(text));
        allow_list list;
        EXPECT_FALSE(list.add(text));
        EXPECT_TRUE(list.empty());
    }
}

// A prefix is read by its value however it is written.
TEST(AllowList, LeadingZerosInAPrefixChangeNothing) {
    for (const char* text : {"10.0.0.0/8", "10.0.0.0/08", "10.0.0.0/0008", "10.0.0.0/0000000000000008"}) {
        SCOPED_TRACE(text);
        auto network = cv_parse_network(text);
        ASSERT_TRUE(network);
        EXPECT_EQ(network->prefix, 8u);
    }
    auto whole = cv_parse_network("2001:db8::1/00128");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->prefix, 128u);
}

// Which networks a socket bound to each kind of address can ever match.
TEST(AllowList, NetworksTheBoundFamilyCanNeverMatch) {
    struct Case {
        const char* bound;
        const char* network;
        bool reachable;
    };
    const Case cases[] = {
        {"0.0.0.0", "10.0.0.0/8", true},
        {"0.0.0.0", "2001:db8::/32", false},
        {"127.0.0.1", "::/0", false},
        {"127.0.0.1", "::ffff:127.0.0.1", false},  // an IPv4 socket's senders are never written so
        {"::", "127.0.0.1", true},                 // both families
        {"::", "::1", true},
        {"::1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "::/0", true},
        {"::1", "::ffff:0:0/96", false},
        {"::1", "::ffff:10.0.0.0/104", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},  // IPv4 senders only
        {"::ffff:127.0.0.1", "::/0", true},
        {"::ffff:127.0.0.1", "::ffff:0:0/96", true},
        {"::ffff:127.0.0.1", "2001:db8::/32", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " on " + c.bound);
        auto network = cv_parse_network(c.network);
        ASSERT_TRUE(network);
        EXPECT_EQ(cv_network_reachable(*network, address(c.bound)), c.reachable);
    }
    allow_list list;
    ASSERT_TRUE(list.add("10.0.0.0/8"));
    ASSERT_TRUE(list.add("2001:db8::/032"));
    EXPECT_EQ(list.unreachable(address("::")), nullptr);
    ASSERT_NE(list.unreachable(address("0.0.0.0")), nullptr);
    EXPECT_EQ(*list.unreachable(address("0.0.0.0")), "2001:db8::/032") << "named as given";
}

TEST(AllowList, PrefixBoundaries) {
    struct Case {
        const char* network;
        const char* sender;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"192.0.2.7", "192.0.2.7", true},  // no prefix: the one address
        {"192.0.2.7", "192.0.2.6", false},
        {"192.0.2.7/32", "192.0.2.8", false},
        {"192.0.2.128/25", "192.0.2.200", true},  // a prefix that ends inside a byte
        {"192.0.2.128/25", "192.0.2.127", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits beyond the prefix do not count
        {"0.0.0.0/0", "203.0.113.1", true},
        {"0.0.0.0/0", "::1", false},  // an IPv4 network holds no IPv6 sender
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},
        {"::/0", "10.0.0.1", false},  // nor an IPv6 network a plain IPv4 one
        // IPv4 senders on a dual-stack socket: IPv4-mapped, matched as IPv4 ...
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        // ... and as written by an IPv6 network that covers them.
        {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " holds " + c.sender);
        auto network = cv_parse_network(c.network);
        ASSERT_TRUE(network);
        EXPECT_EQ(cv_network_contains(*network, address(c.sender)), c.inside);
    }
}

TEST(AllowList, AnEmptyListAllowsEveryoneAndSeveralNetworksAnyOfThem) {
    allow_list list;
    EXPECT_TRUE(list.allows(address("203.0.113.9")));
    ASSERT_TRUE(list.add("10.0.0.0/8"));
    ASSERT_TRUE(list.add("2001:db8::/32"));
    EXPECT_TRUE(list.allows(address("10.0.0.1")));
    EXPECT_TRUE(list.allows(address("2001:db8::5")));
    EXPECT_FALSE(list.allows(address("203.0.113.9")));
    EXPECT_FALSE(list.allows(address("::1")));
}

}  // namespace
