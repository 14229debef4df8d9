/*
 * Switches fragmentation on a socket and turns its route's MTU into the datagram sizes the sender
 * starts from and may grow to. The socket's own address family selects the options and header
 * sizes on each call.
 */
#include "path_socket.h"

#include "numbered_sender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// IP and UDP header bytes before the datagram.
constexpr std::size_t kIpv4Headers = 20 + 8;
constexpr std::size_t kIpv6Headers = 40 + 8;

int family_of(int sock) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // AF_UNSPEC is not AF_INET6, so the callers below then take their IPv4 branch.
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return AF_UNSPEC;
    return local.ss_family;
}

std::size_t route_mtu(int sock, int level, int name) {
    int mtu = 0;
    socklen_t length = sizeof mtu;
    // 0 stands for an unknown MTU, which numbered_prepare_path() turns into its fallback.
    if (getsockopt(sock, level, name, &mtu, &length) != 0 || mtu <= 0) return 0;
    return static_cast<std::size_t>(mtu);
}

void set(int sock, int level, int name, int value) { setsockopt(sock, level, name, &value, sizeof value); }

}  // namespace

numbered_path_sizes numbered_prepare_path(int sock) {
    const bool v6 = family_of(sock) == AF_INET6;
    std::size_t ethernet = v6 ? NUMBERED_ETHERNET_DATAGRAM_V6 : NUMBERED_ETHERNET_DATAGRAM_V4;
    std::size_t mtu = 0;
    numbered_allow_fragments(sock, false);
    if (v6) {
        mtu = route_mtu(sock, IPPROTO_IPV6, IPV6_MTU);
        if (mtu > kIpv6Headers) mtu -= kIpv6Headers;
    } else {
        mtu = route_mtu(sock, IPPROTO_IP, IP_MTU);
        // A route MTU of 1500 leaves 1472 bytes here, and 1452 in the IPv6 branch.
        if (mtu > kIpv4Headers) mtu -= kIpv4Headers;
    }
    // Catches an unread MTU as well as one too small to be of use; base and ceiling are then
    // equal.
    if (mtu <= kIpv6Headers) return {ethernet, ethernet};
    mtu = std::min(mtu, NUMBERED_MAX_DATAGRAM);
    return {std::min(ethernet, mtu), mtu};
}

// When allow is false, the PROBE mode still lets out datagrams larger than the kernel's cached
// path MTU, which the search for larger sizes depends on.
void numbered_allow_fragments(int sock, bool allow) {
    if (family_of(sock) == AF_INET6) {
        set(sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, allow ? IPV6_PMTUDISC_DONT : IPV6_PMTUDISC_PROBE);
        set(sock, IPPROTO_IPV6, IPV6_DONTFRAG, allow ? 0 : 1);
        // A dual-stack socket sends IPv4 too.
        set(sock, IPPROTO_IP, IP_MTU_DISCOVER, allow ? IP_PMTUDISC_DONT : IP_PMTUDISC_PROBE);
    } else {
        set(sock, IPPROTO_IP, IP_MTU_DISCOVER, allow ? IP_PMTUDISC_DONT : IP_PMTUDISC_PROBE);
    }
}
