// The writer's fetch of tensor data held in backend buffers: host memory is
// read in place, any other buffer through dade_backend_tensor_get. The
// device-like buffer type below hands its bytes out inverted, so a direct
// read of its memory would show in the output.
#include "test_gguf_util.h"

#include "dade-alloc.h"
#include "dade-backend-impl.h"

namespace test_gguf_backend {

using namespace gguf_test;

namespace {

// Calling configure_death_tests from a namespace-scope initializer gets it done before a test of
// this file runs.
const bool death_tests_configured = configure_death_tests();

// The allocator places tensors from an aligned base.
struct DeviceMemory {
    size_t    size;
    uint8_t * bytes;

    // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
    // up: 24 bytes become 32, 40 become 64. The size member keeps the unrounded request.
    explicit DeviceMemory(size_t size)
        : size(size), bytes(static_cast<uint8_t *>(aligned_alloc(32, (size + 31) / 32 * 32))) {}
    ~DeviceMemory() { free(bytes); }
};

struct GetCall {
    size_t offset;
    size_t size;
};
// Shared by device_get, which appends, and the test, which must clear it before each write it
// wants to count.
std::vector<GetCall> get_calls;

// The buffer's context is the DeviceMemory made in device_alloc; this is where that ownership
// ends.
void device_free(dade_backend_buffer_t buffer) {
    delete static_cast<DeviceMemory *>(buffer->context);
}

void * device_base(dade_backend_buffer_t buffer) {
    return static_cast<DeviceMemory *>(buffer->context)->bytes;
}

// Bytes go in unchanged; only device_get inverts, so stored and fetched bytes differ on purpose.
void device_set(dade_backend_buffer_t, struct dade_tensor * tensor, const void * data, size_t offset, size_t size) {
    memcpy(static_cast<uint8_t *>(tensor->data) + offset, data, size);
}

// Logs the request, then copies with each byte complemented: a stored 0x0f comes out as 0xf0.
void device_get(dade_backend_buffer_t, const struct dade_tensor * tensor, void * data, size_t offset, size_t size) {
    get_calls.push_back({offset, size});
    const uint8_t * src = static_cast<const uint8_t *>(tensor->data) + offset;
    for (size_t i = 0; i < size; ++i) {
        static_cast<uint8_t *>(data)[i] = uint8_t(~src[i]);
    }
}

void device_clear(dade_backend_buffer_t buffer, uint8_t value) {
    DeviceMemory * mem = static_cast<DeviceMemory *>(buffer->context);
    memset(mem->bytes, value, mem->size);
}

const char * device_buft_name(dade_backend_buffer_type_t) {
    return "GgufTestDevice";
}

// The zeroed interface leaves the callbacks not assigned here null. The new DeviceMemory becomes
// the buffer's context and lives until device_free.
dade_backend_buffer_t device_alloc(dade_backend_buffer_type_t buft, size_t size) {
    struct dade_backend_buffer_i iface = {};
    iface.free_buffer = device_free;
    iface.get_base    = device_base;
    iface.set_tensor  = device_set;
    iface.get_tensor  = device_get;
    iface.clear       = device_clear;
    return dade_backend_buffer_init(buft, iface, new DeviceMemory(size), size);
}

// Must not exceed the alignment DeviceMemory gives its base address.
size_t device_alignment(dade_backend_buffer_type_t) {
    return 32;
}

struct dade_backend_buffer_type device_buft = {
    /*iface =*/ {
        /*get_name         =*/ device_buft_name,
        /*alloc_buffer     =*/ device_alloc,
        /*alloc_buffer_n   =*/ nullptr,
        /*get_alignment    =*/ device_alignment,
        /*get_max_size     =*/ nullptr,
        /*get_alloc_size   =*/ nullptr,
        /*get_alloc_size_n =*/ nullptr,
        /*is_host          =*/ nullptr, // not host memory
    },
    /*device  =*/ nullptr,
    /*context =*/ nullptr,
};

// One tensor of n i8 values in a buffer of the given type, filled with a pattern.
struct BufferTensor {
    struct dade_context * ctx = nullptr;
    struct dade_tensor *  t   = nullptr;
    dade_backend_buffer_t buf = nullptr;
    // The bytes as they were set, never read back, so expected output can be built from them
    // independently of the buffer.
    std::vector<uint8_t>  contents;

    BufferTensor(const char * name, int64_t n, dade_backend_buffer_type_t buft, uint32_t seed) {
        ctx = dade_init({dade_tensor_overhead() * 2, nullptr, true});
        t = dade_new_tensor_1d(ctx, DADE_TYPE_I8, n);
        dade_set_name(t, name);
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        contents.resize(size_t(n));
        // A linear congruential generator fills the pattern, taking bits 16 to 23 because the low
        // bits repeat quickly. Seed 1 gives 0x41C67EA6, so the first byte is 0xC6.
        uint32_t x = seed;
        for (uint8_t & c : contents) {
            x = x * 1103515245u + 12345u;
            c = uint8_t(x >> 16);
        }
        dade_backend_tensor_set(t, contents.data(), 0, contents.size());
    }
    ~BufferTensor() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
};

TEST(GgufWriteBackend, HostDataInPlaceOtherBuffersThroughTheBackend) {
    // Neither 40 nor 24 is a multiple of 32, so both tensors need padding in the output.
    BufferTensor host("host", 40, dade_backend_cpu_buffer_type(), 1);
    BufferTensor device("device", 24, &device_buft, 2);
    ASSERT_NE(host.buf, nullptr);
    ASSERT_NE(device.buf, nullptr);
    ASSERT_TRUE(dade_backend_buffer_is_host(host.buf));
    ASSERT_FALSE(dade_backend_buffer_is_host(device.buf));

    struct gguf_context * ctx = gguf_init_empty();
    gguf_add_tensor(ctx, host.t);
    gguf_add_tensor(ctx, device.t);

    // The first tensor's 40 bytes are padded with 24 zeros to 64, which is the second tensor's
    // offset; its 24 bytes get 8 zeros to reach 32.
    Bytes expected = Bytes().header(3, 2, 0)
        .tensor("host", {40}, DADE_TYPE_I8, 0)
        .tensor("device", {24}, DADE_TYPE_I8, 64)
        .pad_to(32)
        .raw(host.contents.data(), 40).zeros(24);
    // Complemented as device_get does; a direct read of the memory would give the plain bytes.
    for (uint8_t c : device.contents) {
        expected.u8(uint8_t(~c));
    }
    expected.zeros(8);

    get_calls.clear();
    std::vector<int8_t> buf;
    gguf_write_to_buf(ctx, buf, false);
    EXPECT_EQ(to_u8(buf), expected.b);
    // One call fetches the whole device tensor, and the host tensor causes none.
    ASSERT_EQ(get_calls.size(), 1u);
    EXPECT_EQ(get_calls[0].offset, 0u);
    EXPECT_EQ(get_calls[0].size, 24u);

    get_calls.clear();
    FILE * f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(gguf_write_to_file_ptr(ctx, f, false));
    EXPECT_EQ(get_calls.size(), 1u);
    rewind(f);
    // The spare byte lets fread return more than expected if the file has trailing data; it is
    // dropped before the comparison.
    std::vector<uint8_t> from_file(expected.size() + 1);
    EXPECT_EQ(fread(from_file.data(), 1, from_file.size(), f), expected.size());
    from_file.resize(expected.size());
    EXPECT_EQ(from_file, expected.b);
    fclose(f);

    gguf_free(ctx);
}

TEST(GgufWriteBackendDeathTest, HostTensorWithoutData) {
    BufferTensor host("host", 8, dade_backend_cpu_buffer_type(), 1);
    ASSERT_NE(host.buf, nullptr);
    // Clearing the pointer in a copy leaves host.t intact, while the copy still refers to the host
    // buffer.
    struct dade_tensor record = *host.t;
    record.data = nullptr;
    struct gguf_context * ctx = gguf_init_empty();
    gguf_add_tensor(ctx, &record);
    std::vector<int8_t> buf;
    // The statement runs in a child process, so ctx is still valid here and has to be freed.
    EXPECT_DEATH(gguf_write_to_buf(ctx, buf, false), assert_re("info.t.data != NULL && \"tensor not allocated\""));
    gguf_free(ctx);
}

} // namespace

}  // namespace test_gguf_backend
