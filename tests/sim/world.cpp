// The simulated world: an event queue on a virtual clock, the network between the senders and the
// receiver, the ports through which the programs' own loops run in it, the programs' runs and
// restarts, and the verdicts over what happened.
#include "adversary.h"
#include "protocol.h"
#include "sodium_random.h"

#include "keyed_intake.h"
#include "keyed_receiver.h"
#include "keyed_sender.h"
#include "keyed_wire.h"
#include "net.h"
#include "numbered_transfer.h"
#include "numbered_wire.h"
#include "original_transfer.h"
#include "original_wire.h"
#include "output_policy.h"
#include "receiver.h"
#include "serve_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string_view>

namespace sim {

// Endpoints of the numbered flood: one host, a port per stream (one address and port owns one
// stream at a time).
constexpr uint32_t kFloodNumbered = 800000;
constexpr uint32_t kFloodNumberedPorts = 1000;
constexpr uint16_t kFloodFirstPort = 20000;

bool floods_numbered(uint32_t endpoint) {
    return endpoint >= kFloodNumbered && endpoint < kFloodNumbered + kFloodNumberedPorts;
}

ipv4_endpoint address_of(uint32_t endpoint) {
    if (floods_numbered(endpoint))
        return {0x0a000000u + kFloodNumbered, static_cast<uint16_t>(kFloodFirstPort + endpoint - kFloodNumbered)};
    return {0x0a000000u + endpoint, static_cast<uint16_t>(40000 + endpoint % 20000)};
}

kernel_address received_from(uint32_t endpoint) {
    ipv4_endpoint e = address_of(endpoint);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(e.port);
    sin.sin_addr.s_addr = htonl(e.address);
    kernel_address k;
    std::memset(&k.storage, 0xa5, sizeof k.storage);
    std::memcpy(&k.storage, &sin, sizeof sin);
    k.length = sizeof sin;
    return k;
}

uint32_t endpoint_of(const sockaddr_storage& address) {
    sockaddr_in sin;
    std::memcpy(&sin, &address, sizeof sin);
    const uint32_t endpoint = ntohl(sin.sin_addr.s_addr) - 0x0a000000u;
    if (endpoint == kFloodNumbered) return kFloodNumbered + ntohs(sin.sin_port) - kFloodFirstPort;
    return endpoint;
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
    errno = EAGAIN;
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

cv_clock::time_point at(time_us t) { return cv_clock::time_point(std::chrono::microseconds(t)); }

std::string label_of(uint32_t endpoint) {
    kernel_address k = received_from(endpoint);
    return cv_sender_label(k.storage);
}

std::string output_name_of(uint32_t endpoint) {
    kernel_address k = received_from(endpoint);
    return cv_sender_file_name(cv_sender_address(k.storage, sizeof k.storage));
}

// In the keyed mode, the name the receiver's list gives endpoint i's key.
std::string keyed_name_of(uint32_t endpoint) { return "sender-" + std::to_string(endpoint); }

// Marks the receiver's code as running (or not) while it lives, for the heap counter.
class metered {
public:
    metered(heap_counter* heap, bool on) : heap_(heap), before_(heap != nullptr && heap->receiver_runs(on)) {}
    ~metered() {
        if (heap_ != nullptr) heap_->receiver_runs(before_);
    }
    metered(const metered&) = delete;
    metered& operator=(const metered&) = delete;

private:
    heap_counter* heap_;
    bool before_;
};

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
    numbered_datagram d;
    if (const std::optional<keyed_type> type = keyed_type_of(data, length)) {
        std::snprintf(text, sizeof text, "keyed type %d, session %llx, number %llu, %zu bytes ",
                      static_cast<int>(*type),
                      length >= 16 ? static_cast<unsigned long long>(keyed_get64(data + 8)) : 0ull,
                      length >= 24 ? static_cast<unsigned long long>(keyed_get64(data + 16)) : 0ull, length);
    } else if (length == CV_HEADER_SIZE) {
        cv_header h = get_header(data);
        std::snprintf(text, sizeof text, "{%d, %d, %d} ", h.sequence_nr, h.flags, h.size);
    } else if (numbered_decode(data, length, d)) {
        std::snprintf(text, sizeof text, "numbered type %d, stream %llx, number %llu, %zu bytes ",
                      static_cast<int>(d.type), static_cast<unsigned long long>(d.stream),
                      static_cast<unsigned long long>(d.number), d.length);
    } else {
        std::snprintf(text, sizeof text, "%zu bytes ", length);
    }
    return text + ("\"" + printable(reinterpret_cast<const char*>(data), std::min<std::size_t>(length, 12)) + "\"");
}

// Thrown out of the receiver's loop by the outputs when a kill lands there: whatever the loop had
// not done yet (writes, records, syncs, its acknowledgements) never happens.
struct receiver_killed {};

// The files of -o in memory, kept across the receiver's restarts, each with its resume record
// (resume_record.h) as the bytes on disk, read and written as the server's output does
// (system_output.cpp). A restarted receiver finds each file cut back to its record's length and its
// numbered streams resume there: a numbered run's chunks are each written once whatever the
// restarts. The original format carries no memory across: after a restart, an original-format
// sender's first chunk may repeat the one the old receiver wrote last, when that was the chunk in
// flight at the stop (unless the file's record cut it back).
//
// The disk may be full: up to `room` bytes of text, then every write fails until `room_from`.
class memory_output : public output_target {
public:
    explicit memory_output(const time_us& clock) : now_(clock) {}

    // One way to read an output.
    struct reading {
        std::string data;
    };

    struct log {
        std::string data;
        std::vector<std::pair<std::size_t, std::size_t>> repeats;  // offset, length
        std::size_t last_offset = 0;
        std::size_t last_length = 0;
        time_us last_at = -1;  // when the last chunk was written
        bool after_restart = false;
        std::string in_flight;              // the sender's chunk in flight when the receiver stopped, if the
                                            // last chunk written came after it was first sent
        uint64_t id = 0;                    // the file's inode number
        std::vector<unsigned char> record;  // its record file's bytes; empty: none
    };

    // What the receiver process holds of a file while it lives (output_files.h).
    struct open_file {
        bool kept = false;
        resume_record record;
    };

    bool write(const std::string& name, const char* data, std::size_t length) override {
        step();
        log& l = file(name);
        if (room_ >= 0 && now_ < room_from_ && used_ + static_cast<int64_t>(length) > room_) return false;
        used_ += static_cast<int64_t>(length);
        if (l.after_restart) {
            l.after_restart = false;
            if (length == l.last_length && l.data.compare(l.last_offset, length, data, length) == 0 &&
                l.in_flight.size() >= length && l.in_flight.compare(0, length, data, length) == 0)
                l.repeats.emplace_back(l.data.size(), length);
        }
        l.last_offset = l.data.size();
        l.last_length = length;
        l.last_at = now_;
        l.data.append(data, length);
        return true;
    }
    void sync(const std::string&) override { step(); }

    bool keep(const std::string& name) override {
        log& l = file(name);
        open_file& o = open_[name];
        if (o.kept) return true;
        if (l.record.empty()) {
            if (room_ >= 0 && now_ < room_from_ && used_ + static_cast<int64_t>(RESUME_SIZE) > room_) return false;
            used_ += RESUME_SIZE;
            l.record.assign(RESUME_SIZE, 0);
        }
        load(l, o);
        return true;
    }
    void record(const std::string& name, std::span<const resume_stream> streams) override {
        log& l = file(name);
        open_file& o = open_[name];
        if (!o.kept && !l.record.empty()) load(l, o);
        if (!o.kept) return;
        for (const resume_stream& s : streams) o.record.note(s);
        o.record.file = l.id;
        o.record.length = l.data.size();
        ++o.record.sequence;
        unsigned char slot[RESUME_SLOT];
        resume_encode(o.record, slot);
        unsigned char* at = l.record.data() + o.record.sequence % 2 * RESUME_SLOT;
        if (kill_in_ == 1 && torn_) {
            // Killed while the slot was being written: only its first bytes reached the disk.
            std::memcpy(at, slot, torn_ % RESUME_SLOT);
        }
        step();
        std::memcpy(at, slot, RESUME_SLOT);
    }
    std::vector<resume_stream> recovered() override {
        std::vector<resume_stream> streams;
        for (auto& [name, l] : logs_) {
            std::optional<resume_record> r = resume_choose(l.record.data(), l.record.size(), l.id, l.data.size());
            if (!r) continue;
            if (l.data.size() > r->length) {
                // The end no acknowledgement covered: gone, and with it the chunk a repeat would match.
                l.data.resize(r->length);
                if (l.last_offset + l.last_length > l.data.size()) l.after_restart = false;
            }
            for (std::size_t i = r->count; i-- > 0;) streams.push_back(r->streams[i]);
        }
        return streams;
    }

    // The receiver process is gone: what it held of the files with it.
    void receiver_gone() {
        open_.clear();
        kill_in_ = 0;
    }
    // The next `n`th call into the outputs (a write, a record, a sync) is where the receiver is
    // killed; a record killed there is torn after `torn` bytes (0: not written at all).
    void kill_at(int n, std::size_t torn) {
        kill_in_ = n;
        torn_ = torn;
    }
    // The disk holds `room` bytes (-1: any) until `from`.
    void full_disk(int64_t room, time_us from) {
        room_ = room;
        room_from_ = from;
    }

    // The receiver stopped while the sender writing to `name` had `in_flight` unacknowledged, first
    // sent at `since` (the original format).
    void restarted(const std::string& name, const std::string& in_flight, time_us since) {
        log& l = file(name);
        l.after_restart = true;
        l.in_flight = l.last_at >= since ? in_flight : std::string();
    }

    // The ways `name`'s output may be read: as written, or less the repeats a restart allows.
    std::vector<reading> readings(const std::string& name) const {
        auto found = logs_.find(name);
        if (found == logs_.end()) return {reading{}};
        const log& l = found->second;
        std::vector<reading> out{{l.data}};
        if (!l.repeats.empty()) {
            std::string less;
            std::size_t at = 0;
            for (auto [offset, length] : l.repeats) {
                less.append(l.data, at, offset - at);
                at = offset + length;
            }
            less.append(l.data, at, std::string::npos);
            out.push_back({std::move(less)});
        }
        return out;
    }

private:
    void step() {
        if (kill_in_ > 0 && --kill_in_ == 0) throw receiver_killed{};
    }
    log& file(const std::string& name) {
        log& l = logs_[name];
        if (l.id == 0) l.id = ++files_;
        return l;
    }
    // Reads the record of `l` as the server does on opening it (output_files::open_record).
    void load(const log& l, open_file& o) {
        o.kept = true;
        std::optional<resume_record> r = resume_choose(l.record.data(), l.record.size(), l.id, l.data.size());
        o.record = r ? *r : resume_record{};
        o.record.file = l.id;
        if (r) return;
        for (std::size_t at = 0; at + RESUME_SLOT <= l.record.size(); at += RESUME_SLOT)
            if (std::optional<resume_record> old = resume_decode(l.record.data() + at))
                o.record.sequence = std::max(o.record.sequence, old->sequence);
    }

    const time_us& now_;
    std::map<std::string, log> logs_;
    std::map<std::string, open_file> open_;
    uint64_t files_ = 0;
    int kill_in_ = 0;
    std::size_t torn_ = 0;
    int64_t room_ = -1;
    time_us room_from_ = 0;
    int64_t used_ = 0;
};

enum class event_kind {
    to_receiver,
    to_sender,
    timer,
    receiver_turn,
    receiver_wake,
    run_start,
    run_kill,
    receiver_stop,
    receiver_start,
    flood,
    forged_to_receiver,  // the adversary's or a flood's, from endpoint `who`
    forged_to_sender     // the adversary's, to sender `who`
};

struct event {
    time_us at;
    uint64_t order;
    event_kind kind;
    uint32_t who;  // sender endpoint
    uint64_t tag;  // datagram: the sender's chunk ordinal at sending; timer: its generation
    bytes_ptr bytes;
    bool operator>(const event& other) const { return at != other.at ? at > other.at : order > other.order; }
};

class world;

// A sender's socket, clock and input as the world gives them to corvel's loops.
class sim_sender_port : public sender_port {
public:
    sim_sender_port(world& w, std::size_t index) : world_(w), index_(index) {}

    cv_clock::time_point now() override;
    sender_io send(const iovec* datagrams, std::size_t count) override;
    sender_io receive(std::size_t most) override {
        batch_.clear();
        while (batch_.size() < most && !queue_.empty()) {
            batch_.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        return {batch_.size(), batch_.empty() ? EAGAIN : 0};
    }
    sender_reply reply(std::size_t i) const override {
        const std::vector<unsigned char>& r = *batch_[i];
        return {r.data(), std::min(r.size(), SENDER_REPLY_ROOM), r.size() > SENDER_REPLY_ROOM};
    }
    void wait(const sender_wait& what) override;
    void progress(const sender_totals& run) override;
    void silent(bool) override {}
    void allow_fragments(bool) override {}

    // A datagram arrived in the socket's queue.
    void arrive(bytes_ptr bytes) { queue_.push_back(std::move(bytes)); }

    sender_wait waiting;  // what the loop waits for now

private:
    world& world_;
    std::size_t index_;
    std::deque<bytes_ptr> queue_;
    std::vector<bytes_ptr> batch_;
};

// The outputs as the receiver sees them: what they keep is the world's, not the receiver's.
class unmetered_output : public output_target {
public:
    unmetered_output(output_target& inner, heap_counter* heap) : inner_(inner), heap_(heap) {}
    bool write(const std::string& name, const char* data, std::size_t length) override {
        metered off(heap_, false);
        return inner_.write(name, data, length);
    }
    void sync(const std::string& name) override {
        metered off(heap_, false);
        inner_.sync(name);
    }
    bool keep(const std::string& name) override {
        metered off(heap_, false);
        return inner_.keep(name);
    }
    void record(const std::string& name, std::span<const resume_stream> streams) override {
        metered off(heap_, false);
        inner_.record(name, streams);
    }
    std::vector<resume_stream> recovered() override {
        metered off(heap_, false);
        return inner_.recovered();
    }

private:
    output_target& inner_;
    heap_counter* heap_;
};

// The receiver's socket, clock, signals and outputs as the world gives them to the server's loop.
// Its own work is not the receiver's: the heap counter leaves it out.
class sim_receiver_port : public receiver_port {
public:
    sim_receiver_port(world& w, output_target& out, heap_counter* heap) : world_(w), out_(out, heap), heap_(heap) {}

    std::chrono::steady_clock::time_point now() override;
    void wait(std::chrono::seconds most) override;
    std::span<const received_datagram> receive() override;
    void reply(std::size_t i, const void* bytes, std::size_t size) override {
        metered off(heap_, false);
        const auto* b = static_cast<const unsigned char*>(bytes);
        replies_.push_back({batch_[i].endpoint, batch_[i].forged, std::vector<unsigned char>(b, b + size)});
    }
    void send_replies() override;
    receiver_requests requests() override { return {false, false, stop}; }
    output_target& output() override { return out_; }
    void reopen() override {}
    void say(const std::string& line) override;

    struct arrival {
        uint32_t endpoint;
        bytes_ptr bytes;
        kernel_address from;
        bool forged = false;  // the adversary's
    };
    std::deque<arrival> queue;  // the socket's receive queue
    bool stop = false;          // SIGTERM came

private:
    world& world_;
    unmetered_output out_;
    heap_counter* heap_;
    std::vector<arrival> batch_;
    std::array<received_datagram, RECEIVER_BATCH> view_{};
    struct answer {
        uint32_t to;
        bool forged;  // to a datagram of the adversary's
        std::vector<unsigned char> bytes;
    };
    std::vector<answer> replies_;
};

// The receiver of the original format only, for the "unanswered" protocol: not this project's
// server but a model of such a peer, taking each datagram alone.
class original_only_receiver {
public:
    original_only_receiver(output_target& out, bool sync) : policy_(out, sync) {}
    void turn(sim_receiver_port& port) {
        std::span<const received_datagram> batch = port.receive();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const received_datagram& d = batch[i];
            const sender_address from = cv_sender_address(*d.from, d.fromlen);
            receiver_action a = step_.step(from, d.data, d.length);
            if (a.outcome == receiver_outcome::accepted)
                policy_.deliver(cv_sender_file_name(from), a.write_data, a.write_length);
            policy_.commit();
            if (a.send_ack) port.reply(i, a.ack.data(), a.ack.size());
            port.send_replies();
        }
    }

private:
    receiver step_;
    output_policy policy_;
};

struct run_state {
    const run_plan* plan = nullptr;
    bool numbered = false;
    std::unique_ptr<timed_input> input;
    std::unique_ptr<chunk_reader> reader;
    std::unique_ptr<sender> original_step;
    std::unique_ptr<numbered_sender> numbered_step;
    std::unique_ptr<keyed_sender> keys;
    std::unique_ptr<sim_sender_port> port;
    std::unique_ptr<transfer_loop> loop;
    uint64_t started_bytes = 0;  // bytes of chunks that went out at least once
    uint64_t acked_bytes = 0;    // bytes of chunks acknowledged to the program
    uint64_t chunks_started = 0;
    uint64_t chunks_acked = 0;
    std::deque<std::size_t> unacknowledged;  // lengths of chunks started, not yet acknowledged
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
    time_us started_at = 0;
    time_us progress_at = 0;
    time_us chunk_at = 0;        // when its last chunk was started
    uint64_t acked_at_calm = 0;  // chunks acknowledged when the network became calm
    time_us turned_at = -1;      // when the loop last turned
    int turns_now = 0;           // turns at that moment
    bool calm_seen = false;
};

struct address_state {
    uint32_t endpoint = 0;
    std::string label;
    std::string name;  // its output
    std::vector<run_state> runs;
    int live = -1;  // the run now running, if any
    int next = 0;   // the next run to start
    uint64_t generation = 0;
    uint64_t chunks_started = 0;  // over all runs: each chunk's ordinal
    uint64_t chunks_acked = 0;
    int in_order = 0;         // 1 until a restarted run has sent its first header
    time_us in_order_at = 0;  // when that header arrives: nothing of the run comes before it
};

// The original-format senders of the floods (the numbered flooder's are above).
constexpr uint32_t kFloodOriginal = 900001;
// The receiver wakes this long after a datagram reaches an idle socket: what comes meanwhile joins
// its batch.
constexpr time_us kReceiverWake = 20;
// More turns of one sender's loop at one moment than any batch of replies and inputs asks for.
constexpr int kSpinTurns = 10000;

class world {
public:
    world(const scenario& s, protocol& p, bool trace)
        : s_(s), protocol_(p), trace_(trace), random_(s.seed ^ 0x5eed5eed5eed5eedull), output_(now_) {
        const network_faults& f = s.faults;
        // Long enough for a datagram to reach the receiver and its answer to come back.
        drain_ = 2 * (f.delay + f.jitter + (f.late > 0 ? f.late_delay : 0) + s.calm_delay) + kMillisecond;
        if (p.keyed()) {
            // Every key, session name and nonce from the seed. Each address is one sender holding
            // its own key (a restarted corvel reads the same key file), listed by the receiver.
            seed_sodium_random(s.seed);
            receiver_keys_ = noise::generate_keypair();
            for (std::size_t i = 0; i < s.senders.size(); ++i) {
                sender_keys_.push_back(noise::generate_keypair());
                listed_.senders.push_back(
                    {keyed_name_of(static_cast<uint32_t>(i + 1)), sender_keys_.back().public_key});
            }
            if (s.adversary.active())
                adversary_ = std::make_unique<adversary>(s.adversary, s.seed, receiver_keys_.public_key,
                                                         static_cast<uint32_t>(s.senders.size()));
        }
        for (std::size_t i = 0; i < s.senders.size(); ++i) {
            address_state a;
            a.endpoint = static_cast<uint32_t>(i + 1);
            a.label = label_of(a.endpoint);
            a.name = p.keyed() ? keyed_file_name(keyed_name_of(a.endpoint)) : output_name_of(a.endpoint);
            a.runs.resize(s.senders[i].runs.size());
            for (std::size_t k = 0; k < a.runs.size(); ++k) a.runs[k].plan = &s.senders[i].runs[k];
            addresses_.push_back(std::move(a));
            push(s.senders[i].runs.front().start, event_kind::run_start, addresses_.back().endpoint, 0);
        }
        back_at_ = s.receiver_restart >= 0 ? s.receiver_restart + drain_ + s.receiver_down : 0;
        if (s.heap != nullptr) heap_base_ = s.heap->held();
        output_.full_disk(s.disk_room, s.calm_at);
        start_receiver();
        if (s.receiver_restart >= 0) push(s.receiver_restart, event_kind::receiver_stop, 0, 0);
        if (s.flood.numbered_streams > 0 || s.flood.original_senders > 0 || s.flood.keyed_hellos > 0)
            push(s.flood.start, event_kind::flood, 0, 0);
    }

    ~world() { stop_receiver(); }

    outcome run() {
        constexpr time_us kHorizon = 3600 * kSecond;
        while (!queue_.empty()) {
            event e = queue_.top();
            queue_.pop();
            now_ = e.at;
            if (e.kind != event_kind::receiver_wake) --busy_;
            if (now_ > kHorizon) {
                add_violation("liveness", "the simulation did not end within an hour");
                break;
            }
            handle(e);
            // Only the receiver's own wake-ups are left: nothing more can happen.
            if (busy_ == 0) break;
        }
        for (const address_state& a : addresses_)
            if (a.live >= 0)
                add_violation("liveness",
                              a.label + " run " + std::to_string(a.live + 1) + " never ended (" +
                                  std::to_string(a.runs[static_cast<std::size_t>(a.live)].chunks_acked) +
                                  " chunks acknowledged)");
        check();
        return std::move(result_);
    }

    time_us now() const { return now_; }

    // For the senders' ports.
    void sent(std::size_t index, const unsigned char* data, std::size_t length) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (r.dead) return;
        note_started(a, r, data, length);
        if (r.dead) return;
        transmit(a.endpoint, 0, data, length, a.chunks_started);
        if (adversary_) attack(true, a.endpoint, std::vector<unsigned char>(data, data + length), false);
    }
    void waits(std::size_t index, const sender_wait& what) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        r.port->waiting = what;
        ++a.generation;
        time_us wake =
            what.most ? now_ + std::chrono::duration_cast<std::chrono::microseconds>(*what.most).count() : INT64_MAX;
        if (what.input) wake = std::min(wake, r.input->next_ready());
        if (wake != INT64_MAX) push(std::max(wake, now_), event_kind::timer, a.endpoint, a.generation);
    }
    void progress(std::size_t index, const sender_totals& run) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (r.dead) return;
        while (r.chunks_acked < run.chunks && !r.unacknowledged.empty()) acknowledge(a, r);
    }

    // For the receiver's port.
    void receiver_waits(std::chrono::seconds most) {
        ++receiver_generation_;
        // A wait returns at once while datagrams wait; else after `most` at the latest.
        if (!receiver_port_->queue.empty()) {
            if (!receiver_turn_due_) {
                receiver_turn_due_ = true;
                push(now_ + kReceiverWake, event_kind::receiver_turn, 0, 0);
            }
            return;
        }
        push(now_ + std::chrono::duration_cast<std::chrono::microseconds>(most).count(), event_kind::receiver_wake, 0,
             receiver_generation_);
    }
    // A reply the receiver sent; `forged` when it answers the adversary (who then lets it be).
    void reply(uint32_t to, const std::vector<unsigned char>& bytes, bool forged) {
        if (to >= kFirstStranger) return;
        transmit(0, to, bytes.data(), bytes.size(), forged ? 1 : 0);
        if (adversary_ && !forged && to <= addresses_.size()) attack(false, to, bytes, false);
    }
    void trace(const std::string& line) {
        if (trace_) std::fprintf(stderr, "%10.3f ms  receiver says: %s\n", now_ / 1e3, line.c_str());
    }

private:
    void push(time_us at, event_kind kind, uint32_t who, uint64_t tag, bytes_ptr bytes = nullptr) {
        if (kind != event_kind::receiver_wake) ++busy_;
        queue_.push(event{at, order_++, kind, who, tag, std::move(bytes)});
    }

    void add_violation(const std::string& kind, const std::string& detail) {
        result_.violations.push_back({kind, detail});
    }

    // A chunk's first attempt: a header with the first flag, or numbered data of the next number.
    void note_started(address_state& a, run_state& r, const unsigned char* data, std::size_t length) {
        std::size_t bytes = 0;
        if (r.keys) {
            // Sealed data shows its chunk number; its text is the rest less the header and the tag.
            if (keyed_type_of(data, length) != keyed_type::data || keyed_get64(data + 16) != r.chunks_started) return;
            bytes = length - KEYED_DATA_OVERHEAD;
        } else if (r.numbered) {
            numbered_datagram d;
            if (!numbered_decode(data, length, d) || d.type != numbered_type::data || d.number != r.chunks_started)
                return;
            bytes = d.length;
        } else {
            if (length != CV_HEADER_SIZE) return;
            cv_header h = get_header(data);
            if (h.flags != CV_FLAG_FIRST) return;
            bytes = static_cast<std::size_t>(h.size);
        }
        // A kill that was due lands here, before the chunk's first attempt leaves.
        if (r.kill_pending && r.chunks_acked >= 2) {
            r.dead = true;
            return;
        }
        r.started_bytes += bytes;
        r.chunk_at = now_;
        r.chunk_ends.push_back(r.started_bytes);
        r.unacknowledged.push_back(bytes);
        ++r.chunks_started;
        ++a.chunks_started;
        r.progress_at = now_;
    }

    void acknowledge(address_state& a, run_state& r) {
        r.acked_bytes += r.unacknowledged.front();
        r.unacknowledged.pop_front();
        ++r.chunks_acked;
        ++a.chunks_acked;
        ++result_.chunks;
        r.progress_at = now_;
    }

    // The network: each datagram may be lost, copied, delayed and held back; once calm, none is.
    void transmit(uint32_t from, uint32_t to, const unsigned char* data, std::size_t length, uint64_t ordinal) {
        auto bytes = std::make_shared<const std::vector<unsigned char>>(data, data + length);
        const network_faults& f = s_.faults;
        bool calm = now_ >= s_.calm_at;
        bool honest = from != 0 && from <= addresses_.size();
        // A sender restarted on its old port: its first header arrives, and nothing of the new run
        // before it. A payload of the new run that came first would be paired with a header the
        // old run left waiting, which the format cannot tell apart (docs/failures.md).
        if (honest && address(from).in_order > 0) {
            address_state& a = address(from);
            --a.in_order;
            a.in_order_at = now_ + (calm ? s_.calm_delay : f.delay + range(0, f.jitter));
            push(a.in_order_at, event_kind::to_receiver, from, ordinal, bytes);
            return;
        }
        const time_us not_before = honest && now_ < address(from).in_order_at ? address(from).in_order_at + 1 : 0;
        int copies = 1;
        while (!calm && copies < 4 && chance(f.copy)) ++copies;
        for (int i = 0; i < copies; ++i) {
            if (!calm && chance(f.loss + (from == 0 ? f.ack_loss : 0))) continue;
            time_us delay = calm ? s_.calm_delay : f.delay + range(0, f.jitter);
            if (!calm && f.late > 0 && chance(f.late)) delay += range(0, f.late_delay);
            push(std::max(now_ + delay, not_before), from == 0 ? event_kind::to_sender : event_kind::to_receiver,
                 from == 0 ? to : from, ordinal, bytes);
        }
    }

    bool chance(double p) { return s_.network ? s_.network->chance(p) : random_.chance(p); }
    int64_t range(int64_t low, int64_t high) {
        return s_.network ? s_.network->range(low, high) : random_.range(low, high);
    }

    address_state& address(uint32_t endpoint) { return addresses_[endpoint - 1]; }

    // The receiver's socket takes a datagram; the receiver wakes for it unless it is about to.
    void to_receiver(uint32_t from, bytes_ptr bytes, bool forged = false) {
        if (!receiver_port_) return;  // nobody listens while it restarts
        receiver_port_->queue.push_back({from, std::move(bytes), received_from(from), forged});
        if (!receiver_turn_due_) {
            receiver_turn_due_ = true;
            push(now_ + kReceiverWake, event_kind::receiver_turn, 0, 0);
        }
    }

    void start_receiver() {
        receiver_port_ = std::make_unique<sim_receiver_port>(*this, output_, s_.heap);
        metered on(s_.heap, true);
        if (protocol_.receiver_speaks_numbered()) {
            serve_options how;
            how.files = true;
            how.sync = s_.sync;
            if (protocol_.keyed()) {
                keyed_ = std::make_unique<keyed_receiver>(receiver_keys_, listed_);
                how.keys = keyed_.get();
            }
            serve_ = std::make_unique<serve_loop>(how, *receiver_port_, ++receivers_);
        } else {
            original_only_ = std::make_unique<original_only_receiver>(receiver_port_->output(), s_.sync);
        }
        receiver_port_->wait(NUMBERED_EXPIRE_PERIOD);
    }

    void stop_receiver() {
        metered on(s_.heap, true);
        serve_.reset();
        keyed_.reset();
        original_only_.reset();
        receiver_port_.reset();
        output_.receiver_gone();
    }

    // One turn of the receiver's loop, with the batch its socket holds.
    void receiver_turn() {
        bool going = true;
        {
            metered on(s_.heap, true);
            if (serve_) going = serve_->turn();
            else original_only_->turn(*receiver_port_);
        }
        if (s_.heap != nullptr) {
            int64_t held = s_.heap->held() - heap_base_;
            if (held > result_.receiver_peak) result_.receiver_peak = held;
            if (held > kReceiverBudget && !over_budget_) {
                over_budget_ = true;
                char text[96];
                std::snprintf(text, sizeof text, "the receiver holds %.1f MiB, over its budget of %lld MiB",
                              static_cast<double>(held) / (1 << 20), static_cast<long long>(kReceiverBudget >> 20));
                add_violation("memory", text);
            }
        }
        // As the server's loop: a wait between turns.
        if (going) receiver_port_->wait(NUMBERED_EXPIRE_PERIOD);
    }

    void handle(const event& e) {
        switch (e.kind) {
        case event_kind::to_receiver: {
            if (e.who > addresses_.size()) return to_receiver(e.who, e.bytes);
            address_state& a = address(e.who);
            // A copy that max_lateness later chunks of its sender overtook would be taken for a
            // chunk past them: beyond what the receiver is asked to tell apart, as its memory of
            // max_lateness chunks no longer holds it (docs/failures.md).
            if (s_.max_lateness >= 0 && a.chunks_acked >= e.tag + static_cast<uint64_t>(s_.max_lateness)) return;
            if (!receiver_port_) return;
            ++result_.datagrams;
            if (trace_)
                std::fprintf(stderr, "%10.3f ms  %s -> receiver %s\n", now_ / 1e3, a.label.c_str(),
                             describe(e.bytes->data(), e.bytes->size()).c_str());
            to_receiver(e.who, e.bytes);
            if (adversary_) attack(true, e.who, *e.bytes, true);
            if (s_.strangers != nullptr) {
                std::vector<std::pair<uint32_t, std::vector<unsigned char>>> extra;
                s_.strangers->after(e.bytes->data(), e.bytes->size(), extra);
                for (auto& [who, bytes] : extra)
                    to_receiver(who, std::make_shared<const std::vector<unsigned char>>(std::move(bytes)));
            }
            return;
        }
        case event_kind::to_sender: {
            if (floods_numbered(e.who)) return flood_welcomed(e.who, *e.bytes);
            if (e.who > addresses_.size()) return;
            // What the receiver answered the adversary, it leaves alone: its own doing.
            if (adversary_ && e.tag == 0) attack(false, e.who, *e.bytes, true);
            address_state& a = address(e.who);
            if (a.live < 0) return;
            ++result_.datagrams;
            if (trace_)
                std::fprintf(stderr, "%10.3f ms  receiver -> %s %s\n", now_ / 1e3, a.label.c_str(),
                             describe(e.bytes->data(), e.bytes->size()).c_str());
            run_state& r = a.runs[static_cast<std::size_t>(a.live)];
            r.port->arrive(e.bytes);
            if (r.port->waiting.replies) turn(e.who - 1);
            return;
        }
        case event_kind::timer: {
            address_state& a = address(e.who);
            if (a.live < 0 || e.tag != a.generation) return;
            std::size_t index = e.who - 1;
            run_state& r = a.runs[static_cast<std::size_t>(a.live)];
            // Once the network delivers again, a sender waiting for an answer must get one.
            time_us since = std::max(r.progress_at, std::max(s_.calm_at + drain_, back_at_));
            if (r.chunks_started > r.chunks_acked && now_ - since > 5 * kSecond) {
                r.unanswered = true;
                add_violation("unanswered",
                              a.label + " run " + std::to_string(a.live + 1) + " (" + shape_name(r.plan->shape) +
                                  "): chunk " + std::to_string(r.chunks_started) +
                                  " unanswered for 5 s while the network delivers");
                end_run(index, false);
                return;
            }
            if (now_ > deadline(r)) {
                r.unanswered = true;
                add_violation("liveness",
                              a.label + " run " + std::to_string(a.live + 1) + " (" + shape_name(r.plan->shape) + ", " +
                                  std::to_string(r.plan->text().size()) + " bytes) still going " +
                                  std::to_string(kLivenessBound / kSecond) +
                                  " s after the network became calm and its input ended (" +
                                  std::to_string(r.acked_bytes) + " bytes acknowledged)");
                end_run(index, false);
                return;
            }
            turn(index);
            return;
        }
        case event_kind::receiver_turn:
            receiver_turn_due_ = false;
            if (receiver_port_) receiver_turn();
            return;
        case event_kind::receiver_wake:
            if (receiver_port_ && e.tag == receiver_generation_) receiver_turn();
            return;
        case event_kind::run_start: {
            address_state& a = address(e.who);
            std::size_t index = e.who - 1;
            int k = a.next++;
            run_state& r = a.runs[static_cast<std::size_t>(k)];
            a.live = k;
            a.in_order = k > 0 ? 1 : 0;
            r.started = true;
            r.started_at = r.progress_at = now_;
            r.numbered = protocol_.numbered_run();
            r.input = std::make_unique<timed_input>(*r.plan, now_, now_);
            r.port = std::make_unique<sim_sender_port>(*this, index);
            const std::size_t batch = r.plan->regular_file ? 16 : 1;
            if (r.numbered) {
                r.reader = std::make_unique<chunk_reader>(*r.input, NUMBERED_MAX_PAYLOAD, batch, nullptr, true);
                numbered_sender_limits limits;
                // A path that takes any datagram: the senders probe up from an Ethernet one.
                limits.max_datagram_size = NUMBERED_MAX_DATAGRAM;
                // No -w in the simulator, but toward a receiver that never answers -n: a sender
                // keeps trying until its -w.
                if (!protocol_.receiver_speaks_numbered()) limits.give_up_after = 10 * std::chrono::seconds(1);
                r.numbered_step = std::make_unique<numbered_sender>(++streams_ * 0x9E3779B97F4A7C15ull, limits);
                if (protocol_.keyed())
                    r.keys = std::make_unique<keyed_sender>(sender_keys_[index], receiver_keys_.public_key);
                r.loop = std::make_unique<numbered_transfer>(*r.numbered_step, *r.reader, *r.port, r.keys.get());
            } else {
                r.reader = std::make_unique<chunk_reader>(*r.input, CV_MAX_CHUNK, batch, nullptr, true);
                r.original_step = std::make_unique<sender>();
                r.loop = std::make_unique<original_transfer>(*r.original_step, *r.reader, *r.port);
            }
            if (trace_) std::fprintf(stderr, "%10.3f ms  %s run %d starts\n", now_ / 1e3, a.label.c_str(), k + 1);
            if (r.plan->kill_at >= 0)
                push(now_ + r.plan->kill_at, event_kind::run_kill, e.who, static_cast<uint64_t>(k));
            turn(index);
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
        case event_kind::receiver_stop: {
            // SIGTERM: the batch in hand is written and acknowledged, then the receiver ends. SIGKILL:
            // it ends at any call into its outputs while it handles that batch (a write, a record,
            // a sync; its acknowledgements never leave), or after it.
            receiver_port_->stop = true;
            if (s_.receiver_killed)
                output_.kill_at(static_cast<int>(random_.range(1, 24)),
                                static_cast<std::size_t>(random_.range(0, RESUME_SLOT - 1)));
            try {
                receiver_turn();
                if (trace_) std::fprintf(stderr, "%10.3f ms  receiver stopped\n", now_ / 1e3);
            } catch (const receiver_killed&) {
                if (trace_) std::fprintf(stderr, "%10.3f ms  receiver killed in its batch\n", now_ / 1e3);
            }
            stop_receiver();
            for (address_state& a : addresses_) {
                if (a.live < 0) continue;
                const run_state& r = a.runs[static_cast<std::size_t>(a.live)];
                if (!r.numbered)
                    output_.restarted(a.name, r.plan->text().substr(r.acked_bytes, r.started_bytes - r.acked_bytes),
                                      r.chunk_at);
            }
            // Down for longer than any datagram stays in the network: none crosses the restart.
            push(now_ + drain_ + s_.receiver_down, event_kind::receiver_start, 0, 0);
            return;
        }
        case event_kind::receiver_start:
            if (trace_) std::fprintf(stderr, "%10.3f ms  receiver started\n", now_ / 1e3);
            start_receiver();
            return;
        case event_kind::flood:
            flood();
            return;
        case event_kind::forged_to_receiver:
            if (!receiver_port_) return;
            if (trace_)
                std::fprintf(stderr, "%10.3f ms  forged from %s -> receiver %s\n", now_ / 1e3, label_of(e.who).c_str(),
                             describe(e.bytes->data(), e.bytes->size()).c_str());
            to_receiver(e.who, e.bytes, true);
            return;
        case event_kind::forged_to_sender: {
            address_state& a = address(e.who);
            if (a.live < 0) return;
            if (trace_)
                std::fprintf(stderr, "%10.3f ms  forged -> %s %s\n", now_ / 1e3, a.label.c_str(),
                             describe(e.bytes->data(), e.bytes->size()).c_str());
            run_state& r = a.runs[static_cast<std::size_t>(a.live)];
            r.port->arrive(e.bytes);
            if (r.port->waiting.replies) turn(e.who - 1);
            return;
        }
        }
    }

    // The adversary's answers to a datagram on its way to the receiver or a sender, or that
    // `arrived` there.
    void attack(bool to_receiver, uint32_t endpoint, const std::vector<unsigned char>& bytes, bool arrived) {
        std::vector<forged_datagram> forged;
        if (arrived) adversary_->saw(to_receiver, endpoint, bytes, forged);
        else adversary_->passing(to_receiver, endpoint, bytes, forged);
        for (forged_datagram& f : forged)
            push(now_ + f.delay, f.to_receiver ? event_kind::forged_to_receiver : event_kind::forged_to_sender,
                 f.endpoint, 0, std::make_shared<const std::vector<unsigned char>>(std::move(f.bytes)));
    }

    // Keyed hellos that open, from a key the receiver does not list, each from an address of its
    // own, spread evenly: a few distinct ones, as each costs the simulator its DH work too.
    void flood_keyed() {
        keyed_sender outsider(noise::generate_keypair(), receiver_keys_.public_key);
        std::vector<bytes_ptr> hellos;
        for (uint64_t k = 1; k <= 8; ++k) {
            numbered_datagram hello;
            hello.type = numbered_type::hello;
            hello.stream = 0xf100d000ull + k;
            hello.window = NUMBERED_MAX_WINDOW;
            unsigned char plain[NUMBERED_MAX_CONTROL];
            unsigned char sealed[NUMBERED_MAX_DATAGRAM];
            const std::size_t n = outsider.seal(plain, numbered_encode(hello, plain, sizeof plain), sealed, at(now_));
            hellos.push_back(std::make_shared<const std::vector<unsigned char>>(sealed, sealed + n));
        }
        const int burst = s_.flood.keyed_burst;
        const int count = burst + s_.flood.keyed_hellos;
        for (int i = 0; i < count; ++i)
            push(now_ + (i < burst ? 0 : s_.flood.keyed_spread * (i - burst) / s_.flood.keyed_hellos),
                 event_kind::forged_to_receiver, kFloodOriginal + static_cast<uint32_t>(i), 0,
                 hellos[static_cast<std::size_t>(i) % hellos.size()]);
    }

    // The floods' first datagrams: a hello per numbered stream, a chunk per original-format sender.
    void flood() {
        if (s_.flood.keyed_hellos > 0) flood_keyed();
        for (int i = 0; i < s_.flood.numbered_streams; ++i) {
            numbered_datagram hello;
            hello.type = numbered_type::hello;
            hello.stream = 0xf100d000ull + static_cast<uint64_t>(i);
            hello.window = NUMBERED_MAX_WINDOW;
            unsigned char out[NUMBERED_MAX_DATAGRAM];
            std::size_t n = numbered_encode(hello, out, sizeof out);
            transmit(kFloodNumbered + static_cast<uint32_t>(i) % kFloodNumberedPorts, 0, out, n, 0);
        }
        std::string text(100, 'f');
        for (int i = 0; i < s_.flood.original_senders; ++i) {
            unsigned char header[CV_HEADER_SIZE];
            cv_put_header(cv_header{CV_FIRST_SEQUENCE, CV_FLAG_FIRST, static_cast<int32_t>(text.size())}, header);
            uint32_t who = kFloodOriginal + static_cast<uint32_t>(i);
            transmit(who, 0, header, sizeof header, 0);
            transmit(who, 0, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0);
        }
    }

    // A welcome to the numbered flooder: every chunk of the window but the next one to write, so
    // that the receiver holds them all.
    void flood_welcomed(uint32_t who, const std::vector<unsigned char>& bytes) {
        numbered_datagram welcome;
        if (!numbered_decode(bytes.data(), bytes.size(), welcome) || welcome.type != numbered_type::welcome) return;
        if (!flooded_.insert(welcome.stream).second) return;
        std::vector<unsigned char> payload(NUMBERED_MAX_PAYLOAD, 'F');
        for (uint64_t k = 1; k < welcome.window; ++k) {
            numbered_datagram d;
            d.type = numbered_type::data;
            d.stream = welcome.stream;
            d.token = welcome.token;
            d.number = welcome.number + k;
            d.payload = payload.data();
            d.length = payload.size();
            unsigned char out[NUMBERED_MAX_DATAGRAM];
            std::size_t n = numbered_encode(d, out, sizeof out);
            transmit(who, 0, out, n, 0);
        }
    }

    // When a run must have ended, once the network is calm, its input over and the receiver back.
    time_us deadline(const run_state& r) const {
        return std::max({s_.calm_at + drain_, r.started_at + r.plan->input_ends, back_at_}) + kLivenessBound;
    }

    // One turn of a sender's loop, and what comes of it.
    void turn(std::size_t index) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        if (!r.calm_seen && now_ >= s_.calm_at) {
            r.calm_seen = true;
            r.acked_at_calm = r.chunks_acked;
        }
        // A loop that turns without time passing and without an end spins: a sender at full CPU
        // that never finishes.
        if (now_ != r.turned_at) {
            r.turned_at = now_;
            r.turns_now = 0;
        }
        if (++r.turns_now > kSpinTurns) {
            r.unanswered = true;
            add_violation("liveness",
                          a.label + " run " + std::to_string(a.live + 1) + " turns " + std::to_string(kSpinTurns) +
                              " times without time passing");
            return end_run(index, false);
        }
        transfer_turn t = r.loop->turn();
        if (r.dead) return kill(index);
        if (t.end) {
            if (*t.end == transfer_end::done) {
                // Done means the receiver wrote it all.
                while (!r.unacknowledged.empty()) acknowledge(a, r);
                check_speed(a, r);
            }
            return end_run(index, *t.end == transfer_end::done);
        }
        r.port->wait(t.wait);
    }

    // A numbered run on a path that turned lossless: what was left at the calm moved at least as
    // fast as a fair flow that starts again from the least window.
    void check_speed(const address_state& a, const run_state& r) {
        if (!s_.check_speed || !r.numbered || !r.calm_seen) return;
        const time_us rtt = 2 * s_.calm_delay + kReceiverWake;
        const double left = static_cast<double>(r.chunks_acked - r.acked_at_calm);
        int round_trips = 0;
        for (double moved = 0; moved < left; ++round_trips) moved += kSpeedFirstWindow + kSpeedGrowth * round_trips;
        const time_us bound = kSpeedSlack + round_trips * rtt;
        const time_us took = now_ - std::max(s_.calm_at, r.started_at);
        if (took > bound) {
            char text[200];
            std::snprintf(text, sizeof text,
                          " run took %.2f s for %.0f chunks after the calm, over its bound of %.2f s (%d round trips "
                          "of %.1f ms from a window of %.0f chunks growing by %.2f, and %.1f s)",
                          took / 1e6, left, bound / 1e6, round_trips, rtt / 1e3, kSpeedFirstWindow, kSpeedGrowth,
                          kSpeedSlack / 1e6);
            add_violation("slow", a.label + text);
        }
    }

    void kill(std::size_t index) {
        address_state& a = addresses_[index];
        if (trace_) std::fprintf(stderr, "%10.3f ms  %s run %d killed\n", now_ / 1e3, a.label.c_str(), a.live + 1);
        a.runs[static_cast<std::size_t>(a.live)].killed = true;
        end_run(index, false);
    }

    void end_run(std::size_t index, bool exited) {
        address_state& a = addresses_[index];
        run_state& r = a.runs[static_cast<std::size_t>(a.live)];
        r.ended = true;
        r.exited = exited;
        if (trace_ && exited)
            std::fprintf(stderr, "%10.3f ms  %s run %d exits 0\n", now_ / 1e3, a.label.c_str(), a.live + 1);
        r.loop.reset();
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
        const std::vector<memory_output::reading> readings = output_.readings(a.name);
        const std::string& out = readings.front().data;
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
                    if (r.chunk_ends[j] > r.acked_bytes)
                        allowed.back().push_back(static_cast<std::size_t>(r.chunk_ends[j]));
            }
        }
        auto fits = [&](const memory_output::reading& reading) {
            const std::string& out = reading.data;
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
        // text's next chunk (a short input that repeats itself): the output fits any reading.
        for (const memory_output::reading& reading : readings)
            if (fits(reading)) return;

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
        bool foreign =
            std::any_of(got.begin(), got.end(), [&](char c) { return !alphabet[static_cast<unsigned char>(c)]; });
        if (k < texts.size()) {
            std::size_t same = 0;
            while (p + same < out.size() && same < texts[k].size() && out[p + same] == texts[k][same]) ++same;
            const run_state& r = a.runs[k];
            detail = a.label + " output (" + std::to_string(out.size()) + " bytes) at byte " +
                std::to_string(p + same) + ": run " + std::to_string(k + 1) + " of " + std::to_string(texts.size()) +
                " (" + shape_name(r.plan->shape) + ", " +
                (r.exited       ? "exited 0"
                     : r.killed ? "killed"
                                : "unfinished") +
                ", " + std::to_string(r.acked_bytes) + " of " + std::to_string(texts[k].size()) +
                " bytes acknowledged) has \"" +
                printable(texts[k].data() + same, std::min<std::size_t>(24, texts[k].size() - same)) +
                "\", the output \"" +
                printable(out.data() + p + same, std::min<std::size_t>(24, out.size() - p - same)) + "\"";
            got = out.substr(p + same, 24);
            foreign =
                std::any_of(got.begin(), got.end(), [&](char c) { return !alphabet[static_cast<unsigned char>(c)]; });
        } else {
            detail = a.label + " output (" + std::to_string(out.size()) +
                " bytes) goes on after its runs' texts, at byte " + std::to_string(p) + ": \"" +
                printable(got.data(), got.size()) + "\"";
        }
        result_.violations.push_back({foreign ? "foreign bytes" : "wrong output", detail});
    }

    const scenario& s_;
    protocol& protocol_;
    bool trace_;
    rng random_;
    time_us now_ = 0;
    time_us drain_ = 0;
    time_us back_at_ = 0;  // when the receiver is back after its restart
    uint64_t order_ = 0;
    int64_t busy_ = 0;  // events queued besides the receiver's wake-ups
    std::priority_queue<event, std::vector<event>, std::greater<event>> queue_;
    std::vector<address_state> addresses_;
    memory_output output_;
    std::unique_ptr<sim_receiver_port> receiver_port_;
    std::unique_ptr<serve_loop> serve_;
    std::unique_ptr<original_only_receiver> original_only_;
    // The keyed mode: the receiver's key pair, each address's, the receiver's list of them.
    noise::keypair receiver_keys_;
    std::vector<noise::keypair> sender_keys_;
    sender_list listed_;
    std::unique_ptr<keyed_receiver> keyed_;
    std::unique_ptr<adversary> adversary_;
    bool receiver_turn_due_ = false;
    uint64_t receiver_generation_ = 0;
    uint64_t receivers_ = 0;
    uint64_t streams_ = 0;
    std::set<uint64_t> flooded_;
    bool over_budget_ = false;
    int64_t heap_base_ = 0;  // the counter before this world's receiver
    outcome result_;
};

cv_clock::time_point sim_sender_port::now() { return at(world_.now()); }

sender_io sim_sender_port::send(const iovec* datagrams, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        world_.sent(index_, static_cast<const unsigned char*>(datagrams[i].iov_base), datagrams[i].iov_len);
    return {count, 0};
}

void sim_sender_port::wait(const sender_wait& what) { world_.waits(index_, what); }

void sim_sender_port::progress(const sender_totals& run) { world_.progress(index_, run); }

std::chrono::steady_clock::time_point sim_receiver_port::now() { return at(world_.now()); }

void sim_receiver_port::wait(std::chrono::seconds most) { world_.receiver_waits(most); }

std::span<const received_datagram> sim_receiver_port::receive() {
    metered off(heap_, false);
    batch_.clear();
    replies_.clear();
    while (batch_.size() < RECEIVER_BATCH && !queue.empty()) {
        batch_.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    for (std::size_t i = 0; i < batch_.size(); ++i) {
        const arrival& a = batch_[i];
        view_[i] = {reinterpret_cast<const char*>(a.bytes->data()), a.bytes->size(), &a.from.storage, a.from.length};
    }
    return {view_.data(), batch_.size()};
}

void sim_receiver_port::send_replies() {
    metered off(heap_, false);
    for (const answer& a : replies_) world_.reply(a.to, a.bytes, a.forged);
    replies_.clear();
}

void sim_receiver_port::say(const std::string& line) {
    metered off(heap_, false);
    world_.trace(line);
}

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
    if (s.receiver_restart >= 0)
        out += std::string(", receiver ") + (s.receiver_killed ? "killed" : "restarted") + " at " +
            std::to_string(s.receiver_restart / 1000) + " ms";
    if (s.disk_room >= 0) out += ", disk full at " + std::to_string(s.disk_room) + " bytes until the calm";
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
    outcome result;
    {
        world w(s, p, trace);
        result = w.run();
    }
    result.summary = summarize(s, p);
    if (s.check_speed) result.summary += ", speed checked";
    if (s.flood.numbered_streams > 0 || s.flood.original_senders > 0)
        result.summary += ", flooded by " + std::to_string(s.flood.numbered_streams) + " numbered streams and " +
            std::to_string(s.flood.original_senders) + " original-format senders";
    if (s.flood.keyed_hellos > 0)
        result.summary += ", flooded by " + std::to_string(s.flood.keyed_burst) + " keyed hellos at once, then " +
            std::to_string(s.flood.keyed_hellos) + " over " + std::to_string(s.flood.keyed_spread / 1000) + " ms";
    if (p.keyed() && s.adversary.active()) {
        char text[128];
        std::snprintf(text, sizeof text, ", an adversary injecting %.0f%%, replaying %.0f%%, altering %.0f%%",
                      s.adversary.inject * 100, s.adversary.replay * 100, s.adversary.alter * 100);
        result.summary += text;
    }
    return result;
}

}  // namespace sim
