// What every IDOL stage adapter shares: the weight check that proves a
// file holds each tensor the stage's part of the model declares, at the
// settled shapes, before anything is allocated (the model is built as
// shapes only and matched name by name), the byte sum the registry admits
// the stage against, and the pieces of the adapters' answers.
#pragma once

#include "idol/idol_gguf_meta.h"
#include "idol/idol_runner.h"

#include "dade.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zedudud::idol_stage {

// The groups of the transformer's front ("pos_pe" is one tensor).
extern const char * const kFrontGroups[7];

// prefix + "." + group, or the group alone under an empty prefix.
std::string joined(const std::string & prefix, const std::string & group);

// "[a, b]": the extents fastest first, trailing ones dropped but the first.
std::string shape_text(const int64_t ne[4]);
std::string shape_text(int64_t a, int64_t b, int64_t c, int64_t d);

// ],"owns":[ the owned groups in list order ]
std::string owns_json(const std::vector<std::pair<std::string, bool>> & groups);

// Every model tensor present in the file at its four extents; the names
// matched are appended to held.
bool match_file_shapes(const std::map<std::string, dade_tensor *> & model, const TensorStorageMap & stored,
                       std::vector<std::string> & held, std::string & error);

// A count of layers the file's tensors cannot hold is refused before
// anything is sized by it: "the stage holds <count> <noun> of at least
// <per> tensors each and the file holds <n> tensors".
bool fits_file(int64_t count, int64_t per, const char * noun, const TensorStorageMap & stored, std::string & error);

// The model built as shapes only (a context without data of `slots` tensor
// overheads) and matched against the file; held gets the names matched.
template <class Model, class... Args>
bool match_built_shapes(size_t slots, const TensorStorageMap & stored, const std::string & prefix,
                        std::vector<std::string> & held, std::string & error, const Args &... args) {
    dade_init_params ip{};
    ip.mem_size        = dade_tensor_overhead() * slots + 4096;
    ip.mem_buffer      = nullptr;
    ip.no_alloc        = true;
    dade_context * ctx = dade_init(ip);
    if (ctx == nullptr) {
        error = "could not make the context the stage's tensor shapes are checked on";
        return false;
    }
    bool ok = false;
    {
        Model                                model(args...);
        const TensorStorageMap               none;
        std::map<std::string, dade_tensor *> tensors;
        model.init(ctx, none, prefix);
        model.get_param_tensors(tensors, prefix);
        ok = match_file_shapes(tensors, stored, held, error);
    }
    dade_free(ctx);
    return ok;
}

// match_built_shapes into held (emptied first) and the held tensors' stored
// bytes into planned; both untouched but held on failure.
template <class Model, class... Args>
bool hold_built_shapes(size_t slots, const TensorStorageMap & stored, const std::string & prefix,
                       std::vector<std::string> & held, uint64_t & planned, std::string & error,
                       const Args &... args) {
    held.clear();
    std::vector<std::string> names;
    uint64_t                 bytes = 0;
    if (!match_built_shapes<Model>(slots, stored, prefix, names, error, args...) ||
        !held_bytes(stored, names, bytes, error)) {
        return false;
    }
    held    = std::move(names);
    planned = bytes;
    return true;
}

bool verify_shapes(const Idol::Params & p, const Idol::StageSpec & spec, const TensorStorageMap & stored,
                   const std::string & prefix, std::vector<std::string> & held, std::string & error);

// The loading state both transformer adapters keep, and their weight check.
struct StageCheck {
    FileFacts                facts;
    DimMap                   frame_dims;
    Idol::Params             params;
    Idol::StageSpec          spec;
    std::vector<std::string> held_names;
    uint64_t                 planned_weight_bytes = 0;
    bool                     ready_               = false;

    // frame gets declared = count; the refiner spec, or blocks
    // [first, end) with the front at 0 and the head at the settled end.
    bool check(const TensorStorageMap & stored, const std::string & prefix, const char * declared, int64_t count,
               bool refiner, int64_t first, int64_t end, std::string & error);
};

} // namespace zedudud::idol_stage
