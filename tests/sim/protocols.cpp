// The protocols the simulator knows, by name.
#include "protocol.h"

namespace sim {

std::unique_ptr<protocol> make_original_protocol();

std::unique_ptr<protocol> make_protocol(const std::string& name) {
    if (name == "original") return make_original_protocol();
    return nullptr;
}

}  // namespace sim
