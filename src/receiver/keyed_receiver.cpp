/*
 * Acts as the answering side of a Noise IK handshake and translates between encrypted datagrams
 * and plain numbered ones. open leaves either a ready reply or a numbered datagram in opened_, and
 * keeps the pending handshake in hello_ or the session in current_; the seal that follows uses
 * that state, so the two calls belong together. A session exists only once seal_welcome has made
 * it. sessions_ and by_sender_ hold the same ids, and forget removes an id from both.
 */
#include "keyed_receiver.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

// Hashes the sender's key together with its stream number, so that two senders picking the same
// number still get different streams in the numbered receiver. A hash of 0 becomes 1, as
// open_hello treats stream 0 as invalid.
uint64_t keyed_derived_stream(const noise::key& sender, uint64_t stream) {
    std::array<unsigned char, noise::key_len + 8> input;
    std::memcpy(input.data(), sender.data(), sender.size());
    keyed_put64(input.data() + sender.size(), stream);
    std::array<unsigned char, 8> out;
    crypto_generichash_blake2b(out.data(), out.size(), input.data(), input.size(), nullptr, 0);
    const uint64_t derived = keyed_get64(out.data());
    return derived != 0 ? derived : 1;
}

keyed_receiver::keyed_receiver(const noise::keypair& self, sender_list senders, std::size_t hellos_per_second)
    : self_(self),
      senders_(std::move(senders)),
      hellos_per_second_(hellos_per_second),
      mac1_key_(keyed_mac1_key(self.public_key)),
      cookie_key_(keyed_cookie_key(self.public_key)) {
    noise::start_sodium();
}

bool keyed_receiver::is_keyed(const void* bytes, std::size_t length) {
    const auto* b = static_cast<const unsigned char*>(bytes);
    return length >= KEYED_PREFIX && std::memcmp(b, NUMBERED_MAGIC.data(), NUMBERED_MAGIC.size()) == 0 &&
        b[6] == KEYED_CHECK;
}

const keyed_opened& keyed_receiver::open(const sender_address& from, const void* bytes, std::size_t length,
                                         numbered_clock::time_point now) {
    // Clearing what the previous open left keeps seal from answering with another datagram's
    // handshake or session.
    opened_.what = keyed_outcome::drop;
    opened_.name = nullptr;
    hello_.reset();
    current_ = nullptr;
    const auto* b = static_cast<const unsigned char*>(bytes);
    const std::optional<keyed_type> type = keyed_type_of(b, length);
    if (type == keyed_type::hello) open_hello(from, b, now);
    if (type == keyed_type::data) open_data(b, length, now);
    return opened_;
}

bool keyed_receiver::under_load(numbered_clock::time_point now) {
    if (now - second_ >= std::chrono::seconds(1)) {
        second_ = now;
        hellos_this_second_ = 0;
    }
    // The call itself counts: with a limit of 2, the third hello within one window is the first to
    // report load.
    return ++hellos_this_second_ > hellos_per_second_;
}

keyed_mac keyed_receiver::cookie_for(const sender_address& from, numbered_clock::time_point now) {
    if (!secret_made_ || now - *secret_made_ >= KEYED_COOKIE_PERIOD) {
        // A cookie is recomputed from the address and this secret, so nothing is stored per
        // sender; a new secret ends the cookies made with the old one.
        randombytes_buf(cookie_secret_.data(), cookie_secret_.size());
        secret_made_ = now;
    }
    std::array<unsigned char, 24> address{};
    keyed_put16(address.data(), from.family);
    std::memcpy(address.data() + 2, &from.port, sizeof from.port);
    std::memcpy(address.data() + 4, from.bytes.data(), from.bytes.size());
    keyed_mac out = keyed_mac_of(cookie_secret_.data(), cookie_secret_.size(), address.data(), address.size());
    return out;
}

void keyed_receiver::open_hello(const sender_address& from, const unsigned char* bytes,
                                numbered_clock::time_point now) {
    // This cheap check comes before the public-key work of the handshake, and a hello that fails
    // it is not counted towards the load.
    const keyed_mac mac1 = keyed_mac_of(mac1_key_.data(), mac1_key_.size(), bytes, KEYED_MAC1_AT);
    if (sodium_memcmp(mac1.data(), bytes + KEYED_MAC1_AT, KEYED_MAC) != 0) return;
    if (under_load(now)) {
        const keyed_mac cookie = cookie_for(from, now);
        // Under load a hello must also carry a MAC keyed with the cookie for its address, which
        // shows that its sender receives there. Without it the answer is the cookie, and no
        // handshake is run.
        const keyed_mac mac2 = keyed_mac_of(cookie.data(), cookie.size(), bytes, KEYED_MAC2_AT);
        if (sodium_memcmp(mac2.data(), bytes + KEYED_MAC2_AT, KEYED_MAC) != 0) {
            unsigned char* out = opened_.reply.data();
            keyed_prefix(out, keyed_type::cookie);
            unsigned char* nonce = out + KEYED_PREFIX;
            randombytes_buf(nonce, KEYED_COOKIE_NONCE);
            // The hello's own mac1 is the associated data, which ties the cookie to that hello: it
            // opens only together with the mac1 that was sent.
            crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + KEYED_COOKIE_NONCE, nullptr, cookie.data(),
                                                       cookie.size(), bytes + KEYED_MAC1_AT, KEYED_MAC, nullptr, nonce,
                                                       cookie_key_.data());
            opened_.reply_length = KEYED_COOKIE;
            opened_.what = keyed_outcome::reply;
            return;
        }
    }
    noise::handshake_config config;
    config.which = noise::pattern::ik;
    config.initiator = false;
    config.prologue = noise::bytes(KEYED_PROLOGUE, KEYED_PROLOGUE + sizeof KEYED_PROLOGUE - 1);
    config.static_key = self_;
    noise::handshake_state state(config);
    noise::bytes payload;
    // The first IK message also carries the sender's static key, encrypted, which the lookup below
    // needs. The payload holds the stream at 0, the number at 8, the window at 16 and two bytes at
    // 18 that must be zero.
    if (!state.read_message({bytes + KEYED_PREFIX, KEYED_HELLO_MESSAGE}, payload) ||
        payload.size() != KEYED_HANDSHAKE_PAYLOAD || keyed_get16(payload.data() + 18) != 0) {
        return;
    }
    const known_sender* sender = senders_.find(*state.remote_static());
    const uint64_t stream = keyed_get64(payload.data());
    if (sender == nullptr || stream == 0) return;
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = keyed_derived_stream(sender->key, stream);
    hello.number = keyed_get64(payload.data() + 8);
    hello.window = keyed_get16(payload.data() + 16);
    opened_.plain_length = numbered_encode(hello, opened_.plain.data(), opened_.plain.size());
    opened_.name = &sender->name;
    opened_.what = keyed_outcome::numbered;
    // sender points into senders_, so this entry must not outlive that list; set_senders clears
    // it.
    hello_.emplace(opened_hello{std::move(state), sender, stream, hello.stream, now});
}

void keyed_receiver::open_data(const unsigned char* bytes, std::size_t length, numbered_clock::time_point now) {
    const uint64_t id = keyed_get64(bytes + KEYED_PREFIX);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) {
        // An unknown id, for example that of an expired session, is answered with an unencrypted
        // reset that echoes it.
        keyed_prefix(opened_.reply.data(), keyed_type::reset);
        keyed_put64(opened_.reply.data() + KEYED_PREFIX, id);
        opened_.reply_length = KEYED_RESET;
        opened_.what = keyed_outcome::reply;
        return;
    }
    session& s = found->second;
    const uint64_t chunk = keyed_get64(bytes + 16);
    const std::size_t payload_length = length - KEYED_DATA_OVERHEAD;
    unsigned char* payload = payload_.data();
    // The nonce is the chunk number from the datagram, so chunks decrypt in any order and a resent
    // one decrypts again.
    s.receive.set_nonce(chunk);
    if (!s.receive.decrypt_with_ad({bytes, KEYED_TRANSPORT_HEADER},
                                   {bytes + KEYED_TRANSPORT_HEADER, length - KEYED_TRANSPORT_HEADER}, payload)) {
        return;
    }
    numbered_datagram data;
    data.type = numbered_type::data;
    data.flags = bytes[7];
    data.stream = s.derived_stream;
    data.token = s.token;
    data.number = chunk;
    data.payload = payload;
    data.length = payload_length;
    opened_.plain_length = numbered_encode(data, opened_.plain.data(), opened_.plain.size());
    opened_.name = &s.name;
    opened_.what = keyed_outcome::numbered;
    // Reached only after decryption succeeded, so a datagram that merely names the id cannot keep
    // the session from expiring.
    s.heard = now;
    current_ = &s;
}

std::size_t keyed_receiver::seal(const unsigned char* reply, std::size_t length, unsigned char* out) {
    numbered_datagram d;
    if (length == 0 || !numbered_decode(reply, length, d)) return 0;
    if (d.type == numbered_type::welcome && hello_) return seal_welcome(d, out);
    // There is nothing to seal with: no data datagram was opened, or its session has been
    // forgotten since.
    if (current_ == nullptr) return 0;
    session& s = *current_;
    if (d.type == numbered_type::reset) {
        keyed_prefix(out, keyed_type::reset);
        keyed_put64(out + KEYED_PREFIX, s.id);
        return KEYED_RESET;
    }
    if (d.type != numbered_type::ack) return 0;
    keyed_prefix(out, keyed_type::ack);
    keyed_put64(out + KEYED_PREFIX, s.id);
    keyed_put64(out + 16, s.acks_sent);
    std::array<unsigned char, KEYED_ACK_PAYLOAD> payload{};
    keyed_put64(payload.data(), d.number);
    keyed_put16(payload.data() + 8, d.window);
    keyed_put64(payload.data() + 12, d.held);
    // The counter moves on even if encryption fails, since a nonce must not serve twice under one
    // key. The value was put into the datagram above, so the sender can use the same one.
    s.send.set_nonce(s.acks_sent++);
    if (!s.send.encrypt_with_ad({out, KEYED_TRANSPORT_HEADER}, payload, out + KEYED_TRANSPORT_HEADER)) return 0;
    return KEYED_ACK;
}

uint64_t keyed_receiver::fresh_session_id() const {
    uint64_t id = 0;
    while (id == 0 || sessions_.count(id) != 0) randombytes_buf(&id, sizeof id);
    return id;
}

std::size_t keyed_receiver::seal_welcome(const numbered_datagram& welcome, unsigned char* out) {
    opened_hello& h = *hello_;
    const uint64_t id = fresh_session_id();
    std::array<unsigned char, KEYED_HANDSHAKE_PAYLOAD> payload{};
    keyed_put64(payload.data(), id);
    keyed_put64(payload.data() + 8, welcome.number);
    keyed_put16(payload.data() + 16, welcome.window);
    noise::bytes message;
    if (!h.state.write_message(payload, message) || message.size() != KEYED_WELCOME_MESSAGE) return 0;
    keyed_prefix(out, keyed_type::welcome);
    std::memcpy(out + KEYED_PREFIX, message.data(), message.size());
    // IK has two messages, so once the welcome is written the handshake is complete and yields one
    // cipher per direction.
    auto [send, receive] = h.state.split();
    sessions_.emplace(
        id,
        session{id, h.sender->name, h.sender->key, h.stream, h.derived_stream, welcome.token, send, receive, 0, h.now});
    std::deque<uint64_t>& mine = by_sender_[h.sender->name];
    mine.push_back(id);
    // Ids are appended in order of creation, so the front is the sender's oldest session.
    if (mine.size() > KEYED_SESSIONS_PER_SENDER) forget(mine.front());
    hello_.reset();
    return KEYED_WELCOME;
}

// id is taken by value because seal_welcome passes mine.front(), an element that the erase below
// removes.
void keyed_receiver::forget(uint64_t id) {
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return;
    auto list = by_sender_.find(found->second.name);
    if (list != by_sender_.end()) {
        std::erase(list->second, id);
        if (list->second.empty()) by_sender_.erase(list);
    }
    // Otherwise a following seal would use a destroyed session.
    if (current_ == &found->second) current_ = nullptr;
    sessions_.erase(found);
}

void keyed_receiver::set_senders(sender_list senders) {
    senders_ = std::move(senders);
    hello_.reset();
    std::vector<uint64_t> ended;
    for (const auto& [id, s] : sessions_) {
        const known_sender* listed = senders_.find(s.sender_key);
        // A session survives only under the same key and name. Ids are collected first because
        // forget erases from the map being walked.
        if (listed == nullptr || listed->name != s.name) ended.push_back(id);
    }
    for (uint64_t id : ended) forget(id);
}

// Silence is counted from the hello until data arrives, then from the last chunk that decrypted.
void keyed_receiver::expire(numbered_clock::time_point now) {
    std::vector<uint64_t> silent;
    for (const auto& [id, s] : sessions_)
        if (now - s.heard >= NUMBERED_LINGER) silent.push_back(id);
    for (uint64_t id : silent) forget(id);
}
