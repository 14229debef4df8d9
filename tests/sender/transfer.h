// corvel and server on loopback, for the end-to-end tests.
#pragma once

#include "cvtest.h"
#include "inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sendertest {

using namespace std::chrono_literals;

// Long enough for a few MiB, or a lossy run, on a loaded machine.
inline constexpr std::chrono::milliseconds kTransferPatience = 60s;

// A server on a free loopback port whose standard output goes to a file, known to be listening.
struct LoopbackServer {
    uint16_t port = cvtest::free_udp_port();
    TempFile output;
    cvtest::Process process{SERVER_PATH, {std::to_string(port)}, {.stdout_path = output.path()}};
    bool listening = cvtest::wait_udp_bound(port);
};

// Waits for a corvel run to end; expects status 0 and only the -v summary on standard error.
inline void expect_delivered(cvtest::Process& corvel, const char* what = "corvel") {
    auto status = corvel.wait_exit(kTransferPatience);
    ASSERT_TRUE(status) << what << " still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << what << ": " << corvel.err();
    EXPECT_EQ(corvel.err().rfind("corvel: ", 0), 0u) << what << ": " << corvel.err();
}

}  // namespace sendertest
