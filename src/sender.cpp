#include "sender.h"

#include <cstring>

bool cv_reply_covers(int16_t sequence_nr, const void* reply, ssize_t length) {
    // Two bytes hold the number; a shorter datagram cannot be an acknowledgement.
    if (length < 2) return false;
    // The number is the header's first field; the rest of the reply may be missing.
    int16_t acked;
    std::memcpy(&acked, reply, sizeof acked);
    return cv_seq_distance(acked, sequence_nr) >= 0;
}

std::chrono::milliseconds cv_resend_wait(cv_clock::time_point last_attempt, cv_clock::time_point now) {
    auto left = last_attempt + CV_RESEND_PERIOD - now;
    if (left <= cv_clock::duration::zero()) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool cv_resend_due(cv_clock::time_point last_attempt, cv_clock::time_point now) {
    return now - last_attempt >= CV_RESEND_PERIOD;
}
