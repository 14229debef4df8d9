// The net module: the socket set-up both programs share, and how they fail when it fails. What
// they send over the sockets is in original_wire.h and numbered_wire.h.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The port both formats use when none is given.
inline constexpr const char* CV_DEFAULT_PORT = "16064";

// Prints "label: system error text" on standard error and exits with status 1.
[[noreturn]] void cv_fatal(const char* label);
// Prints "label: value: system error text", naming what failed ("bind: 0.0.0.0:16064: Address
// already in use"), and exits with status 1.
[[noreturn]] void cv_fatal(const char* label, const std::string& value);

// False when `port` is empty or a number outside 1 to 65535, which the resolver would otherwise
// take modulo 65536 (99999 as 34463) or as "any port" (0, and the empty string). Service names
// pass. Messages show an empty port as ''.
bool cv_port_in_range(const char* port);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no socket or file the
// program opens later takes a standard stream's place (data written to a socket standing in for
// standard output, or a socket read as standard input). Returns a mask with bit 1 << fd set for
// each descriptor that was closed.
unsigned cv_open_standard_fds();

// Resolves addr/port (addr may be null for the wildcard address) under `hints`. Exits with
// status 1 on failure and a line that names the value refused: "getaddrinfo: port 'abc' of
// 127.0.0.1: Servname not supported for ai_socktype", "getaddrinfo: host 'x.invalid': Name or
// service not known". When the port is at fault and `port_hint` is not null, a second line
// "PROG: port_hint" says what a port is. The caller releases the list with freeaddrinfo.
addrinfo* cv_addrinfo(const char* addr, const char* port, const addrinfo* hints, const char* port_hint = nullptr);
// The receiver's address: `port` on every IPv4 address when `addr` is null, otherwise the first
// address `addr` resolves to. Exits as cv_addrinfo does when it cannot be resolved, with
// `port_hint` when the port is at fault.
struct cv_local_address {
    sockaddr_storage address{};
    socklen_t length = 0;
};
cv_local_address cv_server_address(const char* addr, const char* port, const char* port_hint = nullptr);
// The receiver's socket: UDP bound to `where`. An IPv6 socket also takes IPv4 senders
// (IPV6_V6ONLY cleared), so "::" listens on both. Exits with "bind: ADDRESS:PORT: ..." ("bind:
// 0.0.0.0:16064: Address already in use") and status 1 when the bind fails.
int cv_server_socket(const cv_local_address& where);
// The sender's socket: UDP connected to addr and port, with a receive time-out a little short of
// the original format's resend period (see net.cpp). `family` is AF_INET or AF_INET6 to force
// one, or AF_UNSPEC: then the first IPv4 address `addr` resolves to, or its first IPv6 address
// when it has no IPv4 one. `port_hint` as for cv_addrinfo.
int cv_client_socket(const char* addr, const char* port, int family, const char* port_hint = nullptr);
