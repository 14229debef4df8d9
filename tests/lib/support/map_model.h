// A literal model of a map, shared by the map's random test and its fuzz target: each bucket a
// sequence of slots, empty or holding a key and its value, changed by the map's own rules (a set
// of a present key only replacing its value, a growth test before every set that adds a pair, a
// new pair at the bucket's tail filling an empty tail, removal leaving an empty slot, growth
// moving pairs in order and dropping empty slots, a set that adds a pair and finds more than
// 8 + size / 8 empty slots that are not their bucket's only slot dropping them, shrinking by
// halving). Needs no test framework: `mismatch` describes the first difference from a real map,
// or is empty.
#ifndef TESTS_MAP_MODEL_H
#define TESTS_MAP_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hashfn.h"
#include "hashmap.h"

class map_model {
public:
    static uint64_t hash(const std::string& key) {
        uint64_t out[2];
        MurmurHash3_x64_128(key.data(), static_cast<int32_t>(key.size()), 0xE3C1AE9D, out);
        return out[0];
    }

    explicit map_model(int32_t size) : buckets_(static_cast<size_t>(size < 1 ? 1 : size), bucket{empty}) {}

    int32_t size() const { return static_cast<int32_t>(buckets_.size()); }
    int32_t length() const { return length_; }
    bool next_set_grows() const {
        return static_cast<double>(length_ + 1) / static_cast<double>(buckets_.size()) > 2.0f / 3.0f;
    }

    void set(const std::string& key, void* value) {
        if (slot* s = find_slot(key)) {
            s->value = value;
            return;
        }
        if (next_set_grows()) grow();
        else if (empty_slots_ > 8 + size() / 8) drop_empty_slots();
        push_val(bucket_of(key), {true, key, value});
        ++length_;
    }

    // The value stored under `key`, or nothing if the key is absent.
    std::optional<void*> find(const std::string& key) const {
        const slot* s = const_cast<map_model*>(this)->find_slot(key);
        return s ? std::optional<void*>(s->value) : std::nullopt;
    }
    void* get(const std::string& key) const { return find(key).value_or(nullptr); }

    // Removes `key` and returns its value (null if absent).
    void* take(const std::string& key) {
        slot* s = find_slot(key);
        if (!s) return nullptr;
        void* value = s->value;
        *s = empty;
        if (bucket_of(key).size() > 1) ++empty_slots_;
        --length_;
        return value;
    }

    void grow() { rebucket(buckets_.size() * 2); }

    // Every bucket its pairs in order, or one empty slot if it has none.
    void drop_empty_slots() { rebucket(buckets_.size()); }

    // Halves while the count is even and the half takes one more pair without growing.
    void shrink() {
        size_t n = buckets_.size();
        while (n % 2 == 0 && static_cast<double>(length_ + 1) / static_cast<double>(n / 2) <= 2.0f / 3.0f) n /= 2;
        rebucket(n);
    }

    // Every pair in `hashmap_foreach` order.
    std::vector<std::pair<std::string, void*>> pairs() const {
        std::vector<std::pair<std::string, void*>> out;
        for (const bucket& b : buckets_) {
            for (const slot& s : b) {
                if (s.used) out.emplace_back(s.key, s.value);
            }
        }
        return out;
    }

    // Empty if `m` has the model's bucket count and length and, in every bucket (or only in the
    // bucket of `key`, a cheaper check), the same slots with the same keys, values and hashes, in
    // a chain linked both ways; else the first difference.
    std::string mismatch(const hashmap* m, const std::string* key = nullptr) const {
        if (m->size != size() || m->length != length_)
            return "size " + std::to_string(m->size) + " length " + std::to_string(m->length) + ", model " +
                std::to_string(size()) + " " + std::to_string(length_);
        if (key) return bucket_mismatch(m, index(*key));
        for (size_t i = 0; i < buckets_.size(); ++i) {
            std::string d = bucket_mismatch(m, i);
            if (!d.empty()) return d;
        }
        return {};
    }

private:
    struct slot {
        bool used;
        std::string key;
        void* value;
    };
    using bucket = std::vector<slot>;
    static inline const slot empty{false, {}, nullptr};

    size_t index(const std::string& key) const { return hash(key) % buckets_.size(); }
    bucket& bucket_of(const std::string& key) { return buckets_[index(key)]; }

    slot* find_slot(const std::string& key) {
        for (slot& s : bucket_of(key)) {
            if (s.used && s.key == key) return &s;
        }
        return nullptr;
    }

    void push_val(bucket& b, slot s) {
        s.used = true;
        if (!b.back().used) {
            if (b.size() > 1) --empty_slots_;
            b.back() = std::move(s);
        } else {
            b.push_back(std::move(s));
        }
    }

    // Pairs into `n` buckets, old bucket by old bucket, each in its order; no empty slot is kept.
    void rebucket(size_t n) {
        std::vector<bucket> old(n, bucket{empty});
        old.swap(buckets_);
        empty_slots_ = 0;
        for (bucket& b : old) {
            for (slot& s : b) {
                if (s.used) push_val(bucket_of(s.key), s);
            }
        }
    }

    std::string bucket_mismatch(const hashmap* m, size_t i) const {
        const std::string where = "bucket " + std::to_string(i) + ": ";
        const Link* n = m->arr[i];
        if (!n || n->prev) return where + "no head";
        for (const slot& s : buckets_[i]) {
            if (!n) return where + "shorter than the model";
            const auto* pair = static_cast<const hashed_pair*>(n->ptr);
            if (!pair != !s.used)
                return where +
                    (pair ? "pair " + std::string(pair->key) + " in an empty slot" : "empty slot for " + s.key);
            if (pair && (pair->key != s.key || pair->value != s.value || pair->hash != hash(s.key)))
                return where + "pair " + pair->key + " where the model has " + s.key;
            if (n->next && n->next->prev != n) return where + "next->prev does not lead back";
            n = n->next;
        }
        return n ? where + "longer than the model" : std::string();
    }

    std::vector<bucket> buckets_;
    int32_t length_ = 0;
    int64_t empty_slots_ = 0;
};

#endif
