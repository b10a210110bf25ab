// The LTX audio-video text embedder: Gemma detection and the load check,
// tokenizing, the host normalisation of the states and the projection
// (see conditioner_ltxav.h).
#include "conditioning/conditioner_ltxav.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "core/system.h"
#include "tokenizers/gemma_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>

namespace {

// Turns a prompt into the context of an audio-video model from the hidden states of a Gemma
// language model's layers, not just the last. encode_prompt leads the way: tokenize pads the ids,
// the states come back as one column per token, ltxav_feature_rows weights and normalises the
// valid columns on the host, and the projection runner maps them to the context. The presence of
// the video_aggregate_embed weight decides both the normalisation and the form of the projection.
// Both normalisers take the last `valid` columns, so padding must stand in front.
std::string count_text(int64_t v) {
    return std::to_string((long long) v);
}

} // namespace

// ---- host normalisation --------------------------------------------------

dv::Tensor<float> ltxav_rms_rows(dv::Tensor<float> hidden, int64_t states, int64_t valid,
                                 const std::vector<float> * weights) {
    // Each column of hidden is one token, with the F features of state 0 first, then those of
    // state 1. The answer interleaves them, feature j of state s at j * S + s: for S = 2 and F =
    // 3, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
    const int64_t S = states, rows = hidden.shape(0), n = hidden.shape(1), V = valid, F = rows / S;
    DADE_ASSERT(S > 0 && F * S == rows && V >= 0 && V <= n);
    DADE_ASSERT(weights == nullptr || int64_t(weights->size()) >= n);
    // The answer is written over the states themselves: a whole prompt's 49
    // states are 770 MB, and a fresh zero-filled answer of that size took
    // longer than the normalisation. Token t reads column t + (n - V) and
    // writes column t from a copy of its own column.
    float *       h     = hidden.data();
    const int64_t shift = n - V;
    // tokens [t0, t1) of the valid ones; each thread keeps its own buffers
    auto tokens = [&](int64_t t0, int64_t t1) {
        std::vector<float> col(static_cast<size_t>(rows));
        std::vector<float> inv(static_cast<size_t>(S));
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t src = shift + t;
            const float * in  = h + src * rows;
            // the weight multiplies before the normalisation: a negative
            // weight flips the token's states, a positive one is normalised
            // away
            if (weights != nullptr) {
                // Weights are indexed by the source column, not by t, since they cover the padding
                // too.
                const float w = (*weights)[size_t(src)];
                for (int64_t i = 0; i < rows; ++i) {
                    col[size_t(i)] = in[i] * w;
                }
            } else {
                std::copy_n(in, rows, col.data());
            }
            // one pass sums each state's squares (in double, four running
            // sums: a float's square is exact in double), the second writes
            // the column state-innermost from the copy
            for (int64_t s = 0; s < S; ++s) {
                const float * state  = col.data() + s * F;
                double        acc[4] = { 0, 0, 0, 0 };
                int64_t       j      = 0;
                for (; j + 4 <= F; j += 4) {
                    for (int k = 0; k < 4; ++k) {
                        const double v = double(state[j + k]);
                        acc[k] += v * v;
                    }
                }
                for (; j < F; ++j) {
                    acc[0] += double(state[j]) * double(state[j]);
                }
                const double sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
                // The 1e-6 keeps an all-zero state finite: its factor is about 1,000 and the
                // result still 0. For a state of 3 and 4 the mean square is 12.5, the factor about
                // 0.283, and the values become about 0.85 and 1.13.
                inv[size_t(s)]   = 1.0f / std::sqrt(float(sum / double(F)) + 1e-6f);
            }
            float * dst = h + t * rows;
            for (int64_t j = 0; j < F; ++j) {
                for (int64_t s = 0; s < S; ++s) {
                    dst[j * S + s] = col[size_t(s * F + j)] * inv[size_t(s)];
                }
            }
        }
    };
    // a few threads over the tokens, each on columns of its own. Token t
    // overwrites the column token t - shift reads, so with padding in front
    // the tokens go in rounds of `shift`: within a round no token writes a
    // column another one still reads
    const int64_t most  = std::clamp<int64_t>(int64_t(dv_get_num_physical_cores()), 1,
                                              std::min<int64_t>(8, std::max<int64_t>(V / 16, 1)));
    // With n = 10 and V = 7 the shift is 3: tokens 0 to 2 read columns 3 to 5, and only after the
    // join do tokens 3 to 5 write over those columns. Without padding each token reads its own
    // column, so one round takes them all.
    const int64_t round = shift > 0 ? shift : std::max<int64_t>(V, 1);
    for (int64_t r0 = 0; r0 < V; r0 += round) {
        // A short round uses fewer threads, so no slice is empty. Ten tokens on 3 threads split
        // into 0 to 2, 3 to 5 and 6 to 9, the calling thread taking the first slice.
        const int64_t            r1 = std::min(V, r0 + round), threads = std::min(most, r1 - r0);
        std::vector<std::thread> pool;
        for (int64_t i = 1; i < threads; ++i) {
            pool.emplace_back(tokens, r0 + (r1 - r0) * i / threads, r0 + (r1 - r0) * (i + 1) / threads);
        }
        tokens(r0, r0 + (r1 - r0) / threads);
        for (std::thread & th : pool) {
            th.join();
        }
    }
    // The normalised columns already lie at the front of the storage, so taking it over and
    // cutting it to rows * V values drops only the stale tail.
    std::vector<float> out = std::move(hidden.values());
    out.resize(size_t(rows * V));
    // a short prompt keeps a small fraction: give the rest back
    if (V * 2 < n) {
        out.shrink_to_fit();
    }
    return dv::Tensor<float>({ rows, V }, std::move(out));
}

// Centres and scales each state with one mean and one range over all valid tokens, where the RMS
// variant works token by token. The statistics must be complete before the first value is written,
// hence two passes. A state holding 1, 2 and 6 has mean 3 and range 5, so a factor of 1.6, and
// becomes -3.2, -1.6 and 4.8.
dv::Tensor<float> ltxav_minmax_rows(const dv::Tensor<float> & hidden, int64_t states, int64_t valid) {
    const int64_t S = states, rows = hidden.shape(0), n = hidden.shape(1), V = valid, F = rows / S;
    DADE_ASSERT(S > 0 && F * S == rows && V >= 0 && V <= n);
    const float *       first = hidden.data() + (n - V) * rows;
    std::vector<double> sum(size_t(S), 0.0);
    std::vector<float>  lo(size_t(S), std::numeric_limits<float>::infinity());
    std::vector<float>  hi(size_t(S), -std::numeric_limits<float>::infinity());
    for (int64_t t = 0; t < V; ++t) {
        for (int64_t s = 0; s < S; ++s) {
            const float * state = first + t * rows + s * F;
            double        acc   = 0.0;
            float         mn = lo[size_t(s)], mx = hi[size_t(s)];
            for (int64_t j = 0; j < F; ++j) {
                acc += double(state[j]);
                mn = std::min(mn, state[j]);
                mx = std::max(mx, state[j]);
            }
            sum[size_t(s)] += acc;
            lo[size_t(s)] = mn;
            hi[size_t(s)] = mx;
        }
    }
    std::vector<float> mean(static_cast<size_t>(S)), scale(static_cast<size_t>(S));
    for (int64_t s = 0; s < S; ++s) {
        mean[size_t(s)]  = float(sum[size_t(s)] / double(V * F));
        // A state whose values are all equal has a range of 0; the 1e-6 keeps the division finite.
        scale[size_t(s)] = 8.0f / (hi[size_t(s)] - lo[size_t(s)] + 1e-6f);
    }
    std::vector<float> out(size_t(rows * V));
    for (int64_t t = 0; t < V; ++t) {
        const float * col = first + t * rows;
        float *       dst = out.data() + t * rows;
        for (int64_t j = 0; j < F; ++j) {
            for (int64_t s = 0; s < S; ++s) {
                dst[j * S + s] = (col[s * F + j] - mean[size_t(s)]) * scale[size_t(s)];
            }
        }
    }
    return dv::Tensor<float>({ rows, V }, std::move(out));
}

// Applies the prompt weights, then picks the normaliser. The tensor is moved along the RMS path,
// which works in its storage, while the min-max path reads it and fills a new one. The RMS call
// passes no weights, as they are already in the states.
dv::Tensor<float> ltxav_feature_rows(dv::Tensor<float> all, const std::vector<float> & weights, int64_t states,
                                     int64_t valid, bool rms) {
    all = apply_token_weights(std::move(all), weights);
    return rms ? ltxav_rms_rows(std::move(all), states, valid) : ltxav_minmax_rows(all, states, valid);
}

// ---- projection ------------------------------------------------------------

LTXAVTextProjection::LTXAVTextProjection(bool dual, const LTXAVSizes & sizes) : dual_aggregate(dual) {
    // The block names are the weight names under the projection's prefix, so renaming one loses
    // its weights. Each layer takes a token's whole column, all states at once.
    if (dual) {
        blocks["video_aggregate_embed"] = std::make_shared<Linear>(sizes.features(), sizes.video, true);
        blocks["audio_aggregate_embed"] = std::make_shared<Linear>(sizes.features(), sizes.audio, true);
    } else {
        blocks["projection"] = std::make_shared<Linear>(sizes.features(), sizes.single, false);
    }
}

// In the dual form both layers read the same input, each at its own scale, and the results are
// joined along the feature axis: widths of 4 and 2 would give 6 values per token, the first 4 for
// video.
dade_tensor * LTXAVTextProjection::forward(DADERunnerContext * ctx, dade_tensor * x) {
    auto linear = [this](const char * name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    if (!dual_aggregate) {
        return linear("projection")->forward(ctx, x);
    }
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  video = linear("video_aggregate_embed")->forward(ctx, dade_ext_scale(c, x, kVideoScale, false));
    dade_tensor *  audio = linear("audio_aggregate_embed")->forward(ctx, dade_ext_scale(c, x, kAudioScale, false));
    return dade_concat(c, video, audio, 0);
}

LTXAVTextProjectionRunner::LTXAVTextProjectionRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                                     const std::string & prefix,
                                                     std::shared_ptr<DeviceResidencyManager> residency,
                                                     const LTXAVSizes & sizes) :
    DADERunner(backend, std::move(residency)),
    projection(tensors.find(prefix + ".video_aggregate_embed.weight") != tensors.end(), sizes) {
    // The choice between one and two layers is made from the tensor names in the initialiser list,
    // because the blocks must exist by the time init looks for their weights.
    projection.init(params_ctx, tensors, prefix);
}

dade_cgraph * LTXAVTextProjectionRunner::build_graph(const dv::Tensor<float> & features) {
    DADE_ASSERT(features.dim() > 0 && features.dim() <= 5);
    dade_cgraph *     gf  = new_graph_custom(DADE_DEFAULT_GRAPH_SIZE);
    DADERunnerContext ctx = get_context(gf);
    dade_build_forward_expand(gf, projection.forward(&ctx, make_optional_input(features)));
    return gf;
}

dv::Tensor<float> LTXAVTextProjectionRunner::compute(int n_threads, const dv::Tensor<float> & features,
                                                     bool release_after_run) {
    // a single token keeps its extent of 1: [width, 1], not [width]
    return restore_trailing_singleton_dims(
        DADERunner::compute([&]() { return build_graph(features); }, n_threads, release_after_run),
        size_t(features.dim()));
}

// ---- embedder --------------------------------------------------------------

LLM::LLMArch LTXAVEmbedder::detect_gemma_arch(const TensorStorageMap & tensors, const std::string & prefix) {
    // One layer_scalar tensor settles it for Gemma 4. Weights without it are judged by the query
    // projections: layer 5 with twice the rows of layer 0, say 8,192 against 4,096, still means
    // Gemma 4. If either projection is absent, Gemma 3 is the fallback.
    if (tensors.find(prefix + ".model.layers.0.layer_scalar") != tensors.end()) {
        return LLM::LLMArch::GEMMA4_12B;
    }
    const auto q5 = tensors.find(prefix + ".model.layers.5.self_attn.q_proj.weight");
    const auto q0 = tensors.find(prefix + ".model.layers.0.self_attn.q_proj.weight");
    if (q5 == tensors.end() || q0 == tensors.end()) {
        return LLM::LLMArch::GEMMA3_12B;
    }
    return q5->second.ne[1] == 2 * q0->second.ne[1] ? LLM::LLMArch::GEMMA4_12B : LLM::LLMArch::GEMMA3_12B;
}

LTXAVEmbedder::LTXAVEmbedder(dade_backend * backend, const TensorStorageMap & tensors, const std::string & llm_prefix,
                             const std::string & projection_prefix_, std::shared_ptr<DeviceResidencyManager> residency,
                             const TokenizerConfig & tokenizer_config, const LTXAVSizes & sizes_) :
    projection_prefix(projection_prefix_),
    sizes(sizes_) {
    const LLM::LLMArch arch = detect_gemma_arch(tensors, llm_prefix);
    LOG_INFO("ltxav text encoder: %s", arch == LLM::LLMArch::GEMMA4_12B ? "gemma 4" : "gemma 3");
    llm = std::make_shared<LLM::LLMRunner>(arch, backend, tensors, llm_prefix, false, residency, LLM::LLMStageSpec{});
    // the all-layers output is the embedding, every layer but the last and
    // the final norm: one state per layer plus one
    const int64_t width = llm->config.hidden_size, states = llm->config.num_layers + 1;
    // The projection's input length follows from states times width, so a Gemma of another size is
    // refused at load time and not at the first prompt. A model of 48 layers gives 49 states.
    if (width != sizes.width) {
        throw std::runtime_error("the Gemma text encoder under '" + llm_prefix + "' is " + count_text(width) +
                                 " features wide, and the LTXAV text projection reads states of " +
                                 count_text(sizes.width) + " features");
    }
    if (states != sizes.states) {
        throw std::runtime_error("the Gemma text encoder under '" + llm_prefix + "' gives " + count_text(states) +
                                 " hidden states (" + count_text(llm->config.num_layers) +
                                 " layers), and the LTXAV text projection reads " + count_text(sizes.states));
    }
    tokenizer = tokenizer_config.create(TokenizerConfig::main, llm->config.vocab_size, 0, true, false);
    // When the configuration yields no tokenizer, the embedder falls back on the Gemma one, so
    // this is no error.
    if (tokenizer == nullptr) {
        tokenizer = std::make_shared<GemmaTokenizer>();
    }
    // The same test as in the runner's constructor. encode_prompt uses this flag to pick the
    // normalisation, so the two must agree, or RMS rows would reach the single projection.
    dual_aggregate    = tensors.find(projection_prefix + ".video_aggregate_embed.weight") != tensors.end();
    projection_runner = std::make_shared<LTXAVTextProjectionRunner>(backend, tensors, projection_prefix,
                                                                    std::move(residency), sizes);
}

void LTXAVEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
    projection_runner->projection.get_param_tensors(tensors, projection_prefix);
}

// The projection reports no operations of its own; only the language model's are collected.
void LTXAVEmbedder::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    llm->llm.get_param_tensor_ops(ops);
}

void LTXAVEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
}

void LTXAVEmbedder::set_runtime_backends(const std::vector<dade_backend *> & backends) {
    llm->set_runtime_backends(backends);
}

void LTXAVEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
}

void LTXAVEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(std::vector<uint64_t>(limits.begin(), limits.end()));
}

LLMTokens LTXAVEmbedder::tokenize(const std::string & text, std::pair<int, int> emphasis_range) {
    LLMTokens out;
    if (!llm_encode_pieces(*tokenizer, text, emphasis_range, false, out)) {
        return {};
    }
    // Ids, weights and mask are padded in one call to stay aligned, one entry per token; later
    // steps use all three by the same position.
    tokenizer->pad_tokens(out.ids, &out.weights, &out.mask, kPadLength, kMaxLength, false);
    return out;
}

// Gives an empty tensor for a prompt that cannot be encoded, but throws when the states have the
// wrong shape, since that points to the model and not to the prompt.
dv::Tensor<float> LTXAVEmbedder::encode_prompt(int n_threads, const std::string & text,
                                               std::pair<int, int> emphasis_range) {
    LLMTokens tokens = tokenize(text, emphasis_range);
    if (tokens.ids.empty()) {
        return {};
    }
    const int64_t n = int64_t(tokens.ids.size());
    // n includes the padding. The check stands before llm_prompt_mask, so an overlong prompt is
    // turned away before a mask is built for it.
    if (n > kLLMMaxPromptTokens) {
        LOG_ERROR("ltxav text encoder: the prompt makes %lld tokens; at most %lld fit the attention mask",
                  (long long) n, (long long) kLLMMaxPromptTokens);
        return {};
    }
    const dv::Tensor<int>   ids({ n }, std::vector<int>(tokens.ids.begin(), tokens.ids.end()));
    const dv::Tensor<float> mask = llm_prompt_mask(tokens.mask);
    dv::Tensor<float> all = llm->compute(n_threads, ids, mask, {}, {}, true, false, {}, {}, {}, {});
    if (all.empty()) {
        LOG_ERROR("ltxav text encoder: the Gemma run over %lld tokens gave no hidden states", (long long) n);
        return {};
    }
    if (all.dim() < 2 || all.shape(0) != sizes.features() || all.shape(1) != n) {
        throw std::invalid_argument("ltxav text encoder: hidden states " + dv::tensor_shape_to_string(all.shape()) +
                                    " are not " + count_text(sizes.states) + " states of " +
                                    count_text(sizes.width) + " features for " + count_text(n) + " tokens");
    }
    all.reshape_({ all.shape(0), n });
    // This is a count, not a position: with 20 valid tokens of 1,024 the normalisers take columns
    // 1,004 to 1,023, so the valid ones have to be the last.
    const int64_t valid = std::count_if(tokens.mask.begin(), tokens.mask.end(), [](float m) { return m > 0.0f; });
    if (valid == 0) {
        LOG_ERROR("ltxav text encoder: the prompt left no valid token");
        return {};
    }
    const dv::Tensor<float> rows =
        ltxav_feature_rows(std::move(all), tokens.weights, sizes.states, valid, dual_aggregate);
    return projection_runner->compute(n_threads, rows, false);
}

DiffusionCondition LTXAVEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const int64_t     start = dade_time_ms();
    const std::string text  = params.text;
    // The emphasis range spans the whole prompt. Its ends are ints, so the length is capped at
    // INT32_MAX before the cast; an empty prompt gives 0 to 0.
    dv::Tensor<float> context = encode_prompt(n_threads, text, { 0, int(std::min<size_t>(text.size(), INT32_MAX)) });
    if (context.empty()) {
        return {};
    }
    LOG_DEBUG("computing LTXAV condition graph completed, taking %lld ms", (long long) (dade_time_ms() - start));
    DiffusionCondition out;
    out.c_crossattn = std::move(context);
    return out;
}
