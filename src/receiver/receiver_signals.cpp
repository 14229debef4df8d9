#include "receiver_signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <utility>

namespace {

volatile std::sig_atomic_t REPORT_WANTED = 0;
volatile std::sig_atomic_t REOPEN_WANTED = 0;
volatile std::sig_atomic_t STOP_WANTED = 0;
// The signal mask while waiting for a datagram: the one the program started with, less the
// signals answered here.
sigset_t WAIT_MASK;
sigset_t ANSWERED_SET;

void note(int signal) {
    if (signal == SIGUSR1) REPORT_WANTED = 1;
    else if (signal == SIGHUP) REOPEN_WANTED = 1;
    else STOP_WANTED = 1;
}

constexpr int ANSWERED[] = {SIGUSR1, SIGHUP, SIGTERM, SIGINT};

std::function<void(const receiver_requests&)> ANSWER_WHILE_BLOCKED;

}  // namespace

void cv_catch_receiver_signals() {
    sigemptyset(&ANSWERED_SET);
    for (int signal : ANSWERED) sigaddset(&ANSWERED_SET, signal);
    // Blocked before the handlers go in, so that none runs outside a wait.
    sigprocmask(SIG_BLOCK, &ANSWERED_SET, &WAIT_MASK);
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    for (int signal : ANSWERED) {
        struct sigaction before {};
        sigaction(signal, nullptr, &before);
        // A receiver started in the background by a script ignores the terminal's interrupt, as
        // its shell meant.
        if (signal == SIGINT && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
        sigdelset(&WAIT_MASK, signal);
    }
}

int cv_wait_for_datagram(int sock, std::chrono::seconds most) {
    pollfd ready{sock, POLLIN, 0};
    const timespec limit{most.count(), 0};
    const int waited = ppoll(&ready, 1, &limit, &WAIT_MASK);
    if (waited <= 0) return waited;
    // With a datagram waiting, ppoll returns without taking a pending signal: under steady traffic
    // it would wait for a quiet moment that may never come. Taken here instead.
    const timespec now{0, 0};
    for (int signal; (signal = sigtimedwait(&ANSWERED_SET, nullptr, &now)) > 0;) note(signal);
    return waited;
}

ssize_t cv_write_interruptibly(int fd, const void* data, std::size_t length) {
    sigset_t before;
    sigprocmask(SIG_SETMASK, &WAIT_MASK, &before);
    // A stop taken as the signals came in must not wait behind the write.
    const ssize_t put = STOP_WANTED ? (errno = EINTR, -1) : ::write(fd, data, length);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return put;
}

void cv_answer_signals_with(std::function<void(const receiver_requests&)> answer) {
    ANSWER_WHILE_BLOCKED = std::move(answer);
}

void cv_answer_signals_while_blocked() {
    if (!ANSWER_WHILE_BLOCKED || (REPORT_WANTED == 0 && REOPEN_WANTED == 0)) return;
    ANSWER_WHILE_BLOCKED(cv_take_requests());
}

bool cv_stop_requested() { return STOP_WANTED != 0; }

receiver_requests cv_take_requests() {
    receiver_requests asked;
    asked.report = REPORT_WANTED != 0;
    asked.reopen = REOPEN_WANTED != 0;
    asked.stop = STOP_WANTED != 0;
    REPORT_WANTED = 0;
    REOPEN_WANTED = 0;
    return asked;
}
