// Which refused senders (-a) the receiver names with -v: the first datagram refused from an
// address, then at most one a minute from that address whatever its port, so that a stranger
// cannot flood the log. Pure: the caller passes the time in.
//
//     refused_senders refused;
//     if (verbose && refused.worth_a_line(from, now)) print "refused sender 192.0.2.9:40123";
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class refused_senders {
public:
    using clock = std::chrono::steady_clock;

    // At most one line per address in this long.
    static constexpr std::chrono::seconds PERIOD{60};
    // Addresses remembered at once. When as many were named within the last PERIOD, a new address
    // goes unnamed until one of them is older: at most this many lines a minute, however many
    // addresses a flood comes from.
    static constexpr std::size_t MAX_ADDRESSES = 1024;

    // True when a datagram refused from `from` at `now` is to be named; it is then remembered.
    bool worth_a_line(const sockaddr_storage& from, clock::time_point now);

private:
    // The address alone (an IPv4-mapped one as IPv4), without the port.
    static std::string key(const sockaddr_storage& from);

    std::unordered_map<std::string, clock::time_point> named_;  // key, when last named
};
