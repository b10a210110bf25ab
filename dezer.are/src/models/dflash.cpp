// DFlash draft model: its keys, the choice of head variant and layer
// family, the tensors every variant shares with the base family's layers,
// the binding to the target context, the feature-projection graph and the
// two kinds of draft micro-batch: injection (the target's rows projected and
// written into the draft's cache as keys and values, no logits) and block
// (tokens through the draft layers, logits at every position, scattered
// through d2t into the target's vocabulary).
#include "models/dflash.h"
#include "models/dflash-graph.h"

#include "rodiv-context.h"
#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Turns the activation name stored in the file into the operator code kept in ffn_op. The two gelu
// spellings share one operator. An unlisted name throws, so the load stops instead of running the
// layers with a different activation from the one named.
int32_t dflash_ffn_op(const std::string & act) {
    if (act == "silu") {
        return LLM_FFN_SILU;
    }
    if (act == "gelu" || act == "gelu_pytorch_tanh") {
        return LLM_FFN_GELU;
    }
    if (act == "swigluoai") {
        return LLM_FFN_SWIGLU_OAI_MOE;
    }
    throw std::runtime_error("unsupported DFlash hidden activation: " + act);
}

} // namespace

// Three decisions come out of this method: the head variant, the width of an injected row and the
// layer family. load_arch_tensors and build_arch_graph later branch on the first and the last, so
// both must be settled here, before a tensor is created.
void rodiv_model_dflash::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_SCALE, hp.f_attn_value_scale, false);
    std::string act;
    // A file without the key gets silu. The throw in dflash_ffn_op is reached only when the key is
    // present with a name it does not list.
    ffn_op = ml.get_key(LLM_KV_HIDDEN_ACTIVATION, act, false) ? dflash_ffn_op(act) : LLM_FFN_SILU;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    // a draft without the key has no cap (the common default would be 30)
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_arr(ml.llm_kv(LLM_KV_ROPE_DIMENSION_SECTIONS), hp.rope_sections, false);
    ml.get_key(LLM_KV_BLOCK_SIZE, hp.draft_block_size, false);
    ml.get_key(LLM_KV_CONV_KERNEL_SIZE, hp.draft_conv_kernel_size, false);
    ml.get_key(LLM_KV_CONV_GROUP_SIZE, hp.draft_conv_group_size, false);
    ml.get_key(LLM_KV_SELECTOR_RANK, hp.draft_selector_rank, false);
    ml.get_key(LLM_KV_SELECTOR_TOP_K, hp.selector_top_k, false);

    // The variant is read off the tensors the file holds, not off a variant key. If both marker
    // tensors are present the Markov one wins, and with neither of them nor the VeVeDiro key the
    // member keeps its default, the plain head.
    const bool markov   = ml.get_tensor_meta("markov_w1.weight") != nullptr;
    const bool selector = ml.get_tensor_meta("selector_hidden.weight") != nullptr;
    // This key is read even when a marker tensor has already settled the variant. The hidden size
    // may then be filled for a DSpark or DFlash2 draft, but load_hparams_vevediro is not run for
    // it.
    const bool vevediro = ml.get_key(LLM_KV_VEVEDIRO_HIDDEN_SIZE, hp.vevediro_hidden_size, false);
    if (markov || selector) {
        variant = markov ? RODIV_DFLASH_DSPARK : RODIV_DFLASH_DFLASH2;
        if (markov) {
            dspark_rank = ml.get_tensor_meta("markov_w1.weight")->ne[0];
            check_dspark_meta(gguf_kv);
        }
    } else if (vevediro) {
        variant = RODIV_DFLASH_VEVEDIRO;
        load_hparams_vevediro(ml);
    }

    std::vector<int32_t> layers;
    // The list of captured target layers has no usable default, because its length fixes the input
    // width of fc.
    if (!ml.get_arr(ml.llm_kv(LLM_KV_TARGET_LAYERS), layers, false)) {
        throw std::runtime_error("DFlash model requires 'target_layers' in GGUF metadata");
    }
    target_layer_ids  = layers;
    // An injected row is the captured rows of the listed layers laid end to end. With 3 layers and
    // n_embd = 1024 it is 3072 values wide, which is the first extent of fc and the width
    // build_inject_inp demands of the capture.
    hp.n_embd_inp_enc = uint32_t(layers.size()) * hp.n_embd;
    std::string joined;
    for (size_t i = 0; i < layers.size(); ++i) {
        joined += (i ? ", " : "") + std::to_string(layers[i]);
    }
    RODIV_LOG_INFO("%s: DFlash extract_layers = [%s]\n", "load_arch_hparams", joined.c_str());

    // The tests run in order and the first match decides: a non-zero hyper-connection count gives
    // family 1 or 2, else the key for the key/value LoRA rank gives family 3, else the family
    // stays 0. The sliding-window keys are read just in that last case.
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult, false);
    if (hp.dsv4_hc_mult != 0) {
        ml.get_key(LLM_KV_HYPER_CONNECTION_SINGLE_PASS, hp.dsv4_hc_single_pass, false);
        // Single-pass hyper-connections give 1 + 1 = 2, the V4.1 graph; without them the result is
        // 1, the V4 graph. Both families go through the same hyperparameter and tensor loaders.
        layer_family = 1 + (hp.dsv4_hc_single_pass ? 1 : 0);
        load_hparams_dsv4(ml);
    } else if (ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv, false)) {
        load_hparams_mistral_large4(ml);
        layer_family = 3;
    } else {
        uint32_t n_swa = 0;
        // A stored window of 0 counts as no window and leaves swa_type untouched. A non-zero one
        // sets the type that load_arch_tensors tests for family 0.
        if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
            hp.n_swa                     = n_swa;
            hp.swa_type                  = RODIV_SWA_TYPE_STANDARD;
            // The window layers take over the rotary base and scale of the full-attention layers,
            // so the common values must already be in hp when this runs.
            hp.rope_freq_base_train_swa  = hp.rope_freq_base_train;
            hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, hp.n_layer());
        }
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, hp.n_layer(), false);
    type = llm_type_by_name("?B");
}

// The factor grows with what a variant adds to the graph. Hyper-connections are tested first, so
// they give 32 whatever the selector rank is; a draft with neither gets 8.
uint32_t rodiv_model_dflash::graph_nodes_per_tensor() const {
    if (hparams.dsv4_hc_mult != 0) {
        return 32;
    }
    if (hparams.draft_selector_rank == 0) {
        return 8;
    }
    // The division is an integer one: block sizes 8 to 15 give 12 and 16 to 23 give 24. The lower
    // bound of 1 matters below 8, where the quotient is 0 and the factor would vanish.
    return 12 * std::max<uint32_t>(1, hparams.draft_block_size / 8);
}

// Order matters here. The refusals come before the first tensor is created, and the d2t map is
// looked up before the variant's tensors and the head, because its length sets their vocabulary
// extent.
void rodiv_model_dflash::load_arch_tensors(rodiv_model_loader & loader) {
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // the other families' graphs apply no vocabulary map: their logits are
    // the head's rows, so a map would be ignored or misread by the head
    if (layer_family != 0 && loader.get_tensor_meta("d2t")) {
        throw std::runtime_error("DFlash layer family " + std::to_string(layer_family) +
                                 " takes no d2t vocabulary map");
    }
    // window layers need the injection into the window cache of a cache pair
    if (layer_family == 0 && hp.swa_type != RODIV_SWA_TYPE_NONE) {
        throw std::runtime_error("DFlash sliding-window layers are not built into this runtime");
    }
    // Without a table of its own the draft leaves this null, and get_tok_embd falls back to the
    // target's. The extent is n_vocab even when a d2t map exists, since block tokens are given as
    // target ids.
    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    int64_t n_draft_vocab = n_vocab;
    if (const dade_tensor * meta = loader.get_tensor_meta("d2t")) {
        // The map's length is the draft's vocabulary size. With 32000 entries and a target
        // vocabulary of 128000, the head has 32000 rows while the token table keeps 128000.
        n_draft_vocab = meta->ne[0];
        d2t           = create_tensor(tn(LLM_TENSOR_D2T), { n_draft_vocab }, 0);
        RODIV_LOG_INFO("%s: DFlash using d2t mapping (draft_vocab_size = %lld)\n", "load_arch_tensors",
                       (long long) n_draft_vocab);
        // rodiv_draft_read_d2t copies 8 bytes per entry into an int64_t vector, and the scatter
        // graph checks for the same type. A narrower map would be misread, so it is refused while
        // the file is loading.
        if (d2t && d2t->type != DADE_TYPE_I64) {
            throw std::runtime_error(std::string("DFlash d2t must be I64, not ") + dade_type_name(d2t->type));
        }
    }
    // The variant's tensors load before the layers'. Both may size dlayers, and they use the same
    // layer count, so the second resize keeps what the first loader stored.
    if (variant == RODIV_DFLASH_DFLASH2) {
        load_tensors_dflash2();
    } else if (variant == RODIV_DFLASH_DSPARK) {
        load_tensors_dspark(n_draft_vocab);
    } else if (variant == RODIV_DFLASH_VEVEDIRO) {
        load_tensors_vevediro(n_draft_vocab);
    }
    fc             = create_tensor(tn(LLM_TENSOR_FC, "weight"), { int64_t(hp.n_embd_inp_enc), n_embd }, 0);
    fc_scale       = create_tensor(tn(LLM_TENSOR_FC, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
    fc_input_scale = create_tensor(tn(LLM_TENSOR_FC, "input_scale"), { 1 }, TENSOR_NOT_REQUIRED);
    hidden_norm    = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm    = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // A null head is legal: get_lm_head then borrows the target's projection together with its
    // scale.
    output         = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_draft_vocab }, TENSOR_NOT_REQUIRED);
    if (layer_family == 3) {
        load_tensors_layers_mistral_large4();
    } else if (layer_family == 1 || layer_family == 2) {
        load_tensors_layers_dsv4();
    } else {
        load_tensors_layers_base();
    }
}

// Head count, key and value widths and feed-forward width are taken from layer 0 and used for the
// whole stack, so a file whose layers differ in these sizes does not fit the shapes requested
// here.
void rodiv_model_dflash::load_tensors_layers_base() {
    const auto &  hp       = hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_head   = hp.n_head(0);
    const int64_t hd       = hp.n_embd_head_k;
    const int64_t n_embd_k = hp.n_embd_k_gqa(0);
    const int64_t n_embd_v = hp.n_embd_v_gqa(0);
    const int64_t n_ff     = hp.n_ff(0);
    // For a draft with convolutions the records already hold their weights. Resizing to the same
    // count leaves them in place, and the loop adds just out_scale.
    dlayers.resize(size_t(hp.n_layer()));
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The heads together need not be as wide as the model. With n_embd = 2560 and 32 heads of
        // 128, wq maps 2560 to 4096 and wo maps 4096 back to 2560.
        l.wq            = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_head * hd }, 0);
        l.wk            = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, n_embd_k }, 0);
        l.wv            = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, n_embd_v }, TENSOR_NOT_REQUIRED);
        l.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * hd, n_embd }, 0);
        // The query and key norms are one head wide, so they fit the tensors after the split into
        // heads, not the full projection.
        l.attn_q_norm   = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { hd }, 0);
        l.attn_k_norm   = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { hd }, 0);
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), { n_embd }, TENSOR_NOT_REQUIRED);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", il), { n_embd }, TENSOR_NOT_REQUIRED);
        dlayers[size_t(il)].out_scale =
            create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il), { 1 }, TENSOR_NOT_REQUIRED);
        // The name carries no layer index: the layers share one tensor of hd / 2 factors, one for
        // each rotated pair, so 64 for a head of 128. Layer 0 requests it plainly and the later
        // layers flag the repeat as a duplicate, since the same name would otherwise be claimed
        // again.
        l.rope_freqs = create_tensor(tn(LLM_TENSOR_ROPE_FREQS, "weight"), { hd / 2 },
                                     TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        l.attn_sinks = create_tensor(tn(LLM_TENSOR_ATTN_SINKS, "weight", il), { n_head }, TENSOR_NOT_REQUIRED);
        l.ffn_norm   = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate   = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down   = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up     = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

void rodiv_model_dflash::load_tensors_dflash2() {
    const auto & hp = hparams;
    // A zero in one of these five fields would give an empty tensor extent or an empty lattice, so
    // the file is refused before the shapes are formed.
    if (hp.draft_selector_rank == 0 || hp.draft_block_size == 0 || hp.selector_top_k == 0 ||
        hp.draft_conv_kernel_size == 0 || hp.draft_conv_group_size == 0) {
        throw std::runtime_error("DFlash2 model is missing conv/selector metadata");
    }
    const uint64_t k = hp.selector_top_k;
    // The lattice needs k * (k + 1) values within one row of n_embd. At k = 8 that is 72, which
    // fits 1024; at k = 32 it is 1056, which does not. The product is taken in 64 bits because in
    // 32 bits k = 65536 would wrap to 65536 and could pass.
    if (uint64_t(hp.n_embd) < k * (k + 1)) {
        throw std::runtime_error("DFlash2 hidden size is too small for the selector lattice");
    }
    const int64_t R       = hp.draft_selector_rank;
    const int64_t n_vocab = vocab.n_tokens();
    // Both selector tables have one column of R values per target token, so they are indexed by
    // target ids and not by draft ids, even when the file has a d2t map.
    selector_predecessor  = create_tensor(tn(LLM_TENSOR_SELECTOR_PREDECESSOR, "weight"), { R, n_vocab }, 0);
    selector_successor    = create_tensor(tn(LLM_TENSOR_SELECTOR_SUCCESSOR, "weight"), { R, n_vocab }, 0);
    selector_hidden       = create_tensor(tn(LLM_TENSOR_SELECTOR_HIDDEN, "weight"), { int64_t(hp.n_embd), R }, 0);
    load_tensors_dflash2_conv();
    RODIV_LOG_INFO("%s: DFlash2 conv kernel = %u, group = %u, selector rank = %u, top-k = %u\n",
                   "load_tensors_dflash2", hp.draft_conv_kernel_size, hp.draft_conv_group_size,
                   hp.draft_selector_rank, hp.selector_top_k);
}

void rodiv_model_dflash::load_tensors_dflash2_conv() {
    const auto &  hp = hparams;
    const int64_t K  = hp.draft_conv_kernel_size;
    const int64_t G  = hp.draft_conv_group_size;
    // load_tensors_dflash2 has already refused zeros, so this quiet return serves callers for
    // which the convolution is optional. dlayers is then left as it was.
    if (K == 0 || G == 0) {
        return;
    }
    const int64_t n_embd = hp.n_embd;
    // The projection yields K taps per group for two sides, so the group count must be whole. With
    // n_embd = 1024, G = 16 and K = 3 there are 64 groups and 64 * 3 * 2 = 384 outputs, while the
    // base holds separate taps for the 1024 channels.
    if (n_embd % G != 0) {
        throw std::runtime_error("DFlash hidden size must be divisible by conv_group_size");
    }
    dlayers.resize(size_t(hp.n_layer()));
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_dflash_layer & d = dlayers[size_t(il)];
        d.attn_conv_base = create_tensor(tn(LLM_TENSOR_ATTN_CONV_BASE, nullptr, il), { n_embd, K, 2 }, 0);
        d.attn_conv_proj = create_tensor(tn(LLM_TENSOR_ATTN_CONV_PROJ, "weight", il), { n_embd, (n_embd / G) * K * 2 }, 0);
        d.ffn_conv_base  = create_tensor(tn(LLM_TENSOR_FFN_CONV_BASE, nullptr, il), { n_embd, K, 2 }, 0);
        d.ffn_conv_proj  = create_tensor(tn(LLM_TENSOR_FFN_CONV_PROJ, "weight", il), { n_embd, (n_embd / G) * K * 2 }, 0);
    }
}

// Copies the map from backend memory to the host and checks it there. The tensor must be I64 with
// its data loaded, because the byte count is computed from the entry count and not from the
// tensor's type.
std::vector<int64_t> rodiv_draft_read_d2t(dade_tensor * d2t, int64_t n_vocab, const char * who) {
    std::vector<int64_t> ids(size_t(d2t->ne[0]));
    dade_backend_tensor_get(d2t, ids.data(), 0, ids.size() * sizeof(int64_t));
    for (size_t j = 0; j < ids.size(); ++j) {
        // Entries are signed, so both ends are tested. For a vocabulary of 1000 tokens 999 passes,
        // while 1000 and -1 are refused with their position in the message.
        if (ids[j] < 0 || ids[j] >= n_vocab) {
            throw std::runtime_error(std::string(who) + " d2t entry " + std::to_string(j) + " maps to " +
                                     std::to_string(ids[j]) + ", outside the vocabulary of " +
                                     std::to_string(n_vocab) + " tokens");
        }
    }
    return ids;
}

// Every entry of the map is checked once its data is in: a target id outside
// the target's vocabulary would scatter past the logit row.
void rodiv_model_dflash::post_load_tensors() {
    // Without a map, in a load that allocates nothing, or before the tensor has a buffer, there is
    // no data to read. d2t_ids then stays empty, so an empty vector does not prove that the draft
    // has no map.
    if (!d2t || no_alloc() || !d2t->buffer) {
        return;
    }
    d2t_ids = rodiv_draft_read_d2t(d2t, vocab.n_tokens(), "DFlash");
}

// ---------------------------------------------------------------------------
// Target binding
// ---------------------------------------------------------------------------

namespace {

// Both getters below come here only after finding no tensor of their own, so a draft with its own
// token table and head can be built without a target context.
const rodiv_model & dflash_target(const llm_graph_context & g) {
    RODIV_GRAPH_CHECK(g.cparams.ctx_other != nullptr);
    return *rodiv_get_model(g.cparams.ctx_other);
}

} // namespace

dade_tensor * rodiv_model_dflash::get_tok_embd(const llm_graph_context & g, const rodiv_model_dflash & model) {
    if (model.tok_embd) {
        return model.tok_embd;
    }
    const rodiv_model * model_other = &dflash_target(g);
    RODIV_GRAPH_CHECK(model_other->tok_embd != nullptr && "DFlash draft requires the target model's token embeddings");
    return model_other->tok_embd;
}

std::pair<dade_tensor *, dade_tensor *> rodiv_model_dflash::get_lm_head(const llm_graph_context & g,
                                                                         const rodiv_model_dflash & model) {
    if (model.output) {
        return { model.output, model.output_s };
    }
    // Matrix and scale are taken from the same model: a borrowed head must not be paired with the
    // draft's output_s.
    const rodiv_model * model_other = &dflash_target(g);
    RODIV_GRAPH_CHECK(model_other->output != nullptr && "DFlash draft requires the target model's output projection");
    return { model_other->output, model_other->output_s };
}

dade_tensor * rodiv_model_dflash::build_inject_inp(const llm_graph_context & g, const rodiv_model_dflash & model) {
    const int64_t n_embd_inp = model.hparams.n_embd_inp_enc;
    auto          inp        = std::make_unique<llm_graph_input_embd>(n_embd_inp, 1.0f);
    dade_tensor * features   = nullptr;
    // The rows arrive in one of two forms. With embd_row set the batch carries row numbers and the
    // graph gathers the rows from the target's capture; otherwise the values themselves are the
    // input. Both give features of n_embd_inp by n_tokens, so the projection below does not depend
    // on the form.
    if (g.ubatch.embd_row) {
        dade_tensor * src = g.res->get_params_layer_inp_src();
        // A capture made for a different set of layers has another width and would not fit fc, so
        // the gather requires an exact match.
        RODIV_GRAPH_CHECK_AS(src != nullptr && src->ne[0] == n_embd_inp,
                             "g.layer_inp_src != nullptr && g.layer_inp_src->ne[0] == n_embd_inp");
        inp->embd_row = dade_new_tensor_1d(g.ctx0, DADE_TYPE_I32, g.n_tokens);
        dade_set_input(inp->embd_row);
        features      = dade_get_rows(g.ctx0, src, inp->embd_row);
    } else {
        inp->embd = dade_new_tensor_2d(g.ctx0, DADE_TYPE_F32, n_embd_inp, g.n_tokens);
        dade_set_input(inp->embd);
        features = inp->embd;
    }
    g.cb(features, "inp_target_features", -1);
    // The move hands the input object to the graph and leaves inp null. features was taken out
    // beforehand for this reason, and nothing below may go through inp.
    g.add_input(std::move(inp));
    dade_tensor * cur = g.build_lora_mm(model.fc, features, model.fc_scale);
    return g.build_norm(cur, model.hidden_norm, nullptr, LLM_NORM_RMS, -1);
}

void rodiv_model_dflash::build_block_head(const llm_graph_context & g, const rodiv_model_dflash & model,
                                          dade_tensor * hidden, dade_tensor * tokens, float softcap,
                                          bool normed_embd) {
    // The normed rows feed the head in either mode. normed_embd decides just whether they are also
    // published as t_embd and passed on to the chain.
    dade_tensor * h = g.build_norm(hidden, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(h, "result_norm", -1);
    if (normed_embd) {
        g.res->t_embd = h;
    }
    const auto [head, head_s] = get_lm_head(g, model);
    dade_tensor * logits      = g.build_softcap(g.build_lora_mm(head, h, head_s), softcap);
    g.cb(logits, "result_output", -1);
    // The logits must be in the result before the Markov head is built, as that step reads them
    // from there and puts its own in their place.
    g.res->t_logits = logits;
    dade_build_forward_expand(g.gf, logits);
    if (model.markov_w1) {
        build_dspark_markov_head(g, model, tokens, normed_embd ? h : nullptr);
    }
}

// The row-setting operator replaces whole rows, so the logits are turned until each vocabulary
// entry is a row of length 1 and the block position is the third extent. With n_vocab = 5, d2t =
// [3, 1], logits [2.5, 0.5] and a fill of −inf, the result is [−inf, 0.5, −inf, 2.5, −inf].
dade_tensor * rodiv_draft_scatter_d2t(const llm_graph_context & g, dade_tensor * logits, dade_tensor * d2t,
                                      int64_t n_vocab, float fill) {
    const int64_t n_draft = logits->ne[0];
    const int64_t n_rows  = logits->ne[1];
    RODIV_GRAPH_CHECK_AS(d2t->type == DADE_TYPE_I64, "model.d2t->type == DADE_TYPE_I64");
    // The map needs exactly one entry per logit. A head of another width, such as a borrowed one
    // with the target's full vocabulary, stops here unless the map is as long.
    RODIV_GRAPH_CHECK_AS(d2t->ne[0] == n_draft, "model.d2t->ne[0] == n_draft_vocab");
    dade_tensor * full = dade_fill(g.ctx0, dade_new_tensor_3d(g.ctx0, DADE_TYPE_F32, 1, n_vocab, n_rows), fill);
    // The copy makes the logits contiguous, which the reshape needs when they come in as a view.
    dade_tensor * src  = dade_reshape_3d(g.ctx0, dade_cont(g.ctx0, logits), 1, n_draft, n_rows);
    // The second extent of 1 lets one index list serve every block position.
    dade_tensor * idx  = dade_reshape_3d(g.ctx0, d2t, n_draft, 1, 1);
    return dade_reshape_2d(g.ctx0, dade_set_rows(g.ctx0, full, src, idx), n_vocab, n_rows);
}

void rodiv_draft_write_window_key(const llm_graph_context & g, llm_graph_input_attn_k_iswa * inp, dade_tensor * k,
                                  int il) {
    // A rotation list shorter than the layer count and a null entry both mean that this layer's
    // keys are stored as they come.
    if (dade_tensor * rot = il < int(inp->self_k_rot_swa.size()) ? inp->self_k_rot_swa[size_t(il)] : nullptr) {
        k = g.build_rotate(k, rot);
    }
    // No later node consumes the cache write, so it is added to the graph explicitly; otherwise it
    // would not be computed.
    dade_build_forward_expand(g.gf, inp->mctx->get_swa()->cpy_k(g.ctx0, k, inp->self_k_idxs_swa, il));
}

dade_tensor * rodiv_draft_inp_tokens(const llm_graph_context & g) {
    auto inp    = std::make_unique<llm_graph_input_embd>(g.n_embd, 1.0f);
    inp->tokens = dade_new_tensor_1d(g.ctx0, DADE_TYPE_I32, g.n_tokens);
    dade_set_input(inp->tokens);
    g.res->t_tokens   = inp->tokens;
    // The raw pointer is saved before the move, because inp is null afterwards while the tensor
    // lives on in the graph context.
    dade_tensor * tok = inp->tokens;
    g.add_input(std::move(inp));
    return tok;
}

// ---------------------------------------------------------------------------
// Feature-projection graph
// ---------------------------------------------------------------------------

template <> struct rodiv_model_dflash::graph<true> : llm_graph_context {
    // Projects target rows without touching the draft's cache and returns them as next-n rows. It
    // repeats the steps of build_inject_inp (fc, its scale, hidden_norm), so a change to one has
    // to be made in the other for both to give the same features.
    explicit graph(const llm_graph_params & params) : llm_graph_context(params) {
        const auto & m   = static_cast<const rodiv_model_dflash &>(model);
        auto         inp = std::make_unique<llm_graph_input_embd>(int64_t(hparams.n_embd_inp_enc), 1.0f);
        inp->embd        = dade_new_tensor_2d(ctx0, DADE_TYPE_F32, int64_t(hparams.n_embd_inp_enc), n_tokens);
        dade_set_input(inp->embd);
        dade_set_name(inp->embd, "inp_embd");
        dade_tensor * cur = inp->embd;
        add_input(std::move(inp));
        cur = build_lora_mm(m.fc, cur, m.fc_scale);
        cb(cur, "fc_out", -1);
        cur = build_norm(cur, m.hidden_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "enc_norm_out", -1);
        // Marking the tensor as an output keeps its memory from being reused, so the rows can
        // still be read after the graph has run.
        dade_set_output(cur);
        res->t_h_nextn = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// ---------------------------------------------------------------------------
// Graph base: injection and block micro-batches
// ---------------------------------------------------------------------------

struct rodiv_model_dflash::graph_dflash : graph_base {
    explicit graph_dflash(const llm_graph_params & params) : graph_base(params) {
        // The branch below treats the micro-batch as wholly one kind, so the check has to come
        // first.
        check_unmixed();
        if (is_inject()) {
            build_inject();
        } else {
            build_logits(build_layers(build_inp_tokens()));
        }
    }
};

// The layer family is tested before the variant, so the variant switch is reached just for family
// 0. The caller receives a raw pointer and owns the graph.
llm_graph_context * rodiv_model_dflash::build_arch_graph(const llm_graph_params & params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_DEFAULT:
        case LLM_GRAPH_TYPE_DECODER:
            if (layer_family == 3) {
                return rodiv_model_dflash_new_graph_mistral_large4(params);
            }
            if (layer_family == 1) {
                return rodiv_model_dflash_new_graph_dsv4(params);
            }
            if (layer_family == 2) {
                return rodiv_model_dflash_new_graph_dsv41(params);
            }
            switch (variant) {
                case RODIV_DFLASH_PLAIN:   return std::make_unique<graph_dflash>(params).release();
                case RODIV_DFLASH_DFLASH2: return rodiv_model_dflash_new_graph_dflash2(params);
                case RODIV_DFLASH_DSPARK:  return rodiv_model_dflash_new_graph_dspark(params);
                case RODIV_DFLASH_VEVEDIRO: return rodiv_model_dflash_new_graph_vevediro(params);
                default:                   RODIV_GRAPH_CHECK_AS(false, "invalid DFlash variant");
            }
            break;
        // The projection uses fc and hidden_norm alone, which load_arch_tensors requests for every
        // draft, so one graph serves the families and variants alike.
        case LLM_GRAPH_TYPE_ENCODER:
            return std::make_unique<graph<true>>(params).release();
        default:
            break;
    }
    RODIV_GRAPH_CHECK_AS(false, "invalid graph type");
    return nullptr;
}
