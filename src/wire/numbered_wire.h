// The numbered wire format that corvel (-n) and the server speak to each other beside the
// original one: every datagram says what it is and where it belongs, so a copy or a late datagram
// of any age is recognised exactly instead of being paired with whatever came before it. The
// layout, field by field, is in docs/wire-format.md; this header is its only encoder and decoder.
//
//     numbered_datagram d;
//     if (numbered_decode(bytes, length, d) && d.type == numbered_type::data) ... d.number, d.payload ...
//
//     unsigned char out[NUMBERED_MAX_DATAGRAM];
//     std::size_t n = numbered_encode(ack, out, sizeof out);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The first four bytes of every numbered datagram. Read as an original-format header, the first two
// are a negative chunk number, which no receiver of the original format ever accepts.
inline constexpr std::array<unsigned char, 4> NUMBERED_MAGIC = {0x43, 0xD6, 0x4E, 0x57};
inline constexpr uint8_t NUMBERED_VERSION = 1;
// The integrity check that ends the datagram: CRC32C (Castagnoli) of every byte before it. Other
// values are kept for a keyed check, which would admit only senders holding a shared key.
inline constexpr uint8_t NUMBERED_CHECK_CRC32C = 0;
// Data flag: this chunk is the stream's last.
inline constexpr uint8_t NUMBERED_FLAG_LAST = 0x01;

enum class numbered_type : uint8_t {
    hello = 1,    // sender: open (or resume) stream `stream` from chunk `number`, `window` wanted
    welcome = 2,  // receiver: stream opened; `token` names it from now on, `number` is the next
                  // chunk it will write, `window` the most chunks it holds past that
    data = 3,     // sender: chunk `number` of the stream, `payload`; flag LAST on the last chunk
    ack = 4,      // receiver: every chunk below `number` is written; `held` marks chunks after it
                  // already held; `window` as in welcome
    reset = 5,    // receiver: `token` names no stream here (the receiver restarted, or forgot it)
    ranges = 6,   // receiver, after an ack whose `held` cannot show everything held: `number` as in
                  // the ack, then up to NUMBERED_MAX_RANGES ranges of chunks held past it, lowest
                  // first (receivers before it never send one; senders before it drop it)
};

// Sizes in bytes.
inline constexpr std::size_t NUMBERED_PREFIX = 24;       // magic, version, type, check, flags, stream, token
inline constexpr std::size_t NUMBERED_CHECK_SIZE = 4;    // the CRC32C trailer
inline constexpr std::size_t NUMBERED_DATA_HEADER = 36;  // prefix, chunk number, length, reserved
// The longest numbered datagram: the UDP payload of a 9000-byte (jumbo) IPv4 packet. A sender
// sends what its path carries (docs/wire-format.md, "Datagram sizes"); a receiver takes any
// length up to this.
inline constexpr std::size_t NUMBERED_MAX_DATAGRAM = 8972;
inline constexpr std::size_t NUMBERED_MAX_PAYLOAD = NUMBERED_MAX_DATAGRAM - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE;
// The longest datagram that is not data nor ranges: an acknowledgement.
inline constexpr std::size_t NUMBERED_MAX_CONTROL = 48;
// Ranges: at most this many, 8 bytes each after the data header's 36.
inline constexpr std::size_t NUMBERED_MAX_RANGES = 32;
inline constexpr std::size_t NUMBERED_MAX_RANGES_DATAGRAM = NUMBERED_DATA_HEADER + 8 * NUMBERED_MAX_RANGES + NUMBERED_CHECK_SIZE;

// A range of held chunks, counted from the `number` of its ranges datagram: chunks number +
// from to number + from + count - 1. On the wire, from and count as 32-bit big-endian integers.
struct numbered_range {
    uint32_t from = 0;
    uint32_t count = 0;
};

// One datagram, decoded. Fields a type does not carry are zero.
struct numbered_datagram {
    numbered_type type = numbered_type::data;
    uint8_t flags = 0;
    uint64_t stream = 0;  // the sender's random identity for one run; never 0
    uint64_t token = 0;   // the receiver's name for the stream (0 in a hello)
    uint64_t number = 0;  // hello: first chunk to deliver; welcome, ack: next chunk to write; data: the chunk
    uint16_t window = 0;  // hello, welcome, ack
    uint64_t held = 0;    // ack: bit i set when chunk number + 1 + i is held
    const unsigned char* payload = nullptr;  // data: points into the decoded bytes
    std::size_t length = 0;                  // data: payload bytes, 0 to NUMBERED_MAX_PAYLOAD
    // ranges: range i is ranges[i]; encode reads ranges[0 .. range_count), decode points into
    // the decoded bytes (read them with numbered_range_at).
    const numbered_range* ranges = nullptr;
    const unsigned char* range_bytes = nullptr;
    std::size_t range_count = 0;  // 1 to NUMBERED_MAX_RANGES
};

// Range i of a decoded ranges datagram.
numbered_range numbered_range_at(const numbered_datagram& d, std::size_t i);

// CRC32C of `length` bytes, continuing from `crc` (0 to start).
uint32_t numbered_crc32c(const void* data, std::size_t length, uint32_t crc = 0);

// Writes `d` in wire order into `out`; returns the bytes written, or 0 when `room` is too small or
// a data payload is longer than NUMBERED_MAX_PAYLOAD.
std::size_t numbered_encode(const numbered_datagram& d, unsigned char* out, std::size_t room);

// True when the first `length` bytes at `bytes` are one whole numbered datagram of a known version,
// type and check, of the right length for its type, whose check holds; then `d` describes it.
// Anything else (an original-format datagram among them) is false, and `d` is unspecified.
bool numbered_decode(const void* bytes, std::size_t length, numbered_datagram& d);
