// A model of one list, shared by the list's random test and its fuzz target: the chain's nodes in
// order from the head, each with the payload it must hold. Each operation is applied to the real
// chain first, then to the model; `mismatch` then walks the real chain from its far end to the
// head and back and describes the first difference, or is empty. Needs no test framework.
#ifndef TESTS_LIST_MODEL_H
#define TESTS_LIST_MODEL_H

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "list.h"

class list_model {
public:
    struct entry {
        double_link* node;
        void* payload;
    };

    // A zero-filled node holding `payload`, allocated as the list allocates its own.
    static double_link* fresh(void* payload) {
        auto* n = static_cast<double_link*>(std::calloc(1, sizeof(double_link)));
        if (n) n->ptr = payload;
        return n;
    }

    // Starts a new list of one empty node.
    void start() { entries_ = {{fresh(nullptr), nullptr}}; }

    const std::vector<entry>& entries() const { return entries_; }
    size_t count() const { return entries_.size(); }
    double_link* node(size_t i) const { return entries_[i].node; }
    bool tail_is_empty() const { return entries_.back().payload == nullptr; }

    // After push_val: the tail took `value` if it was empty, else the chain grew by the node now
    // behind the old tail.
    void pushed_val(void* value) {
        if (tail_is_empty()) entries_.back().payload = value;
        else entries_.push_back({entries_.back().node->next, value});
    }
    void pushed_link(double_link* n) { entries_.push_back({n, n->ptr}); }
    void pushed_link_top(double_link* n) { entries_.insert(entries_.begin(), {n, n->ptr}); }
    void removed(size_t i) { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i)); }
    void freed() { entries_.clear(); }

    std::string mismatch() const {
        if (entries_.empty()) return {};
        const double_link* n = get_list_head(entries_.back().node);  // from the far end
        if (n->prev) return "the head has a prev";
        for (size_t i = 0; i < entries_.size(); ++i, n = n->next) {
            const std::string where = "node " + std::to_string(i) + ": ";
            if (!n) return where + "missing: the chain is shorter than the model";
            if (n != entries_[i].node) return where + "not the model's node";
            if (n->ptr != entries_[i].payload) return where + "wrong payload";
            if (n->next && n->next->prev != n) return where + "next->prev does not lead back";
        }
        return n ? "the chain is longer than the model" : std::string();
    }

private:
    std::vector<entry> entries_;
};

#endif
