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

const std::string kLooksLikeHeader = std::string("ab\x05\x05\x03\x00\x00\x00", 8);  // reads as {25185, 0x505, 3}

const Scenario kScenarios[] = {
    {"the first chunk is written and acknowledged",
     {{'A', H(1, 1, 5), O::header}, {'A', "hello", O::accepted, "hello", 1}}},
    {"new, lost acknowledgement, older",
     {{'A', H(1, 1, 3), O::header}, {'A', "one", O::accepted, "one", 1},
      {'A', H(2, 1, 3), O::header}, {'A', "two", O::accepted, "two", 2},
      {'A', H(2, 3, 3), O::header}, {'A', "two", O::duplicate, "", 2},
      {'A', H(2, 3, 3), O::header}, {'A', "owt", O::old},  // other bytes under the last number
      {'A', H(1, 3, 3), O::header}, {'A', "one", O::doubtful},
      {'A', H(5, 1, 4), O::header}, {'A', "five", O::accepted, "five", 5}}},
    {"a sender restarted on the same address starts a new stream",
     {{'A', H(1, 1, 3), O::header}, {'A', "one", O::accepted, "one", 1},
      {'A', H(2, 1, 3), O::header}, {'A', "two", O::accepted, "two", 2},
      {'A', H(1, 1, 3), O::header}, {'A', "new", O::accepted, "new", 1},
      {'A', H(1, 3, 3), O::header}, {'A', "new", O::duplicate, "", 1},
      {'A', H(2, 1, 4), O::header}, {'A', "next", O::accepted, "next", 2}}},
    {"a resent chunk 1 is believed only when repeated (a restarted sender whose first attempt was lost)",
     {{'A', H(1, 1, 1), O::header}, {'A', "a", O::accepted, "a", 1},
      {'A', H(2, 1, 1), O::header}, {'A', "b", O::accepted, "b", 2},
      {'A', H(1, 3, 1), O::header}, {'A', "c", O::doubtful},
      {'A', H(1, 3, 1), O::header}, {'A', "c", O::accepted, "c", 1},
      {'A', H(2, 1, 1), O::header}, {'A', "d", O::accepted, "d", 2}}},
    {"a restarted sender whose first attempt was lost, under the same number",
     {{'A', H(1, 1, 3), O::header}, {'A', "old", O::accepted, "old", 1},
      {'A', H(1, 3, 3), O::header}, {'A', "new", O::doubtful},
      {'A', H(1, 3, 3), O::header}, {'A', "new", O::accepted, "new", 1},
      {'A', H(1, 3, 3), O::header}, {'A', "new", O::duplicate, "", 1}}},
    {"a late copy of an accepted payload is not the next chunk",
     {{'A', H(1, 1, 5), O::header}, {'A', H(1, 3, 5), O::header}, {'A', "one__", O::accepted, "one__", 1},
      {'A', H(2, 1, 5), O::header}, {'A', "one__", O::doubtful}, {'A', "two__", O::accepted, "two__", 2}}},
    {"late copies without a header between them stay doubtful",
     {{'A', H(1, 1, 3), O::header}, {'A', "one", O::accepted, "one", 1},
      {'A', H(2, 1, 3), O::header}, {'A', "one", O::doubtful}, {'A', "one", O::doubtful},
      {'A', "two", O::accepted, "two", 2}}},
    {"a repeated chunk that the sender insists on is believed",
     {{'A', H(1, 1, 2), O::header}, {'A', "y\n", O::accepted, "y\n", 1},
      {'A', H(2, 1, 2), O::header}, {'A', "y\n", O::doubtful},
      {'A', H(2, 3, 2), O::header}, {'A', "y\n", O::accepted, "y\n", 2}}},
    {"a late first attempt of chunk 1 does not restart the stream",
     {{'A', H(1, 1, 3), O::header}, {'A', "one", O::accepted, "one", 1},
      {'A', H(2, 1, 3), O::header}, {'A', "two", O::accepted, "two", 2},
      {'A', H(1, 1, 3), O::header}, {'A', "one", O::doubtful},
      {'A', H(3, 1, 5), O::header}, {'A', "three", O::accepted, "three", 3}}},
    {"a restarted sender whose first chunk repeats a recent one gets through at its second attempt",
     {{'A', H(1, 1, 3), O::header}, {'A', "abc", O::accepted, "abc", 1},
      {'A', H(1, 1, 3), O::header}, {'A', "abc", O::doubtful},
      {'A', H(1, 3, 3), O::header}, {'A', "abc", O::accepted, "abc", 1}}},
    {"across the wrap",
     {{'A', H(32767, 1, 1), O::header}, {'A', "a", O::accepted, "a", 32767},
      {'A', H(-32768, 1, 1), O::header}, {'A', "b", O::accepted, "b", -32768},
      {'A', H(-32767, 1, 1), O::header}, {'A', "c", O::accepted, "c", -32767},
      {'A', H(32767, 3, 1), O::header}, {'A', "a", O::old},
      {'A', H(-32767, 3, 1), O::header}, {'A', "c", O::duplicate, "", -32767},
      // A new record takes its first chunk whatever its number: it may be in the middle of a run.
      {'B', H(-32768, 3, 1), O::header}, {'B', "x", O::accepted, "x", -32768},
      {'B', H(32767, 3, 1), O::header}, {'B', "y", O::old}}},
    {"interleaved peers are paired by address",
     {{'A', H(1, 1, 2), O::header}, {'B', H(1, 1, 3), O::header},
      {'A', "aa", O::accepted, "aa", 1}, {'B', "bbb", O::accepted, "bbb", 1},
      {'B', H(2, 1, 4), O::header}, {'A', H(2, 1, 5), O::header},
      {'B', "bbbb", O::accepted, "bbbb", 2}, {'A', "aaaaa", O::accepted, "aaaaa", 2}}},
    {"a payload whose header was lost is dropped",
     {{'A', H(1, 1, 1), O::header}, {'A', "x", O::accepted, "x", 1},
      {'A', "second", O::unpaired},
      {'A', H(2, 3, 6), O::header}, {'A', "second", O::accepted, "second", 2}}},
    {"a lost header's 8-byte payload is never acknowledged as a header",
     {{'A', H(1, 1, 1), O::header}, {'A', "x", O::accepted, "x", 1},
      {'A', kLooksLikeHeader, O::header},  // waits for 3 bytes that never come
      {'A', H(2, 3, 8), O::header},
      {'A', kLooksLikeHeader, O::accepted, "ab\x05\x05\x03", 2}}},
    {"a lost payload: the header resent keeps waiting",
     {{'A', H(1, 1, 4), O::header}, {'A', H(1, 3, 4), O::header}, {'A', "data", O::accepted, "data", 1}}},
    {"size 8: the same header again is not its payload, another 8 bytes are",
     {{'A', H(1, 1, 8), O::header}, {'A', H(1, 3, 8), O::header}, {'A', H(1, 1, 8), O::header},
      {'A', "12345678", O::accepted, "12345678", 1},
      {'A', H(2, 1, 8), O::header}, {'A', H(9, 1, 8), O::accepted, "\x09", 2},
      {'A', H(3, 1, 8), O::header}, {'A', H(3, 2, 8), O::accepted, "\x03", 3}}},
    {"sizes out of range are dropped; 4095 is taken",
     {{'A', H(1, 1, 0), O::bad_size}, {'A', "", O::unpaired},
      {'A', H(1, 1, -1), O::bad_size},
      {'A', H(1, 1, 4096), O::bad_size}, {'A', std::string(4096, 'x'), O::unpaired},
      {'A', H(1, 1, 4095), O::header}, {'A', std::string(4095, 'y'), O::accepted, std::string(4095, 'y'), 1}}},
    {"a payload of the wrong length is dropped with its header",
     {{'A', H(1, 1, 5), O::header}, {'A', "four", O::wrong_length}, {'A', "hello", O::unpaired},
      {'A', H(1, 3, 5), O::header}, {'A', std::string(5000, 'z'), O::wrong_length},
      {'A', H(1, 3, 5), O::header}, {'A', "hello", O::accepted, "hello", 1}}},
    {"zero bytes end the written text",
     {{'A', H(1, 1, 5), O::header}, {'A', std::string("ab\0cd", 5), O::accepted, "ab", 1},
      {'A', H(2, 1, 3), O::header}, {'A', std::string("\0bc", 3), O::accepted, "", 2}}},
};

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
