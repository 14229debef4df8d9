// The server's loop with --senders, for one datagram of a batch: a keyed datagram is opened, the
// numbered receiver decides about what it holds, the text goes to the sender's output (NAME.txt
// with -o) and the reply is sealed; anything else gets no answer, and with -v a line, at most once
// a minute per address.
#pragma once

#include "keyed_receiver.h"
#include "numbered_streams.h"
#include "output_policy.h"
#include "peer_table.h"
#include "receiver_port.h"
#include "refused_senders.h"

#include <chrono>

class keyed_intake {
public:
    keyed_intake(keyed_receiver& keys, numbered_streams& streams, output_policy& out, peer_table& peers,
                 refused_senders& refused, receiver_port& port, bool files, bool verbose)
        : keys_(keys),
          streams_(streams),
          out_(out),
          peers_(peers),
          refused_(refused),
          port_(port),
          files_(files),
          verbose_(verbose) {}

    // Takes datagram `i` of the batch, `d`, which arrived at `now`; queues its reply.
    void take(std::size_t i, const received_datagram& d, std::chrono::steady_clock::time_point now);

private:
    keyed_receiver& keys_;
    numbered_streams& streams_;
    output_policy& out_;
    peer_table& peers_;
    refused_senders& refused_;
    receiver_port& port_;
    bool files_;
    bool verbose_;
};

// The output file of a keyed sender named `name` in the list: "NAME.txt".
std::string keyed_file_name(const std::string& name);
