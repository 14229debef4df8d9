/*
 * Runs Noise handshakes for four patterns on top of libsodium and yields the two transport
 * ciphers. A handshake_state walks the token lists of its pattern, one list per message, and each
 * token feeds key material or public bytes into its symmetric_state. That keeps a chaining key and
 * a running transcript hash, and hands each new key to a cipher_state, which counts nonces. Both
 * sides must make the same mixes in the same order, since a difference shows only as a tag that
 * does not verify. The order of calls is construction, write_message and read_message in turn
 * until finished(), then split().
 */
#include "noise.h"

#include <sodium.h>

#include <cstring>

namespace noise {

// sodium_init returns 0 the first time, 1 when already done and -1 on failure, so only a negative
// value is a failure. The static local runs it once, even with several threads calling.
bool start_sodium() {
    static const bool started = sodium_init() >= 0;
    return started;
}

keypair generate_keypair() {
    start_sodium();
    keypair pair;
    // Any 32 random bytes serve as a private key, because X25519 clamps the scalar itself when
    // multiplying.
    randombytes_buf(pair.private_key.data(), pair.private_key.size());
    crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
    return pair;
}

keypair keypair_from_private(const key& private_key) {
    keypair pair;
    pair.private_key = private_key;
    crypto_scalarmult_base(pair.public_key.data(), private_key.data());
    return pair;
}

bool dh(const key& private_key, const key& public_key, key& shared) {
    // crypto_scalarmult reports failure when the result is all zeros, which a public key of low
    // order produces whatever the private key is. The caller must then drop `shared`.
    return crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) == 0;
}

namespace {

// HASH(): BLAKE2b with a 64-byte output over the concatenation of its parts.
digest hash_of(std::initializer_list<view> parts) {
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, hash_len);
    for (view part : parts) crypto_generichash_blake2b_update(&state, part.data(), part.size());
    digest out;
    crypto_generichash_blake2b_final(&state, out.data(), out.size());
    return out;
}

// HMAC-HASH (RFC 2104) with BLAKE2b's block of 128 bytes; keys are at most HASHLEN long here.
digest hmac(view hmac_key, std::initializer_list<view> text) {
    constexpr std::size_t block = 128;
    std::array<std::uint8_t, block> inner{};
    std::array<std::uint8_t, block> outer{};
    // A key shorter than the block keeps zeros behind it, as HMAC asks, so the arrays must be
    // zeroed before this copy and the XOR must cover all 128 bytes.
    std::memcpy(inner.data(), hmac_key.data(), hmac_key.size());
    std::memcpy(outer.data(), hmac_key.data(), hmac_key.size());
    for (std::size_t i = 0; i < block; ++i) {
        inner[i] ^= 0x36;
        outer[i] ^= 0x5c;
    }
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, hash_len);
    crypto_generichash_blake2b_update(&state, inner.data(), inner.size());
    for (view part : text) crypto_generichash_blake2b_update(&state, part.data(), part.size());
    digest inner_hash;
    crypto_generichash_blake2b_final(&state, inner_hash.data(), inner_hash.size());
    digest out = hash_of({outer, inner_hash});
    // The pads are the key XORed with a constant, so they are wiped like the key itself.
    sodium_memzero(inner.data(), inner.size());
    sodium_memzero(outer.data(), outer.size());
    return out;
}

// HKDF(chaining_key, input_key_material, 3), section 4.3; callers take two or three outputs.
std::array<digest, 3> hkdf(const digest& chaining_key, view input_key_material) {
    const digest temp_key = hmac(chaining_key, {input_key_material});
    const std::uint8_t one = 1, two = 2, three = 3;
    std::array<digest, 3> out;
    out[0] = hmac(temp_key, {view(&one, 1)});
    // Each output covers the one before it plus a counter byte. The third therefore never changes
    // the first two, and callers that need two can ignore it.
    out[1] = hmac(temp_key, {out[0], view(&two, 1)});
    out[2] = hmac(temp_key, {out[1], view(&three, 1)});
    return out;
}

// HASHLEN is 64: a key is an output's first 32 bytes.
key truncated(const digest& d) {
    key k;
    std::memcpy(k.data(), d.data(), k.size());
    return k;
}

// The ChaChaPoly nonce: 32 bits of zeros, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_bytes(std::uint64_t n) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> out{};
    // For n = 258 (0x0102), out[4] is 2, out[5] is 1 and the rest stay zero.
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// The highest counter value is never used for a message. Refusing it also keeps the increment from
// wrapping to 0 and repeating a nonce under the same key.
constexpr std::uint64_t reserved_nonce = ~std::uint64_t{0};

}  // namespace

void cipher_state::initialize_key(const key& k) {
    key_ = k;
    has_key_ = true;
    // The count may restart only because the key is new; setting the same key again would repeat
    // nonces.
    nonce_ = 0;
}

void cipher_state::clear() {
    sodium_memzero(key_.data(), key_.size());
    // From here on the cipher passes text through unchanged, as it does before its first key.
    has_key_ = false;
    nonce_ = 0;
}

// `out` needs room for the plaintext, plus tag_len more once a key is set. Without a key there is
// no tag and `ad` is ignored, which is how the early parts of a handshake travel in clear.
bool cipher_state::encrypt_with_ad(view ad, view plaintext, std::uint8_t* out) {
    if (!has_key_) {
        std::memmove(out, plaintext.data(), plaintext.size());
        return true;
    }
    if (nonce_ == reserved_nonce) return false;
    const auto n = nonce_bytes(nonce_);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                              nullptr, n.data(), key_.data());
    ++nonce_;
    return true;
}

bool cipher_state::decrypt_with_ad(view ad, view ciphertext, std::uint8_t* out) {
    if (!has_key_) {
        std::memmove(out, ciphertext.data(), ciphertext.size());
        return true;
    }
    if (nonce_ == reserved_nonce || ciphertext.size() < tag_len) return false;
    const auto n = nonce_bytes(nonce_);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), n.data(), key_.data()) != 0) {
        // The nonce stays where it was, so a forged message does not use up the number that the
        // genuine one needs.
        return false;
    }
    ++nonce_;
    return true;
}

bool cipher_state::encrypt_with_ad(view ad, view plaintext, bytes& out) {
    const std::size_t at = out.size();
    // Growing `out` can move its storage, so neither `ad` nor `plaintext` may be a view into it.
    out.resize(at + plaintext.size() + (has_key_ ? tag_len : 0));
    if (encrypt_with_ad(ad, plaintext, out.data() + at)) return true;
    out.resize(at);
    return false;
}

bool cipher_state::decrypt_with_ad(view ad, view ciphertext, bytes& out) {
    // Checked before the subtraction below, which would otherwise wrap around for a ciphertext
    // shorter than its tag.
    if (has_key_ && ciphertext.size() < tag_len) return false;
    const std::size_t at = out.size();
    out.resize(at + ciphertext.size() - (has_key_ ? tag_len : 0));
    if (decrypt_with_ad(ad, ciphertext, out.data() + at)) return true;
    out.resize(at);
    return false;
}

symmetric_state::symmetric_state(const std::string& protocol_name) {
    const view name(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
    // The longest name built here, "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2b", has 37 bytes, so the
    // names of this file take the copying branch.
    if (name.size() <= hash_len) {
        std::memcpy(h_.data(), name.data(), name.size());
    } else {
        h_ = hash_of({name});
    }
    ck_ = h_;
}

void symmetric_state::mix_key(view input_key_material) {
    const auto out = hkdf(ck_, input_key_material);
    ck_ = out[0];
    // The new key also sets the nonce back to 0, so each mix starts a fresh count on both sides.
    cipher_.initialize_key(truncated(out[1]));
}

void symmetric_state::mix_hash(view data) { h_ = hash_of({h_, data}); }

void symmetric_state::mix_key_and_hash(view input_key_material) {
    const auto out = hkdf(ck_, input_key_material);
    ck_ = out[0];
    mix_hash(out[1]);
    cipher_.initialize_key(truncated(out[2]));
}

bool symmetric_state::encrypt_and_hash(view plaintext, bytes& out) {
    const std::size_t at = out.size();
    if (!cipher_.encrypt_with_ad(h_, plaintext, out)) return false;
    // Only the bytes just appended are hashed, after the old hash has served as associated data.
    // The tag thus binds all that went before it.
    mix_hash(view(out).subspan(at));
    return true;
}

bool symmetric_state::decrypt_and_hash(view ciphertext, bytes& out) {
    if (!cipher_.decrypt_with_ad(h_, ciphertext, out)) return false;
    // The ciphertext is hashed, not the plaintext, to match what the sender mixed in. A failed tag
    // returns earlier and leaves the hash as it was.
    mix_hash(ciphertext);
    return true;
}

std::pair<cipher_state, cipher_state> symmetric_state::split() const {
    const auto out = hkdf(ck_, {});
    std::pair<cipher_state, cipher_state> pair;
    pair.first.initialize_key(truncated(out[0]));
    pair.second.initialize_key(truncated(out[1]));
    return pair;
}

// Only e and s put bytes into a message; the others just mix a secret into the keys.
enum class token : std::uint8_t { e, s, ee, es, se, ss, psk };

namespace {

struct pattern_spec {
    const char* name;
    bool responder_static_known;  // the pre-message "<- s"
    bool has_psk;
    std::vector<std::vector<token>> messages;
};

// Sections 7.4, 7.5 and 9.4.
const pattern_spec& spec_of(pattern p) {
    using enum token;
    static const pattern_spec nn{"NN", false, false, {{e}, {e, ee}}};
    static const pattern_spec nn_psk0{"NNpsk0", false, true, {{psk, e}, {e, ee}}};
    // With a 20-byte payload the first IK message is 32 (e) + 48 (s and its tag, as es has set a
    // key) + 36 (payload and tag) = 116 bytes; the second is 32 + 36 = 68.
    static const pattern_spec ik{"IK", true, false, {{e, es, s, ss}, {e, ee, se}}};
    static const pattern_spec ik_psk2{"IKpsk2", true, true, {{e, es, s, ss}, {e, ee, se, psk}}};
    switch (p) {
    case pattern::nn:
        return nn;
    case pattern::nn_psk0:
        return nn_psk0;
    case pattern::ik:
        return ik;
    case pattern::ik_psk2:
        return ik_psk2;
    }
    return nn;
}

std::string protocol_name(pattern p) { return std::string("Noise_") + spec_of(p).name + "_25519_ChaChaPoly_BLAKE2b"; }

}  // namespace

const char* pattern_name(pattern p) { return spec_of(p).name; }

handshake_state::handshake_state(const handshake_config& config)
    : symmetric_(protocol_name(config.which)),
      which_(config.which),
      initiator_(config.initiator),
      s_(config.static_key),
      e_(config.ephemeral),
      rs_(config.remote_static),
      psk_(config.psk) {
    // Prologues are never compared directly: if they differ, the first tag the peer checks fails.
    symmetric_.mix_hash(config.prologue);
    const pattern_spec& spec = spec_of(which_);
    if (spec.responder_static_known) {
        // The responder's static key, known to the initiator beforehand, is hashed by both sides.
        const std::optional<key> responder =
            initiator_ ? rs_ : (s_ ? std::optional<key>(s_->public_key) : std::nullopt);
        if (!responder) {
            failed_ = true;
            return;
        }
        symmetric_.mix_hash(*responder);
    }
    // mix_token dereferences psk_ unchecked and relies on this: a failed handshake neither writes
    // nor reads a message.
    if (spec.has_psk && !psk_) failed_ = true;
}

bool handshake_state::finished() const { return !failed_ && next_message_ == spec_of(which_).messages.size(); }

bool handshake_state::mix_dh(const std::optional<keypair>& mine, const std::optional<key>& theirs) {
    if (!mine || !theirs) return false;
    key shared;
    if (!dh(mine->private_key, *theirs, shared)) return false;
    symmetric_.mix_key(shared);
    sodium_memzero(shared.data(), shared.size());
    return true;
}

bool handshake_state::write_token(token t, bytes& out) {
    const bool psk_mode = spec_of(which_).has_psk;
    switch (t) {
    case token::e:
        // An ephemeral key from the configuration is used as given; otherwise one is made here and
        // kept for the later ee, es and se.
        if (!e_) e_ = generate_keypair();
        out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
        symmetric_.mix_hash(e_->public_key);
        // With a pre-shared key the ephemeral also enters the chaining key, so that the same psk
        // gives different encryption keys in each handshake.
        if (psk_mode) symmetric_.mix_key(e_->public_key);
        return true;
    case token::s:
        return s_ && symmetric_.encrypt_and_hash(s_->public_key, out);
    default:
        return mix_token(t);
    }
}

bool handshake_state::mix_token(token t) {
    switch (t) {
    // In es and se the initiator's key is named first.
    case token::ee:
        return mix_dh(e_, re_);
    case token::es:
        // Both sides reach the same secret: the initiator's ephemeral with the responder's static
        // key, or the responder's static key with the initiator's ephemeral.
        return initiator_ ? mix_dh(e_, rs_) : mix_dh(s_, re_);
    case token::se:
        return initiator_ ? mix_dh(s_, re_) : mix_dh(e_, rs_);
    case token::ss:
        return mix_dh(s_, rs_);
    case token::psk:
        symmetric_.mix_key_and_hash(*psk_);
        return true;
    case token::e:
    case token::s:
        break;
    }
    return false;
}

bool handshake_state::read_token(token t, view message, std::size_t& at) {
    const bool psk_mode = spec_of(which_).has_psk;
    switch (t) {
    case token::e: {
        // `at` never passes the end of the message, so this subtraction cannot wrap.
        if (message.size() - at < dh_len) return false;
        key re;
        std::memcpy(re.data(), message.data() + at, dh_len);
        at += dh_len;
        re_ = re;
        symmetric_.mix_hash(re);
        if (psk_mode) symmetric_.mix_key(re);
        return true;
    }
    case token::s: {
        const std::size_t len = dh_len + (symmetric_.has_key() ? tag_len : 0);
        if (message.size() - at < len) return false;
        bytes rs;
        if (!symmetric_.decrypt_and_hash(message.subspan(at, len), rs)) return false;
        at += len;
        key k;
        std::memcpy(k.data(), rs.data(), k.size());
        // The key is only a claim until ss or se is mixed in and a later tag holds, which takes
        // its private half.
        rs_ = k;
        return true;
    }
    default:
        return mix_token(t);
    }
}

// Messages alternate, the initiator's first: message i is the initiator's when i is even.
bool handshake_state::write_message(view payload, bytes& out) {
    const pattern_spec& spec = spec_of(which_);
    // A call out of turn is refused without setting failed_, so the handshake can still go on. At
    // message 0 the parity test is true, which lets only the initiator write.
    if (failed_ || next_message_ >= spec.messages.size() || (next_message_ % 2 == 0) != initiator_) return false;
    const std::size_t at = out.size();
    for (token t : spec.messages[next_message_]) {
        if (!write_token(t, out)) {
            // Tokens before this one have already changed the keys and the hash, so the message
            // cannot be tried again and the failure is final.
            failed_ = true;
            out.resize(at);
            return false;
        }
    }
    if (!symmetric_.encrypt_and_hash(payload, out) || out.size() - at > max_message) {
        failed_ = true;
        out.resize(at);
        return false;
    }
    ++next_message_;
    return true;
}

bool handshake_state::read_message(view message, bytes& out) {
    const pattern_spec& spec = spec_of(which_);
    if (failed_ || next_message_ >= spec.messages.size() || (next_message_ % 2 == 0) == initiator_ ||
        message.size() > max_message) {
        return false;
    }
    std::size_t at = 0;
    for (token t : spec.messages[next_message_]) {
        if (!read_token(t, message, at)) {
            // Final here too: after a bad message the reader needs a new handshake_state, even if
            // the genuine message follows. `out` is left as it was.
            failed_ = true;
            return false;
        }
    }
    if (!symmetric_.decrypt_and_hash(message.subspan(at), out)) {
        failed_ = true;
        return false;
    }
    ++next_message_;
    return true;
}

std::pair<cipher_state, cipher_state> handshake_state::split() const {
    auto pair = symmetric_.split();
    // After the swap `first` is the cipher for sending and `second` the one for receiving, on
    // either side. Call this only once finished() is true, as the chaining key still changes
    // before that.
    if (!initiator_) std::swap(pair.first, pair.second);
    return pair;
}

}  // namespace noise
