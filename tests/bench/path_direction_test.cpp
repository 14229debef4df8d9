// One direction of the emulated path on a made-up clock: the delay, the bottleneck's rate and its
// drop-tail queue, the loss rate and the jitter are what the benches' figures are read against.
#include "path_direction.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using pathemu::direction_settings;
using pathemu::nanos;
using pathemu::packet_fate;
using pathemu::path_direction;

TEST(PathDirection, DelaysEveryPacketByTheOneWayDelay) {
    path_direction d({.delay = 10ms}, 1);
    for (nanos at : {nanos{0}, nanos{1ms}, nanos{1ms}, nanos{37ms}}) {
        const auto v = d.admit(at, 1500);
        ASSERT_EQ(v.fate, packet_fate::pass);
        EXPECT_EQ(v.deliver_at, at + 10ms);
    }
}

// 1250 bytes at 1 Mbit/s take 10 ms: of a burst, the bucket's depth (one packet here) leaves at
// once, then one packet every 10 ms; an idle line refills the bucket.
TEST(PathDirection, TheBottleneckSpacesPacketsAtItsRate) {
    path_direction d({.delay = 5ms, .rate_bps = 1'000'000, .queue_packets = 100, .burst_bytes = 1250}, 1);
    for (int i = 0; i < 5; ++i) {
        const auto v = d.admit(nanos{0}, 1250);
        ASSERT_EQ(v.fate, packet_fate::pass);
        EXPECT_EQ(v.deliver_at, nanos{5ms} + i * nanos{10ms}) << "packet " << i;
    }
    EXPECT_EQ(d.admit(nanos{1s}, 1250).deliver_at, nanos{1s} + 5ms);
}

// Drop-tail: with 3 places, of 10 packets arriving together 1 leaves at once, 3 wait and 6 are
// dropped; once one has left, there is room for one more.
TEST(PathDirection, AFullQueueDropsWhatArrives) {
    path_direction d({.rate_bps = 1'000'000, .queue_packets = 3}, 1);
    int passed = 0, dropped = 0;
    for (int i = 0; i < 10; ++i) {
        const auto fate = d.admit(nanos{0}, 1250).fate;
        passed += fate == packet_fate::pass;
        dropped += fate == packet_fate::queue_full;
    }
    EXPECT_EQ(passed, 4);
    EXPECT_EQ(dropped, 6);
    EXPECT_EQ(d.queued(nanos{0}), 3u);
    EXPECT_EQ(d.admit(nanos{10ms}, 1250).fate, packet_fate::pass);
    EXPECT_EQ(d.admit(nanos{10ms}, 1250).fate, packet_fate::queue_full);
}

TEST(PathDirection, LosesTheSetShareAndTheSameOnesForTheSameSeed) {
    constexpr int packets = 100'000;
    path_direction d({.loss = 0.01}, 7), again({.loss = 0.01}, 7);
    int lost = 0;
    for (int i = 0; i < packets; ++i) {
        const auto fate = d.admit(nanos{i}, 100).fate;
        EXPECT_EQ(again.admit(nanos{i}, 100).fate, fate);
        lost += fate == packet_fate::lost;
    }
    // 1000 expected, standard deviation 31.5: four of them either way.
    EXPECT_NEAR(lost, 1000, 126);
}

// Packets further apart than the jitter's range take any delay in it; packets closer together
// keep their order, as on one link, some of them held back behind the one before.
TEST(PathDirection, JitterStaysInItsRangeAndNeverReorders) {
    for (nanos spacing : {nanos{5ms}, nanos{100us}}) {
        path_direction d({.delay = 10ms, .jitter = 2ms}, 3);
        nanos last{0}, lowest = 1h, highest{0};
        for (int i = 0; i < 10'000; ++i) {
            const nanos at = i * spacing;
            const nanos took = d.admit(at, 100).deliver_at - at;
            ASSERT_GE(at + took, last) << "packet " << i << " overtook the one before";
            last = at + took;
            lowest = std::min(lowest, took);
            highest = std::max(highest, took);
        }
        EXPECT_GE(lowest, 8ms);
        EXPECT_LE(highest, 12ms);
        if (spacing > 4ms) {
            EXPECT_LT(lowest, 8100us);
            EXPECT_GT(highest, 11900us);
        }
    }
}

}  // namespace
