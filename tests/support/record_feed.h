// Standard input made of records, so that each read of it is exactly one record.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace cvtest {

// The reader's end is a SOCK_SEQPACKET socket, on which each read takes one whole record, so each
// record becomes one chunk of corvel whatever the timing.
//
//     RecordFeed feed(records);
//     cvtest::Process corvel("/bin/sh", feed.shell_args(CORVEL_PATH, {"127.0.0.1", port}));
//     feed.start();   // before anything else is started, which would inherit the reader's end too
//
// Declare the feed before the reading process, so that the process is ended first and the
// writer never waits on a reader that has gone.
class RecordFeed {
public:
    explicit RecordFeed(std::vector<std::string> records);
    ~RecordFeed();
    RecordFeed(const RecordFeed&) = delete;
    RecordFeed& operator=(const RecordFeed&) = delete;

    // Arguments for /bin/sh that run `program args...` with the feed as standard input.
    std::vector<std::string> shell_args(const std::string& program, const std::vector<std::string>& args);

    // Gives up this process's copies of the reader's end and writes the records, then the end.
    void start();

private:
    std::vector<std::string> records_;
    int ends_[2] = {-1, -1};
    int inherited_ = -1;
    std::thread writer_;
};

}  // namespace cvtest
