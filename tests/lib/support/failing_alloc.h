// Makes one chosen malloc, calloc or realloc call of this process fail, to test what allocation failures
// leave behind. Only for executables without AddressSanitizer, which owns malloc itself.
#ifndef TESTS_FAILING_ALLOC_H
#define TESTS_FAILING_ALLOC_H

namespace failing_alloc {

// The n-th malloc, calloc or realloc from now (1 = the next one) returns null; later ones succeed again.
void fail_nth(long n);
// Cancels a failure that has not happened yet.
void disarm();
// Whether the failure set by the last fail_nth has happened.
bool fired();

}  // namespace failing_alloc

#endif
