// The "fibo2-edit" adapter: the declaration's three ranges and two groups
// become the stage plan; the shard is held to the tree the plan builds
// before anything is allocated; a step's geometry is bounded before any
// count or byte product is formed from it.
#include "dv_stage_fibo2.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"
#include "dade.h"

namespace zedudud {
namespace fibo2_stage {

namespace {

// Fewer text tokens than this keep every count of a geometry far inside 64
// bits; the payload limit refuses most of them anyway.
constexpr int64_t kTextBound = int64_t(1) << 30;

// The largest payload a frame of this worker carries (kFramePayloadMax of
// the frame channel, which the registry's library does not link): a hop
// beyond it could neither arrive nor leave.
constexpr uint64_t kPayloadLimit = uint64_t(1) << 30;

// Formats width before height, so 64 wide and 48 high reads "64 x 48". Callers must pass them in
// that order.
std::string sides(int64_t w, int64_t h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

}  // namespace

// Checks everything first and writes the stage plan last, so a refused declaration leaves the
// previous plan as it was. The other methods read that plan, which is why this has to run before
// them.
bool Fibo2Denoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * r = shape.range("refiner");
    const BlockRange * p = shape.range("perceiver");
    const BlockRange * l = shape.range("layers");
    if (r == nullptr || p == nullptr || l == nullptr) {
        error = "a fibo2 dit stage must declare the refiner, perceiver and layers lists; an omitted list is the "
                "whole list";
        return false;
    }
    // The totals identify the architecture and must equal the config's. The begin and end of each
    // range are copied further down as declared.
    if (r->total != config.num_refiner_layers || p->total != config.num_perceiver_layers ||
        l->total != config.num_layers) {
        error = "fibo2-edit is " + std::to_string(config.num_refiner_layers) + " refiner blocks, " +
                std::to_string(config.num_perceiver_layers) + " perceiver blocks and " +
                std::to_string(config.num_layers) + " layers";
        return false;
    }
    const auto    it     = shape.dims.find("hidden_size");
    // hidden_size is optional here: an absent entry and an explicit 0 both count as undeclared,
    // and any other value must equal the config's.
    const int64_t hidden = it == shape.dims.end() ? 0 : it->second;
    if (hidden != 0 && hidden != config.hidden_size) {
        error = "fibo2-edit hidden_size is " + std::to_string(config.hidden_size);
        return false;
    }
    stage.staged           = true;
    stage.refiner          = { r->begin, r->end };
    stage.perceiver        = { p->begin, p->end };
    stage.layers           = { l->begin, l->end };
    stage.owns_embedders   = shape.owns_group("embedders");
    stage.owns_final_layer = shape.owns_group("final_layer");
    // The two perceiver flags come from the range, not from a declared group. With a total of 6,
    // [0,3) is first but not last, [3,6) is last but not first, and the empty ranges [0,0) and
    // [6,6) are neither. unheld_prefixes ties the latent queries to the first flag and norm_out to
    // the last.
    stage.first_perceiver  = p->begin == 0 && p->end > 0;
    stage.last_perceiver   = p->end > p->begin && p->end == p->total;
    return true;
}

bool Fibo2Denoiser::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    // A temporary model built from the config and the plan supplies the list of expected tensors,
    // so plan() must have succeeded. The runner is not needed yet.
    Fibo2::Model model(config, stage);
    return shard_holds_tree(model, stored, prefix, error);
}

void Fibo2Denoiser::build(dade_backend * b, const TensorStorageMap & stored, const std::string & prefix,
                          const SharedWeights & w) {
    // Lets go of the old runner before the new one is constructed. Plain assignment would build
    // the new one first and keep both alive for a while during a rebuild.
    runner.reset();
    backend = b;
    weights = w;
    runner  = std::make_shared<Fibo2::FiboStageRunner>(b, w, config, stage, stored, prefix);
}

void Fibo2Denoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    // Dereferences the runner, so build() must come first.
    runner->get_param_tensors(params, prefix);
}

bool Fibo2Denoiser::owns(const std::string & group) const {
    if (group == "embedders") {
        return stage.owns_embedders;
    }
    if (group == "final_layer") {
        return stage.owns_final_layer;
    }
    return false;
}

// An empty string means the geometry is accepted. The order matters: signs and side limits are
// settled first, then the text length, and only then are the sequence counts and the byte product
// formed.
std::string Fibo2Denoiser::refuse_geometry(const StagedGeometry & g) const {
    if (g.latent_t != 1 || g.n_sound != 0 || g.keyframe_frames != 0) {
        return "fibo2-edit denoises one image";
    }
    if (g.latent_w <= 0 || g.latent_h <= 0 || g.n_txt <= 0) {
        return "fibo2-edit needs a latent and a prompt";
    }
    if (g.ref_hw.size() > 8) {
        return "fibo2-edit takes at most 8 reference images";
    }
    // Every row and column position must lie inside its rotary table.
    const int64_t rows = config.axes_len[1], cols = config.axes_len[2];
    // Width is held to the column table, axes_len[2], and height to the row table, axes_len[1].
    // Swapping them would go unnoticed for square tables and square images.
    if (g.latent_w > cols || g.latent_h > rows) {
        return "fibo2-edit latent sides are at most " + sides(cols, rows) + " (the rotary table's columns and "
               "rows), and this step's latent is " + sides(g.latent_w, g.latent_h);
    }
    for (size_t r = 0; r < g.ref_hw.size(); ++r) {
        // Each pair in ref_hw is read width first, whatever the field's name suggests.
        const auto [w, h] = g.ref_hw[r];
        if (w < 1 || h < 1 || w > cols || h > rows) {
            return "fibo2-edit reference " + std::to_string(r) + " is " + sides(w, h) + "; a reference's sides are "
                   "1 to " + sides(cols, rows);
        }
    }
    const uint64_t limit = kPayloadLimit;
    // Must stay ahead of fibo_seq, which adds n_txt to the other row counts.
    if (g.n_txt > kTextBound) {
        return "fibo2-edit text of " + std::to_string(g.n_txt) + " tokens makes a hop over the " +
               std::to_string(limit) + "-byte payload limit of a frame";
    }
    const Fibo2::Sequence s = Fibo2::fibo_seq(config, { g.latent_w, g.latent_h, g.n_txt, g.ref_hw });
    // Four bytes for each value of each hop row. If hidden_size were 4096, 65536 rows would make
    // exactly 1073741824 bytes, which still passes; one more row would be refused.
    const uint64_t        bytes = uint64_t(s.hop_rows) * uint64_t(config.hidden_size) * 4u;
    if (bytes > limit) {
        return "fibo2-edit hop of " + std::to_string(bytes) + " bytes is over the " + std::to_string(limit) +
               "-byte payload limit of a frame";
    }
    return "";
}

// Lists the name prefixes of the tensors this stage leaves out. Block entries end in a dot so that
// "layers.1." does not also match "layers.10."; the latent queries are a single tensor and have
// none. An empty prefix adds no leading dot.
PrefixSet Fibo2Denoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet         out;
    const std::string base = prefix.empty() ? "" : prefix + ".";
    auto              blocks = [&](const char * list, int32_t total, const Fibo2::Range & held) {
        for (int32_t i = 0; i < total; ++i) {
            if (!held.holds(i)) {
                out.insert(base + list + std::to_string(i) + ".");
            }
        }
    };
    if (!stage.owns_embedders) {
        out.insert(base + "x_embedder.");
        out.insert(base + "t_embedder.");
    }
    // The declared list "refiner" is stored under "noise_refiner." in the shard, so the two names
    // must not be interchanged.
    blocks("noise_refiner.", config.num_refiner_layers, stage.refiner);
    blocks("perceiver.layers.", config.num_perceiver_layers, stage.perceiver);
    if (!stage.first_perceiver) {
        out.insert(base + "perceiver.latent_queries");
    }
    if (!stage.last_perceiver) {
        out.insert(base + "perceiver.norm_out.");
    }
    blocks("layers.", config.num_layers, stage.layers);
    if (!stage.owns_final_layer) {
        out.insert(base + "final_layer.");
    }
    return out;
}

uint64_t Fibo2Denoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    // Uses the same exclusion set that unheld_prefixes reports, so the estimate and the list of
    // skipped tensors cannot drift apart.
    return held_tensor_bytes(stored, prefix, unheld_prefixes(prefix));
}

uint64_t Fibo2Denoiser::hop_bytes(const StagedGeometry & g) const {
    // The refusal check comes first because it bounds the sides and the text that fibo_seq
    // computes with. A refused geometry gives kNoFit, which a caller comparing sizes sees as too
    // large.
    if (!refuse_geometry(g).empty()) {
        return kNoFit;
    }
    const Fibo2::Sequence s = Fibo2::fibo_seq(config, { g.latent_w, g.latent_h, g.n_txt, g.ref_hw });
    return hop_rows_bytes(s.hop_rows, config.hidden_size);
}

// The text begins with a comma because it is appended to a JSON object that already has members.
std::string Fibo2Denoiser::shape_json() const {
    return ",\"ranges\":[" +
           range_json("refiner", stage.refiner.begin, stage.refiner.end, config.num_refiner_layers) + "," +
           range_json("perceiver", stage.perceiver.begin, stage.perceiver.end, config.num_perceiver_layers) + "," +
           range_json("layers", stage.layers.begin, stage.layers.end, config.num_layers) + "]," +
           owns_json(*this, { "embedders", "final_layer" });
}

// Checks the geometry again, so a direct call is bounded as well. An empty tensor is the failure
// signal and the reason goes to the log. The step holds pointers into in, which must outlive the
// stage call.
HostTensor Fibo2Denoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    std::string error = refuse_geometry(g);
    HostTensor  out;
    if (error.empty()) {
        const Fibo2::StepInputs step{ &in.x, &in.context, &in.hop, &in.refs, &in.timestep };
        out = Fibo2::compute_stage(runner.get(), config, stage, threads,
                                   { g.latent_w, g.latent_h, g.n_txt, g.ref_hw }, step, error);
    }
    if (out.numel() == 0) {
        LOG_ERROR("%s", error.c_str());
    }
    return out;
}

// The version argument is ignored: the default constructor argument supplies the production
// config.
std::unique_ptr<IStagedDenoiser> make_fibo2_denoiser(ModelVersion) {
    return std::make_unique<Fibo2Denoiser>();
}

}  // namespace fibo2_stage
}  // namespace zedudud
