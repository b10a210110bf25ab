// Allocation failures inside the backend layer end in an orderly way: a
// null result with a log line where the caller can recover, otherwise a
// fatal stop with a message; never a write through a null pointer.
//
// This binary replaces the C heap's malloc and calloc so that a test can make
// chosen allocations fail.

#include "test_backend_fakes.h"

#include "dade-alloc-impl.h"

extern "C" void * __libc_malloc(size_t size);
extern "C" void * __libc_calloc(size_t n, size_t size);

namespace {

int g_skip = 0;  // allocations to let through before failing
int g_fail = 0;  // allocations to fail after that

bool should_fail() {
    if (g_fail == 0) {
        return false;
    }
    if (g_skip > 0) {
        g_skip--;
        return false;
    }
    g_fail--;
    return true;
}

// Fails `fail` heap allocations after letting `skip` through.
void fail_allocations(int fail, int skip = 0) {
    g_skip = skip;
    g_fail = fail;
}

}  // namespace

extern "C" void * malloc(size_t size) {
    return should_fail() ? nullptr : __libc_malloc(size);
}

extern "C" void * calloc(size_t n, size_t size) {
    return should_fail() ? nullptr : __libc_calloc(n, size);
}

using namespace backend_test;

namespace {

const bool death_configured = configure_death_tests();

TEST(BackendOom, StagedCopyWithoutHostMemoryStopsWithAMessage) {
    FakeBuft a, b;  // neither is host memory nor copies natively
    Ctx ctx;
    dade_backend_buffer_t ba = dade_backend_buft_alloc_buffer(a.get(), 64);
    dade_backend_buffer_t bb = dade_backend_buft_alloc_buffer(b.get(), 64);
    dade_tensor * s = place(ba, dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16), "s"));
    dade_tensor * d = place(bb, dade_set_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 16), "d"));
    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_backend_tensor_copy(s, d);
        },
        "dade_backend_tensor_copy: failed to allocate 64 bytes of host memory to copy tensor s to d\n"
        ".*dade_backend_tensor_copy: out of host memory for a staged tensor copy");
    dade_backend_buffer_free(ba);
    dade_backend_buffer_free(bb);
}

TEST(BackendOom, BufferRecord) {
    FakeBuft ft;
    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_backend_buft_alloc_buffer(ft.get(), 0);
        },
        "dade_backend_buffer_init: failed to allocate a buffer record");
}

TEST(BackendOom, MultiBufferContext) {
    FakeBuft ft;
    dade_backend_buffer_t parts[2] = { dade_backend_buft_alloc_buffer(ft.get(), 16),
                                       dade_backend_buft_alloc_buffer(ft.get(), 16) };
    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_backend_multi_buffer_alloc_buffer(parts, 2);
        },
        "dade_backend_multi_buffer_alloc_buffer: failed to allocate the multi-buffer context");
    EXPECT_DEATH(
        {
            fail_allocations(1, 1);
            dade_backend_multi_buffer_alloc_buffer(parts, 2);
        },
        assert_re("ctx->buffers != NULL"));
    dade_backend_buffer_free(parts[0]);
    dade_backend_buffer_free(parts[1]);
}

TEST(BackendOom, ContextTensorArrayGivesNullAndALogLine) {
    Ctx ctx;
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    LogCapture log;
    log.lines.reserve(8);
    fail_allocations(1);
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type()), nullptr);
    fail_allocations(1);
    EXPECT_EQ(dade_backend_alloc_ctx_tensors_from_buft_size(ctx, dade_backend_cpu_buffer_type()), 0u);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_alloc_ctx_tensors_from_buft_collect: failed to allocate 24 bytes\n"));
    // nothing was placed
    for (dade_tensor * t = dade_get_first_tensor(ctx); t; t = dade_get_next_tensor(ctx, t)) {
        EXPECT_EQ(t->data, nullptr);
    }
}

TEST(BackendOom, AllocatorRecords) {
    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_dyn_tallocr_new(32, 1024);
        },
        "dade_dyn_tallocr_new: failed to allocate the allocator record");

    dade_dyn_tallocr * alloc = dade_dyn_tallocr_new(32, 1024);
    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_dyn_tallocr_alloc(alloc, 64);
        },
        "dade_dyn_tallocr_alloc: failed to allocate a chunk record");

    // a virtual buffer that cannot get its record is a null result
    dade_dyn_tallocr_alloc(alloc, 64);
    fail_allocations(1);
    EXPECT_EQ(dade_vbuffer_alloc(dade_backend_cpu_buffer_type(), alloc, DADE_BACKEND_BUFFER_USAGE_COMPUTE), nullptr);
    dade_dyn_tallocr_free(alloc);

    EXPECT_DEATH(
        {
            fail_allocations(1);
            dade_gallocr_new(dade_backend_cpu_buffer_type());
        },
        assert_re("galloc != NULL"));
}

}  // namespace
