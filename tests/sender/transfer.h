// corvel and server on loopback, for the end-to-end tests.
#pragma once

#include "cvtest.h"
#include "inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sendertest {

using namespace std::chrono_literals;

// Long enough for a few MiB, or a lossy run, on a loaded machine.
inline constexpr std::chrono::milliseconds kTransferPatience = 60s;

// A server on a free loopback port whose standard output goes to a file, known to be listening.
struct LoopbackServer {
    LoopbackServer() {
        // A port that was free a moment ago can be taken by a test running beside this one before
        // the server binds it; then the server ends at once, and another port is tried.
        for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
            port = cvtest::free_udp_port();
            process = std::make_unique<cvtest::Process>(SERVER_PATH, std::vector<std::string>{std::to_string(port)},
                                                        cvtest::SpawnOptions{.stdout_path = output.path()});
            listening = cvtest::wait_udp_bound(port) && !process->wait_exit(100ms);
        }
    }
    // Why it is not listening, when it is not.
    std::string why() const { return process->err(); }

    uint16_t port = 0;
    TempFile output;
    std::unique_ptr<cvtest::Process> process;
    bool listening = false;
};

// Waits for a corvel run to end; expects status 0 and only the -v summary on standard error.
inline void expect_delivered(cvtest::Process& corvel, const char* what = "corvel") {
    auto status = corvel.wait_exit(kTransferPatience);
    ASSERT_TRUE(status) << what << " still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << what << ": " << corvel.err();
    EXPECT_EQ(corvel.err().rfind("corvel: ", 0), 0u) << what << ": " << corvel.err();
}

}  // namespace sendertest
