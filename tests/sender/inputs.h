// Inputs for the sender's black-box tests: sample text, files that hold it, and a feed of
// records that makes each read of standard input exactly one record.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace sendertest {

// `n` bytes of printable text without a zero byte, every line numbered, so that a lost, doubled
// or misplaced piece shows in a comparison.
inline std::string sample_text(std::size_t n) {
    std::string text;
    for (int line = 0; text.size() < n; ++line) text += "line " + std::to_string(line) + " of the sample text\n";
    text.resize(n);
    return text;
}

// A file in the test's temporary directory holding `content`; removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content = "") {
        static int count = 0;
        path_ = testing::TempDir() + "corvel_test." + std::to_string(getpid()) + "." + std::to_string(count++);
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

// Standard input made of records: the reader's end is a SOCK_SEQPACKET socket, on which each read
// takes one whole record, so each record becomes one chunk of corvel whatever the timing.
//
//     RecordFeed feed(records);
//     cvtest::Process corvel("/bin/sh", feed.shell_args(CORVEL_PATH, {"127.0.0.1", port}));
//     feed.start();   // before anything else is started, which would inherit the reader's end too
//
// Declare the feed before the reading process, so that the process is ended first and the
// writer never waits on a reader that has gone.
class RecordFeed {
public:
    explicit RecordFeed(std::vector<std::string> records) : records_(std::move(records)) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0) ADD_FAILURE() << "socketpair";
    }
    ~RecordFeed() {
        if (writer_.joinable()) writer_.join();
        for (int fd : {ends_[0], ends_[1], inherited_})
            if (fd >= 0) close(fd);
    }
    RecordFeed(const RecordFeed&) = delete;
    RecordFeed& operator=(const RecordFeed&) = delete;

    // Arguments for /bin/sh that run `program args...` with the feed as standard input.
    std::vector<std::string> shell_args(const std::string& program, const std::vector<std::string>& args) {
        inherited_ = fcntl(ends_[0], F_DUPFD, 3);  // not close-on-exec: the shell passes it on
        std::string fd = std::to_string(inherited_);
        std::vector<std::string> argv{"-c", "exec \"$@\" 0<&" + fd + " " + fd + "<&-", "sh", program};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Gives up this process's copies of the reader's end and writes the records, then the end.
    void start() {
        close(inherited_);
        close(ends_[0]);
        inherited_ = ends_[0] = -1;
        writer_ = std::thread([this] {
            for (const std::string& r : records_)
                if (send(ends_[1], r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
            shutdown(ends_[1], SHUT_WR);
        });
    }

private:
    std::vector<std::string> records_;
    int ends_[2] = {-1, -1};
    int inherited_ = -1;
    std::thread writer_;
};

}  // namespace sendertest
