// server [port]: receives chunks from any number of senders and writes them to standard output.
#include "net.h"
#include "receiver.h"
#include "version.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(std::FILE* to, const char* self) { std::fprintf(to, "Usage: %s [port]\n", self); }

void help(const char* self) {
    usage(stdout, self);
    std::fputs("Receive chunks from corvel senders over UDP/IPv4 and write each new chunk to standard\n"
               "output, up to its first zero byte, before acknowledging it. Runs until killed.\n"
               "\n"
               "  port         UDP port or service name to bind on every IPv4 address (default 16064)\n"
               "  -h, --help   print this help and exit\n"
               "  --version    print the version and exit\n"
               "\n"
               "Exit status: 1 on a usage error, a port that cannot be bound, or output that cannot be\n"
               "written; 255 when the table of senders cannot grow. Diagnostics go to standard error.\n",
               stdout);
}

// Writes all `length` bytes to descriptor 1; false on failure, with errno set.
bool write_out(const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t put = write(STDOUT_FILENO, data, length);
        if (put >= 0) {
            data += put;
            length -= static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor inherited from the caller: wait until it drains.
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            poll(&out, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void serve(int sock) {
    receiver decide;
    // One byte more than any payload taken, and MSG_TRUNC reports the true length, so an
    // over-long datagram never passes for a whole chunk.
    static char buffer[CV_RECV_BUFFER];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromlen = sizeof from;
        ssize_t length = recvfrom(sock, buffer, sizeof buffer, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromlen);
        // EINTR or any other failure: no datagram was taken, so there is nothing to decide.
        if (length < 0) continue;

        receiver_action action = decide.step(from, fromlen, buffer, static_cast<std::size_t>(length));
        // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands,
        // and only then may the sender be told that they arrived.
        if (action.write_length > 0 && !write_out(action.write_data, action.write_length)) cv_fatal("write");
        if (action.send_ack)
            sendto(sock, action.ack.data(), action.ack.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromlen);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : "server";
    const char* port = CV_DEFAULT_PORT;
    if (argc > 2) {
        usage(stderr, self);
        return 1;
    }
    if (argc == 2) {
        if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
            help(self);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("server %s\n", CORVEL_VERSION);
            return 0;
        }
        // No port or service name starts with a dash.
        if (argv[1][0] == '-') {
            usage(stderr, self);
            return 1;
        }
        port = argv[1];
    }
    serve(cv_server_socket(nullptr, port));
}
