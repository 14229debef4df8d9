// The receiver's output directory (-o): one file per sender, opened on demand relative to a
// descriptor of the directory, at most `max_open` of them open at once (the least recently used
// is closed first, and opened again when its sender sends more).
//
//     output_files files("/var/lib/corvel", 64);
//     int fd = files.open("192.0.2.7_40123.txt");  // -1 with errno set on failure
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// Open output files at once: far below the usual limit of 1024 descriptors, and enough that
// senders sending at the same time rarely make a file close and open again.
inline constexpr std::size_t OUTPUT_MAX_OPEN = 64;

class output_files {
public:
    // Opens the directory `dir` and checks that a file can be created in it (a probe file, removed
    // at once); exits with "NAME: output directory 'DIR': system error text" and status 1 when it
    // cannot.
    output_files(const char* dir, std::size_t max_open = OUTPUT_MAX_OPEN);
    ~output_files();
    output_files(const output_files&) = delete;
    output_files& operator=(const output_files&) = delete;

    // A descriptor for appending to `name` in the directory, created with mode 0644 less the
    // umask when absent. `name` must not contain '/'. A symbolic link or anything but a regular
    // file under that name is refused. Returns -1 with errno set on failure. The descriptor
    // stays valid until the next call to open() or close_all().
    int open(const std::string& name);

    // Closes every file, so that each is opened again by its name when next written (after
    // logrotate has moved it away, a new file takes its place).
    void close_all();

    // True once after open() has created a file: its name is on disk only once the directory
    // is synced (directory_fd()).
    bool take_created() { return std::exchange(created_, false); }
    int directory_fd() const { return dir_fd_; }
    const std::string& directory_name() const { return dir_; }

    // "DIR/name", for messages.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::size_t open_count() const { return open_.size(); }

private:
    using entry = std::pair<std::string, int>;  // name, descriptor

    std::string dir_;
    int dir_fd_ = -1;
    std::size_t max_open_;
    std::list<entry> open_;  // most recently used first
    std::unordered_map<std::string, std::list<entry>::iterator> index_;
    bool created_ = false;
};
