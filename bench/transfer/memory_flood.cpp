// What floods cost the receiver: a server on loopback with a memory budget (-m) is sent
//   1. hellos of the numbered format for distinct streams, never followed by data;
//   2. streams that each send every chunk of a window but the first, so that each would hold a
//      whole window out of order;
//   3. one-chunk senders of the original format from distinct ports;
// and its resident memory (VmRSS) is read before and after each. The figures per 10,000 of each
// and the peak against the budget go to bench/README.md.
//
//   memory_flood <server> [--memory SIZE] [--hellos N] [--streams N] [--senders N]
#include "run.h"

#include "net.h"
#include "numbered_wire.h"
#include "original_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::loopback;
using bench::vm_rss_kib;

int connected_socket(std::uint16_t server_port) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(server_port);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("socket");
        std::exit(1);
    }
    timeval wait{0, 200000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return sock;
}

void send_datagram(int sock, const numbered_datagram& d) {
    unsigned char out[NUMBERED_MAX_DATAGRAM];
    std::size_t n = numbered_encode(d, out, sizeof out);
    send(sock, out, n, 0);
}

// Sends a hello for `stream` until its welcome comes; returns the token, 0 without one.
uint64_t open_stream(int sock, uint64_t stream) {
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = stream;
    hello.window = 256;
    for (int attempt = 0; attempt < 10; ++attempt) {
        send_datagram(sock, hello);
        unsigned char in[NUMBERED_MAX_DATAGRAM];
        for (;;) {
            ssize_t got = recv(sock, in, sizeof in, 0);
            if (got < 0) break;
            numbered_datagram d;
            if (numbered_decode(in, static_cast<std::size_t>(got), d) && d.type == numbered_type::welcome &&
                d.stream == stream)
                return d.token;
        }
    }
    return 0;
}

// Lets the server take what was sent before the next reading.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

struct flood_options {
    std::string memory = "64M";
    long hellos = 100000;
    long streams = 400;
    long senders = 20000;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <server> [--memory SIZE] [--hellos N] [--streams N] [--senders N]\n", argv[0]);
        return 2;
    }
    flood_options o;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--memory") o.memory = argv[i + 1];
        else if (flag == "--hellos") o.hellos = std::atol(argv[i + 1]);
        else if (flag == "--streams") o.streams = std::atol(argv[i + 1]);
        else if (flag == "--senders") o.senders = std::atol(argv[i + 1]);
    }
    const std::uint16_t port = bench::free_udp_port();
    bench::child receiver(
        {.argv = {argv[1], "-m", o.memory, std::to_string(port)}, .stderr_path = "/dev/null", .pin = false});
    if (!bench::wait_udp_bound(port)) {
        std::fprintf(stderr, "the server did not bind\n");
        return 1;
    }
    settle();
    const long base = vm_rss_kib(receiver.pid());
    std::printf("budget %s; server RSS at start %ld KiB\n", o.memory.c_str(), base);

    // 1. Hellos, never followed by data, paced so that the socket's queue does not drop them.
    int sock = connected_socket(port);
    for (long i = 0; i < o.hellos; ++i) {
        numbered_datagram hello;
        hello.type = numbered_type::hello;
        hello.stream = 0x1000000 + static_cast<uint64_t>(i);
        send_datagram(sock, hello);
        if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(sock);
    settle();
    const long after_hellos = vm_rss_kib(receiver.pid());
    std::printf("%ld hellos: RSS +%ld KiB (%.0f KiB per 10000)\n", o.hellos, after_hellos - base,
                static_cast<double>(after_hellos - base) * 10000.0 / static_cast<double>(o.hellos));

    // 2. Streams holding whole windows: chunk 0 never comes.
    std::vector<unsigned char> payload(NUMBERED_MAX_PAYLOAD, 'x');
    long opened = 0;
    long peak = after_hellos;
    for (long s = 0; s < o.streams; ++s) {
        int one = connected_socket(port);
        const uint64_t stream = 0x2000000 + static_cast<uint64_t>(s);
        const uint64_t token = open_stream(one, stream);
        if (token != 0) {
            ++opened;
            for (uint64_t n = 1; n <= 256; ++n) {
                numbered_datagram d;
                d.type = numbered_type::data;
                d.stream = stream;
                d.token = token;
                d.number = n;
                d.payload = payload.data();
                d.length = payload.size();
                send_datagram(one, d);
                if (n % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        close(one);
        if (s % 50 == 49) peak = std::max(peak, vm_rss_kib(receiver.pid()));
    }
    settle();
    const long after_held = vm_rss_kib(receiver.pid());
    peak = std::max(peak, after_held);
    std::printf(
        "%ld streams of 256 held chunks (%ld welcomed): RSS +%ld KiB over the hellos, peak +%ld KiB over "
        "the start\n",
        o.streams, opened, after_held - after_hellos, peak - base);

    // 3. One-chunk senders of the original format, each from its own port.
    long sent = 0;
    for (long i = 0; i < o.senders; ++i) {
        int one = connected_socket(port);
        unsigned char header[CV_HEADER_SIZE];
        cv_put_header(cv_header{1, CV_FLAG_FIRST, 4}, header);
        send(one, header, sizeof header, 0);
        send(one, "beat", 4, 0);
        unsigned char ack[16];
        if (recv(one, ack, sizeof ack, 0) == CV_HEADER_SIZE) ++sent;
        close(one);
    }
    settle();
    const long after_senders = vm_rss_kib(receiver.pid());
    std::printf("%ld one-chunk senders (%ld acknowledged): RSS +%ld KiB (%.0f KiB per 10000)\n", o.senders, sent,
                after_senders - after_held,
                static_cast<double>(after_senders - after_held) * 10000.0 / static_cast<double>(o.senders));
    std::printf("RSS at the end %ld KiB\n", after_senders);
    receiver.stop();
    return 0;
}
