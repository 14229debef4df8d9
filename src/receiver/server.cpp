// server [options] [port]: receives chunks from any number of senders and writes them to standard
// output, or to one file per sender.
#include "allow_list.h"
#include "key_file.h"
#include "memory_budget.h"
#include "messages.h"
#include "net.h"
#include "receiver_signals.h"
#include "sender_address.h"
#include "serve_loop.h"
#include "siphash.h"
#include "system_output.h"
#include "system_receiver_port.h"
#include "version.h"

#include <getopt.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

struct options {
    const char* bind = nullptr;  // null: every IPv4 address
    allow_list allowed;
    const char* output_dir = nullptr;  // null: standard output
    bool sync = false;
    bool verbose = false;
    std::size_t memory = RECEIVER_DEFAULT_MEMORY;
    const char* port = CV_DEFAULT_PORT;
    const char* key = nullptr;      // -k FILE: keyed mode, with --senders
    const char* senders = nullptr;  // --senders LIST
};

void usage(std::FILE* to, const char* self) {
    std::fprintf(to, "Usage: %s [-v] [-b ADDRESS] [-a NETWORK]... [-o DIR] [--sync] [-m SIZE] [port]\n", self);
}

void help(const char* self) {
    usage(stdout, self);
    std::fputs(
        "Receive chunks from corvel senders over UDP and write each new chunk, up to its first\n"
        "zero byte, to standard output (or to the sender's own file with -o) before\n"
        "acknowledging it. Streams of corvel -n arrive whole, any bytes, and their end is\n"
        "known. Runs until SIGTERM or SIGINT, which end it with status 0 once the chunks in\n"
        "hand are written and acknowledged.\n"
        "\n"
        "  port                   UDP port (1 to 65535) or service name (default 16064)\n"
        "  -b, --bind=ADDRESS     listen on this local address only (IPv4 or IPv6 literal or\n"
        "                         host name; default: every IPv4 address; '::' listens on\n"
        "                         every IPv6 and IPv4 address)\n"
        "  -a, --allow=NETWORK    take chunks only from senders in NETWORK (10.0.0.0/8,\n"
        "                         192.0.2.7, 2001:db8::/32); may be repeated; others are\n"
        "                         dropped without an answer (host bits past the prefix are\n"
        "                         cleared, with a warning)\n"
        "  -o, --output-dir=DIR   write each sender's text to its own file in DIR, named by\n"
        "                         its address and port (192.0.2.7_40123.txt, 2001-db8--1_40123.txt,\n"
        "                         0--1_40123.txt for ::1)\n"
        "      --sync             have each chunk on disk (fdatasync, and the directory of a\n"
        "                         new file) before acknowledging it\n"
        "  -m, --memory=SIZE      hold at most SIZE bytes for senders (k, M, G: KiB, MiB, GiB;\n"
        "                         at least 1M; default 64M): chunks out of order, streams,\n"
        "                         records; out of it, the address holding most gives way\n"
        "  -v, --verbose          say on standard error where it listens once its port is\n"
        "                         bound, when a new sender or stream starts, when a stream\n"
        "                         of corvel -n ends, and when one is interrupted (its\n"
        "                         sender silent for 60 s before its end); name a sender\n"
        "                         refused by -a, at most once a minute per address\n"
        "  -k, --key=FILE         keyed mode: the receiver's private key (see --new-key); only\n"
        "                         the senders of --senders are taken, their traffic sealed\n"
        "                         (Noise IK); nothing else is written or answered\n"
        "      --senders=LIST     the senders taken with -k: one 'NAME KEY' per line (KEY:\n"
        "                         the sender's public key; '#' starts a comment); with -o\n"
        "                         each writes to NAME.txt; SIGHUP reads LIST again\n"
        "      --new-key=FILE     write a new private key to FILE (never over an existing\n"
        "                         file; readable by its owner only), print its public key\n"
        "                         and exit\n"
        "      --public-key=FILE  print the public key of the private key in FILE and exit\n"
        "  -h, --help             print this help and exit\n"
        "      --version          print the version and exit\n"
        "Options may also follow the port; '--' ends them.\n"
        "\n"
        "SIGUSR1 prints a line per sender on standard error: its address, the bytes and chunks\n"
        "written, and how long ago it was last heard. SIGHUP opens the files of -o again by\n"
        "their names (after logrotate has moved them).\n"
        "\n"
        "Exit status: 0 after SIGTERM or SIGINT; 1 on a usage error (a network of -a the socket\n"
        "can never hear from among them), an address or port that cannot be bound, an output\n"
        "directory that takes no file, standard output that cannot be written, an output that\n"
        "cannot be synced, or a receive that fails for good (a sender's file of -o that cannot\n"
        "be opened or written refuses that sender alone); 255 when the\n"
        "table of senders cannot grow. Diagnostics go to standard error.\n",
        stdout);
}

[[noreturn]] void usage_error(const char* option, const char* wants, const char* value) {
    cv_fail("%s wants %s, not '%s'", option, wants, value);
}

options parse_arguments(int argc, char** argv) {
    const char* self = argc > 0 ? argv[0] : "server";
    enum { opt_version = 256, opt_sync, opt_new_key, opt_public_key, opt_senders };
    static const option long_options[] = {
        {"bind", required_argument, nullptr, 'b'},
        {"allow", required_argument, nullptr, 'a'},
        {"output-dir", required_argument, nullptr, 'o'},
        {"sync", no_argument, nullptr, opt_sync},
        {"memory", required_argument, nullptr, 'm'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, opt_version},
        {"key", required_argument, nullptr, 'k'},
        {"senders", required_argument, nullptr, opt_senders},
        {"new-key", required_argument, nullptr, opt_new_key},
        {"public-key", required_argument, nullptr, opt_public_key},
        {nullptr, 0, nullptr, 0},
    };
    options opts;
    opterr = 0;  // its messages are worded here
    // Options may come anywhere, before or after the port, as GNU programs take them; "--" ends
    // them.
    for (int before = optind, c; (c = getopt_long(argc, argv, ":b:a:o:k:m:vh", long_options, nullptr)) != -1;
         before = optind) {
        switch (c) {
        case 'b':
            if (*optarg == '\0') usage_error("-b", "a local address", optarg);
            opts.bind = optarg;
            break;
        case 'a': {
            if (!opts.allowed.add(optarg))
                usage_error("-a", "a network such as 10.0.0.0/8, 192.0.2.7 or 2001:db8::/32", optarg);
            // Still taken, but said: 10.1.2.3/8 is most likely a typing slip for /32 or /24.
            const cv_network given = *cv_parse_network(optarg);
            const cv_network base = cv_network_base(given);
            if (std::memcmp(base.bytes, given.bytes, sizeof base.bytes) != 0)
                cv_complain("-a %s has host bits set; taken as %s", optarg, cv_network_text(base).c_str());
            break;
        }
        case 'o':
            if (*optarg == '\0') usage_error("-o", "a directory", optarg);
            opts.output_dir = optarg;
            break;
        case opt_sync:
            opts.sync = true;
            break;
        case 'k':
            opts.key = optarg;
            break;
        case opt_senders:
            opts.senders = optarg;
            break;
        case 'm':
            if (!cv_parse_memory_size(optarg, opts.memory) || opts.memory < RECEIVER_MIN_MEMORY)
                usage_error("-m", "a size of at least 1M, such as 64M or 1G", optarg);
            break;
        case 'v':
            opts.verbose = true;
            break;
        case 'h':
            help(self);
            cv_exit_after_printing();
        case opt_version:
            std::printf("%s %s\n", cv_program_name(), CORVEL_VERSION);
            cv_exit_after_printing();
        case opt_new_key:
            std::exit(cv_new_key_command(optarg));
        case opt_public_key:
            std::exit(cv_public_key_command(optarg));
        default:
            cv_complain("%s", cv_option_problem(argv, before, c, optopt, long_options).c_str());
            usage(stderr, self);
            std::exit(1);
        }
    }
    if (argc - optind > 1) {
        cv_complain("extra operand '%s'", argv[optind + 1]);
        usage(stderr, self);
        std::exit(1);
    }
    if ((opts.key == nullptr) != (opts.senders == nullptr))
        cv_fail(
            "%s",
            opts.key ? "-k wants --senders LIST: the senders it takes" : "--senders wants -k FILE: the receiver's key");
    if (optind < argc) opts.port = argv[optind];
    if (!cv_port_in_range(opts.port))
        cv_fail("port %s is out of range (1 to 65535)", *opts.port != '\0' ? opts.port : "''");
    return opts;
}

sockaddr_storage bound_address(int sock) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
    return local;
}

// What the receiver draws beside its keys; no stranger should guess it either.
uint64_t random_seed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != sizeof seed) cv_fatal("getrandom");
    return seed;
}

// The keyed mode's state: the receiver's key and the senders of --senders.
std::optional<keyed_receiver> keyed_mode(const options& opts) {
    if (opts.key == nullptr) return std::nullopt;
    const noise::keypair own = cv_keypair_or_fail(opts.key);
    sender_list_result list = cv_read_sender_list(opts.senders);
    if (!list.list) cv_fail("%s", list.error.c_str());
    return keyed_receiver(own, std::move(*list.list));
}

// SIGHUP: the list again; a list that no longer reads leaves the one in use.
void reread_senders(const options& opts, keyed_receiver& keys) {
    sender_list_result list = cv_read_sender_list(opts.senders);
    if (list.list) keys.set_senders(std::move(*list.list));
    else cv_complain("%s; the senders stay as they were", list.error.c_str());
}

// Returns once SIGTERM or SIGINT came, with every batch received written and acknowledged.
void serve(int sock, const options& opts, system_output& target, std::optional<keyed_receiver>& keys) {
    system_receiver_port port(sock, target);
    serve_options how;
    how.allowed = &opts.allowed;
    how.files = opts.output_dir != nullptr;
    how.sync = opts.sync;
    how.verbose = opts.verbose;
    if (keys) {
        how.keys = &*keys;
        how.reread_senders = [&] { reread_senders(opts, *keys); };
    }
    how.memory = opts.memory;
    // The welcome tokens' key and the tables' key: 128 bits each from the system, not from a seed
    // of 64, and neither tells anything of the other.
    how.secret = cv_random_siphash_key();
    how.table_key = cv_random_siphash_key();
    serve_loop loop(how, port, random_seed());
    // A report or a reopen asked for while standard output is blocked is answered at once.
    cv_answer_signals_with([&](const receiver_requests& asked) { loop.answer(asked, port.now()); });
    loop.run();
    cv_answer_signals_with(nullptr);
}

// Ends the program when a network of -a can never match a sender of a socket bound to `where`.
void check_allowed_networks(const cv_local_address& where, const allow_list& allowed) {
    const sockaddr_storage& bound = where.address;
    if (const std::string* network = allowed.unreachable(bound)) {
        const char* hears = bound.ss_family == AF_INET ? "IPv4 senders only (-b :: hears both)"
            : cv_unmapped(bound).ss_family == AF_INET  ? "IPv4 senders only"
                                                       : "IPv6 senders only";
        cv_fail("-a network '%s' can never match: %s hears %s", network->c_str(), cv_sender_label(bound).c_str(),
                hears);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cv_catch_receiver_signals();
    cv_set_program_name(argc > 0 ? argv[0] : nullptr, "server");
    // Before any socket: a closed standard stream must not hand its number to one.
    unsigned closed = cv_open_standard_fds();
    options opts = parse_arguments(argc, argv);
    // Without -o everything received goes to standard output: without one, nothing could be
    // acknowledged.
    if ((closed & 2u) && opts.output_dir == nullptr) cv_fail("standard output: %s", std::strerror(EBADF));
    // Every check before the bind: a mistake is reported as itself, even when the port is busy.
    const cv_local_address where =
        cv_server_address(opts.bind, opts.port, "a port is a number (1 to 65535) or a service name");
    check_allowed_networks(where, opts.allowed);
    std::optional<keyed_receiver> keys = keyed_mode(opts);
    system_output target(opts.output_dir);
    const int sock = cv_server_socket(where);
    // Whoever started the server (make demo, a test, a person) learns that the port is its own.
    if (opts.verbose) cv_complain("listening on %s", cv_sender_label(bound_address(sock)).c_str());
    serve(sock, opts, target, keys);
    return 0;
}
