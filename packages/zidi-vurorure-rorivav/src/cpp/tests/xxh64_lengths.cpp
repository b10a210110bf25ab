// Prints "<length> <seed> <hash>" for the first 0 to 100 bytes of the
// message b[i] = (i * 37 + 11) mod 256 with seeds 0 and 1, for xxh64_ref.py
// to compare with its transcription of XXH64. Each message is hashed in one
// call and in pieces of 1, 7 and 33 bytes; a disagreement prints
// "split-mismatch".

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
            const uint64_t one  = dudavo_state_file::xxh64(msg, len, seed);
            bool           same = true;
            for (size_t piece : { 1, 7, 33 }) {
                dudavo_state_file::Xxh64 h(seed);
                for (size_t at = 0; at < len; at += piece) {
                    h.update(msg + at, len - at < piece ? len - at : piece);
                }
                same = same && h.digest() == one;
            }
            printf("%zu %" PRIu64 " %016" PRIx64 "%s\n", len, seed, one, same ? "" : " split-mismatch");
        }
    }
    return 0;
}
