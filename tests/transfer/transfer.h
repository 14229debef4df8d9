// What the transfer tests share: how long a transfer may take and what a good run looks like.
#pragma once

#include "cvtest.h"

#include <gtest/gtest.h>

namespace transfertest {

using namespace std::chrono_literals;

// Long enough for a few MiB, or a lossy run, on a loaded machine.
inline constexpr std::chrono::milliseconds kTransferPatience = 60s;

// Waits for a corvel run to end; expects status 0 and only the -v summary on standard error.
inline void expect_delivered(cvtest::Process& corvel, const char* what = "corvel") {
    auto status = corvel.wait_exit(kTransferPatience);
    ASSERT_TRUE(status) << what << " still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << what << ": " << corvel.err();
    EXPECT_EQ(corvel.err().rfind("corvel: ", 0), 0u) << what << ": " << corvel.err();
}

}  // namespace transfertest
