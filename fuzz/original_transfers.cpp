// Fuzz target: whole transfers in the original format, the receiver's step at their centre. Honest
// senders (corvel's own loop, on inputs of every shape) send to the server's own loop through the
// simulator's world, over a network whose every
// choice comes from the input: which datagram is lost, copied, delayed, held back (copies of
// headers and payloads alike), which acknowledgement is lost; senders are killed and restarted on
// the same address, the receiver restarted. Strangers send datagrams of their own in between: any
// bytes, or copies of what the honest senders sent.
//
// The check is the delivery promise, as the simulator's verdict states it (tests/sim/sim.h): per
// sender address the output is its runs' texts in order, each run's delivered prefix exactly
// once, a run that exited 0 delivered whole, no byte that no run sent, and no sender left
// unanswered while the network delivers. Strangers never reach an honest sender's output.
//
// Input: a header of settings (the senders, their runs and inputs, the network's rates), then the
// network's choices one by one; once the input runs out, the rest are drawn from a seed it gave.
#include "fuzz_input.h"

#include "original_wire.h"
#include "protocol.h"
#include "sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sim;

// Copies overtaken by more than this many chunks of their sender are dropped by the world: the
// format cannot tell them apart from new chunks.
constexpr int64_t kMaxLateness = 32;
constexpr int kStrangers = 3;

// The network's choices from the input while it lasts, then from a seed.
class fuzzed_network : public network_choices {
public:
    fuzzed_network(fuzz_input& in, uint64_t seed) : in_(in), fallback_(seed) {}

    bool chance(double p) override {
        if (p <= 0) return false;
        if (p >= 1) return true;
        if (in_.empty()) return fallback_.chance(p);
        return in_.u8() < p * 256;
    }
    int64_t range(int64_t low, int64_t high) override {
        if (high <= low) return low;
        if (in_.empty()) return fallback_.range(low, high);
        return low + static_cast<int64_t>(static_cast<double>(high - low) * in_.u16() / 65535.0);
    }
    uint8_t byte() { return in_.empty() ? static_cast<uint8_t>(fallback_.next()) : in_.u8(); }

private:
    fuzz_input& in_;
    rng fallback_;
};

// Strangers' datagrams slipped in among the honest ones now and then.
class fuzzed_strangers : public stranger_traffic {
public:
    fuzzed_strangers(fuzzed_network& net, double rate) : net_(net), rate_(rate) {}

    void after(const unsigned char* data, std::size_t length,
               std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& out) override {
        seen_.emplace_back(data, data + length);
        if (seen_.size() > 16) seen_.pop_front();
        while (net_.chance(rate_)) {
            std::vector<unsigned char> bytes = stranger_datagram();
            out.emplace_back(kFirstStranger + net_.byte() % kStrangers, std::move(bytes));
        }
    }

private:
    std::vector<unsigned char> stranger_datagram() {
        uint8_t kind = net_.byte();
        switch (kind % 4) {
        case 0:
        case 1:  // one an honest sender sent lately
            return seen_[net_.byte() % seen_.size()];
        case 2: {  // a header near an honest sender's, of a size they send
            const std::vector<unsigned char>& model = seen_[net_.byte() % seen_.size()];
            cv_header h{static_cast<int16_t>(net_.byte() % 8), static_cast<int16_t>(1 + 2 * (kind >> 7)),
                        static_cast<int32_t>(model.size() == CV_HEADER_SIZE ? 8 : model.size())};
            std::vector<unsigned char> out(CV_HEADER_SIZE);
            cv_put_header(h, out.data());
            return out;
        }
        default: {  // any bytes
            std::size_t length = kind & 16 ? net_.byte() % 16 : net_.range(0, CV_MAX_CHUNK);
            std::vector<unsigned char> out(length);
            for (unsigned char& c : out) c = net_.byte();
            return out;
        }
        }
    }

    fuzzed_network& net_;
    double rate_;
    std::deque<std::vector<unsigned char>> seen_;
};

// Letters, so that no zero byte (which the format cannot carry) appears.
std::string letters(rng& r, std::size_t n, int alphabet) {
    std::string s(n, ' ');
    // Eight letters from each draw: inputs of full chunks are large.
    for (std::size_t i = 0; i < n; i += 8) {
        uint64_t bits = r.next();
        for (std::size_t j = i; j < std::min(n, i + 8); ++j, bits >>= 8)
            s[j] = static_cast<char>('a' + (bits & 0xff) % static_cast<uint64_t>(alphabet));
    }
    return s;
}

// The pieces of `all`, readable one after another at the given pace. With `two_chunks`, the first
// piece is readable alone, so that it makes a chunk of its own.
void pace(rng& r, run_plan& run, const std::string& all, std::size_t largest, time_us every, bool two_chunks) {
    time_us t = 0;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t most = std::min(all.size() - at, largest);
        if (two_chunks && at == 0) most = std::min(most, all.size() - 1);
        std::size_t n = static_cast<std::size_t>(r.range(1, static_cast<int64_t>(most)));
        run.pieces.emplace_back(t, all.substr(at, n));
        at += n;
        t += r.range(two_chunks && at == n ? kMillisecond : 0, every);
    }
    run.input_ends = t;
}

// A run of one chunk followed by another on the same address whose first chunk is the same is
// beyond what the format tells apart (docs/failures.md): a run that another follows, `followed`,
// makes at least two chunks.
run_plan make_run(fuzz_input& in, rng& r, bool followed) {
    run_plan run;
    uint8_t kind = in.u8();
    uint8_t size = in.u8();
    int least = followed ? 2 : 1;
    switch (kind % 4) {
    case 0: {  // a slow pipe of short lines
        run.shape = input_shape::lines;
        time_us every = kind & 4 ? 40 * kMillisecond : 1 * kMillisecond;
        time_us t = 0;
        for (int i = 1; i <= least + size % 80; ++i) {
            char line[24];
            std::snprintf(line, sizeof line, "line%03d\n", i);
            run.pieces.emplace_back(t, line);
            t += every + r.range(0, every / 4);
        }
        run.input_ends = t;
        break;
    }
    case 1: {  // text that repeats itself, as `yes` writes it
        run.shape = input_shape::repetitive;
        std::string unit = kind & 4 ? "y\n" : kind & 8 ? "abcabcabc\n" : letters(r, 1 + kind % 7, 3);
        std::string all;
        while (all.size() < 2 + size * 120u) all += unit;
        pace(r, run, all, kind & 16 ? 9000 : 64, 2 * kMillisecond, followed);
        break;
    }
    case 2: {  // full chunks from a file or a fast pipe, some of them alike
        run.shape = input_shape::full_chunks;
        run.regular_file = kind & 4;
        std::vector<std::string> chunks;
        for (int i = 0; i < least + size % 16; ++i)
            chunks.push_back(!chunks.empty() && r.chance((kind >> 4) / 16.0)
                                 ? chunks[r.range(0, static_cast<int64_t>(chunks.size()) - 1)]
                                 : letters(r, CV_MAX_CHUNK, 26));
        for (const std::string& c : chunks) run.pieces.emplace_back(0, c);
        break;
    }
    default: {  // text of a few letters in pieces of any size at any pace
        run.shape = input_shape::text;
        pace(r, run, letters(r, 2 + size * 80u, 1 + kind % 26), kind & 4 ? 16 : 6000, 20 * kMillisecond, followed);
        break;
    }
    }
    return run;
}

double rate(fuzz_input& in, double most) { return (in.u8() % 16) / 15.0 * most; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    scenario s;
    s.seed = static_cast<uint32_t>(in.i32());
    rng r(s.seed);
    uint8_t settings = in.u8();
    s.sync = settings & 1;
    s.max_lateness = kMaxLateness;
    s.profile = "fuzzed";

    network_faults& f = s.faults;
    f.loss = rate(in, 0.3);
    f.ack_loss = rate(in, 0.3);
    f.copy = rate(in, 0.4);
    f.delay = in.u8() * 100;
    f.jitter = in.u8() * 1000;
    f.late = rate(in, 0.1);
    f.late_delay = in.u8() * 8 * kMillisecond;
    double stranger_rate = settings & 2 ? rate(in, 0.3) : 0;

    time_us last_input = 0;
    int senders = 1 + (settings >> 2) % 3;
    for (int i = 0; i < senders; ++i) {
        sender_plan plan;
        uint8_t runs = in.u8();
        int count = 1 + runs % 3;
        for (int k = 0; k < count; ++k) {
            run_plan run;
            bool followed = k + 1 < count;
            if (k > 0 && (runs & (4 << k))) {
                run = plan.runs.back();  // the same input sent again
                run.kill_at = -1;
            } else {
                run = make_run(in, r, followed);
            }
            if (followed && (runs & (32 << k))) run.kill_at = in.u16() * 50;
            run.join();
            last_input = std::max(last_input, run.input_ends);
            plan.runs.push_back(std::move(run));
        }
        plan.runs.front().start = in.u8() * 200;
        s.senders.push_back(std::move(plan));
    }
    s.calm_at = kSecond + static_cast<time_us>(in.u8()) * (last_input + 4 * kSecond) / 255;
    if (settings & 64) {
        s.receiver_restart = static_cast<time_us>(in.u8()) * s.calm_at / 255;
        s.receiver_down = in.u8() * 2 * kMillisecond;
    }

    fuzzed_network net(in, s.seed);
    s.network = &net;
    fuzzed_strangers strangers(net, stranger_rate);
    if (stranger_rate > 0) s.strangers = &strangers;
    std::unique_ptr<protocol> p = make_protocol("original");
    // Replaying a found input with FUZZ_TRACE set shows every event of its transfer.
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    outcome result = run_scenario(s, *p, trace);
    if (!result.violations.empty()) {
        std::fprintf(stderr, "%s\n", result.summary.c_str());
        for (const violation& v : result.violations) std::fprintf(stderr, "%s: %s\n", v.kind.c_str(), v.detail.c_str());
        FUZZ_CHECK(result.violations.empty());
    }
    return 0;
}
