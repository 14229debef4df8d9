/*
 * Each round is a wait followed by a receive: the wait leaves in readable_ whether a datagram is
 * there, and the receive uses that up, returning an empty span without a new wait. Errors from
 * both go through failures_, whose verdict decides on a message, a pause or the end.
 */
#include "system_receiver_port.h"

#include "messages.h"
#include "sender_address.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

static_assert(datagram_batch::kCapacity == RECEIVER_BATCH && datagram_batch::kBuffer == RECEIVER_DATAGRAM_ROOM);

system_receiver_port::system_receiver_port(int sock, system_output& output)
    : sock_(sock), output_(output), batch_(sock) {}

void system_receiver_port::wait(std::chrono::seconds most) {
    const int waited = cv_wait_for_datagram(sock_, most);
    readable_ = waited > 0;
    // Only a timeout counts as success here; with a datagram waiting, receive() decides, so a
    // working wait cannot mask a recvmmsg that keeps failing.
    if (waited == 0) failures_.succeeded();
    if (waited < 0) failed("ppoll", errno);
}

std::span<const received_datagram> system_receiver_port::receive() {
    if (!readable_) return {};
    readable_ = false;
    const std::size_t got = batch_.receive();
    if (got == 0) {
        failed("recvmmsg", batch_.error());
        return {};
    }
    failures_.succeeded();
    for (std::size_t i = 0; i < got; ++i)
        received_[i] = {batch_.data(i), batch_.length(i), &batch_.from(i), batch_.fromlen(i)};
    // The span views received_, which the next successful batch overwrites.
    return {received_.data(), got};
}

// ("recvmmsg: 0.0.0.0:16064: Bad file descriptor").
void system_receiver_port::failed(const char* call, int error) {
    const receive_verdict verdict = failures_.failed(error, receive_failures::clock::now());
    if (verdict.say) {
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &length);
        // getsockname may have changed errno, so the receive error is put back before cv_fatal.
        errno = error;
        if (verdict.step == receive_step::stop) cv_fatal(call, cv_sender_label(local));
        std::fprintf(stderr, "%s: %s: %s; trying again\n", call, cv_sender_label(local).c_str(), std::strerror(error));
    }
    if (verdict.step == receive_step::pause) std::this_thread::sleep_for(RECEIVE_PAUSE);
}

// Passed as an argument, a percent sign in the line is printed as it is.
void system_receiver_port::say(const std::string& line) { cv_complain("%s", line.c_str()); }
