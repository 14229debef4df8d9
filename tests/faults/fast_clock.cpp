// Preloaded into server: its monotonic clock runs CV_CLOCK_RATE times as fast as the real one from
// the first reading on, so that a time-out of a minute passes in a second of a test. Only the
// clock the program reads is sped up; the kernel's own waits (a receive time-out) take real time.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

extern "C" int clock_gettime(clockid_t id, timespec* out) {
    static auto next = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
    int result = next(id, out);
    if (result != 0 || id != CLOCK_MONOTONIC) return result;
    static const int64_t rate = [] {
        const char* text = std::getenv("CV_CLOCK_RATE");
        return text != nullptr ? std::atoll(text) : 1;
    }();
    static const int64_t start = int64_t{out->tv_sec} * 1000000000 + out->tv_nsec;
    const int64_t now = int64_t{out->tv_sec} * 1000000000 + out->tv_nsec;
    const int64_t fast = start + (now - start) * rate;
    out->tv_sec = fast / 1000000000;
    out->tv_nsec = fast % 1000000000;
    return 0;
}
