// A numbered stream belongs to its sender's address, end to end: corvel -n through a tap the test
// holds (which learns the stream's identity, as anyone on the path could), a stranger naming the
// stream from another address, and a killed corvel restarted behind the same address and port,
// as behind a NAT.
#include "transfer.h"

#include "proc.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include "numbered_wire.h"

#include <poll.h>

#include <csignal>
#include <set>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using cvtest::Process;
using cvtest::UdpPeer;
using namespace std::chrono_literals;

std::string encode(const numbered_datagram& d) {
    std::string out(NUMBERED_MAX_DATAGRAM, '\0');
    out.resize(numbered_encode(d, reinterpret_cast<unsigned char*>(out.data()), out.size()));
    return out;
}

// Forwards corvel's datagrams to the server from one socket of its own (so every run through it
// has the same address and port at the server, as behind a NAT), and the server's replies to
// whoever sent last. It notes the stream of the data it forwards, may keep back one chunk, and
// may move to a new outward socket, as a NAT that rebinds.
class Tap {
public:
    explicit Tap(uint16_t server_port) : server_port_(server_port), thread_([this] { run(); }) {}
    ~Tap() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return front_.port(); }
    uint16_t outward_port() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return back_->port();
    }
    // From the next datagram on, forwards from a new socket; replies to the old one are lost.
    void rebind() { rebind_ = true; }
    uint64_t stream() const { return stream_; }
    uint64_t chunks() const { return chunks_; }  // the highest chunk number forwarded, plus one

    // Keeps back every data datagram numbered `chunk` of the next stream to send one, until
    // release() sends the last of them.
    void hold(uint64_t chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = chunk;
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !held_.empty();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        back_->send_to(server_port_, held_);
        hold_.reset();
    }

private:
    void run() {
        while (!stop_) {
            if (rebind_.exchange(false)) {
                std::lock_guard<std::mutex> lock(mutex_);
                back_ = std::make_unique<UdpPeer>();
            }
            pollfd fds[2] = {{front_.fd(), POLLIN, 0}, {back_->fd(), POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                if (auto d = front_.receive(0ms)) forward(*d);
            }
            if (fds[1].revents & POLLIN) {
                if (auto d = back_->receive(0ms); d && sender_) front_.send_to(*sender_, d->bytes);
            }
        }
    }
    void forward(const cvtest::Datagram& d) {
        sender_ = d.from;
        numbered_datagram n;
        if (numbered_decode(d.bytes.data(), d.bytes.size(), n) && n.type == numbered_type::data) {
            stream_ = n.stream;
            chunks_ = std::max<uint64_t>(chunks_, n.number + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            if (hold_ && *hold_ == n.number && (!held_stream_ || *held_stream_ == n.stream)) {
                held_stream_ = n.stream;
                held_ = d.bytes;
                return;
            }
        }
        back_->send_to(server_port_, d.bytes);
    }

    uint16_t server_port_;
    UdpPeer front_;
    std::unique_ptr<UdpPeer> back_ = std::make_unique<UdpPeer>();
    std::atomic<bool> rebind_{false};
    std::optional<sockaddr_in> sender_;
    std::atomic<uint64_t> stream_{0}, chunks_{0};
    mutable std::mutex mutex_;
    std::optional<uint64_t> hold_, held_stream_;
    std::string held_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whoever saw a datagram of the stream names it from its own address: a hello from the start,
// one from far ahead (which would skip chunks), and data under a made-up token. It learns no
// token, moves nothing and writes nothing; the owner's corvel delivers its input exactly.
TEST(StreamOwner, AStrangerNamingTheStreamFromElsewhereGetsNothingAndWritesNothing) {
    cvtest::TempDir dir;
    cvtest::Server server(SERVER_PATH, {.options = {"-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    Tap tap(server.port);
    const std::string first = cvtest::random_bytes(200000, 1), rest = cvtest::random_bytes(200000, 2);
    Process corvel(CORVEL_PATH, {"-v", "-n", "127.0.0.1", std::to_string(tap.port())});
    ASSERT_TRUE(corvel.write_stdin(first));
    ASSERT_TRUE(cvtest::wait_until([&] { return tap.chunks() > 20; }, cvtest::kPatience));

    UdpPeer stranger;
    for (uint64_t from : {uint64_t{0}, tap.chunks() + 15}) {
        numbered_datagram hello;
        hello.type = numbered_type::hello;
        hello.stream = tap.stream();
        hello.number = from;
        hello.window = 64;
        stranger.send_to(server.port, encode(hello));
    }
    const std::string forged(100, 'E');
    numbered_datagram data;
    data.type = numbered_type::data;
    data.stream = tap.stream();
    data.token = 0x8000000000000001ull;
    data.number = tap.chunks();
    data.payload = reinterpret_cast<const unsigned char*>(forged.data());
    data.length = forged.size();
    stranger.send_to(server.port, encode(data));
    // The forged data may be told the token is unknown; nothing else comes back.
    while (auto reply = stranger.receive(cvtest::kQuiet)) {
        numbered_datagram r;
        ASSERT_TRUE(numbered_decode(reply->bytes.data(), reply->bytes.size(), r));
        EXPECT_EQ(r.type, numbered_type::reset);
    }

    ASSERT_TRUE(corvel.write_stdin(rest));
    corvel.close_stdin();
    transfertest::expect_delivered(corvel, "corvel -n");
    const std::string file = "127.0.0.1_" + std::to_string(tap.outward_port()) + ".txt";
    EXPECT_EQ(dir.names(), std::set<std::string>{file});
    EXPECT_TRUE(dir.read(file) == first + rest) << "the owner's output differs from its input";
}

// A corvel -n killed while a chunk of its is late, and started again behind the same address
// and port: the new run is written whole, and the killed run's late chunk, arriving after it,
// frees none of the chunks the server held for the killed run.
TEST(StreamOwner, ARunRestartedFromTheSameAddressIsNotFollowedByTheKilledRunsChunks) {
    cvtest::TempDir dir;
    cvtest::Server server(SERVER_PATH, {.options = {"-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    Tap tap(server.port);
    const std::string killed_input = cvtest::random_bytes(300000, 3), input = cvtest::random_bytes(100000, 4);

    tap.hold(10);
    Process killed(CORVEL_PATH, {"-n", "-W", "64", "127.0.0.1", std::to_string(tap.port())});
    ASSERT_TRUE(killed.write_stdin(killed_input));
    ASSERT_TRUE(cvtest::wait_until([&] { return tap.holding() && tap.chunks() > 40; }, cvtest::kPatience));
    killed.send_signal(SIGKILL);
    killed.wait_exit();

    Process fresh(CORVEL_PATH, {"-v", "-n", "127.0.0.1", std::to_string(tap.port())});
    ASSERT_TRUE(fresh.write_stdin(input));
    fresh.close_stdin();
    transfertest::expect_delivered(fresh, "the restarted corvel -n");
    tap.release();
    std::this_thread::sleep_for(cvtest::kQuiet);

    const std::string file = "127.0.0.1_" + std::to_string(tap.outward_port()) + ".txt";
    const std::string output = dir.read(file);
    ASSERT_GE(output.size(), input.size());
    const std::size_t killed_part = output.size() - input.size();
    EXPECT_TRUE(output.compare(killed_part, std::string::npos, input) == 0)
        << "something follows the restarted run's input";
    EXPECT_TRUE(output.compare(0, killed_part, killed_input, 0, killed_part) == 0)
        << "the killed run's part is not a prefix of its input";
    EXPECT_LE(killed_part, 10u * NUMBERED_MAX_PAYLOAD) << "the killed run's chunks past the held one were written";
}

// A NAT that rebinds mid-stream: corvel -n's datagrams reach the server from a new port, where
// the stream follows its newest data. corvel exits 0, and the stream's one output holds its input.
TEST(StreamOwner, AStreamFollowsItsSenderToANewAddress) {
    cvtest::TempDir dir;
    cvtest::Server server(SERVER_PATH, {.options = {"-o", dir.path()}});
    ASSERT_TRUE(server.listening) << server.why();
    Tap tap(server.port);
    const uint16_t opened_from = tap.outward_port();
    const std::string first = cvtest::random_bytes(200000, 5), rest = cvtest::random_bytes(200000, 6);
    Process corvel(CORVEL_PATH, {"-v", "-n", "127.0.0.1", std::to_string(tap.port())});
    ASSERT_TRUE(corvel.write_stdin(first));
    ASSERT_TRUE(cvtest::wait_until([&] { return tap.chunks() > 20; }, cvtest::kPatience));
    tap.rebind();
    ASSERT_TRUE(cvtest::wait_until([&] { return tap.outward_port() != opened_from; }, cvtest::kPatience));
    ASSERT_TRUE(corvel.write_stdin(rest));
    corvel.close_stdin();
    transfertest::expect_delivered(corvel, "corvel -n");
    const std::string file = "127.0.0.1_" + std::to_string(opened_from) + ".txt";
    EXPECT_EQ(dir.names(), std::set<std::string>{file});
    EXPECT_TRUE(dir.read(file) == first + rest) << "the output differs from the input";
}

}  // namespace
