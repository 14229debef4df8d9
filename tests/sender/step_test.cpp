// The sender's decisions, driven with made-up replies and a made-up clock.
#include "sender.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using namespace std::chrono_literals;

namespace {

std::array<unsigned char, 8> ack(int16_t number) {
    std::array<unsigned char, 8> bytes{};
    cv_put_header({number, CV_FLAG_ACK, 8}, bytes.data());
    return bytes;
}

TEST(ReplyCovers, NumbersInWrapAroundOrder) {
    struct Case { int16_t chunk; int16_t acked; bool covers; };
    const Case cases[] = {
        {1, 1, true},            {1, 2, true},          // its own number, or a later one
        {2, 1, false},           {1, 0, false},         // a stale acknowledgement
        {1, -32768, true},                              // 32767 ahead: still forward
        {1, -32767, false},                             // 32768 ahead reads as behind
        {5, 32767, true},        {5, -32763, false},    // the same boundary, elsewhere
        {32767, 32767, true},    {32767, -32768, true}, // across the wrap, forward
        {-32768, 32767, false},                         // across the wrap, stale
        {-1, 0, true},           {0, -1, false},
        {-32768, -32768, true},  {0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << ", acknowledged " << c.acked);
        auto reply = ack(c.acked);
        EXPECT_EQ(cv_reply_covers(c.chunk, reply.data(), 8), c.covers);
    }
}

TEST(ReplyCovers, OnlyTheFirstTwoBytesCount) {
    // A 2-byte reply is enough; flags and size of a full header are not looked at.
    const unsigned char two[2] = {0x2C, 0x01};  // 300
    EXPECT_TRUE(cv_reply_covers(300, two, 2));
    EXPECT_FALSE(cv_reply_covers(301, two, 2));
    auto odd = ack(300);
    odd[2] = 0x7F;  // flags that no receiver sends
    odd[4] = 0xFF;  // and a size that is not 8
    EXPECT_TRUE(cv_reply_covers(300, odd.data(), 8));
    EXPECT_TRUE(cv_reply_covers(300, odd.data(), 3));
    std::array<unsigned char, 4088> long_reply{};
    std::memcpy(long_reply.data(), two, 2);
    EXPECT_TRUE(cv_reply_covers(300, long_reply.data(), 4088));
}

TEST(ReplyCovers, ShortRepliesAndFailedReceivesAreIgnored) {
    // A number of 0 would cover chunk 0, so these lengths are the only reason for "no".
    const unsigned char zeros[8] = {};
    EXPECT_TRUE(cv_reply_covers(0, zeros, 2));
    EXPECT_FALSE(cv_reply_covers(0, zeros, 1));
    EXPECT_FALSE(cv_reply_covers(0, zeros, 0));
    EXPECT_FALSE(cv_reply_covers(0, zeros, -1));
    EXPECT_FALSE(cv_reply_covers(0, nullptr, -1));
    EXPECT_FALSE(cv_reply_covers(0, nullptr, 0));
}

TEST(Resend, PeriodCountsFromTheLastAttempt) {
    const cv_clock::time_point sent{};  // any origin will do
    struct Case { cv_clock::duration since; bool due; std::chrono::milliseconds wait; };
    const Case cases[] = {
        {0ms, false, 100ms},
        {1us, false, 100ms},       // rounded up, never down
        {40ms, false, 60ms},
        {99ms, false, 1ms},
        {99500us, false, 1ms},     // half a millisecond left: wait 1, not 0 (no busy loop)
        {99999999ns, false, 1ms},
        {100ms, true, 0ms},
        {250ms, true, 0ms},
        {10s, true, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::chrono::nanoseconds(c.since).count() << " ns after the attempt");
        EXPECT_EQ(cv_resend_due(sent, sent + c.since), c.due);
        EXPECT_EQ(cv_resend_wait(sent, sent + c.since), c.wait);
    }
}

TEST(Resend, RepliesInBetweenDoNotMoveTheDeadline) {
    // The wait shrinks only with time: after a stale reply at 30 ms and another at 70 ms the
    // resend is still due 100 ms after the attempt, not 100 ms after either reply.
    const cv_clock::time_point sent = cv_clock::now();
    EXPECT_EQ(cv_resend_wait(sent, sent + 30ms), 70ms);
    EXPECT_EQ(cv_resend_wait(sent, sent + 70ms), 30ms);
    EXPECT_TRUE(cv_resend_due(sent, sent + 100ms));
}

TEST(Sequence, CountsOnAcrossTheWrap) {
    EXPECT_EQ(cv_next_sequence(CV_FIRST_SEQUENCE), 2);
    EXPECT_EQ(cv_next_sequence(32766), 32767);
    EXPECT_EQ(cv_next_sequence(32767), -32768);
    EXPECT_EQ(cv_next_sequence(-1), 0);
    EXPECT_EQ(cv_next_sequence(0), 1);
    // Each number is after the one before it, so the receiver takes every chunk of a long run.
    int16_t s = CV_FIRST_SEQUENCE;
    for (int i = 0; i < 70000; ++i) {
        int16_t next = cv_next_sequence(s);
        ASSERT_TRUE(cv_seq_after(next, s)) << "after chunk " << s;
        ASSERT_FALSE(cv_reply_covers(next, ack(s).data(), 8)) << "chunk " << next;
        s = next;
    }
}

}  // namespace
