// The doubly linked list: every operation accepts any node of a chain and walks to the end it needs.
#include <cstdlib>

#include "list.h"
#include "list_internal.h"

extern "C" {

double_link *get_list_head(double_link *list) { return nessel::head_of(list); }

// `link->prev` is left as it was, so it must be null on entry for `link` to become the head that
// head_of stops at.
double_link *push_link_top(double_link *list, double_link *link) {
    double_link *head = nessel::head_of(list);
    link->next = head;
    head->prev = link;
    return link;
}

double_link *push_link(double_link *list, double_link *link) {
    nessel::link_behind(nessel::tail_of(list), link);
    return link;
}

void push_val(double_link *list, void *value) {
    double_link *tail = nessel::tail_of(list);
    // Only the tail is tested; an empty slot further forward stays empty.
    if (!tail->ptr) {
        tail->ptr = value;
        return;
    }
    // Zeroed memory supplies the null `next` that link_behind leaves alone and tail_of needs to
    // stop.
    auto *node = static_cast<double_link *>(std::calloc(1, sizeof(double_link)));
    if (!node) return;
    node->ptr = value;
    nessel::link_behind(tail, node);
}

// Frees the node but not what `ptr` points at; pointers to this node are invalid afterwards.
void remove_link(double_link *link) {
    if (link->prev) link->prev->next = link->next;
    if (link->next) link->next->prev = link->prev;
    std::free(link);
}

void free_list(double_link *list) {
    double_link *node = nessel::head_of(list);
    while (node) {
        double_link *next = node->next;
        std::free(node);
        node = next;
    }
}

}  // extern "C"
