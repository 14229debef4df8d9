/*
 * Starts a server process and watches it until it either holds its UDP port or exits, and picks
 * ports that suit a restart. The outcome is left in `listening`, with `port` and `process`
 * describing the last attempt.
 */
#include "server.h"

#include "proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace cvtest {

Server::Server(const std::string& program, const ServerSpec& spec) {
    const int attempts = spec.port == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts && !listening; ++attempt) {
        port = spec.port != 0 ? spec.port : free_udp_port();
        std::vector<std::string> argv(spec.launcher);
        argv.push_back(program);
        argv.insert(argv.end(), spec.options.begin(), spec.options.end());
        argv.push_back(std::to_string(port));
        // The first word is the program to run: with a launcher of two words, the second one, the
        // server, its options and the port all become arguments.
        std::string executable = argv.front();
        argv.erase(argv.begin());
        process =
            std::make_unique<Process>(executable, argv, SpawnOptions{.env = spec.env, .stdout_path = spec.stdout_path});
        // Stops on exit as well as on success, so a server that lost its port does not use up the
        // whole wait.
        wait_until(
            [&] {
                listening = holds_udp_port(process->pid(), port);
                return listening || process->wait_exit(milliseconds(0)).has_value();
            },
            kPatience);
    }
}

std::string Server::why() {
    process->drain();
    return process->err();
}

uint16_t restartable_port() {
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // If the file cannot be opened, low stays 32768 and the picks run from 10000 to 32767.
    range >> low;
    if (low <= 10001) throw std::runtime_error("no ports below the ephemeral range");
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto port = static_cast<uint16_t>(pick(random));
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // The probe must let go of the port, or the server could not bind it.
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace cvtest
