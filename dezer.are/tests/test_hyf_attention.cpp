// The latent attention of hy_v4_flash and its key-pool selection, on small
// tensors computed on the CPU backend, then through the whole model of the
// tiny-model kit.
//
// The selection mask is checked against a plain loop written here from the
// key pool's inputs (the cells of the n_top best groups a token may see,
// best by score, plus its tail cells), in its fused and its plain form, and
// against the dense causal mask of the cache when top-k covers every group.
// The layer graph is checked through the class's own builders over the
// index-cache memory with a sliding-window pair: the widths and reuse of the
// key-pool input, which layers take the sparse path, sparse attention with
// every group selected against dense attention, the fused mask against the
// plain one, and the pooled keys and compressor rows the selection stores
// against a plain loop (soft-max pooling, RMS norm, rotation). The whole
// model's logits are checked against the numpy pass of tests/reference
// (with and without the tail group), against the same model without an
// indexer when top-k covers every group, and with the fused mask on and off;
// a token two sequences share after cells of their own fails the decode
// with every state unchanged, and each sequence then gives its logits alone.
#include "models/hy-v4-flash.h"
#include "models/mla-kpool.h"

#include "rodiv-context.h"
#include "rodiv-graph-attn.h"
#include "rodiv-kv-cache-kpool.h"
#include "rodiv-memory-idx-iswa.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_kpool.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace test_hyf_attention {

namespace {

using rodiv_test::HostTensor;
using rodiv_test::KpoolInputs;
using rodiv_test::UbatchBuilder;

constexpr uint32_t P = 4;  // cells per group

std::vector<float> read_f32(const dade_tensor * t) {
    std::vector<float> v(size_t(dade_nelements(t)));
    if (t->type == DADE_TYPE_F16) {
        std::vector<dade_fp16_t> h(v.size());
        dade_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(dade_fp16_t));
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = dade_fp16_to_fp32(h[i]);
        }
    } else {
        dade_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    }
    return v;
}

// -- the selection mask over a pooled key cache --

struct PoolModel {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    PoolModel() {
        auto & hp            = m.hparams;
        hp.n_layer_all       = 1;
        hp.n_embd_head_k     = hp.n_embd_head_v = 4;
        hp.n_head_kv_arr[0]  = 1;
        hp.indexer_head_size = 2;
        hp.indexer_kpool     = P;
        m.layers.resize(1);
    }
};

// One graph of the mask builders over the key pool's inputs.
struct MaskGraph {
    dade_context *   ctx = nullptr;
    dade_cgraph *    gf  = nullptr;
    dade_gallocr_t   ga  = nullptr;
    dade_backend_t   cpu = nullptr;
    MaskGraph() {
        dade_init_params ip = { 256 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
        gf                  = dade_new_graph(ctx);
        cpu                 = dade_backend_cpu_init();
    }
    ~MaskGraph() {
        if (ga) {
            dade_gallocr_free(ga);
        }
        dade_backend_free(cpu);
        dade_free(ctx);
    }
    void run() {
        ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(ga, gf));
    }
    void compute() { ASSERT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS); }
};

// 1 at the cells the plain reading opens: the n_top highest-scored groups
// (of every pooled key, so groups the token may not see come last with
// -inf), those with a finite score, and the tail cells below n_kv.
std::vector<std::vector<int>> open_cells(const KpoolInputs & in, const std::vector<float> & scores, int64_t n_top,
                                         bool tail, int64_t n_kv, int64_t T) {
    const int64_t                 n_kpool = in.n_pool;
    std::vector<std::vector<int>> open(size_t(T), std::vector<int>(size_t(n_kv), 0));
    for (int64_t t = 0; t < T; ++t) {
        std::vector<int64_t> g((size_t) n_kpool);
        std::iota(g.begin(), g.end(), 0);
        const float * s = scores.data() + t * n_kpool;
        std::stable_sort(g.begin(), g.end(), [&](int64_t a, int64_t b) { return s[a] > s[b]; });
        for (int64_t i = 0; i < n_top; ++i) {
            if (!std::isfinite(s[g[size_t(i)]])) {
                continue;
            }
            for (uint32_t m = 0; m < P; ++m) {
                const int32_t c = in.pool_idxs->i(g[size_t(i)] * P + m);
                if (c >= 0 && c < n_kv) {
                    open[size_t(t)][size_t(c)] = 1;
                }
            }
        }
        if (tail) {
            for (int64_t j = 0; j < in.tail_idxs->t->ne[0]; ++j) {
                const int32_t c = in.tail_idxs->i(t * in.tail_idxs->t->ne[0] + j);
                if (c >= 0 && c < n_kv) {
                    open[size_t(t)][size_t(c)] = 1;
                }
            }
        }
    }
    return open;
}

struct MaskCase {
    const char * name;
    bool         tail;
    uint32_t     top_k;
};

// A pooled key cache driven through a prefill of two sequences and two
// decode steps; every micro-batch's masks are built from its inputs.
struct MaskRun {
    PoolModel                             md;
    std::unique_ptr<rodiv_kv_cache_kpool> kp;
    std::mt19937                          rng{ 17 };

    MaskRun() {
        kp = std::make_unique<rodiv_kv_cache_kpool>(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, true, 64,
                                                    2, 0, RODIV_SWA_TYPE_NONE, nullptr);
    }

    static std::vector<rodiv_ubatch> batches() {
        std::vector<rodiv_ubatch> ubs;
        UbatchBuilder             pre;
        pre.range(0, 23, { 0 }).range(0, 7, { 1 });
        ubs.push_back(pre.build());
        UbatchBuilder d1;
        d1.add(23, { 0 }).add(7, { 1 });
        ubs.push_back(d1.build());
        UbatchBuilder d2;
        d2.add(24, { 0 });
        ubs.push_back(d2.build());
        return ubs;
    }

    // Runs every micro-batch, calling fn(context, micro-batch) once each is applied.
    template <typename F> void each(F && fn) {
        for (const rodiv_ubatch & ub : batches()) {
            auto sinfos = kp->get_cache().prepare({ ub });
            ASSERT_FALSE(sinfos.empty());
            rodiv_kv_cache_kpool_context c(kp.get(), sinfos, { ub });
            ASSERT_TRUE(c.apply(true));
            fn(c, ub);
            c.next();
        }
    }
};

TEST(HyfSelection, WidthsFollowTopKPoolAndTail) {
    struct Row {
        uint32_t top_k, kpool;
        bool     tail;
        uint32_t n_kpool, n_top, n_sel;
    };
    const Row rows[] = {
        { 16, 4, true, 64, 3, 16 },     // three history groups and the tail group
        { 16, 4, false, 64, 4, 16 },
        { 16, 4, true, 2, 2, 12 },      // fewer pooled keys than groups
        { 16, 4, false, 2, 2, 8 },
        { 8, 4, true, 64, 1, 8 },
        { 2048, 4, true, 64, 64, 260 },
        { 2048, 4, false, 128, 128, 512 },
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(std::to_string(r.top_k) + "/" + std::to_string(r.kpool) + (r.tail ? " tail" : "") + " n_kpool " +
                     std::to_string(r.n_kpool));
        EXPECT_EQ(rodiv_kpool_n_top(r.top_k, r.kpool, r.tail, r.n_kpool), r.n_top);
        EXPECT_EQ(rodiv_kpool_n_sel(r.top_k, r.kpool, r.tail, r.n_kpool), r.n_sel);
    }
}

// The fused node and the plain operations give the loop's mask for every
// token of every micro-batch, with and without the tail group.
TEST(HyfSelection, FusedAndPlainMasksEqualThePlainReading) {
    const MaskCase cases[] = {
        { "tail, one history group", true, 8 },
        { "tail, three history groups", true, 16 },
        { "no tail, four groups", false, 16 },
        { "tail, every group", true, 64 },
    };
    for (const MaskCase & cs : cases) {
        SCOPED_TRACE(cs.name);
        MaskRun run;
        int     n_open = 0;
        run.each([&](const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub) {
            const int64_t  T     = ub.n_tokens;
            const uint32_t n_kp  = c.get_n_kpool();
            const int64_t  n_top = rodiv_kpool_n_top(cs.top_k, P, cs.tail, n_kp);
            const uint32_t n_sel = rodiv_kpool_n_sel(cs.top_k, P, cs.tail, n_kp);
            KpoolInputs    in(c, P, uint32_t(T), cs.tail ? P : P - 1, n_sel, 1, DADE_TYPE_F16);
            in.fill(c, ub);
            const int64_t n_kv = c.get_idx()->get_n_kv();

            // distinct random scores, -inf where the pool mask hides a group
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            std::vector<float>                    scores(size_t(n_kp * T));
            for (int64_t k = 0; k < n_kp * T; ++k) {
                scores[size_t(k)] = u(run.rng) + in.pool_mask->f(k);
            }

            MaskGraph     mg;
            dade_tensor * s = dade_new_tensor_2d(mg.ctx, DADE_TYPE_F32, n_kp, T);
            dade_set_input(s);
            dade_tensor * top   = dade_top_k(mg.ctx, s, int(n_top));
            dade_tensor * tails = cs.tail ? in.tail_idxs->t : nullptr;
            dade_tensor * fused = rodiv_kpool_fused_mask(mg.ctx, s, top, in.pool_idxs->t, tails, n_kv, DADE_TYPE_F32);
            dade_tensor * fused16 =
                rodiv_kpool_fused_mask(mg.ctx, s, top, in.pool_idxs->t, tails, n_kv, DADE_TYPE_F16);
            dade_tensor * cells = rodiv_kpool_sel_cells(mg.ctx, in.pool_idxs->t, rodiv_kpool_sorted_top(mg.ctx, s, top),
                                                        tails);
            ASSERT_EQ(cells->ne[0], int64_t(n_sel));
            dade_tensor * plain   = rodiv_kpool_scatter_mask(mg.ctx, cells, in.sel_mask->t, n_kv, DADE_TYPE_F32);
            dade_tensor * plain16 = rodiv_kpool_scatter_mask(mg.ctx, cells, in.sel_mask->t, n_kv, DADE_TYPE_F16);
            for (dade_tensor * t : { fused, fused16, plain, plain16 }) {
                dade_build_forward_expand(mg.gf, t);
            }
            mg.run();
            dade_backend_tensor_set(s, scores.data(), 0, scores.size() * sizeof(float));
            mg.compute();

            const auto want = open_cells(in, scores, n_top, cs.tail, n_kv, T);
            const std::pair<const char *, dade_tensor *> forms[] = {
                { "fused", fused }, { "fused f16", fused16 }, { "plain", plain }, { "plain f16", plain16 }
            };
            for (const auto & [what, m] : forms) {
                ASSERT_EQ(m->ne[0], n_kv);
                ASSERT_EQ(m->ne[1], T);
                const std::vector<float> got = read_f32(m);
                for (int64_t t = 0; t < T; ++t) {
                    for (int64_t j = 0; j < n_kv; ++j) {
                        const float g = got[size_t(t * n_kv + j)];
                        ASSERT_EQ(g == 0.0f, want[size_t(t)][size_t(j)] == 1)
                            << what << ": token " << t << " (pos " << ub.pos[t] << ") cell " << j;
                        ASSERT_TRUE(g == 0.0f || g == -INFINITY) << what << ": " << g;
                    }
                }
            }
            for (const auto & row : want) {
                n_open += std::accumulate(row.begin(), row.end(), 0);
            }
        });
        EXPECT_GT(n_open, 0);
    }
}

// With the tail group and top-k covering every group, the selection opens
// exactly the cells the dense causal mask of the cache opens.
TEST(HyfSelection, CoveringEveryGroupEqualsTheDenseMask) {
    MaskRun       run;
    rodiv_cparams cp;
    cp.causal_attn = true;
    run.each([&](const rodiv_kv_cache_kpool_context & c, const rodiv_ubatch & ub) {
        const int64_t  T     = ub.n_tokens;
        const uint32_t n_kp  = c.get_n_kpool();
        const uint32_t top_k = 4 * P * 64;
        const int64_t  n_top = rodiv_kpool_n_top(top_k, P, true, n_kp);
        const uint32_t n_sel = rodiv_kpool_n_sel(top_k, P, true, n_kp);
        KpoolInputs    in(c, P, uint32_t(T), P, n_sel, 1, DADE_TYPE_F16);
        in.fill(c, ub);
        const rodiv_kv_cache_context * idx  = c.get_idx();
        const int64_t                  n_kv = idx->get_n_kv();

        std::vector<float> scores(size_t(n_kp * T));
        for (int64_t k = 0; k < n_kp * T; ++k) {
            scores[size_t(k)] = float(k % 7) + in.pool_mask->f(k);
        }
        MaskGraph     mg;
        dade_tensor * s = dade_new_tensor_2d(mg.ctx, DADE_TYPE_F32, n_kp, T);
        dade_set_input(s);
        dade_tensor * top   = dade_top_k(mg.ctx, s, int(n_top));
        dade_tensor * fused = rodiv_kpool_fused_mask(mg.ctx, s, top, in.pool_idxs->t, in.tail_idxs->t, n_kv,
                                                     DADE_TYPE_F32);
        dade_tensor * cells =
            rodiv_kpool_sel_cells(mg.ctx, in.pool_idxs->t, rodiv_kpool_sorted_top(mg.ctx, s, top), in.tail_idxs->t);
        dade_tensor * plain = rodiv_kpool_scatter_mask(mg.ctx, cells, in.sel_mask->t, n_kv, DADE_TYPE_F32);
        llm_attn_mask dense = build_attn_inp_attn_mask(mg.ctx, idx, ub, cp);
        dade_build_forward_expand(mg.gf, fused);
        dade_build_forward_expand(mg.gf, plain);
        dade_build_forward_expand(mg.gf, dense.raw);
        mg.run();
        dade_backend_tensor_set(s, scores.data(), 0, scores.size() * sizeof(float));
        set_input_attn_mask(idx, dense, &ub, true);
        mg.compute();

        const std::vector<float> d = read_f32(dense.raw);
        const std::vector<float> f = read_f32(fused);
        const std::vector<float> p = read_f32(plain);
        ASSERT_EQ(dense.raw->ne[0], n_kv);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t j = 0; j < n_kv; ++j) {
                const bool open = d[size_t(t * n_kv + j)] == 0.0f;
                EXPECT_EQ(f[size_t(t * n_kv + j)] == 0.0f, open) << "fused: token " << t << " cell " << j;
                EXPECT_EQ(p[size_t(t * n_kv + j)] == 0.0f, open) << "plain: token " << t << " cell " << j;
            }
        }
    });
}

// -- the layer graph --

// Layer 0 slides a window, layer 1 owns an indexer, layer 2 is a full layer
// without one, layer 3 is the next-token-prediction block.
constexpr int     N_LAYER = 4;
constexpr int64_t N_EMBD = 16, N_HEAD = 2, HK = 12, ROT = 4, HV = 6, Q_LORA = 8, R_KV = 8, D_IDX = 8, N_IH = 2;

struct FlashCfg {
    uint32_t top_k   = 16;
    bool     tail    = true;
    bool     fused   = true;
    uint32_t kv_size = 64;
    bool     unified = true;  // one cache stream, or one per sequence
};

struct FlashModel {
    rodiv_model_hy_v4_flash m{ rodiv_model_default_params() };
    dade_context *          wctx = nullptr;
    dade_backend_buffer_t   wbuf = nullptr;
    std::map<const dade_tensor *, std::vector<float>> w;  // host copies of the weights

    explicit FlashModel(const FlashCfg & cfg) {
        rodiv_backend_init();
        m.arch          = LLM_ARCH_HY_V4_FLASH;
        m.n_hc          = 2;
        auto & hp       = m.hparams;
        hp.n_layer_all  = N_LAYER;
        hp.n_layer_nextn = 1;
        hp.n_embd       = N_EMBD;
        hp.n_ctx_train  = 4096;
        for (int il = 0; il < N_LAYER; ++il) {
            hp.n_head_arr[il]    = N_HEAD;
            hp.n_head_kv_arr[il] = 1;
        }
        hp.key_length_mla   = HK;
        hp.value_length_mla = HV;
        hp.n_rot = hp.n_rot_swa = ROT;
        hp.n_embd_head_k = hp.n_embd_head_k_swa = R_KV + ROT;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = R_KV;
        hp.n_lora_q                  = Q_LORA;
        hp.n_lora_kv                 = R_KV;
        hp.swa_type                  = RODIV_SWA_TYPE_STANDARD;
        hp.n_swa                     = 4;
        hp.swa_layers[0]             = 1;
        hp.rope_type                 = RODIV_ROPE_TYPE_NORM;
        hp.rope_freq_base_train_swa  = 500.0f;
        hp.f_norm_rms_eps            = 1e-6f;
        hp.indexer_n_head            = N_IH;
        hp.indexer_head_size         = D_IDX;
        hp.indexer_top_k             = cfg.top_k;
        hp.indexer_kpool             = P;
        hp.indexer_kpool_select_tail = cfg.tail;
        hp.indexer_full_layers[1]    = 1;
        m.layers.resize(N_LAYER);
        m.flash_layers.resize(N_LAYER);

        dade_init_params ip = { 64 * N_LAYER * dade_tensor_overhead(), nullptr, true };
        wctx                = dade_init(ip);
        std::vector<std::pair<dade_tensor *, float>> made;  // tensor, 0 for a weight or 1 for a norm around 1
        auto mk = [&](float kind, int64_t a, int64_t b = 1, int64_t c = 1) {
            dade_tensor * t = dade_new_tensor_3d(wctx, DADE_TYPE_F32, a, b, c);
            made.push_back({ t, kind });
            return t;
        };
        for (int il = 0; il < N_LAYER; ++il) {
            rodiv_layer &             l = m.layers[size_t(il)];
            rodiv_hy_v4_flash_layer & f = m.flash_layers[size_t(il)];
            l.wq_a           = mk(0, N_EMBD, Q_LORA);
            l.attn_q_a_norm  = mk(1, Q_LORA);
            l.wq_b           = mk(0, Q_LORA, N_HEAD * HK);
            l.wkv_a_mqa      = mk(0, N_EMBD, R_KV + ROT);
            l.attn_kv_a_norm = mk(1, R_KV);
            l.wk_b           = mk(0, HK - ROT, R_KV, N_HEAD);
            l.wv_b           = mk(0, R_KV, HV, N_HEAD);
            l.wo             = mk(0, N_HEAD * HV, N_EMBD);
            l.attn_gate      = mk(0, N_EMBD, N_HEAD * HV);
            l.attn_post_norm = mk(1, N_EMBD);
            f.attn_sinks     = mk(0, N_HEAD);
            if (il == 1 || il == 3) {
                l.indexer_attn_q_b         = mk(0, Q_LORA, D_IDX * N_IH);
                l.indexer_attn_k           = mk(0, N_EMBD, D_IDX);
                l.indexer_k_norm           = mk(1, D_IDX);
                l.indexer_proj             = mk(0, N_EMBD, N_IH);
                f.indexer_compressor_value = mk(0, D_IDX, D_IDX);
                f.indexer_compressor_gate  = mk(0, D_IDX, D_IDX);
                f.indexer_compressor_ape   = mk(0, D_IDX, P);
                f.indexer_compressor_norm  = mk(1, D_IDX);
            }
        }
        wbuf = dade_backend_alloc_ctx_tensors_from_buft(wctx, dade_backend_cpu_buffer_type());
        std::mt19937                          rng(91);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (auto & [t, kind] : made) {
            std::vector<float> v(size_t(dade_nelements(t)));
            for (auto & e : v) {
                e = kind == 0 ? u(rng) : 1.0f + 0.2f * u(rng);
            }
            dade_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
            w[t] = std::move(v);
        }
    }
    ~FlashModel() {
        dade_backend_buffer_free(wbuf);
        dade_free(wctx);
    }

    const std::vector<float> & host(const dade_tensor * t) const { return w.at(t); }
};

using kpool_input = rodiv_model_hy_v4_flash::llm_graph_input_kpool;

// One index-cache memory with a sliding-window pair and the graphs built over it.
struct FlashRun {
    FlashModel &                           fm;
    FlashCfg                               cfg;
    rodiv_cparams                          cparams;
    std::unique_ptr<rodiv_memory_idx_iswa> mem;
    rodiv_memory_context_ptr               mctx;
    llm_graph_result                       res{ 16384 };
    dade_gallocr_t                         ga  = nullptr;
    dade_backend_t                         cpu = nullptr;
    kpool_input *                          kp  = nullptr;
    dade_tensor *                          cur_in = nullptr;
    std::map<int, dade_tensor *>           out;

    FlashRun(FlashModel & fm, const FlashCfg & cfg) : fm(fm), cfg(cfg) {
        cparams.n_ctx_seq        = cfg.kv_size;
        cparams.n_ctx_orig_yarn  = 4096;
        cparams.rope_freq_base   = 10000.0f;
        cparams.rope_freq_scale  = 1.0f;
        cparams.yarn_ext_factor  = 0.0f;
        cparams.causal_attn      = true;
        cparams.kv_unified       = cfg.unified;
        cparams.fused_top_k_mask = cfg.fused;
        mem = std::make_unique<rodiv_memory_idx_iswa>(fm.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, false, false,
                                                      cfg.unified, cfg.kv_size, 2, 512, nullptr,
                                                      [](int32_t il) { return il == 1 || il == 3; });
        cpu = dade_backend_cpu_init();
    }
    ~FlashRun() {
        mctx.reset();
        if (ga) {
            dade_gallocr_free(ga);
        }
        dade_backend_free(cpu);
    }

    const rodiv_memory_idx_iswa_context * memctx() const {
        return static_cast<const rodiv_memory_idx_iswa_context *>(mctx.get());
    }

    // Places the micro-batch in both caches of the pair and in the index cache.
    void place(const rodiv_ubatch & ub) {
        if (mctx) {
            mctx->next();
            mctx.reset();
        }
        rodiv_kv_cache_iswa * pair = mem->get_mem_attn();
        auto                  sb   = pair->get_base()->prepare({ ub });
        auto                  ss   = pair->get_swa()->prepare({ ub });
        ASSERT_FALSE(sb.empty() || ss.empty());
        mctx = std::make_unique<rodiv_memory_idx_iswa_context>(mem.get(), sb, ss, sb, std::vector<rodiv_ubatch>{ ub });
        ASSERT_TRUE(mctx->apply());
    }

    llm_graph_params params(const rodiv_ubatch & ub) {
        llm_graph_params p;
        p.model   = &fm.m;
        p.cparams = cparams;
        p.ubatch  = ub;
        p.mctx    = mctx.get();
        p.res     = &res;
        p.cb      = rodiv_test::name_by_layer;
        return p;
    }

    // Builds the attention of the given layers over the placed micro-batch,
    // with the key-pool input or without one.
    void build(const rodiv_ubatch & ub, const std::vector<int> & layers, bool with_kpool) {
        res.reset();
        const llm_graph_params             p = params(ub);
        rodiv_model_hy_v4_flash::graph_base g(p);
        llm_graph_input_attn_k_iswa *       ai  = g.build_attn_inp_k_iswa();
        kp                                      = with_kpool ? g.build_inp_kpool(memctx()) : nullptr;
        dade_tensor *                       pos = g.build_inp_pos();
        cur_in = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, N_EMBD, ub.n_tokens);
        dade_set_input(cur_in);
        out.clear();
        for (int il : layers) {
            out[il] = g.build_attention(ai, cur_in, pos, memctx(), kp, il);
            dade_build_forward_expand(g.gf, out[il]);
        }
        if (ga) {
            dade_gallocr_free(ga);
        }
        ga = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(ga, res.get_gf()));
    }

    // Fills the inputs, computes, and returns every layer's output.
    std::map<int, std::vector<float>> compute(const rodiv_ubatch & ub, const std::vector<float> & cur) {
        res.set_inputs(&ub);
        dade_backend_tensor_set(cur_in, cur.data(), 0, cur.size() * sizeof(float));
        EXPECT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
        std::map<int, std::vector<float>> r;
        for (const auto & [il, t] : out) {
            r[il] = read_f32(t);
        }
        return r;
    }

    std::map<int, std::vector<float>> step(const rodiv_ubatch & ub, const std::vector<float> & cur,
                                           const std::vector<int> & layers, bool with_kpool) {
        place(ub);
        build(ub, layers, with_kpool);
        return compute(ub, cur);
    }

    bool has_node(const char * name) const { return dade_graph_get_tensor(res.get_gf(), name) != nullptr; }
    int  fused_masks(int il) const {
        int n = 0;
        for (const auto & fnode : res.fused_nodes) {
            n += fnode.kind == 5 && fnode.il == il;
        }
        return n;
    }
};

// The micro-batches of the layer tests: a prefill of two sequences, then
// decode steps that complete a group and that do not. Split over one cache
// stream per sequence, every micro-batch holds as many tokens of each.
std::vector<rodiv_ubatch> flash_batches(bool unified = true) {
    std::vector<rodiv_ubatch> ubs;
    UbatchBuilder             pre;
    pre.equal_seqs = !unified;
    pre.range(0, 13, { 0 }).range(0, unified ? 6 : 13, { 1 });
    ubs.push_back(pre.build());
    for (rodiv_pos p = 13; p < 17; ++p) {
        UbatchBuilder d;
        d.equal_seqs = !unified;
        d.add(p, { 0 }).add(unified ? p - 7 : p, { 1 });
        ubs.push_back(d.build());
    }
    return ubs;
}

std::vector<float> rnd_rows(std::mt19937 & rng, int64_t T) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float>                    v(size_t(N_EMBD * T));
    for (auto & e : v) {
        e = u(rng);
    }
    return v;
}

double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
    }
    return m;
}

// Sliding-window layers and full layers without an indexer attend densely
// even when the graph holds a key-pool input; the indexer layer and the
// next-token-prediction block select, and without the input they do not.
TEST(HyfAttention, OnlyIndexerAndDraftLayersTakeTheSparsePath) {
    for (bool fused : { true, false }) {
        SCOPED_TRACE(fused ? "fused mask" : "plain mask");
        FlashCfg     cfg;
        cfg.fused = fused;
        FlashModel   fm(cfg);
        FlashRun     run(fm, cfg);
        std::mt19937 rng(5);
        const auto   ubs = flash_batches();
        run.step(ubs[0], rnd_rows(rng, ubs[0].n_tokens), { 0, 1, 2, 3 }, true);
        for (int il = 0; il < N_LAYER; ++il) {
            const bool        sparse = il == 1 || il == 3;
            const std::string sel    = "indexer_sel-" + std::to_string(il);
            EXPECT_EQ(run.has_node(sel.c_str()), sparse) << "layer " << il;
            EXPECT_EQ(run.fused_masks(il), sparse && fused ? 1 : 0) << "layer " << il;
        }
        EXPECT_EQ(run.kp->sel_mask == nullptr, fused);
        run.step(ubs[1], rnd_rows(rng, ubs[1].n_tokens), { 0, 1, 2, 3 }, false);
        for (int il = 0; il < N_LAYER; ++il) {
            EXPECT_FALSE(run.has_node(("indexer_sel-" + std::to_string(il)).c_str())) << "layer " << il;
        }
        EXPECT_EQ(run.fused_masks(1) + run.fused_masks(3), 0);
    }
}

// With the tail group and top-k covering every group, the sparse layers
// equal the dense path micro-batch after micro-batch; a small top-k does
// restrict them.
TEST(HyfAttention, SelectionCoveringEveryGroupEqualsDense) {
    for (int form = 0; form < 4; ++form) {
        const bool fused   = form % 2 == 0;
        const bool unified = form < 2;
        SCOPED_TRACE(std::string(fused ? "fused mask" : "plain mask") + (unified ? ", one stream" : ", two streams"));
        FlashCfg cfg;
        cfg.top_k   = 256;
        cfg.fused   = fused;
        cfg.unified = unified;
        FlashModel   fm(cfg);
        FlashRun     sparse(fm, cfg), dense(fm, cfg);
        FlashCfg     small_cfg = cfg;
        small_cfg.top_k        = 8;
        FlashModel   fm_small(small_cfg);  // the same weights
        FlashRun     small(fm_small, small_cfg);
        std::mt19937 rng(23);
        double       restricted = 0;
        for (const rodiv_ubatch & ub : flash_batches(unified)) {
            const auto cur = rnd_rows(rng, ub.n_tokens);
            const auto a   = sparse.step(ub, cur, { 1, 3 }, true);
            const auto b   = dense.step(ub, cur, { 1, 3 }, false);
            const auto c   = small.step(ub, cur, { 1, 3 }, true);
            for (int il : { 1, 3 }) {
                EXPECT_LT(max_abs_diff(a.at(il), b.at(il)), 1e-5) << "layer " << il << " at pos " << ub.pos[0];
                restricted = std::max(restricted, max_abs_diff(c.at(il), b.at(il)));
            }
            EXPECT_TRUE(sparse.has_node("indexer_sel-1"));
            EXPECT_FALSE(dense.has_node("indexer_sel-1"));
        }
        EXPECT_GT(restricted, 1e-3);
    }
}

// The fused top-k mask gives the plain mask's attention, and only the
// fused build records nodes of kind 5.
TEST(HyfAttention, FusedTopKMaskEqualsThePlainMask) {
    for (int form = 0; form < 4; ++form) {
        const bool tail    = form % 2 == 0;
        const bool unified = form < 2;
        SCOPED_TRACE(std::string(tail ? "tail" : "no tail") + (unified ? ", one stream" : ", two streams"));
        FlashCfg on;
        on.top_k   = 8;
        on.tail    = tail;
        on.unified = unified;
        FlashCfg off = on;
        off.fused    = false;
        FlashModel   fm(on);
        FlashRun     a(fm, on), b(fm, off);
        std::mt19937 rng(41);
        for (const rodiv_ubatch & ub : flash_batches(unified)) {
            const auto cur = rnd_rows(rng, ub.n_tokens);
            const auto x   = a.step(ub, cur, { 0, 1, 2, 3 }, true);
            const auto y   = b.step(ub, cur, { 0, 1, 2, 3 }, true);
            for (int il = 0; il < N_LAYER; ++il) {
                EXPECT_LT(max_abs_diff(x.at(il), y.at(il)), 1e-6) << "layer " << il << " at pos " << ub.pos[0];
            }
            EXPECT_EQ(a.fused_masks(1) + a.fused_masks(3), 2);
            EXPECT_EQ(b.fused_masks(1) + b.fused_masks(3), 0);
            ASSERT_NE(b.kp->sel_mask, nullptr);
            EXPECT_EQ(b.kp->sel_mask->ne[0], int64_t(b.kp->n_sel));
        }
    }
}

// The key-pool input's widths, and the graph it belongs to is not reused
// once the pooled-key count or the index cache's cell count moves.
TEST(HyfKpoolInput, WidthsAndReuse) {
    for (bool tail : { true, false }) {
        SCOPED_TRACE(tail ? "tail" : "no tail");
        FlashCfg cfg;
        cfg.kv_size = 512;
        cfg.tail    = tail;
        cfg.fused   = false;
        FlashModel   fm(cfg);
        FlashRun     run(fm, cfg);
        std::mt19937 rng(3);

        // 254 tokens: 63 whole groups, 64 pooled-key slots, 256 cells
        UbatchBuilder pre;
        pre.range(0, 254, { 0 });
        const rodiv_ubatch ub0 = pre.build();
        run.step(ub0, rnd_rows(rng, ub0.n_tokens), { 1 }, true);
        EXPECT_EQ(run.kp->pool_ids->ne[0], 64);
        EXPECT_EQ(run.kp->n_kv, 256u);

        auto decode = [&](rodiv_pos p) {
            UbatchBuilder d;
            d.add(p, { 0 });
            return d.build();
        };
        // the first decode builds the graph the later steps ask about
        run.step(decode(254), rnd_rows(rng, 1), { 1 }, true);
        struct Step {
            rodiv_pos    pos;
            bool         reuse;
            int64_t      n_kpool;
            uint32_t     n_kv;
            const char * why;
        };
        const Step steps[] = {
            { 255, false, 128, 256, "the 64th group completes: the pooled-key count moves" },
            { 256, false, 128, 512, "the 257th cell: the cell count moves" },
            { 257, true, 128, 512, "nothing moves" },
        };
        for (const Step & s : steps) {
            SCOPED_TRACE(s.why);
            const rodiv_ubatch ub = decode(s.pos);
            run.place(ub);
            EXPECT_EQ(run.kp->can_reuse(run.params(ub)), s.reuse);
            run.build(ub, { 1 }, true);
            run.compute(ub, rnd_rows(rng, 1));
            EXPECT_EQ(run.kp->pool_ids->ne[0], s.n_kpool);
            EXPECT_EQ(run.kp->n_kv, s.n_kv);
            // one token completes at most one group: the new-group tensors keep one entry
            EXPECT_EQ(run.kp->n_new, 1u);
            EXPECT_EQ(run.kp->key_gate_ids->ne[0], int64_t(P));
            EXPECT_EQ(run.kp->scatter_ids->ne[0], 1);
            EXPECT_EQ(run.kp->new_pos->ne[0], 1);
            // top-k 16 over groups of 4: 3 history groups and the tail, or 4 groups
            EXPECT_EQ(run.kp->n_sel, 16u);
            EXPECT_EQ(run.kp->tail_cells->ne[0], int64_t(tail ? P : P - 1));
            ASSERT_NE(run.kp->sel_mask, nullptr);
            EXPECT_EQ(run.kp->sel_mask->ne[0], 16);
            EXPECT_EQ(run.kp->sel_mask->ne[3], 1);
        }
    }
}

// -- the rows the selection stores, against a plain loop --

std::vector<double> matvec(const std::vector<float> & W, int64_t n_in, int64_t n_out, const double * x) {
    std::vector<double> y(size_t(n_out), 0.0);
    for (int64_t o = 0; o < n_out; ++o) {
        for (int64_t i = 0; i < n_in; ++i) {
            y[size_t(o)] += double(W[size_t(o * n_in + i)]) * x[i];
        }
    }
    return y;
}

std::vector<double> rms_norm(std::vector<double> x, const std::vector<float> & w, double eps) {
    double ss = 0;
    for (double e : x) {
        ss += e * e;
    }
    const double r = 1.0 / std::sqrt(ss / double(x.size()) + eps);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] *= r * double(w[i]);
    }
    return x;
}

// Adjacent pairs of the last ROT values turn by pos * base^(-2i / ROT).
void rope_tail(std::vector<double> & x, double pos, double base) {
    const size_t off = x.size() - size_t(ROT);
    for (int64_t i = 0; i < ROT / 2; ++i) {
        const double th = pos * std::pow(base, -2.0 * double(i) / double(ROT));
        const double a = x[off + 2 * size_t(i)], b = x[off + 2 * size_t(i) + 1];
        x[off + 2 * size_t(i)]     = a * std::cos(th) - b * std::sin(th);
        x[off + 2 * size_t(i) + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

// Every token's compressor row (value and gate) and every whole
// group's pooled key in the index cache, after a prefill and decode steps.
TEST(HyfKpoolSelect, StoredRowsAndPooledKeysEqualThePlainLoop) {
    FlashCfg     cfg;
    FlashModel   fm(cfg);
    FlashRun     run(fm, cfg);
    std::mt19937 rng(77);
    const int    il = 1;
    const rodiv_layer &             l   = fm.m.layers[il];
    const rodiv_hy_v4_flash_layer & f   = fm.m.flash_layers[il];
    const double                    eps = fm.m.hparams.f_norm_rms_eps;

    std::map<std::pair<rodiv_seq_id, rodiv_pos>, std::vector<double>> value, gate;  // per token
    for (const rodiv_ubatch & ub : flash_batches()) {
        const auto cur = rnd_rows(rng, ub.n_tokens);
        run.step(ub, cur, { il }, true);
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            std::vector<double> x(cur.begin() + t * N_EMBD, cur.begin() + (t + 1) * N_EMBD);
            std::vector<double> k = rms_norm(matvec(fm.host(l.indexer_attn_k), N_EMBD, D_IDX, x.data()),
                                             fm.host(l.indexer_k_norm), eps);
            const auto key = std::make_pair(ub.seq_id[t][0], ub.pos[t]);
            value[key]     = matvec(fm.host(f.indexer_compressor_value), D_IDX, D_IDX, k.data());
            gate[key]      = matvec(fm.host(f.indexer_compressor_gate), D_IDX, D_IDX, k.data());
        }
    }

    const rodiv_kv_cache &   idx  = run.mem->get_mem_idx()->get_cache();
    const dade_tensor *      kst  = idx.get_k_storage(il);
    const std::vector<float> rows = read_f32(kst);
    const int64_t            W    = 3 * D_IDX;
    ASSERT_EQ(kst->ne[0], W);
    const std::vector<float> & ape  = fm.host(f.indexer_compressor_ape);
    const std::vector<float> & norm = fm.host(f.indexer_compressor_norm);
    int                        n_groups = 0;
    for (rodiv_seq_id s : { 0, 1 }) {
        const auto sq = rodiv_test::kpool_scratch(idx, s, P, false);
        // the rows of every cell: value and gate as computed (the slot of a
        // cell that ends no group may hold a pad group's key)
        for (size_t i = 0; i < sq.cells.size(); ++i) {
            const auto [pos, cell] = sq.cells[i];
            const float * r        = rows.data() + int64_t(cell) * W;
            const auto &  v        = value.at({ s, pos });
            const auto &  g        = gate.at({ s, pos });
            for (int64_t e = 0; e < D_IDX; ++e) {
                ASSERT_NEAR(r[e], v[size_t(e)], 1e-4) << "seq " << s << " pos " << pos << " value " << e;
                ASSERT_NEAR(r[D_IDX + e], g[size_t(e)], 1e-4) << "seq " << s << " pos " << pos << " gate " << e;
            }
        }
        for (uint32_t start : sq.pools) {
            std::vector<double> pk(size_t(D_IDX), 0.0);
            for (int64_t e = 0; e < D_IDX; ++e) {
                double mx = -INFINITY;
                std::vector<double> z(P);
                for (uint32_t m = 0; m < P; ++m) {
                    z[m] = gate.at({ s, sq.cells[start + m].first })[size_t(e)] + ape[size_t(m * D_IDX + e)];
                    mx   = std::max(mx, z[m]);
                }
                double den = 0;
                for (uint32_t m = 0; m < P; ++m) {
                    den += std::exp(z[m] - mx);
                }
                for (uint32_t m = 0; m < P; ++m) {
                    pk[size_t(e)] += std::exp(z[m] - mx) / den * value.at({ s, sq.cells[start + m].first })[size_t(e)];
                }
            }
            pk = rms_norm(pk, norm, eps);
            rope_tail(pk, double(sq.cells[start].first), run.cparams.rope_freq_base);
            const float * r = rows.data() + int64_t(sq.cells[start + P - 1].second) * W + 2 * D_IDX;
            for (int64_t e = 0; e < D_IDX; ++e) {
                EXPECT_NEAR(r[e], pk[size_t(e)], 1e-4)
                    << "seq " << s << " group at " << sq.cells[start].first << " element " << e;
            }
            ++n_groups;
        }
    }
    // 17 positions of sequence 0 and 10 of sequence 1
    EXPECT_EQ(n_groups, 4 + 2);
}


// -- the whole model: the kit's hy_v4_flash row through the context --

using gguf_test_files::TinyModel;
using rodiv_test::CtxPtr;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;
using rodiv_test::expect_rows_near;
using rodiv_test::run_calls;

struct HyfWhole : rodiv_test::TinyModelRun {
    // The row with the given top-k (0: no indexer) and tail option.
    static TinyModel row(int top_k, bool tail = true) {
        TinyModel m     = gguf_test_files::tiny_arch_row("hy_v4_flash");
        m.indexer_top_k = top_k;
        m.kpool_tail    = tail;
        return m;
    }

    // A prompt of 26 tokens (six whole groups), then single-token steps
    // that complete a group and that do not.
    static std::vector<std::vector<int>> calls(int n_vocab) {
        std::vector<int> prompt;
        for (int i = 0; i < 26; ++i) {
            prompt.push_back((i * 7 + 3) % n_vocab);
        }
        return { prompt, { 5 % n_vocab }, { 9 % n_vocab }, { 13 % n_vocab }, { 2 % n_vocab } };
    }

    Rows logits(rodiv_model * model, const std::vector<std::vector<int>> & c, bool fused = true,
                dade_type kv = DADE_TYPE_F32, int * n_fused = nullptr, bool flash = false) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64, kv);
        if (flash) {
            p.flash_attn_type = RODIV_FLASH_ATTN_TYPE_ENABLED;
        }
        CtxPtr ctx(rodiv_init_from_model(model, p));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return {};
        }
        ctx->cparams.fused_top_k_mask      = fused;
        ctx->cparams.auto_fused_top_k_mask = false;
        Rows r                             = run_calls(ctx.get(), c);
        if (n_fused) {
            *n_fused = 0;
            // counted on the indexer layer; a window layer or a full layer
            // without an indexer must record none
            for (const auto & f : ctx->get_gf_res_prev()->fused_nodes) {
                if (f.kind == 5) {
                    *n_fused += f.il == 1 ? 1 : 100;
                }
            }
        }
        return r;
    }
};

double max_row_diff(const Rows & a, const Rows & b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        m = std::max(m, max_abs_diff(a[i], b[i]));
    }
    return m;
}

// The selection of the whole model, with and without the tail group and
// over f32 and f16 caches, is numpy's.
TEST_F(HyfWhole, SelectionMatchesTheNumpyPass) {
    for (bool tail : { true, false }) {
        SCOPED_TRACE(tail ? "tail" : "no tail");
        const TinyModel   m    = row(8, tail);
        const std::string path = write(m, tail ? "tail.gguf" : "no-tail.gguf");
        ModelPtr          model = load(path);
        ASSERT_NE(model, nullptr);
        expect_numpy_each_cache(model.get(), path, calls(m.vocab_size()),
                                [](dade_type kv) { return rodiv_test::tiny_ctx_params(64, kv); },
                                tail ? "hy_v4_flash, tail" : "hy_v4_flash, no tail");
    }
}

// With top-k covering every group and the tail group, the model's logits
// are those of the same model without an indexer; the row's own top-k
// does change them.
TEST_F(HyfWhole, SelectionCoveringEveryGroupEqualsDense) {
    const TinyModel m = row(0);
    ModelPtr        dense = load(write(m, "dense.gguf"));
    ModelPtr        all   = load(write(row(256), "all.gguf"));
    ModelPtr        some  = load(write(row(8), "some.gguf"));
    ASSERT_TRUE(dense && all && some);
    const auto c = calls(m.vocab_size());
    const Rows d = logits(dense.get(), c);
    ASSERT_EQ(d.size(), 30u);
    EXPECT_LT(max_row_diff(logits(all.get(), c), d), 1e-4);
    EXPECT_LT(max_row_diff(logits(all.get(), c, false), d), 1e-4);
    EXPECT_GT(max_row_diff(logits(some.get(), c), d), 1e-3);
}

// The fused top-k mask gives the plain mask's logits; only the fused
// graph records a top-k mask node, one for the indexer layer and none for
// the window layers or the full layer without an indexer.
TEST_F(HyfWhole, FusedTopKMaskEqualsThePlainMask) {
    const TinyModel m     = row(8);
    ModelPtr        model = load(write(m, "m.gguf"));
    ASSERT_NE(model, nullptr);
    const auto c        = calls(m.vocab_size());
    int        on_nodes = -1, off_nodes = -1;
    const Rows on       = logits(model.get(), c, true, DADE_TYPE_F32, &on_nodes);
    const Rows off      = logits(model.get(), c, false, DADE_TYPE_F32, &off_nodes);
    ASSERT_EQ(on.size(), 30u);
    EXPECT_LT(max_row_diff(on, off), 1e-6);
    EXPECT_EQ(on_nodes, 1);
    EXPECT_EQ(off_nodes, 0);

    // with flash attention both forms build an f16 mask
    const Rows fa_on  = logits(model.get(), c, true, DADE_TYPE_F16, &on_nodes, true);
    const Rows fa_off = logits(model.get(), c, false, DADE_TYPE_F16, &off_nodes, true);
    ASSERT_EQ(fa_on.size(), 30u);
    EXPECT_LT(max_row_diff(fa_on, fa_off), 1e-6);
    EXPECT_EQ(on_nodes, 1);
    EXPECT_EQ(off_nodes, 0);
    EXPECT_LT(max_row_diff(fa_on, on), 2e-2);
}


// A token two sequences share after cells of their own would end a group
// of each in its one cell, whose row holds one pooled key: the decode fails
// as a batch the memory cannot take (1), leaving both sequences' state as it
// was, and each then gives the logits it gives alone. After a copy the
// shared token is taken and gives the copied sequence's logits.
TEST_F(HyfWhole, SharedTokenAfterCellsOfTheirOwnFailsTheDecode) {
    const TinyModel m     = row(8);
    ModelPtr        model = load(write(m, "m.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_context_params two = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
    two.kv_unified           = true;
    const std::vector<int> a = { 1, 5, 9 }, b = { 3, 7, 2 };
    const int              t = 11, u = 13;  // the shared token at 3, then one alone at 4
    auto alone = [&](const std::vector<int> & p) {
        CtxPtr ctx(rodiv_init_from_model(model.get(), rodiv_test::tiny_ctx_params(64)));
        return run_calls(ctx.get(), { p, { t }, { u } });
    };
    const Rows ra = alone(a), rb = alone(b);
    auto shared = [&](rodiv_context * ctx) {
        rodiv_batch bt    = rodiv_batch_init(1, 0, 2);
        bt.token[0]       = t;
        bt.pos[0]         = 3;
        bt.n_seq_id[0]    = 2;
        bt.seq_id[0][0]   = 0;
        bt.seq_id[0][1]   = 1;
        bt.logits[0]      = 1;
        bt.n_tokens       = 1;
        const int32_t rc  = rodiv_decode(ctx, bt);
        rodiv_batch_free(bt);
        return rc;
    };
    auto seq_state = [](rodiv_context * ctx, rodiv_seq_id s) {
        std::vector<uint8_t> v(rodiv_state_seq_get_size(ctx, s));
        EXPECT_EQ(rodiv_state_seq_get_data(ctx, v.data(), v.size(), s), v.size());
        return v;
    };

    CtxPtr ctx(rodiv_init_from_model(model.get(), two));
    ASSERT_NE(ctx, nullptr);
    run_calls(ctx.get(), { a }, 0);
    run_calls(ctx.get(), { b }, 1);
    const auto s0 = seq_state(ctx.get(), 0), s1 = seq_state(ctx.get(), 1);
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(shared(ctx.get()), 1);
        EXPECT_NE(log.text().find("init_batch: the batch would give sequences 0 and 1 different pools ending at "
                                  "position 3 in cell 6, whose row holds one pooled key"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(seq_state(ctx.get(), 0), s0);
    EXPECT_EQ(seq_state(ctx.get(), 1), s1);
    for (rodiv_seq_id s : { 0, 1 }) {
        const Rows & want = s == 0 ? ra : rb;
        expect_rows_near(run_calls(ctx.get(), { { t }, { u } }, s), { want[3], want[4] }, 1e-5,
                         "sequence " + std::to_string(s) + " alone");
    }

    CtxPtr cp(rodiv_init_from_model(model.get(), two));
    ASSERT_NE(cp, nullptr);
    run_calls(cp.get(), { a }, 0);
    rodiv_memory_seq_cp(rodiv_get_memory(cp.get()), 0, 1, -1, -1);
    ASSERT_EQ(shared(cp.get()), 0);
    const float * row = rodiv_get_logits_ith(cp.get(), 0);
    ASSERT_NE(row, nullptr);
    expect_rows_near({ std::vector<float>(row, row + ra[3].size()) }, { ra[3] }, 1e-5, "the shared token");
    for (rodiv_seq_id s : { 0, 1 }) {
        expect_rows_near(run_calls(cp.get(), { { u } }, s), { ra[4] }, 1e-5, "copy " + std::to_string(s) + " alone");
    }
}

// Decode steps reuse the graph until the key pool's shape moves: the step
// that completes the 64th group grows the pooled-key count, the step past
// 256 cells grows the cell count.
TEST_F(HyfWhole, DecodeGraphsAreReusedUntilThePoolOrTheCacheGrows) {
    const TinyModel m     = row(8);
    ModelPtr        model = load(write(m, "m.gguf"));
    ASSERT_NE(model, nullptr);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
    p.n_ctx                = 512;
    CtxPtr ctx(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    std::vector<int> prompt;
    for (int i = 0; i < 253; ++i) {
        prompt.push_back((i * 5 + 1) % m.vocab_size());
    }
    run_calls(ctx.get(), { prompt });
    struct Step {
        rodiv_pos    pos;
        bool         reused;
        const char * why;
    };
    const Step steps[] = {
        { 253, false, "the first single-token graph" },
        { 254, true, "nothing moves" },
        { 255, false, "the 64th group completes" },
        { 256, false, "the 257th cell" },
        { 257, true, "nothing moves" },
    };
    for (const Step & s : steps) {
        SCOPED_TRACE(s.why);
        const int32_t before = ctx->n_reused;
        const Rows    r      = run_calls(ctx.get(), { { int(s.pos) % m.vocab_size() } });
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(ctx->n_reused - before, s.reused ? 1 : 0) << "position " << s.pos;
    }
}

}  // namespace

}  // namespace test_hyf_attention
