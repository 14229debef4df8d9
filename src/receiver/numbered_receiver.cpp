#include "numbered_receiver.h"

#include <algorithm>
#include <cstring>
#include <iterator>

std::size_t numbered_receiver::stream_hash::operator()(uint64_t stream) const {
    // MurmurHash3's 64-bit finalizer over the seeded identity.
    uint64_t h = stream ^ seed;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

numbered_receiver::numbered_receiver(uint64_t seed, std::size_t max_quiet, std::size_t max_streams)
    : random_(seed),
      max_quiet_(std::max<std::size_t>(max_quiet, 1)),
      max_streams_(std::max<std::size_t>(max_streams, 1)),
      streams_(16, stream_hash{random_()}),
      remembered_(16, streams_.hash_function()) {}

uint64_t numbered_receiver::fresh_token() {
    for (;;) {
        uint64_t token = random_();
        if (token != 0) return token;
    }
}

numbered_receiver_action numbered_receiver::step(const sender_address& from, const numbered_datagram& d,
                                                 numbered_clock::time_point now) {
    writes_.clear();
    released_.clear();
    if (d.type == numbered_type::hello) return hello(from, d, now);

    numbered_receiver_action action;
    if (d.type != numbered_type::data) return action;
    auto at = streams_.find(d.stream);
    if (at == streams_.end() || at->second.token != d.token) {
        // The sender's stream is unknown here: it says hello again, and goes on from there.
        numbered_datagram reset;
        reset.type = numbered_type::reset;
        reset.stream = d.stream;
        reset.token = d.token;
        action.outcome = numbered_outcome::reset;
        action.reply_length = numbered_encode(reset, action.reply.data(), action.reply.size());
        return action;
    }
    at->second.heard = now;
    data(at->second, d, action);
    return action;
}

numbered_receiver_action numbered_receiver::hello(const sender_address& from, const numbered_datagram& d,
                                                  numbered_clock::time_point now) {
    numbered_receiver_action action;
    auto at = streams_.find(d.stream);
    if (at == streams_.end()) {
        if (streams_.size() >= max_streams_ && quiet_.empty()) return action;
        if (quiet_.size() >= max_quiet_ || streams_.size() >= max_streams_) forget(streams_.find(quiet_.front()));
        numbered_stream fresh{};
        fresh.id = d.stream;
        fresh.sender = from;
        fresh.token = fresh_token();
        fresh.next = d.number;
        recall(d.stream, fresh);
        at = streams_.emplace(d.stream, std::move(fresh)).first;
        at->second.quiet_at = quiet_.insert(quiet_.end(), d.stream);
        action.outcome = numbered_outcome::opened;
    } else {
        numbered_stream& s = at->second;
        action.outcome = numbered_outcome::welcomed;
        const bool wrote = s.wrote;
        if (!s.ended && d.number > s.next && (!s.last || d.number <= *s.last)) {
            // The sender has had every chunk below `first` acknowledged, by this receiver or by
            // the one before a restart: those are written.
            while (!s.held.empty() && s.held.begin()->first < d.number) {
                s.held.erase(s.held.begin());
                --held_total_;
            }
            s.next = d.number;
            write_held(s);
            action.started = !wrote && s.wrote;
            action.ended = s.ended;
        }
    }
    numbered_stream& s = at->second;
    s.heard = now;
    action.sender = &s.sender;
    action.writes = writes_;
    action.bytes = s.bytes;
    reply(action, numbered_type::welcome, s);
    return action;
}

void numbered_receiver::data(numbered_stream& s, const numbered_datagram& d, numbered_receiver_action& action) {
    const bool last = d.flags & NUMBERED_FLAG_LAST;
    action.sender = &s.sender;
    const bool beyond_end = s.last && (d.number > *s.last || (last && d.number != *s.last));
    if (s.ended || d.number < s.next || beyond_end) {
        action.outcome = numbered_outcome::again;
    } else if (d.number == s.next) {
        action.outcome = numbered_outcome::written;
        const bool started = !s.wrote;
        write_chunk(s, d.payload, d.length, last);
        write_held(s);
        action.started = started;
        action.ended = s.ended;
    } else if (d.number - s.next <= NUMBERED_RECEIVER_WINDOW) {
        action.outcome = numbered_outcome::held;
        auto [slot, added] = s.held.try_emplace(d.number);
        if (added) {
            slot->second.bytes.assign(d.payload, d.payload + d.length);
            slot->second.last = last;
            ++held_total_;
            if (last) {
                // Nothing past the last chunk belongs to the stream.
                s.last = d.number;
                while (s.held.rbegin()->first > d.number) {
                    s.held.erase(std::prev(s.held.end()));
                    --held_total_;
                }
            }
            make_loud(s);
        }
    } else {
        action.outcome = numbered_outcome::again;
    }
    action.writes = writes_;
    action.bytes = s.bytes;
    reply(action, numbered_type::ack, s);
}

void numbered_receiver::write_chunk(numbered_stream& s, const unsigned char* bytes, std::size_t length, bool last) {
    if (length > 0) writes_.push_back({bytes, length});
    s.bytes += length;
    s.wrote = true;
    ++s.next;
    make_loud(s);
    if (last) {
        s.last = s.next - 1;
        s.ended = true;
        held_total_ -= s.held.size();
        s.held.clear();
    }
}

void numbered_receiver::write_held(numbered_stream& s) {
    while (!s.ended && !s.held.empty() && s.held.begin()->first == s.next) {
        auto node = s.held.extract(s.held.begin());
        --held_total_;
        released_.push_back(std::move(node.mapped().bytes));
        const std::vector<unsigned char>& bytes = released_.back();
        // The vector's buffer stays where it is when released_ grows: the writes point into it.
        write_chunk(s, bytes.data(), bytes.size(), node.mapped().last);
    }
}

void numbered_receiver::make_loud(numbered_stream& s) {
    if (!s.quiet) return;
    s.quiet = false;
    quiet_.erase(s.quiet_at);
}

void numbered_receiver::forget(stream_table::iterator at) {
    numbered_stream& s = at->second;
    if (s.quiet) quiet_.erase(s.quiet_at);
    held_total_ -= s.held.size();
    if (s.wrote) {
        if (remembered_.size() >= NUMBERED_MAX_REMEMBERED) {
            remembered_.erase(remembered_order_.front());
            remembered_order_.pop_front();
        }
        auto order = remembered_order_.insert(remembered_order_.end(), s.id);
        remembered_.emplace(s.id, remembered_stream{s.next, s.bytes, s.ended, order});
    }
    streams_.erase(at);
}

void numbered_receiver::recall(uint64_t id, numbered_stream& s) {
    auto at = remembered_.find(id);
    if (at == remembered_.end()) return;
    const remembered_stream& r = at->second;
    if (r.ended) {
        s.last = r.next - 1;
        s.ended = true;
        s.next = r.next;
    } else {
        s.next = std::max(s.next, r.next);
    }
    s.bytes = r.bytes;
    s.wrote = true;
    remembered_order_.erase(r.order);
    remembered_.erase(at);
}

void numbered_receiver::reply(numbered_receiver_action& action, numbered_type type, const numbered_stream& s) const {
    numbered_datagram r;
    r.type = type;
    r.stream = s.id;
    r.token = s.token;
    r.number = s.next;
    r.window = NUMBERED_RECEIVER_WINDOW;
    if (type == numbered_type::ack) {
        for (const auto& [number, chunk] : s.held) {
            uint64_t bit = number - s.next - 1;
            if (bit >= 64) break;
            r.held |= uint64_t{1} << bit;
        }
    }
    action.reply_length = numbered_encode(r, action.reply.data(), action.reply.size());
}

std::vector<numbered_interruption> numbered_receiver::expire(numbered_clock::time_point now) {
    writes_.clear();
    released_.clear();
    std::vector<numbered_interruption> interrupted;
    for (auto at = streams_.begin(); at != streams_.end();) {
        const numbered_stream& s = at->second;
        auto quiet_for = now - s.heard;
        bool done = s.ended ? quiet_for >= NUMBERED_LINGER : quiet_for >= NUMBERED_IDLE_TIMEOUT;
        if (!done) {
            ++at;
            continue;
        }
        if (!s.ended && !s.quiet) interrupted.push_back({s.sender, s.bytes});
        auto gone = at++;
        forget(gone);
    }
    return interrupted;
}
