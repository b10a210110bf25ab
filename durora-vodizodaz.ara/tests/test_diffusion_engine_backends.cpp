// The engine's backend layer on the mock "MTL" registry (MTL0, MTL1) and the
// CPU: configuring the backend manager, the lookups and their one error
// line, the split questions on one and two devices, flash attention and
// direct convolution per module (forced, legacy flags, probed through
// counting fake probes with one probe per device and initialisation, the
// disagreement line on every call), the SageAttention switch, the LoRA
// apply decision and the random generator per type.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "fake_engine_runners.h"
#include "recording_residency.h"
#include "tensor_catalogue.h"
#include "runner_test_util.h"

#include "core/dade_extend_backend.h"
#include "model_manager.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace test_diffusion_engine_backends {

// The dynamic type of the object a pointer holds, read through a reference
// so that the pointer expression is evaluated outside typeid.
template <typename P> const std::type_info & held_type(const P & p) {
    // p must not be null, because it is dereferenced here without a check. typeid gives the most
    // derived type only for a class with virtual functions; for any other class it would give the
    // declared type.
    const auto & object = *p;
    return typeid(object);
}

using dv_test::LogCapture;

std::string device_of(dade_backend * backend) {
    dade_backend_dev_t dev = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    return dev != nullptr ? dade_backend_dev_name(dev) : "<none>";
}

// An engine with a configuration copied from p and the three backend texts,
// its backend manager initialised; probes count their calls per device and
// answer from a table (a device not in the table answers yes).
struct EngineRig {
    // The probes installed in the constructor capture this, so a rig has to stay at one address.
    // The unique_ptr member rules out copying, and the declared destructor keeps the compiler from
    // generating a move.
    std::unique_ptr<ZeziriZereduvivDADE> engine = std::make_unique<ZeziriZereduvivDADE>();
    // Tests fill the two answer tables before the first question about a device, since the engine
    // caches what a probe said and a later change would go unseen.
    std::map<std::string, bool>          flash_answers;
    std::map<std::string, bool>          conv_answers;
    std::map<std::string, int>           flash_probes;  // device -> calls
    std::map<std::string, int>           conv_probes;   // "MTL0/2d" -> calls

    // The mock devices are shared by all rigs, and so are settings that tests make on them, such
    // as init_fails. Building a rig resets them, so such a setting must come after the rig is
    // constructed, and a second rig in the same scope must wait until the checks that depend on
    // the first one's settings are done.
    EngineRig() {
        fake_device::mtl();
        fake_device::reset_mtl();
        engine->flash_attention_probe = [this](dade_backend * b, int32_t) {
            const std::string d = device_of(b);
            // The count goes up before the answer is looked up, so a device missing from the
            // answer table is still counted. The first increment creates the entry at zero.
            ++flash_probes[d];
            auto it = flash_answers.find(d);
            return it == flash_answers.end() || it->second;
        };
        engine->conv_direct_probe = [this](dade_backend * b, bool three_d) {
            const std::string d = device_of(b);
            // The dimension is part of the key, so a 2d and a 3d probe of one device are counted
            // apart, while the answer below is looked up by device alone.
            ++conv_probes[d + (three_d ? "/3d" : "/2d")];
            auto it = conv_answers.find(d);
            return it == conv_answers.end() || it->second;
        };
    }
    ~EngineRig() {
        // The engine is destroyed explicitly because members outlive the destructor body; without
        // this line the mock devices would be reset while the engine still held backends on them.
        engine.reset();
        fake_device::reset_mtl();
    }

    // The result is that of init_backend alone. A mode text that does not parse is recorded as a
    // non-fatal failure and initialisation still goes on, so such a test fails even if this
    // returns true. A null mode text leaves the engine's assignment untouched, which is how the
    // legacy flags come into play.
    bool init(const dv_ctx_params_t & p, const std::string & backend, const std::string & params = "",
              const std::string & split = "") {
        // The configuration and the three texts have to be in place before init_backend is called
        // at the end.
        engine->model_config        = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
        engine->backend_spec        = backend;
        engine->params_backend_spec = params;
        engine->split_mode_spec     = split;
        std::string error;
        if (p.flash_attn_mode != nullptr &&
            !dv_parse_flash_attention_assignment(p.flash_attn_mode, &engine->flash_attention_assignment, &error)) {
            ADD_FAILURE() << error;
        }
        if (p.conv_direct_mode != nullptr &&
            !dv_parse_conv_direct_assignment(p.conv_direct_mode, &engine->conv_direct_assignment, &error)) {
            ADD_FAILURE() << error;
        }
        return engine->init_backend();
    }
    int flash_total() const {
        int n = 0;
        for (const auto & e : flash_probes) {
            n += e.second;
        }
        return n;
    }
};

// Gives the defaults by value, so a test can change single fields without affecting another test.
dv_ctx_params_t params() {
    dv_ctx_params_t p;
    dv_ctx_params_init(&p);
    return p;
}

// ---------------------------------------------------------------------------
// init_backend and lookups
// ---------------------------------------------------------------------------

TEST(EngineBackends, InitBackendReportsTheManagersReasonAndTheDiffusionLookups) {
    {
        // The three blocks have their own scope so that a rig is gone, and its device settings
        // reset, before the next begins; otherwise the failing MTL1 of the second block would
        // reach the third.
        EngineRig rig;
        LogCapture log;
        EXPECT_FALSE(rig.init(params(), "diffusion=nosuchdevice"));
        // The whole list of error lines is compared, so a second error line would fail the test as
        // well.
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ "backend config failed: backend 'nosuchdevice' was not found" });
    }
    {
        EngineRig rig;
        // Set between construction, which resets the devices, and init, which is meant to hit the
        // failure. MTL1 exists here but cannot be opened, so the message differs from that for an
        // unknown name.
        dv_test::MtlBackends::config(1).init_fails = true;
        LogCapture log;
        EXPECT_FALSE(rig.init(params(), "diffusion=MTL1"));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize diffusion backend"), 1u);
    }
    {
        EngineRig rig;
        LogCapture log;
        // The bare MTL0 is the default for modules without an entry of their own. The text encoder
        // therefore runs on MTL0 while its parameters live on the CPU, and ensure_backend_pair
        // below needs both to resolve.
        ASSERT_TRUE(rig.init(params(), "MTL0,vae=MTL1", "te=CPU"));
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
        EXPECT_EQ(device_of(rig.engine->backend_for(BACKEND_MODULE_VAE)), "MTL1");
        EXPECT_EQ(device_of(rig.engine->params_backend_for(BACKEND_MODULE_TE)), "CPU");
        EXPECT_TRUE(rig.engine->ensure_backend_pair(BACKEND_MODULE_TE));
    }
}

TEST(EngineBackends, AFailedLookupLogsOnceNamingTheModule) {
    EngineRig rig;
    ASSERT_TRUE(rig.init(params(), "MTL0,vae=MTL1"));
    // This comes after a successful init and the lookups must still fail, so the test depends on
    // init_backend not opening the vae's backend in advance.
    dv_test::MtlBackends::config(1).init_fails = true;
    LogCapture log;
    EXPECT_EQ(rig.engine->backend_for(BACKEND_MODULE_VAE), nullptr);
    EXPECT_FALSE(rig.engine->ensure_backend_pair(BACKEND_MODULE_VAE));
    // The budget of a missing backend is the one for no backend.
    rig.engine->max_vram.reset(3.0f);
    EXPECT_EQ(rig.engine->max_graph_vram_bytes_for_module(BACKEND_MODULE_VAE), uint64_t(3) << 30);
    // The three lines come from backend_for, ensure_backend_pair and the budget query above. A
    // failure is thus not remembered silently: asking again logs again.
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize vae backend"), 3u) << "one line per failed lookup";
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize vae params backend"), 0u)
        << "ensure_backend_pair stops at the runtime backend";
}

TEST(EngineBackends, VramBudgetsPerBackendInOrder) {
    EngineRig rig;
    ASSERT_TRUE(rig.init(params(), "diffusion=MTL0&MTL1"));
    ZeziriZereduvivDADE & e = *rig.engine;
    // The bare 2 is the budget in GiB for backends without an entry, and MTL1=5 overrides it for
    // that device.
    ASSERT_TRUE(e.max_vram.parse("2,MTL1=5", nullptr));
    ASSERT_TRUE(e.max_vram.canonicalize_backend_keys(nullptr));
    const std::vector<dade_backend *> backends = e.backend_manager.runtime_backends(BACKEND_MODULE_DIFFUSION);
    ASSERT_EQ(backends.size(), 2u);
    // The limits come back in the order of the list passed in: MTL0 gets the default 2 GiB and
    // MTL1 its own 5 GiB. The reversed list below must give 5 and then 2, which rules out an order
    // fixed by the manager.
    EXPECT_EQ(e.layer_split_vram_limits_for_backends(backends),
              (std::vector<uint64_t>{ uint64_t(2) << 30, uint64_t(5) << 30 }));
    EXPECT_EQ(e.layer_split_vram_limits_for_backends({ backends[1], backends[0] }),
              (std::vector<uint64_t>{ uint64_t(5) << 30, uint64_t(2) << 30 }));
    // With two backends the module's graph budget is 2 GiB, the figure for MTL0, and not the sum
    // of 7.
    EXPECT_EQ(e.max_graph_vram_bytes_for_module(BACKEND_MODULE_DIFFUSION), uint64_t(2) << 30);
}

// ---------------------------------------------------------------------------
// Split questions
// ---------------------------------------------------------------------------

TEST(EngineBackends, SplitQuestionsOnOneAndTwoDevices) {
    struct Case {
        const char * name;
        const char * backend;
        const char * split;
        bool         row;
        bool         layer;
    };
    // Two devices without a split text mean a layer split, while a single device is never split,
    // even when row is asked for. The two answers are independent: with a row split for te and
    // both modules on two devices, te makes the first true and diffusion the second. In the last
    // case mtl0 and MTL0 are the same device, so the module counts as having one.
    const Case cases[] = {
        { "diffusion row on two", "diffusion=MTL0&MTL1", "diffusion=row", true, false },
        { "diffusion row on one", "diffusion=MTL0", "diffusion=row", false, false },
        { "diffusion layer on two", "diffusion=MTL0&MTL1", "", false, true },
        { "layer on one", "MTL0", "", false, false },
        { "te row on two", "te=MTL0&MTL1", "te=row", true, false },
        { "te row, diffusion layer", "MTL0&MTL1", "te=row", true, true },
        { "vae on two is not asked", "MTL0,vae=MTL0&MTL1", "vae=row", false, false },
        { "one device named twice", "diffusion=MTL0&mtl0", "", false, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case also means empty probe caches and freshly reset devices.
        EngineRig rig;
        ASSERT_TRUE(rig.init(params(), c.backend, "", c.split));
        EXPECT_EQ(rig.engine->row_split_active(), c.row);
        EXPECT_EQ(rig.engine->graph_cut_layer_split_active(), c.layer);
    }
}

// ---------------------------------------------------------------------------
// Flash attention and direct convolution
// ---------------------------------------------------------------------------

TEST(EngineBackends, FlashAttentionModesAndLegacyFlags) {
    struct Case {
        const char * name;
        const char * mode;  // null: no flash_attn_mode text
        bool         flash_attn;
        bool         diffusion_flash_attn;
        bool         diffusion;
        bool         vae;
        int          probes;
    };
    // Without a mode text, one legacy flag settles both modules: the diffusion flag alone leaves
    // the vae off, unprobed. A mode text takes over completely, so "auto" probes even with the
    // global flag set, and "diffusion=off" beats that flag. With neither text nor flag the engine
    // probes, and the fake answers yes because no answer table is filled.
    const Case cases[] = {
        { "diffusion legacy flag, no probe", nullptr, false, true, true, false, 0 },
        { "global legacy flag, no probe", nullptr, true, false, true, true, 0 },
        { "auto text ignores the legacy flag", "auto", true, false, true, true, 1 },
        { "forced off and on", "diffusion=off,vae=on", true, false, false, true, 0 },
        { "default off", "off", false, false, false, false, 0 },
        { "nothing set: probed", nullptr, false, false, true, true, 1 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        dv_ctx_params_t p      = params();
        p.flash_attn_mode      = c.mode;
        p.flash_attn           = c.flash_attn;
        p.diffusion_flash_attn = c.diffusion_flash_attn;
        ASSERT_TRUE(rig.init(p, "MTL0"));
        EXPECT_EQ(rig.engine->flash_attention_for(BACKEND_MODULE_DIFFUSION), c.diffusion);
        EXPECT_EQ(rig.engine->flash_attention_for(BACKEND_MODULE_VAE), c.vae);
        EXPECT_EQ(rig.flash_total(), c.probes) << "both modules share MTL0's one probe";
    }
}

TEST(EngineBackends, EachDeviceIsProbedOncePerInitialisation) {
    EngineRig rig;
    // The vae and the control net have no entry and fall back to MTL0, which diffusion uses too,
    // so one cached answer must serve three modules.
    ASSERT_TRUE(rig.init(params(), "MTL0,diffusion=MTL0&MTL1,te=CPU"));
    ZeziriZereduvivDADE & e = *rig.engine;
    for (int i = 0; i < 3; ++i) {
        for (BackendModule m : { BACKEND_MODULE_DIFFUSION, BACKEND_MODULE_TE, BACKEND_MODULE_VAE,
                                 BACKEND_MODULE_CONTROLNET }) {
            EXPECT_TRUE(e.flash_attention_for(m));
        }
    }
    // Three rounds ask about five module and device pairs each, 15 in all, yet three probes are
    // enough because the cache is keyed by device and not by module.
    EXPECT_EQ(rig.flash_probes, (std::map<std::string, int>{ { "CPU", 1 }, { "MTL0", 1 }, { "MTL1", 1 } }));
    // What initialisation does: the caches emptied, every device probed again.
    e.flash_attention_probe_cache.clear();
    // Only diffusion is asked after the clearing, so the counts of MTL0 and MTL1 go to 2 while the
    // CPU stays at 1.
    EXPECT_TRUE(e.flash_attention_for(BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(rig.flash_probes, (std::map<std::string, int>{ { "CPU", 1 }, { "MTL0", 2 }, { "MTL1", 2 } }));
}

TEST(EngineBackends, DisagreeingDevicesGiveOffAndTheLineOnEveryCall) {
    EngineRig rig;
    rig.flash_answers = { { "MTL0", true }, { "MTL1", false } };
    ASSERT_TRUE(rig.init(params(), "MTL0,diffusion=MTL0&MTL1"));
    LogCapture log;
    EXPECT_FALSE(rig.engine->flash_attention_for(BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(rig.engine->flash_attention_for(BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(rig.engine->flash_attention_for(BACKEND_MODULE_VAE)) << "MTL0 alone agrees with itself";
    // MTL0 and MTL1 were probed once each. The second diffusion call and the vae call were
    // answered from the cache.
    EXPECT_EQ(rig.flash_total(), 2);
    // The line is written again although the second answer came from the cache, so the logging
    // belongs to the decision and not to the probing. The vae call adds nothing to the list.
    EXPECT_EQ(log.at(DV_LOG_INFO), (std::vector<std::string>{
                                       "flash attention auto: diffusion -> off (compute devices disagree)",
                                       "flash attention auto: diffusion -> off (compute devices disagree)" }));
    // Both devices answering no is off without the line.
    EngineRig no;
    // Agreement on no is an ordinary result. The line is kept for differing answers, where off is
    // the common setting both devices can run.
    no.flash_answers = { { "MTL0", false }, { "MTL1", false } };
    ASSERT_TRUE(no.init(params(), "diffusion=MTL0&MTL1"));
    LogCapture quiet;
    EXPECT_FALSE(no.engine->flash_attention_for(BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(quiet.at(DV_LOG_INFO).empty());
}

TEST(EngineBackends, NoRuntimeBackendMeansOffWithoutProbing) {
    EngineRig rig;
    ASSERT_TRUE(rig.init(params(), "MTL0,vae=MTL1"));
    // Diffusion is on MTL0, so init succeeds first and just the vae's lookup fails afterwards.
    dv_test::MtlBackends::config(1).init_fails = true;
    LogCapture log;
    // The fake would answer yes for MTL1, as the table is empty, so a false result already shows
    // that the probe's answer was not used; the empty counts below confirm it was not called.
    EXPECT_FALSE(rig.engine->flash_attention_for(BACKEND_MODULE_VAE));
    EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_VAE, false));
    EXPECT_EQ(rig.flash_total(), 0);
    EXPECT_TRUE(rig.conv_probes.empty());
}

TEST(EngineBackends, ConvDirectLegacyFlagsForcedModesAndTheThreeDimensionalCache) {
    {
        SCOPED_TRACE("legacy flags");
        EngineRig rig;
        // With MTL0 answering no, a true result for the vae can come from nothing but its legacy
        // flag.
        rig.conv_answers = { { "MTL0", false } };
        dv_ctx_params_t p = params();
        p.vae_conv_direct = true;
        ASSERT_TRUE(rig.init(p, "MTL0"));
        EXPECT_TRUE(rig.engine->conv_direct_for(BACKEND_MODULE_VAE, true));
        // Unlike the flash attention flags, the vae's flag here does not settle the other modules:
        // diffusion is still probed.
        EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_DIFFUSION, true)) << "probed: MTL0 says no";
        EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_CONTROLNET, true)) << "cached";
        EXPECT_EQ(rig.conv_probes, (std::map<std::string, int>{ { "MTL0/3d", 1 } }));
        // Building this rig resets the shared devices, which is harmless because the first rig is
        // not asked again. Its answer table is empty, so a probe would say yes too, and the empty
        // probe counts are what show that the flag decided.
        EngineRig d;
        dv_ctx_params_t q       = params();
        q.diffusion_conv_direct = true;
        ASSERT_TRUE(d.init(q, "MTL0"));
        EXPECT_TRUE(d.engine->conv_direct_for(BACKEND_MODULE_DIFFUSION, false));
        EXPECT_TRUE(d.engine->conv_direct_for(BACKEND_MODULE_CONTROLNET, true)) << "not the vae: diffusion's flag";
        EXPECT_TRUE(d.conv_probes.empty());
    }
    {
        SCOPED_TRACE("a mode text turns the legacy flag off");
        EngineRig rig;
        rig.conv_answers  = { { "MTL0", false } };
        dv_ctx_params_t p = params();
        p.vae_conv_direct  = true;
        // The text names diffusion only, yet its presence is enough to disable the vae's legacy
        // flag. The vae falls back to probing and gets MTL0's no, which accounts for the single 2d
        // probe below.
        p.conv_direct_mode = "diffusion=on";
        ASSERT_TRUE(rig.init(p, "MTL0"));
        EXPECT_TRUE(rig.engine->conv_direct_for(BACKEND_MODULE_DIFFUSION, false));
        EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_VAE, false));
        EXPECT_EQ(rig.conv_probes, (std::map<std::string, int>{ { "MTL0/2d", 1 } }));
    }
    {
        SCOPED_TRACE("two caches, disagreement line per dimension");
        EngineRig rig;
        rig.conv_answers = { { "MTL0", true }, { "MTL1", false } };
        ASSERT_TRUE(rig.init(params(), "diffusion=MTL0&MTL1"));
        LogCapture log;
        // Two rounds over two dimensions make four calls. The first round probes both devices per
        // dimension, four probes in all; the second reads the caches but still logs, which gives
        // two lines per dimension.
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_DIFFUSION, false));
            EXPECT_FALSE(rig.engine->conv_direct_for(BACKEND_MODULE_DIFFUSION, true));
        }
        EXPECT_EQ(rig.conv_probes, (std::map<std::string, int>{
                                       { "MTL0/2d", 1 }, { "MTL0/3d", 1 }, { "MTL1/2d", 1 }, { "MTL1/3d", 1 } }));
        EXPECT_EQ(log.count(DV_LOG_INFO, "conv2d direct auto: diffusion -> off (compute devices disagree)"), 2u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "conv3d direct auto: diffusion -> off (compute devices disagree)"), 2u);
        EXPECT_EQ(rig.engine->conv2d_direct_probe_cache.size(), 2u);
        EXPECT_EQ(rig.engine->conv3d_direct_probe_cache.size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// SageAttention
// ---------------------------------------------------------------------------

TEST(EngineBackends, SageAttentionIsRefusedAndTurnedOffOnBothDiffusionRunners) {
    EngineRig rig;
    ASSERT_TRUE(rig.init(params(), "MTL0"));
    ZeziriZereduvivDADE & e = *rig.engine;
    {
        // Without a diffusion model both calls return false in silence. Even the enable request
        // does not log its refusal, so the missing model is dealt with first.
        LogCapture log;
        EXPECT_FALSE(e.set_sage_attention_enabled(false)) << "no diffusion model yet";
        EXPECT_FALSE(e.set_sage_attention_enabled(true));
        EXPECT_TRUE(log.lines.empty());
    }
    dade_backend * mtl0  = e.backend_manager.runtime_backend(BACKEND_MODULE_DIFFUSION);
    auto           res   = std::make_shared<dv_test::RecordingResidencyManager>();
    // The fake runners declare no parameters, since the test needs just their attention flag and
    // their plan cache.
    auto           low   = std::make_shared<dv_test::FakeDiffusionRunner>(mtl0, res, std::vector<dv_test::ParamDecl>{});
    auto           high  = std::make_shared<dv_test::FakeDiffusionRunner>(mtl0, res, std::vector<dv_test::ParamDecl>{});
    e.diffusion_model            = low;
    e.high_noise_diffusion_model = high;
    // The flags are set directly because the engine refuses to turn them on. Starting from true
    // makes the later switch to false visible.
    low->sage_attn_enabled       = true;
    high->sage_attn_enabled      = true;
    // One empty plan per runner makes the caches non-empty, so finding them empty at the end
    // proves they were cleared.
    low->plan_cache.plans.emplace_back();
    high->plan_cache.plans.emplace_back();
    {
        LogCapture log;
        EXPECT_FALSE(e.set_sage_attention_enabled(true));
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{
                                            "SageAttention is not available in this build (it needs a CUDA backend)" });
        EXPECT_TRUE(low->sage_attn_enabled) << "a refused enable changes nothing";
    }
    // Turning the switch off must reach both runners and drop their cached plans together with the
    // flag.
    EXPECT_TRUE(e.set_sage_attention_enabled(false));
    EXPECT_FALSE(low->sage_attn_enabled);
    EXPECT_FALSE(high->sage_attn_enabled);
    EXPECT_TRUE(low->plan_cache.plans.empty());
    EXPECT_TRUE(high->plan_cache.plans.empty());
}

// ---------------------------------------------------------------------------
// LoRA apply mode
// ---------------------------------------------------------------------------

TEST(EngineBackends, LoraApplyDecisionTable) {
    struct Case {
        const char *      name;
        lora_apply_mode_t mode;
        dade_type         weight_type;
        bool              int8_marked;
        const char *      backend;
        const char *      params_backend;
        const char *      split;
        bool              mmap;
        bool              immediately;
        const char *      warning;  // null: none
    };
    // The warnings are spelled out in full because the list of logged lines is compared for
    // equality, not searched for a fragment.
    const char * kInt8 = "INT8 tensorwise weights do not support the immediately LoRA apply mode; using at_runtime "
                         "instead";
    const char * kRow = "row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be applied "
                        "to them (use lora_apply_mode at_runtime)";
    const char * kMmap = "in mode 'immediately', LoRAs will cause extra memory usage with mmap";
    // Auto chooses immediately for plain float weights whose parameters stay with the runtime
    // backend and are not row-split; a layer split does not prevent it. An explicit immediately is
    // overridden just by INT8 marks and row splits, with a warning: Q4_0 weights with disk
    // parameters keep it, although either would turn auto to at_runtime. The mmap warning follows
    // the outcome and not the request, so auto with mmap gets it and at_runtime with mmap does
    // not.
    const Case cases[] = {
        { "auto, plain floats on one device", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "MTL0", "", "", false, true,
          nullptr },
        { "auto, quantised", LORA_APPLY_AUTO, DADE_TYPE_Q4_0, false, "MTL0", "", "", false, false, nullptr },
        { "auto, INT8-marked", LORA_APPLY_AUTO, DADE_TYPE_F16, true, "MTL0", "", "", false, false, nullptr },
        { "auto, disk params", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "MTL0", "disk", "", false, false, nullptr },
        { "auto, params apart from runtime", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "MTL0", "CPU", "", false, false,
          nullptr },
        { "auto, row split", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "diffusion=MTL0&MTL1", "", "row", false, false,
          nullptr },
        { "auto, layer split", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "diffusion=MTL0&MTL1", "", "", false, true,
          nullptr },
        { "immediately, INT8-marked", LORA_APPLY_IMMEDIATELY, DADE_TYPE_F16, true, "MTL0", "", "", false, false,
          kInt8 },
        { "immediately, row split", LORA_APPLY_IMMEDIATELY, DADE_TYPE_F16, false, "diffusion=MTL0&MTL1", "", "row",
          false, false, kRow },
        { "immediately, quantised", LORA_APPLY_IMMEDIATELY, DADE_TYPE_Q4_0, false, "MTL0", "disk", "", false, true,
          nullptr },
        { "immediately with mmap", LORA_APPLY_IMMEDIATELY, DADE_TYPE_F16, false, "MTL0", "", "", true, true, kMmap },
        { "auto with mmap", LORA_APPLY_AUTO, DADE_TYPE_F16, false, "MTL0", "", "", true, true, kMmap },
        { "at_runtime", LORA_APPLY_AT_RUNTIME, DADE_TYPE_F16, false, "MTL0", "", "", true, false, nullptr },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig       rig;
        dv_ctx_params_t p = params();
        p.lora_apply_mode = c.mode;
        ASSERT_TRUE(rig.init(p, c.backend, c.params_backend, c.split));
        ZeziriZereduvivDADE & e = *rig.engine;
        // The mmap setting is held by both the engine and the model manager, so the test sets the
        // two alike before weight loading is configured.
        e.enable_mmap           = c.mmap;
        e.model_manager         = std::make_shared<ModelManager>();
        e.model_manager->use_mmap = c.mmap;
        // This record carries the type and the INT8 mark under test. The second one, added below,
        // is the same in all cases, so a decision for at_runtime has to come from a single tensor.
        TensorStorage w           = dv_test::storage_record({ "model.diffusion_model.blocks.0.w", { 64, 64 }, c.weight_type });
        w.is_int8_tensorwise      = c.int8_marked;
        e.model_manager->loader.add_tensor_storage(w);
        e.model_manager->loader.add_tensor_storage(dv_test::storage_record({ "model.diffusion_model.b", { 64 } }));
        // Capturing starts after the set-up, so the warnings compared below are those of
        // configure_weight_loading.
        LogCapture log;
        e.configure_weight_loading();
        EXPECT_EQ(e.lora_apply_immediately, c.immediately);
        // The manager's flag needs both conditions: immediately without mmap leaves it false, and
        // so does at_runtime with mmap.
        EXPECT_EQ(e.model_manager->lora_immediate, c.mmap && c.immediately);
        EXPECT_TRUE(e.model_manager->loader.files_processed);
        // A null warning stands for an empty list, so an unexpected warning fails the case too.
        EXPECT_EQ(log.at(DV_LOG_WARN),
                  c.warning ? std::vector<std::string>{ c.warning } : std::vector<std::string>{});
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    }
}

// ---------------------------------------------------------------------------
// Random generators
// ---------------------------------------------------------------------------

TEST(EngineBackends, GetRngPerType) {
    EXPECT_EQ(held_type(ZeziriZereduvivDADE::get_rng(RNG_TYPE_STD_DEFAULT)), typeid(STDDefaultRNG));
    EXPECT_EQ(held_type(ZeziriZereduvivDADE::get_rng(RNG_TYPE_CUDA)), typeid(PhiloxRNG));
    EXPECT_EQ(held_type(ZeziriZereduvivDADE::get_rng(RNG_TYPE_CPU)), typeid(MT19937RNG));
    // The count value and a number outside the named types both fall back to the generator that
    // RNG_TYPE_CUDA gives.
    EXPECT_EQ(held_type(ZeziriZereduvivDADE::get_rng(RNG_TYPE_COUNT)), typeid(PhiloxRNG));
    EXPECT_EQ(held_type(ZeziriZereduvivDADE::get_rng(rng_type_t(7))), typeid(PhiloxRNG));
    // A new generator in its initial state each call.
    auto a = ZeziriZereduvivDADE::get_rng(RNG_TYPE_CPU);
    auto b = ZeziriZereduvivDADE::get_rng(RNG_TYPE_CPU);
    // Both generators are alive at this point, so different addresses really mean two objects.
    EXPECT_NE(a.get(), b.get());
    a->manual_seed(42);
    b->manual_seed(42);
    // Equal seeds must give the same four numbers. If the two shared their state, the draws of one
    // would move the other along and the sequences would differ.
    EXPECT_EQ(a->randn(4), b->randn(4));
}

} // namespace test_diffusion_engine_backends
