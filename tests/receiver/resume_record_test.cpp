// The resume record beside an output of -o: which slot a restarted receiver believes, whatever a
// crash left (a torn slot, a record ahead of its file, another file's record), and the files that
// system_output cuts back to it on start.
#include "resume_record.h"
#include "system_output.h"

#include "temp_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

resume_record record_of(uint64_t sequence, uint64_t file, uint64_t length, uint64_t next) {
    resume_record r;
    r.sequence = sequence;
    r.file = file;
    r.length = length;
    r.note({0xabc, next, length, false});
    return r;
}

// Both slots of a record file, each written where its sequence puts it.
std::vector<unsigned char> slots(const std::vector<resume_record>& records) {
    std::vector<unsigned char> bytes(RESUME_SIZE, 0);
    for (const resume_record& r : records) resume_encode(r, bytes.data() + r.sequence % 2 * RESUME_SLOT);
    return bytes;
}

TEST(ResumeRecord, TheNewestWholeSlotThatTheFileBearsOutIsBelieved) {
    const resume_record older = record_of(6, 77, 1000, 10), newer = record_of(7, 77, 2000, 20);
    struct case_ {
        const char* what;
        std::vector<unsigned char> bytes;
        uint64_t file, length;
        std::optional<uint64_t> next;  // of the record believed
    };
    std::vector<unsigned char> torn = slots({older, newer});
    torn[RESUME_SLOT + 100] ^= 1;  // the newer slot's write cut short by a crash
    std::vector<unsigned char> moved = slots({older});
    std::memcpy(moved.data() + RESUME_SLOT, moved.data(), RESUME_SLOT);  // a slot where its sequence is not
    const case_ cases[] = {
        {"both whole, the file past both", slots({older, newer}), 77, 2500, 20},
        {"the newer's length not reached (its data never synced)", slots({older, newer}), 77, 1500, 10},
        {"the file shorter than either", slots({older, newer}), 77, 999, std::nullopt},
        {"the newer torn", torn, 77, 2500, 10},
        {"another file's (rotated, or made again)", slots({older, newer}), 78, 2500, std::nullopt},
        {"only the first write made", slots({older}), 77, 1000, 10},
        {"never written", std::vector<unsigned char>(RESUME_SIZE, 0), 77, 0, std::nullopt},
        {"a slot copied elsewhere", moved, 77, 2500, 10},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<resume_record> r = resume_choose(c.bytes.data(), c.bytes.size(), c.file, c.length);
        ASSERT_EQ(r.has_value(), c.next.has_value());
        if (r) {
            EXPECT_EQ(r->streams[0].next, *c.next);
        }
    }
    // A file cut short of one slot: only the first is read.
    EXPECT_EQ(resume_choose(slots({older, newer}).data(), RESUME_SLOT + 10, 77, 2500)->sequence, 6u);
}

TEST(ResumeRecord, KeepsTheLatestStreamsNewestFirstEachOnce) {
    resume_record r;
    for (uint64_t s = 1; s <= RESUME_MAX_STREAMS + 2; ++s) r.note({s, s * 10, s, false});
    r.note({5, 51, 5, true});  // again: moves to the front, its entry replaced
    ASSERT_EQ(r.count, RESUME_MAX_STREAMS);
    EXPECT_EQ(r.streams[0], (resume_stream{5, 51, 5, true}));
    EXPECT_EQ(r.streams[1].stream, RESUME_MAX_STREAMS + 2);
    EXPECT_EQ(r.streams[RESUME_MAX_STREAMS - 1].stream, 3u);  // 1 and 2 were the oldest
    unsigned char slot[RESUME_SLOT];
    r.sequence = 9;
    resume_encode(r, slot);
    std::optional<resume_record> back = resume_decode(slot);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count, r.count);
    EXPECT_EQ(back->streams, r.streams);
}

// What a receiver killed between a batch's writes and its record leaves: on start the file is cut
// back to what the record says, and the record's streams are handed on to resume there.
TEST(ResumeRecord, OnStartEachFileIsCutBackToItsRecord) {
    cvtest::TempDir dir;
    const std::string file = dir.path() + "/10.0.0.1_4000.txt";
    {
        system_output out(dir.path().c_str());
        ASSERT_TRUE(out.keep("10.0.0.1_4000.txt"));
        ASSERT_TRUE(out.write("10.0.0.1_4000.txt", "acknowledged\n", 13));
        const resume_stream s{0x5eed, 4, 13, false};
        out.record("10.0.0.1_4000.txt", std::span<const resume_stream>(&s, 1));
        out.committed();
        // The next batch's write lands, and the receiver dies before its record.
        ASSERT_TRUE(out.write("10.0.0.1_4000.txt", "never acknowledged\n", 19));
    }
    // A record whose file is gone is dropped.
    const std::string stray = dir.path() + "/.gone.txt.resume";
    ASSERT_EQ(close(open(stray.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    system_output again(dir.path().c_str());
    EXPECT_EQ(dir.read("10.0.0.1_4000.txt"), "acknowledged\n");
    EXPECT_EQ(again.recovered(), (std::vector<resume_stream>{{0x5eed, 4, 13, false}}));
    EXPECT_NE(access(stray.c_str(), F_OK), 0);
}

}  // namespace
