// do_everything codes 0 to 5 leave a list exactly as the direct call does and return its result.
#include <gtest/gtest.h>

#include <vector>

#include "chain.h"
#include "list.h"

namespace {

// Passes null for the last two arguments of do_everything, as codes 0 to 5 are called here with
// one node and at most one more argument.
void *run(int code, void *a, void *b = nullptr) { return do_everything(code, a, b, nullptr, nullptr); }

TEST(dispatch, push_link_top_is_code_0) {
    std::vector<double_link *> nodes = chain::build("a b");
    double_link *x = chain::node('x');
    // nodes[1] is the tail, so x ends up before a only if the call first walks back to the head.
    EXPECT_EQ(run(0, nodes[1], x), x);
    EXPECT_EQ(chain::draw(nodes[1]), "x a b");
    free_list(x);
}

TEST(dispatch, push_link_is_code_1) {
    std::vector<double_link *> nodes = chain::build("a b");
    double_link *x = chain::node('x');
    EXPECT_EQ(run(1, nodes[0], x), x);
    EXPECT_EQ(chain::draw(nodes[0]), "a b x");
    free_list(x);
}

TEST(dispatch, push_val_is_code_2_and_returns_null) {
    // The trailing _ is a node with an empty slot. The first push fills it, so two nodes remain,
    // and the second finds the tail taken and appends a third.
    std::vector<double_link *> nodes = chain::build("a _");
    EXPECT_EQ(run(2, nodes[0], chain::value('x')), nullptr);
    EXPECT_EQ(chain::draw(nodes[0]), "a x");
    EXPECT_EQ(run(2, nodes[0], chain::value('y')), nullptr);
    EXPECT_EQ(chain::draw(nodes[0]), "a x y");
    free_list(nodes[0]);
}

TEST(dispatch, remove_link_is_code_3) {
    std::vector<double_link *> nodes = chain::build("a b c");
    EXPECT_EQ(run(3, nodes[1]), nullptr);
    EXPECT_EQ(chain::draw(nodes[0]), "a c");
    free_list(nodes[0]);
}

TEST(dispatch, free_list_is_code_4) {
    std::vector<double_link *> nodes = chain::build("a b c");
    EXPECT_EQ(run(4, nodes[1]), nullptr);  // a leak of a or c fails the run
}

TEST(dispatch, get_list_head_is_code_5) {
    std::vector<double_link *> nodes = chain::build("a b c");
    EXPECT_EQ(run(5, nodes[2]), nodes[0]);
    free_list(nodes[0]);
}

TEST(dispatch, unknown_code_returns_null_and_changes_nothing) {
    std::vector<double_link *> nodes = chain::build("a b");
    double_link *x = chain::node('x');
    // All four pointers are real nodes here, so an operation run by mistake would show in the
    // drawn chain or in the links of x.
    for (int code : {-1, 15, 16, 1000}) {
        EXPECT_EQ(do_everything(code, nodes[0], x, nodes[1], x), nullptr);
        EXPECT_EQ(chain::draw(nodes[0]), "a b");
        EXPECT_EQ(x->prev, nullptr);
        EXPECT_EQ(x->next, nullptr);
    }
    // x was not joined to the chain, so it needs a free_list call of its own.
    free_list(x);
    free_list(nodes[0]);
}

}  // namespace
