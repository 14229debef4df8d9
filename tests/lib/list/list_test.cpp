// Each case draws the chain before and after one operation; `at` is the node handed to it. Every
// case runs twice: by the direct call and through do_everything with the operation's code, which
// must leave the chain the same and return the same result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "chain.h"
#include "list.h"

namespace {

// The operations, numbered by their do_everything codes.
enum class op { push_link_top = 0, push_link = 1, push_val = 2, remove_link = 3, free_list = 4, get_list_head = 5 };

struct list_case {
    const char* name;
    const char* before;
    op operation;
    int at;
    const char* after;  // the chain afterwards, x being the pushed value or node; "" if none is left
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
    // free_list releases the whole chain from any node (a node left behind fails the run), and
    // touches no payload (the letters are static: releasing one would fail the run too).
    {"free_given_middle", "a b c d e", op::free_list, 2, ""},
    {"free_only_node", "a", op::free_list, 0, ""},
    // get_list_head changes nothing.
    {"head_given_tail", "a b c", op::get_list_head, 2, "a b c"},
    {"head_given_head", "a b", op::get_list_head, 0, "a b"},
};

// Runs the operation directly or through the dispatcher; returns what it returned (null for the
// operations that return nothing).
void* run(op o, bool dispatched, double_link* at, double_link* x) {
    if (dispatched)
        return do_everything(static_cast<int>(o), at, o == op::push_val ? chain::value('x') : x, nullptr, nullptr);
    switch (o) {
    case op::push_link_top:
        return push_link_top(at, x);
    case op::push_link:
        return push_link(at, x);
    case op::push_val:
        push_val(at, chain::value('x'));
        return nullptr;
    case op::remove_link:
        remove_link(at);
        return nullptr;
    case op::free_list:
        free_list(at);
        return nullptr;
    case op::get_list_head:
        return get_list_head(at);
    }
    return nullptr;
}

class list_cases : public testing::TestWithParam<std::tuple<list_case, bool>> {};

TEST_P(list_cases, draws_as_expected) {
    const auto& [c, dispatched] = GetParam();
    std::vector<double_link*> nodes = chain::build(c.before);
    double_link* target = nodes[static_cast<size_t>(c.at)];
    double_link* survivor = nodes[c.at == 0 ? nodes.size() - 1 : 0];
    const bool pushes_node = c.operation == op::push_link || c.operation == op::push_link_top;
    double_link* x = pushes_node ? chain::node('x') : nullptr;

    void* result = run(c.operation, dispatched, target, x);
    switch (c.operation) {
    case op::push_link_top:
        EXPECT_EQ(result, x);
        EXPECT_EQ(x->prev, nullptr);
        EXPECT_EQ(get_list_head(nodes.back()), x);
        break;
    case op::push_link:
        EXPECT_EQ(result, x);
        EXPECT_EQ(x->next, nullptr);
        break;
    case op::get_list_head:
        EXPECT_EQ(result, nodes[0]);
        break;
    default:
        EXPECT_EQ(result, nullptr);
        break;
    }
    if (*c.after == '\0') return;  // nothing left to draw
    EXPECT_EQ(chain::draw(survivor), c.after);
    free_list(survivor);  // the sanitizer reports any node left behind
}

INSTANTIATE_TEST_SUITE_P(list, list_cases, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const testing::TestParamInfo<list_cases::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                 (std::get<1>(info.param) ? "_dispatched" : "_direct");
                         });

TEST(list, unknown_dispatcher_code_returns_null_and_changes_nothing) {
    std::vector<double_link*> nodes = chain::build("a b");
    double_link* x = chain::node('x');
    for (int code : {-1, 15, 16, 1000}) {
        EXPECT_EQ(do_everything(code, nodes[0], x, nodes[1], x), nullptr);
        EXPECT_EQ(chain::draw(nodes[0]), "a b");
        EXPECT_EQ(x->prev, nullptr);
        EXPECT_EQ(x->next, nullptr);
    }
    free_list(x);
    free_list(nodes[0]);
}

TEST(list, push_link_top_leaves_prev_of_the_new_node_as_it_was) {
    // A node that is not fresh keeps its prev: the caller is expected to hand over a clean one.
    std::vector<double_link*> nodes = chain::build("a b");
    double_link* x = chain::node('x');
    double_link* stale = chain::node('s');
    x->prev = stale;
    push_link_top(nodes[1], x);
    EXPECT_EQ(x->prev, stale);
    EXPECT_EQ(nodes[0]->prev, x);
    x->prev = nullptr;
    free_list(nodes[1]);
    std::free(stale);
}

TEST(list, get_list_head_from_every_node) {
    std::vector<double_link*> nodes = chain::build("a b c d");
    for (double_link* n : nodes) EXPECT_EQ(get_list_head(n), nodes[0]);
    free_list(nodes[0]);
}

TEST(list, walk_that_saves_next_may_remove_every_node) {
    // The documented way to remove while walking.
    std::vector<double_link*> nodes = chain::build("a b c");
    for (double_link* n = nodes[0]; n;) {
        double_link* next = n->next;
        remove_link(n);
        n = next;
    }
}

}  // namespace
