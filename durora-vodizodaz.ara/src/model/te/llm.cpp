// The text model's graph and the runner: inputs, positions and masks built
// on the host once per call, the layer loop with its hidden-state
// collection, and the image and vision-feature splicing.
//
// The host lists (positions, masks) belong to the runner: a graph input is
// bound to host memory that must stay valid until the graph has run, and
// every graph build overwrites them.
#include "model/te/llm.h"

#include "core/dade_extend.h"
#include "core/graph_cut.h"
#include "core/log.h"
#include "model/te/llm_splice.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace LLM {

namespace {

// These architectures take four position rows of n_tokens each in place of a single row, which
// decides the length of the position input.
bool multimodal_positions(LLMArch arch) {
    return arch == LLMArch::QWEN2_5_VL || arch == LLMArch::QWEN3_VL || arch == LLMArch::BAILING_MOE;
}

// For the other architectures build_graph makes no second mask and passes null to the layers.
bool has_sliding_mask(LLMArch arch) {
    return arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA4_12B || arch == LLMArch::GPT_OSS_20B;
}

// Rows [begin, end) of dimension 1 of x [W, T, 1], contiguous.
dade_tensor * token_rows(dade_context * c, dade_tensor * x, int64_t begin, int64_t end) {
    // The view keeps the row stride of x and starts begin rows in: rows 3 to 8 give five rows at
    // offset 3 * nb[1]. The copy that follows makes the piece independent of that layout.
    dade_tensor * v = dade_view_3d(c, x, x->ne[0], end - begin, x->ne[2], x->nb[1], x->nb[2], size_t(begin) * x->nb[1]);
    return dade_cont(c, v);
}

// A null a means that nothing has been joined yet, so the splicing loop needs no special case for
// its first piece.
dade_tensor * join_rows(dade_context * c, dade_tensor * a, dade_tensor * b) {
    return a == nullptr ? b : dade_concat(c, a, b, 1);
}

} // namespace

// Returns n_tokens values for plain architectures and 4 * n_tokens for multimodal ones, row after
// row. build_graph relies on this length to check positions supplied by the caller.
std::vector<int32_t> llm_positions(const LLMConfig & config, int64_t n_tokens, const std::vector<ImageGrid> & grids) {
    std::vector<int32_t> pos;
    if (!multimodal_positions(config.arch)) {
        pos.resize(size_t(n_tokens));
        for (int64_t t = 0; t < n_tokens; ++t) {
            pos[size_t(t)] = int32_t(t);
        }
        return pos;
    }
    // The first three rows start out as the plain token index, and the fourth stays zero.
    pos.assign(size_t(4 * n_tokens), 0);
    for (int64_t s = 0; s < 3; ++s) {
        for (int64_t t = 0; t < n_tokens; ++t) {
            pos[size_t(s * n_tokens + t)] = int32_t(t);
        }
    }
    // Only QWEN3_VL goes on to place image grids. For the other multimodal architectures the three
    // rows remain equal and grids is not read.
    if (config.arch != LLMArch::QWEN3_VL) {
        return pos;
    }
    // shift is the distance between a token's index and its position that earlier images have
    // built up. An image advances positions by its longer side, not by its token count. The grids
    // must come in ascending order, since each one rewrites everything from its index to the end.
    int64_t shift = 0;
    for (const ImageGrid & grid : grids) {
        const int64_t merge  = config.vision.spatial_merge_size;
        // The grid arrives in units before merging, so each side is divided by the merge size. A
        // merge size of zero or less gives empty sides and fails the assertion below.
        const int64_t grid_h = merge > 0 ? grid.grid_h / merge : 0;
        const int64_t grid_w = merge > 0 ? grid.grid_w / merge : 0;
        const int64_t end    = int64_t(grid.index) + grid.size;
        // These checks guard the unchecked writes below: the image must lie inside the sequence,
        // and its token count must equal the merged grid.
        DADE_ASSERT(grid.index >= 0 && end <= n_tokens);
        DADE_ASSERT(grid_h > 0 && grid_w > 0 && grid.size == grid_h * grid_w);
        const int64_t span = std::max(grid_h, grid_w);
        // Example: index 2, a 2 x 3 grid (size 6), span 3, shift 0. Every token from 2 on first
        // gets t - 3, so the first token after the image, t = 8, gets position 5, which is the
        // image's start plus its span.
        for (int64_t t = grid.index; t < n_tokens; ++t) {
            for (int64_t s = 0; s < 3; ++s) {
                pos[size_t(s * n_tokens + t)] = int32_t(t + shift + span - grid.size);
            }
        }
        // Runs after the loop above and overwrites the image's own tokens. In the same example the
        // first row holds 2 throughout, the second 2 + k / 3 (2 or 3) and the third 2 + k % 3 (2
        // to 4), so the following text at 5 lies just past the largest.
        for (int64_t k = 0; k < grid.size; ++k) {
            const int64_t t                    = grid.index + k;
            pos[size_t(t)]                     = int32_t(grid.index + shift);
            pos[size_t(n_tokens + t)]          = int32_t(grid.index + shift + k / grid_w);
            pos[size_t(2 * n_tokens + t)]      = int32_t(grid.index + shift + k % grid_w);
        }
        shift += span - grid.size;
    }
    return pos;
}

// The mask is added to the scores: 0 leaves a pair alone and minus infinity removes it in the
// soft-max. Row q is the attending token and column k the attended one, so for three tokens row 1
// is {0, 0, -inf}. A bidirectional model gets all zeros.
std::vector<float> llm_attention_mask(const LLMConfig & config, int64_t n_tokens) {
    std::vector<float> mask(size_t(n_tokens * n_tokens), 0.0f);
    if (!config.bidirectional) {
        for (int64_t q = 0; q < n_tokens; ++q) {
            for (int64_t k = q + 1; k < n_tokens; ++k) {
                mask[size_t(q * n_tokens + k)] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    return mask;
}

// Narrows a given mask and never reopens an entry, so causal or caller-set blocks survive. The
// largest configured window applies; with none above zero the mask comes back unchanged.
std::vector<float> llm_sliding_mask(const LLMConfig & config, std::vector<float> mask, int64_t n_tokens) {
    int64_t w = 0;
    for (int v : config.sliding_windows) {
        w = std::max<int64_t>(w, v);
    }
    if (w > 0) {
        for (int64_t q = 0; q < n_tokens; ++q) {
            // A token sees itself and the w - 1 tokens before it. With w = 2 and q = 3, k = 0 and
            // 1 are blocked while 2 and 3 stay open.
            for (int64_t k = 0; k + w <= q; ++k) {
                mask[size_t(q * n_tokens + k)] = -std::numeric_limits<float>::infinity();
            }
        }
    }
    return mask;
}

// -- TextModel --

TextModel::TextModel(const LLMConfig & config, std::string cut_prefix) :
    num_layers(config.num_layers),
    config(config),
    cut_prefix(std::move(cut_prefix)) {
    // A stage builds only the parts it owns. Its layers keep their index in the whole model, with
    // layer_end exclusive, so parameter names are the same whether the model is split or not.
    if (config.stage.owns_embed) {
        blocks["embed_tokens"] = std::make_shared<Embedding>(config.vocab_size, config.hidden_size);
    }
    for (int64_t i = config.stage.layer_begin; i < config.stage.layer_end; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(config, int(i));
    }
    // forward_embeds applies the norm when this block exists, so this condition alone decides
    // whether it runs.
    if (config.final_norm && config.stage.owns_norm) {
        blocks["norm"] = std::make_shared<LLMRMSNorm>(config.hidden_size, config.rms_norm_eps, config.norm_add_one);
    }
}

// Valid only on a stage that owns the embeddings; on another one the lookup throws.
dade_tensor * TextModel::embed(DADERunnerContext * ctx, dade_tensor * input_ids) {
    return static_cast<Embedding *>(blocks.at("embed_tokens").get())->forward(ctx, input_ids);
}

dade_tensor * TextModel::forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                                 dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                                 const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                                 const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                                 const std::set<int> & out_layers, bool all_hidden_states) {
    // Splicing comes before forward_embeds, so image rows take part in the embedding scaling there
    // just as token rows do.
    dade_tensor * x = splice_image_embeds(ctx, embed(ctx, input_ids), image_embeds);
    return forward_embeds(ctx, x, input_pos, attention_mask, out_layers, deepstack, sliding_attention_mask,
                          all_hidden_states, nullptr, nullptr, nullptr);
}

// The shared path for embedded tokens and for hidden states handed over by an earlier stage. In
// out_layers, the value l + 1 stands for the output of layer l, and num_layers + 1 for the final
// state after the norm.
dade_tensor * TextModel::forward_embeds(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * input_pos,
                                        dade_tensor * attention_mask, const std::set<int> & out_layers,
                                        const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                                        dade_tensor * sliding_attention_mask, bool all_hidden_states,
                                        dade_tensor * image_mask, dade_tensor * rope_cos, dade_tensor * rope_sin) {
    dade_context *       c     = ctx->dade_ctx;
    const LLMStageSpec & stage = config.stage;
    // Restricted to the stage that owns the embeddings, because hidden states from an earlier
    // stage have already been scaled. The operation works in place on x.
    if (config.embed_scale && stage.owns_embed) {
        x = dade_scale_inplace(c, x, std::sqrt(float(config.hidden_size)));
    }

    int64_t                     end = stage.layer_end;
    std::vector<dade_tensor *> collected;
    // Layers beyond the highest requested state are not run: for out_layers {1, 3} the loop stops
    // after layer 2, whose output is state 3. An empty set, or a request at or past layer_end,
    // runs all layers of the stage.
    if (!all_hidden_states) {
        if (!out_layers.empty() && *out_layers.rbegin() < end) {
            end = *out_layers.rbegin();
        }
    } else if (stage.owns_embed) {
        // The embeddings count as the first hidden state, and only the stage that owns them
        // contributes it.
        collected.push_back(x);
    }

    dv::dade_graph_cut::mark_graph_cut(x, cut_prefix + ".prelude", "x");
    for (int64_t l = stage.layer_begin; l < end; ++l) {
        auto * layer = static_cast<TransformerBlock *>(blocks.at("layers." + std::to_string(l)).get());
        x = layer->forward(ctx, x, input_pos, attention_mask, sliding_attention_mask, image_mask, rope_cos, rope_sin);

        // The outer list is indexed by the layer's number in the whole model. A missing or empty
        // entry leaves the layer's output untouched.
        if (l < int64_t(deepstack.size()) && !deepstack[size_t(l)].empty()) {
            DADE_ASSERT(x->ne[2] == 1);
            const auto & features = deepstack[size_t(l)];
            // The sums and the joined pieces need one common type. It is taken from the first
            // feature, so all features of a layer are expected to share it.
            if (x->type != features[0].second->type) {
                x = dade_cast(c, x, features[0].second->type);
            }
            // Every piece is cut from the unchanged raw_x while output grows from the front. With
            // 10 tokens and a 3-row feature at index 2, the pieces are rows 0-1, rows 2-4 plus the
            // feature, and rows 5-9.
            dade_tensor * raw_x       = x;
            dade_tensor * output      = nullptr;
            int64_t       token_start = 0;
            for (const auto & [index, image_embed] : features) {
                // Features must be sorted by index and must not overlap, since token_start only
                // moves forward. The second check keeps the last one inside the sequence.
                DADE_ASSERT(index >= token_start);
                DADE_ASSERT(index + image_embed->ne[1] <= raw_x->ne[1]);
                if (index > token_start) {
                    output = join_rows(c, output, token_rows(c, raw_x, token_start, index));
                }
                dade_tensor * rows = token_rows(c, raw_x, index, index + image_embed->ne[1]);
                output             = join_rows(c, output, dade_add(c, rows, image_embed));
                token_start        = index + image_embed->ne[1];
            }
            if (token_start < raw_x->ne[1]) {
                output = join_rows(c, output, token_rows(c, raw_x, token_start, raw_x->ne[1]));
            }
            // The joined rows must match the original token count, because positions and masks for
            // the next layer are sized for it.
            DADE_ASSERT(output != nullptr && output->ne[1] == raw_x->ne[1]);
            x = output;
        }
        if (all_hidden_states || out_layers.size() > 1) {
            x = dade_cont(c, x);
        }
        dv::dade_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(l), "x");
        // With all states requested, the last layer's raw output is left out, as its final form is
        // added after the loop. num_layers counts the whole model, so a stage that ends earlier
        // does collect its last layer. A model of 4 layers run in one stage yields 5 states.
        if (all_hidden_states ? l + 1 < num_layers : out_layers.count(int(l + 1)) > 0) {
            collected.push_back(x);
        }
    }

    if (blocks.count("norm") > 0) {
        x = static_cast<LLMRMSNorm *>(blocks.at("norm").get())->forward(ctx, x);
    }
    if (!all_hidden_states) {
        // Nothing was collected when no layer output was requested, or when only num_layers + 1
        // was. In both cases x is already the wanted result.
        if (collected.empty()) {
            return x;
        }
        // Reached only when other states were collected too. The request for num_layers + 1 also
        // kept the loop from stopping early, so x has passed through all layers of the stage.
        if (out_layers.count(int(num_layers + 1)) > 0) {
            collected.push_back(x);
        }
    } else if (stage.owns_norm) {
        collected.push_back(x);
    }
    DADE_ASSERT(!collected.empty());
    // States are joined along the feature dimension in layer order, so three states of width W
    // give [3 * W, T, 1]. A single state keeps its width.
    return dade_ext_vec_concat(c, collected, 0);
}

// -- LLM --

LLM::LLM(const LLMConfig & config, bool enable_vision, bool vision_separate_qkv) :
    enable_vision(enable_vision),
    config(config) {
    // The child names "model" and "visual" are part of the parameter names; init_tree spells out a
    // path under ".visual." and depends on the latter.
    blocks["model"] = std::make_shared<TextModel>(config, "llm.text");
    if (enable_vision) {
        blocks["visual"] = std::make_shared<VisionModel>(vision_separate_qkv, config.vision, 1e-6f);
    }
}

std::shared_ptr<VisionModel> LLM::vision_model() {
    // Asking for the tower of a model built without vision is a programming error and asserts; the
    // null return covers only a missing block.
    DADE_ASSERT(enable_vision);
    const auto it = blocks.find("visual");
    return it == blocks.end() ? nullptr : std::dynamic_pointer_cast<VisionModel>(it->second);
}

dade_tensor * LLM::forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                           dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                           const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                           const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                           const std::set<int> & out_layers, bool all_hidden_states, dade_tensor * hidden_in) {
    auto * model = static_cast<TextModel *>(blocks.at("model").get());
    // hidden_in takes precedence and input_ids is then ignored. Image embeddings are refused
    // because they are spliced only on the token path, while deepstack features still apply since
    // they are added after layers.
    if (hidden_in != nullptr) {
        DADE_ASSERT(image_embeds.empty());
        return model->forward_embeds(ctx, hidden_in, input_pos, attention_mask, out_layers, deepstack,
                                     sliding_attention_mask, all_hidden_states, nullptr, nullptr, nullptr);
    }
    return model->forward(ctx, input_ids, input_pos, attention_mask, sliding_attention_mask, image_embeds, deepstack,
                          out_layers, all_hidden_states);
}

// -- LLMRunner --

LLMRunner::LLMRunner(LLMArch arch, dade_backend * backend, const TensorStorageMap & tensors,
                     const std::string & prefix, bool want_vision, std::shared_ptr<DeviceResidencyManager> residency,
                     const LLMStageSpec & stage) :
    DADERunner(backend, std::move(residency)),
    config(LLMConfig::detect_from_weights(tensors, prefix, arch, want_vision, stage)),
    enable_vision(want_vision),
    prefix(prefix),
    llm(config, enable_vision, config.vision_separate_qkv) {
    // config is detected in the initialiser list and llm is then built from that member, so config
    // and enable_vision must stay declared ahead of llm in the class.
    init_tree(tensors);
}

LLMRunner::LLMRunner(const LLMConfig & config, dade_backend * backend, const TensorStorageMap & tensors,
                     const std::string & prefix, std::shared_ptr<DeviceResidencyManager> residency,
                     bool enable_vision) :
    DADERunner(backend, std::move(residency)),
    config(config),
    enable_vision(enable_vision),
    prefix(prefix),
    llm(config, enable_vision, config.vision_separate_qkv) {
    // Here the configuration is taken as given and nothing is detected from the weights; the rest
    // of the setup is shared.
    init_tree(tensors);
}

void LLMRunner::init_tree(const TensorStorageMap & tensors) {
    if (enable_vision) {
        LOG_DEBUG("enable llm vision");
        if (config.vision_separate_qkv) {
            LOG_DEBUG("llm vision: converted weight layout (separate q, k and v projections)");
        }
        // a table the tower reads but the file lacks would be read as
        // whatever the buffer holds
        const std::string table = prefix + ".visual.pos_embed.weight";
        // A count of zero means that the tower has no learned positions, and no table is demanded.
        // The check precedes llm.init, so the error surfaces before any parameter is created.
        if (config.vision.num_position_embeddings > 0 && tensors.count(table) == 0) {
            throw BlockLoadError("the vision tower has " + std::to_string(config.vision.num_position_embeddings) +
                                 " learned positions and the weights hold no " + table);
        }
    }
    llm.init(params_ctx, tensors, prefix);
}

std::string LLMRunner::get_desc() {
    // The enum value indexes the name table directly, so the two must keep the same order.
    return llm_arch_to_str[int(config.arch)];
}

void LLMRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    llm.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> LLMRunner::compute(int n_threads, const dv::Tensor<int> & input_ids,
                                     const dv::Tensor<float> & attention_mask_tensor,
                                     const ImageEmbeds & image_embeds_tensor, std::set<int> out_layers,
                                     bool all_hidden_states, bool free_compute_buffer_immediately,
                                     const DeepstackEmbeds &        deepstack_image_embeds_tensor,
                                     const std::vector<ImageGrid> & image_grids, const dv::Tensor<float> & hidden_in,
                                     const dv::Tensor<int> & position_ids) {
    // The lambda holds the arguments by reference, which is sound because the graph is built and
    // run within this call.
    auto get_graph = [&]() -> dade_cgraph * {
        return build_graph(input_ids, attention_mask_tensor, image_embeds_tensor, deepstack_image_embeds_tensor,
                           image_grids, out_layers, all_hidden_states, hidden_in, position_ids);
    };
    auto result = DADERunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false);
    // The output has one dimension more than the ids, the feature width in front: ids of shape [n]
    // give [width, n].
    return restore_trailing_singleton_dims(std::move(result), size_t(input_ids.dim() + 1));
}

// Builds a graph from either token ids or hidden states, depending on the stage. The position and
// mask vectors are overwritten here, and graph inputs point into them, so one graph must finish
// before the next is built.
dade_cgraph * LLMRunner::build_graph(const dv::Tensor<int> & input_ids_tensor,
                                     const dv::Tensor<float> & attention_mask_tensor,
                                     const ImageEmbeds & image_embeds_tensor,
                                     const DeepstackEmbeds & deepstack_image_embeds_tensor,
                                     const std::vector<ImageGrid> & image_grids, const std::set<int> & out_layers,
                                     bool all_hidden_states, const dv::Tensor<float> & hidden_in_tensor,
                                     const dv::Tensor<int> & position_ids) {
    dade_cgraph * gf = new_graph_custom(65536);

    const bool    embeds    = config.stage.owns_embed;
    dade_tensor * input_ids = nullptr;
    dade_tensor * hidden_in = nullptr;
    int64_t       n_tokens  = 0;
    if (embeds) {
        if (input_ids_tensor.numel() > 0) {
            DADE_ASSERT(input_ids_tensor.dim() > 0 && input_ids_tensor.dim() <= 5);
            // Tensors hold four extents, so a fifth is multiplied into the last: shape {7, 1, 1,
            // 2, 3} becomes {7, 1, 1, 6}.
            int64_t ne[4] = { 1, 1, 1, 1 };
            for (int64_t i = 0; i < input_ids_tensor.dim(); ++i) {
                ne[std::min<int64_t>(i, 3)] *= input_ids_tensor.shape(size_t(i));
            }
            input_ids = dade_new_tensor(compute_ctx, DADE_TYPE_I32, int(std::min<int64_t>(input_ids_tensor.dim(), 4)), ne);
            set_backend_tensor_data(input_ids, input_ids_tensor.data());
            n_tokens = input_ids->ne[0];
        }
    } else {
        hidden_in = make_optional_input(hidden_in_tensor);
        // embeds is false in this branch, so a later stage accepts neither image embeddings nor
        // deepstack features.
        DADE_ASSERT(embeds || image_embeds_tensor.empty());
        DADE_ASSERT(embeds || deepstack_image_embeds_tensor.empty());
    }
    DADE_ASSERT(input_ids != nullptr || hidden_in != nullptr);
    if (hidden_in != nullptr) {
        // Hidden states carry the width first, so their token count is the second extent, whereas
        // for ids it is the first.
        n_tokens = hidden_in->ne[1];
    }
    // Entry l belongs to layer l, so a longer list would name layers this stage never reaches.
    DADE_ASSERT(static_cast<int64_t>(deepstack_image_embeds_tensor.size()) <= config.stage.layer_end);

    std::vector<std::pair<int, dade_tensor *>> image_embeds;
    for (const auto & [index, e] : image_embeds_tensor) {
        image_embeds.emplace_back(index, make_optional_input(e));
    }
    std::vector<std::vector<std::pair<int, dade_tensor *>>> deepstack;
    for (const ImageEmbeds & layer : deepstack_image_embeds_tensor) {
        deepstack.emplace_back();
        for (const auto & [index, e] : layer) {
            deepstack.back().emplace_back(index, make_optional_input(e));
        }
    }

    // The default positions are computed even when the caller supplies some, because their length,
    // n_tokens or 4 * n_tokens, is what the supplied list is checked against.
    input_pos_vec = llm_positions(config, n_tokens, image_grids);
    if (position_ids.numel() > 0) {
        DADE_ASSERT(position_ids.numel() == static_cast<int64_t>(input_pos_vec.size()));
        input_pos_vec.assign(position_ids.data(), position_ids.data() + position_ids.numel());
    }
    dade_tensor * input_pos = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, int64_t(input_pos_vec.size()));
    set_backend_tensor_data(input_pos, input_pos_vec.data());

    dade_tensor * attention_mask = nullptr;
    // A mask from the caller replaces the default entirely, including its causal part.
    if (attention_mask_tensor.numel() == 0) {
        attention_mask_vec = llm_attention_mask(config, n_tokens);
        attention_mask     = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, n_tokens, n_tokens);
        set_backend_tensor_data(attention_mask, attention_mask_vec.data());
    } else {
        attention_mask = make_optional_input(attention_mask_tensor);
    }

    dade_tensor * sliding_attention_mask = nullptr;
    if (has_sliding_mask(config.arch)) {
        if (attention_mask_tensor.numel() == 0) {
            // This must be a copy: attention_mask is already bound to the memory of
            // attention_mask_vec, which has to stay intact until the graph has run.
            sliding_attention_mask_vec = attention_mask_vec;
        } else {
            // The sliding step walks the mask as an n_tokens x n_tokens square, so a caller's mask
            // of another size cannot be used here.
            DADE_ASSERT(attention_mask_tensor.numel() == n_tokens * n_tokens);
            sliding_attention_mask_vec = attention_mask_tensor.values();
        }
        // The vector is moved through the function and stored back before its data pointer is
        // bound below; changing it after that could leave the input pointing at released memory.
        sliding_attention_mask_vec = llm_sliding_mask(config, std::move(sliding_attention_mask_vec), n_tokens);
        sliding_attention_mask = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, n_tokens, n_tokens);
        set_backend_tensor_data(sliding_attention_mask, sliding_attention_mask_vec.data());
    }

    DADERunnerContext ctx = get_context(gf);
    dade_tensor *     out = forward(&ctx, input_ids, input_pos, attention_mask, sliding_attention_mask, image_embeds,
                                    deepstack, out_layers, all_hidden_states, hidden_in);
    // Only nodes that out depends on enter the graph. A final norm computed in forward_embeds but
    // not returned is therefore never evaluated.
    dade_build_forward_expand(gf, out);
    return gf;
}

dade_tensor * LLMRunner::forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * input_pos,
                                 dade_tensor * attention_mask, dade_tensor * sliding_attention_mask,
                                 const std::vector<std::pair<int, dade_tensor *>> &              image_embeds,
                                 const std::vector<std::vector<std::pair<int, dade_tensor *>>> & deepstack,
                                 const std::set<int> & out_layers, bool all_hidden_states, dade_tensor * hidden_in) {
    return llm.forward(ctx, input_ids, input_pos, attention_mask, sliding_attention_mask, image_embeds, deepstack,
                       out_layers, all_hidden_states, hidden_in);
}

} // namespace LLM
