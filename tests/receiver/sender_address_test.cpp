// How a sender is named in messages and in output file names.
#include "sender_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

const siphash_key kKey{7}, kOtherKey{8};

sockaddr_storage v4(const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

sockaddr_storage v6(const char* text, uint16_t port, uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

TEST(SenderAddress, LabelsAndFileNames) {
    struct Case {
        sockaddr_storage address;
        const char* label;
        const char* file;
    };
    const Case cases[] = {
        {v4("127.0.0.1", 40123), "127.0.0.1:40123", "127.0.0.1_40123.txt"},
        {v4("192.0.2.7", 1), "192.0.2.7:1", "192.0.2.7_1.txt"},
        {v6("::1", 65535), "[::1]:65535", "0--1_65535.txt"},
        {v6("::", 7), "[::]:7", "0--_7.txt"},
        {v6("::1.2.3.4", 7), "[::1.2.3.4]:7", "0--1.2.3.4_7.txt"},
        {v6("2001:db8::", 7), "[2001:db8::]:7", "2001-db8--_7.txt"},
        {v6("2001:db8::1", 40123), "[2001:db8::1]:40123", "2001-db8--1_40123.txt"},
        {v6("fe80::1", 5, 2), "[fe80::1%2]:5", "fe80--1+2_5.txt"},
        // An IPv4 sender on a dual-stack socket is named as IPv4.
        {v6("::ffff:192.0.2.7", 40123), "192.0.2.7:40123", "192.0.2.7_40123.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cv_sender_label(c.address), c.label);
        EXPECT_EQ(cv_sender_file_name(cv_sender_address(c.address, sizeof c.address)), c.file);
    }
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_EQ(cv_sender_label(unknown), "?");
    EXPECT_EQ(cv_sender_file_name(cv_sender_address(unknown, sizeof unknown)), "");
}

// Names are made only of harmless characters, begin with none that a tool takes for an option or a
// hidden file, and never collide for different senders.
TEST(SenderAddress, FileNamesAreSafeAndDistinct) {
    const sockaddr_storage senders[] = {v4("10.0.0.1", 1),
                                        v4("10.0.0.11", 1),
                                        v4("10.0.0.1", 11),
                                        v6("::a", 1),
                                        v6("::1", 1),
                                        v6("::", 1),
                                        v6("::a:0", 1),
                                        v6("a::", 1),
                                        v6("fe80::1", 1, 1),
                                        v6("fe80::1", 1, 11),
                                        v6("fe80::1", 1),
                                        v6("::1.2.3.4", 1),
                                        v6("::ffff:10.0.0.1", 2),
                                        v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)};
    std::set<std::string> names;
    for (const sockaddr_storage& s : senders) {
        std::string name = cv_sender_file_name(cv_sender_address(s, sizeof s));
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef.-+_tx"), std::string::npos);
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(name[0])));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(senders));
}

// `address` as a receive fills it in: `length` bytes written over storage full of `junk`.
sender_address received(const sockaddr_storage& address, socklen_t length, unsigned char junk) {
    sockaddr_storage storage;
    std::memset(&storage, junk, sizeof storage);
    std::memcpy(&storage, &address, length);
    return cv_sender_address(storage, length);
}

// One sender is one value whatever the stack held past the bytes the kernel wrote; any field
// that tells senders apart makes another.
TEST(SenderAddress, EqualAndHashedOnTheMeaningfulFieldsOnly) {
    constexpr socklen_t in4 = sizeof(sockaddr_in), in6 = sizeof(sockaddr_in6);
    const sender_address a = received(v4("192.0.2.7", 40123), in4, 0x00);
    EXPECT_EQ(a.family, AF_INET);
    for (unsigned char junk : {0x01, 0x5A, 0xFF}) {
        sender_address again = received(v4("192.0.2.7", 40123), in4, junk);
        EXPECT_EQ(again, a) << "junk " << int(junk);
        EXPECT_EQ(again.hash(kKey), a.hash(kKey));
    }
    // A dual-stack socket reports the same IPv4 sender mapped; a flow label is no part of a sender.
    EXPECT_EQ(received(v6("::ffff:192.0.2.7", 40123), in6, 0xA5), a);
    sockaddr_storage flowing = v6("2001:db8::1", 9);
    reinterpret_cast<sockaddr_in6*>(&flowing)->sin6_flowinfo = htonl(0x12345);
    EXPECT_EQ(received(flowing, in6, 0x11), received(v6("2001:db8::1", 9), in6, 0x22));

    const sender_address others[] = {
        received(v4("192.0.2.7", 40124), in4, 0),   received(v4("192.0.2.8", 40123), in4, 0),
        received(v6("::192.0.2.7", 40123), in6, 0), received(v6("fe80::1", 40123, 2), in6, 0),
        received(v6("fe80::1", 40123, 3), in6, 0),
    };
    std::set<std::size_t> hashes{a.hash(kKey)};
    for (const sender_address& other : others) {
        SCOPED_TRACE(cv_sender_label(other));
        EXPECT_NE(other, a);
        hashes.insert(other.hash(kKey));
    }
    EXPECT_EQ(hashes.size(), std::size(others) + 1);
    EXPECT_NE(a.hash(kKey), a.hash(kOtherKey)) << "the key takes part";
}

// A record shorter than its family's is no address (and never reads past what was written); the
// socket address made back from a value is the one it came from.
TEST(SenderAddress, ShortRecordsAndTheWayBack) {
    sockaddr_storage short4 = v4("192.0.2.7", 1);
    EXPECT_EQ(received(short4, sizeof(sockaddr_in) - 1, 0x5A).family, AF_UNSPEC);
    EXPECT_EQ(received(v6("::1", 1), sizeof(sockaddr_in6) - 4, 0x5A).family, AF_UNSPEC);
    EXPECT_EQ(cv_sender_label(received(short4, 0, 0x5A)), "?");

    for (const sockaddr_storage& s : {v4("192.0.2.7", 1), v6("fe80::1", 5, 2)}) {
        socklen_t length = 0;
        sockaddr_storage back = cv_sender_address(s, sizeof s).to_sockaddr(&length);
        EXPECT_EQ(length, s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
    }
}

}  // namespace
