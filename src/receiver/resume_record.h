// What the receiver keeps beside each output file of -o, so that a receiver killed at any moment
// and started again resumes every numbered stream exactly where its file ends: no chunk written
// twice, none lost. No system calls here: the server's output (system_output.h) and the
// simulator's store the bytes.
//
// The record file (".NAME.resume" beside NAME) holds two slots of RESUME_SLOT bytes. Each batch
// that wrote to NAME rewrites one of them, alternately, with the state once its writes are done
// (and before its acknowledgements leave): the output file's length, and for each of the streams
// that wrote to it last, its first chunk not written. A slot is whole or it is not believed (a
// CRC32C covers it), so a write torn by a crash leaves the other slot, one batch older.
//
// Layout of a slot, integers big-endian:
//   0   4  magic "cvR1"
//   4   1  streams in the slot (at most RESUME_MAX_STREAMS)
//   5   3  zero
//   8   8  sequence: the slot's number among the record's writes; the slot is sequence % 2
//   16  8  file: the output file's inode number, so that a record outlives no other file
//   24  8  length: the output file's length after the batch
//   32  32 per stream, most recently written first: stream, next, bytes, flags (bit 0: ended),
//          7 zero bytes
//   508 4  CRC32C of bytes 0 to 507
//
// On start the file's length is the truth: the newest whole slot of that file whose length the
// file reaches is believed (resume_choose), the file is cut back to that length if it holds more
// (chunks written whose acknowledgements never left), and each stream resumes at its `next`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::size_t RESUME_SLOT = 512;
inline constexpr std::size_t RESUME_SIZE = 2 * RESUME_SLOT;
// Streams a record remembers per output: the one writing and those before it from the same
// address (a restarted corvel is a new stream; only a run still going ever comes back).
inline constexpr std::size_t RESUME_MAX_STREAMS = 14;

struct resume_stream {
    uint64_t stream = 0;
    uint64_t next = 0;   // every chunk below it is written
    uint64_t bytes = 0;  // written by this stream
    bool ended = false;  // its last chunk is written
    bool operator==(const resume_stream&) const = default;
};

struct resume_record {
    uint64_t sequence = 0;  // 0: never written
    uint64_t file = 0;
    uint64_t length = 0;
    std::array<resume_stream, RESUME_MAX_STREAMS> streams{};  // the first `count`, newest first
    std::size_t count = 0;

    // Puts `s` first, in place of its earlier entry; the oldest beyond RESUME_MAX_STREAMS is dropped.
    void note(const resume_stream& s);
    // Where the next write goes: the slot after this one's.
    std::size_t next_offset() const { return (sequence + 1) % 2 * RESUME_SLOT; }
};

// Fills `slot` (RESUME_SLOT bytes) with `r`.
void resume_encode(const resume_record& r, unsigned char* slot);
// The record of a whole slot; nothing for a torn, empty or foreign one.
std::optional<resume_record> resume_decode(const unsigned char* slot);

// The record to believe among `size` bytes of a record file (either slot may be missing, torn or
// zero), for an output file of inode `file` that is `length` bytes long: the newest whole slot
// made for that file whose length the file reaches. Nothing when there is none.
std::optional<resume_record> resume_choose(const unsigned char* bytes, std::size_t size, uint64_t file,
                                           uint64_t length);
