/*
 * Steps a corvel process through one chunk, polling the receiver's file and then the process
 * state.
 */
#include "deliver.h"

#include "proc.h"

#include <gtest/gtest.h>

namespace cvtest {

bool holds(const TempFile& file, const std::string& want) {
    return wait_until([&] { return file.read() == want; }, kPatience);
}

// ASSERT_TRUE returns only from this function, so a caller continues after a failure unless it
// checks for one.
void deliver(Process& corvel, const std::string& chunk, const TempFile& output, const std::string& expected) {
    ASSERT_TRUE(corvel.write_stdin(chunk));
    ASSERT_TRUE(holds(output, expected)) << "output: " << output.read();
    ASSERT_TRUE(wait_until([&] { return reading_stdin(corvel.pid()); }, kPatience))
        << "corvel still waits for an acknowledgement";
}

}  // namespace cvtest
