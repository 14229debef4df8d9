// The receiver's socket calls, a batch at a time: one recvmmsg takes every datagram already
// waiting (up to kCapacity, blocking only for the first), and one sendmmsg sends every reply the
// batch earned. A single sender's header and payload usually arrive together and cost one call;
// many senders at once cost one call per batch instead of one per datagram.
//
// Each reply leaves from the local address its datagram arrived on (IP_PKTINFO / IPV6_PKTINFO):
// on a host with several addresses the route's choice of source would be wrong for a sender
// connected to another of them, and it would never see the reply.
#pragma once

#include "keyed_wire.h"
#include "net.h"
#include "numbered_wire.h"
#include "original_wire.h"
#include "sender_address.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

class datagram_batch {
public:
    static constexpr std::size_t kCapacity = 64;
    // Each datagram's buffer, for the longest of either format; the receive reports the true
    // length of a longer one (MSG_TRUNC).
    static constexpr std::size_t kBuffer = std::max(CV_RECV_BUFFER, NUMBERED_MAX_DATAGRAM);
    // The longest reply: numbered ranges (a keyed welcome is 76 bytes, a numbered
    // acknowledgement 48, an original-format one 8).
    static constexpr std::size_t kMaxReply =
        std::max({NUMBERED_MAX_CONTROL, KEYED_MAX_CONTROL, NUMBERED_MAX_RANGES_DATAGRAM});

    // Asks the socket (IPv4, or IPv6 possibly dual-stack) for each datagram's local address.
    // Exits with "setsockopt: ..." when it cannot.
    explicit datagram_batch(int sock);
    datagram_batch(const datagram_batch&) = delete;
    datagram_batch& operator=(const datagram_batch&) = delete;

    // Takes every datagram already waiting, without waiting: the caller waits first (poll).
    // Returns how many (0 when none was waiting or the receive failed). Replies still queued are
    // dropped.
    std::size_t receive();
    // The error number of the last receive when it failed, else 0.
    int error() const { return error_; }

    // Datagram `i` of the last receive: its first min(length, kBuffer) bytes at data(i), its true
    // length, and its sender. Valid until the next receive.
    const char* data(std::size_t i) const { return buffers_[i].data(); }
    std::size_t length(std::size_t i) const { return messages_[i].msg_len; }
    const sockaddr_storage& from(std::size_t i) const { return from_[i]; }
    socklen_t fromlen(std::size_t i) const { return messages_[i].msg_hdr.msg_namelen; }
    // The sender of datagram `i` from the bytes the receive filled in.
    sender_address address(std::size_t i) const { return cv_sender_address(from_[i], fromlen(i)); }

    // Queues `size` (at most kMaxReply) bytes as a reply to datagram `i` (two at most per datagram).
    void queue_reply(std::size_t i, const void* bytes, std::size_t size);
    // Sends the queued replies, in the order queued; a failed send is a lost reply.
    void send_replies();

private:
    // Room for the control messages a datagram may carry, aligned as the CMSG macros read it.
    template <std::size_t Size>
    struct alignas(cmsghdr) control_buffer {
        char bytes[Size];
        char* data() { return bytes; }
        static constexpr std::size_t size() { return Size; }
    };
    struct reply {
        std::array<unsigned char, kMaxReply> bytes;
        iovec part;
        control_buffer<CMSG_SPACE(sizeof(in6_pktinfo))> control;
    };
    // The reply to datagram `i` as the message `out` describes it, from the address it reached.
    void address_reply(std::size_t i, reply& r, msghdr& out) const;

    int sock_;
    std::array<std::array<char, kBuffer>, kCapacity> buffers_;
    std::array<sockaddr_storage, kCapacity> from_;
    std::array<iovec, kCapacity> parts_;
    std::array<control_buffer<CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))>, kCapacity> control_;
    std::array<mmsghdr, kCapacity> messages_;
    std::size_t filled_ = 0;  // entries the last receive filled
    int error_ = 0;

    std::array<reply, 2 * kCapacity> replies_;  // a numbered ack may go with its ranges
    std::array<mmsghdr, 2 * kCapacity> outgoing_;
    std::size_t queued_ = 0;
};
