// Warm-up passes, the placement figures and the second-context probe over
// the tiny model: the bounds a pass must keep (checked before anything is
// evaluated), the budget, the session rule, and that every outcome leaves
// no session active.
#include "dudavo.h"
#include "rodiv-context.h"
#include "rodiv.h"
#include "stage_context.h"
#include "stage_internal.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_stage_warmup {

namespace {

std::string err() {
    return dudavo_get_error();
}

struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

class StageWarmup : public ::testing::Test {
  protected:
    void SetUp() override {
        static const std::string p = [] {
            const std::string          path = ::testing::TempDir() + "stage_warmup_tiny.gguf";
            gguf_test_files::TinyModel m;
            m.n_layer = 2;
            EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
            return path;
        }();
        path_                = p;
        dudavo_params params{};
        params.model_path      = path_.c_str();
        params.is_first_stage  = 1;
        params.is_last_stage   = 1;
        params.n_ctx           = 128;
        params.n_gpu_layers    = -1;
        params.flash_attn_type = -1;
        params.type_k = params.type_v = -1;
        st.s                   = dudavo_create(&params);
        ASSERT_NE(st.s, nullptr) << err();
    }

    bool any_active() const {
        for (const auto & seat : st.s->seats) {
            if (seat.active) {
                return true;
            }
        }
        return false;
    }

    std::string path_;
    Stage       st;
};

TEST_F(StageWarmup, PassesAndTheirBounds) {
    const int32_t n_batch = (int32_t) rodiv_n_batch(st.s->ctx);
    ASSERT_EQ(n_batch, 128);
    int32_t one[1] = { n_batch };
    int32_t ms[2]  = { 7, 7 };
    EXPECT_EQ(dudavo_warmup(st.s, one, nullptr, 1, -1, ms), DUDAVO_OK) << err();
    EXPECT_GE(ms[0], 0);
    EXPECT_FALSE(any_active());
    EXPECT_EQ(dudavo_seat_tokens(st.s), 0);

    one[0] = n_batch + 1;
    EXPECT_EQ(dudavo_warmup(st.s, one, nullptr, 1, -1, ms), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: batch size 129 is outside [1, 128]");
    EXPECT_EQ(ms[0], -1);
    EXPECT_FALSE(any_active());

    // One position more than the context holds: refused before evaluating.
    int32_t two[2] = { 100, 29 };
    EXPECT_EQ(dudavo_warmup(st.s, two, nullptr, 2, -1, ms), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: the passes need 129 positions and the context holds 128");
    EXPECT_EQ(ms[0], -1);
    EXPECT_EQ(ms[1], -1);

    // A budget of 0 runs nothing and succeeds.
    two[1] = 28;
    EXPECT_EQ(dudavo_warmup(st.s, two, nullptr, 2, 0, ms), DUDAVO_OK);
    EXPECT_EQ(ms[0], -1);
    EXPECT_EQ(ms[1], -1);

    // Kept rows and several passes following each other.
    int32_t keep[2] = { 1, -1 };
    EXPECT_EQ(dudavo_warmup(st.s, two, keep, 2, -1, ms), DUDAVO_OK) << err();
    EXPECT_GE(ms[0], 0);
    EXPECT_GE(ms[1], 0);
    EXPECT_FALSE(any_active());

    // A pass that fails after the generation began: the clean-up still
    // leaves no session and an empty seat.
    int32_t bad_keep[2] = { -1, 0 };
    EXPECT_EQ(dudavo_warmup(st.s, two, bad_keep, 2, -1, ms), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: set_next_logits_to_keep: n_keep must be >= 1, or -1 for every row");
    EXPECT_GE(ms[0], 0);
    EXPECT_EQ(ms[1], -1);
    EXPECT_FALSE(any_active());
    EXPECT_EQ(dudavo_seat_tokens(st.s), 0);
    EXPECT_EQ(st.s->next_logits_to_keep, -1);

    EXPECT_EQ(dudavo_warmup(st.s, nullptr, nullptr, 1, -1, ms), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: at least one batch size is required");
    EXPECT_EQ(dudavo_warmup(nullptr, two, nullptr, 1, -1, ms), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: invalid ctx");
}

TEST_F(StageWarmup, ActiveSeatRefuses) {
    ASSERT_EQ(dudavo_begin_generation(st.s, 5, 1), DUDAVO_OK);
    int32_t ids[3] = { 1, 2, 3 };
    std::vector<float> out(3 * 32 * 4);
    ASSERT_EQ(dudavo_eval_tokens(st.s, ids, 3, nullptr, 1, out.data(), (int32_t) out.size()), DUDAVO_OK) << err();
    int32_t one[1] = { 4 };
    EXPECT_EQ(dudavo_warmup(st.s, one, nullptr, 1, -1, nullptr), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "warmup: a session is active; warm up before begin_generation");
    EXPECT_TRUE(st.s->seats[0].active);
    EXPECT_EQ(dudavo_seat_tokens(st.s), 3);
}

TEST_F(StageWarmup, PlacementFiguresAndProbe) {
    // Everything runs on the CPU here: both graphs count their nodes, the
    // token-table gather is counted apart, and the list is bounded.
    EXPECT_GT(st.s->cpu_nodes_prefill, 0);
    EXPECT_GT(st.s->cpu_nodes_decode, 0);
    EXPECT_GE(st.s->first_cpu_op, 0);
    EXPECT_GE(st.s->cpu_embedding_gathers, 1);
    EXPECT_EQ(std::string(dudavo_cpu_ops(st.s)).find("GET_ROWS(inp_embd)"), std::string::npos);
    EXPECT_FALSE(st.s->cpu_ops.empty());
    EXPECT_LE(st.s->cpu_ops.size(), 1023u + 200u);

    EXPECT_EQ(dudavo_probe_second_context(st.s), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "probe_second_context: model is not windowed");
    EXPECT_EQ(dudavo_probe_second_context(nullptr), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "probe_second_context: stage not loaded");
}

// Creation counts the prefill graph the context reserved last, split
// again, instead of building it anew: the figures equal those of graphs
// built for the count, before and after an evaluation ran on the
// scheduler, and a held graph of other dimensions, or one a changed
// setting voids, is not used.
TEST_F(StageWarmup, PlacementFromTheReservedGraph) {
    dudavo_params params{};
    params.model_path      = path_.c_str();
    params.is_first_stage  = 1;
    params.is_last_stage   = 1;
    params.n_ctx           = 1024; // above the micro-batch: the context's last graph is the prefill one
    params.n_gpu_layers    = -1;
    params.flash_attn_type = -1;
    params.type_k = params.type_v = -1;
    Stage wide;
    wide.s = dudavo_create(&params);
    ASSERT_NE(wide.s, nullptr) << err();
    rodiv_context * ctx = wide.s->ctx;
    const uint32_t  ub  = ctx->n_ubatch();
    ASSERT_EQ(ub, 512u);
    const int         prefill = wide.s->cpu_nodes_prefill, decode = wide.s->cpu_nodes_decode;
    const int         gathers = wide.s->cpu_embedding_gathers, first = wide.s->first_cpu_op;
    const std::string ops     = wide.s->cpu_ops;
    EXPECT_GT(prefill, 0);
    EXPECT_GE(gathers, 1);
    // the pass built the decode graph last
    EXPECT_EQ(ctx->resplit_reserved_graph(ub, 1, ub), nullptr);
    EXPECT_NE(ctx->resplit_reserved_graph(1, 1, 1), nullptr);

    auto recount = [&](bool built) {
        if (built) {
            ctx->forget_reserved_graph();
        } else {
            // the context's own reservation again: its last graph is the
            // prefill graph of the pass's dimensions, as creation met it
            ctx->sched_need_reserve = true;
            ctx->sched_reserve();
            ASSERT_NE(ctx->resplit_reserved_graph(ub, 1, ub), nullptr);
            EXPECT_EQ(ctx->resplit_reserved_graph(ub, 1, ub - 1), nullptr);
            EXPECT_EQ(ctx->resplit_reserved_graph(ub, 2, ub), nullptr);
            ctx->sched_reserve(); // nothing pending: nothing rebuilt
        }
        wide.s->cpu_ops.clear();
        wide.s->first_cpu_op = -1;
        measure_placement(wide.s);
        EXPECT_EQ(wide.s->cpu_nodes_prefill, prefill) << built;
        EXPECT_EQ(wide.s->cpu_nodes_decode, decode) << built;
        EXPECT_EQ(wide.s->cpu_embedding_gathers, gathers) << built;
        EXPECT_EQ(wide.s->first_cpu_op, first) << built;
        EXPECT_EQ(wide.s->cpu_ops, ops) << built;
    };
    recount(true);
    recount(false);

    ASSERT_EQ(dudavo_begin_generation(wide.s, 1, 1), DUDAVO_OK);
    const int32_t      id = 1;
    std::vector<float> out((size_t) dudavo_vocab_size(wide.s));
    ASSERT_EQ(dudavo_eval_tokens(wide.s, &id, 1, nullptr, 1, out.data(), (int32_t) out.size()), DUDAVO_OK) << err();
    recount(false);
    // and the scheduler still evaluates after the count
    const int32_t next = 1;
    ASSERT_EQ(dudavo_eval_tokens(wide.s, &id, 1, &next, 1, out.data(), (int32_t) out.size()), DUDAVO_OK) << err();

    ctx->sched_need_reserve = true;
    EXPECT_EQ(ctx->resplit_reserved_graph(1, 1, 1), nullptr);
}

} // namespace

} // namespace test_stage_warmup
