// The largest datagram the numbered sender sends, found as RFC 8899 (DPLPMTUD) says: datagrams
// leave with DF set (the loop's socket options), data never exceeds the size a probe has shown
// to pass, and larger sizes are tried with probes whose loss costs nothing. Pure: the caller
// sends the probes, says which were answered, and gives the times.
//
// Sizes are UDP payload bytes (what RFC 8899 calls the PLPMTU):
// - base: the size data starts with (BASE_PLPMTU, 5.1.2), the smaller of what an Ethernet path
//   carries (1472 over IPv4, 1452 over IPv6) and what the socket reports for the path;
// - ceiling: MAX_PLPMTU, the largest the local interface sends (from the socket), at most
//   NUMBERED_MAX_DATAGRAM.
//
// Rules:
// - Searching (5.2): once the stream is open, probe the ceiling first (a path as wide as the
//   interface is found in one round trip), then halve the gap between the largest size
//   confirmed and the smallest that failed. A probe is a data datagram under a token the
//   receiver does not know, padded to the size tried; the receiver answers it with a reset
//   naming that token and never writes it.
// - A probe answered raises the size to its own (PROBE_ACK, 5.1.4). A probe unanswered for
//   a probe timeout is sent again; MAX_PROBES (3, 5.1.2) unanswered make its size the smallest
//   known to fail.
// - Search complete when the gap is under kSearchStep bytes; searched again after
//   PMTU_RAISE_TIMER (600 s, 5.1.1) in case the path grew.
// - Black hole (4.3, 5.2): when data above base meets persistent congestion, the size goes back
//   to base, the size it had counts as failed, and the search starts again below it. Chunks
//   already cut larger than base are sent again with fragmentation allowed (the only way left
//   for their bytes, which the receiver expects whole).
#pragma once

#include "rtt_estimator.h"

#include <cstddef>
#include <optional>

// Searching stops when the gap between the largest size that passed and the smallest that failed
// is below this.
inline constexpr std::size_t kSearchStep = 32;
// RFC 8899 5.1.2.
inline constexpr int kMaxProbes = 3;
// RFC 8899 5.1.1.
inline constexpr rtt_clock::duration kPmtuRaiseTimer = std::chrono::seconds(600);

class path_mtu {
public:
    path_mtu(std::size_t base, std::size_t ceiling);

    // The size data may use now.
    std::size_t size() const { return size_; }
    std::size_t base() const { return base_; }

    // The size of the probe to send at `now` (its last was unanswered for `timeout`), if any.
    std::optional<std::size_t> probe_due(rtt_clock::time_point now, rtt_clock::duration timeout);
    // The probe probe_due() named left at `now`.
    void probe_sent(rtt_clock::time_point now);
    // The receiver answered a probe of `bytes`: they pass.
    void probe_answered(std::size_t bytes);
    // Data above base met persistent congestion: the path may have narrowed.
    void black_hole();
    // When the next probe is due (for the loop's wait), if any: `timeout` after the last.
    std::optional<rtt_clock::time_point> next_due(rtt_clock::duration timeout) const;

private:
    std::size_t candidate() const;

    std::size_t base_;
    std::size_t size_;  // confirmed
    std::size_t ceiling_;
    std::size_t failed_;                  // the smallest size known not to pass; ceiling + 1 at first
    std::optional<std::size_t> probing_;  // the size of the probe in flight
    int probes_ = 0;                      // sent of the size in flight
    rtt_clock::time_point probe_sent_{};
    std::optional<rtt_clock::time_point> search_again_;  // search complete until then
};
