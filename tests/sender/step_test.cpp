// The sender's decisions, driven with made-up replies and a made-up clock.
#include "sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::array<unsigned char, 8> ack(int16_t number) {
    std::array<unsigned char, 8> bytes{};
    cv_put_header({number, CV_FLAG_ACK, 8}, bytes.data());
    return bytes;
}

TEST(ReplyCovers, NumbersInWrapAroundOrder) {
    struct Case {
        int16_t chunk;
        int16_t acked;
        bool covers;
    };
    const Case cases[] = {
        {1, 1, true},           {1, 2, true},           // its own number, or a later one
        {2, 1, false},          {1, 0, false},          // a stale acknowledgement
        {1, -32768, true},                              // 32767 ahead: still forward
        {1, -32767, false},                             // 32768 ahead reads as behind
        {5, 32767, true},       {5, -32763, false},     // the same boundary, elsewhere
        {32767, 32767, true},   {32767, -32768, true},  // across the wrap, forward
        {-32768, 32767, false},                         // across the wrap, stale
        {-1, 0, true},          {0, -1, false},        {-32768, -32768, true}, {0, 0, true},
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

// One chunk through the step, with the clock in the test's hands.
class Step : public testing::Test {
protected:
    explicit Step(sender_limits limits = {}) : s(limits) {}

    sender_action start(const std::string& bytes) {
        taken = s.start_chunk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return sender_action{sender_do::send};
    }
    sender_action nothing_at(cv_clock::duration t) { return s.received(nullptr, -1, t0 + t); }
    sender_action reply_at(cv_clock::duration t, int16_t number) { return s.received(ack(number).data(), 8, t0 + t); }
    cv_header header() const { return get_header(s.header().data()); }

    const cv_clock::time_point t0 = cv_clock::now();
    sender s;
    std::size_t taken = 0;
};

TEST_F(Step, ResendsAPeriodAfterTheLastAttemptWhateverArrivesMeanwhile) {
    start("hello");
    EXPECT_EQ(header().flags, CV_FLAG_FIRST);
    sender_action a = s.sent(t0);
    EXPECT_EQ(header().flags, CV_FLAG_RESEND) << "every later attempt";
    EXPECT_EQ(a.what, sender_do::wait);
    EXPECT_EQ(a.wait, 100ms);
    struct Case {
        cv_clock::duration at;
        bool reply;
        sender_do what;
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {1us, false, sender_do::wait, 100ms},  // rounded up, never down
        {30ms, true, sender_do::wait, 70ms},   // a stale acknowledgement moves nothing
        {70ms, true, sender_do::wait, 30ms},
        {99500us, false, sender_do::wait, 1ms},  // half a millisecond left: wait 1, not 0 (no busy loop)
        {100ms, false, sender_do::send, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::chrono::nanoseconds(c.at).count() << " ns after the attempt");
        a = c.reply ? reply_at(c.at, 0) : nothing_at(c.at);
        EXPECT_EQ(a.what, c.what);
        if (c.what == sender_do::wait) {
            EXPECT_EQ(a.wait, c.wait);
        }
        EXPECT_FALSE(a.notice);
    }
    a = s.sent(t0 + 100ms);
    EXPECT_EQ(a.wait, 100ms) << "counted from the resend";
    EXPECT_EQ(s.totals().retransmissions, 1u);
    EXPECT_EQ(header().sequence_nr, 1);
    EXPECT_EQ(header().size, 5);
}

TEST_F(Step, AnAcknowledgementOfTheChunkOrALaterOneMovesOn) {
    start("one");
    s.sent(t0);
    EXPECT_EQ(reply_at(1ms, 1).what, sender_do::next_chunk);
    EXPECT_EQ(s.sequence_nr(), 2);
    start("two");
    EXPECT_EQ(header().flags, CV_FLAG_FIRST);
    EXPECT_EQ(header().sequence_nr, 2);
    s.sent(t0 + 2ms);
    EXPECT_EQ(reply_at(3ms, 1).what, sender_do::wait);
    EXPECT_EQ(reply_at(4ms, 7).what, sender_do::next_chunk);
    EXPECT_EQ(s.totals().chunks, 2u);
    EXPECT_EQ(s.totals().bytes, 6u);
    EXPECT_EQ(s.totals().retransmissions, 0u);
}

TEST_F(Step, SaysOnceThatTheReceiverIsSilent) {
    start("hi");
    sender_action a = s.sent(t0);
    int notices = 0;
    cv_clock::duration now{};
    for (int round = 0; round < 200 && a.what != sender_do::give_up; ++round) {
        if (a.notice) {
            ++notices;
            EXPECT_GE(now, CV_NOTICE_AFTER);
            EXPECT_LT(now, CV_NOTICE_AFTER + 1ms);
        }
        if (a.what == sender_do::send) {
            a = s.sent(t0 + now);
        } else {
            now += a.wait;
            a = nothing_at(now);
        }
    }
    EXPECT_EQ(notices, 1);
    EXPECT_GE(now, 10s) << "it never gives up by default";
}

class GiveUpStep : public Step {
protected:
    GiveUpStep() : Step(sender_limits{CV_NOTICE_AFTER, 1500ms}) {}
};

TEST_F(GiveUpStep, GivesUpOnlyAfterItsTimeWithoutAnAcknowledgement) {
    start("one");
    s.sent(t0);
    EXPECT_EQ(nothing_at(1400ms).what, sender_do::send);
    s.sent(t0 + 1400ms);
    EXPECT_EQ(reply_at(1450ms, 1).what, sender_do::next_chunk);
    start("two");  // the clock starts again with this chunk's first attempt
    s.sent(t0 + 1460ms);
    sender_action a = nothing_at(2900ms);
    EXPECT_EQ(a.what, sender_do::send);
    a = s.sent(t0 + 2900ms);
    EXPECT_EQ(a.wait, 60ms) << "the wait ends when the give-up time does";
    EXPECT_EQ(nothing_at(2959ms).what, sender_do::wait);
    EXPECT_EQ(nothing_at(2960ms).what, sender_do::give_up);
}

// Offers `input` to the step in reads of at most CV_MAX_CHUNK bytes, as corvel does, each chunk
// acknowledged at once; returns the chunks taken.
std::vector<std::string> chunks_of(const std::string& input, std::size_t read_size = CV_MAX_CHUNK) {
    sender s;
    std::vector<std::string> chunks;
    std::size_t at = 0;
    cv_clock::time_point now{};
    while (at < input.size()) {
        std::size_t length = std::min(read_size, input.size() - at);
        std::size_t take = s.start_chunk(reinterpret_cast<const unsigned char*>(input.data() + at), length);
        chunks.push_back(input.substr(at, take));
        at += take;
        s.sent(now);
        auto reply = ack(s.sequence_nr());
        s.received(reply.data(), 8, now);
    }
    return chunks;
}

TEST(StepChunks, NoChunkRepeatsOneOfTheRecentOnesAndTheStreamStaysTheSame) {
    std::string yes;
    while (yes.size() < (1u << 20)) yes += "y\n";
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    // Short reads soon run out of fresh cuts: such a chunk goes whole, and the receiver takes it
    // at its second attempt.
    struct Case {
        const char* name;
        std::string input;
        std::size_t read_size;
        bool may_repeat;
    };
    const Case cases[] = {
        {"yes", yes, CV_MAX_CHUNK, false},
        {"yes, read in odd sizes", yes, 1001, false},
        {"the same short line, read by read", yes.substr(0, 400), 2, true},
        {"one byte over and over", std::string(100, 'z'), 1, true},
        {"text that never repeats", text, CV_MAX_CHUNK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> chunks = chunks_of(c.input, c.read_size);
        std::string joined;
        std::size_t repeats = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            joined += chunks[i];
            for (std::size_t back = 1; back <= CV_RECENT_CHUNKS && back <= i; ++back)
                if (chunks[i - back] == chunks[i]) ++repeats;
        }
        EXPECT_EQ(joined, c.input);
        if (c.read_size == 1) {
            EXPECT_EQ(chunks.size(), c.input.size()) << "a single byte cannot be cut: it goes whole";
        }
        if (!c.may_repeat) {
            EXPECT_EQ(repeats, 0u);
        }
        // Reads of whole lines stay whole lines: a repeat's shorter cut falls at a line's end.
        if (c.input == yes && c.read_size == CV_MAX_CHUNK) {
            for (const std::string& chunk : chunks) ASSERT_EQ(chunk.back(), '\n');
        }
        if (c.read_size == CV_MAX_CHUNK) {
            // Cuts cost bytes, not many chunks: a chunk like one of the last CV_LATE_CHUNKS acknowledged
            // within seconds is cut 2 bytes shorter than the last such cut, so `yes`'s first MiB
            // takes 7% more chunks (at most one extra chunk in 10).
            std::size_t fewest = (c.input.size() + CV_MAX_CHUNK - 1) / CV_MAX_CHUNK;
            EXPECT_LE(chunks.size(), fewest + fewest / 10 + 1);
        }
    }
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
