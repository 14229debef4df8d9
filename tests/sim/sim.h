// A deterministic simulator of whole transfers: senders and a receiver running their real decision
// code (chunk reader, sender step, receiver step, output policy) over a simulated network on a
// virtual clock, with faults drawn from one seed. The verdict comes from what users are promised,
// never from how the receiver decides:
//   - for each sender address, the output is its runs' texts in order, each run's delivered prefix
//     exactly once (a prefix that holds at least every chunk the run saw acknowledged);
//   - a run that ended with status 0 was delivered whole;
//   - no byte appears that no run sent;
//   - no sender is left unanswered once the network delivers again.
//
// A protocol plugs in through protocol.h: a sender program and a receiver program, each fed
// datagrams and timers by the world here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
    double unit();                              // [0, 1)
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
    double loss = 0;        // data and headers lost
    double ack_loss = 0;    // acknowledgements lost (on top of `loss`)
    double copy = 0;        // chance of one more copy (drawn again for each copy)
    time_us delay = 0;      // every datagram's fixed delay
    time_us jitter = 0;     // plus up to this much at random: datagrams overtake each other
    double late = 0;        // chance that a copy is held back very long
    time_us late_delay = 0; // up to this much
};

// binary: any bytes, zero bytes among them, for a protocol that carries them.
enum class input_shape { lines, repetitive, full_chunks, text, binary };
const char* shape_name(input_shape shape);

// One run of a sender program: its input and when its bytes become readable.
struct run_plan {
    input_shape shape = input_shape::text;
    std::vector<std::pair<time_us, std::string>> pieces;  // offset from the run's start, bytes
    time_us input_ends = 0;  // offset at which the input ends (after its last piece)
    bool regular_file = false;  // read in batches, as corvel reads a regular file
    time_us start = 0;           // absolute; the world sets it for restarted runs
    time_us kill_at = -1;        // after the run's start; -1: runs to its end
    time_us stall = 0;           // the input pauses this long somewhere in its middle
    std::string whole;           // all the pieces, in order (join())
    const std::string& text() const { return whole; }
    void join();
};

// One sender address and its runs, one after the other (a program restarted on the same port).
struct sender_plan {
    std::vector<run_plan> runs;
};

struct scenario {
    uint64_t seed = 0;
    network_faults faults;
    const char* profile = "";
    time_us calm_at = 0;              // from here on the network neither loses, copies nor delays much
    std::vector<sender_plan> senders;
    bool sync = false;                // the receiver's --sync
    time_us receiver_restart = -1;    // when the receiver is stopped; -1: never
    time_us receiver_down = 0;        // for how long
    // A copy arriving this many chunks or more after its own (that many later chunks of its
    // address acknowledged before it arrives, the next one in flight) is dropped; a negative value
    // drops none.
    int64_t max_lateness = 32;
    // Whether each datagram is lost, copied, delayed or held back; null: drawn from the seed.
    network_choices* network = nullptr;
};

// Network profiles: a hostile relay, a mild relay, loopback with datagrams held back, losses both
// ways, and random faults.
inline constexpr int kProfiles = 5;

// What a scenario may draw from; the defaults draw from everything.
struct simulation_options {
    int64_t max_lateness = 32;  // see scenario::max_lateness
    int profile = -1;           // 0 to kProfiles - 1, or any
    int shape = -1;             // an input_shape, or any
    int senders = 0;            // how many sender addresses; 0: 1 to 3
    std::size_t chunk_size = 4088;  // the protocol's largest chunk, for inputs of full chunks
    bool any_bytes = false;         // the protocol carries zero bytes: binary inputs are drawn too
};

// The scenario of `seed`.
scenario make_scenario(uint64_t seed, const simulation_options& options);

struct violation {
    std::string kind;  // "wrong output", "unanswered"
    std::string detail;
};

struct outcome {
    uint64_t chunks = 0;      // chunks acknowledged to senders
    uint64_t datagrams = 0;   // datagrams delivered
    std::vector<violation> violations;
    std::string summary;      // the scenario in one paragraph
};

class protocol;
// Runs `s` with `p`; with `trace`, every event goes to standard error.
outcome run_scenario(const scenario& s, protocol& p, bool trace = false);

}  // namespace sim
