// A receiver (bin/server) started for a test, known to be listening before the test goes on.
//
//     cvtest::TempFile output;
//     cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
//     ASSERT_TRUE(server.listening) << server.why();
//     ... send to server.port ...
#pragma once

#include "cvtest.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvtest {

struct ServerSpec {
    // 0: a free port of loopback. A port that was free a moment ago can be taken by a test running
    // beside this one before the server binds it; then the server ends at once, and another port
    // is tried. A port given here is used as it is (for a restart on the same port).
    uint16_t port = 0;
    std::vector<std::string> options{};   // before the port
    std::vector<std::string> env{};       // as in SpawnOptions
    std::string stdout_path{};            // as in SpawnOptions; empty: a pipe
    std::vector<std::string> launcher{};  // a command that execs the server, e.g. into a namespace
};

// Listening means that the server itself holds the port and is running, not merely that some
// socket holds it: one that lost the port to another test's socket has ended, and says why.
struct Server {
    explicit Server(const std::string& program, const ServerSpec& spec = {});

    // What the server said on standard error, for a failed assertion on `listening`.
    std::string why();

    uint16_t port = 0;
    std::unique_ptr<Process> process;
    bool listening = false;
};

// A free UDP port below the range the system hands out for port 0, so that no other test's
// socket can take it while a receiver is down between a stop and a restart.
uint16_t restartable_port();

}  // namespace cvtest
