// The receiver's decisions for the numbered format (numbered_wire.h), apart from its sockets and
// its clock: one call per decoded datagram says what to write, in order, and which reply to send;
// expire() says which streams have gone silent. No system calls and no clock reads happen here:
// the loop passes the time in, and the tokens come from a generator seeded by the caller, so the
// simulator and the tests replay a run exactly.
//
//     numbered_receiver r(seed);
//     numbered_receiver_action a = r.step(from, fromlen, decoded, now);
//     write each of a.writes to a.sender's output, in order; with --sync make them durable;
//     only then send a.reply (a.reply_length bytes, 0: none) to `from`.
//     every second or so: for each stream r.expire(now) reports, say it was interrupted.
//
// The rules, per stream (keyed by its `stream` identity; its output is named by the address it
// was opened from). A stream belongs to one address, its owner: the one it was opened from,
// until its data not written yet comes from another (a sender whose address changed, as a NAT
// rebinds: the token went to the owner alone, so holding it proves the stream is the sender's);
// only the owner's hellos are answered. Of two streams opened from one address, the one welcomed later
// (its token's tick, welcome_token.h; in the same tick, the one opened later) supersedes the
// other, unless that one moved away since: a new run from the same address and port is a new
// stream, and the old one's datagrams still in the network, or replayed, must not write after it
// nor take the address back:
//   - a hello for an unknown stream leaves nothing behind: it is answered with a welcome {token,
//     next}, `next` its `first` (the sender says every chunk below it is written) or where the
//     stream was when it was forgotten, if higher; the token (welcome_token.h) ties the stream, its
//     address, `next` and the time together under the receiver's secret. A hello whose `first`
//     leaves no room for a window before the numbers end gets no answer;
//   - data of an unknown stream whose token the receiver made for it, its address and a `next`
//     at most 65535 below the data's number, within the last minute, opens the stream at that
//     `next`, if the budget has room (no answer otherwise), and is then taken as below; so does
//     data of a remembered stream (below) carrying the token it had, from any address, at its
//     remembered `next` (from another address than its own, as if it moved there: it supersedes
//     nothing). Unless the stream opened at its address was welcomed later (then it is an older
//     run's: a reset), opening supersedes that stream: its held chunks are dropped, and its data
//     gets a reset from then on; a superseded stream's token never opens it again;
//   - a hello for a known stream from its owner changes nothing written and is answered with a
//     welcome naming its token and `next`; a `first` above `next` moves `next` up to it (a
//     receiver restarted after the sender's first hello, meeting a late copy of that hello before
//     the sender's new one): held chunks below it are dropped, and held chunks from it on are
//     written. A hello for a known or remembered stream from another address gets no answer, but
//     in the keyed mode: there the welcome reaches only its sender, and it changes nothing (a
//     recorded keyed hello replayed proves its sender but not that it is fresh). A hello for a
//     superseded stream forgets it (remembered as superseded) and is answered as for a remembered
//     one: a run that lost to another welcomed in the same tick comes back under a new token;
//   - data with the stream's token from another address than its owner's is taken as below; if
//     it is not written yet, the stream moves there (so a late copy or a replay of what it wrote,
//     from elsewhere, never moves it), and a stream opened later from the address it left
//     supersedes nothing. Data of a superseded stream is answered with a reset and never written;
//     so is any other data of an unknown stream, and data with another token;
//   - data below `next` was written already: acknowledged again, never written twice;
//   - data at `next` is written, followed by every held chunk that then comes in order;
//   - data past `next` within the stream's window (a sixteenth of the budget in its largest
//     chunks) is held (a copy is kept; its bytes are written when its turn comes) if the budget
//     has room, else dropped, as beyond the window; all are acknowledged;
//   - the chunk flagged LAST ends the stream once it is written; nothing past it is held or
//     written. An ended stream keeps answering for NUMBERED_LINGER after its last datagram, so
//     that a sender whose last acknowledgement was lost hears it again; then it is forgotten;
//   - every acknowledgement says `next` (every chunk below it is written) and which of the 64
//     chunks after it are held: so only what the loop writes (and syncs) before sending the reply
//     is ever acknowledged;
//   - a stream silent for NUMBERED_IDLE_TIMEOUT before its end is forgotten: expire() reports it
//     if anything was written or held, silently otherwise. Unless it is remembered (below), its
//     sender's next data gets a reset (its token is too old to open it again), and its hello
//     opens the stream again at its first chunk not acknowledged;
//   - a stream forgotten after it wrote (ended or interrupted) or superseded leaves its `next`, its
//     bytes, its token and when it was welcomed, its owner and whether it ended or was superseded
//     behind, for the last NUMBERED_MAX_REMEMBERED such streams (fewer under a small budget): it
//     opens again at that `next` (or the hello's `first`, if higher), ended if it had ended. So a
//     sender whose acknowledgement was lost and who comes back after any silence never has a
//     chunk written twice;
//   - out of budget, the host holding the most gives way (memory_budget.h): its held chunk
//     furthest ahead is dropped, or its least recently heard stream forgotten as after a time-out.
// Invariants: `next` never goes down, and a chunk is written at most once per stream, in
// number order (for streams still open or remembered); held chunks lie in (next, next + window]; a token is never 0.
//
// Memory, charged to the budget: kStreamCost per open stream, held_chunk_cost() per held chunk,
// kRememberedCost per remembered stream (an eighth of the budget set aside for them).
#pragma once

#include "memory_budget.h"
#include "numbered_wire.h"
#include "sender_address.h"
#include "welcome_token.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

using numbered_clock = std::chrono::steady_clock;

// The most chunks held past `next` per stream; what welcome and ack say as `window` is what a
// sixteenth of the memory budget holds of the stream's chunks, up to this. Senders cut chunks to
// their path's datagram (1432 bytes of payload on Ethernet), so 4096 of them keep about 290 MB/s
// going over a 20 ms round trip.
inline constexpr uint16_t NUMBERED_RECEIVER_WINDOW = 4096;
// The chunk size a window is counted in until a stream's data shows larger ones: an Ethernet
// datagram's payload over IPv4 (1472 bytes of UDP payload, less the 40 of header and check).
inline constexpr std::size_t NUMBERED_TYPICAL_PAYLOAD = 1432;
// A stream not ended and silent this long is forgotten; a sender waits at most its longest
// resend period (a few seconds) between attempts, so a minute of silence means it has stopped.
inline constexpr std::chrono::seconds NUMBERED_IDLE_TIMEOUT{60};
// An ended stream answers this long after its last datagram: twice the idle time-out, so that any
// sender still resending its last chunk is told it arrived before the stream is forgotten.
inline constexpr std::chrono::seconds NUMBERED_LINGER{120};
// Forgotten streams whose `next` is remembered; the oldest is dropped first.
inline constexpr std::size_t NUMBERED_MAX_REMEMBERED = 65536;

enum class numbered_outcome {
    welcomed,  // a hello: welcome (a stream not open is opened by its first data)
    written,   // data at `next`: written (with any held chunks it frees), then acknowledged
    held,      // data past `next` within the window: held, acknowledged
    again,     // data written before, or past the window or the stream's last chunk: acknowledged only
    reset,     // data with an unknown stream or token: reset
    ignored,   // a datagram a receiver does not take (welcome, ack, reset), a hello whose `first`
               // leaves no room or that comes from another address than its stream's, or data that
               // would open a stream the budget has no room for: no answer
};

// Bytes to append to a stream's output.
struct numbered_write {
    const unsigned char* data;
    std::size_t length;
};

// What the loop does for one datagram, in this order: write, (sync,) reply.
struct numbered_receiver_action {
    numbered_outcome outcome = numbered_outcome::ignored;
    // In order; valid until the next call of step() or expire(). Never an empty write.
    std::span<const numbered_write> writes;
    // The stream's address, the one it was opened from: whose output the writes go to. Null for
    // reset and ignored. Valid until the next call of step() or expire().
    const sender_address* sender = nullptr;
    bool started = false;  // the stream's first chunk is written now
    bool ended = false;    // the writes end with the stream's last chunk
    uint64_t bytes = 0;    // the stream's bytes written so far, these writes included
    uint64_t stream = 0;   // the stream's identity and its next chunk to write, after the writes
    uint64_t next = 0;     // (with a sender)
    std::array<unsigned char, NUMBERED_MAX_CONTROL> reply{};
    std::size_t reply_length = 0;  // 0: no reply
    // After an ack whose `held` cannot show all the stream holds (chunks past `next` + 64): the
    // ranges held, sent after it. The keyed mode leaves it out.
    std::array<unsigned char, NUMBERED_MAX_RANGES_DATAGRAM> ranges{};
    std::size_t ranges_length = 0;  // 0: none
};

// What SIGUSR1 tells of an open stream.
struct numbered_stream_report {
    sender_address sender;
    uint64_t bytes;   // written
    uint64_t chunks;  // written that carried bytes
    numbered_clock::time_point heard;
    bool ended;
};

// A stream forgotten before its end, after some of it was written or held.
struct numbered_interruption {
    sender_address sender;
    uint64_t bytes;  // written
};

class numbered_receiver : public budget_reclaimer {
public:
    // Everything the receiver keeps is charged to `budget` (shared with the original format's
    // table in the server), or to a budget of its own of RECEIVER_DEFAULT_MEMORY when null. The
    // welcome tokens are made under `secret`, the tables hashed under `table_key` (the server
    // draws both from the system); either one missing is drawn from `seed`, so that the simulator
    // and the tests replay a run.
    explicit numbered_receiver(uint64_t seed, memory_budget* budget = nullptr,
                               const std::optional<siphash_key>& secret = std::nullopt,
                               const std::optional<siphash_key>& table_key = std::nullopt);
    ~numbered_receiver() override;
    numbered_receiver(const numbered_receiver&) = delete;
    numbered_receiver& operator=(const numbered_receiver&) = delete;

    // Decides about datagram `d` (numbered_decode's result) from `from`, which arrived at `now`.
    // `authenticated`: the keyed mode proved its sender, and seals the reply so that only the
    // sender can read it; a hello of its from another address than its stream's is answered then.
    numbered_receiver_action step(const sender_address& from, const numbered_datagram& d,
                                  numbered_clock::time_point now, bool authenticated = false);

    // Only the first `done` writes of the last step() reached the stream's output (it refused the
    // next): the stream goes back to the first chunk not written, and `action`'s reply says so.
    // The chunks after it that were written in the same step are held
    // again (budget allowing), as they were before: no acknowledgement's `held` is taken back.
    void unwrite(numbered_receiver_action& action, std::size_t done);

    // Remembers a stream an earlier life of the receiver wrote (its output's resume record), as if
    // it had been forgotten here: its hello opens it at `next`, or ended.
    void remember(uint64_t stream, uint64_t next, uint64_t bytes, bool ended);

    // Forgets every stream whose time ran out by `now`; returns those interrupted before their end.
    std::vector<numbered_interruption> expire(numbered_clock::time_point now);

    std::size_t streams() const { return streams_.size(); }
    std::size_t held_chunks() const { return held_total_; }
    // Every open stream, least recently heard first per host.
    std::vector<numbered_stream_report> report() const;
    // The window a welcome announces: what a sixteenth of the budget holds of chunks of
    // NUMBERED_TYPICAL_PAYLOAD bytes, at most NUMBERED_RECEIVER_WINDOW. A stream's acknowledgements
    // count it in the largest chunk it sent, if larger.
    uint16_t window() const { return window_for(NUMBERED_TYPICAL_PAYLOAD); }
    // Drops what `host` holds that its senders can send again: its held chunk furthest ahead,
    // else its least recently heard stream (its place remembered, as after a time-out).
    std::size_t reclaim(const host_key& host) override;

    // What each thing costs the budget: its structures and what malloc adds to them.
    static std::size_t held_chunk_cost(std::size_t length);
    static const std::size_t kStreamCost;
    static const std::size_t kRememberedCost;

private:
    struct held_chunk {
        std::vector<unsigned char> bytes;
        bool last;
    };
    struct numbered_stream {
        uint64_t id;
        sender_address sender;  // opened from: names its output
        sender_address owner;   // its hellos are answered; a newer stream opened from it supersedes this one
        bool superseded = false;
        uint64_t token;
        uint64_t welcomed;  // the tick its token was made in (welcome_token.h)
        uint64_t next;      // every chunk below it is written
        uint64_t bytes = 0;
        uint64_t chunks = 0;           // written in this life of the stream, that carried bytes
        std::optional<uint64_t> last;  // the last chunk's number, once a chunk flagged LAST came
        bool wrote = false;            // a chunk, even an empty one, was written, now or before it was forgotten
        bool ended = false;
        uint16_t largest = 0;  // the longest payload it sent
        std::map<uint64_t, held_chunk> held;
        numbered_clock::time_point heard;
        host_key host;
        std::list<uint64_t>::iterator by_heard;  // in its host's by_heard
        std::list<uint64_t>::iterator holding;   // in its host's holders while it holds chunks
    };
    // A host's streams, for taking back what it holds when the budget runs short.
    struct host_streams {
        std::list<uint64_t> by_heard;  // least recently heard first
        std::list<uint64_t> holders;   // streams holding chunks
    };
    // The stream identity is the sender's choice: a keyed hash keeps chosen ones from crowding
    // one bucket.
    struct stream_hash {
        siphash_key key;
        std::size_t operator()(uint64_t stream) const;
    };
    using stream_table = std::unordered_map<uint64_t, numbered_stream, stream_hash>;
    struct address_hash {
        siphash_key key;
        std::size_t operator()(const sender_address& a) const { return a.hash(key); }
    };
    // What is left of a stream forgotten after it wrote, or superseded.
    struct remembered_stream {
        uint64_t next;
        uint64_t bytes;
        uint64_t token;
        uint64_t welcomed;
        uint64_t owner;  // its owner's address, hashed (owner_key)
        bool ended;
        bool superseded;
        bool owned;  // false for a stream an earlier life of the receiver wrote: token and owner unknown
        std::list<uint64_t>::iterator order;
    };

    numbered_receiver_action hello(const sender_address& from, const numbered_datagram& d,
                                   numbered_clock::time_point now, bool authenticated);
    // How data opens a stream: where and when it was welcomed, and whether it is the newest stream
    // opened at its address (else it opened as if moved there, and supersedes nothing).
    struct stream_opening {
        welcome_ticket ticket;
        bool claims;
    };
    // How data `d` from `from` opens its stream (not open); none: a reset.
    std::optional<stream_opening> opening(const sender_address& from, const numbered_datagram& d,
                                          numbered_clock::time_point now) const;
    // A stream welcomed at `ticket` would be newer than the one opened at `from`, if any.
    bool newer_there(const sender_address& from, const welcome_ticket& ticket) const;
    // Data numbered `number` with `s`'s token came from `from`: false when `s` was superseded;
    // else it is taken, and may move `s` to `from`.
    bool takes(numbered_stream& s, const sender_address& from, uint64_t number);
    // A newer stream opened from `s`'s owner: `s` drops what it holds and takes nothing more.
    void supersede(numbered_stream& s);
    // `s` is no longer the stream opened at its owner's address, if it was.
    void leave_address(const numbered_stream& s);
    uint64_t owner_key(const sender_address& a) const { return a.hash(streams_.hash_function().key); }
    void data(numbered_stream& s, const numbered_datagram& d, numbered_receiver_action& action);
    // Writes `bytes` as chunk `next`, and ends the stream if `last`.
    void write_chunk(numbered_stream& s, const unsigned char* bytes, std::size_t length, bool last);
    // Writes every held chunk that comes next in order.
    void write_held(numbered_stream& s);
    // Opens stream d.stream for its first data, where its token's ticket says; false when the
    // budget has no room.
    bool open(const sender_address& from, const numbered_datagram& d, const stream_opening& how);
    void heard(numbered_stream& s, numbered_clock::time_point now);
    // Holds a copy of chunk `number` if the budget allows; false when it does not.
    bool hold(numbered_stream& s, uint64_t number, const unsigned char* bytes, std::size_t length, bool last);
    // Drops held chunk `at` and gives its memory back.
    void drop_held(numbered_stream& s, std::map<uint64_t, held_chunk>::iterator at);
    // Takes held chunk `at` out of the stream, its memory already given back.
    void unhold(numbered_stream& s, std::map<uint64_t, held_chunk>::iterator at);
    void forget(stream_table::iterator at);
    void remember_forgotten(uint64_t id, const remembered_stream& r);
    // Opens stream `s` where it was when it was forgotten, if it is remembered.
    void recall(uint64_t id, numbered_stream& s);
    void reply(numbered_receiver_action& action, numbered_type type, const numbered_stream& s) const;
    void describe_ranges(numbered_receiver_action& action, const numbered_stream& s) const;

    std::unique_ptr<memory_budget> own_budget_;
    memory_budget& budget_;
    std::mt19937_64 random_;
    welcome_tokens tokens_;
    std::size_t max_remembered_;
    // The window for chunks of `payload` bytes; for stream `s`.
    uint16_t window_for(std::size_t payload) const;
    uint16_t window_for(const numbered_stream& s) const;
    std::size_t window_bytes_;  // a sixteenth of the budget
    stream_table streams_;
    std::size_t held_total_ = 0;
    std::unordered_map<uint64_t, remembered_stream, stream_hash> remembered_;
    std::list<uint64_t> remembered_order_;  // oldest first
    std::unordered_map<host_key, host_streams, host_hash> hosts_;
    // The newest stream opened from each address while it is there (not superseded, not moved
    // away), for a newer one opened there to supersede.
    std::unordered_map<sender_address, uint64_t, address_hash> opened_at_;
    std::vector<numbered_write> writes_;
    uint64_t writing_stream_ = 0;  // whose chunks writes_ holds, from chunk first_written_ on
    uint64_t first_written_ = 0;
    std::vector<std::vector<unsigned char>> released_;  // held bytes being written, kept for writes_
};
