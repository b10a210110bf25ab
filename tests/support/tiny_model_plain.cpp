// The kit's rows of the plain whole-model decoders of a few twists each:
// bloom (biased layer norms, the normed embedding, the fused biased Q/K/V,
// ALiBi, a block 96 wide whose GELU inputs keep clear of f16 ties), chatglm (a fused biased Q/K/V and the double-width up projection),
// bitnet (the sub-norms, a scale on each of the seven projections, the head
// on the token table), chameleon (per-head Q/K layer norms with biases; the
// "swin_norm" key when swin_norm is set), baichuan (40 layers 32 wide:
// ALiBi and no rotation), apertus (per-head Q/K norms whose biases are
// never applied, one shared rope_freqs, four xIELU parameters per layer),
// arcee (squared ReLU, one shared rope_freqs, a tied head), arctic (4
// experts 32 wide of which 2 are used, beside the square dense block), deci
// (layers: full, linear, no attention, full with 2 heads and 1 key/value
// head, full without a feed-forward block), cogvlm (fused text and vision
// sets, as many key/value heads as heads) and codeshell (biased layer
// norms, the fused biased Q/K/V, a biased GELU block 96 wide as bloom's).
// Names in m.drop (whole names: tensors, and apertus' xIELU keys) are left
// out; m.nan_tensor gets its NaN.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_plain_rows = { "bloom",   "chatglm", "bitnet", "chameleon", "baichuan", "apertus",
                                                "arcee",   "arctic",  "deci",   "cogvlm",    "codeshell" };

// Deci's layers: query heads, key/value heads and feed-forward widths
const std::vector<int> k_deci_heads    = { 4, 4, 0, 2, 4 };
const std::vector<int> k_deci_heads_kv = { 2, 0, 0, 1, 2 };
const std::vector<int> k_deci_ff       = { 128, 96, 64, 128, 0 };

struct PlainSet : TinyTensorSet {
    explicit PlainSet(const TinyModel & model) : TinyTensorSet(model) {}
    bool dropped(const std::string & name) const {
        return std::find(m.drop.begin(), m.drop.end(), name) != m.drop.end();
    }
    void w(const std::string & name, std::vector<int64_t> ne) {
        if (!dropped(name)) {
            mat(name, std::move(ne));
        }
    }
    // norms near 1, biases near 0
    void n(const std::string & name, std::vector<int64_t> ne) { put(name, std::move(ne), 0.25f, 1.0f); }
    void b(const std::string & name, std::vector<int64_t> ne) { put(name, std::move(ne), 0.25f, 0.0f); }
    void put(const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        if (!dropped(name)) {
            out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
        }
    }
};

void plain_tensors(PlainSet & s, const TinyModel & m) {
    const std::string & a  = m.arch;
    const int64_t       E  = m.n_embd, hd = m.head_dim(), V = m.vocab_size();
    const int64_t       Q  = hd * m.n_head, KV = hd * m.n_head_kv, F = m.n_ff;
    const bool          ln = a == "bloom" || a == "codeshell";
    s.w("token_embd.weight", { E, V });
    if (a == "bloom") {
        s.n("token_embd_norm.weight", { E });
        s.b("token_embd_norm.bias", { E });
    }
    s.n("output_norm.weight", { E });
    if (ln) {
        s.b("output_norm.bias", { E });
    }
    if (m.with_output && a != "bitnet") {
        s.w("output.weight", { E, V });
    }
    if (m.rope_freqs && (a == "apertus" || a == "arcee" || a == "deci" || a == "cogvlm")) {
        s.put("rope_freqs.weight", { hd / 2 }, 0.5f, 1.5f);
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        int64_t           nh = m.n_head, nkv = m.n_head_kv, f = F;
        if (a == "deci") {
            nh  = k_deci_heads[size_t(il) % k_deci_heads.size()];
            nkv = k_deci_heads_kv[size_t(il) % k_deci_heads.size()];
            f   = k_deci_ff[size_t(il) % k_deci_heads.size()];
        }
        const int64_t q = hd * nh, kv = hd * nkv;
        if (a != "deci" || nh > 0) {
            s.n(p + "attn_norm.weight", { E });
        }
        if (ln) {
            s.b(p + "attn_norm.bias", { E });
        }
        if (a == "bloom" || a == "chatglm" || a == "codeshell") {
            s.w(p + "attn_qkv.weight", { E, Q + 2 * KV });
            s.b(p + "attn_qkv.bias", { Q + 2 * KV });
        } else if (a == "cogvlm") {
            s.w(p + "attn_qkv.weight", { E, 3 * Q });
            s.w(p + "vis_attn_qkv.weight", { E, 3 * Q });
            s.w(p + "vis_attn_output.weight", { Q, E });
        } else if (a != "deci" || nkv > 0) {
            s.w(p + "attn_q.weight", { E, q });
            s.w(p + "attn_k.weight", { E, kv });
            s.w(p + "attn_v.weight", { E, kv });
        }
        if (a == "deci" && nh > 0 && nkv == 0) {
            s.w(p + "attn_output.weight", { E, E });  // the linear layer's square map
        } else if (a != "deci" || nh > 0) {
            s.w(p + "attn_output.weight", { q, E });
        }
        if (ln) {
            s.b(p + "attn_output.bias", { E });
        }
        if (a == "bitnet") {
            s.n(p + "attn_sub_norm.weight", { E });
            s.n(p + "ffn_sub_norm.weight", { F });
            if (m.scales) {
                for (const char * t : { "attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_down", "ffn_up" }) {
                    s.put(p + t + ".scale", { 1 }, 0.25f, 1.0f);
                }
            }
        }
        if (a == "chameleon") {
            s.n(p + "attn_q_norm.weight", { hd, nh });
            s.b(p + "attn_q_norm.bias", { hd, nh });
            s.n(p + "attn_k_norm.weight", { hd, nkv });
            s.b(p + "attn_k_norm.bias", { hd, nkv });
        }
        if (a == "apertus") {
            s.n(p + "attn_q_norm.weight", { hd });
            s.b(p + "attn_q_norm.bias", { hd });
            s.n(p + "attn_k_norm.weight", { hd });
            s.b(p + "attn_k_norm.bias", { hd });
        }
        if (a != "deci" || f > 0) {
            s.n(p + "ffn_norm.weight", { E });
        }
        if (ln) {
            s.b(p + "ffn_norm.bias", { E });
        }
        if (a == "bloom" || a == "codeshell") {
            s.w(p + "ffn_up.weight", { E, F });
            s.b(p + "ffn_up.bias", { F });
            s.w(p + "ffn_down.weight", { F, E });
            s.b(p + "ffn_down.bias", { E });
        } else if (a == "chatglm") {
            s.w(p + "ffn_up.weight", { E, 2 * F });
            s.w(p + "ffn_down.weight", { F, E });
        } else if (a == "apertus" || a == "arcee") {
            s.w(p + "ffn_up.weight", { E, F });
            s.w(p + "ffn_down.weight", { F, E });
        } else if (a == "arctic") {
            const int64_t X = m.n_expert;
            s.w(p + "ffn_gate.weight", { E, E });
            s.w(p + "ffn_down.weight", { E, E });
            s.w(p + "ffn_up.weight", { E, E });
            s.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            s.n(p + "ffn_norm_exps.weight", { E });
            s.w(p + "ffn_gate_exps.weight", { E, F, X });
            s.w(p + "ffn_down_exps.weight", { F, E, X });
            s.w(p + "ffn_up_exps.weight", { E, F, X });
        } else if (f > 0) {
            s.w(p + "ffn_gate.weight", { E, f });
            s.w(p + "ffn_down.weight", { f, E });
            s.w(p + "ffn_up.weight", { E, f });
        }
        if (a == "cogvlm") {
            s.w(p + "vis_gate.weight", { E, F });
            s.w(p + "vis_down.weight", { F, E });
            s.w(p + "vis_up.weight", { E, F });
        }
    }
}

}  // namespace

bool tiny_is_plain_row(const std::string & arch) {
    return std::find(k_plain_rows.begin(), k_plain_rows.end(), arch) != k_plain_rows.end();
}

const std::vector<std::string> & tiny_plain_row_names() { return k_plain_rows; }

void tiny_plain_row(TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "bloom" || a == "codeshell") {
        m.n_ff = 96;
    } else if (a == "bitnet") {
        m.with_output = false;
        m.scales      = true;
    } else if (a == "baichuan") {
        // ALiBi's depth, kept cheap by a narrow width
        m.n_layer      = 40;
        m.n_embd       = 32;
        m.n_ff         = 64;
        m.weight_scale = 0.5f;
    } else if (a == "apertus") {
        m.rope_freqs = true;
    } else if (a == "arcee") {
        m.rope_freqs  = true;
        m.with_output = false;
    } else if (a == "arctic") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff          = 32;
    } else if (a == "deci") {
        m.n_layer = int(k_deci_heads.size());
    } else if (a == "cogvlm") {
        m.n_head_kv = m.n_head;
    } else if (!tiny_is_plain_row(a)) {
        throw std::invalid_argument("no plain decoder row '" + a + "'");
    }
}

std::vector<TensorSpec> tiny_plain_tensors(const TinyModel & m) {
    PlainSet s(m);
    plain_tensors(s, m);
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    for (TensorSpec & t : s.out) {
        if (t.name == m.nan_tensor) {
            t.nan_at = 3;
        }
    }
    return s.out;
}

void tiny_plain_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "bloom" || a == "codeshell") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "chameleon" && m.swin_norm) {
        b.set_bool(a + ".swin_norm", true);
    }
    if (a == "apertus") {
        std::vector<float> an, ap, be, ep;
        for (int il = 0; il < m.n_layer; ++il) {
            an.push_back(0.8f + 0.1f * float(il));
            ap.push_back(0.6f - 0.1f * float(il));
            be.push_back(0.5f);
            ep.push_back(-1e-6f);
        }
        const std::pair<const char *, const std::vector<float> *> keys[] = {
            { "xielu.alpha_n", &an }, { "xielu.alpha_p", &ap }, { "xielu.beta", &be }, { "xielu.eps", &ep }
        };
        for (const auto & [key, values] : keys) {
            if (std::find(m.drop.begin(), m.drop.end(), key) == m.drop.end()) {
                b.set_arr_f32(key, *values);
            }
        }
    }
    if (a == "deci") {
        const auto first = [&](const std::vector<int> & v) {
            return std::vector<int32_t>(v.begin(), v.begin() + std::min<size_t>(v.size(), size_t(m.n_layer)));
        };
        b.set_arr_i32(a + ".attention.head_count", first(k_deci_heads));
        b.set_arr_i32(a + ".attention.head_count_kv", first(k_deci_heads_kv));
        b.set_arr_i32(a + ".feed_forward_length", first(k_deci_ff));
        // the head size of layer 0's sizing, for the layers of other head counts
        b.set_u32(a + ".attention.key_length", uint32_t(m.head_dim()));
        b.set_u32(a + ".attention.value_length", uint32_t(m.head_dim()));
    }
}

}  // namespace gguf_test_files
