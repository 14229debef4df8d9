// Fuzz target: sequences of map operations against a std::unordered_map model. After every
// operation the map must hold exactly the model's pairs, in a well-formed bucket layout; at the
// end it is destroyed, and the leak checker sees that nothing was left behind.
//
// Input: one byte for the initial bucket count, then operations of one byte each with the key
// and value bytes they need. Keys come mostly from a small set, so that operations meet the
// same keys again, or are drawn byte by byte.
#include "fuzz_input.h"
#include "hashmap.h"
#include "list.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using model = std::unordered_map<std::string, void*>;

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

// What a visitor saw, and the map it may remove from.
std::vector<std::pair<std::string, void*>> visited;
hashmap* visiting = nullptr;

void record_visit(const char* key, void* value) { visited.emplace_back(key, value); }

// Removes every pair whose value is odd, including the one it was given.
void remove_odd(const char* key, void* value) {
    visited.emplace_back(key, value);
    if (reinterpret_cast<uintptr_t>(value) & 1) hashmap_remove(key, visiting);
}

// The layout: every bucket a well-formed chain with at least one node, each pair in the bucket
// its hash selects and under its own key, `length` pairs in all, each key once.
void check_layout(hashmap* m, const model& want) {
    FUZZ_CHECK(m->size >= 1);
    FUZZ_CHECK(m->length == static_cast<int32_t>(want.size()));
    std::set<std::string> seen;
    for (int32_t i = 0; i < m->size; ++i) {
        Link* node = m->arr[i];
        FUZZ_CHECK(node != nullptr);
        FUZZ_CHECK(get_list_head(node) == node);
        for (; node; node = node->next) {
            if (node->next) FUZZ_CHECK(node->next->prev == node);
            auto* pair = static_cast<hashed_pair*>(node->ptr);
            if (!pair) continue;
            FUZZ_CHECK(hashmap_getindex(pair->key, m) == i);
            FUZZ_CHECK(pair->hash % static_cast<uint64_t>(m->size) == static_cast<uint64_t>(i));
            auto it = want.find(pair->key);
            FUZZ_CHECK(it != want.end());
            FUZZ_CHECK(it->second == pair->value);
            FUZZ_CHECK(seen.insert(pair->key).second);
        }
    }
    FUZZ_CHECK(seen.size() == want.size());
}

// hashmap_keys and hashmap_foreach give the same keys in the same order, and every pair once.
void check_walks(hashmap* m, const model& want) {
    visited.clear();
    hashmap_foreach(m, record_visit);
    FUZZ_CHECK(visited.size() == want.size());
    for (const auto& [key, value] : visited) FUZZ_CHECK(want.count(key) && want.at(key) == value);

    const char** keys = hashmap_keys(m);
    FUZZ_CHECK((keys == nullptr) == want.empty());
    for (std::size_t i = 0; i < visited.size(); ++i) FUZZ_CHECK(visited[i].first == keys[i]);
    std::free(keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz_input in(data, size);
    // Counts from -2 up: a count below 1 makes one bucket.
    hashmap* m = hashmap_create(static_cast<int32_t>(in.u8() % 40) - 2);
    FUZZ_CHECK(m != nullptr);
    model want;

    while (!in.empty()) {
        uint8_t op = in.u8();
        switch (op % 10) {
        case 0:
        case 1: {
            std::string key = next_key(in);
            void* value = next_value(in);
            int32_t size_before = m->size;
            bool grows = static_cast<double>(m->length + 1) / m->size > 2.0 / 3.0;
            hashmap_set(key.c_str(), value, m);
            want[key] = value;
            FUZZ_CHECK(m->size == (grows ? 2 * size_before : size_before));
            break;
        }
        case 2: {
            std::string key = next_key(in);
            auto it = want.find(key);
            FUZZ_CHECK(hashmap_get(key.c_str(), m) == (it == want.end() ? nullptr : it->second));
            break;
        }
        case 3: {
            std::string key = next_key(in);
            hashmap_remove(key.c_str(), m);
            want.erase(key);
            break;
        }
        case 4:
            // Bounded, so that a run of resizes cannot take all memory.
            if (m->size < 4096) {
                int32_t before = m->size;
                hashmap_resize(m);
                FUZZ_CHECK(m->size == 2 * before);
            }
            break;
        case 5:
            check_walks(m, want);
            break;
        case 6: {
            visited.clear();
            visiting = m;
            hashmap_foreach(m, remove_odd);
            FUZZ_CHECK(visited.size() == want.size());
            std::erase_if(want, [](const auto& pair) { return reinterpret_cast<uintptr_t>(pair.second) & 1; });
            break;
        }
        case 7: {
            std::string key = next_key(in);
            int32_t index = hashmap_getindex(key.c_str(), m);
            FUZZ_CHECK(index >= 0 && index < m->size);
            break;
        }
        case 8: {
            // The same operations through the dispatcher.
            std::string key = next_key(in);
            void* value = next_value(in);
            switch (in.u8() % 3) {
            case 0:
                FUZZ_CHECK(do_everything(9, const_cast<char*>(key.c_str()), value, m, nullptr) == nullptr);
                want[key] = value;
                break;
            case 1: {
                auto it = want.find(key);
                FUZZ_CHECK(do_everything(7, const_cast<char*>(key.c_str()), m, nullptr, nullptr) ==
                           (it == want.end() ? nullptr : it->second));
                break;
            }
            default:
                do_everything(8, const_cast<char*>(key.c_str()), m, nullptr, nullptr);
                want.erase(key);
                break;
            }
            break;
        }
        default:
            check_layout(m, want);
            break;
        }
        FUZZ_CHECK(m->length == static_cast<int32_t>(want.size()));
    }
    check_layout(m, want);
    check_walks(m, want);
    hashmap_destroy(m);
    return 0;
}
