// How a sender is named in messages and in output file names.
#include "sender_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <set>
#include <string>

namespace {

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
        {v6("::1", 65535), "[::1]:65535", "--1_65535.txt"},
        {v6("2001:db8::1", 40123), "[2001:db8::1]:40123", "2001-db8--1_40123.txt"},
        {v6("fe80::1", 5, 2), "[fe80::1%2]:5", "fe80--1+2_5.txt"},
        // An IPv4 sender on a dual-stack socket is named as IPv4.
        {v6("::ffff:192.0.2.7", 40123), "192.0.2.7:40123", "192.0.2.7_40123.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cv_sender_label(c.address), c.label);
        EXPECT_EQ(cv_sender_file_name(c.address), c.file);
    }
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_EQ(cv_sender_label(unknown), "?");
    EXPECT_EQ(cv_sender_file_name(unknown), "");
}

// Names are made only of harmless characters and never collide for different senders.
TEST(SenderAddress, FileNamesAreSafeAndDistinct) {
    const sockaddr_storage senders[] = {
        v4("10.0.0.1", 1),   v4("10.0.0.11", 1),   v4("10.0.0.1", 11),      v6("::a", 1),
        v6("::a:0", 1),      v6("a::", 1),         v6("fe80::1", 1, 1),     v6("fe80::1", 1, 11),
        v6("fe80::1", 1),    v6("::1.2.3.4", 1),   v6("::ffff:10.0.0.1", 2), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)};
    std::set<std::string> names;
    for (const sockaddr_storage& s : senders) {
        std::string name = cv_sender_file_name(s);
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef.-+_tx"), std::string::npos);
        EXPECT_NE(name[0], '.');
        names.insert(name);
    }
    EXPECT_EQ(names.size(), std::size(senders));
}

}  // namespace
