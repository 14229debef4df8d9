// Fuzz target: sequences of map operations against the map model (tests/lib/support), which
// holds the exact bucket layout. After every operation the map must hold the model's pairs in the
// model's buckets; at the end it is destroyed, with or without releasing values, and the leak
// checker sees that nothing was left behind.
//
// Input: one byte for the initial bucket count, then operations of one byte each with the key
// and value bytes they need. Keys come mostly from a small set, so that operations meet the
// same keys again, or are drawn byte by byte.
#include "fuzz_input.h"
#include "hashmap.h"
#include "list.h"
#include "map_model.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string next_key(fuzz_input& in) {
    uint8_t pick = in.u8();
    if (pick < 200) return "k" + std::to_string(pick % 40);
    std::string key = in.bytes(pick % 24);
    // A key is a zero-terminated string: it ends at its first zero byte.
    return key.substr(0, key.find('\0'));
}

void* next_value(fuzz_input& in) {
    // Value 0 is a null pointer, which reads back like a missing key.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(in.u8()));
}

using pairs = std::vector<std::pair<std::string, void*>>;

// What a visitor saw, and the map it may remove from.
pairs visited;
hashmap* visiting = nullptr;

void record_visit(const char* key, void* value) { visited.emplace_back(key, value); }

void record_visit_with(char* key, void* value, void* data) {
    FUZZ_CHECK(data == &visited);
    static_cast<pairs*>(data)->emplace_back(key, value);
}

// Removes every pair whose value is odd, including the one it was given.
void remove_odd(const char* key, void* value) {
    visited.emplace_back(key, value);
    if (reinterpret_cast<uintptr_t>(value) & 1) hashmap_remove(key, visiting);
}

std::vector<void*> released;
void record_release(void* value) { released.push_back(value); }

// hashmap_foreach, hashmap_foreach_with, the iterator and hashmap_keys give every pair once, in
// the model's order.
void check_walks(hashmap* m, const map_model& model) {
    const pairs want = model.pairs();
    visited.clear();
    hashmap_foreach(m, record_visit);
    FUZZ_CHECK(visited == want);
    visited.clear();
    hashmap_foreach_with(m, record_visit_with, &visited);
    FUZZ_CHECK(visited == want);
    visited.clear();
    hashmap_iter it;
    hashmap_iter_init(&it, m);
    const char* key = nullptr;
    void* value = nullptr;
    while (hashmap_iter_next(&it, &key, &value)) visited.emplace_back(key, value);
    FUZZ_CHECK(visited == want);

    const char** keys = hashmap_keys(m);
    FUZZ_CHECK((keys == nullptr) == want.empty());
    for (std::size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(want[i].first == keys[i]);
    std::free(keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    // Counts from -2 up: a count below 1 makes one bucket.
    const int32_t initial = static_cast<int32_t>(in.u8() % 40) - 2;
    hashmap* m = hashmap_create(initial);
    FUZZ_CHECK(m != nullptr);
    map_model model(initial);

    while (!in.empty()) {
        uint8_t op = in.u8();
        switch (op % 13) {
        case 0:
        case 1: {  // set or put: the same change, growth included
            std::string key = next_key(in);
            void* value = next_value(in);
            if (op & 0x80) hashmap_set(key.c_str(), value, m);
            else FUZZ_CHECK(hashmap_put(key.c_str(), value, m) == 0);
            model.set(key, value);
            break;
        }
        case 2: {
            std::string key = next_key(in);
            FUZZ_CHECK(hashmap_get(key.c_str(), m) == model.get(key));
            FUZZ_CHECK(hashmap_contains(key.c_str(), m) == (model.find(key) ? 1 : 0));
            break;
        }
        case 3: {
            std::string key = next_key(in);
            hashmap_remove(key.c_str(), m);
            model.take(key);
            break;
        }
        case 4:
            // Bounded, so that a run of resizes cannot take all memory.
            if (m->size < 4096) {
                hashmap_resize(m);
                model.grow();
            }
            break;
        case 5:
            check_walks(m, model);
            break;
        case 6: {
            visited.clear();
            visiting = m;
            pairs want = model.pairs();
            hashmap_foreach(m, remove_odd);
            FUZZ_CHECK(visited == want);
            for (const auto& [key, value] : want)
                if (reinterpret_cast<uintptr_t>(value) & 1) model.take(key);
            break;
        }
        case 7: {
            std::string key = next_key(in);
            FUZZ_CHECK(hashmap_getindex(key.c_str(), m) ==
                       static_cast<int32_t>(map_model::hash(key) % static_cast<uint64_t>(model.size())));
            break;
        }
        case 8: {
            // The same operations through the dispatcher.
            std::string key = next_key(in);
            void* value = next_value(in);
            switch (in.u8() % 3) {
            case 0:
                FUZZ_CHECK(do_everything(9, const_cast<char*>(key.c_str()), value, m, nullptr) == nullptr);
                model.set(key, value);
                break;
            case 1:
                FUZZ_CHECK(do_everything(7, const_cast<char*>(key.c_str()), m, nullptr, nullptr) == model.get(key));
                break;
            default:
                do_everything(8, const_cast<char*>(key.c_str()), m, nullptr, nullptr);
                model.take(key);
                break;
            }
            break;
        }
        case 9: {
            std::string key = next_key(in);
            FUZZ_CHECK(hashmap_take(key.c_str(), m) == model.take(key));
            break;
        }
        case 10: {
            std::string key = next_key(in);
            void* value = &visited;  // untouched on a miss
            const auto want = model.find(key);
            FUZZ_CHECK(hashmap_find(m, key.c_str(), &value) == (want ? 1 : 0));
            FUZZ_CHECK(value == want.value_or(&visited));
            break;
        }
        case 11:
            FUZZ_CHECK(hashmap_shrink(m) == 0);
            model.shrink();
            FUZZ_CHECK(model.mismatch(m).empty());
            break;
        default:
            FUZZ_CHECK(model.mismatch(m).empty());
            break;
        }
        FUZZ_CHECK(m->length == model.length() && m->size == model.size());
    }
    FUZZ_CHECK(model.mismatch(m).empty());
    check_walks(m, model);
    if (initial & 1) {
        // Every non-null value once per key, in walk order.
        std::vector<void*> want;
        for (const auto& [key, value] : model.pairs())
            if (value) want.push_back(value);
        released.clear();
        hashmap_destroy_full(m, record_release);
        FUZZ_CHECK(released == want);
    } else {
        hashmap_destroy(m);
    }
    return 0;
}
