// Lists drawn as text, so a test reads as a picture: "a b _ c" is a chain of four nodes whose
// payloads are a, b, an empty slot and c. Payloads are addresses of one static letter each.
#ifndef TESTS_CHAIN_H
#define TESTS_CHAIN_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "list.h"

namespace chain {

inline char letters[128];

inline void* value(char c) { return c == '_' ? nullptr : &letters[static_cast<unsigned char>(c)]; }

inline char name(const void* p) {
    if (!p) return '_';
    const auto i = static_cast<const char*>(p) - letters;
    return i >= 0 && i < 128 ? static_cast<char>(i) : '?';
}

// A fresh zero-filled node, allocated the way the list allocates its own.
inline double_link* node(char c = '_') {
    auto* n = static_cast<double_link*>(std::calloc(1, sizeof(double_link)));
    n->ptr = value(c);
    return n;
}

// Builds the chain drawn, one letter per node (spaces ignored); returns its nodes in order.
inline std::vector<double_link*> build(std::string_view drawing) {
    std::vector<double_link*> nodes;
    for (char c : drawing) {
        if (c == ' ') continue;
        double_link* n = node(c);
        if (!nodes.empty()) {
            n->prev = nodes.back();
            nodes.back()->next = n;
        }
        nodes.push_back(n);
    }
    return nodes;
}

// Draws the chain `any` belongs to from its head, checking that every link agrees both ways.
inline std::string draw(const double_link* any) {
    const double_link* n = any;
    while (n->prev) {
        if (n->prev->next != n) ADD_FAILURE() << "prev->next does not lead back";
        n = n->prev;
    }
    std::string out;
    for (; n; n = n->next) {
        if (n->next && n->next->prev != n) ADD_FAILURE() << "next->prev does not lead back";
        if (!out.empty()) out += ' ';
        out += name(n->ptr);
    }
    return out;
}

}  // namespace chain

#endif
