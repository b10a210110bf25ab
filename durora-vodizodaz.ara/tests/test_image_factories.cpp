// Every image version of the builders' table names a transformer and a
// conditioner whose factories this build has: no image family answers
// "model family '<class>' is not available in this build" any more. The
// video families (WAN, LingBot, Hunyuan, LTX audio-video, MiniMax-H3) run
// as stages or through the engine's pass and are not listed here.
#include <gtest/gtest.h>

#include "pipeline/image_api.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_version.h"

#include <set>
#include <string>

namespace test_image_factories {

TEST(ImageFactories, EveryImageVersionsRunnersAreBuilt) {
    const std::set<ModelVersion> video = { VERSION_WAN2,          VERSION_WAN2_2_I2V,    VERSION_WAN2_2_TI2V,
                                           VERSION_WAN2_2_S2V,    VERSION_LINGBOT_VIDEO, VERSION_HUNYUAN_VIDEO,
                                           VERSION_LTXAV,         VERSION_MINIMAX_H3 };
    const dv::model_builders::Factories & table = dv::model_builders::default_factories();
    dv_ctx_params_t                       params;
    dv_ctx_params_init(&params);
    const TensorStorageMap names;
    int                    listed = 0;
    for (int i = 0; i < VERSION_COUNT; ++i) {
        const ModelVersion v = ModelVersion(i);
        if (video.count(v) > 0) {
            continue;
        }
        SCOPED_TRACE(model_version_to_str[i]);
        dv::model_builders::Context c;
        c.config                  = &params;
        c.version                 = v;
        c.tensors                 = &names;
        const auto [cond, dit]    = dv::model_builders::core_runner_specs(c);
        EXPECT_EQ(table.diffusion_models.count(dit.cls), 1u) << dv::model_builders::unavailable_family_message(dit.cls);
        EXPECT_EQ(table.conditioners.count(cond.cls), 1u) << dv::model_builders::unavailable_family_message(cond.cls);
        ++listed;
    }
    // the families of this issue among them
    EXPECT_EQ(table.diffusion_models.count("Riri::RiriRunner"), 1u);
    EXPECT_EQ(table.diffusion_models.count("MOSSImage::MOSSImageRunner"), 1u);
    EXPECT_EQ(listed, VERSION_COUNT - int(video.size()));
}

} // namespace test_image_factories
