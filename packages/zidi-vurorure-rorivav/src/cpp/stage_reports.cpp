// The stage reports: what a stage holds and how it really runs, written into
// fixed caller-owned records for the worker's replies.
//
// Every record is zero-filled (and given its version and length) before the
// stage is checked, so a failed call always leaves a clean record. The
// offload and attention reports walk every model tensor once; they serve
// the ready reply and occasional reports, never an evaluation.

#include "dade-backend.h"
#include "dade-ops-model.h"
#include "dade.h"
#include "lsa/runtime.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "stage_context.h"
#include "stage_internal.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// Highest block id the offload report tracks; its per-layer tallies hold one more entry, 4096, to
// include id 0.
constexpr int k_max_layer_id = 4095;

// A null device gives 0, so callers that must tell "nothing there" apart set -1 themselves.
int dev_type_code(dade_backend_dev_t dev) {
    return dev ? (int) dade_backend_dev_type(dev) : 0;
}

// A host type, no device or a CPU device: the bytes live in host memory.
bool buft_is_host_side(dade_backend_buffer_type_t buft) {
    if (!buft || dade_backend_buft_is_host(buft)) {
        return true;
    }
    dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
    return !dev || dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU;
}

// A null buffer is not host side, so a false result alone does not prove that the bytes are on a
// device; on_device checks the buffer as well.
bool buffer_is_host_side(dade_backend_buffer_t buf) {
    return buf && buft_is_host_side(dade_backend_buffer_get_type(buf));
}

// Device type code of the buffer a tensor lies in: 0 for host types and
// unknown devices, -1 when the tensor is missing or has no buffer.
int buffer_dev_code(const dade_tensor * t) {
    if (!t || !t->buffer) {
        return -1;
    }
    dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(t->buffer);
    // The host test comes before the device lookup because a host buffer type can belong to a GPU
    // backend, as pinned memory does, and would otherwise be reported with that GPU's code.
    if (!buft || dade_backend_buft_is_host(buft)) {
        return 0;
    }
    return dev_type_code(dade_backend_buft_get_device(buft));
}

bool on_device(const dade_tensor * t) {
    return t && t->buffer && !buffer_is_host_side(t->buffer);
}

// "blk." then decimal digits up to the next "."; -1 when the name does not
// read that way or the id passes `max_id`.
int block_id(const char * name, int max_id) {
    if (strncmp(name, "blk.", 4) != 0) {
        return -1;
    }
    const char * p = name + 4;
    long         v = 0;
    if (*p < '0' || *p > '9') {
        return -1;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Testing after each digit stops long numbers before they overflow. A max_id of -1 rejects
        // every id, which stage_gpu_layer_count uses for a model with no layers.
        if (v > max_id) {
            return -1;
        }
    }
    // "blk.12.attn_q.weight" gives 12, while "blk.12" and "blk.12x.weight" give -1.
    return *p == '.' ? (int) v : -1;
}

bool needs_model(const dudavo_context * stage) {
    return stage && stage->model;
}

bool needs_model_and_context(const dudavo_context * stage) {
    return stage && stage->model && stage->ctx;
}

} // namespace

// Reports where the expert tensors really lie, next to what was asked for. One pass over the
// tensor map tallies experts per block and gathers the distinct buffers; later passes turn the
// tallies into a layer list and the buffers into byte totals and type names. Only the model is
// required, so threads stays 0 when there is no context.
int dudavo_expert_offload_get(const dudavo_context * stage, dudavo_expert_offload * out) {
    if (!out) {
        set_error("expert_offload: out is required");
        return DUDAVO_ERR_INVALID;
    }
    memset(out, 0, sizeof(*out));
    if (!needs_model(stage)) {
        set_error("expert_offload: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    out->requested = stage->n_cpu_moe;
    std::vector<int> host(k_max_layer_id + 1, 0), device(k_max_layer_id + 1, 0);
    // One entry per distinct buffer. Many tensors share a buffer, and its size must enter the
    // totals once, not once per tensor.
    struct buffer_seen {
        dade_backend_buffer_t buf;
        bool                  host_side;
        bool                  experts;
    };
    std::vector<buffer_seen> buffers;
    for (const auto & [name, t] : stage->model->tensor_map) {
        if (!t) {
            continue;
        }
        const bool host_side = buffer_is_host_side(t->buffer);
        const bool expert    = is_expert_tensor_name(name.c_str());
        if (t->buffer) {
            buffer_seen * seen = nullptr;
            for (auto & b : buffers) {
                if (b.buf == t->buffer) {
                    seen = &b;
                }
            }
            if (!seen) {
                buffers.push_back({ t->buffer, buffer_is_host_side(t->buffer), false });
                seen = &buffers.back();
            }
            // Sticky, and set only by an expert in a host-side buffer, so later tensors in the
            // same buffer cannot clear it.
            seen->experts = seen->experts || (expert && host_side);
        }
        if (!expert) {
            continue;
        }
        const int il = block_id(name.c_str(), k_max_layer_id);
        // An expert whose name gives no block id, or one above k_max_layer_id, cannot be tallied;
        // truncated tells the reader that the layer list may be incomplete.
        if (il < 0) {
            out->truncated = 1;
            continue;
        }
        if (host_side) {
            ++host[il];
            // The buffer is not null here, because host_side is false for a tensor without one.
            if (strcmp(dade_backend_buffer_name(t->buffer), "CPU_Mapped") == 0) {
                out->cpu_mapped = 1;
            }
        } else {
            ++device[il];
        }
    }
    for (int il = 0; il <= k_max_layer_id; ++il) {
        // A block is listed only when none of its experts were tallied on the device side: 3 host
        // and 0 device tensors list it, 2 host and 1 device do not.
        if (host[il] > 0 && device[il] == 0) {
            // layer_count keeps growing after the array is full. With 300 such blocks the array
            // holds the first 256, layer_count is 300 and truncated is 1, so readers must bound
            // their loop by the array and not by the count.
            if (out->layer_count < 256) {
                out->layers[out->layer_count] = il;
            } else {
                out->truncated = 1;
            }
            ++out->layer_count;
        }
    }
    // This is the list chosen for the stage, kept apart from the measured one above so that the
    // two can be compared. The count is again the full size, even when the copy stops at 256.
    out->cpu_moe_layer_count = (int32_t) stage->cpu_moe_layers.size();
    for (size_t i = 0; i < stage->cpu_moe_layers.size(); ++i) {
        if (i >= 256) {
            out->truncated = 1;
            break;
        }
        out->cpu_moe_layers[i] = stage->cpu_moe_layers[i];
    }
    if (stage->ctx) {
        out->threads = stage->ctx->n_threads();
    }
    for (const auto & b : buffers) {
        // Whole buffers are summed: host_bytes includes other tensors that share a buffer with an
        // expert, and leaves out host buffers without experts. device_bytes takes all buffers that
        // are not host side, with or without experts.
        if (b.host_side && b.experts) {
            out->host_bytes += dade_backend_buffer_get_size(b.buf);
            const char * name  = dade_backend_buffer_name(b.buf);
            bool         known = false;
            for (int i = 0; i < out->host_buffer_type_count; ++i) {
                // Stored names are cut to 63 characters plus the terminator, so only that many are
                // compared; a longer name would otherwise never match its own stored copy.
                known = known || strncmp(out->host_buffer_types[i], name, 63) == 0;
            }
            if (known) {
                continue;
            }
            // A ninth distinct name is dropped and flagged, but its bytes were already added
            // above, so host_bytes stays complete.
            if (out->host_buffer_type_count == 8) {
                out->truncated = 1;
                continue;
            }
            snprintf(out->host_buffer_types[out->host_buffer_type_count++], 64, "%s", name);
        } else if (!b.host_side) {
            out->device_bytes += dade_backend_buffer_get_size(b.buf);
        }
    }
    return DUDAVO_OK;
}

// Copies the expert window settings and slot counters into the record. Unlike the offload report
// it needs the context too, since the counters and n_ubatch live there.
int dudavo_expert_residency_get(const dudavo_context * stage, dudavo_expert_residency * out) {
    if (!out) {
        set_error("expert_residency: out is required");
        return DUDAVO_ERR_INVALID;
    }
    memset(out, 0, sizeof(*out));
    if (!needs_model_and_context(stage)) {
        set_error("expert_residency: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    out->n_expert         = (int32_t) stage->model->hparams.n_expert;
    // The window asked for and the one in effect are reported separately, as they are two fields
    // of the model and may differ.
    out->window_requested = stage->model->expert_window;
    out->window           = stage->model->active_expert_window;
    out->n_ubatch         = (int32_t) stage->ctx->n_ubatch();
    // Taken once into a local, so the fields below come from a single call.
    const rodiv_moe_slot_counters c = stage->ctx->moe_counters();
    out->slot_maps       = c.slot_maps;
    out->misses          = (uint64_t) c.misses;
    out->bytes           = (uint64_t) c.bytes;
    out->unique_experts  = (uint64_t) c.unique_experts;
    out->process_ns      = (uint64_t) c.process_ns;
    out->readids_ns      = (uint64_t) c.readids_ns;
    out->install_ns      = (uint64_t) c.install_ns;
    out->read_ns         = (uint64_t) c.read_ns;
    out->upload_ns       = (uint64_t) c.upload_ns;
    out->sync_ns         = (uint64_t) c.sync_ns;
    out->syncs           = (uint64_t) c.syncs;
    out->writeids_ns     = (uint64_t) c.writeids_ns;
    out->bank_bytes      = (uint64_t) c.bank_bytes;
    out->bank_installs   = (uint64_t) c.bank_installs;
    out->bank_copy_bytes = (uint64_t) c.bank_copy_bytes;
    out->bank_ns         = (uint64_t) c.bank_ns;
    out->bank_read_ns    = (uint64_t) c.bank_read_ns;
    out->bank_upload_ns  = (uint64_t) c.bank_upload_ns;
    out->bank_sync_ns    = (uint64_t) c.bank_sync_ns;
    out->bank_syncs      = (uint64_t) c.bank_syncs;
    out->book_ns         = (uint64_t) c.book_ns;
    out->gap_ns          = (uint64_t) c.gap_ns;
    out->timing_calls    = (uint64_t) c.timing_calls;
    return DUDAVO_OK;
}

// Fills up to capacity entries and sets count to the number written. A null layers pointer is
// accepted when capacity is 0, which lets a caller ask for k alone.
int dudavo_lookahead_get(const dudavo_context * stage, dudavo_lookahead_layer * layers, int32_t capacity,
                         int32_t * count, int32_t * k) {
    // Bad arguments return before count and k are touched, since either pointer may be null; after
    // this check both are zeroed before the stage is looked at.
    if (capacity < 0 || !count || !k || (!layers && capacity > 0)) {
        set_error("lookahead: out buffers are required");
        return DUDAVO_ERR_INVALID;
    }
    *count = 0;
    *k     = 0;
    if (!stage || !stage->ctx) {
        set_error("lookahead: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    *k = stage->ctx->moe_lookahead_k();
    std::vector<rodiv_moe_lookahead_layer> all;
    stage->ctx->moe_lookahead_layers(all);
    for (const auto & l : all) {
        // Layers past the capacity are left out without an error, so a count equal to capacity may
        // mean that there were more.
        if (*count >= capacity) {
            break;
        }
        // Values are matched to members by position, so this order must follow the declaration of
        // dudavo_lookahead_layer.
        layers[*count] = { l.layer, l.misses, l.covered, l.waste, l.pred, l.routed, l.hit };
        ++*count;
    }
    return DUDAVO_OK;
}

int dudavo_prefetch_get(const dudavo_context * stage, dudavo_expert_prefetch * out) {
    if (!out) {
        set_error("prefetch: out is required");
        return DUDAVO_ERR_INVALID;
    }
    memset(out, 0, sizeof(*out));
    if (!stage || !stage->ctx) {
        set_error("prefetch: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    // The assignment below fills the record by position too. Adding or moving a member in
    // dudavo_expert_prefetch means changing this list in step, or numbers land in the wrong
    // fields.
    const rodiv_moe_prefetch_stats p = stage->ctx->moe_prefetch();
    *out = { p.mode,
             p.active,
             p.workers,
             p.queue_cap,
             p.half_bytes,
             (uint64_t) p.predicted_experts,
             (uint64_t) p.predicted_bytes,
             (uint64_t) p.enqueued_experts,
             (uint64_t) p.enqueued_bytes,
             (uint64_t) p.hits_experts,
             (uint64_t) p.hits_bytes,
             (uint64_t) p.waits,
             (uint64_t) p.wait_ns,
             (uint64_t) p.wasted_experts,
             (uint64_t) p.wasted_bytes,
             (uint64_t) p.read_ns_saved,
             (uint64_t) p.sync_miss_experts,
             (uint64_t) p.sync_miss_bytes };
    return DUDAVO_OK;
}

// Splits the context's memory breakdown into host and device totals for model, context and
// compute. buft_is_host_side draws the line, so pinned host memory of a GPU backend counts as
// host.
int dudavo_memory_buffers_get(const dudavo_context * stage, dudavo_memory_buffers * out) {
    if (!out) {
        set_error("memory_buffers: out is required");
        return DUDAVO_ERR_INVALID;
    }
    memset(out, 0, sizeof(*out));
    if (!stage || !stage->ctx) {
        set_error("memory_buffers: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    for (const auto & [buft, bytes] : stage->ctx->memory_breakdown()) {
        if (buft_is_host_side(buft)) {
            out->host_model_bytes += bytes.model;
            out->host_context_bytes += bytes.context;
            out->host_compute_bytes += bytes.compute;
        } else {
            out->device_model_bytes += bytes.model;
            out->device_context_bytes += bytes.context;
            out->device_compute_bytes += bytes.compute;
        }
    }
    // The profile's maps are model weights of their own, its per-seat
    // indexes context memory that lives on the host.
    if (const zorv_lsa::Runtime * rt = stage->lsa) {
        // maps_bytes is treated as a total that includes the host part, hence the subtraction: 100
        // bytes of maps with 30 on the host add 30 to the host side and 70 to the device side.
        const uint64_t host_maps = rt->host_maps_bytes();
        out->host_model_bytes += host_maps;
        out->device_model_bytes += rt->maps_bytes() - host_maps;
        for (uint32_t s = 0; s < rt->seats(); ++s) {
            out->host_context_bytes += rt->state_bytes(s);
        }
    }
    return DUDAVO_OK;
}

int dudavo_load_timings_get(const dudavo_context * stage, dudavo_load_timings * out, size_t out_size) {
    if (!out) {
        set_error("load_timings: out is required");
        return DUDAVO_ERR_INVALID;
    }
    // Checked before the first write, so a caller with a smaller struct gets DUDAVO_ERR_RANGE and
    // untouched memory. A larger size is accepted, but only the bytes of this struct are written.
    if (out_size < sizeof(dudavo_load_timings)) {
        set_error("load_timings: out struct smaller than this build writes");
        return DUDAVO_ERR_RANGE;
    }
    memset(out, 0, sizeof(*out));
    out->info_version = 1;
    out->field_count  = 4;
    if (!needs_model_and_context(stage)) {
        set_error("load_timings: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    out->model_load_ms   = stage->model_load_ms;
    out->context_init_ms = stage->context_init_ms;
    return DUDAVO_OK;
}

namespace {

// The first tensor a stored layer holds, its fields in declaration order;
// null when the layer holds none of them.
const dade_tensor * first_layer_tensor(const rodiv_layer & l) {
    // The order decides the result: stage_gpu_layer_count reads a block id from the name of the
    // first tensor that is not null.
    for (const dade_tensor * t : { l.attn_norm, l.attn_norm_b, l.wq, l.wk, l.wv, l.wo, l.wqkv }) {
        if (t) {
            return t;
        }
    }
    return nullptr;
}

} // namespace

// Counts the stage's layers whose block is wholly on a device. The first pass judges each stored
// block by its tensors, the second walks the layers in the range [layer_start, layer_end) and
// looks up the verdict of the block behind each.
int stage_gpu_layer_count(const rodiv_model & model, int layer_start, int layer_end,
                          const std::vector<int> & cpu_moe_layers) {
    // A block counts as on the device when every tensor of it (the experts
    // deliberately kept on the host aside) is there.
    const int         n_layer = (int) model.hparams.n_layer();
    // all_on_device starts at 1 and one tensor elsewhere clears it for good. has_tensors is needed
    // beside it, as a block without tensors would otherwise pass as being on the device.
    std::vector<char> has_tensors((size_t) std::max(n_layer, 0), 0), all_on_device((size_t) std::max(n_layer, 0), 1);
    for (const auto & [name, t] : model.tensor_map) {
        const int il = block_id(name.c_str(), n_layer > 0 ? n_layer - 1 : -1);
        if (il < 0) {
            continue;
        }
        bool kept_on_host = false;
        if (!cpu_moe_layers.empty() && is_expert_tensor_name(name.c_str())) {
            for (int c : cpu_moe_layers) {
                kept_on_host = kept_on_host || c == il;
            }
        }
        // Skipped before has_tensors is set, so experts kept on the host neither spoil a block nor
        // make it count by themselves. An expert in the host's memory whose block is not in
        // cpu_moe_layers still rules its block out.
        if (kept_on_host) {
            continue;
        }
        has_tensors[il] = 1;
        if (!on_device(t)) {
            all_on_device[il] = 0;
        }
    }
    const bool loop  = model.arch == LLM_ARCH_INKLING2_LOOP;
    int        count = 0;
    for (int il = 0; il < n_layer; ++il) {
        // The stage range is compared with the execution position, not with the layer index,
        // because the model may map one to the other.
        const int pos = model.stage_exec_pos(il);
        if (pos < layer_start || pos >= layer_end) {
            continue;
        }
        int block = il;
        // In this architecture a layer's index need not be the id of its stored block, so the id
        // is read from the name of a tensor the layer holds. Layers that share a block are each
        // counted; a layer with none of the listed tensors is not.
        if (loop) {
            const dade_tensor * first = il < (int) model.layers.size() ? first_layer_tensor(model.layers[il]) : nullptr;
            block                     = first ? block_id(first->name, n_layer - 1) : -1;
        }
        if (block >= 0 && has_tensors[block] && all_on_device[block]) {
            ++count;
        }
    }
    return count;
}

namespace {

// Whether the probe device can run a flash-attention node of the stage's
// shapes and cache types: 2 yes, 1 no, 0 when it could not be asked.
int probe_flash_attention(dade_backend_dev_t dev, const dudavo_attn_info & a, int kv_len) {
    // Everything that shapes a tensor is checked first: sizes must be positive, heads must divide
    // evenly over the key-value heads, and the type codes must be in range before they are cast to
    // dade_type. 32 heads over 8 pass, 32 over 5 return 0.
    if (!dev || a.n_embd_head_k <= 0 || a.n_embd_head_v <= 0 || a.n_head <= 0 || a.n_head_kv <= 0 || kv_len <= 0 ||
        a.n_head % a.n_head_kv != 0 || a.type_k < 0 || a.type_k >= DADE_TYPE_COUNT || a.type_v < 0 ||
        a.type_v >= DADE_TYPE_COUNT) {
        return 0;
    }
    // Headers only, in memory of our own: a context that allocates its own
    // maps fresh pages, and unmapping them in a threaded process stops every
    // core to flush its address cache, which cost more than the rest of the
    // report.
    static_assert(alignof(std::max_align_t) % DADE_MEM_ALIGN == 0, "tensor headers need their alignment");
    // Room for eight headers and some slack; q, k, v, m and the attention node take five.
    const size_t                  need = 8 * dade_tensor_overhead() + 1024;
    // The division rounds down, so one more element keeps the storage at least need bytes long. It
    // must outlive ctx, which places its headers inside it.
    std::vector<std::max_align_t> headers(need / sizeof(std::max_align_t) + 1);
    dade_init_params              ip  = { need, headers.data(), true };
    dade_context *                ctx = dade_init(ip);
    if (!ctx) {
        return 0;
    }
    // The query has one token per head, while keys and values span kv_len cells, the shapes of a
    // single decode step. No tensor data exists, as the context is created with allocation off.
    dade_tensor * q = dade_new_tensor_4d(ctx, DADE_TYPE_F32, a.n_embd_head_k, 1, a.n_head, 1);
    dade_tensor * k = dade_new_tensor_4d(ctx, (dade_type) a.type_k, a.n_embd_head_k, kv_len, a.n_head_kv, 1);
    dade_tensor * v = dade_new_tensor_4d(ctx, (dade_type) a.type_v, a.n_embd_head_v, kv_len, a.n_head_kv, 1);
    dade_tensor * m = dade_new_tensor_4d(ctx, DADE_TYPE_F16, kv_len, 1, 1, 1);
    int           code = 0;
    if (q && k && v && m) {
        // The usual attention scale, one over the square root of the head size: 0.125 for a head
        // of 64.
        dade_tensor * fa = dade_flash_attn_ext(ctx, q, k, v, m, 1.0f / sqrtf((float) a.n_embd_head_k), 0.0f, 0.0f);
        if (fa) {
            // Only here does the device answer. If a tensor or the node could not be made, code
            // stays 0, which keeps "not asked" apart from "no".
            code = dade_backend_dev_supports_op(dev, fa) ? 2 : 1;
        }
    }
    dade_free(ctx);
    return code;
}

} // namespace

// Describes how attention runs in this stage: settings, backends, where the weights lie, layer
// kinds and whether a device supports flash attention. The record is also the input of that last
// probe, so the cache types and head sizes must be filled in before it runs.
int dudavo_attn_info_get(const dudavo_context * stage, int32_t kv_len, dudavo_attn_info * out, size_t out_size) {
    if (!out) {
        set_error("attn_info: out is required");
        return DUDAVO_ERR_INVALID;
    }
    if (out_size < sizeof(dudavo_attn_info)) {
        set_error("attn_info: out struct smaller than this build writes");
        return DUDAVO_ERR_RANGE;
    }
    memset(out, 0, sizeof(*out));
    out->info_version         = 1;
    out->field_count          = 30;
    // Zero is a valid device type code, so these three start at -1, which stays when no probe
    // device, output tensor or embedding is found, even on a call that fails later.
    out->probe_dev_type_code  = -1;
    out->output_dev_type_code = -1;
    out->embd_dev_type_code   = -1;
    if (!needs_model_and_context(stage)) {
        set_error("attn_info: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    const rodiv_model &   model = *stage->model;
    const rodiv_hparams & hp    = model.hparams;
    const rodiv_cparams & cp    = stage->ctx->get_cparams();
    out->flash_attn_enabled        = cp.flash_attn ? 1 : 0;
    out->n_ctx_seq                 = (int32_t) cp.n_ctx_seq;
    out->kv_hot_window             = cp.kv_hot_window;
    // The stage stores -1 when the choice was left to the runtime; flash_attn_enabled above holds
    // what the context settled on.
    out->flash_attn_auto_requested = stage->flash_attn_type == -1 ? 1 : 0;
    out->type_k                    = stage->type_k;
    out->type_v                    = stage->type_v;
    out->stage_layer_count         = stage->layer_end > stage->layer_start ? stage->layer_end - stage->layer_start : 0;
    out->n_gpu_layers_requested    = stage->n_gpu_layers;
    out->cpu_nodes_prompt          = stage->cpu_nodes_prefill;
    out->cpu_nodes_decode          = stage->cpu_nodes_decode;
    out->cpu_first_op              = stage->first_cpu_op;
    out->embd_lookups_cpu          = stage->cpu_embedding_gathers;

    dade_backend_sched_t sched     = stage->ctx->get_sched();
    dade_backend_dev_t   probe_dev = nullptr;
    dade_backend_dev_t   first_cpu = nullptr;
    // Without a scheduler the loop below does not run, and probe_dev stays null.
    const int            n_backends = sched ? dade_backend_sched_get_n_backends(sched) : 0;
    out->backend_count              = n_backends;
    for (int i = 0; i < n_backends; ++i) {
        dade_backend_dev_t dev = dade_backend_get_device(dade_backend_sched_get_backend(sched, i));
        if (dev && dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_CPU) {
            ++out->gpu_backend_count;
            // The first device that is not a CPU wins and later ones are only counted. The first
            // CPU device is used when there is no other.
            probe_dev = probe_dev ? probe_dev : dev;
        } else if (dev && !first_cpu) {
            first_cpu = dev;
        }
    }
    probe_dev = probe_dev ? probe_dev : first_cpu;
    if (probe_dev) {
        out->probe_dev_type_code = dev_type_code(probe_dev);
    }

    const int n_layer          = (int) hp.n_layer();
    out->stage_gpu_layer_count = stage_gpu_layer_count(model, stage->layer_start, stage->layer_end, stage->cpu_moe_layers);

    // Only the last stage reports an output device; for the others the code stays at -1.
    if (stage->is_last_stage) {
        const dade_tensor * head = nullptr;
        for (const auto & [name, t] : model.tensor_map) {
            if (name == "output.weight") {
                head = t;
            }
        }
        // A model without an output matrix of its own reuses the token embedding for it, so that
        // tensor is next in line. The output norm is the last resort, when neither exists.
        head = head ? head : (model.output ? model.output : model.tok_embd);
        if (!head) {
            for (const auto & [name, t] : model.tensor_map) {
                if (name == "output_norm.weight") {
                    head = t;
                }
            }
            head = head ? head : model.output_norm;
        }
        out->output_dev_type_code = buffer_dev_code(head);
    }
    for (const auto & [name, t] : model.tensor_map) {
        // The embedding tables are left out, as tok_embd has its own field and its lookups are
        // counted separately in embd_lookups_cpu.
        if (t == model.tok_embd || t == model.per_layer_tok_embd) {
            continue;
        }
        // Counts every other tensor that is not on a device, including experts deliberately kept
        // on the host and tensors without a buffer.
        if (!on_device(t)) {
            ++out->host_weight_tensors;
        }
    }
    out->embd_dev_type_code = buffer_dev_code(model.tok_embd);

    bool first_kv = true;
    for (int il = 0; il < n_layer; ++il) {
        const int pos = model.stage_exec_pos(il);
        if (pos < stage->layer_start || pos >= stage->layer_end) {
            continue;
        }
        // Recurrent layers are tested first, so a layer that is recurrent and also has a cache
        // counts as recurrent only.
        if (hp.is_recr((uint32_t) il)) {
            ++out->recurrent_layer_count;
        } else if (hp.has_kv((uint32_t) il)) {
            ++out->attn_layer_count;
            if (hp.is_swa((uint32_t) il)) {
                ++out->swa_layer_count;
            }
            // Head sizes and counts come from the first attention layer in the stage's range;
            // later layers may differ and are not probed.
            if (first_kv) {
                first_kv             = false;
                out->n_embd_head_k   = (int32_t) hp.n_embd_head_k;
                out->n_embd_head_v   = (int32_t) hp.n_embd_head_v;
                out->n_head          = (int32_t) hp.n_head((uint32_t) il);
                out->n_head_kv       = (int32_t) hp.n_head_kv((uint32_t) il);
            }
        }
    }
    // Code 3 means that the stage has no attention layer to ask about, beside the 0, 1 and 2 of
    // probe_flash_attention. The probe length stays 0 in that case.
    if (out->attn_layer_count == 0) {
        out->attn_path_supported_code = 3;
        return DUDAVO_OK;
    }
    // The caller's length comes first, then the hot window, then the full context per sequence:
    // kv_len 0 with a hot window of 512 probes 512, and without a window it probes n_ctx_seq.
    const int len = kv_len >= 1 ? kv_len : cp.kv_hot_window >= 1 ? cp.kv_hot_window : (int) cp.n_ctx_seq;
    out->probe_kv_len             = len;
    out->attn_path_supported_code = probe_flash_attention(probe_dev, *out, len);
    return DUDAVO_OK;
}
