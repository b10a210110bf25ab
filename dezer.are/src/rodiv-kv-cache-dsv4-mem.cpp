// The DeepSeek V4 memory: construction of its seven stores and its layer
// maps, the sequence edits with their rollback bookkeeping, and batch
// preparation.
//
// The one idea: a partial tail removal touches only the raw pair. The
// compressed caches keep their rows (the removed positions' rows are
// rewritten before anything reads them, since a token sees only the rows
// its own position completes) and the compressor resumes from the snapshot
// taken k tokens before the end of the last batch, which rs_idx names.
#include "rodiv-kv-cache-dsv4.h"

#include "rodiv-batch.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-backend.h"

#include <map>
#include <stdexcept>

// Rows needed to cover kv_size positions at one row per ratio positions, rounded up, at least 1,
// then padded to a multiple of 256. With kv_size 5000 and ratio 4 this is 1250 rows, padded to
// 1280; with kv_size 1000 and ratio 128 it is 8 rows, padded to 256. The ratio must not be zero.
uint32_t dsv4_comp_cells(uint32_t kv_size, uint32_t ratio) {
    const uint32_t n = std::max<uint32_t>(1, (kv_size + ratio - 1) / ratio);
    return (n + 255) / 256 * 256;
}

namespace {

// Sets key and value head widths alike, in both the plain and the swa fields, so that a lookup
// through either pair sees the same width.
void set_heads(rodiv_hparams & hp, uint32_t n) {
    hp.n_embd_head_k = hp.n_embd_head_v = hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = n;
}

// Takes the width of layer 0 and uses it for both mla lengths. The constructor therefore calls
// set_heads first wherever a store needs a different width.
void set_k_only(rodiv_hparams & hp) {
    const uint32_t hk  = hp.n_embd_head_k_l(0);
    hp.key_length_mla  = hk;
    hp.value_length_mla = hk;
}

}  // namespace

// Order matters here: the four hparams copies are adjusted before the cache that takes each one is
// built, and the layer maps are filled before the filters that consult them run. The copies let
// each store have its own head width while model.hparams stays as it is.
rodiv_kv_cache_dsv4::rodiv_kv_cache_dsv4(const rodiv_model & model, bool no_alloc, dade_type type_k, dade_type type_v,
                                         bool v_trans, bool offload, bool swa_full, bool /*kv_unified*/,
                                         uint32_t kv_size, uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_rs_seq,
                                         const layer_filter_cb & filter, const layer_reuse_cb & reuse) :
    hp_raw(model.hparams),
    hp_csa(model.hparams),
    hp_hca(model.hparams),
    hp_lid(model.hparams),
    n_seq_max(n_seq_max),
    n_rs_seq(n_rs_seq) {
    rs_idx.assign(n_seq_max, 0);
    rs_depth.assign(n_seq_max, 0);
    for (rodiv_hparams * hp : { &hp_raw, &hp_csa, &hp_hca, &hp_lid }) {
        hp->n_layer_nextn = 0;
    }

    RODIV_LOG_INFO("%s: creating DSV4 raw KV cache\n", "rodiv_kv_cache_dsv4");
    set_k_only(hp_raw);
    raw = std::make_unique<rodiv_kv_cache_iswa>(model, no_alloc, hp_raw, type_k, type_v, v_trans, offload, swa_full,
                                                false, kv_size, n_seq_max, n_ubatch, nullptr, filter, reuse, nullptr);

    const rodiv_hparams & mhp   = model.hparams;
    const bool            v41   = model.arch == LLM_ARCH_DEEPSEEK41;
    const uint32_t        hk    = mhp.n_embd_head_k_l(0);
    const uint32_t        ik    = mhp.indexer_head_size;
    // The ratio is the number of raw positions that one compressed row stands for. The same values
    // select layers below, since a layer belongs to the cache whose ratio equals its
    // dsv4_compress_ratios entry.
    const uint32_t        r_csa = v41 ? 2 : 4;
    const uint32_t        r_hca = v41 ? 1 : 128;
    // For this architecture a compressed row is a single head widened by indexer_head_size, and
    // the separate lid cache gets no layers (see f_lid).
    if (v41) {
        for (rodiv_hparams * hp : { &hp_csa, &hp_hca }) {
            hp->n_head_kv_arr.fill(1);
            set_heads(*hp, hk + ik);
        }
    }
    hp_lid.n_head_kv_arr.fill(1);
    set_heads(hp_lid, ik);
    hp_lid.rope_type = RODIV_ROPE_TYPE_NEOX;
    for (rodiv_hparams * hp : { &hp_csa, &hp_hca, &hp_lid }) {
        set_k_only(*hp);
    }

    const uint32_t n_layer = mhp.n_layer();
    // comp_src[i] names the layer that layer i's compressed rows come from, and comp_read[i] the
    // layer whose storage it reads. They differ when the rows are mirrored on another device. A
    // comp_read of -1 marks a layer without compression.
    comp_src.assign(n_layer, 0);
    comp_read.assign(n_layer, -1);
    for (uint32_t i = 0; i < n_layer; ++i) {
        // A negative source falls back to the layer itself in comp_src but is kept in comp_read,
        // so comp_filter allocates no compressed cache for such a layer.
        const int32_t s = v41 ? (int32_t) mhp.dsv41_kv_src[i] : (int32_t) i;
        comp_src[i]     = s >= 0 ? s : (int32_t) i;
        if (mhp.dsv4_compress_ratios[i] == 0) {
            continue;
        }
        comp_read[i] = s;
        // A layer on another device than its source reads a mirror on its own device. If source 2
        // is on device A and layers 5 and 7 are on device B, layer 5 becomes a mirror
        // (comp_read[5] = 5) and layer 7 finds it and shares it (comp_read[7] = 5). The search
        // needs the outer loop to run upwards, because it relies on the entries of lower layers
        // being final.
        if (offload && s != (int32_t) i && s >= 0 && model.dev_layer(s) != model.dev_layer((int) i)) {
            comp_read[i] = (int32_t) i;
            for (int32_t j = s + 1; j < (int32_t) i; ++j) {
                if (comp_read[j] == j && comp_src[j] == s && model.dev_layer(j) == model.dev_layer((int) i)) {
                    comp_read[i] = j;
                    break;
                }
            }
        }
    }

    // Accepts layers that own compressed storage, which are the sources and the first mirror on a
    // device. The lambda holds this and a reference to the model's hparams, so both must outlive
    // any use of the filter.
    auto comp_filter = [this, filter, &mhp](uint32_t ratio) -> layer_filter_cb {
        return [this, filter, &mhp, ratio](int32_t il) {
            if (filter && !filter(il)) {
                return false;
            }
            // The range test has to come first, because it guards the comp_read lookup at the end.
            if ((uint32_t) il >= comp_read.size() || mhp.dsv4_compress_ratios[il] != ratio) {
                return false;
            }
            return comp_read[il] == il;
        };
    };
    // Accepts layers that compress for themselves. A mirror passes comp_filter but not this one:
    // it has rows to read, filled by refill_comp_mirrors, and no compressor state.
    auto state_filter = [filter, &mhp, v41](uint32_t ratio) -> layer_filter_cb {
        return [filter, &mhp, v41, ratio](int32_t il) {
            if (filter && !filter(il)) {
                return false;
            }
            if (mhp.dsv4_compress_ratios[il] != ratio) {
                return false;
            }
            return !v41 || (int32_t) mhp.dsv41_kv_src[il] == il || (int32_t) mhp.dsv41_kv_src[il] < 0;
        };
    };
    const layer_filter_cb f_csa = comp_filter(r_csa);
    const layer_filter_cb f_hca = comp_filter(r_hca);
    // Outside DeepSeek41 the lid cache covers exactly the CSA layers, at the same ratio.
    const layer_filter_cb f_lid = v41 ? layer_filter_cb([](int32_t) { return false; }) : f_csa;

    auto make_cache = [&](const rodiv_hparams & hp, uint32_t ratio, const layer_filter_cb & f) {
        return std::make_unique<rodiv_kv_cache>(model, no_alloc, hp, type_k, type_v, v_trans, offload, false,
                                                dsv4_comp_cells(kv_size, ratio), n_seq_max, 0, RODIV_SWA_TYPE_NONE,
                                                nullptr, f, nullptr, nullptr, "", false);
    };
    // Row counts for the log messages, before the padding that dsv4_comp_cells adds to the real
    // cache size.
    const uint32_t n_cells_log[3] = { std::max<uint32_t>(1, (kv_size + r_csa - 1) / r_csa),
                                      std::max<uint32_t>(1, (kv_size + r_hca - 1) / r_hca),
                                      std::max<uint32_t>(1, (kv_size + r_csa - 1) / r_csa) };
    RODIV_LOG_INFO("%s: creating DSV4 CSA compressed KV cache, size = %u cells\n", "rodiv_kv_cache_dsv4",
                   n_cells_log[0]);
    csa = make_cache(hp_csa, r_csa, f_csa);
    RODIV_LOG_INFO("%s: creating DSV4 HCA compressed KV cache, size = %u cells\n", "rodiv_kv_cache_dsv4",
                   n_cells_log[1]);
    hca = make_cache(hp_hca, r_hca, f_hca);
    RODIV_LOG_INFO("%s: creating DSV4 lightning-indexer KV cache, size = %u cells\n", "rodiv_kv_cache_dsv4",
                   n_cells_log[2]);
    lid = make_cache(hp_lid, r_csa, f_lid);

    const layer_filter_cb fs_lid = f_lid;
    RODIV_LOG_INFO("%s: creating DSV4 CSA compressor state\n", "rodiv_kv_cache_dsv4");
    // Outside DeepSeek41 the CSA state is built with 8 (twice the ratio of 4) and a doubled width,
    // while DeepSeek41 uses its plain ratio of 2 and the single width hk.
    csa_state = std::make_unique<rodiv_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, r_csa,
                                                        v41 ? r_csa : 2 * r_csa, v41 ? hk : 2 * hk, n_rs_seq, "csa",
                                                        state_filter(r_csa));
    RODIV_LOG_INFO("%s: creating DSV4 HCA compressor state\n", "rodiv_kv_cache_dsv4");
    hca_state = std::make_unique<rodiv_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, r_hca, r_hca, hk,
                                                        n_rs_seq, "hca", state_filter(r_hca));
    RODIV_LOG_INFO("%s: creating DSV4 lightning-indexer compressor state\n", "rodiv_kv_cache_dsv4");
    // The fixed 4 and 8 equal r_csa and 2 * r_csa outside DeepSeek41. With DeepSeek41 the filter
    // accepts no layer, so these values describe no stored rows there.
    lid_state = std::make_unique<rodiv_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, 4, 8, 2 * ik,
                                                        n_rs_seq, "lid", fs_lid);

    // Brings the compressed stores and the rollback counters to the same empty start that a later
    // clear produces.
    clear_compressed(-1, true);
}

rodiv_kv_cache_dsv4::~rodiv_kv_cache_dsv4() = default;

// -- sequence edits --

void rodiv_kv_cache_dsv4::clear(bool data) {
    raw->clear(data);
    // The compressed side is cleared together with its data even when the caller asks to keep the
    // raw data.
    clear_compressed(-1, true);
}

// A negative seq_id clears all sequences, otherwise just the one given. Raw cells are left alone,
// so callers pair this with their own raw removal.
void rodiv_kv_cache_dsv4::clear_compressed(rodiv_seq_id seq_id, bool data) {
    if (seq_id < 0) {
        csa->clear(data);
        hca->clear(data);
        lid->clear(data);
    } else {
        DADE_ASSERT((uint32_t) seq_id < n_seq_max);
        for (rodiv_kv_cache * kv : { csa.get(), hca.get(), lid.get() }) {
            kv->seq_rm(seq_id, -1, -1);
            if (data) {
                for (int32_t il : kv->get_layer_ids()) {
                    // Removing cells does not touch the tensor contents, so the rows are wiped
                    // separately. The slice is chosen by sequence id, which leaves the rows of
                    // other sequences in place.
                    dsv4_clear_slice(kv->get_k_storage(il), (uint32_t) seq_id);
                }
            }
        }
    }
    csa_state->clear(seq_id, data);
    hca_state->clear(seq_id, data);
    lid_state->clear(seq_id, data);
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0);
        std::fill(rs_depth.begin(), rs_depth.end(), 0);
    } else {
        // With a depth of 0, seq_rm refuses to cut into the tail of this sequence until a new
        // batch has given it snapshots again.
        rs_idx[seq_id]   = 0;
        rs_depth[seq_id] = 0;
    }
}

// Removes an open-ended range, in one of three ways: the whole sequence, a range that starts past
// the last raw position, or a tail short enough to be rolled back. False means the caller cannot
// rely on the removal and has to fall back, for instance by clearing the sequence and decoding it
// again.
bool rodiv_kv_cache_dsv4::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    // A range with an end would leave a hole in the history, and the compressor can resume from a
    // snapshot near the end but not from the middle.
    if (p1 >= 0) {
        return false;
    }
    if (seq_id >= (rodiv_seq_id) n_seq_max) {
        return false;
    }
    // Removal from the start. The raw pair goes first, so that a refusal there leaves the
    // compressed stores untouched. A negative seq_id is let through to this point and then clears
    // the compressed side for all sequences.
    if (p0 <= 0) {
        if (!raw->seq_rm(seq_id, p0, p1)) {
            return false;
        }
        clear_compressed(seq_id, true);
        return true;
    }
    // From here on seq_id indexes the rollback arrays, so it must name a real sequence.
    if (!seq_ok(seq_id)) {
        return false;
    }
    const rodiv_pos m = raw->seq_pos_max(seq_id);
    // No raw token lies at or after p0, so nothing has to be rolled back and just the compressed
    // rows from p0's row onwards go. With ratio 4 and p0 = 10 that is row 2 and up. Each call
    // stands to the left of &&, so all four removals run even when an earlier one fails.
    if (m < p0) {
        bool ok = raw->seq_rm(seq_id, p0, -1);
        ok      = csa->seq_rm(seq_id, (rodiv_pos) ((uint32_t) p0 / csa_state->get_ratio()), -1) && ok;
        ok      = hca->seq_rm(seq_id, (rodiv_pos) ((uint32_t) p0 / hca_state->get_ratio()), -1) && ok;
        ok      = lid->seq_rm(seq_id, (rodiv_pos) ((uint32_t) p0 / 4), -1) && ok;
        return ok;
    }
    // Number of tokens to drop from the end: with m = 99 and p0 = 97, k is 3. The sum is done in
    // 64 bits so that it cannot overflow.
    const int64_t k = (int64_t) m - p0 + 1;
    // Refuses a cut deeper than the snapshots reach. It also refuses a second cut while one is
    // pending, because snapshots are counted from the end of the last batch and k would now be
    // counted from an already shortened end.
    if (k - 1 > 2147483646 || k > (int64_t) rs_depth[seq_id] || rs_idx[seq_id] != 0) {
        return false;
    }
    if (!raw->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    // Recorded after the raw removal has succeeded, so a refused cut leaves no pending rollback
    // behind.
    rs_idx[seq_id] = (uint32_t) k;
    return true;
}

void rodiv_kv_cache_dsv4::seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    // Refused before anything changes: a partial copy would leave the
    // compressed rows and windows of the destination describing another history.
    if (!(p0 <= 0 && p1 < 0)) {
        RODIV_LOG_ERROR("%s: DSV4 only supports full sequence copies (seq %d -> %d, range [%d, %d))\n",
                        "rodiv_kv_cache_dsv4", seq_id_src, seq_id_dst, p0, p1);
        return;
    }
    if (!seq_ok(seq_id_src) || !seq_ok(seq_id_dst)) {
        RODIV_LOG_ERROR("%s: DSV4 sequence copy %d -> %d is outside the %u sequences\n", "rodiv_kv_cache_dsv4",
                        seq_id_src, seq_id_dst, n_seq_max);
        return;
    }
    raw->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    // Positions in these caches are row numbers, not token positions, so the full range is passed
    // instead of p0 and p1.
    csa->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    hca->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    lid->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    csa_state->seq_cp(seq_id_src, seq_id_dst);
    hca_state->seq_cp(seq_id_src, seq_id_dst);
    lid_state->seq_cp(seq_id_src, seq_id_dst);
    // The destination starts without a rollback depth of its own and gains one with its next
    // batch. Copying a sequence onto itself must not lose the depth it has.
    if (seq_id_src != seq_id_dst) {
        rs_idx[seq_id_dst]   = 0;
        rs_depth[seq_id_dst] = 0;
    }
}

void rodiv_kv_cache_dsv4::seq_keep(rodiv_seq_id seq_id) {
    if (!seq_ok(seq_id)) {
        RODIV_LOG_ERROR("%s: DSV4 sequence %d to keep is outside the %u sequences\n", "rodiv_kv_cache_dsv4", seq_id,
                        n_seq_max);
        return;
    }
    raw->seq_keep(seq_id);
    // The other sequences are dropped one by one through clear_compressed, which also resets their
    // compressor state and rollback counters. The kept sequence retains its depth.
    for (uint32_t i = 0; i < n_seq_max; ++i) {
        if ((rodiv_seq_id) i != seq_id) {
            raw->seq_rm((rodiv_seq_id) i, -1, -1);
            clear_compressed((rodiv_seq_id) i, true);
        }
    }
}

void rodiv_kv_cache_dsv4::seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    raw->seq_add(seq_id, p0, p1, shift);
}

void rodiv_kv_cache_dsv4::seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    raw->seq_div(seq_id, p0, p1, d);
}

// The raw pair alone defines the extent of a sequence. After a rollback the compressed caches can
// still hold rows beyond its end, so they must not be asked.
rodiv_pos rodiv_kv_cache_dsv4::seq_pos_min(rodiv_seq_id seq_id) const {
    return seq_ok(seq_id) ? raw->seq_pos_min(seq_id) : -1;
}

rodiv_pos rodiv_kv_cache_dsv4::seq_pos_max(rodiv_seq_id seq_id) const {
    return seq_ok(seq_id) ? raw->seq_pos_max(seq_id) : -1;
}

// Sizes are merged by buffer type, so a type used by several stores has one entry. The compressor
// states are walked in a loop of their own because they are handled by their own type, not through
// rodiv_memory_i.
std::map<dade_backend_buffer_type_t, size_t> rodiv_kv_cache_dsv4::memory_breakdown() const {
    std::map<dade_backend_buffer_type_t, size_t> out;
    for (const rodiv_memory_i * m : { (const rodiv_memory_i *) raw.get(), (const rodiv_memory_i *) csa.get(),
                                      (const rodiv_memory_i *) hca.get(), (const rodiv_memory_i *) lid.get() }) {
        rodiv_memory_breakdown_merge(out, m->memory_breakdown());
    }
    for (const rodiv_dsv4_comp_state * st : { csa_state.get(), hca_state.get(), lid_state.get() }) {
        rodiv_memory_breakdown_merge(out, st->memory_breakdown());
    }
    return out;
}

// Sets how far each sequence can be rolled back after these micro-batches. For every micro-batch a
// sequence appears in, the depth is overwritten, so the last one counts: with n_rs_seq = 4 and
// micro-batches of 512 and 3 tokens, the depth ends at 3. With n_rs_seq = 0 the depth stays 0 and
// seq_rm refuses tail cuts.
void rodiv_kv_cache_dsv4::update_rs_for_ubatches(const std::vector<rodiv_ubatch> & ubatches) {
    if (n_rs_seq == 0) {
        return;
    }
    for (const auto & ub : ubatches) {
        std::vector<uint32_t> count(n_seq_max, 0);
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                const rodiv_seq_id s = ub.seq_id[t][k];
                if (seq_ok(s)) {
                    // A token shared by several sequences counts once for each of them.
                    ++count[s];
                }
            }
        }
        for (uint32_t s = 0; s < n_seq_max; ++s) {
            if (count[s] != 0) {
                // New tokens end a pending rollback, which allows seq_rm to cut again. Sequences
                // absent from the micro-batch keep both values.
                rs_idx[s]   = 0;
                rs_depth[s] = std::min(n_rs_seq, count[s]);
            }
        }
    }
}

// Brings the mirrored layers up to date by copying the source layer's whole tensor, all sequences
// included. Does nothing unless mirrors_dirty is set, and clears the flag so that repeated calls
// copy once.
void rodiv_kv_cache_dsv4::refill_comp_mirrors() {
    if (!mirrors_dirty) {
        return;
    }
    mirrors_dirty = false;
    for (rodiv_kv_cache * kv : { csa.get(), hca.get(), lid.get() }) {
        for (int32_t il : kv->get_layer_ids()) {
            const int32_t b = comp_src.at(il);
            // A layer that is its own source holds the original rows. Outside DeepSeek41 this is
            // true of every layer, so nothing is copied.
            if (b == il) {
                continue;
            }
            dade_tensor * t_src = kv->get_k_storage(b);
            dade_tensor * t_dst = kv->get_k_storage(il);
            DADE_ASSERT(t_src->type == t_dst->type && dade_are_same_shape(t_src, t_dst));
            dade_backend_tensor_copy(t_src, t_dst);
        }
    }
}

// -- batches --

rodiv_memory_context_ptr rodiv_kv_cache_dsv4::init_full() { return std::make_unique<rodiv_kv_cache_dsv4_ctx>(this); }

// Hands the pending stream copies of the three compressor states over to the returned context,
// which owns them from then on.
rodiv_memory_context_ptr rodiv_kv_cache_dsv4::init_update(rodiv_context * lctx, bool optimize) {
    stream_copy_info a = std::move(csa_state->copies), b = std::move(hca_state->copies),
                     c = std::move(lid_state->copies);
    // A moved-from object may still hold something, so the members are reset explicitly. Otherwise
    // a later update could apply the same copies twice.
    csa_state->copies = {};
    hca_state->copies = {};
    lid_state->copies = {};
    return std::make_unique<rodiv_kv_cache_dsv4_ctx>(this, lctx, optimize, std::move(a), std::move(b), std::move(c));
}

namespace {

bool is_coupled(const rodiv_ubatch & ub) {
    for (uint32_t t = 0; t < ub.n_tokens; ++t) {
        if (ub.n_seq_id[t] > 1) {
            return true;
        }
    }
    return false;
}

// One row per (sequence, token) pair, sequences in unique-list order.
rodiv_ubatch expand_coupled(const rodiv_ubatch & ub) {
    if (ub.is_mixed()) {
        throw std::runtime_error("DSV4 coupled micro-batches that mix tokens and embeddings are not supported");
    }
    if (ub.embd != nullptr) {
        throw std::runtime_error("DSV4 coupled embedding ubatches are not supported");
    }
    // rows[i] lists the tokens that belong to unique sequence i. If tokens 0 and 1 are both shared
    // by sequences 0 and 1, the rows are {0, 1} and {0, 1}, T is 4, and the result holds sequence
    // 0's pair followed by sequence 1's. The break keeps a token from being listed twice when it
    // names a sequence twice.
    std::vector<std::vector<uint32_t>> rows(ub.n_seqs_unq);
    uint32_t                           T = 0;
    for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            for (int32_t k = 0; k < ub.n_seq_id[t]; ++k) {
                if (ub.seq_id[t][k] == ub.seq_id_unq[i]) {
                    rows[i].push_back(t);
                    break;
                }
            }
        }
        T += (uint32_t) rows[i].size();
    }
    if (T == 0) {
        return ub;
    }
    // The result is described as n_seqs blocks of n_seq_tokens rows each, which needs equal
    // lengths.
    for (const auto & r : rows) {
        if (r.size() != rows[0].size()) {
            throw std::runtime_error("DSV4 coupled raw writes require equal sequence lengths");
        }
    }
    auto d = std::make_shared<rodiv_ubatch::data_t>();
    const uint32_t n_pos = std::max<uint32_t>(ub.n_pos, 1);
    d->pos.resize((size_t) T * n_pos);
    d->n_seq_id.assign(T, 1);
    d->seq_id_data.resize(T);
    d->seq_id.resize(T);
    // The expanded form serves to place raw writes and requests no outputs.
    d->output.assign(T, 0);
    d->seq_id_unq.assign(ub.seq_id_unq, ub.seq_id_unq + ub.n_seqs_unq);
    d->seq_idx.assign(RODIV_MAX_SEQ, -1);
    if (ub.token) {
        d->token.resize(T);
    }
    uint32_t j = 0;
    for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
        if (ub.seq_id_unq[i] >= 0 && ub.seq_id_unq[i] < RODIV_MAX_SEQ) {
            d->seq_idx[ub.seq_id_unq[i]] = (int32_t) i;
        }
        for (uint32_t t : rows[i]) {
            for (uint32_t a = 0; a < n_pos; ++a) {
                // Positions are stored plane by plane, so the stride changes from n_tokens in the
                // source to T in the result.
                d->pos[(size_t) a * T + j] = ub.pos[(size_t) a * ub.n_tokens + t];
            }
            if (ub.token) {
                d->token[j] = ub.token[t];
            }
            d->seq_id_data[j] = ub.seq_id_unq[i];
            ++j;
        }
    }
    // The pointers refer into seq_id_data, which must not be resized after this.
    for (uint32_t r = 0; r < T; ++r) {
        d->seq_id[r] = &d->seq_id_data[r];
    }
    rodiv_ubatch out;
    out.equal_seqs_flag = 1;
    out.n_tokens        = T;
    out.n_seq_tokens    = (uint32_t) rows[0].size();
    out.n_seqs          = ub.n_seqs_unq;
    out.n_seqs_unq      = ub.n_seqs_unq;
    out.n_pos           = ub.n_pos;
    out.token           = ub.token ? d->token.data() : nullptr;
    out.pos             = d->pos.data();
    out.n_seq_id        = d->n_seq_id.data();
    out.seq_id          = d->seq_id.data();
    out.seq_id_unq      = d->seq_id_unq.data();
    out.seq_idx         = d->seq_idx.data();
    out.output          = d->output.data();
    // The raw pointers set above point into d, so the result has to share ownership of it to keep
    // them valid.
    out.data            = d;
    return out;
}

// A token shared by several sequences is computed once, so its Engram
// n-grams must read the same earlier tokens in each of them: false (after
// logging the first difference) when two of its sequences differ within
// the n-gram's reach. An earlier token is the batch's own entry of that
// sequence at the greatest position not above it, else the window cache's.
bool dsv41_shared_history_ok(const rodiv_hparams & hp, const rodiv_batch & b, const rodiv_kv_cache * swa) {
    const uint32_t N = hp.ple_ngram_size;
    // Without heads, with an n-gram of one token, or without token or sequence arrays there is no
    // earlier token to compare.
    if (hp.ple_n_heads == 0 || N == 1 || b.token == nullptr || b.n_seq_id == nullptr || b.seq_id == nullptr ||
        b.n_tokens <= 0) {
        return true;
    }
    bool shared = false;
    for (int32_t i = 0; i < b.n_tokens; ++i) {
        shared = shared || b.n_seq_id[i] > 1;
    }
    if (!shared) {
        return true;
    }
    // Keys sort by sequence and then position, so the entry just before an upper bound is the
    // latest one at or below a position. A repeated pair keeps the last token.
    std::map<std::pair<rodiv_seq_id, rodiv_pos>, int32_t> own;
    for (int32_t i = 0; i < b.n_tokens; ++i) {
        for (int32_t k = 0; k < b.n_seq_id[i]; ++k) {
            own[{ b.seq_id[i][k], b.pos[i] }] = b.token[i];
        }
    }
    // Token that sequence s has at p or at the nearest earlier position, or -1 if there is none.
    // If the batch holds sequence 1 at positions 4 and 7, a query for position 6 gives the token
    // at 4; the window cache is asked when the batch has nothing at or below p.
    auto history = [&](rodiv_seq_id s, rodiv_pos p) -> int32_t {
        auto it = own.upper_bound({ s, p });
        if (it != own.begin() && std::prev(it)->first.first == s) {
            return std::prev(it)->second;
        }
        if (swa == nullptr || s < 0) {
            return -1;
        }
        const rodiv_kv_cells & c   = swa->get_cells(s);
        const auto &           set = c.seq_pos_set(s);
        // The set holds pairs of position and cell, and UINT32_MAX puts the bound behind all cells
        // at position p itself.
        auto                   at  = set.upper_bound({ p, UINT32_MAX });
        if (at == set.begin()) {
            return -1;
        }
        return c.cell_ext(std::prev(at)->second).token;
    };
    for (int32_t g = 0; g < b.n_tokens; ++g) {
        if (b.n_seq_id[g] < 2 || b.pos[g] <= 0) {
            continue;
        }
        const rodiv_seq_id s0 = b.seq_id[g][0];
        // Looks back N - 1 positions and stops at 0: with N = 3, a token at position 10 is checked
        // at 9 and 8, one at position 1 just at 0. Comparing with the first sequence is enough,
        // since equality with it makes the others equal too.
        for (uint32_t d = 1; d < N && b.pos[g] - rodiv_pos(d) >= 0; ++d) {
            const rodiv_pos p  = b.pos[g] - rodiv_pos(d);
            const int32_t   h0 = history(s0, p);
            for (int32_t k = 1; k < b.n_seq_id[g]; ++k) {
                const int32_t h = history(b.seq_id[g][k], p);
                if (h != h0) {
                    RODIV_LOG_ERROR("%s: token %d at pos %d is shared by seq %d and seq %d, whose Engram n-gram "
                                    "histories differ at pos %d (%d vs %d); decode such tokens per sequence\n",
                                    "dsv41_shared_history_ok", g, b.pos[g], s0, b.seq_id[g][k], p, h0, h);
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

// Checks shared histories, splits the batch, finds raw slots for writing, derives the slots for
// reading and passes it all to a context. The vectors run in parallel: entry m of each belongs to
// micro-batch m.
rodiv_memory_context_ptr rodiv_kv_cache_dsv4::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch,
                                                         bool /*embd_all*/) {
    // Every refusal ends here as a failed preparation: the slot searches
    // only try placements and the plans are built before the rollback
    // bookkeeping moves, so nothing of the memory has changed yet.
    try {
        if (!dsv41_shared_history_ok(hp_raw, balloc.get_batch(), raw->get_swa())) {
            return std::make_unique<rodiv_kv_cache_dsv4_ctx>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
        }
        // Set when any token belongs to more than one sequence; such a batch is split with
        // split_seq instead of split_equal.
        bool coupled = false;
        {
            const rodiv_batch & b = balloc.get_batch();
            for (int32_t i = 0; i < b.n_tokens && b.n_seq_id; ++i) {
                coupled = coupled || b.n_seq_id[i] > 1;
            }
        }
        const bool sequential = raw->get_base()->get_n_stream() > 1 || csa_state->get_n_stream() >= 2;
        std::vector<rodiv_ubatch> ubatches;
        // The split keeps a tail of n_rs_seq + 1 tokens per sequence so the
        // last micro-batch can snapshot that deep; a micro-batch too small
        // for it keeps what fits (the rollback depth follows the tokens a
        // sequence really had in its last micro-batch).
        const uint32_t n_keep_tail = n_rs_seq > 0 && n_ubatch > 1 ? std::min(n_rs_seq + 1, n_ubatch - 1) : 0;
        const bool                all = coupled ? balloc.split_all([&] { return balloc.split_seq(n_ubatch); }, ubatches)
                                                : balloc.split_all([&] {
                                                      return balloc.split_equal(n_ubatch, sequential, n_keep_tail);
                                                  }, ubatches);
        if (!all) {
            RODIV_LOG_ERROR("%s: the batch could not be split into micro-batches\n", "rodiv_kv_cache_dsv4");
            return std::make_unique<rodiv_kv_cache_dsv4_ctx>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
        }
        // A shared token is computed once but written once per sequence. The slot searches
        // therefore use the expanded form, while ubatches keeps the form that is computed.
        std::vector<rodiv_ubatch> ubatches_write;
        for (const auto & ub : ubatches) {
            ubatches_write.push_back(is_coupled(ub) ? expand_coupled(ub) : ub);
        }
        auto sinfos_base = raw->get_base()->prepare(ubatches_write);
        if (sinfos_base.empty()) {
            return std::make_unique<rodiv_kv_cache_dsv4_ctx>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
        }
        auto sinfos_write = raw->get_swa()->prepare(ubatches_write);
        if (sinfos_write.empty()) {
            return std::make_unique<rodiv_kv_cache_dsv4_ctx>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
        }
        rodiv_kv_cache::slot_info_vec_t sinfos_read;
        for (size_t m = 0; m < ubatches.size(); ++m) {
            if (!is_coupled(ubatches[m])) {
                sinfos_read.push_back(sinfos_write[m]);
                continue;
            }
            // A coupled micro-batch reads through one stream, that of its first token's first
            // sequence. If sequences 0 and 1 share the tokens, the write covers streams 0 and 1,
            // and the read takes stream 0 with its slot indexes. The search compares stream
            // numbers with the sequence id, so it expects the two to match.
            const uint32_t first = (uint32_t) ubatches[m].seq_id[0][0];
            const auto &   w     = sinfos_write[m];
            size_t         c     = w.strm.size();
            for (size_t i = 0; i < w.strm.size(); ++i) {
                if (w.strm[i] == first) {
                    c = i;
                    break;
                }
            }
            if (c == w.strm.size()) {
                throw std::runtime_error("DSV4 raw write stream not found for coupled read");
            }
            rodiv_kv_cache::slot_info r;
            r.strm_min = r.strm_max = first;
            r.strm                  = { first };
            r.idxs                  = { w.idxs[c] };
            sinfos_read.push_back(std::move(r));
        }
        return std::make_unique<rodiv_kv_cache_dsv4_ctx>(this, std::move(sinfos_base), std::move(sinfos_write),
                                                         std::move(sinfos_read), std::move(ubatches),
                                                         std::move(ubatches_write));
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: %s\n", "rodiv_kv_cache_dsv4", e.what());
        return std::make_unique<rodiv_kv_cache_dsv4_ctx>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
}
