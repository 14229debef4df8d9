#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

std::size_t sender_address::hash(const siphash_key& key) const {
    // The four fields at fixed places, none of the padding.
    unsigned char in[24];
    std::memcpy(in, &family, 2);
    std::memcpy(in + 2, &port, 2);
    std::memcpy(in + 4, &scope, 4);
    std::memcpy(in + 8, bytes.data(), 16);
    return static_cast<std::size_t>(cv_siphash24(key, in, sizeof in));
}

sockaddr_storage sender_address::to_sockaddr(socklen_t* length) const {
    sockaddr_storage result{};
    socklen_t used = 0;
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        std::memcpy(&v4.sin_addr, bytes.data(), sizeof v4.sin_addr);
        std::memcpy(&result, &v4, sizeof v4);
        used = sizeof v4;
    } else if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        v6.sin6_scope_id = scope;
        std::memcpy(&v6.sin6_addr, bytes.data(), sizeof v6.sin6_addr);
        std::memcpy(&result, &v6, sizeof v6);
        used = sizeof v6;
    }
    if (length != nullptr) *length = used;
    return result;
}

sender_address cv_sender_address(const sockaddr_storage& address, socklen_t length) {
    sender_address result;
    // Only the first `length` bytes were written; a shorter record than its family needs is read
    // as no address at all rather than half of one.
    if (length < sizeof address.ss_family) return result;
    if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        result.family = AF_INET;
        result.port = v4.sin_port;
        std::memcpy(result.bytes.data(), &v4.sin_addr, sizeof v4.sin_addr);
    } else if (address.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof v6);
        result.port = v6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            result.family = AF_INET;
            std::memcpy(result.bytes.data(), &v6.sin6_addr.s6_addr[12], 4);
        } else {
            result.family = AF_INET6;
            result.scope = v6.sin6_scope_id;
            std::memcpy(result.bytes.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
        }
    }
    return result;
}

sockaddr_storage cv_unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
    return cv_sender_address(address, sizeof v6).to_sockaddr();
}

namespace {

struct parts {
    std::string host;  // inet_ntop's text, without the scope
    unsigned scope = 0;
    unsigned port = 0;
    bool v6 = false;
    bool known = false;
};

parts split(const sender_address& address) {
    parts p;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.family != AF_INET && address.family != AF_INET6) return p;
    p.v6 = address.family == AF_INET6;
    inet_ntop(address.family, address.bytes.data(), text, sizeof text);
    p.port = ntohs(address.port);
    p.scope = address.scope;
    p.known = true;
    p.host = text;
    return p;
}

}  // namespace

std::string cv_sender_label(const sender_address& address) {
    parts p = split(address);
    if (!p.known) return "?";
    if (!p.v6) return p.host + ":" + std::to_string(p.port);
    std::string scope = p.scope != 0 ? "%" + std::to_string(p.scope) : "";
    return "[" + p.host + scope + "]:" + std::to_string(p.port);
}

std::string cv_sender_label(const sockaddr_storage& address) {
    return cv_sender_label(cv_sender_address(address, sizeof address));
}

std::string cv_sender_file_name(const sender_address& address) {
    parts p = split(address);
    if (!p.known) return "";
    // ':' is a path separator on some systems and needs care in a shell; '-' never occurs in
    // the text of an address, so the name still maps back to exactly one address. A name that
    // began with '-' would be taken for an option by cat, rm and the like.
    if (p.host.rfind("::", 0) == 0) p.host.insert(0, "0");
    std::replace(p.host.begin(), p.host.end(), ':', '-');
    if (p.scope != 0) p.host += "+" + std::to_string(p.scope);
    return p.host + "_" + std::to_string(p.port) + ".txt";
}
