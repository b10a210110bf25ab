// The image-embedding splice of the language-model encoders over small
// graphs on the CPU, against a plain loop over rows: one span at the start,
// one in the middle, two adjacent spans (no slice between them), a span
// ending at the last row (no tail), the element type of the first
// embedding; an empty list returns the very input even when it is not one
// sequence; overlapping spans and a batched input end the process with the
// assertion texts.
#include <gtest/gtest.h>

#include "block_test_util.h"

#include "model/te/llm_splice.h"

#include <utility>
#include <vector>

namespace test_llm_splice {

constexpr int64_t D = 3;
constexpr int64_t L = 10;

struct Span {
    int     position;
    int64_t rows;
};

struct Case {
    const char *      name;
    std::vector<Span> spans;
};

float token_value(int64_t row, int64_t d) {
    return float(100 * row + d);
}
float embed_value(size_t span, int64_t row, int64_t d) {
    return -float(1000 * (span + 1) + 10 * row + d);
}

std::vector<float> spliced(const std::vector<Span> & spans) {
    std::vector<float> out(size_t(D * L));
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t d = 0; d < D; ++d) {
            out[size_t(l * D + d)] = token_value(l, d);
        }
    }
    for (size_t s = 0; s < spans.size(); ++s) {
        for (int64_t r = 0; r < spans[s].rows; ++r) {
            for (int64_t d = 0; d < D; ++d) {
                out[size_t((spans[s].position + r) * D + d)] = embed_value(s, r, d);
            }
        }
    }
    return out;
}

// The splice of the spans over the [D, L, batch] tokens, run on the CPU.
std::optional<dv::Tensor<float>> run(const std::vector<Span> & spans, int64_t batch = 1) {
    dade_backend_t           cpu = dv_backend_cpu_init();
    std::vector<float>       tokens(size_t(D * L * batch));
    std::vector<std::vector<float>> embeds;
    for (int64_t i = 0; i < int64_t(tokens.size()); ++i) {
        tokens[size_t(i)] = token_value((i / D) % L, i % D);
    }
    for (size_t s = 0; s < spans.size(); ++s) {
        embeds.emplace_back();
        for (int64_t r = 0; r < spans[s].rows; ++r) {
            for (int64_t d = 0; d < D; ++d) {
                embeds.back().push_back(embed_value(s, r, d));
            }
        }
    }
    std::optional<dv::Tensor<float>> out;
    {
        block_test::BlockRunner runner(cpu);
        out = runner.run([&](DADERunnerContext * ctx) {
            dade_tensor * x = dade_new_tensor_3d(ctx->dade_ctx, DADE_TYPE_F32, D, L, batch);
            ctx->set_backend_tensor_data(x, tokens.data());
            std::vector<std::pair<int, dade_tensor *>> list;
            for (size_t s = 0; s < spans.size(); ++s) {
                dade_tensor * e = dade_new_tensor_2d(ctx->dade_ctx, DADE_TYPE_F32, D, spans[s].rows);
                ctx->set_backend_tensor_data(e, embeds[s].data());
                list.emplace_back(spans[s].position, e);
            }
            return LLM::splice_image_embeds(ctx, x, list);
        });
    }
    dade_backend_free(cpu);
    return out;
}

TEST(LLMSplice, SpansReplaceRowsInPlace) {
    const std::vector<Case> cases = {
        { "first four rows", { { 0, 4 } } },
        { "middle", { { 3, 2 } } },
        { "adjacent", { { 2, 3 }, { 5, 2 } } },
        { "ends at the last row", { { 1, 2 }, { 6, 4 } } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run(c.spans);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->numel(), D * L);
        EXPECT_EQ(got->values(), spliced(c.spans));
    }
}

TEST(LLMSplice, EmptyListIsTheInputItself) {
    dade_init_params p   = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    dade_tensor *    x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, D, L, 2);
    DADERunnerContext rc;
    rc.dade_ctx = ctx;
    EXPECT_EQ(LLM::splice_image_embeds(&rc, x, {}), x);
    dade_free(ctx);
}

TEST(LLMSpliceDeathTest, BrokenListsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run({ { 2, 4 }, { 4, 3 } }), "raw_x->ne\\[1\\] == input_embed->ne\\[1\\]");
    EXPECT_DEATH(run({ { 0, 2 } }, 2), "x->ne\\[2\\] == 1");
}

} // namespace test_llm_splice
