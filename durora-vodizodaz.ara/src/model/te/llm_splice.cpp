// The image-embedding splice, and the token-embedding lookup of the
// language-model runner that the LLaDA-Image conditioner runs on its own
// (the query former reads the prompt's embeddings before the model runs).
#include "model/te/llm_splice.h"

#include "core/dade_extend.h"
#include "model/te/llm.h"

namespace LLM {

// Replaces spans of a sequence's rows with image features, and looks up token embeddings in a
// graph of their own. The splice walks the pairs with a cursor, copies the token rows between
// spans and joins all pieces along dimension 1. The lookup folds the ids into at most four
// dimensions, computes one graph and gives the result one dimension more than the ids.
dade_tensor * splice_image_embeds(DADERunnerContext * ctx, dade_tensor * x,
                                  const std::vector<std::pair<int, dade_tensor *>> & image_embeds) {
    if (image_embeds.empty()) {
        return x;
    }
    dade_context * c = ctx->dade_ctx;
    DADE_ASSERT(x->ne[2] == 1);
    dade_tensor * raw_x = x;
    // The whole sequence takes the type of the first embedding; the other embeddings are not cast,
    // so they must share that type.
    if (raw_x->type != image_embeds[0].second->type) {
        raw_x = dade_cast(c, raw_x, image_embeds[0].second->type);
    }
    dade_tensor * input_embed = nullptr;
    const auto    append      = [&](dade_tensor * part) {
        input_embed = input_embed == nullptr ? part : dade_concat(c, input_embed, part, 1);
    };
    int64_t cut = 0;
    for (const auto & [position, embed] : image_embeds) {
        if (cut < position) {
            append(dade_ext_slice(c, raw_x, 1, cut, position, true));
        }
        append(embed);
        // With 10 rows and spans (2, 3 rows) and (7, 1 row), the pieces are rows 0-1, the first
        // image, 5-6, the second image, 8-9: 2+3+2+1+2 = 10.
        cut = int64_t(position) + embed->ne[1];
    }
    if (cut < raw_x->ne[1]) {
        append(dade_ext_slice(c, raw_x, 1, cut, raw_x->ne[1], true));
    }
    DADE_ASSERT(raw_x->ne[1] == input_embed->ne[1]);
    return input_embed;
}

dade_tensor * LLM::embed(DADERunnerContext * ctx, dade_tensor * input_ids) {
    return static_cast<TextModel *>(blocks.at("model").get())->embed(ctx, input_ids);
}

dv::Tensor<float> LLMRunner::compute_input_embeds(int n_threads, const dv::Tensor<int> & input_ids) {
    auto get_graph = [&]() -> dade_cgraph * {
        dade_cgraph * gf = new_graph_custom(65536);
        DADE_ASSERT(input_ids.dim() > 0 && input_ids.dim() <= 5);
        int64_t ne[4] = { 1, 1, 1, 1 };
        // A fifth dimension is multiplied into the fourth.
        for (int64_t i = 0; i < input_ids.dim(); ++i) {
            ne[std::min<int64_t>(i, 3)] *= input_ids.shape(size_t(i));
        }
        dade_tensor * ids = dade_new_tensor(compute_ctx, DADE_TYPE_I32, int(std::min<int64_t>(input_ids.dim(), 4)), ne);
        set_backend_tensor_data(ids, input_ids.data());
        DADERunnerContext ctx = get_context(gf);
        dade_build_forward_expand(gf, llm.embed(&ctx, ids));
        return gf;
    };
    auto result = DADERunner::compute(get_graph, n_threads, true, false);
    return restore_trailing_singleton_dims(std::move(result), size_t(input_ids.dim() + 1));
}

} // namespace LLM
