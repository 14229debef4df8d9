// Which formats a simulation speaks. The senders and the receiver are the programs' own loops
// (original_transfer, numbered_transfer, serve_loop) over the simulator's ports (world.cpp); a
// protocol only says which loop each run of a sender uses and which receiver listens.
#pragma once

#include "sim.h"

#include "chunk_reader.h"
#include "sender_address.h"

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

namespace sim {

// A run's input as a pipe or a file that fills over virtual time. A read with nothing readable yet
// fails with EAGAIN, as a descriptor that does not block would: the loops then wait for it.
class timed_input : public byte_source {
public:
    timed_input(const run_plan& plan, time_us start, const time_us& clock);
    ssize_t read(unsigned char* into, std::size_t size) override;
    bool ready() override;  // bytes readable now, or the end reached (poll says readable at the end)
    // When ready() will next be true; only meaningful while it is false.
    time_us next_ready() const;

private:
    const run_plan& plan_;
    time_us start_;
    const time_us& now_;
    std::size_t piece_ = 0;   // first piece not wholly read
    std::size_t offset_ = 0;  // bytes of it read
};

class protocol {
public:
    virtual ~protocol() = default;
    virtual const char* name() const = 0;
    virtual std::size_t chunk_size() const = 0;
    // True when every run may carry any bytes, zero bytes among them.
    virtual bool any_bytes() const { return false; }
    // Whether the next run to start speaks the numbered format (corvel -n).
    virtual bool numbered_run() = 0;
    // False for a receiver of the original format only (not this project's server): a model of
    // such a peer, which takes each datagram alone, writes and answers.
    virtual bool receiver_speaks_numbered() const { return true; }
    // The keyed mode: every run is corvel -k, toward server -k --senders, which takes nothing
    // else (so it mixes with no other format).
    virtual bool keyed() const { return false; }
};

// The protocol called `name` ("original", "numbered", "mixed", "unanswered", "keyed"), or null.
std::unique_ptr<protocol> make_protocol(const std::string& name);

// Sender endpoints are numbered from 1; the world gives endpoint i the IPv4 address 10.0.0.0 + i
// and port 40000 + i % 20000. The receiver sees them as such.
struct ipv4_endpoint {
    uint32_t address;  // host order
    uint16_t port;
};
ipv4_endpoint address_of(uint32_t endpoint);
// Endpoint i as the receiver's kernel reports it: its address written over whatever the storage
// held before, so that nothing past the address's own bytes can matter.
struct kernel_address {
    sockaddr_storage storage;
    socklen_t length;
};
kernel_address received_from(uint32_t endpoint);
// The endpoint of an address the world gave out.
uint32_t endpoint_of(const sockaddr_storage& address);

}  // namespace sim
