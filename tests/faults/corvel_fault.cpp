// Preloaded into corvel to bring about what a loopback test cannot otherwise produce:
// - CV_READ_EINTR=n: the first n reads of standard input fail with EINTR, as when a signal
//   arrives while the read waits;
// - CV_RECV_REFUSED_MS=t: for t ms from the first receive, every receive fails at once with
//   ECONNREFUSED, as when a distant host answers each datagram with an ICMP error (over
//   loopback the error comes back inside the send call and the receive never sees it);
// - CV_RCVTIMEO_ERRNO=e: setting the socket's receive time-out fails with error number e.
// Every other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace {

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

long env_number(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atol(value) : 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
    static long interrupted = 0;
    if (fd == 0 && interrupted < env_number("CV_READ_EINTR")) {
        ++interrupted;
        errno = EINTR;
        return -1;
    }
    return real_read(fd, buffer, length);
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    static auto real_recv = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    static std::optional<std::chrono::steady_clock::time_point> first;
    auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    if (now - *first < std::chrono::milliseconds(env_number("CV_RECV_REFUSED_MS"))) {
        errno = ECONNREFUSED;
        return -1;
    }
    return real_recv(fd, buffer, length, flags);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    static auto real_setsockopt = real<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    if (level == SOL_SOCKET && name == SO_RCVTIMEO && env_number("CV_RCVTIMEO_ERRNO") != 0) {
        errno = static_cast<int>(env_number("CV_RCVTIMEO_ERRNO"));
        return -1;
    }
    return real_setsockopt(fd, level, name, value, length);
}
