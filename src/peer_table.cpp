/*
 * Gives each sender address a fixed position, found through an open-addressing table in slots_
 * that holds position + 1, with 0 for an empty slot. find looks an address up, and add appends a
 * record, an entry in memory_ and a slot, so one position serves both lists. Addresses without a
 * record can leave a header in strangers_, a bounded list kept newest first; stranger_index_
 * points into it, so a change to one must be made in the other.
 */
#include "peer_table.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

// Room for the records: at least twice as many slots, so that probe runs stay short.
std::size_t slots_for(int32_t records) {
    // The count stays a power of two because probing wraps with slots - 1 as a mask. 32 records
    // fit in 64 slots; 33 need 66 and so get 128.
    std::size_t slots = 64;
    while (slots < 2 * static_cast<std::size_t>(records)) slots *= 2;
    return slots;
}

uint64_t random_seed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) | device();
}

}  // namespace

std::size_t peer_table::address_hash::operator()(const sockaddr_storage& address) const {
    // All 128 bytes, a word at a time (each step a bijection of the state), then MurmurHash3's
    // 64-bit finalizer. An IPv4 address and port sit in the first word; the rest is zeros.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    uint64_t h = seed;
    for (std::size_t at = 0; at < sizeof address; at += sizeof h) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        h = (h + word) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 32;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

bool peer_table::address_equal::operator()(const sockaddr_storage& a, const sockaddr_storage& b) const {
    // Unused bytes count too, so callers must zero whatever the address family leaves unfilled, or
    // one sender would look like two.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// At least one stranger is allowed: with a limit of 0, put_stranger_header would call back() on an
// empty list.
peer_table::peer_table(std::size_t max_strangers)
    : hash_{random_seed()},
      slots_(slots_for(RECEIVER_INITIAL_CLIENTS)),
      stranger_index_(16, hash_),
      max_strangers_(std::max<std::size_t>(max_strangers, 1)) {
    VEC_INIT(clients_, RECEIVER_INITIAL_CLIENTS);
}

peer_table::~peer_table() { VEC_DESTROY(clients_); }

int32_t peer_table::find(const sockaddr_storage& address) {
    address_equal same;
    if (last_ >= 0 && same(clients_.list[last_].remote_addr, address)) return last_;
    std::size_t mask = slots_.size() - 1;
    // At most half the slots are in use, so the probe is bound to meet an empty one and end.
    for (std::size_t at = hash_(address) & mask;; at = (at + 1) & mask) {
        int32_t slot = slots_[at];
        if (slot == 0) return -1;
        if (same(clients_.list[slot - 1].remote_addr, address)) return last_ = slot - 1;
    }
}

void peer_table::index_position(int32_t position) {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = hash_(clients_.list[position].remote_addr) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = position + 1;
}

// Does not look for an existing record: call it only after find returned -1, or the address gets
// two.
int32_t peer_table::add(const sockaddr_storage& address, socklen_t addrlen) {
    client record{};
    record.remote_addr = address;
    record.addrlen = addrlen;
    record.last_acked = 0;
    VEC_PUSH(clients_, record);
    int32_t position = clients_.index - 1;
    memory_.emplace_back();
    if (slots_for(clients_.index) > slots_.size()) {
        // Twice the slots; every record takes its place again (records never move in the table).
        slots_.assign(slots_for(clients_.index), 0);
        for (int32_t i = 0; i < clients_.index; ++i) index_position(i);
    } else {
        index_position(position);
    }
    return last_ = position;
}

client* peer_table::get_or_create_client(const sockaddr_storage& remote_addr, socklen_t addrlen) {
    int32_t position = find(remote_addr);
    if (position < 0) position = add(remote_addr, addrlen);
    return &clients_.list[position];
}

cv_header peer_table::take_stranger_header(const sockaddr_storage& address) {
    cv_header header{};
    if (strangers_.empty()) return header;
    auto it = stranger_index_.find(address);
    if (it != stranger_index_.end()) {
        header = it->second->header;
        strangers_.erase(it->second);
        stranger_index_.erase(it);
    }
    return header;
}

void peer_table::put_stranger_header(const sockaddr_storage& address, const cv_header& header) {
    if (strangers_.size() >= max_strangers_) {
        // The oldest stranger makes room. Its index entry goes first because the key is read from
        // the list node.
        stranger_index_.erase(strangers_.back().address);
        strangers_.pop_back();
    }
    strangers_.push_front(stranger{address, header});
    // emplace leaves an existing entry alone, so the address must have been taken out before;
    // otherwise the index keeps pointing at the older header.
    stranger_index_.emplace(address, strangers_.begin());
}
