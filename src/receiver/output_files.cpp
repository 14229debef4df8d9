#include "output_files.h"

#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr const char* kRecordSuffix = ".resume";

// A regular file under `name` in `dir_fd`, opened with `flags`; -1 with errno set otherwise.
int open_regular(int dir_fd, const char* name, int flags, bool create, bool& created, struct stat& st) {
    created = false;
    // O_NOFOLLOW: a link planted under the name is refused, not followed. O_NONBLOCK: a FIFO
    // planted there must not block the receiver in open(); it is then refused as not regular.
    // Opened first without O_CREAT, so that a file this call creates is known.
    flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = openat(dir_fd, name, flags);
    if (fd < 0 && errno == ENOENT && create) {
        fd = openat(dir_fd, name, flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) created = true;
        // Created by someone else meanwhile: theirs is opened (or refused) as above.
        else if (errno == EEXIST) fd = openat(dir_fd, name, flags);
    }
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

std::string resume_record_name(const std::string& name) { return "." + name + kRecordSuffix; }

std::string resumed_file_name(const std::string& record) {
    const std::size_t suffix = std::strlen(kRecordSuffix);
    if (record.size() <= 1 + suffix || record[0] != '.' ||
        record.compare(record.size() - suffix, suffix, kRecordSuffix))
        return std::string();
    return record.substr(1, record.size() - 1 - suffix);
}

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
    ::close(fd);
    unlinkat(dir_fd_, probe.c_str(), 0);
}

output_files::~output_files() {
    close_all();
    ::close(dir_fd_);
}

void output_files::close_entry(std::list<output_file>::iterator at) {
    ::close(at->fd);
    if (at->record_fd >= 0) ::close(at->record_fd);
    index_.erase(at->name);
    open_.erase(at);
}

void output_files::close(const std::string& name) {
    auto found = index_.find(name);
    if (found != index_.end()) close_entry(found->second);
}

void output_files::close_all() {
    while (!open_.empty()) close_entry(open_.begin());
}

output_file* output_files::open(const std::string& name, bool create) {
    auto found = index_.find(name);
    if (found != index_.end()) {
        open_.splice(open_.begin(), open_, found->second);
        return &*found->second;
    }
    if (open_.size() >= max_open_) close_entry(std::prev(open_.end()));
    bool created = false;
    struct stat st {};
    const int fd = open_regular(dir_fd_, name.c_str(), O_WRONLY | O_APPEND, create, created, st);
    if (fd < 0) return nullptr;
    created_ |= created;
    output_file f;
    f.name = name;
    f.fd = fd;
    f.id = st.st_ino;
    f.length = f.committed = static_cast<uint64_t>(st.st_size);
    open_.push_front(std::move(f));
    index_[name] = open_.begin();
    // A file without a record keeps none until numbered streams write to it.
    if (!open_record(open_.front(), false) && errno != ENOENT) {
        close_entry(open_.begin());
        return nullptr;
    }
    return &open_.front();
}

bool output_files::open_record(output_file& f, bool create) {
    bool created = false;
    struct stat st {};
    // Not O_APPEND: its slots are written in place.
    const int fd = open_regular(dir_fd_, resume_record_name(f.name).c_str(), O_RDWR, create, created, st);
    if (fd < 0) return false;
    created_ |= created;
    if (st.st_size < static_cast<off_t>(RESUME_SIZE)) {
        // Its blocks are taken now, while a refusal costs nothing: rewriting a slot in place then
        // needs no room on a full disk.
        unsigned char slots[RESUME_SIZE] = {};
        ssize_t put = pread(fd, slots, sizeof slots, 0);
        if (put >= 0) put = pwrite(fd, slots, sizeof slots, 0);
        if (put != static_cast<ssize_t>(sizeof slots)) {
            const int error = put < 0 ? errno : ENOSPC;
            ::close(fd);
            errno = error;
            return false;
        }
    }
    unsigned char slots[RESUME_SIZE];
    const ssize_t got = pread(fd, slots, sizeof slots, 0);
    std::optional<resume_record> r = resume_choose(slots, got > 0 ? static_cast<std::size_t>(got) : 0, f.id, f.length);
    f.record_found = r.has_value();
    if (r) {
        f.record = *r;
    } else {
        // Another file's, or one the file no longer bears out: begun again, its sequence going on,
        // so that a slot torn now never leaves an older one of its own file to believe.
        f.record = resume_record{};
        f.record.file = f.id;
        for (std::size_t at = 0; got > 0 && at + RESUME_SLOT <= static_cast<std::size_t>(got); at += RESUME_SLOT)
            if (std::optional<resume_record> old = resume_decode(slots + at))
                f.record.sequence = std::max(f.record.sequence, old->sequence);
    }
    f.record_fd = fd;
    return true;
}
