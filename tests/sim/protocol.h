// What a protocol gives the simulator: a sender program (one run of corvel) and a receiver program
// (one run of the server), each a thin adapter over the real step code that the world drives with
// datagrams, timers and input. To add a protocol, implement the three classes below over its steps
// and register it by name in protocols.cpp; the world, the faults and the verdict stay as they are.
#pragma once

#include "sim.h"

#include "chunk_reader.h"
#include "sender_address.h"

#include <cstddef>
#include <memory>
#include <string>

class output_target;

namespace sim {

// A run's input as a pipe or a file that fills over virtual time.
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

// What a sender program may do.
class sender_env {
public:
    virtual ~sender_env() = default;
    virtual time_us now() const = 0;
    virtual void send(const unsigned char* data, std::size_t length) = 0;  // to the receiver
    virtual void wake_at(time_us when) = 0;  // the one timer; setting it again replaces it
    // A chunk's first attempt went out / a chunk was acknowledged: the world counts them per address.
    virtual void chunk_started(std::size_t bytes) = 0;
    virtual void chunk_acknowledged(std::size_t bytes) = 0;
};

class sender_program {
public:
    virtual ~sender_program() = default;
    virtual void start(sender_env& env) = 0;
    virtual void datagram(sender_env& env, const unsigned char* data, std::size_t length) = 0;
    virtual void timer(sender_env& env) = 0;
    // The program ended with status 0.
    virtual bool exited() const = 0;
};

// What a receiver program may do.
class receiver_env {
public:
    virtual ~receiver_env() = default;
    virtual time_us now() const = 0;
    virtual void reply(uint32_t to, const unsigned char* data, std::size_t length) = 0;
    // The name of a sender's output (as with -o: one output per sender).
    virtual std::string output_name(uint32_t address) const = 0;
};

class receiver_program {
public:
    virtual ~receiver_program() = default;
    // A datagram from the sender at `from` (an IPv4 address in host order, port in the low bits:
    // see address_of()).
    virtual void datagram(receiver_env& env, uint32_t from, const unsigned char* data, std::size_t length) = 0;
};

class protocol {
public:
    virtual ~protocol() = default;
    virtual const char* name() const = 0;
    virtual std::size_t chunk_size() const = 0;
    // True when every run may carry any bytes, zero bytes among them.
    virtual bool any_bytes() const { return false; }
    virtual std::unique_ptr<sender_program> make_sender(timed_input& input, bool regular_file) = 0;
    // A receiver writing to `out` (kept across its restarts), syncing before acknowledging with `sync`.
    virtual std::unique_ptr<receiver_program> make_receiver(output_target& out, bool sync) = 0;
    // Asked while the first chunk a restarted receiver writes to output `name` is being written,
    // when it equals the last one its predecessor wrote there: whether it may be that chunk again.
    // A receiver of the original format keeps nothing across a restart, so it may; a protocol
    // that knows each chunk's place says whether it is.
    virtual bool may_repeat_after_restart(const std::string& name) const {
        (void)name;
        return true;
    }
};

// The protocol called `name` ("original"), or null.
std::unique_ptr<protocol> make_protocol(const std::string& name);

// Sender endpoints are numbered from 1; the world gives endpoint i the IPv4 address 10.0.0.i and
// port 40000 + i. The receiver sees them as such.
struct ipv4_endpoint {
    uint32_t address;  // host order
    uint16_t port;
};
ipv4_endpoint address_of(uint32_t endpoint);
// Endpoint i as the receiver's kernel reports it: its address written over whatever the storage
// held before, so that nothing past the address's own bytes can matter.
sender_address received_from(uint32_t endpoint);

}  // namespace sim
