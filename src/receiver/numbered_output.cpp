#include "numbered_output.h"

void cv_write_numbered(output_policy& out, numbered_streams& streams, const numbered_receiver_action& a,
                       const std::string& name) {
    const bool kept = !name.empty();
    if (kept && !a.writes.empty() && !out.keep(name)) streams.unwrite(0);
    for (std::size_t w = 0; w < a.writes.size(); ++w) {
        if (out.deliver(name, reinterpret_cast<const char*>(a.writes[w].data), a.writes[w].length)) continue;
        streams.unwrite(w);  // its output refused it: acknowledged only up to it
        break;
    }
    // A hello may move a stream on without a write (its sender had chunks acknowledged by a life
    // before this one).
    if (kept && (!a.writes.empty() || a.outcome == numbered_outcome::welcomed))
        out.note(name, {a.stream, a.next, a.bytes, a.ended});
}
