// What the receiver tells about its senders when asked (SIGUSR1): per sender that had a chunk
// written, its address, the bytes and chunks written and how long ago it was last heard, as its
// record in the table of senders holds them. Pure: the caller passes the time in, so that tests
// use a made-up clock.
//
//     for (const std::string& line : cv_sender_report(decide.peers(), now)) print "NAME: " + line;
#pragma once

#include "peer_table.h"

#include <chrono>
#include <string>
#include <vector>

// One line per sender, in the order of their first chunks: "127.0.0.1:40123: 8192 bytes in
// 2 chunks, last heard 1.5 s ago"; the single line "no senders yet" when there are none.
std::vector<std::string> cv_sender_report(const peer_table& senders, std::chrono::steady_clock::time_point now);
