#include "receiver.h"

#include "fingerprint.h"

#include <cstring>
#include <utility>

namespace {

bool waits(const cv_header& h) { return h.size != 0; }

// While a copy of chunk 1's header may still come: at most CV_RECENT_CHUNKS later chunks since.
bool young(int16_t last_acked) {
    int16_t since_first = cv_seq_distance(last_acked, 1);
    return since_first >= 0 && since_first <= static_cast<int16_t>(CV_RECENT_CHUNKS) + 1;
}

receiver_action nothing(receiver_outcome why) {
    receiver_action action;
    action.outcome = why;
    return action;
}

}  // namespace

receiver_action receiver::step(const sender_address& from, const void* datagram, std::size_t length,
                               std::chrono::steady_clock::time_point now) {
    now_ = now;
    const char* bytes = static_cast<const char*>(datagram);
    int32_t position = peers_.find(from);
    const bool header_like = length == CV_HEADER_SIZE && cv_is_header(get_header(datagram));

    if (position < 0) {
        // A stranger: one header waits for its payload, and its first whole chunk makes its record.
        cv_header waiting = peers_.take_stranger_header(from);
        if (header_like) {
            peers_.put_stranger_header(from, get_header(datagram));
            return nothing(receiver_outcome::header);
        }
        if (!waits(waiting)) return nothing(receiver_outcome::unpaired);
        // Dropped with its header: strangers keep no more than one header each, and only so long.
        if (length != static_cast<std::size_t>(waiting.size)) return nothing(receiver_outcome::wrong_length);
        position = peers_.add(from);
        if (position < 0) return nothing(receiver_outcome::refused);
        undo_ = {peers_.record(position), true, false};
        uint32_t f = cv_fingerprint(bytes, length);
        return accept(peers_.record(position), waiting, bytes, f, true, false);
    }

    if (!header_like) return pair(position, bytes, length);

    client& record = peers_.record(position);
    peer_memory& memory = record.memory;
    const cv_header header = get_header(datagram);
    const int16_t n = header.sequence_nr;
    const int16_t last = record.last_acked;
    // A late copy of the last chunk's header must not displace the header of the chunk in flight.
    const bool in_flight = waits(memory.waiting) && memory.waiting.sequence_nr == static_cast<int16_t>(last + 1);
    // A header past the chunk in flight (a sender that skips numbers) waits too, unless that
    // chunk's header does: its payload is believed only once its sender insists.
    const bool ahead = cv_seq_distance(n, last) > 1;
    if (n != static_cast<int16_t>(last + 1) && n != 1 && !(n == last && !in_flight) && !(ahead && !in_flight))
        return nothing(receiver_outcome::old);
    memory.waiting = header;
    memory.doubt.fresh = true;
    return nothing(receiver_outcome::header);
}

receiver_action receiver::pair(int32_t position, const char* payload, std::size_t length) {
    client& record = peers_.record(position);
    undo_ = {record, false, false};
    peer_memory& memory = record.memory;
    const cv_header header = memory.waiting;
    // Only a payload right after its header makes an attempt that counts towards belief.
    const bool fresh = std::exchange(memory.doubt.fresh, false);
    if (!waits(header)) return nothing(receiver_outcome::unpaired);
    if (static_cast<std::size_t>(header.size) != length) return nothing(receiver_outcome::wrong_length);

    const int16_t n = header.sequence_nr;
    const int16_t last = record.last_acked;
    const uint32_t f = cv_fingerprint(payload, length);
    const bool again = !memory.recent.empty() && f == memory.recent.latest();
    const bool next = n == static_cast<int16_t>(last + 1);
    const bool stream = !next && n == 1;
    const bool jump = !next && !stream && cv_seq_distance(n, last) > 1;

    if (!next && n == last && (again || !stream)) {
        if (!again) return nothing(receiver_outcome::old);
        // The chunk accepted last, once more: its acknowledgement was lost, or this is a copy.
        memory.waiting = cv_header{};
        receiver_action action;
        action.outcome = receiver_outcome::duplicate;
        action.send_ack = true;
        cv_put_ack(n, action.ack.data());
        return action;
    }
    if (!memory.recent.holds(f) && !peers_.holds_late(record, f, now_) && !(stream && young(last)) && !jump)
        return accept(record, header, payload, f, false, stream);

    chunk_doubt& doubt = memory.doubt;
    if (doubt.active && doubt.sequence_nr == n && doubt.fingerprint == f && doubt.new_stream == stream) {
        if (fresh) ++doubt.attempts;
    } else {
        doubt = chunk_doubt{true, stream, false, fresh ? uint8_t{1} : uint8_t{0}, n, f};
    }
    if (doubt.attempts >= RECEIVER_BELIEVE_AFTER) return accept(record, header, payload, f, false, stream);
    return nothing(receiver_outcome::doubtful);
}

receiver_action receiver::accept(client& record, const cv_header& header, const char* payload, uint32_t f, bool first,
                                 bool new_stream) {
    const int16_t n = header.sequence_nr;
    peer_memory& memory = record.memory;
    record.last_acked = n;
    // A new stream's chunks are compared with its own: the last stream's copies are over by now.
    if (new_stream) {
        memory.recent = recent_chunks{};
        if (memory.late) memory.late->count = memory.late->next = 0;
    }
    memory.recent.remember(f);
    undo_.late = peers_.remember_late(record, f, now_);
    memory.waiting = cv_header{};
    memory.doubt = chunk_doubt{};

    receiver_action action;
    action.outcome = receiver_outcome::accepted;
    action.new_sender = first;
    action.new_stream = new_stream;
    // Written as a zero-terminated string: up to the first zero byte.
    const std::size_t size = static_cast<std::size_t>(header.size);
    const void* zero = std::memchr(payload, 0, size);
    action.write_data = payload;
    action.write_length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - payload) : size;
    action.send_ack = true;
    cv_put_ack(n, action.ack.data());
    return action;
}

void receiver::unaccept() {
    const int32_t position = peers_.find(undo_.before.remote_addr);
    if (position < 0) return;
    if (undo_.added) {
        peers_.forget(position);
        return;
    }
    // The late chunks are the table's: they stay, without this one.
    client& record = peers_.record(position);
    late_chunks* late = record.memory.late;
    record = undo_.before;
    record.memory.late = late;
    if (late && undo_.late) late->forget_last();
}
