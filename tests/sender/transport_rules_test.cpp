// The numbered sender's transport rules on a made-up clock: the round trip (RFC 9002 5), the
// congestion window (RFC 9002 7, RFC 9438), pacing (RFC 9002 7.7), the path's datagram size
// (RFC 8899), and in the step itself loss detection, the probe timeout and persistent congestion
// (RFC 9002 6, 7.6).
#include "congestion.h"
#include "numbered_sender.h"
#include "pacer.h"
#include "path_mtu.h"
#include "rtt_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using us = std::chrono::microseconds;
constexpr rtt_clock::time_point t0{};

TEST(RttEstimator, SamplesAsRfc9002Section5) {
    struct Case {
        const char* name;
        std::vector<us> samples;
        us min, smoothed, rttvar, pto, loss_delay;
    };
    const Case cases[] = {
        {"no sample: kInitialRtt", {}, 0us, 100000us, 50000us, 300000us, 112500us},
        {"first sample", {100000us}, 100000us, 100000us, 50000us, 300000us, 112500us},
        {"a shorter one", {100000us, 60000us}, 60000us, 95000us, 47500us, 285000us, 106875us},
        // The loss delay follows the latest sample when it is the longer.
        {"a longer one", {100000us, 200000us}, 100000us, 112500us, 62500us, 362500us, 225000us},
        // On loopback the timer granularity is the floor of both.
        {"200 us", {200us}, 200us, 200us, 100us, 1200us, 1000us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtt_estimator rtt;
        for (us s : c.samples) rtt.update(s);
        EXPECT_EQ(rtt.sampled(), !c.samples.empty());
        EXPECT_EQ(rtt.min_rtt(), c.min);
        EXPECT_EQ(rtt.smoothed_rtt(), c.smoothed);
        EXPECT_EQ(rtt.rttvar(), c.rttvar);
        EXPECT_EQ(rtt.pto_base(), c.pto);
        EXPECT_EQ(rtt.loss_delay(), c.loss_delay);
    }
}

constexpr std::size_t kMss = 1000;

// Sends `count` datagrams of kMss at `at`.
void send(congestion_controller& cc, int count) {
    for (int i = 0; i < count; ++i) cc.on_packet_sent(kMss);
}

TEST(Congestion, SlowStartGrowsByBytesAcknowledgedWhileTheWindowLimits) {
    struct Case {
        const char* name;
        int sent;                 // datagrams sent in the round
        std::size_t acked_bytes;  // each acknowledged datagram's size
        std::size_t cwnd;         // after the round is acknowledged
    };
    const Case cases[] = {
        {"a full window: doubled", 10, kMss, 20000},
        // In slow start the window grows while it is at most twice what is in flight.
        {"half a window", 5, kMss, 11000},
        {"a quarter: not limited, no growth", 2, kMss, 10000},
        // Growth is by bytes, not per datagram: a window of small datagrams adds its bytes.
        {"small datagrams", 100, 100, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        congestion_controller cc(kMss);
        EXPECT_EQ(cc.cwnd(), 10 * kMss) << "initial window (RFC 9002 7.2)";
        for (int i = 0; i < c.sent; ++i) cc.on_packet_sent(c.acked_bytes);
        for (int i = 0; i < c.sent; ++i) cc.on_packet_acked(c.acked_bytes, t0, t0 + 10ms, 10ms);
        cc.on_ack_done();
        EXPECT_EQ(cc.cwnd(), c.cwnd);
        EXPECT_EQ(cc.bytes_in_flight(), 0u);
    }
}

TEST(Congestion, OneReductionPerRecoveryPeriodAndPersistentCongestion) {
    congestion_controller cc(kMss);
    send(cc, 10);
    for (int i = 0; i < 10; ++i) cc.on_packet_acked(kMss, t0, t0 + 10ms, 10ms);
    cc.on_ack_done();
    ASSERT_EQ(cc.cwnd(), 20000u);
    send(cc, 20);
    // A loss: beta_cubic = 0.7 (RFC 9438 4.6).
    cc.on_packets_lost(kMss, t0 + 10ms, false, t0 + 20ms);
    EXPECT_EQ(cc.cwnd(), 14000u);
    EXPECT_FALSE(cc.in_slow_start());
    // Another loss of a datagram sent before the reduction: the same event.
    cc.on_packets_lost(kMss, t0 + 15ms, false, t0 + 25ms);
    EXPECT_EQ(cc.cwnd(), 14000u);
    // An acknowledgement of a datagram sent before the reduction does not grow the window.
    cc.on_packet_acked(kMss, t0 + 15ms, t0 + 26ms, 10ms);
    EXPECT_EQ(cc.cwnd(), 14000u);
    // A datagram sent after it, lost: a new event.
    cc.on_packets_lost(kMss, t0 + 21ms, false, t0 + 40ms);
    EXPECT_EQ(cc.cwnd(), 9800u);
    // Persistent congestion: the minimum window, then slow start again.
    cc.on_packets_lost(kMss, t0 + 41ms, true, t0 + 500ms);
    EXPECT_EQ(cc.cwnd(), 2 * kMss);
    EXPECT_TRUE(cc.in_slow_start());
    cc.on_ack_done();
    send(cc, 2);
    cc.on_packet_acked(kMss, t0 + 510ms, t0 + 520ms, 10ms);
    cc.on_packet_acked(kMss, t0 + 510ms, t0 + 520ms, 10ms);
    EXPECT_EQ(cc.cwnd(), 4 * kMss);
}

// CUBIC's curve after a loss at 100 datagrams, a window acknowledged per 100 ms round trip: a
// concave climb back toward 100 that levels off at K = cbrt(100 x 0.3 / 0.4) = 4.2 s, then a
// convex probe beyond it (RFC 9438 4.2 to 4.5).
TEST(Congestion, CubicReturnsToItsLastPeakAfterKThenProbesBeyond) {
    congestion_controller cc(kMss);
    // Grow to 100 datagrams in slow start.
    rtt_clock::time_point now = t0;
    while (cc.cwnd() < 100 * kMss) {
        const std::size_t window = cc.cwnd() / kMss;
        for (std::size_t i = 0; i < window; ++i) cc.on_packet_sent(kMss);
        for (std::size_t i = 0; i < window && cc.cwnd() < 100 * kMss; ++i) cc.on_packet_acked(kMss, now, now, 100ms);
        cc.on_ack_done();
    }
    cc.on_packets_lost(0, now, false, now);
    ASSERT_EQ(cc.cwnd(), 70 * kMss);
    std::vector<double> per_round;  // the window in datagrams after each round trip
    for (int round = 0; round < 80; ++round) {
        const rtt_clock::time_point sent = now + 1ms;
        now += 100ms;
        const std::size_t window = cc.cwnd() / kMss;
        for (std::size_t i = 0; i < window; ++i) cc.on_packet_sent(kMss);
        for (std::size_t i = 0; i < window; ++i) cc.on_packet_acked(kMss, sent, now, 100ms);
        cc.on_ack_done();
        per_round.push_back(static_cast<double>(cc.cwnd()) / kMss);
    }
    EXPECT_LT(per_round[0], 74) << "no faster than the curve just after the reduction";
    EXPECT_GT(per_round[9], 80);
    EXPECT_LT(per_round[30], 100);
    EXPECT_NEAR(per_round[41], 100, 3) << "levels off at the last peak around K";
    EXPECT_GT(per_round[79], 115) << "probes beyond it after K";
}

// Acknowledgements that come one by one while the sender is held back by its window (or the
// pacer) grow it: each alone leaves less in flight than the window, which says nothing of what
// the sender had to send (RFC 9002 7.8).
TEST(Congestion, AWindowThatHoldsTheSenderBackGrowsWhateverTheAcknowledgementsBatching) {
    std::size_t grown[2];
    for (const bool limited : {false, true}) {
        congestion_controller cc(kMss);
        send(cc, 10);
        cc.on_packets_lost(kMss, t0, false, t0 + 10ms);  // congestion avoidance from 7 datagrams
        cc.on_ack_done();
        for (int round = 0; round < 20; ++round) {
            const rtt_clock::time_point sent = t0 + 20ms * (round + 1);
            const std::size_t window = cc.cwnd() / kMss;
            send(cc, static_cast<int>(window));
            cc.set_window_limited(limited);
            for (std::size_t i = 0; i < window; ++i) {
                cc.on_packet_acked(kMss, sent, sent + 20ms, 20ms);
                cc.on_ack_done();
            }
        }
        grown[limited] = cc.cwnd();
    }
    EXPECT_GT(grown[1], grown[0] + 3 * kMss);
}

// HyStart++ (RFC 9406): rounds of one window each, the round trip of each round given; the
// window's growth per round: S doubled (slow start), C by a quarter (Conservative Slow Start),
// A congestion avoidance, - a round that changes between them.
TEST(Congestion, HyStartEndsSlowStartWhenTheRoundTripGrows) {
    struct Case {
        const char* name;
        std::vector<int> rtt_ms;
        std::string growth;
    };
    const Case cases[] = {
        {"a steady round trip", {20, 20, 20, 20, 20, 20}, "SSSSSS"},
        {"3 ms more per round: below the 4 ms threshold", {20, 20, 20, 23, 26, 29}, "SSSSSS"},
        {"5 ms more per round: CSS, then avoidance after 5 rounds",
         {20, 20, 20, 25, 30, 35, 40, 45, 50, 55},
         "SSS-CCCCAA"},
        {"the round trip falls back in CSS: slow start again", {20, 20, 20, 25, 20, 20}, "SSS--S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        congestion_controller cc(kMss);
        rtt_clock::time_point now = t0;
        std::string growth;
        for (int ms : c.rtt_ms) {
            const rtt_clock::duration rtt = std::chrono::milliseconds(ms);
            const std::size_t window = cc.cwnd() / kMss, before = cc.cwnd();
            const rtt_clock::time_point sent = now;
            send(cc, static_cast<int>(window));
            now += rtt;
            for (std::size_t i = 0; i < window; ++i) {
                cc.on_packet_acked(kMss, sent, now, rtt);
                cc.on_rtt_sample(rtt);
            }
            cc.on_ack_done();
            const double ratio = static_cast<double>(cc.cwnd()) / static_cast<double>(before);
            growth += ratio > 1.95 ? 'S' : ratio > 1.2 && ratio < 1.3 ? 'C' : ratio < 1.1 ? 'A' : '-';
        }
        EXPECT_EQ(growth, c.growth);
    }
}

TEST(Pacer, SpreadsAWindowOverTheRoundTrip) {
    struct Case {
        const char* name;
        std::size_t cwnd;
        bool slow_start;
        int burst;  // datagrams that may leave at once
        us gap;     // then one every gap
    };
    const Case cases[] = {
        // 1.25 x 100 datagrams per 100 ms: one every 0.8 ms, after a burst of the initial window.
        {"congestion avoidance", 100 * kMss, false, 10, 800us},
        // Twice the window per round trip in slow start.
        {"slow start", 100 * kMss, true, 10, 500us},
        // 1.25 x 4000 per 100 ms brings 25 datagrams per 0.5 ms: the burst covers the loop's waits.
        {"a wide window", 4000 * kMss, false, 25, 20us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pacer p;
        p.set_rate(c.cwnd, 100ms, c.slow_start, kMss);
        rtt_clock::time_point now = t0 + 1s;
        for (int i = 0; i < c.burst; ++i) {
            ASSERT_EQ(p.when(kMss, now), now) << "datagram " << i;
            p.on_sent(kMss, now);
        }
        rtt_clock::time_point next = p.when(kMss, now);
        EXPECT_EQ(next - now, c.gap);
        p.on_sent(kMss, next);
        EXPECT_EQ(p.when(kMss, next) - next, c.gap);
    }
}

TEST(PathMtu, SearchesUpFromBaseAndFallsBackOnABlackHole) {
    constexpr rtt_clock::duration kTimeout = 100ms;
    struct Case {
        const char* name;
        std::size_t passes;  // the largest datagram the path carries
        std::size_t found;
        int probes;  // sent until the search completes
    };
    const Case cases[] = {
        {"as wide as the interface: one probe", 8972, 8972, 1},
        // Nine sizes halving the gap down to kSearchStep, each tried kMaxProbes times.
        {"an Ethernet path: nothing larger than base passes", 1472, 1472, 9 * 3},
        // 8972 5222 fail, 3347 passes, 4284 fails, 3815 passes, 4049 fails, 3932 3990 pass, 4019 fails.
        {"a path between", 4000, 3990, 5 * 3 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        path_mtu pmtu(1472, 8972);
        EXPECT_EQ(pmtu.size(), 1472u);
        rtt_clock::time_point now = t0;
        int probes = 0;
        while (auto size = pmtu.probe_due(now, kTimeout)) {
            ASSERT_LT(++probes, 100);
            pmtu.probe_sent(now);
            if (*size <= c.passes) pmtu.probe_answered(*size);
            now += kTimeout;
        }
        EXPECT_EQ(pmtu.size(), c.found);
        EXPECT_EQ(probes, c.probes);
        // Complete: the next search only after PMTU_RAISE_TIMER.
        EXPECT_EQ(pmtu.next_due(kTimeout), now + kPmtuRaiseTimer);
        // A black hole: back to base, and the size that failed is not tried again.
        pmtu.black_hole();
        EXPECT_EQ(pmtu.size(), 1472u);
        if (c.found > 1472) {
            auto again = pmtu.probe_due(now, kTimeout);
            ASSERT_TRUE(again);
            EXPECT_LT(*again, c.found);
        }
    }
    // An interface no wider than base: no probe.
    path_mtu narrow(1472, 1472);
    EXPECT_FALSE(narrow.probe_due(t0, kTimeout));
}

// The step: data chunks of a full Ethernet datagram, a 20 ms round trip measured by the welcome.
class Transport : public testing::Test {
protected:
    static constexpr uint64_t kStream = 0xfeedu;
    static constexpr uint64_t kToken = 9;
    static constexpr std::size_t kPayload = NUMBERED_ETHERNET_DATAGRAM_V4 - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE;

    void give_ack(uint64_t next, uint64_t held) {
        numbered_datagram d;
        d.type = numbered_type::ack;
        d.stream = kStream;
        d.token = kToken;
        d.number = next;
        d.window = 4096;
        d.held = held;
        std::array<unsigned char, NUMBERED_MAX_CONTROL> bytes{};
        s.received(bytes.data(), numbered_encode(d, bytes.data(), bytes.size()), now);
    }
    void give_ranges(uint64_t next, const std::vector<numbered_range>& ranges) {
        numbered_datagram d;
        d.type = numbered_type::ranges;
        d.stream = kStream;
        d.token = kToken;
        d.number = next;
        d.ranges = ranges.data();
        d.range_count = ranges.size();
        std::array<unsigned char, NUMBERED_MAX_RANGES_DATAGRAM> bytes{};
        s.received(bytes.data(), numbered_encode(d, bytes.data(), bytes.size()), now);
    }
    // Chunk numbers sent until the step waits longer than the pacer would make it.
    std::vector<uint64_t> run_paced() {
        std::vector<uint64_t> sent;
        for (;;) {
            auto more = run();
            sent.insert(sent.end(), more.begin(), more.end());
            if (more.empty() || !last.wait || *last.wait > 2ms) return sent;
            now += *last.wait;
        }
    }
    // Chunk numbers sent until the step waits.
    std::vector<uint64_t> run() {
        std::vector<uint64_t> sent;
        for (;;) {
            last = s.next(now, out.data());
            if (last.what != numbered_sender_do::send) return sent;
            numbered_datagram d;
            EXPECT_TRUE(numbered_decode(out.data(), last.length, d));
            if (d.type == numbered_type::data) sent.push_back(d.number);
        }
    }
    void input(int chunks) {
        const std::string full(kPayload, 'x');
        for (int i = 0; i < chunks; ++i) {
            ASSERT_TRUE(s.wants_input());
            s.add_chunk(reinterpret_cast<const unsigned char*>(full.data()), full.size());
        }
        s.input_idle();
    }
    // Gives `chunks` new chunks as the loop does, no further ahead than the step takes them, and
    // sends what the window and the pacer let go: the numbers sent.
    std::vector<uint64_t> send_new(int chunks) {
        const std::string full(kPayload, 'x');
        std::vector<uint64_t> sent;
        for (;;) {
            for (; chunks > 0 && s.wants_input(); --chunks)
                s.add_chunk(reinterpret_cast<const unsigned char*>(full.data()), full.size());
            s.input_idle();
            const std::vector<uint64_t> more = run();
            sent.insert(sent.end(), more.begin(), more.end());
            if (!more.empty()) continue;
            if (!last.wait || *last.wait > 2ms) return sent;  // not the pacer's wait
            now += *last.wait;
        }
    }
    // Opens the stream with a 20 ms round trip.
    void open() {
        run();
        now += 20ms;
        welcome(s);
    }
    // The receiver's welcome to `to`, now.
    void welcome(numbered_sender& to) {
        numbered_datagram d;
        d.type = numbered_type::welcome;
        d.stream = kStream;
        d.token = kToken;
        d.window = 4096;
        std::array<unsigned char, NUMBERED_MAX_CONTROL> bytes{};
        to.received(bytes.data(), numbered_encode(d, bytes.data(), bytes.size()), now);
    }

    numbered_sender s{kStream, {}};
    cv_clock::time_point now{};
    std::array<unsigned char, NUMBERED_MAX_DATAGRAM> out{};
    numbered_sender_action last;
};

TEST_F(Transport, LossByPacketOrTimeThreshold) {
    struct Case {
        const char* name;
        uint64_t held;  // beside chunk 0, which never arrives
        bool resent_at_once;
        us resent_after;  // else: the time threshold, 9/8 of 20 ms after chunk 0 left
    };
    const Case cases[] = {
        {"three sent after it held", 0b111, true, 0us},
        {"two sent after it held", 0b11, false, 22500us},
        {"one held", 0b1, false, 22500us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.~numbered_sender();
        new (&s) numbered_sender(kStream, {});
        now = {};
        open();
        const cv_clock::time_point first_sent = now;
        input(6);
        ASSERT_EQ(run().size(), 6u);
        now += 20ms;
        give_ack(0, c.held);
        const std::size_t reduced = s.congestion().cwnd();
        auto sent = run();
        if (c.resent_at_once) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0], 0u);
            // The three acknowledged grow the window in slow start, then the loss takes 30% off.
            EXPECT_EQ(reduced, (14720u + 3 * 1472) * 7 / 10) << "one congestion event";
            continue;
        }
        EXPECT_TRUE(std::find(sent.begin(), sent.end(), 0u) == sent.end()) << "resent before its time";
        ASSERT_TRUE(last.wait);
        now = first_sent + c.resent_after;
        sent = run();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], 0u);
        EXPECT_EQ(s.totals().retransmissions, 1u);
    }
}

// Two chunks of a wide window lost, 10 and 100 past the receiver's `next`: the ack's `held`
// shows only the 64 chunks after `next`, so the loss of the second is known at once only from the
// ranges the receiver sends after it.
TEST_F(Transport, RangesShowLossesPastWhatTheAckDescribes) {
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "with ranges" : "the ack alone");
        s.~numbered_sender();
        new (&s) numbered_sender(kStream, {});
        now = {};
        open();
        // Slow start, every round acknowledged whole, to a window of some 160 chunks.
        uint64_t next = 0;
        while (s.congestion().cwnd() < 160 * NUMBERED_ETHERNET_DATAGRAM_V4) {
            next += send_new(static_cast<int>(s.congestion().cwnd() / NUMBERED_ETHERNET_DATAGRAM_V4)).size();
            now += 20ms;
            give_ack(next, 0);
        }
        ASSERT_EQ(send_new(160).size(), 160u);
        now += 20ms;
        const uint64_t gap = next + 10, far = next + 100, end = next + 160;
        uint64_t held = 0;
        for (uint64_t n = gap + 1; n <= gap + 64; ++n) held |= uint64_t{1} << (n - gap - 1);
        give_ack(gap, held);
        if (ranges) {
            give_ranges(gap,
                        {{1, static_cast<uint32_t>(far - gap - 1)},
                         {static_cast<uint32_t>(far - gap + 1), static_cast<uint32_t>(end - far - 1)}});
        }
        const std::vector<uint64_t> sent = run();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], gap);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), far), ranges ? 1 : 0);
    }
}

TEST_F(Transport, ProbeTimeoutSendsProbesAndBacksOffButDeclaresNothingLost) {
    open();
    input(4);
    s.end_input();
    ASSERT_EQ(run().size(), 4u);
    const std::size_t window = s.congestion().cwnd();
    // PTO = 20 + 4 x 10 ms.
    EXPECT_EQ(last.wait, 60ms);
    now += 60ms;
    auto probes = run();
    EXPECT_EQ(probes, (std::vector<uint64_t>{0, 1})) << "two probes, the oldest chunks";
    EXPECT_EQ(s.congestion().cwnd(), window) << "a probe timeout is no congestion event";
    EXPECT_EQ(last.wait, 120ms) << "backed off";
    now += 120ms;
    EXPECT_EQ(run().size(), 2u);
    EXPECT_EQ(last.wait, 240ms);
    // An acknowledgement ends the backoff.
    now += 10ms;
    give_ack(1, 0);
    run();
    EXPECT_EQ(s.pto(), s.rtt().pto_base());
}

// A first expiry most often means a late acknowledgement: with new chunks to send, its probes
// resend nothing (and their acknowledgement shows any loss before them). A second in a row sends
// the chunk at the receiver's `next` first, which a receiver out of room still writes.
TEST_F(Transport, AFirstProbeTimeoutSendsNewChunksASecondTheChunkAtNext) {
    open();
    ASSERT_EQ(send_new(40).size(), 10u);  // the initial window
    now += *last.wait;
    EXPECT_EQ(run(), (std::vector<uint64_t>{10, 11}));
    EXPECT_EQ(s.totals().retransmissions, 0u);
    now += *last.wait;
    EXPECT_EQ(run(), (std::vector<uint64_t>{0, 12}));
    EXPECT_EQ(s.totals().retransmissions, 1u);
    // The probes' acknowledgement shows the first window lost, which goes again before new chunks.
    now += 20ms;
    give_ack(0, uint64_t{0b111} << 9);
    const std::vector<uint64_t> after = run_paced();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), 1u);
}

TEST_F(Transport, PersistentCongestionBringsTheMinimumWindowThenSlowStart) {
    open();
    // One chunk every 50 ms (never a probe timeout), none answered but the last.
    for (int i = 0; i < 6; ++i) {
        now += i == 0 ? 10ms : 50ms;
        input(1);
        ASSERT_EQ(run().size(), 1u);
    }
    now += 10ms;
    give_ack(0, 0b10000);  // chunk 5 held: 0 to 4, sent over 200 ms, lost
    EXPECT_EQ(s.congestion().cwnd(), 2 * NUMBERED_ETHERNET_DATAGRAM_V4);
    // The minimum window lets two go; their acknowledgement doubles it.
    EXPECT_EQ(run(), (std::vector<uint64_t>{0, 1}));
    now += 20ms;
    give_ack(2, 0b1000);
    EXPECT_EQ(s.congestion().cwnd(), 4 * NUMBERED_ETHERNET_DATAGRAM_V4);
}

TEST_F(Transport, DataNeverExceedsTheConfirmedSizeAndProbesAreNoData) {
    numbered_sender wide(kStream, {.datagram_size = 1472, .max_datagram_size = 8972});
    wide.next(now, out.data());  // hello
    welcome(wide);
    const std::string big(20000, 'y');
    EXPECT_EQ(wide.add_chunk(reinterpret_cast<const unsigned char*>(big.data()), big.size()), kPayload);
    wide.input_idle();
    // The probe first: the interface's size, a token the receiver never gave, no chunk.
    numbered_sender_action a = wide.next(now, out.data());
    ASSERT_EQ(a.what, numbered_sender_do::send);
    numbered_datagram d;
    ASSERT_TRUE(numbered_decode(out.data(), a.length, d));
    EXPECT_EQ(a.length, 8972u);
    EXPECT_NE(d.token, kToken);
    EXPECT_EQ(d.number, UINT64_MAX);
    const uint64_t probe_token = d.token;
    a = wide.next(now, out.data());
    ASSERT_TRUE(numbered_decode(out.data(), a.length, d));
    EXPECT_EQ(a.length, 1472u);
    EXPECT_FALSE(a.fragment);
    // The receiver's reset names the probe's token: the size passes, and the next chunk uses it.
    numbered_datagram reset;
    reset.type = numbered_type::reset;
    reset.stream = kStream;
    reset.token = probe_token;
    std::array<unsigned char, NUMBERED_MAX_CONTROL> bytes{};
    wide.received(bytes.data(), numbered_encode(reset, bytes.data(), bytes.size()), now);
    EXPECT_EQ(wide.datagram_size(), 8972u);
    EXPECT_EQ(wide.add_chunk(reinterpret_cast<const unsigned char*>(big.data()), big.size()), 8972u - 40);
}

}  // namespace
