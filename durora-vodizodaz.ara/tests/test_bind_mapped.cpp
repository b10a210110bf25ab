// Binding tensors to the memory-mapped fixture file: a bound tensor points
// at the mapping's base plus its record's offset, in the host mapping
// buffer or in the one buffer a device (mock MTL) makes over the mapping;
// widened storage and retyped or resized tensors are never bound; the
// loading threads then copy nothing into bound tensors (the device's
// transfer trace stays empty).
#include "model_io/tensor_load.h"

#include "dv_test_support.h"
#include "runner_test_util.h"
#include "tensor_load_fixture.h"

#include "dade-backend.h"
#include "dade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_bind_mapped {

using namespace tensor_load_fixture;

// Tensor records without data, one per fixture tensor, of its loaded type
// and shape (or of another type for the names in `retype`).
struct Unbound {
    dade_context *                       ctx = nullptr;
    std::map<std::string, dade_tensor *> map;

    Unbound(const std::vector<Stored> & tensors, const std::set<std::string> & retype = {}) {
        dade_init_params p = { 64 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
        for (const Stored & s : tensors) {
            const dade_type t = retype.count(s.ts.name) ? DADE_TYPE_F32 : s.ts.type;
            map[s.ts.name]    = dade_new_tensor(ctx, t, std::min(s.ts.n_dims, 4), s.ts.ne);
        }
    }
    ~Unbound() { dade_free(ctx); }
    Unbound(const Unbound &)             = delete;
    Unbound & operator=(const Unbound &) = delete;
};

const std::set<std::string> kBindable = { "f32", "f16", "bf16", "q8" };

TEST(BindMapped, HostTensorsPointIntoTheMapping) {
    FixtureFile                f;
    std::vector<ModelFileData> files = f.data(true);
    ASSERT_TRUE(files[0].mmap && files[0].mmap_buffer);
    Unbound             u(f.tensors);
    dv_test::LogCapture log;
    const std::vector<MmapTensorStore> stores = bind_mapped_tensors(files, u.map, {}, false, nullptr);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].mmap, files[0].mmap);
    EXPECT_EQ(stores[0].buffer, files[0].mmap_buffer);
    uint64_t bound_bytes = 0;
    for (const Stored & s : f.tensors) {
        SCOPED_TRACE(s.ts.name);
        const dade_tensor * t = u.map[s.ts.name];
        if (kBindable.count(s.ts.name)) {
            EXPECT_EQ(t->buffer, files[0].mmap_buffer.get());
            EXPECT_EQ(t->data, files[0].mmap->data + s.ts.offset);
            EXPECT_EQ(memcmp(t->data, s.loaded.data(), s.loaded.size()), 0);
            bound_bytes += s.loaded.size();
        } else {  // 8-bit floats and 64-bit storage: their file bytes are not the loaded ones
            EXPECT_EQ(t->buffer, nullptr);
            EXPECT_EQ(t->data, nullptr);
        }
    }
    const std::vector<std::string> info = log.at(DV_LOG_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind(dv_format("memory-mapped 4 tensors in 1 files (%.2f MB), taking ",
                                      (double) bound_bytes / 1048576.0),
                            0),
              0u)
        << info[0];
    EXPECT_TRUE(device_mmap_buffers(files).empty());  // the host buffer is not a device buffer
}

TEST(BindMapped, MismatchesStayUnbound) {
    FixtureFile                f;
    // a record with a fifth size: the same first four sizes, twice the bytes
    f.tensors[0].ts.ne[4]  = 2;
    f.tensors[0].ts.n_dims = 5;
    f.tensors[0].ts.ne[1]  = 1;  // 64 x 1 x 1 x 1 x 2 = 128 of the 192 floats
    std::vector<ModelFileData> files = f.data(true);
    Unbound                    u(f.tensors, { "f16", "bf16" });  // created as f32: a weight type in force
    const std::vector<MmapTensorStore> stores = bind_mapped_tensors(files, u.map, { "q" }, false, nullptr);
    for (const char * name : { "f32", "f16", "bf16", "q8" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(u.map[name]->data, nullptr);
    }
    EXPECT_TRUE(stores.empty());

    std::map<std::string, dade_tensor *> none;
    dv_test::LogCapture                  log;
    EXPECT_TRUE(bind_mapped_tensors(files, none, {}, false, nullptr).empty());
    EXPECT_EQ(log.count(DV_LOG_INFO, "memory-mapped 0 tensors in 0 files (0.00 MB), taking 0.00s"), 1u);

    std::vector<ModelFileData> streamed = f.data(false);  // nothing mapped, nothing bound
    Unbound                    v(f.tensors);
    EXPECT_TRUE(bind_mapped_tensors(streamed, v.map, {}, false, nullptr).empty());
    EXPECT_EQ(v.map["q8"]->data, nullptr);
}

TEST(BindMapped, ADeviceGetsOneBufferPerFileAndLoadsSkipIt) {
    dv_test::MtlBackends       mtl;
    dade_backend_dev_t         dev = dade_backend_reg_dev_get(fake_device::mtl(), 0);
    fake_device::Device *      fd  = fake_device::mtl_device(0);
    FixtureFile                f;
    std::vector<ModelFileData> files = f.data(true);
    dv_test::LogCapture        log;
    Unbound                    first(f.tensors);
    Unbound                    second(f.tensors);
    const auto                 a = bind_mapped_tensors(files, first.map, {}, false, dev);
    const auto                 b = bind_mapped_tensors(files, second.map, {}, false, dev);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].buffer, b[0].buffer);
    EXPECT_EQ(fd->calls("from_host_ptr").size(), 1u);
    EXPECT_EQ(log.count(DV_LOG_INFO, "mmap: mapped '" + f.path + "' for MTL0"), 1u);
    const std::vector<BackendBufferHandle> device_buffers = device_mmap_buffers(files);
    ASSERT_EQ(device_buffers.size(), 1u);
    EXPECT_EQ(device_buffers[0], a[0].buffer);
    EXPECT_FALSE(dade_backend_buffer_is_host(a[0].buffer.get()));
    EXPECT_EQ(dade_backend_buffer_get_base(a[0].buffer.get()), (void *) files[0].mmap->data);
    for (const Stored & s : f.tensors) {
        SCOPED_TRACE(s.ts.name);
        if (kBindable.count(s.ts.name)) {
            EXPECT_EQ(second.map[s.ts.name]->buffer, a[0].buffer.get());
            EXPECT_EQ(second.map[s.ts.name]->data, files[0].mmap->data + s.ts.offset);
        } else {
            EXPECT_EQ(second.map[s.ts.name]->data, nullptr);
        }
    }

    // a load over the bound tensors copies nothing into them
    fd->reset_trace();
    TensorLoadOptions o;
    o.n_threads = 3;
    auto bound_only = [&](const TensorStorage & ts, dade_tensor ** dst) {
        *dst = kBindable.count(ts.name) ? second.map[ts.name] : nullptr;
        return true;
    };
    EXPECT_TRUE(load_model_file_tensors(files, bound_only, o));
    EXPECT_TRUE(fd->calls("set").empty());
    EXPECT_TRUE(fd->calls("async").empty());
}

TEST(BindMapped, ADeviceThatCannotWrapTheMappingLoadsInstead) {
    dv_test::MtlBackends mtl;
    dv_test::MtlBackends::config(1).from_host_ptr_fails = true;
    dade_backend_dev_t         dev = dade_backend_reg_dev_get(fake_device::mtl(), 1);
    FixtureFile                f;
    std::vector<ModelFileData> files = f.data(true);
    Unbound                    u(f.tensors);
    dv_test::LogCapture        log;
    EXPECT_TRUE(bind_mapped_tensors(files, u.map, {}, false, dev).empty());
    EXPECT_EQ(log.count(DV_LOG_WARN, "mmap: MTL1 cannot map '" + f.path + "', loading it instead"), 1u);
    EXPECT_EQ(u.map["f32"]->data, nullptr);
    EXPECT_TRUE(device_mmap_buffers(files).empty());
}

} // namespace test_bind_mapped
