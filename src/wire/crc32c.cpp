#include "crc32c.h"

#include "numbered_wire.h"

#include <array>
#include <cstring>

// The crc32 instruction's 64-bit form exists on x86-64 only; the file is compiled for the baseline
// CPU and only the functions that use the instruction are compiled for SSE4.2.
#if defined(__x86_64__)
#define CRC32C_SSE42 1
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 bit-reversed

// Slicing by 8: eight tables let the loop take eight bytes per round instead of one.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (c & 1 ? kPolynomial : 0);
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr auto kTables = make_tables();

uint32_t load_le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t crc32c_portable(const void* data, std::size_t length, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~crc;
    for (; length >= 8; p += 8, length -= 8) {
        // Little-endian words, the byte order the reflected CRC takes, whatever the host's.
        uint32_t low = load_le32(p) ^ c, high = load_le32(p + 4);
        c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
            kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
            kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
    }
    for (; length > 0; ++p, --length) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
    return ~c;
}

#if CRC32C_SSE42

bool crc32c_hardware_available() { return __builtin_cpu_supports("sse4.2"); }

namespace {

// The crc32 instruction takes 3 cycles to give its result but can start one every cycle: three
// lanes of kLane bytes each run side by side, and their registers are joined at the end of each
// round. Joining shifts a register past the bytes of the lanes after it, which is the same as
// running it over that many zero bytes: a linear map of its 32 bits, kept as four byte tables.
constexpr std::size_t kLane = 256;

struct zero_shift {
    std::array<std::array<uint32_t, 256>, 4> table;
    uint32_t operator()(uint32_t c) const {
        return table[0][c & 0xFF] ^ table[1][(c >> 8) & 0xFF] ^ table[2][(c >> 16) & 0xFF] ^ table[3][c >> 24];
    }
};

__attribute__((target("sse4.2"))) zero_shift make_zero_shift(std::size_t bytes) {
    zero_shift s{};
    for (uint32_t k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint64_t c = b << (8 * k);
            for (std::size_t i = 0; i < bytes; i += 8) c = _mm_crc32_u64(c, 0);
            s.table[k][b] = static_cast<uint32_t>(c);
        }
    }
    return s;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t crc32c_hardware(const void* data, std::size_t length, uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t c = ~crc;
    if (length >= 3 * kLane) {
        static const zero_shift past_one = make_zero_shift(kLane), past_two = make_zero_shift(2 * kLane);
        for (; length >= 3 * kLane; p += 3 * kLane, length -= 3 * kLane) {
            uint64_t c1 = c, c2 = 0, c3 = 0;
            for (std::size_t at = 0; at < kLane; at += 8) {
                uint64_t w1, w2, w3;
                std::memcpy(&w1, p + at, 8);
                std::memcpy(&w2, p + kLane + at, 8);
                std::memcpy(&w3, p + 2 * kLane + at, 8);
                c1 = _mm_crc32_u64(c1, w1);
                c2 = _mm_crc32_u64(c2, w2);
                c3 = _mm_crc32_u64(c3, w3);
            }
            c = past_two(static_cast<uint32_t>(c1)) ^ past_one(static_cast<uint32_t>(c2)) ^ c3;
        }
    }
    for (; length >= 8; p += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    auto c32 = static_cast<uint32_t>(c);
    for (; length > 0; ++p, --length) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

#else

// No instruction to use on this CPU: the table answers for it.
bool crc32c_hardware_available() { return false; }
uint32_t crc32c_hardware(const void* data, std::size_t length, uint32_t crc) {
    return crc32c_portable(data, length, crc);
}

#endif

uint32_t numbered_crc32c(const void* data, std::size_t length, uint32_t crc) {
    static const bool hardware = crc32c_hardware_available();
    return hardware ? crc32c_hardware(data, length, crc) : crc32c_portable(data, length, crc);
}
