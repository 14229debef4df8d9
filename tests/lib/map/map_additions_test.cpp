// hashmap_contains, hashmap_find, hashmap_put, hashmap_take, hashmap_shrink, the iterator,
// hashmap_foreach_with and hashmap_destroy_full.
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
// The cast keeps the index from going negative where char is signed. Letters must be below 128,
// the size of slot, and two different letters give two different addresses.
void* value(char c) { return c == '0' ? nullptr : &slot[static_cast<unsigned char>(c)]; }

// iterate: a walk with hashmap_iter that removes the pair of `key` when it meets it;
// iterate_update: one that stores put_value in the pair of `key` through it.pair.
enum class op { contains, find, put, take, shrink, iterate, iterate_update };

// One row of the table. `before` has to fit into `buckets` without growth, because the test
// asserts the size after filling. Fields that an operation does not use hold 0 or "".
struct addition_case {
    const char* name;
    int32_t buckets;
    std::map<std::string, char> before;  // key -> value letter
    op operation;
    const char* key;
    char put_value;  // for put
    // contains, find: 1 or 0; put, shrink: 0 or -1; take: the value letter returned (0 for null);
    // iterate: the pairs the walk gives
    long result;
    std::map<std::string, char> after;
    int32_t buckets_after;
};

// Ten pairs are the most that 16 buckets hold before growth: 10/16 is 0.625, below two thirds,
// while an eleventh makes 11/16, about 0.69, and doubles the buckets to 32.
const std::map<std::string, char> ten = {{"k0", 'a'}, {"k1", 'b'}, {"k2", 'c'}, {"k3", 'd'}, {"k4", 'e'},
                                         {"k5", 'f'}, {"k6", 'g'}, {"k7", 'h'}, {"k8", 'i'}, {"k9", 'j'}};

// Takes the map by value, so the shared `ten` stays as it is. The assignment adds a new key or
// overwrites a present one, which lets it describe both kinds of put.
std::map<std::string, char> with(std::map<std::string, char> m, const std::string& k, char v) {
    m[k] = v;
    return m;
}

std::map<std::string, char> without(std::map<std::string, char> m, const std::string& k) {
    m.erase(k);
    return m;
}

// The shrink rows agree with halving for as long as one more pair would still fit within two
// thirds. One pair in 64 buckets counts as two, which fit into 4 but not into 2. From 48 the
// halves are 24, 12, 6 and 3, where two pairs are exactly two thirds and the odd count ends it.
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
    {"put_present_at_growth_point_stays", 16, ten, op::put, "k3", 'z', 0, with(ten, "k3", 'z'), 16},
    {"put_into_one_bucket_grows", 1, {}, op::put, "a", 'x', 0, {{"a", 'x'}}, 2},
    {"take_present", 16, {{"a", 'x'}, {"b", 'y'}}, op::take, "a", 0, 'x', {{"b", 'y'}}, 16},
    {"take_null_value", 16, {{"a", '0'}}, op::take, "a", 0, 0, {}, 16},
    {"take_absent", 16, {{"a", 'x'}}, op::take, "b", 0, 0, {{"a", 'x'}}, 16},
    {"find_present", 16, {{"a", 'x'}}, op::find, "a", 0, 1, {{"a", 'x'}}, 16},
    {"find_null_value", 16, {{"a", '0'}}, op::find, "a", 0, 1, {{"a", '0'}}, 16},
    {"find_absent", 16, {{"a", 'x'}}, op::find, "b", 0, 0, {{"a", 'x'}}, 16},
    {"find_prefix_is_absent", 16, {{"abc", 'x'}}, op::find, "ab", 0, 0, {{"abc", 'x'}}, 16},
    {"shrink_empty_to_two", 64, {}, op::shrink, "", 0, 0, {}, 2},
    {"shrink_one_pair_to_four", 64, {{"a", 'x'}}, op::shrink, "", 0, 0, {{"a", 'x'}}, 4},
    {"shrink_keeps_room_for_one_more", 16, ten, op::shrink, "", 0, 0, ten, 16},  // 11 pairs need 32
    {"shrink_stops_at_an_odd_count", 48, {{"a", 'x'}}, op::shrink, "", 0, 0, {{"a", 'x'}}, 3},
    {"shrink_one_bucket_stays", 1, {}, op::shrink, "", 0, 0, {}, 1},
    {"iterate_empty", 16, {}, op::iterate, "", 0, 0, {}, 16},
    {"iterate_all", 16, ten, op::iterate, "", 0, 10, ten, 16},
    {"iterate_removing_current", 16, ten, op::iterate, "k4", 0, 10, without(ten, "k4"), 16},
    {"iterate_removing_null_value", 16, {{"a", '0'}, {"b", 'y'}}, op::iterate, "a", 0, 2, {{"b", 'y'}}, 16},
    {"iterate_update_in_place", 16, ten, op::iterate_update, "k7", 'z', 10, with(ten, "k7", 'z'), 16},
};

// The visitor of hashmap_foreach gets no data pointer, so the keys are collected in this global.
// Clear it before a walk, or keys of an earlier one stay in front.
std::vector<std::string> foreach_order;
void record_order(const char* key, void*) { foreach_order.emplace_back(key); }

// Walks `m` with the iterator, checking each pair against foreach order, and removes or updates
// the pair of `key` when met; counts the pairs given in `given`.
void iterate(hashmap* m, const addition_case& c, long& given) {
    // The order is recorded before the iterator starts, because the loop below may remove a pair.
    foreach_order.clear();
    hashmap_foreach(m, record_order);
    hashmap_iter it;
    hashmap_iter_init(&it, m);
    const char* key = nullptr;
    void* v = nullptr;
    given = 0;
    while (hashmap_iter_next(&it, &key, &v)) {
        // Stops the walk before foreach_order is read past its end. ASSERT_LT returns from the
        // function and so needs one that returns void; the count therefore goes back through
        // `given`.
        ASSERT_LT(static_cast<size_t>(given), foreach_order.size());
        EXPECT_EQ(key, foreach_order[static_cast<size_t>(given)]);
        // Compares pointers, not text: the key handed out is the pair's own string, not a copy.
        EXPECT_EQ(it.pair->key, key);
        EXPECT_EQ(it.pair->value, v);
        EXPECT_EQ(hashmap_get(key, m), v);
        ++given;
        // This step comes last in the body because key points into the pair and must not be read
        // once the pair is removed. The next hashmap_iter_next has to carry on from there and
        // overwrites key.
        if (std::string(key) == c.key) {
            if (c.operation == op::iterate) hashmap_remove(key, m);
            else it.pair->value = value(c.put_value);
        }
    }
    EXPECT_EQ(it.pair, nullptr);
    EXPECT_EQ(hashmap_iter_next(&it, &key, &v), 0);  // and stays at the end
}

class additions : public testing::TestWithParam<addition_case> {};

TEST_P(additions, result_and_contents) {
    const addition_case& c = GetParam();
    hashmap* m = hashmap_create(c.buckets);
    for (const auto& [k, v] : c.before) hashmap_set(k.c_str(), value(v), m);
    ASSERT_EQ(m->size, c.buckets) << "the table's starting map must not grow";

    switch (c.operation) {
    case op::contains:
        EXPECT_EQ(hashmap_contains(c.key, m), c.result);
        break;
    case op::put:
        EXPECT_EQ(hashmap_put(c.key, value(c.put_value), m), c.result);
        break;
    case op::take:
        // A result of 0 is turned into null here, since value(0) would be the address of slot[0].
        // Null stands for both an absent key and a stored null; the expected contents tell the two
        // apart.
        EXPECT_EQ(hashmap_take(c.key, m), c.result ? value(static_cast<char>(c.result)) : nullptr);
        break;
    case op::find: {
        // The start of slot is the value of no letter in the table, so a miss that wrote to found
        // would show, and so would a hit on a stored null that left it alone.
        void* found = &slot;  // untouched on a miss
        EXPECT_EQ(hashmap_find(m, c.key, &found), c.result);
        EXPECT_EQ(found, c.result ? value(c.before.at(c.key)) : static_cast<void*>(&slot));
        EXPECT_EQ(hashmap_find(m, c.key, nullptr), c.result);
        break;
    }
    case op::shrink:
        EXPECT_EQ(hashmap_shrink(m), c.result);
        break;
    case op::iterate:
    case op::iterate_update: {
        long given = 0;
        iterate(m, c, given);
        EXPECT_EQ(given, c.result);
        break;
    }
    }

    EXPECT_EQ(m->size, c.buckets_after);
    // The right length together with a hit for every expected key rules out a leftover pair.
    EXPECT_EQ(m->length, static_cast<int32_t>(c.after.size()));
    for (const auto& [k, v] : c.after) {
        EXPECT_EQ(hashmap_contains(k.c_str(), m), 1) << k;
        EXPECT_EQ(hashmap_get(k.c_str(), m), value(v)) << k;
    }
    map_view::expect_well_formed(m);
    hashmap_destroy(m);
}

INSTANTIATE_TEST_SUITE_P(map, additions, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<addition_case>& info) { return info.param.name; });

TEST(map_additions, take_leaves_the_same_empty_slot_as_remove) {
    hashmap* removed = hashmap_create(2);
    hashmap* taken = hashmap_create(2);
    // Both maps get the same keys in the same order, so their buckets match before key5 goes and
    // can be compared one by one afterwards.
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

// What record_with needs beyond the key and value: the map to remove from and the list of keys
// met.
struct walk {
    hashmap* map;
    std::vector<std::string> keys;
};

// Records every key and removes those whose value is 'r': a visitor may remove what it is given.
void record_with(char* key, void* v, void* data) {
    auto* w = static_cast<walk*>(data);
    // The key is copied before the removal below, which may release the string it points to.
    w->keys.emplace_back(key);
    if (v == value('r')) hashmap_remove(key, w->map);
}

TEST(map_additions, foreach_with_passes_data_in_foreach_order_and_allows_removal) {
    hashmap* m = hashmap_create(4);
    for (int i = 0; i < 40; ++i) hashmap_set(("key" + std::to_string(i)).c_str(), value(i % 3 ? 'k' : 'r'), m);
    // 7 is not a multiple of 3, so this takes away a 'k' pair and leaves all 14 'r' pairs for the
    // walk. The slot it empties must be passed over by both walks.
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

std::vector<void*> released;
// Notes the address before freeing it. The test later compares these addresses but does not read
// through them.
void release(void* v) {
    released.push_back(v);
    std::free(v);
}

TEST(map_additions, destroy_full_releases_every_value_once_and_skips_null) {
    hashmap* m = hashmap_create(2);
    std::vector<void*> stored;
    for (int i = 0; i < 30; ++i) {
        // Keys 0, 5, 10, 15, 20 and 25 store null, so 24 of the 30 values are allocated.
        void* v = i % 5 == 0 ? nullptr : std::malloc(8);
        hashmap_set(("key" + std::to_string(i)).c_str(), v, m);
        if (v) stored.push_back(v);
    }
    hashmap_remove("key1", m);  // its value is the caller's again
    // key0 holds null, so the first entry in stored is the value of key1. Once it is freed and
    // erased, 23 values are left for the map to release.
    std::free(stored[0]);
    stored.erase(stored.begin());

    std::vector<void*> walk_order;
    // The expected order is bucket by bucket and along each chain, leaving out emptied nodes and
    // null values. It has to be read now, as the map is gone after the destroy.
    for (int32_t i = 0; i < m->size; ++i) {
        for (const Link* n = m->arr[i]; n; n = n->next) {
            if (n->ptr && static_cast<const hashed_pair*>(n->ptr)->value)
                walk_order.push_back(static_cast<const hashed_pair*>(n->ptr)->value);
        }
    }
    released.clear();
    hashmap_destroy_full(m, release);  // a double free or a leak fails the run
    EXPECT_EQ(released, walk_order);
    // walk_order was read from the map itself, so only this count of 23 would reveal a value that
    // the map had already lost.
    EXPECT_EQ(released.size(), stored.size());
}

}  // namespace
