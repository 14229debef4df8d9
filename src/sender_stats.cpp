/*
 * Keeps totals for each sender and formats them as status lines, in the order the senders first
 * wrote. index_ maps an address to a position in senders_, which holds because entries are
 * appended and not removed here.
 */
#include "sender_stats.h"

#include "sender_address.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

std::size_t sender_stats::address_hash::operator()(const sockaddr_storage& address) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&address), sizeof address));
}

// Compares the whole storage, as the hash does, so bytes beyond the actual address must be zeroed
// by the caller or one sender counts as two.
bool sender_stats::address_equal::operator()(const sockaddr_storage& a, const sockaddr_storage& b) const {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void sender_stats::heard(const sockaddr_storage& from, clock::time_point now) {
    auto found = index_.find(from);
    // A sender that has written nothing yet gets no entry.
    if (found != index_.end()) senders_[found->second].last_heard = now;
}

void sender_stats::wrote(const sockaddr_storage& from, std::size_t bytes, clock::time_point now) {
    // senders_.size() is the position the push_back below fills; for a known address it is
    // ignored.
    auto [found, added] = index_.try_emplace(from, senders_.size());
    if (added) senders_.push_back(sender{from, 0, 0, now});
    sender& s = senders_[found->second];
    s.bytes += bytes;
    ++s.chunks;
    s.last_heard = now;
}

std::vector<std::string> sender_stats::lines(clock::time_point now) const {
    if (senders_.empty()) return {"no senders yet"};
    std::vector<std::string> result;
    for (const sender& s : senders_) {
        char text[128];
        std::snprintf(text, sizeof text, ": %" PRIu64 " bytes in %" PRIu64 " chunks, last heard %.1f s ago", s.bytes,
                      s.chunks, std::chrono::duration<double>(now - s.last_heard).count());
        result.push_back(cv_sender_label(s.address) + text);
    }
    return result;
}
