// The map's buckets: the one unit that knows how they lie in memory and that links nodes into
// them. A reader of `arr` sees what the header promises, `size` lists each starting at arr[i];
// how the nodes are allocated is this unit's business alone:
// - The bucket array and the first node of every bucket are one block: `size` nodes followed by
//   `size` pointers, `arr` pointing at the first of these and arr[i] at node i. The nodes come
//   first so that growth finds the old ones where they were and need not move them. Every bucket
//   starts as that one empty node, and an allocation per bucket would cost more than the node
//   itself. The map never unlinks a node, so these head nodes stay put; the nodes behind them
//   come one per allocation and are told apart from head nodes by their address.
// - Growth enlarges the block with realloc and splits each bucket in place, relinking the nodes
//   behind the heads instead of releasing them and allocating new ones: once the block has grown
//   nothing can fail, and the pages of the old buckets are reused rather than touched anew.
#ifndef NESSEL_BUCKETS_H
#define NESSEL_BUCKETS_H

#include <cstdint>

#include "hashmap.h"

namespace nessel {

// Sizes are powers of two unless the caller chose otherwise, and a mask is much cheaper than a
// division; both give the hash modulo `size`.
inline uint64_t bucket_index(uint64_t hash, int32_t size) {
    const auto n = static_cast<uint64_t>(size);
    return (n & (n - 1)) == 0 ? hash & (n - 1) : hash % n;
}

// The block's start, where the head nodes lie.
inline Link *head_nodes(Link **arr, int32_t size) { return reinterpret_cast<Link *>(arr) - size; }

// The head of the bucket `hash` selects. arr[i] always points at head node i, so the node's
// address is computed rather than loaded: one dependent cache miss less on every lookup.
inline Link *bucket_head(const hashmap *m, uint64_t hash) {
    return head_nodes(m->arr, m->size) + bucket_index(hash, m->size);
}

// A block of `size` (at least 1) empty buckets, or null if it cannot be allocated.
Link **make_buckets(int32_t size);

// Releases every pair with its key copy, every node and the block. Values are not touched.
void release_buckets(Link **arr, int32_t size);

// Puts `pair` at the tail of a bucket: into `tail` if it is an empty slot, else into a new node
// linked behind it. `spare`, if not null, is a node in no chain, with a null `next`, to use as that
// new node; it is released if the tail takes the pair. Returns the node that holds the pair, the
// bucket's tail now, or null, with the bucket unchanged, if a node was needed, none was spare and
// none can be allocated.
Link *put_at_tail(Link *tail, void *pair, Link *spare);

// Drops every empty slot: the pairs of each bucket move forward into its first nodes, the head
// included, in their order, and the nodes left over are released. Allocates nothing, so it cannot
// fail; pointers to bucket nodes taken before are invalid afterwards.
void drop_empty_slots(hashmap *m);

// Moves the map into `new_size` buckets, a count that divides `size` by a power of two (2, 4, ...):
// new bucket j holds the pairs of old buckets j, j + new_size, j + 2 * new_size, ... in that order,
// each keeping its own order; empty slots are dropped and the old block is released. Returns false,
// with the map unchanged, if the new block or the nodes it needs cannot be allocated.
bool shrink_buckets(hashmap *m, int32_t new_size);

// Doubles the bucket count and moves every pair to the bucket its stored hash selects, keeping
// the order of pairs that stay together; empty slots are dropped. Returns false, with the map
// unchanged, if the block cannot be enlarged or the count would pass INT32_MAX.
bool double_buckets(hashmap *m);

}  // namespace nessel

#endif
