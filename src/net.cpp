/*
 * Sets up the UDP sockets of both ends and copies headers to and from datagram bytes. Each socket
 * function resolves an address, uses the first result, then binds or connects a socket to it and
 * frees the results. A failed lookup, bind or connect prints its reason and exits with status 1,
 * so callers never see those errors.
 */
#include "net.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copying lets `buffer` have any alignment, but it must hold at least sizeof header bytes. No byte
// order is converted.
cv_header get_header(const void* buffer) {
    cv_header header;
    std::memcpy(&header, buffer, sizeof header);
    return header;
}

void cv_put_header(const cv_header& header, void* buffer) { std::memcpy(buffer, &header, sizeof header); }

void cv_fatal(const char* label) {
    std::perror(label);
    std::exit(1);
}

addrinfo* cv_addrinfo(const char* addr, const char* port, const addrinfo* hints) {
    addrinfo* result = nullptr;
    int rc = getaddrinfo(addr, port, hints, &result);
    if (rc != 0) {
        // The resolver's own reason says more than errno, which it rarely sets.
        if (rc == EAI_SYSTEM) cv_fatal("getaddrinfo");
        std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        std::exit(1);
    }
    return result;
}

int cv_socket(const addrinfo* result, const addrinfo*) {
    return socket(result->ai_family, result->ai_socktype, result->ai_protocol);
}

// On a UDP socket, connect exchanges nothing with the peer: it fixes the destination and limits
// receives to that address, so success does not show that a receiver is running.
int cv_connect(int socket, const addrinfo* result) {
    if (connect(socket, result->ai_addr, result->ai_addrlen) != 0) cv_fatal("connect");
    return 0;
}

void cv_reuseaddr(int socket) {
    int one = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) cv_fatal("setsockopt");
}

int cv_server_socket(const char* addr, const char* port) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = cv_addrinfo(addr, port, &hints);
    int sock = cv_socket(result, &hints);
    if (sock < 0) cv_fatal("socket");
    // Set only after the bind, so a second receiver on the same port fails to bind
    // instead of sharing the port with us.
    if (bind(sock, result->ai_addr, result->ai_addrlen) != 0) cv_fatal("bind");
    cv_reuseaddr(sock);
    freeaddrinfo(result);
    return sock;
}

int cv_client_socket(const char* addr, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = cv_addrinfo(addr, port, &hints);
    int sock = cv_socket(result, &hints);
    timeval timeout{};
    // A period of 100 ms gives 100000 here. tv_usec must stay below 1000000, so a period of a
    // second or more would need tv_sec as well.
    timeout.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(CV_RESEND_PERIOD).count();
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    cv_connect(sock, result);
    freeaddrinfo(result);
    return sock;
}
