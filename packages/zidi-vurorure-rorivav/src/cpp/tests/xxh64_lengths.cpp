// Prints "<length> <seed> <hash>" for the first 0 to 100 bytes of the
// message b[i] = (i * 37 + 11) mod 256 with seeds 0 and 1, for xxh64_ref.py
// to compare with its transcription of XXH64.

#include "stage_state_file.h"

#include <inttypes.h>
#include <stdio.h>

int main() {
    uint8_t msg[100];
    for (int i = 0; i < 100; ++i) {
        msg[i] = (uint8_t) (i * 37 + 11);
    }
    for (uint64_t seed : { 0ull, 1ull }) {
        for (size_t len = 0; len <= 100; ++len) {
            printf("%zu %" PRIu64 " %016" PRIx64 "\n", len, seed, dudavo_state_file::xxh64(msg, len, seed));
        }
    }
    return 0;
}
