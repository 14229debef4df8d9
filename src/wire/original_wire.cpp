#include "original_wire.h"

#include <cstring>

cv_header get_header(const void* buffer) {
    cv_header header;
    std::memcpy(&header, buffer, sizeof header);
    return header;
}

void cv_put_header(const cv_header& header, void* buffer) { std::memcpy(buffer, &header, sizeof header); }

void cv_put_ack(int16_t sequence_nr, void* buffer) {
    cv_put_header(cv_header{sequence_nr, CV_FLAG_ACK, static_cast<int32_t>(CV_HEADER_SIZE)}, buffer);
}

bool cv_is_header(const cv_header& header) {
    return (header.flags == CV_FLAG_FIRST || header.flags == CV_FLAG_RESEND) && header.size >= 1 &&
        static_cast<std::size_t>(header.size) <= CV_MAX_PAYLOAD;
}

bool cv_reply_covers(int16_t sequence_nr, const void* reply, ssize_t length) {
    // Two bytes hold the number; a shorter datagram cannot be an acknowledgement.
    if (length < 2) return false;
    // The number is the header's first field; the rest of the reply may be missing.
    int16_t acked;
    std::memcpy(&acked, reply, sizeof acked);
    return cv_seq_distance(acked, sequence_nr) >= 0;
}
