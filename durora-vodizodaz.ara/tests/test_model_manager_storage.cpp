// Model manager params storage: the chunking of allocated storage on a mock
// device whose largest buffer is small (1 MiB standing for 1 GiB), the
// buffer type of a tensor consumed by a row gather (the device's own, the
// CPU's when the device refuses, none when both do), weights served from
// the mapped file or read into allocated memory on the host and on mock
// MTL0, two registered tensors of one stored tensor read in one pass or
// two, the undoing of a failed load, the release of disk-mode storage, and
// mapped weights moved into memory of ours before an in-place change.
//
// Expected bytes are the GGUF builder's own (written independently of the
// readers); tensors stored in parts are checked against numpy's
// concatenation (tests/reference/tensor_parts_ref.py).
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"

#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace test_model_manager_storage {

using dv_test::LogCapture;
using gguf_test_files::TensorSpec;
using model_manager_fixture::block_of;
using model_manager_fixture::bytes_of;
using model_manager_fixture::Cpu;
using model_manager_fixture::ModelFiles;
using model_manager_fixture::state;
using model_manager_fixture::states_of;
using model_manager_fixture::Tensors;
using Block = ModelManager::ParamsStorageBlock;

// Sizes below are counted in this unit. kKiB * kKiB is 1,048,576 bytes, and a size already given
// in KiB times kKiB makes that many MiB: 700 * kKiB in a ChunkCase is 716,800 KiB, which is 700
// MiB.
constexpr size_t kKiB = 1024;

// Looked up by device type, so a test needs no CPU backend of its own to ask for it. The result is
// compared by pointer with what the manager chooses and with the type of the buffers it allocates.
dade_backend_buffer_type_t cpu_buffer_type() {
    return dade_backend_dev_buffer_type(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU));
}

// Two bytes in become four bytes out: the 16 stored bytes of eight f16 values give 32. The result
// is handed back as raw bytes so that it can be compared directly with bytes_of, without any float
// tolerance.
std::vector<uint8_t> f16_to_f32_bytes(const std::vector<uint8_t> & f16) {
    std::vector<float> f(f16.size() / 2);
    dade_fp16_to_fp32_row(reinterpret_cast<const dade_fp16_t *>(f16.data()), f.data(), int64_t(f.size()));
    std::vector<uint8_t> out(f.size() * 4);
    memcpy(out.data(), f.data(), out.size());
    return out;
}

// The inverse, for a tensor stored as f32 and registered as f16: 128 bytes in give 64 out. The
// input is copied into a float vector first, because a byte vector must not be read as floats in
// place.
std::vector<uint8_t> f32_to_f16_bytes(const std::vector<uint8_t> & f32) {
    std::vector<float> f(f32.size() / 4);
    memcpy(f.data(), f32.data(), f32.size());
    std::vector<uint8_t> out(f.size() * 2);
    dade_fp32_to_fp16_row(f.data(), reinterpret_cast<dade_fp16_t *>(out.data()), int64_t(f.size()));
    return out;
}

// Both conditions are needed: the tensor must name this very buffer, and its bytes must lie within
// it. The end may equal the end of the buffer, since the last tensor of a block can fill it
// exactly. The buffer is asked for its base before anything is compared, so pass an allocated one
// and not the null buffer of a mapped block.
bool inside(const dade_tensor * t, dade_backend_buffer_t buffer) {
    const uint8_t * base = static_cast<const uint8_t *>(dade_backend_buffer_get_base(buffer));
    const uint8_t * data = static_cast<const uint8_t *>(t->data);
    return t->buffer == buffer && data >= base && data + dade_nbytes(t) <= base + dade_backend_buffer_get_size(buffer);
}

// -- chunking --

struct ChunkCase {
    const char *                 name;
    std::vector<size_t>          kib;          // tensor sizes, in list order
    // The order matters twice, for the blocks and for the tensors within a block. { { 0, 1, 2 }, {
    // 3 } } means that the first three tensors share params_blocks[0] and the fourth is alone in
    // params_blocks[1].
    std::vector<std::vector<int>> blocks;      // tensor indices per block, in block order
    // What the mock device reports as its largest buffer, in bytes. The default is 1 MiB, so that
    // kib values near 1024 are enough to reach the limit; the cases about the 1 GiB limit replace
    // it with 0 or SIZE_MAX.
    size_t                       max_size = kKiB * kKiB;
    std::vector<int>             disk = {};    // indices registered in disk mode
};

// Storage is allocated directly through alloc_params_buffers, so no model file is needed. Tensors
// fill a block in list order until the next one would pass the limit: with 1024 KiB, three of 300
// make 900 and fit, while a fourth would make 1200 and opens a new block. A tensor above the limit
// still gets a block, but shares it with nobody, even when a small neighbour comes before or after
// it.
TEST(ModelManagerStorage, ChunksOfASmallDeviceBuffer) {
    // the device's largest buffer is 1 MiB: the sizes stand for 700, 500,
    // 300 and 1536 MiB under a 1 GiB maximum
    const std::vector<ChunkCase> cases = {
        { "700 and 500 in two blocks", { 700, 500 }, { { 0 }, { 1 } } },
        { "three of 300 in one block", { 300, 300, 300 }, { { 0, 1, 2 } } },
        { "a fourth of 300 starts a second block", { 300, 300, 300, 300 }, { { 0, 1, 2 }, { 3 } } },
        { "one larger than the limit alone", { 1536 }, { { 0 } } },
        { "one larger than the limit between others", { 300, 1536, 300 }, { { 0 }, { 1 }, { 2 } } },
        // full sizes against the 1 GiB clamp: the buffers are reserved, never
        // written
        { "a maximum of 0 stands for 1 GiB", { 700 * kKiB, 500 * kKiB }, { { 0 }, { 1 } }, 0 },
        { "a maximum above 1 GiB is held to 1 GiB", { 700 * kKiB, 500 * kKiB }, { { 0 }, { 1 } }, SIZE_MAX },
        { "below 1 GiB together", { 300 * kKiB, 300 * kKiB, 300 * kKiB }, { { 0, 1, 2 } }, SIZE_MAX },
        { "disk and params modes never share a block", { 300, 300 }, { { 0 }, { 1 } }, kKiB * kKiB, { 0 } },
    };
    for (const ChunkCase & c : cases) {
        SCOPED_TRACE(c.name);
        // Backends, tensors and manager are made anew for each case, so no block or setting
        // carries over. Locals are destroyed in reverse order, so the manager goes first, while
        // the tensors and the device it refers to still exist.
        dv_test::MtlBackends mtl;
        // Set before anything is allocated, because the block boundaries follow from this value.
        dv_test::MtlBackends::config(0).max_size = c.max_size;
        Tensors                    ts;
        ModelManager               m;
        std::vector<dade_tensor *> tensors;
        for (size_t i = 0; i < c.kib.size(); ++i) {
            // 256 floats are 1 KiB
            tensors.push_back(ts.make({ 256, int64_t(c.kib[i]) }));
            const bool disk = std::find(c.disk.begin(), c.disk.end(), int(i)) != c.disk.end();
            // One call per tensor lets the residency mode differ by index. In the disk case tensor
            // 0 is in disk mode and tensor 1 in params mode; together they are only 600 KiB, so it
            // is the mode and not the size that separates them.
            ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "t" + std::to_string(i), tensors[i] } },
                                                 disk ? ModelManager::RESIDENCY_DISK : ModelManager::RESIDENCY_PARAMS,
                                                 mtl.mtl0, mtl.mtl0));
        }
        // Receives the blocks this call creates. The manager starts empty, so the list must match
        // params_blocks one for one and in the same order, which the pointer comparison below
        // checks.
        std::vector<Block *> made;
        ASSERT_TRUE(m.alloc_params_buffers(states_of(m, tensors), made));
        ASSERT_EQ(m.params_blocks.size(), c.blocks.size());
        ASSERT_EQ(made.size(), c.blocks.size());
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            Block & block = *m.params_blocks[b];
            EXPECT_EQ(made[b], &block);
            size_t expected = 0;
            ASSERT_EQ(block.states.size(), c.blocks[b].size()) << "block " << b;
            for (size_t k = 0; k < c.blocks[b].size(); ++k) {
                dade_tensor * t = tensors[c.blocks[b][k]];
                EXPECT_EQ(block.states[k], &state(m, t));
                EXPECT_TRUE(inside(t, block.buffer)) << "tensor " << c.blocks[b][k];
                expected += c.kib[c.blocks[b][k]] * kKiB;
            }
            // An exact match: the buffer is as large as its tensors together, with nothing added.
            // Three tensors of 300 KiB need 921,600 bytes.
            EXPECT_EQ(dade_backend_buffer_get_size(block.buffer), expected) << "block " << b;
            EXPECT_FALSE(dade_backend_buffer_is_host(block.buffer));
            EXPECT_EQ(dade_backend_buffer_get_usage(block.buffer), DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        }
    }
}

// A refused allocation must leave no trace: no block in the list and no data pointer in the
// tensor. The 256 x 512 floats take 524,288 bytes, which the message prints as 0.50MB.
TEST(ModelManagerStorage, FailedChunkAllocationIsReported) {
    dv_test::MtlBackends mtl;
    dv_test::MtlBackends::config(0).alloc_fails = true;
    Tensors       ts;
    ModelManager  m;
    dade_tensor * t = ts.make({ 256, 512 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "w", t } }, ModelManager::RESIDENCY_PARAMS, mtl.mtl0,
                                         mtl.mtl0));
    std::vector<Block *> made;
    LogCapture           log;
    EXPECT_FALSE(m.alloc_params_buffers(states_of(m, { t }), made));
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "model manager alloc params backend buffer failed, size = 0.50MB" });
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_EQ(t->data, nullptr);
}

// -- buffer types --

TEST(ModelManagerStorage, BufferTypeByBackends) {
    dv_test::MtlBackends mtl;
    Cpu                  cpu;
    Tensors              ts;
    ModelManager         m;
    // The four tensors differ only in their backends, given below as compute and then params:
    // device and CPU, device twice, CPU twice, and device with none.
    dade_tensor *        kept_apart = ts.make({ 64 });
    dade_tensor *        on_device  = ts.make({ 64 });
    dade_tensor *        on_host    = ts.make({ 64 });
    dade_tensor *        no_params  = ts.make({ 64 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "apart", kept_apart } }, ModelManager::RESIDENCY_PARAMS,
                                         mtl.mtl0, cpu.backend));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "device", on_device } }, ModelManager::RESIDENCY_PARAMS,
                                         mtl.mtl0, mtl.mtl0));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "host", on_host } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "none", no_params } }, ModelManager::RESIDENCY_PARAMS,
                                         mtl.mtl0, nullptr));
    // The mock device has two buffer types, and the test tells them apart by address: buft is its
    // own memory, host_buft the pinned host memory it offers. Weights kept on the CPU but computed
    // on the device are expected in the second.
    fake_device::Device * d = fake_device::mtl_device(0);
    EXPECT_EQ(m.params_buffer_type_for(state(m, kept_apart)), &d->host_buft) << "the compute device's pinned memory";
    EXPECT_EQ(m.params_buffer_type_for(state(m, on_device)), &d->buft);
    EXPECT_EQ(m.params_buffer_type_for(state(m, on_host)), cpu_buffer_type());
    LogCapture log;
    EXPECT_EQ(m.params_buffer_type_for(state(m, no_params)), nullptr);
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "model manager params backend is null for tensor 'none'" });

    // a device without pinned memory keeps such weights in the params
    // backend's own memory
    dv_test::MtlBackends::config(0).has_host_buffer_type = false;
    // The same state was answered with host_buft above. The answer has to follow the device's
    // present abilities and not an earlier reply.
    EXPECT_EQ(m.params_buffer_type_for(state(m, kept_apart)), cpu_buffer_type());
}

// A table consumed by a row gather on mock MTL0, which (when told so)
// refuses the gather from its private memory.
struct RowGather : testing::Test {
    // The order of the members counts: dev is initialised from mtl, and the manager, declared
    // after the backends and tensors, is destroyed before them.
    dv_test::MtlBackends mtl;
    ModelFiles           files;
    Tensors              ts;
    ModelManager         m;
    dade_backend_t       dev = mtl.mtl0;

    // Only the table is entered in the map of operators. proj is left out on purpose, as the
    // neighbour whose placement must not change when the gather is refused. A failed ASSERT in
    // here ends this helper and not the calling test, although the test is still marked as failed.
    void register_table(dade_tensor * table, dade_tensor * proj) {
        const std::map<dade_tensor *, dade_op> ops = { { table, DADE_OP_GET_ROWS } };
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_CONDITIONER, { { "emb", table }, { "proj", proj } },
                                             ModelManager::RESIDENCY_PARAMS, dev, dev, nullptr, false, false, &ops));
    }
};

// Nothing is denied on the mock device here, so this is the baseline for the two tests that
// follow: a row gather alone does not move a table off the device.
TEST_F(RowGather, DeviceBufferTypeWhenTheDeviceTakesTheGather) {
    dade_tensor * table = ts.make({ 64, 8 });
    register_table(table, ts.make({ 64, 8 }));
    EXPECT_EQ(m.params_buffer_type_for(state(m, table)), &fake_device::mtl_device(0)->buft);
}

TEST_F(RowGather, CpuBufferTypeWhenTheDeviceRefuses) {
    // The refusal covers the gather alone, so the two tensors, equal in type and shape, part ways
    // purely by the operator that reads them.
    dv_test::MtlBackends::config(0).denied_ops_from_buffers = { "GET_ROWS" };
    const std::string path = files.write("emb.gguf", { TensorSpec{ "emb", DADE_TYPE_F32, { 64, 8 }, true },
                                                      TensorSpec{ "proj", DADE_TYPE_F32, { 64, 8 }, true } });
    ASSERT_TRUE(m.add_file(path, ""));
    dade_tensor * table = ts.make({ 64, 8 });
    dade_tensor * proj  = ts.make({ 64, 8 });
    register_table(table, proj);
    EXPECT_EQ(m.params_buffer_type_for(state(m, table)), cpu_buffer_type());
    EXPECT_EQ(table->buffer, nullptr) << "the buffer lent for the question is taken back";
    EXPECT_EQ(m.params_buffer_type_for(state(m, proj)), &fake_device::mtl_device(0)->buft)
        << "tensors read by other operators stay on the device";

    // Clears the recorded calls so that the upload list below holds just what the load does. The
    // one expected entry is proj, with 64 * 8 * 4 = 2048 bytes; a table written to host memory
    // leaves no \"set\" call on the device.
    fake_device::mtl_device(0)->reset_trace();
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_TRUE(dade_backend_buffer_is_host(table->buffer));
    EXPECT_EQ(dade_backend_buffer_get_type(table->buffer), cpu_buffer_type());
    EXPECT_EQ(dade_backend_buffer_get_type(proj->buffer), &fake_device::mtl_device(0)->buft);
    // The expected bytes are generated again from a spec equal to the one written to the file.
    // Change a name, type, shape or flag in one place and it must be changed in the other as well.
    EXPECT_EQ(bytes_of(table), gguf_test_files::tensor_bytes({ "emb", DADE_TYPE_F32, { 64, 8 }, true }));
    EXPECT_EQ(bytes_of(proj), gguf_test_files::tensor_bytes({ "proj", DADE_TYPE_F32, { 64, 8 }, true }));
    EXPECT_EQ(fake_device::mtl_device(0)->calls("set "), std::vector<std::string>{ "set proj off=0 size=2048" })
        << "only the device tensor is uploaded";
}

TEST_F(RowGather, NoBufferWhenTheCpuRefusesToo) {
    // the CPU's row gather cannot widen 8-bit integer tables
    dv_test::MtlBackends::config(0).denied_ops_from_buffers = { "GET_ROWS" };
    const std::string path = files.write("emb.gguf", { TensorSpec{ "emb", DADE_TYPE_I8, { 64, 8 } },
                                                      TensorSpec{ "proj", DADE_TYPE_F32, { 64, 8 } } });
    ASSERT_TRUE(m.add_file(path, ""));
    dade_tensor * table = ts.make({ 64, 8 }, DADE_TYPE_I8);
    dade_tensor * proj  = ts.make({ 64, 8 });
    register_table(table, proj);
    {
        // The inner scope ends this capture before the next one starts, so the error from the
        // direct question is not counted among those of the load.
        LogCapture log;
        EXPECT_EQ(m.params_buffer_type_for(state(m, table)), nullptr);
        EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{
                                            "model manager has no compatible buffer for tensor 'emb' used by GET_ROWS" });
    }
    LogCapture log;
    EXPECT_FALSE(m.load_all_params_eagerly());
    // Exactly one message: the load reports the tensor once, even though it has to ask the same
    // question again.
    EXPECT_EQ(log.count(DV_LOG_ERROR, "model manager has no compatible buffer for tensor 'emb' used by GET_ROWS"), 1u);
    EXPECT_TRUE(m.params_blocks.empty()) << "nothing is placed";
    // proj could have been placed on the device without trouble. One tensor without a usable
    // buffer fails the whole load, and its neighbours are left without storage as well.
    EXPECT_EQ(proj->data, nullptr);
    EXPECT_FALSE(state(m, proj).params_loaded);
}

// The probe's answers fall into groups. With no operator there is nothing to ask, so even a null
// buffer type gives true. A row gather is put to the device, for a plain matrix and for a stack of
// 3 * 2 = 6 matrices. A missing device or buffer type gives false for the gather, and so does an
// operator the probe cannot build. Afterwards the tensor must have no buffer, as before.
TEST(ModelManagerStorage, OperationProbe) {
    Cpu           cpu;
    Tensors       ts;
    dade_tensor * table  = ts.make({ 16, 4 });
    dade_tensor * stack  = ts.make({ 16, 4, 3, 2 });  // one index per matrix
    dade_backend_device * device = dade_backend_get_device(cpu.backend);
    EXPECT_TRUE(device_supports_param_op(device, table, DADE_OP_NONE, nullptr));
    EXPECT_TRUE(device_supports_param_op(device, table, DADE_OP_GET_ROWS, cpu_buffer_type()));
    EXPECT_TRUE(device_supports_param_op(device, stack, DADE_OP_GET_ROWS, cpu_buffer_type()));
    EXPECT_TRUE(device_supports_param_op(device, table, DADE_OP_CUSTOM, cpu_buffer_type()));
    EXPECT_FALSE(device_supports_param_op(device, table, DADE_OP_MUL_MAT, cpu_buffer_type())) << "no probe for it";
    EXPECT_FALSE(device_supports_param_op(nullptr, table, DADE_OP_GET_ROWS, cpu_buffer_type()));
    EXPECT_FALSE(device_supports_param_op(device, table, DADE_OP_GET_ROWS, nullptr));
    EXPECT_EQ(table->buffer, nullptr);

    // To ask its question the probe lends the tensor a buffer, which it can do only while the
    // tensor has none. A tensor that already has one is answered with false, and its own buffer
    // must still be in place afterwards.
    dade_backend_buffer_t placed = dade_backend_buft_alloc_buffer(cpu_buffer_type(), dade_nbytes(table));
    table->buffer = placed;
    EXPECT_FALSE(device_supports_param_op(device, table, DADE_OP_GET_ROWS, cpu_buffer_type()))
        << "an allocated tensor is not asked about";
    EXPECT_EQ(table->buffer, placed);
    // The borrowed tensor lets go of the buffer before it is freed, so no pointer to released
    // memory stays behind in it.
    table->buffer = nullptr;
    dade_backend_buffer_free(placed);
}

// -- mapped and allocated storage --

TEST(ModelManagerStorage, WhatMayBeServedFromTheFile) {
    dv_test::MtlBackends mtl;
    Cpu                  cpu;
    struct Case {
        const char *                name;
        dade_backend_t              compute;
        dade_backend_t              params;
        ModelManager::ResidencyMode mode      = ModelManager::RESIDENCY_PARAMS;
        // 0 in the cases that may be mapped; any other value makes the tensor one that is read
        // from a single source chosen by id, which rules mapping out.
        uint64_t                    file_id   = 0;
        size_t                      n_sources = 1;
        bool                        use_mmap  = true;
        bool                        wraps     = true;  // the device wraps host memory in buffers
        bool                        expected  = true;
    };
    // Fields left off at the end take the defaults above, so a short entry describes storage that
    // may be mapped. Each refusal changes one condition from a case that is allowed. \"host params
    // for such a device\" keeps expected = true: wrapping matters for the backend that holds the
    // weights, and here that is the CPU.
    const Case cases[] = {
        { "host", cpu.backend, cpu.backend },
        { "a device that wraps host memory", mtl.mtl0, mtl.mtl0 },
        { "a device that cannot", mtl.mtl0, mtl.mtl0, ModelManager::RESIDENCY_PARAMS, 0, 1, true, false, false },
        { "host params for such a device", mtl.mtl0, cpu.backend, ModelManager::RESIDENCY_PARAMS, 0, 1, true, false },
        { "mapping switched off", cpu.backend, cpu.backend, ModelManager::RESIDENCY_PARAMS, 0, 1, false, true, false },
        { "disk mode", cpu.backend, cpu.backend, ModelManager::RESIDENCY_DISK, 0, 1, true, true, false },
        { "read from one source by id", cpu.backend, cpu.backend, ModelManager::RESIDENCY_PARAMS, 5, 1, true, true,
          false },
        { "stored in parts", cpu.backend, cpu.backend, ModelManager::RESIDENCY_PARAMS, 0, 2, true, true, false },
        { "no params backend", cpu.backend, nullptr, ModelManager::RESIDENCY_PARAMS, 0, 1, true, true, false },
        { "no compute backend", nullptr, cpu.backend, ModelManager::RESIDENCY_PARAMS, 0, 1, true, true, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Written in every round, because the cases share one mock device and a value left from
        // the case before would change the answer.
        dv_test::MtlBackends::config(0).caps.buffer_from_host_ptr = c.wraps;
        ModelManager              m;
        // Filled in by hand and never registered: the decision rests on the state's fields, the
        // manager's use_mmap and the device's abilities. The sources are merely counted, so empty
        // records will do.
        ModelManager::TensorState s;
        m.use_mmap        = c.use_mmap;
        s.compute_backend = c.compute;
        s.params_backend  = c.params;
        s.residency       = c.mode;
        s.file_id         = c.file_id;
        s.sources.resize(c.n_sources);
        EXPECT_EQ(m.can_mmap_storage(s), c.expected);
    }
}


// a and b are read as stored; c is stored as f16 and registered as f32.
struct Storage : testing::Test {
    // Members are initialised from top to bottom: files and specs must come before path, which is
    // written from them, and ts before the tensors it makes.
    ModelFiles                    files;
    const std::vector<TensorSpec> specs = { { "a", DADE_TYPE_F32, { 16, 4 }, true },
                                            { "b", DADE_TYPE_F16, { 32 }, true },
                                            { "c", DADE_TYPE_F16, { 8 }, true } };
    std::string                   path  = files.write("model.gguf", specs);
    Tensors                       ts;
    // In bytes, a takes 16 * 4 * 4 = 256, b takes 32 * 2 = 64, and c takes 8 * 4 = 32 once widened
    // from the 16 bytes in the file. The sizes in the upload traces below come from these numbers.
    dade_tensor *                 a = ts.make({ 16, 4 });
    dade_tensor *                 b = ts.make({ 32 }, DADE_TYPE_F16);
    dade_tensor *                 c = ts.make({ 8 });
    ModelManager                  m;

    // The file is added before any test registers tensors, so that registration finds the stored
    // records it attaches to each tensor as its sources.
    void SetUp() override { ASSERT_TRUE(m.add_file(path, "")); }

    // Compute backend first, params backend second, the order the manager takes them in. Both are
    // often the same here, so swapped arguments would go unnoticed in most tests of this fixture.
    void register_all(dade_backend_t compute, dade_backend_t params,
                      ModelManager::ResidencyMode mode = ModelManager::RESIDENCY_PARAMS) {
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "a", a }, { "b", b }, { "c", c } }, mode,
                                             compute, params));
    }

    // Holds wherever the tensors ended up: mapped, allocated on the host or on the device. c is
    // compared with widened bytes, since it is converted on the way in. The two flags are checked
    // too, because correct bytes alone do not show that the manager regards a tensor as loaded.
    void expect_file_values() {
        EXPECT_EQ(bytes_of(a), gguf_test_files::tensor_bytes(specs[0]));
        EXPECT_EQ(bytes_of(b), gguf_test_files::tensor_bytes(specs[1]));
        EXPECT_EQ(bytes_of(c), f16_to_f32_bytes(gguf_test_files::tensor_bytes(specs[2])));
        for (dade_tensor * t : { a, b, c }) {
            EXPECT_TRUE(state(m, t).params_loaded) << t->name;
            EXPECT_TRUE(state(m, t).validated) << t->name;
        }
    }

    // The address a tensor has when it is served straight from the mapping: start of the mapped
    // file plus the tensor's offset in it. The block must have a mapping, as at(0) throws
    // otherwise, and the name must be in the file, since the result of find is used unchecked.
    const uint8_t * in_file(const std::string & name, const Block & block) const {
        return block.mappings.at(0).mmap->data + m.loader.tensor_storage_map.find(name)->second.offset;
    }
};

TEST_F(Storage, MappedOnTheHost) {
    Cpu cpu;
    register_all(cpu.backend, cpu.backend);
    // Switching this on after registration is early enough: the choice between mapping and reading
    // is made when storage is prepared.
    m.use_mmap = true;
    LogCapture log;
    ASSERT_TRUE(m.load_all_params_eagerly());
    expect_file_values();
    // One block for the two tensors whose stored type matches, one for c. The mapped block comes
    // first and has no buffer of its own, although each tensor in it does have one.
    ASSERT_EQ(m.params_blocks.size(), 2u);
    const Block & mapped = *m.params_blocks[0];
    EXPECT_EQ(mapped.buffer, nullptr);
    EXPECT_TRUE(mapped.read_only);
    ASSERT_EQ(mapped.mappings.size(), 1u);
    EXPECT_EQ(mapped.states, states_of(m, { a, b }));
    EXPECT_EQ(a->data, in_file("a", mapped)) << "served from the file's pages";
    EXPECT_EQ(b->data, in_file("b", mapped));
    EXPECT_TRUE(dade_backend_buffer_is_host(a->buffer));

    const Block & allocated = *m.params_blocks[1];
    EXPECT_EQ(allocated.states, states_of(m, { c })) << "another type than stored is read and converted";
    EXPECT_FALSE(allocated.read_only);
    EXPECT_TRUE(inside(c, allocated.buffer));
    EXPECT_EQ(log.count(DV_LOG_DEBUG,
                        "model manager prepared params backend buffers (  0.00 MB, 1 tensors, 1 blocks, RAM) on CPU"),
              1u)
        << "mapped tensors are not counted";
}

TEST_F(Storage, AllocatedWithoutMapping) {
    Cpu cpu;
    register_all(cpu.backend, cpu.backend);
    LogCapture log;
    ASSERT_TRUE(m.load_all_params_eagerly());
    expect_file_values();
    ASSERT_EQ(m.params_blocks.size(), 1u);
    EXPECT_TRUE(m.params_blocks[0]->mappings.empty());
    EXPECT_EQ(m.params_blocks[0]->states, states_of(m, { a, b, c }));
    EXPECT_EQ(log.count(DV_LOG_DEBUG,
                        "model manager prepared params backend buffers (  0.00 MB, 3 tensors, 1 blocks, RAM) on CPU"),
              1u);
    // a second preparation finds everything loaded
    LogCapture again;
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_TRUE(again.lines.empty());
    EXPECT_EQ(m.params_blocks.size(), 1u);
}

TEST_F(Storage, MappedForTheDevice) {
    dv_test::MtlBackends mtl;
    register_all(mtl.mtl0, mtl.mtl0);
    m.use_mmap = true;
    fake_device::Device * d = fake_device::mtl_device(0);
    ASSERT_TRUE(m.load_all_params_eagerly());
    expect_file_values();
    ASSERT_EQ(m.params_blocks.size(), 2u);
    const Block & mapped = *m.params_blocks[0];
    EXPECT_EQ(mapped.states, states_of(m, { a, b }));
    EXPECT_EQ(a->data, in_file("a", mapped));
    EXPECT_EQ(dade_backend_buffer_get_type(a->buffer), &d->buft) << "a device buffer over the mapping";
    // One wrapper serves both a and b; they do not get a buffer each. The single upload below is
    // c, with its 32 converted bytes and not the 16 stored ones.
    EXPECT_EQ(d->calls("from_host_ptr").size(), 1u);
    EXPECT_EQ(d->calls("set "), std::vector<std::string>{ "set c off=0 size=32" }) << "mapped tensors are not uploaded";
}

TEST_F(Storage, DeviceTensorsAreNotMappedWhenLoraMergesInPlace) {
    dv_test::MtlBackends mtl;
    register_all(mtl.mtl0, mtl.mtl0);
    m.use_mmap       = true;
    // The setup of the test above plus this flag. A merge in place writes into the weights, so
    // storage over the file will not do: a and b now join c in one allocated block, and all three
    // are uploaded.
    m.lora_immediate = true;
    fake_device::Device * d = fake_device::mtl_device(0);
    ASSERT_TRUE(m.load_all_params_eagerly());
    expect_file_values();
    ASSERT_EQ(m.params_blocks.size(), 1u);
    EXPECT_NE(m.params_blocks[0]->buffer, nullptr);
    EXPECT_TRUE(d->calls("from_host_ptr").empty());
    EXPECT_EQ(d->calls("set ").size(), 3u);
}

TEST_F(Storage, DiskModeIsNeverMapped) {
    Cpu cpu;
    register_all(cpu.backend, cpu.backend, ModelManager::RESIDENCY_DISK);
    m.use_mmap = true;
    ASSERT_TRUE(m.load_all_params_eagerly());
    expect_file_values();
    ASSERT_EQ(m.params_blocks.size(), 1u);
    EXPECT_NE(m.params_blocks[0]->buffer, nullptr);
}

// -- releases --

TEST_F(Storage, ReleaseDropsIdleDiskStorageOnly) {
    Cpu           cpu;
    // A second tensor for the stored name \"a\", registered for another component and in params
    // mode. It is the only one here that may be mapped, and the one that an ordinary release must
    // spare.
    dade_tensor * kept = ts.make({ 16, 4 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "a", a }, { "b", b } },
                                         ModelManager::RESIDENCY_DISK, cpu.backend, cpu.backend));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "c", c } }, ModelManager::RESIDENCY_DISK, cpu.backend,
                                         cpu.backend));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_CONDITIONER, { { "a", kept } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    m.use_mmap = true;
    // Two calls, so that a and b share a block while c gets another. The releases below depend on
    // this split.
    ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { a, b })));
    ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { c, kept })));
    ASSERT_EQ(m.params_blocks.size(), 3u) << "a and b; c (disk); kept, mapped";
    Block * mixed_mapped = block_of(m, &state(m, kept));
    ASSERT_NE(mixed_mapped, nullptr);
    EXPECT_EQ(mixed_mapped->buffer, nullptr);

    // Blocks are released whole, so one use of a also keeps b, which has none itself. c sits in a
    // block without users and goes.
    state(m, a).active_uses = 1;
    m.release_params_storage_blocks(false, nullptr);
    EXPECT_EQ(m.params_blocks.size(), 2u) << "the block of an active tensor stays; c's goes";
    EXPECT_FALSE(state(m, c).params_loaded);
    EXPECT_EQ(c->data, nullptr);
    // Released weights lose whatever LoRA state was recorded for them; the value returns to -1, so
    // that weights read again are not taken for merged ones.
    EXPECT_EQ(state(m, c).lora_generation, -1);

    state(m, a).active_uses = 0;
    // The set narrows what may be released but does not override the mode. The block of a and b is
    // idle but outside the set; kept is in the set but in params mode. Neither goes.
    const std::unordered_set<ModelManager::TensorState *> only = { &state(m, kept) };
    m.release_params_storage_blocks(false, &only);
    EXPECT_EQ(m.params_blocks.size(), 2u) << "outside the set, and params mode";

    LogCapture log;
    m.release_params_storage_blocks(false, nullptr);
    ASSERT_EQ(m.params_blocks.size(), 1u);
    EXPECT_EQ(m.params_blocks[0].get(), mixed_mapped) << "params-mode storage stays";
    EXPECT_EQ(log.at(DV_LOG_DEBUG), std::vector<std::string>{
                                        "model manager released params backend buffers (  0.00 MB, 2 tensors, 1 "
                                        "blocks, RAM) from CPU" });

    // released weights come back on the next preparation
    ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { a, b, c })));
    expect_file_values();

    LogCapture forced;
    // With true as the first argument, params-mode storage goes as well. The log now says 3
    // tensors in 1 block, because a, b and c came back in a single call and share a block this
    // time.
    m.release_params_storage_blocks(true, nullptr);
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_EQ(kept->data, nullptr);
    EXPECT_EQ(forced.at(DV_LOG_DEBUG), std::vector<std::string>{
                                           "model manager released params backend buffers (  0.00 MB, 3 tensors, 1 "
                                           "blocks, RAM) from CPU" })
        << "the mapped block has no buffer to count";
}

// -- passes --

TEST(ModelManagerStorage, OneStoredTensorForTwoDestinations) {
    struct Case {
        const char * name;
        dade_type    second_type;
        // How often the file must be read. A second destination of the same type and shape is
        // filled from the first; one of another type needs its own conversion and so its own read.
        size_t       passes;
    };
    const Case cases[] = { { "same type and shape: one pass and a copy", DADE_TYPE_F32, 1 },
                           { "another type: a second pass", DADE_TYPE_F16, 2 } };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ModelFiles        files;
        const TensorSpec  spec = { "s", DADE_TYPE_F32, { 8, 4 }, true };
        const std::string path = files.write("s.gguf", { spec });
        Cpu               cpu;
        Tensors           ts;
        dade_tensor *     first  = ts.make({ 8, 4 });
        dade_tensor *     second = ts.make({ 8, 4 }, c.second_type);
        ModelManager      m;
        ASSERT_TRUE(m.add_file(path, ""));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "s", first } }, ModelManager::RESIDENCY_PARAMS,
                                             cpu.backend, cpu.backend));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "s", second } }, ModelManager::RESIDENCY_PARAMS,
                                             cpu.backend, cpu.backend));
        LogCapture log;
        ASSERT_TRUE(m.load_all_params_eagerly());
        // Each pass over the file logs this line once, so the number of lines is the number of
        // passes.
        EXPECT_EQ(log.count(DV_LOG_DEBUG, "loading 1/1 tensors from " + path), c.passes);
        const std::vector<uint8_t> stored = gguf_test_files::tensor_bytes(spec);
        EXPECT_EQ(bytes_of(first), stored);
        EXPECT_EQ(bytes_of(second), c.second_type == DADE_TYPE_F32 ? stored : f32_to_f16_bytes(stored));
        // Equal contents must still be separate storage, or a later change to one tensor would
        // show up in the other.
        EXPECT_NE(first->data, second->data);
    }
}

// -- failures undo the new blocks --

TEST_F(Storage, NameTheFilesLackUndoesTheNewBlocks) {
    Cpu           cpu;
    // Loaded before the failing call, to show that undoing is limited to the blocks of that call.
    // It is registered as f32 but stored as f16, so it gets allocated memory even with mapping on.
    dade_tensor * earlier = ts.make({ 8 });
    dade_tensor * ghost   = ts.make({ 16, 4 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "c", earlier } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    register_all(cpu.backend, cpu.backend);
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "ghost", ghost } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    m.use_mmap = true;
    ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { earlier })));
    ASSERT_EQ(m.params_blocks.size(), 1u);
    Block * earlier_block = m.params_blocks[0].get();

    // a record that passes validation but that no file offers: the load
    // asks for the name and never receives it
    TensorStorage record = m.loader.tensor_storage_map.find("a")->second;
    // The copied record keeps the type and the 16 x 4 shape of a, which are also those of ghost,
    // so validation finds nothing to object to. Only the name is absent from the file, and that
    // shows no earlier than during the read, when the new blocks already exist.
    record.name          = "ghost";
    state(m, ghost).sources = { record };
    ASSERT_FALSE(m.load_tensors_to_params_backend(states_of(m, { a, b, c, ghost })));
    ASSERT_EQ(m.params_blocks.size(), 1u) << "the mapped and the allocated block of the call are freed";
    EXPECT_EQ(m.params_blocks[0].get(), earlier_block);
    // a and b are included although they needed no read: their mapped block belongs to the failed
    // call, so their pointers into it must be cleared along with it.
    for (dade_tensor * t : { a, b, c, ghost }) {
        EXPECT_EQ(t->data, nullptr) << t->name;
        EXPECT_EQ(t->buffer, nullptr) << t->name;
        EXPECT_FALSE(state(m, t).params_loaded) << t->name;
    }
    EXPECT_TRUE(state(m, earlier).params_loaded) << "storage of earlier calls is untouched";
    EXPECT_EQ(bytes_of(earlier), f16_to_f32_bytes(gguf_test_files::tensor_bytes(specs[2])));
}

TEST_F(Storage, ValidationFailureLoadsNothing) {
    Cpu           cpu;
    // One row more than the file has: 16 x 5 against the stored 16 x 4. The three tensors of
    // register_all are valid, yet none of them may be loaded, since validation covers the whole
    // list before any storage is made.
    dade_tensor * wrong = ts.make({ 16, 5 });
    register_all(cpu.backend, cpu.backend);
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a", wrong } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    LogCapture log;
    EXPECT_FALSE(m.load_all_params_eagerly());
    EXPECT_EQ(log.at(DV_LOG_ERROR),
              std::vector<std::string>{ "VAE tensor 'a' has wrong shape in model metadata of '" + path +
                                        "': got [16, 4, 1, 1], expected [16, 5, 1, 1]" });
    EXPECT_TRUE(m.params_blocks.empty());
}

// -- tensors stored in parts --

struct PartsFile {
    std::string st     = dv_test::scratch_path("parts.safetensors");
    std::string joined = dv_test::scratch_path("parts.joined");

    // Runs the script that writes both files. drop names a part to leave out and goes on the
    // command line last and unquoted; when empty, no such argument is passed.
    explicit PartsFile(const std::string & drop = "") {
        dv_test::run_reference("tensor_parts_ref.py", "'" + st + "' '" + joined + "' " + drop);
    }
    ~PartsFile() {
        std::remove(st.c_str());
        std::remove(joined.c_str());
    }
    // w, e and v joined by numpy, as f32
    std::vector<std::vector<uint8_t>> expected() const {
        std::ifstream        f(joined, std::ios::binary);
        std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Byte counts of w, e and v in the order they follow each other in the joined file: 216,
        // 80 and 72, so 368 in all. The dimensions are in numpy's order, the reverse of the
        // tensors': 9 * 6 here is make({ 6, 9 }) in the test.
        const size_t         sizes[] = { 9 * 6 * 4, 4 * 5 * 4, 3 * 2 * 3 * 4 };
        std::vector<std::vector<uint8_t>> out;
        size_t                            at = 0;
        for (size_t n : sizes) {
            // EXPECT_LE records a failure but does not stop, so the ends are clamped as well. With
            // a file that is too short the slices come out short or empty, and the iterators stay
            // in range.
            EXPECT_LE(at + n, all.size());
            out.emplace_back(all.begin() + std::min(at, all.size()), all.begin() + std::min(at + n, all.size()));
            at += n;
        }
        // Catches the opposite error: bytes left over would mean that the script wrote more than
        // the sizes above account for.
        EXPECT_EQ(at, all.size());
        return out;
    }
};

struct PartsCase {
    const char * name;
    bool         device;
};

TEST(ModelManagerStorage, PartsJoinAsNumpyConcatenates) {
    for (const PartsCase & c : { PartsCase{ "host", false }, PartsCase{ "mock MTL0", true } }) {
        SCOPED_TRACE(c.name);
        PartsFile            file;
        dv_test::MtlBackends mtl;
        Cpu                  cpu;
        dade_backend_t       backend = c.device ? mtl.mtl0 : cpu.backend;
        Tensors              ts;
        dade_tensor *        w = ts.make({ 6, 9 });
        dade_tensor *        e = ts.make({ 5, 4 });  // f16 parts widened
        dade_tensor *        v = ts.make({ 3, 2, 3 });
        // Stored in one piece, as the contrast to the joined tensors: its single source is checked
        // below, but its bytes are not compared here.
        dade_tensor *        b = ts.make({ 8 });
        ModelManager         m;
        m.use_mmap = true;  // parts are never mapped: they are joined
        ASSERT_TRUE(m.add_file(file.st, ""));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "w", w }, { "e", e }, { "v", v }, { "b", b } },
                                             ModelManager::RESIDENCY_PARAMS, backend, backend));
        // The parts are gathered at registration, before anything is read; from the file, w has
        // three, e two and b one.
        EXPECT_EQ(state(m, w).sources.size(), 3u);
        EXPECT_EQ(state(m, e).sources.size(), 2u);
        EXPECT_EQ(state(m, b).sources.size(), 1u);
        ASSERT_TRUE(m.load_all_params_eagerly());
        const std::vector<std::vector<uint8_t>> expected = file.expected();
        EXPECT_EQ(bytes_of(w), expected[0]);
        EXPECT_EQ(bytes_of(e), expected[1]);
        EXPECT_EQ(bytes_of(v), expected[2]);
        const Block * joined = block_of(m, &state(m, w));
        ASSERT_NE(joined, nullptr);
        // A mapped block has no buffer of its own, so a buffer here shows that w was given
        // allocated memory although mapping is switched on.
        EXPECT_NE(joined->buffer, nullptr);
        EXPECT_EQ(dade_backend_buffer_is_host(w->buffer), !c.device);
        if (c.device) {
            // each joined tensor goes up in one copy
            const std::vector<std::string> sets = fake_device::mtl_device(0)->calls("set ");
            EXPECT_EQ(std::count(sets.begin(), sets.end(), "set w off=0 size=216"), 1);
            EXPECT_EQ(std::count(sets.begin(), sets.end(), "set e off=0 size=80"), 1);
        }
    }
}

// Registration accepts an incomplete tensor and simply records two sources in place of three. The
// gap shows when the load adds up the parts: the remaining two give 6 rows, the tensor has 9, and
// the load stops before allocating anything.
TEST(ModelManagerStorage, MissingPartFailsWithTheWrongShape) {
    PartsFile     file("w.2");
    Cpu           cpu;
    Tensors       ts;
    dade_tensor * w = ts.make({ 6, 9 });
    ModelManager  m;
    ASSERT_TRUE(m.add_file(file.st, ""));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "w", w } }, ModelManager::RESIDENCY_PARAMS,
                                         cpu.backend, cpu.backend));
    EXPECT_EQ(state(m, w).sources.size(), 2u);
    LogCapture log;
    EXPECT_FALSE(m.load_all_params_eagerly());
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "Diffusion model tensor 'w' has wrong shape in model "
                                                              "metadata of '" + file.st +
                                                              "': got [6, 6, 1, 1], expected [6, 9, 1, 1]" });
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_EQ(w->data, nullptr);
}

// -- mapped weights are never written --

TEST_F(Storage, MappedWeightsMoveIntoOwnMemoryBeforeAChange) {
    Cpu cpu;
    register_all(cpu.backend, cpu.backend);
    m.use_mmap = true;
    ASSERT_TRUE(m.load_all_params_eagerly());
    Block * mapped = block_of(m, &state(m, a));
    ASSERT_NE(mapped, nullptr);
    ASSERT_TRUE(mapped->read_only);
    // Remembered so that the test can show b did not move when its neighbour a left the block they
    // share.
    const void * mapped_b = b->data;

    // c already sits in allocated memory, so the list mixes a tensor that has to move with one
    // that can stay; both are accepted in one call.
    ASSERT_TRUE(m.make_params_writable(states_of(m, { a, c })));
    Block * own = block_of(m, &state(m, a));
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, mapped);
    EXPECT_FALSE(own->read_only);
    EXPECT_TRUE(inside(a, own->buffer));
    // The old pointer may still be used here because b keeps the mapped block alive.
    EXPECT_EQ(mapped->states, states_of(m, { b })) << "b stays served from the file";
    EXPECT_EQ(b->data, mapped_b);
    expect_file_values();

    // a change in place now reaches neither the mapping nor the file
    std::vector<float> ones(64, 1.0f);
    // Overwrites all 16 * 4 = 64 floats of a, 256 bytes. The next check reads the same 256 bytes
    // through the mapping and must still find the stored values.
    memcpy(a->data, ones.data(), ones.size() * 4);
    EXPECT_EQ(std::vector<uint8_t>(in_file("a", *mapped), in_file("a", *mapped) + 256),
              gguf_test_files::tensor_bytes(specs[0]));
    // A second manager reads the tensor again through its own loader, so the comparison does not
    // depend on the first manager's memory.
    ModelManager reader;
    ASSERT_TRUE(reader.add_file(path, ""));
    std::vector<float> from_file;
    ASSERT_TRUE(reader.loader.load_float_tensor("a", from_file, 1, false));
    std::vector<uint8_t> stored = gguf_test_files::tensor_bytes(specs[0]);
    EXPECT_EQ(memcmp(from_file.data(), stored.data(), stored.size()), 0);

    // moving the last mapped tensor lets the mapping go
    ASSERT_TRUE(m.make_params_writable(states_of(m, { b })));
    // Without tensors the mapped block has no reason to stay, so do not use the pointer mapped
    // from here on. What remains is allocated and writable.
    for (const auto & block : m.params_blocks) {
        EXPECT_FALSE(block->read_only);
        EXPECT_TRUE(block->mappings.empty());
    }
    EXPECT_EQ(bytes_of(b), gguf_test_files::tensor_bytes(specs[1]));
}

TEST_F(Storage, DeviceMappedWeightsMoveIntoDeviceMemory) {
    dv_test::MtlBackends mtl;
    register_all(mtl.mtl0, mtl.mtl0);
    m.use_mmap = true;
    ASSERT_TRUE(m.load_all_params_eagerly());
    fake_device::Device * d = fake_device::mtl_device(0);
    // Loading has already uploaded c. After the reset the trace holds only the move, which must
    // send a alone: 256 bytes, with b left in the mapping.
    d->reset_trace();
    ASSERT_TRUE(m.make_params_writable(states_of(m, { a })));
    EXPECT_EQ(d->calls("set "), std::vector<std::string>{ "set a off=0 size=256" });
    EXPECT_FALSE(block_of(m, &state(m, a))->read_only);
    EXPECT_EQ(bytes_of(a), gguf_test_files::tensor_bytes(specs[0]));
}

// -- preparation through the residency interface --

TEST_F(Storage, PreparationLoadsIntoParamsStorage) {
    dv_test::MtlBackends mtl;
    Cpu                  cpu;
    register_all(cpu.backend, cpu.backend);
    // The list may contain null entries and repeats: both are accepted, and each tensor still ends
    // up loaded once with the right values.
    ASSERT_TRUE(m.prepare_params({ a, b, nullptr, a, c }));
    expect_file_values();

    // Local to this test and so destroyed before the fixture's manager, unlike ts. A tensor from
    // it that gets registered must therefore be unregistered before the test ends.
    Tensors       other;
    dade_tensor * stranger = other.make({ 4 });
    dade_set_name(stranger, "stranger");
    LogCapture log;
    EXPECT_FALSE(m.prepare_params({ stranger }));
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "model manager tensor 'stranger' is not registered" });

    dade_tensor * remote = other.make({ 16, 4 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a", remote } }, ModelManager::RESIDENCY_PARAMS, mtl.mtl0,
                                         cpu.backend));
    // computing elsewhere: read into params storage, then staged to MTL0
    ASSERT_TRUE(m.prepare_params({ remote }));
    EXPECT_TRUE(state(m, remote).params_loaded);
    EXPECT_TRUE(state(m, remote).compute_staged);
    // While staged, the tensor itself points to the copy in the device's memory, and bytes_of
    // reads from there. The staging is released before the tensor is unregistered.
    EXPECT_EQ(dade_backend_buffer_get_type(remote->buffer), dade_backend_get_default_buffer_type(mtl.mtl0));
    EXPECT_EQ(bytes_of(remote), gguf_test_files::tensor_bytes(specs[0]));
    m.release_compute_backend_params({ remote });
    EXPECT_TRUE(m.unregister_param_tensors(std::vector<dade_tensor *>{ remote }));  // before its context goes
}

} // namespace test_model_manager_storage
