#include "output_policy.h"

#include <algorithm>

bool output_policy::deliver(const std::string& name, const char* data, std::size_t length) {
    if (length > 0 && !target_.write(name, data, length)) return false;
    if (sync_ && std::find(written_.begin(), written_.end(), name) == written_.end()) written_.push_back(name);
    return true;
}

void output_policy::commit() {
    for (const std::string& name : written_) target_.sync(name);
    written_.clear();
}
