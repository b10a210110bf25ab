// Graph inputs, graph parameters and the graph result. The reuse rules
// compare only what shapes a graph: micro-batch sizes and kinds, the
// sequences of equal-length splits, outputs, samplers, capture buffers,
// adapters and expert runtimes. Data that changes from one micro-batch to
// the next reaches a reused graph through set_inputs alone.
#include "rodiv-graph.h"

#include "rodiv-impl.h"
#include "rodiv-sampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

// An unset variable gives 0, and so does text that atoi cannot parse, so debugging stays off
// unless a number is given.
int llm_graph_input_debug_level() {
    const char * env = getenv("RODIV_GRAPH_INPUT_DEBUG");
    return env ? atoi(env) : 0;
}

// The level is read from the environment at construction, so a later change of the variable
// affects just the inputs built after it.
llm_graph_input_i::llm_graph_input_i() : debug(llm_graph_input_debug_level()) {}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------

bool llm_graph_params::allow_reuse(const llm_graph_params & other) const {
    // Here a is the micro-batch the stored graph was built for and b the candidate. The cheap
    // shape checks run first, and any mismatch ends the comparison.
    const rodiv_ubatch & a = ubatch;
    const rodiv_ubatch & b = other.ubatch;

    // Tensor dimensions follow these counts, so two micro-batches of 8 tokens still differ if one
    // is 2 sequences of 4 and the other 4 sequences of 2.
    if (a.equal_seqs() != b.equal_seqs() || a.n_tokens != b.n_tokens || a.n_seq_tokens != b.n_seq_tokens ||
        a.n_seqs != b.n_seqs || a.n_seqs_unq != b.n_seqs_unq) {
        return false;
    }
    // Only the presence of the type array is compared here. How many entries are tokens is checked
    // later by the embedding input, which sizes its mixed tensors by that count.
    if ((a.type != nullptr) != (b.type != nullptr)) {
        return false;
    }
    // a token-only and an embedding-only micro-batch build different inputs
    if ((a.token || b.token) && (a.embd || b.embd)) {
        // This branch is reached when both kinds occur across the pair, so the graphs match only
        // if each side carries both. Token-only against embedding-only fails, and so does mixed
        // against token-only.
        if (!(a.token && a.embd && b.token && b.embd)) {
            return false;
        }
    } else if ((a.token != nullptr) != (b.token != nullptr) || (a.embd != nullptr) != (b.embd != nullptr)) {
        // Here at least one kind is absent from both sides, so it is enough that the presence of
        // the other agrees.
        return false;
    }
    if ((a.embd_state != nullptr) != (b.embd_state != nullptr) || (a.embd_row != nullptr) != (b.embd_row != nullptr)) {
        return false;
    }
    if (a.equal_seqs()) {
        // Without the attached data the stored sequence ids are not consulted and the graph is
        // rebuilt.
        if (!a.data) {
            return false;
        }
        // The ids are compared in order, so the same set in another order, such as {0, 1} against
        // {1, 0}, forces a rebuild.
        for (uint32_t s = 0; s < a.n_seqs_unq; ++s) {
            if (a.seq_id_unq[s] != b.seq_id_unq[s]) {
                return false;
            }
        }
    }
    if (n_outputs != other.n_outputs) {
        return false;
    }
    if (samplers.size() != other.samplers.size()) {
        return false;
    }
    // With equal sizes, finding each key of one map in the other proves the key sets equal. The
    // samplers must also be the same objects, not merely alike.
    for (const auto & [seq, smpl] : samplers) {
        auto it = other.samplers.find(seq);
        if (it == other.samplers.end() || it->second != smpl) {
            return false;
        }
    }
    if (!samplers.empty()) {
        // the row of each sampler step is fixed in the graph
        if (!a.data || !b.data) {
            return false;
        }
        // Equal output counts are not enough here: flags 0,1,0 and 0,0,1 both give one output but
        // put the sampler on different rows. Only the first sequence id of each token counts, as
        // in llm_graph_input_sampling.
        for (uint32_t i = 0; i < a.n_tokens; ++i) {
            if (a.output[i] != b.output[i] || a.seq_id[i][0] != b.seq_id[i][0]) {
                return false;
            }
        }
    }
    // These are the context settings treated as changing the graph's structure. A new setting that
    // alters what gets built has to be added here, or a stale graph would be accepted.
    if (cparams.nextn_layer_offset != other.cparams.nextn_layer_offset ||
        cparams.embeddings != other.cparams.embeddings ||
        cparams.embeddings_nextn != other.cparams.embeddings_nextn ||
        cparams.embeddings_nextn_masked != other.cparams.embeddings_nextn_masked ||
        cparams.causal_attn != other.cparams.causal_attn) {
        return false;
    }
    if (layer_inp_dev != other.layer_inp_dev || layer_inp_src != other.layer_inp_src ||
        h_nextn_dev != other.h_nextn_dev || h_nextn_src != other.h_nextn_src) {
        return false;
    }
    if (model != other.model || gtype != other.gtype || cvec != other.cvec || loras != other.loras ||
        cross != other.cross) {
        return false;
    }
    return moe_slots == other.moe_slots;
}

// ---------------------------------------------------------------------------
// Result
// ---------------------------------------------------------------------------

llm_graph_result::llm_graph_result(int64_t max_nodes) : max_nodes(max_nodes) {
    // Ends with an empty graph in a fresh context, so a new result can be built into without a
    // further reset.
    reset();
    const char * env = getenv("RODIV_GRAPH_RESULT_DEBUG");
    debug            = env ? atoi(env) : 0;
}

llm_graph_result::~llm_graph_result() {
    // The inputs are released first, while the context that holds the graph's tensor metadata
    // still exists.
    inputs.clear();
    if (ctx_compute) {
        dade_free(ctx_compute);
    }
}

// Returns the object to its just-constructed state. Tensor pointers obtained earlier from this
// result must not be used afterwards, because their metadata lived in the context freed below.
void llm_graph_result::reset() {
    t_tokens      = nullptr;
    t_inp_embd    = nullptr;
    t_logits      = nullptr;
    t_embd        = nullptr;
    t_embd_pooled = nullptr;
    t_h_nextn     = nullptr;

    // One null slot per capturable layer input. set_outputs asserts that a flagged slot has been
    // filled by then.
    t_layer_inp.assign(RODIV_LAYER_INP_SLOTS, nullptr);

    t_sampled.clear();
    t_sampled_probs.clear();
    t_sampled_logits.clear();
    t_sampled_candidates.clear();
    t_sampler_outputs.clear();
    t_moe_ids.clear();

    // can_reuse compares against these params, so until they are set again it judges candidates
    // against default values.
    params = {};

    // Inputs are destroyed one at a time from the back, in reverse order of add_input.
    while (!inputs.empty()) {
        inputs.pop_back();
    }
    fused_nodes.clear();
    // The keys are tensor addresses. The metadata buffer is used again, so a new tensor could land
    // on an old address and match a stale entry if this map were kept.
    hdmd_inputs.clear();

    // Room for max_nodes tensor headers plus the graph's own bookkeeping, which makes max_nodes
    // the hard capacity of a build.
    const size_t size = dade_tensor_overhead() * size_t(max_nodes) + dade_graph_overhead_custom(size_t(max_nodes), false);
    // The buffer is allocated again only when the size changes, so repeated resets with the same
    // max_nodes cost no new allocation.
    if (size != meta_size) {
        meta_buf.assign(size, 0);
        meta_size = size;
    }

    dade_init_params ip = {meta_size, meta_buf.data(), true};
    dade_context *   ctx = dade_init(ip);
    if (ctx_compute) {
        dade_free(ctx_compute);
    }
    ctx_compute = ctx;
    // The graph object lives inside ctx_compute, so it is created last and becomes invalid when
    // that context is freed.
    graph       = dade_new_graph_custom(ctx_compute, size_t(max_nodes), false);
}

// Inputs are filled in the order they were added. For a reused graph this is the step that
// replaces the previous micro-batch's values.
void llm_graph_result::set_inputs(const rodiv_ubatch * ubatch) {
    for (auto & input : inputs) {
        input->set_input(ubatch);
    }
}

void llm_graph_result::set_outputs(const llm_graph_params & p) {
    // Which of these exist depends on what the build produced, so null entries are skipped.
    for (dade_tensor * t : {t_logits, t_embd, t_embd_pooled, t_h_nextn}) {
        if (t) {
            dade_set_output(t);
        }
    }
    const std::vector<bool> & flags = p.cparams.embd_layer_inp_flags;
    for (size_t il = 0; il < flags.size(); ++il) {
        // When layer inputs are captured on the device, none of them is marked as an output here.
        // The flag does not change during the loop, so the break happens on the first pass or not
        // at all.
        if (p.cparams.embd_layer_inp_dev) {
            break;
        }
        if (!flags[il]) {
            continue;
        }
        // a capture bitset longer than the slots would index past them
        DADE_ASSERT(il < t_layer_inp.size() && "capture bit past the layer-input slots");
        // A requested layer that the build did not capture stops here. With flags 0,1,0 only slot
        // 1 has to be set.
        DADE_ASSERT(t_layer_inp[il] != nullptr && "layer input tensor is null");
        dade_set_output(t_layer_inp[il]);
    }
    for (dade_tensor * t : t_sampler_outputs) {
        if (t) {
            dade_set_output(t);
        }
    }
}

// Works in two stages: the stored params must accept the new ones, then each input confirms that
// its tensors fit. A result without inputs passes the second stage.
bool llm_graph_result::can_reuse(const llm_graph_params & p) {
    if (!params.allow_reuse(p)) {
        if (debug > 1) {
            RODIV_LOG_DEBUG("%s: cannot reuse graph due to incompatible graph parameters\n", __func__);
        }
        return false;
    }
    if (debug > 1) {
        RODIV_LOG_DEBUG("%s: checking compatibility of %d inputs:\n", __func__, int(inputs.size()));
    }
    bool res = true;
    for (auto & input : inputs) {
        const bool cur = input->can_reuse(p);
        if (debug > 1) {
            RODIV_LOG_DEBUG("%s: can_reuse = %d\n", "placeholder", cur);
        }
        // The input is asked before this line combines the answers, so a failure does not stop the
        // loop and the debug log covers every input.
        res = res && cur;
    }
    if (debug > 0) {
        RODIV_LOG_DEBUG("%s: can reuse graph = %d\n", __func__, res);
    }
    return res;
}

// The result takes over the input. The returned raw pointer is for filling in tensors during the
// build and must not be kept past reset or destruction.
llm_graph_input_i * llm_graph_result::add_input(llm_graph_input_ptr input) {
    inputs.emplace_back(std::move(input));
    return inputs.back().get();
}

// Looks up a rotated tensor stored earlier for this pair of activation and rotation, so a build
// can share it. Null means that none was stored.
dade_tensor * llm_graph_result::get_hdmd_input(const dade_tensor * activation, const dade_tensor * rotation) const {
    auto it = hdmd_inputs.find({activation, rotation});
    return it == hdmd_inputs.end() ? nullptr : it->second;
}

void llm_graph_result::set_hdmd_input(const dade_tensor * activation, const dade_tensor * rotation,
                                      dade_tensor * rotated) {
    // Storing the same pair again replaces the earlier tensor.
    hdmd_inputs[{activation, rotation}] = rotated;
}

// ---------------------------------------------------------------------------
// Token, position and output inputs
// ---------------------------------------------------------------------------

int32_t rodiv_relative_position_bucket(rodiv_pos x, rodiv_pos y, uint64_t n_buckets, bool bidirectional) {
    const int64_t max_distance = 128;

    // Widening before the subtraction keeps distant positions from overflowing 32 bits.
    const int64_t r = int64_t(x) - int64_t(y);
    int64_t       n;
    int64_t       start = 0;
    int64_t       mag;
    if (bidirectional) {
        n     = int64_t(n_buckets / 2);
        // Half of the buckets serve each direction, and the upper half is for x after y. Distance
        // 0 falls in bucket 0.
        start = r > 0 ? n : 0;
        mag   = r < 0 ? -r : r;
    } else {
        n   = int64_t(n_buckets);
        // In the one-directional form, an x after y counts as distance 0.
        mag = r < 0 ? -r : 0;
    }
    const int64_t max_exact = n / 2;
    int64_t       offset;
    if (mag < max_exact) {
        offset = mag;
    } else {
        const float  l1 = logf(float(mag) / float(max_exact));
        const double l2 = log(double(max_distance) / double(max_exact));
        const float  v  = floorf(float(double(max_exact) + double(l1) * double(n - max_exact) / l2));
        // The clamp collects everything far away in the last bucket. In the example above,
        // distance 128 computes 16 and is held at 15.
        offset          = std::min<int64_t>(n - 1, int64_t(v));
    }
    return int32_t(start + offset);
}

// Counts the entries of type 0, which are the token ones. Without a type array the full token
// count is returned.
static int64_t token_entries(const rodiv_ubatch & ub) {
    if (!ub.type) {
        return ub.n_tokens;
    }
    int64_t n = 0;
    for (uint32_t i = 0; i < ub.n_tokens; ++i) {
        n += ub.type[i] == 0;
    }
    return n;
}

void llm_graph_input_embd::set_input(const rodiv_ubatch * ubatch) {
    const int64_t n_tokens = ubatch->n_tokens;
    if (ubatch->token && tokens) {
        memcpy(tokens->data, ubatch->token, sizeof(int32_t) * size_t(n_tokens));
    }
    if (ubatch->embd_row && embd_row) {
        DADE_ASSERT(embd_row->ne[0] == n_tokens);
        memcpy(embd_row->data, ubatch->embd_row, sizeof(int32_t) * size_t(n_tokens));
    }
    // A pure embedding micro-batch is copied whole. Mixed ones take the branch below, which fills
    // different tensors.
    if (ubatch->embd && !ubatch->is_mixed()) {
        DADE_ASSERT(n_embd == embd->ne[0]);
        memcpy(embd->data, ubatch->embd, sizeof(float) * size_t(n_embd * n_tokens));
    }
    if (ubatch->is_mixed() && embd) {
        DADE_ASSERT(mixed_tokens && mixed_slots && mixed_embd && "mixed token/embd ubatch is not supported here");
        // Token entries are packed together and their original rows remembered. Types 0,1,0 give
        // ids from rows 0 and 2 and slots {0, 2}.
        std::vector<int32_t> ids;
        std::vector<int64_t> slots;
        for (int64_t i = 0; i < n_tokens; ++i) {
            if (ubatch->type[i] == 0) {
                ids.push_back(ubatch->token[i]);
                slots.push_back(i);
            }
        }
        // The tensor was sized at build time, so the number of token entries must match it exactly
        // before the copies.
        DADE_ASSERT((int64_t) ids.size() == mixed_tokens->ne[0]);
        DADE_ASSERT(n_embd == mixed_embd->ne[0]);
        memcpy(mixed_tokens->data, ids.data(), sizeof(int32_t) * ids.size());
        memcpy(mixed_slots->data, slots.data(), sizeof(int64_t) * slots.size());
        // The embedding block is copied for all n_tokens rows, including those of token entries,
        // so rows keep their micro-batch numbering.
        memcpy(mixed_embd->data, ubatch->embd, sizeof(float) * size_t(n_embd * n_tokens));
    }
    if (ubatch->n_embd_overrides > 0) {
        DADE_ASSERT(embd_override_index && embd_override_values);
        DADE_ASSERT(embd_override_index->ne[0] == ubatch->n_tokens);
        DADE_ASSERT(embd_override_values->ne[1] == ubatch->n_embd_overrides);
        // The index starts as the identity and overridden rows are redirected past the end. With 4
        // tokens and one override for row 2, it becomes 0,1,4,3, where 4 means override row 0.
        int32_t * idx = (int32_t *) embd_override_index->data;
        for (int64_t i = 0; i < n_tokens; ++i) {
            idx[i] = int32_t(i);
        }
        for (uint32_t j = 0; j < ubatch->n_embd_overrides; ++j) {
            idx[ubatch->embd_override_rows[j]] = int32_t(n_tokens + j);
        }
        memcpy(embd_override_values->data, ubatch->embd_override_values,
               sizeof(float) * size_t(embd_override_values->ne[0]) * ubatch->n_embd_overrides);
    }
    if (scale_rows) {
        float * dst = (float *) scale_rows->data;
        for (int64_t i = 0; i < n_tokens; ++i) {
            // The scale applies to token entries alone. Rows that arrive as embeddings get 1, so
            // their values are left as supplied.
            if (!ubatch->token) {
                dst[i] = 1.0f;
            } else if (ubatch->type) {
                dst[i] = ubatch->type[i] ? 1.0f : scale;
            } else {
                dst[i] = scale;
            }
        }
    }
}

// Checks each tensor that the new micro-batch would fill against its current size. An absent
// optional tensor passes only if set_input would not need it.
bool llm_graph_input_embd::can_reuse(const llm_graph_params & params) {
    const rodiv_ubatch & ub = params.ubatch;
    const int64_t        n  = ub.n_tokens;
    bool                 ok = true;
    ok = ok && (!ub.token || (tokens && tokens->ne[0] == n));
    ok = ok && (!ub.embd || (embd && embd->ne[1] == n));
    // Two mixed micro-batches of equal length can hold different numbers of token entries, which
    // the general parameter check does not see.
    ok = ok && (!mixed_tokens || mixed_tokens->ne[0] == token_entries(ub));
    ok = ok && (!mixed_embd || mixed_embd->ne[1] == n);
    ok = ok && (!scale_rows || scale_rows->ne[1] == n);
    ok = ok && (!ub.embd_row || (embd_row && embd_row->ne[0] == n));
    const bool has_ovr = ub.n_embd_overrides > 0;
    // The override tensors must exist exactly when overrides are present. A graph built with them
    // is not reused for a micro-batch without any.
    ok = ok && has_ovr == (embd_override_index && embd_override_values);
    if (ok && has_ovr) {
        ok = embd_override_index->ne[0] == n && embd_override_values->ne[1] == int64_t(ub.n_embd_overrides);
    }
    return ok;
}

void llm_graph_input_pos::set_input(const rodiv_ubatch * ubatch) {
    // A stage without layers builds the positions but never reads them, so
    // the allocator leaves them without memory.
    if (!ubatch->pos || !pos || !pos->data) {
        return;
    }
    const uint32_t n = ubatch->n_tokens;
    int32_t *      dst = (int32_t *) pos->data;
    // The planes are copied unchanged when no reordering is configured or when the micro-batch
    // holds tokens only.
    if (section_order == 0 || (ubatch->token && !ubatch->type)) {
        memcpy(dst, ubatch->pos, sizeof(int32_t) * n * n_pos_per_embd);
        return;
    }
    DADE_ASSERT(n_pos_per_embd == 4);
    if (section_order != 1) {
        DADE_ABORT("unsupported rope section order");
    }
    for (uint32_t i = 0; i < n; ++i) {
        // Without a type array, reaching this point means that there are no tokens, so each entry
        // is an embedding.
        const bool embd_entry = ubatch->type ? ubatch->type[i] != 0 : true;
        for (uint32_t p = 0; p < 4; ++p) {
            uint32_t src_plane = p;
            // Embedding entries swap planes 0 and 3, while token entries keep their order. With n
            // = 3 and an embedding at entry 1, dst[1] takes pos[10] and dst[10] takes pos[1].
            if (embd_entry && (p == 0 || p == 3)) {
                src_plane = 3 - p;
            }
            dst[p * n + i] = ubatch->pos[src_plane * n + i];
        }
    }
}

bool llm_graph_input_pos::can_reuse(const llm_graph_params & params) {
    return pos && pos->ne[0] == int64_t(params.ubatch.n_tokens) * n_pos_per_embd;
}

void llm_graph_input_attn_temp::set_input(const rodiv_ubatch * ubatch) {
    if (!ubatch->pos || !attn_scale) {
        return;
    }
    DADE_ASSERT(f_attn_temp_scale != 0.0f);
    DADE_ASSERT(n_attn_temp_floor_scale != 0);
    float * dst = (float *) attn_scale->data;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        // Only the first n_tokens positions are read, which is the first plane when there are
        // several per entry.
        const double p = double(ubatch->pos[i]) + double(f_attn_temp_offset);
        if (continuous) {
            // This equals (1 + p / floor_scale) raised to the temperature scale, written with
            // log1p to keep precision for small p.
            dst[i] = float(exp(double(f_attn_temp_scale) * log1p(p / double(n_attn_temp_floor_scale))));
        } else {
            // The scale rises in steps and stays at 1 for the whole first interval. With a scale
            // of 0.1, floor_scale 8192 and p = 8192, steps is 1 and the result is 1 + 0.1 * ln 2,
            // about 1.069.
            const float steps = floorf(float(p) / float(n_attn_temp_floor_scale));
            dst[i]            = float(1.0 + double(f_attn_temp_scale) * log(double(steps) + 1.0));
        }
    }
}

bool llm_graph_input_attn_temp::can_reuse(const llm_graph_params & params) {
    // the floored form is rebuilt every time
    return continuous && attn_scale && attn_scale->ne[2] == int64_t(params.ubatch.n_tokens);
}

void llm_graph_input_out_ids::set_input(const rodiv_ubatch * ubatch) {
    DADE_ASSERT(out_ids);
    DADE_ASSERT(dade_backend_buffer_is_host(out_ids->buffer));
    int32_t * dst = (int32_t *) out_ids->data;
    // When every token is an output the rows are the identity, and the output flags are not
    // needed.
    if (n_outputs == ubatch->n_tokens) {
        for (uint32_t i = 0; i < n_outputs; ++i) {
            dst[i] = int32_t(i);
        }
        return;
    }
    // Flagged rows are packed in ascending order: flags 0,1,1 give ids 1 and 2.
    DADE_ASSERT(ubatch->output);
    uint32_t k = 0;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        if (ubatch->output[i]) {
            dst[k++] = int32_t(i);
        }
    }
}

bool llm_graph_input_out_ids::can_reuse(const llm_graph_params & params) {
    // The count alone decides, since set_input writes the row numbers afresh for each micro-batch.
    return n_outputs == params.n_outputs;
}

void llm_graph_input_moe_ids::set_input(const rodiv_ubatch * ubatch) {
    DADE_ASSERT(dade_backend_buffer_is_host(ids->buffer));
    // The seed is the first position, so the same starting position draws the same expert ids
    // again. Without positions or tokens the seed is 0.
    std::mt19937 rng(uint32_t(ubatch->pos && ubatch->n_tokens ? ubatch->pos[0] : 0));
    std::vector<int32_t> perm(n_expert);
    for (uint32_t e = 0; e < n_expert; ++e) {
        perm[e] = int32_t(e);
    }
    const int64_t n_used = ids->ne[0];
    int32_t *     dst    = (int32_t *) ids->data;
    for (int64_t t = 0; t < ids->ne[1]; ++t) {
        for (int64_t k = 0; k < n_used; ++k) {
            // A partial shuffle draws from the experts not yet picked, so a token never gets the
            // same expert twice. With 8 experts and k = 2, j lies in 2 to 7. This needs ids->ne[0]
            // to be at most n_expert. The permutation carries over between tokens and remains a
            // permutation.
            const uint32_t j = uint32_t(k) + rng() % (n_expert - uint32_t(k));
            std::swap(perm[size_t(k)], perm[j]);
            dst[t * n_used + k] = perm[size_t(k)];
        }
    }
}

bool llm_graph_input_moe_ids::can_reuse(const llm_graph_params & params) {
    return ids && ids->ne[1] == int64_t(params.ubatch.n_tokens);
}

void llm_graph_input_pos_bucket::set_input(const rodiv_ubatch * ubatch) {
    DADE_ASSERT(dade_backend_buffer_is_host(pos_bucket->buffer));
    // The table is a plain n by n one over the whole micro-batch, so equal-length sequence splits
    // are refused.
    DADE_ASSERT(!ubatch->equal_seqs());
    const uint32_t n   = ubatch->n_tokens;
    int32_t *      dst = (int32_t *) pos_bucket->data;
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t i = 0; i < n; ++i) {
            // Row j, column i holds the bucket of pos[i] relative to pos[j], so swapping the two
            // arguments would exchange the two directions.
            dst[i + j * n] = rodiv_relative_position_bucket(ubatch->pos[i], ubatch->pos[j], n_buckets, true);
        }
    }
}

// ---------------------------------------------------------------------------
// Pooling and capture inputs
// ---------------------------------------------------------------------------

void llm_graph_input_batch_idxs::set_input(const rodiv_ubatch * ubatch) {
    const uint32_t n_tokens = ubatch->n_tokens;
    DADE_ASSERT(ubatch->data && ubatch->data->batch_idxs.size() == (size_t) n_tokens);
    DADE_ASSERT(dade_backend_buffer_is_host(idxs->buffer));
    int64_t * dst = (int64_t *) idxs->data;
    for (uint32_t i = 0; i < n_tokens; ++i) {
        dst[i] = ubatch->data->batch_idxs[i];
    }
}

bool llm_graph_input_batch_idxs::can_reuse(const llm_graph_params & params) {
    return idxs && idxs->ne[0] == int64_t(params.ubatch.n_tokens);
}

enum { POOLING_NONE = 0, POOLING_MEAN = 1, POOLING_CLS = 2, POOLING_LAST = 3, POOLING_RANK = 4 };

void llm_graph_input_mean::set_input(const rodiv_ubatch * ubatch) {
    // The tensor is required only for the modes that read it, so this return comes before the
    // assert.
    if (!cparams.embeddings || (cparams.pooling_type != POOLING_MEAN && cparams.pooling_type != POOLING_RANK)) {
        return;
    }
    DADE_ASSERT(mean);
    DADE_ASSERT(dade_backend_buffer_is_host(mean->buffer));
    const uint32_t n_tokens     = ubatch->n_tokens;
    const uint32_t n_seq_tokens = ubatch->n_seq_tokens;
    float *        dst          = (float *) mean->data;
    memset(dst, 0, dade_nbytes(mean));

    std::vector<uint64_t> count(ubatch->n_seqs_unq, 0);
    // The step is one run of n_seq_tokens tokens, and the sequence ids of its first token stand
    // for the whole run. seq_idx turns a sequence id into its row in the output.
    for (uint32_t i = 0; i < n_tokens; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            count[size_t(ubatch->seq_idx[ubatch->seq_id[i][s]])] += n_seq_tokens;
        }
    }
    // A second pass is needed because a weight depends on the sequence's full length. With 6
    // tokens in two runs of 3 for separate sequences, row 1 gets 1/3 in columns 3 to 5 and 0
    // elsewhere, so each such row sums to 1.
    for (uint32_t i = 0; i < n_tokens; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            const int32_t  idx = ubatch->seq_idx[ubatch->seq_id[i][s]];
            const float    v   = count[size_t(idx)] ? 1.0f / float(count[size_t(idx)]) : 0.0f;
            for (uint32_t j = 0; j < n_seq_tokens; ++j) {
                dst[size_t(idx) * n_tokens + i + j] = v;
            }
        }
    }
}

void llm_graph_input_cls::set_input(const rodiv_ubatch * ubatch) {
    const int32_t pt = cparams.pooling_type;
    if (!cparams.embeddings || (pt != POOLING_CLS && pt != POOLING_LAST && pt != POOLING_RANK)) {
        return;
    }
    DADE_ASSERT(cls);
    DADE_ASSERT(dade_backend_buffer_is_host(cls->buffer));
    int32_t * dst = (int32_t *) cls->data;
    // A sequence for which no token is found keeps row 0.
    memset(dst, 0, dade_nbytes(cls));

    // Ranking takes the last token under causal attention and the first otherwise.
    const bool            pick_last = pt == POOLING_LAST || (pt == POOLING_RANK && cparams.causal_attn);
    std::vector<int32_t>  best_pos(ubatch->n_seqs_unq, -1);
    std::vector<int32_t>  best_row(ubatch->n_seqs_unq, -1);
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        const rodiv_pos p = ubatch->pos[i];
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            const size_t idx = size_t(ubatch->seq_idx[ubatch->seq_id[i][s]]);
            // Selection goes by position, not by row order, since tokens may arrive in any order.
            // On equal positions the last-token mode keeps the later row and the first-token mode
            // the earlier one.
            const bool   better =
                best_row[idx] < 0 || (pick_last ? p >= best_pos[idx] : p < best_pos[idx]);
            if (better) {
                best_pos[idx] = p;
                best_row[idx] = int32_t(i);
            }
        }
    }
    for (size_t s = 0; s < best_row.size(); ++s) {
        if (best_row[s] >= 0) {
            dst[s] = best_row[s];
        }
    }
}

// ---------------------------------------------------------------------------
// On-device sampling
// ---------------------------------------------------------------------------

void llm_graph_input_sampling::set_input(const rodiv_ubatch * ubatch) {
    // The set makes sure that a sampler is prepared once, even if its sequence has several output
    // tokens in this micro-batch.
    std::set<rodiv_seq_id> active;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        if (ubatch->output[i]) {
            active.insert(ubatch->seq_id[i][0]);
        }
    }
    for (const rodiv_seq_id s : active) {
        auto it = samplers.find(s);
        // A sequence without a device sampler is skipped. The hook is optional too, hence the null
        // checks below.
        if (it == samplers.end()) {
            continue;
        }
        rodiv_sampler * smpl = it->second;
        if (smpl->iface && smpl->iface->backend_set_input) {
            smpl->iface->backend_set_input(smpl);
        }
    }
}

bool llm_graph_input_sampling::can_reuse(const llm_graph_params & params) {
    if (samplers.size() != params.samplers.size()) {
        return false;
    }
    // Compares the samplers kept at build time with the requested ones by sequence and by object,
    // since set_input calls the kept ones.
    for (const auto & [seq, smpl] : params.samplers) {
        auto it = samplers.find(seq);
        if (it == samplers.end() || it->second != smpl) {
            return false;
        }
    }
    return true;
}
