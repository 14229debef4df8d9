#include "net.h"

#include "messages.h"
#include "original_wire.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void cv_fatal(const char* label) {
    std::perror(label);
    std::exit(1);
}

void cv_fatal(const char* label, const std::string& value) {
    const int error = errno;
    std::fprintf(stderr, "%s: %s: %s\n", label, value.c_str(), std::strerror(error));
    std::exit(1);
}

bool cv_port_in_range(const char* port) {
    if (*port == '\0') return false;  // the resolver would take it as port 0
    unsigned long value = 0;
    for (const char* c = port; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return true;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > 65535) return false;
    }
    return value >= 1;
}

unsigned cv_open_standard_fds() {
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed |= 1u << fd;
        // The lowest free descriptor is this one, as those below it are open.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) cv_fatal("open", "/dev/null");
    }
    return closed;
}

namespace {

// The sender socket's receive time-out, which bounds the first receive after each attempt. The
// kernel counts it in scheduler ticks and ends it one or two ticks late (104 to 108 ms for 100 ms
// at 250 Hz), so it is set short of the period and corvel waits out the rest with poll, which
// keeps time to the microsecond.
constexpr std::chrono::milliseconds kSocketWait = CV_RESEND_PERIOD - std::chrono::milliseconds(10);

// True when the resolver would take `port` alone, under the same socket type.
bool port_resolves(const char* port, const addrinfo* hints) {
    addrinfo alone{};
    alone.ai_flags = AI_PASSIVE;
    alone.ai_socktype = hints->ai_socktype;
    addrinfo* result = nullptr;
    if (getaddrinfo(nullptr, port, &alone, &result) != 0) return false;
    freeaddrinfo(result);
    return true;
}

// True when the resolver refused addr/port (result `rc`) for the port's sake.
bool port_at_fault(const char* addr, const char* port, const addrinfo* hints, int rc) {
    // "Name or service not known" leaves open which one; the port alone tells.
    return addr == nullptr || rc == EAI_SERVICE || (rc == EAI_NONAME && !port_resolves(port, hints));
}

// Which of the two values the resolver refused, as the message names it: "port 'abc' of
// 127.0.0.1", "host 'example.invalid'", "host '::1' (IPv4 only)".
std::string refused_value(const char* addr, const char* port, const addrinfo* hints, int rc) {
    if (port_at_fault(addr, port, hints, rc))
        return "port '" + std::string(port) + "'" + (addr != nullptr ? " of " + std::string(addr) : "");
    const char* only = hints->ai_family == AF_INET ? " (IPv4 only)"
        : hints->ai_family == AF_INET6             ? " (IPv6 only)"
                                                   : "";
    return "host '" + std::string(addr) + "'" + only;
}

// "192.0.2.7:16064" or "[::1]:16064", for messages about a socket's address.
std::string endpoint_text(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
    return std::string(host) + ":" + port;
}

// A UDP socket of `family` for `address`; exits with "socket: ADDRESS:PORT: ..." when none can be made.
int udp_socket(int family, const sockaddr* address, socklen_t length) {
    int sock = socket(family, SOCK_DGRAM, 0);
    if (sock < 0) cv_fatal("socket", endpoint_text(address, length));
    return sock;
}

}  // namespace

addrinfo* cv_addrinfo(const char* addr, const char* port, const addrinfo* hints, const char* port_hint) {
    addrinfo* result = nullptr;
    int rc = getaddrinfo(addr, port, hints, &result);
    if (rc != 0) {
        const int error = errno;
        std::string value = refused_value(addr, port, hints, rc);
        // The resolver's own reason says more than errno, which it rarely sets.
        std::fprintf(stderr, "getaddrinfo: %s: %s\n", value.c_str(),
                     rc == EAI_SYSTEM ? std::strerror(error) : gai_strerror(rc));
        if (port_hint != nullptr && port_at_fault(addr, port, hints, rc)) cv_complain("%s", port_hint);
        std::exit(1);
    }
    return result;
}

cv_local_address cv_server_address(const char* addr, const char* port, const char* port_hint) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    // Without an address, every IPv4 address as always; with one, its own family.
    hints.ai_family = addr == nullptr ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = cv_addrinfo(addr, port, &hints, port_hint);
    cv_local_address where;
    std::memcpy(&where.address, result->ai_addr, result->ai_addrlen);
    where.length = result->ai_addrlen;
    freeaddrinfo(result);
    return where;
}

int cv_server_socket(const cv_local_address& where) {
    const auto* address = reinterpret_cast<const sockaddr*>(&where.address);
    int sock = udp_socket(where.address.ss_family, address, where.length);
    int zero = 0;
    // An IPv6 socket takes IPv4 senders too (as ::ffff:a.b.c.d), whatever the system default.
    if (where.address.ss_family == AF_INET6 && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
        cv_fatal("setsockopt", "IPV6_V6ONLY");
    // No SO_REUSEADDR: a second receiver on the same port must fail to bind, not share the port.
    if (bind(sock, address, where.length) != 0) cv_fatal("bind", endpoint_text(address, where.length));
    return sock;
}

int cv_client_socket(const char* addr, const char* port, int family, const char* port_hint) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = cv_addrinfo(addr, port, &hints, port_hint);
    // A name with an IPv4 address goes over IPv4, as it always has; IPv6 only when it has none.
    const addrinfo* chosen = result;
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    int sock = udp_socket(chosen->ai_family, chosen->ai_addr, chosen->ai_addrlen);
    timeval timeout{};
    timeout.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kSocketWait).count();
    // Without it a lost datagram would leave corvel waiting for ever instead of resending.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) cv_fatal("setsockopt", "SO_RCVTIMEO");
    if (connect(sock, chosen->ai_addr, chosen->ai_addrlen) != 0)
        cv_fatal("connect", endpoint_text(chosen->ai_addr, chosen->ai_addrlen));
    freeaddrinfo(result);
    return sock;
}
