// Warm-up, placement measurement and the second-context probe.
//
// Placement is measured once at creation from graphs reserved for
// scheduling only: every node the scheduler put on a CPU device is counted
// and the first ones named in `cpu_ops`, so the host can see what would not
// run on its GPU. Warm-up runs throw-away passes on seat 0 so that the first
// real request does not pay first-use costs; whatever happens, it leaves
// no session active and seat 0's memory cleared.

#include "dade-backend-sched.h"
#include "dade-backend.h"
#include "dade.h"
#include "rodiv-context.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// Nodes of a scheduled graph are sorted by the backend the scheduler gave them, and the CPU ones
// are tallied on the shared dudavo_context. measure_placement feeds that walk a prefill graph and
// then a decode graph from the same scheduler. dudavo_warmup needs every seat inactive, then
// drives the ordinary begin, eval and reset calls on seat 0. The byte totals and the exact-math
// switch work on a bare rodiv_context, while dudavo_probe_second_context judges a creation attempt
// by its captured log. The warm-up and the probe report through a return code plus set_error text.
int count_cpu_nodes(dudavo_context * stage, dade_backend_sched_t sched, dade_cgraph * graph, int * gathers) {
    int count = 0;
    if (!graph) {
        return 0;
    }
    const int n = dade_graph_n_nodes(graph);
    for (int i = 0; i < n; ++i) {
        dade_tensor * node = dade_graph_node(graph, i);
        switch (node->op) {
            // These ops relabel or hold existing data without computing, so counting them would
            // overstate the work left on the CPU.
            case DADE_OP_RESHAPE:
            case DADE_OP_VIEW:
            case DADE_OP_PERMUTE:
            case DADE_OP_TRANSPOSE:
            case DADE_OP_NONE:
                continue;
            default:
                break;
        }
        dade_backend_t backend = dade_backend_sched_get_tensor_backend(sched, node);
        // A node with no assigned backend says nothing about placement and is left out.
        if (!backend) {
            continue;
        }
        dade_backend_dev_t dev = dade_backend_get_device(backend);
        if (!dev || dade_backend_dev_type(dev) != DADE_BACKEND_DEVICE_TYPE_CPU) {
            continue;
        }
        // Row lookups in the model's own embedding tables are tallied apart from other CPU work.
        // With a null gathers they are still kept out of the count.
        if (node->op == DADE_OP_GET_ROWS && stage->model &&
            ((stage->model->tok_embd && node->src[0] == stage->model->tok_embd) ||
             (stage->model->per_layer_tok_embd && node->src[0] == stage->model->per_layer_tok_embd))) {
            if (gathers) {
                ++*gathers;
            }
            continue;
        }
        // The profile's row selection and mask are host operations by
        // design; a part it meant for the GPU that landed here is a fallback.
        if (stage->lsa) {
            if (node->op == DADE_OP_CUSTOM &&
                (strcmp(node->name, "lsa_selected_rows") == 0 || strcmp(node->name, "lsa_attention_mask") == 0)) {
                continue;
            }
            // 8 is the length of the prefix. There is no continue here, so a fallback is also part
            // of count and cpu_ops.
            if (strncmp(node->name, "lsa_gpu_", 8) == 0) {
                ++stage->lsa_gpu_fallbacks;
            }
        }
        ++count;
        // A negative value means none recorded yet, so the first CPU op met, prefill before
        // decode, is the one that stays.
        if (stage->first_cpu_op < 0) {
            stage->first_cpu_op = (int) node->op;
        }
        // The length is tested before appending, so the entry that crosses 1023 characters is
        // written whole and later ones are dropped. Counting goes on regardless.
        if (stage->cpu_ops.size() <= 1023) {
            if (!stage->cpu_ops.empty()) {
                stage->cpu_ops += ",";
            }
            stage->cpu_ops += std::string(dade_op_desc(node)) + "(" + node->name + ")";
        }
    }
    return count;
}

// An early return leaves the stage's counters as they were, so a context without a scheduler is
// not reported as having zero CPU nodes.
void measure_placement(dudavo_context * stage) {
    rodiv_context * ctx = stage->ctx;
    if (!ctx || !ctx->get_sched()) {
        return;
    }
    // This stays null for a context without memory, and the reservations below then receive null.
    // Memory that cannot give a full context ends the measurement.
    rodiv_memory_context_ptr mctx;
    if (rodiv_memory_i * mem = ctx->get_memory()) {
        mctx = mem->init_full();
        if (!mctx) {
            return;
        }
    }
    // Both values are raised so that every sequence has at least one token: with 4 sequences and a
    // micro-batch of 1, n_ub becomes 4.
    const uint32_t n_seqs = std::max<uint32_t>(1, rodiv_n_seq_max(ctx));
    const uint32_t n_ub   = std::max<uint32_t>(n_seqs, ctx->n_ubatch());
    // count_cpu_nodes only increments these two, so without the reset a second measurement would
    // add to the first.
    stage->cpu_embedding_gathers = 0;
    stage->lsa_gpu_fallbacks     = 0;
    // Right after creation the context still holds the prefill graph it
    // reserved last: split again, it is counted without being built twice.
    dade_cgraph * prefill = ctx->resplit_reserved_graph(n_ub, n_seqs, n_ub);
    if (!prefill) {
        prefill = ctx->graph_reserve(n_ub, n_seqs, n_ub, mctx.get(), true);
    }
    // The walk asks the scheduler for its current assignment, so prefill must be counted before
    // the next reservation reuses that scheduler.
    if (prefill) {
        stage->cpu_nodes_prefill = count_cpu_nodes(stage, ctx->get_sched(), prefill, &stage->cpu_embedding_gathers);
    }
    // One token per sequence is the decode shape. The null gathers keeps embedding lookups from
    // being counted a second time.
    if (dade_cgraph * gf = ctx->graph_reserve(n_seqs, n_seqs, n_seqs, mctx.get(), true)) {
        stage->cpu_nodes_decode = count_cpu_nodes(stage, ctx->get_sched(), gf, nullptr);
    }
}

// A backend offers exact-match rules through its registry; one that names
// neither function has no such mode and is left as it is.
int enable_seated_exact_math(rodiv_context * ctx) {
    dade_backend_sched_t sched = ctx ? ctx->get_sched() : nullptr;
    if (!sched) {
        return 0;
    }
    using set_fn = void (*)(dade_backend_t, bool);
    using get_fn = bool (*)(dade_backend_t);
    int confirmed = 0;
    for (int i = 0; i < dade_backend_sched_get_n_backends(sched); ++i) {
        dade_backend_t     backend = dade_backend_sched_get_backend(sched, i);
        dade_backend_dev_t dev     = backend ? dade_backend_get_device(backend) : nullptr;
        dade_backend_reg_t reg     = dev ? dade_backend_dev_backend_reg(dev) : nullptr;
        if (!reg) {
            continue;
        }
        // Looking the functions up by name avoids a link dependency on the backend that provides
        // them.
        auto set = (set_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_vk_set_shape_invariant");
        auto get = (get_fn) dade_backend_reg_get_proc_address(reg, "dade_backend_vk_get_shape_invariant");
        if (set && get) {
            set(backend, true);
            // A backend adds to the result only if it reports the mode as on after being asked, so
            // the return value is what took effect, not what was requested.
            confirmed += get(backend) ? 1 : 0;
        }
    }
    return confirmed;
}

// Sums over buffer types. An entry with 100 model, 20 context and 5 compute bytes gives 25, or 125
// when with_model is set.
uint64_t context_bytes(rodiv_context * ctx, bool with_model) {
    uint64_t total = 0;
    for (const auto & [buft, bytes] : rodiv_get_memory_breakdown(ctx)) {
        total += bytes.context + bytes.compute + (with_model ? bytes.model : 0);
    }
    return total;
}

uint64_t mapped_model_bytes(rodiv_context * ctx) {
    static const std::string mapped = "_Mapped";
    uint64_t                 total  = 0;
    for (const auto & [buft, bytes] : rodiv_get_memory_breakdown(ctx)) {
        const std::string name = buft ? dade_backend_buft_name(buft) : "";
        // The size test comes first because the subtraction is unsigned and would wrap for a name
        // shorter than the suffix.
        if (name.size() >= mapped.size() && name.compare(name.size() - mapped.size(), mapped.size(), mapped) == 0) {
            total += bytes.model;
        }
    }
    return total;
}

namespace {

// Runs the passes back to back in one session. Running out of budget counts as success, and the
// passes not reached keep the -1 the caller filled in.
int warm_up_passes(dudavo_context * stage, const int32_t * batch_sizes, const int32_t * keep, int32_t n_passes,
                   int32_t budget_ms, int32_t * pass_ms, std::chrono::steady_clock::time_point t0,
                   std::string & error) {
    // Width of one output row: logits on the last stage, hidden values on the others.
    const int32_t W   = stage->is_last_stage ? stage->vocab_size : stage->hidden_size;
    int32_t       pos = 0;
    for (int32_t i = 0; i < n_passes; ++i) {
        const double since =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The budget is tested between passes, so a started pass always finishes: with 100 ms and
        // passes of 60 ms, two run and the third is skipped at 120. Zero runs none, and a negative
        // budget sets no limit.
        if (budget_ms >= 0 && since >= (double) budget_ms) {
            return DUDAVO_OK;
        }
        const int32_t n = batch_sizes[i];
        if (keep && keep[i] != -1 && dudavo_set_next_logits_to_keep(stage, keep[i]) != DUDAVO_OK) {
            error = dudavo_get_error();
            return DUDAVO_ERR_INVALID;
        }
        // On the last stage 8 tokens with keep 1 need 1 row. A keep of 0 or -1, one above n, or a
        // stage that is not last needs all n rows.
        const int32_t rows = keep && keep[i] > 0 && stage->is_last_stage && n >= keep[i] ? keep[i] : n;
        std::vector<float>   out((size_t) rows * (size_t) W);
        std::vector<int32_t> positions((size_t) n);
        for (int32_t t = 0; t < n; ++t) {
            // Positions continue across passes: sizes 4 and 2 give 0 to 3, then 4 and 5.
            positions[(size_t) t] = pos + t;
        }
        if (stage->engram_consumer) {
            std::vector<int32_t> ids((size_t) n * (size_t) std::max(1, stage->engram_ngram), 0);
            dudavo_set_engram_ids(stage, ids.data(), n);
        }
        const uint32_t epoch = (uint32_t) stage->seats[0].epoch;
        const auto     tp    = std::chrono::steady_clock::now();
        int            st;
        if (stage->is_first_stage) {
            std::vector<int32_t> ids((size_t) n, 0);
            st = dudavo_eval_tokens(stage, ids.data(), n, positions.data(), epoch, out.data(), (int32_t) out.size());
        } else {
            std::vector<float> zeros((size_t) n * (size_t) stage->hidden_size, 0.0f);
            st = dudavo_eval_hidden(stage, zeros.data(), n, positions.data(), epoch, out.data(),
                                    (int32_t) out.size());
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tp).count();
        if (pass_ms) {
            // Converting a double beyond the int32_t range is undefined, hence the clamp. The time
            // is stored before the status test, so a failed pass has one too.
            pass_ms[i] = ms >= (double) INT_MAX ? INT_MAX : (int32_t) ms;
        }
        if (st != DUDAVO_OK) {
            // Copied at once, because the caller resets the stage before reporting and that call
            // could replace the last error.
            error = dudavo_get_error();
            return DUDAVO_ERR_INVALID;
        }
        pos += n;
    }
    return DUDAVO_OK;
}

} // namespace

// The arguments are checked before a session begins, so a refused request has nothing to undo in
// seat memory. Once begun, success and failure share one cleanup.
int dudavo_warmup(dudavo_context * stage, const int32_t * batch_sizes, const int32_t * keep, int32_t n_passes,
                  int32_t budget_ms, int32_t * pass_ms) {
    if (!stage || !stage->ctx) {
        set_error("warmup: invalid ctx");
        return DUDAVO_ERR_INVALID;
    }
    if (!batch_sizes || n_passes < 1) {
        set_error("warmup: at least one batch size is required");
        return DUDAVO_ERR_INVALID;
    }
    for (const auto & seat : stage->seats) {
        if (seat.active) {
            set_error("warmup: a session is active; warm up before begin_generation");
            return DUDAVO_ERR_INVALID;
        }
    }
    // Taken before the checks, so starting the session also counts against the budget.
    const auto t0     = std::chrono::steady_clock::now();
    stage->seat_index = 0;
    if (pass_ms) {
        std::fill(pass_ms, pass_ms + n_passes, -1);
    }
    const int64_t n_batch = (int64_t) rodiv_n_batch(stage->ctx);
    int64_t       sum     = 0;
    for (int32_t i = 0; i < n_passes; ++i) {
        if (batch_sizes[i] < 1 || batch_sizes[i] > n_batch) {
            set_error("warmup: batch size " + std::to_string(batch_sizes[i]) + " is outside [1, " +
                      std::to_string(n_batch) + "]");
            return DUDAVO_ERR_INVALID;
        }
        // A 64-bit sum cannot overflow here, since n_passes and each size fit in 32 bits.
        sum += batch_sizes[i];
    }
    // Passes do not reuse positions, so their total must fit the smaller of the two limits, even
    // if the budget might stop them early.
    const int64_t holds = std::min<int64_t>((int64_t) stage->ctx->n_ctx_seq(), (int64_t) stage->n_ctx);
    if (sum > holds) {
        set_error("warmup: the passes need " + std::to_string(sum) + " positions and the context holds " +
                  std::to_string(holds));
        return DUDAVO_ERR_INVALID;
    }
    // The seat moves to a new epoch, which warm_up_passes reads back from the seat for its eval
    // calls.
    if (dudavo_begin_generation(stage, 0, stage->seats[0].epoch + 1) != DUDAVO_OK) {
        set_error(std::string("warmup: ") + dudavo_get_error());
        return DUDAVO_ERR_INVALID;
    }
    stage->warming_up = true;
    std::string error;
    const int   st    = warm_up_passes(stage, batch_sizes, keep, n_passes, budget_ms, pass_ms, t0, error);
    // The cleanup precedes the test of st so that a failed pass leaves the same state as a good
    // one. Without it a keep setting or n-gram ids could carry over into the first request.
    stage->warming_up = false;
    stage->engram_ids.clear();
    dudavo_reset_state(stage);
    stage->next_logits_to_keep = -1;
    stage->last_output_rows    = 0;
    if (st != DUDAVO_OK) {
        set_error("warmup: " + error);
        return DUDAVO_ERR_INVALID;
    }
    return DUDAVO_OK;
}

namespace {

// The language-model core's log while the probe creates its context; held
// under a mutex (the core may log from its worker threads) and bounded.
struct log_capture {
    std::mutex  mu;
    std::string text;
};

// Text past this bound is dropped, so a phrase logged later than that is not found by the probe.
constexpr size_t k_capture_max = 64 * 1024;

void capture_log(dade_log_level, const char * text, void * user) {
    auto *                      cap = static_cast<log_capture *>(user);
    std::lock_guard<std::mutex> lock(cap->mu);
    // Testing the size first keeps the subtraction from wrapping. With 65530 characters held, a
    // 20-character message adds its first 6.
    if (text && cap->text.size() < k_capture_max) {
        cap->text.append(text, std::min(strlen(text), k_capture_max - cap->text.size()));
    }
}

} // namespace

// DUDAVO_OK means creation was refused for the expected reason. The error text is set in that case
// too and carries the captured log.
int dudavo_probe_second_context(dudavo_context * stage) {
    if (!stage || !stage->model || !stage->ctx) {
        set_error("probe_second_context: stage not loaded");
        return DUDAVO_ERR_INVALID;
    }
    if (stage->model->expert_window <= 0 && stage->model->active_expert_window <= 0) {
        set_error("probe_second_context: model is not windowed");
        return DUDAVO_ERR_INVALID;
    }
    dade_log_callback saved      = nullptr;
    void *            saved_user = nullptr;
    // The log callback is shared by the whole process, so it is saved and put back right after the
    // attempt; cap lives on this stack frame and must not stay registered.
    rodiv_log_get(&saved, &saved_user);
    log_capture cap;
    rodiv_log_set(capture_log, &cap);
    rodiv_context_params cp = rodiv_context_default_params();
    cp.n_ctx                = (uint32_t) std::max(256, stage->n_ctx);
    cp.n_batch              = 512;
    cp.n_ubatch             = 1;
    cp.embeddings           = !stage->is_last_stage;
    rodiv_context * second  = rodiv_init_from_model(stage->model, cp);
    rodiv_log_set(saved, saved_user);
    std::string log;
    {
        std::lock_guard<std::mutex> lock(cap.mu);
        log = cap.text;
    }
    if (second) {
        rodiv_free(second);
        set_error("probe_second_context: second windowed context was created");
        return DUDAVO_ERR_FAILED;
    }
    // This phrase separates the expected refusal from other failures such as lack of memory, so
    // rewording that log message changes the probe's result.
    if (log.find("live slot runtime") != std::string::npos) {
        set_error(log);
        return DUDAVO_OK;
    }
    set_error("probe_second_context: second context failed without the slot-runtime refusal: " + log);
    return DUDAVO_ERR_FAILED;
}
