// simulate: runs whole transfers in the simulator, scenario after scenario, for a while or for one
// seed, and reports every broken promise with the command that replays it.
#include "heap_meter.h"
#include "protocol.h"
#include "sim.h"

#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

// Parses the options into one set of scenario options, then either runs the single seed asked for
// or walks upward from a first seed until a CPU budget is spent. Both paths go through the lambda
// `one`, which builds a scenario from seed and options, runs it, adds to the shared counters and
// prints each violation with its replay command. The option text collected while parsing is what
// makes that command reproduce the same scenario. Protocol properties must be copied into the
// options before the first scenario is made. Time is the process's CPU time, so waiting for a busy
// machine does not use up the budget.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void usage(std::FILE* to) {
    std::fputs(
        "Usage: simulate [--seconds S | --seed N] [--first-seed N] [--protocol NAME] [--profile P]\n"
        "                [--shape K] [--senders N] [--beyond-32] [--speed] [--floods] [--full-disk]\n"
        "                [--trace] [--stop]\n"
        "Runs simulated transfers (CPU seconds S, default 60; or the one scenario of seed N) and\n"
        "checks that each receiver output is its senders' texts. Profiles: 0 hostile relay, 1 mild\n"
        "relay, 2 held back, 3 lossy, 4 random. Shapes: 0 slow lines, 1 repetitive, 2 full chunks,\n"
        "3 text, 4 binary (for a protocol that carries any bytes: numbered, unanswered, keyed).\n"
        "--beyond-32 lets copies arrive more than 32 chunks late. Protocols: original, numbered,\n"
        "mixed (runs of both formats into one receiver of both), unanswered (numbered senders\n"
        "toward a receiver of the original format only), keyed (corvel -k toward server -k\n"
        "--senders, with an adversary on the path in three scenarios of four: it injects forged\n"
        "datagrams, replays old ones and alters those it sees).\n"
        "Verdicts: delivery (each output is its senders' texts), liveness (no sender unanswered\n"
        "once the network delivers; every run ends within 30 s of the calm and its input's end),\n"
        "memory (the receiver never holds more than 64 MiB of heap) and, with --speed (numbered\n"
        "runs of 1 to 4 MiB that lose half their datagrams, then none over a 20 ms round trip),\n"
        "speed (what is left at the calm goes no slower than a fair flow that starts again from\n"
        "two chunks and adds half a chunk per round trip, after 1.2 s for the sender's timer).\n"
        "--floods adds, beside the senders, one address opening many numbered streams with every\n"
        "chunk held, or thousands of original-format senders (keyed: hundreds to thousands of\n"
        "hellos a second from a key not listed). --full-disk lets the receiver's disk fill up\n"
        "(its writes fail, their chunks refused) until the calm in a tenth of the scenarios.\n"
        "Exit status 1 on any violation, 2 on a usage error.\n",
        to);
}

// Accepts a whole non-negative decimal number. `errno` is cleared first because strtoll sets it on
// overflow but leaves it alone on success. An empty text fails on `end != text`, and "12x" fails
// because `end` stops at the x. `out` is written even on failure, so callers must look at the
// result before using it.
bool number(const char* text, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0 && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    enum {
        // Starting above any character value keeps these codes apart from the '?' that getopt_long
        // returns for an unknown option or a missing argument.
        opt_seconds = 256,
        opt_seed,
        opt_first,
        opt_protocol,
        opt_profile,
        opt_shape,
        opt_senders,
        opt_beyond,
        opt_speed,
        opt_floods,
        opt_full_disk,
        opt_trace,
        opt_stop,
        opt_help
    };
    // The null third field makes getopt_long return the fourth; the all-zero entry ends the table.
    static const option long_options[] = {
        {"seconds", required_argument, nullptr, opt_seconds},
        {"seed", required_argument, nullptr, opt_seed},
        {"first-seed", required_argument, nullptr, opt_first},
        {"protocol", required_argument, nullptr, opt_protocol},
        {"profile", required_argument, nullptr, opt_profile},
        {"shape", required_argument, nullptr, opt_shape},
        {"senders", required_argument, nullptr, opt_senders},
        {"beyond-32", no_argument, nullptr, opt_beyond},
        {"speed", no_argument, nullptr, opt_speed},
        {"floods", no_argument, nullptr, opt_floods},
        {"full-disk", no_argument, nullptr, opt_full_disk},
        {"trace", no_argument, nullptr, opt_trace},
        {"stop", no_argument, nullptr, opt_stop},
        {"help", no_argument, nullptr, opt_help},
        {nullptr, 0, nullptr, 0},
    };
    double seconds = 60;
    // -1 means not given, for this and `first`. number() refuses negatives, so no argument can
    // produce it, and 0 stays a usable seed.
    long long seed = -1;
    long long first = -1;
    std::string protocol_name = "original";
    sim::simulation_options options;
    bool trace = false;
    bool stop = false;
    std::string flags;  // what a replay needs besides the seed
    // Silences getopt's own messages; the loop prints one of its own for any failure.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "", long_options, nullptr)) != -1;) {
        long long value = 0;
        bool ok = true;
        switch (c) {
        case opt_seconds: {
            char* end = nullptr;
            seconds = std::strtod(optarg, &end);
            // A NaN fails the comparison and is refused.
            ok = end != optarg && *end == '\0' && seconds >= 0;
            break;
        }
        case opt_seed:
            ok = number(optarg, seed);
            break;
        case opt_first:
            ok = number(optarg, first);
            break;
        case opt_protocol:
            protocol_name = optarg;
            // The name is only checked by make_protocol after the loop. Options that shape a
            // scenario are appended to `flags` in the order given, each with a leading space, so a
            // repeated option replays with the same last value winning.
            flags += " --protocol " + protocol_name;
            break;
        case opt_profile:
            ok = number(optarg, value) && value < sim::kProfiles;
            options.profile = static_cast<int>(value);
            flags += std::string(" --profile ") + optarg;
            break;
        case opt_shape:
            ok = number(optarg, value) && value < 5;
            options.shape = static_cast<int>(value);
            flags += std::string(" --shape ") + optarg;
            break;
        case opt_senders:
            ok = number(optarg, value) && value >= 1 && value <= 200;
            options.senders = static_cast<int>(value);
            flags += std::string(" --senders ") + optarg;
            break;
        case opt_beyond:
            // A negative limit switches off the world's dropping of copies that too many later
            // chunks have overtaken.
            options.max_lateness = -1;
            flags += " --beyond-32";
            break;
        case opt_speed:
            options.speed = true;
            flags += " --speed";
            break;
        case opt_floods:
            options.floods = true;
            flags += " --floods";
            break;
        case opt_full_disk:
            options.full_disk = true;
            flags += " --full-disk";
            break;
        case opt_trace:
            trace = true;
            break;
        case opt_stop:
            stop = true;
            break;
        case opt_help:
            usage(stdout);
            return 0;
        default:
            ok = false;
            break;
        }
        if (!ok) {
            // optind is already past what was consumed, so this names the last word read: the
            // value for "--senders 0", the whole word for "--senders=0".
            std::fprintf(stderr, "simulate: bad option '%s'\n", argv[optind - 1]);
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "simulate: extra operand '%s'\n", argv[optind]);
        return 2;
    }
    auto proto = sim::make_protocol(protocol_name);
    if (!proto) {
        std::fprintf(stderr, "simulate: no protocol '%s'\n", protocol_name.c_str());
        return 2;
    }
    // make_scenario reads these options, so the protocol's limits have to be in place before any
    // scenario is drawn.
    options.chunk_size = proto->chunk_size();
    options.any_bytes = proto->any_bytes();
    options.keyed = proto->keyed();
    if (options.shape == static_cast<int>(sim::input_shape::binary) && !options.any_bytes) {
        std::fprintf(stderr, "simulate: protocol '%s' does not carry any bytes (--shape 4)\n", protocol_name.c_str());
        return 2;
    }

    // The world measures speed on numbered runs only; with the original format there would be
    // nothing to judge.
    if (options.speed && protocol_name != "numbered" && protocol_name != "keyed") {
        std::fprintf(stderr, "simulate: --speed needs --protocol numbered or keyed\n");
        return 2;
    }

    // One meter serves every run: each world notes what is held before its receiver starts and
    // counts from there.
    sim::heap_meter heap;
    uint64_t runs = 0, chunks = 0, violations = 0;
    int64_t peak = 0;
    // Violations by verdict.
    std::map<std::string, uint64_t> by_verdict{{"delivery", 0}, {"liveness", 0}, {"speed", 0}, {"memory", 0}};
    // Maps the kinds the world reports to the four verdicts. "wrong output" and "foreign bytes"
    // reach the last line, and so would any new kind not listed here.
    auto verdict_of = [](const std::string& kind) -> std::string {
        if (kind == "unanswered" || kind == "liveness") return "liveness";
        if (kind == "slow") return "speed";
        if (kind == "memory") return "memory";
        return "delivery";
    };
    double started = cpu_seconds();
    // Runs one seed and returns true when it broke no promise. `show` prints the scenario's
    // summary even then.
    auto one = [&](uint64_t s, bool show) {
        sim::scenario scenario = sim::make_scenario(s, options);
        // Without a working meter the scenario gets no heap counter, and the world then skips the
        // memory check.
        if (sim::heap_meter::works()) scenario.heap = &heap;
        sim::outcome result = sim::run_scenario(scenario, *proto, trace);
        ++runs;
        chunks += result.chunks;
        peak = std::max(peak, result.receiver_peak);
        violations += result.violations.size();
        for (const sim::violation& v : result.violations) ++by_verdict[verdict_of(v.kind)];
        if (show) std::printf("simulate: %s\n", result.summary.c_str());
        for (const sim::violation& v : result.violations) {
            std::printf("simulate: seed %llu: %s: %s (found after %.2f CPU seconds)\n",
                        static_cast<unsigned long long>(s), v.kind.c_str(), v.detail.c_str(), cpu_seconds() - started);
        }
        if (!result.violations.empty()) {
            // `flags` begins with a space, as in " --speed --senders 3"; the `+ 1` below drops it,
            // which needs the text to be non-empty.
            if (flags.empty())
                std::printf("simulate: replay: make simulate SIM_SEED=%llu\n", static_cast<unsigned long long>(s));
            else
                std::printf("simulate: replay: make simulate SIM_SEED=%llu SIM_FLAGS='%s'\n",
                            static_cast<unsigned long long>(s), flags.c_str() + 1);
            // Output to a pipe or file is buffered; flushing shows a violation at once, even if a
            // long run is interrupted later.
            std::fflush(stdout);
        }
        return result.violations.empty();
    };

    // A given seed takes precedence: --seconds and --first-seed are then ignored.
    if (seed >= 0) {
        one(static_cast<uint64_t>(seed), true);
    } else {
        // Without --first-seed the clock picks the start, cut to at most nine digits.
        uint64_t s = first >= 0
            ? static_cast<uint64_t>(first)
            : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000000ull;
        uint64_t from = s;
        // The budget is checked between scenarios only, so the last one runs to its end and may
        // exceed it.
        while (cpu_seconds() - started < seconds) {
            // `s` advances even when the run stops the loop, so it ends one past the last seed
            // run: from 100, three runs leave 103 and the report says 100 to 102.
            if (!one(s++, false) && stop) break;
        }
        double spent = cpu_seconds() - started;
        std::printf("simulate: seeds %llu to %llu, %.0f chunks per CPU-second\n", static_cast<unsigned long long>(from),
                    static_cast<unsigned long long>(s - 1), spent > 0 ? static_cast<double>(chunks) / spent : 0.0);
    }
    std::printf(
        "simulate: verdicts: delivery %llu, liveness %llu, speed %llu%s, memory %llu%s (receiver's peak %.1f MiB)\n",
        static_cast<unsigned long long>(by_verdict["delivery"]),
        static_cast<unsigned long long>(by_verdict["liveness"]), static_cast<unsigned long long>(by_verdict["speed"]),
        options.speed ? "" : " (not checked: --speed)", static_cast<unsigned long long>(by_verdict["memory"]),
        sim::heap_meter::works() ? "" : " (not measured here)", static_cast<double>(peak) / (1 << 20));
    // One run can add several violations, so that count may exceed the number of runs.
    std::printf("simulate: %llu runs, %llu chunks, %llu violations\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(violations));
    return violations == 0 ? 0 : 1;
}
