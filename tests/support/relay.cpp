/*
 * Runs the relay as a child process, taking its port from the first line of standard output and,
 * after SIGTERM, its counts from standard error.
 */
#include "relay.h"

#include <csignal>
#include <regex>

namespace cvtest {
namespace {

std::vector<std::string> relay_args(uint16_t to, const std::vector<std::string>& options) {
    std::vector<std::string> args{"--to", std::to_string(to)};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

}  // namespace

FaultyRelay::FaultyRelay(const std::string& program, uint16_t to, const std::vector<std::string>& options)
    : process_(program, relay_args(to, options)) {
    // Waits for one byte more than is held until a line is complete; a failed wait leaves port_
    // empty.
    while (process_.out().find('\n') == std::string::npos)
        if (!process_.wait_stdout(process_.out().size() + 1)) return;
    port_ = process_.out().substr(0, process_.out().find('\n'));
}

std::optional<RelayCounts> FaultyRelay::stop() {
    process_.send_signal(SIGTERM);
    if (!process_.wait_exit()) return std::nullopt;
    // The closing newline in the pattern keeps a half-written last number from matching.
    static const std::regex line(R"(udp_relay: (\d+) forwarded, (\d+) dropped, (\d+) duplicated, (\d+) held back\n)");
    std::smatch m;
    if (!std::regex_search(process_.err(), m, line)) return std::nullopt;
    return RelayCounts{std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
}

}  // namespace cvtest
