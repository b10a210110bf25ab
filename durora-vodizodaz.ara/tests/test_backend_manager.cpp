// The backend manager on the CPU and the mock MTL registry (MTL0, MTL1):
// module backends from the three texts, one backend object per device
// whatever name reaches it, device lists, params backends (disk included),
// split modes, every validation message and the order of the checks, the
// failure logs of backend creation, the default device's fall-back to the
// CPU, the row-split buffer type through a registry function, and the
// freeing of every backend by a second init (counted by the mock devices'
// live backends).
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/backend_manager.h"
#include "core/dade_extend_backend.h"

#include "dade-backend-reg.h"
#include "fake_gpu.h"

#include <string>
#include <vector>

namespace test_backend_manager {

using dv_test::LogCapture;

// The tests that state a property for every module loop over this table, so a module missing from
// it goes unchecked without any failure.
const BackendModule all_modules[] = {
    BACKEND_MODULE_DIFFUSION,  BACKEND_MODULE_TE,       BACKEND_MODULE_CLIP_VISION,
    BACKEND_MODULE_VAE,        BACKEND_MODULE_CONTROLNET, BACKEND_MODULE_PHOTOMAKER,
    BACKEND_MODULE_UPSCALER,   BACKEND_MODULE_DETECTOR, BACKEND_MODULE_AUDIO_ENCODER,
};

// Gives a readable marker instead of dereferencing null, so a failed comparison prints which
// device was expected and that none came. The name keeps the device's own spelling ("MTL0"),
// unlike the lower-case keys of the manager's map.
std::string device_of(dade_backend * backend) {
    if (backend == nullptr) {
        return "<null>";
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev ? dade_backend_dev_name(dev) : "<no device>";
}

// Keeps order, length and repeats of the input, so one comparison with a list of names checks the
// order of the devices and the absence of duplicates together.
std::vector<std::string> devices_of(const std::vector<dade_backend *> & backends) {
    std::vector<std::string> out;
    for (dade_backend * b : backends) {
        out.push_back(device_of(b));
    }
    return out;
}

// Reads the count from the mock device and not from the manager's map, so a backend that was
// created and then lost from the map still shows.
int live(int mtl_index) {
    return fake_device::mtl_device(mtl_index)->n_backends;
}

// Tests switch device settings such as init_fails and leave them switched, and they compare exact
// live counts, so the mock devices are reset both before and after each test.
struct BackendManagerMock : testing::Test {
    void SetUp() override {
        fake_device::mtl();
        fake_device::reset_mtl();
    }
    void TearDown() override { fake_device::reset_mtl(); }

    // Each test gets a fresh fixture and with it a fresh manager. The member is destroyed after
    // TearDown has run, so any backends it still holds are freed after the last reset.
    BackendManager manager;

    // A fatal assertion leaves only this helper, not the calling test; a test whose init failed
    // runs on against that manager. Calling it again within a test replaces the earlier
    // assignments and frees their backends, so pointers obtained before are stale afterwards.
    void init(const char * backend, const char * params = "", const char * split = "") {
        std::string error;
        ASSERT_TRUE(manager.init(backend, params, split, &error)) << backend << " / " << params << ": " << error;
    }
};

// Null texts count as empty ones: every module runs on the first GPU, keeps its params there and
// splits by layer. Comparing pointers, not just names, proves that the modules share a single
// object.
TEST_F(BackendManagerMock, EmptyTextPutsEveryModuleOnTheFirstGpu) {
    LogCapture log;
    init(nullptr, nullptr, nullptr);
    EXPECT_TRUE(manager.backends.empty()) << "backends are created on first use";
    dade_backend * first = manager.runtime_backend(BACKEND_MODULE_DIFFUSION);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(device_of(first), "MTL0");
    for (BackendModule m : all_modules) {
        EXPECT_EQ(manager.runtime_backend(m), first) << dv_backend_module_name(m);
        EXPECT_EQ(manager.params_backend(m), first) << dv_backend_module_name(m);
        EXPECT_EQ(manager.runtime_backends(m), std::vector<dade_backend *>{ first }) << dv_backend_module_name(m);
        EXPECT_TRUE(manager.params_backend_follows_runtime(m));
        EXPECT_FALSE(manager.params_backend_is_disk(m));
        EXPECT_FALSE(manager.runtime_backend_is_cpu(m));
        EXPECT_EQ(manager.split_mode(m), BACKEND_SPLIT_LAYER);
    }
    ASSERT_EQ(manager.backends.size(), 1u);
    // The map key is the lower-case device name, although the device calls itself "MTL0".
    EXPECT_EQ(manager.backends.count("mtl0"), 1u);
    EXPECT_EQ(live(0), 1);
    // This debug line marks the fall-back to the CPU. The capture starts before init, so a detour
    // through the CPU at any point of the test would be counted.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 0u);
}

// Case, surrounding blanks, the registry-style name "Metal", the shortened "mtl" and the default
// tokens, the empty name among them, must all resolve to the device before the cache is searched.
// Caching by the text as given would make one backend per spelling.
TEST_F(BackendManagerMock, NamesOfOneDeviceShareOneBackend) {
    init("");
    dade_backend * b = manager.init_cached_backend("Metal");
    ASSERT_NE(b, nullptr);
    for (const char * name : { "mtl", "MTL0", " mtl0 ", "gpu", "auto", "", "Mtl" }) {
        EXPECT_EQ(manager.init_cached_backend(name), b) << '"' << name << '"';
    }
    EXPECT_EQ(manager.backends.size(), 1u);
    // The map size alone would miss a duplicate that was created and then not stored; the device's
    // own count does not.
    EXPECT_EQ(live(0), 1) << "a second backend of the device was left alive";
    dade_backend * cpu = manager.init_cached_backend("CPU");
    ASSERT_NE(cpu, nullptr);
    EXPECT_NE(cpu, b);
    EXPECT_EQ(manager.init_cached_backend(" cpu"), cpu);
    EXPECT_EQ(manager.backends.count("cpu"), 1u);
}

// Asking for the CPU by name ends on the same device as the fall-back does, but must not log the
// fall-back's debug line.
TEST_F(BackendManagerMock, NamedCpuIsNotTheDefaultPath) {
    LogCapture log;
    init("cpu");
    for (BackendModule m : all_modules) {
        EXPECT_EQ(device_of(manager.runtime_backend(m)), "CPU") << dv_backend_module_name(m);
        EXPECT_TRUE(manager.runtime_backend_is_cpu(m));
        EXPECT_TRUE(manager.params_backend_is_cpu(m));
        EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(m));
    }
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 0u);
}

// A comma separates entries and '&' joins the devices of one entry; the entry without "module=" is
// the default. So diffusion gets MTL0, MTL1, and vae, written as MTL1, MTL0, MTL1, gets MTL1,
// MTL0: the written order stays and the repeat is dropped.
TEST_F(BackendManagerMock, DeviceLists) {
    init("te=cpu,mtl0&mtl1,vae=MTL1 & mtl0 & mtl1");
    const std::vector<dade_backend *> both = manager.runtime_backends(BACKEND_MODULE_DIFFUSION);
    EXPECT_EQ(devices_of(both), (std::vector<std::string>{ "MTL0", "MTL1" }));
    EXPECT_EQ(manager.runtime_backend(BACKEND_MODULE_DIFFUSION), both.at(0));
    const std::vector<dade_backend *> vae = manager.runtime_backends(BACKEND_MODULE_VAE);
    EXPECT_EQ(devices_of(vae), (std::vector<std::string>{ "MTL1", "MTL0" })) << "a device named twice comes once";
    // The two lists hold the same two objects in opposite order, so lists of different modules
    // draw on one cache.
    EXPECT_EQ(vae.at(0), both.at(1));
    EXPECT_EQ(vae.at(1), both.at(0));
    EXPECT_EQ(devices_of(manager.runtime_backends(BACKEND_MODULE_TE)), std::vector<std::string>{ "CPU" });
    EXPECT_EQ(live(0), 1);
    EXPECT_EQ(live(1), 1);
    // params follow the first device of the list
    EXPECT_EQ(manager.params_backend(BACKEND_MODULE_VAE), both.at(1));
}

// A params entry may name another device, the runtime's own device or the disk. Without an entry
// or a default, params follow the runtime backend, as diffusion does here.
TEST_F(BackendManagerMock, ParamsBackends) {
    init("mtl0", "te=cpu,vae=DISK,controlnet=metal");
    dade_backend * gpu = manager.runtime_backend(BACKEND_MODULE_DIFFUSION);
    EXPECT_EQ(device_of(manager.params_backend(BACKEND_MODULE_TE)), "CPU");
    EXPECT_TRUE(manager.params_backend_is_cpu(BACKEND_MODULE_TE));
    EXPECT_FALSE(manager.runtime_backend_is_cpu(BACKEND_MODULE_TE));
    EXPECT_FALSE(manager.params_backend_follows_runtime(BACKEND_MODULE_TE));

    EXPECT_TRUE(manager.params_backend_is_disk(BACKEND_MODULE_VAE));
    EXPECT_EQ(manager.params_backend(BACKEND_MODULE_VAE), gpu) << "disk weights compute on the runtime backend";
    EXPECT_FALSE(manager.params_backend_follows_runtime(BACKEND_MODULE_VAE));

    EXPECT_EQ(manager.params_backend(BACKEND_MODULE_CONTROLNET), gpu);
    EXPECT_TRUE(manager.params_backend_follows_runtime(BACKEND_MODULE_DIFFUSION));
    EXPECT_FALSE(manager.params_backend_is_disk(BACKEND_MODULE_DIFFUSION));

    // A bare "disk" is the default for every module. This init also frees the backend that gpu
    // points to, so the checks below ask the manager again.
    init("", "disk");
    EXPECT_TRUE(manager.params_backend_is_disk(BACKEND_MODULE_TE));
    EXPECT_EQ(manager.params_backend(BACKEND_MODULE_TE), manager.runtime_backend(BACKEND_MODULE_TE));
}

TEST_F(BackendManagerMock, SplitModes) {
    // Mode names ignore case and the blanks around names and modes are dropped. The bare "layer"
    // is the default even though it comes last, so the order of entries does not matter.
    init("mtl0&mtl1", "", "vae=Row, te = ROW ,layer");
    EXPECT_EQ(manager.split_mode(BACKEND_MODULE_VAE), BACKEND_SPLIT_ROW);
    EXPECT_EQ(manager.split_mode(BACKEND_MODULE_TE), BACKEND_SPLIT_ROW);
    EXPECT_EQ(manager.split_mode(BACKEND_MODULE_DIFFUSION), BACKEND_SPLIT_LAYER);
    init("mtl0&mtl1", "", "row");
    EXPECT_EQ(manager.split_mode(BACKEND_MODULE_UPSCALER), BACKEND_SPLIT_ROW);
}

TEST_F(BackendManagerMock, HostBufferSupportFollowsTheDevice) {
    init("te=cpu,mtl1");
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(BACKEND_MODULE_TE));
    // The capability is switched off after the backend exists, and the answer changes with it:
    // host buffer support is looked up on each question and must not be remembered from creation.
    // The CPU's answer stays as it was.
    fake_device::mtl_device(1)->cfg.caps.buffer_from_host_ptr = false;
    EXPECT_FALSE(manager.runtime_backend_supports_host_buffer(BACKEND_MODULE_DIFFUSION));
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(BACKEND_MODULE_TE));
}

TEST_F(BackendManagerMock, ValidationMessages) {
    struct Case {
        const char * backend;
        const char * params;
        const char * split;
        std::string  message;
    };
    // Messages quote the device list without its module prefix and outer blanks, but with the
    // inner spacing and case as typed: " & & " is reported as '& &', and "vae=mtl0&Default" as
    // 'mtl0&Default'.
    const Case cases[] = {
        { "auto&mtl1", "", "", "default backend token is not allowed in a device list 'auto&mtl1'" },
        { "vae=mtl0&Default", "", "", "default backend token is not allowed in a device list 'mtl0&Default'" },
        { "disk", "", "", "backend 'disk' is only supported by params_backend" },
        { "te=mtl0&DISK", "", "", "backend 'disk' is only supported by params_backend" },
        { "&", "", "", "invalid backend device list '&'" },
        { " & & ", "", "", "invalid backend device list '& &'" },
        { "nothing", "", "", "backend 'nothing' was not found" },
        { "mtl0&MTL2", "", "", "backend 'MTL2' was not found" },
        { "metal0", "", "", "backend 'metal0' was not found" },
        { "", "mtl0&mtl1", "", "params_backend does not accept device lists ('mtl0&mtl1')" },
        { "", "vae=mtl0 & cpu", "", "params_backend does not accept device lists ('mtl0 & cpu')" },
        { "", "MTL9", "", "backend 'MTL9' was not found" },
        { "", "", "columns", "invalid split mode 'columns' (expected layer or row)" },
        { "", "", "vae=Columns", "invalid split mode 'Columns' (expected layer or row)" },
        // parse failures come first and carry the parser's message
        { "vae=", "", "", "invalid backend assignment 'vae='" },
        { "", "bogus=cpu", "", "unknown backend module 'bogus'" },
        { "nothing", "", "te=", "invalid backend assignment 'te='" },
        // the defaults are checked before any module entry, then the
        // backend, params and split entries in turn
        { "te=nothing", "mtl0&mtl1", "", "params_backend does not accept device lists ('mtl0&mtl1')" },
        { "te=nothing", "", "columns", "invalid split mode 'columns' (expected layer or row)" },
        { "te=nothing", "vae=mtl0&mtl1", "vae=x", "backend 'nothing' was not found" },
        { "", "vae=mtl0&mtl1", "vae=x", "params_backend does not accept device lists ('mtl0&mtl1')" },
    };
    // A new manager for each row keeps an earlier failure from influencing the next one.
    for (const Case & c : cases) {
        BackendManager m;
        std::string    error;
        EXPECT_FALSE(m.init(c.backend, c.params, c.split, &error)) << c.backend << " / " << c.params << " / " << c.split;
        EXPECT_EQ(error, c.message) << c.backend << " / " << c.params << " / " << c.split;
        // The error pointer is optional; the same texts must fail without it too.
        EXPECT_FALSE(m.init(c.backend, c.params, c.split, nullptr));
    }
    struct Valid {
        const char * backend;
        const char * params;
        const char * split;
    };
    // Texts that must pass, among them the shortened names "mt" and "c", a default token for
    // params, and a split text of one blank, which counts as no entry.
    const Valid valid[] = {
        { "mtl0&mtl1", "disk", "row" },
        { "Metal", "cpu", "Layer" },
        { "te=cpu,vae=mtl1", "vae=disk,te=metal", "vae=ROW,layer" },
        { "gpu, vae = MTL1&MTL0", "default", "" },
        { "mt", "c", " " },
    };
    for (const Valid & v : valid) {
        BackendManager m;
        std::string    error;
        EXPECT_TRUE(m.init(v.backend, v.params, v.split, &error)) << v.backend << ": " << error;
        EXPECT_TRUE(m.backends.empty()) << "validation creates no backend";
    }
    // The managers of both loops are destroyed by now, so a count above zero would be a leaked
    // backend.
    EXPECT_EQ(live(0), 0);
    EXPECT_EQ(live(1), 0);
}

TEST_F(BackendManagerMock, CreationFailuresAreLogged) {
    init("vae=mtl1&mtl0,controlnet=mtl1,mtl0");
    // The name still resolves, so only the creation of the backend fails, not the validation done
    // by init.
    fake_device::mtl_device(1)->cfg.init_fails = true;
    {
        LogCapture log;
        EXPECT_EQ(manager.runtime_backend(BACKEND_MODULE_CONTROLNET), nullptr);
        // The whole list of errors is compared, so an additional message fails the test as well.
        // Each block has its own capture to keep the messages apart.
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "failed to initialize backend 'mtl1'" });
    }
    {
        LogCapture log;
        EXPECT_EQ(manager.init_cached_backend("nothing"), nullptr);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "backend 'nothing' was not found" });
    }
    {
        LogCapture log;
        // A device that fails is skipped and the rest of the list is still used. It leaves two
        // errors, one from the creation and one that names the module.
        EXPECT_EQ(devices_of(manager.runtime_backends(BACKEND_MODULE_VAE)), std::vector<std::string>{ "MTL0" });
        EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "failed to initialize backend 'mtl1'",
                                                                   "failed to initialize backend 'mtl1' for module vae" }));
    }
    // MTL0 already has a cached backend from the vae list, and the flag only acts on creation.
    // That backend has to be dropped before the failure can show.
    fake_device::mtl_device(0)->cfg.init_fails = true;
    manager.reset();
    init("mtl1&mtl0");
    {
        // every device fails: the module's first device is tried once more
        LogCapture log;
        EXPECT_TRUE(manager.runtime_backends(BACKEND_MODULE_DIFFUSION).empty());
        EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{
                                            "failed to initialize backend 'mtl1'",
                                            "failed to initialize backend 'mtl1' for module diffusion",
                                            "failed to initialize backend 'mtl0'",
                                            "failed to initialize backend 'mtl0' for module diffusion",
                                            "failed to initialize backend 'mtl1'",
                                        }));
    }
    // Failed creations leave no entry behind, not even a null one.
    EXPECT_TRUE(manager.backends.empty());
}

// When the default device fails, the search goes to the CPU and not on to MTL1. The two warnings,
// compared as a complete list, show that path.
TEST_F(BackendManagerMock, DefaultDeviceFallsBackToTheCpu) {
    fake_device::mtl_device(0)->cfg.init_fails = true;
    init("");
    LogCapture     log;
    dade_backend * b = manager.runtime_backend(BACKEND_MODULE_VAE);
    EXPECT_EQ(device_of(b), "CPU");
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{ "device MTL0 failed to init", "loading CPU backend" }));
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 1u);
    EXPECT_EQ(manager.backends.count("cpu"), 1u);
    EXPECT_EQ(manager.init_cached_backend("cpu"), b) << "the fall-back is the CPU's one backend";
    // The default's own name (MTL0) has no backend, so the next question
    // searches again and ends at the cached CPU backend.
    EXPECT_EQ(manager.runtime_backend(BACKEND_MODULE_TE), b);
    EXPECT_EQ(manager.backends.size(), 1u);
    // The capture has been open since before the first question, so the two lines are one for each
    // search.
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 2u);
}

TEST_F(BackendManagerMock, SecondInitFreesTheFirstCallsBackends) {
    init("mtl0&mtl1");
    ASSERT_EQ(manager.runtime_backends(BACKEND_MODULE_DIFFUSION).size(), 2u);
    EXPECT_EQ(live(0), 1);
    EXPECT_EQ(live(1), 1);
    init("cpu");
    // The old backends are gone as soon as init returns, before the new assignment has created
    // anything.
    EXPECT_EQ(live(0), 0);
    EXPECT_EQ(live(1), 0);
    EXPECT_TRUE(manager.backends.empty());
    EXPECT_EQ(manager.runtime_assignment.default_backend, "cpu");
    // a failed init frees them as well
    init("mtl1");
    ASSERT_NE(manager.runtime_backend(BACKEND_MODULE_TE), nullptr);
    EXPECT_EQ(live(1), 1);
    // "disk" is refused as a runtime backend, yet MTL1's backend is freed all the same: a caller
    // cannot keep the old backends by way of a failed init.
    EXPECT_FALSE(manager.init("disk", "", "", nullptr));
    EXPECT_EQ(live(1), 0);
    {
        BackendManager scoped;
        ASSERT_TRUE(scoped.init("mtl0", "", "", nullptr));
        ASSERT_NE(scoped.runtime_backend(BACKEND_MODULE_TE), nullptr);
        // The fixture's manager holds nothing on MTL0 at this point, so this one backend belongs
        // to the scoped manager alone.
        EXPECT_EQ(live(0), 1);
    }
    EXPECT_EQ(live(0), 0) << "the destructor frees the backends";
}

// The registry's row-split function, as a registry would offer it.
int                seen_device = -1;
// The split function is handed over as a plain function pointer and cannot capture locals, so it
// leaves what it received in these file-level variables for the test to read.
std::vector<float> seen_split;
// Reads exactly 64 floats from tensor_split, so the caller has to pass an array of at least that
// length however few shares it was given. main_device is an index within the registry: 1 returns
// the buffer type of MTL1.
dade_backend_buffer_type_t fake_split_buffer_type(int main_device, const float * tensor_split) {
    seen_device = main_device;
    seen_split.assign(tensor_split, tensor_split + 64);
    return dade_backend_dev_buffer_type(dade_backend_reg_dev_get(fake_device::mtl(), size_t(main_device)));
}

// Three cases give null before the function is registered: a registry without it, a null backend,
// and the CPU backend. Once it is registered, the manager has to turn the backend into its device
// index and pad the shares.
TEST_F(BackendManagerMock, SplitBufferTypeThroughTheRegistry) {
    init("mtl0&mtl1");
    dade_backend * mtl1 = manager.init_cached_backend("mtl1");
    ASSERT_NE(mtl1, nullptr);
    EXPECT_EQ(manager.split_buffer_type(mtl1, { 0.25f, 0.75f }), nullptr) << "the registry offers no split type";
    EXPECT_EQ(manager.split_buffer_type(nullptr, { 1.0f }), nullptr);
    EXPECT_EQ(manager.split_buffer_type(manager.init_cached_backend("cpu"), { 1.0f }), nullptr);

    // The manager finds the function by this exact name, so the string has to match the one it
    // looks up.
    fake_device::set_proc_address(fake_device::mtl(), "dade_backend_split_buffer_type",
                                  (void *) &fake_split_buffer_type);
    dade_backend_buffer_type_t buft = manager.split_buffer_type(mtl1, { 0.25f, 0.75f });
    // Withdrawn right after the one call, since the registry is shared with the other tests and
    // these expect no split type unless they register one.
    fake_device::set_proc_address(fake_device::mtl(), "dade_backend_split_buffer_type", nullptr);
    EXPECT_EQ(buft, dade_backend_dev_buffer_type(dade_backend_get_device(mtl1)));
    EXPECT_EQ(seen_device, 1);
    // 0.25 and 0.75 are exact in binary floating point, so the vectors can be compared for
    // equality without a tolerance.
    std::vector<float> expected(64, 0.0f);
    expected[0] = 0.25f;
    expected[1] = 0.75f;
    EXPECT_EQ(seen_split, expected) << "the shares padded with zeros to 64";
}

} // namespace test_backend_manager
