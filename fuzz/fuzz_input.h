// Reads a fuzzer's input as a stream of small values. Past the end every read yields zeros, so a
// target never has to check lengths and every prefix of an input is itself a valid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class fuzz_input {
public:
    fuzz_input(const uint8_t* data, std::size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    uint8_t u8() {
        if (left_ == 0) return 0;
        --left_;
        return *data_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16); }

    // Up to `n` bytes; fewer when the input runs out.
    std::string bytes(std::size_t n) {
        std::size_t take = n < left_ ? n : left_;
        std::string out(reinterpret_cast<const char*>(data_), take);
        data_ += take;
        left_ -= take;
        return out;
    }

private:
    const uint8_t* data_;
    std::size_t left_;
};

// Ends the run with a message when an invariant does not hold; the fuzzer records the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
