/*
 * Keeps a list of IPv4 and IPv6 networks and answers whether an address lies in one of them by
 * comparing leading bits. Text becomes a cv_network of family, address bytes and prefix, which
 * allow_list stores beside the original spelling. Matching tries the address as written and then
 * with an IPv4-mapped form undone. A separate test tells which networks can never match on a
 * socket's bound address, for unreachable to report.
 */
#include "allow_list.h"

#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

std::optional<cv_network> cv_parse_network(std::string_view text) {
    cv_network network;
    std::size_t slash = text.find('/');
    std::string address(text.substr(0, slash));
    // IPv4 is tried first. inet_pton takes literals only, so a host name fails both attempts and
    // ends as nullopt.
    if (inet_pton(AF_INET, address.c_str(), network.bytes) == 1) {
        network.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes) == 1) {
        network.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    const unsigned most = network.family == AF_INET ? 32 : 128;
    network.prefix = most;
    if (slash != std::string_view::npos) {
        // A decimal number, read by its value: "8", "08" and "0008" are one prefix.
        std::string_view digits = text.substr(slash + 1);
        if (digits.empty()) return std::nullopt;
        unsigned prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
            // Stopped here, the value can never wrap back into range.
            if (prefix > most) return std::nullopt;
        }
        network.prefix = prefix;
    }
    return network;
}

cv_network cv_network_base(const cv_network& network) {
    cv_network base = network;
    const unsigned size = network.family == AF_INET ? 4 : 16;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned kept = network.prefix > i * 8 ? std::min(network.prefix - i * 8, 8u) : 0;
        base.bytes[i] = static_cast<uint8_t>(network.bytes[i] & (0xff00u >> kept));
    }
    return base;
}

std::string cv_network_text(const cv_network& network) {
    char text[INET6_ADDRSTRLEN] = "";
    // A family that inet_ntop rejects leaves the text empty, so a default cv_network prints as
    // "/0".
    inet_ntop(network.family, network.bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(network.prefix);
}

namespace {

// True when the first `prefix` bits of `a` and `b` are equal.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned prefix) {
    unsigned whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    unsigned rest = prefix % 8;
    // Must come before a[whole] is read: with prefix 128, whole is 16, one past the last byte.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool contains_as_written(const cv_network& network, const sockaddr_storage& address) {
    if (address.ss_family != network.family) return false;
    if (address.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        return same_prefix(network.bytes, reinterpret_cast<const uint8_t*>(&v4.sin_addr), network.prefix);
    }
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    return same_prefix(network.bytes, v6.sin6_addr.s6_addr, network.prefix);
}

}  // namespace

bool cv_network_reachable(const cv_network& network, const sockaddr_storage& bound) {
    if (bound.ss_family != AF_INET6) return network.family == bound.ss_family;
    sockaddr_in6 v6;
    std::memcpy(&v6, &bound, sizeof v6);
    // "::" takes senders of both families.
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) return true;
    // A socket on an IPv4-mapped address hears IPv4 senders only, as ::ffff:a.b.c.d; one on any
    // other IPv6 address hears IPv6 senders only, never with such addresses.
    const bool hears_ipv4 = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
    if (network.family == AF_INET) return hears_ipv4;
    static const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool meets_mapped = same_prefix(network.bytes, mapped, std::min(network.prefix, 96u));
    const bool inside_mapped = meets_mapped && network.prefix >= 96;
    return hears_ipv4 ? meets_mapped : !inside_mapped;
}

bool cv_network_contains(const cv_network& network, const sockaddr_storage& address) {
    return contains_as_written(network, address) || contains_as_written(network, cv_unmapped(address));
}

bool allow_list::add(std::string_view text) {
    std::optional<cv_network> network = cv_parse_network(text);
    if (!network) return false;
    networks_.push_back({*network, std::string(text)});
    return true;
}

bool allow_list::allows(const sockaddr_storage& address) const {
    // An empty list lets everyone in, so the first successful add turns it from open to
    // restrictive.
    if (networks_.empty()) return true;
    for (const entry& e : networks_)
        if (cv_network_contains(e.network, address)) return true;
    return false;
}

// The pointer leads into networks_, so a later add may leave it dangling.
const std::string* allow_list::unreachable(const sockaddr_storage& bound) const {
    for (const entry& e : networks_)
        if (!cv_network_reachable(e.network, bound)) return &e.text;
    return nullptr;
}
