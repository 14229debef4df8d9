/*
 * Checks the CRC-32C functions against known values and each other, then the encoding and decoding
 * of numbered datagrams, which carry that CRC in their last four bytes. The wire tests build
 * well-formed datagrams with `encode`, often from `data_of`, and compare them byte by byte, decode
 * them again, or damage them and expect a refusal. After damage, `recheck` makes the CRC valid
 * again where another rule of the decoder is to be tested; without it the CRC itself is under
 * test. Random input comes from fixed seeds, so a failure repeats.
 */
#include "crc32c.h"
#include "numbered_wire.h"
#include "original_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The buffer has room beyond the largest datagram and is then cut to the length returned. A
// refused datagram returns 0 and so gives an empty vector.
bytes encode(const numbered_datagram& d) {
    bytes out(NUMBERED_MAX_DATAGRAM + 16);
    out.resize(numbered_encode(d, out.data(), out.size()));
    return out;
}

// Puts a fresh check on a datagram changed by hand, so that only the change itself is judged.
void recheck(bytes& b) {
    // The check covers everything before its own four bytes and is stored highest byte first. The
    // datagram must have at least four bytes, or the unsigned subtraction wraps around.
    uint32_t crc = numbered_crc32c(b.data(), b.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
}

bool decodes(const bytes& b) {
    numbered_datagram d;
    return numbered_decode(b.data(), b.size(), d);
}

// The datagram only points into `payload`, so the string must live until the datagram has been
// encoded or compared. Stream, token and number have no byte in common, so swapped fields or bytes
// cannot go unnoticed.
numbered_datagram data_of(const std::string& payload, uint8_t flags = 0) {
    numbered_datagram d;
    d.type = numbered_type::data;
    d.flags = flags;
    d.stream = 0x0102030405060708;
    d.token = 0x1112131415161718;
    d.number = 0x2122232425262728;
    d.payload = reinterpret_cast<const unsigned char*>(payload.data());
    d.length = payload.size();
    return d;
}

}  // namespace

// The iSCSI test vectors (RFC 3720, B.4) and the customary check value.
TEST(Crc32c, KnownValuesThroughTableAndInstruction) {
    // A string with its own length, since several inputs contain zero bytes.
    struct Case {
        std::string input;
        uint32_t crc;
    };
    std::string ascending(32, '\0'), descending(32, '\0');
    for (int i = 0; i < 32; ++i) {
        ascending[static_cast<std::size_t>(i)] = static_cast<char>(i);
        descending[static_cast<std::size_t>(i)] = static_cast<char>(31 - i);
    }
    const Case cases[] = {
        {"", 0},
        {"123456789", 0xE3069283},
        {std::string(32, '\0'), 0x8A9136AA},
        {std::string(32, '\xFF'), 0x62A8AB43},
        {ascending, 0x46DD794E},
        {descending, 0x113FDB5C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.size() << " bytes");
        EXPECT_EQ(crc32c_portable(c.input.data(), c.input.size()), c.crc);
        EXPECT_EQ(numbered_crc32c(c.input.data(), c.input.size()), c.crc);
        // The instruction may be run only on a CPU that has it; elsewhere the table alone is
        // tested.
        if (crc32c_hardware_available()) {
            EXPECT_EQ(crc32c_hardware(c.input.data(), c.input.size()), c.crc);
        }
    }
}

// Every length around the 8-byte rounds, at every alignment, in one piece and continued in two.
TEST(Crc32c, TableAndInstructionAgreeAtEveryLengthAndAlignmentAndWhenContinued) {
    if (!crc32c_hardware_available()) GTEST_SKIP() << "no SSE4.2 on this CPU";
    std::mt19937 random(7);
    std::vector<unsigned char> buffer(80);
    for (auto& b : buffer) b = static_cast<unsigned char>(random());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        // At offset 7 the lengths run from 0 to 73, always up to the buffer's end.
        for (std::size_t length = 0; length + offset <= buffer.size(); ++length) {
            const unsigned char* p = buffer.data() + offset;
            uint32_t whole = crc32c_portable(p, length);
            ASSERT_EQ(crc32c_hardware(p, length), whole) << offset << " " << length;
            // Passing the first piece's CRC as the third argument must give the CRC of the whole.
            // A length of 10 is cut into 3 and 7; lengths below 3 have an empty first piece, which
            // must change nothing.
            std::size_t cut = length / 3;
            ASSERT_EQ(crc32c_portable(p + cut, length - cut, crc32c_portable(p, cut)), whole);
            ASSERT_EQ(crc32c_hardware(p + cut, length - cut, crc32c_hardware(p, cut)), whole);
        }
    }
    // Long inputs go three lanes at a time: around each round's edge, and a whole datagram.
    std::vector<unsigned char> large(NUMBERED_MAX_DATAGRAM + 8);
    for (auto& b : large) b = static_cast<unsigned char>(random());
    // 1536 is twice 768, and 1543 leaves 7 bytes over, less than one 8-byte round. Starting 3
    // bytes in adds a misaligned start.
    for (std::size_t length : {767, 768, 769, 1536, 1543, 2000, 4096}) {
        ASSERT_EQ(crc32c_hardware(large.data() + 3, length), crc32c_portable(large.data() + 3, length)) << length;
        // The remainder keeps the cut inside the input: 768 is cut at 132, while 1536 and longer
        // are cut at 900, so that the first piece is itself longer than 768.
        std::size_t cut = 900 % length;
        ASSERT_EQ(crc32c_hardware(large.data() + cut, length - cut, crc32c_hardware(large.data(), cut)),
                  crc32c_portable(large.data(), length))
            << length;
    }
}

// Compares with bytes written out by hand. A round trip alone would still pass if encoder and
// decoder changed their layout together. Numbers go highest byte first: 300 is 0x012C and the
// window 256 is 0x0100.
TEST(NumberedWire, ByteImageOfAnAcknowledgement) {
    numbered_datagram ack;
    ack.type = numbered_type::ack;
    ack.stream = 0x0102030405060708;
    ack.token = 0xA1A2A3A4A5A6A7A8;
    ack.number = 300;
    ack.window = 256;
    ack.held = 0x8000000000000001;
    bytes b = encode(ack);
    const bytes head = {0x43, 0xD6, 0x4E, 0x57, 1,    4,    0,    0,      // magic, version, type, check, flags
                        1,    2,    3,    4,    5,    6,    7,    8,      // stream
                        0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,   // token
                        0,    0,    0,    0,    0,    0,    0x01, 0x2C,   // next
                        0x01, 0x00, 0,    0,                              // window, reserved
                        0x80, 0,    0,    0,    0,    0,    0,    0x01};  // held
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(bytes(b.begin(), b.begin() + 44), head);
    // The 44 bytes compared above are followed by their CRC, which makes the 48.
    uint32_t crc = numbered_crc32c(b.data(), 44);
    EXPECT_EQ(bytes(b.begin() + 44, b.end()),
              (bytes{static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                     static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)}));
}

TEST(NumberedWire, EveryTypeComesBackAsItWasSent) {
    // The explicit length 5 keeps the zero bytes; without it the string would end after the "a".
    const std::string binary("a\0b\xFF\0", 5), full(NUMBERED_MAX_PAYLOAD, '\0');
    numbered_datagram hello, welcome, ack, reset;
    hello.type = numbered_type::hello;
    hello.stream = 9;
    hello.number = 77;
    hello.window = 64;
    // Each copy keeps the fields already set, so the welcome has the hello's stream, number and
    // window, and the ack has the welcome's token as well.
    welcome = hello;
    welcome.type = numbered_type::welcome;
    welcome.token = 0xFFFFFFFFFFFFFFFF;
    ack = welcome;
    ack.type = numbered_type::ack;
    ack.held = 0x5;
    reset.type = numbered_type::reset;
    reset.stream = 9;
    reset.token = 3;

    struct Case {
        const char* name;
        numbered_datagram d;
        std::size_t size;
    };
    // A data datagram is 36 bytes of header, the payload and 4 of check: 40 when empty, 45 with
    // the five binary bytes.
    const Case cases[] = {
        {"hello", hello, 40},
        {"welcome", welcome, 40},
        {"ack", ack, 48},
        {"reset", reset, 28},
        {"empty last data", data_of("", NUMBERED_FLAG_LAST), 40},
        {"binary data", data_of(binary), 45},
        {"largest data", data_of(full, NUMBERED_FLAG_LAST), NUMBERED_MAX_DATAGRAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = encode(c.d);
        ASSERT_EQ(b.size(), c.size);
        numbered_datagram got;
        ASSERT_TRUE(numbered_decode(b.data(), b.size(), got));
        EXPECT_EQ(got.type, c.d.type);
        EXPECT_EQ(got.flags, c.d.flags);
        EXPECT_EQ(got.stream, c.d.stream);
        EXPECT_EQ(got.token, c.d.token);
        // Not every type carries every field. A reset ends after its token, 24 bytes and the
        // check, so no number comes back. Data has its payload length where the others have the
        // window, so the window comes back as 0.
        bool is_reset = c.d.type == numbered_type::reset, is_data = c.d.type == numbered_type::data;
        EXPECT_EQ(got.number, is_reset ? 0 : c.d.number);
        EXPECT_EQ(got.window, is_data ? 0 : c.d.window);
        EXPECT_EQ(got.held, c.d.held);
        ASSERT_EQ(got.length, c.d.length);
        if (is_data) {
            // The decoded payload points into the received bytes and is no copy, so `b` must
            // outlive `got`.
            EXPECT_EQ(got.payload, b.data() + NUMBERED_DATA_HEADER);
            EXPECT_EQ(std::memcmp(got.payload, c.d.payload, c.d.length), 0);
        }
    }
}

// Ranges: their count in the window's place, then each {from, count}; a count of 0 or above
// NUMBERED_MAX_RANGES, or a length that is not the count's, is refused.
TEST(NumberedWire, RangesComeBackAsSentAndTheirCountMustMatch) {
    // The last range starts at the largest 32-bit value, so a `from` cut short or read as signed
    // would show.
    const numbered_range sent[] = {{1, 63}, {65, 2}, {0xFFFFFFFF, 1}};
    numbered_datagram d;
    d.type = numbered_type::ranges;
    d.stream = 9;
    d.token = 4;
    d.number = 1000;
    d.ranges = sent;
    d.range_count = 3;
    const bytes b = encode(d);
    // Three ranges of 8 bytes each between the 36-byte header and the check: 64 bytes.
    ASSERT_EQ(b.size(), 40u + 3 * 8);
    numbered_datagram got;
    ASSERT_TRUE(numbered_decode(b.data(), b.size(), got));
    EXPECT_EQ(got.type, numbered_type::ranges);
    EXPECT_EQ(got.number, 1000u);
    ASSERT_EQ(got.range_count, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(numbered_range_at(got, i).from, sent[i].from);
        EXPECT_EQ(numbered_range_at(got, i).count, sent[i].count);
    }
    std::vector<numbered_range> many(NUMBERED_MAX_RANGES + 1, numbered_range{1, 1});
    d.ranges = many.data();
    d.range_count = many.size();
    // The 8 spare bytes would hold exactly one range more, so the first call is refused for its
    // count and not for lack of room.
    unsigned char out[NUMBERED_MAX_RANGES_DATAGRAM + 8];
    EXPECT_EQ(numbered_encode(d, out, sizeof out), 0u);
    d.range_count = NUMBERED_MAX_RANGES;
    EXPECT_EQ(numbered_encode(d, out, sizeof out), NUMBERED_MAX_RANGES_DATAGRAM);
    for (int count : {0, 2, 4, static_cast<int>(NUMBERED_MAX_RANGES) + 1}) {
        bytes wrong = b;
        // Byte 33 is the low byte of the count, which was 3. With 2 or 4 the count is allowed but
        // the length does not fit it; 0 and one above the maximum are outside the range.
        wrong[33] = static_cast<unsigned char>(count);
        recheck(wrong);
        EXPECT_FALSE(decodes(wrong)) << count;
    }
}

TEST(NumberedWire, EncodeRefusesTooLittleRoomAndTooLongAPayload) {
    const std::string payload(100, 'x'), too_long(NUMBERED_MAX_PAYLOAD + 1, 'x');
    unsigned char out[NUMBERED_MAX_DATAGRAM + 8];
    // 100 bytes of payload need 140 in all, so 139 is one too few and 140 just enough.
    EXPECT_EQ(numbered_encode(data_of(payload), out, 139), 0u);
    EXPECT_EQ(numbered_encode(data_of(payload), out, 140), 140u);
    // The buffer would hold the one extra byte, so it is the payload limit that refuses.
    EXPECT_EQ(numbered_encode(data_of(too_long), out, sizeof out), 0u);
}

// Each case changes one thing in a well-formed datagram; those marked `recheck` then carry a valid
// check, so the decoder must see the change itself.
TEST(NumberedWire, MalformedDatagramsAreRefused) {
    const bytes data = encode(data_of("payload")), ack = [] {
        numbered_datagram a;
        a.type = numbered_type::ack;
        a.stream = 5;
        a.token = 6;
        return encode(a);
    }();
    numbered_datagram h;
    h.type = numbered_type::hello;
    h.stream = 5;
    const bytes hello = encode(h);
    // All three must decode as they are; otherwise the refusals below could have another cause
    // than the change.
    ASSERT_TRUE(decodes(data) && decodes(ack) && decodes(hello));

    // `value` replaces the byte at `at`; it is not combined with the old one.
    struct Case {
        const char* name;
        bytes base;
        std::size_t at;
        int value;
        bool check_again;
    };
    // One byte is enough for each change because numbers are stored highest byte first. The ack's
    // stream 5 sits wholly in byte 15, so a 0 there makes the stream zero. The 7 bytes of
    // "payload" are counted in byte 33, so 8 and 6 each miss by one. Payload starts at byte 36,
    // which puts its "y" at 38, and the check fills bytes 43 to 46.
    const Case cases[] = {
        {"magic", data, 3, 0x58, true},
        {"version 2", data, 4, 2, true},
        {"version 0", data, 4, 0, true},
        {"type 0", data, 5, 0, true},
        {"type 7", data, 5, 7, true},
        {"ack read as a hello (wrong length)", ack, 5, 1, true},
        {"hello read as a reset (wrong length)", hello, 5, 5, true},
        {"keyed check", data, 6, 1, true},
        {"last flag on an ack", ack, 7, 1, true},
        {"unknown data flag", data, 7, 2, true},
        {"zero stream", ack, 15, 0, true},
        {"token in a hello", hello, 23, 1, true},
        {"reserved", data, 35, 1, true},
        {"length one more than sent", data, 33, 8, true},
        {"length one less than sent", data, 33, 6, true},
        {"a payload bit", data, 38, 'P', false},
        {"a check bit", data, 44, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = c.base;
        ASSERT_LT(c.at, b.size());
        // A case whose value is already there would change nothing and test nothing. This matters
        // most for the check byte, whose value is computed.
        ASSERT_NE(b[c.at], c.value);
        b[c.at] = static_cast<unsigned char>(c.value);
        if (c.check_again) recheck(b);
        EXPECT_FALSE(decodes(b));
    }

    // Cut short or with a byte more, the whole datagram's length no longer matches its type.
    for (const bytes& base : {data, ack, hello}) {
        // `recheck` writes over the last four bytes of the changed datagram, so its CRC is right
        // and only its length is wrong.
        bytes shorter(base.begin(), base.end() - 1), longer = base;
        longer.push_back(0);
        recheck(shorter);
        recheck(longer);
        EXPECT_FALSE(decodes(shorter));
        EXPECT_FALSE(decodes(longer));
    }
    // One byte above the largest datagram, then the magic with nothing behind it: the two ends of
    // the length range.
    const bytes too_long(NUMBERED_MAX_DATAGRAM + 1, 0);
    EXPECT_FALSE(decodes(too_long));
    EXPECT_FALSE(decodes(bytes(NUMBERED_MAGIC.begin(), NUMBERED_MAGIC.end())));
}

// A CRC catches every single-bit error: flip each bit of a datagram in turn.
TEST(NumberedWire, NoSingleBitErrorPasses) {
    // Nine payload bytes make 49 in all, so 392 flips, the check's own 32 bits among them. There
    // is no `recheck`, as the CRC is what must notice.
    const bytes good = encode(data_of(std::string("any\0bytes", 9), NUMBERED_FLAG_LAST));
    for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
        bytes b = good;
        // Bit 10, for example, is bit 2 of byte 1, mask 0x04.
        b[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        ASSERT_FALSE(decodes(b)) << "bit " << bit;
    }
}

// An original-format sender sends 8-byte headers and payloads of 1 to 4088 bytes; none of them,
// whatever it holds, is a numbered datagram. Payloads here begin with the magic and the fields of
// a data datagram, so only the check (or the length) can tell them apart.
TEST(NumberedWire, NoOriginalFormatDatagramDecodes) {
    std::mt19937_64 random(2026);
    std::array<unsigned char, CV_HEADER_SIZE> header;
    for (int i = 0; i < 100000; ++i) {
        // Values in braces are evaluated from left to right, so the three draws keep their order
        // and the seed gives the same headers with any compiler.
        cv_put_header(cv_header{static_cast<int16_t>(random()), static_cast<int16_t>(random() % 4),
                                static_cast<int32_t>(random())},
                      header.data());
        numbered_datagram d;
        ASSERT_FALSE(numbered_decode(header.data(), header.size(), d));
    }
    const bytes like = encode(data_of(std::string(200, 'q')));
    for (int i = 0; i < 20000; ++i) {
        // The remainder is at most `CV_MAX_CHUNK` - 1, so lengths run from 1 to `CV_MAX_CHUNK`.
        std::size_t length = 1 + random() % CV_MAX_CHUNK;
        bytes payload(length);
        for (auto& b : payload) b = static_cast<unsigned char>(random());
        // The copied header announces 200 payload bytes, which fits only a total of 240. At any
        // other length the length gives the datagram away; at 240 the random last four bytes must
        // fail as a check. The minimum keeps the copy inside payloads shorter than the header.
        std::memcpy(payload.data(), like.data(), std::min<std::size_t>(length, NUMBERED_DATA_HEADER));
        numbered_datagram d;
        ASSERT_FALSE(numbered_decode(payload.data(), payload.size(), d)) << length;
    }
}
