// What detection cannot read from a reduced language-model fixture: the
// expert counts of the fixture writer's "llada2_moe" and "bailing_moe"
// records (8 experts in 4 groups, 2 of them kept, 2 experts per token),
// given through the configuration seam because the presets fix 256.
#pragma once

#include "halden_fixtures.h"

#include "model/te/llm_config.h"

namespace dv_test {

inline void reduced_group_experts(LLM::LLMConfig & c, const dv_fixture::LLMFixture & f) {
    c.num_experts           = f.num_experts;
    c.num_experts_per_tok   = 2;
    c.num_expert_groups     = 4;
    c.topk_expert_groups    = 2;
    c.moe_intermediate_size = f.moe_intermediate_size;
    c.num_shared_experts    = f.num_shared_experts;
    c.first_dense_layers    = f.first_dense_layers;
}

} // namespace dv_test
