// One chunk at a time through a corvel whose standard input the test writes.
#pragma once

#include "cvtest.h"
#include "temp_file.h"

#include <string>

namespace cvtest {

// Gives corvel one chunk's worth of input and waits until `output` (the receiver's) holds
// `expected` and corvel, its chunk acknowledged, waits for more input. Fails the test otherwise.
void deliver(Process& corvel, const std::string& chunk, const TempFile& output, const std::string& expected);

// True once `file` holds exactly `want`; false if it does not within kPatience.
bool holds(const TempFile& file, const std::string& want);

}  // namespace cvtest
