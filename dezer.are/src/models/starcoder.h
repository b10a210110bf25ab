// StarCoder, StarCoder2 and StableLM: decoders whose norms are layer norms
// with bias. StarCoder adds a learned position row to each token, turns
// nothing and its feed-forward is a biased GELU block; StarCoder2 turns
// whole heads as NEOX halves and keeps the biased GELU block; StableLM turns the leading n_rot dimensions of each head,
// may norm Q and K per head, and without a feed-forward norm feeds its
// SwiGLU block the attention norm's output (a parallel residual). Each
// model is one whole stage.
#pragma once

#include "rodiv-model.h"

struct rodiv_model_starcoder : rodiv_model_base {
    explicit rodiv_model_starcoder(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_starcoder2 : rodiv_model_base {
    explicit rodiv_model_starcoder2(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

struct rodiv_model_stablelm : rodiv_model_base {
    explicit rodiv_model_stablelm(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    struct graph;
};

// The half of a StarCoder or StarCoder2 layer after attention: on the last
// layer the output rows of the attention output and the layer input, then
// their sum, its biased layer norm and the biased GELU block added back
// ("l_out").
dade_tensor * starcoder_layer_tail(const llm_graph_context & g, const rodiv_layer & layer, dade_tensor * attn,
                                   dade_tensor * inpL, dade_tensor * inp_out_ids, int il);
// The biased output norm ("result_norm", the embedding rows) and the head
// ("result_output", the logits, with the head's bias where the model has
// one) of both.
void starcoder_head(llm_graph_context & g, dade_tensor * inpL);
// The per-layer tensors StarCoder shares with GPT-2 and GPT-NeoX: biased
// layer norms, the fused biased Q/K/V, the biased attention output and the
// biased up/down pair.
void starcoder_layer_tensors(rodiv_model_base & m);
// StarCoder's tensors, which GPT-2 shares: the token and position tables,
// the biased output norm, "output" (else the token table again as the
// head), with head_bias its optional bias, then the layers above.
void learned_position_tensors(rodiv_model_base & m, bool head_bias);
// The graph StarCoder shares with GPT-2: learned position rows added to
// the input, unrotated heads, the layer tail and head above.
void learned_position_decoder(llm_graph_context & g);
// The graph StarCoder2 shares with GPT-NeoX and PocketTTS: biased layer
// norms, the leading n_rot values of each head turned, attention through
// the projection (biased where the layer has one), then the layer tail
// above, or with parallel the block over the layer norm of the layer input
// added beside the attention; the head above.
void rotated_layer_norm_decoder(llm_graph_context & g, bool parallel);

// The size labels by layer count ("?B" for counts without one).
llm_type rodiv_model_starcoder_type(uint32_t n_layer);
llm_type rodiv_model_starcoder2_type(uint32_t n_layer);
llm_type rodiv_model_stablelm_type(uint32_t n_layer);
