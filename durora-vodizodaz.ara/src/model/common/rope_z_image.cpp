// The Z-Image position table: text and image runs each padded to a
// multiple of the sequence multiple, so that the padded tokens of either
// run have rows of their own and the table matches the token stream the
// model builds.
#include "model/common/rope.h"

namespace Rope {

namespace {

int64_t z_pad_count(int64_t n, int64_t multiple) {
    return multiple > 0 ? (multiple - n % multiple) % multiple : 0;
}

} // namespace

Embedding gen_z_image_pe(int h, int w, int patch_size, int bs, int context_len, int seq_multiple,
                         const std::vector<dade_tensor *> & /*ref_latents*/, RefIndexMode /*mode*/, int theta,
                         const std::vector<int32_t> & axes_dim) {
    Embedding e;
    const int64_t P = int64_t(context_len) + z_pad_count(context_len, seq_multiple);

    Ids txt(size_t(bs) * size_t(P), std::vector<float>(3, 0.0f));
    for (size_t r = 0; r < txt.size(); ++r) {
        txt[r][0] = float(int64_t(r) % P + 1);
    }
    e.positions.token_count += P;

    Ids img = gen_flux_img_ids(h, w, patch_size, bs, 3, int(P + 1), 0, 0, false, &e.positions);
    const int64_t per = bs > 0 ? int64_t(img.size()) / bs : 0;
    const int64_t Q   = z_pad_count(per, seq_multiple);
    e.positions.token_count += Q;
    if (Q > 0) {
        img = concat_ids(img, Ids(size_t(bs) * size_t(Q), std::vector<float>(3, 0.0f)), bs);
    }

    e.ids        = concat_ids(txt, img, bs);
    e.batch_size = bs;
    e.values     = embed_nd(e.ids, bs, float(theta), axes_dim, EmbedNDLayout::MATRIX_2X2, &e.frequencies);
    return e;
}

} // namespace Rope
