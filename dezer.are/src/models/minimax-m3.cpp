// MiniMax-M3: a dense lead, then routed experts with a shared expert, all
// SwiGLU-OAI; Q and K normed per head before RoPE; MSA on the indexer
// layers.
//
// MSA keeps, for each query token and KV head, the k best blocks of B
// positions by the indexer's score (the maximum over a block of q_i . k_i)
// plus the token's local blocks. Positions are addressed through the MSA
// memory's position space: pos_slot names the cell of each position (0 for
// none, which pos_mask hides with -inf), so a gathered block is a run of
// cells whatever their order in the cache. One token per stream (decode)
// gathers the kept cells and runs flash attention over them alone; more
// tokens (prefill) mask the cells of the blocks not kept, and flash
// attention, told how few cells a row keeps, walks each row's own cells.
// Where the backend has the nodes, the prefill's block scores (which skip
// the positions a token does not see) and its cell mask are one node each;
// elsewhere a product over every position, pooling, and a block mask spread
// to the cells through transposes and a gather.
#include "models/minimax.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-msa.h"
#include "rodiv-kv-cache.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Loads a decoder whose indexer layers attend to a chosen part of the cache, builds its graph and
// fills the position inputs that graph reads. The graph constructor decides once between sparse
// and dense attention. When sparse, setup_msa must run before the layer loop, since build_msa and
// its decode and prefill forms use the sizes and inputs it leaves in the object. For a later
// batch, can_reuse tests whether the old shapes still fit, and set_input writes the values. Both
// forms end in msa_fa, so their layouts must meet there.
bool g_warned_unified = false;
// Like the flag above, it is set at the first warning and never cleared, so the message appears
// once per process and not once per graph.
bool g_warned_no_fa   = false;

// Rounds a position count up to whole blocks. The bit mask works only for a power of two, which
// load_arch_hparams enforces: 130 positions with B = 64 give 193 & ~63 = 192, while 192 stays 192
// and 0 stays 0.
uint32_t pos_pad(uint32_t n_pos, int32_t B) { return (n_pos + uint32_t(B) - 1) & ~(uint32_t(B) - 1); }

// Yields null for a null context or one of another class. set_input and can_reuse take that as a
// normal answer; setup_msa treats it as an error.
const rodiv_kv_cache_msa_context_impl * msa_impl(const rodiv_kv_cache_msa_context * c) {
    return dynamic_cast<const rodiv_kv_cache_msa_context_impl *>(c);
}

}  // namespace

// Lists the block of pos and those just before it, nearest first, at most local_blocks in all.
// With blocks of 64 and local_blocks = 3, position 200 lies in block 3 and gives 3, 2, 1.
std::vector<int32_t> rodiv_msa_local_blocks(int32_t pos, int32_t block_size, int32_t local_blocks) {
    std::vector<int32_t> out;
    const int32_t        b = pos / block_size;
    if (b < 0 || local_blocks <= 0) {
        return out;
    }
    // The lower bound stops the walk at block 0 near the start of a sequence: position 70 with
    // blocks of 64 and local_blocks = 3 gives only 1, 0.
    for (int32_t j = 0; j <= std::min(b, local_blocks - 1); ++j) {
        out.push_back(b - j);
    }
    return out;
}

void rodiv_model_minimax_m3::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hp.indexer_block_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hp.indexer_local_blocks);
    // The default comes first because the key read below is optional and overwrites it when
    // present. With a dense lead of 3, layers 0 to 2 get 0 and the rest get 1.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.indexer_full_layers[il] = il >= hp.n_layer_dense_lead ? 1 : 0;
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer_all, false);
    // Signed copies kept in the model: the graph and its MSA input work from these and not from
    // hparams.
    block_size   = int32_t(hp.indexer_block_size);
    top_k        = int32_t(hp.indexer_top_k);
    local_blocks = int32_t(hp.indexer_local_blocks);
    // Zero needs its own test, because 0 & (0 - 1) is 0 and would pass the power-of-two check
    // below; block_size is also used as a divisor later.
    if (!(hp.indexer_block_size > 0)) {
        throw std::runtime_error("hparams.indexer_block_size > 0");
    }
    // the position space is rounded to whole blocks with a bit mask
    if ((hp.indexer_block_size & (hp.indexer_block_size - 1)) != 0) {
        throw std::runtime_error(format("minimax-m3: indexer block size %u is not a power of two",
                                        hp.indexer_block_size));
    }
    type = hp.n_layer() == 60 ? llm_type_by_name("428B.A23B") : 0;
}

void rodiv_model_minimax_m3::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // A single head size serves Q, K and V here and in the graph, which checks it again.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hd      = hparams.n_embd_head_k;
    const int64_t n_ff    = hparams.n_ff(0);
    const int64_t F       = hparams.n_ff_exp(0);
    const int64_t E       = hparams.n_expert;
    // The shared experts are stored as one feed-forward block of their summed width: F = 1000 with
    // two of them gives 2000.
    const int64_t FS      = F * int64_t(hparams.n_expert_shared);
    const int64_t Dk = hparams.indexer_head_size, Hd = hparams.indexer_n_head;

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    // One empty record per layer, so that indexers can be addressed by layer number; a layer
    // without an indexer keeps its empty record.
    indexers.assign(hparams.n_layer(), {});
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        const int64_t q = hd * hparams.n_head(uint32_t(il));
        create_tensor_qkv(l, il, n_embd, q, hparams.n_embd_v_gqa(uint32_t(il)), hparams.n_embd_v_gqa(uint32_t(il)), 0);
        l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { q, n_embd }, 0);
        l.attn_norm   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Only one head wide, since build_qkv has already split the heads when this norm is
        // applied; every head shares the same weights.
        l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        // The graph picks its feed-forward branch with this same comparison. If the two came to
        // differ, a layer would be built from tensors that were not created.
        if (uint32_t(il) < hparams.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
        } else {
            l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, E }, 0);
            l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { E }, 0);
            l.ffn_gate_exps   = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, F, E }, 0);
            l.ffn_down_exps   = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { F, n_embd, E }, 0);
            l.ffn_up_exps     = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, F, E }, 0);
            l.ffn_gate_shexp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, FS }, 0);
            l.ffn_down_shexp  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { FS, n_embd }, 0);
            l.ffn_up_shexp    = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, FS }, 0);
        }
        // The graph asks is_indexer_full before it calls build_msa, so each layer that can reach
        // it has these four tensors.
        if (hparams.is_indexer_full(uint32_t(il))) {
            indexer & x = indexers[size_t(il)];
            // Queries get one projection per indexer head, while k_proj below makes a single key
            // that all heads share. The index cache thus holds Dk values per cell, whatever Hd is.
            x.q_proj    = create_tensor(tn(LLM_TENSOR_INDEXER_Q_PROJ, "weight", il), { n_embd, Dk * Hd }, 0);
            x.k_proj    = create_tensor(tn(LLM_TENSOR_INDEXER_K_PROJ, "weight", il), { n_embd, Dk }, 0);
            x.q_norm    = create_tensor(tn(LLM_TENSOR_INDEXER_Q_NORM, "weight", il), { Dk }, 0);
            x.k_norm    = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { Dk }, 0);
        }
    }
}

// Writes the batch's values into whichever inputs the built graph uses. The decode and prefill
// forms create different ones, so each is tested on its own.
void llm_graph_input_msa::set_input(const rodiv_ubatch * ubatch) {
    const auto * m = msa_impl(mctx);
    if (m == nullptr) {
        return;
    }
    // a graph whose layers all attend densely reads (and allocates) none
    auto used = [](const dade_tensor * t) { return t != nullptr && t->buffer != nullptr; };
    if (used(pos_slot)) {
        m->set_input_pos_slot(pos_slot, *ubatch);
    }
    // The same table as pos_slot in f32, because the decode form does arithmetic on the cell
    // numbers it looks up.
    if (used(pos_slot_f32)) {
        m->set_input_pos_slot(pos_slot_f32, *ubatch);
    }
    if (used(cell_block)) {
        m->set_input_cell_pos(cell_block, *ubatch, block_size);
    }
    // Here an absent position is -1 and not 0, so the mask node can tell it from a real cell 0.
    if (used(pos_cell)) {
        m->set_input_pos_slot(pos_cell, *ubatch, -1);
    }
    if (used(pos_mask)) {
        m->set_input_pos_mask(pos_mask, *ubatch);
    }
    // Local blocks come from token positions, so without positions no bias can be worked out. The
    // inputs above are written by then.
    if (ubatch->pos == nullptr || !used(block_bias)) {
        return;
    }
    const int64_t      n_blocks = block_bias->ne[0], n_tokens = block_bias->ne[1];
    std::vector<float> bias(size_t(n_blocks * n_tokens), 0.0f);
    // Bounded by the tensor and by the batch, so neither the bias rows nor ubatch->pos is read
    // past its end.
    for (int64_t i = 0; i < n_tokens && i < int64_t(ubatch->n_tokens); ++i) {
        for (int32_t b : rodiv_msa_local_blocks(ubatch->pos[i], block_size, local_blocks)) {
            if (b < n_blocks) {
                // Large enough to beat any ordinary score, so local blocks win the top-k, yet
                // finite. A block with no visible position scores -inf and stays -inf after the
                // sum, where an infinite bias would give NaN.
                bias[size_t(i * n_blocks + b)] = 1e30f;
            }
        }
    }
    dade_backend_tensor_set(block_bias, bias.data(), 0, dade_nbytes(block_bias));
}

// A graph can serve again only if each input still has the shape the new batch needs. The form
// must match as well, since decode and prefill graphs hold different inputs and nodes.
bool llm_graph_input_msa::can_reuse(const llm_graph_params & params) {
    // Replaced before any test, so that a reused graph's set_input reads the new batch's memory
    // context and not the old one.
    mctx                = dynamic_cast<const rodiv_kv_cache_msa_context *>(params.mctx);
    const auto * m      = msa_impl(mctx);
    if (m == nullptr) {
        return false;
    }
    // Compared after rounding, so a growing sequence keeps its graph until it enters a new block:
    // with B = 64, 130 and 190 positions both give 192, and 193 gives 256.
    const int64_t n_pad    = pos_pad(m->get_n_pos(), block_size);
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t ns       = params.cparams.kv_unified ? 1 : params.ubatch.n_seqs_unq;
    bool ok = block_bias->ne[0] * block_size == n_pad && block_bias->ne[1] == n_tokens && pos_mask->ne[0] == n_pad &&
              pos_mask->ne[1] == n_tokens && pos_slot->ne[0] == n_pad && pos_slot->ne[1] == ns;
    // As many streams as tokens means one token per stream, the condition under which setup_msa
    // makes pos_slot_f32 and leaves cell_block and pos_cell null.
    if (ns == n_tokens) {
        ok = ok && pos_slot_f32 != nullptr && cell_block == nullptr && pos_slot_f32->ne[0] == n_pad &&
             pos_slot_f32->ne[1] == ns;
    } else {
        // Only the prefill form depends on the number of cells here, as its cell_block has one
        // entry per cell.
        const auto * base = static_cast<const rodiv_kv_cache_context *>(m->get_base());
        ok = ok && pos_slot_f32 == nullptr && cell_block != nullptr && cell_block->ne[0] == base->get_n_kv() &&
             cell_block->ne[1] == ns && pos_cell != nullptr && pos_cell->ne[0] == n_pad && pos_cell->ne[1] == ns;
    }
    return ok;
}

namespace {

// Graph of one batch. The members below are set while the constructor runs; msa stays null when
// attention is dense, and the layer loop uses that as its switch.
struct minimax_m3_graph : llm_graph_context {
    const rodiv_model_minimax_m3 & m3;
    llm_graph_input_attn_kv_msa *  inp      = nullptr;
    llm_graph_input_msa *          msa      = nullptr;
    dade_tensor *                  kqm      = nullptr;  // the f16 KQ mask of the prefill form
    dade_tensor *                  kqm_f32  = nullptr;  // its f32 copy, without a top-k mask node
    // Cells per stream, tokens per stream, streams, positions rounded to whole blocks, and blocks.
    // setup_msa sets them all, and they stay 0 in a dense graph.
    int64_t                        n_kv = 0, n_tps = 0, ns = 0, n_pad = 0, n_blocks = 0;

    explicit minimax_m3_graph(const llm_graph_params & params) :
        llm_graph_context(params), m3(static_cast<const rodiv_model_minimax_m3 &>(*params.model)) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");

        dade_tensor * inpL    = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * inp_pos = build_inp_pos();

        // Sparse attention needs flash attention and a stream for each sequence. Four sequences in
        // a unified cache therefore run dense, while a single sequence may use either kind of
        // cache.
        const bool use_msa = cparams.flash_attn && (cparams.n_seq_max == 1 || !cparams.kv_unified);
        inp                = build_attn_inp_kv_msa(use_msa);
        if (cparams.flash_attn && !use_msa && !g_warned_unified) {
            g_warned_unified = true;
            RODIV_LOG_WARN("%s: unified KV cache with n_seq_max > 1; MSA needs per-sequence streams -> running DENSE "
                           "attention. Output may be degraded. Turn off kv_unified to enable MSA.\n",
                           "graph");
        }
        if (!cparams.flash_attn && !g_warned_no_fa) {
            g_warned_no_fa = true;
            RODIV_LOG_WARN("%s: flash attention disabled; MSA requires it -> running DENSE attention (output may be "
                           "degraded). Enable flash attention for MSA.\n",
                           "graph");
        }
        if (use_msa) {
            setup_msa();
        }
        dade_tensor * out_ids = build_inp_out_ids();
        // Asks for the residual stream after the last layer, stored one past the last layer input.
        // Both vectors are measured first, as they may have no such entry.
        const bool    capture_final =
            cparams.embd_layer_inp_flags.size() > size_t(n_layer) && cparams.embd_layer_inp_flags[size_t(n_layer)] &&
            res->t_layer_inp.size() > size_t(n_layer);
        const float kq_scale = 1.0f / sqrtf(float(n_embd_head));

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            const int64_t n_head = hparams.n_head(uint32_t(il)), n_head_kv = hparams.n_head_kv(uint32_t(il));
            // Returns Q, K and V already split into heads, so the two norms that follow work on
            // each head alone.
            llm_graph_qkv qkv    = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            dade_tensor * Q      = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            dade_tensor * K = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            Q = build_rope(Q, inp_pos, il);
            K = build_rope(K, inp_pos, il);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(qkv.v, "Vcur", il);

            dade_tensor * attn;
            if (msa != nullptr && hparams.is_indexer_full(uint32_t(il))) {
                attn = build_msa(cur, inp_pos, Q, K, qkv.v, kq_scale, il);
            } else {
                // The cast to the base input type selects the plain cache attention, which the
                // dense layers use even when others are sparse.
                attn = build_attn(static_cast<llm_graph_input_attn_kv *>(inp), l.wo, nullptr, l.wo_s, Q, K, qkv.v,
                                  nullptr, nullptr, nullptr, kq_scale, il);
            }
            // Dropping the unwanted rows here saves feed-forward work in the last layer. With
            // capture_final the rows of all tokens must survive to the end, so the cut waits until
            // after the loop.
            if (il == int(n_layer) - 1 && out_ids && !capture_final) {
                attn = dade_get_rows(ctx0, attn, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, attn, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
                cb(cur, "ffn_out", il);
            } else {
                dade_tensor * moe = build_moe_ffn(
                    cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                    hparams.n_expert, hparams.n_expert_used(uint32_t(il)), LLM_FFN_SWIGLU_OAI_MOE,
                    hparams.expert_weights_norm, hparams.expert_weights_scale,
                    rodiv_expert_gating_func_type(hparams.expert_gating_func), il, l.ffn_up_exps_s,
                    l.ffn_gate_exps_s, l.ffn_down_exps_s);
                cb(moe, "ffn_moe_out", il);
                // The shared expert reads the same normed input as the routed ones, not their
                // output, and the two results are summed.
                dade_tensor * sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp,
                                             nullptr, l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr,
                                             l.ffn_down_shexp_s, nullptr, LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = dade_add(ctx0, moe, sh);
                cb(cur, "ffn_out", il);
            }
            cur = dade_add(ctx0, cur, ffn_inp);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        if (capture_final) {
            res->t_layer_inp[size_t(n_layer)] = inpL;
            // Cut only after the full tensor has been stored, so the captured state has a row per
            // token while the logits have just the requested ones.
            if (out_ids) {
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    // Takes the sizes from the KQ mask, whose layout is [n_kv, n_tps, 1, ns], and creates the
    // inputs shared by all sparse layers. inp must exist by then.
    void setup_msa() {
        kqm = inp->self_attn_mask.raw;
        RODIV_GRAPH_CHECK_AS(kqm->type == DADE_TYPE_F16,
                             "msa_kqm->type == DADE_TYPE_F16 && \"MSA requires the FA (f16) mask\"");
        n_kv  = kqm->ne[0];
        n_tps = kqm->ne[1];
        ns    = kqm->ne[3];
        // The streams must hold equally many tokens: 32 tokens in 4 streams make 8 each. The
        // prefill form finds a stream's tokens by that fixed step.
        RODIV_GRAPH_CHECK_AS(n_tps * ns == n_tokens, "n_tps*ns == n_tokens");
        const auto * m = msa_impl(inp->mctx_msa);
        RODIV_GRAPH_CHECK(m != nullptr);
        n_pad    = pos_pad(m->get_n_pos(), m3.block_size);
        n_blocks = n_pad / m3.block_size;

        auto x          = std::make_unique<llm_graph_input_msa>();
        x->mctx         = inp->mctx_msa;
        x->block_size   = m3.block_size;
        x->local_blocks = m3.local_blocks;
        x->block_bias   = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_blocks, n_tokens);
        x->pos_mask     = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_pad, n_tokens);
        x->pos_slot     = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, n_pad, ns);
        dade_set_input(x->block_bias);
        dade_set_input(x->pos_mask);
        dade_set_input(x->pos_slot);
        // One token per stream needs cell numbers it can calculate with; more tokens need the two
        // maps between cells and positions to build a mask over the cells.
        if (n_tps == 1) {
            x->pos_slot_f32 = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, n_pad, ns);
            dade_set_input(x->pos_slot_f32);
        } else {
            x->cell_block = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, n_kv, ns);
            x->pos_cell   = dade_new_tensor_2d(ctx0, DADE_TYPE_I32, n_pad, ns);
            dade_set_input(x->cell_block);
            dade_set_input(x->pos_cell);
            if (!cparams.fused_top_k_mask) {
                // Cast once for all layers. Only spread_block_mask reads it, to add the mask in
                // f32 before going back to f16.
                kqm_f32 = dade_cast(ctx0, kqm, DADE_TYPE_F32);
            }
        }
        // The plain pointer is taken before the move, since res owns the input afterwards and x is
        // left empty.
        msa = x.get();
        res->add_input(std::move(x));
    }

    // x as rows of the rotation's side, each multiplied by it
    dade_tensor * rotated(dade_tensor * x, dade_tensor * rot) const {
        // Treats x as rows of n values: a [128, 8, 10] tensor and a rotation of side 128 give 80
        // rows. The number of elements must be a multiple of n.
        const int64_t n  = rot->ne[0];
        // A reshape needs contiguous data, so a permuted or strided view is copied first.
        dade_tensor * c  = dade_is_contiguous(x) ? x : dade_cont(ctx0, x);
        dade_tensor * r  = dade_reshape_2d(ctx0, c, n, dade_nelements(c) / n);
        dade_tensor * mm = dade_mul_mat(ctx0, rot, r);
        dade_mul_mat_set_hint(mm, 1);
        return dade_reshape(ctx0, mm, x);
    }

    // Runs one sparse layer: stores the indexer keys, K and V in their caches, reads the caches
    // back, lets the decode or prefill form choose and attend, then applies the output projection.
    dade_tensor * build_msa(dade_tensor * cur, dade_tensor * inp_pos, dade_tensor * Q, dade_tensor * K,
                            dade_tensor * V, float kq_scale, int il) const {
        const rodiv_layer &                     l  = model.layers[size_t(il)];
        const rodiv_model_minimax_m3::indexer & ix = m3.indexers[size_t(il)];
        const int64_t Hd = hparams.indexer_n_head, Dk = hparams.indexer_head_size, B = m3.block_size;
        // Top-k cannot ask for more blocks than exist: with 3 blocks and top_k = 16, all 3 are
        // kept and nothing is left out.
        const int64_t k_eff = std::min<int64_t>(m3.top_k, n_blocks);
        const auto *  base  = static_cast<const rodiv_kv_cache_context *>(inp->mctx_msa->get_base());
        const auto *  idx   = static_cast<const rodiv_kv_cache_context *>(inp->mctx_msa->get_idx());

        dade_tensor * qi = dade_reshape_3d(ctx0, build_lora_mm(ix.q_proj, cur), Dk, Hd, n_tokens);
        qi               = build_rope(build_norm(qi, ix.q_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
        dade_tensor * ki = dade_reshape_3d(ctx0, build_lora_mm(ix.k_proj, cur), Dk, 1, n_tokens);
        ki               = build_rope(build_norm(ki, ix.k_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
        // The write enters the graph before the scores that read the cache. A token must find its
        // own key there, and the graph order is what puts the write first.
        dade_build_forward_expand(gf, idx->cpy_k(ctx0, ki, inp->idx_k_idxs, il));
        dade_tensor * KI = idx->get_k(ctx0, il);  // [Dk, 1, n_kv, ns]

        // An empty list or a null entry means that this layer's cache is not rotated. Q and K must
        // go through the same matrix, or their dot products would no longer match.
        if (inp->self_k_rot.size() > size_t(il) && inp->self_k_rot[size_t(il)]) {
            Q = rotated(Q, inp->self_k_rot[size_t(il)]);
            K = rotated(K, inp->self_k_rot[size_t(il)]);
        }
        dade_tensor * v_rot = inp->self_v_rot.size() > size_t(il) ? inp->self_v_rot[size_t(il)] : nullptr;
        if (v_rot) {
            V = rotated(V, v_rot);
        }
        for (dade_tensor * t : { Q, K, V }) {
            dade_build_forward_expand(gf, t);
        }
        // Writes to the main cache, placed before the attention that reads them back through Kc
        // and Vc, so the tokens of this batch can attend to each other.
        dade_build_forward_expand(gf, base->cpy_k(ctx0, K, inp->self_k_idxs, il));
        dade_build_forward_expand(gf, base->cpy_v(ctx0, V, inp->self_v_idxs, il));
        dade_tensor * Kc = base->get_k(ctx0, il);
        dade_tensor * Vc = base->get_v(ctx0, il);
        // Both forms take a head's value vector as one run of memory. A transposed V would have
        // its elements spread across cells, and the views below would mix them.
        RODIV_GRAPH_CHECK_AS(!(Vc->nb[1] > Vc->nb[2]), "!(v->nb[1] > v->nb[2]) && \"MSA assumes v_trans=false (FA on)\"");
        const int64_t head_dim = Kc->ne[0];
        const int64_t HKV      = Kc->ne[1];
        // Query heads per KV head: 64 query heads over 8 KV heads give 8. They share the blocks
        // chosen for their KV head.
        const int64_t R        = hparams.n_head(uint32_t(il)) / HKV;
        // Indexer head h chooses the blocks for KV head h, so the two counts have to be equal.
        RODIV_GRAPH_CHECK_AS(HKV == Hd, "HKV == Hd && \"MSA: one indexer head per GQA group\"");
        RODIV_GRAPH_CHECK_AS(Kc->ne[3] == ns, "k->ne[3] == ns");

        dade_tensor * O = n_tps == 1 ? msa_decode(Q, qi, KI, Kc, Vc, head_dim, Hd, Dk, B, k_eff, R, kq_scale, il)
                                     : msa_prefill(Q, qi, KI, Kc, Vc, head_dim, Hd, Dk, k_eff, R, kq_scale, il);
        // The values were stored rotated, so their weighted sum is rotated too. The same product
        // again leads back to the original basis if the matrix is its own inverse.
        if (v_rot) {
            O = rotated(O, v_rot);
        }
        cb(O, "kqv_out", il);
        if (l.wo) {
            O = build_lora_mm(l.wo, O, l.wo_s);
        }
        return O;
    }

    // Finds the best blocks of each head, turns them into positions, then cells, then cache rows,
    // and attends over those rows alone. With 16 blocks of 64, that is 1024 keys per head however
    // long the cache is.
    dade_tensor * msa_decode(dade_tensor * Q, dade_tensor * qi, dade_tensor * KI, dade_tensor * Kc, dade_tensor * Vc,
                             int64_t head_dim, int64_t Hd, int64_t Dk, int64_t B, int64_t k_eff, int64_t R,
                             float kq_scale, int il) const {
        // Drops the unit dimension of [Dk, 1, n_kv, ns], so that each cell is a row that get_rows
        // can pick.
        dade_tensor * ki3 = dade_view_3d(ctx0, KI, Dk, n_kv, ns, KI->nb[2], KI->nb[3], 0);
        // Puts the keys into position order, so that pooling runs of B entries gives real blocks.
        // A position without a cell reads cell 0 for now.
        dade_tensor * kp  = dade_get_rows(ctx0, ki3, msa->pos_slot);  // [Dk, n_pad, ns]
        dade_tensor * sc  = dade_mul_mat(ctx0, dade_reshape_4d(ctx0, kp, Dk, n_pad, 1, ns),
                                         dade_reshape_4d(ctx0, dade_cont(ctx0, qi), Dk, Hd, 1, ns));
        dade_prec_set_acc(sc, DADE_PREC_F32);
        // Must come before the pooling, or the keys read for absent positions could win a block's
        // maximum. With one token per stream the mask's rows are the streams.
        sc = dade_add(ctx0, sc, dade_reshape_4d(ctx0, msa->pos_mask, n_pad, 1, 1, ns));
        // Window and stride are both B, so the blocks do not overlap and n_pad scores become
        // n_blocks maxima.
        dade_tensor * bs = dade_pool_2d(ctx0, sc, DADE_OP_POOL_MAX, int(B), 1, int(B), 1, 0, 0);
        cb(bs, "msa_bs", il);
        // Local blocks take places among the k_eff kept; they do not add to them.
        bs                = dade_add(ctx0, bs, dade_reshape_4d(ctx0, msa->block_bias, n_blocks, 1, 1, ns));
        dade_tensor * top = dade_top_k(ctx0, bs, int(k_eff));  // [k_eff, Hd, 1, ns]

        // A block number times B is its first position, and adding 0 to B - 1 lists the rest:
        // block 2 with B = 64 gives 128 to 191. The sums run in f32, which is exact for whole
        // numbers up to 16777216.
        dade_tensor * pos = dade_scale(ctx0, dade_cast(ctx0, top, DADE_TYPE_F32), float(B));
        pos               = dade_repeat_4d(ctx0, dade_reshape_4d(ctx0, pos, 1, k_eff, Hd, ns), B, k_eff, Hd, ns);
        pos               = dade_add(ctx0, pos, dade_arange(ctx0, 0.0f, float(B), 1.0f));
        dade_tensor * pos_idx = dade_cast(ctx0, dade_reshape_2d(ctx0, pos, B * k_eff * Hd, ns), DADE_TYPE_I32);

        // Looks up the cell of each chosen position by treating the table as rows of one value.
        dade_tensor * cell = dade_get_rows(ctx0, dade_reshape_3d(ctx0, msa->pos_slot_f32, 1, n_pad, ns), pos_idx);
        // The cache stores the heads of a cell side by side, so a row number is cell * Hd + head:
        // cell 5, head 2 of 4 gives row 22.
        cell               = dade_scale(ctx0, dade_reshape_4d(ctx0, cell, B, k_eff, Hd, ns), float(Hd));
        cell = dade_add(ctx0, cell, dade_reshape_3d(ctx0, dade_arange(ctx0, 0.0f, float(Hd), 1.0f), 1, 1, Hd));
        dade_tensor * kv_idx = dade_cast(ctx0, dade_reshape_2d(ctx0, cell, B * k_eff * Hd, ns), DADE_TYPE_I32);

        auto gather = [&](dade_tensor * c) {
            // Flattens heads and cells into one list of n_kv * Hd rows, the numbering kv_idx was
            // made for.
            dade_tensor * rows = dade_view_3d(ctx0, c, head_dim, n_kv * Hd, ns, c->nb[1], c->nb[3], 0);
            dade_tensor * sel  = dade_get_rows(ctx0, rows, kv_idx);
            // Each pair of head and stream becomes a batch of its own, because each has its own
            // set of cells.
            sel                = dade_reshape_4d(ctx0, sel, head_dim, B * k_eff, 1, Hd * ns);
            // Rows taken from a quantised cache are brought to f16; otherwise the selection keeps
            // the cache's own type.
            const dade_type t  = dade_is_quantized(c->type) ? DADE_TYPE_F16 : c->type;
            return sel->type == t ? sel : dade_cast(ctx0, sel, t);
        };
        dade_tensor * ksel = gather(Kc);
        dade_tensor * vsel = gather(Vc);
        // Gathered with the same pos_idx as the keys, so entry i of the mask belongs to key i. It
        // hides chosen positions that hold no cell, whose slot of 0 fetched an unrelated row.
        dade_tensor * msel = dade_get_rows(ctx0, dade_reshape_3d(ctx0, msa->pos_mask, 1, n_pad, ns), pos_idx);
        msel = dade_cast(ctx0, dade_reshape_4d(ctx0, msel, B * k_eff, 1, 1, Hd * ns), DADE_TYPE_F16);
        return msa_fa(Q, ksel, vsel, msel, R, kq_scale, il);
    }

    // Works stream by stream: scores the blocks for every token, turns the kept ones into a mask
    // over the cells, and attends with that mask. Nothing is gathered, as each token may keep
    // different blocks.
    dade_tensor * msa_prefill(dade_tensor * Q, dade_tensor * qi, dade_tensor * KI, dade_tensor * Kc,
                              dade_tensor * Vc, int64_t head_dim, int64_t Hd, int64_t Dk, int64_t k_eff, int64_t R,
                              float kq_scale, int il) const {
        const int64_t HQ = Q->ne[1];
        dade_tensor * O  = nullptr;
        dade_tensor * qc = dade_cont(ctx0, qi);
        for (int64_t s = 0; s < ns; ++s) {
            // Tokens lie in the batch one stream after another: with 8 per stream, stream 2 starts
            // at token 16. Inputs with a row per token are offset by t0, those with a row per
            // stream by s.
            const int64_t t0   = s * n_tps;
            dade_tensor * qi_s = dade_view_2d(ctx0, qc, Dk, Hd * n_tps, qc->nb[1], size_t(t0) * qc->nb[2]);
            dade_tensor * ki_s = dade_view_2d(ctx0, KI, Dk, n_kv, KI->nb[2], size_t(s) * KI->nb[3]);
            dade_tensor * ps_s = dade_view_1d(ctx0, msa->pos_slot, n_pad, size_t(s) * msa->pos_slot->nb[1]);
            // The unit dimension in the middle lets one row per token spread over all indexer
            // heads.
            dade_tensor * pm_s = dade_view_3d(ctx0, msa->pos_mask, n_pad, 1, n_tps, msa->pos_mask->nb[1],
                                              msa->pos_mask->nb[1], size_t(t0) * msa->pos_mask->nb[1]);
            // the kept blocks' cells: the stream's cell of each position, -1
            // for positions no cell holds
            dade_tensor * bc_s = dade_view_2d(ctx0, msa->pos_cell, m3.block_size, n_blocks,
                                              size_t(m3.block_size) * msa->pos_cell->nb[0],
                                              size_t(s) * msa->pos_cell->nb[1]);
            dade_tensor * km_s = dade_view_4d(ctx0, kqm, n_kv, n_tps, 1, 1, kqm->nb[1], kqm->nb[2], kqm->nb[3],
                                              size_t(s) * kqm->nb[3]);
            dade_tensor * bb_s = dade_view_3d(ctx0, msa->block_bias, n_blocks, 1, n_tps, msa->block_bias->nb[1],
                                              msa->block_bias->nb[1], size_t(t0) * msa->block_bias->nb[1]);

            dade_tensor * bs = nullptr;
            if (cparams.fused_top_k_mask) {
                // one node scores the blocks, the positions a token does not
                // see (the later half of a prompt's) taking no product
                dade_tensor * q3 = dade_view_3d(ctx0, qc, Dk, Hd, n_tps, qc->nb[1], qc->nb[2], size_t(t0) * qc->nb[2]);
                dade_tensor * m2 = dade_view_2d(ctx0, msa->pos_mask, n_pad, n_tps, msa->pos_mask->nb[1],
                                                size_t(t0) * msa->pos_mask->nb[1]);
                bs = dade_block_scores(ctx0, q3, ki_s, ps_s, m2, int(m3.block_size));
                res->add_fused_node({ 5, bs, il });
            } else {
                // Reorders the keys by position and multiplies them with every query of the
                // stream; the result is reshaped to [n_pad, Hd, n_tps] below.
                dade_tensor * sc = dade_mul_mat(ctx0, dade_get_rows(ctx0, ki_s, ps_s), qi_s);
                dade_prec_set_acc(sc, DADE_PREC_F32);
                // Hidden positions go to -inf before the maximum is taken, so a block is judged by
                // its visible positions alone.
                sc = dade_add(ctx0, dade_reshape_3d(ctx0, sc, n_pad, Hd, n_tps), pm_s);
                bs = dade_pool_2d(ctx0, sc, DADE_OP_POOL_MAX, int(m3.block_size), 1, int(m3.block_size), 1, 0, 0);
            }
            cb(bs, "msa_bs", il);
            // Added to the block scores of either branch, so both keep the local blocks in the
            // same way.
            bs = dade_add(ctx0, bs, bb_s);
            cb(bs, "msa_bsf", il);
            dade_tensor * top = dade_top_k(ctx0, bs, int(k_eff));  // [k_eff, Hd, n_tps]

            dade_tensor * cm = nullptr;
            if (cparams.fused_top_k_mask) {
                // The cell mask [n_kv, n_tps, 1, Hd] in one node: the KQ
                // mask's values at the cells of each row's kept blocks, -inf
                // elsewhere (blocks that no visible position scores are
                // skipped: their cells are masked already).
                cm = dade_top_k_mask(ctx0, km_s, dade_permute(ctx0, top, 0, 3, 1, 2),
                                     dade_permute(ctx0, bs, 0, 3, 1, 2), bc_s, nullptr);
                res->add_fused_node({ 5, cm, il });
            } else {
                // Gives the same shape as the node above, [n_kv, n_tps, 1, Hd] in f16, so the
                // attention call need not know which branch ran.
                cm = spread_block_mask(bb_s, top, s, k_eff);
            }
            cb(cm, "msa_mask4", il);

            dade_tensor * q_s = dade_view_3d(ctx0, Q, head_dim, HQ, n_tps, Q->nb[1], Q->nb[2], size_t(t0) * Q->nb[2]);
            auto          kv  = [&](dade_tensor * c) {
                dade_tensor * v4 = dade_view_4d(ctx0, c, head_dim, Hd, n_kv, 1, c->nb[1], c->nb[2], c->nb[3],
                                                size_t(s) * c->nb[3]);
                // Turns [head_dim, Hd, n_kv, 1] into [head_dim, n_kv, 1, Hd]: the KV heads become
                // batches, lining up with the last dimension of the mask.
                return dade_permute(ctx0, v4, 0, 3, 1, 2);
            };
            // at most the kept blocks' cells open in a row: the attention
            // walks each row's own cells instead of masked tiles
            dade_tensor * o_s = msa_fa(q_s, kv(Kc), kv(Vc), cm, R, kq_scale, il, int32_t(k_eff * m3.block_size));
            // Joined along the token dimension in stream order, which restores the token order of
            // the batch.
            O                 = O ? dade_concat(ctx0, O, o_s, 1) : o_s;
        }
        return O;
    }

    // Where the backend has no top-k mask node: a block mask (0 on the kept
    // blocks, -inf elsewhere) spread to the cells by each cell's block, plus
    // stream s's KQ mask.
    dade_tensor * spread_block_mask(dade_tensor * bb_s, dade_tensor * top, int64_t s, int64_t k_eff) const {
        const int64_t Hd   = hparams.indexer_n_head;
        dade_tensor * cb_s = dade_view_1d(ctx0, msa->cell_block, n_kv, size_t(s) * msa->cell_block->nb[1]);
        dade_tensor * km_s = dade_view_3d(ctx0, kqm_f32, n_kv, n_tps, 1, kqm_f32->nb[1], kqm_f32->nb[2],
                                          size_t(s) * kqm_f32->nb[3]);
        // bb_s lends only its shape: times 0 and minus 1e30, every entry is the same. f16 ends at
        // 65504, so the cast makes each one -inf, and the finite bias keeps the product with 0
        // from becoming NaN.
        dade_tensor * bm = dade_cast(ctx0, dade_scale_bias(ctx0, bb_s, 0.0f, -1e30f), DADE_TYPE_F16);
        // Each block becomes a row of one value, repeated for every head of every token, since
        // set_rows writes whole rows.
        bm = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, bm, 1, n_blocks, n_tps), 1, n_blocks, Hd * n_tps, 1);
        // Zeros in the shape of the selection, made from top itself, so no extra input is needed.
        dade_tensor * zero = dade_scale(
            ctx0, dade_cast(ctx0, dade_reshape_3d(ctx0, top, 1, k_eff, Hd * n_tps), DADE_TYPE_F32), 0.0f);
        bm = dade_set_rows(ctx0, bm, zero, dade_reshape_2d(ctx0, top, k_eff, Hd * n_tps));
        // Swaps heads and tokens to [n_blocks, n_tps, Hd], the order in which the final mask keeps
        // them.
        bm = dade_cont(ctx0, dade_permute(ctx0, dade_reshape_3d(ctx0, bm, n_blocks, Hd, n_tps), 0, 2, 1, 3));

        // get_rows picks along the second dimension, so blocks are moved there for the lookup and
        // the result is turned back afterwards.
        dade_tensor * cm = dade_cont(ctx0, dade_transpose(ctx0, dade_reshape_2d(ctx0, bm, n_blocks, n_tps * Hd)));
        // Every cell copies the row of its block: a cell whose position lies in block 2 takes row
        // 2, whatever its place in the cache.
        cm               = dade_get_rows(ctx0, cm, cb_s);  // [n_tps Hd, n_kv]
        cm               = dade_cont(ctx0, dade_transpose(ctx0, cm));
        // Both masks must leave a cell open. A cell in a kept block stays hidden if the KQ mask
        // hides it from the token.
        cm               = dade_add(ctx0, dade_reshape_3d(ctx0, cm, n_kv, n_tps, Hd), km_s);
        return dade_cast(ctx0, dade_reshape_4d(ctx0, cm, n_kv, n_tps, 1, Hd), DADE_TYPE_F16);
    }

    // n_kv_max: a bound on the open positions of any mask row (0: none)
    dade_tensor * msa_fa(dade_tensor * q, dade_tensor * k, dade_tensor * v, dade_tensor * mask, int64_t R,
                         float scale, int il, int32_t n_kv_max = 0) const {
        const int64_t D = q->ne[0], HQ = q->ne[1], T = q->ne[2];
        // Number of batches: one per KV head in prefill, one per KV head and stream in decode.
        const int64_t Gp = k->ne[3];
        // Query tokens per batch. With 64 query heads, R = 8 and Gp = 8, a prefill of 100 tokens
        // gives 100; in decode Gp grows with the streams and C is 1.
        const int64_t C  = HQ * T / (R * Gp);
        // The division drops any remainder, so this catches head counts that do not divide evenly.
        RODIV_GRAPH_CHECK_AS(Gp * C * R == HQ * T, "Gp*C*R == HQ*T");
        RODIV_GRAPH_CHECK(mask->type == DADE_TYPE_F16);
        dade_tensor * qq = dade_is_contiguous(q) ? q : dade_cont(ctx0, q);
        // Splits the query heads into R per KV head and reorders to [D, C, R, Gp]. The single head
        // of k and v then serves all R query heads of its group.
        qq               = dade_permute(ctx0, dade_reshape_4d(ctx0, qq, D, R, Gp, C), 0, 2, 3, 1);
        dade_tensor * o  = dade_flash_attn_ext(ctx0, qq, k, v, mask, scale, hparams.f_max_alibi_bias, 0.0f);
        dade_prec_set_acc(o, DADE_PREC_F32);
        // Prefill passes k_eff * block_size, 1024 for 16 blocks of 64. The bound must not be lower
        // than what a mask row leaves open; decode passes 0, as its keys are already gathered.
        dade_flash_attn_ext_set_n_kv_max(o, n_kv_max);
        cb(o, "msa_fattn", il);
        // The result arrives as [D, R, C, Gp]. Swapping the last two puts the heads of a token
        // side by side again, so the reshape can join them into D * HQ values.
        o = dade_permute(ctx0, o, 0, 1, 3, 2);
        if (!dade_is_contiguous(o)) {
            o = dade_cont(ctx0, o);
        }
        return dade_reshape_2d(ctx0, o, D * HQ, T);
    }
};

}  // namespace

llm_graph_context * rodiv_model_minimax_m3::build_arch_graph(const llm_graph_params & params) const {
    // The constructor casts params.model to the M3 class without a check, so params must come from
    // this model.
    return new minimax_m3_graph(params);
}
