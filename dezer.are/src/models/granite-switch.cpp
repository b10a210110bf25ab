// Granite switch's keys, tensors, router input and graph. The router layer
// R = n_layer is appended to the hyper-parameters as one unrotated layer of
// one head (and counted as a next-token-prediction layer, so n_layer still
// names the regular layers); it has no tensors, only its cache rows, which
// follow every sequence operation of the cache like any other layer. Each
// adapter delta is two per-token products (x by slice ids[t] of lora_a,
// then of lora_b) with no scale factor; all A + 1 slices stay resident.
#include "models/granite-switch.h"

#include "models/granite.h"
#include "rodiv-batch.h"
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Loads keys and tensors, fills the per-token router inputs and builds a graph that picks one
// adapter for each token. The key step turns the two token id arrays into the activation and
// substitution maps; the tensor step checks the substitutes and sizes the banks from the adapter
// count and rank, so it must run second. For a batch, set_input writes four rows from the maps,
// the router attention turns three of them into adapter ids, and every regular layer hands those
// ids to its projections. The graph and its input refer to the model, which must outlive them.
void rodiv_model_granite_switch::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_granite_load_scales(ml, hp, "graniteswitch");
    bool finetuned = true;
    ml.get_key(LLM_KV_ROPE_SCALING_FINETUNED, finetuned, false);
    hp.rope_finetuned = finetuned;
    hp.rope_layers.fill(finetuned ? 1 : 0);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_ADAPTERS_COUNT, n_adapters);
    ml.get_key(LLM_KV_ADAPTERS_LORA_RANK, lora_rank);
    // The default is set again before the optional read, so a file without the key gets 15
    // whatever the field held.
    router_gain = 15.0f;
    ml.get_key(LLM_KV_ADAPTERS_ROUTER_GAIN, router_gain, false);
    std::vector<int32_t> act, sub;
    ml.get_arr(LLM_KV(arch)(LLM_KV_ADAPTERS_TOKEN_IDS_ACTIVATE), act);
    ml.get_arr(LLM_KV(arch)(LLM_KV_ADAPTERS_TOKEN_IDS_SUBSTITUTE), sub);

    if (n_adapters > 4096) {
        throw std::runtime_error(format("graniteswitch: invalid adapter count %u", n_adapters));
    }
    if (lora_rank > 4096) {
        throw std::runtime_error(format("graniteswitch: invalid lora rank %u", lora_rank));
    }
    // The loop below indexes both arrays by adapter, so a shorter one would be read past its end.
    if (act.size() != n_adapters || sub.size() != n_adapters) {
        throw std::runtime_error(format(
            "graniteswitch: adapter token id arrays (%zu activate, %zu substitute) do not match adapter count %u",
            act.size(), sub.size(), n_adapters));
    }
    activation.clear();
    substitution.clear();
    // Numbers start at 1 because 0 stands for no activation. With activate ids {100, 101} and
    // substitutes {5, 6}, token 100 selects adapter 1 and is embedded as 5, token 101 selects
    // adapter 2 and is embedded as 6. A token listed twice keeps its later entry in both maps.
    for (uint32_t a = 0; a < n_adapters; ++a) {
        activation[act[a]]   = int32_t(a + 1);
        substitution[act[a]] = sub[a];
    }
    // Read before the counts below change. The router takes index n_layer, so there can be at most
    // RODIV_MAX_LAYERS - 1 regular layers.
    const uint32_t n_layer = hp.n_layer();
    if (n_layer >= RODIV_MAX_LAYERS) {
        throw std::runtime_error(format("graniteswitch: block count %u exceeds RODIV_MAX_LAYERS", n_layer));
    }
    // the router layer after the regular ones
    const uint32_t R    = n_layer;
    // The two counts are set together so that n_layer keeps its value: 40 regular layers give a
    // total of 41 and a router at index 40.
    hp.n_layer_all      = n_layer + 1;
    hp.n_layer_nextn    = 1;
    hp.nope_layer       = int32_t(R);
    // One key-value head makes the router's cache row one head wide, the width to which the graph
    // pads its inputs.
    hp.n_head_arr[R]    = 1;
    hp.n_head_kv_arr[R] = 1;
    hp.n_ff_arr[R]      = 0;

    const char * label = "?B";
    if (n_layer == 64) {
        label = "30B";
    } else if (n_layer == 40) {
        label = hp.n_embd == 4096 ? "8B" : "3B";
    }
    type = llm_type_by_name(label);
}

// The widths come from layer 0 and shape the tensors of each regular layer, while the graph reads
// head counts layer by layer, so the layers must agree on them.
void rodiv_model_granite_switch::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hq      = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t hk      = hp.n_embd_k_gqa(0);
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t r       = lora_rank;
    const int64_t A1      = int64_t(n_adapters) + 1;
    // the value slice and adapter have the key width
    RODIV_LOAD_CHECK(hp.n_embd_v_gqa(0) == hp.n_embd_k_gqa(0));

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // A substitute becomes a row index into the token table, so the last valid id is n_vocab - 1.
    for (const auto & [tok, s] : substitution) {
        if (s < 0 || s >= n_vocab) {
            throw std::runtime_error(
                format("graniteswitch: substitute token id %d out of range [0, %d)", s, int(n_vocab)));
        }
    }
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without an output matrix of its own the model projects with the token table; the flag marks
    // a second use of a tensor already created.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    lora.assign(hp.n_layer(), {});
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        // One matrix yields query, key and value in rows of hq, hk and hk; the graph cuts its
        // product in that order.
        l.wqkv          = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, hq + 2 * hk }, 0);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hq, n_embd }, 0);
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        l.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        l.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
        // The widths of an entry are those of the base projection its delta is added to, so both
        // products have the same shape. Query, key and value share a base matrix but have separate
        // banks.
        struct Bank {
            proj       p;
            llm_tensor t;
            int64_t    n_in, n_out;
        };
        for (const Bank & b : { Bank{ q, LLM_TENSOR_ATTN_Q, n_embd, hq }, Bank{ k, LLM_TENSOR_ATTN_K, n_embd, hk },
                                Bank{ v, LLM_TENSOR_ATTN_V, n_embd, hk }, Bank{ o, LLM_TENSOR_ATTN_OUTPUT, hq, n_embd },
                                Bank{ gate, LLM_TENSOR_FFN_GATE, n_embd, n_ff },
                                Bank{ up, LLM_TENSOR_FFN_UP, n_embd, n_ff },
                                Bank{ down, LLM_TENSOR_FFN_DOWN, n_ff, n_embd } }) {
            lora[il][b.p].a = create_tensor(tn(b.t, "lora_a", i), { b.n_in, r, A1 }, 0);
            lora[il][b.p].b = create_tensor(tn(b.t, "lora_b", i), { r, b.n_out, A1 }, 0);
        }
    }
}

// Each row gets one entry per token in batch order, built in host memory and then copied, so the
// graph's tensors must be allocated before this runs.
void llm_graph_input_switch::set_input(const rodiv_ubatch * ubatch) {
    // (the graph refuses mixed batches and batches without token ids)
    DADE_ASSERT(!ubatch->type);
    if (!ubatch->token) {
        return;
    }
    const size_t         n = ubatch->n_tokens;
    std::vector<int32_t> tok(n);
    std::vector<float>   k(n), v(n), q(n, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        // Both lookups use the original id. The substitute serves the embedding alone; searching
        // for it instead would lose the adapter number.
        const int32_t t  = ubatch->token[i];
        const auto    a  = model.activation.find(t);
        const bool    on = a != model.activation.end();
        // With gain 15 an activation token scores 15 and any other token -15, so softmax weighs
        // the first e^30 (about 10^13) times more. Thousands of ordinary tokens barely move the
        // mean, and with no activation token in view all values are 0 and so is the result.
        k[i]             = on ? model.router_gain : -model.router_gain;
        v[i]             = on ? float(a->second) : 0.0f;
        const auto s     = model.substitution.find(t);
        tok[i]           = s != model.substitution.end() ? s->second : t;
    }
    dade_backend_tensor_set(tokens, tok.data(), 0, n * sizeof(int32_t));
    dade_backend_tensor_set(key, k.data(), 0, n * sizeof(float));
    dade_backend_tensor_set(value, v.data(), 0, n * sizeof(float));
    dade_backend_tensor_set(query, q.data(), 0, n * sizeof(float));
}

struct rodiv_model_granite_switch::graph : llm_graph_context {
    const rodiv_model_granite_switch & sw;

    // x [n_in, n_tokens] through slice ids[t] of lora_a then of lora_b
    dade_tensor * build_switched_lora_delta(const lora_pair & p, dade_tensor * x, dade_tensor * ids) const {
        // Each token becomes a one-column matrix with its own id, so the product can use a
        // different slice for each. Shapes run from {n_in, 1, n} to {rank, 1, n} to {n_out, 1, n};
        // the middle dimension is dropped at the end.
        dade_tensor * x3  = dade_reshape_3d(ctx0, x, x->ne[0], 1, x->ne[1]);
        dade_tensor * id2 = dade_reshape_2d(ctx0, ids, 1, ids->ne[0]);
        dade_tensor * t   = dade_mul_mat_id(ctx0, p.a, x3, id2);
        dade_tensor * u   = dade_mul_mat_id(ctx0, p.b, t, id2);
        return dade_reshape_2d(ctx0, u, u->ne[0], u->ne[2]);
    }

    dade_tensor * build_switched_lora_mm(dade_tensor * w, const lora_pair & p, dade_tensor * x,
                                         dade_tensor * ids) const {
        return dade_add(ctx0, dade_mul_mat(ctx0, w, x), build_switched_lora_delta(p, x, ids));
    }

    // The adapter ids are computed once, ahead of the layer loop, because the projections of every
    // regular layer need them.
    explicit graph(const llm_graph_params & params) :
        llm_graph_context(params),
        sw(static_cast<const rodiv_model_granite_switch &>(model)) {
        RODIV_GRAPH_CHECK_AS(ubatch.type == nullptr, "mixed token/embd ubatch is not supported here");
        RODIV_GRAPH_CHECK_AS(ubatch.token != nullptr, "granite-switch requires token input");
        const int64_t hd       = hparams.n_embd_head_v;
        const float   kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale
                                                                   : 1.0f / sqrtf(float(hd));

        auto inp    = std::make_unique<llm_graph_input_switch>(sw);
        auto input  = [&](dade_type t, const char * name) {
            dade_tensor * x = dade_new_tensor_1d(ctx0, t, n_tokens);
            dade_set_input(x);
            dade_set_name(x, name);
            return x;
        };
        inp->tokens = input(DADE_TYPE_I32, "switch_tokens");
        inp->key    = input(DADE_TYPE_F32, "switch_router_key");
        inp->value  = input(DADE_TYPE_F32, "switch_router_value");
        inp->query  = input(DADE_TYPE_F32, "switch_router_query");
        // Moving the unique_ptr leaves the object where it is, so this pointer stays usable after
        // inp has been emptied.
        const llm_graph_input_switch * si = inp.get();
        res->add_input(std::move(inp));

        // The lookup bypasses the shared input builder to use the substituted ids, so the
        // embedding scale has to be applied here.
        dade_tensor * inpL = dade_get_rows(ctx0, model.tok_embd, si->tokens);
        if (hparams.f_embedding_scale != 0.0f) {
            inpL = dade_scale(ctx0, inpL, hparams.f_embedding_scale);
        }
        cb(inpL, "inp_embd", -1);
        dade_tensor * inp_pos  = hparams.has_rope(0) ? build_inp_pos() : nullptr;
        auto *        inp_attn = build_attn_inp_kv();

        // the router: one head whose keys score +g or -g and whose values
        // are the adapter numbers, over every cached token in view
        const int R = int(hparams.n_layer());
        RODIV_GRAPH_CHECK(R >= 0);
        // Zero padding widens each scalar to a full head. Only component 0 can be nonzero, so
        // query times key is the product of two scalars.
        auto vec = [&](dade_tensor * t) {
            return dade_pad(ctx0, dade_reshape_3d(ctx0, t, 1, 1, n_tokens), int(hd - 1), 0, 0, 0);
        };
        // The scale is 1 to keep the scores at plus or minus the gain. The usual 1 / sqrt(hd)
        // would shrink 15 to 1.875 for a head of 64 and let ordinary tokens dilute the result.
        dade_tensor * o = build_attn(inp_attn, nullptr, nullptr, nullptr, vec(si->query), vec(si->key),
                                     vec(si->value), nullptr, nullptr, nullptr, 1.0f, R);
        cb(o, "router_out", R);
        // Component 0 of each output row holds the mean. The view strides over the rest of the
        // row, so it is made dense before the reshape.
        dade_tensor * first = dade_cont(ctx0, dade_view_2d(ctx0, o, 1, n_tokens, o->nb[1], 0));
        dade_tensor * ids   = dade_reshape_1d(ctx0, first, n_tokens);
        // Adapters 1 and 3 both in view give 2. Rounding must precede the cast, which would cut
        // 1.9999 to 1, and the clamp keeps the index inside the n_adapters + 1 slices.
        ids = dade_cast(ctx0, dade_round(ctx0, dade_clamp(ctx0, ids, 0.0f, float(sw.n_adapters))), DADE_TYPE_I32);
        cb(ids, "adapter_ids", -1);

        dade_tensor * inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < R; ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur            = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = build_attention_layer(cur, inp_pos, ids, inp_attn, hd, kq_scale, il);
            // Rows without output are dropped only after the last attention, so keys and values of
            // all tokens still reach the cache. Branch, stream and ids are cut by the same rows;
            // otherwise tokens would meet the adapters of others.
            if (il == R - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
                ids  = dade_reshape_1d(ctx0, dade_get_rows(ctx0, dade_reshape_2d(ctx0, ids, 1, n_tokens), inp_out_ids),
                                       inp_out_ids->ne[0]);
            }
            inpL = build_layer_ffn(cur, inpL, ids, il);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = dade_scale(ctx0, build_lora_mm(model.output, cur), 1.0f / hparams.f_logit_scale);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    dade_tensor * build_attention_layer(dade_tensor * cur, dade_tensor * inp_pos, dade_tensor * ids,
                                        llm_graph_input_attn_kv * inp, int64_t hd, float kq_scale, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        const auto &        bank  = sw.lora[size_t(il)];
        const int64_t       nh    = hparams.n_head(uint32_t(il));
        const int64_t       nkv   = hparams.n_head_kv(uint32_t(il));
        const int64_t       hq = hd * nh, hk = hd * nkv;
        dade_tensor *       qkv = dade_mul_mat(ctx0, layer.wqkv, cur);
        cb(qkv, "wqkv", il);
        // Both arguments count floats. With hd 128, 32 heads and 8 key-value heads a row holds
        // 6144 values: query at 0, key at 4096, value at 5120.
        auto slice = [&](int64_t off, int64_t w) {
            return dade_cont(ctx0, dade_view_2d(ctx0, qkv, w, n_tokens, qkv->nb[1], size_t(off) * sizeof(float)));
        };
        dade_tensor * Q = dade_add(ctx0, slice(0, hq), build_switched_lora_delta(bank[q], cur, ids));
        dade_tensor * K = dade_add(ctx0, slice(hq, hk), build_switched_lora_delta(bank[k], cur, ids));
        dade_tensor * V = dade_add(ctx0, slice(hq + hk, hk), build_switched_lora_delta(bank[v], cur, ids));
        Q               = build_rope(dade_reshape_3d(ctx0, Q, hd, nh, n_tokens), inp_pos, il);
        K               = build_rope(dade_reshape_3d(ctx0, K, hd, nkv, n_tokens), inp_pos, il);
        V               = dade_reshape_3d(ctx0, V, hd, nkv, n_tokens);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // The output matrix is kept out of build_attn because its delta needs the unprojected
        // attention result as input.
        dade_tensor * att = build_attn(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(att, "attn_pre_o", il);
        cur = build_switched_lora_mm(layer.wo, bank[o], att, ids);
        cb(cur, "attn_out", il);
        return cur;
    }

    // Branch and stream arrive separately because the residual scale applies to the branch alone;
    // a scale of 0 means no scaling.
    dade_tensor * build_layer_ffn(dade_tensor * cur, dade_tensor * inpL, dade_tensor * ids, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        const auto &        bank  = sw.lora[size_t(il)];
        const float         res_s = hparams.f_residual_scale;
        if (res_s != 0.0f) {
            cur = dade_scale(ctx0, cur, res_s);
        }
        dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        dade_tensor * x = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "ffn_norm", il);
        dade_tensor * g   = build_switched_lora_mm(layer.ffn_gate, bank[gate], x, ids);
        dade_tensor * u   = build_switched_lora_mm(layer.ffn_up, bank[up], x, ids);
        dade_tensor * h   = dade_mul(ctx0, dade_silu(ctx0, g), u);
        // The delta of the down projection reads the gated product h, the same input as its base
        // matrix, not x.
        dade_tensor * out = build_switched_lora_mm(layer.ffn_down, bank[down], h, ids);
        cb(out, "ffn_out", il);
        if (res_s != 0.0f) {
            out = dade_scale(ctx0, out, res_s);
        }
        cur = build_cvec(dade_add(ctx0, out, ffn_inp), il);
        cb(cur, "l_out", il);
        return cur;
    }
};

// Ownership passes to the caller through release.
llm_graph_context * rodiv_model_granite_switch::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
