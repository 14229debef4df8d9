// The networks a receiver takes chunks from (-a): parsing "10.0.0.0/8", "192.0.2.7" or
// "2001:db8::/32", and matching a sender's address against them. Pure: no system calls.
//
//     allow_list allowed;
//     if (!allowed.add("10.0.0.0/8")) usage error;
//     if (!allowed.allows(from)) drop the datagram;
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One network: an address family, its address bytes (4 or 16 used) and a prefix length.
struct cv_network {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t bytes[16] = {};
    unsigned prefix = 0;  // 0 to 32 (IPv4) or 0 to 128 (IPv6)
};

// "ADDRESS" (a whole address: prefix 32 or 128) or "ADDRESS/PREFIX" with a decimal prefix in
// range, taken by its value ("/08" is "/8"); an address literal only, no host names. Host bits beyond the prefix are ignored
// (10.1.2.3/8 is 10.0.0.0/8). nullopt when malformed.
std::optional<cv_network> cv_parse_network(std::string_view text);

// `network` with its host bits (those past the prefix) cleared: 10.1.2.3/8 gives 10.0.0.0/8.
cv_network cv_network_base(const cv_network& network);
// "10.0.0.0/8", "2001:db8::/32": the address as inet_ntop writes it, then the prefix.
std::string cv_network_text(const cv_network& network);

// True when `address` (AF_INET or AF_INET6) lies in `network`. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, an IPv4 sender on a dual-stack socket) lies in the IPv4 networks that hold
// a.b.c.d, as well as in the IPv6 networks that hold it as written.
bool cv_network_contains(const cv_network& network, const sockaddr_storage& address);

// False when no sender that a socket bound to `bound` can hear lies in `network`: an IPv6
// network on an IPv4 socket, an IPv4 network on an IPv6 socket other than "::" or an IPv4-mapped
// address, an IPv6 network inside ::ffff:0:0/96 on an IPv6 socket that hears IPv6 senders only.
bool cv_network_reachable(const cv_network& network, const sockaddr_storage& bound);

class allow_list {
public:
    // Adds the network `text`; false, adding nothing, when it is malformed.
    bool add(std::string_view text);
    // True when no network was added, or `address` lies in one of them.
    bool allows(const sockaddr_storage& address) const;
    bool empty() const { return networks_.empty(); }
    // The first network, as it was given, that no sender of a socket bound to `bound` can lie
    // in; null when every one can match.
    const std::string* unreachable(const sockaddr_storage& bound) const;

private:
    struct entry {
        cv_network network;
        std::string text;
    };
    std::vector<entry> networks_;
};
