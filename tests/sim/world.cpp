// The simulated world: an event queue on a virtual clock, the network between the senders and the
// receiver, the programs' runs and restarts, and the verdict over what the receiver wrote.
#include "protocol.h"

#include "output_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string_view>

namespace sim {

ipv4_endpoint address_of(uint32_t endpoint) {
    return {0x0a000000u + endpoint, static_cast<uint16_t>(40000 + endpoint)};
}

sender_address received_from(uint32_t endpoint) {
    ipv4_endpoint e = address_of(endpoint);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(e.port);
    sin.sin_addr.s_addr = htonl(e.address);
    sockaddr_storage storage;
    std::memset(&storage, 0xa5, sizeof storage);
    std::memcpy(&storage, &sin, sizeof sin);
    return cv_sender_address(storage, sizeof sin);
}

timed_input::timed_input(const run_plan& plan, time_us start, const time_us& clock)
    : plan_(plan), start_(start), now_(clock) {}

ssize_t timed_input::read(unsigned char* into, std::size_t size) {
    // A pipe's read returns whatever has been written, up to the size asked.
    std::size_t n = 0;
    while (n < size && piece_ < plan_.pieces.size() && start_ + plan_.pieces[piece_].first <= now_) {
        const std::string& bytes = plan_.pieces[piece_].second;
        std::size_t take = std::min(size - n, bytes.size() - offset_);
        std::memcpy(into + n, bytes.data() + offset_, take);
        n += take;
        offset_ += take;
        if (offset_ == bytes.size()) {
            ++piece_;
            offset_ = 0;
        }
    }
    if (n > 0) return static_cast<ssize_t>(n);
    if (piece_ == plan_.pieces.size() && now_ >= start_ + plan_.input_ends) return 0;
    errno = EAGAIN;  // the programs read only once ready() says so
    return -1;
}

bool timed_input::ready() {
    if (piece_ < plan_.pieces.size()) return start_ + plan_.pieces[piece_].first <= now_;
    return now_ >= start_ + plan_.input_ends;
}

time_us timed_input::next_ready() const {
    return piece_ < plan_.pieces.size() ? start_ + plan_.pieces[piece_].first : start_ + plan_.input_ends;
}

namespace {

using bytes_ptr = std::shared_ptr<const std::vector<unsigned char>>;

std::string label_of(uint32_t endpoint) {
    ipv4_endpoint e = address_of(endpoint);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address >> 24, (e.address >> 16) & 255,
                  (e.address >> 8) & 255, e.address & 255, e.port);
    return text;
}

std::string printable(const char* data, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string describe(const unsigned char* data, std::size_t length) {
    char text[96];
    if (length == 8) {
        int16_t n, flags;
        int32_t size;
        std::memcpy(&n, data, 2);
        std::memcpy(&flags, data + 2, 2);
        std::memcpy(&size, data + 4, 4);
        std::snprintf(text, sizeof text, "{%d, %d, %d} ", n, flags, size);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes ", length);
    }
    return text + ("\"" + printable(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, 12)) + "\"");
}

// The outputs in memory, kept across the receiver's restarts. A receiver stopped after writing a
// chunk but before its acknowledgement reached the sender writes that chunk again when the sender
// resends it to the new receiver: the format carries no memory across. So the first chunk a new
// receiver writes for a sender may repeat the one the old receiver wrote last, when that was the
// chunk the sender had in flight at the stop and the protocol says that this write may be such a
// repeat.
class memory_output : public output_target {
public:
    memory_output(const protocol& p, const time_us& clock) : protocol_(p), now_(clock) {}

    struct log {
        std::string data;
        std::vector<std::pair<std::size_t, std::size_t>> repeats;  // offset, length
        std::size_t last_offset = 0;
        std::size_t last_length = 0;
        time_us last_at = -1;  // when the last chunk was written
        bool after_restart = false;
        std::string in_flight;  // the sender's chunk in flight when the receiver stopped, if the
                                // last chunk written came after it was first sent
    };

    void write(const std::string& name, const char* data, std::size_t length) override {
        log& l = logs_[name];
        if (l.after_restart) {
            l.after_restart = false;
            if (length == l.last_length && l.data.compare(l.last_offset, length, data, length) == 0 &&
                l.in_flight.size() >= length && l.in_flight.compare(0, length, data, length) == 0 &&
                protocol_.may_repeat_after_restart(name))
                l.repeats.emplace_back(l.data.size(), length);
        }
        l.last_offset = l.data.size();
        l.last_length = length;
        l.last_at = now_;
        l.data.append(data, length);
    }
    void sync(const std::string&) override {}

    // The receiver stopped while the sender writing to `name` had `in_flight` unacknowledged,
    // first sent at `since`.
    void restarted(const std::string& name, const std::string& in_flight, time_us since) {
        log& l = logs_[name];
        l.after_restart = true;
        l.in_flight = l.last_at >= since ? in_flight : std::string();
    }

    // What `name` holds, less the repeats a restart allows.
    std::string text(const std::string& name, bool less_repeats = true) const {
        auto found = logs_.find(name);
        if (found == logs_.end()) return {};
        const log& l = found->second;
        if (!less_repeats) return l.data;
        std::string out;
        std::size_t at = 0;
        for (auto [offset, length] : l.repeats) {
            out.append(l.data, at, offset - at);
            at = offset + length;
        }
        out.append(l.data, at, std::string::npos);
        return out;
    }

private:
    const protocol& protocol_;
    const time_us& now_;
    std::map<std::string, log> logs_;
};

enum class event_kind { to_receiver, to_sender, timer, run_start, run_kill, receiver_stop, receiver_start };

struct event {
    time_us at;
    uint64_t order;
    event_kind kind;
    uint32_t who;         // sender endpoint
    uint64_t tag;         // datagram: the sender's chunk ordinal at sending; timer: its generation
    bytes_ptr bytes;
    bool operator>(const event& other) const { return at != other.at ? at > other.at : order > other.order; }
};

struct run_state {
    const run_plan* plan = nullptr;
    std::unique_ptr<timed_input> input;
    std::unique_ptr<sender_program> program;
    uint64_t started_bytes = 0;  // bytes of chunks that went out at least once
    uint64_t acked_bytes = 0;    // bytes of chunks acknowledged to the program
    uint64_t chunks_started = 0;
    uint64_t chunks_acked = 0;
    // Where each started chunk ends in the run's text. A protocol with a window has several chunks
    // in flight: the receiver may have written any number of them when the run stops.
    std::vector<uint64_t> chunk_ends;
    bool started = false;
    bool ended = false;
    bool exited = false;  // with status 0
    bool killed = false;
    bool unanswered = false;
    bool kill_pending = false;  // killed at its next chunk's start
    bool dead = false;          // killed inside a call into the program: what it does goes nowhere
    time_us progress_at = 0;
    time_us chunk_at = 0;       // when its last chunk was started
};

struct address_state {
    uint32_t endpoint = 0;
    std::string name;
    std::vector<run_state> runs;
    int live = -1;  // the run now running, if any
    int next = 0;   // the next run to start
    uint64_t generation = 0;
    uint64_t chunks_started = 0;  // over all runs: each chunk's ordinal
    uint64_t chunks_acked = 0;
    int in_order = 0;         // 1 until a restarted run has sent its first header
    time_us in_order_at = 0;  // when that header arrives: nothing of the run comes before it
};

class world;

class sender_port : public sender_env {
public:
    sender_port(world& w, std::size_t index) : world_(w), index_(index) {}
    time_us now() const override;
    void send(const unsigned char* data, std::size_t length) override;
    void wake_at(time_us when) override;
    void chunk_started(std::size_t bytes) override;
    void chunk_acknowledged(std::size_t bytes) override;

private:
    world& world_;
    std::size_t index_;
};

class world : public receiver_env {
public:
    world(const scenario& s, protocol& p, bool trace)
        : s_(s), protocol_(p), trace_(trace), random_(s.seed ^ 0x5eed5eed5eed5eedull), output_(p, now_) {
        const network_faults& f = s.faults;
        // Long enough for a datagram to reach the receiver and its answer to come back.
        drain_ = 2 * (f.delay + f.jitter + (f.late > 0 ? f.late_delay : 0)) + kMillisecond;
        for (std::size_t i = 0; i < s.senders.size(); ++i) {
            address_state a;
            a.endpoint = static_cast<uint32_t>(i + 1);
            a.name = label_of(a.endpoint);
            a.runs.resize(s.senders[i].runs.size());
            for (std::size_t k = 0; k < a.runs.size(); ++k) a.runs[k].plan = &s.senders[i].runs[k];
            addresses_.push_back(std::move(a));
            ports_.emplace_back(*this, i);
            push(s.senders[i].runs.front().start, event_kind::run_start, a.endpoint, 0);
        }
        receiver_ = protocol_.make_receiver(output_, s.sync);
        if (s.receiver_restart >= 0) push(s.receiver_restart, event_kind::receiver_stop, 0, 0);
    }

    outcome run() {
        constexpr time_us kHorizon = 3600 * kSecond;
        while (!queue_.empty()) {
            event e = queue_.top();
            queue_.pop();
            now_ = e.at;
            if (now_ > kHorizon) {
                result_.violations.push_back({"unanswered", "the simulation did not end within an hour"});
                break;
            }
            handle(e);
        }
        check();
        return std::move(result_);
    }

    // receiver_env
    time_us now() const override { return now_; }
    void reply(uint32_t to, const unsigned char* data, std::size_t length) override {
        transmit(0, to, data, length, 0);
    }
    std::string output_name(uint32_t address) const override { return label_of(address); }

    // For the senders' ports.
    void sent(std::size_t index, const unsigned char* data, std::size_t length) {
        address_state& a = addresses_[index];
        if (a.runs[static_cast<std::size_t>(a.live)].dead) return;
        transmit(a.endpoint, 0, data, length, a.chunks_started);
    }
    void wake(std::size_t index, time_us when) {
        address_state& a = addresses_[index];
        if (a.runs[static_cast<std::size_t>(a.live)].dead) return;
        push(when, event_kind::timer, a.endpoint, ++a.generation);
    }
    void started(std::size_t index, std::size_t bytes) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (r.dead) return;
        // A kill that was due lands here, before the chunk's first attempt leaves.
        if (r.kill_pending && r.chunks_acked >= 2) {
            r.dead = true;
            return;
        }
        r.started_bytes += bytes;
        r.chunk_at = now_;
        r.chunk_ends.push_back(r.started_bytes);
        ++r.chunks_started;
        ++a.chunks_started;
        r.progress_at = now_;
    }
    void acknowledged(std::size_t index, std::size_t bytes) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (r.dead) return;
        r.acked_bytes += bytes;
        ++r.chunks_acked;
        ++a.chunks_acked;
        ++result_.chunks;
        r.progress_at = now_;
    }
    const time_us& clock() const { return now_; }

private:
    void push(time_us at, event_kind kind, uint32_t who, uint64_t tag, bytes_ptr bytes = nullptr) {
        queue_.push(event{at, order_++, kind, who, tag, std::move(bytes)});
    }

    // The network: each datagram may be lost, copied, delayed and held back; once calm, none is.
    void transmit(uint32_t from, uint32_t to, const unsigned char* data, std::size_t length, uint64_t ordinal) {
        auto bytes = std::make_shared<const std::vector<unsigned char>>(data, data + length);
        const network_faults& f = s_.faults;
        bool calm = now_ >= s_.calm_at;
        // A sender restarted on its old port: its first header arrives, and nothing of the new run
        // before it. A payload of the new run that came first would be paired with a header the
        // old run left waiting, which the format cannot tell apart (docs/failures.md).
        if (from != 0 && address(from).in_order > 0) {
            address_state& a = address(from);
            --a.in_order;
            a.in_order_at = now_ + f.delay + range(0, f.jitter);
            push(a.in_order_at, event_kind::to_receiver, from, ordinal, bytes);
            return;
        }
        const time_us not_before = from != 0 && now_ < address(from).in_order_at ? address(from).in_order_at + 1 : 0;
        int copies = 1;
        while (!calm && copies < 4 && chance(f.copy)) ++copies;
        for (int i = 0; i < copies; ++i) {
            if (!calm && chance(f.loss + (from == 0 ? f.ack_loss : 0))) continue;
            time_us delay = calm ? 100 : f.delay + range(0, f.jitter);
            if (!calm && f.late > 0 && chance(f.late)) delay += range(0, f.late_delay);
            push(std::max(now_ + delay, not_before), from == 0 ? event_kind::to_sender : event_kind::to_receiver,
                 from == 0 ? to : from, ordinal, bytes);
        }
    }

    bool chance(double p) { return s_.network ? s_.network->chance(p) : random_.chance(p); }
    int64_t range(int64_t low, int64_t high) { return s_.network ? s_.network->range(low, high) : random_.range(low, high); }

    address_state& address(uint32_t endpoint) { return addresses_[endpoint - 1]; }

    void handle(const event& e) {
        switch (e.kind) {
        case event_kind::to_receiver: {
            address_state& a = address(e.who);
            if (!receiver_) return;  // nobody listens while it restarts
            // A copy that max_lateness later chunks of its sender overtook would be taken for a
            // chunk past them: beyond what the receiver is asked to tell apart, as its memory of
            // max_lateness chunks no longer holds it (docs/failures.md).
            if (s_.max_lateness >= 0 && a.chunks_acked >= e.tag + static_cast<uint64_t>(s_.max_lateness)) return;
            ++result_.datagrams;
            if (trace_) std::fprintf(stderr, "%10.3f ms  %s -> receiver %s\n", now_ / 1e3, a.name.c_str(),
                                     describe(e.bytes->data(), e.bytes->size()).c_str());
            receiver_->datagram(*this, e.who, e.bytes->data(), e.bytes->size());
            return;
        }
        case event_kind::to_sender: {
            address_state& a = address(e.who);
            if (a.live < 0) return;
            ++result_.datagrams;
            if (trace_) std::fprintf(stderr, "%10.3f ms  receiver -> %s %s\n", now_ / 1e3, a.name.c_str(),
                                     describe(e.bytes->data(), e.bytes->size()).c_str());
            std::size_t index = e.who - 1;
            a.runs[static_cast<std::size_t>(a.live)].program->datagram(ports_[index], e.bytes->data(), e.bytes->size());
            after_program(index);
            return;
        }
        case event_kind::timer: {
            address_state& a = address(e.who);
            if (a.live < 0 || e.tag != a.generation) return;
            std::size_t index = e.who - 1;
            run_state& r = a.runs[static_cast<std::size_t>(a.live)];
            // Once the network delivers again, a sender waiting for an answer must get one.
            time_us since = std::max(r.progress_at, s_.calm_at + drain_);
            if (r.chunks_started > r.chunks_acked && now_ - since > 5 * kSecond) {
                r.unanswered = true;
                result_.violations.push_back(
                    {"unanswered", a.name + " run " + std::to_string(a.live + 1) + " (" + shape_name(r.plan->shape) +
                                       "): chunk " + std::to_string(r.chunks_started) +
                                       " unanswered for 5 s while the network delivers"});
                end_run(index, false);
                return;
            }
            r.program->timer(ports_[index]);
            after_program(index);
            return;
        }
        case event_kind::run_start: {
            address_state& a = address(e.who);
            std::size_t index = e.who - 1;
            int k = a.next++;
            run_state& r = a.runs[static_cast<std::size_t>(k)];
            a.live = k;
            a.in_order = k > 0 ? 1 : 0;
            r.started = true;
            r.progress_at = now_;
            r.input = std::make_unique<timed_input>(*r.plan, now_, now_);
            r.program = protocol_.make_sender(*r.input, r.plan->regular_file);
            if (trace_) std::fprintf(stderr, "%10.3f ms  %s run %d starts\n", now_ / 1e3, a.name.c_str(), k + 1);
            if (r.plan->kill_at >= 0) push(now_ + r.plan->kill_at, event_kind::run_kill, e.who, static_cast<uint64_t>(k));
            r.program->start(ports_[index]);
            after_program(index);
            return;
        }
        case event_kind::run_kill: {
            address_state& a = address(e.who);
            if (a.live != static_cast<int>(e.tag)) return;
            run_state& r = a.runs[static_cast<std::size_t>(a.live)];
            // Killed between chunks, once two were acknowledged: a run killed in the middle of a
            // chunk leaves its header waiting, and one killed after its first chunk leaves that
            // chunk as the last accepted; a new run's first chunk is then beyond what the format
            // can tell from a copy (docs/failures.md).
            if (r.chunks_started > r.chunks_acked || r.chunks_acked < 2) {
                r.kill_pending = true;
                return;
            }
            kill(e.who - 1);
            return;
        }
        case event_kind::receiver_stop:
            if (trace_) std::fprintf(stderr, "%10.3f ms  receiver stopped\n", now_ / 1e3);
            receiver_.reset();
            for (const address_state& a : addresses_) {
                std::string in_flight;
                time_us since = 0;
                if (a.live >= 0) {
                    const run_state& r = a.runs[static_cast<std::size_t>(a.live)];
                    in_flight = r.plan->text().substr(r.acked_bytes, r.started_bytes - r.acked_bytes);
                    since = r.chunk_at;
                }
                output_.restarted(a.name, in_flight, since);
            }
            // Down for longer than any datagram stays in the network: none crosses the restart.
            push(now_ + drain_ + s_.receiver_down, event_kind::receiver_start, 0, 0);
            return;
        case event_kind::receiver_start:
            if (trace_) std::fprintf(stderr, "%10.3f ms  receiver started\n", now_ / 1e3);
            receiver_ = protocol_.make_receiver(output_, s_.sync);
            return;
        }
    }

    void after_program(std::size_t index) {
        address_state& a = addresses_[index];
        if (a.live < 0) return;
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (r.dead) {
            kill(index);
        } else if (r.program->exited()) {
            end_run(index, true);
        }
    }

    void kill(std::size_t index) {
        address_state& a = addresses_[index];
        if (trace_) std::fprintf(stderr, "%10.3f ms  %s run %d killed\n", now_ / 1e3, a.name.c_str(), a.live + 1);
        a.runs[static_cast<std::size_t>(a.live)].killed = true;
        end_run(index, false);
    }

    void end_run(std::size_t index, bool exited) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        r.ended = true;
        r.exited = exited;
        if (trace_ && exited) std::fprintf(stderr, "%10.3f ms  %s run %d exits 0\n", now_ / 1e3, a.name.c_str(), a.live + 1);
        a.live = -1;
        ++a.generation;
        // Chunks of a stopped run that were never acknowledged are passed all the same: lateness
        // counts the chunks that overtook a copy, and a run with a window can leave many behind.
        a.chunks_acked = std::max(a.chunks_acked, a.chunks_started);
        // The next run on the same port starts once the last one's datagrams have left the
        // network: a copy crossing into a new run is beyond what the format can tell apart.
        if (!r.unanswered && static_cast<std::size_t>(a.next) < a.runs.size())
            push(now_ + drain_ + random_.range(0, 100 * kMillisecond), event_kind::run_start, a.endpoint, 0);
    }

    void check() {
        for (const address_state& a : addresses_) check_address(a);
    }

    void check_address(const address_state& a) {
        const std::string out = output_.text(a.name);
        std::vector<std::string_view> texts;
        std::vector<std::vector<std::size_t>> allowed;
        std::array<bool, 256> alphabet{};
        for (const run_state& r : a.runs) {
            if (!r.started) break;
            texts.push_back(r.plan->text());
            for (unsigned char c : texts.back()) alphabet[c] = true;
            if (r.exited) {
                allowed.push_back({texts.back().size()});
            } else {
                // Every chunk acknowledged, and any of those in flight after them.
                allowed.push_back({static_cast<std::size_t>(r.acked_bytes)});
                for (std::size_t j = r.chunks_acked; j < r.chunk_ends.size(); ++j)
                    if (r.chunk_ends[j] > r.acked_bytes) allowed.back().push_back(static_cast<std::size_t>(r.chunk_ends[j]));
            }
        }
        auto fits = [&](const std::string& out) {
            // Where the output may stand after each run: at most 2^runs positions.
            std::set<std::size_t> at{0};
            for (std::size_t k = 0; k < texts.size(); ++k) {
                std::set<std::size_t> next;
                for (std::size_t p : at)
                    for (std::size_t l : allowed[k])
                        if (p + l <= out.size() && l <= texts[k].size() && out.compare(p, l, texts[k], 0, l) == 0)
                            next.insert(p + l);
                at = std::move(next);
            }
            return at.count(out.size()) > 0;
        };
        // A chunk a new receiver wrote first, alike to its predecessor's last, may as well be the
        // text's next chunk (a short input that repeats itself): the output fits either way.
        if (fits(out) || fits(output_.text(a.name, false))) return;

        // Not so: say where it first goes wrong, along the longest match.
        std::size_t p = 0;
        std::size_t k = 0;
        std::string detail;
        for (; k < texts.size(); ++k) {
            std::size_t best = SIZE_MAX;
            for (std::size_t l : allowed[k])
                if (p + l <= out.size() && l <= texts[k].size() && out.compare(p, l, texts[k], 0, l) == 0 &&
                    (best == SIZE_MAX || l > best))
                    best = l;
            if (best == SIZE_MAX) break;
            p += best;
        }
        std::string got = out.substr(p, 24);
        bool foreign = std::any_of(got.begin(), got.end(), [&](char c) { return !alphabet[static_cast<unsigned char>(c)]; });
        if (k < texts.size()) {
            std::size_t same = 0;
            while (p + same < out.size() && same < texts[k].size() && out[p + same] == texts[k][same]) ++same;
            const run_state& r = a.runs[k];
            detail = a.name + " output (" + std::to_string(out.size()) + " bytes) at byte " + std::to_string(p + same) +
                     ": run " + std::to_string(k + 1) + " of " + std::to_string(texts.size()) + " (" +
                     shape_name(r.plan->shape) + ", " + (r.exited ? "exited 0" : r.killed ? "killed" : "unfinished") +
                     ", " + std::to_string(r.acked_bytes) + " of " + std::to_string(texts[k].size()) +
                     " bytes acknowledged) has \"" + printable(texts[k].data() + same, std::min<std::size_t>(24, texts[k].size() - same)) +
                     "\", the output \"" + printable(out.data() + p + same, std::min<std::size_t>(24, out.size() - p - same)) + "\"";
            got = out.substr(p + same, 24);
            foreign = std::any_of(got.begin(), got.end(), [&](char c) { return !alphabet[static_cast<unsigned char>(c)]; });
        } else {
            detail = a.name + " output (" + std::to_string(out.size()) + " bytes) goes on after its runs' texts, at byte " +
                     std::to_string(p) + ": \"" + printable(got.data(), got.size()) + "\"";
        }
        result_.violations.push_back({foreign ? "foreign bytes" : "wrong output", detail});
    }

    const scenario& s_;
    protocol& protocol_;
    bool trace_;
    rng random_;
    time_us now_ = 0;
    time_us drain_ = 0;
    uint64_t order_ = 0;
    std::priority_queue<event, std::vector<event>, std::greater<event>> queue_;
    std::vector<address_state> addresses_;
    std::vector<sender_port> ports_;
    memory_output output_;
    std::unique_ptr<receiver_program> receiver_;
    outcome result_;
};

time_us sender_port::now() const { return world_.now(); }
void sender_port::send(const unsigned char* data, std::size_t length) { world_.sent(index_, data, length); }
void sender_port::wake_at(time_us when) { world_.wake(index_, when); }
void sender_port::chunk_started(std::size_t bytes) { world_.started(index_, bytes); }
void sender_port::chunk_acknowledged(std::size_t bytes) { world_.acknowledged(index_, bytes); }

std::string summarize(const scenario& s, const protocol& p) {
    char text[256];
    const network_faults& f = s.faults;
    std::snprintf(text, sizeof text,
                  "seed %llu, %s format, %s network (loss %.0f%%, acks lost %.0f%%, copies %.0f%%, delay %.2f ms + up "
                  "to %.2f ms, %.1f%% held back up to %.0f ms), calm from %.2f s, %s",
                  static_cast<unsigned long long>(s.seed), p.name(), s.profile, f.loss * 100, f.ack_loss * 100,
                  f.copy * 100, f.delay / 1e3, f.jitter / 1e3, f.late * 100, f.late_delay / 1e3, s.calm_at / 1e6,
                  s.sync ? "--sync" : "no --sync");
    std::string out = text;
    if (s.receiver_restart >= 0) out += ", receiver restarted at " + std::to_string(s.receiver_restart / 1000) + " ms";
    for (std::size_t i = 0; i < s.senders.size(); ++i) {
        out += "\n  " + label_of(static_cast<uint32_t>(i + 1)) + ":";
        for (const run_plan& r : s.senders[i].runs) {
            out += std::string(" [") + shape_name(r.shape) + ", " + std::to_string(r.text().size()) + " bytes" +
                   (r.regular_file ? ", a file" : "");
            if (r.stall > 0) out += ", stalls " + std::to_string(r.stall / kSecond) + " s";
            if (r.kill_at >= 0) out += ", killed after " + std::to_string(r.kill_at / 1000) + " ms";
            out += "]";
        }
    }
    return out;
}

}  // namespace

outcome run_scenario(const scenario& s, protocol& p, bool trace) {
    world w(s, p, trace);
    outcome result = w.run();
    result.summary = summarize(s, p);
    return result;
}

}  // namespace sim
