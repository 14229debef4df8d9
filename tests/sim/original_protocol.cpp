// The original format in the simulator: corvel's chunk reader and sender step as corvel's loop
// drives them, and the server's receiver step and output policy as the server's loop drives them.
#include "protocol.h"

#include "chunk_reader.h"
#include "net.h"
#include "output_policy.h"
#include "receiver.h"
#include "sender.h"
#include "sender_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace sim {
namespace {

cv_clock::time_point at(time_us t) { return cv_clock::time_point(std::chrono::microseconds(t)); }

class original_sender : public sender_program {
public:
    original_sender(timed_input& input, bool regular_file)
        : input_(input), reader_(input, CV_MAX_CHUNK, regular_file ? 16 : 1) {}

    void start(sender_env& env) override { next_chunk(env); }

    void datagram(sender_env& env, const unsigned char* data, std::size_t length) override {
        // corvel receives into an 8-byte buffer: a longer datagram comes truncated.
        std::size_t got = std::min(length, CV_HEADER_SIZE);
        replies_.emplace_back(data, data + got);
        if (state_ == state::waiting) take_reply(env);
    }

    void timer(sender_env& env) override {
        if (state_ == state::reading) {
            next_chunk(env);
        } else if (state_ == state::waiting) {
            act(env, step_.received(nullptr, -1, at(env.now())));
        }
    }

    bool exited() const override { return state_ == state::done; }

private:
    enum class state { reading, waiting, done };

    void next_chunk(sender_env& env) {
        std::size_t length = 0;
        const unsigned char* chunk = nullptr;
        for (;;) {
            // corvel blocks in read() here; the world wakes it when the input has bytes or ends.
            if (!reader_.ready()) {
                state_ = state::reading;
                env.wake_at(input_.next_ready());
                return;
            }
            chunk = reader_.next(length);
            if (length == 0) {
                state_ = state::done;
                return;
            }
            // As corvel: a chunk with no fresh cut waits for more input, unless the input ended.
            if (length < CV_MAX_CHUNK && step_.fresh_length(chunk, length) == 0 && !reader_.at_end()) {
                reader_.give_back(length, true);
                continue;
            }
            break;
        }
        std::size_t take = step_.start_chunk(chunk, length);
        reader_.give_back(length - take);
        chunk_.assign(chunk, chunk + take);
        env.chunk_started(take);
        act(env, sender_action{sender_do::send});
    }

    void take_reply(sender_env& env) {
        std::vector<unsigned char> reply = std::move(replies_.front());
        replies_.pop_front();
        act(env, step_.received(reply.data(), static_cast<ssize_t>(reply.size()), at(env.now())));
    }

    void act(sender_env& env, sender_action a) {
        for (;;) {
            switch (a.what) {
            case sender_do::send:
                env.send(step_.header().data(), CV_HEADER_SIZE);
                env.send(chunk_.data(), chunk_.size());
                a = step_.sent(at(env.now()));
                break;
            case sender_do::wait:
                state_ = state::waiting;
                // A reply already in the socket's queue is read at once.
                if (!replies_.empty()) return take_reply(env);
                env.wake_at(env.now() + std::chrono::duration_cast<std::chrono::microseconds>(a.wait).count());
                return;
            case sender_do::next_chunk:
                env.chunk_acknowledged(chunk_.size());
                return next_chunk(env);
            case sender_do::give_up:  // no -w in the simulator
                state_ = state::waiting;
                return;
            }
        }
    }

    timed_input& input_;
    chunk_reader reader_;
    sender step_;
    state state_ = state::reading;
    std::vector<unsigned char> chunk_;
    std::deque<std::vector<unsigned char>> replies_;  // the socket's receive queue
};

class original_receiver : public receiver_program {
public:
    original_receiver(output_target& out, bool sync) : policy_(out, sync) {}

    void datagram(receiver_env& env, uint32_t from, const unsigned char* data, std::size_t length) override {
        receiver_action action = step_.step(received_from(from), data, length);
        if (action.outcome == receiver_outcome::accepted)
            policy_.deliver(env.output_name(from), action.write_data, action.write_length);
        policy_.commit();
        if (action.send_ack) env.reply(from, action.ack.data(), action.ack.size());
    }

private:
    receiver step_;
    output_policy policy_;
};

class original_protocol : public protocol {
public:
    const char* name() const override { return "original"; }
    std::size_t chunk_size() const override { return CV_MAX_CHUNK; }
    std::unique_ptr<sender_program> make_sender(timed_input& input, bool regular_file) override {
        return std::make_unique<original_sender>(input, regular_file);
    }
    std::unique_ptr<receiver_program> make_receiver(output_target& out, bool sync) override {
        return std::make_unique<original_receiver>(out, sync);
    }
};

}  // namespace

std::unique_ptr<protocol> make_original_protocol() { return std::make_unique<original_protocol>(); }

// For the protocols that mix the formats.
std::unique_ptr<sender_program> make_original_sender(timed_input& input, bool regular_file) {
    return std::make_unique<original_sender>(input, regular_file);
}
std::unique_ptr<receiver_program> make_original_receiver(output_target& out, bool sync) {
    return std::make_unique<original_receiver>(out, sync);
}

}  // namespace sim
