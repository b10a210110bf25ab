// The kit's rows of the special decoders. Decoders (among tiny_arch_names):
// xverse (adjacent-pair rotation, a required head), refact (no rotation,
// ALiBi at its fixed maximum while the file's key says 0, an attention-
// output bias and feed-forward biases it loads and never applies), talkie
// (weightless norms, one gain per query head, the embedding skip, a logit
// scale of 0.7) and ricursive (4 layers, pattern 1, 0, 1, 1 of window 3 at
// a window base of 500, the global layer unrotated, the output gate and the
// value residual on every layer, clamps 0, 0.5, 0, 0.8, an embedding scale
// of 1.5). Rows without a memory, each call one batch: rnd1 (per-head Q/K
// norms, 4 experts of n_ff / 2 without the width key) and tiny-voca (layer
// norms with biases, the 7-tap depthwise convolution, a tied head). Rows
// outside tiny_arch_names, with checks of their own: t5 (2 encoder and 3
// decoder layers over a Unigram vocabulary, bias tables on encoder layer 0
// and decoder layers 0 and 2 alone, gated GELU on even encoder and odd
// decoder layers and ReLU on the others), t5encoder (the same encoder),
// wavtokenizer-dec (32 features, 6 PosNet slots and 2 ConvNeXt blocks 32
// wide, 4 groups, 48 output values) and vllm-decision2 (the qwen3 row's
// layers and a decision head 32 wide). Names in m.drop (whole names) are
// left out.
#include "tiny_model.h"

#include <algorithm>
#include <stdexcept>

namespace gguf_test_files {

namespace {

// Builds the tensors and metadata keys of tiny test models whose layouts differ too much to share
// one description. The three lists route the work: an arch name in one of them makes
// tiny_is_special_row true, and only the first two lists feed tiny_special_row_names. The caller
// sets m.arch first; tiny_special_row then fills in the row's sizes, which tiny_special_tensors
// and tiny_special_kv both read. Shapes and keys stay consistent because they come from the same
// TinyModel fields, so a size changed between those two calls would make them disagree.
const std::vector<std::string> k_decoder_rows = { "xverse", "refact", "talkie", "ricursive" };
const std::vector<std::string> k_batch_rows   = { "rnd1", "tiny-voca" };
const std::vector<std::string> k_other_rows   = { "t5", "t5encoder", "wavtokenizer-dec", "vllm-decision2" };

bool listed(const std::vector<std::string> & rows, const std::string & arch) {
    return std::find(rows.begin(), rows.end(), arch) != rows.end();
}

// Collects one model's tensors in out, adding a drop filter in front of the base helpers: w for
// matrices, n and b for vectors, shaped for f32 tensors that need their own dimensions or value
// range.
struct Set : TinyTensorSet {
    explicit Set(const TinyModel & model) : TinyTensorSet(model) {}
    // The match is on the full tensor name, so a layer's tensor has to be listed with its prefix
    // and suffix, such as "blk.1.attn_q.weight"; a bare "attn_q" drops nothing.
    bool dropped(const std::string & name) const {
        return std::find(m.drop.begin(), m.drop.end(), name) != m.drop.end();
    }
    void w(const std::string & name, std::vector<int64_t> ne) {
        if (!dropped(name)) {
            mat(name, std::move(ne));
        }
    }
    // norms near 1, biases and scalars near 0
    void n(const std::string & name, int64_t len) {
        if (!dropped(name)) {
            vec(name, len, 0.25f, 1.0f);
        }
    }
    void b(const std::string & name, int64_t len, float scale = 0.25f) {
        if (!dropped(name)) {
            vec(name, len, scale, 0.0f);
        }
    }
    // Pushes straight to out as f32, for shapes that vec cannot give because it takes a single
    // length, such as { 1, P }.
    void shaped(const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        if (!dropped(name)) {
            out.push_back(tiny_tensor(name, DADE_TYPE_F32, std::move(ne), scale, offset));
        }
    }
};

// The prefix carries its own dot: blk("enc.blk.", 1) gives "enc.blk.1.".
std::string blk(const char * prefix, int il) { return std::string(prefix) + std::to_string(il) + "."; }

void t5_block(Set & s, const TinyModel & m, const char * pre, int il, bool dec) {
    const int64_t     E = m.n_embd, Q = int64_t(m.head_dim()) * m.n_head, KV = int64_t(m.head_dim()) * m.n_head_kv;
    const int64_t     F = m.n_ff;
    const std::string p = blk(pre, il);
    // The parity is opposite on the two sides, so encoder layer 0 and decoder layer 1 get a gate
    // matrix while encoder layer 1 and decoder layers 0 and 2 do not. Both stacks thus hold both
    // feed-forward kinds.
    const bool        gated = dec ? il % 2 == 1 : il % 2 == 0;
    // Decoder layer 1 has no table of its own while layer 2 does, so the decoder covers a layer
    // with a table, one without, and one with a table again.
    const bool        rel_b = dec ? il == 0 || il == 2 : il == 0;
    s.n(p + "attn_norm.weight", E);
    if (rel_b) {
        s.shaped(p + "attn_rel_b.weight", { m.n_head, m.rel_buckets }, 0.5f, 0.0f);
    }
    s.w(p + "attn_q.weight", { E, Q });
    s.w(p + "attn_k.weight", { E, KV });
    s.w(p + "attn_v.weight", { E, KV });
    // The input side is KV wide. tiny_special_row sets n_head_kv to n_head for the t5 rows, which
    // makes KV equal Q, so this is also the joined width of all query heads.
    s.w(p + "attn_o.weight", { KV, E });
    if (dec) {
        s.n(p + "cross_attn_norm.weight", E);
        // The cross-attention table exists on layer 0 alone, unlike the self-attention one, which
        // layer 2 has too.
        if (il == 0) {
            s.shaped(p + "cross_attn_rel_b.weight", { m.n_head, m.rel_buckets }, 0.5f, 0.0f);
        }
        s.w(p + "cross_attn_q.weight", { E, Q });
        s.w(p + "cross_attn_k.weight", { E, KV });
        s.w(p + "cross_attn_v.weight", { E, KV });
        s.w(p + "cross_attn_o.weight", { KV, E });
    }
    s.n(p + "ffn_norm.weight", E);
    if (gated) {
        s.w(p + "ffn_gate.weight", { E, F });
    }
    s.w(p + "ffn_down.weight", { F, E });
    s.w(p + "ffn_up.weight", { E, F });
}

void t5_tensors(Set & s, const TinyModel & m) {
    const int64_t E = m.n_embd, V = m.vocab_size();
    s.w("token_embd.weight", { E, V });
    s.n("enc.output_norm.weight", E);
    if (m.arch == "t5") {
        s.n("dec.output_norm.weight", E);
    }
    if (m.with_output) {
        s.w("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        t5_block(s, m, "enc.blk.", il, false);
    }
    if (m.arch == "t5") {
        // Uses dec_layers() and not n_dec_layer, so a t5 model with n_dec_layer at 0 still gets as
        // many decoder blocks as encoder blocks.
        for (int il = 0; il < m.dec_layers(); ++il) {
            t5_block(s, m, "dec.blk.", il, true);
        }
    }
}

void wavtokenizer_tensors(Set & s, const TinyModel & m) {
    // The short names differ from the other builders: F is the input feature count (n_embd), E is
    // the number of output values (wt_out) and not the embedding width, and P and C are both
    // wt_width.
    const int64_t F = m.n_embd, P = m.wt_width, C = m.wt_width, E = m.wt_out, V = m.vocab_size(), Ff = m.n_ff;
    s.w("token_embd.weight", { F, V });
    s.w("conv1d.weight", { 7, F, P });
    // Convolution biases and PosNet norms keep a leading dimension of 1 with the channels second,
    // so they are written through shaped and not as plain vectors.
    s.shaped("conv1d.bias", { 1, P }, 0.25f, 0.0f);
    for (int i = 0; i < m.wt_posnet; ++i) {
        const std::string p = "posnet." + std::to_string(i) + ".";
        const auto norm = [&](const std::string & n) {
            s.shaped(p + n + ".weight", { 1, P }, 0.25f, 1.0f);
            s.shaped(p + n + ".bias", { 1, P }, 0.25f, 0.0f);
        };
        const auto conv = [&](const std::string & n, int64_t k) {
            s.w(p + n + ".weight", { k, P, P });
            s.shaped(p + n + ".bias", { 1, P }, 0.25f, 0.0f);
        };
        // The slot index decides the kind: slot 2 is attention, slots from 5 on hold a norm alone,
        // and the others (0, 1, 3, 4) hold two norm and convolution pairs.
        if (i == 2) {
            norm("attn_norm");
            for (const char * n : { "attn_q", "attn_k", "attn_v", "attn_output" }) {
                // The attention projections are convolutions with one tap, so their weights are {
                // 1, P, P } and not { P, P }.
                conv(n, 1);
            }
        } else if (i == 5 || i > 5) {
            norm("attn_norm");
        } else {
            norm("norm1");
            conv("conv1", 3);
            norm("norm2");
            conv("conv2", 3);
        }
    }
    s.n("token_embd_norm.weight", P);
    s.b("token_embd_norm.bias", P);
    for (int i = 0; i < m.wt_convnext; ++i) {
        const std::string p = "convnext." + std::to_string(i) + ".";
        // The middle dimension of 1 makes the kernel depthwise: each of the C channels has its own
        // 7 taps and sees no other channel.
        s.w(p + "dw.weight", { 7, 1, C });
        s.shaped(p + "dw.bias", { 1, C }, 0.25f, 0.0f);
        s.n(p + "norm.weight", C);
        s.b(p + "norm.bias", C);
        // The pointwise pair widens and narrows again, C to Ff to C, so that the block's result
        // can be added to its input.
        s.w(p + "pw1.weight", { C, Ff });
        s.b(p + "pw1.bias", Ff);
        s.w(p + "pw2.weight", { Ff, C });
        s.b(p + "pw2.bias", C);
        s.n(p + "gamma.weight", C);
    }
    s.n("output_norm.weight", C);
    s.b("output_norm.bias", C);
    // Written whatever m.with_output says, since it maps C to wt_out values and has no token
    // embedding of matching shape to fall back on.
    s.w("output.weight", { C, E });
    s.b("output.bias", E);
}

// Serves all the decoder and batch rows from one layer loop, with the differences picked by arch
// name. An arch with no branch of its own, such as xverse, gets the plain layout: two norms, four
// attention matrices and a gated feed-forward block.
void decoder_tensors(Set & s, const TinyModel & m) {
    const std::string & a  = m.arch;
    const int64_t       E  = m.n_embd, hd = m.head_dim(), Q = hd * m.n_head, KV = hd * m.n_head_kv;
    const int64_t       F  = m.n_ff, V = m.vocab_size();
    s.w("token_embd.weight", { E, V });
    if (a != "talkie") {
        s.n("output_norm.weight", E);
    }
    // This branch comes before the with_output test, so tiny-voca never gets an output.weight,
    // even with with_output set, and its head stays tied to the token embedding.
    if (a == "tiny-voca") {
        s.b("output_norm.bias", E);
    } else if (m.with_output) {
        s.w("output.weight", { E, V });
    }
    for (int il = 0; il < m.n_layer; ++il) {
        const std::string p = blk("blk.", il);
        if (a != "talkie") {
            s.n(p + "attn_norm.weight", E);
        }
        if (a == "tiny-voca") {
            s.b(p + "attn_norm.bias", E);
        }
        s.w(p + "attn_q.weight", { E, Q });
        s.w(p + "attn_k.weight", { E, KV });
        s.w(p + "attn_v.weight", { E, KV });
        s.w(p + "attn_output.weight", { Q, E });
        if (a == "refact" || a == "tiny-voca") {
            s.b(p + "attn_output.bias", E);
        }
        if (a == "talkie") {
            // One value per query head, shaped { 1, n_head }, in contrast to the rnd1 and
            // ricursive norms below, which hold one value per channel of a head and are shared by
            // the heads.
            s.shaped(p + "attn_q_norm.weight", { 1, m.n_head }, 0.25f, 1.0f);
        }
        if (a == "rnd1" || a == "ricursive") {
            s.n(p + "attn_q_norm.weight", hd);
            s.n(p + "attn_k_norm.weight", hd);
        }
        if (a == "ricursive") {
            s.w(p + "attn_gate.weight", { E, Q });
            s.shaped(p + "attn_vres_lambda.weight", { 1 }, 1.5f, 0.0f);
            s.n(p + "post_attention_norm.weight", E);
        }
        if (a != "talkie") {
            s.n(p + "ffn_norm.weight", E);
        }
        if (a == "tiny-voca") {
            s.b(p + "ffn_norm.bias", E);
            // A depthwise kernel as in the ConvNeXt blocks, but stored in two dimensions, { 7, E
            // }, without the middle 1.
            s.shaped(p + "ssm_conv1d.weight", { 7, E }, 0.5f, 0.0f);
            s.b(p + "ssm_conv1d.bias", E);
            s.w(p + "ffn_up.weight", { E, F });
            s.b(p + "ffn_up.bias", F);
            s.w(p + "ffn_down.weight", { F, E });
            s.b(p + "ffn_down.bias", E);
        } else if (a == "rnd1") {
            // An explicit n_ff_exp wins; otherwise the width is F divided by the experts in use,
            // so an n_ff of 64 with 2 used gives 32. n_expert_used must not be 0 in that case;
            // tiny_special_row sets it to 2 for rnd1.
            const int64_t X = m.n_expert, Fx = m.n_ff_exp > 0 ? m.n_ff_exp : F / m.n_expert_used;
            // The type is given outright so that the router stays f32 whatever matrix type the
            // model asks for.
            s.mat(p + "ffn_gate_inp.weight", { E, X }, DADE_TYPE_F32);
            s.w(p + "ffn_gate_exps.weight", { E, Fx, X });
            s.w(p + "ffn_down_exps.weight", { Fx, E, X });
            s.w(p + "ffn_up_exps.weight", { E, Fx, X });
        } else {
            s.w(p + "ffn_gate.weight", { E, F });
            s.w(p + "ffn_down.weight", { F, E });
            s.w(p + "ffn_up.weight", { E, F });
        }
        if (a == "refact") {
            s.b(p + "ffn_gate.bias", F);
            s.b(p + "ffn_down.bias", E);
            s.b(p + "ffn_up.bias", F);
        }
        if (a == "ricursive") {
            s.n(p + "post_ffw_norm.weight", E);
        }
        if (a == "talkie") {
            s.shaped(p + "layer_output_scale.weight", { 1 }, 0.5f, 0.0f);
        }
    }
}

void decision2_tensors(Set & s, const TinyModel & m) {
    // Works on a copy because the arch name has to change to get the qwen3 layers, while the
    // caller's model, and the Set that refers to it, must keep their own.
    TinyModel backbone = m;
    backbone.arch      = "qwen3";
    for (const TensorSpec & t : tiny_rodiv_tensors(backbone)) {
        // The backbone's tensors come ready made and have not passed through the filter of this
        // Set, so m.drop is applied to them here.
        if (!s.dropped(t.name)) {
            s.out.push_back(t);
        }
    }
    const int64_t E = m.n_embd, H = m.dec_width;
    s.n("decision.option_norm.weight", E);
    s.b("decision.option_norm.bias", E);
    s.n("decision.query_norm.weight", E);
    s.b("decision.query_norm.bias", E);
    s.w("decision.key.weight", { E, H });
    s.w("decision.query.weight", { E, H });
    s.w("decision.option_mlp.weight", { E, H });
    s.b("decision.option_mlp.bias", H);
    s.w("decision.query_mlp.weight", { E, H });
    // Reduces the H wide hidden vector to a single score.
    s.w("decision.scorer_out.weight", { H, 1 });
}

}  // namespace

// A count of 0 means "as many as the encoder". tiny_special_kv leaves the decoder_block_count key
// out in the same case, so the file then relies on that default as well.
int TinyModel::dec_layers() const { return n_dec_layer > 0 ? n_dec_layer : n_layer; }

bool tiny_is_special_row(const std::string & arch) {
    return listed(k_decoder_rows, arch) || listed(k_batch_rows, arch) || listed(k_other_rows, arch);
}

// Leaves out the rows of k_other_rows, which tiny_is_special_row does accept. The joined list is
// built once, on the first call, and the reference stays valid for the rest of the program.
const std::vector<std::string> & tiny_special_row_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = k_decoder_rows;
        n.insert(n.end(), k_batch_rows.begin(), k_batch_rows.end());
        return n;
    }();
    return names;
}

bool tiny_special_row_is_batch(const std::string & arch) { return listed(k_batch_rows, arch); }

// Overwrites only the fields in which a row differs from the defaults, so tests should make their
// own changes after this call. An arch without a branch throws, which means a name added to the
// lists above needs a branch here too.
void tiny_special_row(TinyModel & m) {
    const std::string & a = m.arch;
    if (a == "xverse") {
        m.n_layer = 2;
    } else if (a == "refact") {
        m.alibi_max = 0.0f;  // written: the class must not read it
    } else if (a == "talkie") {
        m.logit_scale_key = 0.7f;
    } else if (a == "ricursive") {
        // The window pattern and the clamps below hold one entry per layer, so changing this count
        // means changing both lists.
        m.n_layer       = 4;
        m.n_swa         = 3;
        m.swa_pattern   = { 1, 0, 1, 1 };
        m.rope_base_swa = 500.0f;
        m.swiglu_clamps = { 0.0f, 0.5f, 0.0f, 0.8f };
        m.embd_scale    = 1.5f;
    } else if (a == "rnd1") {
        m.n_expert      = 4;
        m.n_expert_used = 2;
    } else if (a == "tiny-voca") {
        m.n_layer = 2;
    } else if (a == "t5" || a == "t5encoder") {
        m.vocab       = "ugm";
        m.n_layer     = 2;
        // t5encoder stores 0, which never reaches dec_layers() here because the decoder loop runs
        // for t5 only.
        m.n_dec_layer = a == "t5" ? 3 : 0;
        m.n_head_kv   = m.n_head;
    } else if (a == "wavtokenizer-dec") {
        // n_embd is the feature count for this row. The tensor loops run over wt_posnet and
        // wt_convnext, so n_layer does not decide how many blocks are written.
        m.n_embd  = 32;
        m.n_layer = 6;
        m.n_ff    = 64;
        m.n_head  = 1;
        m.n_head_kv = 1;
    } else if (a == "vllm-decision2") {
        m.n_layer   = 2;
        m.qk_norm   = true;
        m.dec_width = 32;
    } else {
        throw std::invalid_argument("no special row '" + a + "'");
    }
}

std::vector<TensorSpec> tiny_special_tensors(const TinyModel & m) {
    Set s(m);
    if (m.arch == "t5" || m.arch == "t5encoder") {
        t5_tensors(s, m);
    } else if (m.arch == "wavtokenizer-dec") {
        wavtokenizer_tensors(s, m);
    } else if (m.arch == "vllm-decision2") {
        decision2_tensors(s, m);
    } else {
        decoder_tensors(s, m);
    }
    // Appended after the filter and not checked against m.drop, so a test can drop a tensor and
    // supply another under the same name, for example with a different shape or type.
    s.out.insert(s.out.end(), m.extra_tensors.begin(), m.extra_tensors.end());
    return s.out;
}

void tiny_special_kv(GgufBuilder & b, const TinyModel & m) {
    const std::string & a = m.arch;
    // Zero is a value to be written, and the row uses it; a negative alibi_max is what leaves the
    // key out.
    if (a == "refact" && m.alibi_max >= 0) {
        b.set_f32(a + ".attention.max_alibi_bias", m.alibi_max);
    }
    if (a == "talkie") {
        b.set_f32(a + ".logit_scale", m.logit_scale_key);
    }
    if (a == "ricursive") {
        // Each of these keys is optional: a test clears the list, or sets embd_scale to 0, to get
        // a file without the key. rope_pattern is not set by tiny_special_row, so that key appears
        // only when something else fills it.
        if (!m.swa_pattern.empty()) {
            b.set_arr_i32(a + ".attention.sliding_window_pattern", m.swa_pattern);
        }
        if (!m.swiglu_clamps.empty()) {
            b.set_arr_f32(a + ".swiglu_clamp", m.swiglu_clamps);
        }
        if (!m.rope_pattern.empty()) {
            b.set_arr_i32(a + ".attention.rope_pattern", m.rope_pattern);
        }
        if (m.embd_scale != 0.0f) {
            b.set_f32(a + ".embedding_scale", m.embd_scale);
        }
    }
    if (a == "tiny-voca" || a == "vllm-decision2" || a == "wavtokenizer-dec") {
        b.set_f32(a + ".attention.layer_norm_epsilon", 1e-5f);
    }
    if (a == "t5" || a == "t5encoder") {
        // The same field sizes the second dimension of the bias tables in t5_block, so key and
        // tensors agree.
        b.set_u32(a + ".attention.relative_buckets_count", uint32_t(m.rel_buckets));
        if (a == "t5") {
            b.set_u32(a + ".decoder_start_token_id", 0);
            if (m.n_dec_layer > 0) {
                b.set_u32(a + ".decoder_block_count", uint32_t(m.n_dec_layer));
            }
        }
    }
    if (a == "wavtokenizer-dec") {
        // The two lengths follow the naming in wavtokenizer_tensors: features_length is the input
        // width n_embd, while embedding_length is the output width wt_out.
        b.set_u32(a + ".features_length", uint32_t(m.n_embd));
        b.set_u32(a + ".embedding_length", uint32_t(m.wt_out));
        b.set_u32(a + ".posnet.embedding_length", uint32_t(m.wt_width));
        b.set_u32(a + ".posnet.block_count", uint32_t(m.wt_posnet));
        // A positive wt_convnext_width changes this key alone. The tensors keep wt_width, so
        // setting it to another value gives a file whose key and ConvNeXt shapes differ.
        b.set_u32(a + ".convnext.embedding_length", uint32_t(m.wt_convnext_width > 0 ? m.wt_convnext_width : m.wt_width));
        b.set_u32(a + ".convnext.block_count", uint32_t(m.wt_convnext));
        b.set_f32(a + ".attention.group_norm_epsilon", 1e-5f);
        b.set_u32(a + ".attention.group_norm_groups", uint32_t(m.wt_groups));
    }
}

}  // namespace gguf_test_files
