// Preloaded into server: CV_SENDTO_PASS=n lets the first n datagrams it sends through and
// silently drops every later one (the calls report success), so that chunks are written but their
// acknowledgements never leave. Covers every call that sends a datagram to an address; every
// other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

// True when the next datagram may go out.
bool passes() {
    static long passed = 0;
    const char* limit = std::getenv("CV_SENDTO_PASS");
    if (limit != nullptr && passed >= std::atol(limit)) return false;
    ++passed;
    return true;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t tolen) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    if (!passes()) return static_cast<ssize_t>(length);
    return next(fd, buffer, length, flags, to, tolen);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    if (!passes()) {
        ssize_t length = 0;
        for (size_t i = 0; i < message->msg_iovlen; ++i) length += static_cast<ssize_t>(message->msg_iov[i].iov_len);
        return length;
    }
    return next(fd, message, flags);
}

extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    static auto next = real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
    for (unsigned int i = 0; i < count; ++i) {
        if (passes()) {
            if (next(fd, &messages[i], 1, flags) < 0) return i > 0 ? static_cast<int>(i) : -1;
        } else {
            messages[i].msg_len = 0;
            for (size_t j = 0; j < messages[i].msg_hdr.msg_iovlen; ++j)
                messages[i].msg_len += static_cast<unsigned int>(messages[i].msg_hdr.msg_iov[j].iov_len);
        }
    }
    return static_cast<int>(count);
}
