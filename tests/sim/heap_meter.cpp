/*
 * Wraps the C allocation functions around glibc's own and, while a flag is set, keeps a running
 * byte total; the class methods switch that flag and read the total, which all instances share.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <cstddef>

namespace {

bool METERING = false;
// Signed, since a block allocated with metering off but freed with it on is only subtracted.
int64_t HELD = 0;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)

// glibc's own allocator under the names it exports for this purpose.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    if (METERING && block != nullptr) HELD += static_cast<int64_t>(malloc_usable_size(block));
    return block;
}

void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    if (METERING && block != nullptr) HELD += static_cast<int64_t>(malloc_usable_size(block));
    return block;
}

void* realloc(void* block, std::size_t size) {
    // Taken before the call, which may free the old block.
    const int64_t before = METERING && block != nullptr ? static_cast<int64_t>(malloc_usable_size(block)) : 0;
    void* moved = __libc_realloc(block, size);
    // A failed resize to a nonzero size leaves the old block allocated, so the total stays;
    // growing from 24 to 40 usable bytes adds 16.
    if (METERING && (moved != nullptr || size == 0)) {
        HELD -= before;
        if (moved != nullptr) HELD += static_cast<int64_t>(malloc_usable_size(moved));
    }
    return moved;
}

void free(void* block) {
    if (METERING && block != nullptr) HELD -= static_cast<int64_t>(malloc_usable_size(block));
    __libc_free(block);
}
}

#endif

namespace sim {

// Returns the previous state so a caller can restore it.
bool heap_meter::receiver_runs(bool on) {
    const bool before = METERING;
    METERING = on;
    return before;
}

int64_t heap_meter::held() const { return HELD; }

bool heap_meter::works() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

}  // namespace sim
