// corvel: carries standard input to a server over UDP, one chunk per read, each chunk sent again
// every 100 ms until the server acknowledges it. The decisions live in sender.cpp; this file
// does the system calls, per chunk when nothing is lost: one sendmmsg, one recv, and one read
// (a sixteenth of one from a regular file).
#include "net.h"
#include "sender.h"
#include "version.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct options {
    bool verbose = false;
    const char* addr = nullptr;
    const char* port = CV_DEFAULT_PORT;
};

// What -v reports at the end of the run.
struct totals {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    std::uint64_t retransmissions = 0;
};

void print_help(const char* name) {
    std::printf(
        "Usage: %s [-v] <addr> [port]\n"
        "Send standard input to a server over UDP/IPv4, one chunk per read of up to %zu bytes,\n"
        "each chunk sent again every %lld ms until the server acknowledges it.\n"
        "\n"
        "  addr         the receiver's host name or IPv4 address\n"
        "  port         the receiver's UDP port or service name (default %s)\n"
        "  -v           print a summary on standard error at the end\n"
        "  -h, --help   print this help and exit\n"
        "  --version    print the version and exit\n"
        "\n"
        "Exit status: 0 at the end of the input; 1 on a usage error, an address that does not\n"
        "resolve or connect, or standard input that cannot be read.\n",
        name, CV_MAX_CHUNK, static_cast<long long>(CV_RESEND_PERIOD.count()), CV_DEFAULT_PORT);
}

[[noreturn]] void usage_error(const char* name) {
    std::fprintf(stderr, "Usage: %s <addr> [port]\n", name);
    std::exit(1);
}

options parse_arguments(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "corvel";
    options opts;
    int positional = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (std::strcmp(arg, "--") == 0) {
                options_done = true;
            } else if (std::strcmp(arg, "-v") == 0) {
                opts.verbose = true;
            } else if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
                print_help(name);
                std::exit(0);
            } else if (std::strcmp(arg, "--version") == 0) {
                std::printf("corvel %s\n", CORVEL_VERSION);
                std::exit(0);
            } else {
                std::fprintf(stderr, "%s: unknown option %s\n", name, arg);
                usage_error(name);
            }
            continue;
        }
        // Arguments after the port are ignored.
        if (positional == 0) opts.addr = arg;
        if (positional == 1) opts.port = arg;
        ++positional;
    }
    if (opts.addr == nullptr) usage_error(name);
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
            begin_ = 0;
            end_ = fill();
        }
        length = std::min(end_ - begin_, CV_MAX_CHUNK);
        const unsigned char* chunk = buffer_.data() + begin_;
        begin_ += length;
        return chunk;
    }

private:
    static constexpr std::size_t kFileBatch = 16;

    std::size_t fill() {
        for (;;) {
            ssize_t got = read(0, buffer_.data(), batch_);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) cv_fatal("read");
        }
    }

    std::array<unsigned char, kFileBatch * CV_MAX_CHUNK> buffer_;
    std::size_t batch_ = CV_MAX_CHUNK;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How long the socket's receive time-out lets the first receive of a wait block. The kernel
// counts that time-out in scheduler ticks and ends it one or two ticks late (104 to 108 ms for
// 100 ms at 250 Hz), so it is set short of the period; the poll that follows keeps time to
// the microsecond and waits out the rest, and a resend leaves 100 ms after the attempt before it.
constexpr std::chrono::milliseconds kSocketWait = CV_RESEND_PERIOD - std::chrono::milliseconds(10);

// Waits until a reply acknowledges chunk `sequence_nr` (true) or CV_RESEND_PERIOD has passed
// since `last_attempt` (false). Nothing else ends the wait early: stale acknowledgements,
// short replies, a refusal reported at once while no receiver listens, an interrupted call.
bool wait_for_ack(int sock, int16_t sequence_nr, cv_clock::time_point last_attempt) {
    std::array<unsigned char, CV_HEADER_SIZE> reply;  // only the number is read
    // The first receive blocks for at most the socket's own time-out (kSocketWait, a little
    // less than a period): a prompt acknowledgement costs this one call.
    int recv_flags = 0;
    pollfd readable{sock, POLLIN, 0};
    for (;;) {
        ssize_t got = recv(sock, reply.data(), reply.size(), recv_flags);
        if (cv_reply_covers(sequence_nr, reply.data(), got)) return true;
        // From here on wait only for what is left of the period, then take what came.
        recv_flags = MSG_DONTWAIT;
        for (;;) {
            auto wait = cv_resend_wait(last_attempt, cv_clock::now());
            if (wait.count() == 0) return false;
            if (poll(&readable, 1, static_cast<int>(wait.count())) > 0) break;
        }
    }
}

// Sends one chunk, header datagram then payload datagram, and again each period until the
// receiver acknowledges it. There is no limit on the attempts: a silent receiver is waited for.
void send_with_ack(int sock, int16_t sequence_nr, const unsigned char* data, std::size_t length, totals& run) {
    std::array<unsigned char, CV_HEADER_SIZE> header;
    cv_header fields{sequence_nr, CV_FLAG_FIRST, static_cast<int32_t>(length)};
    cv_put_header(fields, header.data());
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<unsigned char*>(data), length}};
    mmsghdr datagrams[2]{};
    for (int i = 0; i < 2; ++i) {
        datagrams[i].msg_hdr.msg_iov = &parts[i];
        datagrams[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        cv_clock::time_point attempt = cv_clock::now();
        // Both datagrams in one call. A failed send is a lost attempt like any other: the
        // resend after the period mends it.
        sendmmsg(sock, datagrams, 2, 0);
        if (wait_for_ack(sock, sequence_nr, attempt)) break;
        if (fields.flags != CV_FLAG_RESEND) {
            fields.flags = CV_FLAG_RESEND;
            cv_put_header(fields, header.data());
        }
        ++run.retransmissions;
    }
    run.bytes += length;
    ++run.chunks;
}

void print_summary(const totals& run, cv_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds / 1e6 : 0.0;
    std::fprintf(stderr, "corvel: %llu bytes in %llu chunks, %llu retransmissions, %.3f s, %.2f MB/s\n",
                 static_cast<unsigned long long>(run.bytes), static_cast<unsigned long long>(run.chunks),
                 static_cast<unsigned long long>(run.retransmissions), seconds, rate);
}

}  // namespace

int main(int argc, char** argv) {
    options opts = parse_arguments(argc, argv);
    // Connected, so it sends without an address and hears only the receiver; its receive
    // time-out, shortened to kSocketWait, bounds the first receive of wait_for_ack.
    int sock = cv_client_socket(opts.addr, opts.port);
    timeval first_wait{};
    first_wait.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kSocketWait).count();
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &first_wait, sizeof first_wait);

    cv_clock::time_point start = cv_clock::now();
    totals run;
    chunk_reader input;
    int16_t sequence_nr = CV_FIRST_SEQUENCE;
    for (;;) {
        std::size_t length = 0;
        const unsigned char* chunk = input.next(length);
        if (length == 0) break;
        send_with_ack(sock, sequence_nr, chunk, length, run);
        sequence_nr = cv_next_sequence(sequence_nr);
    }
    if (opts.verbose) print_summary(run, cv_clock::now() - start);
    return 0;
}
