// A test architecture for the inference context: the ROdIV layout whose
// graph runs every token's row through the feed-forward blocks alone (no
// attention, the control vector added after each block), ending in the
// output norm and head. Each output row thus
// depends only on its own token, which a plain loop reproduces, so tests
// can check how a context batches, orders and hands out rows. With flash
// attention on, each layer's activation is recorded as a fused flash-attention
// node, so the context's probe of that path has something to check. The
// factory creates it for "rodiv" files while a load_tiny_ffn runs, and only
// then.
#pragma once

#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "tiny_model.h"

#include <memory>

namespace rodiv_test {

struct rodiv_model_test_ffn : rodiv_model_test_rodiv {
    using rodiv_model_test_rodiv::rodiv_model_test_rodiv;

    // Off: the graph records no layer input, so capture requests fail.
    bool record_inputs = true;

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

using model_ptr = std::unique_ptr<rodiv_model, void (*)(rodiv_model *)>;

// The tiny model loaded as the test architecture; n_ctx_train, when not 0,
// overrides the file's training context. Without devices (a null-terminated
// list) it runs on the CPU alone.
model_ptr load_tiny_ffn(const gguf_test_files::TinyModel & tm = {}, uint32_t n_ctx_train = 0,
                        dade_backend_dev_t * devices = nullptr);

} // namespace rodiv_test
