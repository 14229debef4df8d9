// A flood of malformed datagrams from many source ports while two real senders transfer text:
// both texts arrive whole, the receiver stays up, and its memory does not grow with the number
// of datagrams, only (and boundedly) with the number of sources.
#include "cvtest.h"
#include "proc.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using cvtest::Process;
using cvtest::UdpPeer;

constexpr int kSources = 256;
constexpr std::size_t kLargestDatagram = 65507;
constexpr std::size_t kTextSize = 200 * 1024;
constexpr int kBatches = 40;
constexpr int kDatagramsPerBatch = 100;

// Many sockets, each a source address, sending datagrams that never make a whole chunk: random
// lengths and bytes, and 8-byte datagrams that read as headers of valid sizes (so the receiver
// keeps them waiting for a payload) whose next datagram from the same socket has another length.
class Flood {
public:
    explicit Flood(uint32_t seed) : random_(seed), waiting_size_(kSources, 0) {
        for (int i = 0; i < kSources; ++i) sockets_.push_back(std::make_unique<UdpPeer>());
    }

    void send(uint16_t port, int count) {
        std::uniform_int_distribution<int> source(0, kSources - 1), kind(0, 9), byte(0, 255);
        std::uniform_int_distribution<std::size_t> any_length(0, kLargestDatagram), short_length(0, 4096);
        std::uniform_int_distribution<int32_t> size(1, 4095);
        for (int i = 0; i < count; ++i) {
            int s = source(random_);
            int k = kind(random_);
            std::string bytes;
            if (k < 3) {
                bytes = cvtest::wire_header(static_cast<int16_t>(byte(random_) | byte(random_) << 8),
                                            static_cast<int16_t>(byte(random_) % 4), size(random_));
            } else {
                std::size_t length = k < 7 ? any_length(random_) : short_length(random_);
                if (waiting_size_[s] > 0 && length == static_cast<std::size_t>(waiting_size_[s])) ++length;
                bytes.resize(length);
                for (auto& c : bytes) c = static_cast<char>(byte(random_));
            }
            // Whatever this source sent as 8 bytes waits as its header, if its size is valid.
            int32_t header_size = 0;
            if (bytes.size() == 8) std::memcpy(&header_size, bytes.data() + 4, 4);
            waiting_size_[s] = header_size >= 1 && header_size <= 4095 ? header_size : 0;
            sockets_[static_cast<std::size_t>(s)]->send_to(port, bytes);
            ++sent_;
        }
    }
    int sent() const { return sent_; }

private:
    std::mt19937 random_;
    std::vector<std::unique_ptr<UdpPeer>> sockets_;
    std::vector<int32_t> waiting_size_;
    int sent_ = 0;
};

TEST(Flood, MalformedDatagramsFromManySourcesDisturbNeitherTransferNorMemory) {
    cvtest::TempFile received;
    // A small quarantine for freed memory under AddressSanitizer, so that its resident size
    // follows what the receiver holds; ignored without it.
    cvtest::Server run(SERVER_PATH, {.env = {"ASAN_OPTIONS=quarantine_size_mb=4"}, .stdout_path = received.path()});
    ASSERT_TRUE(run.listening) << run.why();
    Process& server = *run.process;
    const uint16_t port = run.port;
    auto at_start = cvtest::memory_of(server.pid());
    ASSERT_TRUE(at_start);

    const std::string lower = cvtest::strand_text(false, kTextSize, 1), upper = cvtest::strand_text(true, kTextSize, 2);
    Process sender_a(CORVEL_PATH, {"-v", "127.0.0.1", std::to_string(port)});
    Process sender_b(CORVEL_PATH, {"-v", "127.0.0.1", std::to_string(port)});

    // The texts go in piece by piece between the flood's batches, so that the flood overlaps the
    // transfers from start to end.
    Flood flood(3);
    const std::size_t piece = kTextSize / kBatches + 1;
    for (int i = 0; i < kBatches; ++i) {
        std::size_t from = static_cast<std::size_t>(i) * piece;
        if (from < lower.size()) {
            ASSERT_TRUE(sender_a.write_stdin(std::string_view(lower).substr(from, piece), 30s));
        }
        if (from < upper.size()) {
            ASSERT_TRUE(sender_b.write_stdin(std::string_view(upper).substr(from, piece), 30s));
        }
        flood.send(port, kDatagramsPerBatch);
    }
    sender_a.close_stdin();
    sender_b.close_stdin();
    for (Process* sender : {&sender_a, &sender_b}) {
        auto status = sender->wait_exit(120s);
        ASSERT_TRUE(status) << "a sender is still running";
        EXPECT_EQ(cvtest::exit_code(*status), 0) << sender->err();
    }
    auto after_first = cvtest::memory_of(server.pid());
    ASSERT_TRUE(after_first);

    // The same sources once more: nothing more to remember, so no more memory.
    flood.send(port, kBatches * kDatagramsPerBatch);
    auto after_second = cvtest::memory_of(server.pid());
    ASSERT_TRUE(after_second);

    // Still up, and still serving a new sender at once.
    UdpPeer probe;
    ASSERT_TRUE(probe.send_to(port, cvtest::wire_header(1, 1, 6)));
    ASSERT_TRUE(probe.send_to(port, "123456"));
    auto ack = probe.receive(10s);
    ASSERT_TRUE(ack) << "no acknowledgement after the flood";
    EXPECT_EQ(ack->bytes, cvtest::wire_header(1, 2, 8));
    EXPECT_FALSE(server.wait_exit(0ms));

    std::string output = received.read();
    EXPECT_EQ(output.size(), lower.size() + upper.size() + 6) << "the flood made output of its own, or text was lost";
    EXPECT_TRUE(cvtest::strand(output, false) == lower) << "the lower-case text did not arrive whole and in order";
    EXPECT_TRUE(cvtest::strand(output, true) == upper) << "the upper-case text did not arrive whole and in order";
    EXPECT_EQ(output.substr(output.size() - 6), "123456");

    // Each source may leave one header waiting, and each sender holds a record: a few hundred
    // bytes a source. 8 MiB for the 258 sources here is generous, and far below what keeping any
    // part of 8000 datagrams of up to 64 KiB would take.
    RecordProperty("flood_datagrams", flood.sent());
    RecordProperty("sender_a", sender_a.err());
    RecordProperty("sender_b", sender_b.err());
    RecordProperty("rss_kib_start", static_cast<int>(at_start->rss_kib));
    RecordProperty("hwm_kib_after_second_flood", static_cast<int>(after_second->hwm_kib));
    EXPECT_LE(after_first->hwm_kib, at_start->rss_kib + 8 * 1024);
    EXPECT_LE(after_second->hwm_kib, after_first->hwm_kib + 1024) << "memory grows with the datagrams";
}

}  // namespace
