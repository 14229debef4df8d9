#include "adversary.h"

#include "keyed_sender.h"
#include "keyed_wire.h"
#include "numbered_sender.h"
#include "numbered_wire.h"
#include "original_wire.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// How much of what it saw the adversary keeps on each side.
constexpr std::size_t kKept = 1024;
constexpr std::size_t kHandshakesKept = 256;

bool is_handshake(const std::vector<unsigned char>& bytes) {
    const std::optional<keyed_type> type = keyed_type_of(bytes.data(), bytes.size());
    return type == keyed_type::hello || type == keyed_type::welcome || type == keyed_type::cookie;
}

}  // namespace

adversary::adversary(const adversary_plan& plan, uint64_t seed, const noise::key& receiver_public, uint32_t senders)
    : plan_(plan),
      random_(seed ^ 0xbadc0ffee0ddf00dull),
      mac1_key_(keyed_mac1_key(receiver_public)),
      senders_(senders) {
    // A hello that opens, from a key nobody listed: the receiver does its DH work and drops it.
    keyed_sender outsider(noise::generate_keypair(), receiver_public);
    numbered_datagram hello;
    hello.type = numbered_type::hello;
    hello.stream = random_.next() | 1;
    hello.window = NUMBERED_MAX_WINDOW;
    unsigned char plain[NUMBERED_MAX_CONTROL];
    const std::size_t n = numbered_encode(hello, plain, sizeof plain);
    outsider_hello_.resize(NUMBERED_MAX_DATAGRAM);
    outsider_hello_.resize(outsider.seal(plain, n, outsider_hello_.data(), cv_clock::time_point{}));
}

adversary::~adversary() = default;

void adversary::keep(store& s, uint32_t endpoint, const std::vector<unsigned char>& bytes) {
    std::vector<seen>& into = is_handshake(bytes) ? s.handshakes : s.any;
    const std::size_t most = &into == &s.handshakes ? kHandshakesKept : kKept;
    // Once full, a random one makes room: old datagrams stay to be replayed long after.
    if (into.size() < most) into.push_back({endpoint, bytes});
    else into[static_cast<std::size_t>(random_.range(0, static_cast<int64_t>(most) - 1))] = {endpoint, bytes};
}

const adversary::seen* adversary::pick(const store& s) {
    const bool handshake = !s.handshakes.empty() && (s.any.empty() || random_.chance(0.3));
    const std::vector<seen>& from = handshake ? s.handshakes : s.any;
    if (from.empty()) return nullptr;
    return &from[static_cast<std::size_t>(random_.range(0, static_cast<int64_t>(from.size()) - 1))];
}

uint32_t adversary::source() {
    if (random_.chance(0.7)) return static_cast<uint32_t>(random_.range(1, senders_));
    return kFirstStranger + static_cast<uint32_t>(random_.range(0, 999));
}

time_us adversary::delay() {
    return random_.chance(0.5) ? random_.range(0, 2 * kMillisecond) : random_.range(0, 3 * kSecond);
}

std::vector<unsigned char> adversary::noise_bytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    for (unsigned char& b : out) b = static_cast<unsigned char>(random_.next());
    return out;
}

void adversary::saw(bool to_receiver, uint32_t endpoint, const std::vector<unsigned char>& bytes,
                    std::vector<forged_datagram>& out) {
    store& here = to_receiver ? at_receiver_ : at_senders_;
    keep(here, endpoint, bytes);
    if (!random_.chance(plan_.replay)) return;
    // An old datagram, or a copy of this one, from where it came or from elsewhere.
    const seen* old = random_.chance(0.2) ? nullptr : pick(here);
    ++replayed_;
    const uint32_t from = old == nullptr ? endpoint : random_.chance(0.8) ? old->endpoint : source();
    out.push_back({to_receiver, to_receiver ? from : target(), delay(), old == nullptr ? bytes : old->bytes});
}

void adversary::passing(bool to_receiver, uint32_t endpoint, const std::vector<unsigned char>& bytes,
                        std::vector<forged_datagram>& out) {
    // Half of what it makes of a datagram on its way overtakes it.
    auto send = [&](std::vector<unsigned char> b, uint32_t from) {
        const time_us when = random_.chance(0.5) ? random_.range(0, 100) : delay();
        out.push_back({to_receiver, to_receiver ? from : target(), when, std::move(b)});
    };
    if (random_.chance(plan_.inject)) {
        ++injected_;
        send(forge(to_receiver), source());
    }
    if (random_.chance(plan_.alter)) {
        const seen* base = random_.chance(0.7) ? nullptr : pick(to_receiver ? at_receiver_ : at_senders_);
        ++altered_;
        send(alter(to_receiver, base ? base->bytes : bytes), random_.chance(0.8) ? endpoint : source());
    }
}

uint32_t adversary::target() { return static_cast<uint32_t>(random_.range(1, senders_)); }

// A datagram made up: keyed of any type with its length, its fields guessed or taken from what
// went by; or unkeyed, of the numbered or the original format.
std::vector<unsigned char> adversary::forge(bool to_receiver) {
    const store& here = to_receiver ? at_receiver_ : at_senders_;
    const int kind = static_cast<int>(random_.range(0, 8));
    if (kind == 7) {
        numbered_datagram d;
        d.type = static_cast<numbered_type>(random_.range(1, 5));
        d.stream = random_.next();
        d.token = random_.next();
        d.number = static_cast<uint64_t>(random_.range(0, 300));
        d.window = NUMBERED_MAX_WINDOW;
        const std::vector<unsigned char> text(static_cast<std::size_t>(random_.range(0, 64)), 'Z');
        if (d.type == numbered_type::data) {
            d.payload = text.data();
            d.length = text.size();
        }
        std::vector<unsigned char> out(NUMBERED_MAX_DATAGRAM);
        out.resize(numbered_encode(d, out.data(), out.size()));
        return out;
    }
    if (kind == 8) {
        if (random_.chance(0.5)) {
            std::vector<unsigned char> header(CV_HEADER_SIZE);
            cv_put_header(cv_header{CV_FIRST_SEQUENCE, CV_FLAG_FIRST, 8}, header.data());
            return header;
        }
        return std::vector<unsigned char>(8, 'Z');
    }
    if (kind == 6 && to_receiver && !outsider_hello_.empty()) return outsider_hello_;
    const auto type = static_cast<keyed_type>(random_.range(1, 6));
    std::size_t length = 0;
    switch (type) {
    case keyed_type::hello:
        length = KEYED_HELLO;
        break;
    case keyed_type::welcome:
        length = KEYED_WELCOME;
        break;
    case keyed_type::data:
        length = static_cast<std::size_t>(random_.range(KEYED_DATA_OVERHEAD, NUMBERED_MAX_DATAGRAM));
        break;
    case keyed_type::ack:
        length = KEYED_ACK;
        break;
    case keyed_type::reset:
        length = KEYED_RESET;
        break;
    case keyed_type::cookie:
        length = KEYED_COOKIE;
        break;
    }
    std::vector<unsigned char> out = noise_bytes(length);
    const uint8_t flags = type == keyed_type::data && random_.chance(0.3) ? NUMBERED_FLAG_LAST : 0;
    keyed_prefix(out.data(), type, flags);
    // A session seen on the wire (it travels in the clear), and a chunk number or counter near one
    // seen; or guesses.
    if (length >= KEYED_TRANSPORT_HEADER || type == keyed_type::reset) {
        const seen* model = random_.chance(0.8) ? pick(here) : nullptr;
        if (model != nullptr && model->bytes.size() >= KEYED_TRANSPORT_HEADER &&
            keyed_type_of(model->bytes.data(), model->bytes.size())) {
            std::memcpy(out.data() + KEYED_PREFIX, model->bytes.data() + KEYED_PREFIX, 8);
            if (type != keyed_type::reset) {
                const uint64_t near =
                    keyed_get64(model->bytes.data() + 16) + static_cast<uint64_t>(random_.range(0, 8));
                keyed_put64(out.data() + 16, near);
            }
        }
    }
    // A hello with a mac1 that holds (the receiver's public key is all it takes), so that it goes
    // on to the DH work.
    if (type == keyed_type::hello) {
        const keyed_mac mac1 = keyed_mac_of(mac1_key_.data(), mac1_key_.size(), out.data(), KEYED_MAC1_AT);
        std::memcpy(out.data() + KEYED_MAC1_AT, mac1.data(), mac1.size());
    }
    return out;
}

// `bytes` changed: bits flipped, cut short, lengthened, or a field or the whole head swapped with
// another datagram's that reached the same side.
std::vector<unsigned char> adversary::alter(bool to_receiver, std::vector<unsigned char> bytes) {
    const store& here = to_receiver ? at_receiver_ : at_senders_;
    switch (random_.range(0, 5)) {
    case 0: {
        // Anywhere, or in the head, where the fields are.
        if (bytes.empty()) break;
        const int64_t bits =
            static_cast<int64_t>(random_.chance(0.5) ? bytes.size()
                                                     : std::min<std::size_t>(bytes.size(), KEYED_TRANSPORT_HEADER)) *
            8;
        const int64_t flips = random_.range(1, 4);
        for (int64_t i = 0; i < flips; ++i) {
            const auto at = static_cast<std::size_t>(random_.range(0, bits - 1));
            bytes[at / 8] ^= static_cast<unsigned char>(1u << (at % 8));
        }
        break;
    }
    case 5:
        // The flags: a chunk made the last, or the last one not.
        if (bytes.size() > 7) bytes[7] ^= NUMBERED_FLAG_LAST;
        break;
    case 1:
        if (!bytes.empty())
            bytes.resize(static_cast<std::size_t>(random_.range(0, static_cast<int64_t>(bytes.size()) - 1)));
        break;
    case 2: {
        const std::vector<unsigned char> more = noise_bytes(static_cast<std::size_t>(random_.range(1, 64)));
        bytes.insert(bytes.end(), more.begin(), more.end());
        break;
    }
    case 3: {
        // One field from another datagram: the flags, the session, the chunk number or counter.
        const seen* other = pick(here);
        if (other == nullptr) break;
        static constexpr std::pair<std::size_t, std::size_t> kFields[] = {{7, 1}, {8, 8}, {16, 8}};
        const auto [at, size] = kFields[random_.range(0, 2)];
        if (bytes.size() >= at + size && other->bytes.size() >= at + size)
            std::memcpy(bytes.data() + at, other->bytes.data() + at, size);
        break;
    }
    default: {
        // The head (prefix, session, number) of one, the sealed rest of another.
        const seen* other = pick(here);
        if (other == nullptr || other->bytes.size() < KEYED_TRANSPORT_HEADER || bytes.size() < KEYED_TRANSPORT_HEADER)
            break;
        std::memcpy(bytes.data(), other->bytes.data(), KEYED_TRANSPORT_HEADER);
        break;
    }
    }
    return bytes;
}

}  // namespace sim
