// The receiver's table of senders of the original format: one record per sender address, holding
// everything the receiver keeps of it (what its rules remember between datagrams, and what it has
// written), kept until it has been silent for RECEIVER_RECORD_TIMEOUT and found in O(1) through
// one index.
//
// Memory: a sender's record is made when its first whole chunk arrives (or its first chunk of the
// numbered format is written). Until then an address
// has at most a header waiting for its payload, in a ring of `max_strangers` entries found through
// the same index. A header waits until `max_strangers` later headers from addresses without a
// record have come (each datagram takes it out, a header puts it back afresh, so the entry the
// ring overwrites is always the least recently heard). Stray datagrams from many addresses grow
// neither the records nor memory without bound; a forgotten stranger resends its header with its
// next attempt.
#pragma once

#include "fingerprint.h"
#include "memory_budget.h"
#include "original_wire.h"
#include "sender_address.h"
#include "vector.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

// Capacity of the sender table when the receiver starts.
inline constexpr int32_t RECEIVER_INITIAL_CLIENTS = 16;
// Headers from addresses without a record that may wait for their payloads at once.
inline constexpr std::size_t RECEIVER_MAX_STRANGERS = 4096;
// A sender silent this long is forgotten: longer than any copy lingers in a network (TCP's
// TIME_WAIT, RFC 9293 section 3.4.2, bounds a segment's life at two minutes; Linux waits 60 s).
// Its next chunk starts a new record, as a new sender's does.
inline constexpr std::chrono::seconds RECEIVER_RECORD_TIMEOUT{60};

// A payload the receiver did not believe at first (receiver.h says when): how many attempts have
// brought it under a header of the same number.
struct chunk_doubt {
    bool active = false;
    bool new_stream = false;  // believed, it starts a new stream rather than continuing this one
    bool fresh = false;       // the sender's last datagram was the waiting header (kept here to stay small)
    uint8_t attempts = 0;     // payloads that came right after their header
    int16_t sequence_nr = 0;
    uint32_t fingerprint = 0;
};

// What the receiver remembers of a fast sender's chunks beyond its last CV_RECENT_CHUNKS: the
// fingerprints of its last CV_LATE_CHUNKS accepted chunks, each for CV_LATE_MEMORY after it was
// accepted. Made when a sender's ring of recent chunks fills with its 32nd chunk (the ring's
// chunks go in as if accepted then, as corvel counts them: sent_chunks), given back once it holds
// nothing that recent (peer_table keeps them within a share of the budget).
struct late_chunks {
    uint32_t count = 0;
    uint32_t next = 0;
    uint32_t newest_ms = 0;  // when the last one was accepted, in milliseconds of the clock (wrapping)
    // Apart, so that the search over the fingerprints runs over one array.
    std::array<uint32_t, CV_LATE_CHUNKS> fingerprints{};
    std::array<uint32_t, CV_LATE_CHUNKS> at_ms{};

    bool holds(uint32_t fingerprint, uint32_t now_ms) const;
    void remember(uint32_t fingerprint, uint32_t now_ms);
    void forget_last();
    bool stale(uint32_t now_ms) const;
};

// The milliseconds of `t` for late_chunks, wrapping at 2^32.
uint32_t cv_clock_ms(std::chrono::steady_clock::time_point t);

// What the receiver's rules remember of a sender between datagrams.
struct peer_memory {
    cv_header waiting{};   // W: the header waiting for its payload; size 0 when none waits
    recent_chunks recent;  // R: fingerprints of the last chunks accepted
    chunk_doubt doubt;     // D
    late_chunks* late = nullptr;  // R's older part while the sender is fast: owned by the table
};

// One sender, by source address.
struct client {
    sender_address remote_addr;
    int16_t last_acked;  // last sequence_nr accepted from this sender; 0 for a new record
    peer_memory memory;
    // What it has had written in either format, for the report on senders.
    uint64_t bytes_written;
    uint64_t chunks_written;
    std::chrono::steady_clock::time_point last_heard;  // as the loop last told the table
};
// The records live in a growable array of vector.h, which moves them with realloc.
static_assert(std::is_trivially_copyable_v<client>);

// Every sender record, in order of first contact.
struct client_list {
    client* list;
    int32_t size;
    int32_t index;
};

class peer_table {
public:
    // The records and the strangers' ring are set aside in `budget` at their largest (a quarter of
    // it for the records, RECORD_COST each), so that no flood of senders of this format, whose
    // addresses nobody proves, can take what the numbered streams need. Null: a budget of
    // RECEIVER_DEFAULT_MEMORY. `key` keys the index's hash (the server draws it from the system;
    // none: drawn the same way).
    explicit peer_table(std::size_t max_strangers = RECEIVER_MAX_STRANGERS, memory_budget* budget = nullptr,
                        const std::optional<siphash_key>& key = std::nullopt);
    ~peer_table();
    peer_table(const peer_table&) = delete;
    peer_table& operator=(const peer_table&) = delete;

    // Position of the record for `address`, or -1.
    int32_t find(const sender_address& address);
    // Adds a record {address, last_acked 0, nothing remembered or written, last heard now};
    // returns its position, or -1 when max_records() are held (the sender is refused until one is
    // forgotten). Positions change only when a record is forgotten. An address must have one
    // record at most.
    int32_t add(const sender_address& address, std::chrono::steady_clock::time_point now = {});
    // The record of `remote_addr`, made with last_acked = 0 if there is none (null when no record
    // can be added). Valid until the next record is added.
    client* get_or_create_client(const sender_address& remote_addr);

    std::size_t max_records() const { return max_records_; }
    // What a record costs at most: its place in the array, which doubles (so up to twice that), and
    // up to four slots of the index.
    static constexpr std::size_t RECORD_COST = 2 * sizeof(client) + 4 * sizeof(int32_t);
    // A sender's late chunks, with malloc's header: a sixteenth of the budget holds them.
    static constexpr std::size_t LATE_COST = sizeof(late_chunks) + 16;

    // The loop's account of what a sender of this format was heard and written for.
    // A datagram came from `address` at `now`: its record's last_heard, if it has a record.
    void heard(const sender_address& address, std::chrono::steady_clock::time_point now);
    // A chunk of `bytes` from `address`, which has a record, was written at `now`.
    void wrote(const sender_address& address, std::size_t bytes, std::chrono::steady_clock::time_point now);
    // Forgets every sender last heard RECEIVER_RECORD_TIMEOUT or longer before `now`; returns how
    // many. The last record takes the place of each one forgotten.
    std::size_t forget_silent(std::chrono::steady_clock::time_point now);
    // Forgets the record at `position`; the last record takes its place.
    void forget(int32_t position) { remove(position); }

    // Chunk `fingerprint` of `record` was accepted at `now` (after it went into its ring of
    // recent chunks): remembered among its late chunks, which are made when its ring is full and
    // the share of the budget for them has room. False when not remembered there.
    bool remember_late(client& record, uint32_t fingerprint, std::chrono::steady_clock::time_point now);
    // True when `record` accepted a chunk of fingerprint `fingerprint` within CV_LATE_MEMORY of
    // `now` among its late chunks.
    bool holds_late(const client& record, uint32_t fingerprint, std::chrono::steady_clock::time_point now) const;
    // The late chunks of every sender that accepted none within CV_LATE_MEMORY of `now` go back.
    void forget_late(std::chrono::steady_clock::time_point now);
    std::size_t late_memories() const { return late_used_; }

    client& record(int32_t position) { return clients_.list[position]; }
    const client& record(int32_t position) const { return clients_.list[position]; }
    peer_memory& memory(int32_t position) { return clients_.list[position].memory; }

    // The header waiting for the next datagram from an address without a record (size 0 when
    // none), taken out of the table; and putting one there.
    cv_header take_stranger_header(const sender_address& address);
    void put_stranger_header(const sender_address& address, const cv_header& header);

    const client_list& clients() const { return clients_; }
    std::size_t waiting_strangers() const { return stranger_count_; }

private:
    struct stranger {
        sender_address address;
        cv_header header;
        bool used;
    };

    // Index entries: 0 empty, p > 0 the record at position p - 1, s < 0 the stranger at -s - 1.
    const sender_address& key(int32_t entry) const;
    std::size_t home(const sender_address& address) const { return address.hash(key_) & (slots_.size() - 1); }
    // The index slot holding `address`, or the empty slot where it would go.
    std::size_t slot_of(const sender_address& address) const;
    // Puts `entry` into the index, first making room for it.
    void insert(int32_t entry);
    // Empties slot `at`, moving later entries of its probe run back so that every lookup still
    // finds them.
    void erase(std::size_t at);
    void forget_stranger(std::size_t index);
    // Removes the record at `position`; the last record moves into its place.
    void remove(int32_t position);

    client_list clients_;
    siphash_key key_;
    // Open addressing with linear probing, a power of two at least twice the entries in size. It
    // keeps no copy of the addresses.
    std::vector<int32_t> slots_;
    int32_t last_ = -1;  // the last sender found: a chunk's two datagrams come from one address
    std::size_t max_records_;
    std::size_t max_strangers_;
    std::size_t max_late_ = 0;  // late_chunks at once, within their share of the budget
    std::size_t late_used_ = 0;
    std::vector<stranger> strangers_;  // the ring, grown up to max_strangers_ entries
    std::size_t next_stranger_ = 0;    // once full, the ring's entry to overwrite next
    std::size_t stranger_count_ = 0;
};
