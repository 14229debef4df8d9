// The string-keyed map: chained buckets built on the list, MurmurHash3 x64_128 with a fixed seed,
// doubling when a set would take the load above 2/3. The buckets' layout and every link between
// their nodes belong to buckets.cpp; this file deals in keys, pairs and the rules of each call.
//
// - A pair and its key copy are one allocation; the key pointer points just past the pair.
// - Lookups compare the stored hash before the key bytes.
// - No read path (get, contains, getindex, foreach, keys) writes anything, so readers of an
//   unchanged map may run side by side.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buckets.h"
#include "hashfn.h"
#include "hashmap.h"
#include "list_internal.h"

namespace {

using nessel::bucket_head;
using nessel::bucket_index;

constexpr uint32_t seed = 0xE3C1AE9D;
constexpr float LOAD_FACTOR = 2.0f / 3.0f;

// A key as the operations use it: its bytes, their count (without the terminator) and its hash.
struct hashed_key {
    const char *str;
    size_t len;
    uint64_t hash;
};

hashed_key hash_key(const char *key) {
    const size_t len = std::strlen(key);
    uint64_t out[2];
    MurmurHash3_x64_128(key, static_cast<int32_t>(len), seed, out);
    return {key, len, out[0]};
}

struct found {
    Link *node;  // the node holding the key's pair, or null
    Link *tail;  // the bucket's tail, where a new pair goes
};

// The key copy sits right behind its pair. Reading it there rather than through `pair->key` lets
// the key's bytes be fetched together with the pair instead of after it.
inline const char *key_of(const hashed_pair *pair) { return reinterpret_cast<const char *>(pair + 1); }

found find(const hashmap *m, const hashed_key &key) {
    Link *node = bucket_head(m, key.hash);
    for (;;) {
        auto *pair = static_cast<hashed_pair *>(node->ptr);
        if (pair && pair->hash == key.hash && std::strcmp(key_of(pair), key.str) == 0)
            return {node, nullptr};
        if (!node->next)
            return {nullptr, node};
        node = node->next;
    }
}

hashed_pair *make_pair(const hashed_key &key, void *value) {
    auto *pair = static_cast<hashed_pair *>(std::malloc(sizeof(hashed_pair) + key.len + 1));
    if (!pair)
        return nullptr;
    pair->hash = key.hash;
    pair->key = reinterpret_cast<char *>(pair + 1);
    std::memcpy(pair->key, key.str, key.len + 1);
    pair->value = value;
    return pair;
}

bool needs_growth(const hashmap *m) {
    return (static_cast<double>(m->length) + 1) / m->size > LOAD_FACTOR;
}

// hashmap_set and hashmap_put. The growth test comes first, but a failed call must leave the map
// as it was: the new pair and the node it may need are allocated before growing, and growth
// allocates before it changes anything, so nothing can fail once the map has changed. Pairs keep
// their address through growth, so a key found before it is still that pair after it. With
// `growth_required` false a growth that cannot be allocated is skipped and the set goes on in the
// current buckets; with it true the call fails.
int store(const char *key, void *ptr, hashmap *m, bool growth_required) {
    const hashed_key k = hash_key(key);
    const bool grow = needs_growth(m);
    const found at = find(m, k);
    if (at.node) {
        auto *pair = static_cast<hashed_pair *>(at.node->ptr);
        if (grow && !nessel::double_buckets(m) && growth_required)
            return -1;
        pair->value = ptr;
        return 0;
    }
    hashed_pair *pair = make_pair(k, ptr);
    if (!pair)
        return -1;
    Link *tail = at.tail;
    Link *spare = nullptr;
    if (grow) {
        // After growth the pair's bucket is another one, whose tail may be taken.
        spare = static_cast<Link *>(std::calloc(1, sizeof(Link)));
        if (!spare) {
            std::free(pair);
            return -1;
        }
        if (nessel::double_buckets(m)) {
            tail = nessel::tail_of(bucket_head(m, k.hash));
        } else if (growth_required) {
            std::free(spare);
            std::free(pair);
            return -1;
        }
    }
    if (!nessel::put_at_tail(tail, pair, spare)) {
        std::free(pair);
        return -1;
    }
    ++m->length;
    return 0;
}

// Releases the pair of `key` and leaves its node as an empty slot; returns the pair's value.
void *take(const hashed_key &key, hashmap *m) {
    Link *node = find(m, key).node;
    if (!node)
        return nullptr;
    auto *pair = static_cast<hashed_pair *>(node->ptr);
    void *value = pair->value;
    std::free(pair);  // with its key copy
    node->ptr = nullptr;
    --m->length;
    return value;
}

// Calls `visit(pair)` for every pair, bucket 0 first, each bucket from head to tail. A visitor
// may remove pairs: that only empties nodes, so the chain stays walkable.
template <typename Visit>
void each_pair(const hashmap *m, Visit visit) {
    for (int32_t i = 0; i < m->size; ++i) {
        for (Link *node = m->arr[i]; node; node = node->next) {
            if (auto *pair = static_cast<hashed_pair *>(node->ptr))
                visit(pair);
        }
    }
}

}  // namespace

extern "C" {

hashmap *hashmap_create(int32_t size) {
    if (size < 1)
        size = 1;
    auto *m = static_cast<hashmap *>(std::malloc(sizeof(hashmap)));
    if (!m)
        return nullptr;
    m->arr = nessel::make_buckets(size);
    if (!m->arr) {
        std::free(m);
        return nullptr;
    }
    m->length = 0;
    m->size = size;
    return m;
}

int32_t hashmap_getindex(const char *key, hashmap *ht) {
    return static_cast<int32_t>(bucket_index(hash_key(key).hash, ht->size));
}

void *hashmap_get(const char *key, hashmap *ht) {
    Link *node = find(ht, hash_key(key)).node;
    return node ? static_cast<hashed_pair *>(node->ptr)->value : nullptr;
}

int hashmap_contains(const char *key, hashmap *ht) { return find(ht, hash_key(key)).node != nullptr; }

void hashmap_set(const char *key, void *ptr, hashmap *ht) { store(key, ptr, ht, false); }

int hashmap_put(const char *key, void *ptr, hashmap *ht) { return store(key, ptr, ht, true); }

void hashmap_remove(const char *key, hashmap *hm) { take(hash_key(key), hm); }

void *hashmap_take(const char *key, hashmap *hm) { return take(hash_key(key), hm); }

void hashmap_resize(hashmap *ht) { nessel::double_buckets(ht); }

void hashmap_foreach(hashmap *hm, void (*fn)(const char *key, void *value)) {
    each_pair(hm, [fn](hashed_pair *pair) { fn(pair->key, pair->value); });
}

void hashmap_foreach_with(hashmap *hm, void (*fn)(char *key, void *value, void *data), void *data) {
    each_pair(hm, [fn, data](hashed_pair *pair) { fn(pair->key, pair->value, data); });
}

const char **hashmap_keys(hashmap *hm) {
    if (hm->length == 0)
        return nullptr;
    auto **keys = static_cast<const char **>(std::malloc(static_cast<size_t>(hm->length) * sizeof(char *)));
    if (!keys)
        return nullptr;
    size_t n = 0;
    each_pair(hm, [keys, &n](hashed_pair *pair) { keys[n++] = pair->key; });
    return keys;
}

void hashmap_destroy(hashmap *hm) {
    nessel::release_buckets(hm->arr, hm->size);
    std::free(hm);
}

void hashmap_destroy_full(hashmap *hm, void (*free_value)(void *)) {
    // Every value first, while the map is still whole; null values are skipped.
    each_pair(hm, [free_value](hashed_pair *pair) {
        if (pair->value)
            free_value(pair->value);
    });
    hashmap_destroy(hm);
}

}  // extern "C"
