// The server's loop: each turn takes the batch of datagrams its wait found, decides each (the
// allow list first, then the numbered side, then the original format's step), writes what they
// bring, syncs (with --sync), and only then sends the batch's replies; it looks for silent
// streams after the batch, and answers the signals' requests. It makes no system call itself: it
// works through a receiver_port. A numbered stream gets one acknowledgement per batch (with its
// ranges), the last: it says all that the earlier ones of the batch would have said, and a busy
// receiver sends as many fewer.
//
//     serve_loop loop(options, port, seed);
//     while (loop.turn()) port.wait(NUMBERED_EXPIRE_PERIOD);
#pragma once

#include "allow_list.h"
#include "keyed_intake.h"
#include "keyed_receiver.h"
#include "memory_budget.h"
#include "numbered_output.h"
#include "numbered_streams.h"
#include "output_policy.h"
#include "receiver.h"
#include "receiver_port.h"
#include "refused_senders.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct serve_options {
    const allow_list* allowed = nullptr;  // null: everybody
    bool files = false;                   // -o: one output per sender, named by its address; else the one output ""
    bool sync = false;                    // --sync
    bool verbose = false;                 // -v
    // -k with --senders: only keyed senders are taken, each to the output named after it
    // (NAME.txt with -o); SIGHUP calls reread_senders.
    keyed_receiver* keys = nullptr;
    std::function<void()> reread_senders{};
    std::size_t memory = RECEIVER_DEFAULT_MEMORY;  // -m: all the steps may hold for senders
    // The numbered welcome tokens' key, and the key of the tables of senders, streams and hosts
    // (the server draws each from the system); none: from the seed.
    std::optional<siphash_key> secret;
    std::optional<siphash_key> table_key;
};

class serve_loop {
public:
    // `seed` makes the keys `options` does not give, so that the simulator replays a run.
    serve_loop(const serve_options& options, receiver_port& port, uint64_t seed);

    // One batch, written and acknowledged. False once a signal asked the receiver to stop: the
    // batch in hand was handled first.
    bool turn();

    // Runs turns, waiting between them, until a signal asks it to stop.
    void run();

    // What SIGUSR1 and SIGHUP ask for: the senders' lines, the files of -o opened again.
    void answer(const receiver_requests& asked, std::chrono::steady_clock::time_point now);

private:
    void take_numbered(std::size_t i, const numbered_receiver_action& a);
    // Queues the batch's last acknowledgement of each numbered stream.
    void send_acks();
    void take_original(std::size_t i, const sender_address& from, const void* data, std::size_t length,
                       std::chrono::steady_clock::time_point now);

    serve_options options_;
    receiver_port& port_;
    output_policy out_;
    memory_budget budget_;  // before the steps that charge it
    receiver decide_;
    numbered_streams streams_;
    refused_senders refused_;
    std::optional<keyed_intake> keyed_;
    std::chrono::steady_clock::time_point swept_{};  // when silent senders were last looked for
    struct pending_ack {
        std::size_t i;  // the datagram it answers
        uint64_t stream;
        std::array<unsigned char, NUMBERED_MAX_CONTROL> ack;
        std::array<unsigned char, NUMBERED_MAX_RANGES_DATAGRAM> ranges;
        std::size_t ranges_length;
    };
    std::vector<pending_ack> acks_;  // this batch's, one per stream
};
