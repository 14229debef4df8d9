// The server's numbered side: which datagrams it takes from the socket (the rest stay the original
// format's), and what -v says about a stream's end or its sender's silence.
#include "numbered_streams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

sender_address v4(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    sockaddr_storage s;
    std::memset(&s, 0x5A, sizeof s);  // past the sockaddr_in, whatever the stack held
    std::memcpy(&s, &a, sizeof a);
    return cv_sender_address(s, sizeof a);
}

std::vector<unsigned char> encode(const numbered_datagram& d) {
    std::vector<unsigned char> out(NUMBERED_MAX_DATAGRAM);
    out.resize(numbered_encode(d, out.data(), out.size()));
    return out;
}

numbered_datagram hello(uint64_t stream) {
    numbered_datagram d;
    d.type = numbered_type::hello;
    d.stream = stream;
    d.window = 8;
    return d;
}

numbered_datagram data(uint64_t stream, uint64_t token, uint64_t number, const std::string& payload, bool last) {
    numbered_datagram d;
    d.type = numbered_type::data;
    d.stream = stream;
    d.token = token;
    d.number = number;
    d.flags = last ? NUMBERED_FLAG_LAST : 0;
    d.payload = reinterpret_cast<const unsigned char*>(payload.data());
    d.length = payload.size();
    return d;
}

class NumberedStreams : public ::testing::Test {
protected:
    const numbered_receiver_action* give(const std::vector<unsigned char>& bytes, numbered_clock::time_point at) {
        return streams.step(from, bytes.data(), bytes.size(), NUMBERED_MAX_DATAGRAM, at);
    }
    // Opens stream `id` and returns its token.
    uint64_t open(uint64_t id, numbered_clock::time_point at) {
        const numbered_receiver_action* a = give(encode(hello(id)), at);
        numbered_datagram welcome;
        EXPECT_TRUE(a && numbered_decode(a->reply.data(), a->reply_length, welcome));
        return welcome.token;
    }

    numbered_streams streams{7};
    sender_address from = v4("192.0.2.7", 40123);
    numbered_clock::time_point t0{};
};

TEST_F(NumberedStreams, TakesOnlyWholeNumberedDatagramsWhoseCheckHolds) {
    const std::vector<unsigned char> whole = encode(hello(5));
    auto flipped = [&](std::size_t at) {
        std::vector<unsigned char> b = whole;
        b[at] ^= 0x20;
        return b;
    };
    std::vector<unsigned char> original_header(8, 0);
    const int16_t one = 1;
    const int32_t five = 5;
    std::memcpy(original_header.data(), &one, 2);
    std::memcpy(original_header.data() + 2, &one, 2);
    std::memcpy(original_header.data() + 4, &five, 4);
    // An original payload that happens to begin with the magic: its last four bytes are no CRC32C.
    std::vector<unsigned char> lookalike(whole.begin(), whole.end() - 4);
    lookalike.insert(lookalike.end(), {'t', 'e', 'x', 't'});

    struct {
        const char* what;
        std::vector<unsigned char> bytes;
        std::size_t length;
        bool taken;
    } cases[] = {
        {"whole hello", whole, whole.size(), true},
        {"payload bit flipped", flipped(20), whole.size(), false},
        {"check bit flipped", flipped(whole.size() - 1), whole.size(), false},
        {"magic changed", flipped(0), whole.size(), false},
        {"one byte short", whole, whole.size() - 1, false},
        {"original-format header", original_header, original_header.size(), false},
        {"original payload beginning with the magic", lookalike, lookalike.size(), false},
        {"empty", whole, 0, false},
    };
    for (const auto& c : cases) {
        const numbered_receiver_action* a = streams.step(from, c.bytes.data(), c.length, NUMBERED_MAX_DATAGRAM, t0);
        EXPECT_EQ(a != nullptr, c.taken) << c.what;
    }
    // The true length of a truncated datagram is beyond the buffer: never decoded past it.
    EXPECT_EQ(streams.step(from, whole.data(), whole.size(), whole.size() - 1, t0), nullptr);
}

TEST_F(NumberedStreams, AnyBytesAreWrittenInOrderAndTheEndIsNamedWithTheStreamsBytes) {
    const uint64_t token = open(9, t0);
    const std::string first("a\0b", 3), second("\0\0tail", 6);
    // The second chunk comes first: held, then written after the first.
    const numbered_receiver_action* a = give(encode(data(9, token, 1, second, true)), t0 + 1ms);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->writes.empty());
    // The writes point into the datagram, as into the server's receive buffer.
    const std::vector<unsigned char> datagram = encode(data(9, token, 0, first, false));
    a = give(datagram, t0 + 2ms);
    ASSERT_TRUE(a);
    std::string written;
    for (const numbered_write& w : a->writes) written.append(reinterpret_cast<const char*>(w.data), w.length);
    EXPECT_EQ(written, first + second);
    EXPECT_TRUE(a->started);
    ASSERT_TRUE(a->ended);
    EXPECT_EQ(numbered_ended_line(*a), "stream from 192.0.2.7:40123 ended, 9 bytes");
}

TEST_F(NumberedStreams, ASilentStreamIsReportedInterruptedOnceWithinAPeriodAfterTheTimeOut) {
    const uint64_t token = open(11, t0);
    give(encode(data(11, token, 0, "twelve bytes", false)), t0);
    open(12, t0);  // a hello alone wrote nothing: forgotten without a line
    const uint64_t ended = open(13, t0);
    give(encode(data(13, ended, 0, "done", true)), t0);

    std::vector<std::pair<numbered_clock::duration, std::string>> seen;
    // The loop asks after every batch, many times a second under load.
    for (auto t = t0; t < t0 + NUMBERED_LINGER + 5s; t += 100ms)
        for (const std::string& line : streams.expire(t)) seen.emplace_back(t - t0, line);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, "stream from 192.0.2.7:40123 interrupted, 12 bytes");
    EXPECT_GE(seen[0].first, NUMBERED_IDLE_TIMEOUT);
    EXPECT_LE(seen[0].first, NUMBERED_IDLE_TIMEOUT + NUMBERED_EXPIRE_PERIOD);
    EXPECT_EQ(streams.streams(), 0u);
}

}  // namespace
