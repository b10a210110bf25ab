// The LTX-2.5 text path's tokenisation, mask, state normalisation,
// projection slice and connector stage (see ltx25_text.h).
#include "ltx25/ltx25_text.h"

#include "varozi3/varozi3_text.h"

#include "conditioning/conditioner_ltxav.h"
#include "core/dade_extend.h"
#include "core/host_cache.h"
#include "core/log.h"
#include "core/prompt_attention.h"
#include "model/diffusion/ltxv/ltxv_blocks.h"
#include "model/diffusion/ltxv/ltxv_rope.h"
#include "tokenizers/gemma_tokenizer.h"

#include <algorithm>
#include <cmath>

namespace Ltx25 {

// Turns a prompt into a fixed-length token sequence, Gemma's hidden states into the text context
// and that context into the connector's output. The tokenised prompt's valid count and weights
// steer the normalisation; the normalised states go through one or more projection slices, each
// adding to the sum handed in, and the result runs through connector stages that each own a range
// of blocks. Both runners build their graph anew inside compute and answer an empty tensor when it
// yields nothing. The connector's rotary table is computed on the host, for the token count that
// holds after the registers are appended.
bool tokenize_prompt(Tokenizer & tokenizer, const std::string & prompt, TextPrompt * out, std::string * why) {
    TextPrompt & p      = *out;
    p                   = TextPrompt();
    const auto   refuse = [why](const std::string & reason) {
        if (why != nullptr) {
            *why = reason;
        } else {
            LOG_ERROR("ltx-2.5 text stage: %s", reason.c_str());
        }
        return false;
    };
    for (const auto & [text, weight] : parse_prompt_attention(prompt)) {
        std::vector<int32_t> piece;
        std::string          error;
        if (!tokenizer.encode(text, piece, nullptr, &error)) {
            return refuse("a piece of the prompt cannot be encoded (" + error + ")");
        }
        p.ids.insert(p.ids.end(), piece.begin(), piece.end());
        // One weight per id keeps the two vectors parallel: a piece of 3 ids with weight 1.2
        // appends 1.2 three times.
        p.weights.insert(p.weights.end(), piece.size(), weight);
    }
    tokenizer.pad_tokens(p.ids, &p.weights, &p.attention_mask, size_t(kTextTokens), 100000000, false);
    for (float m : p.attention_mask) {
        p.valid_tokens += m > 0.0f ? 1 : 0;
    }
    for (float w : p.weights) {
        // A single weight other than exactly 1 marks the prompt as weighted; otherwise
        // normalize_states passes no weights on at all.
        p.weighted = p.weighted || w != 1.0f;
    }
    // Tested after padding, so a short prompt has been filled up by now and a mismatch means too
    // many tokens: 1030 ids stay 1030 and are refused, not cut.
    if (int64_t(p.ids.size()) != kTextTokens) {
        return refuse("the prompt is " + std::to_string(p.ids.size()) + " tokens with its BOS, and a prompt takes at most " +
                      std::to_string(kTextTokens));
    }
    if (p.valid_tokens <= 0) {
        return refuse("the prompt left no valid token");
    }
    return true;
}

dv::Tensor<float> text_attention_mask(const std::vector<float> & mask) {
    return llm_prompt_mask(mask);
}

dv::Tensor<float> normalize_states(dv::Tensor<float> hidden, int states, const TextPrompt & prompt) {
    const int64_t S = states, n = hidden.dim() == 2 ? hidden.shape(1) : 0;
    const int64_t rows = hidden.dim() == 2 ? hidden.shape(0) : 0;
    // A state count below 1 gives F = 0 here, which avoids the division by zero and leaves the
    // refusal to the test below.
    const int64_t V = prompt.valid_tokens, F = S > 0 ? rows / S : 0;
    // F * S != rows catches a row count the states do not divide: 10 rows of 3 states give F = 3,
    // and 9 is not 10. A tensor that is not two-dimensional counts as 0 tokens, so a prompt with
    // valid tokens is refused by V > n. Weights must cover all n columns, not just the valid ones.
    if (S < 1 || F * S != rows || V > n || V < 0 || (prompt.weighted && int64_t(prompt.weights.size()) < n)) {
        LOG_ERROR("ltx-2.5 text stage: %lld hidden rows over %lld tokens are no %lld states for %lld valid tokens",
                  (long long) rows, (long long) n, (long long) S, (long long) V);
        return {};
    }
    return ltxav_rms_rows(std::move(hidden), S, V, prompt.weighted ? &prompt.weights : nullptr);
}

// Geometric ladder of dim / 2 steps from pi/2 up to 10000 * pi/2. For dim = 4 it is just these two
// ends; for dim below 2 it is empty.
std::vector<double> connector_frequencies(int64_t dim) {
    const int64_t       F = dim / 2;
    std::vector<double> freq(size_t(F > 0 ? F : 0));
    for (int64_t k = 0; k < F; ++k) {
        // With a single frequency F - 1 is 0, so the exponent would be 0/0; the ladder's first
        // value is taken directly.
        freq[size_t(k)] = F == 1 ? M_PI / 2 : std::exp(double(k) / double(F - 1) * std::log(10000.0)) * (M_PI / 2);
    }
    return freq;
}

std::vector<float> connector_rope(const ConnectorSpec & spec, int64_t n) {
    const std::vector<double>       freq = connector_frequencies(spec.dim);
    std::vector<std::vector<float>> rows(size_t(n), std::vector<float>(freq.size()));
    for (int64_t i = 0; i < n; ++i) {
        // Positions map onto a fixed span of 4096, not onto n: token 0 gives -1, token 1024 gives
        // -0.5 and token 2048 gives 0. A token's angles therefore do not change with the length of
        // the sequence.
        const double p = double(i) * (1.0 / 4096.0) * 2.0 - 1.0;
        for (size_t k = 0; k < freq.size(); ++k) {
            // The product is formed in double and rounded to float once, since the angles reach
            // about 15708 and errors in a float ladder would be scaled along.
            rows[size_t(i)][k] = float(freq[k] * p);
        }
    }
    if (spec.heads >= 2) {
        return LTXV::build_rope_matrix_from_frequencies(LTXV::split_frequencies_by_heads(rows, spec.dim, spec.heads),
                                                        spec.dim / spec.heads);
    }
    return LTXV::build_rope_matrix_from_frequencies(rows, spec.dim);
}

std::shared_ptr<GemmaTokenizer> host_gemma_tokenizer() {
    // The constant key 0 makes every caller share one cache entry.
    return host_shared<GemmaTokenizer, int>(0, [] { return std::make_shared<GemmaTokenizer>("", ""); });
}

// ---- projection slice --------------------------------------------------------

ProjectionSlice::ProjectionSlice(int64_t states, int64_t width, int64_t video, int64_t audio, bool with_bias) :
    states(states),
    width(width),
    video(video),
    audio(audio),
    with_bias(with_bias) {
    // Built without biases even on a slice that has them: the bias must be added once to the
    // finished sum, so forward does it apart from the product.
    blocks["video_aggregate_embed"] = std::make_shared<Linear>(states * width, video, false);
    blocks["audio_aggregate_embed"] = std::make_shared<Linear>(states * width, audio, false);
}

void ProjectionSlice::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (with_bias) {
        // The names are those a bias inside the two Linear blocks would carry. They are declared
        // only with with_bias, so other slices ask for no such tensors.
        params["video_aggregate_embed.bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, video);
        params["audio_aggregate_embed.bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, audio);
    }
}

dade_tensor * ProjectionSlice::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context_head) {
    dade_context * c = ctx->dade_ctx;
    // sqrt(4096/3840) and sqrt(2048/3840) at LTX-2.5's widths
    const float   vs = std::sqrt(float(video) / float(width)), as = std::sqrt(float(audio) / float(width));
    // The scale goes on the input, which for a bias-free product equals scaling the output. It
    // leaves the running sum and the biases unscaled; for widths 4096, 2048 and 3840 the factors
    // are about 1.033 and 0.730.
    dade_tensor * v  = LTXV::child_block<Linear>(*this, "video_aggregate_embed")->forward(ctx, dade_ext_scale(c, x, vs, false));
    dade_tensor * a  = LTXV::child_block<Linear>(*this, "audio_aggregate_embed")->forward(ctx, dade_ext_scale(c, x, as, false));
    if (context_head != nullptr) {
        const int64_t cols = context_head->ne[1];
        // Each column of the head holds the video values first and the audio values after them, so
        // the audio view starts video * 4 bytes in (16384 for 4096). Both views step by the full
        // column stride.
        v = dade_add(c, dade_view_2d(c, context_head, video, cols, context_head->nb[1], 0), v);
        a = dade_add(c, dade_view_2d(c, context_head, audio, cols, context_head->nb[1], size_t(video) * sizeof(float)),
                     a);
    }
    if (with_bias) {
        v = dade_add_inplace(c, v, params["video_aggregate_embed.bias"]);
        a = dade_add_inplace(c, a, params["audio_aggregate_embed.bias"]);
    }
    // Joined along the feature dimension in the same video-then-audio layout that context_head is
    // read in, so the answer can serve as the next slice's head.
    return dade_concat(c, v, a, 0);
}

ProjectionSliceRunner::ProjectionSliceRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                             const std::string & prefix,
                                             std::shared_ptr<DeviceResidencyManager> residency, int64_t states,
                                             int64_t width, int64_t video, int64_t audio, bool with_bias) :
    DADERunner(backend, std::move(residency)),
    slice(states, width, video, audio, with_bias) {
    slice.init(params_ctx, tensors, prefix);
}

dv::Tensor<float> ProjectionSliceRunner::compute(int n_threads, const dv::Tensor<float> & states,
                                                 const dv::Tensor<float> & context_head) {
    auto build = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(1024);
        DADERunnerContext ctx = get_context(gf);
        dade_tensor *     x   = make_optional_input(states);
        dade_tensor *     h   = make_optional_input(context_head);
        dade_build_forward_expand(gf, slice.forward(&ctx, x, h));
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, true);
    return got ? std::move(*got) : dv::Tensor<float>();
}

// ---- connector ---------------------------------------------------------------

ConnectorBlock::ConnectorBlock(const ConnectorSpec & s) :
    LTXV::Embeddings1DConnector(s.dim, s.heads, s.heads < 1 ? 0 : s.dim / s.heads, 0,
                                s.block_begin == 0 ? s.num_registers : 0, s.rope_interleaved, s.gated_attention),
    spec(s) {
    for (int32_t i = s.block_begin; i < s.block_end; ++i) {
        // Blocks keep their index in the whole connector, so a range of 4 to 8 creates
        // transformer_1d_blocks.4 to .7 and finds its weights under those names.
        blocks["transformer_1d_blocks." + std::to_string(i)] = std::make_shared<LTXV::BasicTransformerBlock1D>(
            s.dim, s.heads, dim_head, s.rope_interleaved, s.gated_attention);
    }
}

// Registers go in only before block 0 and the norm comes only after the last block, so ranges 0 to
// 4 and 4 to 8 run in turn do the same steps as one range 0 to 8. pe must cover the tokens present
// after the registers.
dade_tensor * ConnectorBlock::forward_range(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe) {
    if (spec.block_begin == 0) {
        x = append_registers(ctx, x);
    }
    for (int32_t i = spec.block_begin; i < spec.block_end; ++i) {
        x = layer(i)->forward(ctx, x, pe, nullptr);
    }
    if (spec.block_end == spec.num_layers) {
        x = dade_rms_norm(ctx->dade_ctx, x, 1e-6f);
    }
    return x;
}

ConnectorStageRunner::ConnectorStageRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                           const std::string & prefix,
                                           std::shared_ptr<DeviceResidencyManager> residency,
                                           const ConnectorSpec & s) :
    DADERunner(backend, std::move(residency)),
    spec(s),
    block(s) {
    block.init(params_ctx, tensors, prefix);
}

int64_t ConnectorStageRunner::output_tokens(int64_t tokens) const {
    if (spec.block_begin != 0) {
        return tokens;
    }
    const int64_t r = spec.num_registers;
    // Rounds up to a multiple of r: with 128 registers, 300 tokens give 1024 and 1025 give 1152.
    // The registers must not be 0 in a first stage, as they divide here.
    return (std::max<int64_t>(tokens, kTextTokens) + r - 1) / r * r;
}

dv::Tensor<float> ConnectorStageRunner::compute(int n_threads, const dv::Tensor<float> & hidden) {
    const int64_t N = output_tokens(hidden.dim() == 2 ? hidden.shape(1) : 0);
    DADE_ASSERT(spec.heads > 0 && spec.dim % spec.heads == 0 && "dim % num_heads == 0");
    rope                 = connector_rope(spec, N);
    const int64_t pairs  = spec.dim / spec.heads / 2;
    auto          build  = [&]() -> dade_cgraph * {
        dade_cgraph *     gf  = new_graph_custom(8192);
        DADERunnerContext ctx = get_context(gf);
        // The shape must hold exactly what connector_rope wrote: for dim 4096, 32 heads and 1024
        // tokens, 64 pairs over 32768 rows of 2 x 2 values, 8388608 floats in both.
        dade_tensor *     pe  = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, pairs, spec.heads * N);
        set_backend_tensor_data(pe, rope.data());
        dade_tensor * x = make_optional_input(hidden);
        dade_build_forward_expand(gf, block.forward_range(&ctx, x, pe));
        // Read once the forward pass is in the graph; the pointer stays null until a first compute
        // builds one.
        attention_path = Varozi3::attention_path_of(gf);
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, true);
    return got ? std::move(*got) : dv::Tensor<float>();
}

} // namespace Ltx25
