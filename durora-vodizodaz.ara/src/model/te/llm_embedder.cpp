// The language-model embedder: tokenization with emphasis, the additive mask
// and positions of one prompt, the extraction-layer rules of a split model,
// the template cut, and each family's road to its condition.
//
// The mask penalty is a quarter of the largest float, once for a padding key
// and once more for a key after the query: both together stay finite, so a
// query that sees only padding still gets a defined softmax.
#include "model/te/llm_embedder.h"

#include "core/log.h"
#include "core/parallel.h"
#include "core/prompt_attention.h"
#include "core/util.h"
#include "model/te/llm_templates.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

#include "dade.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

constexpr float   MASK_PENALTY  = FLT_MAX / 4;  // -8.5070586659632215e37 once
constexpr int64_t MAX_TOKENS    = kLLMMaxPromptTokens;
const char *      LLM_PREFIX    = "text_encoders.llm";
const char *      T5_PREFIX     = "text_encoders.t5xxl.transformer";
constexpr int32_t QWEN2_PAD_ID  = 151643;

// A one-dimensional tensor counts as a single token and an empty one as none, so the width and
// token checks in encode_prompt need no separate case for either.
int64_t width_of(const dv::Tensor<float> & t) { return t.dim() > 0 ? t.shape()[0] : 0; }
int64_t tokens_of(const dv::Tensor<float> & t) { return t.dim() > 1 ? t.shape()[1] : (t.dim() == 1 ? 1 : 0); }

// [a_width + b_width, tokens]: a's columns, then b's, token by token.
dv::Tensor<float> concat_width(const dv::Tensor<float> & a, const dv::Tensor<float> & b) {
    // Lets a context be assembled from nothing: the first slice joined to an empty tensor is
    // simply that slice.
    if (a.numel() == 0) {
        return b;
    }
    const int64_t wa = width_of(a), wb = width_of(b), n = tokens_of(b);
    // A mismatch here stops the program instead of failing the request, which is why encode_prompt
    // compares the token counts of the incoming tensors with its own before it joins them.
    DADE_ASSERT(tokens_of(a) == n);
    dv::Tensor<float> out({ wa + wb, n });
    for (int64_t t = 0; t < n; ++t) {
        std::copy_n(a.values().data() + t * wa, wa, out.values().data() + t * (wa + wb));
        std::copy_n(b.values().data() + t * wb, wb, out.values().data() + t * (wa + wb) + wa);
    }
    return out;
}

} // namespace

// Chooses the encoder family for an image or video model. A version without a case gets QWEN2_5_VL
// with no message, so a new model that uses another encoder needs its case here; the pad id and
// the built-in tokenizer in the constructor follow from this choice.
LLM::LLMArch llm_embedder_arch(ModelVersion version) {
    switch (version) {
    case VERSION_LINGBOT_VIDEO:
    case VERSION_QWEN_IMAGE_2_1:
    case VERSION_MINIMAX_H3:
    case VERSION_DAROZ_IMAGE:
    case VERSION_IDEOGRAM4:
    case VERSION_SEFI_IMAGE:
    case VERSION_KREA2:
    case VERSION_MAGE_FLOW:
    case VERSION_RIRI_3B:
    case VERSION_FLUX3_IMAGE_KLEIN:
    case VERSION_FIBO2_EDIT:
        return LLM::LLMArch::QWEN3_VL;
    case VERSION_FLUX2_KLEIN:
    case VERSION_Z_IMAGE:
    case VERSION_OVIS_IMAGE:
    case VERSION_Z_IMAGE_L2P:
        return LLM::LLMArch::QWEN3;
    case VERSION_FLUX2:
        return LLM::LLMArch::MISTRAL_SMALL3_2;
    case VERSION_ERNIE_IMAGE:
        return LLM::LLMArch::MINISTRAL3_3B;
    case VERSION_RUZA:
        return LLM::LLMArch::GPT_OSS_20B;
    case VERSION_PID:
        return LLM::LLMArch::GEMMA2_2B;
    case VERSION_MOSS_IMAGE:
        return LLM::LLMArch::QWEN3_5;
    default:
        return LLM::LLMArch::QWEN2_5_VL;
    }
}

// The id handed to the tokenizer for padding, so it has to belong to that family's vocabulary.
// Architectures without a case share the Qwen id.
int32_t llm_embedder_pad_id(LLM::LLMArch arch) {
    switch (arch) {
    case LLM::LLMArch::MISTRAL_SMALL3_2:
    case LLM::LLMArch::MINISTRAL3_3B:
        return 11;
    case LLM::LLMArch::QWEN3_5:
        return 248044;
    case LLM::LLMArch::GEMMA2_2B:
        return 0;
    case LLM::LLMArch::GPT_OSS_20B:
        return 199999;
    default:
        return QWEN2_PAD_ID;
    }
}

// Builds the [n, n] additive mask, one row per query and one column per key, from one flag per
// token (0 marks padding). With P for the penalty, the flags {1, 0} give the rows 0, -2P and 0,
// -P: the padded key costs P in both rows, and query 0 pays P again because that key comes after
// it.
dv::Tensor<float> llm_prompt_mask(const std::vector<float> & mask) {
    const size_t      n = mask.size();
    dv::Tensor<float> out({ int64_t(n), int64_t(n) });
    float *           m = out.values().data();
    for (size_t q = 0; q < n; ++q) {
        for (size_t k = 0; k < n; ++k) {
            float v = 0.0f;
            if (mask[k] == 0.0f) {
                v -= MASK_PENALTY;
            }
            if (k > q) {
                v -= MASK_PENALTY;
            }
            m[q * n + k] = v;
        }
    }
    return out;
}

// Writes the same n positions four times, one run after the other. A real token keeps its index in
// the padded sequence rather than being renumbered from the first real one, and padding gets 1:
// the flags {0, 0, 1, 1} become 1, 1, 2, 3 in each run.
dv::Tensor<int> llm_prompt_positions(const std::vector<float> & mask) {
    const size_t    n = mask.size();
    dv::Tensor<int> out({ int64_t(4 * n) });
    for (size_t s = 0; s < 4; ++s) {
        for (size_t j = 0; j < n; ++j) {
            out.values()[s * n + j] = mask[j] == 0.0f ? 1 : int(j);
        }
    }
    return out;
}

// -- construction and the conditioner operations --

LLMEmbedder::LLMEmbedder(dade_backend * backend, const TensorStorageMap & tensors, ModelVersion version,
                         const std::string & /*text*/, bool enable_vision,
                         std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
                         const LLM::LLMStageSpec & stage)
    : version(version), stage(stage) {
    // These three versions have no built-in tokenizer to fall back on; without this check they
    // would reach the Qwen2 fallback below and produce ids of another vocabulary. Testing before
    // the runner is built refuses the request before any model is set up.
    if (!tokenizer_config.has(TokenizerConfig::main)) {
        if (version == VERSION_MOSS_IMAGE) {
            throw std::runtime_error("MOSS-Image requires the official Qwen3.5 tokenizer.json; set "
                                     "dv_ctx_params_t::tokenizer");
        }
        if (version == VERSION_PID) {
            throw std::runtime_error("PiD requires an external Gemma 2 tokenizer.json; set dv_ctx_params_t::tokenizer");
        }
        if (version == VERSION_RUZA) {
            throw std::runtime_error("Ruza requires an external GPT-OSS tokenizer.json; set "
                                     "dv_ctx_params_t::tokenizer");
        }
    }
    const LLM::LLMArch arch = llm_embedder_arch(version);
    // The runner comes before the tokenizer because the tokenizer is created with the vocabulary
    // size that the runner's configuration holds.
    llm = std::make_shared<LLM::LLMRunner>(arch, backend, tensors, LLM_PREFIX, enable_vision, residency, stage);
    tokenizer = tokenizer_config.create(TokenizerConfig::main, llm->config.vocab_size, llm_embedder_pad_id(arch),
                                        false, false);
    // A null result means that no external tokenizer was configured or created, and a built-in one
    // takes its place according to the architecture. For the two Mistral families
    // require_stand_in_allowed is asked first.
    if (tokenizer == nullptr) {
        if (arch == LLM::LLMArch::MISTRAL_SMALL3_2 || arch == LLM::LLMArch::MINISTRAL3_3B) {
            tokenizer_config.require_stand_in_allowed(
                arch == LLM::LLMArch::MISTRAL_SMALL3_2 ? "the Mistral Small 3.2 text encoder"
                                                       : "the Ministral 3 text encoder",
                "Mistral",
                arch == LLM::LLMArch::MISTRAL_SMALL3_2
                    ? "tokenizer/tokenizer.json of the checkpoint's repository (black-forest-labs/FLUX.2-dev)"
                    : "tokenizer/tokenizer.json of the checkpoint's repository, beside its text_encoder/");
            tokenizer = std::make_shared<MistralTokenizer>();
        } else {
            tokenizer = std::make_shared<Qwen2Tokenizer>();
        }
    }
    // The second encoder is optional. One tensor under the prefix is enough to create it, and the
    // loop stops there; otherwise t5 stays null and the glyph step of the condition is skipped.
    // Requiring a dot after the prefix keeps a longer name that merely starts with the same
    // letters from matching, and the size test makes that character exist.
    if (version == VERSION_HUNYUAN_VIDEO) {
        const std::string prefix = T5_PREFIX;
        for (const auto & [name, storage] : tensors) {
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                name[prefix.size()] == '.') {
                t5 = std::make_shared<T5Runner>(backend, tensors, T5_PREFIX, false, residency);
                break;
            }
        }
    }
}

LLMEmbedder::LLMEmbedder(ModelVersion version, std::shared_ptr<LLM::LLMRunner> llm,
                         std::shared_ptr<Tokenizer> tokenizer, std::shared_ptr<T5Runner> t5)
    : version(version), tokenizer(std::move(tokenizer)), llm(std::move(llm)), t5(std::move(t5)) {
    // The parameter llm has been moved from by now, so this-> is needed to reach the member.
    // Taking the stage from the runner's own configuration keeps the two in agreement.
    if (this->llm != nullptr) {
        stage = this->llm->config.stage;
    }
}

DiffusionCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    return get_learned_condition_staged(n_threads, params, StageIO{});
}

std::vector<DADERunner *> LLMEmbedder::runners() {
    // The list has two entries in this order even without a T5 encoder, in which case the second
    // is null and callers have to skip it.
    return { static_cast<DADERunner *>(llm.get()), static_cast<DADERunner *>(t5.get()) };
}

void LLMEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
    if (t5 != nullptr) {
        t5->get_param_tensors(tensors);
    }
}
void LLMEmbedder::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    llm->llm.get_param_tensor_ops(ops);
}
void LLMEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    get_param_tensors(tensors);
}

// -- tokenization --

bool llm_encode_pieces(Tokenizer & tokenizer, const std::string & text, std::pair<int, int> attn_range,
                       bool split_quotes, LLMTokens & out) {
    // Clearing the result first means that tokens from an earlier call cannot mix with the new
    // ones.
    out = LLMTokens();
    WeightedPrompt pieces;
    // A negative start or an end below 1 turns emphasis parsing off. The range { 0, 0 } is the
    // usual way to ask for that, as when a template is tokenized just to be counted.
    if (attn_range.first < 0 || attn_range.second < 1) {
        pieces.push_back({ text, 1.0f });
    } else {
        // offsets past the end mean the end
        const size_t first  = std::min(size_t(attn_range.first), text.size());
        const size_t second = std::min(size_t(attn_range.second), text.size());
        // Text before and after the range goes in verbatim with weight 1, so brackets that belong
        // to a template are not read as emphasis. For a 10-byte text and the range { 4, 100 },
        // bytes 0 to 3 are plain, bytes 4 to 9 are parsed and nothing follows.
        if (first > 0) {
            pieces.push_back({ text.substr(0, first), 1.0f });
        }
        if (first < second) {
            WeightedPrompt parsed = parse_prompt_attention(text.substr(first, second - first));
            if (split_quotes) {
                parsed = split_quotation_attention(parsed);
            }
            for (auto & piece : parsed) {
                // a language model has no chunks: the break marker is no text
                if (piece.second == -1.0f && piece.first == "BREAK") {
                    continue;
                }
                pieces.push_back(std::move(piece));
            }
        }
        if (second < text.size()) {
            pieces.push_back({ text.substr(second), 1.0f });
        }
    }
    std::ostringstream rendered;
    rendered << "[";
    for (const auto & [piece, weight] : pieces) {
        rendered << "['" << piece << "', " << weight << "], ";
    }
    rendered << "]";
    LOG_DEBUG("parse '%s' to %s", escape_newlines(text).c_str(), rendered.str().c_str());

    // The pieces are encoded one by one, so no token spans two weights and each id takes the
    // weight of its piece; ids and weights stay equally long. If one piece fails, the ones already
    // encoded are thrown away, so the caller never sees half a prompt.
    for (const auto & [piece, weight] : pieces) {
        std::vector<int32_t> ids;
        std::string          error;
        if (!tokenizer.encode(piece, ids, {}, &error)) {
            out = LLMTokens();
            return false;
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.weights.insert(out.weights.end(), ids.size(), weight);
    }
    return true;
}

LLMTokens LLMEmbedder::tokenize(const std::string & text, std::pair<int, int> attn_range, size_t pad_length,
                                size_t max_length, bool split_quotes, const std::string & suffix) {
    LLMTokens out;
    // An empty result is the failure signal of this method, and encode_prompt gives up on it.
    if (!llm_encode_pieces(*tokenizer, text, attn_range, split_quotes, out)) {
        return {};
    }
    if (!suffix.empty()) {
        std::vector<int32_t> ids;
        std::string          error;
        // A suffix that fills max_length alone is refused, since it would leave no room for a
        // single prompt token.
        if (!tokenizer->encode(suffix, ids, {}, &error) || ids.size() >= max_length) {
            return {};
        }
        // The prompt is shortened in favour of the suffix, which must arrive whole: with
        // max_length 512 and a suffix of 12 tokens, at most 500 prompt tokens stay. Cutting after
        // the suffix was appended would remove the suffix first.
        const size_t keep = max_length - ids.size();
        if (out.ids.size() > keep) {
            out.ids.resize(keep);
            out.weights.resize(keep);
        }
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.weights.insert(out.weights.end(), ids.size(), 1.0f);
    }
    if (version == VERSION_FLUX3_IMAGE_KLEIN) {
        // Replaces the caller's pad length by the next multiple of 80, capped at max_length: 80
        // tokens stay 80, and 81 become 160.
        pad_length = std::min((out.ids.size() + 79) / 80 * 80, max_length);
    }
    // Padding runs last, when the suffix and its weights are in place, so that ids, weights and
    // mask are filled together.
    tokenizer->pad_tokens(out.ids, &out.weights, &out.mask, pad_length, max_length, false);
    return out;
}

// -- prompt encoding --

dv::Tensor<float> LLMEmbedder::encode_prompt(int n_threads, const std::string & prompt,
                                             std::pair<int, int> attn_range, size_t pad_length, int min_rows,
                                             const LLM::LLMRunner::ImageEmbeds & image_embeds,
                                             const std::set<int> & layers, int start_idx, bool split_quotes,
                                             size_t max_length, const LLM::LLMRunner::DeepstackEmbeds & block_embeds,
                                             const std::vector<LLM::ImageGrid> & image_grids,
                                             const std::string & suffix, dv::Tensor<float> * mask_out,
                                             const StageIO & io) {
    LLMTokens tokens = tokenize(prompt, attn_range, pad_length, max_length, split_quotes, suffix);
    if (tokens.ids.empty()) {
        return {};
    }
    const size_t  n      = tokens.ids.size();
    const int64_t hidden = llm->config.hidden_size;
    // The mask grows with the square of the prompt: 10000 tokens would already need 100 million
    // floats, or 400 MB. The limit is tested before that memory is requested.
    if (int64_t(n) > MAX_TOKENS) {
        LOG_ERROR("prompt encoding: the prompt makes %zu tokens; at most %lld fit this encoder's attention mask", n,
                  (long long) MAX_TOKENS);
        return {};
    }
    // Ids are looked up only by the stage that owns the embedding table; later stages start from
    // hidden states, so their ids need no check. An id past the last row would read outside the
    // table.
    if (!stage.enabled || stage.owns_embed) {
        for (int32_t id : tokens.ids) {
            if (id < 0 || int64_t(id) >= llm->config.vocab_size) {
                LOG_ERROR("prompt encoding: token id %d lies outside the %lld embedding rows; the tokenizer does not "
                          "match the model",
                          id, (long long) llm->config.vocab_size);
                return {};
            }
        }
    }
    // Guarantees that at least one row is left after the template cut, which keeps the copy at the
    // end of this method inside the result.
    if (start_idx < 0 || size_t(start_idx) >= n) {
        LOG_ERROR("prompt encoding: cutting the %d template tokens leaves none of the prompt's %zu", start_idx, n);
        return {};
    }
    // A later stage tokenizes the prompt again to get its mask, weights and cut. Those line up
    // with the hidden states it receives only if both sides count the same tokens.
    if (!io.hidden.empty()) {
        if (tokens_of(io.hidden) != int64_t(n)) {
            LOG_ERROR("staged encode: the hop holds %lld tokens and this stage's prompt makes %zu; an image the stage "
                      "that embeds the prompt was given has to be described to every later one",
                      (long long) tokens_of(io.hidden), n);
            return {};
        }
        if (width_of(io.hidden) != hidden) {
            LOG_ERROR("staged encode: the hop is %lld wide and this model's hidden size is %lld",
                      (long long) width_of(io.hidden), (long long) hidden);
            return {};
        }
    }
    if (!io.contextHead.empty() && tokens_of(io.contextHead) != int64_t(n)) {
        LOG_ERROR("staged encode: contextHead holds %lld tokens and this stage's prompt makes %zu",
                  (long long) tokens_of(io.contextHead), n);
        return {};
    }

    dv::Tensor<int>   input_ids({ int64_t(n) }, std::vector<int>(tokens.ids.begin(), tokens.ids.end()));
    const dv::Tensor<float> attention_mask = tokens.mask.empty() ? dv::Tensor<float>() : llm_prompt_mask(tokens.mask);
    const dv::Tensor<int>   positions =
        version == VERSION_FLUX3_IMAGE_KLEIN ? llm_prompt_positions(tokens.mask) : dv::Tensor<int>();

    // Layer number l stands for the state after l layers, so a stage over [begin, end) produces
    // the numbers begin + 1 to end, and number begin is the state that entered it. With the
    // extraction layers {9, 18, 27}, a stage over [9, 27) computes 18 and 27 and finds 9 in
    // io.hidden.
    std::set<int> out_layers = layers;
    if (stage.enabled) {
        std::set<int> held;
        for (int l : out_layers) {
            if (l > stage.layer_begin && l <= stage.layer_end) {
                held.insert(l);
            }
        }
        // the state entering the stage is one of its slices when layer_begin is listed
        const bool takes_incoming = stage.owns_context && layers.count(int(stage.layer_begin)) > 0;
        // The stage that owns the context is the one that joins the slices, so it has to compute
        // at least one of them itself.
        if (stage.owns_context) {
            if (held.empty()) {
                LOG_ERROR("staged encode: layers [%d, %d) own the context but contain none of its extraction layers",
                          int(stage.layer_begin), int(stage.layer_end));
                return {};
            }
            out_layers = held;
        } else {
            // A stage that does not own the context passes on a single state, the one after its
            // last layer. With an extraction layer at 9, a stage over [0, 9) is fine because that
            // state is the slice, while [0, 12) is refused because the slice would be lost.
            if (!held.empty() && !(held.size() == 1 && *held.begin() == int(stage.layer_end))) {
                LOG_ERROR("staged encode: an extraction layer falls strictly inside layers [%d, %d), which do not own "
                          "the context; split at the extraction layer instead",
                          int(stage.layer_begin), int(stage.layer_end));
                return {};
            }
            out_layers = { int(stage.layer_end) };
        }
        if (takes_incoming && io.hidden.empty()) {
            LOG_ERROR("staged encode: layer %d is an extraction layer but no hidden states entered the stage",
                      int(stage.layer_begin));
            return {};
        }
    }

    dv::Tensor<float> result = llm->compute(n_threads, input_ids, attention_mask, image_embeds, out_layers, false,
                                            false, block_embeds, image_grids, io.hidden, positions);
    if (result.empty()) {
        LOG_ERROR("LLM prompt encoding failed");
        return {};
    }
    // The hop leaves unweighted and uncut, since the next stage compares its token count with the
    // full prompt and the weighting and the cut belong to the finished context.
    if (stage.enabled && !stage.owns_context) {
        return result;
    }
    if (stage.enabled) {
        // The slices are joined in ascending layer order: those captured by earlier stages, then
        // the state that entered this one if it is listed, then those computed here. For the
        // layers {9, 18, 27} and a stage over [18, 27), the head brings 9, io.hidden is 18 and the
        // result is 27.
        dv::Tensor<float> context = io.contextHead;
        if (layers.count(int(stage.layer_begin)) > 0) {
            context = concat_width(context, io.hidden);
        }
        context = concat_width(context, result);
        // The sum of the widths shows whether a slice is absent: three layers of width 4096 must
        // make 12288. The test runs before weighting, so an incomplete context never leaves the
        // encoder.
        const int64_t expected = int64_t(layers.size()) * hidden;
        if (width_of(context) != expected) {
            LOG_ERROR("staged encode: the assembled context is %lld wide and %zu extraction layers of %lld make %lld; "
                      "contextHead must hold every slice captured before layer %d",
                      (long long) width_of(context), layers.size(), (long long) hidden, (long long) expected,
                      int(stage.layer_begin));
            return {};
        }
        result = std::move(context);
    }

    // The weights are one per token of the whole prompt, template included, so they have to be
    // applied before the template rows are cut off.
    result = apply_token_weights(std::move(result), tokens.weights);

    const int64_t width = width_of(result);
    const int64_t kept  = int64_t(n) - start_idx;
    // min_rows can only lengthen the output. For 100 tokens, a cut of 34 and min_rows 256, 66 rows
    // are copied to the front of a 256-row tensor and the rows behind them are not written here.
    // The mask below is cut at the same place, so its entry i belongs to row i.
    const int64_t rows  = std::max<int64_t>(kept, min_rows);
    dv::Tensor<float> out({ width, rows });
    std::copy_n(result.values().data() + int64_t(start_idx) * width, kept * width, out.values().data());
    if (mask_out != nullptr) {
        *mask_out = dv::Tensor<float>({ rows });
        std::copy(tokens.mask.begin() + start_idx, tokens.mask.end(), mask_out->values().begin());
    }
    return out;
}

// -- reference image sizing --

void LLMEmbedder::resize_image_dims(int width, int height, int & out_width, int & out_height, int factor,
                                    int min_size, int max_size, int mode) {
    // Arguments outside the accepted range leave out_width and out_height as the caller set them.
    if (factor < 1 || width < 1 || height < 1 || (mode != 1 && mode != 2)) {
        return;
    }
    // All three round to a multiple of factor. The first two could reach zero for a small side, so
    // they are held at one factor; rounding a positive value up gives at least one factor anyway.
    const auto nearest = [&](double v) { return std::max(factor, int(std::round(v / factor)) * factor); };
    const auto down    = [&](double v) { return std::max(factor, int(std::floor(v / factor)) * factor); };
    const auto up      = [&](double v) { return int(std::ceil(v / factor)) * factor; };
    const double longer = double(std::max(width, height));
    const double area   = double(width) * double(height);
    // Equal limits ask for one fixed size: the longer side in mode 1, the pixel area in mode 2. In
    // mode 1 with size 384 and factor 28, a 1000 x 500 image scales to 384 x 192 and becomes 392 x
    // 196.
    if (min_size == max_size && min_size > 0) {
        const double s = mode == 1 ? min_size / longer : std::sqrt(min_size / area);
        out_width      = nearest(width * s);
        out_height     = nearest(height * s);
        return;
    }
    // Mode 1 bounds the longer side. Shrinking rounds down so that the upper limit still holds
    // after rounding, and growing rounds up for the same reason at the lower one. An image already
    // within the limits leaves the outputs as they came in.
    if (mode == 1) {
        if (max_size > 0 && longer > max_size) {
            const double s = max_size / longer;
            out_width      = down(width * s);
            out_height     = down(height * s);
        } else if (min_size > 0 && min_size > longer) {
            const double s = min_size / longer;
            out_width      = up(width * s);
            out_height     = up(height * s);
        }
        return;
    }
    // Mode 2 bounds the area and reads the outputs as input: the size the caller put there decides
    // whether to rescale, while the scale itself comes from the original width and height. A 1000
    // x 1000 image above a limit of 262144 pixels scales to 512 x 512 and, with factor 28, ends at
    // 504 x 504.
    const double current = double(out_width) * double(out_height);
    if (max_size > 0 && current > max_size) {
        const double s = std::sqrt(area / max_size);
        out_width      = down(width / s);
        out_height     = down(height / s);
    } else if (min_size > 0 && current < min_size) {
        const double s = std::sqrt(min_size / area);
        out_width      = up(width * s);
        out_height     = up(height * s);
    }
}

// -- post-processing --

std::string hunyuan_glyph_text(const std::string & prompt) {
    static const std::pair<std::string, std::string> pairs[] = {
        { "\"", "\"" }, { "\xE2\x80\x98", "\xE2\x80\x99" }, { "\xE2\x80\x9C", "\xE2\x80\x9D" } };
    std::string out;
    // The prompt is searched once per kind of quotation mark, so the output is grouped by kind and
    // not by place in the prompt. A prompt containing "hi" in straight quotes yields Text "hi".
    // with a space after it. An opening mark without a closing one ends the search for its kind,
    // and a prompt without quotes gives an empty string.
    for (const auto & [open, close] : pairs) {
        size_t at = 0;
        while (true) {
            const size_t o = prompt.find(open, at);
            if (o == std::string::npos) {
                break;
            }
            const size_t c = prompt.find(close, o + open.size());
            if (c == std::string::npos) {
                break;
            }
            out += "Text \"" + prompt.substr(o + open.size(), c - o - open.size()) + "\". ";
            // Resuming after the closing mark matters for the straight quotes, whose two marks are
            // the same: otherwise the closing one would be taken for the next opening.
            at = c + close.size();
        }
    }
    return out;
}

std::vector<int32_t> hunyuan_glyph_ids(const std::string & glyph_text) {
    std::vector<int32_t> ids;
    // Reading the bytes as unsigned keeps the ids of non-ASCII text positive: 'A' (65) becomes 68,
    // and byte 226 becomes 229.
    for (unsigned char c : glyph_text) {
        ids.push_back(int32_t(c) + 3);
    }
    ids.push_back(1);
    return ids;
}

dv::Tensor<float> fibo2_edit_regroup(const dv::Tensor<float> & result) {
    constexpr int64_t SLICE = 2560, SLICES = 15, GROUPS = 6, GROUP_WIDTH = 3 * SLICE;
    // A result that is not 15 slices of 2560 wide is handed back unchanged.
    if (width_of(result) != SLICE * SLICES) {
        return result;
    }
    const int64_t     rows = tokens_of(result);
    dv::Tensor<float> out({ GROUP_WIDTH, rows, GROUPS });
    const float *     in  = result.values().data();
    float *           dst = out.values().data();
    // Rows are independent: each one fills its own places in all six groups, and the scratch
    // buffer belongs to one chunk, so the workers share no memory they write to.
    dv::parallel_for(0, rows, 1, [&](int64_t b, int64_t e) {
        std::vector<float> normed(SLICE * SLICES);
        for (int64_t r = b; r < e; ++r) {
            const float * row = in + r * SLICE * SLICES;
            for (int64_t s = 0; s < SLICES; ++s) {
                double sq = 0;
                for (int64_t i = 0; i < SLICE; ++i) {
                    sq += double(row[s * SLICE + i]) * row[s * SLICE + i];
                }
                // Brings each slice to a root mean square of about 1. The small constant keeps the
                // scale finite for a slice of zeros.
                const float scale = float(1.0 / std::sqrt(sq / SLICE + 0.000001));
                for (int64_t i = 0; i < SLICE; ++i) {
                    normed[s * SLICE + i] = row[s * SLICE + i] * scale;
                }
            }
            for (int64_t g = 0; g < GROUPS; ++g) {
                // A group takes three slices that lie five apart. Group 1 gets 0, 5, 10, group 2
                // gets 1, 6, 11, and so on to group 5 with 4, 9, 14; group 0 gets 2, 7, 12, the
                // same slices as group 3.
                const int64_t first = g == 0 ? 2 : g - 1;
                for (int64_t k = 0; k < 3; ++k) {
                    std::copy_n(normed.data() + (first + 5 * k) * SLICE, SLICE,
                                dst + (g * rows + r) * GROUP_WIDTH + k * SLICE);
                }
            }
        }
    });
    return out;
}

bool qwen_image_slots(const std::vector<std::pair<int, int>> & slots, int start_idx, int64_t rows,
                      dv::Tensor<int> & out) {
    out = dv::Tensor<int>({ rows });
    for (size_t k = 0; k < slots.size(); ++k) {
        // Slot positions count from the start of the whole prompt, while the output begins after
        // the template. With a cut of 34, the slot { 40, 16 } covers the entries 6 to 21. A slot
        // that begins inside the template or runs past the last row fails the call and empties the
        // output.
        const int64_t d = int64_t(slots[k].first) - start_idx;
        const int64_t n = slots[k].second;
        if (d < 0 || n < 0 || d + n > rows) {
            LOG_ERROR("Qwen Image 2.1 image slots exceed the encoded prompt");
            out = {};
            return false;
        }
        // Entries carry the slot's number counted from 1, which leaves 0 for text.
        std::fill_n(out.values().begin() + d, n, int(k + 1));
    }
    return true;
}

dv::Tensor<int> minimax_h3_token_tags(const std::vector<LLM::ImageGrid> & grids, int64_t rows) {
    dv::Tensor<int> tags({ rows }, std::vector<int>(size_t(rows), 1));
    for (const LLM::ImageGrid & g : grids) {
        // The zeroed range takes in one entry before the image and one after it: index 5 with size
        // 4 clears the entries 4 to 9. Both ends are clamped, so an image at index 0 or at the end
        // of the prompt stays inside the tensor.
        const int64_t from = std::max<int64_t>(g.index, 1) - 1;
        const int64_t to   = std::min<int64_t>(int64_t(g.index) + g.size + 1, rows);
        for (int64_t i = from; i < to; ++i) {
            tags.values()[i] = 0;
        }
    }
    return tags;
}

// -- the family roads --

int LLMEmbedder::count_tokens(const std::string & text, bool skip_pad) {
    std::vector<int32_t> ids;
    std::string          error;
    if (!tokenizer->encode(text, ids, {}, &error)) {
        LOG_ERROR("prompt template: the tokenizer failed on the template: %s", error.c_str());
        return -1;
    }
    // Pad ids inside the template can be left out of the count, so the cut then equals the number
    // of the template's other tokens. A failure gives -1, because 0 is a valid count.
    if (skip_pad) {
        return int(std::count_if(ids.begin(), ids.end(), [](int32_t id) { return id != QWEN2_PAD_ID; }));
    }
    return int(ids.size());
}

DiffusionCondition LLMEmbedder::pid_condition(int n_threads, const std::string & prompt, int64_t t0) {
    // The template is counted without padding and with a limit too high to cut it, since its
    // length sets the size of the real encoding below.
    const size_t n = tokenize(llm_templates::T14, { 0, 0 }, 0, 100000000, false, "").ids.size();
    if (n == 0) {
        LOG_ERROR("PiD: the tokenizer makes no tokens of the prompt template");
        return {};
    }
    const LLMRoad road = llm_text_road(version, prompt, llm->config.num_layers);
    extraction_layers.clear();
    dv::Tensor<float> context = encode_prompt(n_threads, road.prompt, road.attn_range, n + 298, 0, {}, {}, 0, false,
                                              n + 298, {}, {}, "", nullptr, StageIO{});
    if (context.empty()) {
        return {};
    }
    const int64_t rows = tokens_of(context);
    // Keeps the first row and the last 299. For a template of 50 tokens and 348 encoded rows, that
    // is row 0 and the rows 49 to 347; a result of 300 rows or fewer passes unchanged.
    if (rows > 300) {
        const int64_t     w = width_of(context);
        dv::Tensor<float> kept({ w, 300 });
        std::copy_n(context.values().data(), w, kept.values().data());
        std::copy_n(context.values().data() + (rows - 299) * w, 299 * w, kept.values().data() + w);
        context = std::move(kept);
    }
    LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long) (dade_time_ms() - t0));
    DiffusionCondition cond;
    cond.c_crossattn = std::move(context);
    return cond;
}

// Runs a request from prompt to condition: the cache lookup, the choice of the road, the placing
// of images, the template count, the encoding and last the steps of one family. An empty condition
// means failure at whichever step it happened. The order matters, because the count sets the cut
// that both the encoding and the image slots use.
DiffusionCondition LLMEmbedder::get_learned_condition_staged(int n_threads, const ConditionerParams & params,
                                                             StageIO io) {
    const std::string & prompt   = params.text;
    const bool          has_refs = (params.ref_images != nullptr && !params.ref_images->empty()) ||
                          (params.ref_sizes != nullptr && !params.ref_sizes->empty());
    const bool has_media = (params.presentation_items != nullptr && !params.presentation_items->empty()) ||
                           io.media_items_present || !io.vision_blocks.empty();
    const bool cache_eligible = version == VERSION_MINIMAX_H3 && params.reuse_condition && !has_refs && !has_media;
    if (version == VERSION_MINIMAX_H3) {
        // An H3 request that does not qualify also drops the stored condition, so the same text
        // asked for afterwards is encoded again. A hit needs exactly the same prompt.
        if (!cache_eligible) {
            cache_valid = false;
        } else if (cache_valid && cache_prompt == prompt) {
            LOG_INFO("H3 conditioning cache hit");
            return cache_condition;
        }
    }
    const int64_t t0 = dade_time_ms();

    // the templates that change with reference images take them only where
    // the road reads them: Z-Image always, the edit roads through a tower
    const int  images          = params.ref_images != nullptr ? int(params.ref_images->size()) : 0;
    const bool z_image         = version == VERSION_Z_IMAGE || version == VERSION_Z_IMAGE_L2P;
    const int  template_images = z_image || llm->enable_vision ? images : 0;
    LLMRoad    road            = llm_text_road(version, prompt, llm->config.num_layers, template_images);
    if (!road.known) {
        dade_abort(__FILE__, __LINE__, "unknown version %d", int(version));
    }
    if (z_image && images > 0) {
        LOG_INFO("ZImageOmniPipeline");
    }
    VisionTokens vision;
    // A request without images or other media does not enter place_vision, and the empty
    // VisionTokens is then passed on.
    if ((has_refs || has_media) && !place_vision(n_threads, params, io, road, vision)) {
        return {};
    }
    switch (road.count) {
    case LLMRoadCount::NONE:
        break;
    // The number of template rows to cut is measured with the tokenizer in use, so it follows the
    // template text and the vocabulary.
    case LLMRoadCount::START:
    case LLMRoadCount::START_PAD: {
        const int n = count_tokens(road.count_text, road.count == LLMRoadCount::START_PAD);
        if (n < 0) {
            return {};
        }
        if (road.count == LLMRoadCount::START_PAD) {
            LOG_DEBUG("prompt_template_encode_start_idx %d", n);
        }
        road.start_idx = n;
        break;
    }
    case LLMRoadCount::PID:
        // This road has its own encoding and trimming and leaves here, so nothing further down
        // applies to it.
        return pid_condition(n_threads, prompt, t0);
    case LLMRoadCount::RIRI: {
        const size_t n = tokenize(road.count_text, { 0, 0 }, 0, 100000000, false, "").ids.size();
        if (n == 0) {
            LOG_ERROR("Riri-3B: the tokenizer makes no tokens of the prompt template");
            return {};
        }
        // The template is cut away again after encoding, so a limit of n + 300 leaves up to 300
        // tokens for the prompt itself.
        road.start_idx  = int(n);
        road.max_length = n + 300;
        break;
    }
    }

    // Extra prompts are encoded below with an empty StageIO, from text to finished context, which
    // a stage holding part of the layers cannot do.
    DADE_ASSERT(!stage.enabled || road.extra_prompts.empty());
    extraction_layers = road.layers;
    dv::Tensor<float> mask;
    dv::Tensor<float> result =
        encode_prompt(n_threads, road.prompt, road.attn_range, road.pad_length, road.min_rows, vision.image_embeds,
                      road.layers, road.start_idx, road.split_quotes, road.max_length, vision.block_embeds,
                      vision.grids, road.suffix, road.mask_out ? &mask : nullptr, io);
    if (result.empty()) {
        return {};
    }
    DiffusionCondition cond;
    // What a stage without the context returns is the hidden state for the next stage, carried in
    // c_crossattn. It must leave before the steps below, which expect the finished context.
    if (stage.enabled && !stage.owns_context) {
        cond.c_crossattn = std::move(result);
        return cond;
    }

    if (t5 != nullptr) {
        const std::string glyph = hunyuan_glyph_text(prompt);
        // The T5 encoder runs only when the prompt quotes some text, so c_contexts may hold no
        // glyph entry. When there is one, it comes before the extra prompts.
        if (!glyph.empty()) {
            const std::vector<int32_t> ids = hunyuan_glyph_ids(glyph);
            dv::Tensor<int>   input({ int64_t(ids.size()) }, std::vector<int>(ids.begin(), ids.end()));
            dv::Tensor<float> states = t5->compute(n_threads, input, {}, false);
            if (states.empty()) {
                LOG_ERROR("Hunyuan Video: encoding the glyph text failed");
                return {};
            }
            cond.c_contexts.push_back(std::move(states));
        }
    }
    // Extra prompts share the layers, cut and limits of the main one, but take no suffix, grids or
    // block embeddings and return no mask. One failure discards the whole condition.
    for (const std::string & extra : road.extra_prompts) {
        dv::Tensor<float> states = encode_prompt(n_threads, extra, { 0, 0 }, road.pad_length, road.min_rows,
                                                 vision.image_embeds, road.layers, road.start_idx, road.split_quotes,
                                                 road.max_length, {}, {}, "", nullptr, StageIO{});
        if (states.empty()) {
            return {};
        }
        cond.c_contexts.push_back(std::move(states));
    }
    LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long) (dade_time_ms() - t0));

    // Taken while result still holds the context; the tags and slots below need one entry per row
    // of it.
    const int64_t rows = tokens_of(result);
    if (version == VERSION_FIBO2_EDIT) {
        result = fibo2_edit_regroup(result);
    }
    if (version == VERSION_QWEN_IMAGE_2_1) {
        // the image slots come with reference images; without them every entry is 0
        if (!qwen_image_slots(vision.slots, road.start_idx, rows, cond.c_ids_c)) {
            return {};
        }
    }
    if (version == VERSION_MINIMAX_H3) {
        cond.c_ids_c = minimax_h3_token_tags(vision.grids, rows);
    }
    cond.c_crossattn = std::move(result);
    if (road.mask_out) {
        cond.c_vector = std::move(mask);
    }
    // Stored after the last step, so a hit returns the finished condition with its tags. Requests
    // with images never get here as eligible, which is why the prompt text is enough as the key.
    if (cache_eligible) {
        cache_condition = cond;
        cache_prompt    = prompt;
        cache_valid     = true;
    }
    return cond;
}
