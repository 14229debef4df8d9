// corvel: carries standard input to a server over UDP, one chunk per read, each chunk sent again
// every 100 ms until the server acknowledges it. The decisions live in sender.cpp; this file
// does the system calls, per chunk when nothing is lost: one sendmmsg, one recv, and one read
// (a sixteenth of one from a regular file).
#include "net.h"
#include "sender.h"
#include "version.h"

#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exit status when -w ran out without an acknowledgement.
constexpr int kExitGaveUp = 2;

struct options {
    bool verbose = false;
    int family = AF_UNSPEC;  // -4: AF_INET, -6: AF_INET6
    sender_limits limits;
    const char* addr = nullptr;
    const char* port = CV_DEFAULT_PORT;
};

void print_help(const char* name) {
    std::printf(
        "Usage: %s [-v] [-4|-6] [-w SECONDS] <addr> [port]\n"
        "Send standard input to a server over UDP, one chunk per read of up to %zu bytes,\n"
        "each chunk sent again every %lld ms until the server acknowledges it.\n"
        "\n"
        "  addr                the receiver's host name, IPv4 or IPv6 address (a name goes to its\n"
        "                      first IPv4 address, or its first IPv6 one when it has none)\n"
        "  port                the receiver's UDP port (1 to 65535) or service name (default %s)\n"
        "  -4, --ipv4          use IPv4 only\n"
        "  -6, --ipv6          use IPv6 only\n"
        "  -v, --verbose       print a summary on standard error at the end\n"
        "  -w, --wait=SECONDS  give up after SECONDS without an acknowledgement (default: never;\n"
        "                      after %lld s without one, a line on standard error says so)\n"
        "  -h, --help          print this help and exit\n"
        "      --version       print the version and exit\n"
        "\n"
        "Exit status: 0 at the end of the input, when the receiver has everything; 1 on a usage\n"
        "error, an address that does not resolve or connect, or standard input that cannot be\n"
        "read; 2 when -w ran out.\n",
        name, CV_MAX_CHUNK, static_cast<long long>(CV_RESEND_PERIOD.count()), CV_DEFAULT_PORT,
        static_cast<long long>(CV_NOTICE_AFTER.count()));
}

[[noreturn]] void usage_error(const char* name) {
    std::fprintf(stderr, "Usage: %s <addr> [port]\n", name);
    std::exit(1);
}

options parse_arguments(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "corvel";
    static const option long_options[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"wait", required_argument, nullptr, 'w'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options opts;
    // '+': options end at the first operand, as the usage line shows them.
    for (int c; (c = getopt_long(argc, argv, "+vw:h46", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'v':
            opts.verbose = true;
            break;
        case '4':
            opts.family = AF_INET;
            break;
        case '6':
            opts.family = AF_INET6;
            break;
        case 'w': {
            char* end = nullptr;
            double seconds = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) {
                std::fprintf(stderr, "%s: -w wants a number of seconds above 0, not '%s'\n", name, optarg);
                std::exit(1);
            }
            opts.limits.give_up_after =
                std::chrono::duration_cast<cv_clock::duration>(std::chrono::duration<double>(seconds));
            break;
        }
        case 'h':
            print_help(name);
            std::exit(0);
        case 'V':
            std::printf("corvel %s\n", CORVEL_VERSION);
            std::exit(0);
        default:  // getopt_long has said what was wrong
            usage_error(name);
        }
    }
    // Arguments after the port are ignored.
    if (optind < argc) opts.addr = argv[optind];
    if (optind + 1 < argc) opts.port = argv[optind + 1];
    if (opts.addr == nullptr) usage_error(name);
    if (!cv_port_in_range(opts.port)) {
        std::fprintf(stderr, "%s: port %s is out of range (1 to 65535)\n", name, opts.port);
        std::exit(1);
    }
    return opts;
}

// Standard input, one chunk at a time. A chunk is one read of at most CV_MAX_CHUNK bytes; a
// regular file of known size is read kFileBatch chunks at a time instead and cut into pieces of
// CV_MAX_CHUNK. A read of such a file returns all it asks for short of the end, so the pieces
// are the chunks that single reads would give, for a sixteenth of the system calls. Pipes,
// terminals, sockets and pseudo-files (size 0, like those of /proc) keep one read per chunk.
class chunk_reader {
public:
    chunk_reader() {
        struct stat input {};
        if (fstat(0, &input) == 0 && S_ISREG(input.st_mode) && input.st_size > 0) batch_ = buffer_.size();
    }

    // The next chunk, `length` bytes at the result; length 0 at the end of the input. An
    // interrupted read is retried; any other failure ends the program, so a failed read never
    // passes for the end. The bytes stay valid until the next call.
    const unsigned char* next(std::size_t& length) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            if (!ended_) fill();
        } else if (given_back_ && end_ - begin_ < CV_MAX_CHUNK && !ended_ && readable()) {
            // The bytes given back after a cut make a short chunk alone; with more input ready
            // they lead the next full one instead.
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            fill();
        }
        given_back_ = false;
        length = std::min(end_ - begin_, CV_MAX_CHUNK);
        const unsigned char* chunk = buffer_.data() + begin_;
        begin_ += length;
        return chunk;
    }

    // The last `count` bytes of the last chunk go back, to lead the next one.
    void give_back(std::size_t count) {
        begin_ -= count;
        given_back_ = count > 0;
    }

private:
    static constexpr std::size_t kFileBatch = 16;

    // One read after the bytes held, up to the batch size; at the end of the input, nothing.
    void fill() {
        for (;;) {
            ssize_t got = read(0, buffer_.data() + end_, batch_ - end_);
            if (got > 0) {
                end_ += static_cast<std::size_t>(got);
                return;
            }
            if (got == 0) {
                ended_ = true;
                return;
            }
            if (errno != EINTR) cv_fatal("read");
        }
    }

    static bool readable() {
        pollfd input{0, POLLIN, 0};
        return poll(&input, 1, 0) > 0;
    }

    std::array<unsigned char, kFileBatch * CV_MAX_CHUNK> buffer_;
    std::size_t batch_ = CV_MAX_CHUNK;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool given_back_ = false;
    bool ended_ = false;
};

// Waits at most `wait` for a reply and returns its length, or -1 when none came. The first wait
// after an attempt is a plain blocking receive, which the socket's own time-out (a little less than
// a period) ends: a prompt acknowledgement costs this one call. Shorter waits poll, to the
// millisecond.
ssize_t receive_reply(int sock, std::array<unsigned char, CV_HEADER_SIZE>& reply, std::chrono::milliseconds wait) {
    if (wait >= CV_RESEND_PERIOD) return recv(sock, reply.data(), reply.size(), 0);
    pollfd readable{sock, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return -1;
    return recv(sock, reply.data(), reply.size(), MSG_DONTWAIT);
}

void print_summary(const sender_totals& run, cv_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds / 1e6 : 0.0;
    std::fprintf(stderr, "corvel: %llu bytes in %llu chunks, %llu retransmissions, %.3f s, %.2f MB/s\n",
                 static_cast<unsigned long long>(run.bytes), static_cast<unsigned long long>(run.chunks),
                 static_cast<unsigned long long>(run.retransmissions), seconds, rate);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any socket: a closed standard stream must not hand its number to one.
    bool no_input = cv_open_standard_fds() & 1u;
    options opts = parse_arguments(argc, argv);
    if (no_input) {
        errno = EBADF;
        cv_fatal("read");
    }
    // An IPv6 address in brackets, so that the port stands apart from it.
    const bool v6_literal = std::strchr(opts.addr, ':') != nullptr;
    const std::string peer = (v6_literal ? "[" + std::string(opts.addr) + "]" : std::string(opts.addr)) + ":" + opts.port;
    int sock = cv_client_socket(opts.addr, opts.port, opts.family);

    cv_clock::time_point start = cv_clock::now();
    sender step(opts.limits);
    chunk_reader input;
    std::array<unsigned char, CV_HEADER_SIZE> reply;  // only the number is read
    for (;;) {
        std::size_t length = 0;
        const unsigned char* chunk = input.next(length);
        if (length == 0) break;
        std::size_t take = step.start_chunk(chunk, length);
        input.give_back(length - take);

        iovec parts[2] = {{const_cast<unsigned char*>(step.header().data()), CV_HEADER_SIZE},
                          {const_cast<unsigned char*>(chunk), take}};
        mmsghdr datagrams[2]{};
        for (int i = 0; i < 2; ++i) {
            datagrams[i].msg_hdr.msg_iov = &parts[i];
            datagrams[i].msg_hdr.msg_iovlen = 1;
        }
        for (sender_action a{sender_do::send}; a.what != sender_do::next_chunk;) {
            if (a.notice) std::fprintf(stderr, "corvel: no answer from %s yet, still trying\n", peer.c_str());
            switch (a.what) {
            case sender_do::send:
                // Both datagrams in one call. A failed send is a lost attempt like any other.
                sendmmsg(sock, datagrams, 2, 0);
                a = step.sent(cv_clock::now());
                break;
            case sender_do::wait: {
                ssize_t got = receive_reply(sock, reply, a.wait);
                a = step.received(reply.data(), got, cv_clock::now());
                break;
            }
            case sender_do::give_up:
                std::fprintf(stderr, "corvel: no answer from %s for %g s, giving up\n", peer.c_str(),
                             std::chrono::duration<double>(*opts.limits.give_up_after).count());
                return kExitGaveUp;
            case sender_do::next_chunk:
                break;
            }
        }
    }
    if (opts.verbose) print_summary(step.totals(), cv_clock::now() - start);
    return 0;
}
