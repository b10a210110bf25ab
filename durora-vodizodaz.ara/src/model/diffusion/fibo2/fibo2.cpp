// The Fibo2 configuration, the packed latent and the position table on the
// host, and the block tree with each block's forward step.
//
// The rotary angles are formed in double precision and stored as float; the
// rotation itself is a graph operation on adjacent pairs of the head width.
#include "model/diffusion/fibo2/fibo2.h"

#include "core/dade_extend.h"
#include "model/diffusion/flux/flux_layers.h"

#include <algorithm>
#include <cmath>

namespace Fibo2 {

namespace {

using Flux::child;

// Sizes the token sequence, converts the latent between its packed and unpacked forms, builds the
// rotary table on the host and defines the graph blocks that use it. latent_count sets how many
// latent tokens lead the main sequence, sequence_positions gives them and the image tokens three
// coordinates each, rope_table turns those into cosines and sines, and apply_rope turns queries
// and keys with them inside Attention. Blocks are registered under string names in the
// constructors and fetched by the same names in forward, so both places must agree. Model
// registers just the blocks its StagePlan covers.
std::string index_name(const char * list, int32_t i) {
    return std::string(list) + std::to_string(i);
}

}  // namespace

// -- configuration --

int64_t Config::rope_half() const {
    // Gives the number of rotated pairs per head: widths 32, 48 and 48 make 64. The widths have to
    // be even, since rope_table fills d / 2 columns per axis and those must add up to this number.
    int64_t sum = 0;
    for (int32_t d : axes_dim) {
        sum += d;
    }
    return sum / 2;
}

bool Config::is_cross(int32_t layer) const {
    return std::find(cross_attn_layers.begin(), cross_attn_layers.end(), layer) != cross_attn_layers.end();
}

int64_t Config::bundle_of(int32_t layer) const {
    // Counts the cross-attention layers strictly below this one, so such a layer still gets its
    // own bundle and the next layer moves on. With layers 6, 14, 22, 30 and 38, layer 6 gives 1,
    // layers 7 to 14 give 2 and layer 38 gives 5.
    int64_t below = 0;
    for (int32_t c : cross_attn_layers) {
        below += c < layer ? 1 : 0;
    }
    return 1 + below;
}

Config production_config() {
    Config c;
    c.in_channels          = 32;
    c.patch_size           = 2;
    c.hidden_size          = 3584;
    c.num_layers           = 44;
    c.num_refiner_layers   = 2;
    c.num_heads            = 28;
    c.norm_eps             = 1e-5f;
    c.context_dim          = 7680;
    c.cross_attn_layers    = { 6, 14, 22, 30, 38 };
    c.num_perceiver_layers = 2;
    c.min_latents          = 256;
    c.max_latents          = 512;
    c.latent_multiple      = 64;
    c.short_text           = 256;
    c.long_text            = 2048;
    c.rope_theta           = 256.0f;
    c.time_scale           = 1000.0f;
    // The three widths add up to 128, which is hidden_size / num_heads = 3584 / 28; apply_rope
    // asserts that the table covers half the head width.
    c.axes_dim             = { 32, 48, 48 };
    // These lengths bound the positions rope_table accepts: a grid may have at most 512 rows and
    // 512 columns, while the first axis needs more room because image grids start at max_latents +
    // 1 = 513.
    c.axes_len             = { 2048, 512, 512 };
    return c;
}

// -- sequence --

int32_t latent_count(const Config & c, int64_t n_txt) {
    // Interpolates between min_latents and max_latents by text length, then rounds up to a
    // multiple. In the production configuration 1000 text tokens give x = 744 / 1792, about 0.415,
    // so want is about 362.3 and the result 6 * 64 = 384.
    double x = (double(n_txt) - c.short_text) / double(c.long_text - c.short_text);
    x        = std::min(1.0, std::max(0.0, x));
    const double  want = c.min_latents + double(c.max_latents - c.min_latents) * x;
    const int64_t m    = c.latent_multiple;
    int64_t       L    = m * int64_t(std::ceil(want / double(m)));
    // Rounding up can pass max_latents when that is no multiple of latent_multiple, so the bounds
    // are applied again afterwards.
    L                  = std::min<int64_t>(L, c.max_latents);
    L                  = std::max<int64_t>(L, c.min_latents);
    return int32_t(L);
}

Sequence fibo_seq(const Config & c, const Geometry & g) {
    Sequence s;
    // The counts build on each other, so their order matters. A 64 x 64 target with no references
    // and 1000 text tokens gives target 4096, latent 384 and main 4480 in the production
    // configuration.
    s.latent = latent_count(c, g.n_txt);
    s.target = g.w * g.h;
    for (const auto & [w, h] : g.ref_hw) {
        s.reference += w * h;
    }
    s.image        = s.target + s.reference;
    s.main         = s.image + s.latent;
    s.context_rows = c.bundles() * c.rows_per_token() * g.n_txt;
    s.hop_rows     = s.main + s.context_rows + 2;
    s.W            = int64_t(c.patch_size) * g.w;
    s.H            = int64_t(c.patch_size) * g.h;
    return s;
}

// -- packed latent --

bool fibo_unpack_latent(const dv::Tensor<float> & packed, std::vector<float> & out, int64_t & W, int64_t & H,
                        const Config & c) {
    // A refusal comes before out, W and H are touched, so the caller's values stay as they were.
    if (packed.dim() < 3 || packed.shape(2) != c.packed_channels() || packed.shape(0) < 1 || packed.shape(1) < 1) {
        return false;
    }
    const int64_t w = packed.shape(0), h = packed.shape(1), p = c.patch_size, C = c.in_channels;
    W = p * w;
    H = p * h;
    // every element is written below: a buffer of the right size is reused
    // as it is
    out.resize(size_t(W * H * C));
    const float *                src = packed.data();
    std::vector<const float *>   planes(static_cast<size_t>(p));
    // one unpacked row at a time, written in order: the p planes of its
    // py interleaved
    for (int64_t ch = 0; ch < C; ++ch) {
        for (int64_t py = 0; py < p; ++py) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t px = 0; px < p; ++px) {
                    // The packed channel is made of latent channel, row within the patch and
                    // column within the patch, the last running fastest. With p = 2, ch = 1, py =
                    // 0 and px = 1 it is (1 * 2 + 0) * 2 + 1 = 5. fibo_pack_latent uses the same
                    // formula, and the round trip holds only while the two agree.
                    planes[size_t(px)] = src + ((ch * p + py) * p + px) * w * h + y * w;
                }
                float * row = out.data() + (ch * H + p * y + py) * W;
                // The common patch size gets a loop with two fixed planes; it writes the same
                // values as the general loop below, so a change to one belongs in the other too.
                if (p == 2) {
                    const float * a = planes[0];
                    const float * b = planes[1];
                    for (int64_t x = 0; x < w; ++x) {
                        row[2 * x]     = a[x];
                        row[2 * x + 1] = b[x];
                    }
                    continue;
                }
                for (int64_t x = 0; x < w; ++x) {
                    for (int64_t px = 0; px < p; ++px) {
                        row[p * x + px] = planes[size_t(px)][x];
                    }
                }
            }
        }
    }
    return true;
}

void fibo_pack_latent(const float * src, int64_t W, int64_t H, std::vector<float> & out, const Config & c) {
    const int64_t p = c.patch_size, C = c.in_channels;
    // Sides that are not whole patches are cut down: W = 65 with p = 2 gives w = 32, and the last
    // column is not read. The source rows below still step by the full W and H.
    const int64_t w = W / p, h = H / p;
    // A side shorter than one patch leaves an empty result instead of a partial one.
    if (w < 1 || h < 1) {
        out.clear();
        return;
    }
    out.resize(size_t(w * h * C * p * p));
    std::vector<float *> planes(static_cast<size_t>(p));
    for (int64_t ch = 0; ch < C; ++ch) {
        for (int64_t py = 0; py < p; ++py) {
            for (int64_t y = 0; y < h; ++y) {
                for (int64_t px = 0; px < p; ++px) {
                    planes[size_t(px)] = out.data() + ((ch * p + py) * p + px) * w * h + y * w;
                }
                const float * row = src + (ch * H + p * y + py) * W;
                if (p == 2) {
                    float * a = planes[0];
                    float * b = planes[1];
                    for (int64_t x = 0; x < w; ++x) {
                        a[x] = row[2 * x];
                        b[x] = row[2 * x + 1];
                    }
                    continue;
                }
                for (int64_t x = 0; x < w; ++x) {
                    for (int64_t px = 0; px < p; ++px) {
                        planes[size_t(px)][x] = row[p * x + px];
                    }
                }
            }
        }
    }
}

// -- positions --

void fill_grid(int64_t n, int64_t rows, int64_t cols, int32_t t0, std::vector<int32_t> & ts,
               std::vector<int32_t> & rs, std::vector<int32_t> & cs) {
    // Appends to the three lists without clearing them, which lets sequence_positions put several
    // grids one after another. Columns run fastest, then rows, then the n steps of the first
    // coordinate. An empty grid adds nothing.
    if (rows < 1 || cols < 1) {
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < rows; ++j) {
            for (int64_t k = 0; k < cols; ++k) {
                ts.push_back(int32_t(t0 + i));
                rs.push_back(int32_t(j));
                cs.push_back(int32_t(k));
            }
        }
    }
}

void sequence_positions(const Config & c, const Geometry & g, int32_t L, Positions & image, Positions & main) {
    // Both results are reset first because fill_grid only appends.
    image = Positions{};
    main  = Positions{};
    // The target sits at max_latents + 1 even when L is smaller, so its positions do not shift
    // with the prompt length. References follow at one step each: 513 for the target, then 514,
    // 515 and so on in the production configuration.
    fill_grid(1, g.h, g.w, c.max_latents + 1, image.t, image.row, image.col);
    for (size_t r = 0; r < g.ref_hw.size(); ++r) {
        // A ref_hw pair holds the width first, as fibo_seq also reads it, so second is passed as
        // the row count.
        fill_grid(1, g.ref_hw[r].second, g.ref_hw[r].first, c.max_latents + 2 + int32_t(r), image.t, image.row,
                  image.col);
    }
    // L grids of a single token each: the first coordinate runs from 1 to L while row and column
    // stay 0.
    fill_grid(L, 1, 1, 1, main.t, main.row, main.col);
    // The latent tokens come first and the image tokens follow with the positions they have in the
    // image list, so an image token is rotated alike in both sequences.
    main.t.insert(main.t.end(), image.t.begin(), image.t.end());
    main.row.insert(main.row.end(), image.row.begin(), image.row.end());
    main.col.insert(main.col.end(), image.col.begin(), image.col.end());
}

bool rope_table(const std::vector<int32_t> & ts, const std::vector<int32_t> & rs, const std::vector<int32_t> & cs,
                const Config & c, std::vector<float> & cos_out, std::vector<float> & sin_out) {
    const size_t  n    = ts.size();
    const int64_t half = c.rope_half();
    // Clearing before the checks means that a false return leaves both tables empty.
    cos_out.clear();
    sin_out.clear();
    if (rs.size() != n || cs.size() != n || c.axes_dim.size() != 3 || c.axes_len.size() != 3) {
        return false;
    }
    const std::vector<int32_t> * lists[3] = { &ts, &rs, &cs };
    // every position inside its table, before anything is read from one
    for (int a = 0; a < 3; ++a) {
        for (int32_t p : *lists[a]) {
            if (p < 0 || p >= c.axes_len[a]) {
                return false;
            }
        }
    }
    cos_out.assign(n * size_t(half), 0.0f);
    sin_out.assign(n * size_t(half), 0.0f);
    int64_t offset = 0;
    for (int a = 0; a < 3; ++a) {
        const int64_t       d = c.axes_dim[a], m = d / 2, P = c.axes_len[a];
        std::vector<double> angle(size_t(P * m));
        for (int64_t p = 0; p < P; ++p) {
            for (int64_t o = 0; o < m; ++o) {
                // The angle is p * theta^(-2o / d). With theta = 256, d = 32 and o = 8 the divisor
                // is 256^0.5 = 16, so position 4 gets 0.25.
                angle[size_t(p * m + o)] = double(p) * (1.0 / std::pow(double(c.rope_theta), double(2 * o) / double(d)));
            }
        }
        for (size_t i = 0; i < n; ++i) {
            const int64_t p = (*lists[a])[i];
            for (int64_t o = 0; o < m; ++o) {
                const double v                          = angle[size_t(p * m + o)];
                // Each token owns one row of half values, and offset moves past the columns of
                // earlier axes. Widths 32, 48 and 48 fill columns 0 to 15, 16 to 39 and 40 to 63.
                cos_out[i * size_t(half) + size_t(offset + o)] = float(std::cos(v));
                sin_out[i * size_t(half) + size_t(offset + o)] = float(std::sin(v));
            }
        }
        offset += m;
    }
    return true;
}

dade_tensor * apply_rope(dade_context * c, dade_tensor * x, dade_tensor * rope_cos, dade_tensor * rope_sin) {
    const int64_t D = x->ne[0], heads = x->ne[1], N = x->ne[2];
    // The table has no batch dimension, so one sample is required, with one table row per token.
    DADE_ASSERT(x->ne[3] == 1 && rope_cos->ne[0] == D / 2 && rope_cos->ne[1] == N);
    // Features 2i and 2i + 1 become one pair sharing an angle. This differs from a split-half
    // rotation, so the table and this layout have to be kept together.
    dade_tensor * pairs = dade_reshape_4d(c, dade_cont(c, x), 2, D / 2, heads, N);
    auto          lane  = [&](int64_t i) {
        // The view picks one member of each pair and keeps the strides of the full tensor, leaving
        // gaps between elements; the copy makes it contiguous.
        return dade_cont(c, dade_view_4d(c, pairs, 1, D / 2, heads, N, pairs->nb[1], pairs->nb[2], pairs->nb[3],
                                                   size_t(i) * pairs->nb[0]));
    };
    dade_tensor * x0 = lane(0);
    dade_tensor * x1 = lane(1);
    // The size 1 in the third place lets one table row broadcast over all heads of a token.
    dade_tensor * cs = dade_reshape_4d(c, rope_cos, 1, D / 2, 1, N);
    dade_tensor * sn = dade_reshape_4d(c, rope_sin, 1, D / 2, 1, N);
    // A plane rotation: the pair (1, 0) becomes (cos, sin).
    dade_tensor * y0 = dade_sub(c, dade_mul(c, x0, cs), dade_mul(c, x1, sn));
    dade_tensor * y1 = dade_add(c, dade_mul(c, x0, sn), dade_mul(c, x1, cs));
    // Joining along the first dimension puts the two members side by side again, so the reshape
    // restores the original feature order.
    return dade_reshape_4d(c, dade_concat(c, y0, y1, 0), D, heads, N, 1);
}

// -- blocks --

Attention::Attention(int64_t q, int64_t k, int32_t n, int64_t h, float eps) : heads(n), head_dim(h) {
    blocks["to_q"]     = std::make_shared<Linear>(q, n * h, false);
    // Keys and values read width k, which differs from q when the source is the prompt context;
    // the output returns to q so that it can be added to the stream.
    blocks["to_k"]     = std::make_shared<Linear>(k, n * h, false);
    blocks["to_v"]     = std::make_shared<Linear>(k, n * h, false);
    blocks["to_out.0"] = std::make_shared<Linear>(n * h, q, false);
    blocks["norm_q"]   = std::make_shared<RMSNorm>(h, eps);
    blocks["norm_k"]   = std::make_shared<RMSNorm>(h, eps);
}

dade_tensor * Attention::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * context,
                                 dade_tensor * rope_cos, dade_tensor * rope_sin) {
    dade_context * c   = ctx->dade_ctx;
    // Without a context the tokens attend to themselves.
    dade_tensor *  src = context != nullptr ? context : x;
    auto           split = [&](const char * name, dade_tensor * from) {
        dade_tensor * y = child<Linear>(*this, name)->forward(ctx, from);
        return dade_reshape_4d(c, y, head_dim, heads, from->ne[1], from->ne[2]);
    };
    // The split comes before the norm, so the RMS is taken over head_dim for each head on its own.
    dade_tensor * q = child<RMSNorm>(*this, "norm_q")->forward(ctx, split("to_q", x));
    dade_tensor * k = child<RMSNorm>(*this, "norm_k")->forward(ctx, split("to_k", src));
    dade_tensor * v = split("to_v", src);
    // One table serves both queries and keys, which therefore need the same token count. That
    // holds for self-attention; cross-attention passes null here.
    if (rope_cos != nullptr) {
        q = apply_rope(c, q, rope_cos, rope_sin);
        k = apply_rope(c, k, rope_cos, rope_sin);
    }
    auto flat = [&](dade_tensor * t) {
        return dade_reshape_3d(c, dade_cont(c, t), head_dim * heads, t->ne[2], t->ne[3]);
    };
    dade_tensor * a = dade_ext_attention_ext(ctx, flat(q), flat(k), flat(v), heads, nullptr, false, false, 1.0f,
                                             nullptr);
    return child<Linear>(*this, "to_out.0")->forward(ctx, a);
}

SwiGLU::SwiGLU(int64_t d, int64_t f) {
    blocks["w1"] = std::make_shared<Linear>(d, f, false);
    blocks["w3"] = std::make_shared<Linear>(d, f, false);
    blocks["w2"] = std::make_shared<Linear>(f, d, false);
}

dade_tensor * SwiGLU::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_tensor * a = child<Linear>(*this, "w1")->forward(ctx, x);
    dade_tensor * b = child<Linear>(*this, "w3")->forward(ctx, x);
    // Only one of the two projections goes through SiLU before they are multiplied, so exchanging
    // w1 and w3 would change the result.
    return child<Linear>(*this, "w2")->forward(ctx, dade_swiglu_split(ctx->dade_ctx, a, b));
}

TimestepEmbedder::TimestepEmbedder(int64_t out_dim) {
    // The input width 256 has to match the sinusoid width asked for in forward.
    blocks["mlp.0"] = std::make_shared<Linear>(256, 1024, true, true);
    blocks["mlp.2"] = std::make_shared<Linear>(1024, out_dim, true, true);
}

dade_tensor * TimestepEmbedder::forward(DADERunnerContext * ctx, dade_tensor * t, float time_factor) {
    dade_tensor * e = dade_ext_timestep_embedding(ctx->dade_ctx, t, 256, 10000, time_factor);
    e               = dade_silu(ctx->dade_ctx, child<Linear>(*this, "mlp.0")->forward(ctx, e));
    return child<Linear>(*this, "mlp.2")->forward(ctx, e);
}

Block::Block(const Config & c, bool cross) : has_cross(cross) {
    const int64_t d = c.hidden_size;
    blocks["attention"]    = std::make_shared<Attention>(d, d, c.num_heads, c.head_dim(), c.norm_eps);
    blocks["feed_forward"] = std::make_shared<SwiGLU>(d, c.ffn_dim());
    for (const char * n : { "attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2" }) {
        blocks[n] = std::make_shared<RMSNorm>(d, c.norm_eps);
    }
    // Four vectors of width d: a scale and a gate for the attention, then the same two for the
    // feed-forward step. There is no shift.
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(c.embed_dim(), 4 * d, true);
    if (cross) {
        blocks["cross_attn_norm1"] = std::make_shared<RMSNorm>(d, c.norm_eps);
        blocks["cross_attn_norm2"] = std::make_shared<RMSNorm>(d, c.norm_eps);
        blocks["cross_attention"] =
            std::make_shared<Attention>(d, c.context_dim, c.num_heads, c.head_dim(), c.norm_eps);
    }
}

void Block::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    // The gate is a single learned number, declared only for blocks with cross-attention so that
    // other layers ask for no such weight.
    if (has_cross) {
        params["cross_attn_gate"] = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 1);
    }
}

dade_tensor * Block::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * rope_cos,
                             dade_tensor * rope_sin, dade_tensor * t_emb, dade_tensor * t0_emb, dade_tensor * mask,
                             dade_tensor * context) {
    dade_context * c   = ctx->dade_ctx;
    const int64_t  d   = x->ne[0], B = x->ne[2];
    auto           ada = child<Linear>(*this, "adaLN_modulation.0");
    auto           row = [&](dade_tensor * v) { return dade_reshape_3d(c, dade_cont(c, v), d, 1, B); };
    std::vector<dade_tensor *> m = dade_ext_chunk(c, ada->forward(ctx, t_emb), 4, 0, true);
    dade_tensor *              mod[4];
    // With a mask, each token blends two modulations, one from t_emb and one from t0_emb; without
    // it t_emb serves all tokens and t0_emb is not read.
    if (mask != nullptr) {
        std::vector<dade_tensor *> m0 = dade_ext_chunk(c, ada->forward(ctx, t0_emb), 4, 0, true);
        for (int i = 0; i < 4; ++i) {
            dade_tensor * a  = row(m[size_t(i)]);
            dade_tensor * a0 = row(m0[size_t(i)]);
            // Indices 1 and 3 are the gates, which tanh keeps between -1 and 1; the scales stay
            // unbounded. Tanh comes before the blend, so the mask mixes finished gates.
            if (i == 1 || i == 3) {
                a  = dade_tanh(c, a);
                a0 = dade_tanh(c, a0);
            }
            // a0 + (a - a0) x mask, token by token
            dade_tensor * diff = dade_repeat(c, dade_sub(c, a, a0), x);
            // A mask value of 1 gives a and 0 gives a0. The difference was first repeated to the
            // shape of x because the multiplication broadcasts just its second operand.
            mod[i]             = dade_add(c, dade_mul(c, diff, mask), a0);
        }
    } else {
        for (int i = 0; i < 4; ++i) {
            dade_tensor * a = row(m[size_t(i)]);
            mod[i]          = (i == 1 || i == 3) ? dade_tanh(c, a) : a;
        }
    }
    auto norm = [&](const char * name, dade_tensor * v) { return child<RMSNorm>(*this, name)->forward(ctx, v); };

    dade_tensor * h = norm("attention_norm1", x);
    // This is h * (1 + scale), so a scale of zero leaves the normed input unchanged.
    h               = dade_add(c, h, dade_mul(c, h, mod[0]));
    dade_tensor * a = child<Attention>(*this, "attention")->forward(ctx, h, nullptr, rope_cos, rope_sin);
    // The attention output is normed again before the gate, so the gate alone sets how strongly it
    // enters the stream; a gate of zero passes x through.
    x               = dade_add(c, x, dade_mul(c, norm("attention_norm2", a), mod[1]));

    if (has_cross) {
        DADE_ASSERT(context != nullptr);
        // No rotary table is given, since context tokens have neither image positions nor the same
        // count as x. The timestep does not modulate this step either.
        dade_tensor * y =
            child<Attention>(*this, "cross_attention")->forward(ctx, norm("cross_attn_norm1", x), context, nullptr,
                                                                nullptr);
        y = norm("cross_attn_norm2", y);
        // A stored gate of zero switches the cross-attention off, because tanh(0) is 0.
        x = dade_add(c, x, dade_mul(c, y, dade_tanh(c, params["cross_attn_gate"])));
    }

    h               = norm("ffn_norm1", x);
    h               = dade_add(c, h, dade_mul(c, h, mod[2]));
    dade_tensor * f = child<SwiGLU>(*this, "feed_forward")->forward(ctx, h);
    return dade_add(c, x, dade_mul(c, norm("ffn_norm2", f), mod[3]));
}

PerceiverLayer::PerceiverLayer(const Config & c) {
    // Unlike Block, this layer has no modulation and a single norm for each of its three steps.
    // Its cross-attention takes keys and values of context_dim, its self-attention of the hidden
    // size.
    const int64_t d = c.hidden_size;
    blocks["cross_attn_norm"] = std::make_shared<RMSNorm>(d, c.norm_eps);
    blocks["cross_attention"] = std::make_shared<Attention>(d, c.context_dim, c.num_heads, c.head_dim(), c.norm_eps);
    blocks["self_attn_norm"]  = std::make_shared<RMSNorm>(d, c.norm_eps);
    blocks["self_attention"]  = std::make_shared<Attention>(d, d, c.num_heads, c.head_dim(), c.norm_eps);
    blocks["ffn_norm"]        = std::make_shared<RMSNorm>(d, c.norm_eps);
    blocks["ffn"]             = std::make_shared<SwiGLU>(d, c.ffn_dim());
}

Model::Model(const Config & c, const StagePlan & p) : config(c), plan(p) {
    const int64_t d = c.hidden_size;
    if (has_embedders()) {
        blocks["x_embedder"] = std::make_shared<Linear>(c.packed_channels(), d, true);
        blocks["t_embedder"] = std::make_shared<TimestepEmbedder>(c.embed_dim());
    }
    const Range r = refiner_range();
    // The index is the layer's number in the whole model, not within the stage, so names match the
    // weights however the plan is cut: a range from 10 to 12 registers 10 and 11.
    for (int32_t i = r.begin; i < r.end; ++i) {
        blocks[index_name("noise_refiner.", i)] = std::make_shared<Block>(c, false);
    }
    const Range pr = perceiver_range();
    for (int32_t i = pr.begin; i < pr.end; ++i) {
        blocks[index_name("perceiver.layers.", i)] = std::make_shared<PerceiverLayer>(c);
    }
    if (last_perceiver()) {
        blocks["perceiver.norm_out"] = std::make_shared<RMSNorm>(d, c.norm_eps);
    }
    const Range lr = layer_range();
    for (int32_t i = lr.begin; i < lr.end; ++i) {
        // The whole-model index also decides on cross-attention, so layer 14 has it even in a
        // stage that begins there.
        blocks[index_name("layers.", i)] = std::make_shared<Block>(c, c.is_cross(i));
    }
    if (has_final_layer()) {
        blocks["final_layer.norm_final"]         = std::make_shared<LayerNorm>(d, 1e-6f, false, false);
        blocks["final_layer.linear"]             = std::make_shared<Linear>(d, c.packed_channels(), true);
        // The output is d wide, room for one modulation vector instead of the four a Block takes.
        blocks["final_layer.adaLN_modulation.1"] = std::make_shared<Linear>(c.embed_dim(), d, true);
    }
}

void Model::init_params(dade_context * ctx, const TensorStorageMap &, const std::string) {
    if (first_perceiver()) {
        // Allocated for max_latents rows whatever count latent_count gives for a prompt: 3584 x
        // 512 in the production configuration.
        params["perceiver.latent_queries"] = dade_new_tensor_2d(ctx, DADE_TYPE_F32, config.hidden_size,
                                                                config.max_latents);
    }
}

}  // namespace Fibo2
