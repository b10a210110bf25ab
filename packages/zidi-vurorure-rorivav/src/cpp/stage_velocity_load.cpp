// The velocity stage's handle and its weights: creation on one backend,
// the selective load of the tensors this stage needs (its body layers and
// the head or tail it owns) from a GGUF file, and destruction.
//
// A weights file is outside input: before anything is allocated, every
// tensor the stage takes is held to the network's fixed geometry (hidden
// 2048, 16 x 128 query and 8 x 128 key/value widths, latent 64, time
// features 256) and to float element types, the widths the file chooses
// (time-embedding hidden layer, MLP, position rows) must agree between the
// tensors that share them, and every tensor's data must lie inside the
// file, so a hostile file is refused naming the tensor instead of
// aborting in the graph or asking for memory it does not hold.
#include "velocity_context.h"

#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "dade-scalar.h"
#include "gguf.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

namespace {

// One text per thread: an error is visible only to the thread whose call failed, and calls on
// other threads do not overwrite it.
thread_local std::string t_ynar_error;

using namespace ynar_geometry;
// Widths of the flat projections before they are split into heads: 16 * 128 = 2048 for queries and
// 8 * 128 = 1024 for keys and values.
constexpr int64_t kQWidth  = kQHeads * kHeadDim;
constexpr int64_t kKVWidth = kKVHeads * kHeadDim;
const char        kYnarPrefix[] = "model_weights/";

// The order is part of the contract: ynar_load_weights binds entry i to slot i of its own pointer
// array. A new name needs a matching slot there, a higher loop bound and a row in the table of
// ynar_rule_of.
const char * const kYnarHeadNames[] = { "vae2llm.weight",           "vae2llm.bias",
                                    "time_embedder.mlp.0.weight", "time_embedder.mlp.0.bias",
                                    "time_embedder.mlp.2.weight", "time_embedder.mlp.2.bias",
                                    "latent_pos_embed.pe" };
const char * const kYnarTailNames[] = { "model.norm.weight", "llm2vae.weight", "llm2vae.bias" };
// Bound by index as well, to the field list built for each layer in ynar_load_weights, so both
// lists must change together.
const char * const kYnarLayerNames[] = { "nar_input_layernorm.weight", "nar_pre_mlp_layernorm.weight",
                                     "nar_self_attn.q_proj.weight", "nar_self_attn.k_proj.weight",
                                     "nar_self_attn.v_proj.weight", "nar_self_attn.o_proj.weight",
                                     "nar_self_attn.q_norm.weight", "nar_self_attn.k_norm.weight",
                                     "nar_mlp.gate_proj.weight",    "nar_mlp.up_proj.weight",
                                     "nar_mlp.down_proj.weight" };

// The number il is the layer's index in the whole model, not its index within the stage.
std::string ynar_layer_name(int32_t il, const char * name) {
    std::string s = kYnarPrefix;
    s.append("model.layers.").append(std::to_string(il)).append(".").append(name);
    return s;
}

// Extents a tensor must have: a fixed width, or a width the file chooses
// (shared by every tensor that names the same free index).
struct ynar_dim_rule {
    int64_t fixed = 0;  // > 0: this width
    int     free  = -1; // >= 0: a width of the file, index into the free widths
};

// Indices into the widths vector that ynar_load_weights creates with three slots; a fourth free
// width needs a larger vector. A slot holding 0 means that no tensor has chosen the width yet.
enum ynar_free_width { kYnarTimeHidden = 0, kYnarPosRows = 1, kYnarMlpWidth = 2 };

// Gives the extents innermost first, as the file lists them. The lookup throws for a name without
// a row, so each entry of the three name lists must have one.
std::vector<ynar_dim_rule> ynar_rule_of(const std::string & short_name) {
    const ynar_dim_rule H{ kHidden, -1 }, T{ 0, kYnarTimeHidden }, P{ 0, kYnarPosRows }, M{ 0, kYnarMlpWidth };
    static const std::unordered_map<std::string, std::vector<ynar_dim_rule>> table = {
        { "vae2llm.weight", { { kLatent, -1 }, H } },
        { "vae2llm.bias", { H } },
        { "time_embedder.mlp.0.weight", { { kTimeFeat, -1 }, T } },
        { "time_embedder.mlp.0.bias", { T } },
        { "time_embedder.mlp.2.weight", { T, H } },
        { "time_embedder.mlp.2.bias", { H } },
        { "latent_pos_embed.pe", { H, P } },
        { "model.norm.weight", { H } },
        { "llm2vae.weight", { H, { kLatent, -1 } } },
        { "llm2vae.bias", { { kLatent, -1 } } },
        { "nar_input_layernorm.weight", { H } },
        { "nar_pre_mlp_layernorm.weight", { H } },
        { "nar_self_attn.q_proj.weight", { H, { kQWidth, -1 } } },
        { "nar_self_attn.k_proj.weight", { H, { kKVWidth, -1 } } },
        { "nar_self_attn.v_proj.weight", { H, { kKVWidth, -1 } } },
        { "nar_self_attn.o_proj.weight", { { kQWidth, -1 }, H } },
        { "nar_self_attn.q_norm.weight", { { kHeadDim, -1 } } },
        { "nar_self_attn.k_norm.weight", { { kHeadDim, -1 } } },
        { "nar_mlp.gate_proj.weight", { H, M } },
        { "nar_mlp.up_proj.weight", { H, M } },
        { "nar_mlp.down_proj.weight", { M, H } },
    };
    return table.at(short_name);
}

std::string ynar_shape_text(const int64_t * ne) {
    std::string s = "[";
    int         n = 4;
    // Trailing extents of 1 are left out, but at least one extent is kept: 2048, 64, 1, 1 reads as
    // [2048, 64], and four ones read as [1].
    while (n > 1 && ne[n - 1] == 1) {
        --n;
    }
    for (int i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string(ne[i]);
    }
    return s + "]";
}

struct ynar_wanted {
    std::string name;
    std::string short_name; // after the prefix and the layer part
    int32_t     layer = -1; // -1 for head and tail tensors
};

// The load keeps pointers to these entries, so the returned vector must neither grow nor be
// destroyed while they are in use.
std::vector<ynar_wanted> ynar_wanted_names(const ynar_context * ctx) {
    std::vector<ynar_wanted> out;
    if (ctx->owns_head) {
        for (const char * n : kYnarHeadNames) {
            out.push_back({ std::string(kYnarPrefix) + n, n, -1 });
        }
    }
    // The range is half open: layer_start 4 and layer_end 6 ask for layers 4 and 5, and equal
    // bounds ask for none.
    for (int32_t il = ctx->params.layer_start; il < ctx->params.layer_end; ++il) {
        for (const char * n : kYnarLayerNames) {
            out.push_back({ ynar_layer_name(il, n), n, il });
        }
    }
    if (ctx->owns_tail) {
        for (const char * n : kYnarTailNames) {
            out.push_back({ std::string(kYnarPrefix) + n, n, -1 });
        }
    }
    return out;
}

// The fixed geometry and float types of one tensor of the file; the free
// widths are agreed per layer (MLP) or across the file (time, positions).
bool ynar_check_geometry(const ynar_wanted & w, dade_type type, const int64_t * ne, std::vector<int64_t> & widths,
                    std::string & error) {
    if (type != DADE_TYPE_F32 && type != DADE_TYPE_F16 && type != DADE_TYPE_BF16) {
        const char * tn = dade_type_name(type);
        error = "ynar_load_stage: tensor " + w.name + " has type " + (tn ? tn : std::to_string((int) type)) +
                ", expected f32, f16 or bf16";
        return false;
    }
    const std::vector<ynar_dim_rule> rule = ynar_rule_of(w.short_name);
    std::string                 expect = "[";
    bool                        ok     = true;
    for (size_t i = 0; i < 4; ++i) {
        // Extents past the end of the rule must be 1, so a tensor with an extra dimension is
        // refused even when its leading extents fit.
        if (i >= rule.size()) {
            ok = ok && ne[i] == 1;
            continue;
        }
        const ynar_dim_rule & r = rule[i];
        if (r.fixed > 0) {
            expect += (i ? ", " : "") + std::to_string(r.fixed);
            ok = ok && ne[i] == r.fixed;
        } else {
            // The first tensor to use a free width sets it and later ones must match. If a layer's
            // gate_proj is [2048, 6000], M becomes 6000, and an up_proj of [2048, 5000] is then
            // refused with [2048, 6000] as the expected shape.
            int64_t & width = widths[(size_t) r.free];
            // A width nobody has chosen yet shows as n in the message, since any value from 1 up
            // would have been accepted.
            expect += std::string(i ? ", " : "") + (width > 0 ? std::to_string(width) : "n");
            if (ne[i] < 1 || (width > 0 && ne[i] != width)) {
                ok = false;
            } else if (width <= 0) {
                width = ne[i];
            }
        }
    }
    if (!ok) {
        error = "ynar_load_stage: tensor " + w.name + " has shape " + ynar_shape_text(ne) + ", expected " + expect + "]";
        return false;
    }
    return true;
}

// This closer and the next one let the many early returns of ynar_load_weights release the file
// and the parsed header without cleanup code of their own.
struct ynar_file_closer {
    void operator()(FILE * f) const { fclose(f); }
};
struct ynar_gguf_closer {
    void operator()(gguf_context * g) const { gguf_free(g); }
};

} // namespace

// Callers also pass an empty text on success, so an old failure does not linger after a good call.
void ynar_set_error(const std::string & text) {
    t_ynar_error = text;
}

// The name map and the layer structs hold pointers into weights_ctx, so they are emptied together
// with it.
void ynar_release_weights(ynar_context * ctx) {
    dade_backend_buffer_free(ctx->weights_buffer);
    ctx->weights_buffer = nullptr;
    dade_free(ctx->weights_ctx);
    ctx->weights_ctx = nullptr;
    ctx->tensors_by_name.clear();
    ctx->layers.clear();
}

// Works in passes: match the file's tensors to the wanted names, check shapes and data ranges,
// allocate one buffer, copy the data, then bind the pointers. A false return can leave the context
// partly filled; ynar_load_stage does the cleanup.
bool ynar_load_weights(ynar_context * ctx, std::string & error) {
    const std::vector<ynar_wanted> wanted = ynar_wanted_names(ctx);
    if (wanted.empty()) {
        error = "ynar_load_stage: nothing to load for this stage";
        return false;
    }
    const char * path = ctx->model_path.c_str();
    gguf_init_params gp{};
    // Only the header and the tensor list are parsed here. The data is read further down through a
    // second handle on the same path.
    gp.no_alloc = true;
    gp.ctx      = nullptr;
    std::unique_ptr<gguf_context, ynar_gguf_closer> gguf(gguf_init_from_file(path, gp));
    if (!gguf) {
        error = std::string("ynar_load_stage: failed to open GGUF: ") + path;
        return false;
    }
    dade_init_params ip{};
    // One descriptor per wanted tensor with some spare. This is enough because the matching loop
    // creates at most one tensor per wanted name.
    ip.mem_size   = (wanted.size() + 16) * dade_tensor_overhead() + 1024;
    ip.mem_buffer = nullptr;
    ip.no_alloc   = true;
    ctx->weights_ctx = dade_init(ip);
    if (!ctx->weights_ctx) {
        error = "ynar_load_stage: weight dade_init failed";
        return false;
    }
    std::unique_ptr<FILE, ynar_file_closer> file(fopen(path, "rb"));
    if (!file) {
        error = "ynar_load_stage: fopen failed";
        return false;
    }
    struct stat sb{};
    // If the size cannot be read it counts as 0, and the range check below then refuses the load
    // instead of running unchecked.
    const uint64_t file_size = fstat(fileno(file.get()), &sb) == 0 ? (uint64_t) sb.st_size : 0;

    std::unordered_map<std::string, const ynar_wanted *> by_name;
    by_name.max_load_factor(1.0f);
    for (const ynar_wanted & w : wanted) {
        by_name.emplace(w.name, &w);
    }
    // file order: (tensor id, its wanted entry)
    std::vector<std::pair<int64_t, const ynar_wanted *>> found;
    const int64_t n_tensors = gguf_get_n_tensors(gguf.get());
    for (int64_t id = 0; id < n_tensors; ++id) {
        const auto it = by_name.find(gguf_get_tensor_name(gguf.get(), id));
        // Tensors of other stages are skipped, and if a name appears twice the first occurrence
        // counts.
        if (it == by_name.end() || ctx->tensors_by_name.count(it->first)) {
            continue;
        }
        const int64_t * ne   = gguf_get_tensor_ne(gguf.get(), id);
        const dade_type type = gguf_get_tensor_type(gguf.get(), id);
        // A bf16 tensor gets an f32 descriptor because it is widened while it is copied, so it
        // takes twice its file size in the backend buffer.
        dade_tensor *   t    = dade_new_tensor_4d(ctx->weights_ctx, type == DADE_TYPE_BF16 ? DADE_TYPE_F32 : type,
                                                  ne[0], ne[1], ne[2], ne[3]);
        dade_set_name(t, it->first.c_str());
        ctx->tensors_by_name.emplace(it->first, t);
        found.emplace_back(id, it->second);
    }
    // Reports in the order of the wanted list, so the name in the message does not depend on how
    // the file is ordered.
    for (const ynar_wanted & w : wanted) {
        if (!ctx->tensors_by_name.count(w.name)) {
            error = "ynar_load_stage: required tensor missing (clamp refuse): " + w.name;
            return false;
        }
    }
    // the time and position widths hold across the file, the MLP width
    // within each layer
    std::vector<int64_t>                  shared(3, 0);
    std::unordered_map<int32_t, int64_t>  mlp;
    const uint64_t data_offset = gguf_get_data_offset(gguf.get());
    for (const auto & [id, w] : found) {
        // The check works on a copy. What it settles goes back to shared and mlp only once the
        // tensor has passed.
        std::vector<int64_t> widths = shared;
        // Looking up a layer for the first time creates a 0, which reads as not chosen yet. Layers
        // may therefore differ in MLP width from one another.
        widths[kYnarMlpWidth]           = w->layer >= 0 ? mlp[w->layer] : 0;
        if (!ynar_check_geometry(*w, gguf_get_tensor_type(gguf.get(), id), gguf_get_tensor_ne(gguf.get(), id), widths,
                            error)) {
            return false;
        }
        shared[kYnarTimeHidden] = widths[kYnarTimeHidden];
        shared[kYnarPosRows]    = widths[kYnarPosRows];
        if (w->layer >= 0) {
            mlp[w->layer] = widths[kYnarMlpWidth];
        }
        const uint64_t begin = data_offset + gguf_get_tensor_offset(gguf.get(), id);
        const uint64_t size  = gguf_get_tensor_size(gguf.get(), id);
        // Testing begin first keeps the subtraction from wrapping, and comparing size with what is
        // left avoids a sum that could overflow. In a file of 1000 bytes, 200 bytes at 900 are
        // refused because only 100 remain.
        if (begin > file_size || size > file_size - begin) {
            error = "ynar_load_stage: read failed for " + w->name + " (its data ends past the file's " +
                    std::to_string(file_size) + " bytes)";
            return false;
        }
    }
    ctx->weights_buffer = dade_backend_alloc_ctx_tensors(ctx->weights_ctx, ctx->backend);
    if (!ctx->weights_buffer) {
        error = "ynar_load_stage: backend weight alloc failed";
        return false;
    }
    dade_backend_buffer_set_usage(ctx->weights_buffer, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> bytes;
    std::vector<float>   wide;
    for (const auto & [id, w] : found) {
        dade_tensor *  t      = ctx->tensors_by_name.at(w->name);
        const uint64_t size   = gguf_get_tensor_size(gguf.get(), id);
        const uint64_t offset = data_offset + gguf_get_tensor_offset(gguf.get(), id);
        // The two scratch buffers are reused from tensor to tensor, so host memory follows the
        // largest tensor and not the whole stage.
        bytes.resize(size);
        if (fseeko(file.get(), (off_t) offset, SEEK_SET) != 0 || fread(bytes.data(), 1, size, file.get()) != size) {
            error = "ynar_load_stage: read failed for " + w->name;
            return false;
        }
        if (gguf_get_tensor_type(gguf.get(), id) == DADE_TYPE_BF16) {
            // The widened data must fill the tensor exactly: 10 elements are 20 bytes in the file
            // and 40 in the backend. Otherwise the upload below would not match the tensor's size.
            if (size % 2 != 0 || size * 2 != dade_nbytes(t)) {
                error = "ynar_load_stage: bf16 expand size mismatch for " + w->name;
                return false;
            }
            wide.resize(size / 2);
            const uint16_t * src = (const uint16_t *) bytes.data();
            for (size_t i = 0; i < wide.size(); ++i) {
                // A bf16 value is the upper half of an f32, so shifting it up by 16 bits converts
                // it without loss: 0x3F80 becomes 0x3F800000, which is 1.0. The bits go through
                // memcpy because reading an integer as a float through a pointer cast is
                // undefined.
                const uint32_t bits = (uint32_t) src[i] << 16;
                memcpy(&wide[i], &bits, 4);
            }
            dade_backend_tensor_set(t, wide.data(), 0, size * 2);
        } else {
            dade_backend_tensor_set(t, bytes.data(), 0, size);
        }
    }
    file.reset();
    gguf.reset();

    // Copies a tensor pointer from the name map into a field of the context. The tensor still
    // belongs to weights_ctx, so the field is valid only until the weights are released.
    const auto bind = [&](const std::string & name, dade_tensor *& field) {
        const auto it = ctx->tensors_by_name.find(name);
        if (it == ctx->tensors_by_name.end()) {
            error = "missing weight tensor: " + name;
            return false;
        }
        field = it->second;
        return true;
    };
    bool ok = true;
    if (ctx->owns_head) {
        // Same order as kYnarHeadNames; a swapped pair would bind the wrong weight without an
        // error here, since the lookup goes by name and not by shape.
        dade_tensor ** head[] = { &ctx->vae2llm_w, &ctx->vae2llm_b, &ctx->time_w0, &ctx->time_b0,
                                  &ctx->time_w2,   &ctx->time_b2,   &ctx->pos_embed };
        for (size_t i = 0; ok && i < 7; ++i) {
            ok = bind(std::string(kYnarPrefix) + kYnarHeadNames[i], *head[i]);
        }
    }
    // Sized once before the loop, because f below holds addresses of fields inside the vector's
    // elements.
    ctx->layers.assign((size_t) ctx->n_layers, ynar_layer{});
    for (int32_t l = 0; ok && l < ctx->n_layers; ++l) {
        ynar_layer &   L      = ctx->layers[(size_t) l];
        dade_tensor ** f[]    = { &L.input_norm, &L.pre_mlp_norm, &L.q_proj,    &L.k_proj,  &L.v_proj,   &L.o_proj,
                                  &L.q_norm,     &L.k_norm,       &L.gate_proj, &L.up_proj, &L.down_proj };
        for (size_t i = 0; ok && i < 11; ++i) {
            // Here l counts from 0 within the stage, while the file uses model-wide numbers: with
            // layer_start 12, l = 3 binds model.layers.15.
            ok = bind(ynar_layer_name(ctx->params.layer_start + l, kYnarLayerNames[i]), *f[i]);
        }
    }
    if (ctx->owns_tail) {
        dade_tensor ** tail[] = { &ctx->norm_w, &ctx->llm2vae_w, &ctx->llm2vae_b };
        for (size_t i = 0; ok && i < 3; ++i) {
            ok = bind(std::string(kYnarPrefix) + kYnarTailNames[i], *tail[i]);
        }
    }
    return ok;
}

extern "C" {

// The pointer goes into the calling thread's own text and holds until the next call on that thread
// that sets or clears the error, so copy it to keep it.
const char * ynar_get_error(void) {
    return t_ynar_error.c_str();
}

// Checks the parameters, picks a backend and records what the stage owns. No file is opened here;
// ynar_load_stage has to follow before a prefix or a velocity call is accepted. Returns null with
// the error text set on bad parameters or when no backend starts.
ynar_context * ynar_create(const ynar_params * params) {
    ynar_set_error("");
    if (!params || params->layer_start < 0 || params->layer_end < params->layer_start ||
        params->layer_end > kMaxLayers ||
        (params->layer_end == params->layer_start && (params->flags & (YNAR_OWNS_HEAD | YNAR_OWNS_TAIL)) == 0)) {
        ynar_set_error("ynar_create: invalid params");
        return nullptr;
    }
    dade_backend_load_all();
    dade_backend_t backend = nullptr;
    bool           on_gpu  = false;
    if (params->use_webgpu) {
        // Tries the GPU devices in turn until one initialises. When none does, creation fails
        // rather than falling back to the CPU, so a caller who asked for the GPU never runs on the
        // CPU unawares.
        for (size_t i = 0; i < dade_backend_dev_count() && !backend; ++i) {
            dade_backend_dev_t dev  = dade_backend_dev_get(i);
            const auto         type = dade_backend_dev_type(dev);
            if (type == DADE_BACKEND_DEVICE_TYPE_GPU || type == DADE_BACKEND_DEVICE_TYPE_IGPU) {
                backend = dade_backend_dev_init(dev, nullptr);
            }
        }
        if (!backend) {
            ynar_set_error("ynar: use_webgpu=1 but no GPU backend device initialised (GPU-or-refuse)");
            return nullptr;
        }
        on_gpu = true;
    } else {
        backend = dade_backend_cpu_init();
        if (!backend) {
            ynar_set_error("ynar: failed to init CPU backend");
            return nullptr;
        }
        // Zero or a negative count leaves the backend's own default in place.
        if (params->n_threads > 0) {
            dade_backend_cpu_set_n_threads(backend, params->n_threads);
        }
    }
    ynar_context * ctx = new ynar_context();
    ctx->params        = *params;
    // The path is copied, and the pointer in the copied params is then aimed at that copy, so the
    // caller's string need not outlive this call. A null path becomes an empty one, which
    // ynar_load_stage refuses.
    ctx->model_path    = params->model_path ? params->model_path : "";
    ctx->params.model_path = ctx->model_path.c_str();
    ctx->owns_head     = (params->flags & YNAR_OWNS_HEAD) != 0;
    ctx->owns_tail     = (params->flags & YNAR_OWNS_TAIL) != 0;
    ctx->n_layers      = params->layer_end - params->layer_start;
    ctx->backend       = backend;
    ctx->on_gpu        = on_gpu;
    return ctx;
}

// Succeeds at most once per handle. After a failed load the handle stays usable and the call may
// be repeated, since loaded is set only at the end.
int ynar_load_stage(ynar_context * ctx) {
    if (!ctx) {
        ynar_set_error("ynar_load_stage: null ctx");
        return YNAR_ERR_ARGS;
    }
    if (ctx->model_path.empty()) {
        ynar_set_error("ynar_load_stage: empty model_path");
        return YNAR_ERR_ARGS;
    }
    if (ctx->loaded) {
        ynar_set_error("ynar_load_stage: already loaded");
        return YNAR_ERR_ARGS;
    }
    // The text is collected locally and published after the cleanup, so it is the reason for the
    // failure that the caller gets to read.
    std::string error;
    if (!ynar_load_weights(ctx, error)) {
        // a failed load leaves the stage unloaded, holding nothing
        ynar_release_weights(ctx);
        ynar_set_error(error);
        return YNAR_ERR_LOAD;
    }
    ctx->loaded = true;
    ynar_set_error("");
    return YNAR_OK;
}

// A null handle gives -1, which cannot be a real bound because ynar_create refuses negative ones.
int32_t ynar_layer_start(const ynar_context * ctx) {
    return ctx ? ctx->params.layer_start : -1;
}

int32_t ynar_layer_end(const ynar_context * ctx) {
    return ctx ? ctx->params.layer_end : -1;
}

// The graph and weight buffers were allocated on the backend, so they are released before it. The
// handle must not be used afterwards; null is accepted and ignored.
void ynar_destroy(ynar_context * ctx) {
    if (!ctx) {
        return;
    }
    ynar_release_graph(ctx);
    ynar_release_weights(ctx);
    dade_backend_free(ctx->backend);
    delete ctx;
}

} // extern "C"
