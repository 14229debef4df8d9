// The attacker of the keyed mode's scenarios (sim.h, adversary_plan): it sees every datagram that
// reaches the receiver or a sender, and answers some with datagrams of its own, forged, replayed or
// altered. It holds every public key, no private key the receiver lists, and its own key pair,
// which the receiver does not list. The world delivers what it sends like any other datagram; the
// verdicts then say whether any of it got a byte written, a sender stuck or the receiver's memory
// grown.
#pragma once

#include "sim.h"

#include "noise.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

struct forged_datagram {
    bool to_receiver = true;  // else toward sender `endpoint`
    uint32_t endpoint = 0;    // toward the receiver: the source it shows (an honest sender's or its own)
    time_us delay = 0;
    std::vector<unsigned char> bytes;
};

class adversary {
public:
    // `senders`: the honest endpoints are 1 to senders; its own start at kFirstStranger.
    adversary(const adversary_plan& plan, uint64_t seed, const noise::key& receiver_public, uint32_t senders);
    ~adversary();

    // A datagram from `endpoint` reached the receiver (to_receiver), or reached sender `endpoint`:
    // the adversary keeps it, and may replay it or one kept before; appends what it sends to `out`.
    void saw(bool to_receiver, uint32_t endpoint, const std::vector<unsigned char>& bytes,
             std::vector<forged_datagram>& out);
    // A datagram leaves for the receiver (from `endpoint`) or for sender `endpoint`: the
    // adversary may forge one, or alter this one (or one kept), and what it makes may arrive first.
    void passing(bool to_receiver, uint32_t endpoint, const std::vector<unsigned char>& bytes,
                 std::vector<forged_datagram>& out);

    // What it sent, by kind, for the summary.
    uint64_t injected() const { return injected_; }
    uint64_t replayed() const { return replayed_; }
    uint64_t altered() const { return altered_; }

private:
    struct seen {
        uint32_t endpoint;
        std::vector<unsigned char> bytes;
    };
    // What reached one side: a sample of everything, and every handshake kept apart so that old
    // ones stay to be replayed.
    struct store {
        std::vector<seen> any;
        std::vector<seen> handshakes;
    };

    void keep(store& s, uint32_t endpoint, const std::vector<unsigned char>& bytes);
    const seen* pick(const store& s);
    std::vector<unsigned char> forge(bool to_receiver);
    std::vector<unsigned char> alter(bool to_receiver, std::vector<unsigned char> bytes);
    uint32_t source();  // an honest sender's endpoint or its own
    uint32_t target();  // an honest sender's
    time_us delay();
    std::vector<unsigned char> noise_bytes(std::size_t n);

    adversary_plan plan_;
    rng random_;
    noise::key mac1_key_;
    std::vector<unsigned char> outsider_hello_;  // a true hello from the adversary's own key
    uint32_t senders_;
    store at_receiver_;
    store at_senders_;
    uint64_t injected_ = 0;
    uint64_t replayed_ = 0;
    uint64_t altered_ = 0;
};

}  // namespace sim
