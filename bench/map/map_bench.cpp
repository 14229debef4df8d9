// Map benchmark: libnessel's map against std::unordered_map, GLib's GHashTable and Abseil's
// flat_hash_map on the same keys. Each map runs in a process of its own, so none inherits another's
// allocator state; the maps take short turns in rotating order, and every figure is the median
// over turns of its ratio to std::unordered_map in the same turn, which cancels most of the noise
// of a shared machine.
//
//   map_bench [--turns T] [--sizes N,N,...]      the table
//   map_bench --child NAME N REPS                one measurement, printed as one line
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "workload.h"

namespace {

constexpr int default_turns = 7;
constexpr size_t phases = 6;  // insert, hit, miss, remove, heap per key, peak RSS per key
// Below this many keys the peak resident set moves in steps of the allocator's heap growth, not
// with the map.
constexpr size_t min_keys_for_rss = 100000;

// Enough operations per process that the smallest map is timed over tens of milliseconds.
int reps_for(size_t n) { return n >= 100000 ? 1 : static_cast<int>(200000 / n); }

int child(const std::string& name, size_t n, int reps) {
    const workload w = make_workload(n, reps);
    figures f{};
    if (!run_contender(name, w, f)) {
        std::fprintf(stderr, "map_bench: no map named %s\n", name.c_str());
        return 1;
    }
    std::printf("%.3f %.3f %.3f %.3f %.2f %.2f\n", f.insert_ns, f.hit_ns, f.miss_ns, f.remove_ns, f.heap_per_key,
                f.peak_rss_per_key);
    return 0;
}

std::string self_path() {
    std::array<char, PATH_MAX> buf{};
    const ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return len > 0 ? std::string(buf.data(), static_cast<size_t>(len)) : std::string("map_bench");
}

using sample = std::array<double, phases>;

bool run_child(const std::string& self, const std::string& name, size_t n, sample& out) {
    const std::string cmd =
        "'" + self + "' --child '" + name + "' " + std::to_string(n) + " " + std::to_string(reps_for(n));
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    int got = std::fscanf(p, "%lf %lf %lf %lf %lf %lf", &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
    return pclose(p) == 0 && got == static_cast<int>(phases);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void table(const std::string& self, size_t n, int turns) {
    const std::vector<std::string> names = contender_names();
    std::map<std::string, std::vector<sample>> figures_of;
    std::map<std::string, std::vector<sample>> ratios_of;
    for (int t = 0; t < turns; ++t) {
        std::map<std::string, sample> turn;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& name = names[(i + static_cast<size_t>(t)) % names.size()];
            if (!run_child(self, name, n, turn[name])) {
                std::fprintf(stderr, "map_bench: %s at N=%zu failed\n", name.c_str(), n);
                std::exit(1);
            }
        }
        const sample& base = turn[names[0]];
        for (const std::string& name : names) {
            sample r{};
            for (size_t k = 0; k < phases; ++k) r[k] = turn[name][k] / base[k];
            figures_of[name].push_back(turn[name]);
            ratios_of[name].push_back(r);
        }
    }

    std::printf("\nN = %zu (%d turns)\n", n, turns);
    std::printf("%-20s %17s %17s %17s %17s %17s %17s\n", "map", "insert ns", "hit ns", "miss ns", "remove ns",
                "heap B/key", "peak RSS B/key");
    for (const std::string& name : names) {
        std::printf("%-20s", name.c_str());
        for (size_t k = 0; k < phases; ++k) {
            std::vector<double> fig, rat;
            for (size_t t = 0; t < figures_of[name].size(); ++t) {
                fig.push_back(figures_of[name][t][k]);
                rat.push_back(ratios_of[name][t][k]);
            }
            if (k == phases - 1 && n < min_keys_for_rss) std::printf(" %17s", "-");
            else std::printf(" %9.1f %5.2fx", median(fig), median(rat));
        }
        std::printf("\n");
    }
    // libnessel's goals, as ratios to std::unordered_map, for the sizes they are set at.
    if (n >= 100000) {
        static const char* const phase_names[] = {"inserts", "hits", "misses", "removes", "heap per key"};
        static const double goals[] = {0.90, 1.00, 0.60, 0.65, 1.30};
        std::printf("goals for libnessel:");
        for (size_t k = 0; k < 5; ++k) {
            std::vector<double> rat;
            for (const sample& r : ratios_of["libnessel"]) rat.push_back(r[k]);
            double ratio = median(rat);
            std::printf("%s %s <= %.2fx: %.2fx %s", k ? "," : "", phase_names[k], goals[k], ratio,
                        ratio <= goals[k] ? "met" : "not met");
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

std::vector<size_t> parse_sizes(const char* list) {
    std::vector<size_t> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(static_cast<size_t>(std::stod(item)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], std::strtoul(argv[3], nullptr, 10), std::atoi(argv[4]));

    int turns = default_turns;
    std::vector<size_t> sizes{1000, 100000, 1000000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--turns") == 0) turns = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--sizes") == 0) sizes = parse_sizes(argv[i + 1]);
    }

    std::printf(
        "map benchmark: N distinct keys of 8 to 24 random printable bytes (fixed seed);\n"
        "insert all, look up all (shuffled), look up N absent keys, remove all.\n"
        "Each map runs in its own process, the maps taking turns; times are thread CPU time per\n"
        "operation, each figure is the median over turns, and each ratio the median of the\n"
        "per-turn ratios to std::unordered_map. Memory: heap bytes in use once all keys are in,\n"
        "and the growth of the peak resident set while inserting, per key.\n");
    const std::vector<std::string> names = contender_names();
#ifndef HAVE_GLIB
    std::printf("GHashTable skipped: GLib (libglib2.0-dev) not found at configure time.\n");
#endif
#ifndef HAVE_ABSL
    std::printf("absl::flat_hash_map skipped: Abseil (libabsl-dev) not found at configure time.\n");
#endif
    const std::string self = self_path();
    for (size_t n : sizes) table(self, n, turns);
    return 0;
}
