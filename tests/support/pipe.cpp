/*
 * Owns the two descriptors of a kernel pipe in read_ and write_, where -1 marks an end already
 * closed. Both reading methods poll before they read, so a silent writer ends the wait instead of
 * blocking the test. A timeout, an error and end of file look alike to the caller, who gets
 * whatever was gathered so far.
 */
#include "pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace cvtest {

Pipe::Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = ends[0];
    write_ = ends[1];
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

std::string Pipe::write_path() const { return "/proc/self/fd/" + std::to_string(write_); }

void Pipe::close_read() {
    if (read_ >= 0) close(read_);
    read_ = -1;
}

// While this end stays open the reader sees no end of file, even when the other writers have gone.
void Pipe::close_write() {
    if (write_ >= 0) close(write_);
    write_ = -1;
}

void Pipe::shrink() {
    if (fcntl(write_, F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
}

std::size_t Pipe::pending() const {
    int n = 0;
    if (ioctl(read_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
}

std::string Pipe::read_some(std::chrono::milliseconds timeout) {
    std::string out;
    int wait = static_cast<int>(timeout.count());
    for (;;) {
        pollfd readable{read_, POLLIN, 0};
        if (poll(&readable, 1, wait) <= 0) return out;
        char buffer[65536];
        ssize_t got = read(read_, buffer, sizeof buffer);
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
        // Only the first wait uses the caller's timeout; each later one ends after 100 ms of
        // quiet.
        wait = 100;
    }
}

std::string Pipe::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{read_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        // Asking for no more than is missing leaves any bytes past `n` in the pipe.
        ssize_t got = read(read_, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace cvtest
