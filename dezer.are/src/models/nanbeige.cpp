// Nanbeige: the ROdIV decoder layer run over virtual layers. Virtual layer
// il uses the weights of physical layer il mod n_layer_phys, so every pass
// shares them, and has a cache layer of its own. A stage creates its
// virtual layers from the physical blocks of the file, whichever pass they
// belong to, so a pipeline may cut the loop anywhere and every stage
// loads; within a stage a physical layer is created once and its record
// reused by the later passes. Between two passes the hidden rows are
// RMS-normalised with the output norm ("loop_norm") unless the file skips
// it, so a stage that ends such a pass needs that norm as well.
#include "models/nanbeige.h"

#include "models/rodiv.h"
#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Turns the file's layer count into the count of virtual layers. It has to finish before tensors
// are created or a graph is built, as both take n_layer() to span all passes.
void rodiv_model_nanbeige::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // A file without the key runs its layers once. A count of 0 is refused by the check below, as
    // it would leave no layers at all.
    uint32_t n_loops_u = 1;
    ml.get_key(LLM_KV_NUM_LOOPS, n_loops_u, false);
    RODIV_LOAD_CHECK(n_loops_u >= 1);
    ml.get_key(LLM_KV_SKIP_LOOP_FINAL_NORM, skip_loop_final_norm, false);
    // Taken before n_layer_all is raised below; after that, n_layer() counts virtual layers and
    // the physical count is kept only here.
    n_layer_phys = hp.n_layer();
    // Must come before the copies below, which write per-layer entries up to this product. The
    // factors are widened first because a 32-bit product could wrap: 65536 * 65536 would come out
    // as 0 and pass.
    RODIV_LOAD_CHECK((size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) RODIV_MAX_LAYERS);
    n_loops = n_loops_u;
    if (n_loops >= 2) {
        // Pass 0 is already in place, so the copying starts at pass 1. With 32 physical layers,
        // layer 5 of pass 1 is virtual layer 1 * 32 + 5 = 37 and gets the entries of layer 5. Code
        // that asks for the head counts or widths of layer 37 then needs to know nothing of the
        // loop.
        for (uint32_t k = 1; k < n_loops; ++k) {
            for (uint32_t p = 0; p < n_layer_phys; ++p) {
                const uint32_t v        = k * n_layer_phys + p;
                hp.n_head_arr[v]          = hp.n_head_arr[p];
                hp.n_head_kv_arr[v]       = hp.n_head_kv_arr[p];
                hp.n_ff_arr[v]            = hp.n_ff_arr[p];
                hp.swa_layers[v]          = hp.swa_layers[p];
                hp.recurrent_layer_arr[v] = hp.recurrent_layer_arr[p];
            }
        }
        // The nextn layers are counted once, outside the loop, so only the physical decoder layers
        // are multiplied.
        hp.n_layer_all = n_layer_phys * n_loops + hp.n_layer_nextn;
    }
    type = llm_type_by_name("?B");
}

// Tells whether a pass other than the last ends within the layers from start up to, but not
// including, end. i is the number of layers done after each step. With 32 physical layers and 2
// loops, the range 0 to 32 reaches i = 32 and needs the norm; 32 to 64 reaches only i = 64, the
// end of the model, and does not. The graph applies the loop norm under the same condition, so the
// two must change together, or the graph would use a norm that was not loaded.
bool rodiv_model_nanbeige::stage_needs_loop_norm(int start, int end) const {
    if (n_loops < 2 || skip_loop_final_norm) {
        return false;
    }
    const int n_layer = int(hparams.n_layer());
    for (int i = start + 1; i <= end; ++i) {
        if (i % int(n_layer_phys) == 0 && i < n_layer) {
            return true;
        }
    }
    return false;
}

void rodiv_model_nanbeige::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    RODIV_CHECK_HEAD_SIZES();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_rot   = hp.n_rot;
    const int     n_phys  = int(n_layer_phys);

    const bool first        = params.is_first_stage;
    const bool last         = params.is_last_stage;
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, int(hp.n_layer()));

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    } else if (last) {
        // The last stage asks for the token table without insisting on it, since the file may have
        // an output matrix of its own. A middle stage does not ask for it.
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    }
    // One tensor serves as both the loop norm and the final norm, so a stage that needs it for
    // both reasons still creates it once.
    if (last || stage_needs_loop_norm(start, end)) {
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    }
    if (last) {
        output = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
        // Without an output matrix in the file, the token table is used in its place.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }

    bool rope_made = false;
    for (int il = start; il < end; ++il) {
        // Skips a layer whose weights this stage has already created n_phys layers earlier. With
        // 32 physical layers and a stage from 20 to 64, layers 20 to 51 are created, from blocks
        // 20 to 31 and then 0 to 19, and layer 52 is the first one skipped. A stage from 40 to 50
        // skips none and loads blocks 8 to 17.
        if (il - n_phys >= start) {
            continue;  // a later pass of a physical layer this stage holds: shared below
        }
        rodiv_layer & l    = layers[size_t(il)];
        // p names the block in the file, while the record and the sizes go by il. The sizes agree
        // because the hyperparameters were copied for every pass.
        const int     p    = il % n_phys;
        const int64_t n_q  = int64_t(hp.n_head(uint32_t(il))) * hp.n_embd_head_k;
        const int64_t n_ff = hp.n_ff(uint32_t(il));
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", p), { n_embd }, 0);
        create_tensor_qkv(l, p, n_embd, n_q, hp.n_embd_k_gqa(uint32_t(il)), hp.n_embd_v_gqa(uint32_t(il)), 0);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", p), { n_q, n_embd }, 0);
        // one table for every layer, created again as a duplicate
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight", p), { n_rot / 2 },
                                     TENSOR_NOT_REQUIRED | (rope_made ? TENSOR_DUPLICATED : 0));
        // Set after the first request, so the later layers of this stage ask for the table as a
        // duplicate.
        rope_made    = true;
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", p), { n_embd }, 0);
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", p), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", p), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", p), { n_embd, n_ff }, 0);
    }
}

void rodiv_model_nanbeige::post_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // after the scale companions, so that the later passes share them too
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, int(hparams.n_layer()));
    // Goes upwards because each record is copied from one pass earlier, which must be complete by
    // then. With 32 physical layers and a stage starting at 20, layer 52 copies layer 20 and layer
    // 84 copies layer 52, so both end up with the tensors of layer 20. The copy takes over the
    // tensor pointers and creates no further weights.
    for (int il = start + int(n_layer_phys); il < end; ++il) {
        layers[size_t(il)] = layers[size_t(il) - n_layer_phys];
    }
}

struct rodiv_model_nanbeige::graph : llm_graph_context {
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        // The base class knows the model only by its base type. The cast holds because this graph
        // is built by this class's own build_arch_graph, and params must carry that same model.
        const auto &  nb          = static_cast<const rodiv_model_nanbeige &>(model);
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));
        // A physical count of 0 falls back to the full layer count, which keeps the modulo in the
        // loop below from dividing by zero.
        const int n_phys = nb.n_layer_phys > 0 ? int(nb.n_layer_phys) : int(n_layer);
        const auto [start, end] =
            rodiv_stage_range(cparams.stage_layer_range.il_start, cparams.stage_layer_range.il_end, int(n_layer));
        const bool  is_last  = cparams.is_last_stage;
        // A scale of 0 in the hyperparameters means none was set, and the usual 1 / sqrt(head
        // size) is used: 0.125 for heads of 64.
        const float kq_scale =
            hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;

        dade_tensor *              inpL        = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor *              inp_pos     = nullptr;
        llm_graph_input_attn_kv *  inp_attn    = nullptr;
        dade_tensor *              inp_out_ids = nullptr;
        // A stage may hold no layers. The position and attention inputs are then left out, as
        // nothing in the graph would read them.
        if (start < end) {
            inp_pos     = build_inp_pos();
            inp_attn    = build_attn_inp_kv();
            inp_out_ids = build_inp_out_ids();
        } else if (is_last && n_outputs < int64_t(ubatch.n_tokens)) {
            // A last stage without layers still has to pick the output rows before the head, but
            // only when some tokens have no output.
            inp_out_ids = build_inp_out_ids();
        }

        for (int il = start; il < end; ++il) {
            const rodiv_layer & layer    = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                          hparams.n_head_kv(uint32_t(il)), il);
            dade_tensor * Q   = build_rope(qkv.q, inp_pos, il);
            dade_tensor * K   = build_rope(qkv.k, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                             kq_scale, il);
            cb(cur, "attn_out", il);

            // The cut is made in the last layer of this stage's range, after its attention has
            // seen all tokens. The branch and the residual are cut together so that their rows
            // match in the addition.
            if (il == end - 1) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, layer.ffn_gate, layer.ffn_gate_b,
                            layer.ffn_gate_s, layer.ffn_down, layer.ffn_down_b, layer.ffn_down_s, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;

            // il + 1 is the number of layers done, so a multiple of n_phys ends a pass. With 32
            // physical layers and 2 loops the norm follows layer 31 but not layer 63: the last
            // pass is left to the final norm below, or its rows would be normed twice.
            if (nb.n_loops > 1 && (il + 1) % n_phys == 0 && il + 1 < int(n_layer) && !nb.skip_loop_final_norm) {
                // Replaces inpL itself, so the next pass starts from normed rows. If the stage
                // ends here, the rows it hands on are already normed and the next stage must not
                // repeat the step.
                inpL = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, il);
                cb(inpL, "loop_norm", il);
            }
        }

        if (is_last) {
            RODIV_GRAPH_CHECK(model.output_norm && "last stage missing output_norm");
            RODIV_GRAPH_CHECK(model.output && "last stage missing lm_head/output");
            // Only a stage without layers gets here with its rows still uncut, since the loop does
            // the cutting otherwise. A null inp_out_ids means every token has an output and all
            // rows stay.
            if (start >= end && inp_out_ids) {
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur         = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            dade_build_forward_expand(gf, cur);
        } else {
            // A stage that is not the last gives out its hidden rows through t_embd, without the
            // final norm, and sets no logits.
            cb(inpL, "result_stage_hidden", -1);
            res->t_embd = inpL;
            dade_build_forward_expand(gf, inpL);
        }
    }
};

llm_graph_context * rodiv_model_nanbeige::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params).release();
}
