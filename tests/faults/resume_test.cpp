// Receivers with -o that fail under real senders and are started again: killed at any moment, on a
// disk that fills up, or with their output removed. Every chunk is written once: none twice, none
// lost, and a sender is told its text arrived only when it did.
#include "cvtest.h"
#include "proc.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cvtest::Process;
using cvtest::Server;
using cvtest::TempDir;
using cvtest::TempFile;
using cvtest::random_bytes;

// The one output file in `dir`, or "" when there is none.
std::string only_output(const TempDir& dir) {
    const auto names = dir.names();
    return names.size() == 1 ? dir.read(*names.begin()) : std::string();
}

void expect_exits_0(Process& corvel) {
    auto status = corvel.wait_exit(60s);
    ASSERT_TRUE(status) << "corvel still running";
    EXPECT_EQ(cvtest::exit_code(*status), 0) << corvel.err();
}

struct kill_case {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const kill_case& c, std::ostream* os) { *os << c.name; }

class KilledReceiver : public testing::TestWithParam<kill_case> {};

// Killed (SIGKILL) five times in the middle of a numbered transfer and started again each time on
// the same directory: wherever a kill lands (between a write and its record, between the record
// and the acknowledgement, in a sync), the file ends up holding the input exactly once.
TEST_P(KilledReceiver, EveryChunkOnceWhereverTheKillsLand) {
    TempDir dir;
    const uint16_t port = cvtest::restartable_port();
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"-o", dir.path()});
    auto server = std::make_unique<Server>(SERVER_PATH, cvtest::ServerSpec{.port = port, .options = options});
    ASSERT_TRUE(server->listening) << server->why();
    const std::string input = random_bytes(24 << 20, 30);
    TempFile in(input);
    Process corvel(CORVEL_PATH, {"-n", "127.0.0.1", std::to_string(port)}, {.stdin_path = in.path()});
    std::mt19937 random(7);
    for (int kill = 0; kill < 5; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
        server->process->send_signal(SIGKILL);
        ASSERT_TRUE(server->process->wait_exit());
        server = std::make_unique<Server>(SERVER_PATH, cvtest::ServerSpec{.port = port, .options = options});
        ASSERT_TRUE(server->listening) << server->why();
    }
    expect_exits_0(corvel);
    EXPECT_TRUE(only_output(dir) == input)
        << "the file holds " << only_output(dir).size() << " bytes for " << input.size();
}

INSTANTIATE_TEST_SUITE_P(Sync, KilledReceiver,
                         testing::Values(kill_case{"written", {}}, kill_case{"synced", {"--sync"}}),
                         [](const testing::TestParamInfo<kill_case>& info) { return info.param.name; });

// A mount namespace of the test's own, its mounts private, so that a small tmpfs can stand for a
// full disk; needs root (CAP_SYS_ADMIN).
std::string private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not made private: ") + std::strerror(errno);
    return "";
}

struct disk_case {
    const char* name;
    bool numbered;
    std::vector<std::string> options;
    bool standard_output = false;  // a regular file on that disk, not -o
};

void PrintTo(const disk_case& c, std::ostream* os) { *os << c.name; }

class FullDisk : public testing::TestWithParam<disk_case> {};

// 3 MB into a 1 MiB file system: the receiver refuses the chunk that does not fit (and says so),
// is stopped (standard output: it ends by itself), the file system grows, and a receiver started
// again on it takes the rest: the output holds the input once, although the chunks written in the
// failing batch were never acknowledged.
TEST_P(FullDisk, NothingWrittenTwiceOnceThereIsRoomAgain) {
    if (const std::string why = private_mounts(); !why.empty()) GTEST_SKIP() << why;
    const disk_case& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    const uint16_t port = cvtest::restartable_port();
    const std::string out_path = dir.path() + "/out";
    cvtest::ServerSpec spec{.port = port, .options = c.options};
    if (c.standard_output) spec.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + out_path + "'"};
    else spec.options.insert(spec.options.end(), {"-o", dir.path()});
    auto server = std::make_unique<Server>(SERVER_PATH, spec);
    ASSERT_TRUE(server->listening) << server->why();
    const std::string input = c.numbered ? random_bytes(3000000, 3) : cvtest::sample_text(3000000);
    TempFile in(input);
    std::vector<std::string> args{"127.0.0.1", std::to_string(port)};
    if (c.numbered) args.insert(args.begin(), "-n");
    Process corvel(CORVEL_PATH, args, {.stdin_path = in.path()});
    ASSERT_TRUE(server->process->wait_stderr("No space left on device", 20s)) << server->process->err();
    if (!c.standard_output) server->process->send_signal(SIGKILL);
    ASSERT_TRUE(server->process->wait_exit());
    ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
    server = std::make_unique<Server>(SERVER_PATH, spec);
    ASSERT_TRUE(server->listening) << server->why();
    expect_exits_0(corvel);
    std::string out;
    if (c.standard_output) {
        std::ifstream f(out_path);
        out.assign(std::istreambuf_iterator<char>(f), {});
    } else {
        out = only_output(dir);
    }
    EXPECT_TRUE(out == input) << "the output holds " << out.size() << " bytes for " << input.size();
    server.reset();
    umount2(dir.path().c_str(), MNT_DETACH);
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDisk,
                         testing::Values(disk_case{"numbered", true, {}},
                                         disk_case{"numbered_synced", true, {"--sync"}},
                                         disk_case{"original", false, {}},
                                         disk_case{"original_synced", false, {"--sync"}},
                                         disk_case{"numbered_standard_output", true, {}, true},
                                         disk_case{"original_standard_output", false, {"--sync"}, true}),
                         [](const testing::TestParamInfo<disk_case>& info) { return info.param.name; });

// An output removed under a running transfer is no place to acknowledge text into: the chunks
// that find it gone are refused and said so. A file alone removed is made again by its name (as
// after logrotate) and takes the rest; a directory removed takes nothing more, and corvel never
// exits 0.
TEST(VanishedOutput, ChunksThatFindTheirFileGoneAreNotAcknowledged) {
    for (bool whole_directory : {false, true}) {
        SCOPED_TRACE(whole_directory ? "the directory removed" : "the file removed");
        TempDir top;
        const std::string dir = top.path() + "/out";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Server server(SERVER_PATH, {.options = {"-o", dir}});
        ASSERT_TRUE(server.listening) << server.why();
        Process corvel(CORVEL_PATH, {"-n", "127.0.0.1", std::to_string(server.port)});
        ASSERT_TRUE(corvel.write_stdin("before\n"));
        std::string file;
        ASSERT_TRUE(cvtest::wait_until(
            [&] {
                for (const auto& e : std::filesystem::directory_iterator(dir))
                    if (e.path().filename().string()[0] != '.' && std::filesystem::file_size(e.path()) == 7)
                        file = e.path().string();
                return !file.empty();
            },
            cvtest::kPatience));
        std::filesystem::remove_all(whole_directory ? dir : file);
        ASSERT_TRUE(corvel.write_stdin("after\n"));
        corvel.close_stdin();
        ASSERT_TRUE(server.process->wait_stderr("the file was removed")) << server.process->err();
        if (whole_directory) {
            EXPECT_FALSE(corvel.wait_exit(2s)) << "corvel ended: " << corvel.err();
            corvel.send_signal(SIGTERM);
        } else {
            expect_exits_0(corvel);
            std::ifstream again(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "after\n");
        }
    }
}

}  // namespace
