// How corvel -n hands its input to the numbered sender step: what the step sends after a feed
// tells whether it learnt of the end, of an input with nothing ready, or of neither (a failed read).
#include "numbered_feed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace {

// Pieces readable now; after them, more later (not ready), the end, or a failure.
struct scripted_input : byte_source {
    std::deque<std::string> pieces;
    enum { later, end, failure } after = later;

    ssize_t read(unsigned char* into, std::size_t size) override {
        if (!pieces.empty()) {
            std::string& p = pieces.front();
            std::size_t n = std::min(size, p.size());
            std::memcpy(into, p.data(), n);
            p.erase(0, n);
            if (p.empty()) pieces.pop_front();
            return static_cast<ssize_t>(n);
        }
        if (after == failure) {
            errno = EIO;
            return -1;
        }
        return 0;  // only asked when ready(): the end
    }
    bool ready() override { return !pieces.empty() || after != later; }
};

struct feed_case {
    const char* name;
    decltype(scripted_input::after) after;
    bool fed;                        // what numbered_feed returns
    bool wants_more;                 // the step still waits for input: it was not told of an end
    std::optional<bool> sends_last;  // the chunk goes out, flagged last or not; empty: held back
};

void PrintTo(const feed_case& c, std::ostream* os) { *os << c.name; }

class NumberedFeed : public testing::TestWithParam<feed_case> {};

TEST_P(NumberedFeed, TheStepLearnsTheEndOnlyFromTheEnd) {
    const feed_case& c = GetParam();
    scripted_input input;
    input.pieces = {"abc"};
    input.after = c.after;
    chunk_reader reader(input, NUMBERED_MAX_PAYLOAD);
    constexpr uint64_t kStream = 77;
    numbered_sender step(kStream, {});
    EXPECT_EQ(numbered_feed(step, reader), c.fed);
    EXPECT_EQ(step.wants_input(), c.wants_more);

    cv_clock::time_point now{};
    unsigned char out[NUMBERED_MAX_DATAGRAM];
    ASSERT_EQ(step.next(now, out).what, numbered_sender_do::send);  // the hello
    numbered_datagram welcome;
    welcome.type = numbered_type::welcome;
    welcome.stream = kStream;
    welcome.token = 5;
    welcome.window = 256;
    unsigned char bytes[NUMBERED_MAX_CONTROL];
    step.received(bytes, numbered_encode(welcome, bytes, sizeof bytes), now);

    numbered_sender_action a = step.next(now, out);
    if (!c.sends_last) {
        EXPECT_EQ(a.what, numbered_sender_do::wait) << "the chunk went before the input said what follows it";
        return;
    }
    ASSERT_EQ(a.what, numbered_sender_do::send);
    numbered_datagram data;
    ASSERT_TRUE(numbered_decode(out, a.length, data));
    EXPECT_EQ(data.type, numbered_type::data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.payload), data.length), "abc");
    EXPECT_EQ((data.flags & NUMBERED_FLAG_LAST) != 0, *c.sends_last);
}

INSTANTIATE_TEST_SUITE_P(Input, NumberedFeed,
                         testing::Values(feed_case{"MoreLater", scripted_input::later, true, true, false},
                                         feed_case{"Ended", scripted_input::end, true, false, true},
                                         feed_case{"ReadFailed", scripted_input::failure, false, true, std::nullopt}),
                         [](const testing::TestParamInfo<feed_case>& info) { return std::string(info.param.name); });

}  // namespace
