#include "numbered_sender.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// RFC 6298's clock granularity term: the timer never sits on the smoothed round trip itself.
constexpr cv_clock::duration kClockGranularity = std::chrono::milliseconds(1);

}  // namespace

numbered_sender::numbered_sender(uint64_t stream, const numbered_sender_limits& limits)
    : stream_(stream),
      limits_(limits),
      ring_(std::size_t{std::max<uint16_t>(limits.window, 1)} + 1),
      ssthresh_(std::max<uint16_t>(limits.window, 1)) {
    assert(stream != 0);
    limits_.window = std::max<uint16_t>(limits_.window, 1);
    // Room reserved, not touched: pages come as chunks fill them.
    for (chunk& c : ring_) c.bytes.reserve(NUMBERED_MAX_PAYLOAD);
}

bool numbered_sender::wants_input() const { return !input_ended_ && added_ - base_ < ring_.size(); }

std::size_t numbered_sender::add_chunk(const unsigned char* data, std::size_t length) {
    assert(wants_input());
    std::size_t take = std::min(length, NUMBERED_MAX_PAYLOAD);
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

bool numbered_sender::outstanding() const { return handshaking_ || next_unsent_ > base_; }

uint64_t numbered_sender::send_limit() const { return base_ + std::min(limits_.window, receiver_window_); }

void numbered_sender::mark(uint64_t number, chunk_state state) {
    chunk& c = at(number);
    if (c.state == chunk_state::in_flight) --in_flight_;
    if (c.state == chunk_state::lost) --lost_;
    c.state = state;
    if (state == chunk_state::in_flight) ++in_flight_;
    if (state == chunk_state::lost) ++lost_;
}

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

numbered_sender_action numbered_sender::next(cv_clock::time_point now, unsigned char* out) {
    if (finished()) return {numbered_sender_do::done};
    if (!started_) {
        started_ = true;
        unrefused_since_ = now;
        waiting_since_ = now;
    }
    if (!welcomed_ && now - unrefused_since_ >= limits_.unanswered_after) return {numbered_sender_do::unanswered};
    numbered_sender_action action;
    if (waiting_since_) {
        cv_clock::duration silent = now - *waiting_since_;
        if (limits_.give_up_after && silent >= *limits_.give_up_after) return {numbered_sender_do::give_up};
        if (!noticed_ && silent >= limits_.notice_after) {
            noticed_ = true;
            action.notice = true;
        }
    }

    if (rto_due_ && now >= *rto_due_) {
        rto_due_.reset();
        rto_ = std::min<cv_clock::duration>(2 * rto_, NUMBERED_RTO_CEILING);
        if (handshaking_) hello_resent_ = true;
        else on_loss(true);
    }

    auto sending = [&](std::size_t length) {
        action.what = numbered_sender_do::send;
        action.length = length;
        if (!rto_due_) rto_due_ = now + rto_;
        if (!waiting_since_) waiting_since_ = now;
        return action;
    };
    if (handshaking_) {
        if (!rto_due_) {
            hello_sent_ = now;
            return sending(write_hello(out));
        }
    } else {
        const bool room = static_cast<double>(in_flight_) < cwnd_;
        auto send_chunk = [&](uint64_t n) {
            chunk& c = at(n);
            mark(n, chunk_state::in_flight);
            c.send_order = ++sends_;
            c.sent_at = now;
            return sending(write_data(n, out));
        };
        if (lost_ > 0 && (room || resend_now_)) {
            resend_now_ = false;
            uint64_t n = base_;
            while (at(n).state != chunk_state::lost) ++n;
            at(n).resent = true;
            ++totals_.retransmissions;
            return send_chunk(n);
        }
        resend_now_ = false;
        // The newest chunk waits until the input says what follows it, to carry LAST if it is.
        uint64_t n = next_unsent_;
        bool follows_known = n + 1 < added_ || input_ended_ || input_idle_;
        if (room && n < added_ && n < send_limit() && follows_known) {
            ++next_unsent_;
            return send_chunk(n);
        }
    }
    action.wait = until_due(now);
    return action;
}

std::optional<std::chrono::milliseconds> numbered_sender::until_due(cv_clock::time_point now) const {
    std::optional<cv_clock::time_point> due = rto_due_;
    auto sooner = [&](cv_clock::time_point t) { due = due ? std::min(*due, t) : t; };
    if (!welcomed_) sooner(unrefused_since_ + limits_.unanswered_after);
    if (waiting_since_) {
        if (!noticed_) sooner(*waiting_since_ + limits_.notice_after);
        if (limits_.give_up_after) sooner(*waiting_since_ + *limits_.give_up_after);
    }
    if (!due) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(*due - now, cv_clock::duration{}));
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
    case numbered_type::reset:
        if (!handshaking_ && d.token == token_) take_reset();
        break;
    default:
        break;
    }
}

void numbered_sender::refused(cv_clock::time_point now) { unrefused_since_ = now; }

void numbered_sender::take_welcome(const numbered_datagram& welcome, cv_clock::time_point now) {
    // One past what was ever sent cannot describe this stream.
    if (!handshaking_ || welcome.number > next_unsent_) return;
    if (welcome.number < base_) {
        // A late copy of an earlier hello opened the stream below what is written (at a receiver
        // that restarted): a hello now, naming the first chunk not acknowledged, moves it up.
        rto_due_.reset();
        hello_resent_ = true;
        return;
    }
    handshaking_ = false;
    welcomed_ = true;
    token_ = welcome.token;
    receiver_window_ = std::max<uint16_t>(welcome.window, 1);
    if (!hello_resent_) sample_rtt(now - hello_sent_);
    acknowledge_below(welcome.number);
    progress(now);
}

void numbered_sender::take_ack(const numbered_datagram& ack, cv_clock::time_point now) {
    if (handshaking_ || ack.token != token_ || ack.number < base_ || ack.number > next_unsent_) return;
    receiver_window_ = std::max<uint16_t>(ack.window, 1);
    std::size_t newly = 0;
    const chunk* newest = nullptr;  // of those newly covered, the last sent, if sent only once
    auto cover = [&](uint64_t n, chunk_state state) {
        chunk& c = at(n);
        if (c.state == chunk_state::in_flight || c.state == chunk_state::lost) {
            ++newly;
            if (!c.resent && (!newest || c.send_order > newest->send_order)) newest = &c;
        }
        mark(n, state);
    };
    for (uint64_t n = base_; n < ack.number; ++n) cover(n, chunk_state::held);
    acknowledge_below(ack.number);
    for (unsigned i = 0; i < 64 && (ack.held >> i) != 0; ++i) {
        uint64_t n = base_ + 1 + i;
        if (n >= next_unsent_) break;
        if ((ack.held >> i) & 1u) cover(n, chunk_state::held);
    }
    if (newly == 0) return;
    if (newest) sample_rtt(now - newest->sent_at);
    if (recovery_until_ && base_ > *recovery_until_) recovery_until_.reset();
    if (!recovery_until_) {
        // Slow start doubles the window per round trip; after it, one chunk per round trip.
        if (cwnd_ < ssthresh_) cwnd_ += static_cast<double>(newly);
        else cwnd_ += static_cast<double>(newly) / cwnd_;
        // Growing past what either window lets out would only store up a burst.
        cwnd_ = std::min(cwnd_, static_cast<double>(std::min(limits_.window, receiver_window_)));
    }
    progress(now);
    if (ack.held != 0) detect_losses();
}

void numbered_sender::acknowledge_below(uint64_t number) {
    for (; base_ < number; ++base_) {
        mark(base_, chunk_state::held);
        totals_.bytes += at(base_).length;
        ++totals_.chunks;
        if (at(base_).length == 0) ++totals_.end_markers;
    }
}

void numbered_sender::detect_losses() {
    uint64_t end = std::min(next_unsent_, base_ + 65);
    bool lost_any = false;
    for (uint64_t n = base_; n < end; ++n) {
        if (at(n).state != chunk_state::in_flight) continue;
        int later_held = 0;
        for (uint64_t m = n + 1; m < end && later_held < kNumberedDupThresh; ++m)
            if (at(m).state == chunk_state::held && at(m).send_order > at(n).send_order) ++later_held;
        if (later_held < kNumberedDupThresh) continue;
        mark(n, chunk_state::lost);
        lost_any = true;
    }
    if (lost_any) on_loss(false);
}

void numbered_sender::on_loss(bool timer) {
    // Sent and not yet written, held chunks included (TCP's FlightSize).
    uint64_t flight = next_unsent_ - base_;
    if (timer) {
        // Everything in flight goes again, the first unacknowledged chunk even if it was reported
        // held: a receiver that dropped it would otherwise wait for it for ever.
        for (uint64_t n = base_; n < next_unsent_; ++n)
            if (at(n).state == chunk_state::in_flight || n == base_) mark(n, chunk_state::lost);
        ssthresh_ = std::max(static_cast<double>(flight) / 2, 2.0);
        cwnd_ = 1;
        recovery_until_ = next_unsent_ - 1;
        return;
    }
    if (recovery_until_) return;  // one halving per window of data
    ssthresh_ = std::max(static_cast<double>(flight) / 2, 2.0);
    cwnd_ = ssthresh_;
    resend_now_ = true;
    recovery_until_ = next_unsent_ - 1;
}

void numbered_sender::take_reset() {
    // The receiver forgot the stream, with whatever it held: all that was sent goes again.
    for (uint64_t n = base_; n < next_unsent_; ++n) mark(n, chunk_state::lost);
    handshaking_ = true;
    hello_resent_ = false;
    rto_due_.reset();
    cwnd_ = NUMBERED_INITIAL_CWND;
    ssthresh_ = limits_.window;
    recovery_until_.reset();
    resend_now_ = false;
}

void numbered_sender::sample_rtt(cv_clock::duration sample) {
    if (!srtt_) {
        srtt_ = sample;
        rttvar_ = sample / 2;
    } else {
        cv_clock::duration error = *srtt_ > sample ? *srtt_ - sample : sample - *srtt_;
        rttvar_ = (3 * rttvar_ + error) / 4;
        srtt_ = (7 * *srtt_ + sample) / 8;
    }
    rto_ = std::clamp<cv_clock::duration>(*srtt_ + std::max(kClockGranularity, 4 * rttvar_), NUMBERED_RTO_FLOOR,
                                          NUMBERED_RTO_CEILING);
}

void numbered_sender::progress(cv_clock::time_point now) {
    rto_due_.reset();
    waiting_since_.reset();
    if (outstanding()) {
        rto_due_ = now + rto_;
        waiting_since_ = now;
    }
}
