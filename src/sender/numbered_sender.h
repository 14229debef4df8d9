// The sender's decisions in the numbered format (corvel -n), apart from its socket and its input:
// corvel's numbered loop (numbered_transfer.h) tells this step what happened (input gave a chunk
// or ended, a datagram came, a send was refused) with the time it happened, and asks it what to do
// next: send a datagram it has written, wait so long, or stop. No system calls happen here, so
// that tests, the fuzzer and the simulator drive the very code that runs with made-up replies and
// a made-up clock.
//
//     numbered_sender s(stream, limits);
//     for (;;) {
//         while (s.wants_input() && input is ready) add_chunk(...) or end_input();
//         if (s.wants_input()) s.input_idle();       // nothing ready now: do not wait for it
//         numbered_sender_action a = s.next(now(), buffer);
//         switch (a.what) {
//         case numbered_sender_do::send: send a.length bytes of buffer; continue;
//         case numbered_sender_do::wait: wait for a datagram (and input if wanted) at most a.wait,
//                                 give each to s.received(), a refusal to s.refused(); break;
//         case numbered_sender_do::done / give_up / unanswered: stop;
//         }
//     }
//
// The rules, as the receiver is promised them:
// - Handshake: a hello {stream, first = the first chunk not yet acknowledged, window} is sent,
//   and resent on the retransmission timer, until a welcome for this stream comes. Its token names
//   the stream in every data datagram; its `next` says where the receiver is (chunks below it
//   are written and never sent again). A welcome below `first` comes from a late copy of an
//   earlier hello: it is answered at once with a hello naming `first`, which moves the receiver up.
// - Data: chunks are numbered 0, 1, 2 ... and never wrap. A chunk is sent only when it lies within
//   both windows (the sender's own -W and the receiver's, counted from the receiver's `next`) and
//   fewer chunks than the congestion window are in flight. The newest chunk is held back until the
//   input says whether more follows (a later chunk, the end, or nothing ready now), so that the
//   last chunk carries the LAST flag; when the end comes after the newest chunk went out, an empty
//   chunk carries it. An empty input is one empty last chunk.
// - Acknowledgements: only those naming this stream and its current token count. `next` drops
//   every chunk below it; `held` marks later chunks that need no resend. A chunk with at least
//   kNumberedDupThresh held chunks sent after it is taken for lost and sent again at once.
// - Round trip and retransmission timer as RFC 6298: SRTT and RTTVAR from acknowledgements of
//   chunks sent once (Karn), RTO = SRTT + 4 RTTVAR within [NUMBERED_RTO_FLOOR,
//   NUMBERED_RTO_CEILING], doubled on each expiry. On expiry everything in flight is sent again.
// - Congestion window, as TCP's (RFC 5681): it starts at NUMBERED_INITIAL_CWND, doubles per round
//   trip until the first loss (slow start), then grows by one chunk per round trip; a loss halves
//   it (once per window of data), an expiry of the timer brings it back to one chunk.
// - Reset naming the current token: the receiver forgot the stream; hello again from the first
//   chunk not acknowledged, and send everything after it again.
// - Datagrams of other streams or tokens, and anything that is not a numbered datagram, are
//   ignored.
// - End: done when the receiver's `next` passes the last chunk, i.e. it wrote the whole input.
// - Silence: like the original format's sender, a notice once after notice_after without an
//   acknowledgement, and give_up after give_up_after. Before the first welcome, unanswered after
//   unanswered_after of silence in which no send was refused: the receiver is there (nothing
//   refused) but does not speak this format.
//
// Memory: the chunks not yet acknowledged, at most window + 1 of NUMBERED_MAX_PAYLOAD bytes each,
// allocated once by the constructor.
#pragma once

#include "numbered_wire.h"
#include "sender.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The window when -n is given without -W: the best or near it over a 20 ms path and on loopback;
// bench/README.md ("corvel -n against the original format") has the measurement behind it.
inline constexpr uint16_t NUMBERED_DEFAULT_WINDOW = 128;
// The largest -W: the ring of unacknowledged chunks takes (window + 1) x 4 KiB.
inline constexpr uint16_t NUMBERED_MAX_WINDOW = 4096;

// The retransmission timer before the first round trip is measured: RFC 6298 says 1 s, for paths
// of any length; the original format resends after 100 ms, and twice that leaves room for a
// receiver that syncs each batch before acknowledging it.
inline constexpr std::chrono::milliseconds NUMBERED_INITIAL_RTO{200};
// The timer never runs shorter than this: a few scheduler ticks (4 ms at 250 Hz) above a loopback
// round trip, so a receiver's batch or a busy machine does not make every chunk go twice.
inline constexpr std::chrono::milliseconds NUMBERED_RTO_FLOOR{10};
// Nor longer than this, backed off or not: a receiver that comes back is found within a second,
// and one datagram a second floods nothing.
inline constexpr std::chrono::milliseconds NUMBERED_RTO_CEILING{1000};
// Before the first welcome: this long without an answer and without a refusal, and the receiver
// is taken for one that speaks only the original format.
inline constexpr std::chrono::seconds NUMBERED_UNANSWERED_AFTER{3};
// TCP's initial window of RFC 6928.
inline constexpr double NUMBERED_INITIAL_CWND = 10;
// Held chunks sent after a missing one that make it lost (TCP's duplicate-ack threshold).
inline constexpr int kNumberedDupThresh = 3;

struct numbered_sender_limits {
    uint16_t window = NUMBERED_DEFAULT_WINDOW;  // -W: chunks in flight at most, 1 to NUMBERED_MAX_WINDOW
    cv_clock::duration notice_after = CV_NOTICE_AFTER;
    std::optional<cv_clock::duration> give_up_after{};  // never when empty
    cv_clock::duration unanswered_after = NUMBERED_UNANSWERED_AFTER;
};

enum class numbered_sender_do {
    send,        // send the datagram written to the buffer, then ask again
    wait,        // wait for a datagram at most `wait` (for ever when empty), then ask again
    done,        // the receiver has written the whole input
    give_up,     // give_up_after ran out without an acknowledgement
    unanswered,  // no welcome: the receiver does not speak the numbered format
};

struct numbered_sender_action {
    numbered_sender_do what = numbered_sender_do::wait;
    std::size_t length = 0;                           // send: bytes written to the buffer
    std::optional<std::chrono::milliseconds> wait{};  // wait: rounded up, never wakes early
    bool notice = false;                              // say, once per run, that the receiver is silent
};

class numbered_sender {
public:
    // `stream`: this run's random identity, not 0.
    numbered_sender(uint64_t stream, const numbered_sender_limits& limits);

    // True while the input has not ended and there is room for one more chunk.
    bool wants_input() const;
    // The input gave `length` bytes at `data`; the step takes the first
    // min(length, NUMBERED_MAX_PAYLOAD) of them (copied) and returns how many. Only when wants_input().
    std::size_t add_chunk(const unsigned char* data, std::size_t length);
    // The input has ended. Only when wants_input().
    void end_input();
    // The input has nothing ready now: the newest chunk may go without knowing what follows.
    void input_idle() { input_idle_ = true; }

    // What to do at `now`. For send, the datagram is in `out` (room for NUMBERED_MAX_DATAGRAM
    // bytes), and it counts as sent at `now`.
    numbered_sender_action next(cv_clock::time_point now, unsigned char* out);
    // A datagram of `length` bytes came from the receiver at `now`.
    void received(const void* bytes, std::size_t length, cv_clock::time_point now);
    // A send was refused (nothing listens at the receiver's port).
    void refused(cv_clock::time_point now);

    const sender_totals& totals() const { return totals_; }
    // The measured round trip, the timer and the congestion window, for the tests.
    std::optional<cv_clock::duration> srtt() const { return srtt_; }
    cv_clock::duration rto() const { return rto_; }
    double cwnd() const { return cwnd_; }

private:
    enum class chunk_state : uint8_t { unsent, in_flight, lost, held };
    struct chunk {
        chunk_state state = chunk_state::unsent;
        bool resent = false;  // sent more than once: no round-trip sample (Karn)
        uint16_t length = 0;
        uint64_t send_order = 0;  // the count of sends when it last went out
        cv_clock::time_point sent_at{};
        std::vector<unsigned char> bytes;
    };

    chunk& at(uint64_t number) { return ring_[number % ring_.size()]; }
    const chunk& at(uint64_t number) const { return ring_[number % ring_.size()]; }
    bool finished() const { return last_ && base_ > *last_; }
    bool outstanding() const;
    uint64_t send_limit() const;  // chunks below this number lie within both windows

    std::size_t write_hello(unsigned char* out) const;
    std::size_t write_data(uint64_t number, unsigned char* out);
    void take_ack(const numbered_datagram& ack, cv_clock::time_point now);
    void take_welcome(const numbered_datagram& welcome, cv_clock::time_point now);
    void take_reset();
    void acknowledge_below(uint64_t number);  // the receiver wrote every chunk below `number`
    void mark(uint64_t number, chunk_state state);
    void detect_losses();
    void on_loss(bool timer);
    void sample_rtt(cv_clock::duration sample);
    void progress(cv_clock::time_point now);
    // How long until the next timer runs out; empty when none runs.
    std::optional<std::chrono::milliseconds> until_due(cv_clock::time_point now) const;

    uint64_t stream_;
    numbered_sender_limits limits_;
    std::vector<chunk> ring_;  // chunk n in slot n % size; numbers base_ to added_ - 1

    bool welcomed_ = false;  // a welcome has come (ever): the receiver speaks the format
    bool handshaking_ = true;
    uint64_t token_ = 0;
    uint16_t receiver_window_ = 1;

    uint64_t base_ = 0;         // the receiver's `next`: every chunk below it is written
    uint64_t added_ = 0;        // chunks taken from the input
    uint64_t next_unsent_ = 0;  // every chunk below it has been sent at least once
    std::optional<uint64_t> last_;
    bool input_ended_ = false;
    bool input_idle_ = false;

    std::size_t in_flight_ = 0;
    std::size_t lost_ = 0;
    uint64_t sends_ = 0;
    double cwnd_ = NUMBERED_INITIAL_CWND;
    double ssthresh_;
    std::optional<uint64_t> recovery_until_;  // no second halving until base_ passes it
    bool resend_now_ = false;                 // the loss just seen: its chunk goes at once, whatever the window

    std::optional<cv_clock::duration> srtt_;
    cv_clock::duration rttvar_{};
    cv_clock::duration rto_ = NUMBERED_INITIAL_RTO;
    std::optional<cv_clock::time_point> rto_due_;  // runs while anything is in flight
    cv_clock::time_point hello_sent_{};
    bool hello_resent_ = false;

    std::optional<cv_clock::time_point> waiting_since_;  // something outstanding, no answer since
    cv_clock::time_point unrefused_since_{};             // for unanswered_after
    bool started_ = false;
    bool noticed_ = false;
    sender_totals totals_;
};
