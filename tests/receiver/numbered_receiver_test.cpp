#include "numbered_receiver.h"

#include "cvtest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using O = numbered_outcome;
using namespace std::chrono_literals;

const numbered_clock::time_point T0{};

sender_address address_of(uint16_t port) {
    sockaddr_in in = cvtest::loopback(port);
    sockaddr_storage a;
    std::memset(&a, 0x5A, sizeof a);  // past the sockaddr_in, whatever the stack held
    std::memcpy(&a, &in, sizeof in);
    return cv_sender_address(a, sizeof in);
}

numbered_datagram hello(uint64_t stream, uint64_t first) {
    numbered_datagram d;
    d.type = numbered_type::hello;
    d.stream = stream;
    d.number = first;
    d.window = 32;
    return d;
}

numbered_datagram chunk(uint64_t stream, uint64_t token, uint64_t number, const std::string& payload,
                        bool last = false) {
    numbered_datagram d;
    d.type = numbered_type::data;
    d.flags = last ? NUMBERED_FLAG_LAST : 0;
    d.stream = stream;
    d.token = token;
    d.number = number;
    d.payload = reinterpret_cast<const unsigned char*>(payload.data());
    d.length = payload.size();
    return d;
}

// The reply of an action, decoded; it must be a well-formed datagram.
numbered_datagram reply_of(const numbered_receiver_action& a) {
    numbered_datagram r;
    EXPECT_TRUE(numbered_decode(a.reply.data(), a.reply_length, r));
    return r;
}

std::string written(const numbered_receiver_action& a) {
    std::string out;
    for (const numbered_write& w : a.writes) out.append(reinterpret_cast<const char*>(w.data), w.length);
    return out;
}

// One receiver and the streams sent through it (from `from` unless told), with the output
// collected.
struct Fixture {
    numbered_receiver r{42};
    sender_address from = address_of(40001);
    std::string output;

    numbered_receiver_action send(const numbered_datagram& d, numbered_clock::time_point now = T0,
                                  const sender_address* who = nullptr) {
        numbered_receiver_action a = r.step(who ? *who : from, d, now);
        output += written(a);
        return a;
    }
    uint64_t open(uint64_t stream, uint64_t first = 0, const sender_address* who = nullptr,
                  numbered_clock::time_point now = T0) {
        numbered_receiver_action a = send(hello(stream, first), now, who);
        EXPECT_EQ(a.outcome, O::welcomed);
        return reply_of(a).token;
    }
};

}  // namespace

TEST(NumberedReceiver, HelloOpensAStreamAndAHelloAgainNamesTheSameOne) {
    Fixture f;
    numbered_receiver_action a = f.send(hello(7, 5));
    ASSERT_EQ(a.outcome, O::welcomed);
    numbered_datagram w = reply_of(a);
    EXPECT_EQ(w.type, numbered_type::welcome);
    EXPECT_EQ(w.stream, 7u);
    EXPECT_NE(w.token, 0u);
    EXPECT_EQ(w.number, 5u);
    EXPECT_EQ(w.window, f.r.window());

    ASSERT_EQ(f.send(chunk(7, w.token, 5, "abc")).outcome, O::written);
    numbered_receiver_action again = f.send(hello(7, 0));
    EXPECT_EQ(again.outcome, O::welcomed);
    EXPECT_EQ(reply_of(again).token, w.token);
    EXPECT_EQ(reply_of(again).number, 6u);
    // A second stream gets a token of its own.
    EXPECT_NE(f.open(8), w.token);
}

TEST(NumberedReceiver, DataOfAnUnknownStreamOrTokenIsResetAndNeverWritten) {
    Fixture f;
    uint64_t token = f.open(7);
    for (const numbered_datagram& d : {chunk(7, token + 1, 0, "x"), chunk(9, token, 0, "x")}) {
        numbered_receiver_action a = f.send(d);
        EXPECT_EQ(a.outcome, O::reset);
        EXPECT_TRUE(a.writes.empty());
        numbered_datagram r = reply_of(a);
        EXPECT_EQ(r.type, numbered_type::reset);
        EXPECT_EQ(r.stream, d.stream);
        EXPECT_EQ(r.token, d.token);
    }
    EXPECT_EQ(f.output, "");
}

TEST(NumberedReceiver, DatagramsOnlyASenderReceivesGetNoAnswer) {
    Fixture f;
    uint64_t token = f.open(7);
    for (numbered_type t : {numbered_type::welcome, numbered_type::ack, numbered_type::reset}) {
        numbered_datagram d = chunk(7, token, 0, "");
        d.type = t;
        numbered_receiver_action a = f.send(d);
        EXPECT_EQ(a.outcome, O::ignored);
        EXPECT_EQ(a.reply_length, 0u);
    }
}

// Chunks out of order are held, then written in order, each once; every acknowledgement says
// what is written and which later chunks are held.
TEST(NumberedReceiver, OutOfOrderChunksAreHeldThenWrittenInOrder) {
    Fixture f;
    uint64_t t = f.open(7);
    struct Step {
        uint64_t number;
        const char* payload;
        bool last;
        O outcome;
        uint64_t next;
        uint64_t held;
    };
    const Step steps[] = {
        {2, "C", false, O::held, 0, 0b10},
        {4, "E", true, O::held, 0, 0b1010},
        {2, "C", false, O::held, 0, 0b1010},   // a copy: held once
        {5, "F", false, O::again, 0, 0b1010},  // past the last chunk
        {0, "A", false, O::written, 1, 0b101},
        {0, "A", false, O::again, 1, 0b101},  // written before: acknowledged, not written
        {1, "B", false, O::written, 3, 0b1},  // frees chunk 2
        {3, "D", false, O::written, 5, 0},    // frees the last: the stream ends
        {3, "D", false, O::again, 5, 0},
    };
    std::string expect;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "chunk " << s.number);
        numbered_receiver_action a = f.send(chunk(7, t, s.number, s.payload, s.last));
        EXPECT_EQ(a.outcome, s.outcome);
        numbered_datagram ack = reply_of(a);
        EXPECT_EQ(ack.type, numbered_type::ack);
        EXPECT_EQ(ack.token, t);
        EXPECT_EQ(ack.number, s.next);
        EXPECT_EQ(ack.held, s.held);
    }
    EXPECT_EQ(f.output, "ABCDE");
    EXPECT_EQ(f.r.held_chunks(), 0u);
}

TEST(NumberedReceiver, TheStreamEndsWhenItsLastChunkIsWrittenAndSaysSo) {
    Fixture f;
    uint64_t t = f.open(7);
    const std::string binary("\0zero\0bytes\0", 12);
    numbered_receiver_action first = f.send(chunk(7, t, 0, binary));
    EXPECT_TRUE(first.started);
    EXPECT_FALSE(first.ended);
    numbered_receiver_action last = f.send(chunk(7, t, 1, "", true));
    EXPECT_FALSE(last.started);
    EXPECT_TRUE(last.ended);
    EXPECT_EQ(last.bytes, binary.size());
    EXPECT_TRUE(last.writes.empty());  // an empty chunk writes nothing
    ASSERT_NE(last.sender, nullptr);
    EXPECT_EQ(*last.sender, f.from);
    EXPECT_EQ(f.output, binary);
    // The last chunk resent: acknowledged again, the end not said twice.
    numbered_receiver_action again = f.send(chunk(7, t, 1, "", true));
    EXPECT_EQ(again.outcome, O::again);
    EXPECT_FALSE(again.ended);
    EXPECT_EQ(reply_of(again).number, 2u);

    // An empty input is one empty last chunk.
    const sender_address second = address_of(40002);
    uint64_t u = f.open(8, 0, &second);
    numbered_receiver_action empty = f.send(chunk(8, u, 0, "", true), T0, &second);
    EXPECT_TRUE(empty.started && empty.ended);
    EXPECT_EQ(empty.bytes, 0u);
}

TEST(NumberedReceiver, ChunksPastTheWindowAreDroppedAndTheHoldStaysBounded) {
    Fixture f;
    uint64_t t = f.open(7);
    const uint64_t window = f.r.window();
    for (uint64_t n = 1; n <= window + 10; ++n) {
        O want = n <= window ? O::held : O::again;
        ASSERT_EQ(f.send(chunk(7, t, n, "x")).outcome, want) << n;
    }
    EXPECT_EQ(f.r.held_chunks(), window);
    EXPECT_EQ(reply_of(f.send(chunk(7, t, 1, "x"))).held, ~uint64_t{0});
    numbered_receiver_action a = f.send(chunk(7, t, 0, "x"));
    EXPECT_EQ(a.writes.size(), window + 1);
    EXPECT_EQ(reply_of(a).number, window + 1);
    EXPECT_EQ(f.r.held_chunks(), 0u);
}

// A receiver restarted in the middle of a stream: the sender's data gets a reset, and its new
// hello opens the stream at its first chunk not acknowledged. A late copy of the sender's first
// hello that reaches the new receiver first must not make it wait for chunks long written.
// Held chunks within 64 of `next` are all in the ack's `held`; past that, ranges follow the ack,
// the lowest NUMBERED_MAX_RANGES of them.
TEST(NumberedReceiver, ChunksHeldPastWhatTheAckShowsGoInRanges) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> held;  // [first, end) past next = 0
        std::vector<numbered_range> ranges;               // none: no ranges datagram
    };
    std::vector<std::pair<uint64_t, uint64_t>> every_other;
    std::vector<numbered_range> lowest;
    for (uint64_t n = 2; n < 200; n += 2) every_other.push_back({n, n + 1});
    for (uint32_t n = 2; lowest.size() < NUMBERED_MAX_RANGES; n += 2) lowest.push_back({n, 1});
    const Case cases[] = {
        {"within 64", {{1, 40}, {50, 65}}, {}},
        {"past 64", {{1, 40}, {70, 131}}, {{1, 39}, {70, 61}}},
        {"more ranges than fit", every_other, lowest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const uint64_t t = f.open(7);
        numbered_receiver_action a;
        for (const auto& [first, end] : c.held)
            for (uint64_t n = first; n < end; ++n) a = f.send(chunk(7, t, n, "x"));
        ASSERT_EQ(a.outcome, O::held);
        EXPECT_EQ(reply_of(a).held & 1, c.held.front().first == 1 ? 1u : 0u);
        if (c.ranges.empty()) {
            EXPECT_EQ(a.ranges_length, 0u);
            continue;
        }
        numbered_datagram r;
        ASSERT_TRUE(numbered_decode(a.ranges.data(), a.ranges_length, r));
        EXPECT_EQ(r.type, numbered_type::ranges);
        EXPECT_EQ(r.token, t);
        EXPECT_EQ(r.number, 0u);
        ASSERT_EQ(r.range_count, c.ranges.size());
        for (std::size_t i = 0; i < r.range_count; ++i) {
            EXPECT_EQ(numbered_range_at(r, i).from, c.ranges[i].from) << i;
            EXPECT_EQ(numbered_range_at(r, i).count, c.ranges[i].count) << i;
        }
    }
}

TEST(NumberedReceiver, AStaleHelloBeforeTheResumingOneMovesNextUp) {
    Fixture f;
    uint64_t t = f.open(7, 0);  // the stale hello
    ASSERT_EQ(f.send(chunk(7, t, 12, "M")).outcome, O::held);
    ASSERT_EQ(f.send(chunk(7, t, 9, "J")).outcome, O::held);  // below the sender's first
    numbered_receiver_action a = f.send(hello(7, 10));
    EXPECT_EQ(a.outcome, O::welcomed);
    EXPECT_EQ(reply_of(a).token, t);
    EXPECT_EQ(reply_of(a).number, 10u);
    EXPECT_EQ(f.send(chunk(7, t, 10, "K")).outcome, O::written);
    EXPECT_EQ(f.send(chunk(7, t, 11, "L")).outcome, O::written);
    EXPECT_EQ(f.output, "KLM");
    // A hello never moves `next` back.
    EXPECT_EQ(reply_of(f.send(hello(7, 0))).number, 13u);
}

TEST(NumberedReceiver, SilentStreamsAreForgottenAndOnlyInterruptedOnesReported) {
    Fixture f;
    const sender_address second = address_of(40002), third = address_of(40003);
    uint64_t quiet = f.open(1), cut = f.open(2, 0, nullptr, T0 + 1s), done = f.open(3, 0, &second),
             held = f.open(4, 0, &third);
    f.send(chunk(1, quiet, 5, ""), T0);            // held, nothing written
    f.send(chunk(2, cut, 0, "partial"), T0 + 1s);  // from the same address: supersedes stream 1
    f.send(chunk(3, done, 0, "all", true), T0 + 1s, &second);
    f.send(chunk(4, held, 3, "later"), T0 + 1s, &third);

    EXPECT_TRUE(f.r.expire(T0 + NUMBERED_IDLE_TIMEOUT).empty());  // stream 1 goes silently, its hold dropped
    EXPECT_EQ(f.r.streams(), 3u);
    std::vector<numbered_interruption> gone = f.r.expire(T0 + 1s + NUMBERED_IDLE_TIMEOUT);
    ASSERT_EQ(gone.size(), 2u);
    uint64_t bytes = gone[0].bytes + gone[1].bytes;
    EXPECT_EQ(bytes, 7u);
    EXPECT_TRUE(gone[0].sender == f.from ? gone[1].sender == third
                                         : gone[0].sender == third && gone[1].sender == f.from);
    EXPECT_EQ(f.r.held_chunks(), 0u);

    // The ended stream lingers, answering its last chunk again, then is forgotten.
    EXPECT_EQ(f.send(chunk(3, done, 0, "all", true), T0 + 60s, &second).outcome, O::again);
    EXPECT_TRUE(f.r.expire(T0 + 60s + NUMBERED_LINGER - 1ms).empty());
    EXPECT_EQ(f.r.streams(), 1u);
    EXPECT_TRUE(f.r.expire(T0 + 60s + NUMBERED_LINGER).empty());
    EXPECT_EQ(f.r.streams(), 0u);
    EXPECT_EQ(f.output, "partialall");
}

// A sender cut off longer than the time-outs, whose last acknowledgement was lost, comes back
// with a hello at the first chunk it thinks unwritten: the stream opens where it was left, and
// nothing is written twice, ended or not.
TEST(NumberedReceiver, AForgottenStreamOpensAgainWhereItWasLeft) {
    Fixture f;
    const sender_address second = address_of(40002), third = address_of(40003);
    uint64_t cut = f.open(1), done = f.open(2, 0, &second), again = f.open(3, 0, &third);
    f.send(chunk(1, cut, 0, "A"));
    f.send(chunk(1, cut, 1, "B"));  // its acknowledgement is lost
    f.send(chunk(2, done, 0, "Z", true), T0, &second);
    f.send(chunk(3, again, 0, "Y"), T0, &third);
    const auto later = T0 + NUMBERED_LINGER;
    ASSERT_EQ(f.r.expire(later).size(), 2u);
    ASSERT_EQ(f.r.streams(), 0u);

    // The hello opens it where it was, under a token of that time.
    numbered_receiver_action a = f.send(hello(1, 1), later);
    EXPECT_EQ(a.outcome, O::welcomed);
    uint64_t token = reply_of(a).token;
    EXPECT_NE(token, cut);
    EXPECT_EQ(reply_of(a).number, 2u);
    EXPECT_EQ(f.send(chunk(1, token, 1, "B"), later).outcome, O::reset);  // below where it opens
    EXPECT_EQ(f.send(chunk(1, token, 2, "C", true), later).outcome, O::written);
    numbered_receiver_action end = f.send(chunk(1, token, 2, "C", true), later);
    EXPECT_EQ(end.outcome, O::again);
    EXPECT_EQ(end.bytes, 3u);

    numbered_receiver_action b = f.send(hello(2, 0), later, &second);
    EXPECT_EQ(reply_of(b).number, 1u);
    // Below where its token opens it: never written again.
    numbered_receiver_action last = f.send(chunk(2, reply_of(b).token, 0, "Z", true), later, &second);
    EXPECT_EQ(last.outcome, O::reset);
    EXPECT_FALSE(last.ended);

    // Or the token it had opens it where it was, from wherever its sender now is: the chunk whose
    // acknowledgement was lost is acknowledged again, not written.
    const sender_address moved = address_of(40033);
    numbered_receiver_action resent = f.send(chunk(3, again, 0, "Y"), later, &moved);
    EXPECT_EQ(resent.outcome, O::again);
    EXPECT_EQ(reply_of(resent).number, 1u);
    EXPECT_EQ(f.send(chunk(3, again, 1, "X"), later, &moved).outcome, O::written);
    EXPECT_EQ(f.output, "ABZYCX");
}

// A receiver started again with its outputs' records: their streams open where the records leave
// them, as streams it had forgotten itself; every action names its stream and `next` for the record.
TEST(NumberedReceiver, StreamsOfAnEarlierLifeResumeWhereTheirRecordLeavesThem) {
    Fixture f;
    f.r.remember(1, 5, 50, false);
    f.r.remember(2, 3, 30, true);
    // The sender had chunks up to 2 acknowledged; those up to 4 were written (and recorded) too.
    numbered_receiver_action a = f.send(hello(1, 3));
    EXPECT_EQ(reply_of(a).number, 5u);
    const uint64_t token = reply_of(a).token;
    numbered_receiver_action w = f.send(chunk(1, token, 5, "F"));
    EXPECT_EQ(w.outcome, O::written);
    EXPECT_EQ(w.stream, 1u);
    EXPECT_EQ(w.next, 6u);
    EXPECT_EQ(w.bytes, 51u);
    // An ended stream is told it is over.
    EXPECT_EQ(reply_of(f.send(hello(2, 1))).number, 3u);
    EXPECT_EQ(f.output, "F");
}

// A hello leaves nothing behind, and only a token made for that stream, address and first
// chunk, recently, opens the stream.
TEST(NumberedReceiver, AHelloLeavesNothingAndOnlyItsOwnTokenOpensTheStream) {
    memory_budget budget;
    numbered_receiver r(1, &budget);
    const std::size_t used = budget.used();
    for (uint16_t i = 0; i < 10000; ++i) {
        numbered_receiver_action a = r.step(address_of(static_cast<uint16_t>(20000 + i)), hello(100 + i, i), T0);
        ASSERT_EQ(a.outcome, O::welcomed);
    }
    EXPECT_EQ(r.streams(), 0u);
    EXPECT_EQ(budget.used(), used);

    const sender_address from = address_of(40001), other = address_of(40002);
    const uint64_t token = reply_of(r.step(from, hello(7, 5), T0)).token;
    EXPECT_NE(token, reply_of(r.step(from, hello(8, 5), T0)).token);  // nothing shared between streams
    EXPECT_NE(token, reply_of(r.step(from, hello(7, 6), T0)).token);
    struct row {
        const char* what;
        sender_address from;
        uint64_t stream, token, number;
        numbered_clock::time_point at;
        O outcome;
    };
    const row rows[] = {
        {"from another address", other, 7, token, 5, T0, O::reset},
        {"for another stream", from, 8, token, 5, T0, O::reset},
        {"below the first chunk", from, 7, token, 4, T0, O::reset},
        {"65536 past the first", from, 7, token, 5 + 65536, T0, O::reset},
        {"a bit flipped", from, 7, token ^ (uint64_t{1} << 40), 5, T0, O::reset},
        {"a minute later", from, 7, token, 5, T0 + 60s, O::reset},
        {"within the minute", from, 7, token, 6, T0 + 59s, O::held},
        {"at once", from, 7, token, 5, T0, O::written},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        numbered_receiver fresh(1);
        numbered_receiver_action a = fresh.step(c.from, chunk(c.stream, c.token, c.number, "x"), c.at);
        EXPECT_EQ(a.outcome, c.outcome);
        EXPECT_EQ(fresh.streams(), c.outcome == O::reset ? 0u : 1u);
    }
    // Another receiver (a restart: another secret) does not take it.
    numbered_receiver restarted(2);
    EXPECT_EQ(restarted.step(from, chunk(7, token, 5, "x"), T0).outcome, O::reset);
}

// `next` never wraps: a hello whose `first` leaves no room for a window is not answered.
TEST(NumberedReceiver, AFirstChunkNearTheEndOfTheNumbersIsRefused) {
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    numbered_receiver r(1);
    const sender_address from = address_of(40001);
    for (uint64_t first : {top, top - 1, top - r.window()}) {
        SCOPED_TRACE(first);
        numbered_receiver_action a = r.step(from, hello(1, first), T0);
        EXPECT_EQ(a.outcome, O::ignored);
        EXPECT_EQ(a.reply_length, 0u);
    }
    numbered_receiver_action room = r.step(from, hello(1, top - r.window() - 1), T0);
    ASSERT_EQ(room.outcome, O::welcomed);
    EXPECT_EQ(r.step(from, chunk(1, reply_of(room).token, top - r.window() - 1, "x"), T0).outcome, O::written);
}

TEST(NumberedReceiver, TheSameSeedGivesTheSameTokens) {
    numbered_receiver a(99), b(99), c(100);
    sender_address from = address_of(40001);
    uint64_t ta = reply_of(a.step(from, hello(1, 0), T0)).token;
    EXPECT_EQ(reply_of(b.step(from, hello(1, 0), T0)).token, ta);
    EXPECT_NE(reply_of(c.step(from, hello(1, 0), T0)).token, ta);
}

// The promise, over random schedules: whatever arrives, in whatever order, how often and however
// late, the output is always a prefix of the stream, an acknowledgement's `next` is exactly what
// is written, held bits name only chunks that arrived, and once every chunk has come the output
// is the whole stream and its end is said once.
TEST(NumberedReceiver, OutputIsAlwaysAPrefixOfTheStreamAndAcknowledgementsMatchIt) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        const uint64_t first = random() % 2 ? 0 : random() % 1000;
        const std::size_t count = 1 + random() % 80;
        std::vector<std::string> chunks(count);
        std::vector<std::size_t> ends(count);  // output length once chunk i is written
        std::string stream;
        for (std::size_t i = 0; i < count; ++i) {
            chunks[i].resize(i + 1 == count && random() % 4 == 0 ? 0 : random() % 40);
            for (char& c : chunks[i]) c = static_cast<char>(random() % 4);  // zero bytes among them
            stream += chunks[i];
            ends[i] = stream.size();
        }

        Fixture f;
        uint64_t token = f.open(5, first);
        std::vector<bool> arrived(count);
        std::size_t acked = 0, ends_said = 0;
        auto deliver = [&](std::size_t i) {
            numbered_receiver_action a = f.send(chunk(5, token, first + i, chunks[i], i + 1 == count));
            arrived[i] = true;
            ends_said += a.ended;
            numbered_datagram ack = reply_of(a);
            ASSERT_GE(ack.number, first);
            std::size_t next = static_cast<std::size_t>(ack.number - first);
            ASSERT_LE(next, count);
            ASSERT_GE(next, acked);  // never goes back
            acked = next;
            ASSERT_EQ(f.output.size(), next == 0 ? 0 : ends[next - 1]);
            ASSERT_EQ(f.output, stream.substr(0, f.output.size()));
            for (std::size_t bit = 0; bit < 64; ++bit) {
                std::size_t k = next + 1 + bit;
                if (ack.held >> bit & 1) {
                    ASSERT_TRUE(k < count && arrived[k]) << k;
                }
            }
        };
        for (int round = 0; round < 300; ++round) {
            // Mostly the window ahead of what is written, sometimes a late copy of any age.
            std::size_t i = random() % 5 == 0 ? random() % count : std::min(count - 1, acked + random() % 48);
            ASSERT_NO_FATAL_FAILURE(deliver(i));
            if (random() % 50 == 0) f.send(hello(5, random() % 2 ? first : first + acked));  // changes nothing
        }
        for (std::size_t i = 0; i < count; ++i) ASSERT_NO_FATAL_FAILURE(deliver(i));
        EXPECT_EQ(f.output, stream);
        EXPECT_EQ(ends_said, 1u);
        EXPECT_EQ(f.r.held_chunks(), 0u);
    }
}

// An output that refuses a write: the stream goes back to the first chunk not written, its ack
// says so, and the chunks resent from there are written once.
TEST(NumberedReceiver, WritesTheOutputRefusedAreTakenBack) {
    Fixture f;
    const uint64_t token = f.open(1);
    for (uint64_t n = 1; n <= 3; ++n) f.send(chunk(1, token, n, std::string(1, static_cast<char>('A' + n))));
    const std::string first = "A";  // the writes point into the payload: it must outlive them
    numbered_receiver_action a = f.r.step(f.from, chunk(1, token, 0, first), T0);
    ASSERT_EQ(a.writes.size(), 4u);
    f.r.unwrite(a, 2);  // "A" and "B" reached the output, "C" did not
    EXPECT_EQ(written(a), "AB");
    EXPECT_EQ(a.bytes, 2u);
    // "D" is held again, as the acknowledgements before said: its sender need not send it again.
    numbered_datagram ack = reply_of(a);
    EXPECT_EQ(ack.number, 2u);
    EXPECT_EQ(ack.held, 1u);
    EXPECT_EQ(f.r.held_chunks(), 1u);
    EXPECT_EQ(f.send(chunk(1, token, 1, "B")).outcome, O::again);
    EXPECT_EQ(written(f.send(chunk(1, token, 2, "C"))), "CD");
    numbered_receiver_action end = f.send(chunk(1, token, 4, "", true));
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.bytes, 4u);
}

// A stream belongs to the address that opened it: what others send naming it, even its
// identity and a later first chunk, gets them neither its token nor a move of `next`, and
// writes nothing. Only its token, which went to the owner alone, moves it elsewhere (a NAT
// rebinding), and only with data not written yet: a copy of what it wrote, from elsewhere, does not.
TEST(NumberedReceiver, AStreamBelongsToTheAddressThatOpenedIt) {
    const sender_address other = address_of(40666);
    struct row {
        const char* what;
        bool with_token;  // data with the stream's token, else a hello
        uint64_t number;  // the hello's first, or the chunk's
        O outcome;
        bool moved;          // the owner's hello is ignored afterwards
        const char* output;  // once the owner sent chunks 1 to 4
        bool keyed = false;  // its sender proven by a key, and the welcome sealed for it alone
    };
    const row rows[] = {
        {"a hello from elsewhere", false, 0, O::ignored, false, "abcde"},
        {"a hello from elsewhere naming a later first chunk", false, 40, O::ignored, false, "abcde"},
        {"a keyed hello from elsewhere naming a later first chunk", false, 40, O::welcomed, false, "abcde", true},
        {"data from elsewhere with the token, written already", true, 0, O::again, false, "abcde"},
        {"data from elsewhere with the token, the next to write", true, 1, O::written, true, "aXcde"},
        {"data from elsewhere with the token, beyond a gap", true, 3, O::held, true, "abcXe"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // The other address asked first, and holds a token of its own for the stream.
        const uint64_t its_own = reply_of(f.r.step(other, hello(7, 0), T0)).token;
        const uint64_t token = f.open(7);
        ASSERT_EQ(f.send(chunk(7, token, 0, "a")).outcome, O::written);
        ASSERT_EQ(f.send(chunk(7, token, 2, "c")).outcome, O::held);
        EXPECT_EQ(f.r.step(other, chunk(7, its_own, 1, "Y"), T0).outcome, O::reset);

        const std::string x = "X";  // the write points into it
        numbered_datagram d = c.with_token ? chunk(7, token, c.number, x) : hello(7, c.number);
        numbered_receiver_action a = f.r.step(other, d, T0, c.keyed);
        f.output += written(a);
        EXPECT_EQ(a.outcome, c.outcome);
        if (c.outcome == O::ignored) EXPECT_EQ(a.reply_length, 0u);
        else EXPECT_EQ(reply_of(a).token, token);
        EXPECT_EQ(f.send(hello(7, 0)).outcome, c.moved ? O::ignored : O::welcomed);

        // The owner's data, with the token, takes the stream back with a chunk not yet written.
        for (uint64_t n = 1; n <= 4; ++n) f.send(chunk(7, token, n, std::string(1, "abcde"[n])));
        EXPECT_EQ(f.output, c.output);
        numbered_receiver_action owner = f.send(hello(7, 0));
        EXPECT_EQ(owner.outcome, O::welcomed);
        EXPECT_EQ(reply_of(owner).number, 5u);
        EXPECT_EQ(f.r.step(other, hello(7, 0), T0).outcome, O::ignored);
    }
}

// A corvel killed and started again from the same address and port: once the new run's stream
// opens there, the killed run's held chunks are dropped, and its late datagrams from there are
// reset and never written, even after the stream is forgotten, and its token opens nothing again
// (its hello gets a new one, which only the new run's socket receives). Which run is newer is
// told by when each was welcomed, not by which data came first, so an older run's data that
// comes late, or again, never ends the newer one.
TEST(NumberedReceiver, ANewRunFromAnAddressEndsTheOldOnesStreamThere) {
    Fixture f;
    const uint64_t killed = f.open(7);
    const uint64_t never_opened = f.open(9);  // welcomed, its data all late
    f.send(chunk(7, killed, 0, "old0"));
    for (uint64_t n : {2, 3}) f.send(chunk(7, killed, n, "old" + std::to_string(n)));  // chunk 1 late
    ASSERT_EQ(f.r.held_chunks(), 2u);

    // The late chunk before the new run opens is the killed run's own next: written in its place.
    const auto t1 = T0 + 1s;
    const uint64_t fresh = f.open(8, 0, nullptr, t1);
    EXPECT_EQ(f.r.held_chunks(), 2u);
    ASSERT_EQ(f.send(chunk(8, fresh, 0, "new0"), t1).outcome, O::written);
    EXPECT_EQ(f.r.held_chunks(), 0u);

    // Data of a run welcomed before it, coming now, opens nothing.
    EXPECT_EQ(f.send(chunk(9, never_opened, 0, "older"), t1).outcome, O::reset);
    f.send(chunk(8, fresh, 1, "new1", true), t1);

    struct row {
        const char* what;
        numbered_clock::time_point at;
    };
    for (const row& c : {row{"at once", t1}, row{"once forgotten", t1 + NUMBERED_LINGER}}) {
        SCOPED_TRACE(c.what);
        f.r.expire(c.at);
        numbered_receiver_action late = f.send(chunk(7, killed, 1, "old1"), c.at);
        EXPECT_EQ(late.outcome, O::reset);
        EXPECT_TRUE(late.writes.empty());
        // Its hello, late too, is welcomed under a new token, which only the new run's socket
        // receives: the killed run's own token still opens nothing.
        EXPECT_EQ(f.send(hello(7, 1), c.at).outcome, O::welcomed);
        EXPECT_EQ(f.send(chunk(7, killed, 1, "old1"), c.at).outcome, O::reset);
    }
    EXPECT_EQ(f.output, "old0new0new1");
    EXPECT_EQ(f.r.held_chunks(), 0u);
}

// Two runs welcomed within one tick cannot be told apart by it: the one whose data opens later
// supersedes the other. Should that be the older run's late data, the newer run, reset, says
// hello again and comes back under a token of a later tick, and the older run's token never
// opens anything again.
TEST(NumberedReceiver, RunsWelcomedInOneTickAreOrderedByTheirDataThenByTheHelloAgain) {
    Fixture f;
    // As a quick script would: the older run's stream open, holding a chunk, when the newer's
    // opens in the same tick: it is ended there as any older run is.
    Fixture script;
    const uint64_t first = script.open(5);
    script.send(chunk(5, first, 0, "0"));
    script.send(chunk(5, first, 2, "2"));
    const uint64_t second = script.open(6);
    ASSERT_EQ(script.send(chunk(6, second, 0, "new")).outcome, O::written);
    EXPECT_EQ(script.r.held_chunks(), 0u);
    EXPECT_EQ(script.send(chunk(5, first, 1, "1")).outcome, O::reset);
    EXPECT_EQ(script.output, "0new");

    const uint64_t older = f.open(7), newer = f.open(8);
    ASSERT_EQ(f.send(chunk(8, newer, 0, "a")).outcome, O::written);
    ASSERT_EQ(f.send(chunk(7, older, 0, "X")).outcome, O::written);  // late: it cannot be told
    EXPECT_EQ(f.send(chunk(8, newer, 1, "b")).outcome, O::reset);
    const auto later = T0 + WELCOME_TOKEN_TICK;
    const uint64_t again = f.open(8, 0, nullptr, later);
    EXPECT_EQ(f.send(chunk(8, again, 1, "b"), later).outcome, O::written);
    EXPECT_EQ(f.send(chunk(7, older, 1, "Y"), later).outcome, O::reset);
    EXPECT_EQ(f.output, "aXb");
}

// A remembered stream's token opens it again from wherever its sender is now; a copy of its data
// sent from another sender's address, as anyone on the path could, does not end that sender's
// stream, though it was welcomed later.
TEST(NumberedReceiver, ARememberedStreamOpenedFromElsewhereEndsNothingThere) {
    Fixture f;
    const sender_address other = address_of(40002);
    const uint64_t there = f.open(2, 0, &other);
    ASSERT_EQ(f.send(chunk(2, there, 0, "x"), T0, &other).outcome, O::written);
    const uint64_t moving = f.open(1, 0, nullptr, T0 + 1s);
    ASSERT_EQ(f.send(chunk(1, moving, 0, "a"), T0 + 1s).outcome, O::written);
    ASSERT_EQ(f.send(chunk(2, there, 1, "y"), T0 + 40s, &other).outcome, O::written);
    const auto later = T0 + 1s + NUMBERED_IDLE_TIMEOUT;
    ASSERT_EQ(f.r.expire(later).size(), 1u);  // stream 1, remembered
    EXPECT_EQ(f.send(chunk(1, moving, 1, "b"), later, &other).outcome, O::written);
    EXPECT_EQ(f.send(chunk(2, there, 2, "z"), later, &other).outcome, O::written);
    EXPECT_EQ(f.output, "xaybz");
}
