// Preloaded into a program under test: call number CV_FAIL_RECV_AT of the calls that receive
// datagrams with their source address (recvfrom, recvmsg, recvmmsg), and the CV_FAIL_RECV_COUNT - 1
// calls after it (1 when unset; 0: every call from then on), fail with the error number
// CV_FAIL_RECV_ERRNO before they take any datagram; every other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace {

// True when this call is the one to fail; errno is then set.
bool fails_now() {
    static long calls = 0;
    const char* at = std::getenv("CV_FAIL_RECV_AT");
    const char* error = std::getenv("CV_FAIL_RECV_ERRNO");
    const char* count = std::getenv("CV_FAIL_RECV_COUNT");
    if (at == nullptr || error == nullptr) return false;
    const long first = std::atol(at), failing = count != nullptr ? std::atol(count) : 1;
    ++calls;
    if (calls >= first && (failing == 0 || calls < first + failing)) {
        errno = std::atoi(error);
        return true;
    }
    return false;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromlen) {
    static auto next = real<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    if (fails_now()) return -1;
    return next(fd, buffer, length, flags, from, fromlen);
}

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    static auto next = real<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    if (fails_now()) return -1;
    return next(fd, message, flags);
}

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout) {
    static auto next = real<int (*)(int, mmsghdr*, unsigned int, int, timespec*)>("recvmmsg");
    if (fails_now()) return -1;
    return next(fd, messages, count, flags, timeout);
}
