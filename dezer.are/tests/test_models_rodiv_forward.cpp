// The ROdIV graph computed directly (graph-building context, a KV cache and
// the CPU backend, no inference context) against the independent numpy
// forward pass of tests/reference/rodiv_forward.py, which reads the same
// file through the Python GGUF reader. A 7-token prompt, then 5 single-token
// steps; every row of logits must agree within 1e-4 of the row's largest
// magnitude, with an F32 cache and with an F16 cache (the reference rounds
// keys and values to f16). Variants cover fused Q/K/V with biases, experts,
// the tied head, rope factors, 4 layers, a LoRA adapter, a control vector
// and a middle stage's hidden rows.
#include "models/rodiv.h"
#include "rodiv-graph-attn.h"
#include "rodiv-graph-context.h"
#include "rodiv-kv-cache.h"
#include "rodiv_reference.h"
#include "rodiv_test_batch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace test_models_rodiv_forward {

using gguf_test_files::RodivReference;
using gguf_test_files::TinyLora;
using gguf_test_files::TinyModel;

namespace {

using rodiv_test::expect_rows_near;
using rodiv_test::ModelFree;

const std::vector<std::vector<int>> k_calls = { { 1, 5, 9, 13, 17, 21, 25 }, { 3 }, { 7 }, { 11 }, { 2 }, { 30 } };

// Evaluates the calls through the model's graph, one micro-batch per call,
// and returns one row of the graph's result per token.
struct Runner {
    std::unique_ptr<rodiv_model, ModelFree> model;
    rodiv_cparams                           cparams;
    std::unique_ptr<rodiv_kv_cache>         kv;
    llm_graph_result                        res{ 16384 };
    dade_backend_t                          cpu     = nullptr;
    dade_gallocr_t                          galloc  = nullptr;
    const rodiv_adapter_loras *             loras   = nullptr;
    const rodiv_adapter_cvec *              cvec    = nullptr;
    int                                     n_build = 0;

    Runner(const std::string & path, dade_type kv_type, int il_start = 0, int il_end = 0, bool first = true,
           bool last = true) {
        cpu                  = dade_backend_cpu_init();
        rodiv_model_params p = rodiv_test::cpu_model_params();
        p.layer_start    = il_start;
        p.layer_end      = il_end;
        p.is_first_stage = first;
        p.is_last_stage  = last;
        model.reset(rodiv_model_load_from_file(path.c_str(), p));
        if (!model) {
            return;
        }
        cparams.n_ctx            = 256;
        cparams.n_ctx_seq        = 256;
        cparams.n_ctx_orig_yarn  = model->hparams.n_ctx_train;
        cparams.rope_freq_base   = model->hparams.rope_freq_base_train;
        cparams.rope_freq_scale  = 1.0f;
        cparams.yarn_ext_factor  = 0.0f;
        cparams.yarn_attn_factor = 1.0f;
        cparams.causal_attn      = true;
        cparams.flash_attn       = false;
        cparams.stage_layer_range = { il_start, il_end };
        cparams.is_last_stage     = last;
        const auto [s, e] = rodiv_stage_range(il_start, il_end, int(model->hparams.n_layer()));
        if (model->arch == LLM_ARCH_RODIV_EMBED) {
            return;  // attends within each batch, without a cache
        }
        kv = std::make_unique<rodiv_kv_cache>(
            *model, false, model->hparams, kv_type, kv_type, true, false, false, 256, 1, 0, RODIV_SWA_TYPE_NONE,
            nullptr, [s = s, e = e](int32_t il) { return s <= il && il < e; }, nullptr);
    }
    ~Runner() {
        if (galloc) {
            dade_gallocr_free(galloc);
        }
        if (cpu) {
            dade_backend_free(cpu);
        }
    }

    // rows of embd (when given) stand in for the tokens
    // last_only: only the last token of each call is an output
    std::vector<std::vector<float>> run(const std::vector<std::vector<int>> & calls,
                                        const std::vector<std::vector<float>> & embd = {}, bool last_only = false) {
        std::vector<std::vector<float>> out;
        rodiv_pos                       pos = 0;
        for (const auto & call : calls) {
            rodiv_test::UbatchBuilder b;
            for (int t : call) {
                b.add(pos++, { 0 }, embd.empty() ? t : -1);
            }
            rodiv_ubatch ub = b.build();
            std::fill(ub.data->output.begin(), ub.data->output.end(), last_only ? 0 : 1);
            ub.data->output.back() = 1;
            std::vector<float> rows;
            if (!embd.empty()) {
                for (size_t i = 0; i < call.size(); ++i) {
                    const auto & r = embd[size_t(pos) - call.size() + i];
                    rows.insert(rows.end(), r.begin(), r.end());
                }
                ub.data->embd = rows;
                ub.embd       = ub.data->embd.data();
            }
            std::unique_ptr<rodiv_kv_cache_context> mctx;
            if (kv) {
                auto slots = kv->prepare({ ub });
                EXPECT_FALSE(slots.empty());
                mctx = std::make_unique<rodiv_kv_cache_context>(kv.get(), slots, std::vector<rodiv_ubatch>{ ub });
                mctx->apply();
            }

            llm_graph_params p;
            p.model     = model.get();
            p.cparams   = cparams;
            p.ubatch    = ub;
            p.mctx      = mctx.get();
            p.res       = &res;
            p.loras     = loras;
            p.cvec      = cvec;
            p.n_outputs = last_only ? 1 : ub.n_tokens;
            p.cb        = rodiv_test::name_by_layer;
            res.reset();
            dade_cgraph * gf = model->build_graph(p);
            EXPECT_NE(gf, nullptr);
            if (!gf) {
                return {};
            }
            ++n_build;
            if (galloc) {
                dade_gallocr_free(galloc);
            }
            galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
            EXPECT_TRUE(dade_gallocr_alloc_graph(galloc, gf));
            res.set_inputs(&p.ubatch);
            EXPECT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS);
            dade_tensor * t = res.t_logits ? res.t_logits : res.t_embd;
            const int64_t w = t->ne[0];
            for (int64_t r = 0; r < t->ne[1]; ++r) {
                std::vector<float> row(static_cast<size_t>(w));
                dade_backend_tensor_get(t, row.data(), size_t(r) * t->nb[1], size_t(w) * sizeof(float));
                out.push_back(std::move(row));
            }
        }
        return out;
    }
};

struct Variant {
    const char *                     name;
    std::function<void(TinyModel &)> tweak;
};

const Variant k_variants[] = {
    { "plain", [](TinyModel &) {} },
    { "fused qkv with separate biases",
      [](TinyModel & m) {
          m.fused_qkv  = true;
          m.qkv_biases = "qkv";
          m.out_bias   = true;
      } },
    { "fused qkv with a fused bias, ffn biases",
      [](TinyModel & m) {
          m.fused_qkv      = true;
          m.qkv_fused_bias = true;
          m.ffn_bias       = true;
      } },
    { "experts",
      [](TinyModel & m) {
          m.n_expert      = 8;
          m.n_expert_used = 2;
      } },
    { "tied head", [](TinyModel & m) { m.with_output = false; } },
    { "rope factors", [](TinyModel & m) { m.rope_freqs = true; } },
    { "four layers", [](TinyModel & m) { m.n_layer = 4; } },
};

struct Forward : ::testing::Test {
    std::string dir;
    void SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    std::string write(TinyModel m) {
        m.weight_scale = 0.3f;
        const std::string path = dir + "/m.gguf";
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return path;
    }
    std::vector<std::vector<float>> reference(RodivReference r) {
        std::string err;
        auto        rows = r.run(dir, &err);
        EXPECT_FALSE(rows.empty()) << err;
        return rows;
    }
};

TEST_F(Forward, VariantsMatchTheNumpyPassWithBothCacheTypes) {
    for (const Variant & v : k_variants) {
        TinyModel m;
        v.tweak(m);
        const std::string path = write(m);
        for (dade_type kv_type : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = std::string(v.name) + (kv_type == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            Runner run(path, kv_type);
            ASSERT_NE(run.model, nullptr) << what;
            RodivReference ref;
            ref.model  = path;
            ref.calls  = k_calls;
            ref.kv_f16 = kv_type == DADE_TYPE_F16;
            expect_rows_near(run.run(k_calls), reference(ref), 1e-4, what);
        }
    }
}

// The reference must notice a wrong model: a cache kept in f32 by the
// reference differs from an f16 cache by more than the tolerance.
TEST_F(Forward, TheToleranceSeparatesTheCacheTypes) {
    const std::string path = write(TinyModel{});
    Runner            run(path, DADE_TYPE_F16);
    RodivReference    ref;
    ref.model          = path;
    ref.calls          = k_calls;
    const auto got     = run.run(k_calls);
    const auto want    = reference(ref);
    double     worst   = 0;
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t i = 0; i < want[r].size(); ++i) {
            worst = std::max(worst, std::fabs(double(got[r][i]) - double(want[r][i])));
        }
    }
    EXPECT_GT(worst, 1e-3);
}

TEST_F(Forward, LoraAddsTheScaledLowRankProduct) {
    TinyModel m;
    const std::string path = write(m);
    const std::string lora = dir + "/lora.gguf";
    TinyLora          l;  // rank 4 on attn_q and ffn_up, alpha 8
    ASSERT_TRUE(gguf_test_files::write_tiny_lora(lora, m, l));
    Runner run(path, DADE_TYPE_F32);
    ASSERT_NE(run.model, nullptr);
    rodiv_adapter_lora * a = rodiv_adapter_lora_init(run.model.get(), lora.c_str());
    ASSERT_NE(a, nullptr);
    rodiv_adapter_loras loras = { { a, 0.5f } };
    run.loras                 = &loras;
    RodivReference ref;
    ref.model      = path;
    ref.calls      = k_calls;
    ref.lora       = lora;
    ref.lora_scale = 0.5f;
    const auto want = reference(ref);
    expect_rows_near(run.run(k_calls), want, 1e-4, "lora");

    // without the adapter the logits differ clearly
    RodivReference plain;
    plain.model      = path;
    plain.calls      = k_calls;
    const auto base  = reference(plain);
    double     delta = 0;
    for (size_t i = 0; i < base[0].size(); ++i) {
        delta = std::max(delta, std::fabs(double(base[0][i]) - double(want[0][i])));
    }
    EXPECT_GT(delta, 1e-2);
}

TEST_F(Forward, ControlVectorAddsItsVectorsFromLayerOneOn) {
    TinyModel m;
    m.n_layer = 3;
    const std::string path = write(m);
    Runner run(path, DADE_TYPE_F32);
    ASSERT_NE(run.model, nullptr);
    std::vector<float> data(2 * 64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = 0.05f * float(int(i % 7) - 3);
    }
    rodiv_adapter_cvec cv;
    ASSERT_TRUE(cv.apply(*run.model, data.data(), data.size(), 64, 0, 2));
    run.cvec = &cv;
    RodivReference ref;
    ref.model      = path;
    ref.calls      = k_calls;
    ref.cvec       = data;
    ref.cvec_start = 0;
    ref.cvec_end   = 2;
    expect_rows_near(run.run(k_calls), reference(ref), 1e-4, "control vector");
}

// A stage that is neither first nor last: rows come in as embeddings and
// leave as the hidden state after its last layer.
TEST_F(Forward, MiddleStageHandsOnHiddenRows) {
    TinyModel m;
    m.n_layer = 4;
    const std::string path = write(m);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 12; ++i) {
        std::vector<float> r(64);
        for (int j = 0; j < 64; ++j) {
            r[size_t(j)] = std::sin(0.1f * float(i * 64 + j));
        }
        rows.push_back(r);
    }
    Runner run(path, DADE_TYPE_F32, 1, 3, false, false);
    ASSERT_NE(run.model, nullptr);
    EXPECT_EQ(run.model->tok_embd, nullptr);
    RodivReference ref;
    ref.model       = path;
    ref.calls       = k_calls;
    ref.embd        = rows;
    ref.layer_start = 1;
    ref.layer_end   = 3;
    ref.head        = false;
    expect_rows_near(run.run(k_calls, rows), reference(ref), 1e-4, "middle stage");
}

// Only the rows asked for leave the last layer, and every layer of the
// stage (and no other) records its input.
TEST_F(Forward, StageRowsAreTheOutputRowsAndLayerInputsAreRecorded) {
    TinyModel m;
    m.n_layer = 4;
    const std::string path = write(m);
    // a first stage that starts at layer 1: its rows come from the token table
    Runner run(path, DADE_TYPE_F32, 1, 3, true, false);
    ASSERT_NE(run.model, nullptr);
    const auto got = run.run(k_calls, {}, true);
    ASSERT_EQ(got.size(), k_calls.size());  // one row per call
    for (int il = 0; il < 4; ++il) {
        EXPECT_EQ(run.res.t_layer_inp[size_t(il)] != nullptr, il == 1 || il == 2) << il;
    }
    EXPECT_EQ(std::string(run.res.t_embd->name), "result_stage_hidden");

    // the reference runs layers 1 and 2 on the looked-up rows
    RodivReference mid;
    mid.model       = path;
    mid.calls       = k_calls;
    mid.layer_start = 1;
    mid.layer_end   = 3;
    mid.head        = false;
    for (const auto & call : k_calls) {
        for (int t : call) {
            std::vector<float> row(64);
            const auto         all = gguf_test_files::seeded_values("token_embd.weight", size_t(64 * 32));
            for (int j = 0; j < 64; ++j) {
                row[size_t(j)] = all[size_t(t * 64 + j)] * 0.3f;
            }
            mid.embd.push_back(row);
        }
    }
    const auto all_rows = reference(mid);
    std::vector<std::vector<float>> want;
    size_t                          at = 0;
    for (const auto & call : k_calls) {
        at += call.size();
        want.push_back(all_rows[at - 1]);
    }
    expect_rows_near(got, want, 1e-4, "first stage, last rows");
}

// A non-zero attention scale is used as given, a negative one too.
TEST_F(Forward, AttentionScaleIsUsedAsGiven) {
    const std::string path = write(TinyModel{});
    for (float scale : { 0.4f, -0.2f }) {
        Runner run(path, DADE_TYPE_F32);
        ASSERT_NE(run.model, nullptr);
        run.model->hparams.f_attention_scale = scale;
        RodivReference ref;
        ref.model      = path;
        ref.calls      = k_calls;
        ref.attn_scale = scale;
        expect_rows_near(run.run(k_calls), reference(ref), 1e-4, "scale " + std::to_string(scale));
    }
}

// The embedding form attends within the batch and stops at the final norm.
TEST_F(Forward, EmbeddingFormEndsAtTheNormedRows) {
    TinyModel m;
    m.arch = "rodiv-embed";
    const std::string path = write(m);
    Runner run(path, DADE_TYPE_F32);
    ASSERT_NE(run.model, nullptr);
    EXPECT_EQ(run.model->arch, LLM_ARCH_RODIV_EMBED);
    const std::vector<std::vector<int>> calls = { k_calls[0] };
    const auto got = run.run(calls);
    EXPECT_EQ(run.res.t_logits, nullptr);
    RodivReference ref;
    ref.model = path;
    ref.calls = calls;
    ref.head  = false;
    ref.norm  = true;
    expect_rows_near(got, reference(ref), 1e-4, "embedding form");
}

// Head sizes that break the graph's conditions fail that graph's build
// (naming the condition and the architecture's file) and leave the process
// running; a file that breaks them is refused at load.
TEST_F(Forward, HeadSizeChecksFailTheBuildNotTheProcess) {
    const std::string path = write(TinyModel{});
    struct Case {
        const char * cond;
        std::function<void(rodiv_hparams &)> spoil;
    };
    const Case cases[] = {
        { "n_embd_head == n_rot", [](rodiv_hparams & hp) { hp.n_rot = 8; } },
        { "n_embd_head == int64_t(hparams.n_embd_head_k)", [](rodiv_hparams & hp) { hp.n_embd_head_k = 8; } },
    };
    for (const Case & c : cases) {
        Runner run(path, DADE_TYPE_F32);
        ASSERT_NE(run.model, nullptr);
        const rodiv_hparams saved = run.model->hparams;
        c.spoil(run.model->hparams);
        llm_graph_params p;
        p.model   = run.model.get();
        p.cparams = run.cparams;
        rodiv_test::UbatchBuilder b;
        b.add(0, { 0 }, 1);
        p.ubatch    = b.build();
        p.res       = &run.res;
        p.n_outputs = 1;
        rodiv_test::RodivLogCapture log;
        EXPECT_EQ(run.model->build_graph(p), nullptr) << c.cond;
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(std::string("dezer.are/src/models/rodiv.cpp:")), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find(std::string("check failed: ") + c.cond), std::string::npos)
            << log.text(DADE_LOG_LEVEL_ERROR);
        // the same model decodes again once its sizes are sound
        run.model->hparams = saved;
        EXPECT_EQ(run.run({ { 1, 2 } }).size(), 2u) << c.cond;
    }

    // a file whose value heads are not its key heads fails its load
    TinyModel m;
    m.extra_kv = [](gguf_test_files::GgufBuilder & gb) { gb.set_u32("rodiv.attention.value_length", 8); };
    const std::string bad = write(m);
    rodiv_test::RodivLogCapture log;
    rodiv_model_params mp = rodiv_test::cpu_model_params();
    EXPECT_EQ(rodiv_model_load_from_file(bad.c_str(), mp), nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("dezer.are/src/models/rodiv.cpp:"), std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("check failed: n_embd_head == hparams.n_embd_head_k"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

} // namespace

}  // namespace test_models_rodiv_forward
