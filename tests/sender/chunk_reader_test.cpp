// corvel's chunk reader over scripted input: what it hands out must be the input, in order, in
// chunks no larger than asked, each read its own chunk unless a cut's rest may lead the next.
#include "chunk_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Each entry is what one read returns: text (cut to the size asked, the rest kept for the next
// read), or a failure with an errno. `ready` answers whether a read would not block.
struct scripted_source : byte_source {
    struct step {
        std::string text;
        int error = 0;
    };
    std::deque<step> reads;
    bool ready_now = false;
    std::vector<std::size_t> asked;

    ssize_t read(unsigned char* into, std::size_t size) override {
        asked.push_back(size);
        if (reads.empty()) return 0;
        step& s = reads.front();
        if (s.error != 0) {
            errno = s.error;
            reads.pop_front();
            return -1;
        }
        std::size_t n = std::min(size, s.text.size());
        std::memcpy(into, s.text.data(), n);
        s.text.erase(0, n);
        if (s.text.empty()) reads.pop_front();
        return static_cast<ssize_t>(n);
    }
    bool ready() override { return ready_now; }
};

// Reads every chunk, giving back `cut(chunk)` bytes of each; returns the chunks as taken.
template <typename Cut>
std::vector<std::string> drain(chunk_reader& reader, Cut cut) {
    std::vector<std::string> taken;
    for (;;) {
        std::size_t length = 0;
        const unsigned char* chunk = reader.next(length);
        if (length == 0) return taken;
        std::size_t back = cut(std::string(reinterpret_cast<const char*>(chunk), length));
        reader.give_back(back);
        taken.emplace_back(reinterpret_cast<const char*>(chunk), length - back);
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

TEST(ChunkReader, EachReadIsOneChunkAndLongReadsAreCut) {
    scripted_source input;
    input.reads = {{"line001\n"}, {"line002\n"}, {std::string(10, 'x')}};
    chunk_reader reader(input, 4);
    auto chunks = drain(reader, [](const std::string&) { return 0; });
    // A read never gathers a second one: short reads stay short chunks.
    EXPECT_EQ(chunks, (std::vector<std::string>{"line", "001\n", "line", "002\n", "xxxx", "xxxx", "xx"}));
    for (std::size_t asked : input.asked) EXPECT_LE(asked, 4u);
    EXPECT_EQ(reader.error(), 0);
}

TEST(ChunkReader, BatchedReadsGiveTheChunksSingleReadsWould) {
    const std::string text(10000, 'a');
    scripted_source input;
    input.reads = {{text}};
    chunk_reader reader(input, 4088, 16);
    auto chunks = drain(reader, [](const std::string&) { return 0; });
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 4088u);
    EXPECT_EQ(chunks[1].size(), 4088u);
    EXPECT_EQ(chunks[2].size(), 1824u);
    EXPECT_EQ(input.asked.front(), 16u * 4088u);
}

// What a cut gives back must come again, in place, whether more input is ready or not.
TEST(ChunkReader, GivenBackBytesLeadTheNextChunk) {
    struct Case {
        const char* name;
        bool ready;
        std::size_t batch;
        std::deque<scripted_source::step> reads;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Nothing ready: the rest goes alone at once rather than wait on a slow input.
        {"slow input", false, 1, {{"abcd"}, {"efgh"}, {"ij"}}, {"ab", "cd", "efgh", "ij"}},
        // More ready: the rest leads a chunk filled up by the next read.
        {"input ready", true, 1, {{"abcd"}, {"efgh"}, {"ij"}}, {"ab", "cdef", "gh", "ij"}},
        // A file read in batches: the rest is already held with what follows it.
        {"batched", false, 4, {{"abcdefghij"}}, {"ab", "cdef", "ghij"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_source input;
        input.reads = c.reads;
        input.ready_now = c.ready;
        chunk_reader reader(input, 4, c.batch);
        bool first = true;
        auto chunks = drain(reader, [&](const std::string& chunk) {
            std::size_t back = first ? chunk.size() - 2 : 0;
            first = false;
            return back;
        });
        EXPECT_EQ(chunks, c.expected);
        EXPECT_EQ(joined(chunks), "abcdefghij");
    }
}

TEST(ChunkReader, InterruptedReadsAreRetriedAndFailuresAreNotTheEnd) {
    scripted_source input;
    input.reads = {{"", EINTR}, {"ab"}, {"", EINTR}, {"", EIO}, {"never"}};
    int interruptions = 0;
    chunk_reader reader(input, 8, 1, [&] { ++interruptions; });
    auto chunks = drain(reader, [](const std::string&) { return 0; });
    EXPECT_EQ(chunks, std::vector<std::string>{"ab"});
    EXPECT_EQ(interruptions, 2);
    EXPECT_EQ(reader.error(), EIO);
    // Ended: no read is tried again.
    std::size_t length = 1;
    reader.next(length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(input.reads.size(), 1u);
}

}  // namespace
