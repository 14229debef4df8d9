// Random sequences of set, put, get, contains, find, remove, take and shrink, checked after every step against
// the map model (the exact bucket layout, values included). Runs under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hashmap.h"
#include "map_model.h"

namespace {

struct model_case {
    uint32_t seed;
    int32_t initial_size;
    int keys;  // size of the key pool: small pools repeat keys often
};

class map_model_test : public testing::TestWithParam<model_case> {};

TEST_P(map_model_test, random_operations_match_the_model) {
    const model_case& c = GetParam();
    std::mt19937 rng(c.seed);
    hashmap* m = hashmap_create(c.initial_size);
    ASSERT_NE(m, nullptr);
    map_model model(c.initial_size);
    std::vector<char> targets(16);  // values are addresses the map must never touch

    for (int step = 0; step < 4000; ++step) {
        const std::string k = "k" + std::to_string(rng() % static_cast<uint32_t>(c.keys));
        void* v = rng() % 10 == 0 ? nullptr : &targets[rng() % targets.size()];
        switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
            hashmap_set(k.c_str(), v, m);
            model.set(k, v);
            break;
        case 3:
        case 4:
            ASSERT_EQ(hashmap_put(k.c_str(), v, m), 0);
            model.set(k, v);
            break;
        case 5:
        case 6:
            hashmap_remove(k.c_str(), m);
            model.take(k);
            break;
        case 7:
            ASSERT_EQ(hashmap_take(k.c_str(), m), model.take(k)) << k;
            break;
        case 8:
            ASSERT_EQ(hashmap_get(k.c_str(), m), model.get(k)) << k;
            break;
        case 10: {
            void* found = &targets;  // must stay untouched on a miss
            const std::optional<void*> want = model.find(k);
            ASSERT_EQ(hashmap_find(m, k.c_str(), &found), want ? 1 : 0) << k;
            ASSERT_EQ(found, want.value_or(&targets)) << k;
            break;
        }
        case 11:
            if (rng() % 16 == 0) {
                ASSERT_EQ(hashmap_shrink(m), 0);
                model.shrink();
                ASSERT_EQ(model.mismatch(m), "") << "shrink at step " << step;
            }
            break;
        default:
            ASSERT_EQ(hashmap_contains(k.c_str(), m), model.find(k) ? 1 : 0) << k;
            break;
        }
        // The whole layout now and then, the bucket of the key every step.
        ASSERT_EQ(model.mismatch(m, step % 64 == 0 ? nullptr : &k), "") << "step " << step;
    }
    ASSERT_EQ(model.mismatch(m), "");
    hashmap_destroy(m);
}

INSTANTIATE_TEST_SUITE_P(seeds, map_model_test,
                         testing::Values(model_case{1, 16, 40}, model_case{2, 1, 12}, model_case{3, 3, 300},
                                         model_case{4, 0, 600}, model_case{5, 16, 5}),
                         [](const testing::TestParamInfo<model_case>& info) {
                             const model_case& c = info.param;
                             return "seed" + std::to_string(c.seed) + "_size" + std::to_string(c.initial_size) +
                                 "_keys" + std::to_string(c.keys);
                         });

}  // namespace
