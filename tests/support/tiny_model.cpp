// The tiny ROdIV-layout model over the GGUF file builder.
#include "tiny_model.h"

#include "vocab_fixtures.h"

#include <stdio.h>

namespace gguf_test_files {

std::vector<TensorSpec> tiny_rodiv_tensors(const TinyModel & m) {
    const int64_t E   = m.n_embd;
    const int64_t hd  = m.n_embd / m.n_head;
    const int64_t q   = hd * m.n_head;
    const int64_t kv  = hd * m.n_head_kv;
    const int64_t F   = m.n_ff;
    const int64_t V   = m.n_vocab;
    const dade_type w = m.type;
    std::vector<TensorSpec> out = {
        { "token_embd.weight", w, { E, V }, true },
        { "output_norm.weight", DADE_TYPE_F32, { E }, true },
    };
    if (m.with_output) {
        out.push_back({ "output.weight", w, { E, V }, true });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back({ blk + "attn_norm.weight", DADE_TYPE_F32, { E }, true });
        if (m.fused_qkv) {
            out.push_back({ blk + "attn_qkv.weight", w, { E, q + 2 * kv }, true });
        } else {
            out.push_back({ blk + "attn_q.weight", w, { E, q }, true });
            out.push_back({ blk + "attn_k.weight", w, { E, kv }, true });
            out.push_back({ blk + "attn_v.weight", w, { E, kv }, true });
        }
        out.push_back({ blk + "attn_output.weight", w, { q, E }, true });
        out.push_back({ blk + "ffn_norm.weight", DADE_TYPE_F32, { E }, true });
        if (m.n_expert > 0) {
            out.push_back({ blk + "ffn_gate_inp.weight", DADE_TYPE_F32, { E, m.n_expert }, true });
            out.push_back({ blk + "ffn_gate_exps.weight", w, { E, F, m.n_expert }, true });
            out.push_back({ blk + "ffn_down_exps.weight", w, { F, E, m.n_expert }, true });
            out.push_back({ blk + "ffn_up_exps.weight", w, { E, F, m.n_expert }, true });
        } else {
            out.push_back({ blk + "ffn_gate.weight", w, { E, F }, true });
            out.push_back({ blk + "ffn_down.weight", w, { F, E }, true });
            out.push_back({ blk + "ffn_up.weight", w, { E, F }, true });
        }
        if (m.scales && !m.fused_qkv) {
            out.push_back({ blk + "attn_q.scale", DADE_TYPE_F32, { 1 }, true });
            out.push_back({ blk + "attn_k.scale", DADE_TYPE_F32, { 1 }, true });
        }
    }
    for (auto & t : out) {
        if (t.name == m.nan_tensor) {
            t.nan_at = 3;
        }
    }
    return out;
}

void tiny_rodiv_kv(GgufBuilder & b, const TinyModel & m) {
    b.set_str("general.architecture", "rodiv");
    b.set_str("general.name", "tiny");
    b.set_u32("rodiv.context_length", 256);
    b.set_u32("rodiv.embedding_length", uint32_t(m.n_embd));
    b.set_u32("rodiv.block_count", uint32_t(m.n_layer));
    b.set_u32("rodiv.feed_forward_length", uint32_t(m.n_ff));
    b.set_u32("rodiv.attention.head_count", uint32_t(m.n_head));
    b.set_u32("rodiv.attention.head_count_kv", uint32_t(m.n_head_kv));
    b.set_f32("rodiv.attention.layer_norm_rms_epsilon", 1e-5f);
    b.set_f32("rodiv.rope.freq_base", 10000.0f);
    if (m.n_expert > 0) {
        b.set_u32("rodiv.expert_count", uint32_t(m.n_expert));
        b.set_u32("rodiv.expert_used_count", uint32_t(m.n_expert_used));
    }
    vocab_fixtures::write_test(b, m.n_vocab);
}

bool write_tiny_model(const std::string & path, const TinyModel & m) {
    GgufBuilder b;
    tiny_rodiv_kv(b, m);
    b.add_tensors(tiny_rodiv_tensors(m));
    return b.write(path);
}

std::vector<std::string> write_tiny_model_splits(const std::string & prefix, const TinyModel & m) {
    std::vector<TensorSpec> first;
    std::vector<TensorSpec> second;
    for (const auto & t : tiny_rodiv_tensors(m)) {
        int bid = -1;
        sscanf(t.name.c_str(), "blk.%d.", &bid);
        (bid >= m.n_layer / 2 ? second : first).push_back(t);
    }
    return write_split_files(prefix, "rodiv", { first, second }, [&](size_t k, GgufBuilder & b) {
        if (k == 0) {
            tiny_rodiv_kv(b, m);
        }
    });
}

} // namespace gguf_test_files
