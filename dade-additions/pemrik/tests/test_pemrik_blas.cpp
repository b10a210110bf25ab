// The BLAS matrix backend against the CPU backend: its matrix products (f32
// and f16 weights, broadcast planes, both OUT_PROD layouts) at one and four
// threads equal the CPU's product of the same values; its operator test, the
// row split of the weight conversion, its place in the registry and its
// stops (unsupported operator, device index, 32-bit sizes, OUT_PROD extents).
#include <gtest/gtest.h>

#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-blas.h"
#include "dade-cpu.h"
#include "dade-ops-basic.h"
#include "dade.h"
#include "blas/pemrik-blas-split.h"
#include "pemrik_test_util.h"
#include "test_util.h"

#include <dlfcn.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef DADE_USE_BLAS

namespace test_pemrik_blas {

using pemrik_test::uniform;

namespace {

// Runs small matrix products through the BLAS backend and compares them with the CPU backend or a
// plain loop, and checks the backend's answers about operators, devices and row splits against
// tables. In the product tests, values are filled into tensors of a context, a node is built on
// them, compute() runs it and expect_close() judges the copy it returns. The conversion tests call
// the split functions directly, without a backend, and watch them through a global observer.
// Contexts and backends are freed by their wrappers at the end of scope, so a tensor must not be
// used after its context has gone.
struct Ctx {
    dade_context * ctx;
    // The pool of 64 MiB by default has to hold the tensors, their data, the result nodes and the
    // graphs that compute() adds. With no_alloc set, tensors carry shapes and strides but no data,
    // so a small pool is enough even for very large shapes.
    explicit Ctx(size_t mem = 64u << 20, bool no_alloc = false) {
        dade_init_params p = { mem, NULL, no_alloc };
        ctx                = dade_init(p);
    }
    ~Ctx() { dade_free(ctx); }
};

// Owns the backend it is given and frees it once at scope exit. Hand on the b member rather than
// the wrapper, since a copy of the wrapper would free the same backend again.
struct Backend {
    dade_backend_t b;
    explicit Backend(dade_backend_t backend) : b(backend) {}
    ~Backend() { dade_backend_free(b); }
};

// Reads the data as one flat run of floats, so the tensor must be f32, contiguous and in host
// memory. The result is a copy that a later compute on the same node cannot change.
std::vector<float> tensor_values(const dade_tensor * t) {
    std::vector<float> out((size_t) dade_nelements(t));
    memcpy(out.data(), t->data, out.size() * sizeof(float));
    return out;
}

// f32 copied, any other type through its reference row quantiser.
void fill(dade_tensor * t, const std::vector<float> & v) {
    // The number of bytes copied comes from v, not from the tensor, so v must hold exactly as many
    // values as the tensor has elements.
    if (t->type == DADE_TYPE_F32) {
        memcpy(t->data, v.data(), v.size() * sizeof(float));
    } else {
        // The whole tensor is converted as one long row, which relies on its rows lying back to
        // back without padding.
        dade_get_type_traits(t->type)->from_float_ref(v.data(), t->data, (int64_t) v.size());
    }
}

// The values a tensor holds, widened to f32 by its type's row dequantiser.
std::vector<float> held(const dade_tensor * t) {
    // For f16 or quantised weights these are the values after rounding. Feeding them to the
    // reference product keeps the conversion loss out of the comparison, which then measures the
    // product alone.
    std::vector<float> out((size_t) dade_nelements(t));
    if (t->type == DADE_TYPE_F32) {
        memcpy(out.data(), t->data, out.size() * sizeof(float));
    } else {
        dade_get_type_traits(t->type)->to_float(t->data, out.data(), (int64_t) out.size());
    }
    return out;
}

// The result's node computed on a backend; the graph ends at it.
std::vector<float> compute(dade_context * ctx, dade_tensor * out, dade_backend_t backend) {
    // The graph is allocated from the same context as the tensors, so each call uses up more of
    // that pool.
    dade_cgraph * gf = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a vector.
    EXPECT_EQ(dade_backend_graph_compute(backend, gf), DADE_STATUS_SUCCESS);
    return tensor_values(out);
}

// Every element within 1e-5 of the largest reference value: summation
// order differs between the two products, a wrong row or plane does not.
void expect_close(const std::vector<float> & got, const std::vector<float> & ref, const std::string & what) {
    // A fatal assertion leaves just this helper; the calling test goes on with its next case.
    ASSERT_EQ(got.size(), ref.size()) << what;
    float scale = 0.0f;
    for (float r : ref) scale = fmaxf(scale, fabsf(r));
    // An all-zero reference would make the tolerance zero and the comparison meaningless, so it is
    // rejected. With a largest value of 20, for example, elements may differ by 2e-4.
    ASSERT_GT(scale, 0.0f) << what;
    size_t bad = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        // Written as a negated "<=" so that a NaN on either side counts as a mismatch; a plain ">"
        // would let it pass.
        if (!(fabsf(got[i] - ref[i]) <= 1e-5f * scale)) {
            // Three elements at most are printed for a failing case, while bad goes on counting
            // them all for the final check.
            if (bad++ < 3) ADD_FAILURE() << what << " element " << i << ": " << got[i] << " vs " << ref[i];
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

}  // namespace

// Each case runs at both thread counts with a fresh context and backend, then a second time on the
// same backend. That second run must match bit for bit, whereas the CPU comparison allows for
// rounding.
TEST(PemrikBlas, MulMatEqualsCpu) {
    struct Case {
        const char * name;
        dade_type    type;
        int64_t      k, n0, p02, p03;  // weights [k, n0, p02, p03]
        int64_t      n1, p12, p13;     // activations [k, n1, p12, p13]
    };
    // The inner size and both result sizes are at least 32 in every row, since the backend
    // declines smaller products and the support assertion below would fail. In "f32 broadcast
    // planes" 2 weight planes serve 4 x 3 = 12 activation planes, so each is used six times; in
    // "f16 broadcast planes" 6 serve 12, so each is used twice.
    const Case cases[] = {
        { "f32 single plane", DADE_TYPE_F32, 64, 64, 1, 1, 32, 1, 1 },
        { "f32 odd sizes", DADE_TYPE_F32, 97, 45, 1, 1, 33, 1, 1 },
        { "f32 broadcast planes", DADE_TYPE_F32, 64, 48, 2, 1, 40, 4, 3 },
        { "f16 through the work buffer", DADE_TYPE_F16, 128, 64, 1, 1, 32, 1, 1 },
        { "f16 four parts per plane", DADE_TYPE_F16, 1024, 64, 1, 1, 32, 1, 1 },
        { "f16 broadcast planes", DADE_TYPE_F16, 256, 40, 3, 2, 36, 6, 2 },
        { "q8_0 weights", DADE_TYPE_Q8_0, 256, 48, 2, 1, 32, 2, 1 },
    };
    Backend cpu(dade_backend_cpu_init());
    // The reference keeps its own fixed thread count, so it does not vary with the count under
    // test.
    dade_backend_cpu_set_n_threads(cpu.b, 2);
    for (const Case & c : cases) {
        for (int threads : { 1, 4 }) {
            const std::string what = std::string(c.name) + " at " + std::to_string(threads) + " threads";
            Ctx ctx;
            dade_tensor * w = dade_new_tensor_4d(ctx.ctx, c.type, c.k, c.n0, c.p02, c.p03);
            dade_tensor * x = dade_new_tensor_4d(ctx.ctx, DADE_TYPE_F32, c.k, c.n1, c.p12, c.p13);
            fill(w, uniform((size_t) dade_nelements(w), 11));
            fill(x, uniform((size_t) dade_nelements(x), 12));
            dade_tensor * y = dade_mul_mat(ctx.ctx, w, x);

            Backend blas(dade_backend_blas_init());
            ASSERT_TRUE(dade_backend_supports_op(blas.b, y)) << what;
            dade_backend_blas_set_n_threads(blas.b, threads);
            const std::vector<float> got = compute(ctx.ctx, y, blas.b);
            // a second compute reuses the work buffer
            EXPECT_EQ(compute(ctx.ctx, y, blas.b), got) << what;

            // the CPU's product of the very values the weights hold, in f32
            Ctx ref;
            // The reference weights are f32 whatever type the case uses, so the CPU takes its f32
            // path and none of its f16 or q8_0 kernels enter the comparison.
            dade_tensor * wr = dade_new_tensor_4d(ref.ctx, DADE_TYPE_F32, c.k, c.n0, c.p02, c.p03);
            dade_tensor * xr = dade_new_tensor_4d(ref.ctx, DADE_TYPE_F32, c.k, c.n1, c.p12, c.p13);
            fill(wr, held(w));
            fill(xr, held(x));
            expect_close(got, compute(ref.ctx, dade_mul_mat(ref.ctx, wr, xr), cpu.b), what);
        }
    }
}

// OpenBLAS's own threads follow the backend's count from its next compute.
TEST(PemrikBlas, PinsOpenBlasThreads) {
    // Reads the thread count from the library itself after a compute, instead of trusting the
    // value handed to the backend.
    Ctx ctx;
    dade_tensor * w = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 64, 64);
    dade_tensor * x = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 64, 32);
    fill(w, uniform(64 * 64, 1));
    fill(x, uniform(64 * 32, 2));
    Backend blas(dade_backend_blas_init());
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so the test does not
    // bring OpenBLAS in itself. The backend must therefore exist before this line; a null handle
    // means another CBLAS is in use and the test is skipped.
    void * lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) GTEST_SKIP() << "the backend's CBLAS is not OpenBLAS";
    auto get_threads = (int (*)(void)) dlsym(lib, "openblas_get_num_threads");
    ASSERT_NE(get_threads, nullptr);
    dade_tensor * y = dade_mul_mat(ctx.ctx, w, x);
    // Two different counts, one after the other, so that a library default that happens to equal
    // one of them cannot pass both. The count is read after the compute because that is when the
    // setting takes effect.
    for (int threads : { 3, 1 }) {
        dade_backend_blas_set_n_threads(blas.b, threads);
        compute(ctx.ctx, y, blas.b);
        EXPECT_EQ(get_threads(), threads);
    }
    // Gives back the reference that dlopen took, which it does even with RTLD_NOLOAD.
    dlclose(lib);
}

TEST(PemrikBlas, OutProdEqualsCpu) {
    Backend cpu(dade_backend_cpu_init());
    Backend blas(dade_backend_blas_init());
    for (bool transposed : { false, true }) {
        // Three different extents, so an exchange of any two shows up as a wrong shape or wrong
        // values. The operands are [40, 36] and [52, 36], and the result is [40, 52].
        const int64_t n = 40, k = 36, m = 52;
        Ctx ctx;
        dade_tensor * a = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, n, k);
        fill(a, uniform((size_t) (n * k), 21));
        dade_tensor * b;
        if (transposed) {
            // the transpose of a contiguous [k, m]: data holds m rows of k
            dade_tensor * bt = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, k, m);
            fill(bt, uniform((size_t) (m * k), 22));
            // The view shares the data of bt and swaps its extents and strides: b is [52, 36] with
            // nb[0] = 36 * 4 = 144 bytes and nb[1] = 4.
            b = dade_transpose(ctx.ctx, bt);
        } else {
            b = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, m, k);
            fill(b, uniform((size_t) (m * k), 22));
        }
        dade_tensor * y = dade_out_prod(ctx.ctx, a, b);
        const char * what = transposed ? "transposed src1" : "contiguous src1";
        ASSERT_TRUE(dade_backend_supports_op(blas.b, y)) << what;
        const std::vector<float> got = compute(ctx.ctx, y, blas.b);
        // The same node is computed again on the CPU and its data overwritten, which is harmless
        // because got is already a copy.
        expect_close(got, compute(ctx.ctx, y, cpu.b), what);
        // and a plain loop: dst[j][i] = sum_l a[l][i] * b[l][j]
        std::vector<float> loop((size_t) (n * m));
        for (int64_t j = 0; j < m; j++) {
            for (int64_t i = 0; i < n; i++) {
                double s = 0.0;
                for (int64_t l = 0; l < k; l++) {
                    const float av = ((float *) a->data)[l * n + i];
                    // Going through the byte strides lets one expression read both layouts. For l
                    // = 2 and j = 3 the offset is 2 * 208 + 3 * 4 = 428 bytes when contiguous and
                    // 2 * 4 + 3 * 144 = 440 when transposed.
                    const float bv = *(float *) ((char *) b->data + l * b->nb[1] + j * b->nb[0]);
                    s += (double) av * bv;
                }
                loop[(size_t) (j * n + i)] = (float) s;
            }
        }
        expect_close(got, loop, std::string(what) + " against the loop");
    }
}

// The tensors have no data here: the answer has to come from operator, types, shapes and strides
// alone.
TEST(PemrikBlas, SupportsOp) {
    Ctx ctx(1 << 20, true);
    auto t = [&](dade_type type, int64_t a, int64_t b) { return dade_new_tensor_2d(ctx.ctx, type, a, b); };
    dade_tensor * w64  = t(DADE_TYPE_F32, 64, 64);
    dade_tensor * x32  = t(DADE_TYPE_F32, 64, 32);
    // The inner size of 128 suits the i2_s weights, whose blocks hold 128 values; 64 columns would
    // not fill one block.
    dade_tensor * xq   = t(DADE_TYPE_F32, 128, 32);
    dade_tensor * m_t  = dade_transpose(ctx.ctx, t(DADE_TYPE_F32, 32, 64));  // [64, 32], not contiguous
    struct Case {
        const char *  name;
        dade_tensor * node;
        bool          supported;
    };
    // The first four rows pin the size limit: 32 is accepted in each of the three extents and 31
    // is refused in each. OUT_PROD is accepted at sizes such as 8, 4 and 5, so that limit does not
    // apply to it. RESHAPE and TRANSPOSE are accepted although they multiply nothing.
    const Case cases[] = {
        { "f32 [64, 64] x [64, 32]", dade_mul_mat(ctx.ctx, w64, x32), true },
        { "activations [64, 31]", dade_mul_mat(ctx.ctx, w64, t(DADE_TYPE_F32, 64, 31)), false },
        { "31 result columns", dade_mul_mat(ctx.ctx, t(DADE_TYPE_F32, 64, 31), x32), false },
        { "inner size 31", dade_mul_mat(ctx.ctx, t(DADE_TYPE_F32, 31, 64), t(DADE_TYPE_F32, 31, 32)), false },
        { "f16 weights", dade_mul_mat(ctx.ctx, t(DADE_TYPE_F16, 64, 64), x32), true },
        { "q8_0 weights", dade_mul_mat(ctx.ctx, t(DADE_TYPE_Q8_0, 128, 64), xq), true },
        { "i8_s weights", dade_mul_mat(ctx.ctx, t(DADE_TYPE_I8_S, 64, 64), x32), false },
        { "i2_s weights", dade_mul_mat(ctx.ctx, t(DADE_TYPE_I2_S, 128, 64), xq), false },
        { "f16 activations", dade_mul_mat(ctx.ctx, w64, t(DADE_TYPE_F16, 64, 32)), false },
        { "transposed activations", dade_mul_mat(ctx.ctx, w64, m_t), false },
        { "MUL_MAT_PACK4", dade_mul_mat_pack4(ctx.ctx, w64, x32), false },
        { "OUT_PROD", dade_out_prod(ctx.ctx, t(DADE_TYPE_F32, 8, 4), t(DADE_TYPE_F32, 5, 4)), true },
        { "OUT_PROD transposed src1",
          dade_out_prod(ctx.ctx, t(DADE_TYPE_F32, 8, 4), dade_transpose(ctx.ctx, t(DADE_TYPE_F32, 4, 5))), true },
        { "OUT_PROD f16 src0", dade_out_prod(ctx.ctx, t(DADE_TYPE_F16, 8, 4), t(DADE_TYPE_F32, 5, 4)), false },
        { "OUT_PROD 3-D",
          dade_out_prod(ctx.ctx, dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 8, 4, 2),
                        dade_new_tensor_3d(ctx.ctx, DADE_TYPE_F32, 5, 4, 2)),
          false },
        { "ADD", dade_add(ctx.ctx, w64, w64), false },
        { "RESHAPE", dade_reshape_1d(ctx.ctx, w64, 64 * 64), true },
        { "TRANSPOSE", dade_transpose(ctx.ctx, w64), true },
    };
    // The question goes to the device, so no backend instance has to be created.
    dade_backend_dev_t dev = dade_backend_reg_dev_get(dade_backend_blas_reg(), 0);
    for (const Case & c : cases) {
        EXPECT_EQ(dade_backend_dev_supports_op(dev, c.node), c.supported) << c.name;
    }
    // NONE: a plain leaf
    EXPECT_TRUE(dade_backend_dev_supports_op(dev, w64));
}

TEST(PemrikBlas, ConversionParts) {
    struct Case {
        const char *                        name;
        int64_t                             columns, rows;
        int                                 threads;
        std::vector<std::pair<int64_t, int64_t>> parts;  // part 0 stays on the caller
    };
    // No part of a split matrix holds fewer than 4096 values. With 128 columns that takes 32 rows,
    // so 64 rows give two parts even with four threads, and 20 rows stay whole. Uneven rows are
    // cut at floor(rows * i / parts): 10 rows in four parts end at 2, 5, 7 and 10.
    const Case cases[] = {
        { "128 columns: two parts", 128, 64, 4, { { 0, 32 }, { 32, 64 } } },
        { "1024 columns: four parts", 1024, 64, 4, { { 0, 16 }, { 16, 32 }, { 32, 48 }, { 48, 64 } } },
        { "8192 columns: n_threads parts", 8192, 10, 4, { { 0, 2 }, { 2, 5 }, { 5, 7 }, { 7, 10 } } },
        { "8192 columns, three rows", 8192, 3, 4, { { 0, 1 }, { 1, 2 }, { 2, 3 } } },
        { "fewer rows than a part", 128, 20, 4, { { 0, 20 } } },
        { "one thread", 1024, 64, 1, { { 0, 64 } } },
        { "columns beyond 4096", 5000, 8, 2, { { 0, 4 }, { 4, 8 } } },
    };
    for (const Case & c : cases) {
        std::vector<std::pair<int64_t, int64_t>> got;
        // Copied into pairs so that one comparison covers the number of parts, their order and
        // both bounds.
        for (const pemrik_blas_rows & r : pemrik_blas_conversion_parts(c.columns, c.rows, c.threads)) {
            got.emplace_back(r.begin, r.end);
        }
        EXPECT_EQ(got, c.parts) << c.name;
    }
}

namespace {

// A row widener that notes which thread widened each row and how many
// widen at once: rows are plain floats, each takes a millisecond.
struct Watch {
    // Guards by_row, which several widening threads insert into; the two counters are atomic and
    // do without it.
    std::mutex                         mutex;
    // Start of the source data. Together with row_bytes it turns the pointer a call receives back
    // into a row index.
    const char *                       base = nullptr;
    size_t                             row_bytes = 0;
    std::map<int64_t, std::thread::id> by_row;  // row index over all planes
    // Calls in progress at this moment; most keeps the highest value that live has reached.
    std::atomic<int>                   live{0};
    std::atomic<int>                   most{0};
};
// The row function's signature has no room for a user pointer, so the observer is reached through
// this global. It must be set before the widening starts and stay valid until every task has
// finished.
Watch * g_watch = nullptr;

void watched_to_float(const void * x, float * y, int64_t k) {
    Watch & w = *g_watch;
    const int now = ++w.live;
    int seen = w.most.load();
    // Raises most to now unless another thread has already stored something as high. A failed
    // exchange reloads seen, so the loop ends either when the value is stored or when it is no
    // longer the maximum.
    while (now > seen && !w.most.compare_exchange_weak(seen, now)) {
    }
    memcpy(y, x, (size_t) k * sizeof(float));
    // Keeps the call alive long enough to overlap with others; with instant calls, too many
    // threads at once could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        // The index follows from the source pointer: with 128 columns a row is 512 bytes, so a
        // pointer 1536 bytes past base is row 3. This expects one row per call, as a call covering
        // several would record just the first.
        w.by_row[((const char *) x - w.base) / (ptrdiff_t) w.row_bytes] = std::this_thread::get_id();
    }
    --w.live;
}

}  // namespace

// The conversion split: part 0 of every plane on the caller, each other part
// on one task of its own, and never more widening threads than n_threads
// (each plane's tasks are joined before the next plane's start).
TEST(PemrikBlas, ConversionThreads) {
    struct Case {
        const char * name;
        int64_t      columns, rows, planes;
        int          threads;
        int64_t      caller_rows;  // rows 0 .. caller_rows-1 of each plane
        int          tasks;        // per plane
    };
    // The caller's rows and the tasks follow from the split: 64 rows of 1024 columns in four parts
    // leave 16 on the caller and 16 on each of three tasks. With one thread the caller takes all
    // 64 and no task is started.
    const Case cases[] = {
        { "128 columns", 128, 64, 1, 4, 32, 1 },
        { "1024 columns", 1024, 64, 1, 4, 16, 3 },
        { "1024 columns, three planes", 1024, 64, 3, 4, 16, 3 },
        { "one thread", 1024, 64, 2, 1, 64, 0 },
    };
    for (const Case & c : cases) {
        Watch watch;
        g_watch = &watch;
        std::vector<float> src((size_t) (c.columns * c.rows * c.planes));
        // Each value is unique and exact, as the largest case has 196608 elements, well below 2^24
        // where floats stop holding every integer. A row written to the wrong place therefore
        // cannot compare equal.
        for (size_t i = 0; i < src.size(); i++) src[i] = (float) i;
        // The value -1 does not occur in src, so a row left unwritten is noticed.
        std::vector<float> work(src.size(), -1.0f);
        watch.base      = (const char *) src.data();
        watch.row_bytes = (size_t) c.columns * sizeof(float);
        std::vector<std::future<void>> tasks;
        // Strides of a contiguous source: nb01 steps one row and nb02 one plane, 4096 and 262144
        // bytes for 1024 columns and 64 rows. The planes all lie in the third dimension and the
        // fourth is 1.
        const size_t nb01 = watch.row_bytes, nb02 = nb01 * (size_t) c.rows;
        pemrik_blas_widen_planes(watched_to_float, (const char *) src.data(), c.columns, c.rows, c.planes, 1, nb01,
                                 nb02, nb02 * (size_t) c.planes, work.data(), c.threads, tasks);
        g_watch = nullptr;
        // The caller's task list must come back empty, which shows that no future is left pending
        // while work and the observer are about to go out of scope.
        EXPECT_TRUE(tasks.empty()) << c.name;
        EXPECT_EQ(work, src) << c.name;
        EXPECT_LE(watch.most.load(), c.threads) << c.name;
        // Fatal, because the lookups below use operator[], which would insert an empty thread id
        // for a missing row and blur the real failure.
        ASSERT_EQ(watch.by_row.size(), (size_t) (c.rows * c.planes)) << c.name;
        const std::thread::id caller = std::this_thread::get_id();
        for (int64_t p = 0; p < c.planes; p++) {
            // Started afresh for each plane: once a plane's threads are joined, their ids may be
            // given to the threads of the next one.
            std::vector<std::thread::id> task_ids;
            for (int64_t r = 0; r < c.rows; r++) {
                const std::thread::id id = watch.by_row[p * c.rows + r];
                if (r < c.caller_rows) {
                    EXPECT_EQ(id, caller) << c.name << " plane " << p << " row " << r;
                } else {
                    EXPECT_NE(id, caller) << c.name << " plane " << p << " row " << r;
                    if (std::find(task_ids.begin(), task_ids.end(), id) == task_ids.end()) task_ids.push_back(id);
                }
            }
            // one thread per part: the rows of a part share it
            EXPECT_EQ((int) task_ids.size(), c.tasks) << c.name << " plane " << p;
        }
    }
}

TEST(PemrikBlas, Registry) {
    // Metal (absent here), then BLAS, then the CPU
    std::vector<std::string> names;
    for (size_t i = 0; i < dade_backend_reg_count(); i++) names.push_back(dade_backend_reg_name(dade_backend_reg_get(i)));
    const auto blas_at = std::find(names.begin(), names.end(), "BLAS");
    const auto cpu_at  = std::find(names.begin(), names.end(), "CPU");
    // Both names must be found before their positions are compared, since an end iterator says
    // nothing about order.
    ASSERT_NE(blas_at, names.end());
    ASSERT_NE(cpu_at, names.end());
    EXPECT_LT(blas_at, cpu_at);
    EXPECT_EQ(dade_backend_reg_by_name("BLAS"), dade_backend_blas_reg());

    dade_backend_reg_t reg = dade_backend_blas_reg();
    EXPECT_EQ(dade_backend_reg_dev_count(reg), 1u);
    // Callers that know a backend only through the registry find its thread setter by this name.
    // The two lookups after it must give null, which is how such a caller learns that the feature
    // is absent.
    EXPECT_EQ(dade_backend_reg_get_proc_address(reg, "dade_backend_set_n_threads"),
              (void *) dade_backend_blas_set_n_threads);
    EXPECT_EQ(dade_backend_reg_get_proc_address(reg, "dade_backend_set_abort_callback"), nullptr);
    EXPECT_EQ(dade_backend_reg_get_proc_address(reg, "dade_backend_get_features"), nullptr);

    dade_backend_dev_t dev = dade_backend_reg_dev_get(reg, 0);
    // Asking twice must give the same device, so device handles can be compared by pointer, as is
    // done further down.
    EXPECT_EQ(dade_backend_reg_dev_get(reg, 0), dev);
    dade_backend_dev_props props;
    dade_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "BLAS");
    EXPECT_EQ(props.type, DADE_BACKEND_DEVICE_TYPE_ACCEL);
    // The device reports no memory of its own, in keeping with the CPU buffer type it hands out
    // below.
    EXPECT_EQ(props.memory_free, 0u);
    EXPECT_EQ(props.memory_total, 0u);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_EQ(dade_backend_dev_buffer_type(dev), dade_backend_cpu_buffer_type());
    EXPECT_TRUE(dade_backend_dev_supports_buft(dev, dade_backend_cpu_buffer_type()));

    // The parameter string must have no effect: the backend still reports BLAS as its name.
    Backend b(dade_backend_dev_init(dev, "ignored"));
    EXPECT_TRUE(dade_backend_is_blas(b.b));
    EXPECT_STREQ(dade_backend_name(b.b), "BLAS");
    EXPECT_EQ(dade_backend_get_device(b.b), dev);
    Backend cpu(dade_backend_cpu_init());
    EXPECT_FALSE(dade_backend_is_blas(cpu.b));
    EXPECT_FALSE(dade_backend_is_blas(nullptr));

    // The description names the library the backend opened (mapped now that
    // a backend exists), not one of another system.
    std::string mapped;
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            // Just the part after the last slash is searched, so a directory with "blas" in its
            // name does not match. Anonymous mappings have no slash and are passed over, and the
            // first match ends the scan.
            const size_t slash = line.rfind('/');
            if (slash != std::string::npos && line.find("blas", slash) != std::string::npos) {
                mapped = line.substr(slash + 1);
                break;
            }
        }
    }
    ASSERT_FALSE(mapped.empty()) << "no BLAS library is mapped after the backend was made";
    // The properties were read before this test created its backend, so the description has to be
    // right already at that point.
    const std::string description = props.description;
    if (mapped.find("openblas") != std::string::npos) {
        EXPECT_EQ(description, "OpenBLAS") << mapped;
    } else {
        // rfind with position 0 is a prefix test: the description must begin with "CBLAS "
        // including the space.
        EXPECT_EQ(description.rfind("CBLAS ", 0), 0u) << description << " for " << mapped;
    }
}

// Each statement runs in a child process that must abort with the given message on stderr, so
// nothing it changes reaches the parent. The size case uses 1 << 31 = 2147483648 rows, one more
// than a signed 32-bit integer holds, and a 64-float dummy in place of real data. The last case
// builds a valid node and then sets one inner extent to 3 against 4, so that the check at compute
// time is the one that fires.
TEST(PemrikBlasDeathTest, Stops) {
    // The threadsafe style starts the test binary anew for each death test instead of just
    // forking, which matters when a BLAS library may already have started worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // an operator the backend does not compute
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            dade_tensor * a = dade_new_tensor_1d(ctx.ctx, DADE_TYPE_F32, 4);
            Backend b(dade_backend_blas_init());
            compute(ctx.ctx, dade_add(ctx.ctx, a, a), b.b);
        },
        "dade_backend_blas_graph_compute: unsupported op ADD");
    // The registry holds a single device, so index 1 is the first one out of range.
    EXPECT_DEATH(dade_backend_reg_dev_get(dade_backend_blas_reg(), 1), test_util::assert_re("index == 0"));
    // The setter is given a CPU backend and must refuse it before treating its context as that of
    // a BLAS backend.
    EXPECT_DEATH(
        {
            Backend cpu(dade_backend_cpu_init());
            dade_backend_blas_set_n_threads(cpu.b, 2);
        },
        test_util::assert_re("dade_backend_is_blas(backend_blas)"));
    // a size the 32-bit CBLAS cannot take: refused before anything is read
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20, true);
            static float dummy[64];
            dade_tensor * w = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 32, (int64_t) 1 << 31);
            dade_tensor * x = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 32, 32);
            dade_tensor * y = dade_mul_mat(ctx.ctx, w, x);
            w->data = x->data = y->data = dummy;
            Backend b(dade_backend_blas_init());
            dade_cgraph * gf = dade_new_graph(ctx.ctx);
            dade_build_forward_expand(gf, y);
            dade_backend_graph_compute(b.b, gf);
        },
        "BLAS: dimension 2147483648 exceeds the 32-bit BLAS interface");
    // OUT_PROD whose operands disagree on the inner extent
    EXPECT_DEATH(
        {
            Ctx ctx(1 << 20);
            dade_tensor * y = dade_out_prod(ctx.ctx, dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 8, 4),
                                            dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, 5, 4));
            y->src[1]->ne[1] = 3;
            Backend b(dade_backend_blas_init());
            compute(ctx.ctx, y, b.b);
        },
        test_util::assert_re("ne01 == ne11"));
}

}  // namespace test_pemrik_blas

#endif  // DADE_USE_BLAS
