// A network namespace of the test's own, for what loopback shared with other tests cannot do:
// dropping packets in the kernel, or pinning the ports the system hands out.
#pragma once

#include "cvtest.h"

#include <memory>
#include <string>
#include <vector>

namespace cvtest {

// Runs a shell command line; its status as system() gives it, its output (both streams) in `out`.
int shell(const std::string& command, std::string* out = nullptr);

// Where `program` is on the PATH, or "" when it is not.
std::string find_program(const std::string& program);

// Made with `ip netns add`, its loopback up; deleted with the object, and its rules with it.
// Making one needs root and iproute2: when it cannot be made, why() says so and the test skips.
class Namespace {
public:
    Namespace();
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    bool made() const { return made_; }
    const std::string& why() const { return why_; }
    // Runs a shell command line inside the namespace, as shell() does.
    int run(const std::string& line, std::string* out = nullptr) const;
    // A command that execs a program inside the namespace, so that its pid is the program's.
    std::vector<std::string> launcher() const;
    std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {}) const;

private:
    std::string ip_, name_, why_;
    bool made_ = false;
};

}  // namespace cvtest
