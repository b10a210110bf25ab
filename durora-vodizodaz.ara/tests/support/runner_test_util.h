// Small helpers of the runner tests: backends on the mock MTL devices for
// the lifetime of a test (devices configured back to their first state on
// both ends), and a scratch file path.
#pragma once

#include "fake_gpu.h"

#include "dade-backend.h"

#include <string>
#include <unistd.h>

namespace dv_test {

struct MtlBackends {
    dade_backend_t mtl0 = nullptr;
    dade_backend_t mtl1 = nullptr;

    MtlBackends() {
        fake_device::reset_mtl();
        mtl0 = open(0);
        mtl1 = open(1);
    }
    ~MtlBackends() {
        dade_backend_free(mtl0);
        dade_backend_free(mtl1);
        fake_device::reset_mtl();
    }
    MtlBackends(const MtlBackends &)             = delete;
    MtlBackends & operator=(const MtlBackends &) = delete;

    // A further backend on device i, owned by the caller.
    static dade_backend_t open(int i) {
        return dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), size_t(i)), nullptr);
    }
    static fake_device::Config & config(int i) { return fake_device::mtl_device(i)->cfg; }
};

// A file name under the temporary directory, unique to this process.
inline std::string scratch_path(const std::string & stem) {
    const char * dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid());
}

} // namespace dv_test
