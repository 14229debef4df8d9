#include "output_files.h"

#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

output_files::output_files(const char* dir, std::size_t max_open) : dir_(dir), max_open_(max_open) {
    // The directory is held by descriptor: renaming or replacing its path later does not
    // redirect the files.
    dir_fd_ = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) cv_fail("output directory '%s': %s", dir, std::strerror(errno));
    // A directory that opens may still refuse new files (its mode, a read-only mount): said now,
    // not when the first sender comes.
    const std::string probe = ".corvel-probe-" + std::to_string(getpid());
    unlinkat(dir_fd_, probe.c_str(), 0);  // left by an earlier process of the same number
    const int fd = openat(dir_fd_, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) cv_fail("output directory '%s': %s", dir, std::strerror(errno));
    close(fd);
    unlinkat(dir_fd_, probe.c_str(), 0);
}

output_files::~output_files() {
    for (const entry& e : open_) close(e.second);
    close(dir_fd_);
}

void output_files::close_all() {
    for (const entry& e : open_) close(e.second);
    open_.clear();
    index_.clear();
}

int output_files::open(const std::string& name) {
    auto found = index_.find(name);
    if (found != index_.end()) {
        open_.splice(open_.begin(), open_, found->second);
        return found->second->second;
    }
    if (open_.size() >= max_open_) {
        close(open_.back().second);
        index_.erase(open_.back().first);
        open_.pop_back();
    }
    // O_NOFOLLOW: a link planted under the name is refused, not followed. O_NONBLOCK: a FIFO
    // planted there must not block the receiver in open(); it is then refused as not regular.
    // Opened first without O_CREAT, so that a file this call creates is known.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = openat(dir_fd_, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(dir_fd_, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) created_ = true;
        // Created by someone else meanwhile: theirs is opened (or refused) as above.
        else if (errno == EEXIST) fd = openat(dir_fd_, name.c_str(), flags);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = saved;
        return -1;
    }
    open_.emplace_front(name, fd);
    index_[name] = open_.begin();
    return fd;
}
