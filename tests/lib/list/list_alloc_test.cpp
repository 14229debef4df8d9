// push_val when its one allocation fails: the list is left as it was.
#include <gtest/gtest.h>

#include "failing_alloc.h"
#include "list.h"

namespace {

TEST(list_alloc, failed_push_val_leaves_the_list_unchanged) {
    static int a, b, c;
    double_link* list = static_cast<double_link*>(calloc(1, sizeof(double_link)));
    push_val(list, &a);  // [a]
    push_val(list, &b);  // [a] -> [b]

    failing_alloc::fail_nth(1);
    push_val(list, &c);  // needs a node, gets null
    failing_alloc::disarm();
    ASSERT_TRUE(failing_alloc::fired());

    // still [a] -> [b]
    EXPECT_EQ(list->ptr, &a);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->ptr, &b);
    EXPECT_EQ(list->next->prev, list);
    EXPECT_EQ(list->next->next, nullptr);

    push_val(list, &c);  // and the next push works
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_EQ(list->next->next->ptr, &c);
    free_list(list);
}

}  // namespace
