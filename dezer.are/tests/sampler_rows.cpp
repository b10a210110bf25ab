// Runs samplers over candidate rows read from a file and writes every row
// as the sampler left it, for the numpy references of
// tests/reference/sampler_ref.py. Samplers are kept by key, so rows with
// the same key go through one sampler in turn (its state carries over).
//
// File, per row (little endian): u32 length + key bytes; u32 length + spec
// text ("top-p 0.9 1", "dry 0.8 1.75 2 64 | 4; 5 6", ...); u32 count + i32
// tokens accepted before the row; u32 n, n i32 ids, n f32 logits; u8
// sorted. Output, per row: u64 size, i64 selected, u8 sorted, then size
// times (i32 id, f32 logit, f32 p). A selecting sampler's pick is accepted
// after its row. Usage: sampler_rows FILE OUT
#include "rodiv-sampler.h"

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <typename T> bool read(FILE * f, T & v) {
    return fread(&v, sizeof(v), 1, f) == 1;
}

bool read_str(FILE * f, std::string & s) {
    uint32_t n = 0;
    if (!read(f, n)) {
        return false;
    }
    s.resize(n);
    return n == 0 || fread(s.data(), 1, n, f) == n;
}

template <typename T> bool read_vec(FILE * f, std::vector<T> & v, uint32_t n) {
    v.resize(n);
    return n == 0 || fread(v.data(), sizeof(T), n, f) == n;
}

rodiv_sampler * make(const std::string & spec) {
    const size_t       bar = spec.find('|');
    std::istringstream in(spec.substr(0, bar));
    std::string        kind;
    in >> kind;
    std::vector<double> a;
    for (double v; in >> v;) {
        a.push_back(v);
    }
    auto f = [&](size_t i) { return (float) a.at(i); };
    auto u = [&](size_t i) { return (uint32_t) a.at(i); };
    auto z = [&](size_t i) { return (size_t) a.at(i); };
    auto d = [&](size_t i) { return (int32_t) a.at(i); };
    if (kind == "top-k") return rodiv_sampler_init_top_k(d(0));
    if (kind == "top-p") return rodiv_sampler_init_top_p(f(0), z(1));
    if (kind == "min-p") return rodiv_sampler_init_min_p(f(0), z(1));
    if (kind == "typical") return rodiv_sampler_init_typical(f(0), z(1));
    if (kind == "temp") return rodiv_sampler_init_temp(f(0));
    if (kind == "temp-ext") return rodiv_sampler_init_temp_ext(f(0), f(1), f(2));
    if (kind == "xtc") return rodiv_sampler_init_xtc(f(0), f(1), z(2), u(3));
    if (kind == "top-n-sigma") return rodiv_sampler_init_top_n_sigma(f(0));
    if (kind == "mirostat") return rodiv_sampler_init_mirostat(d(0), u(1), f(2), f(3), d(4));
    if (kind == "mirostat-v2") return rodiv_sampler_init_mirostat_v2(u(0), f(1), f(2));
    if (kind == "adaptive-p") return rodiv_sampler_init_adaptive_p(f(0), f(1), u(2));
    if (kind == "penalties") return rodiv_sampler_init_penalties(d(0), d(1), f(2), f(3), f(4));
    if (kind == "logit-bias") {
        std::vector<rodiv_logit_bias> lb;
        for (size_t i = 1; i + 1 < a.size(); i += 2) {
            lb.push_back({d(i), f(i + 1)});
        }
        return rodiv_sampler_init_logit_bias(d(0), (int32_t) lb.size(), lb.data());
    }
    if (kind == "dry") {
        std::vector<std::vector<rodiv_token>> breakers;
        if (bar != std::string::npos) {
            std::istringstream bs(spec.substr(bar + 1));
            for (std::string part; std::getline(bs, part, ';');) {
                std::istringstream ps(part);
                std::vector<rodiv_token> seq;
                for (int t; ps >> t;) {
                    seq.push_back(t);
                }
                breakers.push_back(seq);
            }
        }
        return rodiv_sampler_init_dry_testing(f(0), f(1), d(2), d(3), breakers);
    }
    return nullptr;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE OUT\n", argv[0]);
        return 2;
    }
    FILE * f   = fopen(argv[1], "rb");
    FILE * out = fopen(argv[2], "wb");
    if (!f || !out) {
        perror("sampler_rows");
        return 2;
    }
    // the samplers' warnings about the rows' settings are expected here
    rodiv_log_set([](dade_log_level, const char *, void *) {}, nullptr);
    std::map<std::string, rodiv_sampler *> samplers;
    std::string                            key, spec;
    while (read_str(f, key)) {
        uint32_t                      n_hist = 0, n = 0;
        std::vector<int32_t>          hist, ids;
        std::vector<float>            logits;
        uint8_t                       sorted = 0;
        if (!read_str(f, spec) || !read(f, n_hist) || !read_vec(f, hist, n_hist) || !read(f, n) ||
            !read_vec(f, ids, n) || !read_vec(f, logits, n) || !read(f, sorted)) {
            fprintf(stderr, "short row\n");
            return 2;
        }
        rodiv_sampler *& s = samplers[key];
        if (!s) {
            s = make(spec);
            if (!s) {
                fprintf(stderr, "unknown sampler: %s\n", spec.c_str());
                return 2;
            }
        }
        for (int32_t t : hist) {
            rodiv_sampler_accept(s, t);
        }
        std::vector<rodiv_token_data> row(n);
        for (uint32_t i = 0; i < n; ++i) {
            row[i] = {ids[i], logits[i], 0.0f};
        }
        rodiv_token_data_array cur = {row.data(), row.size(), -1, sorted != 0};
        rodiv_sampler_apply(s, &cur);
        if (cur.selected >= 0) {
            rodiv_sampler_accept(s, cur.data[cur.selected].id);
        }
        const uint64_t size = cur.size;
        const int64_t  sel  = cur.selected;
        const uint8_t  so   = cur.sorted;
        fwrite(&size, sizeof(size), 1, out);
        fwrite(&sel, sizeof(sel), 1, out);
        fwrite(&so, sizeof(so), 1, out);
        for (size_t i = 0; i < cur.size; ++i) {
            fwrite(&cur.data[i].id, 4, 1, out);
            fwrite(&cur.data[i].logit, 4, 1, out);
            fwrite(&cur.data[i].p, 4, 1, out);
        }
    }
    for (auto & kv : samplers) {
        rodiv_sampler_free(kv.second);
    }
    fclose(f);
    fclose(out);
    return 0;
}
