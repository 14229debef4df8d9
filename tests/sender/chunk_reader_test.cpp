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

// Cut at lines, as corvel reads: an unfinished line goes back to grow, and a chunk that repeats
// a recent one is cut shorter by the sender (here: `cut` bytes off the chunk numbered `cut_at`).
TEST(ChunkReader, WholeLinesEndEachChunkAtItsLastNewline) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::size_t batch;
        bool ready;
        std::vector<std::string> expected;
        std::size_t cut_at = 99, cut = 0;
    };
    const Case cases[] = {
        {"rest of a read waits for its line's end", {"ab\ncd\nef", "gh\n"}, 1, false, {"ab\ncd\n", "efgh\n"}},
        {"the input's last bytes go unfinished", {"ab\ncd\nef"}, 1, false, {"ab\ncd\n", "ef"}},
        {"a read with nothing before it goes at once", {"ab", "c\nd"}, 1, false, {"ab", "c\n", "d"}},
        {"the rest of a line waits over reads without a newline",
         {"ab\ncd", "ef", "g\nh"},
         1,
         false,
         {"ab\n", "cdefg\n", "h"}},
        {"a line longer than a chunk is cut where it is full", {"abcdefghij\n"}, 1, false, {"abcdefgh", "ij\n"}},
        {"a long line's rest goes as it is", {"abcdefghij", "k\n"}, 1, false, {"abcdefgh", "ij", "k\n"}},
        {"batch reads", {"aa\nbb\ncc\ndd\nee\n"}, 4, false, {"aa\nbb\n", "cc\ndd\n", "ee\n"}},
        {"a batch's short rest leads the next read when it is ready",
         {"aa\nbb\ncc\nd", "d\nee\n"},
         4,
         true,
         {"aa\nbb\n", "cc\ndd\n", "ee\n"}},
        // The sender keeps the first 3 bytes of "ab\ncd\n": the rest starts a line and is whole.
        {"a shorter cut's rest starts a line", {"ab\ncd\n", "ef\n"}, 1, false, {"ab\n", "cd\n", "ef\n"}, 0, 3},
        // "cd" cut off "abcd" by the sender is no line's start: it goes as it is.
        {"a cut inside a line leaves no line to wait for", {"abcd"}, 1, false, {"ab", "cd"}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_source input;
        for (const std::string& r : c.reads) input.reads.push_back({r});
        input.ready_now = c.ready;
        chunk_reader reader(input, 8, c.batch, {}, true);
        std::vector<std::string> chunks;
        for (std::size_t n = 0;;) {
            std::size_t length = 0;
            const unsigned char* chunk = reader.next(length);
            if (length == 0) break;
            if (reader.unfinished()) {
                reader.give_back(length, true);
                continue;
            }
            const std::size_t back = n++ == c.cut_at ? length - c.cut : 0;
            reader.give_back(back);
            chunks.emplace_back(reinterpret_cast<const char*>(chunk), length - back);
        }
        EXPECT_EQ(chunks, c.expected);
        std::string input_text;
        for (const std::string& r : c.reads) input_text += r;
        EXPECT_EQ(joined(chunks), input_text);
    }
}

}  // namespace
