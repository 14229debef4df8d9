// The two ends of an emulated path: network namespaces NAME-a and NAME-b, made here and deleted
// when the object goes, each holding one tun device (IFF_TUN | IFF_NO_PI) whose descriptor stays
// with this process. A reads what namespace a sends towards b, B what b sends towards a.
//
//     a: 10.200.N.1/30, fd00:200:N::1/64 on pathemu-a   <->   b: 10.200.N.2/30, fd00:200:N::2/64
#pragma once

#include <string>
#include <vector>

namespace pathemu {

struct path_ends {
    std::string name;  // the namespaces are name + "-a" and name + "-b"
    int subnet = 0;    // N above, 0 to 255
    int mtu = 1500;
};

class tun_path {
public:
    // Makes both namespaces and devices; throws std::runtime_error with what failed, having
    // removed whatever it made by then.
    explicit tun_path(const path_ends& ends);
    ~tun_path();
    tun_path(const tun_path&) = delete;
    tun_path& operator=(const tun_path&) = delete;

    int fd_a() const { return fd_a_; }
    int fd_b() const { return fd_b_; }
    std::string namespace_a() const { return ends_.name + "-a"; }
    std::string namespace_b() const { return ends_.name + "-b"; }
    std::string address_a() const;
    std::string address_b() const;
    std::string address6_a() const;
    std::string address6_b() const;

private:
    void make_end(const std::string& ns, const std::string& device, int& fd, const std::string& v4,
                  const std::string& v6);
    void remove();

    path_ends ends_;
    int fd_a_ = -1;
    int fd_b_ = -1;
    std::vector<std::string> made_;  // namespaces to delete
};

// Runs a program (no shell) and waits for it; true when it exits 0.
bool run_program(const std::vector<std::string>& argv);

}  // namespace pathemu
