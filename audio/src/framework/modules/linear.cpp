// Linear: y = x · Wᵀ (+ b). The weight enters the product in its stored type
// (float or quantised); nothing is converted, so the product's own kernels
// decide the arithmetic.
#include "framework/modules/linear.h"

#include <stdexcept>

namespace engine::modules {

namespace {
// LinearModule validates its input and weights, flattens the leading axes into rows, multiplies
// once, adds the bias if configured and restores the leading axes. Weights are passed to each
// build and not stored, so one module can serve several weight sets of the same size. The
// null-context check defined here is also used by the layout, lookup and normalisation builds.
constexpr ModulePort kLinearInputs[] = {
    {"input", false, false}, {"weight", true, false}, {"bias", true, true}};
constexpr ModuleSchema kLinearSchema{"Linear", "nn.primitive", kLinearInputs, 3, kOutputPorts, 1,
                                     "Applies an affine projection over the last logical dimension."};
}  // namespace

using namespace engine::core;

// Has to run before the first library call of a build, as those calls all receive ctx.dade.
void require_dade(const ModuleBuildContext & ctx) {
    if (ctx.dade == nullptr) {
        throw std::runtime_error("ModuleBuildContext.dade is null");
    }
}

const ModuleSchema & LinearModule::static_schema() { return kLinearSchema; }

LinearModule::LinearModule(LinearConfig config) : config_(config) {
    if (config_.in_features < 1 || config_.out_features < 1) {
        throw std::runtime_error("LinearConfig features must be positive");
    }
}

TensorValue LinearModule::build(ModuleBuildContext & ctx, const TensorValue & input,
                                const LinearWeights & weights) const {
    require_dade(ctx);
    validate_rank_between(input, 1, 4, "input");
    validate_last_dim(input, config_.in_features, "input");
    validate_shape(weights.weight, TensorShape::from_dims({config_.out_features, config_.in_features}), "weight");
    // The config decides, not the weights: a bias supplied while use_bias is false is ignored.
    if (config_.use_bias) {
        if (!weights.bias) {
            throw std::runtime_error("bias is required when LinearConfig.use_bias is true");
        }
        validate_shape(*weights.bias, TensorShape::from_dims({config_.out_features}), "bias");
    }
    const TensorValue x = ensure_backend_addressable_layout(ctx, input);
    // A rank 1 input has no leading axes and counts as one row. An input {2, 5, in_features}
    // becomes 10 rows and returns as {2, 5, out_features}.
    const int64_t rows = input.shape.rank == 1 ? 1 : input.shape.prefix_elements();
    const TensorValue flat = reshape_tensor(ctx, x, TensorShape::from_dims({rows, config_.in_features}));
    dade_tensor * product = dade_mul_mat(ctx.dade, weights.weight.tensor, flat.tensor);
    // Zero leaves the product's precision at the library's default.
    if (config_.precision != 0) {
        dade_mul_mat_set_prec(product, (dade_prec) config_.precision);
    }
    if (config_.use_lowering_hint) {
        dade_mul_mat_set_lowering(product, 2);
    }
    const TensorShape flat_out = TensorShape::from_dims({rows, config_.out_features});
    TensorValue y = wrap_tensor(product, flat_out, DADE_TYPE_F32);
    if (config_.use_bias) {
        // The bias has one value per output feature and is broadcast over all rows, which is why
        // it is added before the leading axes are restored.
        y = wrap_tensor(dade_add(ctx.dade, product, weights.bias->tensor), flat_out, DADE_TYPE_F32);
    }
    return reshape_tensor(ctx, y, input.shape.with_last_dim(config_.out_features));
}

}  // namespace engine::modules
