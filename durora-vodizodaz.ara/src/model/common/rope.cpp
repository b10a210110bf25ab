// Rotary position ids, their rotation values and the graph rotation.
//
// All arithmetic is in single precision in the order written, so that the
// tables match what the models were trained with bit for bit as far as the
// C library's cosf and sinf do.
#include "model/common/rope.h"

#include "core/dade_extend.h"
#include "core/runner.h"

#include <algorithm>
#include <cmath>

namespace Rope {

// Each value is computed from its index rather than by adding step repeatedly, so rounding does
// not build up along the axis. Callers pass end = start + n - 1, which gives step 1: linspace(-2,
// 1, 4) yields -2, -1, 0, 1.
std::vector<float> linspace(float start, float end, int n) {
    std::vector<float> out;
    if (n <= 0) {
        return out;
    }
    // A single value has no spacing; without this exit the step below would divide by n - 1 = 0.
    if (n == 1) {
        out.push_back(start);
        return out;
    }
    const float step = (end - start) / float(n - 1);
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        out.push_back(start + float(i) * step);
    }
    return out;
}

Ids repeat_ids(const Ids & grid, int bs) {
    Ids ids;
    // Clamping bs keeps a negative count from turning into a huge size_t; the loop below then adds
    // nothing.
    ids.reserve(grid.size() * size_t(std::max(bs, 0)));
    for (int b = 0; b < bs; ++b) {
        ids.insert(ids.end(), grid.begin(), grid.end());
    }
    return ids;
}

// The region starts at the number of tokens counted so far, so calls must come in the order in
// which the tokens enter the sequence, with any text counted beforehand. Counts are for one batch
// item and must not be multiplied by the batch size. With 512 tokens counted, a 32 x 32 x 1 image
// gets begin 512 and leaves token_count at 1536.
void PositionLayout::append_image(int64_t h, int64_t w, int64_t t, float h_scale, float w_scale) {
    SpatialRegion r;
    r.begin    = token_count;
    r.count    = h * w * t;
    r.height   = float(h) * h_scale;
    r.width    = float(w) * w_scale;
    // Axes 1 and 2 are the entries where gen_flux_img_ids stores row and column; the two must stay
    // in step, because finish_rope_pe picks the period of a frequency by comparing these numbers
    // with its axis.
    r.row_axis = 1;
    r.col_axis = 2;
    regions.push_back(r);
    token_count += r.count;
}

// Returns dim / 2 values falling from 1 when theta is above 1, with exponents evenly spaced from 0
// to (dim - 2) / dim. For dim = 16 there are 8 exponents: end is 0.875, step 0.125, so they run 0,
// 0.125, ... 0.875. A dim below 2 gives an empty list, which embed_nd treats as an axis of zero
// width.
std::vector<float> rope_frequencies(int dim, float theta) {
    std::vector<float> omegas;
    if (dim < 2) {
        return omegas;
    }
    const int n = dim / 2;
    omegas.reserve(size_t(n));
    const float end  = float(dim - 2) / float(dim);
    // dim = 2 has one frequency, and n - 1 would be a zero divisor.
    const float step = n == 1 ? 0.0f : end / float(n - 1);
    for (int i = 0; i < n; ++i) {
        const float exponent = float(i) * step;
        omegas.push_back(1.0f / powf(theta, exponent));
    }
    return omegas;
}

// One output row per position, holding four floats per frequency: a 2x2 rotation stored row by
// row. Position 0 gives cosine 1 and sine 0, the identity, so an axis whose id is zero leaves its
// pairs unrotated.
Ids rope(const std::vector<float> & positions, const std::vector<float> & omegas) {
    Ids rows(positions.size(), std::vector<float>(4 * omegas.size()));
    for (size_t t = 0; t < positions.size(); ++t) {
        for (size_t k = 0; k < omegas.size(); ++k) {
            const float a = positions[t] * omegas[k];
            const float c = cosf(a);
            const float s = sinf(a);
            rows[t][4 * k + 0] = c;
            rows[t][4 * k + 1] = -s;
            rows[t][4 * k + 2] = s;
            rows[t][4 * k + 3] = c;
        }
    }
    return rows;
}

// The first row sets the number of output rows. Entries of later rows beyond that width are
// dropped, and places a shorter row does not reach stay 0.
Ids transpose(const Ids & rows) {
    if (rows.empty()) {
        return {};
    }
    Ids out(rows[0].size(), std::vector<float>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = 0; j < rows[i].size() && j < out.size(); ++j) {
            out[j][i] = rows[i][j];
        }
    }
    return out;
}

// Each axis owns a run of consecutive frequencies in a token's row, in the order of axes_dim. With
// axes_dim {16, 56, 56} emb_dim is 8 + 28 + 28 = 64, a row takes 4 * 64 = 256 floats, and the axes
// start at columns 0, 32 and 144. The matrices are built first in either layout; the two tables
// are derived from them.
std::vector<float> embed_nd(const Ids & ids, int bs, const std::vector<float> & thetas,
                            const std::vector<int32_t> & axes_dim, EmbedNDLayout layout,
                            std::vector<Frequency> * frequencies_out) {
    const size_t n   = ids.size();
    const size_t per = bs >= 1 ? n / size_t(bs) : 0;
    size_t       emb_dim = 0;
    for (int32_t d : axes_dim) {
        // This must agree with the length rope_frequencies returns for the same dim, since it
        // sizes the matrix that the loop below fills; both give 0 for dims below 2.
        emb_dim += size_t(std::max(d, 0) / 2);
    }
    if (frequencies_out != nullptr) {
        frequencies_out->clear();
        frequencies_out->reserve(emb_dim);
    }
    const size_t       rows = size_t(std::max(bs, 0)) * per;
    std::vector<float> matrix(rows * 4 * emb_dim, 0.0f);
    size_t             col = 0;
    for (size_t i = 0; i < axes_dim.size(); ++i) {
        // A list shorter than the axes lends its last theta to the remaining ones.
        const float theta = thetas.empty() ? 10000.0f : thetas[std::min(i, thetas.size() - 1)];
        const std::vector<float> omegas = rope_frequencies(axes_dim[i], theta);
        if (frequencies_out != nullptr) {
            for (float w : omegas) {
                // Pushed in the same order as the columns, so entry k describes frequency k of
                // each token; finish_rope_pe relies on this to find the values to replace.
                frequencies_out->push_back({ int64_t(i), w });
            }
        }
        std::vector<float> pos(n);
        for (size_t r = 0; r < n; ++r) {
            // Rows may be narrower than axes_dim; a missing axis counts as position 0.
            pos[r] = i < ids[r].size() ? ids[r][i] : 0.0f;
        }
        const Ids r = rope(pos, omegas);
        // A bs below 1, or more batch items than ids, copies nothing. When ids do not divide
        // evenly by bs, the remainder is left out, as rows was sized from per.
        if (n >= size_t(bs) && bs >= 1) {
            for (int b = 0; b < bs; ++b) {
                for (size_t j = 0; j < per; ++j) {
                    float * dst = matrix.data() + (size_t(b) * per + j) * 4 * emb_dim + col;
                    std::copy(r[j].begin(), r[j].end(), dst);
                }
            }
        }
        col += 4 * omegas.size();
    }
    if (layout == EmbedNDLayout::MATRIX_2X2) {
        return matrix;
    }
    const size_t       F = emb_dim;
    const size_t       R = rows;
    // Both tables share one allocation, sines starting at 2 * R * F, and each value is written
    // twice so that both members of a pair find it. For R = 2 and F = 3, token 1 with frequency 2
    // has at = 10: its cosine goes to 10 and 11, its sine to 22 and 23.
    std::vector<float> tables(4 * R * F);
    for (size_t r = 0; r < R; ++r) {
        for (size_t k = 0; k < F; ++k) {
            const float c = matrix[(r * F + k) * 4 + 0];
            const float s = matrix[(r * F + k) * 4 + 2];
            const size_t at = 2 * (r * F + k);
            tables[at]             = c;
            tables[at + 1]         = c;
            tables[2 * R * F + at]     = s;
            tables[2 * R * F + at + 1] = s;
        }
    }
    return tables;
}

std::vector<float> embed_nd(const Ids & ids, int bs, float theta, const std::vector<int32_t> & axes_dim,
                            EmbedNDLayout layout, std::vector<Frequency> * frequencies_out) {
    return embed_nd(ids, bs, std::vector<float>(axes_dim.size(), theta), axes_dim, layout, frequencies_out);
}

Ids gen_flux_txt_ids(int bs, int context_len, int axes_count, const std::set<int> & arange_dims) {
    Ids ids(size_t(std::max(bs, 0)) * size_t(std::max(context_len, 0)), std::vector<float>(size_t(axes_count), 0.0f));
    for (size_t j = 0; j < ids.size(); ++j) {
        for (int i = 0; i < axes_count; ++i) {
            if (arange_dims.count(i) != 0) {
                // The modulo restarts the count for each batch item: bs = 2 and context_len = 3
                // give 0, 1, 2, 0, 1, 2. It cannot divide by zero, because a context_len of 0
                // leaves ids empty.
                ids[j][size_t(i)] = float(int64_t(j) % context_len);
            }
        }
    }
    return ids;
}

Ids gen_flux_img_ids(int h, int w, int patch_size, int bs, int axes_count, int index, int h_offset, int w_offset,
                     bool centre, PositionLayout * layout) {
    // Adding half a patch rounds to the nearest whole patch: h = 65 with patch_size 2 gives 33
    // rows.
    const int hl = (h + patch_size / 2) / patch_size;
    const int wl = (w + patch_size / 2) / patch_size;
    if (layout != nullptr) {
        // Recorded once, before the grid is repeated, because regions describe a single batch
        // item.
        layout->append_image(hl, wl, 1, 1.0f, 1.0f);
    }
    // Centring uses integer halves, so 5 rows run from -2 to 2 and 4 rows from -2 to 1 when the
    // offset is 0.
    const int r0 = centre ? h_offset - hl / 2 : h_offset;
    const int c0 = centre ? w_offset - wl / 2 : w_offset;
    const std::vector<float> rows = linspace(float(r0), float(r0 + hl - 1), hl);
    const std::vector<float> cols = linspace(float(c0), float(c0 + wl - 1), wl);
    // Entries 0 to 2 are written below whatever axes_count says, so a row needs at least three.
    const size_t             axes = size_t(std::max(axes_count, 3));
    Ids                      grid;
    grid.reserve(size_t(hl) * size_t(wl));
    for (int i = 0; i < hl; ++i) {
        for (int j = 0; j < wl; ++j) {
            std::vector<float> row(axes, 0.0f);
            row[0] = float(index);
            row[1] = rows[size_t(i)];
            row[2] = cols[size_t(j)];
            grid.push_back(std::move(row));
        }
    }
    return repeat_ids(grid, bs);
}

// Joins the sequences within each batch item rather than end to end: with bs = 2, a = a0 a1 and b
// = b0 b1 give a0 b0 a1 b1. embed_nd and finish_rope_pe depend on this grouping. Either input may
// be empty, which lets gen_refs_ids start from an empty list.
Ids concat_ids(const Ids & a, const Ids & b, int bs) {
    if (bs < 1) {
        return {};
    }
    const size_t A = a.size() / size_t(bs);
    const size_t B = b.size() / size_t(bs);
    Ids          out;
    out.reserve(size_t(bs) * (A + B));
    for (size_t k = 0; k < size_t(bs); ++k) {
        out.insert(out.end(), a.begin() + long(k * A), a.begin() + long(k * A + A));
        out.insert(out.end(), b.begin() + long(k * B), b.begin() + long(k * B + B));
    }
    return out;
}

// DECREASE steps the index before an image and INCREASE after it, so from start_index 1 three
// images get 0, -1, -2 or 1, 2, 3; FIXED keeps 1 for all and separates them by offset instead.
Ids gen_refs_ids(int patch_size, int bs, int axes_count, int start_index, const std::vector<dade_tensor *> & ref_latents,
                 RefIndexMode mode, float ref_index_scale, bool centre, int base_offset, PositionLayout * layout) {
    Ids     ids;
    int     index = start_index;
    int32_t h_max = 0;
    int32_t w_max = 0;
    for (const dade_tensor * ref : ref_latents) {
        const int h     = int(ref->ne[1]);
        const int w     = int(ref->ne[0]);
        int       h_off = 0;
        int       w_off = 0;
        if (mode == RefIndexMode::DECREASE) {
            index -= 1;
        } else if (mode == RefIndexMode::FIXED) {
            // FIXED offsets are measured from the corner of the layout; centring would shift each
            // grid by half its own size.
            centre = false;
            // The new image goes where the summed extent is smaller, with ties going below. Three
            // 64 x 64 references get (h_off, w_off) of (0, 0), then (64, 0), then (0, 64), as 128
            // + 64 > 64 + 64 for the third.
            if (int64_t(h_max) + h > int64_t(w_max) + w) {
                w_off = w_max;  // to the right
            } else {
                h_off = h_max;  // below
            }
        }
        // The cast drops the fraction towards zero: index 3 with scale 0.5 becomes 1.
        const int img_index = int(float(index) * ref_index_scale);
        ids = concat_ids(ids,
                         gen_flux_img_ids(h, w, patch_size, bs, axes_count, img_index, base_offset + h_off,
                                          base_offset + w_off, centre, layout),
                         bs);
        h_max = std::max(h_max, h_off + h);
        w_max = std::max(w_max, w_off + w);
        if (mode == RefIndexMode::INCREASE) {
            index += 1;
        }
    }
    return ids;
}

Ids gen_flux_ids(int h, int w, int patch_size, int bs, int axes_count, int context_len,
                 const std::set<int> & arange_dims, const std::vector<dade_tensor *> & ref_latents, RefIndexMode mode,
                 float ref_index_scale, bool diagonal_text, PositionLayout * layout) {
    if (layout != nullptr) {
        // The text must be counted before the image is generated, or the image's region would
        // begin at the text's tokens.
        layout->token_count += context_len;
    }
    Ids text;
    int offset = 0;
    if (diagonal_text) {
        text.assign(size_t(std::max(bs, 0)) * size_t(std::max(context_len, 0)),
                    std::vector<float>(size_t(std::max(axes_count, 3)), 0.0f));
        for (size_t j = 0; j < text.size(); ++j) {
            const float p = float(int64_t(j) % context_len);
            text[j][1]    = p;
            text[j][2]    = p;
        }
        // Diagonal text occupies 0 to context_len - 1 on both the row and column axes, so the
        // image and the references start past it on both.
        offset = context_len;
    } else {
        text = gen_flux_txt_ids(bs, context_len, axes_count, arange_dims);
    }
    const int image_index = diagonal_text ? 1 : 0;
    Ids       ids         = concat_ids(
        text, gen_flux_img_ids(h, w, patch_size, bs, axes_count, image_index, offset, offset, false, layout), bs);
    if (!ref_latents.empty()) {
        ids = concat_ids(ids,
                         gen_refs_ids(patch_size, bs, axes_count, image_index + 1, ref_latents, mode, ref_index_scale,
                                      false, offset, layout),
                         bs);
    }
    return ids;
}

Embedding gen_flux_pe(int h, int w, int patch_size, int bs, int context_len, const std::set<int> & arange_dims,
                      const std::vector<dade_tensor *> & ref_latents, RefIndexMode mode, float ref_index_scale,
                      int theta, const std::vector<int32_t> & axes_dim, bool diagonal_text) {
    Embedding e;
    e.batch_size = bs;
    e.layout     = EmbedNDLayout::MATRIX_2X2;
    // Ids, positions and frequencies are kept beside the values because finish_rope_pe recomputes
    // image tokens from them when circular padding is on.
    e.ids        = gen_flux_ids(h, w, patch_size, bs, int(axes_dim.size()), context_len, arange_dims, ref_latents,
                                mode, ref_index_scale, diagonal_text, &e.positions);
    e.values     = embed_nd(e.ids, bs, float(theta), axes_dim, EmbedNDLayout::MATRIX_2X2, &e.frequencies);
    return e;
}

// Walks the grid window by window, with t + j as the running number of a patch. The quotient by
// the window size selects the entry of window_index, and the remainder keeps the patch's place
// inside its window. On a 4 x 4 grid with merge_size 2, the patch at row 1, column 2 has number 6,
// so window 1 and remainder 2; window_index[1] = 3 puts its ids at 2 + 4 * 3 = 14.
std::vector<float> gen_qwen2vl_pe(int grid_h, int grid_w, int merge_size, const std::vector<int> & window_index,
                                  int theta, const std::vector<int32_t> & axes_dim) {
    const int64_t grid_len = int64_t(std::max(grid_h, 0)) * std::max(grid_w, 0);
    Ids           ids(size_t(grid_len), std::vector<float>(2, 0.0f));
    if (grid_h > 0 && grid_w > 0 && merge_size > 0) {
        const int64_t m      = merge_size;
        const int64_t window = m * m;
        int64_t       t      = 0;
        for (int64_t top = 0; top < grid_h; top += m) {
            for (int64_t left = 0; left < grid_w; left += m) {
                for (int64_t r = 0; r < m; ++r) {
                    for (int64_t j = 0; j < m; ++j) {
                        // The window order comes with the image: check it
                        // covers this window before reading it, and that
                        // the place it gives lies in the grid (negative
                        // places included, under the grid's own condition).
                        const int64_t w_pos = (t + j) / window;
                        DADE_ASSERT(w_pos < int64_t(window_index.size()));
                        const int64_t i = (t + j) % window + window * int64_t(window_index[size_t(w_pos)]);
                        if (i < 0 || i >= grid_len) {
                            dade_abort(__FILE__, __LINE__, "DADE_ASSERT(%s) failed", "i < grid_h * grid_w");
                        }
                        ids[size_t(i)][0] = float(top + r);
                        ids[size_t(i)][1] = float(left + j);
                    }
                    // Advancing by a window row keeps t + j consecutive across rows and windows.
                    t += m;
                }
            }
        }
    }
    return embed_nd(ids, 1, float(theta), axes_dim, EmbedNDLayout::MATRIX_2X2, nullptr);
}

// Heads and batch are folded into one dimension, so the table, which has no such dimension,
// broadcasts over all of them. d must be even, since its entries are rotated in pairs.
dade_tensor * apply_rope(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, bool interleaved) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  d     = x->ne[0];
    const int64_t  heads = x->ne[1];
    const int64_t  L     = x->ne[2];
    const int64_t  hb    = heads * x->ne[3];
    x = dade_cont(c, dade_permute(c, x, 0, 2, 1, 3));  // [d, L, heads, batch]
    if (interleaved) {
        dade_tensor * pairs = dade_reshape_4d(c, x, 2, d / 2, L, hb);
        pairs               = dade_cont(c, dade_permute(c, pairs, 3, 0, 1, 2));  // [d/2, L, hb, 2]
        dade_tensor * even  = dade_view_3d(c, pairs, d / 2, L, hb, pairs->nb[1], pairs->nb[2], 0);
        dade_tensor * odd   = dade_view_3d(c, pairs, d / 2, L, hb, pairs->nb[1], pairs->nb[2], pairs->nb[3]);
        // Each component is doubled along the first dimension so that it can multiply a whole
        // matrix column, producing both outputs of the pair at once.
        even = dade_repeat_4d(c, dade_reshape_4d(c, dade_cont(c, even), 1, d / 2, L, hb), 2, d / 2, L, hb);
        odd  = dade_repeat_4d(c, dade_reshape_4d(c, dade_cont(c, odd), 1, d / 2, L, hb), 2, d / 2, L, hb);
        dade_tensor * p    = dade_cont(c, dade_permute(c, pe, 3, 0, 1, 2));  // [2 rows, d/2, L, 2 columns]
        dade_tensor * col0 = dade_view_3d(c, p, 2, d / 2, L, p->nb[1], p->nb[2], 0);
        dade_tensor * col1 = dade_view_3d(c, p, 2, d / 2, L, p->nb[1], p->nb[2], p->nb[3]);
        // The columns are (cos, sin) and (-sin, cos), so the sum is (even * cos - odd * sin, even
        // * sin + odd * cos). A quarter turn takes the pair (1, 0) to (0, 1).
        dade_tensor * out  = dade_add(c, dade_mul(c, even, col0), dade_mul(c, odd, col1));
        return dade_reshape_3d(c, out, d, L, hb);
    }
    dade_tensor * xs     = dade_reshape_3d(c, x, d, L, hb);
    dade_tensor * first  = dade_cont(c, dade_view_3d(c, xs, d / 2, L, hb, xs->nb[1], xs->nb[2], 0));
    // View offsets are in bytes, hence the element size nb[0].
    dade_tensor * second = dade_cont(c, dade_view_3d(c, xs, d / 2, L, hb, xs->nb[1], xs->nb[2], size_t(d / 2) * xs->nb[0]));
    dade_tensor * p      = dade_cont(c, dade_permute(c, pe, 2, 3, 0, 1));  // [d/2, L, 2 columns, 2 rows]
    dade_tensor * cosv   = dade_view_2d(c, p, d / 2, L, p->nb[1], 0);
    // Stepping by nb[3] selects the second matrix row, whose first column is +sin; the signs are
    // therefore applied in the sum and difference below.
    dade_tensor * sinv   = dade_view_2d(c, p, d / 2, L, p->nb[1], p->nb[3]);
    dade_tensor * lo     = dade_sub(c, dade_mul(c, first, cosv), dade_mul(c, second, sinv));
    dade_tensor * hi     = dade_add(c, dade_mul(c, first, sinv), dade_mul(c, second, cosv));
    return dade_concat(c, lo, hi, 0);
}

dade_tensor * apply_rope_fused(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * pe, bool interleaved) {
    if (ctx->backend != nullptr) {
        // The support query needs an actual node, so the fused one is built first. If the backend
        // declines it, the node is left unused and the chain is built from the same x and pe.
        dade_tensor * node = dade_rope_apply_rounded(ctx->dade_ctx, x, pe, interleaved);
        if (dade_backend_supports_op(ctx->backend, node)) {
            return node;
        }
    }
    return apply_rope(ctx, x, pe, interleaved);
}

} // namespace Rope
