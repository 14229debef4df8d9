// The bucket block: its allocation, its release, the linking of pairs into buckets and the split
// of every bucket in two when the map grows. See buckets.h for the layout.
#include "buckets.h"

#include <sys/mman.h>

#include <cstdlib>

#include "list_internal.h"

namespace nessel {

namespace {

constexpr size_t bytes_per_bucket = sizeof(Link *) + sizeof(Link);

// A large block is read at random, one bucket per lookup: on 2 MiB pages most of its TLB misses
// go away (hits about 7% faster in a map created large). Only the whole huge pages inside the
// block are advised; the block itself still comes from the general allocator. When growth makes
// realloc move a block, the kernel splits most of its huge pages: a fresh block per growth would
// keep them, but measured slower inserts and 12% more peak memory per key, for no hit gain.
void advise_huge_pages(void *block, size_t bytes) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    const auto start = (reinterpret_cast<uintptr_t>(block) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(huge - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);  // only advice: failure is harmless
}

void point_at_heads(Link **arr, int32_t size) {
    Link *heads = head_nodes(arr, size);
    for (int32_t i = 0; i < size; ++i) arr[i] = &heads[i];
}

bool is_head_node(const Link *node, Link **arr, int32_t size) {
    const auto p = reinterpret_cast<uintptr_t>(node);
    const auto first = reinterpret_cast<uintptr_t>(head_nodes(arr, size));
    return p >= first && p < first + static_cast<uintptr_t>(size) * sizeof(Link);
}

}  // namespace

Link **make_buckets(int32_t size) {
    const size_t bytes = static_cast<size_t>(size) * bytes_per_bucket;
    // calloc: a large block comes straight from the kernel already zeroed, so the empty head
    // nodes cost no writes until a pair lands in them.
    auto *block = static_cast<Link *>(std::calloc(1, bytes));
    if (!block) return nullptr;
    advise_huge_pages(block, bytes);
    auto **arr = reinterpret_cast<Link **>(block + size);
    point_at_heads(arr, size);
    return arr;
}

void release_buckets(Link **arr, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
        Link *node = arr[i];
        while (node) {
            Link *next = node->next;
            std::free(node->ptr);  // the pair and its key copy
            if (!is_head_node(node, arr, size)) std::free(node);
            node = next;
        }
    }
    std::free(head_nodes(arr, size));
}

Link *put_at_tail(Link *tail, void *pair, Link *spare) {
    if (!tail->ptr) {
        tail->ptr = pair;
        std::free(spare);
        return tail;
    }
    Link *node = spare ? spare : static_cast<Link *>(std::calloc(1, sizeof(Link)));
    if (!node) return nullptr;
    node->ptr = pair;
    link_behind(tail, node);
    return node;
}

namespace {

// Releases the chain that starts at `node`.
void release_nodes(Link *node) {
    while (node) {
        Link *next = node->next;
        std::free(node);
        node = next;
    }
}

}  // namespace

void drop_empty_slots(hashmap *m) {
    Link *heads = head_nodes(m->arr, m->size);
    for (int32_t i = 0; i < m->size; ++i) {
        Link *head = &heads[i];
        if (!head->next) continue;  // a lone head has no slot to drop
        // `to` trails `from`: every pair is copied into the next node that has not kept one yet.
        Link *to = head;
        Link *last = nullptr;
        for (Link *from = head; from; from = from->next) {
            if (from->ptr) {
                to->ptr = from->ptr;
                last = to;
                to = to->next;
            }
        }
        Link *&rest = last ? last->next : head->next;
        if (!last) head->ptr = nullptr;
        release_nodes(rest);
        rest = nullptr;
    }
}

bool shrink_buckets(hashmap *m, int32_t new_size) {
    const int32_t old_size = m->size;
    Link *old_heads = head_nodes(m->arr, old_size);
    // Every pair will need a node of its own while it moves; pairs in old head nodes have none,
    // and empty nodes can be theirs. What is missing is allocated first, so that nothing can fail
    // once the map has changed.
    size_t in_heads = 0, empty = 0;
    for (int32_t i = 0; i < old_size; ++i) {
        in_heads += old_heads[i].ptr != nullptr;
        for (Link *n = old_heads[i].next; n; n = n->next) empty += n->ptr == nullptr;
    }
    Link *spares = nullptr;  // a stack through `next`
    auto release_spares = [&] {
        release_nodes(spares);
        spares = nullptr;
    };
    for (size_t k = empty; k < in_heads; ++k) {
        auto *node = static_cast<Link *>(std::calloc(1, sizeof(Link)));
        if (!node) {
            release_spares();
            return false;
        }
        node->next = spares;
        spares = node;
    }
    Link **arr = make_buckets(new_size);
    if (!arr) {
        release_spares();
        return false;
    }

    // Nothing can fail from here on. The empty slots become spares first, so that there are as
    // many spares as pairs in old heads whatever order the pairs come in.
    for (int32_t i = 0; i < old_size; ++i) {
        Link *node = old_heads[i].next;
        while (node) {
            Link *next = node->next;
            if (!node->ptr) {
                node->prev->next = next;
                if (next) next->prev = node->prev;
                node->next = spares;
                spares = node;
            }
            node = next;
        }
    }
    // Old bucket i, in order, behind the tail of new bucket i % new_size (kept in arr meanwhile).
    Link *heads = head_nodes(arr, new_size);
    for (int32_t i = 0; i < old_size; ++i) {
        Link *&tail = arr[i % new_size];
        for (Link *node = old_heads[i].ptr ? &old_heads[i] : old_heads[i].next; node;) {
            Link *next = node->next;
            const bool is_head = node == &old_heads[i];
            if (!tail->ptr && tail == &heads[i % new_size]) {
                tail->ptr = node->ptr;  // the first pair of a new bucket goes into its head
                if (!is_head) {
                    node->next = spares;
                    spares = node;
                }
            } else {
                Link *own = node;
                if (is_head) {
                    own = spares;
                    spares = spares->next;
                    own->ptr = node->ptr;
                }
                own->next = nullptr;
                link_behind(tail, own);
                tail = own;
            }
            node = next;
        }
    }
    for (int32_t j = 0; j < new_size; ++j) arr[j] = &heads[j];
    std::free(old_heads);
    m->arr = arr;
    m->size = new_size;
    release_spares();
    return true;
}

bool double_buckets(hashmap *m) {
    const int32_t old_size = m->size;
    if (old_size > INT32_MAX / 2) return false;
    const int32_t new_size = old_size * 2;
    const auto n = static_cast<size_t>(old_size);
    // realloc keeps the old buckets' memory (a large block is remapped, not copied), so only the
    // added half is new: where first touching a page is dear, that halves the cost.
    const size_t bytes = 2 * n * bytes_per_bucket;
    auto *heads = static_cast<Link *>(std::realloc(head_nodes(m->arr, old_size), bytes));
    if (!heads) return false;
    advise_huge_pages(heads, bytes);
    // Old layout: n heads, n pointers. New: 2n heads, 2n pointers. The old heads are new heads 0 to
    // n-1 where they lie; heads n to 2n-1 cover the old pointers and are cleared by the split below
    // as it reaches them, which saves a pass over them.
    auto **arr = reinterpret_cast<Link **>(heads + new_size);
    point_at_heads(arr, new_size);
    m->arr = arr;
    m->size = new_size;

    // Old bucket i splits into new buckets i and i + n (a hash modulo 2n is its value modulo n, or
    // that plus n), each keeping the order the pairs had. The first pair of the chain comes from
    // the head, whose target is still empty; every later pair either fills an empty target head
    // (and its node is released) or takes its own node along. Empty slots are released.
    for (size_t i = 0; i < n; ++i) {
        Link *node = heads[i].next;
        void *first = heads[i].ptr;
        heads[i].ptr = nullptr;
        heads[i].next = nullptr;
        heads[i + n] = Link{};
        Link *tails[2] = {&heads[i], &heads[i + n]};
        auto place = [&](void *pair, Link *own) {
            Link *&tail = tails[bucket_index(static_cast<hashed_pair *>(pair)->hash, new_size) == i ? 0 : 1];
            if (own) own->next = nullptr;
            tail = put_at_tail(tail, pair, own);  // never allocates: a pair without a node goes to an empty head
        };
        if (first) place(first, nullptr);
        while (node) {
            Link *next = node->next;
            if (node->ptr) place(node->ptr, node);
            else std::free(node);
            node = next;
        }
    }
    return true;
}

}  // namespace nessel
