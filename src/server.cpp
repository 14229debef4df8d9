// server [port]: receives chunks from any number of senders and writes them to standard output.
#include "net.h"
#include "receiver.h"
#include "version.h"

#include <getopt.h>
#include <netinet/in.h>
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
               "  port           UDP port (1 to 65535) or service name to bind on every IPv4\n"
               "                 address (default 16064)\n"
               "  -h, --help     print this help and exit\n"
               "      --version  print the version and exit\n"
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

// One datagram as received: its bytes, its true length, who sent it and the local address it
// was sent to, which the acknowledgement leaves from. On a host with several addresses the
// kernel would otherwise pick the source of the reply by route, and a sender connected to
// another of the host's addresses would never see it.
struct datagram {
    ssize_t length;
    sockaddr_storage from;
    socklen_t fromlen;
    in_pktinfo to;
    bool has_to;
};

datagram receive(int sock, char* buffer, std::size_t size) {
    datagram d{};
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &d.from;
    message.msg_namelen = sizeof d.from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the true length, so an over-long datagram never passes for a whole chunk.
    d.length = recvmsg(sock, &message, MSG_TRUNC);
    d.fromlen = message.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            std::memcpy(&d.to, CMSG_DATA(c), sizeof d.to);
            d.has_to = true;
        }
    }
    return d;
}

// Sends `bytes` back to the datagram's sender, from the address it was sent to.
void reply(int sock, const datagram& to, const void* bytes, std::size_t size) {
    iovec data{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to.from);
    message.msg_namelen = to.fromlen;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (to.has_to) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // ipi_spec_dst is the local address the datagram reached (for a broadcast, the address
        // of the interface); no interface is forced, the route picks it.
        in_pktinfo source{};
        source.ipi_spec_dst = to.to.ipi_spec_dst;
        std::memcpy(CMSG_DATA(c), &source, sizeof source);
    }
    sendmsg(sock, &message, 0);
}

[[noreturn]] void serve(int sock) {
    int one = 1;
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) cv_fatal("setsockopt");
    receiver decide;
    // One byte more than any payload taken, so that an over-long datagram shows as one.
    static char buffer[CV_RECV_BUFFER];
    for (;;) {
        datagram d = receive(sock, buffer, sizeof buffer);
        // EINTR or any other failure: no datagram was taken, so there is nothing to decide.
        if (d.length < 0) continue;

        receiver_action action = decide.step(d.from, d.fromlen, buffer, static_cast<std::size_t>(d.length));
        // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands,
        // and only then may the sender be told that they arrived.
        if (action.write_length > 0 && !write_out(action.write_data, action.write_length)) cv_fatal("write");
        if (action.send_ack) reply(sock, d, action.ack.data(), action.ack.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any socket: a closed standard stream must not hand its number to one.
    unsigned closed = cv_open_standard_fds();
    const char* self = argc > 0 ? argv[0] : "server";
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            help(self);
            return 0;
        case 'V':
            std::printf("server %s\n", CORVEL_VERSION);
            return 0;
        default:  // getopt_long has said what was wrong
            usage(stderr, self);
            return 1;
        }
    }
    if (argc - optind > 1) {
        usage(stderr, self);
        return 1;
    }
    const char* port = optind < argc ? argv[optind] : CV_DEFAULT_PORT;
    if (!cv_port_in_range(port)) {
        std::fprintf(stderr, "%s: port %s is out of range (1 to 65535)\n", self, port);
        return 1;
    }
    // Everything received goes to standard output: without one, nothing could be acknowledged.
    if (closed & 2u) {
        std::fprintf(stderr, "%s: standard output: %s\n", self, std::strerror(EBADF));
        return 1;
    }
    serve(cv_server_socket(nullptr, port));
}
