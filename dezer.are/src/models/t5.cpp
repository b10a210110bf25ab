// T5 and T5-encoder: keys, tensors and the two graphs. The bucket count and
// layer 0's bias tables are checked at load: with fewer than 4 buckets the
// logarithmic buckets divide by a zero exact range, and a layer without its
// own table borrows layer 0's, so a file whose layer 0 has none cannot build
// a position bias at all. The feed-forward block is ReLU on the up product
// for a layer without "ffn_gate", gated GELU with it.
#include "models/t5.h"

#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

// Layer count alone names the 6 and 8 layer models; for 12 and 24 layers the feed-forward width
// decides. 24 layers with a width of 10240 give "11B", while 24 layers with 3072 match nothing and
// give "?B". The name is a label only, so an unknown pair does not stop the load.
llm_type rodiv_t5_type(uint32_t n_layer, uint32_t n_ff) {
    const char * name = "?B";
    switch (n_layer) {
        case 6:  name = "60M"; break;
        case 8:  name = "80M"; break;
        case 12: name = n_ff == 2048 ? "250M" : n_ff == 3072 ? "220M" : "?B"; break;
        case 24:
            name = n_ff == 2816                    ? "780M"
                   : n_ff == 4096                  ? "770M"
                   : n_ff == 5120 || n_ff == 16384 ? "3B"
                   : n_ff == 10240 || n_ff == 65536 ? "11B"
                                                    : "?B";
            break;
        default: break;
    }
    return llm_type_by_name(name);
}

namespace {

// The smallest bucket count whose exact range (a quarter of it, both ways)
// is not empty.
constexpr uint32_t k_min_buckets = 4;

// Shared by both model classes, so the two read the same required keys and refuse the same bucket
// counts.
void load_t5_common_hparams(rodiv_model_loader & ml, rodiv_hparams & hp, const std::string & arch) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, hp.n_rel_attn_bkts);
    // The exact range is a quarter of the count in whole numbers: 32 buckets give 8 and 4 give 1,
    // but 3 give 0, which the logarithmic part would divide by. Stopping here names the key and
    // its value instead of failing when a graph is computed.
    if (hp.n_rel_attn_bkts < k_min_buckets) {
        throw std::runtime_error(format("%s: attention.relative_buckets_count is %u: at least %u buckets are needed, "
                                        "since fewer leave the buckets' exact range empty",
                                        arch.c_str(), hp.n_rel_attn_bkts, k_min_buckets));
    }
}

// The tensors of one encoder or decoder layer that both have, by their
// tensor names.
struct block_names {
    // The order of these fields is a contract with k_enc, which fills them by position. They all
    // have the same type, so the compiler would accept two swapped entries and the loader would
    // then look for the wrong tensors.
    llm_tensor attn_norm, rel_b, q, k, v, o, ffn_norm, gate, down, up;
};
const block_names k_enc = { LLM_TENSOR_ENC_ATTN_NORM, LLM_TENSOR_ENC_ATTN_REL_B, LLM_TENSOR_ENC_ATTN_Q,
                            LLM_TENSOR_ENC_ATTN_K,    LLM_TENSOR_ENC_ATTN_V,     LLM_TENSOR_ENC_ATTN_O,
                            LLM_TENSOR_ENC_FFN_NORM,  LLM_TENSOR_ENC_FFN_GATE,   LLM_TENSOR_ENC_FFN_DOWN,
                            LLM_TENSOR_ENC_FFN_UP };

// Fills the given list with n_enc fresh blocks and creates their tensors through the model. It
// takes the base class, so that T5 and T5-encoder can both call it, each passing its own list. All
// layers get layer 0's widths and head counts.
void create_encoder(rodiv_model_base & m, std::vector<rodiv_t5_block> & enc, uint32_t n_enc) {
    const auto &  hp     = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_ff   = hp.n_ff(0);
    enc.assign(n_enc, rodiv_t5_block{});
    for (int il = 0; il < int(n_enc); ++il) {
        rodiv_t5_block & b = enc[size_t(il)];
        const auto       t = [&](llm_tensor x) { return m.tn(x, "weight", il); };
        b.attn_norm  = m.create_tensor(t(k_enc.attn_norm), { n_embd }, 0);
        // The table holds one value for each head and bucket. It may be missing, in which case the
        // pointer stays null and encoder_graph turns to layer 0's table.
        b.attn_rel_b = m.create_tensor(t(k_enc.rel_b), { int64_t(hp.n_head(0)), int64_t(hp.n_rel_attn_bkts) },
                                       m.TENSOR_NOT_REQUIRED);
        b.wq       = m.create_tensor(t(k_enc.q), { n_embd, int64_t(hp.n_embd_k_gqa(0)) }, 0);
        b.wk       = m.create_tensor(t(k_enc.k), { n_embd, int64_t(hp.n_embd_k_gqa(0)) }, 0);
        b.wv       = m.create_tensor(t(k_enc.v), { n_embd, int64_t(hp.n_embd_v_gqa(0)) }, 0);
        b.wo       = m.create_tensor(t(k_enc.o), { int64_t(hp.n_embd_v_gqa(0)), n_embd }, 0);
        b.ffn_norm = m.create_tensor(t(k_enc.ffn_norm), { n_embd }, 0);
        b.ffn_gate = m.create_tensor(t(k_enc.gate), { n_embd, n_ff }, m.TENSOR_NOT_REQUIRED);
        b.ffn_down = m.create_tensor(t(k_enc.down), { n_ff, n_embd }, 0);
        b.ffn_up   = m.create_tensor(t(k_enc.up), { n_embd, n_ff }, 0);
    }
}

// Has to run after the layer's tensors were created, since it judges the pointer they left behind.
// Only layer 0 is tested: a later layer without a table is normal.
void require_rel_b(const dade_tensor * layer0, const char * name, const std::string & arch) {
    if (!layer0) {
        throw std::runtime_error(format("%s: the file has no %s: every layer without a relative-position bias "
                                        "table of its own takes layer 0's, so layer 0 must have one",
                                        arch.c_str(), name));
    }
}

// Uses the file's own output matrix if there is one, otherwise the token embedding matrix, which
// has the same shape. The embedding has been created once already by then, so the second request
// is marked as a duplicate; both callers create tok_embd first.
void create_head(rodiv_model_base & m) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.output = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

// The feed-forward block: gated GELU with "ffn_gate", ReLU on up(x) without.
dade_tensor * t5_ffn(const llm_graph_context & g, dade_tensor * cur, dade_tensor * up, dade_tensor * gate,
                     dade_tensor * down, int il) {
    // With a gate the two products run side by side (PAR): GELU of the gate product times the up
    // product, then down. Without one the steps follow each other (SEQ): up, ReLU, down. The null
    // arguments are biases and scales that T5 layers do not have.
    dade_tensor * out = gate ? g.build_ffn(cur, up, nullptr, nullptr, gate, nullptr, nullptr, down, nullptr, nullptr,
                                           nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il)
                             : g.build_ffn(cur, up, nullptr, nullptr, nullptr, nullptr, nullptr, down, nullptr,
                                           nullptr, nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, il);
    g.cb(out, "ffn_out", il);
    return out;
}

// The position bias of each table, built once: the layers without a table
// of their own (every layer but the first in most files) share layer 0's,
// and a bias is n_kv x n_tokens x n_head values. Under flash attention the
// encoder takes it as part of its mask, built once a table too.
struct bias_cache {
    // Field order matters, because both graphs initialise this struct by position with the graph,
    // the buckets and two empty lists. A field put between them would shift those initialisers.
    // The reference is to the graph under construction, and the cache lives only as long as its
    // constructor runs.
    const llm_graph_context &                                 g;
    dade_tensor *                                             buckets;
    std::vector<std::pair<const dade_tensor *, dade_tensor *>> built;

    // Looks the table up by its pointer and builds the bias on the first request. In a 12-layer
    // stack where only layer 0 has a table, the first layer builds it and the other 11 get the
    // same tensor. The list has one entry a table, so a plain search is enough.
    dade_tensor * of(dade_tensor * table) {
        for (const auto & [t, b] : built) {
            if (t == table) {
                return b;
            }
        }
        built.emplace_back(table, g.build_pos_bias(buckets, table));
        return built.back().second;
    }

    // the table's bias added to an attention mask [width, n_tokens] (width
    // at least n_tokens), as an f16 mask [width, n_tokens, n_head]
    std::vector<std::pair<const dade_tensor *, dade_tensor *>> masks;
    // The key is the table alone, not the mask, so one cache must be used with one mask.
    // encoder_graph keeps to this by passing the same input mask for each of its layers.
    dade_tensor * masked(dade_tensor * table, dade_tensor * mask) {
        for (const auto & [t, mb] : masks) {
            if (t == table) {
                return mb;
            }
        }
        dade_tensor * b    = of(table);
        // Widens the bias with zeros to the mask's width: 10 tokens under a mask 32 wide add 22
        // columns. Zeros leave the mask's own values in force there. The mask must not be narrower
        // than the bias, or the padding would be negative.
        dade_tensor * wide = dade_pad(g.ctx0, b, int(mask->ne[0] - b->ne[0]), 0, 0, 0);
        // The bias is the first operand because it has a plane for each head, and the
        // two-dimensional mask is repeated over those planes. The sum is taken in f32 and only the
        // result goes to f16.
        dade_tensor * sum  = dade_add(g.ctx0, wide, dade_cast(g.ctx0, mask, DADE_TYPE_F32));
        masks.emplace_back(table, dade_cast(g.ctx0, sum, DADE_TYPE_F16));
        return masks.back().second;
    }
};

// The encoder graph of both classes: bidirectional attention within the
// micro-batch, the bucket bias of each layer (or layer 0's), the encoder's
// final norm as the result rows; no logits.
struct encoder_graph : llm_graph_context {
    // Takes the depth, the layers and the final norm as arguments and not from one model class,
    // which lets T5 and T5-encoder share this graph although each keeps its own copy of them.
    encoder_graph(const llm_graph_params & params, uint32_t n_enc, const std::vector<rodiv_t5_block> & enc,
                  dade_tensor * enc_norm) :
        llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        // One head width is used below to cut Q, K and V alike, so key and value heads must be
        // equally wide.
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);

        dade_tensor * inpL     = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * buckets  = build_inp_pos_bucket_enc();
        bias_cache    bias{ *this, buckets, {}, {} };
        auto *        inp_attn = build_attn_inp_no_cache();
        dade_tensor * out_ids  = build_inp_out_ids();

        for (int il = 0; il < int(n_enc); ++il) {
            const rodiv_t5_block & b = enc[size_t(il)];

            dade_tensor * cur = build_norm(inpL, b.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            dade_tensor * Q = build_lora_mm(b.wq, cur);
            dade_tensor * K = build_lora_mm(b.wk, cur);
            dade_tensor * V = build_lora_mm(b.wv, cur);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            // Cuts each row into heads: a row of 768 values with heads of 64 becomes 12 heads. K
            // and V use the key-value head count, which may differ from that of Q.
            Q = dade_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
            K = dade_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
            V = dade_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_tokens);

            dade_tensor * table = b.attn_rel_b ? b.attn_rel_b : enc[0].attn_rel_b;
            if (cparams.flash_attn) {
                // the bias joins the mask, one plane a head: the flash path
                // takes no other additive term (the f16 mask rounds it as
                // that path rounds the keys and values)
                const llm_attn_mask & mask = inp_attn->self_attn_mask;
                // The number of columns by which the mask is wider than the micro-batch. K and V
                // are filled up with as many zero tokens below, so that their token count matches
                // the mask; 10 tokens and a mask of 32 give 22.
                const int             pad  = int(mask.raw->ne[0] - n_tokens);
                cur = build_attn_mha(Q, dade_pad(ctx0, K, 0, 0, pad, 0), dade_pad(ctx0, V, 0, 0, pad, 0), nullptr,
                                     bias.masked(table, mask.raw), nullptr, nullptr, nullptr, 0, 1.0f, il);
                cb(cur, "kqv_out", il);
                // The attention call above returns the joined heads without the output projection,
                // so it is applied here. The other branch gets it from build_attn, which is handed
                // b.wo.
                cur = build_attn_out(cur, b.wo, nullptr, nullptr, false);
            } else {
                // Without flash attention the bias goes in as a term of its own and K and V need
                // no padding. The scale is 1.0 in both branches: T5 does not divide its scores by
                // the root of the head width.
                cur = build_attn(inp_attn, b.wo, nullptr, nullptr, Q, K, V, bias.of(table), nullptr, nullptr, 1.0f, il);
            }
            cb(cur, "kqv_out", il);

            // Attention looks both ways, so all tokens are needed as keys up to the last layer's
            // attention, and rows can be dropped only after it. The residual is cut with the same
            // ids to stay in step. No ids means that all rows are kept.
            if (il == int(n_enc) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, b.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = t5_ffn(*this, cur, b.ffn_up, b.ffn_gate, b.ffn_down, il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        cb(inpL, "result_embd", -1);
        // The final norm runs on whatever rows the last layer left, and its result is the graph's
        // output as embeddings. Expanding from it pulls in all that it depends on.
        dade_tensor * cur = build_norm(inpL, enc_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        dade_build_forward_expand(gf, cur);
    }
};

}  // namespace

// The order counts here: the encoder depth is taken from n_layer() before n_layer_all may grow for
// a deeper decoder, and the depth check comes before the loop that writes per-layer entries.
void rodiv_model_t5::load_arch_hparams(rodiv_model_loader & ml) {
    auto & hp = hparams;
    load_t5_common_hparams(ml, hp, arch_name());
    uint32_t start = 0;
    // The start token is optional, and without the key the field keeps its earlier value. It is
    // read as unsigned and stored as signed, hence the separate variable.
    if (ml.get_key(LLM_KV_DECODER_START_TOKEN_ID, start, false)) {
        hp.dec_start_token_id = int32_t(start);
    }
    n_enc_layer    = hp.n_layer();
    // The encoder's depth is the default for the decoder: a 24-layer file without a decoder key
    // gets 24 decoder layers, and the read below replaces that only if the key exists.
    hp.dec_n_layer = n_enc_layer;
    ml.get_key(LLM_KV_DECODER_BLOCK_COUNT, hp.dec_n_layer, false);
    // A decoder needs at least one layer, since the load later looks at dec[0] and the graph
    // borrows its table. The upper bound keeps the indices of the copy loop below the layer limit.
    if (hp.dec_n_layer == 0 || hp.dec_n_layer > RODIV_MAX_LAYERS) {
        throw std::runtime_error(format("t5: decoder_block_count is %u: it must be between 1 and %u", hp.dec_n_layer,
                                        unsigned(RODIV_MAX_LAYERS)));
    }
    type = rodiv_t5_type(n_enc_layer, hp.n_ff(0));
    // The layer records (and with them the decoder's cache) cover the deeper
    // of the two stacks; the widths of the added layers are layer 0's.
    if (hp.dec_n_layer > hp.n_layer_all) {
        // With 6 encoder and 12 decoder layers, entries 6 to 11 are copied from entry 0 and
        // n_layer_all becomes 12. A decoder no deeper than the encoder skips this, and the records
        // past its depth simply get no decoder tensors.
        for (uint32_t il = hp.n_layer_all; il < hp.dec_n_layer; ++il) {
            hp.n_head_arr[il]    = hp.n_head_arr[0];
            hp.n_head_kv_arr[il] = hp.n_head_kv_arr[0];
            hp.n_ff_arr[il]      = hp.n_ff_arr[0];
        }
        hp.n_layer_all = hp.dec_n_layer;
    }
}

// The decoder's tensors are split over two places. Its self-attention and feed-forward weights go
// into the model's common layer records, where build_qkv finds them; the bias tables and the cross
// attention go into dec. The encoder's tensors are all in enc.
void rodiv_model_t5::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &  hp      = hparams;
    const int64_t n_embd  = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff    = hp.n_ff(0);
    const int64_t n_k     = hp.n_embd_k_gqa(0);
    const int64_t n_v     = hp.n_embd_v_gqa(0);
    const int64_t n_head  = hp.n_head(0);

    // One embedding matrix serves both stacks, as the encoder and the decoder graph each read
    // model.tok_embd. The two final norms are separate, and output_norm is the decoder's.
    tok_embd        = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    enc_output_norm = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm     = create_tensor(tn(LLM_TENSOR_DEC_OUTPUT_NORM, "weight"), { n_embd }, 0);
    // Must stay after tok_embd, because a file without its own head gets the embedding matrix as a
    // duplicate.
    create_head(*this);

    create_encoder(*this, enc, n_enc_layer);
    // Sized by the decoder's own depth, which may differ from the encoder's. The layers vector is
    // indexed alongside it, and load_arch_hparams raised n_layer_all so that it covers this range.
    dec.assign(hp.dec_n_layer, rodiv_t5_block{});
    for (int il = 0; il < int(hp.dec_n_layer); ++il) {
        rodiv_layer &    l = layers[size_t(il)];
        rodiv_t5_block & b = dec[size_t(il)];
        const auto       t = [&](llm_tensor x) { return tn(x, "weight", il); };
        l.attn_norm   = create_tensor(t(LLM_TENSOR_DEC_ATTN_NORM), { n_embd }, 0);
        b.attn_rel_b  = create_tensor(t(LLM_TENSOR_DEC_ATTN_REL_B), { n_head, int64_t(hp.n_rel_attn_bkts) },
                                      TENSOR_NOT_REQUIRED);
        l.wq          = create_tensor(t(LLM_TENSOR_DEC_ATTN_Q), { n_embd, n_k }, 0);
        l.wk          = create_tensor(t(LLM_TENSOR_DEC_ATTN_K), { n_embd, n_k }, 0);
        l.wv          = create_tensor(t(LLM_TENSOR_DEC_ATTN_V), { n_embd, n_v }, 0);
        l.wo          = create_tensor(t(LLM_TENSOR_DEC_ATTN_O), { n_v, n_embd }, 0);
        b.cross_norm  = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_NORM), { n_embd }, 0);
        b.cross_rel_b = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_REL_B), { n_head, int64_t(hp.n_rel_attn_bkts) },
                                      TENSOR_NOT_REQUIRED | TENSOR_SKIP_WITHOUT_FILES);
        b.cross_q     = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_Q), { n_embd, n_k }, 0);
        // Cross attention projects its keys and values from the encoder's rows, which are n_embd
        // wide like the decoder's, so these matrices have the same shapes as those of
        // self-attention.
        b.cross_k     = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_K), { n_embd, n_k }, 0);
        b.cross_v     = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_V), { n_embd, n_v }, 0);
        b.cross_o     = create_tensor(t(LLM_TENSOR_DEC_CROSS_ATTN_O), { n_v, n_embd }, 0);
        l.ffn_norm    = create_tensor(t(LLM_TENSOR_DEC_FFN_NORM), { n_embd }, 0);
        l.ffn_gate    = create_tensor(t(LLM_TENSOR_DEC_FFN_GATE), { n_embd, n_ff }, TENSOR_NOT_REQUIRED);
        l.ffn_down    = create_tensor(t(LLM_TENSOR_DEC_FFN_DOWN), { n_ff, n_embd }, 0);
        l.ffn_up      = create_tensor(t(LLM_TENSOR_DEC_FFN_UP), { n_embd, n_ff }, 0);
    }
    // Both stacks are checked on their own, because a decoder layer borrows from dec[0] and never
    // from the encoder. The calls follow the creation loops, since the pointers are null until
    // then.
    require_rel_b(enc[0].attn_rel_b, "enc.blk.0.attn_rel_b", arch_name());
    require_rel_b(dec[0].attn_rel_b, "dec.blk.0.attn_rel_b", arch_name());
}

// The shared encoder graph on this model's encoder stack. It adds nothing, so a change to
// encoder_graph reaches T5 and T5-encoder alike.
template <> struct rodiv_model_t5::graph<true> : encoder_graph {
    graph(const llm_graph_params & params, const rodiv_model_t5 & m) :
        encoder_graph(params, m.n_enc_layer, m.enc, m.enc_output_norm) {}
};

// The decoder graph: causal self-attention over its cache with the causal
// bucket bias, cross attention over the kept encoder rows (no position
// bias), the feed-forward block, the decoder's final norm and the head.
template <> struct rodiv_model_t5::graph<false> : llm_graph_context {
    // The model is passed a second time as its own type because the decoder's bias tables and
    // cross-attention weights live in rodiv_model_t5, while the base's model reference serves for
    // the common layers, norm and head.
    graph(const llm_graph_params & params, const rodiv_model_t5 & m) : llm_graph_context(params) {
        const int64_t n_embd_head = hparams.n_embd_head_v;
        RODIV_GRAPH_CHECK_AS(n_embd_head == int64_t(hparams.n_embd_head_k), "n_embd_head == hparams.n_embd_head_k()");
        // the cache fills the causal buckets over one stream of cells, and
        // the bias is added to scores of that one stream
        RODIV_GRAPH_CHECK_AS(cparams.kv_unified || cparams.n_seq_max <= 1,
                             "t5: the decoder's position buckets cover one stream of cache cells: a context of "
                             "several sequences needs a unified KV cache (kv_unified)");
        const int64_t n_head    = hparams.n_head(0);
        const int64_t n_head_kv = hparams.n_head_kv(0);
        // The loop runs to the decoder's depth and not to the layer count of the hparams, which is
        // the encoder's.
        const int     n_dec     = int(hparams.dec_n_layer);

        dade_tensor * inpL          = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * embd_enc      = build_inp_cross_embd();
        // The number of encoder rows is read from the input tensor and is independent of this
        // batch's size: decoding one token against a 20-token prompt gives one query row and 20
        // key and value rows.
        const int64_t n_outputs_enc = embd_enc->ne[1];
        dade_tensor * buckets       = build_inp_pos_bucket_dec();
        bias_cache    bias{ *this, buckets, {}, {} };
        auto *        inp_attn      = build_attn_inp_kv();
        auto *        inp_cross     = build_attn_inp_cross();
        dade_tensor * out_ids       = build_inp_out_ids();

        for (int il = 0; il < n_dec; ++il) {
            const rodiv_layer &    l = model.layers[size_t(il)];
            const rodiv_t5_block & b = m.dec[size_t(il)];

            dade_tensor * cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_graph_qkv qkv  = build_qkv(l, cur, n_embd_head, n_head, n_head_kv, il);
            // The layer's own table or layer 0's, through the cache, so that layers sharing a
            // table also share one bias tensor. This graph uses only of(); the bias stays a
            // separate term and is not merged into a mask.
            dade_tensor * kq_b = bias.of(b.attn_rel_b ? b.attn_rel_b : m.dec[0].attn_rel_b);
            cur = build_attn(inp_attn, l.wo, l.bo, l.wo_s, qkv.q, qkv.k, qkv.v, kq_b, nullptr, nullptr, 1.0f, il);
            cb(cur, "kqv_out", il);

            // Self-attention's output plus its residual. The sum is kept because it is the
            // residual of cross attention too, and is added again further down.
            dade_tensor * cross_inp = dade_add(ctx0, cur, inpL);
            cb(cross_inp, "cross_inp", il);
            // Only the query side is normed here; the keys and values below are projected from the
            // encoder rows as they come in.
            dade_tensor * c = build_norm(cross_inp, b.cross_norm, nullptr, LLM_NORM_RMS, il);
            cb(c, "attn_norm_cross", il);
            dade_tensor * Qc = build_lora_mm(b.cross_q, c);
            cb(Qc, "Qcur", il);
            dade_tensor * Kc = build_lora_mm(b.cross_k, embd_enc);
            cb(Kc, "Kcur", il);
            dade_tensor * Vc = build_lora_mm(b.cross_v, embd_enc);
            cb(Vc, "Vcur", il);
            Qc  = dade_reshape_3d(ctx0, Qc, n_embd_head, n_head, n_tokens);
            // Keys and values are cut by the encoder's row count, queries by n_tokens. Using
            // n_tokens here would fail as soon as the two lengths differ.
            Kc  = dade_reshape_3d(ctx0, Kc, n_embd_head, n_head_kv, n_outputs_enc);
            Vc  = dade_reshape_3d(ctx0, Vc, n_embd_head, n_head_kv, n_outputs_enc);
            cur = build_attn(inp_cross, b.cross_o, nullptr, nullptr, Qc, Kc, Vc, nullptr, nullptr, nullptr, 1.0f, il);
            cb(cur, "kqv_out", il);

            // Rows are cut after both attentions of the last layer, since self-attention has to
            // put all tokens into the cache for later steps. The partner to cut is cross_inp and
            // not inpL, as that is what the next sum adds.
            if (il == n_dec - 1 && out_ids) {
                cur       = dade_get_rows(ctx0, cur, out_ids);
                cross_inp = dade_get_rows(ctx0, cross_inp, out_ids);
            }
            dade_tensor * ffn_inp = dade_add(ctx0, cur, cross_inp);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = t5_ffn(*this, cur, l.ffn_up, l.ffn_gate, l.ffn_down, il);
            cur = dade_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        cb(inpL, "result_embd", -1);
        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normed rows are kept as embeddings before cur is reused for the logits. Expanding
        // from the logits at the end covers them, as the logits are computed from them.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }
};

// The default type means the decoder here, so a caller that wants the encoder has to ask for it by
// type. Other types stop the program. The caller owns the returned graph, which is already
// complete.
llm_graph_context * rodiv_model_t5::build_arch_graph(const llm_graph_params & params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_ENCODER: return std::make_unique<graph<true>>(params, *this).release();
        case LLM_GRAPH_TYPE_DEFAULT:
        case LLM_GRAPH_TYPE_DECODER: return std::make_unique<graph<false>>(params, *this).release();
        default:                     DADE_ABORT("invalid graph type");
    }
}

// No decoder keys are read, and the type is set to 0 without a look at the layer count or the
// feed-forward width.
void rodiv_model_t5encoder::load_arch_hparams(rodiv_model_loader & ml) {
    load_t5_common_hparams(ml, hparams, arch_name());
    n_enc_layer = hparams.n_layer();
    type        = 0;
}

void rodiv_model_t5encoder::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    tok_embd = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { int64_t(hparams.n_embd), vocab.n_tokens() }, 0);
    enc_output_norm = create_tensor(tn(LLM_TENSOR_ENC_OUTPUT_NORM, "weight"), { int64_t(hparams.n_embd) }, 0);
    // Both names point to the same tensor, so code that reads the general output_norm finds the
    // encoder's norm. There is no decoder norm in this model to put there.
    output_norm     = enc_output_norm;
    create_head(*this);
    create_encoder(*this, enc, n_enc_layer);
    require_rel_b(enc[0].attn_rel_b, "enc.blk.0.attn_rel_b", arch_name());
}

// Uses the encoder graph whatever graph type the parameters ask for, as this model has no other.
llm_graph_context * rodiv_model_t5encoder::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<encoder_graph>(params, n_enc_layer, enc, enc_output_norm).release();
}
