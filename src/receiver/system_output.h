// The receiver's real outputs: standard output, or each sender's file in the directory of -o
// (output_files.h) with its resume record beside it. A failure of standard output, of a sync or of
// a record ends the program with a message naming the output, what the batch wrote cut back off
// every regular file first, so that nothing unacknowledged is ever kept.
#pragma once

#include "output_files.h"
#include "output_policy.h"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class system_output : public output_target {
public:
    // `dir`: the directory of -o, or null for standard output (then every name must be "").
    // With a directory, the records an earlier life left are read first, and each file is cut
    // back to its record's length (a line says so); recovered() hands their streams on.
    explicit system_output(const char* dir);

    // A write that fails part way is taken back off the end of a regular file, so that the chunk,
    // resent, is there once. A sender's file of -o that cannot be opened or written, or whose name
    // is gone from the directory (removed, at most one look per file and batch), refuses that
    // sender's chunk (false), said at most once a minute per file; standard output that cannot be
    // written ends the program, cut back to what was acknowledged.
    bool write(const std::string& name, const char* data, std::size_t length) override;
    // A file's descriptor may have been closed since it was written (at most OUTPUT_MAX_OPEN stay
    // open): fdatasync through a new one syncs the same file. A file created since the last sync
    // has its directory synced too, so that its name survives a crash. The record follows its data.
    void sync(const std::string& name) override;
    bool keep(const std::string& name) override;
    void record(const std::string& name, std::span<const resume_stream> streams) override;
    void committed() override;
    std::vector<resume_stream> recovered() override { return std::move(recovered_); }

    // Opens every file of -o again by its name when next written (SIGHUP).
    void reopen();

private:
    // Reads the records in the directory, cutting each file back to its record's length.
    void recover();
    // Takes what this batch wrote back off every output, then ends with "CALL: WHAT: error".
    [[noreturn]] void fail(const char* call, const std::string& what);
    // Says that the file `name` failed (`why`), unless it was said within the last minute.
    void refuse(const std::string& name, const char* call, const char* why);
    std::string label(const std::string& name) const;

    std::unique_ptr<output_files> files_;
    bool stdout_regular_ = false;  // a regular file never blocks a write: written as it is
    uint64_t stdout_batch_ = 0;    // bytes written to standard output since the last batch ended
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> said_;  // file, when last said
    std::vector<resume_stream> recovered_;
};
