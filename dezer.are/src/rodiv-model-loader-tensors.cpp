// Weight tensor creation: the architecture asks for each weight by name and
// shape, and gets a record without data in the context of the buffer type it
// will live in.
//
// The buffer type is the first of the block's list whose device can run the
// operation that consumes the weight (caller overrides by name pattern win).
// Mixture-of-experts weights of a model that runs an expert window become
// small slot tensors; their experts stay in the file and are described by
// spans. Every indexed weight is accounted for exactly once: created, skipped
// as unused, or virtualised.
#include "rodiv-hparams.h"
#include "rodiv-model-loader.h"
#include "runtime_regex.h"

#include "dade-backend.h"
#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <string.h>

#include <algorithm>
#include <mutex>

// Turns requests for named weights into tensor records, with create_tensor as the entry point.
// With files loaded, a request passes the shape check, then either goes to virtualize_experts or
// through the lazy-read decision, select_buft and a context lookup before its record is duplicated
// from the metadata. Without files, the record is built from the requested shape instead. The
// paths share the loader's running state: n_created, size_data, the lazy ranges, the expert spans
// and the cached contexts that own the records. done_getting_tensors compares n_created with the
// file's tensor count, so it belongs after the last create_tensor call.
static const char * const k_gb = "create_tensor";

// ---------------------------------------------------------------------------
// Context keys
// ---------------------------------------------------------------------------

bool rodiv_model_loader::ctx_key_comparator::operator()(const ctx_key & a, const ctx_key & b) const {
    // Keys that are not lazy sort before lazy ones, and only keys with equal laziness are compared
    // by buffer type name. The same buffer type therefore gets two contexts, one for lazy tensors
    // and one for the rest, and two types with the same name count as one key.
    if (a.lazy != b.lazy) {
        return !a.lazy;
    }
    return strcmp(dade_backend_buft_name(a.buft), dade_backend_buft_name(b.buft)) < 0;
}

// Orders the slot contexts by buffer type name. Laziness plays no part here, because virtualised
// experts never take the lazy path.
bool rodiv_model_loader::dade_backend_buft_comparator::operator()(dade_backend_buffer_type_t a,
                                                                  dade_backend_buffer_type_t b) const {
    return strcmp(dade_backend_buft_name(a), dade_backend_buft_name(b)) < 0;
}

// The usable CPU count, capped at 16: a machine with 8 gives 8, one with 64 gives 16.
size_t rodiv_model_loader::validation_threads() {
    return std::min<size_t>((size_t) dade_cpu_usable_count(), 16);
}

// Shared by lazy tensors and by the mmap rule in select_buft. It throws instead of returning null,
// so callers use the result unchecked.
static dade_backend_buffer_type_t cpu_default_buft() {
    dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) {
        throw std::runtime_error("no CPU backend found");
    }
    return dade_backend_dev_buffer_type(cpu);
}

// ---------------------------------------------------------------------------
// Lazy reads
// ---------------------------------------------------------------------------

static constexpr size_t k_lazy_min = size_t(4) << 30;

// Decides whether a tensor is read lazily and, if so, records its byte range in the file. Mode 0
// turns lazy reads off, mode 2 accepts any size, and other modes accept only tensors above
// k_lazy_min. The result also chooses the context and buffer type in create_tensor.
bool rodiv_model_loader::lazy_read::add(const std::string & name, const dade_tensor * tensor,
                                        const rodiv_tensor_weight * weight) {
    if (mode == 0) {
        return false;
    }
    const size_t n = dade_nbytes(tensor);
    // The limit itself is not enough: in a mode other than 2, a tensor of exactly 4 GiB
    // (4294967296 bytes) is still loaded in full.
    if (mode != 2 && n <= k_lazy_min) {
        return false;
    }
    if (!rodiv_mmap::SUPPORTED) {
        RODIV_LOG_WARN("%s: mmap is not available, so tensor %s (size = %zu MiB) is loaded into RAM in full\n", "add",
                       name.c_str(), n / (1024 * 1024));
        return false;
    }
    // create_tensor passes no weight when the loader runs with no_alloc. The tensor still counts
    // as lazy and gets the lazy context, but no range or name is stored, so has() and for_file()
    // do not report it.
    if (weight == nullptr) {
        return true;
    }
    // Ranges are half-open: offset 1000 with 256 bytes is stored as (1000, 1256). They are
    // appended in request order, neither sorted nor merged.
    ranges[weight->idx].emplace_back(weight->offs, weight->offs + n);
    names.insert(name);
    RODIV_LOG_INFO("%s: tensor %s (size = %zu MiB) lazy read enabled\n", "add", name.c_str(), n / (1024 * 1024));
    return true;
}

// Adds a range without a name, so for_file() reports these bytes while has() stays false for the
// tensor. virtualize_experts uses it for expert data that stays in the file.
void rodiv_model_loader::lazy_read::exclude(const rodiv_tensor_weight & weight, size_t size) {
    ranges[weight.idx].emplace_back(weight.offs, weight.offs + size);
}

bool rodiv_model_loader::lazy_read::has(const dade_tensor * tensor) const {
    return names.count(dade_get_name(tensor)) != 0;
}

// Returns the lazy and the excluded ranges of one file together. The static empty vector lets a
// file without ranges be answered by reference and without adding an entry to the map.
const std::vector<std::pair<size_t, size_t>> & rodiv_model_loader::lazy_read::for_file(uint16_t idx) const {
    static const std::vector<std::pair<size_t, size_t>> empty;
    auto it = ranges.find(idx);
    return it == ranges.end() ? empty : it->second;
}

// Must agree with select_buft, which returns this same type for a lazy tensor.
dade_backend_buffer_type_t rodiv_model_loader::lazy_read::buft() { return cpu_default_buft(); }

// ---------------------------------------------------------------------------
// Shape checks and counts
// ---------------------------------------------------------------------------

const dade_tensor * rodiv_model_loader::check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                          bool required, bool count_only) const {
    // Returns null only for a missing tensor that is not required. A tensor that is present with
    // the wrong shape throws even when it is optional.
    const dade_tensor * cur = get_tensor_meta(name.c_str());
    if (cur == nullptr) {
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(format("%s: tensor '%s' not found", "check_tensor_dims", name.c_str()));
    }
    bool ok = true;
    // With count_only just the number of elements has to match, which is what a reshape needs: a
    // stored 4096 x 1024 satisfies a request for 64 x 64 x 1024, both being 4194304 elements.
    if (count_only) {
        int64_t n = 1;
        for (int64_t e : ne) {
            n *= e;
        }
        ok = dade_nelements(cur) == n;
    } else {
        for (size_t i = 0; i < DADE_MAX_DIMS; ++i) {
            // Dimensions the caller left out must be 1 in the file, so {4096, 32} matches a stored
            // 4096 x 32 x 1 x 1 but not 4096 x 32 x 2 x 1.
            const int64_t want = i < ne.size() ? ne[i] : 1;
            if (cur->ne[i] != want) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        throw std::runtime_error(format("%s: tensor '%s' has wrong shape; expected %s, got %s", "check_tensor_dims",
                                        name.c_str(), rodiv_format_tensor_shape(ne).c_str(),
                                        rodiv_format_tensor_shape(cur).c_str()));
    }
    return cur;
}

void rodiv_model_loader::done_getting_tensors(bool partial) const {
    // Too many tensors is an error even for a partial load; partial only excuses a shortfall.
    // Duplicated tensors do not raise n_created, so sharing one weight between two uses does not
    // trip this check.
    if (n_created > n_tensors) {
        throw std::runtime_error(
            format("%s: too many tensors created; expected %d, got %d", "done_getting_tensors", n_tensors, n_created));
    }
    if (n_created < n_tensors) {
        if (!partial) {
            throw std::runtime_error(
                format("%s: wrong number of tensors; expected %d, got %d", "done_getting_tensors", n_tensors, n_created));
        }
        RODIV_LOG_INFO("%s: partial load \xE2\x80\x94 used %d of %d tensors in the file (rest belong to a sibling model "
                       "on the same .gguf)\n",
                       "done_getting_tensors", n_created, n_tensors);
    }
    if (buft_fallback.count > 0) {
        RODIV_LOG_DEBUG("%s: tensor '%s' (%s) (and %zu others) cannot be used with preferred buffer type %s, using %s "
                        "instead\n",
                        "done_getting_tensors", buft_fallback.name.c_str(), buft_fallback.type_name.c_str(),
                        buft_fallback.count - 1, buft_fallback.preferred.c_str(), buft_fallback.used.c_str());
    }
}

// ---------------------------------------------------------------------------
// Contexts
// ---------------------------------------------------------------------------

dade_context * rodiv_model_loader::weight_ctx(dade_backend_buffer_type_t buft, bool lazy, uint32_t n_layer) {
    // Finds or creates the context for one buffer type and laziness. The loader keeps ownership
    // through ctx_map, and callers get a plain pointer. The size is fixed on the first call for a
    // key; n_layer has no effect on later ones.
    const ctx_key key{ buft, lazy };
    auto it = ctx_map.find(key);
    if (it != ctx_map.end()) {
        return it->second.get();
    }
    // A loader without files may get hundreds of tensors per layer from its
    // caller.
    size_t n_records = 2 * size_t(n_layer) + size_t(n_tensors) + 1;
    if (files.empty()) {
        n_records += 256 * size_t(n_layer);
    }
    // The pool holds tensor records only. With 32 layers and 291 tensors in the file it has room
    // for 64 + 291 + 1 = 356 records; with no files and n_tensors at 0, for 64 + 1 + 8192 = 8257.
    dade_init_params params = { n_records * dade_tensor_overhead(), nullptr, true };
    dade_context * ctx = dade_init(params);
    if (!ctx) {
        throw std::runtime_error("failed to create dade context");
    }
    ctx_map.emplace(key, dade_context_ptr(ctx));
    return ctx;
}

// The counterpart of weight_ctx for expert slots, kept in a separate map so that slot tensors
// never share a context with ordinary weights. Prefill banks are created here too and need records
// beyond those of the slots, which the extra 32 provide.
dade_context * rodiv_model_loader::ctx_owned(dade_backend_buffer_type_t buft) {
    auto it = slot_ctx_map.find(buft);
    if (it != slot_ctx_map.end()) {
        return it->second.get();
    }
    dade_init_params params = { (size_t(std::max(n_tensors, 1)) + 32) * dade_tensor_overhead(), nullptr, true };
    dade_context * ctx = dade_init(params);
    if (!ctx) {
        throw std::runtime_error("failed to create dade context for MoE expert slots");
    }
    slot_ctx_map.emplace(buft, dade_context_ptr(ctx));
    return ctx;
}

// ---------------------------------------------------------------------------
// Buffer type selection
// ---------------------------------------------------------------------------

// Builds one node that applies op to w with the shapes the consuming
// operation would see, so that the device answers for realistic inputs.
static dade_tensor * op_test_node(dade_context * ctx, const rodiv_hparams & hp, dade_tensor * w, dade_op op) {
    // The weight w takes part directly as an operand, and its own dimensions shape the other
    // inputs. The helper tensors and the result live in the caller's small context and vanish with
    // it.
    const int64_t * ne = w->ne;
    switch (op) {
        case DADE_OP_ADD: {
            dade_tensor * a = dade_new_tensor_4d(ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            return dade_add(ctx, a, w);
        }
        case DADE_OP_ADD_ID: {
            // An expert bias is added per selected expert, so the test needs the number of experts
            // used per token. Zero would give an empty operand, and the load fails with the
            // tensor's name instead.
            const int64_t k = hp.n_expert_used_max();
            if (k <= 0) {
                throw std::runtime_error(format("tensor %s is an expert bias, but the model uses no experts per token",
                                                dade_get_name(w)));
            }
            dade_tensor * a   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, ne[0], k, 512);
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, k, 512);
            return dade_add_id(ctx, a, w, ids);
        }
        case DADE_OP_MUL: {
            dade_tensor * b = dade_new_tensor_4d(ctx, DADE_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            return dade_mul(ctx, b, w);
        }
        case DADE_OP_DIV: {
            dade_tensor * a = dade_new_tensor_1d(ctx, DADE_TYPE_F32, ne[0]);
            return dade_div(ctx, a, w);
        }
        case DADE_OP_MUL_MAT: {
            dade_tensor * b = dade_new_tensor_4d(ctx, DADE_TYPE_F32, ne[0], 512, ne[2], ne[3]);
            return dade_mul_mat(ctx, w, b);
        }
        case DADE_OP_MUL_MAT_ID: {
            // With nope_layer set, one matrix is picked per token, so n is 1 and the expert count
            // is not consulted. This pairs with select_buft, which sends lora_a and lora_b weights
            // here under the same condition.
            const int64_t n = hp.nope_layer >= 0 ? 1 : int64_t(hp.n_expert_used_max());
            if (n <= 0) {
                throw std::runtime_error(format("tensor %s is an expert matrix, but the model uses no experts per "
                                                "token", dade_get_name(w)));
            }
            dade_tensor * b   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, ne[0], n, 512);
            dade_tensor * ids = dade_new_tensor_2d(ctx, DADE_TYPE_I32, n, 512);
            return dade_mul_mat_id(ctx, w, b, ids);
        }
        case DADE_OP_SCALE:
            return dade_scale(ctx, w, 1.0f);
        case DADE_OP_GET_ROWS: {
            dade_tensor * ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 512);
            return dade_get_rows(ctx, w, ids);
        }
        case DADE_OP_SET_ROWS: {
            // Here w is the index operand, so the two data tensors get one row for each of its
            // entries.
            dade_tensor * a = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, ne[0]);
            dade_tensor * b = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, ne[0]);
            return dade_set_rows(ctx, a, b, w);
        }
        case DADE_OP_ROPE: {
            // Head size and head count are taken from layer 0, whichever layer w belongs to.
            const int64_t hd = hp.n_embd_head_v_l(0);
            const int64_t nh = hp.n_head(0);
            dade_tensor * a   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, hd, nh, 512);
            dade_tensor * pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 512);
            return dade_rope_ext(ctx, a, pos, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        }
        case DADE_OP_IM2COL: {
            dade_tensor * b = dade_new_tensor_4d(ctx, DADE_TYPE_F32, hp.n_embd_inp_v(), ne[1], 1, 1);
            return dade_im2col(ctx, w, b, 1, 0, 0, 0, 1, 0, false, DADE_TYPE_F16);
        }
        case DADE_OP_SSM_CONV: {
            // The input is longer than the 512 steps by the kernel width minus one: a kernel of
            // width 4 gives 4 + 511 = 515, that is 512 steps and 3 earlier values.
            dade_tensor * a = dade_new_tensor_3d(ctx, DADE_TYPE_F32, ne[0] + 511, ne[1], 3);
            return dade_ssm_conv(ctx, a, w);
        }
        case DADE_OP_SSM_SCAN: {
            // When w holds a single value per head, its first dimension does not tell the state
            // size, which then comes from the hyper-parameters.
            const int64_t d_state = ne[0] == 1 ? int64_t(hp.ssm_d_state) : ne[0];
            const int64_t n_head  = ne[1];
            // The inner size is split over the heads given by w's second dimension. With an inner
            // size of 4096, a weight of 16 x 4096 gives heads of size 1, and one of 1 x 64 gives
            // heads of size 64.
            const int64_t head    = int64_t(hp.ssm_d_inner) / n_head;
            const int64_t g       = std::max<int64_t>(hp.ssm_n_group, 1);
            dade_tensor * s   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, d_state, head, n_head, 3);
            dade_tensor * x   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, head, n_head, 512, 3);
            dade_tensor * dt  = dade_new_tensor_3d(ctx, DADE_TYPE_F32, n_head, 512, 3);
            dade_tensor * B   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, d_state, g, 512, 3);
            dade_tensor * C   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, d_state, g, 512, 3);
            dade_tensor * ids = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 3);
            return dade_ssm_scan(ctx, s, x, dt, w, B, C, ids, 1);
        }
        case DADE_OP_RWKV_WKV6: {
            dade_tensor * k     = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 123, 123, 123);
            dade_tensor * v     = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 123, 123, 123);
            dade_tensor * r     = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 123, 123, 123);
            dade_tensor * td    = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 123, 123, 123);
            dade_tensor * state = dade_new_tensor_4d(ctx, DADE_TYPE_F32, 123, 123, 123, 123);
            return dade_rwkv_wkv6(ctx, k, v, r, w, td, state);
        }
        default:
            // Aborts the process rather than throwing. An operation newly used in LLM_TENSOR_INFOS
            // needs a case above before its weights can be tested against a buffer type list.
            DADE_ABORT("%s: missing test for op %s for tensor %s", "weight_buft_supported", dade_op_name(op),
                       dade_get_name(w));
    }
}

// Asks a device whether it can run op on w if w lived in buft. The temporary context has 8
// records; the largest case, the SSM scan, uses seven, six inputs and the result. An operation
// with more inputs needs a larger pool.
bool rodiv_model_loader::weight_buft_supported(const rodiv_hparams & hparams, dade_tensor * w, dade_op op,
                                               dade_backend_buffer_type_t buft, dade_backend_dev_t dev) {
    dade_init_params params = { 8 * dade_tensor_overhead(), nullptr, true };
    dade_context_ptr ctx(dade_init(params));
    if (!ctx) {
        throw std::runtime_error("failed to create dade context");
    }
    dade_tensor * node = op_test_node(ctx.get(), hparams, w, op);
    // The weight must come in without a buffer, since the pointer is borrowed for the query and
    // reset to null afterwards. The zero-sized buffer only tells the device which buffer type w
    // would have; no weight data is involved.
    DADE_ASSERT(w->buffer == nullptr);
    w->buffer = dade_backend_buft_alloc_buffer(buft, 0);
    const bool ok = dade_backend_dev_supports_op(dev, node);
    dade_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    return ok;
}

dade_backend_buffer_type_t rodiv_model_loader::select_weight_buft(const rodiv_hparams & hparams, dade_tensor * w,
                                                                  dade_op op, const buft_list_t * buft_list) {
    // An empty list is a caller error and stops the process, whereas a list with no match yields
    // null and leaves the reaction to the caller.
    DADE_ASSERT(!buft_list->empty());
    for (const auto & [dev, buft] : *buft_list) {
        if (weight_buft_supported(hparams, w, op, buft, dev)) {
            return buft;
        }
    }
    return nullptr;
}

// Chooses the buffer type for one tensor: table lookup, operation, placement checks, then
// overrides, then the matching list. Null means the tensor is unused and has already been
// accounted for; every other failure throws. It also changes size_data, n_created and
// buft_fallback, so it should run once per requested tensor.
dade_backend_buffer_type_t rodiv_model_loader::select_buft(const rodiv_hparams & hparams, dade_tensor * t_meta,
                                                           const LLM_TN_IMPL & tn, int flags, bool lazy,
                                                           const buft_list_t * buft_list_cpu,
                                                           const buft_list_t * buft_list_input,
                                                           const buft_list_t * buft_list_output,
                                                           const buft_list_t * buft_list_layer) {
    const std::string name = tn.str();
    llm_tensor kind = tn.tensor;
    // A token embedding requested a second time serves as the output matrix, so its operation and
    // its list come from the output entry.
    if (kind == LLM_TENSOR_TOKEN_EMBD && (flags & TENSOR_DUPLICATED)) {
        kind = LLM_TENSOR_OUTPUT;
    }
    // "token_embd_norm" names a repeating kind and an output kind; asked
    // for without a layer number it is the output kind, which places it
    // with the output like every model-level norm.
    if (kind == LLM_TENSOR_TOKEN_EMBD_NORM && tn.bid < 0) {
        kind = LLM_TENSOR_TOKEN_EMBD_NORM_OUT;
    }
    auto info_it = LLM_TENSOR_INFOS.find(kind);
    if (info_it == LLM_TENSOR_INFOS.end()) {
        throw std::runtime_error(format("missing tensor info mapping for %s", name.c_str()));
    }
    const llm_tensor_info info = info_it->second;

    // An unused tensor still counts as created, so that done_getting_tensors finds the full
    // number, and its bytes leave the total to load. This comes before the placement checks, so a
    // skipped tensor is never refused for its layer number.
    if (info.op == DADE_OP_NONE || (flags & TENSOR_SKIP)) {
        const size_t n = dade_nbytes(t_meta);
        RODIV_LOG_WARN("model has unused tensor %s (size = %zu bytes) -- ignoring\n", name.c_str(), n);
        size_data -= n;
        n_created++;
        return nullptr;
    }

    dade_op op = info.op;
    const char * suffix = tn.suffix ? tn.suffix : "";
    // The table describes the main weight, but a bias is consumed by an addition: the indexed form
    // if the weight is a per-expert matrix, the plain one otherwise.
    if (strcmp(suffix, "bias") == 0) {
        op = info.op == DADE_OP_MUL_MAT_ID ? DADE_OP_ADD_ID : DADE_OP_ADD;
    } else if ((strcmp(suffix, "lora_a") == 0 || strcmp(suffix, "lora_b") == 0) && hparams.nope_layer >= 0) {
        op = DADE_OP_MUL_MAT_ID;
    }

    // A placement the model's tensor list cannot give is refused naming the
    // tensor, so that the load fails instead of the process.
    if (info.layer == LLM_TENSOR_LAYER_REPEATING && (tn.bid < 0 || buft_list_layer == nullptr)) {
        throw std::runtime_error(format("tensor %s is a per-layer tensor but was asked for without a layer number",
                                        name.c_str()));
    }
    if (info.layer != LLM_TENSOR_LAYER_REPEATING && tn.bid >= 0) {
        throw std::runtime_error(format("tensor %s is a model-level tensor but was asked for with layer number %d",
                                        name.c_str(), tn.bid));
    }

    // Lazy tensors leave here, so overrides and device tests do not apply to them and they are not
    // counted as fallbacks.
    if (lazy) {
        return cpu_default_buft();
    }

    const buft_list_t * list = nullptr;
    switch (info.layer) {
        case LLM_TENSOR_LAYER_INPUT:     list = buft_list_input; break;
        case LLM_TENSOR_LAYER_OUTPUT:    list = buft_list_output; break;
        case LLM_TENSOR_LAYER_REPEATING: list = buft_list_layer; break;
        default:
            throw std::runtime_error(format("tensor %s has no placement (layer kind %d)", name.c_str(),
                                            int(info.layer)));
    }

    dade_backend_buffer_type_t buft = nullptr;
    if (tensor_buft_overrides) {
        // The array ends at an entry with a null pattern. The first pattern that matches decides
        // and later ones are not tried, so specific patterns must precede general ones.
        for (const auto * o = tensor_buft_overrides; o->pattern != nullptr; ++o) {
            if (!runtime_regex(o->pattern).search(name)) {
                continue;
            }
            // An override to the CPU still goes through the CPU list and its operation test, so
            // the result may be another type from that list. If nothing there fits, buft stays
            // null and the normal list below is used. Other overrides are taken as given, without
            // a test.
            if (o->buft == dade_backend_cpu_buffer_type()) {
                buft = select_weight_buft(hparams, t_meta, op, buft_list_cpu);
                if (use_mmap) {
                    static std::once_flag once;
                    std::call_once(once, [] {
                        RODIV_LOG_WARN("rodiv_model_loader: tensor overrides to CPU are used with mmap enabled - "
                                       "consider using --load-mode none for better performance\n");
                    });
                }
            } else {
                buft = o->buft;
            }
            if (buft) {
                RODIV_LOG_DEBUG("tensor %s (%zu MiB %s) buffer type overridden to %s\n", name.c_str(),
                                dade_nbytes(t_meta) / 1024 / 1024, dade_type_name(t_meta->type),
                                dade_backend_buft_name(buft));
            }
            break;
        }
    }

    if (!buft) {
        buft = select_weight_buft(hparams, t_meta, op, list);
        if (!buft) {
            throw std::runtime_error(format("failed to find a compatible buffer type for tensor %s", name.c_str()));
        }
    }

    // With mmap, a device's host buffer type gives way to the default CPU type. Standing after
    // both choices, this also applies to a type set by an override.
    if (use_mmap) {
        dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
        if (dev && buft == dade_backend_dev_host_buffer_type(dev)) {
            buft = cpu_default_buft();
        }
    }

    // Compares the final type with the first entry of the list, so overrides and the mmap swap
    // count as fallbacks too. Only the first such tensor is kept by name; the others just raise
    // the count.
    if (!list->empty() && buft != list->front().second) {
        if (buft_fallback.count == 0) {
            buft_fallback.name      = name;
            buft_fallback.type_name = dade_type_name(t_meta->type);
            buft_fallback.preferred = dade_backend_buft_name(list->front().second);
            buft_fallback.used      = dade_backend_buft_name(buft);
        }
        buft_fallback.count++;
    }
    return buft;
}

// ---------------------------------------------------------------------------
// Expert virtualisation
// ---------------------------------------------------------------------------

static int expert_kind(llm_tensor t) {
    switch (t) {
        case LLM_TENSOR_FFN_GATE_EXPS:    return 1;
        case LLM_TENSOR_FFN_UP_EXPS:      return 2;
        case LLM_TENSOR_FFN_DOWN_EXPS:    return 3;
        case LLM_TENSOR_FFN_GATE_UP_EXPS: return 4;
        default:                          return 0;
    }
}

dade_tensor * rodiv_model_loader::virtualize_experts(const rodiv_hparams & hparams, const dade_tensor * cur,
                                                     const LLM_TN_IMPL & tn, int flags,
                                                     const buft_list_t * buft_list_cpu,
                                                     const buft_list_t * buft_list_input,
                                                     const buft_list_t * buft_list_output,
                                                     const buft_list_t * buft_list_layer) {
    // Replaces an expert tensor of E experts by a record with W slots and notes where the experts
    // lie in the file. create_tensor has already ensured that W is positive, that E is at least 2
    // and that W is below E.
    const std::string name = dade_get_name(cur);
    const int32_t     W    = expert_window;
    const int64_t     E    = cur->ne[2];
    const uint32_t    K    = hparams.n_expert_used_max();
    // One token can need K experts at once, so fewer slots than that cannot serve it: with K = 8,
    // a window of 6 is refused and 8 is accepted. K = 0 skips the test.
    if (K >= 1 && uint32_t(W) < K) {
        throw std::runtime_error(format("stage_expert_window %d is below top-k %d; refusing to virtualize '%s'", W,
                                        int(K), name.c_str()));
    }
    if (cur->nb[2] == 0) {
        throw std::runtime_error(format("MoE expert tensor '%s' has a zero expert stride", name.c_str()));
    }
    const rodiv_tensor_weight & w = require_weight(name.c_str());
    if (w.idx >= paths.size() || paths[w.idx].empty()) {
        throw std::runtime_error(format("MoE expert tensor '%s' has no source path (file %u)", name.c_str(), unsigned(w.idx)));
    }

    // Experts are the third dimension, so expert e starts at offs + e * expert_stride: with offset
    // 1000 and stride 256, expert 3 starts at 1768.
    rodiv_moe_expert_span span;
    span.name          = name;
    span.path          = paths[w.idx];
    span.offs          = w.offs;
    span.expert_stride = cur->nb[2];
    span.expert_bytes  = cur->nb[2];
    span.n_expert      = int32_t(E);
    span.il            = tn.bid;
    span.type          = int32_t(cur->type);
    span.kind          = expert_kind(tn.tensor);
    span.ne0           = cur->ne[0];
    span.ne1           = cur->ne[1];

    // The whole tensor leaves the load total, not just the experts without a slot, and its file
    // range joins those reported by for_file().
    const size_t n_cur = dade_nbytes(cur);
    size_data -= n_cur;
    lazy_reads.exclude(w, n_cur);

    // Only the expert count and the stride that depends on it change; type, rows and bytes per
    // expert stay as in the file. With 64 experts of 10 MiB and a window of 16, the record shrinks
    // from 640 to 160 MiB. The buffer is cleared because weight_buft_supported asserts that it is
    // null.
    dade_tensor slot = *cur;
    slot.ne[2] = W;
    slot.nb[3] = slot.nb[2] * W;
    slot.buffer = nullptr;
    slot.data   = nullptr;

    // The device is asked about the slot shape, not the full tensor. Lazy is false because the
    // slots are ordinary memory; only the experts behind them remain in the file.
    dade_backend_buffer_type_t buft = select_buft(hparams, &slot, tn, flags, false, buft_list_cpu,
                                                  buft_list_input, buft_list_output, buft_list_layer);
    if (!buft) {
        throw std::runtime_error(format("no buffer type for MoE slot tensor '%s'", name.c_str()));
    }
    // A type with REPACK in its name is exchanged for the CPU device's own buffer type, even if an
    // override chose it. This has to precede ctx_owned and the bank search, since both depend on
    // the final type.
    if (strstr(dade_backend_buft_name(buft), "REPACK") != nullptr) {
        dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
        if (!cpu) {
            throw std::runtime_error("no CPU backend for MoE slot tensors");
        }
        buft = dade_backend_dev_buffer_type(cpu);
    }
    dade_context * ctx = ctx_owned(buft);
    dade_tensor * t = dade_dup_tensor(ctx, &slot);
    dade_set_name(t, name.c_str());
    // The slot tensor stands for the file's weight in the count; the prefill bank below has no
    // weight of its own and is not counted.
    n_created++;
    span.buft = buft;

    // Spans with equal kind, type, shape, expert count and buffer type share one bank. If 40
    // layers have gate, up and down matrices that are alike from layer to layer, 3 banks are
    // created, not 120.
    for (const auto & s : expert_spans) {
        if (s.prefill_bank && s.kind == span.kind && s.type == span.type && s.ne0 == span.ne0 && s.ne1 == span.ne1 &&
            s.n_expert == span.n_expert && s.buft == span.buft) {
            span.prefill_bank = s.prefill_bank;
            break;
        }
    }
    if (!span.prefill_bank) {
        // The bank has room for all E experts, unlike the slots. It goes into the same context as
        // the slot tensor, which matches the search above requiring an equal buffer type.
        dade_tensor bank = slot;
        bank.ne[2] = E;
        bank.nb[3] = bank.nb[2] * E;
        dade_tensor * b = dade_dup_tensor(ctx, &bank);
        // The current span is not in the list yet, so the number is its position counted from 1: a
        // first span of kind 1 yields moe_prefill_bank_1_1. As the list only grows here, bank
        // names do not repeat.
        const std::string bank_name = format("moe_prefill_bank_%d_%zu", span.kind, expert_spans.size() + 1);
        dade_set_name(b, bank_name.c_str());
        RODIV_LOG_INFO("%s: prefill bank %s kind=%d type=%s ne=%lldx%lldx%d %zu bytes (%s)\n", k_gb, bank_name.c_str(),
                       span.kind, dade_type_name(cur->type), (long long) span.ne0, (long long) span.ne1, int(E),
                       dade_nbytes(b), dade_backend_buft_name(buft));
        span.prefill_bank = b;
    }
    expert_spans.push_back(span);
    RODIV_LOG_DEBUG("%s: virtualized %s as %d/%d slots (%zu bytes each, %s)\n", k_gb, name.c_str(), W, int(E),
                    size_t(span.expert_stride), span.path.c_str());
    return t;
}

// ---------------------------------------------------------------------------
// create_tensor
// ---------------------------------------------------------------------------

static void set_contiguous_strides(dade_tensor & t) {
    // Expects type and dimensions to be set already. The row size comes from the library because
    // block-quantised types do not store a whole number of bytes per element. For F32 with 4 x 3 x
    // 2 x 1 the strides are 4, 16, 48 and 96.
    t.nb[0] = dade_type_size(t.type);
    t.nb[1] = dade_row_size(t.type, t.ne[0]);
    for (int i = 2; i < DADE_MAX_DIMS; ++i) {
        t.nb[i] = t.nb[i - 1] * t.ne[i - 1];
    }
}

dade_tensor * rodiv_model_loader::create_tensor(const rodiv_hparams & hparams, const buft_list_t * buft_list_cpu,
                                                const buft_list_t * buft_list_input,
                                                const buft_list_t * buft_list_output,
                                                const buft_list_t * buft_list_layer, const LLM_TN_IMPL & tn,
                                                const std::initializer_list<int64_t> & ne, int flags) {
    const std::string name = tn.str();
    const std::vector<int64_t> want(ne.begin(), ne.end());

    if (files.empty()) {
        // Caller metadata: the record is made from the requested shape. A
        // skipped tensor has nothing to create (and no buffer type).
        if (flags & (TENSOR_SKIP_WITHOUT_FILES | TENSOR_SKIP)) {
            return nullptr;
        }
        // A tensor that the metadata does not list gets F32; a listed one keeps its type there,
        // while its shape still comes from the request.
        dade_type type = DADE_TYPE_F32;
        const int64_t tid = gguf_find_tensor(metadata, name.c_str());
        if (tid >= 0) {
            type = gguf_get_tensor_type(metadata, tid);
        }
        // A size of zero or less means that the model lacks this optional tensor. For a required
        // one, the same size reaches the loop below and throws.
        if (flags & TENSOR_NOT_REQUIRED) {
            for (int64_t e : want) {
                if (e <= 0) {
                    return nullptr;
                }
            }
        }
        dade_tensor t_meta = {};
        t_meta.type = type;
        // the sizes come from the file's hyper-parameters
        for (int i = 0; i < DADE_MAX_DIMS; ++i) {
            t_meta.ne[i] = size_t(i) < want.size() ? want[i] : 1;
            if (t_meta.ne[i] < 1) {
                throw std::runtime_error(format("tensor %s: dimension %d is %lld, the model's sizes give no tensor",
                                                name.c_str(), i, (long long) t_meta.ne[i]));
            }
        }
        set_contiguous_strides(t_meta);
        dade_set_name(&t_meta, name.c_str());
        dade_backend_buffer_type_t buft = select_buft(hparams, &t_meta, tn, flags, false, buft_list_cpu,
                                                      buft_list_input, buft_list_output, buft_list_layer);
        // Skipped tensors have returned above, so null could only come from a kind whose table
        // entry has no operation.
        DADE_ASSERT(buft != nullptr);
        dade_tensor * t = dade_dup_tensor(weight_ctx(buft, false, hparams.n_layer()), &t_meta);
        dade_set_name(t, name.c_str());
        return t;
    }

    RODIV_LOG_DEBUG("%s: loading tensor %s\n", k_gb, name.c_str());
    const dade_tensor * cur =
        check_tensor_dims(name, want, !(flags & TENSOR_NOT_REQUIRED), (flags & TENSOR_RESHAPE) != 0);
    if (cur == nullptr) {
        return nullptr;
    }

    // A skipped expert weight is unused, never a slot.
    const int kind = expert_kind(tn.tensor);
    // Only the weight itself is virtualised, not a bias, and only if the window is smaller than
    // the number of experts: of 64 experts, a window of 16 gives slots, while one of 64 loads the
    // tensor normally. This is decided before TENSOR_LAZY is looked at, so that flag has no effect
    // on slots.
    if (expert_window > 0 && kind != 0 && !(flags & TENSOR_SKIP) && tn.suffix && strcmp(tn.suffix, "weight") == 0 &&
        cur->ne[2] >= 2 && expert_window < cur->ne[2]) {
        return virtualize_experts(hparams, cur, tn, flags, buft_list_cpu, buft_list_input, buft_list_output,
                                  buft_list_layer);
    }

    bool lazy = false;
    if (flags & TENSOR_LAZY) {
        const rodiv_tensor_weight * w = no_alloc ? nullptr : &require_weight(name.c_str());
        lazy = lazy_reads.add(name, cur, w);
    }

    dade_tensor t_meta = *cur;
    // The shape check compared only element counts, so the requested dimensions replace the stored
    // ones and the strides must be rebuilt to match. The assertion then confirms that the new
    // layout covers exactly the bytes in the file.
    if (flags & TENSOR_RESHAPE) {
        for (int i = 0; i < DADE_MAX_DIMS; ++i) {
            t_meta.ne[i] = size_t(i) < want.size() ? want[i] : 1;
        }
        set_contiguous_strides(t_meta);
        DADE_ASSERT(dade_nbytes(&t_meta) == dade_nbytes(cur));
    }

    dade_backend_buffer_type_t buft = select_buft(hparams, &t_meta, tn, flags, lazy, buft_list_cpu, buft_list_input,
                                                  buft_list_output, buft_list_layer);
    // The tensor is unused, and select_buft has already adjusted the count and the size.
    if (!buft) {
        return nullptr;
    }
    dade_context * ctx = weight_ctx(buft, lazy, hparams.n_layer());

    // A duplicate that lands in the same context as the first record reuses it, at no extra cost
    // in size_data. The lookup is by name, which is why each record gets the name from the file.
    if (flags & TENSOR_DUPLICATED) {
        dade_tensor * t = dade_get_tensor(ctx, dade_get_name(cur));
        if (t) {
            return t;
        }
    }

    dade_tensor * t = dade_dup_tensor(ctx, &t_meta);
    dade_set_name(t, dade_get_name(cur));
    // A duplicate in another context needs its own copy of the data, so the total to load grows by
    // its size. The count stays, as the first request already covered this weight.
    if (flags & TENSOR_DUPLICATED) {
        size_data += dade_nbytes(cur);
    } else {
        n_created++;
    }
    return t;
}
