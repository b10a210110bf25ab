// Per-layer queries and layer patterns of the hyper-parameter record.
//
// Every per-layer read is checked against the file's block count: a block
// number past it is a programming error, never a value to clamp.
#include "rodiv-hparams.h"

#include <algorithm>

// Answers per-layer questions about the record and derives row and state widths from them. Head
// counts and head sizes multiply into key and value widths, which two scans walk block by block to
// find variation and the maximum. Sliding-window flags choose between two sets of head sizes, so
// those flags and the block counts have to be in place before a width is asked for. The pattern
// setters at the end write the sliding-window and recurrent flags that the queries read.
#define HP_CHECK(il) \
    do { if ((il) >= n_layer_all) { DADE_ABORT("fatal error"); } } while (0)
#define HP_CHECK_FLAG(name, il) \
    do { if ((il) >= n_layer_all) { DADE_ABORT("%s: il (%u) out of bounds (n_layer_all: %u)\n", name, il, n_layer_all); } } while (0)

uint32_t rodiv_hparams::n_head(uint32_t il) const { HP_CHECK(il); return n_head_arr[il]; }
uint32_t rodiv_hparams::n_head_kv(uint32_t il) const { HP_CHECK(il); return n_head_kv_arr[il]; }
uint32_t rodiv_hparams::n_ff(uint32_t il) const { HP_CHECK(il); return n_ff_arr[il]; }
uint32_t rodiv_hparams::n_ff_exp(uint32_t il) const { HP_CHECK(il); return n_ff_exp_arr[il]; }
uint32_t rodiv_hparams::n_expert_used(uint32_t il) const { HP_CHECK(il); return n_expert_used_arr[il]; }

// Covers the trailing NextN blocks too, and gives 0 for a record without blocks.
uint32_t rodiv_hparams::n_expert_used_max() const {
    uint32_t m = 0;
    for (uint32_t il = 0; il < n_layer_all && il < RODIV_MAX_LAYERS; ++il) {
        m = std::max(m, n_expert_used_arr[il]);
    }
    return m;
}

uint32_t rodiv_hparams::n_gqa(uint32_t il) const {
    const uint32_t kv = n_head_kv(il);
    // A layer without KV heads gives 0 instead of dividing by zero; 32 heads over 8 KV heads give
    // 4.
    return kv == 0 ? 0 : n_head(il) / kv;
}

// These three selectors have no bounds check of their own: is_swa aborts on a bad block number
// before either value is chosen.
uint32_t rodiv_hparams::n_rot_l(uint32_t il) const { return is_swa(il) ? n_rot_swa : n_rot; }
uint32_t rodiv_hparams::n_embd_head_k_l(uint32_t il) const { return is_swa(il) ? n_embd_head_k_swa : n_embd_head_k; }
uint32_t rodiv_hparams::n_embd_head_v_l(uint32_t il) const { return is_swa(il) ? n_embd_head_v_swa : n_embd_head_v; }
uint32_t rodiv_hparams::n_embd_k_gqa(uint32_t il) const { return n_embd_head_k_l(il) * n_head_kv(il); }
uint32_t rodiv_hparams::n_embd_v_gqa(uint32_t il) const { return n_embd_head_v_l(il) * n_head_kv(il); }

// Whether a per-layer width differs from layer 0's, and its largest value.
static bool width_varies(const rodiv_hparams & hp, uint32_t (rodiv_hparams::*width)(uint32_t) const) {
    // Layer 0 is the reference and goes through the checked query, so a record with no blocks
    // aborts here instead of returning false.
    const uint32_t v0 = (hp.*width)(0);
    for (uint32_t il = 1; il < hp.n_layer_all; ++il) {
        if ((hp.*width)(il) != v0) {
            return true;
        }
    }
    return false;
}

static uint32_t width_max(const rodiv_hparams & hp, uint32_t (rodiv_hparams::*width)(uint32_t) const) {
    uint32_t m = (hp.*width)(0);
    for (uint32_t il = 1; il < hp.n_layer_all; ++il) {
        m = std::max(m, (hp.*width)(il));
    }
    return m;
}

bool rodiv_hparams::is_n_embd_k_gqa_variable() const { return width_varies(*this, &rodiv_hparams::n_embd_k_gqa); }
bool rodiv_hparams::is_n_embd_v_gqa_variable() const { return width_varies(*this, &rodiv_hparams::n_embd_v_gqa); }
uint32_t rodiv_hparams::n_embd_k_gqa_max() const { return width_max(*this, &rodiv_hparams::n_embd_k_gqa); }
uint32_t rodiv_hparams::n_embd_v_gqa_max() const { return width_max(*this, &rodiv_hparams::n_embd_v_gqa); }

// Without an explicit width, an input row holds the main embedding plus one per deepstack layer: 3
// such layers with n_embd 1000 give 4000.
uint32_t rodiv_hparams::n_embd_inp_v() const { return n_embd_inp != 0 ? n_embd_inp : (n_deepstack_layers + 1) * n_embd; }
uint32_t rodiv_hparams::n_embd_inp_enc_v() const { return n_embd_inp_enc != 0 ? n_embd_inp_enc : n_embd_inp_v(); }
uint32_t rodiv_hparams::n_embd_out_v() const { return n_embd_out != 0 ? n_embd_out : n_embd; }
uint32_t rodiv_hparams::n_embd_nextn() const { return n_embd_h_nextn != 0 ? n_embd_h_nextn : n_embd; }

// The first non-zero field decides the formula, so the order of the tests matters when a model
// sets several of them.
uint32_t rodiv_hparams::n_embd_r() const {
    if (wkv_head_size != 0) {
        return token_shift_count * n_embd;
    }
    if (n_shortconv_embd != 0) {
        return (n_shortconv_l_cache - 1) * n_shortconv_embd;
    }
    if (n_shortconv_l_cache != 0) {
        return (n_shortconv_l_cache - 1) * n_embd;
    }
    if (conv_state_dim != 0) {
        return (2 * ssm_d_conv - 2) * conv_state_dim;
    }
    if (kda_head_dim != 0) {
        // Three parts of ssm_d_conv - 1 columns each; a kernel of 4 gives 9, the same as the
        // fallback for an unset kernel. Layer 0's head count stands for the whole model.
        return kda_head_dim * n_head(0) * (ssm_d_conv != 0 ? 3 * ssm_d_conv - 3 : 9);
    }
    // The zero test keeps the unsigned subtraction from wrapping. With a kernel of 4, an inner
    // size of 2048 and no groups the result is 3 * 2048 = 6144.
    return (ssm_d_conv > 0 ? ssm_d_conv - 1 : 0) * (ssm_d_inner + 2 * ssm_n_group * ssm_d_state);
}

// Has no short-convolution case: a model that sets only those fields reaches the last product and
// gets 0, since the ssm sizes default to zero.
uint32_t rodiv_hparams::n_embd_s() const {
    if (wkv_head_size != 0) {
        return wkv_head_size * n_embd;
    }
    if (conv_state_dim != 0) {
        return n_embd_v_gqa(0) / 2;
    }
    if (kda_head_dim != 0) {
        return kda_head_dim * kda_head_dim * n_head(0);
    }
    if (linear_head_dim != 0) {
        return linear_head_dim * linear_head_dim * n_head(0);
    }
    return ssm_d_state * ssm_d_inner;
}

bool rodiv_hparams::is_swa(uint32_t il) const { HP_CHECK_FLAG("is_swa", il); return swa_layers[il] != 0; }
bool rodiv_hparams::is_recr(uint32_t il) const { HP_CHECK_FLAG("is_recr", il); return recurrent_layer_arr[il] != 0; }

bool rodiv_hparams::is_swa_any() const {
    for (uint32_t il = 0; il < n_layer_all; ++il) {
        if (swa_layers[il]) {
            return true;
        }
    }
    return false;
}

uint32_t rodiv_hparams::ple_conv_state() const {
    if (!ple_conv || ple_conv_kernel == 0) {
        return 0;
    }
    // A kernel of k keeps k - 1 earlier steps, so a kernel of 1 needs no state; a kernel of 0 has
    // returned above, before the subtraction could wrap.
    return (ple_conv_kernel - 1) * ple_ngram_size * dsv4_hc_mult * n_embd;
}

bool rodiv_hparams::is_ple(uint32_t il) const { HP_CHECK_FLAG("is_ple", il); return ple_layers.test(il); }

uint32_t rodiv_hparams::n_pos_per_embd() const {
    return (rope_type == RODIV_ROPE_TYPE_MROPE || rope_type == RODIV_ROPE_TYPE_IMROPE) ? 4 : 1;
}

// Both lengths must be set; with only one, the two widths below fall back to layer 0's ordinary
// head sizes, which are the sliding-window ones if layer 0 is flagged.
bool rodiv_hparams::is_mla() const { return key_length_mla != 0 && value_length_mla != 0; }
uint32_t rodiv_hparams::n_embd_head_k_mla() const { return is_mla() ? key_length_mla : n_embd_head_k_l(0); }
uint32_t rodiv_hparams::n_embd_head_v_mla() const { return is_mla() ? value_length_mla : n_embd_head_v_l(0); }

// Bounded by the main layers, not by all blocks: a trailing NextN block number aborts here
// although the other flag queries accept it.
bool rodiv_hparams::is_indexer_full(uint32_t il) const {
    if (il >= n_layer()) {
        DADE_ABORT("%s: il (%u) out of bounds (n_layer: %u)\n", "is_indexer_full", il, n_layer());
    }
    return indexer_full_layers[il] != 0;
}

uint32_t rodiv_hparams::kv_source(uint32_t il) const { HP_CHECK_FLAG("kv_source", il); return kv_source_arr[il]; }
// A layer owns its KV when it is its own source, which is the default for each layer. If layer 9
// has source 5, has_kv(9) is false.
bool rodiv_hparams::has_kv(uint32_t il) const { HP_CHECK_FLAG("kv_source", il); return kv_source_arr[il] == il; }

bool rodiv_hparams::has_rope(uint32_t il) const {
    // This layer overrides whatever rope_layers holds for it; the sign test excludes -1, which
    // means no such layer, before the cast to unsigned.
    if (nope_layer >= 0 && il == uint32_t(nope_layer)) {
        return false;
    }
    HP_CHECK_FLAG("has_rope", il);
    return rope_layers[il] != 0;
}

bool rodiv_hparams::use_mrope() const { return rope_sections[0] > 0 && rope_sections[1] > 0; }

// The flag of main layer il for a period of n_pattern: the last (or, dense
// first, the first) layer of each period is the unflagged one.
static void fill_pattern(std::array<uint32_t, RODIV_MAX_LAYERS> & arr, uint32_t n_layer, uint32_t n_layer_all,
                         uint32_t n_pattern, bool dense_first) {
    for (uint32_t il = 0; il < n_layer; ++il) {
        // Tested first because the branches below take a remainder by n_pattern. A period of 0
        // flags every main layer, while a period of 1 flags none.
        if (n_pattern == 0) {
            arr[il] = 1;
        } else if (dense_first) {
            // A period of 4 gives 0, 1, 1, 1 and repeats.
            arr[il] = (il % n_pattern) != 0;
        } else {
            // A period of 4 gives 1, 1, 1, 0 and repeats.
            arr[il] = (il % n_pattern) < (n_pattern - 1);
        }
    }
    // The NextN blocks after the main layers are cleared explicitly, so flags set earlier do not
    // survive a new pattern.
    for (uint32_t il = n_layer; il < n_layer_all && il < RODIV_MAX_LAYERS; ++il) {
        arr[il] = 0;
    }
}

// Replaces the flags of all blocks, so per-layer exceptions must be written afterwards.
// n_layer_all and n_layer_nextn must already hold their final values, as they decide where the
// pattern stops.
void rodiv_hparams::set_swa_pattern(uint32_t n_pattern, bool dense_first) {
    fill_pattern(swa_layers, n_layer(), n_layer_all, n_pattern, dense_first);
}

void rodiv_hparams::set_recr_pattern(uint32_t n_pattern, bool dense_first) {
    fill_pattern(recurrent_layer_arr, n_layer(), n_layer_all, n_pattern, dense_first);
}
