// The keyed layers of both sides around the unchanged numbered steps, in memory on a made-up
// clock, with an adversary on the path: what gets written, and what the wire shows.
#include "keyed_receiver.h"
#include "keyed_sender.h"
#include "numbered_sender.h"
#include "numbered_streams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using datagram = std::string;

// The address is built as IPv4 and copied into a sockaddr_storage because cv_sender_address()
// takes the general structure together with the length actually used. `ip` must be dotted IPv4
// text.
sender_address address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return cv_sender_address(s, sizeof a);
}

const unsigned char* bytes_of(const datagram& d) { return reinterpret_cast<const unsigned char*>(d.data()); }

// One receiver: its keys, its list, what it wrote under each sender's name.
struct receiver_side {
    // `hellos_per_second` goes straight to the keyed layer; with 0, even the first hello is over
    // the limit and has to bring a cookie.
    explicit receiver_side(const noise::keypair& self, sender_list list, std::size_t hellos_per_second = 256)
        : keys(self, std::move(list), hellos_per_second) {}

    // Takes one datagram; returns its reply ("" for none).
    datagram take(const sender_address& from, const datagram& d, numbered_clock::time_point now) {
        const keyed_opened& o = keys.open(from, d.data(), d.size(), now);
        // The keyed layer answers this one by itself, as with a cookie or a reset, so neither the
        // numbered step nor `written` is touched.
        if (o.what == keyed_outcome::reply)
            return datagram(reinterpret_cast<const char*>(o.reply.data()), o.reply_length);
        if (o.what != keyed_outcome::numbered) return {};
        // Only what opened under a session gets this far, so the numbered step sees plain bytes
        // and never a sealed datagram.
        const numbered_receiver_action* a = streams.step(from, o.plain.data(), o.plain_length, o.plain.size(), now);
        if (a == nullptr) return {};
        // The name comes from open(), not from the address, so one sender using two addresses adds
        // to a single string.
        for (const numbered_write& w : a->writes)
            written[*o.name].append(reinterpret_cast<const char*>(w.data), w.length);
        unsigned char out[KEYED_MAX_CONTROL];
        // seal() is given neither an address nor a session here, so it directly follows the open()
        // of the datagram being answered, with no other open() in between.
        const std::size_t n = keys.seal(a->reply.data(), a->reply_length, out);
        return datagram(reinterpret_cast<const char*>(out), n);
    }

    keyed_receiver keys;
    numbered_streams streams{7};
    // An entry appears at the first write or at the first lookup with []. A test that expects this
    // map to be empty must therefore not index it beforehand.
    std::map<std::string, std::string> written;
};

// One run of corvel: the numbered step and its keyed layer.
struct sender_side {
    sender_side(const noise::keypair& self, const noise::key& receiver, uint64_t stream = 0x1234)
        : step(stream, limits()), keys(self, receiver) {}
    // Static because the constructor calls it while `step`, the first member, is still being
    // built.
    static numbered_sender_limits limits() {
        numbered_sender_limits l;
        l.give_up_after = 30s;
        l.unanswered_after = NUMBERED_UNANSWERED_AFTER;  // as corvel -k sets it
        return l;
    }
    numbered_sender step;
    keyed_sender keys;
};

// The path between them: every datagram from the sender passes `on_path`, which may change it
// ("" drops it) and sees it as it was sent.
struct path {
    std::function<datagram(const datagram&)> on_path = [](const datagram& d) { return d; };
    std::vector<datagram> sent;  // by the sender, as sent
    std::vector<datagram> replies;
};

// Runs the sender against the receiver in lockstep: each datagram is taken and answered before the
// next is made. Returns the first action that is neither send nor wait, such as done or
// unanswered.
numbered_sender_do transfer(sender_side& s, receiver_side& r, const std::string& input, path& p,
                            const sender_address& from = address("192.0.2.7", 40000)) {
    // The clock is shared by all calls and only moves forward, so a later transfer starts at the
    // time the previous one reached. Tests that call take() themselves pass {}, the instant this
    // clock began at.
    static cv_clock::time_point now{};
    std::size_t offset = 0;
    unsigned char plain[NUMBERED_MAX_DATAGRAM], sealed[NUMBERED_MAX_DATAGRAM], opened[NUMBERED_MAX_CONTROL];
    for (int turns = 0; turns < 100000; ++turns) {
        // Feeds the step until it wants no more. add_chunk() says how many bytes it took, and the
        // offset moves by that much; at the end of the input, at once if it is empty, end_input()
        // is called and the loop is left.
        while (s.step.wants_input()) {
            if (offset == input.size()) {
                s.step.end_input();
                break;
            }
            offset += s.step.add_chunk(bytes_of(input) + offset, input.size() - offset);
        }
        const numbered_sender_action a = s.step.next(now, plain);
        if (a.what == numbered_sender_do::send) {
            const std::size_t n = s.keys.seal(plain, a.length, sealed, now);
            // Nothing to put on the wire this time: the step is asked again, without the clock
            // moving.
            if (n == 0) continue;
            const datagram d(reinterpret_cast<const char*>(sealed), n);
            // This may be a hello in place of the numbered datagram, since seal() is the only
            // source of what the sender sends. It is recorded before on_path can change it.
            p.sent.push_back(d);
            const datagram reply = r.take(from, p.on_path(d), now);
            if (reply.empty()) continue;
            p.replies.push_back(reply);
            // When open() gives 0, the numbered step hears nothing of the reply and goes by its
            // own timing.
            if (std::size_t m = s.keys.open(bytes_of(reply), reply.size(), opened, now))
                s.step.received(opened, m, now);
            continue;
        }
        if (a.what != numbered_sender_do::wait) return a.what;
        // Time passes only here. The wait is at least 1 ms, so a wait of 0 cannot hold the loop at
        // the same instant: 0 becomes 1 ms, 250 ms stays 250 ms, and no stated wait counts as 10
        // ms.
        now += a.wait ? std::max<cv_clock::duration>(*a.wait, 1ms) : 10ms;
    }
    // The turns ran out. This is neither done nor unanswered, so a test expecting one of those
    // fails instead of hanging.
    return numbered_sender_do::wait;
}

std::string text(std::size_t length) {
    std::string t;
    for (std::size_t i = 0; t.size() < length; ++i) t += "line " + std::to_string(i) + " of the keyed test\n";
    t.resize(length);
    return t;
}

// Both key pairs are new for each test, and only `sender_key` is on the list, as web-1.
struct keyed_pair : ::testing::Test {
    noise::keypair sender_key = noise::generate_keypair();
    noise::keypair receiver_key = noise::generate_keypair();
    sender_list list() const { return {{{"web-1", sender_key.public_key}}}; }
};

TEST_F(keyed_pair, AWholeInputArrivesUnderTheSendersNameAndNeverInClear) {
    receiver_side r(receiver_key, list());
    sender_side s(sender_key, receiver_key.public_key);
    path p;
    const std::string input = text(200000);
    ASSERT_EQ(transfer(s, r, input, p), numbered_sender_do::done);
    EXPECT_EQ(r.written["web-1"], input);
    for (const auto* seen : {&p.sent, &p.replies}) {
        for (const datagram& d : *seen) {
            // The phrase stands in every full line of the input, so a datagram with one such line
            // in clear would be caught.
            EXPECT_EQ(d.find("of the keyed test"), std::string::npos);
            EXPECT_EQ(d[6], KEYED_CHECK);
        }
    }
}

TEST_F(keyed_pair, ReplayedDatagramsOfAnOldStreamWriteNothing) {
    receiver_side r(receiver_key, list());
    sender_side first(sender_key, receiver_key.public_key, 1);
    path p;
    ASSERT_EQ(transfer(first, r, text(50000), p), numbered_sender_do::done);
    const std::string before = r.written["web-1"];
    // Every datagram again, in order and backwards, to the same receiver and to one restarted.
    receiver_side restarted(receiver_key, list());
    // `r` took the stream when it was first sent, while `restarted` has the same keys and list but
    // has never seen a datagram. Old hellos are replayed along with the data.
    for (receiver_side* target : {&r, &restarted}) {
        for (const datagram& d : p.sent) target->take(address("192.0.2.7", 40000), d, {});
        for (auto d = p.sent.rbegin(); d != p.sent.rend(); ++d) target->take(address("198.51.100.1", 1), *d, {});
    }
    EXPECT_EQ(r.written["web-1"], before);
    EXPECT_TRUE(restarted.written.empty());
}

TEST_F(keyed_pair, AnAlteredByteAnywhereWritesNothing) {
    receiver_side r(receiver_key, list());
    sender_side s(sender_key, receiver_key.public_key);
    path p;
    // Each data datagram reaches the receiver first with one byte changed (a different byte each
    // time, walking through the whole datagram), then as sent.
    std::size_t which = 0;
    receiver_side* target = &r;
    p.on_path = [&](const datagram& d) {
        // Hellos pass untouched, so that a session comes about and there is data to alter.
        if (d[5] == static_cast<char>(keyed_type::data)) {
            datagram altered = d;
            altered[which++ % d.size()] ^= 0x20;
            const std::string before = target->written["web-1"];
            target->take(address("192.0.2.7", 40000), altered, {});
            // `which` has already moved on, hence the - 1 to name the byte that was changed.
            EXPECT_EQ(target->written["web-1"], before) << "byte " << (which - 1) % d.size();
        }
        // The true datagram follows its altered copy, so the complete input at the end also shows
        // that the copies did not break the session.
        return d;
    };
    const std::string input = text(100000);
    ASSERT_EQ(transfer(s, r, input, p), numbered_sender_do::done);
    EXPECT_EQ(r.written["web-1"], input);
}

TEST_F(keyed_pair, AnUnlistedSenderAndAnotherReceiversKeyGetNoAnswer) {
    const noise::keypair stranger = noise::generate_keypair();
    // First an unlisted key with the right receiver key, then the listed sender with a receiver
    // key that is not this receiver's.
    for (const auto& [who, to] :
         {std::pair{stranger, receiver_key.public_key}, std::pair{sender_key, noise::generate_keypair().public_key}}) {
        receiver_side r(receiver_key, list());
        sender_side s(who, to);
        path p;
        numbered_sender_limits l;
        EXPECT_EQ(transfer(s, r, "secret", p), numbered_sender_do::unanswered);
        EXPECT_TRUE(p.replies.empty());
        EXPECT_FALSE(s.keys.has_session());
        // Nothing but hellos went out, so the input never left the sender, not even sealed.
        for (const datagram& d : p.sent) EXPECT_EQ(d[5], static_cast<char>(keyed_type::hello));
        EXPECT_TRUE(r.written.empty());
        EXPECT_EQ(r.keys.sessions(), 0u);
    }
}

TEST_F(keyed_pair, UnderLoadAHelloNeedsTheCookieOfItsOwnAddress) {
    receiver_side r(receiver_key, list(), 0);  // every hello counts as one too many
    sender_side s(sender_key, receiver_key.public_key);
    path p;
    std::vector<datagram> hellos;
    p.on_path = [&](const datagram& d) {
        if (d[5] == static_cast<char>(keyed_type::hello)) hellos.push_back(d);
        return d;
    };
    const std::string input = text(20000);
    ASSERT_EQ(transfer(s, r, input, p), numbered_sender_do::done);
    EXPECT_EQ(r.written["web-1"], input);
    // One hello that is answered with a cookie, and at least one more that brings it back.
    ASSERT_GE(hellos.size(), 2u);
    EXPECT_EQ(p.replies.front()[5], static_cast<char>(keyed_type::cookie));
    EXPECT_EQ(p.replies.front().size(), KEYED_COOKIE);
    // The hello that carried the cookie, from another address, gets a cookie again, no welcome.
    const datagram reply = r.take(address("203.0.113.9", 5000), hellos.back(), {});
    EXPECT_EQ(reply[5], static_cast<char>(keyed_type::cookie));
    // A hello whose mac1 is wrong gets nothing at all.
    datagram forged = hellos.back();
    // One flipped bit in mac1. The address is the one the cookie was made for, so only mac1 can be
    // the reason for the silence.
    forged[KEYED_MAC1_AT] ^= 1;
    EXPECT_TRUE(r.take(address("192.0.2.7", 40000), forged, {}).empty());
}

TEST_F(keyed_pair, ASessionTheReceiverLacksGetsAResetAndTheSenderGoesOn) {
    receiver_side r(receiver_key, list());
    sender_side s(sender_key, receiver_key.public_key);
    path p;
    // The receiver restarts (forgets every session) after the 20th datagram.
    int seen = 0;
    std::optional<receiver_side> restarted;
    p.on_path = [&](const datagram& d) {
        // The swap happens before the 20th datagram is taken, so that one already meets a receiver
        // without its session. Only `keys` is replaced: `streams` and `written` stay, which lets
        // the numbered stream go on where it was.
        if (++seen == 20) r.keys = keyed_receiver(receiver_key, list());
        return d;
    };
    const std::string input = text(300000);
    ASSERT_EQ(transfer(s, r, input, p), numbered_sender_do::done);
    EXPECT_EQ(r.written["web-1"], input);
    EXPECT_GE(std::count_if(p.replies.begin(), p.replies.end(),
                            [](const datagram& d) { return d[5] == static_cast<char>(keyed_type::reset); }),
              1);
}

TEST_F(keyed_pair, ASenderTakenOffTheListIsCutOff) {
    receiver_side r(receiver_key, list());
    sender_side s(sender_key, receiver_key.public_key);
    path p;
    int seen = 0;
    p.on_path = [&](const datagram& d) {
        // The list is emptied in mid-transfer, before the 10th datagram is taken; the session
        // already open must end with it, not just new hellos be refused.
        if (++seen == 10) r.keys.set_senders({});
        return d;
    };
    EXPECT_NE(transfer(s, r, text(200000), p), numbered_sender_do::done);
    EXPECT_EQ(r.keys.sessions(), 0u);
    EXPECT_LT(r.written["web-1"].size(), 200000u);
}

}  // namespace
