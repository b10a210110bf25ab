// The CLIP conditioner: tokenizing with emphasis, BREAK and custom words,
// reading embedding files into custom rows, and encoding chunk by chunk.
//
// The custom rows are host bytes of the token tables' type (F32), row after
// row; each encoder call hands them to the runner with their byte size, so
// a custom id can only address a row that exists.
#include "conditioning/conditioner_clip.h"

#include "core/log.h"
#include "core/prompt_attention.h"
#include "core/shape_ops.h"
#include "core/tensor_util.h"
#include "model_loader.h"
#include "tokenizers/clip_tokenizer.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

struct VersionTraits {
    bool    sdxl;
    bool    sd2;
};

VersionTraits traits_of(ModelVersion version) {
    if (version < VERSION_SD1 || version > VERSION_SDXL_SSD1B) {
        throw std::runtime_error("The CLIP conditioner serves the model versions 0 to 13 (SD 1.x to SDXL), not " +
                                 std::to_string(int(version)) + ".");
    }
    const bool sd2 = version == VERSION_SD2 || version == VERSION_SD2_INPAINT || version == VERSION_SD2_TINY_UNET ||
                     version == VERSION_SDXS_09;
    return { version >= VERSION_SDXL, sd2 };
}

std::string lower_ascii(std::string text) {
    for (char & c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return text;
}

int64_t rows_of(const TensorStorage & ts) {
    int64_t rows = 1;
    for (int i = 1; i < std::max(ts.n_dims, 1); ++i) {
        rows *= ts.ne[i];
    }
    return rows;
}

} // namespace

FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    dade_backend * backend, const TensorStorageMap & tensors,
    const std::map<std::string, std::string> & embedding_map, ModelVersion version,
    std::shared_ptr<DeviceResidencyManager> residency, const TokenizerConfig & tokenizer_config,
    const CLIPConditionerSizes & sizes) :
    version(version) {
    const VersionTraits traits = traits_of(version);
    const int32_t       pad_id = traits.sd2 ? 0 : 49407;
    default_clip_skip          = traits.sd2 || traits.sdxl ? 2 : 1;

    tokenizer = tokenizer_config.create(TokenizerConfig::main, 49408, pad_id, false, true);
    if (tokenizer == nullptr) {
        tokenizer = std::make_shared<CLIPTokenizer>(pad_id);
    }
    for (const auto & [name, path] : embedding_map) {
        const std::string word = lower_ascii(name);
        embedding_files[word]  = path;
        tokenizer->add_special_token(word);
    }

    const bool f32_table = !embedding_map.empty();
    if (traits.sdxl) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensors, kPrefix1,
                                                           sizes.text_model.value_or(CLIPConfig::of(CLIP_L)), false,
                                                           f32_table, residency);
        text_model2 = std::make_shared<CLIPTextModelRunner>(backend, tensors, kPrefix2,
                                                            sizes.text_model2.value_or(CLIPConfig::of(CLIP_G)),
                                                            false, f32_table, residency);
    } else {
        const CLIPConfig full = CLIPConfig::of(traits.sd2 ? CLIP_H : CLIP_L);
        text_model            = std::make_shared<CLIPTextModelRunner>(backend, tensors, kPrefix1,
                                                           sizes.text_model.value_or(full), true, f32_table,
                                                           residency);
    }
}

// -- parameters (the runner settings are forwarded by the base) --

void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    text_model->get_param_tensors(tensors);
    if (text_model2) {
        text_model2->get_param_tensors(tensors);
    }
}


// -- tokenizing --

bool FrozenCLIPEmbedderWithCustomWords::append_embedding_tokens(const std::string & word, std::vector<int32_t> & ids) {
    const std::string name = lower_ascii(word);
    const auto        it   = embedding_files.find(name);
    if (it == embedding_files.end()) {
        return false;
    }
    return load_embedding(name, it->second, ids);
}

bool FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(const std::string & text, std::vector<int32_t> & ids) {
    auto on_piece = [this](const std::string & piece, std::vector<int32_t> & out) {
        return append_embedding_tokens(piece, out);
    };
    return tokenizer->encode(text, ids, on_piece, nullptr);
}

std::pair<std::vector<int32_t>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(
    const std::string & text, size_t padding_length, size_t max_length, bool padding) {
    const WeightedPrompt parsed = parse_prompt_logged(text);
    auto on_piece = [this](const std::string & piece, std::vector<int32_t> & out) {
        return append_embedding_tokens(piece, out);
    };
    std::vector<int32_t> tokens;
    std::vector<float>   weights;
    for (const auto & [piece, weight] : parsed) {
        if (piece == "BREAK" && weight == -1.0f) {
            if (tokens.size() % 75 != 0) {
                const size_t pad = 75 - tokens.size() % 75;
                LOG_DEBUG("BREAK token encountered, padding current chunk by %zu tokens.", pad);
                tokens.insert(tokens.end(), pad, tokenizer->eos_token_id);
                weights.insert(weights.end(), pad, 1.0f);
            }
            continue;
        }
        std::vector<int32_t> ids;
        std::string          error;
        if (!tokenizer->encode(piece, ids, on_piece, &error)) {
            LOG_ERROR("failed to tokenize the prompt: %s", error.c_str());
            return {};
        }
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        weights.insert(weights.end(), ids.size(), weight);
    }
    tokenizer->pad_tokens(tokens, &weights, nullptr, padding_length, max_length, padding);
    return { std::move(tokens), std::move(weights) };
}

// -- embedding files --

bool FrozenCLIPEmbedderWithCustomWords::load_embedding(const std::string & name, const std::string & path,
                                                       std::vector<int32_t> & ids) {
    ModelLoader loader;
    if (!loader.init_from_file_and_convert_name(path, "", VERSION_COUNT)) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        return false;
    }
    if (auto it = loaded_embeddings.find(name); it != loaded_embeddings.end()) {
        LOG_DEBUG("embedding already read in: %s", name.c_str());
        for (int i = it->second.first; i < it->second.second; ++i) {
            ids.push_back(i + 49408);
        }
        return true;
    }

    dade_tensor *   table1 = text_model->model.get_token_embed_weight();
    const int64_t   width1 = table1->ne[0];
    const dade_type type1  = table1->type;
    const int64_t   width2 = text_model2 ? text_model2->model.get_token_embed_weight()->ne[0] : -1;
    const dade_type type2  = text_model2 ? text_model2->model.get_token_embed_weight()->type : type1;

    // Room for every tensor of a usable width, sized from the file itself.
    size_t bytes = 2 * dade_tensor_overhead();
    for (const auto & [tensor_name, ts] : loader.tensor_storage_map) {
        const int64_t w = ts.ne[0];
        if (w == width1 || (text_model2 && w == width2)) {
            bytes += dade_row_size(w == width1 ? type1 : type2, w) * size_t(rows_of(ts)) + dade_tensor_overhead();
        }
    }
    dade_init_params params = { bytes, nullptr, false };
    dade_context *   ctx    = dade_init(params);
    if (ctx == nullptr) {
        LOG_ERROR("dade_init failed when loading embeddings file");
        return false;
    }

    dade_tensor * embd1 = nullptr;
    dade_tensor * embd2 = nullptr;
    auto on_tensor = [&](const TensorStorage & ts, dade_tensor ** dst) {
        const int64_t w = ts.ne[0];
        const int64_t r = rows_of(ts);
        if (w == width1) {
            embd1 = dade_new_tensor_2d(ctx, type1, w, r);
            *dst  = embd1;
        } else if (!text_model2) {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i", int(w), int(width1));
        } else if (w != width2) {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i or %i", int(w), int(width1),
                      int(width2));
        } else {
            embd2 = dade_new_tensor_2d(ctx, type2, w, r);
            *dst  = embd2;
        }
        return true;
    };
    loader.set_n_threads(1);
    if (!loader.load_tensors(on_tensor, false, nullptr, false)) {
        LOG_ERROR("embedding '%s' failed", name.c_str());
        dade_free(ctx);
        return false;
    }
    if (embd1 == nullptr && embd2 == nullptr) {
        LOG_WARN("embedding '%s' has no usable tensor", name.c_str());
        dade_free(ctx);
        return false;
    }
    const int64_t r1 = embd1 ? embd1->ne[1] : 0;
    const int64_t r2 = embd2 ? embd2->ne[1] : 0;
    if (r1 < r2) {
        LOG_WARN("embedding '%s' has fewer rows for text model 1, zero-padding", name.c_str());
    } else if (text_model2 && r2 < r1) {
        LOG_WARN("embedding '%s' has fewer rows for text model 2, zero-padding", name.c_str());
    }
    const int64_t n = std::max(r1, r2);

    const size_t row1 = dade_row_size(type1, width1);
    const size_t at1  = size_t(custom_row_count) * row1;
    custom_rows.resize(at1 + size_t(n) * row1, 0);
    if (embd1 != nullptr) {
        memcpy(custom_rows.data() + at1, embd1->data, size_t(r1) * row1);
    }
    if (text_model2) {
        const size_t row2 = dade_row_size(type2, width2);
        const size_t at2  = size_t(custom_row_count) * row2;
        custom_rows2.resize(at2 + size_t(n) * row2, 0);
        if (embd2 != nullptr) {
            memcpy(custom_rows2.data() + at2, embd2->data, size_t(r2) * row2);
        }
    }
    const int first = custom_row_count;
    custom_row_count += int32_t(n);
    for (int i = first; i < custom_row_count; ++i) {
        ids.push_back(i + 49408);
    }
    LOG_DEBUG("embedding '%s' applied: %i token(s), custom embeddings: %i", name.c_str(), int(n), custom_row_count);
    loaded_embeddings[name] = { first, custom_row_count };
    dade_free(ctx);
    return true;
}

// -- encoding --

DiffusionCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(int n_threads,
                                                                            const ConditionerParams & params) {
    auto [tokens, weights] = tokenize(params.text, 77, 77, true);
    if (tokens.empty()) {
        return {};
    }
    return get_learned_condition_common(n_threads, tokens, weights, params.clip_skip, params.width, params.height,
                                        params.zero_masked);
}

DiffusionCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition_common(
    int n_threads, const std::vector<int32_t> & tokens, const std::vector<float> & weights, int clip_skip, int width,
    int height, bool zero_masked) {
    const auto start = std::chrono::steady_clock::now();
    if (clip_skip < 1) {
        clip_skip = default_clip_skip;
    }
    DADE_ASSERT(tokens.size() == weights.size());
    const size_t chunks = tokens.size() / 77;

    dv::Tensor<float> result;
    dv::Tensor<float> pooled;
    for (size_t c = 0; c < chunks; ++c) {
        const std::vector<int32_t> chunk(tokens.begin() + long(c * 77), tokens.begin() + long(c * 77 + 77));
        const std::vector<float>   chunk_weights(weights.begin() + long(c * 77), weights.begin() + long(c * 77 + 77));
        const dv::Tensor<int>      ids1({ 77 }, std::vector<int>(chunk.begin(), chunk.end()));
        size_t                     pooled_index = 0;
        dv::Tensor<int>            ids2;
        if (sdxl()) {
            pooled_index = 76;
            for (size_t i = 0; i < chunk.size(); ++i) {
                if (chunk[i] == tokenizer->eos_token_id) {
                    pooled_index = i;
                    break;
                }
            }
            std::vector<int> second(chunk.begin(), chunk.end());
            for (size_t i = pooled_index + 1; i < second.size(); ++i) {
                second[i] = 0;
            }
            ids2 = dv::Tensor<int>({ 77 }, second);
        }
        dv::Tensor<float> hidden = text_model->compute(n_threads, ids1, custom_row_count, custom_rows.data(),
                                                       custom_rows.size(), pooled_index, false, clip_skip, false);
        if (hidden.empty()) {
            LOG_ERROR("clip: text model 1 gave no hidden states for chunk %zu", c);
            return {};
        }
        if (sdxl()) {
            dv::Tensor<float> hidden2 = text_model2->compute(n_threads, ids2, custom_row_count, custom_rows2.data(),
                                                             custom_rows2.size(), pooled_index, false, clip_skip,
                                                             false);
            if (hidden2.empty()) {
                LOG_ERROR("clip: text model 2 gave no hidden states for chunk %zu", c);
                return {};
            }
            hidden = dv::ops::concat(hidden, hidden2, 0);
            if (c == 0) {
                pooled = text_model2->compute(n_threads, ids2, custom_row_count, custom_rows2.data(),
                                              custom_rows2.size(), pooled_index, true, clip_skip, false);
                if (pooled.empty()) {
                    LOG_ERROR("clip: text model 2 gave no pooled output");
                    return {};
                }
            }
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long) ms);
        hidden = apply_token_weights(std::move(hidden), chunk_weights);
        if (zero_masked) {
            hidden.fill_(0.0f);
        }
        result = c == 0 ? std::move(hidden) : dv::ops::concat(result, hidden, 1);
    }

    DiffusionCondition out;
    out.c_crossattn = std::move(result);
    if (sdxl()) {
        dv::Tensor<float> vec({ pooled.numel() + 6 * 256 });
        size_t            offset = 0;
        memcpy(vec.data(), pooled.data(), size_t(pooled.numel()) * sizeof(float));
        offset += size_t(pooled.numel());
        for (const std::vector<float> & pair : { std::vector<float>{ float(height), float(width) },
                                                 std::vector<float>{ 0.0f, 0.0f },
                                                 std::vector<float>{ float(height), float(width) } }) {
            dv::Tensor<float> emb;
            set_timestep_embedding(pair, &emb, 256, 10000);
            memcpy(vec.data() + offset, emb.data(), size_t(emb.numel()) * sizeof(float));
            offset += size_t(emb.numel());
        }
        DADE_ASSERT(offset == vec.values().size());
        out.c_vector = std::move(vec);
    }
    return out;
}
