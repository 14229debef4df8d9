// corvel: carries standard input to a server over UDP, one chunk per read, each chunk sent again
// every 100 ms until the server acknowledges it. The decisions live in sender.cpp; this file
// does the system calls, per chunk when nothing is lost: one sendmmsg, one recv, and one read
// (a sixteenth of one from a regular file).
#include "chunk_reader.h"
#include "key_file.h"
#include "keyed_sender.h"
#include "messages.h"
#include "net.h"
#include "numbered_transfer.h"
#include "original_transfer.h"
#include "path_socket.h"
#include "progress.h"
#include "sender.h"
#include "system_sender_port.h"
#include "version.h"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Exit status when -w ran out without an acknowledgement.
constexpr int kExitGaveUp = 2;
// Exit status when the input holds a zero byte, which the receiver cannot write.
constexpr int kExitZeroByte = 3;
// Exit status when -k found no receiver that takes this sender's key.
constexpr int kExitUnanswered = 4;

struct options {
    bool verbose = false;
    bool progress = false;
    int family = AF_UNSPEC;  // -4: AF_INET, -6: AF_INET6
    sender_limits limits;
    bool numbered = false;  // -n, or -W
    uint16_t window = NUMBERED_MAX_WINDOW;
    const char* input = nullptr;  // -i FILE; null or "-": standard input
    const char* addr = nullptr;
    const char* port = CV_DEFAULT_PORT;
    std::optional<noise::keypair> key;       // -k FILE
    std::optional<noise::key> receiver_key;  // -R KEY
};

// The line after a port the resolver refused: most often a file name given as the port.
constexpr const char* kPortHint = "a port is a number (1 to 65535) or a service name; -i FILE sends a file";

// Set by SIGUSR1: print one status line as soon as the loop comes round.
volatile std::sig_atomic_t STATUS_WANTED = 0;

void want_status(int) { STATUS_WANTED = 1; }

// Without SA_RESTART, so that a read or receive blocked for long returns (EINTR) and the status
// line comes at once.
void catch_status_signal() {
    struct sigaction action {};
    action.sa_handler = want_status;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
}

void print_help(const char* name) {
    std::printf(
        "Usage: %s [-vPn] [-W CHUNKS] [-4|-6] [-w SECONDS] [-i FILE] <addr> [port]\n"
        "Send standard input (or FILE) to a server over UDP, one chunk per read of up to %zu\n"
        "bytes, ended after its last newline so that lines stay whole, each chunk sent again\n"
        "every %lld ms until the server acknowledges it. The\n"
        "receiver writes text only up to a zero byte: corvel stops before one (status 3).\n"
        "With -n, the numbered format that this project's server also speaks: any bytes, many\n"
        "chunks in flight, and status 0 only once the receiver has written the whole input.\n"
        "\n"
        "  addr                the receiver's host name, IPv4 or IPv6 address (a name goes to its\n"
        "                      first IPv4 address, or its first IPv6 one when it has none)\n"
        "  port                the receiver's UDP port (1 to 65535) or service name (default %s)\n"
        "  -i, --input=FILE    send FILE instead of standard input ('-': standard input)\n"
        "  -4, --ipv4          use IPv4 only\n"
        "  -6, --ipv6          use IPv6 only\n"
        "  -v, --verbose       print a summary on standard error at the end (the chunks that\n"
        "                      carried bytes, as the server counts them)\n"
        "  -P, --progress      show bytes sent, rate and, for a file, percent and time left on\n"
        "                      standard error (a few times a second on a terminal, in its width,\n"
        "                      else every 10 s), a last line at the end, then the summary;\n"
        "                      SIGUSR1 prints one such line at any time (redraws it with -P)\n"
        "  -w, --wait=SECONDS  give up after SECONDS without an acknowledgement (default: never;\n"
        "                      after %lld s without one, a line on standard error says so)\n"
        "  -n, --numbered      speak the numbered format (to this project's server)\n"
        "  -W, --window=CHUNKS at most CHUNKS chunks in flight, 1 to %u (default: as many as the\n"
        "                      path and the receiver take); implies -n\n"
        "  -k, --key=FILE      send keyed (implies -n), as the holder of the private key in FILE\n"
        "                      (see --new-key): sealed, to a receiver that lists this sender\n"
        "  -R, --receiver-key=KEY  the receiver's public key, with -k\n"
        "      --new-key=FILE  write a new private key to FILE (never over an existing file;\n"
        "                      readable by its owner only), print its public key and exit\n"
        "      --public-key=FILE  print the public key of the private key in FILE and exit\n"
        "  -h, --help          print this help and exit\n"
        "      --version       print the version and exit\n"
        "Options may also follow the operands; '--' ends them.\n"
        "\n"
        "Exit status: 0 at the end of the input, when the receiver has everything; 1 on a usage\n"
        "error, an address that does not resolve or connect, or input that cannot be opened or\n"
        "read; 2 when -w ran out; 3 at a zero byte in the input (what came before it was\n"
        "delivered; use -n to send any bytes); 4 with -k when no welcome came within %lld s. With\n"
        "-n and no answer, corvel keeps trying (a receiver that speaks only the original format\n"
        "never answers -n), up to -w.\n",
        name, CV_MAX_CHUNK, static_cast<long long>(CV_RESEND_PERIOD.count()), CV_DEFAULT_PORT,
        static_cast<long long>(CV_NOTICE_AFTER.count()), static_cast<unsigned>(NUMBERED_MAX_WINDOW),
        static_cast<long long>(NUMBERED_UNANSWERED_AFTER.count()));
}

// True when -i names a file rather than standard input.
bool reads_file(const options& opts) { return opts.input != nullptr && std::strcmp(opts.input, "-") != 0; }

[[noreturn]] void usage_error(const char* name) {
    std::fprintf(stderr, "Usage: %s <addr> [port]\n", name);
    std::exit(1);
}

options parse_arguments(int argc, char** argv) {
    const char* name = argc > 0 ? argv[0] : "corvel";
    enum { kOptNewKey = 256, kOptPublicKey };
    static const option long_options[] = {
        {"verbose", no_argument, nullptr, 'v'},
        {"progress", no_argument, nullptr, 'P'},
        {"input", required_argument, nullptr, 'i'},
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"wait", required_argument, nullptr, 'w'},
        {"numbered", no_argument, nullptr, 'n'},
        {"window", required_argument, nullptr, 'W'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"key", required_argument, nullptr, 'k'},
        {"receiver-key", required_argument, nullptr, 'R'},
        {"new-key", required_argument, nullptr, kOptNewKey},
        {"public-key", required_argument, nullptr, kOptPublicKey},
        {nullptr, 0, nullptr, 0},
    };
    options opts;
    opterr = 0;  // its messages are worded here
    // Options may come anywhere, before or after the operands, as GNU programs take them; "--"
    // ends them.
    for (int before = optind, c; (c = getopt_long(argc, argv, ":vPi:w:nW:k:R:h46", long_options, nullptr)) != -1;
         before = optind) {
        switch (c) {
        case 'v':
            opts.verbose = true;
            break;
        case 'P':
            opts.progress = true;
            break;
        case 'i':
            opts.input = optarg;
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
                cv_fail("-w wants a number of seconds above 0, not '%s'", optarg);
            }
            opts.limits.give_up_after =
                std::chrono::duration_cast<cv_clock::duration>(std::chrono::duration<double>(seconds));
            break;
        }
        case 'n':
            opts.numbered = true;
            break;
        case 'W': {
            char* end = nullptr;
            errno = 0;
            long window = std::strtol(optarg, &end, 10);
            if (end == optarg || *end != '\0' || errno != 0 || window < 1 || window > NUMBERED_MAX_WINDOW) {
                cv_fail("-W wants a window of 1 to %u chunks, not '%s'", static_cast<unsigned>(NUMBERED_MAX_WINDOW),
                        optarg);
            }
            opts.numbered = true;
            opts.window = static_cast<uint16_t>(window);
            break;
        }
        case 'h':
            print_help(name);
            cv_exit_after_printing();
        case 'V':
            std::printf("%s %s\n", cv_program_name(), CORVEL_VERSION);
            cv_exit_after_printing();
        case 'k':
            opts.key = cv_keypair_or_fail(optarg);
            opts.numbered = true;
            break;
        case 'R':
            opts.receiver_key = cv_parse_key(optarg);
            if (!opts.receiver_key)
                cv_fail("-R wants the receiver's public key (44 base64 characters), not '%s'", optarg);
            opts.numbered = true;
            break;
        case kOptNewKey:
            std::exit(cv_new_key_command(optarg));
        case kOptPublicKey:
            std::exit(cv_public_key_command(optarg));
        default:
            cv_complain("%s", cv_option_problem(argv, before, c, optopt, long_options).c_str());
            usage_error(name);
        }
    }
    if (opts.key.has_value() != opts.receiver_key.has_value())
        cv_fail("%s", opts.key ? "-k wants -R KEY: the receiver's public key" : "-R wants -k FILE: this sender's key");
    if (optind < argc) opts.addr = argv[optind];
    if (optind + 1 < argc) opts.port = argv[optind + 1];
    if (opts.addr == nullptr) usage_error(name);
    if (!cv_port_in_range(opts.port))
        cv_fail("port %s is out of range (1 to 65535)", *opts.port != '\0' ? opts.port : "''");
    // Operands after the port change nothing, but none goes unmentioned: a file named there
    // would otherwise seem sent.
    for (int i = optind + 2; i < argc; ++i) {
        if (reads_file(opts))
            cv_complain("extra operand '%s' ignored; %s sends '%s' (-i)", argv[i], cv_program_name(), opts.input);
        else
            cv_complain("extra operand '%s' ignored; %s reads standard input (-i FILE sends a file)", argv[i],
                        cv_program_name());
    }
    return opts;
}

// What the messages call the input.
std::string input_name(const options& opts) { return reads_file(opts) ? opts.input : "standard input"; }

// Puts the file of -i on descriptor 0, where the input is read from.
void open_input(const options& opts) {
    if (!reads_file(opts)) return;
    int fd = open(opts.input, O_RDONLY | O_CLOEXEC);
    if (fd < 0) cv_fail("input file '%s': %s", opts.input, std::strerror(errno));
    if (dup2(fd, STDIN_FILENO) < 0) cv_fail("input file '%s': %s", opts.input, std::strerror(errno));
    close(fd);
}

// The bytes left to read when the input is a regular file; none for a pipe or a terminal.
std::optional<uint64_t> input_size() {
    struct stat input {};
    if (fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode)) return std::nullopt;
    off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at < 0 || at > input.st_size) at = 0;
    return static_cast<uint64_t>(input.st_size - at);
}

// How many chunks one read asks for. A read of a regular file of known size returns all it asks
// for short of the end, so reading kFileBatch chunks at once gives the chunks single reads would,
// for a sixteenth of the system calls. Pipes, terminals, sockets and pseudo-files (size 0, like
// those of /proc) keep one read per chunk.
std::size_t read_batch() {
    constexpr std::size_t kFileBatch = 16;
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) && input.st_size > 0 ? kFileBatch : 1;
}

// Chunks are counted as the receiver counts what it writes: those that carried bytes, not the
// empty chunk that only marks the end of -n's input.
void print_summary(const sender_totals& run, cv_clock::duration elapsed) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    double rate = seconds > 0 ? static_cast<double>(run.bytes) / seconds : 0.0;
    std::fprintf(stderr, "%s: %llu bytes in %llu chunks, %llu retransmissions, %.3f s, %s\n", cv_program_name(),
                 static_cast<unsigned long long>(run.bytes),
                 static_cast<unsigned long long>(run.chunks - run.end_markers),
                 static_cast<unsigned long long>(run.retransmissions), seconds, cv_rate_text(rate).c_str());
}

// The columns of the terminal on standard error: its window size, else $COLUMNS; 0 when neither
// says.
std::size_t terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    return columns != nullptr ? static_cast<std::size_t>(std::strtoul(columns, nullptr, 10)) : 0;
}

void wake(int) {}

// -P refreshes while the input stalls: a timer interrupts the blocked read (or wait) as often as
// the line is due, and the loop comes round to refresh it. Without SA_RESTART, as SIGUSR1.
void start_refresh_timer(std::chrono::milliseconds period) {
    struct sigaction action {};
    action.sa_handler = wake;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
    const timeval every{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    const itimerval timer{every, every};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// What corvel says while it runs: the lines of -P when they are due, a status line whenever
// SIGUSR1 asked for one, and at the end the summary of -v or -P.
class run_report {
public:
    // `total`: the input's size, when it is known.
    run_report(const options& opts, cv_clock::time_point start, std::optional<uint64_t> total)
        : progress_(opts.progress),
          summary_(opts.verbose || opts.progress),
          start_(start),
          total_(total),
          meter_(cv_program_name(), isatty(STDERR_FILENO) == 1, start, terminal_width()) {
        if (!progress_) return;
        start_refresh_timer(isatty(STDERR_FILENO) == 1 ? CV_PROGRESS_TERMINAL_PERIOD
                                                       : std::chrono::milliseconds(CV_PROGRESS_LOG_PERIOD));
    }

    // True when update() may have something to print: -P is on, or SIGUSR1 came.
    bool active() const { return progress_ || STATUS_WANTED; }

    // Prints what is due at `now`, with `run` delivered so far.
    void update(const sender_totals& run, cv_clock::time_point now) {
        if (STATUS_WANTED) {
            STATUS_WANTED = 0;
            put(meter_.status({run.bytes, total_}, now));
        }
        if (progress_ && meter_.due(now)) put(meter_.refresh({run.bytes, total_}, now));
    }

    // Ends the line -P keeps open on a terminal, before another message.
    void break_line() { put(meter_.close()); }

    // Ends the report of a run that delivered all its input: `run`.
    void finish(const sender_totals& run, cv_clock::time_point now) {
        // -P ends with the last figures (100% of a file), its line closed before the summary.
        if (progress_) put(meter_.finish({run.bytes, total_}, now));
        else break_line();
        if (summary_) print_summary(run, now - start_);
    }

private:
    static void put(const std::string& text) {
        if (!text.empty()) std::fputs(text.c_str(), stderr);
    }

    bool progress_;
    bool summary_;
    cv_clock::time_point start_;
    std::optional<uint64_t> total_;
    progress_meter meter_;
};

// corvel's port to the system, saying what `report` prints and the notice of a silent receiver.
system_sender_port make_port(int sock, run_report& report, const std::string& peer) {
    return system_sender_port(
        sock,
        [&report](const sender_totals& run) {
            if (report.active()) report.update(run, cv_clock::now());
        },
        [&report, &peer](bool numbered_unanswered) {
            report.break_line();
            if (numbered_unanswered)
                cv_complain(
                    "no answer from %s yet, still trying (a receiver that speaks only the original format "
                    "never answers -n)",
                    peer.c_str());
            else cv_complain("no answer from %s yet, still trying", peer.c_str());
        });
}

// The exit status of a run that ended with `end`, after saying why when it failed.
int finish(transfer_end end, const options& opts, const std::string& peer, const std::string& input_label,
           const chunk_reader& reader, const sender_totals& run, run_report& report) {
    switch (end) {
    case transfer_end::done:
        break;
    case transfer_end::read_failed:
        // A failed read must never pass for the end of the input.
        report.break_line();
        errno = reader.error();
        cv_fatal("read", input_label);
    case transfer_end::zero_byte:
        report.break_line();
        cv_complain(
            "zero byte in %s after %llu bytes: the receiver writes text only up to a zero byte, so "
            "only those bytes were delivered and the rest was not sent (use -n to send any bytes)",
            input_label.c_str(), static_cast<unsigned long long>(run.bytes));
        return kExitZeroByte;
    case transfer_end::give_up:
        report.break_line();
        cv_complain("no answer from %s for %g s, giving up", peer.c_str(),
                    std::chrono::duration<double>(*opts.limits.give_up_after).count());
        return kExitGaveUp;
    case transfer_end::unanswered:
        report.break_line();
        cv_complain(
            "no welcome from %s in %lld s, no data sent: the receiver does not list this sender's key, "
            "has another key than -R, or does not speak the keyed mode",
            peer.c_str(), static_cast<long long>(NUMBERED_UNANSWERED_AFTER.count()));
        return kExitUnanswered;
    }
    report.finish(run, cv_clock::now());
    return 0;
}

// Carries the input in the numbered format; returns the exit status.
int send_numbered(int sock, const options& opts, const std::string& peer, const std::string& input_label,
                  run_report& report) {
    numbered_sender_limits limits;
    limits.window = opts.window;
    const numbered_path_sizes sizes = numbered_prepare_path(sock);
    limits.datagram_size = sizes.base;
    limits.max_datagram_size = sizes.ceiling;
    limits.notice_after = opts.limits.notice_after;
    limits.give_up_after = opts.limits.give_up_after;
    if (opts.key) limits.unanswered_after = NUMBERED_UNANSWERED_AFTER;
    numbered_sender step(numbered_random_stream(), limits);
    stdin_source source;
    chunk_reader reader(
        source, NUMBERED_MAX_PAYLOAD, read_batch(),
        [&] {
            if (report.active()) report.update(step.totals(), cv_clock::now());
        },
        true);
    system_sender_port port = make_port(sock, report, peer);
    std::optional<keyed_sender> keys;
    if (opts.key) keys.emplace(*opts.key, *opts.receiver_key);
    numbered_transfer loop(step, reader, port, keys ? &*keys : nullptr);
    transfer_end end = run_transfer(loop, port);
    return finish(end, opts, peer, input_label, reader, step.totals(), report);
}

// Carries the input in the original format; returns the exit status.
int send_original(int sock, const options& opts, const std::string& peer, const std::string& input_label,
                  run_report& report) {
    sender step(opts.limits);
    stdin_source source;
    chunk_reader reader(
        source, CV_MAX_CHUNK, read_batch(),
        [&] {
            if (report.active()) report.update(step.totals(), cv_clock::now());
        },
        true);
    system_sender_port port = make_port(sock, report, peer);
    original_transfer loop(step, reader, port);
    transfer_end end = run_transfer(loop, port);
    return finish(end, opts, peer, input_label, reader, step.totals(), report);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a status request must never end corvel, however early it comes.
    catch_status_signal();
    cv_set_program_name(argc > 0 ? argv[0] : nullptr, "corvel");
    // Before any socket: a closed standard stream must not hand its number to one.
    bool no_input = cv_open_standard_fds() & 1u;
    options opts = parse_arguments(argc, argv);
    const std::string input_label = input_name(opts);
    if (no_input && !reads_file(opts)) {
        errno = EBADF;
        cv_fatal("read", input_label);
    }
    open_input(opts);
    // An IPv6 address in brackets, so that the port stands apart from it.
    const bool v6_literal = std::strchr(opts.addr, ':') != nullptr;
    const std::string peer =
        (v6_literal ? "[" + std::string(opts.addr) + "]" : std::string(opts.addr)) + ":" + opts.port;
    int sock = cv_client_socket(opts.addr, opts.port, opts.family, kPortHint);

    cv_clock::time_point start = cv_clock::now();
    run_report report(opts, start, input_size());
    if (opts.numbered) return send_numbered(sock, opts, peer, input_label, report);
    return send_original(sock, opts, peer, input_label, report);
}
