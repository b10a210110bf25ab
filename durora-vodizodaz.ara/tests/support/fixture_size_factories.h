// The model builders' registry of this build with two runners built at the
// fixture writer's sizes: the WAN transformer over WanVideoFixture and the
// UNet's motion modules over MotionModuleFixture. Their published widths
// go with the block counts and level widths of the released models, which
// no tiny set has; everything else a load builds is the build's own.
//
// The seam: a test program hands the registry to new_dv_ctx_with_factories
// (or to the engine's model_factories), and the rest of the road is the
// library's: detection, the other runners, generate_video, the sampling and
// the autoencoders.
#pragma once

#include <memory>

#include "halden_fixtures.h"
#include "model/diffusion/unet/unet.h"
#include "model/diffusion/wan/wan_runner.h"
#include "pipeline/model_builders.h"

namespace dv_test {

inline const dv::model_builders::Factories & fixture_size_factories() {
    static const dv::model_builders::Factories registry = [] {
        using dv::model_builders::FactoryCall;
        dv::model_builders::Factories f      = dv::model_builders::default_factories();
        f.diffusion_models["WAN::WanRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
            // block count and conditioning kind as detected, the widths the record's
            const dv_fixture::WanVideoFixture r;
            WAN::WanConfig w = WAN::WanConfig::detect_from_weights(*c.context.tensors, c.spec.prefix);
            w.dim            = r.dim;
            w.num_heads      = r.heads;
            w.ffn_dim        = r.ffn_dim;
            w.text_dim       = r.text_dim;
            w.freq_dim       = int32_t(r.freq_dim);
            w.in_dim         = r.in_dim;
            w.out_dim        = r.out_dim;
            // the name the road and the builders switch on: a text-to-video model
            return std::make_shared<WAN::WanRunner>(c.backend, *c.context.tensors, c.spec.prefix, w, "Wan2.1-T2V-1.3B",
                                                    c.context.residency);
        };
        f.diffusion_models["UNetModelRunner"] = [](const FactoryCall & c) -> std::shared_ptr<DiffusionModelRunner> {
            const dv_fixture::MotionModuleFixture r;
            AnimateDiff::MotionModuleConfig       m;
            m.down_block_channels      = r.down_channels;
            m.up_block_channels        = r.up_channels;
            m.down_layers_per_block    = r.down_layers;
            m.up_layers_per_block      = r.up_layers;
            m.num_heads                = r.heads;
            m.position_encoding_length = r.positions;
            m.mid_block_channels       = r.down_channels.back();
            return std::make_shared<UNetModelRunner>(c.backend, *c.context.tensors, c.spec.prefix, c.spec.version,
                                                     c.context.residency, m);
        };
        return f;
    }();
    return registry;
}

}  // namespace dv_test
