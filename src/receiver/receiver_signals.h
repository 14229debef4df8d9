// The signals the receiver answers, in one place:
//   SIGUSR1          a line per sender on standard error;
//   SIGHUP           the files of -o opened again by name (after logrotate has moved them);
//   SIGTERM, SIGINT  the receiver ends with status 0 once the batch in hand is written and
//                    acknowledged.
// They are blocked except while the receiver waits for a datagram: one that comes while a batch is
// handled is taken by the next wait, never cuts the batch short, and is never left pending behind
// a receive that blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

struct receiver_requests {
    bool report = false;
    bool reopen = false;
    bool stop = false;
};

// Installs the handlers and blocks the signals; first of all in main(), so that none of them
// ends the receiver in the default way, however early it comes.
void cv_catch_receiver_signals();

// Waits until a datagram can be read, a signal came or `most` passed; returns as ppoll does
// (1, 0 after `most`, -1 with errno set: EINTR when a signal came).
int cv_wait_for_datagram(int sock, std::chrono::seconds most);

// write(2) with the answered signals let in, as while waiting for a datagram: a write blocked on a
// stalled reader returns -1 with EINTR when one comes (its handler does not restart the call), so
// it never keeps a signal waiting.
ssize_t cv_write_interruptibly(int fd, const void* data, std::size_t length);

// Who answers SIGUSR1 and SIGHUP when they interrupt a blocked write (the serve loop): the write
// then goes on, and the requests are not answered a second time.
void cv_answer_signals_with(std::function<void(const receiver_requests&)> answer);
// After a write came back with EINTR: answers what SIGUSR1 and SIGHUP asked for since.
void cv_answer_signals_while_blocked();

// True once SIGTERM or SIGINT came.
bool cv_stop_requested();

// What the signals since the last call asked for; report and reopen are cleared, stop stays.
receiver_requests cv_take_requests();
