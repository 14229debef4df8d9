// The relay program (tests/transfer/udp_relay.cpp) between one sender and a receiver: a network
// that drops, duplicates, delays and reorders datagrams, with a seed naming the pattern.
#pragma once

#include "cvtest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvtest {

// What the relay did, from its closing line.
struct RelayCounts {
    long forwarded = 0, dropped = 0, duplicated = 0, held = 0;
};

class FaultyRelay {
public:
    // Starts `program` toward the receiver on `to` with the relay's own options (`--drop 10` ...)
    // and reads the port it listens on.
    FaultyRelay(const std::string& program, uint16_t to, const std::vector<std::string>& options);

    // Where senders send, as a command-line argument; empty when the relay did not start.
    const std::string& port() const { return port_; }
    // Stops the relay; what it did, or nullopt (with its standard error in `err`) if it did not say.
    std::optional<RelayCounts> stop();
    const std::string& err() const { return process_.err(); }

private:
    Process process_;
    std::string port_;
};

}  // namespace cvtest
