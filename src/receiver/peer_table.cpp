#include "peer_table.h"

#include <algorithm>

namespace {

// Room for `entries`: at least twice as many slots, so that probe runs stay short.
std::size_t slots_for(std::size_t entries) {
    std::size_t slots = 64;
    while (slots < 2 * entries) slots *= 2;
    return slots;
}

}  // namespace

peer_table::peer_table(std::size_t max_strangers, memory_budget* budget, const std::optional<siphash_key>& key)
    : key_(key ? *key : cv_random_siphash_key()),
      slots_(slots_for(RECEIVER_INITIAL_CLIENTS)),
      max_strangers_(std::max<std::size_t>(max_strangers, 1)) {
    const std::size_t limit = budget ? budget->limit() : RECEIVER_DEFAULT_MEMORY;
    max_records_ = std::max<std::size_t>(limit / 4 / RECORD_COST, RECEIVER_INITIAL_CLIENTS);
    const std::size_t strangers = max_strangers_ * (sizeof(stranger) + 4 * sizeof(int32_t));
    max_late_ = limit / 16 / LATE_COST;
    if (budget) budget->set_aside(max_records_ * RECORD_COST + strangers + max_late_ * LATE_COST);
    VEC_INIT(clients_, RECEIVER_INITIAL_CLIENTS);
}

peer_table::~peer_table() {
    for (int32_t i = 0; i < clients_.index; ++i) delete clients_.list[i].memory.late;
    VEC_DESTROY(clients_);
}

uint32_t cv_clock_ms(std::chrono::steady_clock::time_point t) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

namespace {

constexpr uint32_t kLateMs = std::chrono::milliseconds(CV_LATE_MEMORY).count();

}  // namespace

bool late_chunks::holds(uint32_t fingerprint, uint32_t now_ms) const {
    // One pass over the whole array, which the compiler runs several lanes at a time (a fixed
    // count lets it), then the match's age; unused entries are only ever matched here.
    unsigned any = 0;
    for (uint32_t f : fingerprints) any |= f == fingerprint;
    if (!any) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (fingerprints[i] == fingerprint && now_ms - at_ms[i] < kLateMs) return true;
    return false;
}

void late_chunks::remember(uint32_t fingerprint, uint32_t now_ms) {
    fingerprints[next] = fingerprint;
    at_ms[next] = now_ms;
    newest_ms = now_ms;
    next = (next + 1) % CV_LATE_CHUNKS;
    if (count < CV_LATE_CHUNKS) ++count;
}

void late_chunks::forget_last() {
    if (count == 0) return;
    next = (next + CV_LATE_CHUNKS - 1) % CV_LATE_CHUNKS;
    fingerprints[next] = 0;
    at_ms[next] = newest_ms - kLateMs;  // no longer within the memory, whatever its fingerprint
    if (count < CV_LATE_CHUNKS) --count;
}

bool late_chunks::stale(uint32_t now_ms) const { return count == 0 || now_ms - newest_ms >= kLateMs; }

bool peer_table::remember_late(client& record, uint32_t fingerprint, std::chrono::steady_clock::time_point now) {
    peer_memory& memory = record.memory;
    const uint32_t ms = cv_clock_ms(now);
    if (memory.late == nullptr) {
        // Only a sender with more chunks than its ring, within the share of the budget.
        if (memory.recent.size() < CV_RECENT_CHUNKS || late_used_ >= max_late_) return false;
        memory.late = new late_chunks;
        ++late_used_;
        // The ring's chunks, this one last, leave it from now on.
        for (std::size_t i = 0; i < memory.recent.size(); ++i) memory.late->remember(memory.recent[i], ms);
        return true;
    }
    memory.late->remember(fingerprint, ms);
    return true;
}

bool peer_table::holds_late(const client& record, uint32_t fingerprint,
                            std::chrono::steady_clock::time_point now) const {
    return record.memory.late != nullptr && record.memory.late->holds(fingerprint, cv_clock_ms(now));
}

void peer_table::forget_late(std::chrono::steady_clock::time_point now) {
    const uint32_t ms = cv_clock_ms(now);
    for (int32_t i = 0; i < clients_.index; ++i) {
        late_chunks*& late = clients_.list[i].memory.late;
        if (late == nullptr || !late->stale(ms)) continue;
        delete late;
        late = nullptr;
        --late_used_;
    }
}

const sender_address& peer_table::key(int32_t entry) const {
    return entry > 0 ? clients_.list[entry - 1].remote_addr : strangers_[static_cast<std::size_t>(-entry - 1)].address;
}

std::size_t peer_table::slot_of(const sender_address& address) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t at = home(address);
    while (slots_[at] != 0 && !(key(slots_[at]) == address)) at = (at + 1) & mask;
    return at;
}

void peer_table::insert(int32_t entry) {
    std::size_t entries = static_cast<std::size_t>(clients_.index) + stranger_count_;
    if (slots_for(entries) > slots_.size()) {
        // Twice the slots; every entry takes its place again (records and strangers never move).
        std::vector<int32_t> old(slots_for(entries), 0);
        old.swap(slots_);
        for (int32_t e : old)
            if (e != 0) slots_[slot_of(key(e))] = e;
    }
    slots_[slot_of(key(entry))] = entry;
}

void peer_table::erase(std::size_t at) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t next = (at + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
        // The entry at `next` may fill the hole at `at` only if its home is not in (at, next]:
        // otherwise a lookup starting from its home would stop at the hole before reaching it.
        std::size_t h = home(key(slots_[next]));
        bool stays = at < next ? (h > at && h <= next) : (h > at || h <= next);
        if (stays) continue;
        slots_[at] = slots_[next];
        at = next;
    }
    slots_[at] = 0;
}

int32_t peer_table::find(const sender_address& address) {
    if (last_ >= 0 && clients_.list[last_].remote_addr == address) return last_;
    int32_t entry = slots_[slot_of(address)];
    return entry > 0 ? last_ = entry - 1 : -1;
}

int32_t peer_table::add(const sender_address& address, std::chrono::steady_clock::time_point now) {
    // A stranger becomes a sender: its waiting header, if any, is no longer a stranger's.
    take_stranger_header(address);
    if (static_cast<std::size_t>(clients_.index) >= max_records_) return -1;
    client record{};
    record.remote_addr = address;
    record.last_acked = 0;
    record.last_heard = now;
    VEC_PUSH(clients_, record);
    int32_t position = clients_.index - 1;
    insert(position + 1);
    return last_ = position;
}

void peer_table::heard(const sender_address& address, std::chrono::steady_clock::time_point now) {
    int32_t position = find(address);
    if (position >= 0) clients_.list[position].last_heard = now;
}

void peer_table::wrote(const sender_address& address, std::size_t bytes, std::chrono::steady_clock::time_point now) {
    int32_t position = find(address);
    if (position < 0) return;
    client& record = clients_.list[position];
    record.bytes_written += bytes;
    ++record.chunks_written;
    record.last_heard = now;
}

void peer_table::remove(int32_t position) {
    if (late_chunks* late = clients_.list[position].memory.late) {
        delete late;
        --late_used_;
    }
    erase(slot_of(clients_.list[position].remote_addr));
    const int32_t last = clients_.index - 1;
    if (position != last) {
        clients_.list[position] = clients_.list[last];
        slots_[slot_of(clients_.list[position].remote_addr)] = position + 1;
    }
    --clients_.index;
    last_ = -1;
}

std::size_t peer_table::forget_silent(std::chrono::steady_clock::time_point now) {
    forget_late(now);
    std::size_t forgotten = 0;
    for (int32_t i = 0; i < clients_.index;) {
        if (now - clients_.list[i].last_heard < RECEIVER_RECORD_TIMEOUT) {
            ++i;
            continue;
        }
        remove(i);  // the last record is now at i: looked at next
        ++forgotten;
    }
    return forgotten;
}

client* peer_table::get_or_create_client(const sender_address& remote_addr) {
    int32_t position = find(remote_addr);
    if (position < 0) position = add(remote_addr);
    return position < 0 ? nullptr : &clients_.list[position];
}

void peer_table::forget_stranger(std::size_t index) {
    erase(slot_of(strangers_[index].address));
    strangers_[index].used = false;
    --stranger_count_;
}

cv_header peer_table::take_stranger_header(const sender_address& address) {
    if (stranger_count_ == 0) return cv_header{};
    int32_t entry = slots_[slot_of(address)];
    if (entry >= 0) return cv_header{};
    auto index = static_cast<std::size_t>(-entry - 1);
    cv_header header = strangers_[index].header;
    forget_stranger(index);
    return header;
}

void peer_table::put_stranger_header(const sender_address& address, const cv_header& header) {
    take_stranger_header(address);
    std::size_t index;
    if (strangers_.size() < max_strangers_) {
        // The ring grows as strangers come, up to its size; then its first entry is the oldest.
        index = strangers_.size();
        strangers_.emplace_back();
    } else {
        index = next_stranger_;
        next_stranger_ = (next_stranger_ + 1) % max_strangers_;
        if (strangers_[index].used) forget_stranger(index);
    }
    strangers_[index] = stranger{address, header, true};
    ++stranger_count_;
    insert(-static_cast<int32_t>(index) - 1);
}
