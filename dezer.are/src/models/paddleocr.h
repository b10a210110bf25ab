// PaddleOCR's decoder and Pangu embedded: the plain pre-norm decoder layer
// over one cache with the attention-output bias the file gives, whole heads
// rotated. PaddleOCR loads as ERNIE 4.5 and rotates with multi-section
// positions; Pangu's bias is required and its rotation never reads the
// frequency-factor tables it loads. Both run every layer of the file: a
// model is one whole stage.
#pragma once

#include "models/ernie4-5.h"
#include "rodiv-model.h"

struct rodiv_model_paddleocr : rodiv_model_ernie4_5 {
    explicit rodiv_model_paddleocr(const rodiv_model_params & params) : rodiv_model_ernie4_5(params) {}

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct rodiv_model_pangu_embed : rodiv_model_base {
    explicit rodiv_model_pangu_embed(const rodiv_model_params & params) : rodiv_model_base(params) {}

    void                load_arch_hparams(rodiv_model_loader & ml) override;
    void                load_arch_tensors(rodiv_model_loader & ml) override;
    rodiv_rope_params   get_rope_params(const rodiv_cparams & cparams, int il) const override;
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};
