// Random sequences of list operations, each checked against the list model after every step.
// Run under AddressSanitizer, so a wrong free or a stray pointer fails at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "list.h"
#include "list_model.h"

namespace {

// Gives a distinct non-null address for each number: 1 becomes 32, and the added 16 keeps even 0
// from becoming null. Nothing here reads through these pointers.
void* payload(uint32_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n) * 16 + 16); }

class list_model_test : public testing::TestWithParam<uint32_t> {};

TEST_P(list_model_test, random_operations_match_the_model) {
    std::mt19937 rng(GetParam());
    list_model model;
    model.start();
    uint32_t next_payload = 1;

    for (int step = 0; step < 3000; ++step) {
        // The upper bound needs at least one node, since count() - 1 would wrap around at zero.
        // start() before the loop and the restart at the end of a step ensure it.
        const size_t at = std::uniform_int_distribution<size_t>(0, model.count() - 1)(rng);
        double_link* any = model.node(at);
        // Five draws in eight push and two remove, so the list tends to grow. Freeing it whole
        // needs a 7 and then one chance in sixteen, about once in 128 steps.
        switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {  // push_val, sometimes of a null payload
            void* p = rng() % 8 == 0 ? nullptr : payload(next_payload++);
            push_val(any, p);
            model.pushed_val(p);
            break;
        }
        case 3: {
            double_link* x = list_model::fresh(payload(next_payload++));
            ASSERT_EQ(push_link(any, x), x);
            model.pushed_link(x);
            break;
        }
        case 4: {
            double_link* x = list_model::fresh(payload(next_payload++));
            ASSERT_EQ(push_link_top(any, x), x);
            model.pushed_link_top(x);
            break;
        }
        case 5:
        case 6:
            remove_link(any);
            // The model is told by index, taken before the call, because the node itself is gone
            // by now.
            model.removed(at);
            break;
        case 7:
            if (rng() % 16 == 0) {
                free_list(any);
                model.freed();
            } else {
                ASSERT_EQ(get_list_head(any), model.node(0));
            }
            break;
        }
        ASSERT_EQ(model.mismatch(), "") << "step " << step;
        if (model.count() == 0) model.start();
    }
    free_list(model.node(0));
}

INSTANTIATE_TEST_SUITE_P(seeds, list_model_test, testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
