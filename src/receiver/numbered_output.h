// What the server's loop does with a numbered action's writes, for both the unkeyed and the keyed
// intake: each chunk to the stream's output in order, and where the stream then stands noted for
// the output's resume record (output_policy.h), so that a receiver started again resumes it there.
#pragma once

#include "numbered_streams.h"
#include "output_policy.h"

#include <string>

// Writes what action `a` (of `streams`' last step, with a sender) brings to the output `name` ("":
// standard output, which keeps no record). An output that refuses a chunk, or cannot keep its
// record, takes the stream back to that chunk (numbered_streams::unwrite): it is not acknowledged.
void cv_write_numbered(output_policy& out, numbered_streams& streams, const numbered_receiver_action& a,
                       const std::string& name);
