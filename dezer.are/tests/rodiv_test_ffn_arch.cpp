// The feed-forward-only test architecture and its loader.
#include "rodiv_test_ffn_arch.h"

#include "rodiv-graph-context.h"
#include "test_gguf_util.h"

#include <cstdio>
#include <vector>

namespace rodiv_test {

namespace {

// Turns a tiny file into a model whose graph is feed-forward only. load_tiny_ffn holds a factory
// hook on make while it loads, so the loader creates a rodiv_model_test_ffn; its build_arch_graph
// later returns an ffn_graph, whose constructor has already built the nodes. Each layer applies
// norm, up projection, SiLU and down projection, then adds the result to the row it started from.
struct ffn_graph : llm_graph_context {
    explicit ffn_graph(const llm_graph_params & p) : llm_graph_context(p) {
        const bool    record = static_cast<const rodiv_model_test_ffn &>(model).record_inputs;
        dade_tensor * cur    = build_inp_embd(model.tok_embd);
        for (int il = 0; il < n_layer; ++il) {
            res->t_layer_inp[size_t(il)] = record ? cur : nullptr;
            const rodiv_layer & l        = model.layers[size_t(il)];
            dade_tensor *       x        = build_norm(cur, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            x                            = dade_silu(ctx0, build_lora_mm(l.ffn_up, x));
            // stands for a fused path: the flash-attention probe checks
            // where the scheduler puts it
            if (cparams.flash_attn) {
                res->add_fused_node({ 0, x, il });
            }
            x                            = dade_mul_mat(ctx0, l.ffn_down, x);
            cur                          = build_cvec(dade_add(ctx0, cur, x), il);
        }
        // Slot n_layer takes the last block's output, so t_layer_inp needs n_layer + 1 entries. It
        // is set before the row selection below and therefore still has a row for every token.
        res->t_layer_inp[size_t(n_layer)] = record ? cur : nullptr;
        // With 8 tokens and 2 outputs, the norm and head run on 2 rows; when every token is an
        // output, the selection is skipped.
        if (n_outputs < n_tokens) {
            cur = dade_get_rows(ctx0, cur, build_inp_out_ids());
        }
        cur           = build_norm(cur, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        res->t_embd   = cur;
        res->t_logits = dade_mul_mat(ctx0, model.output, cur);
        dade_build_forward_expand(gf, res->t_logits);
    }
};

rodiv_model * make(llm_arch arch, const rodiv_model_params & params) {
    return arch == LLM_ARCH_RODIV ? new rodiv_model_test_ffn(params) : nullptr;
}

} // namespace

llm_graph_context * rodiv_model_test_ffn::build_arch_graph(const llm_graph_params & params) const {
    return new ffn_graph(params);
}

model_ptr load_tiny_ffn(const gguf_test_files::TinyModel & tm, uint32_t n_ctx_train, dade_backend_dev_t * devices) {
    rodiv_backend_init();
    const FactoryHookScope hook(make);
    const std::string dir = gguf_test::make_temp_dir();
    model_ptr         model(nullptr, rodiv_model_free);
    if (!gguf_test_files::write_tiny_model(dir + "/m.gguf", tm)) {
        return model;
    }
    rodiv_model_params                   p = rodiv_model_default_params();
    // Without devices the model stays on the CPU, whatever fake devices
    // other tests registered.
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices                              = cpu_only;
    if (devices) {
        p.devices      = devices;
        p.split_mode   = RODIV_SPLIT_MODE_LAYER;
        p.n_gpu_layers = 99;
        p.main_gpu     = -1;
    }
    // Declared outside the branch because p keeps a pointer into it until the load below. One
    // entry is the override, the other the terminator, marked by its empty key.
    std::vector<rodiv_model_kv_override> kvo(2);
    if (n_ctx_train) {
        kvo[0].tag = RODIV_KV_OVERRIDE_TYPE_INT;
        snprintf(kvo[0].key, sizeof(kvo[0].key), "%s", "rodiv.context_length");
        kvo[0].val_i64 = n_ctx_train;
        kvo[1].key[0]  = 0;
        p.kv_overrides = kvo.data();
    }
    model.reset(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p));
    // Reached after a failed load too; model is then null, and the caller has to check for that.
    gguf_test_files::remove_dir(dir);
    return model;
}

} // namespace rodiv_test
