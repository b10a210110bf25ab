// Tensor loading of a model: which device and buffer types serve each block
// of the stage, the architecture's tensor step with the shared creation
// operations, the optional scale tensors any file may carry, the expert
// window, and then the weight buffers and their data.
//
// A block outside the stage's range is placed on the host but gets no
// tensors; the output layer of a stage that is not the last stays on the
// host too. Mapped contexts cost no copy: their buffers cover only the byte
// ranges of the file mapping that hold the context's tensors.
#include "rodiv-model.h"

#include "dade-alloc.h"
#include "dade-backend-meta.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-ops-basic.h"

#include <string.h>

#include <algorithm>

// Decides where each block's weights live, creates their tensors, and then gives those tensors
// memory and data. load_tensors drives the run: the buffer-type lists come first because
// place_layers stores pointers into them, and placement comes before creation because
// create_tensor picks its list by block number. Tensor creation goes through the loader held in
// ml, which is set for the length of load_tensors alone. Once the tensors exist, the name map, the
// precision policy and the meta split check work on their metadata while no weight buffer exists
// yet. load_buffers_and_data then moves contexts, buffers and file mappings from the loader into
// the model, which owns them from then on.
static const char * const k_lt = "load_tensors";

// Turns a missing CPU backend into an exception, so callers can use the result without a null
// test. The argument does nothing but name the caller in the message.
static dade_backend_dev_t cpu_device(const char * fn) {
    dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) {
        throw std::runtime_error(format("%s: no CPU backend found", fn));
    }
    return cpu;
}

// ---------------------------------------------------------------------------
// Buffer-type lists and placement
// ---------------------------------------------------------------------------

void rodiv_model_base::make_buft_lists() {
    // The order of this list is deliberate: accelerator types, one host type of a device, the
    // extra CPU types, and the plain CPU type at the end. It is cleared first, so a second call
    // does not add duplicates.
    auto & cpu_list = pimpl->cpu_buft_list;
    cpu_list.clear();
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_ACCEL) {
            dade_backend_buffer_type_t b = dade_backend_dev_buffer_type(dev);
            // An accelerator that works in plain CPU memory is left out here, since its type would
            // otherwise stand ahead of the host and extra types instead of at the end.
            if (b != dade_backend_cpu_buffer_type()) {
                cpu_list.emplace_back(dev, b);
            }
        }
    }
    if (!params.no_host) {
        // The first device that offers a host buffer type wins and the loop stops, so the list
        // gets at most one such entry. It is recorded under that device, not under the CPU.
        for (const auto & d : devices) {
            dade_backend_buffer_type_t b = dade_backend_dev_host_buffer_type(d.dev);
            if (b) {
                cpu_list.emplace_back(d.dev, b);
                break;
            }
        }
    }
    if (params.use_extra_bufts) {
        dade_backend_dev_t cpu = cpu_device("make_cpu_buft_list");
        auto * get_extra = (dade_backend_dev_get_extra_bufts_t) dade_backend_reg_get_proc_address(
            dade_backend_dev_backend_reg(cpu), "dade_backend_dev_get_extra_bufts");
        // The function is looked up by name, so a backend that does not export it adds nothing.
        // The array it returns ends with a null entry, and a null array is accepted too.
        if (get_extra) {
            for (dade_backend_buffer_type_t * b = get_extra(cpu); b && *b; ++b) {
                cpu_list.emplace_back(cpu, *b);
            }
        }
    }
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU) {
            cpu_list.emplace_back(dev, dade_backend_dev_buffer_type(dev));
        }
    }

    // The device lists are built after the CPU list is complete, because each one ends with a copy
    // of it. Clearing the map destroys the old lists, so pointers that place_layers took from an
    // earlier run must not be used afterwards.
    pimpl->gpu_buft_list.clear();
    for (const auto & d : devices) {
        // The map is keyed by device, so a device that appears twice in the list gets its buffer
        // types built once.
        if (pimpl->gpu_buft_list.count(d.dev)) {
            continue;
        }
        buft_list_t list;
        dade_backend_reg_t reg = dade_backend_dev_backend_reg(d.dev);
        // Row mode needs a split buffer type from the backend. A backend without that function is
        // refused here, before a tensor is created.
        if (params.split_mode == RODIV_SPLIT_MODE_ROW) {
            using split_fn_t = dade_backend_buffer_type_t (*)(int, const float *);
            auto * split_fn = (split_fn_t) dade_backend_reg_get_proc_address(reg, "dade_backend_split_buffer_type");
            if (!split_fn) {
                throw std::runtime_error(format("device %s does not support split buffers", dade_backend_dev_name(d.dev)));
            }
            // The split function wants the device's position within its own backend registration,
            // not within this model's device list. The second device of its backend gives 1 even
            // when it is the first device the model uses. SIZE_MAX marks "not found".
            size_t idx = SIZE_MAX;
            for (size_t i = 0; i < dade_backend_reg_dev_count(reg); ++i) {
                if (dade_backend_reg_dev_get(reg, i) == d.dev) {
                    idx = i;
                    break;
                }
            }
            if (idx == SIZE_MAX) {
                throw std::runtime_error(format("device %s not found in its backend reg", dade_backend_dev_name(d.dev)));
            }
            // A null split type is tolerated: the list then starts with the device's ordinary type
            // added below.
            if (dade_backend_buffer_type_t b = split_fn(int(idx), params.tensor_split)) {
                list.emplace_back(d.dev, b);
            }
        }
        list.emplace_back(d.dev, dade_backend_dev_buffer_type(d.dev));
        // A meta device has no registration, so it offers no extra types.
        auto * get_extra = reg ? (dade_backend_dev_get_extra_bufts_t) dade_backend_reg_get_proc_address(
                                     reg, "dade_backend_dev_get_extra_bufts")
                               : nullptr;
        if (get_extra) {
            for (dade_backend_buffer_type_t * b = get_extra(d.dev); b && *b; ++b) {
                list.emplace_back(d.dev, *b);
            }
        }
        // With the CPU types at the tail, a device's list still offers host memory after its own
        // types.
        list.insert(list.end(), cpu_list.begin(), cpu_list.end());
        pimpl->gpu_buft_list.emplace(d.dev, std::move(list));
    }
}

// Maps each block, and the output as position N, to a device by comparing its relative position
// with cumulative fractions. Example: N = 32, 20 offloaded layers and two equal devices give a
// start of 13 and cut points 0.5 and 1. Blocks 13 to 22 go to the first device, blocks 23 to 31
// and the output to the second, and blocks 0 to 12 stay on the host.
void rodiv_model_base::place_layers() {
    const int  N    = int(hparams.n_layer_all);
    const size_t D  = devices.size();
    dade_backend_dev_t cpu = cpu_device(k_lt);

    std::vector<float> splits(D, 0.0f);
    // A fraction array holding nothing but zeros counts as no array, so both cases fall back to
    // free memory.
    bool all_zero = true;
    if (params.tensor_split) {
        for (size_t i = 0; i < D; ++i) {
            all_zero = all_zero && params.tensor_split[i] == 0.0f;
        }
    }
    if (!params.tensor_split || all_zero) {
        for (size_t i = 0; i < D; ++i) {
            size_t free = 0, total = 0;
            dade_backend_dev_memory(devices[i].dev, &free, &total);
            // A device that reports neither free nor total memory borrows the CPU's figures,
            // because a zero would leave it without a share. A device that is merely full, with a
            // total above zero, keeps its zero.
            if (free == 0 && total == 0) {
                dade_backend_dev_memory(cpu, &free, &total);
            }
            splits[i] = float(free);
        }
    } else {
        std::copy(params.tensor_split, params.tensor_split + D, splits.begin());
    }
    // Shares become running sums and then cut points between 0 and 1: shares 3 and 1 turn into 3
    // and 4, then 0.75 and 1.
    for (size_t i = 1; i < D; ++i) {
        splits[i] += splits[i - 1];
    }
    const float T = D ? splits[D - 1] : 0.0f;
    for (size_t i = 0; i < D; ++i) {
        // A zero total cannot be divided by, so the devices share evenly; two devices get 0.5 and
        // 1.
        splits[i] = T == 0.0f ? float(i + 1) / float(D) : splits[i] / T;
    }

    const int n_gpu       = n_gpu_layers();
    // The output counts as one more layer after the last block, hence N + 1. Offloading fills from
    // the end, so a count of 1 moves just the output, and a count above N + 1 is clamped to start
    // at block 0.
    const int i_gpu_start = std::max(N + 1 - n_gpu, 0);
    // Without devices the count of placed layers is zero, which keeps the placement below from
    // dividing by it or indexing an empty device list.
    const int act         = D == 0 ? 0 : std::min(n_gpu, N + 1);
    const int start       = std::max(params.layer_start, 0);
    // An end of zero or less means "up to the last block". The model counts as a stage when the
    // resulting range leaves out blocks at either side.
    const int end         = params.layer_end > 0 ? params.layer_end : N;
    const bool stage      = start > 0 || (0 < end && end < N);

    // The input is placed on the CPU whatever the offload count is.
    pimpl->dev_input = { cpu, &pimpl->cpu_buft_list };

    // The il < N tests guard the per-block questions, because this is also called with N for the
    // output, which has no block entry in the hyper-parameters.
    auto place = [&](int il) -> impl::layer_dev {
        const bool is_swa = il < N && hparams.is_swa(uint32_t(il));
        const bool ple = params.is_first_stage && arch == llm_arch_from_string("qwen4exp") && il < N &&
                         hparams.is_ple(uint32_t(il));
        impl::layer_dev ld = { cpu, &pimpl->cpu_buft_list };
        // A block whose weights this stage does not use stays on the host. The ple blocks of the
        // first stage are exempt and may go to a device even when they lie outside the range.
        const bool host_only = stage && il < N && !stage_uses_weights(il, start, end) && !ple;
        if (!host_only && il >= i_gpu_start && il - i_gpu_start < act) {
            const float x = float(il - i_gpu_start) / float(act);
            // upper_bound sends a block that sits exactly on a cut point to the next device, and
            // it passes over devices with no share: with cut points 0 and 1, position 0 already
            // selects the second device.
            const size_t k = size_t(std::upper_bound(splits.begin(), splits.end(), x) - splits.begin());
            // The position stays below 1 and the last cut point is normally exactly 1, so this
            // triggers on fractions that are not finite: no position compares below a NaN.
            if (k >= D) {
                throw std::out_of_range("device index out of range");
            }
            // at() throws if make_buft_lists has not built a list for this device, so the two
            // steps cannot be swapped. The stored pointer refers to the map's own entry, not to a
            // copy.
            ld = { devices[k].dev, &pimpl->gpu_buft_list.at(devices[k].dev) };
        }
        RODIV_LOG_DEBUG("load_tensors: layer %3d assigned to device %s, is_swa = %d\n", il,
                        dade_backend_dev_name(ld.dev), int(is_swa));
        return ld;
    };

    pimpl->dev_layer.clear();
    for (int il = 0; il < N; ++il) {
        pimpl->dev_layer.push_back(place(il));
    }
    // Both conditions matter: a model whose range covers all its blocks places its output by the
    // normal rule, even when it is not flagged as the last stage.
    if (stage && !params.is_last_stage) {
        pimpl->dev_output = { cpu, &pimpl->cpu_buft_list };
        RODIV_LOG_DEBUG("load_tensors: output layer assigned to device %s (non-last stage)\n", dade_backend_dev_name(cpu));
    } else {
        // Position N takes the same path as a block, so the output lands on the device that owns
        // the end of the range.
        pimpl->dev_output = place(N);
    }
}

// ---------------------------------------------------------------------------
// Tensor-creation operations
// ---------------------------------------------------------------------------

dade_tensor * rodiv_model_base::create_tensor(rodiv_model_loader & loader, const LLM_TN_IMPL & t,
                                              const std::initializer_list<int64_t> & ne, int flags) {
    // A name without a block number leaves this null, and the loader gets the input, output and
    // CPU lists alone to choose from.
    const buft_list_t * layer_list = nullptr;
    if (t.bid >= 0) {
        // A block number past the placed blocks uses the output's list instead of reading beyond
        // the end of the vector.
        layer_list = size_t(t.bid) < pimpl->dev_layer.size() ? pimpl->dev_layer[t.bid].buft_list
                                                             : pimpl->dev_output.buft_list;
    }
    return loader.create_tensor(hparams, &pimpl->cpu_buft_list, pimpl->dev_input.buft_list,
                                pimpl->dev_output.buft_list, layer_list, t, ne, flags);
}

dade_tensor * rodiv_model_base::create_tensor(const LLM_TN_IMPL & t, const std::initializer_list<int64_t> & ne,
                                              int flags) {
    // This short form works solely while load_tensors is running, since ml is null before and
    // after it.
    DADE_ASSERT(ml != nullptr);
    return create_tensor(*ml, t, ne, flags);
}

// Fills a layer with either one fused Q/K/V weight or three separate ones, trying the fused form
// first. When the fused weight is found, wq, wk and wv are not touched, so code using the layer
// must test wqkv.
void rodiv_model_base::create_tensor_qkv(rodiv_layer & layer, int il, int64_t n_embd, int64_t n_embd_q,
                                         int64_t n_embd_k, int64_t n_embd_v, int flags) {
    const int64_t n_qkv = n_embd_q + n_embd_k + n_embd_v;
    // A skipped block still names both layouts to the loader. Each is optional, because a file
    // normally holds just one of them, and the results are dropped, so the layer's fields stay
    // unchanged.
    if (flags & TENSOR_SKIP) {
        const int fused = TENSOR_SKIP | TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES;
        const int sep   = TENSOR_SKIP | TENSOR_NOT_REQUIRED;
        create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_qkv }, fused);
        create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_qkv }, fused);
        create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_embd_q }, sep);
        create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, n_embd_k }, sep);
        create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, n_embd_v }, sep);
        create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias", il), { n_embd_q }, sep);
        create_tensor(tn(LLM_TENSOR_ATTN_K, "bias", il), { n_embd_k }, sep);
        create_tensor(tn(LLM_TENSOR_ATTN_V, "bias", il), { n_embd_v }, sep);
        return;
    }
    // The fused form is optional whatever the caller asked for, because its absence is what
    // selects the separate form.
    const int fused = TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES;
    layer.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, n_qkv }, fused);
    if (layer.wqkv) {
        layer.bqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "bias", il), { n_qkv }, fused);
        // A fused bias completes the set. A fused weight without one goes on to look for the three
        // separate biases below.
        if (layer.bqkv) {
            return;
        }
    } else {
        // The caller's flags apply here alone, so whether a missing weight is an error is decided
        // by the separate form, the last one tried.
        layer.wq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_embd_q }, flags);
        layer.wk = create_tensor(tn(LLM_TENSOR_ATTN_K, "weight", il), { n_embd, n_embd_k }, flags);
        layer.wv = create_tensor(tn(LLM_TENSOR_ATTN_V, "weight", il), { n_embd, n_embd_v }, flags);
    }
    layer.bq = create_tensor(tn(LLM_TENSOR_ATTN_Q, "bias", il), { n_embd_q }, TENSOR_NOT_REQUIRED);
    layer.bk = create_tensor(tn(LLM_TENSOR_ATTN_K, "bias", il), { n_embd_k }, TENSOR_NOT_REQUIRED);
    layer.bv = create_tensor(tn(LLM_TENSOR_ATTN_V, "bias", il), { n_embd_v }, TENSOR_NOT_REQUIRED);
    // The fused product can only take the three biases together; a partial
    // set would be dropped without a word and give wrong attention.
    const int n_bias = (layer.bq != nullptr) + (layer.bk != nullptr) + (layer.bv != nullptr);
    // With separate weights, each bias may be present or absent on its own. With a fused weight,
    // finding just the Q and V biases gives a count of 2 and is refused.
    if (layer.wqkv && n_bias != 0 && n_bias != 3) {
        throw std::runtime_error(format("layer %d: the fused Q/K/V weight has %d of the 3 separate Q/K/V biases; "
                                        "give all three or none",
                                        il, n_bias));
    }
}

// Same pattern as the Q/K/V case: the merged tensor is tried first, and the separate pair is
// created with the caller's flags when it is absent.
void rodiv_model_base::create_tensor_gate_up_exps(rodiv_layer & layer, int il, int64_t n_embd, int64_t n_ff_exp,
                                                  int64_t n_expert, int flags) {
    if (flags & TENSOR_SKIP) {
        // All three names are passed as optional, since a file that carries the merged tensor need
        // not have the pair, and the other way round.
        create_tensor(tn(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il), { n_embd, 2 * n_ff_exp, n_expert },
                      TENSOR_SKIP | TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES);
        create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert },
                      TENSOR_SKIP | TENSOR_NOT_REQUIRED);
        create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert },
                      TENSOR_SKIP | TENSOR_NOT_REQUIRED);
        return;
    }
    // The merged tensor is twice as wide in its second dimension because it holds gate and up
    // together: with n_ff_exp = 1024 it has 2048 rows per expert. On success the separate fields
    // are not set.
    layer.ffn_gate_up_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il),
                                           { n_embd, 2 * n_ff_exp, n_expert }, TENSOR_NOT_REQUIRED);
    if (layer.ffn_gate_up_exps) {
        return;
    }
    layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
    layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
}

// Works out two flag sets in one call, one for the main blocks and one for the nextn blocks, by
// probing which tensors the file really has.
uint64_t rodiv_model_base::nextn_flags(const rodiv_model_loader & loader, llm_tensor t) const {
    uint32_t main_f  = 0;
    uint32_t nextn_f = 0;
    if (hparams.n_layer_nextn == 0) {
        nextn_f = loader.load_nextn ? 0 : uint32_t(TENSOR_SKIP);
    } else {
        // Block 0 stands in for the main blocks: if it lacks this weight, the file is taken to
        // carry none of them, and their tensors become optional instead of an error.
        if (!loader.get_weight(LLM_TN_IMPL(arch, t, "weight", 0, -1).str().c_str())) {
            main_f = TENSOR_NOT_REQUIRED;
        }
        // The probe uses block n_layer(), the first one after the main blocks. If its projection
        // is missing, the nextn tensors become optional.
        const std::string eh = LLM_TN_IMPL(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", int(hparams.n_layer()), -1).str();
        if (!loader.get_weight(eh.c_str())) {
            nextn_f = TENSOR_NOT_REQUIRED;
        }
        if (!loader.load_nextn) {
            // The skip flag is added to what the probe found, so a block can be both optional and
            // skipped.
            nextn_f |= TENSOR_SKIP;
        }
    }
    // The low 32 bits hold the main flags and the high 32 bits the nextn flags. Callers get them
    // back with a cast to uint32_t and a right shift by 32.
    return uint64_t(main_f) | (uint64_t(nextn_f) << 32);
}

// Makes an extra F32 weight beside an existing one and fills it from host memory. The model owns
// the result; the caller gets a borrowed pointer, or null when the source has no buffer or memory
// runs out.
dade_tensor * rodiv_model_base::make_derived_f32(const char * tname, const dade_tensor * src, int64_t ne0, int64_t ne1,
                                                 int64_t ne2, const float * data) {
    if (!src || !src->buffer) {
        return nullptr;
    }
    dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(src->buffer);
    // A buffer type without a device stands for the CPU, as in buffer
    // allocation.
    dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
    if (!dev) {
        dev = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    }
    // A CPU source may sit in a special buffer type, so the new tensor takes the CPU's plain type,
    // which suits ordinary F32 data.
    if (dev && dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU) {
        buft = dade_backend_dev_buffer_type(dev);
    }
    // The context has metadata room for exactly one tensor and allocates no data itself; the
    // buffer comes separately below.
    dade_init_params ip = { dade_tensor_overhead(), nullptr, true };
    dade_context * ctx = dade_init(ip);
    if (!ctx) {
        return nullptr;
    }
    dade_tensor * t = dade_new_tensor_3d(ctx, DADE_TYPE_F32, ne0, ne1, ne2);
    dade_set_name(t, tname);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    if (!buf) {
        // Nothing owns the context yet at this point, so it has to be freed by hand.
        dade_free(ctx);
        return nullptr;
    }
    dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The copy takes its length from the new tensor, so data must hold ne0 * ne1 * ne2 floats; a 2
    // x 3 x 1 tensor reads 24 bytes.
    dade_backend_tensor_set(t, data, 0, dade_nbytes(t));
    std::vector<impl::buffer_ptr> bufs;
    bufs.emplace_back(buf);
    // Storing the context together with its buffer keeps the tensor alive as long as the model's
    // other weights.
    pimpl->ctxs_bufs.emplace_back(rodiv_model_loader::dade_context_ptr(ctx), std::move(bufs));
    return t;
}

// ---------------------------------------------------------------------------
// Optional scales
// ---------------------------------------------------------------------------

namespace {

// Ties one weight of a layer to its two optional scale fields through member pointers, so a single
// loop serves many weights. per_expert selects a scale of n_expert values instead of one.
struct scale_slot {
    llm_tensor                   kind;
    dade_tensor * rodiv_layer::* weight;
    dade_tensor * rodiv_layer::* scale;
    dade_tensor * rodiv_layer::* input_scale;
    bool                         per_expert;
};

// The up experts are missing on purpose: their scale can come under two names, so
// create_scale_tensors handles them by hand.
const scale_slot k_scale_slots[] = {
    { LLM_TENSOR_ATTN_Q, &rodiv_layer::wq, &rodiv_layer::wq_s, &rodiv_layer::wq_in_s, false },
    { LLM_TENSOR_ATTN_K, &rodiv_layer::wk, &rodiv_layer::wk_s, &rodiv_layer::wk_in_s, false },
    { LLM_TENSOR_ATTN_V, &rodiv_layer::wv, &rodiv_layer::wv_s, &rodiv_layer::wv_in_s, false },
    { LLM_TENSOR_ATTN_OUTPUT, &rodiv_layer::wo, &rodiv_layer::wo_s, &rodiv_layer::wo_in_s, false },
    { LLM_TENSOR_ATTN_QKV, &rodiv_layer::wqkv, &rodiv_layer::wqkv_s, &rodiv_layer::wqkv_in_s, false },
    { LLM_TENSOR_ATTN_GATE, &rodiv_layer::wq_gate, &rodiv_layer::wq_gate_s, &rodiv_layer::wq_gate_in_s, false },
    { LLM_TENSOR_FFN_GATE, &rodiv_layer::ffn_gate, &rodiv_layer::ffn_gate_s, &rodiv_layer::ffn_gate_in_s, false },
    { LLM_TENSOR_FFN_DOWN, &rodiv_layer::ffn_down, &rodiv_layer::ffn_down_s, &rodiv_layer::ffn_down_in_s, false },
    { LLM_TENSOR_FFN_UP, &rodiv_layer::ffn_up, &rodiv_layer::ffn_up_s, &rodiv_layer::ffn_up_in_s, false },
    { LLM_TENSOR_FFN_GATE_SHEXP, &rodiv_layer::ffn_gate_shexp, &rodiv_layer::ffn_gate_shexp_s, &rodiv_layer::ffn_gate_shexp_in_s, false },
    { LLM_TENSOR_FFN_DOWN_SHEXP, &rodiv_layer::ffn_down_shexp, &rodiv_layer::ffn_down_shexp_s, &rodiv_layer::ffn_down_shexp_in_s, false },
    { LLM_TENSOR_FFN_UP_SHEXP, &rodiv_layer::ffn_up_shexp, &rodiv_layer::ffn_up_shexp_s, &rodiv_layer::ffn_up_shexp_in_s, false },
    { LLM_TENSOR_FFN_GATE_EXPS, &rodiv_layer::ffn_gate_exps, &rodiv_layer::ffn_gate_exps_s, &rodiv_layer::ffn_gate_exps_in_s, true },
    { LLM_TENSOR_FFN_DOWN_EXPS, &rodiv_layer::ffn_down_exps, &rodiv_layer::ffn_down_exps_s, &rodiv_layer::ffn_down_exps_in_s, true },
};

// Kept apart from the first table because these entries are processed after the up-expert scales,
// which fixes the order in which tensors are created.
const scale_slot k_scale_slots_tail[] = {
    { LLM_TENSOR_SSM_IN, &rodiv_layer::ssm_in, &rodiv_layer::ssm_in_s, &rodiv_layer::ssm_in_in_s, false },
    { LLM_TENSOR_SSM_OUT, &rodiv_layer::ssm_out, &rodiv_layer::ssm_out_s, &rodiv_layer::ssm_out_in_s, false },
    { LLM_TENSOR_SSM_ALPHA, &rodiv_layer::ssm_alpha, &rodiv_layer::ssm_alpha_s, &rodiv_layer::ssm_alpha_in_s, false },
    { LLM_TENSOR_SSM_BETA, &rodiv_layer::ssm_beta, &rodiv_layer::ssm_beta_s, &rodiv_layer::ssm_beta_in_s, false },
    { LLM_TENSOR_NEXTN_EH_PROJ, &rodiv_layer::nextn_eh_proj, &rodiv_layer::nextn_eh_proj_s, &rodiv_layer::nextn_eh_proj_in_s, false },
    { LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, &rodiv_layer::nextn_shared_head_head, &rodiv_layer::nextn_shared_head_head_s, &rodiv_layer::nextn_shared_head_head_in_s, false },
};

} // namespace

// Looks for scales belonging to weights that already exist, so it has to run after the
// architecture's tensor step. Scales that step has already created are kept.
void rodiv_model_base::create_scale_tensors() {
    const int64_t n_expert = hparams.n_expert;
    const int     opt      = TENSOR_NOT_REQUIRED;
    for (int il = 0; il < int(layers.size()); ++il) {
        rodiv_layer & l = layers[il];
        if (hparams.has_kv(uint32_t(il))) {
            l.k_cache_scale = create_tensor(tn(LLM_TENSOR_ATTN_K, "k_scale", il), { 1 }, opt);
            l.v_cache_scale = create_tensor(tn(LLM_TENSOR_ATTN_V, "v_scale", il), { 1 }, opt);
            // The type is checked at creation, so a file with another type for these values fails
            // during loading and not when the cache is used.
            if ((l.k_cache_scale && l.k_cache_scale->type != DADE_TYPE_F32) ||
                (l.v_cache_scale && l.v_cache_scale->type != DADE_TYPE_F32)) {
                throw std::runtime_error(format("KV cache scales for layer %d must be F32", il));
            }
        }
        auto weight_scale = [&](const scale_slot & s, const char * suffix, dade_tensor * rodiv_layer::*member) {
            // No weight means no scale is looked up, and a field already filled is not requested a
            // second time.
            if (!(l.*s.weight) || (l.*member)) {
                return;
            }
            if (s.per_expert) {
                l.*member = create_tensor(tn(s.kind, suffix, il), { n_expert }, opt);
            } else {
                l.*member = create_tensor(tn(s.kind, suffix, il), { 1 }, opt);
            }
        };
        for (const auto & s : k_scale_slots) {
            weight_scale(s, "scale", s.scale);
        }
        // The up experts and the merged gate-up experts share one scale.
        if (!l.ffn_up_exps_s && l.ffn_up_exps) {
            l.ffn_up_exps_s = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "scale", il), { n_expert }, opt);
            // Both layouts would claim the same scale field, so a layer with an up-expert scale
            // and a merged weight is refused as ambiguous.
            if (l.ffn_up_exps_s && l.ffn_gate_up_exps) {
                throw std::runtime_error(
                    format("ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer %d", il));
            }
        }
        // The merged tensor's scale has its own name in the file but is stored in the up-expert
        // field, so later code reads one field for both layouts.
        if (!l.ffn_up_exps_s && l.ffn_gate_up_exps) {
            l.ffn_up_exps_s = create_tensor(tn(LLM_TENSOR_FFN_GATE_UP_EXPS, "scale", il), { n_expert }, opt);
        }
        for (const auto & s : k_scale_slots_tail) {
            weight_scale(s, "scale", s.scale);
        }
        // Input scales form a second pass over the same tables and follow all the plain scales of
        // the layer.
        for (const auto & s : k_scale_slots) {
            weight_scale(s, "input_scale", s.input_scale);
        }
        // Unlike the plain scale, the input scale has no second lookup under the merged name.
        if (l.ffn_up_exps && !l.ffn_up_exps_in_s) {
            l.ffn_up_exps_in_s = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "input_scale", il), { n_expert }, opt);
        }
        for (const auto & s : k_scale_slots_tail) {
            weight_scale(s, "input_scale", s.input_scale);
        }
    }
    if (output) {
        struct { const char * suffix; dade_tensor ** member; } outs[] = { { "scale", &output_s },
                                                                         { "input_scale", &output_in_s } };
        for (auto & o : outs) {
            if (*o.member) {
                continue;
            }
            const std::string n = tn(LLM_TENSOR_OUTPUT, o.suffix).str();
            // The name is looked for among the loaded weights and then in the metadata; when
            // neither has it, the loader is not asked to create it.
            if (ml->get_weight(n.c_str()) || gguf_find_tensor(ml->metadata, n.c_str()) >= 0) {
                *o.member = create_tensor(tn(LLM_TENSOR_OUTPUT, o.suffix), { 1 }, opt);
            }
        }
    }
}

// Takes the expert spans over from the loader and validates the lookahead settings against them,
// so it has to follow tensor creation.
void rodiv_model_base::apply_expert_settings() {
    expert_spans = std::move(ml->expert_spans);
    // A moved-from container has no specified content, so it is emptied explicitly.
    ml->expert_spans.clear();
    expert_window        = std::max(params.expert_window, 0);
    // The requested window is kept as given, but it counts as active just when the loader produced
    // spans. A request of 8 on a model without spans gives an active window of 0.
    active_expert_window = expert_spans.empty() ? 0 : expert_window;
    lookahead_k          = std::max(params.lookahead_k, 0);
    lookahead_mode       = 0;
    slot_runtime_claimed.store(0);
    if (params.lookahead_k > 0) {
        // The test uses the active window, so lookahead is also refused when a window was
        // requested but no tensor was virtualized.
        if (active_expert_window == 0) {
            throw std::runtime_error("MoE lookahead needs an expert window");
        }
        lookahead_mode = params.lookahead_mode;
        if (lookahead_mode != 1 && lookahead_mode != 2) {
            throw std::runtime_error("MoE lookahead mode must be measure (1) or prefetch (2)");
        }
    }
    if (active_expert_window != 0) {
        RODIV_LOG_INFO("%s: MoE expert window %d virtualized %zu tensors\n", k_lt, active_expert_window,
                       expert_spans.size());
    }
}

// ---------------------------------------------------------------------------
// load_tensors
// ---------------------------------------------------------------------------

// The layer records are indexed by block number and hold "block_count"
// entries (a class with head blocks of its own declares more names); a file
// whose tensors name a block past that count lies about its blocks and is
// refused before any record is filled.
static void check_block_numbers(const rodiv_model_loader & ml, uint32_t n_blocks, uint32_t n_declared) {
    for (const auto & [name, w] : ml.weights_map) {
        if (name.compare(0, 4, "blk.") != 0) {
            continue;
        }
        uint64_t block = 0;  // saturates past the count, which is all the check needs
        size_t   i     = 4;
        for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
            // With 32 blocks, "blk.40." reads 4, then 40 capped to 33, which is refused. Because
            // of the cap, a very long digit string cannot overflow.
            block = std::min<uint64_t>(block * 10 + uint64_t(name[i] - '0'), uint64_t(n_blocks) + 1);
        }
        // At least one digit followed by a dot is required, so a name such as "blk.x" is not
        // treated as a block tensor and passes.
        if (i > 4 && i < name.size() && name[i] == '.' && block >= n_blocks) {
            // When the model adds head blocks of its own, the limit differs from the declared
            // count, and the message gives both numbers.
            if (n_blocks != n_declared) {
                throw std::runtime_error(format("tensor '%s' belongs to a block past the %u blocks (the %u that %s "
                                                "declares and the model's head blocks)",
                                                name.c_str(), n_blocks, n_declared,
                                                ml.llm_kv(LLM_KV_BLOCK_COUNT).c_str()));
            }
            throw std::runtime_error(format("tensor '%s' belongs to a block past the %u blocks that %s declares",
                                            name.c_str(), n_blocks, ml.llm_kv(LLM_KV_BLOCK_COUNT).c_str()));
        }
    }
}

// Returns false when reading the data was stopped, and throws when the model is refused. The steps
// below depend on each other's results, so their order matters.
bool rodiv_model_base::load_tensors(rodiv_model_loader & loader) {
    const int N = int(hparams.n_layer_all);
    loader.expert_window = std::max(params.expert_window, 0);
    ml = &loader;
    // The destructor clears ml on every way out, exceptions included, so the model never keeps a
    // pointer to a loader that may be gone.
    struct reset_ml {
        rodiv_model_base * m;
        ~reset_ml() { m->ml = nullptr; }
    } reset{ this };

    // True as soon as one device cannot use mapped weights. With no devices it is false, so
    // mapping stays as it was.
    auto lacks_mapped = [&]() {
        for (const auto & d : devices) {
            dade_backend_dev_props props;
            dade_backend_dev_get_props(d.dev, &props);
            if (!props.caps.mapped_weights) {
                return true;
            }
        }
        return false;
    };
    // Mapping is dropped just in automatic mode; a mode the caller chose explicitly is left alone
    // even if a device lacks support.
    if (params.load_mode == RODIV_LOAD_MODE_AUTO && loader.use_mmap && lacks_mapped()) {
        loader.use_mmap = false;
    }
    // This comes after the decision above because it depends on the final use_mmap value.
    if (loader.lazy_reads.mode == 1 && !loader.use_mmap && lacks_mapped()) {
        loader.lazy_reads.mode = 0;
    }

    // In automatic mode the log shows what was actually chosen, so a run that fell back from
    // mapping reports the unmapped mode.
    const rodiv_load_mode shown = params.load_mode == RODIV_LOAD_MODE_AUTO
                                      ? (loader.use_mmap ? RODIV_LOAD_MODE_MMAP : RODIV_LOAD_MODE_NONE)
                                      : rodiv_load_mode(params.load_mode);
    RODIV_LOG_INFO("%s: loading model tensors, this can take a while... (load_mode = %s)\n", k_lt,
                   rodiv_load_mode_name(shown));

    make_buft_lists();
    cpu_device(k_lt);
    place_layers();

    if (hparams.n_expert != 0 && hparams.n_expert_used_max() == 0) {
        throw std::runtime_error("model has expert layers but no expert layers are used");
    }

    // This precedes the sizing of the layer records, which are later indexed by the block numbers
    // in tensor names.
    check_block_numbers(loader, n_block_names(), hparams.n_layer_all);
    layers.assign(N, rodiv_layer{});
    load_arch_tensors(loader);
    // Scales go between the two architecture steps: they need the weights of the first, and the
    // second can already see them.
    create_scale_tensors();
    post_arch_tensors(loader);

    // Here the end is compared with n_layer() and not n_layer_all, so a range that stops right
    // before the nextn blocks does not count as partial by itself.
    const bool partial = params.layer_start > 0 || (0 < params.layer_end && params.layer_end < int(hparams.n_layer())) ||
                         !(params.is_first_stage && params.is_last_stage);
    loader.done_getting_tensors(partial);

    apply_expert_settings();

    if (per_layer_tok_embd && loader.lazy_reads.has(per_layer_tok_embd)) {
        RODIV_LOG_INFO("%s: enabling prefetch for '%s'\n", k_lt, dade_get_name(per_layer_tok_embd));
        prefetch_tensors.insert(per_layer_tok_embd);
    }

    // Equal names mean that the output reuses the token embedding. Scales meant for the output
    // would then have no weight of their own, so the file is refused.
    if (output && tok_embd && strcmp(dade_get_name(output), dade_get_name(tok_embd)) == 0 && (output_s || output_in_s)) {
        throw std::runtime_error("output scales require a separate output weight");
    }

    // The name map is filled now because load_buffers_and_data moves the contexts out of these
    // loader maps. The tensors themselves do not move, so the pointers stay valid.
    for (const auto & [key, ctx] : loader.ctx_map) {
        for (dade_tensor * t = dade_get_first_tensor(ctx.get()); t; t = dade_get_next_tensor(ctx.get(), t)) {
            tensor_map.emplace_back(dade_get_name(t), t);
        }
    }
    for (const auto & [key, ctx] : loader.slot_ctx_map) {
        for (dade_tensor * t = dade_get_first_tensor(ctx.get()); t; t = dade_get_next_tensor(ctx.get(), t)) {
            tensor_map.emplace_back(dade_get_name(t), t);
        }
    }

    // The policy turns names into tensor pointers through tensor_map, so the map has to be
    // complete, slot tensors included.
    prec_policy.load(loader, *this);

    if (!devices.empty() && devices[0].is_meta) {
        check_meta_split(loader);
    }

    return load_buffers_and_data(loader);
}

// A model the split rules cannot cut is refused here, while nothing is
// allocated, rather than by the meta device, which could only stop the
// process. The caches a context will create go through the same rules, by
// the names and widths the memories give them.
void rodiv_model_base::check_meta_split(rodiv_model_loader & loader) {
    std::vector<const dade_tensor *> tensors;
    for (const auto & [key, ctx] : loader.ctx_map) {
        // Contexts bound for other buffer types are not cut, so their tensors are left out.
        if (!dade_backend_buft_is_meta(key.buft)) {
            continue;
        }
        for (dade_tensor * t = dade_get_first_tensor(ctx.get()); t; t = dade_get_next_tensor(ctx.get(), t)) {
            tensors.push_back(t);
        }
    }
    // Room for metadata only: each block needs two cache tensors at most, well within the 16
    // reserved. With 32 blocks that is 528 places for up to 64 tensors.
    dade_init_params ip = { 16 * dade_tensor_overhead() * (size_t(hparams.n_layer_all) + 1), nullptr, true };
    rodiv_model_loader::dade_context_ptr caches(dade_init(ip));
    for (uint32_t il = 0; il < hparams.n_layer_all && il < RODIV_MAX_LAYERS; ++il) {
        auto add = [&](const char * fmt, int64_t width) {
            dade_tensor * t = dade_new_tensor_2d(caches.get(), DADE_TYPE_F32, std::max<int64_t>(width, 1), 1);
            dade_format_name(t, fmt, int(il));
            tensors.push_back(t);
        };
        // A recurrent block is tested first and gets just its r and s tensors; a block with
        // neither kind of cache adds nothing.
        if (hparams.is_recr(il)) {
            add("cache_r_l%d", hparams.n_embd_r());
            add("cache_s_l%d", hparams.n_embd_s());
        } else if (hparams.has_kv(il)) {
            add("cache_k_l%d", hparams.n_embd_k_gqa(il));
            add("cache_v_l%d", hparams.n_embd_v_gqa(il));
        }
    }
    rodiv_meta_check_split(*this, tensors, uint32_t(meta_split.n_devices));
}

// ---------------------------------------------------------------------------
// Weight buffers and data
// ---------------------------------------------------------------------------

// One buffer for all tensors of a context; without allocation an empty
// buffer that every tensor points at (the weights are placed, not filled).
static dade_backend_buffer_t alloc_context_buffer(dade_context * ctx, dade_backend_buffer_type_t buft, bool no_alloc) {
    if (!no_alloc) {
        // A failed allocation comes back as null, and the callers turn it into an exception.
        return dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
    }
    dade_backend_buffer_t b = dade_backend_buft_alloc_buffer(buft, 0);
    if (b) {
        for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
            // One empty buffer is shared by the whole context, so every tensor has a buffer type
            // although no memory stands behind it.
            t->buffer = b;
        }
    }
    return b;
}

// Gives each context its buffers, hands ownership to the model and then reads the data. False
// means that load_all_data stopped early; a failed allocation throws.
bool rodiv_model_base::load_buffers_and_data(rodiv_model_loader & loader) {
    const bool locking = params.load_mode == RODIV_LOAD_MODE_MLOCK || params.load_mode == RODIV_LOAD_MODE_MMAP_MLOCK;
    // A load without data reads nothing, so it maps (and prefetches) no file.
    if (!loader.no_alloc) {
        // Mapping comes before the buffer loop, which needs the mapped addresses. The lock list is
        // passed just for the two locking modes.
        loader.init_mappings(true, locking ? &pimpl->mlock_mmaps : nullptr);
    }

    // Holds borrowed pointers for the read step; the owners are the entries in ctxs_bufs.
    struct load_entry {
        dade_context *                     ctx;
        std::vector<dade_backend_buffer_t> bufs;
    };
    std::vector<load_entry> load_list;

    // The lock object is stored in the model, so the pages stay locked after this function
    // returns.
    auto lock_host_buffer = [&](dade_backend_buffer_t buf) {
        std::unique_ptr<rodiv_mlock> lock(new rodiv_mlock());
        lock->init(dade_backend_buffer_get_base(buf));
        lock->grow_to(dade_backend_buffer_get_size(buf));
        pimpl->mlock_bufs.emplace_back(std::move(lock));
    };

    for (auto & [key, ctx_ptr] : loader.ctx_map) {
        dade_context * ctx = ctx_ptr.get();
        // A context without tensors needs no buffer and stays with the loader.
        if (dade_get_first_tensor(ctx) == nullptr) {
            continue;
        }
        dade_backend_buffer_type_t buft = key.buft;
        dade_backend_dev_t dev = dade_backend_buft_get_device(buft);
        if (!dev) {
            dev = cpu_device(k_lt);
        }
        dade_backend_dev_props props;
        dade_backend_dev_get_props(dev, &props);

        std::vector<impl::buffer_ptr> bufs;
        // A loader without files (caller metadata) has nothing to map: its
        // weights get memory that the caller's callback fills. A load without
        // data (no_alloc) lays nothing over the file either, whatever the load
        // mode: every weight gets the empty buffer below, as the memory
        // breakdown of such a model expects.
        const bool mapped = !loader.no_alloc && !loader.files.empty() && (loader.use_mmap || key.lazy) &&
                            props.caps.buffer_from_host_ptr && buft == dade_backend_dev_buffer_type(dev);
        // The last condition keeps special buffer types out: a mapping shows the file's bytes as
        // they are, which fits the device's default type alone.
        if (mapped) {
            const size_t max_size = dade_get_max_tensor_size(ctx);
            for (uint32_t idx = 0; idx < loader.files.size(); ++idx) {
                uint8_t * base = static_cast<uint8_t *>(loader.mappings.at(idx)->addr());
                // A context can have tensors in several files, and each range becomes its own
                // buffer. A range from 4096 to 12288 gives a buffer of 8192 bytes that starts 4096
                // bytes into the mapping.
                for (const auto & r : loader.get_mapping_ranges(idx, ctx)) {
                    dade_backend_buffer_t b =
                        dade_backend_dev_buffer_from_host_ptr(dev, base + r.first, r.last - r.first, max_size);
                    if (!b) {
                        throw std::runtime_error(format("unable to allocate %s buffer", dade_backend_buft_name(buft)));
                    }
                    bufs.emplace_back(b);
                }
            }
        } else {
            dade_backend_buffer_t b = alloc_context_buffer(ctx, buft, loader.no_alloc);
            if (!b) {
                throw std::runtime_error(format("unable to allocate %s buffer", dade_backend_buft_name(buft)));
            }
            bufs.emplace_back(b);
            if (locking && !loader.no_alloc && dade_backend_buffer_is_host(b)) {
                // One allocation can be spread over several buffers, so the real ones are
                // collected from the tensors, and each is locked once.
                std::vector<dade_backend_buffer_t> seen;
                for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
                    if (t->buffer && std::find(seen.begin(), seen.end(), t->buffer) == seen.end()) {
                        seen.push_back(t->buffer);
                    }
                }
                for (auto * sb : seen) {
                    lock_host_buffer(sb);
                }
            }
        }
        // The raw pointers are copied before bufs is moved away on the next steps; afterwards bufs
        // is no longer usable here.
        load_entry entry{ ctx, {} };
        for (auto & b : bufs) {
            dade_backend_buffer_set_usage(b.get(), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
            entry.bufs.push_back(b.get());
        }
        // From here the model owns the context and the loader's map entry is moved-from, so later
        // steps go through load_list instead of that map.
        pimpl->ctxs_bufs.emplace_back(std::move(ctx_ptr), std::move(bufs));
        load_list.push_back(std::move(entry));
    }

    // Slot contexts get memory but no entry in load_list, so the read step below does not fill
    // them.
    for (auto & [buft, ctx_ptr] : loader.slot_ctx_map) {
        dade_context * ctx = ctx_ptr.get();
        if (dade_get_first_tensor(ctx) == nullptr) {
            continue;
        }
        dade_backend_buffer_t b = alloc_context_buffer(ctx, buft, loader.no_alloc);
        if (!b) {
            throw std::runtime_error(format("unable to allocate %s buffer for MoE slots", dade_backend_buft_name(buft)));
        }
        dade_backend_buffer_set_usage(b, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        if (locking && !loader.no_alloc && dade_backend_buffer_is_host(b)) {
            lock_host_buffer(b);
        }
        std::vector<impl::buffer_ptr> bufs;
        bufs.emplace_back(b);
        pimpl->ctxs_bufs.emplace_back(std::move(ctx_ptr), std::move(bufs));
    }

    if (rodiv_supports_gpu_offload()) {
        const int N     = int(hparams.n_layer_all);
        const int n_gpu = n_gpu_layers();
        int n = std::min(n_gpu, N);
        if (n > 0) {
            RODIV_LOG_INFO("%s: offloading output layer to GPU\n", k_lt);
            n--;
        }
        RODIV_LOG_INFO("%s: offloading %d repeating layers to GPU\n", k_lt, n);
        RODIV_LOG_INFO("%s: offloaded %d/%d layers to GPU\n", k_lt, std::min(n_gpu, N + 1), N + 1);
    }
    for (const auto & [ctx, bufs] : pimpl->ctxs_bufs) {
        for (const auto & b : bufs) {
            RODIV_LOG_INFO("%s: %12s model buffer size = %8.2f MiB\n", k_lt, dade_backend_buffer_name(b.get()),
                           dade_backend_buffer_get_size(b.get()) / 1024.0 / 1024.0);
        }
    }

    if (loader.no_alloc) {
        // The early return also skips the steps that need real weight values, such as the scale
        // read and the post-load hooks.
        return true;
    }

    if (!loader.use_mmap) {
        // Without mapping, contexts in device memory are read before those in host memory, and
        // each group keeps its order: host A, device B, host C, device D becomes B, D, A, C. A
        // context without buffers counts as host.
        std::stable_partition(load_list.begin(), load_list.end(), [](const load_entry & e) {
            return !e.bufs.empty() && !dade_backend_buffer_is_host(e.bufs[0]);
        });
    }
    for (auto & e : load_list) {
        if (!loader.load_all_data(e.ctx, e.bufs, locking ? &pimpl->mlock_mmaps : nullptr, params.progress_callback,
                                  params.progress_callback_user_data)) {
            // Contexts and buffers already handed over stay with the model, so stopping here
            // leaves them to the model's own cleanup.
            return false;
        }
    }
    // Mapped buffers point straight into the file mappings, so the mappings must live as long as
    // the model and not end with the loader.
    for (auto & m : loader.mappings) {
        pimpl->mappings.emplace_back(std::move(m));
    }
    loader.mappings.clear();

    if (per_layer_tok_embd_scale) {
        // The scale must be one f32 value; anything else would be read as
        // garbage or past the tensor's end.
        if (per_layer_tok_embd_scale->type != DADE_TYPE_F32 || dade_nelements(per_layer_tok_embd_scale) < 1) {
            throw std::runtime_error("per-layer token embedding scale must be F32 with at least one element");
        }
        // The value is fetched through the backend because the tensor may be in device memory.
        // Just the first four bytes are read, even if it has more elements.
        dade_backend_tensor_get(per_layer_tok_embd_scale, &ple_scale, 0, sizeof(float));
    }

    // These hooks come last because the weights hold their data from this point on.
    load_tensors_hadamard();
    post_load_tensors();
    return true;
}

// ---------------------------------------------------------------------------
// Precision policy
// ---------------------------------------------------------------------------

void rodiv_prec_policy::load(rodiv_model_loader & loader, rodiv_model & model) {
    // Reads two parallel arrays from the metadata, names and flags, and keeps the tensors whose
    // flag is false. Old results are dropped first, so a model without these keys ends with an
    // empty policy.
    prec.clear();
    names.clear();
    const char * k_names = "general.tensor_extra.name";
    const char * k_flags = "general.tensor_extra.prec_a4";
    const int64_t kn = gguf_find_key(loader.metadata, k_names);
    if (kn < 0) {
        return;
    }
    std::vector<std::string> tnames;
    loader.get_arr(k_names, tnames, true);
    const int64_t kf = gguf_find_key(loader.metadata, k_flags);
    // The order of these tests matters: the type is asked for only after the key is found, and the
    // element type only once it is known to be an array.
    if (kf < 0 || gguf_get_kv_type(loader.metadata, kf) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(loader.metadata, kf) != GGUF_TYPE_BOOL) {
        throw std::runtime_error(format("%s must be a bool array", k_flags));
    }
    const size_t nf = gguf_get_arr_n(loader.metadata, kf);
    // Flags are matched to names by position, so a difference in length would attach them to the
    // wrong tensors.
    if (nf != tnames.size()) {
        throw std::runtime_error(
            format("%s tensor/value length mismatch (%zu vs %zu)", k_flags, tnames.size(), nf));
    }
    const bool * flags = static_cast<const bool *>(gguf_get_arr_data(loader.metadata, kf));
    for (size_t i = 0; i < nf; ++i) {
        // A false flag is what puts a name in the set. With names a, b, c and flags true, false,
        // true, just b is recorded.
        if (!flags[i]) {
            names.insert(tnames[i]);
        }
    }
    // Names become tensor pointers, which makes the lookup in apply cheap. A listed name that this
    // model has no tensor for is ignored.
    for (const auto & [n, t] : model.tensor_map) {
        if (names.count(n)) {
            prec[t] = 30;
        }
    }
}

// Looks a graph node up by its first source, which is where the weight is expected. Nodes without
// sources or with an unlisted first source are left unchanged.
void rodiv_prec_policy::apply(dade_tensor * node) const {
    if (!node->src[0]) {
        return;
    }
    auto it = prec.find(node->src[0]);
    if (it != prec.end()) {
        // The weight at index 0 selects the rule, but the precision is set for the source at index
        // 1, the other operand.
        dade_prec_set_src(node, dade_prec(it->second), 1);
    }
}
