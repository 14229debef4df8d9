/*
 * Runs shell commands and uses them to manage a network namespace through the ip program. The
 * constructor records the outcome in made_ and why_ instead of throwing, so callers check made()
 * before using run, launcher or start.
 */
#include "namespace.h"

#include <unistd.h>

#include <cstdio>
#include <random>

namespace cvtest {

// The result is a wait status, not an exit code: a command that exits with 1 yields 256, which
// exit_code turns back into 1.
int shell(const std::string& command, std::string* out) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (out != nullptr) *out = text;
    return pclose(pipe);
}

std::string find_program(const std::string& program) {
    std::string path;
    if (shell("command -v " + program, &path) != 0) return "";
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

Namespace::Namespace() {
    if (geteuid() != 0) {
        why_ = "needs root to make a network namespace";
        return;
    }
    ip_ = find_program("ip");
    if (ip_.empty()) {
        why_ = "no ip command (iproute2)";
        return;
    }
    std::random_device seed;
    // The pid separates test processes running at once, and the random part, 0 to 99999, separates
    // namespaces within one process.
    name_ = "cvtest-" + std::to_string(getpid()) + "-" + std::to_string(seed() % 100000);
    if (shell(ip_ + " netns add " + name_, &why_) != 0) {
        why_ = "cannot make a network namespace: " + why_;
        return;
    }
    made_ = true;
    if (run("ip link set lo up", &why_) != 0) {
        why_ = "cannot bring up its loopback: " + why_;
        // Clearing made_ keeps the destructor from deleting again what the next line removes.
        made_ = false;
        shell(ip_ + " netns del " + name_);
    }
}

Namespace::~Namespace() {
    if (made_) shell(ip_ + " netns del " + name_);
}

int Namespace::run(const std::string& line, std::string* out) const {
    return shell(ip_ + " netns exec " + name_ + " " + line, out);
}

std::vector<std::string> Namespace::launcher() const { return {ip_, "netns", "exec", name_}; }

std::unique_ptr<Process> Namespace::start(const std::string& program, const std::vector<std::string>& args,
                                          const SpawnOptions& options) const {
    // Unlike launcher(), this omits ip_, because Process puts the program path in argv[0] itself.
    std::vector<std::string> argv{"netns", "exec", name_, program};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(ip_, argv, options);
}

}  // namespace cvtest
