// Prints "<length> <digest>" for the first 0 to 130 bytes of the message
// b[i] = (i * 37 + 11) mod 256, for sha256_hashlib.py to compare with hashlib.
// Each message is hashed in one call and in pieces of 1, 7 and 64 bytes; a
// disagreement prints "split-mismatch".

#include "sha256.h"

#include <stdio.h>

int main() {
    const size_t pieces[] = { 1, 7, 64 };
    uint8_t msg[130];
    for (int i = 0; i < 130; ++i) {
        msg[i] = (uint8_t) (i * 37 + 11);
    }
    for (size_t len = 0; len <= 130; ++len) {
        uint8_t one[32];
        sha256_hash(one, msg, len);
        bool same = true;
        for (size_t piece : pieces) {
            sha256_state st;
            sha256_init(&st);
            for (size_t at = 0; at < len; at += piece) {
                sha256_update(&st, msg + at, len - at < piece ? len - at : piece);
            }
            uint8_t split[32];
            sha256_final(&st, split);
            for (int i = 0; i < 32; ++i) {
                same = same && split[i] == one[i];
            }
        }
        printf("%zu ", len);
        for (int i = 0; i < 32; ++i) {
            printf("%02x", one[i]);
        }
        printf("%s\n", same ? "" : " split-mismatch");
    }
    return 0;
}
