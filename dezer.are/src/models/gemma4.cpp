// Gemma 4: the Gemma 3 layer with per-layer inputs, per-kind head sizes, V
// taken from K's projection where a layer has no attn_v, optional experts
// run beside the dense block, and trailing layers that attend over the
// caches of the last window layer and the last full layer with caches of
// their own. Those trailing layers feed no cache, so from the first of them
// on only the rows an output needs are carried (pruning): per slice of the
// micro-batch as many rows as the slice with the most outputs has.
#include "models/gemma.h"

#include "models/gemma-graph.h"
#include "models/gemma-inputs.h"
#include "rodiv-graph-attn.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Reads the settings and works out which cache the trailing layers read. The sharing map is built
// first and checked at the end, once the head sizes it is compared on have been read.
void rodiv_model_gemma4::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp    = hparams;
    hp.swa_type  = RODIV_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    // Stays 0 when the key is missing; then no layer shares a cache and both loops over the
    // trailing layers do nothing.
    uint32_t shared = 0;
    ml.get_key(LLM_KV_ATTENTION_SHARED_KV_LAYERS, shared, false);
    hp.n_layer_kv_from_start = int32_t(hp.n_layer_all) - int32_t(shared);
    hp.f_attention_scale     = 1.0f;
    // The map below goes back as far as from - 2, so at least two layers must own a cache. The
    // signed subtraction also lets a shared count above the layer count show up as a negative
    // number here, before the cast to unsigned.
    RODIV_LOAD_CHECK(hparams.n_layer_kv_from_start >= 2);
    const uint32_t from = uint32_t(hp.n_layer_kv_from_start);
    for (uint32_t il = from; il < hp.n_layer_all; ++il) {
        // The last two owning layers serve as sources, the full one last and the window one just
        // before it. With 10 layers of which 4 share, from is 6: full layers read the cache of
        // layer 5 and window layers that of layer 4.
        hp.kv_source_arr[il] = from - 1 - (hp.is_swa(il) ? 1 : 0);
    }
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_per_layer);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
    // whole heads turn, each kind at its own size
    hp.n_rot     = hp.n_embd_head_k;
    // Has to follow the read of the window key length above.
    hp.n_rot_swa = hp.n_embd_head_k_swa;
    // A default that the key may replace. A value of 0 makes the graph build the head without
    // capping.
    hp.f_final_logit_softcapping = 30.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    hp.non_causal_type = 1;

    // a shared cache is read as its own layer would read it: the same kind
    // of attention over the same head sizes
    for (uint32_t il = from; il < hp.n_layer_all; ++il) {
        const uint32_t src = hp.kv_source_arr[il];
        // The map assumes where the two kinds sit, and this is where that is tested. If the last
        // owning layer were a window layer, a full trailing layer would be mapped to it and
        // loading would stop here.
        if (hp.is_swa(src) != hp.is_swa(il) || hp.n_embd_head_k_l(src) != hp.n_embd_head_k_l(il) ||
            hp.n_head_kv(src) != hp.n_head_kv(il)) {
            throw std::runtime_error(format("gemma4: layer %u reads the cache of layer %u, a %s layer of %u key "
                                            "heads of %u values, but is a %s layer of %u key heads of %u values",
                                            il, src, hp.is_swa(src) ? "window" : "full", hp.n_head_kv(src),
                                            hp.n_embd_head_k_l(src), hp.is_swa(il) ? "window" : "full",
                                            hp.n_head_kv(il), hp.n_embd_head_k_l(il)));
        }
    }

    // The layer count picks a size label; an unlisted count gets 0 and loading goes on.
    switch (hp.n_layer()) {
        case 30: type = llm_type_by_name("26B.A4B"); break;
        case 35: type = llm_type_by_name("E2B"); break;
        case 42: type = llm_type_by_name("E4B"); break;
        case 60: type = llm_type_by_name("31B"); break;
        default: type = 0; break;
    }
}

// What is optional here decides the path the graph takes: it tests the pointers for the fused
// projection, the V projection, the experts, the output scale and the per-layer table.
void rodiv_model_gemma4::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto & hp = hparams;
    // The graph shapes K and V with the same H and may use one projection for both, so the two
    // sizes must agree for both kinds of layer.
    if (hp.n_embd_head_k != hp.n_embd_head_v) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k == n_embd_head_v");
    }
    if (hp.n_embd_head_k_swa != hp.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_layer = hp.n_layer();
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t P       = hp.n_embd_per_layer;
    const int64_t E       = hp.n_expert;
    // The expert width of layer 0 is used for every layer's expert tensors.
    const int64_t F       = hp.n_ff_exp(0);

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // A file without its own output matrix reuses the token table as the head.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    // With P = 0 the table pointer is not set here, and the graph then leaves out the whole
    // per-layer path. A token's row holds the values of all layers end to end: P = 4 and 3 layers
    // give 12 values, of which layer 1 owns values 4 to 7.
    if (P > 0) {
        per_layer_tok_embd = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { P * n_layer, n_vocab },
                                           TENSOR_LAZY);
        per_layer_model_proj =
            create_tensor(tn(LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0), { n_embd, P * n_layer }, 0);
        per_layer_proj_norm = create_tensor(tn(LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0), { P }, 0);
    }
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);

    extra.assign(size_t(n_layer), layer_extra{});
    dade_tensor * rope_freqs = nullptr;
    for (int il = 0; il < int(n_layer); ++il) {
        rodiv_layer & l    = layers[size_t(il)];
        layer_extra & x    = extra[size_t(il)];
        const uint32_t u   = uint32_t(il);
        const int64_t  H   = hp.n_embd_head_k_l(u);
        const int64_t  nq  = int64_t(hp.n_head(u)) * H;
        const int64_t  nk  = hp.n_embd_k_gqa(u);
        const int64_t  nv  = hp.n_embd_v_gqa(u);
        const int64_t  nff = hp.n_ff(u);
        // Layers that read another layer's cache do not need K tensors, so for them a missing one
        // is no error.
        const int      kv_flag = hp.has_kv(u) ? 0 : TENSOR_NOT_REQUIRED;

        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The width is just a sum, so its order here says nothing about the layout; the graph cuts
        // Q first, then K, then V. The separate projections are looked for when this one is
        // absent.
        l.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, nk + nv + nq },
                               TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES);
        if (!l.wqkv) {
            l.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, nq }, 0);
            l.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, nk }, kv_flag);
            // May be absent on layers with their own cache as well; the graph then takes V from
            // K's projection, which works because both have the same width.
            l.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, nv }, TENSOR_NOT_REQUIRED);
        }
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { nq, n_embd }, 0);
        l.attn_q_norm    = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { H }, 0);
        l.attn_k_norm    = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { H }, kv_flag);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, 0);
        x.layer_output_scale = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), { 1 }, TENSOR_NOT_REQUIRED);
        if (!hp.is_swa(u)) {
            // one table for every full layer, placed with the first
            rope_freqs   = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", il), { H / 2 },
                                         rope_freqs ? TENSOR_DUPLICATED : 0);
            l.rope_freqs = rope_freqs;
        }
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, nff }, 0);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, nff }, 0);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { nff, n_embd }, 0);
        l.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, 0);
        // Its presence, layer by layer, is what makes the graph run the experts, so a model may
        // mix dense layers and expert layers.
        l.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, TENSOR_NOT_REQUIRED);
        if (l.ffn_gate_inp) {
            x.ffn_gate_inp_s  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "scale", il), { n_embd }, 0);
            x.pre_ffw_norm_2  = create_tensor(tn(LLM_TENSOR_PRE_FFW_NORM_2, "weight", il), { n_embd }, 0);
            x.post_ffw_norm_1 = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM_1, "weight", il), { n_embd }, 0);
            x.post_ffw_norm_2 = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM_2, "weight", il), { n_embd }, 0);
            // Gate and up may come as one tensor with 2 * F rows per expert or as two tensors of F
            // rows; the graph splits the joined form through views.
            l.ffn_gate_up_exps =
                create_tensor(tn(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il), { n_embd, 2 * F, E }, TENSOR_NOT_REQUIRED);
            if (!l.ffn_gate_up_exps) {
                l.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, F, E }, 0);
                l.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, F, E }, 0);
            }
            l.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F, n_embd, E }, 0);
        }
        // gate takes a row down to P values, proj brings it back to n_embd, so the per-layer input
        // is mixed in at the small width.
        if (P > 0) {
            x.inp_gate  = create_tensor(tn(LLM_TENSOR_INP_GATE, "weight", il), { n_embd, P }, 0);
            x.proj      = create_tensor(tn(LLM_TENSOR_PROJ, "weight", il), { P, n_embd }, 0);
            x.post_norm = create_tensor(tn(LLM_TENSOR_POST_NORM, "weight", il), { n_embd }, 0);
        }
    }
}

// The constructor builds the graph from top to bottom; the helpers below add the per-layer inputs,
// the experts and the pruning. prune_rows changes the constructor's row, position and id pointers
// through references, so layers after it see the shorter rows without further changes.
struct rodiv_model_gemma4::graph : rodiv_gemma_graph {
    const rodiv_model_gemma4 & m;
    // Width of one layer's share of the per-layer input; 0 when the model has none.
    const int64_t              P;

    explicit graph(const llm_graph_params & params) :
        rodiv_gemma_graph(params), m(static_cast<const rodiv_model_gemma4 &>(model)), P(hparams.n_embd_per_layer) {
        dade_tensor * per_layer = nullptr;
        if (model.per_layer_tok_embd) {
            per_layer = build_inp_per_layer_rows();
            dade_build_forward_expand(gf, per_layer);
        }
        dade_tensor * inpL = build_inp_embd(model.tok_embd, sqrtf(float(n_embd)));
        cb(inpL, "inp_scaled", -1);
        dade_tensor * inp_pos  = build_inp_pos();
        auto *        inp_attn = build_attn_inp_kv_iswa();
        // the copy later layers attend through once the rows are pruned
        llm_graph_input_attn_kv_iswa pruned_attn = *inp_attn;

        if (per_layer) {
            // The other summand is divided by the root of 2 as well, in project_per_layer_inputs,
            // so the sum of the two stays at about the size of one. With P = 256 the factor is 16
            // / 1.4142135, about 11.31.
            per_layer = dade_scale(ctx0, per_layer, sqrtf(float(P)) / 1.4142135f);
            per_layer = dade_reshape_3d(ctx0, per_layer, P, n_layer, per_layer->ne[1]);
            // Done once, ahead of the loop, while inpL still has a row for each token; it could
            // not be done after pruning because the helper shapes its result by n_tokens.
            per_layer = project_per_layer_inputs(inpL, per_layer);
        }

        const int64_t kv_from    = hparams.n_layer_kv_from_start;
        // True when the caller wants the state row of every token rather than just of the outputs,
        // which rules out both ways of dropping rows inside the layers.
        const bool    nextn_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        bool          capture_late = false;
        // A requested layer input from kv_from on would lose rows to pruning. The range starts at
        // kv_from itself because pruning runs before that layer's input is recorded, and the size
        // test guards a flag list shorter than the layer count.
        for (int64_t lid = kv_from; lid <= int64_t(n_layer) && lid < int64_t(cparams.embd_layer_inp_flags.size());
             ++lid) {
            capture_late = capture_late || cparams.embd_layer_inp_flags[size_t(lid)];
        }
        // Pruning needs trailing layers that store nothing, and no reader that wants full rows.
        // kv_from equal to n_layer means no layer shares, and the cut then waits for the last
        // layer.
        const bool prune = !nextn_rows && 0 < kv_from && kv_from < int64_t(n_layer) && !cparams.embeddings &&
                           !capture_late;
        // a micro-batch without outputs has nothing for the late layers to make
        const bool skip_late = prune && n_outputs == 0;
        // When rows are pruned the order ids take over this job, so no output ids are made. They
        // are still needed when the late layers are skipped, to bring the rows down to none.
        dade_tensor * inp_out_ids = prune && !skip_late ? nullptr : build_inp_out_ids();

        llm_graph_input_attn_kv_iswa * attn   = inp_attn;
        dade_tensor *                  keep   = nullptr;
        dade_tensor *                  order  = nullptr;
        // The owning layers run even without outputs, since later micro-batches depend on the keys
        // and values they store.
        const int                      n_run  = skip_late ? int(kv_from) : int(n_layer);
        for (int il = 0; il < n_run; ++il) {
            const rodiv_layer &                     layer = model.layers[size_t(il)];
            const rodiv_model_gemma4::layer_extra & x     = m.extra[size_t(il)];
            const uint32_t                          u     = uint32_t(il);
            const int64_t                           H     = hparams.n_embd_head_k_l(u);
            const int64_t                           n_head    = hparams.n_head(u);
            const int64_t                           n_head_kv = hparams.n_head_kv(u);

            // Happens once, before the first trailing layer. From here on attn points to the copy
            // with the shorter masks, while the earlier layers keep the full ones.
            if (il == kv_from && prune) {
                prune_rows(inp_attn, pruned_attn, inpL, inp_pos, keep, order);
                attn = &pruned_attn;
            }
            RODIV_GRAPH_CHECK_AS(H == int64_t(hparams.n_embd_head_v_l(u)), "n_embd_head == hparams.n_embd_head_v(il)");
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // Taken from the tensor and not from n_tokens, because pruning lowers the count.
            const int64_t rows = cur->ne[1];

            dade_tensor * fused = nullptr;
            dade_tensor * Q;
            if (layer.wqkv) {
                fused = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
                cb(fused, "wqkv", il);
                // The view takes the first part of each wide row, so its rows are not adjacent in
                // memory; the copy makes them so, which the reshape below needs.
                Q = dade_cont(ctx0, dade_view_2d(ctx0, fused, n_head * H, rows, fused->nb[1], 0));
            } else {
                Q = build_lora_mm(layer.wq, cur, layer.wq_s);
            }
            cb(Q, "Qcur", il);
            Q = dade_reshape_3d(ctx0, Q, H, n_head, rows);
            // Normed after the split into heads, since the weight has H entries, and before the
            // rotation, which does not change a vector's length.
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            cb(Q, "Qcur_pos", il);

            // Such a layer passes no K or V and reads the cache chosen in kv_source_arr; that it
            // fits was checked at load time.
            if (!hparams.has_kv(u)) {
                cur = build_attn(attn, layer.wo, nullptr, layer.wo_s, Q, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 hparams.f_attention_scale, il);
            } else {
                dade_tensor * K;
                dade_tensor * V;
                if (fused) {
                    // Offsets are in bytes, hence the element size. With 8 heads, 2 key heads and
                    // H = 256, Q takes elements 0 to 2047, K 2048 to 2559 and V 2560 to 3071; at 4
                    // bytes each, K starts at byte 8192 and V at byte 10240.
                    const size_t es = dade_element_size(fused);
                    K = dade_cont(ctx0, dade_view_2d(ctx0, fused, n_head_kv * H, rows, fused->nb[1], es * n_head * H));
                    V = dade_cont(ctx0, dade_view_2d(ctx0, fused, n_head_kv * H, rows, fused->nb[1],
                                                     es * (n_head + n_head_kv) * H));
                } else {
                    K = build_lora_mm(layer.wk, cur, layer.wk_s);
                    // In the shared case V is the raw projection. The steps below make new tensors
                    // for K, so its norm weight and its rotation do not reach V.
                    V = layer.wv ? build_lora_mm(layer.wv, cur, layer.wv_s) : K;
                }
                cb(K, "Kcur", il);
                cb(V, "Vcur", il);
                K = dade_reshape_3d(ctx0, K, H, n_head_kv, rows);
                V = dade_reshape_3d(ctx0, V, H, n_head_kv, rows);
                K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
                cb(K, "Kcur_normed", il);
                // With no weight given, V gets the plain RMS norm, unlike Q and K, which have
                // learned scales.
                V = build_norm(V, nullptr, nullptr, LLM_NORM_RMS, il);
                cb(V, "Vcur_normed", il);
                K = build_rope(K, inp_pos, il);
                cb(K, "Kcur_pos", il);
                cur = build_attn(attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                                 hparams.f_attention_scale, il);
            }

            // Without pruning the rows are cut in the last layer, after its attention, so that the
            // keys and values of all rows have reached the cache if the layer owns one. Residual
            // and per-layer slice are cut with the same ids.
            const bool last_reduce = il == int(n_layer) - 1 && !prune && !nextn_rows && inp_out_ids;
            if (last_reduce) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            dade_tensor * attn_out = dade_add(ctx0, cur, inpL);
            cb(attn_out, "attn_out", il);

            if (!layer.ffn_gate_inp) {
                cur = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                                layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            } else {
                cur = experts(layer, x, attn_out, il);
            }
            // Applied to the dense result and to the sum from experts alike.
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "ffn_post_norm", -1);
            cur = dade_add(ctx0, cur, attn_out);

            if (per_layer) {
                cb(cur, "pe_in", il);
                // The gate is made from the layer's finished row, and the per-layer input then
                // multiplies it value by value at width P.
                dade_tensor * g = dade_gelu(ctx0, build_lora_mm(x.inp_gate, cur));
                RODIV_GRAPH_CHECK_AS(il < int(per_layer->ne[2]), "idx < (int) x->ne[2]");
                // Layer il's plane of the permuted tensor, one row per token of the micro-batch.
                // It was built before any rows were dropped, so it has to be cut with the ids used
                // on inpL or its rows would belong to other tokens.
                dade_tensor * slice = dade_view_2d(ctx0, per_layer, per_layer->ne[0], per_layer->ne[1],
                                                   per_layer->nb[1], size_t(il) * per_layer->nb[2]);
                if (keep) {
                    slice = dade_get_rows(ctx0, slice, keep);
                } else if (last_reduce) {
                    slice = dade_get_rows(ctx0, slice, inp_out_ids);
                }
                g = dade_mul(ctx0, g, slice);
                g = build_lora_mm(x.proj, g);
                g = build_norm(g, x.post_norm, nullptr, LLM_NORM_RMS, il);
                cb(g, "per_layer_embd_out", il);
                cur = dade_add(ctx0, cur, g);
            }
            // Scales everything so far, the residual and the per-layer part included, so it has to
            // come after both sums.
            if (x.layer_output_scale) {
                cur = dade_mul(ctx0, cur, x.layer_output_scale);
                cb(cur, "out_scaled", il);
            }
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // Pruned rows lie slice by slice, M to a slice, and may outnumber the outputs. Slices with
        // 3 and 1 outputs give M = 3 and 6 carried rows, from which order takes the 4 wanted ones.
        if (order) {
            // This also puts the rows in the order of the outputs, which the head's results must
            // follow.
            inpL = dade_get_rows(ctx0, inpL, order);
        } else if (skip_late || n_layer == 0) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        dade_tensor * h = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "h_nextn", -1);
        // Recorded before the cut below, so with nextn_rows it holds a row for each token;
        // otherwise it holds the rows that were already cut down.
        res->t_h_nextn = h;
        if (nextn_rows && inp_out_ids) {
            h = dade_get_rows(ctx0, h, inp_out_ids);
        }
        cb(h, "result_norm", -1);
        res->t_embd = h;
        build_head(h, hparams.f_final_logit_softcapping != 0.0f);
    }

    // {P, rows, n_layer}, not made contiguous
    dade_tensor * project_per_layer_inputs(dade_tensor * inp, dade_tensor * per_layer) const {
        // Scaling the norm's weight instead of the result gives the same division by the root of 2
        // with work on just P values.
        dade_tensor * w    = dade_scale(ctx0, m.per_layer_proj_norm, 1.0f / sqrtf(2.0f));
        dade_tensor * proj = dade_mul_mat(ctx0, m.per_layer_model_proj, inp);
        proj               = dade_reshape_3d(ctx0, proj, P, n_layer, n_tokens);
        // The input rows were scaled by the root of n_embd, which multiplies their mean square by
        // n_embd. Raising epsilon by the same factor gives the result that unscaled rows would
        // have with the plain epsilon.
        proj = dade_mul(ctx0, dade_rms_norm(ctx0, proj, hparams.f_norm_rms_eps * float(n_embd)), w);
        cb(proj, "per_layer_proj", -1);
        proj = dade_add(ctx0, proj, per_layer);
        cb(proj, "inp_per_layer", -1);
        // Swaps the layer and row axes without moving data, so that one layer's rows can be taken
        // as a plain 2D view.
        return dade_permute(ctx0, proj, 0, 2, 1, 3);
    }

    // Runs two branches from the same attn_out, each with its own norm before and after, and
    // returns their sum. The caller applies the shared post norm and adds the residual.
    dade_tensor * experts(const rodiv_layer & layer, const rodiv_model_gemma4::layer_extra & x, dade_tensor * attn_out,
                          int il) const {
        dade_tensor * mlp = build_norm(attn_out, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(mlp, "ffn_norm_1", il);
        mlp = build_ffn(mlp, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        mlp = build_norm(mlp, x.post_ffw_norm_1, nullptr, LLM_NORM_RMS, il);
        cb(mlp, "ffn_mlp", il);

        dade_tensor * in2 = build_norm(attn_out, x.pre_ffw_norm_2, nullptr, LLM_NORM_RMS, il);
        cb(in2, "ffn_norm_2", il);
        // The router reads attn_out through its own norm, not the experts' input in2. An
        // RMS-normed row has a length of about the root of n_embd, so the division brings it to
        // about 1 before the learned scale: for n_embd = 1024 it divides by 32.
        dade_tensor * r = dade_rms_norm(ctx0, attn_out, hparams.f_norm_rms_eps);
        r = dade_mul(ctx0, dade_scale(ctx0, r, 1.0f / sqrtf(float(n_embd))), x.ffn_gate_inp_s);
        dade_tensor * logits = build_lora_mm(layer.ffn_gate_inp, r);
        cb(logits, "ffn_moe_logits", il);

        dade_tensor * gate_exps = layer.ffn_gate_exps;
        dade_tensor * up_exps   = layer.ffn_up_exps;
        if (layer.ffn_gate_up_exps) {
            // gate rows, then up rows, of each expert
            dade_tensor * gu = layer.ffn_gate_up_exps;
            // Half of the rows belong to the gate and half to up: 1024 joined rows give f = 512.
            const int64_t f  = gu->ne[1] / 2;
            gate_exps        = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], 0);
            // Starts f rows into each expert. Both views keep the full expert stride nb[2], so
            // going to the next expert steps over the half that belongs to the other view.
            up_exps          = dade_view_3d(ctx0, gu, gu->ne[0], f, gu->ne[2], gu->nb[1], gu->nb[2], size_t(f) * gu->nb[1]);
        }
        // The logits are passed in ready made and the router matrix is null, as the call would
        // otherwise have in2 as its sole source for them.
        dade_tensor * moe = build_moe_ffn(in2, nullptr, up_exps, gate_exps, layer.ffn_down_exps, nullptr,
                                          hparams.n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_GELU, true, 1.0f,
                                          RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX, il, layer.ffn_up_exps_s,
                                          layer.ffn_gate_exps_s, layer.ffn_down_exps_s, nullptr, logits);
        moe = build_norm(moe, x.post_ffw_norm_2, nullptr, LLM_NORM_RMS, il);
        cb(moe, "ffn_moe", il);
        dade_tensor * out = dade_add(ctx0, mlp, moe);
        cb(out, "ffn_moe_combined", il);
        return out;
    }

    // Keeps M rows per slice from here on: the rows, their positions and
    // the two masks, through an input that fills them per micro-batch.
    void prune_rows(llm_graph_input_attn_kv_iswa * inp_attn, llm_graph_input_attn_kv_iswa & pruned,
                    dade_tensor *& inpL, dade_tensor *& inp_pos, dade_tensor *& keep, dade_tensor *& order) const {
        dade_tensor * full = inp_attn->self_attn_mask.raw;
        dade_tensor * swa  = inp_attn->self_attn_mask_swa.raw;
        // The mask holds L rows for each of S slices, and M replaces L in the new masks. M is the
        // same for all slices because a tensor cannot have rows of uneven count.
        const int64_t S    = full->ne[3];
        const int64_t L    = full->ne[1];
        const int64_t M    = llm_graph_input_gemma4_prune::max_outputs_per_slice(ubatch, S, L);
        auto          inp  = std::make_unique<llm_graph_input_gemma4_prune>(S, L, M);
        inp->src_mask      = full;
        inp->src_mask_swa  = swa;
        // Type and cell count stay those of the source masks, so the cache is seen as before and
        // just the query rows get fewer.
        inp->mask          = dade_new_tensor_4d(ctx0, full->type, full->ne[0], M, 1, S);
        inp->mask_swa      = dade_new_tensor_4d(ctx0, swa->type, swa->ne[0], M, 1, S);
        // M ids for each slice, into the flat list of the micro-batch's rows; the order ids below
        // point into the M * S rows kept, one for each output.
        inp->keep_ids      = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, M * S);
        inp->out_order     = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, n_outputs);
        for (dade_tensor * t : { inp->mask, inp->mask_swa, inp->keep_ids, inp->out_order }) {
            dade_set_input(t);
        }
        dade_set_name(inp->keep_ids, "inp_prune_ids");
        keep  = inp->keep_ids;
        order = inp->out_order;

        inpL    = dade_get_rows(ctx0, inpL, keep);
        cb(inpL, "inp_pruned", int(hparams.n_layer_kv_from_start));
        // get_rows picks along the second dimension, so the flat positions become rows of one
        // value for the pick and are flattened again after it. Without this the rotation would use
        // the positions of the wrong tokens.
        inp_pos = dade_get_rows(ctx0, dade_reshape_2d(ctx0, inp_pos, 1, inp_pos->ne[0]), keep);
        inp_pos = dade_reshape_1d(ctx0, inp_pos, M * S);

        // Changed in the caller's copy; inp_attn keeps the full masks, which the layers already
        // built still refer to.
        pruned.self_attn_mask.raw     = inp->mask;
        pruned.self_attn_mask_swa.raw = inp->mask_swa;
        // The result takes ownership of the input. The tensors were handed out through keep and
        // order before this, since inp is empty afterwards.
        res->add_input(std::move(inp));
    }
};

// Building happens in the constructor; the released pointer then belongs to the caller.
llm_graph_context * rodiv_model_gemma4::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
