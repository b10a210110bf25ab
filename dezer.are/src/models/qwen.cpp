// Qwen: the whole-model decoder with one fused Q/K/V projection and its
// bias, NEOX rotation, and a feed-forward block half as wide as the file's
// feed-forward length. The size labels and the expert width of the whole
// family are here too.
#include "models/qwen.h"

#include "models/qwen-graph.h"

#include <memory>
#include <stdexcept>
#include <string>

// Turns a layer count, and sometimes a width or head count, into a size label, settles the routed
// expert width, and loads and graphs the dense decoder with the fused projection. That decoder
// reads its epsilon and label first, then creates its tensors, and the graph later reads the same
// model fields through build_decoder. The two loading steps agree with the graph's options: what
// the loader leaves unchecked or does not create, the graph is told not to demand.
llm_type rodiv_qwen_type(llm_arch arch, uint32_t n_layer, uint32_t n_embd, uint32_t n_head) {
    const char * name = nullptr;
    switch (arch) {
        case LLM_ARCH_QWEN:
            name = n_layer == 32 ? "7B" : n_layer == 40 ? "13B" : nullptr;
            break;
        case LLM_ARCH_QWEN2:
            switch (n_layer) {
                // Two sizes share 24 layers, so the width decides: 1024 gives "0.5B" and any other
                // width "1B".
                case 24: name = n_embd == 1024 ? "0.5B" : "1B"; break;
                case 28: name = n_embd == 1536 ? "1.5B" : "7B"; break;
                case 32: name = "7B"; break;
                case 36: name = "3B"; break;
                // Here the width is not consulted: 40 layers with 20 heads give "4B", and any
                // other head count gives "13B".
                case 40: name = n_head == 20 ? "4B" : "13B"; break;
                case 48: name = "14B"; break;
                case 64: name = "32B"; break;
                case 80: name = "70B"; break;
                default: break;
            }
            break;
        case LLM_ARCH_QWEN3:
            switch (n_layer) {
                case 28: name = n_embd == 1024 ? "0.6B" : "1.7B"; break;
                case 36: name = n_embd == 2560 ? "4B" : "8B"; break;
                case 40: name = "14B"; break;
                case 64: name = "32B"; break;
                default: break;
            }
            break;
        case LLM_ARCH_QWEN2MOE:
            name = n_layer == 24 ? "A2.7B" : n_layer == 28 ? "57B.A14B" : nullptr;
            break;
        case LLM_ARCH_QWEN3MOE:
        case LLM_ARCH_QWEN3VLMOE:
            name = n_layer == 48 ? "30B.A3B" : n_layer == 94 ? "235B.A22B" : nullptr;
            break;
        case LLM_ARCH_QWEN3VL:
        case LLM_ARCH_QWEN3TTS:
            switch (n_layer) {
                case 28: name = "1.7B"; break;
                case 36: name = n_embd == 2560 ? "4B" : "8B"; break;
                case 64: name = "32B"; break;
                default: break;
            }
            break;
        default: break;  // qwen2vl has no table
    }
    // An unlisted count, such as 30 layers for QWEN3, leaves the name null and yields 0 instead of
    // an error.
    return name ? llm_type_by_name(name) : 0;
}

int64_t rodiv_qwen_expert_width(const rodiv_hparams & hp, const char * arch_tag) {
    if (hp.n_expert == 0) {
        throw std::runtime_error(std::string("n_expert must be > 0 for ") + arch_tag);
    }
    // This count is the divisor below, so a zero must be refused before the division is reached.
    if (hp.n_expert_used(0) == 0) {
        throw std::runtime_error(std::string("n_expert_used must be > 0 for ") + arch_tag);
    }
    // Only layer 0 is consulted, so one width serves all layers. With no expert width set, a dense
    // width of 5632 and 4 experts used give 1408; the division is done on integers and drops a
    // remainder.
    return hp.n_ff_exp(0) != 0 ? int64_t(hp.n_ff_exp(0)) : int64_t(hp.n_ff(0) / hp.n_expert_used(0));
}

void rodiv_model_qwen::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The layer count, width and head count must already be in hparams, since this method reads
    // only the epsilon itself.
    type = rodiv_qwen_type(arch, hparams.n_layer(), hparams.n_embd, hparams.n_head(0));
}

void rodiv_model_qwen::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    {
        // this graph rotates as many dimensions as the file says
        const uint32_t n_embd_head = hparams.n_embd_head_v;
        // build_decoder makes the same comparison when the graph is built; checking here refuses
        // the file at load. The rotation size is left out on purpose of this check, matching
        // check_rot = false in the graph.
        RODIV_LOAD_CHECK(n_embd_head == hparams.n_embd_head_k);
    }
    const int64_t n_embd  = hparams.n_embd;
    // The gate, up and down matrices all take this halved width: a stored length of 22016 makes
    // them 11008 wide.
    const int64_t n_ff    = hparams.n_ff(0) / 2;
    const int64_t n_vocab = vocab.n_tokens();

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Created with flag 0 and no fallback to the token table, unlike the head in
    // rodiv_qwen_dense_tensors.
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // Q, K and V each get n_embd of the outputs, so a width of 4096 needs 12288. Keys and
        // values are therefore as wide as the queries, which leaves no room for fewer key/value
        // heads.
        l.wqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, 3 * n_embd }, 0);
        l.bqkv      = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { 3 * n_embd }, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_gate  = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, 0);
        l.ffn_down  = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        l.ffn_up    = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, 0);
    }
}

struct rodiv_model_qwen::graph : rodiv_qwen_graph {
    explicit graph(const llm_graph_params & params) : rodiv_qwen_graph(params) {
        rodiv_qwen_graph_opts o;
        o.check_rot     = false;
        // The loader above creates no bias for the attention output, so build_decoder passes null
        // in its place.
        o.attn_out_bias = false;
        build_decoder(o, [this](dade_tensor * x, const rodiv_layer & l, int il) {
            // the feed-forward weights' scale tensors are not applied here
            return dense_ffn(x, l, il, false);
        });
    }
};

llm_graph_context * rodiv_model_qwen::build_arch_graph(const llm_graph_params & params) const {
    // The caller receives a raw pointer and owns the graph from here on.
    return std::make_unique<graph>(params).release();
}
