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
        {0, std::nullopt, 0s, "corvel: 0 bytes (0 B) sent, 0 B/s"},
        {999, std::nullopt, 1s, "corvel: 999 bytes (999 B) sent, 999 B/s"},
        {5242880, std::nullopt, 4s, "corvel: 5242880 bytes (5.24 MB) sent, 1.31 MB/s"},
        // Half of a file at 1 MB/s: as long again to go.
        {5000000, 10000000, 5s, "corvel: 5000000 bytes (5.00 MB) sent, 1.00 MB/s, 50%, 0:05 left"},
        // No rate yet: no time left.
        {0, 10000000, 0s, "corvel: 0 bytes (0 B) sent, 0 B/s, 0%"},
        {0, 10000000, 3s, "corvel: 0 bytes (0 B) sent, 0 B/s, 0%"},
        // Hours, and the percent rounded down: 99.9% is not done.
        {999, 1000, 1s, "corvel: 999 bytes (999 B) sent, 999 B/s, 99%, 0:00 left"},
        {1000000000, 100000000000, 100s, "corvel: 1000000000 bytes (1.00 GB) sent, 10.0 MB/s, 1%, 2:45:00 left"},
        {123456789, 150000000, 10s, "corvel: 123456789 bytes (123 MB) sent, 12.3 MB/s, 82%, 0:02 left"},
        // Small inputs in units that fit.
        {12345, std::nullopt, 1s, "corvel: 12345 bytes (12.3 kB) sent, 12.3 kB/s"},
        // A file that grew while it was sent: done, never past 100%.
        {2000, 1000, 1s, "corvel: 2000 bytes (2.00 kB) sent, 2.00 kB/s, 100%"},
        // An empty regular file has nothing to divide by.
        {0, 0, 1s, "corvel: 0 bytes (0 B) sent, 0 B/s"},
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
    EXPECT_EQ(meter.refresh({0, std::nullopt}, t0), "corvel: 0 bytes (0 B) sent, 0 B/s\n");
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
    const std::string narrow = meter.refresh({5, std::nullopt}, t0 + 5s);
    const std::string five = "corvel: 5 bytes (5 B) sent, 1 B/s";
    EXPECT_EQ(narrow, "\r" + five + std::string(wide.size() - 1 - five.size(), ' '));
    // SIGUSR1 redraws the open line in place, without a second copy.
    EXPECT_EQ(meter.status({5, std::nullopt}, t0 + 5s), "\r" + five);
    EXPECT_EQ(meter.close(), "\n");
    EXPECT_EQ(meter.close(), "");
    // With no line open, a status line stands on its own.
    EXPECT_EQ(meter.status({5, std::nullopt}, t0 + 5s), five + "\n");
}

// The end of a run: the last figures, 100% of a file, and the line ended before the summary.
TEST(ProgressMeter, TheLastLineSaysAllWasSent) {
    const cv_progress_clock::time_point t0{};
    progress_meter terminal("corvel", true, t0, 80);
    terminal.refresh({950, 1000}, t0 + 950ms);
    EXPECT_EQ(terminal.finish({1000, 1000}, t0 + 1s), "\rcorvel: 1000 bytes (1.00 kB) sent, 1.00 kB/s, 100%\n");
    progress_meter log("corvel", false, t0);
    EXPECT_EQ(log.finish({1000, 1000}, t0 + 1s), "corvel: 1000 bytes (1.00 kB) sent, 1.00 kB/s, 100%\n");
}

// A terminal's line always fits its width: the exact count goes first, then the rate, the time
// left and the percent; the last column stays free.
TEST(ProgressLine, FitsTheTerminalsWidth) {
    const progress_figures half{5000000, 10000000};
    struct Case {
        std::size_t width;
        const char* line;
    };
    const Case cases[] = {
        {0, "corvel: 5000000 bytes (5.00 MB) sent, 1.00 MB/s, 50%, 0:05 left"},
        {80, "corvel: 5000000 bytes (5.00 MB) sent, 1.00 MB/s, 50%, 0:05 left"},
        {64, "corvel: 5000000 bytes (5.00 MB) sent, 1.00 MB/s, 50%, 0:05 left"},
        {63, "corvel: 5.00 MB sent, 1.00 MB/s, 50%, 0:05 left"},
        {48, "corvel: 5.00 MB sent, 1.00 MB/s, 50%, 0:05 left"},
        {47, "corvel: 5.00 MB sent, 50%, 0:05 left"},
        {37, "corvel: 5.00 MB sent, 50%, 0:05 left"},
        {36, "corvel: 5.00 MB sent, 50%"},
        {26, "corvel: 5.00 MB sent, 50%"},
        {25, "corvel: 5.00 MB sent"},
        {20, "5.00 MB sent"},
        {8, "5.00 MB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string line = cv_progress_line("corvel", half, 5s, c.width);
        EXPECT_EQ(line, c.line);
        if (c.width > 0) {
            EXPECT_LT(line.size(), c.width);
        }
    }
    // The meter keeps to its width in every refresh.
    progress_meter meter("corvel", true, {}, 30);
    EXPECT_EQ(meter.refresh(half, cv_progress_clock::time_point{} + 5s), "\rcorvel: 5.00 MB sent, 50%");
}

TEST(RateText, ThreeFiguresInUnitsThatFit) {
    EXPECT_EQ(cv_rate_text(0), "0 B/s");
    EXPECT_EQ(cv_rate_text(812.4), "812 B/s");
    EXPECT_EQ(cv_rate_text(999.4), "999 B/s");
    EXPECT_EQ(cv_rate_text(1000), "1.00 kB/s");
    EXPECT_EQ(cv_rate_text(12345), "12.3 kB/s");
    EXPECT_EQ(cv_rate_text(1.31e6), "1.31 MB/s");
    EXPECT_EQ(cv_rate_text(215e6), "215 MB/s");
    EXPECT_EQ(cv_rate_text(2.5e9), "2.50 GB/s");
}

}  // namespace
