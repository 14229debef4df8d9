/*
 * Checks the growing-array macros on a plain record: four slots double at the fourth push and
 * again at the eighth, each time with one message on standard error, and destroying clears the
 * record.
 */
#include "vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Any record with list, size and index will do.
struct point {
    double x, y;
};
struct point_list {
    point* list;
    int32_t size;
    int32_t index;
};

TEST(Vector, GrowsWhenThePushWouldTakeTheLastFreePosition) {
    point_list v;
    VEC_INIT(v, 4);
    EXPECT_EQ(v.size, 4);
    EXPECT_EQ(v.index, 0);
    EXPECT_EQ(v.list[3].x, 0.0) << "zero-filled";

    char expected[64];
    // The message names the record, not its list, so the text stays the same after the list has
    // moved.
    std::snprintf(expected, sizeof expected, "Resizing vector at %p\n", static_cast<void*>(&v));
    for (int i = 0; i < 8; ++i) {
        bool grows = VEC_NEEDS_RESIZE(v);
        EXPECT_EQ(grows, i == 3 || i == 7) << "push " << i + 1;
        testing::internal::CaptureStderr();
        // Without the outer parentheses the preprocessor would split the argument at the comma
        // inside the braces.
        VEC_PUSH(v, (point{double(i), -double(i)}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), grows ? std::string(expected) : "");
    }
    EXPECT_EQ(v.index, 8);
    EXPECT_EQ(v.size, 16);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(v.list[i].x, i);
        EXPECT_EQ(v.list[i].y, -i);
    }

    VEC_DESTROY(v);
    EXPECT_EQ(v.list, nullptr);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.index, 0);
}

}  // namespace
