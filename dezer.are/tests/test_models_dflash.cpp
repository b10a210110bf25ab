// DFlash drafts bound to a qwen3 target (the DeepSeek-V4 and V4.1 draft
// layers to the deepseek4 and deepseek41 rows): the target captures the
// inputs of the draft's target layers, the prompt's feature rows are
// injected into the draft's cache, and a block micro-batch gives logits at
// every position, checked against tests/reference/lm_forward_dflash.py (which
// runs the target itself, so the captured rows are checked too). Also the
// variant and family choice, the keys' defaults, the graph-size hint, the
// load refusals (bad d2t entries, a non-numeric block size) and the graph
// checks (an MTP context, embd rows without a layer-input source).
#include "models/dflash.h"
#include "models/eagle3.h"
#include "python_scripts.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace test_models_dflash {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::Rows;

const std::vector<int> k_prompt = { 1, 5, 9, 13, 17, 21 };

// The block of a sequence: its anchor, then placeholders.
std::vector<int> block_of(int anchor, int n) {
    std::vector<int> b(size_t(n), 0);
    b[0] = anchor;
    return b;
}

std::string ints(const std::vector<int> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s + "]";
}

// Rows of the named node of every decode, captured by the scheduler's
// evaluation callback (the lattice and the injected rows have no context
// buffer of their own size).
struct Capture {
    std::map<std::string, Rows> rows;

    static bool cb(dade_tensor * t, bool ask, void * ud) {
        auto *            self = static_cast<Capture *>(ud);
        const std::string name = t->name;
        const bool        want = name == "dflash2_lattice" || name == "inp_g_embeddings" || name == "result_output" ||
                          name == "dspark_confidence" || name == "vevediro_lattice" || name == "vevediro_features";
        if (ask) {
            return want;
        }
        if (want && t->type == DADE_TYPE_F32) {
            const int64_t      w = t->ne[0];
            const int64_t      n = dade_nelements(t) / w;
            std::vector<float> data(size_t(w * n));
            dade_backend_tensor_get(t, data.data(), 0, data.size() * sizeof(float));
            Rows & r = self->rows[name];
            r.clear();
            for (int64_t i = 0; i < n; ++i) {
                r.emplace_back(data.begin() + i * w, data.begin() + (i + 1) * w);
            }
        }
        return true;
    }
};

// The batch of rows (embd != null) or tokens on seq at positions pos..;
// outputs as asked.
rodiv_batch make_batch(const Rows * embd, const std::vector<int> & toks, rodiv_pos pos, rodiv_seq_id seq,
                       bool outputs) {
    const int32_t n     = int32_t(embd ? embd->size() : toks.size());
    const int32_t width = embd ? int32_t((*embd)[0].size()) : 0;
    rodiv_batch   b     = rodiv_batch_init(n, width, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (embd) {
            memcpy(b.embd + size_t(i) * size_t(width), (*embd)[size_t(i)].data(), size_t(width) * sizeof(float));
        } else {
            b.token[i] = toks[size_t(i)];
        }
        b.pos[i]       = pos + i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = seq;
        b.logits[i]    = outputs;
    }
    b.n_tokens = n;
    return b;
}

// One decode of that batch.
int32_t decode(rodiv_context * ctx, const Rows * embd, const std::vector<int> & toks, rodiv_pos pos,
               rodiv_seq_id seq, bool outputs) {
    rodiv_batch   b = make_batch(embd, toks, pos, seq, outputs);
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    return r;
}

int argmax(const std::vector<float> & row) {
    return int(std::max_element(row.begin(), row.end()) - row.begin());
}

// The target's greedy continuation of prompt, n tokens, one decode a token.
std::vector<int> greedy_target(const rodiv_model * target, const std::vector<int> & prompt, size_t n) {
    ctx_ptr          ctx(rodiv_init_from_model(const_cast<rodiv_model *>(target), rodiv_test::tiny_ctx_params(64)));
    std::vector<int> out;
    Rows             rows = rodiv_test::run_calls(ctx.get(), { prompt });
    while (out.size() < n) {
        out.push_back(argmax(rows.back()));
        rows = rodiv_test::run_calls(ctx.get(), { { out.back() } });
    }
    return out;
}

// EAGLE-3's two calls: the fused rows of target features at positions
// pos.. (the context's encoding, read as next-n rows) and one decoder step over
// tokens paired with rows g at positions pos.., every row an output: the
// logits and the pre-norm rows.
Rows nextn_rows(rodiv_context * ctx, size_t n) {
    const size_t  w    = size_t(rodiv_model_n_embd(rodiv_get_model(ctx)));
    const float * rows = rodiv_get_embeddings_nextn(ctx);
    EXPECT_NE(rows, nullptr);
    Rows out;
    for (size_t i = 0; rows && i < n; ++i) {
        out.emplace_back(rows + i * w, rows + (i + 1) * w);
    }
    return out;
}

Rows eagle3_fuse(rodiv_context * dctx, const Rows & feats, rodiv_pos pos = 0) {
    rodiv_batch b = make_batch(&feats, {}, pos, 0, true);
    EXPECT_EQ(rodiv_encode(dctx, b), 0);
    rodiv_batch_free(b);
    return nextn_rows(dctx, feats.size());
}

std::pair<Rows, Rows> eagle3_step(rodiv_context * dctx, const std::vector<int> & toks, const Rows & gs,
                                  rodiv_pos pos) {
    rodiv_batch_ext * b = rodiv_batch_ext_new(*dctx);
    for (size_t i = 0; i < toks.size(); ++i) {
        const int32_t   at = rodiv_batch_ext_add_token(b, 0, toks[i]);
        const rodiv_pos p  = pos + rodiv_pos(i);
        EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &p));
        EXPECT_TRUE(rodiv_batch_ext_set_embd_token(b, at, rodiv_embd{ gs[i].data(), 1, gs[i].size() }));
        EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
    }
    EXPECT_EQ(dctx->decode(*b), 0);
    rodiv_batch_ext_free(b);
    return { rodiv_test::output_rows(dctx, toks.size()),
             nextn_rows(dctx, toks.size()) };
}

struct DFlash : rodiv_test::TinyModelRun {
    std::string      target_path;
    model_ptr        target;
    std::vector<int> prompt = k_prompt;
    // the target's rollback depth (a DeepSeek-V4 memory rewinds no further)
    uint32_t         target_rs = 0;

    void SetUp() override {
        TinyModelRun::SetUp();
        use_target("qwen3");
    }

    // The kit row arch, with the drafts' vocabulary of 64, as the target.
    void use_target(const std::string & arch) {
        TinyModel t = gguf_test_files::tiny_arch_row(arch);
        t.n_vocab   = 64;
        target_path = write(t, arch + "-target.gguf");
        target_rs   = arch.rfind("deepseek", 0) == 0 ? 8 : 0;
        target      = load(target_path);
        ASSERT_NE(target, nullptr) << arch;
    }

    // The numpy pass's rows (width w) for the draft at path.
    // (EAGLE-3 drafts read the lists as their decoder steps)
    // (extra: more members of the JSON request, each followed by a comma)
    Rows numpy(const std::string & draft, const std::vector<std::vector<int>> & blocks, const std::string & out,
               size_t w, const std::string & extra = "") {
        std::ostringstream o;
        o << "{" << extra << "\"target\":\"" << target_path << "\",\"draft\":\"" << draft << "\",\"prompt\":" << ints(prompt)
          << ",\"out\":\"" << out << "\",\"blocks\":[";
        std::string lists;
        for (size_t i = 0; i < blocks.size(); ++i) {
            lists += (i ? "," : "") + ints(blocks[i]);
        }
        o << lists << "],\"steps\":[" << lists << "]}";
        const std::string spec = dir + "/dflash-spec.json", bin = dir + "/dflash-out.bin";
        std::ofstream(spec) << o.str();
        // (the draft pass's own imports, lm_forward_dsv4 among them, made
        // once in the server: each pass imported them again, 25 ms of CPU)
        const python_scripts::Run run = python_scripts::run({ DFLASH_FORWARD_PY, spec, bin }, { "lm_forward_dflash" });
        EXPECT_EQ(run.status, 0) << o.str();
        std::ifstream      in(bin, std::ios::binary | std::ios::ate);
        std::vector<float> data(size_t(in.tellg()) / sizeof(float));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(data.data()), std::streamsize(data.size() * sizeof(float)));
        Rows rows;
        for (size_t i = 0; i + w <= data.size(); i += w) {
            rows.emplace_back(data.begin() + long(i), data.begin() + long(i + w));
        }
        return rows;
    }

    // A target context that captures the draft's target layers, after the
    // prompt; the feature rows of the prompt's positions.
    ctx_ptr run_target(const rodiv_model * draft, Rows & features) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.n_rs_seq             = target_rs;
        ctx_ptr      ctx(rodiv_init_from_model(target.get(), p));
        const size_t n_slots = rodiv_model_target_layer_ids_n(draft);
        const int32_t * slots = rodiv_model_target_layer_ids(draft);
        for (size_t i = 0; i < n_slots; ++i) {
            rodiv_set_embeddings_layer_inp(ctx.get(), uint32_t(slots[i]), true);
        }
        rodiv_test::run_calls(ctx.get(), { prompt });
        features = captured(ctx.get(), draft, prompt.size());
        return ctx;
    }

    // The tokens a draft proposes after anchor t at pos, t first (L in
    // all), given the draft context right after an injection of n_injected
    // rows.
    using Proposer = std::function<std::vector<int>(rodiv_context * dctx, int t, rodiv_pos pos, size_t n_injected)>;

    // A speculative run of n tokens: the target's greedy token after the
    // prompt anchors a draft block of L positions (by default row j's
    // argmax proposes the token after position j); the target checks the
    // block in one decode and keeps the proposals up to the first that its
    // own greedy choice contradicts, plus its own token there. The accepted
    // positions' features are injected into the draft, whose block cells
    // and the target's rejected cells are dropped. accepted counts the
    // drafted tokens kept.
    std::vector<int> speculative_run(const rodiv_model * draft, bool own_head, int L, size_t n,
                                     size_t * accepted = nullptr, const Proposer & propose = nullptr) {
        Rows    feats;
        ctx_ptr tctx = run_target(draft, feats);
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other            = own_head ? nullptr : tctx.get();
        ctx_ptr dctx(rodiv_init_from_model(const_cast<rodiv_model *>(draft), p));
        EXPECT_NE(dctx, nullptr);
        std::vector<int> out;
        if (!dctx) {
            return out;
        }
        if (propose) {
            rodiv_set_embeddings_nextn(dctx.get(), true, false);
        }
        EXPECT_EQ(decode(dctx.get(), &feats, {}, 0, 0, false), 0);
        rodiv_pos pos = rodiv_pos(prompt.size());
        int       t   = argmax(rodiv_test::output_rows(tctx.get(), prompt.size()).back());
        out.push_back(t);
        size_t kept = 0, n_injected = feats.size();
        while (out.size() < n) {
            std::vector<int> check = { t };
            if (propose) {
                check = propose(dctx.get(), t, pos, n_injected);
                EXPECT_EQ(check.size(), size_t(L));
            } else {
                EXPECT_EQ(decode(dctx.get(), nullptr, block_of(t, L), pos, 0, true), 0);
                const Rows drafted = rodiv_test::output_rows(dctx.get(), size_t(L));
                for (int j = 0; j + 1 < L; ++j) {
                    check.push_back(argmax(drafted[size_t(j)]));
                }
            }
            rodiv_memory_seq_rm(rodiv_get_memory(dctx.get()), 0, pos, -1);
            EXPECT_EQ(decode(tctx.get(), nullptr, check, pos, 0, true), 0);
            const Rows verdict = rodiv_test::output_rows(tctx.get(), size_t(L));
            int        a       = 0;
            while (a + 1 < L && check[size_t(a + 1)] == argmax(verdict[size_t(a)])) {
                out.push_back(check[size_t(++a)]);
            }
            kept += size_t(a);
            const Rows keep = captured(tctx.get(), draft, size_t(a + 1));
            rodiv_memory_seq_rm(rodiv_get_memory(tctx.get()), 0, pos + a + 1, -1);
            EXPECT_EQ(decode(dctx.get(), &keep, {}, pos, 0, false), 0);
            n_injected = keep.size();
            t          = argmax(verdict[size_t(a)]);
            out.push_back(t);
            pos += a + 1;
        }
        out.resize(n);
        if (accepted) {
            *accepted = kept;
        }
        return out;
    }

    // The same run through an EAGLE-3 draft: the prompt's fused rows paired
    // with the next tokens prime its cache, then chains of `chain` steps
    // (each step's pre-norm row the next one's g) propose tokens that the
    // target checks in one decode; the accepted positions' rows are fused
    // and decoded in place of the chain's cells.
    std::vector<int> eagle3_speculative_run(const rodiv_model * draft, int chain, size_t n) {
        Rows    feats;
        ctx_ptr tctx = run_target(draft, feats);
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other            = tctx.get();
        ctx_ptr dctx(rodiv_init_from_model(const_cast<rodiv_model *>(draft), p));
        EXPECT_NE(dctx, nullptr);
        std::vector<int> out;
        if (!dctx) {
            return out;
        }
        rodiv_set_embeddings_nextn(dctx.get(), true, false);
        int              t = argmax(rodiv_test::output_rows(tctx.get(), prompt.size()).back());
        std::vector<int> next(prompt.begin() + 1, prompt.end());
        next.push_back(t);
        auto [logits, pre] = eagle3_step(dctx.get(), next, eagle3_fuse(dctx.get(), feats), 0);
        rodiv_pos pos = rodiv_pos(prompt.size());
        out.push_back(t);
        while (out.size() < n) {
            std::vector<int> check = { t };
            Rows             l = logits, g = pre;
            for (int k = 0; k < chain; ++k) {
                check.push_back(argmax(l.back()));
                if (k + 1 < chain) {
                    std::tie(l, g) = eagle3_step(dctx.get(), { check.back() }, { g.back() }, pos + k);
                }
            }
            rodiv_memory_seq_rm(rodiv_get_memory(dctx.get()), 0, pos, -1);
            EXPECT_EQ(decode(tctx.get(), nullptr, check, pos, 0, true), 0);
            const Rows verdict = rodiv_test::output_rows(tctx.get(), check.size());
            int        a       = 0;
            while (a + 1 < int(check.size()) && check[size_t(a + 1)] == argmax(verdict[size_t(a)])) {
                out.push_back(check[size_t(++a)]);
            }
            const Rows keep = captured(tctx.get(), draft, size_t(a + 1));
            rodiv_memory_seq_rm(rodiv_get_memory(tctx.get()), 0, pos + a + 1, -1);
            t = argmax(verdict[size_t(a)]);
            out.push_back(t);
            std::vector<int> toks(check.begin() + 1, check.begin() + 1 + a);
            toks.push_back(t);
            std::tie(logits, pre) = eagle3_step(dctx.get(), toks, eagle3_fuse(dctx.get(), keep, pos), pos);
            pos += a + 1;
        }
        out.resize(n);
        return out;
    }

    // A draft context over the target context tctx (null: the draft's own
    // table and head) of n_seq sequences (one cache stream when unified),
    // its evaluation rows going to cap when given and its next-n rows on,
    // after an injection of feats at positions 0.. into every sequence.
    static ctx_ptr injected_draft(const rodiv_model * draft, rodiv_context * tctx, const Rows & feats,
                                  Capture * cap = nullptr, int n_seq = 1, bool unified = false) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, n_seq);
        p.ctx_other            = tctx;
        p.kv_unified           = p.kv_unified || unified;
        if (cap) {
            p.cb_eval           = Capture::cb;
            p.cb_eval_user_data = cap;
        }
        ctx_ptr dctx(rodiv_init_from_model(const_cast<rodiv_model *>(draft), p));
        EXPECT_NE(dctx, nullptr);
        if (dctx) {
            rodiv_set_embeddings_nextn(dctx.get(), true, false);
        }
        for (rodiv_seq_id s = 0; dctx && s < n_seq; ++s) {
            EXPECT_EQ(decode(dctx.get(), &feats, {}, 0, s, false), 0);
        }
        return dctx;
    }

    // The feature rows of the last n positions the target decoded.
    Rows captured(rodiv_context * ctx, const rodiv_model * draft, size_t n) const {
        const size_t    n_slots = rodiv_model_target_layer_ids_n(draft);
        const int32_t * slots   = rodiv_model_target_layer_ids(draft);
        const size_t    E       = size_t(rodiv_model_n_embd(target.get()));
        Rows            features(n);
        for (size_t i = 0; i < n_slots; ++i) {
            const float * rows = rodiv_get_embeddings_layer_inp(ctx, uint32_t(slots[i]));
            EXPECT_NE(rows, nullptr);
            for (size_t p = 0; rows && p < n; ++p) {
                features[p].insert(features[p].end(), rows + p * E, rows + (p + 1) * E);
            }
        }
        return features;
    }
};

// Finite entries within tol (relative above 1), −inf where numpy has it.
void expect_logits_near(const Rows & got, const Rows & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size()) << what;
        for (size_t c = 0; c < got[r].size(); ++c) {
            if (std::isinf(want[r][c])) {
                ASSERT_TRUE(std::isinf(got[r][c]) && got[r][c] < 0) << what << " row " << r << " col " << c;
            } else {
                ASSERT_NEAR(got[r][c], want[r][c], tol * std::max(1.0, std::fabs(double(want[r][c]))))
                    << what << " row " << r << " col " << c;
            }
        }
    }
}

struct DraftCase {
    const char * name;
    const char * variant;
    bool         own_head;
    int          no_v_layer;  // -1: every layer has attn_v
};

} // namespace

// The decisive check: after an injection of the prompt's features, a block
// of 16 positions gives 16 logit rows equal to numpy's, for the plain and
// DFlash2 heads, borrowed from the target or the draft's own with a d2t of
// 48 entries (only those ids finite), and with a layer whose V is its
// normed K.
TEST_F(DFlash, BlockLogitsAfterAnInjection) {
    const DraftCase cases[] = {
        { "base, target's head", "base", false, -1 },
        { "base, own head and d2t", "base", true, -1 },
        { "base, layer 1 without attn_v", "base", false, 1 },
        { "dflash2, own head and d2t", "dflash2", true, -1 },
        { "dflash2, target's head, layer 0 without attn_v", "dflash2", false, 0 },
    };
    for (const DraftCase & c : cases) {
        TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
        m.dflash_variant = c.variant;
        m.own_embd = m.with_output = c.own_head;
        if (c.no_v_layer >= 0) {
            m.no_v_layers = { c.no_v_layer };
        }
        const std::string path  = write(m, std::string("draft-") + c.variant + ".gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        ASSERT_EQ(feats[0].size(), size_t(3 * 64)) << c.name;
        expect_logits_near(feats, numpy(path, {}, "features", 3 * 64), 1e-4, std::string(c.name) + " features");

        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), c.own_head ? nullptr : tctx.get(), feats, &cap);
        ASSERT_NE(dctx, nullptr) << c.name;
        // the injection's rows, and no logits
        EXPECT_EQ(cap.rows.count("result_output"), 0u) << c.name;
        EXPECT_EQ(cap.rows.count("dflash2_lattice"), 0u) << c.name;
        ASSERT_EQ(cap.rows["inp_g_embeddings"].size(), k_prompt.size()) << c.name;
        expect_logits_near(cap.rows["inp_g_embeddings"], numpy(path, {}, "inject", 64), 1e-4,
                           std::string(c.name) + " injected rows");

        const std::vector<int> blk = block_of(29, 16);
        ASSERT_EQ(decode(dctx.get(), nullptr, blk, rodiv_pos(k_prompt.size()), 0, true), 0) << c.name;
        const Rows got  = rodiv_test::output_rows(dctx.get(), blk.size());
        const Rows want = numpy(path, { blk }, "logits", 64);
        expect_logits_near(got, want, 1e-4, c.name);
        if (c.own_head) {
            for (const auto & row : got) {
                int finite = 0;
                for (float x : row) {
                    finite += std::isfinite(x);
                }
                EXPECT_EQ(finite, 48) << c.name;
            }
        }
        if (std::string(c.variant) == "dflash2") {
            expect_logits_near(cap.rows["dflash2_lattice"], numpy(path, { blk }, "lattice", 64), 1e-4,
                               std::string(c.name) + " lattice");
        }
    }
}

// Two blocks in one micro-batch (two sequences, each injected alike): each
// equals its own numpy block, so neither the convolution's shifts nor the
// lattice read across the block boundary; blocks of 8 give 8 lattice rows
// each, blocks of 32 (block size 16) give 16; a block of 1 gives one zero
// row and uses tap 0 alone.
TEST_F(DFlash, DFlash2BlocksStayApart) {
    TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
    m.dflash_variant = "dflash2";
    const std::string path  = write(m, "draft2.gguf");
    model_ptr         draft = load(path);
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    for (int L : { 16, 8, 32, 1 }) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
        p.ctx_other            = tctx.get();
        Capture cap;
        p.cb_eval           = Capture::cb;
        p.cb_eval_user_data = &cap;
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr);
        for (rodiv_seq_id s : { 0, 1 }) {
            ASSERT_EQ(decode(dctx.get(), &feats, {}, 0, s, false), 0);
        }
        const std::vector<int> a = block_of(29, L), b = block_of(33, L);
        rodiv_batch batch = rodiv_batch_init(2 * L, 0, 1);
        for (int i = 0; i < 2 * L; ++i) {
            batch.token[i]     = i < L ? a[size_t(i)] : b[size_t(i - L)];
            batch.pos[i]       = rodiv_pos(k_prompt.size()) + i % L;
            batch.n_seq_id[i]  = 1;
            batch.seq_id[i][0] = i < L ? 0 : 1;
            batch.logits[i]    = 1;
        }
        batch.n_tokens = 2 * L;
        ASSERT_EQ(rodiv_decode(dctx.get(), batch), 0) << L;
        rodiv_batch_free(batch);
        const std::string what = "blocks of " + std::to_string(L);
        expect_logits_near(rodiv_test::output_rows(dctx.get(), size_t(2 * L)), numpy(path, { a, b }, "logits", 64),
                           1e-4, what);
        const Rows & lat = cap.rows["dflash2_lattice"];
        ASSERT_EQ(lat.size(), size_t(2 * std::min(L, 16))) << what;
        expect_logits_near(lat, numpy(path, { a, b }, "lattice", 64), 1e-4, what + " lattice");
        if (L == 1) {
            for (float x : lat[0]) {
                EXPECT_EQ(x, 0.0f);
            }
        }
    }
}

// DSpark's Markov head after a 7-token prompt's injection: the chained
// logits and the confidences equal numpy's, with the anchor mode as the file
// names it (only "true" is true; no key counts as true), a borrowed head or
// one of its own with d2t (the bias keeps the unmapped ids −inf), a block of
// 1 without the anchor (logits as the block made them, confidence the
// sigmoid of the first logit) and a block longer than the block size (no
// chain, no confidence).
TEST_F(DFlash, DSparkChainAfterAnInjection) {
    struct Case {
        const char * name;
        const char * anchor;
        bool         own_head;
        int          L;
        int          block_size;
    };
    const Case cases[] = {
        { "from the anchor, target's head", "true", false, 16, 16 },
        { "not from the anchor, own head and d2t", "false", true, 16, 16 },
        { "'True' counts as false", "True", false, 8, 16 },
        { "'1' counts as false", "1", false, 8, 16 },
        { "no key counts as true", "", true, 8, 16 },
        { "not from the anchor, a block of 1", "false", false, 1, 16 },
        { "a block longer than the block size", "true", false, 16, 8 },
    };
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const Case & c : cases) {
        TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
        m.dflash_variant = "dspark";
        m.dspark_anchor  = c.anchor;
        m.block_size     = c.block_size;
        m.own_embd = m.with_output = c.own_head;
        const std::string path  = write(m, "dspark.gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        EXPECT_EQ(rodiv_model_dflash_variant(draft.get()), RODIV_DFLASH_DSPARK) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other            = c.own_head ? nullptr : tctx.get();
        Capture cap;
        p.cb_eval           = Capture::cb;
        p.cb_eval_user_data = &cap;
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr) << c.name;
        ASSERT_EQ(decode(dctx.get(), &feats, {}, 0, 0, false), 0) << c.name;
        EXPECT_EQ(cap.rows.count("dspark_confidence"), 0u) << c.name;
        const std::vector<int> blk = block_of(29, c.L);
        ASSERT_EQ(decode(dctx.get(), nullptr, blk, rodiv_pos(prompt.size()), 0, true), 0) << c.name;
        const Rows got = rodiv_test::output_rows(dctx.get(), blk.size());
        expect_logits_near(got, numpy(path, { blk }, "logits", 64), 1e-4, c.name);
        if (c.own_head) {
            for (const auto & row : got) {
                EXPECT_EQ(std::count_if(row.begin(), row.end(), [](float x) { return std::isfinite(x); }), 48)
                    << c.name;
            }
        }
        if (c.L > c.block_size) {
            EXPECT_EQ(cap.rows.count("dspark_confidence"), 0u) << c.name;
            continue;
        }
        const Rows & conf = cap.rows["dspark_confidence"];
        expect_logits_near(conf, numpy(path, { blk }, "confidence", 64), 1e-4, std::string(c.name) + " confidence");
        if (c.L == 1) {
            ASSERT_EQ(conf.size(), 1u) << c.name;
            EXPECT_NEAR(conf[0][0], 1.0 / (1.0 + std::exp(-double(got[0][0]))), 1e-6) << c.name;
        }
    }
}

// What a DSpark draft refuses: blocks of unequal length in one micro-batch,
// a recurrent head in the base family (which hands it no hidden state) at
// its first block graph, and a block size in the metadata that is no
// positive number at load.
TEST_F(DFlash, DSparkRefusals) {
    TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
    m.dflash_variant = "dspark";
    model_ptr draft  = load(write(m, "dspark.gguf"));
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    {
        // (one cache stream: separate streams would cut the batch into
        // micro-batches of equal sequence lengths before the graph)
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
        p.ctx_other            = tctx.get();
        p.kv_unified           = true;
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr);
        rodiv_batch b = rodiv_batch_init(7, 0, 1);
        for (int i = 0; i < 7; ++i) {
            b.token[i]     = i == 0 || i == 3 ? 29 : 0;
            b.pos[i]       = rodiv_pos(i < 3 ? i : i - 3);
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = i < 3 ? 0 : 1;
            b.logits[i]    = 1;
        }
        b.n_tokens = 7;
        rodiv_test::RodivLogCapture capture;
        EXPECT_NE(rodiv_decode(dctx.get(), b), 0);
        EXPECT_NE(capture.text().find("DSpark markov head requires equal-size blocks"), std::string::npos)
            << capture.text();
        rodiv_batch_free(b);
    }
    {
        TinyModel r  = m;
        r.dspark_rnn = true;
        model_ptr rnn = load(write(r, "dspark-rnn.gguf"));
        ASSERT_NE(rnn, nullptr);
        // (the context's first graph is the block graph it reserves with)
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other            = tctx.get();
        rodiv_test::RodivLogCapture capture;
        ctx_ptr dctx(rodiv_init_from_model(rnn.get(), p));
        if (dctx) {
            EXPECT_EQ(decode(dctx.get(), &feats, {}, 0, 0, false), 0);
            EXPECT_NE(decode(dctx.get(), nullptr, block_of(29, 8), 6, 0, true), 0);
        }
        EXPECT_NE(capture.text().find("!is_rnn || hidden != nullptr"), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("dezer.are/src/models/dspark"), std::string::npos) << capture.text();
    }
    auto dspark = [](std::function<void(GgufBuilder &)> f) {
        return [f](TinyModel & t) {
            t.dflash_variant = "dspark";
            t.extra_kv       = f;
        };
    };
    expect_refusals({
        { "dflash", "a negative block size", dspark([](GgufBuilder & b) { b.set_i32("dflash.block_size", -3); }),
          "dflash.block_size" },
        { "dflash", "a block size of 0", dspark([](GgufBuilder & b) { b.set_u32("dflash.block_size", 0); }),
          "DSpark draft needs a positive integer 'dflash.block_size', not '0'" },
    });
}

// A speculative run through the draft context accepts exactly the tokens
// greedy decoding of the target alone gives, for the plain, the DSpark and
// the Mistral-Large-4 draft with a DSpark head (their proposals differ; the
// accepted text may not).
TEST_F(DFlash, SpeculativeRunsMatchGreedyDecoding) {
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    const std::vector<int> want = greedy_target(target.get(), prompt, 12);
    for (const char * variant : { "base", "dspark", "ml4" }) {
        TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
        m.dflash_variant = variant;
        m.block_size     = 8;
        m.ml4_dspark     = true;
        model_ptr draft  = load(write(m, std::string(variant) + ".gguf"));
        ASSERT_NE(draft, nullptr) << variant;
        EXPECT_EQ(speculative_run(draft.get(), false, 4, want.size()), want) << variant;
    }
}

// Mistral-Large-4 draft layers after a 7-token injection, against numpy:
// a block within the block size is the anchor's row and mask rows (its
// other ids are not read), a longer one embeds its own tokens, every
// position sees the cells of the block's first position within the window
// of 4 + 1, and a DSpark head (recurrent too: this graph hands it the
// final hidden rows) chains the logits.
TEST_F(DFlash, MistralLarge4BlocksAfterAnInjection) {
    struct Case {
        const char * name;
        int          L;
        bool         dspark;
        bool         rnn;
        float        softcap;
    };
    const Case cases[] = {
        { "a block of 4, block size 8", 4, false, false, -1.0f },
        { "a block of 8, capped logits", 8, false, false, 3.0f },
        { "a block of 16, longer than the block size", 16, false, false, -1.0f },
        { "a DSpark head", 8, true, false, -1.0f },
        { "a recurrent DSpark head", 8, true, true, -1.0f },
    };
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const Case & c : cases) {
        TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
        m.dflash_variant = "ml4";
        m.block_size     = 8;
        m.ml4_dspark     = c.dspark;
        m.dspark_rnn     = c.rnn;
        m.final_softcap  = c.softcap;
        const std::string path  = write(m, "ml4.gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        const auto & d = static_cast<const rodiv_model_dflash &>(*draft);
        EXPECT_EQ(d.layer_family, 3) << c.name;
        EXPECT_EQ(d.hparams.n_swa, 5u) << c.name;
        EXPECT_EQ(d.hparams.f_final_logit_softcapping, c.softcap < 0 ? 0.0f : c.softcap) << c.name;
        EXPECT_EQ(rodiv_model_rope_type_of(d), RODIV_ROPE_TYPE_NORM) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), tctx.get(), feats, &cap);
        ASSERT_NE(dctx, nullptr) << c.name;
        EXPECT_EQ(cap.rows.count("result_output"), 0u) << c.name;
        std::vector<int> blk = block_of(29, c.L);
        for (int j = 1; j < c.L; ++j) {
            blk[size_t(j)] = 3 + j;
        }
        ASSERT_EQ(decode(dctx.get(), nullptr, blk, rodiv_pos(prompt.size()), 0, true), 0) << c.name;
        const Rows got = rodiv_test::output_rows(dctx.get(), blk.size());
        expect_logits_near(got, numpy(path, { blk }, "logits", 64), 1e-4, c.name);
        if (c.dspark) {
            expect_logits_near(cap.rows["dspark_confidence"], numpy(path, { blk }, "confidence", 64), 1e-4,
                               std::string(c.name) + " confidence");
        }
        // the placeholders' ids are read only past the block size
        rodiv_memory_seq_rm(rodiv_get_memory(dctx.get()), 0, rodiv_pos(prompt.size()), -1);
        ASSERT_EQ(decode(dctx.get(), nullptr, block_of(29, c.L), rodiv_pos(prompt.size()), 0, true), 0) << c.name;
        const Rows zeros = rodiv_test::output_rows(dctx.get(), blk.size());
        if (c.L <= m.block_size) {
            EXPECT_EQ(zeros, got) << c.name;
        } else {
            EXPECT_NE(zeros, got) << c.name;
        }
    }
}

// Blocks of unequal length in one micro-batch are no blocks: each position
// embeds its own token, so the ids after the anchor matter.
TEST_F(DFlash, MistralLarge4UnequalBlocksEmbedTheirTokens) {
    TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
    m.dflash_variant = "ml4";
    m.block_size     = 8;
    model_ptr draft  = load(write(m, "ml4.gguf"));
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    auto    run  = [&](int id) {
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64, DADE_TYPE_F32, 2);
        p.ctx_other            = tctx.get();
        p.kv_unified           = true;
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        EXPECT_NE(dctx, nullptr);
        if (!dctx) {
            return Rows{};
        }
        for (rodiv_seq_id s : { 0, 1 }) {
            EXPECT_EQ(decode(dctx.get(), &feats, {}, 0, s, false), 0);
        }
        // blocks of 3 and 5: a count that divides, blocks that are not equal
        rodiv_batch b = rodiv_batch_init(8, 0, 1);
        for (int i = 0; i < 8; ++i) {
            b.token[i]     = i == 0 || i == 3 ? 29 : i == 1 ? id : 0;
            b.pos[i]       = rodiv_pos(prompt.size()) + (i < 3 ? i : i - 3);
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = i < 3 ? 0 : 1;
            b.logits[i]    = 1;
        }
        b.n_tokens = 8;
        EXPECT_EQ(rodiv_decode(dctx.get(), b), 0);
        rodiv_batch_free(b);
        return rodiv_test::output_rows(dctx.get(), 8);
    };
    const Rows a = run(0), b = run(7);
    ASSERT_EQ(a.size(), 8u);
    EXPECT_NE(a[1], b[1]);
}

// EAGLE-3 after a 7-token prompt: the fused feature rows, then a chain of
// three decoder steps (the prompt positions paired with the next tokens,
// then one token a step with the step before's pre-norm row) equal numpy's
// logits, with the target's head over the full vocabulary or its own head
// and table with d2t (only the mapped ids finite), and with either norm
// switch (norm_before_residual changes only the residual after attention).
TEST_F(DFlash, Eagle3ChainAfterTheFusion) {
    struct Case {
        const char * name;
        bool         own_head;
        bool         norm_residual;
        bool         norm_fc;
    };
    const Case cases[] = {
        { "target's head and table", false, false, false },
        { "own head, table and d2t", true, false, false },
        { "norm before the residual", false, true, false },
        { "norm before fc", false, false, true },
    };
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const Case & c : cases) {
        TinyModel m           = gguf_test_files::tiny_arch_row("eagle3");
        m.own_embd            = m.with_output = c.own_head;
        m.eagle_norm_residual = c.norm_residual;
        m.eagle_norm_fc       = c.norm_fc;
        const std::string path  = write(m, "eagle3.gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        EXPECT_EQ(draft->hparams.n_embd_inp_enc, 3u * 64u) << c.name;
        EXPECT_EQ(rodiv_model_rope_type_of(*draft), RODIV_ROPE_TYPE_NORM) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other            = tctx.get();
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr) << c.name;
        rodiv_set_embeddings_nextn(dctx.get(), true, false);
        const Rows fused = eagle3_fuse(dctx.get(), feats);
        expect_logits_near(fused, numpy(path, {}, "fused", 64), 1e-4, std::string(c.name) + " fused");

        std::vector<std::vector<int>> steps = { { 5, 9, 13, 17, 21, 25, 40 } };
        Rows logits, pre;
        std::tie(logits, pre) = eagle3_step(dctx.get(), steps[0], fused, 0);
        Rows all = logits;
        for (int k = 0; k < 2; ++k) {
            steps.push_back({ argmax(logits.back()) });
            std::tie(logits, pre) = eagle3_step(dctx.get(), steps.back(), { pre.back() }, rodiv_pos(7 + k));
            all.insert(all.end(), logits.begin(), logits.end());
        }
        expect_logits_near(all, numpy(path, steps, "logits", 64), 1e-4, c.name);
        if (c.own_head) {
            for (const auto & row : all) {
                EXPECT_EQ(std::count_if(row.begin(), row.end(), [](float x) { return std::isfinite(x); }), 48)
                    << c.name;
            }
        }
    }
}

// A speculative run through an EAGLE-3 draft keeps exactly the target's
// greedy tokens.
TEST_F(DFlash, Eagle3SpeculativeRunMatchesGreedyDecoding) {
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    const std::vector<int> want  = greedy_target(target.get(), prompt, 12);
    model_ptr              draft = load(write(gguf_test_files::tiny_arch_row("eagle3"), "eagle3.gguf"));
    ASSERT_NE(draft, nullptr);
    EXPECT_EQ(eagle3_speculative_run(draft.get(), 3, want.size()), want);
}

// EAGLE-3 files the load refuses, and a decoder of two layers, which fails
// its graph at the one-layer check.
TEST_F(DFlash, Eagle3Refusals) {
    {
        // a 4096-wide target needs fc {12288, n_embd}
        TinyModel wide    = gguf_test_files::tiny_arch_row("eagle3");
        wide.eagle_target = 4096;
        model_ptr ok      = load(write(wide, "wide.gguf"), 0, 0, true, true, true);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->hparams.n_embd_inp_enc, 12288u);
    }
    std::vector<int64_t> past(48, 1);
    past[47] = 64;
    expect_refusals({
        { "eagle3", "no target layers", [](TinyModel & m) { m.target_layers.clear(); },
          "EAGLE3 model requires 'extract_layers' in GGUF metadata" },
        { "eagle3", "two target layers", [](TinyModel & m) { m.target_layers = { 1, 2 }; },
          "EAGLE3 requires exactly 3 entries in 'extract_layers'" },
        { "eagle3", "fc of a 64-wide target beside a 4096 width",
          [](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("eagle3.target_hidden_size", 4096); }; },
          "fc.weight" },
        { "eagle3", "a token table of fewer rows than the vocabulary",
          [](TinyModel & m) {
              m.extra_tensors = { gguf_test_files::TensorSpec{ "token_embd.weight", DADE_TYPE_F32, { m.n_embd, 32 }, true } };
          },
          // the vocabulary's own load refuses it first, for every architecture
          "tokenizer.dade.tokens holds 64 tokens, but token_embd.weight has only 32 rows" },
        { "eagle3", "a d2t entry past the vocabulary",
          [past](TinyModel & m) {
              m.own_embd = m.with_output = true;
              m.n_d2t                    = 0;
              gguf_test_files::TensorSpec head{ "output.weight", DADE_TYPE_F32, { m.n_embd, 48 }, true };
              gguf_test_files::TensorSpec d{ "d2t", DADE_TYPE_I64, { 48 }, false };
              d.bytes.assign(48 * 8, 0);
              memcpy(d.bytes.data(), past.data(), 48 * 8);
              m.with_output   = false;
              m.extra_tensors = { d, head };
          },
          "EAGLE3 d2t entry 47 maps to 64, outside the vocabulary of 64 tokens" },
    });
    TinyModel two = gguf_test_files::tiny_arch_row("eagle3");
    two.n_layer   = 2;
    model_ptr draft = load(write(two, "two.gguf"));
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.ctx_other            = tctx.get();
    rodiv_test::RodivLogCapture capture;
    ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
    if (dctx) {
        EXPECT_NE(decode(dctx.get(), nullptr, { 3, 4 }, 0, 0, true), 0);
    }
    EXPECT_NE(capture.text().find("n_layer == 1"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("dezer.are/src/models/eagle3"), std::string::npos) << capture.text();
}

// What the file's keys and tensors choose, and the hint of graph nodes.
TEST_F(DFlash, VariantKeysAndGraphHint) {
    struct Case {
        const char * name;
        const char * variant;
        int          block_size;
        int32_t      want_variant;
        uint32_t     want_nodes;
    };
    const Case cases[] = {
        { "plain", "base", 16, RODIV_DFLASH_PLAIN, 8 },
        { "dflash2, block 8", "dflash2", 8, RODIV_DFLASH_DFLASH2, 12 },
        { "dflash2, block 15", "dflash2", 15, RODIV_DFLASH_DFLASH2, 12 },
        { "dflash2, block 16", "dflash2", 16, RODIV_DFLASH_DFLASH2, 24 },
    };
    for (const Case & c : cases) {
        TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
        m.dflash_variant = c.variant;
        m.block_size     = c.block_size;
        model_ptr model  = load(write(m, std::string(c.name) + ".gguf"));
        ASSERT_NE(model, nullptr) << c.name;
        const auto & d = static_cast<const rodiv_model_dflash &>(*model);
        EXPECT_EQ(d.variant, c.want_variant) << c.name;
        EXPECT_EQ(rodiv_model_dflash_variant(model.get()), c.want_variant) << c.name;
        EXPECT_EQ(d.layer_family, 0) << c.name;
        EXPECT_EQ(d.graph_nodes_per_tensor(), c.want_nodes) << c.name;
        EXPECT_EQ(d.hparams.f_final_logit_softcapping, 0.0f) << c.name;
        EXPECT_EQ(d.hparams.n_embd_inp_enc, 3u * 64u) << c.name;
        EXPECT_EQ(d.type_name(), "?B") << c.name;
        EXPECT_EQ(rodiv_model_rope_type_of(d), RODIV_ROPE_TYPE_NEOX) << c.name;
    }
    EXPECT_EQ(rodiv_model_dflash_variant(target.get()), -1);
    // hidden_activation strings
    const std::pair<const char *, int32_t> acts[] = {
        { "silu", 1 }, { "gelu", 2 }, { "gelu_pytorch_tanh", 2 }, { "swigluoai", 10 } };
    for (const auto & [act, op] : acts) {
        TinyModel m = gguf_test_files::tiny_arch_row("dflash");
        m.extra_kv  = [act = std::string(act)](GgufBuilder & b) { b.set_str("dflash.hidden_activation", act); };
        model_ptr model = load(write(m, std::string(act) + ".gguf"));
        ASSERT_NE(model, nullptr) << act;
        EXPECT_EQ(static_cast<const rodiv_model_dflash &>(*model).ffn_op, op) << act;
    }
    // a softcap the file gives is kept
    TinyModel capped      = gguf_test_files::tiny_arch_row("dflash");
    capped.final_softcap  = 12.5f;
    model_ptr cm          = load(write(capped, "capped.gguf"));
    ASSERT_NE(cm, nullptr);
    EXPECT_EQ(cm->hparams.f_final_logit_softcapping, 12.5f);
}

// Files the load refuses, with the message that names what is wrong.
TEST_F(DFlash, LoadRefusals) {
    // a d2t tensor of the given type and entries (the draft's own head)
    auto d2t = [](dade_type type, std::vector<int64_t> ids) {
        return [type, ids](TinyModel & m) {
            // the kit's own map and head left out, a head of the map's rows
            m.own_embd    = true;
            m.with_output = false;
            gguf_test_files::TensorSpec head{ "output.weight", DADE_TYPE_F32, { m.n_embd, int64_t(ids.size()) }, true };
            gguf_test_files::TensorSpec d{ "d2t", type, { int64_t(ids.size()) }, false };
            const size_t es = type == DADE_TYPE_I64 ? 8 : 4;
            d.bytes.assign(ids.size() * es, 0);
            for (size_t i = 0; i < ids.size(); ++i) {
                memcpy(d.bytes.data() + i * es, &ids[i], es);
            }
            m.extra_tensors = { head, d };
        };
    };
    auto key = [](std::function<void(GgufBuilder &)> f) { return [f](TinyModel & m) { m.extra_kv = f; }; };
    auto dflash2 = [](std::function<void(TinyModel &)> f) {
        return [f](TinyModel & m) {
            m.dflash_variant = "dflash2";
            f(m);
        };
    };
    std::vector<int64_t> past(48, 1), negative(48, 2);
    past[47]     = 64;
    negative[3]  = -1;
    expect_refusals({
        { "dflash", "no target layers", [](TinyModel & m) { m.target_layers.clear(); },
          "DFlash model requires 'target_layers' in GGUF metadata" },
        { "dflash", "an unknown activation", key([](GgufBuilder & b) { b.set_str("dflash.hidden_activation", "tanh"); }),
          "unsupported DFlash hidden activation: tanh" },
        { "dflash", "a block size that is a string", key([](GgufBuilder & b) { b.set_str("dflash.block_size", "16"); }),
          "dflash.block_size" },
        { "dflash", "dflash2 without a top-k",
          dflash2([](TinyModel & m) { m.selector_top_k = 0; }), "DFlash2 model is missing conv/selector metadata" },
        { "dflash", "dflash2 lattice wider than the hidden row", dflash2([](TinyModel & m) { m.selector_top_k = 8; }),
          "DFlash2 hidden size is too small for the selector lattice" },
        { "dflash", "dflash2 group not dividing the width", dflash2([](TinyModel & m) { m.conv_group = 5; }),
          "DFlash hidden size must be divisible by conv_group_size" },
        { "dflash", "a d2t entry past the vocabulary", d2t(DADE_TYPE_I64, past),
          "DFlash d2t entry 47 maps to 64, outside the vocabulary of 64 tokens" },
        { "dflash", "a negative d2t entry", d2t(DADE_TYPE_I64, negative), "DFlash d2t entry 3 maps to -1" },
        { "dflash", "a d2t of 32-bit ids", d2t(DADE_TYPE_I32, std::vector<int64_t>(48, 0)),
          "DFlash d2t must be I64, not i32" },
        { "dflash", "base layers declaring streams",
          key([](GgufBuilder & b) { b.set_u32("dflash.hyper_connection.count", 4); }), "dflash.attention.q_lora_rank" },
        { "dflash", "window layers",
          key([](GgufBuilder & b) {
              b.set_u32("dflash.attention.sliding_window", 8);
              b.set_arr_i32("dflash.attention.sliding_window_pattern", { 1, 0 });
          }),
          "DFlash sliding-window layers are not built into this runtime" },
        { "dflash", "Mistral-Large-4 layers without a window",
          [](TinyModel & m) {
              m.dflash_variant = "ml4";
              m.ml4_window     = 0;
          },
          "DSpark Mistral Large 4 draft expects a sliding window" },
        { "dflash", "Mistral-Large-4 keys of another length",
          [](TinyModel & m) {
              m.dflash_variant = "ml4";
              m.extra_kv = [](GgufBuilder & b) { b.set_u32("dflash.attention.key_length", 20); };
          },
          "DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim" },
        { "dflash", "Mistral-Large-4 layers with a d2t",
          [](TinyModel & m) {
              m.dflash_variant = "ml4";
              m.own_embd = m.with_output = true;
          },
          "DFlash layer family 3 takes no d2t vocabulary map" },
    });
}

// ---------------------------------------------------------------------------
// VeVeDiro: the candidate lattice
// ---------------------------------------------------------------------------

namespace {

// One lattice batch: block b of blocks on sequence b at positions pos..,
// its first entry carrying the block's anchor row as its state row, the
// others that row negated (only the first is the block's anchor).
int32_t vevediro_decode(rodiv_context * dctx, const std::vector<std::vector<int>> & blocks,
                        const std::vector<rodiv_pos> & pos, const Rows & anchors) {
    rodiv_batch_ext * b = rodiv_batch_ext_new(*dctx);
    for (size_t s = 0; s < blocks.size(); ++s) {
        std::vector<float> other = anchors[s];
        for (float & x : other) {
            x = -x;
        }
        for (size_t i = 0; i < blocks[s].size(); ++i) {
            const int32_t   at = rodiv_batch_ext_add_token(b, rodiv_seq_id(s), blocks[s][i]);
            const rodiv_pos p  = pos[s] + rodiv_pos(i);
            const float *   row = i == 0 ? anchors[s].data() : other.data();
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &p));
            EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, at, rodiv_embd{ row, 1, anchors[s].size() }));
            EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, at, true));
        }
    }
    const int32_t r = dctx->decode(*b);
    rodiv_batch_ext_free(b);
    return r;
}

// The kit's VeVeDiro draft of the given block size.
TinyModel vevediro_row(int block) {
    TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
    m.dflash_variant = "vevediro";
    m.block_size     = block;
    return m;
}

// The next-n row i the context hands out, copied.
std::vector<float> nextn_row(rodiv_context * dctx, size_t i) {
    const size_t  w   = size_t(rodiv_model_n_embd(rodiv_get_model(dctx)));
    const float * row = rodiv_get_embeddings_nextn_ith(dctx, int32_t(i));
    EXPECT_NE(row, nullptr);
    return row ? std::vector<float>(row, row + w) : std::vector<float>(w, 0.0f);
}

// The path a caller reads off a block's lattice: at position 1 the
// candidate the anchor scores best, then at each position the candidate the
// one chosen before scores best; the anchor t first.
std::vector<int> lattice_path(const Rows & lat, int t, int K) {
    std::vector<int> path = { t };
    int              prev = 0;
    for (size_t p = 1; p < lat.size(); ++p) {
        const float * s    = lat[p].data() + K;
        int           best = 0;
        for (int j = 1; j < K; ++j) {
            const int off = p == 1 ? 0 : K * prev;
            best          = s[off + j] > s[off + best] ? j : best;
        }
        path.push_back(int(lat[p][size_t(best)]));
        prev = best;
    }
    return path;
}

} // namespace

// The decisive check of the head: after an injection of the prompt's
// features (whose projected rows the context hands out as next-n rows, and
// no logits), a lattice batch anchored on the last of them gives the block's
// logits and its lattice equal to numpy's, handed out as next-n rows; each
// row's ids are the row's top K logits in rank order, row 0 is zeros, and
// the candidates' rank features are r / (K − 1) (0 with one candidate) and
// the rank-0 flag.
TEST_F(DFlash, VeVeDiroLatticeAfterAnInjection) {
    struct Case {
        const char * name;
        bool         own_head;
        int          block;
        int          cand;
        int          hidden;
        int          head_layers;
        bool         scales;
        bool         conv;
        dade_type    bias_type;
    };
    const Case cases[] = {
        { "block 16, 4 candidates, target's head", false, 16, 4, 32, 1, false, false, DADE_TYPE_F32 },
        { "own head and d2t, two head layers, scales", true, 16, 4, 32, 2, true, false, DADE_TYPE_F32 },
        { "block 2: one drafted position", false, 2, 4, 32, 1, false, false, DADE_TYPE_F32 },
        { "one candidate", false, 8, 1, 32, 1, false, false, DADE_TYPE_F32 },
        { "head as wide as the draft, convolution, f16 bias", false, 8, 3, 64, 1, false, true, DADE_TYPE_F16 },
    };
    for (const Case & c : cases) {
        TinyModel m  = vevediro_row(c.block);
        m.own_embd = m.with_output = c.own_head;
        m.vv_cand                  = c.cand;
        m.vv_hidden                = c.hidden;
        m.vv_layers                = c.head_layers;
        m.vv_scales                = c.scales;
        m.vv_conv                  = c.conv;
        m.vv_bias_type             = c.bias_type;
        const std::string path  = write(m, "vevediro.gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        EXPECT_EQ(rodiv_model_dflash_variant(draft.get()), RODIV_DFLASH_VEVEDIRO) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), c.own_head ? nullptr : tctx.get(), feats, &cap);
        ASSERT_NE(dctx, nullptr) << c.name;
        EXPECT_EQ(cap.rows.count("result_output"), 0u) << c.name;
        EXPECT_EQ(cap.rows.count("vevediro_lattice"), 0u) << c.name;
        Rows injected;
        for (size_t i = 0; i < feats.size(); ++i) {
            injected.push_back(nextn_row(dctx.get(), i));
        }
        expect_logits_near(injected, numpy(path, {}, "inject", 64), 1e-4, std::string(c.name) + " injected rows");

        const std::vector<int> blk = block_of(29, c.block);
        ASSERT_EQ(vevediro_decode(dctx.get(), { blk }, { rodiv_pos(prompt.size()) }, { injected.back() }), 0) << c.name;
        const Rows logits = rodiv_test::output_rows(dctx.get(), blk.size());
        expect_logits_near(logits, numpy(path, { blk }, "logits", 64), 1e-4, c.name);
        const Rows & lat = cap.rows["vevediro_lattice"];
        ASSERT_EQ(lat.size(), blk.size()) << c.name;
        expect_logits_near(lat, numpy(path, { blk }, "lattice", 64), 1e-4, std::string(c.name) + " lattice");
        for (size_t r = 0; r < lat.size(); ++r) {
            EXPECT_EQ(nextn_row(dctx.get(), r), lat[r]) << c.name << " next-n row " << r;
        }
        EXPECT_EQ(lat[0], std::vector<float>(64, 0.0f)) << c.name;
        const size_t K = size_t(c.cand);
        for (size_t r = 1; r < lat.size(); ++r) {
            std::vector<int> order(64);
            for (int i = 0; i < 64; ++i) {
                order[size_t(i)] = i;
            }
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[r][size_t(a)] > logits[r][size_t(b)]; });
            for (size_t j = 0; j < K; ++j) {
                EXPECT_EQ(lat[r][j], float(order[j])) << c.name << " row " << r << " rank " << j;
            }
            // the first drafted position has K anchor scores, then zeros
            for (size_t j = K + (r == 1 ? K : K * K); j < 64; ++j) {
                ASSERT_EQ(lat[r][j], 0.0f) << c.name << " row " << r << " column " << j;
            }
        }
        const Rows & feat = cap.rows["vevediro_features"];
        ASSERT_EQ(feat.size(), K * size_t(c.block - 1)) << c.name;
        for (size_t i = 0; i < feat.size(); ++i) {
            const size_t r = i % K;
            EXPECT_FLOAT_EQ(feat[i][3], K > 1 ? float(r) / float(K - 1) : 0.0f) << c.name << " candidate " << i;
            EXPECT_EQ(feat[i][4], r == 0 ? 1.0f : 0.0f) << c.name << " candidate " << i;
            if (r == 0) {
                EXPECT_EQ(feat[i][2], 0.0f) << c.name << " candidate " << i;  // its own log p gap
            }
        }
    }
}

// Two blocks in one lattice batch (two sequences injected alike), each
// anchored on another injected row: each block's lattice equals numpy's for
// its own anchor, so neither the anchors nor the candidates cross blocks.
TEST_F(DFlash, VeVeDiroBlocksStayApart) {
    const std::string path  = write(vevediro_row(8), "vevediro.gguf");
    model_ptr         draft = load(path);
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    Capture cap;
    ctx_ptr dctx = injected_draft(draft.get(), tctx.get(), feats, &cap, 2);
    ASSERT_NE(dctx, nullptr);
    const Rows injected = { nextn_row(dctx.get(), 5), nextn_row(dctx.get(), 2) };
    const std::vector<int> a = block_of(29, 8), b = block_of(33, 8);
    const rodiv_pos        at = rodiv_pos(prompt.size());
    ASSERT_EQ(vevediro_decode(dctx.get(), { a, b }, { at, at }, injected), 0);
    expect_logits_near(rodiv_test::output_rows(dctx.get(), 16), numpy(path, { a, b }, "logits", 64), 1e-4, "logits");
    expect_logits_near(cap.rows["vevediro_lattice"], numpy(path, { a, b }, "lattice", 64, "\"anchor_pos\":[5,2],"),
                       1e-4, "two blocks' lattice");
}

// Block batches that are no lattice batch build the plain draft graph, with
// the logits numpy gives and no lattice: no state rows, a block shorter than
// the block size with state rows, and two blocks of unequal length whose
// count of rows is two block sizes.
TEST_F(DFlash, VeVeDiroPlainBlocks) {
    const std::string path  = write(vevediro_row(8), "vevediro.gguf");
    model_ptr         draft = load(path);
    ASSERT_NE(draft, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(draft.get(), feats);
    const rodiv_pos          at = rodiv_pos(prompt.size());
    const std::vector<float> anchor(64, 0.5f);
    {
        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), tctx.get(), feats, &cap);
        ASSERT_NE(dctx, nullptr);
        const std::vector<int> blk = block_of(29, 8);
        ASSERT_EQ(decode(dctx.get(), nullptr, blk, at, 0, true), 0);
        expect_logits_near(rodiv_test::output_rows(dctx.get(), 8), numpy(path, { blk }, "logits", 64), 1e-4,
                           "no state rows");
        EXPECT_EQ(cap.rows.count("vevediro_lattice"), 0u);
        rodiv_memory_seq_rm(rodiv_get_memory(dctx.get()), 0, at, -1);
        const std::vector<int> half = block_of(29, 4);
        ASSERT_EQ(vevediro_decode(dctx.get(), { half }, { at }, { anchor }), 0);
        expect_logits_near(rodiv_test::output_rows(dctx.get(), 4), numpy(path, { half }, "logits", 64), 1e-4,
                           "a block of 4 with state rows");
        EXPECT_EQ(cap.rows.count("vevediro_lattice"), 0u);
    }
    {
        // (one cache stream: separate ones would cut the batch into
        // micro-batches of equal sequence lengths before the graph)
        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), tctx.get(), feats, &cap, 2, true);
        ASSERT_NE(dctx, nullptr);
        ASSERT_EQ(vevediro_decode(dctx.get(), { block_of(29, 5), block_of(33, 11) }, { at, at }, { anchor, anchor }), 0);
        EXPECT_EQ(cap.rows.count("vevediro_lattice"), 0u) << "blocks of 5 and 11";
    }
}

// A speculative run through a VeVeDiro draft keeps exactly the target's
// greedy tokens, whether the proposals are the path read off each block's
// lattice (anchored on the last injected row) or the rows' argmax.
TEST_F(DFlash, VeVeDiroSpeculativeRunMatchesGreedyDecoding) {
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    const std::vector<int> want = greedy_target(target.get(), prompt, 12);
    const TinyModel m     = vevediro_row(8);
    model_ptr       draft = load(write(m, "vevediro.gguf"));
    ASSERT_NE(draft, nullptr);
    const int K       = m.vv_cand;
    auto      lattice = [K](rodiv_context * dctx, int t, rodiv_pos pos, size_t n_injected) {
        const std::vector<float> anchor = nextn_row(dctx, n_injected - 1);
        EXPECT_EQ(vevediro_decode(dctx, { block_of(t, 8) }, { pos }, { anchor }), 0);
        Rows lat;
        for (size_t r = 0; r < 8; ++r) {
            lat.push_back(nextn_row(dctx, r));
        }
        return lattice_path(lat, t, K);
    };
    EXPECT_EQ(speculative_run(draft.get(), false, 8, want.size(), nullptr, lattice), want) << "lattice path";
    EXPECT_EQ(speculative_run(draft.get(), false, 4, want.size()), want) << "argmax rows";
}

// VeVeDiro's metadata is checked whole when the file is read (with 4
// candidates a lattice row needs 4 ids and 16 scores: a width of 19 is
// refused, 20 loads and its lattice rows are unpadded), and the head's
// tensors at load.
TEST_F(DFlash, VeVeDiroRefusals) {
    auto vv = [](std::function<void(TinyModel &)> f) {
        return [f](TinyModel & m) {
            m.dflash_variant = "vevediro";
            f(m);
        };
    };
    auto width = [&](int e) {
        return vv([e](TinyModel & m) {
            m.n_embd    = e;
            m.n_head    = 1;
            m.n_head_kv = 1;
            m.own_embd = m.with_output = true;
            m.conv_group               = 1;
        });
    };
    expect_refusals({
        { "dflash", "4 candidates in 19 values", width(19), "invalid VeVeDiro DFlash metadata" },
        { "dflash", "heads not dividing the head's width", vv([](TinyModel & m) { m.vv_heads = 3; }),
          "invalid VeVeDiro DFlash metadata" },
        { "dflash", "a selector top-k beside the head",
          vv([](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("dflash.selector_top_k", 2); }; }),
          "invalid VeVeDiro DFlash metadata" },
        { "dflash", "a block of one", vv([](TinyModel & m) { m.block_size = 1; }), "invalid VeVeDiro DFlash metadata" },
        { "dflash", "no head layers", vv([](TinyModel & m) { m.vv_layers = 0; }), "invalid VeVeDiro DFlash metadata" },
        { "dflash", "a factor width of 0",
          vv([](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("vevediro.factor_dim", 0); }; }),
          "invalid VeVeDiro head dimensions" },
        { "dflash", "no MLP width",
          vv([](TinyModel & m) { m.extra_kv = [](GgufBuilder & b) { b.set_u32("vevediro.mlp_hidden_size", 0); }; }),
          "invalid VeVeDiro head dimensions" },
        { "dflash", "a d2t of fewer tokens than candidates",
          vv([](TinyModel & m) {
              m.own_embd = m.with_output = true;
              m.n_d2t                    = 3;
          }),
          "VeVeDiro draft of 3 tokens cannot rank 4 candidates" },
        { "dflash", "an attention bias of bf16", vv([](TinyModel & m) { m.vv_bias_type = DADE_TYPE_BF16; }),
          "VeVeDiro attention_bias must be F32 or F16, not bf16" },
        { "dflash", "a head layer without its attention norm", vv([](TinyModel & m) { m.omit = "attn_norm.weight,"; }),
          "blk.2.attn_norm.weight" },
        { "dflash", "a block past the head's",
          vv([](TinyModel & m) {
              m.extra_tensors = { gguf_test_files::TensorSpec{ "blk.4.attn_norm.weight", DADE_TYPE_F32, { 32 }, true } };
          }),
          "tensor 'blk.4.attn_norm.weight' belongs to a block past the 4 blocks (the 2 that dflash.block_count "
          "declares and the model's head blocks)" },
        { "dflash", "a head block in a plain draft",
          [](TinyModel & m) {
              m.extra_tensors = { gguf_test_files::TensorSpec{ "blk.2.attn_norm.weight", DADE_TYPE_F32, { 32 }, true } };
          },
          "tensor 'blk.2.attn_norm.weight' belongs to a block past the 2 blocks that dflash.block_count declares" },
    });

    // 20 values hold 4 ids and 16 scores exactly: a draft of its own table
    // and head, injected with rows of its own width, drafts unpadded rows
    TinyModel m = gguf_test_files::tiny_arch_row("dflash");
    width(20)(m);
    model_ptr draft = load(write(m, "twenty.gguf"));
    ASSERT_NE(draft, nullptr);
    Rows feats(6, std::vector<float>(60));
    for (size_t i = 0; i < feats.size(); ++i) {
        for (size_t j = 0; j < 60; ++j) {
            feats[i][j] = std::sin(float(i * 60 + j));
        }
    }
    Capture cap;
    ctx_ptr dctx = injected_draft(draft.get(), nullptr, feats, &cap);
    ASSERT_NE(dctx, nullptr);
    ASSERT_EQ(vevediro_decode(dctx.get(), { block_of(3, 16) }, { 6 }, { nextn_row(dctx.get(), 5) }), 0);
    const Rows & lat = cap.rows["vevediro_lattice"];
    ASSERT_EQ(lat.size(), 16u);
    for (size_t r = 2; r < 16; ++r) {
        EXPECT_EQ(lat[r].size(), 20u);
        EXPECT_NE(lat[r][19], 0.0f) << "row " << r;
    }
    for (size_t j = 8; j < 20; ++j) {
        EXPECT_EQ(lat[1][j], 0.0f) << "column " << j;
    }
}

// Graph requests the draft refuses: an MTP context fails at its first
// graph; embd rows without a layer-input source, and rows past the target's
// capture, fail the decode; a draft with its own table and head needs no
// target.
TEST_F(DFlash, GraphRefusalsAndTheTargetBinding) {
    TinyModel m = gguf_test_files::tiny_arch_row("dflash");
    m.own_embd = m.with_output = true;
    model_ptr own = load(write(m, "own.gguf"));
    ASSERT_NE(own, nullptr);
    {
        ctx_ptr dctx(rodiv_init_from_model(own.get(), rodiv_test::tiny_ctx_params(64)));
        ASSERT_NE(dctx, nullptr);
        EXPECT_EQ(decode(dctx.get(), nullptr, block_of(3, 16), 0, 0, true), 0);
    }
    {
        // (the context refuses an MTP drafter over a model without NextN
        // layers before any graph; the class refuses the graph type itself)
        llm_graph_params gp;
        gp.model = own.get();
        gp.gtype = llm_graph_type(3);
        try {
            delete own->build_arch_graph(gp);
            ADD_FAILURE() << "an MTP graph of a DFlash draft was built";
        } catch (const rodiv_graph_check_error & e) {
            EXPECT_NE(std::string(e.what()).find("dezer.are/src/models/dflash.cpp"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("invalid graph type"), std::string::npos) << e.what();
        }
    }
    // embd rows: the draft reads the target's device capture
    model_ptr borrowed = load(write(gguf_test_files::tiny_arch_row("dflash"), "borrowed.gguf"));
    ASSERT_NE(borrowed, nullptr);
    Rows    feats;
    ctx_ptr tctx = run_target(borrowed.get(), feats);
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.ctx_other            = tctx.get();
    ctx_ptr dctx(rodiv_init_from_model(borrowed.get(), p));
    ASSERT_NE(dctx, nullptr);
    auto rows_batch = [&](std::vector<int32_t> rows) {
        rodiv_batch_ext * b = rodiv_batch_ext_new(*dctx);
        for (size_t i = 0; i < rows.size(); ++i) {
            const int32_t   at  = rodiv_batch_ext_add_embd_row(b, 0, rows[i]);
            const rodiv_pos pos = rodiv_pos(i);
            EXPECT_TRUE(rodiv_batch_ext_set_pos(b, at, &pos));
        }
        const int32_t r = dctx->decode(*b);
        rodiv_batch_ext_free(b);
        return r;
    };
    EXPECT_NE(rows_batch({ 0, 1 }), 0);  // the target keeps no device capture yet
    rodiv_set_embeddings_layer_inp_dev(tctx.get(), true);
    rodiv_test::run_calls(tctx.get(), { k_prompt });
    ctx_ptr dctx2(rodiv_init_from_model(borrowed.get(), p));
    dctx.swap(dctx2);
    EXPECT_EQ(rows_batch({ 0, 1, 2 }), 0);
    {
        rodiv_test::RodivLogCapture capture;
        EXPECT_NE(rows_batch({ 0, 1 << 20 }), 0);
        EXPECT_NE(capture.text().find("outside the"), std::string::npos) << capture.text();
    }
}

// ---------------------------------------------------------------------------
// DeepSeek-V4 and V4.1 draft layers, bound to the deepseek4 and deepseek41
// rows as targets (their features are the targets' stream means)
// ---------------------------------------------------------------------------

namespace {

struct Dsv4Case {
    const char * name;
    const char * variant;  // "dsv4" or "dsv41"
    bool         own_head;
    bool         dspark;
};

const char * dsv4_target_of(const std::string & variant) { return variant == "dsv41" ? "deepseek41" : "deepseek4"; }

TinyModel dsv4_draft(const Dsv4Case & c) {
    TinyModel m      = gguf_test_files::tiny_arch_row("dflash");
    m.dflash_variant = c.variant;
    m.own_embd = m.with_output = c.own_head;
    m.n_d2t                    = 0;
    m.block_size               = 8;
    m.dsv4_dspark              = c.dspark;
    return m;
}

} // namespace

// The decisive check for both families: after a 7-token prompt's features,
// a block of 8 gives logits equal to numpy's, with the target's head or
// the draft's own; V4's window of 8 drops the first prompt cells as the
// block moves on, V4.1's of 6 + 1, seen from the block's first position,
// drops cell 0;
// a DSpark head's confidences equal numpy's, whose hidden rows are the
// merged stream states before output_norm.
TEST_F(DFlash, Dsv4DraftsAfterAnInjection) {
    const Dsv4Case cases[] = {
        { "V4, target's head", "dsv4", false, false },
        { "V4, own head, DSpark head", "dsv4", true, true },
        { "V4.1, target's head", "dsv41", false, false },
        { "V4.1, target's head, DSpark head", "dsv41", false, true },
    };
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const Dsv4Case & c : cases) {
        use_target(dsv4_target_of(c.variant));
        const bool single = std::string(c.variant) == "dsv41";
        TinyModel  m      = dsv4_draft(c);
        m.n_swa           = single ? 6 : 8;
        const std::string path  = write(m, std::string(c.variant) + ".gguf");
        model_ptr         draft = load(path);
        ASSERT_NE(draft, nullptr) << c.name;
        const auto & d = static_cast<const rodiv_model_dflash &>(*draft);
        EXPECT_EQ(d.layer_family, single ? 2 : 1) << c.name;
        EXPECT_EQ(d.hparams.n_swa, single ? 7u : 8u) << c.name;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        expect_logits_near(feats, numpy(path, {}, "features", 3 * 64), 1e-4, std::string(c.name) + " features");
        Capture cap;
        ctx_ptr dctx = injected_draft(draft.get(), c.own_head ? nullptr : tctx.get(), feats, &cap);
        ASSERT_NE(dctx, nullptr) << c.name;
        EXPECT_EQ(cap.rows.count("result_output"), 0u) << c.name;
        const std::vector<int> blk = { 29, 3, 7, 11, 0, 0, 2, 4 };
        ASSERT_EQ(decode(dctx.get(), nullptr, blk, rodiv_pos(prompt.size()), 0, true), 0) << c.name;
        expect_logits_near(rodiv_test::output_rows(dctx.get(), blk.size()), numpy(path, { blk }, "logits", 64), 1e-4,
                           c.name);
        if (c.dspark) {
            expect_logits_near(cap.rows["dspark_confidence"], numpy(path, { blk }, "confidence", 64), 1e-4,
                               std::string(c.name) + " confidence");
        }
    }
}

TEST_F(DFlash, Dsv4SpeculativeRunsMatchGreedyDecoding) {
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const char * variant : { "dsv4", "dsv41" }) {
        use_target(dsv4_target_of(variant));
        const std::vector<int> want  = greedy_target(target.get(), prompt, 12);
        model_ptr              draft = load(write(dsv4_draft({ variant, variant, false, false }), "spec.gguf"));
        ASSERT_NE(draft, nullptr) << variant;
        EXPECT_EQ(speculative_run(draft.get(), false, 4, want.size()), want) << variant;
    }
}

// What a block position reads: in a V4.1 block every position sees the
// cells its first position sees, so a changed token 3 changes row 3 alone;
// in a V4 block the rows after it see its cell and change too.
TEST_F(DFlash, Dsv4BlockPositionsSeeTheirCells) {
    for (const char * variant : { "dsv4", "dsv41" }) {
        use_target(dsv4_target_of(variant));
        model_ptr draft = load(write(dsv4_draft({ variant, variant, false, false }), "cells.gguf"));
        ASSERT_NE(draft, nullptr) << variant;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        ctx_ptr dctx = injected_draft(draft.get(), tctx.get(), feats);
        ASSERT_NE(dctx, nullptr) << variant;
        auto rows = [&](int third) {
            const rodiv_pos pos = rodiv_pos(prompt.size());
            EXPECT_EQ(decode(dctx.get(), nullptr, { 29, 3, 7, third, 0, 0, 2, 4 }, pos, 0, true), 0);
            Rows out = rodiv_test::output_rows(dctx.get(), 8);
            rodiv_memory_seq_rm(rodiv_get_memory(dctx.get()), 0, pos, -1);
            return out;
        };
        const Rows a = rows(11), b = rows(12);
        const bool single = std::string(variant) == "dsv41";
        for (size_t j = 0; j < 8; ++j) {
            EXPECT_EQ(a[j] == b[j], j < 3 || (single && j > 3)) << variant << " row " << j;
        }
    }
}

// An injection of 7 rows writes one key of 32 values per layer and
// position and no value, all into the window cache: the pair's other cache
// holds no layer's storage.
TEST_F(DFlash, Dsv4InjectionWritesWindowKeysOnly) {
    prompt = { 1, 5, 9, 13, 17, 21, 25 };
    for (const char * variant : { "dsv4", "dsv41" }) {
        use_target(dsv4_target_of(variant));
        model_ptr draft = load(write(dsv4_draft({ variant, variant, false, false }), "inject.gguf"));
        ASSERT_NE(draft, nullptr) << variant;
        Rows    feats;
        ctx_ptr tctx = run_target(draft.get(), feats);
        std::map<std::string, std::vector<int64_t>> seen;
        rodiv_context_params                        p = rodiv_test::tiny_ctx_params(64);
        p.ctx_other                                   = tctx.get();
        p.cb_eval = [](dade_tensor * t, bool ask, void * ud) {
            if (ask) {
                (*static_cast<std::map<std::string, std::vector<int64_t>> *>(ud))[t->name] = { t->ne[0], t->ne[1],
                                                                                               t->ne[2] };
            }
            return false;
        };
        p.cb_eval_user_data = &seen;
        ctx_ptr dctx(rodiv_init_from_model(draft.get(), p));
        ASSERT_NE(dctx, nullptr) << variant;
        seen.clear();
        ASSERT_EQ(decode(dctx.get(), &feats, {}, 0, 0, false), 0) << variant;
        int keys = 0;
        for (const auto & [name, ne] : seen) {
            EXPECT_EQ(name.find("Vcur"), std::string::npos) << variant << " " << name;
            if (name == "kv_injected-0" || name == "kv_injected-1") {
                ++keys;
                EXPECT_EQ(ne, (std::vector<int64_t>{ 32, 1, 7 })) << variant << " " << name;
            }
        }
        EXPECT_EQ(keys, 2) << variant;
        const auto * mem = dynamic_cast<const rodiv_kv_cache_iswa *>(rodiv_get_memory(dctx.get()));
        ASSERT_NE(mem, nullptr) << variant;
        EXPECT_EQ(mem->get_swa()->seq_pos_min(0), 0) << variant;
        EXPECT_EQ(mem->get_swa()->seq_pos_max(0), 6) << variant;
        // (the pair keeps both caches' positions; the other one has no layer)
        EXPECT_EQ(mem->get_base()->total_size(), 0u) << variant;
        EXPECT_GT(mem->get_swa()->total_size(), 0u) << variant;
    }
}

// The keys of the draft layers: the window (V4.1 counts the query's own
// cell), the compression ratios (absent: all 0), the head's stream merge
// (V4 needs it, V4.1 has none), and the refusals.
TEST_F(DFlash, Dsv4DraftKeysAndRefusals) {
    struct Case {
        const char * name;
        const char * variant;
        std::function<void(TinyModel &)> set;
        uint32_t     n_swa;  // 0: refused
        const char * text;
    };
    auto window = [](int n) { return [n](TinyModel & m) { m.n_swa = n; }; };
    auto key    = [](std::function<void(GgufBuilder &)> f) { return [f](TinyModel & m) { m.extra_kv = f; }; };
    const Case cases[] = {
        { "V4.1, a window of 128", "dsv41", window(128), 129, "" },
        { "V4, a window of 128", "dsv4", window(128), 128, "" },
        { "V4.1, no compress_ratios", "dsv41", [](TinyModel & m) { m.dsv4_ratios.clear(); }, 9, "" },
        { "V4, no compress_ratios", "dsv4", [](TinyModel & m) { m.dsv4_ratios.clear(); }, 8, "" },
        { "V4.1 without output_hc_*", "dsv41",
          [](TinyModel & m) { m.omit = "output_hc_fn,output_hc_base,output_hc_scale,"; }, 9, "" },
        { "V4 without output_hc_base", "dsv4", [](TinyModel & m) { m.omit = "output_hc_base,"; }, 0,
          "output_hc_base.weight" },
        { "a compressed layer", "dsv4", [](TinyModel & m) { m.dsv4_ratios = { 0, 4 }; }, 0,
          "DSpark DSV4 draft expects uncompressed attention on all stages" },
        { "no output groups", "dsv41", [](TinyModel & m) { m.dsv4_groups = 0; }, 0,
          "hparams.dsv4_o_group_count > 0" },
        { "softmax routing", "dsv4", [](TinyModel & m) { m.gating_func = 1; }, 0,
          "DSpark DSV4 draft expects sqrtsoftplus MoE scoring" },
        { "a window of 0", "dsv41", key([](GgufBuilder & b) { b.set_u32("dflash.attention.sliding_window", 0); }), 0,
          "hparams.n_swa > 0" },
        { "a d2t map", "dsv4",
          [](TinyModel & m) {
              m.own_embd = m.with_output = true;
              m.n_d2t                    = 48;
          },
          0, "DFlash layer family 1 takes no d2t vocabulary map" },
    };
    for (const Case & c : cases) {
        TinyModel m = dsv4_draft({ c.name, c.variant, false, false });
        c.set(m);
        std::string errors;
        model_ptr   draft(load_logged(m, "keys.gguf", &errors));
        if (c.n_swa == 0) {
            EXPECT_EQ(draft, nullptr) << c.name;
            EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
            continue;
        }
        ASSERT_NE(draft, nullptr) << c.name << ": " << errors;
        const auto & d = static_cast<const rodiv_model_dflash &>(*draft);
        EXPECT_EQ(d.hparams.n_swa, c.n_swa) << c.name;
        for (uint32_t il = 0; il < d.hparams.n_layer(); ++il) {
            EXPECT_TRUE(d.hparams.is_swa(il)) << c.name;
            EXPECT_EQ(d.hparams.dsv4_compress_ratios[il], 0u) << c.name;
        }
        EXPECT_EQ(d.dsv4w.output_hc_fn != nullptr, std::string(c.variant) == "dsv4") << c.name;
    }
}

} // namespace test_models_dflash
