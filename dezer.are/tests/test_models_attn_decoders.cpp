// The attention decoders of the kit (tiny_attn_row_names: the OLMo family
// and the rows after it) token by token and at once: a 24-token prompt then
// 8 single-token steps equal one 32-token pass, and both equal the numpy
// pass of tests/reference/lm_forward.py within 1e-4 of each row's largest
// magnitude, with an F32 and with an F16 cache (the reference rounds keys
// and values alike); micro-batches of 1, 3 and 7 rows give the one pass's
// rows; two sequences in one batch give their separate runs (numpy's f16
// rounding ties settled against the runtime's rows). The rows
// without a cache (LLaDA) instead: one bidirectional pass equals numpy's, an
// early row sees a later token, and a second batch does not see the first.
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_reference.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace test_models_attn_decoders {

using gguf_test_files::RodivReference;

namespace {

using ctx_ptr   = rodiv_test::CtxPtr;
using model_ptr = rodiv_test::ModelPtr;
using rodiv_test::expect_rows_near;
using rodiv_test::one_pass;
using rodiv_test::Rows;
using rodiv_test::run_calls;
using rodiv_test::tiny_ctx_params;

// 24 prompt tokens, then 8 steps; every id of the 32-token vocabulary
std::vector<std::vector<int>> prompt_and_steps() {
    std::vector<std::vector<int>> calls(1);
    for (int i = 0; i < 24; ++i) {
        calls[0].push_back((i * 7 + 3) % 32);
    }
    for (int t : { 5, 30, 0, 17, 9, 22, 31, 12 }) {
        calls.push_back({ t });
    }
    return calls;
}

struct AttnDecoders : rodiv_test::TinyModelRun {};

bool without_cache(const std::string & arch) { return arch == "llada" || arch == "llada-moe"; }
// the encoder among the rows (its rows: test_models_modern_bert)
bool is_encoder(const std::string & arch) { return arch == "modern-bert"; }
using rodiv_test::same_rows_tol;

TEST_F(AttnDecoders, IncrementalEqualsOneShotAndNumpy) {
    const auto calls = prompt_and_steps();
    for (const std::string & arch : gguf_test_files::tiny_attn_row_names()) {
        if (without_cache(arch) || is_encoder(arch)) {
            continue;
        }
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        for (dade_type kv : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
            const std::string what = arch + (kv == DADE_TYPE_F16 ? ", f16 cache" : ", f32 cache");
            ctx_ptr           steps(rodiv_init_from_model(model.get(), tiny_ctx_params(32, kv)));
            ctx_ptr           once(rodiv_init_from_model(model.get(), tiny_ctx_params(32, kv)));
            ASSERT_NE(steps, nullptr) << what;
            const Rows stepped = run_calls(steps.get(), calls);
            const Rows whole   = run_calls(once.get(), one_pass(calls));
            // (over f16 keys and values a batch's products round apart from a step's)
            expect_rows_near(stepped, whole, same_rows_tol(arch, kv), what + ", steps against one pass");
            RodivReference ref;
            ref.model   = path;
            ref.calls   = calls;
            ref.kv_f16  = kv == DADE_TYPE_F16;
            ref.q8_ties = stepped;  // which way the f16 roundings' ties fell
            const Rows want = reference(ref);
            expect_rows_near(stepped, want, 1e-4, what + ", steps against numpy");
            expect_rows_near(whole, want, 1e-4, what + ", one pass against numpy");

            if (kv == DADE_TYPE_F32) {
                for (uint32_t ub : { 1u, 3u, 7u }) {
                    rodiv_context_params p = tiny_ctx_params(32, kv);
                    p.n_ubatch             = ub;
                    ctx_ptr split(rodiv_init_from_model(model.get(), p));
                    ASSERT_NE(split, nullptr) << what << ", n_ubatch " << ub;
                    expect_rows_near(run_calls(split.get(), one_pass(calls)), whole, same_rows_tol(arch, kv),
                                     what + ", n_ubatch " + std::to_string(ub));
                }
            }
        }
        rodiv_test::expect_interleaved_like_alone(model.get(), tiny_ctx_params(32), tiny_ctx_params(32, DADE_TYPE_F32, 2),
                                                  arch + " two sequences");
    }
}

TEST_F(AttnDecoders, BidirectionalPassWithoutCache) {
    const std::vector<int> first = { 1, 5, 9, 13, 17, 21, 25, 3, 7 }, second = { 6, 30, 11, 2 };
    for (const std::string & arch : gguf_test_files::tiny_attn_row_names()) {
        if (!without_cache(arch)) {
            continue;
        }
        const std::string path  = write(gguf_test_files::tiny_arch_row(arch), arch + ".gguf");
        model_ptr         model = load(path);
        ASSERT_NE(model, nullptr) << arch;
        EXPECT_FALSE(model->hparams.causal_attn) << arch;
        ctx_ptr ctx(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        ASSERT_NE(ctx, nullptr) << arch;
        EXPECT_EQ(rodiv_get_memory(ctx.get()), nullptr) << arch;
        const Rows     got = run_calls(ctx.get(), { first, second });
        RodivReference ref;
        ref.model = path;
        ref.calls = { first, second };
        expect_rows_near(got, reference(ref), 1e-4, arch + " against numpy");
        // the second batch alone in a fresh context: nothing of the first is kept
        ctx_ptr fresh(rodiv_init_from_model(model.get(), tiny_ctx_params(32)));
        const Rows alone = run_calls(fresh.get(), { second });
        expect_rows_near(Rows(got.begin() + long(first.size()), got.end()), alone, 1e-6, arch + " second batch");
        // a later token changes the first row
        std::vector<int> changed = first;
        changed.back()           = 30;
        const Rows other         = run_calls(fresh.get(), { changed });
        double     d             = 0;
        for (size_t i = 0; i < other[0].size(); ++i) {
            d = std::max(d, double(std::fabs(other[0][i] - got[0][i])));
        }
        EXPECT_GT(d, 1e-3) << arch << ": the first row does not see the last token";
        rodiv_test::expect_interleaved_like_alone(model.get(), tiny_ctx_params(32), tiny_ctx_params(32, DADE_TYPE_F32, 2),
                                                  arch + " two sequences");
    }
}

// A key length that is not the value length (nor the rotated width) in the
// file is a load error of the class's own file, never a graph-time abort.
TEST_F(AttnDecoders, HeadSizesOfTheFileAreLoadErrors) {
    for (const std::string & arch : gguf_test_files::tiny_attn_row_names()) {
        gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row(arch);
        m.extra_kv = [arch](gguf_test_files::GgufBuilder & b) { b.set_u32(arch + ".attention.key_length", 8); };
        std::string errors;
        EXPECT_EQ(load_logged(m, arch + "-heads.gguf", &errors), nullptr) << arch;
        if (arch == "mimo2" || arch == "minicpm3") {
            continue;  // its key and value heads may differ: the tensors' shapes refuse this file
        }
        EXPECT_NE(errors.find("dezer.are/src/models/"), std::string::npos) << arch << ": " << errors;
        EXPECT_NE(errors.find("check failed"), std::string::npos) << arch << ": " << errors;
    }
}

}  // namespace

}  // namespace test_models_attn_decoders
