// Random sequences of list operations checked against a std::list of (node, payload) after every
// step. Run under AddressSanitizer, so a wrong free or a stray pointer fails at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <random>

#include "list.h"

namespace {

struct entry {
    double_link *node;
    void *payload;
};

using model = std::list<entry>;

void *payload(uint32_t n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n) * 16 + 16); }

double_link *fresh(void *p) {
    auto *n = static_cast<double_link *>(std::calloc(1, sizeof(double_link)));
    n->ptr = p;
    return n;
}

void expect_same(const model &m) {
    if (m.empty())
        return;
    double_link *n = get_list_head(m.front().node);
    ASSERT_EQ(n->prev, nullptr);
    for (const entry &e : m) {
        ASSERT_EQ(n, e.node);
        ASSERT_EQ(n->ptr, e.payload);
        ASSERT_TRUE(!n->next || n->next->prev == n);
        n = n->next;
    }
    ASSERT_EQ(n, nullptr);
}

class list_model : public testing::TestWithParam<uint32_t> {};

TEST_P(list_model, random_operations_match_std_list) {
    std::mt19937 rng(GetParam());
    model m;
    uint32_t next_payload = 1;
    auto pick = [&]() -> model::iterator {
        return std::next(m.begin(), std::uniform_int_distribution<long>(0, static_cast<long>(m.size()) - 1)(rng));
    };

    for (int step = 0; step < 3000; ++step) {
        if (m.empty())
            m.push_back({fresh(nullptr), nullptr});  // a new empty list
        auto at = pick();
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {  // push_val, sometimes of a null payload
            void *p = rng() % 8 == 0 ? nullptr : payload(next_payload++);
            push_val(at->node, p);
            if (m.back().payload == nullptr)
                m.back().payload = p;
            else
                m.push_back({m.back().node->next, p});
            break;
        }
        case 3: {
            double_link *x = fresh(payload(next_payload++));
            ASSERT_EQ(push_link(at->node, x), x);
            m.push_back({x, x->ptr});
            break;
        }
        case 4: {
            double_link *x = fresh(payload(next_payload++));
            ASSERT_EQ(push_link_top(at->node, x), x);
            m.push_front({x, x->ptr});
            break;
        }
        case 5:
        case 6:
            remove_link(at->node);
            m.erase(at);
            break;
        case 7:
            if (rng() % 16 == 0) {
                free_list(at->node);
                m.clear();
            } else {
                ASSERT_EQ(get_list_head(at->node), m.front().node);
            }
            break;
        }
        expect_same(m);
        if (HasFatalFailure())
            return;
    }
    if (!m.empty())
        free_list(m.back().node);
}

INSTANTIATE_TEST_SUITE_P(seeds, list_model, testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
