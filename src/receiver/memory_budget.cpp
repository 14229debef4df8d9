/*
 * Keeps one running total of charged bytes under a fixed limit, with a weight per host. A charge
 * that does not fit makes room through the registered reclaimers, which call back into give_back()
 * while the charge is still in progress. Two tables move together: the hash table of weights, and
 * a set ordered by reclaimable bytes that finds the heaviest host. used_ never exceeds limit_, so
 * limit_ - used_ cannot wrap.
 */
#include "memory_budget.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

host_key cv_host_of(const sender_address& address) {
    host_key h;
    h.family = address.family;
    // IPv4: its 4 bytes; IPv6: its /64; anything else: one host for all.
    std::size_t length = address.family == AF_INET ? 4 : address.family == AF_INET6 ? 8 : 0;
    // The bytes not copied stay zero, so equal hosts compare and hash alike.
    std::memcpy(h.bytes.data(), address.bytes.data(), length);
    return h;
}

std::size_t host_hash::operator()(const host_key& h) const {
    unsigned char in[10];
    std::memcpy(in, &h.family, 2);
    std::memcpy(in + 2, h.bytes.data(), 8);
    return static_cast<std::size_t>(cv_siphash24(key, in, sizeof in));
}

std::size_t memory_budget::held_by(const host_key& host) const {
    auto at = hosts_.find(host);
    return at == hosts_.end() ? 0 : at->second.total;
}

bool memory_budget::set_aside(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
}

void memory_budget::reweigh(const host_key& host, const weight& before, const weight& after) {
    // The set is ordered by weight, so the old pair must be found by its old figure.
    if (before.reclaimable > 0) by_reclaimable_.erase({before.reclaimable, host});
    if (after.reclaimable > 0) by_reclaimable_.insert({after.reclaimable, host});
}

bool memory_budget::make_room(const host_key& host, std::size_t needed, std::size_t after) {
    while (limit_ - used_ < needed) {
        // The heaviest host other than the asking one, if it would still be heavier.
        auto heaviest = by_reclaimable_.rbegin();
        if (heaviest != by_reclaimable_.rend() && heaviest->second == host) ++heaviest;
        // Strictly heavier: if the asking host would hold 300, a host at 300 keeps its bytes and
        // one at 301 gives some up. Equal hosts thus do not evict each other in turn.
        if (heaviest == by_reclaimable_.rend() || heaviest->first <= after) return false;
        // A copy, since reclaiming reweighs the victim and erases the set node it came from.
        const host_key victim = heaviest->second;
        std::size_t freed = 0;
        for (budget_reclaimer* r : reclaimers_)
            if ((freed = r->reclaim(victim)) > 0) break;
        if (freed == 0) return false;  // a reclaimer's account is out of step: nothing to drop
    }
    return true;
}

bool memory_budget::take(const host_key& host, std::size_t bytes, bool reclaimable) {
    auto at = hosts_.find(host);
    const std::size_t entry = at == hosts_.end() ? kHostCost : 0;
    // Keeps bytes + entry from wrapping round to a small sum that would fit.
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return false;
    const std::size_t had = at == hosts_.end() ? 0 : at->second.reclaimable;
    if (!make_room(host, bytes + entry, had + (reclaimable ? bytes : 0))) return false;
    // Reclaiming may have changed the table, but never the asking host's entry.
    weight& w = hosts_[host];
    const weight before = w;
    w.total += bytes;
    if (reclaimable) w.reclaimable += bytes;
    used_ += bytes + entry;
    reweigh(host, before, w);
    return true;
}

void memory_budget::give_back(const host_key& host, std::size_t bytes, bool reclaimable) {
    auto at = hosts_.find(host);
    if (at == hosts_.end()) return;
    weight& w = at->second;
    const weight before = w;
    w.total -= std::min(bytes, w.total);
    if (reclaimable) w.reclaimable -= std::min(bytes, w.reclaimable);
    used_ -= std::min(bytes, used_);
    // Before the erase below, which ends w's life.
    reweigh(host, before, w);
    if (w.total == 0) {
        hosts_.erase(at);
        used_ -= std::min(kHostCost, used_);
    }
}

bool cv_parse_memory_size(const char* text, std::size_t& bytes) {
    // strtoull would skip spaces and accept a sign, turning "-1" into a huge value.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0) return false;
    unsigned shift = 0;
    switch (*end) {
    case '\0':
        break;
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return false;
    }
    if (*end != '\0' && end[1] != '\0') return false;
    // Checked before shifting, which would silently lose high bits. "64M" gives 64 << 20 =
    // 67108864.
    if (value > (std::numeric_limits<std::size_t>::max() >> shift)) return false;
    bytes = static_cast<std::size_t>(value) << shift;
    return true;
}
