#include "original_transfer.h"

#include <cstring>

transfer_end run_transfer(transfer_loop& loop, sender_port& port) {
    for (;;) {
        transfer_turn t = loop.turn();
        if (t.end) return *t.end;
        port.wait(t.wait);
    }
}

bool original_transfer::start_chunk(transfer_turn& out) {
    for (;;) {
        std::size_t length = 0;
        const unsigned char* chunk = reader_.next(length);
        if (length == 0) {
            if (reader_.blocked()) {
                // Nothing to read yet, from a source that does not block: wait for it (corvel's
                // own input blocks in the read instead). Replies wait in the socket meanwhile.
                out.wait = sender_wait{std::nullopt, false, true, false};
            } else {
                // A failed read must never pass for the end of the input.
                out.end = reader_.error() != 0 ? transfer_end::read_failed : transfer_end::done;
            }
            return false;
        }
        // The receiver writes a chunk only up to its first zero byte: what lies before one is
        // sent, and the run stops there rather than report bytes delivered that never were.
        const auto* zero = static_cast<const unsigned char*>(std::memchr(chunk, 0, length));
        if (zero == chunk) {
            out.end = transfer_end::zero_byte;
            return false;
        }
        std::size_t text = zero != nullptr ? static_cast<std::size_t>(zero - chunk) : length;
        // A chunk that repeats a recent one, with no fresh cut, waits for more input to lengthen
        // it: the receiver cannot tell it from a late copy of that chunk. So does an unfinished
        // line, which its writer is in the middle of.
        const bool final = zero != nullptr || reader_.at_end();
        if ((!final && reader_.unfinished()) || step_.wants_longer(chunk, text, final)) {
            reader_.give_back(length, true);
            continue;
        }
        std::size_t take = step_.start_chunk(chunk, text);
        reader_.give_back(length - take);
        parts_[0] = {const_cast<unsigned char*>(step_.header().data()), CV_HEADER_SIZE};
        parts_[1] = {const_cast<unsigned char*>(chunk), take};
        action_ = sender_action{sender_do::send};
        return true;
    }
}

transfer_turn original_transfer::turn() {
    transfer_turn out;
    if (state_ == state::waiting) {
        // What the wait brought: a reply, or none (the time ran out, a signal, a failed receive).
        sender_io got = port_.receive(1);
        if (got.count > 0) {
            sender_reply r = port_.reply(0);
            action_ = step_.received(r.data, static_cast<ssize_t>(r.length), port_.now());
        } else {
            action_ = step_.received(nullptr, -1, port_.now());
        }
        state_ = state::attempting;
    }
    for (;;) {
        if (state_ == state::reading) {
            if (!start_chunk(out)) return out;
            state_ = state::attempting;
        }
        if (action_.notice) port_.silent(false);
        port_.progress(step_.totals());
        switch (action_.what) {
        case sender_do::send:
            // Both datagrams in one call. A failed send is a lost attempt like any other.
            port_.send(parts_, 2);
            action_ = step_.sent(port_.now());
            break;
        case sender_do::wait:
            state_ = state::waiting;
            out.wait = sender_wait{action_.wait, true, false, true};
            return out;
        case sender_do::give_up:
            out.end = transfer_end::give_up;
            return out;
        case sender_do::next_chunk:
            state_ = state::reading;
            break;
        }
    }
}
