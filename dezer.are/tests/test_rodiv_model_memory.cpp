// Memory creation: the plan (kind, sizes, window, per-layer filter results)
// for each architecture row and the documented examples, the stage and
// NextN rules, the hot window, the inkling2 switch, the refusals with
// their messages (memories this build lacks, contradicting window
// settings), and the two kinds that are built for real.
#include "rodiv-kv-cache-dsa.h"
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv-kv-cache-msa.h"
#include "rodiv-memory-hybrid-idx.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-idx-iswa.h"
#include "rodiv-model-memory.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace test_rodiv_model_memory {

namespace {

// Nearly every test here builds a Model, changes its hparams, then asks plan_memory for the
// decision or create_memory for the real object. The constructor fills in only what those calls
// need for a plain model: two-wide heads and one KV head per layer, so caches that are really
// allocated stay small. Settings must be complete before planning, since a plan reflects the
// hparams at the time of the call.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    explicit Model(llm_arch arch = LLM_ARCH_RODIV, uint32_t n_layer_all = 8) {
        m.arch                  = arch;
        auto & hp               = m.hparams;
        hp.n_layer_all          = n_layer_all;
        hp.n_embd_head_k = hp.n_embd_head_k_swa = 2;
        hp.n_embd_head_v = hp.n_embd_head_v_swa = 2;
        for (uint32_t il = 0; il < n_layer_all; ++il) {
            hp.n_head_kv_arr[il] = 1;
        }
        m.layers.resize(n_layer_all);
    }
    // Sets the window type and the layer flags together, because create_memory refuses a model
    // that has one without the other. Flags are only added, never cleared, so a second call would
    // extend the set of window layers.
    void swa(std::initializer_list<uint32_t> layers, uint32_t n_swa = 64) {
        m.hparams.swa_type = RODIV_SWA_TYPE_STANDARD;
        m.hparams.n_swa    = n_swa;
        for (uint32_t il : layers) {
            m.hparams.swa_layers[il] = 1;
        }
    }
};

// The default context of 4096 suits tests that only plan. Tests that allocate a cache for the
// whole context pass 256 or 512 instead, and the hot-window test builds with 4096 because its
// cache shrinks to 1024 cells.
rodiv_cparams cparams(uint32_t n_ctx_seq = 4096) {
    rodiv_cparams cp;
    cp.n_ctx_seq = n_ctx_seq;
    cp.n_seq_max = 1;
    cp.n_ubatch  = 8;
    cp.offload_kqv = false;
    return cp;
}

// Turns a layer filter into the list of layers it accepts among 0 to n-1, so that a whole plan can
// be compared at once. An empty callback counts as accepting every layer, which means a plan may
// leave the filter unset or supply one that is always true and give the same list.
std::vector<int32_t> passing(const rodiv_kv_cache::layer_filter_cb & f, uint32_t n) {
    std::vector<int32_t> r;
    for (int32_t il = 0; il < (int32_t) n; ++il) {
        if (!f || f(il)) {
            r.push_back(il);
        }
    }
    return r;
}

// The end is exclusive, matching the stage ranges: range(8, 10) gives 8 and 9. When a is not below
// b the result is empty.
std::vector<int32_t> range(int32_t a, int32_t b) {
    std::vector<int32_t> r;
    for (int32_t i = a; i < b; ++i) {
        r.push_back(i);
    }
    return r;
}

TEST(ModelMemory, ArchitecturesWithoutMemory) {
    for (llm_arch a : { LLM_ARCH_BERT, LLM_ARCH_MODERN_BERT, LLM_ARCH_NOMIC_BERT, LLM_ARCH_NOMIC_BERT_MOE,
                        LLM_ARCH_NEO_BERT, LLM_ARCH_JINA_BERT_V2, LLM_ARCH_JINA_BERT_V3, LLM_ARCH_EUROBERT,
                        LLM_ARCH_VUDO, LLM_ARCH_GEMMA_EMBEDDING, LLM_ARCH_GEMMA_EMBEDDING2, LLM_ARCH_WAVTOKENIZER_DEC,
                        LLM_ARCH_DREAM, LLM_ARCH_LLADA, LLM_ARCH_LLADA_MOE, LLM_ARCH_RND1, LLM_ARCH_KOKORO,
                        LLM_ARCH_TINY_VOCA }) {
        Model md(a);
        // Both entry points are checked: the plan says there is no memory, and create_memory then
        // returns null rather than throwing. Callers must therefore treat a null memory as a valid
        // outcome for these architectures.
        EXPECT_EQ(md.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_NONE) << llm_arch_name(a);
        EXPECT_EQ(md.m.create_memory({}, cparams()), nullptr);
    }
    // For this architecture the answer depends on the attention mode and not on the architecture
    // alone: without causal attention there is nothing to cache.
    Model lfm3(LLM_ARCH_LFM3);
    lfm3.m.hparams.causal_attn = false;
    EXPECT_EQ(lfm3.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_NONE);

    Model lfm2(LLM_ARCH_LFM2);
    lfm2.m.hparams.causal_attn       = false;
    lfm2.m.hparams.n_decision_layers = 2;
    EXPECT_EQ(lfm2.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_NONE);
    // n_decision_layers is still 2 here, so the decision layers do not remove the memory by
    // themselves. Restoring causal attention is enough to bring the hybrid memory back.
    lfm2.m.hparams.causal_attn = true;
    EXPECT_EQ(lfm2.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_HYBRID);
}

TEST(ModelMemory, HotWindow) {
    struct Case {
        const char * name;
        int32_t      window;
        uint32_t     n_ctx_seq;
        bool         hot;
        uint32_t     kv_size;
    } cases[] = {
        { "1000 of 4096", 1000, 4096, true, 1024 },
        { "not below the context", 4096, 4096, false, 4096 },
        { "off", 0, 4096, false, 4096 },
        { "999 of 1000: more cells than the context", 999, 1000, true, 1024 },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md;
        auto  cp      = cparams(c.n_ctx_seq);
        cp.kv_hot_window = c.window;
        // The capture has to exist before plan_memory runs, because the announcement is logged
        // while planning and not only when the cache is built.
        rodiv_test::RodivLogCapture log;
        const auto plan = md.m.plan_memory({}, cp);
        EXPECT_EQ(plan.kind, RODIV_MEMORY_KIND_KV);
        EXPECT_EQ(plan.kv_size, c.kv_size);
        EXPECT_EQ(plan.hot_window, c.hot);
        EXPECT_EQ(plan.swa_type, c.hot ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE);
        // The window length in the plan is the rounded cell count, not the requested value: asking
        // for 1000 gives both kv_size and n_swa of 1024. Without a hot window the plain model
        // keeps a window length of zero.
        EXPECT_EQ(plan.n_swa, c.hot ? c.kv_size : 0u);
        bool logged = false;
        for (const auto & l : log.lines) {
            // A find result of 0 means the text begins with this prefix, so a line that merely
            // contains it further on does not count.
            logged = logged || l.second.find("create_memory: [Zorv] sliding-window KV hot_window=") == 0;
        }
        EXPECT_EQ(logged, c.hot);
    }
    // the documented line, and a real cache of 1024 cells
    Model md;
    auto  cp = cparams();
    cp.kv_hot_window = 1000;
    rodiv_test::RodivLogCapture log;
    // create_memory hands over a raw pointer that the caller owns. The pointers obtained below by
    // dynamic_cast only borrow from it and are valid as long as the unique_ptr lives.
    std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cp));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO,
                             "create_memory: [Zorv] sliding-window KV hot_window=1000 physical_kv=1024 logical_n_ctx_seq=4096\n"));
    auto * kv = dynamic_cast<rodiv_kv_cache *>(mem.get());
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->get_size(), 1024u);
    EXPECT_EQ(kv->get_n_swa(), 1024u);

    // a model with window layers gets one standard cache instead of its pair
    Model g(LLM_ARCH_GEMMA3);
    g.swa({ 0, 1, 2 });
    EXPECT_EQ(g.m.plan_memory({}, cp).kind, RODIV_MEMORY_KIND_KV);
    EXPECT_EQ(g.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_KV_ISWA);

    // rows of their own ignore it
    Model ds(LLM_ARCH_DEEPSEEK32);
    // The same cp with a hot window of 1000 is used again, yet this row keeps its own kind and all
    // 4096 cells.
    const auto p = ds.m.plan_memory({}, cp);
    EXPECT_EQ(p.kind, RODIV_MEMORY_KIND_DSA);
    EXPECT_EQ(p.kv_size, 4096u);
}

// Checks how a stage range becomes a layer filter on 32 layers. An end of 0 means up to the last
// layer, so { 10, 0 } keeps 10 to 31. A negative start counts as 0, so { -3, 12 } keeps 0 to 11.
TEST(ModelMemory, StageTest) {
    struct Case {
        int32_t              s, e;
        std::vector<int32_t> want;
    } cases[] = {
        { 0, 0, range(0, 32) },
        { 10, 0, range(10, 32) },
        { 0, 20, range(0, 20) },
        { -3, 12, range(0, 12) },
    };
    for (const auto & c : cases) {
        Model md(LLM_ARCH_RODIV, 32);
        auto  cp = cparams();
        cp.stage_layer_range = { c.s, c.e };
        EXPECT_EQ(passing(md.m.plan_memory({}, cp).filter, 32), c.want) << c.s << " " << c.e;
    }
}

// One model serves two contexts that split its 49 layers. The default context gets layers 0 to 47
// as a hybrid memory, and the MTP context gets only layer 48 in a plain KV cache.
TEST(ModelMemory, Qwen35NextnLayer) {
    Model md(LLM_ARCH_QWEN35, 49);
    md.m.hparams.n_layer_nextn = 1;
    // Every fourth layer (3, 7, up to 47) is left as attention and the rest are recurrent. The
    // loop stops before layer 48, so the NextN layer is not marked recurrent and must be kept out
    // of the attention side by the NextN rule.
    for (uint32_t il = 0; il < 48; ++il) {
        md.m.hparams.recurrent_layer_arr[il] = il % 4 != 3;
    }
    const auto plan = md.m.plan_memory({}, cparams());
    EXPECT_EQ(plan.kind, RODIV_MEMORY_KIND_HYBRID);
    EXPECT_FALSE(plan.filter(48));
    EXPECT_FALSE(plan.filter_recr(48));
    EXPECT_TRUE(plan.filter(3));
    EXPECT_TRUE(plan.filter_recr(0));
    // The plan above did not need these state sizes. They are set before create_memory so that the
    // recurrent tensors have a size when they are really allocated.
    md.m.hparams.ssm_d_conv  = 2;
    md.m.hparams.ssm_d_inner = 2;
    md.m.hparams.ssm_d_state = 2;
    {
        std::unique_ptr<rodiv_memory_i> hyb(md.m.create_memory({}, cparams(256)));
        auto * h = dynamic_cast<rodiv_memory_hybrid *>(hyb.get());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->get_mem_attn()->get_layer_ids(), (std::vector<int32_t>{ 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47 }));
        EXPECT_NE(h->get_mem_recr()->r_l[0], nullptr);
        EXPECT_EQ(h->get_mem_recr()->r_l[3], nullptr);
        // The per-layer table ends before the NextN layer, at 48 entries rather than 49. Within it
        // a layer without recurrent state has a null entry, as layer 3 shows, so check an entry
        // before using it.
        EXPECT_EQ(h->get_mem_recr()->r_l.size(), 48u);
    }

    rodiv_memory_params mtp;
    mtp.ctx_type = RODIV_CONTEXT_TYPE_MTP;
    const auto p2 = md.m.plan_memory(mtp, cparams());
    EXPECT_EQ(p2.kind, RODIV_MEMORY_KIND_KV);
    EXPECT_EQ(passing(p2.filter, 49), std::vector<int32_t>{ 48 });
    std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory(mtp, cparams(256)));
    auto * kv = dynamic_cast<rodiv_kv_cache *>(mem.get());
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv->get_layer_ids(), std::vector<int32_t>{ 48 });
}

// With 10 layers of which 2 are NextN layers, the default context keeps 0 to 7 and the MTP context
// keeps 8 and 9. No layer belongs to both.
TEST(ModelMemory, NextnRulesOfTheGeneralPath) {
    Model md(LLM_ARCH_RODIV, 10);
    md.m.hparams.n_layer_nextn = 2;
    EXPECT_EQ(passing(md.m.plan_memory({}, cparams()).filter, 10), range(0, 8));
    rodiv_memory_params mtp;
    mtp.ctx_type = RODIV_CONTEXT_TYPE_MTP;
    EXPECT_EQ(passing(md.m.plan_memory(mtp, cparams()).filter, 10), range(8, 10));
    md.m.hparams.nope_layer = 3;  // the rule does not apply
    EXPECT_EQ(passing(md.m.plan_memory({}, cparams()).filter, 10), range(0, 10));
}

TEST(ModelMemory, Glm5NextMtp) {
    Model md(LLM_ARCH_GLM5_NEXT, 8);
    rodiv_memory_params mtp;
    mtp.ctx_type = RODIV_CONTEXT_TYPE_MTP;
    // The refusal comes from plan_memory itself, before anything is allocated.
    EXPECT_EQ(rodiv_test::thrown_text([&] { md.m.plan_memory(mtp, cparams()); }),
              "GLM5-Next MTP requires the NextN block; convert the model with its MTP block kept");
    md.m.hparams.n_layer_nextn = 1;
    const auto p = md.m.plan_memory(mtp, cparams());
    // The kind stays hybrid although no layer passes the recurrent filter: only the NextN layer 7
    // remains, and it needs attention cells alone.
    EXPECT_EQ(p.kind, RODIV_MEMORY_KIND_HYBRID_IDX);
    EXPECT_TRUE(passing(p.filter_recr, 8).empty());
    EXPECT_EQ(passing(p.filter, 8), std::vector<int32_t>{ 7 });

    Model hy(LLM_ARCH_HY_V4_FLASH, 8);
    hy.swa({ 1 });
    EXPECT_EQ(rodiv_test::thrown_text([&] { hy.m.plan_memory(mtp, cparams()); }),
              "hy_v4_flash MTP requires the draft block; convert the model with its MTP block kept");
}

TEST(ModelMemory, AssistantSharesTheTargetsLastLayers) {
    Model md(LLM_ARCH_GEMMA4_ASSISTANT, 4);
    md.swa({ 0, 2 });
    // The target has 48 layers. A layer without a window, such as 1, shares the target's last
    // layer, 47, while a window layer, such as 0, shares the one before it, 46.
    const auto share = rodiv_memory_assistant_share(md.m.hparams, 48);
    EXPECT_EQ(share(1), 47);
    EXPECT_EQ(share(0), 46);
    // without the target's context the plan refuses with a message
    EXPECT_EQ(rodiv_test::thrown_text([&] { md.m.plan_memory({}, cparams()); }),
              "create_memory: gemma4-assistant needs the context of its target model");
}

// The switch compares text and does not parse a number: "0" refuses, but "00" allows. An unset
// variable, passed as null, refuses as well.
TEST(ModelMemory, Inkling2Switch) {
    struct Case {
        const char * value;
        bool         allows;
    } cases[] = { { nullptr, false }, { "", false }, { "0", false }, { "1", true }, { "00", true } };
    for (const auto & c : cases) {
        EXPECT_EQ(zorv_inkling2_env_allows(c.value), c.allows) << (c.value ? c.value : "(unset)");
    }
    // For other architectures the requested flag passes through unchanged. For the inkling2 ones a
    // false request stays false, and a true request is granted only if the environment allows it.
    EXPECT_TRUE(zorv_inkling2_swa_full(LLM_ARCH_RODIV, true));
    EXPECT_FALSE(zorv_inkling2_swa_full(LLM_ARCH_RODIV, false));
    EXPECT_FALSE(zorv_inkling2_swa_full(LLM_ARCH_INKLING2, false));
    // The expected value is read from the environment of the run, so the test holds whether or not
    // the variable is set.
    EXPECT_EQ(zorv_inkling2_swa_full(LLM_ARCH_INKLING2_LOOP, true),
              zorv_inkling2_env_allows(getenv("RODIV_INKLING2_SWA_FULL")));

    Model md(LLM_ARCH_INKLING2, 4);
    md.swa({ 1 });
    rodiv_memory_params mp;
    mp.swa_full = true;
    const auto p = md.m.plan_memory(mp, cparams());
    EXPECT_EQ(p.kind, RODIV_MEMORY_KIND_HYBRID_ISWA);
    // Compares with the switch's own result and not with a fixed value, which shows that the plan
    // passes the requested swa_full through the switch.
    EXPECT_EQ(p.swa_full, zorv_inkling2_swa_full(LLM_ARCH_INKLING2, true));
}

// Layers 30 and 50 lie outside the first stage, 0 to 19. Layer 30 still passes its recurrent
// filter because it is in ple_layers, while 31, which is not, is rejected. The exception belongs
// to the first stage only: the stage from 20 to 39 does not keep layer 50.
TEST(ModelMemory, FirstStageKeepsLaterConvolutionStates) {
    Model md(LLM_ARCH_QWEN35, 64);
    auto & hp = md.m.hparams;
    hp.ple_conv        = true;
    hp.ple_conv_kernel = 4;
    hp.ple_ngram_size  = 2;
    hp.dsv4_hc_mult    = 1;
    hp.n_embd          = 8;
    hp.ple_layers.set(30);
    hp.ple_layers.set(50);
    // A precondition of the checks below: if the convolution state had no size, there would be
    // nothing for the first stage to keep.
    ASSERT_NE(hp.ple_conv_state(), 0u);
    auto cp = cparams();
    cp.stage_layer_range = { 0, 20 };
    EXPECT_TRUE(md.m.plan_memory({}, cp).filter_recr(30));
    EXPECT_FALSE(md.m.plan_memory({}, cp).filter_recr(31));
    cp.stage_layer_range = { 20, 40 };
    EXPECT_FALSE(md.m.plan_memory({}, cp).filter_recr(50));
}

// Mended: contradicting window settings are refused with a message.
TEST(ModelMemory, ContradictingWindowSettingsAreRefused) {
    struct Case {
        const char * name;
        llm_arch     arch;
        bool         layers, type;
        const char * msg;
    } cases[] = {
        { "layers without a type", LLM_ARCH_RODIV, true, false,
          "create_memory: rodiv has sliding-window layers but no window type" },
        { "a type without layers", LLM_ARCH_RODIV, false, true,
          "create_memory: rodiv has a sliding-window type but no sliding-window layer" },
        { "deepseek4 without a window", LLM_ARCH_DEEPSEEK4, false, false,
          "create_memory: deepseek4 needs a sliding-window type, the model has none" },
        { "dots3note without a window", LLM_ARCH_DOTS3NOTE, false, false,
          "create_memory: dots3note needs a sliding-window type, the model has none" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Model md(c.arch);
        // The flag and the type are set separately here, because swa() always sets both and could
        // not produce a contradiction. The last two architectures are refused even with neither
        // set, since they cannot work without a window.
        md.m.hparams.swa_layers[1] = c.layers;
        md.m.hparams.swa_type      = c.type ? RODIV_SWA_TYPE_STANDARD : RODIV_SWA_TYPE_NONE;
        EXPECT_EQ(rodiv_test::thrown_text([&] { md.m.create_memory({}, cparams()); }), c.msg);
    }
}

TEST(ModelMemory, DeepSeekV4MemoryIsBuilt) {
    for (llm_arch arch : { LLM_ARCH_DEEPSEEK4, LLM_ARCH_DEEPSEEK41 }) {
        Model md(arch);
        rodiv_test::set_dsv4_hparams(md.m, arch);
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cparams(256)));
        // A dynamic_cast of a null pointer gives null, so this fails both for a missing memory and
        // for one of another kind.
        EXPECT_NE(dynamic_cast<rodiv_kv_cache_dsv4 *>(mem.get()), nullptr) << llm_arch_name(arch);
    }
}

TEST(ModelMemory, IndexerKindsAreBuilt) {
    struct Case {
        llm_arch     arch;
        bool         window;
        const char * type;
    } cases[] = {
        { LLM_ARCH_DEEPSEEK32, false, "dsa" },
        { LLM_ARCH_GLM_DSA, false, "dsa" },
        { LLM_ARCH_MISTRAL_LARGE4, false, "dsa" },
        { LLM_ARCH_HY_V4, false, "dsa" },
        { LLM_ARCH_DOTS3NOTE, true, "dsa_iswa" },
        { LLM_ARCH_MINIMAX_M3, false, "msa" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(llm_arch_name(c.arch));
        Model md(c.arch);
        if (c.window) {
            md.swa({ 1 });
        }
        // The indexer settings come before create_memory because they can decide the kind:
        // LLM_ARCH_HY_V4, for one, gets a plain KV cache while indexer_top_k is unset.
        md.m.hparams.indexer_top_k     = 4;
        md.m.hparams.indexer_head_size = 8;
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cparams(256)));
        const std::string type = c.type;
        // Each of the three casts must succeed or fail exactly as the row says. A memory that also
        // passed as one of the other kinds would be caught, which a single positive check would
        // miss.
        EXPECT_EQ(dynamic_cast<rodiv_kv_cache_dsa *>(mem.get()) != nullptr, type == "dsa");
        EXPECT_EQ(dynamic_cast<rodiv_kv_cache_dsa_iswa *>(mem.get()) != nullptr, type == "dsa_iswa");
        EXPECT_EQ(dynamic_cast<rodiv_kv_cache_msa *>(mem.get()) != nullptr, type == "msa");
    }
}

TEST(ModelMemory, IndexPoolKindsAreBuilt) {
    {
        Model md(LLM_ARCH_HY_V4_FLASH, 4);
        md.swa({ 1 });
        md.m.hparams.indexer_head_size = 2;
        md.m.hparams.indexer_kpool     = 4;
        md.m.hparams.indexer_full_layers[2] = 1;
        // The indexer head size, pooling and full layer are already set, but without indexer_top_k
        // the result is still the ordinary window pair. Setting it to 4 below is what adds the
        // pooled key cache.
        std::unique_ptr<rodiv_memory_i> plain(md.m.create_memory({}, cparams(256)));
        EXPECT_NE(dynamic_cast<rodiv_kv_cache_iswa *>(plain.get()), nullptr);
        md.m.hparams.indexer_top_k = 4;
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cparams(256)));
        auto * m = dynamic_cast<rodiv_memory_idx_iswa *>(mem.get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->get_mem_idx()->get_cache().get_layer_ids(), (std::vector<int32_t>{ 2 }));
        // The pooled key cache has as many cells as the context. The pooling factor of 4 does not
        // reduce it to 64.
        EXPECT_EQ(m->get_mem_idx()->get_cache().get_size(), 256u);
    }
    for (llm_arch arch : { LLM_ARCH_KIMI_K31, LLM_ARCH_QWEN4EXP, LLM_ARCH_GLM5_NEXT }) {
        SCOPED_TRACE(llm_arch_name(arch));
        Model md(arch, 4);
        md.m.hparams.ssm_d_conv  = 2;
        md.m.hparams.ssm_d_inner = 2;
        md.m.hparams.ssm_d_state = 2;
        // Layer 0 is the only recurrent one, which leaves 1, 2 and 3 for attention. Layer 3 is the
        // only full indexer layer, so the two rules for choosing pooled layers give different
        // lists.
        md.m.hparams.recurrent_layer_arr[0] = 1;
        md.m.hparams.indexer_head_size      = 2;
        md.m.hparams.indexer_kpool          = 4;
        md.m.hparams.indexer_full_layers[3] = 1;
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cparams(256)));
        auto * m = dynamic_cast<rodiv_memory_hybrid_idx *>(mem.get());
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->get_mem_idx(), nullptr);
        // qwen4exp keeps pooled keys on every attention layer, the others on full indexer layers
        EXPECT_EQ(m->get_mem_idx()->get_cache().get_layer_ids(),
                  arch == LLM_ARCH_QWEN4EXP ? (std::vector<int32_t>{ 1, 2, 3 }) : (std::vector<int32_t>{ 3 }));
        EXPECT_FALSE(m->get_mem_recr()->is_empty());
    }
    // qwen4exp without an indexer: the hybrid form without a pooled key cache
    Model md(LLM_ARCH_QWEN4EXP, 4);
    md.m.hparams.ssm_d_conv = md.m.hparams.ssm_d_inner = md.m.hparams.ssm_d_state = 2;
    md.m.hparams.recurrent_layer_arr[0] = 1;
    std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cparams(256)));
    auto * m = dynamic_cast<rodiv_memory_hybrid_idx *>(mem.get());
    ASSERT_NE(m, nullptr);
    // The pooled key cache is optional in this memory type, so code that uses get_mem_idx must
    // handle null.
    EXPECT_EQ(m->get_mem_idx(), nullptr);
}

TEST(ModelMemory, RecurrentAndHybridKindsAreBuilt) {
    // Marks the even layers as recurrent. In a four-layer model that is 0 and 2, leaving 1 and 3
    // for attention wherever the architecture honours the split.
    auto recurrent = [](Model & md) {
        md.m.hparams.ssm_d_conv  = 2;
        md.m.hparams.ssm_d_inner = 2;
        md.m.hparams.ssm_d_state = 2;
        for (uint32_t il = 0; il < md.m.hparams.n_layer_all; il += 2) {
            md.m.hparams.recurrent_layer_arr[il] = 1;
        }
    };
    auto cp      = cparams(256);
    cp.n_seq_max = 3;
    cp.n_rs_seq  = 2;
    {
        // Although only layers 0 and 2 are marked, this purely recurrent architecture ignores the
        // marks and gives all four layers a state.
        Model md(LLM_ARCH_MAMBA, 4);
        recurrent(md);
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cp));
        auto * r = dynamic_cast<rodiv_memory_recurrent *>(mem.get());
        ASSERT_NE(r, nullptr);
        // Recurrent memory is sized by the number of sequences, 3, and not by the context of 256
        // cells.
        EXPECT_EQ(r->size, 3u);
        EXPECT_EQ(r->n_seq_max, 3u);
        EXPECT_EQ(r->n_rs_seq, 2u);
        // no filter: every layer keeps state, in f32
        for (uint32_t il = 0; il < 4; ++il) {
            ASSERT_NE(r->s_l[il], nullptr);
            EXPECT_EQ(r->s_l[il]->type, DADE_TYPE_F32);
            EXPECT_EQ(r->s_l[il]->ne[1], 9);  // 3 cells x 3 blocks
        }
    }
    {
        Model md(LLM_ARCH_JAMBA, 4);
        recurrent(md);
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cp));
        auto * h = dynamic_cast<rodiv_memory_hybrid *>(mem.get());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->get_mem_attn()->get_layer_ids(), (std::vector<int32_t>{ 1, 3 }));
        EXPECT_EQ(h->get_mem_attn()->get_size(), 256u);
        EXPECT_NE(h->get_mem_recr()->r_l[2], nullptr);
        EXPECT_EQ(h->get_mem_recr()->r_l[1], nullptr);
        // The two halves have different sizes: 256 attention cells for the context, but 3
        // recurrent cells for the three sequences.
        EXPECT_EQ(h->get_mem_recr()->size, 3u);
    }
    {
        Model md(LLM_ARCH_INKLING2, 4);
        recurrent(md);
        // The window layer is 1, which is not marked recurrent. It appears in the window cache and
        // must have a state as well, and the even layers must have attention cells despite their
        // marks.
        md.swa({ 1 }, 16);
        std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory({}, cp));
        auto * h = dynamic_cast<rodiv_memory_hybrid_iswa *>(mem.get());
        ASSERT_NE(h, nullptr);
        // inkling2 keeps attention and state on every layer
        EXPECT_EQ(h->get_mem_attn()->get_swa()->get_layer_ids(), std::vector<int32_t>{ 1 });
        EXPECT_EQ(h->get_mem_attn()->get_base()->get_layer_ids(), (std::vector<int32_t>{ 0, 2, 3 }));
        EXPECT_NE(h->get_mem_recr()->r_l[1], nullptr);
    }
}

TEST(ModelMemory, WindowPairIsBuilt) {
    Model md(LLM_ARCH_GEMMA3, 4);
    md.swa({ 0, 1, 2 }, 16);
    rodiv_memory_params mp;
    // A context of 512 keeps the two sizes apart: the full cache takes all 512 cells, while the
    // window of 16 needs only 256. With a context of 256 the test could not tell them apart.
    std::unique_ptr<rodiv_memory_i> mem(md.m.create_memory(mp, cparams(512)));
    auto * pair = dynamic_cast<rodiv_kv_cache_iswa *>(mem.get());
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->get_base()->get_layer_ids(), std::vector<int32_t>{ 3 });
    EXPECT_EQ(pair->get_swa()->get_layer_ids(), (std::vector<int32_t>{ 0, 1, 2 }));
    EXPECT_EQ(pair->get_base()->get_size(), 512u);
    EXPECT_EQ(pair->get_swa()->get_size(), 256u);
    // flash attention off: V stored transposed
    EXPECT_TRUE(pair->get_base()->get_v_trans());
}

TEST(ModelMemory, OtherRows) {
    Model ml(LLM_ARCH_MISTRAL_LARGE4, 4);
    ml.m.hparams.kv_source_arr[2] = 1;
    const auto p = ml.m.plan_memory({}, cparams());
    EXPECT_EQ(p.kind, RODIV_MEMORY_KIND_DSA);
    // The callback is asserted first because calling an empty one would throw. Layer 0 takes its
    // cells from no other layer, which the callback reports as -1.
    ASSERT_TRUE(p.reuse);
    EXPECT_EQ(p.reuse(0), -1);

    Model hy(LLM_ARCH_HY_V4, 4);
    EXPECT_EQ(hy.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_KV);
    // The top-k value alone moves this architecture from a plain KV cache to the indexer kind.
    hy.m.hparams.indexer_top_k = 8;
    EXPECT_EQ(hy.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_DSA);

    Model df(LLM_ARCH_DFLASH, 4);
    EXPECT_EQ(df.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_KV);
    df.m.hparams.n_lora_kv = 16;
    df.swa({ 1 });
    EXPECT_EQ(df.m.plan_memory({}, cparams()).kind, RODIV_MEMORY_KIND_KV_ISWA);

    Model ds4(LLM_ARCH_DEEPSEEK41, 4);
    ds4.swa({ 1 });
    rodiv_memory_params mtp;
    mtp.ctx_type = RODIV_CONTEXT_TYPE_MTP;
    // In an MTP context this architecture gets an ordinary window pair, not the dedicated cache
    // that create_memory builds for it in the default context.
    EXPECT_EQ(ds4.m.plan_memory(mtp, cparams()).kind, RODIV_MEMORY_KIND_KV_ISWA);
}

}  // namespace

}  // namespace test_rodiv_model_memory
