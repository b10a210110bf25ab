// The "qwen-image-2.1" adapter: the declaration's "blocks" range, its owned
// groups and its two dims become the runner's stage spec.
#include "dv_stage_qwen_image_21.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

namespace zedudud {

// Fills spec, which build later hands to the runner and which the ownership, size and JSON queries
// read. Fields are written as they are read, so spec is meaningful only after a true return.
bool QwenImage21Denoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * blocks = shape.range("blocks");
    if (blocks == nullptr) {
        error = "a dit stage must declare the 'blocks' list; a range the frame omits is a range the runner would "
                "infer from the weights it happens to hold";
        return false;
    }
    spec.enabled          = true;
    spec.num_layers       = blocks->total;
    spec.block_begin      = blocks->begin;
    spec.block_end        = blocks->end;
    spec.owns_embedders   = shape.owns_group("embedders");
    spec.owns_final_layer = shape.owns_group("final_layer");
    auto dim = [&](const char * name) {
        // An undeclared dim becomes 0, so the single "< 1" test below refuses missing, zero and
        // negative widths alike.
        const auto it = shape.dims.find(name);
        return it == shape.dims.end() ? int64_t(0) : it->second;
    };
    spec.hidden_size = dim("hidden_size");
    spec.context_dim = dim("context_in_dim");
    if (spec.hidden_size < 1 || spec.context_dim < 1) {
        error = "a dit stage must declare the hidden_size and context_in_dim dims; a block-range shard holds no "
                "tensor that gives either";
        return false;
    }
    // The range is half-open: begin 4 and end 6 run blocks 4 and 5, while begin 4 and end 4 run
    // none. A stage that owns only embedders or the final layer is therefore refused as well.
    if (spec.block_end <= spec.block_begin) {
        error = "this dit stage runs no blocks";
        return false;
    }
    return true;
}

void QwenImage21Denoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                                const SharedWeights & weights) {
    // Dropping this reference first lets the old runner go before the new one is constructed,
    // unless someone else still shares it. If construction throws, runner stays null and
    // hidden_size() falls back to the declared width.
    runner.reset();
    runner = std::make_shared<Qwen::QwenImage21Runner>(backend, stored, prefix, weights, nullptr, spec);
}

void QwenImage21Denoiser::set_flash_attention_enabled(bool on) {
    // There is no null check here or in the other calls that forward to the runner, so build must
    // come first.
    runner->flash_attn_enabled = on;
}

void QwenImage21Denoiser::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void QwenImage21Denoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    runner->get_param_tensors(params, prefix);
}

// Before build, the declared width the runner will take (apply_stage makes
// the two equal).
int64_t QwenImage21Denoiser::hidden_size() const {
    return runner ? runner->config.hidden_size : spec.hidden_size;
}

// Answers from spec alone, so it works as soon as plan has succeeded; an unknown group counts as
// not owned.
bool QwenImage21Denoiser::owns(const std::string & group) const {
    if (group == "embedders") {
        return spec.owns_embedders;
    }
    if (group == "final_layer") {
        return spec.owns_final_layer;
    }
    return false;
}

PrefixSet QwenImage21Denoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    // Before plan there is no declared split, so nothing is reported as unheld.
    if (!spec.enabled) {
        return out;
    }
    insert_unheld_blocks(out, prefix, ".transformer_blocks.", spec.num_layers, spec.block_begin, spec.block_end);
    if (!spec.owns_embedders) {
        // The modulation weights travel with the embedders group, so a stage without that group
        // does not hold them even though it runs blocks.
        for (const char * p : { ".time_text_embed.", ".txt_in.", ".img_in.", ".modulation." }) {
            out.insert(prefix + p);
        }
    }
    if (!spec.owns_final_layer) {
        out.insert(prefix + ".norm_out.");
        out.insert(prefix + ".proj_out.");
    }
    return out;
}

uint64_t QwenImage21Denoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    // Uses the same prefix set as unheld_prefixes, so the planned size follows the declared split
    // and needs no runner.
    return held_tensor_bytes(stored, prefix, unheld_prefixes(prefix));
}

uint64_t QwenImage21Denoiser::hop_bytes(const StagedGeometry & g) const {
    Qwen::QwenImage21Runner::StageGeometry geometry{ g.latent_w, g.latent_h, g.n_txt, g.ref_hw };
    int64_t                                rows = 0;
    // When no row count can be had for this geometry, rows is not used and kNoFit is returned in
    // place of a size.
    if (!Qwen::QwenImage21Runner::hop_rows(geometry, rows)) {
        return kNoFit;
    }
    return hop_rows_bytes(rows, hidden_size());
}

std::string QwenImage21Denoiser::shape_json() const {
    // The text starts with a comma because it continues a JSON object that already has members;
    // owns_json is given this adapter to report the two groups.
    return ",\"ranges\":[" + range_json("blocks", spec.block_begin, spec.block_end, spec.num_layers) + "]," +
           owns_json(*this, { "embedders", "final_layer" });
}

HostTensor QwenImage21Denoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    // Built from the same four fields as in hop_bytes, so the hop is sized and computed for one
    // geometry; keep the two in step.
    Qwen::QwenImage21Runner::StageGeometry geometry{ g.latent_w, g.latent_h, g.n_txt, g.ref_hw };
    return runner->compute_stage(threads, geometry, in.timestep, in.x, in.context, in.hop, in.refs, in.image_slots);
}

std::unique_ptr<IStagedDenoiser> make_qwen_image_21_denoiser(ModelVersion) {
    return std::make_unique<QwenImage21Denoiser>();
}

}  // namespace zedudud
