/*
 * Keeps one map from address bytes to the time last named; entries are swept out only when the map
 * is full.
 */
#include "refused_senders.h"

#include "sender_address.h"

#include <netinet/in.h>

#include <cstring>

std::string refused_senders::key(const sockaddr_storage& from) {
    const sockaddr_storage plain = cv_unmapped(from);
    if (plain.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &plain, sizeof v4);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, &plain, sizeof v6);
    std::string k(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    // The scope keeps one link-local address on two interfaces apart, and 20-byte keys never equal
    // 4-byte ones.
    return k.append(reinterpret_cast<const char*>(&v6.sin6_scope_id), sizeof v6.sin6_scope_id);
}

bool refused_senders::worth_a_line(const sockaddr_storage& from, clock::time_point now) {
    const std::string k = key(from);
    auto found = named_.find(k);
    if (found != named_.end()) {
        // Silence leaves the stored time alone: named at 0 s, quiet at 59 s, named again at 60 s.
        if (now - found->second < PERIOD) return false;
        found->second = now;
        return true;
    }
    if (named_.size() >= MAX_ADDRESSES) {
        std::erase_if(named_, [now](const auto& entry) { return now - entry.second >= PERIOD; });
        if (named_.size() >= MAX_ADDRESSES) return false;
    }
    named_.emplace(k, now);
    return true;
}
