// Hash function benchmark: libnessel's three MurmurHash3 variants beside the plain build of the
// same algorithm (murmur3_plain.cpp), XXH3 and libstdc++'s std::hash<std::string_view>.
//
// Each repetition times every contender once on the same keys, in an order that rotates from one
// repetition to the next, so that drifts of the shared machine hit all of them alike. The table
// gives medians over repetitions: ns per hash, GB/s, and the median of the per-repetition ratios
// plain time / contender time (above 1 means faster than the plain build of the same variant;
// XXH3 and std::hash are set against the plain x64_128). Short keys are hashed from many places
// in a buffer, so the timing is of independent hashes over cached, unaligned keys.
//
// Usage: hash_bench [repetitions]
#include "hashfn.h"
#include "murmur3_plain.h"

#ifdef HAVE_XXHASH
#include <xxhash.h>
#endif

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using hash_fn = void (*)(const void*, int32_t, uint32_t, void*);

#ifdef HAVE_XXHASH
void xxh3_64(const void* key, int32_t len, uint32_t seed, void* out) {
    const XXH64_hash_t h = XXH3_64bits_withSeed(key, static_cast<size_t>(len), seed);
    std::memcpy(out, &h, sizeof h);
}
#endif

void std_hash(const void* key, int32_t len, uint32_t, void* out) {
    const size_t h =
        std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(key), static_cast<size_t>(len)));
    std::memcpy(out, &h, sizeof h);
}

constexpr size_t key_sizes[] = {8, 16, 32, 64, 256, 4096, 1 << 20};
constexpr size_t n_offsets = 1024;  // how many different places short keys are taken from

// The machine is shared: time spent descheduled must not count, so batches are timed in CPU time.
double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Hashes `iterations` keys of `size` bytes taken at `offsets` and returns ns per hash. F is
// called directly, as a caller of the library would (through the PLT for libnessel and XXH3);
// the output words are folded into `sink` so that no hash can be left out.
template <hash_fn F>
double time_batch(const uint8_t* buf, const std::vector<uint32_t>& offsets, size_t size, size_t iterations,
                  uint64_t& sink) {
    uint64_t out[2] = {0, 0};
    uint64_t acc = 0;
    const double start = thread_cpu_ns();
    for (size_t i = 0; i < iterations; i++) {
        F(buf + offsets[i % n_offsets], static_cast<int32_t>(size), 0x9747b28cU, out);
        acc += out[0];
    }
    const double stop = thread_cpu_ns();
    sink ^= acc;
    return (stop - start) / static_cast<double>(iterations);
}

struct contender {
    const char* name;
    double (*batch)(const uint8_t*, const std::vector<uint32_t>&, size_t, size_t, uint64_t&);
    int baseline;  // index of the contender it is compared with
};

// Indices 0..2 are the plain builds; each library variant is set against its own.
std::vector<contender> contenders() {
    std::vector<contender> c = {
        {"plain x86_32", time_batch<plain::murmur3_x86_32>, 0},
        {"plain x86_128", time_batch<plain::murmur3_x86_128>, 1},
        {"plain x64_128", time_batch<plain::murmur3_x64_128>, 2},
        {"MurmurHash3_x86_32", time_batch<MurmurHash3_x86_32>, 0},
        {"MurmurHash3_x86_128", time_batch<MurmurHash3_x86_128>, 1},
        {"MurmurHash3_x64_128", time_batch<MurmurHash3_x64_128>, 2},
#ifdef HAVE_XXHASH
        {"XXH3_64bits", time_batch<xxh3_64>, 2},
#endif
        {"std::hash<string_view>", time_batch<std_hash>, 2},
    };
    return c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
    const auto cs = contenders();

    // Keys live in one buffer; short keys start at scattered, mostly unaligned offsets.
    const size_t spread = 64 * 1024;
    std::vector<uint8_t> buf(spread + (1 << 20) + 64);
    uint32_t state = 2463534242U;
    for (auto& b : buf) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state);
    }

    uint64_t sink = 0;
    std::printf("MurmurHash3 in libnessel against a plain build of the same algorithm, XXH3 and std::hash\n");
    std::printf(
        "(medians of %d repetitions; \"vs plain\" = median of per-repetition ratios plain time / time,\n"
        " against the plain build of the same variant, or the plain x64_128 for XXH3 and std::hash)\n\n",
        reps);
    std::printf("%9s  %-24s %9s %9s %9s\n", "key bytes", "function", "ns/hash", "GB/s", "vs plain");

    for (size_t size : key_sizes) {
        std::vector<uint32_t> offsets(n_offsets);
        const size_t room = size < spread ? spread - size : buf.size() - size;
        for (size_t i = 0; i < n_offsets; i++) offsets[i] = static_cast<uint32_t>((i * 2654435761U) % (room + 1));

        // About 0.3 ms of the plain x64_128 per batch, found by a calibration run.
        size_t iterations = 16;
        for (;;) {
            const double ns = cs[2].batch(buf.data(), offsets, size, iterations, sink);
            if (ns * static_cast<double>(iterations) > 3e5 || iterations >= (size_t{1} << 26)) break;
            iterations *= 2;
        }

        std::vector<std::vector<double>> ns(cs.size());
        std::vector<std::vector<double>> ratio(cs.size());
        for (int r = 0; r < reps; r++) {
            std::vector<double> t(cs.size());
            for (size_t k = 0; k < cs.size(); k++) {
                const size_t c = (k + static_cast<size_t>(r)) % cs.size();
                t[c] = cs[c].batch(buf.data(), offsets, size, iterations, sink);
            }
            for (size_t c = 0; c < cs.size(); c++) {
                ns[c].push_back(t[c]);
                ratio[c].push_back(t[static_cast<size_t>(cs[c].baseline)] / t[c]);
            }
        }

        for (size_t c = 0; c < cs.size(); c++) {
            const double m = median(ns[c]);
            std::printf("%9zu  %-24s %9.2f %9.2f %8.2fx\n", size, cs[c].name, m, static_cast<double>(size) / m,
                        median(ratio[c]));
        }
        std::printf("\n");
    }
#ifndef HAVE_XXHASH
    std::printf("XXH3 skipped: libxxhash-dev is not installed (scripts/bench-deps.sh installs it)\n");
#endif
    // Printing the folded outputs keeps every hash live.
    std::printf("(checksum %016llx)\n", static_cast<unsigned long long>(sink));
    return 0;
}
