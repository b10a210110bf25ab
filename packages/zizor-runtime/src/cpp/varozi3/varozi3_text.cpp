// The Varozi3 text stage: its layers, the rotary table and feed-forward the
// generation stage shares, and one call of the runner, whose outputs (the
// hidden state, then each run layer's key and value) leave the device as
// one flat tensor in a single read-back.
#include "varozi3/varozi3_text.h"

#include "core/dade_extend.h"
#include "core/log.h"
#include "model/common/rope.h"

#include <cmath>
#include <limits>

namespace Varozi3 {

// Runs a contiguous range of decoder layers over one prompt and gives back the residual stream
// plus each layer's rotated key and raw value. The settle functions read the widths from stored
// tensor shapes, and those widths size the layers that TextModel registers under their weight
// names. TextRunner::compute checks its input, fills the rotary table and causal mask on the host,
// builds the graph layer by layer, then cuts the flat answer apart in the order in which the graph
// joined it. The build order and the slicing order must therefore change together.
const std::array<float, 64> kInvFreqBits = [] {
    std::array<float, 64> out{};
    for (int f = 0; f < 64; ++f) {
        // Computed in double and rounded once to float. Slot 0 gives 1, slot 32 gives
        // 1/sqrt(5000000), about 0.000447, so later slots turn more slowly with position.
        out[size_t(f)] = float(std::pow(5000000.0, -double(f) / 64.0));
    }
    return out;
}();

namespace {

const TensorStorage * stored_tensor(const TensorStorageMap & stored, const std::string & name) {
    // find rather than operator[], since the map is const and an absent name is an expected answer
    // here. The pointer refers into the map and lives only as long as its entry.
    const auto it = stored.find(name);
    return it == stored.end() ? nullptr : &it->second;
}

// The output width of a stored [in, out] matrix, 0 when absent or not 2-D.
int64_t out_width(const TensorStorageMap & stored, const std::string & name, int64_t & in) {
    const TensorStorage * t = stored_tensor(stored, name);
    if (t == nullptr || t->n_dims != 2) {
        // `in` stays untouched on this path, so callers initialise it and test the returned width
        // first.
        return 0;
    }
    in = t->ne[0];
    return t->ne[1];
}

// base must end in a dot, because the tensor names are appended to it directly and the error text
// cuts its last character off. dims is written only after every check has passed, so a failed call
// leaves the caller's widths as they were.
bool settle_dims(const TensorStorageMap & stored, const std::string & base, const char * q, const char * k,
                 const char * gate, Dims & dims, std::string & error) {
    int64_t       hq = 0, hk = 0, hg = 0;
    const int64_t wq = out_width(stored, base + q + ".weight", hq);
    const int64_t wk = out_width(stored, base + k + ".weight", hk);
    const int64_t wg = out_width(stored, base + gate + ".weight", hg);
    if (wq == 0 || wk == 0 || wg == 0) {
        error = std::string("the weights hold no 2-D ") + q + ", " + k + " and " + gate + " under " +
                base.substr(0, base.size() - 1) + " to read the widths from";
        return false;
    }
    // With the default widths, 4096 query features make 32 heads and 1024 key features make 8, so
    // 4 query heads share each key/value head. The order of the tests matters: a key width of 64
    // would give 64 / 128 = 0 heads and a modulo by zero, but the whole-head test before it
    // already stops the evaluation.
    if (hq != wq || hk != hq || hg != hq || wq % kHeadDim != 0 || wk % kHeadDim != 0 ||
        (wq / kHeadDim) % (wk / kHeadDim) != 0) {
        error = "the weights under " + base + " are " + std::to_string(hq) + " wide with " + std::to_string(wq) +
                " query and " + std::to_string(wk) + " key features, not whole heads of 128 sharing key/value heads "
                "evenly";
        return false;
    }
    dims.hidden   = hq;
    dims.heads    = wq / kHeadDim;
    dims.kv_heads = wk / kHeadDim;
    dims.ffn      = wg;
    return true;
}

} // namespace

bool settle_text_dims(const TensorStorageMap & stored, const std::string & prefix, int64_t layer, Dims & dims,
                      std::string & error) {
    return settle_dims(stored, prefix + ".model.layers." + std::to_string(layer) + ".", "self_attn.q_proj",
                       "self_attn.k_proj", "mlp.gate_proj", dims, error);
}

// Differs from the text variant only in the names: no `model.` part, and the `add_` projections
// and `mlp_moe_gen` gate.
bool settle_gen_dims(const TensorStorageMap & stored, const std::string & prefix, int64_t layer, Dims & dims,
                     std::string & error) {
    return settle_dims(stored, prefix + ".layers." + std::to_string(layer) + ".", "self_attn.add_q_proj",
                       "self_attn.add_k_proj", "mlp_moe_gen.gate_proj", dims, error);
}

void append_rope(std::vector<float> & table, float t, float h, float w) {
    for (int f = 0; f < 64; ++f) {
        // Slots 0 to 59 cycle through t, h, w, 20 each, and the last four go to t, which ends up
        // with 24. When all three coordinates are equal, as for text, this is an ordinary
        // one-dimensional rotation.
        const float p     = f >= 60 || f % 3 == 0 ? t : f % 3 == 1 ? h : w;
        // The angle is rounded to single precision before the double cosine and sine, so doing
        // this product in double would change the table's values.
        const float theta = p * kInvFreqBits[size_t(f)];
        const float c     = float(std::cos(double(theta)));
        const float s     = float(std::sin(double(theta)));
        // One 2 x 2 rotation matrix, row by row; 64 of them make the kRopeFloats values of a
        // token.
        table.insert(table.end(), { c, -s, s, c });
    }
}

// Splitting is possible because the feed-forward treats every token on its own, so the blocks
// joined along the token axis equal one pass over the whole. For 5000 tokens the blocks are 2048,
// 2048 and 904.
dade_tensor * swiglu_mlp(DADERunnerContext * ctx, Linear & gate, Linear & up, Linear & down, dade_tensor * x) {
    dade_context * c = ctx->dade_ctx;
    auto           one = [&](dade_tensor * part) {
        return down.forward(ctx, dade_swiglu_split(c, gate.forward(ctx, part), up.forward(ctx, part)));
    };
    const int64_t n = x->ne[1];
    if (n <= kFfnBlock) {
        return one(x);
    }
    dade_tensor * out = nullptr;
    for (int64_t o = 0; o < n; o += kFfnBlock) {
        const int64_t b    = std::min(kFfnBlock, n - o);
        // A view into x rather than a copy: the offset is in bytes, o rows of nb[1] each.
        dade_tensor * part = dade_view_2d(c, x, x->ne[0], b, x->nb[1], size_t(o) * x->nb[1]);
        dade_tensor * y    = one(part);
        out                = out == nullptr ? y : dade_concat(c, out, y, 1);
    }
    return out;
}

dade_tensor * attend(DADERunnerContext * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * v, int64_t heads,
                     dade_tensor * mask, const AttentionBudget & budget) {
    // Filled by the call and then dropped; the path taken is read from the finished graph by
    // attention_path_of instead.
    bool used_flash = false;
    return dade_ext_attention_ext(ctx->dade_ctx, ctx->backend, q, k, v, heads, mask, true, ctx->flash_attn_enabled,
                                  1.0f, false, &used_flash, budget.chunk_bytes);
}

// One flash node anywhere is enough for "flash", even if other layers went another way. The graph
// must already be expanded, since only then does it hold its nodes. The answer is a string
// literal, so callers may keep the pointer.
const char * attention_path_of(dade_cgraph * gf) {
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        if (dade_graph_node(gf, i)->op == DADE_OP_FLASH_ATTN_EXT) {
            return "flash";
        }
    }
    return "chunked";
}

// The block names are both the lookup keys used in forward and the tail of the stored tensor
// names, so renaming one breaks both. Keys and values are narrower than queries when kv_heads is
// below heads. The q and k norms span one head of 128, not the full projection.
TextLayer::TextLayer(const Dims & d) : dims(d) {
    const int64_t h = d.hidden, q = d.heads * kHeadDim, kv = d.kv_width();
    blocks["input_layernorm"]          = std::make_shared<RMSNorm>(h, kEps);
    blocks["self_attn.q_proj"]         = std::make_shared<Linear>(h, q, false);
    blocks["self_attn.k_proj"]         = std::make_shared<Linear>(h, kv, false);
    blocks["self_attn.v_proj"]         = std::make_shared<Linear>(h, kv, false);
    blocks["self_attn.q_norm"]         = std::make_shared<RMSNorm>(kHeadDim, kEps);
    blocks["self_attn.k_norm"]         = std::make_shared<RMSNorm>(kHeadDim, kEps);
    blocks["self_attn.o_proj"]         = std::make_shared<Linear>(q, h, false);
    blocks["post_attention_layernorm"] = std::make_shared<RMSNorm>(h, kEps);
    blocks["mlp.gate_proj"]            = std::make_shared<Linear>(h, d.ffn, false);
    blocks["mlp.up_proj"]              = std::make_shared<Linear>(h, d.ffn, false);
    blocks["mlp.down_proj"]            = std::make_shared<Linear>(d.ffn, h, false);
}

// Pre-norm layer with two residual additions, one after attention and one after the feed-forward.
// The out-parameters receive graph nodes, not data: they hold values only once the caller has put
// them into a graph and run it.
dade_tensor * TextLayer::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, dade_tensor * mask,
                                 dade_tensor ** key_out, dade_tensor ** value_out, const AttentionBudget & budget) {
    dade_context * c   = ctx->dade_ctx;
    auto           lin = [&](const char * name) { return std::static_pointer_cast<Linear>(blocks[name]); };
    auto           nrm = [&](const char * name) { return std::static_pointer_cast<RMSNorm>(blocks[name]); };
    const int64_t  L   = x->ne[1];
    dade_tensor *  h   = nrm("input_layernorm")->forward(ctx, x);
    // Heads are split off before the norm, because q_norm and k_norm work on 128 features.
    dade_tensor *  q   = dade_reshape_3d(c, lin("self_attn.q_proj")->forward(ctx, h), kHeadDim, dims.heads, L);
    dade_tensor *  k   = dade_reshape_3d(c, lin("self_attn.k_proj")->forward(ctx, h), kHeadDim, dims.kv_heads, L);
    // The value is neither normed nor rotated and keeps its heads ahead of its tokens, unlike the
    // key, which leaves the rotation with tokens ahead of heads.
    dade_tensor *  v   = dade_reshape_4d(c, lin("self_attn.v_proj")->forward(ctx, h), kHeadDim, dims.kv_heads, L, 1);
    q                  = Rope::apply_rope(ctx, nrm("self_attn.q_norm")->forward(ctx, q), pe, false);
    // Normed first, then rotated. The exported key already carries its text position, so whoever
    // attends to it must not rotate it again.
    k                  = Rope::apply_rope(ctx, nrm("self_attn.k_norm")->forward(ctx, k), pe, false);
    *key_out           = k;
    *value_out         = v;
    dade_tensor * a    = attend(ctx, q, k, v, dims.heads, mask, budget);
    x = dade_add(c, x, lin("self_attn.o_proj")->forward(ctx, dade_reshape_2d(c, a, dims.heads * kHeadDim, L)));
    dade_tensor * y = nrm("post_attention_layernorm")->forward(ctx, x);
    return dade_add(c, x, swiglu_mlp(ctx, *lin("mlp.gate_proj"), *lin("mlp.up_proj"), *lin("mlp.down_proj"), y));
}

TextModel::TextModel(const TextStageSpec & s) : spec(s) {
    // Layers are registered under their absolute index, so a stage running [12, 24) holds
    // model.layers.12 to 23 and finds its weights in the same file as a full model.
    for (int64_t i = s.first; i < s.end; ++i) {
        blocks["model.layers." + std::to_string(i)] = std::make_shared<TextLayer>(s.dims);
    }
    if (s.owns_embed) {
        blocks["model.embed_tokens"] = std::make_shared<Embedding>(kVocab, s.dims.hidden);
    }
}

// i is the absolute layer index and must lie in [first, end), not count from the start of the
// stage.
std::shared_ptr<TextLayer> TextModel::layer(int64_t i) {
    return std::static_pointer_cast<TextLayer>(blocks["model.layers." + std::to_string(i)]);
}

TextRunner::TextRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & p,
                       std::shared_ptr<DeviceResidencyManager> weights, const TextStageSpec & spec) :
    DADERunner(backend, std::move(weights)),
    model(spec),
    prefix(p) {
    model.init(params_ctx, stored, prefix);
}

void TextRunner::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, const std::string & p) {
    model.get_param_tensors(tensors, p);
}

// Every refusal returns before result is touched, so it keeps its former content on failure. A
// stage that owns the embedding takes token ids and refuses a hidden state; a later one reads only
// hidden_in and ignores token_ids.
bool TextRunner::compute(int n_threads, const std::vector<int32_t> & token_ids, const dv::Tensor<float> & hidden_in,
                         Result * result) {
    const TextStageSpec & spec  = model.spec;
    const Dims &          dims  = spec.dims;
    const bool            embed = spec.owns_embed != 0;
    int64_t               L     = 0;
    if (embed) {
        if (token_ids.empty() || !hidden_in.empty()) {
            LOG_ERROR("Varozi3 text stage: needs %s", "token ids and no hidden state");
            return false;
        }
        L = int64_t(token_ids.size());
    } else {
        bool ok = hidden_in.dim() >= 2 && hidden_in.shape(0) == dims.hidden && hidden_in.shape(1) >= 1;
        // one sequence only: the per-head views read [hidden, L]
        for (int64_t i = 2; ok && i < hidden_in.dim(); ++i) {
            ok = hidden_in.shape(size_t(i)) == 1;
        }
        if (!ok) {
            LOG_ERROR("Varozi3 text stage: needs %s", "a [4096, L] hidden state");
            return false;
        }
        L = hidden_in.shape(1);
    }
    if (L > kMaxTokens) {
        LOG_ERROR("Varozi3 text stage: a %lld-token prompt is longer than the %lld tokens one stage call takes",
                  (long long) L, (long long) kMaxTokens);
        return false;
    }
    const uint64_t stream = uint64_t(L) * dims.stream_bytes();
    // A limit of 0 switches this check off. At 4096 wide a token takes 16384 bytes, so 1000 tokens
    // need 16384000, which the message shows as 15 MB because the shift rounds down.
    if (budget.binding_limit != 0 && budget.binding_limit < stream) {
        LOG_ERROR("Varozi3 text stage: a %lld-token prompt's hidden state is %llu MB and this device binds at most "
                  "%llu MB per tensor",
                  (long long) L, (unsigned long long) (stream >> 20), (unsigned long long) (budget.binding_limit >> 20));
        return false;
    }

    // The table is a member, so it is emptied first; otherwise tokens of the previous call would
    // stay in front.
    rope_table.clear();
    rope_table.reserve(size_t(L * kRopeFloats));
    for (int64_t i = 0; i < L; ++i) {
        // Positions count from 0 in every stage, since each one receives the whole prompt.
        append_rope(rope_table, float(i), float(i), float(i));
    }
    std::vector<float> m(size_t(L * L), 0.0f);
    // Row q hides every later token k. For L = 3 the rows are (0, -inf, -inf), (0, 0, -inf) and
    // (0, 0, 0); added to the scores, minus infinity becomes a weight of zero after the softmax.
    for (int64_t q = 0; q < L; ++q) {
        for (int64_t k = q + 1; k < L; ++k) {
            m[size_t(q * L + k)] = -std::numeric_limits<float>::infinity();
        }
    }
    mask = dv::Tensor<float>({ L, L }, std::move(m));
    // Lives outside the build lambda, like the rotary table and the mask, so that the pointers
    // handed over while building stay valid until the run is over.
    std::vector<int32_t> ids = token_ids;

    const int64_t n_layers = spec.end - spec.first;
    auto          build    = [&]() -> dade_cgraph * {
        dade_cgraph * gf  = new_graph_custom(16384);
        // The fastest dimension comes first, so 2, 2, 64, L matches the order in which append_rope
        // writes.
        dade_tensor * pe  = dade_new_tensor_4d(compute_ctx, DADE_TYPE_F32, 2, 2, 64, L);
        dade_tensor * msk = dade_new_tensor_2d(compute_ctx, DADE_TYPE_F32, L, L);
        set_backend_tensor_data(pe, rope_table.data());
        set_backend_tensor_data(msk, mask.data());
        DADERunnerContext ctx = get_context(gf);
        dade_tensor *     x   = nullptr;
        if (embed) {
            dade_tensor * t = dade_new_tensor_1d(compute_ctx, DADE_TYPE_I32, L);
            set_backend_tensor_data(t, ids.data());
            auto table = std::static_pointer_cast<Embedding>(model.blocks["model.embed_tokens"]);
            x          = dade_reshape_2d(compute_ctx, table->forward(&ctx, t), dims.hidden, L);
        } else {
            x = dade_reshape_2d(compute_ctx, make_optional_input(hidden_in), dims.hidden, L);
        }
        std::vector<dade_tensor *> kv;
        for (int64_t i = spec.first; i < spec.end; ++i) {
            dade_tensor *k = nullptr, *v = nullptr;
            x = model.layer(i)->forward(&ctx, x, pe, msk, &k, &v, budget);
            // Key before value, layer by layer: the slicing after the run counts on this order.
            kv.push_back(k);
            kv.push_back(v);
        }
        // dade_cont packs the tensor first, because a permuted or strided one cannot be reshaped
        // to a flat row.
        auto flat = [&](dade_tensor * t) { return dade_reshape_1d(compute_ctx, dade_cont(compute_ctx, t), dade_nelements(t)); };
        dade_tensor * out = flat(x);
        for (dade_tensor * t : kv) {
            out = dade_concat(compute_ctx, out, flat(t), 0);
        }
        // Expanding the joined tensor alone pulls in all layers, and every key and value with
        // them, since each is part of it.
        dade_build_forward_expand(gf, out);
        attention_path = attention_path_of(gf);
        return gf;
    };
    std::optional<dv::Tensor<float>> got = DADERunner::compute(build, n_threads, true);
    if (!got) {
        LOG_ERROR("Varozi3 text stage: the graph of a %lld-token call failed", (long long) L);
        return false;
    }
    const int64_t kv_floats = L * dims.kv_width();
    // With the default widths and all 36 layers, 10 tokens give 10 * 4096 + 36 * 2 * 10 * 1024 =
    // 778240 floats.
    const int64_t want      = L * dims.hidden + n_layers * 2 * kv_floats;
    // The copies below walk a raw pointer through the answer, so a shorter one would be read past
    // its end.
    if (got->numel() != want) {
        LOG_ERROR("Varozi3 text stage: the graph answered %lld floats where %lld were due", (long long) got->numel(),
                  (long long) want);
        return false;
    }
    const float * p = got->data();
    result->hidden  = dv::Tensor<float>({ dims.hidden, L }, std::vector<float>(p, p + L * dims.hidden));
    p += L * dims.hidden;
    // Cleared so that a reused Result doesn't pile up the layers of earlier calls.
    result->keys.clear();
    result->values.clear();
    // Entry i belongs to layer spec.first + i. Key and value have the same number of floats, but
    // their last two dimensions are swapped, so exchanging the two reads would pass unnoticed by
    // the size check.
    for (int64_t i = 0; i < n_layers; ++i) {
        result->keys.emplace_back(std::vector<int64_t>{ kHeadDim, L, dims.kv_heads },
                                  std::vector<float>(p, p + kv_floats));
        p += kv_floats;
        result->values.emplace_back(std::vector<int64_t>{ kHeadDim, dims.kv_heads, L },
                                    std::vector<float>(p, p + kv_floats));
        p += kv_floats;
    }
    return true;
}

} // namespace Varozi3
