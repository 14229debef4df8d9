// What the programs' decision steps cost per chunk, against copying the chunk once: the
// fingerprint that tells late copies apart, the receiver's step for a header and its payload,
// and the sender's step for a chunk (random text, and `yes` text whose chunks it must cut).
#include "receiver.h"
#include "sender.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// More distinct chunks than either side remembers, so that none is doubted.
std::vector<std::string> random_chunks(std::size_t count) {
    std::mt19937_64 random(7);
    std::vector<std::string> chunks(count, std::string(CV_MAX_CHUNK, ' '));
    for (auto& chunk : chunks)
        for (char& c : chunk) c = static_cast<char>('a' + random() % 26);
    return chunks;
}

void BM_CopyChunk(benchmark::State& state) {
    auto chunks = random_chunks(1);
    std::string out(CV_MAX_CHUNK, ' ');
    for (auto _ : state) {
        std::memcpy(out.data(), chunks[0].data(), CV_MAX_CHUNK);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CV_MAX_CHUNK));
}
BENCHMARK(BM_CopyChunk);

void BM_Fingerprint(benchmark::State& state) {
    auto chunks = random_chunks(1);
    for (auto _ : state) benchmark::DoNotOptimize(cv_fingerprint(chunks[0].data(), CV_MAX_CHUNK));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CV_MAX_CHUNK));
}
BENCHMARK(BM_Fingerprint);

void BM_ReceiverChunk(benchmark::State& state) {
    auto chunks = random_chunks(2 * CV_LATE_CHUNKS + 1);
    receiver r;
    sockaddr_storage kernel{};
    auto* in = reinterpret_cast<sockaddr_in*>(&kernel);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sender_address from = cv_sender_address(kernel, sizeof *in);
    int16_t n = 1;
    std::size_t next = 0;
    unsigned char header[CV_HEADER_SIZE];
    for (auto _ : state) {
        cv_put_header(cv_header{n, CV_FLAG_FIRST, static_cast<int32_t>(CV_MAX_CHUNK)}, header);
        r.step(from, header, sizeof header);
        receiver_action a = r.step(from, chunks[next].data(), CV_MAX_CHUNK);
        if (a.outcome != receiver_outcome::accepted) state.SkipWithError("chunk not accepted");
        benchmark::DoNotOptimize(a);
        n = cv_next_sequence(n);
        next = (next + 1) % chunks.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CV_MAX_CHUNK));
}
BENCHMARK(BM_ReceiverChunk);

// One chunk through the sender's step: offered, sent, acknowledged at once.
void sender_chunks(benchmark::State& state, const std::string& input) {
    sender s;
    std::size_t at = 0;
    cv_clock::time_point now{};
    unsigned char reply[CV_HEADER_SIZE];
    int64_t bytes = 0;
    for (auto _ : state) {
        if (input.size() - at < CV_MAX_CHUNK) at = 0;
        std::size_t take = s.start_chunk(reinterpret_cast<const unsigned char*>(input.data() + at), CV_MAX_CHUNK);
        s.sent(now);
        cv_put_header(cv_header{s.sequence_nr(), CV_FLAG_ACK, 8}, reply);
        benchmark::DoNotOptimize(s.received(reply, sizeof reply, now));
        at += take;
        bytes += static_cast<int64_t>(take);
    }
    state.SetBytesProcessed(bytes);
}

void BM_SenderChunk_Random(benchmark::State& state) {
    std::string input;
    for (const auto& chunk : random_chunks(2 * CV_LATE_CHUNKS + 1)) input += chunk;
    sender_chunks(state, input);
}
BENCHMARK(BM_SenderChunk_Random);

void BM_SenderChunk_Yes(benchmark::State& state) {
    std::string input;
    while (input.size() < (1u << 20)) input += "y\n";
    sender_chunks(state, input);
}
BENCHMARK(BM_SenderChunk_Yes);

}  // namespace

BENCHMARK_MAIN();
