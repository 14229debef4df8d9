// A pipe the test holds both ends of, to stand in for a receiver's standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace cvtest {

// A pipe whose ends are closed with the object (or before, with close_read/close_write). Both ends
// are close-on-exec; a child reaches the write end through write_path(), which it opens anew.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // "/proc/self/fd/<write end>": the path a child opens, before its exec, as its standard output.
    std::string write_path() const;
    void close_read();
    void close_write();
    // Shrinks the pipe's buffer to one page, so that a writer blocks after 4 KiB.
    void shrink();
    // Bytes waiting in the pipe.
    std::size_t pending() const;
    // Reads what is there, waiting up to `timeout` for the first byte and then until the pipe
    // stays empty for a moment.
    std::string read_some(std::chrono::milliseconds timeout);
    // Reads exactly `n` bytes, or fewer if they do not come within `timeout`.
    std::string read_exactly(std::size_t n, std::chrono::milliseconds timeout);

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace cvtest
