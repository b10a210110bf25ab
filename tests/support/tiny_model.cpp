// The tiny ROdIV-layout model over the GGUF file builder.
#include "tiny_model.h"

#include "vocab_fixtures.h"

#include <stdio.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace gguf_test_files {

// Builds the list on the first call and hands out the same vector from then on, so the reference
// stays valid to the end of the program. The base names come first, then each family's names in a
// fixed order. The list is narrower than what tiny_arch_row accepts: the "vudo" row and the DFlash
// rows have branches there but are not added here, so a loop over this list does not visit them
// through these lines.
const std::vector<std::string> & tiny_arch_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = { "rodiv", "gemma", "gemma2", "gemma3", "gemma-embedding", "bert", "qwen",
                                       "qwen2", "qwen2vl", "qwen3", "qwen2moe", "qwen3moe", "qwen3vl", "qwen3vlmoe",
                                       "qwen3tts", "qwen35", "qwen35moe", "qwen3next" };
        n.push_back("clover_moe");
        n.insert(n.end(), tiny_moe_row_names().begin(), tiny_moe_row_names().end());
        n.insert(n.end(), tiny_bailing_row_names().begin(), tiny_bailing_row_names().end());
        n.insert(n.end(), tiny_hyf_row_names().begin(), tiny_hyf_row_names().end());
        n.insert(n.end(), tiny_q4x_row_names().begin(), tiny_q4x_row_names().end());
        n.insert(n.end(), tiny_dsv4_row_names().begin(), tiny_dsv4_row_names().end());
        n.insert(n.end(), tiny_glm5_row_names().begin(), tiny_glm5_row_names().end());
        n.insert(n.end(), tiny_xing_row_names().begin(), tiny_xing_row_names().end());
        n.insert(n.end(), tiny_kimi_row_names().begin(), tiny_kimi_row_names().end());
        n.insert(n.end(), tiny_granite_row_names().begin(), tiny_granite_row_names().end());
        n.insert(n.end(), tiny_lfm_row_names().begin(), tiny_lfm_row_names().end());
        n.insert(n.end(), tiny_attn_row_names().begin(), tiny_attn_row_names().end());
        n.insert(n.end(), tiny_ssm_row_names().begin(), tiny_ssm_row_names().end());
        n.insert(n.end(), tiny_gemma_row_names().begin(), tiny_gemma_row_names().end());
        n.insert(n.end(), tiny_rwkv_row_names().begin(), tiny_rwkv_row_names().end());
        n.insert(n.end(), tiny_loop_row_names().begin(), tiny_loop_row_names().end());
        n.insert(n.end(), tiny_bert_kin_row_names().begin(), tiny_bert_kin_row_names().end());
        n.insert(n.end(), tiny_special_row_names().begin(), tiny_special_row_names().end());
        n.insert(n.end(), tiny_periphery_row_names().begin(), tiny_periphery_row_names().end());
        n.insert(n.end(), tiny_plain_row_names().begin(), tiny_plain_row_names().end());
        return n;
    }();
    return names;
}

// Starts from TinyModel's default fields and changes those in which the architecture differs. The
// literal names are compared first and the family predicates after them, and the first match wins.
// Family functions receive the model with arch already set, so one function can serve several
// names. A new architecture needs a branch here as well as its tensors in tiny_rodiv_tensors and
// its keys in tiny_rodiv_kv.
TinyModel tiny_arch_row(const std::string & arch) {
    TinyModel m;
    m.arch = arch;
    // The defaults are this row, so a change of a default in TinyModel changes this model and,
    // with it, the fields the other rows leave alone.
    if (arch == "rodiv") {
        return m;
    }
    if (arch == "gemma") {
        m.with_output = false;
    } else if (arch == "gemma2") {
        // window 3 on even layers; caps small enough to bend the values
        m.with_output   = false;
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.attn_softcap  = 1.5f;
        m.final_softcap = 2.0f;
        m.rope_base_swa = 500.0f;
    } else if (arch == "gemma3") {
        // five window layers, then a full one
        m.n_layer       = 6;
        m.n_swa         = 3;
        m.final_softcap = 2.5f;
        m.rope_base_swa = 500.0f;
    } else if (arch == "gemma-embedding") {
        m.with_output = false;
        m.n_layer     = 6;
        m.n_swa       = 4;
        // Any value from 0 up is written as the pooling_type key by tiny_rodiv_kv; a negative
        // value leaves the key out.
        m.pooling     = 1;
    } else if (arch == "bert") {
        // MHA with biases everywhere; two token types; a WordPiece vocabulary
        m.vocab       = "wpm";
        // tiny_bert_tensors makes the key and value matrices E by E without looking at n_head_kv,
        // so the declared K/V head count has to equal the head count to fit them.
        m.n_head_kv   = m.n_head;
        m.with_output = false;
        m.pooling     = 1;
        m.token_types = 2;
    } else if (arch == "qwen") {
        // one fused Q/K/V with its bias over as many K/V heads as Q heads; the
        // file declares twice the feed-forward width the tensors have
        m.n_head_kv      = m.n_head;
        // With as many K/V heads as Q heads the fused matrix gets q + 2 * kv = 3 * q rows. The
        // separate attn_q, attn_k and attn_v matrices are then not made.
        m.fused_qkv      = true;
        m.qkv_fused_bias = true;
    } else if (arch == "qwen2") {
        m.n_layer    = 4;
        m.qkv_biases = "qkv";
        m.head_bias  = true;
    } else if (arch == "qwen2vl") {
        // uneven sections, so that the sequential and the interleaved
        // assignments of pairs to planes differ
        m.qkv_biases    = "qkv";
        m.head_bias     = true;  // loaded, not added
        m.rope_sections = { 3, 1, 1, 3 };
    } else if (arch == "qwen3") {
        m.n_layer = 4;
        m.qk_norm = true;
    } else if (arch == "qwen2moe") {
        // expert width 128 / 2 without the key; the shared expert n_ff wide
        m.qkv_biases    = "qkv";
        m.n_expert      = 4;
        m.n_expert_used = 2;
        m.n_ff_shexp    = 0;
    } else if (arch == "qwen3moe" || arch == "qwen3vlmoe") {
        m.qk_norm       = true;
        m.n_expert      = 8;
        m.n_expert_used = 2;
        // An explicit width takes precedence in expert_width() over dividing n_ff by the experts
        // used, and it also brings the expert_feed_forward_length key into the file.
        m.n_ff_exp      = 32;
        m.expert_scales = true;  // applied by qwen3moe only
        if (arch == "qwen3vlmoe") {
            m.n_layer       = 3;
            m.rope_sections = { 3, 1, 1, 3 };
            m.deepstack     = 2;
        }
    } else if (arch == "qwen3vl" || arch == "qwen3tts") {
        m.n_layer       = 4;
        m.qk_norm       = true;
        m.rope_sections = { 3, 1, 1, 3 };
        m.deepstack     = 3;
    } else if (arch == "qwen35" || arch == "qwen35moe" || arch == "qwen3next") {
        // delta-net layers 0-2 and a gated attention layer 3 turning 8 of its
        // 16 dimensions; four value heads over two key heads
        m.n_layer       = 4;
        m.n_rot         = 8;
        if (arch != "qwen3next") {
            // The sections count pairs of dimensions: 2 + 1 + 1 + 0 = 4 pairs, which are the 8
            // turned dimensions set in n_rot. Change the two together.
            m.rope_sections = { 2, 1, 1, 0 };
        }
        m.ssm_k_heads   = 2;
        m.ssm_v_heads   = 4;
        m.ssm_head      = 16;
        m.ssm_kernel    = 4;
        if (arch == "qwen3next") {
            // Selects one ssm_in matrix per delta-net layer. With the flag off,
            // tiny_qwen35_tensors writes the same rows as attn_qkv and attn_gate.
            m.fused_qkvz = true;  // its projections per key-head group
        }
        if (arch == "qwen35moe" || arch == "qwen3next") {
            m.n_expert      = 4;
            m.n_expert_used = 2;
            m.n_ff_exp      = 32;
        }
    } else if (arch == "vudo") {
        // the qwen35 row's stack, then a head 32 wide with 2 heads, one
        // routing and one field block
        m                = tiny_arch_row("qwen35");
        // The copy above replaces the whole model, arch included, so the name has to be put back
        // after it. Otherwise the tensors would be those of a plain qwen35 and the keys would
        // carry that prefix.
        m.arch           = arch;
        m.dec_routing    = 1;
        m.dec_blocks     = 1;
        m.dec_heads      = 2;
        m.dec_width      = 32;
        m.dec_ff         = 48;
    } else if (arch == "clover_moe") {
        // Qwen3.5-MoE's row without the rotation sections, with one shared expert
        m                 = tiny_arch_row("qwen35moe");
        m.arch            = arch;
        // An empty list keeps the rope.dimension_sections key out of the file; the row copied
        // above had filled it.
        m.rope_sections   = {};
        m.n_expert_shared = 1;
    } else if (tiny_is_moe_row(arch)) {
        tiny_moe_row(m);
    } else if (tiny_is_dflash_row(arch)) {
        tiny_dflash_row(m);
    } else if (tiny_is_bailing_row(arch)) {
        tiny_bailing_row(m);
    } else if (tiny_is_hyf_row(arch)) {
        tiny_hyf_row(m);
    } else if (tiny_is_q4x_row(arch)) {
        tiny_q4x_row(m);
    } else if (tiny_is_dsv4_row(arch)) {
        tiny_dsv4_row(m);
    } else if (tiny_is_glm5_row(arch)) {
        tiny_glm5_row(m);
    } else if (tiny_is_xing_row(arch)) {
        tiny_xing_row(m);
    } else if (tiny_is_kimi_row(arch)) {
        tiny_kimi_row(m);
    } else if (tiny_is_granite_row(arch)) {
        tiny_granite_row(m);
    } else if (tiny_is_lfm_row(arch)) {
        tiny_lfm_row(m);
    } else if (tiny_is_attn_row(arch)) {
        tiny_attn_row(m);
    } else if (tiny_is_ssm_row(arch)) {
        tiny_ssm_row(m);
    } else if (tiny_is_gemma_row(arch)) {
        tiny_gemma_row(m);
    } else if (tiny_is_rwkv_row(arch)) {
        tiny_rwkv_row(m);
    } else if (tiny_is_loop_row(arch)) {
        tiny_loop_row(m);
    } else if (tiny_is_bert_kin_row(arch)) {
        tiny_bert_kin_row(m);
    } else if (tiny_is_special_row(arch)) {
        tiny_special_row(m);
    } else if (tiny_is_periphery_row(arch)) {
        tiny_periphery_row(m);
    } else if (tiny_is_plain_row(arch)) {
        tiny_plain_row(m);
    } else {
        // An unknown name stops here and does not quietly become the default model.
        // tiny_rodiv_tensors has no such check: there a name without a branch falls through to the
        // common layout.
        throw std::invalid_argument("the tiny-model kit has no row for the architecture '" + arch + "'");
    }
    return m;
}

// An explicit n_ff_exp wins. Without it the three architectures named below split the feed-forward
// width over the experts used, so n_ff 128 with 2 used gives 64, and the others give each expert
// the full n_ff. The test for n_expert_used > 0 also guards the division.
int TinyModel::expert_width() const {
    if (n_ff_exp > 0) {
        return n_ff_exp;
    }
    const bool shared_width = arch == "qwen2moe" || arch == "qwen3moe" || arch == "qwen3vlmoe";
    return shared_width && n_expert_used > 0 ? n_ff / n_expert_used : n_ff;
}

// The result is the second dimension of the embedding and head matrices, so it has to agree with
// the vocabulary that tiny_rodiv_kv writes for the same name. A name without a branch here means
// n_vocab tokens, as in the last branch there. The bpe, wpm and ugm counts are taken once per
// program. "wpm-bytes" uses the count of "wpm", so the two fixtures must have equally many tokens.
int TinyModel::vocab_size() const {
    if (vocab == "bpe") {
        static const int n = int(vocab_fixtures::bpe_vocab().tokens.size());
        return n;
    }
    if (vocab == "grammar") {
        return int(vocab_fixtures::grammar_vocab().tokens.size());
    }
    if (vocab == "wpm" || vocab == "wpm-bytes") {
        static const int n = int(vocab_fixtures::wpm_vocab().tokens.size());
        return n;
    }
    if (vocab == "ugm") {
        static const int n = int(vocab_fixtures::ugm_vocab().tokens.size());
        return n;
    }
    return n_vocab;
}

// The BERT layout: post-norm layers whose norms are layer norms with biases.
static std::vector<TensorSpec> tiny_bert_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size();
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        return tiny_mat(m, name, std::move(ne));
    };
    auto vec = [](const std::string & name, int64_t n) { return tiny_tensor(name, DADE_TYPE_F32, { n }); };
    // The 256 position rows match the context_length of 256 that tiny_rodiv_kv declares; raise one
    // and the other has to follow. No output matrix is made in this layout, whatever with_output
    // says.
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), mat("position_embd.weight", { E, 256 }),
                                    vec("token_embd_norm.weight", E), vec("token_embd_norm.bias", E) };
    if (m.token_types > 0) {
        out.push_back(mat("token_types.weight", { E, m.token_types }));
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        // Square E by E matrices for all four, each with a bias. n_head, n_head_kv and n_embd_head
        // play no part in these shapes.
        for (const char * t : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
            out.push_back(mat(blk + t + ".weight", { E, E }));
            out.push_back(vec(blk + t + ".bias", E));
        }
        out.push_back(vec(blk + "attn_output_norm.weight", E));
        out.push_back(vec(blk + "attn_output_norm.bias", E));
        out.push_back(mat(blk + "ffn_up.weight", { E, F }));
        out.push_back(vec(blk + "ffn_up.bias", F));
        out.push_back(mat(blk + "ffn_down.weight", { F, E }));
        out.push_back(vec(blk + "ffn_down.bias", E));
        out.push_back(vec(blk + "layer_output_norm.weight", E));
        out.push_back(vec(blk + "layer_output_norm.bias", E));
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// The hybrid layout: gated delta-net layers and gated attention layers
// (each head's query followed by its output gate), every layer with the
// norm before the feed-forward block named "post_attention_norm".
static std::vector<TensorSpec> tiny_qwen35_tensors(const TinyModel & m) {
    const int64_t E = m.n_embd, F = m.n_ff, V = m.vocab_size(), hd = m.head_dim();
    // Widths over all heads. With the qwen35 row's 2 key heads, 4 value heads and head size 16,
    // key_dim is 32 and value_dim is 64; conv_dim below is then 64 + 2 * 32 = 128, the joined
    // width of query, key and value that the convolution runs over.
    const int64_t key_dim = int64_t(m.ssm_k_heads) * m.ssm_head, value_dim = int64_t(m.ssm_v_heads) * m.ssm_head;
    const int64_t conv_dim = value_dim + 2 * key_dim, nv = m.ssm_v_heads;
    const bool    next     = m.arch == "qwen3next";
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        return tiny_mat(m, name, std::move(ne));
    };
    auto vec = [](const std::string & name, std::vector<int64_t> ne) {
        return tiny_tensor(name, DADE_TYPE_F32, std::move(ne));
    };
    std::vector<TensorSpec> out = { mat("token_embd.weight", { E, V }), vec("output_norm.weight", { E }) };
    // dense, or routed experts with a gated shared expert (qwen35moe)
    auto ffn = [&](const std::string & blk) {
        // Appends to out at the moment of the call, so the place of the call decides where the
        // feed-forward tensors stand in the file. It serves the normal layers and the NextN blocks
        // alike.
        if (m.n_expert == 0) {
            out.push_back(mat(blk + "ffn_gate.weight", { E, F }));
            out.push_back(mat(blk + "ffn_down.weight", { F, E }));
            out.push_back(mat(blk + "ffn_up.weight", { E, F }));
            return;
        }
        // A shared width of 0 or less falls back to n_ff here. The common layout in
        // tiny_rodiv_tensors differs: there a negative value means that there is no shared expert.
        const int64_t FE = m.expert_width(), FS = m.n_ff_shexp > 0 ? m.n_ff_shexp : F, X = m.n_expert;
        out.push_back(mat(blk + "ffn_gate_inp.weight", { E, X }));
        // The router stays f32 whatever type the other matrices have. The assignment edits the
        // last element of out, so it must directly follow the push it belongs to.
        out.back().type = DADE_TYPE_F32;
        out.push_back(mat(blk + "ffn_down_exps.weight", { FE, E, X }));
        out.push_back(mat(blk + "ffn_gate_exps.weight", { E, FE, X }));
        out.push_back(mat(blk + "ffn_up_exps.weight", { E, FE, X }));
        // Of the architectures using this layout, clover_moe can go without a shared expert, and
        // its expert_shared_count key then says 0. The others get the shared tensors whenever they
        // have experts.
        if (m.arch == "clover_moe" && m.n_expert_shared == 0) {
            return;
        }
        // A single row of E weights, that is one gate value per token for the whole shared expert.
        out.push_back(mat(blk + "ffn_gate_inp_shexp.weight", { E }));
        out.back().type = DADE_TYPE_F32;
        out.push_back(mat(blk + "ffn_gate_shexp.weight", { E, FS }));
        out.push_back(mat(blk + "ffn_up_shexp.weight", { E, FS }));
        out.push_back(mat(blk + "ffn_down_shexp.weight", { FS, E }));
    };
    if (m.with_output) {
        out.push_back(mat("output.weight", { E, V }));
    }
    // A classifier head beside the normal one. Its row count is also written as the
    // embedding_length_out key, so both come from cls_out.
    if (m.cls_out > 0) {
        out.push_back(mat("cls.output.weight", { E, m.cls_out }));
        out.back().scale = 0.3f;
        if (m.cls_out_bias) {
            out.push_back(vec("cls.output.bias", { m.cls_out }));
        }
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(vec(blk + "post_attention_norm.weight", { E }));
        // Without a list, each layer whose one-based number is a multiple of the interval is an
        // attention layer. With the default of 4, layers 0, 1 and 2 are recurrent and layer 3 is
        // attention; with 2, layers 1 and 3 are attention. A non-empty recurrent_layers decides
        // instead and is indexed unchecked, so it needs an entry for each of the n_layer layers.
        const int  every = m.full_attn_interval > 0 ? m.full_attn_interval : 4;
        const bool recr  = m.recurrent_layers.empty() ? (il + 1) % every != 0 : m.recurrent_layers[size_t(il)] != 0;
        if (recr) {
            if (next) {
                // per key-head group: query, key, value heads, gate heads;
                // the flat form holds the same rows regathered, so that the
                // two forms are one model
                const int64_t hk = m.ssm_head, o = nv / m.ssm_k_heads, hv = m.ssm_head;
                // Names a run of rows by part and key-head group and gives its element count. Both
                // forms below are put together from runs with these names, which is what makes
                // their values agree. o is the number of value heads per key head, 4 / 2 = 2 in
                // the row. ssm_v_heads has to be a multiple of ssm_k_heads, or the division drops
                // a remainder and the runs no longer add up to the matrix.
                auto chunk = [&](const char * part, int gi, int64_t rows) {
                    return std::pair<std::string, int64_t>(blk + "qkvz." + part + std::to_string(gi), E * rows);
                };
                if (m.fused_qkvz) {
                    TensorSpec f = mat(blk + "ssm_in.weight", { E, 2 * (key_dim + value_dim) });
                    // The runs go group by group: q0 k0 v0 z0 q1 k1 v1 z1. With head size 16 a
                    // group has 16 + 16 + 32 + 32 = 96 rows, and two groups make 192, equal to the
                    // declared 2 * (32 + 64).
                    for (int gi = 0; gi < m.ssm_k_heads; ++gi) {
                        for (auto c : { chunk("q", gi, hk), chunk("k", gi, hk), chunk("v", gi, o * hv),
                                        chunk("z", gi, o * hv) }) {
                            f.seed_parts.push_back(c);
                        }
                    }
                    out.push_back(f);
                } else {
                    TensorSpec qkv = mat(blk + "attn_qkv.weight", { E, conv_dim });
                    TensorSpec z   = mat(blk + "attn_gate.weight", { E, value_dim });
                    // Here the part is the outer loop, giving q0 q1 k0 k1 v0 v1: 4 * 16 + 2 * 32 =
                    // 128 rows, which is conv_dim. Swapping the loops would keep the shape but put
                    // rows under the wrong part.
                    for (const char * part : { "q", "k", "v" }) {
                        for (int gi = 0; gi < m.ssm_k_heads; ++gi) {
                            qkv.seed_parts.push_back(chunk(part, gi, part[0] == 'v' ? o * hv : hk));
                        }
                    }
                    // The gate rows go to their own matrix, 2 * 32 = 64 rows, which is value_dim.
                    for (int gi = 0; gi < m.ssm_k_heads; ++gi) {
                        z.seed_parts.push_back(chunk("z", gi, o * hv));
                    }
                    out.push_back(qkv);
                    out.push_back(z);
                }
            } else if (m.fused_qkvz) {
                // the rows of the separate tensors, joined: the same model
                TensorSpec f = mat(blk + "attn_qkv_gate.weight", { E, conv_dim + value_dim });
                // The seed names are those of the separate tensors in the branch below, and the
                // counts are their element counts. A rename or a new shape there has to be
                // repeated here, or the fused file is no longer the same model.
                f.seed_parts = { { blk + "attn_qkv.weight", E * conv_dim }, { blk + "attn_gate.weight", E * value_dim } };
                out.push_back(f);
            } else {
                out.push_back(mat(blk + "attn_qkv.weight", { E, conv_dim }));
                out.push_back(mat(blk + "attn_gate.weight", { E, value_dim }));
            }
            // the convolution's taps stay f32, whatever the matrices' type
            TensorSpec conv = vec(blk + "ssm_conv1d.weight", { m.ssm_kernel, conv_dim });
            conv.scale      = 0.5f;
            out.push_back(conv);
            out.push_back(vec(blk + "ssm_dt.bias", { nv }));
            TensorSpec a = vec(blk + "ssm_a", { nv });  // a negative factor of the decay
            a.scale      = 0.5f;
            a.offset     = -1.0f;
            out.push_back(a);
            if (next) {
                // qwen3next has this one joined matrix in its fused and its flat form alike, so
                // fused_qkvz is not asked. With 4 value heads it has 8 rows.
                out.push_back(mat(blk + "ssm_ba.weight", { E, 2 * nv }));  // per group: betas, then alphas
            } else if (m.fused_qkvz) {
                TensorSpec f = mat(blk + "ssm_beta_alpha.weight", { E, 2 * nv });
                // Beta rows first, then alpha rows, as the joined name says, each run under the
                // name of its separate tensor.
                f.seed_parts = { { blk + "ssm_beta.weight", E * nv }, { blk + "ssm_alpha.weight", E * nv } };
                out.push_back(f);
            } else {
                out.push_back(mat(blk + "ssm_beta.weight", { E, nv }));
                out.push_back(mat(blk + "ssm_alpha.weight", { E, nv }));
            }
            out.push_back(vec(blk + "ssm_norm.weight", { m.ssm_head }));
            out.push_back(mat(blk + "ssm_out.weight", { value_dim, E }));
        } else {
            // The query matrix is twice as wide as the heads need because the gate shares it. Keys
            // and values are not doubled, and attn_output takes hd * n_head, the width without the
            // gate.
            out.push_back(mat(blk + "attn_q.weight", { E, 2 * hd * m.n_head }));
            out.push_back(mat(blk + "attn_k.weight", { E, hd * m.n_head_kv }));
            out.push_back(mat(blk + "attn_v.weight", { E, hd * m.n_head_kv }));
            out.push_back(mat(blk + "attn_output.weight", { hd * m.n_head, E }));
            out.push_back(vec(blk + "attn_q_norm.weight", { hd }));
            out.push_back(vec(blk + "attn_k_norm.weight", { hd }));
        }
        ffn(blk);
    }
    // The NextN blocks are numbered on from the last layer, so 4 layers and 1 such block give
    // blk.4. They have the attention layout whatever the recurrent pattern says.
    // write_tiny_mtp_sidecar relies on this numbering to pick them out.
    for (int il = m.n_layer; il < m.n_layer + m.n_nextn; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back(vec(blk + "attn_norm.weight", { E }));
        out.push_back(vec(blk + "post_attention_norm.weight", { E }));
        out.push_back(mat(blk + "attn_q.weight", { E, 2 * hd * m.n_head }));
        out.push_back(mat(blk + "attn_k.weight", { E, hd * m.n_head_kv }));
        out.push_back(mat(blk + "attn_v.weight", { E, hd * m.n_head_kv }));
        out.push_back(mat(blk + "attn_output.weight", { hd * m.n_head, E }));
        out.push_back(vec(blk + "attn_q_norm.weight", { hd }));
        out.push_back(vec(blk + "attn_k_norm.weight", { hd }));
        ffn(blk);
        // The input is 2 * E wide, twice the width covered by each of the two norms that follow.
        out.push_back(mat(blk + "nextn.eh_proj.weight", { 2 * E, E }));
        out.push_back(vec(blk + "nextn.enorm.weight", { E }));
        out.push_back(vec(blk + "nextn.hnorm.weight", { E }));
        // nextn_own is read as a set of letters: e adds the block's own embedding, h its own head
        // and n its own norm before the head. The order of the letters does not matter, and a
        // letter left out leaves its tensor out.
        if (m.nextn_own.find('e') != std::string::npos) {
            out.push_back(mat(blk + "nextn.embed_tokens.weight", { E, V }));
        }
        if (m.nextn_own.find('h') != std::string::npos) {
            out.push_back(mat(blk + "nextn.shared_head_head.weight", { E, V }));
        }
        if (m.nextn_own.find('n') != std::string::npos) {
            out.push_back(vec(blk + "nextn.shared_head_norm.weight", { E }));
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return out;
}

// The clef decision head after the qwen35 stack: per block (routing
// blocks first) its norms, attentions and feed-forward with biases, then
// the model-level norms, projections, scales, question-kind rows and scorer.
static std::vector<TensorSpec> tiny_vudo_tensors(const TinyModel & m) {
    // The base list already ends with extra_tensors, so they stand before the decision tensors and
    // must not be appended again at the end.
    std::vector<TensorSpec> out = tiny_qwen35_tensors(m);
    if (m.dec_width == 0) {
        return out;
    }
    const int64_t E = m.n_embd, W = m.dec_width, F = m.dec_ff;
    auto mat = [&](const std::string & name, std::vector<int64_t> ne) {
        return tiny_mat(m, name, std::move(ne));
    };
    // norms near 1, biases small
    auto norm = [&](const std::string & name, int64_t n) {
        TensorSpec w{ name + ".weight", DADE_TYPE_F32, { n }, true };
        w.scale  = 0.2f;
        w.offset = 1.0f;
        TensorSpec b{ name + ".bias", DADE_TYPE_F32, { n }, true };
        b.scale = 0.1f;
        out.push_back(w);
        out.push_back(b);
    };
    // A matrix from width in to width n with its bias. Like norm above, it appends to out, so the
    // calls below set the order in the file.
    auto lin = [&](const std::string & name, int64_t in, int64_t n) {
        out.push_back(mat(name + ".weight", { in, n }));
        TensorSpec b{ name + ".bias", DADE_TYPE_F32, { n }, true };
        b.scale = 0.1f;
        out.push_back(b);
    };
    // One running index covers both kinds of block. With one routing and one field block,
    // dec.blk.0 gets the extra key/value norm and no self-attention, and dec.blk.1 gets the
    // self-attention. Cross-attention and feed-forward are in both.
    for (int i = 0; i < m.dec_routing + m.dec_blocks; ++i) {
        const std::string blk = "dec.blk." + std::to_string(i) + ".";
        if (i < m.dec_routing) {
            norm(blk + "cross_attn_norm_kv", W);
        } else {
            norm(blk + "attn_norm", W);
            for (const char * t : { "attn_q", "attn_k", "attn_v", "attn_o" }) {
                lin(blk + t, W, W);
            }
        }
        norm(blk + "cross_attn_norm", W);
        for (const char * t : { "cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o" }) {
            lin(blk + t, W, W);
        }
        norm(blk + "ffn_norm", W);
        lin(blk + "ffn_up", W, F);
        lin(blk + "ffn_down", F, W);
    }
    // This norm is E wide, the width of the stack, while the norms after it are W wide. The six
    // projections below take E to W.
    norm("decision.hidden_norm", E);
    for (const char * n : { "decision.option_summary_norm", "decision.field_norm", "decision.option_norm" }) {
        norm(n, W);
    }
    for (const char * p : { "decision.proj_memory", "decision.proj_question", "decision.proj_option_question",
                            "decision.proj_global", "decision.proj_option_context", "decision.proj_option_lexical" }) {
        out.push_back(mat(std::string(p) + ".weight", { E, W }));
    }
    TensorSpec sc{ "decision.scales", DADE_TYPE_F32, { 3 }, true };
    // Given scales are stored byte for byte in place of generated values. The copy reads three
    // floats, 12 bytes, so a non-empty dec_scales must hold at least three.
    if (!m.dec_scales.empty()) {
        sc.bytes.resize(3 * sizeof(float));
        memcpy(sc.bytes.data(), m.dec_scales.data(), sc.bytes.size());
    }
    out.push_back(sc);
    out.push_back(mat("token_types.weight", { W, 3 }));
    // The scorer takes four W-wide rows joined and narrows them to one number: 128 to 32 to 1 for
    // the row's width of 32.
    lin("decision.scorer", 4 * W, W);
    lin("decision.scorer_out", W, 1);
    return out;
}

// The one source of a model's tensor list: the writers, the content key, the size check and the
// adapter shapes all call it, so they cannot disagree about a shape. Literal names and families
// return their own layout, and what is left gets the common layout at the end. The predicates are
// tried in another order than in tiny_arch_row, so a name may belong to one family only, or it
// could get one family's fields and another's tensors.
std::vector<TensorSpec> tiny_rodiv_tensors(const TinyModel & m) {
    if (m.arch == "vudo") {
        return tiny_vudo_tensors(m);
    }
    if (m.arch == "bert") {
        return tiny_bert_tensors(m);
    }
    if (m.arch == "clover_moe") {
        return tiny_qwen35_tensors(m);
    }
    if (m.arch == "qwen35" || m.arch == "qwen35moe" || m.arch == "qwen3next") {
        return tiny_qwen35_tensors(m);
    }
    if (tiny_is_bailing_row(m.arch)) {
        return tiny_bailing_tensors(m);
    }
    if (tiny_is_dflash_row(m.arch)) {
        return tiny_dflash_tensors(m);
    }
    if (tiny_is_hyf_row(m.arch)) {
        return tiny_hyf_tensors(m);
    }
    if (tiny_is_q4x_row(m.arch)) {
        return tiny_q4x_tensors(m);
    }
    if (tiny_is_dsv4_row(m.arch)) {
        return tiny_dsv4_tensors(m);
    }
    if (tiny_is_glm5_row(m.arch)) {
        return tiny_glm5_tensors(m);
    }
    if (tiny_is_xing_row(m.arch)) {
        return tiny_xing_tensors(m);
    }
    if (tiny_is_kimi_row(m.arch)) {
        return tiny_kimi_tensors(m);
    }
    if (tiny_is_granite_row(m.arch)) {
        return tiny_granite_tensors(m);
    }
    if (tiny_is_lfm_row(m.arch)) {
        return tiny_lfm_tensors(m);
    }
    if (tiny_is_ssm_row(m.arch)) {
        return tiny_ssm_tensors(m);
    }
    if (tiny_is_gemma_row(m.arch)) {
        return tiny_gemma_tensors(m);
    }
    if (tiny_is_rwkv_row(m.arch)) {
        return tiny_rwkv_tensors(m);
    }
    if (tiny_is_loop_row(m.arch)) {
        return tiny_loop_tensors(m);
    }
    if (tiny_is_bert_kin_row(m.arch)) {
        return tiny_bert_kin_tensors(m);
    }
    if (tiny_is_special_row(m.arch)) {
        return tiny_special_tensors(m);
    }
    if (tiny_is_periphery_row(m.arch)) {
        return tiny_periphery_tensors(m);
    }
    if (tiny_is_plain_row(m.arch)) {
        return tiny_plain_tensors(m);
    }
    if (tiny_is_moe_row(m.arch)) {
        return tiny_moe_tensors(m);
    }
    if (tiny_is_attn_row(m.arch)) {
        return tiny_attn_tensors(m);
    }
    const int64_t E   = m.n_embd;
    const int64_t hd  = m.head_dim();
    // The query width follows the head size and not E. When n_embd_head is set the two can differ,
    // which is why attn_output below maps q back to E.
    const int64_t q   = hd * m.n_head;
    const int64_t kv  = hd * m.n_head_kv;
    const int64_t F   = m.n_ff;
    const int64_t V   = m.vocab_size();
    const dade_type w = m.type;
    const float ws = m.weight_scale;
    // a matrix (scaled) and a vector (norms, biases: unscaled)
    auto mat = [&](const std::string & name, dade_type t, std::vector<int64_t> ne) {
        return tiny_tensor(name, t, std::move(ne), ws);
    };
    auto vec = [](const std::string & name, int64_t n) { return tiny_tensor(name, DADE_TYPE_F32, { n }); };
    std::vector<TensorSpec> out = {
        mat("token_embd.weight", w, { E, V }),
        vec("output_norm.weight", E),
    };
    if (m.with_output) {
        // head_rows gives the head a row count other than the vocabulary's. The bias below uses
        // the same rule and has to keep to it.
        out.push_back(mat("output.weight", w, { E, m.head_rows > 0 ? m.head_rows : V }));
    }
    if (m.head_bias) {
        out.push_back(vec("output.bias", m.head_rows > 0 ? m.head_rows : V));
    }
    if (m.rope_freqs) {
        // One factor per pair of head dimensions, hence half the head size. The offset centres the
        // factors on 1.5 in place of 0.
        TensorSpec f = vec("rope_freqs.weight", m.head_dim() / 2);
        f.scale  = 0.5f;
        f.offset = 1.5f;
        out.push_back(f);
    }
    const bool sandwich = m.arch == "gemma2" || m.arch == "gemma3" || m.arch == "gemma-embedding";
    // The two gemma names get these norms by name, so their rows need not set the qk_norm flag.
    const bool qk_norm  = m.qk_norm || m.arch == "gemma3" || m.arch == "gemma-embedding";
    const int64_t FE    = m.expert_width();
    if (m.dense_2_out > 0) {
        // dense_2 leads from E to dense_2_out, and dense_3 leads back to E, so it can exist only
        // together with dense_2. The feature keys in tiny_rodiv_kv state the same widths.
        out.push_back(mat("dense_2.weight", w, { E, m.dense_2_out }));
        if (m.dense_3) {
            out.push_back(mat("dense_3.weight", w, { m.dense_2_out, E }));
        }
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string blk = "blk." + std::to_string(il) + ".";
        out.push_back(vec(blk + "attn_norm.weight", E));
        if (sandwich) {
            out.push_back(vec(blk + "post_attention_norm.weight", E));
            out.push_back(vec(blk + "post_ffw_norm.weight", E));
        }
        if (qk_norm) {
            out.push_back(vec(blk + "attn_q_norm.weight", hd));
            out.push_back(vec(blk + "attn_k_norm.weight", hd));
        }
        if (m.fused_qkv) {
            out.push_back(mat(blk + "attn_qkv.weight", w, { E, q + 2 * kv }));
            if (m.qkv_fused_bias) {
                out.push_back(vec(blk + "attn_qkv.bias", q + 2 * kv));
            }
        } else {
            out.push_back(mat(blk + "attn_q.weight", w, { E, q }));
            out.push_back(mat(blk + "attn_k.weight", w, { E, kv }));
            out.push_back(mat(blk + "attn_v.weight", w, { E, kv }));
        }
        // Each letter of the string names the tensor whose bias is added, so "qkv" gives three and
        // an empty string none. The query bias is q long and the others kv, which is shorter when
        // K/V heads are shared.
        for (char c : m.qkv_biases) {
            out.push_back(vec(blk + "attn_" + c + ".bias", c == 'q' ? q : kv));
        }
        out.push_back(mat(blk + "attn_output.weight", w, { q, E }));
        if (m.out_bias) {
            out.push_back(vec(blk + "attn_output.bias", E));
        }
        out.push_back(vec(blk + "ffn_norm.weight", E));
        if (m.n_expert > 0) {
            out.push_back(mat(blk + "ffn_gate_inp.weight", DADE_TYPE_F32, { E, m.n_expert }));
            out.push_back(mat(blk + "ffn_gate_exps.weight", w, { E, FE, m.n_expert }));
            out.push_back(mat(blk + "ffn_down_exps.weight", w, { FE, E, m.n_expert }));
            out.push_back(mat(blk + "ffn_up_exps.weight", w, { E, FE, m.n_expert }));
            // One factor per expert for each of the three expert matrices, spread around 1 so that
            // the experts keep their size but differ. The names end in ".scale" without ".weight".
            if (m.expert_scales) {
                for (const char * t : { "ffn_gate_exps", "ffn_down_exps", "ffn_up_exps" }) {
                    TensorSpec sc = vec(blk + t + ".scale", m.n_expert);
                    sc.scale      = 0.5f;
                    sc.offset     = 1.0f;
                    out.push_back(sc);
                }
            }
            // Negative means no shared expert, 0 means one as wide as n_ff, and a positive value
            // is its width. That is why the qwen2moe row sets 0 explicitly.
            if (m.n_ff_shexp >= 0) {
                const int64_t FS = m.n_ff_shexp > 0 ? m.n_ff_shexp : F;
                out.push_back(mat(blk + "ffn_gate_inp_shexp.weight", DADE_TYPE_F32, { E }));
                out.push_back(mat(blk + "ffn_gate_shexp.weight", w, { E, FS }));
                out.push_back(mat(blk + "ffn_down_shexp.weight", w, { FS, E }));
                out.push_back(mat(blk + "ffn_up_shexp.weight", w, { E, FS }));
            }
        } else {
            out.push_back(mat(blk + "ffn_gate.weight", w, { E, F }));
            out.push_back(mat(blk + "ffn_down.weight", w, { F, E }));
            out.push_back(mat(blk + "ffn_up.weight", w, { E, F }));
            if (m.ffn_bias) {
                out.push_back(vec(blk + "ffn_gate.bias", F));
                out.push_back(vec(blk + "ffn_down.bias", E));
                out.push_back(vec(blk + "ffn_up.bias", F));
            }
        }
        // Single factors for the separate query and key matrices; a fused model has no such
        // matrices for them to belong to.
        if (m.scales && !m.fused_qkv) {
            out.push_back(tiny_tensor(blk + "attn_q.scale", DADE_TYPE_F32, { 1 }));
            out.push_back(tiny_tensor(blk + "attn_k.scale", DADE_TYPE_F32, { 1 }));
        }
    }
    out.insert(out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    // Runs after the extra tensors are added, so one of those can be chosen too. Layouts that
    // returned further up do not pass through this loop.
    for (auto & t : out) {
        if (t.name == m.nan_tensor) {
            t.nan_at = 3;
        }
    }
    return out;
}

// Writes the keys in layers: those common to all, those that depend on a field, the vocabulary,
// the family's own, the caller's extra ones and last the architecture name. The order matters
// where two layers set the same key, since the later call is meant to hold. Most optional keys are
// left out when their field has its "unset" value, which lets a test see how a reader copes
// without them.
void tiny_rodiv_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string a = m.arch;
    b.set_str("general.name", "tiny");
    b.set_u32(a + ".context_length", 256);
    b.set_u32(a + ".embedding_length", uint32_t(m.n_embd));
    // The declared count includes the NextN blocks, so 4 layers and 1 block give 5. A block_count
    // of 0 or more replaces the sum in the key alone; the tensors still follow n_layer and
    // n_nextn.
    b.set_u32(a + ".block_count", uint32_t(m.block_count >= 0 ? m.block_count : m.n_layer + m.n_nextn));
    // Qwen's key is twice the width of its feed-forward tensors
    b.set_u32(a + ".feed_forward_length", uint32_t(a == "qwen" ? 2 * m.n_ff : m.n_ff));
    b.set_u32(a + ".attention.head_count", uint32_t(m.n_head));
    b.set_u32(a + ".attention.head_count_kv", uint32_t(m.n_head_kv));
    b.set_f32(a + ".attention.layer_norm_rms_epsilon", m.rms_eps);
    b.set_f32(a + ".rope.freq_base", 10000.0f);
    if (m.n_expert > 0) {
        b.set_u32(a + ".expert_count", uint32_t(m.n_expert));
        b.set_u32(a + ".expert_used_count", uint32_t(m.n_expert_used));
    }
    if (m.n_embd_head > 0) {
        b.set_u32(a + ".attention.key_length", uint32_t(m.n_embd_head));
        b.set_u32(a + ".attention.value_length", uint32_t(m.n_embd_head));
    }
    if (m.n_swa > 0) {
        b.set_u32(a + ".attention.sliding_window", uint32_t(m.n_swa));
    }
    // Here the unset value is negative, so a cap of 0 is written to the file. For rope_base_swa
    // below it is 0 that leaves the key out.
    if (m.attn_softcap >= 0) {
        b.set_f32(a + ".attn_logit_softcapping", m.attn_softcap);
    }
    if (m.final_softcap >= 0) {
        b.set_f32(a + ".final_logit_softcapping", m.final_softcap);
    }
    if (m.rope_base_swa != 0) {
        b.set_f32(a + ".rope.freq_base_swa", m.rope_base_swa);
    }
    if (m.dense_2_out > 0) {
        b.set_u32(a + ".dense_2_feat_in", uint32_t(m.n_embd));
        b.set_u32(a + ".dense_2_feat_out", uint32_t(m.dense_2_out));
        if (m.dense_3) {
            b.set_u32(a + ".dense_3_feat_in", uint32_t(m.dense_2_out));
            b.set_u32(a + ".dense_3_feat_out", uint32_t(m.n_embd));
        }
    }
    if (m.n_ff_exp > 0) {
        b.set_u32(a + ".expert_feed_forward_length", uint32_t(m.n_ff_exp));
    }
    if (!m.rope_sections.empty()) {
        b.set_arr_i32(a + ".rope.dimension_sections", m.rope_sections);
    }
    if (m.deepstack > 0) {
        b.set_u32(a + ".n_deepstack_layers", uint32_t(m.deepstack));
    }
    if (m.pooling >= 0) {
        b.set_u32(a + ".pooling_type", uint32_t(m.pooling));
    }
    if (!m.causal) {
        b.set_bool(a + ".attention.causal", false);
    }
    if (m.arch == "bert") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
        b.set_bool(a + ".attention.causal", false);
    }
    // The keys depend on dec_heads but the tensors in tiny_vudo_tensors on dec_width. A model
    // without the decision head needs both at 0.
    if (m.dec_heads > 0) {
        b.set_u32(a + ".decision.routing_block_count", uint32_t(m.dec_routing));
        b.set_u32(a + ".decision.block_count", uint32_t(m.dec_blocks));
        b.set_u32(a + ".decision.head_count", uint32_t(m.dec_heads));
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    // For the qwen35 row this gives an inner size of 4 * 16 = 64, state size 16, rank 4 and group
    // count 2, the same numbers that tiny_qwen35_tensors derives its shapes from.
    if (m.ssm_k_heads > 0) {
        b.set_u32(a + ".ssm.conv_kernel", uint32_t(m.ssm_kernel));
        b.set_u32(a + ".ssm.inner_size", uint32_t(m.ssm_v_heads * m.ssm_head));
        b.set_u32(a + ".ssm.state_size", uint32_t(m.ssm_head));
        b.set_u32(a + ".ssm.time_step_rank", uint32_t(m.ssm_v_heads));
        b.set_u32(a + ".ssm.group_count", uint32_t(m.ssm_k_heads));
    }
    if (m.arch == "clover_moe") {
        b.set_u32(a + ".expert_shared_count", uint32_t(m.n_expert_shared));
        if (m.n_expert_shared > 0) {
            b.set_u32(a + ".expert_shared_feed_forward_length", uint32_t(m.n_ff_shexp > 0 ? m.n_ff_shexp : m.n_ff));
        }
        // States the interval of 4 that tiny_qwen35_tensors assumes when neither a list nor an
        // interval is given. An explicit interval is written further down, so the key is not set
        // twice.
        if (m.recurrent_layers.empty() && m.full_attn_interval == 0) {
            b.set_u32(a + ".full_attention_interval", 4);
        }
    }
    if (!m.recurrent_layers.empty()) {
        b.set_arr_i32(a + ".attention.recurrent_layers", m.recurrent_layers);
    }
    if (m.full_attn_interval > 0) {
        b.set_u32(a + ".full_attention_interval", uint32_t(m.full_attn_interval));
    }
    if (m.cls_out > 0) {
        b.set_u32(a + ".embedding_length_out", uint32_t(m.cls_out));
    }
    if (m.n_rot > 0) {
        b.set_u32(a + ".rope.dimension_count", uint32_t(m.n_rot));
    }
    if (m.n_nextn > 0) {
        b.set_u32(a + ".nextn_predict_layers", uint32_t(m.n_nextn));
    }
    // The branches have to mirror those of vocab_size(), since the embedding matrix has as many
    // rows as that function counts.
    if (m.vocab == "bpe") {
        vocab_fixtures::write_bpe(b);
    } else if (m.vocab == "grammar") {
        vocab_fixtures::write_grammar(b);
    } else if (m.vocab == "wpm" || m.vocab == "wpm-bytes") {
        (m.vocab == "wpm" ? vocab_fixtures::write_wpm : vocab_fixtures::write_wpm_bytes)(b);
    } else if (m.vocab == "ugm") {
        vocab_fixtures::write_ugm(b, true);
    } else {
        vocab_fixtures::write_test(b, m.n_vocab);
    }
    if (m.token_types > 0) {
        b.set_u32("tokenizer.dade.token_type_count", uint32_t(m.token_types));
    }
    // The family keys come after the common ones, so a family can restate a common key with its
    // own value. These are separate tests and not a chain: each family whose predicate accepts the
    // name adds its keys.
    if (tiny_is_moe_row(m.arch)) {
        tiny_moe_kv(b, m);
    }
    if (tiny_is_bailing_row(m.arch)) {
        tiny_bailing_kv(b, m);
    }
    if (tiny_is_hyf_row(m.arch)) {
        tiny_hyf_kv(b, m);
    }
    if (tiny_is_q4x_row(m.arch)) {
        tiny_q4x_kv(b, m);
    }
    if (tiny_is_dsv4_row(m.arch)) {
        tiny_dsv4_kv(b, m);
    }
    if (tiny_is_glm5_row(m.arch)) {
        tiny_glm5_kv(b, m);
    }
    if (tiny_is_xing_row(m.arch)) {
        tiny_xing_kv(b, m);
    }
    if (tiny_is_kimi_row(m.arch)) {
        tiny_kimi_kv(b, m);
    }
    if (tiny_is_granite_row(m.arch)) {
        tiny_granite_kv(b, m);
    }
    if (tiny_is_lfm_row(m.arch)) {
        tiny_lfm_kv(b, m);
    }
    if (tiny_is_attn_row(m.arch)) {
        tiny_attn_kv(b, m);
    }
    if (tiny_is_ssm_row(m.arch)) {
        tiny_ssm_kv(b, m);
    }
    if (tiny_is_dflash_row(m.arch)) {
        tiny_dflash_kv(b, m);
    }
    if (tiny_is_gemma_row(m.arch)) {
        tiny_gemma_kv(b, m);
    }
    if (tiny_is_rwkv_row(m.arch)) {
        tiny_rwkv_kv(b, m);
    }
    if (tiny_is_loop_row(m.arch)) {
        tiny_loop_kv(b, m);
    }
    if (tiny_is_bert_kin_row(m.arch)) {
        tiny_bert_kin_kv(b, m);
    }
    if (tiny_is_special_row(m.arch)) {
        tiny_special_kv(b, m);
    }
    if (tiny_is_periphery_row(m.arch)) {
        tiny_periphery_kv(b, m);
    }
    if (tiny_is_plain_row(m.arch)) {
        tiny_plain_kv(b, m);
    }
    // The caller's function sees the finished set and has the last word on each key except
    // general.architecture, which is set after it.
    if (m.extra_kv) {
        m.extra_kv(b);
    }
    b.set_str("general.architecture", a);  // the fixtures name their own
}

// Returns an empty string for sizes that can be built and otherwise a sentence naming the first
// problem found. The writers below do not call it, so a caller that takes sizes from outside has
// to ask first.
std::string tiny_model_size_error(const TinyModel & m) {
    const std::pair<const char *, int> sizes[] = { { "layers", m.n_layer }, { "embd", m.n_embd },
                                                   { "heads", m.n_head },   { "heads-kv", m.n_head_kv },
                                                   { "ff", m.n_ff },        { "vocab-size", m.vocab_size() } };
    // This has to come first: the checks below take remainders by n_head and n_head_kv, which a
    // zero would break.
    for (const auto & [name, v] : sizes) {
        if (v <= 0) {
            return std::string(name) + " must be positive, not " + std::to_string(v);
        }
    }
    // With an explicit head size the heads need not divide the embedding width, so the check
    // applies to the derived size alone.
    if (m.n_embd_head == 0 && m.n_embd % m.n_head != 0) {
        return "heads " + std::to_string(m.n_head) + " do not divide embd " + std::to_string(m.n_embd);
    }
    // Each K/V head serves a whole number of query heads: 4 heads over 2 pass, 4 over 3 leave a
    // remainder of 1 and are refused.
    if (m.n_head % m.n_head_kv != 0) {
        return "heads-kv " + std::to_string(m.n_head_kv) + " do not divide heads " + std::to_string(m.n_head);
    }
    if (tiny_is_dflash_row(m.arch) && !tiny_dflash_variant_known(m.dflash_variant)) {
        return "no DFlash variant " + m.dflash_variant + " (" + tiny_dflash_variants() + ")";
    }
    if (tiny_is_dflash_row(m.arch) && m.n_d2t > m.vocab_size()) {
        return "d2t " + std::to_string(m.n_d2t) + " is longer than the vocabulary of " +
               std::to_string(m.vocab_size());
    }
    // Block-quantised types store rows in whole blocks, so the first dimension must be a multiple
    // of the block size: a row of 48 does not fit a type with blocks of 32. Checking the real
    // tensor list covers the family layouts too, and it runs last because building the list needs
    // the sizes checked above.
    for (const TensorSpec & s : tiny_rodiv_tensors(m)) {
        const int64_t bs = dade_blck_size(s.type);
        if (!s.ne.empty() && s.ne[0] % bs != 0) {
            return "tensor " + s.name + ": rows of " + std::to_string(s.ne[0]) + " are no whole number of " +
                   dade_type_name(s.type) + " blocks of " + std::to_string(bs);
        }
    }
    return "";
}

// Keys and tensors both come from the same m, which keeps the declared sizes and the shapes in
// step. The result is that of the builder's write.
bool write_tiny_model(const std::string & path, const TinyModel & m) {
    GgufBuilder b;
    tiny_rodiv_kv(b, m);
    b.add_tensors(tiny_rodiv_tensors(m));
    return b.write(path);
}

// Fills a builder with the same two calls as write_tiny_model and asks for its key without writing
// a file. A step added to one of the two functions has to be added to the other, or the key stands
// for something else than the file.
std::string tiny_model_content_key(const TinyModel & m) {
    GgufBuilder b;
    tiny_rodiv_kv(b, m);
    b.add_tensors(tiny_rodiv_tensors(m));
    return b.content_key();
}

// The architecture is taken from the adapter and not from a model, so a caller who wants the
// adapter to match its base has to set l.arch accordingly.
void tiny_lora_kv(GgufBuilder & b, const TinyLora & l) {
    b.set_str("general.type", "adapter");
    b.set_str("general.architecture", l.arch);
    b.set_str("adapter.type", "lora");
    b.set_f32("adapter.lora.alpha", l.alpha);
}

// Looks up each target in each of the layers 0 to n_layer - 1 and makes a pair of factors from the
// base tensor's shape. NextN blocks and tensors outside the blocks are not reached. A target that
// a layer does not have is passed over silently, as attn_q is in a model with fused projections,
// so a misspelt name gives an adapter without it.
std::vector<TensorSpec> tiny_lora_tensors(const TinyModel & m, const TinyLora & l) {
    std::vector<TensorSpec> base = tiny_rodiv_tensors(m);
    std::vector<TensorSpec> out;
    for (int il = 0; il < m.n_layer; ++il) {
        for (const std::string & t : l.targets) {
            const std::string name = "blk." + std::to_string(il) + "." + t + ".weight";
            for (const TensorSpec & s : base) {
                if (s.name != name) {
                    continue;
                }
                // For a base matrix { 64, 128 } and rank 4, lora_a is { 64, 4 } and lora_b { 4,
                // 128 }: the rank is the dimension they share. ne[1] is read unchecked, so a
                // target must have at least two dimensions; the one-row ffn_gate_inp_shexp would
                // not do.
                TensorSpec a{ name + ".lora_a", DADE_TYPE_F32, { s.ne[0], l.rank }, true };
                TensorSpec bt{ name + ".lora_b", DADE_TYPE_F32, { l.rank, s.ne[1] }, true };
                a.scale = bt.scale = l.scale;
                out.push_back(a);
                out.push_back(bt);
            }
        }
    }
    return out;
}

// The model serves for the shapes alone. It has to be the one the base file was written from, or
// the factors will not fit.
bool write_tiny_lora(const std::string & path, const TinyModel & m, const TinyLora & l) {
    GgufBuilder b;
    tiny_lora_kv(b, l);
    b.add_tensors(tiny_lora_tensors(m, l));
    return b.write(path);
}

// Divides the tensors at half the layers. With 4 layers, blk.0 and blk.1 go to the first file and
// blk.2 and blk.3 to the second, along with any NextN blocks. With a single layer the half is 0,
// so blk.0 is already in the second file.
std::vector<std::string> write_tiny_model_splits(const std::string & prefix, const TinyModel & m) {
    std::vector<TensorSpec> first;
    std::vector<TensorSpec> second;
    for (const auto & t : tiny_rodiv_tensors(m)) {
        int bid = -1;
        // A name that does not begin with "blk." leaves bid at -1, so embeddings, output tensors
        // and the "dec.blk." tensors go to the first file.
        sscanf(t.name.c_str(), "blk.%d.", &bid);
        (bid >= m.n_layer / 2 ? second : first).push_back(t);
    }
    return write_split_files(prefix, "rodiv", { first, second }, [&](size_t k, GgufBuilder & b) {
        // The model's keys go into the first file alone; for the others this function adds
        // nothing.
        if (k == 0) {
            tiny_rodiv_kv(b, m);
        }
    });
}

// Writes the full keys of the model but, of its tensors, just the blocks numbered from n_layer on.
// With 4 layers and 1 NextN block the file holds the blk.4 tensors, while its block_count still
// says 5 unless the model overrides it. A model without such blocks gives false before anything is
// written.
bool write_tiny_mtp_sidecar(const std::string & path, const TinyModel & m) {
    if (m.n_nextn < 1) {
        return false;
    }
    GgufBuilder b;
    tiny_rodiv_kv(b, m);
    std::vector<TensorSpec> blocks;
    for (const auto & t : tiny_rodiv_tensors(m)) {
        int bid = -1;
        sscanf(t.name.c_str(), "blk.%d.", &bid);
        // Tensors outside the blocks have bid -1 and are dropped here, so the embedding and the
        // head are not in this file unless the block has its own through nextn_own.
        if (bid >= m.n_layer) {
            blocks.push_back(t);
        }
    }
    b.add_tensors(blocks);
    return b.write(path);
}

} // namespace gguf_test_files
