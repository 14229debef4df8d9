// The sender's decisions in the numbered format (corvel -n), apart from its socket and its input:
// corvel's numbered loop (numbered_transfer.h) tells this step what happened (input gave a chunk
// or ended, a datagram came) with the time it happened, and asks it what to do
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
//         case numbered_sender_do::send: send a.length bytes of buffer (a.fragment: with DF
//                                        cleared); continue;
//         case numbered_sender_do::wait: wait for a datagram (and input if wanted) at most a.wait,
//                                        give each to s.received(); break;
//         case numbered_sender_do::done / give_up / unanswered: stop;
//         }
//     }
//
// The rules, as the receiver is promised them:
// - Handshake: a hello {stream, first = the first chunk not yet acknowledged, window} is sent,
//   and resent on the probe timeout, until a welcome for this stream comes. Its token names the
//   stream in every data datagram; its `next` says where the receiver is (chunks below it are
//   written and never sent again). A welcome below `first` comes from a late copy of an earlier
//   hello: it is answered at once with a hello naming `first`, which moves the receiver up.
// - Data: chunks are numbered 0, 1, 2 ... and never wrap, each cut to fit the path's datagram
//   size when it is taken from the input. A chunk is sent only when it lies within both windows
//   (the sender's own -W, an upper bound, and the receiver's, counted from the receiver's `next`)
//   and the congestion controller and the pacer let it go. The newest chunk is held back until
//   the input says whether more follows (a later chunk, the end, or nothing ready now), so that
//   the last chunk carries the LAST flag; when the end comes after the newest chunk went out, an
//   empty chunk carries it. An empty input is one empty last chunk.
// - Acknowledgements: only those naming this stream and its current token count. `next` covers
//   every chunk below it; `held` marks later chunks that need no resend. A receiver holding
//   chunks past `next` + 64 sends ranges after the ack (as QUIC's ACK ranges, RFC 9000 19.3):
//   its chunks need no resend either, and they describe every chunk up to the last range's end.
//   Every transmission of a chunk has a packet number (the count of data datagrams sent), as
//   RFC 9002's packets do.
// - Round trip (RFC 9002 5, rtt_estimator.h): a sample when an acknowledgement newly covers the
//   largest packet number acknowledged so far, if that chunk was sent only once (Karn: a resent
//   chunk's acknowledgement could answer either copy); the ack delay is 0.
// - Loss (RFC 9002 6.1, DetectAndRemoveLostPackets): among the chunks the acknowledgement
//   describe (below `next` + 65, or the end of the last ranges: past that nothing is known), one
//   in flight whose packet
//   number is below the largest acknowledged is lost when that one was sent kPacketThreshold (3)
//   packets after it (6.1.1), or when it was sent kTimeThreshold (9/8) x max(smoothed_rtt,
//   latest_rtt) ago (6.1.2); otherwise the loss timer runs to that time. Lost chunks go again
//   before new ones, lowest first, as the congestion window allows.
// - Probe timeout (RFC 9002 6.2, OnLossDetectionTimeout): smoothed_rtt + max(4 rttvar,
//   kGranularity) (+ max_ack_delay, 0) after the last datagram sent, while any chunk is not
//   acknowledged below `next` (held ones too: a receiver may drop what it held, out of budget or
//   when its output refuses a write), doubled per expiry without
//   an acknowledgement (pto_count, reset by one), at most NUMBERED_PTO_CEILING once backed off so
//   that a receiver that comes back is found within a second. An expiry declares nothing lost:
//   it sends two probes whatever the congestion window says: a lost chunk, a new one if the
//   windows allow, or the next chunk in flight. From the second expiry in a row on, or when
//   nothing new can go, the first probe is the chunk at the receiver's `next` instead (a
//   receiver out of room drops what it cannot write at once, so only that chunk is sure to move
//   it); a first expiry most often means a late acknowledgement, and new chunks resend nothing
//   (TCP's tail loss probe likewise sends a new segment when it can, RFC 8985 7.3).
//   Before the welcome it sends the hello again.
// - Congestion (RFC 9002 7, RFC 9438, congestion.h): a window in bytes; a loss is one congestion
//   event per recovery period; persistent congestion (7.6: chunks lost over more than
//   3 x (smoothed_rtt + max(4 rttvar, kGranularity)) with none acknowledged between, after the
//   first round-trip sample) brings it to the minimum window, then slow start.
// - Pacing (RFC 9002 7.7, pacer.h): a datagram leaves when the pacer allows; the step says when.
// - Path MTU (RFC 8899, path_mtu.h): probes are data datagrams under a token the receiver does
//   not know (the current token with bit 0 flipped and the probe's size above it), padded to the
//   size tried; the reset that answers one names its token, so its size. They count neither as
//   data nor in the congestion window (RFC 8899 4.4: their loss is no sign of congestion).
//   After a black hole, chunks already cut larger than the path's size go with fragmentation
//   allowed.
// - Reset naming the current token: the receiver forgot the stream; hello again from the first
//   chunk not acknowledged, and send everything after it again, from the initial window.
// - Datagrams of other streams or tokens, and anything that is not a numbered datagram, are
//   ignored.
// - End: done when the receiver's `next` passes the last chunk, i.e. it wrote the whole input.
// - Silence: like the original format's sender, a notice once after notice_after without an
//   acknowledgement (welcomed() then says whether any receiver ever answered: one that speaks
//   only the original format never answers), and give_up after give_up_after; without
//   give_up_after it keeps trying for ever. The keyed mode alone ends unanswered after
//   unanswered_after without a welcome.
//
// Memory: the chunks not yet acknowledged, at most min(-W, the receiver's window) +
// kNumberedUnsentAhead of the path's datagram size each; the ring grows as the windows do.
#pragma once

#include "congestion.h"
#include "numbered_wire.h"
#include "pacer.h"
#include "path_mtu.h"
#include "rtt_estimator.h"
#include "sender.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// -W's largest value and its default: the window field's. The congestion window and the
// receiver's window decide what is in flight; -W only bounds them.
inline constexpr uint16_t NUMBERED_MAX_WINDOW = 65535;
// UDP payload that an Ethernet path (MTU 1500) carries without fragments, over IPv4 (20-byte IP
// header, 8-byte UDP header) and IPv6 (40-byte header).
inline constexpr std::size_t NUMBERED_ETHERNET_DATAGRAM_V4 = 1472;
inline constexpr std::size_t NUMBERED_ETHERNET_DATAGRAM_V6 = 1452;
// The probe timeout never backs off past this (unless one round trip is longer): a receiver that
// comes back is found within a second, and a datagram a second floods nothing.
inline constexpr std::chrono::milliseconds NUMBERED_PTO_CEILING{1000};
// The keyed mode's time without a welcome before it gives up: a keyed receiver never answers a
// sender it does not list.
inline constexpr std::chrono::seconds NUMBERED_UNANSWERED_AFTER{3};
// Chunks taken from the input before they are sent: enough to fill a batch of the loop's sends
// (SENDER_BATCH), so that a turn of the loop, not an acknowledgement, is what a batch waits for;
// few enough that chunks are cut to the path's datagram size of the moment.
inline constexpr std::size_t kNumberedUnsentAhead = 64;
// RFC 9002 6.1.1.
inline constexpr uint64_t kPacketThreshold = 3;

struct numbered_sender_limits {
    uint16_t window = NUMBERED_MAX_WINDOW;  // -W: chunks in flight at most, 1 to NUMBERED_MAX_WINDOW
    // The datagram size data starts with, and the largest a probe tries (RFC 8899's BASE_PLPMTU
    // and MAX_PLPMTU), both at most NUMBERED_MAX_DATAGRAM: the loop takes them from the socket.
    std::size_t datagram_size = NUMBERED_ETHERNET_DATAGRAM_V4;
    std::size_t max_datagram_size = NUMBERED_ETHERNET_DATAGRAM_V4;
    cv_clock::duration notice_after = CV_NOTICE_AFTER;
    std::optional<cv_clock::duration> give_up_after{};  // never when empty
    // The keyed mode only: unanswered when no welcome came in this long (a keyed receiver says
    // nothing to a sender it does not list). Empty: keep trying, as the numbered format does.
    std::optional<cv_clock::duration> unanswered_after{};
};

enum class numbered_sender_do {
    send,        // send the datagram written to the buffer, then ask again
    wait,        // wait for a datagram at most `wait` (for ever when empty), then ask again
    done,        // the receiver has written the whole input
    give_up,     // give_up_after ran out without an acknowledgement
    unanswered,  // unanswered_after ran out without a welcome
};

struct numbered_sender_action {
    numbered_sender_do what = numbered_sender_do::wait;
    std::size_t length = 0;  // send: bytes written to the buffer
    bool fragment = false;   // send: larger than the path now carries
    // wait: rounded up to a microsecond, never wakes early. Pacing needs waits shorter than a
    // millisecond: a datagram of 1472 bytes leaves every 29 us at 50 MB/s.
    std::optional<std::chrono::microseconds> wait{};
    bool notice = false;  // say, once per run, that the receiver is silent
};

class numbered_sender {
public:
    // `stream`: this run's random identity, not 0.
    numbered_sender(uint64_t stream, const numbered_sender_limits& limits);

    // True while the input has not ended and there is room for one more chunk.
    bool wants_input() const;
    // The input gave `length` bytes at `data`; the step takes as many as fit the path's datagram
    // (copied) and returns how many. Only when wants_input().
    std::size_t add_chunk(const unsigned char* data, std::size_t length);
    // The most bytes add_chunk() takes now: a chunk fits the path's datagram.
    std::size_t chunk_room() const { return pmtu_.size() - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE; }
    // The input has ended. Only when wants_input().
    void end_input();
    // The input has nothing ready now: the newest chunk may go without knowing what follows.
    void input_idle() { input_idle_ = true; }

    // What to do at `now`. For send, the datagram is in `out` (room for NUMBERED_MAX_DATAGRAM
    // bytes), and it counts as sent at `now`.
    numbered_sender_action next(cv_clock::time_point now, unsigned char* out);
    // A datagram of `length` bytes came from the receiver at `now`.
    void received(const void* bytes, std::size_t length, cv_clock::time_point now);

    const sender_totals& totals() const { return totals_; }
    // Whether a receiver ever welcomed this stream.
    bool welcomed() const { return welcomed_; }
    // For tests and the summary.
    const rtt_estimator& rtt() const { return rtt_; }
    const congestion_controller& congestion() const { return cc_; }
    std::size_t datagram_size() const { return pmtu_.size(); }
    // The probe timeout as it stands, backoff included.
    cv_clock::duration pto() const;

private:
    enum class chunk_state : uint8_t { unsent, in_flight, lost, held };
    struct chunk {
        chunk_state state = chunk_state::unsent;
        bool resent = false;  // sent more than once: no round-trip sample (Karn)
        uint16_t length = 0;
        uint64_t packet = 0;  // the packet number of its last transmission
        cv_clock::time_point sent_at{};
        std::vector<unsigned char> bytes;
        std::size_t datagram() const { return NUMBERED_DATA_HEADER + length + NUMBERED_CHECK_SIZE; }
    };

    chunk& at(uint64_t number) { return ring_[number % ring_.size()]; }
    const chunk& at(uint64_t number) const { return ring_[number % ring_.size()]; }
    bool finished() const { return last_ && base_ > *last_; }
    uint64_t send_limit() const;  // chunks below this number lie within both windows
    std::size_t ring_room() const;
    void grow_ring();

    std::size_t write_hello(unsigned char* out) const;
    std::size_t write_data(uint64_t number, unsigned char* out);
    std::size_t write_probe(std::size_t size, unsigned char* out) const;
    uint64_t probe_token(std::size_t size) const;
    void take_ack(const numbered_datagram& ack, cv_clock::time_point now);
    void take_ranges(const numbered_datagram& ranges, cv_clock::time_point now);
    // Chunk `n` was sent and no acknowledgement covered it yet (in flight, or declared lost).
    bool unacknowledged(uint64_t n) const;
    // The receiver wrote every chunk below `next` and holds those in `newly` (in flight or lost
    // until now).
    void take_acknowledged(uint64_t next, const std::vector<uint64_t>& newly, cv_clock::time_point now);
    void take_welcome(const numbered_datagram& welcome, cv_clock::time_point now);
    void take_reset(const numbered_datagram& reset);
    void acknowledge_below(uint64_t number);  // the receiver wrote every chunk below `number`
    void detect_and_remove_lost_packets(cv_clock::time_point now, const std::vector<cv_clock::time_point>& acked);
    bool persistent_congestion(std::vector<cv_clock::time_point> lost, std::vector<cv_clock::time_point> acked) const;
    void on_loss_detection_timeout(cv_clock::time_point now);
    std::optional<cv_clock::time_point> loss_detection_timer() const;
    void progress(cv_clock::time_point now);
    void pace();
    // The next chunk to go: lost ones first, then new ones within both windows; for a probe, else
    // the oldest in flight. Empty when none.
    std::optional<uint64_t> next_chunk(cv_clock::time_point now, bool probe) const;
    std::optional<std::chrono::microseconds> until_due(cv_clock::time_point now) const;

    uint64_t stream_;
    numbered_sender_limits limits_;
    std::vector<chunk> ring_;  // chunk n in slot n % size; numbers base_ to added_ - 1

    bool welcomed_ = false;  // a welcome has come (ever): the receiver speaks the format
    bool handshaking_ = true;
    bool hello_due_ = true;
    bool hello_resent_ = false;
    cv_clock::time_point hello_sent_{};
    uint64_t token_ = 0;
    uint16_t receiver_window_ = 1;

    uint64_t base_ = 0;           // the receiver's `next`: every chunk below it is written
    uint64_t added_ = 0;          // chunks taken from the input
    uint64_t next_unsent_ = 0;    // every chunk below it has been sent at least once
    uint64_t described_end_ = 0;  // ranges described every chunk below it
    std::optional<uint64_t> last_;
    bool input_ended_ = false;
    bool input_idle_ = false;

    rtt_estimator rtt_;
    congestion_controller cc_;
    pacer pacer_;
    path_mtu pmtu_;
    uint64_t packets_ = 0;                       // data datagrams sent: the last packet number
    std::optional<uint64_t> largest_acked_;      // packet number
    cv_clock::time_point last_acked_sent_at_{};  // the latest send time of a chunk acknowledged
    std::optional<cv_clock::time_point> first_rtt_sample_;
    std::set<uint64_t> lost_;  // chunks to send again
    std::optional<cv_clock::time_point> loss_time_;
    cv_clock::time_point last_sent_{};  // the last ack-eliciting datagram
    int pto_count_ = 0;
    int pto_probes_ = 0;  // probes the last expiry still has to send
    std::optional<cv_clock::time_point> pace_due_;

    std::optional<cv_clock::time_point> waiting_since_;  // something outstanding, no answer since
    bool started_ = false;
    bool noticed_ = false;
    sender_totals totals_;
};
