// A sender killed in the middle of a transfer and started again from the same source address and
// port. corvel takes whatever port the system gives it, so this runs in a network namespace of
// its own whose range of ports for the system to give holds a single port.
#include "cvtest.h"
#include "deliver.h"
#include "namespace.h"
#include "proc.h"
#include "server.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using cvtest::deliver;
using cvtest::TempFile;

constexpr uint16_t kSourcePort = 40000;
constexpr uint16_t kServerPort = 16064;

// The receiver knows the restarted sender by its address and port, with the last number of the
// killed run; the new run's first chunk, number 1 sent with the first-transmission flag, starts a
// new stream there. So everything the killed run had delivered stays, and the new run's text
// follows it whole.
TEST(SenderRestart, FromTheSameSourcePortItStartsANewStream) {
    const cvtest::Namespace ns;
    if (!ns.made()) GTEST_SKIP() << ns.why();
    const std::string range = std::to_string(kSourcePort) + " " + std::to_string(kSourcePort);
    std::string out;
    ASSERT_EQ(ns.run("sysctl -qw 'net.ipv4.ip_local_port_range=" + range + "'", &out), 0) << out;

    TempFile output;
    cvtest::Server server(SERVER_PATH, {.port = kServerPort, .stdout_path = output.path(), .launcher = ns.launcher()});
    ASSERT_TRUE(server.listening) << server.why();

    auto first = ns.start(CORVEL_PATH, {"127.0.0.1", std::to_string(kServerPort)});
    deliver(*first, "one\n", output, "one\n");
    deliver(*first, "two\n", output, "one\ntwo\n");
    deliver(*first, "three\n", output, "one\ntwo\nthree\n");
    EXPECT_TRUE(cvtest::holds_udp_port(first->pid(), kSourcePort));
    first->send_signal(SIGKILL);
    ASSERT_TRUE(first->wait_exit());

    auto second = ns.start(CORVEL_PATH, {"127.0.0.1", std::to_string(kServerPort)});
    deliver(*second, "uno\n", output, "one\ntwo\nthree\nuno\n");
    EXPECT_TRUE(cvtest::holds_udp_port(second->pid(), kSourcePort)) << "the new run has another source port";
    ASSERT_TRUE(second->write_stdin("dos\n"));
    second->close_stdin();
    auto status = second->wait_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 0) << second->err();
    EXPECT_EQ(output.read(), "one\ntwo\nthree\nuno\ndos\n");
}

}  // namespace
