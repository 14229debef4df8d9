// Fuzz target: the receiver's decision step, fed datagrams from a few source addresses and
// checked against a small model of its rules after every datagram:
//   - no crash and no undefined behaviour (the sanitizers watch every byte read);
//   - output comes only from a whole payload: the datagram the same source sent right after an
//     8-byte header whose `size` equals the payload's length;
//   - an acknowledgement names only a chunk just accepted, or the one last accepted (again) when
//     the payload is the one accepted under that number;
//   - per sender, written chunks follow the acceptance rule (the first whole chunk from an
//     address, then later ones in wrap-around order, a first-flagged chunk 1 restarting), and a
//     payload like one of the sender's recent chunks, or a chunk 1 unlike the one accepted under
//     its number, is only believed when the sender repeats it after a header of its number;
//   - the record table and the table of waiting strangers hold what the model holds.
//
// Input: one byte for the number of strangers kept, then operations of one byte each (source in
// the low 5 bits, kind of datagram in the high 3) with the bytes that kind needs.
#include "fuzz_input.h"
#include "receiver.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Enough sources that the record table grows past its first 16 places.
constexpr int kSources = 24;
constexpr std::size_t kLargestDatagram = 65507;

sender_address source_address(int i) {
    // As a receive fills it in: past the sockaddr_in, the storage holds junk that differs per source.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i % 3));
    in.sin_port = htons(static_cast<uint16_t>(40000 + i / 3));
    sockaddr_storage a;
    std::memset(&a, 0x5A + i, sizeof a);
    std::memcpy(&a, &in, sizeof in);
    return cv_sender_address(a, sizeof in);
}

struct doubt_state {
    int16_t chunk;
    std::string payload;
    bool new_stream;
    bool header_since = false;  // a header of `chunk` came after the doubtful payload
};

struct source_state {
    std::optional<cv_header> waiting;  // header that waits for this source's next datagram
    std::size_t put_at = 0;            // which stranger's header put that was
    int record = -1;                   // position in the record table, -1 before the first whole chunk
    int16_t last_acked = 0;
    int32_t last_header_size = 0;      // `size` of the last 8-byte datagram, to aim payloads
    std::deque<std::string> accepted;  // the payloads of the last CV_RECENT_CHUNKS accepted chunks
    std::optional<doubt_state> doubt;
    std::string last_payload;          // the last payload aimed at this source, to send it again
};

bool alike(const std::string& a, const std::string& b) {
    return cv_fingerprint(a.data(), a.size()) == cv_fingerprint(b.data(), b.size());
}

int16_t distance(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)));
}

struct expected {
    receiver_outcome outcome;
    int16_t chunk = 0;         // for accepted and duplicate
    std::size_t written = 0;   // for accepted
    bool new_sender = false;
    bool new_stream = false;
};

class model {
public:
    explicit model(std::size_t max_strangers) : max_strangers_(max_strangers) {}

    expected step(int src, const unsigned char* bytes, std::size_t length) {
        source_state& s = sources_[src];
        std::optional<cv_header> waiting = take_waiting(src);
        if (length == CV_HEADER_SIZE) {
            cv_header h;
            std::memcpy(&h, bytes, sizeof h);
            s.last_header_size = h.size;
            bool resent = waiting && h.sequence_nr == waiting->sequence_nr && (h.flags == 1 || h.flags == 3) &&
                          h.size == 8;
            bool payload = waiting && waiting->size == 8 && !resent;
            if (!payload) {
                if (h.size < 1 || h.size > 4095) return {receiver_outcome::bad_size};
                put_waiting(src, h);
                if (s.doubt && s.doubt->chunk == h.sequence_nr) s.doubt->header_since = true;
                return {receiver_outcome::header};
            }
        }
        if (!waiting) return {receiver_outcome::unpaired};
        if (length != static_cast<std::size_t>(waiting->size)) return {receiver_outcome::wrong_length};

        bool first = s.record < 0;
        if (first) {
            s.record = static_cast<int>(records_.size());
            records_.push_back(src);
        }
        const cv_header h = *waiting;
        const int16_t n = h.sequence_nr;
        const std::string payload(reinterpret_cast<const char*>(bytes), length);
        const bool recent = std::any_of(s.accepted.begin(), s.accepted.end(),
                                        [&](const std::string& p) { return alike(p, payload); });
        const bool restart = h.flags == 1 && n == 1;
        const int16_t d = distance(n, s.last_acked);

        if (first) return accept(s, n, payload, true, false);
        if (s.doubt && s.doubt->header_since && s.doubt->chunk == n && alike(s.doubt->payload, payload))
            return accept(s, n, payload, false, s.doubt->new_stream);
        if (restart || d > 0) {
            if (!recent) return accept(s, n, payload, false, restart);
            return doubt(s, h, payload, n == 1);
        }
        if (d == 0 && alike(s.accepted.back(), payload)) return {receiver_outcome::duplicate, n};
        if (n == 1) return doubt(s, h, payload, true);
        return {receiver_outcome::old};
    }

    const source_state& source(int i) const { return sources_[i]; }
    void aimed(int i, const std::string& payload) { sources_[i].last_payload = payload; }
    const std::vector<int>& records() const { return records_; }
    std::size_t strangers() const { return strangers_.size(); }

private:
    expected accept(source_state& s, int16_t n, const std::string& payload, bool new_sender, bool new_stream) {
        s.last_acked = n;
        s.accepted.push_back(payload);
        if (s.accepted.size() > CV_RECENT_CHUNKS) s.accepted.pop_front();
        s.doubt.reset();
        std::size_t written = payload.find('\0');
        if (written == std::string::npos) written = payload.size();
        return {receiver_outcome::accepted, n, written, new_sender, new_stream};
    }

    // The payload is dropped; its header waits on for the next datagram.
    expected doubt(source_state& s, const cv_header& h, const std::string& payload, bool new_stream) {
        s.doubt = doubt_state{h.sequence_nr, payload, new_stream};
        s.waiting = h;
        return {receiver_outcome::doubtful};
    }

    std::optional<cv_header> take_waiting(int src) {
        std::optional<cv_header> h;
        std::swap(h, sources_[src].waiting);
        if (h && sources_[src].record < 0) std::erase(strangers_, src);
        return h;
    }

    void put_waiting(int src, const cv_header& h) {
        sources_[src].waiting = h;
        if (sources_[src].record >= 0) return;
        sources_[src].put_at = ++puts_;
        strangers_.push_front(src);
        // A stranger's header waits until max_strangers_ later ones have been put.
        while (puts_ - sources_[strangers_.back()].put_at >= max_strangers_) {
            sources_[strangers_.back()].waiting.reset();
            strangers_.pop_back();
        }
    }

    std::array<source_state, kSources> sources_{};
    std::vector<int> records_;      // sources in order of first whole chunk
    std::deque<int> strangers_;     // sources without a record whose header waits, most recent first
    std::size_t max_strangers_;
    std::size_t puts_ = 0;
};

std::string wire(int16_t n, int16_t flags, int32_t size) {
    cv_header h{n, flags, size};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// The next datagram for source `src`, of kind `kind`; its true length may exceed its bytes, as
// with a receive truncated at the buffer's size.
struct datagram {
    std::string bytes;
    std::size_t length;
};

datagram make_datagram(fuzz_input& in, int kind, const source_state& s) {
    switch (kind) {
    case 0:
    case 1: {  // a header; mostly sizes near the limits that matter
        int16_t n = in.i16();
        static constexpr int16_t flag_choices[] = {1, 3, 2, 0};
        int16_t flags = flag_choices[in.u8() & 3];
        uint16_t v = in.u16();
        int32_t size = (v & 0x8000) ? in.i32() : static_cast<int32_t>(v % 4100);
        return {wire(n, flags, size), CV_HEADER_SIZE};
    }
    case 2:
    case 3:
    case 4: {  // a payload aimed at this source's last header
        std::size_t length = s.last_header_size >= 0 && static_cast<std::size_t>(s.last_header_size) <= kLargestDatagram
                                 ? static_cast<std::size_t>(s.last_header_size)
                                 : 0;
        std::string bytes = in.bytes(std::min(length, CV_RECV_BUFFER));
        char fill = static_cast<char>(in.u8());
        bytes.resize(std::min(length, CV_RECV_BUFFER), fill);
        return {bytes, length};
    }
    case 5: {  // any 8 bytes, or the last payload aimed at this source once more
        if (in.u8() & 1) return {s.last_payload, s.last_payload.size()};
        std::string bytes = in.bytes(CV_HEADER_SIZE);
        bytes.resize(CV_HEADER_SIZE, '\0');
        return {bytes, CV_HEADER_SIZE};
    }
    case 6: {  // any length up to the largest UDP datagram
        std::size_t length = in.u16() % (kLargestDatagram + 1);
        std::string bytes = in.bytes(std::min<std::size_t>(length, 64));
        bytes.resize(std::min(length, CV_RECV_BUFFER), 'z');
        return {bytes, length};
    }
    default:
        return {std::string(), 0};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    std::size_t max_strangers = 1 + in.u8() % 4;
    receiver r(max_strangers);
    model m(max_strangers);

    while (!in.empty()) {
        uint8_t op = in.u8();
        int src = (op & 31) % kSources;
        int kind = op >> 5;
        datagram d = make_datagram(in, kind, m.source(src));
        if (kind >= 2 && kind <= 4) m.aimed(src, d.bytes);

        // Exactly the bytes a receive would have put in the buffer, on the heap so that the
        // sanitizer sees any read past them.
        std::size_t held = std::min(d.length, CV_RECV_BUFFER);
        auto buffer = std::make_unique<unsigned char[]>(held);
        std::memcpy(buffer.get(), d.bytes.data(), held);

        expected want = m.step(src, buffer.get(), d.length);
        sender_address from = source_address(src);
        receiver_action got = r.step(from, buffer.get(), d.length);

        FUZZ_CHECK(got.outcome == want.outcome);
        bool accepted = want.outcome == receiver_outcome::accepted;
        bool acknowledged = accepted || want.outcome == receiver_outcome::duplicate;
        FUZZ_CHECK(got.new_sender == (accepted && want.new_sender));
        FUZZ_CHECK(got.new_stream == (accepted && want.new_stream));
        FUZZ_CHECK(got.send_ack == acknowledged);
        if (accepted) {
            // Output comes only from this datagram, a whole payload, up to its first zero byte.
            FUZZ_CHECK(got.write_data == reinterpret_cast<const char*>(buffer.get()));
            FUZZ_CHECK(got.write_length == want.written);
            FUZZ_CHECK(got.write_length <= d.length && d.length <= RECEIVER_MAX_PAYLOAD);
        } else {
            FUZZ_CHECK(got.write_length == 0);
        }
        if (acknowledged) {
            FUZZ_CHECK(std::string(got.ack.begin(), got.ack.end()) == wire(want.chunk, CV_FLAG_ACK, 8));
            FUZZ_CHECK(m.source(src).last_acked == want.chunk);
        }

        const client_list& table = r.peers().clients();
        FUZZ_CHECK(table.index == static_cast<int32_t>(m.records().size()));
        FUZZ_CHECK(table.index < table.size);
        for (int32_t i = 0; i < table.index; ++i) {
            int owner = m.records()[static_cast<std::size_t>(i)];
            FUZZ_CHECK(table.list[i].remote_addr == source_address(owner));
            FUZZ_CHECK(table.list[i].last_acked == m.source(owner).last_acked);
        }
        FUZZ_CHECK(r.peers().waiting_strangers() == m.strangers());
    }
    return 0;
}
