// What corvel says about a run while it goes: the lines of -P and of SIGUSR1. Pure formatting and
// timing on a clock the caller passes in, so that tests drive it with made-up times; corvel only
// decides when to ask and writes what it gets.
//
//     progress_meter meter(program_name, isatty(2), start);
//     if (meter.due(now)) write(meter.refresh({acknowledged bytes, input size}, now));
//     ...
//     write(meter.close());  // then the summary
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

using cv_progress_clock = std::chrono::steady_clock;

// How often -P refreshes its line: a few times a second on a terminal, where it is rewritten in
// place; every 10 s elsewhere (a log, a pipe), where every line stays.
inline constexpr std::chrono::milliseconds CV_PROGRESS_TERMINAL_PERIOD{250};
inline constexpr std::chrono::seconds CV_PROGRESS_LOG_PERIOD{10};

struct progress_figures {
    uint64_t bytes = 0;             // acknowledged so far
    std::optional<uint64_t> total;  // the input's size, when it is a regular file
};

// "812 B/s", "12.3 kB/s", "1.31 MB/s": three significant figures in decimal units, so that a small
// input's rate reads as more than "0.00 MB/s".
std::string cv_rate_text(double bytes_per_second);

// "corvel: 5242880 bytes (5.24 MB) sent, 1.31 MB/s, 50%, 0:04 left" for `elapsed` since the
// start, without a newline; percent and time left only when the total is known (and the time left
// only once there is a rate to go by). `name` is the program's name. With a `width` (a terminal's
// columns; 0: none), fields are dropped until the line is shorter than it: the exact count of
// bytes, then the rate, the time left and the percent ("corvel: 5.24 MB sent, 50%").
std::string cv_progress_line(const std::string& name, const progress_figures& figures, std::chrono::nanoseconds elapsed,
                             std::size_t width = 0);

class progress_meter {
public:
    // `name` begins every line; `terminal`: standard error is a terminal, of `width` columns (0:
    // unknown, no limit), where -P rewrites its line in place; `start`: when the run began, which
    // rates and the time left count from.
    progress_meter(std::string name, bool terminal, cv_progress_clock::time_point start, std::size_t width = 0);

    // True when the next refresh of -P is due at `now`.
    bool due(cv_progress_clock::time_point now) const { return now >= next_; }
    // The text that brings -P up to date: on a terminal, the line rewritten over the last one;
    // elsewhere, the line and a newline.
    std::string refresh(const progress_figures& figures, cv_progress_clock::time_point now);
    // A status line (SIGUSR1) at any time: the open line of -P on a terminal redrawn in place, else
    // one whole line.
    std::string status(const progress_figures& figures, cv_progress_clock::time_point now);
    // The last refresh of -P, with the run's final figures (100% of a file), and its line ended.
    std::string finish(const progress_figures& figures, cv_progress_clock::time_point now);
    // What ends the open line on a terminal before anything else is written; empty when none.
    std::string close();

private:
    std::string name_;
    bool terminal_;
    std::size_t width_;
    cv_progress_clock::time_point start_;
    cv_progress_clock::time_point next_;
    std::size_t open_width_ = 0;  // width of the line open on the terminal; 0 when none
};
