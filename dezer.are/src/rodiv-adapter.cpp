// LoRA adapter files and control vectors.
//
// An adapter file is read in two passes: the metadata and tensor
// descriptions are checked against the model first (every refusal is an
// exception naming the cause), and only when every pair matches its base
// weight are the buffers allocated and the data read with bounds checked
// against the file size. A control vector allocates its per-layer tensors
// on first use, in the buffer type of each layer.
#include "rodiv-adapter.h"

#include "rodiv-impl.h"
#include "rodiv-mmap.h"
#include "rodiv-model.h"

#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "gguf.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

// Loads LoRA files into adapters bound to a model, answers queries about their metadata, and
// manages the per-layer vectors of a control vector. Loading goes from rodiv_adapter_lora_init
// through rodiv_adapter_lora_load to read_adapter, which fills ab_map. get_weight later searches
// that map by the base weight's name, so the keys must be exactly those names. The adapter owns
// its tensor contexts and buffers, while the model keeps a pointer to it in loras until
// rodiv_adapter_lora_free takes it out. A control vector goes through apply first, and tensor_for
// and apply_to then read the range and tensors that apply left.
rodiv_adapter_lora_weight * rodiv_adapter_lora::get_weight(const dade_tensor * w) {
    auto it = ab_map.find(w->name);
    return it == ab_map.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// LoRA files
// ---------------------------------------------------------------------------

namespace {

// Lets a unique_ptr release the parsed file description on every way out of read_adapter,
// including its many throws.
struct gguf_free_deleter {
    void operator()(gguf_context * c) const { gguf_free(c); }
};
struct dade_free_deleter {
    void operator()(dade_context * c) const { dade_free(c); }
};

// The length test has to come first: the sizes are unsigned, so for a 4-character name and a
// 7-character suffix the subtraction would wrap to a huge position.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A string value, or the empty text when the key is absent or not a string.
std::string kv_str(const gguf_context * ctx, const char * key) {
    // A negative id means the key is absent. The type is tested before the value is fetched, and
    // both cases give the empty text, which the callers then refuse as a wrong type or compare
    // like any other value.
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) {
        return "";
    }
    return gguf_get_val_str(ctx, id);
}

// Logs each metadata pair and, on the same walk, fills adapter.gguf_kv, which the metadata query
// functions read later. Arrays are logged but not stored.
void dump_metadata(const gguf_context * ctx, rodiv_adapter_lora & adapter) {
    const char * tag = "rodiv_adapter_lora_init_impl";
    RODIV_LOG_INFO("%s: Dumping metadata keys/values.\n", tag);
    const int64_t n_kv = gguf_get_n_kv(ctx);
    for (int64_t i = 0; i < n_kv; ++i) {
        const char *         key  = gguf_get_key(ctx, i);
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        std::string          type_name;
        if (type == GGUF_TYPE_ARRAY) {
            const enum gguf_type at = gguf_get_arr_type(ctx, i);
            type_name = format("%s[%s,%zu]", gguf_type_name(type), gguf_type_name(at), gguf_get_arr_n(ctx, i));
        } else {
            type_name = gguf_type_name(type);
        }
        std::string value = gguf_kv_to_str(ctx, int(i), 40);
        if (type != GGUF_TYPE_ARRAY) {
            // Stored before the shortening and newline escaping below, so those two steps affect
            // the log line only. emplace keeps the first value if a key occurs twice.
            adapter.gguf_kv.emplace(key, value);
        }
        // A text of 41 characters becomes 37 plus three dots, 40 in all, while one of exactly 40
        // stays whole. Newlines are escaped after the cut, so the logged text can still end up a
        // little longer than 40.
        if (value.size() > 40) {
            value = value.substr(0, 37) + "...";
        }
        replace_all(value, "\n", "\\n");
        RODIV_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", tag, int(i), key, type_name.c_str(), value.c_str());
    }
}

// Fills the adapter from an open file and throws on the first problem. Contexts and buffers are
// handed to the adapter as soon as they exist, so a throw at any point leaves their release to the
// adapter's destructor.
void read_adapter(rodiv_model & model, FILE * file, rodiv_adapter_lora & adapter) {
    const char * tag = "rodiv_adapter_lora_init_impl";

    dade_context *   meta_raw = nullptr;
    // With no_alloc set, the tensors in the metadata context carry names, types and shapes but no
    // data. The data is read from the file at the end of this function.
    gguf_init_params gp       = { /*no_alloc*/ true, /*ctx*/ &meta_raw };
    std::unique_ptr<gguf_context, gguf_free_deleter> ctx_gguf(gguf_init_from_file_ptr(file, gp));
    // Must follow the call above, since that call is what fills meta_raw.
    std::unique_ptr<dade_context, dade_free_deleter> ctx_meta(meta_raw);
    if (!ctx_gguf) {
        throw std::runtime_error("failed to load lora adapter from file");
    }
    rodiv_file reader(file);

    dump_metadata(ctx_gguf.get(), adapter);

    const std::string general_type = kv_str(ctx_gguf.get(), "general.type");
    if (general_type != "adapter") {
        throw std::runtime_error("expect general.type to be 'adapter', but got: " + general_type);
    }
    if (llm_arch_from_string(kv_str(ctx_gguf.get(), "general.architecture")) != model.arch) {
        throw std::runtime_error("model arch and LoRA arch mismatch");
    }
    const std::string adapter_type = kv_str(ctx_gguf.get(), "adapter.type");
    if (adapter_type != "lora") {
        throw std::runtime_error("expect adapter.type to be 'lora', but got: " + adapter_type);
    }
    {
        const char *  key = "adapter.lora.alpha";
        const int64_t id  = gguf_find_key(ctx_gguf.get(), key);
        if (id >= 0) {
            if (gguf_get_kv_type(ctx_gguf.get(), id) != GGUF_TYPE_FLOAT32) {
                throw std::runtime_error(std::string("invalid gguf type for ") + key);
            }
            // When the key is absent alpha keeps its default of 0.
            adapter.alpha = gguf_get_val_f32(ctx_gguf.get(), id);
        }
    }
    {
        const char *  key = "adapter.alora.invocation_tokens";
        const int64_t id  = gguf_find_key(ctx_gguf.get(), key);
        if (id >= 0) {
            if (gguf_get_kv_type(ctx_gguf.get(), id) != GGUF_TYPE_ARRAY) {
                throw std::runtime_error(std::string("invalid gguf type for ") + key);
            }
            // The element type is checked before the raw array is viewed as 32-bit integers; a
            // different element width would make the cast below read the wrong number of bytes.
            if (gguf_get_arr_type(ctx_gguf.get(), id) != GGUF_TYPE_UINT32) {
                throw std::runtime_error(std::string("invalid gguf element type for ") + key);
            }
            const size_t     n    = gguf_get_arr_n(ctx_gguf.get(), id);
            const uint32_t * data = static_cast<const uint32_t *>(gguf_get_arr_data(ctx_gguf.get(), id));
            adapter.alora_invocation_tokens.assign(data, data + n);
        }
    }

    // pair the file's tensors by base name, in name order
    std::map<std::string, rodiv_adapter_lora_weight> pairs;
    // Both halves of a pair meet under the name left after the suffix is removed:
    // "x.weight.lora_a" and "x.weight.lora_b" fill a and b of "x.weight". They may come in any
    // order, and a missing half stays null until the loop over the pairs refuses it.
    for (dade_tensor * t = dade_get_first_tensor(ctx_meta.get()); t; t = dade_get_next_tensor(ctx_meta.get(), t)) {
        std::string name = t->name;
        if (ends_with(name, ".lora_a")) {
            replace_all(name, ".lora_a", "");
            pairs[name].a = t;
        } else if (ends_with(name, ".lora_b")) {
            replace_all(name, ".lora_b", "");
            pairs[name].b = t;
        } else if (ends_with(name, "_norm.weight")) {
            continue;
        } else {
            throw std::runtime_error("LoRA tensor '" + name + "' has unexpected suffix");
        }
    }

    dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) {
        throw std::runtime_error(format("%s: no CPU backend found", tag));
    }
    std::vector<dade_backend_buffer_type_t> extra_bufts;
    {
        // The function is looked up by name in the backend's registry and may be missing, in which
        // case extra_bufts stays empty. The list it returns ends with a null entry.
        auto * get_extra = reinterpret_cast<dade_backend_dev_get_extra_bufts_t>(
            dade_backend_reg_get_proc_address(dade_backend_dev_backend_reg(cpu), "dade_backend_dev_get_extra_bufts"));
        if (get_extra) {
            for (dade_backend_buffer_type_t * p = get_extra(cpu); p && *p; ++p) {
                extra_bufts.push_back(*p);
            }
        }
    }

    const size_t n_file_tensors = size_t(gguf_get_n_tensors(ctx_gguf.get()));
    std::map<dade_backend_buffer_type_t, dade_context *> ctx_map;
    // Returns the one tensor context of a buffer type, creating it on first request. Tensors of
    // one type have to share a context because the allocation step further down makes one buffer
    // per context.
    auto ctx_for = [&](dade_backend_buffer_type_t buft) {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second;
        }
        // Each context has room for the descriptions of all tensors in the file, which covers the
        // case where every pair lands in the same buffer type. The last field is no_alloc, so only
        // descriptions live here until the buffers are made.
        dade_init_params ip = { n_file_tensors * dade_tensor_overhead(), nullptr, true };
        dade_context *   c  = dade_init(ip);
        if (!c) {
            throw std::runtime_error("failed to create lora adapter context");
        }
        adapter.ctxs.push_back(c);  // owned by the adapter from here on
        ctx_map[buft] = c;
        return c;
    };

    // Checks each pair and creates its empty counterpart for the device. No tensor data is
    // allocated or read in this loop, so a bad pair is refused before the costly steps.
    for (const auto & [name, w] : pairs) {
        if (!w.a || !w.b) {
            throw std::runtime_error("LoRA tensor pair for '" + name + "' is missing one component");
        }
        const dade_tensor * base = model.get_tensor(name.c_str());
        if (!base) {
            throw std::runtime_error("LoRA tensor '" + name + "' does not exist in base model (hint: maybe wrong base model?)");
        }
        if (model.hadamard.inverse.count(base)) {
            throw std::runtime_error("LoRA tensor '" + name +
                                     "' targets a vornel.hadamard latent lookup table, which is not supported");
        }
        // The pair follows its base weight's buffer type so that both sit in the same kind of
        // memory. A base weight without a buffer, or one held in an extra CPU buffer type, sends
        // the pair to the plain CPU type instead.
        dade_backend_buffer_type_t buft = base->buffer ? dade_backend_buffer_get_type(base->buffer) : nullptr;
        if (!buft || std::find(extra_bufts.begin(), extra_bufts.end(), buft) != extra_bufts.end()) {
            RODIV_LOG_WARN("%s: lora for '%s' cannot use buft '%s', fallback to CPU\n", tag, base->name,
                           buft ? dade_backend_buft_name(buft) : "none");
            buft = dade_backend_dev_buffer_type(cpu);
        }
        RODIV_LOG_DEBUG("%s: lora for '%s' -> '%s'\n", tag, base->name, dade_backend_buft_name(buft));
        dade_context * dev_ctx = ctx_for(buft);

        const bool embd = ends_with(name, "token_embd.weight");
        // For a normal weight, a takes the input width and b gives the output width: a base of
        // {4096, 1024} with rank 8 needs a = {4096, 8} and b = {8, 1024}. The token embedding is
        // matched the other way round: a base of {4096, 32000} needs b's second size to be 4096
        // and a's to be 32000.
        const bool shape_ok = embd ? base->ne[0] == w.b->ne[1] && base->ne[1] == w.a->ne[1]
                                   : base->ne[0] == w.a->ne[0] && base->ne[1] == w.b->ne[1];
        if (!shape_ok) {
            throw std::runtime_error("tensor '" + name + "' has incorrect shape (hint: maybe wrong base model?)");
        }
        // The rank has to agree for b x (a x cur) to be defined: a's second size is the width that
        // b takes in, 8 in a rank 8 pair.
        if (!embd && w.a->ne[1] != w.b->ne[0]) {
            throw std::runtime_error("lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)");
        }
        rodiv_adapter_lora_weight dev;
        dev.a = dade_dup_tensor(dev_ctx, w.a);
        dev.b = dade_dup_tensor(dev_ctx, w.b);
        // The names are set explicitly because the reading loop below finds each tensor's offset
        // in the file through t->name.
        dade_set_name(dev.a, w.a->name);
        dade_set_name(dev.b, w.b->name);
        adapter.ab_map[name] = dev;
    }

    // Runs once all descriptions exist, since each buffer is sized from the tensors already in its
    // context.
    for (const auto & [buft, c] : ctx_map) {
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(c, buft);
        if (!buf) {
            throw std::runtime_error("failed to allocate buffer for lora adapter\n");
        }
        RODIV_LOG_INFO("%s: %10s LoRA buffer size = %8.2f MiB\n", tag, dade_backend_buffer_name(buf),
                       dade_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        adapter.bufs.push_back(buf);
    }

    // the data, each range checked against the file before it is read
    const size_t         file_size   = reader.size();
    // Tensor offsets in the file's description count from the start of the data section, so this
    // base is added to each of them.
    const size_t         data_offset = gguf_get_data_offset(ctx_gguf.get());
    std::vector<uint8_t> scratch;
    for (auto & [name, dev] : adapter.ab_map) {
        for (dade_tensor * t : { dev.a, dev.b }) {
            const int64_t tid    = gguf_find_tensor(ctx_gguf.get(), t->name);
            const size_t  offs   = data_offset + gguf_get_tensor_offset(ctx_gguf.get(), tid);
            const size_t  size   = dade_nbytes(t);
            // The first two tests catch sums that wrapped round, which would otherwise look small
            // enough to pass the third. With a data section at 4096, a tensor offset of 1024 and
            // 512 bytes of data, the range is 5120 to 5632 and the file must have at least 5632
            // bytes.
            if (offs < data_offset || offs + size < offs || offs + size > file_size) {
                throw std::runtime_error(format(
                    "LoRA tensor '%s' data is not within the file bounds, file is corrupted or incomplete", t->name));
            }
            // The data goes through host memory because the target buffer may belong to a device
            // that a file read can't write to directly. The vector is reused, so it reallocates
            // only when a tensor is larger than those before it.
            scratch.resize(size);
            reader.seek(offs, SEEK_SET);
            reader.read_raw(scratch.data(), size);
            dade_backend_tensor_set(t, scratch.data(), 0, size);
        }
    }
    RODIV_LOG_INFO("%s: loaded %zu tensors from lora file\n", tag, adapter.ab_map.size() * 2);
}

} // namespace

// The adapter is registered only after it has been read completely, so the model's set holds no
// half-loaded one. The unique_ptr owns it until release and deletes it if anything throws.
rodiv_adapter_lora * rodiv_adapter_lora_load(rodiv_model & model, FILE * file) {
    auto adapter = std::make_unique<rodiv_adapter_lora>(&model);
    read_adapter(model, file, *adapter);
    model.loras.insert(adapter.get());
    return adapter.release();
}

// Turns the loader's exceptions into a log line and a null result, for callers that can't handle
// exceptions. The stream stays the caller's to close, as rodiv_adapter_lora_init does.
rodiv_adapter_lora * rodiv_adapter_lora_init_from_file_ptr(rodiv_model * model, FILE * file) {
    if (!file) {
        RODIV_LOG_ERROR("%s: file is NULL\n", "rodiv_adapter_lora_init_from_file_ptr");
        return nullptr;
    }
    try {
        return rodiv_adapter_lora_load(*model, file);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "rodiv_adapter_lora_init_from_file_ptr", e.what());
    }
    return nullptr;
}

rodiv_adapter_lora * rodiv_adapter_lora_init(rodiv_model * model, const char * path_lora) {
    const char * tag = "rodiv_adapter_lora_init";
    RODIV_LOG_INFO("%s: loading lora adapter from '%s' ...\n", tag, path_lora);
    FILE * f = dade_fopen(path_lora, "rb");
    if (!f) {
        RODIV_LOG_ERROR("%s: failed to open '%s': %s\n", tag, path_lora, strerror(errno));
        return nullptr;
    }
    rodiv_adapter_lora * out = rodiv_adapter_lora_init_from_file_ptr(model, f);
    // Reached on success and failure alike, since the call above reports errors by returning null.
    // The adapter doesn't need the file any longer, its data having been copied into buffers.
    fclose(f);
    return out;
}

// Null is accepted and ignored. The adapter leaves the model's set before it is deleted, so the
// set keeps no dangling pointer, and one whose model is already null is simply deleted.
void rodiv_adapter_lora_free(rodiv_adapter_lora * adapter) {
    if (!adapter) {
        return;
    }
    if (adapter->model) {
        adapter->model->loras.erase(adapter);
        adapter->model = nullptr;
    }
    delete adapter;
}

// snprintf's result, or -1 with an empty text
static int32_t write_str(const std::string * value, char * buf, size_t buf_size) {
    // snprintf returns the full length even when the text is cut: "adapter" with a buf_size of 4
    // writes "ada" and returns 7. A caller can therefore pass size 0 to learn the length and then
    // supply length + 1 bytes. An absent value gives -1, and the buffer is touched only if it has
    // room for the terminator.
    if (!value) {
        if (buf_size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    return snprintf(buf, buf_size, "%s", value->c_str());
}

int32_t rodiv_adapter_meta_val_str(const rodiv_adapter_lora * adapter, const char * key, char * buf, size_t buf_size) {
    auto it = adapter->gguf_kv.find(key);
    return write_str(it == adapter->gguf_kv.end() ? nullptr : &it->second, buf, buf_size);
}

int32_t rodiv_adapter_meta_count(const rodiv_adapter_lora * adapter) { return int32_t(adapter->gguf_kv.size()); }

// Finds the i-th pair by stepping through the hash map, so the cost grows with i. The order is
// arbitrary but stays the same while the map is unchanged, which is why the key and the value
// fetched with the same index belong together.
static const std::pair<const std::string, std::string> * meta_at(const rodiv_adapter_lora * adapter, int32_t i) {
    if (i < 0 || size_t(i) >= adapter->gguf_kv.size()) {
        return nullptr;
    }
    auto it = adapter->gguf_kv.begin();
    std::advance(it, i);
    return &*it;
}

int32_t rodiv_adapter_meta_key_by_index(const rodiv_adapter_lora * adapter, int32_t i, char * buf, size_t buf_size) {
    const auto * kv = meta_at(adapter, i);
    return write_str(kv ? &kv->first : nullptr, buf, buf_size);
}

int32_t rodiv_adapter_meta_val_str_by_index(const rodiv_adapter_lora * adapter, int32_t i, char * buf,
                                            size_t buf_size) {
    const auto * kv = meta_at(adapter, i);
    return write_str(kv ? &kv->second : nullptr, buf, buf_size);
}

uint64_t rodiv_adapter_get_alora_n_invocation_tokens(const rodiv_adapter_lora * adapter) {
    return adapter ? adapter->alora_invocation_tokens.size() : 0;
}

// Unlike the count function, this one doesn't accept null. The pointer refers to the adapter's own
// storage, so it lasts no longer than the adapter, and the array has no end marker: its length
// comes from the count function.
const rodiv_token * rodiv_adapter_get_alora_invocation_tokens(const rodiv_adapter_lora * adapter) {
    DADE_ASSERT(adapter);
    return adapter->alora_invocation_tokens.data();
}

// ---------------------------------------------------------------------------
// Control vectors
// ---------------------------------------------------------------------------

dade_tensor * rodiv_adapter_cvec::tensor_for(int il) const {
    // Both ends of the range are inclusive: 2 to 4 selects layers 2, 3 and 4. With the cleared
    // range of -1 to -1 no layer passes, and layer 0 gives null even inside a range because its
    // entry is null.
    if (il < 0 || il < layer_start || il > layer_end || size_t(il) >= tensors.size()) {
        return nullptr;
    }
    return tensors[size_t(il)];
}

dade_tensor * rodiv_adapter_cvec::apply_to(dade_context * ctx, dade_tensor * cur, int il) const {
    dade_tensor * layer_dir = tensor_for(il);
    return layer_dir ? dade_add(ctx, cur, layer_dir) : cur;
}

// Drops the tensor pointers first, as they point into the contexts freed below, and leaves all
// three lists empty. That is the state init asserts, so a later apply can set up again.
void rodiv_adapter_cvec::release() {
    tensors.clear();
    for (auto it = bufs.rbegin(); it != bufs.rend(); ++it) {
        dade_backend_buffer_free(*it);
    }
    for (auto it = ctxs.rbegin(); it != ctxs.rend(); ++it) {
        dade_free(*it);
    }
    bufs.clear();
    ctxs.clear();
}

// Creates one zeroed vector for each layer from 1 on, grouped by buffer type. On failure it
// returns false with whatever was built so far still in place, and apply must then call release.
bool rodiv_adapter_cvec::init(const rodiv_model & model) {
    DADE_ASSERT(tensors.empty());
    DADE_ASSERT(ctxs.empty());
    DADE_ASSERT(bufs.empty());
    const char *  tag     = "init";
    const int32_t n_layer = int32_t(model.hparams.n_layer());

    std::map<dade_backend_buffer_type_t, dade_context *> ctx_map;
    tensors.reserve(size_t(n_layer));
    // Layer 0 has no vector, but its null entry keeps the list indexed by layer number: a model
    // with 4 layers gets 4 entries, of which 1 to 3 are real tensors.
    tensors.push_back(nullptr);
    for (int32_t il = 1; il < n_layer; ++il) {
        dade_backend_buffer_type_t buft = model.select_buft(il);
        dade_context *             c    = nullptr;
        auto                       it   = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            dade_init_params ip = { size_t(n_layer) * dade_tensor_overhead(), nullptr, true };
            c = dade_init(ip);
            if (!c) {
                RODIV_LOG_ERROR("%s: failed to allocate context for control vector\n", tag);
                return false;
            }
            ctx_map[buft] = c;
            ctxs.push_back(c);
        } else {
            c = it->second;
        }
        tensors.push_back(dade_new_tensor_1d(c, DADE_TYPE_F32, model.hparams.n_embd));
    }
    for (const auto & [buft, c] : ctx_map) {
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(c, buft);
        if (!buf) {
            RODIV_LOG_ERROR("%s: failed to allocate buffer for control vector\n", tag);
            return false;
        }
        // Zeroing makes a layer that the supplied data doesn't reach add nothing when it is
        // applied.
        dade_backend_buffer_clear(buf, 0);
        bufs.push_back(buf);
    }
    return true;
}

bool rodiv_adapter_cvec::apply(const rodiv_model & model, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end) {
    // Only the range is reset. The tensors and their buffers stay allocated, and a later call with
    // data reuses them.
    if (!data) {
        layer_start = -1;
        layer_end   = -1;
        return true;
    }
    if (n_embd != int32_t(model.hparams.n_embd)) {
        RODIV_LOG_ERROR("%s: control vector n_embd does not match model\n", "apply");
        return false;
    }
    if (tensors.empty()) {
        try {
            if (!init(model)) {
                // a partial set-up would leave layers without a tensor behind
                release();
                return false;
            }
        } catch (const std::exception & e) {
            RODIV_LOG_ERROR("%s: failed to set up the control vector: %s\n", "apply", e.what());
            release();
            return false;
        }
    }
    layer_start = il_start;
    layer_end   = il_end;
    const int32_t n_layer = int32_t(model.hparams.n_layer());
    for (int32_t il = 1; il < n_layer; ++il) {
        // The data begins with layer 1, hence il - 1. With n_embd 4096 and len 8192, layer 1 reads
        // from 0 and layer 2 from 4096, while layer 3 would end at 12288 and is skipped, keeping
        // what its tensor already held.
        const size_t off = size_t(n_embd) * size_t(il - 1);
        if (off + size_t(n_embd) <= len && size_t(il) < tensors.size() && tensors[size_t(il)]) {
            dade_backend_tensor_set(tensors[size_t(il)], data + off, 0, size_t(n_embd) * sizeof(float));
        }
    }
    return true;
}
