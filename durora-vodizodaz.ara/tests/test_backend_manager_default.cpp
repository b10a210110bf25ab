// The backend manager's default device where the mock MTL devices are not
// registered, and its DV_VK_DEVICE selection. Each test needs a registry and
// an environment of its own: CTest runs every test of this program in a
// process of its own, so a fake registry one test registers never meets
// another test. Without any GPU the default device is the CPU, announced
// as "Using CPU backend" on the default path only; DV_VK_DEVICE is read as
// a base-10 number naming device "Vulkan<n>", with a warning for every way
// it can fail and the default device after it.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "core/backend_manager.h"

#include "dade-backend-reg.h"
#include "fake_gpu.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace test_backend_manager_default {

using dv_test::LogCapture;

std::string device_of(dade_backend * backend) {
    if (backend == nullptr) {
        return "<null>";
    }
    dade_backend_dev_t dev = dade_backend_get_device(backend);
    return dev ? dade_backend_dev_name(dev) : "<no device>";
}

bool has_gpu() {
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        if (dade_backend_dev_type(dade_backend_dev_get(i)) != DADE_BACKEND_DEVICE_TYPE_CPU) {
            return true;
        }
    }
    return false;
}

struct EnvVar {
    EnvVar(const char * value) { setenv("DV_VK_DEVICE", value, 1); }
    ~EnvVar() { unsetenv("DV_VK_DEVICE"); }
};

TEST(BackendManagerNoGpu, CpuIsAnnouncedOnTheDefaultPathOnly) {
    ASSERT_FALSE(has_gpu()) << "this test needs a process of its own";
    unsetenv("DV_VK_DEVICE");
    BackendManager manager;
    {
        LogCapture log;
        ASSERT_TRUE(manager.init("cpu", "", "", nullptr));
        EXPECT_EQ(device_of(manager.runtime_backend(BACKEND_MODULE_DIFFUSION)), "CPU");
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 0u);
    }
    {
        LogCapture log;
        ASSERT_TRUE(manager.init("", "", "", nullptr));
        dade_backend * b = manager.runtime_backend(BACKEND_MODULE_VAE);
        EXPECT_EQ(device_of(b), "CPU");
        EXPECT_TRUE(manager.runtime_backend_is_cpu(BACKEND_MODULE_TE));
        EXPECT_EQ(manager.init_cached_backend("auto"), b);
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "Using CPU backend"), 1u);
        EXPECT_TRUE(log.at(DV_LOG_WARN).empty()) << "the CPU is the default device here, not a fall-back";
        EXPECT_EQ(manager.backends.count("cpu"), 1u);
    }
    // with no GPU, "gpu" names nothing
    std::string error;
    EXPECT_FALSE(manager.init("gpu", "", "", &error));
    EXPECT_EQ(error, "backend 'gpu' was not found");
}

// What one DV_VK_DEVICE value logs and which device the default then is.
struct EnvCase {
    const char *             value;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
    std::string              device;
};

void run_env_case(const EnvCase & c) {
    EnvVar         env(c.value);
    BackendManager manager;
    ASSERT_TRUE(manager.init("", "", "", nullptr));
    LogCapture log;
    EXPECT_EQ(device_of(manager.runtime_backend(BACKEND_MODULE_DIFFUSION)), c.device) << c.value;
    EXPECT_EQ(log.at(DV_LOG_WARN), c.warnings) << c.value;
    std::vector<std::string> infos;
    for (const std::string & line : log.at(DV_LOG_INFO)) {
        if (line.find("DV_VK_DEVICE") != std::string::npos) {
            infos.push_back(line);
        }
    }
    EXPECT_EQ(infos, c.infos) << c.value;
}

TEST(BackendManagerVkDevice, NumberWithoutDevice) {
    run_env_case({ "3",
                   { "Device Vulkan3 requested by DV_VK_DEVICE was not found. Falling back to the default device." },
                   {},
                   "CPU" });
}

TEST(BackendManagerVkDevice, BlanksZerosAndTrailingText) {
    run_env_case({ "  007xyz",
                   { "Device Vulkan7 requested by DV_VK_DEVICE was not found. Falling back to the default device." },
                   {},
                   "CPU" });
}

TEST(BackendManagerVkDevice, NotANumber) {
    run_env_case({ "first",
                   { "DV_VK_DEVICE environment variable is not a valid integer (first). Falling back to the default "
                     "device." },
                   {},
                   "CPU" });
}

TEST(BackendManagerVkDevice, Empty) {
    run_env_case({ "",
                   { "DV_VK_DEVICE environment variable is not a valid integer (). Falling back to the default "
                     "device." },
                   {},
                   "CPU" });
}

TEST(BackendManagerVkDevice, OutOfRange) {
    run_env_case({ "18446744073709551616",
                   { "DV_VK_DEVICE environment variable value is out of range for `unsigned long long` type "
                     "(18446744073709551616). Falling back to the default device." },
                   {},
                   "CPU" });
}

// A fake Vulkan registry: Vulkan1 starts, Vulkan2 cannot.
void register_vulkan() {
    fake_device::Config ok;
    ok.name = "Vulkan1";
    fake_device::Config broken;
    broken.name       = "Vulkan2";
    broken.init_fails = true;
    fake_device::register_backend("VK", { ok, broken });
}

TEST(BackendManagerVkDevice, SelectsTheNamedDevice) {
    register_vulkan();
    run_env_case({ "1", {}, { "Selecting Vulkan1 as main device by env var DV_VK_DEVICE" }, "Vulkan1" });
}

TEST(BackendManagerVkDevice, DeviceThatFailsToStart) {
    register_vulkan();
    // the default device after the warning is the first GPU, Vulkan1
    run_env_case({ "2",
                   { "Device Vulkan2 requested by DV_VK_DEVICE failed to init. Falling back to the default device." },
                   { "Selecting Vulkan2 as main device by env var DV_VK_DEVICE" },
                   "Vulkan1" });
}

TEST(BackendManagerVkDevice, NamedBackendsIgnoreIt) {
    register_vulkan();
    EnvVar         env("1");
    BackendManager manager;
    ASSERT_TRUE(manager.init("cpu", "", "", nullptr));
    LogCapture log;
    EXPECT_EQ(device_of(manager.runtime_backend(BACKEND_MODULE_TE)), "CPU");
    EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
    EXPECT_TRUE(log.at(DV_LOG_INFO).empty());
}

} // namespace test_backend_manager_default
