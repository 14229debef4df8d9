/*
 * Supports tests that watch other processes from outside: it reads their memory, sockets and
 * current system call from /proc, and supplies files, ports and pipes. Each /proc check looks once
 * and answers at once, so waiting for a state means polling the check through wait_until. text and
 * strand rely on the same two alphabets and have to change together. Setup failures throw
 * std::runtime_error, while the pipe readers return whatever they got, possibly nothing.
 */
#include "faults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace faults {

TempFile::TempFile(const std::string& contents) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/cvfaults-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so pattern is the real path only after
    // this call.
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    for (std::size_t done = 0; done < contents.size();) {
        // write may take fewer bytes than offered, so the loop goes on from what was done. Empty
        // contents skip it and leave an empty file.
        ssize_t put = write(fd, contents.data() + done, contents.size() - done);
        if (put <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(put);
    }
    close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string TempFile::read() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<Memory> memory_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Memory m;
    bool rss = false, hwm = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        std::size_t kib = 0;
        fields >> name >> kib;
        if (name == "VmRSS:") rss = (m.rss_kib = kib, true);
        if (name == "VmHWM:") hwm = (m.hwm_kib = kib, true);
    }
    // Both lines must have been seen: a process that has exited but not been reaped still has a
    // status file, without these fields.
    if (!rss || !hwm) return std::nullopt;
    return m;
}

std::string text(bool upper, std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> letter(0, 25), run(1, 60);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // Stops one byte short of size to leave room for the separator, so the result is exactly
        // size bytes and ends in one. With size 5 and a run of 3, the first pass makes 4 bytes and
        // the second adds only a separator.
        for (int i = run(random); i > 0 && out.size() + 1 < size; --i)
            out += static_cast<char>((upper ? 'A' : 'a') + letter(random));
        out += upper ? ' ' : '\n';
    }
    return out;
}

std::string strand(const std::string& output, bool upper) {
    std::string out;
    for (char c : output) {
        bool ours = upper ? (c == ' ' || (c >= 'A' && c <= 'Z')) : (c == '\n' || (c >= 'a' && c <= 'z'));
        if (ours) out += c;
    }
    return out;
}

uint16_t restartable_port() {
    // Stays in force if the range file cannot be opened.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    if (low <= 10001) throw std::runtime_error("no ports below the ephemeral range");
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto port = static_cast<uint16_t>(pick(random));
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        // Binding to every address makes the port count as taken if a socket holds it on just one
        // of them. Closing the socket frees the port again, so nothing reserves it for the caller.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

bool holds_udp_port(pid_t pid, uint16_t port) {
    // The inodes of the UDP sockets bound to the port, then whether the process has one open.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::vector<std::string> inodes;
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        // The table gives address and port in hexadecimal: a local field ending in :1F90 is port
        // 8080. The text built from the inode is what the links under /proc/<pid>/fd read as.
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            inodes.push_back("socket:[" + inode + "]");
    }
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing yields an empty target, which matches no entry.
        std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so a zero timeout still gets one try, and a condition that
        // comes true during the last sleep still counts.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool reading_stdin(pid_t pid) {
    // The system call the process is blocked in, and its first argument: read(2) is 0 on x86-64.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    // Arguments are printed in hexadecimal, hence the text 0x0. A process that is not blocked
    // shows the word "running" instead of a number, which gives false.
    return number == "0" && fd == "0x0";
}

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

// "self" is whichever process opens the path, so a forked child reaches its own inherited copy of
// the descriptor. The write end must still be open here when the child is forked.
std::string Pipe::write_path() const { return "/proc/self/fd/" + std::to_string(write_); }

void Pipe::close_read() {
    if (read_ >= 0) close(read_);
    // Marks the end as closed, so that a second call or the destructor cannot close an unrelated
    // descriptor that has since been given the same number.
    read_ = -1;
}

void Pipe::close_write() {
    if (write_ >= 0) close(write_);
    write_ = -1;
}

void Pipe::shrink() {
    // Call this before the pipe fills: the kernel refuses a size smaller than what is already
    // waiting.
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
        // End of file also wakes poll, and the read then returns 0. It comes only once every write
        // end is closed, including the one this object holds until close_write.
        if (poll(&readable, 1, wait) <= 0) return out;
        char buffer[65536];
        ssize_t got = read(read_, buffer, sizeof buffer);
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
        // From here on 100 ms of silence ends the read. The timeout bounds only the wait for the
        // first byte, so a writer that never pauses keeps the loop going.
        wait = 100;
    }
}

std::string Pipe::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        // Recomputed on each pass, so the timeout covers the whole read and not each piece.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{read_, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        // Never asks for more than is still missing, so later bytes stay in the pipe for the next
        // call. For n = 70000, a full first read of 65536 leaves 4464 to ask for.
        ssize_t got = read(read_, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace faults
