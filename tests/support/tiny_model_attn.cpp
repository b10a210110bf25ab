// The kit's rows of the attention decoders without latent attention: olmo
// (no norm weights, Q/K/V clamped at 1, the head tied when asked), olmo2
// (norms after attention and after the feed-forward block, whole-row Q/K
// norms, window 3 on layers 0-2 and a dense layer 3) and olmoe (pre-norm
// experts n_ff wide under whole-row Q/K norms, as many K/V heads as Q
// heads); gpt-oss (window 3 on layers 0 and 2, sinks, biased router and
// experts whose gate and up biases are wide enough to reach the SwiGLU's
// clamp), openelm (3 layers of 2, 4 and 4 heads over 1, 2 and 2 K/V heads
// and feed-forward widths 64, 96 and 128, one fused Q/K/V) and orion
// (layer norms with biases); rodiv4 (4 layers: experts with a shared one on
// layers 1 and 3, chunked attention on layers 0-2, layer 3 without RoPE and
// scaled by the attention temperature); llada (an attention-output bias,
// feed-forward biases and RoPE factors that the class loads and does not
// apply) and llada-moe (per-head Q/K norms, experts n_ff / 2 wide without
// the width key), both without a cache or a causal mask; zudezo (window 3
// on layers 0-2, which alone rotate, value embeddings, gates, XSA, residual
// scales, four taps of earlier inputs on layers 0-2 and a logit cap),
// rozozerar (Q/K norms after RoPE) and zoruv-erare (window pattern 1, 1, 0,
// 1, latent experts on layers 1 and 3).
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

// A name listed here also needs its own branch in tiny_attn_row, which throws for a name it does
// not match. The tensor and key functions below do no such check, so a new row is added to all of
// them together.
const std::vector<std::string> k_rows = { "olmo", "olmo2", "olmoe", "gpt-oss", "openelm", "orion", "rodiv4",
                                          "llada", "llada-moe", "zudezo", "rozozerar", "zoruv-erare" };

// openelm's layers
const std::vector<int> k_elm_heads = { 2, 4, 4 }, k_elm_heads_kv = { 1, 2, 2 }, k_elm_ff = { 64, 96, 128 };

}  // namespace

// Asks the other groups first, in the order core, attn2, window, and then searches k_rows. The
// functions below hand a model on in that same order, so a name known to two groups would go to
// the first of them.
bool tiny_is_attn_row(const std::string & arch) {
    if (tiny_is_core_row(arch)) {
        return true;
    }
    if (tiny_is_attn2_row(arch) || tiny_is_window_row(arch)) {
        return true;
    }
    for (const auto & r : k_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

// with the second group's rows (tiny_model_attn2.cpp) after these
const std::vector<std::string> & tiny_attn_row_names() {
    // Joined on the first call and kept for the life of the program, so the returned reference
    // stays valid. The attn2 list is a namespace-scope object of another source file, and the
    // order in which such objects are constructed across files is not fixed, which is why the
    // joining waits for a call.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = k_rows;
        // begin() and end() come from two separate calls, so the pair is a valid range only
        // because the function returns a reference to one and the same vector. A version returning
        // by value would give iterators into two different temporaries.
        n.insert(n.end(), tiny_attn2_row_names().begin(), tiny_attn2_row_names().end());
        n.insert(n.end(), tiny_window_row_names().begin(), tiny_window_row_names().end());
        n.insert(n.end(), tiny_core_row_names().begin(), tiny_core_row_names().end());
        return n;
    }();
    return names;
}

// Sets only the fields in which a row departs from what m already holds, and picks the row by
// m.arch, which must be set beforehand. tiny_attn_tensors and tiny_attn_kv read the fields set
// here, so this runs before them, and a test's own changes to m go in between.
void tiny_attn_row(TinyModel & m) {
    if (tiny_is_core_row(m.arch)) {
        tiny_core_row(m);
        return;
    }
    if (tiny_is_attn2_row(m.arch)) {
        tiny_attn2_row(m);
        return;
    }
    if (tiny_is_window_row(m.arch)) {
        tiny_window_row(m);
        return;
    }
    if (m.arch == "olmo") {
        m.clamp_kqv = 1.0f;  // bends a fair share of the projections
    } else if (m.arch == "olmo2") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.rope_base_swa = 500.0f;  // read, and not used by the rotation
    } else if (m.arch == "olmoe") {
        m.n_head_kv     = m.n_head;  // its K norm spans n_embd
        // For this row n_ff is the width of each single expert, as its expert tensors are sized by
        // n_ff and not by n_ff_exp.
        m.n_ff          = 64;
        m.n_expert      = 4;
        m.n_expert_used = 2;
    } else if (m.arch == "gpt-oss") {
        m.n_layer       = 4;
        m.n_embd_head   = 16;
        m.n_swa         = 3;
        m.rope_base_swa = 500.0f;  // the window layers rotate at it
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
    } else if (m.arch == "openelm") {
        // Three layers walk the three-entry tables exactly once. With more layers the index wraps
        // modulo 3, in the tensors and in the key arrays alike, so the two keep agreeing.
        m.n_layer     = 3;
        m.n_embd_head = 16;
        m.n_head      = 4;  // of the widest layer, for the writer's checks
        m.with_output = false;
    } else if (m.arch == "orion") {
        m.n_layer = 2;
    } else if (m.arch == "llada") {
        // Each flag adds tensors in tiny_attn_tensors: out_bias one attn_output.bias a layer,
        // ffn_bias three feed-forward biases a layer, and rope_freqs a single rope_freqs.weight
        // for the whole model.
        m.out_bias   = true;
        m.ffn_bias   = true;
        m.rope_freqs = true;
    } else if (m.arch == "llada-moe") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
    } else if (m.arch == "zudezo") {
        m.n_layer   = 4;
        m.n_swa     = 3;
        // The index list below holds one run of mudd_taps entries per layer, 4 x 4 = 16 in all:
        // layer 1 has 0, 1, 0, 1 and layer 2 has 2, 0, 1, 2. Changing the tap count or the layer
        // count means laying the list out again.
        m.mudd_taps = 4;
        // layer 3 has no multi-way connection
        m.mudd_tap_indices = { 0, 0, 0, 0, 0, 1, 0, 1, 2, 0, 1, 2, -1, -1, -1, -1 };
    } else if (m.arch == "rozozerar") {
        m.n_layer = 2;
    } else if (m.arch == "zoruv-erare") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 1, 0, 1 };
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        // Layers count from 0 and the test is (il + 1) % moe_step == 0, so a step of 2 puts the
        // experts on layers 1 and 3 and leaves 0 and 2 dense.
        m.moe_step      = 2;
    } else if (m.arch == "rodiv4") {
        m.n_layer       = 4;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.moe_step      = 2;
    } else {
        throw std::invalid_argument("no attention-decoder row '" + m.arch + "'");
    }
}

// Lists the tensors in the order they are pushed. Shapes give the input width first, so a
// projection from E to Q values is { E, Q } and the way back is { Q, E }; a third dimension counts
// the experts. Rows with a layout of their own return from their branch, and olmo, olmo2 and olmoe
// share the code at the end.
std::vector<TensorSpec> tiny_attn_tensors(const TinyModel & m) {
    if (tiny_is_core_row(m.arch)) {
        return tiny_core_tensors(m);
    }
    if (tiny_is_attn2_row(m.arch)) {
        return tiny_attn2_tensors(m);
    }
    if (tiny_is_window_row(m.arch)) {
        return tiny_window_tensors(m);
    }
    const std::string & a  = m.arch;
    const int64_t       E  = m.n_embd;
    const int64_t       hd = m.head_dim();
    // Q and KV are the widths over all heads of a layer. They follow the head width and not E, so
    // code that needs the two to be equal has to set the head counts for it.
    const int64_t       Q  = hd * m.n_head;
    const int64_t       KV = hd * m.n_head_kv;
    const int64_t       F  = m.n_ff;
    const int64_t       V  = m.vocab_size();
    const int64_t       X  = m.n_expert;

    std::vector<TensorSpec> out;
    // Without a type argument DADE_TYPE_COUNT is passed on, which is the enum's count and no
    // storage type of its own. The router matrices ask for F32 explicitly.
    auto mat = [&](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
        out.push_back(tiny_mat(m, name, std::move(ne), t));
    };
    auto vec = [&](const std::string & name, int64_t n) { out.push_back(tiny_tensor(name, DADE_TYPE_F32, { n })); };
    // Serves for more than biases: any F32 tensor that needs its own shape or scale goes through
    // it, such as the sinks, the RoPE factors, the residual scales and one norm weight.
    auto bias = [&](const std::string & name, std::vector<int64_t> ne, float scale) {
        out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale));
    };

    // the token embedding, the final norm and the head (when the row has
    // one), and a layer's separate Q, K, V and output projections, in the
    // order every row writes them
    auto embd_and_head = [&] { tiny_embd_and_head(m, E, V, mat, vec); };
    // Holds Q and KV fixed for all layers, so it does not suit openelm, whose head counts change
    // from layer to layer.
    auto attn_proj     = [&](const std::string & p) { tiny_attn_proj(p, E, Q, KV, mat); };

    if (a == "gpt-oss") {
        const int64_t Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            vec(p + "post_attention_norm.weight", E);
            attn_proj(p);
            bias(p + "attn_output.bias", { E }, 1.0f);
            bias(p + "attn_sinks.weight", { m.n_head }, 2.0f);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            bias(p + "ffn_gate_inp.bias", { X }, 1.0f);
            mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            mat(p + "ffn_down_exps.weight", { Fe, E, X });
            mat(p + "ffn_up_exps.weight", { E, Fe, X });
            // One column of biases per expert. The gate and up biases are Fe long, as they are
            // added inside the expert, while the down bias has the E values of its output.
            bias(p + "ffn_gate_exps.bias", { Fe, X }, 12.0f);
            bias(p + "ffn_down_exps.bias", { E, X }, 1.0f);
            bias(p + "ffn_up_exps.bias", { Fe, X }, 12.0f);
        }
        // Each branch returns early and so has to append the caller's extra tensors itself; a new
        // branch without this line would drop them silently.
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "openelm") {
        mat("token_embd.weight", { E, V });
        vec("output_norm.weight", E);
        if (m.with_output) {
            mat("output.weight", { E, V });  // never read
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            // These are the tables from which tiny_attn_kv writes its per-layer arrays; m.n_head
            // and m.n_head_kv play no part in the shapes here.
            const int64_t     h = k_elm_heads[size_t(il) % 3], hkv = k_elm_heads_kv[size_t(il) % 3];
            const int64_t     f = k_elm_ff[size_t(il) % 3];
            vec(p + "attn_norm.weight", E);
            // Q, K and V lie side by side in one matrix. With heads 16 wide, layer 0 has (2 + 2 *
            // 1) * 16 = 64 outputs and layers 1 and 2 have (4 + 2 * 2) * 16 = 128.
            mat(p + "attn_qkv.weight", { E, (h + 2 * hkv) * hd });
            vec(p + "attn_q_norm.weight", hd);
            vec(p + "attn_k_norm.weight", hd);
            mat(p + "attn_output.weight", { hd * h, E });
            vec(p + "ffn_norm.weight", E);
            mat(p + "ffn_gate.weight", { E, f });
            mat(p + "ffn_down.weight", { f, E });
            mat(p + "ffn_up.weight", { E, f });
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "llada" || a == "llada-moe") {
        const bool    moe = a == "llada-moe";
        // Without an expert width the feed-forward width is shared out among the experts in use:
        // an F of 96 with 2 used gives 48. The max keeps the division valid for a row that uses no
        // experts, where W is computed but not needed.
        const int64_t W   = m.n_ff_exp > 0 ? m.n_ff_exp : F / std::max(m.n_expert_used, 1);
        embd_and_head();
        if (m.rope_freqs) {
            // One factor for each rotated pair of values, hence half the head width.
            bias("rope_freqs.weight", { hd / 2 }, 0.5f);
            // out.back() is the tensor pushed just above, so nothing may be pushed in between. A
            // scale of 0.5 around 1.5 spreads the factors over 1 to 2.
            out.back().offset = 1.5f;
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            attn_proj(p);
            if (m.out_bias) {
                vec(p + "attn_output.bias", E);
            }
            vec(p + "ffn_norm.weight", E);
            if (moe) {
                vec(p + "attn_q_norm.weight", hd);
                vec(p + "attn_k_norm.weight", hd);
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                mat(p + "ffn_gate_exps.weight", { E, W, X });
                mat(p + "ffn_down_exps.weight", { W, E, X });
                mat(p + "ffn_up_exps.weight", { E, W, X });
                // Skips the dense block along with its biases, so m.ffn_bias has no effect on
                // llada-moe.
                continue;
            }
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
            if (m.ffn_bias) {
                vec(p + "ffn_gate.bias", F);
                vec(p + "ffn_down.bias", E);
                vec(p + "ffn_up.bias", F);
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "zudezo") {
        // FM has to equal the mudd.feed_forward_length that tiny_attn_kv writes as 32; change both
        // together.
        const int64_t taps = m.mudd_taps, FM = 32;
        // Spelled out instead of calling embd_and_head, which would add a final norm that this row
        // does not have.
        mat("token_embd.weight", { E, V });
        // One row per token, as wide as the V projection's output.
        mat("value_embd.weight", { KV, V });
        if (m.with_output) {
            mat("output.weight", { E, V });
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            attn_proj(p);
            // The attention gate has one output per Q head, the value-embedding gate one per K/V
            // head.
            mat(p + "attn_gate.weight", { E, m.n_head });
            mat(p + "attn_ve_gate.weight", { E, m.n_head_kv });
            vec(p + "attn_xsa_alpha.weight", m.n_head);
            // Single-value tensors, centred on 1 by the offset so that the residual scales stay
            // near 1 without being exactly 1.
            for (const char * r : { "attn_resid_scale", "ffn_resid_scale" }) {
                bias(p + r + ".weight", { 1 }, 0.2f);
                out.back().offset = 1.0f;
            }
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
            // Only the first tap index of a layer decides. Layer 2 looks at entry 8, which is 2,
            // and gets the tensors; layer 3 looks at entry 12, which is -1, and gets none. The
            // size test comes before the read, so a list shorter than the layers simply leaves the
            // later ones without these tensors.
            if (taps > 0 && size_t(il * taps) < m.mudd_tap_indices.size() && m.mudd_tap_indices[size_t(il * taps)] >= 0) {
                mat(p + "mudd_down.weight", { E, FM });
                mat(p + "mudd_up.weight", { FM, 2 * taps });
                bias(p + "mudd_up.bias", { 2 * taps }, 0.5f);
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "rozozerar" || a == "zoruv-erare") {
        const bool    zor = a == "zoruv-erare";
        // L has to equal the moe_latent_size of 32 that tiny_attn_kv writes. rozozerar uses
        // neither L nor Fe.
        const int64_t L = 32, Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            attn_proj(p);
            vec(p + "attn_q_norm.weight", hd);
            vec(p + "attn_k_norm.weight", hd);
            vec(p + "ffn_norm.weight", E);
            if (zor) {
                // small enough that the normed attention output does not
                // swamp the residual stream (and its f16-cache rounding with it)
                bias(p + "post_attention_norm.weight", { E }, 0.25f);
                vec(p + "post_ffw_norm.weight", E);
            }
            // zor is tested first, so the modulo is not evaluated for rozozerar, whose row sets no
            // moe_step. For zoruv-erare the step must not be 0.
            if (zor && (il + 1) % m.moe_step == 0) {
                // The router reads the full E values, while the experts work on L: latent_down
                // takes E to L, gate and up take L to Fe, down returns to L, and latent_up goes
                // back to E.
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                mat(p + "ffn_latent_down.weight", { E, L });
                mat(p + "ffn_gate_exps.weight", { L, Fe, X });
                mat(p + "ffn_up_exps.weight", { L, Fe, X });
                mat(p + "ffn_down_exps.weight", { Fe, L, X });
                mat(p + "ffn_latent_up.weight", { L, E });
            } else {
                mat(p + "ffn_gate.weight", { E, F });
                mat(p + "ffn_down.weight", { F, E });
                mat(p + "ffn_up.weight", { E, F });
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "rodiv4") {
        const int64_t Fe = m.n_ff_exp;
        embd_and_head();
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            attn_proj(p);
            vec(p + "ffn_norm.weight", E);
            // A step of 0 makes every layer dense, and testing it first avoids a modulo by zero.
            if (m.moe_step != 0 && (il + 1) % m.moe_step == 0) {
                mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
                mat(p + "ffn_gate_exps.weight", { E, Fe, X });
                mat(p + "ffn_down_exps.weight", { Fe, E, X });
                mat(p + "ffn_up_exps.weight", { E, Fe, X });
                // The shared expert has the same width as the routed ones but no expert dimension,
                // as there is just one.
                mat(p + "ffn_gate_shexp.weight", { E, Fe });
                mat(p + "ffn_down_shexp.weight", { Fe, E });
                mat(p + "ffn_up_shexp.weight", { E, Fe });
            } else {
                mat(p + "ffn_gate.weight", { E, F });
                mat(p + "ffn_down.weight", { F, E });
                mat(p + "ffn_up.weight", { E, F });
            }
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }
    if (a == "orion") {
        // Written out rather than through embd_and_head, so that the final norm's bias can follow
        // its weight ahead of the head.
        mat("token_embd.weight", { E, V });
        vec("output_norm.weight", E);
        vec("output_norm.bias", E);
        if (m.with_output) {
            mat("output.weight", { E, V });
        }
        for (int il = 0; il < m.n_layer; ++il) {
            const std::string p = "blk." + std::to_string(il) + ".";
            vec(p + "attn_norm.weight", E);
            vec(p + "attn_norm.bias", E);
            attn_proj(p);
            vec(p + "ffn_norm.weight", E);
            vec(p + "ffn_norm.bias", E);
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
        }
        out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return out;
    }

    // From here on the layout is that of olmo, olmo2 and olmoe. The name is not checked again, so
    // any name without a branch above is laid out by the tests below as well.
    mat("token_embd.weight", { E, V });
    if (a != "olmo") {
        vec("output_norm.weight", E);
    }
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        if (a == "olmoe") {
            vec(p + "attn_norm.weight", E);
        }
        tiny_attn_proj(p, E, Q, KV, mat);
        if (a != "olmo") {
            vec(p + "attn_q_norm.weight", Q);
            // For olmoe the K norm is E long whatever the K/V head count is. It fits the K
            // projection only while KV equals E, so lowering n_head_kv after tiny_attn_row would
            // make the two disagree.
            vec(p + "attn_k_norm.weight", a == "olmoe" ? E : KV);
        }
        if (a == "olmo2") {
            vec(p + "post_attention_norm.weight", E);
            vec(p + "post_ffw_norm.weight", E);
        }
        if (a == "olmoe") {
            vec(p + "ffn_norm.weight", E);
            mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            // Each expert has the full width F here, with no division by the experts in use.
            mat(p + "ffn_gate_exps.weight", { E, F, X });
            mat(p + "ffn_down_exps.weight", { F, E, X });
            mat(p + "ffn_up_exps.weight", { E, F, X });
        } else {
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_up.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// Adds the keys peculiar to a row, each prefixed with the architecture name. A row with nothing
// special gets no key and no error, so an unknown name passes through quietly.
void tiny_attn_kv(GgufBuilder & b, const TinyModel & m) {
    if (tiny_is_core_row(m.arch)) {
        tiny_core_kv(b, m);
        return;
    }
    if (tiny_is_attn2_row(m.arch)) {
        tiny_attn2_kv(b, m);
        return;
    }
    if (tiny_is_window_row(m.arch)) {
        tiny_window_kv(b, m);
        return;
    }
    const std::string & a = m.arch;
    if (a == "olmo" || a == "orion") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "openelm") {
        // For the row's 3 layers the arrays come out as heads 2, 4, 4, K/V heads 1, 2, 2 and
        // widths 64, 96, 128, one entry per layer, matching the tensor shapes.
        std::vector<int32_t> h, hkv, f;
        for (int il = 0; il < m.n_layer; ++il) {
            h.push_back(k_elm_heads[size_t(il) % 3]);
            hkv.push_back(k_elm_heads_kv[size_t(il) % 3]);
            f.push_back(k_elm_ff[size_t(il) % 3]);
        }
        b.set_arr_i32(a + ".attention.head_count", h);
        b.set_arr_i32(a + ".attention.head_count_kv", hkv);
        b.set_arr_i32(a + ".feed_forward_length", f);
    }
    if (a == "rodiv4" || a == "zoruv-erare") {
        // This is the same step by which tiny_attn_tensors chose the expert layers; a different
        // value here would announce experts on layers that hold dense tensors.
        b.set_u32(a + ".interleave_moe_layer_step", uint32_t(m.moe_step));
    }
    if (a == "zoruv-erare") {
        b.set_u32(a + ".moe_latent_size", 32);
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (a == "zudezo") {
        b.set_f32(a + ".attention.scale", 0.2f);
        b.set_f32(a + ".attention.xsa_epsilon", 1e-6f);
        // An empty cap leaves the key out altogether instead of writing an empty array.
        if (!m.logit_cap.empty()) {
            b.set_arr_f32(a + ".final_logit_sigmoid_capping", m.logit_cap);
        }
        // With no taps all three keys are left out, in step with the tensors, which are not
        // written then either.
        if (m.mudd_taps > 0) {
            b.set_u32(a + ".mudd.tap_count", uint32_t(m.mudd_taps));
            b.set_u32(a + ".mudd.feed_forward_length", 32);
            b.set_arr_i32(a + ".mudd.tap_indices", m.mudd_tap_indices);
        }
    }
    // Not tied to one architecture: any row handled in this function gets the key once the clamp
    // is above 0, and 0 means no clamp key.
    if (m.clamp_kqv > 0) {
        b.set_f32(a + ".attention.clamp_kqv", m.clamp_kqv);
    }
}

}  // namespace gguf_test_files
