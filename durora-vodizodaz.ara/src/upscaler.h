// The model upscaler: one ESRGAN or MoSR weight file loaded into a context
// of its own (its backends, its weight manager, its worker pool, one
// runner) that enlarges host images [W, H, 3 or 4, N] by the network's
// fixed factor, in overlapping tiles when they exceed the tile size, and
// 8-bit images through the library's upscaler entry points. An RGBA
// image's alpha never passes through the network: it is resized bilinearly
// to the colour result's size.
//
// A context is loaded once; the image road's high-resolution pass and the
// entry points make a new one per file. One caller at a time.
#pragma once

#include "core/api_types.h"
#include "core/backend_manager.h"
#include "core/parallel.h"
#include "core/tensor.h"
#include "model/upscaler/esrgan.h"
#include "model/upscaler/mosr.h"
#include "model_manager.h"

#include "dade.h"

#include <stdint.h>

#include <memory>
#include <string>

class UpscalerDADE {
  public:
    // Tiles are never narrower than this many input pixels: a smaller
    // tile_size is raised to it (with a warning); 0 or less never tiles.
    static constexpr int kMinTileSize = 32;

    // n_threads of 0 or less means the physical cores; the resolved count
    // is what the pool, the weight manager, the loader and every compute
    // receive.
    UpscalerDADE(int n_threads, bool direct, int tile_size, std::string backend_spec,
                 std::string params_backend_spec);
    ~UpscalerDADE();
    UpscalerDADE(const UpscalerDADE &)             = delete;
    UpscalerDADE & operator=(const UpscalerDADE &) = delete;

    // Reaches the loaded runner at once, and a runner loaded later.
    void         set_max_graph_vram_bytes(uint64_t bytes);
    DADERunner * runner() const;
    int          get_scale() const;

    // False (one error line naming the file) when the file cannot be read
    // or holds no network this context can build and register. A thread
    // count of 0 or less takes the context's.
    bool load_from_file(const std::string & path, int n_threads);

    // One evaluation of the whole tensor, no tiling or alpha.
    dv::Tensor<float> compute(const dv::Tensor<float> & x);
    // [W, H, C, N] with C 3 or 4 -> [W·s, H·s, C, N], unclamped; empty (one
    // error line) on failure.
    dv::Tensor<float> upscale_tensor(const dv::Tensor<float> & x);
    // The image enlarged by the model's scale (upscale_factor is ignored);
    // no pixel data on failure.
    dv_image_t upscale(dv_image_t image, uint32_t upscale_factor);

    // Members in the order of their release: the weight manager before the
    // runners that hold it weakly, the backends last (declared first).
    BackendManager                backend_manager;
    std::string                   backend_spec;
    std::string                   params_backend_spec;
    std::unique_ptr<dv::ParallelExecutor> executor;
    std::shared_ptr<MoSR>         mosr_runner;
    std::shared_ptr<ESRGAN>       esrgan_runner;
    std::shared_ptr<ModelManager> model_manager;
    // The type loaded weights are converted to; DADE_TYPE_COUNT keeps the
    // file's own types.
    dade_type                     weight_type          = DADE_TYPE_F16;
    int32_t                       n_threads            = 0;
    bool                          direct               = false;
    int32_t                       tile_size            = 0;
    uint64_t                      max_graph_vram_bytes = 0;

  private:
    dv::Tensor<float> compute_runner(const dv::Tensor<float> & x);
};

// The handle of the library's upscaler entry points (image_api.h).
struct upscaler_ctx_t {
    UpscalerDADE * upscaler;
};
