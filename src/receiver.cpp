/*
 * Turns datagrams, in which a header announces the payload that follows, into decisions about what
 * to write and whether to acknowledge. step pairs a payload with the header waiting for the same
 * sender, and accept judges the completed chunk by its sequence number and by the fingerprints of
 * recent ones. A chunk whose number and content disagree about its being new is held in doubt
 * until the sender repeats it. Nothing is written or sent here; the returned action tells the
 * caller what to do.
 */
#include "receiver.h"

#include "fingerprint.h"

#include <cstring>
#include <utility>

namespace {

// The same header once more: its sender resent it because the payload was lost.
bool is_resent(const cv_header& datagram, const cv_header& waiting) {
    return datagram.sequence_nr == waiting.sequence_nr &&
           (datagram.flags == CV_FLAG_FIRST || datagram.flags == CV_FLAG_RESEND) &&
           datagram.size == static_cast<int32_t>(CV_HEADER_SIZE);
}

bool valid_size(int32_t size) { return size >= 1 && static_cast<std::size_t>(size) <= RECEIVER_MAX_PAYLOAD; }

receiver_action nothing(receiver_outcome why) {
    receiver_action action;
    action.outcome = why;
    return action;
}

}  // namespace

receiver_action receiver::step(const sender_address& from, const void* datagram, std::size_t length) {
    int32_t position = peers_.find(from);
    // Whatever this datagram turns out to be, it ends the wait of the header before it.
    cv_header waiting = position >= 0 ? std::exchange(peers_.memory(position).waiting, cv_header{})
                                      : peers_.take_stranger_header(from);

    if (length == CV_HEADER_SIZE) {
        cv_header header = get_header(datagram);
        // A payload as long as a header can only be told apart by what was waiting: if that header
        // announced 8 bytes, this datagram is its payload, unless it repeats the header itself.
        bool payload_of_eight = waiting.size == static_cast<int32_t>(CV_HEADER_SIZE) && !is_resent(header, waiting);
        if (!payload_of_eight) {
            if (!valid_size(header.size)) return nothing(receiver_outcome::bad_size);
            if (position < 0) {
                peers_.put_stranger_header(from, header);
                return nothing(receiver_outcome::header);
            }
            peer_memory& memory = peers_.memory(position);
            memory.waiting = header;
            // Seeing the doubted number's header again is the first half of the proof; accept
            // still wants the same fingerprint.
            if (memory.doubt.active && memory.doubt.sequence_nr == header.sequence_nr) memory.doubt.repeated = true;
            return nothing(receiver_outcome::header);
        }
    }
    if (waiting.size == 0) return nothing(receiver_outcome::unpaired);
    if (length != static_cast<std::size_t>(waiting.size)) return nothing(receiver_outcome::wrong_length);

    bool first = position < 0;
    if (first) position = peers_.add(from);
    return accept(position, waiting, static_cast<const char*>(datagram), first);
}

receiver_action receiver::accept(int32_t position, const cv_header& header, const char* payload, bool first) {
    client& record = peers_.record(position);
    peer_memory& memory = peers_.memory(position);
    chunk_doubt& doubt = memory.doubt;
    const int16_t n = header.sequence_nr;
    const uint32_t f = cv_fingerprint(payload, static_cast<std::size_t>(header.size));

    const bool restart = header.flags == CV_FLAG_FIRST && n == 1;
    enum class verdict { take, take_stream, again, doubt_chunk, doubt_stream, ignore } v;
    if (first) {
        v = verdict::take;
    } else if (doubt.active && doubt.repeated && doubt.sequence_nr == n && doubt.fingerprint == f) {
        v = doubt.new_stream ? verdict::take_stream : verdict::take;  // the sender repeated it: believed
    } else if (restart) {
        // A restart whose text was seen lately may be a late copy of the old stream's first chunk,
        // so it has to be repeated before it is believed.
        v = memory.recent.holds(f) ? verdict::doubt_stream : verdict::take_stream;
    } else if (cv_seq_after(n, record.last_acked)) {
        v = memory.recent.holds(f) ? verdict::doubt_chunk : verdict::take;
    } else if (n == record.last_acked && f == memory.recent.latest()) {
        v = verdict::again;
    } else {
        // With last_acked at 5, a late chunk 3 is ignored as old, but chunk 1 may begin a new
        // stream and is held in doubt.
        v = n == 1 ? verdict::doubt_stream : verdict::ignore;
    }

    receiver_action action;
    switch (v) {
    case verdict::take:
    case verdict::take_stream: {
        action.new_stream = v == verdict::take_stream;
        action.new_sender = first;
        record.last_acked = n;
        memory.recent.remember(f);
        doubt = chunk_doubt{};
        action.outcome = receiver_outcome::accepted;
        // Written as a zero-terminated string: up to the first zero byte.
        const void* zero = std::memchr(payload, 0, static_cast<std::size_t>(header.size));
        action.write_data = payload;
        // For the six bytes a, b, 0, c, d, 0 the length is 2; a payload that starts with a zero
        // byte gives 0.
        action.write_length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - payload)
                                   : static_cast<std::size_t>(header.size);
        break;
    }
    case verdict::again:
        action.outcome = receiver_outcome::duplicate;
        break;
    case verdict::doubt_chunk:
    case verdict::doubt_stream:
        doubt = chunk_doubt{true, false, v == verdict::doubt_stream, n, f};
        // step has already cleared the waiting header. Putting it back lets a payload resent alone
        // still find its pair, though only a repeated header can settle the doubt.
        memory.waiting = header;
        return nothing(receiver_outcome::doubtful);
    case verdict::ignore:
        return nothing(receiver_outcome::old);
    }
    // Only accepted chunks and duplicates get here; doubtful and old ones returned above without
    // an acknowledgement.
    action.send_ack = true;
    cv_put_header(cv_header{n, CV_FLAG_ACK, static_cast<int32_t>(CV_HEADER_SIZE)}, action.ack.data());
    return action;
}
