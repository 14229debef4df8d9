// hashmap_contains, hashmap_put, hashmap_take, hashmap_foreach_with and hashmap_destroy_full.
// Runs under AddressSanitizer: a value released twice, or a pair left behind, fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hashmap.h"
#include "map_view.h"

namespace {

// Values are the addresses of these slots; '0' stands for a stored null.
char slot[128];
void *value(char c) { return c == '0' ? nullptr : &slot[static_cast<unsigned char>(c)]; }

enum class op { contains, put, take };

struct addition_case {
    const char *name;
    int32_t buckets;
    std::map<std::string, char> before;  // key -> value letter
    op operation;
    const char *key;
    char put_value;  // for put
    // contains: 1 or 0; put: 0 or -1; take: the value letter returned (0 for null)
    long result;
    std::map<std::string, char> after;
    int32_t buckets_after;
};

const std::map<std::string, char> ten = {{"k0", 'a'}, {"k1", 'b'}, {"k2", 'c'}, {"k3", 'd'}, {"k4", 'e'},
                                         {"k5", 'f'}, {"k6", 'g'}, {"k7", 'h'}, {"k8", 'i'}, {"k9", 'j'}};

std::map<std::string, char> with(std::map<std::string, char> m, const std::string &k, char v) {
    m[k] = v;
    return m;
}

const addition_case cases[] = {
    {"contains_present", 16, {{"a", 'x'}}, op::contains, "a", 0, 1, {{"a", 'x'}}, 16},
    {"contains_null_value", 16, {{"a", '0'}}, op::contains, "a", 0, 1, {{"a", '0'}}, 16},
    {"contains_absent", 16, {{"a", 'x'}}, op::contains, "b", 0, 0, {{"a", 'x'}}, 16},
    {"contains_prefix_is_absent", 16, {{"abc", 'x'}}, op::contains, "ab", 0, 0, {{"abc", 'x'}}, 16},
    {"contains_empty_key", 16, {{"", 'x'}}, op::contains, "", 0, 1, {{"", 'x'}}, 16},
    {"put_new", 16, {{"a", 'x'}}, op::put, "b", 'y', 0, {{"a", 'x'}, {"b", 'y'}}, 16},
    {"put_replaces", 16, {{"a", 'x'}}, op::put, "a", 'y', 0, {{"a", 'y'}}, 16},
    {"put_null_value", 16, {}, op::put, "a", '0', 0, {{"a", '0'}}, 16},
    {"put_eleventh_grows", 16, ten, op::put, "k10", 'z', 0, with(ten, "k10", 'z'), 32},
    {"put_present_at_growth_point_grows", 16, ten, op::put, "k3", 'z', 0, with(ten, "k3", 'z'), 32},
    {"put_into_one_bucket_grows", 1, {}, op::put, "a", 'x', 0, {{"a", 'x'}}, 2},
    {"take_present", 16, {{"a", 'x'}, {"b", 'y'}}, op::take, "a", 0, 'x', {{"b", 'y'}}, 16},
    {"take_null_value", 16, {{"a", '0'}}, op::take, "a", 0, 0, {}, 16},
    {"take_absent", 16, {{"a", 'x'}}, op::take, "b", 0, 0, {{"a", 'x'}}, 16},
};

class additions : public testing::TestWithParam<addition_case> {};

TEST_P(additions, result_and_contents) {
    const addition_case &c = GetParam();
    hashmap *m = hashmap_create(c.buckets);
    for (const auto &[k, v] : c.before)
        hashmap_set(k.c_str(), value(v), m);
    ASSERT_EQ(m->size, c.buckets) << "the table's starting map must not grow";

    switch (c.operation) {
    case op::contains:
        EXPECT_EQ(hashmap_contains(c.key, m), c.result);
        break;
    case op::put:
        EXPECT_EQ(hashmap_put(c.key, value(c.put_value), m), c.result);
        break;
    case op::take:
        EXPECT_EQ(hashmap_take(c.key, m), c.result ? value(static_cast<char>(c.result)) : nullptr);
        break;
    }

    EXPECT_EQ(m->size, c.buckets_after);
    EXPECT_EQ(m->length, static_cast<int32_t>(c.after.size()));
    for (const auto &[k, v] : c.after) {
        EXPECT_EQ(hashmap_contains(k.c_str(), m), 1) << k;
        EXPECT_EQ(hashmap_get(k.c_str(), m), value(v)) << k;
    }
    map_view::expect_well_formed(m);
    hashmap_destroy(m);
}

INSTANTIATE_TEST_SUITE_P(map, additions, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<addition_case> &info) { return info.param.name; });

TEST(map_additions, take_leaves_the_same_empty_slot_as_remove) {
    hashmap *removed = hashmap_create(2);
    hashmap *taken = hashmap_create(2);
    for (int i = 0; i < 12; ++i) {
        const std::string k = "key" + std::to_string(i);
        hashmap_set(k.c_str(), value('x'), removed);
        hashmap_set(k.c_str(), value('x'), taken);
    }
    hashmap_remove("key5", removed);
    EXPECT_EQ(hashmap_take("key5", taken), value('x'));
    for (int32_t i = 0; i < removed->size; ++i)
        EXPECT_EQ(map_view::draw(taken, i), map_view::draw(removed, i)) << "bucket " << i;
    hashmap_destroy(removed);
    hashmap_destroy(taken);
}

struct walk {
    hashmap *map;
    std::vector<std::string> keys;
};

std::vector<std::string> foreach_order;
void record_order(const char *key, void *) { foreach_order.emplace_back(key); }

// Records every key and removes those whose value is 'r': a visitor may remove what it is given.
void record_with(char *key, void *v, void *data) {
    auto *w = static_cast<walk *>(data);
    w->keys.emplace_back(key);
    if (v == value('r'))
        hashmap_remove(key, w->map);
}

TEST(map_additions, foreach_with_passes_data_in_foreach_order_and_allows_removal) {
    hashmap *m = hashmap_create(4);
    for (int i = 0; i < 40; ++i)
        hashmap_set(("key" + std::to_string(i)).c_str(), value(i % 3 ? 'k' : 'r'), m);
    hashmap_remove("key7", m);
    foreach_order.clear();
    hashmap_foreach(m, record_order);

    walk w{m, {}};
    hashmap_foreach_with(m, record_with, &w);
    EXPECT_EQ(w.keys, foreach_order);
    EXPECT_EQ(m->length, 25);  // 39 keys, the 14 with a multiple of 3 removed on the way
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(hashmap_contains(("key" + std::to_string(i)).c_str(), m), i != 7 && i % 3 != 0) << i;
    map_view::expect_well_formed(m);
    hashmap_destroy(m);
}

std::vector<void *> released;
void release(void *v) {
    released.push_back(v);
    std::free(v);
}

TEST(map_additions, destroy_full_releases_every_value_once_and_skips_null) {
    hashmap *m = hashmap_create(2);
    std::vector<void *> stored;
    for (int i = 0; i < 30; ++i) {
        void *v = i % 5 == 0 ? nullptr : std::malloc(8);
        hashmap_set(("key" + std::to_string(i)).c_str(), v, m);
        if (v)
            stored.push_back(v);
    }
    hashmap_remove("key1", m);  // its value is the caller's again
    std::free(stored[0]);
    stored.erase(stored.begin());

    std::vector<void *> walk_order;
    for (int32_t i = 0; i < m->size; ++i) {
        for (const Link *n = m->arr[i]; n; n = n->next) {
            if (n->ptr && static_cast<const hashed_pair *>(n->ptr)->value)
                walk_order.push_back(static_cast<const hashed_pair *>(n->ptr)->value);
        }
    }
    released.clear();
    hashmap_destroy_full(m, release);  // a double free or a leak fails the run
    EXPECT_EQ(released, walk_order);
    EXPECT_EQ(released.size(), stored.size());
}

}  // namespace
