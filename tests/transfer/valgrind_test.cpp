// The server under valgrind's memcheck during real transfers: more senders than its table first
// holds, both formats, files of -o and the SIGUSR1 report. Memcheck sees what the sanitizers do
// not: a decision taken on bytes nobody wrote (the part of an address record the kernel leaves
// untouched, the padding of a control message).
#include "transfer.h"

#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <csignal>
#include <set>
#include <memory>
#include <regex>
#include <vector>

namespace {

using cvtest::Process;
using cvtest::TempDir;
using cvtest::TempFile;

TEST(Valgrind, TheServerMakesNoMemoryErrorsDuringTransfers) {
    TempDir dir;
    TempFile log;
    cvtest::Server server(VALGRIND_PATH,
                          {.options = {"--tool=memcheck", "--error-exitcode=99", "--log-file=" + log.path(),
                                       SERVER_PATH, "-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    const std::string port = std::to_string(server.port);

    // 20 senders at once: the table grows past its first 16 places meanwhile.
    std::vector<std::unique_ptr<TempFile>> inputs;
    std::vector<std::unique_ptr<Process>> senders;
    for (int i = 0; i < 20; ++i) {
        inputs.push_back(std::make_unique<TempFile>(cvtest::sample_text(5000 + 100 * i)));
        std::vector<std::string> args{"-w", "30", "127.0.0.1", port};
        if (i % 4 == 0) args.insert(args.begin(), "-n");
        senders.push_back(
            std::make_unique<Process>(CORVEL_PATH, args, cvtest::SpawnOptions{.stdin_path = inputs.back()->path()}));
    }
    for (auto& sender : senders) {
        auto status = sender->wait_exit(transfertest::kTransferPatience);
        ASSERT_TRUE(status) << "a sender still running";
        EXPECT_EQ(cvtest::exit_code(*status), 0) << sender->err();
    }
    std::multiset<std::string> sent, written;
    for (const auto& input : inputs) sent.insert(input->read());
    for (const std::string& name : dir.names()) written.insert(dir.read(name));
    EXPECT_TRUE(written == sent) << "each sender's file holds its input";
    server.process->send_signal(SIGUSR1);
    EXPECT_TRUE(server.process->wait_stderr("last heard"));

    // The server runs until a signal ends it; memcheck then writes its summary all the same.
    server.process->send_signal(SIGTERM);
    auto status = server.process->wait_exit(transfertest::kTransferPatience);
    ASSERT_TRUE(status);
    EXPECT_NE(cvtest::exit_code(*status), 99);
    const std::string report = log.read();
    std::smatch summary;
    ASSERT_TRUE(std::regex_search(report, summary, std::regex(R"(ERROR SUMMARY: (\d+) errors)"))) << report;
    EXPECT_EQ(summary[1], "0") << report;
}

}  // namespace
