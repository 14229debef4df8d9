// The protocols the simulator knows, by name.
#include "protocol.h"

namespace sim {

std::unique_ptr<protocol> make_original_protocol();
std::unique_ptr<protocol> make_numbered_protocol();
std::unique_ptr<protocol> make_mixed_protocol();
std::unique_ptr<protocol> make_unanswered_protocol();

std::unique_ptr<protocol> make_protocol(const std::string& name) {
    if (name == "original") return make_original_protocol();
    if (name == "numbered") return make_numbered_protocol();
    if (name == "mixed") return make_mixed_protocol();
    if (name == "unanswered") return make_unanswered_protocol();
    return nullptr;
}

}  // namespace sim
