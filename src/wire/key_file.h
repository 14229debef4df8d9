// Keys of the keyed mode. A public key is written as its base64 text (libsodium's original
// variant: 44 characters ending in '='), on command lines and in lists of senders alike. A
// private key lives in a file of its own holding that text and a newline, which only its owner
// may read: a file that its group or others may read or write is refused.
#pragma once

#include "noise.h"

#include <optional>
#include <string>
#include <string_view>

constexpr std::size_t CV_KEY_TEXT_LENGTH = 44;

std::string cv_key_text(const noise::key& k);
// The key whose text is exactly `text`; nullopt for anything else.
std::optional<noise::key> cv_parse_key(std::string_view text);

// A key or the reason there is none, worded "FILE: reason" for the caller to print.
struct key_file_result {
    std::optional<noise::key> key;
    std::string error;
};
key_file_result cv_read_private_key(const std::string& path);
// Creates `path` (never over an existing file, mode 0600) holding a new private key; the
// result's key is the private one.
key_file_result cv_write_new_key(const std::string& path);

// -k FILE, the same in both programs: the key pair of the private key in `path`; ends the program
// with the file's error otherwise.
noise::keypair cv_keypair_or_fail(const char* path);

// --new-key FILE and --public-key FILE, the same in both programs: print the public key on
// standard output and return the exit status (1 after saying what failed).
int cv_new_key_command(const char* path);
int cv_public_key_command(const char* path);
