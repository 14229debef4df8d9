// Texts to send, made so that a lost, doubled or misplaced piece shows in the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvtest {

// `n` bytes of printable text without a zero byte, every line numbered.
std::string sample_text(std::size_t n);

// sample_text(n) with blanks for its newlines: one line, which corvel cuts only where its chunks
// are full.
std::string unbroken_text(std::size_t n);

// `size` bytes of random text from a generator seeded with `seed`: lines of lower-case letters
// ending in newlines, or (when `upper`) words of upper-case letters ending in blanks. The two kinds
// share no byte, so two senders' texts can be taken apart again from any interleaving of their
// chunks, with `strand`.
std::string strand_text(bool upper, std::size_t size, uint32_t seed);
// `n` random bytes from a generator seeded with `seed`: every value, a quarter of them zero bytes.
std::string random_bytes(std::size_t n, uint32_t seed);

// The bytes of `output` that belong to a text of the given kind, in order.
std::string strand(const std::string& output, bool upper);

}  // namespace cvtest
