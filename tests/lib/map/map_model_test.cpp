// Random sequences of set, get and remove, checked after every step against two models: a
// std::unordered_map for what each key reads as, and a literal model of the bucket layout (each
// bucket a sequence of slots, an empty slot kept until growth) for where every pair sits.
// Runs under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashmap.h"
#include "map_view.h"

namespace {

class layout_model {
public:
    explicit layout_model(int32_t size) : buckets_(static_cast<size_t>(size < 1 ? 1 : size), {std::nullopt}) {}

    void set(const std::string &key) {
        if (static_cast<double>(length_ + 1) / static_cast<double>(buckets_.size()) > 2.0f / 3.0f)
            grow();
        for (auto &slot : bucket(key)) {
            if (slot == key)
                return;
        }
        push_val(bucket(key), key);
        ++length_;
    }

    void remove(const std::string &key) {
        for (auto &slot : bucket(key)) {
            if (slot == key) {
                slot.reset();
                --length_;
                return;
            }
        }
    }

    void grow() {
        std::vector<std::vector<std::optional<std::string>>> old(buckets_.size() * 2, {std::nullopt});
        old.swap(buckets_);
        for (auto &b : old) {
            for (auto &slot : b) {
                if (slot)
                    push_val(bucket(*slot), *slot);
            }
        }
    }

    // The whole layout, or (cheaper, for every step) only the bucket of `key`.
    void expect_matches(const hashmap *m, const std::string *key = nullptr) {
        ASSERT_EQ(static_cast<size_t>(m->size), buckets_.size());
        ASSERT_EQ(m->length, length_);
        if (key) {
            expect_bucket(m, &bucket(*key) - buckets_.data());
            return;
        }
        for (size_t i = 0; i < buckets_.size(); ++i)
            expect_bucket(m, static_cast<ptrdiff_t>(i));
    }

private:
    std::vector<std::optional<std::string>> &bucket(const std::string &key) {
        return buckets_[static_cast<size_t>(map_view::index(key, static_cast<int32_t>(buckets_.size())))];
    }

    void expect_bucket(const hashmap *m, ptrdiff_t i) const {
        std::vector<std::string> expected;
        for (const auto &slot : buckets_[static_cast<size_t>(i)])
            expected.push_back(slot ? *slot : "_");
        ASSERT_EQ(map_view::slots(m, static_cast<int32_t>(i)), expected) << "bucket " << i;
    }

    static void push_val(std::vector<std::optional<std::string>> &b, const std::string &key) {
        if (!b.back())
            b.back() = key;
        else
            b.push_back(key);
    }

    std::vector<std::vector<std::optional<std::string>>> buckets_;
    int32_t length_ = 0;
};

struct model_case {
    uint32_t seed;
    int32_t initial_size;
    int keys;  // size of the key pool: small pools repeat keys often
};

class map_model : public testing::TestWithParam<model_case> {};

TEST_P(map_model, random_set_get_remove_match_the_models) {
    const model_case &c = GetParam();
    std::mt19937 rng(c.seed);
    hashmap *m = hashmap_create(c.initial_size);
    ASSERT_NE(m, nullptr);
    std::unordered_map<std::string, void *> values;
    layout_model layout(c.initial_size);
    std::vector<char> targets(16);  // values are addresses the map must never touch

    for (int step = 0; step < 4000; ++step) {
        const std::string k = "k" + std::to_string(rng() % static_cast<uint32_t>(c.keys));
        const uint32_t roll = rng() % 10;
        if (roll < 5) {
            void *v = rng() % 10 == 0 ? nullptr : &targets[rng() % targets.size()];
            hashmap_set(k.c_str(), v, m);
            values[k] = v;
            layout.set(k);
        } else if (roll < 8) {
            hashmap_remove(k.c_str(), m);
            values.erase(k);
            layout.remove(k);
        } else {
            const auto it = values.find(k);
            ASSERT_EQ(hashmap_get(k.c_str(), m), it == values.end() ? nullptr : it->second) << k;
        }
        if (step % 64 == 0)
            layout.expect_matches(m);
        else
            layout.expect_matches(m, &k);
        if (HasFatalFailure())
            break;
    }
    layout.expect_matches(m);
    for (const auto &[k, v] : values)
        EXPECT_EQ(hashmap_get(k.c_str(), m), v) << k;
    map_view::expect_well_formed(m);
    hashmap_destroy(m);
}

INSTANTIATE_TEST_SUITE_P(seeds, map_model,
                         testing::Values(model_case{1, 16, 40}, model_case{2, 1, 12}, model_case{3, 3, 300},
                                         model_case{4, 0, 600}, model_case{5, 16, 5}),
                         [](const testing::TestParamInfo<model_case> &info) {
                             const model_case &c = info.param;
                             return "seed" + std::to_string(c.seed) + "_size" +
                                    std::to_string(c.initial_size) + "_keys" + std::to_string(c.keys);
                         });

}  // namespace
