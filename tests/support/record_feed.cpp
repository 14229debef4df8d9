/*
 * Sends each record with one call over a socket pair from a background thread. shell_args must run
 * before start, since it makes the descriptor that the child inherits.
 */
#include "record_feed.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvtest {

RecordFeed::RecordFeed(std::vector<std::string> records) : records_(std::move(records)) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_) != 0) ADD_FAILURE() << "socketpair";
}

RecordFeed::~RecordFeed() {
    if (writer_.joinable()) writer_.join();
    for (int fd : {ends_[0], ends_[1], inherited_})
        if (fd >= 0) close(fd);
}

std::vector<std::string> RecordFeed::shell_args(const std::string& program, const std::vector<std::string>& args) {
    inherited_ = fcntl(ends_[0], F_DUPFD, 3);  // not close-on-exec: the shell passes it on
    std::string fd = std::to_string(inherited_);
    // With descriptor 5 the shell runs `exec "$@" 0<&5 5<&-`, so the program keeps the feed only
    // as standard input.
    std::vector<std::string> argv{"-c", "exec \"$@\" 0<&" + fd + " " + fd + "<&-", "sh", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void RecordFeed::start() {
    close(inherited_);
    // With no reader's copy left here, send fails once the child has gone, and the thread ends.
    close(ends_[0]);
    inherited_ = ends_[0] = -1;
    writer_ = std::thread([this] {
        for (const std::string& r : records_)
            if (send(ends_[1], r.data(), r.size(), MSG_NOSIGNAL) < 0) break;
        shutdown(ends_[1], SHUT_WR);
    });
}

}  // namespace cvtest
