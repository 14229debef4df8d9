// The net module: the datagram format both programs speak and the socket set-up they share.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// One header datagram, sent in the sender's native byte order (little-endian on x86-64).
// In a data header: the chunk's number, CV_FLAG_FIRST or CV_FLAG_RESEND, and the payload length.
// In an acknowledgement: the acknowledged number, CV_FLAG_ACK, and 8.
struct cv_header {
    int16_t sequence_nr;
    int16_t flags;
    int32_t size;
};
static_assert(sizeof(cv_header) == 8, "the header is exactly 8 bytes on the wire");
static_assert(offsetof(cv_header, sequence_nr) == 0 && offsetof(cv_header, flags) == 2 &&
                  offsetof(cv_header, size) == 4,
              "the fields lie in wire order, without padding");

inline constexpr const char* CV_DEFAULT_PORT = "16064";

inline constexpr int16_t CV_FLAG_FIRST = 1;   // first transmission of a chunk
inline constexpr int16_t CV_FLAG_ACK = 2;     // acknowledgement
inline constexpr int16_t CV_FLAG_RESEND = 3;  // any later transmission of the same chunk

inline constexpr std::size_t CV_HEADER_SIZE = sizeof(cv_header);
// Largest payload the sender puts in one chunk: a 4096-byte unit less the header.
inline constexpr std::size_t CV_MAX_CHUNK = 4096 - CV_HEADER_SIZE;
// The receiver's payload buffer; one byte of it always holds the terminating zero.
inline constexpr std::size_t CV_RECV_BUFFER = 4096;

// The sender resends an unacknowledged chunk after this long.
inline constexpr std::chrono::milliseconds CV_RESEND_PERIOD{100};
// The sender socket's receive time-out, which bounds the first receive after each attempt. The
// kernel counts it in scheduler ticks and ends it one or two ticks late (104 to 108 ms for 100 ms
// at 250 Hz), so it is set short of the period and corvel waits out the rest with poll, which
// keeps time to the microsecond.
inline constexpr std::chrono::milliseconds CV_SOCKET_WAIT = CV_RESEND_PERIOD - std::chrono::milliseconds(10);

// Reads a header from the first 8 bytes of `buffer` as they lie; `buffer` needs no alignment.
cv_header get_header(const void* buffer);

// The 8 bytes of `header` as they go on the wire.
void cv_put_header(const cv_header& header, void* buffer);

// Sequence numbers wrap at 16 bits. The signed distance from `b` forward to `a`, so that
// 32767 -> -32768 counts as one step forward (serial-number arithmetic).
constexpr int16_t cv_seq_distance(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)));
}
// True when `a` comes after `b` in wrap-around order.
constexpr bool cv_seq_after(int16_t a, int16_t b) { return cv_seq_distance(a, b) > 0; }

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
// The sender's socket: UDP connected to addr and port, with CV_SOCKET_WAIT as its receive
// time-out. `family` is AF_INET or AF_INET6 to force one, or AF_UNSPEC: then the first IPv4
// address `addr` resolves to, or its first IPv6 address when it has no IPv4 one.
// `port_hint` as for cv_addrinfo.
int cv_client_socket(const char* addr, const char* port, int family, const char* port_hint = nullptr);
