// Fuzz target: sequences of list operations against the list model (tests/lib/support). Nodes
// are named by their position in the chain, and any node may stand for the list, as callers are
// allowed. After every operation the chain must read, both ways, as the model; at the end it is
// freed, and the leak checker sees that nothing was left behind.
//
// Input: operations of one byte each with the position and value bytes they need.
#include "fuzz_input.h"
#include "list.h"
#include "list_model.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Short chains meet every case; longer ones only cost time.
constexpr std::size_t kMostNodes = 64;

void* next_value(fuzz_input& in) {
    // Value 0 is a null pointer: an empty slot.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(in.u8()));
}

double_link* fresh_node(void* value) {
    double_link* node = list_model::fresh(value);
    FUZZ_CHECK(node != nullptr);
    return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    list_model model;
    model.start();

    while (!in.empty()) {
        uint8_t op = in.u8();
        bool through_dispatcher = op & 0x80;
        std::size_t at = in.u8() % model.count();
        double_link* any = model.node(at);
        switch (op % 7) {
        case 0: {  // push_val
            void* value = next_value(in);
            if (model.count() >= kMostNodes && !model.tail_is_empty()) break;
            if (through_dispatcher) FUZZ_CHECK(do_everything(2, any, value, nullptr, nullptr) == nullptr);
            else push_val(any, value);
            model.pushed_val(value);
            break;
        }
        case 1:    // push_link: a fresh node behind the tail
        case 2: {  // push_link_top: a fresh node in front of the head
            void* value = next_value(in);
            if (model.count() >= kMostNodes) break;
            double_link* link = fresh_node(value);
            bool top = op % 7 == 2;
            double_link* result = through_dispatcher
                ? static_cast<double_link*>(do_everything(top ? 0 : 1, any, link, nullptr, nullptr))
                : top ? push_link_top(any, link)
                      : push_link(any, link);
            FUZZ_CHECK(result == link);
            if (top) model.pushed_link_top(link);
            else model.pushed_link(link);
            break;
        }
        case 3:  // remove_link of any node; the last one's removal ends the list
            if (through_dispatcher) FUZZ_CHECK(do_everything(3, any, nullptr, nullptr, nullptr) == nullptr);
            else remove_link(any);
            model.removed(at);
            break;
        case 4:  // get_list_head from any node
            FUZZ_CHECK((through_dispatcher ? do_everything(5, any, nullptr, nullptr, nullptr) : get_list_head(any)) ==
                       model.node(0));
            break;
        case 5:  // free_list from any node, then a new list
            if (through_dispatcher) FUZZ_CHECK(do_everything(4, any, nullptr, nullptr, nullptr) == nullptr);
            else free_list(any);
            model.freed();
            break;
        default: {  // a code no operation has: nothing happens
            int code = 15 + in.u8();
            if (op & 1) code = -1 - code;
            FUZZ_CHECK(do_everything(code, any, any, any, any) == nullptr);
            break;
        }
        }
        FUZZ_CHECK(model.mismatch().empty());
        if (model.count() == 0) model.start();
    }
    free_list(model.node(0));
    return 0;
}
