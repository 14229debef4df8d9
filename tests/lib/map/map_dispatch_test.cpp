// do_everything codes 6 to 14 against the direct calls: two maps fed the same operations, one
// through the dispatcher, must end up bucket for bucket the same and give the same results.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hashmap.h"
#include "list.h"
#include "map_view.h"

namespace {

// The fifth argument of the dispatcher stays null in these tests. What a, b and c mean depends on
// the code: set takes key, value, map, while foreach takes map, visitor.
void* run(int code, void* a, void* b = nullptr, void* c = nullptr) { return do_everything(code, a, b, c, nullptr); }

void* as_ptr(intptr_t n) { return reinterpret_cast<void*>(n); }
// Drops const only to fit the void* parameter; the tests pass string literals through it, which
// must not be written to.
void* key(const char* k) { return const_cast<char*>(k); }

// Sizes are compared first, so that every index of the loop is valid in both maps. A failed ASSERT
// leaves this helper only, and the calling test goes on.
void expect_same(const hashmap* direct, const hashmap* dispatched) {
    ASSERT_EQ(direct->size, dispatched->size);
    ASSERT_EQ(direct->length, dispatched->length);
    for (int32_t i = 0; i < direct->size; ++i)
        ASSERT_EQ(map_view::draw(direct, i), map_view::draw(dispatched, i)) << "bucket " << i;
}

// Global because the visitor is a plain function with no context argument; it has to be cleared
// before each walk.
std::vector<std::string> seen;
void record(const char* k, void*) { seen.emplace_back(k); }

TEST(dispatch, map_codes_6_to_14_match_the_direct_calls) {
    hashmap* direct = hashmap_create(16);
    auto* dispatched = static_cast<hashmap*>(run(11, as_ptr(16)));  // create
    ASSERT_NE(dispatched, nullptr);
    expect_same(direct, dispatched);

    int values[12] = {};
    // Ten pairs fit in 16 buckets; the 11th would make 11/16, above 2/3, so both maps double to
    // 32.
    for (int i = 0; i < 12; ++i) {  // crosses the growth point of 16 buckets
        const std::string k = "k" + std::to_string(i);
        hashmap_set(k.c_str(), &values[i], direct);
        EXPECT_EQ(run(9, key(k.c_str()), &values[i], dispatched), nullptr);  // set
    }
    expect_same(direct, dispatched);

    EXPECT_EQ(run(7, key("k3"), dispatched), hashmap_get("k3", direct));  // get
    EXPECT_EQ(run(7, key("k3"), dispatched), &values[3]);
    EXPECT_EQ(run(7, key("absent"), dispatched), nullptr);
    // The key was never set: the index follows from the key and the bucket count alone.
    EXPECT_EQ(run(6, key("hello"), dispatched), as_ptr(hashmap_getindex("hello", direct)));  // index

    hashmap_remove("k5", direct);
    EXPECT_EQ(run(8, key("k5"), dispatched), nullptr);  // remove
    expect_same(direct, dispatched);

    hashmap_resize(direct);
    EXPECT_EQ(run(10, dispatched), nullptr);  // resize
    expect_same(direct, dispatched);
    // 16 doubled to 32 at the 11th set, and the explicit resize doubled it again.
    EXPECT_EQ(dispatched->size, 64);

    seen.clear();
    hashmap_foreach(direct, record);
    const std::vector<std::string> direct_seen = seen;
    seen.clear();
    EXPECT_EQ(run(12, dispatched, reinterpret_cast<void*>(&record)), nullptr);  // foreach
    EXPECT_EQ(seen, direct_seen);

    const char** direct_keys = hashmap_keys(direct);
    auto** keys = static_cast<const char**>(run(13, dispatched));  // keys
    ASSERT_NE(keys, nullptr);
    for (int32_t i = 0; i < direct->length; ++i) EXPECT_STREQ(keys[i], direct_keys[i]);
    // Only the array is the caller's; the strings belong to the map, so they are compared before
    // it is destroyed.
    std::free(keys);
    std::free(direct_keys);

    hashmap_destroy(direct);
    EXPECT_EQ(run(14, dispatched), nullptr);  // destroy; a leak fails the run
}

TEST(dispatch, create_with_a_count_below_one_makes_one_bucket) {
    // A count of 0 travels as a null pointer, and create must still take it as a number.
    auto* m = static_cast<hashmap*>(run(11, as_ptr(0)));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 1);
    run(14, m);
}

// Of the other counts, INT32_MIN - 1 would wrap to INT32_MAX buckets, while INT32_MAX + 1 and
// INTPTR_MIN would end up below 1 and make one.
TEST(dispatch, create_refuses_a_count_outside_int32) {
    // Cut to 32 bits, 2^32 + 16 would make 16 buckets and 2^32 - 1 one.
    for (intptr_t count : {(intptr_t{1} << 32) + 16, (intptr_t{1} << 32) - 1, intptr_t{INT32_MAX} + 1,
                           intptr_t{INT32_MIN} - 1, INTPTR_MIN})
        EXPECT_EQ(run(11, as_ptr(count)), nullptr) << count;
    auto* m = static_cast<hashmap*>(run(11, as_ptr(INT32_MIN)));  // fits: below 1, one bucket
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 1);
    run(14, m);
}

TEST(dispatch, index_travels_as_an_integer) {
    hashmap* m = hashmap_create(16);
    // A nonzero index tells more here, since bucket 0 would look the same as a null result.
    EXPECT_EQ(reinterpret_cast<intptr_t>(run(6, key("hello"), m)), 2);
    hashmap_destroy(m);
}

}  // namespace
