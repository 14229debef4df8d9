// A sender of the numbered format for the server's black-box tests: the sender's own step
// (numbered_sender.h) over a real UDP socket, standing in for corvel -n.
#pragma once

#include "numbered_sender.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace cvtest {

// Sends `input` as one numbered stream from the bound socket `fd` to `to`, until the step says
// it is done (the receiver wrote all of it), gives up after `limit`, or finds the receiver
// unanswering. Returns what the step said last.
numbered_sender_do numbered_send(int fd, const sockaddr_in& to, std::string_view input, std::chrono::milliseconds limit,
                                 const numbered_sender_limits& limits = numbered_sender_limits{});

}  // namespace cvtest
