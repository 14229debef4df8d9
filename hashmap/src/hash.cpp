// The string-keyed map: chained buckets built on the list, MurmurHash3 x64_128 with a fixed seed,
// doubling when a set that adds a pair would take the load above 2/3. The buckets' layout and
// every link between their nodes belong to buckets.cpp; this file deals in keys, pairs and the
// rules of each call.
//
// - A pair and its key copy are one allocation; the key pointer points just past the pair.
// - Lookups compare the stored hash before the key bytes.
// - No read path (get, contains, find, getindex, foreach, keys, the iterator) writes anything, so
//   readers of an unchanged map may run side by side.
// - Removal only empties a node, so that a walk may remove what it is given. Empty slots that are
//   not a bucket's only node are counted, and a set drops them all once they pass an eighth of
//   the bucket count (and a few more): under churn at a constant size (a cache, a session table) growth never
//   comes to drop them, and chains would otherwise lengthen without bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buckets.h"
#include "hashfn_internal.h"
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

// The whole length is hashed, however long the key: a 32-bit length would wrap for keys of 2 GiB
// and more and send the hash reading out of bounds.
hashed_key hash_key(const char *key) {
    const size_t len = std::strlen(key);
    uint64_t out[2];
    nessel::murmur3_x64_128(key, len, seed, out);
    return {key, len, out[0]};
}

// What the map keeps beyond its public record, in the same allocation: every map comes from
// hashmap_create, which allocates this.
struct map_state {
    hashmap map;
    // Empty slots that are not their bucket's only node: each costs a node that dropping empty
    // slots would release (an empty head by taking the pair behind it). A lone empty head is
    // not counted, as every bucket keeps one.
    int64_t empty_slots;
};

inline map_state &state_of(hashmap *m) { return *reinterpret_cast<map_state *>(m); }

// Past this many empty slots the next set drops them: an eighth of a node per bucket, which keeps
// a map under churn within about a tenth of the nodes of a fresh one, while the walk over every
// bucket that drops them is paid for by the eighth of a bucket count of removals behind it. The
// few more let a small map keep the odd empty slot where removal left it.
bool too_many_empty_slots(hashmap *m) { return state_of(m).empty_slots > 8 + m->size / 8; }

void drop_empty_slots(hashmap *m) {
    nessel::drop_empty_slots(m);
    state_of(m).empty_slots = 0;
}

bool double_buckets(hashmap *m) {
    if (!nessel::double_buckets(m)) return false;
    state_of(m).empty_slots = 0;
    return true;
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
        if (pair && pair->hash == key.hash && std::strcmp(key_of(pair), key.str) == 0) return {node, nullptr};
        if (!node->next) return {nullptr, node};
        node = node->next;
    }
}

hashed_pair *make_pair(const hashed_key &key, void *value) {
    auto *pair = static_cast<hashed_pair *>(std::malloc(sizeof(hashed_pair) + key.len + 1));
    if (!pair) return nullptr;
    pair->hash = key.hash;
    pair->key = reinterpret_cast<char *>(pair + 1);
    std::memcpy(pair->key, key.str, key.len + 1);
    pair->value = value;
    return pair;
}

bool needs_growth(const hashmap *m) { return (static_cast<double>(m->length) + 1) / m->size > LOAD_FACTOR; }

// hashmap_set and hashmap_put. A key already stored only takes the new value: nothing grows,
// moves or is released, so a walk may replace values as it goes. A new pair is allocated, with the
// node it may need, before the growth test acts, and growth allocates before it changes anything,
// so nothing can fail once the map has changed. Dropping empty slots cannot fail, and comes after
// the allocations for the same reason. With `growth_required` false a growth that cannot be
// allocated is skipped and the set goes on in the current buckets; with it true the call fails.
int store(const char *key, void *ptr, hashmap *m, bool growth_required) {
    const hashed_key k = hash_key(key);
    const found at = find(m, k);
    if (at.node) {
        static_cast<hashed_pair *>(at.node->ptr)->value = ptr;
        return 0;
    }
    const bool grow = needs_growth(m);
    hashed_pair *pair = make_pair(k, ptr);
    if (!pair) return -1;
    Link *tail = at.tail;
    Link *spare = nullptr;
    if (grow || too_many_empty_slots(m)) {
        // After growth the pair's bucket is another one, and after either its tail may be taken.
        spare = static_cast<Link *>(std::calloc(1, sizeof(Link)));
        if (!spare) {
            std::free(pair);
            return -1;
        }
        if (!grow) {
            drop_empty_slots(m);
            tail = nessel::tail_of(bucket_head(m, k.hash));
        } else if (double_buckets(m)) {
            tail = nessel::tail_of(bucket_head(m, k.hash));
        } else if (growth_required) {
            std::free(spare);
            std::free(pair);
            return -1;
        }
    }
    if (!tail->ptr && tail->prev) --state_of(m).empty_slots;  // an empty tail behind the head is refilled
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
    if (!node) return nullptr;
    auto *pair = static_cast<hashed_pair *>(node->ptr);
    void *value = pair->value;
    std::free(pair);  // with its key copy
    node->ptr = nullptr;
    if (node->prev || node->next) ++state_of(m).empty_slots;
    --m->length;
    return value;
}

// The smallest bucket count that `hashmap_shrink` may reach: halved while the count is even and
// the halved count still takes one more pair without growing.
int32_t shrunk_size(const hashmap *m) {
    int32_t size = m->size;
    while (size % 2 == 0 && (static_cast<double>(m->length) + 1) / (size / 2) <= LOAD_FACTOR) size /= 2;
    return size;
}

// Calls `visit(pair)` for every pair, bucket 0 first, each bucket from head to tail. A visitor
// may remove pairs: that only empties nodes, so the chain stays walkable.
template <typename Visit>
void each_pair(const hashmap *m, Visit visit) {
    for (int32_t i = 0; i < m->size; ++i) {
        for (Link *node = m->arr[i]; node; node = node->next) {
            if (auto *pair = static_cast<hashed_pair *>(node->ptr)) visit(pair);
        }
    }
}

}  // namespace

extern "C" {

hashmap *hashmap_create(int32_t size) {
    if (size < 1) size = 1;
    auto *state = static_cast<map_state *>(std::malloc(sizeof(map_state)));
    if (!state) return nullptr;
    hashmap *m = &state->map;
    m->arr = nessel::make_buckets(size);
    if (!m->arr) {
        std::free(state);
        return nullptr;
    }
    m->length = 0;
    m->size = size;
    state->empty_slots = 0;
    return m;
}

int32_t hashmap_getindex(const char *key, const hashmap *ht) {
    return static_cast<int32_t>(bucket_index(hash_key(key).hash, ht->size));
}

void *hashmap_get(const char *key, const hashmap *ht) {
    Link *node = find(ht, hash_key(key)).node;
    return node ? static_cast<hashed_pair *>(node->ptr)->value : nullptr;
}

int hashmap_contains(const char *key, const hashmap *ht) { return find(ht, hash_key(key)).node != nullptr; }

int hashmap_find(const hashmap *hm, const char *key, void **value) {
    Link *node = find(hm, hash_key(key)).node;
    if (!node) return 0;
    if (value) *value = static_cast<hashed_pair *>(node->ptr)->value;
    return 1;
}

void hashmap_set(const char *key, void *ptr, hashmap *ht) { store(key, ptr, ht, false); }

int hashmap_put(const char *key, void *ptr, hashmap *ht) { return store(key, ptr, ht, true); }

void hashmap_remove(const char *key, hashmap *hm) { take(hash_key(key), hm); }

void *hashmap_take(const char *key, hashmap *hm) { return take(hash_key(key), hm); }

void hashmap_resize(hashmap *ht) { double_buckets(ht); }

int hashmap_shrink(hashmap *hm) {
    const int32_t size = shrunk_size(hm);
    if (size == hm->size) {
        drop_empty_slots(hm);
        return 0;
    }
    if (!nessel::shrink_buckets(hm, size)) return -1;
    state_of(hm).empty_slots = 0;
    return 0;
}

void hashmap_foreach(const hashmap *hm, void (*fn)(const char *key, void *value)) {
    each_pair(hm, [fn](hashed_pair *pair) { fn(pair->key, pair->value); });
}

void hashmap_foreach_with(const hashmap *hm, void (*fn)(char *key, void *value, void *data), void *data) {
    each_pair(hm, [fn, data](hashed_pair *pair) { fn(pair->key, pair->value, data); });
}

void hashmap_iter_init(hashmap_iter *it, hashmap *hm) {
    it->map = hm;
    it->pair = nullptr;
    it->node = nullptr;
    it->bucket = -1;
}

int hashmap_iter_next(hashmap_iter *it, const char **key, void **value) {
    const hashmap *m = it->map;
    // The walk holds the node of the pair it gave last, never the pair: removing that pair only
    // empties the node, which still leads on.
    Link *node = it->node ? it->node->next : nullptr;
    for (;;) {
        while (!node) {
            if (it->bucket >= m->size - 1) {
                it->bucket = m->size;
                it->node = nullptr;
                it->pair = nullptr;
                return 0;
            }
            node = m->arr[++it->bucket];
        }
        if (node->ptr) break;
        node = node->next;
    }
    it->node = node;
    it->pair = static_cast<hashed_pair *>(node->ptr);
    if (key) *key = it->pair->key;
    if (value) *value = it->pair->value;
    return 1;
}

const char **hashmap_keys(const hashmap *hm) {
    if (hm->length == 0) return nullptr;
    auto **keys = static_cast<const char **>(std::malloc(static_cast<size_t>(hm->length) * sizeof(char *)));
    if (!keys) return nullptr;
    size_t n = 0;
    each_pair(hm, [keys, &n](hashed_pair *pair) { keys[n++] = pair->key; });
    return keys;
}

void hashmap_destroy(hashmap *hm) {
    nessel::release_buckets(hm->arr, hm->size);
    std::free(&state_of(hm));
}

void hashmap_destroy_full(hashmap *hm, void (*free_value)(void *)) {
    // Every value first, while the map is still whole; null values are skipped.
    each_pair(hm, [free_value](hashed_pair *pair) {
        if (pair->value) free_value(pair->value);
    });
    hashmap_destroy(hm);
}

}  // extern "C"
