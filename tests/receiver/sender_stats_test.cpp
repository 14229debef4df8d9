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
    EXPECT_EQ(cv_sender_report(r.peers(), {}, t0), std::vector<std::string>{"no senders yet"});

    datagram(2, wire_header(1, CV_FLAG_FIRST, 100), t0);  // only a header so far: not a sender yet
    datagram(9, wire_header(1, CV_FLAG_FIRST, 3), t0);
    EXPECT_EQ(cv_sender_report(r.peers(), {}, t0), std::vector<std::string>{"no senders yet"});

    datagram(2, std::string(100, 'b'), t0);
    datagram(1, wire_header(1, CV_FLAG_FIRST, 4088), t0 + 1s);
    datagram(1, std::string(4088, 'a'), t0 + 1s);
    datagram(1, wire_header(2, CV_FLAG_FIRST, 20), t0 + 2s);
    datagram(1, std::string("twelve bytes") + '\0' + "skipped", t0 + 2s);  // written up to the zero
    datagram(1, wire_header(2, CV_FLAG_RESEND, 20), t0 + 3s);              // a resend: heard, nothing written
    datagram(9, "stray", t0 + 3s);                                         // not its header's length: dropped
    r.peers().wrote(v4(7), 30, t0 + 4s);                                   // not a sender of this format: no record
    const std::vector<numbered_stream_report> streams = {{v4(7), 30, 1, t0 + 4s, true}};
    EXPECT_EQ(cv_sender_report(r.peers(), streams, t0 + 4500ms),
              (std::vector<std::string>{
                  "127.0.0.1:2: 100 bytes in 1 chunks, last heard 4.5 s ago",
                  "127.0.0.1:1: 4100 bytes in 2 chunks, last heard 1.5 s ago",
                  "stream from 127.0.0.1:7: 30 bytes in 1 chunks, last heard 0.5 s ago, ended",
                  "total: 2 senders, 1 streams, 4230 bytes in 4 chunks",
              }));

    // A minute of silence forgets a sender; the others stay, in the table's order.
    EXPECT_EQ(r.peers().forget_silent(t0 + 61s), 1u);
    EXPECT_EQ(cv_sender_report(r.peers(), {}, t0 + 61s),
              (std::vector<std::string>{
                  "127.0.0.1:1: 4100 bytes in 2 chunks, last heard 58.0 s ago",
                  "total: 1 senders, 0 streams, 4100 bytes in 2 chunks",
              }));
}

// A heartbeat: the same one-line text every minute and more from a port an earlier run used. Once
// the earlier run's record is forgotten, its chunk 1 is a new sender's, written, not taken for a
// copy of the earlier one; within the minute it is still a copy.
TEST(SenderRecords, ASenderSilentForAMinuteIsForgottenAndItsNextChunkWritten) {
    const std::chrono::steady_clock::time_point t0{};
    struct row {
        std::chrono::seconds silence;
        receiver_outcome second;
    };
    for (const row& c : {row{30s, receiver_outcome::duplicate}, row{60s, receiver_outcome::accepted}}) {
        SCOPED_TRACE(c.silence.count());
        receiver r;
        std::size_t written = 0;
        auto beat = [&](std::chrono::steady_clock::time_point at) {
            r.peers().heard(v4(5), at);
            r.step(v4(5), wire_header(1, CV_FLAG_FIRST, 6).data(), CV_HEADER_SIZE);
            receiver_action a = r.step(v4(5), "alive\n", 6);
            if (a.outcome == receiver_outcome::accepted) {
                r.peers().wrote(v4(5), a.write_length, at);
                ++written;
            }
            return a.outcome;
        };
        // Other senders keep the receiver busy meanwhile; they are forgotten on their own time.
        for (int i = 0; i < 3; ++i) r.peers().add(v4(static_cast<uint16_t>(100 + i)), t0 + 10s * i);
        EXPECT_EQ(beat(t0), receiver_outcome::accepted);
        r.peers().forget_silent(t0 + c.silence);
        EXPECT_EQ(beat(t0 + c.silence), c.second);
        EXPECT_EQ(r.peers().find(v4(5)) >= 0, true);
        EXPECT_EQ(written, c.second == receiver_outcome::accepted ? 2u : 1u);
    }
}

}  // namespace
