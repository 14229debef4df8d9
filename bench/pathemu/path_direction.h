// One direction of an emulated path, as a pure step on a clock the caller gives: each IP packet
// is lost at random, or waits in a drop-tail queue in front of a token bucket (the bottleneck),
// then travels the one-way delay with its jitter. The answer is when to hand the packet on, or
// why it is dropped; nothing here reads a clock or touches a device.
//
//     path_direction ab({.delay = 10ms, .loss = 0.01, .rate_bps = 50'000'000, .queue_packets = 100}, seed);
//     auto v = ab.admit(now, packet_bytes);
//     if (v.fate == packet_fate::pass) hold the packet until v.deliver_at;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>

namespace pathemu {

using nanos = std::chrono::nanoseconds;

struct direction_settings {
    nanos delay{0};                    // one way
    nanos jitter{0};                   // each packet's delay drawn uniformly from delay +- jitter
    double loss = 0;                   // probability that a packet is dropped at random, 0 to 1
    std::uint64_t rate_bps = 0;        // the bottleneck's rate in bits per second; 0: none
    std::size_t queue_packets = 1000;  // packets that may wait for the bottleneck (drop-tail)
    std::size_t burst_bytes = 0;       // the token bucket's depth; 0: one packet of the MTU
    std::size_t mtu = 1500;
};

enum class packet_fate { pass, lost, queue_full };

struct verdict {
    packet_fate fate;
    nanos deliver_at{0};  // for pass: when the packet leaves the far end of the path
};

class path_direction {
public:
    path_direction(const direction_settings& settings, std::uint64_t seed);

    // A packet of `bytes` arrives at `now` (times only grow from call to call).
    verdict admit(nanos now, std::size_t bytes);

    // Packets waiting for the bottleneck at `now` (one whose turn has come has left).
    std::size_t queued(nanos now);

private:
    direction_settings settings_;
    std::mt19937_64 random_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    double tokens_ = 0;  // bytes the bucket holds at tokens_at_
    nanos tokens_at_{0};
    nanos line_free_at_{0};         // when the last admitted packet leaves the bottleneck
    nanos last_delivery_{0};        // jitter never reorders a direction, as on a single link
    std::deque<nanos> departures_;  // of the packets still queued, in order
};

}  // namespace pathemu
