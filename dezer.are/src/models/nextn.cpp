// The NextN block's tensors and the shared pieces of the MTP graphs.
#include "models/nextn.h"

#include "dade-ops-basic.h"

#include <memory>

// Supplies the building blocks from which an architecture assembles its draft graph.
// rodiv_mtp_input yields token rows and hidden rows, rodiv_mtp_project merges each pair into one
// row, the caller runs its own layer on that, and one of two head functions turns the output into
// hidden rows and logits. Wherever the block lacks a table, head norm or head of its own, the
// model's is used. Results are stored in g.res, and graph nodes are added in g.ctx0.
void rodiv_nextn_block_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    // The caller's flags are kept and the optional bit is added, so whatever the caller asks for
    // the block holds for these tensors too.
    const int     opt     = flags | m.TENSOR_NOT_REQUIRED;
    // The input is 2 * n_embd wide because it takes the token half and the hidden half joined; the
    // output is back at n_embd.
    l.nextn_eh_proj = m.create_tensor(m.tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, flags);
    l.nextn_enorm   = m.create_tensor(m.tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, flags);
    l.nextn_hnorm   = m.create_tensor(m.tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, flags);
    l.nextn_embed_tokens =
        m.create_tensor(m.tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), { n_embd, n_vocab }, opt);
    l.nextn_shared_head_head =
        m.create_tensor(m.tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il), { n_embd, n_vocab }, opt);
    l.nextn_shared_head_norm = m.create_tensor(m.tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd }, opt);
}

rodiv_mtp_rows rodiv_mtp_input(const llm_graph_context & g, const rodiv_layer & layer, int64_t n_embd_state) {
    const int64_t n_embd_inp = g.hparams.n_embd_inp_v();
    // Zero selects the model's own width; a nonzero value is for hidden rows of another width.
    const int64_t n_state    = n_embd_state != 0 ? n_embd_state : g.n_embd;
    auto          inp        = std::make_unique<llm_graph_input_embd_h>(n_embd_inp, n_state);
    inp->tokens = dade_new_tensor_1d(g.ctx0, DADE_TYPE_I32, g.n_tokens);
    inp->embd   = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, n_embd_inp, g.n_tokens);
    dade_set_input(inp->tokens);
    dade_set_input(inp->embd);
    dade_set_name(inp->tokens, "mtp_inp_tokens");
    dade_set_name(inp->embd, "mtp_inp_embd");
    // both inputs are filled whichever kind the micro-batch carries
    dade_build_forward_expand(g.gf, inp->tokens);
    dade_build_forward_expand(g.gf, inp->embd);

    rodiv_mtp_rows out;
    // Token ids are looked up in a table, the block's own first. Otherwise the given rows are used
    // as they are and no table is read.
    if (g.ubatch.token) {
        dade_tensor * table = layer.nextn_embed_tokens ? layer.nextn_embed_tokens : g.model.tok_embd;
        out.tok             = dade_get_rows(g.ctx0, table, inp->tokens);
    } else {
        out.tok = inp->embd;
    }
    g.cb(out.tok, "mtp_tok_embd", -1);

    // The helper borrows the raw pointer, so this has to run while inp still owns the object.
    out.h = g.build_inp_embd_state(inp.get(), n_state);
    // The hidden rows are recorded as the input's h tensor only when no state_rows were set on it.
    if (!inp->state_rows) {
        inp->h = out.h;
    }
    // Ownership moves to the graph here and inp is null afterwards, so every field must be set
    // before this line.
    g.add_input(std::move(inp));
    return out;
}

dade_tensor * rodiv_mtp_project(const llm_graph_context & g, const rodiv_layer & layer, const rodiv_mtp_rows & in,
                                llm_norm_type norm, int il) {
    // The two halves are normed apart, each with its own weight, since they come from different
    // sources.
    dade_tensor * hn = g.build_norm(in.h, layer.nextn_hnorm, nullptr, norm, il);
    g.cb(hn, "mtp_hnorm", il);
    dade_tensor * en = g.build_norm(in.tok, layer.nextn_enorm, nullptr, norm, il);
    g.cb(en, "mtp_enorm", il);
    // The halves are joined along the row, tokens first. The order must match the columns of
    // eh_proj: with n_embd 2048, columns 0 to 2047 meet the token half and 2048 to 4095 the hidden
    // half.
    dade_tensor * x = dade_concat(g.ctx0, en, hn, 0);
    g.cb(x, "mtp_concat", il);
    x = g.build_lora_mm(layer.nextn_eh_proj, x, layer.nextn_eh_proj_s);
    g.cb(x, "mtp_eh_proj", il);
    return x;
}

dade_tensor * rodiv_mtp_head_norm_w(const llm_graph_context & g, const rodiv_layer & layer) {
    return layer.nextn_shared_head_norm ? layer.nextn_shared_head_norm : g.model.output_norm;
}

// Weight and scale are picked as a pair, so the block's head never gets the model's scale. The
// scale pointer is written on both paths and must not be null; the value stored there may be.
dade_tensor * rodiv_mtp_head_w(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor ** scale) {
    if (layer.nextn_shared_head_head) {
        *scale = layer.nextn_shared_head_head_s;
        return layer.nextn_shared_head_head;
    }
    *scale = g.model.output_s;
    return g.model.output;
}

void rodiv_mtp_head(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                    dade_tensor * inp_out_ids, llm_norm_type norm, float logit_scale, bool model_head_scale) {
    dade_tensor * hn = g.build_norm(cur, rodiv_mtp_head_norm_w(g, layer), nullptr, norm, -1);
    g.cb(hn, "h_nextn", -1);
    // The hidden rows are stored before the row selection, so they cover every token, while the
    // logits below cover just the rows in inp_out_ids.
    g.res->t_h_nextn = hn;
    hn               = dade_get_rows(g.ctx0, hn, inp_out_ids);
    g.cb(hn, "mtp_shared_head_norm", -1);

    dade_tensor * scale  = nullptr;
    dade_tensor * head   = rodiv_mtp_head_w(g, layer, &scale);
    // The flag only affects the model's head; a head owned by the block keeps its scale whatever
    // the flag says.
    if (!layer.nextn_shared_head_head && !model_head_scale) {
        scale = nullptr;
    }
    dade_tensor * logits = g.build_lora_mm(head, hn, scale);
    // Zero stands for no scaling, so it adds no node rather than zeroing the logits.
    if (logit_scale != 0.0f) {
        logits = dade_scale(g.ctx0, logits, logit_scale);
    }
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
    dade_build_forward_expand(g.gf, g.res->t_h_nextn);
    dade_build_forward_expand(g.gf, logits);
}

void rodiv_mtp_head_on_rows(const llm_graph_context & g, dade_tensor * y, dade_tensor * inp_out_ids,
                            dade_tensor * head_norm_w, dade_tensor * head_w, dade_tensor * head_s) {
    // Unlike in rodiv_mtp_head, rows are selected first and stored before the norm, so t_h_nextn
    // holds unnormed rows, for the output tokens only. A reader of these rows must know which of
    // the two heads made them.
    dade_tensor * h = dade_get_rows(g.ctx0, y, inp_out_ids);
    g.cb(h, "h_nextn", -1);
    g.res->t_h_nextn = h;
    dade_tensor * n  = g.build_norm(h, head_norm_w, nullptr, LLM_NORM_RMS, -1);
    g.cb(n, "mtp_shared_head_norm", -1);
    dade_tensor * logits = g.build_lora_mm(head_w, n, head_s);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
    dade_build_forward_expand(g.gf, h);
    dade_build_forward_expand(g.gf, logits);
}

dade_tensor * rodiv_moe_with_shared(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                    const std::string & moe_name, const std::string & shexp_name, float sum_scale,
                                    int il, bool exp_scales) {
    // Forwards to the other overload with the gating number from the hyperparameters cast to its
    // enum.
    return rodiv_moe_with_shared(g, layer, cur, rodiv_expert_gating_func_type(g.hparams.expert_gating_func), moe_name,
                                 shexp_name, sum_scale, il, exp_scales);
}

dade_tensor * rodiv_moe_with_shared(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * cur,
                                    rodiv_expert_gating_func_type gating, const std::string & moe_name,
                                    const std::string & shexp_name, float sum_scale, int il, bool exp_scales) {
    const rodiv_hparams & hp        = g.hparams;
    dade_tensor *         gate_exps = layer.ffn_gate_exps;
    dade_tensor *         up_exps   = layer.ffn_up_exps;
    if (layer.ffn_gate_up_exps) {
        // the merged experts hold each expert's gate rows, then its up rows
        const dade_tensor * gu = layer.ffn_gate_up_exps;
        // Half of the merged rows belong to the gate: with ne[1] = 2816, ff is 1408, the gate view
        // starts at offset 0 and the up view 1408 rows later. Both views keep the merged tensor's
        // strides, so stepping by nb[2] lands on the same half of the next expert and nothing is
        // copied.
        const int64_t       ff = gu->ne[1] / 2;
        gate_exps = dade_view_3d(g.ctx0, layer.ffn_gate_up_exps, gu->ne[0], ff, gu->ne[2], gu->nb[1], gu->nb[2], 0);
        up_exps   = dade_view_3d(g.ctx0, layer.ffn_gate_up_exps, gu->ne[0], ff, gu->ne[2], gu->nb[1], gu->nb[2],
                                 size_t(ff) * gu->nb[1]);
    }
    dade_tensor * out = g.build_moe_ffn(cur, layer.ffn_gate_inp, up_exps, gate_exps, layer.ffn_down_exps,
                                        layer.ffn_exp_probs_b, g.n_expert, hp.n_expert_used(uint32_t(il)), LLM_FFN_SILU,
                                        hp.expert_weights_norm, hp.expert_weights_scale, gating, il,
                                        exp_scales ? layer.ffn_up_exps_s : nullptr,
                                        exp_scales ? layer.ffn_gate_exps_s : nullptr,
                                        exp_scales ? layer.ffn_down_exps_s : nullptr);
    g.cb(out, moe_name.c_str(), il);
    // Without shared experts the routed result is returned here, before sum_scale is applied.
    if (!layer.ffn_up_shexp) {
        return out;
    }
    // The shared experts read the same input as the router, not the routed output, and the two
    // results are added.
    dade_tensor * sh = g.build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                   nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                   layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, shexp_name.c_str(), il);
    out = dade_add(g.ctx0, out, sh);
    if (sum_scale != 1.0f) {
        out = dade_scale(g.ctx0, out, sum_scale);
    }
    return out;
}
