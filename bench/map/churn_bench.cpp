// Churn benchmark: a map kept at 1000 live keys while its keys change (insert key i, remove key
// i - 1000), as a cache or a session table is. At each checkpoint the churned map is compared with
// a fresh map of the same live keys, in the same process: nodes, longest chain, heap bytes held,
// resident set, and the time of a hit. Ratios above 1 are the churned map's cost. Then what a map
// of 1e6 keys holds once they are all removed, before and after hashmap_shrink, beside
// std::unordered_map<std::string, void *>. Last, where the bytes of a full map go: its buckets,
// its pairs with their key copies, and the nodes behind bucket heads, beside std::unordered_map.
//
//   churn_bench [--ops N]      N inserts in all (default 1e7); checkpoints at every power of ten
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashmap.h"
#include "workload.h"

namespace {

constexpr long live = 1000;

std::string key(long i) { return "session-" + std::to_string(i); }

double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

long rss_bytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

struct shape {
    size_t nodes = 0, longest = 0;
};

shape shape_of(const hashmap* m) {
    shape s;
    for (int32_t i = 0; i < m->size; ++i) {
        size_t chain = 0;
        for (const Link* n = m->arr[i]; n; n = n->next) ++chain;
        s.nodes += chain;
        s.longest = std::max(s.longest, chain);
    }
    return s;
}

volatile uintptr_t sink;

// Nanoseconds per hit, the median of 5 rounds over the live keys in a shuffled order.
double hit_ns(const hashmap* m, const std::vector<std::string>& keys) {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) {
        uintptr_t found = 0;
        const double start = now();
        for (int rep = 0; rep < 100; ++rep) {
            for (const std::string& k : keys) found += reinterpret_cast<uintptr_t>(hashmap_get(k.c_str(), m));
        }
        rounds.push_back((now() - start) * 1e9 / (100.0 * static_cast<double>(keys.size())));
        sink = found;
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[2];
}

std::vector<std::string> live_keys(long next, std::mt19937& rng) {
    std::vector<std::string> keys;
    for (long i = std::max(0L, next - live); i < next; ++i) keys.push_back(key(i));
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Heap bytes held once `n` keys are inserted and all removed: by libnessel's map before and after
// hashmap_shrink, and by std::unordered_map.
void mass_removal(long n) {
    int value = 0;
    size_t before = heap_in_use();
    hashmap* m = hashmap_create(16);
    for (long i = 0; i < n; ++i) hashmap_set(key(i).c_str(), &value, m);
    const size_t full = heap_in_use() - before;
    for (long i = 0; i < n; ++i) hashmap_remove(key(i).c_str(), m);
    const size_t removed = heap_in_use() - before;
    const int shrunk = hashmap_shrink(m);
    const size_t after_shrink = heap_in_use() - before;
    const int32_t buckets = m->size;
    hashmap_destroy(m);

    before = heap_in_use();
    size_t std_full = 0, std_removed = 0;
    {
        std::unordered_map<std::string, void*> u;
        for (long i = 0; i < n; ++i) u.emplace(key(i), &value);
        std_full = heap_in_use() - before;
        for (long i = 0; i < n; ++i) u.erase(key(i));
        std_removed = heap_in_use() - before;
    }
    std::printf("\nmass removal: %ld keys inserted, then all removed (heap MiB held by the map)\n", n);
    std::printf("  libnessel           full %7.1f  all removed %7.1f  after hashmap_shrink %5.2f (%s, %d buckets)\n",
                mib(full), mib(removed), mib(after_shrink), shrunk == 0 ? "0" : "-1", buckets);
    std::printf("  std::unordered_map  full %7.1f  all removed %7.1f\n", mib(std_full), mib(std_removed));
}

// Heap bytes per key of a map of `n` keys (map_bench's keys: 8 to 24 random printable bytes),
// split by what holds them. Each allocation is counted with its allocator header (8 bytes) and
// rounding, as malloc_usable_size sees it.
void layout(long n) {
    const std::vector<std::string> keys = make_workload(static_cast<size_t>(n), 1).keys;
    int value = 0;
    size_t before = heap_in_use();
    hashmap* m = hashmap_create(16);
    for (const std::string& k : keys) hashmap_set(k.c_str(), &value, m);
    const size_t total = heap_in_use() - before;
    // The bucket block is one allocation that starts with bucket 0's head node, the pointers
    // behind all the head nodes.
    const size_t buckets = malloc_usable_size(m->arr[0]) + 8;
    size_t pairs = 0, nodes = 0, key_bytes = 0;
    for (int32_t i = 0; i < m->size; ++i) {
        for (const Link* node = m->arr[i]; node; node = node->next) {
            if (node != m->arr[i]) nodes += malloc_usable_size(const_cast<Link*>(node)) + 8;
            if (node->ptr) {
                pairs += malloc_usable_size(node->ptr) + 8;
                key_bytes += std::strlen(static_cast<const hashed_pair*>(node->ptr)->key) + 1;
            }
        }
    }
    const double per = static_cast<double>(n);
    std::printf("\nlayout: %ld keys (%.1f bytes each with the terminator), %d buckets, heap bytes per key\n", n,
                static_cast<double>(key_bytes) / per, m->size);
    std::printf(
        "  libnessel           %6.1f = buckets %5.1f (32 per bucket) + pairs %5.1f (24 + key, in one allocation)"
        " + nodes behind heads %4.1f\n",
        static_cast<double>(total) / per, static_cast<double>(buckets) / per, static_cast<double>(pairs) / per,
        static_cast<double>(nodes) / per);
    hashmap_destroy(m);

    before = heap_in_use();
    size_t std_total = 0;
    {
        std::unordered_map<std::string, void*> u;
        for (const std::string& k : keys) u.emplace(k, &value);
        std_total = heap_in_use() - before;
    }
    std::printf("  std::unordered_map  %6.1f (ratio %.2fx)\n", static_cast<double>(std_total) / per,
                static_cast<double>(total) / static_cast<double>(std_total));
}

}  // namespace

int main(int argc, char** argv) {
    long ops = 10000000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--ops") == 0) ops = static_cast<long>(std::strtod(argv[i + 1], nullptr));
    }
    std::mt19937 rng(20261217);
    int value = 0;

    // The fresh map's resident set, measured first, before churn has grown the heap.
    long fresh_rss = 0;
    {
        const long before = rss_bytes();
        hashmap* fresh = hashmap_create(16);
        for (long i = 0; i < live; ++i) hashmap_set(key(i).c_str(), &value, fresh);
        fresh_rss = rss_bytes() - before;
        hashmap_destroy(fresh);
    }

    std::printf(
        "churn: %ld live keys; insert key i, remove key i - %ld; the churned map against a fresh map\n"
        "of the same live keys (ratio churned / fresh). Hit: thread CPU ns per hashmap_get, median of 5.\n"
        "RSS: growth of the resident set since the start; the fresh map's was %.2f MiB.\n\n",
        live, live, static_cast<double>(fresh_rss) / (1 << 20));
    std::printf("%10s %15s %15s %19s %17s %17s\n", "inserted", "nodes", "longest chain", "heap bytes", "RSS MiB",
                "hit ns");

    const long rss_start = rss_bytes();
    const size_t heap_start = heap_in_use();
    hashmap* m = hashmap_create(16);
    double worst_nodes = 0, worst_heap = 0, worst_hit = 0;
    const double start = now();
    for (long i = 0, checkpoint = live; i < ops; ++i) {
        hashmap_set(key(i).c_str(), &value, m);
        if (i >= live) hashmap_remove(key(i - live).c_str(), m);
        if (i + 1 != checkpoint && i + 1 != ops) continue;
        checkpoint *= 10;
        const shape churned = shape_of(m);
        const size_t churned_heap = heap_in_use() - heap_start;
        const long churned_rss = rss_bytes() - rss_start;
        const std::vector<std::string> keys = live_keys(i + 1, rng);
        const double churned_hit = hit_ns(m, keys);

        const size_t heap_before = heap_in_use();
        hashmap* fresh = hashmap_create(16);
        for (long k = std::max(0L, i + 1 - live); k <= i; ++k) hashmap_set(key(k).c_str(), &value, fresh);
        const size_t fresh_heap = heap_in_use() - heap_before;
        const shape fresh_shape = shape_of(fresh);
        const double fresh_hit = hit_ns(fresh, keys);
        hashmap_destroy(fresh);

        const double r_nodes = static_cast<double>(churned.nodes) / static_cast<double>(fresh_shape.nodes);
        const double r_heap = static_cast<double>(churned_heap) / static_cast<double>(fresh_heap);
        const double r_hit = churned_hit / fresh_hit;
        std::printf("%10ld %7zu %5.2fx %9zu (%3zu) %11zu %5.2fx %9.2f %5.2fx %7.1f %5.1f %5.2fx\n", i + 1,
                    churned.nodes, r_nodes, churned.longest, fresh_shape.longest, churned_heap, r_heap,
                    static_cast<double>(churned_rss) / (1 << 20),
                    static_cast<double>(churned_rss) / static_cast<double>(fresh_rss), churned_hit, fresh_hit, r_hit);
        std::fflush(stdout);
        if (i + 1 >= 1000 * live) {  // once churn has run long enough to show a trend
            worst_nodes = std::max(worst_nodes, r_nodes);
            worst_heap = std::max(worst_heap, r_heap);
            worst_hit = std::max(worst_hit, r_hit);
        }
    }
    std::printf("\n%ld inserts and %ld removals in %.1f s of CPU\n", ops, ops - live, now() - start);
    if (worst_nodes > 0)
        std::printf("from %ld inserts on, worst ratios: nodes %.2fx, heap %.2fx, hit %.2fx (goal 1.2x each)\n",
                    1000 * live, worst_nodes, worst_heap, worst_hit);
    hashmap_destroy(m);
    mass_removal(1000000);
    layout(100000);
    layout(1000000);
    return 0;
}
