// How corvel -n hands its input to the numbered sender step, shared by its loop
// (src/sender/numbered_transfer.cpp) and the simulator, so that both run the same code.
//
//     if (!numbered_feed(step, reader)) the read failed: errno = reader.error(), report it;
#pragma once

#include "chunk_reader.h"
#include "numbered_sender.h"

// Gives `step` every chunk `reader` has ready while the step has room for one, and the end of the
// input when it comes. When the input has nothing ready, the step is told so (input_idle), so that
// its newest chunk need not wait to learn whether it is the last. Never waits for the input.
// False when a read failed (reader.error() says why): the step is then not told of an end, so a
// failed read never passes for the end of the input.
bool numbered_feed(numbered_sender& step, chunk_reader& reader);
