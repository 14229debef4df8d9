// The map's memory over time: a map kept at a constant size while its keys change keeps about the
// nodes of a fresh map with the same keys, and hashmap_shrink gives back what mass removal left.
// Runs under AddressSanitizer, so a node released while still linked fails the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hashmap.h"
#include "map_view.h"

namespace {

std::string key(long i) { return "session-" + std::to_string(i); }

size_t fresh_nodes(long first, long last) {
    hashmap* m = hashmap_create(16);
    for (long i = first; i < last; ++i) hashmap_set(key(i).c_str(), nullptr, m);
    const size_t n = map_view::nodes(m);
    hashmap_destroy(m);
    return n;
}

// A cache of 1000 live keys: insert key i, remove key i - 1000. Neither the size nor the bucket
// count changes, so growth never comes to drop the slots that removals empty.
TEST(map_churn, nodes_stay_near_those_of_a_fresh_map_with_the_same_keys) {
    constexpr long live = 1000;
    hashmap* m = hashmap_create(16);
    int v = 0;
    for (long i = 0; i < 200 * live; ++i) {
        hashmap_set(key(i).c_str(), &v, m);
        if (i >= live) hashmap_remove(key(i - live).c_str(), m);
        if (i % (20 * live) == 20 * live - 1) {
            ASSERT_EQ(m->length, live);
            ASSERT_EQ(m->size, 2048);
            const size_t fresh = fresh_nodes(i + 1 - live, i + 1);
            EXPECT_LE(map_view::nodes(m), fresh * 6 / 5) << "after " << i + 1 << " inserts; fresh map " << fresh;
        }
    }
    map_view::expect_well_formed(m);
    for (long i = 200 * live - live; i < 200 * live; ++i) ASSERT_EQ(hashmap_get(key(i).c_str(), m), &v) << key(i);
    hashmap_destroy(m);
}

// A visitor that removes, in a map that has just passed the empty-slot bound: removal alone never
// releases a node, so the walk stays on its chain; the next set then drops the slots.
hashmap* walked;
void remove_visited(const char* k, void*) { hashmap_remove(k, walked); }

TEST(map_churn, removing_during_a_walk_past_the_bound_releases_nothing_until_the_next_set) {
    hashmap* m = hashmap_create(16);
    for (long i = 0; i < 680; ++i)  // 1024 buckets, about 180 pairs behind heads
        hashmap_set(key(i).c_str(), nullptr, m);
    ASSERT_EQ(m->size, 1024);
    const size_t before = map_view::nodes(m);
    walked = m;
    hashmap_foreach(m, remove_visited);
    EXPECT_EQ(m->length, 0);
    EXPECT_EQ(map_view::nodes(m), before);
    hashmap_set("next", nullptr, m);
    EXPECT_EQ(map_view::nodes(m), static_cast<size_t>(m->size));  // one head per bucket
    map_view::expect_well_formed(m);
    hashmap_destroy(m);
}

TEST(map_churn, shrink_after_mass_removal_keeps_what_is_left_and_gives_back_the_rest) {
    hashmap* m = hashmap_create(16);
    std::vector<int> values(20000);
    for (long i = 0; i < 20000; ++i) hashmap_set(key(i).c_str(), &values[static_cast<size_t>(i)], m);
    ASSERT_EQ(m->size, 32768);
    for (long i = 0; i < 20000; ++i) {
        if (i % 1000 != 0) hashmap_remove(key(i).c_str(), m);
    }
    ASSERT_EQ(hashmap_shrink(m), 0);
    EXPECT_EQ(m->size, 32);  // 20 pairs; 16 buckets would not take a 21st pair within 2/3
    EXPECT_EQ(map_view::nodes(m), m->size + static_cast<size_t>(m->length) - map_view::nonempty_buckets(m));
    map_view::expect_well_formed(m);
    for (long i = 0; i < 20000; i += 1000)
        EXPECT_EQ(hashmap_get(key(i).c_str(), m), &values[static_cast<size_t>(i)]) << key(i);
    hashmap_set("one more", nullptr, m);
    EXPECT_EQ(m->size, 32);
    hashmap_destroy(m);
}

}  // namespace
