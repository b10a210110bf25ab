// inkling2: hyper-parameters and their checks, the fusion level, the hop
// width, the stage's tensors and the weights baked at fusion level 2.
#include "models/inkling2.h"

#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// Picks the fusion level from two settings. no_fusion wins by merely being set, even to an empty
// string or "0", and gives 0. Otherwise "exact" gives 1, while an unset, empty or unrecognised
// value gives 2.
int inkling2_fusion_level_of(const char * no_fusion, const char * fusion) {
    if (no_fusion != nullptr) {
        return 0;
    }
    if (fusion == nullptr) {
        return 2;
    }
    return std::strcmp(fusion, "exact") == 0 ? 1 : 2;
}

int inkling2_fusion_level() {
    // The environment is read once, on the first call. Later changes to it have no effect, so
    // every model in the process runs at the same level.
    static const int level = inkling2_fusion_level_of(std::getenv("RODIV_INKLING2_NO_FUSION"),
                                                      std::getenv("RODIV_INKLING2_FUSION"));
    return level;
}

namespace {

// finite and above 0; subnormal values pass
bool positive(float v) { return std::isfinite(v) && v > 0.0f; }

}  // namespace

// Reads the keys, rejects values that the later arithmetic and indexing can't take, then derives
// the state size and hop width. The looped variant runs this first and builds on the results,
// n_block above all.
void rodiv_model_inkling2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    uint32_t        K = 0, V = 0, Vu = 0, B = 0;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_QK_CLIP, hp.attn_qk_clip);
    ml.get_key(LLM_KV_ATTN_RES_BLOCK_SIZE, B);
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, K);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_LENGTH, hp.attn_rel_length);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_EXTENT, hp.attn_rel_extent);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_CLIP, hp.attn_rel_clip);
    ml.get_key(LLM_KV_ATTENTION_LOG_SCALE_FLOOR, hp.attn_log_scale_floor);
    ml.get_key(LLM_KV_ATTENTION_LOG_SCALE_ALPHA, hp.attn_log_scale_alpha);
    ml.get_key(LLM_KV_VOCAB_SIZE, V);
    ml.get_key(LLM_KV_VOCAB_SIZE_UNPADDED, Vu);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    // Both are zeroed before the reads that pass false for them, so a read that leaves its target
    // alone leaves 0.
    hp.expert_weights_scale      = 0.0f;
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    std::vector<int32_t> pattern;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, pattern);

    const uint32_t big = 0x80000000u;
    // The pattern is indexed once per layer below, so its length must match. K of at least 2
    // leaves one or more stored steps (K - 1) for the rolling state, and the two extents stay
    // below 2^31, so they also fit a signed 32-bit index.
    if (pattern.size() != hp.n_layer() || hp.attn_rel_length == 0 || hp.attn_rel_extent == 0 || hp.n_swa == 0 ||
        B == 0 || hp.attn_log_scale_floor == 0 || hp.attn_rel_extent >= big || hp.n_swa >= big || K < 2 || K > 64 ||
        Vu == 0 || Vu > V) {
        throw std::runtime_error("inkling2: invalid dimensions, vocabulary, or layer pattern");
    }
    if (!positive(hp.f_norm_rms_eps) || !positive(hp.attn_qk_clip) || !positive(hp.attn_rel_clip) ||
        !positive(hp.situ_beta) || !positive(hp.situ_linear_beta)) {
        throw std::runtime_error("inkling2: normalization, clipping and scaling parameters must be finite and "
                                 "positive");
    }
    // -0 compares equal to 0 and passes
    if (!std::isfinite(hp.attn_log_scale_alpha) || hp.attn_log_scale_alpha < 0.0f) {
        // The finiteness test is needed beside the sign test, because NaN < 0 is false and a NaN
        // would otherwise get through.
        throw std::runtime_error("inkling2: invalid logarithmic scale");
    }
    // Two vocabulary sizes are kept: hp.n_vocab is the unpadded one, which the tokenizer must
    // match, and n_vocab_padded is the width of the embedding and output tensors.
    hp.n_shortconv_l_cache = K;
    hp.n_vocab             = Vu;
    hp.attn_res_block_size = B;
    n_vocab_padded         = V;
    n_block                = B;
    // A non-zero pattern entry marks a sliding-window layer; zero marks a full-attention layer,
    // which has more norms and per-token convolution taps.
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        hp.swa_layers[il] = pattern[il] != 0;
    }

    // every layer keeps a rolling convolution state beside its cache: a
    // rewind goes through the recurrent checkpoints
    hp.recurrent_layer_arr.fill(1);
    hp.swa_type     = RODIV_SWA_TYPE_STANDARD;
    hp.moe_router_f32 = true;
    fusion          = inkling2_fusion_level();
    // Filled by position, so the order must follow the fields of inkling2_row_bounds: qk_clip,
    // rel_clip, eps.
    row_bounds      = { hp.attn_qk_clip, hp.attn_rel_clip, hp.f_norm_rms_eps };
    hp.expert_weights_norm_eps = fusion == 0 ? 1e-20f : 0.0f;
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        hp.rope_layers[il] = 0;
    }

    // C is the largest number of convolution channels in one layer: keys and values with Hkv D
    // channels each, and the two post convolutions with n_embd each. With Hkv D = 1024 and n_embd
    // = 4096 that is 2 (1024 + 4096) = 10240, and K = 4 stores 3 * 10240 = 30720 values per
    // sequence.
    uint64_t C = 0;
    for (uint32_t il = 0; il < hp.n_layer(); ++il) {
        const uint32_t H = hp.n_head(il), Hkv = hp.n_head_kv(il), used = hp.n_expert_used(il);
        // Hkv is tested for zero before the remainder is taken. Key and value head sizes must
        // agree because one D shapes both sets of tensors and the doubled key width above stands
        // for the value width too.
        if (Hkv == 0 || H % Hkv != 0 || hp.n_embd_head_k_l(il) != hp.n_embd_head_v_l(il) || used == 0 ||
            used > hp.n_expert || hp.n_ff_exp(il) == 0) {
            throw std::runtime_error("inkling2: invalid attention or expert dimensions");
        }
        C = std::max<uint64_t>(C, 2 * (uint64_t(hp.n_embd_k_gqa(il)) + hp.n_embd));
    }
    // The product is formed in 64 bits, where these ranges can't overflow. Since K - 1 is at least
    // 1, passing this test also means that C itself fits the 32-bit field it is stored in.
    if (C * (K - 1) >= (uint64_t(1) << 32)) {
        throw std::runtime_error("inkling2: convolution state is too large");
    }
    hp.n_shortconv_embd = uint32_t(C);
    type                = llm_type_by_name("?B");
    // The looped variant has no layout yet when it calls this function, so it is left out here and
    // calls set_hop_width itself once its layout is built.
    if (arch == LLM_ARCH_INKLING2) {
        set_hop_width();
    }
}

// Builds the plain layout anew on each call from the layer count and n_block, so load_arch_hparams
// must have set both.
inkling2_loop_step rodiv_model_inkling2::step(int p) const {
    return inkling2_plain_layout(hparams.n_layer(), n_block).step(p);
}

rodiv_model_inkling2::hop_shape rodiv_model_inkling2::hop_at(int p) const {
    return inkling2_plain_layout(hparams.n_layer(), n_block).hop_at(p);
}

// Sets the width of the values passed between stages. A stage that spans the whole model returns
// early and leaves the input and output widths alone.
void rodiv_model_inkling2::set_hop_width() {
    const int n   = int(hparams.n_layer());
    const int end = params.layer_end < 1 ? n : params.layer_end;
    if (params.is_first_stage && params.is_last_stage && params.layer_start <= 0 && end >= n) {
        return;
    }
    // Takes the widest hop over all cut positions, not just this stage's own two, so every stage
    // agrees on one width wherever the model is cut. If the widest hop carries 5 vectors and
    // n_embd is 4096, both widths become 20480.
    int32_t width = 1;
    for (int p = 1; p <= n; ++p) {
        width = std::max(width, hop_at(p).vecs());
    }
    hparams.n_embd_inp = uint32_t(width) * hparams.n_embd;
    hparams.n_embd_out = hparams.n_embd_inp;
}

void rodiv_model_inkling2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const auto &  hp     = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t V      = n_vocab_padded;
    const int64_t K      = hp.n_shortconv_l_cache;
    const int64_t R      = hp.attn_rel_length;
    const int64_t n_exp  = hp.n_expert;
    // The token tensors below are V wide, padding included, but the tokenizer is held to the
    // unpadded count.
    if (vocab.n_tokens() != int64_t(hp.n_vocab)) {
        throw std::runtime_error("inkling2: tokenizer size must equal the unpadded vocabulary size");
    }
    // A negative layer_start means from layer 0, and a layer_end below 1 means up to the last
    // layer.
    const int start = std::max(params.layer_start, 0);
    const int end   = params.layer_end < 1 ? int(hp.n_layer()) : params.layer_end;

    if (params.is_first_stage) {
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, V }, 0);
        tok_embd_norm = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
    }
    if (params.is_last_stage) {
        output           = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, V }, 0);
        output_norm      = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_res_query = create_tensor(tn(LLM_TENSOR_OUTPUT_RES_QUERY, "weight"), { n_embd }, 0);
    }
    // One entry per physical layer, whatever the stage holds, so that the layer number stays a
    // valid index. Layers skipped below keep their empty entry.
    ink_layers.assign(size_t(n_layer_phys()), rodiv_inkling2_layer{});
    for (int il = 0; il < n_layer_phys(); ++il) {
        if (!stage_uses_weights(il, start, end)) {
            continue;
        }
        rodiv_inkling2_layer & l   = ink_layers[size_t(il)];
        const bool             swa = hp.is_swa(uint32_t(il));
        const int64_t          H   = hp.n_head(uint32_t(il));
        const int64_t          Hkv = hp.n_head_kv(uint32_t(il));
        const int64_t          D   = hp.n_embd_head_k_l(uint32_t(il));
        const int64_t          F   = hp.n_ff_exp(uint32_t(il));
        // X is the number of distances with a loaded bias column: the window in a sliding-window
        // layer, the relative extent in a full-attention one.
        const int64_t          X   = swa ? hp.n_swa : hp.attn_rel_extent;
        auto w = [&](llm_tensor t, std::initializer_list<int64_t> ne, int flags = 0) {
            return create_tensor(tn(t, "weight", il), ne, flags);
        };
        l.attn_q         = w(LLM_TENSOR_ATTN_Q, { n_embd, H * D });
        l.attn_k         = w(LLM_TENSOR_ATTN_K, { n_embd, Hkv * D });
        l.attn_v         = w(LLM_TENSOR_ATTN_V, { n_embd, Hkv * D });
        l.attn_output    = w(LLM_TENSOR_ATTN_OUTPUT, { H * D, n_embd });
        l.attn_gate      = w(LLM_TENSOR_ATTN_GATE, { n_embd, H * D });
        l.attn_q_clip    = w(LLM_TENSOR_ATTN_Q_CLIP, { D, H });
        l.attn_sink_proj = w(LLM_TENSOR_ATTN_SINK_PROJ, { n_embd, H });
        l.attn_rel       = w(LLM_TENSOR_ATTN_REL, { n_embd, H * R });
        l.attn_rel_bias  = w(LLM_TENSOR_ATTN_REL_BIAS, { R, X });
        l.attn_rel_clip  = w(LLM_TENSOR_ATTN_REL_CLIP, { R, H });
        // Convolution weights hold one contiguous row of K taps per channel; the baking in
        // post_load_tensors relies on this order.
        l.attn_k_conv    = w(LLM_TENSOR_ATTN_K_CONV, { K, Hkv * D });
        l.attn_v_conv    = w(LLM_TENSOR_ATTN_V_CONV, { K, Hkv * D });
        l.attn_post_conv = w(LLM_TENSOR_ATTN_POST_CONV, { K, n_embd });
        l.ffn_post_conv  = w(LLM_TENSOR_FFN_POST_CONV, { K, n_embd });
        // A sliding-window layer norms one shared attention input. A full-attention layer norms
        // query, key and value inputs separately and also projects K taps per key/value head from
        // each token, the taps that inkling2_conv_taps adds.
        if (swa) {
            l.attn_norm = w(LLM_TENSOR_ATTN_NORM, { n_embd });
        } else {
            l.attn_q_inp_norm  = w(LLM_TENSOR_ATTN_Q_INP_NORM, { n_embd });
            l.attn_k_inp_norm  = w(LLM_TENSOR_ATTN_K_INP_NORM, { n_embd });
            l.attn_v_inp_norm  = w(LLM_TENSOR_ATTN_V_INP_NORM, { n_embd });
            l.attn_k_conv_proj = w(LLM_TENSOR_ATTN_K_CONV_PROJ, { n_embd, Hkv * K });
            l.attn_v_conv_proj = w(LLM_TENSOR_ATTN_V_CONV_PROJ, { n_embd, Hkv * K });
        }
        // Layer 0 has no such query. Elsewhere there is one column per attention input: one for a
        // sliding-window layer, three for a full-attention layer.
        if (il != 0) {
            l.attn_res_query = w(LLM_TENSOR_ATTN_RES_QUERY, { n_embd, swa ? 1 : 3 });
        }
        l.ffn_res_query    = w(LLM_TENSOR_FFN_RES_QUERY, { n_embd });
        l.ffn_norm         = w(LLM_TENSOR_FFN_NORM, { n_embd });
        l.ffn_gate_inp     = w(LLM_TENSOR_FFN_GATE_INP, { n_embd, n_exp });
        // The only tensor created here that a model may lack.
        l.exp_probs_b      = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_exp }, TENSOR_NOT_REQUIRED);
        // Gate and up projections share one tensor, 2F values per expert, in the merged form that
        // inkling2_situ_merged reads; the activation halves them, so the down projection takes F.
        l.ffn_gate_up_exps = w(LLM_TENSOR_FFN_GATE_UP_EXPS, { n_embd, 2 * F, n_exp });
        l.ffn_down_exps    = w(LLM_TENSOR_FFN_DOWN_EXPS, { F, n_embd, n_exp });
    }
}

namespace {

// the f32 values of a loaded two-dimensional f32 tensor, or nothing
bool read_2d_f32(const dade_tensor * t, std::vector<float> & out) {
    // Refuses a null or unallocated tensor, any other type, and any other number of dimensions. On
    // refusal out is left as it was, and callers then go without the derived tensor.
    if (t == nullptr || t->buffer == nullptr || t->type != DADE_TYPE_F32 || dade_n_dims(t) != 2) {
        return false;
    }
    out.resize(size_t(dade_nelements(t)));
    // Copied through the backend, since the tensor's data may lie in memory the host can't read
    // directly.
    dade_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
}

}  // namespace

// Leaves baked in one of three states: empty at level 0, one blank entry per physical layer at
// level 1, filled entries at level 2. The looped variant tests for emptiness, so level 1 must
// still size the vector.
void rodiv_model_inkling2::post_load_tensors() {
    baked.clear();
    if (fusion == 0) {
        return;
    }
    baked.assign(size_t(n_layer_phys()), baked_conv{});
    if (fusion == 1) {
        return;
    }
    const int64_t K = hparams.n_shortconv_l_cache;
    // Folds a convolution, the addition of its input and the scale of the sum into one set of
    // taps. Returns null when the weights can't be read as f32 or don't have K taps per channel.
    auto bake = [&](int il, const dade_tensor * w, const char * name, int shift) -> dade_tensor * {
        std::vector<float> v;
        if (!read_2d_f32(w, v) || w->ne[0] != K) {
            return nullptr;
        }
        // The scale is one over the root of the number of terms summed: K taps, or 2K with shift
        // 1, plus the input itself. For K = 4 that is 1 / sqrt(5), about 0.447, or 1 / sqrt(9) =
        // 1/3 with shift 1.
        const float s = 1.0f / std::sqrt(float((K << shift) + 1));
        for (int64_t c = 0; c < w->ne[1]; ++c) {
            float * row = v.data() + c * K;
            // Adding 1 to the last tap adds that step's input unweighted. It must come before the
            // scaling, which covers this term too: with K = 4 and shift 1, taps {0.5, 0, 0, 1}
            // become {0.167, 0, 0, 0.667}.
            row[K - 1] += 1.0f;
            for (int64_t i = 0; i < K; ++i) {
                row[i] *= s;
            }
        }
        const std::string n = "blk." + std::to_string(il) + "." + name + ".baked";
        return make_derived_f32(n.c_str(), w, K, w->ne[1], 1, v.data());
    };
    for (int il = 0; il < n_layer_phys(); ++il) {
        const rodiv_inkling2_layer & l = ink_layers[size_t(il)];
        baked_conv &                 b = baked[size_t(il)];
        std::vector<float>           rel;
        if (read_2d_f32(l.attn_rel_bias, rel)) {
            const int64_t R = l.attn_rel_bias->ne[0], n = l.attn_rel_bias->ne[1];
            // Takes the factor rel_clip into the table, which fits the rel_unit form of
            // inkling2_attn_rows, where the relative rows leave it out. Used with the other form,
            // the bias would be scaled twice.
            for (float & x : rel) {
                x *= hparams.attn_rel_clip;
            }
            // Appends one column of zeros, at the end because the columns lie one after the other.
            // With n = 512, distances 0 to 511 pick loaded columns and index 512 picks a bias of
            // zero.
            rel.resize(size_t(R * (n + 1)), 0.0f);
            const std::string name = "blk." + std::to_string(il) + ".attn_rel_bias.baked";
            b.rel_bias             = make_derived_f32(name.c_str(), l.attn_rel_bias, R, n + 1, 1, rel.data());
        }
        // Full-attention layers add K per-token taps to the K fixed ones of their key and value
        // convolutions, hence the doubled count. The post convolutions have fixed taps alone and
        // keep shift 0.
        const int shift  = hparams.is_swa(uint32_t(il)) ? 0 : 1;
        b.k_conv         = bake(il, l.attn_k_conv, "attn_k_conv", shift);
        b.v_conv         = bake(il, l.attn_v_conv, "attn_v_conv", shift);
        b.attn_post_conv = bake(il, l.attn_post_conv, "attn_post_conv", 0);
        b.ffn_post_conv  = bake(il, l.ffn_post_conv, "ffn_post_conv", 0);
    }
}

void rodiv_model_inkling2_loop::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_model_inkling2::load_arch_hparams(ml);
    rodiv_hparams & hp = hparams;
    uint32_t        S = 0, E = 0, P = 0;
    bool            varying = false;
    ml.get_key(LLM_KV_LOOP_START, S);
    ml.get_key(LLM_KV_LOOP_END, E);
    ml.get_key(LLM_KV_LOOP_COUNT, P);
    ml.get_key(LLM_KV_LOOP_GATE_RANK, gate_rank);
    ml.get_key(LLM_KV_LOOP_VARYING, varying, false);
    // Must be read before n_layer_all grows below, while the count still covers the physical
    // layers alone.
    const uint32_t T = hp.n_layer();
    layout           = inkling2_loop_layout(T, n_block, S, E, P, gate_rank, varying, hp.n_layer_nextn != 0);
    // every logical layer past the physical ones gets a cache slot and a
    // rolling state, with its physical layer's shape
    const uint32_t N = uint32_t(layout.n_logical());
    // The added layers repeat shapes already seen, so the convolution state size that the base
    // function derived still covers them.
    for (uint32_t il = T; il < N; ++il) {
        const uint32_t ph         = uint32_t(layout.layer_phys(int32_t(il)));
        hp.n_head_arr[il]          = hp.n_head_arr[ph];
        hp.n_head_kv_arr[il]       = hp.n_head_kv_arr[ph];
        hp.n_ff_arr[il]            = hp.n_ff_arr[ph];
        hp.n_ff_exp_arr[il]        = hp.n_ff_exp_arr[ph];
        hp.n_expert_used_arr[il]   = hp.n_expert_used_arr[ph];
        hp.swa_layers[il]          = hp.swa_layers[ph];
        hp.recurrent_layer_arr[il] = hp.recurrent_layer_arr[ph];
        hp.rope_layers[il]         = 0;
    }
    // Raised only after the per-layer arrays are filled. The hop width comes last, since it
    // depends on both the layout and the layer count.
    hp.n_layer_all = N;
    set_hop_width();
}

void rodiv_model_inkling2_loop::load_arch_tensors(rodiv_model_loader & ml) {
    rodiv_model_inkling2::load_arch_tensors(ml);
    const int64_t n_embd = hparams.n_embd, r = gate_rank;
    const int     start  = std::max(params.layer_start, 0);
    const int     end    = params.layer_end < 1 ? int(hparams.n_layer()) : params.layer_end;
    // Indexed from the start of the loop: core layer i is at i - S. Entries this stage doesn't use
    // keep a null msg_query, which post_load_tensors tests.
    loop_layers.assign(size_t(layout.core()), rodiv_inkling2_loop_layer{});
    // The index in these tables is the gate number: query, key, value, then feed-forward. The
    // stacking in post_load_tensors takes the first three, so the order matters.
    static const llm_tensor down[4]   = { LLM_TENSOR_LOOP_Q_CTRL_DOWN, LLM_TENSOR_LOOP_K_CTRL_DOWN,
                                          LLM_TENSOR_LOOP_V_CTRL_DOWN, LLM_TENSOR_LOOP_FFN_CTRL_DOWN };
    static const llm_tensor gain[4]   = { LLM_TENSOR_LOOP_Q_CTRL_GAIN, LLM_TENSOR_LOOP_K_CTRL_GAIN,
                                          LLM_TENSOR_LOOP_V_CTRL_GAIN, LLM_TENSOR_LOOP_FFN_CTRL_GAIN };
    static const llm_tensor forget[4] = { LLM_TENSOR_LOOP_Q_CTRL_FORGET, LLM_TENSOR_LOOP_K_CTRL_FORGET,
                                          LLM_TENSOR_LOOP_V_CTRL_FORGET, LLM_TENSOR_LOOP_FFN_CTRL_FORGET };
    for (int i = layout.S; i < layout.E; ++i) {
        if (!layout.stage_uses_loop_tensors(i, start, end)) {
            continue;
        }
        rodiv_inkling2_loop_layer & l = loop_layers[size_t(i - layout.S)];
        l.msg_query = create_tensor(tn(LLM_TENSOR_LOOP_MSG_QUERY, "weight", i), { n_embd, 4 }, 0);
        for (size_t j = 0; j < 4; ++j) {
            // Each gate is low-rank: its concatenated input of 2 n_embd values goes down to r, and
            // two projections bring that back up to n_embd as the gain and forget inputs of
            // inkling2_gate_mix.
            l.ctrl_down[j]   = create_tensor(tn(down[j], "weight", i), { 2 * n_embd, r }, 0);
            l.ctrl_gain[j]   = create_tensor(tn(gain[j], "weight", i), { r, n_embd }, 0);
            l.ctrl_forget[j] = create_tensor(tn(forget[j], "weight", i), { r, n_embd }, 0);
        }
    }
}

// Has to run after load_arch_tensors, whose assign would discard the added entries. The copied
// entries refer to the same tensors, so later passes take no further weight memory. layers is not
// resized here and must already hold N entries.
void rodiv_model_inkling2_loop::post_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    // the later passes find the core's weights under their own layer numbers
    const int N = layout.n_logical();
    ink_layers.resize(size_t(N));
    for (int il = layout.T; il < N; ++il) {
        const int ph          = layout.layer_phys(il);
        ink_layers[size_t(il)] = ink_layers[size_t(ph)];
        layers[size_t(il)]     = layers[size_t(ph)];
    }
}

// Adds the stacked gate matrices at levels 1 and 2; unlike the baked convolutions they change no
// values, only how the matrices are laid out.
void rodiv_model_inkling2_loop::post_load_tensors() {
    rodiv_model_inkling2::post_load_tensors();
    if (baked.empty()) {
        return;
    }
    for (size_t i = 0; i < loop_layers.size(); ++i) {
        rodiv_inkling2_loop_layer & lp = loop_layers[i];
        if (lp.msg_query == nullptr) {
            continue;
        }
        const int core = int(layout.S) + int(i);
        // Joins the query, key and value matrices of one kind into a single tensor with the gate
        // as third dimension. With n_embd = 4096 and r = 64 the down stack is {8192, 64, 3}. The
        // feed-forward gate stays separate.
        auto stack = [&](const std::array<dade_tensor *, 4> & m, const char * name) -> dade_tensor * {
            std::vector<float> all, one;
            for (size_t j = 0; j < 3; ++j) {
                // The read comes first so that a null matrix ends the test before its shape is
                // looked at; m[0] is thus known to be valid from the first round on.
                if (!read_2d_f32(m[j], one) || m[j]->ne[0] != m[0]->ne[0] || m[j]->ne[1] != m[0]->ne[1]) {
                    return nullptr;
                }
                all.insert(all.end(), one.begin(), one.end());
            }
            const std::string n = "blk." + std::to_string(core) + "." + name;
            return make_derived_f32(n.c_str(), m[0], m[0]->ne[0], m[0]->ne[1], 3, all.data());
        };
        lp.qkv_down_stack   = stack(lp.ctrl_down, "loop_qkv_ctrl_down.stack");
        lp.qkv_gain_stack   = stack(lp.ctrl_gain, "loop_qkv_ctrl_gain.stack");
        lp.qkv_forget_stack = stack(lp.ctrl_forget, "loop_qkv_ctrl_forget.stack");
        // All three stacks or none: if one can't be built the others are dropped as well, so a
        // reader never meets a partial set.
        if (!lp.qkv_down_stack || !lp.qkv_gain_stack || !lp.qkv_forget_stack) {
            lp.qkv_down_stack = lp.qkv_gain_stack = lp.qkv_forget_stack = nullptr;
        }
    }
}
