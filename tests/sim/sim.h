// A deterministic simulator of whole transfers: senders and a receiver running their real decision
// code (corvel's loops of both formats and the server's loop, with every step they drive) over a simulated network on a
// virtual clock, with faults drawn from one seed. The verdict comes from what users are promised,
// never from how the receiver decides:
//   - for each sender address, the output is its runs' texts in order, each run's delivered prefix
//     exactly once (a prefix that holds at least every chunk the run saw acknowledged), whatever
//     the receiver's restarts, short of the original format's chunk in flight at a restart, which
//     the new receiver may write again;
//   - a run that ended with status 0 was delivered whole;
//   - no byte appears that no run sent;
//   - no sender is left unanswered once the network delivers again, and every run ends;
//   - a numbered run on a lossless path is fast (with check_speed), and the receiver's memory
//     stays within its budget (with a heap counter).
//
// The senders and the receiver are the programs' own loops over the world's ports (world.cpp);
// protocol.h says which loop each run uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Virtual time in microseconds.
using time_us = int64_t;
inline constexpr time_us kMillisecond = 1000;
inline constexpr time_us kSecond = 1000 * kMillisecond;

// A small, fast generator whose sequence is the same on every build (xoshiro256**, seeded by
// splitmix64), so that a seed replays exactly.
class rng {
public:
    explicit rng(uint64_t seed);
    uint64_t next();
    double unit();                             // [0, 1)
    int64_t range(int64_t low, int64_t high);  // [low, high]
    bool chance(double p) { return unit() < p; }

private:
    uint64_t s_[4];
};

// Where the network's choices come from when a scenario does not draw them from its seed: a fuzzer
// plays the network through this.
class network_choices {
public:
    virtual ~network_choices() = default;
    virtual bool chance(double p) = 0;
    virtual int64_t range(int64_t low, int64_t high) = 0;  // [low, high]
};

// What the simulated network does to each datagram.
struct network_faults {
    double loss = 0;         // data and headers lost
    double ack_loss = 0;     // acknowledgements lost (on top of `loss`)
    double copy = 0;         // chance of one more copy (drawn again for each copy)
    time_us delay = 0;       // every datagram's fixed delay
    time_us jitter = 0;      // plus up to this much at random: datagrams overtake each other
    double late = 0;         // chance that a copy is held back very long
    time_us late_delay = 0;  // up to this much
};

// binary: any bytes, zero bytes among them, for a protocol that carries them.
enum class input_shape { lines, repetitive, full_chunks, text, binary };
const char* shape_name(input_shape shape);

// One run of a sender program: its input and when its bytes become readable.
struct run_plan {
    input_shape shape = input_shape::text;
    std::vector<std::pair<time_us, std::string>> pieces;  // offset from the run's start, bytes
    time_us input_ends = 0;                               // offset at which the input ends (after its last piece)
    bool regular_file = false;                            // read in batches, as corvel reads a regular file
    time_us start = 0;                                    // absolute; the world sets it for restarted runs
    time_us kill_at = -1;                                 // after the run's start; -1: runs to its end
    time_us stall = 0;                                    // the input pauses this long somewhere in its middle
    std::string whole;                                    // all the pieces, in order (join())
    const std::string& text() const { return whole; }
    void join();
};

// One sender address and its runs, one after the other (a program restarted on the same port).
struct sender_plan {
    std::vector<run_plan> runs;
};

// Datagrams strangers slip in after an honest sender's datagram reaches the receiver (the fuzz
// target's), from endpoints kFirstStranger and up; what the receiver answers them goes nowhere.
inline constexpr uint32_t kFirstStranger = 1000000;
class stranger_traffic {
public:
    virtual ~stranger_traffic() = default;
    virtual void after(const unsigned char* data, std::size_t length,
                       std::vector<std::pair<uint32_t, std::vector<unsigned char>>>& out) = 0;
};

// Counts the heap bytes held by blocks allocated while the receiver's code runs, less those it
// freed (simulate links one: heap_meter.cpp); the memory verdict reads it.
class heap_counter {
public:
    virtual ~heap_counter() = default;
    // Marks the receiver's code as running or not; returns what it was.
    virtual bool receiver_runs(bool on) = 0;
    virtual int64_t held() const = 0;
};

// The receiver's memory budget: what it may hold whatever its senders do.
inline constexpr int64_t kReceiverBudget = int64_t{64} << 20;

// Floods toward the receiver from strangers that follow the formats to the letter: one host
// opening `numbered_streams` streams, each from a port of its own, with the chunks after the next
// one to write sent and held; and `original_senders` addresses, each sending one chunk of the
// original format.
// With keys, the flood is `keyed_burst` hellos at once, then `keyed_hellos` over `keyed_spread`
// (300 to 3000 a second), from a key the receiver does not list, each from an address of its own:
// each costs the receiver its DH operations until the hellos of one second pass its limit; then it
// answers cookies, and an honest sender's hello gets through with the cookie's mac2.
struct flood_plan {
    int numbered_streams = 0;
    int original_senders = 0;
    int keyed_burst = 0;
    int keyed_hellos = 0;
    time_us keyed_spread = 0;
    time_us start = 0;
};

// An attacker on the keyed mode's path, acting each time a datagram reaches the receiver or a
// sender, with these chances: `inject` a forged datagram (any type, a guessed or observed
// session, keyed or not), `replay` one seen before (of this run or an earlier one, an old
// handshake, a copy), `alter` one seen (bits flipped, cut short or lengthened, fields swapped
// between two datagrams). It sends from the honest senders' addresses or its own. It replays only
// what reached its target before: holding back a datagram that never arrived is a delay, which the
// network's profiles draw already. What it sends joins what the network delivers; it drops nothing.
struct adversary_plan {
    double inject = 0;
    double replay = 0;
    double alter = 0;
    bool active() const { return inject > 0 || replay > 0 || alter > 0; }
};

struct scenario {
    uint64_t seed = 0;
    network_faults faults;
    const char* profile = "";
    time_us calm_at = 0;  // from here on the network neither loses, copies nor delays much
    std::vector<sender_plan> senders;
    bool sync = false;              // the receiver's --sync
    time_us receiver_restart = -1;  // when the receiver is stopped; -1: never
    time_us receiver_down = 0;      // for how long
    bool receiver_killed = false;   // stopped by SIGKILL at any moment of its batch, not SIGTERM after it
    // The disk under the receiver's files holds this many bytes until the calm (-1: any): writes
    // past it fail, and their chunks are refused.
    int64_t disk_room = -1;
    // A copy arriving this many chunks or more after its own (that many later chunks of its
    // address acknowledged before it arrives, the next one in flight) is dropped; a negative value
    // drops none.
    int64_t max_lateness = 32;
    // Whether each datagram is lost, copied, delayed or held back; null: drawn from the seed.
    network_choices* network = nullptr;
    // Each datagram's delay once the network is calm.
    time_us calm_delay = 100;
    // The speed verdict applies: a lossless path once calm, where a numbered run must reach a
    // fraction of its window per round trip.
    bool check_speed = false;
    flood_plan flood;
    adversary_plan adversary;  // with a keyed protocol only
    stranger_traffic* strangers = nullptr;
    heap_counter* heap = nullptr;  // null: the memory verdict is not measured
};

// Network profiles: a hostile relay, a mild relay, loopback with datagrams held back, losses both
// ways, and random faults.
inline constexpr int kProfiles = 5;

// What a scenario may draw from; the defaults draw from everything.
struct simulation_options {
    int64_t max_lateness = 32;      // see scenario::max_lateness
    int profile = -1;               // 0 to kProfiles - 1, or any
    int shape = -1;                 // an input_shape, or any
    int senders = 0;                // how many sender addresses; 0: 1 to 3
    std::size_t chunk_size = 4088;  // the protocol's largest chunk, for inputs of full chunks
    bool any_bytes = false;         // the protocol carries zero bytes: binary inputs are drawn too
    bool speed = false;             // scenarios of the speed verdict (one numbered file, lossless once calm)
    bool floods = false;            // floods toward the receiver beside the senders
    bool full_disk = false;         // the receiver's disk fills up until the calm, now and then
    bool keyed = false;             // the keyed mode, with an adversary on the path
};

// The scenario of `seed`.
scenario make_scenario(uint64_t seed, const simulation_options& options);

// What each verdict says of a scenario. Delivery: each output is its runs' texts as promised
// ("wrong output", "foreign bytes"). Liveness: once the network delivers, no sender waits 5 s
// for an answer ("unanswered") and every run ends within kLivenessBound after the calm, the end
// of its input and the receiver's return ("liveness"). Speed (check_speed): a numbered run moves
// what is left at the calm no slower than a flow that starts again from the least window
// (kSpeedFirstWindow chunks) and adds kSpeedGrowth chunks per round trip, as a TCP flow fair to
// others does after a lossy spell (CUBIC's Reno-friendly rate, RFC 9438 4.3), after kSpeedSlack for
// its backed-off timer ("slow"). Memory (heap set): the receiver never holds more than
// kReceiverBudget ("memory").
inline constexpr time_us kLivenessBound = 30 * kSecond;
inline constexpr double kSpeedFirstWindow = 2;
inline constexpr double kSpeedGrowth = 3 * (1 - 0.7) / (1 + 0.7);
inline constexpr time_us kSpeedSlack = 1200 * kMillisecond;

struct violation {
    std::string kind;
    std::string detail;
};

struct outcome {
    uint64_t chunks = 0;        // chunks acknowledged to senders
    uint64_t datagrams = 0;     // datagrams delivered
    int64_t receiver_peak = 0;  // the most heap bytes the receiver held (with a heap counter)
    std::vector<violation> violations;
    std::string summary;  // the scenario in one paragraph
};

class protocol;
// Runs `s` with `p`; with `trace`, every event goes to standard error.
outcome run_scenario(const scenario& s, protocol& p, bool trace = false);

}  // namespace sim
