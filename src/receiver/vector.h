// A growable array for any record with the three fields
//     T* list;        storage, moves when the array grows
//     int32_t size;   capacity in elements
//     int32_t index;  elements in use, at positions 0 to index - 1
// Elements must be trivially copyable: growth moves them with realloc.
//
// The array grows before it is full: pushing the element that would take the last free position
// doubles it, so a capacity of 16 holds 15 elements and the 16th push grows it to 32.
// Growth reports itself on standard error; a failed allocation ends the process with status 255.
#pragma once

#include <cstdio>
#include <cstdlib>

// `list` = `items` zero-filled elements; size = items; index = 0.
#define VEC_INIT(vec, items)                                                                      \
    do {                                                                                          \
        (vec).list = static_cast<decltype((vec).list)>(std::calloc((items), sizeof *(vec).list)); \
        if ((vec).list == nullptr) {                                                              \
            std::fputs("Error resizing vector!\n", stderr);                                       \
            std::exit(-1);                                                                        \
        }                                                                                         \
        (vec).size = (items);                                                                     \
        (vec).index = 0;                                                                          \
    } while (0)

// True exactly when the next push takes the last free position.
#define VEC_NEEDS_RESIZE(vec) ((vec).index + 1 == (vec).size)

// Appends `item`, doubling the storage first when VEC_NEEDS_RESIZE. The message names the array
// record itself (not its storage). Pointers into the storage are invalid after a push.
#define VEC_PUSH(vec, item)                                                                                         \
    do {                                                                                                            \
        if (VEC_NEEDS_RESIZE(vec)) {                                                                                \
            std::fprintf(stderr, "Resizing vector at %p\n", static_cast<const void*>(&(vec)));                      \
            void* grown_ = std::realloc((vec).list, 2 * static_cast<std::size_t>((vec).size) * sizeof *(vec).list); \
            if (grown_ == nullptr) {                                                                                \
                std::fputs("Error resizing vector!\n", stderr);                                                     \
                std::exit(-1);                                                                                      \
            }                                                                                                       \
            (vec).list = static_cast<decltype((vec).list)>(grown_);                                                 \
            (vec).size *= 2;                                                                                        \
        }                                                                                                           \
        (vec).list[(vec).index++] = (item);                                                                         \
    } while (0)

// Releases the storage; list = null, index = size = 0.
#define VEC_DESTROY(vec)       \
    do {                       \
        std::free((vec).list); \
        (vec).list = nullptr;  \
        (vec).index = 0;       \
        (vec).size = 0;        \
    } while (0)
