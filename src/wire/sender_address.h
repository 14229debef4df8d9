// A sender's address: what identifies it to the receiver, and how people read it (in messages and
// in the names of its output files). Pure, no system calls beyond inet_ntop.
//
// A receive fills only the first `msg_namelen` bytes of its sockaddr_storage; the rest is whatever
// the stack held. So an address is taken from the kernel's record together with that length, and
// kept as its meaningful fields alone: two datagrams from one sender always give equal values.
//
//     sender_address from = cv_sender_address(storage, msg_namelen);
//     table.find(from);                       // == and hash() see only family, port, address, scope
//     cv_sender_label(from);                  // "192.0.2.7:40123"
#pragma once

#include "siphash.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct sender_address {
    // AF_INET or AF_INET6; AF_UNSPEC for a record of another family, or one shorter than its
    // family's (all such compare equal).
    uint16_t family = AF_UNSPEC;
    uint16_t port = 0;                      // network byte order
    uint32_t scope = 0;                     // IPv6 scope (interface number); 0 for IPv4
    std::array<unsigned char, 16> bytes{};  // IPv4: the first 4; the rest zero

    bool operator==(const sender_address&) const = default;

    // SipHash-2-4 of the fields above under `key`. A table draws its key per process, so that
    // nobody can choose source addresses that crowd one slot.
    std::size_t hash(const siphash_key& key) const;

    // The address as a socket address record (all other bytes zero), and its length (0 for
    // AF_UNSPEC).
    sockaddr_storage to_sockaddr(socklen_t* length = nullptr) const;
};

// The address in the first `length` bytes of `address`, as a receive or getsockname filled it in.
// An IPv4-mapped IPv6 address (::ffff:192.0.2.7, how a dual-stack socket reports an IPv4 sender)
// becomes the plain IPv4 address; an IPv6 address keeps its scope but not its flow label.
sender_address cv_sender_address(const sockaddr_storage& address, socklen_t length);

// `address` with an IPv4-mapped IPv6 address turned into the plain IPv4 address and port; any
// other address as it is.
sockaddr_storage cv_unmapped(const sockaddr_storage& address);

// "192.0.2.7:40123", "[2001:db8::1]:40123", "[fe80::1%2]:40123" (the scope as an interface
// number). IPv4-mapped addresses show as IPv4. Any other family: "?".
std::string cv_sender_label(const sender_address& address);
std::string cv_sender_label(const sockaddr_storage& address);

// The name of a sender's output file: "ADDRESS_PORT.txt". An IPv4 address as it is written
// ("192.0.2.7_40123.txt"); an IPv6 one as inet_ntop writes it with each ':' as '-'
// ("2001-db8--1_40123.txt"), a '0' in front when it begins with "::" ("0--1_40123.txt" for ::1,
// as 0::1 is the same address), and a scope after '+' ("fe80--1+2_40123.txt"). Only digits,
// lower-case hex letters, '.', '-', '+' and '_' appear, never '/', and the name begins with a
// digit or a letter: it stays inside its directory, needs no quoting in a shell and no tool takes
// it for an option. Distinct addresses and ports give distinct names. Any other family: an empty
// string.
std::string cv_sender_file_name(const sender_address& address);
