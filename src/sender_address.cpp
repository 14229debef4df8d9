/*
 * Turns a socket address into a label for people and into a file name. Both start from split(),
 * which first reduces an IPv4-mapped IPv6 address to plain IPv4, so a sender reads the same on an
 * IPv4 and on a dual-stack socket. An address of any other family gives "?" as its label and an
 * empty file name.
 */
#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

sockaddr_storage cv_unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    // Zeroed past the IPv4 part, so equal senders give storage that is equal byte for byte.
    sockaddr_storage result{};
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
    std::memcpy(&result, &v4, sizeof v4);
    return result;
}

namespace {

struct parts {
    std::string host;  // inet_ntop's text, without the scope
    unsigned scope = 0;
    unsigned port = 0;
    bool v6 = false;
    bool known = false;
};

parts split(const sockaddr_storage& address) {
    sockaddr_storage plain = cv_unmapped(address);
    parts p;
    char text[INET6_ADDRSTRLEN] = "";
    if (plain.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &plain, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        p.port = ntohs(v4.sin_port);
        p.known = true;
    } else if (plain.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &plain, sizeof v6);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        p.port = ntohs(v6.sin6_port);
        p.scope = v6.sin6_scope_id;
        p.v6 = p.known = true;
    }
    p.host = text;
    return p;
}

}  // namespace

std::string cv_sender_label(const sockaddr_storage& address) {
    parts p = split(address);
    if (!p.known) return "?";
    if (!p.v6) return p.host + ":" + std::to_string(p.port);
    std::string scope = p.scope != 0 ? "%" + std::to_string(p.scope) : "";
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + p.host + scope + "]:" + std::to_string(p.port);
}

std::string cv_sender_file_name(const sockaddr_storage& address) {
    parts p = split(address);
    if (!p.known) return "";
    // ':' is a path separator on some systems and needs care in a shell; '-' never occurs in
    // the text of an address, so the name still maps back to exactly one address.
    std::replace(p.host.begin(), p.host.end(), ':', '-');
    // Link-local addresses can repeat across interfaces, so the scope is part of the name:
    // fe80::1, scope 2, port 40123 gives fe80--1+2_40123.txt.
    if (p.scope != 0) p.host += "+" + std::to_string(p.scope);
    return p.host + "_" + std::to_string(p.port) + ".txt";
}
