#include "system_output.h"

#include "messages.h"
#include "net.h"
#include "receiver_signals.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Writes all `length` bytes to `fd`; false on failure, with errno set and `written` the bytes
// that went out before it. `interruptible` (standard output not a regular file, which a stalled
// reader can block): the signals are taken during the write; a stop ends the receiver at once, the
// chunk in hand not acknowledged, and a report or a reopen is answered before the write goes on.
bool write_all(int fd, const char* data, std::size_t length, std::size_t& written, bool interruptible) {
    written = 0;
    while (length > 0) {
        ssize_t put = interruptible ? cv_write_interruptibly(fd, data, length) : ::write(fd, data, length);
        if (put < 0 && errno == EINTR && cv_stop_requested()) {
            cv_complain("stopped while standard output was blocked; the chunk in hand is not acknowledged");
            std::exit(0);
        }
        if (put < 0 && errno == EINTR) cv_answer_signals_while_blocked();
        if (put >= 0) {
            data += put;
            length -= static_cast<std::size_t>(put);
            written += static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor inherited from the caller: wait until it drains.
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Takes the last `written` bytes off a regular file again, when they end it: the file is then as it
// was before them. Anything else (a pipe, a file written in its middle) is left alone.
void cut_back(int fd, uint64_t written) {
    struct stat st {};
    if (written == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t end = lseek(fd, 0, SEEK_CUR);  // with O_APPEND, the end of the file
    if (end != st.st_size || end < static_cast<off_t>(written)) return;
    const off_t before = end - static_cast<off_t>(written);
    if (ftruncate(fd, before) == 0) lseek(fd, before, SEEK_SET);
}

// Cuts the output file `f`, `length` bytes long as this process wrote it, back to `to` bytes, unless
// somebody else changed its length.
void cut_file(output_file& f, uint64_t length, uint64_t to) {
    struct stat st {};
    if (fstat(f.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == length && ftruncate(f.fd, to) == 0) f.length = to;
}

}  // namespace

system_output::system_output(const char* dir) {
    if (dir != nullptr) {
        files_ = std::make_unique<output_files>(dir);
        recover();
    }
    struct stat st {};
    stdout_regular_ = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

void system_output::recover() {
    DIR* d = fdopendir(dup(files_->directory_fd()));
    if (d == nullptr) cv_fail("output directory '%s': %s", files_->directory_name().c_str(), std::strerror(errno));
    while (const dirent* e = readdir(d)) {
        const std::string name = resumed_file_name(e->d_name);
        if (name.empty()) continue;
        output_file* f = files_->open(name, false);
        if (f == nullptr) {
            // A record whose file is gone describes nothing any more.
            if (errno == ENOENT) unlinkat(files_->directory_fd(), e->d_name, 0);
            continue;
        }
        if (!f->record_found) continue;
        if (f->length > f->record.length) {
            const uint64_t was = f->length;
            cut_file(*f, f->length, f->record.length);
            if (f->length != f->record.length) {
                // Its streams would write again what it holds past the record: none is resumed.
                cv_complain("%s: cannot cut back to %llu bytes: %s", files_->path(name).c_str(),
                            static_cast<unsigned long long>(f->record.length), std::strerror(errno));
                continue;
            }
            cv_complain("%s: cut back from %llu to %llu bytes, the end no acknowledgement covered",
                        files_->path(name).c_str(), static_cast<unsigned long long>(was),
                        static_cast<unsigned long long>(f->length));
            f->committed = f->length;
        }
        // Oldest first, so that the newest are remembered longest.
        for (std::size_t i = f->record.count; i-- > 0;) recovered_.push_back(f->record.streams[i]);
    }
    closedir(d);
}

void system_output::fail(const char* call, const std::string& what) {
    const int error = errno;
    if (files_) {
        for (output_file& f : files_->open_files())
            if (f.length > f.committed) cut_file(f, f.length, f.committed);
    } else if (stdout_regular_) {
        cut_back(STDOUT_FILENO, stdout_batch_);
    }
    errno = error;
    cv_fatal(call, what);
}

void system_output::refuse(const std::string& name, const char* call, const char* why) {
    const auto now = std::chrono::steady_clock::now();
    if (said_.size() >= 1024)
        std::erase_if(said_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    auto [at, added] = said_.try_emplace(name, now);
    if (!added && now - at->second < std::chrono::minutes(1)) return;
    at->second = now;
    std::fprintf(stderr, "%s: %s: %s: %s; its sender's chunks are not acknowledged\n", cv_program_name(), call,
                 files_->path(name).c_str(), why);
}

std::string system_output::label(const std::string& name) const {
    return files_ ? files_->path(name) : "standard output";
}

bool system_output::write(const std::string& name, const char* data, std::size_t length) {
    std::size_t written = 0;
    if (!files_) {
        // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands.
        const bool done = write_all(STDOUT_FILENO, data, length, written, !stdout_regular_);
        stdout_batch_ += written;
        if (!done) fail("write", label(name));
        return true;
    }
    output_file* f = files_->open(name);
    if (f == nullptr) {
        refuse(name, "open", std::strerror(errno));
        return false;
    }
    if (!f->checked) {
        f->checked = true;
        // Removed (not renamed) since it was opened: nobody will read what is written there. Closed,
        // so that the next chunk opens the name again.
        struct stat st {};
        if (fstat(f->fd, &st) == 0 && st.st_nlink == 0) {
            refuse(name, "write", "the file was removed");
            files_->close(name);
            return false;
        }
    }
    if (write_all(f->fd, data, length, written, false)) {
        f->length += length;
        return true;
    }
    const int error = errno;
    cut_file(*f, f->length + written, f->length);
    refuse(name, "write", std::strerror(error));
    return false;
}

bool system_output::keep(const std::string& name) {
    if (!files_) return true;
    output_file* f = files_->open(name);
    if (f == nullptr) {
        refuse(name, "open", std::strerror(errno));
        return false;
    }
    if (f->record_fd >= 0) return true;
    if (files_->open_record(*f, true)) return true;
    refuse(resume_record_name(name), "open", std::strerror(errno));
    return false;
}

void system_output::record(const std::string& name, std::span<const resume_stream> streams) {
    if (!files_) return;
    // Not made here: a stream that wrote had its record made first (keep), and one only welcomed
    // (a hello, nothing written) has nothing in the file to resume.
    output_file* f = files_->open(name, false);
    if (f == nullptr && errno == ENOENT) return;
    if (f == nullptr) fail("open", label(name));
    if (f->record_fd < 0) return;
    for (const resume_stream& s : streams) f->record.note(s);
    f->record.file = f->id;
    f->record.length = f->length;
    ++f->record.sequence;
    unsigned char slot[RESUME_SLOT];
    resume_encode(f->record, slot);
    const off_t at = static_cast<off_t>(f->record.sequence % 2 * RESUME_SLOT);
    const ssize_t put = pwrite(f->record_fd, slot, sizeof slot, at);
    if (put != static_cast<ssize_t>(sizeof slot)) {
        if (put >= 0) errno = ENOSPC;
        fail("write", label(resume_record_name(name)));
    }
    f->record_unsynced = true;
}

void system_output::committed() {
    stdout_batch_ = 0;
    if (files_)
        for (output_file& f : files_->open_files()) {
            f.committed = f.length;
            f.checked = false;
        }
}

void system_output::sync(const std::string& name) {
    // A pipe or a terminal cannot be synced (EINVAL, EROFS): there is nothing to make durable,
    // and the write alone is what an acknowledgement promises there.
    auto synced = [](int fd) { return fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS; };
    if (!files_) {
        if (!synced(STDOUT_FILENO)) fail("fdatasync", label(name));
        return;
    }
    output_file* f = files_->open(name);
    if (f == nullptr) fail("open", label(name));
    if (!synced(f->fd)) fail("fdatasync", label(name));
    // After its data: a record on disk never names bytes that are not.
    if (f->record_unsynced && !synced(f->record_fd)) fail("fdatasync", label(resume_record_name(name)));
    f->record_unsynced = false;
    if (files_->take_created() && fsync(files_->directory_fd()) != 0) fail("fsync", files_->directory_name());
}

void system_output::reopen() {
    if (files_) files_->close_all();
}
