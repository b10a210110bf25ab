// The Hunyuan V4 class: a split at every layer boundary (two and three
// stages handing hop rows through the inference context) equals the whole
// model, and a first stage's hop rows are numpy's streams in stream order
// (tests/reference/lm_forward_hy.py); the hop tail codec on a table of key
// positions, computed by its graph pieces; one stream; the load refusals
// with their texts and the stage log line; the tail's decoded selection
// and its zeros between stages.
#include "models/hy-v4.h"
#include "gguf.h"
#include "rodiv-context.h"
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace test_models_hy_v4 {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using rodiv_test::decode_stage;
using rodiv_test::stage_ctx_params;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 } };

struct HyV4 : rodiv_test::TinyModelRun {
    Rows run_stages(const std::string & path, const std::vector<int> & bounds, size_t * hop_width = nullptr) {
        return TinyModelRun::run_stages(path, bounds, k_calls, hop_width);
    }
};

// With the indexer (owners 0 and 2, top-k 4) and without it, every split
// equals the whole model, which equals numpy; the hop row is the streams
// plus 2 x top_k floats.
TEST_F(HyV4, SplitAtEveryBoundaryEqualsTheWholeModel) {
    for (int top_k : { 4, 0 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v4");
        if (top_k == 0) {
            m.indexer_n_head = m.indexer_head_size = m.indexer_top_k = 0;
            m.indexer_types.clear();
        }
        const std::string path = write(m, "hy" + std::to_string(top_k) + ".gguf");
        {
            // indexer tensors on the owning layers only; the sparse-attention
            // cache pair with the indexer, the unified key-only cache without
            model_ptr model = load(path);
            ASSERT_NE(model, nullptr);
            for (int il = 0; il < 4; ++il) {
                EXPECT_EQ(model->layers[size_t(il)].indexer_attn_q_b != nullptr, top_k != 0 && il % 2 == 0) << il;
            }
            ctx_ptr ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
            ASSERT_NE(ctx, nullptr);
            rodiv_memory_i * mem = rodiv_get_memory(ctx.get());
            EXPECT_EQ(dynamic_cast<rodiv_kv_cache_dsa *>(mem) != nullptr, top_k != 0) << top_k;
            EXPECT_EQ(dynamic_cast<rodiv_kv_cache *>(mem) != nullptr, top_k == 0) << top_k;
        }
        const Rows        want = run_stages(path, { 0, 4 });
        RodivReference    ref;
        ref.model = path;
        ref.calls = k_calls;
        expect_rows_near(want, reference(ref), 1e-4, "whole against numpy, top-k " + std::to_string(top_k));
        for (const std::vector<int> & b : { std::vector<int>{ 0, 1, 4 }, std::vector<int>{ 0, 2, 4 },
                                            std::vector<int>{ 0, 3, 4 }, std::vector<int>{ 0, 1, 3, 4 },
                                            std::vector<int>{ 0, 1, 2, 3, 4 } }) {
            std::string what = "top-k " + std::to_string(top_k) + ", stages";
            for (int x : b) {
                what += " " + std::to_string(x);
            }
            size_t hop = 0;
            expect_rows_near(run_stages(path, b, &hop), want, 1e-5, what);
            EXPECT_EQ(hop, size_t(m.n_hc * m.n_embd + 2 * top_k)) << what;
        }
    }
}

// A first stage's hop rows begin with the streams after its layers, stream
// after stream, as numpy computes them; one stream is the plain hidden row.
TEST_F(HyV4, HopRowsAreTheStreamsInOrder) {
    for (int hc : { 2, 1 }) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v4");
        m.n_hc      = hc;
        const std::string path  = write(m, "hc" + std::to_string(hc) + ".gguf");
        model_ptr         first = load(path, 0, 2, true, false);
        ASSERT_NE(first, nullptr) << hc;
        const size_t S = size_t(hc * m.n_embd);
        EXPECT_EQ(rodiv_model_n_embd_out(first.get()), int32_t(S) + 2 * m.indexer_top_k) << hc;
        ctx_ptr ctx(rodiv_init_from_model(first.get(), stage_ctx_params(0, 2, false)));
        ASSERT_NE(ctx, nullptr) << hc;
        Rows got = decode_stage(ctx.get(), k_calls[0], {}, 0);
        for (auto & r : got) {
            r.resize(S);
        }
        RodivReference ref;
        ref.model       = path;
        ref.calls       = { k_calls[0] };
        ref.layer_start = 0;
        ref.layer_end   = 2;
        ref.head        = false;
        expect_rows_near(got, reference(ref), 1e-4, "streams, hc " + std::to_string(hc));
        if (hc == 1) {
            model_ptr whole = load(path);
            ASSERT_NE(whole, nullptr);
            ctx_ptr        cw(rodiv_init_from_model(whole.get(), stage_ctx_params()));
            RodivReference r2;
            r2.model = path;
            r2.calls = { k_calls[0] };
            expect_rows_near(decode_stage(cw.get(), k_calls[0], {}, 0), reference(r2), 1e-4, "one stream, logits");
        }
    }
}

// The tail is zeros when the next layer owns an indexer or the stage holds
// the model's last layer, the encoded selection otherwise; a stage starting
// at a sharing layer attends exactly the decoded selection (a changed tail
// changes its logits), one starting at an owning layer ignores the tail.
TEST_F(HyV4, TheTailCarriesTheSelectionBetweenStages) {
    const TinyModel   m    = gguf_test_files::tiny_arch_row("hy_v4");
    const std::string path = write(m, "tail.gguf");
    const size_t      S = size_t(m.n_hc * m.n_embd), K = size_t(m.indexer_top_k);
    auto tails_of = [&](int end) {
        model_ptr st = load(path, 0, end, true, false);
        EXPECT_NE(st, nullptr);
        ctx_ptr c(rodiv_init_from_model(st.get(), stage_ctx_params(0, end, false)));
        return decode_stage(c.get(), k_calls[0], {}, 0);
    };
    for (int end : { 2, 4 }) {
        for (const auto & r : tails_of(end)) {
            for (size_t j = S; j < S + 2 * K; ++j) {
                EXPECT_EQ(r[j], 0.0f) << "end " << end << " entry " << j;
            }
        }
    }
    // after layer 0 (layer 1 shares): the selection of each token among the
    // cells it sees, four of them from the fourth token on
    const Rows hop1 = tails_of(1);
    for (size_t t = 3; t < hop1.size(); ++t) {
        for (size_t j = 0; j < K; ++j) {
            const float p = 1024.0f * hop1[t][S + j] + hop1[t][S + K + j];
            EXPECT_GE(p, 0.0f) << t;
            EXPECT_LE(p, float(t)) << t;
        }
    }
    for (int start : { 1, 2 }) {
        model_ptr first = load(path, 0, start, true, false);
        model_ptr rest  = load(path, start, 0, false, true);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(rest, nullptr);
        ctx_ptr c1(rodiv_init_from_model(first.get(), stage_ctx_params(0, start, false)));
        Rows    hop = decode_stage(c1.get(), k_calls[0], {}, 0);
        Rows    changed = hop;
        for (size_t t = 0; t < changed.size(); ++t) {
            for (size_t j = 0; j < K; ++j) {
                changed[t][S + j]     = 0.0f;
                changed[t][S + K + j] = float(t);  // each token sees itself alone
            }
        }
        ctx_ptr a(rodiv_init_from_model(rest.get(), stage_ctx_params(start, 0, true)));
        ctx_ptr b(rodiv_init_from_model(rest.get(), stage_ctx_params(start, 0, true)));
        const Rows as_sent = decode_stage(a.get(), {}, hop, 0);
        const Rows as_changed = decode_stage(b.get(), {}, changed, 0);
        double diff = 0;
        for (size_t t = 0; t < as_sent.size(); ++t) {
            for (size_t v = 0; v < as_sent[t].size(); ++v) {
                diff = std::max(diff, double(std::fabs(as_sent[t][v] - as_changed[t][v])));
            }
        }
        if (start == 2) {
            EXPECT_EQ(diff, 0.0) << "an owning layer ignores the tail";
        } else {
            EXPECT_GT(diff, 1e-3) << "a sharing layer attends the tail's selection";
        }
    }
}

// With multi-section RoPE the model equals numpy (every plane at the token's
// place); the fourth position plane is not read, the first taking its
// place, while a changed second plane changes the logits.
TEST_F(HyV4, MultiSectionRopeAndTheFourthPlane) {
    TinyModel m     = gguf_test_files::tiny_arch_row("hy_v4");
    m.rope_sections = { 3, 3, 1, 1 };  // the fourth section turns one pair
    const std::string path  = write(m, "mrope.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(rodiv_model_rope_type(model.get()), RODIV_ROPE_TYPE_IMROPE);
    // input rows (a token entry carries one position for all planes)
    const int32_t W = rodiv_model_n_embd_inp(model.get());
    auto run_planes = [&](int plane, int delta) {
        ctx_ptr       ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
        const int32_t n = 7;
        rodiv_batch   b = rodiv_batch_init(n, W, 1);
        for (int32_t i = 0; i < n * W; ++i) {
            b.embd[i] = 0.02f * float((i * 7) % 13) - 0.1f;
        }
        std::vector<rodiv_pos> pos4(size_t(n) * 4, 0);
        for (int32_t i = 0; i < n; ++i) {
            for (int p = 0; p < 4; ++p) {
                pos4[size_t(p * n + i)] = p < 3 ? i : 0;
            }
            pos4[size_t(plane * n + i)] += delta * i;  // a shift of all alike would cancel in q . k
            b.pos[i]       = i;
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = 0;
            b.logits[i]    = 1;
        }
        b.n_tokens       = n;
        rodiv_pos * own  = b.pos;
        b.pos            = pos4.data();
        EXPECT_EQ(rodiv_decode(ctx.get(), b), 0);
        b.pos = own;
        rodiv_batch_free(b);
        Rows         out;
        const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(model.get())));
        for (int32_t i = 0; i < n; ++i) {
            const float * r = rodiv_get_logits_ith(ctx.get(), i);
            out.emplace_back(r, r + V);
        }
        return out;
    };
    {
        ctx_ptr        ctx(rodiv_init_from_model(model.get(), stage_ctx_params()));
        RodivReference ref;
        ref.model = path;
        ref.calls = { k_calls[0] };
        expect_rows_near(decode_stage(ctx.get(), k_calls[0], {}, 0), reference(ref), 1e-4, "multi-section rope against numpy");
    }
    const Rows base = run_planes(3, 0);
    expect_rows_near(run_planes(3, 37), base, 0.0, "a changed fourth plane");
    const Rows moved = run_planes(1, 5);
    double     diff  = 0;
    for (size_t t = 1; t < moved.size(); ++t) {
        for (size_t v = 0; v < moved[t].size(); ++v) {
            diff = std::max(diff, double(std::fabs(moved[t][v] - base[t][v])));
        }
    }
    EXPECT_GT(diff, 1e-3) << "a changed second plane";
}

// The codec's graph pieces on the CPU: positions to the tail and back.
struct Codec {
    static std::vector<float> run(const std::vector<int32_t> & sel, int64_t F, int64_t T, int64_t top_k, int64_t g,
                                  int64_t n_pos, std::vector<int32_t> * decoded,
                                  const std::vector<float> * tail_in = nullptr) {
        dade_init_params ip = { 64 * 1024 * 1024, nullptr, false };
        dade_context *   ctx = dade_init(ip);
        dade_tensor *    s   = dade_new_tensor_2d(ctx, DADE_TYPE_I32, F, T);
        memcpy(s->data, sel.data(), sel.size() * sizeof(int32_t));
        dade_tensor * tail = hy_v4_tail_encode(ctx, s, top_k);
        dade_tensor * in   = tail;
        if (tail_in) {
            in = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2 * top_k, T);
            memcpy(in->data, tail_in->data(), tail_in->size() * sizeof(float));
        }
        dade_tensor * dec = hy_v4_tail_decode(ctx, in, top_k, g, n_pos);
        dade_cgraph * gf  = dade_new_graph(ctx);
        dade_build_forward_expand(gf, tail);
        dade_build_forward_expand(gf, dec);
        dade_graph_compute_with_ctx(ctx, gf, 1);
        std::vector<float> out(size_t(2 * top_k * T));
        memcpy(out.data(), tail->data, out.size() * sizeof(float));
        decoded->assign(size_t(g * T), 0);
        memcpy(decoded->data(), dec->data, decoded->size() * sizeof(int32_t));
        dade_free(ctx);
        return out;
    }
};

TEST(HyV4Tail, PositionsRoundTripThroughTheTail) {
    struct Case {
        int32_t p;
        float   hi, lo;
    };
    const std::vector<Case> cases = { { 0, 0, 0 }, { 1, 0, 1 }, { 1023, 0, 1023 }, { 1024, 1, 0 },
                                      { 1025, 1, 1 }, { 1048575, 1023, 1023 } };
    std::vector<int32_t> sel;
    for (const Case & c : cases) {
        sel.push_back(c.p);
    }
    const int64_t        F = int64_t(cases.size()), top_k = F;
    std::vector<int32_t> dec;
    const std::vector<float> tail = Codec::run(sel, F, 1, top_k, F, 1 << 20, &dec);
    for (size_t j = 0; j < cases.size(); ++j) {
        EXPECT_EQ(tail[j], cases[j].hi) << cases[j].p;
        EXPECT_EQ(tail[size_t(top_k) + j], cases[j].lo) << cases[j].p;
        EXPECT_EQ(dec[j], cases[j].p) << cases[j].p;
    }
}

// A selection shorter than top_k is zero-padded in both parts; the decoder
// reads only the first g entries of each part, per token.
TEST(HyV4Tail, ShortSelectionsPadAndDecodeTheirEntriesOnly) {
    const std::vector<int32_t> sel = { 5, 2049, 7, 3000 };  // two tokens of two entries
    std::vector<int32_t>       dec;
    const std::vector<float>   tail = Codec::run(sel, 2, 2, 4, 2, 4096, &dec);
    const std::vector<float>   want = { 0, 2, 0, 0, 5, 1, 0, 0, 0, 2, 0, 0, 7, 952, 0, 0 };
    EXPECT_EQ(tail, want);
    EXPECT_EQ(dec, sel);
}

// Parts outside 0-1023 are clamped, fractions rounded, and the position
// clamped below the positions the mask has.
TEST(HyV4Tail, TheDecoderClampsItsParts) {
    struct Case {
        float   hi, lo;
        int64_t n_pos;
        int32_t want;
    };
    for (const Case & c : { Case{ -3, 5, 1 << 20, 5 }, Case{ 2000, 0, 1 << 21, 1023 * 1024 }, Case{ 0, 4000, 1 << 20, 1023 },
                            Case{ 1.4f, 2.6f, 1 << 20, 1027 }, Case{ 3, 3, 100, 99 }, Case{ 0, -7, 100, 0 } }) {
        std::vector<int32_t>     dec;
        const std::vector<float> in = { c.hi, c.lo };
        Codec::run({ 0 }, 1, 1, 1, 1, c.n_pos, &dec, &in);
        EXPECT_EQ(dec[0], c.want) << c.hi << " " << c.lo << " " << c.n_pos;
    }
}

// Refusals with their texts; a good file logs its hop.
TEST_F(HyV4, LoadRefusalsAndTheStageLine) {
    struct Case {
        const char *                       name;
        std::function<void(TinyModel &)>   edit;
        std::function<void(GgufBuilder &)> kv;
        const char *                       text;
    };
    const std::vector<Case> cases = {
        { "sections", nullptr,
          [](GgufBuilder & b) { b.set_arr_i32("hy_v4.rope.dimension_sections", { 3, 3, 1, 0 }); },
          "hy_v4: rope sections must sum to n_rot / 2" },
        { "negative section", nullptr,
          [](GgufBuilder & b) { b.set_arr_i32("hy_v4.rope.dimension_sections", { 4, 4, 2, -2 }); },
          "hy_v4: rope sections must sum to n_rot / 2" },
        { "no indexer heads", nullptr, [](GgufBuilder & b) { b.set_u32("hy_v4.attention.indexer.head_count", 0); },
          "hy_v4: bad indexer head count / key length" },
        { "indexer keys no wider than n_rot",
          [](TinyModel & m) { m.indexer_n_head = 2; m.indexer_head_size = 16; m.indexer_top_k = 4; m.indexer_types = { 1, 0, 1, 0 }; },
          nullptr, "hy_v4: bad indexer head count / key length" },
        { "layer 0 shares",
          [](TinyModel & m) { m.indexer_n_head = 2; m.indexer_head_size = 32; m.indexer_top_k = 4; m.indexer_types = { 0, 1, 1, 0 }; },
          nullptr, "hy_v4: layer 0 must own an indexer, nothing precedes it to share" },
        { "no experts", nullptr,
          [](GgufBuilder & b) {
              b.set_u32("hy_v4.expert_count", 0);
              b.set_u32("hy_v4.expert_used_count", 0);
          },
          "n_expert must be > 0" },
        { "gating 0", nullptr, [](GgufBuilder & b) { b.set_u32("hy_v4.expert_gating_func", 0); },
          "hy_v4: expert_gating_func 0 is not one the expert block accepts" },
        { "no latent sizes", nullptr,
          [](GgufBuilder & b) { b.set_u32("hy_v4.attention.value_length_mla", 0); },
          "hy_v4: the model must use latent attention" },
        { "n_rot at the key size",
          [](TinyModel & m) {
              m.indexer_n_head = m.indexer_head_size = m.indexer_top_k = 0;
              m.indexer_types.clear();
          },
          [](GgufBuilder & b) { b.set_u32("hy_v4.rope.dimension_count", 48); },
          "hy_v4: n_rot 48 must be below key_length_mla 48" },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v4");
        if (c.edit) {
            c.edit(m);
        }
        m.extra_kv = c.kv;
        const std::string path = write(m, "bad.gguf");
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(load(path), nullptr) << c.name;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(c.text), std::string::npos)
            << c.name << ": " << log.text(DADE_LOG_LEVEL_ERROR);
    }
    const std::string path = write(gguf_test_files::tiny_arch_row("hy_v4"), "good.gguf");
    rodiv_test::RodivLogCapture log;
    model_ptr model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_NE(log.text().find("load_arch_hparams: rodiv_hy_v4_stage: hop = 136 floats/token (hc 2 x n_embd 64 + 2 x "
                              "top_k 4)\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(model->type_name(), "?B");
    EXPECT_EQ(model->graph_nodes_per_tensor(), 32u);
}

}  // namespace

}  // namespace test_models_hy_v4
