// The Qwen4exp graphs through the inference context: a prompt decoded token
// by token equals one pass; stages split at every block boundary equal the
// whole model and hand on n_hc x n_embd floats per token; a first stage
// reading the PLE rows from mounted E4M3 parts equals the whole model with
// its in-model table; a mounted table takes precedence over the in-model
// one. The reference is the model itself run another way.
#include "models/qwen4exp-ple.h"
#include "models/qwen4exp.h"
#include "rodiv-batch.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace test_models_qwen4exp_graph {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::decode_stage;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::stage_ctx_params;

// Long enough to complete two pools of 8 and reach the second one's tail,
// with single-token steps between the calls; token 2 is the PLE's
// end-of-sequence token, so the n-grams after it start afresh.
const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 2, 21, 25, 10, 7 }, { 3 }, { 7, 2, 30, 11, 4, 6, 8, 12 },
                                                { 14 } };

struct Qwen4expGraph : rodiv_test::TinyModelRun {
    // The calls through stages [b_0, b_1), [b_1, b_2), ...; every stage
    // mounts parts when given; the hop width of the first stage goes to hop.
    Rows run_stages(const std::string & path, const std::vector<int> & bounds, const std::vector<std::string> & parts,
                    size_t * hop = nullptr, rodiv_context_params * base = nullptr) {
        std::vector<model_ptr>    models;
        std::vector<ctx_ptr>      ctxs;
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
            if (!paths.empty()) {
                EXPECT_EQ(rodiv_qwen4exp_set_ple_paths(models.back().get(), paths.data(), int(paths.size())), 0)
                    << rodiv_qwen4exp_ple_error();
            }
            EXPECT_FALSE(rodiv_qwen4exp_ple_unsourced(models.back().get())) << s;
            rodiv_context_params p = stage_ctx_params(bounds[s], last ? 0 : bounds[s + 1], last);
            if (base) {
                p.flash_attn_type = base->flash_attn_type;
            }
            ctxs.emplace_back(rodiv_init_from_model(models.back().get(), p));
            EXPECT_NE(ctxs.back(), nullptr) << s;
            if (!ctxs.back()) {
                return {};
            }
        }
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : k_calls) {
            Rows rows;
            for (size_t s = 0; s < ctxs.size(); ++s) {
                rows = decode_stage(ctxs[s].get(), s == 0 ? call : std::vector<int>{}, s == 0 ? Rows{} : rows, pos,
                                    true);
                if (s == 0 && s + 1 < ctxs.size() && hop && !rows.empty()) {
                    *hop = rows[0].size();
                }
            }
            got.insert(got.end(), rows.begin(), rows.end());
            pos += rodiv_pos(call.size());
        }
        return got;
    }

    // The logits of the calls through one context over the whole model,
    // each call in one batch or token by token.
    Rows run_whole(const std::string & path, bool stepwise = false, const std::vector<std::string> & parts = {}) {
        model_ptr model = load(path);
        EXPECT_NE(model, nullptr);
        if (!model) {
            return {};
        }
        std::vector<const char *> paths;
        for (const std::string & p : parts) {
            paths.push_back(p.c_str());
        }
        if (!paths.empty()) {
            EXPECT_EQ(rodiv_qwen4exp_set_ple_paths(model.get(), paths.data(), int(paths.size())), 0)
                << rodiv_qwen4exp_ple_error();
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
        EXPECT_NE(ctx, nullptr);
        if (!ctx) {
            return {};
        }
        Rows      got;
        rodiv_pos pos = 0;
        for (const auto & call : k_calls) {
            if (stepwise) {
                for (size_t i = 0; i < call.size(); ++i) {
                    Rows r = decode_stage(ctx.get(), { call[i] }, {}, pos + rodiv_pos(i));
                    got.insert(got.end(), r.begin(), r.end());
                }
            } else {
                Rows r = decode_stage(ctx.get(), call, {}, pos);
                got.insert(got.end(), r.begin(), r.end());
            }
            pos += rodiv_pos(call.size());
        }
        return got;
    }
};

} // namespace

// The whole model with its in-model table against numpy: the streams and
// their mixes, the delta-net and gated attention blocks, the PLE and the
// latent experts; with the fused and the plain top-k mask alike.
TEST_F(Qwen4expGraph, WholeModelEqualsNumpy) {
    const std::string path = write(gguf_test_files::tiny_arch_row("qwen4exp"), "q4x.gguf");
    RodivReference    ref;
    ref.model       = path;
    ref.calls       = k_calls;
    const Rows want = reference(ref);
    ASSERT_EQ(want.size(), 19u);
    expect_rows_near(run_whole(path), want, 1e-4, "whole model");
}

// One latent group: every expert reads the same latent and one up matrix
// lifts them all, against numpy.
TEST_F(Qwen4expGraph, OneLatentGroupEqualsNumpy) {
    TinyModel m    = gguf_test_files::tiny_arch_row("qwen4exp");
    m.n_lat_groups = 1;
    const std::string path = write(m, "g1.gguf");
    RodivReference    ref;
    ref.model = path;
    ref.calls = k_calls;
    expect_rows_near(run_whole(path), reference(ref), 1e-4, "one latent group");
}

// A budget of one pool (8 cells) makes the selection choose: the fused
// top-k mask node gives the plain mask's logits, and the choice matters
// (the logits differ from a budget that keeps every cell).
TEST_F(Qwen4expGraph, FusedSelectionMaskEqualsThePlainOne) {
    TinyModel m     = gguf_test_files::tiny_arch_row("qwen4exp");
    m.indexer_top_k = 8;
    const std::string path  = write(m, "narrow.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    Rows got[2];
    for (int fused = 0; fused < 2; ++fused) {
        ctx_ptr ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
        ASSERT_NE(ctx, nullptr);
        ctx->cparams.fused_top_k_mask = fused != 0;
        rodiv_pos pos                 = 0;
        for (const auto & call : k_calls) {
            Rows r = decode_stage(ctx.get(), call, {}, pos);
            got[fused].insert(got[fused].end(), r.begin(), r.end());
            pos += rodiv_pos(call.size());
        }
    }
    ASSERT_EQ(got[0].size(), 19u);
    expect_rows_near(got[1], got[0], 1e-6, "fused against plain");
    const Rows wide = run_whole(write(gguf_test_files::tiny_arch_row("qwen4exp"), "wide.gguf"));
    double     worst = 0.0;
    for (size_t r = 9; r < wide.size(); ++r) {
        for (size_t i = 0; i < wide[r].size(); ++i) {
            worst = std::max(worst, double(std::fabs(wide[r][i] - got[0][r][i])));
        }
    }
    EXPECT_GT(worst, 1e-3) << "the narrow budget selected every cell";
}

// One draft step of the NextN block against numpy, with the NextN rows
// kept masked and unmasked: the main context's final streams of the
// prompt's last token (n_hc x n_embd floats) and the next token.
TEST_F(Qwen4expGraph, DraftStepEqualsNumpy) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string path = write(m, "q4x.gguf");
    rodiv_model_params mp  = rodiv_test::cpu_model_params();
    mp.load_nextn          = true;
    model_ptr model(rodiv_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(model, nullptr);
    const size_t hop = size_t(m.n_hc * m.n_embd);
    for (bool masked : { false, true }) {
        ctx_ptr main(rodiv_init_from_model(model.get(), stage_ctx_params()));
        ASSERT_NE(main, nullptr);
        rodiv_set_embeddings_nextn(main.get(), true, masked);
        decode_stage(main.get(), k_calls[0], {}, 0);
        const float * hrow = rodiv_get_embeddings_nextn_ith(main.get(), int32_t(k_calls[0].size()) - 1);
        ASSERT_NE(hrow, nullptr);
        const std::vector<float> h(hrow, hrow + hop);

        rodiv_context_params p = stage_ctx_params();
        p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
        ctx_ptr draft(rodiv_init_from_model(model.get(), p));
        ASSERT_NE(draft, nullptr);
        rodiv_set_embeddings_nextn(draft.get(), true, masked);
        const int         tok = 3;
        const rodiv_pos   pos = rodiv_pos(k_calls[0].size());
        rodiv_batch_ext * b   = rodiv_batch_ext_init(draft.get());
        const int32_t     i   = rodiv_batch_ext_add_token(b, 0, tok);
        const rodiv_pos   planes[4] = { pos, pos, pos, 0 };
        EXPECT_TRUE(rodiv_batch_ext_set_pos(b, i, planes));
        EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, i, rodiv_embd{ h.data(), 1, h.size() }));
        EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, i, true));
        ASSERT_EQ(rodiv_process(draft.get(), 1, b), 0);
        rodiv_batch_ext_free(b);
        const float * logits = rodiv_get_logits_ith(draft.get(), 0);
        ASSERT_NE(logits, nullptr);
        const float * next = rodiv_get_embeddings_nextn_ith(draft.get(), 0);
        EXPECT_NE(next, nullptr);

        RodivReference ref;
        ref.model      = path;
        ref.mtp_tokens = { tok };
        ref.mtp_h      = { h };
        ref.mtp_pos    = int(pos);
        expect_rows_near({ std::vector<float>(logits, logits + m.vocab_size()) }, reference(ref), 1e-4,
                         masked ? "masked" : "unmasked");
    }
}

// Token by token equals one pass per call: the recurrences, the pools and
// the PLE convolution state carried between micro-batches. One token and
// nine take different routes of the f32 matrix product, whose sums differ
// in order (block 0's first product, on the very same rows, by 7e-8); the
// difference grows evenly over the eight blocks, to about 1e-5 of a row's
// largest logit with the PLE block and 1e-6 without it (the PLE nodes add
// nothing beyond what their inputs bring; the convolution state is f32).
// That row keeps a tolerance of 5e-5; a lost or misplaced state moves the
// logits by tenths.
TEST_F(Qwen4expGraph, StepwiseEqualsBatch) {
    struct Case {
        const char * name;
        bool         ple;
        double       tol;
    };
    for (const Case & c : { Case{ "without the PLE block", false, 1e-5 }, Case{ "with the PLE block", true, 5e-5 } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen4exp");
        if (!c.ple) {
            m.engram_layers.clear();
        }
        const std::string path  = write(m, std::string(c.name) + ".gguf");
        const Rows        batch = run_whole(path);
        ASSERT_EQ(batch.size(), 19u) << c.name;
        for (const auto & r : batch) {
            for (float v : r) {
                ASSERT_TRUE(std::isfinite(v)) << c.name;
            }
        }
        expect_rows_near(run_whole(path, true), batch, c.tol, c.name);
    }
}

// The decisive split: stages split at every block boundary, each mounting
// the E4M3 parts, equal the whole model with its in-model table, handing
// n_hc x n_embd floats per token; a first stage ending at block 1 holds no
// PLE block yet applies block 1's PLE to the streams it hands on.
TEST_F(Qwen4expGraph, SplitsMountingPartsEqualTheWholeModel) {
    const TinyModel                m     = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string              path  = write(m, "q4x.gguf");
    const std::vector<std::string> parts = gguf_test_files::write_tiny_q4x_parts(dir + "/q4x.", m, false);
    ASSERT_EQ(parts.size(), 2u);
    const Rows want = run_whole(path);
    ASSERT_FALSE(want.empty());
    for (int at = 1; at < m.n_layer; ++at) {
        size_t hop = 0;
        expect_rows_near(run_stages(path, { 0, at, m.n_layer }, parts, &hop), want, 1e-5,
                         "split at block " + std::to_string(at));
        EXPECT_EQ(hop, size_t(m.n_hc * m.n_embd)) << at;
    }
    expect_rows_near(run_stages(path, { 0, 1, 2, 5, m.n_layer }, parts), want, 1e-5, "four stages");
}

// A mounted table is read instead of the in-model one: parts of other
// values change the logits, the same values do not.
TEST_F(Qwen4expGraph, MountedTableTakesPrecedence) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string path = write(m, "q4x.gguf");
    const Rows        want = run_whole(path);
    ASSERT_FALSE(want.empty());
    expect_rows_near(run_whole(path, false, gguf_test_files::write_tiny_q4x_parts(dir + "/same.", m, false)), want,
                     1e-5, "the same rows mounted");
    // IQ4_NL parts hold other (quantised) values
    const Rows other = run_whole(path, false, gguf_test_files::write_tiny_q4x_parts(dir + "/iq4.", m, true));
    ASSERT_EQ(other.size(), want.size());
    double worst = 0.0;
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t i = 0; i < want[r].size(); ++i) {
            worst = std::max(worst, double(std::fabs(other[r][i] - want[r][i])));
        }
    }
    EXPECT_GT(worst, 1e-4) << "the IQ4_NL mount was not read";
}

} // namespace test_models_qwen4exp_graph

namespace test_models_qwen4exp_graph {

// An embedding row hashes as the image token: after the same tokens, the
// token table's row of the image token given as an embedding row equals
// that token (the PLE rows of its n-grams alike), while with no image token
// set (the end-of-sequence token stands in) the same row reads other PLE
// rows and moves the logits.
TEST_F(Qwen4expGraph, EmbeddingRowsHashAsTheImageToken) {
    const int                prompt_tok[] = { 1, 5, 9 };
    const std::vector<int>   prompt(std::begin(prompt_tok), std::end(prompt_tok));
    constexpr int            image = 7;
    struct Case {
        const char * name;
        bool         set_image;
    };
    for (const Case & c : { Case{ "image token 7", true }, Case{ "no image token", false } }) {
        TinyModel m = gguf_test_files::tiny_arch_row("qwen4exp");
        if (c.set_image) {
            m.extra_kv = [](gguf_test_files::GgufBuilder & b) { b.set_u32("qwen4exp.ple.image_token_id", image); };
        }
        const std::string path = write(m, std::string(c.name) + ".gguf");
        // the token table's row of the image token, as the file holds it
        // (f32), in an input row as wide as the stage rows (n_hc x n_embd;
        // a first stage reads the first n_embd values)
        std::vector<float> row(size_t(m.n_hc * m.n_embd), 0.0f);
        {
            gguf_init_params gp{};
            gp.no_alloc      = true;
            gguf_context * g = gguf_init_from_file(path.c_str(), gp);
            ASSERT_NE(g, nullptr);
            const int64_t id = gguf_find_tensor(g, "token_embd.weight");
            ASSERT_GE(id, 0);
            ASSERT_EQ(gguf_get_tensor_type(g, id), DADE_TYPE_F32);
            const size_t at = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id) +
                              size_t(image) * size_t(m.n_embd) * sizeof(float);
            gguf_free(g);
            FILE * f = fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseek(f, long(at), SEEK_SET), 0);
            ASSERT_EQ(fread(row.data(), sizeof(float), size_t(m.n_embd), f), size_t(m.n_embd));
            fclose(f);
        }
        model_ptr model = load(path);
        ASSERT_NE(model, nullptr);
        ctx_ptr as_token(rodiv_init_from_model(model.get(), stage_ctx_params()));
        ctx_ptr as_row(rodiv_init_from_model(model.get(), stage_ctx_params()));
        ASSERT_TRUE(as_token && as_row);
        decode_stage(as_token.get(), prompt, {}, 0);
        decode_stage(as_row.get(), prompt, {}, 0);
        const Rows want = decode_stage(as_token.get(), { image }, {}, 3);
        // (an embedding row carries the four planes of the multi-section
        // rotation; a text token's are its position thrice and 0)
        const Rows got  = decode_stage(as_row.get(), {}, { row }, 3, true);
        ASSERT_EQ(got.size(), 1u);
        if (c.set_image) {
            expect_rows_near(got, want, 1e-6, c.name);
        } else {
            double d = 0;
            for (size_t i = 0; i < want[0].size(); ++i) {
                d = std::max(d, double(std::fabs(got[0][i] - want[0][i])));
            }
            EXPECT_GT(d, 1e-3) << c.name;
        }
    }
}

} // namespace test_models_qwen4exp_graph

namespace test_models_qwen4exp_graph {

namespace {

// The logits of one draft step of model's NextN block: token tok at pos
// after the final streams h.
// (the draft context takes the default range, as the stage library's
// drafter does)
std::vector<float> draft_step(rodiv_model * model, int tok, rodiv_pos pos, const std::vector<float> & h,
                              rodiv_stage_layer_range range = { 0, 0 }) {
    rodiv_context_params p = stage_ctx_params(range.il_start, range.il_end);
    p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
    ctx_ptr draft(rodiv_init_from_model(model, p));
    EXPECT_NE(draft, nullptr);
    if (!draft) {
        return {};
    }
    rodiv_batch_ext * b         = rodiv_batch_ext_init(draft.get());
    const int32_t     i         = rodiv_batch_ext_add_token(b, 0, tok);
    const rodiv_pos   planes[4] = { pos, pos, pos, 0 };
    EXPECT_TRUE(rodiv_batch_ext_set_pos(b, i, planes));
    EXPECT_TRUE(rodiv_batch_ext_set_embd_state(b, i, rodiv_embd{ h.data(), 1, h.size() }));
    EXPECT_TRUE(rodiv_batch_ext_set_output_logits(b, i, true));
    EXPECT_EQ(rodiv_process(draft.get(), 1, b), 0);
    rodiv_batch_ext_free(b);
    const float * logits = rodiv_get_logits_ith(draft.get(), 0);
    EXPECT_NE(logits, nullptr);
    return logits ? std::vector<float>(logits, logits + rodiv_vocab_n_tokens(rodiv_model_get_vocab(model)))
                  : std::vector<float>{};
}

// The stage [4, end) of the file at path, with its NextN block.
model_ptr load_last_stage(const std::string & path) {
    rodiv_model_params lp = rodiv_test::cpu_model_params();
    lp.layer_start        = 4;
    lp.is_first_stage     = false;
    lp.is_last_stage      = true;
    lp.load_nextn         = true;
    return model_ptr(rodiv_model_load_from_file(path.c_str(), lp));
}

} // namespace

// A last stage that is not first drafts with its own token table: stages
// [0, 4) (reading E4M3 parts) and [4, 8), the second loading the NextN
// block, keep the final
// streams of the prompt's last token as the whole model does, and a draft
// step on the second stage's model equals the whole model's.
TEST_F(Qwen4expGraph, LastStageDraftsWithItsOwnTokenTable) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string path = write(m, "q4x.gguf");
    rodiv_model_params wp  = rodiv_test::cpu_model_params();
    wp.load_nextn          = true;
    model_ptr whole(rodiv_model_load_from_file(path.c_str(), wp));
    model_ptr first = load(path, 0, 4, true, false);
    model_ptr last = load_last_stage(path);
    ASSERT_TRUE(whole && first && last);
    // a split stage reads the PLE rows from parts
    const std::vector<std::string> parts = gguf_test_files::write_tiny_q4x_parts(dir + "/q4x.", m, false);
    ASSERT_EQ(parts.size(), 2u);
    const char * paths[] = { parts[0].c_str(), parts[1].c_str() };
    ASSERT_EQ(rodiv_qwen4exp_set_ple_paths(first.get(), paths, 2), 0) << rodiv_qwen4exp_ple_error();

    const size_t hop = size_t(m.n_hc * m.n_embd);
    const int    n   = int(k_calls[0].size());
    ctx_ptr      a(rodiv_init_from_model(first.get(), stage_ctx_params(0, 4, false)));
    ctx_ptr      b(rodiv_init_from_model(last.get(), stage_ctx_params(4, 0, true)));
    ctx_ptr      w(rodiv_init_from_model(whole.get(), stage_ctx_params()));
    ASSERT_TRUE(a && b && w);
    rodiv_set_embeddings_nextn(b.get(), true, false);
    rodiv_set_embeddings_nextn(w.get(), true, false);
    const Rows hidden = decode_stage(a.get(), k_calls[0], {}, 0, true);
    decode_stage(b.get(), {}, hidden, 0, true);
    decode_stage(w.get(), k_calls[0], {}, 0);
    const float * hs = rodiv_get_embeddings_nextn_ith(b.get(), n - 1);
    const float * hw = rodiv_get_embeddings_nextn_ith(w.get(), n - 1);
    ASSERT_NE(hs, nullptr) << "split";
    ASSERT_NE(hw, nullptr) << "whole";
    const std::vector<float> h_split(hs, hs + hop), h_whole(hw, hw + hop);
    expect_rows_near({ h_split }, { h_whole }, 1e-5, "final streams");

    const std::vector<float> want = draft_step(whole.get(), 3, rodiv_pos(n), h_whole);
    const std::vector<float> got  = draft_step(last.get(), 3, rodiv_pos(n), h_whole);
    ASSERT_EQ(got.size(), size_t(m.vocab_size()));
    expect_rows_near({ got }, { want }, 1e-6, "draft step on the last stage");
}

// An MTP context over a last stage keeps its cache for the NextN layers
// through the stage test: a range that leaves them out is refused with their
// layers and the range named, and one that includes them drafts as the
// default range does.
TEST_F(Qwen4expGraph, LastStageMtpContextNeedsItsNextNLayersInRange) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("qwen4exp");
    const std::string path = write(m, "q4x.gguf");
    model_ptr last = load_last_stage(path);
    ASSERT_NE(last, nullptr);
    const int n_layer = int(last->hparams.n_layer());

    for (const rodiv_stage_layer_range range : { rodiv_stage_layer_range{ 4, 0 },
                                                 rodiv_stage_layer_range{ 4, n_layer } }) {
        rodiv_context_params p = stage_ctx_params(range.il_start, range.il_end);
        p.ctx_type             = RODIV_CONTEXT_TYPE_MTP;
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(rodiv_init_from_model(last.get(), p), nullptr) << range.il_end;
        const std::string want = format("rodiv_init_from_model: failed to initialize the context: create_memory: an MTP "
                                        "context runs the NextN layers [%d, %d), which the stage range [4, %d) leaves "
                                        "out (give the MTP context no stage range, or one that includes them)",
                                        n_layer, n_layer + 1, range.il_end);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(want), std::string::npos) << log.text(DADE_LOG_LEVEL_ERROR);
    }

    std::vector<float> h(size_t(m.n_hc * m.n_embd));
    for (size_t i = 0; i < h.size(); ++i) {
        h[i] = 0.05f * float(int(i % 17) - 8);
    }
    const std::vector<float> want = draft_step(last.get(), 3, 5, h);
    const std::vector<float> got  = draft_step(last.get(), 3, 5, h, { 4, n_layer + 1 });
    ASSERT_EQ(got.size(), size_t(m.vocab_size()));
    expect_rows_near({ got }, { want }, 1e-6, "draft step with the NextN layer in range");
}

} // namespace test_models_qwen4exp_graph
