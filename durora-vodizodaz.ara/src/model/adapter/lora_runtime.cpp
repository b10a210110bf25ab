// Run-time LoRA: the model's weights stay as loaded and every graph that uses
// a LoRA-affected layer adds the effect as it computes. Low-rank pairs and
// LoKr factors act on the layer's input, which costs in proportion to the
// rank; full differences and LoHa have no cheap factored form and are added
// to the weight inside the graph. Convolution factors are used in F16.
#include "model/adapter/lora.h"
#include "model/adapter/lora_rows.h"

#include "core/dade_extend.h"
#include "core/dade_extend_backend.h"
#include "core/log.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Null passes through as null, so optional factors can be converted without a test at the call,
// and a tensor already in F16 gains no cast node.
dade_tensor * to_f16(dade_context * ctx, dade_tensor * t) {
    if (t == nullptr || t->type == DADE_TYPE_F16) {
        return t;
    }
    return dade_cast(ctx, t, DADE_TYPE_F16);
}

// Largest divisor of b that is at most limit (1 when limit is 0).
int64_t divisor_at_most(int64_t b, int64_t limit) {
    // Counting down from the smaller of b and limit makes the first hit the largest divisor: b =
    // 12 with limit 5 tries 5, then returns 4, while b = 7 with limit 5 finds none and returns 1.
    for (int64_t g = std::min(b, std::max<int64_t>(limit, 1)); g > 1; --g) {
        if (b % g == 0) {
            return g;
        }
    }
    return 1;
}

// Applies one Kronecker factor to the columns of m, either whole or as a · (b · m). The halves are
// never multiplied together: b goes first, so the value between the two products has only the
// rank's length per column. When whole is given, a and b are not looked at and may be null.
dade_tensor * apply_factor(dade_context * ctx, dade_tensor * whole, dade_tensor * a, dade_tensor * b,
                           dade_tensor * m) {
    return whole != nullptr ? dade_mul_mat(ctx, whole, m) : dade_mul_mat(ctx, a, dade_mul_mat(ctx, b, m));
}

// The W2 kernel of a convolution pair with vq input channels.
dade_tensor * lokr_conv_kernel(dade_context * ctx, dade_tensor * w2b, int64_t vq) {
    // A flattened w2b holds vq · k · k values per rank in its first dimension, and k is recovered
    // from that count: 36 values over vq = 4 channels give k = 3 and a (3, 3, 4, rank) kernel. The
    // root is cut to an integer, so this relies on lokr_fits having accepted the tensor before.
    if (dade_n_dims(w2b) <= 3) {
        const int64_t k = int64_t(std::sqrt(double(w2b->ne[0] / vq)));
        return dade_reshape_4d(ctx, dade_ext_cont(ctx, w2b), k, k, w2b->ne[0] / (k * k), w2b->ne[1]);
    }
    if (w2b->ne[2] == vq) {
        return w2b;
    }
    // Here the kernel's extent sits in the channel dimension: with vq = 4 and 36 channels, k = 3
    // and a 1x1 kernel becomes 3x3 over 4 channels.
    const int64_t k = int64_t(std::sqrt(double(w2b->ne[2] / vq)));
    return dade_reshape_4d(ctx, dade_ext_cont(ctx, w2b), w2b->ne[0] * k, w2b->ne[1] * k, w2b->ne[2] / (k * k),
                           w2b->ne[3]);
}

}  // namespace

// Computes scale · (W1 ⊗ W2) · h without building the Kronecker product. An input of q = uq · vq
// values is seen as a vq by uq matrix, W2 acts on its vq side, W1 on its uq side, and the result
// is flattened to up · vp outputs. Each of W1 and W2 comes whole or as an a and b pair; the shapes
// must have passed lokr_fits, because the divisions below assume that uq divides q.
dade_tensor * dade_ext_lokr_forward(dade_context * ctx, dade_backend * backend, dade_tensor * h, dade_tensor * w1,
                                    dade_tensor * w1a, dade_tensor * w1b, dade_tensor * w2, dade_tensor * w2a,
                                    dade_tensor * w2b, bool is_conv,
                                    WeightAdapter::ForwardParams::conv2d_params_t cp, float scale) {
    // w1b is the input half and w1a the output half, so the sizes are read from different tensors
    // when W1 is not whole.
    const int64_t uq = w1 != nullptr ? w1->ne[0] : w1b->ne[0];
    const int64_t up = w1 != nullptr ? w1->ne[1] : w1a->ne[1];
    if (!is_conv) {
        const int64_t q  = h->ne[0];
        const int64_t B  = h->ne[1];
        const int64_t vq = q / uq;
        const int64_t vp = w2 != nullptr ? w2->ne[1] : w2a->ne[1];
        // With g1 = g2 = B the whole batch is folded into the columns of a single matrix product,
        // which is the form used unless the limit below applies.
        int64_t       g1 = B, g2 = B;
        // that backend limits the middle extent of a batched product
        if (backend != nullptr && dv_backend_is(backend, "Vulkan") && B >= 2) {
            // The groups have to divide B evenly for the reshapes to work out. With uq = 4 and B =
            // 20000 the limit is 16383 and the largest divisor under it is 10000, so the product
            // runs as 2 batches of 40000 columns.
            g1 = divisor_at_most(B, 65535 / uq);
            g2 = divisor_at_most(B, 65535 / vp);
        }
        // vq varies fastest inside an input column, which matches the Kronecker order: input i
        // belongs to W1 column i / vq and W2 column i % vq.
        dade_tensor * m = dade_reshape_3d(ctx, dade_ext_cont(ctx, h), vq, uq * g1, B / g1);
        m               = apply_factor(ctx, w2, w2a, w2b, m);  // (vp, uq·g1, B/g1)
        // For B = 1 the product already has the shape (vp, uq), so the reshape would change
        // nothing. For larger batches the grouping must be undone first, or the transpose would
        // mix columns of different batch entries.
        if (B > 1) {
            m = dade_reshape_3d(ctx, m, vp, uq, B);
        }
        // The product works along the first dimension, so uq has to be brought there before W1 can
        // act. The transposed tensor is made contiguous because it is reshaped next.
        m = dade_cont(ctx, dade_transpose(ctx, m));  // (uq, vp, B)
        m = dade_reshape_3d(ctx, m, uq, vp * g2, B / g2);
        m = apply_factor(ctx, w1, w1a, w1b, m);  // (up, vp·g2, B/g2)
        if (B >= 2) {
            m = dade_reshape_3d(ctx, m, up, vp, B);
        }
        // Turned back so that vp varies fastest again: output j then belongs to W1 row j / vp and
        // W2 row j % vp, the same order as on the input side.
        m = dade_cont(ctx, dade_transpose(ctx, m));  // (vp, up, B)
        m = dade_reshape_2d(ctx, m, up * vp, B);
        return dade_ext_scale(ctx, m, scale, false);
    }
    const int64_t q  = h->ne[2];
    const int64_t vq = q / uq;
    const int64_t N  = h->ne[3];
    // Each of the uq channel groups becomes a batch entry of its own with vq channels, so one
    // convolution applies W2 to all groups of all N images. Entries n · uq up to n · uq + uq - 1
    // belong to image n, which the loop further down relies on.
    dade_tensor * m  = dade_reshape_4d(ctx, dade_ext_cont(ctx, h), h->ne[0], h->ne[1], vq, uq * N);
    if (w2 != nullptr) {
        m = dade_ext_conv_2d(ctx, m, w2, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct, cp.circular_x,
                             cp.circular_y, cp.scale);
    } else {
        // The layer's stride, padding and dilation go with w2b, the half that sees the image. w2a
        // then runs with stride 1 and no padding, so that they take effect once.
        m = dade_ext_conv_2d(ctx, m, lokr_conv_kernel(ctx, w2b, vq), nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0,
                             cp.d1, cp.direct, cp.circular_x, cp.circular_y, cp.scale);
        m = dade_ext_conv_2d(ctx, m, w2a, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x, cp.circular_y,
                             cp.scale);
    }
    // Read from the result, since stride and padding may have changed the plane's size and vp
    // comes from whichever form of W2 was used.
    const int64_t ow = m->ne[0], oh = m->ne[1], vp = m->ne[2];
    // each batch entry's uq channel groups are the columns of the W1 stage
    std::vector<dade_tensor *> outs;
    for (int64_t n = 0; n < N; ++n) {
        // Takes the uq entries of image n as a view, flattens each to one column of ow · oh · vp
        // values and transposes, so that W1 mixes the groups separately at each position and
        // channel. The second transpose puts the plane first again before the reshape to up · vp
        // channels.
        dade_tensor * g = dade_view_4d(ctx, m, ow, oh, vp, uq, m->nb[1], m->nb[2], m->nb[3],
                                       size_t(n * uq) * m->nb[3]);
        g               = dade_reshape_2d(ctx, dade_cont(ctx, g), ow * oh * vp, uq);
        g               = dade_cont(ctx, dade_transpose(ctx, g));  // (uq, W'·H'·vp)
        g               = apply_factor(ctx, w1, w1a, w1b, g);      // (up, W'·H'·vp)
        g               = dade_cont(ctx, dade_transpose(ctx, g));
        outs.push_back(dade_reshape_4d(ctx, g, ow, oh, up * vp, 1));
    }
    dade_tensor * r = outs[0];
    for (size_t i = 1; i < outs.size(); ++i) {
        r = dade_concat(ctx, r, outs[i], 3);
    }
    return dade_ext_scale(ctx, r, scale, false);
}

// Checks the input side of a LoKr pair, before any node is built for it, and puts the reason for a
// refusal in why. The output size is not looked at here; get_out_diff compares it once the parts
// are joined. For a linear layer x must already be the two-dimensional form.
bool LoraModel::lokr_fits(dade_tensor * x, dade_tensor * w1, dade_tensor * w1b, dade_tensor * w2, dade_tensor * w2b,
                          bool conv, std::string & why) const {
    const int64_t uq = w1 != nullptr ? w1->ne[0] : w1b->ne[0];
    const int64_t q  = conv ? x->ne[2] : x->ne[0];
    if (uq <= 0 || q % uq != 0) {
        why = "input size " + std::to_string(q) + " is not a multiple of " + std::to_string(uq);
        return false;
    }
    // The second factor has to take exactly what the first leaves: 320 inputs with uq = 4 require
    // vq = 80.
    const int64_t vq = q / uq;
    if (!conv) {
        const int64_t in2 = w2 != nullptr ? w2->ne[0] : w2b->ne[0];
        if (in2 != vq) {
            why = "second factor takes " + std::to_string(in2) + " inputs, not " + std::to_string(vq);
            return false;
        }
        return true;
    }
    if (w2 != nullptr) {
        if (w2->ne[2] != vq) {
            why = "second factor takes " + std::to_string(w2->ne[2]) + " channels, not " + std::to_string(vq);
            return false;
        }
        return true;
    }
    // The dimension that may hold the kernel's extent folded together with the channels, chosen by
    // the same dimension test as in lokr_conv_kernel. The two must stay in step.
    const int64_t c = dade_n_dims(w2b) <= 3 ? w2b->ne[0] : w2b->ne[2];
    if (dade_n_dims(w2b) > 3 && c == vq) {
        return true;
    }
    // The root is cut to an integer, so it is multiplied out again to catch counts that are no
    // square: with vq = 4, c = 36 gives k = 3 and passes, while c = 32 gives k = 2, and 16 is not
    // 32.
    const int64_t k = c % vq == 0 ? int64_t(std::sqrt(double(c / vq))) : 0;
    if (k == 0 || k * k * vq != c) {
        why = "kernel of " + std::to_string(c) + " values is not a square over " + std::to_string(vq) + " channels";
        return false;
    }
    return true;
}

// A ".scale" tensor wins and is taken as it is; next comes ".alpha" and then the file's metadata
// alpha, both divided by the rank; with none of them the scale is 1. The multiplier applies in
// each case: alpha 8 on a (320, 16) down with multiplier 0.5 gives 0.25. scale_name tells the
// caller which tensor was read, so that it can be recorded as used, and is empty if there was
// none.
float LoraModel::low_rank_scale(const std::string & key, dade_tensor * down, std::string & scale_name) {
    const float rank  = float(down->ne[dade_n_dims(down) - 1]);
    float       scale = metadata_alpha >= 0.0f ? metadata_alpha / rank : 1.0f;
    scale_name.clear();
    if (dade_tensor * st = find(key + ".scale"); st != nullptr) {
        scale      = scalar_of(st);
        scale_name = key + ".scale";
    } else if (dade_tensor * at = find(key + ".alpha"); at != nullptr) {
        scale      = scalar_of(at) / rank;
        scale_name = key + ".alpha";
    }
    return scale * multiplier;
}

// Hands out a layer's factors only if one plain pair is everything this file has in factored form
// for it, so that the caller can merge pairs of several files. On true the names are already
// recorded as applied, and the caller must see that the effect gets added. On false nothing is
// recorded and the outputs are untouched, so the file can still go through get_out_diff.
bool LoraModel::get_low_rank_factors(dade_tensor * w, const std::string & name, dade_tensor *& down, dade_tensor *& up,
                                     float & scale) {
    // The key of a second part means that the layer's output is put together from several pairs,
    // which get_out_diff joins and a single pair cannot express.
    const std::string key = "lora." + name, next = "lora." + lora_part_key(name, 1);
    if (find(key + ".lokr_w1") != nullptr || find(key + ".lokr_w1_a") != nullptr ||
        find(key + ".lora_mid") != nullptr || find(next + ".lora_up") != nullptr ||
        find(next + ".lokr_w1") != nullptr || find(next + ".lokr_w1_a") != nullptr) {
        return false;
    }
    const std::string n_up = key + ".lora_up", n_down = key + ".lora_down";
    dade_tensor *     u = find(n_up), *d = find(n_down);
    // anything that does not fit goes the general way, which warns; factors
    // of other types than F32 and F16 too (the joined form casts and
    // concatenates them)
    auto plain_type = [](const dade_tensor * t) { return t->type == DADE_TYPE_F32 || t->type == DADE_TYPE_F16; };
    // Besides the types, this requires that down takes the layer's inputs, up gives its outputs
    // and both share one rank. Ups listed in swapped_halves_names need their halves exchanged
    // first, which get_out_diff does.
    if (u == nullptr || d == nullptr || !plain_type(u) || !plain_type(d) || dade_n_dims(u) > 2 ||
        dade_n_dims(d) > 2 || d->ne[0] != w->ne[0] || d->ne[1] != u->ne[0] || u->ne[1] != w->ne[1] ||
        swapped_halves_names.count(n_up) != 0) {
        return false;
    }
    std::string scale_name;
    scale = low_rank_scale(key, d, scale_name);
    down  = d;
    up    = u;
    applied_lora_names.insert(n_up);
    applied_lora_names.insert(n_down);
    if (!scale_name.empty()) {
        applied_lora_names.insert(scale_name);
    }
    return true;
}

// Builds the effect of this file's factored tensors on one layer's output, or returns null if
// there is nothing to add. The parts k = 0, 1, ... of a layer are computed separately from the
// same input and joined along the output dimension. Names are gathered in used and reach
// applied_lora_names only after the joined size has matched the weight; otherwise they go to
// skipped_lora_names.
dade_tensor * LoraModel::get_out_diff(dade_context * ctx, dade_backend * backend, dade_tensor * x, dade_tensor * w,
                                      WeightAdapter::ForwardParams params, const std::string & name) {
    const bool               conv    = params.op_type == WeightAdapter::ForwardParams::OP_CONV2D;
    const int                out_dim = conv ? 2 : 0;
    const auto &             cp      = params.conv2d;
    std::vector<std::string> used;
    dade_tensor *            acc = nullptr;
    auto join                    = [&](dade_tensor * o) { acc = acc == nullptr ? o : dade_concat(ctx, acc, o, out_dim); };
    auto warn_once               = [&](const char * fmt, auto... args) {
        if (warned_tensor_names.insert(name).second) {
            LOG_WARN(fmt, args...);
        }
    };
    // a linear input of more dimensions is a batch of columns
    dade_tensor * xl = conv ? x : dade_reshape_2d(ctx, dade_ext_cont(ctx, x), x->ne[0], dade_nelements(x) / x->ne[0]);

    // The loop ends at the first part without a usable set of tensors. A part that is present but
    // does not fit is passed over with continue, which leaves the joined output shorter, so the
    // size check after the loop then drops the other parts too unless they fill the layer by
    // themselves.
    for (int k = 0;; ++k) {
        const std::string key = "lora." + lora_part_key(name, k);
        if (find(key + ".lokr_w1") != nullptr || find(key + ".lokr_w1_a") != nullptr) {
            const std::string n[7] = { key + ".lokr_w1",   key + ".lokr_w1_a", key + ".lokr_w1_b", key + ".lokr_w2",
                                       key + ".lokr_w2_a", key + ".lokr_w2_b", key + ".alpha" };
            dade_tensor * w1 = find(n[0]), *w1a = find(n[1]), *w1b = find(n[2]);
            dade_tensor * w2 = find(n[3]), *w2a = find(n[4]), *w2b = find(n[5]), *alpha = find(n[6]);
            if ((w1 == nullptr && (w1a == nullptr || w1b == nullptr)) ||
                (w2 == nullptr && (w2a == nullptr || w2b == nullptr))) {
                break;
            }
            std::string why;
            if (!lokr_fits(xl, w1, w1b, w2, w2b, conv, why)) {
                for (const std::string & s : n) {
                    if (find(s) != nullptr) {
                        skipped_lora_names.insert(s);
                    }
                }
                warn_once("skip incompatible LoKr tensors for |%s|: %s", name.c_str(), why.c_str());
                continue;
            }
            if (conv) {
                // W1 keeps its type: it is applied by a matrix product even for a convolution,
                // while the W2 tensors serve as kernels.
                w2 = to_f16(ctx, w2), w2a = to_f16(ctx, w2a), w2b = to_f16(ctx, w2b);
            }
            // w2b's rank replaces w1b's when both factors are split. With both whole, r stays 1
            // and alpha is not applied, leaving the multiplier alone. For example, alpha 4 with a
            // w2b of rank 8 and multiplier 1 gives 0.5.
            float r = 1.0f;
            if (w1b != nullptr) {
                r = float(w1b->ne[dade_n_dims(w1b) - 1]);
            }
            if (w2b != nullptr) {
                r = float(w2b->ne[dade_n_dims(w2b) - 1]);
            }
            const float a = alpha != nullptr ? scalar_of(alpha) / r : 1.0f;
            const float c = (r == 1.0f ? 1.0f : a) * multiplier;
            join(dade_ext_lokr_forward(ctx, backend, xl, w1, w1a, w1b, w2, w2a, w2b, conv, cp, c));
            for (const std::string & s : n) {
                if (find(s) != nullptr) {
                    used.push_back(s);
                }
            }
            continue;
        }

        const std::string n_up = key + ".lora_up", n_down = key + ".lora_down", n_mid = key + ".lora_mid";
        dade_tensor *     up   = find(n_up);
        dade_tensor *     mid  = find(n_mid);
        dade_tensor *     down = find(n_down);
        if (up == nullptr || down == nullptr) {
            break;
        }
        if (swapped_halves_names.count(n_up) != 0) {
            // Exchanges the two halves of the up's second dimension, which holds a linear layer's
            // outputs: rows 0 to 5 come out in the order 3, 4, 5, 0, 1, 2.
            std::vector<dade_tensor *> halves = dade_ext_chunk(ctx, up, 2, 1, true);
            up                                = dade_concat(ctx, halves[1], halves[0], 1);
        }
        if (conv) {
            up = to_f16(ctx, up), mid = to_f16(ctx, mid), down = to_f16(ctx, down);
        }
        dade_tensor * st = find(key + ".scale");
        dade_tensor * at = find(key + ".alpha");
        if (!conv) {
            // The chain must close: down takes the layer's inputs, and each following factor takes
            // what the one before it gives, with mid in between when there is one. Checked before
            // the products are built.
            const bool fits = down->ne[0] == w->ne[0] &&
                              (mid == nullptr ? down->ne[1] == up->ne[0]
                                              : mid->ne[0] == down->ne[1] && up->ne[0] == mid->ne[1]);
            if (!fits) {
                skipped_lora_names.insert(n_up);
                skipped_lora_names.insert(n_down);
                if (mid != nullptr) {
                    skipped_lora_names.insert(n_mid);
                }
                // Same precedence as in low_rank_scale, so the name recorded is that of the tensor
                // which would have been read.
                if (st != nullptr) {
                    skipped_lora_names.insert(key + ".scale");
                } else if (at != nullptr) {
                    skipped_lora_names.insert(key + ".alpha");
                }
                warn_once("skip incompatible LoRA tensor |%s|: model input dim = %lld, down shape = [%lld, %lld], up "
                          "shape = [%lld, %lld]",
                          name.c_str(), (long long) w->ne[0], (long long) down->ne[0], (long long) down->ne[1],
                          (long long) up->ne[0], (long long) up->ne[1]);
                continue;
            }
        }
        std::string scale_name;
        const float scale = low_rank_scale(key, down, scale_name);
        dade_tensor * h;
        if (conv) {
            // down alone gets the layer's stride, padding and dilation; the stages after it run
            // with stride 1 and no padding.
            h = dade_ext_conv_2d(ctx, x, down, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.direct,
                                 cp.circular_x, cp.circular_y, cp.scale);
            if (mid != nullptr) {
                h = dade_ext_conv_2d(ctx, h, mid, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x, cp.circular_y,
                                     cp.scale);
            }
            h = dade_ext_conv_2d(ctx, h, up, nullptr, 1, 1, 0, 0, 1, 1, cp.direct, cp.circular_x, cp.circular_y,
                                 cp.scale);
            h = dade_ext_scale(ctx, h, scale, true);
        } else {
            // The factor goes on a small operand, never on the layer-sized
            // result: on an F32 up, whose scaling depends on nothing in the
            // graph and so runs beside the layer's own product, else on the
            // rank-sized result of down.
            const bool scale_up = scale != 1.0f && up->type == DADE_TYPE_F32;
            if (scale_up) {
                up = dade_ext_scale(ctx, up, scale, false);
            }
            h = dade_ext_linear(ctx, xl, down, nullptr, params.linear.force_prec_f32, params.linear.scale);
            if (mid != nullptr) {
                h = dade_ext_linear(ctx, h, mid, nullptr, params.linear.force_prec_f32, params.linear.scale);
            }
            if (scale != 1.0f && !scale_up) {
                h = dade_ext_scale(ctx, h, scale, true);
            }
            h = dade_ext_linear(ctx, h, up, nullptr, params.linear.force_prec_f32, params.linear.scale);
        }
        join(h);
        used.push_back(n_up);
        used.push_back(n_down);
        if (mid != nullptr) {
            used.push_back(n_mid);
        }
        if (!scale_name.empty()) {
            used.push_back(scale_name);
        }
    }
    if (acc == nullptr) {
        return nullptr;
    }
    // The output size is a kernel's last dimension for a convolution and the second dimension of a
    // linear weight. It can be compared only now, since the parts count together: three parts of
    // 640 outputs fill a layer of 1920.
    const int64_t model_dim = conv ? w->ne[3] : w->ne[1];
    if (acc->ne[out_dim] != model_dim) {
        skipped_lora_names.insert(used.begin(), used.end());
        warn_once("skip incompatible LoRA tensors for |%s|: output dim %lld != model dim %lld", name.c_str(),
                  (long long) acc->ne[out_dim], (long long) model_dim);
        return nullptr;
    }
    applied_lora_names.insert(used.begin(), used.end());
    // Undoes the flattening of the input: (outputs, T · B) becomes (outputs, T, B) again, so that
    // the result can be added to the layer's own output.
    if (!conv && dade_n_dims(x) > 2) {
        acc = dade_reshape_4d(ctx, acc, acc->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    }
    return acc;
}

// -- MultiLoraAdapter --

dade_tensor * MultiLoraAdapter::patch(dade_context * ctx, dade_backend * backend, dade_tensor * weight,
                                      const std::string & name, bool include_low_rank) {
    // Weights that no file changes come back as the same tensor, without a cast or an add.
    // Differences of several files accumulate, each one being requested against the weight as
    // patched so far.
    dade_tensor * current = weight;
    for (const auto & lora : lora_models) {
        dade_tensor * d = lora->get_weight_diff(name, backend, ctx, current, include_low_rank);
        if (d == nullptr) {
            continue;
        }
        // Converted only once a difference is there to add. After the first cast the type is F32,
        // so later files add to it directly.
        if (current->type != DADE_TYPE_F32 && current->type != DADE_TYPE_F16) {
            current = dade_is_quantized(current->type) ? dade_cast(ctx, current, DADE_TYPE_F32)
                                                       : dade_ext_cast_f32(ctx, backend, current);
        }
        current = dade_add(ctx, current, d);
    }
    return current;
}

dade_tensor * MultiLoraAdapter::patch_weight(dade_context * ctx, dade_backend * backend, dade_tensor * weight,
                                             const std::string & name) {
    // There is no layer input here to act on, so the low-rank pairs are included in the weight
    // difference as well.
    return patch(ctx, backend, weight, name, true);
}

// Runs the layer with the full differences in its weight and bias, then adds the factored effects
// to the output. Each file's factored part must be added exactly once: it is either taken as a
// pair for a shared product or listed in rest for get_out_diff, never both.
dade_tensor * MultiLoraAdapter::forward_with_lora(dade_context * ctx, dade_backend * backend, dade_tensor * x,
                                                  dade_tensor * w, dade_tensor * b, const std::string & prefix,
                                                  ForwardParams params) {
    const std::string name = prefix + "weight";
    // Low-rank pairs are left out of the patched weight because they are added to y below;
    // including them would count them twice.
    dade_tensor *     pw   = patch(ctx, backend, w, name, false);
    dade_tensor *     pb   = b != nullptr ? patch(ctx, backend, b, prefix + "bias", false) : nullptr;
    dade_tensor *     y;
    std::vector<LoraModel *> rest;
    if (params.op_type != ForwardParams::OP_LINEAR) {
        const auto & c = params.conv2d;
        y = dade_ext_conv_2d(ctx, x, pw, pb, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.direct, c.circular_x, c.circular_y,
                             c.scale);
        for (const auto & lora : lora_models) {
            rest.push_back(lora.get());
        }
    } else {
        y = dade_ext_linear(ctx, x, pw, pb, params.linear.force_prec_f32, params.linear.scale);
        if (dv_backend_is_cpu(backend) && lora_rows::fits(x, y)) {
            // On the CPU every file's plain pair goes into one fused node
            // over the output rows: one pass instead of two products and
            // an add per layer.
            std::vector<lora_rows::Pair> pairs;
            for (const auto & lora : lora_models) {
                lora_rows::Pair p{ nullptr, nullptr, 1.0f };
                // The shape checks behind a true result, made against pw, are those which
                // add_low_rank asserts for each pair.
                if (lora->get_low_rank_factors(pw, name, p.down, p.up, p.scale)) {
                    pairs.push_back(p);
                } else {
                    rest.push_back(lora.get());
                }
            }
            // add_low_rank asserts a non-empty list. It splits longer ones by kMaxPairs, so 7
            // files make three nodes of 3, 3 and 1 pairs.
            if (!pairs.empty()) {
                y = lora_rows::add_low_rank(ctx, y, x, pairs);
            }
        } else if (dade_tensor * o = joint_low_rank(ctx, x, pw, name, params, rest); o != nullptr) {
            // Reached when two or more pairs were joined. If the call gave null it has still
            // filled rest, so the loop below then covers all files.
            y = dade_add_inplace(ctx, y, o);
        }
    }
    for (LoraModel * lora : rest) {
        dade_tensor * o = lora->get_out_diff(ctx, backend, x, pw, params, name);
        if (o != nullptr) {
            y = dade_add_inplace(ctx, y, o);
        }
    }
    return y;
}

// Returns the summed effect of two or more files, or null if there are fewer pairs to join. Files
// not covered by the result are appended to rest, which must come in empty because lone is an
// index into it.
dade_tensor * MultiLoraAdapter::joint_low_rank(dade_context * ctx, dade_tensor * x, dade_tensor * w,
                                               const std::string & name, ForwardParams params,
                                               std::vector<LoraModel *> & rest) {
    // Several files with one plain low-rank pair each for this layer read
    // the same input: their downs joined along the rank make one product,
    // and their ups (in F32, each with its strength) joined along the rank
    // make one more, instead of a pair of products and an add per file.
    // A single such file keeps its own pair.
    struct Pair {
        LoraModel *   lora;
        dade_tensor * down;
        dade_tensor * up;
        float         scale;
    };
    std::vector<Pair> pairs;
    size_t            lone = 0;  // where a lone pair's file goes back in the list
    for (const auto & lora : lora_models) {
        Pair p{ lora.get(), nullptr, nullptr, 1.0f };
        // With a single file there is nothing to join, so it goes to rest without its factors
        // being looked up.
        if (lora_models.size() > 1 && lora->get_low_rank_factors(w, name, p.down, p.up, p.scale)) {
            // Remembers how many files precede this one in rest. If only B of the files A, B, C
            // has a pair, lone is 1, rest ends as A, C, and inserting at 1 restores A, B, C.
            lone = rest.size();
            pairs.push_back(p);
        } else {
            rest.push_back(lora.get());
        }
    }
    if (pairs.size() == 1) {
        // not joined: its names go through get_out_diff again, in its place
        rest.insert(rest.begin() + std::ptrdiff_t(lone), pairs[0].lora);
        return nullptr;
    }
    if (pairs.empty()) {
        return nullptr;
    }
    // Downs of one common type are joined as they are, so F16 stays F16; a mixture is brought to
    // F32 to give the joined tensor a single type.
    const bool    same  = std::all_of(pairs.begin(), pairs.end(),
                                      [&](const Pair & p) { return p.down->type == pairs[0].down->type; });
    dade_tensor * downs = nullptr;
    dade_tensor * ups   = nullptr;
    for (const Pair & p : pairs) {
        dade_tensor * d = same || p.down->type == DADE_TYPE_F32 ? p.down : dade_cast(ctx, p.down, DADE_TYPE_F32);
        dade_tensor * u = p.up->type == DADE_TYPE_F32 ? p.up : dade_cast(ctx, p.up, DADE_TYPE_F32);
        // Each strength has to go into its own up before the join, since one factor on the joined
        // product could not differ between files.
        if (p.scale != 1.0f) {
            u = dade_ext_scale(ctx, u, p.scale, false);
        }
        // Both are joined along the rank and in the same file order, so that each stretch of h
        // meets the up it belongs to. Ranks 16 and 8 give downs of (inputs, 24) and ups of (24,
        // outputs).
        downs = downs == nullptr ? d : dade_concat(ctx, downs, d, 1);
        ups   = ups == nullptr ? u : dade_concat(ctx, ups, u, 0);
    }
    dade_tensor * xl = dade_reshape_2d(ctx, dade_ext_cont(ctx, x), x->ne[0], dade_nelements(x) / x->ne[0]);
    dade_tensor * h  = dade_ext_linear(ctx, xl, downs, nullptr, params.linear.force_prec_f32, params.linear.scale);
    dade_tensor * o  = dade_ext_linear(ctx, h, ups, nullptr, params.linear.force_prec_f32, params.linear.scale);
    if (dade_n_dims(x) > 2) {
        o = dade_reshape_4d(ctx, o, o->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    }
    return o;
}

// For an output that has already been computed with the unpatched w. A weight difference d is
// applied as a product of its own, since (w + d) · x equals w · x + d · x, which leaves w as it
// is. This is done for linear layers only, as the assertion enforces, while factored pairs are
// added for convolutions too.
dade_tensor * MultiLoraAdapter::add_lora_to_output(dade_context * ctx, dade_backend * backend, dade_tensor * x,
                                                   dade_tensor * w, dade_tensor * out, const std::string & prefix,
                                                   ForwardParams params) {
    const std::string name = prefix + "weight";
    for (const auto & lora : lora_models) {
        dade_tensor * d = lora->get_weight_diff(name, backend, ctx, w, false);
        if (d != nullptr) {
            DADE_ASSERT(params.op_type == ForwardParams::op_type_t::OP_LINEAR);
            out = dade_add_inplace(ctx, out,
                                   dade_ext_linear(ctx, x, d, nullptr, params.linear.force_prec_f32,
                                                   params.linear.scale));
        }
        dade_tensor * o = lora->get_out_diff(ctx, backend, x, w, params, name);
        if (o != nullptr) {
            out = dade_add_inplace(ctx, out, o);
        }
    }
    return out;
}

size_t MultiLoraAdapter::get_extra_graph_size() {
    // Allows 10 graph nodes per LoRA tensor on top of the base, so two files with 100 and 50
    // tensors add 1500.
    size_t n = kLoraGraphBaseNodes;
    for (const auto & lora : lora_models) {
        n += 10 * lora->lora_tensors.size();
    }
    return n;
}
