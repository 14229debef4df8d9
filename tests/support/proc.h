// What /proc tells about a running process: its memory, the ports it holds, where it waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace cvtest {

// Resident and peak resident memory of a live process, from /proc/<pid>/status.
struct Memory {
    std::size_t rss_kib = 0;
    std::size_t hwm_kib = 0;
};
std::optional<Memory> memory_of(pid_t pid);

// True when process `pid` holds a UDP socket (IPv4 or IPv6, any address) bound to `port`. It
// reads the tables of the process's own network namespace, so it sees into one made by a test.
bool holds_udp_port(pid_t pid, uint16_t port);

// True while process `pid` is blocked reading its standard input: for corvel, the sign that the
// chunk before has been acknowledged.
bool reading_stdin(pid_t pid);

// Polls `condition` every few milliseconds until it holds (true) or `timeout` passes (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace cvtest
