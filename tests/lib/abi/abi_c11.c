/* The library's headers compile as strict C11, and a C program links and calls through them:
 * one function of each header, results checked. Exits 0 on success. */
#include <hashfn.h>
#include <hashmap.h>
#include <list.h>

#include <stdio.h>
#include <string.h>

static int failures;

/* Reports a failure and returns, so one run can name several failed checks. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "abi_c11: %s\n", what);
        failures++;
    }
}

int main(void) {
    /* Bytes in memory order, compared with memcmp, so the byte order of the machine does not enter
       into it. */
    const unsigned char hello_x86_32[4] = {0x47, 0xFA, 0x8B, 0x24};
    unsigned char out[4];
    int value = 7;
    hashmap* map;

    MurmurHash3_x86_32("hello", 5, 0, out);
    check(memcmp(out, hello_x86_32, sizeof out) == 0, "MurmurHash3_x86_32 of hello");
    /* Rotating 0x80000001 by 1 brings the top bit round to bit 0, giving 3; a count of 64 is a
       full turn and leaves 1 as it was. */
    check(rotl32(0x80000001u, 1) == 3u && rotl64(1u, 64) == 1u, "rotations");

    map = hashmap_create(16);
    hashmap_set("key", &value, map);
    check(hashmap_get("key", map) == &value, "hashmap_get after hashmap_set");
    check(get_list_head(map->arr[0]) == map->arr[0], "get_list_head of a bucket");
    check(hashmap_put("other", NULL, map) == 0 && hashmap_contains("other", map) == 1, "hashmap_put, hashmap_contains");
    check(hashmap_take("key", map) == &value && hashmap_contains("key", map) == 0, "hashmap_take");
    {
        /* Passing a pointer to const checks that the headers declare the reading functions with
           const. */
        const hashmap* read_only = map;
        void* found = &value;
        hashmap_iter it;
        const char* key = NULL;
        int pairs = 0;

        /* `found` starts as &value, so NULL here was stored by the call. The return value tells a
           null value (1) from a missing key (0). */
        check(hashmap_find(read_only, "other", &found) == 1 && found == NULL, "hashmap_find of a null value");
        check(hashmap_find(read_only, "key", &found) == 0 && found == NULL, "hashmap_find of a missing key");
        check(hashmap_get("other", read_only) == NULL && hashmap_getindex("other", read_only) >= 0,
              "reads through a const map");
        hashmap_iter_init(&it, map);
        while (hashmap_iter_next(&it, &key, NULL)) pairs++;
        /* The count is tested first: with no pair, `key` would still be NULL and strcmp must not
           run. */
        check(pairs == 1 && strcmp(key, "other") == 0, "hashmap_iter_next");
        check(hashmap_shrink(map) == 0 && map->size == 4, "hashmap_shrink: one pair in 4 buckets");
    }
    hashmap_destroy(map);

    /* The count is folded to 0 or 1 because an exit status keeps only its low 8 bits on POSIX
       systems. */
    return failures == 0 ? 0 : 1;
}
