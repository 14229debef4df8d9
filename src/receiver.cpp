#include "receiver.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>

namespace {

// The same header once more: its sender resent it because the payload was lost.
bool is_resent(const cv_header& datagram, const cv_header& waiting) {
    return datagram.sequence_nr == waiting.sequence_nr &&
           (datagram.flags == CV_FLAG_FIRST || datagram.flags == CV_FLAG_RESEND) &&
           datagram.size == static_cast<int32_t>(CV_HEADER_SIZE);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Room for the records: at least twice as many slots, so that probe runs stay short.
std::size_t slots_for(int32_t records) {
    std::size_t slots = 64;
    while (slots < 2 * static_cast<std::size_t>(records)) slots *= 2;
    return slots;
}

bool valid_size(int32_t size) { return size >= 1 && static_cast<std::size_t>(size) <= RECEIVER_MAX_PAYLOAD; }

receiver_action nothing(receiver_outcome why) {
    receiver_action action;
    action.outcome = why;
    return action;
}

}  // namespace

std::size_t receiver::address_hash::operator()(const address_key& key) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

// The seed differs per process, so that nobody can choose source addresses that crowd one slot.
receiver::receiver(std::size_t max_strangers)
    : slots_(slots_for(RECEIVER_INITIAL_CLIENTS)),
      seed_((static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}()),
      max_strangers_(std::max<std::size_t>(max_strangers, 1)) {
    VEC_INIT(clients_, RECEIVER_INITIAL_CLIENTS);
}

receiver::~receiver() { VEC_DESTROY(clients_); }

receiver::address_key receiver::key_of(const sockaddr_storage& address) {
    address_key key;
    std::memcpy(key.bytes.data(), &address, key.bytes.size());
    return key;
}

std::uint64_t receiver::hash_of(const sockaddr_storage& address) const {
    // All 128 bytes, a word at a time (each step a bijection of the state), then MurmurHash3's
    // 64-bit finalizer. An IPv4 address and port sit in the first word; the rest is zeros.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    std::uint64_t h = seed_;
    for (std::size_t at = 0; at < sizeof address; at += sizeof h) {
        std::uint64_t word;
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

int32_t receiver::find(const sockaddr_storage& address) {
    if (last_ >= 0 && same_address(clients_.list[last_].remote_addr, address)) return last_;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash_of(address) & mask;; at = (at + 1) & mask) {
        int32_t slot = slots_[at];
        if (slot == 0) return -1;
        if (same_address(clients_.list[slot - 1].remote_addr, address)) return last_ = slot - 1;
    }
}

void receiver::index_position(int32_t position) {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = hash_of(clients_.list[position].remote_addr) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = position + 1;
}

int32_t receiver::add(const sockaddr_storage& address, socklen_t addrlen) {
    client record{};
    record.remote_addr = address;
    record.addrlen = addrlen;
    record.last_acked = 0;
    VEC_PUSH(clients_, record);
    int32_t position = clients_.index - 1;
    waiting_.push_back(cv_header{});
    if (slots_for(clients_.index) > slots_.size()) {
        // Twice the slots; every record takes its place again (records never move in the table).
        slots_.assign(slots_for(clients_.index), 0);
        for (int32_t i = 0; i < clients_.index; ++i) index_position(i);
    } else {
        index_position(position);
    }
    return last_ = position;
}

client* receiver::get_or_create_client(const sockaddr_storage& remote_addr, socklen_t addrlen) {
    int32_t position = find(remote_addr);
    if (position < 0) position = add(remote_addr, addrlen);
    return &clients_.list[position];
}

cv_header receiver::take_waiting(int32_t position, const sockaddr_storage& from) {
    cv_header header{};
    if (position >= 0) {
        std::swap(header, waiting_[static_cast<std::size_t>(position)]);
        return header;
    }
    if (strangers_.empty()) return header;
    auto it = stranger_index_.find(key_of(from));
    if (it != stranger_index_.end()) {
        header = it->second->header;
        strangers_.erase(it->second);
        stranger_index_.erase(it);
    }
    return header;
}

void receiver::put_waiting(int32_t position, const sockaddr_storage& from, const cv_header& header) {
    if (position >= 0) {
        waiting_[static_cast<std::size_t>(position)] = header;
        return;
    }
    address_key key = key_of(from);
    if (strangers_.size() >= max_strangers_) {
        stranger_index_.erase(strangers_.back().address);
        strangers_.pop_back();
    }
    strangers_.push_front(stranger{key, header});
    stranger_index_.emplace(key, strangers_.begin());
}

receiver_action receiver::step(const sockaddr_storage& from, socklen_t fromlen, const void* datagram,
                               std::size_t length) {
    int32_t position = find(from);
    // Whatever this datagram turns out to be, it ends the wait of the header before it.
    cv_header waiting = take_waiting(position, from);

    if (length == CV_HEADER_SIZE) {
        cv_header header = get_header(datagram);
        bool payload_of_eight = waiting.size == static_cast<int32_t>(CV_HEADER_SIZE) && !is_resent(header, waiting);
        if (!payload_of_eight) {
            if (!valid_size(header.size)) return nothing(receiver_outcome::bad_size);
            put_waiting(position, from, header);
            return nothing(receiver_outcome::header);
        }
    }
    if (waiting.size == 0) return nothing(receiver_outcome::unpaired);
    if (length != static_cast<std::size_t>(waiting.size)) return nothing(receiver_outcome::wrong_length);

    bool first = position < 0;
    if (first) position = add(from, fromlen);
    return accept(position, waiting, static_cast<const char*>(datagram), first);
}

receiver_action receiver::accept(int32_t position, const cv_header& header, const char* payload, bool first) {
    client& record = clients_.list[position];
    int16_t n = header.sequence_nr;
    // A sender restarted on the same address and port numbers from 1 again.
    if (header.flags == CV_FLAG_FIRST && n == 1) record.last_acked = 0;

    receiver_action action;
    // The first chunk from an address is new whatever its number: a receiver started in the
    // middle of a run meets the chunk then in flight, past 32767 numbered below 0, at 65536 as 0.
    if (first || cv_seq_after(n, record.last_acked)) {
        record.last_acked = n;
        action.outcome = receiver_outcome::accepted;
        // Written as a zero-terminated string: up to the first zero byte.
        const void* zero = std::memchr(payload, 0, static_cast<std::size_t>(header.size));
        action.write_data = payload;
        action.write_length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - payload)
                                   : static_cast<std::size_t>(header.size);
        action.flush = true;
    } else if (n == record.last_acked) {
        action.outcome = receiver_outcome::duplicate;
    } else {
        action.outcome = receiver_outcome::old;
        return action;
    }
    action.send_ack = true;
    cv_put_header(cv_header{n, CV_FLAG_ACK, static_cast<int32_t>(CV_HEADER_SIZE)}, action.ack.data());
    return action;
}
