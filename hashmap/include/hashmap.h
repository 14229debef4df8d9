/*
 * A hash map from zero-terminated strings to untyped pointers: separate chaining over the lists of
 * list.h, MurmurHash3 (x64, 128-bit, first 64-bit word) with the fixed seed 0xE3C1AE9D, and a
 * bucket count that doubles whenever a set that adds a pair would take the load above 2/3.
 *
 * Example:
 *
 *     hashmap *m = hashmap_create(16);
 *     hashmap_set("alpha", &a, m);          // the map copies "alpha"; &a stays the caller's
 *     struct thing *t = hashmap_get("alpha", m);
 *     hashmap_remove("alpha", m);           // releases the copy, not a
 *     hashmap_destroy(m);
 *
 * Ownership: the map owns its bucket array, the bucket nodes, the pairs and the key copies. The
 * caller owns the values (the map stores them and never reads or releases them), the keys it
 * passes in (copied on insert, never kept), and the array returned by `hashmap_keys` (not the
 * strings in it).
 *
 * The records are public for reading: `length` is the number of pairs, `size` the number of
 * buckets, and each `arr[i]` a list whose non-null `ptr`s are `hashed_pair`s. Change nothing in
 * them except through these functions, and never pass a bucket's nodes to the list functions that
 * link, unlink or release nodes.
 *
 * Not found: a missing key and a key stored with a null value both read as null from
 * `hashmap_get`; `hashmap_find` and `hashmap_contains` tell them apart.
 *
 * Memory: removal releases the pair and its key copy at once but leaves the pair's node in its
 * bucket as an empty slot, so that a walk may remove what it is given. Empty slots are released
 * by growth, by `hashmap_shrink`, and by the first set after they number more than 8 plus an
 * eighth of the bucket count (so a map under churn at a constant size keeps about the nodes of a fresh
 * one). The bucket array never shrinks on its own: only `hashmap_shrink` and `hashmap_destroy`
 * release it. Released memory goes back to the general allocator (free), which decides when the
 * system gets it back.
 *
 * Keys may be of any length the process can hold, 2 GiB and more included: the map hashes the
 * key's whole length with the same function as `MurmurHash3_x64_128`, which gives the same hash
 * for every key shorter than 2 GiB.
 * Keys are hashed with a fixed seed, 0xE3C1AE9D, so a key's hash and bucket are the same in every
 * process and anyone who chooses the keys can make them collide: do not fill a map with keys from
 * hostile input.
 * No function checks its arguments: every `hashmap *` must come from `hashmap_create` (which
 * allocates more than the record shows: never copy or embed a `hashmap`) and not yet be
 * destroyed, and every key must be a valid zero-terminated string.
 * Allocation failures never leave a map half-changed (see each function). `hashmap_create` and
 * `hashmap_keys` then return null, `hashmap_put` and `hashmap_shrink` return -1; the other
 * functions do not tell.
 *
 * Threads: the map takes no locks. Any number of threads may read one map at the same time
 * (the functions that take a `const hashmap *`, with a visitor that does not change the map, and
 * `hashmap_iter_next` on iterators of their own): no read writes anything in the map, not even a
 * cache. Every other function changes the map, and a thread that calls one must be the
 * only thread using that map until it returns. Different maps are independent.
 */
#ifndef NESSEL_HASHMAP_H
#define NESSEL_HASHMAP_H

#include <stdint.h>

#include "list.h"
#include "nessel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hashmap {
    Link **arr;     /* `size` buckets, each a list that has at least one node */
    int32_t length; /* pairs stored */
    int32_t size;   /* buckets; at least 1 */
} hashmap;

/* One stored key, held in the `ptr` of a bucket node. */
typedef struct hashed_pair {
    uint64_t hash; /* the key's hash, kept so that growth never hashes again */
    char *key;     /* the map's own copy of the key */
    void *value;   /* the caller's value */
} hashed_pair;

/*
 * Returns a new empty map with `size` buckets, each one empty node; a `size` below 1 makes one
 * bucket. Returns null, with nothing allocated, if memory runs out. Release it with
 * `hashmap_destroy`.
 */
NESSEL_API hashmap *hashmap_create(int32_t size);

/* Returns the bucket `key` belongs in: its hash modulo `size`. Changes nothing. */
NESSEL_API int32_t hashmap_getindex(const char *key, const hashmap *ht);

/* Returns 1 if `key` is stored, whatever its value (a null value too), else 0. Changes nothing. */
NESSEL_API int hashmap_contains(const char *key, const hashmap *ht);

/*
 * Returns the value stored under `key` (compared byte for byte up to the terminator), or null if
 * there is none. Changes nothing.
 */
NESSEL_API void *hashmap_get(const char *key, const hashmap *ht);

/*
 * Looks `key` up, hashing it once: returns 1 if it is stored and then writes its value at `value`
 * (a null value too), or returns 0 and leaves `*value` untouched. `value` may be null when only
 * presence matters. Note the order: the map comes first here. Changes nothing.
 */
NESSEL_API int hashmap_find(const hashmap *hm, const char *key, void **value);

/*
 * Stores `ptr` under `key`.
 * If the key is present, only its value is replaced: nothing is allocated, nothing grows, no node
 * moves or is released, and `length` is unchanged. This is safe during a walk (`hashmap_foreach`,
 * `hashmap_foreach_with`, `hashmap_iter_next`).
 * Otherwise a pair with a copy of `key` is added at the tail of its bucket (an empty tail node is
 * reused). Before it is placed, if the added pair would take `length / size` above 2/3, the
 * bucket count doubles (`hashmap_resize`); otherwise, if more than 8 + `size / 8` empty slots (not
 * counting a bucket whose only node is empty) have been left by removals since the last growth
 * or drop, they are all dropped first, as `hashmap_shrink` drops them. Pointers to pairs, key
 * copies and values stay valid; bucket nodes may not survive a set that adds a pair.
 * If memory runs out: a growth that cannot be allocated is skipped and the set goes on in the
 * current buckets; if the new pair or its node cannot be allocated, the map is left exactly as it
 * was and `ptr` is not stored.
 */
NESSEL_API void hashmap_set(const char *key, void *ptr, hashmap *ht);

/*
 * As `hashmap_set`, with the same growth test and the same placement (a present key only takes the
 * new value, which cannot fail), but reports whether it worked: returns 0 when `ptr` is stored, or
 * -1 when memory ran out. After -1 the map is exactly as it was: no growth has happened
 * (everything a set needs, the larger bucket block included, is allocated before anything
 * changes) and no pair was added.
 */
NESSEL_API int hashmap_put(const char *key, void *ptr, hashmap *ht);

/*
 * Removes `key` if present: releases its pair and key copy (strings from `hashmap_keys` for it
 * become invalid) and leaves its node in the bucket as an empty slot; no node is released. The
 * value is not touched. A missing key changes nothing.
 */
NESSEL_API void hashmap_remove(const char *key, hashmap *hm);

/*
 * As `hashmap_remove`, hashing `key` once, and returns the value the key was stored with, or null
 * if it was not stored (a stored null value also returns null; see `hashmap_contains`).
 */
NESSEL_API void *hashmap_take(const char *key, hashmap *hm);

/*
 * Doubles the bucket count and moves every pair to the bucket its stored hash selects, keeping
 * the order of a `hashmap_foreach` walk among pairs that share a bucket; no key is hashed or
 * copied again. Empty slots are dropped, and pointers to bucket nodes and to `arr` taken before
 * are invalid afterwards; pairs and key copies stay where they are. If the new buckets cannot be
 * allocated, or the count would pass INT32_MAX, the map is left as it was.
 */
NESSEL_API void hashmap_resize(hashmap *ht);

/*
 * Gives back what the map holds beyond its pairs, say after many removals. Halves the bucket
 * count while it is even and the halved count still takes one more pair without growing (so the
 * next set does not grow it again), so halving stops at the first odd count. From a power of two,
 * an empty map ends with 2 buckets and one of 9 pairs with 16; an empty map of 48 buckets ends
 * with 3, and an odd count stays as it is.
 * New bucket j gets the pairs of old buckets j, j + size, j + 2 * size, ... in that order, each
 * keeping its order. Every empty slot is dropped, and the old bucket array and nodes are released
 * before the call returns. Pairs, key copies and values stay where they are; pointers to bucket
 * nodes and to `arr` are invalid afterwards. Not to be called during a walk.
 * Returns 0, or -1 if memory for the smaller array ran out, with the map unchanged.
 */
NESSEL_API int hashmap_shrink(hashmap *hm);

/*
 * Calls `fn(key, value)` for every pair, bucket 0 first and each bucket from head to tail, with
 * the map's own key copy (valid until that pair is removed). `fn` may remove keys, including the
 * one it was given, and may replace the value of any key present with `hashmap_set` or
 * `hashmap_put` (which then moves nothing), but must not add keys to this map: a growth would
 * release the nodes being walked.
 */
NESSEL_API void hashmap_foreach(const hashmap *hm, void (*fn)(const char *key, void *value));

/*
 * As `hashmap_foreach`, in the same order and under the same rules, calling `fn(key, value, data)`
 * with the caller's `data` passed through untouched. The key is the map's own copy: `fn` must not
 * change its bytes.
 */
NESSEL_API void hashmap_foreach_with(const hashmap *hm, void (*fn)(char *key, void *value, void *data), void *data);

/*
 * A walk the caller drives, for stopping early or changing values on the way; it allocates
 * nothing, and stopping is simply not calling next again:
 *
 *     hashmap_iter it;
 *     const char *key;
 *     void *value;
 *     hashmap_iter_init(&it, m);
 *     while (hashmap_iter_next(&it, &key, &value)) {
 *         if (done(value))
 *             hashmap_remove(key, m);     // the current pair may go; the walk goes on
 *         else
 *             it.pair->value = update(value);
 *     }
 *
 * The order is that of `hashmap_foreach`. During the walk the caller may remove any keys
 * (the current one included), change the `value` of `it.pair`, and replace the value of any key
 * present with `hashmap_set` or `hashmap_put`, but must not add keys, resize or shrink this map:
 * those may release the node the walk stands on. Any number of walks may run on one map.
 */
typedef struct hashmap_iter {
    hashmap *map;      /* the map walked */
    hashed_pair *pair; /* the pair last given, whose `value` the caller may change; null before the
                          first and after the last; invalid once that pair is removed */
    Link *node;        /* private to the walk */
    int32_t bucket;    /* private to the walk */
} hashmap_iter;

/* Starts a walk of `hm` at its first pair. */
NESSEL_API void hashmap_iter_init(hashmap_iter *it, hashmap *hm);

/*
 * Moves to the next pair: returns 1 and writes its key (the map's own copy, not to be changed)
 * and value at `key` and `value`, either of which may be null; or returns 0 once every pair has
 * been given, and on every later call.
 */
NESSEL_API int hashmap_iter_next(hashmap_iter *it, const char **key, void **value);

/*
 * Returns a new array of exactly `length` entries (no terminating null) holding the map's own
 * key copies in `hashmap_foreach` order; release it with free(), but not the strings, which stay
 * valid until their pair is removed or the map destroyed. Returns null if the map is empty or
 * the array cannot be allocated.
 */
NESSEL_API const char **hashmap_keys(const hashmap *hm);

/* Releases the map: every pair and key copy, every bucket node, the bucket array and the record.
 * Values are not touched. */
NESSEL_API void hashmap_destroy(hashmap *hm);

/*
 * As `hashmap_destroy`, but first calls `free_value(value)` once for every stored value that is
 * not null, in `hashmap_foreach` order, while the map is still whole; null values are skipped. A
 * value stored under several keys is passed once per key. `free_value` must not change the map.
 */
NESSEL_API void hashmap_destroy_full(hashmap *hm, void (*free_value)(void *));

#ifdef __cplusplus
}
#endif

#endif
