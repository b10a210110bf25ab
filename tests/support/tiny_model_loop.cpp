// The kit's rows of the models that run stored layers more than once:
// hrm_text (layers_per_stack 2, h_cycles 2, l_cycles 2: block_count 12
// cache slots over the 4 stored blocks, 0-1 the low-level and 2-3 the
// high-level stack, 4 query heads over one K/V head, attention gates, a
// learned low-level start state) and kokoro (12 passes of its one stored
// layer, a factorised input 32 wide below the model's 64 with a learned
// position table, biased layer norms, a GELU block 32 wide, the token table
// as head; no memory) and inkling2 (10 layers in residual blocks of 4,
// window and full-attention layers, convolutions of 3 taps, 4 experts of 16
// with 2 used, a head 3 rows wider than the tokenizer) and inkling2_loop
// (the same on 12 physical layers, the core 4-7 run three times: 20
// execution positions, gates of rank 8). The rows honour m.omit, for model
// tensors by their whole name.
#include "tiny_model.h"

#include <stdexcept>

namespace gguf_test_files {

namespace {

// inkling2's relative-vector width and the distances its full-attention
// layers tell apart
constexpr uint32_t k_ink_rel = 8, k_ink_extent = 12;

// the rows every conformance check runs
const std::vector<std::string> k_loop_rows = { "hrm_text", "kokoro", "inkling2", "inkling2_loop" };

// One inkling2 file's tensors: the embedding and head V = Vu + vocab_pad
// rows long, then every layer's by its kind (window or full attention).
void tiny_inkling2_tensors(const TinyModel & m, TinyTensorSet & t) {
    const int64_t E = m.n_embd, D = m.head_dim(), H = m.n_head, Hkv = m.n_head_kv;
    const int64_t K = m.ink_conv, R = k_ink_rel, F = m.n_ff_exp, X = m.n_expert;
    const int64_t V = m.vocab_size() + m.vocab_pad;
    // rows shorter than a quantised block (kernels, clips, the relative
    // table, the expert down rows) stay f32, which also lets them bake
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        const bool whole_blocks = ne[0] % 32 == 0;
        t.mat(name, std::move(ne), whole_blocks ? DADE_TYPE_COUNT : DADE_TYPE_F32);
    };
    auto norm = [&](const std::string & name, int64_t n) { t.vec(name, n, 0.5f, 1.0f); };
    mat("token_embd.weight", { E, V });
    norm("token_embd_norm.weight", E);
    mat("output.weight", { E, V });
    norm("output_norm.weight", E);
    t.vec("output_res_query.weight", E);
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p   = "blk." + std::to_string(il) + ".";
        const bool        swa = m.swa_pattern[size_t(il)] != 0;
        mat(p + "attn_q.weight", { E, H * D });
        mat(p + "attn_k.weight", { E, Hkv * D });
        mat(p + "attn_v.weight", { E, Hkv * D });
        mat(p + "attn_output.weight", { H * D, E });
        mat(p + "attn_gate.weight", { E, H * D });
        mat(p + "attn_q_clip.weight", { D, H });
        mat(p + "attn_sink_proj.weight", { E, H });
        mat(p + "attn_rel.weight", { E, H * R });
        mat(p + "attn_rel_bias.weight", { R, swa ? int64_t(m.n_swa) : int64_t(k_ink_extent) });
        mat(p + "attn_rel_clip.weight", { R, H });
        for (const char * c : { "attn_k_conv", "attn_v_conv" }) {
            mat(p + c + ".weight", { K, Hkv * D });
        }
        for (const char * c : { "attn_post_conv", "ffn_post_conv" }) {
            mat(p + c + ".weight", { K, E });
        }
        if (swa) {
            norm(p + "attn_norm.weight", E);
        } else {
            for (const char * n : { "attn_q_inp_norm", "attn_k_inp_norm", "attn_v_inp_norm" }) {
                norm(p + n + ".weight", E);
            }
            mat(p + "attn_k_conv_proj.weight", { E, Hkv * K });
            mat(p + "attn_v_conv_proj.weight", { E, Hkv * K });
        }
        if (il != 0) {
            mat(p + "attn_res_query.weight", { E, swa ? 1 : 3 });
        }
        t.vec(p + "ffn_res_query.weight", E);
        norm(p + "ffn_norm.weight", E);
        mat(p + "ffn_gate_inp.weight", { E, X });
        t.vec(p + "exp_probs_b.bias", X, 0.2f);
        mat(p + "ffn_gate_up_exps.weight", { E, 2 * F, X });
        mat(p + "ffn_down_exps.weight", { F, E, X });
    }
    // the looped core's message queries and gates (read by the later passes)
    for (int il = m.loop_start; m.loop_count > 1 && il < m.loop_end; ++il) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const int64_t     r = m.loop_rank;
        mat(p + "loop_msg_query.weight", { E, 4 });
        for (const char * j : { "q", "k", "v", "ffn" }) {
            const std::string c = p + "loop_" + j + "_ctrl_";
            mat(c + "down.weight", { 2 * E, r });
            mat(c + "gain.weight", { r, E });
            mat(c + "forget.weight", { r, E });
        }
    }
}

}  // namespace

bool tiny_is_loop_row(const std::string & arch) {
    for (const auto & r : k_loop_rows) {
        if (r == arch) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> & tiny_loop_row_names() { return k_loop_rows; }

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
    } else if (m.arch == "inkling2_loop") {
        // twelve physical layers, the core 4-7 run three times: 20 positions
        m.n_layer        = 12;
        m.attn_res_block = 4;
        m.n_swa          = 4;
        m.swa_pattern    = { 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1 };
        m.n_expert       = 4;
        m.n_expert_used  = 2;
        // a narrow expert block: twenty positions of a wider one over an f16
        // cache hold more rounding ties than the numpy pass settles
        m.n_ff_exp       = 8;
        m.ink_conv       = 3;
        m.vocab_pad      = 3;
        m.with_output    = true;
        m.loop_start     = 4;
        m.loop_end       = 8;
        m.loop_count     = 3;
        m.loop_rank      = 8;
        // one K/V head: the twenty positions' f16 keys and values then hold
        // few enough rounding ties for the numpy pass to settle
        m.n_head_kv = 1;
    } else if (m.arch == "inkling2") {
        m.n_layer        = 10;
        m.attn_res_block = 4;
        m.n_swa          = 4;
        m.swa_pattern    = { 1, 1, 0, 1, 1, 0, 1, 0, 1, 1 };
        m.n_expert       = 4;
        m.n_expert_used  = 2;
        m.n_ff_exp       = 16;
        m.ink_conv       = 3;
        m.vocab_pad      = 3;
        m.with_output    = true;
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

    if (m.arch == "inkling2" || m.arch == "inkling2_loop") {
        tiny_inkling2_tensors(m, t);
        t.out.insert(t.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
        return t.out;
    }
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
    } else if (a == "inkling2" || a == "inkling2_loop") {
        if (m.loop_count > 0) {
            b.set_u32(a + ".loop.start", uint32_t(m.loop_start));
            b.set_u32(a + ".loop.end", uint32_t(m.loop_end));
            b.set_u32(a + ".loop.count", uint32_t(m.loop_count));
            b.set_u32(a + ".loop.gate_rank", uint32_t(m.loop_rank));
        }
        b.set_f32(a + ".attention.qk_clip", 4.0f);
        b.set_u32(a + ".attn_res.block_size", uint32_t(m.attn_res_block));
        b.set_u32(a + ".shortconv.l_cache", uint32_t(m.ink_conv));
        b.set_u32(a + ".attention.relative_length", k_ink_rel);
        b.set_u32(a + ".attention.relative_extent", k_ink_extent);
        b.set_f32(a + ".attention.relative_clip", 2.0f);
        b.set_u32(a + ".attention.log_scale_floor", 4);
        b.set_f32(a + ".attention.log_scale_alpha", 0.5f);
        b.set_u32(a + ".vocab_size", uint32_t(m.vocab_size() + m.vocab_pad));
        b.set_u32(a + ".vocab_size_unpadded", uint32_t(m.vocab_size()));
        b.set_f32(a + ".activation.situ_beta", 2.0f);
        b.set_f32(a + ".activation.situ_linear_beta", 3.0f);
        b.set_f32(a + ".expert_weights_scale", 1.5f);
        b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
    }
}

}  // namespace gguf_test_files
