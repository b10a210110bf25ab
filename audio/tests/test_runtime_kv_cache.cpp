// Key/value caches on CPU tensors. Random scripts of appends, retains,
// imports and exports run against the cache and against kv_cache_model.py
// (numpy), for ring and linear single-sequence caches and the batched cache
// in f32, f16 and bf16 (values exact in all three); plus the documented
// slot table, the batched layouts, views against numpy slices, every
// message, trace lines, and imports that refuse a state without changing
// anything.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "audio_test_util.h"
#include "framework/core/tensor_io.h"
#include "framework/debug/logging.h"
#include "framework/runtime/kv_cache.h"
#include "runtime_test_util.h"
#include "table_fn.h"

namespace test_runtime_kv_cache {

using namespace engine::core;
using namespace engine::runtime;
using audio_test::error_message;

namespace {

// The remainder is 0 to 199, so results run from -50 to 49.5 in steps of 0.5. Doubled, each is a
// whole number no larger than 100 in size, which fits the 8 significant bits of bf16. For example
// gen(0, 1, 0, 0, 0) is 17 / 2 - 50 = -41.5. The arguments must not be negative, because % would
// then give a negative remainder and break the lower bound.
float gen(int seed, int64_t p, int64_t e, int64_t layer, int kv) {
    return static_cast<float>((seed * 131 + p * 17 + e * 7 + layer * 29 + kv * 53) % 200) / 2.0f - 50.0f;
}

// Doubling turns the half steps of gen into whole numbers, so the text does not depend on float
// formatting: -41.5 prints as -83. The cast would cut off anything finer than a half. An empty
// vector gives an empty string, so an empty cache still prints its K and V lines with the layer
// number alone.
std::string fmt(const std::vector<float> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + std::to_string(static_cast<int>(v[i] * 2));
    return s;
}

// Formats the per-row counts and ends of a batched state. Empty vectors leave nothing on either
// side of the bar in the E line.
std::string fmt_i(const std::vector<int64_t> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + std::to_string(v[i]);
    return s;
}

// Cache tensors of one type: logical [1, steps, heads, head_dim] per layer
// (batched: [batch, steps, row_elems]).
struct CacheTensors {
    runtime_test::CpuTensors c{32 << 20};
    std::vector<TensorValue> keys, values;
    // The tensors are first declared in the build context, then allocated together, and only then
    // written. A write before c.alloc() would have no storage to go to.
    CacheTensors(int layers, dade_type type, const TensorShape & shape) {
        for (int l = 0; l < layers; l++) {
            keys.push_back(make_tensor(c.build, type, shape));
            values.push_back(make_tensor(c.build, type, shape));
        }
        c.alloc();
        // Known zeros matter because write_slots reads a whole tensor back and rewrites it, so
        // slots that were not yet filled must have defined contents.
        for (auto * vs : {&keys, &values})
            for (auto & v : *vs) write_tensor_float(v, std::vector<float>(v.shape.num_elements(), 0.0f));
    }
};

// Writes rows into a cache tensor as a decode graph would, slot by slot.
void write_slots(const TensorValue & v, const std::vector<std::pair<int64_t, std::vector<float>>> & rows) {
    // Each pair holds an element offset, not a step number, and the data to place there; callers
    // multiply the slot by the step width. The read, patch and rewrite of the whole tensor lets
    // one routine serve f32, f16 and bf16. Nothing checks the range, so offset plus data size must
    // stay within the tensor. Later pairs overwrite earlier ones.
    std::vector<float> whole = read_tensor_float(v.tensor);
    for (const auto & [start, data] : rows) std::copy(data.begin(), data.end(), whole.begin() + start);
    write_tensor_float(v, whole);
}

// One step of one layer, with kv 0 for keys and 1 for values. The width is step_elems for the
// single cache and row_elems for the batched one.
std::vector<float> row(int seed, int64_t p, int64_t width, int64_t layer, int kv) {
    std::vector<float> r(width);
    for (int64_t e = 0; e < width; e++) r[e] = gen(seed, p, e, layer, kv);
    return r;
}

// The scratch directory must outlive the command that reads ops.txt, which holds here because the
// result is built before dir is destroyed. The returned text is compared byte for byte with what a
// test collected, so both sides must agree on spaces and line ends.
std::string run_model(const std::string & script) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "ops.txt", script);
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_TESTS_DIR + "/kv_cache_model.py " +
                                   (dir / "ops.txt").string());
}

struct TypeCase {
    const char * name;
    dade_type type;
    // A cache refuses f16 or bf16 tensors unless its options permit that type, so each type
    // travels with the options it needs.
    TransformerKVCacheOptions options;
};

// The positional options are the f16 permission, the bf16 permission, ring mode and pinned steps.
// f32 needs no permission. The single-cache runs overwrite the last two, while the batched test
// passes the options on as they stand.
const TypeCase kTypes[] = {
    {"f32", DADE_TYPE_F32, {}},
    {"f16", DADE_TYPE_F16, {true, false, false, 0}},
    {"bf16", DADE_TYPE_BF16, {false, true, false, 0}},
};

// Drives a cache with 40 random steps while writing the same steps as script lines, then gives the
// script to the model and compares the exported text. The script holds seeds instead of values, so
// the model has to generate the same rows from them. The distributions may draw differently under
// another standard library, but the comparison still holds because the model follows the script,
// not the generator.
void single_cache_against_model(bool ring, int64_t pinned, dade_type type, TransformerKVCacheOptions options,
                                unsigned seed) {
    // Small sizes make ring wraps and full caches frequent within 40 steps. A step is 2 x 3 = 6
    // elements.
    const int64_t cs = 8, heads = 2, hd = 3, se = heads * hd, nl = 3;
    options.ring_mode = ring;
    options.ring_pinned_steps = pinned;
    CacheTensors t(nl, type, TensorShape::from_dims({1, cs, heads, hd}));
    TransformerKVCache cache(cs, se, t.keys, t.values, options);
    std::mt19937 rng(seed);
    // The header gives the mode, pinned steps, capacity, step width and layer count; a ring with
    // two pinned steps starts with "single 1 2 8 6 3".
    std::string script = "single " + std::to_string(ring) + " " + std::to_string(pinned) + " " + std::to_string(cs) +
                         " " + std::to_string(se) + " " + std::to_string(nl) + "\n";
    std::string got;
    for (int step = 0; step < 40; step++) {
        // Of ten equally likely kinds, 0 to 4 append, 5 retains, 6 imports and 7 to 9 export. The
        // seed s is drawn for each step, including those that have no use for it.
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        const int s = std::uniform_int_distribution<int>(0, 999)(rng);
        if (kind < 5) {
            // A linear cache may take only what is left, since going past capacity throws. A ring
            // has no such limit; at most 5 steps, with at least 6 slots outside the pinned part,
            // keep one append from writing the same slot twice.
            const int64_t room = ring ? 5 : cs - cache.valid_steps();
            // A full linear cache skips the step before anything reaches the script, so cache and
            // model stay in step.
            if (room < 1) continue;
            const int64_t n = std::uniform_int_distribution<int64_t>(1, room)(rng);
            // In a ring valid_steps stops at the capacity while positions go on rising, so the
            // next position comes from current_end. Using valid_steps there would write to the
            // wrong slots after the first wrap.
            const int64_t start = ring ? cache.current_end() : cache.valid_steps();
            for (int64_t l = 0; l < nl; l++)
                for (int kv = 0; kv < 2; kv++) {
                    std::vector<std::pair<int64_t, std::vector<float>>> rows;
                    // The slot is turned into an element offset. With two pinned steps, position 8
                    // lands in slot 2 and so at offset 2 x 6 = 12.
                    for (int64_t k = 0; k < n; k++)
                        rows.push_back({cache.slot_for_position(start + k) * se, row(s, start + k, se, l, kv)});
                    write_slots(kv ? t.values[l] : t.keys[l], rows);
                }
            // The cache does not see the direct writes; this call makes them count. It follows the
            // writes to all layers, for keys and values, so the counters cover data that is
            // already in place.
            cache.advance_after_direct_append(n);
            script += "append " + std::to_string(n) + " " + std::to_string(s) + "\n";
        } else if (kind == 5) {
            // Both ends are included: 0 empties the cache and valid_steps keeps it whole. A larger
            // number would be refused.
            const int64_t n = std::uniform_int_distribution<int64_t>(0, cache.valid_steps())(rng);
            cache.retain_prefix(n);
            script += "retain " + std::to_string(n) + "\n";
        } else if (kind == 6) {
            const int64_t v = std::uniform_int_distribution<int64_t>(0, cs)(rng);
            // A ring state may end later than it has steps, as when older positions were dropped:
            // 5 steps with an end of 12. In linear mode the two are kept equal, which the append
            // branch relies on when it starts at valid_steps.
            const int64_t e = ring ? v + std::uniform_int_distribution<int64_t>(0, 9)(rng) : v;
            TransformerKVState st;
            st.current_end = e;
            for (int64_t l = 0; l < nl; l++) {
                KVLayerState ls;
                ls.valid_steps = v;
                // Steps are numbered from 0 within the state, whatever their position, and laid
                // end to end. Three steps give 18 keys and 18 values; none gives empty vectors,
                // which is a valid import.
                for (int64_t j = 0; j < v; j++) {
                    auto k = row(s, j, se, l, 0), w = row(s, j, se, l, 1);
                    ls.keys.insert(ls.keys.end(), k.begin(), k.end());
                    ls.values.insert(ls.values.end(), w.begin(), w.end());
                }
                st.layers.push_back(ls);
            }
            cache.import_state(st);
            script += "import " + std::to_string(v) + " " + std::to_string(e) + " " + std::to_string(s) + "\n";
        } else {
            // Exports are the steps that add to the compared text, so the effect of an append,
            // retain or import shows at the next export after it.
            const TransformerKVState st = cache.export_state();
            got += "E " + std::to_string(cache.valid_steps()) + " " + std::to_string(st.current_end) + "\n";
            for (int64_t l = 0; l < nl; l++) {
                // A failure here leaves this helper but not the test that called it, which goes on
                // with its next run.
                ASSERT_EQ(st.layers[l].valid_steps, cache.valid_steps());
                got += "K " + std::to_string(l) + " " + fmt(st.layers[l].keys) + "\n";
                got += "V " + std::to_string(l) + " " + fmt(st.layers[l].values) + "\n";
            }
            script += "export\n";
        }
    }
    // The script is printed on a mismatch, so a failing sequence can be replayed by hand.
    EXPECT_EQ(got, run_model(script)) << script;
}

}  // namespace

// Each type runs as a linear cache, as a ring with two pinned steps and as a ring with none, each
// with its own fixed seed.
TEST(AudioKVCacheModel, SingleRingAndLinearEqualNumpyModel) {
    for (const TypeCase & tc : kTypes) {
        SCOPED_TRACE(tc.name);
        single_cache_against_model(false, 0, tc.type, tc.options, 11);
        single_cache_against_model(true, 2, tc.type, tc.options, 12);
        single_cache_against_model(true, 0, tc.type, tc.options, 13);
    }
}

// Works like the single-cache run, with two import layouts and a reimport of an earlier export
// added. Kinds 0 to 2 append, 3 and 4 import uniformly, 5 and 6 import compactly, 7 reimports and
// 8 and 9 export.
TEST(AudioKVCacheModel, BatchedEqualsNumpyModel) {
    for (const TypeCase & tc : kTypes) {
        SCOPED_TRACE(tc.name);
        const int64_t cs = 6, bs = 3, re = 4, nl = 2;
        CacheTensors t(nl, tc.type, TensorShape::from_dims({bs, cs, re}));
        TransformerBatchedKVCache cache(cs, bs, re, t.keys, t.values, tc.options);
        std::mt19937 rng(21);
        std::string script = "batched " + std::to_string(cs) + " " + std::to_string(bs) + " " + std::to_string(re) +
                             " " + std::to_string(nl) + "\n";
        std::string got;
        // Holds the latest export for a later reimport. Until have_last is set, kind 7 falls
        // through to the export branch, so an undefined state is never imported.
        TransformerBatchedKVState last;
        bool have_last = false;
        for (int step = 0; step < 40; step++) {
            const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
            const int s = std::uniform_int_distribution<int>(0, 999)(rng);
            if (kind < 3) {
                const int64_t room = cs - cache.valid_steps();
                if (room < 1) continue;
                const int64_t n = std::uniform_int_distribution<int64_t>(1, room)(rng);
                // Batch rows share one append point, valid_steps, even when an earlier compact
                // import gave them different lengths.
                const int64_t v = cache.valid_steps();
                for (int64_t l = 0; l < nl; l++)
                    for (int kv = 0; kv < 2; kv++) {
                        std::vector<std::pair<int64_t, std::vector<float>>> rows;
                        // Batch row b begins at step b * cs of the tensor. With b = 1, v = 2 and k
                        // = 0 the offset is (6 + 2) x 4 = 32. The position given to row counts
                        // each batch row's steps from b * 1000.
                        for (int64_t b = 0; b < bs; b++)
                            for (int64_t k = 0; k < n; k++)
                                rows.push_back({(b * cs + v + k) * re, row(s, b * 1000 + v + k, re, l, kv)});
                        write_slots(kv ? t.values[l] : t.keys[l], rows);
                    }
                cache.advance_after_direct_append(n);
                script += "append " + std::to_string(n) + " " + std::to_string(s) + "\n";
            } else if (kind < 5) {
                const int64_t c = std::uniform_int_distribution<int64_t>(0, cs)(rng);
                // Leaving the per-row lists empty selects the uniform layout, in which each layer
                // holds batch x steps x row_elems values: 3 x 2 x 4 = 24 for c = 2. The end is one
                // more than the count, so mixing up the two would show in the E line.
                TransformerBatchedKVState st;
                st.batch_size = bs;
                st.current_end = c + 1;
                for (int64_t l = 0; l < nl; l++) {
                    BatchedKVLayerState ls;
                    ls.valid_steps = c;
                    for (int64_t b = 0; b < bs; b++)
                        for (int64_t j = 0; j < c; j++) {
                            auto k = row(s, b * 1000 + j, re, l, 0), w = row(s, b * 1000 + j, re, l, 1);
                            ls.keys.insert(ls.keys.end(), k.begin(), k.end());
                            ls.values.insert(ls.values.end(), w.begin(), w.end());
                        }
                    st.layers.push_back(ls);
                }
                cache.import_state(st);
                script += "bimport_uniform " + std::to_string(c) + " " + std::to_string(c + 1) + " " + std::to_string(s) + "\n";
            } else if (kind < 7) {
                // Filling the per-row lists selects the compact layout: rows of different lengths
                // packed one after another without padding. Counts of 2, 0 and 5 give 7 steps, or
                // 28 values. The layer's own valid_steps keeps its default here.
                TransformerBatchedKVState st;
                st.batch_size = bs;
                std::string counts;
                for (int64_t b = 0; b < bs; b++) {
                    const int64_t n = std::uniform_int_distribution<int64_t>(0, cs)(rng);
                    st.valid_steps_by_batch.push_back(n);
                    // The ends are n + 2 and are not written to the script, so the model has to
                    // derive them from the counts.
                    st.current_end_by_batch.push_back(n + 2);
                    counts += " " + std::to_string(n);
                }
                for (int64_t l = 0; l < nl; l++) {
                    BatchedKVLayerState ls;
                    for (int64_t b = 0; b < bs; b++)
                        for (int64_t j = 0; j < st.valid_steps_by_batch[b]; j++) {
                            auto k = row(s, b * 1000 + j, re, l, 0), w = row(s, b * 1000 + j, re, l, 1);
                            ls.keys.insert(ls.keys.end(), k.begin(), k.end());
                            ls.values.insert(ls.values.end(), w.begin(), w.end());
                        }
                    st.layers.push_back(ls);
                }
                cache.import_state(st);
                script += "bimport_compact " + std::to_string(s) + counts + "\n";
            } else if (kind == 7 && have_last) {
                // The saved export may be older than the current contents, in which case this
                // takes the cache back to it. The script line needs no arguments because the model
                // keeps its own latest export.
                cache.import_state(last);
                script += "reimport\n";
            } else {
                last = cache.export_state();
                have_last = true;
                // The line holds the shared count and end, then the per-row counts and the per-row
                // ends on either side of a bar.
                got += "E " + std::to_string(cache.valid_steps()) + " " + std::to_string(last.current_end) + " " +
                       fmt_i(last.valid_steps_by_batch) + " | " + fmt_i(last.current_end_by_batch) + "\n";
                for (int64_t l = 0; l < nl; l++) {
                    got += "K " + std::to_string(l) + " " + fmt(last.layers[l].keys) + "\n";
                    got += "V " + std::to_string(l) + " " + fmt(last.layers[l].values) + "\n";
                }
                script += "export\n";
            }
        }
        EXPECT_EQ(got, run_model(script)) << script;
    }
}

TEST(AudioKVCache, RingSlotTableAndTenAppendExport) {
    CacheTensors t(1, DADE_TYPE_F32, TensorShape::from_dims({1, 8, 1, 2}));
    TransformerKVCacheOptions o;
    o.ring_mode = true;
    o.ring_pinned_steps = 2;
    TransformerKVCache cache(8, 2, t.keys, t.values, o);
    // Pairs of position and slot. Positions below 2 are pinned to their own slot; later ones cycle
    // through the other six as 2 + (p - 2) % 6. Position 13 gives 2 + 11 % 6 = 7, and 14 wraps to
    // 2.
    const int64_t table[][2] = {{0, 0}, {1, 1}, {2, 2}, {5, 5}, {7, 7}, {8, 2}, {13, 7}, {14, 2}};
    for (const auto & r : table) EXPECT_EQ(cache.slot_for_position(r[0]), r[1]) << r[0];
    // Ten single-step appends, each step's key holding its position.
    for (int64_t p = 0; p < 10; p++) {
        // A step has two elements, so the offset is the slot times 2. The slot must be asked for,
        // not assumed to be p: positions 8 and 9 go to slots 2 and 3.
        write_slots(t.keys[0], {{cache.slot_for_position(p) * 2, {float(p), float(p) + 0.5f}}});
        cache.advance_after_direct_append(1);
    }
    // The count stops at the capacity, while the end goes on counting positions.
    EXPECT_EQ(cache.valid_steps(), 8);
    EXPECT_EQ(cache.current_end(), 10);
    const auto st = cache.export_state();
    // An export is in position order, not slot order: the pinned 0 and 1, then the last six
    // positions, 4 to 9. Positions 2 and 3 are gone because 8 and 9 took their slots.
    EXPECT_EQ(st.layers[0].keys, (std::vector<float>{0, 0.5f, 1, 1.5f, 4, 4.5f, 5, 5.5f, 6, 6.5f, 7, 7.5f, 8, 8.5f, 9, 9.5f}));
    // Storage order: slots 0..7 hold positions 0, 1, 8, 9, 4, 5, 6, 7.
    const auto raw = read_tensor_f32(t.keys[0].tensor);
    EXPECT_EQ(raw[4], 8.0f);
    EXPECT_EQ(raw[6], 9.0f);
    // Clearing resets both counters and also zeroes the storage of 8 x 2 elements.
    cache.clear_on_backend();
    EXPECT_EQ(cache.valid_steps(), 0);
    EXPECT_EQ(cache.current_end(), 0);
    EXPECT_EQ(read_tensor_f32(t.keys[0].tensor), std::vector<float>(16, 0.0f));
}

TEST(AudioKVCache, Messages) {
    CacheTensors t(2, DADE_TYPE_F32, TensorShape::from_dims({1, 8, 1, 2}));
    CacheTensors h(1, DADE_TYPE_F16, TensorShape::from_dims({1, 8, 1, 2}));
    TransformerKVCache lin(8, 2, t.keys, t.values);
    // Six of eight steps are in use, so appending 3 is one too many and so is retaining 7. No data
    // is needed, since the call moves only the counters.
    lin.advance_after_direct_append(6);
    TransformerKVCacheOptions ring8;
    ring8.ring_mode = true;
    ring8.ring_pinned_steps = 8;
    TransformerKVCacheOptions only_bf16;
    only_bf16.allow_bf16 = true;
    TransformerKVCacheOptions ring_neg;
    ring_neg.ring_mode = true;
    ring_neg.ring_pinned_steps = -1;
    TransformerKVCacheOptions ring0;
    ring0.ring_mode = true;
    auto one_key = std::vector<TensorValue>{t.keys[0]};
    TransformerKVState bad_layers;
    bad_layers.layers.resize(1);
    // Layer 0 claims 9 steps and layer 1 none, and both are empty, so this state breaks several
    // rules at once. The expected message fixes the order: capacity is checked before consistency
    // and sizes.
    TransformerKVState too_many;
    too_many.layers.resize(2);
    too_many.layers[0].valid_steps = 9;
    TransformerKVState inconsistent;
    // Each layer is sound by itself, with 3 x 2 and 4 x 2 values; only the comparison between
    // layers fails.
    inconsistent.layers = {KVLayerState{3, std::vector<float>(6), std::vector<float>(6)},
                           KVLayerState{4, std::vector<float>(8), std::vector<float>(8)}};
    TransformerKVState kv_sizes;
    // Layer 0 is valid and the fault sits in layer 1, in this state and the next. A cache that
    // wrote layers while checking them would have changed layer 0 before it threw.
    kv_sizes.layers = {KVLayerState{1, std::vector<float>(2), std::vector<float>(2)},
                       KVLayerState{1, std::vector<float>(2), std::vector<float>(3)}};
    TransformerKVState wrong_size;
    // Keys and values agree at 3 each, which passes the equal-size check, but one step needs 2.
    wrong_size.layers = {KVLayerState{1, std::vector<float>(2), std::vector<float>(2)},
                         KVLayerState{1, std::vector<float>(3), std::vector<float>(3)}};
    struct Case {
        const char * name;
        // The call that has to throw. The lambdas hold references to the locals above, so the
        // table must not outlive this test.
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    const Case cases[] = {
        {"step_elems", [&] { TransformerKVCache(8, 0, t.keys, t.values); }, "TransformerKVCache requires positive step_elems"},
        {"ring capacity", [&] { TransformerKVCache(0, 2, t.keys, t.values, ring0); },
         "TransformerKVCache ring_mode requires positive cache_steps"},
        {"pinned 8 of 8", [&] { TransformerKVCache(8, 2, t.keys, t.values, ring8); },
         "TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps"},
        {"pinned negative", [&] { TransformerKVCache(8, 2, t.keys, t.values, ring_neg); },
         "TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps"},
        {"layer counts", [&] { TransformerKVCache(8, 2, one_key, t.values); },
         "TransformerKVCache key/value layer counts must match"},
        {"f16 not allowed", [&] { TransformerKVCache(8, 2, h.keys, h.values); }, "TransformerKVCache requires f32 cache tensors"},
        {"f16 with only bf16", [&] { TransformerKVCache(8, 2, h.keys, h.values, only_bf16); },
         "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled"},
        {"negative position", [&] { lin.slot_for_position(-1); },
         "TransformerKVCache slot_for_position requires a non-negative position"},
        {"append past capacity", [&] { lin.advance_after_direct_append(3); },
         "TransformerKVCache direct append exceeds cache capacity"},
        {"retain too many", [&] { lin.retain_prefix(7); }, "TransformerKVCache prefix length exceeds current state"},
        {"retain negative", [&] { lin.retain_prefix(-1); }, "TransformerKVCache prefix length exceeds current state"},
        {"state layers", [&] { lin.import_state(bad_layers); },
         "TransformerKVCache state layer count does not match cache layer count"},
        {"state capacity", [&] { lin.import_state(too_many); },
         "TransformerKVCache state valid_steps exceeds cache capacity"},
        {"inconsistent", [&] { lin.import_state(inconsistent); },
         "TransformerKVCache requires consistent valid_steps across all layers"},
        {"kv sizes", [&] { lin.import_state(kv_sizes); }, "TransformerKVCache source key/value sizes must match"},
        {"size", [&] { lin.import_state(wrong_size); },
         "TransformerKVCache source tensors do not match valid_steps * step_elems"},
    };
    // The states to be refused carry zeros. Nonzero contents are written first, because a partial
    // import over a zeroed tensor could not be told from no import.
    write_slots(t.keys[0], {{0, {1, 2, 3, 4}}});
    const auto before = read_tensor_f32(t.keys[0].tensor);
    for (const Case & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
        // Failed imports and advances leave the cache as it was.
        EXPECT_EQ(lin.valid_steps(), 6) << c.name;
        EXPECT_EQ(lin.current_end(), 6) << c.name;
    }
    EXPECT_EQ(read_tensor_f32(t.keys[0].tensor), before);
    // The two layers have indices 0 and 1, so 2 is the first invalid one.
    EXPECT_THROW(lin.key_tensor(2), std::out_of_range);
    lin.retain_prefix(0);
    EXPECT_EQ(lin.valid_steps(), 0);
    EXPECT_EQ(lin.current_end(), 0);
    // A capacity of 0 is accepted outside ring mode.
    EXPECT_NO_THROW(TransformerKVCache(0, 2, t.keys, t.values));
}

TEST(AudioKVCache, BatchedLayoutsAndMessages) {
    const int64_t re = 4;
    // Two batch rows of three steps with four elements each, 24 elements in all.
    CacheTensors t(1, DADE_TYPE_F32, TensorShape::from_dims({2, 3, re}));
    TransformerBatchedKVCache cache(3, 2, re, t.keys, t.values);
    auto iota = [](size_t n, float base) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; i++) v[i] = base + float(i);
        return v;
    };
    TransformerBatchedKVState st;
    st.batch_size = 2;
    // The counts 2 and 3 make a compact source of 5 x 4 = 20 values. The shared count and end then
    // become the larger of each pair, 3 and 7.
    st.valid_steps_by_batch = {2, 3};
    st.current_end_by_batch = {5, 7};
    st.layers = {BatchedKVLayerState{0, iota(20, 0), iota(20, 100)}};
    cache.import_state(st);
    EXPECT_EQ(cache.valid_steps(), 3);
    EXPECT_EQ(cache.current_end(), 7);
    // Row 0: steps 0-1 from values 0-7, its third step zero; row 1 from 8-19.
    std::vector<float> want = iota(8, 0);
    // Row 0 fills 8 of its 12 elements; the padding keeps row 1 at element 12, where the tensor
    // has it.
    want.resize(12, 0.0f);
    const auto r1 = iota(12, 8);
    want.insert(want.end(), r1.begin(), r1.end());
    EXPECT_EQ(read_tensor_f32(t.keys[0].tensor), want);
    const auto ex = cache.export_state();
    EXPECT_EQ(ex.layers[0].keys, want);  // uniform layout, 2 x 3 x 4 values
    EXPECT_EQ(ex.valid_steps_by_batch, (std::vector<int64_t>{2, 3}));

    // The export imports back to the same contents (it is read in the
    // uniform layout because it has the uniform size).
    CacheTensors t2(1, DADE_TYPE_F32, TensorShape::from_dims({2, 3, re}));
    TransformerBatchedKVCache again(3, 2, re, t2.keys, t2.values);
    // The state has 24 values while its counts add up to 20, so the per-row lists alone do not
    // decide the layout. They are still taken over, as the ends below show.
    again.import_state(ex);
    EXPECT_EQ(read_tensor_f32(t2.keys[0].tensor), want);
    EXPECT_EQ(again.export_state().layers[0].values, ex.layers[0].values);
    EXPECT_EQ(again.current_end_by_batch(), (std::vector<int64_t>{5, 7}));
    // The cache is full at 3 of 3 steps: an append of 0 is accepted and an append of 1 is not.
    again.advance_after_direct_append(0);
    EXPECT_EQ(error_message([&] { again.advance_after_direct_append(1); }),
              "TransformerBatchedKVCache direct append exceeds cache capacity");

    // The variants below each spoil one part of the good compact state. Sizes 21 and 19 sit on
    // either side of the 20 the counts call for; growing to 24 would instead turn the source into
    // a valid uniform one.
    TransformerBatchedKVState trailing = st;
    trailing.layers[0].keys.resize(21);
    trailing.layers[0].values.resize(21);
    TransformerBatchedKVState short_src = st;
    short_src.layers[0].keys.resize(19);
    short_src.layers[0].values.resize(19);
    // Keys have the right 20 values and values have 19, so both vectors must be checked, not just
    // the keys.
    TransformerBatchedKVState kv_mismatch = st;
    kv_mismatch.layers[0].values.resize(19);
    TransformerBatchedKVState bad_batch = st;
    bad_batch.batch_size = 3;
    TransformerBatchedKVState bad_vbb = st;
    bad_vbb.valid_steps_by_batch = {1};
    TransformerBatchedKVState bad_ebb = st;
    bad_ebb.current_end_by_batch = {1, 2, 3};
    TransformerBatchedKVState neg_row = st;
    neg_row.valid_steps_by_batch = {-1, 3};
    TransformerBatchedKVState too_big = st;
    too_big.valid_steps_by_batch = {2, 4};
    TransformerBatchedKVState layers2 = st;
    layers2.layers.push_back(layers2.layers[0]);
    // Despite its name this state is valid: 2 rows x 2 steps x 4 elements = 16 values. It is
    // imported successfully at the end, and the copy below becomes invalid by losing one key.
    TransformerBatchedKVState uni_inconsistent;
    uni_inconsistent.batch_size = 2;
    uni_inconsistent.layers = {BatchedKVLayerState{2, iota(16, 0), iota(16, 0)}};
    TransformerBatchedKVState uni_size = uni_inconsistent;
    uni_size.layers[0].keys.resize(15);
    struct Case {
        const char * name;
        // Points at the states above instead of copying them; they live until the end of the test.
        const TransformerBatchedKVState * state;
        std::string message;
    };
    const Case cases[] = {
        {"trailing", &trailing, "TransformerBatchedKVCache compact source tensor has trailing values"},
        {"short", &short_src, "TransformerBatchedKVCache compact source tensor size mismatch"},
        {"kv mismatch", &kv_mismatch, "TransformerBatchedKVCache compact source tensor size mismatch"},
        {"batch", &bad_batch, "TransformerBatchedKVCache state batch size does not match cache batch size"},
        {"vbb", &bad_vbb, "TransformerBatchedKVCache valid_steps_by_batch size mismatch"},
        {"ebb", &bad_ebb, "TransformerBatchedKVCache current_end_by_batch size mismatch"},
        {"negative row", &neg_row, "TransformerBatchedKVCache row valid_steps is invalid"},
        {"capacity", &too_big, "TransformerBatchedKVCache state valid_steps exceeds cache capacity"},
        {"layers", &layers2, "TransformerBatchedKVCache state layer count does not match cache layer count"},
        {"uniform size", &uni_size,
         "TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems"},
    };
    // The imports run against the cache that already holds the exported contents, so counts, ends
    // and data can be checked for change after each refusal.
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { again.import_state(*c.state); }), c.message) << c.name;
        EXPECT_EQ(again.valid_steps(), 3) << c.name;
        EXPECT_EQ(again.current_end(), 7) << c.name;
        EXPECT_EQ(again.valid_steps_by_batch(), (std::vector<int64_t>{2, 3})) << c.name;
        EXPECT_EQ(read_tensor_f32(t2.keys[0].tensor), want) << c.name;
    }
    // Uniform import: every row holds valid_steps steps.
    again.import_state(uni_inconsistent);
    EXPECT_EQ(again.valid_steps(), 2);
    // A uniform import drops the per-row counts left by the earlier compact one.
    EXPECT_TRUE(again.valid_steps_by_batch().empty());
    const auto u = read_tensor_f32(t2.keys[0].tensor);
    // The source packs 8 values per row, but a tensor row spans 12 elements. Row 0 ends at element
    // 7, elements 8 to 11 stay zero, and the source's ninth value goes to element 12.
    EXPECT_EQ(u[8 * 0 + 7], 7.0f);
    EXPECT_EQ(u[12], 8.0f);  // row 1 starts at element 1 x 3 x 4
    EXPECT_EQ(u[11], 0.0f);

    struct Ctor {
        const char * name;
        int64_t cs, bs, re;
        std::string message;
    };
    for (const Ctor & c : {Ctor{"steps", 0, 2, 4, "TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems"},
                           Ctor{"batch", 3, -1, 4, "TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems"}}) {
        EXPECT_EQ(error_message([&] { TransformerBatchedKVCache(c.cs, c.bs, c.re, t.keys, t.values); }), c.message) << c.name;
    }
    // One key layer against an empty list of value layers.
    EXPECT_EQ(error_message([&] { TransformerBatchedKVCache(3, 2, 4, t.keys, {}); }),
              "TransformerBatchedKVCache key/value layer counts must match");
}

TEST(AudioKVCache, ViewsEqualNumpySlices) {
    const int64_t cs = 8, heads = 2, hd = 3;
    CacheTensors t(1, DADE_TYPE_F32, TensorShape::from_dims({1, cs, heads, hd}));
    std::vector<float> v(cs * heads * hd);
    for (size_t i = 0; i < v.size(); i++) v[i] = float(i) * 0.5f;
    write_tensor_f32(t.keys[0], v);
    dade_init_params p = {1 << 20, nullptr, true};
    dade_context * vctx = dade_init(p);
    ModuleBuildContext b{vctx, "views", BackendType::cpu};
    // Start 3 and length 4 select steps 3 to 6. The view lives in its own context and must be
    // initialised on the backend before it can be read.
    TensorValue view = view_transformer_kv_cache_steps(b, t.keys[0], 3, 4, heads, hd, "decoder.k", DADE_TYPE_F32);
    EXPECT_EQ(view.shape.to_string(), "[1, 4, 2, 3]");
    dade_backend_view_init(view.tensor);
    // A tolerance of 0 is fair because multiples of 0.5 are exact in f32.
    runtime_test::expect_close(read_tensor_f32(view.tensor),
                               runtime_test::numpy_values("a=np.arange(48,dtype=np.float32).reshape(1,8,2,3)*0.5\n"
                                                          "r=a[:,3:7]"),
                               0.0);
    // Steps 5 to 8 would run one past the last step, 7. The messages begin with the name the
    // caller passed. A negative start and a length of 0 are refused in the same way.
    EXPECT_EQ(error_message([&] { view_transformer_kv_cache_steps(b, t.keys[0], 5, 4, heads, hd, "decoder.k", DADE_TYPE_F32); }),
              "decoder.k cache view range is invalid");
    EXPECT_EQ(error_message([&] { view_transformer_kv_cache_steps(b, t.keys[0], -1, 2, heads, hd, "x", DADE_TYPE_F32); }),
              "x cache view range is invalid");
    EXPECT_EQ(error_message([&] { view_transformer_kv_cache_steps(b, t.keys[0], 0, 0, heads, hd, "x", DADE_TYPE_F32); }),
              "x cache view range is invalid");
    dade_free(vctx);
}

TEST(AudioKVCache, TraceLogState) {
    using namespace engine::debug;
    CacheTensors t(2, DADE_TYPE_F32, TensorShape::from_dims({1, 4, 1, 2}));
    TransformerKVCache cache(4, 2, t.keys, t.values);
    write_slots(t.keys[0], {{0, {1, 2, 3, 4}}});
    write_slots(t.keys[1], {{0, {5, 6, 7, 8}}});
    audio_test::ScratchDir dir;
    const std::string path = (dir / "trace.log").string();
    cache.trace_log_state("dec", 1, 2);  // off: nothing, nothing read
    configure_logging(LoggingConfig{true, path});
    // With no valid steps this writes just the current_end line. The call after the advance adds
    // one line for the first layer and one for the last, which makes four in the file.
    cache.trace_log_state("dec", 1, 2);
    cache.advance_after_direct_append(2);
    cache.trace_log_state("dec", 1, 2);
    // The logging setup is shared by the whole process, so it is reset before the file is read and
    // before other tests run.
    reset_logging();
    const auto lines = audio_test::split_lines(audio_test::read_bytes(path));
    // A hard assertion, because the checks below index up to lines[3].
    ASSERT_EQ(lines.size(), 4u);
    // Cuts the log prefix at the first "] ". The shape field contains the same two characters, so
    // searching from the end would cut too much.
    auto body = [](const std::string & l) { return l.substr(l.find("] ") + 2); };
    EXPECT_EQ(body(lines[0]), "dec.current_end 0");
    EXPECT_EQ(body(lines[1]), "dec.current_end 2");
    // The shape is 1 x 2 valid steps x 1 head x 2, so 4 of the tensor's 8 elements are reported,
    // each as index and value.
    EXPECT_EQ(body(lines[2]), "dec.layer0.key shape=[1,2,1,2] size=4 samples=[0:1,1:2,2:3,3:4]");
    EXPECT_EQ(body(lines[3]), "dec.layer_last.key shape=[1,2,1,2] size=4 samples=[0:5,1:6,2:7,3:8]");
}

}  // namespace test_runtime_kv_cache
