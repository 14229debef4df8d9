#include "serve_loop.h"

#include "sender_address.h"
#include "sender_stats.h"

#include <algorithm>
#include <random>
#include <string>

namespace {

// The tables' key when the caller gives none: from the seed, so that a run replays.
siphash_key table_key_of(const serve_options& options, uint64_t seed) {
    if (options.table_key) return *options.table_key;
    std::mt19937_64 random(seed ^ 0x9E3779B97F4A7C15ull);
    return cv_drawn_siphash_key(random);
}

}  // namespace

serve_loop::serve_loop(const serve_options& options, receiver_port& port, uint64_t seed)
    : options_(options),
      port_(port),
      out_(port.output(), options.sync),
      budget_(options.memory, table_key_of(options, seed)),
      decide_(RECEIVER_MAX_STRANGERS, &budget_, budget_.hash_function().key),
      streams_(seed, &budget_, options.secret, budget_.hash_function().key) {
    // Streams an earlier life wrote to the files of -o resume where their files end.
    for (const resume_stream& s : port.output().recovered()) streams_.remember(s);
    if (options.keys != nullptr)
        keyed_.emplace(*options.keys, streams_, out_, decide_.peers(), refused_, port, options.files, options.verbose);
}

void serve_loop::run() {
    while (turn()) port_.wait(NUMBERED_EXPIRE_PERIOD);
}

void serve_loop::answer(const receiver_requests& asked, std::chrono::steady_clock::time_point now) {
    if (asked.report)
        for (const std::string& line : cv_sender_report(decide_.peers(), streams_.report(), now)) port_.say(line);
    if (asked.reopen) port_.reopen();
    if (asked.reopen && options_.reread_senders) options_.reread_senders();
}

bool serve_loop::turn() {
    // A signal, the time-out or a failure takes no datagram, so there is nothing to decide.
    const std::span<const received_datagram> batch = port_.receive();
    // One reading of the clock per batch is close enough for "last heard".
    const auto now = port_.now();
    const receiver_requests asked = port_.requests();
    answer(asked, now);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const received_datagram& d = batch[i];
        // Before the step: a stranger gets no answer and leaves no trace in the table.
        if (options_.allowed != nullptr && !options_.allowed->allows(*d.from)) {
            if (options_.verbose && refused_.worth_a_line(*d.from, now))
                port_.say("refused sender " + cv_sender_label(*d.from));
            continue;
        }
        if (keyed_) {
            keyed_->take(i, d, now);
            continue;
        }
        const sender_address from = cv_sender_address(*d.from, d.fromlen);
        decide_.peers().heard(from, now);
        if (const numbered_receiver_action* a = streams_.step(from, d.data, d.length, RECEIVER_DATAGRAM_ROOM, now))
            take_numbered(i, *a);
        else take_original(i, from, d.data, d.length, now);
    }
    // Written (and with --sync on disk), then acknowledged.
    out_.commit();
    send_acks();
    port_.send_replies();
    for (const std::string& line : streams_.expire(now))
        if (options_.verbose) port_.say(line);
    if (options_.keys != nullptr) options_.keys->expire(now);
    // Senders silent for a minute are forgotten, looked for as often as silent streams.
    if (now - swept_ >= NUMBERED_EXPIRE_PERIOD) {
        decide_.peers().forget_silent(now);
        swept_ = now;
    }
    return !asked.stop;
}

void serve_loop::take_numbered(std::size_t i, const numbered_receiver_action& a) {
    if (options_.verbose && a.started) port_.say("new stream from " + cv_sender_label(*a.sender));
    if (a.sender != nullptr)
        cv_write_numbered(out_, streams_, a, options_.files ? cv_sender_file_name(*a.sender) : std::string());
    if (options_.verbose && a.ended) port_.say(numbered_ended_line(a));
    const bool ack = a.outcome == numbered_outcome::written || a.outcome == numbered_outcome::held ||
                     a.outcome == numbered_outcome::again;
    if (ack && a.reply_length == NUMBERED_MAX_CONTROL) {
        auto at = std::find_if(acks_.begin(), acks_.end(), [&](const pending_ack& p) { return p.stream == a.stream; });
        if (at == acks_.end()) at = acks_.insert(acks_.end(), pending_ack{});
        at->i = i;
        at->stream = a.stream;
        at->ack = a.reply;
        at->ranges = a.ranges;
        at->ranges_length = a.ranges_length;
        return;
    }
    if (a.reply_length > 0) port_.reply(i, a.reply.data(), a.reply_length);
}

void serve_loop::send_acks() {
    for (const pending_ack& p : acks_) {
        port_.reply(p.i, p.ack.data(), p.ack.size());
        if (p.ranges_length > 0) port_.reply(p.i, p.ranges.data(), p.ranges_length);
    }
    acks_.clear();
}

void serve_loop::take_original(std::size_t i, const sender_address& from, const void* data, std::size_t length,
                               std::chrono::steady_clock::time_point now) {
    receiver_action action = decide_.step(from, data, length, now);
    if (action.outcome == receiver_outcome::accepted) {
        if (options_.verbose && action.new_sender) port_.say("new sender " + cv_sender_label(from));
        else if (options_.verbose && action.new_stream) port_.say("new stream from " + cv_sender_label(from));
        // With -o each sender has its own output, named after its address. One that refuses
        // the chunk leaves it unacknowledged, and its sender as before it.
        if (!out_.deliver(options_.files ? cv_sender_file_name(from) : std::string(), action.write_data,
                          action.write_length)) {
            decide_.unaccept();
            return;
        }
        decide_.peers().wrote(from, action.write_length, now);
    }
    if (action.send_ack) port_.reply(i, action.ack.data(), action.ack.size());
}
