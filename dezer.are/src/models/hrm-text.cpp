// hrm-text: per token a high-level state h (the token embedding) and a
// low-level state l (the learned "hrm.z_l_init", broadcast over tokens).
// Each of the h_cycles cycles runs the low-level stack l_cycles times on
// h + l into l, then the high-level stack once on h + l into h; the final h
// is normed by its stack and goes to the head. Each stack layer is gated
// attention (sigmoid gate per value) and a SiLU-gated block, both with
// residuals and weightless RMS norms; every stack application ends in a
// weightless RMS norm. The file's blocks 0 .. L-1 are the low-level stack
// and L .. 2L-1 the high-level one; the layer records of the other slots
// are copies of the first application's, so they share the weights and
// differ only in the cache slot.
#include "models/hrm-text.h"

#include "rodiv-graph-context.h"
#include "rodiv-impl.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

uint32_t rodiv_hrm_slot(uint32_t L, uint32_t C, uint32_t cycle, uint32_t step) {
    return L * (cycle * (C + 1) + step);
}

void rodiv_model_hrm_text::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_HRM_LAYERS_PER_STACK, hp.n_hrm_layers_per_stack);
    ml.get_key(LLM_KV_HRM_H_CYCLES, hp.n_hrm_h_cycles);
    ml.get_key(LLM_KV_HRM_L_CYCLES, hp.n_hrm_l_cycles);
    ml.get_key(LLM_KV_HRM_PREFIX_LM, hp.hrm_prefix_lm, false);
    RODIV_LOAD_CHECK(hparams.n_hrm_layers_per_stack > 0);
    RODIV_LOAD_CHECK(hparams.n_hrm_h_cycles > 0);
    RODIV_LOAD_CHECK(hparams.n_hrm_l_cycles > 0);
    const uint32_t           L     = hp.n_hrm_layers_per_stack;
    const uint32_t           H     = hp.n_hrm_h_cycles;
    const uint32_t           C     = hp.n_hrm_l_cycles;
    // a product past 64 bits cannot match a u32 block count: shown saturated
    unsigned long long slots = 0;
    if (__builtin_mul_overflow((unsigned long long) L * H, (unsigned long long) C + 1, &slots)) {
        slots = ~0ull;
    }
    if (L >= hp.n_layer() || slots != hp.n_layer()) {
        throw std::runtime_error(
            format("hrm: cache-slot count %llu (layers_per_stack %u, h_cycles %u, l_cycles %u) does not match "
                   "block_count %u",
                   slots, L, H, C, hp.n_layer()));
    }
    type = llm_type_by_name(hp.n_embd == 1536 ? "1B" : "?B");
}

void rodiv_model_hrm_text::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &   hp      = hparams;
    const int64_t  n_embd  = hp.n_embd;
    const int64_t  n_vocab = vocab.n_tokens();
    const uint32_t L       = hp.n_hrm_layers_per_stack;
    const uint32_t C       = hp.n_hrm_l_cycles;
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_embd_head_k);

    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output   = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    z_l_init = create_tensor(tn(LLM_TENSOR_HRM_Z_L_INIT), { n_embd }, 0);

    // block k of each stack into the first application's slots
    for (uint32_t stack = 0; stack < 2; ++stack) {
        for (uint32_t k = 0; k < L; ++k) {
            const int      bid  = int(stack * L + k);
            const uint32_t slot = rodiv_hrm_slot(L, C, 0, stack == 0 ? 0 : C) + k;
            rodiv_layer &  l    = layers[slot];
            const int64_t  n_q  = int64_t(hp.n_embd_head_k) * hp.n_head(slot);
            const int64_t  n_ff = hp.n_ff(slot);
            create_tensor_qkv(l, bid, n_embd, n_q, hp.n_embd_k_gqa(slot), hp.n_embd_v_gqa(slot), 0);
            l.attn_gate = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", bid), { n_embd, n_q }, 0);
            l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", bid), { n_q, n_embd }, 0);
            l.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", bid), { n_embd, n_ff }, 0);
            l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", bid), { n_ff, n_embd }, 0);
            l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", bid), { n_embd, n_ff }, 0);
        }
    }
}

void rodiv_model_hrm_text::post_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // after the scale companions, so that every application shares them
    const auto &   hp = hparams;
    const uint32_t L  = hp.n_hrm_layers_per_stack;
    const uint32_t H  = hp.n_hrm_h_cycles;
    const uint32_t C  = hp.n_hrm_l_cycles;
    for (uint32_t i = 0; i < H; ++i) {
        for (uint32_t s = 0; s <= C; ++s) {
            if (i == 0 && (s == 0 || s == C)) {
                continue;  // the slots the weights were created into
            }
            const uint32_t from = rodiv_hrm_slot(L, C, 0, s == C ? C : 0);
            const uint32_t to   = rodiv_hrm_slot(L, C, i, s);
            for (uint32_t k = 0; k < L; ++k) {
                layers[to + k] = layers[from + k];
            }
        }
    }
}

struct rodiv_model_hrm_text::graph : llm_graph_context {
    dade_tensor * norm(dade_tensor * x, int il) const { return build_norm(x, nullptr, nullptr, LLM_NORM_RMS, il); }

    dade_tensor * build_stack(llm_graph_input_attn_kv * inp, dade_tensor * pos, dade_tensor * x, int il0) const {
        const uint32_t L           = hparams.n_hrm_layers_per_stack;
        const int64_t  n_embd_head = hparams.n_embd_head_k;
        const float    kq_scale    = 1.0f / sqrtf(float(n_embd_head));
        for (uint32_t d = 0; d < L; ++d) {
            const int           il    = il0 + int(d);
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       n     = norm(x, il);
            cb(n, "attn_norm", il);
            dade_tensor * gate = build_lora_mm(layer.attn_gate, n, nullptr);
            cb(gate, "attn_gate_proj", il);
            llm_graph_qkv qkv = build_qkv(layer, n, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            // the rotation of a stack layer is that of its place in the stack
            dade_tensor * Q = build_rope(qkv.q, pos, int(d));
            dade_tensor * K = build_rope(qkv.k, pos, int(d));
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            dade_tensor * a = build_attn(inp, nullptr, nullptr, nullptr, Q, K, qkv.v, nullptr, nullptr, nullptr,
                                         kq_scale, il);
            cb(a, "attn_pregate", il);
            dade_tensor * g = dade_sigmoid(ctx0, gate);
            cb(g, "attn_gate_sigmoid", il);
            a = dade_mul(ctx0, a, g);
            cb(a, "attn_gated", il);
            a = build_lora_mm(layer.wo, a, layer.wo_s);
            cb(a, "attn_out", il);
            dade_tensor * m = dade_add(ctx0, a, x);
            cb(m, "attn_add", il);
            dade_tensor * fn = norm(m, il);
            cb(fn, "ffn_norm", il);
            dade_tensor * f = build_ffn(fn, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                        layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(f, "ffn_out", il);
            x = dade_add(ctx0, f, m);
            cb(x, "ffn_add", il);
            x = build_cvec(x, il);
            cb(x, "l_out", il);
        }
        x = norm(x, il0);
        cb(x, "stack_norm", il0);
        return x;
    }

    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const auto &   hm = static_cast<const rodiv_model_hrm_text &>(model);
        const uint32_t L  = hparams.n_hrm_layers_per_stack;
        const uint32_t H  = hparams.n_hrm_h_cycles;
        const uint32_t C  = hparams.n_hrm_l_cycles;

        dade_tensor * h           = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * pos         = build_inp_pos();
        auto *        inp_attn    = build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        dade_tensor * l           = hm.z_l_init;

        for (uint32_t i = 0; i < H; ++i) {
            for (uint32_t j = 0; j < C; ++j) {
                l = build_stack(inp_attn, pos, dade_add(ctx0, h, l), int(rodiv_hrm_slot(L, C, i, j)));
            }
            h = build_stack(inp_attn, pos, dade_add(ctx0, h, l), int(rodiv_hrm_slot(L, C, i, C)));
        }
        h = dade_get_rows(ctx0, h, inp_out_ids);
        cb(h, "result_norm", -1);
        res->t_embd          = h;
        dade_tensor * logits = build_lora_mm(model.output, h, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }
};

llm_graph_context * rodiv_model_hrm_text::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
