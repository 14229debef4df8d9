// The receiver's decisions, apart from its sockets: one call per datagram says what to write to
// standard output and which acknowledgement to send. No system calls happen here, except the
// table's growth message on standard error (see vector.h).
//
//     receiver r;
//     for (;;) {
//         sockaddr_storage from{}; socklen_t fromlen = sizeof from;
//         ssize_t n = recvfrom(sock, buffer, CV_RECV_BUFFER, MSG_TRUNC, (sockaddr*)&from, &fromlen);
//         if (n < 0) continue;
//         receiver_action a = r.step(from, fromlen, buffer, n);
//         write all of a.write_data/a.write_length (and flush, if buffered) when a.flush;
//         only then send a.ack to `from` when a.send_ack.
//     }
//
// Pairing: per source address, an 8-byte datagram is that peer's header, and the peer's next
// datagram is its payload if its length equals the header's `size` (1 to RECEIVER_MAX_PAYLOAD);
// otherwise the datagram and the waiting header are dropped. While a header with `size` 8 waits,
// an 8-byte datagram that reads as that same header again (same `sequence_nr`, `flags` 1 or 3,
// `size` 8) is the header resent after a lost payload; any other 8-byte datagram is its payload.
// A header that arrives while another waits replaces it.
//
// Acceptance of a whole chunk n from a sender's record, in 16-bit wrap-around order:
//   - `flags` 1 with n = 1 starts a new stream from that address: `last_acked` is reset to 0;
//   - the first chunk from an address without a record is new, whatever its number (a receiver
//     started in the middle of a run meets the chunk then in flight);
//   - n after `last_acked`: new. Record it, write the payload up to its first zero byte, flush,
//     then acknowledge {n, 2, 8};
//   - n equal to `last_acked`: its acknowledgement was lost. Acknowledge again, write nothing;
//   - n before `last_acked`: ignored.
//
// Memory: a sender's record is made when its first whole chunk arrives and is kept for the life
// of the receiver. A header from an address without a record waits in a table of at most
// `max_strangers` entries; when it is full the least recently heard address is forgotten (its
// sender resends the header with its next attempt). So stray datagrams from many addresses grow
// neither the record table nor memory without bound.
#pragma once

#include "net.h"
#include "vector.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

// Largest payload taken: the receive buffer less the byte a terminating zero would need.
inline constexpr std::size_t RECEIVER_MAX_PAYLOAD = CV_RECV_BUFFER - 1;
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

// What became of one datagram.
enum class receiver_outcome {
    header,        // a header waits for its payload (new, replaced, or resent while waiting)
    accepted,      // a new chunk: write it, flush, then acknowledge
    duplicate,     // the chunk last accepted, again: acknowledge only
    old,           // an older chunk: nothing
    bad_size,      // an 8-byte datagram whose `size` is below 1 or above RECEIVER_MAX_PAYLOAD: dropped
    unpaired,      // no header waits for it: dropped
    wrong_length,  // its length differs from the waiting header's `size`: dropped with that header
};

// What the loop does for one datagram, in this order: write, flush, acknowledge.
struct receiver_action {
    receiver_outcome outcome = receiver_outcome::unpaired;
    const char* write_data = nullptr;  // points into the datagram given to step()
    std::size_t write_length = 0;      // may be 0 for an accepted chunk that starts with a zero byte
    bool flush = false;                // output must reach its destination before the acknowledgement
    bool send_ack = false;
    std::array<unsigned char, CV_HEADER_SIZE> ack{};  // {n, 2, 8}, to the datagram's source address
};

class receiver {
public:
    explicit receiver(std::size_t max_strangers = RECEIVER_MAX_STRANGERS);
    ~receiver();
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    // Decides about one datagram of `length` bytes from `from` (`fromlen` meaningful bytes).
    // `length` is the datagram's true length, which may exceed the bytes behind `datagram` when the
    // receive truncated it: bytes are read only when `length` is 8 or at most RECEIVER_MAX_PAYLOAD,
    // so a buffer of CV_RECV_BUFFER bytes received with MSG_TRUNC is always safe.
    // The result's write_data stays valid as long as `datagram` does.
    receiver_action step(const sockaddr_storage& from, socklen_t fromlen, const void* datagram, std::size_t length);

    // The record of `remote_addr` (all 128 bytes compared, `addrlen` not), made with
    // last_acked = 0 if there is none. Valid until the next record is added. O(1) on average.
    client* get_or_create_client(const sockaddr_storage& remote_addr, socklen_t addrlen);

    const client_list& clients() const { return clients_; }
    // Headers from addresses without a record now waiting for their payloads.
    std::size_t waiting_strangers() const { return strangers_.size(); }

private:
    struct address_key {
        std::array<unsigned char, sizeof(sockaddr_storage)> bytes;
        bool operator==(const address_key&) const = default;
    };
    struct address_hash {
        std::size_t operator()(const address_key& key) const;
    };
    struct stranger {
        address_key address;
        cv_header header;
    };

    static address_key key_of(const sockaddr_storage& address);
    std::uint64_t hash_of(const sockaddr_storage& address) const;
    // Position of the record for `address`, or -1. The last sender heard is tried first: a
    // chunk's two datagrams, and a whole transfer, come from one address.
    int32_t find(const sockaddr_storage& address);
    int32_t add(const sockaddr_storage& address, socklen_t addrlen);
    // Puts position `position` into the index; the index has room.
    void index_position(int32_t position);
    // Removes and returns the header waiting for `from`; size 0 when none waits.
    cv_header take_waiting(int32_t position, const sockaddr_storage& from);
    void put_waiting(int32_t position, const sockaddr_storage& from, const cv_header& header);
    // `first`: the record was made for this chunk.
    receiver_action accept(int32_t position, const cv_header& header, const char* payload, bool first);

    client_list clients_;
    // The index of the records: open addressing with linear probing, each slot a record's
    // position + 1 (0: empty), a power of two at least twice the records in size. It keeps no
    // copy of the addresses, so a sender costs its record, its waiting header and a few bytes.
    std::vector<int32_t> slots_;
    std::uint64_t seed_;
    int32_t last_ = -1;
    // Header waiting per record, beside the table (size 0: none). Grows only with the table.
    std::vector<cv_header> waiting_;
    // Headers from addresses without a record, most recently heard first.
    std::list<stranger> strangers_;
    std::unordered_map<address_key, std::list<stranger>::iterator, address_hash> stranger_index_;
    std::size_t max_strangers_;
};
