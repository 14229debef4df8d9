#include "proc.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cvtest {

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
    if (!rss || !hwm) return std::nullopt;
    return m;
}

bool holds_udp_port(pid_t pid, uint16_t port) {
    // A child that has not yet exec'd still holds the test's own descriptors, close-on-exec ones
    // included: it holds nothing of its own until it runs another program.
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
        std::filesystem::read_symlink("/proc/self/exe", error))
        return false;
    // The inodes of the UDP sockets bound to the port, then whether the process has one open.
    std::vector<std::string> inodes;
    for (const char* table_name : {"/net/udp", "/net/udp6"}) {
        std::ifstream table("/proc/" + std::to_string(pid) + table_name);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.find(':');
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

bool reading_stdin(pid_t pid) {
    // The system call the process is blocked in, and its first argument: read(2) is 0 on x86-64.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    return number == "0" && fd == "0x0";
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace cvtest
