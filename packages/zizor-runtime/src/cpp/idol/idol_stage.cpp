// The IDOL weight check: settle, describe, build as shapes, match, sum.
#include "idol/idol_stage.h"

#include "idol/idol_runner.h"

#include "idol/idol_layers.h"

namespace zedudud::idol_stage {
namespace {

// The fewest tensors one RePo and its block declare; a file with fewer
// than this per layer cannot hold the stage, and is refused before a block
// tree of that many layers is built.
constexpr int64_t kTensorsPerLayer = 19;

} // namespace

const char * const kFrontGroups[7] = { "t_embedder.", "adaLN_modulation.", "input_layer.", "pos_pe",
                                       "cam_refiner.", "noise_refiner.", "noise_repo_layers." };

std::string joined(const std::string & prefix, const std::string & group) {
    return prefix.empty() ? group : prefix + "." + group;
}

std::string shape_text(int64_t a, int64_t b, int64_t c, int64_t d) {
    const int64_t ne[4] = { a, b, c, d };
    return shape_text(ne);
}

// The count n runs to the last extent that is not 1, so inner ones are kept: { 1024, 1, 77, 1 }
// prints "[1024, 1, 77]", and four ones print "[1]".
std::string shape_text(const int64_t ne[4]) {
    int n = ne[3] != 1 ? 4 : ne[2] != 1 ? 3 : ne[1] != 1 ? 2 : 1;
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        out += (i ? ", " : "") + std::to_string(ne[i]);
    }
    return out + "]";
}

// The text opens by closing an array the caller has begun and leaves the enclosing object open.
// Names go in unescaped, so they must hold no quote or backslash. With nothing owned the list is
// empty but the key is still written.
std::string owns_json(const std::vector<std::pair<std::string, bool>> & groups) {
    std::string out   = "],\"owns\":[";
    bool        first = true;
    for (const auto & [name, owned] : groups) {
        if (owned) {
            out += (first ? "\"" : ",\"") + name + "\"";
            first = false;
        }
    }
    return out + "]";
}

// The match runs one way: tensors the model declares must be in the file, while extra file tensors
// are ignored. Types are not compared, so a quantised tensor passes on its extents. On failure
// held keeps the names matched before the bad one, which is why the callers here pass a scratch
// list and drop it.
bool match_file_shapes(const std::map<std::string, dade_tensor *> & model, const TensorStorageMap & stored,
                       std::vector<std::string> & held, std::string & error) {
    for (const auto & [name, t] : model) {
        const auto it = stored.find(name);
        if (it == stored.end()) {
            error = "the stage holds '" + name + "' but the file has no such tensor";
            return false;
        }
        const int64_t * f = it->second.ne;
        if (f[0] != t->ne[0] || f[1] != t->ne[1] || f[2] != t->ne[2] || f[3] != t->ne[3]) {
            error = "'" + name + "' is " + shape_text(f) + " in the file and the model's is " + shape_text(t->ne) +
                    " at these dimensions";
            return false;
        }
        held.push_back(name);
    }
    return true;
}

bool fits_file(int64_t count, int64_t per, const char * noun, const TensorStorageMap & stored, std::string & error) {
    // Dividing the file's count avoids the overflow that count * per could meet with a huge
    // declared count. The + 1 makes the bound loose: with 100 tensors and per = 19 the limit is
    // 100 / 19 + 1 = 6, so 6 layers go on to the exact match and 7 are refused.
    if (count > int64_t(stored.size()) / per + 1) {
        error = "the stage holds " + std::to_string(count) + " " + noun + " of at least " + std::to_string(per) +
                " tensors each and the file holds " + std::to_string(stored.size()) + " tensors";
        return false;
    }
    return true;
}

bool verify_shapes(const Idol::Params & p, const Idol::StageSpec & spec, const TensorStorageMap & stored,
                   const std::string & prefix, std::vector<std::string> & held, std::string & error) {
    // The refiner blocks belong to the front, so a range without it counts its joint blocks alone.
    // This count must be bounded before match_built_shapes, whose model constructor builds the
    // whole block tree.
    const int64_t layers = spec.is_refiner ? p.num_refiner_blocks
                                           : (spec.end_block - spec.first_block) +
                                                 (spec.has_front ? p.num_refiner_blocks : 0);
    if (!fits_file(layers, kTensorsPerLayer, "layers", stored, error)) {
        return false;
    }
    // sized by the blocks the stage builds (both counts are bounded by the
    // parameters' rules, so this stays far inside 64 bits)
    const int64_t joint = spec.is_refiner ? 0 : spec.end_block - spec.first_block;
    // The slot count fixes the context's memory, so it has to cover every tensor the model
    // declares; a block that gains tensors may need a larger factor. Ten joint blocks and two
    // refiner blocks give 640 + 256 + 512 = 1408 slots. The refiner share is added even when the
    // stage has no front.
    return match_built_shapes<Idol::Model>(size_t(64 * joint + 128 * p.num_refiner_blocks + 512), stored, prefix,
                                           held, error, p, spec);
}

// Works on locals and assigns the members after the last test has passed, so a failed call leaves
// the params, spec, names, byte sum and ready_ as they were. For the refiner, first and end are
// not read.
bool StageCheck::check(const TensorStorageMap & stored, const std::string & prefix, const char * declared,
                       int64_t count, bool refiner, int64_t first, int64_t end, std::string & error) {
    Sources s;
    s.held              = held_dims(stored, prefix);
    s.frame             = frame_dims;
    // The declared count goes into the copy, so frame_dims itself stays as the frame gave it.
    s.frame[declared]   = count;
    s.file              = facts.dims;
    s.mlp_ratio         = facts.mlp_ratio;
    s.num_head_channels = facts.num_head_channels;
    Idol::Params p;
    if (!resolve_params(s, refiner, p, error)) {
        return false;
    }
    Idol::StageSpec sp;
    if (refiner) {
        sp.is_refiner = true;
    } else {
        // This needs the settled num_blocks, hence comes after resolve_params. Of 30 blocks, [0,
        // 10) gets the front, [20, 30) the head, and [0, 30) both.
        sp = { false, first, end, first == 0, end == p.num_blocks };
        const std::string why = sp.invalid(p);
        if (!why.empty()) {
            error = why;
            return false;
        }
    }
    std::vector<std::string> held;
    if (!verify_shapes(p, sp, stored, prefix, held, error)) {
        return false;
    }
    uint64_t sum = 0;
    if (!held_bytes(stored, held, sum, error)) {
        return false;
    }
    params               = p;
    spec                 = sp;
    held_names           = std::move(held);
    planned_weight_bytes = sum;
    ready_               = true;
    return true;
}

} // namespace zedudud::idol_stage
