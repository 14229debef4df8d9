// The numbered sender's decisions, driven with a made-up receiver, network and clock.
#include "numbered_sender.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kStream = 0x5eed5eed5eed5eedu;
constexpr uint64_t kToken = 77;
// A full chunk's payload on an Ethernet path, the default.
constexpr std::size_t kPayload = NUMBERED_ETHERNET_DATAGRAM_V4 - NUMBERED_DATA_HEADER - NUMBERED_CHECK_SIZE;

std::vector<unsigned char> encode(const numbered_datagram& d) {
    std::vector<unsigned char> bytes(NUMBERED_MAX_DATAGRAM);
    bytes.resize(numbered_encode(d, bytes.data(), bytes.size()));
    return bytes;
}

numbered_datagram reply(numbered_type type, uint64_t number, uint16_t window = 256, uint64_t held = 0,
                        uint64_t token = kToken, uint64_t stream = kStream) {
    numbered_datagram d;
    d.type = type;
    d.stream = stream;
    d.token = type == numbered_type::reset || type == numbered_type::welcome || type == numbered_type::ack ? token : 0;
    d.number = type == numbered_type::reset ? 0 : number;
    d.window = type == numbered_type::reset ? 0 : window;
    d.held = held;
    return d;
}

// One step and its clock, with what it sent decoded.
class Numbered : public testing::Test {
protected:
    void make(numbered_sender_limits limits) { s.emplace(kStream, limits); }

    // Asks the step until it waits; returns what it sent on the way.
    std::vector<numbered_datagram> run() {
        std::vector<numbered_datagram> sent;
        for (;;) {
            last = s->next(now, out.data());
            notices += last.notice;
            if (last.what != numbered_sender_do::send) return sent;
            numbered_datagram d;
            EXPECT_TRUE(numbered_decode(out.data(), last.length, d));
            copies.emplace_back(out.begin(), out.begin() + static_cast<long>(last.length));
            d.payload = copies.back().data() + NUMBERED_DATA_HEADER;
            sent.push_back(d);
        }
    }
    void give(const numbered_datagram& d) {
        auto bytes = encode(d);
        s->received(bytes.data(), bytes.size(), now);
    }
    void input(const std::string& text) {
        ASSERT_TRUE(s->wants_input());
        s->add_chunk(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    // Hello answered; returns the data that follows.
    std::vector<numbered_datagram> welcome(uint64_t next = 0, uint16_t window = 256) {
        auto hello = run();
        EXPECT_EQ(hello.size(), 1u);
        give(reply(numbered_type::welcome, next, window));
        return run();
    }

    std::optional<numbered_sender> s{std::in_place, kStream, numbered_sender_limits{}};
    cv_clock::time_point now{};
    std::array<unsigned char, NUMBERED_MAX_DATAGRAM> out{};
    std::vector<std::vector<unsigned char>> copies;
    numbered_sender_action last;
    int notices = 0;
};

TEST_F(Numbered, HelloUntilWelcomeOnABackedOffTimer) {
    make({.window = 32});
    auto first = run();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, numbered_type::hello);
    EXPECT_EQ(first[0].stream, kStream);
    EXPECT_EQ(first[0].number, 0u);
    EXPECT_EQ(first[0].window, 32);
    // The probe timeout before any sample: kInitialRtt + 4 x kInitialRtt / 2.
    ASSERT_EQ(last.wait, std::chrono::milliseconds(300));
    // Data waits for the welcome; the hello goes again at each expiry, twice as late each time,
    // up to the ceiling.
    input("abc");
    s->end_input();
    for (auto gap : {300ms, 600ms, 1000ms, 1000ms}) {
        now += gap - 1ms;
        EXPECT_TRUE(run().empty());
        now += 1ms;
        auto again = run();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].type, numbered_type::hello);
    }
    // Welcomes of other streams change nothing; ours lets the data go, with its token.
    give(reply(numbered_type::welcome, 0, 256, 0, kToken, kStream + 1));
    EXPECT_TRUE(run().empty());
    give(reply(numbered_type::welcome, 0));
    auto data = run();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].type, numbered_type::data);
    EXPECT_EQ(data[0].token, kToken);
    EXPECT_EQ(data[0].flags, NUMBERED_FLAG_LAST);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data[0].payload), data[0].length), "abc");
    // A resent hello gives no round-trip sample (Karn).
    EXPECT_FALSE(s->rtt().sampled());
}

TEST_F(Numbered, TheLastFlagAndTheEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool idle_before_end;               // the input paused after its last chunk, so that chunk went unflagged
        std::vector<std::string> expected;  // payloads sent; the last one flagged
    };
    const std::string zeros("\0\0x\0", 4);
    const Case cases[] = {
        {"empty input", {}, false, {""}},
        {"end known in time", {"a", zeros}, false, {"a", zeros}},
        {"end after a pause", {"a", "b"}, true, {"a", "b", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make({});
        for (const auto& chunk : c.chunks) input(chunk);
        std::vector<numbered_datagram> sent;
        if (c.idle_before_end) {
            s->input_idle();
            sent = welcome();
            s->end_input();
            for (auto& d : run()) sent.push_back(d);
        } else {
            s->end_input();
            sent = welcome();
        }
        ASSERT_EQ(sent.size(), c.expected.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].number, i);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[i].payload), sent[i].length), c.expected[i]);
            EXPECT_EQ(sent[i].flags, i + 1 == sent.size() ? NUMBERED_FLAG_LAST : 0);
        }
        // Done only when the receiver's next passes the last chunk.
        give(reply(numbered_type::ack, sent.size() - 1));
        EXPECT_EQ(run().size(), 0u);
        EXPECT_NE(last.what, numbered_sender_do::done);
        give(reply(numbered_type::ack, sent.size()));
        run();
        EXPECT_EQ(last.what, numbered_sender_do::done);
    }
}

TEST_F(Numbered, TheNewestChunkWaitsForWhatFollows) {
    input("a");
    auto sent = welcome();
    EXPECT_TRUE(sent.empty()) << "sent before the input said whether more follows";
    input("b");
    sent = run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 0u);
    s->input_idle();
    sent = run();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, 1u);
    EXPECT_EQ(sent[0].flags, 0);
}

TEST_F(Numbered, NeverBeyondEitherWindow) {
    struct Case {
        uint16_t own;
        uint16_t receivers;
        std::size_t in_flight;
    };
    const Case cases[] = {{1, 256, 1}, {4, 256, 4}, {64, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "-W " << c.own << ", receiver " << c.receivers);
        make({.window = c.own});
        std::size_t taken = 0;
        for (; s->wants_input(); ++taken) input("x");
        EXPECT_EQ(taken, kNumberedUnsentAhead) << "reads too far ahead of what it sends";
        auto sent = welcome(0, c.receivers);
        ASSERT_EQ(sent.size(), c.in_flight);
        // Each chunk written lets one more go.
        give(reply(numbered_type::ack, 1, c.receivers));
        ASSERT_TRUE(s->wants_input());
        s->end_input();
        sent = run();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].number, c.in_flight);
    }
}

TEST_F(Numbered, IgnoresWhatIsNotForItsStreamAndToken) {
    for (int i = 0; i < 4; ++i) input("x");
    auto sent = welcome();
    ASSERT_EQ(sent.size(), 3u);
    const numbered_datagram strays[] = {
        reply(numbered_type::ack, 3, 256, 0, kToken + 1),           // another token
        reply(numbered_type::ack, 3, 256, 0, kToken, kStream + 1),  // another stream
        reply(numbered_type::ack, 9),                               // past what was sent
        reply(numbered_type::reset, 0, 0, 0, kToken + 1),           // another token's reset
        reply(numbered_type::welcome, 2),                           // a welcome, not asked for
    };
    for (const auto& stray : strays) give(stray);
    const unsigned char original_ack[8] = {3, 0, 2, 0, 8, 0, 0, 0};
    s->received(original_ack, sizeof original_ack, now);
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(s->totals().chunks, 0u);
    give(reply(numbered_type::ack, 3));
    EXPECT_EQ(s->totals().chunks, 3u);
}

TEST_F(Numbered, ResetMeansHelloFromTheFirstUnacknowledgedChunk) {
    for (int i = 0; i < 5; ++i) input(std::string(1, static_cast<char>('a' + i)));
    s->end_input();
    auto sent = welcome();
    ASSERT_EQ(sent.size(), 5u);
    give(reply(numbered_type::ack, 2, 256, 0b1));  // 0 and 1 written, 3 held
    give(reply(numbered_type::reset, 0));
    auto hello = run();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].type, numbered_type::hello);
    EXPECT_EQ(hello[0].number, 2u);
    // A welcome below it (a late copy of the first hello opened the stream at 0) is answered at
    // once with a hello naming chunk 2 again; no chunk below 2 is ever sent again.
    give(reply(numbered_type::welcome, 0, 256, 0, kToken + 5));
    hello = run();
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].type, numbered_type::hello);
    EXPECT_EQ(hello[0].number, 2u);
    // The restarted receiver held nothing: 2, 3 and 4 go again, under the new token.
    give(reply(numbered_type::welcome, 2, 256, 0, kToken + 5));
    auto again = run();
    ASSERT_EQ(again.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].number, 2 + i);
        EXPECT_EQ(again[i].token, kToken + 5);
    }
}

TEST_F(Numbered, SilentReceiver) {
    // No answer at all: keep trying for ever, say so once, and that the receiver never answered.
    make({});
    for (auto t = 0ms; t < 1h; t += 250ms) {
        now = cv_clock::time_point{} + t;
        run();
        ASSERT_EQ(last.what, numbered_sender_do::wait) << "at " << t.count() << " ms";
    }
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(s->welcomed());
    // With -w, give up once it runs out.
    make({.give_up_after = 10s});
    now = cv_clock::time_point{};
    run();
    now += 10s - 1ms;
    run();
    EXPECT_EQ(last.what, numbered_sender_do::wait);
    now += 1ms;
    run();
    EXPECT_EQ(last.what, numbered_sender_do::give_up);
    // Once welcomed, a receiver that goes quiet is still tried for ever.
    make({});
    input("x");
    s->end_input();
    welcome();
    EXPECT_TRUE(s->welcomed());
    now += 1h;
    run();
    EXPECT_EQ(last.what, numbered_sender_do::wait);
}

// A receiver as promised: it writes chunks in order, each once, holds a bounded number past the
// next one, acknowledges only what it wrote, and forgets everything when it restarts.
struct model_receiver {
    uint16_t window = 16;
    std::optional<uint64_t> token;
    uint64_t next = 0;
    std::map<uint64_t, std::string> held;
    std::string written;
    bool ended = false;
    uint64_t tokens = 100;

    std::vector<numbered_datagram> take(const numbered_datagram& d) {
        numbered_datagram answer;
        answer.stream = d.stream;
        if (d.type == numbered_type::hello) {
            if (!token) {
                token = ++tokens;
                next = std::max(next, d.number);  // what was written before a restart stays written
            }
            answer.type = numbered_type::welcome;
            answer.token = *token;
            answer.number = next;
            answer.window = window;
            return {answer};
        }
        if (!token || d.token != *token) {
            answer.type = numbered_type::reset;
            answer.token = d.token;
            return {answer};
        }
        if (d.number >= next && d.number <= next + window)
            held.emplace(d.number,
                         std::string(reinterpret_cast<const char*>(d.payload), d.length) +
                             (d.flags & NUMBERED_FLAG_LAST ? "$" : ""));
        for (auto it = held.find(next); it != held.end(); it = held.find(++next)) {
            written += it->second;
            held.erase(it);
        }
        answer.type = numbered_type::ack;
        answer.token = *token;
        answer.number = next;
        answer.window = window;
        for (const auto& [n, bytes] : held)
            if (n > next && n - next - 1 < 64) answer.held |= uint64_t{1} << (n - next - 1);
        return {answer};
    }
    void restart() {
        token.reset();
        held.clear();
    }
};

// Over a network that drops, copies, delays and reorders, with the receiver restarting now and
// then: whenever the step says done, the receiver has written the input exactly, and it says so.
TEST(NumberedDelivery, DoneMeansTheReceiverWroteTheWholeInput) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
        const int drop = static_cast<int>(seed % 4) * 10, copy = static_cast<int>(seed % 3) * 10;
        const bool restarts = seed % 5 == 0;
        const uint16_t window = static_cast<uint16_t>(1 + random() % 40);
        numbered_sender s(kStream, {.window = window});
        model_receiver r;
        r.window = static_cast<uint16_t>(1 + random() % 64);

        std::string input;
        std::vector<std::string> pieces(random() % 120);
        for (auto& piece : pieces) {
            piece.resize(random() % 3 == 0 ? random() % 5 : kPayload);
            for (auto& byte : piece) byte = static_cast<char>(random());
            input += piece;
        }
        std::size_t piece = 0;

        using arrival = std::pair<std::vector<unsigned char>, bool>;  // bytes, toward the receiver
        std::multimap<cv_clock::time_point, arrival> network;
        auto travel = [&](std::vector<unsigned char> bytes, bool to_receiver, cv_clock::time_point now) {
            if (chance(drop)) return;
            int copies = chance(copy) ? 2 : 1;
            for (int i = 0; i < copies; ++i)
                network.emplace(now + std::chrono::microseconds(5000 + random() % 15000), arrival{bytes, to_receiver});
        };

        cv_clock::time_point now{};
        std::array<unsigned char, NUMBERED_MAX_DATAGRAM> out{};
        bool done = false;
        for (int steps = 0; steps < 200000 && !done; ++steps) {
            while (s.wants_input() && random() % 4 != 0) {
                if (piece == pieces.size()) {
                    s.end_input();
                    break;
                }
                const auto& p = pieces[piece++];
                std::size_t take = s.add_chunk(reinterpret_cast<const unsigned char*>(p.data()), p.size());
                ASSERT_EQ(take, p.size());
            }
            if (s.wants_input()) s.input_idle();
            numbered_sender_action a = s.next(now, out.data());
            if (a.what == numbered_sender_do::done) {
                done = true;
                break;
            }
            ASSERT_EQ(a.what == numbered_sender_do::send || a.what == numbered_sender_do::wait, true);
            if (a.what == numbered_sender_do::send) {
                numbered_datagram d;
                ASSERT_TRUE(numbered_decode(out.data(), a.length, d));
                if (d.type == numbered_type::data) {
                    EXPECT_LT(d.number, r.next + window) << "beyond the sender's own window";
                }
                travel({out.begin(), out.begin() + static_cast<long>(a.length)}, true, now);
                continue;
            }
            cv_clock::time_point until = a.wait ? now + *a.wait : now + 1s;
            if (!network.empty() && network.begin()->first <= until) {
                auto [at, what] = *network.begin();
                network.erase(network.begin());
                now = std::max(now, at);
                if (what.second) {
                    if (restarts && chance(1)) r.restart();
                    numbered_datagram d;
                    ASSERT_TRUE(numbered_decode(what.first.data(), what.first.size(), d));
                    for (const auto& answer : r.take(d)) travel(encode(answer), false, now);
                } else {
                    s.received(what.first.data(), what.first.size(), now);
                }
            } else {
                now = until;
            }
        }
        ASSERT_TRUE(done) << "never finished; the receiver wrote " << r.written.size() << " bytes";
        EXPECT_EQ(r.written, input + "$") << "done, but the receiver wrote something else";
    }
}

}  // namespace
