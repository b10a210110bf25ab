// Nemotron-H: the layer kinds from the per-layer KV heads and feed-forward
// widths, the staged tensors (a routed layer's expert count read from its
// router in the file), and the staged graph: each layer normalises its
// input, runs its one block and adds the residual; only a stage that holds
// a Mamba or an attention layer builds the hybrid memory input, and a
// stage before the last hands on every row of its micro-batch, which the
// next stage's memory needs.
#include "models/mamba-base.h"
#include "models/nemotron.h"
#include "models/rodiv.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// The feed-forward width is tested first, so it wins over the head count: n_ff 4096 with zero KV
// heads is a feed-forward layer, both zero is Mamba, and 8 KV heads with n_ff 0 is attention. The
// hyperparameters, the tensor loader and the graph all call this one function and so agree on each
// layer's kind.
rodiv_nemotron_h_kind rodiv_nemotron_h_layer_kind(uint32_t n_head_kv, uint32_t n_ff) {
    if (n_ff != 0) {
        return RODIV_NEMOTRON_H_FFN;
    }
    return n_head_kv == 0 ? RODIV_NEMOTRON_H_MAMBA : RODIV_NEMOTRON_H_ATTENTION;
}

// Picks a display type from the main layer count, leaving out draft layers. Unlisted counts return
// 0.
llm_type rodiv_nemotron_h_type(const rodiv_hparams & hp) {
    switch (hp.n_layer()) {
        case 52: return llm_type_by_name("31B.A3.5B");
        case 56: return llm_type_by_name("9B");
        case 88: {
            // Two models share 88 layers and differ in whether the used-expert count is uniform.
            // One layer that departs from layer 0 is enough to select the second name.
            bool same = true;
            for (uint32_t il = 1; il < hp.n_layer(); ++il) {
                same = same && hp.n_expert_used(il) == hp.n_expert_used(0);
            }
            return llm_type_by_name(same ? "120B.A12B" : "75B.A9B");
        }
        default: return 0;
    }
}

void rodiv_model_nemotron_h::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_load_mamba_keys(ml, hp, arch_name().c_str(), true);
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        // Draft layers, from n_layer() up to n_layer_all, are marked non-recurrent without looking
        // at their widths. Of the main layers only the Mamba ones are marked.
        hp.recurrent_layer_arr[il] =
            il < hp.n_layer() && rodiv_nemotron_h_layer_kind(hp.n_head_kv(il), hp.n_ff(il)) == RODIV_NEMOTRON_H_MAMBA;
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    // The plain epsilon is the default for the RMS one. The copy has to come before the optional
    // read below, which replaces it when the file has a separate value.
    hp.f_norm_rms_eps = hp.f_norm_eps;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    type = rodiv_nemotron_h_type(hp);
}

void rodiv_model_nemotron_h::load_arch_tensors(rodiv_model_loader & ml) {
    // Attention tensors are sized with one head width, hd, and the graphs use one too, so the key
    // and value widths must be equal.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd   = hparams.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t d_conv   = hparams.ssm_d_conv;
    const int64_t d_inner  = hparams.ssm_d_inner;
    const int64_t d_state  = hparams.ssm_d_state;
    const int64_t n_head   = hparams.ssm_dt_rank;
    const int64_t n_group  = hparams.ssm_n_group;
    // The convolution covers the inner state plus two d_state blocks for each group. With d_inner
    // 8, n_group 2 and d_state 4 that is 8 + 16 = 24. The ssm_in width further down adds another
    // d_inner and one value per head: with 2 heads, 24 + 8 + 2 = 34.
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    const int64_t hd       = hparams.n_embd_head_k;
    // Without a latent size the expert tensors take n_embd as their inner width, matching the
    // graph, which then passes the input on unprojected.
    const int64_t n_latent = hparams.moe_latent_size != 0 ? int64_t(hparams.moe_latent_size) : n_embd;
    const int64_t n_shexp  = hparams.n_ff_shexp;
    const int     n_main   = int(hparams.n_layer());
    const int     opt      = TENSOR_NOT_REQUIRED;

    // Two sets of creation flags come packed in one 64-bit value: the low half, f, is used for the
    // main layers and the high half, g, for the draft layers.
    const uint64_t flags = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    const int      f     = int(uint32_t(flags));
    const int      g     = int(uint32_t(flags >> 32));
    const auto [start, end] = rodiv_stage_range(params.layer_start, params.layer_end, n_main);
    const bool first = params.is_first_stage, last = params.is_last_stage;
    // Needs the first stage, the last stage and the full range of main layers at once. The draft
    // head is loaded only then, so a partial load leaves its tensors unset.
    const bool whole = params.layer_start < 1 && first && last && end >= n_main;

    if (first) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    }
    if (last) {
        // A last stage that is not also the first asks for the embedding table as optional, so a
        // file lacking it does not fail here.
        if (!first) {
            tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, opt);
        }
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, opt);
        // With no separate output weight the embedding table doubles as the output projection,
        // created under the duplicate flag because the same tensor may already be loaded as
        // tok_embd.
        if (!output) {
            output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
        }
    }

    // the routed experts of layer il: E from its router as the file holds
    // it, F the expert width
    auto experts = [&](rodiv_layer & l, int il, int fl, int64_t E, int64_t F) {
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, fl);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { E }, fl);
        // Both projections are optional whatever fl says. The graph tests each pointer and skips
        // the step when it is null.
        l.ffn_latent_down = create_tensor(tn(LLM_TENSOR_FFN_LATENT_DOWN, "weight", il), { n_embd, n_latent }, opt);
        l.ffn_latent_up   = create_tensor(tn(LLM_TENSOR_FFN_LATENT_UP, "weight", il), { n_latent, n_embd }, opt);
        l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F, n_latent, E }, fl);
        l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_latent, F, E }, fl);
        l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_shexp, n_embd }, fl);
        l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_shexp }, fl);
    };
    auto attention = [&](rodiv_layer & l, int il, int fl) {
        // Heads are read per layer, since the count can vary. With 32 heads of width 128, the
        // query and the output weight's input are 4096 wide, while key and value widths come from
        // their own per-layer sizes.
        const int64_t h = hparams.n_head(uint32_t(il));
        create_tensor_qkv(l, il, n_embd, h * hd, hparams.n_embd_k_gqa(uint32_t(il)), hparams.n_embd_v_gqa(uint32_t(il)),
                          fl);
        l.wo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { h * hd, n_embd }, fl);
        l.bo = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "bias", il), { n_embd }, opt);
    };
    // An explicit expert width wins. Otherwise the layer's feed-forward width is split over the
    // experts used: 8192 with 4 used gives 2048. Draft layers have no main-layer width of their
    // own to split, so they take layer 0's. The throw also keeps the division from running with a
    // zero count.
    auto expert_width = [&](int il) {
        int64_t F = hparams.n_ff_exp(uint32_t(il));
        if (F == 0) {
            if (hparams.n_expert_used(uint32_t(il)) == 0) {
                throw std::runtime_error(format("%s: layer %d declares neither expert_feed_forward_length nor "
                                                "expert_used_count, cannot determine the expert FFN size",
                                                "load_arch_tensors", il));
            }
            F = int64_t(hparams.n_ff(il < n_main ? uint32_t(il) : 0)) / int64_t(hparams.n_expert_used(uint32_t(il)));
        }
        return F;
    };

    // Covers only this stage's layers; entries of the layer array outside the range keep their
    // tensors unset. The norm is common to all kinds, and the switch adds the tensors of the one
    // block a layer has.
    for (int il = start; il < end; ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        switch (rodiv_nemotron_h_layer_kind(hparams.n_head_kv(uint32_t(il)), hparams.n_ff(uint32_t(il)))) {
            case RODIV_NEMOTRON_H_MAMBA:
                l.ssm_in = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il),
                                         { n_embd, 2 * d_inner + 2 * n_group * d_state + n_head }, f);
                l.ssm_conv1d   = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, conv_dim }, f);
                l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { conv_dim }, opt);
                l.ssm_dt_b     = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_head }, f);
                l.ssm_a        = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, il), { 1, n_head }, f);
                l.ssm_d        = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { 1, n_head }, f);
                l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { d_inner / n_group, n_group }, f);
                l.ssm_out  = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, f);
                break;
            case RODIV_NEMOTRON_H_ATTENTION: attention(l, il, f); break;
            case RODIV_NEMOTRON_H_FFN:
                if (hparams.n_expert > 0) {
                    // Reads the shape from the file's metadata before creating anything, because
                    // layers may keep fewer experts than the model-wide count. The router is
                    // n_embd by E, so ne[1] is E. If the tensor is not found, the model-wide count
                    // stands in.
                    const dade_tensor * router = ml.get_tensor_meta(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il).str().c_str());
                    const int64_t       E      = router ? router->ne[1] : int64_t(hparams.n_expert);
                    // E must cover the experts picked per token and not exceed the model-wide
                    // count. With n_expert 64 and 4 used, 40 is accepted, while 3 or 70 throws.
                    if (E < int64_t(hparams.n_expert_used(uint32_t(il))) || E > int64_t(hparams.n_expert)) {
                        throw std::runtime_error("Invalid per-layer Nemotron expert count");
                    }
                    experts(l, il, f, E, expert_width(il));
                } else {
                    const int64_t n_ff = hparams.n_ff(uint32_t(il));
                    l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
                    l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
                    l.ffn_down_b = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "bias", il), { n_embd }, opt);
                    l.ffn_up_b   = create_tensor(tn(LLM_TENSOR_FFN_UP, "bias", il), { n_ff }, opt);
                }
                break;
        }
    }

    // the draft head's layers, only on a load of the whole model
    if (whole && n_main < int(hparams.n_layer_all)) {
        // Each draft layer holds the joining projection, an attention block and an expert block
        // together, unlike a main layer with its single block. Its router is sized by n_expert
        // directly, without the metadata lookup.
        for (int il = n_main; il < int(hparams.n_layer_all); ++il) {
            rodiv_layer & l   = layers[size_t(il)];
            const int64_t F   = expert_width(il);
            l.nextn_enorm     = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, g);
            l.nextn_hnorm     = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, g);
            l.nextn_eh_proj   = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, g);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd }, g);
            l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, g);
            attention(l, il, g);
            l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, g);
            experts(l, il, g, int64_t(hparams.n_expert), F);
            // Optional on top of g: when either tensor is absent, the draft graph falls back to
            // the main model's embedding table or output.
            l.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), { n_embd, n_vocab },
                                                 g | opt);
            l.nextn_shared_head_head = create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il),
                                                     { n_embd, n_vocab }, g | opt);
        }
    }
}

namespace {

// Builds the graph for one stage in its constructor, taking the input embeddings through the
// stage's layers and then either handing on the hidden rows or finishing with norm and logits. It
// derives from the Mamba base for build_mamba2_layer.
struct nemotron_h_graph : llm_build_mamba_base {
    explicit nemotron_h_graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK(n_embd_head == int64_t(hparams.n_embd_head_k));

        const auto [start, end] =
            rodiv_stage_range(cparams.stage_layer_range.il_start, cparams.stage_layer_range.il_end, int(n_layer));
        const bool last     = cparams.is_last_stage;
        // A stage may hold no layers at all. The loop then never runs, so the row selection it
        // normally does on its final layer has to happen after it.
        const bool empty    = start >= end;
        const bool keep_all = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        bool       memory   = false;
        for (int il = start; il < end; ++il) {
            // One Mamba or attention layer in the range is enough. The loop below dereferences inp
            // only for those two kinds, over the same range and with the same test, so a null inp
            // is never touched.
            memory = memory || rodiv_nemotron_h_layer_kind(hparams.n_head_kv(uint32_t(il)),
                                                           hparams.n_ff(uint32_t(il))) != RODIV_NEMOTRON_H_FFN;
        }
        llm_graph_input_mem_hybrid * inp = memory ? build_inp_mem_hybrid() : nullptr;

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        dade_build_forward_expand(gf, inpL);
        // a stage before the last hands on every row and selects none
        dade_tensor * out_ids = last ? build_inp_out_ids() : nullptr;

        const auto & flags   = cparams.embd_layer_inp_flags;
        // Slot n_layer, one past the last layer's index, asks for the output of the final layer.
        // The size test guards the index when the flags are shorter.
        const bool   capture = flags.size() > size_t(n_layer) && flags[size_t(n_layer)];
        const float  kq_scale =
            hparams.f_attention_scale == 0.0f ? 1.0f / sqrtf(float(n_embd_head)) : hparams.f_attention_scale;

        for (int il = start; il < end; ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Recorded before the norm, so what is exposed is the raw input of the layer, with the
            // residuals of the earlier ones included.
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            switch (rodiv_nemotron_h_layer_kind(hparams.n_head_kv(uint32_t(il)), hparams.n_ff(uint32_t(il)))) {
                case RODIV_NEMOTRON_H_MAMBA: cur = build_mamba2_layer(inp->inp_rs.get(), cur, ubatch, il); break;
                case RODIV_NEMOTRON_H_ATTENTION:
                    cur = build_attention_layer(cur, inp->inp_attn.get(), n_embd_head, kq_scale, il);
                    break;
                case RODIV_NEMOTRON_H_FFN: cur = build_ffn_layer(cur, il); break;
            }
            // On the final layer the unneeded rows go once the block has run, so Mamba and
            // attention still see every token and update their memory. It is put off when the full
            // output is to be captured or all normed rows are kept.
            if (il == end - 1 && last && out_ids && !capture && !keep_all) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                // The residual must lose the same rows as cur, or the add below would meet
                // different row counts. With 512 tokens and one output, both shrink to a single
                // row.
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            inpL = dade_add(ctx0, cur, inpL);
            cb(inpL, "nemotron_h_block_out", il);
        }

        // Ends without the output norm or logits, which belong to the last stage. The hidden rows
        // become the graph's result, and returning here keeps the tensors loaded only by a last
        // stage out of the graph.
        if (!last) {
            // every row: the next stage's memory needs each token's row
            cb(inpL, "result_stage_hidden", -1);
            res->t_embd = inpL;
            dade_build_forward_expand(gf, inpL);
            return;
        }
        dade_tensor * x   = inpL;
        const bool    cut = out_ids && !keep_all;
        if (capture) {
            // Taken before the cut below, so the captured state has a row for each token.
            res->t_layer_inp[size_t(n_layer)] = x;
        }
        // Makes up for a selection the loop did not do, either because there was no layer or
        // because capture put it off. In the other cases the rows are already cut, and selecting
        // again would apply out_ids to a shortened tensor.
        if ((empty || capture) && cut) {
            x = dade_get_rows(ctx0, x, out_ids);
        }
        dade_tensor * h = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "h_nextn", -1);
        // With keep_all this holds all normed rows, for the draft head to start from; the
        // selection follows, so the logits are still computed only for requested rows.
        res->t_h_nextn = h;
        if (out_ids && keep_all) {
            h = dade_get_rows(ctx0, h, out_ids);
        }
        cb(h, "result_norm", -1);
        res->t_embd = h;
        dade_tensor * logits = build_lora_mm(model.output, h, model.output_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }

    dade_tensor * build_attention_layer(dade_tensor * cur, llm_graph_input_attn_kv * inp_attn, int64_t n_embd_head,
                                        float kq_scale, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        llm_graph_qkv       qkv   = build_qkv(layer, cur, n_embd_head, hparams.n_head(uint32_t(il)),
                                              hparams.n_head_kv(uint32_t(il)), il);
        cur = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                         kq_scale, il);
        cb(cur, "attn_out", il);
        return cur;
    }

    dade_tensor * build_ffn_layer(dade_tensor * cur, int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        dade_tensor *       out   = nullptr;
        // The router's presence, not the hyperparameters, decides between experts and a plain
        // feed-forward. The loader creates it only when the model has experts.
        if (layer.ffn_gate_inp) {
            // The expert count comes from the loaded tensor, whose shape is latent width, expert
            // width, E. A layer that keeps 40 of 64 experts is thus built with 40, matching its
            // router's logits.
            out = rodiv_nemotron_h_moe_block(*this, cur, il, layer.ffn_up_exps->ne[2],
                                             hparams.n_expert_used(uint32_t(il)), false);
        } else {
            out = build_ffn(cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_up_s, nullptr, nullptr, nullptr, layer.ffn_down,
                            layer.ffn_down_b, layer.ffn_down_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        }
        cb(out, "ffn_out", il);
        // The control vector goes onto the block's output, before the caller adds the residual.
        out = build_cvec(out, il);
        cb(out, "l_out", il);
        return out;
    }
};

}  // namespace

llm_graph_context * rodiv_model_nemotron_h::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<nemotron_h_graph>(params).release();
}

// Graph type 3 selects the draft head's graph, which needs the tensors of a whole-model load.
// Other types get the same staged graph as the plain model, whose feed-forward layers already
// handle experts. Either way the caller owns the returned graph.
llm_graph_context * rodiv_model_nemotron_h_moe::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return rodiv_nemotron_h_moe_mtp_graph(params);
    }
    return std::make_unique<nemotron_h_graph>(params).release();
}
