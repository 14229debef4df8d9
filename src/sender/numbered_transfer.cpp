/*
 * Runs one turn of the numbered loop: waiting replies reach the step first, then input, and then
 * the step is asked for datagrams until it answers something other than send. Datagrams gather in
 * bytes_, one fixed-size slot each, with their addresses and lengths in parts_; count_ is both the
 * number held and the index of the next slot. With keys the step writes into plain_ and seal()
 * fills the slot. No datagram stays held from one turn to the next.
 */
#include "numbered_transfer.h"

#include "net.h"
#include "numbered_feed.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

uint64_t numbered_random_stream() {
    uint64_t stream = 0;
    // Zero is drawn again, since the caller is promised a nonzero stream.
    while (stream == 0) {
        ssize_t got = getrandom(&stream, sizeof stream, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof stream)) cv_fatal("getrandom");
    }
    return stream;
}

numbered_transfer::numbered_transfer(numbered_sender& step, chunk_reader& reader, sender_port& port, keyed_sender* keys)
    : step_(step),
      reader_(reader),
      port_(port),
      keys_(keys),
      plain_(keys ? NUMBERED_MAX_DATAGRAM : 0),
      bytes_(SENDER_BATCH * NUMBERED_MAX_DATAGRAM) {}

void numbered_transfer::flush() {
    for (std::size_t at = 0; at < count_;) {
        sender_io sent = port_.send(parts_.data() + at, count_ - at);
        if (sent.count > 0) {
            at += sent.count;
            continue;
        }
        if (sent.error == EINTR) continue;
        // Skips only the datagram at the front of the failed call: with 5 held, 2 taken and then
        // an error, at goes from 2 to 3 and the last two are still tried.
        ++at;
    }
    count_ = 0;
}

// Hands every reply waiting to the step, without waiting.
void numbered_transfer::take_replies() {
    for (;;) {
        sender_io got = port_.receive(SENDER_BATCH);
        cv_clock::time_point now = port_.now();
        if (got.count == 0) {
            // A port unreachable for an earlier send: nothing listens there (yet). Replies may
            // still wait behind it.
            if (got.error == EINTR || got.error == ECONNREFUSED) continue;
            return;  // EAGAIN: nothing more waits
        }
        for (std::size_t i = 0; i < got.count; ++i) {
            // A truncated datagram is never whole, so never a reply.
            sender_reply r = port_.reply(i);
            if (r.truncated) continue;
            if (keys_ == nullptr) {
                step_.received(r.data, r.length, now);
                continue;
            }
            std::array<unsigned char, NUMBERED_MAX_CONTROL> opened;
            // A length of 0 from open() drops the reply before the step sees it.
            if (std::size_t n = keys_->open(r.data, r.length, opened.data(), now))
                step_.received(opened.data(), n, now);
        }
        // A batch that came back short means the queue was drained, which saves one more call.
        if (got.count < SENDER_BATCH) return;
    }
}

transfer_turn numbered_transfer::turn() {
    transfer_turn out;
    take_replies();
    if (!numbered_feed(step_, reader_)) {
        out.end = transfer_end::read_failed;
        return out;
    }
    port_.progress(step_.totals());
    cv_clock::time_point now = port_.now();
    numbered_sender_action action;
    for (;;) {
        action = step_.next(now, keys_ ? plain_.data() : slot());
        if (action.notice) port_.silent(!step_.welcomed());
        if (action.what != numbered_sender_do::send) break;
        if (action.fragment != fragments_) {
            // The datagrams before it leave as they were written; it goes at the batch's front.
            const std::size_t at = count_;
            flush();
            // The step wrote this datagram in slot at, but flush() has reset count_, so slot() is
            // now the first one: with 3 held, slot 3 moves to slot 0. With keys it is still
            // unsealed in plain_ and needs no move.
            if (!keys_) std::memmove(slot(), bytes_.data() + at * NUMBERED_MAX_DATAGRAM, action.length);
            fragments_ = action.fragment;
            port_.allow_fragments(fragments_);
        }
        const std::size_t length = keys_ ? keys_->seal(plain_.data(), action.length, slot(), now) : action.length;
        // Nothing was sealed, so count_ stays and the next datagram reuses the slot.
        if (length == 0) continue;
        parts_[count_] = {slot(), length};
        if (++count_ == SENDER_BATCH) {
            flush();
            now = port_.now();
        }
    }
    // Comes before the outcome is looked at, so the last partial batch leaves even when the run
    // ends here.
    flush();
    switch (action.what) {
    case numbered_sender_do::done:
        out.end = transfer_end::done;
        return out;
    case numbered_sender_do::give_up:
        out.end = transfer_end::give_up;
        return out;
    case numbered_sender_do::unanswered:
        out.end = transfer_end::unanswered;
        return out;
    case numbered_sender_do::send:
    case numbered_sender_do::wait:
        break;
    }
    out.wait = sender_wait{action.wait, true, step_.wants_input(), false};
    return out;
}
