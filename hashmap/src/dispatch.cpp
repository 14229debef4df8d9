// do_everything: one exported entry point that runs any list or map operation by its code, for
// callers that can reach a single symbol only. It lives apart so that the list never depends on
// the map.
#include <cstdint>

#include "hashmap.h"
#include "list.h"

namespace {

// The codes callers pass; the numbers are the interface, so the order must never change.
enum FLAGS {
    LIST_PUSH_LINK_TOP,
    LIST_PUSH_LINK,
    LIST_PUSH_VAL,
    LIST_REMOVE_LINK,
    LIST_FREE,
    LIST_GET_HEAD,
    HASH_GET_INDEX,
    HASH_GET,
    HASH_REMOVE,
    HASH_SET,
    HASH_RESIZE,
    HASH_CREATE,
    HASH_FOREACH,
    HASH_KEYS,
    HASH_DESTROY,
};

using visitor = void (*)(const char *key, void *value);

inline Link *link(void *p) { return static_cast<Link *>(p); }
inline hashmap *map(void *p) { return static_cast<hashmap *>(p); }
inline const char *key(void *p) { return static_cast<const char *>(p); }

}  // namespace

extern "C" void *do_everything(int flags, void *a, void *b, void *c, void * /*d*/) {
    switch (flags) {
    case LIST_PUSH_LINK_TOP:
        return push_link_top(link(a), link(b));
    case LIST_PUSH_LINK:
        return push_link(link(a), link(b));
    case LIST_PUSH_VAL:
        push_val(link(a), b);
        return nullptr;
    case LIST_REMOVE_LINK:
        remove_link(link(a));
        return nullptr;
    case LIST_FREE:
        free_list(link(a));
        return nullptr;
    case LIST_GET_HEAD:
        return get_list_head(link(a));
    case HASH_GET_INDEX:
        return reinterpret_cast<void *>(static_cast<intptr_t>(hashmap_getindex(key(a), map(b))));
    case HASH_GET:
        return hashmap_get(key(a), map(b));
    case HASH_REMOVE:
        hashmap_remove(key(a), map(b));
        return nullptr;
    case HASH_SET:
        hashmap_set(key(a), b, map(c));
        return nullptr;
    case HASH_RESIZE:
        hashmap_resize(map(a));
        return nullptr;
    case HASH_CREATE: {
        // A count that does not fit the map's 32-bit size is refused, never cut down to its low bits.
        const intptr_t size = reinterpret_cast<intptr_t>(a);
        if (size < INT32_MIN || size > INT32_MAX) return nullptr;
        return hashmap_create(static_cast<int32_t>(size));
    }
    case HASH_FOREACH:
        hashmap_foreach(map(a), reinterpret_cast<visitor>(b));
        return nullptr;
    case HASH_KEYS:
        return static_cast<void *>(hashmap_keys(map(a)));
    case HASH_DESTROY:
        hashmap_destroy(map(a));
        return nullptr;
    default:
        return nullptr;
    }
}
