#include "system_output.h"

#include "messages.h"
#include "net.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes all `length` bytes to `fd`; false on failure, with errno set.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, data, length);
        if (put >= 0) {
            data += put;
            length -= static_cast<std::size_t>(put);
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

}  // namespace

system_output::system_output(const char* dir) {
    if (dir != nullptr) files_ = std::make_unique<output_files>(dir);
}

int system_output::descriptor(const std::string& name) {
    if (!files_) return STDOUT_FILENO;
    int fd = files_->open(name);
    if (fd < 0) cv_fail("output file '%s': %s", files_->path(name).c_str(), std::strerror(errno));
    return fd;
}

std::string system_output::label(const std::string& name) const {
    return files_ ? files_->path(name) : "standard output";
}

void system_output::write(const std::string& name, const char* data, std::size_t length) {
    // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands.
    if (!write_all(descriptor(name), data, length)) cv_fatal("write", label(name));
}

void system_output::sync(const std::string& name) {
    // A pipe or a terminal cannot be synced (EINVAL, EROFS): there is nothing to make durable,
    // and the write alone is what an acknowledgement promises there.
    if (fdatasync(descriptor(name)) != 0 && errno != EINVAL && errno != EROFS) cv_fatal("fdatasync", label(name));
}
