// Stage creation: validate the request, load the model's layer range, create
// the inference context and return the ready stage, or null with the
// last-error text set and nothing left behind.
//
// The six public entry points check their own arguments and call one
// builder with the variant's values. Features whose runtimes come later
// (expert windows, per-layer-embedding parts) pass every check of their own
// first and are then refused as not available in this build. An attention
// profile's runtime is built right before the context, which calls it as
// its attention hook. The n-gram tables of
// hy_v4_flash are mounted from the same part list; any later failure
// clears them with the stage.

#include "dade-cpu.h"
#include "rodiv-context.h"
#include "lsa/runtime.h"
#include "models/qwen4exp-ple.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cells.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kMaxSeats = 256;

// What the seat state needs of the attention-profile runtime.
const lsa_state_ops kLsaStateOps = {
    [](const zorv_lsa::Runtime & rt, uint32_t seat) { return rt.serialized_bytes(seat); },
    [](const zorv_lsa::Runtime & rt) { return rt.state_bytes_per_token(); },
    [](const zorv_lsa::Runtime & rt, rodiv_io_write_i & io, uint32_t seat, uint32_t positions) {
        rt.write_state(io, seat, positions);
    },
    [](zorv_lsa::Runtime & rt, rodiv_io_read_i & io, uint64_t bytes, uint32_t seat, uint32_t positions) {
        rt.read_state(io, bytes, seat, positions);
    },
    [](zorv_lsa::Runtime & rt, uint32_t seat) { rt.reset(seat); },
};

struct create_args {
    const dudavo_params *     params         = nullptr;
    const dudavo_mtp_params * mtp            = nullptr;
    int                       expert_window  = 0;
    int                       n_ubatch       = 0;
    int                       extra_bufts    = -1;
    int                       lookahead_k    = 0;
    int                       lookahead_mode = 0;
    int                       n_cpu_moe      = 0;
    int                       n_seq_max      = 1;
    const dudavo_lsa_params * lsa            = nullptr;
};

bool backends_initialised = false;

int elapsed_ms(std::chrono::steady_clock::time_point t0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return ms > INT_MAX ? INT_MAX : (int) ms;
}

dudavo_context * fail(const std::string & text) {
    set_error(text);
    return nullptr;
}

// Owns a half-built stage; destroys it unless released.
struct stage_holder {
    dudavo_context * s = nullptr;
    ~stage_holder() { dudavo_destroy(s); }
    dudavo_context * release() {
        dudavo_context * r = s;
        s                  = nullptr;
        return r;
    }
};

bool is_inkling2(const rodiv_model * m) {
    return m->arch == LLM_ARCH_INKLING2 || m->arch == LLM_ARCH_INKLING2_LOOP;
}

// Keeps the error lines that the language-model core and the tensor library
// log while a model loads, so that a failed load is answered with its reason
// and not only on standard error. Every line still reaches the sink that was
// installed before. The state is the process's (one creation runs at a
// time) and the sink reads it under a lock, so a line another thread logs
// while the sinks are switched reaches a valid sink.
class load_errors {
  public:
    load_errors() {
        std::lock_guard<std::mutex> lock(mu);
        rodiv_log_get(&prev_cb, &prev_ud);
        lines.clear();
        capturing = true;
        rodiv_log_set(&on_log, nullptr);
    }
    ~load_errors() {
        dade_log_callback cb = nullptr;
        void *            ud = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu);
            capturing = false;
            cb        = prev_cb;
            ud        = prev_ud;
        }
        rodiv_log_set(cb, ud);
    }
    load_errors(const load_errors &)             = delete;
    load_errors & operator=(const load_errors &) = delete;

    // The kept lines joined by "; ", without the load entry's closing line
    // and with its "error loading model: " lead-in dropped: a few lines of
    // bounded length, however much a hostile file makes the loader say.
    static std::string reason() {
        static const std::string lead_in   = "rodiv_model_load: error loading model: ";
        static const std::string closing   = "rodiv_model_load_from_file_impl: failed to load model";
        constexpr size_t         kMaxLines = 4, kMaxLineBytes = 512;
        std::lock_guard<std::mutex> lock(mu);
        std::string                 out;
        size_t                      n = 0;
        for (std::string line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
                line.pop_back();
            }
            if (line.compare(0, lead_in.size(), lead_in) == 0) {
                line.erase(0, lead_in.size());
            }
            if (line.empty() || line == closing) {
                continue;
            }
            if (n++ == kMaxLines) {
                out += "; ...";
                break;
            }
            if (line.size() > kMaxLineBytes) {
                line = line.substr(0, kMaxLineBytes) + "...";
            }
            out += (out.empty() ? "" : "; ") + line;
        }
        return out;
    }

  private:
    static void on_log(dade_log_level level, const char * text, void *) {
        dade_log_callback cb = nullptr;
        void *            ud = nullptr;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (capturing && level == DADE_LOG_LEVEL_ERROR && text && lines.size() <= 16) {
                lines.emplace_back(text);
            }
            cb = prev_cb;
            ud = prev_ud;
        }
        (cb ? cb : rodiv_log_callback_default)(level, text, ud);
    }

    static inline std::mutex               mu;
    static inline bool                     capturing = false;
    static inline std::vector<std::string> lines;
    static inline dade_log_callback        prev_cb = nullptr;
    static inline void *                   prev_ud = nullptr;
};

// The least memory the cache of a context with these parameters takes: the
// cell records and the K and V rows of every attention layer of the stage
// whose cache spans all cells. Sliding-window layers may keep fewer cells
// and are left out (a hot window caps every layer at its size), so the
// figure never exceeds what the context would allocate.
uint64_t cache_bytes_at_least(const rodiv_model * model, const rodiv_context_params & cp, int layer_start,
                              int layer_end) {
    if (llm_arch_is_recurrent(model->arch)) {
        return 0;
    }
    const rodiv_hparams & hp  = model->hparams;
    const bool            hot = cp.kv_hot_window > 0 && (uint32_t) cp.kv_hot_window < cp.n_ctx;
    const uint64_t        n   = hot ? (uint64_t) cp.kv_hot_window : (uint64_t) cp.n_ctx;
    uint64_t              row = rodiv_kv_cells::cell_bytes;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        const int pos = model->stage_exec_pos((int) il);
        if (pos < layer_start || pos >= layer_end || !hp.has_kv(il) || hp.is_recr(il) || (hp.is_swa(il) && !hot)) {
            continue;
        }
        row += dade_row_size(cp.type_k, hp.n_embd_k_gqa(il));
        if (!hp.is_mla()) {
            row += dade_row_size(cp.type_v, hp.n_embd_v_gqa(il));
        }
    }
    return n * row;
}

bool same_file(const char * a, const char * b) {
    struct stat sa, sb;
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return strcmp(a, b) == 0;
}

bool finish_drafter(dudavo_context * s, int n_draft_max);

// A draft model of its own: the file at path in a context of its own bound
// to the seat's, which captures the inputs of the layers the draft reads. A
// block drafter's follow-up injects the evaluated positions' features and a
// draft is one block; it keeps no hidden row (the history rows are one zero
// each). A chain drafter's follow-up fuses the features into its rows (its
// encoding) and pairs each token with the row before, as a NextN drafter
// pairs them with the model's rows.
bool create_model_drafter(dudavo_context * s, const rodiv_context_params & main, const char * path, int n_draft_max) {
    s->mtp_model = rodiv_model_load_from_file(path, rodiv_model_default_params());
    if (!s->mtp_model) {
        set_error(std::string("dudavo_create_mtp: cannot load the draft model: ") + path);
        return false;
    }
    s->mtp_chain = rodiv_model_dflash_variant(s->mtp_model) < 0;
    if (s->mtp_chain && !rodiv_model_has_encoder(s->mtp_model)) {
        set_error(std::string("dudavo_create_mtp: the draft model is neither a block drafter nor a chain drafter: ") +
                  path);
        return false;
    }
    if (rodiv_vocab_n_tokens(rodiv_model_get_vocab(s->mtp_model)) != s->vocab_size) {
        set_error("dudavo_create_mtp: the draft model's vocabulary of " +
                  std::to_string(rodiv_vocab_n_tokens(rodiv_model_get_vocab(s->mtp_model))) +
                  " tokens is not the model's " + std::to_string(s->vocab_size));
        return false;
    }
    const int32_t * ids = rodiv_model_target_layer_ids(s->mtp_model);
    s->mtp_feature_layers.assign(ids, ids + rodiv_model_target_layer_ids_n(s->mtp_model));
    for (int32_t il : s->mtp_feature_layers) {
        // a layer's input, or with n_layer the final norm's
        if (il < 0 || il > s->n_layer) {
            set_error("dudavo_create_mtp: the draft reads layer " + std::to_string(il) + " of a model of " +
                      std::to_string(s->n_layer) + " layers");
            return false;
        }
        rodiv_set_embeddings_layer_inp(s->ctx, uint32_t(il), true);
    }
    s->mtp_feature_width = int(s->mtp_feature_layers.size()) * rodiv_model_n_embd(s->model);
    rodiv_context_params dp = main;
    dp.n_rs_seq             = 0;
    dp.embeddings           = false;
    dp.ctx_other            = s->ctx;
    dp.n_seq_max            = 1;
    dp.stage_layer_range    = rodiv_context_default_params().stage_layer_range;
    dp.is_last_stage        = true;
    s->mtp_ctx              = rodiv_init_from_model(s->mtp_model, dp);
    if (!s->mtp_ctx) {
        set_error("dudavo_create_mtp: failed to create the draft model's context");
        return false;
    }
    s->mtp_bytes     = (int64_t) context_bytes(s->mtp_ctx, false);
    s->mtp_row_width = s->mtp_chain ? rodiv_model_n_embd(s->mtp_model) : 1;
    if (s->mtp_chain) {
        rodiv_set_embeddings_nextn(s->mtp_ctx, true, false);
    }
    return finish_drafter(s, n_draft_max);
}

// The drafter: a second context over the model's NextN block that reads
// the main context's cache, fed the main context's next-token rows. Over
// max_stage_bytes (when above 0) of unmapped memory with the drafter, the
// stage goes on without it and says why.
bool create_drafter(dudavo_context * s, const rodiv_context_params & main, int n_draft_max, int64_t max_stage_bytes) {
    rodiv_set_embeddings_nextn(s->ctx, true, false);
    rodiv_context_params dp       = main;
    dp.ctx_type                   = RODIV_CONTEXT_TYPE_MTP;
    dp.n_rs_seq                   = 0;
    dp.n_outputs_max              = 1;
    dp.embeddings                 = false;
    dp.ctx_other                  = s->ctx;
    dp.stage_layer_range          = rodiv_context_default_params().stage_layer_range;
    dp.is_last_stage              = true;
    s->mtp_ctx                    = rodiv_init_from_model(s->model, dp);
    if (!s->mtp_ctx) {
        set_error("dudavo_create_mtp: failed to create the MTP context");
        return false;
    }
    // the drafter's own buffers (its cache and compute buffers, no
    // weights) and the recurrent rollback copies its depth adds per seat
    uint64_t fixed = 0, per_token = 0, cells = 0;
    dudavo_state_size_model(s, &fixed, &per_token, &cells);
    const uint64_t own = context_bytes(s->mtp_ctx, false);
    s->mtp_bytes       = (int64_t) own + (int64_t) fixed * n_draft_max;
    const uint64_t mapped = mapped_model_bytes(s->ctx);
    const uint64_t total  = context_bytes(s->ctx, true) + own - mapped;
    if (max_stage_bytes > 0 && total > (uint64_t) max_stage_bytes) {
        rodiv_free(s->mtp_ctx);
        s->mtp_ctx = nullptr;
        rodiv_set_embeddings_nextn(s->ctx, false, false);
        const auto mib     = [](uint64_t b) { return std::to_string(b >> 20); };
        s->mtp_unavailable = "mtp_headroom: the stage holds " + mib(total) + " MiB with the drafter (" +
                             mib((uint64_t) s->mtp_bytes) + " MiB of it the drafter's; " + mib(mapped) +
                             " MiB of mapped weights not counted), over the " + mib((uint64_t) max_stage_bytes) +
                             " MiB free past the reserve";
        return true;
    }
    rodiv_set_embeddings_nextn(s->mtp_ctx, true, true);
    return finish_drafter(s, n_draft_max);
}

// The drafter's batch and thread pool, and the drafter in step.
bool finish_drafter(dudavo_context * s, int n_draft_max) {
    // one batch for every follow-up and draft step: a batch sized for the
    // context is large, and allocating it per step costs more than the step
    s->mtp_batch = rodiv_batch_ext_init(s->mtp_ctx);
    if (!s->mtp_batch) {
        set_error("dudavo_create_mtp: failed to create the MTP context's batch");
        return false;
    }
    // One pool for the seat's context and the drafter: a drafting step
    // passes between the two contexts five times, and with a pool each, the
    // threads of the one that just finished spin for their next graph while
    // the other's compute, two threads to every processor.
    dade_threadpool_params tpp = dade_threadpool_params_default((int) rodiv_n_threads(s->ctx));
    s->mtp_pool                = dade_threadpool_new(&tpp);
    if (s->mtp_pool) {
        rodiv_attach_threadpool(s->ctx, s->mtp_pool, nullptr);
        rodiv_attach_threadpool(s->mtp_ctx, s->mtp_pool, nullptr);
    }
    s->mtp_draft_max = n_draft_max;
    s->mtp_hidden.assign((size_t) s->mtp_row_width, 0.0f);
    mtp_reset(s);
    return true;
}

dudavo_context * create_stage(const create_args & a) {
    const dudavo_params * p = a.params;
    // Validation: nothing is built yet.
    if (!p || !p->model_path || !*p->model_path) {
        return fail("dudavo_create: model_path is required");
    }
    if (a.n_seq_max < 1 || a.n_seq_max > kMaxSeats) {
        return fail("dudavo_create: n_seq_max must be from 1 to " + std::to_string(kMaxSeats));
    }
    if (a.n_seq_max >= 2 && (a.mtp || a.expert_window >= 1)) {
        return fail("dudavo_create_seats: an MTP drafter or an expert window keeps one sequence's state");
    }
    if (a.n_cpu_moe < 0 || a.n_cpu_moe > 4095) {
        return fail("dudavo_create: n_cpu_moe must be from 0 to 4095");
    }
    if (a.n_cpu_moe != 0 && a.expert_window >= 1) {
        return fail("dudavo_create: n_cpu_moe and an expert window cannot be combined");
    }
    if (a.mtp && a.expert_window >= 1) {
        return fail("dudavo_create: expert window and an MTP drafter cannot share a model; the drafter is a second "
                    "context on the same slot tensors");
    }
    if (a.expert_window >= 1 && gguf_has_latent_moe(p->model_path)) {
        return fail("dudavo_create: an expert window (LES) cannot serve a latent grouped-MoE model "
                    "(<arch>.expert_latent_length); the latent graph bypasses build_moe_ffn, where the window maps "
                    "expert ids to slots");
    }
    std::string mtp_unavailable;
    // a draft model of its own (not a NextN block of the model's files)
    const bool block_draft = a.mtp && a.mtp->mtp_path && gguf_is_feature_draft(a.mtp->mtp_path);
    if (a.mtp) {
        const dudavo_mtp_params * m = a.mtp;
        if (!m->mtp_path || !*m->mtp_path || m->n_draft_max < 1) {
            return fail("dudavo_create_mtp: mtp_path and n_draft_max >= 1 are required");
        }
        const bool merged_whole = p->n_merge_paths >= 1 && p->is_first_stage && p->is_last_stage;
        const bool last_run     = p->is_last_stage && !p->is_first_stage;
        if (block_draft && !(p->is_first_stage && p->is_last_stage)) {
            return fail("dudavo_create_mtp: a draft model of its own drafts for a whole-model stage");
        }
        if (!block_draft && !merged_whole && !last_run) {
            return fail("dudavo_create_mtp: MTP drafting needs a merged whole-model stage or the last run of a split");
        }
        if (last_run) {
            std::string arch;
            bool        has_embd = false;
            if (!gguf_header_facts(m->mtp_path, "token_embd.weight", arch, has_embd)) {
                return fail(std::string("dudavo_create_mtp: cannot read the MTP shard header: ") + m->mtp_path);
            }
            if (arch != "hy_v4_flash") {
                mtp_unavailable = "mtp_last_run_unsupported: only hy_v4_flash drafts from the last run of a split, "
                                  "this is '" + arch + "'";
            } else if (!has_embd) {
                mtp_unavailable = "mtp_sidecar_without_embeddings: the sidecar has no token_embd.weight, which a "
                                  "stage that does not hold the first layers needs to embed the sampled token "
                                  "(export the sidecar with the token embeddings)";
            } else if (!gguf_has_vocab(m->mtp_path)) {
                mtp_unavailable = "mtp_sidecar_without_vocabulary: a last-run drafter leads the load with a sidecar "
                                  "that carries the vocabulary";
            } else if (a.n_cpu_moe != 0) {
                mtp_unavailable = "mtp_last_run_unsupported: nCpuMoe with a last-run drafter is not built";
            } else if (p->layer_start <= 0) {
                mtp_unavailable = "mtp_last_run_unsupported: a last run that starts at layer 0 is a whole model, not "
                                  "a split";
            }
        }
    }
    // A layer end past the blocks the file declares means the last layer. It
    // is settled before anything reads the range, so that the model is never
    // asked for layers the file does not declare; a header that cannot be
    // read leaves the range alone and the load reports the file.
    dudavo_params clamped  = *p;
    uint32_t      n_blocks = 0;
    if (clamped.layer_end > 0 && gguf_block_count(p->model_path, n_blocks) && n_blocks > 0 &&
        (uint32_t) clamped.layer_end > n_blocks) {
        clamped.layer_end = 0;
    }
    p = &clamped;

    std::vector<int> cpu_moe_layers;
    if (a.n_cpu_moe != 0) {
        std::string error;
        if (!context_moe_layers(p, a.mtp, a.n_cpu_moe, cpu_moe_layers, error)) {
            return fail(error);
        }
    }
    const bool drafter = a.mtp && mtp_unavailable.empty();
    // Building.
    if (!backends_initialised) {
        rodiv_backend_init();
        backends_initialised = true;
    }
    stage_holder h;
    h.s = new (std::nothrow) dudavo_context();
    if (!h.s) {
        return fail("dudavo_create: out of memory");
    }
    dudavo_context * s = h.s;
    s->seats.assign((size_t) a.n_seq_max, dudavo_context::seat());
    s->layer_start     = p->layer_start;
    s->layer_end       = p->layer_end;
    s->is_first_stage  = p->is_first_stage;
    s->is_last_stage   = p->is_last_stage;
    s->n_cpu_moe       = a.n_cpu_moe;
    s->cpu_moe_layers  = cpu_moe_layers;
    s->mtp_unavailable = mtp_unavailable;
    if (s->layer_end > 0 && s->layer_end <= s->layer_start) {
        s->is_last_stage = 1;
    }

    rodiv_model_params mp = rodiv_model_default_params();
    s->n_gpu_layers = p->n_gpu_layers >= 0 ? p->n_gpu_layers : (p->use_gpu ? 999 : 0);
    mp.n_gpu_layers = s->n_gpu_layers;

    std::vector<float> split;
    const std::vector<float> & want = stage_process_tensor_split();
    if (!want.empty()) {
        const size_t max_dev = rodiv_max_devices();
        if (want.size() > max_dev) {
            return fail("dudavo_create: tensor_split has " + std::to_string(want.size()) +
                        " entries, this build serves at most " + std::to_string(max_dev) + " devices");
        }
        double sum = 0.0;
        for (float v : want) {
            if (!std::isfinite(v) || v < 0.0f) {
                return fail("dudavo_create: tensor_split entries must be finite and not negative");
            }
            sum += v;
        }
        if (sum == 0.0) {
            return fail("dudavo_create: tensor_split sums to 0");
        }
        split.assign(max_dev, 0.0f);
        std::copy(want.begin(), want.end(), split.begin());
        mp.tensor_split = split.data();
        s->tensor_split = want;
    }

    mp.load_mode = RODIV_LOAD_MODE_MMAP;
    std::vector<std::string>                      override_patterns;
    std::vector<rodiv_model_tensor_buft_override> buft_overrides;
    if (a.n_cpu_moe > 0) {
        mp.load_mode = RODIV_LOAD_MODE_NONE;
        for (int l : cpu_moe_layers) {
            override_patterns.push_back("blk\\." + std::to_string(l) + "\\.ffn_(up|down|gate|gate_up)_(ch|)exps");
        }
        for (const std::string & pat : override_patterns) {
            buft_overrides.push_back({ pat.c_str(), dade_backend_cpu_buffer_type() });
        }
        buft_overrides.push_back({ nullptr, nullptr });
        mp.tensor_buft_overrides = buft_overrides.data();
    }

    mp.layer_start    = p->layer_start;
    mp.layer_end      = p->layer_end;
    mp.is_first_stage = p->is_first_stage != 0;
    mp.is_last_stage  = s->is_last_stage != 0;
    mp.expert_window  = a.expert_window > 0 ? a.expert_window : 0;
    mp.lookahead_k    = a.lookahead_k > 0 ? a.lookahead_k : 0;
    mp.lookahead_mode = a.lookahead_k > 0 ? a.lookahead_mode : 0;
    if (a.lookahead_k > 0 && a.expert_window < 1) {
        return fail("dudavo_create: lookahead needs an expert window");
    }
    if (a.extra_bufts == 0 || a.extra_bufts == 1) {
        mp.use_extra_bufts = a.extra_bufts == 1;
    }

    std::vector<const char *> files;
    if (p->n_merge_paths > 0) {
        if (!p->merge_paths) {
            return fail("dudavo_create: n_merge_paths > 0 but merge_paths is null");
        }
        files.push_back(p->model_path);
        for (int i = 0; i < p->n_merge_paths; ++i) {
            if (!p->merge_paths[i] || !*p->merge_paths[i]) {
                return fail("dudavo_create: merge_paths[" + std::to_string(i) + "] is empty");
            }
            files.push_back(p->merge_paths[i]);
        }
        mp.shard_set = true;
    }
    std::vector<rodiv_model_kv_override> mtp_overrides;
    if (drafter && !block_draft) {
        std::string why;
        if (!mtp_sidecar_overrides(a.mtp->mtp_path, mtp_overrides, why)) {
            return fail("dudavo_create_mtp: " + why + ": " + a.mtp->mtp_path);
        }
        if (files.empty()) {
            files.push_back(p->model_path);
        }
        // A drafter path that names one of the model's own files is that
        // file's NextN block: listing it twice would load its tensors twice.
        if (std::none_of(files.begin(), files.end(), [&](const char * f) { return same_file(f, a.mtp->mtp_path); })) {
            if (gguf_has_vocab(a.mtp->mtp_path)) {
                files.insert(files.begin(), a.mtp->mtp_path);
            } else {
                files.push_back(a.mtp->mtp_path);
            }
        }
        mp.shard_set    = true;
        mp.kv_overrides = mtp_overrides.data();
        mp.load_nextn   = true;
        mp.layer_end    = 0;
        if (p->is_first_stage) {
            mp.layer_start = 0;
        }
    }

    const auto t_load = std::chrono::steady_clock::now();
    std::string load_reason;
    {
        load_errors errors;
        s->model = files.empty() ? rodiv_model_load_from_file(p->model_path, mp)
                                 : rodiv_model_load_from_splits(files.data(), files.size(), mp);
        if (!s->model) {
            load_reason = load_errors::reason();
        }
    }
    s->model_load_ms = elapsed_ms(t_load);
    if (!s->model) {
        return fail(std::string("dudavo_create: failed to load GGUF: ") + p->model_path +
                    (load_reason.empty() ? "" : ": " + load_reason));
    }
    // A class that runs every layer whatever range it is given (the Mamba
    // classes, qwen3next) would evaluate the whole model in each stage of a
    // split: only a first stage over every layer is served.
    if (auto * base = dynamic_cast<rodiv_model_base *>(s->model); base && base->stage_uses_weights(0, 0, 0)) {
        try {
            base->require_whole_stage();
        } catch (const std::exception & e) {
            return fail(std::string("dudavo_create: ") + e.what());
        }
    }

    // The n-gram tables (hy_v4_flash): the parts mounted, the stage checked
    // for every head its Engram layers read.
    if (!engram_setup(s, p->ple_paths, p->n_ple_paths, stage_process_engram_mode())) {
        return nullptr;
    }
    if (p->n_ple_paths > 0 && s->engram_ngram == 0) {
        if (!p->ple_paths) {
            return fail("dudavo_create: n_ple_paths > 0 but ple_paths is null");
        }
        for (int i = 0; i < p->n_ple_paths; ++i) {
            if (!p->ple_paths[i] || !*p->ple_paths[i]) {
                return fail("dudavo_create: ple_paths[" + std::to_string(i) + "] is empty");
            }
        }
        if (s->model->arch != LLM_ARCH_QWEN4EXP) {
            return fail(std::string("dudavo_create: plePaths are the part files of qwen4exp and hy_v4_flash models, "
                                    "not of ") +
                        llm_arch_name(s->model->arch));
        }
        // the per-layer embedding table of a qwen4exp split
        if (rodiv_qwen4exp_set_ple_paths(s->model, p->ple_paths, p->n_ple_paths) != 0) {
            const char * e = rodiv_qwen4exp_ple_error();
            rodiv_qwen4exp_clear_ple(s->model);
            return fail(std::string("dudavo_create: ") + (e && *e ? e : "PLE parts could not be mounted"));
        }
    }
    if (rodiv_qwen4exp_ple_unsourced(s->model)) {
        return fail("dudavo_create: this qwen4exp stage applies a PLE block but has neither the model's own table "
                    "nor mounted PLE parts (plePaths)");
    }
    if (const char * e = rodiv_qwen4exp_latent_group_error(s->model)) {
        return fail(std::string("dudavo_create: ") + e);
    }
    if (a.n_cpu_moe > 0 && s->model->arch == LLM_ARCH_INKLING2_LOOP) {
        return fail("dudavo_create: n_cpu_moe is not supported on inkling2_loop (stored layers are not execution "
                    "positions)");
    }

    // the width of the hidden rows a stage hands on, or for a last stage
    // (which hands on logits) of those it takes: an embedding projection
    // (qwen35's cls.output) sets the output width but not the input's
    s->hidden_size    = s->is_last_stage && !s->is_first_stage ? rodiv_model_n_embd_inp(s->model)
                                                               : rodiv_model_n_embd_out(s->model);
    // the drafter is fed NextN rows, which stay at the hidden width when an
    // embedding projection widens the rows the stage hands out
    s->mtp_row_width  = (int) s->model->hparams.n_embd_nextn();
    s->n_layer        = rodiv_model_n_layer(s->model);
    s->n_pos_per_embd = (int) s->model->hparams.n_pos_per_embd();
    s->vocab_size     = rodiv_vocab_n_tokens(rodiv_model_get_vocab(s->model));
    if (s->vocab_size < 0) {
        s->vocab_size = 0;
    }

    if (s->layer_end < 1 || s->layer_end > s->n_layer) {
        s->layer_end = s->n_layer;
    }
    if (s->layer_start < 0) {
        s->layer_start = 0;
    }
    if (s->layer_start >= s->layer_end) {
        if (!s->is_last_stage) {
            return fail("dudavo_create: empty layer range after clamp requires is_last_stage (head-only "
                        "norm+lm_head)");
        }
        s->is_last_stage = 1;
    }

    // the decision model reads per-token decision orders, which no frame
    // member carries: the library's batches are its road
    if (s->model->arch == LLM_ARCH_VUDO) {
        return fail("vudo: decision orders are not carried by frames");
    }
    // likewise vllm-decision2's; and T5's prompts go through an encode,
    // which no request makes
    if (s->model->arch == LLM_ARCH_VLLM_DECISION2) {
        return fail("vllm-decision2: decision orders are not carried by frames");
    }
    if (s->model->arch == LLM_ARCH_T5 || s->model->arch == LLM_ARCH_T5ENCODER) {
        return fail(s->model->arch_name() + ": an encoder's prompt is not carried by frames (the library's "
                    "rodiv_encode is its road)");
    }
    rodiv_context_params cp = rodiv_context_default_params();
    s->n_ctx                = p->n_ctx < 1 ? 2048 : p->n_ctx;
    // hy_v4's hop tail carries key positions exactly only up to 1,048,575
    const bool part_of_split = s->layer_start > 0 || s->layer_end < s->n_layer || !s->is_last_stage;
    if (s->model->arch == LLM_ARCH_HY_V4 && s->model->hparams.indexer_top_k != 0 && part_of_split &&
        s->n_ctx > 1048576) {
        return fail("dudavo_create: nCtx " + std::to_string(s->n_ctx) +
                    " is above 1048576, the positions a split hy_v4 stage with the indexer hands on exactly");
    }
    cp.n_ctx                = (uint32_t) s->n_ctx;
    cp.n_threads            = p->n_threads < 2 ? 1 : p->n_threads;
    cp.n_threads_batch      = cp.n_threads;
    int ubatch              = a.n_ubatch >= 1 ? a.n_ubatch : 0;
    if (ubatch == 0 && is_inkling2(s->model)) {
        ubatch = inkling2_micro_batch(s->n_ctx);
    }
    if (ubatch > 0) {
        cp.n_ubatch = (uint32_t) ubatch;
        if (cp.n_batch < cp.n_ubatch) {
            cp.n_batch = cp.n_ubatch;
        }
    }
    cp.embeddings                   = !s->is_last_stage;
    cp.pooling_type                 = 0;
    cp.stage_layer_range.il_start   = s->layer_start;
    cp.stage_layer_range.il_end     = s->layer_end;
    cp.is_last_stage                = s->is_last_stage != 0;
    cp.kv_hot_window                = p->kv_hot_window > 0 ? p->kv_hot_window : 0;
    s->kv_hot_window                = cp.kv_hot_window;
    if (p->flash_attn_type == 0 || p->flash_attn_type == 1) {
        cp.flash_attn_type = p->flash_attn_type;
    }
    if (p->type_k >= 0) {
        cp.type_k = (dade_type) p->type_k;
    }
    if (p->type_v >= 0) {
        cp.type_v = (dade_type) p->type_v;
    }
    s->type_k          = cp.type_k;
    s->type_v          = cp.type_v;
    s->flash_attn_type = cp.flash_attn_type;
    if (drafter) {
        cp.n_rs_seq = (uint32_t) a.mtp->n_draft_max;
    }
    if (is_inkling2(s->model)) {
        cp.n_rs_seq = inkling2_rollback_depth(cp.n_rs_seq, (int) cp.n_ubatch);
    }
    if (a.n_seq_max >= 2) {
        cp.n_seq_max  = (uint32_t) a.n_seq_max;
        cp.kv_unified = false;
    }

    if (p->kv_hot_window > 0 && is_inkling2(s->model)) {
        return fail("stage_feature_unsupported:kv_hot_window: inkling2 keeps its sliding-window layers in a "
                    "window-sized cache and its global layers in a full-context one; one hot window for every layer "
                    "is not that memory");
    }
    if (a.lsa) {
        if (p->kv_hot_window > 0 || p->flash_attn_type == 0) {
            return fail("stage_feature_unsupported:attention_profile: LSA requires full-history KV and flash "
                        "attention");
        }
        const uint32_t seat_context = (uint32_t) (s->n_ctx / a.n_seq_max);
        try {
            s->lsa = new zorv_lsa::Runtime(a.lsa->attention_profile_path, a.lsa->attention_profile_id,
                                           a.lsa->attention_model_fingerprint, a.lsa->attention_bundle_fingerprint,
                                           *s->model, (uint32_t) s->layer_start, (uint32_t) s->layer_end,
                                           seat_context, (uint32_t) a.n_seq_max, cp.type_k, cp.type_v);
        } catch (const std::exception & e) {
            return fail(std::string("stage_feature_unsupported:attention_profile: ") + e.what());
        }
        s->lsa_state            = &kLsaStateOps;
        cp.stage_attn           = &zorv_lsa::Runtime::attention;
        cp.stage_attn_user_data = s->lsa;
        cp.n_ubatch             = 1;
        cp.flash_attn_type      = 1;
        s->flash_attn_type      = 1;
    }

    // A context longer than the machine can hold would be refused only after
    // its cells were allocated and cleared.
    size_t physical = 0;
    dade_cpu_get_memory(nullptr, &physical);
    const uint64_t cache = cache_bytes_at_least(s->model, cp, s->layer_start, s->layer_end);
    if (physical > 0 && cache > physical) {
        return fail("dudavo_create: nCtx " + std::to_string(s->n_ctx) + " needs at least " +
                    std::to_string(cache >> 20) + " MiB of KV cache, more than the " + std::to_string(physical >> 20) +
                    " MiB of physical memory");
    }

    const auto  t_ctx = std::chrono::steady_clock::now();
    std::string ctx_reason;
    {
        // the core logs why a context cannot be made (a context longer than
        // a learned position table, a cache type the model refuses): the
        // reply carries it
        load_errors errors;
        s->ctx = rodiv_init_from_model(s->model, cp);
        if (!s->ctx) {
            ctx_reason = load_errors::reason();
        }
    }
    s->context_init_ms = elapsed_ms(t_ctx);
    if (!s->ctx) {
        return fail("dudavo_create: failed to create rodiv_context" + (ctx_reason.empty() ? "" : ": " + ctx_reason));
    }
    measure_placement(s);
    if (a.n_seq_max > 1) {
        s->exact_math_backends = enable_seated_exact_math(s->ctx);
        fprintf(stderr, "dudavo: %d seats, exact-match backend rules on for %d backend(s)\n", a.n_seq_max,
                s->exact_math_backends);
    }
    if (drafter && block_draft && !create_model_drafter(s, cp, a.mtp->mtp_path, a.mtp->n_draft_max)) {
        return nullptr;
    }
    if (drafter && !block_draft && !create_drafter(s, cp, a.mtp->n_draft_max, a.mtp->mtp_max_stage_bytes)) {
        return nullptr;
    }
    if (a.n_cpu_moe > 0) {
        fprintf(stderr, "dudavo: nCpuMoe %d using n_threads %u (offloaded expert matmuls run on this pool)\n",
                a.n_cpu_moe, (unsigned) rodiv_n_threads(s->ctx));
    }
    return h.release();
}

} // namespace

int inkling2_micro_batch(int n_ctx) {
    if (n_ctx <= 8192) {
        return 512;
    }
    if (n_ctx <= 16384) {
        return 256;
    }
    if (n_ctx <= 32768) {
        return 128;
    }
    if (n_ctx <= 65536) {
        return 64;
    }
    if (n_ctx <= 131072) {
        return 32;
    }
    return 16;
}

uint32_t inkling2_rollback_depth(uint32_t depth, int ubatch) {
    int          window = 8;
    const char * v      = getenv("DUDAVO_INKLING2_REWIND_WINDOW");
    if (v) {
        const long w = strtol(v, nullptr, 10);
        window       = w < 1 ? 0 : (w > INT_MAX ? INT_MAX : (int) w);
    }
    const int want = std::max(0, std::min(ubatch - 2, window));
    return std::max<uint32_t>(depth, (uint32_t) want);
}

extern "C" {

dudavo_context * dudavo_create(const dudavo_params * params) {
    create_args a;
    a.params = params;
    return create_stage(a);
}

dudavo_context * dudavo_create_windowed(const dudavo_params * params, int expert_window, int n_ubatch,
                                        int extra_bufts, int lookahead_k, int lookahead_mode) {
    if (expert_window < 0 || n_ubatch < 0 || lookahead_k < 0 || lookahead_mode < 0 || lookahead_mode > 2 ||
        extra_bufts < -1 || extra_bufts > 1) {
        return fail("dudavo_create_windowed: expert_window, n_ubatch and lookahead_k must be >= 0; extra_bufts is "
                    "-1, 0 or 1; lookahead_mode is 0, 1 or 2");
    }
    create_args a;
    a.params         = params;
    a.expert_window  = expert_window;
    a.n_ubatch       = n_ubatch;
    a.extra_bufts    = extra_bufts;
    a.lookahead_k    = lookahead_k;
    a.lookahead_mode = lookahead_mode;
    return create_stage(a);
}

dudavo_context * dudavo_create_mtp(const dudavo_params * params, const dudavo_mtp_params * mtp) {
    if (!mtp) {
        return fail("dudavo_create_mtp: mtp params are required");
    }
    create_args a;
    a.params    = params;
    a.mtp       = mtp;
    a.n_cpu_moe = mtp->n_cpu_moe < 0 ? 0 : mtp->n_cpu_moe;
    return create_stage(a);
}

dudavo_context * dudavo_create_cpu_moe(const dudavo_params * params, int n_cpu_moe, int n_ubatch, int extra_bufts) {
    if (n_cpu_moe < 1 || n_ubatch < 0 || extra_bufts < -1 || extra_bufts > 1) {
        return fail("dudavo_create_cpu_moe: n_cpu_moe must be >= 1; n_ubatch must be >= 0; extra_bufts is -1, 0 or "
                    "1");
    }
    create_args a;
    a.params      = params;
    a.n_cpu_moe   = n_cpu_moe;
    a.n_ubatch    = n_ubatch;
    a.extra_bufts = extra_bufts;
    return create_stage(a);
}

dudavo_context * dudavo_create_seats(const dudavo_params * params, int n_seq_max, int n_ubatch) {
    if (n_ubatch < 0) {
        return fail("dudavo_create_seats: n_ubatch must be >= 0");
    }
    create_args a;
    a.params    = params;
    a.n_seq_max = n_seq_max;
    a.n_ubatch  = n_ubatch;
    return create_stage(a);
}

dudavo_context * dudavo_create_lsa(const dudavo_params * params, const dudavo_lsa_params * lsa) {
    if (!lsa || lsa->version != 1 || !lsa->attention_profile_path || !lsa->attention_profile_id ||
        !lsa->attention_model_fingerprint || !lsa->attention_bundle_fingerprint) {
        return fail("stage_feature_unsupported:attention_profile: a complete v1 attention extension is required");
    }
    create_args a;
    a.params    = params;
    a.n_ubatch  = 1;
    a.n_cpu_moe = lsa->n_cpu_moe;
    a.n_seq_max = lsa->n_seq_max;
    a.lsa       = lsa;
    return create_stage(a);
}

} // extern "C"
