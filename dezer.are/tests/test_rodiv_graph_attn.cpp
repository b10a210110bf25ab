// Attention of one layer over every kind of sequence memory, computed on
// the CPU backend over two micro-batches (the second reusing the graph
// where the memory allows) and compared with a naive attention written
// here in double precision: per token and head, the visible cached keys
// (same sequence, causal, inside the window, inside the top-k set), scaled
// scores, soft-capping, KQ bias, ALiBi slopes, sinks, soft-max, the value
// sum and the value expansion. Keys and values are kept in a host mirror
// rounded as the cache stores them.
#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache-msa.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

namespace test_rodiv_graph_attn {

namespace {

using rodiv_test::UbatchBuilder;

// The kinds differ in where keys come from. K, K_ISWA and DSA are the latent kinds, whose value is
// cut from the stored key. ISWA and K_ISWA hold a pair of caches and pick one per layer. NO_CACHE
// and CROSS have no memory context, so their graphs see just the keys handed in with the
// micro-batch.
enum class Kind { NO_CACHE, KV, MSA, K, ISWA, K_ISWA, DSA, CROSS };

// One row of the parameter table. The rows in k_cases are positional aggregates that give the
// leading fields and leave the rest at these defaults, so a new field belongs at the end: put in
// the middle, it would shift the flags of the longer rows without a compile error.
struct Case {
    const char * name;
    Kind         kind;
    bool         flash    = false;
    // Type of the cached keys. Values follow it except for Q8_0 without flash attention, where the
    // constructor falls back to F16.
    dade_type    type     = DADE_TYPE_F16;
    // Copied to cparams.kv_rows. The expected result does not depend on it, so a case with rows on
    // has to give the same numbers as one with rows off.
    bool         rows     = false;
    bool         sinks    = false;
    bool         softcap  = false;
    bool         alibi    = false;
    bool         kq_b     = false;
    bool         v_mla    = false;
    // False gives each sequence its own stream, which changes both how the micro-batch is marked
    // and how a token is mapped to its cell in step().
    bool         unified  = true;
    // Copied to cparams.fused_top_k_mask. Like rows, it has no counterpart in the naive attention:
    // both settings must match the same reference.
    bool         fused_tk = true;
};

constexpr int N_HEAD = 4;
// Cells named per token for the sparse kind. A token that sees fewer than this many gets repeats.
constexpr int TOP_K  = 3;

// Imitates what storing a value does to it. F16 goes there and back through the library's own
// conversion, so the reference holds the same rounded number as the cache. Other types pass
// unchanged, Q8_0 included, and its quantization error is left to the wider tolerance in step().
double round_as(dade_type t, double v) {
    return t == DADE_TYPE_F16 ? (double) dade_fp16_to_fp32(dade_fp32_to_fp16((float) v)) : v;
}

// Slope of head h. With max_bias 8 and 4 heads, n2 is 4 and m0 is 2^-2, so heads 0 to 3 get 0.25,
// 0.0625, 0.015625 and 0.00390625. The second base m1 serves heads past the largest power of two:
// with 6 heads, n2 is still 4 and heads 4 and 5 get m1 to the powers 1 and 3.
double alibi_slope(double max_bias, int h, int n_head) {
    if (max_bias <= 0) {
        return 1.0;
    }
    const int    n2 = 1 << (int) std::floor(std::log2((double) n_head));
    const double m0 = std::pow(2.0, -max_bias / n2);
    const double m1 = std::pow(2.0, -(max_bias / 2.0) / n2);
    return h < n2 ? std::pow(m0, h + 1) : std::pow(m1, 2 * (h - n2) + 1);
}

// One cached token of the mirror. k and v hold all key/value heads one after the other, so head hk
// starts at hk * hs_k in k and at hk * hs_v in v.
struct Entry {
    rodiv_seq_id        seq;
    rodiv_pos           pos;
    int64_t             cell;  // mask column (cache cell), or token index without a cache
    std::vector<double> k, v;
};

// Owns the model, one memory of the wanted kind, the graph and the mirror for one case. Member
// order matters: members are destroyed in reverse, so the memory context goes before the caches it
// was made from, and the caches before the model they were built with.
struct Harness {
    // A reference, so the Case must outlive the harness. The tests keep it in a local declared
    // earlier, in the test parameter or in the list they loop over.
    const Case & cs;

    rodiv_test::rodiv_model_test_rodiv model{ rodiv_model_default_params() };
    rodiv_cparams                      cparams;

    // Width of a key head, width of a value head, number of key/value heads, and width of an
    // output head. hs_out differs from hs_v only when v_mla expands the value.
    int64_t hs_k = 8, hs_v = 8, n_kv_head = 2, hs_out = 8;
    bool    latent = false;  // K-only cache: the value is the leading part of the key
    dade_type type_v = DADE_TYPE_F16;

    std::unique_ptr<rodiv_kv_cache>      kv;
    std::unique_ptr<rodiv_kv_cache_iswa> pair;
    std::unique_ptr<rodiv_kv_cache_dsa>  dsa;
    std::unique_ptr<rodiv_kv_cache_msa>  msa;
    // Replaced by each place() call, which ends the context of the micro-batch before it. Pointers
    // taken from the old one must not be used after that.
    rodiv_memory_context_ptr             mctx;
    rodiv_cross                          cross;

    llm_graph_result         res{ 8192 };
    dade_gallocr_t           galloc = nullptr;
    std::vector<int>         layers;
    // Grows from step to step for the cached kinds, because later tokens also see earlier
    // micro-batches. It is cleared at each step for the kinds without a cache.
    std::map<int, std::vector<Entry>> mirror;  // per layer

    // graph inputs of the last build
    std::map<int, dade_tensor *> q_in, k_in, v_in, out;
    // Optional inputs are null when the case does not use them. They are set in build() and stay
    // valid across a reused graph, so step() refills them without creating them again.
    dade_tensor *                top_k_in = nullptr;
    dade_tensor *                sinks_in = nullptr, *kq_b_in = nullptr, *v_mla_in = nullptr;
    std::vector<float>           sinks, v_mla;
    dade_context *               wctx = nullptr;

    // A fixed seed, so a case draws the same sequence on each run and a mismatch can be repeated.
    std::mt19937 rng{ 1234 };

    explicit Harness(const Case & c) : cs(c) {
        rodiv_backend_init();
        auto & hp       = model.hparams;
        hp.n_layer_all  = 2;
        hp.n_ctx_train  = 64;
        for (int il = 0; il < 2; ++il) {
            hp.n_head_arr[il]    = N_HEAD;
            hp.n_head_kv_arr[il] = 2;
        }
        if (cs.type == DADE_TYPE_Q8_0) {
            hs_k = hs_v = hs_out = 64;
        }
        // With one shared key head, the four query heads all read head 0. The model is told a
        // value width of 8, the full key, while the mirror and the graph's value input use hs_v =
        // 6.
        latent = cs.kind == Kind::K || cs.kind == Kind::K_ISWA || cs.kind == Kind::DSA;
        if (latent) {
            // one shared key head of 8; the value is its first 6 values
            n_kv_head = 1;
            hs_k      = 8;
            hs_v      = 6;
            hp.key_length_mla   = 8;
            hp.value_length_mla = 6;
            for (int il = 0; il < 2; ++il) {
                hp.n_head_kv_arr[il] = 1;
            }
        }
        // The expansion takes 6 values to 5 in the latent kinds. An odd target width makes a
        // mix-up of hs_v and hs_out show up as a size mismatch.
        hs_out = cs.v_mla ? 5 : hs_v;
        hp.n_embd_head_k = hp.n_embd_head_k_swa = (uint32_t) hs_k;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = (uint32_t) (latent ? hs_k : hs_v);
        // Only layer 1 gets the window of 3 positions and layer 0 sees everything, so one graph
        // checks both masks. NO_CACHE is included because its window comes from the mask alone,
        // with no second cache involved.
        if (cs.kind == Kind::ISWA || cs.kind == Kind::K_ISWA || cs.kind == Kind::NO_CACHE) {
            hp.swa_type      = RODIV_SWA_TYPE_STANDARD;
            hp.n_swa         = 3;
            hp.swa_layers[1] = 1;
        }
        if (cs.softcap) {
            hp.use_attn_softcap         = true;
            hp.f_attn_logit_softcapping = 2.0f;
        }
        if (cs.alibi) {
            hp.f_max_alibi_bias = 8.0f;
            hp.use_alibi        = true;
        }
        model.layers.resize(2);

        cparams.flash_attn       = cs.flash;
        cparams.kv_unified       = cs.unified;
        cparams.kv_rows          = cs.rows;
        cparams.fused_top_k_mask = cs.fused_tk;
        cparams.n_ctx_seq        = 256;
        cparams.causal_attn      = true;

        // a quantized V cache needs flash attention (it cannot be stored transposed)
        type_v = cs.type == DADE_TYPE_Q8_0 && !cs.flash ? DADE_TYPE_F16 : cs.type;
        const uint32_t n_seq = 2;
        // Takes hp by reference and is called after the fields above are set, so the cache is
        // built from the finished hyperparameters.
        auto make_kv = [&](rodiv_swa_type st, uint32_t n_swa) {
            return std::make_unique<rodiv_kv_cache>(model, false, hp, cs.type, type_v, !cs.flash, false, cs.unified,
                                                    256, n_seq, n_swa, st, nullptr, nullptr, nullptr);
        };
        switch (cs.kind) {
            case Kind::KV:
            case Kind::K:
                kv     = make_kv(RODIV_SWA_TYPE_NONE, 0);
                layers = { 0 };
                break;
            case Kind::MSA:
                // The model is passed to the constructor below, so the head size has to be written
                // to its hyperparameters first. The sparse kind does the same.
                hp.indexer_head_size = 4;
                msa = std::make_unique<rodiv_kv_cache_msa>(model, false, cs.type, type_v, !cs.flash, false,
                                                           cs.unified, 256, n_seq, 0, RODIV_SWA_TYPE_NONE, nullptr,
                                                           nullptr, nullptr);
                layers = { 0 };
                break;
            case Kind::DSA:
                hp.indexer_head_size = 4;
                dsa = std::make_unique<rodiv_kv_cache_dsa>(model, false, cs.type, type_v, !cs.flash, false,
                                                           cs.unified, 256, n_seq, 0, RODIV_SWA_TYPE_NONE, nullptr,
                                                           nullptr, nullptr);
                layers = { 0 };
                break;
            case Kind::ISWA:
            case Kind::K_ISWA:
                pair   = std::make_unique<rodiv_kv_cache_iswa>(model, false, cs.type, type_v, !cs.flash, false, false,
                                                             cs.unified, 256, n_seq, 8, nullptr, nullptr, nullptr);
                layers = { 0, 1 };
                break;
            case Kind::NO_CACHE:
                layers = { 0, 1 };
                break;
            case Kind::CROSS:
                layers = { 0 };
                // Five encoder positions of width 4, hence 20 values. The embeddings can stay zero
                // because keys and values are fed as graph inputs. Only the sequence sets matter:
                // sequence 0 sees positions 0 to 2 and sequence 1 sees 2 to 4, with position 2
                // shared by both.
                cross.n_embd      = 4;
                cross.n_enc       = 5;
                cross.v_embd      = std::vector<float>(20, 0.0f);
                cross.seq_ids_enc = { { 0 }, { 0 }, { 0, 1 }, { 1 }, { 1 } };
                break;
        }
        dade_init_params ip = { 1 << 20, nullptr, false };
        wctx                = dade_init(ip);
    }

    ~Harness() {
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        dade_free(wctx);
    }

    std::vector<float> rnd(size_t n, float a = 1.0f) {
        std::uniform_real_distribution<float> u(-a, a);
        std::vector<float> v(n);
        for (auto & e : v) {
            e = u(rng);
        }
        return v;
    }

    // The micro-batch: per sequence n positions from p0, grouped by sequence.
    rodiv_ubatch make_ubatch(rodiv_pos p0, int n) {
        UbatchBuilder b;
        b.equal_seqs = !cs.unified;
        for (rodiv_seq_id s : { 0, 1 }) {
            for (int i = 0; i < n; ++i) {
                b.add(p0 + i, { s }, 7);
            }
        }
        return b.build();
    }

    // Places the micro-batch and returns the context the graph reads.
    const rodiv_memory_context_i * place(const rodiv_ubatch & ub) {
        // Finds cells for the micro-batch, then applies the context so that the cells are taken.
        // Both must come before build(), which asks the context for the width of its view, and
        // before the mirror, which reads the chosen cells.
        auto ctx_of = [&](rodiv_kv_cache & c) {
            auto slots = c.prepare({ ub });
            EXPECT_FALSE(slots.empty());
            auto ctx = std::make_unique<rodiv_kv_cache_context>(&c, slots, std::vector<rodiv_ubatch>{ ub });
            ctx->apply();
            return ctx;
        };
        switch (cs.kind) {
            case Kind::KV:
            case Kind::K:
                mctx = ctx_of(*kv);
                return mctx.get();
            case Kind::MSA: {
                // Both parts of this memory receive the same micro-batch, so each needs its own
                // slots before the joint context can be made.
                auto sb = msa->get_base()->prepare({ ub });
                auto si = msa->get_idx()->prepare({ ub });
                EXPECT_FALSE(sb.empty() || si.empty());
                mctx = std::make_unique<rodiv_kv_cache_msa_context_impl>(msa.get(), sb, si,
                                                                         std::vector<rodiv_ubatch>{ ub });
                mctx->apply();
                return mctx.get();
            }
            case Kind::DSA: {
                // The sparse memory fills two slot lists in one call, one for each of its caches,
                // and reports failure by its return value instead of an empty list.
                rodiv_kv_cache::slot_info_vec_t sm, sl;
                EXPECT_TRUE(dsa->prepare({ ub }, sm, sl));
                mctx = std::make_unique<rodiv_kv_cache_dsa_context_impl>(dsa.get(), sm, sl,
                                                                         std::vector<rodiv_ubatch>{ ub });
                mctx->apply();
                return mctx.get();
            }
            case Kind::ISWA:
            case Kind::K_ISWA: {
                auto sb = pair->get_base()->prepare({ ub });
                auto ss = pair->get_swa()->prepare({ ub });
                mctx    = std::make_unique<rodiv_kv_cache_iswa_context>(pair.get(), sb, ss,
                                                                     std::vector<rodiv_ubatch>{ ub });
                mctx->apply();
                return mctx.get();
            }
            // Without a cache and in cross attention there is nothing to place, and the graph
            // parameters carry a null memory context.
            default:
                return nullptr;
        }
    }

    // The cast is unchecked: call it only for the DSA kind and after place(). The result is valid
    // until the next place().
    const rodiv_kv_cache_dsa_context * dsa_ctx() const {
        return static_cast<const rodiv_kv_cache_dsa_context *>(mctx.get());
    }

    // The cache context that holds the keys of layer il: for a pair, the part that matches the
    // layer's window setting; for the sparse kinds, the part that stores the attention keys. Null
    // means there is no cache, and callers then use the token index as the mask column.
    const rodiv_kv_cache_context * cache_ctx(int il) const {
        switch (cs.kind) {
            case Kind::ISWA:
            case Kind::K_ISWA: {
                auto * c = static_cast<const rodiv_kv_cache_iswa_context *>(mctx.get());
                return model.hparams.is_swa((uint32_t) il) ? c->get_swa() : c->get_base();
            }
            case Kind::NO_CACHE:
            case Kind::CROSS:
                return nullptr;
            case Kind::MSA: return static_cast<const rodiv_kv_cache_msa_context *>(mctx.get())->get_base();
            case Kind::DSA: return static_cast<const rodiv_kv_cache_dsa_context *>(mctx.get())->get_mla();
            default:
                return static_cast<const rodiv_kv_cache_context *>(mctx.get());
        }
    }

    // Copies cparams as they are at this moment. A test that changes h.cparams has to do so before
    // this call, or ask for new parameters afterwards.
    llm_graph_params params_for(const rodiv_ubatch & ub, const rodiv_memory_context_i * m) {
        llm_graph_params p;
        p.model   = &model;
        p.cparams = cparams;
        p.ubatch  = ub;
        p.mctx    = m;
        p.cross   = cs.kind == Kind::CROSS ? &cross : nullptr;
        p.res     = &res;
        p.cb      = rodiv_test::name_by_layer;
        return p;
    }

    dade_tensor * input(dade_context * ctx, dade_type t, int64_t a, int64_t b, int64_t c) {
        dade_tensor * x = dade_new_tensor_3d(ctx, t, a, b, c);
        dade_set_input(x);
        return x;
    }

    // Builds the graph for all layers and gives it memory. The graph lives in res, since g ends
    // with this function while step() goes on using the inputs, the outputs and res.get_gf(). It
    // returns void because the ASSERT macro at its end requires that.
    void build(const llm_graph_params & p) {
        res.reset();
        llm_graph_context g(p);
        const int64_t n   = p.ubatch.n_tokens;
        // In cross attention keys and values are counted by encoder position, five here, while the
        // queries still follow the tokens.
        const int64_t n_k = cs.kind == Kind::CROSS ? cross.n_enc : n;
        llm_graph_input_attn_no_cache * inp_nc = nullptr;
        llm_graph_input_attn_kv *       inp_kv = nullptr;
        llm_graph_input_attn_k *        inp_k  = nullptr;
        llm_graph_input_attn_kv_iswa *  inp_is = nullptr;
        llm_graph_input_attn_k_iswa *   inp_ki = nullptr;
        llm_graph_input_attn_k_dsa *    inp_ds = nullptr;
        llm_graph_input_attn_cross *    inp_cr = nullptr;
        switch (cs.kind) {
            case Kind::NO_CACHE: inp_nc = g.build_attn_inp_no_cache(); break;
            case Kind::KV: inp_kv = g.build_attn_inp_kv(); break;
            case Kind::MSA: inp_kv = g.build_attn_inp_kv_msa(true); break;
            case Kind::K: inp_k = g.build_attn_inp_k(); break;
            case Kind::ISWA: inp_is = g.build_attn_inp_kv_iswa(); break;
            case Kind::K_ISWA: inp_ki = g.build_attn_inp_k_iswa(); break;
            case Kind::DSA: inp_ds = g.build_attn_inp_k_dsa(); break;
            case Kind::CROSS: inp_cr = g.build_attn_inp_cross(); break;
        }
        sinks_in = cs.sinks ? input(g.ctx0, DADE_TYPE_F32, N_HEAD, 1, 1) : nullptr;
        v_mla_in = cs.v_mla ? input(g.ctx0, DADE_TYPE_F32, hs_v, hs_out, N_HEAD) : nullptr;
        top_k_in = cs.kind == Kind::DSA ? input(g.ctx0, DADE_TYPE_I32, TOP_K, n, 1) : nullptr;
        // The KQ bias is added to the score matrix, so its columns must match the mask: encoder
        // positions, tokens, or the width of the cache view. One tensor serves all layers; the
        // cases that use it have layer 0 alone.
        const int64_t n_cols = cs.kind == Kind::CROSS ? cross.n_enc
                              : cs.kind == Kind::NO_CACHE ? n
                                                         : cache_ctx(0)->get_n_kv();
        kq_b_in = cs.kq_b ? input(g.ctx0, DADE_TYPE_F32, n_cols, n, N_HEAD) : nullptr;
        // The same factor as scale_of(), in single precision. The two must change together or each
        // comparison fails.
        const float scale = 1.0f / std::sqrt((float) hs_k);
        for (int il : layers) {
            // Queries are laid out as width, head, token, so entry d of head h of token t sits at
            // (t * N_HEAD + h) * hs_k + d. step() reads its host copy by the same formula.
            q_in[il] = input(g.ctx0, DADE_TYPE_F32, hs_k, N_HEAD, n);
            k_in[il] = input(g.ctx0, DADE_TYPE_F32, hs_k, n_kv_head, n_k);
            v_in[il] = input(g.ctx0, DADE_TYPE_F32, latent ? hs_v : hs_v, n_kv_head, n_k);
            dade_tensor * o = nullptr;
            // Each kind has its own build_attn overload, chosen by the type of the input object.
            // The KV, MSA and ISWA calls pass null for the value expansion, which the KV overload
            // rejects with an assertion, as a test further down shows.
            switch (cs.kind) {
                case Kind::NO_CACHE:
                    o = g.build_attn(inp_nc, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     v_mla_in, scale, il);
                    break;
                case Kind::KV:
                case Kind::MSA:
                    o = g.build_attn(inp_kv, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     nullptr, scale, il);
                    break;
                case Kind::K:
                    o = g.build_attn(inp_k, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     v_mla_in, scale, il);
                    break;
                case Kind::ISWA:
                    o = g.build_attn(inp_is, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     nullptr, scale, il);
                    break;
                case Kind::K_ISWA:
                    o = g.build_attn(inp_ki, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     v_mla_in, scale, il);
                    break;
                case Kind::DSA:
                    o = g.build_attn(inp_ds, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     v_mla_in, top_k_in, scale, il);
                    break;
                case Kind::CROSS:
                    o = g.build_attn(inp_cr, nullptr, nullptr, nullptr, q_in[il], k_in[il], v_in[il], kq_b_in, sinks_in,
                                     v_mla_in, scale, il);
                    break;
            }
            dade_build_forward_expand(g.gf, o);
            out[il] = o;
        }
        // The allocator of the previous graph goes together with the memory of its tensors. That
        // is fine here because step() has already copied out the earlier results.
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
        ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
    }

    // One micro-batch: place, build or reuse, fill, compute, compare.
    void step(rodiv_pos p0, int n, bool expect_reuse, bool first) {
        const rodiv_ubatch ub = make_ubatch(p0, n);
        const auto *       m  = place(ub);
        llm_graph_params   p  = params_for(ub, m);
        // More than a check: the reuse tests further down show that can_reuse() also moves the
        // inputs over to the new context. place() has just ended the old one, so set_inputs() on a
        // kept graph depends on this call having been made.
        if (!first) {
            EXPECT_EQ(res.can_reuse(p), expect_reuse);
        }
        if (first || !expect_reuse) {
            build(p);
        }
        // Comes after build(), since the input tensors need memory before the masks and indices
        // can be written. It runs for a reused graph too, as positions and cells change with each
        // micro-batch.
        res.set_inputs(&p.ubatch);

        std::map<int, std::vector<float>> q, k, v;
        const int64_t n_t = ub.n_tokens;
        const int64_t n_k = cs.kind == Kind::CROSS ? cross.n_enc : n_t;
        // Fresh numbers at each step, drawn for all layers. A reused graph that kept old inputs
        // would therefore give a different result from the mirror. The factor 4 in the calls below
        // is the size of a float in bytes.
        for (int il : layers) {
            q[il] = rnd(size_t(hs_k * N_HEAD * n_t));
            k[il] = rnd(size_t(hs_k * n_kv_head * n_k));
            v[il] = rnd(size_t(hs_v * n_kv_head * n_k));
            dade_backend_tensor_set(q_in[il], q[il].data(), 0, q[il].size() * 4);
            dade_backend_tensor_set(k_in[il], k[il].data(), 0, k[il].size() * 4);
            if (v_in[il]->buffer) {  // K-only graphs may take only the value width from it
                dade_backend_tensor_set(v_in[il], v[il].data(), 0, v[il].size() * 4);
            }
        }
        if (cs.sinks) {
            sinks = rnd(N_HEAD, 2.0f);
            dade_backend_tensor_set(sinks_in, sinks.data(), 0, sinks.size() * 4);
        }
        if (cs.v_mla) {
            v_mla = rnd(size_t(hs_v * hs_out * N_HEAD));
            dade_backend_tensor_set(v_mla_in, v_mla.data(), 0, v_mla.size() * 4);
        }
        std::vector<float> kq_b;
        if (cs.kq_b) {
            kq_b = rnd(size_t(dade_nelements(kq_b_in)), 0.5f);
            dade_backend_tensor_set(kq_b_in, kq_b.data(), 0, kq_b.size() * 4);
        }

        // the mirror: rows as the memory stores them
        const bool rounded = cs.kind != Kind::NO_CACHE && cs.kind != Kind::CROSS;
        for (int il : layers) {
            auto & mir = mirror[il];
            if (!rounded) {
                mir.clear();
            }
            // Null for the kinds without a cache. The current tokens enter the mirror before
            // anything is compared, so a token sees itself and the earlier tokens of its own
            // micro-batch.
            const rodiv_kv_cache_context * cc = cache_ctx(il);
            for (int64_t t = 0; t < n_k; ++t) {
                Entry e;
                if (cs.kind == Kind::CROSS) {
                    // Encoder positions belong to sets of sequences, so seq and pos are
                    // placeholders here and visibility is looked up by cell.
                    e.seq = -1, e.pos = 0, e.cell = t;
                } else {
                    e.seq  = ub.seq_id[t][0];
                    e.pos  = ub.pos[t];
                    // With one stream, token t sits in idxs[0][t]. With two streams each holds
                    // half of the micro-batch: of six tokens, token 4 is in stream 1 at index 1.
                    e.cell = cc ? (int64_t) cc->get_slot().idxs[cc->get_slot().n_stream() > 1 ? t / (n_t / 2) : 0]
                                                               [cc->get_slot().n_stream() > 1 ? t % (n_t / 2) : t]
                                : t;
                }
                // flash attention casts uncached f32 rows to f16
                const dade_type rt = rounded ? cs.type : (cs.flash ? DADE_TYPE_F16 : DADE_TYPE_F32);
                for (int64_t j = 0; j < hs_k * n_kv_head; ++j) {
                    e.k.push_back(round_as(rt, k[il][size_t(t * hs_k * n_kv_head + j)]));
                }
                for (int64_t j = 0; j < hs_v * n_kv_head; ++j) {
                    // A latent value is read from the key that was already rounded, not from v,
                    // because the cache stores only the key. With one head of 8 and hs_v 6, it is
                    // simply the first six entries.
                    e.v.push_back(latent ? e.k[size_t((j / hs_v) * hs_k + j % hs_v)]
                                         : round_as(rounded ? type_v : rt, v[il][size_t(t * hs_v * n_kv_head + j)]));
                }
                mir.push_back(std::move(e));
            }
        }

        // top-k: per token up to TOP_K of its visible cells, repeated to fill
        std::vector<std::set<int64_t>> chosen((size_t) n_t);
        if (cs.kind == Kind::DSA) {
            std::vector<int32_t> tk(size_t(TOP_K * n_t));
            for (int64_t t = 0; t < n_t; ++t) {
                std::vector<int64_t> vis;
                // Must run after the mirror is filled. Each token then finds at least its own
                // cell, so vis is not empty and the modulo below has a nonzero divisor.
                for (const auto & e : mirror[0]) {
                    if (e.seq == ub.seq_id[t][0] && e.pos <= ub.pos[t]) {
                        vis.push_back(e.cell);
                    }
                }
                std::shuffle(vis.begin(), vis.end(), rng);
                // A token at position 0 sees one cell c and sends c, c, c. With five visible cells
                // the shuffled list gives three different ones.
                for (int j = 0; j < TOP_K; ++j) {
                    tk[size_t(t * TOP_K + j)] = (int32_t) vis[size_t(j) % vis.size()];
                    chosen[size_t(t)].insert(vis[size_t(j) % vis.size()]);
                }
            }
            dade_backend_tensor_set(top_k_in, tk.data(), 0, tk.size() * 4);
        }

        dade_backend_t cpu = dade_backend_cpu_init();
        ASSERT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
        dade_backend_free(cpu);

        // flash attention reads f16 keys and values (an f16 cache, or keys
        // computed in the graph); an f32 cache is read as it is
        const bool   f16_reads = cs.flash && (cs.type == DADE_TYPE_F16 || cs.kind == Kind::NO_CACHE ||
                                            cs.kind == Kind::CROSS);
        // Q8_0 gets the widest limit because round_as() does not imitate its quantization. The
        // soft-max path over F16 can use the tight one, since the mirror holds exactly the rounded
        // keys.
        const double tol       = cs.type == DADE_TYPE_Q8_0 ? 4e-2 : (f16_reads ? 4e-3 : 1e-4);
        const int64_t n_cols = kq_b_in ? kq_b_in->ne[0] : 0;
        for (int il : layers) {
            SCOPED_TRACE(il);
            std::vector<float> got(size_t(dade_nelements(out[il])));
            // Output is width times heads per token: for six tokens, 8 * 4 * 6 = 192 values, or 5
            // * 4 * 6 = 120 with the expansion.
            ASSERT_EQ(got.size(), size_t(hs_out * N_HEAD * n_t));
            dade_backend_tensor_get(out[il], got.data(), 0, got.size() * 4);
            // Holds for layer 1 of the two pair kinds and of the kind without a cache.
            const bool swa = model.hparams.is_swa((uint32_t) il) && model.hparams.swa_type != RODIV_SWA_TYPE_NONE;
            double max_err = 0;
            for (int64_t t = 0; t < n_t; ++t) {
                for (int h = 0; h < N_HEAD; ++h) {
                    // Query heads share key/value heads in consecutive groups. With two of them,
                    // heads 0 and 1 use head 0 and heads 2 and 3 use head 1; with one, all four
                    // use head 0.
                    const int hk = h / (N_HEAD / (int) n_kv_head);
                    std::vector<double> logits;
                    // Points into the mirror, which is not changed while results are compared.
                    std::vector<const Entry *> used;
                    for (const auto & e : mirror[il]) {
                        // Cross attention is neither causal nor windowed: an encoder position
                        // counts if its set contains the token's sequence.
                        if (cs.kind == Kind::CROSS) {
                            if (!cross.seq_ids_enc[size_t(e.cell)].count(ub.seq_id[t][0])) {
                                continue;
                            }
                        } else {
                            if (e.seq != ub.seq_id[t][0] || e.pos > ub.pos[t]) {
                                continue;
                            }
                            // With a window of 3, position 5 sees 5, 4 and 3. Position 2 is 3 away
                            // and drops out, which takes the second micro-batch to reach for all
                            // but its own tokens.
                            if (swa && ub.pos[t] - e.pos >= (rodiv_pos) model.hparams.n_swa) {
                                continue;
                            }
                            if (cs.kind == Kind::DSA && !chosen[size_t(t)].count(e.cell)) {
                                continue;
                            }
                        }
                        double s = 0;
                        for (int64_t d = 0; d < hs_k; ++d) {
                            s += (double) q[il][size_t((t * N_HEAD + h) * hs_k + d)] * e.k[size_t(hk * hs_k + d)];
                        }
                        const double cap = model.hparams.f_attn_logit_softcapping;
                        double l;
                        // The two paths cap at different points, so they are not interchangeable.
                        // For a raw score of 4, width 8 and cap 2, flash scales to 1.414 and caps
                        // to about 1.218, whereas the soft-max path caps to about 1.928 and then
                        // scales to about 0.682. A KQ bias sends the layer down the soft-max path
                        // even with flash on.
                        if (cs.flash && !cs.kq_b) {
                            l = scale_of() * s;
                            if (cs.softcap) {
                                l = cap * std::tanh(l / cap);
                            }
                        } else {
                            if (cs.softcap) {
                                s = cap * std::tanh(s / cap);
                            }
                            if (cs.kq_b) {
                                // The bias is added to the capped score before scaling, so it is
                                // scaled as well. The index follows the tensor's layout of column,
                                // token, head.
                                s += kq_b[size_t((h * n_t + t) * n_cols + e.cell)];
                            }
                            l = scale_of() * s;
                        }
                        // The penalty is added after scaling and grows with distance: two
                        // positions back, head 0 loses 0.5 and head 1 loses 0.125.
                        if (cs.alibi) {
                            l += alibi_slope(model.hparams.f_max_alibi_bias, h, N_HEAD) *
                                 -(double) std::abs(ub.pos[t] - e.pos);
                        }
                        logits.push_back(l);
                        used.push_back(&e);
                    }
                    // Subtracting the largest logit keeps exp() from overflowing without changing
                    // the ratios. The largest term then becomes 1, so z is at least 1 whenever
                    // there is a key or a sink.
                    double mx = -INFINITY;
                    for (double l : logits) {
                        mx = std::max(mx, l);
                    }
                    if (cs.sinks) {
                        mx = std::max(mx, (double) sinks[size_t(h)]);
                    }
                    // A sink is one more logit per head with no value behind it. It takes weight
                    // away from the keys: with a sink of 0 and a single key logit of 0, the key
                    // gets 0.5 and the output is half its value.
                    double z = cs.sinks ? std::exp(sinks[size_t(h)] - mx) : 0.0;
                    for (double l : logits) {
                        z += std::exp(l - mx);
                    }
                    std::vector<double> o(size_t(hs_v), 0.0);
                    for (size_t j = 0; j < used.size(); ++j) {
                        const double p = std::exp(logits[j] - mx) / z;
                        for (int64_t d = 0; d < hs_v; ++d) {
                            o[size_t(d)] += p * used[j]->v[size_t(hk * hs_v + d)];
                        }
                    }
                    for (int64_t d = 0; d < hs_out; ++d) {
                        double r = o[size_t(d)];
                        // The expansion is a separate matrix per head, hs_out rows of hs_v
                        // entries, applied to the weighted sum and not to the single values.
                        if (cs.v_mla) {
                            r = 0;
                            for (int64_t c = 0; c < hs_v; ++c) {
                                r += (double) v_mla[size_t((h * hs_out + d) * hs_v + c)] * o[size_t(c)];
                            }
                        }
                        // The graph puts the heads of a token side by side, so head h of token t
                        // starts at (t * N_HEAD + h) * hs_out.
                        const double g = got[size_t((t * N_HEAD + h) * hs_out + d)];
                        max_err = std::max(max_err, std::abs(g - r));
                    }
                }
            }
            EXPECT_LT(max_err, tol);
        }
    }

    // Double precision twin of the scale passed to build_attn().
    double scale_of() const { return 1.0 / std::sqrt((double) hs_k); }
};

// Fields are given in the order of Case. In dsa_unfused, for instance, the last two are unified =
// true and fused_tk = false. The names become part of the test names, so they must be unique and
// use only letters, digits and underscores.
const Case k_cases[] = {
    { "no_cache", Kind::NO_CACHE },
    { "no_cache_flash", Kind::NO_CACHE, true },
    { "kv", Kind::KV },
    { "kv_flash", Kind::KV, true },
    { "kv_flash_rows", Kind::KV, true, DADE_TYPE_F16, true },
    { "kv_two_streams", Kind::KV, false, DADE_TYPE_F16, false, false, false, false, false, false, false },
    { "kv_flash_two_streams", Kind::KV, true, DADE_TYPE_F16, false, false, false, false, false, false, false },
    { "kv_flash_f32", Kind::KV, true, DADE_TYPE_F32 },
    { "kv_q8_0_rotated", Kind::KV, false, DADE_TYPE_Q8_0 },
    { "kv_q8_0_rotated_flash", Kind::KV, true, DADE_TYPE_Q8_0 },
    { "kv_sinks", Kind::KV, false, DADE_TYPE_F16, false, true },
    { "kv_flash_sinks", Kind::KV, true, DADE_TYPE_F16, false, true },
    { "kv_softcap", Kind::KV, false, DADE_TYPE_F16, false, false, true },
    { "kv_flash_softcap", Kind::KV, true, DADE_TYPE_F16, false, false, true },
    { "kv_alibi", Kind::KV, false, DADE_TYPE_F16, false, false, false, true },
    { "kv_flash_alibi", Kind::KV, true, DADE_TYPE_F16, false, false, false, true },
    { "kv_kq_b", Kind::KV, false, DADE_TYPE_F16, false, false, false, false, true },
    { "kv_kq_b_takes_softmax_under_flash", Kind::KV, true, DADE_TYPE_F16, false, false, false, false, true },
    { "msa", Kind::MSA },
    { "k_latent", Kind::K },
    { "k_latent_flash_v_mla", Kind::K, true, DADE_TYPE_F16, false, false, false, false, false, true },
    { "k_latent_v_mla", Kind::K, false, DADE_TYPE_F16, false, false, false, false, false, true },
    { "k_latent_flash_v_mla_f32", Kind::K, true, DADE_TYPE_F32, false, false, false, false, false, true },
    { "iswa", Kind::ISWA },
    { "iswa_flash_rows", Kind::ISWA, true, DADE_TYPE_F16, true },
    { "iswa_flash_rows_f32", Kind::ISWA, true, DADE_TYPE_F32, true },
    { "iswa_q8_0", Kind::ISWA, false, DADE_TYPE_Q8_0 },
    { "k_iswa", Kind::K_ISWA },
    { "k_iswa_flash", Kind::K_ISWA, true },
    { "dsa_fused", Kind::DSA },
    { "dsa_unfused", Kind::DSA, false, DADE_TYPE_F16, false, false, false, false, false, false, true, false },
    { "dsa_flash", Kind::DSA, true },
    { "dsa_flash_v_mla", Kind::DSA, true, DADE_TYPE_F16, false, false, false, false, false, true },
    { "cross", Kind::CROSS },
    { "cross_flash_sinks", Kind::CROSS, true, DADE_TYPE_F16, false, true },
};

class AttnDecisive : public testing::TestWithParam<Case> {};

// Positions 0 to 2 of both sequences first, then 3 to 5. The second step is where the cached kinds
// must keep the graph and read keys stored by the first, and where the window of 3 begins to hide
// positions.
TEST_P(AttnDecisive, TwoMicroBatchesMatchTheNaiveAttention) {
    const Case & cs = GetParam();
    Harness      h(cs);
    h.step(0, 3, false, true);
    // A fatal failure inside step() returns only from step(). Without this check the second
    // micro-batch would run on top of a graph or mirror that was left half done.
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    // The kinds without a cache are expected to refuse reuse, so step() builds their graph again.
    const bool reusable = cs.kind != Kind::NO_CACHE && cs.kind != Kind::CROSS;
    h.step(3, 3, reusable, false);
}

INSTANTIATE_TEST_SUITE_P(AllMemories, AttnDecisive, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<Case> & i) { return std::string(i.param.name); });

}  // namespace

// -- structure of the builders: what is stored, which mask, the hook --

namespace {

// Evaluated during static initialization, so the setting is made before main() starts running
// tests.
const bool death_ok = rodiv_test::configure_death_tests();

// The window pair over the real sparse-attention context, so that one part
// alone can grow.
struct FakeDsaIswa : rodiv_kv_cache_dsa_iswa_context {
    // Both parts are borrowed: the test keeps the contexts alive for as long as this object is
    // used.
    const rodiv_kv_cache_dsa_context * dsa = nullptr;
    const rodiv_kv_cache_context *     swa = nullptr;
    rodiv_ubatch                       ub;
    // The parts are applied by the test before they are put in here, so stepping and applying have
    // nothing left to do.
    bool                 next() override { return false; }
    bool                 apply() override { return true; }
    const rodiv_ubatch & get_ubatch() const override { return ub; }
    rodiv_memory_status  get_status() const override { return RODIV_MEMORY_STATUS_SUCCESS; }
    const rodiv_kv_cache_dsa_context * get_dsa() const override { return dsa; }
    const rodiv_kv_cache_context *     get_swa() const override { return swa; }
};

// Counts the nodes already added to the graph, so a tensor that was created but not expanded into
// it is not seen.
int count_ops(dade_cgraph * gf, dade_op op) {
    int n = 0;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        n += dade_graph_node(gf, i)->op == op;
    }
    return n;
}

// Builds the sparse layer with flash attention off and on without computing it, then checks which
// mask the recorded top-k node starts from. Two sequences of two positions give the four tokens in
// the shapes below.
TEST(AttnStructure, SparseAttentionMaskFollowsFlashAttention) {
    for (bool flash : { false, true }) {
        SCOPED_TRACE(flash);
        Case cs{ "dsa", Kind::DSA, flash };
        Harness h(cs);
        const rodiv_ubatch ub = h.make_ubatch(0, 2);
        llm_graph_params   p  = h.params_for(ub, h.place(ub));
        h.res.reset();
        llm_graph_context g(p);
        auto * inp = g.build_attn_inp_k_dsa();
        dade_tensor * q  = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
        dade_tensor * k  = h.input(g.ctx0, DADE_TYPE_F32, 8, 1, 4);
        dade_tensor * v  = h.input(g.ctx0, DADE_TYPE_F32, 6, 1, 4);
        dade_tensor * tk = h.input(g.ctx0, DADE_TYPE_I32, TOP_K, 4, 1);
        g.build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, tk, 1.0f, 0);
        // The pointer starts null, so a builder that records no such node fails the assertion
        // instead of being passed over.
        const llm_graph_fused_node * top = nullptr;
        for (const auto & fn : h.res.fused_nodes) {
            if (fn.kind == 5) {
                top = &fn;
            }
        }
        ASSERT_NE(top, nullptr);
        // The top-k mask has to be built on the mask that the chosen path reads: lid_attn_mask
        // with flash attention, self_attn_mask without.
        EXPECT_EQ(top->node->src[0], flash ? inp->lid_attn_mask.raw : inp->self_attn_mask.raw);
    }
}

// Flash attention reads an f32 cache as it is stored; keys and values
// computed in the graph or given as its inputs (no cache, cross attention)
// go in as f16, as f16 caches do.
TEST(AttnStructure, FlashReadsAnF32CacheAsItIs) {
    // A case and the type that both the key and the value source of its flash node must have.
    struct Want {
        Case      cs;
        dade_type kv;
    };
    for (const Want & w : { Want{ { "kv_f32", Kind::KV, true, DADE_TYPE_F32 }, DADE_TYPE_F32 },
                            Want{ { "iswa_f32", Kind::ISWA, true, DADE_TYPE_F32 }, DADE_TYPE_F32 },
                            Want{ { "k_latent_f32", Kind::K, true, DADE_TYPE_F32 }, DADE_TYPE_F32 },
                            Want{ { "kv_f16", Kind::KV, true, DADE_TYPE_F16 }, DADE_TYPE_F16 },
                            Want{ { "no_cache", Kind::NO_CACHE, true }, DADE_TYPE_F16 },
                            Want{ { "cross", Kind::CROSS, true }, DADE_TYPE_F16 } }) {
        SCOPED_TRACE(w.cs.name);
        Harness h(w.cs);
        // A full step, so the inspected graph has also been allocated, run and compared with the
        // naive attention.
        h.step(0, 3, false, true);
        int seen = 0;
        for (int i = 0; i < dade_graph_n_nodes(h.res.get_gf()); ++i) {
            const dade_tensor * t = dade_graph_node(h.res.get_gf(), i);
            if (t->op == DADE_OP_FLASH_ATTN_EXT) {
                EXPECT_EQ(t->src[1]->type, w.kv);
                EXPECT_EQ(t->src[2]->type, w.kv);
                ++seen;
            }
        }
        // One flash node per layer, two for the window pair and for the kind without a cache.
        // Without this count, a graph that took the soft-max path would skip the type checks and
        // pass.
        EXPECT_EQ(seen, (int) h.layers.size());
    }
}

// Three tokens get a mask of 256 columns, so keys and values have to be padded to the same length
// before they can be multiplied with it.
TEST(AttnStructure, ThreeTokensWithoutCachePadTo256) {
    Case cs{ "no_cache", Kind::NO_CACHE };
    Harness h(cs);
    const rodiv_ubatch ub = UbatchBuilder().range(0, 3).build();
    llm_graph_params   p  = h.params_for(ub, nullptr);
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_no_cache();
    EXPECT_EQ(inp->self_attn_mask.raw->ne[0], 256);
    EXPECT_STREQ(inp->self_attn_mask.raw->name, "self_kq_mask");
    dade_tensor * q = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 3);
    dade_tensor * k = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 3);
    // The same tensor serves as key and value, yet two pad nodes are expected below, one on each
    // path. The token count is still in dimension 2 at that point.
    g.build_attn(inp, nullptr, nullptr, nullptr, q, k, k, nullptr, nullptr, nullptr, 1.0f, 0);
    int padded = 0;
    for (int i = 0; i < dade_graph_n_nodes(g.gf); ++i) {
        const dade_tensor * t = dade_graph_node(g.gf, i);
        if (t->op == DADE_OP_PAD) {
            EXPECT_EQ(t->src[0]->ne[2], 3);
            EXPECT_EQ(t->ne[2], 256);  // 253 zero rows
            ++padded;
        }
    }
    EXPECT_EQ(padded, 2);
}

// Calls the builder twice for layer 1, the window layer: first with new keys and values, then with
// none. The second call must read what is cached and leave the number of stores unchanged.
TEST(AttnStructure, WindowLayerWithoutNewKeysStoresNothing) {
    Case cs{ "iswa", Kind::ISWA };
    Harness h(cs);
    const rodiv_ubatch ub = h.make_ubatch(0, 2);
    llm_graph_params   p  = h.params_for(ub, h.place(ub));
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_kv_iswa();
    dade_tensor * q = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
    dade_tensor * k = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 4);
    dade_tensor * v = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 4);
    g.build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 1.0f, 1);
    // The test does not expand the output itself, so the two stores, one for keys and one for
    // values, count only because build_attn() puts them into the graph.
    const int stored = count_ops(g.gf, DADE_OP_SET_ROWS);
    EXPECT_EQ(stored, 2);
    dade_tensor * q2 = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
    dade_tensor * out = g.build_attn(inp, nullptr, nullptr, nullptr, q2, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1);
    EXPECT_EQ(count_ops(g.gf, DADE_OP_SET_ROWS), stored);
    // There is still one output column for each of the four query tokens.
    EXPECT_EQ(out->ne[1], 4);
}

// What the hook was called with, and in answer what it should return. A null answer leaves the
// layer to the standard core.
struct HookLog {
    dade_tensor * q = nullptr, * k_new = nullptr, * k = nullptr, * v = nullptr, * slot = nullptr;
    float         scale = 0;
    int           il    = -1;
    dade_tensor * answer = nullptr;
};

dade_tensor * hook(dade_context *, dade_tensor * q, dade_tensor * k_new, dade_tensor * k, dade_tensor * v,
                   dade_tensor * slot, float scale, int il, void * ud) {
    // The assignment below replaces the whole record, so answer is passed through explicitly;
    // otherwise it would be reset and the hook would return null.
    auto * log = (HookLog *) ud;
    *log       = { q, k_new, k, v, slot, scale, il, log->answer };
    return log->answer;
}

// Covers the three outcomes of the hook: its tensor is taken as the result, it is rejected when
// the layer has sinks, and a null answer falls back to the standard core.
TEST(AttnStructure, ProfileHookReplacesTheCore) {
    Case cs{ "kv", Kind::KV };
    Harness h(cs);
    HookLog log;
    // Set before params_for(), which copies cparams. The log must outlive the graph building,
    // because the builder calls back with its address.
    h.cparams.attn_build_cb      = hook;
    h.cparams.attn_build_cb_data = &log;
    const rodiv_ubatch ub = h.make_ubatch(0, 2);
    llm_graph_params   p  = h.params_for(ub, h.place(ub));
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_kv();
    ASSERT_NE(inp->self_lsa_slots, nullptr);
    EXPECT_EQ(inp->self_lsa_slots->ne[0], 258);
    dade_tensor * q = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
    dade_tensor * k = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 4);
    dade_tensor * v = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 4);
    // Shaped like the core's output, 8 * 4 = 32 values for each of the four tokens, so it can take
    // the place of the result.
    log.answer = h.input(g.ctx0, DADE_TYPE_F32, 8 * N_HEAD, 4, 1);
    dade_tensor * out = g.build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0);
    // The hook's own tensor comes back, with nothing added after it, and the core records no fused
    // node.
    EXPECT_EQ(out, log.answer);
    EXPECT_EQ(log.q, q);
    EXPECT_EQ(log.k_new, k);
    EXPECT_EQ(log.slot, inp->self_lsa_slots);
    EXPECT_EQ(log.il, 0);
    EXPECT_FLOAT_EQ(log.scale, 0.5f);
    EXPECT_TRUE(h.res.fused_nodes.empty());
    // a layer with sinks cannot take the hook's answer
    dade_tensor * sinks = h.input(g.ctx0, DADE_TYPE_F32, N_HEAD, 1, 1);
    // The aborting call runs in a child process, so the graph here stays as it was for the call
    // that follows. The pattern is the text of the assertion and has to be updated along with it.
    EXPECT_DEATH(g.build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, sinks, nullptr, 0.5f, 0),
                 test_util::assert_re("!cur || (!kq_b && !sinks && !v_mla && !inp->self_k_rot[il] && !inp->self_v_rot[il])"));
    // a null answer: the standard core
    log.answer = nullptr;
    g.build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0);
}

// Two assertions of the plain cache path: it takes no value expansion, and its direct mode needs a
// view as wide as the micro-batch. Here the micro-batch has four tokens.
TEST(AttnStructure, KvCacheRefusesValueExpansion) {
    Case cs{ "kv", Kind::KV };
    Harness h(cs);
    const rodiv_ubatch ub = h.make_ubatch(0, 2);
    llm_graph_params   p  = h.params_for(ub, h.place(ub));
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_kv();
    dade_tensor * q = h.input(g.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
    dade_tensor * k = h.input(g.ctx0, DADE_TYPE_F32, 8, 2, 4);
    dade_tensor * m = h.input(g.ctx0, DADE_TYPE_F32, 8, 5, N_HEAD);
    EXPECT_DEATH(g.build_attn(inp, nullptr, nullptr, nullptr, q, k, k, nullptr, nullptr, m, 1.0f, 0),
                 test_util::assert_re("v_mla == nullptr"));
    // direct use of the micro-batch's keys needs a view of exactly its tokens
    h.cparams.opt_kv_direct = true;
    // The first parameters hold a copy of cparams made before the flag was set, so new ones are
    // needed. The memory context is still the applied one and is passed on.
    llm_graph_params p2 = h.params_for(ub, p.mctx);
    h.res.reset();
    llm_graph_context g2(p2);
    auto * inp2 = g2.build_attn_inp_kv();
    // The reset above ended the first graph, so the inputs are created again in the new one.
    dade_tensor * q2 = h.input(g2.ctx0, DADE_TYPE_F32, 8, N_HEAD, 4);
    dade_tensor * k2 = h.input(g2.ctx0, DADE_TYPE_F32, 8, 2, 4);
    EXPECT_DEATH(g2.build_attn(inp2, nullptr, nullptr, nullptr, q2, k2, k2, nullptr, nullptr, nullptr, 1.0f, 0),
                 test_util::assert_re("mctx_cur->get_n_kv() == n_tokens"));
}

// The pair may be reused only if both parts allow it. The fake context lets the window part grow
// while the sparse part stays small, so a check of the sparse part alone would wrongly accept the
// last case.
TEST(AttnReuse, SparseWindowPairChecksBothParts) {
    Case cs{ "dsa", Kind::DSA };
    Harness h(cs);
    // the window part: a K-only cache of its own
    auto swa_cache = std::make_unique<rodiv_kv_cache>(h.model, false, h.model.hparams, DADE_TYPE_F16, DADE_TYPE_F16,
                                                      true, false, true, 1024, 2, 0, RODIV_SWA_TYPE_NONE, nullptr,
                                                      nullptr, nullptr);
    // Unlike the helper in the harness, the context is returned to the test, which has to hold it
    // while a pair points to it. The cells stay taken in the cache even after the context is
    // dropped.
    auto ctx_of = [&](rodiv_kv_cache & c, const rodiv_ubatch & ub) {
        auto slots = c.prepare({ ub });
        auto ctx   = std::make_unique<rodiv_kv_cache_context>(&c, slots, std::vector<rodiv_ubatch>{ ub });
        ctx->apply();
        return ctx;
    };
    const rodiv_ubatch ub0 = h.make_ubatch(0, 2);
    // The result is not needed here: dsa_ctx() reads the context that place() leaves in the
    // harness.
    h.place(ub0);
    auto s0 = ctx_of(*swa_cache, ub0);
    FakeDsaIswa di;
    di.dsa = h.dsa_ctx();
    di.swa = s0.get();
    llm_graph_params p = h.params_for(ub0, &di);
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_k_dsa_iswa();
    ASSERT_NE(inp->inp_dsa, nullptr);
    ASSERT_NE(inp->inp_swa, nullptr);
    EXPECT_EQ(h.res.inputs.size(), 1u);  // only the pair is added

    const rodiv_ubatch ub1 = h.make_ubatch(2, 2);
    // This ends the sparse context that the first pair points to, so a new pair is put together
    // from the current parts.
    h.place(ub1);
    auto s1 = ctx_of(*swa_cache, ub1);
    FakeDsaIswa d1;
    d1.dsa = h.dsa_ctx();
    d1.swa = s1.get();
    EXPECT_TRUE(inp->can_reuse(h.params_for(ub1, &d1)));
    // A successful check also has to move the inputs to the new context, or they would go on
    // pointing at the old one.
    EXPECT_EQ(inp->inp_swa->mctx, s1.get());
    // the window cache's view grows: no
    ctx_of(*swa_cache, h.make_ubatch(4, 200));
    // The window cache has taken 4 + 4 + 400 cells, and these four tokens make 412, so its view
    // goes from 256 to 512. The sparse part has seen just three small micro-batches.
    const rodiv_ubatch ub2 = h.make_ubatch(204, 2);
    h.place(ub2);
    auto s2 = ctx_of(*swa_cache, ub2);
    FakeDsaIswa d2;
    d2.dsa = h.dsa_ctx();
    d2.swa = s2.get();
    EXPECT_EQ(s2->get_n_kv(), 512u);
    EXPECT_FALSE(inp->can_reuse(h.params_for(ub2, &d2)));
}

// The real pair: its window part stays inside its window while the sparse
// part's view grows, and that growth alone ends the reuse.
TEST(AttnReuse, RealSparseWindowPairChecksItsSparsePart) {
    Case    cs{ "dsa", Kind::DSA };
    Harness h(cs);
    // The window is set on the harness's model before the pair below is built from it. The
    // harness's own sparse memory is not used in this test.
    auto &  hp       = h.model.hparams;
    hp.swa_type      = RODIV_SWA_TYPE_STANDARD;
    hp.n_swa         = 4;
    hp.swa_layers[1] = 1;
    rodiv_kv_cache_dsa_iswa mem(h.model, false, DADE_TYPE_F16, DADE_TYPE_F16, true, false, false, true, 1024, 2, 8,
                                nullptr, nullptr, nullptr);
    // Prepares all three slot lists, two for the sparse part and one for the window part, before
    // the joint context is made and applied.
    auto place = [&](const rodiv_ubatch & ub) {
        rodiv_kv_cache::slot_info_vec_t sm, sl;
        EXPECT_TRUE(mem.get_dsa()->prepare({ ub }, sm, sl));
        auto sw = mem.get_swa()->prepare({ ub });
        EXPECT_FALSE(sw.empty());
        auto c = std::make_unique<rodiv_kv_cache_dsa_iswa_context_impl>(&mem, sm, sl, sw,
                                                                        std::vector<rodiv_ubatch>{ ub });
        c->apply();
        return c;
    };
    const rodiv_ubatch ub0 = h.make_ubatch(0, 2);
    auto               c0  = place(ub0);
    llm_graph_params   p   = h.params_for(ub0, c0.get());
    h.res.reset();
    llm_graph_context g(p);
    auto * inp = g.build_attn_inp_k_dsa_iswa();

    const rodiv_ubatch ub1 = h.make_ubatch(2, 2);
    auto               c1  = place(ub1);
    EXPECT_TRUE(inp->can_reuse(h.params_for(ub1, c1.get())));
    EXPECT_EQ(inp->inp_dsa->mctx, c1->get_dsa());
    EXPECT_EQ(inp->inp_swa->mctx, c1->get_swa());
    // Fifty rounds of eight tokens bring the sparse part to 408 cells. The small micro-batches let
    // the window part take over cells whose positions have left the window of 4, so its view keeps
    // its width.
    for (rodiv_pos p0 = 4; p0 < 204; p0 += 4) {
        place(h.make_ubatch(p0, 4));
    }
    const rodiv_ubatch ub2 = h.make_ubatch(204, 2);
    auto               c2  = place(ub2);
    // 412 cells need a view of 512. The next check shows that the window part did not change, so
    // the refusal at the end can only come from the sparse part.
    EXPECT_EQ(c2->get_dsa()->get_mla()->get_n_kv(), 512u);
    EXPECT_EQ(c2->get_swa()->get_n_kv(), c1->get_swa()->get_n_kv());
    EXPECT_FALSE(inp->can_reuse(h.params_for(ub2, c2.get())));
}

}  // namespace

}  // namespace test_rodiv_graph_attn
