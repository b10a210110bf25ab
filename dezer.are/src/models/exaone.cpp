// EXAONE: the plain pre-norm decoder (RMS norms, the rotation with the one
// optional frequency-factor table every layer shares, the SwiGLU block)
// over one cache; and the family's size labels.
#include "models/exaone.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Holds the plain EXAONE decoder together with three helpers that work for the whole family: the
// size label, the rotation override and the creation of the embedding, final norm and head
// tensors. The decoder reads its norm epsilon and label, creates its tensors from the
// hyperparameters, and then builds a graph over them. In that graph each layer adds attention and
// a gated feed-forward block to one residual stream. The stream is normed once more at the end and
// multiplied by the head to give logits.
llm_type rodiv_model_exaone_type(llm_arch arch, uint32_t n_layer) {
    const char * name = "?B";
    // The layer count alone does not settle the size: 32 layers mean 8B here but 30B.A3B for the
    // expert form, so arch is tested too.
    if (arch == LLM_ARCH_EXAONE && n_layer == 32) {
        name = "8B";
    } else if (arch == LLM_ARCH_EXAONE4 && (n_layer == 30 || n_layer == 64)) {
        name = n_layer == 30 ? "1.2B" : "32B";
    } else if (arch == LLM_ARCH_EXAONE_MOE && (n_layer == 32 || n_layer == 48)) {
        name = n_layer == 32 ? "30B.A3B" : "235B.A22B";
    }
    return llm_type_by_name(name);
}

rodiv_rope_params rodiv_rope_at_context_base(const rodiv_model & m, const rodiv_cparams & cparams, int il) {
    // The qualified name switches off virtual dispatch. The overrides in this family call this
    // helper, so a virtual call would come straight back here and recurse without end.
    rodiv_rope_params p = m.rodiv_model::get_rope_params(cparams, il);
    // Just these two fields are replaced; the rest of the per-layer result is returned as the base
    // class gave it.
    p.freq_base         = cparams.rope_freq_base;
    p.freq_scale        = cparams.rope_freq_scale;
    return p;
}

void rodiv_exaone_head(rodiv_model_base & m) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Optional, so a file with tied embeddings gives null here rather than failing.
    m.output = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    if (!m.output) {
        // Asks for the embedding table by name a second time; the duplicate flag is needed because
        // tok_embd has already claimed it. After this the graph can use output without a test.
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

void rodiv_model_exaone::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = rodiv_model_exaone_type(arch, hparams.n_layer());
}

void rodiv_model_exaone::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    // For example 32 heads of 128 give 4096. wo takes n_q in and gives n_embd out, so the two may
    // differ.
    const int64_t n_q     = int64_t(hp.n_embd_head_k) * hp.n_head(0);
    const int64_t n_ff    = hp.n_ff(0);

    rodiv_exaone_head(*this);
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        rodiv_layer & l = layers[il];
        const int     i = int(il);
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
        create_tensor_qkv(l, i, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        l.wo         = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_q, n_embd }, 0);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
        // Holds n_rot / 2 factors, one per rotated pair. Layer 0 asks for the table first and
        // later layers mark it as a duplicate, while a file without it still loads.
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", i), { int64_t(hp.n_rot) / 2 },
                                     TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_exaone::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_k;  // (checked at load)
        dade_tensor * inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos     = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // Computed once, as the head size is the same for all layers; 64 gives 0.125.
        const float   kq_scale    = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
            // Only Q and K are rotated: position then enters through their dot products, and V
            // carries content alone.
            qkv.q             = build_rope(qkv.q, inp_pos, il);
            qkv.k             = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            // Rows are dropped only after the last attention, since earlier layers still need each
            // position's K and V. With 512 tokens and one requested output, the feed-forward block
            // and the head handle 1 row instead of 512.
            if (il == int(n_layer) - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The block reads the normed copy, while ffn_inp itself stays unnormed for the
            // residual add below.
            cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                            layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // Must be stored before cur is reassigned to the head's output, or the embeddings would be
        // logits.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The caller receives a raw pointer and with it ownership of the finished graph.
llm_graph_context * rodiv_model_exaone::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
