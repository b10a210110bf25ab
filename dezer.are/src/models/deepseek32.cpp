// DeepSeek-V3.2: hyper-parameters, tensors, the sparse stage graph and the
// dense MTP graph of its NextN block.
#include "models/deepseek32.h"

#include "models/deepseek2-graph.h"

#include <memory>
#include <stdexcept>
#include <string>

// Loads and builds a latent-attention decoder whose trunk layers choose the cached cells they
// attend to. The key and tensor loaders are free functions over any model, with the error tag and
// the extra indexer flags as parameters, so other sparse decoders can call them. Hyper-parameters
// must be loaded first: the tensor loader validates the latent and indexer sizes before creating
// anything. The trunk graph and the draft graph then hand over to builders in the shared graph
// base after checking their preconditions.
void rodiv_dsa_latent_keys(rodiv_model_loader & ml, rodiv_hparams & hp) {
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
}

void rodiv_dsa_latent_tensors(rodiv_model_base & m, rodiv_model_loader & ml, const char * tag, int idx_flags) {
    const auto & hp = m.hparams;
    if (!hp.is_mla()) {
        throw std::runtime_error(std::string(tag) + " architecture requires MLA");
    }
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_rot    = hp.n_rot;
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t head_k   = hp.n_embd_head_k_mla();
    const int64_t n_ih     = hp.indexer_n_head;
    const int64_t ihs      = hp.indexer_head_size;
    // what the graph and the two caches are built from, refused here rather
    // than at the first graph
    RODIV_LOAD_CHECK(head_k - n_rot >= 1);
    // The indexer's query matrix reads the low-rank query, so a plain query matrix cannot be used
    // here.
    RODIV_LOAD_CHECK(n_lora_q > 0);
    RODIV_LOAD_CHECK(hp.n_head_kv(0) == 1);
    // Same cache-row rule as for DeepSeek-V2: the key row holds the latent plus its rotary part
    // and the value width equals the latent rank.
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot);
    RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_lora_kv);
    RODIV_LOAD_CHECK(n_ih > 0 && ihs > 0 && hp.indexer_top_k > 0);
    // The rotary part has to fit inside one indexer head; the graph constructor tests this again.
    RODIV_LOAD_CHECK(hp.n_rot <= hp.indexer_head_size);
    RODIV_LOAD_CHECK(ihs % 2 == 0);

    rodiv_deepseek2_model_tensors(m);
    const uint64_t fl      = m.nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    bool           checked = false;
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const int     f = int(il >= int(hp.n_layer()) ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l = m.layers[size_t(il)];
        rodiv_deepseek2_attn_tensors(m, l, il, f);
        // The extra flags reach the indexer tensors only. A caller can relax those without also
        // relaxing the attention and feed-forward tensors of the layer.
        const int fi = f | idx_flags;
        l.indexer_k_norm   = m.create_tensor(m.tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { ihs }, fi);
        l.indexer_k_norm_b = m.create_tensor(m.tn(LLM_TENSOR_INDEXER_K_NORM, "bias", il), { ihs }, fi);
        l.indexer_proj     = m.create_tensor(m.tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { n_embd, n_ih }, fi);
        // One indexer key of width ihs per token is shared by the indexer's query heads, while the
        // query matrix below yields n_ih of them: 64 heads of 128 need an output of 8192.
        l.indexer_attn_k   = m.create_tensor(m.tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { n_embd, ihs }, fi);
        l.indexer_attn_q_b =
            m.create_tensor(m.tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { n_lora_q, ihs * n_ih }, fi);
        // Passing false asks for separate gate and up expert tensors, and checked carries the
        // one-time expert-count test from layer to layer.
        rodiv_deepseek2_ffn_tensors(m, l, il, f, checked, false);
    }
}

void rodiv_model_deepseek32::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // the indexer key's layer norm
    hp.f_norm_eps = 1e-6f;
    rodiv_deepseek2_expert_keys(ml, hp);
    rodiv_dsa_latent_keys(ml, hp);
    // The shared helper has already read this key as optional. This model has no fallback by layer
    // count, so a value still at NONE is refused next.
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    RODIV_LOAD_CHECK(hp.expert_gating_func != RODIV_EXPERT_GATING_FUNC_TYPE_NONE);
    float log_mul = 0.0f;
    // Same conversion as in DeepSeek-V2: a stored 0.1 becomes 1.0, and an absent key leaves the
    // field alone.
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    // every trunk layer selects its own cells
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        hp.indexer_full_layers[il] = 1;
    }
    type = hp.n_layer() == 61 ? llm_type_by_name("685B.A37B") : 0;
}

void rodiv_model_deepseek32::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    // Zero extra flags: the indexer tensors follow the same rules as the rest of their layer.
    rodiv_dsa_latent_tensors(*this, ml, "DEEPSEEK32", 0);
}

struct rodiv_model_deepseek32::graph : deepseek2_graph_base {
    explicit graph(const llm_graph_params & params) : deepseek2_graph_base(params) {
        const uint32_t n_embd_indexer_head = hparams.indexer_head_size;
        RODIV_GRAPH_CHECK_AS(hparams.is_mla(), "is_mla");
        RODIV_GRAPH_CHECK_AS(hparams.n_rot <= n_embd_indexer_head, "hparams.n_rot() <= n_embd_indexer_head");
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        // Passes the layer-norm epsilon set in load_arch_hparams, which is separate from the RMS
        // epsilon read from the file.
        build_dsa_trunk(hparams.f_norm_eps, false);
    }
};

struct rodiv_model_deepseek32::graph_mtp : deepseek2_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "DEEPSEEK32 MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "DEEPSEEK32 MTP currently only supports a single MTP block");
        RODIV_GRAPH_CHECK(hparams.is_mla() && "DEEPSEEK32 MTP requires MLA");
        // Must come before the offset is used to index the layers. With exactly one block allowed,
        // the only offset that passes is 0, so a 61-layer trunk drafts from layers[61].
        RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 &&
                          cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        const int           il    = int(n_layer) + cparams.nextn_layer_offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp && "MTP block missing ffn_gate_inp");
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        // Either the block's own head norm or the model's output norm will do; only the lack of
        // both stops the build. The head matrix below follows the same pattern.
        RODIV_GRAPH_CHECK(head_norm_w && "DEEPSEEK32 MTP: missing both nextn.shared_head_norm and output_norm");
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "DEEPSEEK32 MTP: missing LM head (nextn.shared_head_head or model.output)");
        build_mtp_block(il);
    }
};

// As in DeepSeek-V2, type 3 selects the draft graph and ownership passes to the caller.
llm_graph_context * rodiv_model_deepseek32::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
