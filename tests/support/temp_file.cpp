/*
 * Creates uniquely named files and directories for tests and removes them in the destructors. The
 * read methods open the file anew on each call, so they see what other processes have written up
 * to then.
 */
#include "temp_file.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace cvtest {

namespace {

std::string temp_root() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

}  // namespace

TempFile::TempFile(const std::string& contents) {
    std::string pattern = temp_root() + "/cvtest-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // mkstemp has replaced the XXXXXX in place, so `pattern` now holds the real name.
    path_ = pattern;
    for (std::size_t done = 0; done < contents.size();) {
        // A write may take fewer bytes than asked: if 4096 of 10000 go through, the next one
        // starts at offset 4096 with 5904 left.
        ssize_t put = write(fd, contents.data() + done, contents.size() - done);
        if (put <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(put);
    }
    close(fd);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string TempFile::read() const {
    std::ifstream file(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    std::string pattern = temp_root() + "/cvtest-dir-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream file(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::set<std::string> TempDir::names() const {
    std::set<std::string> found;
    std::error_code ignored;
    // A directory that cannot be opened yields an empty set.
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
        if (entry.path().filename().string()[0] != '.') found.insert(entry.path().filename().string());
    return found;
}

}  // namespace cvtest
