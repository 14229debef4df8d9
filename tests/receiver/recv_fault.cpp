// Preloaded into a program under test: call number CV_FAIL_RECV_AT of recvfrom fails with the
// error number CV_FAIL_RECV_ERRNO before it takes any datagram; every other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

extern "C" ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromlen) {
    using recvfrom_fn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
    static auto real = reinterpret_cast<recvfrom_fn>(dlsym(RTLD_NEXT, "recvfrom"));
    static long calls = 0;
    const char* at = std::getenv("CV_FAIL_RECV_AT");
    const char* error = std::getenv("CV_FAIL_RECV_ERRNO");
    if (at != nullptr && error != nullptr && std::atol(at) == ++calls) {
        errno = std::atoi(error);
        return -1;
    }
    return real(fd, buffer, length, flags, from, fromlen);
}
