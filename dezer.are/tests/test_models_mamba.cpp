// Mamba and Mamba2 files and runs against the token-by-token numpy scans of
// tests/reference/lm_forward_ssm.py: a 24-token prompt then 8 steps in F32
// and F16 weights, the prompt in micro-batches of 1, 3 and 7 (which carry
// the convolution columns and scan states between them) giving the same
// logits and the same final states in the recurrent memory; the rollback
// slots each mixer writes; the optional norms of the builders (counted in
// the built graph); the size labels, the tied head, the stage range that
// changes nothing, and the load refusals of sizes the mixers divide by.
#include "models/mamba.h"
#include "dade-backend.h"
#include "memory_harness.h"
#include "rodiv-context.h"
#include "rodiv-graph.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace test_models_mamba {

using gguf_test_files::GgufBuilder;
using gguf_test_files::RodivReference;
using gguf_test_files::TinyModel;
using rodiv_test::expect_rows_near;
using rodiv_test::Rows;
using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;

namespace {

const char * const k_rows[] = { "mamba", "mamba2" };

std::vector<int> prompt24() {
    std::vector<int> p;
    for (int i = 0; i < 24; ++i) {
        p.push_back((i * 7 + 3) % 32);
    }
    return p;
}
const std::vector<int> k_steps = { 3, 7, 11, 2, 30, 19, 5, 8 };

rodiv_context_params params(uint32_t n_ubatch = 512, uint32_t n_rs_seq = 0) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(512);
    p.n_ubatch             = n_ubatch;
    p.n_rs_seq             = n_rs_seq;
    return p;
}

rodiv_memory_recurrent & memory_of(rodiv_context * ctx) {
    rodiv_memory_recurrent * mem = rodiv_memory_recurrent_part(ctx->get_memory());
    EXPECT_NE(mem, nullptr);
    return *mem;
}

// The live conv and scan rows of sequence 0, layer after layer.
std::vector<std::vector<float>> live_states(rodiv_context * ctx) {
    rodiv_memory_recurrent &        mem = memory_of(ctx);
    std::vector<std::vector<float>> out;
    for (size_t il = 0; il < mem.r_l.size(); ++il) {
        if (mem.r_l[il]) {
            out.push_back(runtime_test::live_state(mem, mem.r_l[il], 0));
            out.push_back(runtime_test::live_state(mem, mem.s_l[il], 0));
        }
    }
    return out;
}

// Every slot row of every layer's state tensors set to v.
void fill_states(rodiv_context * ctx, float v) {
    rodiv_memory_recurrent & mem = memory_of(ctx);
    for (auto * list : { &mem.r_l, &mem.s_l }) {
        for (dade_tensor * t : *list) {
            if (!t) {
                continue;
            }
            std::vector<float> all(size_t(dade_nelements(t)), v);
            dade_backend_tensor_set(t, all.data(), 0, dade_nbytes(t));
        }
    }
}

bool all_equal(const std::vector<float> & row, float v) {
    return std::all_of(row.begin(), row.end(), [v](float x) { return x == v; });
}

// The RMS norms of the last decoded graph and their epsilons.
std::vector<float> rms_norm_eps(rodiv_context * ctx) {
    std::vector<float> out;
    dade_cgraph *      gf = ctx->get_gf_res_prev()->get_gf();
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        const dade_tensor * t = dade_graph_node(gf, i);
        if (t->op == DADE_OP_RMS_NORM) {
            float eps;
            std::memcpy(&eps, t->op_params, sizeof(eps));
            out.push_back(eps);
        }
    }
    return out;
}

struct Mamba : rodiv_test::TinyModelRun {};

}  // namespace

// The decisive check: both rows, F32 and F16 weights, against numpy's
// sequential scans, with the prompt in one micro-batch or in micro-batches
// of 1, 3 and 7; every split leaves the same conv columns and scan states.
TEST_F(Mamba, SequentialScanOverMicroBatches) {
    const std::vector<int> prompt = prompt24();
    std::vector<std::vector<int>> calls = { prompt };
    for (int t : k_steps) {
        calls.push_back({ t });
    }
    for (const char * arch : k_rows) {
        for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            TinyModel m = gguf_test_files::tiny_arch_row(arch);
            m.type      = type;
            const std::string what  = std::string(arch) + " " + dade_type_name(type);
            const std::string path  = write(m, what + ".gguf");
            model_ptr         model = load(path);
            ASSERT_NE(model, nullptr) << what;
            RodivReference ref;
            ref.model       = path;
            ref.calls       = calls;
            const Rows want = reference(ref);

            std::vector<std::vector<float>> whole_states;
            for (uint32_t n_ubatch : { 512u, 1u, 3u, 7u }) {
                const std::string w = what + ", micro-batches of " + std::to_string(n_ubatch);
                ctx_ptr ctx(rodiv_init_from_model(model.get(), params(n_ubatch)));
                ASSERT_NE(ctx, nullptr) << w;
                const Rows got = rodiv_test::run_calls(ctx.get(), { prompt });
                expect_rows_near(got, Rows(want.begin(), want.begin() + long(prompt.size())), 1e-4, w);
                const auto states = live_states(ctx.get());
                ASSERT_EQ(states.size(), 4u) << w;
                if (whole_states.empty()) {
                    whole_states = states;
                } else {
                    for (size_t k = 0; k < states.size(); ++k) {
                        expect_rows_near({ states[k] }, { whole_states[k] }, 1e-5,
                                         w + (k % 2 ? ", scan state " : ", conv columns ") + std::to_string(k / 2));
                    }
                }
                std::vector<std::vector<int>> steps(calls.begin() + 1, calls.end());
                expect_rows_near(rodiv_test::run_calls(ctx.get(), steps), Rows(want.begin() + long(prompt.size()), want.end()),
                                 1e-4, w + ", steps");
            }
        }
    }
}

// With n_rs_seq 3 a Mamba-2 micro-batch of 2 tokens writes slots 0 and 1
// (the state after the last and after the first token) and leaves slots 2
// and 3 as they were; 10 tokens write all four, slot k holding the state
// after 10 - k tokens. The planes are kept only for the architectures that
// roll back, so the Mamba-2 layers are those of nemotron_h; mamba and mamba2
// themselves, and Mamba-1 models, get no planes (their count clamps to 0).
TEST_F(Mamba, RollbackSlots) {
    constexpr float sentinel = 7.0f;
    const std::vector<int> toks = prompt24();
    for (const char * arch : k_rows) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + "-planes.gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 3)));
        ASSERT_NE(ctx, nullptr) << arch;
        EXPECT_EQ(rodiv_n_rs_seq(ctx.get()), 0u) << arch;
    }
    for (const char * arch : { "nemotron_h" }) {
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), std::string(arch) + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        // the live states after the first n tokens, without rollback
        auto states_after = [&](size_t n) {
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
            rodiv_test::run_calls(ctx.get(), { std::vector<int>(toks.begin(), toks.begin() + long(n)) });
            return live_states(ctx.get());
        };
        for (size_t n : { size_t(2), size_t(10) }) {
            const std::string what = std::string(arch) + ", " + std::to_string(n) + " tokens";
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params(512, 3)));
            ASSERT_NE(ctx, nullptr) << what;
            ASSERT_EQ(rodiv_n_rs_seq(ctx.get()), 3u) << what;
            fill_states(ctx.get(), sentinel);
            rodiv_test::run_calls(ctx.get(), { std::vector<int>(toks.begin(), toks.begin() + long(n)) });
            rodiv_memory_recurrent & mem  = memory_of(ctx.get());
            const uint32_t           cell = uint32_t(mem.cells[0].tail);
            for (uint32_t k = 0; k < 4; ++k) {
                const bool written = k < n;
                const auto after   = written ? states_after(n - k) : std::vector<std::vector<float>>{};
                size_t live = 0;  // the recurrent layers before il (live_states' order)
                for (size_t il = 0; il < mem.r_l.size(); ++il) {
                    if (!mem.r_l[il]) {
                        continue;
                    }
                    size_t j = 0;
                    for (const dade_tensor * t : { mem.r_l[il], mem.s_l[il] }) {
                        const std::string            w   = what + ", layer " + std::to_string(il) + (j ? " scan" : " conv") +
                                                          " slot " + std::to_string(k);
                        const std::vector<float> row = runtime_test::state_row(t, k * mem.size + cell);
                        if (written) {
                            expect_rows_near({ row }, { after[2 * live + j] }, 1e-5, w);
                        } else {
                            EXPECT_TRUE(all_equal(row, sentinel)) << w << " was written";
                        }
                        ++j;
                    }
                    ++live;
                }
            }
        }
    }
}

// The builders' options: Mamba-1 normalises dt, B and C, without weights,
// only with the flag (these classes create no norm tensors);
// Mamba-2's grouped norm takes the model's RMS epsilon when its own is 0,
// and is left out without ssm_norm.
TEST_F(Mamba, BuilderOptions) {
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13 }, { 3 } };
    struct Case {
        const char * name;
        bool         flag;
        size_t       n_norms;  // attn_norm of both layers, the output norm, and dt, B, C per layer
    };
    for (const Case & c : { Case{ "plain", false, 3 }, Case{ "flag", true, 9 } }) {
        TinyModel m   = gguf_test_files::tiny_arch_row("mamba");
        m.dt_b_c_rms  = c.flag;
        const std::string path  = write(m, std::string("opt-") + c.name + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << c.name;
        EXPECT_EQ(model->hparams.ssm_dt_b_c_rms, c.flag) << c.name;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        RodivReference ref;
        ref.model = path;
        ref.calls = calls;
        expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), reference(ref), 1e-4, c.name);
        EXPECT_EQ(rms_norm_eps(ctx.get()).size(), c.n_norms) << c.name;
    }

    // the key is Mamba-1's: a mamba2 file carrying it keeps the flag off
    TinyModel two = gguf_test_files::tiny_arch_row("mamba2");
    two.extra_kv  = [](GgufBuilder & b) { b.set_bool("mamba2.ssm.dt_b_c_rms", true); };
    const std::string path  = write(two, "two.gguf");
    model_ptr         model = load(path);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->hparams.ssm_dt_b_c_rms);
    const float rms = model->hparams.f_norm_rms_eps;
    struct Norm {
        const char * name;
        float        own;
        bool         drop;
        size_t       n_at;  // norms at the group norm's epsilon
    };
    for (const Norm & n : { Norm{ "own epsilon 0", 0.0f, false, 5 }, Norm{ "own epsilon", 0.25f, false, 2 },
                            Norm{ "no ssm_norm", 0.25f, true, 0 } }) {
        model->hparams.f_ssm_norm_eps = n.own;
        std::vector<dade_tensor *> kept;
        for (uint32_t il = 0; il < 2; ++il) {
            kept.push_back(model->layers[il].ssm_norm);
            if (n.drop) {
                model->layers[il].ssm_norm = nullptr;
            }
        }
        ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
        ASSERT_NE(ctx, nullptr) << n.name;
        rodiv_test::run_calls(ctx.get(), calls);
        const auto   eps  = rms_norm_eps(ctx.get());
        const float  want = n.own > 0 ? n.own : rms;
        EXPECT_EQ(eps.size(), n.drop ? 3u : 5u) << n.name;
        EXPECT_EQ(size_t(std::count(eps.begin(), eps.end(), want)), n.n_at) << n.name;
        for (uint32_t il = 0; il < 2; ++il) {
            model->layers[il].ssm_norm = kept[il];
        }
    }
    model->hparams.f_ssm_norm_eps = 0.0f;
}

// The size labels by layers and width (the one shape they differ in), a
// tied head, and a stage range that changes nothing.
TEST_F(Mamba, LabelsHeadAndRange) {
    struct Label {
        uint32_t     n_layer, n_embd;
        const char * mamba, * mamba2;
    };
    for (const Label & l : { Label{ 24, 768, "0.1B", "0.1B" }, Label{ 48, 1024, "0.4B", "0.4B" },
                             Label{ 48, 1536, "0.8B", "0.8B" }, Label{ 48, 2048, "1.5B", "1.5B" },
                             Label{ 64, 2560, "3B", "3B" }, Label{ 64, 4096, "?B", "7B" },
                             Label{ 64, 1024, "?B", "?B" }, Label{ 2, 64, "?B", "?B" } }) {
        EXPECT_STREQ(llm_type_name(rodiv_mamba_type(l.n_layer, l.n_embd, false)), l.mamba) << l.n_layer << "x" << l.n_embd;
        EXPECT_STREQ(llm_type_name(rodiv_mamba_type(l.n_layer, l.n_embd, true)), l.mamba2) << l.n_layer << "x" << l.n_embd;
    }
    const std::vector<std::vector<int>> calls = { { 1, 5, 9, 13, 17 }, { 3 }, { 7 } };
    for (const char * arch : k_rows) {
        TinyModel m   = gguf_test_files::tiny_arch_row(arch);
        m.with_output = false;
        const std::string path = write(m, std::string(arch) + "-tied.gguf");
        RodivReference    ref;
        ref.model       = path;
        ref.calls       = calls;
        const Rows want = reference(ref);
        struct Stage {
            int  start, end;
            bool first, last;
        };
        for (const Stage & s : { Stage{ 0, 0, true, true }, Stage{ 0, 1, true, false }, Stage{ 1, 0, false, true } }) {
            const std::string what = std::string(arch) + " [" + std::to_string(s.start) + ", " + std::to_string(s.end) + ")";
            model_ptr model = load(path, s.start, s.end, s.first, s.last);
            ASSERT_NE(model, nullptr) << what;
            EXPECT_STREQ(llm_type_name(model->type), "?B") << what;
            EXPECT_NE(model->tok_embd, nullptr) << what;
            EXPECT_NE(model->output, nullptr) << what;
            EXPECT_NE(model->output_norm, nullptr) << what;
            for (uint32_t il = 0; il < 2; ++il) {
                EXPECT_NE(model->layers[il].ssm_out, nullptr) << what << " layer " << il;
            }
            ctx_ptr ctx(rodiv_init_from_model(model.get(), params()));
            ASSERT_NE(ctx, nullptr) << what;
            expect_rows_near(rodiv_test::run_calls(ctx.get(), calls), want, 1e-4, what);
        }
    }
}

// Sizes the mixers divide by or cannot take are refused at load, naming
// the key; an inner width other than twice the embedding fails Mamba
// before any tensor is made.
TEST_F(Mamba, LoadRefusals) {
    auto key = [](const char * k, uint32_t v) {
        return [k, v](TinyModel & m) {
            const std::string name = m.arch + k;
            m.extra_kv = [name, v](GgufBuilder & b) { b.set_u32(name, v); };
        };
    };
    expect_refusals({
        { "mamba", "inner 3 x embd", key(".ssm.inner_size", 192), "only an expansion factor of 2 is supported for now" },
        { "mamba", "rank 0", key(".ssm.time_step_rank", 0), "mamba: ssm.time_step_rank must be greater than 0" },
        { "mamba", "kernel 0", key(".ssm.conv_kernel", 0), "mamba: ssm.conv_kernel must be at least 1, not 0" },
        { "mamba2", "no heads", key(".ssm.time_step_rank", 0), "mamba2: ssm.time_step_rank must be greater than 0" },
        { "mamba2", "no groups", key(".ssm.group_count", 0), "mamba2: ssm.group_count must be greater than 0" },
        { "mamba2", "kernel 0", key(".ssm.conv_kernel", 0), "mamba2: ssm.conv_kernel must be at least 1, not 0" },
        { "mamba2", "heads not dividing", key(".ssm.time_step_rank", 3),
          "mamba2: ssm.inner_size (128) must be a multiple of ssm.time_step_rank (3)" },
        { "mamba2", "groups not dividing", key(".ssm.group_count", 3),
          "mamba2: ssm.inner_size (128) must be a multiple of ssm.group_count (3)" },
    });
}

}  // namespace test_models_mamba
