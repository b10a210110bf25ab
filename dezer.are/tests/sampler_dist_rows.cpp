// Runs one dist sampler over candidate rows read from a file and prints the
// selected index of each row, one per line, for the numpy reference
// (sampler_dist_numpy.py). File: per row a little-endian u32 size, then
// that many f32 logits. Usage: sampler_dist_rows SEED FILE
#include "rodiv-sampler.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SEED FILE\n", argv[0]);
        return 2;
    }
    const uint32_t  seed = (uint32_t) strtoul(argv[1], nullptr, 10);
    FILE *          f    = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 2;
    }
    rodiv_sampler * dist = rodiv_sampler_init_dist(seed);
    uint32_t        n    = 0;
    while (fread(&n, sizeof(n), 1, f) == 1) {
        std::vector<float> logits(n);
        if (fread(logits.data(), sizeof(float), n, f) != n) {
            fprintf(stderr, "short row\n");
            return 2;
        }
        std::vector<rodiv_token_data> row(n);
        for (uint32_t i = 0; i < n; ++i) {
            row[i] = {(rodiv_token) i, logits[i], 0.0f};
        }
        rodiv_token_data_array a = {row.data(), row.size(), -1, false};
        rodiv_sampler_apply(dist, &a);
        printf("%lld\n", (long long) a.selected);
    }
    fclose(f);
    rodiv_sampler_free(dist);
    return 0;
}
