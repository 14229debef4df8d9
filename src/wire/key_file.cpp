/*
 * Turns keys into base64 text and back, and reads and creates the files that hold private keys.
 * Reading and writing both give a key_file_result, so a failure travels as text until one of the
 * commands at the end prints it or ends the program. Both commands print the public key derived
 * from the private one, and the private key itself goes only into its file.
 */
#include "key_file.h"

#include "messages.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

std::string failure(const std::string& path, const std::string& reason) { return path + ": " + reason; }

}  // namespace

std::string cv_key_text(const noise::key& k) {
    // The encoded length counts the terminating zero, which the string built below relies on to
    // find its end.
    std::array<char, sodium_base64_ENCODED_LEN(noise::key_len, kVariant)> text{};
    sodium_bin2base64(text.data(), text.size(), k.data(), k.size(), kVariant);
    return std::string(text.data());
}

std::optional<noise::key> cv_parse_key(std::string_view text) {
    if (text.size() != CV_KEY_TEXT_LENGTH) return std::nullopt;
    noise::key k{};
    std::size_t length = 0;
    const char* end = nullptr;
    // Given somewhere to store `end`, libsodium stops at a foreign character without failing, so
    // the comparison with the end of the text is what refuses trailing characters.
    if (sodium_base642bin(k.data(), k.size(), text.data(), text.size(), nullptr, &length, &end, kVariant) != 0 ||
        length != k.size() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return k;
}

key_file_result cv_read_private_key(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, failure(path, std::strerror(errno))};
    struct stat st {};
    std::array<char, 128> text{};
    ssize_t got = -1;
    std::string error;
    // The checks look at the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = std::string("a private key must be for its owner alone, but its mode is ") + mode + " (chmod 600 " +
            path + ")";
    } else if ((got = read(fd, text.data(), text.size())) < 0) {
        error = std::strerror(errno);
    }
    close(fd);
    key_file_result result;
    if (error.empty()) {
        std::string_view line(text.data(), static_cast<std::size_t>(got));
        // A valid file has 45 bytes, 44 once its newline is gone. A second newline would leave 45
        // and be refused, as would any longer file, since the buffer has room for 128.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        result.key = cv_parse_key(line);
        if (!result.key) error = "not a private key (one line of 44 base64 characters)";
    }
    // Wipes the key's text on failure too, and only after parsing, because `line` points into this
    // buffer.
    sodium_memzero(text.data(), text.size());
    if (!error.empty()) result.error = failure(path, error);
    return result;
}

key_file_result cv_write_new_key(const std::string& path) {
    // Comes before the file is created, so a failure here leaves no empty file behind.
    if (!noise::start_sodium()) return {std::nullopt, failure(path, "no source of random numbers")};
    // O_EXCL: an existing key, and whatever a symbolic link points at, is never overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {std::nullopt, failure(path, std::strerror(errno))};
    const noise::keypair pair = noise::generate_keypair();
    std::string text = cv_key_text(pair.private_key) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    // Saved at once, since the close below may change errno.
    const int error = errno;
    sodium_memzero(text.data(), text.size());
    // close stands first in the condition so that it also runs after a failed write. Removing the
    // file lets a later attempt pass O_EXCL.
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return {std::nullopt, failure(path, std::strerror(written ? errno : error))};
    }
    return {pair.private_key, {}};
}

namespace {

int print_public_key(const key_file_result& result) {
    if (!result.key) {
        cv_complain("%s", result.error.c_str());
        return 1;
    }
    std::printf("%s\n", cv_key_text(noise::keypair_from_private(*result.key).public_key).c_str());
    // Flushing here turns a failed write to standard output into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

noise::keypair cv_keypair_or_fail(const char* path) {
    const key_file_result key = cv_read_private_key(path);
    if (!key.key) cv_fail("%s", key.error.c_str());
    return noise::keypair_from_private(*key.key);
}

int cv_new_key_command(const char* path) { return print_public_key(cv_write_new_key(path)); }

int cv_public_key_command(const char* path) { return print_public_key(cv_read_private_key(path)); }
