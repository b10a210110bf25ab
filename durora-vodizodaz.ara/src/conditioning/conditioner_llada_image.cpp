// LLaDA-Image prompts and edits: template, the four runs, and the bounds of
// the request's sizes.
#include "conditioning/conditioner_llada_image.h"

#include "core/interpolate.h"
#include "core/log.h"
#include "core/tensor_ops.h"

#include <cctype>
#include <limits>
#include <stdexcept>

// Turns a templated prompt, and for an edit a reference image, into the tensors that condition the
// diffusion model. The constructor builds the language model first, because the tokenizer and the
// width check read its config, and creates the SigVQ runner only if its weights exist.
// get_learned_condition then chains the runs, each on the output of the one before, and hands an
// edit's text result to edit_tokens. A run that gives nothing ends the chain with an empty
// condition.
LLaDAImageEmbedder::LLaDAImageEmbedder(dade_backend * backend, const TensorStorageMap & tensors,
                                       const std::string & llm_prefix, const std::string & query_former_prefix,
                                       const std::string & text_projection_prefix, const std::string & sigvq_prefix,
                                       std::shared_ptr<DeviceResidencyManager> residency,
                                       const TokenizerConfig & tokenizer_config, const LLaDAImageSizes & sizes) :
    llm_prefix(llm_prefix),
    query_former_prefix(query_former_prefix),
    text_projection_prefix(text_projection_prefix),
    sigvq_prefix(sigvq_prefix) {
    if (!tokenizer_config.has(TokenizerConfig::main)) {
        throw std::runtime_error(
            "LLaDA-Image requires an external LLaDA2 tokenizer.json; set dv_ctx_params_t::tokenizer");
    }
    llm = sizes.llm ? std::make_shared<LLM::LLMRunner>(*sizes.llm, backend, tensors, llm_prefix, residency)
                    : std::make_shared<LLM::LLMRunner>(LLM::LLMArch::LLADA2_MOE, backend, tensors, llm_prefix, false,
                                                       residency, LLM::LLMStageSpec{});
    tokenizer = tokenizer_config.create(TokenizerConfig::main, llm->config.vocab_size, kPadId, false, false);
    // the query embeddings replace rows of the model's input, and the
    // projection reads its states: one width for all three
    const int64_t width = llm->config.hidden_size;
    if (sizes.query_former.hidden_size != width || sizes.text_projection.hidden_size != width) {
        throw std::runtime_error("LLaDA-Image's language model is " + std::to_string(width) +
                                 " wide, but its query former is " + std::to_string(sizes.query_former.hidden_size) +
                                 " and its text projection " + std::to_string(sizes.text_projection.hidden_size));
    }
    using namespace LLaDAImageTE;
    query_former =
        std::make_shared<QueryFormerRunner>(backend, tensors, query_former_prefix, residency, sizes.query_former);
    text_projection = std::make_shared<TextProjectionRunner>(backend, tensors, text_projection_prefix, residency,
                                                             sizes.text_projection);
    // The dot makes the prefix match a whole name part: for the prefix "sigvq",
    // "sigvq.proj.weight" counts and "sigvq2.proj.weight" does not. One hit is enough, hence the
    // break; with none the pointer stays null and edits are refused later.
    const std::string dotted = sigvq_prefix + ".";
    for (const auto & [name, ts] : tensors) {
        if (name.compare(0, dotted.size(), dotted) == 0) {
            sigvq = std::make_shared<SigVQRunner>(backend, tensors, sigvq_prefix, residency, sizes.sigvq);
            break;
        }
    }
}

void LLaDAImageEmbedder::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
    query_former->get_param_tensors(tensors);
    text_projection->get_param_tensors(tensors);
    if (sigvq != nullptr) {
        sigvq->get_param_tensors(tensors);
    }
}
void LLaDAImageEmbedder::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    llm->llm.get_param_tensor_ops(ops);
}
void LLaDAImageEmbedder::get_layer_split_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm->get_param_tensors(tensors);
}
void LLaDAImageEmbedder::set_runtime_backends(const std::vector<dade_backend *> & backends) {
    llm->set_runtime_backends(backends);
}
void LLaDAImageEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
}
void LLaDAImageEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<size_t> & limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(std::vector<uint64_t>(limits.begin(), limits.end()));
}

std::string LLaDAImageEmbedder::prompt_text(const std::string & text) {
    size_t begin = 0, end = text.size();
    // The cast matters for UTF-8 text: where char is signed, bytes from 0x80 up are negative, and
    // std::isspace is undefined for those.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    // Nothing is left after trimming, so the colon and the prompt drop out of the template.
    // Otherwise two spaces, "a cat" and two more blanks give begin 2 and end 7, and substr takes
    // the 5 characters between.
    if (begin == end) {
        return "<role>HUMAN</role> Generate an image.\n<role>ASSISTANT</role>\n<IMAGE1>";
    }
    return "<role>HUMAN</role> Generate an image: " + text.substr(begin, end - begin) +
           "\n<role>ASSISTANT</role>\n<IMAGE1>";
}

std::vector<float> LLaDAImageEmbedder::attention_mask(int64_t n, int64_t queries) {
    const int64_t      L = n + queries;
    // A quarter of the lowest float, about -8.5e37, is far enough down for softmax to give zero
    // weight, yet leaves room to add a score without overflowing to minus infinity.
    const float        masked = -std::numeric_limits<float>::max() / 4.0f;
    std::vector<float> mask(size_t(L * L), 0.0f);
    // Row i is the position that looks, column j the one looked at. With n = 2 and 2 queries, L is
    // 4 and the entries 2, 3, 6 and 7 are masked; the two query rows stay zero.
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = n; j < L; ++j) {
            mask[size_t(i * L + j)] = masked;
        }
    }
    return mask;
}

DiffusionCondition LLaDAImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams & params) {
    const bool edit = params.ref_images != nullptr && !params.ref_images->empty();
    if (edit && sigvq == nullptr) {
        LOG_ERROR("LLaDA-Image editing requires connectors with SigVQ weights");
        return {};
    }
    std::vector<int32_t> ids;
    if (!tokenizer->encode(prompt_text(params.text), ids, TokenPieceCallback(), nullptr)) {
        return {};
    }
    const int64_t n_text = int64_t(ids.size());
    DADE_ASSERT(n_text > 0);
    const int64_t Q = query_former->config.num_queries;
    const int64_t L = n_text + Q;
    // The bound comes before the mask, which takes L * L floats: 1,000 prompt tokens and 256
    // queries make 1,256 squared, 1,577,536 values or about 6.3 MB.
    if (L > llm->config.max_position_embeddings) {
        LOG_ERROR("LLaDA-Image prompt of %lld tokens and %lld queries exceeds the language model's %lld positions",
                  (long long) n_text, (long long) Q, (long long) llm->config.max_position_embeddings);
        return {};
    }
    const dv::Tensor<int>   prompt({ n_text }, std::vector<int>(ids.begin(), ids.end()));
    const dv::Tensor<float> embeds = llm->compute_input_embeds(n_threads, prompt);
    if (embeds.empty()) {
        return {};
    }
    dv::Tensor<float> queries = query_former->compute(n_threads, embeds);
    if (queries.empty()) {
        return {};
    }
    // The query slots need ids only to give the sequence its length of L; the query embeddings are
    // placed over them from index n_text on, the first placeholder.
    std::vector<int> padded(ids.begin(), ids.end());
    padded.insert(padded.end(), size_t(Q), tokenizer->pad_token_id);
    const dv::Tensor<float> mask({ L, L }, attention_mask(n_text, Q));
    LLM::LLMRunner::ImageEmbeds placed;
    placed.emplace_back(int(n_text), std::move(queries));
    const dv::Tensor<float> hidden =
        llm->compute(n_threads, dv::Tensor<int>({ L }, std::move(padded)), mask, placed,
                     { int(llm->config.num_layers + 1) }, false, true, {}, {}, dv::Tensor<float>(), dv::Tensor<int>());
    if (hidden.empty()) {
        return {};
    }
    DiffusionCondition condition;
    condition.c_crossattn = text_projection->compute(n_threads, hidden);
    if (condition.c_crossattn.empty()) {
        return {};
    }
    // edit_tokens takes the finished text context over. If it fails, that context is dropped with
    // it, so a failed edit never comes back as a text-only condition.
    return edit ? edit_tokens(n_threads, params, std::move(condition)) : condition;
}

// Adds the prior of the first reference image; further images are not read. The image's own size
// plays no part in the bound, since it is resampled to half the requested output.
DiffusionCondition LLaDAImageEmbedder::edit_tokens(int n_threads, const ConditionerParams & params,
                                                   DiffusionCondition condition) {
    const dv::Tensor<float> & ref   = params.ref_images->front();
    const int64_t             w     = params.width / 2;
    const int64_t             h     = params.height / 2;
    const int64_t             limit = kMaxEditSide;
    // A side of 4,096 halves to 2,048 and passes; 4,098 gives 2,049 and is refused before the
    // resampled image is allocated.
    if (w > limit || h > limit) {
        LOG_ERROR("LLaDA-Image edit of %d x %d is refused: the reference image is read at half the size, at most "
                  "%lld pixels on each side",
                  params.width, params.height, (long long) limit);
        return {};
    }
    std::vector<int64_t> shape = ref.shape();
    if (shape.size() < 2) {
        LOG_ERROR("LLaDA-Image reference image of shape %s is refused", dv::tensor_shape_to_string(shape).c_str());
        return {};
    }
    // Only the first two extents change and the rest carry over from the reference, which is why a
    // shape with fewer than two is refused above.
    shape[0] = w;
    shape[1] = h;
    dv::Tensor<float> image = dv::ops::interpolate(ref, shape, dv::ops::InterpolateMode::Bilinear, false, false);
    // Maps values from 0..1 to -1..1: 0 becomes -1, 0.5 becomes 0 and 1 stays 1.
    image *= 2.0f;
    image -= 1.0f;
    dv::Tensor<float> prior = sigvq->compute(n_threads, image);
    if (prior.empty()) {
        return {};
    }
    condition.c_contexts.push_back(std::move(prior));
    return condition;
}
