// Fuzz target: sequences of list operations against a std::list model of the payloads. Nodes
// are named by their position in the chain, and any node may stand for the list, as callers are
// allowed. After every operation the chain must read, both ways, as the model; at the end it is
// freed, and the leak checker sees that nothing was left behind.
//
// Input: operations of one byte each with the position and value bytes they need.
#include "fuzz_input.h"
#include "list.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <vector>

namespace {

// Short chains meet every case; longer ones only cost time.
constexpr std::size_t kMostNodes = 64;

double_link* fresh_node(void* value) {
    auto* node = static_cast<double_link*>(std::calloc(1, sizeof(double_link)));
    FUZZ_CHECK(node != nullptr);
    node->ptr = value;
    return node;
}

// The real chain, node by node from the head, and what the payloads must be.
struct chain {
    std::vector<double_link*> nodes;
    std::list<void*> model;

    void start() {
        nodes = {fresh_node(nullptr)};
        model = {nullptr};
    }
    double_link* at(uint8_t pick) const { return nodes[pick % nodes.size()]; }
};

void check(const chain& c) {
    FUZZ_CHECK(c.nodes.size() == c.model.size());
    double_link* node = get_list_head(c.nodes.back());  // from the far end
    FUZZ_CHECK(node == c.nodes.front());
    FUZZ_CHECK(node->prev == nullptr);
    auto want = c.model.begin();
    for (std::size_t i = 0; i < c.nodes.size(); ++i, ++want) {
        FUZZ_CHECK(node == c.nodes[i]);
        FUZZ_CHECK(node->ptr == *want);
        if (i > 0) FUZZ_CHECK(node->prev == c.nodes[i - 1]);
        node = node->next;
    }
    FUZZ_CHECK(node == nullptr);
}

void* next_value(fuzz_input& in) {
    // Value 0 is a null pointer: an empty slot.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(in.u8()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    chain c;
    c.start();

    while (!in.empty()) {
        uint8_t op = in.u8();
        bool through_dispatcher = op & 0x80;
        uint8_t pick = in.u8();
        double_link* any = c.at(pick);
        switch (op % 7) {
        case 0: {  // push_val
            void* value = next_value(in);
            if (c.nodes.size() >= kMostNodes && c.model.back() != nullptr) break;
            std::size_t before = c.nodes.size();
            if (through_dispatcher)
                FUZZ_CHECK(do_everything(2, any, value, nullptr, nullptr) == nullptr);
            else
                push_val(any, value);
            if (c.model.back() == nullptr) {
                c.model.back() = value;
                FUZZ_CHECK(c.nodes.back()->next == nullptr);
            } else {
                c.model.push_back(value);
                c.nodes.push_back(c.nodes.back()->next);
                FUZZ_CHECK(c.nodes.size() == before + 1 && c.nodes.back() != nullptr);
            }
            break;
        }
        case 1:    // push_link: a fresh node behind the tail
        case 2: {  // push_link_top: a fresh node in front of the head
            void* value = next_value(in);
            if (c.nodes.size() >= kMostNodes) break;
            double_link* link = fresh_node(value);
            bool top = op % 7 == 2;
            double_link* result = through_dispatcher ? static_cast<double_link*>(do_everything(top ? 0 : 1, any, link, nullptr, nullptr))
                                  : top            ? push_link_top(any, link)
                                                   : push_link(any, link);
            FUZZ_CHECK(result == link);
            if (top) {
                c.nodes.insert(c.nodes.begin(), link);
                c.model.push_front(value);
            } else {
                c.nodes.push_back(link);
                c.model.push_back(value);
            }
            break;
        }
        case 3: {  // remove_link of any node; the last one's removal ends the list
            std::size_t i = pick % c.nodes.size();
            if (through_dispatcher)
                FUZZ_CHECK(do_everything(3, c.nodes[i], nullptr, nullptr, nullptr) == nullptr);
            else
                remove_link(c.nodes[i]);
            c.nodes.erase(c.nodes.begin() + static_cast<std::ptrdiff_t>(i));
            c.model.erase(std::next(c.model.begin(), static_cast<std::ptrdiff_t>(i)));
            if (c.nodes.empty()) c.start();
            break;
        }
        case 4:  // get_list_head from any node
            FUZZ_CHECK((through_dispatcher ? do_everything(5, any, nullptr, nullptr, nullptr) : get_list_head(any)) ==
                       c.nodes.front());
            break;
        case 5:  // free_list from any node, then a new list
            if (through_dispatcher)
                FUZZ_CHECK(do_everything(4, any, nullptr, nullptr, nullptr) == nullptr);
            else
                free_list(any);
            c.start();
            break;
        default: {  // a code no operation has: nothing happens
            int code = 15 + in.u8();
            if (op & 1) code = -1 - code;
            FUZZ_CHECK(do_everything(code, any, any, any, any) == nullptr);
            break;
        }
        }
        check(c);
    }
    free_list(c.at(0));
    return 0;
}
