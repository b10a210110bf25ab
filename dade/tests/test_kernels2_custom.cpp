// Custom operators: the function is called once per thread with that
// thread's index and the graph's count, with the node's sources and the user
// pointer passed bit for bit.

#include "test_kernels2_util.h"

#include <mutex>
#include <set>

namespace test_kernels2_custom {

namespace {

// Runs the custom-operator callbacks through small graphs at several thread counts and compares
// what they recorded and wrote with expected values. A test passes a calls object as the user
// pointer, the callbacks log into it from the worker threads, and check_each_thread_once reads the
// log after compute returns. This constant is initialised when the program starts, so
// register_kernels has run before a test body computes a graph.
const bool registered = k2::register_kernels();

// Log shared by the threads that run one node. The callbacks append under the mutex; the tests
// read both vectors without it, which is valid only after compute has returned.
struct calls {
    std::mutex                      mu;
    std::vector<std::pair<int, int>> seen; // (ith, nth)
    std::vector<const void *>        srcs;
    void add(int ith, int nth, std::initializer_list<const void *> s = {}) {
        std::lock_guard<std::mutex> lock(mu);
        seen.emplace_back(ith, nth);
        // Both appends happen under one lock, so the sources of a call stay adjacent. The tests
        // rely on this when they step through srcs in groups of two or three.
        srcs.insert(srcs.end(), s.begin(), s.end());
    }
};

// Each thread doubles its block of a's elements into dst.
void twice(struct dade_tensor * dst, const struct dade_tensor * a, int ith, int nth, void * ud) {
    static_cast<calls *>(ud)->add(ith, nth, { a });
    const int64_t n  = dade_nelements(dst);
    // Rounds up, so nth blocks cover all n elements. With n = 39 and nth = 8, dr is 5: thread 7
    // starts at 35 and std::min cuts its end from 40 to 39.
    const int64_t dr = (n + nth - 1) / nth;
    for (int64_t i = dr * ith; i < std::min(n, dr * (ith + 1)); ++i) {
        ((float *) dst->data)[i] = 2.0f * ((const float *) a->data)[i];
    }
}

// Interleaved split: thread ith takes elements ith, ith + nth and so on. No two threads write the
// same element, so dst needs no lock.
void sum2(struct dade_tensor * dst, const struct dade_tensor * a, const struct dade_tensor * b, int ith, int nth,
          void * ud) {
    static_cast<calls *>(ud)->add(ith, nth, { a, b });
    for (int64_t i = ith; i < dade_nelements(dst); i += nth) {
        ((float *) dst->data)[i] = ((const float *) a->data)[i] + ((const float *) b->data)[i];
    }
}

void fma3(struct dade_tensor * dst, const struct dade_tensor * a, const struct dade_tensor * b,
          const struct dade_tensor * c, int ith, int nth, void * ud) {
    static_cast<calls *>(ud)->add(ith, nth, { a, b, c });
    for (int64_t i = ith; i < dade_nelements(dst); i += nth) {
        ((float *) dst->data)[i] =
            ((const float *) a->data)[i] * ((const float *) b->data)[i] + ((const float *) c->data)[i];
    }
}

// Reads its inputs from dst->src; runs once on thread 0.
void count_src(struct dade_tensor * dst, int ith, int nth, void * ud) {
    // Logged before the early return, so threads that write nothing are still counted.
    static_cast<calls *>(ud)->add(ith, nth, { dst->src[0], dst->src[1] });
    if (ith != 0) {
        return;
    }
    ((float *) dst->data)[0] = (float) (dade_nelements(dst->src[0]) + dade_nelements(dst->src[1]));
}

// The total and the per-thread counts work together: if nth * nodes calls were logged and each
// pair { i, nth } occurs nodes times, no call can have carried another index or count.
void check_each_thread_once(calls & c, int nth, size_t nodes = 1) {
    std::multiset<std::pair<int, int>> got(c.seen.begin(), c.seen.end());
    ASSERT_EQ(c.seen.size(), (size_t) nth * nodes);
    for (int i = 0; i < nth; ++i) {
        EXPECT_EQ(got.count({ i, nth }), nodes) << "thread " << i << " of " << nth;
    }
}

TEST(KernelsCustom, Map1OncePerThreadWithTheGraphsCount) {
    for (int n : { 1, 2, 3, 8 }) {
        // Declared before the runner and therefore destroyed after it, so the pointer handed to
        // the node outlives the graph.
        calls                c;
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 13, 3);
        kh::fill(a, [](int64_t i) { return (float) i - 7.0f; });
        struct dade_tensor * out = dade_map_custom1(r.ctx, a, twice, DADE_N_TASKS_MAX, &c);
        r.compute(out, n);
        check_each_thread_once(c, n);
        for (const void * s : c.srcs) {
            EXPECT_EQ(s, a);
        }
        // The inputs are small whole numbers, so doubling is exact in f32 and equality needs no
        // tolerance.
        for (int64_t i = 0; i < 39; ++i) {
            EXPECT_EQ(((float *) out->data)[i], 2.0f * ((float) i - 7.0f));
        }
    }
}

// A node that asks for one task beside nodes that use four threads still
// runs on all four.
TEST(KernelsCustom, OneTaskNodeBesideFourThreadNodes) {
    calls                c;
    kh::runner           r;
    struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 64);
    kh::fill(a, [](int64_t i) { return (float) i; });
    struct dade_tensor * s   = dade_cumsum(r.ctx, a); // a four-thread node
    struct dade_tensor * out = dade_map_custom1(r.ctx, s, twice, 1, &c);
    r.compute(out, 4);
    check_each_thread_once(c, 4);
    // The last prefix sum of 0 .. 63 is 63 * 64 / 2 = 2016, and twice makes it 4032.
    EXPECT_EQ(((float *) out->data)[63], 2.0f * 63.0f * 64.0f / 2.0f);
}

TEST(KernelsCustom, Map2Map3AndCustomGetTheirSources) {
    for (int n : { 1, 3 }) {
        calls                c2, c3, cc;
        kh::runner           r;
        struct dade_tensor * a = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 10);
        struct dade_tensor * b = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 10);
        struct dade_tensor * d = dade_new_tensor_1d(r.ctx, DADE_TYPE_F32, 10);
        kh::fill(a, [](int64_t i) { return (float) i; });
        kh::fill(b, [](int64_t) { return 3.0f; });
        kh::fill(d, [](int64_t i) { return -(float) i; });
        // The three nodes ask for 2, the maximum and 1 tasks, yet each is expected to be called by
        // all n threads.
        struct dade_tensor * s2   = dade_map_custom2(r.ctx, a, b, sum2, 2, &c2);
        struct dade_tensor * s3   = dade_map_custom3(r.ctx, a, b, d, fma3, DADE_N_TASKS_MAX, &c3);
        struct dade_tensor * args[2] = { s2, s3 };
        // Takes s2 and s3 as sources, so computing out alone also computes both of them.
        struct dade_tensor * out  = dade_custom_4d(r.ctx, DADE_TYPE_F32, 1, 1, 1, 1, args, 2, count_src, 1, &cc);
        r.compute(out, n);
        check_each_thread_once(c2, n);
        check_each_thread_once(c3, n);
        check_each_thread_once(cc, n);
        for (size_t k = 0; k < c2.srcs.size(); k += 2) {
            EXPECT_EQ(c2.srcs[k], a);
            EXPECT_EQ(c2.srcs[k + 1], b);
        }
        for (size_t k = 0; k < c3.srcs.size(); k += 3) {
            EXPECT_EQ(c3.srcs[k + 2], d);
        }
        for (size_t k = 0; k < cc.srcs.size(); k += 2) {
            EXPECT_EQ(cc.srcs[k], s2);
            EXPECT_EQ(cc.srcs[k + 1], s3);
        }
        for (int64_t i = 0; i < 10; ++i) {
            EXPECT_EQ(((float *) s2->data)[i], (float) i + 3.0f);
            // a * b + d is 3i - i = 2i.
            EXPECT_EQ(((float *) s3->data)[i], 2.0f * (float) i);
        }
        // count_src adds the element counts of its two sources, 10 + 10.
        EXPECT_EQ(((float *) out->data)[0], 20.0f);
    }
}

void store_userdata(struct dade_tensor * dst, int ith, int, void * ud) {
    if (ith == 0) {
        // Copies the pointer itself, not what it points to. dst has two 4-byte integers, room for
        // a 64-bit pointer, and only thread 0 writes them.
        memcpy(dst->data, &ud, sizeof(ud));
    }
}

TEST(KernelsCustom, UserPointerArrivesBitForBit) {
    // The middle value is never dereferenced. It has its top bit set and is odd, so truncation to
    // 32 bits or rounding to an alignment would change it.
    for (void * ud : { (void *) nullptr, (void *) (uintptr_t) 0xFEDCBA9876543211ull, (void *) &registered }) {
        kh::runner           r;
        struct dade_tensor * out = dade_custom_4d(r.ctx, DADE_TYPE_I32, 2, 1, 1, 1, nullptr, 0, store_userdata,
                                                  DADE_N_TASKS_MAX, ud);
        r.compute(out, 2);
        void * got;
        memcpy(&got, out->data, sizeof(got));
        EXPECT_EQ(got, ud);
    }
}

} // namespace

}  // namespace test_kernels2_custom
