// DSpark: the DFlash block graph followed by a Markov head that walks each
// block from left to right. Every position's logits get a low-rank bigram
// bias from the token chosen greedily at the position before (the block's
// first token for the first position handled), so the drafted tokens of a
// block form a chain; an optional recurrent cell carries a state along it
// and an optional confidence head scores each position. The head reads its
// block size and anchor mode from the metadata strings, as the file's
// converter wrote them.
#include "models/dflash-graph.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A positive decimal integer, or −1.
long long parse_block_size(const std::string & s) {
    // Eighteen digits at most keep the sum below 2^63: the largest accepted string gives
    // 999999999999999999, so the accumulation cannot overflow.
    if (s.empty() || s.size() > 18) {
        return -1;
    }
    long long v = 0;
    for (char c : s) {
        // Signs, spaces and points are refused too, so "+8", " 8" and "8.0" all give -1.
        if (c < '0' || c > '9') {
            return -1;
        }
        // "12" runs 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12. "0" comes out as 0, not -1, which is why
        // the caller tests for <= 0.
        v = v * 10 + (c - '0');
    }
    return v;
}

} // namespace

// An absent key passes here; build_dspark_markov_head is where its presence is demanded. A value
// that passes is digits only and at most 18 long, so the std::stoll there reads the same number
// without throwing.
void rodiv_model_dflash::check_dspark_meta(const std::unordered_map<std::string, std::string> & kv) {
    const auto it = kv.find("dflash.block_size");
    if (it != kv.end() && parse_block_size(it->second) <= 0) {
        throw std::runtime_error("DSpark draft needs a positive integer 'dflash.block_size', not '" + it->second + "'");
    }
}

// Tokens per block when the batch is a row of equal runs, one per sequence, else 0. An empty batch
// also gives 0, because L is then 0.
int64_t rodiv_model_dflash::equal_block_length(const rodiv_ubatch & ub) {
    const int64_t n = ub.n_tokens, n_blocks = ub.n_seqs_unq;
    if (n_blocks <= 0 || n % n_blocks != 0) {
        return 0;
    }
    const int64_t L = n / n_blocks;
    // Each token must share its first sequence id with the token that opens its run. With n = 8
    // and two blocks, L is 4 and tokens 4 to 7 are compared with token 4; runs of 3 and 5 fail at
    // token 3, which is compared with token 0. Without seq_id only the division is tested.
    for (int64_t i = 0; ub.seq_id && i < n; ++i) {
        if (ub.seq_id[i][0] != ub.seq_id[(i / L) * L][0]) {
            return 0;
        }
    }
    return L;
}

void rodiv_model_dflash::load_tensors_dspark(int64_t n_draft_vocab) {
    const int64_t rank    = dspark_rank;
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // One row per id of the full vocabulary, because the head looks up token ids and argmax
    // results taken over full-width logits. Only markov_w2 has the draft vocabulary's width.
    markov_w1   = create_tensor(tn(LLM_TENSOR_MARKOV_W1, "weight"), { rank, n_vocab }, 0);
    markov_w2   = create_tensor(tn(LLM_TENSOR_MARKOV_W2, "weight"), { rank, n_draft_vocab }, 0);
    markov_w2_s = create_tensor(tn(LLM_TENSOR_MARKOV_W2, "scale"), { 1 }, TENSOR_NOT_REQUIRED);
    // The input width is that of an embedding row joined with the vector u of the head, n_embd +
    // rank.
    conf_proj   = create_tensor(tn(LLM_TENSOR_CONF_PROJ, "weight"), { rank + n_embd, 1 }, TENSOR_NOT_REQUIRED);
    conf_proj_b = create_tensor(tn(LLM_TENSOR_CONF_PROJ, "bias"), { 1 }, TENSOR_NOT_REQUIRED);
    // The input is state, token row and hidden row (rank + rank + n_embd); the output holds three
    // parts of rank values each, which the head cuts apart.
    joint_proj  = create_tensor(tn(LLM_TENSOR_JOINT_PROJ, "weight"), { n_embd + 2 * rank, 3 * rank }, TENSOR_NOT_REQUIRED);
    // The bias becomes required once the weight exists, since the recurrent step adds it without a
    // test.
    joint_proj_b =
        create_tensor(tn(LLM_TENSOR_JOINT_PROJ, "bias"), { 3 * rank }, joint_proj ? 0 : TENSOR_NOT_REQUIRED);
    RODIV_LOG_INFO("%s: DFlash with DSpark markov head (rank = %lld)\n", "load_tensors_dspark", (long long) rank);
}

// Replaces g.res->t_logits by the biased logits, so t_logits and t_embd must be set before the
// call. The tokens tensor has to hold the batch's ids in block order, and hidden may be null only
// when joint_proj is absent.
void rodiv_model_dflash::build_dspark_markov_head(const llm_graph_context & g, const rodiv_model_dflash & model,
                                                  dade_tensor * tokens, dade_tensor * hidden) {
    dade_context * ctx = g.ctx0;
    dade_tensor *  w1  = model.markov_w1;
    dade_tensor *  w2  = model.markov_w2;
    RODIV_GRAPH_CHECK(w1 && w2 && "DSpark markov weights not loaded");
    const bool is_rnn = model.joint_proj != nullptr;
    RODIV_GRAPH_CHECK(!is_rnn || hidden != nullptr);

    const auto it = model.gguf_kv.find("dflash.block_size");
    RODIV_GRAPH_CHECK(it != model.gguf_kv.end() && "DSpark draft requires 'dflash.block_size' in GGUF metadata");
    const long long block_size = std::stoll(it->second);
    RODIV_GRAPH_CHECK(block_size > 0);
    // A missing key counts as true. When present, only the exact string "true" does; "1" or "True"
    // selects the other mode.
    const auto anchor_it          = model.gguf_kv.find("dflash.sample_from_anchor");
    const bool sample_from_anchor = anchor_it == model.gguf_kv.end() || anchor_it->second == "true";

    dade_tensor * logits   = g.res->t_logits;
    const int64_t n_vocab  = logits->ne[0];
    const int64_t n_tok    = logits->ne[1];
    // The views below step through the rows with one fixed stride L, so unequal blocks would mix
    // the rows of different sequences.
    const int64_t n_blocks = g.ubatch.n_seqs_unq;
    // (a count that divides alone would take blocks of 3 and 5 for two of 4)
    RODIV_GRAPH_CHECK_AS(n_tok == int64_t(g.ubatch.n_tokens) && equal_block_length(g.ubatch) > 0,
                         "n_blocks > 0 && n_tok % n_blocks == 0 && \"DSpark markov head requires equal-size blocks\"");
    const int64_t L = n_tok / n_blocks;
    // A batch with more tokens per sequence than a block holds keeps its logits unbiased and gets
    // no confidence output.
    if (L > block_size) {
        return;
    }
    const int64_t rank   = w1->ne[0];
    dade_tensor * embd   = g.res->t_embd;
    const int64_t n_embd = embd->ne[0];

    // position i of every block: {width, n_blocks}
    auto at = [&](dade_tensor * t, int64_t i) {
        // The stride skips a whole block and the offset picks the position: with L = 4 and two
        // blocks, i = 1 views rows 1 and 5.
        return dade_view_2d(ctx, t, t->ne[0], n_blocks, t->nb[1] * size_t(L), t->nb[1] * size_t(i));
    };
    auto confidence = [&](dade_tensor * x) {
        dade_tensor * y = dade_mul_mat(ctx, model.conf_proj, x);
        if (model.conf_proj_b) {
            y = dade_add(ctx, y, model.conf_proj_b);
        }
        return dade_sigmoid(ctx, y);  // {1, n_blocks}
    };
    // per-position results, joined position-major along the third extent;
    // joined pairwise at the end, so that each row is copied log2(L) times
    // rather than once per later position
    std::vector<dade_tensor *> acc, conf;
    auto push = [&](std::vector<dade_tensor *> & all, dade_tensor * x) {
        // Rows picked with stride L are not contiguous when L > 1, and a reshape needs contiguous
        // data.
        x = dade_is_contiguous(x) ? x : dade_cont(ctx, x);
        all.push_back(dade_reshape_3d(ctx, x, x->ne[0], n_blocks, 1));
    };
    // Order is kept because an odd last entry stays last: five entries go (01)(23)4, then (0123)4,
    // then (01234).
    auto join = [&](std::vector<dade_tensor *> all) {
        while (all.size() > 1) {
            std::vector<dade_tensor *> next;
            for (size_t j = 0; j + 1 < all.size(); j += 2) {
                next.push_back(dade_concat(ctx, all[j], all[j + 1], 2));
            }
            if (all.size() % 2) {
                next.push_back(all.back());
            }
            all.swap(next);
        }
        return all.empty() ? nullptr : all[0];
    };

    // In the second mode position 0 gets no bias and the chain starts at position 1; prev is the
    // block's first token in both modes.
    const int64_t start = sample_from_anchor ? 0 : 1;
    dade_tensor * prev  = dade_view_1d(ctx, tokens, n_blocks, 0);
    if (L > 1) {
        // Gathers the tokens at 0, L, 2L and so on, for example 0, 4 and 8 for three blocks of 4.
        // With L = 1 every token opens a block and the plain view above is enough.
        prev = dade_cont(ctx, dade_view_2d(ctx, tokens, 1, n_blocks, tokens->nb[0] * size_t(L), 0));
        prev = dade_reshape_1d(ctx, prev, n_blocks);
    }
    if (start == 1) {
        push(acc, at(logits, 0));
        if (model.conf_proj) {
            // No vector u exists for position 0, so its entry is the sigmoid of the first logit in
            // the row. Some entry is needed here: conf must hold L of them for the reshape to
            // n_tok below.
            dade_tensor * first = dade_view_2d(ctx, logits, 1, n_blocks, logits->nb[1] * size_t(L), 0);
            push(conf, dade_sigmoid(ctx, dade_cont(ctx, first)));
        }
    }
    dade_tensor * state = nullptr;
    for (int64_t i = start; i < L; ++i) {
        dade_tensor * e = dade_get_rows(ctx, w1, prev);  // {rank, n_blocks}
        dade_tensor * u = e;
        if (is_rnn) {
            if (!state) {
                // The chain starts from a zero state, one column per block.
                state = dade_fill(ctx, dade_new_tensor_2d(ctx, DADE_TYPE_F32, rank, n_blocks), 0.0f);
            }
            // The order state, token row, hidden row is fixed by the column layout of joint_proj.
            dade_tensor * x  = dade_concat(ctx, dade_concat(ctx, state, e, 0), dade_cont(ctx, at(hidden, i)), 0);
            dade_tensor * gt = dade_add(ctx, dade_mul_mat(ctx, model.joint_proj, x), model.joint_proj_b);
            auto part = [&](int64_t j) {
                return dade_view_2d(ctx, gt, rank, n_blocks, gt->nb[1], size_t(j * rank) * gt->nb[0]);
            };
            dade_tensor * z = dade_sigmoid(ctx, part(0));
            dade_tensor * c = dade_tanh(ctx, part(1));
            // Equals z * state + (1 - z) * c, so z near 1 keeps the old state. With z = 0.75,
            // state = 0.4 and c = 0.8 it gives 0.8 + 0.75 * (-0.4) = 0.5.
            state           = dade_add(ctx, c, dade_mul(ctx, z, dade_sub(ctx, state, c)));
            // Like z and c, this part comes from gt, which was computed from the state before the
            // update.
            u               = dade_tanh(ctx, part(2));
        }
        dade_tensor * b = g.build_lora_mm(w2, u, model.markov_w2_s);  // {n_draft_vocab, n_blocks}
        if (model.d2t) {
            // The fill is 0 because b is added to existing logits: ids outside the draft
            // vocabulary keep the value they had.
            b = rodiv_draft_scatter_d2t(g, b, model.d2t, n_vocab, 0.0f);
        }
        dade_tensor * f = dade_add(ctx, at(logits, i), b);
        push(acc, f);
        if (model.conf_proj) {
            push(conf, confidence(dade_concat(ctx, dade_cont(ctx, at(embd, i)), u, 0)));
        }
        if (i + 1 < L) {
            // The choice is made on the biased logits, so each bias depends on the earlier ones.
            // After the last position nothing would read it.
            prev = dade_argmax(ctx, f);
        }
    }
    // position-major {V, blocks, L} back to block-major {V, L · blocks}
    dade_tensor * out = join(acc);
    // For two blocks of 3 the joined rows run b0p0, b1p0, b0p1 and so on, while the batch wants
    // b0p0, b0p1, b0p2 first. With one block both orders agree and the copy is saved.
    out               = n_blocks > 1 ? dade_cont(ctx, dade_permute(ctx, out, 0, 2, 1, 3)) : out;
    out               = dade_reshape_2d(ctx, out, n_vocab, n_tok);
    g.res->t_logits   = out;
    dade_build_forward_expand(g.gf, out);
    if (!conf.empty()) {
        dade_tensor * c = dade_reshape_2d(ctx, dade_cont(ctx, dade_permute(ctx, join(conf), 0, 2, 1, 3)), 1, n_tok);
        // The single score is repeated over n_embd columns, so each output row has the width of an
        // embedding row and any column holds the score.
        c               = dade_repeat_4d(ctx, c, n_embd, n_tok, 1, 1);
        g.cb(c, "dspark_confidence", -1);
        dade_set_output(c);
        g.res->t_h_nextn = c;
        dade_build_forward_expand(g.gf, c);
    }
}

// An inject pass ends before any token input or head is built. Otherwise the logits come first,
// since the Markov head reads and then replaces them; it gets no hidden rows here, so it accepts
// only a model without joint_proj.
struct rodiv_model_dflash::graph_dspark : graph_base {
    explicit graph_dspark(const llm_graph_params & params) : graph_base(params) {
        check_unmixed();
        if (is_inject()) {
            build_inject();
            return;
        }
        dade_tensor * tokens = build_inp_tokens();
        build_logits(build_layers(tokens));
        build_dspark_markov_head(*this, dm, tokens, nullptr);
    }
};

llm_graph_context * rodiv_model_dflash_new_graph_dspark(const llm_graph_params & params) {
    // The caller receives the raw pointer and owns the graph.
    return std::make_unique<rodiv_model_dflash::graph_dspark>(params).release();
}
