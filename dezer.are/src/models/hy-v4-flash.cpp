// Hunyuan V4 Flash: hyper-parameters and their checks, the tensors of a
// stage's layer range with the stage log line, the Engram hash wrappers and
// the view the Engram table service reads of the model.
//
// The checks themselves live with the Engram service (hyf_check_hparams), so
// that the class and the tests feed one record the same way; this file only
// reads the keys in the model's order into that record and copies the
// checked values back.
#include "models/hy-v4-flash.h"

#include "models/hy-v4-flash-engram.h"

#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// What the Engram table service reads of a model: its metadata, the
// Engram layers whose block the stage loaded, and whether it carries the
// table itself.
bool hyf_view_of_model(const rodiv_model * model, hyf_engram_view & view) {
    // A model of another class gives a null cast and false, with view left untouched.
    const auto * m = dynamic_cast<const rodiv_model_hy_v4_flash *>(model);
    if (m == nullptr) {
        return false;
    }
    // The consumer list below is built by appending, so a view used before must be cleared first
    // or layers of an earlier model would stay in it.
    view            = hyf_engram_view{};
    // The view borrows: key and meta point into the model itself, so neither may be used after the
    // model is gone.
    view.key        = m;
    view.meta       = &m->engram;
    view.has_layers = !m->layers.empty();
    // The pointer is set only by a whole load that created the table tensor, so this stays false
    // for every stage load.
    view.own_table  = m->per_layer_tok_embd != nullptr;
    // Keeps the order of the metadata's layer list. With Engram layers 2 and 20 and a stage that
    // loaded [16, 32), only 20 is listed.
    for (uint32_t il : m->engram.layers) {
        // The size test matters before load_arch_tensors has run, when flash_layers is still
        // empty. engram_kv stands for the whole block, since its six tensors are created together.
        if (il < m->flash_layers.size() && m->flash_layers[il].engram_kv != nullptr) {
            view.consumers.push_back(il);
        }
    }
    return true;
}

} // namespace

// Every construction registers the same function, so several models can coexist: the function
// tells them apart by the model it is passed. At this point no metadata or tensors exist yet.
rodiv_model_hy_v4_flash::rodiv_model_hy_v4_flash(const rodiv_model_params & params) : rodiv_model_base(params) {
    hyf_engram_set_view_fn(hyf_view_of_model);
}

// Keys go partly into hparams and partly into the record fh; hyf_check_hparams then turns fh into
// the checked engram metadata, and everything after that call copies back from the checked values
// rather than from the raw keys.
void rodiv_model_hy_v4_flash::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams &   hp = hparams;
    hyf_flash_hparams fh;

    hy_v4_read_hparams(ml, hp, n_hc, false, &hp.expert_latent_length);
    hp.swa_type = RODIV_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    // The window layers read their own frequency base but no scale of their own: they take the
    // scale of the full layers.
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);

    // Zero is the value for a file without the key, and it means no indexer. Once the key gives a
    // nonzero value, the head count, key length and pool size below become mandatory.
    hp.indexer_top_k = 0;
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k, false);
    bool select_tail = false;
    if (hp.indexer_top_k != 0) {
        ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, select_tail, false);
        ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer(), false);
    }
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hp.key_length_mla_swa, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hp.value_length_mla_swa, false);

    ml.get_arr(LLM_KV_PLE_LAYERS, fh.ple_layers, false);
    // The remaining Engram keys are required only when a layer list is present, so a model without
    // Engram layers loads without any of them.
    if (!fh.ple_layers.empty()) {
        ml.get_key(LLM_KV_PLE_NGRAM_SIZE, fh.ngram_size);
        ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, fh.heads_per_ngram);
        ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, fh.row_width);
        ml.get_arr(LLM_KV_PLE_LAYER_MULTIPLIERS, fh.multipliers);
        ml.get_arr(LLM_KV_PLE_HEAD_OFFSETS, fh.head_offsets);
        ml.get_arr(LLM_KV_PLE_HEAD_VOCAB_SIZES, fh.head_sizes);
        ml.get_key(LLM_KV_ENGRAM_PAD_TOKEN_ID, fh.pad_token);
        ml.get_arr(LLM_KV_ENGRAM_TOKEN_MAP, fh.token_map);
    }

    // Counts the main layers only; the next-token-prediction layers follow them, from n_main up to
    // n_layer_all.
    const uint32_t n_main = hp.n_layer();
    fh.n_layer             = n_main;
    fh.indexer_top_k       = hp.indexer_top_k;
    fh.indexer_head_size   = hp.indexer_head_size;
    fh.indexer_kpool       = hp.indexer_kpool;
    fh.indexer_select_tail = select_tail;
    fh.key_length_mla      = hp.key_length_mla;
    fh.value_length_mla    = hp.value_length_mla;
    fh.key_length_mla_swa  = hp.key_length_mla_swa;
    fh.value_length_mla_swa = hp.value_length_mla_swa;
    // Gives each per-layer list of the record exactly n_main entries, indexed by layer. The types
    // are taken as 0 without an indexer, because their key was not read in that case.
    for (uint32_t il = 0; il < n_main; ++il) {
        fh.indexer_types.push_back(hp.indexer_top_k != 0 ? hp.indexer_full_layers[il] : 0);
        fh.swa.push_back(hp.swa_layers[il] != 0 ? 1 : 0);
        fh.n_rot.push_back(hp.n_rot_l(il));
        fh.n_head_kv.push_back(hp.n_head_kv(il));
    }
    // Must come before the copies below: it fills engram, and it may also change fh, which is why
    // the top-k is read back from the record afterwards.
    hyf_check_hparams(fh, engram);

    // the indexer is off when no layer owns one
    hp.indexer_top_k = fh.indexer_top_k;
    if (hp.indexer_top_k != 0) {
        hp.indexer_kpool_select_tail = select_tail;
        // an index-cache row: the compressor value and gate of the cell,
        // then the slot of a pooled key
        hp.indexer_kpool_parts = 3;
    } else {
        // The types may have been read before the check switched the indexer off; clearing them
        // keeps the per-layer flags in step with a top-k of 0.
        hp.indexer_full_layers.fill(0);
    }
    // Rebuilt from the checked list, so bits set earlier cannot survive.
    hp.ple_layers.reset();
    for (uint32_t il : engram.layers) {
        hp.ple_layers.set(il);
    }
    if (engram.n_head != 0) {
        hp.ple_ngram_size       = engram.n_gram;
        hp.ple_heads_per_ngram  = engram.heads_per_ngram;
        hp.ple_n_heads          = engram.n_head;
        hp.ple_head_dim         = engram.row_width;
        hp.n_embd_per_layer     = engram.row_width;
        hp.engram_pad_token_id  = engram.pad_token;
        // the cache keeps each cell's token for the n-grams of later tokens
        hp.n_ngram_ids          = engram.n_gram - 1;
        engram_token_map        = engram.token_map;
    }
    type = 0;
}

// Works out which part of the model this load holds, then creates only those tensors. There are
// three cases: the whole model, a plain stage with main layers of its range, and a last stage that
// also carries the drafter. Pointers of layers outside the load stay null, and other code tests
// for that.
void rodiv_model_hy_v4_flash::load_arch_tensors(rodiv_model_loader & ml) {
    const auto & hp = hparams;
    // A head's key is made of hk - rot values expanded from the latent and rot rotary values, so
    // wk_b below would have no positive width if this did not hold.
    RODIV_LOAD_CHECK(hp.key_length_mla > hp.n_rot);

    const int  n_main = int(hp.n_layer());
    const int  start  = params.layer_start < 0 ? 0 : params.layer_start;
    // An end below 1 or past the last main layer means all of them: with 48 main layers, both 0
    // and 60 give 48. The range is half open.
    const int  end    = params.layer_end < 1 || params.layer_end > n_main ? n_main : params.layer_end;
    const bool first  = params.is_first_stage;
    const bool last   = params.is_last_stage;
    // Covering all layers is not enough: a load that lacks either stage flag is treated as a
    // stage, and then neither the Engram table nor, without the drafter, the prediction layers are
    // loaded.
    const bool whole  = params.layer_start <= 0 && first && last && end == n_main;
    // a last stage that is not the first one, loaded with the drafter's
    // layers merged in: it embeds the drafted token and runs the drafter
    const bool sidecar = last && !first && params.load_nextn;

    if (!whole) {
        // Written through hparams because hp is a const reference to the same object. With 4
        // streams of 1024 values, hop() is 4096 floats per token. It has to be set before the log
        // line, which prints it; a stage with the drafter logs 0.
        hparams.n_embd_out = sidecar ? 0 : hop();
        // The first stage starts from token ids and keeps its input width; any later one receives
        // all streams of the stage before it.
        if (!first) {
            hparams.n_embd_inp = hop();
        }
        RODIV_LOG_INFO("%s: [Zorv hy-v4-flash-stage] layers [%d, %d) first=%d last=%d hop=%u floats/token\n",
                       "load_arch_tensors", start, end, int(first), int(last), hparams.n_embd_out);
    }

    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk      = hp.key_length_mla;
    const int64_t hv      = hp.value_length_mla;
    const int64_t rot     = hp.n_rot;
    const int64_t q_lora  = hp.n_lora_q;
    const int64_t kv_lora = hp.n_lora_kv;
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_ff_e  = hp.n_ff_exp(0);
    // The shared experts are stored as one feed-forward block of their combined width: 2 experts
    // of 1024 give 2048.
    const int64_t n_sh    = n_ff_e * hp.n_expert_shared;
    // Without a latent size the routed experts work directly on the model width, so the same
    // shapes serve both forms.
    const int64_t n_lat   = hp.expert_latent_length != 0 ? int64_t(hp.expert_latent_length) : n_embd;
    const int64_t X       = hp.n_expert;
    const int64_t hc      = n_hc;
    const int64_t idx_h   = hp.indexer_n_head;
    const int64_t idx_d   = hp.indexer_head_size;
    const int64_t P       = hp.indexer_kpool;
    const int64_t D       = engram.row_width;
    // Zero without Engram heads, which switches off both the table and the Engram blocks below.
    const int64_t H       = engram.n_head;

    // Other stages work on received streams and have no use for the embedding table.
    if (first || whole || sidecar) {
        tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    }
    if (last) {
        hy_v4_create_hc_head(*this, output_hc_fn, output_hc_base, output_hc_scale, hc, n_embd, n_vocab);
    }
    if (whole && H != 0) {
        const std::string name = tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight").str();
        // A file may leave the table out even in a whole load. The pointer then stays null,
        // own_table is false in the view, and the rows come from the mounted parts. With an empty
        // weights map there is nothing to look the name up in, so the tensor is created
        // regardless.
        if (ml.get_weight(name.c_str()) != nullptr || ml.weights_map.empty()) {
            // rows are read on demand: only the hashed ones are ever touched
            per_layer_tok_embd = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"),
                                               { D, engram.table_rows() }, TENSOR_LAZY);
        }
    }

    // Sized for all layers of the file, not just the loaded range, so that a layer number indexes
    // it directly in every stage.
    flash_layers.assign(hp.n_layer_all, rodiv_hy_v4_flash_layer{});
    const uint64_t nextn_fl = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    bool           moe_ok   = false;
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool nextn = il >= n_main;
        // Main layers load by range, prediction layers only with the whole model or the drafter.
        // For a stage [16, 32) of 48 main layers, layer 20 is loaded, layer 40 is skipped, and
        // layer 48 is loaded only when the drafter is merged in.
        if (nextn ? !(whole || sidecar) : !(whole || (start <= il && il < end))) {
            continue;
        }
        // nextn_flags packs two sets of creation flags into one value: the upper 32 bits apply to
        // prediction layers, the lower 32 to main layers.
        const int f = int(nextn ? nextn_fl >> 32 : nextn_fl & 0xffffffffu);

        rodiv_layer &             l = layers[size_t(il)];
        rodiv_hy_v4_flash_layer & h = flash_layers[size_t(il)];
        // Read per layer, so the attention shapes below may differ from one layer to the next.
        const int64_t             n_head = hp.n_head(uint32_t(il));

        l.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
        h.attn_sinks     = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { n_head }, f);
        l.wq_a           = create_tensor(tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, q_lora }, f);
        l.attn_q_a_norm  = create_tensor(tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { q_lora }, f);
        l.wq_b           = create_tensor(tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { q_lora, n_head * hk }, f);
        // One projection yields both the kv_lora latent values and the rot rotary key values, the
        // latter shared by all heads.
        l.wkv_a_mqa      = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, kv_lora + rot }, f);
        l.attn_kv_a_norm = create_tensor(tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { kv_lora }, f);
        // Expands the latent only to the part of the key without rotation: with a key length of
        // 192 and 64 rotary values, 128 per head.
        l.wk_b           = create_tensor(tn(LLM_TENSOR_ATTN_K_B, "weight", il), { hk - rot, kv_lora, n_head }, f);
        l.wv_b           = create_tensor(tn(LLM_TENSOR_ATTN_V_B, "weight", il), { kv_lora, hv, n_head }, f);
        l.wo             = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * hv, n_embd }, f);
        l.attn_gate      = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", il), { n_embd, n_head * hv }, f);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, f);

        // Prediction layers have no hyper-connection tensors; in their place they get the norms
        // and the projection that join an embedding with a hidden row.
        if (!nextn) {
            hy_v4_create_hc_layer(*this, h, il, hc, n_embd, f);
        } else {
            l.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", il), { n_embd }, f);
            l.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", il), { n_embd }, f);
            // The input is twice the model width because the normed embedding and the normed
            // hidden row are concatenated.
            l.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), { 2 * n_embd, n_embd }, f);
            l.nextn_shared_head_norm =
                create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), { n_embd }, f);
        }
        l.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, f);
        l.ffn_post_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, f);

        // A prediction layer has indexer tensors whenever the indexer is on, since the types list
        // covers main layers only.
        if (hp.indexer_top_k != 0 && (nextn || hp.is_indexer_full(uint32_t(il)))) {
            l.indexer_attn_k = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { n_embd, idx_d }, f);
            l.indexer_k_norm = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { idx_d }, f);
            h.indexer_compressor_value =
                create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_VALUE, "weight", il), { idx_d, idx_d }, f);
            h.indexer_compressor_gate =
                create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il), { idx_d, idx_d }, f);
            // Has a column for each of the P cells of a pooled group, while the value and gate
            // matrices are the same for all cells.
            h.indexer_compressor_ape = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il), { idx_d, P }, f);
            h.indexer_compressor_norm = create_tensor(tn(LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il), { idx_d }, f);
            // Takes the compressed query of the attention, q_lora wide, whereas the indexer key is
            // projected from the full model width.
            l.indexer_attn_q_b =
                create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { q_lora, idx_d * idx_h }, f);
            l.indexer_proj = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { n_embd, idx_h }, f);
        }

        if (!nextn && H != 0 && engram_index(il) >= 0) {
            // Maps the H rows of a token, laid end to end, to hc + 1 vectors of the model width:
            // five with 4 streams. The bias has one column for each of them.
            h.engram_kv          = create_tensor(tn(LLM_TENSOR_ENGRAM_KV, "weight", il), { D * H, n_embd * (hc + 1) }, f);
            h.engram_kv_b        = create_tensor(tn(LLM_TENSOR_ENGRAM_KV_B, "weight", il), { n_embd, hc + 1 }, f);
            h.engram_gate        = create_tensor(tn(LLM_TENSOR_ENGRAM_GATE, "weight", il), { n_embd, hc }, f);
            h.engram_lookup_norm = create_tensor(tn(LLM_TENSOR_ENGRAM_LOOKUP_NORM, "weight", il), { D, H }, f);
            h.engram_pre_gamma   = create_tensor(tn(LLM_TENSOR_ENGRAM_PRE_GAMMA, "weight", il), { n_embd }, f);
            h.engram_hc_scale    = create_tensor(tn(LLM_TENSOR_ENGRAM_HC_SCALE, "weight", il), { n_embd, hc }, f);
        }

        // The leading main layers use a dense feed-forward and skip the expert tensors through the
        // continue. Prediction layers never take this branch.
        if (!nextn && uint32_t(il) < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, f);
            l.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, f);
            l.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, f);
            continue;
        }
        // Checked only on reaching the first expert layer, so a stage made of dense layers alone
        // loads without expert counts.
        if (!moe_ok) {
            if (X == 0 || hp.n_expert_used(0) == 0) {
                throw std::runtime_error("hy_v4_flash: n_expert and n_expert_used must be > 0");
            }
            moe_ok = true;
        }
        l.ffn_gate_inp    = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, X }, f);
        // The router bias may be absent; the pointer is then null.
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, f | TENSOR_NOT_REQUIRED);
        if (hp.expert_latent_length != 0) {
            h.ffn_routed_down = create_tensor(tn(LLM_TENSOR_FFN_ROUTED_DOWN, "weight", il), { n_embd, n_lat }, f);
            h.ffn_routed_up   = create_tensor(tn(LLM_TENSOR_FFN_ROUTED_UP, "weight", il), { n_lat, n_embd }, f);
        }
        // Routed experts read and write the latent width, between the down and up projections; the
        // shared experts further on stay at the model width.
        l.ffn_gate_exps  = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_lat, n_ff_e, X }, f);
        l.ffn_up_exps    = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_lat, n_ff_e, X }, f);
        l.ffn_down_exps  = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_e, n_lat, X }, f);
        l.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_sh }, f);
        l.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_sh }, f);
        l.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_sh, n_embd }, f);
    }
}

// The caller owns the returned graph, as release() gives up the only owner.
llm_graph_context * rodiv_model_hy_v4_flash::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}

// The sign test has to precede the cast, which would turn -1 into 4294967295. Loading relies on a
// negative result to mean that the layer has no Engram block.
int rodiv_model_hy_v4_flash::engram_index(int il) const { return il < 0 ? -1 : engram.module_of(uint32_t(il)); }

// Expects the newest id first: for the tokens a, b, c with c current, ids is c, b, a.
void rodiv_model_hy_v4_flash::engram_hash_window(int module, const int32_t * ids, int32_t * rows,
                                                 float * weights) const {
    hyf_engram_hash_window(engram, module, ids, rows, weights);
}

// Here the history runs the other way from engram_hash_window: for c after a and b, prev holds a,
// b. With n-grams of 3, the ids of token t are at prev[2t] and prev[2t + 1].
void rodiv_model_hy_v4_flash::engram_hash(int module, const rodiv_ubatch & ubatch, const int32_t * prev,
                                          std::vector<int32_t> & rows, std::vector<float> & weights) const {
    hyf_engram_hash(engram, module, ubatch, prev, rows, weights);
}
