// Numbered bench: corvel -n against corvel in the original format, both into the same server, each
// pair measured in the same round so that their ratio carries the machine's mood of that moment.
//
//   - a 20 ms round trip (a delay line in the bench, 10 ms each way), then the same with 1% of the
//     datagrams lost each way: -n at least 20x, and at least 10x with the loss;
//   - loopback, both programs on CPU 0, then unpinned: -n at least as fast, with no more CPU
//     (sender + receiver) per MiB;
//   - 64 senders at once into one server: -n at least as fast in aggregate;
//   - the window: -n -W N over the 20 ms path, with and without loss, and on loopback, for the
//     choice of the default.
// Every run on the path compares the server's output with the input byte for byte.
//
//   numbered_bench <server> <corvel> [--rounds N] [--path-mib M] [--loopback-mib M] [--no-sweep]
#include "delay_line.h"
#include "run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Ten minutes, given to each wait for one corvel. send_many waits for its senders in turn, so
// there the limit applies to each wait and not to the whole batch.
constexpr bench::milliseconds kRunLimit{600000};

// The delay line is what drops datagrams, so drop_percent has an effect only when one_way is above
// zero. The delay counts once per direction: 10 ms here makes a 20 ms round trip.
struct path {
    std::chrono::microseconds one_way{0};  // 0: straight to the server, no delay line
    double drop_percent = 0;
};

// A default result counts as failed, so send can return it as it stands when the server does not
// come up. The seconds are the sender's alone, while cpu adds both programs.
struct result {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;  // sender + receiver
    long retransmissions = 0;
};

// Takes the number before the first " retransmissions" in corvel's -v output, so "12
// retransmissions" gives 12. The result is -1 when the file has no such text or cannot be read.
// The text needs a variable of its own because the match holds iterators into it.
long retransmissions_in(const std::string& summary) {
    std::ifstream in(summary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"((\d+) retransmissions)"))) return std::stol(m[1]);
    return -1;
}

// Runs corvel against the server and measures it. Each measurement starts a server of its own on a
// free port, so no server state passes from one run to the next. The temporary directory and the
// seed are shared by all calls, and file names in it are reused, so calls on one object must
// follow one another.
class bench_run {
public:
    bench_run(std::string server, std::string corvel) : server_(std::move(server)), corvel_(std::move(corvel)) {}

    // One corvel with `options` sending `text` over `how`; with `verify`, the server's output is
    // compared with the text.
    result send(const std::vector<std::string>& options, const std::string& text, const path& how, bool pin,
                bool verify) {
        result r;
        std::uint16_t port = bench::free_udp_port();
        const std::string received = dir_.file("received"), summary = dir_.file("summary");
        bench::child receiver({.argv = {server_, std::to_string(port)},
                               .stdout_path = verify ? received : "",
                               .stderr_path = "/dev/null",
                               .pin = pin});
        // UDP has no handshake that would hold the sender back, so datagrams sent before the
        // server has bound its port would be lost and would distort the time and the resend count.
        if (!bench::wait_udp_bound(port)) return r;
        // Declared before the sender, so it is destroyed after it: the path stays up for as long
        // as corvel may still be using it.
        std::unique_ptr<bench::delay_line> line;
        std::uint16_t target = port;
        if (how.one_way.count() > 0) {
            // Each delay line gets the next seed, starting from 1, so the two formats of a round
            // do not get the same seed, while a repeated bench with the same calls hands out the
            // same seeds in the same order.
            line = std::make_unique<bench::delay_line>(port, how.one_way, how.drop_percent, ++seed_);
            target = line->port();
        }
        std::vector<std::string> argv{corvel_};
        argv.insert(argv.end(), options.begin(), options.end());
        // The -v makes corvel write the summary that retransmissions_in reads from its stderr
        // file. The port is the delay line's when there is one, otherwise the server's own.
        argv.insert(argv.end(), {"-v", "127.0.0.1", std::to_string(target)});
        bench::child sender({.argv = argv, .stdin_path = text, .stderr_path = summary, .pin = pin});
        bool ended = sender.wait(kRunLimit);
        // The server does not end by itself when a stream is over, so it is stopped here, before
        // its output is compared and its CPU time is read.
        receiver.stop();
        // The files are compared only after a good exit and only with verify, since without it the
        // server's output was not directed to the file.
        r.ok = ended && sender.exited_ok() && (!verify || bench::same_file(text, received));
        r.seconds = sender.seconds();
        r.cpu = sender.cpu_seconds() + receiver.cpu_seconds();
        r.retransmissions = retransmissions_in(summary);
        return r;
    }

    // `texts.size()` corvels at once, one text each, into one server; the wall time from the first
    // start to the last exit, or nullopt when one failed.
    std::optional<double> send_many(const std::vector<std::string>& options, const std::vector<std::string>& texts) {
        std::uint16_t port = bench::free_udp_port();
        bench::child receiver({.argv = {server_, std::to_string(port)}, .stderr_path = "/dev/null", .pin = false});
        if (!bench::wait_udp_bound(port)) return std::nullopt;
        std::vector<std::unique_ptr<bench::child>> running;
        // The clock starts before the first launch, so the cost of starting the processes is part
        // of the aggregate time for both formats alike.
        bench::steady::time_point start = bench::steady::now();
        for (const std::string& text : texts) {
            std::vector<std::string> argv{corvel_};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
            // The children are held by pointer so that all of them stay alive side by side while
            // the vector grows.
            running.push_back(
                std::make_unique<bench::child>(bench::launch{.argv = argv, .stdin_path = text, .pin = false}));
        }
        bool ok = true;
        // The wait stands first and ok last on purpose: with ok in front, the first failure would
        // short-circuit the rest and the remaining senders would not be waited for.
        for (auto& c : running) ok = c->wait(kRunLimit) && c->exited_ok() && ok;
        double seconds = std::chrono::duration<double>(bench::steady::now() - start).count();
        receiver.stop();
        if (!ok) return std::nullopt;
        return seconds;
    }

    // corvel's resident memory at its peak (VmHWM, KiB) while it carries `bytes` from a pipe held
    // open, so that it is measured in the middle of a stream with its window full; 0 on failure.
    long sender_peak_kib(const std::vector<std::string>& options, std::size_t bytes) {
        std::uint16_t port = bench::free_udp_port();
        bench::child receiver({.argv = {server_, std::to_string(port)}, .stderr_path = "/dev/null", .pin = false});
        if (!bench::wait_udp_bound(port)) return 0;
        const std::string fifo = dir_.file("fifo");
        // The name is the same in each call and mkfifo fails on an existing path, so the pipe of
        // the previous call has to go first.
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) return 0;
        std::vector<std::string> argv{corvel_};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
        bench::child sender({.argv = argv, .stdin_path = fifo, .pin = false});
        // Opening a FIFO for writing blocks until a reader has it open, so the sender must already
        // be started at this point.
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return 0;
        std::string text(bytes, 'x');
        // Puts a newline after every 80 characters: at index 80, then 161, and so on, which gives
        // lines of 81 bytes.
        for (std::size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
        // A write may take only part of the text, so the loop goes on from where the last one
        // stopped. Once the pipe is full, write blocks until corvel reads, so the loop moves at
        // corvel's pace.
        for (std::size_t at = 0; at < text.size();) {
            ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Gives corvel time to work on what it read last. The write end is still open, so it has
        // not seen the end of its input and keeps running.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long peak = 0;
        std::ifstream status("/proc/" + std::to_string(sender.pid()) + "/status");
        // The status must be read while the process lives, because Linux leaves the memory lines
        // out once it has exited. The offset 6 skips "VmHWM:", and atol passes over the blanks and
        // stops before the unit.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
        // Closing the only write end held here is what gives corvel its end of input; waiting
        // before this would wait for a process that is itself waiting for more text.
        close(fd);
        sender.wait(kRunLimit);
        receiver.stop();
        return peak;
    }

    // Lets main put its input texts in the same temporary directory, so they must not take the
    // names received, summary or fifo.
    const bench::temp_dir& dir() const { return dir_; }

private:
    std::string server_, corvel_;
    bench::temp_dir dir_;
    std::uint64_t seed_ = 0;
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

double mib_of(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Rounds of the original format and -n over `how`; prints a row per format and returns the median
// of the per-round speed ratios, or nullopt when a run failed.
std::optional<double> compare(bench_run& b, const char* label, const std::string& text, std::size_t bytes,
                              const path& how, bool pin, bool verify, int rounds, double* cpu_ratio = nullptr) {
    std::vector<double> original_s, numbered_s, speed_ratio, cpu_ratios, original_cpu, numbered_cpu;
    long original_resends = 0, numbered_resends = 0;
    for (int r = 0; r < rounds; ++r) {
        // Both formats run back to back with the same text, path and pinning, and each against its
        // own server, so the options are the only setting that differs within a round.
        result o = b.send({}, text, how, pin, verify);
        result n = b.send({"-n"}, text, how, pin, verify);
        // One failed run gives up the whole comparison, so a printed median covers all the rounds
        // asked for.
        if (!o.ok || !n.ok) {
            std::printf("| %s | run failed (original %s, -n %s) | | | | |\n", label, o.ok ? "ok" : "FAILED",
                        n.ok ? "ok" : "FAILED");
            return std::nullopt;
        }
        original_s.push_back(o.seconds);
        numbered_s.push_back(n.seconds);
        // Original over -n, so above 1 means -n is faster: 10 s against 0.5 s gives 20x. The CPU
        // ratio below is the other way round, -n over original, so there a value under 1 is the
        // better one.
        speed_ratio.push_back(o.seconds / n.seconds);
        original_cpu.push_back(o.cpu);
        numbered_cpu.push_back(n.cpu);
        cpu_ratios.push_back(n.cpu / o.cpu);
        original_resends += o.retransmissions;
        numbered_resends += n.retransmissions;
    }
    double mib = mib_of(bytes);
    // The median of the ratios can differ from the ratio of the medians printed beside it. With
    // 10, 12 and 20 s against 1, 2 and 2 s the ratios are 10, 6 and 10, so this gives 10, while
    // the medians 12 and 2 would give 6.
    double ratio = bench::median(speed_ratio);
    std::printf("| %s | original | %.3f | %.2f | 1.00x | %.4f | %ld |\n", label, bench::median(original_s) / mib,
                mib / bench::median(original_s), bench::median(original_cpu) / mib, original_resends);
    std::printf("| %s | -n | %.3f | %.2f | %.2fx | %.4f (%.2fx) | %ld |\n", label, bench::median(numbered_s) / mib,
                mib / bench::median(numbered_s), ratio, bench::median(numbered_cpu) / mib, bench::median(cpu_ratios),
                numbered_resends);
    // Shows the finished rows at once even when stdout goes to a file or a pipe, since the next
    // comparison can take long.
    std::fflush(stdout);
    // Written only on success; after a failed run the caller's variable keeps the value it had.
    if (cpu_ratio) *cpu_ratio = bench::median(cpu_ratios);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "Usage: %s <server> <corvel> [--rounds N] [--path-mib M] [--loopback-mib M] [--no-sweep]\n",
                     argv[0]);
        return 1;
    }
    int rounds = 3;
    double path_mib = 2, loopback_mib = 64;
    bool sweep = true;
    // The two program paths come first, so flags start at index 3. A flag with a value moves i
    // past it, and one without its value at the end is ignored. The lower bounds also catch text
    // that is not a number: "--rounds x" reads as 0 and becomes 1.
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--path-mib" && has_value) path_mib = std::max(0.25, std::atof(argv[++i]));
        else if (arg == "--loopback-mib" && has_value) loopback_mib = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--no-sweep") sweep = false;
    }
    // Raises the soft descriptor limit to the hard one, which needs no privilege. The programs
    // started later inherit it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    bench_run b(argv[1], argv[2]);
    const std::size_t path_bytes = static_cast<std::size_t>(path_mib * 1024 * 1024);
    const std::size_t loopback_bytes = static_cast<std::size_t>(loopback_mib * 1024 * 1024);
    const std::string path_text = b.dir().file("path-text"), loopback_text = b.dir().file("loopback-text");
    bench::write_text(path_text, path_bytes);
    bench::write_text(loopback_text, loopback_bytes);
    // The first member is one way, so 10 ms stands for the 20 ms round trip, and 1.0 is the loss
    // in percent for each direction. The empty braces leave the delay at zero, which makes send go
    // straight to the server.
    const path twenty_ms{10ms, 0}, twenty_ms_lossy{10ms, 1.0}, direct{};

    std::printf(
        "corvel -n against the original format, the same text through the same server; %d rounds, each\n"
        "format once per round; medians, and the ratio is the median of the per-round ratios. CPU is\n"
        "user + system of corvel and server; resends are summed over the rounds.\n\n",
        rounds);
    std::printf(
        "| path | format | s per MiB | MiB/s | speed vs original | CPU s per MiB (vs original) | resends |\n"
        "|---|---|---:|---:|---:|---:|---:|\n");
    const std::string path_label = std::to_string(static_cast<int>(path_mib)) + " MiB, 20 ms round trip";
    auto at20 = compare(b, path_label.c_str(), path_text, path_bytes, twenty_ms, false, true, rounds);
    const std::string lossy_label = path_label + ", 1% loss each way";
    auto lossy = compare(b, lossy_label.c_str(), path_text, path_bytes, twenty_ms_lossy, false, true, rounds);
    // These stay 0 when their comparison fails, and 0 would pass the test for at most 1x. The
    // verdicts below therefore check first that the comparison gave a ratio.
    double pinned_cpu = 0, free_cpu = 0;
    const std::string loop_label = std::to_string(static_cast<int>(loopback_mib)) + " MiB, loopback";
    auto pinned = compare(b, (loop_label + ", one CPU").c_str(), loopback_text, loopback_bytes, direct, true, false,
                          rounds, &pinned_cpu);
    auto unpinned = compare(b, (loop_label + ", two CPUs").c_str(), loopback_text, loopback_bytes, direct, false, false,
                            rounds, &free_cpu);

    // 64 senders, 1 MiB each, with texts of their own.
    constexpr int kSenders = 64;
    // Each text is a line with the sender's number followed by up to 1 MiB of the loopback text,
    // so no two are alike. The lower bound of 1 for --loopback-mib keeps the source long enough.
    // The streams close at the end of each turn, so the files are complete before a corvel reads
    // them.
    std::vector<std::string> texts;
    for (int i = 0; i < kSenders; ++i) {
        texts.push_back(b.dir().file("sender-" + std::to_string(i)));
        std::ofstream out(texts.back(), std::ios::binary);
        std::ifstream in(loopback_text, std::ios::binary);
        out << "sender " << i << "\n";
        std::vector<char> body(1 << 20);
        in.read(body.data(), static_cast<std::streamsize>(body.size()));
        out.write(body.data(), in.gcount());
    }
    std::vector<double> many_original, many_numbered, many_ratio;
    bool many_ok = true;
    for (int r = 0; r < rounds && many_ok; ++r) {
        auto o = b.send_many({}, texts);
        auto n = b.send_many({"-n"}, texts);
        // Both formats have run by now even if the first failed. One failure ends the rounds and
        // replaces both rows with a failure row, so ratios from earlier rounds are not shown as a
        // result.
        many_ok = o && n;
        if (!many_ok) break;
        many_original.push_back(*o);
        many_numbered.push_back(*n);
        many_ratio.push_back(*o / *n);
    }
    // The 10 is the length of a heading line with a two-digit number, as in "sender 12" and its
    // newline. Senders 0 to 9 have one byte less, which does not show in a total of 64 MiB.
    double many_mib = kSenders * mib_of((1 << 20) + 10);
    if (many_ok) {
        std::printf("| 64 senders x 1 MiB, loopback | original | | %.1f aggregate | 1.00x | | |\n",
                    many_mib / bench::median(many_original));
        std::printf("| 64 senders x 1 MiB, loopback | -n | | %.1f aggregate | %.2fx | | |\n",
                    many_mib / bench::median(many_numbered), bench::median(many_ratio));
    } else {
        std::printf("| 64 senders x 1 MiB, loopback | a run failed | | | | | |\n");
    }

    // Memory: corvel's peak in the middle of a stream, its window full.
    std::printf(
        "\ncorvel's peak resident memory (VmHWM) in the middle of an 8 MiB stream from a pipe:\n\n"
        "| corvel | peak KiB |\n|---|---:|\n");
    // The options also make up the row's name, as in "corvel -W 512". A 0 in the peak column means
    // that the measurement failed.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-W", "1"}, std::vector<std::string>{"-n"},
          std::vector<std::string>{"-W", "512"}, std::vector<std::string>{"-W", "4096"}}) {
        std::string name = "corvel";
        for (const std::string& o : options) name += " " + o;
        std::printf("| %s | %ld |\n", name.c_str(), b.sender_peak_kib(options, 8u << 20));
        std::fflush(stdout);
    }

    std::printf("\ngoals:\n");
    // A failed comparison prints as 0.00x and counts as not met, because the verdict tests for a
    // value before it looks at the number.
    std::printf("  20 ms round trip: -n at least 20x the original format: %.2fx, %s\n", at20.value_or(0),
                verdict(at20 && *at20 >= 20));
    std::printf("  20 ms and 1%% loss: at least 10x: %.2fx, %s\n", lossy.value_or(0), verdict(lossy && *lossy >= 10));
    std::printf("  loopback, one CPU: at least 1x as fast: %.2fx, %s; CPU per MiB at most 1x: %.2fx, %s\n",
                pinned.value_or(0), verdict(pinned && *pinned >= 1), pinned_cpu, verdict(pinned && pinned_cpu <= 1));
    std::printf("  loopback, two CPUs: at least 1x as fast: %.2fx, %s; CPU per MiB at most 1x: %.2fx, %s\n",
                unpinned.value_or(0), verdict(unpinned && *unpinned >= 1), free_cpu,
                verdict(unpinned && free_cpu <= 1));
    double many = many_ok ? bench::median(many_ratio) : 0;
    std::printf("  64 senders: at least 1x the aggregate: %.2fx, %s\n", many, verdict(many_ok && many >= 1));
    std::fflush(stdout);

    if (sweep) {
        std::printf(
            "\nThe window: corvel -n -W N, MiB/s (median of %d rounds); the 20 ms rows send %.0f MiB, loopback\n"
            "(two CPUs) %.0f MiB.\n\n",
            rounds, path_mib, loopback_mib);
        const int windows[] = {8, 16, 32, 64, 128, 256, 512};
        std::printf("| path |");
        for (int w : windows) std::printf(" -W %d |", w);
        std::printf("\n|---|");
        for (std::size_t i = 0; i < std::size(windows); ++i) std::printf("---:|");
        std::printf("\n");
        // The text is held by reference, which is fine because path_text and loopback_text live
        // until main ends.
        struct row {
            const char* label;
            const std::string& text;
            std::size_t bytes;
            path how;
        };
        for (const row& r : {row{"20 ms", path_text, path_bytes, twenty_ms},
                             row{"20 ms, 1% loss", path_text, path_bytes, twenty_ms_lossy},
                             row{"loopback", loopback_text, loopback_bytes, direct}}) {
            std::printf("| %s |", r.label);
            for (int w : windows) {
                std::vector<double> speeds;
                for (int k = 0; k < rounds; ++k) {
                    result n = b.send({"-W", std::to_string(w)}, r.text, r.how, false, false);
                    // Unlike in compare, a failed run is only left out here, so a cell may be the
                    // median of fewer rounds than asked for. It says failed only when no round
                    // succeeded.
                    if (n.ok) speeds.push_back(mib_of(r.bytes) / n.seconds);
                }
                if (speeds.empty()) std::printf(" failed |");
                else std::printf(" %.1f |", bench::median(speeds));
                std::fflush(stdout);
            }
            std::printf("\n");
        }
        std::printf("| 64 senders x 1 MiB, aggregate |");
        for (int w : windows) {
            std::vector<double> speeds;
            for (int k = 0; k < rounds; ++k) {
                auto seconds = b.send_many({"-W", std::to_string(w)}, texts);
                // The aggregate divides the data of all 64 senders by the time until the last one
                // has exited, so one slow sender lowers the whole figure.
                if (seconds) speeds.push_back(many_mib / *seconds);
            }
            if (speeds.empty()) std::printf(" failed |");
            else std::printf(" %.1f |", bench::median(speeds));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    // The exit status does not depend on the goals or on failed runs, so a script has to read the
    // verdicts from the output.
    return 0;
}
