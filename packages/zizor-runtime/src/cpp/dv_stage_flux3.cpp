// The "flux3-klein" adapter: the declaration's four ranges, its owned
// groups and its three dims become the runner's stage spec, under the
// thirteen rules of a stage that can be built; the shard is held to the
// tree the stage record builds before anything is allocated.
#include "dv_stage_flux3.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "dade.h"
#include "model/common/block_count.h"

namespace zedudud {

namespace {

// A range is half-open, so begin equal to end means no blocks: [4, 4) holds nothing, [4, 5) holds
// block 4.
bool holds(const BlockRange & r) {
    return r.end > r.begin;
}

// With a total of 0 the range [0, 0) would count as complete while holding nothing. plan refuses
// totals below 1 before it calls this, so there a complete range also holds blocks.
bool complete(const BlockRange & r) {
    return r.begin == 0 && r.end == r.total;
}

}  // namespace

// Checks the ranges against each other first, then fills spec and checks the dims and groups on
// it. The later refusals therefore return false with spec already written, so spec counts only
// once plan has returned true. The order matters: several tests below rely on what an earlier one
// has ruled out.
bool Flux3Denoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * image = shape.range("image");
    const BlockRange * cond  = shape.range("image_cond");
    const BlockRange * txt   = shape.range("txt");
    const BlockRange * sgl   = shape.range("single");
    // A stage that runs none of a list still declares it, with an empty range such as [0, 0) and
    // its real total.
    if (image == nullptr || cond == nullptr || txt == nullptr || sgl == nullptr) {
        error = "a dit stage must declare the 'image', 'image_cond', 'txt' and 'single' lists; a range the frame omits "
                "is a range the runner would infer from the weights it happens to hold";
        return false;
    }
    // From here image->total speaks for all three early lists, which is why the length check below
    // looks at image and sgl alone and why spec keeps a single depth.
    if (image->total < 1 || cond->total != image->total || txt->total != image->total || sgl->total < 1) {
        error = "the three early lists share one depth and the joint has its own; declare both totals";
        return false;
    }
    // a stage builds its blocks before any weight is read: a list as long as
    // no file holds would only allocate
    for (const BlockRange * r : { image, sgl }) {
        if (r->total > dv::kMaxCountedBlocks) {
            error = "the '" + r->list + "' list declares " + std::to_string(r->total) + " blocks; a FLUX.3 stage "
                    "holds at most " + std::to_string(dv::kMaxCountedBlocks) + " in a list";
            return false;
        }
    }
    // One early list with blocks is enough to make the stage early; the three may cover different
    // ranges. whole needs all four lists from block 0 to their totals.
    const bool early = holds(*image) || holds(*cond) || holds(*txt);
    const bool joint = holds(*sgl);
    const bool whole = complete(*image) && complete(*cond) && complete(*txt) && complete(*sgl);
    // With 8 early and 24 joint blocks, image [0, 8) beside single [0, 12) is refused, while all
    // three early lists at [0, 8) with single [0, 24) pass as the whole model.
    if (early && joint && !whole) {
        error = "a stage holds early blocks or a slice of the joint, unless it holds the whole model: one graph that "
                "builds both representations pays for both";
        return false;
    }
    // A stage without blocks can still pass, provided it owns the embedders.
    const bool e = shape.owns_group("embedders");
    if (!early && !joint && !e) {
        error = "this dit stage runs no blocks and owns no embedders";
        return false;
    }
    if (e && joint && !early) {
        error = "the stage that owns the embedders holds no slice of the joint: the early stacks run between the "
                "embedding and the joint";
        return false;
    }
    if (e) {
        for (const BlockRange * r : { image, cond, txt }) {
            // Empty ranges are skipped, since a stream the stage does not advance has no start:
            // [4, 4) passes, [4, 8) is refused.
            if (holds(*r) && r->begin != 0) {
                error = "the stage that owns the embedders starts each stream it advances at block 0, and its '" +
                        r->list + "' range starts at " + std::to_string(r->begin);
                return false;
            }
        }
    }
    // early and joint together can only mean the whole model here, because the slice test above
    // has turned away every other mix.
    if (!e && early && joint) {
        error = "a stage that holds the whole model owns the embedders \xE2\x80\x94 they are what its early stacks read";
        return false;
    }
    // A dim the declaration lacks reads as 0, so the test for values below 1 refuses a missing dim
    // and a non-positive one alike.
    auto dim = [&](const char * name) {
        const auto it = shape.dims.find(name);
        return it == shape.dims.end() ? int64_t(0) : it->second;
    };
    // Until this is set, unheld_prefixes returns an empty set and planned_bytes counts everything
    // under the prefix.
    spec.enabled          = true;
    spec.depth            = image->total;
    spec.single_depth     = sgl->total;
    spec.image_begin      = image->begin;
    spec.image_end        = image->end;
    spec.image_cond_begin = cond->begin;
    spec.image_cond_end   = cond->end;
    spec.txt_begin        = txt->begin;
    spec.txt_end          = txt->end;
    spec.single_begin     = sgl->begin;
    spec.single_end       = sgl->end;
    spec.owns_embedders   = e;
    spec.owns_modulation  = shape.owns_group("modulation");
    spec.owns_final_layer = shape.owns_group("final_layer");
    spec.hidden_size      = dim("hidden_size");
    spec.context_dim      = dim("context_in_dim");
    spec.in_channels      = dim("channels");
    spec.flow_map         = true;
    if (spec.hidden_size < 1 || spec.context_dim < 1 || spec.in_channels < 1) {
        error = "a dit stage must declare the hidden_size, context_in_dim and channels dims; a block-range shard "
                "holds no tensor that gives them";
        return false;
    }
    // Heads have a fixed width, so hidden_size has to divide into whole heads: 3072 gives 24 heads
    // of 128, while 3000 leaves a remainder of 56 and is refused.
    if (spec.hidden_size % Flux3::kHeadDim != 0) {
        error = "hidden_size must be a multiple of 128 \xE2\x80\x94 the rotary axes are 32+32+32+32";
        return false;
    }
    // unheld_prefixes relies on this equality: it drops the modulation tables on the
    // owns_embedders flag alone.
    if (spec.owns_embedders != spec.owns_modulation) {
        error = "the 'embedders' and 'modulation' groups must travel together \xE2\x80\x94 the timestep embedders and "
                "the modulation tables are one stage's weights, and modulation without a timestep builds a graph "
                "that denoises at the wrong sigma";
        return false;
    }
    // This test and the next tie the final layer to the end of the joint. Of 24 blocks, [12, 24)
    // must own it and [0, 12) must not.
    if (spec.owns_final_layer && sgl->end != sgl->total) {
        error = "the final layer belongs to the stage that runs the last joint block";
        return false;
    }
    // joint is part of the condition so that an early stage that declares its empty single range
    // as [24, 24) of 24 is not asked for a final layer.
    if (joint && sgl->end == sgl->total && !spec.owns_final_layer) {
        error = "the stage that runs the last joint block owns the final layer; a hop out of it is a velocity nobody "
                "converts";
        return false;
    }
    return true;
}

// Reads spec, so plan must have succeeded first. It needs no runner and no backend: the model
// below only declares its parameters, and shard_holds_tree compares them with the catalogue.
bool Flux3Denoiser::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    // the tree the runner will build, declared on records without data
    Flux3::Flux3Config config;
    // stage_config reports a shard it cannot read by throwing; the catch turns that into the false
    // and error text that callers of this method expect.
    try {
        config = Flux3::stage_config(spec, stored, prefix);
    } catch (const std::exception & e) {
        error = e.what();
        return false;
    }
    // Tested before the model is constructed, so no layer is declared with a width of zero or
    // less.
    if (config.mlp_hidden_size < 1) {
        error = "the shard's mlp_out weights give a feed-forward width of " + std::to_string(config.mlp_hidden_size);
        return false;
    }
    Flux3::Model model(config, spec);
    return shard_holds_tree(model, stored, prefix, error);
}

void Flux3Denoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                          const SharedWeights & weights) {
    // Lets go of the old runner before the new one is constructed. The assignment alone would keep
    // both alive while the new one is being made.
    runner.reset();
    runner = std::make_shared<Flux3::Flux3Runner>(backend, stored, prefix, weights, spec);
}

// This setter, the next one and get_param_tensors use runner without a null test, so build comes
// first. The flags live on the runner, so a second build needs them set again.
void Flux3Denoiser::set_flash_attention_enabled(bool on) {
    runner->flash_attn_enabled = on;
}

void Flux3Denoiser::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void Flux3Denoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    runner->get_param_tensors(params, prefix);
}

// Before build, the declared width the runner will take (config_for_stage
// makes the two equal).
int64_t Flux3Denoiser::hidden_size() const {
    return runner ? runner->config.hidden_size : spec.hidden_size;
}

// A group name other than these three answers false; plan does not look such names up either.
bool Flux3Denoiser::owns(const std::string & group) const {
    if (group == "embedders") {
        return spec.owns_embedders;
    }
    if (group == "modulation") {
        return spec.owns_modulation;
    }
    if (group == "final_layer") {
        return spec.owns_final_layer;
    }
    return false;
}

std::string Flux3Denoiser::refuse_geometry(const StagedGeometry & g) const {
    if (g.ref_hw.size() > Flux3::kMaxReferences) {
        return "FLUX.3 takes at most 10 reference images and this step has " + std::to_string(g.ref_hw.size());
    }
    return "";
}

// Lists what the stage leaves in the file. With a depth of 8 and image [2, 5), the image blocks 0,
// 1, 5, 6 and 7 go in. Each entry ends in a dot, so block 1 does not also match block 10.
PrefixSet Flux3Denoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    if (!spec.enabled) {
        return out;
    }
    insert_unheld_blocks(out, prefix, ".content_mode_blocks.image.", spec.depth, spec.image_begin, spec.image_end);
    insert_unheld_blocks(out, prefix, ".content_mode_blocks.image_cond.", spec.depth, spec.image_cond_begin,
                         spec.image_cond_end);
    insert_unheld_blocks(out, prefix, ".txt_mode_blocks.", spec.depth, spec.txt_begin, spec.txt_end);
    insert_unheld_blocks(out, prefix, ".single_blocks.", spec.single_depth, spec.single_begin, spec.single_end);
    if (!spec.owns_embedders) {
        for (const char * p : { ".txt_in.", ".time_in.", ".ref_time_in.", ".emb_in.", ".early_stream_modulations.",
                                ".single_stream_modulations." }) {
            out.insert(prefix + p);
        }
    }
    if (!spec.owns_final_layer) {
        out.insert(prefix + ".final_layer.");
    }
    return out;
}

// Takes its exclusions from unheld_prefixes, so the estimate and the set of skipped tensors cannot
// drift apart.
uint64_t Flux3Denoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    return held_tensor_bytes(stored, prefix, unheld_prefixes(prefix));
}

uint64_t Flux3Denoiser::hop_bytes(const StagedGeometry & g) const {
    int64_t rows = 0;
    if (!Flux3::Flux3Runner::hop_rows(g.latent_w, g.latent_h, g.n_txt, g.ref_hw, rows)) {
        return kNoFit;
    }
    // Each row is hidden_size float32 values: 1000 rows at a width of 3072 take 1000 x 3072 x 4 =
    // 12,288,000 bytes. hidden_size falls back to the declared width, so this also answers before
    // build.
    return hop_rows_bytes(rows, hidden_size());
}

// Starts with a comma because it continues a JSON object that already has members. The three early
// ranges share depth as their total; the joint range has single_depth.
std::string Flux3Denoiser::shape_json() const {
    return ",\"ranges\":[" + range_json("image", spec.image_begin, spec.image_end, spec.depth) + "," +
           range_json("image_cond", spec.image_cond_begin, spec.image_cond_end, spec.depth) + "," +
           range_json("txt", spec.txt_begin, spec.txt_end, spec.depth) + "," +
           range_json("single", spec.single_begin, spec.single_end, spec.single_depth) + "]," +
           owns_json(*this, { "embedders", "modulation", "final_layer" });
}

HostTensor Flux3Denoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    return runner->compute_stage(threads, g.latent_w, g.latent_h, g.n_txt, g.ref_hw, in.x, in.context, in.hop,
                                 in.timestep, in.target_timestep, in.refs);
}

// The version is accepted for the factory's signature and not read.
std::unique_ptr<IStagedDenoiser> make_flux3_denoiser(ModelVersion) {
    return std::make_unique<Flux3Denoiser>();
}

}  // namespace zedudud
