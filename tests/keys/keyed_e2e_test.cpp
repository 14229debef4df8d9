// The keyed mode end to end on loopback: bin/corvel -k -R through a relay of the test's own (which
// records, alters, forges and replays datagrams) to bin/server -k --senders -o.
#include "cvtest.h"
#include "key_file.h"
#include "keyed_wire.h"
#include "server.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvtest::Process;
using cvtest::UdpPeer;
using namespace std::chrono_literals;

// Forwards between one sender and the receiver, both ways, recording every datagram. Before a
// sender's datagram goes on, `extra` may send datagrams of its own to the receiver.
class relay {
public:
    explicit relay(uint16_t receiver) : receiver_(receiver) {}
    uint16_t port() const { return front_.port(); }

    // Runs until `process` ends (or a minute passes).
    void run_until_exit(Process& process) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_.fd(), POLLIN, 0}};
            if (poll(fds, 2, 20) == 0 && process.wait_exit(0ms)) return;
            if (fds[0].revents) {
                auto d = front_.receive(0ms);
                if (!d) continue;
                sender_ = d->from;
                sent.push_back(d->bytes);
                if (extra) extra(d->bytes, back_);
                back_.send_to(receiver_, d->bytes);
            }
            if (fds[1].revents) {
                auto d = back_.receive(0ms);
                if (!d || !sender_) continue;
                replies.push_back(d->bytes);
                front_.send_to(*sender_, d->bytes);
            }
        }
    }

    // Sends `d` to the receiver from the relay's own socket.
    void inject(const std::string& d) { back_.send_to(receiver_, d); }

    std::function<void(const std::string&, const UdpPeer&)> extra;
    std::vector<std::string> sent;
    std::vector<std::string> replies;

private:
    uint16_t receiver_;
    UdpPeer front_;
    UdpPeer back_;
    std::optional<sockaddr_in> sender_;
};

std::string text(std::size_t length, const std::string& line) {
    std::string t;
    while (t.size() < length) t += line + " " + std::to_string(t.size()) + "\n";
    return t;
}

class KeyedEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        sender_public = make_key("sender.key");
        receiver_public = make_key("receiver.key");
        write_list("web-1 " + sender_public + "\n");
        ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0700), 0);
        server = std::make_unique<cvtest::Server>(
            SERVER_PATH,
            cvtest::ServerSpec{
                .options = {"-v", "-k", path("receiver.key"), "--senders", path("senders"), "-o", path("out")}});
        ASSERT_TRUE(server->listening) << server->why();
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    std::string make_key(const std::string& name) {
        const key_file_result k = cv_write_new_key(path(name));
        EXPECT_TRUE(k.key) << k.error;
        return cv_key_text(noise::keypair_from_private(*k.key).public_key);
    }
    void write_list(const std::string& list) { std::ofstream(path("senders")) << list; }
    std::string written() const { return dir.read("out/web-1.txt"); }

    // corvel -k KEY -R RECEIVER through `r`, with `input`; its exit status and standard error.
    std::pair<int, std::string> send(relay& r, const std::string& input, const std::string& key = "sender.key",
                                     std::string receiver = {}) {
        if (receiver.empty()) receiver = receiver_public;
        cvtest::TempFile in(input);
        Process corvel(CORVEL_PATH, {"-k", path(key), "-R", receiver, "127.0.0.1", std::to_string(r.port())},
                       {.stdin_path = in.path()});
        r.run_until_exit(corvel);
        const auto status = corvel.wait_exit();
        return {status ? cvtest::exit_code(*status) : -1, corvel.err()};
    }

    cvtest::TempDir dir;
    std::string sender_public, receiver_public;
    std::unique_ptr<cvtest::Server> server;
};

TEST_F(KeyedEndToEnd, TheInputArrivesWholeAndNoPayloadByteShowsOnTheWire) {
    relay r(server->port);
    const std::string input = text(300000, "the plain text of the keyed test");
    ASSERT_EQ(send(r, input).first, 0);
    EXPECT_EQ(written(), input);
    ASSERT_FALSE(r.sent.empty());
    for (const auto* seen : {&r.sent, &r.replies}) {
        for (const std::string& d : *seen) {
            EXPECT_EQ(d.find("keyed test"), std::string::npos);
            ASSERT_GE(d.size(), 8u);
            EXPECT_EQ(d[6], KEYED_CHECK);
        }
    }
    // A second run appends, from another port.
    relay again(server->port);
    ASSERT_EQ(send(again, "and more\n").first, 0);
    EXPECT_EQ(written(), input + "and more\n");
}

// A sender's file that cannot be opened refuses its chunks: corvel is not told they were written,
// and once the file can be opened they are.
TEST_F(KeyedEndToEnd, AFileThatCannotBeOpenedLeavesItsChunksUnacknowledged) {
    const std::string planted = path("out/web-1.txt");
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    relay r(server->port);
    cvtest::TempFile in("kept back\n");
    Process corvel(CORVEL_PATH,
                   {"-w", "1", "-k", path("sender.key"), "-R", receiver_public, "127.0.0.1", std::to_string(r.port())},
                   {.stdin_path = in.path()});
    r.run_until_exit(corvel);
    const auto status = corvel.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(cvtest::exit_code(*status), 0) << "told its chunk was written";
    ASSERT_EQ(rmdir(planted.c_str()), 0);
    relay again(server->port);
    ASSERT_EQ(send(again, "kept back\n").first, 0);
    EXPECT_EQ(written(), "kept back\n");
}

TEST_F(KeyedEndToEnd, ForgedAlteredAndReplayedDatagramsWriteNothing) {
    relay r(server->port);
    // Before each of the sender's datagrams: a copy with one byte changed (walking through the
    // datagram), and a forgery of the same length with the keyed prefix.
    std::size_t walk = 0;
    r.extra = [&](const std::string& d, const UdpPeer& from) {
        std::string altered = d;
        altered[walk++ % d.size()] ^= 0x04;
        from.send_to(server->port, altered);
        std::string forged(d.size(), 'x');
        forged.replace(0, 8, d.substr(0, 8));
        from.send_to(server->port, forged);
    };
    const std::string input = text(100000, "line");
    ASSERT_EQ(send(r, input).first, 0);
    EXPECT_EQ(written(), input);
    // The whole run again, as it was sent, and backwards.
    relay replay(server->port);
    for (const std::string& d : r.sent) replay.inject(d);
    for (auto d = r.sent.rbegin(); d != r.sent.rend(); ++d) replay.inject(*d);
    std::this_thread::sleep_for(cvtest::kQuiet);
    EXPECT_EQ(written(), input);
}

TEST_F(KeyedEndToEnd, AnUnknownSenderAndAWrongReceiverKeyAreRefusedBeforeAnyData) {
    const std::string stranger = make_key("stranger.key");
    const std::string other_receiver = make_key("other.key");
    for (const auto& [key, receiver] : {std::pair<std::string, std::string>{"stranger.key", receiver_public},
                                        std::pair<std::string, std::string>{"sender.key", other_receiver}}) {
        SCOPED_TRACE(key);
        relay r(server->port);
        const auto [status, err] = send(r, "secret\n", key, receiver);
        EXPECT_EQ(status, 4);
        EXPECT_NE(err.find("no welcome from 127.0.0.1:" + std::to_string(r.port()) +
                           " in 3 s, no data sent: the receiver does not list this sender's key, has another key "
                           "than -R, or does not speak the keyed mode"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(r.replies.empty());
        for (const std::string& d : r.sent) EXPECT_EQ(d[5], static_cast<char>(keyed_type::hello));
    }
    EXPECT_TRUE(dir.names().count("out") == 1 && written().empty());
}

TEST_F(KeyedEndToEnd, UnkeyedSendersGetNoAnswerAndSighupReadsTheListAgain) {
    relay plain(server->port);
    cvtest::TempFile in("unkeyed\n");
    // corvel -n keeps trying a silent receiver: -w ends it.
    Process unkeyed(CORVEL_PATH, {"-n", "-w", "2", "127.0.0.1", std::to_string(plain.port())},
                    {.stdin_path = in.path()});
    plain.run_until_exit(unkeyed);
    EXPECT_EQ(cvtest::exit_code(*unkeyed.wait_exit()), 2);
    EXPECT_TRUE(plain.replies.empty());
    EXPECT_TRUE(server->process->wait_stderr("refused unkeyed sender 127.0.0.1:"));

    // The sender taken off the list: refused from the next SIGHUP on.
    write_list("# nobody\n");
    server->process->send_signal(SIGHUP);
    std::this_thread::sleep_for(cvtest::kQuiet);
    relay removed(server->port);
    EXPECT_EQ(send(removed, "after removal\n").first, 4);
    // And on it again.
    write_list("web-1 " + sender_public + "\n");
    server->process->send_signal(SIGHUP);
    std::this_thread::sleep_for(cvtest::kQuiet);
    relay back(server->port);
    EXPECT_EQ(send(back, "back\n").first, 0);
    EXPECT_EQ(written(), "back\n");
}

}  // namespace
