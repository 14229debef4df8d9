// The protocols the simulator knows, by name.
#include "protocol.h"

#include "numbered_wire.h"
#include "original_wire.h"

namespace sim {
namespace {

enum class mix { original, numbered, mixed, unanswered, keyed };

class named_protocol : public protocol {
public:
    explicit named_protocol(mix m) : mix_(m) {}

    const char* name() const override {
        switch (mix_) {
        case mix::original:
            return "original";
        case mix::numbered:
            return "numbered";
        case mix::mixed:
            return "mixed";
        case mix::unanswered:
            return "unanswered";
        case mix::keyed:
            return "keyed";
        }
        return "?";
    }
    // Full chunks of the numbered format: its payload is shorter than the original's chunk.
    std::size_t chunk_size() const override {
        return mix_ == mix::numbered || mix_ == mix::keyed ? NUMBERED_MAX_PAYLOAD : CV_MAX_CHUNK;
    }
    // The original format stops at a zero byte; in "mixed" half the runs speak it.
    bool any_bytes() const override { return mix_ != mix::original && mix_ != mix::mixed; }
    // In "mixed" the runs alternate in the order they start, so every address sees both formats.
    bool numbered_run() override {
        if (mix_ == mix::mixed) return runs_++ % 2 == 0;
        return mix_ != mix::original;
    }
    bool receiver_speaks_numbered() const override { return mix_ != mix::unanswered; }
    bool keyed() const override { return mix_ == mix::keyed; }

private:
    mix mix_;
    uint64_t runs_ = 0;
};

}  // namespace

std::unique_ptr<protocol> make_protocol(const std::string& name) {
    for (mix m : {mix::original, mix::numbered, mix::mixed, mix::unanswered, mix::keyed}) {
        auto p = std::make_unique<named_protocol>(m);
        if (name == p->name()) return p;
    }
    return nullptr;
}

}  // namespace sim
