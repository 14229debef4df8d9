// The server's side of the keyed mode (docs/wire-format.md, "The keyed mode"): it opens each
// keyed datagram into the unkeyed numbered datagram the numbered receiver decides about, and
// seals that receiver's reply, so the numbered receiver runs unchanged. Pure apart from the
// random keys, session names and cookie secrets: the loop passes the time in.
//
//     keyed_receiver keys(own_keypair, senders);
//     const keyed_opened& o = keys.open(from, bytes, length, now);
//     if (o.what == keyed_outcome::reply) send o.reply;
//     if (o.what == keyed_outcome::numbered) {
//         a = streams.step(from, o.plain, o.plain_length, ...);  write a's writes to *o.name's output;
//         if (n = keys.seal(a->reply, a->reply_length, out)) send out;
//     }
//
// The rules:
//   - a hello whose mac1 is wrong is dropped before any DH. While more than `hellos_per_second`
//     hellos have come this second, a hello whose mac2 does not hold for its address's cookie
//     gets a cookie reply and nothing else;
//   - a hello that opens (IK's first message, for this receiver's key) from a listed sender
//     becomes an unkeyed hello for the stream derived from the sender's key and its stream; the
//     numbered receiver's welcome is sealed as IK's second message, a new session with fresh
//     keys. Each listed sender keeps its last KEYED_SESSIONS_PER_SENDER sessions;
//   - data opens under its session's keys with its chunk number as the nonce and becomes
//     unkeyed data of the session's stream; the numbered receiver's acknowledgement is sealed
//     under the session's keys with the session's next counter; its reset becomes a keyed reset;
//   - data of a session this receiver does not have gets a keyed reset (16 bytes, shorter than
//     any data): the sender then says hello again;
//   - anything else, and anything whose tag fails, gets nothing.
#pragma once

#include "keyed_wire.h"
#include "numbered_receiver.h"
#include "sender_address.h"
#include "sender_keys.h"

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

inline constexpr std::size_t KEYED_SESSIONS_PER_SENDER = 16;
inline constexpr std::size_t KEYED_HELLOS_PER_SECOND = 256;
// The cookie secret changes this often.
inline constexpr std::chrono::seconds KEYED_COOKIE_PERIOD{120};

enum class keyed_outcome {
    drop,      // nothing to do
    reply,     // send `reply` back: a cookie or a reset
    numbered,  // the numbered receiver decides about `plain`; seal its reply
};

struct keyed_opened {
    keyed_outcome what = keyed_outcome::drop;
    std::array<unsigned char, NUMBERED_MAX_DATAGRAM> plain{};
    std::size_t plain_length = 0;
    std::array<unsigned char, KEYED_COOKIE> reply{};
    std::size_t reply_length = 0;
    const std::string* name = nullptr;  // numbered: the sender's name in the list
};

class keyed_receiver {
public:
    keyed_receiver(const noise::keypair& self, sender_list senders,
                   std::size_t hellos_per_second = KEYED_HELLOS_PER_SECOND);

    // True when `bytes` begin as a keyed datagram does (check value 1), whatever their length.
    static bool is_keyed(const void* bytes, std::size_t length);

    // Opens a datagram from `from`. The result is valid until the next open().
    const keyed_opened& open(const sender_address& from, const void* bytes, std::size_t length,
                             numbered_clock::time_point now);
    // Seals the numbered receiver's reply to the datagram open() last made plain into `out`
    // (room for KEYED_MAX_CONTROL: a welcome, an acknowledgement or a reset); returns its length,
    // 0 for none.
    std::size_t seal(const unsigned char* reply, std::size_t length, unsigned char* out);

    // Takes a new list (SIGHUP): the sessions of senders it no longer lists, or lists with another
    // key, end at once.
    void set_senders(sender_list senders);
    // Forgets sessions silent for NUMBERED_LINGER.
    void expire(numbered_clock::time_point now);

    std::size_t sessions() const { return sessions_.size(); }

private:
    struct session {
        uint64_t id;
        std::string name;
        noise::key sender_key;
        uint64_t stream;          // the sender's
        uint64_t derived_stream;  // the numbered receiver's
        uint64_t token = 0;       // the numbered receiver's name for the stream
        noise::cipher_state send;
        noise::cipher_state receive;
        uint64_t acks_sent = 0;
        numbered_clock::time_point heard;
    };
    struct opened_hello {
        noise::handshake_state state;  // after IK's first message
        const known_sender* sender;
        uint64_t stream;
        uint64_t derived_stream;
        numbered_clock::time_point now;
    };

    void open_hello(const sender_address& from, const unsigned char* bytes, numbered_clock::time_point now);
    void open_data(const unsigned char* bytes, std::size_t length, numbered_clock::time_point now);
    std::size_t seal_welcome(const numbered_datagram& welcome, unsigned char* out);
    bool under_load(numbered_clock::time_point now);
    keyed_mac cookie_for(const sender_address& from, numbered_clock::time_point now);
    uint64_t fresh_session_id() const;
    void forget(uint64_t id);

    noise::keypair self_;
    sender_list senders_;
    std::size_t hellos_per_second_;
    noise::key mac1_key_;
    noise::key cookie_key_;
    keyed_opened opened_;
    std::array<unsigned char, NUMBERED_MAX_PAYLOAD> payload_;  // data's text, opened
    std::optional<opened_hello> hello_;
    session* current_ = nullptr;  // the session of the data open() last made plain
    std::unordered_map<uint64_t, session> sessions_;
    std::map<std::string, std::deque<uint64_t>> by_sender_;  // each sender's sessions, oldest first
    numbered_clock::time_point second_{};
    std::size_t hellos_this_second_ = 0;
    std::array<unsigned char, 32> cookie_secret_{};
    std::optional<numbered_clock::time_point> secret_made_;
};

// The numbered receiver's stream for a sender's stream: BLAKE2b-64 of the sender's key and the
// stream, never 0, so no sender reaches another's stream.
uint64_t keyed_derived_stream(const noise::key& sender, uint64_t stream);
