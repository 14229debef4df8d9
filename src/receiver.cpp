#include "receiver.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// The same header once more: its sender resent it because the payload was lost.
bool is_resent(const cv_header& datagram, const cv_header& waiting) {
    return datagram.sequence_nr == waiting.sequence_nr &&
           (datagram.flags == CV_FLAG_FIRST || datagram.flags == CV_FLAG_RESEND) &&
           datagram.size == static_cast<int32_t>(CV_HEADER_SIZE);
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

receiver::receiver(std::size_t max_strangers) : max_strangers_(std::max<std::size_t>(max_strangers, 1)) {
    VEC_INIT(clients_, RECEIVER_INITIAL_CLIENTS);
}

receiver::~receiver() { VEC_DESTROY(clients_); }

receiver::address_key receiver::key_of(const sockaddr_storage& address) {
    address_key key;
    std::memcpy(key.bytes.data(), &address, key.bytes.size());
    return key;
}

int32_t receiver::find(const address_key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? -1 : it->second;
}

int32_t receiver::add(const address_key& key, const sockaddr_storage& address, socklen_t addrlen) {
    client record{};
    record.remote_addr = address;
    record.addrlen = addrlen;
    record.last_acked = 0;
    VEC_PUSH(clients_, record);
    int32_t position = clients_.index - 1;
    index_.emplace(key, position);
    waiting_.push_back(cv_header{});
    return position;
}

client* receiver::get_or_create_client(const sockaddr_storage& remote_addr, socklen_t addrlen) {
    address_key key = key_of(remote_addr);
    int32_t position = find(key);
    if (position < 0) position = add(key, remote_addr, addrlen);
    return &clients_.list[position];
}

cv_header receiver::take_waiting(int32_t position, const address_key& key) {
    cv_header header{};
    if (position >= 0) {
        std::swap(header, waiting_[static_cast<std::size_t>(position)]);
        return header;
    }
    auto it = stranger_index_.find(key);
    if (it != stranger_index_.end()) {
        header = it->second->header;
        strangers_.erase(it->second);
        stranger_index_.erase(it);
    }
    return header;
}

void receiver::put_waiting(int32_t position, const address_key& key, const cv_header& header) {
    if (position >= 0) {
        waiting_[static_cast<std::size_t>(position)] = header;
        return;
    }
    if (strangers_.size() >= max_strangers_) {
        stranger_index_.erase(strangers_.back().address);
        strangers_.pop_back();
    }
    strangers_.push_front(stranger{key, header});
    stranger_index_.emplace(key, strangers_.begin());
}

receiver_action receiver::step(const sockaddr_storage& from, socklen_t fromlen, const void* datagram,
                               std::size_t length) {
    address_key key = key_of(from);
    int32_t position = find(key);
    // Whatever this datagram turns out to be, it ends the wait of the header before it.
    cv_header waiting = take_waiting(position, key);

    if (length == CV_HEADER_SIZE) {
        cv_header header = get_header(datagram);
        bool payload_of_eight = waiting.size == static_cast<int32_t>(CV_HEADER_SIZE) && !is_resent(header, waiting);
        if (!payload_of_eight) {
            if (!valid_size(header.size)) return nothing(receiver_outcome::bad_size);
            put_waiting(position, key, header);
            return nothing(receiver_outcome::header);
        }
    }
    if (waiting.size == 0) return nothing(receiver_outcome::unpaired);
    if (length != static_cast<std::size_t>(waiting.size)) return nothing(receiver_outcome::wrong_length);

    if (position < 0) position = add(key, from, fromlen);
    return accept(position, waiting, static_cast<const char*>(datagram));
}

receiver_action receiver::accept(int32_t position, const cv_header& header, const char* payload) {
    client& record = clients_.list[position];
    int16_t n = header.sequence_nr;
    // A sender restarted on the same address and port numbers from 1 again.
    if (header.flags == CV_FLAG_FIRST && n == 1) record.last_acked = 0;

    receiver_action action;
    if (cv_seq_after(n, record.last_acked)) {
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
