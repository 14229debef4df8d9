#include "datagram_batch.h"

#include "net.h"

#include <cerrno>
#include <cstring>

datagram_batch::datagram_batch(int sock) : sock_(sock) {
    sockaddr_storage local{};
    socklen_t locallen = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &locallen) != 0) cv_fatal("getsockname");
    int one = 1;
    // On a dual-stack IPv6 socket IPV6_PKTINFO reports an IPv4 sender's local address IPv4-mapped,
    // and a reply from that mapped address leaves from the IPv4 one.
    bool v6 = local.ss_family == AF_INET6;
    if (setsockopt(sock, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &one, sizeof one) != 0)
        cv_fatal("setsockopt");
    // Room for a header and a payload from hundreds of senders at once: a datagram that finds the
    // queue full is lost, and its sender waits a whole resend period. The kernel caps the size
    // at net.core.rmem_max; a smaller queue still works, only with more resends under load.
    int queue = 8 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);

    for (std::size_t i = 0; i < kCapacity; ++i) {
        parts_[i] = iovec{buffers_[i].data(), kBuffer};
        msghdr& m = messages_[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &from_[i];
        m.msg_namelen = sizeof from_[i];
        m.msg_iov = &parts_[i];
        m.msg_iovlen = 1;
        m.msg_control = control_[i].data();
        m.msg_controllen = control_[i].size();
    }
}

std::size_t datagram_batch::receive() {
    // Only the entries the last receive filled were changed by it.
    for (std::size_t i = 0; i < filled_; ++i) {
        messages_[i].msg_hdr.msg_namelen = sizeof from_[i];
        messages_[i].msg_hdr.msg_controllen = control_[i].size();
        messages_[i].msg_hdr.msg_flags = 0;
    }
    queued_ = 0;
    // MSG_TRUNC: each msg_len is the datagram's true length, so an over-long one never passes for
    // a whole chunk. MSG_DONTWAIT: the caller waits before (a datagram with a bad checksum, dropped
    // only here, must not leave it blocked with its signals held).
    int got = recvmmsg(sock_, messages_.data(), kCapacity, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    error_ = got < 0 ? errno : 0;
    filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    return filled_;
}

namespace {

// Puts `source` as the one control message of `out`, in `control`.
template <typename Info>
void leave_from(char* control, msghdr& out, int level, int type, const Info& source) {
    // The padding up to CMSG_SPACE goes to the kernel too: no stale bytes in it.
    std::memset(control, 0, CMSG_SPACE(sizeof source));
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof source);
    std::memcpy(CMSG_DATA(c), &source, sizeof source);
    out.msg_control = control;
    out.msg_controllen = CMSG_SPACE(sizeof source);
}

}  // namespace

void datagram_batch::address_reply(std::size_t i, reply& r, msghdr& out) const {
    out.msg_name = const_cast<sockaddr_storage*>(&from_[i]);
    out.msg_namelen = messages_[i].msg_hdr.msg_namelen;
    out.msg_iov = &r.part;
    out.msg_iovlen = 1;
    out.msg_control = nullptr;
    out.msg_controllen = 0;
    const msghdr& in = messages_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&in); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&in), c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            // ipi_spec_dst is the local address the datagram reached (for a broadcast, the address
            // of the interface); no interface is forced, the route picks it.
            in_pktinfo arrived, source{};
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            source.ipi_spec_dst = arrived.ipi_spec_dst;
            leave_from(r.control.data(), out, IPPROTO_IP, IP_PKTINFO, source);
            return;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo arrived, source{};
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            source.ipi6_addr = arrived.ipi6_addr;
            leave_from(r.control.data(), out, IPPROTO_IPV6, IPV6_PKTINFO, source);
            return;
        }
    }
}

void datagram_batch::queue_reply(std::size_t i, const void* bytes, std::size_t size) {
    reply& r = replies_[queued_];
    std::memcpy(r.bytes.data(), bytes, size);
    r.part = iovec{r.bytes.data(), size};
    outgoing_[queued_] = mmsghdr{};
    address_reply(i, r, outgoing_[queued_].msg_hdr);
    ++queued_;
}

void datagram_batch::send_replies() {
    std::size_t sent = 0;
    while (sent < queued_) {
        int n = sendmmsg(sock_, outgoing_.data() + sent, static_cast<unsigned>(queued_ - sent), 0);
        // A reply that cannot go is skipped: its sender resends, and is answered then.
        sent += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    queued_ = 0;
}
