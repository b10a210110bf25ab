// GLM-DSA: hyper-parameters with the per-layer indexer types, tensors, the
// sparse stage graph and the dense MTP graph of its NextN block.
#include "models/glm-dsa.h"

#include "models/deepseek2-graph.h"
#include "models/deepseek32.h"

#include <array>
#include <memory>
#include <stdexcept>

// Loads a GLM-DSA model and builds its graphs. The hyper-parameter step settles which layers are
// full indexer layers, and the tensor step relies on that to demand indexer tensors from those
// layers and to refuse a trunk that starts with a shared one. At run time build_arch_graph picks
// the trunk or the MTP graph by graph type, and the chosen constructor checks its preconditions
// before it builds.
static std::array<uint32_t, 512> default_indexer_types() {
    std::array<uint32_t, 512> t{};
    t[0] = t[1] = t[2] = 1;
    // Marks layers 6, 10, 14 and so on to 74, which is 18 entries, or 21 with the first three. The
    // zeros between them are shared layers: 3 to 5 reuse the selection of layer 2, and 7 to 9 that
    // of layer 6.
    for (size_t il = 6; il <= 74; il += 4) {
        t[il] = 1;
    }
    return t;
}

const std::array<uint32_t, 512> GLM_5_2_DEFAULT_INDEXER_TYPES = default_indexer_types();

void rodiv_model_glm_dsa::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    rodiv_deepseek2_expert_keys(ml, hp);
    rodiv_dsa_latent_keys(ml, hp);
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID;
    }
    // The stored multiplier is divided by 0.1, so 0.1 in the file becomes about 1.0. Without the
    // key, rope_yarn_log_mul keeps the value it had.
    float log_mul = 0.0f;
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    // Defaults must be in place before the optional read below, which leaves them standing when
    // the file has no types. The test is strict: a training context of 1048576 takes the sparse
    // table, 1048575 makes every entry full.
    for (size_t il = 0; il < hp.indexer_full_layers.size(); ++il) {
        hp.indexer_full_layers[il] =
            hp.n_ctx_train > 1048575 ? (il < GLM_5_2_DEFAULT_INDEXER_TYPES.size() ? GLM_5_2_DEFAULT_INDEXER_TYPES[il] : 0) : 1;
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_full_layers, hp.n_layer(), false);
    type = hp.n_layer() == 78 ? llm_type_by_name("744B.A40B") : 0;
}

void rodiv_model_glm_dsa::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    // a shared layer reuses the selection of a full layer before it
    if (hparams.n_layer() > 0 && !hparams.is_indexer_full(0)) {
        throw std::runtime_error("glm-dsa: layer 0 has indexer type 0, but a shared indexer layer must follow a "
                                 "previous full indexer layer");
    }
    // Absent tensors are tolerated here because shared layers own no indexer. The loop below then
    // insists on the five indexer tensors, but just for full layers of the trunk; the NextN block
    // lies past its end.
    rodiv_dsa_latent_tensors(*this, ml, "GLM_DSA", TENSOR_NOT_REQUIRED);
    for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
        const rodiv_layer & l = layers[il];
        if (hparams.is_indexer_full(il) &&
            !(l.indexer_k_norm && l.indexer_k_norm_b && l.indexer_proj && l.indexer_attn_k && l.indexer_attn_q_b)) {
            throw std::runtime_error("glm-dsa: layer " + std::to_string(il) +
                                     " is a full indexer layer without its indexer tensors");
        }
    }
}

rodiv_rope_params rodiv_model_glm_dsa::get_rope_params_indexer(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params_indexer(cparams, il);
    p.rope_type         = RODIV_ROPE_TYPE_NORM;
    return p;
}

struct rodiv_model_glm_dsa::graph : deepseek2_graph_base {
    explicit graph(const llm_graph_params & params) : deepseek2_graph_base(params) {
        const uint32_t n_embd_indexer_head = hparams.indexer_head_size;
        RODIV_GRAPH_CHECK_AS(hparams.is_mla(), "is_mla");
        // RoPE turns the first n_rot values of a head, so the rotated part must fit inside the
        // indexer head.
        RODIV_GRAPH_CHECK_AS(hparams.n_rot <= n_embd_indexer_head, "hparams.n_rot() <= n_embd_indexer_head");
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        build_dsa_trunk(hparams.f_norm_eps, true);
    }
};

struct rodiv_model_glm_dsa::graph_mtp : deepseek2_graph_base {
    explicit graph_mtp(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0 && "GLM_DSA MTP requires n_layer_nextn > 0");
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1 && "GLM_DSA MTP currently only supports a single MTP block");
        RODIV_GRAPH_CHECK(hparams.is_mla() && "GLM_DSA MTP requires MLA");
        RODIV_GRAPH_CHECK(cparams.nextn_layer_offset >= 0 &&
                          cparams.nextn_layer_offset < (int) hparams.n_layer_nextn &&
                          "nextn_layer_offset out of range [0, n_layer_nextn)");
        // NextN blocks are stored after the trunk: with 78 trunk layers and offset 0 this is layer
        // 78. As a single block is accepted, 0 is the one offset that passes.
        const int           il    = int(n_layer) + cparams.nextn_layer_offset;
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK(layer.nextn_eh_proj && "MTP block missing nextn.eh_proj");
        RODIV_GRAPH_CHECK(layer.nextn_enorm && "MTP block missing nextn.enorm");
        RODIV_GRAPH_CHECK(layer.nextn_hnorm && "MTP block missing nextn.hnorm");
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp && "MTP block missing ffn_gate_inp");
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        // The head norm and the head are looked up here just to stop with a clear message when
        // both sources are absent; build_mtp_block is given the layer index alone.
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w && "GLM_DSA MTP: missing both nextn.shared_head_norm and output_norm");
        dade_tensor * head_s = nullptr;
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w && "GLM_DSA MTP: missing LM head (nextn.shared_head_head or model.output)");
        build_mtp_block(il);
    }
};

llm_graph_context * rodiv_model_glm_dsa::build_arch_graph(const llm_graph_params & params) const {
    // Graph type 3 selects the MTP graph and any other value the trunk. The constructor has
    // finished building by the time release() hands ownership to the caller.
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}
