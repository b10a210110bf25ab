// Weight registration and validation of the engine over the mock "MTL"
// registry (MTL0, MTL1 with the free memory a test sets), a second fake
// registry and the CPU, with fake runners that declare their parameter maps:
// the row split's shares per registry index (signed arithmetic: a device
// with less than the reserve free gets an eighth of it), the split set,
// each fall-back and its reason, the layer split and its CPU refusal, the
// params-follow-compute flag, single placement with the multiple-backends
// warning, a group that stops at its first failed registration; then the
// ignore list per version, validation against the metadata, the eager and
// lazy lines, the memory summary byte for byte, SageAttention and the
// switches on every runner present.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "fake_engine_runners.h"
#include "model_io_fixtures.h"
#include "runner_test_util.h"
#include "tensor_catalogue.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/ip_adapter.h"
#include "model_io/weight_writer.h"
#include "model_manager.h"
#include "pipeline/diffusion_engine.h"

#include "dade-backend.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace test_diffusion_engine_weights {

using dv_test::FakeConditioner;
using dv_test::FakeDiffusionRunner;
using dv_test::FakeExtension;
using dv_test::FakeParamVAE;
using dv_test::LogCapture;
using dv_test::ParamDecl;

// The cast makes the shift and the products built on it use size_t. With a 64-bit size_t, 16 *
// kGiB is 17179869184, which plain int arithmetic could not hold.
constexpr size_t kGiB = size_t(1) << 30;

std::string device_of(dade_backend * backend) {
    dade_backend_dev_t dev = backend != nullptr ? dade_backend_get_device(backend) : nullptr;
    return dev != nullptr ? dade_backend_dev_name(dev) : "<none>";
}

// The row-split entry point of the mock registry: records what it was
// handed and answers with the main device's buffer type.
int                        seen_main = -1;
// Global because the entry point is a plain C function pointer and has no object to write into.
// The Rig constructor clears these recorders, otherwise the values of one case would still be
// visible in the next.
std::vector<float>         seen_split;
int                        split_calls = 0;
dade_backend_buffer_type_t recording_split_buffer_type(int main_device, const float * tensor_split) {
    ++split_calls;
    seen_main = main_device;
    // The shares are copied because the caller's array need not outlive the call. Exactly 64
    // floats are read, so whoever calls through this pointer must supply at least that many,
    // whatever the number of devices.
    seen_split.assign(tensor_split, tensor_split + 64);
    return dade_backend_dev_buffer_type(dade_backend_reg_dev_get(fake_device::mtl(), size_t(main_device)));
}

// A second registry with one GPU, for devices that span registries.
dade_backend_reg_t other_registry() {
    // The function-local static registers OTHER once per process, at the first call, and later
    // calls return the same registry. Registering in each Rig would pile up further registries
    // with the same name. Its device configuration therefore outlives a single test, and a test
    // that changes it has to put it back.
    static dade_backend_reg_t reg = [] {
        fake_device::Config c;
        c.name           = "OTHER0";
        c.description    = "second registry GPU";
        c.compute_on_cpu = true;
        return fake_device::register_backend("OTHER", { c });
    }();
    return reg;
}

// Fresh engine for one case on top of mock registries that are shared by the process. The order of
// use is construct, adjust the mock devices, call init, then make runners: the constructor resets
// the mock, and runners take the model manager that init creates. Declare it before the runners so
// that it is destroyed after them.
struct Rig {
    std::unique_ptr<ZeziriZereduvivDADE> engine = std::make_unique<ZeziriZereduvivDADE>();

    Rig() {
        // Both calls are made for their side effect of registering the fake devices; the returned
        // handles are dropped. This has to happen before init, where specs such as MTL0 or OTHER0
        // are resolved against the registered devices.
        fake_device::mtl();
        other_registry();
        fake_device::reset_mtl();
        // Row split finds its buffer type by looking up this name in the registry, so installing
        // the recorder is what makes the mock able to split. A test for the fall-back takes it
        // away again after constructing the Rig.
        fake_device::set_proc_address(fake_device::mtl(), "dade_backend_split_buffer_type",
                                      (void *) &recording_split_buffer_type);
        seen_main   = -1;
        split_calls = 0;
        seen_split.clear();
        // Both probes answer no by default, so the attention and convolution switches do not
        // depend on what the mock device reports. The test of the switches replaces them with its
        // own answers.
        engine->flash_attention_probe = [](dade_backend *, int32_t) { return false; };
        engine->conv_direct_probe     = [](dade_backend *, bool) { return false; };
    }
    ~Rig() {
        // The engine goes first, while the mock registry is still in the state it was working
        // with. Only then are the entry point removed and the devices reset, so that nothing set
        // here leaks into the next case.
        engine.reset();
        fake_device::set_proc_address(fake_device::mtl(), "dade_backend_split_buffer_type", nullptr);
        fake_device::reset_mtl();
    }

    // The three specs use the same syntax as the engine's options, and a null p means default
    // context parameters. A new model manager is made on each call, so runners and loaded files
    // must come after it. A failed assertion in here ends only this function: the test is marked
    // as failed, but the caller continues.
    void init(const std::string & backend, const std::string & params = "", const std::string & split = "",
              dv_ctx_params_t * p = nullptr) {
        dv_ctx_params_t defaults;
        dv_ctx_params_init(&defaults);
        engine->model_config        = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p ? *p : defaults);
        engine->backend_spec        = backend;
        engine->params_backend_spec = params;
        engine->split_mode_spec     = split;
        // The manager must exist before any registration, because without one
        // register_runner_params returns true and registers nothing, as a later test shows.
        engine->model_manager       = std::make_shared<ModelManager>();
        ASSERT_TRUE(engine->init_backend());
    }
    dade_backend * runtime(BackendModule m = BACKEND_MODULE_DIFFUSION) {
        return engine->backend_manager.runtime_backend(m);
    }
    // The runner is bound to the diffusion module's primary backend and to the current model
    // manager, so init has to have run. Declared names are relative: "blocks.0.w" is registered as
    // "model.diffusion_model.blocks.0.w".
    std::shared_ptr<FakeDiffusionRunner> diffusion(const std::vector<ParamDecl> & decls) {
        return std::make_shared<FakeDiffusionRunner>(runtime(), engine->model_manager, decls);
    }
    // Linear search by full registered name, prefix included. The result is null when nothing was
    // registered under that name, and the manager keeps ownership, so the pointer is good only as
    // long as its state entry lives.
    ModelManager::TensorState * state(const std::string & name) {
        for (auto & s : engine->model_manager->states) {
            if (s->name == name) {
                return s.get();
            }
        }
        return nullptr;
    }
};

// Block weights of a diffusion model: one of each kind the split set sorts.
const std::vector<ParamDecl> kBlockWeights = {
    { "blocks.0.attn.qkv.weight", { 4096, 4096 } },
    { "blocks.0.attn.qkv.bias", { 4096 } },
    { "blocks.0.norm.weight", { 4096, 128 } },
    { "final_layer.weight", { 4096, 4096 } },
};

// ---------------------------------------------------------------------------
// Row split
// ---------------------------------------------------------------------------

TEST(EngineWeights, RowSplitSharesByFreeMemoryAtRegistryIndices) {
    struct Case {
        const char * name;
        const char * backend;
        size_t       free0;
        size_t       free1;
        int          main;
        float        share0;
        float        share1;
    };
    // A share is the free memory in MiB after a 2 GiB reserve: 16 GiB gives 14 * 1024 = 14336. A
    // device below the reserve gets an eighth of what is free, so 1 GiB gives 128, and an empty
    // one gets 1.0. In the last case (2 GiB - 8) / 8 is 268435455 bytes, which rounds to 2^28 as a
    // float, so the share compares equal to 256.
    const Case cases[] = {
        { "16 GiB and 1 GiB", "diffusion=MTL0&MTL1", 16 * kGiB, 1 * kGiB, 0, 14336.0f, 128.0f },
        { "main second in order", "diffusion=MTL1&MTL0", 16 * kGiB, 1 * kGiB, 1, 14336.0f, 128.0f },
        { "nothing free gets 1.0", "diffusion=MTL0&MTL1", 0, 4 * kGiB, 0, 1.0f, 2048.0f },
        { "just under the reserve", "diffusion=MTL0&MTL1", 2 * kGiB - 8, 3 * kGiB, 0,
          float(int64_t(2 * kGiB - 8) / 8) / 1048576.0f, 1024.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Free memory is set after the Rig exists, since its constructor resets the mock devices,
        // and before registration, which is when the shares are computed.
        dv_test::MtlBackends::config(0).memory_free = c.free0;
        dv_test::MtlBackends::config(1).memory_free = c.free1;
        rig.init(c.backend, "", "diffusion=row");
        auto       runner = rig.diffusion(kBlockWeights);
        LogCapture log;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        // The exact count shows that the entry point was reached by this registration, so the main
        // device and shares compared below are not leftovers.
        ASSERT_EQ(split_calls, 1);
        EXPECT_EQ(seen_main, c.main);
        // Shares sit at the device's index in its registry, not at its position in the spec. For
        // "MTL1&MTL0" the main device becomes 1, yet slot 0 still holds MTL0's 14336 and slot 1
        // holds MTL1's 128. Unused slots must be zero, hence the comparison of all 64.
        std::vector<float> expected(64, 0.0f);
        expected[0] = c.share0;
        expected[1] = c.share1;
        EXPECT_EQ(seen_split, expected);
        EXPECT_EQ(runner->seen_prefix, "model.diffusion_model");
        EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
    }
}

// Of the four weights only the 4096 x 4096 matrix inside a numbered block is split: 4096 * 4096 *
// 4 bytes are the 64.0 MB of the log line. The one-dimensional bias, the 4096 x 128 norm and the
// equally large matrix outside the blocks stay whole, so the runner's tensors reach the manager in
// two registrations.
TEST(EngineWeights, RowSplitSetAndTheTwoRegistrations) {
    Rig rig;
    rig.init("diffusion=MTL0&MTL1", "", "row");
    // The limits are given in GiB by device name and then rewritten to canonical backend keys.
    // Both steps come before registration, because that is where the budgets are copied into the
    // manager's split shares checked at the end.
    ASSERT_TRUE(rig.engine->max_vram.parse("MTL0=3,MTL1=1", nullptr));
    ASSERT_TRUE(rig.engine->max_vram.canonicalize_backend_keys(nullptr));
    auto   runner = rig.diffusion(kBlockWeights);
    size_t bytes  = 0;
    // Capture starts only now, so that lines logged while the backends were set up do not enter
    // the exact comparison of the info log.
    LogCapture log;
    ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION, &bytes));
    EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{
                                       "Diffusion model row split: 1 tensors (64.0 MB) split across 2 devices "
                                       "(main MTL0)" });
    dade_backend *             mtl0 = rig.runtime();
    dade_backend_buffer_type_t buft = dade_backend_dev_buffer_type(dade_backend_get_device(mtl0));
    struct Expect {
        const char * name;
        bool         split;
    };
    for (const Expect & x : { Expect{ "model.diffusion_model.blocks.0.attn.qkv.weight", true },
                              Expect{ "model.diffusion_model.blocks.0.attn.qkv.bias", false },
                              Expect{ "model.diffusion_model.blocks.0.norm.weight", false },
                              Expect{ "model.diffusion_model.final_layer.weight", false } }) {
        SCOPED_TRACE(x.name);
        ModelManager::TensorState * s = rig.state(x.name);
        ASSERT_NE(s, nullptr);
        // Only the split weight carries the special buffer type; the others hold null and use the
        // ordinary placement. The mock's answer is the main device's own buffer type, which is why
        // it can be compared with the type read from MTL0.
        EXPECT_EQ(s->split_buffer_type, x.split ? buft : nullptr);
        EXPECT_EQ(s->compute_backend, mtl0);
        EXPECT_EQ(s->params_backend, mtl0);
        EXPECT_FALSE(s->params_follow_compute);
        EXPECT_EQ(s->residency, ModelManager::RESIDENCY_PARAMS);
    }
    // The byte count adds up over the split and the whole tensors: two matrices of 67108864 bytes,
    // a bias of 16384 and a norm of 2097152 make 136331264. A count that was overwritten by the
    // second registration would lose the first matrix.
    EXPECT_EQ(bytes, size_t(2) * 4096 * 4096 * 4 + 4096 * 4 + 4096 * 128 * 4) << "both registrations count";
    const auto & shares = rig.engine->model_manager->split_shares;
    // Budgets are stored once per split buffer type, as pairs in the order of the module's runtime
    // backends with the main device first. MTL0=3 and MTL1=1 arrive here as 3 GiB and 1 GiB in
    // bytes.
    ASSERT_EQ(shares.count(buft), 1u);
    EXPECT_EQ(shares.at(buft), (std::vector<std::pair<dade_backend *, uint64_t>>{
                                   { mtl0, uint64_t(3) * kGiB },
                                   { rig.engine->backend_manager.runtime_backends(BACKEND_MODULE_DIFFUSION)[1],
                                     uint64_t(1) * kGiB } }));
    EXPECT_FALSE(runner->graph_cut_layer_split_enabled) << "a row split is not a layer split";
}

// Both tensors have the same shape and sit in numbered layers, so shape and name cannot tell them
// apart. The conditioner reports only the second as a candidate, and only that one gets a split
// buffer type, which shows that its own report decides.
TEST(EngineWeights, ConditionerRowSplitTakesOnlyItsReportedCandidates) {
    Rig rig;
    rig.init("te=MTL0&MTL1,MTL0", "", "te=row");
    const std::string a = "text_encoders.llm.model.layers.0.mlp.weight";
    const std::string b = "text_encoders.llm.model.layers.1.mlp.weight";
    auto cond = std::make_shared<FakeConditioner>(std::vector<ParamDecl>{ { a, { 512, 512 } }, { b, { 512, 512 } } },
                                                  std::set<std::string>{ b },
                                                  std::map<std::string, dade_op>{ { a, DADE_OP_MUL_MAT } });
    ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_CONDITIONER, cond, BACKEND_MODULE_TE));
    EXPECT_EQ(rig.state(a)->split_buffer_type, nullptr);
    EXPECT_NE(rig.state(b)->split_buffer_type, nullptr);
    EXPECT_EQ(rig.state(a)->use_op, DADE_OP_MUL_MAT) << "the operation map reaches the manager";
}

TEST(EngineWeights, RowSplitFallsBackToTheLayerSplitWithItsReason) {
    struct Case {
        const char * name;
        const char * backend;
        bool         offer_split;  // the registry offers its split buffer type
        std::vector<ParamDecl> decls;
        const char * reason;
    };
    // Each case breaks one condition of the row split: devices in one registry, an entry point for
    // the split buffer type, and at least one suitable weight in a numbered block. The runner
    // without parameters ends with the same reason as the one whose weights all lie outside the
    // blocks.
    const Case cases[] = {
        { "mixed registries", "diffusion=MTL0&OTHER0", true, kBlockWeights,
          "devices span different backend registries" },
        { "no split buffer type", "diffusion=MTL0&MTL1", false, kBlockWeights, "backend has no split buffer type" },
        { "nothing in numbered blocks", "diffusion=MTL0&MTL1", true,
          { { "final_layer.weight", { 4096, 4096 } }, { "x_embedder.weight", { 1024, 1024 } } },
          "no row-splittable transformer block weights found" },
        { "no parameters", "diffusion=MTL0&MTL1", true, {}, "no row-splittable transformer block weights found" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (!c.offer_split) {
            // The Rig constructor has just installed the recorder, so it has to be removed after
            // that and before the registration looks it up.
            fake_device::set_proc_address(fake_device::mtl(), "dade_backend_split_buffer_type", nullptr);
        }
        rig.init(c.backend, "", "row");
        auto       runner = rig.diffusion(c.decls);
        LogCapture log;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ std::string("Diffusion model: row split unavailable (") +
                                                                  c.reason + "); falling back to layer split" });
        // The fall-back must still register everything. The number in the line follows the
        // declared tensors, so the case without parameters expects "deferring 0 tensors" and has
        // the layer split enabled all the same.
        EXPECT_EQ(log.count(DV_LOG_INFO, "Diffusion model graph-cut layer split: deferring " +
                                             std::to_string(c.decls.size()) +
                                             " tensors across 2 runtime backends until first graph"),
                  1u);
        EXPECT_TRUE(runner->graph_cut_layer_split_enabled);
        EXPECT_EQ(rig.engine->model_manager->states.size(), c.decls.size());
        // After the fall-back no tensor may keep a split buffer type, and each has to follow its
        // compute backend, because the layer split assigns blocks to devices only at the first
        // graph.
        for (auto & s : rig.engine->model_manager->states) {
            EXPECT_EQ(s->split_buffer_type, nullptr) << s->name;
            EXPECT_TRUE(s->params_follow_compute) << s->name;
        }
    }
}

// ---------------------------------------------------------------------------
// Layer split and single placement
// ---------------------------------------------------------------------------

TEST(EngineWeights, LayerSplitConfiguresTheRunnerAndChoosesTheParamsBackend) {
    struct Case {
        const char *                name;
        const char *                params;
        bool                        follow;
        ModelManager::ResidencyMode residency;
        const char *                params_device;
    };
    // Without a params spec the weights live on the runtime backend and move with it, so the
    // follow flag is set. "disk" changes only the residency: the backend stays MTL0 and the flag
    // stays on. An explicit CPU is a fixed place of its own, so the flag must be off or the
    // weights would leave it when blocks are assigned.
    const Case cases[] = {
        { "params follow the runtime", "", true, ModelManager::RESIDENCY_PARAMS, "MTL0" },
        { "disk params", "disk", true, ModelManager::RESIDENCY_DISK, "MTL0" },
        { "explicit cpu", "diffusion=cpu", false, ModelManager::RESIDENCY_PARAMS, "CPU" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.init("diffusion=MTL0&MTL1", c.params);
        ASSERT_TRUE(rig.engine->max_vram.parse("MTL0=2,MTL1=6", nullptr));
        ASSERT_TRUE(rig.engine->max_vram.canonicalize_backend_keys(nullptr));
        auto       runner = rig.diffusion(kBlockWeights);
        LogCapture log;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        const std::vector<dade_backend *> backends =
            rig.engine->backend_manager.runtime_backends(BACKEND_MODULE_DIFFUSION);
        // The two lists differ in length on purpose. The backends hold only the additional device,
        // since the runner already has its primary, while the limits cover both devices in spec
        // order: 2 GiB for MTL0 and 6 GiB for MTL1.
        const dv_test::LayerSplitRecord split = dv_test::runner_layer_split(*runner);
        EXPECT_TRUE(split.enabled);
        EXPECT_EQ(split.backends, std::vector<dade_backend *>{ backends[1] }) << "the primary is the runner's own";
        EXPECT_EQ(split.limits, (std::vector<uint64_t>{ 2 * kGiB, 6 * kGiB }));
        EXPECT_EQ(log.at(DV_LOG_INFO), std::vector<std::string>{
                                           "Diffusion model graph-cut layer split: deferring 4 tensors across 2 "
                                           "runtime backends until first graph" });
        // Until the first graph decides otherwise, each tensor is booked on the first backend,
        // even those that will end up in a block on the second one.
        for (auto & s : rig.engine->model_manager->states) {
            EXPECT_EQ(s->compute_backend, backends[0]);
            EXPECT_EQ(device_of(s->params_backend), c.params_device);
            EXPECT_EQ(s->params_follow_compute, c.follow);
            EXPECT_EQ(s->residency, c.residency);
        }
    }
}

// A conditioner receives the full backend list, its first backend included, where a diffusion
// runner receives only the additional ones. The bare limit "4" names no device and so applies to
// each, giving 4 GiB twice.
TEST(EngineWeights, ConditionerLayerSplitUsesItsOwnSetters) {
    Rig rig;
    rig.init("MTL0,te=MTL0&MTL1");
    ASSERT_TRUE(rig.engine->max_vram.parse("4", nullptr));
    auto cond = std::make_shared<FakeConditioner>(
        std::vector<ParamDecl>{ { "text_encoders.llm.model.layers.0.w", { 256, 256 } } });
    ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_CONDITIONER, cond, BACKEND_MODULE_TE));
    EXPECT_TRUE(cond->split.enabled);
    EXPECT_EQ(cond->split.backends, rig.engine->backend_manager.runtime_backends(BACKEND_MODULE_TE));
    EXPECT_EQ(cond->split.limits, (std::vector<uint64_t>{ 4 * kGiB, 4 * kGiB }));
}

// Both orders are tried because the first backend of the spec wins, whichever kind it is:
// "MTL0&CPU" puts all four weights on the GPU and "CPU&MTL0" puts them all on the CPU. Compute and
// params backend are then the same and fixed, so the follow flag is off.
TEST(EngineWeights, LayerSplitAcrossTheCpuPlacesEverythingOnTheFirstBackend) {
    for (const char * backend : { "diffusion=MTL0&CPU", "diffusion=CPU&MTL0" }) {
        SCOPED_TRACE(backend);
        Rig rig;
        rig.init(backend);
        auto       runner = rig.diffusion(kBlockWeights);
        LogCapture log;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        dade_backend * first = rig.engine->backend_manager.runtime_backends(BACKEND_MODULE_DIFFUSION)[0];
        EXPECT_EQ(log.at(DV_LOG_WARN),
                  std::vector<std::string>{ "Diffusion model: layer split across a CPU device is not supported; using " +
                                            device_of(first) +
                                            " (use params_backend diffusion=cpu to keep weights in RAM)" });
        EXPECT_FALSE(runner->graph_cut_layer_split_enabled);
        EXPECT_EQ(rig.engine->model_manager->states.size(), 4u);
        for (auto & s : rig.engine->model_manager->states) {
            EXPECT_EQ(s->compute_backend, first);
            EXPECT_EQ(s->params_backend, first);
            EXPECT_FALSE(s->params_follow_compute);
        }
    }
}

// The row mode is requested for all modules, but the VAE can be split in neither way. It is placed
// on the first device named in its spec, MTL1, not on the first in the registry, and the split
// entry point is not called.
TEST(EngineWeights, OtherModulesOnTwoBackendsWarnAndUseTheFirst) {
    Rig rig;
    rig.init("MTL0,vae=MTL1&MTL0", "", "row");
    auto vae = std::make_shared<FakeParamVAE>(rig.runtime(BACKEND_MODULE_VAE), rig.engine->model_manager,
                                              std::vector<ParamDecl>{ { "decoder.conv_in.weight", { 3, 3, 4, 512 } } });
    LogCapture log;
    ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_VAE, vae, BACKEND_MODULE_VAE));
    EXPECT_EQ(log.at(DV_LOG_WARN),
              std::vector<std::string>{ "vae module does not support multiple runtime backends; using MTL1" });
    ModelManager::TensorState * s = rig.state("first_stage_model.decoder.conv_in.weight");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(device_of(s->compute_backend), "MTL1");
    EXPECT_EQ(split_calls, 0);
    // An extension is never split, on any module.
    Rig ext_rig;
    // This second Rig shares the mock registry and the recorders with the one above and has reset
    // them in its constructor, so the checks on the first Rig had to come before it.
    ext_rig.init("MTL0&MTL1");
    // The diffusion module itself can be split, and a diffusion runner on this spec would be. The
    // warning therefore depends on the kind of runner as well as on the module.
    auto ext = std::make_shared<FakeExtension>(std::vector<ParamDecl>{ { "pmid.w", { 8 } } }, std::set<std::string>{});
    LogCapture ext_log;
    ASSERT_TRUE(ext_rig.engine->register_runner_params(COMPONENT_PHOTOMAKER, ext, BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(ext_log.at(DV_LOG_WARN),
              std::vector<std::string>{ "diffusion module does not support multiple runtime backends; using MTL0" });
}

TEST(EngineWeights, NothingToRegisterAndMissingBackends) {
    Rig rig;
    rig.init("MTL0,te=MTL0,vae=MTL1", "te=MTL1");
    // An absent runner counts as success, so a group can be registered without first testing which
    // of its members exist.
    EXPECT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, std::shared_ptr<FakeDiffusionRunner>(),
                                                   BACKEND_MODULE_DIFFUSION));
    // The flag is set after init and still takes effect, because MTL1 is opened only when a
    // registration first asks for it.
    dv_test::MtlBackends::config(1).init_fails = true;
    auto cond = std::make_shared<FakeConditioner>(std::vector<ParamDecl>{ { "te.w", { 4 } } });
    LogCapture log;
    EXPECT_FALSE(rig.engine->register_runner_params(COMPONENT_CONDITIONER, cond, BACKEND_MODULE_TE));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize te params backend"), 1u);
    EXPECT_TRUE(rig.engine->model_manager->states.empty()) << "nothing registered through a null backend";
    // The fake VAE is built on MTL0, as its own device cannot be opened. Registration asks the
    // manager for the module's backend again, fails on MTL1 and names the runtime backend in the
    // error, where the conditioner above failed on its params backend.
    auto vae = std::make_shared<FakeParamVAE>(rig.runtime(), rig.engine->model_manager,
                                              std::vector<ParamDecl>{ { "w", { 4 } } });
    EXPECT_FALSE(rig.engine->register_runner_params(COMPONENT_VAE, vae, BACKEND_MODULE_VAE));
    EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize vae backend"), 1u);
    EXPECT_TRUE(rig.engine->model_manager->states.empty());
    // Without a model manager nothing is registered and nothing fails.
    rig.engine->model_manager.reset();
    EXPECT_TRUE(rig.engine->register_runner_params(COMPONENT_CONDITIONER, cond, BACKEND_MODULE_TE));
}

// A params backend that cannot be opened must stop both split modes before any tensor is
// registered. The modes differ in what remains on the runner: the layer split has configured it by
// then, while the row split leaves its layer split flag off.
TEST(EngineWeights, SplitsWithoutTheirParamsBackendFail) {
    for (const char * split : { "layer", "row" }) {
        SCOPED_TRACE(split);
        Rig rig;
        rig.init("diffusion=MTL0&MTL1,vae=MTL0", "diffusion=OTHER0", split);
        fake_device::Device * other = fake_device::of(dade_backend_reg_dev_get(other_registry(), 0));
        other->cfg.init_fails       = true;
        rig.engine->backend_manager.backends.clear();  // OTHER0 is opened anew, and fails
        // The runner is created after the backend list was cleared, because it keeps the backend
        // pointer it is given and one from before would refer to a closed backend.
        auto       runner = rig.diffusion(kBlockWeights);
        LogCapture log;
        EXPECT_FALSE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        // Put back at once, since the Rig resets only the MTL devices and OTHER0 would go on
        // failing in later tests. The check before it is an EXPECT, which does not leave the
        // function, so this line is reached even when that check fails.
        other->cfg.init_fails = false;
        EXPECT_EQ(log.count(DV_LOG_ERROR, "failed to initialize diffusion params backend"), 1u);
        EXPECT_EQ(runner->graph_cut_layer_split_enabled, std::string(split) == "layer") << "the runner settings stay";
        EXPECT_TRUE(rig.engine->model_manager->states.empty()) << "nothing registered through a null backend";
    }
}

TEST(EngineWeights, AGroupStopsAtItsFirstFailedRegistration) {
    Rig rig;
    rig.init("MTL0");
    auto cond = std::make_shared<FakeConditioner>(std::vector<ParamDecl>{ { "te.w", { 4 } } });
    auto low  = rig.diffusion({ { "a.weight", { 4 } } });
    auto high = std::make_shared<FakeDiffusionRunner>(rig.runtime(), rig.engine->model_manager,
                                                      std::vector<ParamDecl>{ { "b.weight", { 4 } } },
                                                      "model.high_noise_diffusion_model");
    rig.engine->cond_stage_model           = cond;
    rig.engine->diffusion_model            = low;
    rig.engine->high_noise_diffusion_model = high;
    // Each fake declares one tensor of 4 floats, so each component must come to 16 bytes. The
    // separate sums show that the low and high noise models are booked under their own components;
    // their differing prefixes keep the names apart.
    ASSERT_TRUE(rig.engine->register_group_params(ZeziriZereduvivDADE::Core));
    EXPECT_EQ(rig.engine->model_manager->registered_params_size({ COMPONENT_CONDITIONER }), 16u);
    EXPECT_EQ(rig.engine->model_manager->registered_params_size({ COMPONENT_DIFFUSION }), 16u);
    EXPECT_EQ(rig.engine->model_manager->registered_params_size({ COMPONENT_HIGH_NOISE_DIFFUSION }), 16u);

    // Registered again, the conditioner's names are taken: nothing after it.
    Rig again;
    again.init("MTL0");
    again.engine->cond_stage_model = cond;
    again.engine->diffusion_model  = low;
    // Takes the name "te.w" in advance under another component. Names are unique across the whole
    // manager, so the conditioner's registration fails on it, and as it comes before the diffusion
    // model in the group, that one must stay at 0 bytes.
    ASSERT_TRUE(again.engine->model_manager->register_param_tensors(
        COMPONENT_LORA, { { "te.w", cond->params.get("te.w") } }, ModelManager::RESIDENCY_PARAMS, again.runtime(),
        again.runtime()));
    LogCapture log;
    EXPECT_FALSE(again.engine->register_group_params(ZeziriZereduvivDADE::Core));
    EXPECT_EQ(again.engine->model_manager->registered_params_size({ COMPONENT_DIFFUSION }), 0u);

    // Autoencoders: both on "vae", the tiny one as the preview component.
    Rig ae;
    ae.init("MTL0");
    // The three models declare 8, 4 and 2 floats, so the sums of 32, 16 and 8 bytes below identify
    // which one landed in which component. Both autoencoders use the tensor name "w" and can
    // coexist only because their prefixes differ.
    ae.engine->first_stage_model = std::make_shared<FakeParamVAE>(ae.runtime(), ae.engine->model_manager,
                                                                  std::vector<ParamDecl>{ { "w", { 8 } } });
    ae.engine->tae_first_stage   = std::make_shared<FakeParamVAE>(ae.runtime(), ae.engine->model_manager,
                                                                  std::vector<ParamDecl>{ { "w", { 4 } } }, "tae");
    ae.engine->audio_vae = std::make_shared<dv_test::FakeAudioVAE>(ae.runtime(), ae.engine->model_manager,
                                                                   std::vector<ParamDecl>{ { "dec.w", { 2 } } });
    ASSERT_TRUE(ae.engine->register_group_params(ZeziriZereduvivDADE::Autoencoders));
    EXPECT_EQ(ae.engine->model_manager->registered_params_size({ COMPONENT_VAE }), 32u);
    EXPECT_EQ(ae.engine->model_manager->registered_params_size({ COMPONENT_PREVIEW_VAE }), 16u);
    EXPECT_EQ(ae.engine->model_manager->registered_params_size({ COMPONENT_AUDIO_VAE }), 8u);
    EXPECT_NE(ae.state("audio_vae.dec.w"), nullptr);
}

// ---------------------------------------------------------------------------
// The IP-Adapter
// ---------------------------------------------------------------------------

std::set<std::string> names_of(const std::map<std::string, dade_tensor *> & m) {
    std::set<std::string> out;
    for (const auto & e : m) {
        out.insert(e.first);
    }
    return out;
}

TEST(EngineWeights, IpAdapterRegistersTheFormItsLatentsTensorChooses) {
    const std::string p = "ip_adapter.image_proj.";
    {
        SCOPED_TRACE("resampler");
        // The shapes fix the configuration: latents of 1280 x 16 give 16 queries, proj_in's first
        // dimension gives the 1024 of the input embedding, and 20 heads are 1280 / 64. The depth
        // comes from the to_q tensors of layers 0 to 3.
        std::vector<dv_test::CatalogueEntry> entries = {
            { p + "latents", { 1280, 16, 1 } }, { p + "proj_in.weight", { 1024, 1280 } },
            { p + "proj_out.weight", { 1280, 2048 } }, { p + "layers.0.1.1.weight", { 1280, 5120 } } };
        for (int i = 0; i < 4; ++i) {
            entries.push_back({ p + "layers." + std::to_string(i) + ".0.to_q.weight", { 1280, 1280 } });
        }
        Rig rig;
        rig.init("MTL0");
        auto ip = std::make_shared<IPAdapter::IPAdapterRunner>(rig.runtime(), dv_test::catalogue(entries),
                                                               "ip_adapter", rig.engine->model_manager);
        // Fatal on purpose: the resampler exists only in this form, and the checks that follow
        // dereference it.
        ASSERT_TRUE(ip->is_plus);
        EXPECT_EQ(ip->resampler->depth, 4);
        EXPECT_EQ(ip->resampler->heads, 20);
        EXPECT_EQ(ip->resampler->num_queries, 16);
        EXPECT_EQ(ip->resampler->embedding_dim, 1024);
        EXPECT_EQ(ip->get_desc(), "ip_adapter");
        rig.engine->ip_adapter = ip;
        ASSERT_TRUE(rig.engine->register_group_params(ZeziriZereduvivDADE::Core));
        std::set<std::string> registered;
        for (auto & s : rig.engine->model_manager->states) {
            EXPECT_EQ(s->component, COMPONENT_IP_ADAPTER);
            registered.insert(s->name);
        }
        // The latents plus weight and bias of three modules are 7, and four layers of 11 add 44,
        // so 51 in all. The catalogue lists just 8 tensors: the runner builds its full structure
        // from the depth it found, and tensors absent from a file are left for validation to
        // report.
        EXPECT_EQ(registered.size(), 7u + 4 * 11u) << "latents, proj_in, proj_out, norm_out, then 11 per layer";
        for (const char * name : { "latents", "proj_in.weight", "proj_out.bias", "norm_out.weight",
                                   "layers.3.0.to_kv.weight", "layers.0.1.3.weight", "layers.2.1.0.bias" }) {
            EXPECT_EQ(registered.count(p + name), 1u) << name;
        }
        EXPECT_EQ(registered.count(p + "proj.weight"), 0u) << "the linear projection is not built";
        ModelManager::TensorState * latents = rig.state(p + "latents");
        ASSERT_NE(latents, nullptr);
        EXPECT_EQ(latents->tensor->ne[0], 1280);
        EXPECT_EQ(latents->tensor->ne[1], 16);
    }
    {
        SCOPED_TRACE("a gap in the layers ends the count");
        std::vector<dv_test::CatalogueEntry> entries = { { p + "latents", { 64, 4, 1 } } };
        // Layers are counted upwards from 0 until one is missing. With 0, 1 and 3 present the
        // count stops at 2, and layer 3 is not built. The width of 64 gives a single head.
        for (int i : { 0, 1, 3 }) {
            entries.push_back({ p + "layers." + std::to_string(i) + ".0.to_q.weight", { 64, 64 } });
        }
        Rig rig;
        rig.init("MTL0");
        IPAdapter::IPAdapterRunner ip(rig.runtime(), dv_test::catalogue(entries), "ip_adapter",
                                      rig.engine->model_manager);
        EXPECT_EQ(ip.resampler->depth, 2);
        EXPECT_EQ(ip.resampler->heads, 1);
    }
    {
        SCOPED_TRACE("linear projection");
        Rig rig;
        rig.init("MTL0");
        // Without a latents tensor the adapter is one projection whose output holds all tokens
        // side by side. The norm's length gives the token width, 2048, so 8192 / 2048 makes 4
        // tokens, and the projection's first dimension gives the 1280 of the image embedding.
        auto ip = std::make_shared<IPAdapter::IPAdapterRunner>(
            rig.runtime(),
            dv_test::catalogue({ { p + "proj.weight", { 1280, 4 * 2048 } }, { p + "norm.weight", { 2048 } } }),
            "ip_adapter", rig.engine->model_manager);
        ASSERT_FALSE(ip->is_plus);
        EXPECT_EQ(ip->resampler, nullptr);
        EXPECT_EQ(ip->image_proj->num_tokens, 4);
        EXPECT_EQ(ip->image_proj->cross_attention_dim, 2048);
        EXPECT_EQ(ip->image_proj->clip_embeddings_dim, 1280);
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_IP_ADAPTER, ip, BACKEND_MODULE_DIFFUSION));
        std::map<std::string, dade_tensor *> params;
        // The prefix argument has no effect on this runner: the names still start with the prefix
        // passed to the constructor. Code that collects parameters under another prefix would get
        // these names all the same.
        ip->get_param_tensors(params, "ignored");
        EXPECT_EQ(names_of(params), (std::set<std::string>{ p + "norm.bias", p + "norm.weight", p + "proj.bias",
                                                            p + "proj.weight" }));
        EXPECT_EQ(rig.engine->model_manager->states.size(), 4u);
        EXPECT_EQ(params.at(p + "proj.weight")->ne[1], 4 * 2048);
    }
    {
        SCOPED_TRACE("defaults without any tensor: 4 tokens of 768 from 1024");
        Rig rig;
        rig.init("MTL0");
        IPAdapter::IPAdapterRunner ip(rig.runtime(), TensorStorageMap(), "ip_adapter", rig.engine->model_manager);
        EXPECT_EQ(ip.image_proj->num_tokens, 4);
        EXPECT_EQ(ip.image_proj->cross_attention_dim, 768);
        EXPECT_EQ(ip.image_proj->clip_embeddings_dim, 1024);
    }
    {
        SCOPED_TRACE("on two devices in layer split");
        Rig rig;
        // The adapter runs on the diffusion module and is split like a diffusion runner, so only
        // the one additional backend is handed to it. This is unlike the extension earlier, which
        // stays on the first device.
        rig.init("diffusion=MTL0&MTL1");
        auto ip = std::make_shared<IPAdapter::IPAdapterRunner>(rig.runtime(), TensorStorageMap(), "ip_adapter",
                                                               rig.engine->model_manager);
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_IP_ADAPTER, ip, BACKEND_MODULE_DIFFUSION));
        EXPECT_TRUE(ip->graph_cut_layer_split_enabled);
        EXPECT_EQ(dv_test::runner_layer_split(*ip).backends.size(), 1u);
    }
}

// ---------------------------------------------------------------------------
// Validation: the ignore list
// ---------------------------------------------------------------------------

TEST(EngineValidation, IgnoreListPerVersion) {
    const std::vector<std::string> always = { "model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
                                              "model.diffusion_model.__index_timestep_zero__" };
    struct Case {
        const char *             name;
        ModelVersion             version;
        bool                     tae_file;
        bool                     tae_preview_only;
        std::vector<std::string> extra;
    };
    // The main autoencoder's tensors are ignored only when a tiny one takes its place. With a tiny
    // one for previews only, the main one still decodes and must be validated, so the extra list
    // is empty. SDXS (09) ignores them without a separate file and even with the preview switch
    // on.
    const std::vector<Case> cases = {
        { "SD 1.x", VERSION_SD1, false, false, {} },
        { "SD 1.x with a tiny autoencoder", VERSION_SD1, true, false, { "first_stage_model." } },
        { "SD 1.x, tiny autoencoder for previews only", VERSION_SD1, true, true, {} },
        { "SDXS (09) is its own tiny autoencoder", VERSION_SDXS_09, false, true, { "first_stage_model." } },
        { "Ming-Image", VERSION_MING_IMAGE, false, false,
          { "text_encoders.llm.vision.", "text_encoders.llm.linear_proj.", "text_encoders.llm.backbone.lm_head." } },
        { "SVD", VERSION_SVD, false, false, { "conditioner.embedders.3" } },
        { "Ovis Image", VERSION_OVIS_IMAGE, false, false,
          { "text_encoders.llm.vision_model.", "text_encoders.llm.visual_tokenizer.", "text_encoders.llm.vte." } },
        { "Ernie Image", VERSION_ERNIE_IMAGE, false, false,
          { "text_encoders.llm.vision_tower.", "text_encoders.llm.multi_modal_projector." } },
        { "Ruza", VERSION_RUZA, false, false,
          { "text_encoders.llm.tokenizer_json",
            "text_encoders.llm.model.layers.0.mlp.experts.gate_up_proj.weight_scale_2",
            "text_encoders.llm.model.layers.0.mlp.experts.down_proj.weight_scale_2" } },
        { "Ideogram 4", VERSION_IDEOGRAM4, false, false,
          { "text_encoders.llm.lm_head.", "text_encoders.llm.visual.", "text_encoders.llm.vision_model.",
            "text_encoders.llm.tokenizer_json" } },
        { "HiDream O1", VERSION_HIDREAM_O1, false, false, { "lm_head.", "model.visual.deepstack_merger_list." } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A bare engine is enough here: the list depends on the configuration, the version and
        // which runners are present, so no backend is initialised.
        ZeziriZereduvivDADE e;
        dv_ctx_params_t     p;
        dv_ctx_params_init(&p);
        p.tae_preview_only = c.tae_preview_only;
        e.model_config     = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
        e.model_config->tae_loaded = c.tae_file;
        e.version                  = c.version;
        std::set<std::string> expected(always.begin(), always.end());
        expected.insert(c.extra.begin(), c.extra.end());
        // The sets are compared whole. A missing prefix would make a valid model fail validation,
        // and a surplus one would hide tensors that are really missing, so either has to show up.
        EXPECT_EQ(e.ignore_tensor_prefixes(), expected);
    }
    // The audio runners: the autoencoder's encoder is ignored except for
    // MiniMax-H3, whose audio encoder is in use; the speech encoder's head.
    {
        Rig rig;
        rig.init("MTL0");
        ZeziriZereduvivDADE & e = *rig.engine;
        e.version               = VERSION_LTXAV;
        // It is the presence of this runner that brings in the encoder prefix; it needs no
        // parameters of its own for that. The same object is then asked again under the other
        // version, so only the version can explain the change.
        e.audio_vae = std::make_shared<dv_test::FakeAudioVAE>(rig.runtime(), e.model_manager, std::vector<ParamDecl>{});
        std::set<std::string> expected(always.begin(), always.end());
        expected.insert("audio_vae.encoder");
        EXPECT_EQ(e.ignore_tensor_prefixes(), expected);
        e.version = VERSION_MINIMAX_H3;
        expected.erase("audio_vae.encoder");
        EXPECT_EQ(e.ignore_tensor_prefixes(), expected);
        // An engine holding a speech encoder (its class is not needed to ask
        // whether there is one; the pointer is never followed).
        auto anchor     = std::make_shared<int>(0);
        // The aliasing constructor makes a non-null pointer that shares ownership of the int. On
        // release the int is deleted as an int and no destructor of the encoder class runs, so
        // that class may stay incomplete here.
        e.audio_encoder = std::shared_ptr<Wav2Vec2::Wav2Vec2ModelRunner>(
            anchor, reinterpret_cast<Wav2Vec2::Wav2Vec2ModelRunner *>(anchor.get()));
        expected.insert({ "wav2vec2.lm_head.", "wav2vec2.masked_spec_embed" });
        EXPECT_EQ(e.ignore_tensor_prefixes(), expected);
        // Dropped before the engine is torn down or used further, since the pointer has the
        // encoder's type but no encoder behind it.
        e.audio_encoder.reset();
    }
    // Extensions add theirs, in vector order, beside the rest.
    ZeziriZereduvivDADE e;
    dv_ctx_params_t     p;
    dv_ctx_params_init(&p);
    e.model_config = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
    // This version adds no prefixes of its own in the expectation, so whatever goes beyond the
    // common three must come from the two extensions.
    e.version      = VERSION_SDXL;
    e.generation_extensions.push_back(
        std::make_shared<FakeExtension>(std::vector<ParamDecl>{}, std::set<std::string>{ "pmid.unused." }));
    e.generation_extensions.push_back(
        std::make_shared<FakeExtension>(std::vector<ParamDecl>{}, std::set<std::string>{ "pulid.x" }));
    std::set<std::string> expected(always.begin(), always.end());
    expected.insert({ "pmid.unused.", "pulid.x" });
    EXPECT_EQ(e.ignore_tensor_prefixes(), expected);
}

// ---------------------------------------------------------------------------
// Validation, loading and the summary
// ---------------------------------------------------------------------------

// A rig whose loader holds a written safetensors file, with fake runners
// registered on their modules.
struct LoadedRig : Rig {
    dv_test::ScratchDir dir;

    // Writes the tensors (F32, shapes as declared, full names) and adds the
    // file to the model manager's loader.
    void write_model(const std::vector<ParamDecl> & decls) {
        // Sizes the context in advance: 4 bytes per F32 element plus the overhead of each tensor,
        // and 1024 spare bytes for alignment. A 1024 x 1024 tensor takes 4 MiB. The memory does
        // not grow later, so a new kind of allocation in this context must be added to the sum.
        size_t bytes = 0;
        for (const ParamDecl & d : decls) {
            size_t n = 4;
            for (int64_t x : d.shape) {
                n *= size_t(x);
            }
            bytes += n + dade_tensor_overhead();
        }
        // The false leaves allocation of tensor data switched on, so each new tensor has its data
        // inside the context and the loop below can write through it directly.
        dade_init_params ip  = { bytes + 1024, nullptr, false };
        dade_context *   ctx = dade_init(ip);
        std::vector<TensorWriteInfo> infos;
        for (const ParamDecl & d : decls) {
            dade_tensor * t = dade_new_tensor(ctx, DADE_TYPE_F32, int(d.shape.size()), d.shape.data());
            dade_set_name(t, d.name.c_str());
            float * v = static_cast<float *>(t->data);
            for (int64_t i = 0; i < dade_nelements(t); ++i) {
                // The pattern repeats 0, 0.25, 0.5 up to 1.5 every seven elements. All of these
                // are exact in binary floating point, so a test can read weights back and compare
                // them with plain equality.
                v[i] = float(i % 7) * 0.25f;
            }
            TensorWriteInfo info;
            info.tensor = t;
            info.n_dims = int32_t(d.shape.size());
            for (size_t i = 0; i < d.shape.size(); ++i) {
                info.dims[i] = d.shape[i];
            }
            infos.push_back(info);
        }
        std::string error;
        ASSERT_TRUE(write_safetensors_file(dir.file("model.safetensors"), infos, &error)) << error;
        // The write infos only point at the tensors, so the context must live until the file is
        // written. From here on the loader works from the file.
        dade_free(ctx);
        // The loader belongs to the model manager that init creates, so init has to be called
        // before this function; a later init would replace the manager and lose the file.
        ASSERT_TRUE(engine->model_manager->loader.init_from_file(dir.file("model.safetensors"), ""));
    }
};

// The shapes are chosen for round sums in the memory summary: 512 * 512 * 4 bytes is 1 MiB here
// and 1024 * 1024 * 4 is 4 MiB in the next one. The conditioner registers its names as declared,
// so the same list serves as file content and as its parameters.
const std::vector<ParamDecl> kTeFile   = { { "te.layers.0.w", { 512, 512 } } };
const std::vector<ParamDecl> kDiffFile = { { "model.diffusion_model.blocks.0.w", { 1024, 1024 } } };

TEST(EngineValidation, MissingOrMisshapedTensorsFailWithTheManagersMessage) {
    struct Case {
        const char * name;
        ParamDecl    registered;
        const char * message;
    };
    const Case cases[] = {
        { "missing", { "blocks.1.w", { 16 } }, "Diffusion model tensor 'model.diffusion_model.blocks.1.w' not in model "
                                               "metadata" },
        { "misshaped", { "blocks.0.w", { 1024, 512 } },
          "Diffusion model tensor 'model.diffusion_model.blocks.0.w' has wrong shape in model metadata of '{file}': "
          "got [1024, 1024, 1, 1], expected [1024, 512, 1, 1]" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LoadedRig rig;
        rig.init("MTL0");
        rig.write_model(kDiffFile);
        auto runner                 = rig.diffusion({ c.registered });
        rig.engine->diffusion_model = runner;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        LogCapture log;
        EXPECT_FALSE(rig.engine->validate_and_load_runners());
        // {file}: the written model's path
        std::string  message = c.message;
        // The scratch directory's path is known only at run time, so the expected text carries a
        // placeholder. The "missing" message has none and is compared as written.
        const size_t at      = message.find("{file}");
        if (at != std::string::npos) {
            message.replace(at, 6, rig.dir.file("model.safetensors"));
        }
        // Two errors are expected in this order: the manager names the tensor, then the engine
        // reports that validation failed. Shapes are printed with four dimensions, the unused ones
        // as 1.
        EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ message, "model metadata validation failed" }));
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "validating model metadata"), 1u);
    }
}

TEST(EngineValidation, IgnoredTensorsAreNotChecked) {
    LoadedRig rig;
    rig.init("MTL0");
    rig.write_model(kDiffFile);
    // The file holds only the first of these two. "__x0__" becomes "model.diffusion_model.__x0__",
    // which is on the ignore list for every version tested above, so its absence must not cause an
    // error.
    auto runner = rig.diffusion({ { "blocks.0.w", { 1024, 1024 } }, { "__x0__", { 1 } } });
    rig.engine->diffusion_model = runner;
    ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
    LogCapture log;
    EXPECT_TRUE(rig.engine->validate_and_load_runners());
    EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
}

TEST(EngineValidation, EagerAndLazyLinesAndTheSummaryByteForByte) {
    for (bool eager : { false, true }) {
        SCOPED_TRACE(eager ? "eager" : "lazy");
        LoadedRig rig;
        // Only the conditioner's weights are sent to the CPU. The summary then has to count 1 MB
        // as RAM and 4 MB as VRAM, although both modules compute on the GPU.
        rig.init("MTL0", "te=CPU");
        std::vector<ParamDecl> all = kTeFile;
        all.insert(all.end(), kDiffFile.begin(), kDiffFile.end());
        rig.write_model(all);
        rig.engine->eager_load       = eager;
        auto cond                    = std::make_shared<FakeConditioner>(kTeFile);
        auto runner                  = rig.diffusion({ { "blocks.0.w", { 1024, 1024 } } });
        rig.engine->cond_stage_model = cond;
        rig.engine->diffusion_model  = runner;
        ASSERT_TRUE(rig.engine->register_group_params(ZeziriZereduvivDADE::Core));
        LogCapture log;
        ASSERT_TRUE(rig.engine->validate_and_load_runners());
        EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
        EXPECT_EQ(log.count(DV_LOG_DEBUG, eager ? "model metadata validated; weights pre-loaded to params backend"
                                                : "model metadata validated; weights will be prepared lazily"),
                  1u);
        // Filtering by source leaves only the engine's own lines. The total is the sum of the
        // sections, 1.00 + 4.00, and a section without registered weights shows N/A, because it
        // has no params backend to report.
        EXPECT_EQ(log.at(DV_LOG_INFO, "diffusion_engine"),
                  std::vector<std::string>{ "total params memory size = 5.00MB (VRAM 4.00MB, RAM 1.00MB): "
                                            "text_encoders 1.00MB(RAM), diffusion_model 4.00MB(VRAM), vae 0.00MB(N/A), "
                                            "controlnet 0.00MB(N/A), extensions 0.00MB(N/A)" });
        ModelManager::TensorState * w = rig.state("model.diffusion_model.blocks.0.w");
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->validated);
        // Validation marks the tensor in both modes, but only the eager one has filled it. In the
        // lazy mode the memory must not be read yet, hence the condition around the read back.
        EXPECT_EQ(w->params_loaded, eager);
        if (eager) {
            std::vector<float> back(4);
            dade_backend_tensor_get(w->tensor, back.data(), 0, sizeof(float) * 4);
            EXPECT_EQ(back, (std::vector<float>{ 0.0f, 0.25f, 0.5f, 0.75f })) << "the file's values";
        }
    }
}

TEST(EngineValidation, SummaryPlacesByTheParamsBackendAndFailsWithoutOne) {
    {
        SCOPED_TRACE("vae on the GPU, extension in RAM");
        LoadedRig rig;
        rig.init("MTL0", "photomaker=CPU");
        // The file also holds 4 MB of diffusion weights for which no runner is registered. They
        // must not appear in the summary, which counts registered parameters and not the content
        // of the file: 256 * 1024 * 4 is 1 MB for the VAE, 512 * 1024 * 4 is 2 MB for the
        // extension.
        rig.write_model({ { "first_stage_model.w", { 256, 1024 } }, { "pmid.w", { 512, 1024 } },
                          { "model.diffusion_model.blocks.0.w", { 1024, 1024 } } });
        auto vae = std::make_shared<FakeParamVAE>(rig.runtime(), rig.engine->model_manager,
                                                  std::vector<ParamDecl>{ { "w", { 256, 1024 } } });
        auto ext = std::make_shared<FakeExtension>(std::vector<ParamDecl>{ { "pmid.w", { 512, 1024 } } },
                                                   std::set<std::string>{});
        rig.engine->first_stage_model = vae;
        rig.engine->generation_extensions.push_back(ext);
        ASSERT_TRUE(rig.engine->register_group_params(ZeziriZereduvivDADE::Autoencoders));
        ASSERT_TRUE(rig.engine->register_group_params(ZeziriZereduvivDADE::Extensions));
        LogCapture log;
        ASSERT_TRUE(rig.engine->validate_and_load_runners());
        EXPECT_EQ(log.at(DV_LOG_INFO, "diffusion_engine"),
                  std::vector<std::string>{ "total params memory size = 3.00MB (VRAM 1.00MB, RAM 2.00MB): "
                                            "text_encoders 0.00MB(N/A), diffusion_model 0.00MB(N/A), vae 1.00MB(VRAM), "
                                            "controlnet 0.00MB(N/A), extensions 2.00MB(RAM)" });
    }
    {
        SCOPED_TRACE("no params backend for a module with weights");
        LoadedRig rig;
        rig.init("MTL0", "te=MTL1");
        rig.write_model(kTeFile);
        auto cond                    = std::make_shared<FakeConditioner>(kTeFile);
        rig.engine->cond_stage_model = cond;
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_CONDITIONER, cond, BACKEND_MODULE_TE));
        // Switched on only after the registration has succeeded, so the failure falls into
        // validate_and_load_runners, which has to ask for the te params backend again. It must
        // then return false and print no summary with a guessed placement.
        dv_test::MtlBackends::config(1).init_fails = true;
        rig.engine->backend_manager.backends.clear();  // MTL1 is opened anew, and fails
        LogCapture log;
        EXPECT_FALSE(rig.engine->validate_and_load_runners());
        EXPECT_EQ(log.at(DV_LOG_ERROR).back(), "failed to initialize te params backend");
        EXPECT_TRUE(log.at(DV_LOG_INFO).empty()) << "no summary";
    }
}

TEST(EngineValidation, SageAttentionFailsBeforeAnyMetadataCheck) {
    for (bool with_model : { true, false }) {
        SCOPED_TRACE(with_model ? "with a diffusion model" : "without");
        LoadedRig       rig;
        dv_ctx_params_t p;
        dv_ctx_params_init(&p);
        p.sage_attn = true;
        rig.init("MTL0", "", "", &p);
        rig.write_model(kDiffFile);
        // The tensor is absent from the file on purpose. If the metadata were checked first, its
        // error would join the exact list compared below.
        auto runner = rig.diffusion({ { "not.in.the.file", { 4 } } });
        if (with_model) {
            // Registration happens in both rounds; only the engine's own pointer differs. Without
            // it the call still fails, but there is no model to report on, so the error log stays
            // empty.
            rig.engine->diffusion_model = runner;
        }
        ASSERT_TRUE(rig.engine->register_runner_params(COMPONENT_DIFFUSION, runner, BACKEND_MODULE_DIFFUSION));
        LogCapture log;
        EXPECT_FALSE(rig.engine->validate_and_load_runners());
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  with_model ? std::vector<std::string>{ "SageAttention is not available in this build (it needs a CUDA "
                                                         "backend)" }
                             : std::vector<std::string>{});
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "validating model metadata"), 0u);
    }
}

TEST(EngineValidation, SwitchesReachEveryRunnerPresentOnEveryCall) {
    LoadedRig rig;
    rig.init("MTL0,te=MTL1");
    rig.write_model(kDiffFile);
    ZeziriZereduvivDADE & e   = *rig.engine;
    // None of these runners is registered and the file's tensors belong to nobody here, so
    // validation has nothing to compare and both calls succeed. What is tested is only how the
    // switches reach the runners the engine points to.
    auto cond                 = std::make_shared<FakeConditioner>(std::vector<ParamDecl>{});
    auto low                  = rig.diffusion({});
    auto high                 = rig.diffusion({});
    auto vae                  = std::make_shared<FakeParamVAE>(rig.runtime(), e.model_manager, std::vector<ParamDecl>{});
    auto tae = std::make_shared<FakeParamVAE>(rig.runtime(), e.model_manager, std::vector<ParamDecl>{}, "tae");
    auto audio = std::make_shared<dv_test::FakeAudioVAE>(rig.runtime(), e.model_manager, std::vector<ParamDecl>{});
    auto ip    = std::make_shared<IPAdapter::IPAdapterRunner>(rig.runtime(), TensorStorageMap(), "ip_adapter",
                                                              e.model_manager);
    e.audio_vae  = audio;
    e.ip_adapter = ip;
    e.cond_stage_model           = cond;
    e.diffusion_model            = low;
    e.high_noise_diffusion_model = high;
    e.first_stage_model          = vae;
    e.tae_first_stage            = tae;

    // Probed: MTL0 answers yes to flash attention and no to direct
    // convolution; MTL1 (the text encoder's) no to both.
    e.flash_attention_probe = [](dade_backend * b, int32_t) { return device_of(b) == "MTL0"; };
    // The answer depends on the dimension alone: no for 2D, yes for 3D. Differing answers would
    // reveal a result stored in the wrong one of the two convolution flags.
    e.conv_direct_probe     = [](dade_backend *, bool three_d) { return three_d; };
    ASSERT_TRUE(e.validate_and_load_runners());
    // The fake conditioner appends each value it is given, so the length of the vector also counts
    // the calls. It is false because the text encoder runs on MTL1, for which the probe says no.
    EXPECT_EQ(cond->flash_attention, std::vector<bool>{ false });
    EXPECT_TRUE(ip->flash_attn_enabled) << "the adapter follows the diffusion module";
    for (DADERunner * r : std::vector<DADERunner *>{ low.get(), high.get(), vae.get(), tae.get(), audio.get() }) {
        EXPECT_TRUE(r->flash_attn_enabled) << r->get_desc();
        EXPECT_FALSE(r->conv2d_direct_enabled) << r->get_desc();
        EXPECT_TRUE(r->conv3d_direct_enabled) << r->get_desc();
    }

    // A changed configuration reaches the same runners on the next call.
    ASSERT_TRUE(dv_parse_flash_attention_assignment("off,te=on", &e.flash_attention_assignment, nullptr));
    // An explicit assignment overrides the probe, and a module's own entry overrides the bare
    // default. Direct 2D convolution is thus on for the diffusion models although the probe says
    // no, and 3D is off for the VAE although the probe says yes.
    ASSERT_TRUE(dv_parse_conv_direct_assignment("on,vae=off", &e.conv_direct_assignment, nullptr));
    ASSERT_TRUE(e.validate_and_load_runners());
    // The second entry is the new value from "te=on", again against the probe's answer for MTL1.
    // The first entry remains from the earlier call.
    EXPECT_EQ(cond->flash_attention, (std::vector<bool>{ false, true }));
    for (DADERunner * r : std::vector<DADERunner *>{ low.get(), high.get() }) {
        EXPECT_FALSE(r->flash_attn_enabled);
        EXPECT_TRUE(r->conv2d_direct_enabled);
        EXPECT_TRUE(r->conv3d_direct_enabled);
    }
    EXPECT_FALSE(ip->flash_attn_enabled);
    // The tiny and the audio autoencoder have no entries of their own and follow "vae". Flash
    // attention is off for them through the bare "off", so a value kept from the first call, when
    // it was on, would show here.
    for (DADERunner * r : std::vector<DADERunner *>{ vae.get(), tae.get(), audio.get() }) {
        EXPECT_FALSE(r->flash_attn_enabled);
        EXPECT_FALSE(r->conv2d_direct_enabled);
        EXPECT_FALSE(r->conv3d_direct_enabled);
    }
}

} // namespace test_diffusion_engine_weights
