// What corvel says about a run while it goes: the lines of -P and of SIGUSR1. Pure formatting and
// timing on a clock the caller passes in, so that tests drive it with made-up times; corvel.cpp
// only decides when to ask and writes what it gets.
//
//     progress_meter meter(isatty(2), start);
//     if (meter.due(now)) write(meter.refresh({acknowledged bytes, input size}, now));
//     ...
//     write(meter.close());  // then the summary
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

using cv_progress_clock = std::chrono::steady_clock;

// How often -P refreshes its line: a few times a second on a terminal, where it is rewritten in
// place; every 10 s elsewhere (a log, a pipe), where every line stays.
inline constexpr std::chrono::milliseconds CV_PROGRESS_TERMINAL_PERIOD{250};
inline constexpr std::chrono::seconds CV_PROGRESS_LOG_PERIOD{10};

struct progress_figures {
    uint64_t bytes = 0;              // acknowledged so far
    std::optional<uint64_t> total;   // the input's size, when it is a regular file
};

// "corvel: 5242880 bytes (5.24 MB) sent, 1.31 MB/s, 50%, 0:04 left" for `elapsed` since the
// start, without a newline; percent and time left only when the total is known (and the time left
// only once there is a rate to go by). `name` is the program's name.
std::string cv_progress_line(const std::string& name, const progress_figures& figures,
                             std::chrono::nanoseconds elapsed);

class progress_meter {
public:
    progress_meter(std::string name, bool terminal, cv_progress_clock::time_point start);

    // True when the next refresh of -P is due at `now`.
    bool due(cv_progress_clock::time_point now) const { return now >= next_; }
    // The text that brings -P up to date: on a terminal, the line rewritten over the last one;
    // elsewhere, the line and a newline.
    std::string refresh(const progress_figures& figures, cv_progress_clock::time_point now);
    // One whole status line (SIGUSR1) at any time, ending the line -P left open on a terminal.
    std::string status(const progress_figures& figures, cv_progress_clock::time_point now);
    // What ends the open line on a terminal before anything else is written; empty when none.
    std::string close();

private:
    std::string name_;
    bool terminal_;
    cv_progress_clock::time_point start_;
    cv_progress_clock::time_point next_;
    std::size_t open_width_ = 0;  // width of the line open on the terminal; 0 when none
};
