// The Granite decoders: pre-normed layers of grouped-query attention and a
// dense SwiGLU block or softmax-routed experts (with an optional shared
// expert), set apart from a plain decoder by four file constants: an
// embedding multiplier, the attention-score factor, a residual multiplier on
// both branches and a logit divisor. "granite" also takes deepstack slices
// of wide input rows before chosen layers. One graph serves both classes
// and reads nothing but hyper-parameters and tensors, so that another
// architecture filling the same values may build it.
#pragma once

#include "rodiv-graph-context.h"
#include "rodiv-model.h"

struct rodiv_model_granite : rodiv_model_base {
    explicit rodiv_model_granite(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

  protected:
    // the tensors of every form; the window form (swa) adds the sinks,
    // takes merged expert gate/up rows and the fused shared projection
    void load_granite_tensors(rodiv_model_loader & ml, bool swa);
};

struct rodiv_model_granite_moe : rodiv_model_granite {
    explicit rodiv_model_granite_moe(const rodiv_model_params & params) : rodiv_model_granite(params) {}

    void load_arch_hparams(rodiv_model_loader & ml) override;
};

// The multiplier keys every Granite form reads; a logit divisor of 0 is
// refused (it would make every logit infinite).
void rodiv_granite_load_scales(rodiv_model_loader & ml, rodiv_hparams & hp, const char * arch);
// "deepstack_mapping" (every entry -1 without it) and the count of distinct
// slices it names; an entry past that count is refused.
void rodiv_granite_load_deepstack(rodiv_model_loader & ml, rodiv_hparams & hp);

// The graph of every Granite form. The window form (swa) always builds the
// positions (layers whose flag is off simply do not turn), attends over the
// cache pair with the layers' sinks, takes the experts' gate and up rows
// merged when the file stores them so, runs the shared expert over one fused
// gate/up projection and chooses the layer-0 count of experts everywhere.
struct rodiv_granite_graph : llm_graph_context {
    rodiv_granite_graph(const llm_graph_params & params, bool swa);

    template <typename Inp>
    dade_tensor * build_attention_layer(dade_tensor * cur, dade_tensor * inp_pos, Inp * inp, int64_t n_embd_head,
                                        float kq_scale, int il) const;
    // the layer's output from its attention output and residual input
    dade_tensor * build_layer_ffn(dade_tensor * cur, dade_tensor * inpL, bool swa, int il) const;
};

// Granite SWA: the Granite decoder with window layers on the file's flag
// pattern over the cache pair, one sink logit per head, per-layer rotation
// flags, experts whose gate and up rows may be stored merged and a shared
// expert of one fused gate/up projection. Every layer rotates at the
// context's base: the file's window base is never used.
struct rodiv_model_granite_swa : rodiv_model_granite {
    explicit rodiv_model_granite_swa(const rodiv_model_params & params) : rodiv_model_granite(params) {}

    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};
