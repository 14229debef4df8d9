/*
 * Decides whether a sender's address may pass, by matching it against IPv4 and IPv6 networks. Text
 * is parsed once, when a network is added, into a family, address bytes and a prefix length; each
 * check then walks the stored networks until one covers the address. An empty list admits every
 * address, so filtering starts with the first network added.
 */
#include "allow_list.h"

#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

std::optional<cv_network> cv_parse_network(std::string_view text) {
    cv_network network;
    std::size_t slash = text.find('/');
    // Without a slash, `slash` is npos and substr takes the whole text. The copy supplies the
    // terminating zero inet_pton needs.
    std::string address(text.substr(0, slash));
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
        std::string_view digits = text.substr(slash + 1);
        // At most three digits: enough for 128, and no overflow to wrap into range.
        if (digits.empty() || digits.size() > 3) return std::nullopt;
        unsigned prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (prefix > most) return std::nullopt;
        network.prefix = prefix;
    }
    return network;
}

namespace {

// True when the first `prefix` bits of `a` and `b` are equal.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned prefix) {
    unsigned whole = prefix / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    unsigned rest = prefix % 8;
    // Returning here also keeps a /128 from reading a seventeenth byte.
    if (rest == 0) return true;
    // For a /20, `whole` is 2 and `rest` is 4, so the mask 0xf0 compares the upper four bits of
    // the third byte.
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

bool cv_network_contains(const cv_network& network, const sockaddr_storage& address) {
    return contains_as_written(network, address) || contains_as_written(network, cv_unmapped(address));
}

// Text that does not parse leaves the list unchanged, so a list still empty goes on admitting
// everyone.
bool allow_list::add(std::string_view text) {
    std::optional<cv_network> network = cv_parse_network(text);
    if (!network) return false;
    networks_.push_back(*network);
    return true;
}

bool allow_list::allows(const sockaddr_storage& address) const {
    if (networks_.empty()) return true;
    for (const cv_network& network : networks_)
        if (cv_network_contains(network, address)) return true;
    return false;
}
