// The hash functions against references we did not write: published values, the 256-key
// verification test of the suite that introduced MurmurHash3, and vectors from an independent
// implementation (reference_vectors.txt, made from an npm package by reference_vectors.sh) at every
// alignment of key and output.
#include "hashfn.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hash_fn = void (*)(const void*, int32_t, uint32_t, void*);

struct variant {
    const char* name;
    hash_fn fn;
    size_t out_size;
};

const variant variants[] = {
    {"x86_32", MurmurHash3_x86_32, 4},
    {"x86_128", MurmurHash3_x86_128, 16},
    {"x64_128", MurmurHash3_x64_128, 16},
};

const variant& variant_named(const std::string& name) {
    for (const auto& v : variants)
        if (name == v.name) return v;
    throw std::runtime_error("unknown variant " + name);
}

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    if (hex == "-") return bytes;  // the empty key
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> hash(const variant& v, const void* key, size_t len, uint32_t seed) {
    std::vector<uint8_t> out(v.out_size);
    v.fn(key, static_cast<int32_t>(len), seed, out.data());
    return out;
}

TEST(Hashfn, EmptyKeyWithSeedZeroHashesToZero) {
    for (const auto& v : variants) {
        // A null key is fine when no byte is read.
        EXPECT_EQ(hash(v, nullptr, 0, 0), std::vector<uint8_t>(v.out_size, 0)) << v.name;
    }
}

TEST(Hashfn, HelloGivesThePublishedValues) {
    EXPECT_EQ(hash(variants[0], "hello", 5, 0), (std::vector<uint8_t>{0x47, 0xFA, 0x8B, 0x24}));

    uint64_t h[2];
    MurmurHash3_x64_128("hello", 5, 0, h);
    EXPECT_EQ(h[0], 0xCBD8A7B341BD9B02ULL);
    EXPECT_EQ(h[1], 0x5B1E906A48AE1D19ULL);

    // The hash map's seed: its bucket for hello comes from this first word.
    MurmurHash3_x64_128("hello", 5, 0xE3C1AE9DU, h);
    EXPECT_EQ(h[0], 0x9AA4EA9C7944AD22ULL);
}

// Key i is the bytes 0..i-1 hashed with seed 256 - i; the 256 outputs, laid end to end, are
// hashed with seed 0, and the first 4 bytes of that hash are the published verification value.
TEST(Hashfn, PublishedVerificationValues) {
    const std::map<std::string, uint32_t> expected = {
        {"x86_32", 0xB0F57EE3U}, {"x86_128", 0xB3ECE62AU}, {"x64_128", 0x6384BA69U}};
    for (const auto& v : variants) {
        std::array<uint8_t, 256> key;
        std::vector<uint8_t> hashes(256 * v.out_size);
        for (size_t i = 0; i < 256; i++) {
            key[i] = static_cast<uint8_t>(i);
            v.fn(key.data(), static_cast<int32_t>(i), static_cast<uint32_t>(256 - i), &hashes[i * v.out_size]);
        }
        const auto final_hash = hash(v, hashes.data(), hashes.size(), 0);
        uint32_t verification;
        std::memcpy(&verification, final_hash.data(), sizeof verification);
        EXPECT_EQ(verification, expected.at(v.name)) << v.name;
    }
}

struct reference_vector {
    const variant* v;
    uint32_t seed;
    std::vector<uint8_t> key;
    std::vector<uint8_t> out;
};

// The vectors file is kept in the tree; CMake passes its path. Without it the test fails.
std::vector<reference_vector> load_reference_vectors() {
    const char* path = std::getenv("NESSEL_REFERENCE_VECTORS");
    if (!path) throw std::runtime_error("NESSEL_REFERENCE_VECTORS is not set");
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<reference_vector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, seed, key, out;
        if (!(fields >> name >> seed >> key >> out)) throw std::runtime_error("bad line: " + line);
        vectors.push_back(
            {&variant_named(name), static_cast<uint32_t>(std::stoul(seed)), from_hex(key), from_hex(out)});
    }
    return vectors;
}

TEST(Hashfn, MatchesAnIndependentImplementationAtEveryAlignment) {
    const auto vectors = load_reference_vectors();

    // The file must cover every tail case of every variant with several seeds.
    std::map<std::string, std::set<size_t>> lengths;
    std::set<uint32_t> seeds;
    for (const auto& r : vectors) {
        lengths[r.v->name].insert(r.key.size());
        seeds.insert(r.seed);
    }
    ASSERT_GE(seeds.size(), 3u);
    for (const auto& v : variants)
        for (size_t len = 0; len <= 40; len++) ASSERT_TRUE(lengths[v.name].count(len)) << v.name << " length " << len;

    // Guard bytes on both sides of `out`, in two patterns: the output must not depend on what was
    // there before, and nothing outside its 4 or 16 bytes may change.
    constexpr size_t guard = 16;
    for (const auto& r : vectors) {
        const size_t n = r.v->out_size;
        ASSERT_EQ(r.out.size(), n);
        for (size_t key_align = 0; key_align < 16; key_align++) {
            std::vector<uint8_t> key_buf(key_align + r.key.size() + 1);
            std::copy(r.key.begin(), r.key.end(), key_buf.begin() + static_cast<ptrdiff_t>(key_align));
            for (size_t out_align = 0; out_align < 16; out_align++) {
                for (uint8_t fill : {uint8_t{0xA5}, uint8_t{0x5A}}) {
                    std::array<uint8_t, guard + 16 + 16 + guard> out_buf;
                    out_buf.fill(fill);
                    uint8_t* out = out_buf.data() + guard + out_align;
                    r.v->fn(key_buf.data() + key_align, static_cast<int32_t>(r.key.size()), r.seed, out);
                    ASSERT_EQ(std::vector<uint8_t>(out, out + n), r.out)
                        << r.v->name << " len " << r.key.size() << " seed " << r.seed << " key align " << key_align
                        << " out align " << out_align;
                    for (uint8_t* p = out_buf.data(); p != out_buf.end(); p++) {
                        if (p >= out && p < out + n) continue;
                        ASSERT_EQ(*p, fill) << r.v->name << ": byte " << (p - out) << " from out written";
                    }
                }
            }
        }
    }
}

// A readable page between two inaccessible ones: a key placed against either edge faults on
// any read beyond its ends.
class GuardedPage : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* m = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        base_ = static_cast<uint8_t*>(m);
        ASSERT_EQ(mprotect(base_, page_, PROT_NONE), 0);
        ASSERT_EQ(mprotect(base_ + 2 * page_, page_, PROT_NONE), 0);
    }
    void TearDown() override {
        if (base_) munmap(base_, 3 * page_);
    }
    uint8_t* first() { return base_ + page_; }
    uint8_t* end() { return base_ + 2 * page_; }

    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

TEST_F(GuardedPage, ReadsNoByteOutsideTheKey) {
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 64; len++) lengths.push_back(len);
    lengths.push_back(1000);
    for (size_t i = 0; i < page_; i++) first()[i] = static_cast<uint8_t>(i * 131 + 7);

    for (const auto& v : variants) {
        for (size_t len : lengths) {
            const auto expected = hash(v, std::vector<uint8_t>(first(), first() + len).data(), len, 42);
            EXPECT_EQ(hash(v, first(), len, 42), expected) << v.name << " key at page start, len " << len;
            std::memmove(end() - len, first(), len);
            EXPECT_EQ(hash(v, end() - len, len, 42), expected) << v.name << " key at page end, len " << len;
            std::memmove(first(), end() - len, len);
        }
    }
}

struct rotation32 {
    uint32_t x;
    int8_t r;
    uint32_t expected;
};

TEST(Rotations, Rotl32TakesTheCountModulo32) {
    const rotation32 cases[] = {
        {0x12345678U, 0, 0x12345678U},  {0x12345678U, 32, 0x12345678U},  {0x80000001U, 1, 0x00000003U},
        {0x80000001U, 31, 0xC0000000U}, {0x12345678U, 8, 0x34567812U},   {0x12345678U, 40, 0x34567812U},
        {0x12345678U, -8, 0x78123456U}, {0x12345678U, 127, 0x091A2B3CU}, {0x12345678U, -128, 0x12345678U},
    };
    for (const auto& c : cases) EXPECT_EQ(rotl32(c.x, c.r), c.expected) << "r = " << int{c.r};
}

struct rotation64 {
    uint64_t x;
    int8_t r;
    uint64_t expected;
};

TEST(Rotations, Rotl64TakesTheCountModulo64) {
    const rotation64 cases[] = {
        {0x0123456789ABCDEFULL, 0, 0x0123456789ABCDEFULL},  {0x0123456789ABCDEFULL, 64, 0x0123456789ABCDEFULL},
        {0x8000000000000001ULL, 1, 0x0000000000000003ULL},  {0x8000000000000001ULL, 63, 0xC000000000000000ULL},
        {0x0123456789ABCDEFULL, 8, 0x23456789ABCDEF01ULL},  {0x0123456789ABCDEFULL, 72, 0x23456789ABCDEF01ULL},
        {0x0123456789ABCDEFULL, -8, 0xEF0123456789ABCDULL}, {0x0123456789ABCDEFULL, -128, 0x0123456789ABCDEFULL},
    };
    for (const auto& c : cases) EXPECT_EQ(rotl64(c.x, c.r), c.expected) << "r = " << int{c.r};
}

}  // namespace
