/*
 * Carries one keyed datagram from arrival to reply: keys_ opens it, streams_ decides what it
 * means, the accepted text goes to the output and the answer is sealed. A reply that open has
 * already prepared, such as a cookie or a reset, skips the streams. For each datagram open, step
 * and seal must run in this order, because seal relies on what the last open left in keys_.
 */
#include "keyed_intake.h"

#include "numbered_output.h"

std::string keyed_file_name(const std::string& name) { return name + ".txt"; }

void keyed_intake::take(std::size_t i, const received_datagram& d, std::chrono::steady_clock::time_point now) {
    if (d.length > RECEIVER_DATAGRAM_ROOM || !keyed_receiver::is_keyed(d.data, d.length)) {
        if (verbose_ && refused_.worth_a_line(*d.from, now))
            port_.say("refused unkeyed sender " + cv_sender_label(*d.from));
        return;
    }
    const sender_address from = cv_sender_address(*d.from, d.fromlen);
    const keyed_opened& o = keys_.open(from, d.data, d.length, now);
    if (o.what == keyed_outcome::reply) port_.reply(i, o.reply.data(), o.reply_length);
    if (o.what != keyed_outcome::numbered) return;
    const numbered_receiver_action* a = streams_.step(from, o.plain.data(), o.plain_length, o.plain.size(), now, true);
    if (a == nullptr) return;
    peers_.heard(from, now);
    if (verbose_ && a->started) port_.say("new stream from " + *o.name + " (" + cv_sender_label(from) + ")");
    if (a->sender != nullptr) {
        cv_write_numbered(out_, streams_, *a, files_ ? keyed_file_name(*o.name) : std::string());
        for (const numbered_write& w : a->writes) peers_.wrote(*a->sender, w.length, now);
    }
    if (verbose_ && a->ended) port_.say(*o.name + ": " + numbered_ended_line(*a));
    unsigned char sealed[KEYED_MAX_CONTROL];
    // A length of 0 means there is nothing to send.
    if (const std::size_t n = keys_.seal(a->reply.data(), a->reply_length, sealed)) port_.reply(i, sealed, n);
}
