// The kit's rows of the decoders over the window/full cache pair:
// smallthinker (5 layers, a file window of 2048 that the class runs as 4096
// on every layer but 0 and 4, which attend to everything and do not rotate,
// a window base of 500, soft-max routed ReLU-gated experts on every layer
// whose router reads the layer's input) and spark2_5 (4 layers, pattern 1,
// 1, 0, 1 of window 3 at a window base of 500, a per-head sigmoid gate of
// the attention output, a GELU-gated feed-forward block). The rows honour
// m.omit, for model tensors by their whole name.
#include "tiny_model.h"

#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_window_rows = { "smallthinker", "spark2_5" };

}  // namespace

bool tiny_is_window_row(const std::string & arch) {
    for (const auto & r : k_window_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_window_row_names() { return k_window_rows; }

void tiny_window_row(TinyModel & m) {
    if (m.arch == "smallthinker") {
        m.n_layer       = 5;
        m.n_swa         = 2048;
        m.rope_base_swa = 500.0f;
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_exp      = 32;
        m.gating_func   = 1;  // soft-max
    } else if (m.arch == "spark2_5") {
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 1, 0, 1 };
        m.rope_base_swa = 500.0f;
    } else {
        throw std::invalid_argument("no window-decoder row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_window_tensors(const TinyModel & m) {
    const int64_t E  = m.n_embd;
    const int64_t hd = m.head_dim();
    const int64_t Q  = hd * m.n_head;
    const int64_t KV = hd * m.n_head_kv;
    const int64_t V  = m.vocab_size();
    TinyTensorSet s(m);
    s.mat("token_embd.weight", { E, V });
    s.vec("output_norm.weight", E);
    if (m.with_output) {
        s.mat("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        s.vec(p + "attn_norm.weight", E);
        s.mat(p + "attn_q.weight", { E, Q });
        s.mat(p + "attn_k.weight", { E, KV });
        s.mat(p + "attn_v.weight", { E, KV });
        if (m.arch == "spark2_5") {
            s.mat(p + "attn_gate.weight", { E, m.n_head });
        }
        s.mat(p + "attn_output.weight", { Q, E });
        s.vec(p + "ffn_norm.weight", E);
        if (m.arch == "smallthinker") {
            const int64_t X = m.n_expert, Fe = m.n_ff_exp;
            s.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            s.mat(p + "ffn_gate_exps.weight", { E, Fe, X });
            s.mat(p + "ffn_down_exps.weight", { Fe, E, X });
            s.mat(p + "ffn_up_exps.weight", { E, Fe, X });
        } else {
            s.mat(p + "ffn_gate.weight", { E, m.n_ff });
            if (!s.out.empty() && s.out.back().name == p + "ffn_gate.weight") {
                // GELU inputs near 1: the f16 steps of its table stay small
                s.out.back().scale *= 0.25f;
            }
            s.mat(p + "ffn_up.weight", { E, m.n_ff });
            s.mat(p + "ffn_down.weight", { m.n_ff, E });
        }
    }
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_window_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (!m.swa_pattern.empty()) {
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
    if (a == "smallthinker" && m.gating_func >= 0) {
        b.set_u32(a + ".expert_gating_func", uint32_t(m.gating_func));
    }
}

}  // namespace gguf_test_files
