// What the receiver and the sender remember of the chunks that went before, to tell a late copy
// of a payload from the payload of the chunk it waits for.
//
// A payload datagram carries no number: a copy of an earlier chunk's payload that the network
// delayed past a resend looks, to the receiver, like the payload of whatever header is waiting.
// So both sides fingerprint every chunk. The receiver remembers the fingerprints of each sender's
// last CV_RECENT_CHUNKS accepted chunks and doubts a payload that matches one of them; corvel
// never sends a chunk whose fingerprint matches one of its own last CV_RECENT_CHUNKS chunks (it
// cuts such a chunk shorter), so a genuine chunk of corvel's is never doubted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// How many of a sender's most recent chunks both sides remember. A late copy of a chunk that
// falls further behind than this can pass for a later chunk of the same length; see docs/failures.md.
inline constexpr std::size_t CV_RECENT_CHUNKS = 32;

// A 32-bit fingerprint of `length` bytes that depends on the length too. Fixed (unseeded), so
// that the sender computes exactly what the receiver will; it need not resist a chosen input,
// since a chosen collision can only make the receiver doubt, which the sender's next attempt
// overcomes.
uint32_t cv_fingerprint(const void* data, std::size_t length);

// The fingerprints of the last CV_RECENT_CHUNKS chunks, oldest overwritten first.
class recent_chunks {
public:
    bool holds(uint32_t fingerprint) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (ring_[i] == fingerprint) return true;
        return false;
    }
    // The most recent fingerprint; only meaningful when !empty().
    uint32_t latest() const { return ring_[(next_ + CV_RECENT_CHUNKS - 1) % CV_RECENT_CHUNKS]; }
    bool empty() const { return count_ == 0; }
    // Returns the slot it took (0 to CV_RECENT_CHUNKS - 1), for a caller that keeps more of each
    // chunk beside the ring.
    std::size_t remember(uint32_t fingerprint) {
        std::size_t slot = next_;
        ring_[slot] = fingerprint;
        next_ = static_cast<uint8_t>((next_ + 1) % CV_RECENT_CHUNKS);
        if (count_ < CV_RECENT_CHUNKS) ++count_;
        return slot;
    }

private:
    std::array<uint32_t, CV_RECENT_CHUNKS> ring_{};
    uint8_t next_ = 0;
    uint8_t count_ = 0;
};
static_assert(CV_RECENT_CHUNKS <= 255, "positions in the ring are bytes");
