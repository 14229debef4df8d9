// The senders a keyed receiver takes (--senders LIST): one "NAME KEY" per line, where NAME
// (letters, digits, '.', '_', '-') names the sender's output file and KEY is its public key;
// '#' starts a comment, blank lines are skipped. A name or a key listed twice is an error, so a
// key always means one name.
#pragma once

#include "noise.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct known_sender {
    std::string name;
    noise::key key;
};

struct sender_list {
    std::vector<known_sender> senders;
    // The sender holding `key`, or null.
    const known_sender* find(const noise::key& key) const;
};

// The list or what is wrong with it: "FILE:LINE: reason" (or "FILE: reason" when it cannot be
// read).
struct sender_list_result {
    std::optional<sender_list> list;
    std::string error;
};
sender_list_result cv_parse_sender_list(std::string_view text, const std::string& path);
sender_list_result cv_read_sender_list(const std::string& path);

// True for a name the list may hold.
bool cv_valid_sender_name(std::string_view name);
