// The position ids of a video latent's patch grid.
//
// The values are built as the image grids' are, a linear spacing in single
// precision, so that a one-frame video grid and an image grid of the same
// size agree value for value.
#include "model/common/rope.h"

namespace Rope {

Ids gen_vid_ids(int t, int h, int w, int pt, int ph, int pw, int bs, int t_start, bool centre,
                PositionLayout * layout) {
    const int t_len = (t + pt / 2) / pt;
    const int h_len = (h + ph / 2) / ph;
    const int w_len = (w + pw / 2) / pw;
    if (layout != nullptr) {
        layout->append_image(h_len, w_len, t_len, 1.0f, 1.0f);
    }
    Ids grid;
    if (t_len > 0 && h_len > 0 && w_len > 0) {
        const int                r0     = centre ? -(h_len / 2) : 0;
        const int                c0     = centre ? -(w_len / 2) : 0;
        const std::vector<float> frames = linspace(float(t_start), float(t_start + t_len - 1), t_len);
        const std::vector<float> rows   = linspace(float(r0), float(r0 + h_len - 1), h_len);
        const std::vector<float> cols   = linspace(float(c0), float(c0 + w_len - 1), w_len);
        grid.reserve(size_t(t_len) * size_t(h_len) * size_t(w_len));
        for (float f : frames) {
            for (float r : rows) {
                for (float c : cols) {
                    grid.push_back({ f, r, c });
                }
            }
        }
    }
    return repeat_ids(grid, bs);
}

} // namespace Rope
