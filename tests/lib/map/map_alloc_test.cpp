// The map when an allocation fails, made to fail at every allocation an operation makes in turn:
// creation returns null; a set leaves the map exactly as it was, except that a failed growth is
// skipped and the set goes on in the old buckets; a put returns -1 and leaves the map exactly as
// it was, growth included; a failed resize changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "hashmap.h"
#include "map_view.h"

namespace {

// Everything a caller can see of a map, node addresses included.
struct snapshot {
    Link** arr;
    int32_t length, size;
    std::vector<std::vector<const void*>> nodes;
    std::vector<std::vector<std::string>> slots;
    std::vector<void*> values;

    explicit snapshot(const hashmap* m) : arr(m->arr), length(m->length), size(m->size) {
        for (int32_t i = 0; i < m->size; ++i) {
            nodes.emplace_back();
            for (const Link* n = m->arr[i]; n; n = n->next) {
                nodes.back().push_back(n);
                values.push_back(n->ptr ? static_cast<hashed_pair*>(n->ptr)->value : nullptr);
            }
            slots.push_back(map_view::slots(m, i));
        }
    }
    bool operator==(const snapshot&) const = default;
};

// Runs `op` with its 1st, 2nd, ... allocation failing until it runs without reaching the failure;
// `check_failed` sees the map after each failure, `before` as it was.
template <typename Op, typename Check>
int fail_each_allocation(hashmap*& m, Op op, Check check_failed) {
    for (long n = 1;; ++n) {
        const snapshot before(m);
        failing_alloc::fail_nth(n);
        op();
        failing_alloc::disarm();
        if (!failing_alloc::fired()) return static_cast<int>(n - 1);  // the allocations the operation made
        check_failed(before);
        map_view::expect_well_formed(m);
        if (testing::Test::HasFatalFailure()) return -1;
    }
}

hashmap* filled(int32_t size, int count, std::vector<int>& values) {
    hashmap* m = hashmap_create(size);
    values.resize(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) hashmap_set(("k" + std::to_string(i)).c_str(), &values[static_cast<size_t>(i)], m);
    return m;
}

std::string key_in(const hashmap* m, bool occupied_tail, int size) {
    for (int i = 0;; ++i) {
        const std::string k = "new" + std::to_string(i);
        const Link* n = m->arr[map_view::index(k, size)];
        while (n->next) n = n->next;
        if ((n->ptr != nullptr) == occupied_tail) return k;
    }
}

TEST(map_alloc, create_returns_null_when_any_allocation_fails) {
    int allocations = 0;
    for (long n = 1;; ++n) {
        failing_alloc::fail_nth(n);
        hashmap* m = hashmap_create(16);
        failing_alloc::disarm();
        if (!failing_alloc::fired()) {
            ASSERT_NE(m, nullptr);
            hashmap_destroy(m);
            break;
        }
        EXPECT_EQ(m, nullptr) << "allocation " << n;
        ++allocations;
    }
    EXPECT_GE(allocations, 1);
}

TEST(map_alloc, failed_set_without_growth_leaves_the_map_as_it_was) {
    for (bool occupied_tail : {false, true}) {
        std::vector<int> values;
        hashmap* m = filled(64, 30, values);  // 31 / 64 stays below 2/3
        const std::string k = key_in(m, occupied_tail, 64);
        const int made = fail_each_allocation(
            m, [&] { hashmap_set(k.c_str(), &values.back(), m); },
            [&](const snapshot& before) { EXPECT_TRUE(snapshot(m) == before) << k; });
        EXPECT_EQ(made, occupied_tail ? 2 : 1);  // the pair, and a node when the tail is taken
        EXPECT_EQ(hashmap_get(k.c_str(), m), &values.back());
        EXPECT_EQ(m->length, 31);
        hashmap_destroy(m);
    }
}

TEST(map_alloc, failed_set_with_growth_keeps_the_old_buckets_or_changes_nothing) {
    std::vector<int> values;
    hashmap* m = filled(16, 10, values);  // the 11th pair makes it grow
    bool set_without_growth = false;
    fail_each_allocation(
        m, [&] { hashmap_set("eleventh", &values.back(), m); },
        [&](const snapshot& before) {
            if (m->length == before.length) {
                EXPECT_TRUE(snapshot(m) == before);
                return;
            }
            // the growth failed: the pair went into the old buckets, which are otherwise unchanged
            set_without_growth = true;
            EXPECT_EQ(m->arr, before.arr);
            EXPECT_EQ(m->size, 16);
            EXPECT_EQ(m->length, 11);
            EXPECT_EQ(hashmap_get("eleventh", m), &values.back());
            hashmap_destroy(m);  // start the next round from the same map as this one
            m = filled(16, 10, values);
        });
    EXPECT_TRUE(set_without_growth);
    EXPECT_EQ(m->size, 32);
    EXPECT_EQ(hashmap_get("eleventh", m), &values.back());
    hashmap_destroy(m);
}

struct put_case {
    const char* name;
    int32_t size;
    int count;        // pairs already in
    bool present;     // put an existing key rather than a new one
    bool taken_tail;  // a new key without growth: its bucket's tail holds a pair
    bool grows;       // the put crosses the growth point
    int allocations;  // that the put makes when nothing fails
};

class map_put_alloc : public testing::TestWithParam<put_case> {};

TEST_P(map_put_alloc, failed_put_returns_minus_one_and_changes_nothing) {
    const put_case& c = GetParam();
    std::vector<int> values;
    hashmap* m = filled(c.size, c.count, values);
    ASSERT_EQ(m->size, c.size);
    const std::string k = c.present ? "k4" : key_in(m, c.taken_tail, c.size);
    int result = 0;
    const int made = fail_each_allocation(
        m, [&] { result = hashmap_put(k.c_str(), &values.back(), m); },
        [&](const snapshot& before) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(snapshot(m) == before);  // no growth, no pair, the old value
        });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(made, c.allocations);
    EXPECT_EQ(m->size, c.grows ? 2 * c.size : c.size);
    EXPECT_EQ(m->length, c.present ? c.count : c.count + 1);
    EXPECT_EQ(hashmap_get(k.c_str(), m), &values.back());
    hashmap_destroy(m);
}

INSTANTIATE_TEST_SUITE_P(map, map_put_alloc,
                         testing::Values(put_case{"new_key_empty_tail", 64, 30, false, false, false, 1},
                                         put_case{"new_key_taken_tail", 64, 30, false, true, false, 2},
                                         put_case{"new_key_with_growth", 16, 10, false, false, true, 3},
                                         put_case{"present_key_at_growth_point", 16, 10, true, false, false, 0},
                                         put_case{"present_key", 16, 5, true, false, false, 0}),
                         [](const testing::TestParamInfo<put_case>& info) { return info.param.name; });

TEST(map_alloc, failed_resize_changes_nothing) {
    std::vector<int> values;
    hashmap* m = filled(16, 10, values);
    hashmap_remove("k2", m);  // an empty slot that a resize would drop
    const int made = fail_each_allocation(
        m, [&] { hashmap_resize(m); }, [&](const snapshot& before) { EXPECT_TRUE(snapshot(m) == before); });
    EXPECT_EQ(made, 1);  // only the new bucket array: nodes are moved, not made
    EXPECT_EQ(m->size, 32);
    hashmap_destroy(m);
}

TEST(map_alloc, failed_keys_returns_null) {
    std::vector<int> values;
    hashmap* m = filled(16, 5, values);
    failing_alloc::fail_nth(1);
    EXPECT_EQ(hashmap_keys(m), nullptr);
    failing_alloc::disarm();
    EXPECT_TRUE(failing_alloc::fired());
    hashmap_destroy(m);
}

}  // namespace
