// server [options] [port]: receives chunks from any number of senders and writes them to standard
// output, or to one file per sender.
#include "allow_list.h"
#include "net.h"
#include "output_files.h"
#include "receiver.h"
#include "sender_address.h"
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
#include <memory>
#include <string>

namespace {

struct options {
    const char* bind = nullptr;  // null: every IPv4 address
    allow_list allowed;
    const char* output_dir = nullptr;  // null: standard output
    bool sync = false;
    bool verbose = false;
    const char* port = CV_DEFAULT_PORT;
};

void usage(std::FILE* to, const char* self) {
    std::fprintf(to, "Usage: %s [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [port]\n", self);
}

void help(const char* self) {
    usage(stdout, self);
    std::fputs("Receive chunks from corvel senders over UDP and write each new chunk, up to its first\n"
               "zero byte, to standard output (or to the sender's own file with -o) before\n"
               "acknowledging it. Runs until killed.\n"
               "\n"
               "  port                   UDP port (1 to 65535) or service name (default 16064)\n"
               "  -b, --bind=ADDRESS     listen on this local address only (IPv4 or IPv6 literal or\n"
               "                         host name; default: every IPv4 address; '::' listens on\n"
               "                         every IPv6 and IPv4 address)\n"
               "  -a, --allow=NETWORK    take chunks only from senders in NETWORK (10.0.0.0/8,\n"
               "                         192.0.2.7, 2001:db8::/32); may be repeated; others are\n"
               "                         dropped without an answer\n"
               "  -o, --output-dir=DIR   write each sender's text to its own file in DIR, named by\n"
               "                         its address and port (192.0.2.7_40123.txt, 2001-db8--1_40123.txt)\n"
               "      --sync             have each chunk on disk (fdatasync) before acknowledging it\n"
               "  -v, --verbose          say on standard error when a new sender or stream starts\n"
               "  -h, --help             print this help and exit\n"
               "      --version          print the version and exit\n"
               "\n"
               "Exit status: 1 on a usage error, an address or port that cannot be bound, or output\n"
               "that cannot be opened, written or synced; 255 when the table of senders cannot\n"
               "grow. Diagnostics go to standard error.\n",
               stdout);
}

[[noreturn]] void usage_error(const char* self, const char* option, const char* wants, const char* value) {
    std::fprintf(stderr, "%s: %s wants %s, not '%s'\n", self, option, wants, value);
    std::exit(1);
}

options parse_arguments(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : "server";
    enum { opt_version = 256, opt_sync };
    static const option long_options[] = {
        {"bind", required_argument, nullptr, 'b'},
        {"allow", required_argument, nullptr, 'a'},
        {"output-dir", required_argument, nullptr, 'o'},
        {"sync", no_argument, nullptr, opt_sync},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    options opts;
    for (int c; (c = getopt_long(argc, argv, "+b:a:o:vh", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'b':
            if (*optarg == '\0') usage_error(self, "-b", "a local address", optarg);
            opts.bind = optarg;
            break;
        case 'a':
            if (!opts.allowed.add(optarg))
                usage_error(self, "-a", "a network such as 10.0.0.0/8, 192.0.2.7 or 2001:db8::/32", optarg);
            break;
        case 'o':
            if (*optarg == '\0') usage_error(self, "-o", "a directory", optarg);
            opts.output_dir = optarg;
            break;
        case opt_sync:
            opts.sync = true;
            break;
        case 'v':
            opts.verbose = true;
            break;
        case 'h':
            help(self);
            std::exit(0);
        case opt_version:
            std::printf("server %s\n", CORVEL_VERSION);
            std::exit(0);
        default:  // getopt_long has said what was wrong
            usage(stderr, self);
            std::exit(1);
        }
    }
    if (argc - optind > 1) {
        usage(stderr, self);
        std::exit(1);
    }
    if (optind < argc) opts.port = argv[optind];
    if (!cv_port_in_range(opts.port)) {
        std::fprintf(stderr, "%s: port %s is out of range (1 to 65535)\n", self, opts.port);
        std::exit(1);
    }
    return opts;
}

// Writes all `length` bytes to `fd`; false on failure, with errno set.
bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t put = write(fd, data, length);
        if (put >= 0) {
            data += put;
            length -= static_cast<std::size_t>(put);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking descriptor inherited from the caller: wait until it drains.
            pollfd out{fd, POLLOUT, 0};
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
    int to_family;  // AF_INET: to_v4 holds it; AF_INET6: to_v6; 0: not known
    in_addr to_v4;
    in6_addr to_v6;  // on a dual-stack socket an IPv4 sender's is IPv4-mapped
};

constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

datagram receive(int sock, char* buffer, std::size_t size) {
    datagram d{};
    iovec data{buffer, size};
    alignas(cmsghdr) char control[kControlSize];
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
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.to_v4 = info.ipi_spec_dst;
            d.to_family = AF_INET;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            d.to_v6 = info.ipi6_addr;
            d.to_family = AF_INET6;
        }
    }
    return d;
}

// Sends `bytes` back to the datagram's sender, from the address it was sent to. No interface is
// forced: the route picks it.
void reply(int sock, const datagram& to, const void* bytes, std::size_t size) {
    iovec data{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[kControlSize] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to.from);
    message.msg_namelen = to.fromlen;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (to.to_family != 0) {
        message.msg_control = control;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
        if (to.to_family == AF_INET) {
            // ipi_spec_dst is the local address the datagram reached (for a broadcast, the
            // address of the interface).
            in_pktinfo source{};
            source.ipi_spec_dst = to.to_v4;
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof source);
            std::memcpy(CMSG_DATA(c), &source, sizeof source);
            message.msg_controllen = CMSG_SPACE(sizeof source);
        } else {
            // An IPv4-mapped source is taken for the IPv4 one when the sender is IPv4.
            in6_pktinfo source{};
            source.ipi6_addr = to.to_v6;
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof source);
            std::memcpy(CMSG_DATA(c), &source, sizeof source);
            message.msg_controllen = CMSG_SPACE(sizeof source);
        }
    }
    sendmsg(sock, &message, 0);
}

// Where accepted text goes: standard output, or each sender's file in the output directory.
class output {
public:
    explicit output(const options& opts) : sync_(opts.sync) {
        if (opts.output_dir != nullptr) files_ = std::make_unique<output_files>(opts.output_dir);
    }

    // Writes an accepted chunk's text for sender `from` and, with --sync, has it on disk. Returns
    // only when that is done; any failure ends the program, before the acknowledgement.
    void deliver(const sockaddr_storage& from, const char* data, std::size_t length) {
        int fd = STDOUT_FILENO;
        std::string name;
        if (files_) {
            name = cv_sender_file_name(from);
            fd = files_->open(name);
            if (fd < 0) cv_fatal(files_->path(name).c_str());
        }
        // write(2) leaves nothing buffered: once it returns, the bytes are out of our hands.
        if (length > 0 && !write_all(fd, data, length)) cv_fatal(files_ ? files_->path(name).c_str() : "write");
        // A pipe or a terminal cannot be synced (EINVAL, EROFS): there is nothing to make
        // durable, and the write alone is what an acknowledgement promises there.
        if (sync_ && fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
            cv_fatal(files_ ? files_->path(name).c_str() : "fdatasync");
    }

private:
    bool sync_;
    std::unique_ptr<output_files> files_;
};

[[noreturn]] void serve(int sock, const options& opts) {
    int one = 1;
    sockaddr_storage local{};
    socklen_t locallen = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &locallen) != 0) cv_fatal("getsockname");
    bool v6 = local.ss_family == AF_INET6;
    if (setsockopt(sock, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &one, sizeof one) != 0)
        cv_fatal("setsockopt");
    output out(opts);
    receiver decide;
    // One byte more than any payload taken, so that an over-long datagram shows as one.
    static char buffer[CV_RECV_BUFFER];
    for (;;) {
        datagram d = receive(sock, buffer, sizeof buffer);
        // EINTR or any other failure: no datagram was taken, so there is nothing to decide.
        if (d.length < 0) continue;
        // Before the step: a stranger gets no answer and leaves no trace in the table.
        if (!opts.allowed.allows(d.from)) continue;

        receiver_action action = decide.step(d.from, d.fromlen, buffer, static_cast<std::size_t>(d.length));
        if (action.outcome == receiver_outcome::accepted) {
            if (opts.verbose && action.new_sender)
                std::fprintf(stderr, "server: new sender %s\n", cv_sender_label(d.from).c_str());
            else if (opts.verbose && action.new_stream)
                std::fprintf(stderr, "server: new stream from %s\n", cv_sender_label(d.from).c_str());
            out.deliver(d.from, action.write_data, action.write_length);
        }
        if (action.send_ack) reply(sock, d, action.ack.data(), action.ack.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any socket: a closed standard stream must not hand its number to one.
    unsigned closed = cv_open_standard_fds();
    const char* self = argc > 0 ? argv[0] : "server";
    options opts = parse_arguments(argc, argv);
    // Without -o everything received goes to standard output: without one, nothing could be
    // acknowledged.
    if ((closed & 2u) && opts.output_dir == nullptr) {
        std::fprintf(stderr, "%s: standard output: %s\n", self, std::strerror(EBADF));
        return 1;
    }
    serve(cv_server_socket(opts.bind, opts.port), opts);
}
