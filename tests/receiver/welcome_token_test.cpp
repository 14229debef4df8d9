#include "welcome_token.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// The reference vectors of the SipHash paper (key 00 01 ... 0f, message 00 01 ... of each length),
// which libsodium's crypto_shorthash also gives.
TEST(WelcomeToken, SipHashGivesThePublishedVectors) {
    std::array<unsigned char, 16> key;
    for (unsigned i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    unsigned char message[64];
    for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
    const struct {
        std::size_t length;
        uint64_t hash;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
        {63, 0x958a324ceb064572ull},
    };
    for (const auto& v : vectors) EXPECT_EQ(cv_siphash24(key, message, v.length), v.hash) << v.length;
}

}  // namespace
