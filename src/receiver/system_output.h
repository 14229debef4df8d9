// The receiver's real outputs: standard output, or each sender's file in the directory of -o
// (output_files.h). Any failure ends the program with a message naming the output, so that nothing
// unwritten is ever acknowledged.
#pragma once

#include "output_files.h"
#include "output_policy.h"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

class system_output : public output_target {
public:
    // `dir`: the directory of -o, or null for standard output (then every name must be "").
    explicit system_output(const char* dir);

    // A write that fails part way is taken back off the end of a regular file, so that the chunk,
    // resent, is there once. A sender's file of -o that cannot be opened or written refuses that
    // sender's chunk (false), said at most once a minute per file; standard output that cannot be
    // written ends the program.
    bool write(const std::string& name, const char* data, std::size_t length) override;
    // A file's descriptor may have been closed since it was written (at most OUTPUT_MAX_OPEN stay
    // open): fdatasync through a new one syncs the same file. A file created since the last sync
    // has its directory synced too, so that its name survives a crash.
    void sync(const std::string& name) override;

    // Opens every file of -o again by its name when next written (SIGHUP).
    void reopen();

private:
    int descriptor(const std::string& name);
    // Says that the file `name` failed with errno, unless it was said within the last minute.
    void refuse(const std::string& name, const char* call);
    std::string label(const std::string& name) const;

    std::unique_ptr<output_files> files_;
    bool stdout_regular_ = false;  // a regular file never blocks a write: written as it is
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> said_;  // file, when last said
};
