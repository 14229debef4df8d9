/*
 * Reads the list of senders into memory, all or nothing: the first bad line ends the parse with
 * its reason and no list. cv_read_sender_list() only fetches the text; cv_parse_sender_list() cuts
 * it into lines and fields and checks each entry against those already taken, so order in the file
 * decides which of two duplicates is reported.
 */
#include "sender_keys.h"

#include "key_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// The pointer goes into the vector, so it holds only until `senders` changes.
const known_sender* sender_list::find(const noise::key& key) const {
    for (const known_sender& s : senders)
        if (s.key == key) return &s;
    return nullptr;
}

bool cv_valid_sender_name(std::string_view name) {
    // "." and ".." would name no file of their own in -o's directory.
    if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
    // Plain ranges keep the locale out of it, and '/' is refused, so a name cannot lead to another
    // directory.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-';
    });
}

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Carriage returns separate fields too, so a file with CRLF line ends parses the same. A line
    // of blanks alone gives no fields.
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

}  // namespace

sender_list_result cv_parse_sender_list(std::string_view text, const std::string& path) {
    sender_list list;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline: `end` is then the size, and the min keeps the
        // removal within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const auto fields = fields_of(line);
        if (fields.empty()) continue;
        std::string reason;
        std::optional<noise::key> key;
        if (fields.size() != 2) {
            reason =
                "wants NAME KEY, not " + std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s");
        } else if (!cv_valid_sender_name(fields[0])) {
            // From here on `key` holds a value; the branches that leave it empty set a reason, so
            // the dereference when the entry is added is sound.
            reason = "'" + std::string(fields[0]) + "' is not a name (letters, digits, '.', '_', '-')";
        } else if (!(key = cv_parse_key(fields[1]))) {
            reason = "'" + std::string(fields[1]) + "' is not a public key (44 base64 characters)";
        } else if (std::any_of(list.senders.begin(), list.senders.end(),
                               [&](const known_sender& s) { return s.name == fields[0]; })) {
            reason = "the name '" + std::string(fields[0]) + "' is listed twice";
        } else if (const known_sender* other = list.find(*key)) {
            reason = "the key of '" + other->name + "' is listed again";
        }
        if (!reason.empty()) return {std::nullopt, path + ":" + std::to_string(number) + ": " + reason};
        list.senders.push_back({std::string(fields[0]), *key});
    }
    return {std::move(list), {}};
}

sender_list_result cv_read_sender_list(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {std::nullopt, path + ": " + std::strerror(errno)};
    std::ostringstream text;
    // An empty file sets the fail state of `text`, not of `in`, and comes out as an empty list
    // rather than an error.
    text << in.rdbuf();
    if (in.bad()) return {std::nullopt, path + ": " + std::strerror(errno)};
    return cv_parse_sender_list(text.str(), path);
}
