// The numbered format's receiver per chunk (decode with its CRC32C, then the step), the CRC32C
// itself with the SSE4.2 instruction and with the table, and the receiver's memory per stream:
// open, after it wrote, and remembered once forgotten (as counters, bytes of heap per stream).
#include "crc32c.h"
#include "numbered_receiver.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

sender_address loopback_sender() {
    sockaddr_storage from{};
    auto* in = reinterpret_cast<sockaddr_in*>(&from);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return cv_sender_address(from, sizeof *in);
}

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::mt19937_64 random(7);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

void BM_NumberedCrc32c_Instruction(benchmark::State& state) {
    if (!crc32c_hardware_available()) return state.SkipWithError("no SSE4.2");
    auto bytes = random_bytes(NUMBERED_MAX_DATAGRAM);
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_hardware(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NumberedCrc32c_Instruction);

void BM_NumberedCrc32c_Table(benchmark::State& state) {
    auto bytes = random_bytes(NUMBERED_MAX_DATAGRAM);
    for (auto _ : state) benchmark::DoNotOptimize(crc32c_portable(bytes.data(), bytes.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NumberedCrc32c_Table);

// A full data datagram in order: decoded (its check computed), then stepped to a write and an ack.
// The datagrams are encoded beforehand; when they run out, a receiver with the same seed (so the
// same token) takes the stream from chunk 0 again.
void BM_NumberedReceiverChunk(benchmark::State& state) {
    constexpr std::size_t kChunks = 1024;
    sender_address from = loopback_sender();
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = 5;
    auto open = [&](std::unique_ptr<numbered_receiver>& r) {
        r = std::make_unique<numbered_receiver>(1);
        numbered_datagram w;
        numbered_receiver_action a = r->step(from, hello, {});
        numbered_decode(a.reply.data(), a.reply_length, w);
        return w.token;
    };
    std::unique_ptr<numbered_receiver> r;
    auto payload = random_bytes(NUMBERED_MAX_PAYLOAD);
    numbered_datagram d;
    d.type = numbered_type::data;
    d.stream = 5;
    d.token = open(r);
    d.payload = payload.data();
    d.length = payload.size();
    std::vector<std::vector<unsigned char>> wire(kChunks, std::vector<unsigned char>(NUMBERED_MAX_DATAGRAM));
    for (std::size_t n = 0; n < kChunks; ++n) {
        d.number = n;
        numbered_encode(d, wire[n].data(), wire[n].size());
    }
    std::size_t n = 0;
    for (auto _ : state) {
        if (n == kChunks) {
            state.PauseTiming();
            open(r);
            n = 0;
            state.ResumeTiming();
        }
        numbered_datagram got;
        if (!numbered_decode(wire[n].data(), wire[n].size(), got)) state.SkipWithError("not decoded");
        numbered_receiver_action a = r->step(from, got, {});
        if (a.outcome != numbered_outcome::written) state.SkipWithError("not written");
        benchmark::DoNotOptimize(a);
        ++n;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * NUMBERED_MAX_PAYLOAD));
}
BENCHMARK(BM_NumberedReceiverChunk);

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// 100000 streams, each opened by a hello and ended by one chunk; then forgotten and remembered.
void BM_NumberedStreamMemory(benchmark::State& state) {
    constexpr std::size_t kStreams = 100000;
    sender_address from = loopback_sender();
    const unsigned char byte = 'x';
    for (auto _ : state) {
        auto r = std::make_unique<numbered_receiver>(1);
        std::size_t empty = heap_in_use();
        for (uint64_t id = 1; id <= kStreams; ++id) {
            numbered_datagram d;
            d.type = numbered_type::hello;
            d.stream = id;
            numbered_receiver_action a = r->step(from, d, {});
            numbered_datagram w;
            numbered_decode(a.reply.data(), a.reply_length, w);
            d.type = numbered_type::data;
            d.token = w.token;
            d.payload = &byte;
            d.length = 1;
            d.flags = NUMBERED_FLAG_LAST;
            r->step(from, d, {});
        }
        std::size_t open = heap_in_use();
        r->expire(numbered_clock::time_point{} + NUMBERED_LINGER);
        std::size_t remembered = heap_in_use();
        state.counters["open_B_per_stream"] = static_cast<double>(open - empty) / kStreams;
        state.counters["remembered_B_per_stream"] = static_cast<double>(remembered - empty) / kStreams;
    }
}
BENCHMARK(BM_NumberedStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
