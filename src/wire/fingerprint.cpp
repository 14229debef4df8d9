#include "fingerprint.h"

#include "mix64.h"

#include <cstring>

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// One 8-byte word into one lane: a multiply spreads it, the rotation and second multiply carry
// the high bits back down.
uint64_t lane(uint64_t acc, uint64_t w) { return rotl(acc + w * kPrime2, 31) * kPrime1; }

}  // namespace

// Four independent lanes over 32-byte blocks keep the multipliers busy (a 4088-byte chunk costs
// a few hundred nanoseconds), then the tail a word at a time and the last bytes zero-padded.
uint32_t cv_fingerprint(const void* data, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t left = length;
    uint64_t a = kPrime1 + kPrime2, b = kPrime2, c = 0, d = 0 - kPrime1;
    for (; left >= 32; p += 32, left -= 32) {
        a = lane(a, word(p));
        b = lane(b, word(p + 8));
        c = lane(c, word(p + 16));
        d = lane(d, word(p + 24));
    }
    uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + length * kPrime3;
    for (; left >= 8; p += 8, left -= 8) h = rotl(h ^ lane(0, word(p)), 27) * kPrime1 + kPrime3;
    if (left > 0) {
        unsigned char last[8] = {};
        std::memcpy(last, p, left);
        h = rotl(h ^ lane(0, word(last)), 27) * kPrime1 + kPrime3;
    }
    h = cv_mix64(h);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

void sent_chunks::drop(std::unordered_map<uint64_t, uint32_t>& counts, uint64_t key) {
    auto at = counts.find(key);
    if (--at->second == 0) counts.erase(at);
}

void sent_chunks::drop_oldest() {
    const entry& oldest = ring_[(next_ + ring_.size() - count_) % ring_.size()];
    drop(fingerprints_, oldest.fingerprint);
    drop(lengths_, oldest.length);
    --count_;
}

void sent_chunks::remember(uint32_t fingerprint, std::size_t length) {
    if (count_ == ring_.size()) drop_oldest();
    ring_[next_] = {fingerprint, length, clock::time_point::max()};
    next_ = (next_ + 1) % ring_.size();
    ++count_;
    ++fingerprints_[fingerprint];
    ++lengths_[length];
}

void sent_chunks::acknowledged(clock::time_point now) {
    if (count_ == 0) return;
    ring_[(next_ + ring_.size() - 1) % ring_.size()].acknowledged = now;
    if (acknowledged_ < CV_RECENT_CHUNKS && ++acknowledged_ == CV_RECENT_CHUNKS)
        for (std::size_t i = 0; i < count_; ++i) ring_[(next_ + ring_.size() - 1 - i) % ring_.size()].acknowledged = now;
    while (count_ > CV_RECENT_CHUNKS) {
        const entry& oldest = ring_[(next_ + ring_.size() - count_) % ring_.size()];
        if (now - oldest.acknowledged < CV_LATE_MEMORY + std::chrono::seconds(1)) break;
        drop_oldest();
    }
}
