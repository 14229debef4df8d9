/*
 * Moves datagrams between a sender's loop and a connected UDP socket with few system calls. wait()
 * records what it learned: a receive it made itself, or whether the socket has something to
 * report. receive() uses up that record and makes no call when there is nothing to fetch, so a
 * loop must wait before it can receive. reply() then reads buffers that the next receive or wait
 * may overwrite.
 */
#include "system_sender_port.h"

#include "net.h"
#include "path_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

ssize_t stdin_source::read(unsigned char* into, std::size_t size) { return ::read(STDIN_FILENO, into, size); }

bool stdin_source::ready() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // A zero time-out only looks. A hang-up counts as ready too, so the reader gets to see the end
    // of the input.
    return poll(&input, 1, 0) > 0;
}

system_sender_port::system_sender_port(int sock, std::function<void(const sender_totals&)> progress,
                                       std::function<void(bool)> silent)
    : sock_(sock), progress_(std::move(progress)), silent_(std::move(silent)) {}

void system_sender_port::allow_fragments(bool allow) { numbered_allow_fragments(sock_, allow); }

sender_io system_sender_port::send(const iovec* datagrams, std::size_t count) {
    std::array<mmsghdr, SENDER_BATCH> out;
    for (std::size_t i = 0; i < count; ++i) {
        // A zeroed header names no destination: the datagram goes to the connected peer.
        out[i].msg_hdr = msghdr{};
        out[i].msg_hdr.msg_iov = const_cast<iovec*>(&datagrams[i]);
        out[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(sock_, out.data(), static_cast<unsigned>(count), 0);
    if (sent > 0) return {static_cast<std::size_t>(sent), 0};
    return {0, errno};
}

sender_io system_sender_port::receive(std::size_t most) {
    if (has_taken_) {
        // The wait received it already.
        has_taken_ = false;
        // Only a negative length is a failure; an empty datagram has length 0 and counts as one
        // reply.
        if (taken_ < 0) return {0, taken_error_};
        return {1, 0};
    }
    // The last wait found nothing to read: no call.
    if (!readable_) return {0, EAGAIN};
    if (most == 1) {
        ssize_t got = recv(sock_, buffers_[0].data(), SENDER_REPLY_ROOM, MSG_DONTWAIT);
        // One recv per wait: a further receive() gives EAGAIN without a call, and the next wait()
        // finds what is still queued.
        readable_ = false;
        taken_ = got;
        if (got < 0) return {0, errno};
        return {1, 0};
    }
    for (std::size_t i = 0; i < most; ++i) {
        parts_[i] = {buffers_[i].data(), SENDER_REPLY_ROOM};
        messages_[i].msg_hdr = msghdr{};
        messages_[i].msg_hdr.msg_iov = &parts_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(sock_, messages_.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        int error = errno;
        // Other errors, such as ECONNREFUSED, leave the flag set, because replies may be queued
        // behind them.
        if (error == EAGAIN || error == EWOULDBLOCK) readable_ = false;
        return {0, error};
    }
    // Fewer than asked for means the queue ran dry, which saves a call that would only say EAGAIN.
    if (static_cast<std::size_t>(got) < most) readable_ = false;
    taken_ = -2;  // many: their lengths are in messages_
    return {static_cast<std::size_t>(got), 0};
}

sender_reply system_sender_port::reply(std::size_t i) const {
    if (taken_ >= 0) return {buffers_[0].data(), static_cast<std::size_t>(taken_), false};
    return {buffers_[i].data(), messages_[i].msg_len, (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0};
}

void system_sender_port::wait(const sender_wait& what) {
    readable_ = false;
    has_taken_ = false;
    // The socket's time-out is fixed, so a shorter wait, or one that watches the input, has to use
    // ppoll.
    if (what.one_reply && !what.input && what.most && *what.most >= CV_RESEND_PERIOD) {
        // A plain blocking receive, which the socket's time-out ends: a prompt reply costs this
        // one call.
        taken_ = recv(sock_, buffers_[0].data(), SENDER_REPLY_ROOM, 0);
        taken_error_ = taken_ < 0 ? errno : 0;
        has_taken_ = true;
        return;
    }
    // poll skips a negative descriptor and leaves its revents 0, so the input keeps the second
    // slot.
    std::array<pollfd, 2> watched{{{what.replies ? sock_ : -1, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
    nfds_t count = what.input ? 2 : 1;
    // ppoll: the numbered format's pacing waits less than a millisecond.
    timespec timeout{};
    if (what.most) {
        timeout.tv_sec = static_cast<time_t>(what.most->count() / 1000000);
        timeout.tv_nsec = static_cast<long>(what.most->count() % 1000000 * 1000);
    }
    // Time, or a signal: the next turn asks again.
    if (ppoll(watched.data(), count, what.most ? &timeout : nullptr, nullptr) <= 0) return;
    // Any event counts, not just POLLIN: a pending socket error is fetched by the next receive().
    readable_ = what.replies && watched[0].revents != 0;
}
