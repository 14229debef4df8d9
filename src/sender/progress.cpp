#include "progress.h"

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
    if (unit == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    else
        std::snprintf(text, sizeof text, "%.*f %s", value < 10 ? 2 : value < 100 ? 1 : 0, value, units[unit]);
    return text;
}

// "0:04", "12:30", "1:02:03".
std::string duration_text(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
    return text;
}

}  // namespace

std::string cv_progress_line(const std::string& name, const progress_figures& figures,
                             std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = seconds > 0 ? static_cast<double>(figures.bytes) / seconds : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "%s: %" PRIu64 " bytes (%s) sent, %.2f MB/s", name.c_str(), figures.bytes,
                  amount(figures.bytes).c_str(), rate / 1e6);
    std::string line = text;
    if (!figures.total || *figures.total == 0) return line;
    // The input may have grown since its size was taken: never past 100%.
    const uint64_t total = *figures.total;
    const uint64_t done = figures.bytes < total ? figures.bytes : total;
    line += ", " + std::to_string(done * 100 / total) + "%";
    if (done < total && rate > 0)
        line += ", " + duration_text(static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5)) + " left";
    return line;
}

progress_meter::progress_meter(std::string name, bool terminal, cv_progress_clock::time_point start)
    : name_(std::move(name)), terminal_(terminal), start_(start), next_(start) {}

std::string progress_meter::refresh(const progress_figures& figures, cv_progress_clock::time_point now) {
    next_ = now + (terminal_ ? std::chrono::nanoseconds(CV_PROGRESS_TERMINAL_PERIOD)
                             : std::chrono::nanoseconds(CV_PROGRESS_LOG_PERIOD));
    std::string line = cv_progress_line(name_, figures, now - start_);
    if (!terminal_) return line + "\n";
    // Blanks over whatever the longer line before left on the screen.
    const std::size_t width = line.size();
    if (width < open_width_) line.append(open_width_ - width, ' ');
    open_width_ = width;
    return "\r" + line;
}

std::string progress_meter::status(const progress_figures& figures, cv_progress_clock::time_point now) {
    return close() + cv_progress_line(name_, figures, now - start_) + "\n";
}

std::string progress_meter::close() {
    if (open_width_ == 0) return "";
    open_width_ = 0;
    return "\n";
}
