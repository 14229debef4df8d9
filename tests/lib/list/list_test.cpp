// Each case draws the chain before and after one operation; `at` is the node handed to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "chain.h"
#include "list.h"

namespace {

enum class op { push_val, push_link, push_link_top, remove_link };

struct list_case {
    const char *name;
    const char *before;
    op operation;
    int at;
    const char *after;  // the chain afterwards, x being the pushed value or node; "" if none is left
};

const list_case cases[] = {
    // push_val fills an empty tail, else appends; it never refills a slot before the tail.
    {"val_into_fresh_node", "_", op::push_val, 0, "x"},
    {"val_after_single", "a", op::push_val, 0, "a x"},
    {"val_given_head_goes_to_tail", "a b c", op::push_val, 0, "a b c x"},
    {"val_given_middle_goes_to_tail", "a b c", op::push_val, 1, "a b c x"},
    {"val_fills_empty_tail", "a b _", op::push_val, 0, "a b x"},
    {"val_skips_empty_middle", "a _ c", op::push_val, 2, "a _ c x"},
    // push_link and push_link_top walk from any node to the end they need.
    {"link_given_head", "a b c", op::push_link, 0, "a b c x"},
    {"link_single", "a", op::push_link, 0, "a x"},
    {"link_top_given_tail", "a b c", op::push_link_top, 2, "x a b c"},
    {"link_top_given_middle", "a b c", op::push_link_top, 1, "x a b c"},
    {"link_top_single", "a", op::push_link_top, 0, "x a"},
    // remove_link joins the neighbours, or makes the one neighbour the new end.
    {"remove_head", "a b c", op::remove_link, 0, "b c"},
    {"remove_middle", "a b c", op::remove_link, 1, "a c"},
    {"remove_tail", "a b c", op::remove_link, 2, "a b"},
    {"remove_head_of_two", "a b", op::remove_link, 0, "b"},
    {"remove_tail_of_two", "a b", op::remove_link, 1, "a"},
    {"remove_only_node", "a", op::remove_link, 0, ""},
};

class list_cases : public testing::TestWithParam<list_case> {};

TEST_P(list_cases, draws_as_expected) {
    const list_case &c = GetParam();
    std::vector<double_link *> nodes = chain::build(c.before);
    double_link *target = nodes[static_cast<size_t>(c.at)];
    double_link *survivor = nodes[c.at == 0 ? nodes.size() - 1 : 0];

    switch (c.operation) {
    case op::push_val:
        push_val(target, chain::value('x'));
        break;
    case op::push_link: {
        double_link *x = chain::node('x');
        EXPECT_EQ(push_link(target, x), x);
        EXPECT_EQ(x->next, nullptr);
        break;
    }
    case op::push_link_top: {
        double_link *x = chain::node('x');
        EXPECT_EQ(push_link_top(target, x), x);
        EXPECT_EQ(x->prev, nullptr);
        EXPECT_EQ(get_list_head(target), x);
        EXPECT_EQ(get_list_head(nodes.back()), x);
        break;
    }
    case op::remove_link:
        remove_link(target);
        if (nodes.size() == 1) {
            EXPECT_STREQ(c.after, "");
            return;
        }
        break;
    }
    EXPECT_EQ(chain::draw(survivor), c.after);
    free_list(survivor);  // the sanitizer reports any node left behind
}

INSTANTIATE_TEST_SUITE_P(list, list_cases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<list_case> &info) { return info.param.name; });

TEST(list, push_val_into_fresh_node_allocates_nothing) {
    // before: [_]   after: [x], still one node
    double_link *list = chain::node();
    push_val(list, chain::value('x'));
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(chain::name(list->ptr), 'x');
    free_list(list);
}

TEST(list, push_link_top_leaves_prev_of_the_new_node_as_it_was) {
    // A node that is not fresh keeps its prev: the caller is expected to hand over a clean one.
    std::vector<double_link *> nodes = chain::build("a b");
    double_link *x = chain::node('x');
    double_link *stale = chain::node('s');
    x->prev = stale;
    push_link_top(nodes[1], x);
    EXPECT_EQ(x->prev, stale);
    EXPECT_EQ(nodes[0]->prev, x);
    x->prev = nullptr;
    free_list(nodes[1]);
    std::free(stale);
}

TEST(list, get_list_head_from_every_node) {
    std::vector<double_link *> nodes = chain::build("a b c d");
    for (double_link *n : nodes)
        EXPECT_EQ(get_list_head(n), nodes[0]);
    free_list(nodes[0]);
}

TEST(list, free_list_from_middle_releases_the_whole_chain) {
    // before: a b c d e, handed c; the nodes before it must go too (a leak fails the run), and no
    // payload is touched (the letters are static: freeing one would fail the run).
    std::vector<double_link *> nodes = chain::build("a b c d e");
    free_list(nodes[2]);
}

TEST(list, free_list_of_one_node) {
    free_list(chain::node('a'));
}

TEST(list, walk_that_saves_next_may_remove_every_node) {
    // The documented way to remove while walking.
    std::vector<double_link *> nodes = chain::build("a b c");
    for (double_link *n = nodes[0]; n;) {
        double_link *next = n->next;
        remove_link(n);
        n = next;
    }
}

}  // namespace
