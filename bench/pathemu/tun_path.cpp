/*
 * Builds both ends of the path by running the ip tool: a namespace, a tun device opened here and
 * moved into it, then its addresses. The descriptors stay with this process after the move, which
 * is how it exchanges packets with both namespaces. made_ records what was created, and remove
 * undoes it for a failed constructor as well as for the destructor.
 */
#include "tun_path.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pathemu {

bool run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A program killed by a signal counts as failed, like a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

void must(const std::vector<std::string>& argv) {
    if (run_program(argv)) return;
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error("failed: " + line);
}

int open_tun(const std::string& device) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("/dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    // IFF_NO_PI leaves out the four-byte header, so a read starts at the IP header and its size is
    // the packet's.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        // Saved first because close may change errno.
        const int error = errno;
        close(fd);
        throw std::runtime_error(device + ": TUNSETIFF: " + std::strerror(error));
    }
    return fd;
}

}  // namespace

tun_path::tun_path(const path_ends& ends) : ends_(ends) {
    try {
        make_end(namespace_a(), "pe" + std::to_string(getpid()) + "a", fd_a_, address_a(), address6_a());
        make_end(namespace_b(), "pe" + std::to_string(getpid()) + "b", fd_b_, address_b(), address6_b());
    } catch (...) {
        // A destructor does not run for an object whose constructor threw, so the half-built path
        // is undone here.
        remove();
        throw;
    }
}

tun_path::~tun_path() { remove(); }

std::string tun_path::address_a() const { return "10.200." + std::to_string(ends_.subnet) + ".1"; }
std::string tun_path::address_b() const { return "10.200." + std::to_string(ends_.subnet) + ".2"; }
std::string tun_path::address6_a() const { return "fd00:200:" + std::to_string(ends_.subnet) + "::1"; }
std::string tun_path::address6_b() const { return "fd00:200:" + std::to_string(ends_.subnet) + "::2"; }

void tun_path::make_end(const std::string& ns, const std::string& device, int& fd, const std::string& v4,
                        const std::string& v6) {
    must({"ip", "netns", "add", ns});
    // Recorded only after the add succeeded, so a namespace that already had this name is not
    // deleted by remove.
    made_.push_back(ns);
    fd = open_tun(device);
    must({"ip", "link", "set", device, "netns", ns});
    must({"ip", "-n", ns, "link", "set", "lo", "up"});
    // A long transmit queue: the bottleneck's queue is ours, the device's must never drop first.
    must({"ip", "-n", ns, "link", "set", device, "mtu", std::to_string(ends_.mtu), "txqueuelen", "10000", "up"});
    must({"ip", "-n", ns, "addr", "add", v4 + "/30", "dev", device});
    // nodad: the address is usable at once instead of after a second of duplicate detection.
    must({"ip", "-n", ns, "-6", "addr", "add", v6 + "/64", "dev", device, "nodad"});
}

void tun_path::remove() {
    if (fd_a_ >= 0) close(fd_a_);
    if (fd_b_ >= 0) close(fd_b_);
    // Resetting these and clearing made_ makes a second call do nothing.
    fd_a_ = fd_b_ = -1;
    // Uses run_program rather than must, since a failed delete must not throw out of the
    // destructor.
    for (const auto& ns : made_) run_program({"ip", "netns", "del", ns});
    made_.clear();
}

}  // namespace pathemu
