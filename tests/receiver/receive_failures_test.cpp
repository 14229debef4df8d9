// What the receiver's loop makes of a failed receive, on a made-up clock.
#include "receive_failures.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace std::chrono_literals;
using S = receive_step;

TEST(ReceiveFailures, EachErrorByWhatItSays) {
    const receive_failures::clock::time_point t0{};
    struct Case {
        int error;
        receive_step step;
        bool say;
    } cases[] = {
        {EINTR, S::retry, false},        {EAGAIN, S::retry, false},      {ECONNREFUSED, S::retry, false},
        {EHOSTUNREACH, S::retry, false}, {ENETUNREACH, S::retry, false}, {ECONNRESET, S::retry, false},
        {ENOMEM, S::pause, true},        {ENOBUFS, S::pause, true},      {EBADF, S::stop, true},
        {ENOTSOCK, S::stop, true},       {EFAULT, S::stop, true},        {EINVAL, S::stop, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        receive_failures failures;
        receive_verdict v = failures.failed(c.error, t0);
        EXPECT_EQ(v.step, c.step);
        EXPECT_EQ(v.say, c.say);
    }
}

// Short of memory: said once per spell, paused after each failure, given up once it has lasted
// RECEIVE_GIVE_UP; other retried errors within a spell neither end it nor are said.
TEST(ReceiveFailures, ASpellOfMemoryShortageIsSaidOnceAndEndsTheReceiverOnlyWhenItLasts) {
    const receive_failures::clock::time_point t0{};
    receive_failures failures;
    EXPECT_TRUE(failures.failed(ENOMEM, t0).say);
    EXPECT_FALSE(failures.failed(ENOBUFS, t0 + 1s).say);
    EXPECT_EQ(failures.failed(EINTR, t0 + 2s).step, S::retry);
    receive_verdict late = failures.failed(ENOMEM, t0 + RECEIVE_GIVE_UP - 1ms);
    EXPECT_EQ(late.step, S::pause);
    EXPECT_FALSE(late.say);
    receive_verdict last = failures.failed(ENOMEM, t0 + RECEIVE_GIVE_UP);
    EXPECT_EQ(last.step, S::stop);
    EXPECT_TRUE(last.say);

    // A success ends the spell: the next one is said again and has its own time.
    receive_failures again;
    again.failed(ENOMEM, t0);
    again.succeeded();
    receive_verdict fresh = again.failed(ENOMEM, t0 + RECEIVE_GIVE_UP);
    EXPECT_EQ(fresh.step, S::pause);
    EXPECT_TRUE(fresh.say);
}

}  // namespace
