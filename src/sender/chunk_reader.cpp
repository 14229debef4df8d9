#include "chunk_reader.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

chunk_reader::chunk_reader(byte_source& source, std::size_t chunk_size, std::size_t batch,
                           std::function<void()> interrupted)
    : source_(source), chunk_size_(chunk_size), interrupted_(std::move(interrupted)),
      buffer_(chunk_size * std::max<std::size_t>(batch, 1)) {
    assert(chunk_size > 0);
}

const unsigned char* chunk_reader::next(std::size_t& length) {
    blocked_ = false;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (!ended_) fill();
    } else if (given_back_ && end_ - begin_ < chunk_size_ && !ended_ && (longer_ || source_.ready())) {
        // The bytes given back after a cut make a short chunk alone; with more input ready (or
        // asked for) they lead the next full one instead.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        fill();
    }
    if (blocked_ && (begin_ == end_ || longer_)) {
        // Nothing new: the bytes held stay held, as they were given back.
        length = 0;
        return buffer_.data() + begin_;
    }
    given_back_ = longer_ = false;
    length = std::min(end_ - begin_, chunk_size_);
    const unsigned char* chunk = buffer_.data() + begin_;
    begin_ += length;
    return chunk;
}

void chunk_reader::give_back(std::size_t count, bool longer) {
    assert(count <= begin_);
    begin_ -= count;
    given_back_ = count > 0;
    longer_ = longer && given_back_;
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
