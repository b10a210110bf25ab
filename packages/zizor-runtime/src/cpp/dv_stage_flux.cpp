// The "flux2-klein" adapter: the declaration's "double" and "single"
// ranges, its owned groups and its two dims become the runner's stage
// spec; the byte counts it answers before the runner exists are summed
// from the stored tensors' headers, checked against overflow.
#include "dv_stage_flux.h"

#include "dv_stage.h"

#include "dade.h"


namespace zedudud {

namespace {

// The end is exclusive: for [2,5) the indices 2, 3 and 4 are inside and 5 is not.
bool inside(int32_t index, int32_t begin, int32_t end) {
    return index >= begin && index < end;
}

std::string extents_text(const int64_t * ne, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string(ne[i]);
    }
    return s + "]";
}

// A context of tensor records only, freed with the object.
struct RecordContext {
    dade_context * ctx;
    explicit RecordContext(size_t tensors) {
        // The pool has room for the given number of tensor records and nothing more, so tensor
        // data must not be placed in it.
        dade_init_params p = { tensors * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~RecordContext() { dade_free(ctx); }
    // Copying is deleted because the destructor frees ctx, and two owners would free it twice.
    RecordContext(const RecordContext &)             = delete;
    RecordContext & operator=(const RecordContext &) = delete;
};

}  // namespace

// Lets the block tree declare its tensors as bare records, then compares each declared name and
// extent with the shard's headers. It stops at the first mismatch and puts it in error. Extra
// tensors in the shard are ignored, since the loop walks the declared ones.
bool shard_holds_tree(DADEBlock & tree, const TensorStorageMap & stored, const std::string & prefix,
                      std::string & error) {
    std::vector<DADEBlock *> all;
    tree.get_all_blocks(all);
    // The record budget is four per block plus 64, so ten blocks get 104. A block type that
    // declares many more tensors than that needs a larger budget here.
    RecordContext rc(4 * all.size() + 64);
    if (rc.ctx == nullptr) {
        error = "no memory for the stage's tensor records";
        return false;
    }
    tree.init(rc.ctx, stored, prefix);
    ParamMap declared;
    tree.get_param_tensors(declared, prefix);
    for (const auto & [name, t] : declared) {
        // a tensor stored as numbered parts is checked at the extents the
        // load joins them to
        const std::vector<TensorStorage> parts = tensor_sources(stored, name, t->ne);
        if (parts.empty()) {
            error = "the shard holds no '" + name + "', which this stage's blocks and groups declare";
            return false;
        }
        // For a tensor in several parts the joined extents are compared; if no joined form is
        // available, the first part's extents stand in.
        const TensorStorage s = parts.size() > 1 ? joined_tensor(stored, name).value_or(parts.front()) : parts.front();
        int64_t               want[4], have[4] = { 1, 1, 1, 1 };
        for (int i = 0; i < 4; ++i) {
            want[i] = t->ne[i];
        }
        for (int i = 0; i < 5; ++i) {
            // Folds up to five stored dimensions into four, with the fourth and fifth multiplied
            // together. A stored [3, 3, 3, 64, 128] becomes [3, 3, 3, 8192]. Dimensions past
            // n_dims count as 1.
            have[i < 3 ? i : 3] *= i < s.n_dims ? s.ne[i] : 1;
        }
        if (want[0] != have[0] || want[1] != have[1] || want[2] != have[2] || want[3] != have[3]) {
            error = "'" + name + "' is " + extents_text(have, 4) + " in the shard and this stage declares " +
                    extents_text(want, 4);
            return false;
        }
    }
    return true;
}

// Computes the size from the header alone. A negative extent or a product beyond 64 bits gives
// kNoFit instead of a small wrapped number.
uint64_t stored_tensor_bytes(const TensorStorage & t) {
    uint64_t n = 1;
    for (int64_t e : t.ne) {
        if (e < 0 || __builtin_mul_overflow(n, uint64_t(e), &n)) {
            return kNoFit;
        }
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, uint64_t(dade_type_size(t.type)), &bytes)) {
        return kNoFit;
    }
    // The type size covers a whole block of elements, so the division comes after the
    // multiplication. For a type packing 32 elements into 18 bytes, 64 x 32 elements give 2048 *
    // 18 / 32 = 1152 bytes.
    return bytes / uint64_t(dade_blck_size(t.type));
}

// Both tests are plain string prefixes on the full tensor name, so the unheld entries must already
// include the prefix. An empty prefix matches every tensor.
uint64_t held_tensor_bytes(const TensorStorageMap & stored, const std::string & prefix, const PrefixSet & unheld) {
    uint64_t sum = 0;
    for (const auto & [name, t] : stored) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        bool skip = false;
        for (const std::string & u : unheld) {
            if (name.compare(0, u.size(), u) == 0) {
                skip = true;
                break;
            }
        }
        // A tensor whose own size is kNoFit also ends in kNoFit: added to zero it is that value,
        // and added to anything more it overflows.
        if (!skip && __builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// Four bytes per value: 4608 rows of 3072 make 56623104 bytes. Negative counts are refused before
// the casts, which would turn them into huge unsigned numbers.
uint64_t hop_rows_bytes(int64_t rows, int64_t hidden) {
    uint64_t bytes = 0;
    if (rows < 0 || hidden < 0 || __builtin_mul_overflow(uint64_t(rows), uint64_t(hidden), &bytes) ||
        __builtin_mul_overflow(bytes, uint64_t(4), &bytes)) {
        return kNoFit;
    }
    return bytes;
}

// Adds one entry per block outside [begin, end). With a total of 4 and a held range of [1,3), the
// entries end in "0." and "3.". The list argument brings its own leading dot, because none is put
// after the prefix.
void insert_unheld_blocks(PrefixSet & out, const std::string & prefix, const char * list, int64_t total,
                          int64_t begin, int64_t end) {
    for (int64_t i = 0; i < total; ++i) {
        if (i < begin || i >= end) {
            out.insert(prefix + list + std::to_string(i) + ".");
        }
    }
}

// Fills spec while it checks, so after a false return spec may be partly written and must not be
// used for a build.
bool FluxDenoiser::plan(const StageShape & shape, std::string & error) {
    const BlockRange * dbl = shape.range("double");
    const BlockRange * sgl = shape.range("single");
    if (dbl == nullptr || sgl == nullptr) {
        error = "a dit stage must declare both the 'double' and 'single' block lists; a range the frame omits is a "
                "range the runner would infer from the weights it happens to hold";
        return false;
    }
    spec.enabled             = true;
    spec.depth               = dbl->total;
    spec.double_begin        = dbl->begin;
    spec.double_end          = dbl->end;
    spec.depth_single_blocks = sgl->total;
    spec.single_begin        = sgl->begin;
    spec.single_end          = sgl->end;
    spec.owns_embedders      = shape.owns_group("embedders");
    spec.owns_modulation     = shape.owns_group("modulation");
    spec.owns_head           = shape.owns_group("final_layer");
    // An undeclared dim reads as 0, so the test for values below 1 catches absent and non-positive
    // dims alike.
    auto dim = [&](const char * name) {
        const auto it = shape.dims.find(name);
        return it == shape.dims.end() ? int64_t(0) : it->second;
    };
    spec.hidden_size    = dim("hidden_size");
    spec.context_in_dim = dim("context_in_dim");
    if (spec.hidden_size < 1 || spec.context_in_dim < 1) {
        error = "a dit stage must declare the hidden_size and context_in_dim dims; a block-range shard holds no "
                "tensor that gives either";
        return false;
    }
    // One empty range is allowed: double [0,0) with single [0,10) is a valid stage. The refusal
    // applies when both are empty.
    if (spec.double_end <= spec.double_begin && spec.single_end <= spec.single_begin) {
        error = "this dit stage runs no blocks";
        return false;
    }
    if (spec.owns_embedders != spec.owns_modulation) {
        error = "the 'embedders' and 'modulation' groups must travel together \xE2\x80\x94 `time_in` and the shared "
                "Modulation Linears live with the patchify that feeds them, and modulation without embedders builds "
                "a graph with no timestep input, so every step denoises at the wrong sigma";
        return false;
    }
    return true;
}

void FluxDenoiser::build(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                         const SharedWeights & weights) {
    // The runner receives spec as plan() left it, so plan() has to succeed before this. The
    // accessors and setters below dereference the runner and need this call first.
    runner = std::make_shared<Flux::FluxRunner>(backend, stored, prefix, version, weights, nullptr, spec);
}

void FluxDenoiser::set_flash_attention_enabled(bool on) {
    runner->flash_attn_enabled = on;
}

void FluxDenoiser::set_conv2d_direct_enabled(bool on) {
    runner->conv2d_direct_enabled = on;
}

void FluxDenoiser::get_param_tensors(ParamMap & params, const std::string & prefix) {
    runner->get_param_tensors(params, prefix);
}

// Read from the runner's config, as hidden_size is, so both need a built runner. hop_bytes calls
// them and has the same precondition.
int32_t FluxDenoiser::patch_size() const {
    return runner->config.patch_size;
}

int64_t FluxDenoiser::hidden_size() const {
    return runner->config.hidden_size;
}

bool FluxDenoiser::owns(const std::string & group) const {
    if (group == "embedders") {
        return spec.owns_embedders;
    }
    if (group == "modulation") {
        return spec.owns_modulation;
    }
    if (group == "final_layer") {
        return spec.owns_head;
    }
    return false;
}

// Lists blocks only; the embedders, modulation and head are not excluded here even when spec does
// not own them. Before plan() enables the spec the set is empty, meaning nothing is excluded.
PrefixSet FluxDenoiser::unheld_prefixes(const std::string & prefix) const {
    PrefixSet out;
    if (!spec.enabled) {
        return out;
    }
    insert_unheld_blocks(out, prefix, ".double_blocks.", spec.depth, spec.double_begin, spec.double_end);
    insert_unheld_blocks(out, prefix, ".single_blocks.", spec.depth_single_blocks, spec.single_begin, spec.single_end);
    return out;
}

uint64_t FluxDenoiser::planned_bytes(const TensorStorageMap & stored, const std::string & prefix) const {
    uint64_t sum = 0;
    for (const auto & [name, t] : stored) {
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (spec.enabled) {
            // A negative index means the name is not in that list. Tensors outside both lists are
            // therefore counted whenever the shard stores them.
            const int32_t d = block_index(name, "double_blocks.");
            const int32_t s = block_index(name, "single_blocks.");
            if ((d >= 0 && !inside(d, spec.double_begin, spec.double_end)) ||
                (s >= 0 && !inside(s, spec.single_begin, spec.single_end))) {
                continue;
            }
        }
        if (__builtin_add_overflow(sum, stored_tensor_bytes(t), &sum)) {
            return kNoFit;
        }
    }
    return sum;
}

// Counts the hop's rows as text tokens, latent patches, the runner's extra rows and the patches of
// each reference, then turns them into bytes. Overflow at any point gives kNoFit.
uint64_t FluxDenoiser::hop_bytes(const StagedGeometry & g) const {
    const int64_t p = patch_size();
    if (p < 1) {
        return kNoFit;
    }
    // Half a patch is added before each division, which rounds to the nearest count. With a patch
    // size of 2, a side of 64 gives 32 and a side of 65 gives 33; with a patch size of 1 sides are
    // unchanged.
    const int64_t h = p / 2;
    int64_t       rows = 0;
    // Adds a * b to rows and returns false on overflow, after which the && chains skip the
    // remaining additions.
    auto add = [&rows](int64_t a, int64_t b) {
        int64_t v = 0;
        return !__builtin_mul_overflow(a, b, &v) && !__builtin_add_overflow(rows, v, &rows);
    };
    bool ok = add(g.n_txt, 1) && add((g.latent_h + h) / p, (g.latent_w + h) / p) &&
              add(Flux::FluxRunner::kHopExtraRows, 1);
    // The pair is unpacked width first, matching the order used for the latent sides in compute.
    for (const auto & [w, hr] : g.ref_hw) {
        ok = ok && add((hr + h) / p, (w + h) / p);
    }
    return ok ? hop_rows_bytes(rows, hidden_size()) : kNoFit;
}

// The leading comma continues an open JSON object, and the one after the ranges separates them
// from the member owns_json writes.
std::string FluxDenoiser::shape_json() const {
    std::string out = ",\"ranges\":[" + range_json("double", spec.double_begin, spec.double_end, spec.depth) + "," +
                      range_json("single", spec.single_begin, spec.single_end, spec.depth_single_blocks) + "],";
    return out + owns_json(*this, { "embedders", "modulation", "final_layer" });
}

HostTensor FluxDenoiser::compute(int threads, const StagedGeometry & g, const StagedDenoiserInputs & in) {
    Flux::FluxRunner::StageGeometry geometry{ g.latent_w, g.latent_h, g.n_txt, g.ref_hw };
    // The skip list is copied because the runner takes over a vector of its own, while in is const
    // and stays with the caller.
    std::vector<int>                skip(in.skip_layers.begin(), in.skip_layers.end());
    return runner->compute_stage(threads, geometry, in.timestep, in.x, in.context, in.hop, in.refs, in.guidance,
                                 std::move(skip));
}

std::unique_ptr<IStagedDenoiser> make_flux_denoiser(ModelVersion version) {
    // The version is kept in the adapter because the runner, which needs it, is not created until
    // build().
    return std::make_unique<FluxDenoiser>(version);
}

}  // namespace zedudud
