/*
 * Pins the original format's 8-byte header to exact bytes, then checks which headers count as data
 * and how 16-bit sequence numbers compare once they wrap. Each test calls the wire functions
 * directly on local buffers or tables of cases, so none depends on another.
 */
#include "original_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

TEST(Header, ByteImagesOfChunk300AndItsAcknowledgement) {
    std::array<unsigned char, 8> bytes{};
    // Fields are little-endian: 300 is 0x012C, stored as 2C 01, and 4088 is 0x0FF8, stored as F8
    // 0F 00 00.
    cv_put_header({300, CV_FLAG_FIRST, 4088}, bytes.data());
    EXPECT_EQ(bytes, (std::array<unsigned char, 8>{0x2C, 0x01, 0x01, 0x00, 0xF8, 0x0F, 0x00, 0x00}));
    cv_put_ack(300, bytes.data());
    EXPECT_EQ(bytes, (std::array<unsigned char, 8>{0x2C, 0x01, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00}));
}

// What an 8-byte datagram must hold to be taken for a data header rather than a payload.
TEST(Header, WhatReadsAsADataHeader) {
    struct Case {
        cv_header h;
        bool header;
    };
    // Sizes 1 to 4095 pass with either data flag, and a negative sequence number is no obstacle.
    // The last case has flags and size as a payload of ASCII "1"s would fill them.
    const Case cases[] = {
        {{1, CV_FLAG_FIRST, 1}, true},
        {{-5, CV_FLAG_RESEND, 4095}, true},
        {{1, CV_FLAG_FIRST, 0}, false},
        {{1, CV_FLAG_FIRST, 4096}, false},
        {{1, CV_FLAG_FIRST, -1}, false},
        {{1, CV_FLAG_ACK, 8}, false},
        {{1, 0, 8}, false},
        {{1, 0x3131, 0x31313131}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h.flags << " " << c.h.size);
        EXPECT_EQ(cv_is_header(c.h), c.header);
    }
}

TEST(Header, GetHeaderReadsAnUnalignedBuffer) {
    alignas(8) unsigned char buffer[16] = {};
    const unsigned char image[8] = {0x2C, 0x01, 0x03, 0x00, 0x20, 0x07, 0x00, 0x00};
    // Offset 3 from an 8-aligned start leaves every multi-byte field misaligned.
    std::memcpy(buffer + 3, image, sizeof image);
    cv_header h = get_header(buffer + 3);
    EXPECT_EQ(h.sequence_nr, 300);
    EXPECT_EQ(h.flags, CV_FLAG_RESEND);
    EXPECT_EQ(h.size, 1824);
}

TEST(Sequence, WrapAroundOrder) {
    struct Case {
        int16_t a, b;
        int16_t distance;
        bool after;
    };
    // Distance is a - b modulo 65536, read as signed: 100 - (-32700) = 32800 becomes -32736, so
    // 100 is not after.
    const Case cases[] = {
        {1, 0, 1, true},          {0, 1, -1, false},          {5, 5, 0, false},
        {-32768, 32767, 1, true}, {32767, -32768, -1, false}, {-32767, 32767, 2, true},
        {32767, 32767, 0, false}, {-32768, -32768, 0, false}, {100, -32700, -32736, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(cv_seq_distance(c.a, c.b), c.distance);
        EXPECT_EQ(cv_seq_after(c.a, c.b), c.after);
    }
}
