// The receiver's memory budget: one figure, decided at start (-m), that bounds everything the
// receiver holds for its senders (held chunks, streams, sender records, what their tables keep
// beside them), whatever arrives. Pure: no system calls, no clock.
//
// Each holder asks before it keeps something and gives the bytes back when it lets go:
//
//     memory_budget budget(64 << 20);
//     budget.add_reclaimer(numbered);                  // what may be dropped and sent again
//     if (!budget.take(host_of(from), cost, true)) refuse it: the sender resends later;
//     ...
//     budget.give_back(host_of(from), cost);
//
// Charges are per host (an IPv4 address, an IPv6 /64: what one party easily owns many of is one
// host), so the budget knows who holds most. When a charge does not fit, the host holding the most
// of what may be dropped (`reclaimable`: chunks held out of order, which their senders send again,
// and open streams, whose place is remembered) gives some up, as long as it holds more than the
// asking host would; never the asking host itself. So one host can fill only what nobody else
// wants, and a newcomer always gets room at the expense of the heaviest. What the receiver has
// acknowledged is never charged as reclaimable.
#pragma once

#include "sender_address.h"
#include "siphash.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// The default budget: what a small service can spare.
inline constexpr std::size_t RECEIVER_DEFAULT_MEMORY = std::size_t{64} << 20;
// The smallest budget -m takes: room for a few streams' windows and the fixed tables.
inline constexpr std::size_t RECEIVER_MIN_MEMORY = std::size_t{1} << 20;

// A host: the IPv4 address, or the first 64 bits of an IPv6 address (a subnet one party holds).
struct host_key {
    uint16_t family = 0;
    std::array<unsigned char, 8> bytes{};
    bool operator==(const host_key&) const = default;
    auto operator<=>(const host_key&) const = default;
};
host_key cv_host_of(const sender_address& address);

// Keyed per process (SipHash), since a sender of the original format may forge its host.
struct host_hash {
    siphash_key key{};
    std::size_t operator()(const host_key& h) const;
};

// Something that holds reclaimable memory for hosts and can give some of it up.
class budget_reclaimer {
public:
    virtual ~budget_reclaimer() = default;
    // Drops one thing `host` holds (it calls give_back for it) and returns the bytes freed;
    // 0 when it holds nothing it may drop.
    virtual std::size_t reclaim(const host_key& host) = 0;
};

class memory_budget {
public:
    // `key` keys the table of hosts (and the tables of the holders that use hash_function()).
    explicit memory_budget(std::size_t limit = RECEIVER_DEFAULT_MEMORY, const siphash_key& key = {})
        : limit_(limit), hosts_(16, host_hash{key}) {}
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    // Charges `bytes` to `host` if they fit, first having heavier hosts give up what they may
    // drop. False: nothing is charged, and the caller keeps nothing.
    bool take(const host_key& host, std::size_t bytes, bool reclaimable);
    // Returns a charge of take().
    void give_back(const host_key& host, std::size_t bytes, bool reclaimable);
    // Sets `bytes` aside for a table of fixed size; false when the budget cannot hold them.
    bool set_aside(std::size_t bytes);

    void add_reclaimer(budget_reclaimer& r) { reclaimers_.push_back(&r); }
    void remove_reclaimer(budget_reclaimer& r) { std::erase(reclaimers_, &r); }

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_; }
    std::size_t held_by(const host_key& host) const;
    std::size_t hosts() const { return hosts_.size(); }
    host_hash hash_function() const { return hosts_.hash_function(); }

    // What the budget's own entry for a host costs: a node in each of its two tables.
    static constexpr std::size_t kHostCost = 160;

private:
    struct weight {
        std::size_t total = 0;
        std::size_t reclaimable = 0;
    };
    // Frees reclaimable memory of hosts heavier than `host` would be until `needed` bytes are free.
    bool make_room(const host_key& host, std::size_t needed, std::size_t after);
    void reweigh(const host_key& host, const weight& before, const weight& after);

    std::size_t limit_;
    std::size_t used_ = 0;
    std::unordered_map<host_key, weight, host_hash> hosts_;
    std::set<std::pair<std::size_t, host_key>> by_reclaimable_;  // hosts that hold any, lightest first
    std::vector<budget_reclaimer*> reclaimers_;
};

// Parses -m's SIZE: a number of bytes with an optional suffix k, M or G (powers of 1024, either
// case). False for anything else, and for sizes that do not fit.
bool cv_parse_memory_size(const char* text, std::size_t& bytes);
