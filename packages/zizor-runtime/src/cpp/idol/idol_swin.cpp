// The Swin backbone's host tables, caches, blocks and graph.
#include "idol/idol_swin.h"

#include "core/log.h"

#include <cmath>

namespace Idol {

// The order of the tests matters: the sizes are compared before heads is indexed, and a head count
// is known to be positive before it divides the width.
std::string SwinParams::invalid() const {
    if (embed_dim <= 0 || window <= 0 || patch <= 0 || mlp_ratio <= 0 || depths.empty()) {
        return "every dimension must be positive";
    }
    if (heads.size() != depths.size()) {
        return "there must be one head count per layer";
    }
    for (size_t i = 0; i < depths.size(); ++i) {
        if (depths[i] < 1 || heads[i] < 1) {
            return "every depth and head count must be positive";
        }
        // Attention later takes C / h as the width of one head. The defaults give 192 / 6 = 32 in
        // the first layer and 1536 / 48 = 32 in the last.
        if (width(int64_t(i)) % heads[i] != 0) {
            return "layer " + std::to_string(i) + "'s width must divide into its heads";
        }
    }
    return {};
}

// Inputs are keyed by the table's host address, so blocks that bind the same cached table share
// one graph input and one upload. Type and shape are not part of the key: the first call for an
// address settles both. A table freed during the build could have its address reused and return
// the wrong input.
dade_tensor * HostInputs::make(const void * data, const std::vector<int64_t> & s, dade_type type) {
    auto it = uploaded.find(data);
    if (it != uploaded.end()) {
        return it->second;
    }
    DADE_ASSERT(!s.empty() && s.size() <= 5);
    const int64_t e0 = s[0], e1 = s.size() > 1 ? s[1] : 1, e2 = s.size() > 2 ? s[2] : 1;
    // The tensor made here has at most four extents, so a fifth is folded into the fourth: { 2, 3,
    // 4, 5, 6 } becomes [2, 3, 4, 30].
    const int64_t e3 = (s.size() > 3 ? s[3] : 1) * (s.size() > 4 ? s[4] : 1);
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  t = s.size() == 1   ? dade_new_tensor_1d(c, type, e0)
                       : s.size() == 2 ? dade_new_tensor_2d(c, type, e0, e1)
                       : s.size() == 3 ? dade_new_tensor_3d(c, type, e0, e1, e2)
                                       : dade_new_tensor_4d(c, type, e0, e1, e2, e3);
    uploaded[data] = t;
    if (data != nullptr && ctx->set_backend_tensor_data) {
        ctx->set_backend_tensor_data(t, data);
    }
    return t;
}

dade_tensor * HostInputs::operator()(const dv::Tensor<int> & t) {
    return make(t.data(), t.shape(), DADE_TYPE_I32);
}

dade_tensor * HostInputs::operator()(const dv::Tensor<float> & t) {
    return make(t.data(), t.shape(), DADE_TYPE_F32);
}

// Rounds the grid up to whole windows and walks the shifted grid, where cell (i, j) shows padded
// cell (i + s, j + s) wrapped around. Slots are numbered window by window, row by row inside a
// window. With R = K = 3, w = 2 and s = 0, token (2, 1) is source 7 and lies in window 2 at offset
// 1, so gather[9] = 7 and scatter[7] = 9; with s = 1 it moves to slot 2.
WindowTables window_tables(int64_t R, int64_t K, int64_t w, int64_t s) {
    const int64_t Rp = (R + w - 1) / w * w, Kp = (K + w - 1) / w * w, N = w * w;
    const int64_t n = (Rp / w) * (Kp / w), S = Rp * Kp;
    WindowTables  t;
    t.window_count = n;
    t.gather       = dv::Tensor<int>({ S });
    t.keep         = dv::Tensor<float>({ 1, S });
    t.scatter      = dv::Tensor<int>({ R * K });
    // Padding slots keep source 0, a valid row for the gather; the zero left in keep then wipes
    // the copied token.
    std::fill(t.gather.data(), t.gather.data() + S, 0);
    std::fill(t.keep.data(), t.keep.data() + S, 0.0f);
    std::fill(t.scatter.data(), t.scatter.data() + R * K, 0);
    for (int64_t i = 0; i < Rp; ++i) {
        const int64_t r = (i + s) % Rp;
        // The row r is fixed for the whole inner loop, so r < R skips a padding row at once.
        for (int64_t j = 0; j < Kp && r < R; ++j) {
            const int64_t c = (j + s) % Kp;
            if (c >= K) {
                continue;
            }
            const int64_t slot   = ((i / w) * (Kp / w) + (j / w)) * N + (i % w) * w + (j % w);
            const int64_t source = r * K + c;
            t.gather.data()[slot]    = int(source);
            t.keep.data()[slot]      = 1.0f;
            t.scatter.data()[source] = int(slot);
        }
    }
    if (s > 0) {
        t.mask = dv::Tensor<float>({ N, N, 1, n });
        float * m = t.mask.data();
        std::fill(m, m + t.mask.numel(), 0.0f);
        // Cuts the shifted grid into nine regions of cells that were neighbours before the shift.
        // With Rp = 24, w = 12 and s = 6, rows 0-11 are labelled 0, rows 12-17 are 3, and rows
        // 18-23, which wrapped round from the top, are 6. The last window thus holds two row
        // groups that must not attend to each other.
        auto label = [&](int64_t y, int64_t x) {
            const int64_t a = y < Rp - w ? 0 : y < Rp - s ? 3 : 6;
            const int64_t b = x < Kp - w ? 0 : x < Kp - s ? 1 : 2;
            return a + b;
        };
        for (int64_t win = 0; win < n; ++win) {
            const int64_t a = win / (Kp / w), b = win % (Kp / w);
            for (int64_t q = 0; q < N; ++q) {
                const int64_t lq = label(a * w + q / w, b * w + q % w);
                for (int64_t k = 0; k < N; ++k) {
                    if (label(a * w + k / w, b * w + k % w) != lq) {
                        // Added to the scores before the soft max, -100 leaves a weight near
                        // e^-100, which is practically zero. The key index runs fastest, matching
                        // the layout of the scores.
                        m[(win * N + q) * N + k] = -100.0f;
                    }
                }
            }
        }
    }
    return t;
}

dv::Tensor<int> relative_position_index(int64_t w) {
    if (w == 0) {
        return {};
    }
    const int64_t   N = w * w;
    dv::Tensor<int> out({ N * N });
    for (int64_t q = 0; q < N; ++q) {
        for (int64_t k = 0; k < N; ++k) {
            // Row and column offsets are each moved from -(w - 1)..w - 1 to 0..2w - 2 and joined
            // into one number below (2w - 1)^2, the row count of rel_bias. For w = 2, query 0 with
            // key 3 gives 0, a cell with itself 4, and query 3 with key 0 gives 8.
            out.data()[q * N + k] = int((q / w - k / w + w - 1) * (2 * w - 1) + (q % w - k % w + w - 1));
        }
    }
    return out;
}

const WindowTables & SwinTables::window(int64_t rows, int64_t cols, int64_t w, int64_t s) {
    auto entry = windows.get({ rows, cols, w, s }, [&] { return window_tables(rows, cols, w, s); });
    // The returned reference outlives an eviction from the cache because in_use holds a share of
    // the entry. Emptying in_use before the graph has run would leave its inputs pointing at freed
    // tables.
    in_use.push_back(entry);
    return *entry;
}

const dv::Tensor<int> & SwinTables::relative_index(int64_t w) {
    auto entry = indices.get(w, [&] { return relative_position_index(w); });
    in_use.push_back(entry);
    return *entry;
}

// One window's F32 scores take N * N * h * 4 bytes. A zero budget means no chunking, and a budget
// below one window still gives chunks of one.
int64_t windows_per_chunk(uint64_t B, int64_t n, int64_t N, int64_t h) {
    if (B == 0 || n < 2) {
        return n;
    }
    const int64_t per    = std::max<int64_t>(1, int64_t(B / (uint64_t(N) * uint64_t(N) * uint64_t(h) * 4)));
    // Spreads the windows evenly over the fewest chunks that fit, without exceeding per. With N =
    // 144 and h = 6 a window takes 497664 bytes, so a budget of 4000000 allows 8; nine windows
    // then need two chunks and run as 5 + 4 rather than 8 + 1.
    const int64_t chunks = (n + per - 1) / per;
    return (n + chunks - 1) / chunks;
}

WindowAttention::WindowAttention(int64_t width, int64_t heads, int64_t window) : C(width), h(heads), w(window) {
    blocks["qkv"]  = std::make_shared<Linear>(C, 3 * C, true);
    blocks["proj"] = std::make_shared<Linear>(C, C, true);
}

void WindowAttention::init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) {
    const std::string name = prefix.empty() ? "rel_bias" : prefix + ".rel_bias";
    // The heads are the fastest extent, so fetching one row yields the bias of one relative offset
    // for all heads.
    params["rel_bias"]     = dade_new_tensor_2d(ctx, block_storage_type(stored, name, DADE_TYPE_F32), h,
                                                (2 * w - 1) * (2 * w - 1));
}

dade_tensor * WindowAttention::relative_bias(DADERunnerContext * ctx, dade_tensor * index, int64_t N) {
    dade_context * c = ctx->dade_ctx;
    dade_tensor *  b = dade_get_rows(c, params["rel_bias"], index);  // [h, N N]
    b                = dade_reshape_3d(c, b, h, N, N);               // head, key, query
    // The index lists keys fastest within each query, so after the reshape the heads are moved
    // behind them. The result lines up with the scores and broadcasts over the windows.
    return dade_cont(c, dade_permute(c, b, 2, 0, 1, 3));
}

// Attends within each window, in chunks along the window axis to bound the memory of the scores.
// Queries, keys, values and the bias are made once and shared by the chunks; the output keeps
// window order, which the caller's scatter table relies on.
dade_tensor * WindowAttention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * index,
                                       dade_tensor * mask, const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  N = x->ne[1], n = x->ne[2], d = C / h;
    dade_tensor *  y = unary("qkv", ctx, x);  // [3C, N, n]
    // The qkv layer's output holds queries, keys and values one after the other in each row, so
    // third selects an offset of C elements. The views copy nothing.
    auto part = [&](int64_t third) {
        return dade_view_4d(c, y, d, h, N, n, size_t(d) * y->nb[0], y->nb[1], y->nb[2],
                            size_t(third * C) * y->nb[0]);
    };
    dade_tensor * q = dade_cont(c, dade_permute(c, part(0), 0, 2, 1, 3));  // [d, N, h, n]
    // Scaling the queries gives the same scores as scaling the products. It can be done in place
    // because dade_cont has just made a fresh copy.
    q               = dade_scale_inplace(c, q, 1.0f / std::sqrt(float(d)));
    dade_tensor * k = dade_cont(c, dade_permute(c, part(1), 0, 2, 1, 3));
    // The values are laid out with the token axis first, unlike q and k, because the later product
    // with the scores sums over the keys.
    dade_tensor * v = dade_cont(c, dade_permute(c, part(2), 1, 2, 0, 3));  // [N, d, h, n]
    dade_tensor * B = relative_bias(ctx, index, N);
    const int64_t per = windows_per_chunk(budget.chunk_bytes, n, N, h);
    dade_tensor * out = nullptr;
    for (int64_t o = 0; o < n; o += per) {
        const int64_t cnt    = std::min(per, n - o);
        // Cuts the chunk's windows out of the last axis. The bias has no window extent, so it is
        // added whole; the mask has one and must be cut with the same range.
        auto          range  = [&](dade_tensor * t) {
            if (cnt == n) {
                return t;
            }
            return dade_view_4d(c, t, t->ne[0], t->ne[1], t->ne[2], cnt, t->nb[1], t->nb[2], t->nb[3],
                                size_t(o) * t->nb[3]);
        };
        dade_tensor * scores = dade_mul_mat(c, range(k), range(q));  // [N key, N query, h, cnt]
        dade_mul_mat_set_prec(scores, DADE_PREC_F32);
        scores = dade_add_inplace(c, scores, B);
        if (mask != nullptr) {
            scores = dade_add_inplace(c, scores, range(mask));
        }
        scores          = dade_soft_max_inplace(c, scores);
        dade_tensor * a = dade_mul_mat(c, range(v), scores);  // [d, N, h, cnt]
        // Puts the heads next to their channels again, so that the reshape joins d * h back into C
        // for each token.
        a               = dade_cont(c, dade_permute(c, a, 0, 2, 1, 3));
        a               = dade_reshape_2d(c, a, C, cnt * N);
        out             = out == nullptr ? a : dade_concat(c, out, a, 1);
    }
    return unary("proj", ctx, out);
}

namespace {

class SwinMlp : public ParentBlock {
  public:
    SwinMlp(int64_t C, int64_t r) {
        blocks["fc1"] = std::make_shared<Linear>(C, r * C, true);
        blocks["fc2"] = std::make_shared<Linear>(r * C, C, true);
    }
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) {
        // Uses the erf form of GELU, not the tanh approximation.
        return unary("fc2", ctx, dade_gelu_erf(ctx->dade_ctx, unary("fc1", ctx, x)));
    }
};

class SwinPatchEmbed : public ParentBlock {
  public:
    SwinPatchEmbed(int64_t p, int64_t C) {
        blocks["proj"] = std::make_shared<Dinov3PatchProjection>(p, C);
        blocks["norm"] = std::make_shared<LayerNorm>(C, 1e-5f);
    }
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * image) {
        return unary("norm", ctx, child<Dinov3PatchProjection>("proj")->forward(ctx, image));
    }
};

class SwinLayer : public ParentBlock {
  public:
    SwinLayer(const SwinParams & p, int64_t i) {
        const int64_t C = p.width(i);
        depth           = p.depths[size_t(i)];
        for (int64_t j = 0; j < depth; ++j) {
            // The dot in the key is part of the child's name, and forward must build the same
            // string. Even blocks use plain windows and odd ones shift by half a window, so window
            // = 12 alternates 0, 6, 0, 6 and lets neighbouring windows exchange information.
            blocks["blocks." + std::to_string(j)] =
                std::make_shared<SwinBlock>(C, p.heads[size_t(i)], p.window, j % 2 == 0 ? 0 : p.window / 2,
                                            p.mlp_ratio);
        }
        if (i + 1 < p.layers()) {
            blocks["downsample"] = std::make_shared<PatchMerging>(C);
        }
    }
    // Returns the tokens before merging, from which the feature map is made, together with the
    // merged tokens for the next layer. The second is null in the last layer, which has no
    // downsample child.
    std::pair<dade_tensor *, dade_tensor *> forward(DADERunnerContext * ctx, dade_tensor * x, int64_t R, int64_t K,
                                                    HostInputs & in, SwinTables & tables,
                                                    const Varozi3::AttentionBudget & budget) {
        for (int64_t j = 0; j < depth; ++j) {
            x = child<SwinBlock>("blocks." + std::to_string(j))->forward(ctx, x, R, K, in, tables, budget);
        }
        dade_tensor * down = nullptr;
        if (blocks.count("downsample") != 0) {
            down = child<PatchMerging>("downsample")->forward(ctx, x, R, K);
        }
        return { x, down };
    }

    int64_t depth = 0;
};

} // namespace

SwinBlock::SwinBlock(int64_t width, int64_t heads, int64_t window, int64_t shift, int64_t ratio) :
    C(width),
    w(window),
    s(shift) {
    blocks["norm1"] = std::make_shared<LayerNorm>(C, 1e-5f);
    blocks["attn"]  = std::make_shared<WindowAttention>(C, heads, w);
    blocks["norm2"] = std::make_shared<LayerNorm>(C, 1e-5f);
    blocks["mlp"]   = std::make_shared<SwinMlp>(C, ratio);
}

// A pre-norm block with two residual sums: windowed attention first, then the MLP. The tables do
// the padding, shift and partition, so x stays a plain list of K * R tokens on entry and exit.
dade_tensor * SwinBlock::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t R, int64_t K, HostInputs & in,
                                 SwinTables & tables, const Varozi3::AttentionBudget & budget) {
    dade_context *       c = ctx->dade_ctx;
    const WindowTables & T = tables.window(R, K, w, s);
    const int64_t        N = w * w;
    dade_tensor *        a = dade_get_rows(c, unary("norm1", ctx, x), in(T.gather));
    // Zeroing comes after norm1, so padding enters the attention as exact zeros. The attention
    // mask covers the shift alone and does not hide padding slots.
    a                      = dade_mul_inplace(c, a, in(T.keep));
    a                      = dade_reshape_3d(c, a, C, N, T.window_count);
    // Without a shift the mask table is empty, so it must not be bound as an input.
    a = child<WindowAttention>("attn")->forward(ctx, a, in(tables.relative_index(w)), s > 0 ? in(T.mask) : nullptr,
                                                budget);
    // Picks each token's slot from the attention output, which drops the padding and undoes both
    // partition and shift in one step. The rows are then in the order of x, as the residual sum
    // needs.
    a = dade_add(c, dade_get_rows(c, a, in(T.scatter)), x);
    // SwinMlp is not a UnaryBlock, so it is fetched by its own type; unary would cast it without a
    // check.
    return dade_add(c, a, child<SwinMlp>("mlp")->forward(ctx, unary("norm2", ctx, a)));
}

PatchMerging::PatchMerging(int64_t C) {
    blocks["reduction"] = std::make_shared<Linear>(4 * C, 2 * C, false);
    blocks["norm"]      = std::make_shared<LayerNorm>(4 * C, 1e-5f);
}

dade_tensor * PatchMerging::forward(DADERunnerContext * ctx, dade_tensor * x, int64_t R, int64_t K) {
    dade_context * c = ctx->dade_ctx;
    const int64_t  C = x->ne[0];
    dade_tensor *  g = dade_reshape_3d(c, dade_cont(c, x), C, K, R);
    // Takes every second column and row, starting at col and row. The halves round down: with K =
    // 5, columns 0 to 3 make two merged columns and column 4 is dropped.
    auto part = [&](int64_t col, int64_t row) {
        return dade_cont(c, dade_view_3d(c, g, C, K / 2, R / 2, 2 * g->nb[1], 2 * g->nb[2],
                                         size_t(col) * g->nb[1] + size_t(row) * g->nb[2]));
    };
    // The channel order is top left, bottom left, top right, bottom right. The norm and reduction
    // weights are tied to these positions, so swapping two parts would give wrong features without
    // any shape error.
    dade_tensor * y = dade_concat(c, part(0, 0), part(0, 1), 0);
    y               = dade_concat(c, y, part(1, 0), 0);
    y               = dade_concat(c, y, part(1, 1), 0);
    y               = dade_reshape_2d(c, y, 4 * C, (K / 2) * (R / 2));
    return unary("reduction", ctx, unary("norm", ctx, y));
}

SwinBackbone::SwinBackbone(const SwinParams & params) : p(params) {
    const std::string why = p.invalid();
    if (!why.empty()) {
        // The reason is logged first because the abort message does not carry it.
        LOG_ERROR("%s: %s", "IDOL Swin", why.c_str());
        dade_abort(__FILE__, __LINE__, "%s: invalid configuration", "IDOL Swin");
    }
    DADE_ASSERT(p.layers() == 4);
    blocks["patch_embed"] = std::make_shared<SwinPatchEmbed>(p.patch, p.embed_dim);
    for (int64_t i = 0; i < p.layers(); ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<SwinLayer>(p, i);
        blocks["norm" + std::to_string(i)]    = std::make_shared<LayerNorm>(p.width(i), 1e-5f);
    }
}

// Runs the layers in turn while K and R follow the grid. With patch = 4 and the default width, a
// 1024 x 1024 picture gives maps of 256, 128, 64 and 32 cells a side with 192, 384, 768 and 1536
// channels.
std::vector<dade_tensor *> SwinBackbone::forward(DADERunnerContext * ctx, dade_tensor * image, HostInputs & in,
                                                 SwinTables & tables, const Varozi3::AttentionBudget & budget) {
    dade_context * c = ctx->dade_ctx;
    int64_t        K = image->ne[0] / p.patch, R = image->ne[1] / p.patch;
    dade_tensor *  t = child<SwinPatchEmbed>("patch_embed")->forward(ctx, image);
    std::vector<dade_tensor *> maps;
    for (int64_t i = 0; i < p.layers(); ++i) {
        auto [y, down]  = child<SwinLayer>("layers." + std::to_string(i))->forward(ctx, t, R, K, in, tables, budget);
        // The norm applies to the map alone; the next layer gets down, which was merged from the
        // tokens before this norm.
        dade_tensor * f = unary("norm" + std::to_string(i), ctx, y);
        f               = dade_reshape_3d(c, f, p.width(i), K, R);
        // Moves the channels from the fastest axis to the third, turning [C, K, R] into [K, R, C].
        maps.push_back(dade_cont(c, dade_permute(c, f, 2, 0, 1, 3)));
        // Halving must round as PatchMerging does, or the next layer's window tables would not
        // match its token count.
        K /= 2;
        R /= 2;
        t = down;
    }
    return maps;
}

} // namespace Idol
