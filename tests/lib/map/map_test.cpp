// The map's documented behaviour: growth points, bucket choice, set/get/remove, the empty-slot
// rule, iteration order and a visitor that removes. Runs under AddressSanitizer, so ownership
// mistakes (a value released, a key copy leaked) fail the run too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hashmap.h"
#include "map_view.h"

namespace {

using map_view::draw;

struct map_deleter {
    void operator()(hashmap* m) const { hashmap_destroy(m); }
};
using map_ptr = std::unique_ptr<hashmap, map_deleter>;

map_ptr make_map(int32_t size) {
    map_ptr m(hashmap_create(size));
    EXPECT_NE(m, nullptr);
    return m;
}

std::string key(int i) { return "key" + std::to_string(i); }

// `count` keys that all fall in bucket `b` of a map of `size` buckets.
std::vector<std::string> keys_in_bucket(int32_t b, int32_t size, size_t count) {
    std::vector<std::string> out;
    for (int i = 0; out.size() < count; ++i) {
        if (map_view::index(key(i), size) == b) out.push_back(key(i));
    }
    return out;
}

struct growth_case {
    int32_t initial;
    std::vector<int32_t> size_after_each_set;
};

class growth : public testing::TestWithParam<growth_case> {};

TEST_P(growth, grows_exactly_when_one_more_pair_passes_two_thirds) {
    const growth_case& c = GetParam();
    map_ptr m = make_map(c.initial);
    int v = 0;
    for (size_t i = 0; i < c.size_after_each_set.size(); ++i) {
        hashmap_set(key(static_cast<int>(i)).c_str(), &v, m.get());
        EXPECT_EQ(m->size, c.size_after_each_set[i]) << "after set " << i + 1;
        EXPECT_EQ(m->length, static_cast<int32_t>(i + 1));
    }
    map_view::expect_well_formed(m.get());
}

INSTANTIATE_TEST_SUITE_P(
    map, growth,
    testing::Values(growth_case{16, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 32}},  // 10 fit, the 11th grows
                    growth_case{3, {3, 3, 6}},                                      // the 3rd grows
                    growth_case{1, {2, 4, 8}},                                      // grows on the very first set
                    growth_case{0, {2, 4}},                                         // below 1: one bucket
                    growth_case{-7, {2, 4}}));

TEST(map, create_below_one_makes_one_empty_bucket) {
    for (int32_t size : {0, -1, INT32_MIN}) {
        map_ptr m = make_map(size);
        EXPECT_EQ(m->size, 1);
        EXPECT_EQ(m->length, 0);
        EXPECT_EQ(draw(m.get(), 0), "_");
        EXPECT_EQ(hashmap_getindex("anything", m.get()), 0);
    }
}

TEST(map, replacing_a_value_at_the_growth_point_does_not_grow) {
    map_ptr m = make_map(16);
    int a = 0, b = 0;
    for (int i = 0; i < 10; ++i) hashmap_set(key(i).c_str(), &a, m.get());
    hashmap_set(key(3).c_str(), &b, m.get());  // (10 + 1) / 16 > 2/3, but nothing is added
    EXPECT_EQ(m->size, 16);
    EXPECT_EQ(m->length, 10);
    EXPECT_EQ(hashmap_get(key(3).c_str(), m.get()), &b);
    hashmap_set(key(10).c_str(), &a, m.get());  // the 11th pair grows it
    EXPECT_EQ(m->size, 32);
}

TEST(map, hello_lands_in_bucket_2_of_16) {
    map_ptr m = make_map(16);
    EXPECT_EQ(hashmap_getindex("hello", m.get()), 2);
    hashmap_set("hello", nullptr, m.get());
    const auto* pair = static_cast<const hashed_pair*>(m->arr[2]->ptr);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->hash, 0x9AA4EA9C7944AD22u);
    EXPECT_STREQ(pair->key, "hello");
}

TEST(map, set_twice_keeps_one_pair_with_the_second_value) {
    map_ptr m = make_map(16);
    int first = 1, second = 2;
    hashmap_set("k", &first, m.get());
    hashmap_set("k", &second, m.get());
    EXPECT_EQ(m->length, 1);
    EXPECT_EQ(hashmap_get("k", m.get()), &second);
    EXPECT_EQ(draw(m.get(), hashmap_getindex("k", m.get())), "k");
}

TEST(map, stored_null_and_missing_key_both_read_as_null) {
    map_ptr m = make_map(16);
    hashmap_set("null", nullptr, m.get());
    EXPECT_EQ(hashmap_get("null", m.get()), nullptr);
    EXPECT_EQ(hashmap_get("never set", m.get()), nullptr);
    EXPECT_EQ(hashmap_get("", m.get()), nullptr);
    EXPECT_EQ(m->length, 1);  // only the stored null counts
}

TEST(map, keys_are_copied_and_compared_as_strings) {
    map_ptr m = make_map(16);
    int v = 0;
    char buffer[] = "original";
    hashmap_set(buffer, &v, m.get());
    buffer[0] = 'X';  // the map kept its own copy
    EXPECT_EQ(hashmap_get("original", m.get()), &v);
    EXPECT_EQ(hashmap_get(buffer, m.get()), nullptr);
    EXPECT_EQ(hashmap_get("origina", m.get()), nullptr);    // a prefix
    EXPECT_EQ(hashmap_get("originalX", m.get()), nullptr);  // an extension
    hashmap_set("", &v, m.get());                           // the empty key is a key like any other
    EXPECT_EQ(hashmap_get("", m.get()), &v);
}

TEST(map, remove_and_remove_of_an_absent_key) {
    map_ptr m = make_map(16);
    int v = 0;
    hashmap_set("a", &v, m.get());
    hashmap_set("b", &v, m.get());
    hashmap_remove("a", m.get());
    EXPECT_EQ(hashmap_get("a", m.get()), nullptr);
    EXPECT_EQ(hashmap_get("b", m.get()), &v);
    EXPECT_EQ(m->length, 1);
    hashmap_remove("a", m.get());       // already gone
    hashmap_remove("absent", m.get());  // never there
    EXPECT_EQ(m->length, 1);
    EXPECT_EQ(draw(m.get(), hashmap_getindex("a", m.get())).find('a'), std::string::npos);
    map_view::expect_well_formed(m.get());
}

TEST(map, an_emptied_node_is_reused_only_at_the_tail_of_its_bucket) {
    map_ptr m = make_map(16);
    const int32_t b = 5;
    const std::vector<std::string> k = keys_in_bucket(b, 16, 3);
    int v = 0;
    hashmap_set(k[0].c_str(), &v, m.get());
    hashmap_set(k[1].c_str(), &v, m.get());
    EXPECT_EQ(draw(m.get(), b), k[0] + " " + k[1]);
    const Link* tail = m->arr[b]->next;

    hashmap_remove(k[1].c_str(), m.get());  // the tail empties and stays in the chain
    EXPECT_EQ(draw(m.get(), b), k[0] + " _");
    hashmap_set(k[2].c_str(), &v, m.get());  // and is refilled
    EXPECT_EQ(draw(m.get(), b), k[0] + " " + k[2]);
    EXPECT_EQ(m->arr[b]->next, tail);

    hashmap_remove(k[0].c_str(), m.get());  // the head empties: it is not the tail
    hashmap_set(k[1].c_str(), &v, m.get());
    EXPECT_EQ(draw(m.get(), b), "_ " + k[2] + " " + k[1]);
    EXPECT_EQ(m->length, 2);
    map_view::expect_well_formed(m.get());
}

TEST(map, after_growth_every_key_is_found_in_its_bucket_and_empty_slots_are_gone) {
    map_ptr m = make_map(16);
    std::vector<int> values(2000);
    for (int i = 0; i < 2000; ++i) hashmap_set(key(i).c_str(), &values[static_cast<size_t>(i)], m.get());
    for (int i = 0; i < 2000; i += 3) hashmap_remove(key(i).c_str(), m.get());
    const int32_t before = m->size;
    hashmap_resize(m.get());
    ASSERT_EQ(m->size, 2 * before);
    map_view::expect_well_formed(m.get());
    for (int i = 0; i < 2000; ++i) {
        void* expected = i % 3 == 0 ? nullptr : &values[static_cast<size_t>(i)];
        EXPECT_EQ(hashmap_get(key(i).c_str(), m.get()), expected) << key(i);
        EXPECT_EQ(hashmap_getindex(key(i).c_str(), m.get()), map_view::index(key(i), m->size));
    }
    for (int32_t i = 0; i < m->size; ++i) {
        const std::string d = draw(m.get(), i);
        EXPECT_TRUE(d == "_" || d.find('_') == std::string::npos) << "bucket " << i << ": " << d;
    }
}

TEST(map, growth_keeps_the_order_of_pairs_that_share_a_bucket) {
    // In 3 buckets, keys of bucket 1 go to bucket 1 or 4 of 6; those that stay together keep
    // their order, and an empty slot between them disappears.
    map_ptr m = make_map(3);
    std::vector<std::string> together;
    for (int i = 0; together.size() < 3; ++i) {
        if (map_view::index(key(i), 6) == 4) together.push_back(key(i));
    }
    int v = 0;
    hashmap_set(together[0].c_str(), &v, m.get());
    hashmap_set(together[1].c_str(), &v, m.get());  // the map is 3 buckets, holding 2 pairs
    ASSERT_EQ(m->size, 3);
    hashmap_remove(together[0].c_str(), m.get());
    hashmap_set(together[0].c_str(), &v, m.get());  // bucket 1: _ t1 t0
    EXPECT_EQ(draw(m.get(), 1), "_ " + together[1] + " " + together[0]);
    hashmap_resize(m.get());
    EXPECT_EQ(draw(m.get(), 4), together[1] + " " + together[0]);
    EXPECT_EQ(draw(m.get(), 1), "_");
}

std::vector<std::string> visited;

void record(const char* key, void*) { visited.emplace_back(key); }

TEST(map, keys_come_in_foreach_order) {
    map_ptr m = make_map(4);
    int v = 0;
    for (int i = 0; i < 50; ++i) hashmap_set(key(i).c_str(), &v, m.get());
    hashmap_remove(key(7).c_str(), m.get());
    visited.clear();
    hashmap_foreach(m.get(), record);
    ASSERT_EQ(visited.size(), 49u);

    // foreach order is bucket by bucket, each from head to tail
    std::vector<std::string> by_bucket;
    for (int32_t i = 0; i < m->size; ++i) {
        for (const std::string& s : map_view::slots(m.get(), i)) {
            if (s != "_") by_bucket.push_back(s);
        }
    }
    EXPECT_EQ(visited, by_bucket);

    const char** keys = hashmap_keys(m.get());
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(std::vector<std::string>(keys, keys + m->length), visited);
    std::free(keys);  // the array only: the strings are the map's
}

TEST(map, keys_of_an_empty_map_is_null) {
    map_ptr m = make_map(16);
    EXPECT_EQ(hashmap_keys(m.get()), nullptr);
    hashmap_set("gone", nullptr, m.get());
    hashmap_remove("gone", m.get());
    EXPECT_EQ(hashmap_keys(m.get()), nullptr);
}

hashmap* walked;
int removed_by_visitor;

void remove_even(const char* key, void* value) {
    visited.emplace_back(key);
    if (*static_cast<int*>(value) % 2 == 0) {
        hashmap_remove(key, walked);
        ++removed_by_visitor;
    }
}

TEST(map, a_visitor_may_remove_the_key_it_is_given) {
    map_ptr m = make_map(2);
    std::vector<int> values(100);
    for (int i = 0; i < 100; ++i) {
        values[static_cast<size_t>(i)] = i;
        hashmap_set(key(i).c_str(), &values[static_cast<size_t>(i)], m.get());
    }
    walked = m.get();
    visited.clear();
    removed_by_visitor = 0;
    hashmap_foreach(m.get(), remove_even);
    EXPECT_EQ(visited.size(), 100u);  // every key once, none skipped by a removal
    EXPECT_EQ(removed_by_visitor, 50);
    EXPECT_EQ(m->length, 50);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(hashmap_get(key(i).c_str(), m.get()) != nullptr, i % 2 == 1) << key(i);
    map_view::expect_well_formed(m.get());
}

// Walks that replace every value as they go, in maps where a set that adds a pair would move
// nodes: one at its growth point, one whose removals left more empty slots than a set tolerates
// (all in one bucket, so that dropping them would move the pairs the walk has yet to reach).
map_ptr at_growth_point() {
    map_ptr m = make_map(16);
    for (int i = 0; i < 10; ++i) hashmap_set(key(i).c_str(), nullptr, m.get());
    return m;
}

map_ptr past_the_empty_slot_limit() {
    map_ptr m = make_map(64);
    const std::vector<std::string> keys = keys_in_bucket(0, 64, 30);
    for (const std::string& k : keys) hashmap_set(k.c_str(), nullptr, m.get());
    for (size_t i = 0; i < 20; ++i)  // 20 empty slots, more than 8 + 64 / 8
        hashmap_remove(keys[i].c_str(), m.get());
    return m;
}

int replacement;
int replaced;

void replace_by_set(const char* key, void*) {
    hashmap_set(key, &replacement, walked);
    ++replaced;
}

void replace_by_put(char* key, void*, void* value) {
    EXPECT_EQ(hashmap_put(key, value, walked), 0);
    ++replaced;
}

enum class walk { foreach, foreach_with, iterator };

class replace_during_walk : public testing::TestWithParam<std::tuple<map_ptr (*)(), walk>> {};

TEST_P(replace_during_walk, moves_nothing_and_reaches_every_pair) {
    map_ptr m = std::get<0>(GetParam())();
    const hashmap before = *m;
    const size_t nodes = map_view::nodes(m.get());
    walked = m.get();
    replaced = 0;
    switch (std::get<1>(GetParam())) {
    case walk::foreach:
        hashmap_foreach(m.get(), replace_by_set);
        break;
    case walk::foreach_with:
        hashmap_foreach_with(m.get(), replace_by_put, &replacement);
        break;
    case walk::iterator: {
        hashmap_iter it;
        const char* k;
        hashmap_iter_init(&it, m.get());
        while (hashmap_iter_next(&it, &k, nullptr)) {
            hashmap_set(k, &replacement, m.get());
            ++replaced;
        }
        break;
    }
    }
    EXPECT_EQ(replaced, before.length);
    EXPECT_EQ(m->arr, before.arr);
    EXPECT_EQ(m->size, before.size);
    EXPECT_EQ(m->length, before.length);
    EXPECT_EQ(map_view::nodes(m.get()), nodes);
    map_view::expect_well_formed(m.get());
    const char** keys = hashmap_keys(m.get());
    for (int32_t i = 0; i < m->length; ++i) EXPECT_EQ(hashmap_get(keys[i], m.get()), &replacement) << keys[i];
    std::free(keys);
}

std::string replace_case_name(const testing::TestParamInfo<replace_during_walk::ParamType>& info) {
    const char* walks[] = {"foreach", "foreach_with", "iterator"};
    return std::string(std::get<0>(info.param) == at_growth_point ? "at_growth_point" : "past_empty_slot_limit") + "_" +
        walks[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(map, replace_during_walk,
                         testing::Combine(testing::Values(at_growth_point, past_the_empty_slot_limit),
                                          testing::Values(walk::foreach, walk::foreach_with, walk::iterator)),
                         replace_case_name);

}  // namespace
