#include "receiver.h"

#include "cvtest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using cvtest::wire_header;
using O = receiver_outcome;

// The loopback address at `port` as a receive fills it in: only the sockaddr_in's bytes are
// written, the rest of the storage keeps whatever the stack held. Each call leaves other junk.
sender_address address_of(uint16_t port) {
    static unsigned char junk = 0x5A;
    sockaddr_storage a;
    std::memset(&a, junk++, sizeof a);
    sockaddr_in in = cvtest::loopback(port);
    std::memcpy(&a, &in, sizeof in);
    return cv_sender_address(a, sizeof in);
}

std::string H(int16_t n, int16_t flags, int32_t size) { return wire_header(n, flags, size); }

// One datagram from peer 'A' or 'B' and what the receiver must make of it.
struct Event {
    char peer;
    std::string datagram;
    receiver_outcome outcome;
    std::string written = "";
    std::optional<int16_t> ack = std::nullopt;
};

struct Scenario {
    const char* name;
    std::vector<Event> events;
};

void play(receiver& r, const Scenario& s) {
    SCOPED_TRACE(s.name);
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        const Event& e = s.events[i];
        SCOPED_TRACE(testing::Message() << "event " << i);
        sender_address from = address_of(e.peer == 'A' ? 40001 : 40002);
        receiver_action a = r.step(from, e.datagram.data(), e.datagram.size());
        EXPECT_EQ(a.outcome, e.outcome);
        EXPECT_EQ(std::string(a.write_data ? a.write_data : "", a.write_length), e.written);
        ASSERT_EQ(a.send_ack, e.ack.has_value());
        if (e.ack) {
            EXPECT_EQ(std::string(a.ack.begin(), a.ack.end()), wire_header(*e.ack, CV_FLAG_ACK, 8));
        }
    }
}

// An 8-byte payload: its `flags` (0x0505) is no data header's.
const std::string kEightBytes = std::string("ab\x05\x05\x03\x00\x00\x00", 8);
const std::string kFull1(4088, '1'), kFull2(4088, '2'), kFull3(4088, '3');

const Scenario kScenarios[] = {
    {"the first chunk is written and acknowledged",
     {{'A', H(1, 1, 5), O::header}, {'A', "hello", O::accepted, "hello", 1}}},
    {"new, lost acknowledgement, older",
     {{'A', H(1, 1, 3), O::header},
      {'A', "one", O::accepted, "one", 1},
      {'A', H(2, 1, 3), O::header},
      {'A', "two", O::accepted, "two", 2},
      {'A', H(2, 3, 3), O::header},
      {'A', "two", O::duplicate, "", 2},
      {'A', H(2, 3, 3), O::header},
      {'A', "owt", O::old},          // other bytes under the last number
      {'A', H(5, 1, 4), O::header},  // past the next: waits, doubted
      {'A', H(3, 1, 5), O::header},
      {'A', "three", O::accepted, "three", 3}}},
    // A peer whose numbers jump ahead is delayed until it insists, never stopped for ever; a late
    // header from far ahead never displaces the chunk in flight.
    {"a sender that skips numbers is taken once it insists",
     {{'A', H(1, 1, 4), O::header},
      {'A', "one.", O::accepted, "one.", 1},
      {'A', H(2, 1, 4), O::header},
      {'A', H(9, 1, 4), O::old},
      {'A', "two.", O::accepted, "two.", 2},
      {'A', H(7, 1, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::doubtful},
      {'A', H(7, 3, 4), O::header},
      {'A', "svn.", O::accepted, "svn.", 7},
      {'A', H(8, 1, 4), O::header},
      {'A', "eit.", O::accepted, "eit.", 8},
      {'A', H(-32760, 1, 4), O::old}}},  // exactly half the numbers away: behind, not ahead
    // A relay that delays, copies and reorders: slow lines of 8 bytes.
    {"a late copy of an earlier 8-byte header is never taken for the payload of the one waiting",
     {{'A', H(1, 1, 8), O::header},
      {'A', "line001\n", O::accepted, "line001\n", 1},
      {'A', H(2, 1, 8), O::header},
      {'A', H(1, 1, 8), O::header},  // chunk 1's, late: a new stream?
      {'A', H(2, 3, 8), O::header},
      {'A', H(1, 3, 8), O::header},
      {'A', H(2, 3, 8), O::header},
      {'A', "line002\n", O::accepted, "line002\n", 2},
      {'A', H(2, 1, 8), O::header},
      {'A', "line002\n", O::duplicate, "", 2}}},  // a copy: answered again
    {"a late copy of chunk 1's resent header does not hold the sender up",
     {{'A', H(1, 1, 8), O::header},
      {'A', "line001\n", O::accepted, "line001\n", 1},
      {'A', H(2, 1, 8), O::header},
      {'A', "line002\n", O::accepted, "line002\n", 2},
      {'A', H(1, 3, 8), O::header},
      {'A', H(3, 1, 8), O::header},
      {'A', "line003\n", O::accepted, "line003\n", 3},
      {'A', H(4, 1, 8), O::header},
      {'A', "line004\n", O::accepted, "line004\n", 4}}},
    // Full chunks: a late copy of chunk 1's first header lands between chunk 3's header and payload.
    {"a late copy of chunk 1's header takes no chunk for a new stream",
     {{'A', H(1, 1, 4088), O::header},
      {'A', kFull1, O::accepted, kFull1, 1},
      {'A', H(2, 1, 4088), O::header},
      {'A', kFull2, O::accepted, kFull2, 2},
      {'A', H(3, 1, 4088), O::header},
      {'A', H(1, 1, 4088), O::header},
      {'A', kFull3, O::doubtful},
      {'A', H(3, 3, 4088), O::header},
      {'A', kFull3, O::accepted, kFull3, 3},
      {'A', H(3, 3, 4088), O::header},
      {'A', kFull3, O::duplicate, "", 3}}},
    {"a copied first attempt of a stream, then its acknowledgement lost: written once",
     {{'A', H(1, 1, 3), O::header},
      {'A', "one", O::accepted, "one", 1},
      {'A', H(1, 1, 3), O::header},
      {'A', "one", O::duplicate, "", 1},
      {'A', H(1, 3, 3), O::header},
      {'A', "one", O::duplicate, "", 1},
      {'A', H(2, 1, 3), O::header},
      {'A', "two", O::accepted, "two", 2}}},
    {"a late copy of an accepted payload is not the next chunk",
     {{'A', H(1, 1, 5), O::header},
      {'A', H(1, 3, 5), O::header},
      {'A', "one__", O::accepted, "one__", 1},
      {'A', H(2, 1, 5), O::header},
      {'A', "one__", O::doubtful},
      {'A', "two__", O::accepted, "two__", 2}}},
    {"across the wrap",
     {{'A', H(32767, 1, 1), O::header},
      {'A', "a", O::accepted, "a", 32767},
      {'A', H(-32768, 1, 1), O::header},
      {'A', "b", O::accepted, "b", -32768},
      {'A', H(-32767, 1, 1), O::header},
      {'A', "c", O::accepted, "c", -32767},
      {'A', H(32767, 3, 1), O::old},
      {'A', H(-32767, 3, 1), O::header},
      {'A', "c", O::duplicate, "", -32767},
      // A new record takes its first chunk whatever its number: it may be in the middle of a run.
      {'B', H(-32768, 3, 1), O::header},
      {'B', "x", O::accepted, "x", -32768},
      {'B', H(32767, 3, 1), O::old}}},
    {"interleaved peers are paired by address",
     {{'A', H(1, 1, 2), O::header},
      {'B', H(1, 1, 3), O::header},
      {'A', "aa", O::accepted, "aa", 1},
      {'B', "bbb", O::accepted, "bbb", 1},
      {'B', H(2, 1, 4), O::header},
      {'A', H(2, 1, 5), O::header},
      {'B', "bbbb", O::accepted, "bbbb", 2},
      {'A', "aaaaa", O::accepted, "aaaaa", 2}}},
    {"a payload whose header was lost is dropped",
     {{'A', H(1, 1, 1), O::header},
      {'A', "x", O::accepted, "x", 1},
      {'A', "second", O::unpaired},
      {'A', H(2, 3, 6), O::header},
      {'A', "second", O::accepted, "second", 2}}},
    {"an 8-byte datagram is a header only when it reads as one",
     {{'A', H(1, 1, 1), O::header},
      {'A', "x", O::accepted, "x", 1},
      {'A', kEightBytes, O::unpaired},  // no header waits for it
      {'A', H(2, 1, 8), O::header},
      {'A', H(2, 3, 8), O::header},
      {'A', kEightBytes, O::accepted, "ab\x05\x05\x03", 2},
      {'A', H(3, 1, 8), O::header},
      {'A', H(3, 2, 8), O::accepted, "\x03", 3}}},
    {"sizes out of range make no header; 4095 is taken",
     {{'A', H(1, 1, 0), O::unpaired},
      {'A', H(1, 1, -1), O::unpaired},
      {'A', H(1, 1, 4096), O::unpaired},
      {'A', std::string(4096, 'x'), O::unpaired},
      {'A', H(1, 1, 4095), O::header},
      {'A', std::string(4095, 'y'), O::accepted, std::string(4095, 'y'), 1}}},
    {"a payload of another length leaves a sender's header waiting",
     {{'A', H(1, 1, 5), O::header},
      {'A', "hello", O::accepted, "hello", 1},
      {'A', H(2, 1, 5), O::header},
      {'A', "four", O::wrong_length},
      {'A', std::string(5000, 'z'), O::wrong_length},
      {'A', "world", O::accepted, "world", 2}}},
    {"zero bytes end the written text",
     {{'A', H(1, 1, 5), O::header},
      {'A', std::string("ab\0cd", 5), O::accepted, "ab", 1},
      {'A', H(2, 1, 3), O::header},
      {'A', std::string("\0bc", 3), O::accepted, "", 2}}},
};

// `count` attempts of chunk n carrying `payload`: header then payload, the last one `last`.
void attempts(std::vector<Event>& events, int count, int16_t n, const std::string& payload, Event last) {
    for (int i = 0; i < count; ++i) {
        events.push_back({'A', H(n, i == 0 ? 1 : 3, static_cast<int32_t>(payload.size())), O::header});
        events.push_back(i + 1 < count ? Event{'A', payload, O::doubtful} : last);
    }
}

// A doubtful payload is believed only when the sender brings it, right after its header, in
// RECEIVER_BELIEVE_AFTER attempts; copies that come without a header before them never add up.
TEST(ReceiverStep, DoubtfulPayloadsAreBelievedOnlyWhenTheSenderInsists) {
    const int k = RECEIVER_BELIEVE_AFTER;
    Scenario repeated{"a chunk repeating a recent one", {}};
    repeated.events = {{'A', H(1, 1, 2), O::header}, {'A', "y\n", O::accepted, "y\n", 1}, {'A', H(2, 1, 2), O::header}};
    // The first right after its header counts as an attempt; the copies after it do not.
    for (int i = 0; i < 3 * k; ++i) repeated.events.push_back({'A', "y\n", O::doubtful});
    attempts(repeated.events, k - 1, 2, "y\n", {'A', "y\n", O::accepted, "y\n", 2});

    // A sender restarted on the same address while its last stream was young: chunk 1 could be a
    // late copy of that stream's, so it is believed only at the sender's insistence.
    Scenario young{"a restart while the stream is young", {}};
    young.events = {{'A', H(1, 1, 3), O::header},
                    {'A', "one", O::accepted, "one", 1},
                    {'A', H(2, 1, 3), O::header},
                    {'A', "two", O::accepted, "two", 2}};
    attempts(young.events, k, 1, "new", {'A', "new", O::accepted, "new", 1});
    young.events.push_back({'A', H(2, 1, 4), O::header});
    young.events.push_back({'A', "next", O::accepted, "next", 2});

    for (const Scenario& s : {repeated, young}) {
        receiver r;
        play(r, s);
        EXPECT_TRUE(r.peers().clients().index == 1);
    }
}

// Once more chunks have passed than a copy may lag, chunk 1 can only be a sender starting again.
TEST(ReceiverStep, AnOldStreamRestartedIsANewStreamAtOnce) {
    receiver r;
    sender_address from = address_of(40001);
    auto send = [&](int16_t n, int16_t flags, const std::string& payload) {
        std::string header = H(n, flags, static_cast<int32_t>(payload.size()));
        EXPECT_EQ(r.step(from, header.data(), header.size()).outcome, O::header);
        return r.step(from, payload.data(), payload.size());
    };
    for (int16_t n = 1; n <= 40; ++n) ASSERT_EQ(send(n, 1, "chunk " + std::to_string(n)).outcome, O::accepted);
    receiver_action a = send(1, 1, "a new run");
    EXPECT_EQ(a.outcome, O::accepted);
    EXPECT_TRUE(a.new_stream);
    // Its chunks are compared with the new stream's own: the old run's chunk 2 may come again.
    EXPECT_EQ(send(2, 1, "chunk 2").outcome, O::accepted);
}

// A copy of any chunk of the last few seconds (up to CV_LATE_CHUNKS back), arriving while a header
// of the same length waits, is doubted: not only one of the last CV_RECENT_CHUNKS. What is
// remembered so goes back once the sender has been quiet that long.
TEST(ReceiverStep, ACopyUpToSecondsLateIsDoubtedWhateverTheChunksBetween) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0{1h};
    auto payload = [](int count) {
        char text[32];
        std::snprintf(text, sizeof text, "chunk %05d", count);
        return std::string(text);
    };
    struct row {
        const char* what;
        int back;  // the copy is of the chunk this many before the one in flight
        std::chrono::milliseconds after_last;
    };
    const row rows[] = {
        {"a recent one", 5, 1ms},
        {"one 100 chunks back", 100, 1ms},
        {"one 1000 chunks back, 4 s after the last", 1000, 4s},
    };
    constexpr int accepted = 1100;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        receiver r;
        const sender_address from = address_of(40001);
        auto chunk = [&](int count, std::chrono::steady_clock::time_point at) {
            const std::string header = H(static_cast<int16_t>(count), CV_FLAG_FIRST, 11), bytes = payload(count);
            EXPECT_EQ(r.step(from, header.data(), header.size(), at).outcome, O::header);
            return r.step(from, bytes.data(), bytes.size(), at).outcome;
        };
        for (int count = 1; count <= accepted; ++count) ASSERT_EQ(chunk(count, t0 + count * 1ms), O::accepted);
        const auto at = t0 + accepted * 1ms + c.after_last;
        const std::string header = H(accepted + 1, CV_FLAG_FIRST, 11), copy = payload(accepted + 1 - c.back);
        ASSERT_EQ(r.step(from, header.data(), header.size(), at).outcome, O::header);
        EXPECT_EQ(r.step(from, copy.data(), copy.size(), at).outcome, O::doubtful);
        const std::string real = payload(accepted + 1);
        EXPECT_EQ(r.step(from, real.data(), real.size(), at).outcome, O::accepted);

        EXPECT_EQ(r.peers().late_memories(), 1u);
        r.peers().forget_silent(at + CV_LATE_MEMORY);
        EXPECT_EQ(r.peers().late_memories(), 0u);
    }
}

TEST(ReceiverStep, Scenarios) {
    for (const Scenario& s : kScenarios) {
        receiver r;
        play(r, s);
    }
}

TEST(ReceiverStep, RunsOfAnyLengthCrossTheWrap) {
    receiver r;
    sender_address from = address_of(40001);
    for (int32_t count = 1; count <= 140000; ++count) {
        auto n = static_cast<int16_t>(static_cast<uint16_t>(count));
        std::string payload = std::to_string(count);
        std::string header = H(n, CV_FLAG_FIRST, static_cast<int32_t>(payload.size()));
        r.step(from, header.data(), header.size());
        receiver_action a = r.step(from, payload.data(), payload.size());
        ASSERT_EQ(a.outcome, O::accepted) << "chunk " << count;
    }
}

TEST(ReceiverTable, ARecordIsMadeOnlyByAWholeChunk) {
    receiver r(8);
    const std::string header = H(1, CV_FLAG_FIRST, 5);
    for (uint16_t port = 1000; port < 2000; ++port) {
        sender_address from = address_of(port);
        r.step(from, header.data(), header.size());
        r.step(from, "stray", 5 - (port % 2));  // half are whole chunks
    }
    EXPECT_EQ(r.peers().clients().index, 500);
    EXPECT_EQ(r.peers().waiting_strangers(), 0u);

    for (uint16_t port = 3000; port < 4000; ++port) {
        sender_address from = address_of(port);
        r.step(from, header.data(), header.size());
    }
    EXPECT_EQ(r.peers().clients().index, 500);
    EXPECT_EQ(r.peers().waiting_strangers(), 8u);
}

TEST(ReceiverTable, TheLeastRecentlyHeardStrangerIsForgotten) {
    receiver r(4);
    const std::string header = H(1, CV_FLAG_FIRST, 2);
    for (uint16_t port = 1; port <= 5; ++port) {
        sender_address from = address_of(port);
        r.step(from, header.data(), header.size());
    }
    // Port 1 was pushed out by port 5.
    for (uint16_t port = 1; port <= 5; ++port) {
        sender_address from = address_of(port);
        receiver_action a = r.step(from, "hi", 2);
        EXPECT_EQ(a.outcome, port == 1 ? O::unpaired : O::accepted) << "port " << port;
    }
    EXPECT_EQ(r.peers().waiting_strangers(), 0u);
}

// The index holds records and waiting strangers and empties slots in the middle of probe runs;
// against a plain model, every address must still be found exactly as it was left.
TEST(ReceiverTable, EveryAddressIsFoundAfterAnyMixOfStrangersComingAndGoing) {
    constexpr std::size_t kRing = 64;
    peer_table table(kRing);
    std::map<uint16_t, std::pair<int16_t, std::size_t>> waiting;  // port -> header number, put count
    std::map<uint16_t, int32_t> records;                          // port -> position
    std::size_t puts = 0;
    std::mt19937 random(18);
    for (int step = 0; step < 40000; ++step) {
        auto port = static_cast<uint16_t>(1 + random() % 400);
        sender_address from = address_of(port);
        unsigned what = random() % 8;
        // The step asks only about the headers of addresses without a record.
        if (records.count(port) == 0) {
            if (what == 0) {
                records[port] = table.add(from);
                waiting.erase(port);
            } else if (what < 4) {
                auto n = static_cast<int16_t>(step);
                table.put_stranger_header(from, cv_header{n, CV_FLAG_FIRST, 5});
                waiting[port] = {n, ++puts};
            } else {
                cv_header got = table.take_stranger_header(from);
                auto it = waiting.find(port);
                // A header put kRing or more puts ago has been overwritten.
                bool kept = it != waiting.end() && puts - it->second.second < kRing;
                ASSERT_EQ(got.size, kept ? 5 : 0) << "port " << port << " at step " << step;
                if (kept) {
                    ASSERT_EQ(got.sequence_nr, it->second.first);
                }
                if (it != waiting.end()) waiting.erase(it);
            }
        }
        for (auto [p, position] : records) ASSERT_EQ(table.find(address_of(p)), position) << "port " << p;
    }
    EXPECT_EQ(table.clients().index, static_cast<int32_t>(records.size()));
    EXPECT_LE(table.waiting_strangers(), kRing);
}

TEST(ReceiverTable, GrowsAtThe16th32ndAnd64thSenderOnStandardError) {
    receiver r;
    const std::string header = H(1, CV_FLAG_FIRST, 1);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Resizing vector at %p\n", static_cast<const void*>(&r.peers().clients()));
    for (uint16_t sender = 1; sender <= 64; ++sender) {
        sender_address from = address_of(sender);
        r.step(from, header.data(), header.size());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        receiver_action a = r.step(from, "x", 1);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(a.outcome, O::accepted);
        bool grows = sender == 16 || sender == 32 || sender == 64;
        EXPECT_EQ(err, grows ? std::string(expected) : "") << "sender " << sender;
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(r.peers().clients().index, 64);
    EXPECT_EQ(r.peers().clients().size, 128);
    // In order of first contact.
    for (int32_t i = 0; i < r.peers().clients().index; ++i) {
        EXPECT_EQ(ntohs(r.peers().clients().list[i].remote_addr.port), i + 1);
    }
}

}  // namespace
