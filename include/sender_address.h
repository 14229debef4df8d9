// A sender's address as people read it: in messages and in the names of its output files. Pure
// formatting, no system calls beyond inet_ntop.
#pragma once

#include <sys/socket.h>

#include <string>

// `address` with an IPv4-mapped IPv6 address (::ffff:192.0.2.7, how a dual-stack socket reports an
// IPv4 sender) turned into the plain IPv4 address and port; any other address as it is.
sockaddr_storage cv_unmapped(const sockaddr_storage& address);

// "192.0.2.7:40123", "[2001:db8::1]:40123", "[fe80::1%2]:40123" (the scope as an interface
// number). IPv4-mapped addresses show as IPv4. Any other family: "?".
std::string cv_sender_label(const sockaddr_storage& address);

// The name of a sender's output file: "192.0.2.7_40123.txt", "2001-db8--1_40123.txt",
// "fe80--1+2_40123.txt" (scope after '+'). Only digits, lower-case hex letters, '.', '-', '+'
// and '_' appear, never '/', so the name stays inside its directory and needs no quoting in a
// shell. Distinct addresses and ports give distinct names. Any other family: an empty string.
std::string cv_sender_file_name(const sockaddr_storage& address);
