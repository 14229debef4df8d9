/*
 * Builds the report in one pass over each of two sources, the table's records and then the
 * numbered streams, adding to shared totals on the way so that the last line matches the lines
 * above it. It only reads its arguments.
 */
#include "sender_stats.h"

#include "sender_address.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string figures(uint64_t bytes, uint64_t chunks, std::chrono::steady_clock::duration quiet, bool ended) {
    char text[128];
    // The duration becomes fractional seconds, so 1500 ms prints as 1.5; it would print negative
    // if `now` were earlier than the last datagram.
    std::snprintf(text, sizeof text, ": %" PRIu64 " bytes in %" PRIu64 " chunks, last heard %.1f s ago%s", bytes,
                  chunks, std::chrono::duration<double>(quiet).count(), ended ? ", ended" : "");
    return text;
}

}  // namespace

std::vector<std::string> cv_sender_report(const peer_table& senders, const std::vector<numbered_stream_report>& streams,
                                          std::chrono::steady_clock::time_point now) {
    const client_list& records = senders.clients();
    // Both sources must be empty: streams alone still get their lines and a total of 0 senders.
    if (records.index == 0 && streams.empty()) return {"no senders yet"};
    std::vector<std::string> result;
    uint64_t bytes = 0, chunks = 0;
    for (int32_t i = 0; i < records.index; ++i) {
        const client& s = records.list[i];
        result.push_back(cv_sender_label(s.remote_addr) +
                         figures(s.bytes_written, s.chunks_written, now - s.last_heard, false));
        bytes += s.bytes_written;
        chunks += s.chunks_written;
    }
    for (const numbered_stream_report& s : streams) {
        result.push_back("stream from " + cv_sender_label(s.sender) +
                         figures(s.bytes, s.chunks, now - s.heard, s.ended));
        bytes += s.bytes;
        chunks += s.chunks;
    }
    char total[128];
    std::snprintf(total, sizeof total, "total: %d senders, %zu streams, %" PRIu64 " bytes in %" PRIu64 " chunks",
                  records.index, streams.size(), bytes, chunks);
    result.push_back(total);
    return result;
}
