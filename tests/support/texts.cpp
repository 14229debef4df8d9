/*
 * Builds input texts and separates mixed ones again. The random texts depend only on their
 * arguments, so a seed that fails can be run again.
 */
#include "texts.h"

#include <algorithm>
#include <random>

namespace cvtest {

std::string sample_text(std::size_t n) {
    std::string text;
    for (int line = 0; text.size() < n; ++line) text += "line " + std::to_string(line) + " of the sample text\n";
    // The loop may overshoot, so the last line can be cut short, without its newline.
    text.resize(n);
    return text;
}

std::string strand_text(bool upper, std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> letter(0, 25), run(1, 60);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // Keeps one byte for the separator: size 5 with a run of 60 gives four letters and a
        // separator.
        for (int i = run(random); i > 0 && out.size() + 1 < size; --i)
            out += static_cast<char>((upper ? 'A' : 'a') + letter(random));
        out += upper ? ' ' : '\n';
    }
    return out;
}

std::string strand(const std::string& output, bool upper) {
    std::string out;
    for (char c : output) {
        bool ours = upper ? (c == ' ' || (c >= 'A' && c <= 'Z')) : (c == '\n' || (c >= 'a' && c <= 'z'));
        if (ours) out += c;
    }
    return out;
}

std::string random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    // The second draw can be zero too, making zeros about 25.3 %.
    for (char& c : bytes) c = static_cast<char>(random() % 4 == 0 ? 0 : random() & 0xFF);
    return bytes;
}

std::string unbroken_text(std::size_t n) {
    std::string text = sample_text(n);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace cvtest
