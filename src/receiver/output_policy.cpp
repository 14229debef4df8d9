/*
 * Gathers the outputs a batch touches, so that commit() records and syncs each once however many
 * chunks it took.
 */
#include "output_policy.h"

#include <algorithm>

output_policy::touched& output_policy::output(const std::string& name) {
    for (std::size_t i = 0; i < used_; ++i)
        if (batch_[i].name == name) return batch_[i];
    if (used_ == batch_.size()) batch_.emplace_back();
    touched& t = batch_[used_++];
    t.name = name;
    // A reused entry still holds an earlier batch's streams.
    t.streams.clear();
    return t;
}

bool output_policy::deliver(const std::string& name, const char* data, std::size_t length) {
    if (length > 0 && !target_.write(name, data, length)) return false;
    output(name);
    return true;
}

void output_policy::note(const std::string& name, const resume_stream& s) {
    std::vector<resume_stream>& streams = output(name).streams;
    auto at =
        std::find_if(streams.begin(), streams.end(), [&](const resume_stream& e) { return e.stream == s.stream; });
    // Noting A, B, A leaves B, A: each stream's newest position, ordered by last write.
    if (at != streams.end()) streams.erase(at);
    streams.push_back(s);
}

void output_policy::commit() {
    for (std::size_t i = 0; i < used_; ++i) target_.record(batch_[i].name, batch_[i].streams);
    // Every record is written before the first sync, which must cover it too.
    if (sync_)
        for (std::size_t i = 0; i < used_; ++i) target_.sync(batch_[i].name);
    used_ = 0;
    target_.committed();
}
