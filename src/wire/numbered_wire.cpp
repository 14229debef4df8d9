/*
 * Converts between numbered_datagram and its big-endian bytes on the wire. Both directions take a
 * type's base length from fixed_length and add the payload or the ranges, so encoder and decoder
 * agree on sizes. Encoding settles the total before it writes anything, then puts the CRC32C last,
 * over all bytes before it. Decoding checks structure, then the CRC, and only then fills the
 * result, whose payload and range pointers borrow the caller's buffer.
 */
#include "numbered_wire.h"

#include <cstring>

namespace {

// Offsets within a datagram (docs/wire-format.md).
constexpr std::size_t kVersion = 4, kType = 5, kCheck = 6, kFlags = 7, kStream = 8, kToken = 16;
// The held bitmap of an ack starts at 36, the same place where a data payload or the ranges start,
// since NUMBERED_DATA_HEADER is 36 too.
constexpr std::size_t kNumber = 24, kWindow = 32, kReserved = 34, kHeld = 36;

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}
void put64(unsigned char* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widened before the shift: a uint16_t promotes to int, where 0xFFFF << 16 would not fit.
uint32_t get32(const unsigned char* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
uint64_t get64(const unsigned char* p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }

// The whole datagram's length for a type, the check included; for data, without its payload.
// 0 for an unknown type.
std::size_t fixed_length(uint8_t type) {
    // The enum has a fixed underlying type, so casting any wire byte is defined; an unlisted value
    // falls through to the 0 below.
    switch (static_cast<numbered_type>(type)) {
    case numbered_type::hello:
    case numbered_type::welcome:
    case numbered_type::data:
    case numbered_type::ranges:
        return NUMBERED_DATA_HEADER + NUMBERED_CHECK_SIZE;
    case numbered_type::ack:
        // The 36 bytes shared with data, 8 of held and 4 of CRC: 48.
        return NUMBERED_MAX_CONTROL;
    case numbered_type::reset:
        return NUMBERED_PREFIX + NUMBERED_CHECK_SIZE;
    }
    return 0;
}

}  // namespace

// Needs i < d.range_count and a datagram filled by numbered_decode; neither is checked. Range 2 is
// read from offsets 16 and 20.
numbered_range numbered_range_at(const numbered_datagram& d, std::size_t i) {
    return {get32(d.range_bytes + 8 * i), get32(d.range_bytes + 8 * i + 4)};
}

std::size_t numbered_encode(const numbered_datagram& d, unsigned char* out, std::size_t room) {
    bool data = d.type == numbered_type::data;
    const bool ranges = d.type == numbered_type::ranges;
    // Bounds the length to 8932, so the total stays within 8972 and the cast to 16 bits below
    // loses nothing.
    if (data && d.length > NUMBERED_MAX_PAYLOAD) return 0;
    if (ranges && (d.range_count == 0 || d.range_count > NUMBERED_MAX_RANGES)) return 0;
    std::size_t total =
        fixed_length(static_cast<uint8_t>(d.type)) + (data ? d.length : 0) + (ranges ? 8 * d.range_count : 0);
    if (total == 0 || room < total) return 0;

    std::memcpy(out, NUMBERED_MAGIC.data(), NUMBERED_MAGIC.size());
    out[kVersion] = NUMBERED_VERSION;
    out[kType] = static_cast<unsigned char>(d.type);
    out[kCheck] = NUMBERED_CHECK_CRC32C;
    out[kFlags] = d.flags;
    put64(out + kStream, d.stream);
    put64(out + kToken, d.token);
    if (d.type != numbered_type::reset) {
        put64(out + kNumber, d.number);
        // One 16-bit field serves three uses: payload length, range count or window.
        put16(out + kWindow, data     ? static_cast<uint16_t>(d.length)
                             : ranges ? static_cast<uint16_t>(d.range_count)
                                      : d.window);
        put16(out + kReserved, 0);
    }
    if (d.type == numbered_type::ack) put64(out + kHeld, d.held);
    // An empty chunk may have a null payload, which memcpy must not be given even for zero bytes.
    if (data && d.length > 0) std::memcpy(out + NUMBERED_DATA_HEADER, d.payload, d.length);
    for (std::size_t i = 0; ranges && i < d.range_count; ++i) {
        put32(out + NUMBERED_DATA_HEADER + 8 * i, d.ranges[i].from);
        put32(out + NUMBERED_DATA_HEADER + 8 * i + 4, d.ranges[i].count);
    }
    std::size_t body = total - NUMBERED_CHECK_SIZE;
    put32(out + body, numbered_crc32c(out, body));
    return total;
}

bool numbered_decode(const void* bytes, std::size_t length, numbered_datagram& d) {
    const auto* in = static_cast<const unsigned char*>(bytes);
    if (length < NUMBERED_PREFIX + NUMBERED_CHECK_SIZE || length > NUMBERED_MAX_DATAGRAM) return false;
    if (std::memcmp(in, NUMBERED_MAGIC.data(), NUMBERED_MAGIC.size()) != 0) return false;
    if (in[kVersion] != NUMBERED_VERSION || in[kCheck] != NUMBERED_CHECK_CRC32C) return false;
    const uint8_t type = in[kType];
    const std::size_t fixed = fixed_length(type);
    // From here the fixed fields of this type lie inside the buffer.
    if (fixed == 0 || length < fixed) return false;

    const bool data = static_cast<numbered_type>(type) == numbered_type::data;
    const bool ranges = static_cast<numbered_type>(type) == numbered_type::ranges;
    // A reset is 28 bytes long, so offset 32 would be past its end.
    const uint16_t window = type == static_cast<uint8_t>(numbered_type::reset) ? 0 : get16(in + kWindow);
    if (ranges && (window == 0 || window > NUMBERED_MAX_RANGES)) return false;
    // Exact match, so trailing bytes are refused too: 3 ranges need 40 + 24 = 64 bytes.
    if (length != fixed + (data ? window : 0) + (ranges ? 8 * std::size_t{window} : 0)) return false;
    if (type != static_cast<uint8_t>(numbered_type::reset) && get16(in + kReserved) != 0) return false;
    // Only the last-chunk flag has a meaning, and only on data.
    if (in[kFlags] != 0 && !(data && in[kFlags] == NUMBERED_FLAG_LAST)) return false;

    const std::size_t body = length - NUMBERED_CHECK_SIZE;
    if (get32(in + body) != numbered_crc32c(in, body)) return false;

    d = numbered_datagram{};
    d.type = static_cast<numbered_type>(type);
    d.flags = in[kFlags];
    d.stream = get64(in + kStream);
    d.token = get64(in + kToken);
    if (d.stream == 0) return false;
    if (d.type == numbered_type::hello && d.token != 0) return false;
    if (d.type == numbered_type::reset) return true;
    d.number = get64(in + kNumber);
    if (data) {
        d.length = window;
        // Valid only while the caller's buffer is; for an empty chunk it points at the CRC.
        d.payload = in + NUMBERED_DATA_HEADER;
    } else if (ranges) {
        d.range_count = window;
        d.range_bytes = in + NUMBERED_DATA_HEADER;
    } else {
        d.window = window;
    }
    if (d.type == numbered_type::ack) d.held = get64(in + kHeld);
    return true;
}
