#include "sender.h"

#include <algorithm>

std::size_t sender::fresh_length(const unsigned char* data, std::size_t length) const {
    auto fresh = [&](std::size_t take) { return !sent_.holds(cv_fingerprint(data, take)); };
    auto length_seen = [&](std::size_t take) { return sent_.has_length(take); };
    if (fresh(length)) return length;
    // Cut it shorter: at a line's end when one is fresh, so that whole lines stay whole.
    for (std::size_t shorter = length - 1; shorter > 0; --shorter)
        if (data[shorter - 1] == '\n' && !length_seen(shorter) && fresh(shorter)) return shorter;
    // Else anywhere. A length none of the recent chunks had is fresh for certain but for a
    // fingerprint collision, and one is always found among the next CV_LATE_CHUNKS + 1 lengths,
    // so a repetitive input (`yes`) costs a second fingerprint and shorter chunks.
    for (std::size_t shorter = length - 1; shorter > 0; --shorter)
        if (!length_seen(shorter) && fresh(shorter)) return shorter;
    for (std::size_t shorter = length - 1; shorter > 0; --shorter)
        if (fresh(shorter)) return shorter;
    return 0;
}

std::size_t sender::start_chunk(const unsigned char* data, std::size_t length) {
    std::size_t take = fresh_length(data, length);
    // A short chunk may have no fresh cut at all: it goes whole, and the receiver believes it
    // after a few attempts.
    if (take == 0) take = length;
    sent_.remember(cv_fingerprint(data, take), take);

    length_ = take;
    flags_ = CV_FLAG_FIRST;
    waiting_ = false;
    put_header();
    return take;
}

void sender::put_header() {
    cv_put_header(cv_header{sequence_nr_, flags_, static_cast<int32_t>(length_)}, header_.data());
}

sender_action sender::sent(cv_clock::time_point now) {
    if (!waiting_) {
        waiting_ = true;
        first_attempt_ = now;
    } else {
        ++totals_.retransmissions;
    }
    last_attempt_ = now;
    if (flags_ != CV_FLAG_RESEND) {
        flags_ = CV_FLAG_RESEND;
        put_header();
    }
    return next_step(now);
}

sender_action sender::received(const void* reply, ssize_t length, cv_clock::time_point now) {
    if (cv_reply_covers(sequence_nr_, reply, length)) {
        totals_.bytes += length_;
        ++totals_.chunks;
        sent_.acknowledged(now);
        sequence_nr_ = cv_next_sequence(sequence_nr_);
        waiting_ = false;
        return sender_action{sender_do::next_chunk};
    }
    // Anything else changes nothing: a stale acknowledgement, a short reply, a refusal reported at
    // once while no receiver listens, or the end of a wait. Only time brings the resend.
    return next_step(now);
}

sender_action sender::next_step(cv_clock::time_point now) {
    sender_action action;
    cv_clock::duration silent = now - first_attempt_;
    if (limits_.give_up_after && silent >= *limits_.give_up_after) return sender_action{sender_do::give_up};
    if (!noticed_ && silent >= limits_.notice_after) {
        noticed_ = true;
        action.notice = true;
    }
    cv_clock::time_point due = last_attempt_ + CV_RESEND_PERIOD;
    if (now >= due) {
        action.what = sender_do::send;
        return action;
    }
    if (!noticed_) due = std::min(due, first_attempt_ + limits_.notice_after);
    if (limits_.give_up_after) due = std::min(due, first_attempt_ + *limits_.give_up_after);
    action.what = sender_do::wait;
    action.wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    return action;
}
