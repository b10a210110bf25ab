// The model saver: a loaded (or trained) model back to a GGUF file.
//
// Keys are written in one fixed order, each holding the hyper-parameter
// read from the same key; per-layer values collapse to one scalar when
// every layer agrees. Tensors go in a fixed order too: the token table
// (unless the head reuses it), the model-level tensors, then every layer's
// slots; an object reached twice is written once. A model whose contents the
// file cannot hold is refused with a message rather than written wrong.
#include "rodiv-model-saver.h"

#include "atomic_write.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"
#include "rodiv-vocab.h"
#include "rodiv.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>

// Builds a GGUF context in memory from a loaded model and then writes it to disk in one go. The
// constructor settles whether the model can be saved at all and whether its NextN blocks are left
// out (trunk_only), a choice that the later steps read for block counts and array lengths.
// add_kv_from_model then fills in the keys through the add_kv overloads, add_tensors_from_model
// registers the tensors, and save writes the finished context out. rodiv_model_save_to_file runs
// these steps in that order and turns exceptions into a logged message and a false result.
rodiv_model_saver::rodiv_model_saver(const rodiv_model & model) :
    ctx(nullptr), model(model), llm_kv_name(model.arch) {
    if (!rodiv_arch_supports_save(model.arch)) {
        throw std::runtime_error(format("saving a model of architecture '%s' is not supported",
                                        llm_arch_name(model.arch)));
    }
    // Classes that keep values of their file outside the hyper-parameters
    // and the tensor list: their saved file would not load, or would load
    // as another model.
    static const std::map<llm_arch, const char *> k_unfaithful = {
        { LLM_ARCH_HY_V4_FLASH, "its class reads keys the loaded model does not keep" },
        { LLM_ARCH_QWEN4EXP, "its class reads keys the loaded model does not keep" },
        { LLM_ARCH_ZEZIR16, "its class reads keys the loaded model does not keep" },
        { LLM_ARCH_GRANITESWITCH, "its class reads keys the loaded model does not keep" },
        { LLM_ARCH_INKLING2, "its class reads keys the loaded model does not keep" },
        { LLM_ARCH_NANBEIGE, "its looped layers are not the blocks of its file" },
        { LLM_ARCH_DEEPSEEK41, "its class keeps tensors the model's tensor list does not name" },
    };
    // An architecture missing from the map passes; one that is present is refused with its own
    // reason, which ends up in the message the caller logs.
    if (const auto it = k_unfaithful.find(model.arch); it != k_unfaithful.end()) {
        throw std::runtime_error(format("saving a model of architecture '%s' is not supported: %s",
                                        llm_arch_name(model.arch), it->second));
    }
    // A file declares every block of the model; a load that kept only some
    // of them would be saved as a file that does not load.
    const rodiv_model_params & p       = model.params;
    // The count is made signed so that it compares cleanly with layer_start and layer_end. It is
    // also the index of the first NextN block, because block numbering starts at 0 and the trunk
    // comes first.
    const int                  n_layer = int(model.hparams.n_layer());
    // A layer_end of 0 or less means no upper limit. With 32 layers, an end of 16 is refused,
    // while 0, 32 or 40 count as whole; a start of 4 is refused whatever the end. The two stage
    // flags are tested as well, so a full layer range alone is not enough.
    if (p.layer_start > 0 || (0 < p.layer_end && p.layer_end < n_layer) || !p.is_first_stage || !p.is_last_stage) {
        throw std::runtime_error(format("the model was loaded as a stage (layers %d to %d of %d%s%s), not whole",
                                        std::max(p.layer_start, 0), p.layer_end > 0 ? p.layer_end : n_layer, n_layer,
                                        p.is_first_stage ? "" : ", not the first stage",
                                        p.is_last_stage ? "" : ", not the last stage"));
    }
    if (model.hparams.n_layer_nextn > 0) {
        // The closing dot matters: for a trunk of 3 layers the prefix is "blk.3.", which does not
        // match "blk.30.weight" or other names of block 30.
        const std::string first = "blk." + std::to_string(n_layer) + ".";
        bool              held  = false;
        for (const auto & [name, t] : model.tensor_map) {
            held = held || name.compare(0, first.size(), first) == 0;
        }
        // This test has to come before the one on held. When the load was told to skip the NextN
        // blocks, their absence says nothing about the architecture, so the model is refused
        // instead of being cut down to its trunk.
        if (!p.load_nextn) {
            throw std::runtime_error(format("the model was loaded without its %u NextN blocks (load_nextn)",
                                            model.hparams.n_layer_nextn));
        }
        // A class without a graph for its NextN blocks reads none of their
        // tensors: a file that declared the blocks would ask for tensors it
        // does not hold, so the file is the trunk the model is.
        if (!held) {
            // From here on the file describes a model without NextN blocks. The block count, the
            // NextN count and the per-layer array lengths all follow this flag and must keep
            // agreeing with one another.
            trunk_only = true;
            RODIV_LOG_WARN("%s: a model of architecture '%s' keeps none of its %u NextN blocks; the file holds its %d "
                           "layers without them\n",
                           "rodiv_model_save_to_file", llm_arch_name(model.arch), model.hparams.n_layer_nextn, n_layer);
        }
    }
    // The context is created after every refusal above. A constructor that throws never gets its
    // destructor run, so a context made earlier would leak on each refused model.
    ctx = gguf_init_empty();
    if (!ctx) {
        throw std::runtime_error("failed to create the GGUF context of the saved model");
    }
}

// A fully constructed saver holds a non-null context, as the constructor throws otherwise, and
// this is where it is released, whether or not save was called.
rodiv_model_saver::~rodiv_model_saver() { gguf_free(ctx); }

// The C++ type of the argument picks the overload and with it the type stored in the file.
// Changing a hyper-parameter from uint32_t to int32_t, or passing a plain 0 where 0u stood,
// therefore changes the file format without any error here.
void rodiv_model_saver::add_kv(llm_kv key, uint32_t value) { gguf_set_val_u32(ctx, llm_kv_name(key).c_str(), value); }
void rodiv_model_saver::add_kv(llm_kv key, int32_t value) { gguf_set_val_i32(ctx, llm_kv_name(key).c_str(), value); }
void rodiv_model_saver::add_kv(llm_kv key, uint64_t value) { gguf_set_val_u64(ctx, llm_kv_name(key).c_str(), value); }
void rodiv_model_saver::add_kv(llm_kv key, float value) { gguf_set_val_f32(ctx, llm_kv_name(key).c_str(), value); }
void rodiv_model_saver::add_kv(llm_kv key, bool value) { gguf_set_val_bool(ctx, llm_kv_name(key).c_str(), value); }
void rodiv_model_saver::add_kv(llm_kv key, const char * value) { gguf_set_val_str(ctx, llm_kv_name(key).c_str(), value); }

// GGUF takes an array of C strings, so this collects pointers into the caller's strings. They stay
// valid only while value is left unchanged, which holds for the length of the call. An empty list
// still reaches the GGUF call, unlike the numeric lists in add_values.
void rodiv_model_saver::add_kv(llm_kv key, const std::vector<std::string> & value) {
    std::vector<const char *> p;
    p.reserve(value.size());
    for (const std::string & s : value) {
        p.push_back(s.c_str());
    }
    gguf_set_arr_str(ctx, llm_kv_name(key).c_str(), p.data(), p.size());
}

// An empty string writes no key at all, so a reader sees the key as absent and not as present but
// blank.
void rodiv_model_saver::add_kv(llm_kv key, const std::string & value, bool per_layer) {
    (void) per_layer;  // strings are never per layer
    if (!value.empty()) {
        add_kv(key, value.c_str());
    }
}

// Shared body of the numeric list overloads. It decides how many values count, then writes one
// scalar or an array. The data goes to GGUF as raw memory, so t must be the GGUF type that matches
// T; nothing here checks that pairing.
template <typename T>
void rodiv_model_saver::add_values(llm_kv key, const T * v, size_t n_container, bool per_layer, gguf_type t) {
    // Some classes read their per-layer arrays over every block, the NextN
    // ones included (the indexer types excepted).
    const bool all_blocks = (model.arch == LLM_ARCH_BAILINGMOE3 || model.arch == LLM_ARCH_GLM5_NEXT ||
                             model.arch == LLM_ARCH_NEMOTRON_H_MOE) &&
                            key != LLM_KV_ATTENTION_INDEXER_TYPES;
    // A per-layer list is cut to the layers in use, since its container may be far longer: a
    // 512-entry array for a 40-layer model gives 40 values. A list that is not per layer is taken
    // whole.
    const size_t n = per_layer ? size_t(all_blocks && !trunk_only ? model.hparams.n_layer_all : model.hparams.n_layer())
                               : n_container;
    // Without this check the comparison loop and the array write below would read past the end of
    // the container, for example with 600 layers and 512 stored values.
    if (n > n_container) {
        throw std::runtime_error(format("%s: %zu per-layer values do not fit the %zu stored",
                                        llm_kv_name(key).c_str(), n, n_container));
    }
    // An empty list leaves its key out of the file. The return also protects the read of v[0]
    // further down.
    if (n == 0) {
        return;
    }
    // Three layers holding 4, 4, 4 become the single value 4, while 4, 4, 8 stay an array of
    // three. The key's type in the file thus depends on the values, so a reader has to accept both
    // forms.
    if (per_layer) {
        bool same = true;
        for (size_t i = 1; i < n && same; ++i) {
            same = v[i] == v[0];  // a NaN is unequal to everything: an array
        }
        // Comparing v[0] with itself catches a NaN when there is just one layer, as the loop above
        // then never runs and same is still true.
        if (same && v[0] == v[0]) {
            // The scalar keeps the element type of the list: floats that agree on 0.5 are stored
            // as 0.5, and signed values that agree on -1 stay -1. The last branch, which converts
            // to uint32_t, is left for the unsigned 32-bit lists.
            if constexpr (std::is_same_v<T, float>) {
                add_kv(key, v[0]);
            } else if constexpr (std::is_same_v<T, int32_t>) {
                add_kv(key, v[0]);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                add_kv(key, v[0]);
            } else {
                add_kv(key, uint32_t(v[0]));
            }
            return;
        }
    }
    gguf_set_arr_data(ctx, llm_kv_name(key).c_str(), t, v, n);
}

void rodiv_model_saver::add_kv(llm_kv key, const std::array<uint32_t, 512> & value, bool per_layer) {
    add_values(key, value.data(), value.size(), per_layer, GGUF_TYPE_UINT32);
}
void rodiv_model_saver::add_kv(llm_kv key, const std::vector<float> & value, bool per_layer) {
    add_values(key, value.data(), value.size(), per_layer, GGUF_TYPE_FLOAT32);
}
void rodiv_model_saver::add_kv(llm_kv key, const std::vector<int32_t> & value, bool per_layer) {
    add_values(key, value.data(), value.size(), per_layer, GGUF_TYPE_INT32);
}
void rodiv_model_saver::add_kv(llm_kv key, const std::vector<uint32_t> & value, bool per_layer) {
    add_values(key, value.data(), value.size(), per_layer, GGUF_TYPE_UINT32);
}
void rodiv_model_saver::add_kv(llm_kv key, const std::vector<uint64_t> & value, bool per_layer) {
    add_values(key, value.data(), value.size(), per_layer, GGUF_TYPE_UINT64);
}

// Null slots are ignored, so callers can pass optional tensors untested. Names must be unique
// within the file: a second tensor under a used name is an error, except for the three rope
// tables, where the first one stands for all.
void rodiv_model_saver::add_tensor(const dade_tensor * tensor) {
    if (!tensor) {
        return;
    }
    const char * name = dade_get_name(tensor);
    if (gguf_find_tensor(ctx, name) >= 0) {
        // several layers point at these
        if (strcmp(name, "rope_freqs.weight") == 0 || strcmp(name, "rope_factors_long.weight") == 0 ||
            strcmp(name, "rope_factors_short.weight") == 0) {
            return;
        }
        throw std::runtime_error(format("the model holds two tensors named '%s': a GGUF file cannot", name));
    }
    gguf_add_tensor(ctx, tensor);
}

namespace {

// The token type a file stores for a token attribute (exact values only).
int32_t token_type_of(rodiv_token_attr a) {
    // The switch works on the integer value because attributes can be combined as flags. A
    // combination equals none of the listed values and is stored as 0.
    switch (int(a)) {
        case RODIV_TOKEN_ATTR_UNKNOWN:      return 2;
        case RODIV_TOKEN_ATTR_UNUSED:       return 5;
        case RODIV_TOKEN_ATTR_NORMAL:       return 1;
        case RODIV_TOKEN_ATTR_CONTROL:      return 3;
        case RODIV_TOKEN_ATTR_USER_DEFINED: return 4;
        case RODIV_TOKEN_ATTR_BYTE:         return 6;
        default:                            return 0;
    }
}

// Copies the first n entries of a fixed array. A count beyond the array is reduced to its size, so
// 600 asked of 512 gives 512, whereas add_values throws in the same situation.
template <typename T, size_t N> std::vector<T> to_vec(const std::array<T, N> & a, size_t n = N) {
    return std::vector<T>(a.begin(), a.begin() + std::min(n, N));
}

} // namespace

// Fills the context with every key. The vocabulary is gathered and checked first, then come the
// general, architecture and tokenizer keys, and the model class adds its own at the end. It must
// run on a freshly built saver, before save.
void rodiv_model_saver::add_kv_from_model() {
    const rodiv_hparams & hp    = model.hparams;
    const rodiv_vocab &   vocab = model.vocab;
    const std::string     an    = model.arch_name();
    // The number of blocks the file declares. It must match the tensors written later, which is
    // why a trunk-only file counts the trunk layers alone.
    const uint32_t        n_all = trunk_only ? hp.n_layer() : hp.n_layer_all;

    // the vocabulary lists, before anything is written
    const uint32_t           n_tokens = vocab.get_type() == RODIV_VOCAB_TYPE_NONE ? 0 : vocab.n_tokens();
    // The three lists run in parallel, with the token id as the shared index, so they have to keep
    // the same length and order. A model without a vocabulary gets three empty lists.
    std::vector<std::string> tokens(n_tokens);
    std::vector<float>       scores(n_tokens);
    std::vector<int32_t>     types(n_tokens);
    for (uint32_t i = 0; i < n_tokens; ++i) {
        const auto & td = vocab.get_token_data(rodiv_token(i));
        tokens[i]       = td.text;
        scores[i]       = td.score;
        types[i]        = token_type_of(td.attr);
    }
    // A saved file without this map would tokenize text differently from the loaded model, so the
    // save stops here, before the first key is set.
    if (!vocab.get_precompiled_charsmap().empty()) {
        throw std::runtime_error("the vocabulary's precompiled character map has no key in a saved file: the model "
                                 "cannot be saved");
    }

    gguf_set_val_str(ctx, "general.architecture", an.c_str());
    add_kv(LLM_KV_GENERAL_NAME, model.name);
    if (!model.prec_policy.names.empty()) {
        std::vector<std::string> names(model.prec_policy.names.begin(), model.prec_policy.names.end());
        add_kv(LLM_KV_GENERAL_TENSOR_EXTRA_NAME, names);
        // One byte per name, paired with the names by position. Bytes are used because GGUF needs
        // a plain memory block, and std::vector<bool> packs its bits and offers no data() pointer.
        std::vector<uint8_t> flags(names.size(), 0);  // every kept entry accumulates at the stored precision
        gguf_set_arr_data(ctx, llm_kv_name(LLM_KV_GENERAL_TENSOR_EXTRA_PREC_A4).c_str(), GGUF_TYPE_BOOL, flags.data(),
                          flags.size());
    }
    // When the hyper-parameters carry no vocabulary size, the size of the tokenizer's list is used
    // in its place.
    add_kv(LLM_KV_VOCAB_SIZE, hp.n_vocab != 0 ? hp.n_vocab : vocab.n_tokens());
    add_kv(LLM_KV_CONTEXT_LENGTH, hp.n_ctx_train);
    add_kv(LLM_KV_EMBEDDING_LENGTH, hp.n_embd);
    if (hp.n_embd_out != 0) {
        add_kv(LLM_KV_EMBEDDING_LENGTH_OUT, hp.n_embd_out);
    }
    if (hp.n_embd_per_layer != 0) {
        add_kv(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_per_layer);
    }
    add_kv(LLM_KV_BLOCK_COUNT, n_all);
    add_kv(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    add_kv(LLM_KV_FEED_FORWARD_LENGTH, hp.n_ff_arr, true);
    add_kv(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, true);
    add_kv(LLM_KV_EXPERT_LATENT_LENGTH, hp.expert_latent_length);
    add_kv(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    add_kv(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    add_kv(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hp.n_ff_chexp);
    add_kv(LLM_KV_SWIGLU_CLAMP_EXP, to_vec(hp.swiglu_clamp_exp, n_all));
    add_kv(LLM_KV_SWIGLU_CLAMP_SHEXP, to_vec(hp.swiglu_clamp_shexp, n_all));
    add_kv(LLM_KV_USE_PARALLEL_RESIDUAL, hp.use_parallel_residual);
    add_kv(LLM_KV_EXPERT_COUNT, hp.n_expert);
    add_kv(LLM_KV_EXPERT_USED_COUNT, hp.n_expert_used(0));
    add_kv(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    add_kv(LLM_KV_EXPERT_GROUP_COUNT, hp.n_expert_groups);
    add_kv(LLM_KV_EXPERT_GROUP_USED_COUNT, hp.n_group_used);
    add_kv(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    add_kv(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    add_kv(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    add_kv(LLM_KV_EXPERT_GROUP_SCALE, hp.expert_group_scale);
    add_kv(LLM_KV_EXPERTS_PER_GROUP, hp.n_group_experts);
    add_kv(LLM_KV_MOE_EVERY_N_LAYERS, hp.moe_every_n_layers);
    // Paired with the block count above. With 32 trunk layers and one NextN block the file says 33
    // blocks and 1 NextN; for a trunk-only file it says 32 and 0. Changing one without the other
    // would make a reader look for the wrong blocks.
    add_kv(LLM_KV_NEXTN_PREDICT_LAYERS, trunk_only ? 0u : hp.n_layer_nextn);
    add_kv(LLM_KV_N_DEEPSTACK_LAYERS, hp.n_deepstack_layers);
    add_kv(LLM_KV_DEEPSTACK_MAPPING, to_vec(hp.deepstack_mapping_arr));
    add_kv(LLM_KV_POOLING_TYPE, uint32_t(hp.pooling_type));
    add_kv(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    add_kv(LLM_KV_DECODER_START_TOKEN_ID, hp.dec_start_token_id);
    add_kv(LLM_KV_DECODER_BLOCK_COUNT, hp.dec_n_layer);
    add_kv(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping);
    add_kv(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hp.f_router_logit_softcapping);
    add_kv(LLM_KV_ROUTER_HIDDEN_SIZE, hp.router_hidden_size);
    add_kv(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping);
    add_kv(LLM_KV_SWIN_NORM, hp.swin_norm);
    add_kv(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers);
    add_kv(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
    add_kv(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
    add_kv(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
    add_kv(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale);
    add_kv(LLM_KV_HRM_LAYERS_PER_STACK, hp.n_hrm_layers_per_stack);
    add_kv(LLM_KV_HRM_H_CYCLES, hp.n_hrm_h_cycles);
    add_kv(LLM_KV_HRM_L_CYCLES, hp.n_hrm_l_cycles);
    add_kv(LLM_KV_HRM_PREFIX_LM, hp.hrm_prefix_lm);
    add_kv(LLM_KV_METIS_PASS_COUNT, hp.metis_pass_count);
    add_kv(LLM_KV_METIS_MEMORY_LENGTH, hp.metis_memory_length);
    add_kv(LLM_KV_METIS_ROUTE_LENGTH, hp.metis_route_length);
    add_kv(LLM_KV_METIS_CONTINUATION_LOGIT_LIMIT, hp.metis_continuation_logit_limit);
    // Written as a negated equality so that a NaN in the first entry also counts as a value and is
    // saved; a plain zero leaves the key out.
    if (!(hp.final_logit_sigmoid_capping[0] == 0.0f)) {
        add_kv(LLM_KV_FINAL_LOGIT_SIGMOID_CAPPING, to_vec(hp.final_logit_sigmoid_capping));
    }
    add_kv(LLM_KV_MUDD_FEED_FORWARD_LENGTH, hp.mudd_ff_length);
    add_kv(LLM_KV_MUDD_TAP_COUNT, hp.mudd_tap_count);
    if (hp.mudd_tap_count != 0) {
        // The indices form one flat list with mudd_tap_count entries for each trunk layer: 4
        // layers with 3 taps give 12 entries.
        add_kv(LLM_KV_MUDD_TAP_INDICES, to_vec(hp.mudd_tap_indices, size_t(hp.n_layer()) * hp.mudd_tap_count));
    }
    add_kv(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count);
    add_kv(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hp.n_moe_layer_step);
    add_kv(LLM_KV_ATTENTION_HEAD_COUNT, hp.n_head_arr, true);
    add_kv(LLM_KV_ATTENTION_HEAD_COUNT_KV, hp.n_head_kv_arr, true);
    add_kv(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hp.f_max_alibi_bias);
    add_kv(LLM_KV_ATTENTION_CLAMP_KQV, hp.f_clamp_kqv);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v);
    add_kv(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    add_kv(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    add_kv(LLM_KV_POST_NORM_EPSILON, hp.f_norm_post_eps);
    add_kv(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hp.f_norm_group_eps);
    add_kv(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hp.n_norm_groups);
    add_kv(LLM_KV_ATTENTION_VALUE_EXPERT_COUNT, hp.n_value_expert);
    add_kv(LLM_KV_ATTENTION_VALUE_EXPERT_USED_COUNT, hp.n_value_expert_used);
    add_kv(LLM_KV_ATTENTION_CAUSAL, hp.causal_attn);
    add_kv(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    add_kv(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    add_kv(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
    add_kv(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
    add_kv(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
    add_kv(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate);
    add_kv(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hp.n_rel_attn_bkts);
    add_kv(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, true);
    add_kv(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // The per-layer window pattern is written only for a model that has a window type; the window
    // size itself is written above in either case.
    if (hp.swa_type != RODIV_SWA_TYPE_NONE) {
        add_kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, to_vec(hp.swa_layers, n_all));
    }
    add_kv(LLM_KV_ATTENTION_SCALE, hp.f_attention_scale);
    add_kv(LLM_KV_ATTENTION_XSA_EPSILON, hp.f_xsa_eps);
    add_kv(LLM_KV_ATTENTION_OUTPUT_SCALE, hp.f_attn_output_scale);
    add_kv(LLM_KV_ATTENTION_VALUE_SCALE, hp.f_attn_value_scale);
    add_kv(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length);
    add_kv(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hp.n_embd_head_k_swa);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hp.n_embd_head_v_swa);
    add_kv(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hp.key_length_mla_swa);
    add_kv(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hp.value_length_mla_swa);
    add_kv(LLM_KV_ATTENTION_KV_LORA_RANK_SWA, hp.n_lora_kv_swa);
    add_kv(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    add_kv(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    add_kv(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    add_kv(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hp.indexer_block_size);
    add_kv(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    add_kv(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail);
    add_kv(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hp.indexer_local_blocks);
    add_kv(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, true);
    // The file stores how many layers at the end share a cache, not where the sharing begins: 30
    // blocks with a start of 20 give 10. The subtraction is done in 64-bit signed arithmetic, and
    // a negative start means that this scheme is not in use.
    if (hp.n_layer_kv_from_start >= 0) {
        add_kv(LLM_KV_ATTENTION_SHARED_KV_LAYERS, uint32_t(int64_t(n_all) - hp.n_layer_kv_from_start));
    } else {
        // A map in which each layer is its own source says nothing, so it is left out. One layer
        // that points elsewhere is enough for the whole map to be written.
        bool mapped = false;
        for (uint32_t il = 0; il < hp.n_layer() && !mapped; ++il) {
            mapped = hp.kv_source_arr[il] != il;
        }
        if (mapped) {
            add_kv(LLM_KV_ATTENTION_KV_SOURCE_MAP, hp.kv_source_arr, true);
        }
    }
    add_kv(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, true);
    // These six keys belong together and depend on a non-zero length; a model without it gets none
    // of them.
    if (hp.attn_rel_length != 0) {
        add_kv(LLM_KV_ATTENTION_RELATIVE_LENGTH, hp.attn_rel_length);
        add_kv(LLM_KV_ATTENTION_RELATIVE_EXTENT, hp.attn_rel_extent);
        add_kv(LLM_KV_ATTENTION_QK_CLIP, hp.attn_qk_clip);
        add_kv(LLM_KV_ATTENTION_RELATIVE_CLIP, hp.attn_rel_clip);
        add_kv(LLM_KV_ATTENTION_LOG_SCALE_FLOOR, hp.attn_log_scale_floor);
        add_kv(LLM_KV_ATTENTION_LOG_SCALE_ALPHA, hp.attn_log_scale_alpha);
    }
    add_kv(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    add_kv(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hp.dsv4_o_lora_rank);
    add_kv(LLM_KV_ATTENTION_PASS_LORA_RANK, hp.n_lora_pass);
    add_kv(LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, hp.compress_rope_freq_base);
    // The first branch cuts the ratios to n_all entries itself, while the second hands over the
    // full 512-entry array and lets add_values cut it and, if all layers agree, reduce it to one
    // scalar.
    if (an == "deepseek4" || (an != "xing4_0" && hp.dsv4_hc_mult != 0)) {
        add_kv(LLM_KV_ATTENTION_COMPRESS_RATIOS, to_vec(hp.dsv4_compress_ratios, n_all));
    } else {
        add_kv(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.dsv4_compress_ratios, true);
    }
    add_kv(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    add_kv(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    add_kv(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    add_kv(LLM_KV_HYPER_CONNECTION_MAGNITUDE, hp.hc_magnitude);
    add_kv(LLM_KV_HASH_LAYER_COUNT, hp.dsv4_hash_layer_count);
    if (an == "deepseek41") {
        // Turns source maps into lists of the layers that are their own source. A map of 0, 0, 2,
        // 2 gives the list 0, 2. The indexer map is signed, so a negative entry matches no layer
        // and adds nothing.
        std::vector<uint32_t> kv_src, idx_src;
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            if (hp.dsv41_kv_src[il] == il) {
                kv_src.push_back(il);
            }
            if (hp.dsv41_idx_src[il] == int32_t(il)) {
                idx_src.push_back(il);
            }
        }
        // Calls GGUF directly, so an empty list is still passed on; add_values would return
        // without setting the key.
        gguf_set_arr_data(ctx, llm_kv_name(LLM_KV_ATTENTION_KV_SOURCE_LAYERS).c_str(), GGUF_TYPE_UINT32,
                          kv_src.data(), kv_src.size());
        gguf_set_arr_data(ctx, llm_kv_name(LLM_KV_ATTENTION_INDEXER_SOURCE_LAYERS).c_str(), GGUF_TYPE_UINT32,
                          idx_src.data(), idx_src.size());
        if (hp.dsv41_cand_src >= 0) {
            add_kv(LLM_KV_ATTENTION_INDEXER_CANDIDATE_SOURCE_LAYER, hp.dsv41_cand_src);
            add_kv(LLM_KV_ATTENTION_INDEXER_CANDIDATE_TOP_K_BLOCKS, hp.dsv41_cand_top_blocks);
            add_kv(LLM_KV_ATTENTION_INDEXER_CANDIDATE_BLOCK_SIZE, hp.dsv41_cand_block_size);
        }
    }
    if ((an == "deepseek41" || an == "hy_v4_flash") && hp.ple_conv) {
        add_kv(LLM_KV_ENGRAM_PAD_TOKEN_ID, hp.engram_pad_token_id);
        add_kv(LLM_KV_ENGRAM_TOKEN_MAP, model.engram_token_map);
    }
    if (hp.ple_conv) {
        // The flags per block become a list of block indices: 0, 1, 0, 1 is stored as 1, 3.
        std::vector<uint32_t> layers;
        for (uint32_t il = 0; il < n_all; ++il) {
            if (hp.ple_layers[il]) {
                layers.push_back(il);
            }
        }
        gguf_set_arr_data(ctx, llm_kv_name(LLM_KV_PLE_LAYERS).c_str(), GGUF_TYPE_UINT32, layers.data(), layers.size());
        add_kv(LLM_KV_PLE_NGRAM_SIZE, hp.ple_ngram_size);
        add_kv(LLM_KV_PLE_HEADS_PER_NGRAM, hp.ple_heads_per_ngram);
        add_kv(LLM_KV_PLE_CONV_KERNEL, hp.ple_conv_kernel);
        add_kv(LLM_KV_PLE_EOS_TOKEN_ID, hp.ple_eos_token_id);
        // The key may already have been set near the top. It is taken out and set again so that it
        // sits among the keys of this group, and here it is written even when its value is zero.
        gguf_remove_key(ctx, llm_kv_name(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT).c_str());
        add_kv(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.n_embd_per_layer);
        add_kv(LLM_KV_PLE_LAYER_MULTIPLIERS, to_vec(hp.ple_multipliers));
        std::vector<uint64_t> offs, sizes;
        // Offsets and sizes are read with one index, so ple_head_sizes needs at least as many
        // entries as ple_head_offsets.
        for (size_t i = 0; i < hp.ple_head_offsets.size(); ++i) {
            // Going through uint32_t first keeps a value with its top bit set from being
            // sign-extended: a 32-bit -1 would become 4294967295 and not the largest 64-bit
            // number.
            offs.push_back(uint64_t(uint32_t(hp.ple_head_offsets[i])));
            sizes.push_back(uint64_t(uint32_t(hp.ple_head_sizes[i])));
        }
        add_kv(LLM_KV_PLE_HEAD_OFFSETS, offs);
        add_kv(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes);
    }
    add_kv(LLM_KV_ROPE_DIMENSION_COUNT, hp.n_rot);
    add_kv(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa);
    add_kv(LLM_KV_ROPE_DIMENSION_SECTIONS, to_vec(hp.rope_sections));
    // Wrapping the name in std::string selects the overload that skips empty strings; the one for
    // C strings would write an empty value.
    add_kv(LLM_KV_ROPE_SECTION_ORDER, std::string(rodiv_rope_section_order_name(hp.rope_section_order)));
    add_kv(LLM_KV_ROPE_FREQ_BASE, hp.rope_freq_base_train);
    add_kv(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    add_kv(LLM_KV_ROPE_SCALING_TYPE, std::string(rodiv_rope_scaling_type_name(hp.rope_scaling_type_train)));
    // The model keeps a frequency scale, the file its inverse: 0.25 is stored as 4. A scale of
    // exactly 1, meaning no scaling, is stored as 0 and not as 1.
    add_kv(LLM_KV_ROPE_SCALING_FACTOR, hp.rope_freq_scale_train == 1.0f ? 0.0f : 1.0f / hp.rope_freq_scale_train);
    add_kv(LLM_KV_ROPE_SCALING_ATTN_FACTOR, hp.rope_attn_factor);
    add_kv(LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, hp.n_ctx_orig_yarn);
    add_kv(LLM_KV_ROPE_SCALING_FINETUNED, hp.rope_finetuned);
    add_kv(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hp.rope_yarn_log_mul);
    add_kv(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hp.yarn_ext_factor);
    add_kv(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hp.yarn_attn_factor);
    add_kv(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast);
    add_kv(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow);
    add_kv(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    add_kv(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    add_kv(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    add_kv(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    add_kv(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    add_kv(LLM_KV_SSM_DT_B_C_RMS, hp.ssm_dt_b_c_rms);
    add_kv(LLM_KV_SSM_NORM_EPSILON, hp.f_ssm_norm_eps);
    add_kv(LLM_KV_KDA_HEAD_DIM, hp.kda_head_dim);
    add_kv(LLM_KV_KDA_SAFE_GATE, hp.kda_safe_gate);
    add_kv(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound);
    add_kv(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);

    add_kv(LLM_KV_TOKENIZER_MODEL, vocab.get_tokenizer_model());
    add_kv(LLM_KV_TOKENIZER_PRE, vocab.get_tokenizer_pre());
    add_kv(LLM_KV_TOKENIZER_TOKENS, tokens);
    add_kv(LLM_KV_TOKENIZER_TOKEN_TYPE, types);
    add_kv(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, vocab.n_token_types());
    add_kv(LLM_KV_TOKENIZER_SCORES, scores);
    add_kv(LLM_KV_TOKENIZER_MERGES, vocab.get_bpe_merges());
    // Special tokens are optional. A null id is left out, because converting it to unsigned would
    // make it look like a real token id in the file.
    auto add_id = [&](llm_kv key, rodiv_token id) {
        if (id != RODIV_TOKEN_NULL) {
            add_kv(key, uint32_t(id));
        }
    };
    add_id(LLM_KV_TOKENIZER_BOS_TOKEN_ID, vocab.token_bos());
    add_id(LLM_KV_TOKENIZER_EOS_TOKEN_ID, vocab.token_eos());
    add_id(LLM_KV_TOKENIZER_EOT_TOKEN_ID, vocab.token_eot());
    add_id(LLM_KV_TOKENIZER_EOM_TOKEN_ID, vocab.token_eom());
    add_id(LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, vocab.token_unk());
    add_id(LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, vocab.token_sep());
    add_id(LLM_KV_TOKENIZER_PADDING_TOKEN_ID, vocab.token_pad());
    add_kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN, vocab.get_add_bos());
    add_kv(LLM_KV_TOKENIZER_ADD_EOS_TOKEN, vocab.get_add_eos());
    add_kv(LLM_KV_TOKENIZER_ADD_SEP_TOKEN, vocab.get_add_sep());
    add_kv(LLM_KV_TOKENIZER_ADD_SPACE_PREFIX, vocab.get_add_space_prefix());
    add_kv(LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES, vocab.get_remove_extra_whitespaces());
    add_kv(LLM_KV_TOKENIZER_CLEAN_SPACES, vocab.get_clean_spaces());
    add_id(LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, vocab.token_fim_pre());
    add_id(LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, vocab.token_fim_suf());
    add_id(LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, vocab.token_fim_mid());
    add_id(LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, vocab.token_fim_pad());
    add_id(LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, vocab.token_fim_rep());
    add_id(LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, vocab.token_fim_sep());

    add_kv(LLM_KV_POSNET_EMBEDDING_LENGTH, hp.posnet.n_embd);
    add_kv(LLM_KV_POSNET_BLOCK_COUNT, hp.posnet.n_layer);
    add_kv(LLM_KV_CONVNEXT_EMBEDDING_LENGTH, hp.convnext.n_embd);
    add_kv(LLM_KV_CONVNEXT_BLOCK_COUNT, hp.convnext.n_layer);
    add_kv(LLM_KV_CLASSIFIER_OUTPUT_LABELS, model.classifier_labels);
    add_kv(LLM_KV_SHORTCONV_L_CACHE, hp.n_shortconv_l_cache);
    add_kv(LLM_KV_ATTN_RES_BLOCK_SIZE, hp.attn_res_block_size);
    add_kv(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    add_kv(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    add_kv(LLM_KV_DENSE_2_FEAT_IN, hp.dense_2_feat_in);
    add_kv(LLM_KV_DENSE_2_FEAT_OUT, hp.dense_2_feat_out);
    add_kv(LLM_KV_DENSE_3_FEAT_IN, hp.dense_3_feat_in);
    add_kv(LLM_KV_DENSE_3_FEAT_OUT, hp.dense_3_feat_out);
    // the class's own values last
    model.save_arch_kv(*this);
}

// Registers the tensors in file order. Named model-level tensors come first, then those the map
// alone knows, then the layers block by block, and last any block tensors still left over.
void rodiv_model_saver::add_tensors_from_model() {
    std::set<const dade_tensor *> added;
    auto add = [&](const dade_tensor * t) {
        // The set recognises an object that is reached by several paths and drops the repeats
        // quietly. Two different objects with one name both get through to add_tensor, which
        // decides whether that is an error.
        if (t && added.insert(t).second) {
            add_tensor(t);
        }
    };
    // tensors the fixed order does not name (a family's own records) follow
    // in creation order, once per name
    auto add_rest = [&](bool layers) {
        for (const auto & [name, t] : model.tensor_map) {
            const bool is_layer = name.compare(0, 4, "blk.") == 0;
            // Unlike add, this also skips a different object whose name is already in the file, so
            // a leftover entry under a used name does not make the save fail.
            if (is_layer == layers && !added.count(t) && gguf_find_tensor(ctx, name.c_str()) < 0) {
                add(t);
            }
        }
    };
    // When the output head carries the token table's name, the table is skipped here and the head
    // is written under that name in the list below. Adding both could put the same name in twice
    // and make add_tensor throw.
    if (model.output && model.tok_embd && strcmp(dade_get_name(model.output), dade_get_name(model.tok_embd)) != 0) {
        add(model.tok_embd);
    }
    for (const dade_tensor * t : { model.type_embd, model.pos_embd, model.tok_norm, model.tok_norm_b, model.output_norm,
                                   model.output_norm_b, model.output, model.output_b, model.output_s,
                                   model.output_in_s, model.per_layer_tok_embd, model.per_layer_tok_embd_scale,
                                   model.value_embd, model.dense_2_out_layers, model.dense_2_out_layers_b,
                                   model.dense_3_out_layers }) {
        add(t);
    }
    // Without a separate head the token table has not been added yet, so it goes in now, after the
    // other model-level tensors.
    if (!model.output && model.tok_embd) {
        add(model.tok_embd);
    }
    add_rest(false);
    static_assert(sizeof(rodiv_layer) % sizeof(dade_tensor *) == 0, "a layer record holds tensor slots only");
    for (size_t il = 0; il < model.layers.size(); ++il) {
        // Reads the layer record as a plain array of tensor pointers, so a new slot is saved
        // without any change here, in the order of declaration. Every field of rodiv_layer must
        // therefore be a tensor pointer; a field of another kind would be passed to add as if it
        // were one.
        const auto * slots = reinterpret_cast<dade_tensor * const *>(&model.layers[il]);
        for (size_t i = 0; i < sizeof(rodiv_layer) / sizeof(dade_tensor *); ++i) {
            add(slots[i]);
        }
        // the layer's tensors a family keeps in records of its own
        const std::string prefix = "blk." + std::to_string(il) + ".";
        // Goes through the whole map for each layer, so that a layer's extra tensors end up next
        // to its regular ones. The trailing dot of the prefix keeps block 1 from picking up the
        // tensors of block 10.
        for (const auto & [name, t] : model.tensor_map) {
            if (name.compare(0, prefix.size(), prefix) == 0 && !added.count(t) &&
                gguf_find_tensor(ctx, name.c_str()) < 0) {
                add(t);
            }
        }
    }
    // Picks up block tensors whose index lies beyond model.layers, which the loop above never
    // visits.
    add_rest(true);
}

// Through the shared atomic writer: the old file stays whole until the new
// one is complete, and a kill leaves nothing beside it.
bool rodiv_model_saver::save(const std::string & path) {
    atomic_write::File out(path);
    // The order of the conditions matters: commit is reached only after the stream opened and the
    // whole context, tensor data included, was written. If any step fails, the new file is never
    // put in place.
    if (out.ok() && out.stream() && gguf_write_to_file_ptr(ctx, out.stream(), false) && out.commit()) {
        return true;
    }
    RODIV_LOG_ERROR("%s: cannot write %s: %s\n", __func__, path.c_str(),
                    out.error().empty() ? "the write failed" : out.error().c_str());
    return false;
}

// The entry point for callers that expect no exceptions. Refusals by the saver arrive as
// exceptions and write failures as false; both are logged and returned as false.
bool rodiv_model_save_to_file(const struct rodiv_model * model, const char * path_model) {
    if (!model || !path_model) {
        RODIV_LOG_ERROR("%s: a model and a path are needed\n", __func__);
        return false;
    }
    // The saver lives inside the try block, so its context is released on every way out, also when
    // one of the steps throws.
    try {
        rodiv_model_saver saver(*model);
        saver.add_kv_from_model();
        saver.add_tensors_from_model();
        if (!saver.save(path_model)) {
            RODIV_LOG_ERROR("%s: failed to write '%s'\n", __func__, path_model);
            return false;
        }
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: cannot save the model to '%s': %s\n", __func__, path_model, e.what());
        return false;
    }
    return true;
}
