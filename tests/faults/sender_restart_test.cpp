// A sender killed in the middle of a transfer and started again from the same source address and
// port. corvel takes whatever port the system gives it, so this runs in a network namespace of
// its own (the test process enters it; each test runs in a process of its own) whose range of
// ports for the system to give holds a single port.
#include "cvtest.h"
#include "faults.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using cvtest::kPatience;
using cvtest::Process;
using faults::TempFile;

constexpr const char* kSourcePort = "40000";
constexpr const char* kSourcePortHex = ":9C40 ";  // as /proc/net/udp lists it
constexpr uint16_t kServerPort = 16064;

bool bring_up_loopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    return up;
}

bool only_source_port() {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kSourcePort << ' ' << kSourcePort << '\n';
    range.close();
    return range.good();
}

// True when a UDP socket of this namespace has the one source port.
bool source_port_in_use() {
    std::ifstream udp("/proc/net/udp");
    std::string all((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
    return all.find(kSourcePortHex) != std::string::npos;
}

void deliver(Process& corvel, const std::string& chunk, const TempFile& output, const std::string& expected) {
    ASSERT_TRUE(corvel.write_stdin(chunk));
    ASSERT_TRUE(faults::wait_until([&] { return output.read() == expected; }, kPatience)) << output.read();
    ASSERT_TRUE(faults::wait_until([&] { return faults::reading_stdin(corvel.pid()); }, kPatience))
        << "corvel still waits for an acknowledgement";
}

// The receiver knows the restarted sender by its address and port, with the last number of the
// killed run; the new run's first chunk, number 1 sent with the first-transmission flag, starts a
// new stream there. So everything the killed run had delivered stays, and the new run's text
// follows it whole.
TEST(SenderRestart, FromTheSameSourcePortItStartsANewStream) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    ASSERT_TRUE(bring_up_loopback()) << std::strerror(errno);
    ASSERT_TRUE(only_source_port());

    TempFile output;
    Process server(SERVER_PATH, {std::to_string(kServerPort)}, {.stdout_path = output.path()});
    ASSERT_TRUE(cvtest::wait_udp_bound(kServerPort));

    Process first(CORVEL_PATH, {"127.0.0.1", std::to_string(kServerPort)});
    deliver(first, "one\n", output, "one\n");
    deliver(first, "two\n", output, "one\ntwo\n");
    deliver(first, "three\n", output, "one\ntwo\nthree\n");
    EXPECT_TRUE(source_port_in_use());
    first.send_signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit());

    Process second(CORVEL_PATH, {"127.0.0.1", std::to_string(kServerPort)});
    deliver(second, "uno\n", output, "one\ntwo\nthree\nuno\n");
    EXPECT_TRUE(source_port_in_use()) << "the new run has another source port";
    ASSERT_TRUE(second.write_stdin("dos\n"));
    second.close_stdin();
    auto status = second.wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0) << second.err();
    EXPECT_EQ(output.read(), "one\ntwo\nthree\nuno\ndos\n");
}

}  // namespace
