// The receiver's output directory (-o): one file per sender, opened on demand relative to a
// descriptor of the directory, at most `max_open` of them open at once (the least recently used
// is closed first, and opened again when its sender sends more). Beside a file that numbered
// streams write, its resume record (resume_record.h), ".NAME.resume", opened with it.
//
//     output_files files("/var/lib/corvel", 64);
//     output_file* f = files.open("192.0.2.7_40123.txt");  // null with errno set on failure
#pragma once

#include "resume_record.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

// Open output files at once: far below the usual limit of 1024 descriptors, and enough that
// senders sending at the same time rarely make a file close and open again.
inline constexpr std::size_t OUTPUT_MAX_OPEN = 64;

// An open output file, as this process has written it.
struct output_file {
    std::string name;
    int fd = -1;
    uint64_t id = 0;         // its inode number
    uint64_t length = 0;     // its length: as found on opening, and what this process appended since
    uint64_t committed = 0;  // its length when the last batch's acknowledgements left
    bool checked = false;    // looked at (is it still in the directory?) in this batch
    // Its resume record, once numbered streams write to it: the record file's descriptor, what the
    // record says, and whether that was written since the last sync.
    int record_fd = -1;
    resume_record record;
    bool record_found = false;  // the record was read from the file and believed
    bool record_unsynced = false;
};

class output_files {
public:
    // Opens the directory `dir` and checks that a file can be created in it (a probe file, removed
    // at once); exits with "NAME: output directory 'DIR': system error text" and status 1 when it
    // cannot.
    output_files(const char* dir, std::size_t max_open = OUTPUT_MAX_OPEN);
    ~output_files();
    output_files(const output_files&) = delete;
    output_files& operator=(const output_files&) = delete;

    // The file `name` in the directory, opened for appending, created (with `create`) with mode
    // 0644 less the umask when absent, with its resume record if it has one. `name` must not
    // contain '/'. A symbolic link or anything but a regular file under that name is refused.
    // Returns null with errno set on failure. The entry stays valid until the next call to open(),
    // close() or close_all().
    output_file* open(const std::string& name, bool create = true);
    // Opens the resume record of `f` (an entry open() gave), with `create` made as RESUME_SIZE zero
    // bytes when absent, and reads it: f.record is then its newest slot that f's file bears out
    // (resume_choose), or an empty record for f's file. False with errno set when it cannot be.
    bool open_record(output_file& f, bool create);

    // Closes `name` (it is opened again when next written).
    void close(const std::string& name);
    // Closes every file, so that each is opened again by its name when next written (after
    // logrotate has moved it away, a new file takes its place).
    void close_all();

    // Every open file, most recently used first.
    std::list<output_file>& open_files() { return open_; }

    // True once after open() or open_record() has created a file: its name is on disk only once the
    // directory is synced (directory_fd()).
    bool take_created() { return std::exchange(created_, false); }
    int directory_fd() const { return dir_fd_; }
    const std::string& directory_name() const { return dir_; }

    // "DIR/name", for messages.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::size_t open_count() const { return open_.size(); }

private:
    void close_entry(std::list<output_file>::iterator at);

    std::string dir_;
    int dir_fd_ = -1;
    std::size_t max_open_;
    std::list<output_file> open_;  // most recently used first
    std::unordered_map<std::string, std::list<output_file>::iterator> index_;
    bool created_ = false;
};

// The name of the resume record of the output file `name`.
std::string resume_record_name(const std::string& name);
// The output file whose record `record` is ("" when `record` names no record).
std::string resumed_file_name(const std::string& record);
