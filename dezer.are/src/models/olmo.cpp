// OLMo: a dense decoder whose norms carry no weights at all (a layer norm
// of mean and variance before attention, before the feed-forward block and
// before the head), with Q, K and V clamped to the file's bound when it
// gives one, and the head tied to the token table when the file has none.
// Also the size labels of the family and the whole-row Q/K norm that OLMo 2
// and OLMoE share.
#include "models/olmo.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Covers size labels for three related architectures, a Q/K norm helper for use by other graphs,
// and the loading and graph of the plain model. That model's norms have no tensors, so null
// weights are passed wherever it norms. Its graph does not call the helper: it rotates Q and K as
// they come from build_qkv. Both paths expect the key head size to describe Q and K, and the plain
// graph also requires the value head size to equal it.
llm_type rodiv_model_olmo_type(llm_arch arch, uint32_t n_layer) {
    // The architecture is tested before the layer count because counts overlap: 16 layers means 1B
    // for OLMO2 but A1.7B for OLMOE. Unlisted counts keep "?B".
    const char * name = "?B";
    if (arch == LLM_ARCH_OLMO) {
        name = n_layer == 22 ? "1B" : n_layer == 32 ? "7B" : n_layer == 80 ? "70B" : "?B";
    } else if (arch == LLM_ARCH_OLMO2) {
        name = n_layer == 16 ? "1B" : n_layer == 32 ? "7B" : n_layer == 40 ? "13B" : n_layer == 64 ? "32B" : "?B";
    } else if (arch == LLM_ARCH_OLMOE) {
        name = n_layer == 16 ? "A1.7B" : "?B";
    }
    return llm_type_by_name(name);
}

// Q and K are split into heads, flattened, normed, split again and only then rotated. The norm has
// to come before the rotation, and the heads must be restored in between because the rotation
// works per head. V is passed on as build_qkv made it.
llm_graph_qkv rodiv_olmo_qkv_whole_row_norm(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                            dade_tensor * inp_pos, int il) {
    const auto &  hp          = g.hparams;
    const int64_t n_embd_head = hp.n_embd_head_k;
    const int64_t n_head      = hp.n_head(uint32_t(il));
    const int64_t n_head_kv   = hp.n_head_kv(uint32_t(il));
    llm_graph_qkv qkv         = g.build_qkv(layer, cur, n_embd_head, n_head, n_head_kv, il);
    // back to flat rows: the norms span every head of the row
    auto flat = [&](dade_tensor * t, int64_t heads) {
        // A reshape only reinterprets elements that lie next to each other, so a strided view is
        // first copied into a contiguous tensor.
        if (!dade_is_contiguous(t)) {
            t = dade_cont(g.ctx0, t);
        }
        // One row per token: 16 heads of 128 become 2048 values, normed together rather than 128
        // at a time.
        return dade_reshape_2d(g.ctx0, t, n_embd_head * heads, g.n_tokens);
    };
    dade_tensor * Q = g.build_norm(flat(qkv.q, n_head), layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(Q, "Qcur_normed", il);
    // K is flattened with its own head count, so with fewer KV heads its rows and its norm weight
    // are shorter than Q's.
    dade_tensor * K = g.build_norm(flat(qkv.k, n_head_kv), layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(K, "Kcur_normed", il);
    Q = dade_reshape_3d(g.ctx0, Q, n_embd_head, n_head, g.n_tokens);
    K = dade_reshape_3d(g.ctx0, K, n_embd_head, n_head_kv, g.n_tokens);
    qkv.q = g.build_rope(Q, inp_pos, il);
    qkv.k = g.build_rope(K, inp_pos, il);
    g.cb(qkv.q, "Qcur", il);
    g.cb(qkv.k, "Kcur", il);
    g.cb(qkv.v, "Vcur", il);
    return qkv;
}

void rodiv_model_olmo::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // The clamp bound is optional, whereas the epsilon above must be in the file.
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
    type = rodiv_model_olmo_type(arch, hparams.n_layer());
}

void rodiv_model_olmo::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // Without a head in the file, the token table is loaded under a second handle, so output is
    // set either way and the graph needs no case for tying.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int64_t n_ff = hp.n_ff(il);
        // Q is n_embd wide and the output projection is square, so heads times head size must
        // equal n_embd. K and V widths are read per layer and may be smaller.
        create_tensor_qkv(l, int(il), n_embd, n_embd, hp.n_embd_v_gqa(il), hp.n_embd_v_gqa(il), 0);
        l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_olmo::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // The rotation has to span the whole head, not just a part of it.
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_rot));

        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];

            // With neither weight nor bias, the norm only centres and rescales each row; no norm
            // tensors are created above for it to use.
            dade_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM, il);
            cb(cur, "attn_norm", il);

            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);

            // From here the last layer handles just the rows whose output is wanted: with 512
            // tokens and one output, the feed-forward block and the head run on a single row. The
            // residual is cut by the same ids so that the sum below lines up.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }

            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM, il);
            cb(cur, "ffn_norm", il);
            // Gate and up projections both read the normed input; their product, with SiLU on the
            // gate, goes through the down projection.
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);

            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            // The control vector is applied after the residual sum, so it shifts what the next
            // layer reads as well as this layer's output.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The normed rows are stored before cur is reassigned to the logits, so t_embd and
        // t_logits cover the same output rows.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // Expanding the logits is enough, since it pulls in every node they depend on, the
        // embeddings included.
        dade_build_forward_expand(gf, cur);
    }
};

llm_graph_context * rodiv_model_olmo::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the graph from then on.
    return std::make_unique<graph>(params).release();
}
