#include "numbered_transfer.h"

#include "net.h"
#include "numbered_feed.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <vector>

namespace {

// Datagrams handed to the kernel in one sendmmsg: a window of 128 goes in two calls.
constexpr std::size_t kSendBatch = 64;
// Replies taken in one recvmmsg; an acknowledgement is 48 bytes, so a little more room shows
// anything longer as truncated.
constexpr std::size_t kReplyBatch = 64;
constexpr std::size_t kReplyRoom = 64;

// The datagrams the step has written since the last flush, sent together.
class send_batch {
public:
    explicit send_batch(int sock) : sock_(sock), bytes_(kSendBatch * NUMBERED_MAX_DATAGRAM) {}

    // Where the step writes the next datagram.
    unsigned char* slot() { return bytes_.data() + count_ * NUMBERED_MAX_DATAGRAM; }
    // The step wrote `length` bytes at slot(); true when the batch is now full.
    bool add(std::size_t length) {
        parts_[count_] = {slot(), length};
        ++count_;
        return count_ == kSendBatch;
    }

    // Sends what is held. A datagram the kernel refuses is lost like any other, and the step's
    // timer sends it again; a refusal because nothing listens is told to the step.
    void flush(numbered_sender& step) {
        std::array<mmsghdr, kSendBatch> messages{};
        for (std::size_t i = 0; i < count_; ++i) {
            messages[i].msg_hdr.msg_iov = &parts_[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        for (std::size_t at = 0; at < count_;) {
            int sent = sendmmsg(sock_, messages.data() + at, static_cast<unsigned>(count_ - at), 0);
            if (sent > 0) {
                at += static_cast<std::size_t>(sent);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == ECONNREFUSED) step.refused(cv_clock::now());
            ++at;
        }
        count_ = 0;
    }

private:
    int sock_;
    std::vector<unsigned char> bytes_;
    std::array<iovec, kSendBatch> parts_{};
    std::size_t count_ = 0;
};

// Hands every reply waiting on the socket to the step, without blocking.
void take_replies(int sock, numbered_sender& step) {
    std::array<std::array<unsigned char, kReplyRoom>, kReplyBatch> bytes;
    std::array<iovec, kReplyBatch> parts;
    std::array<mmsghdr, kReplyBatch> messages{};
    for (std::size_t i = 0; i < kReplyBatch; ++i) {
        parts[i] = {bytes[i].data(), bytes[i].size()};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        int got = recvmmsg(sock, messages.data(), kReplyBatch, MSG_DONTWAIT, nullptr);
        cv_clock::time_point now = cv_clock::now();
        if (got < 0) {
            if (errno == EINTR) continue;
            // A port unreachable for an earlier send: nothing listens there (yet). Replies may
            // still wait behind it.
            if (errno == ECONNREFUSED) {
                step.refused(now);
                continue;
            }
            return;  // EAGAIN: nothing more waits
        }
        for (int i = 0; i < got; ++i) {
            // A truncated datagram is never whole, so never a reply.
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            step.received(bytes[i].data(), messages[i].msg_len, now);
        }
        if (static_cast<std::size_t>(got) < kReplyBatch) return;
    }
}

// Waits at most `wait` (for ever when empty) for a reply, or for input when the step wants it.
// True when the socket has something to read.
bool wait_for(int sock, const numbered_sender& step, int input_fd, std::optional<std::chrono::milliseconds> wait) {
    std::array<pollfd, 2> watched{{{sock, POLLIN, 0}, {input_fd, POLLIN, 0}}};
    nfds_t count = step.wants_input() ? 2 : 1;
    int timeout = wait ? static_cast<int>(std::min<long long>(wait->count(), INT_MAX)) : -1;
    if (poll(watched.data(), count, timeout) <= 0) return false;  // time, or a signal: ask again
    return watched[0].revents != 0;
}

}  // namespace

uint64_t numbered_random_stream() {
    uint64_t stream = 0;
    while (stream == 0) {
        ssize_t got = getrandom(&stream, sizeof stream, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof stream)) cv_fatal("getrandom");
    }
    return stream;
}

numbered_transfer_end numbered_transfer(int sock, numbered_sender& step, chunk_reader& reader, int input_fd,
                                        const numbered_hooks& hooks) {
    send_batch batch(sock);
    for (;;) {
        if (!numbered_feed(step, reader)) return numbered_transfer_end::read_failed;
        hooks.tick(step.totals());
        cv_clock::time_point now = cv_clock::now();
        numbered_sender_action action;
        for (;;) {
            action = step.next(now, batch.slot());
            if (action.notice) hooks.silent();
            if (action.what != numbered_sender_do::send) break;
            if (batch.add(action.length)) {
                batch.flush(step);
                now = cv_clock::now();
            }
        }
        batch.flush(step);
        switch (action.what) {
        case numbered_sender_do::done:
            return numbered_transfer_end::done;
        case numbered_sender_do::give_up:
            return numbered_transfer_end::give_up;
        case numbered_sender_do::unanswered:
            return numbered_transfer_end::unanswered;
        case numbered_sender_do::send:
        case numbered_sender_do::wait:
            break;
        }
        if (wait_for(sock, step, input_fd, action.wait)) take_replies(sock, step);
    }
}
