// The numbered format in the simulator: corvel -n's loop around the numbered sender step, and the
// server's receiver of both formats (a datagram the numbered side does not take goes to the
// original step), as their loops drive them. Three protocols:
//   "numbered"    every sender speaks the numbered format;
//   "mixed"       runs alternate between the two formats, all into one receiver of both;
//   "unanswered"  numbered senders toward a receiver that speaks only the original format: nothing
//                 may be written, and every sender must stop by itself.
#include "protocol.h"

#include "chunk_reader.h"
#include "net.h"
#include "numbered_feed.h"
#include "numbered_sender.h"
#include "numbered_streams.h"
#include "output_policy.h"
#include "receiver.h"
#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace sim {

std::unique_ptr<sender_program> make_original_sender(timed_input& input, bool regular_file);
std::unique_ptr<receiver_program> make_original_receiver(output_target& out, bool sync);

namespace {

cv_clock::time_point at(time_us t) { return cv_clock::time_point(std::chrono::microseconds(t)); }

uint64_t big_endian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

class numbered_sender_run : public sender_program {
public:
    numbered_sender_run(timed_input& input, bool regular_file, uint64_t stream)
        : input_(input), reader_(input, NUMBERED_MAX_PAYLOAD, regular_file ? 16 : 1), step_(stream, limits()) {}

    void start(sender_env& env) override { turn(env); }

    void datagram(sender_env& env, const unsigned char* data, std::size_t length) override {
        if (over_) return;
        step_.received(data, length, at(env.now()));
        turn(env);
    }

    void timer(sender_env& env) override { turn(env); }

    bool exited() const override { return exited_; }

private:
    static numbered_sender_limits limits() {
        numbered_sender_limits l;
        l.give_up_after.reset();  // no -w in the simulator
        return l;
    }

    // One turn of corvel's loop: input while there is room, every send the step asks for, then
    // the wait (for a reply, the timer, or input when the step wants it).
    void turn(sender_env& env) {
        if (over_) return;
        numbered_feed(step_, reader_);  // the simulated input never fails
        numbered_sender_action a;
        for (;;) {
            a = step_.next(at(env.now()), buffer_);
            if (a.what != numbered_sender_do::send) break;
            note_sent(env);
            env.send(buffer_, a.length);
        }
        note_acknowledged(env);
        switch (a.what) {
        case numbered_sender_do::done:
            exited_ = over_ = true;
            return;
        case numbered_sender_do::give_up:
        case numbered_sender_do::unanswered:
            over_ = true;  // exits non-zero
            return;
        case numbered_sender_do::send:
        case numbered_sender_do::wait:
            break;
        }
        time_us wake = a.wait ? env.now() + std::chrono::duration_cast<std::chrono::microseconds>(*a.wait).count()
                              : INT64_MAX;
        // corvel's poll also wakes for input while the step wants it.
        if (step_.wants_input() && !reader_.ready()) wake = std::min(wake, input_.next_ready());
        if (wake != INT64_MAX) env.wake_at(std::max(wake, env.now()));
    }

    // A data datagram's first sending starts its chunk, for the world's count.
    void note_sent(sender_env& env) {
        if (buffer_[5] != static_cast<unsigned char>(numbered_type::data)) return;
        uint64_t number = big_endian(buffer_ + 24, 8);
        if (number != started_) return;
        std::size_t length = big_endian(buffer_ + 32, 2);
        ++started_;
        unacknowledged_.push_back(length);
        env.chunk_started(length);
    }

    void note_acknowledged(sender_env& env) {
        while (acknowledged_ < step_.totals().chunks && !unacknowledged_.empty()) {
            env.chunk_acknowledged(unacknowledged_.front());
            unacknowledged_.pop_front();
            ++acknowledged_;
        }
    }

    timed_input& input_;
    chunk_reader reader_;
    numbered_sender step_;
    unsigned char buffer_[NUMBERED_MAX_DATAGRAM];
    uint64_t started_ = 0;
    uint64_t acknowledged_ = 0;
    std::deque<std::size_t> unacknowledged_;
    bool over_ = false;
    bool exited_ = false;
};

uint32_t endpoint_of(const sender_address& address) { return ntohs(address.port) - 40000u; }

// Chunks written by the receivers of a run, across the receiver's restarts. A receiver keeps
// nothing across a restart: the chunks it wrote whose acknowledgements had not reached their sender
// (at most a window) are written again by the next one. Such a chunk, with the same bytes as before,
// is what the format allows after a restart and is not passed on to the output; a chunk written
// twice by one receiver, or with other bytes, is passed on, for the verdict to find.
//
// Original-format chunks are left to the world, which lets the first chunk a restarted receiver
// writes repeat its predecessor's last one; the ledger says when that can be so: the write is of
// the original format, and so was the predecessor's last write to that output.
class restart_ledger {
public:
    // A receiver starts: the chunks written so far are its predecessors'.
    void receiver_started() {
        ++life_;
        format_before_ = format_;
    }

    // The receiver is about to write to output `name`, in the numbered format or the original.
    void writing(const std::string& name, bool numbered) {
        writing_numbered_ = numbered;
        format_[name] = numbered;
    }

    bool may_repeat_after_restart(const std::string& name) const {
        auto before = format_before_.find(name);
        return !writing_numbered_ && before != format_before_.end() && !before->second;
    }

    // True when chunk `number` of `stream` with these bytes may be written: not a repeat of a
    // predecessor's write.
    bool fresh(uint64_t stream, uint64_t number, std::string_view bytes) {
        auto [at, added] = written_.try_emplace({stream, number}, entry{std::hash<std::string_view>()(bytes), life_});
        if (added) return true;
        bool repeat = at->second.life < life_ && at->second.hash == std::hash<std::string_view>()(bytes);
        at->second.life = life_;
        return !repeat;
    }

private:
    struct entry {
        std::size_t hash;
        uint64_t life;
    };
    std::map<std::pair<uint64_t, uint64_t>, entry> written_;
    uint64_t life_ = 0;
    std::map<std::string, bool> format_;  // output name: last written in the numbered format
    std::map<std::string, bool> format_before_;  // the same, when the receiver last started
    bool writing_numbered_ = false;
};

// The server's per-datagram work as its loop does it: the numbered side first, then the original
// step; writes through the output policy, committed before the reply, as for a batch of one.
class both_formats_receiver : public receiver_program {
public:
    both_formats_receiver(output_target& out, bool sync, uint64_t seed, restart_ledger& ledger)
        : policy_(out, sync), streams_(seed), ledger_(ledger) {
        ledger_.receiver_started();
    }

    void datagram(receiver_env& env, uint32_t from, const unsigned char* data, std::size_t length) override {
        const sender_address address = received_from(from);
        const auto now = numbered_clock::time_point(std::chrono::microseconds(env.now()));
        // The server looks for silent streams every second, whatever arrives: by the time a
        // datagram comes after a long silence, its stream has been forgotten.
        streams_.expire(now);
        // The senders' figures are kept in the original step's table, for both formats: a numbered
        // sender's writes give it a record there, which the original rules then see.
        original_.peers().heard(address, now);
        if (const numbered_receiver_action* a = streams_.step(address, data, length, CV_RECV_BUFFER, now)) {
            deliver(env, *a, data, length, now);
            policy_.commit();
            if (a->reply_length > 0) env.reply(from, a->reply.data(), a->reply_length);
        } else {
            receiver_action action = original_.step(address, data, length);
            if (action.outcome == receiver_outcome::accepted) {
                ledger_.writing(env.output_name(from), false);
                policy_.deliver(env.output_name(from), action.write_data, action.write_length);
                original_.peers().wrote(address, action.write_length, now);
            }
            policy_.commit();
            if (action.send_ack) env.reply(from, action.ack.data(), action.ack.size());
        }
    }

private:
    // The writes are consecutive chunks from the datagram's number on (an empty chunk, only ever
    // the last, is not among them): their numbers, for the ledger.
    void deliver(receiver_env& env, const numbered_receiver_action& a, const unsigned char* data, std::size_t length,
                 numbered_clock::time_point now) {
        if (a.writes.empty()) return;
        numbered_datagram d;
        numbered_decode(data, length, d);
        uint64_t number = d.number;  // data at `next`, or a hello's `first`: the first chunk written
        const std::string name = env.output_name(endpoint_of(*a.sender));
        for (const numbered_write& w : a.writes) {
            std::string_view bytes(reinterpret_cast<const char*>(w.data), w.length);
            if (ledger_.fresh(d.stream, number, bytes)) {
                ledger_.writing(name, true);
                policy_.deliver(name, bytes.data(), bytes.size());
            }
            original_.peers().wrote(*a.sender, w.length, now);
            ++number;
        }
    }

    output_policy policy_;
    numbered_streams streams_;
    receiver original_;
    restart_ledger& ledger_;
};

enum class mix { numbered, mixed, unanswered };

class numbered_protocol : public protocol {
public:
    explicit numbered_protocol(mix m) : mix_(m) {}

    const char* name() const override {
        return mix_ == mix::numbered ? "numbered" : mix_ == mix::mixed ? "mixed" : "unanswered";
    }
    // Full chunks of the original format: the numbered format's payload is shorter, so they are cut.
    std::size_t chunk_size() const override { return mix_ == mix::numbered ? NUMBERED_MAX_PAYLOAD : CV_MAX_CHUNK; }
    // In "mixed", half the runs are of the original format, which stops at a zero byte.
    bool any_bytes() const override { return mix_ != mix::mixed; }

    std::unique_ptr<sender_program> make_sender(timed_input& input, bool regular_file) override {
        // Runs alternate in the order they start, so every address sees both formats in turn.
        if (mix_ == mix::mixed && runs_++ % 2 == 1) return make_original_sender(input, regular_file);
        return std::make_unique<numbered_sender_run>(input, regular_file, ++streams_ * 0x9E3779B97F4A7C15ull);
    }

    std::unique_ptr<receiver_program> make_receiver(output_target& out, bool sync) override {
        if (mix_ == mix::unanswered) return make_original_receiver(out, sync);
        return std::make_unique<both_formats_receiver>(out, sync, ++receivers_, ledger_);
    }

    bool may_repeat_after_restart(const std::string& name) const override {
        return mix_ == mix::unanswered || ledger_.may_repeat_after_restart(name);
    }

private:
    mix mix_;
    uint64_t runs_ = 0;
    uint64_t streams_ = 0;
    uint64_t receivers_ = 0;
    restart_ledger ledger_;
};

}  // namespace

std::unique_ptr<protocol> make_numbered_protocol() { return std::make_unique<numbered_protocol>(mix::numbered); }
std::unique_ptr<protocol> make_mixed_protocol() { return std::make_unique<numbered_protocol>(mix::mixed); }
std::unique_ptr<protocol> make_unanswered_protocol() { return std::make_unique<numbered_protocol>(mix::unanswered); }

}  // namespace sim
