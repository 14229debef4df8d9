// What the receiver tells about its senders when asked (SIGUSR1): a line per sender it still
// knows, with its address, the bytes and chunks written and how long ago it was last heard, then a
// line of totals. Senders of the original format come from their records in the table of senders,
// streams of the numbered format from the numbered receiver, each kept apart from the other
// format's state. Pure: the caller passes the time in, so that tests use a made-up clock.
//
//     for (const std::string& line : cv_sender_report(decide.peers(), streams.report(), now))
//         print "NAME: " + line;
#pragma once

#include "numbered_receiver.h"
#include "peer_table.h"

#include <chrono>
#include <string>
#include <vector>

// For the original format, in the table's order: "127.0.0.1:40123: 8192 bytes in 2 chunks, last
// heard 1.5 s ago"; for each stream: "stream from 127.0.0.1:40124: 30 bytes in 1 chunks, last
// heard 0.5 s ago" (", ended" after it once its end is written); then "total: 1 senders,
// 1 streams, 8222 bytes in 3 chunks". The single line "no senders yet" when there are none.
std::vector<std::string> cv_sender_report(const peer_table& senders, const std::vector<numbered_stream_report>& streams,
                                          std::chrono::steady_clock::time_point now);
