// The maps under test behind one small adapter each, and the timing loop they share.
#include <malloc.h>
#include <sys/resource.h>

#include <ctime>
#include <string>
#include <unordered_map>

#include "hashmap.h"
#include "workload.h"

// Under callgrind (valgrind --tool=callgrind --collect-atstart=no) only the timed phases are
// counted, each dumped under its own name: instruction and cache-miss counts per phase that the
// machine's load does not move.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// This flips collection rather than setting it, so it relies on collection being off at the start
// and on every PHASE_BEGIN being matched by one PHASE_END.
#define PHASE_BEGIN() CALLGRIND_TOGGLE_COLLECT
// Collection is switched off before the dump, which also zeroes the counters, so each phase's dump
// holds that phase alone.
#define PHASE_END(name)                \
    do {                               \
        CALLGRIND_TOGGLE_COLLECT;      \
        CALLGRIND_DUMP_STATS_AT(name); \
    } while (0)
#else
#define PHASE_BEGIN() ((void)0)
#define PHASE_END(name) ((void)0)
#endif

#ifdef HAVE_GLIB
#include <glib.h>
#endif
#ifdef HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// Each adapter offers the same insert, find and erase, which is all that measure asks of a map.
// find returns null for an absent key, and emplace keeps the old value if the key is already
// there.
struct std_map {
    std::unordered_map<std::string, void*> m;
    void insert(const std::string& k, void* v) { m.emplace(k, v); }
    void* find(const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? nullptr : it->second;
    }
    void erase(const std::string& k) { m.erase(k); }
};

// Owns the C map from construction to destruction. Keys pass as C strings, so a key ends at its
// first zero byte.
struct nessel_map {
    hashmap* m = hashmap_create(16);
    ~nessel_map() { hashmap_destroy(m); }
    void insert(const std::string& k, void* v) { hashmap_set(k.c_str(), v, m); }
    void* find(const std::string& k) { return hashmap_get(k.c_str(), m); }
    void erase(const std::string& k) { hashmap_remove(k.c_str(), m); }
};

#ifdef HAVE_GLIB
// The table owns its key copies and releases them with g_free, on removal and on destruction.
// Values get no destroy function because measure stores plain numbers cast to pointers.
struct glib_map {
    GHashTable* m = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    ~glib_map() { g_hash_table_destroy(m); }
    void insert(const std::string& k, void* v) { g_hash_table_insert(m, g_strdup(k.c_str()), v); }
    void* find(const std::string& k) { return g_hash_table_lookup(m, k.c_str()); }
    void erase(const std::string& k) { g_hash_table_remove(m, k.c_str()); }
};
#endif

#ifdef HAVE_ABSL
struct absl_map {
    absl::flat_hash_map<std::string, void*> m;
    void insert(const std::string& k, void* v) { m.emplace(k, v); }
    void* find(const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? nullptr : it->second;
    }
    void erase(const std::string& k) { m.erase(k); }
};
#endif

// Thread CPU time, not wall time: on a shared machine a process waits for a core a good part of
// the time, and only the time it runs (page faults included) belongs to the map.
struct clock_type {
    using time_point = double;
    static double now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

double seconds_since(double start) { return clock_type::now() - start; }

// uordblks covers blocks within the arenas and hblkhd those mapped on their own; a large bucket
// array may be of the second kind.
size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process and never falls.
long peak_rss_bytes() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss * 1024;
}

// The volatile write makes the lookup results count as used, so the compiler cannot drop the find
// loops.
volatile uintptr_t sink;

// Runs the four phases on a new map in each repetition, adding up seconds per phase. Both the
// number of keys and reps must be above zero, as they end up in divisors.
template <typename Map>
figures measure(const workload& w) {
    const size_t n = w.keys.size();
    double insert = 0, hit = 0, miss = 0, remove = 0;
    figures f{};
    for (int rep = 0; rep < w.reps; ++rep) {
        const size_t heap_before = heap_in_use();
        const long rss_before = peak_rss_bytes();
        {
            // The map lives in this inner block so that it is destroyed, outside the timed phases,
            // before the next repetition begins.
            Map map;
            PHASE_BEGIN();
            auto start = clock_type::now();
            // Values start at 1, because a stored 0 would be a null pointer, which find also
            // returns for an absent key.
            for (size_t i = 0; i < n; ++i) map.insert(w.keys[i], reinterpret_cast<void*>(i + 1));
            insert += seconds_since(start);
            PHASE_END("insert");
            // Memory is taken in the first repetition only: the peak would hardly grow again once
            // memory has been used. The reading falls outside the timed phases.
            if (rep == 0) {
                f.heap_per_key = static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(n);
                f.peak_rss_per_key = static_cast<double>(peak_rss_bytes() - rss_before) / static_cast<double>(n);
            }

            uintptr_t found = 0;
            PHASE_BEGIN();
            start = clock_type::now();
            for (uint32_t i : w.hit_order) found += reinterpret_cast<uintptr_t>(map.find(w.keys[i]));
            hit += seconds_since(start);
            PHASE_END("hit");
            PHASE_BEGIN();
            start = clock_type::now();
            for (const std::string& k : w.absent) found += reinterpret_cast<uintptr_t>(map.find(k));
            miss += seconds_since(start);
            PHASE_END("miss");
            sink = found;

            PHASE_BEGIN();
            start = clock_type::now();
            for (const std::string& k : w.keys) map.erase(k);
            remove += seconds_since(start);
            PHASE_END("remove");
        }
    }
    // Counted in units of 1e9 operations, so seconds divided by it give nanoseconds: 1000 keys and
    // 200 repetitions make 0.0002, and 0.01 s becomes 50 ns. One divisor serves all phases, so
    // hit_order and absent should each hold as many entries as keys.
    const double ops = static_cast<double>(n) * w.reps / 1e9;
    f.insert_ns = insert / ops;
    f.hit_ns = hit / ops;
    f.miss_ns = miss / ops;
    f.remove_ns = remove / ops;
    return f;
}

}  // namespace

// map_bench takes the first name as the base of its ratios, so std::unordered_map must stay in
// front. The names must match those tested in run_contender.
std::vector<std::string> contender_names() {
    std::vector<std::string> names{"std::unordered_map", "libnessel"};
#ifdef HAVE_GLIB
    names.emplace_back("GHashTable");
#endif
#ifdef HAVE_ABSL
    names.emplace_back("absl::flat_hash_map");
#endif
    return names;
}

// Returns false and leaves out unchanged for a name that is unknown or whose library was not built
// in.
bool run_contender(const std::string& name, const workload& w, figures& out) {
    if (name == "std::unordered_map") out = measure<std_map>(w);
    else if (name == "libnessel") out = measure<nessel_map>(w);
#ifdef HAVE_GLIB
    else if (name == "GHashTable") out = measure<glib_map>(w);
#endif
#ifdef HAVE_ABSL
    else if (name == "absl::flat_hash_map") out = measure<absl_map>(w);
#endif
    else return false;
    return true;
}
