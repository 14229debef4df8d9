// Just enough JSON for test vectors: objects, arrays, strings without escapes, numbers and
// literals kept as their text. A malformed file throws.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// No field tells which kind of value was read; the caller knows it from the vector's format. A
// quoted "12" and a bare 12 both leave 12 in `text`, and an empty string, array and object look
// alike.
struct value {
    std::string text;                                  // a string's contents, or a literal as written
    std::vector<value> items;                          // an array's
    std::map<std::string, value, std::less<>> fields;  // an object's
    bool has(std::string_view name) const { return fields.find(name) != fields.end(); }
    // Throws on an absent name instead of adding an empty field, so a misspelt name ends the test
    // with its message. Ask `has` first for a field that may be missing.
    const value& operator[](std::string_view name) const {
        auto it = fields.find(name);
        if (it == fields.end()) throw std::runtime_error("no field " + std::string(name));
        return it->second;
    }
};

class reader {
public:
    // Keeps only a view, so the text must outlive the reader; the values copy what they hold and
    // may outlive both.
    explicit reader(std::string_view text) : text_(text) {}
    value parse() {
        value v = read_value();
        skip_space();
        if (at_ != text_.size()) fail("text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const char* why) {
        throw std::runtime_error(std::string(why) + " at " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) ++at_;
    }
    // Spaces are skipped even when the character does not match, so a false result can still have
    // moved `at_`.
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }
    std::string read_string() {
        expect('"');
        // The first quote ends the string, even one after a backslash. An escaped quote is still
        // refused, since the piece cut off there ends in that backslash.
        const std::size_t end = text_.find('"', at_);
        if (end == std::string_view::npos) fail("unterminated string");
        std::string s(text_.substr(at_, end - at_));
        if (s.find('\\') != std::string::npos) fail("escapes are not read");
        at_ = end + 1;
        return s;
    }
    value read_value() {
        value v;
        skip_space();
        if (at_ >= text_.size()) fail("end of text");
        if (take('{')) {
            if (take('}')) return v;
            do {
                std::string name = read_string();
                expect(':');
                // `emplace` keeps the first of two fields with the same name; the second is read
                // and dropped.
                v.fields.emplace(std::move(name), read_value());
            } while (take(','));
            expect('}');
        } else if (take('[')) {
            if (take(']')) return v;
            do v.items.push_back(read_value());
            while (take(','));
            expect(']');
        } else if (text_[at_] == '"') {
            v.text = read_string();
        } else {
            // A literal that ends the text finds no delimiter; `substr` then cuts the huge length
            // down to what is left.
            const std::size_t end = text_.find_first_of(",]} \t\r\n", at_);
            v.text = std::string(text_.substr(at_, end - at_));
            at_ = end == std::string_view::npos ? text_.size() : end;
        }
        return v;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace json
