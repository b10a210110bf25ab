// FLASH_ATTN_EXT's one-chunk row kernel called on its own against the
// entry's chunked row path: one call over the rows of 1 to 4 of the chunks
// the entry hands out on several tasks writes those rows with the chunked
// path's bits and no others, on every instruction-set form the processor
// runs (AVX-512 where present, AVX2, portable), with and without a mask;
// its partial records hold the rows before normalisation, and two records
// of a row's halves of the cache merge to the row. The key split's output
// is its ranges' records, each the row kernel's over the range, folded in
// range order by the merge's own steps, written out as a plain loop in the
// attention tests' kit (split_by_ranges).

#include "test_kernels_attn_util.h"

#include <functional>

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

// The key split's output on nt tasks against its definition made from the
// row kernel (split_by_ranges): one decoded row's positions, the whole view
// with its closed positions, cut into ceil(n / nt) a range, each head's
// records folded in range order; several rows (a draft's verification) the
// row kernel over every position. Each head's row must be that bit for bit
// at 1 to 16 tasks in every form the processor runs, every row written. A
// merge that reads a range before its unit has written it, folds the ranges
// in the order they finish or skips one, ranges cut from the open positions
// alone, moved to balance a sparse mask or left whole where the head groups
// fill the tasks all give other bits: the 1.1B model's padded cache (32
// heads over 4 key/value heads of 64 in a model's cache, 768 positions of
// which 513 to 640 open) on 4 tasks is one range a group when left whole.
// Cases: that padded cache, GPT-2's twelve lone heads padded, groups of
// three with sinks (merge takes of two heads spanning two groups), every
// sixth position closed, a mask closing whole ranges in the middle, a top-k
// mask scattered and one clustered at both ends, soft-cap and ALiBi with a
// mask per head, ALiBi slopes that underflow to 0 over a padded cache, keys
// four times as wide as the values, f32 rows, and 2 to 8 causal rows over a
// padded cache; over 1 to 16 threads the merge's takes hold 1 to 8 heads
// (32 heads: 8 on 5 threads, 3 on 15, the last take short).
TEST(KernelsAttnChunk, KeySplitFoldsEachRangesRecordInRangeOrder) {
    struct closed_run { int64_t from, to; }; // positions closed for every row and head
    struct split_case {
        const char *            name;
        int64_t                 H, Hkv, n_kv;
        bool                    model_cache;
        float                   masked_frac;
        std::vector<closed_run> closed;
        std::function<void(attn_spec &)> more = {};
        int32_t                 kv_max = 0; // > 0: a top-k bound
    };
    const std::vector<split_case> cases = {
        { "the 1.1B model's padded cache, 640 open", 32, 4, 768, true, 0.0f, { { 640, 768 } } },
        { "the 1.1B model's padded cache, 513 open", 32, 4, 768, true, 0.0f, { { 513, 768 } } },
        { "the 1.1B model's heads, 577 open, sinks", 32, 4, 768, true, 0.1f, { { 577, 768 } },
          [](attn_spec & s) { s.sinks = true; } },
        { "GPT-2's lone heads, padded", 12, 12, 768, true, 0.0f, { { 600, 768 } } },
        { "GPT-2's lone heads, whole view", 12, 12, 600, true, 0.0f, {} },
        { "groups of three with sinks", 9, 3, 700, false, 0.2f, {}, [](attn_spec & s) { s.sinks = true; } },
        { "the 1.1B model's heads, positions closed", 32, 4, 777, true, 0.17f, {},
          [](attn_spec & s) { s.sinks = true; } },
        { "whole ranges closed in the middle", 16, 4, 700, true, 0.0f, { { 130, 420 }, { 500, 560 } },
          [](attn_spec & s) { s.sinks = true; } },
        { "top-k mask", 16, 4, 2048, true, 0.9f, {}, {}, 300 },
        { "top-k mask at both ends", 16, 4, 2048, true, 0.5f, { { 64, 1800 } }, {}, 300 },
        { "soft-cap, ALiBi, a mask per head", 12, 3, 650, false, 0.2f, { { 610, 650 } },
          [](attn_spec & s) { s.softcap = 3.0f; s.max_bias = 8.0f; s.mask_planes = 12; } },
        // every slope 0 (2^-250 in f32): 0 times a closed position's -inf
        // is NaN, not a closed position, and the padding's records are
        // what the row kernel makes of it
        { "ALiBi slopes of 0, padded", 8, 2, 768, true, 0.0f, { { 600, 768 } },
          [](attn_spec & s) { s.max_bias = 2000.0f; } },
        // keys wider than the values: the merge's accumulators are the
        // values' width, whatever the row scratch holds
        { "keys of 256 over values of 64, padded", 32, 4, 768, true, 0.0f, { { 600, 768 } },
          [](attn_spec & s) { s.DK = 256; s.sinks = true; } },
        { "f32 rows with sinks", 8, 2, 600, true, 0.1f, { { 520, 600 } },
          [](attn_spec & s) { s.kt = s.vt = DADE_TYPE_F32; s.sinks = true; } },
        { "two causal rows, padded", 32, 4, 768, true, 0.0f, { { 600, 768 } },
          [](attn_spec & s) { s.N = 2; s.causal = true; } },
        { "five rows with sinks", 9, 3, 700, false, 0.1f, {}, [](attn_spec & s) { s.N = 5; s.sinks = true; } },
        { "eight causal rows, lone heads", 12, 12, 640, true, 0.0f, { { 560, 640 } },
          [](attn_spec & s) { s.N = 8; s.causal = true; } },
    };
    for (const isa_form & f : forms())
    for (const split_case & c : cases) {
        form_scope hold(f);
        attn_spec  s;
        s.N = 1; s.n_kv = c.n_kv; s.H = c.H; s.Hkv = c.Hkv; s.mask = true; s.masked_frac = c.masked_frac;
        if (c.more) {
            c.more(s);
        }
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        for (const closed_run & run : c.closed) {
            kh::for_each_index(n.mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                if (i0 >= run.from && i0 < run.to) {
                    kh::set(n.mask, -INFINITY, i0, i1, i2, i3);
                }
            });
        }
        dade_tensor * out = n.out;
        if (c.model_cache) {
            out = dade_flash_attn_ext(r.ctx, n.q, model_rows(r.ctx, n.k), model_rows(r.ctx, n.v), n.mask, s.scale,
                                      s.max_bias, s.softcap);
            if (s.sinks) {
                dade_flash_attn_ext_add_sinks(out, n.sinks);
            }
        }
        if (c.kv_max > 0) {
            dade_flash_attn_ext_set_n_kv_max(out, c.kv_max);
        }
        for (int nt = 1; nt <= 16; ++nt) {
            const std::string        label = std::string(c.name) + ", " + f.name + ", " + std::to_string(nt) + " threads";
            const std::vector<float> want  = split_by_ranges(out, nt);
            memset(out->data, 0xFF, dade_nbytes(out));
            const attn::path_counts before = attn::paths_taken();
            r.compute(out, nt);
            ASSERT_EQ(attn::paths_taken().split_nodes, before.split_nodes + 1) << label << ": not the key split";
            const float * got = (const float *) out->data;
            const int64_t DV  = n.v->ne[0];
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(kh::bits(got[i]), kh::bits(want[i]))
                    << label << ", row " << i / (size_t) (DV * c.H) << ", head " << i / (size_t) DV % (size_t) c.H
                    << ", value " << i % (size_t) DV;
            }
        }
    }
}

// The same bits where the executor hands the key split's units out to the
// threads that come (the chunk counter preset): the 1.1B model's padded
// cache on 8 and 15 tasks, where a unit takes two of the four head groups
// so that every task has one, with every thread running from the start and
// with only two of them (the other tasks' units taken by those two).
TEST(KernelsAttnChunk, KeySplitOnTheExecutorKeepsItsBitsWithThreadsMissing) {
    for (const isa_form & f : forms())
    for (int64_t open : { 513, 640 }) {
        form_scope hold(f);
        attn_spec  s;
        s.N = 1; s.n_kv = 768; s.H = 32; s.Hkv = 4; s.mask = true;
        kh::runner r(64);
        attn_node  n = build(r.ctx, s);
        kh::for_each_index(n.mask, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            if (i0 >= open) {
                kh::set(n.mask, -INFINITY, i0, i1, i2, i3);
            }
        });
        dade_tensor * out = dade_flash_attn_ext(r.ctx, n.q, model_rows(r.ctx, n.k), model_rows(r.ctx, n.v), n.mask,
                                                s.scale, s.max_bias, s.softcap);
        for (int nt : { 8, 15 }) {
            const std::vector<float> want = split_by_ranges(out, nt);
            dade_threadpool_params   tpp  = dade_threadpool_params_default(nt);
            dade_threadpool *        pool = dade_threadpool_new(&tpp);
            for (int run : { nt, 2 }) {
                const std::string label = std::string(f.name) + ", " + std::to_string(open) + " open, " +
                                          std::to_string(nt) + " tasks, " + std::to_string(run) + " running";
                dade_threadpool_force_run(pool, run);
                kh::run_opts o;
                o.through_graph = true;
                o.pool          = pool;
                for (int round = 0; round < 3; ++round) {
                    const attn::path_counts before = attn::paths_taken();
                    r.compute(out, nt, o);
                    ASSERT_EQ(attn::paths_taken().split_nodes, before.split_nodes + 1) << label << ": not the key split";
                    const float * got = (const float *) out->data;
                    for (size_t i = 0; i < want.size(); ++i) {
                        ASSERT_EQ(kh::bits(got[i]), kh::bits(want[i])) << label << ", value " << i;
                    }
                }
            }
            dade_threadpool_force_run(pool, 0);
            dade_threadpool_free(pool);
        }
    }
}

} // namespace

} // namespace test_kernels_attn_chunk
