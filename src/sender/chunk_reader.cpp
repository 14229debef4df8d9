#include "chunk_reader.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

chunk_reader::chunk_reader(byte_source& source, std::size_t chunk_size, std::size_t batch,
                           std::function<void()> interrupted, bool whole_lines)
    : source_(source),
      chunk_size_(chunk_size),
      interrupted_(std::move(interrupted)),
      whole_lines_(whole_lines),
      buffer_(chunk_size * std::max<std::size_t>(batch, 1)) {
    assert(chunk_size > 0);
}

const unsigned char* chunk_reader::next(std::size_t& length) {
    blocked_ = false;
    const bool held_before = begin_ != end_;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (!ended_) fill();
    } else if (given_back_ && end_ - begin_ < chunk_size_ && !ended_ && (longer_ || source_.ready())) {
        // The bytes given back after a cut make a short chunk alone; with more input ready (or
        // asked for) they lead the next full one instead.
        compact();
        fill();
    }
    // Cut at lines, a short chunk that would be cut takes what else is ready first (a regular
    // file's end among it), so that it is cut where the input pauses, not where a read ended.
    while (whole_lines_ && end_ > begin_ && end_ - begin_ < chunk_size_ && !ended_ && !blocked_ &&
           buffer_[end_ - 1] != '\n' && std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr &&
           source_.ready()) {
        compact();
        fill();
    }
    if (blocked_ && (begin_ == end_ || longer_)) {
        // Nothing new: the bytes held stay held, as they were given back.
        length = 0;
        return buffer_.data() + begin_;
    }
    given_back_ = longer_ = false;
    const std::size_t held = end_ - begin_;
    length = std::min(held, chunk_size_);
    const unsigned char* chunk = buffer_.data() + begin_;
    unfinished_ = false;
    // The input's last bytes go as they are.
    if (whole_lines_ && length > 0 && !(ended_ && length == held)) {
        const void* newline = memrchr(chunk, '\n', length);
        if (newline != nullptr)
            length = static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - chunk) + 1;
        else unfinished_ = held_before && at_line_start_ && length < chunk_size_;
    }
    chunk_line_start_ = at_line_start_;
    if (length > 0) at_line_start_ = chunk[length - 1] == '\n';
    begin_ += length;
    last_length_ = length;
    return chunk;
}

void chunk_reader::give_back(std::size_t count, bool longer) {
    assert(count <= begin_);
    begin_ -= count;
    // Part of the chunk starts a line when a newline comes before it; the whole chunk when it did.
    if (count > 0) at_line_start_ = count == last_length_ ? chunk_line_start_ : buffer_[begin_ - 1] == '\n';
    given_back_ = count > 0;
    longer_ = longer && given_back_;
}

// Moves the bytes held to the front of the buffer, leaving it all after them to read into.
void chunk_reader::compact() {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

// One read after the bytes held, up to the buffer's size; at the end of the input or after a
// failure, nothing more.
void chunk_reader::fill() {
    for (;;) {
        ssize_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return;
        }
        if (got == 0) {
            ended_ = true;
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            blocked_ = true;
            return;
        }
        if (errno != EINTR) {
            error_ = errno;
            ended_ = true;
            return;
        }
        if (interrupted_) interrupted_();
    }
}
