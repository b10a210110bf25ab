// DeepSeek-V4: hyper-parameters, tensors, the load-time checks of what the
// file gives, and the graph of one micro-batch (streams through every
// layer, hash-routed or scored experts, the head over the output rows).
#include "models/deepseek4.h"

#include "models/hc-streams.h"
#include "models/nextn.h"

#include "rodiv-graph-attn.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <stdexcept>
#include <string>
#include <vector>

void rodiv_model_deepseek4::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    // a declared NextN block without its projection loads as a model without one
    if (hp.n_layer_nextn != 0) {
        // NextN blocks follow the main layers: with 62 blocks of which 1 is NextN, the name probed
        // is blk.61.nextn.eh_proj.weight. If it is absent the NextN count becomes 0 but
        // n_layer_all stays, so the per-layer keys below are still read for all declared blocks.
        const std::string name =
            "blk." + std::to_string(hp.n_layer_all - hp.n_layer_nextn) + ".nextn.eh_proj.weight";
        if (ml.get_tensor_meta(name.c_str()) == nullptr) {
            hp.n_layer_nextn = 0;
        }
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    rodiv_dsv4_load_layer_keys(ml, hp);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, n_lora_o);
    // The rank is held twice: load_arch_tensors and build_grouped_out read n_lora_o, and hparams
    // carries a copy that has to match it.
    hp.dsv4_o_lora_rank = n_lora_o;
    ml.get_key(LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, hp.compress_rope_freq_base);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key(LLM_KV_HASH_LAYER_COUNT, hp.dsv4_hash_layer_count);

    uint32_t n_compress_ratios = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_COMPRESS_RATIOS, n_compress_ratios);
    // The count is checked before the copy into the hparams array. Too few entries would leave
    // layers without a ratio, so 61 entries for 62 blocks throw; extra entries up to
    // RODIV_MAX_LAYERS are accepted.
    RODIV_LOAD_CHECK(n_compress_ratios <= RODIV_MAX_LAYERS);
    if (n_compress_ratios < hp.n_layer_all) {
        throw std::runtime_error("DeepSeek-V4 compress_ratios is shorter than block_count");
    }
    std::vector<uint32_t> ratios;
    ml.get_arr(ml.llm_kv(LLM_KV_ATTENTION_COMPRESS_RATIOS), ratios);
    std::copy(ratios.begin(), ratios.end(), hp.dsv4_compress_ratios.begin());

    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    // build_ffn_block passes the sqrtsoftplus constant whatever the file says, so another gating
    // function would be read and then ignored. It is refused here instead.
    if (hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
        throw std::runtime_error("DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring");
    }
    // the expert block divides by these and indexes with them
    if (hp.n_expert == 0) {
        throw std::runtime_error("DeepSeek-V4: n_expert must be > 0");
    }
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error("DeepSeek-V4: n_expert_used must be > 0");
    }

    // An output row is the whole stream state: n_embd 4096 with 4 streams gives 16384. The main
    // graph's t_embd rows and the width check in graph_mtp rest on this product, so dsv4_hc_mult
    // must have been read by now.
    hp.n_embd_out = hp.n_embd * hp.dsv4_hc_mult;
    // the NextN rows a drafter reads are the whole stream state too
    hp.n_embd_h_nextn = hp.n_embd_out;
    hp.swa_type   = RODIV_SWA_TYPE_STANDARD;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.swa_layers[il] = true;
    }
    hp.non_causal_type = 2;
    type               = 0;
}

void rodiv_dsv4_load_layer_keys(rodiv_model_loader & ml, rodiv_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all);
    // the shared experts keep the routed experts' limit unless the file gives their own
    if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        // Has to follow the read of swiglu_clamp_exp, whose values it copies. The false in the
        // call makes this key optional, and the return value tells whether it was found.
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
}

// flags applies to all tensors made here, the stream mix tensors included, while wo_a_flags is
// added for wo_a alone, so a caller can have that one tensor loaded differently.
void rodiv_dsv4_create_attn_tensors(rodiv_model_base & m, rodiv_layer & l, rodiv_dsv4_layer & d, int il, int64_t R,
                                    int flags, int wo_a_flags) {
    const rodiv_hparams & hp = m.hparams;
    const int64_t E = hp.n_embd, H = hp.n_head(0), h = hp.n_embd_head_k, G = hp.dsv4_o_group_count;
    const int64_t ql = hp.n_lora_q;
    l.attn_norm      = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { E }, flags);
    l.attn_sinks     = m.create_tensor(m.tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { H }, flags);
    l.wq_a           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { E, ql }, flags);
    l.attn_q_a_norm  = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { ql }, flags);
    l.wq_b           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { ql, H * h }, flags);
    d.wkv            = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV, "weight", il), { E, h }, flags);
    l.attn_kv_a_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { h }, flags);
    // One slice per group, each taking H*h/G channels to R: 64 heads of 128, 8 groups and R = 16
    // give {1024, 16, 8}. build_grouped_out cuts its input the same way. load_arch_tensors checks
    // that G divides H before it calls here.
    d.wo_a           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT_A, "weight", il), { H * h / G, R, G },
                                       flags | wo_a_flags);
    d.wo_b           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT_B, "weight", il), { G * R, E }, flags);
    rodiv_hc_create_mix_tensors(m, d, il, hp.dsv4_hc_mult, E, flags);
}

void rodiv_dsv4_create_expert_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags) {
    const rodiv_hparams & hp = m.hparams;
    // The shared experts are stored as one network of their joint width, so 2 experts of 2048 make
    // Fs = 4096 and build_ffn_block runs them in one build_ffn call. The routed experts are
    // stacked along dimension 2, one slice each.
    const int64_t E = hp.n_embd, X = hp.n_expert, Fe = hp.n_ff_exp(uint32_t(il)), Fs = Fe * hp.n_expert_shared;
    l.ffn_gate_inp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { E, X }, flags);
    l.ffn_norm       = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { E }, flags);
    l.ffn_gate_exps  = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { E, Fe, X }, flags);
    l.ffn_up_exps    = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { E, Fe, X }, flags);
    l.ffn_down_exps  = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { Fe, E, X }, flags);
    l.ffn_gate_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { E, Fs }, flags);
    l.ffn_up_shexp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { E, Fs }, flags);
    l.ffn_down_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { Fs, E }, flags);
}

void rodiv_model_deepseek4::load_arch_tensors(rodiv_model_loader & ml) {
    // the memory spans every layer, so one stage holds them all
    require_whole_stage();
    const rodiv_hparams & hp = hparams;
    const int64_t E   = hp.n_embd;
    const int64_t V   = vocab.n_tokens();
    const int64_t H   = hp.n_head(0);
    const int64_t h   = hp.n_embd_head_k;
    const int64_t hc  = hp.dsv4_hc_mult;
    const int64_t G   = hp.dsv4_o_group_count;
    const int64_t R   = n_lora_o;
    const int64_t ql  = hp.n_lora_q;
    const int64_t X   = hp.n_expert;
    const int64_t ih  = hp.indexer_head_size;
    const int64_t inh = hp.indexer_n_head;
    // the widths the graph divides and reshapes by, before any tensor
    RODIV_LOAD_CHECK(G > 0 && H % G == 0);
    // rope_tail starts its rotation at the head width minus n_rot, which must not be negative.
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k);
    // Key and value are one tensor in this attention, so their head widths have to be equal.
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_embd_head_v);

    tok_embd        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm     = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output          = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);
    // Takes a token's whole stream state, hc * E values, to hc weights, one per stream, with which
    // build_hc_head merges the streams into one row.
    output_hc_fn    = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_FN, "weight"), { hc * E, hc }, 0);
    output_hc_base  = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_BASE, "weight"), { hc }, 0);
    output_hc_scale = create_tensor(tn(LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), { 1 }, 0);

    // Two flag sets packed into 64 bits, the upper half for NextN blocks and the lower for main
    // layers. An fl of 0x0000000200000000 gives f = 2 for a NextN block and 0 for a main layer.
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    dsv4_layers.assign(hp.n_layer_all, rodiv_dsv4_layer{});
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool         nextn = il >= int(hp.n_layer());
        const int          f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer &      l     = layers[size_t(il)];
        rodiv_dsv4_layer & d     = dsv4_layers[size_t(il)];
        const uint32_t     r     = hp.dsv4_compress_ratios[size_t(il)];

        rodiv_dsv4_create_attn_tensors(*this, l, d, il, R, f);
        if (r != 0) {
            // A ratio 4 block pools 2 * 4 rows and uses a different h-wide half of the channels in
            // each half of them, so its rows are twice as wide. With h = 512, W is 1024 at ratio 4
            // and 512 at ratio 128.
            const int64_t W = r == 4 ? 2 * h : h;
            d.comp_kv   = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il), { E, W }, f);
            d.comp_gate = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il), { E, W }, f);
            d.comp_ape  = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_APE, "weight", il), { W, int64_t(r) }, f);
            d.comp_norm = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il), { h }, f);
        }
        if (r == 4) {
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { E, inh }, f);
            l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { ql, inh * ih }, f);
            d.idx_comp_kv   = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_KV, "weight", il), { E, 2 * ih }, f);
            d.idx_comp_gate = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il), { E, 2 * ih }, f);
            d.idx_comp_ape  = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il), { 2 * ih, 4 }, f);
            d.idx_comp_norm = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il), { ih }, f);
        }
        // build_attention_impl branches on 4 and 128 alone, so a layer with another non-zero ratio
        // would have compressor tensors and yet attend over the raw window. It is refused here.
        if (r != 0 && r != 4 && r != 128) {
            throw std::runtime_error("DeepSeek-V4 loader only supports compression ratios 0, 4, and 128");
        }
        rodiv_dsv4_create_expert_tensors(*this, l, il, f);
        // A hash-routed layer gets a table with one row per vocabulary token, listing that token's
        // experts, and no score bias. The remaining layers get the bias and no table.
        if (uint32_t(il) < hp.dsv4_hash_layer_count) {
            d.tid2eid = create_tensor(tn(LLM_TENSOR_FFN_GATE_TID2EID, "weight", il),
                                      { int64_t(hp.n_expert_used(0)), V }, f);
        } else {
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, f);
        }
        // Optional in all layers: build_ffn_block uses it for micro-batches of embedding rows and
        // falls back to the ordinary bias where the file has none.
        d.exp_probs_b_vl = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B_VL, "bias", il), { X }, f | TENSOR_NOT_REQUIRED);
        if (nextn) {
            rodiv_nextn_block_tensors(*this, l, il, f);
        }
    }
}

void rodiv_model_deepseek4::post_load_tensors() {
    // a hash layer's table indexes the expert weights: an id past them
    // would read outside every expert tensor
    for (size_t il = 0; il < dsv4_layers.size(); ++il) {
        const dade_tensor * t = dsv4_layers[il].tid2eid;
        if (t == nullptr || t->buffer == nullptr) {
            continue;
        }
        if (t->type != DADE_TYPE_I32) {
            throw std::runtime_error(format("DeepSeek-V4 layer %zu: ffn_gate_tid2eid must be i32, the file has %s", il,
                                            dade_type_name(t->type)));
        }
        // The table is fetched into host memory through the backend, since the tensor may live on
        // a device. 6 experts for 100000 tokens make 600000 ids, or 2.4 MB, released before the
        // next layer.
        std::vector<int32_t> ids(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, ids.data(), 0, ids.size() * sizeof(int32_t));
        for (size_t i = 0; i < ids.size(); ++i) {
            // The sign test comes first because the cast would turn a negative id into a large
            // number. With 256 experts, ids 0 to 255 pass. The entry number in the message leads
            // back to the token: at 6 experts per token, entry 13 is token 2, slot 1.
            if (ids[i] < 0 || uint32_t(ids[i]) >= hparams.n_expert) {
                throw std::runtime_error(format("DeepSeek-V4 layer %zu: ffn_gate_tid2eid entry %zu names expert %d, "
                                                "the layer has %u",
                                                il, i, ids[i], hparams.n_expert));
            }
        }
    }
}

llm_graph_context * rodiv_model_deepseek4::build_arch_graph(const llm_graph_params & params) const {
    // This type runs the NextN block alone; other types get the main graph. Both are made with new
    // and handed to the caller as a base pointer.
    if (params.gtype == llm_graph_type(3)) {
        return new graph_mtp(params);
    }
    return new graph(params);
}

// -- the graph --

rodiv_model_deepseek4::graph::graph(const llm_graph_params & params, no_build) :
    graph(params, static_cast<const rodiv_model_deepseek4 &>(*params.model), no_build{}) {}

// Sets up the members without adding a node, for graph_mtp, which builds its own graph from the
// same helpers. hc can be read from hparams because the base class is initialised first.
rodiv_model_deepseek4::graph::graph(const llm_graph_params & params, const rodiv_dsv4_weights & weights, no_build) :
    llm_graph_context(params), dsv4(weights), hc(hparams.dsv4_hc_mult) {}

rodiv_model_deepseek4::graph::graph(const llm_graph_params & params) :
    llm_graph_context(params), dsv4(static_cast<const rodiv_model_deepseek4 &>(*params.model)),
    hc(hparams.dsv4_hc_mult) {
    // build_ffn_block chooses once per micro-batch between the token table and the scores, so
    // tokens and embedding rows cannot share one.
    RODIV_GRAPH_CHECK_AS(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");

    const inputs           in      = build_inputs();
    dade_tensor *          inpL    = in.embd;
    dade_tensor *          pos     = in.pos;
    dade_tensor *          out_ids = in.out_ids;
    llm_graph_input_dsv4 * inp     = in.mem;

    const int64_t T = inpL->ne[1];
    // The streams start as hc equal copies of the embedding. The reshape puts in a dimension of 1
    // between channels and tokens, which the repeat widens to give {n_embd, hc, T}.
    dade_tensor * H = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, inpL, n_embd, 1, T), n_embd, hc, T, 1);
    cb(H, "hc_init", -1);

    for (int il = 0; il < int(n_layer); ++il) {
        capture_layer_inp(il, H);
        H = build_cvec(build_hc_layer(H, [&](dade_tensor * x) { return build_attention(inp, x, pos, il); }, il), il);
        cb(H, "l_last", il);
    }
    // The calls in the loop record what enters layer il; this one uses index n_layer for what
    // leaves the last layer.
    capture_layer_inp(int(n_layer), H);

    // The streams are folded into one row so that a single get_rows takes a token's full state.
    // The selection waits until the layers are done, because h_nextn needs the state of all tokens
    // when embeddings_nextn_masked is off.
    dade_tensor * rows = dade_get_rows(ctx0, dade_reshape_2d(ctx0, H, hc * n_embd, T), out_ids);
    dade_tensor * h_nextn = cparams.embeddings_nextn_masked ? rows : H;
    cb(h_nextn, "h_nextn", -1);
    res->t_h_nextn = h_nextn;

    dade_tensor * cur = build_hc_head(dade_reshape_3d(ctx0, rows, n_embd, hc, rows->ne[1]), dsv4.output_hc_fn,
                                      dsv4.output_hc_scale, dsv4.output_hc_base);
    cb(cur, "hc_head", -1);
    cur = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // the model's output rows are of its output width, the whole stream
    // state of a token (what a drafter reads), not the merged normed row
    res->t_embd = rows;
    cur         = build_lora_mm(model.output, cur, model.output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, cur);
}

dade_tensor * rodiv_model_deepseek4::graph::build_hc_layer(dade_tensor * H, const attend_fn & attend, int il) const {
    const rodiv_layer &      layer = model.layers[size_t(il)];
    const rodiv_dsv4_layer & d     = dsv4.dsv4_layers[size_t(il)];
    hc_block                 a     = build_hc_pre(H, d.hc_attn_fn, d.hc_attn_scale, d.hc_attn_base, il);
    cb(a.inp, "hc_attn_pre", il);
    dade_tensor * cur = build_norm(a.inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "attn_norm", il);
    // build_hc_post joins the attention's output with the old streams under the post and comb
    // weights. The result replaces H, so the feed-forward half works out its mixes from streams
    // that already include the attention.
    H = build_hc_post(attend(cur), H, a.post, a.comb, il);
    cb(H, "hc_attn_post", il);

    hc_block f = build_hc_pre(H, d.hc_ffn_fn, d.hc_ffn_scale, d.hc_ffn_base, il);
    cb(f.inp, "hc_ffn_pre", il);
    dade_build_forward_expand(gf, H);
    dade_build_forward_expand(gf, f.post);
    dade_build_forward_expand(gf, f.comb);
    cur = build_norm(f.inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "ffn_norm", il);
    return build_hc_post(build_ffn_block(cur, il), H, f.post, f.comb, il);
}

// In this variant the pre weights lag one block behind. Attention uses those in carried, the
// feed-forward block those computed for the attention, and carried leaves with the feed-forward
// block's own for the next layer. The caller passes the same variable through the layers in order,
// starting from null.
dade_tensor * rodiv_model_deepseek4::graph::build_hc_layer_single(dade_tensor * H, dade_tensor *& carried,
                                                                  const attend_fn & attend, int il) const {
    const rodiv_layer &      layer = model.layers[size_t(il)];
    const rodiv_dsv4_layer & d     = dsv4.dsv4_layers[size_t(il)];
    const hc_mixes           a     = build_hc_mixes(H, d.hc_attn_fn, d.hc_attn_scale, d.hc_attn_base, il);
    // With nothing carried yet the input is stream 0 alone: the view takes n_embd values per token
    // and steps by nb[2], the size of a token's full set of streams. dade_cont packs it because
    // the other streams lie in between.
    dade_tensor *            x     = carried ? build_hc_pre(H, carried, il)
                                             : dade_cont(ctx0, dade_view_2d(ctx0, H, n_embd, H->ne[2], H->nb[2], 0));
    cb(x, "hc_attn_pre", il);
    x = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(x, "attn_norm", il);
    dade_tensor * H_a = build_hc_post(attend(x), H, a.post, a.comb, il);
    cb(H_a, "hc_attn_post", il);

    const hc_mixes f = build_hc_mixes(H_a, d.hc_ffn_fn, d.hc_ffn_scale, d.hc_ffn_base, il);
    // the attention block's pre weights feed the feed-forward block
    dade_tensor * y = build_hc_pre(H_a, a.pre, il);
    cb(y, "hc_ffn_pre", il);
    dade_build_forward_expand(gf, H_a);
    dade_build_forward_expand(gf, f.post);
    dade_build_forward_expand(gf, f.comb);
    y = build_norm(y, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(y, "ffn_norm", il);
    carried = f.pre;
    return build_hc_post(build_ffn_block(y, il), H_a, f.post, f.comb, il);
}

rodiv_model_deepseek4::graph::inputs rodiv_model_deepseek4::graph::build_inputs() {
    inputs in;
    in.embd    = build_inp_embd(model.tok_embd, 1.0f);
    in.pos     = build_inp_pos();
    in.out_ids = build_inp_out_ids();
    in.mem     = build_inp_dsv4();
    dade_build_forward_expand(gf, in.mem->inp_raw->self_attn_mask.raw);
    return in;
}

void rodiv_model_deepseek4::graph::capture_layer_inp(int il, dade_tensor * H) const {
    const auto & want = cparams.embd_layer_inp_flags;
    // Nothing happens unless this index was asked for and the result has a slot for it. The
    // streams are averaged to one row per token, and the expand is explicit because no later node
    // here reads the mean.
    if (size_t(il) < want.size() && want[size_t(il)] && size_t(il) < res->t_layer_inp.size()) {
        dade_tensor * m = build_hc_mean(H);
        cb(m, "layer_inp", il);
        dade_build_forward_expand(gf, m);
        res->t_layer_inp[size_t(il)] = m;
    }
}

// A non-empty prefix does more than name tensors: it marks the NextN block and turns off both the
// embedding and the hash routing, leaving the scores with the layer's own bias.
dade_tensor * rodiv_model_deepseek4::graph::build_ffn_block(dade_tensor * cur, int il,
                                                            const std::string & prefix) const {
    const rodiv_layer &      layer = model.layers[size_t(il)];
    const rodiv_dsv4_layer & d     = dsv4.dsv4_layers[size_t(il)];
    // embedding rows have no token id: every layer routes by the scores
    // (DeepSeek-V4.1: every layer of a micro-batch with embedding rows)
    const bool    embd = ubatch.embd != nullptr && prefix.empty();
    dade_tensor * bias = layer.ffn_exp_probs_b;
    dade_tensor * pick = nullptr;
    if (!prefix.empty()) {
        // the NextN block is never hash-routed (its graph checks that)
    } else if (embd) {
        // Hash layers are loaded without ffn_exp_probs_b, so one that lacks exp_probs_b_vl as well
        // ends up with a null bias here.
        bias = d.exp_probs_b_vl ? d.exp_probs_b_vl : layer.ffn_exp_probs_b;
    } else if (uint32_t(il) < hparams.dsv4_hash_layer_count) {
        RODIV_GRAPH_CHECK(res->t_tokens != nullptr && d.tid2eid != nullptr);
        // One table row per token gives the ids of its n_expert_used experts, which
        // post_load_tensors has checked against n_expert. The bias is then cleared, as the choice
        // no longer rests on scores.
        pick = dade_get_rows(ctx0, d.tid2eid, res->t_tokens);
        cb(pick, "ffn_hash_experts", il);
        bias = nullptr;
    }
    // DeepSeek-V4.1 weighs a single expert as it comes
    const bool norm_w = hparams.expert_weights_norm && (model.arch != LLM_ARCH_DEEPSEEK41 ||
                                                        hparams.n_expert_used(0) >= 2);
    dade_tensor * moe = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                      layer.ffn_down_exps, bias, hparams.n_expert, hparams.n_expert_used(0),
                                      LLM_FFN_SILU, norm_w, hparams.expert_weights_scale,
                                      RODIV_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS, il, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, pick);
    cb(moe, (prefix + "ffn_moe_out").c_str(), il);
    dade_tensor * sh = build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                                 layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    cb(sh, (prefix + "ffn_shexp").c_str(), il);
    dade_tensor * out = dade_add(ctx0, moe, sh);
    cb(out, (prefix + "ffn_out").c_str(), il);
    return out;
}

// -- the NextN block's draft step --

rodiv_model_deepseek4::graph_mtp::graph_mtp(const llm_graph_params & params) : graph(params, no_build{}) {
    RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "DEEPSEEK4 MTP requires n_layer_nextn > 0");
    RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "DEEPSEEK4 MTP currently only supports a single MTP block");
    RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 && cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                      "nextn_layer_offset out of range [0, n_layer_nextn)");
    RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
    RODIV_GRAPH_CHECK(hparams.n_embd_out_v() == (uint32_t) (n_embd * hc) && "DEEPSEEK4 MTP hidden width mismatch");
    // The NextN block sits after the main layers: with n_layer 61 and offset 0, il is 61. Its
    // weights and its compression ratio are looked up by this index.
    const int           il    = int(n_layer) + cparams.nextn_layer_offset;
    const rodiv_layer & layer = model.layers[size_t(il)];
    RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
    RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
    RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
    // build_ffn_block skips the hash table for a prefixed block, so a block within the hash range
    // would be routed by scores although it was loaded with a table and no bias.
    RODIV_GRAPH_CHECK((uint32_t) il >= hparams.dsv4_hash_layer_count &&
                      "DEEPSEEK4 MTP does not support hash-routed MTP blocks");
    dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
    RODIV_GRAPH_CHECK(head_norm_w && "DEEPSEEK4 MTP missing shared head norm");
    dade_tensor * head_s = nullptr;
    dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
    RODIV_GRAPH_CHECK(head_w && "DEEPSEEK4 MTP missing LM head");
    const rodiv_dsv4_layer & d = dsv4.dsv4_layers[size_t(il)];

    const rodiv_mtp_rows in = rodiv_mtp_input(*this, layer, int64_t(hparams.n_embd_out_v()));
    const int64_t        T  = n_tokens;
    // The incoming row is hc * n_embd wide, like the state the main graph puts out as h_nextn, and
    // is cut back into its streams here. The norm that follows then works on each stream
    // separately.
    dade_tensor *        h  = dade_reshape_3d(ctx0, in.h, n_embd, hc, T);
    cb(h, "mtp_h_state", -1);
    dade_tensor *                 pos      = build_inp_pos();
    dade_tensor *                 out_ids  = build_inp_out_ids();
    llm_graph_input_attn_k_iswa * attn_inp = build_attn_inp_k_iswa();

    // every stream of the state joined with the token's normed embedding
    dade_tensor * hn = build_norm(h, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    dade_tensor * en = build_norm(in.tok, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    en = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, en, n_embd, 1, T), n_embd, hc, T, 1);
    cb(en, "mtp_enorm", il);
    // Embedding first, state second, along the channels: 4096 + 4096 gives 8192 inputs to eh_proj,
    // whose weights are tied to this order. The embedding was repeated so that all hc streams have
    // one to pair with.
    dade_tensor * e = dade_concat(ctx0, en, hn, 0);
    cb(e, "mtp_concat", il);
    dade_tensor * E = build_lora_mm(layer.nextn_eh_proj, e, layer.nextn_eh_proj_s);
    cb(E, "mtp_eh_proj", il);

    hc_block a = build_hc_pre(E, d.hc_attn_fn, d.hc_attn_scale, d.hc_attn_base, il);
    cb(a.inp, "mtp_hc_attn_pre", il);
    dade_tensor * cur = build_norm(a.inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    // This overload attends over a plain key cache and needs the block's compression ratio to be
    // 0; build_attention_impl stops on anything else.
    cur             = build_attention(attn_inp, cur, pos, il);
    dade_tensor * H = build_hc_post(cur, E, a.post, a.comb, il);
    cb(H, "mtp_hc_attn_post", il);

    hc_block f = build_hc_pre(H, d.hc_ffn_fn, d.hc_ffn_scale, d.hc_ffn_base, il);
    cb(f.inp, "mtp_hc_ffn_pre", il);
    cur = build_norm(f.inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    cur = build_ffn_block(cur, il, "mtp_");
    H   = build_cvec(build_hc_post(cur, H, f.post, f.comb, il), il);
    cb(H, "mtp_l_out", il);

    dade_tensor * rows = dade_get_rows(ctx0, dade_reshape_2d(ctx0, H, hc * n_embd, T), out_ids);
    cb(rows, "h_nextn", -1);
    // The draft step cuts h_nextn to the output rows in all cases, the main graph only under
    // embeddings_nextn_masked. The rows keep all streams and so have the width this graph takes as
    // input.
    res->t_h_nextn = rows;
    cur = build_hc_head(dade_reshape_3d(ctx0, rows, n_embd, hc, rows->ne[1]), dsv4.output_hc_fn,
                        dsv4.output_hc_scale, dsv4.output_hc_base);
    cb(cur, "mtp_hc_head", -1);
    cur = build_norm(cur, head_norm_w, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "mtp_shared_head_norm", -1);
    // The main graph gives the unmerged stream state as t_embd; here it is the merged and normed
    // row, n_embd wide.
    res->t_embd = cur;
    cur         = build_lora_mm(head_w, cur, head_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    dade_build_forward_expand(gf, cur);
}
