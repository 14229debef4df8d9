/*
 * Narrows the gap between size_, the largest size confirmed, and failed_, the smallest taken to
 * fail. probe_due() picks a size, probe_sent() counts and times the attempt, and probe_answered()
 * raises size_. size_ stays below failed_ throughout.
 */
#include "path_mtu.h"

#include <algorithm>

path_mtu::path_mtu(std::size_t base, std::size_t ceiling)
    : base_(std::min(base, ceiling)), size_(base_), ceiling_(ceiling), failed_(ceiling + 1) {}

std::size_t path_mtu::candidate() const {
    // The interface's own size first, then halving the gap.
    return failed_ == ceiling_ + 1 ? ceiling_ : (size_ + failed_) / 2;
}

std::optional<std::size_t> path_mtu::probe_due(rtt_clock::time_point now, rtt_clock::duration timeout) {
    if (search_again_) {
        if (now < *search_again_) return std::nullopt;
        search_again_.reset();
        failed_ = ceiling_ + 1;
    }
    if (probing_) {
        if (now - probe_sent_ < timeout) return std::nullopt;
        // The same size is named again until kMaxProbes have gone unanswered.
        if (probes_ < kMaxProbes) return probing_;
        failed_ = *probing_;
        probing_.reset();
        probes_ = 0;
    }
    if (failed_ <= size_ + kSearchStep) {
        search_again_ = now + kPmtuRaiseTimer;
        return std::nullopt;
    }
    probing_ = candidate();
    return probing_;
}

void path_mtu::probe_sent(rtt_clock::time_point now) {
    ++probes_;
    probe_sent_ = now;
}

void path_mtu::probe_answered(std::size_t bytes) {
    if (bytes > ceiling_ || bytes <= size_) return;
    size_ = bytes;
    // An answer may arrive after its size was counted as failed; failed_ then moves above it.
    failed_ = std::max(failed_, bytes + 1);
    if (probing_ && *probing_ <= size_) {
        probing_.reset();
        probes_ = 0;
    }
}

void path_mtu::black_hole() {
    if (size_ <= base_) return;
    // Caps the new search below the size that stopped passing.
    failed_ = size_;
    size_ = base_;
    probing_.reset();
    probes_ = 0;
    search_again_.reset();
}

std::optional<rtt_clock::time_point> path_mtu::next_due(rtt_clock::duration timeout) const {
    if (probing_) return probe_sent_ + timeout;
    return search_again_;
}
