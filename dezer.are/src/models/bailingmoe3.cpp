// Bailing MoE 3: a hybrid of KDA layers and latent-attention layers over the
// feed-forward of Bailing MoE 2, with one NextN block that drafts through
// its own graph.
//
// A layer whose key/value head count is 0 is a KDA layer: q, k and v each
// pass a short causal convolution whose last columns stay in the recurrent
// memory (three blocks of one state row, q then k then v), and the delta
// rule decays its state per key channel by a gate that lies between the
// file's lower bound and 0. The other layers attend over a key-only cache
// holding the latent row and its rotary part, the key expansion absorbed
// into the query, and gate each head's output by a sigmoid.
#include "models/deepseek2.h"
#include "models/bailing.h"

#include "models/delta-net-base.h"
#include "models/nextn.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>

// Besides reading keys, this settles two things later code relies on: a non-zero shared width and
// the list of recurrent layers. The fallback for the width must follow the reads of n_ff_exp_arr
// and n_expert_shared that it is made from.
void rodiv_model_bailingmoe3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    // Optional: a rank of 0 means the query uses one full projection instead of the low-rank pair.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    // Set before the optional read, so a file without the key counts as true. Only a file that
    // states false fails the check further down.
    hp.kda_safe_gate = true;
    ml.get_key(LLM_KV_KDA_SAFE_GATE, hp.kda_safe_gate, false);
    ml.get_key(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    // The fallback already includes the count, so moe_tensors uses n_ff_shexp as it stands.
    // Experts 512 wide with 2 shared give 1024; a count of 0 is raised to 1 and gives 512. This
    // differs from Bailing MoE 2, which multiplies a width from the file by the count as well.
    if (hp.n_ff_shexp == 0) {
        hp.n_ff_shexp = hp.n_ff_exp(0) * std::max(hp.n_expert_shared, 1u);
    }

    // refused here rather than by a graph: the gate's range rests on both
    RODIV_LOAD_CHECK(hparams.kda_safe_gate);
    // The gate is this bound times a sigmoid. A positive bound would turn it positive, and a bound
    // of 0 would fix it at 0 for every channel.
    RODIV_LOAD_CHECK(hparams.kda_gate_lower_bound < 0.0f);

    // The key/value head count is the only mark of a KDA layer. NextN blocks are kept out by the
    // index test whatever their count says, since their graph has attention memory only.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.recurrent_layer_arr[il] = il < hp.n_layer() && hp.n_head_kv(il) == 0;
    }

    // The label needs layer count, width and expert count to match together; a file that differs
    // in one of them gets type 0 and loads all the same.
    if (hp.n_layer() == 24 && hp.n_embd == 1536 && hp.n_expert == 128) {
        type = llm_type_by_name("7.9B.A1.3B");
    } else if (hp.n_layer() == 42 && hp.n_embd == 2560 && hp.n_expert == 512) {
        type = llm_type_by_name("124B.A5.1B");
    } else {
        type = 0;
    }
}

// The latent-attention tensors of block il.
static void mla_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int f) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    // Both kinds of layer take their head count from layer 0, and the graph does the same, so the
    // shapes here and the reshapes there agree only while both use that entry.
    const int64_t H      = hp.n_head(0);
    const int64_t hk     = hp.n_embd_head_k_mla();
    const int64_t hv     = hp.n_embd_head_v_mla();
    const int64_t rot    = hp.n_rot;
    const int64_t lq     = hp.n_lora_q;
    const int64_t lkv    = hp.n_lora_kv;
    // Exactly one of wq_a and wq is created, and the graph picks its path by testing wq_a for
    // null. Either way the query comes out H * hk wide.
    if (lq != 0) {
        l.wq_a          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, lq }, f);
        l.attn_q_a_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { lq }, f);
        l.wq_b          = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { lq, H * hk }, f);
    } else {
        l.wq = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, H * hk }, f);
    }
    // One projection gives the latent and the rotary key in a single row. The rotary part is rot
    // wide, not H * rot, because all heads share it.
    l.wkv_a_mqa      = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, lkv + rot }, f);
    l.attn_kv_a_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { lkv }, f);
    // Laid out with the key side first, so that multiplying by it carries a query from hk - rot to
    // the latent width, which is the direction the graph needs. The third dimension holds one
    // matrix per head.
    l.wk_b           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_B, "weight", il), { hk - rot, lkv, H }, f);
    l.wv_b           = m.create_tensor(m.tn(LLM_TENSOR_ATTN_V_B, "weight", il), { lkv, hv, H }, f);
    // A single gate value per head, unlike the KDA layers, whose output gate has one for each
    // channel.
    l.attn_head_gate = m.create_tensor(m.tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, H }, f);
    l.wo             = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { H * hv, n_embd }, f);
}

// Shapes for the routed and shared experts of block il, with layer 0's expert width used
// throughout. The selection bias carries the same flag as the weights, so here it is required
// wherever they are. Creating ffn_gate_inp is also what makes the shared ffn() take the expert
// path.
static void moe_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int f) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t X      = hp.n_expert;
    const int64_t Fe     = hp.n_ff_exp(0);
    const int64_t Fs     = hp.n_ff_shexp;
    l.ffn_gate_inp    = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, f);
    l.ffn_exp_probs_b = m.create_tensor(m.tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, f);
    l.ffn_gate_exps   = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, Fe, X }, f);
    l.ffn_up_exps     = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, Fe, X }, f);
    l.ffn_down_exps   = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { Fe, n_embd, X }, f);
    l.ffn_gate_shexp  = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, Fs }, f);
    l.ffn_up_shexp    = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, Fs }, f);
    l.ffn_down_shexp  = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { Fs, n_embd }, f);
}

// Each layer gets one of two attention sets and one of two feed-forward sets. The graph must make
// the same choices, by is_recr for the first and by a null test on ffn_gate_inp for the second.
void rodiv_model_bailingmoe3::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t H       = hp.n_head(0);
    const int64_t K       = hp.kda_head_dim;
    const int64_t A       = K * H;
    const int64_t d_conv  = hp.ssm_d_conv;
    // the widths the graph's views are built from
    RODIV_LOAD_CHECK(hp.n_embd_head_k_mla() > hp.n_rot);
    // A causal convolution of width d_conv looks back over d_conv - 1 columns: a width of 4 needs
    // 3 saved, a width of 1 needs none, and 0 would ask for a negative number.
    RODIV_LOAD_CHECK(d_conv >= 1);

    // Leaves the model-wide tensors to the DeepSeek 2 helper; the loop below makes only those that
    // belong to a layer.
    rodiv_deepseek2_model_tensors(*this);

    // Two flag words packed in one value, low half for ordinary layers and high half for NextN
    // blocks.
    const uint64_t fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    nextn = il >= int(hp.n_layer());
        // A packed value of 2 * 2^32, for instance, gives 0 for ordinary layers and 2 for the
        // NextN block.
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        // A NextN block never takes the KDA set, in step with the recurrent list made when the
        // keys were read.
        if (!nextn && hp.is_recr(uint32_t(il))) {
            // One short kernel for each of the A = K * H channels, so channels do not mix in the
            // convolution. With K 64 and 24 heads that is 1536 kernels of d_conv values.
            l.ssm_conv1d_q = create_tensor(tn(LLM_TENSOR_SSM_CONV1D_Q, "weight", il), { d_conv, 1, A, 1 }, f);
            l.ssm_conv1d_k = create_tensor(tn(LLM_TENSOR_SSM_CONV1D_K, "weight", il), { d_conv, 1, A, 1 }, f);
            l.ssm_conv1d_v = create_tensor(tn(LLM_TENSOR_SSM_CONV1D_V, "weight", il), { d_conv, 1, A, 1 }, f);
            // Q, K and V are all A wide here. The file's key/value head count is 0 for these
            // layers and cannot be used to size them.
            create_tensor_qkv(l, il, n_embd, A, A, A, f);
            l.ssm_f_a  = create_tensor(tn(LLM_TENSOR_SSM_F_A, "weight", il), { n_embd, A }, f);
            l.ssm_beta = create_tensor(tn(LLM_TENSOR_SSM_BETA, "weight", il), { n_embd, H }, f);
            l.ssm_a    = create_tensor(tn(LLM_TENSOR_SSM_A, nullptr, il), { 1, H }, f);
            // Only a bias is created under this name; the graph adds it to the product of ssm_f_a,
            // which does the work of the weight.
            l.ssm_dt_b = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { A }, f);
            l.ssm_g_a  = create_tensor(tn(LLM_TENSOR_SSM_G_A, "weight", il), { n_embd, A }, f);
            // One head wide, so the delta rule's output is normed head by head with shared
            // weights.
            l.ssm_norm = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { K }, f);
            l.wo       = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { A, n_embd }, f);
        } else {
            mla_tensors(*this, l, il, f);
        }
        l.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        // The leading dense layers are counted from layer 0 and never include the NextN block,
        // which always has experts.
        if (!nextn && il < int(hp.n_layer_dense_lead)) {
            const int64_t n_ff = hp.n_ff(uint32_t(il));
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
        } else {
            moe_tensors(*this, l, il, f);
        }
        if (nextn) {
            // Takes two rows of n_embd joined end to end, which is why its input is 2 * n_embd
            // wide.
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, f);
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, f);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, f);
            // the block's final norm
            l.nextn_shared_head_norm = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il), { n_embd }, f);
        }
    }
}

namespace {

// The latent-attention layer and the feed-forward block, which the stage
// graph and the NextN block share.
struct bailing3_layers {
    // Borrowed, not owned. Both graphs create this struct inside their constructor from *this,
    // when the llm_graph_context base is already built and its fields can be read.
    const llm_graph_context & g;

    // The query through the low-rank pair or the plain projection, the
    // latent and its rotary part, absorbed attention over the key-only cache
    // and the sigmoid gate of each head, then the output projection.
    dade_tensor * mla(const rodiv_layer & layer, dade_tensor * cur, dade_tensor * inp_pos,
                      llm_graph_input_attn_k * inp_attn, int il) const {
        const rodiv_hparams & hp    = g.hparams;
        dade_context *        ctx0  = g.ctx0;
        const int64_t         T     = g.n_tokens;
        const int64_t         H     = hp.n_head(0);
        const int64_t         hk    = hp.n_embd_head_k_mla();
        const int64_t         hv    = hp.n_embd_head_v_mla();
        const int64_t         rot   = hp.n_rot;
        // A query head has two parts: nope channels matched through the latent, then rot channels
        // that carry position. Loading checked that hk is greater than rot, so the first part is
        // never empty.
        const int64_t         nope  = hk - rot;
        const int64_t         lkv   = hp.n_lora_kv;

        dade_tensor * q = nullptr;
        // Same test as at load time, made on the pointer. The low-rank path norms between its two
        // matrices; the plain path has no norm.
        if (layer.wq_a) {
            q = g.build_lora_mm(layer.wq_a, cur);
            g.cb(q, "q_a", il);
            q = g.build_norm(q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(q, "q_a_norm", il);
            q = g.build_lora_mm(layer.wq_b, q);
            g.cb(q, "q_b", il);
        } else {
            q = g.build_lora_mm(layer.wq, cur);
        }
        q                    = dade_reshape_3d(ctx0, q, hk, H, T);
        const size_t  es     = dade_element_size(q);
        // Both parts are views into q and keep its strides, so nothing is copied. The rotary part
        // starts nope elements into each head: with hk 128 and rot 64, at element 64.
        dade_tensor * q_nope = dade_view_3d(ctx0, q, nope, H, T, q->nb[1], q->nb[2], 0);
        dade_tensor * q_pe   = dade_view_3d(ctx0, q, rot, H, T, q->nb[1], q->nb[2], es * size_t(nope));

        dade_tensor * kv      = g.build_lora_mm(layer.wkv_a_mqa, cur);
        dade_tensor * kv_cmpr = dade_view_2d(ctx0, kv, lkv, T, kv->nb[1], 0);
        // The row of kv is split the same way, with the rotary key after the lkv latent values.
        // The offset uses the element size taken from q, so q and kv need the same element type.
        dade_tensor * k_pe    = dade_view_3d(ctx0, kv, rot, 1, T, kv->nb[1], kv->nb[1], es * size_t(lkv));
        // Only the rotary parts are rotated. The latent stays free of position, which is what
        // allows one latent to serve as key and value alike.
        q_pe                  = g.build_rope(q_pe, inp_pos, il);
        k_pe                  = g.build_rope(k_pe, inp_pos, il);
        kv_cmpr               = g.build_norm(kv_cmpr, layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);

        // Moves the key expansion to the query: q · (W c) equals (Wᵀ q) · c, so the cache can hold
        // c itself. The permute brings q_nope to [nope, T, H], giving each head its own matrix;
        // the product is [lkv, T, H] and the next line puts heads back in the second place.
        dade_tensor * q_abs = dade_mul_mat(ctx0, layer.wk_b, dade_permute(ctx0, q_nope, 0, 2, 1, 3));
        q_abs               = dade_permute(ctx0, q_abs, 0, 2, 1, 3);
        // The order, latent then rotary, has to be the same in Q and K, since the dot product
        // pairs them channel by channel.
        dade_tensor * Q     = dade_concat(ctx0, q_abs, q_pe, 0);
        dade_tensor * lat   = dade_reshape_3d(ctx0, kv_cmpr, lkv, 1, T);
        // The key has one head of lkv + rot channels that all H query heads read. With a latent of
        // 512 and rot 64, a token takes 576 values however many heads there are.
        dade_tensor * K     = dade_concat(ctx0, lat, k_pe, 0);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        // The latent is passed as the value and wv_b expands it to hv per head. The scale uses hk,
        // not the width of Q, because the absorbed product stands for a dot product over the full
        // hk channels.
        dade_tensor * attn = g.build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, lat, nullptr, nullptr, layer.wv_b,
                                          1.0f / sqrtf(float(hk)), il);

        // The gate is computed from the layer's normed input, not from the attention result. Its
        // shape [1, H, T] spreads one value over the hv channels of a head.
        dade_tensor * gate = g.build_lora_mm(layer.attn_head_gate, cur);
        gate               = dade_sigmoid(ctx0, dade_reshape_3d(ctx0, gate, 1, H, T));
        g.cb(gate, "attn_gate", il);
        attn = dade_mul(ctx0, dade_reshape_3d(ctx0, attn, hv, H, T), gate);
        // Heads are laid side by side again, hv * H per token, which is the input width wo was
        // created with.
        return g.build_lora_mm(layer.wo, dade_reshape_2d(ctx0, dade_cont(ctx0, attn), hv * H, T), layer.wo_s);
    }

    // A dense SwiGLU block, or the routed experts of the file's gating with
    // the selection bias plus the shared experts.
    dade_tensor * ffn(const rodiv_layer & layer, dade_tensor * cur, int il) const {
        // The tensors decide, not the layer index, so the same code serves the stage graph and the
        // NextN block.
        if (!layer.ffn_gate_inp) {
            return g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                               layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        return rodiv_bailing_moe(g, layer, cur, rodiv_expert_gating_func_type(g.hparams.expert_gating_func), il);
    }
};

}  // namespace

// Alternates KDA and latent-attention layers under one residual scheme. The combined memory input
// has a recurrent half for build_kda and an attention half for mla, and each layer uses just one
// of them.
struct rodiv_model_bailingmoe3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
        const bailing3_layers L{ *this };
        const int64_t         n_seq_tokens = ubatch.n_seq_tokens;
        const int64_t         n_seqs       = ubatch.n_seqs;

        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "model.input_embed", -1);
        auto *        inp         = build_inp_mem_hybrid_k();
        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        RODIV_GRAPH_CHECK(n_seqs > 0);
        // build_kda reshapes the batch to n_seq_tokens by n_seqs, which needs sequences of equal
        // length. Two sequences of 5 tokens make 10 rows; lengths of 4 and 6 have no such layout.
        RODIV_GRAPH_CHECK(ubatch.equal_seqs());
        RODIV_GRAPH_CHECK(ubatch.n_tokens == n_seq_tokens * n_seqs);
        // with unmasked NextN rows every row runs to the final norm
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            // Keeps the state that enters each layer, before its norm, for readers of the result.
            res->t_layer_inp[size_t(il)] = inpL;
            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * out = nullptr;
            // Both branches return one row of n_embd per token, so all that follows is the same
            // for both kinds of layer.
            if (hparams.is_recr(uint32_t(il))) {
                out = build_kda(inp->inp_rs.get(), layer, cur, il);
                cb(out, "kda_out", il);
            } else {
                out = L.mla(layer, cur, inp_pos, inp->inp_attn.get(), il);
                cb(out, "mla_out", il);
            }
            // Earlier layers need every row, and so does this one until its cache or state has
            // taken in all tokens. Only then are rows dropped, and only if some output is wanted
            // and no NextN reader needs the rest.
            if (il == int(n_layer) - 1 && n_outputs > 0 && !keep_rows) {
                out  = dade_get_rows(ctx0, out, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            dade_tensor * r = dade_add(ctx0, out, inpL);
            cur             = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = L.ffn(layer, cur, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(dade_add(ctx0, cur, r), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "h_nextn", -1);
        // Set before any late row selection: when keep_rows holds it has a row for every token,
        // otherwise the rows the last layer left.
        res->t_h_nextn = cur;
        if (keep_rows) {
            // The selection put off in the last layer happens here, so the logits cover only the
            // requested rows while t_h_nextn keeps them all.
            cur = dade_get_rows(ctx0, cur, inp_out_ids);
        }
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        // A plain product with the output matrix; unlike the other two Bailing graphs, this one
        // passes no output_s.
        cur         = dade_mul_mat(ctx0, model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        // The NextN state is made a root of its own as well as a step on the way to the logits,
        // and is added first.
        dade_build_forward_expand(gf, res->t_h_nextn);
        dade_build_forward_expand(gf, cur);
    }

    // Runs one KDA layer over n_seqs sequences: convolve q, k and v, derive decay gate and beta
    // from the same input, update the K by K state of each head, then norm, gate and project. Rows
    // are split by sequence for the steps that carry memory and flattened to T for those that
    // treat tokens alone.
    dade_tensor * build_kda(llm_graph_input_rs * inp_rs, const rodiv_layer & layer, dade_tensor * cur, int il) const {
        const int64_t K            = hparams.kda_head_dim;
        const int64_t H            = hparams.n_head(0);
        const int64_t A            = K * H;
        const int64_t d_conv       = hparams.ssm_d_conv;
        const int64_t n_seq_tokens = ubatch.n_seq_tokens;
        const int64_t n_seqs       = ubatch.n_seqs;
        const int64_t T            = n_tokens;
        const auto *  rs           = inp_rs->mctx;

        dade_tensor * conv_r = rs->get_r_l(il);
        // One recurrent row per sequence, holding the saved convolution columns of all three
        // streams.
        dade_tensor * states = build_rs(inp_rs, conv_r, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
        // The indices 0, 1 and 2 name the blocks within that row. Swapping them would make a
        // stream continue from another's saved columns.
        dade_tensor * q = build_kda_conv1d(inp_rs, conv_r, states, 0, cur, layer.wq, layer.ssm_conv1d_q, d_conv, K,
                                           H, n_seq_tokens, n_seqs);
        dade_tensor * k = build_kda_conv1d(inp_rs, conv_r, states, 1, cur, layer.wk, layer.ssm_conv1d_k, d_conv, K,
                                           H, n_seq_tokens, n_seqs);
        dade_tensor * v = build_kda_conv1d(inp_rs, conv_r, states, 2, cur, layer.wv, layer.ssm_conv1d_v, d_conv, K,
                                           H, n_seq_tokens, n_seqs);

        // the decay gate: lower bound times a sigmoid, inside (lower bound, 0)
        dade_tensor * f = dade_add(ctx0, build_lora_mm(layer.ssm_f_a, cur), layer.ssm_dt_b);
        // ssm_a has one factor per head, shaped [1, H, 1] so that it spreads over the head's K
        // channels and all tokens. It sets how sharply the sigmoid reacts.
        f               = dade_mul(ctx0, dade_reshape_3d(ctx0, f, K, H, T), dade_reshape_3d(ctx0, layer.ssm_a, 1, H, 1));
        // With a lower bound of -4, f = 0 gives -2; a large positive f nears -4 and a large
        // negative one nears 0.
        dade_tensor * gate = dade_scale(ctx0, dade_sigmoid(ctx0, f), hparams.kda_gate_lower_bound);
        gate               = dade_reshape_4d(ctx0, gate, K, H, n_seq_tokens, n_seqs);
        cb(gate, "kda_gate", il);

        dade_tensor * beta = build_lora_mm(layer.ssm_beta, cur);
        // One value between 0 and 1 for each head and token, spread over the channels by its
        // leading 1.
        beta               = dade_sigmoid(ctx0, dade_reshape_4d(ctx0, beta, 1, H, n_seq_tokens, n_seqs));

        // x / sqrt(sum x^2 + eps), as an RMS norm of eps / K times 1 / sqrt(K)
        const float k_inv = 1.0f / sqrtf(float(K));
        // For K = 4 and x = (1, 1, 1, 1), leaving eps aside, the RMS norm returns x unchanged and
        // the factor 1/2 makes each entry 0.5, a vector of length 1. Dividing eps by K undoes the
        // mean inside the norm, so that eps is added to the sum of squares.
        q = dade_scale(ctx0, dade_rms_norm(ctx0, q, hparams.f_norm_rms_eps / float(K)), k_inv);
        k = dade_scale(ctx0, dade_rms_norm(ctx0, k, hparams.f_norm_rms_eps / float(K)), k_inv);

        dade_tensor * s_all = rs->get_s_l(il);
        dade_tensor * s     = build_rs(inp_rs, s_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs));
        // Each head keeps a K by K matrix, so a sequence's state row must hold K * K * H values:
        // with K 64 and 24 heads, 98304.
        s                   = dade_reshape_4d(ctx0, s, K, K, H, n_seqs);
        dade_tensor * o     = dade_cont(ctx0, build_recurrent_attn(inp_rs, s_all, q, k, v, gate, beta, s, il));

        // Sequence and token dimensions are merged, which fits because the constructor checked
        // that their product is the batch's token count. The norm then acts on each head's K
        // channels.
        o = build_norm(dade_reshape_3d(ctx0, o, K, H, T), layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
        // The output gate comes from the layer's input and has a value for every channel of every
        // head. It is applied after the norm, which would otherwise partly cancel it.
        dade_tensor * og = dade_sigmoid(ctx0, dade_reshape_3d(ctx0, build_lora_mm(layer.ssm_g_a, cur), K, H, T));
        o                = dade_mul(ctx0, o, og);
        (void) A;
        return build_lora_mm(layer.wo, dade_reshape_2d(ctx0, dade_cont(ctx0, o), A, T), layer.wo_s);
    }
};

// Runs the single NextN block on its own. It needs no recurrent memory, since loading always gives
// the block latent attention, so the plain context and a key-only cache input are enough.
struct rodiv_model_bailingmoe3::graph_mtp : llm_graph_context {
    explicit graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "BailingMoE3 MTP requires one NextN layer");
        // With exactly one NextN layer the only offset accepted is 0, so il equals n_layer: in a
        // file of 24 ordinary layers, block 24.
        RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 &&
                          cparams.nextn_layer_offset < (int) hparams.n_layer_nextn && "nextn_layer_offset out of range");
        const int           il    = int(n_layer) + cparams.nextn_layer_offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_enorm, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_hnorm, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_shared_head_norm,
                             "layer.nextn.shared_head_norm && \"MTP block missing final norm\"");
        const bailing3_layers L{ *this };

        // rodiv_mtp_input supplies the block's input rows and rodiv_mtp_project turns them into
        // the single state cur, which is both the input of the first norm and the first residual.
        const rodiv_mtp_rows in  = rodiv_mtp_input(*this, layer);
        dade_tensor *        cur = rodiv_mtp_project(*this, layer, in, LLM_NORM_RMS, il);

        dade_tensor * inp_pos     = build_inp_pos();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        auto *        inp_attn    = build_attn_inp_k();

        dade_tensor * x = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        // The same order as in the stage graph: norm, attention, residual, norm, feed-forward,
        // residual. No rows are dropped in between; inp_out_ids goes to the head helper below.
        dade_tensor * r = dade_add(ctx0, L.mla(layer, x, inp_pos, inp_attn, il), cur);
        dade_tensor * y = build_norm(r, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        dade_tensor * z = dade_add(ctx0, L.ffn(layer, y, il), r);
        // the block's final norm, then the model's head without its scale
        rodiv_mtp_head(*this, layer, z, inp_out_ids, LLM_NORM_RMS, 0.0f, false);
    }
};

// Type 3 selects the drafting graph and every other value the stage graph. In both cases the
// constructor does the building and the caller receives ownership.
llm_graph_context * rodiv_model_bailingmoe3::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
