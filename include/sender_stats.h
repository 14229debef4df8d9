// What the receiver tells about its senders when asked (SIGUSR1): per sender that had a chunk
// written, its address, the bytes and chunks written and how long ago it was last heard. Pure: the
// caller passes the time in, so that tests use a made-up clock.
//
//     sender_stats stats;
//     stats.heard(from, now);                   // every datagram that passed -a
//     stats.wrote(from, length, now);           // every chunk written
//     for (const std::string& line : stats.lines(now)) print "NAME: " + line;
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class sender_stats {
public:
    using clock = std::chrono::steady_clock;

    // A datagram came from `from` at `now`. Only a sender that had a chunk written is kept, so
    // stray datagrams from any number of addresses cost nothing.
    void heard(const sockaddr_storage& from, clock::time_point now);
    // A chunk of `bytes` bytes from `from` was written at `now`.
    void wrote(const sockaddr_storage& from, std::size_t bytes, clock::time_point now);

    // One line per sender, in the order of their first chunks: "127.0.0.1:40123: 8192 bytes in
    // 2 chunks, last heard 1.5 s ago"; the single line "no senders yet" when there are none.
    std::vector<std::string> lines(clock::time_point now) const;

private:
    struct sender {
        sockaddr_storage address;
        uint64_t bytes = 0;
        uint64_t chunks = 0;
        clock::time_point last_heard;
    };
    // Addresses compared and hashed on all their bytes, as the receiver's table compares them.
    struct address_hash {
        std::size_t operator()(const sockaddr_storage& address) const;
    };
    struct address_equal {
        bool operator()(const sockaddr_storage& a, const sockaddr_storage& b) const;
    };

    std::vector<sender> senders_;
    std::unordered_map<sockaddr_storage, std::size_t, address_hash, address_equal> index_;
};
