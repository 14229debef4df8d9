// The original wire format, which every corvel and server speak: an 8-byte header, the payload in
// a datagram of its own, and an 8-byte acknowledgement. The layout is in docs/wire-format.md; this
// header is its only reader and writer, as numbered_wire.h is the numbered format's.
//
//     if (length == CV_HEADER_SIZE && cv_is_header(get_header(bytes))) ... a header waits ...
//     cv_put_header(cv_header{n, CV_FLAG_FIRST, size}, out);        // sender: the data header
//     cv_put_ack(n, out);                                            // receiver: chunk n accepted
//     if (cv_reply_covers(n, reply, length)) ... chunk n is acknowledged ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// One header datagram, sent in the sender's native byte order (little-endian on x86-64 and
// aarch64). In a data header: the chunk's number, CV_FLAG_FIRST or CV_FLAG_RESEND, and the
// payload length. In an acknowledgement: the acknowledged number, CV_FLAG_ACK, and 8.
struct cv_header {
    int16_t sequence_nr;
    int16_t flags;
    int32_t size;
};
static_assert(sizeof(cv_header) == 8, "the header is exactly 8 bytes on the wire");
static_assert(offsetof(cv_header, sequence_nr) == 0 && offsetof(cv_header, flags) == 2 &&
                  offsetof(cv_header, size) == 4,
              "the fields lie in wire order, without padding");

inline constexpr int16_t CV_FLAG_FIRST = 1;   // first transmission of a chunk
inline constexpr int16_t CV_FLAG_ACK = 2;     // acknowledgement
inline constexpr int16_t CV_FLAG_RESEND = 3;  // any later transmission of the same chunk

inline constexpr std::size_t CV_HEADER_SIZE = sizeof(cv_header);
// Largest payload the sender puts in one chunk: a 4096-byte unit less the header.
inline constexpr std::size_t CV_MAX_CHUNK = 4096 - CV_HEADER_SIZE;
// The receiver's receive buffer. A payload is written as a string, up to its first zero byte (or
// whole), and the largest a header may announce, CV_MAX_PAYLOAD, is one byte short of the buffer:
// the byte a terminating zero would take. Nothing stores that zero.
inline constexpr std::size_t CV_RECV_BUFFER = 4096;
inline constexpr std::size_t CV_MAX_PAYLOAD = CV_RECV_BUFFER - 1;

// The sender resends an unacknowledged chunk after this long.
inline constexpr std::chrono::milliseconds CV_RESEND_PERIOD{100};

// Reads a header from the first 8 bytes of `buffer` as they lie; `buffer` needs no alignment.
cv_header get_header(const void* buffer);

// The 8 bytes of `header` as they go on the wire.
void cv_put_header(const cv_header& header, void* buffer);
// The acknowledgement of chunk `sequence_nr`, {sequence_nr, CV_FLAG_ACK, 8}, into 8 bytes at `buffer`.
void cv_put_ack(int16_t sequence_nr, void* buffer);

// True when an 8-byte datagram that reads as `header` is a data header: `flags` is CV_FLAG_FIRST
// or CV_FLAG_RESEND and `size` 1 to CV_MAX_PAYLOAD. Its `flags` then holds a zero byte, which
// corvel never puts in a payload, so an 8-byte payload of corvel's is never taken for a header.
bool cv_is_header(const cv_header& header);

// True when `reply`, a datagram of `length` bytes from the receiver, acknowledges the chunk
// numbered `sequence_nr`: it holds at least the 2 bytes of a number, and that number is the
// chunk's own or a later one in wrap-around order (cv_seq_distance >= 0), which is how an
// acknowledgement of several chunks at once would read. A negative `length` (a failed receive),
// a shorter reply, or a stale acknowledgement of an earlier chunk is not. Only the first 2 bytes
// are read, and only when `length` >= 2; `reply` may be null when `length` < 2.
bool cv_reply_covers(int16_t sequence_nr, const void* reply, ssize_t length);

// Sequence numbers wrap at 16 bits. The signed distance from `b` forward to `a`, so that
// 32767 -> -32768 counts as one step forward (serial-number arithmetic).
constexpr int16_t cv_seq_distance(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)));
}
// True when `a` comes after `b` in wrap-around order.
constexpr bool cv_seq_after(int16_t a, int16_t b) { return cv_seq_distance(a, b) > 0; }

// The number of the chunk after `sequence_nr`: chunks are counted modulo 2^16, so 32767 is
// followed by -32768 and -1 by 0, and runs of any length keep going.
constexpr int16_t cv_next_sequence(int16_t sequence_nr) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(sequence_nr) + 1u));
}
