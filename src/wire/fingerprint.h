// What the receiver and the sender remember of the chunks that went before, to tell a late copy
// of a payload from the payload of the chunk it waits for.
//
// A payload datagram carries no number: a copy of an earlier chunk's payload that the network
// delayed past a resend looks, to the receiver, like the payload of whatever header is waiting.
// So both sides fingerprint every chunk. The receiver remembers the fingerprints of each sender's
// last CV_RECENT_CHUNKS accepted chunks, and of those of its last CV_LATE_CHUNKS accepted within
// CV_LATE_MEMORY, and doubts a payload that matches one of them; corvel never sends a chunk whose
// fingerprint matches one of its own last CV_LATE_CHUNKS chunks (it cuts such a chunk shorter),
// so a genuine chunk of corvel's is never doubted.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// How many of a sender's most recent chunks the receiver always remembers.
inline constexpr std::size_t CV_RECENT_CHUNKS = 32;
// How long, and up to how many of a sender's chunks, the receiver also remembers while its memory
// budget allows: a copy a network held up to a few seconds is recognised on any path whose round
// trip is 5 ms or more, and up to 1024 chunks late on a faster one. A later copy can pass for a
// later chunk of the same length; see docs/failures.md. corvel avoids its last CV_LATE_CHUNKS.
inline constexpr std::size_t CV_LATE_CHUNKS = 1024;
inline constexpr std::chrono::seconds CV_LATE_MEMORY{5};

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
    std::size_t size() const { return count_; }
    // The i-th oldest fingerprint, 0 <= i < size().
    uint32_t operator[](std::size_t i) const {
        return ring_[(count_ < CV_RECENT_CHUNKS ? i : next_ + i) % CV_RECENT_CHUNKS];
    }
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

// What the sender remembers of its chunks: all that the receiver may remember, so that it never
// sends one the receiver would doubt. That is its last CV_RECENT_CHUNKS chunks, and of its last
// CV_LATE_CHUNKS those acknowledged less than CV_LATE_MEMORY and a second ago (the receiver
// accepted each before its acknowledgement left, and the clocks may tick a little apart). The
// receiver counts its first CV_RECENT_CHUNKS chunks as accepted with the last of them, so they
// count as acknowledged with it here.
// Whether a fingerprint or a length is among them takes constant time (the cut of a repetitive
// input asks about many lengths).
class sent_chunks {
public:
    using clock = std::chrono::steady_clock;
    sent_chunks() : ring_(CV_LATE_CHUNKS) {}
    bool holds(uint32_t fingerprint) const { return fingerprints_.count(fingerprint) != 0; }
    bool has_length(std::size_t length) const { return lengths_.count(length) != 0; }
    // A chunk starts.
    void remember(uint32_t fingerprint, std::size_t length);
    // The newest chunk was acknowledged at `now`; those the receiver no longer remembers go.
    void acknowledged(clock::time_point now);

private:
    struct entry {
        uint32_t fingerprint;
        std::size_t length;
        clock::time_point acknowledged;
    };
    static void drop(std::unordered_map<uint64_t, uint32_t>& counts, uint64_t key);
    void drop_oldest();
    std::vector<entry> ring_;
    std::size_t next_ = 0, count_ = 0;
    std::size_t acknowledged_ = 0;  // chunks acknowledged, up to CV_RECENT_CHUNKS
    std::unordered_map<uint64_t, uint32_t> fingerprints_, lengths_;  // how many of the ring hold each
};
