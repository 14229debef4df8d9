/*
 * Sorts a failed call's error number into retry, pause or stop; only memory shortage keeps state
 * between calls.
 */
#include "receive_failures.h"

#include <cerrno>

receive_verdict receive_failures::failed(int error, clock::time_point now) {
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, a second label would not compile.
    case EWOULDBLOCK:
#endif
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNRESET:
        return {receive_step::retry, false};
    case ENOMEM:
    case ENOBUFS:
        if (!in_spell_) {
            in_spell_ = true;
            since_ = now;
            return {receive_step::pause, true};
        }
        // Measured from the spell's first failure, which retries in between do not reset: 59 s
        // pauses, 60 s stops.
        if (now - since_ >= RECEIVE_GIVE_UP) return {receive_step::stop, true};
        return {receive_step::pause, false};
    default:
        return {receive_step::stop, true};
    }
}
