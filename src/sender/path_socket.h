// The socket side of corvel -n's datagram sizes (RFC 8899's "PL" below the step's path_mtu):
// datagrams leave with the IP "don't fragment" bit set, so that one too large for the path is
// dropped rather than cut into fragments (one of which lost loses the whole datagram), and the
// kernel's own path MTU guesses are ignored (IP_PMTUDISC_PROBE): the step's probes decide.
//
//     numbered_path_sizes sizes = numbered_prepare_path(sock);   // after connect()
//     limits.datagram_size = sizes.base; limits.max_datagram_size = sizes.ceiling;
//     numbered_allow_fragments(sock, action.fragment);            // around a send
#pragma once

#include <cstddef>

struct numbered_path_sizes {
    std::size_t base;     // what an Ethernet path carries, or less if the route's MTU is smaller
    std::size_t ceiling;  // the route's MTU (the local interface's), at most NUMBERED_MAX_DATAGRAM
};

// Sets DF on the connected socket `sock` (IPv4 or IPv6) and reads its route's MTU (IP_MTU,
// IPV6_MTU). Where a call fails the sizes of an Ethernet path are taken.
numbered_path_sizes numbered_prepare_path(int sock);

// Lets the kernel fragment what `sock` sends (`allow`), or not (the default numbered_prepare_path
// set). A chunk cut larger than a path that narrowed can only get through in fragments.
void numbered_allow_fragments(int sock, bool allow);
