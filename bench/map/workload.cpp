/*
 * Generates the present keys, the absent keys and the lookup order from one seeded generator, so
 * the sequence of draws here decides the result.
 */
#include "workload.h"

#include <algorithm>
#include <numeric>
#include <random>

workload make_workload(size_t n, int reps) {
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> length(8, 24);
    std::uniform_int_distribution<int> printable(' ', '~');
    workload w;
    auto fresh = [&] {
        for (;;) {
            std::string k(static_cast<size_t>(length(rng)), ' ');
            for (char& c : k) c = static_cast<char>(printable(rng));
            // A duplicate fails to insert and is drawn again; as made spans both lists, absent
            // shares no key with keys.
            if (w.made.insert(k).second) return k;
        }
    };
    w.reps = reps;
    w.keys.reserve(n);
    w.absent.reserve(n);
    for (size_t i = 0; i < n; ++i) w.keys.push_back(fresh());
    for (size_t i = 0; i < n; ++i) w.absent.push_back(fresh());
    w.hit_order.resize(n);
    std::iota(w.hit_order.begin(), w.hit_order.end(), 0u);
    std::shuffle(w.hit_order.begin(), w.hit_order.end(), rng);
    return w;
}
