// Preloaded into server: CV_SENDTO_PASS=n lets the first n sendto calls through and silently
// drops every later one (they report success), so that chunks are written but their
// acknowledgements never leave. Every other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t tolen) {
    using sendto_fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static auto real_sendto = reinterpret_cast<sendto_fn>(dlsym(RTLD_NEXT, "sendto"));
    static long passed = 0;
    const char* limit = std::getenv("CV_SENDTO_PASS");
    if (limit != nullptr && passed >= std::atol(limit)) return static_cast<ssize_t>(length);
    ++passed;
    return real_sendto(fd, buffer, length, flags, to, tolen);
}
