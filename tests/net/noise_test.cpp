// The Noise state machine against the published vectors (cacophony's, for every pattern this
// project builds), then what the keyed mode relies on beyond them.
#include "noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json_reader.h"

namespace {

// Two digits make one byte, so "0aff" gives 10 and 255, and an empty string gives no bytes, which
// is how an empty payload or prologue comes through.
noise::bytes from_hex(const std::string& hex) {
    noise::bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A wrong length is reported but does not stop the test, so the copy is bounded by the shorter of
// the two, and bytes not given stay zero.
noise::key key_from_hex(const std::string& hex) {
    const noise::bytes b = from_hex(hex);
    noise::key k{};
    EXPECT_EQ(b.size(), k.size());
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
}

json::value load_vectors() {
    std::ifstream in(NOISE_VECTORS);
    std::stringstream text;
    text << in.rdbuf();
    // The reader looks into the temporary string, which lives until the end of this statement,
    // after `parse` has copied everything out. A file that cannot be opened leaves the text empty,
    // and `parse` then throws "end of text at 0".
    return json::reader(text.str()).parse();
}

// Compares whole protocol names, so a vector with another curve, cipher or hash gives nothing,
// just like one with another pattern, and the caller skips it.
std::optional<noise::pattern> pattern_of(const std::string& protocol) {
    for (auto p : {noise::pattern::nn, noise::pattern::nn_psk0, noise::pattern::ik, noise::pattern::ik_psk2}) {
        if (protocol == std::string("Noise_") + noise::pattern_name(p) + "_25519_ChaChaPoly_BLAKE2b") return p;
    }
    return std::nullopt;
}

noise::handshake_config side_config(const json::value& v, noise::pattern p, bool initiator) {
    const std::string side = initiator ? "init_" : "resp_";
    noise::handshake_config config;
    config.which = p;
    config.initiator = initiator;
    config.prologue = from_hex(v[side + "prologue"].text);
    // The ephemeral key comes from the vector, not from chance; only so can the messages equal the
    // published bytes.
    config.ephemeral = noise::keypair_from_private(key_from_hex(v[side + "ephemeral"].text));
    // Which of these three a vector has depends on its pattern and side, so each is set only if
    // present and otherwise left as the config has it.
    if (v.has(side + "static")) config.static_key = noise::keypair_from_private(key_from_hex(v[side + "static"].text));
    if (v.has(side + "remote_static")) config.remote_static = key_from_hex(v[side + "remote_static"].text);
    if (v.has(side + "psks")) config.psk = key_from_hex(v[side + "psks"].items.at(0).text);
    return config;
}

// Plays each vector's conversation in order between two real states. Even messages come from the
// initiator and odd ones from the responder, in the handshake and after it, and every message is
// compared both as sent and as read back.
TEST(NoiseVectors, EveryMessageAndTheHandshakeHashMatch) {
    const json::value all = load_vectors();
    int run = 0;
    for (const json::value& v : all["vectors"].items) {
        const std::string& protocol = v["protocol_name"].text;
        const auto p = pattern_of(protocol);
        if (!p) continue;
        SCOPED_TRACE(protocol);
        ++run;
        noise::handshake_state initiator(side_config(v, *p, true));
        noise::handshake_state responder(side_config(v, *p, false));
        noise::cipher_state sends[2], receives[2];  // [0] the initiator's, [1] the responder's
        const auto& messages = v["messages"].items;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            const noise::bytes payload = from_hex(messages[i]["payload"].text);
            const noise::bytes expected = from_hex(messages[i]["ciphertext"].text);
            noise::handshake_state& writer = i % 2 == 0 ? initiator : responder;
            noise::handshake_state& reader = i % 2 == 0 ? responder : initiator;
            noise::bytes wire, read;
            // Tested before the message is written, so the one that completes the handshake still
            // goes through the handshake states. The split happens once, right after it. In a
            // two-message pattern, messages 0 and 1 take this branch and message 2 is the first to
            // use the ciphers.
            if (!initiator.finished()) {
                ASSERT_TRUE(writer.write_message(payload, wire));
                ASSERT_TRUE(reader.read_message(wire, read));
                if (initiator.finished()) {
                    ASSERT_TRUE(responder.finished());
                    EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
                    EXPECT_EQ(noise::bytes(initiator.handshake_hash().begin(), initiator.handshake_hash().end()),
                              from_hex(v["handshake_hash"].text));
                    // Each side's `split` gives its own sending cipher first and its receiving one
                    // second, so `sends[0]` pairs with `receives[1]` and `sends[1]` with
                    // `receives[0]`.
                    std::tie(sends[0], receives[0]) = initiator.split();
                    std::tie(sends[1], receives[1]) = responder.split();
                }
            } else {
                // Message 2 has `from` 0: `sends[0]` seals it and `receives[1]` opens it.
                const std::size_t from = i % 2;
                ASSERT_TRUE(sends[from].encrypt_with_ad({}, payload, wire));
                ASSERT_TRUE(receives[1 - from].decrypt_with_ad({}, wire, read));
            }
            EXPECT_EQ(wire, expected);
            EXPECT_EQ(read, payload);
        }
    }
    // Without this count, a vector file with no matching protocol name would skip every vector and
    // still pass.
    EXPECT_EQ(run, 4);  // NN, NNpsk0, IK, IKpsk2
}

// Both key pairs are generated anew for each object, so no test depends on another's keys.
struct ik_pair {
    noise::keypair sender = noise::generate_keypair();
    noise::keypair receiver = noise::generate_keypair();
    // The receiver's key is a parameter so that a test can hand the initiator a wrong one. The
    // values are given by position and must follow the order of the fields in `handshake_config`.
    noise::handshake_config initiator_config(const noise::key& receiver_public) const {
        return {noise::pattern::ik, true, {}, sender, receiver_public, std::nullopt, std::nullopt};
    }
    // No remote static key is given: in IK the responder learns it from the first message.
    noise::handshake_config responder_config() const {
        return {noise::pattern::ik, false, {}, receiver, std::nullopt, std::nullopt, std::nullopt};
    }
};

TEST(NoiseHandshake, TheResponderLearnsTheInitiatorsKeyAndAnyAlteredByteFails) {
    ik_pair keys;
    noise::handshake_state initiator(keys.initiator_config(keys.receiver.public_key));
    noise::bytes hello, payload;
    ASSERT_TRUE(initiator.write_message(noise::bytes{1, 2, 3}, hello));
    for (std::size_t i = 0; i < hello.size(); ++i) {
        noise::bytes altered = hello;
        altered[i] ^= 0x01;
        // A new responder for every altered byte, because a failed read leaves a handshake state
        // failed, and later refusals would then prove nothing.
        noise::handshake_state responder(keys.responder_config());
        EXPECT_FALSE(responder.read_message(altered, payload)) << "byte " << i;
    }
    // The untouched message must be readable with the same keys, which shows that the refusals
    // above came from the flipped bit alone.
    noise::handshake_state responder(keys.responder_config());
    ASSERT_TRUE(responder.read_message(hello, payload));
    EXPECT_EQ(payload, (noise::bytes{1, 2, 3}));
    EXPECT_EQ(responder.remote_static(), keys.sender.public_key);
}

TEST(NoiseHandshake, AnInitiatorWithAnotherReceiversKeyIsNotRead) {
    ik_pair keys;
    noise::handshake_state initiator(keys.initiator_config(noise::generate_keypair().public_key));
    noise::bytes hello, payload;
    // Writing succeeds, as the initiator has no way to notice the wrong key; only the responder's
    // read can fail.
    ASSERT_TRUE(initiator.write_message({}, hello));
    noise::handshake_state responder(keys.responder_config());
    EXPECT_FALSE(responder.read_message(hello, payload));
    EXPECT_TRUE(responder.failed());
}

TEST(NoiseTransport, ExplicitNoncesDecryptInAnyOrderAndOnlyWithTheirOwnNumber) {
    ik_pair keys;
    noise::handshake_state initiator(keys.initiator_config(keys.receiver.public_key));
    noise::handshake_state responder(keys.responder_config());
    noise::bytes m1, m2, ignored;
    // IK is complete after these two messages, and `split` below needs both sides finished. `&&`
    // keeps each write before its read.
    ASSERT_TRUE(initiator.write_message({}, m1) && responder.read_message(m1, ignored));
    ASSERT_TRUE(responder.write_message({}, m2) && initiator.read_message(m2, ignored));
    auto [send, unused_receive] = initiator.split();
    auto [unused_send, receive] = responder.split();
    std::vector<noise::bytes> sealed(3);
    // `sealed[n]` is sealed under nonce n and holds the single byte n, so a mix-up shows in the
    // plain text.
    for (std::uint64_t n = 0; n < 3; ++n) {
        send.set_nonce(n);
        ASSERT_TRUE(send.encrypt_with_ad({}, noise::bytes{static_cast<std::uint8_t>(n)}, sealed[n]));
    }
    // Starting with 2 and going back to 0 and 1 shows that a receiver can open messages that
    // arrive late or out of order.
    for (std::uint64_t n : {2u, 0u, 1u}) {
        noise::bytes plain;
        receive.set_nonce(n);
        ASSERT_TRUE(receive.decrypt_with_ad({}, sealed[n], plain));
        EXPECT_EQ(plain, noise::bytes{static_cast<std::uint8_t>(n)});
    }
    noise::bytes plain;
    // Message 2 was opened under its own number above, so only the wrong nonce can make this fail.
    // `plain` is new and must still be empty: a failed read hands out no bytes.
    receive.set_nonce(1);
    EXPECT_FALSE(receive.decrypt_with_ad({}, sealed[2], plain));
    EXPECT_TRUE(plain.empty());
}

}  // namespace
