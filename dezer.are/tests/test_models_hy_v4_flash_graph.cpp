// The Hunyuan V4 flash graphs through the inference context against the
// numpy pass (tests/reference/lm_forward_hyf.py): the whole model with its
// in-model Engram table, with and without the tail group; a split at every
// layer boundary, whose stages read the table from mounted part files in
// either tier, equal to the whole model; hop rows of n_hc x n_embd floats;
// the fused hyper-connection mixes equal to the plain ones and recorded as
// fused nodes; the draft step of the NextN block against numpy and the
// refusal of an offset out of range; an empty layer range.
#include "models/hy-v4-flash-engram.h"
#include "models/hy-v4-flash.h"
#include "rodiv-batch-ext-ctx.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace test_models_hy_v4_flash_graph {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::decode_stage;
using rodiv_test::stage_ctx_params;

// Calls long enough to complete several key-pool groups of 4 and to slide
// the window of 3, with a single-token step between them.
const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25, 10 }, { 3 }, { 7, 2, 30, 11, 4 } };

// The n-gram ids the host sends for a call at positions pos..: per token
// the token and the two before it in the sequence, -1 where it has none.
std::vector<int32_t> ngram_ids(const std::vector<int> & seq, size_t pos, size_t n) {
    std::vector<int32_t> out;
    for (size_t i = pos; i < pos + n; ++i) {
        for (size_t k = 0; k < 3; ++k) {
            out.push_back(i >= k ? int32_t(seq[i - k]) : -1);
        }
    }
    return out;
}

// Every token of k_calls in order.
std::vector<int> all_tokens() {
    std::vector<int> out;
    for (const auto & c : k_calls) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

struct HyFlashGraph : rodiv_test::TinyModelRun {
    // The calls through stages [b_0, b_1), [b_1, b_2), ...: each stage's
    // hop rows are the next stage's input rows; every stage mounts parts
    // (in tier) and gets each call's n-gram ids before it runs. With nextn
    // the last stage keeps every token's NextN row, which nextn receives.
    Rows run_stages(const std::string & path, const std::vector<int> & bounds, const std::vector<std::string> & parts,
                    int tier, size_t * hop_width = nullptr, Rows * nextn = nullptr) {
        std::vector<model_ptr> models;
        std::vector<ctx_ptr>   ctxs;
        std::vector<const char *> paths;
        for (const std::string & p : parts) {
            paths.push_back(p.c_str());
        }
        for (size_t s = 0; s + 1 < bounds.size(); ++s) {
            const bool last = s + 2 == bounds.size();
            models.push_back(load(path, bounds[s], last ? 0 : bounds[s + 1], s == 0, last));
            EXPECT_NE(models.back(), nullptr) << s;
            if (!models.back()) {
                return {};
            }
            // as the stage library does: parts only for a model with Engram heads
            if (!paths.empty()) {
                EXPECT_EQ(rodiv_hy_v4_flash_engram_mount(models.back().get(), paths.data(), int(paths.size()), tier),
                          0)
                    << rodiv_hy_v4_flash_engram_error();
            }
            const char * refusal = rodiv_hy_v4_flash_engram_refusal(models.back().get());
            EXPECT_EQ(refusal, nullptr) << refusal;
            ctxs.emplace_back(rodiv_init_from_model(models.back().get(), stage_ctx_params(bounds[s], last ? 0 : bounds[s + 1], last)));
            EXPECT_NE(ctxs.back(), nullptr) << s;
            if (!ctxs.back()) {
                return {};
            }
            if (last && nextn) {
                rodiv_set_embeddings_nextn(ctxs.back().get(), true, false);
            }
        }
        const std::vector<int> seq = all_tokens();
        Rows                   got;
        rodiv_pos              pos = 0;
        for (const auto & call : k_calls) {
            const std::vector<int32_t> ids = ngram_ids(seq, size_t(pos), call.size());
            std::vector<int32_t>       seqs(call.size(), 0), poss;
            for (size_t i = 0; i < call.size(); ++i) {
                poss.push_back(int32_t(pos) + int32_t(i));
            }
            Rows rows;
            for (size_t s = 0; s < ctxs.size(); ++s) {
                if (rodiv_hy_v4_flash_engram_consumer(models[s].get())) {
                    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(models[s].get(), int(call.size()), seqs.data(),
                                                               poss.data(), ids.data()),
                              0);
                }
                rows = decode_stage(ctxs[s].get(), s == 0 ? call : std::vector<int>{}, s == 0 ? Rows{} : rows, pos);
                const char * err = rodiv_hy_v4_flash_engram_run_error(models[s].get());
                EXPECT_TRUE(err == nullptr || *err == 0) << err;
                if (s + 1 < ctxs.size() && hop_width && !rows.empty()) {
                    *hop_width = rows[0].size();
                }
            }
            for (size_t i = 0; nextn && i < call.size(); ++i) {
                const float * r = rodiv_get_embeddings_nextn_ith(ctxs.back().get(), int32_t(i));
                EXPECT_NE(r, nullptr) << i;
                if (r) {
                    nextn->emplace_back(r, r + rodiv_model_n_embd(models.back().get()));
                }
            }
            got.insert(got.end(), rows.begin(), rows.end());
            pos += rodiv_pos(call.size());
        }
        return got;
    }

    // The logits of k_calls through one context over the whole model.
    Rows run_whole(const std::string & path) {
        model_ptr model = load(path);
        EXPECT_NE(model, nullptr);
        if (!model) {
            return {};
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return {};
        }
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : k_calls) {
            Rows r = decode_stage(ctx.get(), call, {}, pos);
            got.insert(got.end(), r.begin(), r.end());
            pos += rodiv_pos(call.size());
        }
        return got;
    }
};

}  // namespace

// The whole model with its in-model table, with the tail group and without
// it, and over one stream (the mixes then weigh a single stream), against
// numpy.
TEST_F(HyFlashGraph, WholeModelEqualsNumpy) {
    struct Case {
        const char * name;
        bool         tail;
        int          n_hc;
    };
    for (const Case & c : { Case{ "with the tail group", true, 2 }, Case{ "without the tail group", false, 2 },
                            Case{ "one stream", true, 1 } }) {
        TinyModel m  = gguf_test_files::tiny_arch_row("hy_v4_flash");
        m.kpool_tail = c.tail;
        m.n_hc       = c.n_hc;
        const std::string path = write(m, std::string(c.name) + ".gguf");
        const Rows        got  = run_whole(path);
        RodivReference    ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(got, reference(ref), 1e-4, c.name);
    }
}

// The decisive split: stages reading the table from mounted parts, in
// files (tier 0) and in RAM (tier 1), split at every layer boundary, equal
// the whole model with its in-model table, handing n_hc x n_embd floats per
// token; a whole model without the table reads the parts like a stage.
TEST_F(HyFlashGraph, SplitsReadingPartsEqualTheWholeModel) {
    const TinyModel                m     = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const std::string              path  = write(m, "hyf.gguf");
    const std::vector<std::string> parts = gguf_test_files::write_tiny_hyf_parts(dir + "/hyf.", m);
    ASSERT_EQ(parts.size(), 8u);
    const Rows want = run_whole(path);
    ASSERT_FALSE(want.empty());
    for (int tier : { 0, 1 }) {
        for (const std::vector<int> & b : { std::vector<int>{ 0, 1, 4 }, std::vector<int>{ 0, 2, 4 },
                                            std::vector<int>{ 0, 3, 4 }, std::vector<int>{ 0, 1, 2, 3, 4 } }) {
            std::string what = "tier " + std::to_string(tier) + ", stages";
            for (int x : b) {
                what += " " + std::to_string(x);
            }
            size_t hop = 0;
            expect_rows_near(run_stages(path, b, parts, tier, &hop), want, 1e-5, what);
            EXPECT_EQ(hop, size_t(m.n_hc * m.n_embd)) << what;
        }
        TinyModel no_table    = m;
        no_table.engram_table = false;
        const std::string p2  = write(no_table, "hyf-parts.gguf");
        expect_rows_near(run_stages(p2, { 0, 4 }, parts, tier), want, 1e-5,
                         "whole model reading parts, tier " + std::to_string(tier));
    }
}

// A last stage that is not the first one has the hop (n_hc x n_embd) as its
// output width, yet its NextN rows stay the normed head input at n_embd:
// every token's row equals numpy's, with the split at each layer.
TEST_F(HyFlashGraph, LastStageNextNRowsStayAtTheHiddenWidth) {
    TinyModel m = gguf_test_files::tiny_arch_row("hy_v4_flash");
    m.engram_layers.clear();
    const std::string path = write(m, "hyf.gguf");
    RodivReference    ref;
    ref.model = path;
    ref.calls = k_calls;
    ref.head  = false;
    ref.norm  = true;
    const Rows want = reference(ref);
    ASSERT_FALSE(want.empty());
    for (int at : { 1, 2, 3 }) {
        Rows nextn;
        EXPECT_FALSE(run_stages(path, { 0, at, 4 }, {}, 0, nullptr, &nextn).empty()) << at;
        expect_rows_near(nextn, want, 1e-4, "NextN rows of the stage from layer " + std::to_string(at));
    }
}

// Embedding rows on that last stage: the model's output width is the hop
// while the stage's rows are the normed head input at n_embd, so a decode
// that keeps them is refused with the widths (instead of reading past the
// rows) and takes nothing into the memory; with embeddings off the same
// context turns the hop rows into numpy's logits.
TEST_F(HyFlashGraph, LastStageRefusesEmbeddingRowsNarrowerThanItsOutputWidth) {
    TinyModel m = gguf_test_files::tiny_arch_row("hy_v4_flash");
    m.engram_layers.clear();
    const std::string path  = write(m, "hyf.gguf");
    model_ptr         first = load(path, 0, 2, true, false);
    model_ptr         last  = load(path, 2, 0, false, true);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(rodiv_model_n_embd_out(last.get()), m.n_hc * m.n_embd);
    ctx_ptr c0(rodiv_init_from_model(first.get(), stage_ctx_params(0, 2, false)));
    ASSERT_NE(c0, nullptr);
    rodiv_context_params p = stage_ctx_params(2, 0, true);
    p.embeddings           = true;
    ctx_ptr c1(rodiv_init_from_model(last.get(), p));
    ASSERT_NE(c1, nullptr);
    const std::vector<int> & call = k_calls[0];
    const Rows               hop  = decode_stage(c0.get(), call, {}, 0);
    ASSERT_EQ(hop.size(), call.size());

    const int32_t n = int32_t(hop.size()), w = int32_t(hop[0].size());
    rodiv_batch   b = rodiv_batch_init(n, w, 1);
    for (int32_t i = 0; i < n; ++i) {
        std::copy(hop[size_t(i)].begin(), hop[size_t(i)].end(), b.embd + size_t(i) * size_t(w));
        b.pos[i]       = i;
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens = n;
    {
        rodiv_test::RodivLogCapture log;
        EXPECT_NE(rodiv_decode(c1.get(), b), 0);
        const std::string want = "process_ubatch: the graph's embedding rows hold " + std::to_string(n * m.n_embd) +
                                 " floats, short of " + std::to_string(n) + " outputs of the model's output width " +
                                 std::to_string(m.n_hc * m.n_embd) + "\n";
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(want), std::string::npos) << log.text(DADE_LOG_LEVEL_ERROR);
    }
    rodiv_batch_free(b);
    EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(c1.get()), 0), -1);

    rodiv_set_embeddings(c1.get(), false);
    RodivReference ref;
    ref.model = path;
    ref.calls = { call };
    expect_rows_near(decode_stage(c1.get(), {}, hop, 0), reference(ref), 1e-4, "logits after the refusal");
}

// The fused hyper-connection pre- and post-mix on equal them off (switched
// in the context's parameters), and each layer of the graph records its two
// pre-mixes and two post-mixes as fused nodes of kinds 2 and 4; the head is
// never fused. Both a whole model and a middle stage.
TEST_F(HyFlashGraph, FusedMixesEqualThePlainOnes) {
    const TinyModel                m     = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const std::string              path  = write(m, "hyf.gguf");
    const std::vector<std::string> parts = gguf_test_files::write_tiny_hyf_parts(dir + "/hyf.", m);
    std::vector<const char *>      paths;
    for (const std::string & p : parts) {
        paths.push_back(p.c_str());
    }
    struct Case {
        const char * name;
        int          start, end;
        bool         first, last;
    };
    for (const Case & c : { Case{ "whole model", 0, 0, true, true }, Case{ "middle stage", 1, 3, false, false } }) {
        model_ptr model = load(path, c.start, c.end, c.first, c.last);
        ASSERT_NE(model, nullptr) << c.name;
        ASSERT_EQ(rodiv_hy_v4_flash_engram_mount(model.get(), paths.data(), int(paths.size()), 0), 0);
        // the middle stage's input: rows of the hop's width
        Rows in;
        for (size_t t = 0; t < k_calls[0].size(); ++t) {
            std::vector<float> r(size_t(m.n_hc * m.n_embd));
            for (size_t i = 0; i < r.size(); ++i) {
                r[i] = float((i * 7 + t * 3) % 17) / 17.0f - 0.5f;
            }
            in.push_back(r);
        }
        std::map<bool, Rows> got;
        for (bool fused : { true, false }) {
            const std::string what = std::string(c.name) + (fused ? ", fused" : ", plain");
            ctx_ptr           ctx(rodiv_init_from_model(model.get(), stage_ctx_params(c.start, c.end, c.last)));
            ASSERT_NE(ctx, nullptr) << what;
            ctx->cparams.fused_dsv4_hc_pre  = fused;
            ctx->cparams.fused_dsv4_hc_post = fused;
            ctx->graph_reuse_disable        = true;
            if (rodiv_hy_v4_flash_engram_consumer(model.get())) {
                const std::vector<int32_t> ids = ngram_ids(k_calls[0], 0, k_calls[0].size());
                std::vector<int32_t>       seqs(k_calls[0].size(), 0), poss;
                for (size_t i = 0; i < k_calls[0].size(); ++i) {
                    poss.push_back(int32_t(i));
                }
                ASSERT_EQ(rodiv_hy_v4_flash_engram_set_ids(model.get(), int(poss.size()), seqs.data(), poss.data(),
                                                           ids.data()),
                          0);
            }
            got[fused] = decode_stage(ctx.get(), c.first ? k_calls[0] : std::vector<int>{}, c.first ? Rows{} : in, 0);
            const llm_graph_result * res = ctx->get_gf_res_prev();
            ASSERT_NE(res, nullptr) << what;
            std::map<int, int> kind2, kind4;  // by layer
            for (const llm_graph_fused_node & fn : res->fused_nodes) {
                EXPECT_GE(fn.il, 0) << what;
                if (fn.kind == 2 || fn.kind == 4) {
                    (fn.kind == 2 ? kind2 : kind4)[fn.il] += 1;
                }
            }
            const int lo = c.start, hi = c.end == 0 ? 4 : c.end;
            // no fused node outside the stage's layers
            EXPECT_EQ(kind2.size(), size_t(fused ? hi - lo : 0)) << what;
            EXPECT_EQ(kind4.size(), size_t(fused ? hi - lo : 0)) << what;
            for (int il = lo; il < hi; ++il) {
                EXPECT_EQ(kind2[il], fused ? 2 : 0) << what << " layer " << il;
                EXPECT_EQ(kind4[il], fused ? 2 : 0) << what << " layer " << il;
            }
        }
        expect_rows_near(got[true], got[false], 1e-5, std::string(c.name) + ": fused against plain");
    }
}

// A last stage whose range is empty (it holds only the head) turns the hop
// rows it is handed into the whole model's logits: with Engram layers (its
// stage input has no consumer and is left out) and without Engram heads
// (its full-table input has no cache context and uploads nothing).
TEST_F(HyFlashGraph, EmptyRangeStageHoldsOnlyTheHead) {
    for (bool engram : { true, false }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v4_flash");
        if (!engram) {
            m.engram_layers.clear();
        }
        const std::string              path  = write(m, engram ? "e.gguf" : "ne.gguf");
        const std::vector<std::string> parts = engram ? gguf_test_files::write_tiny_hyf_parts(dir + "/e.", m)
                                                      : std::vector<std::string>{};
        const Rows want = run_whole(path);
        ASSERT_FALSE(want.empty());
        expect_rows_near(run_stages(path, { 0, 4, 4 }, parts, 0), want, 1e-5,
                         engram ? "with Engram layers" : "without Engram heads");
    }
}

using rodiv_test::decode_draft;
using rodiv_test::decode_prompt;

// The draft step: the trunk keeps every token's NextN row ("h_nextn", all
// of them while the logits hold only the output row); drafted tokens fed
// with those rows give numpy's NextN block logits, the block's key pool and
// cache carrying over to a second micro-batch.
TEST_F(HyFlashGraph, DraftStepEqualsNumpy) {
    const std::vector<int> prompt = { 1, 5, 9, 13, 17, 21 };
    const std::vector<int> draft  = { 5, 9, 13, 17, 21, 25 };
    const TinyModel        m      = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const std::string      path   = write(m, "hyf.gguf");
    model_ptr              model  = load_nextn(path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->layers[4].nextn_eh_proj, nullptr);

    ctx_ptr trunk(rodiv_init_from_model(model.get(), stage_ctx_params()));
    ASSERT_NE(trunk, nullptr);
    rodiv_set_embeddings_nextn(trunk.get(), true, false);
    EXPECT_EQ(decode_prompt(trunk.get(), prompt), 0);
    EXPECT_EQ(rodiv_get_logits_ith(trunk.get(), 0), nullptr);
    EXPECT_NE(rodiv_get_logits_ith(trunk.get(), int32_t(prompt.size()) - 1), nullptr);
    Rows h;
    for (size_t i = 0; i < prompt.size(); ++i) {
        const float * r = rodiv_get_embeddings_nextn_ith(trunk.get(), int32_t(i));
        ASSERT_NE(r, nullptr) << i;
        h.emplace_back(r, r + m.n_embd);
    }
    // the rows are the normed head input numpy computes
    RodivReference normed;
    normed.model = path;
    normed.calls = { prompt };
    normed.head  = false;
    normed.norm  = true;
    expect_rows_near(h, reference(normed), 1e-4, "h_nextn");

    rodiv_context_params p = stage_ctx_params();
    p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
    ctx_ptr mtp(rodiv_init_from_model(model.get(), p));
    ASSERT_NE(mtp, nullptr);
    ASSERT_EQ(decode_draft(mtp.get(), { draft.begin(), draft.end() - 1 }, { h.begin(), h.end() - 1 }, 0), 0);
    Rows got = rodiv_test::output_rows(mtp.get(), draft.size() - 1);
    ASSERT_EQ(decode_draft(mtp.get(), { draft.back() }, { h.back() }, rodiv_pos(draft.size() - 1)), 0);
    const Rows more = rodiv_test::output_rows(mtp.get(), 1);
    got.insert(got.end(), more.begin(), more.end());

    RodivReference ref;
    ref.model      = path;
    ref.mtp_tokens = draft;
    ref.mtp_h      = h;
    expect_rows_near(got, reference(ref), 1e-4, "draft steps");

    // an offset past the drafter's layers fails the graph build with its
    // text, and the draft context decodes again once it is back in range
    mtp->cparams.nextn_layer_offset = 1;
    rodiv_test::RodivLogCapture log;
    EXPECT_NE(decode_draft(mtp.get(), { 3 }, { h[0] }, rodiv_pos(draft.size())), 0);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("nextn_layer_offset out of range [0, n_layer_nextn)"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
    mtp->cparams.nextn_layer_offset = 0;
    EXPECT_EQ(decode_draft(mtp.get(), { 3 }, { h[0] }, rodiv_pos(draft.size())), 0);
}

}  // namespace test_models_hy_v4_flash_graph
