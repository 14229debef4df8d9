// The receiver's report on its senders (SIGUSR1), on a made-up clock.
#include "sender_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

sockaddr_storage v4(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

TEST(SenderStats, ALinePerSenderInOrderOfFirstChunkStrangersLeftOut) {
    const sender_stats::clock::time_point t0{};
    sender_stats stats;
    EXPECT_EQ(stats.lines(t0), std::vector<std::string>{"no senders yet"});

    const sockaddr_storage a = v4("192.0.2.7", 40123), b = v4("192.0.2.7", 40124), stranger = v4("203.0.113.1", 9);
    stats.heard(b, t0);  // only a header so far: not a sender yet
    stats.heard(stranger, t0);
    EXPECT_EQ(stats.lines(t0), std::vector<std::string>{"no senders yet"});

    stats.wrote(b, 100, t0);
    stats.wrote(a, 4088, t0 + 1s);
    stats.wrote(a, 12, t0 + 2s);
    stats.heard(a, t0 + 3s);  // a resend: heard, nothing written
    stats.heard(stranger, t0 + 3s);
    EXPECT_EQ(stats.lines(t0 + 4500ms), (std::vector<std::string>{
                                            "192.0.2.7:40124: 100 bytes in 1 chunks, last heard 4.5 s ago",
                                            "192.0.2.7:40123: 4100 bytes in 2 chunks, last heard 1.5 s ago",
                                        }));
}

}  // namespace
