// The receiver's report on its senders (SIGUSR1), on a made-up clock.
#include "receiver.h"
#include "sender_stats.h"

#include "cvtest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using cvtest::wire_header;

sender_address v4(uint16_t port) {
    sockaddr_storage s;
    std::memset(&s, port, sizeof s);  // past the sockaddr_in, whatever the stack held
    sockaddr_in a = cvtest::loopback(port);
    std::memcpy(&s, &a, sizeof a);
    return cv_sender_address(s, sizeof a);
}

TEST(SenderReport, ALinePerSenderInOrderOfFirstChunkStrangersLeftOut) {
    const std::chrono::steady_clock::time_point t0{};
    receiver r;
    // One datagram as the server's loop handles it.
    auto datagram = [&r](uint16_t port, const std::string& bytes, std::chrono::steady_clock::time_point at) {
        r.peers().heard(v4(port), at);
        receiver_action a = r.step(v4(port), bytes.data(), bytes.size());
        if (a.outcome == receiver_outcome::accepted) r.peers().wrote(v4(port), a.write_length, at);
    };
    EXPECT_EQ(cv_sender_report(r.peers(), t0), std::vector<std::string>{"no senders yet"});

    datagram(2, wire_header(1, CV_FLAG_FIRST, 100), t0);  // only a header so far: not a sender yet
    datagram(9, wire_header(1, CV_FLAG_FIRST, 3), t0);
    EXPECT_EQ(cv_sender_report(r.peers(), t0), std::vector<std::string>{"no senders yet"});

    datagram(2, std::string(100, 'b'), t0);
    datagram(1, wire_header(1, CV_FLAG_FIRST, 4088), t0 + 1s);
    datagram(1, std::string(4088, 'a'), t0 + 1s);
    datagram(1, wire_header(2, CV_FLAG_FIRST, 20), t0 + 2s);
    datagram(1, std::string("twelve bytes") + '\0' + "skipped", t0 + 2s);  // written up to the zero
    datagram(1, wire_header(2, CV_FLAG_RESEND, 20), t0 + 3s);  // a resend: heard, nothing written
    datagram(9, "stray", t0 + 3s);                               // not its header's length: dropped
    r.peers().wrote(v4(7), 30, t0 + 4s);  // a chunk of the numbered format makes a sender too
    EXPECT_EQ(cv_sender_report(r.peers(), t0 + 4500ms), (std::vector<std::string>{
                                                             "127.0.0.1:2: 100 bytes in 1 chunks, last heard 4.5 s ago",
                                                             "127.0.0.1:1: 4100 bytes in 2 chunks, last heard 1.5 s ago",
                                                             "127.0.0.1:7: 30 bytes in 1 chunks, last heard 0.5 s ago",
                                                         }));
}

}  // namespace
