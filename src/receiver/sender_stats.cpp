#include "sender_stats.h"

#include "sender_address.h"

#include <cinttypes>
#include <cstdio>

std::vector<std::string> cv_sender_report(const peer_table& senders, std::chrono::steady_clock::time_point now) {
    const client_list& records = senders.clients();
    if (records.index == 0) return {"no senders yet"};
    std::vector<std::string> result;
    for (int32_t i = 0; i < records.index; ++i) {
        const client& s = records.list[i];
        char text[128];
        std::snprintf(text, sizeof text, ": %" PRIu64 " bytes in %" PRIu64 " chunks, last heard %.1f s ago",
                      s.bytes_written, s.chunks_written, std::chrono::duration<double>(now - s.last_heard).count());
        result.push_back(cv_sender_label(s.remote_addr) + text);
    }
    return result;
}
