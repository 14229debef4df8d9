// Reading a map's buckets in tests: the key hash computed independently of the map, buckets drawn
// as text ("a b _": two pairs and an empty slot), and a check of every invariant a map keeps.
#ifndef TESTS_MAP_VIEW_H
#define TESTS_MAP_VIEW_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hashfn.h"
#include "hashmap.h"

namespace map_view {

constexpr uint32_t seed = 0xE3C1AE9D;

inline uint64_t hash(const std::string& key) {
    uint64_t out[2];
    MurmurHash3_x64_128(key.data(), static_cast<int32_t>(key.size()), seed, out);
    return out[0];
}

inline int32_t index(const std::string& key, int32_t size) {
    return static_cast<int32_t>(hash(key) % static_cast<uint64_t>(size));
}

// Each node of bucket i as its key, or "_" for an empty slot.
inline std::vector<std::string> slots(const hashmap* m, int32_t i) {
    std::vector<std::string> out;
    for (const Link* n = m->arr[i]; n; n = n->next)
        out.push_back(n->ptr ? static_cast<const hashed_pair*>(n->ptr)->key : "_");
    return out;
}

inline std::string draw(const hashmap* m, int32_t i) {
    std::string out;
    for (const std::string& s : slots(m, i)) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Every node of every bucket, empty slots included.
inline size_t nodes(const hashmap* m) {
    size_t n = 0;
    for (int32_t i = 0; i < m->size; ++i) {
        for (const Link* node = m->arr[i]; node; node = node->next) ++n;
    }
    return n;
}

// Buckets that hold at least one pair.
inline size_t nonempty_buckets(const hashmap* m) {
    size_t n = 0;
    for (int32_t i = 0; i < m->size; ++i) {
        for (const Link* node = m->arr[i]; node; node = node->next) {
            if (node->ptr) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// Every bucket a well-formed chain starting at arr[i]; every pair in the bucket its hash selects,
// with the right hash; `length` equal to the pairs found.
inline void expect_well_formed(const hashmap* m) {
    ASSERT_GE(m->size, 1);
    int32_t pairs = 0;
    for (int32_t i = 0; i < m->size; ++i) {
        const Link* head = m->arr[i];
        ASSERT_NE(head, nullptr) << "bucket " << i;
        ASSERT_EQ(head->prev, nullptr) << "bucket " << i;
        for (const Link* n = head; n; n = n->next) {
            ASSERT_TRUE(!n->next || n->next->prev == n) << "bucket " << i;
            if (!n->ptr) continue;
            const auto* p = static_cast<const hashed_pair*>(n->ptr);
            ASSERT_EQ(p->hash, hash(p->key)) << p->key;
            ASSERT_EQ(index(p->key, m->size), i) << p->key;
            ++pairs;
        }
    }
    ASSERT_EQ(pairs, m->length);
}

}  // namespace map_view

#endif
