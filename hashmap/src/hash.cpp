// The string-keyed map: chained buckets built on the list, MurmurHash3 x64_128 with a fixed seed,
// doubling when a set would take the load above 2/3.
//
// Layout, chosen for memory and speed; none of it changes what a caller can see:
// - The bucket array and the first node of every bucket are one allocation: `size` pointers
//   followed by `size` nodes, arr[i] pointing at node i. Every bucket starts as that one empty
//   node, and an allocation per bucket would cost more than the node itself. The map never unlinks
//   a node, so these head nodes stay put; the nodes behind them come one per allocation, as the
//   list makes them, and are told apart from head nodes by their address.
// - A pair and its key copy are one allocation; the key pointer points just past the pair.
// - Lookups compare the stored hash before the key bytes.
// - Growth enlarges the block with realloc and splits each bucket in place, relinking the nodes
//   behind the heads instead of releasing them and allocating new ones: once the block has grown
//   nothing can fail, and the pages of the old buckets are reused rather than touched anew.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hashfn.h"
#include "hashmap.h"
#include "list_internal.h"

namespace {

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

// Sizes are powers of two unless the caller chose otherwise, and a mask is much cheaper than a
// division; both give the same bucket.
inline uint64_t bucket_index(uint64_t hash, int32_t size) {
    const auto n = static_cast<uint64_t>(size);
    return (n & (n - 1)) == 0 ? hash & (n - 1) : hash % n;
}

inline Link *head_nodes(Link **arr, int32_t size) { return reinterpret_cast<Link *>(arr + size); }

// The head of a key's bucket. arr[i] always points at head node i, so the node's address is
// computed rather than loaded: one dependent cache miss less on every lookup.
inline Link *bucket(const hashmap *ht, uint64_t hash) {
    return head_nodes(ht->arr, ht->size) + bucket_index(hash, ht->size);
}

inline bool is_head_node(const Link *node, Link **arr, int32_t size) {
    const auto p = reinterpret_cast<uintptr_t>(node);
    const auto first = reinterpret_cast<uintptr_t>(head_nodes(arr, size));
    return p >= first && p < first + static_cast<uintptr_t>(size) * sizeof(Link);
}

// A bucket array of `size` empty lists, or null.
Link **make_buckets(int32_t size) {
    const auto n = static_cast<size_t>(size);
    // calloc: a large block comes straight from the kernel already zeroed, so the empty head
    // nodes cost no writes until a pair lands in them.
    auto **arr = static_cast<Link **>(std::calloc(n, sizeof(Link *) + sizeof(Link)));
    if (!arr)
        return nullptr;
    Link *nodes = head_nodes(arr, size);
    for (size_t i = 0; i < n; ++i)
        arr[i] = &nodes[i];
    return arr;
}

// Releases every pair and every node behind the heads, then the array with its heads.
void release_buckets(Link **arr, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        Link *node = nessel::head_of(arr[i]);
        while (node) {
            Link *next = node->next;
            std::free(node->ptr);  // the pair and its key copy
            if (!is_head_node(node, arr, size))
                std::free(node);
            node = next;
        }
    }
    std::free(arr);
}

struct found {
    Link *node;  // the node holding the key's pair, or null
    Link *tail;  // the bucket's tail, where a new pair goes
};

// The key copy sits right behind its pair. Reading it there rather than through `pair->key` lets
// the key's bytes be fetched together with the pair instead of after it.
inline const char *key_of(const hashed_pair *pair) { return reinterpret_cast<const char *>(pair + 1); }

found find(const hashmap *ht, const hashed_key &key) {
    Link *node = bucket(ht, key.hash);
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

bool needs_growth(const hashmap *ht) {
    return (static_cast<double>(ht->length) + 1) / ht->size > LOAD_FACTOR;
}

}  // namespace

extern "C" {

hashmap *hashmap_create(int32_t size) {
    if (size < 1)
        size = 1;
    auto *ht = static_cast<hashmap *>(std::malloc(sizeof(hashmap)));
    if (!ht)
        return nullptr;
    ht->arr = make_buckets(size);
    if (!ht->arr) {
        std::free(ht);
        return nullptr;
    }
    ht->length = 0;
    ht->size = size;
    return ht;
}

int32_t hashmap_getindex(const char *key, hashmap *ht) {
    return static_cast<int32_t>(bucket_index(hash_key(key).hash, ht->size));
}

void *hashmap_get(const char *key, hashmap *ht) {
    Link *node = find(ht, hash_key(key)).node;
    return node ? static_cast<hashed_pair *>(node->ptr)->value : nullptr;
}

void hashmap_set(const char *key, void *ptr, hashmap *ht) {
    const hashed_key k = hash_key(key);
    // The growth test comes first, but a failed set must leave the map as it was: a new pair and
    // the node it may need are allocated before growing, so nothing can fail after growth.
    // Pairs keep their address through growth, so a key found now is still that pair after it.
    const bool grow = needs_growth(ht);
    found at = find(ht, k);
    if (at.node) {
        auto *pair = static_cast<hashed_pair *>(at.node->ptr);  // the node may not survive growth
        if (grow)
            hashmap_resize(ht);
        pair->value = ptr;
        return;
    }
    hashed_pair *pair = make_pair(k, ptr);
    if (!pair)
        return;
    if (!grow) {
        if (!nessel::put_at_tail(at.tail, pair))
            std::free(pair);
        else
            ++ht->length;
        return;
    }
    Link *spare = static_cast<Link *>(std::calloc(1, sizeof(Link)));
    if (!spare) {
        std::free(pair);
        return;
    }
    hashmap_resize(ht);
    Link *tail = nessel::tail_of(bucket(ht, k.hash));
    if (tail->ptr) {
        spare->ptr = pair;
        spare->prev = tail;
        tail->next = spare;
    } else {
        tail->ptr = pair;
        std::free(spare);
    }
    ++ht->length;
}

void hashmap_remove(const char *key, hashmap *hm) {
    Link *node = find(hm, hash_key(key)).node;
    if (!node)
        return;
    std::free(node->ptr);  // the pair and its key copy
    node->ptr = nullptr;
    --hm->length;
}

void hashmap_resize(hashmap *ht) {
    const int32_t old_size = ht->size;
    if (old_size > INT32_MAX / 2)
        return;
    const int32_t new_size = old_size * 2;
    const auto n = static_cast<size_t>(old_size);
    // realloc keeps the old buckets' memory (a large block is remapped, not copied), so only the
    // added half is new: on a machine where first touching a page is dear, that halves the cost.
    auto **arr = static_cast<Link **>(std::realloc(ht->arr, 2 * n * (sizeof(Link *) + sizeof(Link))));
    if (!arr)
        return;
    // Old layout: n pointers, n heads. New: 2n pointers, 2n heads, heads 0 to n-1 being the old ones.
    Link *heads = head_nodes(arr, new_size);
    std::memmove(heads, reinterpret_cast<Link *>(arr + n), n * sizeof(Link));
    std::memset(heads + n, 0, n * sizeof(Link));
    for (size_t i = 0; i < 2 * n; ++i)
        arr[i] = &heads[i];
    ht->arr = arr;
    ht->size = new_size;

    // Old bucket i splits into new buckets i and i + n (a hash modulo 2n is its value modulo n, or
    // that plus n), each keeping the order the pairs had. The first pair of the chain comes from
    // the head, whose target is still empty; every later pair either fills an empty target head
    // (and its node is released) or takes its own node along. Empty slots are released.
    for (size_t i = 0; i < n; ++i) {
        Link *node = heads[i].next;
        void *first = heads[i].ptr;
        heads[i].ptr = nullptr;
        heads[i].next = nullptr;
        Link *tails[2] = {&heads[i], &heads[i + n]};
        auto place = [&](hashed_pair *pair, Link *own) {
            Link *&tail = tails[bucket_index(pair->hash, new_size) == i ? 0 : 1];
            if (!tail->ptr) {
                tail->ptr = pair;
                if (own)
                    std::free(own);
                return;
            }
            own->prev = tail;
            own->next = nullptr;
            tail->next = own;
            tail = own;
        };
        if (first)
            place(static_cast<hashed_pair *>(first), nullptr);
        while (node) {
            Link *next = node->next;
            if (node->ptr)
                place(static_cast<hashed_pair *>(node->ptr), node);
            else
                std::free(node);
            node = next;
        }
    }
}

void hashmap_foreach(hashmap *hm, void (*fn)(const char *key, void *value)) {
    for (int32_t i = 0; i < hm->size; ++i) {
        // A visitor may remove pairs; that only empties nodes, so the chain stays walkable.
        for (Link *node = nessel::head_of(hm->arr[i]); node; node = node->next) {
            if (auto *pair = static_cast<hashed_pair *>(node->ptr))
                fn(pair->key, pair->value);
        }
    }
}

const char **hashmap_keys(hashmap *hm) {
    if (hm->length == 0)
        return nullptr;
    auto **keys = static_cast<const char **>(std::malloc(static_cast<size_t>(hm->length) * sizeof(char *)));
    if (!keys)
        return nullptr;
    size_t n = 0;
    for (int32_t i = 0; i < hm->size; ++i) {
        for (Link *node = nessel::head_of(hm->arr[i]); node; node = node->next) {
            if (auto *pair = static_cast<hashed_pair *>(node->ptr))
                keys[n++] = pair->key;
        }
    }
    return keys;
}

void hashmap_destroy(hashmap *hm) {
    release_buckets(hm->arr, hm->size);
    std::free(hm);
}

}  // extern "C"
