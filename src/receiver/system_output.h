// The receiver's real outputs: standard output, or each sender's file in the directory of -o
// (output_files.h). Any failure ends the program with a message naming the output, so that nothing
// unwritten is ever acknowledged.
#pragma once

#include "output_files.h"
#include "output_policy.h"

#include <memory>
#include <string>

class system_output : public output_target {
public:
    // `dir`: the directory of -o, or null for standard output (then every name must be "").
    explicit system_output(const char* dir);

    // A write that fails part way is taken back off the end of a regular file before the program
    // ends, so that the chunk, resent once the receiver runs again, is there once.
    void write(const std::string& name, const char* data, std::size_t length) override;
    // A file's descriptor may have been closed since it was written (at most OUTPUT_MAX_OPEN stay
    // open): fdatasync through a new one syncs the same file. A file created since the last sync
    // has its directory synced too, so that its name survives a crash.
    void sync(const std::string& name) override;

    // Opens every file of -o again by its name when next written (SIGHUP).
    void reopen();

private:
    int descriptor(const std::string& name);
    std::string label(const std::string& name) const;

    std::unique_ptr<output_files> files_;
};
