// Ming-Image's text encoder: detection, the host tables, the graph and the
// runner.
#include "model/te/ming_image_te.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace MingImageTE {

using LLM::detail::child;

namespace {

bool starts_with(const std::string & s, const std::string & p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// The states asked from the backbone: after 5 and 12 layers and the final
// normalised output of its 20.
const std::set<int> kBackboneStates = { 5, 12, 21 };

} // namespace

// Reads the sizes from tensor shapes and checks them before the config leaves, so a returned
// config has passed every test below. The prefix comes without its trailing dot, as each lookup
// here adds one.
MingImageTEConfig MingImageTEConfig::detect_from_weights(const TensorStorageMap & tensors, const std::string & prefix) {
    MingImageTEConfig config;
    for (const auto & [name, ts] : tensors) {
        // The tensor type is tested before the backbone's own detection runs, so quantised experts
        // meet this specific message first. An I8 tensor outside the backbone's experts does not
        // trip it.
        if (starts_with(name, prefix + ".backbone.") && name.find(".mlp.experts.") != std::string::npos &&
            ts.type == DADE_TYPE_I8) {
            throw std::runtime_error(
                "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder");
        }
    }
    bool vision      = false;
    config.backbone  = LLM::LLMConfig::detect_from_weights(tensors, prefix + ".backbone.", LLM::LLMArch::BAILING_MOE,
                                                           vision, LLM::LLMStageSpec{});
    // The connector's detection starts from false just as the backbone's did; the flag is not read
    // here afterwards.
    vision           = false;
    config.connector = LLM::LLMConfig::detect_from_weights(tensors, prefix + ".connector.", LLM::LLMArch::QWEN2, vision,
                                                           LLM::LLMStageSpec{});
    const auto queries   = tensors.find(prefix + ".query_tokens_dict.16x16");
    const auto proj_out  = tensors.find(prefix + ".proj_out.weight");
    const auto direct    = tensors.find(prefix + ".proj_directvlm.1.weight");
    // All three lookups are checked together before any iterator is dereferenced below.
    if (queries == tensors.end() || proj_out == tensors.end() || direct == tensors.end()) {
        throw std::runtime_error("Ming-Image requires the learned queries, connector and both condition projections");
    }
    // ne[0] is the input width and ne[1] the output width or row count, so ne[1] gives the number
    // of queries and the two projection widths.
    config.queries       = queries->second.ne[1];
    config.caption_dim   = proj_out->second.ne[1];
    config.diffusion_dim = direct->second.ne[1];
    // An exact match is required, not a range. Later code leans on the relation between these
    // sizes: forward pads by diffusion_dim - caption_dim, here 3840 - 2560 = 1280. A config handed
    // straight to the second runner constructor does not pass through this test.
    if (config.queries != 256 || config.caption_dim != 2560 || config.diffusion_dim != 3840 ||
        config.backbone.num_layers != 20 || config.backbone.hidden_size != 2048 ||
        config.connector.num_layers != 28 || config.connector.hidden_size != 1536) {
        throw std::runtime_error("unsupported Ming-Image text encoder configuration");
    }
    LOG_DEBUG("ming_image_te: queries = %lld, caption_dim = %lld, diffusion_dim = %lld", (long long) config.queries,
              (long long) config.caption_dim, (long long) config.diffusion_dim);
    return config;
}

// -- host tables --

std::vector<int32_t> ming_sequence(const std::vector<int32_t> & ids, int64_t queries) {
    // With 3 prompt ids and 256 queries the start marker lands at index 3, the placeholders at 4
    // to 259 and the end marker at 260, 261 entries in all. The image mask, the rotary positions
    // and the slices in forward rely on this layout, so they must change together with it.
    std::vector<int32_t> seq(ids);
    seq.push_back(kQueryStartId);
    seq.insert(seq.end(), size_t(queries), kQueryPlaceholderId);
    seq.push_back(kQueryEndId);
    return seq;
}

// Row q is the reading position and column k the one it looks at. For m = 3 the rows are (0, -inf,
// -inf), (0, 0, -inf) and (0, 0, 0): each position sees itself and what precedes it.
std::vector<float> ming_attention_mask(int64_t m) {
    std::vector<float> mask(size_t(m * m), 0.0f);
    for (int64_t q = 0; q < m; ++q) {
        for (int64_t k = q + 1; k < m; ++k) {
            mask[size_t(q * m + k)] = -std::numeric_limits<float>::infinity();
        }
    }
    return mask;
}

std::vector<float> ming_image_mask(int64_t n, int64_t queries) {
    std::vector<float> mask(size_t(n + queries + 2), 0.0f);
    // The loop starts at n + 1 to step over the start marker at index n, and stops before the end
    // marker, so both markers keep 0.
    for (int64_t p = n + 1; p <= n + queries; ++p) {
        mask[size_t(p)] = 1.0f;
    }
    return mask;
}

// The prompt and the start marker keep their own index. Queries share n + 1, except on odd
// channels below 24, where each gets p - 127. With n = 3 the first query (p = 4) has position 4 on
// channel 0 and -123 on channel 1, and the last (p = 259) has 4 and 132.
int64_t ming_rope_position(int64_t n, int64_t queries, int64_t p, int64_t c) {
    if (p <= n) {
        return p;
    }
    if (p <= n + queries) {
        return (c % 2 == 1 && c < kOffsetChannels) ? p - kQueryOffset : n + 1;
    }
    // The end marker follows the queries' shared position n + 1 rather than its own index: with n
    // = 3 and 256 queries it gets 5, not 260.
    return n + 2;
}

void ming_rope_tables(int64_t n, int64_t queries, std::vector<float> & cos_table, std::vector<float> & sin_table) {
    const int64_t m = n + queries + 2;
    cos_table.assign(size_t(kRopeFrequencies * m), 0.0f);
    sin_table.assign(size_t(kRopeFrequencies * m), 0.0f);
    float inv[kRopeFrequencies];
    for (int64_t c = 0; c < kRopeFrequencies; ++c) {
        // The exponent reduces to c / 32, so the frequencies fall from 1 at channel 0 to about
        // 0.00129 at channel 16.
        inv[c] = 1.0f / std::pow(kRopeBase, float(2 * c) / float(2 * kRopeFrequencies));
    }
    for (int64_t p = 0; p < m; ++p) {
        for (int64_t c = 0; c < kRopeFrequencies; ++c) {
            // The position can be negative for early queries on the offset channels, so it has to
            // stay signed up to the conversion to float.
            const float angle                        = float(ming_rope_position(n, queries, p, c)) * inv[c];
            cos_table[size_t(p * kRopeFrequencies + c)] = std::cos(angle);
            sin_table[size_t(p * kRopeFrequencies + c)] = std::sin(angle);
        }
    }
}

// -- model --

ConnectorModel::ConnectorModel(const LLM::LLMConfig & config) : LLM::TextModel(config, "ming_image.connector") {
    // The connector is entered through forward_embeds with projected query states, so it looks up
    // no tokens. Dropping the entry in the constructor takes it out before the runner calls init
    // on the tree.
    blocks.erase("embed_tokens");
}

MingImageTextModel::MingImageTextModel(const MingImageTEConfig & config) :
    backbone(config.backbone),
    connector(config.connector),
    queries(config.queries),
    caption_dim(config.caption_dim),
    diffusion_dim(config.diffusion_dim) {
    const int64_t Hb           = backbone.hidden_size;
    const int64_t Hc           = connector.hidden_size;
    blocks["backbone"]         = std::make_shared<LLM::TextModel>(backbone, "ming_image.backbone");
    blocks["connector"]        = std::make_shared<ConnectorModel>(connector);
    blocks["proj_in"]          = std::make_shared<Linear>(Hb, Hc, true);
    blocks["proj_out"]         = std::make_shared<Linear>(Hc, caption_dim, true);
    // The direct head reads three stacked backbone states per token, hence 3 * Hb, or 6144 for a
    // width of 2048. The dotted names are single keys in the map, not nested blocks.
    blocks["proj_directvlm.0"] = std::make_shared<RMSNorm>(3 * Hb, 1e-5f, true);
    blocks["proj_directvlm.1"] = std::make_shared<Linear>(3 * Hb, diffusion_dim, true);
}

void MingImageTextModel::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The queries are a bare parameter rather than a child block. Their first axis is the backbone
    // width because forward joins them to token embeddings.
    params["query_tokens_dict.16x16"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, backbone.hidden_size, queries);
}

// ids holds the whole sequence, markers and placeholders included, while n counts the prompt
// tokens alone; every slice below is derived from n.
dade_tensor * MingImageTextModel::forward(DADERunnerContext * ctx, dade_tensor * ids, int64_t n,
                                          dade_tensor * attention_mask, dade_tensor * image_mask,
                                          dade_tensor * rope_cos, dade_tensor * rope_sin,
                                          dade_tensor * connector_positions) {
    dade_context *   c    = ctx->dade_ctx;
    auto *           bb   = child<LLM::TextModel>(*this, "backbone");
    auto *           conn = child<ConnectorModel>(*this, "connector");
    const int64_t    Hb   = backbone.hidden_size;
    const int64_t    Q    = queries;
    dade_tensor *    e    = bb->embed(ctx, ids);  // [Hb, m, 1]
    const int64_t    m    = e->ne[1];
    dade_tensor *    q3   = dade_reshape_3d(c, params["query_tokens_dict.16x16"], Hb, Q, 1);
    // Keeps the embeddings of positions 0 to n, which are the prompt and the start marker, and
    // puts the learned queries after them. The placeholders' own embeddings are never used.
    dade_tensor *    x    = dade_concat(c, dade_ext_slice(c, e, 1, 0, n + 1, true), q3, 1);
    // Since m = n + Q + 2, this last slice is one position wide, the end marker, and the length is
    // m again as the mask and tables require.
    x                     = dade_concat(c, x, dade_ext_slice(c, e, 1, n + 1 + Q, m, true), 1);

    dade_tensor * states = bb->forward_embeds(ctx, x, nullptr, attention_mask, kBackboneStates, {}, nullptr, false,
                                              image_mask, rope_cos, rope_sin);  // [3 Hb, m]

    // Stops at n, so the start marker gives no direct feature.
    dade_tensor * direct = dade_ext_slice(c, states, 1, 0, n, true);
    direct               = child<RMSNorm>(*this, "proj_directvlm.0")->forward(ctx, direct);
    direct               = child<Linear>(*this, "proj_directvlm.1")->forward(ctx, direct);  // [diffusion_dim, n]

    // The final state is the last third of the stacked axis, 4096 to 6144 for a width of 2048. The
    // two earlier states reach only the direct head.
    dade_tensor * qs = dade_ext_slice(c, states, 0, 2 * Hb, 3 * Hb, false);
    qs               = dade_ext_slice(c, qs, 1, n + 1, n + 1 + Q, true);  // [Hb, Q]
    dade_tensor * h  = child<Linear>(*this, "proj_in")->forward(ctx, qs);
    // The connector numbers the queries from 0 whatever the prompt length, and gets neither the
    // backbone's mask nor its rotary tables.
    h = conn->forward_embeds(ctx, h, connector_positions, nullptr, {}, {}, nullptr, false, nullptr, nullptr, nullptr);
    h = child<Linear>(*this, "proj_out")->forward(ctx, h);  // [caption_dim, Q]
    // Both parts need the same first axis to be joined along the second, so each caption column is
    // filled up with zeros.
    h = dade_pad(c, h, int(diffusion_dim - caption_dim), 0, 0, 0);
    return dade_concat(c, dade_reshape_3d(c, h, diffusion_dim, Q, 1), dade_reshape_3d(c, direct, diffusion_dim, n, 1),
                       1);
}

// -- runner --

MingImageTextRunner::MingImageTextRunner(dade_backend * backend, const TensorStorageMap & tensors,
                                         const std::string & prefix,
                                         std::shared_ptr<DeviceResidencyManager> residency) :
    MingImageTextRunner(MingImageTEConfig::detect_from_weights(tensors, prefix), backend, tensors, prefix,
                        std::move(residency)) {}

MingImageTextRunner::MingImageTextRunner(const MingImageTEConfig & config, dade_backend * backend,
                                         const TensorStorageMap & tensors, const std::string & prefix,
                                         std::shared_ptr<DeviceResidencyManager> residency) :
    DADERunner(backend, std::move(residency)),
    config(config),
    model(config),
    prefix(prefix) {
    // Runs in the body because it needs both the base's params_ctx and the finished block tree.
    model.init(params_ctx, tensors, prefix);
}

void MingImageTextRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors) {
    model.get_param_tensors(tensors, prefix);
}

dv::Tensor<float> MingImageTextRunner::compute(int n_threads, const std::vector<int32_t> & ids) {
    const int64_t n = int64_t(ids.size());
    const int64_t Q = config.queries;
    const int64_t m = n + Q + 2;
    // the mask holds m * m values: refused before it is built
    if (n > kMaxPromptTokens) {
        LOG_ERROR("Ming-Image text encoder: %lld prompt tokens are refused; at most %lld are encoded", (long long) n,
                  (long long) kMaxPromptTokens);
        return {};
    }
    sequence_vec       = ming_sequence(ids, Q);
    // At the prompt limit with 256 queries m is 32768, so this table alone takes 2^30 floats, or 4
    // GiB.
    attention_mask_vec = ming_attention_mask(m);
    image_mask_vec     = ming_image_mask(n, Q);
    ming_rope_tables(n, Q, rope_cos_vec, rope_sin_vec);
    connector_pos_vec.resize(size_t(Q));
    for (int64_t i = 0; i < Q; ++i) {
        connector_pos_vec[size_t(i)] = int32_t(i);
    }
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf   = new_graph_custom(65536);
        dade_tensor * seq  = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, m);
        dade_tensor * mask = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, m, m);
        dade_tensor * img  = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, 1, m);
        dade_tensor * cosv = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, kRopeFrequencies, 1, m);
        dade_tensor * sinv = dade_new_tensor_3d(compute_ctx, DADE_TYPE_F32, kRopeFrequencies, 1, m);
        dade_tensor * pos  = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, Q);
        // The tensors are bound to the vectors' storage, and their shapes must match the vectors'
        // sizes. Resizing or refilling one of these members before the run has ended would pull
        // the data from under the graph.
        set_backend_tensor_data(seq, sequence_vec.data());
        set_backend_tensor_data(mask, attention_mask_vec.data());
        set_backend_tensor_data(img, image_mask_vec.data());
        set_backend_tensor_data(cosv, rope_cos_vec.data());
        set_backend_tensor_data(sinv, rope_sin_vec.data());
        set_backend_tensor_data(pos, connector_pos_vec.data());
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, model.forward(&ctx, seq, n, mask, img, cosv, sinv, pos));
        return gf;
    };
    return restore_trailing_singleton_dims(DADERunner::compute(get_graph, n_threads, true, false), 2);
}

} // namespace MingImageTE
