// pathemu: an emulated network path between two namespaces of its own, for the transfer benches
// (this kernel has no netem). IP packets cross from one tun device to the other with, in each
// direction, a one-way delay and jitter, random loss, and a rate-limited drop-tail queue.
// One thread: ppoll on both devices and a signalfd, with a timeout to the next packet due.
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "path_direction.h"
#include "tun_path.h"

namespace {

using pathemu::nanos;

// Larger than the highest MTU parse_options accepts (65000), so one read takes a whole packet; a
// tun read cuts off whatever does not fit the buffer.
constexpr std::size_t MAX_PACKET = 65536;
// Each direction holds at most this much in flight (a 1 Gbit/s path of 500 ms round trip),
// whatever the settings, so memory stays bounded; what comes beyond counts as a full queue.
constexpr std::size_t MAX_HELD_BYTES = std::size_t{64} << 20;
// Packets read from one device before the other and the timers get their turn.
constexpr int READ_BATCH = 64;

// The monotonic clock does not jump when the system time is set, which path_direction relies on:
// its times may only grow from call to call.
nanos monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return nanos{static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
}

// A received packet ends up in exactly one of lost, queue_full, delivered or write_failed, or is
// still held, so those add up to received. datagrams_dropped is a second view of the lost and
// queue_full packets and is not part of that sum.
struct counters {
    std::uint64_t received = 0, received_bytes = 0, delivered = 0, delivered_bytes = 0;
    std::uint64_t lost = 0, queue_full = 0, datagrams_dropped = 0, write_failed = 0;
    std::size_t peak_queue = 0;
};

struct held_packet {
    nanos due;
    std::vector<unsigned char> bytes;
};

// One direction: the model, the packets on their way, and what befell them.
class lane {
public:
    // The lane borrows both descriptors and does not close them; tun_path owns them and has to
    // outlive the lane.
    lane(std::string label, const pathemu::direction_settings& settings, std::uint64_t seed, int in, int out)
        : label_(std::move(label)), model_(settings, seed), in_(in), out_(out) {}

    int in_fd() const { return in_; }
    bool has_due() const { return !held_.empty(); }
    // Needs a non-empty held_, so ask has_due first. The front is the earliest packet because the
    // model's delivery times never decrease.
    nanos next_due() const { return held_.front().due; }

    // Reads up to a batch of packets from the device; false when none was waiting.
    void read_some(nanos now) {
        // Each read returns one packet. If the batch ends with packets still waiting, the device
        // stays readable and the next ppoll returns at once, so nothing is stranded. The whole
        // batch shares one arrival time.
        for (int i = 0; i < READ_BATCH; ++i) {
            const ssize_t n = read(in_, buffer_.data(), buffer_.size());
            if (n <= 0) return;  // EAGAIN: drained; the devices stay up as long as we hold them
            admit(now, static_cast<std::size_t>(n));
        }
    }

    // Writes every packet due by `now` to the far device.
    void deliver(nanos now) {
        while (!held_.empty() && held_.front().due <= now) {
            auto& packet = held_.front();
            // One write hands over one whole packet. A packet that fails to go out is counted and
            // dropped rather than retried, so it cannot hold up those behind it.
            if (write(out_, packet.bytes.data(), packet.bytes.size()) == static_cast<ssize_t>(packet.bytes.size())) {
                ++counts_.delivered;
                counts_.delivered_bytes += packet.bytes.size();
            } else {
                ++counts_.write_failed;
            }
            // Must come before pop_front, which destroys the packet this reference points to.
            held_bytes_ -= packet.bytes.size();
            held_.pop_front();
        }
    }

    void print(std::FILE* to) const {
        std::fprintf(to,
                     "%s received=%llu received_bytes=%llu delivered=%llu delivered_bytes=%llu lost=%llu "
                     "queue_full=%llu datagrams_dropped=%llu write_failed=%llu peak_queue=%zu\n",
                     label_.c_str(), ull(counts_.received), ull(counts_.received_bytes), ull(counts_.delivered),
                     ull(counts_.delivered_bytes), ull(counts_.lost), ull(counts_.queue_full),
                     ull(counts_.datagrams_dropped), ull(counts_.write_failed), counts_.peak_queue);
    }

private:
    // std::uint64_t may be unsigned long, which does not match %llu in a variadic call; the
    // conversion gives fprintf the type it expects.
    static unsigned long long ull(std::uint64_t v) { return v; }

    void admit(nanos now, std::size_t size) {
        ++counts_.received;
        counts_.received_bytes += size;
        auto v = model_.admit(now, size);
        // Checked after the model, so a random loss is still counted as lost and not as a full
        // queue. The cap is 67,108,864 bytes, about 44,700 packets of 1500 bytes.
        if (v.fate == pathemu::packet_fate::pass && held_bytes_ + size > MAX_HELD_BYTES) {
            v.fate = pathemu::packet_fate::queue_full;
        }
        switch (v.fate) {
        case pathemu::packet_fate::lost:
            ++counts_.lost;
            count_dropped_datagram(size);
            return;
        case pathemu::packet_fate::queue_full:
            ++counts_.queue_full;
            count_dropped_datagram(size);
            return;
        case pathemu::packet_fate::pass:
            break;
        }
        // The bytes are copied because the next read overwrites buffer_. Appending keeps held_
        // sorted by due time.
        held_.push_back(
            {v.deliver_at, std::vector<unsigned char>(buffer_.begin(), buffer_.begin() + static_cast<long>(size))});
        held_bytes_ += size;
        // Measured after admission, so the new packet counts if it has to wait. Without a rate the
        // model queues nothing and the peak stays 0.
        counts_.peak_queue = std::max(counts_.peak_queue, model_.queued(now));
    }

    // A datagram cut into IP fragments is lost with any of them: count it once, by its source,
    // destination, protocol and identification (fragments of one datagram arrive together).
    void count_dropped_datagram(std::size_t size) {
        // Reads the packet still in buffer_, so this has to run before the next read. The devices
        // are opened without a packet-information header, so p[0] is the first byte of the IP
        // header.
        const unsigned char* p = buffer_.data();
        // Bytes 6 and 7 hold the IPv4 flags and fragment offset. The mask 0x3f keeps the
        // more-fragments bit and the offset but leaves out don't-fragment: 0x40 0x00 is a whole
        // packet, 0x20 0x00 a first fragment. IPv6 packets are counted one by one.
        const bool fragment = size >= 20 && (p[0] >> 4) == 4 && ((p[6] & 0x3f) != 0 || p[7] != 0);
        if (!fragment) {
            ++counts_.datagrams_dropped;
            return;
        }
        std::uint64_t key = 1469598103934665603ULL;  // FNV-1a over the fields that name the datagram
        // Bytes 4 and 5 are the identification, 9 the protocol, 12 to 15 the source and 16 to 19
        // the destination. The offset is left out so that all fragments of a datagram give the
        // same key.
        for (int i : {4, 5, 9, 12, 13, 14, 15, 16, 17, 18, 19}) key = (key ^ p[i]) * 1099511628211ULL;
        for (auto k : recent_fragments_) {
            if (k == key) return;
        }
        // A ring of the last eight keys: the ninth new datagram overwrites the first. A fragment
        // whose key has already been pushed out would be counted again.
        recent_fragments_[next_recent_++ % recent_fragments_.size()] = key;
        ++counts_.datagrams_dropped;
    }

    std::string label_;
    pathemu::path_direction model_;
    int in_;
    int out_;
    std::deque<held_packet> held_;
    std::size_t held_bytes_ = 0;
    counters counts_;
    // Scratch space shared by read_some, admit and count_dropped_datagram; it holds the packet
    // read last.
    std::array<unsigned char, MAX_PACKET> buffer_{};
    std::array<std::uint64_t, 8> recent_fragments_{};
    std::size_t next_recent_ = 0;
};

struct options {
    std::string name;
    // Stays negative unless -n is given, which tells parse_options to derive it from the PID.
    int subnet = -1;
    int mtu = 1500;
    std::uint64_t seed = 1;
    bool realtime = false;
    std::pair<pathemu::direction_settings, pathemu::direction_settings> dirs;
};

// Help that was asked for goes to stdout with status 0, help after a mistake to stderr. Exiting
// here leaves nothing behind, because options are parsed before any namespace is made.
[[noreturn]] void usage(const char* prog, int status) {
    std::fprintf(status == 0 ? stdout : stderr,
                 "Usage: %s [options] [NAME]\n"
                 "Make network namespaces NAME-a and NAME-b (default pathemu-PID) joined by an emulated\n"
                 "path, forward IP packets between them until SIGTERM or SIGINT, then delete them.\n"
                 "a is 10.200.N.1 and fd00:200:N::1, b is 10.200.N.2 and fd00:200:N::2. Each of the\n"
                 "path's settings takes one value for both directions or two, a->b then b->a: 10,5.\n"
                 "\n"
                 "  -d, --delay=MS        one-way delay in milliseconds (default 0)\n"
                 "  -j, --jitter=MS       each packet's delay drawn from delay +- MS (order is kept)\n"
                 "  -l, --loss=PERCENT    packets dropped at random\n"
                 "  -r, --rate=BITS       bottleneck rate in bits per second (k, M, G); default none\n"
                 "  -q, --queue=PACKETS   drop-tail queue before the bottleneck (default 1000)\n"
                 "  -b, --burst=BYTES     the bottleneck's token bucket depth (default one MTU)\n"
                 "  -m, --mtu=BYTES       the devices' MTU (default 1500)\n"
                 "  -s, --seed=N          seed of the random loss and jitter (default 1)\n"
                 "  -n, --subnet=N        N of the addresses, 0 to 255 (default from the PID)\n"
                 "  -R, --realtime        run at SCHED_FIFO priority 1, so that a busy machine does not\n"
                 "                        add its scheduling delays to the path's\n"
                 "\n"
                 "Prints 'ready' and the addresses once the path is up; SIGUSR1 and the end print per\n"
                 "direction: packets received and delivered, lost at random, dropped by the full queue,\n"
                 "datagrams dropped (a fragmented datagram once), the queue's peak.\n",
                 prog);
    std::exit(status);
}

[[noreturn]] void bad_value(const char* prog, const char* what, const char* value) {
    std::fprintf(stderr, "%s: %s: %s is not a valid value\n", prog, what, value);
    std::exit(1);
}

// "X" for both directions or "X,Y" for a->b and b->a, each parsed by `parse`.
template <class Parse>
void set_both(const char* prog, const char* what, const char* text, Parse parse) {
    // Splits at the first comma: "10,5" gives 10 for a->b and 5 for b->a, while "10" serves both.
    // In "10,5,3" the second part is "5,3", which parse_number rejects, as it does the empty part
    // of "10,".
    std::string s(text);
    const auto comma = s.find(',');
    const std::string first = s.substr(0, comma);
    const std::string second = comma == std::string::npos ? first : s.substr(comma + 1);
    if (!parse(first, true) || !parse(second, false)) bad_value(prog, what, text);
}

bool parse_number(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole string has to be a number: "10ms" stops at the m and fails. isfinite turns away
    // "inf" and "nan", which strtod accepts.
    return end != s.c_str() && std::isfinite(out) && out >= 0 && *end == '\0';
}

bool parse_rate(const std::string& s, double& out) {
    if (s.empty()) return false;
    double scale = 1;
    std::string digits = s;
    switch (s.back()) {
    case 'k':
    case 'K':
        scale = 1e3;
        break;
    case 'm':
    case 'M':
        scale = 1e6;
        break;
    case 'g':
    case 'G':
        scale = 1e9;
        break;
    default:
        break;
    }
    // With "50M" the scale is 1e6, the suffix is removed and "50" becomes 50,000,000. Without a
    // suffix the scale stays 1 and the text is parsed as it stands.
    if (scale != 1) digits.pop_back();
    if (!parse_number(digits, out)) return false;
    out *= scale;
    return true;
}

options parse_options(int argc, char** argv) {
    options o;
    static const option longs[] = {
        {"delay", required_argument, nullptr, 'd'},  {"jitter", required_argument, nullptr, 'j'},
        {"loss", required_argument, nullptr, 'l'},   {"rate", required_argument, nullptr, 'r'},
        {"queue", required_argument, nullptr, 'q'},  {"burst", required_argument, nullptr, 'b'},
        {"mtu", required_argument, nullptr, 'm'},    {"seed", required_argument, nullptr, 's'},
        {"subnet", required_argument, nullptr, 'n'}, {"realtime", no_argument, nullptr, 'R'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    auto dir = [&](bool first) -> pathemu::direction_settings& { return first ? o.dirs.first : o.dirs.second; };
    // Milliseconds may have a fraction: 0.5 becomes 500,000 ns. Rounding keeps a value that a
    // double holds slightly too low from losing a nanosecond.
    auto millis = [](double ms) { return nanos{static_cast<std::int64_t>(std::llround(ms * 1e6))}; };
    int c;
    while ((c = getopt_long(argc, argv, "d:j:l:r:q:b:m:s:n:Rh", longs, nullptr)) != -1) {
        double v = 0;
        switch (c) {
        case 'd':
            set_both(argv[0], "--delay", optarg, [&](const std::string& s, bool f) {
                // The assignment sits behind the range check, and the comma operator makes the
                // expression true even when the value stored is 0. The other path settings use the
                // same pattern.
                return parse_number(s, v) && v <= 10'000 && (dir(f).delay = millis(v), true);
            });
            break;
        case 'j':
            set_both(argv[0], "--jitter", optarg, [&](const std::string& s, bool f) {
                return parse_number(s, v) && v <= 10'000 && (dir(f).jitter = millis(v), true);
            });
            break;
        case 'l':
            set_both(argv[0], "--loss", optarg, [&](const std::string& s, bool f) {
                // Given in percent but stored as a probability, so 1 becomes 0.01.
                return parse_number(s, v) && v <= 100 && (dir(f).loss = v / 100, true);
            });
            break;
        case 'r':
            set_both(argv[0], "--rate", optarg, [&](const std::string& s, bool f) {
                return parse_rate(s, v) && v <= 1e12 && (dir(f).rate_bps = static_cast<std::uint64_t>(v), true);
            });
            break;
        case 'q':
            set_both(argv[0], "--queue", optarg, [&](const std::string& s, bool f) {
                // At least 1, because path_direction refuses a packet once the queue length
                // reaches this limit; 0 would refuse everything on a rate-limited path.
                return parse_number(s, v) && v >= 1 && v <= 1e6 &&
                    (dir(f).queue_packets = static_cast<std::size_t>(v), true);
            });
            break;
        case 'b':
            set_both(argv[0], "--burst", optarg, [&](const std::string& s, bool f) {
                return parse_number(s, v) && v <= 1e9 && (dir(f).burst_bytes = static_cast<std::size_t>(v), true);
            });
            break;
        case 'm':
            if (!parse_number(optarg, v) || v < 576 || v > 65000) bad_value(argv[0], "--mtu", optarg);
            o.mtu = static_cast<int>(v);
            break;
        case 's':
            if (!parse_number(optarg, v)) bad_value(argv[0], "--seed", optarg);
            o.seed = static_cast<std::uint64_t>(v);
            break;
        case 'n':
            if (!parse_number(optarg, v) || v > 255) bad_value(argv[0], "--subnet", optarg);
            o.subnet = static_cast<int>(v);
            break;
        case 'R':
            o.realtime = true;
            break;
        case 'h':
            usage(argv[0], 0);
        default:
            usage(argv[0], 1);
        }
    }
    // Accepts at most one argument besides the options, the NAME.
    if (optind + 1 < argc) usage(argv[0], 1);
    o.name = optind < argc ? argv[optind] : "pathemu-" + std::to_string(getpid());
    if (o.subnet < 0) o.subnet = static_cast<int>(getpid() % 256);
    // Set after the loop so that the position of -m among the options does not matter.
    // path_direction uses it as the bucket depth when no burst is given.
    o.dirs.first.mtu = o.dirs.second.mtu = static_cast<std::size_t>(o.mtu);
    return o;
}

int run(const options& o, int signals) {
    // Declared before the lanes, so it is destroyed after them; its destructor deletes the
    // namespaces on any return from here and when an exception passes through.
    pathemu::tun_path path({o.name, o.subnet, o.mtu});
    lane ab("a>b", o.dirs.first, o.seed, path.fd_a(), path.fd_b());
    // The same devices the other way round. Changing the seed gives this direction its own random
    // sequence, so the two do not lose packets in step, yet a run still repeats from one seed.
    lane ba("b>a", o.dirs.second, o.seed ^ 0x9e3779b97f4a7c15ULL, path.fd_b(), path.fd_a());
    std::printf("ready a=%s %s %s b=%s %s %s\n", path.namespace_a().c_str(), path.address_a().c_str(),
                path.address6_a().c_str(), path.namespace_b().c_str(), path.address_b().c_str(),
                path.address6_b().c_str());
    // stdout is block-buffered when it is a pipe, so without the flush a script waiting for
    // 'ready' would not see it.
    std::fflush(stdout);

    // The positions matter below: 0 is the device of a, 1 the device of b, 2 the signalfd.
    std::array<pollfd, 3> fds{{{ab.in_fd(), POLLIN, 0}, {ba.in_fd(), POLLIN, 0}, {signals, POLLIN, 0}}};
    for (;;) {
        // Delivering first leaves only packets due after now in the lanes, and the timeout is then
        // computed from the earliest of them.
        nanos now = monotonic_now();
        ab.deliver(now);
        ba.deliver(now);
        timespec wait{};
        // A null timeout lets ppoll sleep until a packet or a signal comes, which is right while
        // no packet is held.
        timespec* timeout = nullptr;
        if (ab.has_due() || ba.has_due()) {
            nanos next = ab.has_due() ? ab.next_due() : ba.next_due();
            if (ba.has_due()) next = std::min(next, ba.next_due());
            const auto left = std::max(next - now, nanos{0});
            // ppoll needs the nanoseconds below one second, so 1,500,000,000 ns becomes 1 s and
            // 500,000,000 ns.
            wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            timeout = &wait;
        }
        if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR) {
            std::perror("pathemu: ppoll");
            return 1;
        }
        // Taken again because ppoll may have slept; stamping arrivals with the time before the
        // sleep would shorten their delay.
        now = monotonic_now();
        // A namespace deleted under us takes its device along: stop rather than spin on it.
        for (int i : {0, 1}) {
            if (fds[static_cast<std::size_t>(i)].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                std::fprintf(stderr, "pathemu: the device of %s went away\n",
                             i == 0 ? path.namespace_a().c_str() : path.namespace_b().c_str());
                return 1;
            }
        }
        if (fds[0].revents & POLLIN) ab.read_some(now);
        if (fds[1].revents & POLLIN) ba.read_some(now);
        if (fds[2].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) != sizeof info) continue;
            ab.print(stdout);
            ba.print(stdout);
            std::fflush(stdout);
            // SIGUSR1 reports and carries on; the other signals in the set end the run with status
            // 0, after the same report.
            if (info.ssi_signo != SIGUSR1) return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_options(argc, argv);
    // Wake-ups on time to the microsecond instead of the default 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (o.realtime) {
        // Done before anything is created, so a refusal for lack of privilege can simply return.
        const sched_param lowest{1};
        if (sched_setscheduler(0, SCHED_FIFO, &lowest) < 0) {
            std::perror("pathemu: --realtime: sched_setscheduler");
            return 1;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
    // A signal must be blocked to be read from a signalfd. Blocking before run builds the path
    // also means that a SIGTERM during setup waits to be read, instead of killing the process with
    // namespaces left behind.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("pathemu: signalfd");
        return 1;
    }
    try {
        // Catching here guarantees that the stack unwinds, so a path already built is taken down
        // before the error is printed.
        return run(o, signals);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pathemu: %s\n", e.what());
        return 1;
    }
}
