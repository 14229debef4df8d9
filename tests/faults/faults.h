// Helpers for the flood and fault tests: temporary files, a process's memory, texts that can be
// told apart after two senders' chunks have been interleaved.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace faults {

// A file in the test's temporary directory, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& contents = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    std::string read() const;

private:
    std::string path_;
};

// Resident and peak resident memory of a live process, from /proc/<pid>/status.
struct Memory {
    std::size_t rss_kib = 0;
    std::size_t hwm_kib = 0;
};
std::optional<Memory> memory_of(pid_t pid);

// `size` bytes of random text from a generator seeded with `seed`: lines of lower-case letters
// ending in newlines, or (when `upper`) words of upper-case letters ending in blanks. The two kinds
// share no byte, so two senders' texts can be taken apart again from any interleaving of their
// chunks, with `strand`.
std::string text(bool upper, std::size_t size, uint32_t seed);
// The bytes of `output` that belong to a text of the given kind, in order.
std::string strand(const std::string& output, bool upper);

// A free UDP port on loopback below the range the system hands out for port 0, so that no other
// test's socket can take it while a receiver is down between a stop and a restart.
uint16_t restartable_port();

// True when process `pid` holds a UDP socket bound to `port` (any address).
bool holds_udp_port(pid_t pid, uint16_t port);

// Polls `condition` every few milliseconds until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// True while process `pid` is blocked reading its standard input: for corvel, the sign that the
// chunk before has been acknowledged.
bool reading_stdin(pid_t pid);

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

}  // namespace faults
