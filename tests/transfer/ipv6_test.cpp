// corvel and server over IPv6 loopback, and an IPv4 sender into a dual-stack receiver.
#include "transfer.h"

#include "temp_file.h"
#include "texts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using cvtest::Process;
using cvtest::sample_text;
using cvtest::TempFile;
using transfertest::expect_delivered;

using cvtest::ipv6_loopback;

TEST(IPv6, TextArrivesOverIPv6AndFromIPv4IntoADualStackReceiver) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    struct Case {
        const char* bind;
        // The address must come last: the trace label reads it with back(), and the port is
        // appended right after it.
        std::vector<std::string> sender;  // corvel's options and address
    };
    const Case cases[] = {
        {"::1", {"::1"}},
        {"::1", {"-6", "::1"}},
        {"::", {"-4", "127.0.0.1"}},
        {"::", {"::1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " <- " + c.sender.back());
        TempFile output;
        uint16_t port = cvtest::free_udp_port();
        Process server(SERVER_PATH, {"-b", c.bind, std::to_string(port)}, {.stdout_path = output.path()});
        const std::string text = sample_text(100000);
        TempFile input(text);
        // expect_delivered requires standard error to begin with "corvel: ", which the -v summary
        // supplies; -w lets corvel go 10 s unanswered before it gives up.
        std::vector<std::string> args{"-v", "-w", "10"};
        args.insert(args.end(), c.sender.begin(), c.sender.end());
        // For the second case the arguments end up as -v -w 10 -6 ::1 PORT.
        args.push_back(std::to_string(port));
        // corvel resends until the receiver is up, so no wait for the bind is needed.
        Process corvel(CORVEL_PATH, args, {.stdin_path = input.path()});
        // A timeout's ASSERT returns only from the helper, so the comparison below and the
        // remaining cases still run.
        expect_delivered(corvel);
        // Comparing inside EXPECT_TRUE keeps two 100000-byte texts out of a failure message.
        EXPECT_TRUE(output.read() == text) << "the output differs from the input";
    }
}

TEST(IPv6, TheGiveUpMessageShowsTheAddressInBrackets) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
    uint16_t port = cvtest::free_udp_port();  // nobody listens there
    TempFile input("unheard\n");
    Process corvel(CORVEL_PATH, {"-w", "0.3", "::1", std::to_string(port)}, {.stdin_path = input.path()});
    auto status = corvel.wait_exit();
    // status is empty if corvel has not exited, so this must precede the dereference.
    ASSERT_TRUE(status);
    EXPECT_EQ(cvtest::exit_code(*status), 2);
    // The whole of standard error is compared, so any extra line fails too; 0.3 repeats the -w
    // value above.
    EXPECT_EQ(corvel.err(), "corvel: no answer from [::1]:" + std::to_string(port) + " for 0.3 s, giving up\n");
}

}  // namespace
