/*
 * Turns a record into a fixed-size slot and back, and picks which slot to believe. An update runs
 * through note(), which keeps the streams in order of last write, and then resume_encode(); a
 * start runs through resume_choose(), which passes each slot to resume_decode() and compares what
 * comes back with the output file.
 */
#include "resume_record.h"

#include "numbered_wire.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char kMagic[4] = {'c', 'v', 'R', '1'};
constexpr std::size_t kHead = 32;
constexpr std::size_t kEntry = 32;
constexpr std::size_t kCheckAt = RESUME_SLOT - 4;
// The entries end at 32 + 14 * 32 = 480, below the checksum at 508.
static_assert(kHead + RESUME_MAX_STREAMS * kEntry <= kCheckAt);

void put64(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
uint64_t get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
uint32_t get32(const unsigned char* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3]; }

}  // namespace

void resume_record::note(const resume_stream& s) {
    auto end = streams.begin() + static_cast<std::ptrdiff_t>(count);
    auto at = std::find_if(streams.begin(), end, [&](const resume_stream& e) { return e.stream == s.stream; });
    if (at == end && count < RESUME_MAX_STREAMS) ++count;
    // `end` was taken before count grew, so this test still holds for a new stream. With 2 entries
    // it picks index 2, the fresh place; with 14 it picks index 13, whose entry the shift
    // overwrites.
    if (at == end) at = streams.begin() + static_cast<std::ptrdiff_t>(count) - 1;  // the oldest goes
    std::move_backward(streams.begin(), at, at + 1);
    streams[0] = s;
}

void resume_encode(const resume_record& r, unsigned char* slot) {
    // The checksum also covers the unused entries and padding, so they are zeroed to make equal
    // records give equal bytes.
    std::memset(slot, 0, RESUME_SLOT);
    std::memcpy(slot, kMagic, sizeof kMagic);
    slot[4] = static_cast<unsigned char>(r.count);
    put64(slot + 8, r.sequence);
    put64(slot + 16, r.file);
    put64(slot + 24, r.length);
    for (std::size_t i = 0; i < r.count; ++i) {
        unsigned char* e = slot + kHead + i * kEntry;
        put64(e, r.streams[i].stream);
        put64(e + 8, r.streams[i].next);
        put64(e + 16, r.streams[i].bytes);
        e[24] = r.streams[i].ended ? 1 : 0;
    }
    put32(slot + kCheckAt, numbered_crc32c(slot, kCheckAt));
}

std::optional<resume_record> resume_decode(const unsigned char* slot) {
    // The count is checked before the loop below uses it to index the array of 14.
    if (std::memcmp(slot, kMagic, sizeof kMagic) != 0 || slot[4] > RESUME_MAX_STREAMS ||
        get32(slot + kCheckAt) != numbered_crc32c(slot, kCheckAt))
        return std::nullopt;
    resume_record r;
    r.count = slot[4];
    r.sequence = get64(slot + 8);
    r.file = get64(slot + 16);
    r.length = get64(slot + 24);
    for (std::size_t i = 0; i < r.count; ++i) {
        const unsigned char* e = slot + kHead + i * kEntry;
        r.streams[i] = {get64(e), get64(e + 8), get64(e + 16), (e[24] & 1) != 0};
    }
    return r;
}

std::optional<resume_record> resume_choose(const unsigned char* bytes, std::size_t size, uint64_t file,
                                           uint64_t length) {
    std::optional<resume_record> best;
    for (std::size_t at = 0; at + RESUME_SLOT <= size && at < RESUME_SIZE; at += RESUME_SLOT) {
        std::optional<resume_record> r = resume_decode(bytes + at);
        // A slot sits where its sequence puts it: one copied elsewhere is not this record's.
        if (!r || r->sequence == 0 || r->sequence % 2 * RESUME_SLOT != at || r->file != file || r->length > length)
            continue;
        if (!best || r->sequence > best->sequence) best = r;
    }
    return best;
}
