// The simulator's heap counter (heap_counter in sim.h): malloc, calloc, realloc and free of the
// whole program pass through it, and while the receiver's code runs each block's usable size is
// added when allocated and taken off when freed. operator new and delete reach it through malloc.
// In a build with AddressSanitizer, whose allocator this would bypass, it counts nothing
// (works() is false).
#pragma once

#include "sim.h"

namespace sim {

class heap_meter : public heap_counter {
public:
    bool receiver_runs(bool on) override;
    int64_t held() const override;
    static bool works();
};

}  // namespace sim
