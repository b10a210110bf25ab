// The block tree's walks, and the linear and embedding layers.
//
// Linear and Embedding take their weight's element type from the weight
// files, so a model keeps the type it was stored in (quantised included)
// unless the layer cannot use it. An int8 tensorwise weight comes with a
// scale tensor (one value, or one per output row); its Embedding expands
// only the rows asked for, in a custom operation that every compute thread
// runs on its own rows.
#include "model/common/dade_block.h"

#include "core/dade_extend.h"
#include "core/log.h"

#include <cmath>
#include <limits>

// Gives each layer its parameters and names, and computes with them. DADEBlock::init walks the
// tree, calling init_params on a block before its children, and the other walks collect tensors,
// usage ops and sizes from the resulting `params`. Linear and Embedding choose types from the
// storage map during init and record flags that forward later depends on, so init must come first.
// An int8 Embedding also keeps an atomic bad_token, which worker threads set during the
// computation and lookups_ok reads and clears afterwards.
dade_type block_storage_type(const TensorStorageMap & storage_map, const std::string & name, dade_type default_type) {
    const auto it = storage_map.find(name);
    if (it == storage_map.end()) {
        return default_type;
    }
    // DADE_TYPE_COUNT is no real type and marks an entry without a requested conversion; any other
    // target_type takes precedence over the stored type.
    return it->second.target_type != DADE_TYPE_COUNT ? it->second.target_type : it->second.type;
}

namespace {

const TensorStorage * storage_entry(const TensorStorageMap & storage_map, const std::string & name) {
    const auto it = storage_map.find(name);
    return it == storage_map.end() ? nullptr : &it->second;
}

// The message joins tensor name, broken rule and found values, as in "a.weight_scale: <rule> does
// not hold (3 scale elements, 8 output features)".
[[noreturn]] void load_error(const std::string & name, const char * rule, const std::string & found) {
    throw BlockLoadError(name + ": " + rule + " does not hold (" + found + ")");
}

WeightAdapter::ForwardParams linear_params(bool force_prec_f32, float scale) {
    WeightAdapter::ForwardParams p;
    p.op_type               = WeightAdapter::ForwardParams::OP_LINEAR;
    p.linear.force_prec_f32 = force_prec_f32;
    p.linear.scale          = scale;
    return p;
}

} // namespace

// -- the tree --

void DADEBlock::init_params(dade_context *, const TensorStorageMap &, const std::string) {}

dade_op DADEBlock::param_usage_op(const std::string &) const {
    // NONE means no known usage, and get_param_tensor_ops leaves such parameters out of its map.
    return DADE_OP_NONE;
}

std::string DADEBlock::get_desc() {
    return "DADEBlock";
}

void DADEBlock::init(dade_context * ctx, const TensorStorageMap & storage_map, std::string prefix) {
    // The dot is added only below a named block, so a root with an empty prefix looks up
    // "x.weight" and not ".x.weight".
    if (!prefix.empty()) {
        prefix += ".";
    }
    // This order matters: a block's init_params may still replace its children, as AttnBlock does
    // after looking at the weight file, and the replacements must be the ones initialised next.
    init_params(ctx, storage_map, prefix);
    init_blocks(ctx, storage_map, prefix);
}

void DADEBlock::init_blocks(dade_context * ctx, const TensorStorageMap & storage_map, const std::string & prefix) {
    for (auto & [name, block] : blocks) {
        block->init(ctx, storage_map, prefix + name);
    }
}

void DADEBlock::get_param_tensors(std::map<std::string, dade_tensor *> & tensors, std::string prefix) {
    // The prefix is built exactly as in init, so the names collected here equal the ones looked up
    // in the storage map.
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (auto & [name, block] : blocks) {
        block->get_param_tensors(tensors, prefix + name);
    }
    for (auto & [name, tensor] : params) {
        const std::string full = prefix + name;
        // A full name that occurs twice keeps only the last tensor, so a map shared between
        // several trees needs distinct prefixes.
        tensors[full]          = tensor;
        dade_set_name(tensor, full.c_str());
    }
}

void DADEBlock::get_param_tensor_ops(std::map<dade_tensor *, dade_op> & ops) {
    for (auto & [name, block] : blocks) {
        block->get_param_tensor_ops(ops);
    }
    for (auto & [name, tensor] : params) {
        const dade_op op = param_usage_op(name);
        if (op != DADE_OP_NONE) {
            ops[tensor] = op;
        }
    }
}

void DADEBlock::get_all_blocks(std::vector<DADEBlock *> & blocks_out) {
    // A parent is listed before its children, and empty child slots are skipped.
    blocks_out.push_back(this);
    for (auto & [name, block] : blocks) {
        if (block) {
            block->get_all_blocks(blocks_out);
        }
    }
}

size_t DADEBlock::get_params_mem_size() {
    size_t total = 0;
    for (auto & [name, block] : blocks) {
        total += block->get_params_mem_size();
    }
    for (auto & [name, tensor] : params) {
        // Counts the tensors made by init_params, in their chosen types; before init there is
        // nothing to add up.
        total += dade_nbytes(tensor);
    }
    return total;
}

// -- Linear --

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32,
               float scale) :
    in_features(in_features),
    out_features(out_features),
    bias(bias),
    force_f32(force_f32),
    force_prec_f32(force_prec_f32),
    scale(scale) {}

void Linear::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    this->prefix       = prefix;
    // These flags are reset first because init may run again with other weights, and forward picks
    // its path from them.
    has_weight_scale   = false;
    convrot            = false;
    convrot_group_size = 0;

    const std::string weight_name = prefix + "weight";
    dade_type         wtype       = block_storage_type(storage_map, weight_name, DADE_TYPE_F32);
    // Block-quantised types pack a fixed number of values per block, so a row must divide evenly
    // into blocks. With blocks of 32, a width of 100 falls back to f32 while 96 keeps the type.
    if (force_f32 || in_features % dade_blck_size(wtype) != 0) {
        wtype = DADE_TYPE_F32;
    }
    const TensorStorage * entry = storage_entry(storage_map, weight_name);
    const bool            int8  = entry != nullptr && entry->is_int8_tensorwise;
    const TensorStorage * scale_entry = storage_entry(storage_map, prefix + "weight_scale");

    // every rule is checked before anything is created
    int64_t scale_nelements = 0;
    if (scale_entry != nullptr) {
        scale_nelements = scale_entry->nelements();
        // One value scales the whole weight; out_features values scale each output separately. Any
        // other count could not be matched to the outputs.
        if (!(scale_nelements == 1 || scale_nelements == out_features)) {
            load_error(prefix + "weight_scale", "scale_nelements == 1 || scale_nelements == out_features",
                       std::to_string(scale_nelements) + " scale elements, " + std::to_string(out_features) +
                           " output features");
        }
    }
    if (int8) {
        // This also catches the f32 fallback above: an int8 tensorwise weight cannot be combined
        // with force_f32.
        if (wtype != DADE_TYPE_I8) {
            load_error(weight_name, "wtype == DADE_TYPE_I8",
                       std::string("an int8 tensorwise weight created as ") + dade_type_name(wtype));
        }
        if (scale_entry == nullptr) {
            load_error(weight_name, "has_weight_scale", "an int8 tensorwise weight without " + prefix + "weight_scale");
        }
    }

    params["weight"] = dade_new_tensor_2d(ctx, wtype, in_features, out_features);
    if (bias) {
        params["bias"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, out_features);
    }
    // A scale is also accepted for weights that are not int8; forward then multiplies it into the
    // output.
    if (scale_entry != nullptr) {
        params["weight_scale"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, scale_nelements);
        has_weight_scale       = true;
    }
    if (int8) {
        convrot            = entry->int8_convrot;
        convrot_group_size = entry->int8_convrot_group_size;
    }
}

dade_tensor * Linear::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context *       c  = ctx->dade_ctx;
    dade_tensor *        w  = params["weight"];
    // A positive override in the context wins over the layer's own scale; zero or a negative value
    // leaves the layer's setting in force.
    const float          s  = ctx->linear_scale_override > 0.0f ? ctx->linear_scale_override : scale;
    dade_tensor *        ws = has_weight_scale ? params["weight_scale"] : nullptr;
    dade_tensor *        b  = bias ? params["bias"] : nullptr;
    WeightAdapter *      a  = ctx->weight_adapter.get();
    const auto           lp = linear_params(force_prec_f32, s);

    if (w->type == DADE_TYPE_I8) {
        // The input is brought to contiguous f32 before the int8 operation and the adapter see it.
        if (x->type != DADE_TYPE_F32) {
            x = dade_ext_cast_f32(c, ctx->backend, x);
        }
        if (!dade_is_contiguous(x)) {
            x = dade_cont(c, x);
        }
        // The operation below adds the bias itself, so the adapter has to patch it beforehand;
        // add_lora_to_output is not given the bias.
        if (a != nullptr && b != nullptr) {
            b = a->patch_weight(c, ctx->backend, b, prefix + "bias");
        }
        // A group size of 0 tells the operation that the weight is not rotated.
        dade_tensor * y = dade_ext_linear_i8_tensorwise(c, x, w, ws, b, convrot ? convrot_group_size : 0, s);
        if (a != nullptr) {
            y = a->add_lora_to_output(c, ctx->backend, x, w, y, prefix, lp);
        }
        return y;
    }
    if (has_weight_scale) {
        // The bias is withheld here because the scale belongs to the weight alone: the result must
        // be (x·w)·ws + b, not (x·w + b)·ws. For x·w = 3, ws = 2 and b = 1 that is 7 and not 8.
        dade_tensor * y = dade_ext_linear(c, x, w, nullptr, force_prec_f32, s);
        y               = dade_mul(c, y, ws);
        if (a != nullptr) {
            // The adapter's contribution is added after the scaling, so ws does not affect it.
            y = a->add_lora_to_output(c, ctx->backend, x, w, y, prefix, lp);
            if (b != nullptr) {
                b = a->patch_weight(c, ctx->backend, b, prefix + "bias");
            }
        }
        return b != nullptr ? dade_add_inplace(c, y, b) : y;
    }
    if (a == nullptr) {
        return dade_ext_linear(c, x, w, b, force_prec_f32, s);
    }
    // Without a separate scale the adapter handles weight and bias in one call, so neither is
    // patched here.
    return a->forward_with_lora(c, ctx->backend, x, w, b, prefix, lp);
}

// -- Embedding --

Embedding::Embedding(int64_t num_embeddings, int64_t embedding_dim) :
    embedding_dim(embedding_dim),
    num_embeddings(num_embeddings) {}

void Embedding::init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) {
    const std::string     weight_name = prefix + "weight";
    const TensorStorage * entry       = storage_entry(storage_map, weight_name);
    const bool            is_int8     = entry != nullptr && entry->is_int8_tensorwise;
    const dade_type       wtype       = block_storage_type(storage_map, weight_name, DADE_TYPE_F32);
    int32_t               group       = 0;
    int64_t               scale_nelements = 0;

    if (is_int8) {
        if (wtype != DADE_TYPE_I8) {
            load_error(weight_name, "wtype == DADE_TYPE_I8",
                       std::string("an int8 tensorwise weight stored as ") + dade_type_name(wtype));
        }
        const TensorStorage * scale_entry = storage_entry(storage_map, prefix + "weight_scale");
        if (scale_entry == nullptr) {
            load_error(weight_name, "scale_storage != tensor_storage_map.end()",
                       "an int8 tensorwise weight without " + prefix + "weight_scale");
        }
        scale_nelements = scale_entry->nelements();
        // There is one scale for the whole table or one per row, that is per token, because
        // get_rows_i8 indexes it by token id.
        if (!(scale_nelements == 1 || scale_nelements == num_embeddings)) {
            load_error(prefix + "weight_scale", "scale_nelements == 1 || scale_nelements == num_embeddings",
                       std::to_string(scale_nelements) + " scale elements, " + std::to_string(num_embeddings) +
                           " rows");
        }
        if (entry->int8_convrot) {
            group         = entry->int8_convrot_group_size;
            int32_t  rest = group;
            // Dividing out all factors of 4 leaves 1 exactly for powers of 4: 256 goes to 64, 16,
            // 4, 1, whereas 128 goes to 32, 8, 2 and is refused.
            while (rest > 1 && rest % 4 == 0) {
                rest /= 4;
            }
            const int32_t remainder = rest;
            // A group of 0 leaves the remainder 0 and fails at once, so the modulo never divides
            // by zero. The width must be a multiple of the group because convrot_rows transforms
            // whole groups only.
            if (!(remainder == 1 && group > 0 && embedding_dim % group == 0)) {
                load_error(weight_name, "remainder == 1 && embedding_dim % int8_convrot_group_size == 0",
                           "group size " + std::to_string(group) + ", embedding width " +
                               std::to_string(embedding_dim));
            }
        }
    }

    // State changes only after all the checks, so a load error leaves the block's earlier fields
    // as they were.
    int8                    = is_int8;
    int8_convrot_group_size = group;
    bad_token.store(kNoBadToken);
    dade_type type = DADE_TYPE_F32;
    if (is_int8) {
        type = DADE_TYPE_I8;
        params["weight_scale"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, scale_nelements);
    } else {
        // Types outside the list become f32, including an I8 weight that is not marked as
        // tensorwise.
        type = Embedding::keeps_type(wtype) ? wtype : DADE_TYPE_F32;
    }
    params["weight"] = dade_new_tensor_2d(ctx, type, embedding_dim, num_embeddings);
}

bool Embedding::keeps_type(dade_type t) {
    switch (t) {
        case DADE_TYPE_F16:
        case DADE_TYPE_Q4_0:
        case DADE_TYPE_Q4_1:
        case DADE_TYPE_Q5_0:
        case DADE_TYPE_Q5_1:
        case DADE_TYPE_Q8_0:
        case DADE_TYPE_Q2_K:
        case DADE_TYPE_Q3_K:
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K:
        case DADE_TYPE_Q6_K:
        case DADE_TYPE_BF16: return true;
        // F32 itself lands here too, which makes no difference, since the caller falls back to
        // F32.
        default: return false;
    }
}

dade_op Embedding::param_usage_op(const std::string & local_name) const {
    // In int8 form the custom operation reads both the weight and its scale, so every parameter
    // reports it.
    if (int8) {
        return DADE_OP_CUSTOM;
    }
    return local_name == "weight" ? DADE_OP_GET_ROWS : DADE_OP_NONE;
}

dade_tensor * Embedding::forward(DADERunnerContext * ctx, dade_tensor * input_ids) {
    dade_context * c   = ctx->dade_ctx;
    dade_tensor *  w   = params["weight"];
    const int64_t  J   = input_ids->ne[1];
    const int64_t  n   = input_ids->ne[0] * J;
    // The lookup works on one flat list of ids; the last reshape restores the grouping. Ids of
    // shape [4, 2] give n = 8, rows [dim, 8] and finally [dim, 4, 2].
    dade_tensor *  ids = dade_reshape_1d(c, input_ids, n);
    dade_tensor *  out;
    if (int8) {
        DADE_ASSERT(input_ids->type == DADE_TYPE_I32);
        // get_rows_i8 reads these as src[0], src[1] and src[2], so the order is a contract between
        // the two.
        dade_tensor * args[3] = { w, ids, params["weight_scale"] };
        // The graph keeps a raw pointer to this block, which must therefore outlive the
        // computation and not be initialised again while it runs.
        out = dade_custom_4d(c, DADE_TYPE_F32, embedding_dim, n, 1, 1, args, 3, &Embedding::get_rows_i8,
                             DADE_N_TASKS_MAX, this);
    } else {
        out = dade_get_rows(c, w, dade_reshape_3d(c, ids, n, 1, 1));
    }
    return dade_reshape_3d(c, out, embedding_dim, out->ne[1] / J, J);
}

// Applies a 4×4 matrix of ±1 entries in stages with strides 1, 4, 16 and so on, until a stage
// spans the whole group; a group of 16 takes two stages. n has to be a multiple of group, a power
// of 4. The matrix times itself is 4 times the identity, so each stage doubles a vector's length:
// (1, 0, 0, 0) becomes (1, 1, 1, -1). The caller makes up for that growth.
void convrot_rows(float * row, int64_t n, int32_t group) {
    if (group < 2) {
        return;
    }
    for (int64_t u = 1;; u *= 4) {
        for (int64_t k = 0; k + 4 * u <= n; k += 4 * u) {
            for (int64_t j = 0; j < u; ++j) {
                float &     pa = row[k + j];
                float &     pb = row[k + u + j];
                float &     pc = row[k + 2 * u + j];
                float &     pd = row[k + 3 * u + j];
                // All four values are copied first, because each output needs inputs that the
                // assignments below overwrite.
                const float a = pa, b = pb, c = pc, d = pd;
                pa = a + b + c - d;
                pb = a + b - c + d;
                pc = a - b + c + d;
                pd = -a + b + c + d;
            }
        }
        if (4 * u >= group) {
            break;
        }
    }
}

void Embedding::get_rows_i8(dade_tensor * dst, int ith, int nth, void * userdata) {
    Embedding *         self   = static_cast<Embedding *>(userdata);
    const dade_tensor * weight = dst->src[0];
    const dade_tensor * ids    = dst->src[1];
    const dade_tensor * scale  = dst->src[2];
    const int32_t       G      = self->int8_convrot_group_size;
    // The stages lengthen a vector by sqrt(G) in total, for instance 4 for G = 16, and this factor
    // cancels it. Groups below 1 mean no rotation and must not reach the division.
    const float         f      = G < 1 ? 1.0f : 1.0f / std::sqrt(float(G));
    const int64_t       width  = dst->ne[0];
    const int64_t       rows   = dst->ne[1];
    const float *       sv     = static_cast<const float *>(scale->data);
    const bool          one    = dade_nelements(scale) == 1;
    // Thread ith takes every nth-th row: with 4 threads, thread 1 writes rows 1, 5, 9. No row has
    // two writers, so dst needs no lock.
    for (int64_t r = ith; r < rows; r += nth) {
        const int32_t token = static_cast<const int32_t *>(ids->data)[r];
        float *       out   = reinterpret_cast<float *>(static_cast<char *>(dst->data) + r * dst->nb[1]);
        if (token < 0 || token >= weight->ne[1]) {
            // never read outside the table: the row says it is no value, and
            // the block remembers the id for the computation's owner
            int64_t expected = kNoBadToken;
            // The exchange succeeds only while no id is stored, so the first one recorded is kept
            // even when several threads meet bad ids.
            self->bad_token.compare_exchange_strong(expected, token);
            for (int64_t i = 0; i < width; ++i) {
                out[i] = std::numeric_limits<float>::quiet_NaN();
            }
            continue;
        }
        // The per-row scale is indexed by token, the table row, and not by r, the output row.
        // Folding f in here, before the rotation, gives the same result as scaling afterwards,
        // because the rotation is linear.
        const float  s  = (one ? sv[0] : sv[token]) * f;
        const int8_t * q = reinterpret_cast<const int8_t *>(static_cast<const char *>(weight->data) + token * weight->nb[1]);
        for (int64_t i = 0; i < width; ++i) {
            out[i] = float(q[i]) * s;
        }
        if (G >= 2) {
            convrot_rows(out, width, G);
        }
    }
}

bool Embedding::lookups_ok(const std::string & desc) {
    // Reading and clearing happen in one step, so the next computation starts clean and a second
    // call returns true. Call it once the computation has finished; earlier, a thread may still
    // record an id.
    const int64_t token = bad_token.exchange(kNoBadToken);
    if (token == kNoBadToken) {
        return true;
    }
    LOG_ERROR("%s: token id %lld lies outside the embedding table of %lld rows", desc.c_str(), (long long) token,
              (long long) num_embeddings);
    return false;
}
