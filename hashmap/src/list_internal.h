// Pieces of the list that the map builds on without going through the exported entry points.
#ifndef NESSEL_LIST_INTERNAL_H
#define NESSEL_LIST_INTERNAL_H

#include "list.h"

namespace nessel {

// Stores `value` in `tail` if it is an empty slot, else appends a new zero-filled node holding it.
// `tail` must be the tail of its chain. Returns false, with the chain unchanged, if the node
// cannot be allocated.
bool put_at_tail(double_link *tail, void *value);

// Inline twins of get_list_head and the walk to the tail, so the map's loops pay no call through
// the dynamic linker.
inline double_link *head_of(double_link *list) {
    while (list->prev)
        list = list->prev;
    return list;
}

inline double_link *tail_of(double_link *list) {
    while (list->next)
        list = list->next;
    return list;
}

}  // namespace nessel

#endif
