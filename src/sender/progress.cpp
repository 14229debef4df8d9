#include "progress.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// "5.24 MB": three significant figures in decimal units, as the rates are given.
std::string amount(uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1000 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0) std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    else std::snprintf(text, sizeof text, "%.*f %s", value < 10 ? 2 : value < 100 ? 1 : 0, value, units[unit]);
    return text;
}

// "0:04", "12:30", "1:02:03".
std::string duration_text(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
    return text;
}

}  // namespace

std::string cv_rate_text(double bytes_per_second) {
    char text[32];
    if (!(bytes_per_second >= 1000)) {
        std::snprintf(text, sizeof text, "%.0f B/s", bytes_per_second > 0 ? bytes_per_second : 0.0);
        return text;
    }
    static const char* const units[] = {"kB/s", "MB/s", "GB/s", "TB/s"};
    double value = bytes_per_second / 1000;
    std::size_t unit = 0;
    while (value >= 1000 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.*f %s", value < 10 ? 2 : value < 100 ? 1 : 0, value, units[unit]);
    return text;
}

std::string cv_progress_line(const std::string& name, const progress_figures& figures, std::chrono::nanoseconds elapsed,
                             std::size_t width) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(figures.bytes) / seconds : 0.0;
    const std::string head = name + ": ";
    const std::string sent = amount(figures.bytes) + " sent";
    const std::string exact = std::to_string(figures.bytes) + " bytes (" + amount(figures.bytes) + ") sent";
    std::string percent, left;
    // The input may have grown since its size was taken: never past 100%.
    if (figures.total && *figures.total > 0) {
        const uint64_t total = *figures.total;
        const uint64_t done = figures.bytes < total ? figures.bytes : total;
        percent = ", " + std::to_string(done * 100 / total) + "%";
        if (done < total && rate > 0)
            left =
                ", " + duration_text(static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5)) + " left";
    }
    const std::string speed = ", " + cv_rate_text(rate);
    // On a terminal the line must fit its width, or every refresh wraps and scrolls: the exact
    // count goes first, then the rate, the time left and the percent; the amount sent stays. The
    // last column stays free, where some terminals wrap at once.
    const std::string forms[] = {
        head + exact + speed + percent + left,
        head + sent + speed + percent + left,
        head + sent + percent + left,
        head + sent + percent,
        head + sent,
        sent,
    };
    if (width == 0) return forms[0];
    for (const std::string& form : forms)
        if (form.size() < width) return form;
    return forms[std::size(forms) - 1].substr(0, width - 1);
}

progress_meter::progress_meter(std::string name, bool terminal, cv_progress_clock::time_point start, std::size_t width)
    : name_(std::move(name)), terminal_(terminal), width_(width), start_(start), next_(start) {}

std::string progress_meter::refresh(const progress_figures& figures, cv_progress_clock::time_point now) {
    next_ = now +
        (terminal_ ? std::chrono::nanoseconds(CV_PROGRESS_TERMINAL_PERIOD)
                   : std::chrono::nanoseconds(CV_PROGRESS_LOG_PERIOD));
    std::string line = cv_progress_line(name_, figures, now - start_, terminal_ ? width_ : 0);
    if (!terminal_) return line + "\n";
    // Blanks over whatever the longer line before left on the screen.
    const std::size_t width = line.size();
    if (width < open_width_) line.append(open_width_ - width, ' ');
    open_width_ = std::max<std::size_t>(width, 1);
    return "\r" + line;
}

std::string progress_meter::status(const progress_figures& figures, cv_progress_clock::time_point now) {
    // The open line of -P brought up to date says it all, without a second copy.
    if (open_width_ != 0) return refresh(figures, now);
    return cv_progress_line(name_, figures, now - start_) + "\n";
}

std::string progress_meter::finish(const progress_figures& figures, cv_progress_clock::time_point now) {
    return refresh(figures, now) + close();
}

std::string progress_meter::close() {
    if (open_width_ == 0) return "";
    open_width_ = 0;
    return "\n";
}
