#include "numbered_feed.h"

bool numbered_feed(numbered_sender& step, chunk_reader& reader) {
    while (step.wants_input()) {
        if (!reader.ready()) {
            step.input_idle();
            return true;
        }
        std::size_t length = 0;
        const unsigned char* chunk = reader.next(length);
        if (length == 0) {
            if (reader.error() != 0) return false;
            step.end_input();
            return true;
        }
        // An unfinished line waits for more input, which the loop watches for.
        if (reader.unfinished()) {
            reader.give_back(length, true);
            continue;
        }
        // A chunk longer than the path's datagram ends after its last line end within it, as the
        // reader's own chunks do, so that a receiver writing several senders into one output
        // never cuts a line.
        std::size_t take = length;
        if (length > step.chunk_room()) {
            take = step.chunk_room();
            for (std::size_t i = take; i > 0; --i)
                if (chunk[i - 1] == '\n') {
                    take = i;
                    break;
                }
        }
        reader.give_back(length - step.add_chunk(chunk, take));
    }
    return true;
}
