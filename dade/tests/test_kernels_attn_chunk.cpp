// FLASH_ATTN_EXT's one-chunk row kernel called on its own against the
// entry's chunked row path: one call over the rows of 1 to 4 of the chunks
// the entry hands out on several tasks writes those rows with the chunked
// path's bits and no others, on every instruction-set form the processor
// runs (AVX-512 where present, AVX2, portable), with and without a mask;
// its partial records hold the rows before normalisation, and two records
// of a row's halves of the cache merge to the row. The key split's output
// is its ranges' records, each the row kernel's over the range, folded in
// range order by the merge's own steps, written out here as a plain loop.

#include "test_kernels_attn_util.h"

namespace test_kernels_attn_chunk {

namespace {

using namespace attn_test;
namespace attn = dade::cpu::attn;

struct chunk_case {
    const char * name;
    attn_spec    spec;
};

attn_spec spec_of(void (*f)(attn_spec &)) {
    attn_spec s;
    s.N = 24; // 96 rows over 4 heads: chunks of 3 rows on 8 tasks
    f(s);
    return s;
}

const std::vector<chunk_case> & cases() {
    static const std::vector<chunk_case> c = {
        { "f16, no mask", spec_of([](attn_spec &) {}) },
        { "f16, mask", spec_of([](attn_spec & s) { s.mask = true; s.masked_frac = 0.3f; }) },
        { "f16, causal mask, sinks, ALiBi, grouped heads", spec_of([](attn_spec & s) {
              s.mask = true; s.causal = true; s.sinks = true; s.max_bias = 8.0f; s.Hkv = 2;
          }) },
        { "f32, no mask, soft-cap", spec_of([](attn_spec & s) { s.kt = s.vt = DADE_TYPE_F32; s.softcap = 2.0f; }) },
        { "f32, mask per head", spec_of([](attn_spec & s) {
              s.kt = s.vt = DADE_TYPE_F32; s.mask = true; s.mask_planes = 4; s.masked_frac = 0.4f;
          }) },
        { "q8_0, mask", spec_of([](attn_spec & s) {
              s.kt = s.vt = DADE_TYPE_Q8_0; s.mask = true; s.masked_frac = 0.2f;
          }) },
        { "row list, mask", spec_of([](attn_spec & s) {
              s.N = 12; s.S = 2; s.n_list = 60; s.list_negatives = true; s.mask = true; s.masked_frac = 0.2f;
          }) },
    };
    return c;
}

// Chunk size of the entry's row path for the 96 rows of the cases on 8
// tasks (about four chunks a task).
constexpr int64_t k_chunk = 3;

// The row kernel called alone on thread 0 of one task, with the work slice
// the node's rows need.
void one_chunk(dade_tensor * out, int64_t ir0, int64_t ir1, int64_t ic0, int64_t ic1, float * partials = nullptr,
               int64_t stride = 0) {
    const int64_t       DK = out->src[1]->ne[0], DV = out->src[2]->ne[0];
    std::vector<float>  work((size_t) (DK + 2 * DV + 16));
    dade_compute_params p = { 0, 1, work.size() * sizeof(float), work.data(), nullptr, false };
    dade_compute_forward_flash_attn_ext_f16_one_chunk(&p, out, (int) ir0, (int) ir1, ic0, ic1, partials, stride);
}

int64_t visited(const attn_node & n) {
    return n.rows ? n.rows->ne[0] : n.k->ne[1];
}

// Output row of flattened query row ir (position fastest, then head, then
// sequence), as floats of dst.
const float * out_row(const attn_node & n, int64_t ir) {
    const int64_t N = n.q->ne[1], H = n.q->ne[2];
    const int64_t iq3 = ir / (H * N), iq2 = (ir - iq3 * H * N) / N, iq1 = (ir - iq3 * H * N) % N;
    return (const float *) ((const char *) n.out->data + ((iq3 * N + iq1) * H + iq2) * n.out->nb[1]);
}

TEST(KernelsAttnChunk, OneCallOverSeveralChunksKeepsTheChunkedPathsBits) {
    for (const isa_form & f : forms()) {
        form_scope scope(f);
        for (const chunk_case & c : cases()) {
            const std::string label = std::string(f.name) + ", " + c.name;
            kh::runner        r(64);
            attn_node         n  = build(r.ctx, c.spec);
            const int64_t     nr = n.q->ne[1] * n.q->ne[2] * n.q->ne[3];
            const int64_t     DV = n.v->ne[0];
            ASSERT_EQ(nr, 96) << label;

            const attn::path_counts before = attn::paths_taken();
            r.compute(n.out, 8);
            const attn::path_counts after = attn::paths_taken();
            ASSERT_EQ(after.row_rows - before.row_rows, (uint64_t) nr) << label << ": not the row path";
            ASSERT_EQ(after.tiled_rows, before.tiled_rows) << label;
            ASSERT_EQ(after.split_nodes, before.split_nodes) << label;
            const std::vector<uint8_t> chunked = kh::bytes(n.out);

            // 1 to 4 chunks' worth of rows from several starting chunks, and
            // a range that ends inside a chunk
            struct range { int64_t ir0, ir1; };
            std::vector<range> ranges;
            for (int64_t k = 1; k <= 4; ++k) {
                for (int64_t first : { (int64_t) 0, (int64_t) 5, nr / k_chunk - k }) {
                    ranges.push_back({ first * k_chunk, (first + k) * k_chunk });
                }
            }
            ranges.push_back({ 7, 12 });
            ranges.push_back({ 0, nr });
            for (const range & rg : ranges) {
                memset(n.out->data, 0xFF, dade_nbytes(n.out));
                one_chunk(n.out, rg.ir0, rg.ir1, 0, visited(n));
                for (int64_t ir = 0; ir < nr; ++ir) {
                    const float * got  = out_row(n, ir);
                    const size_t  off  = (size_t) ((const char *) got - (const char *) n.out->data);
                    const bool    mine = ir >= rg.ir0 && ir < rg.ir1;
                    const float * ref  = (const float *) (chunked.data() + off);
                    for (int64_t i = 0; i < DV; ++i) {
                        const uint32_t want = mine ? kh::bits(ref[i]) : 0xFFFFFFFFu;
                        ASSERT_EQ(kh::bits(got[i]), want) << label << ", rows [" << rg.ir0 << ", " << rg.ir1
                                                          << "), row " << ir << ", element " << i;
                    }
                }
            }

            // the entry on one task takes the one-chunk call for all its rows
            memset(n.out->data, 0xFF, dade_nbytes(n.out));
            r.compute(n.out, 1);
            EXPECT_TRUE(kh::bytes(n.out) == chunked) << label << ", one task";
        }
    }
}

// With records the kernel leaves dst alone and writes each row's running
// maximum, sum and unnormalised accumulator: scaled by 1/S they are the row.
// Two records of a row's halves of the cache (the sink counted in the
// first) merge, as the key split merges its tasks' records, to the row.
TEST(KernelsAttnChunk, PartialRecordsHoldTheRowsBeforeNormalisation) {
    for (const chunk_case & c : cases()) {
        kh::runner    r(64);
        attn_node     n  = build(r.ctx, c.spec);
        const int64_t nr = n.q->ne[1] * n.q->ne[2] * n.q->ne[3];
        const int64_t DV = n.v->ne[0];
        const int64_t kv = visited(n);
        r.compute(n.out, 3);
        const std::vector<uint8_t> rows = kh::bytes(n.out);
        std::vector<float>         want(rows.size() / sizeof(float));
        memcpy(want.data(), rows.data(), rows.size());

        const int64_t      stride = DV + 2 + 5; // room between the records
        std::vector<float> whole((size_t) (nr * stride), NAN), lo(whole), hi(whole);
        memset(n.out->data, 0xFF, dade_nbytes(n.out));
        one_chunk(n.out, 0, nr, 0, kv, whole.data(), stride);
        one_chunk(n.out, 0, nr, 0, kv / 2, lo.data(), stride);
        one_chunk(n.out, 0, nr, kv / 2, kv, hi.data(), stride);
        for (size_t b = 0; b < dade_nbytes(n.out); ++b) {
            ASSERT_EQ(((const uint8_t *) n.out->data)[b], 0xFF) << c.name << ": dst written at byte " << b;
        }
        for (int64_t ir = 0; ir < nr; ++ir) {
            const float * rec  = whole.data() + ir * stride;
            const float * wrow = want.data() + (out_row(n, ir) - (const float *) n.out->data);
            const float   S    = rec[1];
            const float   inv  = S == 0.0f ? 0.0f : 1.0f / S;
            for (int64_t i = 0; i < DV; ++i) {
                ASSERT_EQ(kh::bits(rec[2 + i] * inv), kh::bits(wrow[i])) << c.name << ", row " << ir << ", " << i;
            }
            ASSERT_TRUE(std::isnan(rec[stride - 1])) << c.name << ": record " << ir << " overran";

            // the halves merged in double precision
            const float * a = lo.data() + ir * stride;
            const float * b = hi.data() + ir * stride;
            const double  M = std::max((double) a[0], (double) b[0]);
            const double  wa = a[1] == 0.0f ? 0.0 : std::exp((double) a[0] - M);
            const double  wb = b[1] == 0.0f ? 0.0 : std::exp((double) b[0] - M);
            const double  Ssum = a[1] * wa + b[1] * wb;
            for (int64_t i = 0; i < DV; ++i) {
                const double merged = Ssum == 0.0 ? 0.0 : (a[2 + i] * wa + b[2 + i] * wb) / Ssum;
                ASSERT_NEAR(merged, wrow[i], 1e-6 + 1e-6 * std::fabs(wrow[i])) << c.name << ", row " << ir << ", " << i;
            }
        }
    }
}

// A single decoded row over a long cache on nt tasks: the open positions
// (up to the last that some head's mask opens) cut into ceil(open / nt)
// positions a range, or left whole where the head groups (a key head's
// query heads, eight at most) are as many as the tasks or twice as many or
// more. Each head's row must be, bit for bit, the records of its ranges made
// by the row kernel and folded in range order: a record with S = 0 passed
// over, else M' = max(M, Mt), a = e^(M - M'), b = e^(Mt - M'), each value
// fma(Vt, b, acc * a), S = fma(St, b, S * a); then the values times 1/S.
// A merge that reads a range before its unit has written it, folds the
// ranges in the order they finish or skips one gives other bits. The 1.1B
// model's 32 heads over 4 key/value heads in a model's cache (every task one
// range of all four groups), groups of three with sinks whose merge takes of
// two heads span two groups (each group's ranges are units of their own),
// GPT-2's twelve lone heads in a model's cache, and the 1.1B shape with
// every sixth position closed; in every form the processor runs.
TEST(KernelsAttnChunk, KeySplitFoldsEachRangesRecordInRangeOrder) {
    struct split_case {
        const char * name;
        int64_t      H, Hkv, n_kv;
        bool         model_cache, sinks;
        float        masked_frac;
    };
    const split_case cases[] = {
        { "the 1.1B model's heads", 32, 4, 640, true, false, 0.0f },
        { "groups of three with sinks", 9, 3, 700, false, true, 0.2f },
        { "GPT-2's lone heads", 12, 12, 600, true, false, 0.0f },
        { "the 1.1B model's heads, positions closed", 32, 4, 777, true, true, 0.17f },
    };
    for (const isa_form & f : forms())
    for (const split_case & c : cases) {
        form_scope hold(f);
        attn_spec  s;
        s.N = 1; s.n_kv = c.n_kv; s.H = c.H; s.Hkv = c.Hkv; s.mask = true; s.masked_frac = c.masked_frac;
        s.sinks = c.sinks;
        for (int nt : { 2, 3, 5, 8, 12, 15, 16 }) {
            kh::runner    r(64);
            attn_node     n   = build(r.ctx, s);
            dade_tensor * out = n.out;
            if (c.model_cache) {
                out = dade_flash_attn_ext(r.ctx, n.q, model_rows(r.ctx, n.k), model_rows(r.ctx, n.v), n.mask, s.scale,
                                          0.0f, 0.0f);
                if (c.sinks) {
                    dade_flash_attn_ext_add_sinks(out, n.sinks);
                }
            }
            int64_t open = 0;
            for (int64_t p = 0; p < c.n_kv; ++p) {
                if (kh::get(n.mask, p, 0, 0, 0) != -INFINITY) {
                    open = p + 1;
                }
            }
            const int64_t groups = c.Hkv * ((c.H / c.Hkv + 7) / 8);
            const bool    whole  = groups >= 2 * nt || groups == nt;
            const int64_t per    = whole ? open : (open + nt - 1) / nt;
            const int64_t DV     = n.v->ne[0];
            const int64_t stride = DV + 2;
            std::vector<float> want((size_t) (c.H * DV)), rec((size_t) (c.H * stride));
            std::vector<float> acc((size_t) (c.H * DV), 0.0f), M((size_t) c.H, -INFINITY), S((size_t) c.H, 0.0f);
            for (int64_t kv0 = 0; kv0 < open; kv0 += per) {
                one_chunk(out, 0, c.H, kv0, std::min(kv0 + per, open), rec.data(), stride);
                for (int64_t h = 0; h < c.H; ++h) {
                    const float * t = rec.data() + h * stride;
                    if (t[1] == 0.0f) {
                        continue;
                    }
                    const float Mn = fmaxf(M[h], t[0]);
                    const float a  = expf(M[h] - Mn);
                    const float b  = expf(t[0] - Mn);
                    for (int64_t i = 0; i < DV; ++i) {
                        float & x = acc[(size_t) (h * DV + i)];
                        x         = fmaf(t[2 + i], b, x * a);
                    }
                    S[h] = fmaf(t[1], b, S[h] * a);
                    M[h] = Mn;
                }
            }
            for (int64_t h = 0; h < c.H; ++h) {
                const float inv = S[h] == 0.0f ? 0.0f : 1.0f / S[h];
                for (int64_t i = 0; i < DV; ++i) {
                    want[(size_t) (h * DV + i)] = acc[(size_t) (h * DV + i)] * inv;
                }
            }
            memset(out->data, 0xFF, dade_nbytes(out));
            r.compute(out, nt);
            const float * got = (const float *) out->data;
            for (int64_t i = 0; i < c.H * DV; ++i) {
                ASSERT_EQ(kh::bits(got[i]), kh::bits(want[(size_t) i]))
                    << c.name << ", " << f.name << ", " << nt << " threads, head " << i / DV << ", value " << i % DV;
            }
        }
    }
}

} // namespace

} // namespace test_kernels_attn_chunk
