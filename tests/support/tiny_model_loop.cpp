// The kit's rows of the models that run stored layers more than once:
// hrm_text (layers_per_stack 2, h_cycles 2, l_cycles 2: block_count 12
// cache slots over the 4 stored blocks, 0-1 the low-level and 2-3 the
// high-level stack, 4 query heads over one K/V head, attention gates, a
// learned low-level start state) and kokoro (12 passes of its one stored
// layer, a factorised input 32 wide below the model's 64 with a learned
// position table, biased layer norms, a GELU block 32 wide, the token table
// as head; no memory). The rows honour m.omit,
// for model tensors by their whole name.
#include "tiny_model.h"

#include <stdexcept>

namespace gguf_test_files {

namespace {

const std::vector<std::string> k_rows = { "hrm_text", "kokoro" };

}  // namespace

bool tiny_is_loop_row(const std::string & arch) {
    for (const auto & r : k_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_loop_row_names() { return k_rows; }

void tiny_loop_row(TinyModel & m) {
    if (m.arch == "hrm_text") {
        m.hrm_layers = 2;
        m.hrm_h      = 2;
        m.hrm_c      = 2;
        m.n_layer    = m.hrm_layers * m.hrm_h * (m.hrm_c + 1);
        // one K/V head: the twelve slots' f16 keys and values then hold few
        // enough rounding ties for the numpy pass to settle
        m.n_head_kv = 1;
    } else if (m.arch == "kokoro") {
        m.n_layer     = 12;
        m.fact_embd   = 32;
        m.with_output = false;
        // a narrow GELU block: twelve passes of a wide one hold more f16 and
        // Q8_0 rounding ties than the numpy pass settles
        m.n_ff = 32;
    } else {
        throw std::invalid_argument("no looped-model row '" + m.arch + "'");
    }
}

std::vector<TensorSpec> tiny_loop_tensors(const TinyModel & m) {
    const int64_t E  = m.n_embd;
    const int64_t hd = m.head_dim();
    const int64_t Q  = hd * m.n_head;
    const int64_t KV = hd * m.n_head_kv;
    const int64_t F  = m.n_ff;
    const int64_t V  = m.vocab_size();

    TinyTensorSet t(m);
    auto          mat = [&](const std::string & name, std::vector<int64_t> ne) { t.mat(name, std::move(ne)); };
    auto          vec = [&](const std::string & name, int64_t n, float scale = 1.0f, float offset = 0.0f) {
        t.vec(name, n, scale, offset);
    };

    mat("token_embd.weight", { E, V });
    if (m.with_output) {
        mat("output.weight", { E, V });
    }
    if (m.arch == "hrm_text") {
        vec("hrm.z_l_init", E, 0.5f);
        for (int b = 0; b < 2 * m.hrm_layers; ++b) {
            const std::string p = "blk." + std::to_string(b) + ".";
            mat(p + "attn_q.weight", { E, Q });
            mat(p + "attn_k.weight", { E, KV });
            mat(p + "attn_v.weight", { E, KV });
            mat(p + "attn_gate.weight", { E, Q });
            mat(p + "attn_output.weight", { Q, E });
            mat(p + "ffn_gate.weight", { E, F });
            mat(p + "ffn_down.weight", { F, E });
            mat(p + "ffn_up.weight", { E, F });
        }
    } else {
        const int64_t X = m.fact_embd > 0 ? m.fact_embd : E;
        // one row per position of the file's context length
        mat("position_embd.weight", { X, 256 });
        vec("token_embd_norm.weight", X, 0.5f, 1.0f);
        vec("token_embd_norm.bias", X, 0.2f);
        mat("token_embd_proj.weight", { X, E });
        vec("token_embd_proj.bias", E, 0.2f);
        const std::string p = "blk.0.";
        mat(p + "attn_q.weight", { E, E });
        mat(p + "attn_k.weight", { E, KV });
        mat(p + "attn_v.weight", { E, KV });
        vec(p + "attn_q.bias", E, 0.2f);
        vec(p + "attn_k.bias", KV, 0.2f);
        vec(p + "attn_v.bias", KV, 0.2f);
        mat(p + "attn_output.weight", { E, E });
        vec(p + "attn_output.bias", E, 0.2f);
        vec(p + "attn_output_norm.weight", E, 0.5f, 1.0f);
        vec(p + "attn_output_norm.bias", E, 0.2f);
        mat(p + "ffn_up.weight", { E, F });
        vec(p + "ffn_up.bias", F, 0.2f);
        mat(p + "ffn_down.weight", { F, E });
        vec(p + "ffn_down.bias", E, 0.2f);
        vec(p + "layer_output_norm.weight", E, 0.5f, 1.0f);
        vec(p + "layer_output_norm.bias", E, 0.2f);
    }
    t.out.insert(t.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return t.out;
}

void tiny_loop_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "hrm_text") {
        b.set_u32(a + ".hrm.layers_per_stack", uint32_t(m.hrm_layers));
        b.set_u32(a + ".hrm.h_cycles", uint32_t(m.hrm_h));
        b.set_u32(a + ".hrm.l_cycles", uint32_t(m.hrm_c));
    } else if (a == "kokoro") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
}

}  // namespace gguf_test_files
