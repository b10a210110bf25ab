// LoRA weight differences and the merge graph.
//
// A model tensor's difference comes from one of four families of LoRA
// tensors: low-rank pairs up · down (optionally through a core), full
// differences, LoHa (the Hadamard product of two low-rank products) and LoKr
// (the Kronecker product of two factors). A fused weight may be fed by parts
// 0, 1, 2, ... whose differences are joined along the outermost dimension.
// Every shape is checked against the model tensor before a node is made: a
// file's claim that does not fit (a rank of 0, factors that disagree, parts
// that sum past the weight) is skipped with one warning naming the file and
// the tensor, so nothing is allocated beyond the size of the weight it
// changes. All LoRA arithmetic is F32; a quantised weight is widened for the
// sum and written back in its own type.
#include "model/adapter/lora.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

// INT64_MAX when the product overflows: such a claim fits no weight.
int64_t elements_of(const int64_t ne[4]) {
    // The running product is checked at each step, so a negative extent or an overflow ends the
    // loop at once. An extent of 0 gives 0, which the callers refuse as well.
    int64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        if (ne[i] < 0 || __builtin_mul_overflow(n, ne[i], &n)) {
            return INT64_MAX;
        }
    }
    return n;
}

// Null passes straight through, so an optional core can be handed over without a test at the call.
// An F32 tensor comes back as itself, not as a copy: whoever scales the result in place would
// change the LoRA's own parameter.
dade_tensor * to_f32(dade_context * ctx, dade_backend * backend, dade_tensor * t) {
    if (t == nullptr || t->type == DADE_TYPE_F32) {
        return t;
    }
    if (dade_is_quantized(t->type)) {
        return dade_cast(ctx, t, DADE_TYPE_F32);
    }
    return dade_ext_cast_f32(ctx, backend, t);
}

// The extents dade_ext_merge_lora gives (up's extents passed apart, so a
// transposed up is checked as it will be used); false with the reason.
bool merge_shape(const dade_tensor * down, const int64_t up_ne[4], int up_dims, const dade_tensor * mid,
                 int64_t out[4], std::string & why) {
    // The rank is the outermost extent of down and the output size the outermost extent of up;
    // everything else is folded together. A down of (768, 8) with an up of (8, 320) gives r = 8,
    // in = 6144 / 8 = 768, b = 320, u0 = 2560 / 320 = 8, so the difference is (768, 320). For a
    // kernel, down [3, 3, 4, 16] gives in = 36, and the product is the flat matrix (36, outputs),
    // which get_weight_diff reshapes later.
    const int64_t up_n = elements_of(up_ne);
    const int64_t dn   = dade_nelements(down);
    const int     dd   = dade_n_dims(down);
    const int64_t r    = dd <= 2 ? down->ne[1] : down->ne[3];
    const int64_t b    = up_dims <= 1 ? 1 : up_ne[up_dims - 1];
    // Tested before the divisions below, which use b and r as divisors.
    if (r <= 0 || dn <= 0 || up_n <= 0 || b <= 0) {
        why = "rank 0";
        return false;
    }
    const int64_t u0 = up_n / b;  // up's rank side
    const int64_t in = dn / r;
    if (mid == nullptr) {
        if (u0 != r) {
            why = "up rank " + std::to_string(u0) + " != down rank " + std::to_string(r);
            return false;
        }
        out[0] = in, out[1] = b, out[2] = 1, out[3] = 1;
        return true;
    }
    // With a core the two ranks need not be equal, since each meets its own side of the core. A
    // core of [3, 3, 16, 8] needs a down of rank 16 and an up of rank 8; with 64 inputs and 128
    // outputs the result is [3, 3, 64, 128].
    if (mid->ne[2] != r || mid->ne[3] != u0) {
        why = "core [" + std::to_string(mid->ne[2]) + ", " + std::to_string(mid->ne[3]) + "] does not meet ranks " +
              std::to_string(r) + " and " + std::to_string(u0);
        return false;
    }
    out[0] = mid->ne[0], out[1] = mid->ne[1], out[2] = in, out[3] = b;
    return true;
}

bool merge_shape(const dade_tensor * down, const dade_tensor * up, const dade_tensor * mid, int64_t out[4],
                 std::string & why) {
    const int64_t ne[4] = { up->ne[0], up->ne[1], up->ne[2], up->ne[3] };
    return merge_shape(down, ne, dade_n_dims(up), mid, out, why);
}

// The joined parts of one family: each part's extents are checked against
// what came before and against the model tensor's element count first.
struct PartJoin {
    // acc, acc_dims and total describe what has been joined so far and are refreshed by each add.
    // limit is the element budget of the weight. The call order is admit, then add: add checks
    // nothing itself.
    int64_t                    acc[4]    = { 0, 0, 0, 0 };
    int                        acc_dims  = 0;
    int64_t                    total     = 0;
    int64_t                    limit     = 0;
    dade_tensor *              result    = nullptr;

    bool admit(const int64_t ne[4], std::string & why) {
        const int64_t n = elements_of(ne);
        // Written as a subtraction because total + n could overflow, while total stays within
        // limit for admitted parts. With limit 1000 and total 600, a part of 400 is accepted and
        // one of 401 refused.
        if (n <= 0 || n > limit - total) {
            why = "difference of " + std::to_string(total) + " + " + std::to_string(n) +
                  " elements for a weight of " + std::to_string(limit);
            return false;
        }
        // The first part has nothing to match. A later one may differ only in the dimension add
        // will join along: after (640, 320), a part of (640, 160) joins to (640, 480), but (320,
        // 320) is refused.
        if (acc_dims > 0) {
            const int d = acc_dims - 1;
            for (int i = 0; i < 4; ++i) {
                if (i != d && ne[i] != acc[i]) {
                    why = "part extents do not join";
                    return false;
                }
            }
        }
        return true;
    }

    void add(dade_context * ctx, dade_tensor * part) {
        if (result == nullptr) {
            result = part;
        } else {
            result = dade_concat(ctx, result, part, acc_dims - 1);
        }
        for (int i = 0; i < 4; ++i) {
            acc[i] = result->ne[i];
        }
        acc_dims = dade_n_dims(result);
        total    = dade_nelements(result);
    }
};

// The product a difference is when it is one up · down of two matrices
// (reshapes looked through), else null.
dade_tensor * sole_product(dade_tensor * diff) {
    // get_weight_diff ends in a reshape to the model tensor's shape, so the product is usually one
    // step down. Joined parts, padding, cores, LoHa and LoKr all leave another operation on top
    // and give null, which sends the caller to the whole-tensor sum. The second operand must be
    // contiguous because it is cut into row views by its stride.
    while (diff->op == DADE_OP_RESHAPE) {
        diff = diff->src[0];
    }
    if (diff->op != DADE_OP_MUL_MAT || dade_n_dims(diff->src[0]) > 2 || dade_n_dims(diff->src[1]) > 2 ||
        !dade_is_contiguous(diff->src[1])) {
        return nullptr;
    }
    return diff;
}

// Adds the product's rows to the weight a block at a time: each block's F32
// result is added while it is still in cache, and the allocator hands the
// next block the same memory, instead of a weight-sized F32 difference
// written out and read back. Every element is the same dot product and the
// same one rounding as the whole product added at once.
void add_product_by_blocks(dade_context * ctx, dade_cgraph * gf, dade_tensor * working, dade_tensor * product) {
    // The row count is the largest of three bounds: at least one row, about a million elements per
    // block, and enough rows to stay within kLoraMergeBlocks. For 1024 inputs and 8192 outputs it
    // is max(1, 1024, 512) = 1024 rows, so 8 blocks; for 4096 inputs it is max(1, 256, 512) = 512
    // rows, so 16 blocks.
    constexpr int64_t kBlockElements = int64_t(1) << 20;  // 4 MiB of F32: a share of the last-level cache
    dade_tensor *     down           = product->src[0];
    dade_tensor *     up             = product->src[1];
    const int64_t     in             = product->ne[0];
    const int64_t     out            = product->ne[1];
    const int64_t     rows =
        std::max({ int64_t(1), kBlockElements / in, (out + kLoraMergeBlocks - 1) / kLoraMergeBlocks });
    // The weight is addressed as plain rows of in elements whatever its own shape is, so a kernel
    // [3, 3, 4, 32] is seen as 32 rows of 36. This holds only for a contiguous F32 or F16 weight
    // with as many elements as the product, which build_lora_graph tests before calling.
    const size_t      row_bytes      = size_t(in) * dade_type_size(working->type);
    for (int64_t o = 0; o < out; o += rows) {
        const int64_t n  = std::min(rows, out - o);
        dade_tensor * ub = dade_view_2d(ctx, up, up->ne[0], n, up->nb[1], size_t(o) * up->nb[1]);
        dade_tensor * wb = dade_view_2d(ctx, working, in, n, row_bytes, size_t(o) * row_bytes);
        // Each block is expanded into the graph right away, so its sum is placed before the next
        // block's product. The add writes through the view into the weight itself, and no node
        // stands for the finished weight.
        dade_build_forward_expand(gf, dade_add_inplace(ctx, wb, dade_mul_mat(ctx, down, ub)));
    }
}

}  // namespace

std::string lora_part_key(const std::string & name, int k) {
    return k == 0 ? name : name + "." + std::to_string(k);
}

// Nothing is checked here: a rank of 0 would divide by zero and factors that disagree would fail
// in the multiplication. Callers run merge_shape on the same tensors first, and both must read the
// rank and output extents by the same rule.
dade_tensor * dade_ext_merge_lora(dade_context * ctx, dade_tensor * down, dade_tensor * up, dade_tensor * mid) {
    const int     up_dims = dade_n_dims(up);
    const int64_t b       = up_dims <= 1 ? 1 : up->ne[up_dims - 1];
    dade_tensor * U       = dade_reshape_2d(ctx, dade_ext_cont(ctx, up), dade_nelements(up) / b, b);  // (r, out)
    const int     dd      = dade_n_dims(down);
    const int64_t r       = dd <= 2 ? down->ne[1] : down->ne[3];
    dade_tensor * Df      = dade_reshape_2d(ctx, dade_ext_cont(ctx, down), dade_nelements(down) / r, r);
    dade_tensor * D       = dade_cont(ctx, dade_transpose(ctx, Df));  // (r, in)
    if (mid == nullptr) {
        // the rank is each operand's inner extent, so the product comes out
        // weight-shaped (in, out) without a transposing pass
        return dade_mul_mat(ctx, D, U);
    }
    // the core's dimension 2 is its input side (it meets down), dimension 3
    // its output side (it meets up), as a convolution kernel holds them
    dade_tensor * t = dade_ext_mul_n_mode(ctx, mid, D, 2);
    t               = dade_ext_mul_n_mode(ctx, t, U, 3);
    return dade_cont(ctx, t);
}

dade_tensor * LoraModel::find(const std::string & name) const {
    auto it = lora_tensors.find(name);
    return it != lora_tensors.end() ? it->second : nullptr;
}

float LoraModel::scalar_of(dade_tensor * t) {
    auto it = scalar_values.find(t);
    if (it != scalar_values.end()) {
        return it->second;
    }
    // The order matters: a host float needs no tensor, a tensor with storage can be read directly,
    // and only the remaining case has to ask the manager.
    if (t->data != nullptr) {
        return dade_ext_backend_tensor_get_f32(t);
    }
    // a registered alpha the manager has not given storage yet
    float v = 1.0f;
    // The storage is borrowed for one read, so a successful prepare_params is paired with a
    // release. Without a manager, or when preparing fails, the value stays 1. The result is not
    // cached, so each later call goes through the same steps.
    if (auto m = manager()) {
        if (m->prepare_params({ t })) {
            v = dade_ext_backend_tensor_get_f32(t);
            m->release_compute_backend_params({ t });
        }
    }
    return v;
}

// Refusing one part drops the whole joined difference, so names that earlier parts already
// recorded as applied must be marked as skipped too. The prefix ends in a dot, so a target "a.b"
// takes in "a.b.1.lora_up" but not "a.bc.lora_up".
bool LoraModel::refuse_part(const std::string & target, const std::vector<std::string> & names, const char * what) {
    const std::string prefix = "lora." + target + ".";
    for (const std::string & n : applied_lora_names) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            skipped_lora_names.insert(n);
        }
    }
    // Callers pass every name a part could have; only those the file really holds are recorded.
    for (const std::string & n : names) {
        if (lora_tensors.count(n)) {
            skipped_lora_names.insert(n);
        }
    }
    if (warned_tensor_names.insert(target).second) {
        LOG_WARN("skip incompatible LoRA tensors for |%s| in '%s': %s", target.c_str(), lora_file_path.c_str(), what);
    }
    return false;
}

dade_tensor * LoraModel::get_lora_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                              int64_t max_elements) {
    PartJoin join;
    join.limit = max_elements;
    for (int k = 0;; ++k) {
        const std::string key    = "lora." + lora_part_key(name, k);
        const std::string n_up   = key + ".lora_up";
        const std::string n_down = key + ".lora_down";
        const std::string n_mid  = key + ".lora_mid";
        dade_tensor *     up     = find(n_up);
        dade_tensor *     down   = find(n_down);
        dade_tensor *     mid    = find(n_mid);
        // The first missing pair ends the join, so part numbers must run without a gap: with parts
        // 0, 1 and 3, part 3 is never looked at. A missing part 0 leaves the result null, and
        // get_weight_diff tries the next family.
        if (up == nullptr || down == nullptr) {
            break;
        }
        const std::vector<std::string> names = { n_up, n_down, n_mid, key + ".scale", key + ".alpha" };
        const bool                     swap  = swapped_halves_names.count(n_up) != 0;
        if (swap && up->ne[1] % 2 != 0) {
            refuse_part(name, names, "an up tensor of odd extent cannot be halved");
            return nullptr;
        }
        int64_t     ne[4];
        std::string why;
        // Both checks work on extents alone, so a refused part adds no nodes. The names are
        // recorded as applied only after this point.
        if (!merge_shape(down, up, mid, ne, why) || !join.admit(ne, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }

        applied_lora_names.insert(n_up);
        applied_lora_names.insert(n_down);
        if (mid != nullptr) {
            applied_lora_names.insert(n_mid);
        }
        const float   rank  = float(down->ne[dade_n_dims(down) - 1]);
        float         scale = metadata_alpha >= 0.0f ? metadata_alpha / rank : 1.0f;
        dade_tensor * st    = find(key + ".scale");
        dade_tensor * at    = find(key + ".alpha");
        // A ".scale" value is used as it stands, while ".alpha" is divided by the rank: alpha 4
        // with a down of (768, 8) gives 0.5, and a multiplier of 0.8 makes it 0.4. When both
        // exist, alpha is neither read nor recorded as applied.
        if (st != nullptr) {
            scale = scalar_of(st);
            applied_lora_names.insert(key + ".scale");
        } else if (at != nullptr) {
            scale = scalar_of(at) / rank;
            applied_lora_names.insert(key + ".alpha");
        }

        dade_tensor * u = to_f32(ctx, backend, up);
        // The halves of up's output rows change places: rows 0 to 7 become 4 to 7 followed by 0 to
        // 3. This is why an odd extent was refused above. Down is untouched, since the order of
        // outputs depends on up alone.
        if (swap) {
            std::vector<dade_tensor *> halves = dade_ext_chunk(ctx, u, 2, 1, true);
            u                                 = dade_concat(ctx, halves[1], halves[0], 1);
        }
        // the factor goes on the small up tensor: the product comes out
        // scaled without another pass over the weight-sized result
        u = dade_ext_scale(ctx, u, scale * multiplier, false);
        join.add(ctx, dade_ext_merge_lora(ctx, to_f32(ctx, backend, down), u, to_f32(ctx, backend, mid)));
    }
    return join.result;
}

dade_tensor * LoraModel::get_raw_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                             int64_t max_elements) {
    PartJoin join;
    join.limit = max_elements;
    for (int k = 0;; ++k) {
        const std::string n_diff = "lora." + lora_part_key(name, k) + ".diff";
        dade_tensor *     diff   = find(n_diff);
        if (diff == nullptr) {
            break;
        }
        std::string why;
        // A full difference has no rank and no alpha here; its own extents go to the join and only
        // the multiplier scales it.
        if (!join.admit(diff->ne, why)) {
            refuse_part(name, { n_diff }, why.c_str());
            return nullptr;
        }
        applied_lora_names.insert(n_diff);
        // Scaling in place is allowed only when the cast made a new tensor. An F32 difference is
        // the registered parameter itself, and scaling that in place would leave it multiplied for
        // its next use.
        join.add(ctx, dade_ext_scale(ctx, to_f32(ctx, backend, diff), multiplier, diff->type != DADE_TYPE_F32));
    }
    return join.result;
}

dade_tensor * LoraModel::get_loha_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                              int64_t max_elements) {
    PartJoin join;
    join.limit = max_elements;
    for (int k = 0;; ++k) {
        const std::string key = "lora." + lora_part_key(name, k);
        const std::string n[7] = { key + ".hada_w1_a", key + ".hada_w1_b", key + ".hada_w2_a", key + ".hada_w2_b",
                                   key + ".hada_t1",   key + ".hada_t2",   key + ".alpha" };
        dade_tensor * w1a = find(n[0]), *w1b = find(n[1]), *w2a = find(n[2]), *w2b = find(n[3]);
        dade_tensor * t1 = find(n[4]), *t2 = find(n[5]), *alpha = find(n[6]);
        if (w1a == nullptr || w1b == nullptr || w2a == nullptr || w2b == nullptr) {
            break;
        }
        const std::vector<std::string> names(std::begin(n), std::end(n));
        // with a core, the "_a" factor is stored rank-outermost and is used
        // transposed
        auto up_extents = [](const dade_tensor * a, const dade_tensor * t, int64_t ne[4], int & dims) {
            ne[0] = a->ne[0], ne[1] = a->ne[1], ne[2] = a->ne[2], ne[3] = a->ne[3];
            dims  = dade_n_dims(a);
            // The dimension count is raised to 2 because the swap can turn a one-dimensional
            // tensor into a matrix. An "_a" factor of (128, 1) becomes (1, 128); counted as one
            // dimension, its 128 outputs would be read as a rank.
            if (t != nullptr) {
                std::swap(ne[0], ne[1]);
                dims = std::max(dims, 2);
            }
        };
        int64_t     u1[4], u2[4], s1[4], s2[4];
        int         d1 = 0, d2 = 0;
        std::string why;
        up_extents(w1a, t1, u1, d1);
        up_extents(w2a, t2, u2, d2);
        if (!merge_shape(w1b, u1, d1, t1, s1, why) || !merge_shape(w2b, u2, d2, t2, s2, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }
        // The two products are multiplied element by element, so their shapes must be equal,
        // though their ranks may differ. After this test s1 stands for both in the join.
        if (s1[0] != s2[0] || s1[1] != s2[1] || s1[2] != s2[2] || s1[3] != s2[3]) {
            refuse_part(name, names, "the two Hadamard factors differ in shape");
            return nullptr;
        }
        if (!join.admit(s1, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }
        for (int i = 0; i < 4; ++i) {
            applied_lora_names.insert(n[i]);
        }
        if (alpha != nullptr) {
            applied_lora_names.insert(n[6]);
        }
        if (t1 != nullptr) {
            applied_lora_names.insert(n[4]);
        }
        if (t2 != nullptr) {
            applied_lora_names.insert(n[5]);
        }
        const float rank  = float(w1b->ne[dade_n_dims(w1b) - 1]);
        const float scale = alpha != nullptr ? scalar_of(alpha) / rank : 1.0f;

        dade_tensor * a1 = to_f32(ctx, backend, w1a);
        dade_tensor * a2 = to_f32(ctx, backend, w2a);
        // Each pair has its own core, so each "_a" factor is transposed only when its own core
        // exists. This must agree with the swap in up_extents, or the extents checked above would
        // not be the ones used.
        if (t1 != nullptr) {
            a1 = dade_cont(ctx, dade_transpose(ctx, a1));
        }
        if (t2 != nullptr) {
            a2 = dade_cont(ctx, dade_transpose(ctx, a2));
        }
        dade_tensor * p1 = dade_ext_merge_lora(ctx, to_f32(ctx, backend, w1b), a1, to_f32(ctx, backend, t1));
        dade_tensor * p2 = dade_ext_merge_lora(ctx, to_f32(ctx, backend, w2b), a2, to_f32(ctx, backend, t2));
        // p1 is a new tensor from the merge, not a file parameter, so it can hold the result
        // without a third weight-sized buffer.
        dade_tensor * d  = dade_mul_inplace(ctx, p1, p2);
        join.add(ctx, dade_ext_scale(ctx, d, scale * multiplier, true));
    }
    return join.result;
}

dade_tensor * LoraModel::get_lokr_weight_diff(const std::string & name, dade_context * ctx, dade_backend * backend,
                                              int64_t max_elements) {
    PartJoin join;
    join.limit = max_elements;
    for (int k = 0;; ++k) {
        const std::string key  = "lora." + lora_part_key(name, k);
        const std::string n[7] = { key + ".lokr_w1", key + ".lokr_w1_a", key + ".lokr_w1_b", key + ".lokr_w2",
                                   key + ".lokr_w2_a", key + ".lokr_w2_b", key + ".alpha" };
        dade_tensor * w1 = find(n[0]), *w1a = find(n[1]), *w1b = find(n[2]);
        dade_tensor * w2 = find(n[3]), *w2a = find(n[4]), *w2b = find(n[5]), *alpha = find(n[6]);
        const bool    whole1 = w1 != nullptr, whole2 = w2 != nullptr;
        // Each factor may be whole or a pair, independently of the other, and a whole one wins
        // when both forms exist. The join ends when either factor is complete in neither form.
        if ((!whole1 && (w1a == nullptr || w1b == nullptr)) || (!whole2 && (w2a == nullptr || w2b == nullptr))) {
            break;
        }
        const std::vector<std::string> names(std::begin(n), std::end(n));
        int64_t     f1[4], f2[4];
        std::string why;
        if (whole1) {
            for (int i = 0; i < 4; ++i) {
                f1[i] = w1->ne[i];
            }
        } else if (!merge_shape(w1b, w1a, nullptr, f1, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }
        if (whole2) {
            for (int i = 0; i < 4; ++i) {
                f2[i] = w2->ne[i];
            }
        } else if (!merge_shape(w2b, w2a, nullptr, f2, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }
        // each extent of the product; a factor pair claiming more than the
        // weight holds is refused before any multiplication overflows
        int64_t prod[4];
        for (int i = 0; i < 4; ++i) {
            // Dividing the budget instead of multiplying the extents keeps this test from
            // overflowing. With a budget of 1000 and f2 = 30 the bound is 33: 33 passes with 990
            // and 34 is refused.
            if (f1[i] <= 0 || f2[i] <= 0 || f1[i] > max_elements / f2[i]) {
                refuse_part(name, names, "Kronecker factors larger than the weight");
                return nullptr;
            }
            prod[i] = f1[i] * f2[i];
        }
        // Each extent alone can be within the budget while their product is far beyond it, so the
        // whole product is checked again with overflow detection.
        int64_t n_prod = 1;
        bool    over   = false;
        for (int64_t e : prod) {
            over = over || __builtin_mul_overflow(n_prod, e, &n_prod);
        }
        if (over || n_prod > max_elements) {
            refuse_part(name, names, "Kronecker factors larger than the weight");
            return nullptr;
        }
        if (!join.admit(prod, why)) {
            refuse_part(name, names, why.c_str());
            return nullptr;
        }

        // With two whole factors the rank stays 1 and factor becomes 1, so a stored alpha has no
        // effect on the difference. With two pairs the second one's rank replaces the first's. A
        // whole W1 with a w2b of (192, 8) and alpha 4 gives 0.5.
        float rank = 1.0f;
        if (!whole1) {
            rank = float(w1b->ne[dade_n_dims(w1b) - 1]);
        }
        if (!whole2) {
            rank = float(w2b->ne[dade_n_dims(w2b) - 1]);
        }
        // Only the tensors that are read count as applied: a pair lying beside a whole factor is
        // left out, and so is half a pair.
        for (int i : { 0, 1, 2, 3, 4, 5 }) {
            if (find(n[i]) != nullptr && (i == 0 ? whole1 : i < 3 ? !whole1 : i == 3 ? whole2 : !whole2)) {
                applied_lora_names.insert(n[i]);
            }
        }
        if (alpha != nullptr) {
            applied_lora_names.insert(n[6]);
        }
        const float a      = alpha != nullptr ? scalar_of(alpha) / rank : 1.0f;
        const float factor = rank == 1.0f ? 1.0f : a;

        dade_tensor * W1 = whole1 ? to_f32(ctx, backend, w1)
                                  : dade_ext_merge_lora(ctx, to_f32(ctx, backend, w1b), to_f32(ctx, backend, w1a),
                                                        nullptr);
        dade_tensor * W2 = whole2 ? to_f32(ctx, backend, w2)
                                  : dade_ext_merge_lora(ctx, to_f32(ctx, backend, w2b), to_f32(ctx, backend, w2a),
                                                        nullptr);
        // The extents multiply one by one: factors of (4, 4) and (192, 80) give a difference of
        // (768, 320).
        dade_tensor * d = dade_ext_kronecker(ctx, W1, W2);
        join.add(ctx, dade_ext_scale(ctx, d, factor * multiplier, true));
    }
    return join.result;
}

dade_tensor * LoraModel::get_weight_diff(const std::string & name, dade_backend * backend, dade_context * ctx,
                                         dade_tensor * model_tensor, bool include_low_rank) {
    const int64_t limit = dade_nelements(model_tensor);
    dade_tensor * diff  = nullptr;
    // The families are tried in a fixed order and the first that yields a difference is the only
    // one used; they are not summed. A family refused for its shape returns null too, so the next
    // one still gets its turn. Without include_low_rank the low-rank and LoKr families are left
    // out, because get_out_diff adds those to the layer's output and they would otherwise count
    // twice.
    if (include_low_rank) {
        diff = get_lora_weight_diff(name, ctx, backend, limit);
    }
    if (diff == nullptr) {
        diff = get_raw_weight_diff(name, ctx, backend, limit);
    }
    if (diff == nullptr) {
        diff = get_loha_weight_diff(name, ctx, backend, limit);
    }
    if (diff == nullptr && include_low_rank) {
        diff = get_lokr_weight_diff(name, ctx, backend, limit);
    }
    if (diff == nullptr) {
        return nullptr;
    }
    // A matrix with the right row length but too few rows is filled up with zero rows, so the
    // weight's remaining rows stay as they are. A difference of (768, 100) for a weight of (768,
    // 102) gets two such rows.
    if (dade_nelements(diff) < limit && dade_n_dims(diff) == 2 && dade_n_dims(model_tensor) == 2 &&
        diff->ne[0] == model_tensor->ne[0]) {
        LOG_WARN("pad for %s", name.c_str());
        dade_tensor * zeros = dade_ext_zeros(ctx, diff->ne[0], model_tensor->ne[1] - diff->ne[1], 1, 1);
        diff                = dade_concat(ctx, diff, zeros, 1);
    }
    // Only the element count is compared, which lets the flat product (36, 32) become a kernel [3,
    // 3, 4, 32]. The difference is made contiguous first because a reshape requires it.
    if (dade_nelements(diff) == limit) {
        return dade_reshape(ctx, dade_ext_cont(ctx, diff), model_tensor);
    }
    const std::string prefix = "lora." + name + ".";
    // What arrives here is smaller than the weight and could not be padded, since the families
    // refuse anything larger. Its names were already recorded as applied, so they are marked as
    // skipped as well.
    for (const std::string & n : applied_lora_names) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            skipped_lora_names.insert(n);
        }
    }
    if (warned_tensor_names.insert(name).second) {
        LOG_WARN("skip incompatible LoRA tensor |%s|: model shape = [%lld, %lld, %lld, %lld], LoRA shape = [%lld, "
                 "%lld, %lld, %lld]",
                 name.c_str(), (long long) model_tensor->ne[0], (long long) model_tensor->ne[1],
                 (long long) model_tensor->ne[2], (long long) model_tensor->ne[3], (long long) diff->ne[0],
                 (long long) diff->ne[1], (long long) diff->ne[2], (long long) diff->ne[3]);
    }
    return nullptr;
}

dade_cgraph * LoraModel::build_lora_graph(const std::map<std::string, dade_tensor *> & model_tensors,
                                          const std::set<std::string> & model_tensor_names, ModelVersion) {
    // A product added in blocks takes up to 16 times 4 = 64 nodes and comes from at least two LoRA
    // tensors, so 2 * kLoraMergeBlocks per tensor covers it.
    dade_cgraph * gf = new_graph_custom(kLoraGraphBaseNodes + (10 + 2 * kLoraMergeBlocks) * lora_tensors.size());
    // The renaming has to come before the lookups below, which search by the model's own weight
    // names.
    preprocess_lora_tensors(model_tensor_names);
    host_to_updated.clear();
    applied_lora_names.clear();
    for (const auto & [name, tensor] : model_tensors) {
        dade_tensor * diff = get_weight_diff(name, runtime_backend, compute_ctx, tensor, true);
        if (diff == nullptr) {
            continue;
        }
        dade_tensor * working = tensor;
        // A weight in host memory cannot be changed in place by a graph on another backend, so a
        // duplicate is filled with its data and changed instead. Otherwise working is the model
        // tensor itself and the graph writes straight into it.
        const bool    copy    = !dv_backend_is_cpu(runtime_backend) && tensor->buffer != nullptr &&
                          dade_backend_buffer_is_host(tensor->buffer);
        if (copy) {
            working = dade_dup_tensor(compute_ctx, tensor);
            set_backend_tensor_data(working, tensor->data);
        }
        dade_tensor * final_node = nullptr;
        dade_tensor * product    = sole_product(diff);
        if ((working->type == DADE_TYPE_F32 || working->type == DADE_TYPE_F16) && product != nullptr &&
            dade_is_contiguous(working) && dade_nelements(product) == dade_nelements(working)) {
            add_product_by_blocks(compute_ctx, gf, working, product);
            final_node = working;
        } else if (working->type != DADE_TYPE_F32 && working->type != DADE_TYPE_F16) {
            // The sum goes into the new F32 tensor made by the cast, and the copy converts it back
            // to the weight's own type in the weight's storage.
            final_node = dade_cpy(compute_ctx, dade_add_inplace(compute_ctx, dade_cast(compute_ctx, working, DADE_TYPE_F32), diff),
                                  working);
        } else {
            final_node = dade_add_inplace(compute_ctx, working, diff);
        }
        // The block path has already put its adds into the graph and leaves final_node equal to
        // working. The other two paths make a node that still has to be expanded.
        if (final_node != working) {
            dade_build_forward_expand(gf, final_node);
        }
        if (copy) {
            // The key is the host tensor and the value the node holding its new contents; apply
            // copies from one to the other after the run.
            host_to_updated[tensor] = final_node;
        }
    }
    return gf;
}

// The differences are added to whatever the weights hold now, so applying the same file twice adds
// it twice.
bool LoraModel::apply(std::map<std::string, dade_tensor *> model_tensors,
                      const std::set<std::string> & model_tensor_names, ModelVersion version, int n_threads,
                      bool report_all) {
    // The copies read nodes of the graph, so this is handed to compute as a callback instead of
    // being run after it returns. When no weight needed a duplicate the map is empty and nothing
    // is copied.
    auto copy_back = [this]() {
        for (const auto & [host, node] : host_to_updated) {
            dade_backend_tensor_copy(node, host);
        }
        return true;
    };
    auto result = compute([&]() { return build_lora_graph(model_tensors, model_tensor_names, version); }, n_threads,
                          false, true, copy_back);
    if (!result) {
        LOG_ERROR("LoRA graph execution failed");
    }
    stat(!report_all);
    // The map's values are nodes of the compute context, so it is emptied before the runner ends
    // and no pointer to them is kept.
    host_to_updated.clear();
    runner_end();
    return result.has_value();
}
