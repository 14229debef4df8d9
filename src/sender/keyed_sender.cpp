/*
 * Translates between the numbered datagrams of the sender step and their encrypted form, one
 * datagram per call. Outgoing hellos build or reuse `pending_`; a welcome that decrypts turns it
 * into `session_`, which data and acknowledgements then need. Replies are rebuilt as numbered
 * datagrams with the session id as their token, the value the step compares later replies with. A
 * result of 0 means nothing to pass on, which covers refused input as well as a cookie that was
 * taken.
 */
#include "keyed_sender.h"

#include <sodium.h>

#include <cstring>

namespace {

// The -1 leaves out the string's terminating NUL. Noise mixes the prologue into the handshake
// hash, so both ends need identical bytes or the handshake fails.
noise::bytes prologue() { return noise::bytes(KEYED_PROLOGUE, KEYED_PROLOGUE + sizeof KEYED_PROLOGUE - 1); }

}  // namespace

keyed_sender::keyed_sender(const noise::keypair& self, const noise::key& receiver)
    : self_(self), receiver_(receiver), mac1_key_(keyed_mac1_key(receiver)), cookie_key_(keyed_cookie_key(receiver)) {
    noise::start_sodium();
}

std::size_t keyed_sender::seal(const unsigned char* plain, std::size_t length, unsigned char* out,
                               cv_clock::time_point now) {
    numbered_datagram d;
    if (!numbered_decode(plain, length, d)) return 0;
    if (d.type == numbered_type::hello) return seal_hello(d, out, now);
    if (d.type == numbered_type::data) return seal_data(d, out);
    return 0;
}

std::size_t keyed_sender::seal_hello(const numbered_datagram& d, unsigned char* out, cv_clock::time_point now) {
    // The step puts its oldest unacknowledged chunk in `number`, so progress between two hellos
    // starts a new handshake. So does a hello after a welcome, which empties `pending_`.
    if (!pending_ || pending_->stream != d.stream || pending_->first != d.number || pending_->window != d.window) {
        noise::handshake_config config;
        config.which = noise::pattern::ik;
        config.initiator = true;
        config.prologue = prologue();
        config.static_key = self_;
        config.remote_static = receiver_;
        // Built in a local and moved into `pending_` only when complete, so a failure below leaves
        // the previous hello usable.
        pending_hello hello{noise::handshake_state(config), {}, d.stream, d.number, d.window};
        std::array<unsigned char, KEYED_HANDSHAKE_PAYLOAD> payload{};
        keyed_put64(payload.data(), d.stream);
        keyed_put64(payload.data() + 8, d.number);
        keyed_put16(payload.data() + 16, d.window);
        noise::bytes message;
        if (!hello.state.write_message(payload, message) || message.size() != KEYED_HELLO_MESSAGE) return 0;
        keyed_prefix(hello.bytes.data(), keyed_type::hello);
        std::memcpy(hello.bytes.data() + KEYED_PREFIX, message.data(), message.size());
        // mac1 covers everything before its own place, so the prefix and the handshake message
        // must already be there.
        const keyed_mac mac1 = keyed_mac_of(mac1_key_.data(), mac1_key_.size(), hello.bytes.data(), KEYED_MAC1_AT);
        std::memcpy(hello.bytes.data() + KEYED_MAC1_AT, mac1.data(), mac1.size());
        pending_.emplace(std::move(hello));
    }
    std::memcpy(out, pending_->bytes.data(), KEYED_HELLO);
    // mac2 goes only into `out`, leaving the stored bytes the same for the next resend. It covers
    // mac1 too, and stays all zero without a current cookie: one taken at 0 s still serves at 119
    // s, but not at 120 s.
    keyed_mac mac2{};
    if (cookie_ && now - cookie_at_ < KEYED_COOKIE_LIFETIME)
        mac2 = keyed_mac_of(cookie_->data(), cookie_->size(), out, KEYED_MAC2_AT);
    std::memcpy(out + KEYED_MAC2_AT, mac2.data(), mac2.size());
    return KEYED_HELLO;
}

std::size_t keyed_sender::seal_data(const numbered_datagram& d, unsigned char* out) {
    if (!session_) return 0;
    keyed_prefix(out, keyed_type::data, d.flags);
    keyed_put64(out + 8, session_->id);
    keyed_put64(out + 16, d.number);
    // The nonce comes from the chunk number, not a running count, so chunks can be sealed out of
    // order or again. The header is authenticated with the payload and must be complete before
    // this.
    session_->send.set_nonce(d.number);
    if (!session_->send.encrypt_with_ad({out, KEYED_TRANSPORT_HEADER}, {d.payload, d.length},
                                        out + KEYED_TRANSPORT_HEADER)) {
        return 0;
    }
    return KEYED_DATA_OVERHEAD + d.length;
}

std::size_t keyed_sender::open(const unsigned char* bytes, std::size_t length, unsigned char* out,
                               cv_clock::time_point now) {
    // The handlers get no length and read at fixed offsets, so they depend on this check having
    // matched the length to the type.
    const std::optional<keyed_type> type = keyed_type_of(bytes, length);
    if (!type) return 0;
    switch (*type) {
    case keyed_type::welcome:
        return open_welcome(bytes, out);
    case keyed_type::ack:
        return open_ack(bytes, out);
    case keyed_type::reset: {
        // `session_` stays in place after a reset; the next welcome replaces it.
        if (!session_ || keyed_get64(bytes + KEYED_PREFIX) != session_->id) return 0;
        numbered_datagram reset;
        reset.type = numbered_type::reset;
        reset.stream = session_->stream;
        reset.token = session_->id;
        return numbered_encode(reset, out, NUMBERED_MAX_CONTROL);
    }
    case keyed_type::cookie: {
        if (!pending_) return 0;
        keyed_mac cookie;
        const unsigned char* nonce = bytes + KEYED_PREFIX;
        const unsigned char* sealed = nonce + KEYED_COOKIE_NONCE;
        // The latest hello's mac1 is the associated data, so a cookie sent for an earlier
        // handshake fails here and the stored one is kept.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                cookie.data(), nullptr, nullptr, sealed, KEYED_MAC + noise::tag_len,
                pending_->bytes.data() + KEYED_MAC1_AT, KEYED_MAC, nonce, cookie_key_.data()) != 0) {
            return 0;
        }
        cookie_ = cookie;
        cookie_at_ = now;
        return 0;
    }
    case keyed_type::hello:
    case keyed_type::data:
        return 0;
    }
    return 0;
}

std::size_t keyed_sender::open_welcome(const unsigned char* bytes, unsigned char* out) {
    if (!pending_) return 0;
    // Reading changes the handshake state; working on a copy lets a genuine welcome still be read
    // after a bad one.
    noise::handshake_state state = pending_->state;
    noise::bytes payload;
    if (!state.read_message({bytes + KEYED_PREFIX, KEYED_WELCOME_MESSAGE}, payload) || !state.finished() ||
        payload.size() != KEYED_HANDSHAKE_PAYLOAD || keyed_get16(payload.data() + 18) != 0) {
        return 0;
    }
    const uint64_t id = keyed_get64(payload.data());
    if (id == 0) return 0;
    auto [send, receive] = state.split();
    // Takes the stream from `pending_`, so it must come before the reset below. The replay window
    // starts empty, as counters belong to one session's keys.
    session_ = session{id, pending_->stream, send, receive, {}};
    pending_.reset();
    numbered_datagram welcome;
    welcome.type = numbered_type::welcome;
    welcome.stream = session_->stream;
    welcome.token = id;
    welcome.number = keyed_get64(payload.data() + 8);
    welcome.window = keyed_get16(payload.data() + 16);
    return numbered_encode(welcome, out, NUMBERED_MAX_CONTROL);
}

std::size_t keyed_sender::open_ack(const unsigned char* bytes, unsigned char* out) {
    if (!session_ || keyed_get64(bytes + KEYED_PREFIX) != session_->id) return 0;
    const uint64_t counter = keyed_get64(bytes + 16);
    if (!session_->acks.fresh(counter)) return 0;
    std::array<unsigned char, KEYED_ACK_PAYLOAD> payload;
    session_->receive.set_nonce(counter);
    if (!session_->receive.decrypt_with_ad({bytes, KEYED_TRANSPORT_HEADER},
                                           {bytes + KEYED_TRANSPORT_HEADER, KEYED_ACK - KEYED_TRANSPORT_HEADER},
                                           payload.data()) ||
        keyed_get16(payload.data() + 10) != 0) {
        return 0;
    }
    // Marked as seen only after decryption succeeds. If a forged datagram with counter 1000 were
    // marked earlier, the genuine acknowledgement 1000 would be dropped as a replay.
    session_->acks.take(counter);
    numbered_datagram ack;
    ack.type = numbered_type::ack;
    ack.stream = session_->stream;
    ack.token = session_->id;
    ack.number = keyed_get64(payload.data());
    ack.window = keyed_get16(payload.data() + 8);
    ack.held = keyed_get64(payload.data() + 12);
    return numbered_encode(ack, out, NUMBERED_MAX_CONTROL);
}
