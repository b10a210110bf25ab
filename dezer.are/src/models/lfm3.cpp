// LFM3: LFM2's short-convolution and attention layers, every attention
// layer a window or a full layer by the file's pattern, each head's output
// gated by the sigmoid of its own projection of the layer's normed input,
// optional post norms after the operator and the feed-forward block (both
// or neither), the frequency factors on the full layers and a base of
// their own on the window layers. A non-causal file runs without a memory:
// the window layers stay causal, the full ones see the whole micro-batch,
// and the convolution runs in its stateless form.
#include "models/lfm2.h"

#include "rodiv-graph-mem.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Loading runs first and fixes two per-layer flags, recurrent and window, which both the tensor
// loader and the graph then branch on. A layer thus gets either a convolution operator or gated
// attention, and only the full attention layers get frequency factors. When a graph is asked for,
// causal_attn picks one of two instantiations of the same template, which differ in their inputs
// and in the calls that use them. Inside the graph, inpL carries the residual stream from layer to
// layer while cur holds the branch being computed.
struct rodiv_model_lfm3 : rodiv_model_base {
    explicit rodiv_model_lfm3(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override {
        rodiv_hparams & hp = hparams;
        ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hp.n_shortconv_l_cache);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        if (hp.n_shortconv_l_cache < 2) {
            throw std::runtime_error(format("lfm3: shortconv.l_cache must be at least 2, not %u",
                                            hp.n_shortconv_l_cache));
        }
        // A layer with zero key/value heads is a convolution layer. The flag has to be set before
        // tensors are created, because load_arch_tensors and the graph choose the operator by
        // is_recr.
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
        }
        std::vector<int32_t> pattern;
        ml.get_arr(LLM_KV(arch)(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN), pattern, true);
        // The loop below indexes pattern once per layer, so a shorter array would be read past its
        // end.
        if (pattern.size() != hp.n_layer()) {
            throw std::runtime_error(format("lfm3: attention.sliding_window_pattern has %zu entries for %u layers",
                                            pattern.size(), hp.n_layer()));
        }
        // Any non-zero entry marks a window layer: a pattern of 1, 0, 1 makes layers 0 and 2
        // window layers and layer 1 a full one. Convolution layers need an entry too, although the
        // code below tests is_recr before the window flag.
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            hp.swa_layers[il] = pattern[il] != 0;
        }
        if (!hp.is_swa_any()) {
            throw std::runtime_error("LFM3 requires sliding window attention layers");
        }
        hp.swa_type = RODIV_SWA_TYPE_STANDARD;
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
        // Window layers differ from full ones in their base, not in their scale. This copies the
        // value, so a later change to rope_freq_scale_train would not reach the window layers.
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        if (!hp.causal_attn) {
            hp.non_causal_type = 3;
        }
        // Only layer 0's feed-forward width is looked at, and any width other than 7680 still
        // loads, under the "?B" name.
        type = llm_type_by_name(hp.n_ff(0) == 7680 ? "1.7B" : "?B");
    }

    void load_arch_tensors(rodiv_model_loader & ml) override {
        (void) ml;
        require_whole_stage();
        const rodiv_hparams & hp     = hparams;
        // Layer 0's feed-forward width and head count shape the tensors of all layers, so the
        // layers have to share them.
        const int64_t         n_embd = hp.n_embd, V = vocab.n_tokens(), n_ff = hp.n_ff(0);
        const int64_t         hk = hp.n_embd_head_k, nh = hp.n_head(0);
        const int             opt = TENSOR_NOT_REQUIRED;

        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, opt);
        // A file without its own output matrix has tied weights: the token embedding is requested
        // a second time, marked as a duplicate, and serves as the head.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, TENSOR_DUPLICATED);
        }
        bool first_full = true;
        for (int il = 0; il < int(hp.n_layer()); ++il) {
            rodiv_layer & l  = layers[size_t(il)];
            l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
            l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, opt);
            l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, opt);
            // The graph tests each post norm by itself, so a file with just one would otherwise
            // build a layer that is normed on one branch only.
            if ((l.attn_post_norm == nullptr) != (l.ffn_post_norm == nullptr)) {
                throw std::runtime_error("LFM3 requires both post norms or neither");
            }
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            // Convolution layers stop here: they have no gate and no frequency factors, and they
            // leave first_full as it was.
            if (hp.is_recr(uint32_t(il))) {
                rodiv_lfm_create_operator(*this, il, nh * hk);
                continue;
            }
            // The graph works with one head size, taken from the keys, and reshapes the attention
            // output with it. That output is made of values, so the two sizes must agree.
            if (hp.n_embd_k_gqa(uint32_t(il)) != hp.n_embd_v_gqa(uint32_t(il))) {
                throw std::runtime_error("LFM3 requires equal key and value sizes");
            }
            rodiv_lfm_create_operator(*this, il, nh * hk);
            // The gate projects to nh outputs, one number per head and token rather than one per
            // channel.
            l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, nh }, 0);
            // The first full attention layer needs the factors, and later ones refer to them as
            // duplicates. With full layers 2 and 5, layer 2 passes 0 and layer 5 passes
            // TENSOR_DUPLICATED.
            if (!hp.is_swa(uint32_t(il))) {
                l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { hk / 2 },
                                             first_full ? 0 : TENSOR_DUPLICATED);
                first_full = false;
            }
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    template <bool non_causal> struct graph;
};

template <bool non_causal> struct rodiv_model_lfm3::graph : llm_build_lfm_base {
    explicit graph(const llm_graph_params & params) : llm_build_lfm_base(params) {
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.embed_tokens", -1);
        // Expanding the embedding now puts it in gf ahead of the layers' nodes.
        dade_build_forward_expand(gf, inpL);
        llm_graph_input_mem_hybrid_iswa * inp   = nullptr;
        llm_graph_input_attn_no_cache *   inp_nc = nullptr;
        llm_graph_input_conv_taps *       taps  = nullptr;
        // Just one set of inputs is created and the other pointers stay null. The conditional
        // expressions below evaluate only the side that matches non_causal, so inp is not
        // dereferenced in the non-causal graph.
        if constexpr (non_causal) {
            inp_nc = build_attn_inp_no_cache();
            taps   = build_inp_conv_taps();
        } else {
            inp = build_inp_mem_hybrid_iswa();
        }
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l        = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur            = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.operator_norm", il);
            if (hparams.is_recr(uint32_t(il))) {
                cur = non_causal ? build_lfm_shortconv(cur, taps, il)
                                 : build_lfm_shortconv(inp->inp_rs.get(), cur, il);
            } else {
                const int64_t hd = hparams.n_embd_head_k_l(uint32_t(il)), nh = hparams.n_head(uint32_t(il));
                const llm_graph_qkv qkv = build_lfm_qkv(cur, inp_pos, hd, nh, il);
                dade_tensor *       q = qkv.q, * k = qkv.k;
                const float         scale = 1.0f / sqrtf(float(hd));
                // The output weight is passed as null on purpose of order: l.wo mixes the heads,
                // so the per-head gate has to be applied first and the projection follows by hand
                // below.
                dade_tensor * a   = non_causal ? build_attn(inp_nc, nullptr, nullptr, nullptr, q, k, qkv.v, nullptr,
                                                            nullptr, nullptr, scale, il)
                                               : build_attn(inp->inp_attn.get(), nullptr, nullptr, nullptr, q, k,
                                                            qkv.v, nullptr, nullptr, nullptr, scale, il);
                cb(a, "attn_out", il);
                // The gate reads cur while it still holds the layer's normed input. Moved below
                // the assignment from l.wo, it would be computed from the attention result
                // instead.
                dade_tensor * g = dade_sigmoid(ctx0, build_lora_mm(l.attn_gate, cur));
                cb(g, "model.layers.{}.self_attn.gate", il);
                const int64_t T = a->ne[1];
                // A gate of shape 1 x nh x T broadcasts over the hd channels of its head. With hd
                // 64 and nh 16, a is 64 x 16 x T, each run of 64 values is scaled by one number,
                // and the reshape below returns it to 1024 x T.
                a = dade_mul(ctx0, dade_reshape_3d(ctx0, a, hd, nh, T), dade_reshape_3d(ctx0, g, 1, nh, T));
                a = dade_reshape_2d(ctx0, a, hd * nh, T);
                cur = build_lora_mm(l.wo, a, l.wo_s);
                cb(cur, "model.layers.{}.self_attn.out_proj", il);
            }
            if (l.attn_post_norm) {
                cur = build_norm(cur, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "model.layers.{}.post_operator_norm", il);
            }
            // Rows are dropped only after the last operator, since it still needs every token as
            // context. Both cur and inpL must be cut, or the residual sum below would add tensors
            // with different row counts. Without inp_out_ids all rows go on.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            // The residual is inpL from before the norm; the post norm, where present, touches
            // only the operator's branch.
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cur                   = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "model.layers.{}.ffn_norm", il);
            dade_tensor * ffn = build_lfm_dense_ffn(cur, il);
            if (l.ffn_post_norm) {
                ffn = build_norm(ffn, l.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(ffn, "model.layers.{}.post_ffn_norm", il);
            }
            inpL = build_cvec(dade_add(ctx0, ffn, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        build_rms_head(inpL);
    }
};

// release() gives up the unique_ptr, so the caller owns the returned graph. The flag tested is the
// one loaded with the hyperparameters.
llm_graph_context * rodiv_model_lfm3::build_arch_graph(const llm_graph_params & params) const {
    if (hparams.causal_attn) {
        return std::make_unique<graph<false>>(params).release();
    }
    return std::make_unique<graph<true>>(params).release();
}

}  // namespace

rodiv_model * rodiv_new_model_lfm3(const rodiv_model_params & params) { return new rodiv_model_lfm3(params); }
