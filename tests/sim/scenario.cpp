// Scenarios drawn from a seed: the network's faults, the senders, their runs and inputs, restarts.
#include "sim.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Text with no zero byte: the original format cannot carry one.
std::string letters(rng& r, std::size_t n) {
    std::string s(n, ' ');
    // Eight letters from each draw: inputs of full chunks are large.
    for (std::size_t i = 0; i < n; i += 8) {
        uint64_t bits = r.next();
        for (std::size_t j = i; j < std::min(n, i + 8); ++j, bits >>= 8)
            s[j] = static_cast<char>('a' + (bits & 0xff) % 26);
    }
    return s;
}

std::string words(rng& r, std::size_t n) {
    static const char* const kWords[] = {"the",          "receiver", "writes", "each", "chunk", "once", "and",
                                         "acknowledges", "it",       "a",      "late", "copy",  "of",   "header"};
    std::string s;
    while (s.size() < n) {
        s += kWords[r.range(0, 13)];
        s += r.chance(0.1) ? '\n' : ' ';
    }
    s.resize(n);
    return s;
}

// A pipe written by a slow producer: `line001\n`, `line002\n`, ... one every `every`.
void slow_lines(rng& r, run_plan& run) {
    int count = static_cast<int>(r.range(10, 120));
    time_us every = r.chance(0.5) ? 40 * kMillisecond : 1 * kMillisecond;
    time_us t = 0;
    for (int i = 1; i <= count; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "line%03d\n", i % 1000);
        run.pieces.emplace_back(t, line);
        t += every + r.range(0, every / 4);
    }
    run.input_ends = t;
}

// Text that repeats itself, as `yes` writes it, through a fast pipe.
void repetitive(rng& r, run_plan& run) {
    const char* unit = r.chance(0.5) ? "y\n" : "abcabcabc\n";
    std::size_t total = static_cast<std::size_t>(r.range(2000, 120000));
    std::string all;
    while (all.size() < total) all += unit;
    time_us t = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t n = std::min<std::size_t>(all.size() - at, static_cast<std::size_t>(r.range(1, 9000)));
        run.pieces.emplace_back(t, all.substr(at, n));
        at += n;
        t += r.range(0, 2 * kMillisecond);
    }
    run.input_ends = t;
}

// Full 4088-byte chunks from a file or a fast pipe.
void full_chunks(rng& r, run_plan& run, std::size_t chunk) {
    int count = static_cast<int>(r.range(5, 60));
    run.regular_file = r.chance(0.5);
    for (int i = 0; i < count; ++i) run.pieces.emplace_back(0, letters(r, chunk));
    run.input_ends = 0;
}

// Text in pieces of any size at any pace.
void text(rng& r, run_plan& run) {
    std::size_t total = static_cast<std::size_t>(r.range(1, 60000));
    std::string all = words(r, total);
    time_us t = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t n = std::min<std::size_t>(all.size() - at, static_cast<std::size_t>(r.range(1, 6000)));
        run.pieces.emplace_back(t, all.substr(at, n));
        at += n;
        t += r.range(0, 20 * kMillisecond);
    }
    run.input_ends = t;
}

// Any bytes, a quarter of them zero, in pieces of any size at any pace: an archive or an image.
void binary(rng& r, run_plan& run) {
    std::size_t total = static_cast<std::size_t>(r.range(0, 200000));
    std::string all(total, '\0');
    for (std::size_t i = 0; i < total; i += 8) {
        uint64_t bits = r.next();
        for (std::size_t j = i; j < std::min(total, i + 8); ++j, bits >>= 8)
            all[j] = (bits & 0x300) == 0 ? '\0' : static_cast<char>(bits & 0xff);
    }
    time_us t = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t n = std::min<std::size_t>(all.size() - at, static_cast<std::size_t>(r.range(1, 12000)));
        run.pieces.emplace_back(t, all.substr(at, n));
        at += n;
        t += r.range(0, 5 * kMillisecond);
    }
    run.input_ends = t;
}

}  // namespace

rng::rng(uint64_t seed) {
    for (uint64_t& s : s_) s = splitmix(seed);
}

uint64_t rng::next() {
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

double rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

int64_t rng::range(int64_t low, int64_t high) {
    if (high <= low) return low;
    return low + static_cast<int64_t>(next() % static_cast<uint64_t>(high - low + 1));
}

const char* shape_name(input_shape shape) {
    switch (shape) {
    case input_shape::lines:
        return "slow lines";
    case input_shape::repetitive:
        return "repetitive text";
    case input_shape::full_chunks:
        return "full chunks";
    case input_shape::text:
        return "text";
    case input_shape::binary:
        return "binary";
    }
    return "?";
}

void run_plan::join() {
    whole.clear();
    for (const auto& piece : pieces) whole += piece.second;
}

// A numbered file of 1 to 4 MiB over a path that loses half its datagrams, then none, with a
// 20 ms round trip once calm: whatever the losses did to the sender's window, it must move what
// is left at the window's pace.
scenario speed_scenario(uint64_t seed, rng& r, const simulation_options& options) {
    scenario s;
    s.seed = seed;
    s.max_lateness = options.max_lateness;
    s.profile = "lossy, then lossless with a 20 ms round trip";
    s.faults = {0.5, 0.0, 0.0, 10 * kMillisecond, 0, 0.0, 0};
    s.calm_delay = 10 * kMillisecond;
    s.check_speed = true;
    s.sync = r.chance(0.5);
    run_plan run;
    run.shape = input_shape::full_chunks;
    run.regular_file = true;
    int count = static_cast<int>(r.range(256, 1024));
    for (int i = 0; i < count; ++i) run.pieces.emplace_back(0, letters(r, options.chunk_size));
    run.join();
    sender_plan plan;
    plan.runs.push_back(std::move(run));
    s.senders.push_back(std::move(plan));
    s.calm_at = r.range(300 * kMillisecond, 3 * kSecond);
    return s;
}

scenario make_scenario(uint64_t seed, const simulation_options& options) {
    rng r(seed);
    if (options.speed) return speed_scenario(seed, r, options);
    scenario s;
    s.seed = seed;
    s.max_lateness = options.max_lateness;
    network_faults& f = s.faults;
    int profile = options.profile >= 0 ? options.profile : static_cast<int>(r.range(0, kProfiles - 1));
    switch (profile) {
    case 0:  // a relay that delays 50 ms +- 100 ms, copies 20% and reorders
        s.profile = "hostile relay";
        f = {0.01, 0.0, 0.2, 0, 150 * kMillisecond, 0.0, 0};
        break;
    case 1:  // a mild relay: 1 ms +- 2 ms, 2% copies
        s.profile = "mild relay";
        f = {0.0, 0.0, 0.02, 0, 3 * kMillisecond, 0.0, 0};
        break;
    case 2:  // loopback with a few datagrams held back
        s.profile = "held back";
        f = {0.0, 0.0, 0.0, 50, 100, 0.03, 400 * kMillisecond};
        break;
    case 3:  // losses both ways
        s.profile = "lossy";
        f = {0.2, 0.15, 0.05, 2 * kMillisecond, 8 * kMillisecond, 0.0, 0};
        break;
    default:
        s.profile = "random";
        f.loss = r.chance(0.5) ? r.unit() * 0.25 : 0;
        f.ack_loss = r.chance(0.5) ? r.unit() * 0.25 : 0;
        f.copy = r.chance(0.7) ? r.unit() * 0.3 : 0;
        f.delay = r.range(50, 30 * kMillisecond);
        f.jitter = r.range(0, 120 * kMillisecond);
        break;
    }
    // Rare very late copies, of headers and payloads alike, on any profile.
    if (f.late == 0 && r.chance(0.4)) {
        f.late = 0.002 + r.unit() * 0.02;
        f.late_delay = r.range(100 * kMillisecond, 1500 * kMillisecond);
    }
    s.sync = r.chance(0.5);

    int senders = options.senders > 0 ? options.senders : (r.chance(0.7) ? 1 : static_cast<int>(r.range(2, 3)));
    time_us last_input = 0;
    for (int i = 0; i < senders; ++i) {
        sender_plan plan;
        int runs = r.chance(0.65) ? 1 : static_cast<int>(r.range(2, 3));
        for (int k = 0; k < runs; ++k) {
            run_plan run;
            // The same input sent again; not after a run of one chunk, whose first chunk a restart
            // would repeat as the last one accepted (docs/failures.md).
            if (k > 0 && plan.runs.back().whole.size() > 2 * options.chunk_size && r.chance(0.5)) {
                run = plan.runs.back();
                run.kill_at = -1;
            } else {
                int shape =
                    options.shape >= 0 ? options.shape : static_cast<int>(r.range(0, options.any_bytes ? 4 : 3));
                run.shape = static_cast<input_shape>(shape);
                switch (run.shape) {
                case input_shape::lines:
                    slow_lines(r, run);
                    break;
                case input_shape::repetitive:
                    repetitive(r, run);
                    break;
                case input_shape::full_chunks:
                    full_chunks(r, run, options.chunk_size);
                    break;
                case input_shape::text:
                    text(r, run);
                    break;
                case input_shape::binary:
                    binary(r, run);
                    break;
                }
            }
            // Every run but the last may be killed; the next one starts on the same port.
            if (k + 1 < runs && r.chance(0.6)) run.kill_at = r.range(0, run.input_ends + 2 * kSecond);
            run.join();
            // Drawn alike by chance (a short repetitive text): as above, a restart after a run of
            // one chunk must not begin with that chunk. One byte more tells them apart.
            if (k > 0 && plan.runs.back().whole.size() <= 2 * options.chunk_size &&
                run.whole.compare(0, plan.runs.back().whole.size(), plan.runs.back().whole) == 0) {
                run.pieces.front().second.insert(0, 1, 'x');
                run.join();
            }
            last_input = std::max(last_input, run.input_ends);
            plan.runs.push_back(std::move(run));
        }
        plan.runs.front().start = r.range(0, 50 * kMillisecond);
        s.senders.push_back(std::move(plan));
    }
    s.calm_at = r.range(kSecond, last_input + 8 * kSecond);
    if (r.chance(0.15)) {
        s.receiver_restart = r.range(0, s.calm_at);
        s.receiver_down = r.range(10 * kMillisecond, 500 * kMillisecond);
    }
    // A producer that stalls for minutes in the middle of its input: longer than a receiver keeps
    // a silent stream, so the sender must be taken up where it was. Drawn apart, so that the rest
    // of the scenario is what the seed made without it.
    rng stalls(seed ^ 0x57a1157a1157a115ull);
    for (sender_plan& plan : s.senders) {
        for (run_plan& run : plan.runs) {
            if (run.pieces.size() < 2 || !stalls.chance(0.08)) continue;
            run.stall = stalls.range(61 * kSecond, 200 * kSecond);
            auto from = static_cast<std::size_t>(stalls.range(1, static_cast<int64_t>(run.pieces.size()) - 1));
            for (std::size_t i = from; i < run.pieces.size(); ++i) run.pieces[i].first += run.stall;
            run.input_ends += run.stall;
        }
    }
    // The receiver killed rather than stopped, and a disk that fills up: drawn apart too.
    rng disk(seed ^ 0xd15cfa11d15cfa11ull);
    s.receiver_killed = s.receiver_restart >= 0 && disk.chance(0.5);
    if (options.full_disk && disk.chance(0.1)) {
        int64_t total = 0;
        for (const sender_plan& plan : s.senders)
            for (const run_plan& run : plan.runs) total += static_cast<int64_t>(run.whole.size());
        s.disk_room = disk.range(0, total);
    }
    if (options.floods) {
        rng floods(seed ^ 0xf100df100df100dull);
        s.flood.start = floods.range(0, s.calm_at);
        if (options.keyed) {
            // Past the receiver's 256 hellos a second for part of the time at least; in half the
            // scenarios a burst past it at the start, so that the first runs' hellos meet cookies.
            if (floods.chance(0.5)) {
                s.flood.start = 0;
                s.flood.keyed_burst = static_cast<int>(floods.range(256, 600));
            }
            s.flood.keyed_spread = floods.range(300 * kMillisecond, 3 * kSecond);
            s.flood.keyed_hellos = static_cast<int>(floods.range(300, 3000) * s.flood.keyed_spread / kSecond);
        } else if (floods.chance(0.5)) {
            s.flood.numbered_streams = static_cast<int>(floods.range(20, 100));
        } else {
            s.flood.original_senders = static_cast<int>(floods.range(1000, 20000));
        }
    }
    if (options.keyed) {
        // Drawn apart too. A quarter of the scenarios keep the path honest; the others draw each
        // chance up to one datagram in two.
        rng attacks(seed ^ 0xadd5add5add5add5ull);
        if (!attacks.chance(0.25)) {
            s.adversary.inject = attacks.unit() * 0.5;
            s.adversary.replay = attacks.unit() * 0.5;
            s.adversary.alter = attacks.unit() * 0.5;
        }
    }
    return s;
}

}  // namespace sim
