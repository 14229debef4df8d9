#include "numbered_receiver.h"

#include "siphash.h"

#include <algorithm>
#include <iterator>
#include <limits>

std::size_t numbered_receiver::stream_hash::operator()(uint64_t stream) const {
    return static_cast<std::size_t>(cv_siphash24(key, stream));
}

namespace {

// What malloc adds to each block it hands out (its header, and the rounding to 16 bytes).
constexpr std::size_t kMallocOverhead = 16;
constexpr std::size_t kListNode = 2 * sizeof(void*) + sizeof(uint64_t) + kMallocOverhead;

// The budget a receiver without one of its own shares keeps.
memory_budget* budget_or(memory_budget* given, std::unique_ptr<memory_budget>& own) {
    if (given) return given;
    own = std::make_unique<memory_budget>();
    return own.get();
}

}  // namespace

// A map node (three pointers, a colour, the key) and the vector's block.
std::size_t numbered_receiver::held_chunk_cost(std::size_t length) {
    constexpr std::size_t node = 4 * sizeof(void*) + sizeof(uint64_t) + sizeof(held_chunk) + kMallocOverhead;
    return node + (length + kMallocOverhead + 15) / 16 * 16;
}
// The table's node (the pair, a link, the cached hash) with its share of the buckets (at most
// one per stream at the table's load factor), the stream's node in its host's list, and its entry
// among the addresses' streams (a node and a bucket).
const std::size_t numbered_receiver::kStreamCost = sizeof(stream_table::value_type) + 2 * sizeof(void*) +
    kMallocOverhead + sizeof(void*) + kListNode + sizeof(sender_address) + sizeof(uint64_t) + 3 * sizeof(void*) +
    kMallocOverhead;
const std::size_t numbered_receiver::kRememberedCost =
    sizeof(uint64_t) + sizeof(remembered_stream) + 2 * sizeof(void*) + kMallocOverhead + sizeof(void*) + kListNode;

numbered_receiver::numbered_receiver(uint64_t seed, memory_budget* budget, const std::optional<siphash_key>& secret,
                                     const std::optional<siphash_key>& table_key)
    : budget_(*budget_or(budget, own_budget_)),
      random_(seed),
      tokens_(secret ? *secret : cv_drawn_siphash_key(random_)),
      streams_(16, stream_hash{table_key ? *table_key : cv_drawn_siphash_key(random_)}),
      remembered_(16, streams_.hash_function()),
      hosts_(16, budget_.hash_function()),
      opened_at_(16, address_hash{streams_.hash_function().key}) {
    // The remembered streams are a table of fixed size: an eighth of the budget at most.
    max_remembered_ = std::min(NUMBERED_MAX_REMEMBERED, budget_.limit() / 8 / kRememberedCost);
    budget_.set_aside(max_remembered_ * kRememberedCost);
    // A stream's whole window should take at most a sixteenth of the budget.
    window_bytes_ = budget_.limit() / 16;
    budget_.add_reclaimer(*this);
}

numbered_receiver::~numbered_receiver() { budget_.remove_reclaimer(*this); }

uint16_t numbered_receiver::window_for(std::size_t payload) const {
    const std::size_t chunks = window_bytes_ / held_chunk_cost(payload);
    return static_cast<uint16_t>(std::clamp<std::size_t>(chunks, 1, NUMBERED_RECEIVER_WINDOW));
}

uint16_t numbered_receiver::window_for(const numbered_stream& s) const {
    return window_for(std::max<std::size_t>(s.largest, NUMBERED_TYPICAL_PAYLOAD));
}

numbered_receiver_action numbered_receiver::step(const sender_address& from, const numbered_datagram& d,
                                                 numbered_clock::time_point now, bool authenticated) {
    writes_.clear();
    released_.clear();
    if (d.type == numbered_type::hello) return hello(from, d, now, authenticated);

    numbered_receiver_action action;
    if (d.type != numbered_type::data) return action;
    auto at = streams_.find(d.stream);
    if (at == streams_.end()) {
        if (std::optional<stream_opening> how = opening(from, d, now)) {
            // Out of budget: no answer; the sender's resend finds room once the heaviest gave way.
            if (!open(from, d, *how)) return action;
            at = streams_.find(d.stream);
        }
    } else if (at->second.token == d.token && !takes(at->second, from, d.number)) {
        at = streams_.end();
    }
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
    heard(at->second, now);
    data(at->second, d, action);
    return action;
}

std::optional<numbered_receiver::stream_opening> numbered_receiver::opening(const sender_address& from,
                                                                            const numbered_datagram& d,
                                                                            numbered_clock::time_point now) const {
    if (auto r = remembered_.find(d.stream); r != remembered_.end()) {
        // A run that a newer one from its address superseded never comes back with its token.
        if (r->second.superseded && d.token == r->second.token) return std::nullopt;
        // The token it had opens it where it was, from wherever its sender is now (an address
        // that changed while it was silent). From elsewhere it is as a move: it claims nothing
        // there, since a copy of its data sent from any address carries the same token.
        if (r->second.owned && !r->second.superseded && d.token == r->second.token) {
            const welcome_ticket ticket{r->second.next, r->second.welcomed};
            if (r->second.owner != owner_key(from)) return stream_opening{ticket, false};
            if (newer_there(from, ticket)) return stream_opening{ticket, true};
            return std::nullopt;
        }
    }
    // Else only a token made for this stream and address opens it, at the chunk it names.
    std::optional<welcome_ticket> ticket = tokens_.check(d.stream, from, d.number, d.token, now);
    if (!ticket || !newer_there(from, *ticket)) return std::nullopt;
    return stream_opening{*ticket, true};
}

bool numbered_receiver::newer_there(const sender_address& from, const welcome_ticket& ticket) const {
    // Else the stream opened there was welcomed later: this is an older run's late or replayed
    // data. Welcomed in the same tick, the runs cannot be told apart, and the one opening now
    // wins; should that be the older run's late data, the newer run, reset, says hello again and
    // its token comes a tick later.
    auto o = opened_at_.find(from);
    return o == opened_at_.end() || streams_.at(o->second).welcomed <= ticket.tick;
}

bool numbered_receiver::takes(numbered_stream& s, const sender_address& from, uint64_t number) {
    if (s.superseded) return false;
    // From elsewhere, with its token: the sender's address changed (a NAT rebinding), or a copy
    // came another way. Only data not written yet moves the stream, so no late copy or replay of
    // what it wrote takes it away (as QUIC moves a connection only for its highest-numbered
    // packet, RFC 9000 section 9.3; a chunk resent after a rebinding may be below the highest
    // held, and must move it too). It leaves the address it was opened from for good: a
    // stream opened there later is another sender's, and supersedes nothing. Nor does it claim
    // the new address: whoever can send a copy from there first could take it for a while.
    if (from != s.owner && number >= s.next) {
        leave_address(s);
        s.owner = from;
    }
    return true;
}

void numbered_receiver::supersede(numbered_stream& s) {
    while (!s.held.empty()) drop_held(s, s.held.begin());
    s.superseded = true;
    leave_address(s);
}

void numbered_receiver::leave_address(const numbered_stream& s) {
    if (auto o = opened_at_.find(s.owner); o != opened_at_.end() && o->second == s.id) opened_at_.erase(o);
}

numbered_receiver_action numbered_receiver::hello(const sender_address& from, const numbered_datagram& d,
                                                  numbered_clock::time_point now, bool authenticated) {
    numbered_receiver_action action;
    // A `first` this close to the end of the numbers would make `next` wrap.
    if (d.number > std::numeric_limits<uint64_t>::max() - window() - 1) return action;
    auto at = streams_.find(d.stream);
    if (at != streams_.end() && at->second.superseded && (from == at->second.owner || authenticated)) {
        // A run superseded by one welcomed in the same tick, whose sender is still there: it
        // opens again under a new token, which only whoever receives at its address can use
        // (its old one never opens it again).
        forget(at);
        at = streams_.end();
    }
    if (at == streams_.end()) {
        // Nothing is kept: the token says all the stream needs when its data comes.
        uint64_t next = d.number;
        if (auto r = remembered_.find(d.stream); r != remembered_.end()) {
            // Nobody but its owner learns a token that would open it again (a keyed welcome reaches
            // only its sender).
            const bool own = !r->second.owned || r->second.owner == owner_key(from);
            if (!own && !authenticated) return action;
            next = r->second.ended ? r->second.next : std::max(next, r->second.next);
        }
        action.outcome = numbered_outcome::welcomed;
        numbered_datagram w;
        w.type = numbered_type::welcome;
        w.stream = d.stream;
        w.token = tokens_.make(d.stream, from, next, now);
        w.number = next;
        w.window = window();
        action.reply_length = numbered_encode(w, action.reply.data(), action.reply.size());
        return action;
    }
    {
        numbered_stream& s = at->second;
        // Its token is its owner's alone, but for a keyed welcome, which reaches only its sender:
        // one whose address was taken over by a copy of its data sent from elsewhere first hears
        // its token there. Its `next` moves for its owner alone (a keyed hello may be replayed).
        const bool own = from == s.owner;
        if (s.superseded || (!own && !authenticated)) return action;
        const bool wrote = s.wrote;
        if (own && !s.ended && d.number > s.next && (!s.last || d.number <= *s.last)) {
            // The sender has had every chunk below `first` acknowledged, by this receiver or by
            // the one before a restart: those are written.
            while (!s.held.empty() && s.held.begin()->first < d.number) drop_held(s, s.held.begin());
            s.next = d.number;
            write_held(s);
            action.started = !wrote && s.wrote;
            action.ended = s.ended;
        }
    }
    numbered_stream& s = at->second;
    heard(s, now);
    action.outcome = numbered_outcome::welcomed;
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
    s.largest = std::max(s.largest, static_cast<uint16_t>(d.length));
    if (s.ended || d.number < s.next || beyond_end) {
        action.outcome = numbered_outcome::again;
    } else if (d.number == s.next) {
        action.outcome = numbered_outcome::written;
        const bool started = !s.wrote;
        write_chunk(s, d.payload, d.length, last);
        write_held(s);
        action.started = started;
        action.ended = s.ended;
    } else if (d.number - s.next <= window_for(s) &&
               (s.held.count(d.number) || hold(s, d.number, d.payload, d.length, last))) {
        action.outcome = numbered_outcome::held;
    } else {
        action.outcome = numbered_outcome::again;
    }
    action.writes = writes_;
    action.bytes = s.bytes;
    reply(action, numbered_type::ack, s);
}

bool numbered_receiver::open(const sender_address& from, const numbered_datagram& d, const stream_opening& how) {
    const host_key host = cv_host_of(from);
    if (!budget_.take(host, kStreamCost, true)) return false;
    const welcome_ticket& ticket = how.ticket;
    // A newer run from the address: the stream it owned is over.
    if (auto o = opened_at_.find(from); how.claims && o != opened_at_.end()) supersede(streams_.at(o->second));
    numbered_stream fresh{};
    fresh.id = d.stream;
    fresh.sender = from;
    fresh.owner = from;
    fresh.token = d.token;
    fresh.welcomed = ticket.tick;
    fresh.next = ticket.next;
    fresh.host = host;
    recall(d.stream, fresh);
    numbered_stream& s = streams_.emplace(d.stream, std::move(fresh)).first->second;
    host_streams& mine = hosts_[host];
    s.by_heard = mine.by_heard.insert(mine.by_heard.end(), d.stream);
    s.holding = mine.holders.end();
    if (how.claims) opened_at_.emplace(from, d.stream);
    return true;
}

bool numbered_receiver::hold(numbered_stream& s, uint64_t number, const unsigned char* bytes, std::size_t length,
                             bool last) {
    // Out of budget, the chunk is not held: its sender sends it again.
    if (!budget_.take(s.host, held_chunk_cost(length), true)) return false;
    if (s.held.empty()) s.holding = hosts_[s.host].holders.insert(hosts_[s.host].holders.end(), s.id);
    held_chunk& chunk = s.held[number];
    chunk.bytes.assign(bytes, bytes + length);
    chunk.last = last;
    ++held_total_;
    if (last) {
        // Nothing past the last chunk belongs to the stream.
        s.last = number;
        while (s.held.rbegin()->first > number) drop_held(s, std::prev(s.held.end()));
    }
    return true;
}

void numbered_receiver::drop_held(numbered_stream& s, std::map<uint64_t, held_chunk>::iterator at) {
    budget_.give_back(s.host, held_chunk_cost(at->second.bytes.size()), true);
    unhold(s, at);
}

void numbered_receiver::unhold(numbered_stream& s, std::map<uint64_t, held_chunk>::iterator at) {
    s.held.erase(at);
    --held_total_;
    if (s.held.empty()) {
        hosts_[s.host].holders.erase(s.holding);
        s.holding = hosts_[s.host].holders.end();
    }
}

void numbered_receiver::heard(numbered_stream& s, numbered_clock::time_point now) {
    s.heard = now;
    std::list<uint64_t>& order = hosts_[s.host].by_heard;
    order.splice(order.end(), order, s.by_heard);
}

std::size_t numbered_receiver::reclaim(const host_key& host) {
    auto mine = hosts_.find(host);
    if (mine == hosts_.end()) return 0;
    const std::size_t before = budget_.held_by(host);
    if (!mine->second.holders.empty()) {
        // The chunk furthest ahead: the last one its sender would miss, and not in any ack's bits
        // while the stream holds more than 64.
        numbered_stream& s = streams_.find(mine->second.holders.front())->second;
        drop_held(s, std::prev(s.held.end()));
    } else if (!mine->second.by_heard.empty()) {
        forget(streams_.find(mine->second.by_heard.front()));
    }
    return before - budget_.held_by(host);
}

void numbered_receiver::write_chunk(numbered_stream& s, const unsigned char* bytes, std::size_t length, bool last) {
    if (writes_.empty()) {
        writing_stream_ = s.id;
        first_written_ = s.next;
    }
    if (length > 0) writes_.push_back({bytes, length});
    s.bytes += length;
    if (length > 0) ++s.chunks;  // as corvel -v counts: the empty end marker is no chunk of text
    s.wrote = true;
    ++s.next;
    if (last) {
        s.last = s.next - 1;
        s.ended = true;
        while (!s.held.empty()) drop_held(s, s.held.begin());
    }
}

void numbered_receiver::write_held(numbered_stream& s) {
    while (!s.ended && !s.held.empty() && s.held.begin()->first == s.next) {
        auto first = s.held.begin();
        const bool last = first->second.last;
        budget_.give_back(s.host, held_chunk_cost(first->second.bytes.size()), true);
        released_.push_back(std::move(first->second.bytes));
        unhold(s, first);
        const std::vector<unsigned char>& bytes = released_.back();
        // The vector's buffer stays where it is when released_ grows: the writes point into it.
        write_chunk(s, bytes.data(), bytes.size(), last);
    }
}

void numbered_receiver::forget(stream_table::iterator at) {
    numbered_stream& s = at->second;
    while (!s.held.empty()) drop_held(s, s.held.begin());
    auto mine = hosts_.find(s.host);
    mine->second.by_heard.erase(s.by_heard);
    if (mine->second.by_heard.empty()) hosts_.erase(mine);
    budget_.give_back(s.host, kStreamCost, true);
    leave_address(s);
    if (s.wrote || s.superseded)
        remember_forgotten(
            s.id,
            remembered_stream{
                s.next, s.bytes, s.token, s.welcomed, owner_key(s.owner), s.ended, s.superseded, true, {}});
    streams_.erase(at);
}

void numbered_receiver::remember_forgotten(uint64_t id, const remembered_stream& r) {
    if (max_remembered_ == 0) return;
    if (auto old = remembered_.find(id); old != remembered_.end()) {
        remembered_order_.erase(old->second.order);
        remembered_.erase(old);
    }
    if (remembered_.size() >= max_remembered_) {
        remembered_.erase(remembered_order_.front());
        remembered_order_.pop_front();
    }
    remembered_stream kept = r;
    kept.order = remembered_order_.insert(remembered_order_.end(), id);
    remembered_.emplace(id, kept);
}

void numbered_receiver::remember(uint64_t stream, uint64_t next, uint64_t bytes, bool ended) {
    // Its owner and token went with the receiver's earlier life.
    if (streams_.count(stream) == 0)
        remember_forgotten(stream, remembered_stream{next, bytes, 0, 0, 0, ended, false, false, {}});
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
    action.stream = s.id;
    action.next = s.next;
    numbered_datagram r;
    r.type = type;
    r.stream = s.id;
    r.token = s.token;
    r.number = s.next;
    r.window = window_for(s);
    if (type == numbered_type::ack) {
        for (const auto& [number, chunk] : s.held) {
            uint64_t bit = number - s.next - 1;
            if (bit >= 64) break;
            r.held |= uint64_t{1} << bit;
        }
    }
    action.reply_length = numbered_encode(r, action.reply.data(), action.reply.size());
    action.ranges_length = 0;
    if (type == numbered_type::ack && !s.held.empty() && s.held.rbegin()->first - s.next > 64)
        describe_ranges(action, s);
}

void numbered_receiver::describe_ranges(numbered_receiver_action& action, const numbered_stream& s) const {
    // The lowest ranges, as far as NUMBERED_MAX_RANGES and kRangesScan held chunks go: the sender
    // learns of every gap up to the last range's end.
    constexpr std::size_t kRangesScan = 1024;
    std::array<numbered_range, NUMBERED_MAX_RANGES> ranges;
    std::size_t count = 0, scanned = 0;
    for (auto at = s.held.begin(); at != s.held.end() && scanned < kRangesScan; ++at, ++scanned) {
        const auto from = static_cast<uint32_t>(at->first - s.next);
        if (count > 0 && ranges[count - 1].from + ranges[count - 1].count == from) {
            ++ranges[count - 1].count;
            continue;
        }
        if (count == NUMBERED_MAX_RANGES) break;
        ranges[count++] = {from, 1};
    }
    numbered_datagram r;
    r.type = numbered_type::ranges;
    r.stream = s.id;
    r.token = s.token;
    r.number = s.next;
    r.ranges = ranges.data();
    r.range_count = count;
    action.ranges_length = numbered_encode(r, action.ranges.data(), action.ranges.size());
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
        if (!s.ended && (s.wrote || !s.held.empty())) interrupted.push_back({s.sender, s.bytes});
        auto gone = at++;
        forget(gone);
    }
    return interrupted;
}

std::vector<numbered_stream_report> numbered_receiver::report() const {
    std::vector<numbered_stream_report> lines;
    for (const auto& [id, s] : streams_) lines.push_back({s.sender, s.bytes, s.chunks, s.heard, s.ended});
    return lines;
}

void numbered_receiver::unwrite(numbered_receiver_action& action, std::size_t done) {
    auto at = streams_.find(writing_stream_);
    if (at == streams_.end() || done >= writes_.size()) return;
    numbered_stream& s = at->second;
    // The writes are chunks first_written_, first_written_ + 1, ...: only the last chunk, which
    // comes after them all, may be empty and have none.
    for (std::size_t i = done; i < writes_.size(); ++i) s.bytes -= writes_[i].length;
    const uint64_t back_to = first_written_ + done;
    s.chunks -= writes_.size() - done;
    s.next = back_to;
    const bool ended_here = s.ended;
    s.ended = false;
    // The chunks after the refused one are held again, as before their turn came: an
    // acknowledgement may have said so, and a sender need not send again what it was told is held.
    // (Their bytes stay where the writes point until the next step.) An empty last chunk has no
    // write of its own: it comes right after them.
    for (std::size_t i = done + 1; i < writes_.size(); ++i) {
        const uint64_t number = back_to + (i - done);
        hold(s, number, writes_[i].data, writes_[i].length, s.last && number == *s.last);
    }
    if (ended_here && *s.last == first_written_ + writes_.size()) hold(s, *s.last, nullptr, 0, true);
    action.ended = false;
    action.bytes = s.bytes;
    action.writes = std::span<const numbered_write>(writes_).first(done);
    numbered_datagram sent;
    numbered_decode(action.reply.data(), action.reply_length, sent);
    reply(action, sent.type, s);
}
