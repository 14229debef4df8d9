// The order of write and sync before acknowledgements, over an output that records its calls.
#include "output_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct recording_target : output_target {
    std::vector<std::string> calls;
    bool write(const std::string& name, const char* data, std::size_t length) override {
        calls.push_back("write " + name + " " + std::string(data, length));
        return true;
    }
    void sync(const std::string& name) override { calls.push_back("sync " + name); }
    void record(const std::string& name, std::span<const resume_stream> streams) override {
        std::string line = "record " + name;
        for (const resume_stream& s : streams) line += " " + std::to_string(s.stream) + "@" + std::to_string(s.next);
        calls.push_back(line);
    }
};

TEST(OutputPolicy, WritesAtOnceAndSyncsEachOutputOncePerBatch) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "--sync" : "no sync");
        recording_target target;
        output_policy out(target, sync);
        out.deliver("a", "one", 3);
        // Written before commit: the acknowledgement never overtakes its text.
        ASSERT_EQ(target.calls, std::vector<std::string>{"write a one"});
        out.deliver("b", "two", 3);
        out.deliver("a", "", 0);  // an empty text writes nothing but was still delivered
        out.deliver("a", "three", 5);
        out.commit();
        std::vector<std::string> expected{"write a one", "write b two", "write a three", "record a", "record b"};
        if (sync) expected.insert(expected.end(), {"sync a", "sync b"});
        EXPECT_EQ(target.calls, expected);
        // The next batch syncs only what it wrote.
        target.calls.clear();
        out.commit();
        out.deliver("b", "four", 4);
        out.commit();
        expected = {"write b four", "record b"};
        if (sync) expected.push_back("sync b");
        EXPECT_EQ(target.calls, expected);
    }
}

// Each stream that wrote to an output is recorded once per batch, where it stands last, after
// every write of the batch and before the sync: a record never names bytes not yet written.
TEST(OutputPolicy, RecordsEachStreamOnceAfterTheBatchsWrites) {
    recording_target target;
    output_policy out(target, true);
    out.deliver("a", "x", 1);
    out.note("a", {1, 5, 1, false});
    out.note("a", {2, 1, 0, false});
    out.deliver("a", "y", 1);
    out.note("a", {1, 6, 2, false});
    out.commit();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"write a x", "write a y", "record a 2@1 1@6", "sync a"}));
}

}  // namespace
