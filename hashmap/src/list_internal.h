// Pieces of the list that the map builds on without going through the exported entry points.
#ifndef NESSEL_LIST_INTERNAL_H
#define NESSEL_LIST_INTERNAL_H

#include "list.h"

namespace nessel {

// Inline twins of get_list_head and the walk to the tail, for the map's loops.
inline double_link *head_of(double_link *list) {
    while (list->prev) list = list->prev;
    return list;
}

inline double_link *tail_of(double_link *list) {
    while (list->next) list = list->next;
    return list;
}

// The one place a node is joined behind a tail; `node->next` is left as it was.
inline void link_behind(double_link *tail, double_link *node) {
    node->prev = tail;
    tail->next = node;
}

}  // namespace nessel

#endif
