#include "numbered_sender.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace {

// A datagram of the numbered format holds its 40 bytes of header and check, and some payload.
std::size_t usable_size(std::size_t bytes) {
    return std::clamp<std::size_t>(bytes, NUMBERED_DATA_HEADER + NUMBERED_CHECK_SIZE + 1, NUMBERED_MAX_DATAGRAM);
}

// What a probe is padded with.
const std::array<unsigned char, NUMBERED_MAX_PAYLOAD> kProbePadding{};

}  // namespace

numbered_sender::numbered_sender(uint64_t stream, const numbered_sender_limits& limits)
    : stream_(stream),
      limits_(limits),
      ring_(kNumberedUnsentAhead + 1),
      cc_(usable_size(limits.datagram_size)),
      pmtu_(usable_size(limits.datagram_size), usable_size(std::max(limits.datagram_size, limits.max_datagram_size))) {
    assert(stream != 0);
    limits_.window = std::max<uint16_t>(limits_.window, 1);
}

std::size_t numbered_sender::ring_room() const {
    return std::size_t{std::min(limits_.window, receiver_window_)} + kNumberedUnsentAhead;
}

bool numbered_sender::wants_input() const {
    return !input_ended_ && added_ - next_unsent_ < kNumberedUnsentAhead && added_ - base_ < ring_room();
}

void numbered_sender::grow_ring() {
    std::vector<chunk> grown(std::max(2 * ring_.size(), added_ - base_ + 1));
    for (uint64_t n = base_; n < added_; ++n) grown[n % grown.size()] = std::move(at(n));
    ring_ = std::move(grown);
}

std::size_t numbered_sender::add_chunk(const unsigned char* data, std::size_t length) {
    assert(wants_input());
    if (added_ - base_ + 1 > ring_.size()) grow_ring();
    std::size_t take = std::min(length, chunk_room());
    chunk& c = at(added_++);
    c.state = chunk_state::unsent;
    c.resent = false;
    c.length = static_cast<uint16_t>(take);
    c.bytes.assign(data, data + take);
    input_idle_ = false;
    return take;
}

void numbered_sender::end_input() {
    assert(wants_input());
    // The newest chunk has not gone out yet: it is the last. Otherwise an empty chunk says so
    // (added while the step still takes input).
    if (added_ == next_unsent_) add_chunk(nullptr, 0);
    input_ended_ = true;
    last_ = added_ - 1;
}

uint64_t numbered_sender::send_limit() const { return base_ + std::min(limits_.window, receiver_window_); }

std::size_t numbered_sender::write_hello(unsigned char* out) const {
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = stream_;
    hello.number = base_;
    hello.window = limits_.window;
    return numbered_encode(hello, out, NUMBERED_MAX_DATAGRAM);
}

std::size_t numbered_sender::write_data(uint64_t number, unsigned char* out) {
    chunk& c = at(number);
    numbered_datagram data;
    data.type = numbered_type::data;
    data.flags = last_ && number == *last_ ? NUMBERED_FLAG_LAST : 0;
    data.stream = stream_;
    data.token = token_;
    data.number = number;
    data.payload = c.bytes.data();
    data.length = c.length;
    return numbered_encode(data, out, NUMBERED_MAX_DATAGRAM);
}

uint64_t numbered_sender::probe_token(std::size_t size) const { return token_ ^ ((uint64_t{size} << 1) | 1); }

std::size_t numbered_sender::write_probe(std::size_t size, unsigned char* out) const {
    numbered_datagram probe;
    probe.type = numbered_type::data;
    probe.stream = stream_;
    probe.token = probe_token(size);
    probe.number = UINT64_MAX;  // no chunk's
    probe.payload = kProbePadding.data();
    probe.length = size - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE;
    return numbered_encode(probe, out, NUMBERED_MAX_DATAGRAM);
}

cv_clock::duration numbered_sender::pto() const {
    const cv_clock::duration base = rtt_.pto_base();
    cv_clock::duration backed = base;
    for (int i = 0; i < pto_count_ && backed < NUMBERED_PTO_CEILING; ++i) backed *= 2;
    return std::min(backed, std::max<cv_clock::duration>(base, NUMBERED_PTO_CEILING));
}

std::optional<cv_clock::time_point> numbered_sender::loss_detection_timer() const {
    if (loss_time_) return loss_time_;
    if (handshaking_) {
        if (hello_due_) return std::nullopt;
        return hello_sent_ + pto();
    }
    // With nothing in flight, chunks the receiver said it held may still wait below its `next`: it
    // can drop them (out of budget, or a write its output refused), so the timer still runs, and
    // its first probe sends the chunk at `next` again.
    if (cc_.bytes_in_flight() == 0 && base_ == next_unsent_) return std::nullopt;
    return last_sent_ + pto();
}

void numbered_sender::on_loss_detection_timeout(cv_clock::time_point now) {
    if (loss_time_) {
        detect_and_remove_lost_packets(now, {});
        return;
    }
    // A probe timeout declares nothing lost: it only sends probes (RFC 9002 6.2.4).
    ++pto_count_;
    if (handshaking_) {
        hello_due_ = true;
        hello_resent_ = true;
        return;
    }
    pto_probes_ = 2;
}

std::optional<uint64_t> numbered_sender::next_chunk(cv_clock::time_point now, bool probe) const {
    if (!lost_.empty()) return *lost_.begin();
    // The newest chunk waits until the input says what follows it, to carry LAST if it is.
    uint64_t n = next_unsent_;
    bool follows_known = n + 1 < added_ || input_ended_ || input_idle_;
    if (n < added_ && n < send_limit() && follows_known) return n;
    // A probe with nothing new to carry sends the oldest chunk not acknowledged that it has not
    // just sent.
    if (!probe) return std::nullopt;
    for (uint64_t n = base_; n < next_unsent_; ++n)
        if (at(n).state == chunk_state::in_flight && at(n).sent_at < now) return n;
    return std::nullopt;
}

numbered_sender_action numbered_sender::next(cv_clock::time_point now, unsigned char* out) {
    if (finished()) return {numbered_sender_do::done};
    if (!started_) {
        started_ = true;
        waiting_since_ = now;
    }
    numbered_sender_action action;
    if (waiting_since_) {
        cv_clock::duration silent = now - *waiting_since_;
        if (limits_.give_up_after && silent >= *limits_.give_up_after) return {numbered_sender_do::give_up};
        if (!welcomed_ && limits_.unanswered_after && silent >= *limits_.unanswered_after)
            return {numbered_sender_do::unanswered};
        if (!noticed_ && silent >= limits_.notice_after) {
            noticed_ = true;
            action.notice = true;
        }
    }
    if (auto due = loss_detection_timer(); due && now >= *due) on_loss_detection_timeout(now);
    pace_due_.reset();

    auto sending = [&](std::size_t length) {
        action.what = numbered_sender_do::send;
        action.length = length;
        if (!waiting_since_) waiting_since_ = now;
        return action;
    };
    if (handshaking_) {
        if (hello_due_) {
            hello_due_ = false;
            hello_sent_ = now;
            return sending(write_hello(out));
        }
        action.wait = until_due(now);
        return action;
    }
    if (auto size = pmtu_.probe_due(now, pto())) {
        pmtu_.probe_sent(now);
        return sending(write_probe(*size, out));
    }
    auto send_chunk = [&](uint64_t n) {
        chunk& c = at(n);
        if (c.state == chunk_state::in_flight) cc_.forget_in_flight(c.datagram());
        if (n < next_unsent_) {
            c.resent = true;
            ++totals_.retransmissions;
        } else {
            ++next_unsent_;
        }
        lost_.erase(n);
        c.state = chunk_state::in_flight;
        c.packet = ++packets_;
        c.sent_at = now;
        last_sent_ = now;
        cc_.on_packet_sent(c.datagram());
        pacer_.on_sent(c.datagram(), now);
        action.fragment = c.datagram() > pmtu_.size();
        return sending(write_data(n, out));
    };
    if (pto_probes_ > 0) {
        // Probes go whatever the congestion window and the pacer say (RFC 9002 6.2.4, 7.7). A
        // first expiry sends new chunks when it can: most often only an acknowledgement was late
        // (a receiver kept off its CPU), and their acknowledgement shows any loss before them.
        // From a second expiry in a row on, the first probe carries the chunk at the receiver's
        // `next` again: a receiver out of room drops what it cannot write at once, so only that
        // chunk is sure to move it.
        const bool first = pto_probes_-- == 2;
        const bool news = first && pto_count_ == 1 && next_chunk(now, false);
        if (first && !news && base_ < next_unsent_ && at(base_).sent_at < now) return send_chunk(base_);
        if (auto n = next_chunk(now, true)) return send_chunk(*n);
        pto_probes_ = 0;
    }
    if (auto n = next_chunk(now, false)) {
        const std::size_t size = at(*n).datagram();
        cc_.set_window_limited(true);
        if (cc_.can_send(size)) {
            cv_clock::time_point when = pacer_.when(size, now);
            if (when <= now) return send_chunk(*n);
            pace_due_ = when;
        }
    } else if (cc_.bytes_in_flight() + pmtu_.size() < cc_.cwnd()) {
        cc_.set_window_limited(false);
    }
    action.wait = until_due(now);
    return action;
}

std::optional<std::chrono::microseconds> numbered_sender::until_due(cv_clock::time_point now) const {
    std::optional<cv_clock::time_point> due = loss_detection_timer();
    auto sooner = [&](std::optional<cv_clock::time_point> t) {
        if (t) due = due ? std::min(*due, *t) : *t;
    };
    sooner(pace_due_);
    if (!handshaking_) sooner(pmtu_.next_due(pto()));
    if (waiting_since_) {
        if (!noticed_) sooner(*waiting_since_ + limits_.notice_after);
        if (limits_.give_up_after) sooner(*waiting_since_ + *limits_.give_up_after);
        if (!welcomed_ && limits_.unanswered_after) sooner(*waiting_since_ + *limits_.unanswered_after);
    }
    if (!due) return std::nullopt;
    return std::chrono::ceil<std::chrono::microseconds>(std::max(*due - now, cv_clock::duration{}));
}

void numbered_sender::received(const void* bytes, std::size_t length, cv_clock::time_point now) {
    numbered_datagram d;
    if (!numbered_decode(bytes, length, d) || d.stream != stream_) return;
    switch (d.type) {
    case numbered_type::welcome:
        take_welcome(d, now);
        break;
    case numbered_type::ack:
        take_ack(d, now);
        break;
    case numbered_type::ranges:
        take_ranges(d, now);
        break;
    case numbered_type::reset:
        take_reset(d);
        break;
    default:
        break;
    }
}

void numbered_sender::take_welcome(const numbered_datagram& welcome, cv_clock::time_point now) {
    // One past what was ever sent cannot describe this stream.
    if (!handshaking_ || welcome.number > next_unsent_) return;
    if (welcome.number < base_) {
        // A late copy of an earlier hello opened the stream below what is written (at a receiver
        // that restarted): a hello now, naming the first chunk not acknowledged, moves it up.
        hello_due_ = true;
        hello_resent_ = true;
        return;
    }
    handshaking_ = false;
    welcomed_ = true;
    token_ = welcome.token;
    receiver_window_ = std::max<uint16_t>(welcome.window, 1);
    if (!hello_resent_) {
        rtt_.update(now - hello_sent_);
        if (!first_rtt_sample_) first_rtt_sample_ = now;
    }
    pto_count_ = 0;
    acknowledge_below(welcome.number);
    pace();
    progress(now);
}

void numbered_sender::take_ack(const numbered_datagram& ack, cv_clock::time_point now) {
    if (handshaking_ || ack.token != token_ || ack.number < base_ || ack.number > next_unsent_) return;
    receiver_window_ = std::max<uint16_t>(ack.window, 1);
    // The chunks this acknowledgement newly covers: below its `next`, and those it marks held.
    std::vector<uint64_t> newly;
    auto cover = [&](uint64_t n) {
        if (unacknowledged(n)) newly.push_back(n);
    };
    for (uint64_t n = base_; n < ack.number; ++n) cover(n);
    for (unsigned i = 0; i < 64 && (ack.held >> i) != 0; ++i) {
        uint64_t n = ack.number + 1 + i;
        if (n >= next_unsent_) break;
        if ((ack.held >> i) & 1u) cover(n);
    }
    take_acknowledged(ack.number, newly, now);
}

bool numbered_sender::unacknowledged(uint64_t n) const {
    const chunk_state state = at(n).state;
    return state == chunk_state::in_flight || state == chunk_state::lost;
}

void numbered_sender::take_ranges(const numbered_datagram& ranges, cv_clock::time_point now) {
    if (handshaking_ || ranges.token != token_ || ranges.number > next_unsent_) return;
    std::vector<uint64_t> newly;
    for (std::size_t i = 0; i < ranges.range_count; ++i) {
        const numbered_range r = numbered_range_at(ranges, i);
        const uint64_t first = std::max(base_, ranges.number + r.from);
        const uint64_t end = std::min(next_unsent_, ranges.number + r.from + r.count);
        for (uint64_t n = first; n < end; ++n)
            if (unacknowledged(n)) newly.push_back(n);
        described_end_ = std::max(described_end_, end);
    }
    take_acknowledged(std::max(base_, ranges.number), newly, now);
}

void numbered_sender::take_acknowledged(uint64_t next, const std::vector<uint64_t>& newly, cv_clock::time_point now) {
    const bool moved = next > base_;
    std::optional<cv_clock::duration> sample;  // for HyStart++, once the round is known
    if (!newly.empty()) {
        // A round-trip sample when the largest packet acknowledged is among them, sent once.
        const chunk* largest = &at(newly.front());
        for (uint64_t n : newly)
            if (at(n).packet > largest->packet) largest = &at(n);
        if (!largest_acked_ || largest->packet > *largest_acked_) {
            largest_acked_ = largest->packet;
            if (!largest->resent) {
                rtt_.update(now - largest->sent_at);
                sample = now - largest->sent_at;
                if (!first_rtt_sample_) first_rtt_sample_ = now;
            }
        }
        pto_count_ = 0;
    }
    std::vector<cv_clock::time_point> acked;
    acked.reserve(newly.size());
    for (uint64_t n : newly) {
        chunk& c = at(n);
        if (c.state == chunk_state::in_flight) cc_.on_packet_acked(c.datagram(), c.sent_at, now, rtt_.smoothed_rtt());
        lost_.erase(n);
        c.state = chunk_state::held;
        acked.push_back(c.sent_at);
    }
    if (sample) cc_.on_rtt_sample(*sample);
    acknowledge_below(next);
    detect_and_remove_lost_packets(now, acked);
    for (cv_clock::time_point t : acked) last_acked_sent_at_ = std::max(last_acked_sent_at_, t);
    cc_.on_ack_done();
    pace();
    if (moved || !newly.empty()) progress(now);
}

void numbered_sender::acknowledge_below(uint64_t number) {
    for (; base_ < number; ++base_) {
        chunk& c = at(base_);
        if (c.state == chunk_state::in_flight) cc_.forget_in_flight(c.datagram());
        lost_.erase(base_);
        c.state = chunk_state::held;
        totals_.bytes += c.length;
        ++totals_.chunks;
        if (at(base_).length == 0) ++totals_.end_markers;
    }
}

void numbered_sender::detect_and_remove_lost_packets(cv_clock::time_point now,
                                                     const std::vector<cv_clock::time_point>& acked) {
    loss_time_.reset();
    if (!largest_acked_) return;
    const cv_clock::duration delay = rtt_.loss_delay();
    // `held` describes the 64 chunks after `next`, ranges as far as their last: past them
    // nothing is known.
    const uint64_t end = std::min(next_unsent_, std::max(base_ + 65, described_end_));
    std::size_t lost_bytes = 0;
    std::vector<cv_clock::time_point> lost_at;
    cv_clock::time_point largest_lost_sent{};
    bool above_base = false;
    for (uint64_t n = base_; n < end; ++n) {
        chunk& c = at(n);
        if (c.state != chunk_state::in_flight || c.packet > *largest_acked_) continue;
        if (now - c.sent_at >= delay || *largest_acked_ >= c.packet + kPacketThreshold) {
            c.state = chunk_state::lost;
            lost_.insert(n);
            lost_bytes += c.datagram();
            lost_at.push_back(c.sent_at);
            largest_lost_sent = std::max(largest_lost_sent, c.sent_at);
            above_base = above_base || c.datagram() > pmtu_.base();
        } else {
            cv_clock::time_point t = c.sent_at + delay;
            loss_time_ = loss_time_ ? std::min(*loss_time_, t) : t;
        }
    }
    if (lost_bytes == 0) return;
    const bool persistent = persistent_congestion(std::move(lost_at), acked);
    cc_.on_packets_lost(lost_bytes, largest_lost_sent, persistent, now);
    if (persistent && above_base) {
        // Datagrams above the base size lost for a whole period: the path may have narrowed.
        pmtu_.black_hole();
        cc_.set_max_datagram_size(pmtu_.size());
    }
}

bool numbered_sender::persistent_congestion(std::vector<cv_clock::time_point> lost,
                                            std::vector<cv_clock::time_point> acked) const {
    if (!first_rtt_sample_) return false;
    // Only datagrams sent after the first sample and after everything acknowledged before (7.6.2).
    const cv_clock::time_point after = std::max(*first_rtt_sample_, last_acked_sent_at_);
    std::erase_if(lost, [&](cv_clock::time_point t) { return t <= after; });
    if (lost.size() < 2) return false;
    std::sort(lost.begin(), lost.end());
    std::sort(acked.begin(), acked.end());
    const cv_clock::duration period = 3 * rtt_.pto_base();
    cv_clock::time_point start = lost.front();
    auto acked_at = acked.begin();
    for (std::size_t i = 1; i < lost.size(); ++i) {
        // An acknowledged datagram sent between two lost ones breaks the run.
        bool broken = false;
        while (acked_at != acked.end() && *acked_at < lost[i]) {
            broken = broken || *acked_at > lost[i - 1];
            ++acked_at;
        }
        if (broken) start = lost[i];
        if (lost[i] - start > period) return true;
    }
    return false;
}

void numbered_sender::take_reset(const numbered_datagram& reset) {
    if (handshaking_) return;
    if (reset.token != token_) {
        // The answer to a path probe names its size.
        uint64_t mark = reset.token ^ token_;
        if ((mark & 1) && (mark >> 1) <= NUMBERED_MAX_DATAGRAM) {
            pmtu_.probe_answered(static_cast<std::size_t>(mark >> 1));
            cc_.set_max_datagram_size(pmtu_.size());
        }
        return;
    }
    // The receiver forgot the stream, with whatever it held: all that was sent goes again.
    for (uint64_t n = base_; n < next_unsent_; ++n) {
        at(n).state = chunk_state::lost;
        lost_.insert(n);
    }
    cc_.restart();
    described_end_ = 0;
    handshaking_ = true;
    hello_due_ = true;
    hello_resent_ = false;
    pto_count_ = 0;
    pto_probes_ = 0;
    loss_time_.reset();
}

void numbered_sender::pace() {
    if (rtt_.sampled()) pacer_.set_rate(cc_.cwnd(), rtt_.smoothed_rtt(), cc_.in_slow_start(), pmtu_.size());
}

void numbered_sender::progress(cv_clock::time_point now) {
    waiting_since_.reset();
    if (handshaking_ || next_unsent_ > base_) waiting_since_ = now;
}
