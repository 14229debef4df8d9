// The limit of the protocol: exactly one stop-and-wait round per chunk with the plainest calls,
// no file, no timer, no decisions. The transfer bench measures corvel and server against it.
//
//   transfer_probe recv <port> <bytes>   receive header and payload, write the payload to
//                                        standard output, answer 8 bytes; exit after <bytes>
//   transfer_probe send <port> <bytes>   send 8 bytes, send up to 4088 bytes, wait for 8 bytes
//
// Both sides stop with status 1 when a round stalls for 5 s (a datagram lost on loopback), so a
// bench never hangs on them.
#include "run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kChunk = 4088;
constexpr std::size_t kHeader = 8;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

int udp_socket() {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) fail("socket");
    timeval stall{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    return sock;
}

using bench::loopback;

std::size_t rounds_for(unsigned long long bytes) { return static_cast<std::size_t>((bytes + kChunk - 1) / kChunk); }

int receive(std::uint16_t port, unsigned long long bytes) {
    int sock = udp_socket();
    sockaddr_in here = loopback(port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0) fail("bind");
    static char header[kHeader];
    static char payload[4096];
    for (std::size_t round = rounds_for(bytes); round > 0; --round) {
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        if (recvfrom(sock, header, sizeof header, 0, reinterpret_cast<sockaddr*>(&from), &fromlen) < 0)
            fail("recvfrom");
        ssize_t got = recvfrom(sock, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (got < 0) fail("recvfrom");
        if (write(STDOUT_FILENO, payload, static_cast<std::size_t>(got)) != got) fail("write");
        sendto(sock, header, sizeof header, 0, reinterpret_cast<sockaddr*>(&from), fromlen);
    }
    return 0;
}

int send(std::uint16_t port, unsigned long long bytes) {
    int sock = udp_socket();
    sockaddr_in there = loopback(port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&there), sizeof there) != 0) fail("connect");
    static char header[kHeader] = {1, 0, 1, 0};
    static char payload[kChunk];
    std::memset(payload, 'x', sizeof payload);
    while (bytes > 0) {
        std::size_t length = bytes < kChunk ? static_cast<std::size_t>(bytes) : kChunk;
        ::send(sock, header, sizeof header, 0);
        ::send(sock, payload, length, 0);
        if (recv(sock, header, sizeof header, 0) < 0) fail("recv");
        bytes -= length;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s recv|send <port> <bytes>\n", argv[0]);
        return 1;
    }
    auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    unsigned long long bytes = std::strtoull(argv[3], nullptr, 10);
    if (std::strcmp(argv[1], "recv") == 0) return receive(port, bytes);
    if (std::strcmp(argv[1], "send") == 0) return send(port, bytes);
    std::fprintf(stderr, "Usage: %s recv|send <port> <bytes>\n", argv[0]);
    return 1;
}
