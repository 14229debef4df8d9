// A key of 2 GiB and more: its length does not fit 32 bits, and the map must hash all of it and
// read nothing beyond it. Built against the shared library without the sanitizers, which would
// take a minute over the 4 GiB involved; reading out of bounds here runs off the mapped pages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "hashmap.h"

namespace {

// Free memory as the kernel counts it, in bytes, or 0 if it cannot tell.
size_t available_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string name, unit;
    size_t kib = 0;
    while (meminfo >> name >> kib >> unit) {
        if (name == "MemAvailable:") return kib * 1024;
    }
    return 0;
}

TEST(map_long_key, keys_of_2_gib_and_more_are_hashed_whole) {
    constexpr size_t len = (size_t{1} << 31) + 7;
    // The key and the map's copy of it, with room to spare for the rest of the machine.
    if (available_memory() < 3 * len)
        GTEST_SKIP() << "needs about " << 3 * len / (1 << 20) << " MiB of free memory, "
                     << available_memory() / (1 << 20) << " MiB available";
    std::string big(len, 'k');
    hashmap* m = hashmap_create(16);
    ASSERT_NE(m, nullptr);
    int v = 0;
    ASSERT_EQ(hashmap_put(big.c_str(), &v, m), 0);
    EXPECT_EQ(m->length, 1);
    void* found = nullptr;
    EXPECT_EQ(hashmap_find(m, big.c_str(), &found), 1);
    EXPECT_EQ(found, &v);

    hashmap_iter it;
    hashmap_iter_init(&it, m);
    ASSERT_EQ(hashmap_iter_next(&it, nullptr, nullptr), 1);
    EXPECT_EQ(it.pair->key[len - 1], 'k');  // the whole key copied, terminator included
    EXPECT_EQ(it.pair->key[len], '\0');

    big.back() = 'x';  // differs in its last byte only: another key
    EXPECT_EQ(hashmap_contains(big.c_str(), m), 0);
    big.back() = 'k';
    EXPECT_EQ(hashmap_take(big.c_str(), m), &v);
    EXPECT_EQ(m->length, 0);
    hashmap_destroy(m);
}

}  // namespace
