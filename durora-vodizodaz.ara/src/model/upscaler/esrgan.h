// The ESRGAN super-resolution network of the upscaler: the configuration a
// weight file's names give (scale 1, 2 or 4 and the number of body blocks),
// the RRDBNet block tree with its residual-in-residual dense blocks, and the
// runner that builds and computes its graph on an image [W, H, 3, N],
// giving [W·scale, H·scale, 3, N] unclamped.
#pragma once

#include "core/runner.h"
#include "model/upscaler/upscaler_runner.h"
#include "model/common/dade_block.h"
#include "model_io/tensor_storage.h"

#include <map>
#include <memory>
#include <string>

struct ESRGANConfig {
    int32_t scale       = 4;
    int32_t num_block   = 23;
    int32_t num_in_ch   = 3;
    int32_t num_out_ch  = 3;
    int32_t num_feat    = 64;
    int32_t num_grow_ch = 32;

    // Only scale and num_block come from the file. A body index of 4,096 or
    // more throws std::runtime_error naming the tensor (a file cannot make
    // the network declare millions of blocks).
    static ESRGANConfig detect_from_weights(const TensorStorageMap & map, const std::string & prefix);
};

class ResidualDenseBlock : public DADEBlock {
  public:
    ResidualDenseBlock(int32_t num_feat, int32_t num_grow_ch, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    int32_t num_feat;
    int32_t num_grow_ch;
};

class RRDB : public DADEBlock {
  public:
    RRDB(int32_t num_feat, int32_t num_grow_ch, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);
};

class RRDBNet : public DADEBlock {
  public:
    // f32_convs: the convolutions compute in single precision (weights
    // stored and kept as F32); otherwise through half-precision patches.
    RRDBNet(const ESRGANConfig & config, bool f32_convs);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    ESRGANConfig config;
};

class ESRGAN : public UpscalerNetworkRunner<RRDBNet> {
  public:
    // Throws std::runtime_error when the names give an out-of-range block
    // count (see detect_from_weights).
    ESRGAN(dade_backend * backend, const TensorStorageMap & tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> residency);
    ~ESRGAN() override;

    std::string get_desc() override { return "esrgan"; }

    ESRGANConfig config;
};
