// What one benchmark process does to one map: the same keys in every process (fixed seed), and
// the figures it reports back to the driver.
#ifndef BENCH_MAP_WORKLOAD_H
#define BENCH_MAP_WORKLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

struct workload {
    std::vector<std::string> keys;    // N distinct keys of 8 to 24 printable bytes
    std::vector<std::string> absent;  // N more keys, none of them in `keys`
    std::vector<uint32_t> hit_order;  // a shuffled order of the indices of `keys`
    int reps;                         // cycles over the whole workload, so small N still takes time
    // Every key made, kept alive: memory freed here could be handed to a map and hidden from its
    // peak resident set.
    std::unordered_set<std::string> made;
};

workload make_workload(size_t n, int reps);

struct figures {
    double insert_ns, hit_ns, miss_ns, remove_ns;  // per operation
    double heap_per_key;                           // heap bytes in use once every key is in
    double peak_rss_per_key;                       // growth of the peak resident set while inserting
};

// Runs the workload on the named map; false if no such map was built in.
bool run_contender(const std::string& name, const workload& w, figures& out);

// The maps this build can measure, std::unordered_map first.
std::vector<std::string> contender_names();

#endif
