/*
 * A doubly linked list of untyped payloads, and `do_everything`, one entry point that runs any
 * list or map operation by a numeric code.
 *
 * A list is a chain of `double_link` nodes joined both ways. Any node of a chain stands for the
 * whole list: each operation first walks `prev` to the head or `next` to the tail, so a caller
 * need not hold the head. A list made by these functions has at least one node: an empty list is
 * one node whose `ptr` is null, and a null `ptr` anywhere marks an empty slot. The one way to end
 * with no node is `remove_link` of the only node, which releases it: the list is then gone, and
 * a new one starts from a fresh zero-filled node.
 *
 * Ownership: nodes are allocated with the general allocator (malloc/calloc, one node per
 * allocation) and released only by `remove_link` and `free_list`. The list never owns, reads or
 * releases what a node's `ptr` points to.
 *
 * Example:
 *
 *     double_link *list = calloc(1, sizeof(double_link));  // an empty list: one empty node
 *     push_val(list, &a);      // [a]        the empty tail takes the value, nothing allocated
 *     push_val(list, &b);      // [a] -> [b] a second node is appended
 *     for (double_link *n = get_list_head(list); n; n = n->next)
 *         use(n->ptr);
 *     free_list(list);         // releases both nodes; a and b are untouched
 *
 * No function checks its arguments: every node passed must belong to a well-formed chain (or,
 * where stated, be a fresh node in no chain). Walking a chain while removing from it is safe only
 * if the walker saves `next` before calling `remove_link` on the current node.
 *
 * The buckets of a map (hashmap.h) are such lists, but their nodes belong to the map: read them,
 * never link, unlink or release them with the functions here.
 *
 * Threads: no function takes a lock. `get_list_head` only reads, so several threads may call it
 * on a chain that nobody changes; every other function changes the chain it is given (or, for
 * `push_link_top` and `push_link`, the new node too), and a thread that calls one must be the only
 * thread using that chain until it returns. `do_everything` keeps the rule of the operation it
 * runs. Different chains are independent.
 */
#ifndef NESSEL_LIST_H
#define NESSEL_LIST_H

#include "nessel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct double_link {
    struct double_link *prev; /* the node before; null at the head */
    struct double_link *next; /* the node after; null at the tail */
    void *ptr;                /* the payload, owned by the caller; null marks an empty slot */
} double_link;

typedef double_link Link;

/*
 * Walks from `list` to its head and links `link` in front of it: `link->next` becomes the old
 * head and the old head's `prev` becomes `link`. `link` must be in no chain; its `prev` is left as
 * it was, so pass a zero-filled node to get a well-formed chain. Allocates nothing.
 * Returns `link`, the new head.
 */
NESSEL_API double_link *push_link_top(double_link *list, double_link *link);

/*
 * Walks from `list` to its tail and links `link` behind it: `link->prev` becomes the old tail and
 * the old tail's `next` becomes `link`. `link` must be in no chain; its `next` is left as it was.
 * Allocates nothing. Returns `link`, the new tail.
 */
NESSEL_API double_link *push_link(double_link *list, double_link *link);

/*
 * Walks from `list` to its tail. If the tail is an empty slot, stores `value` there and allocates
 * nothing; otherwise appends one new zero-filled node holding `value`. Only the tail is refilled:
 * an empty slot in the middle of the chain stays empty.
 * If the new node cannot be allocated, the list is left unchanged and nothing is reported.
 */
NESSEL_API void push_val(double_link *list, void *value);

/*
 * Unlinks `link` from its chain, joining its neighbours to each other (or making its one
 * neighbour the new head or tail), then releases the node. Its payload is not touched. Removing
 * the only node of a chain releases it and leaves no list at all: every pointer to it is invalid,
 * and to go on the caller starts a new list from a fresh zero-filled node. `link` is invalid
 * afterwards: a walker must have saved `link->next` before the call.
 */
NESSEL_API void remove_link(double_link *link);

/* Walks `prev` from `list` and returns the head of its chain. Changes nothing. */
NESSEL_API double_link *get_list_head(double_link *list);

/*
 * Releases every node of the chain `list` belongs to, from the head in `next` order, including
 * the nodes before `list`. Payloads are not touched. Every node of the chain is invalid
 * afterwards.
 */
NESSEL_API void free_list(double_link *list);

/*
 * Runs the operation named by `flags` and returns its result, or null where the operation returns
 * nothing. The arguments map in order onto the operation's own arguments; unused ones are
 * ignored. Integers travel as pointers: cast with (void *)(intptr_t)n and back.
 *
 *   code  operation                            result
 *    0    push_link_top(a, b)                  b
 *    1    push_link(a, b)                      b
 *    2    push_val(a, b)                       null
 *    3    remove_link(a)                       null
 *    4    free_list(a)                         null
 *    5    get_list_head(a)                     the head
 *    6    hashmap_getindex(a key, b map)       the index, as an integer cast to a pointer
 *    7    hashmap_get(a key, b map)            the value
 *    8    hashmap_remove(a key, b map)         null
 *    9    hashmap_set(a key, b value, c map)   null
 *   10    hashmap_resize(a map)                null
 *   11    hashmap_create(a bucket count)       the new map (a is an integer cast to a pointer);
 *                                              null, with nothing made, if a is outside int32_t
 *   12    hashmap_foreach(a map, b visitor)    null (b is the visitor function cast to a pointer)
 *   13    hashmap_keys(a map)                  the new array of keys
 *   14    hashmap_destroy(a map)               null
 *
 * Any other code returns null and changes nothing. `d` is used by no code. Each operation keeps
 * its own rules on ownership and failure, documented here and in hashmap.h.
 */
NESSEL_API void *do_everything(int flags, void *a, void *b, void *c, void *d);

#ifdef __cplusplus
}
#endif

#endif
