// The Noise Protocol Framework (revision 34), as its sections 5 and 7 define it, for the
// protocols Noise_{NN,NNpsk0,IK,IKpsk2}_25519_ChaChaPoly_BLAKE2b. Every primitive comes from
// libsodium: X25519 (crypto_scalarmult), ChaCha20-Poly1305 IETF with the framework's nonce
// (32 zero bits, then the 64-bit counter little-endian), BLAKE2b-512 (crypto_generichash).
// Only the state machine, HMAC (RFC 2104 over BLAKE2b, as section 4.3 asks) and HKDF are here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace noise {

constexpr std::size_t dh_len = 32;
constexpr std::size_t hash_len = 64;
constexpr std::size_t key_len = 32;
constexpr std::size_t tag_len = 16;
constexpr std::size_t max_message = 65535;

using key = std::array<std::uint8_t, key_len>;
using digest = std::array<std::uint8_t, hash_len>;
using bytes = std::vector<std::uint8_t>;
using view = std::span<const std::uint8_t>;

// Calls sodium_init once; false when libsodium cannot start (no entropy source).
bool start_sodium();

struct keypair {
    key private_key{};
    key public_key{};
};
keypair generate_keypair();
keypair keypair_from_private(const key& private_key);
// DH(): false when the result is all zeros (a peer's low-order point), which libsodium refuses.
bool dh(const key& private_key, const key& public_key, key& shared);

// Section 5.1. A key of all zeros after InitializeKey(empty) is told apart by `has_key`.
class cipher_state {
public:
    void initialize_key(const key& k);
    void clear();
    bool has_key() const { return has_key_; }
    void set_nonce(std::uint64_t n) { nonce_ = n; }
    std::uint64_t nonce() const { return nonce_; }
    // Appends to `out`; false when the nonce is spent (2^64 - 1 is reserved). Without a key the
    // text passes unchanged.
    bool encrypt_with_ad(view ad, view plaintext, bytes& out);
    // Appends to `out`; false (and `out` unchanged, the nonce not advanced) on a failed tag.
    bool decrypt_with_ad(view ad, view ciphertext, bytes& out);
    // The same into `out`, which has room for the result (plaintext.size() + tag_len bytes, or
    // ciphertext.size() - tag_len); a transport message's buffer needs no copy.
    bool encrypt_with_ad(view ad, view plaintext, std::uint8_t* out);
    bool decrypt_with_ad(view ad, view ciphertext, std::uint8_t* out);

private:
    key key_{};
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

// Section 5.2.
class symmetric_state {
public:
    explicit symmetric_state(const std::string& protocol_name);
    void mix_key(view input_key_material);
    void mix_hash(view data);
    void mix_key_and_hash(view input_key_material);
    const digest& handshake_hash() const { return h_; }
    bool encrypt_and_hash(view plaintext, bytes& out);
    bool decrypt_and_hash(view ciphertext, bytes& out);
    bool has_key() const { return cipher_.has_key(); }
    // The first for the initiator's sending, the second for the responder's.
    std::pair<cipher_state, cipher_state> split() const;

private:
    cipher_state cipher_;
    digest ck_{};
    digest h_{};
};

enum class pattern { nn, nn_psk0, ik, ik_psk2 };
enum class token : std::uint8_t;
const char* pattern_name(pattern p);

struct handshake_config {
    pattern which = pattern::ik;
    bool initiator = true;
    bytes prologue;
    std::optional<keypair> static_key;  // s
    std::optional<key> remote_static;   // rs, known in advance (IK's initiator)
    std::optional<keypair> ephemeral;   // e: fixed only by tests; else generated
    std::optional<key> psk;
};

// Section 5.3. Messages are read and written in turn; after the pattern's last one `split`
// gives the transport keys.
class handshake_state {
public:
    explicit handshake_state(const handshake_config& config);
    // Appends the message to `out`; false when it is not this side's turn or a DH fails.
    bool write_message(view payload, bytes& out);
    // Appends the payload to `out`; false on a malformed or forged message (the state is then
    // unusable: start again).
    bool read_message(view message, bytes& out);
    bool finished() const;
    bool failed() const { return failed_; }
    const digest& handshake_hash() const { return symmetric_.handshake_hash(); }
    const std::optional<key>& remote_static() const { return rs_; }
    // {sending, receiving} for this side.
    std::pair<cipher_state, cipher_state> split() const;

private:
    bool write_token(token t, bytes& out);
    bool read_token(token t, view message, std::size_t& at);
    // The tokens that read and write alike, carrying no bytes: the DHs and psk.
    bool mix_token(token t);
    bool mix_dh(const std::optional<keypair>& mine, const std::optional<key>& theirs);

    symmetric_state symmetric_;
    pattern which_;
    bool initiator_;
    std::optional<keypair> s_;
    std::optional<keypair> e_;
    std::optional<key> rs_;
    std::optional<key> re_;
    std::optional<key> psk_;
    std::size_t next_message_ = 0;
    bool failed_ = false;
};

}  // namespace noise
