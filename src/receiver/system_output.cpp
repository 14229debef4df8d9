#include "system_output.h"

#include "messages.h"
#include "net.h"
#include "receiver_signals.h"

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
// was before the failed write. Anything else (a pipe, a file written in its middle) is left alone.
void cut_back(int fd, std::size_t written) {
    struct stat st {};
    if (written == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const off_t end = lseek(fd, 0, SEEK_CUR);  // with O_APPEND, the end of the file
    if (end != st.st_size || end < static_cast<off_t>(written)) return;
    const off_t before = end - static_cast<off_t>(written);
    if (ftruncate(fd, before) == 0) lseek(fd, before, SEEK_SET);
}

}  // namespace

system_output::system_output(const char* dir) {
    if (dir != nullptr) files_ = std::make_unique<output_files>(dir);
    struct stat st {};
    stdout_regular_ = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

int system_output::descriptor(const std::string& name) {
    if (!files_) return STDOUT_FILENO;
    int fd = files_->open(name);
    if (fd < 0) cv_fail("output file '%s': %s", files_->path(name).c_str(), std::strerror(errno));
    return fd;
}

void system_output::refuse(const std::string& name, const char* call) {
    const int error = errno;
    const auto now = std::chrono::steady_clock::now();
    if (said_.size() >= 1024)
        std::erase_if(said_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
    auto [at, added] = said_.try_emplace(name, now);
    if (!added && now - at->second < std::chrono::minutes(1)) return;
    at->second = now;
    std::fprintf(stderr, "%s: %s: %s: %s; its sender's chunks are not acknowledged\n", cv_program_name(), call,
                 files_->path(name).c_str(), std::strerror(error));
}

std::string system_output::label(const std::string& name) const {
    return files_ ? files_->path(name) : "standard output";
}

bool system_output::write(const std::string& name, const char* data, std::size_t length) {
    const int fd = files_ ? files_->open(name) : STDOUT_FILENO;
    if (fd < 0) {
        refuse(name, "open");
        return false;
    }
    std::size_t written = 0;
    // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands.
    if (write_all(fd, data, length, written, !files_ && !stdout_regular_)) return true;
    const int error = errno;
    cut_back(fd, written);
    errno = error;
    if (!files_) cv_fatal("write", label(name));
    refuse(name, "write");
    return false;
}

void system_output::sync(const std::string& name) {
    // A pipe or a terminal cannot be synced (EINVAL, EROFS): there is nothing to make durable,
    // and the write alone is what an acknowledgement promises there.
    if (fdatasync(descriptor(name)) != 0 && errno != EINVAL && errno != EROFS) cv_fatal("fdatasync", label(name));
    if (files_ && files_->take_created() && fsync(files_->directory_fd()) != 0)
        cv_fatal("fsync", files_->directory_name());
}

void system_output::reopen() {
    if (files_) files_->close_all();
}
