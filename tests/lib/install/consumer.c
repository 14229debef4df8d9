/* A caller of the installed library: hashes a key and keeps it in a map. Prints the hash's first
 * word and the value found again under the key. */
#include <hashfn.h>
#include <hashmap.h>
#include <stdio.h>

int main(void) {
    uint64_t h[2];
    int value = 42;
    int* found;
    hashmap* map;

    MurmurHash3_x64_128("hello", 5, 0, h);
    map = hashmap_create(16);
    hashmap_set("hello", &value, map);
    found = hashmap_get("hello", map);
    printf("%016llx %d\n", (unsigned long long)h[0], found ? *found : -1);
    hashmap_destroy(map);
    return 0;
}
