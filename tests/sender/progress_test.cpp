// The lines of -P and SIGUSR1 on a made-up clock: what they say, and when -P refreshes.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ProgressLine, SaysBytesRateAndForAFileHowFarAndHowLong) {
    struct Case {
        uint64_t bytes;
        std::optional<uint64_t> total;
        std::chrono::nanoseconds elapsed;
        const char* line;
    };
    const Case cases[] = {
        {0, std::nullopt, 0s, "corvel: 0 bytes (0 B) sent, 0.00 MB/s"},
        {999, std::nullopt, 1s, "corvel: 999 bytes (999 B) sent, 0.00 MB/s"},
        {5242880, std::nullopt, 4s, "corvel: 5242880 bytes (5.24 MB) sent, 1.31 MB/s"},
        // Half of a file at 1 MB/s: as long again to go.
        {5000000, 10000000, 5s, "corvel: 5000000 bytes (5.00 MB) sent, 1.00 MB/s, 50%, 0:05 left"},
        // No rate yet: no time left.
        {0, 10000000, 0s, "corvel: 0 bytes (0 B) sent, 0.00 MB/s, 0%"},
        {0, 10000000, 3s, "corvel: 0 bytes (0 B) sent, 0.00 MB/s, 0%"},
        // Hours, and the percent rounded down: 99.9% is not done.
        {999, 1000, 1s, "corvel: 999 bytes (999 B) sent, 0.00 MB/s, 99%, 0:00 left"},
        {1000000000, 100000000000, 100s, "corvel: 1000000000 bytes (1.00 GB) sent, 10.00 MB/s, 1%, 2:45:00 left"},
        {123456789, 150000000, 10s, "corvel: 123456789 bytes (123 MB) sent, 12.35 MB/s, 82%, 0:02 left"},
        // A file that grew while it was sent: done, never past 100%.
        {2000, 1000, 1s, "corvel: 2000 bytes (2.00 kB) sent, 0.00 MB/s, 100%"},
        // An empty regular file has nothing to divide by.
        {0, 0, 1s, "corvel: 0 bytes (0 B) sent, 0.00 MB/s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(cv_progress_line("corvel", {c.bytes, c.total}, c.elapsed), c.line);
    }
}

TEST(ProgressMeter, ALogGetsALineEveryTenSecondsStartingAtOnce) {
    const cv_progress_clock::time_point t0{};
    progress_meter meter("corvel", false, t0);
    EXPECT_TRUE(meter.due(t0));
    EXPECT_EQ(meter.refresh({0, std::nullopt}, t0), "corvel: 0 bytes (0 B) sent, 0.00 MB/s\n");
    EXPECT_FALSE(meter.due(t0 + 9999ms));
    EXPECT_TRUE(meter.due(t0 + 10s));
    EXPECT_EQ(meter.refresh({10000000, std::nullopt}, t0 + 10s), "corvel: 10000000 bytes (10.0 MB) sent, 1.00 MB/s\n");
    EXPECT_FALSE(meter.due(t0 + 19s));
    EXPECT_EQ(meter.close(), "") << "every line of a log is whole";
}

TEST(ProgressMeter, ATerminalLineIsRewrittenInPlaceAndClosedBeforeOtherLines) {
    const cv_progress_clock::time_point t0{};
    progress_meter meter("corvel", true, t0);
    const std::string wide = meter.refresh({5000000, std::nullopt}, t0 + 1s);
    EXPECT_EQ(wide, "\rcorvel: 5000000 bytes (5.00 MB) sent, 5.00 MB/s");
    EXPECT_FALSE(meter.due(t0 + 1249ms));
    EXPECT_TRUE(meter.due(t0 + 1250ms));
    // A shorter line blanks out what is left of the longer one.
    const std::string narrow = meter.refresh({5, std::nullopt}, t0 + 2s);
    EXPECT_EQ(narrow, "\rcorvel: 5 bytes (5 B) sent, 0.00 MB/s" + std::string(wide.size() - 1 - 37, ' '));
    // A status line ends the open line first and stands on its own.
    EXPECT_EQ(meter.status({5, std::nullopt}, t0 + 2s), "\ncorvel: 5 bytes (5 B) sent, 0.00 MB/s\n");
    EXPECT_EQ(meter.close(), "");
    meter.refresh({5, std::nullopt}, t0 + 3s);
    EXPECT_EQ(meter.close(), "\n");
}

}  // namespace
