// corvel's input, cut into chunks: one read of at most `chunk_size` bytes makes one chunk, so a
// slow pipe or a terminal sends what it has at once. A source read `batch` chunks at a time (a
// regular file, whose reads return all they ask for short of the end) is cut into pieces of
// `chunk_size` instead: the chunks single reads would give, for a fraction of the system calls.
//
// The sender step may take fewer bytes than a chunk holds (sender::start_chunk); the rest goes
// back with give_back() and leads the next chunk: alone when the source has nothing ready, so
// that the stream never waits on a slow input, and merged with the next read when it has.
//
// With `whole_lines`, chunks end at line ends, so that a receiver writing several senders into
// one output never cuts a line: a chunk that holds a newline ends after its last one, and the rest
// leads the next chunk, with what else the input has ready. When that rest holds no newline, it is
// an unfinished line (unfinished(), for a chunk shorter than a chunk and not the input's last):
// its writer is in the middle of it, and the caller gives it back to grow until its newline, the
// end of the input or a chunk's worth of bytes comes. A read with no newline and nothing before
// it goes as it is (a pipe's "one" alone is carried at once), and a line longer than a chunk is
// still cut where the chunk is full. No byte is lost or moved: only where chunks end changes.
//
// The reader makes no system call itself: it reads through a byte_source, which corvel backs with
// descriptor 0 and the simulator and tests with scripted input.
//
//     byte_source& input = ...;   // descriptor 0 in corvel, scripted input in the simulator and tests
//     chunk_reader reader(input, CV_MAX_CHUNK, 16);
//     for (std::size_t length; const unsigned char* chunk = reader.next(length), length > 0;) {
//         if (reader.unfinished()) { reader.give_back(length, true); continue; }
//         std::size_t take = step.start_chunk(chunk, length);
//         reader.give_back(length - take);
//         ...
//     }
//     if (reader.error() != 0) the input failed: errno = reader.error(), report it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

// Where the input's bytes come from.
class byte_source {
public:
    virtual ~byte_source() = default;
    // Reads at most `size` bytes into `into`: the count read, 0 at the end of the input, or -1 with
    // errno set on failure (EINTR when a signal interrupted it).
    virtual ssize_t read(unsigned char* into, std::size_t size) = 0;
    // True when a read now would return without waiting.
    virtual bool ready() = 0;
};

class chunk_reader {
public:
    // Chunks of at most `chunk_size` bytes (1 or more: CV_MAX_CHUNK for the original format, the
    // numbered format's largest payload for it), read `batch` chunks at a time (1: one read per
    // chunk). `interrupted` runs whenever a signal interrupts a read, which is then retried.
    // `whole_lines`: chunks end at line ends, as above.
    chunk_reader(byte_source& source, std::size_t chunk_size, std::size_t batch = 1,
                 std::function<void()> interrupted = {}, bool whole_lines = false);

    // The next chunk: `length` bytes at the result, which stay valid until the next call. Length
    // 0 at the end of the input, and also when a read failed: then error() says why, so a failed
    // read never passes for the end. Length 0 with blocked() true when a source that does not
    // block had nothing yet (EAGAIN): ask again once it is ready.
    const unsigned char* next(std::size_t& length);

    // The last `count` bytes of the chunk last returned go back, to lead the next one. With
    // `longer`, the next chunk must be longer than what is held: next() waits for more input (or
    // the end) rather than return the held bytes alone.
    void give_back(std::size_t count, bool longer = false);

    // True when next() returns without waiting: bytes held (enough of them), the end seen, or the
    // source ready.
    bool ready() { return (begin_ != end_ && !wants_more()) || ended_ || source_.ready(); }

    // True when the chunk last returned is an unfinished line (whole_lines only): more input
    // may end it, so it should be given back with `longer` rather than sent.
    bool unfinished() const { return unfinished_; }

    // The end of the input has been read: nothing more will come.
    bool at_end() const { return ended_; }

    // The errno of the read that failed; 0 while none has.
    int error() const { return error_; }

    // The last next() found nothing to read yet (see next()).
    bool blocked() const { return blocked_; }

private:
    void fill();
    void compact();
    bool wants_more() const { return longer_ && end_ - begin_ < chunk_size_; }

    byte_source& source_;
    std::size_t chunk_size_;
    std::function<void()> interrupted_;
    bool whole_lines_;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool given_back_ = false;
    bool at_line_start_ = true;     // the bytes held start a line (the input's first do)
    bool chunk_line_start_ = true;  // the chunk last returned started a line
    bool unfinished_ = false;
    std::size_t last_length_ = 0;  // of the chunk last returned
    bool longer_ = false;
    bool ended_ = false;
    bool blocked_ = false;
    int error_ = 0;
};
