// IDOL's matte network: BiRefNet over the Swin backbone, run on the picture
// and on a half-resolution copy, then a squeeze block and a decoder that
// climbs back to the full size through decoder blocks whose deformable
// ASPP samples the features at learned offsets, and a sigmoid.
//
// Every dimension is read off the weight file's tensor shapes. The
// deformable convolution is built from row gathers of a zero-bordered pixel
// table and one product per tap, so that it runs wherever gathers do; its
// sampling grids are host tables cached per feature-map size.
#pragma once

#include "idol/idol_swin.h"

#include <array>
#include <string>

namespace Idol {

struct BiRefNetParams {
    SwinParams           swin;
    int64_t              inter_channels = 64;
    int64_t              aspp_channels  = 256;
    std::vector<int64_t> aspp_kernels   = { 1, 3, 7 };
    int64_t              gdt_channels   = 16;
    int64_t              ipt_channels   = 64;

    std::string invalid() const;
};

// prefix ends with "."; *out untouched on failure.
bool settle_birefnet_params(const TensorStorageMap & stored, const std::string & prefix, BiRefNetParams * out,
                            std::string * error);

std::string numbered(const std::string & stem, int64_t n);

// Empty, with the sides written, when the network takes the picture.
std::string matte_image_refusal(const BiRefNetParams & p, const dv::Tensor<float> & image, int64_t & W, int64_t & H);

// The [W, H] planes of row and column numbers of a feature-map size.
class SamplingGrids {
  public:
    struct Grid {
        dv::Tensor<float> rows, cols;
    };
    const Grid & at(int64_t W, int64_t H, std::vector<std::shared_ptr<const void>> & in_use);

    LruCache<std::pair<int64_t, int64_t>, Grid> cache{ 4 * kTableSizes };
};

struct DeformHost {
    HostInputs &                               inputs;
    SamplingGrids &                            grids;
    std::vector<std::shared_ptr<const void>> & in_use;
};

// A convolution always evaluated directly (no column buffer), padded by
// kernel / 2, stride 1.
class DirectConv : public UnaryBlock {
  public:
    DirectConv(int64_t in, int64_t out, int64_t kernel, bool bias) :
        in_channels(in),
        out_channels(out),
        kernel(kernel),
        has_bias(bias) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t in_channels, out_channels, kernel;
    bool    has_bias;
};

class FoldedBatchNorm : public UnaryBlock {
  public:
    explicit FoldedBatchNorm(int64_t channels) : channels(channels) {}
    void          init_params(dade_context * ctx, const TensorStorageMap & stored, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x) override;

    int64_t channels;
};

class DeformConv2d : public ParentBlock {
  public:
    DeformConv2d(int64_t in, int64_t out, int64_t kernel);
    // x [W, H, in, 1] -> [W, H, out, 1]
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host);
    // One tap's modulated bilinear samples of the pixel table: [in, W H].
    static dade_tensor * sample_tap(dade_context * c, dade_tensor * table, dade_tensor * dy, dade_tensor * dx,
                                    dade_tensor * mt, dade_tensor * ys, dade_tensor * xs, int64_t W, int64_t H);

    int64_t in_channels, out_channels, k;
};

class AsppDeformable : public ParentBlock {
  public:
    explicit AsppDeformable(const BiRefNetParams & p);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host);
    dade_tensor * pooled_branch(DADERunnerContext * ctx, dade_tensor * x);

    int64_t branch_count, A;
};

class BasicDecBlk : public ParentBlock {
  public:
    BasicDecBlk(const BiRefNetParams & p, int64_t in, int64_t out);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, DeformHost & host);
};

class BiRefNetDecoder : public ParentBlock {
  public:
    explicit BiRefNetDecoder(const BiRefNetParams & p);
    // -> [Wi, Hi, 1, 1] logits
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * image, const std::array<dade_tensor *, 3> & levels,
                          dade_tensor * top, DeformHost & host);
    dade_tensor * block(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image, int64_t n, DeformHost & host);
    dade_tensor * gate(DADERunnerContext * ctx, dade_tensor * x, int64_t n);
    dade_tensor * join_image_patches(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * image, int64_t n);

    BiRefNetParams params;
};

struct BiRefNetTables {
    SwinTables    swin;
    SamplingGrids grids;
};

class BiRefNetModel : public ParentBlock {
  public:
    struct Encoded {
        std::array<dade_tensor *, 4> features;
        dade_tensor *                context;
    };
    explicit BiRefNetModel(const BiRefNetParams & p);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * image, dade_tensor * mean, dade_tensor * std,
                          BiRefNetTables & tables, const Varozi3::AttentionBudget & budget);
    Encoded       encode(DADERunnerContext * ctx, dade_tensor * x, HostInputs & in, SwinTables & tables,
                         const Varozi3::AttentionBudget & budget);

    BiRefNetParams params;
};

class BiRefNetRunner : public StageRunner {
  public:
    BiRefNetRunner(dade_backend * backend, const TensorStorageMap & stored, const std::string & prefix,
                   std::shared_ptr<DeviceResidencyManager> residency, const BiRefNetParams & p);
    std::string get_desc() override { return "idol_birefnet"; }

    std::string       invalid_image(const dv::Tensor<float> & image, int64_t & W, int64_t & H) const;
    int64_t           node_bound(int64_t W, int64_t H) const;
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<float> & image);

    BiRefNetModel     model;
    dv::Tensor<float> mean;
    dv::Tensor<float> std;
    BiRefNetTables    tables;
};

} // namespace Idol
