// The interposer: the executable's malloc, calloc and realloc come first in symbol lookup, so the shared
// library's calls land here; the real allocator is reached through glibc's own entry points.
#include "failing_alloc.h"

#include <cstdlib>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* ptr, size_t size);

namespace {

long countdown = 0;  // 0: nothing armed
bool failed = false;

bool fail_now() {
    if (countdown == 0 || --countdown > 0) return false;
    failed = true;
    return true;
}

}  // namespace

namespace failing_alloc {

void fail_nth(long n) {
    countdown = n;
    failed = false;
}

void disarm() { countdown = 0; }

bool fired() { return failed; }

}  // namespace failing_alloc

extern "C" void* malloc(size_t size) noexcept { return fail_now() ? nullptr : __libc_malloc(size); }

extern "C" void* calloc(size_t count, size_t size) noexcept {
    return fail_now() ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, size_t size) noexcept { return fail_now() ? nullptr : __libc_realloc(ptr, size); }
