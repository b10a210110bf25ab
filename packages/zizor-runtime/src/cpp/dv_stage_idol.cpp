// The "idol" adapters: the declaration becomes the block range and the
// declared dims, the weight check settles the parameters, and each call
// maps the registry's geometry and inputs onto the IDOL runner's.
#include "dv_stage_idol.h"

#include "idol/idol_runner.h"

#include "dv_stage.h"
#include "dv_stage_flux.h"

#include "core/log.h"

#include <cmath>
#include <cstdint>

namespace zedudud::idol_stage {
namespace {

// build and get_param_tensors of the refiner get no prefix from their caller and use this one,
// while its check_weights and unheld_prefixes are handed theirs.
constexpr const char * kRefinerPrefix = "model.diffusion_model";

// -1 when the product leaves 64 bits.
int64_t product(const std::vector<int64_t> & shape) {
    // An empty shape gives 1. The -1 for an overflow can match no element count, so Step::shaped
    // then hands the tensor back as it came.
    int64_t n = 1;
    for (int64_t e : shape) {
        if (__builtin_mul_overflow(n, e, &n)) {
            return -1;
        }
    }
    return n;
}

// The budget is kept on the runner and not on the adapter: a call before build has no effect, and
// a rebuilt runner needs the budget set again.
void set_budget(Idol::Runner * r, uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    if (r != nullptr) {
        r->budget.chunk_bytes   = chunk_bytes;
        r->budget.binding_limit = max_tensor_bytes;
    }
}

} // namespace

// ---- the transformer stages ------------------------------------------------

bool IdolDenoiser::read_file_metadata(const std::string & path, std::string & error) {
    return read_file_facts(path, state.facts, error);
}

// Ties the front to block 0 and the head to the last block, in both directions. Of 24 blocks, [0,
// 12) must own embedders alone, [12, 24) final_layer alone, [6, 12) neither and [0, 24) both.
bool IdolDenoiser::plan(const StageShape & shape, std::string & error) {
    // The count is tested first, so ranges[0] is read only when it exists.
    if (shape.ranges.size() != 1 || shape.ranges[0].list != "blocks") {
        error = "an idol dit stage declares exactly one list, 'blocks'; an omitted list is the whole list, and the "
                "front and the head are not lists";
        return false;
    }
    const BlockRange & r = shape.ranges[0];
    // The tests below read begin == 0 as running block 0 and end == total as running the last
    // block, which is true only of a range that is not empty.
    if (!(r.end > r.begin)) {
        error = "an idol dit stage must hold at least one joint block";
        return false;
    }
    // owns() answers false for a name it does not know, so without this loop a misspelt group
    // would be dropped without a word.
    for (const std::string & g : shape.owns) {
        if (g != "embedders" && g != "final_layer") {
            error = "an idol dit stage owns embedders (the front) and final_layer (the head); '" + g + "' is neither";
            return false;
        }
    }
    // The members are set before the remaining tests, so they are meaningful only if plan goes on
    // to return true.
    first_block  = r.begin;
    end_block    = r.end;
    total_blocks = r.total;
    owns_front   = shape.owns_group("embedders");
    owns_head    = shape.owns_group("final_layer");
    const std::string range = "[" + std::to_string(r.begin) + ", " + std::to_string(r.end) + ")";
    if (owns_front && r.begin != 0) {
        error = "owns the front but holds blocks " + range + "; the front runs before block 0 and goes with it";
        return false;
    }
    if (r.begin == 0 && !owns_front) {
        error = "holds block 0 but not the front; the front goes with block 0 (declare embedders)";
        return false;
    }
    if (owns_head && r.end != r.total) {
        error = "owns final_layer but holds blocks " + range + " of " + std::to_string(r.total) +
                "; the head goes with the last block";
        return false;
    }
    if (r.end == r.total && !owns_head) {
        error = "holds the last block but not the head; the head goes with it (declare final_layer)";
        return false;
    }
    return read_frame_dims(shape, state.frame_dims, error);
}

// Runs after plan, whose block range and total it passes on, and before build, refuse_geometry,
// hop_bytes and make_step, which all read state.params.
bool IdolDenoiser::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    return state.check(stored, prefix, "num_blocks", total_blocks, false, first_block, end_block, error);
}

void IdolDenoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                         const SharedWeights & weights) {
    // The runner is constructed from state.params and state.spec, so building before they are
    // settled stops here and not inside the runner.
    DADE_ASSERT(state.ready_);
    // Releases the old runner first, so that two sets of weights are not held while the new one is
    // constructed.
    runner.reset();
    runner = std::make_shared<Idol::Runner>(backend, stored, prefix, weights, state.params, state.spec);
}

// Without a runner the call does nothing and the value is not remembered, so it has to come after
// build.
void IdolDenoiser::set_flash_attention_enabled(bool on) {
    if (runner) {
        runner->flash_attn_enabled = on;
    }
}

void IdolDenoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    if (runner) {
        runner->model.get_param_tensors(params, prefix);
    }
}

void IdolDenoiser::set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    set_budget(runner.get(), chunk_bytes, max_tensor_bytes);
}

// nullptr tells the caller that no runner has been built yet.
const char * IdolDenoiser::attention_path() const {
    return runner ? runner->attention_path : nullptr;
}

// The conditional binds more loosely than &&, so this reads: embedders gives owns_front,
// final_layer gives owns_head, and any other name gives false.
bool IdolDenoiser::owns(const std::string & group) const {
    return group == "embedders" ? owns_front : group == "final_layer" && owns_head;
}

std::string IdolDenoiser::refuse_geometry(const StagedGeometry & g) const {
    if (g.latent_t != 1 || g.n_sound != 0 || g.keyframe_frames != 0 || !g.ref_hw.empty()) {
        return "idol denoises one object latent: it has no frames, sound, keyframes or reference latents";
    }
    int64_t tokens = 0;
    // On overflow tokens holds a wrapped value that could equal the token length by chance, so
    // wide is tested first and the message prints words in place of the number. Only the product
    // counts: for a length of 4096, 64 x 64 and 4096 x 1 both pass.
    const bool wide = __builtin_mul_overflow(g.latent_w, g.latent_h, &tokens);
    if (wide || tokens != state.params.q_token_length) {
        return "idol's latent is " + std::to_string(state.params.q_token_length) + " object tokens; latentW x latentH is " +
               std::to_string(g.latent_w) + " x " + std::to_string(g.latent_h) + " = " +
               (wide ? std::string("more than 64 bits hold") : std::to_string(tokens));
    }
    // make_step takes the camera token off this count, so the smallest accepted value, 2, leaves
    // one condition token.
    if (g.n_txt < 2) {
        return "idol's nTxt is the condition tokens plus the camera token, so at least 2; got " +
               std::to_string(g.n_txt);
    }
    return {};
}

// The refiner's groups go in unconditionally, since no transformer stage holds them. The rest
// depends on the front, the head and the block range that plan stored.
PrefixSet IdolDenoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    for (const char * g : { "cond_embedder.", "cond_embedder2.", "context_refiner.", "context_repo_layers." }) {
        out.insert(joined(prefix, g));
    }
    if (!owns_front) {
        for (const char * g : kFrontGroups) {
            out.insert(joined(prefix, g));
        }
    }
    if (!owns_head) {
        for (const char * g : { "shift_table", "out_layer.", "cam_out_layer." }) {
            out.insert(joined(prefix, g));
        }
    }
    for (int64_t i = 0; i < total_blocks; ++i) {
        if (i < first_block || i >= end_block) {
            // Each block has a partner of the same index in repo_layers, and the two leave
            // together: for [1, 3) of 4, both lists lose 0 and 3. The closing dot keeps block 1
            // from matching block 10.
            out.insert(joined(prefix, "blocks." + std::to_string(i) + "."));
            out.insert(joined(prefix, "repo_layers." + std::to_string(i) + "."));
        }
    }
    return out;
}

// Sizes a count below 2 as 2, the least refuse_geometry accepts. The || chain stops at the first
// overflow, so no step works on a wrapped value. With n_txt 100, 4096 object tokens and 1024
// channels: 4203 rows x 1024 x 4 = 17,215,488 bytes. The row formula has to match the one in
// make_step.
uint64_t IdolDenoiser::hop_bytes(const StagedGeometry & g) const {
    const int64_t n = std::max<int64_t>(g.n_txt, 2);
    int64_t       rows = 0, bytes = 0;
    if (__builtin_add_overflow(n, state.params.q_token_length + 7, &rows) ||
        __builtin_mul_overflow(rows, state.params.model_channels, &bytes) ||
        __builtin_mul_overflow(bytes, int64_t(4), &bytes)) {
        return kNoFit;
    }
    return uint64_t(bytes);
}

std::string IdolDenoiser::shape_json() const {
    return ",\"ranges\":[" + range_json("blocks", first_block, end_block, total_blocks) +
           owns_json({ { "embedders", owns_front }, { "final_layer", owns_head } });
}

// Gives a tensor the wanted extents when only its shape differs: 8192 values sent flat become [2,
// 4096]. An empty tensor, a matching one or one with another element count comes back untouched,
// without a copy, and keeps its own shape for the runner to judge.
const HostTensor * IdolDenoiser::Step::shaped(const HostTensor & t, const std::vector<int64_t> & shape, int slot) {
    if (t.numel() == 0 || t.shape() == shape || t.numel() != product(shape)) {
        return &t;
    }
    // The result points into this Step, so the Step must outlive its use and stay where it is.
    // Each input has its own slot; sharing one would overwrite a tensor that an earlier pointer
    // still refers to.
    copies[slot] = HostTensor(shape, t.values());
    return &copies[slot];
}

void IdolDenoiser::make_step(const StagedGeometry & g, const StagedDenoiserInputs & in, Step & s) const {
    // Static because s keeps pointers to it after this function has returned.
    static const HostTensor kNone;
    const Idol::Params &    p = state.params;
    // Subtracting 1 from INT64_MIN would overflow, which is undefined for signed integers; that
    // one value maps to 0.
    s.n_cond                  = g.n_txt > INT64_MIN ? g.n_txt - 1 : 0;
    // Only the first value is used, and an empty timestep counts as 0.
    s.t                       = in.timestep.numel() == 0 ? 0.0f : in.timestep.data()[0];
    s.x = s.context = s.hop = &kNone;
    if (owns_front) {
        s.x = s.shaped(in.x, { p.in_channels, p.q_token_length + 1 }, 0);
        // The front takes its context from the first context constant, not from in.context; a
        // missing or empty list leaves it the empty tensor.
        const HostTensor & c =
            in.context_constants && !in.context_constants->empty() ? in.context_constants->front() : kNone;
        s.context = s.shaped(c, { p.model_channels, s.n_cond }, 1);
    } else {
        // a row count past 64 bits leaves the hop as sent, for the runner's refusal
        int64_t rows = 0;
        // Only stages without the front read a hop; their x and context stay empty. For n_txt 100
        // and 4096 object tokens the hop is 4203 rows, as in hop_bytes.
        s.hop = __builtin_add_overflow(g.n_txt, p.q_token_length + 7, &rows)
                    ? &in.hop
                    : s.shaped(in.hop, { p.model_channels, rows }, 2);
    }
}

namespace {

// Values the graph must not meet; empty when every one is finite.
std::string refuse_values(const StagedDenoiserInputs & in, bool front) {
    // The element count is tested first because an empty timestep has no value to read; it passes
    // here and make_step turns it into 0.
    if (in.timestep.numel() != 0 && !std::isfinite(in.timestep.data()[0])) {
        return "the timestep is not a finite number";
    }
    // x is scanned only on the stage that owns the front, since make_step gives the others an
    // empty x. -1 stands for no bad value, so index 0 still counts as a find.
    const int64_t at = front ? first_non_finite(in.x) : -1;
    return at >= 0 ? non_finite("x", at) : std::string();
}

} // namespace

// A refused step is logged and answered with an empty tensor. Needs the runner from build.
HostTensor IdolDenoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    const std::string why = refuse_values(in, owns_front);
    if (!why.empty()) {
        LOG_ERROR("IDOL denoiser stage: %s", why.c_str());
        return {};
    }
    // s has to live until the runner returns, because x, context and hop may point at the copies
    // inside it.
    Step s;
    make_step(g, in, s);
    return runner->compute_dit(threads, s.n_cond, s.t, *s.x, *s.context, *s.hop, in.device_hop);
}

// Takes the same path as compute, but the runner writes to out; a refused step returns false
// before out is touched. A change to the checks or the mapping belongs in both.
bool IdolDenoiser::compute_into(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in,
                                dade_tensor * out) {
    const std::string why = refuse_values(in, owns_front);
    if (!why.empty()) {
        LOG_ERROR("IDOL denoiser stage: %s", why.c_str());
        return false;
    }
    Step s;
    make_step(g, in, s);
    return runner->compute_dit_into(threads, s.n_cond, s.t, *s.x, *s.context, *s.hop, in.device_hop, out);
}

// ---- the condition refiner -------------------------------------------------

bool IdolConditioner::read_file_metadata(const std::string & path, std::string & error) {
    return read_file_facts(path, state.facts, error);
}

bool IdolConditioner::plan(const StageShape & shape, std::string & error) {
    if (shape.ranges.size() != 1 || shape.ranges[0].list != "refiner_blocks") {
        error = "an idol tr stage declares exactly one list, refiner_blocks";
        return false;
    }
    const BlockRange & r = shape.ranges[0];
    // The refiner cannot be split: [0, 2) of 2 passes, [0, 1) of 2 does not. One number,
    // refiner_blocks, is therefore enough to describe the range later.
    if (r.begin != 0 || r.end != r.total) {
        error = "the context refiner is one stage of all its blocks; refiner_blocks declares [" +
                std::to_string(r.begin) + ", " + std::to_string(r.end) + ") of " + std::to_string(r.total);
        return false;
    }
    // Exactly one entry is allowed, so naming condition_embed twice is refused as well.
    if (shape.owns.size() != 1 || shape.owns[0] != "condition_embed") {
        error = "the idol tr stage owns condition_embed (the two embedders; it is the whole refiner), and nothing else";
        return false;
    }
    refiner_blocks = r.end;
    return read_frame_dims(shape, state.frame_dims, error);
}

// Counts refiner blocks where the transformer stage counts joint blocks, and passes the empty
// range 0, 0 because this stage holds none of the joint.
bool IdolConditioner::check_weights(const TensorStorageMap & stored, const std::string & prefix, std::string & error) {
    return state.check(stored, prefix, "num_refiner_blocks", refiner_blocks, true, 0, 0, error);
}

void IdolConditioner::build(dade_backend * backend, const TensorStorageMap & stored, ModelVersion,
                            const SharedWeights & weights) {
    DADE_ASSERT(state.ready_);
    runner.reset();
    runner = std::make_shared<Idol::Runner>(backend, stored, kRefinerPrefix, weights, state.params, state.spec);
}

void IdolConditioner::set_flash_attention_enabled(bool on) {
    if (runner) {
        runner->flash_attn_enabled = on;
    }
}

void IdolConditioner::get_param_tensors(ParamMap & params) {
    if (runner) {
        runner->model.get_param_tensors(params, kRefinerPrefix);
    }
}

void IdolConditioner::set_attention_budget(uint64_t chunk_bytes, uint64_t max_tensor_bytes) {
    set_budget(runner.get(), chunk_bytes, max_tensor_bytes);
}

const char * IdolConditioner::attention_path() const {
    return runner ? runner->attention_path : nullptr;
}

// Leaves out what the transformer stages hold. The two block lists go whole, without an index.
// Names are matched from their beginning, so repo_layers. does not catch context_repo_layers.,
// which this stage keeps.
PrefixSet IdolConditioner::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    for (const char * g : kFrontGroups) {
        out.insert(joined(prefix, g));
    }
    for (const char * g : { "shift_table", "out_layer.", "cam_out_layer.", "blocks.", "repo_layers." }) {
        out.insert(joined(prefix, g));
    }
    return out;
}

// encode does no checks of its own and relies on these: two extents, a first extent equal to both
// feature widths together, and at least one token.
bool IdolConditioner::accepts(const StagedConditionerInputs & in, std::string & error) const {
    const Idol::Params & p = state.params;
    if (in.hidden.numel() == 0) {
        error = "refines the image's condition tokens and needs them as `hidden`";
        return false;
    }
    if (in.context_head.numel() != 0 || !in.ref_pixels.empty()) {
        error = "takes the condition tokens as `hidden` alone; contextHead and reference images reach nothing";
        return false;
    }
    const std::vector<int64_t> & s = in.hidden.shape();
    // The number of extents is tested before s[0] and s[1] are read. The first extent is the width
    // of one token, the second the number of tokens.
    if (s.size() != 2 || s[0] != p.cond_channels + p.cond2_channels || s[1] <= 0) {
        error = "reads `hidden` as [" + std::to_string(p.cond_channels) + " + " + std::to_string(p.cond2_channels) +
                " = " + std::to_string(p.cond_channels + p.cond2_channels) +
                ", n_cond]: each token's DINOv3 features, then its VAE features";
        return false;
    }
    const int64_t at = first_non_finite(in.hidden);
    if (at >= 0) {
        error = non_finite("`hidden`", at);
        return false;
    }
    return true;
}

std::string IdolConditioner::shape_json() const {
    return ",\"ranges\":[" + range_json("refiner_blocks", 0, refiner_blocks, refiner_blocks) +
           owns_json({ { "condition_embed", true } });
}

// Splits each token's features into two tensors. With widths a = 2 and b = 1 and two tokens, the
// values 1 2 3 4 5 6 become f1 = 1 2 4 5 and f2 = 3 6.
DiffusionCondition IdolConditioner::encode(int threads, const ConditionerParams &, StagedConditionerInputs & in) {
    const Idol::Params & p = state.params;
    const int64_t        n = in.hidden.shape()[1], a = p.cond_channels, b = p.cond2_channels;
    HostTensor           f1({ a, n }), f2({ b, n });
    for (int64_t i = 0; i < n; ++i) {
        // Tokens lie one after another, a + b floats each, so token i starts at i * (a + b).
        const float * row = in.hidden.data() + i * (a + b);
        std::copy(row, row + a, f1.data() + i * a);
        std::copy(row + a, row + a + b, f2.data() + i * b);
    }
    DiffusionCondition out;
    out.c_crossattn = runner->compute_condition(threads, f1, f2);
    return out;
}

} // namespace zedudud::idol_stage

namespace zedudud {

// Both factories ignore the version and return an adapter that still has to go through plan,
// check_weights and build before it can compute.
std::unique_ptr<IStagedDenoiser> make_idol_denoiser(ModelVersion) {
    return std::make_unique<idol_stage::IdolDenoiser>();
}

std::unique_ptr<IStagedConditioner> make_idol_tr_conditioner(ModelVersion) {
    return std::make_unique<idol_stage::IdolConditioner>();
}

} // namespace zedudud
