// The receiver's table of senders: one record per source address, kept for the life of the
// receiver, found in O(1) by an index beside the table, and what the receiver remembers of each
// sender between datagrams (the header waiting for its payload, its recent chunks, a doubt).
//
// Memory: a sender's record is made when its first whole chunk arrives. A header from an address
// without a record waits in a table of at most `max_strangers` entries; when it is full the least
// recently heard address is forgotten (its sender resends the header with its next attempt). So
// stray datagrams from many addresses grow neither the record table nor memory without bound.
#pragma once

#include "fingerprint.h"
#include "net.h"
#include "vector.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

// Capacity of the sender table when the receiver starts.
inline constexpr int32_t RECEIVER_INITIAL_CLIENTS = 16;
// Headers from addresses without a record that may wait for their payloads at once.
inline constexpr std::size_t RECEIVER_MAX_STRANGERS = 4096;

// One sender, by source address.
struct client {
    sockaddr_storage remote_addr;  // as the receive filled it in; compared on all its bytes
    socklen_t addrlen;             // meaningful bytes of remote_addr
    int16_t last_acked;            // last sequence_nr accepted from this sender; 0 for a new record
};
using cv_client = client;

// Every sender record, in order of first contact (a growable array of vector.h).
struct client_list {
    client* list;
    int32_t size;
    int32_t index;
};

// A payload the receiver did not believe at first: a late copy of a recent chunk, or a chunk 1
// that differs from the one accepted under its number. If the sender repeats it on its next
// attempt (a header numbered `sequence_nr` arrives, then the same payload again), it is believed.
struct chunk_doubt {
    bool active = false;
    bool repeated = false;    // a header numbered sequence_nr arrived after the doubtful payload
    bool new_stream = false;  // believed, it starts a new stream rather than continuing this one
    int16_t sequence_nr = 0;
    uint32_t fingerprint = 0;
};

// What the receiver keeps of a sender between datagrams, beside its record.
struct peer_memory {
    cv_header waiting{};   // the header waiting for its payload; size 0 when none waits
    recent_chunks recent;  // fingerprints of the last chunks accepted
    chunk_doubt doubt;
};

class peer_table {
public:
    explicit peer_table(std::size_t max_strangers = RECEIVER_MAX_STRANGERS);
    ~peer_table();
    peer_table(const peer_table&) = delete;
    peer_table& operator=(const peer_table&) = delete;

    // Position of the record for `address` (all 128 bytes compared), or -1.
    int32_t find(const sockaddr_storage& address);
    // Adds a record {address, addrlen, last_acked 0}; returns its position. Positions never change.
    int32_t add(const sockaddr_storage& address, socklen_t addrlen);
    // The record of `remote_addr`, made with last_acked = 0 if there is none. Valid until the next
    // record is added.
    client* get_or_create_client(const sockaddr_storage& remote_addr, socklen_t addrlen);

    client& record(int32_t position) { return clients_.list[position]; }
    peer_memory& memory(int32_t position) { return memory_[static_cast<std::size_t>(position)]; }

    // The header waiting for the next datagram from an address without a record (size 0 when
    // none), taken out of the table; and putting one there.
    cv_header take_stranger_header(const sockaddr_storage& address);
    void put_stranger_header(const sockaddr_storage& address, const cv_header& header);

    const client_list& clients() const { return clients_; }
    std::size_t waiting_strangers() const { return strangers_.size(); }

private:
    struct stranger {
        sockaddr_storage address;
        cv_header header;
    };
    // The seeded hash of an address, for the record index and the strangers alike. The seed
    // differs per process, so that nobody can choose source addresses that crowd one slot.
    struct address_hash {
        uint64_t seed;
        std::size_t operator()(const sockaddr_storage& address) const;
    };
    struct address_equal {
        bool operator()(const sockaddr_storage& a, const sockaddr_storage& b) const;
    };

    // Puts position `position` into the index; the index has room.
    void index_position(int32_t position);

    client_list clients_;
    std::vector<peer_memory> memory_;  // beside the records, position for position
    address_hash hash_;
    // The index of the records: open addressing with linear probing, each slot a record's
    // position + 1 (0: empty), a power of two at least twice the records in size. It keeps no
    // copy of the addresses.
    std::vector<int32_t> slots_;
    int32_t last_ = -1;  // the last sender found: a chunk's two datagrams come from one address
    // Headers from addresses without a record, most recently heard first.
    std::list<stranger> strangers_;
    std::unordered_map<sockaddr_storage, std::list<stranger>::iterator, address_hash, address_equal> stranger_index_;
    std::size_t max_strangers_;
};
