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
        reader.give_back(length - step.add_chunk(chunk, length));
    }
    return true;
}
