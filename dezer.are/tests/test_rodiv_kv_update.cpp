// Cache updates: the K shift and the stream copies, run through update
// contexts against a stand-in for the inference context over the CPU
// backend.
//
// The shift is checked against keys rotated in double precision by a plain
// RoPE loop written here: keys stored rotated at positions p must, after
// seq_add and the update, equal keys rotated at their new positions, within
// the rounding of the cache type (for q8_0, within the error of storing the
// keys fresh at the new positions). Stream copies are checked byte for byte.
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_context.h"
#include "rodiv_test_io.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace test_rodiv_kv_update {

namespace {

using rodiv_test::StandInContext;
using rodiv_test::UbatchBuilder;

constexpr double k_freq_base = 10000.0;

// n_layer attention layers of 2 KV heads of size head, with RoPE of the
// given type over n_rot channels (the tail of each head when n_rot < head).
struct Model : rodiv_test::rodiv_model_test_rodiv {
    explicit Model(uint32_t n_layer = 2, uint32_t head = 64, uint32_t n_rot = 64,
                   int32_t rope_type = RODIV_ROPE_TYPE_NEOX) :
        rodiv_test::rodiv_model_test_rodiv(rodiv_model_default_params()) {
        hparams.n_layer_all   = n_layer;
        hparams.n_embd_head_k = hparams.n_embd_head_k_swa = head;
        hparams.n_embd_head_v = hparams.n_embd_head_v_swa = head;
        hparams.n_rot = hparams.n_rot_swa = n_rot;
        hparams.rope_type = rope_type;
        if (n_rot < head) {
            hparams.n_lora_kv = 16;  // rotates the tail of each head
        }
        for (uint32_t il = 0; il < n_layer; ++il) {
            hparams.n_head_kv_arr[il] = 2;
        }
        layers.resize(n_layer);
    }

    // Keys scaled per channel after RoPE, when set.
    dade_tensor * post_scale = nullptr;

    rodiv_rope_params get_rope_params(const rodiv_cparams & cparams, int il) const override {
        rodiv_rope_params p = rodiv_model_test_rodiv::get_rope_params(cparams, il);
        p.post_rope_scale   = post_scale;
        return p;
    }
};

struct CacheOpts {
    dade_type type_k  = DADE_TYPE_F32;
    bool      unified = false;
    uint32_t  kv_size = 16;
    uint32_t  n_seq   = 2;
};

std::unique_ptr<rodiv_kv_cache> make_cache(const Model & m, const CacheOpts & o) {
    return std::make_unique<rodiv_kv_cache>(m, false, m.hparams, o.type_k, DADE_TYPE_F16, false, false, o.unified,
                                            o.kv_size, o.n_seq, 0, RODIV_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
}

void place(rodiv_kv_cache & kv, const rodiv_ubatch & ub) {
    auto slot = kv.find_slot(ub);
    ASSERT_FALSE(slot.empty());
    kv.apply_ubatch(slot, ub);
}

// Runs the cache's update context the way the inference context does.
rodiv_memory_status run_update(rodiv_kv_cache & kv, StandInContext & sc) {
    auto ctx = kv.init_update(sc.handle(), false);
    const rodiv_memory_status st = ctx->get_status();
    if (st == RODIV_MEMORY_STATUS_SUCCESS) {
        EXPECT_TRUE(ctx->apply());
    }
    return st;
}

void set_context_params(StandInContext & sc) {
    sc.cparams.rope_freq_base   = (float) k_freq_base;
    sc.cparams.rope_freq_scale  = 1.0f;
    sc.cparams.yarn_ext_factor  = 0.0f;
    sc.cparams.yarn_attn_factor = 1.0f;
    sc.cparams.n_ctx_orig_yarn  = 4096;
}

// RoPE in double: rotates channels [off, off + n_rot) of one head by the
// angles of position p, adjacent pairs (normal) or halves (NEOX); pair i's
// frequency is divided by ff[i] when ff is given.
void rope_ref(double * x, int n_rot, int off, int mode, double p, const float * ff) {
    for (int i = 0; i < n_rot / 2; ++i) {
        const double theta = p * std::pow(k_freq_base, -2.0 * i / n_rot) / (ff ? ff[i] : 1.0);
        const int    a     = off + (mode == RODIV_ROPE_TYPE_NEOX ? i : 2 * i);
        const int    b     = off + (mode == RODIV_ROPE_TYPE_NEOX ? i + n_rot / 2 : 2 * i + 1);
        const double x0 = x[a], x1 = x[b];
        x[a] = x0 * std::cos(theta) - x1 * std::sin(theta);
        x[b] = x0 * std::sin(theta) + x1 * std::cos(theta);
    }
}

// Block-diagonal product with the n x n matrix h (row-major), per row of n.
std::vector<float> rotate(const std::vector<float> & x, const std::vector<float> & h, int64_t n) {
    std::vector<float> y(x.size());
    for (size_t r = 0; r < x.size(); r += n) {
        for (int64_t i = 0; i < n; ++i) {
            double s = 0;
            for (int64_t k = 0; k < n; ++k) {
                s += (double) h[k * n + i] * x[r + k];
            }
            y[r + i] = (float) s;
        }
    }
    return y;
}

// A layer's whole K tensor as floats (in cache order), and back.
std::vector<float> read_k(const dade_tensor * k) {
    std::vector<uint8_t> raw(dade_nbytes(k));
    dade_backend_tensor_get(k, raw.data(), 0, raw.size());
    std::vector<float> out(dade_nelements(k));
    const auto * tt = dade_get_type_traits(k->type);
    if (k->type == DADE_TYPE_F32) {
        memcpy(out.data(), raw.data(), raw.size());
    } else {
        tt->to_float(raw.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

void write_k(dade_tensor * k, const std::vector<float> & vals) {
    std::vector<uint8_t> raw(dade_nbytes(k));
    if (k->type == DADE_TYPE_F32) {
        memcpy(raw.data(), vals.data(), raw.size());
    } else {
        dade_get_type_traits(k->type)->from_float_ref(vals.data(), raw.data(), (int64_t) vals.size());
    }
    dade_backend_tensor_set(k, raw.data(), 0, raw.size());
}

std::vector<float> roundtrip(dade_type type, const std::vector<float> & vals) {
    if (type == DADE_TYPE_F32) {
        return vals;
    }
    std::vector<uint8_t> raw(dade_row_size(type, (int64_t) vals.size()));
    std::vector<float>   out(vals.size());
    dade_get_type_traits(type)->from_float_ref(vals.data(), raw.data(), (int64_t) vals.size());
    dade_get_type_traits(type)->to_float(raw.data(), out.data(), (int64_t) vals.size());
    return out;
}

// -- the K shift --

struct ShiftCase {
    const char * name;
    dade_type    type_k;
    uint32_t     n_rot;
    int32_t      rope_type;
    bool         post_scale;
    bool         freq_factors;
    double       rel_tol;  // 0: the error of storing fresh keys (times 3)
};

class KvShift : public ::testing::TestWithParam<ShiftCase> {};

// Sequence 0 at positions 3-12 in stream 0 and sequence 1 at 0-5 in stream
// 1; seq_add moves the positions 6 and later of sequence 0 by +5, so one
// stream holds cells shifted by 5 beside cells shifted by 0, and the other
// stream none.
TEST_P(KvShift, StoredKeysMoveToTheirNewPositions) {
    const ShiftCase & tc = GetParam();
    const int         head = 64;
    Model             m(2, head, tc.n_rot, tc.rope_type);
    const int         off = head - (int) tc.n_rot;

    dade_context *        sctx = nullptr;
    dade_backend_buffer_t sbuf = nullptr;
    std::vector<float>    scale(head);
    for (int i = 0; i < head; ++i) {
        scale[i] = 0.5f + 0.03f * i;
    }
    std::vector<float> ff(tc.n_rot / 2);
    for (size_t i = 0; i < ff.size(); ++i) {
        ff[i] = 1.0f + 3.0f * (float) i / (float) ff.size();
    }
    if (tc.post_scale || tc.freq_factors) {
        dade_init_params ip = { dade_tensor_overhead() * 2, nullptr, true };
        sctx                = dade_init(ip);
        dade_tensor * fft   = dade_new_tensor_1d(sctx, DADE_TYPE_F32, (int64_t) ff.size());
        m.post_scale        = dade_new_tensor_1d(sctx, DADE_TYPE_F32, head);
        sbuf                = dade_backend_alloc_ctx_tensors_from_buft(sctx, dade_backend_cpu_buffer_type());
        dade_backend_tensor_set(m.post_scale, scale.data(), 0, head * sizeof(float));
        dade_backend_tensor_set(fft, ff.data(), 0, ff.size() * sizeof(float));
        if (!tc.post_scale) {
            m.post_scale = nullptr;
        }
        if (tc.freq_factors) {
            for (auto & l : m.layers) {
                l.rope_freqs = fft;
            }
        }
    }

    CacheOpts o;
    o.type_k = tc.type_k;
    auto kv  = make_cache(m, o);
    StandInContext sc;
    set_context_params(sc);

    place(*kv, UbatchBuilder().range(3, 13, { 0 }).build());
    place(*kv, UbatchBuilder().range(0, 6, { 1 }).build());

    const uint32_t kv_size = kv->get_size();
    const int      n_heads = 2;
    const int64_t  n_cells = (int64_t) kv_size * 2;

    std::mt19937                          rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    // Raw (unrotated) keys per layer; the cache stores them rotated at each
    // cell's position (empty cells hold raw keys, shifted by 0).
    auto rotated_at = [&](const std::vector<float> & raw, const std::vector<double> & pos) {
        std::vector<float> out(raw.size());
        for (int64_t c = 0; c < n_cells; ++c) {
            for (int h = 0; h < n_heads; ++h) {
                std::vector<double> x(head);
                const size_t        base = (size_t) (c * n_heads + h) * head;
                for (int i = 0; i < head; ++i) {
                    x[i] = raw[base + i];
                }
                rope_ref(x.data(), (int) tc.n_rot, off, tc.rope_type, pos[c], tc.freq_factors ? ff.data() : nullptr);
                for (int i = 0; i < head; ++i) {
                    out[base + i] = (float) (x[i] * (tc.post_scale ? scale[i] : 1.0f));
                }
            }
        }
        return out;
    };
    auto cell_positions = [&]() {
        std::vector<double> pos(n_cells, 0.0);
        for (uint32_t s = 0; s < 2; ++s) {
            const auto & c = kv->get_stream_cells(s);
            for (uint32_t i = 0; i < kv_size; ++i) {
                pos[s * kv_size + i] = c.is_empty(i) ? 0.0 : c.pos_get(i);
            }
        }
        return pos;
    };

    const auto &               layers = kv->get_layers();
    std::vector<std::vector<float>> raw(layers.size());
    const auto                      pos_before = cell_positions();
    for (size_t l = 0; l < layers.size(); ++l) {
        raw[l].resize(dade_nelements(layers[l].k));
        for (float & v : raw[l]) {
            v = dist(rng);
        }
        std::vector<float> stored = rotated_at(raw[l], pos_before);
        if (layers[l].k_rot) {
            stored = rotate(stored, kv->get_rot_matrices().at(layers[l].k_rot->ne[0]), layers[l].k_rot->ne[0]);
        }
        write_k(layers[l].k, stored);
    }

    kv->seq_add(0, 6, -1, 5);
    ASSERT_TRUE(kv->get_has_shift());
    const auto pos_after = cell_positions();
    EXPECT_EQ(pos_after[0], 3.0);
    EXPECT_EQ(pos_after[3], 11.0);  // position 6 moved to 11

    EXPECT_EQ(run_update(*kv, sc), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(sc.n_compute, 1);
    EXPECT_FALSE(kv->get_has_shift());
    EXPECT_EQ(kv->get_stream_cells(0).cell_shift(3), 0);

    for (size_t l = 0; l < layers.size(); ++l) {
        std::vector<float> got = read_k(layers[l].k);
        const std::vector<float> want = rotated_at(raw[l], pos_after);
        if (layers[l].k_rot) {
            const int64_t n = layers[l].k_rot->ne[0];
            got             = rotate(got, kv->get_rot_matrices().at(n), n);
        }
        double tol_abs = 0.0;
        if (tc.rel_tol == 0.0) {
            // The error of storing the expected keys fresh, as the graph would.
            std::vector<float> fresh = want;
            const int64_t      n     = layers[l].k_rot ? layers[l].k_rot->ne[0] : 0;
            if (n) {
                fresh = rotate(fresh, kv->get_rot_matrices().at(n), n);
            }
            fresh = roundtrip(tc.type_k, fresh);
            if (n) {
                fresh = rotate(fresh, kv->get_rot_matrices().at(n), n);
            }
            for (size_t i = 0; i < want.size(); ++i) {
                tol_abs = std::max(tol_abs, (double) std::fabs(fresh[i] - want[i]));
            }
            ASSERT_GT(tol_abs, 0.0);
            tol_abs *= 3.0;
        }
        size_t n_bad = 0;
        for (size_t i = 0; i < want.size() && n_bad < 5; ++i) {
            const double tol = tc.rel_tol > 0 ? tc.rel_tol * std::max(1.0, (double) std::fabs(want[i])) : tol_abs;
            if (std::fabs((double) got[i] - want[i]) > tol) {
                ADD_FAILURE() << "layer " << l << " element " << i << " (cell " << i / (head * n_heads)
                              << "): got " << got[i] << ", want " << want[i] << ", tolerance " << tol;
                ++n_bad;
            }
        }
    }

    if (sbuf) {
        dade_backend_buffer_free(sbuf);
        dade_free(sctx);
    }
}

// f16 keys: each value is within one f16 rounding of a value already a
// rounding away, so 2^-10 relative to the head's magnitude (<= sqrt(2) here).
INSTANTIATE_TEST_SUITE_P(
    Types, KvShift,
    ::testing::Values(ShiftCase{ "f32_neox", DADE_TYPE_F32, 64, RODIV_ROPE_TYPE_NEOX, false, false, 1e-5 },
                      ShiftCase{ "f32_normal_tail", DADE_TYPE_F32, 32, RODIV_ROPE_TYPE_NORM, false, false, 1e-5 },
                      ShiftCase{ "f32_post_scale", DADE_TYPE_F32, 64, RODIV_ROPE_TYPE_NORM, true, false, 1e-5 },
                      ShiftCase{ "f32_freq_factors", DADE_TYPE_F32, 64, RODIV_ROPE_TYPE_NEOX, false, true, 1e-5 },
                      ShiftCase{ "f16_neox", DADE_TYPE_F16, 64, RODIV_ROPE_TYPE_NEOX, false, false, 1.5 / 1024 },
                      ShiftCase{ "f16_neox_tail", DADE_TYPE_F16, 32, RODIV_ROPE_TYPE_NEOX, false, false, 1.5 / 1024 },
                      ShiftCase{ "q8_0_rotated", DADE_TYPE_Q8_0, 64, RODIV_ROPE_TYPE_NEOX, false, false, 0.0 },
                      ShiftCase{ "q8_0_rotated_tail", DADE_TYPE_Q8_0, 32, RODIV_ROPE_TYPE_NORM, false, false, 0.0 },
                      ShiftCase{ "q8_0_freq_factors", DADE_TYPE_Q8_0, 64, RODIV_ROPE_TYPE_NORM, false, true, 0.0 }),
    [](const ::testing::TestParamInfo<ShiftCase> & i) { return std::string(i.param.name); });

TEST(KvUpdate, Q8CacheIsRotated) {
    Model     m;
    CacheOpts o;
    o.type_k = DADE_TYPE_Q8_0;
    auto kv  = make_cache(m, o);
    ASSERT_NE(kv->get_layers()[0].k_rot, nullptr);
}

TEST(KvUpdate, NothingPendingIsNoUpdate) {
    Model          m;
    auto           kv = make_cache(m, {});
    StandInContext sc;
    place(*kv, UbatchBuilder().range(0, 4).build());
    EXPECT_EQ(kv->init_update(sc.handle(), false)->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
    EXPECT_FALSE(kv->update(sc.handle(), false, {}));
    EXPECT_EQ(sc.n_compute + sc.n_sync, 0);
}

TEST(KvUpdate, NoRopeClearsTheShiftsWithoutAGraph) {
    Model          m(2, 64, 64, RODIV_ROPE_TYPE_NONE);
    auto           kv = make_cache(m, {});
    StandInContext sc;
    place(*kv, UbatchBuilder().range(0, 4).build());
    kv->seq_add(0, 0, -1, 3);
    ASSERT_TRUE(kv->get_has_shift());
    EXPECT_FALSE(kv->update(sc.handle(), true, {}));
    EXPECT_FALSE(kv->get_has_shift());
    EXPECT_EQ(kv->get_stream_cells(0).cell_shift(0), 0);
    EXPECT_EQ(sc.n_compute, 0);
}

TEST(KvUpdate, FailedAllocationOrComputeKeepsThePendingShift) {
    Model m;
    auto  kv = make_cache(m, {});
    place(*kv, UbatchBuilder().range(0, 4).build());
    kv->seq_add(0, 0, -1, 5);

    {
        StandInContext sc;
        set_context_params(sc);
        sc.fail_allocations();
        EXPECT_EQ(run_update(*kv, sc), RODIV_MEMORY_STATUS_SUCCESS);  // apply reports no failure
        EXPECT_EQ(sc.n_compute, 0);
        EXPECT_TRUE(kv->get_has_shift());
        EXPECT_EQ(kv->get_stream_cells(0).cell_shift(2), 5);
    }
    {
        StandInContext sc;
        set_context_params(sc);
        sc.compute_status = DADE_STATUS_FAILED;
        EXPECT_FALSE(kv->update(sc.handle(), true, {}));
        EXPECT_EQ(sc.n_compute, 1);
        EXPECT_TRUE(kv->get_has_shift());
    }
    StandInContext sc;
    set_context_params(sc);
    EXPECT_EQ(run_update(*kv, sc), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_FALSE(kv->get_has_shift());
    EXPECT_EQ(kv->get_stream_cells(0).pos_get(2), 7);
}

TEST(KvUpdate, ShiftInputCoversEveryStream) {
    Model     m;
    CacheOpts o;
    o.kv_size = 4096;
    auto kv   = make_cache(m, o);
    place(*kv, UbatchBuilder().range(0, 2, { 1 }).build());
    kv->seq_add(1, 1, -1, 3);

    StandInContext sc;
    set_context_params(sc);
    sc.res.reset();
    kv->build_graph_shift(&sc.res, sc.handle());
    ASSERT_EQ(sc.res.inputs.size(), 1u);
    auto * inp = dynamic_cast<llm_graph_input_k_shift *>(sc.res.inputs[0].get());
    ASSERT_NE(inp, nullptr);
    EXPECT_EQ(inp->k_shift->type, DADE_TYPE_I32);
    EXPECT_EQ(dade_nelements(inp->k_shift), 8192);
    // One RoPE node per layer with RoPE.
    int n_rope = 0;
    for (int i = 0; i < dade_graph_n_nodes(sc.res.get_gf()); ++i) {
        n_rope += dade_graph_node(sc.res.get_gf(), i)->op == DADE_OP_ROPE;
    }
    EXPECT_EQ(n_rope, 2);

    std::vector<int32_t>  host(8192, -7);
    dade_init_params      ip  = { dade_tensor_overhead(), nullptr, true };
    dade_context *        ctx = dade_init(ip);
    dade_tensor *         t   = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 8192);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    kv->set_input_k_shift(t);
    dade_backend_tensor_get(t, host.data(), 0, host.size() * sizeof(int32_t));
    for (size_t i = 0; i < host.size(); ++i) {
        EXPECT_EQ(host[i], i == 4096 + 1 ? 3 : 0) << i;
    }
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

TEST(KvUpdate, CacheOverASourceLeavesTheWorkToTheSource) {
    Model m;
    auto  src = make_cache(m, {});
    auto  kv  = std::make_unique<rodiv_kv_cache>(m, false, m.hparams, DADE_TYPE_F32, DADE_TYPE_F16, false, false, false,
                                                16, 2, 0, RODIV_SWA_TYPE_NONE, src.get(), nullptr, nullptr);
    place(*src, UbatchBuilder().range(0, 4).build());
    src->seq_add(0, 0, -1, 2);
    StandInContext sc;
    EXPECT_TRUE(kv->update(sc.handle(), true, {}));
    EXPECT_TRUE(src->get_has_shift());
    EXPECT_EQ(sc.n_compute, 0);
}

using KvUpdateDeathTest = ::testing::Test;

TEST(KvUpdateDeathTest, ModelsThatCannotShiftAbort) {
    {
        Model m;
        m.arch  = LLM_ARCH_STEP35;
        auto kv = make_cache(m, {});
        StandInContext sc;
        EXPECT_DEATH(kv->update(sc.handle(), true, {}), "does not support K-shift");
    }
    {
        Model m(2, 64, 64, RODIV_ROPE_TYPE_MROPE);
        auto  kv = make_cache(m, {});
        StandInContext sc;
        EXPECT_DEATH(kv->update(sc.handle(), true, {}), "does not support K-shift");
    }
}

// -- stream copies --

// Every byte of every K and V tensor, per layer.
std::vector<std::vector<uint8_t>> snapshot(const rodiv_kv_cache & kv) {
    std::vector<std::vector<uint8_t>> res;
    for (const auto & l : kv.get_layers()) {
        for (const dade_tensor * t : { l.k, l.v }) {
            if (t) {
                std::vector<uint8_t> b(dade_nbytes(t));
                dade_backend_tensor_get(t, b.data(), 0, b.size());
                res.push_back(std::move(b));
            }
        }
    }
    return res;
}

struct CopyCase {
    const char * name;
    bool         mla;
};

class KvStreamCopy : public ::testing::TestWithParam<CopyCase> {};

// Streams of three sequences filled with distinct bytes; seq_cp from 0 to 2
// queues a copy that the update context carries out once: stream 2 then
// holds stream 0's bytes in every K (and V) tensor, streams 0 and 1 are
// untouched, and no shift graph runs.
TEST_P(KvStreamCopy, CopiesTheStreamViewsByteForByte) {
    Model m;
    if (GetParam().mla) {
        m.hparams.key_length_mla   = 64;
        m.hparams.value_length_mla = 64;
    }
    CacheOpts o;
    o.n_seq = 3;
    auto kv = make_cache(m, o);
    for (const auto & l : kv->get_layers()) {
        EXPECT_EQ(l.v == nullptr, GetParam().mla);
        uint8_t k = 1;
        for (const auto & t : { l.k, l.v }) {
            if (!t) {
                continue;
            }
            std::vector<uint8_t> b(dade_nbytes(t));
            for (size_t i = 0; i < b.size(); ++i) {
                b[i] = (uint8_t) (k * 31 + i * 7 + (i / t->nb[2]) * 13);
            }
            dade_backend_tensor_set(t, b.data(), 0, b.size());
            ++k;
        }
    }
    place(*kv, UbatchBuilder().range(0, 5, { 0 }).build());
    const auto before = snapshot(*kv);

    kv->seq_cp(0, 2, -1, -1);
    EXPECT_EQ(kv->get_pending_copies().src_streams, std::vector<uint32_t>{ 0 });

    StandInContext sc;
    auto           ctx = kv->init_update(sc.handle(), false);
    EXPECT_TRUE(kv->get_pending_copies().empty());
    ASSERT_EQ(ctx->get_status(), RODIV_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(ctx->apply());
    EXPECT_EQ(sc.n_sync, 1);
    EXPECT_EQ(sc.n_compute, 0);

    const auto after = snapshot(*kv);
    ASSERT_EQ(after.size(), before.size());
    for (size_t t = 0; t < after.size(); ++t) {
        const size_t sz = after[t].size() / 3;  // one stream
        EXPECT_TRUE(std::equal(after[t].begin(), after[t].begin() + 2 * sz, before[t].begin())) << "tensor " << t;
        EXPECT_TRUE(std::equal(after[t].begin() + 2 * sz, after[t].end(), before[t].begin())) << "tensor " << t;
    }

    // The copy was performed once: a second update has nothing to do.
    EXPECT_EQ(kv->init_update(sc.handle(), false)->get_status(), RODIV_MEMORY_STATUS_NO_UPDATE);
}

// The rows a stream copy writes count as written: a later whole restore of
// an empty state must zero them in the destination stream too.
TEST(KvStreamCopy, CopiedRowsAreZeroedByALaterRestore) {
    Model m;
    auto  kv = make_cache(m, CacheOpts{ .n_seq = 3 });
    rodiv_test::MemWriter w;
    kv->state_write(w, -1, 0);  // three empty streams

    place(*kv, UbatchBuilder().range(0, 12, { 0 }).build());
    for (const auto & l : kv->get_layers()) {
        std::vector<uint8_t> b(12 * l.k->nb[1], 0x5A);  // the placed rows of stream 0
        dade_backend_tensor_set(l.k, b.data(), 0, b.size());
    }
    kv->seq_cp(0, 2, -1, -1);
    StandInContext sc;
    EXPECT_EQ(run_update(*kv, sc), RODIV_MEMORY_STATUS_SUCCESS);
    kv->seq_rm(0, -1, -1);
    kv->seq_rm(2, -1, -1);
    ASSERT_EQ(snapshot(*kv)[0][2 * kv->get_layers()[0].k->nb[2]], 0x5A);

    rodiv_test::MemReader r(w.buf);
    kv->state_read(r, -1, 0);
    for (const auto & t : snapshot(*kv)) {
        EXPECT_EQ(t, std::vector<uint8_t>(t.size(), 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Layers, KvStreamCopy,
                         ::testing::Values(CopyCase{ "k_and_v", false }, CopyCase{ "latent_k_only", true }),
                         [](const ::testing::TestParamInfo<CopyCase> & i) { return std::string(i.param.name); });

}  // namespace

}  // namespace test_rodiv_kv_update
