// Preloaded into server: notes each data write (any descriptor but standard error), each
// fdatasync, each fsync of a directory ("dirsync") and each sent datagram (sendmsg or sendmmsg),
// in order, one word a line, in the file CV_TRACE names.
// CV_FDATASYNC_ERRNO=n makes every fdatasync fail with errno n instead of syncing.
// CV_DISK_ROOM=n stands for a disk that fills: regular files take n bytes in all, a write beyond
// them puts what still fits and the next one fails with ENOSPC.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void note(const char* word) {
    static int log = -2;
    if (log == -2) {
        const char* path = std::getenv("CV_TRACE");
        log = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    // The system call itself: our write() below would note this line too.
    if (log >= 0) syscall(SYS_write, log, word, std::strlen(word));
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is(int fd, mode_t type) {
    struct stat st {};
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t length) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    static long long room = [] {
        const char* text = std::getenv("CV_DISK_ROOM");
        return text != nullptr ? std::atoll(text) : -1;
    }();
    if (fd != STDERR_FILENO) note("write\n");
    if (room < 0 || !is(fd, S_IFREG)) return next(fd, buffer, length);
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    ssize_t put = next(fd, buffer, length < static_cast<size_t>(room) ? length : static_cast<size_t>(room));
    if (put > 0) room -= put;
    return put;
}

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    if (is(fd, S_IFDIR)) note("dirsync\n");
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    static auto next = real<int (*)(int)>("fdatasync");
    note("fdatasync\n");
    if (const char* fail = std::getenv("CV_FDATASYNC_ERRNO")) {
        errno = std::atoi(fail);
        return -1;
    }
    return next(fd);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    note("send\n");
    return next(fd, message, flags);
}

extern "C" int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    static auto next = real<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
    for (unsigned int i = 0; i < count; ++i) note("send\n");
    return next(fd, messages, count, flags);
}
