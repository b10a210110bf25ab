// Copies out of the two 8-bit float types on the CPU. Reference: numpy
// (reference/fp8_reference.py copies): every one of the 256 codes of
// f8_e4m3 and f8_e5m2, copied into F32, F16 and BF16, equals the reference's
// decoded value and its F16 and BF16 conversions bit for bit (NaNs with
// their payloads), at 1, 2 and 8 threads and in reference mode. A strided
// e5m2 view (every other column of a wider tensor, and a transposed one)
// copied into a contiguous F16 tensor, and a contiguous source copied into
// a permuted F16 destination, equal the contiguous copy.

#include <gtest/gtest.h>

#include "kernel_harness.h"
#include "python_scripts.h"
#include "test_util.h"

#include <sstream>
#include <string>
#include <vector>

namespace test_halden_fp8_copy {

namespace {

struct Codes {
    uint32_t f32[2];  // e4m3, e5m2
    uint16_t f16[2];
    uint16_t bf16[2];
};

std::vector<Codes> reference_codes() {
    std::vector<Codes> out;
    const std::string  cmd = std::string("'") + RUNTIME_PYTHON + "' '" + HALDEN_FP8_REFERENCE + "' copies";
    const python_scripts::Run r = python_scripts::run_command(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    std::istringstream lines(r.out);
    unsigned           code, a, b, a16, abf, b16, bbf;
    while (lines >> std::hex >> code >> a >> b >> a16 >> abf >> b16 >> bbf) {
        EXPECT_EQ(code, out.size()) << "reference line out of order";
        out.push_back({ { a, b }, { (uint16_t) a16, (uint16_t) b16 }, { (uint16_t) abf, (uint16_t) bbf } });
    }
    EXPECT_EQ(out.size(), 256u) << cmd;
    return out;
}

kh::run_opts road(bool use_ref) {
    kh::run_opts o;
    o.through_graph = true;
    o.use_ref       = use_ref;
    return o;
}

TEST(HaldenFp8Copy, EveryCodeIntoEveryWiderFloat) {
    const std::vector<Codes> ref = reference_codes();
    ASSERT_EQ(ref.size(), 256u);
    const dade_type from[] = { DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2 };
    for (int s = 0; s < 2; ++s) {
        for (dade_type into : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
            SCOPED_TRACE(std::string(dade_type_name(from[s])) + " into " + dade_type_name(into));
            kh::runner    r(1);
            // 16 rows of 16 codes, so that threads take blocks of rows
            dade_tensor * src = dade_new_tensor_2d(r.ctx, from[s], 16, 16);
            for (int i = 0; i < 256; ++i) {
                ((uint8_t *) src->data)[i] = (uint8_t) i;
            }
            dade_tensor * dst = dade_cpy(r.ctx, src, dade_new_tensor_2d(r.ctx, into, 16, 16));
            for (bool use_ref : { true, false }) {
                for (int n : { 1, 2, 8 }) {
                    r.compute(dst, n, road(use_ref));
                    for (int i = 0; i < 256; ++i) {
                        uint32_t got = 0, want = 0;
                        if (into == DADE_TYPE_F32) {
                            got  = ((const uint32_t *) dst->data)[i];
                            want = ref[i].f32[s];
                        } else {
                            got  = ((const uint16_t *) dst->data)[i];
                            want = into == DADE_TYPE_F16 ? ref[i].f16[s] : ref[i].bf16[s];
                        }
                        ASSERT_EQ(got, want) << "code " << i << " at " << n << " threads"
                                             << (use_ref ? ", reference mode" : "");
                    }
                }
            }
        }
    }
}

// The F16 bytes of a copy of src's view into dst (both of r's context).
std::vector<uint8_t> copied(kh::runner & r, dade_tensor * view, dade_tensor * into, int n_threads) {
    dade_tensor * c = dade_cpy(r.ctx, view, into);
    r.compute(c, n_threads, road(false));
    return kh::bytes(c);
}

TEST(HaldenFp8Copy, StridedViewsCopyAsTheContiguousTensor) {
    // codes of a [10, 6] e5m2 tensor laid out in every other column of a
    // [20, 6] one, and transposed in a [6, 10] one
    const int64_t K = 10, R = 6;
    std::vector<uint8_t> codes(K * R);
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = (uint8_t) (i * 37 + 5);
    }
    std::vector<uint8_t> want;
    {
        kh::runner    r(1);
        dade_tensor * a = dade_new_tensor_2d(r.ctx, DADE_TYPE_F8_E5M2, K, R);
        memcpy(a->data, codes.data(), codes.size());
        want = copied(r, a, dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, K, R), 3);
    }
    for (int n : { 1, 3 }) {
        kh::runner    r(1);
        dade_tensor * wide = dade_new_tensor_2d(r.ctx, DADE_TYPE_F8_E5M2, 2 * K, R);
        for (int64_t j = 0; j < R; ++j)
            for (int64_t i = 0; i < K; ++i)
                ((uint8_t *) wide->data)[j * 2 * K + 2 * i] = codes[j * K + i];
        dade_tensor * every_other = dade_view_2d(r.ctx, wide, K, R, wide->nb[1], 0);
        every_other->nb[0]        = 2;
        EXPECT_TRUE(copied(r, every_other, dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, K, R), n) == want)
            << "every other column, " << n << " threads";
    }
    for (int n : { 1, 3 }) {
        kh::runner    r(1);
        dade_tensor * t = dade_new_tensor_2d(r.ctx, DADE_TYPE_F8_E5M2, R, K);
        for (int64_t j = 0; j < R; ++j)
            for (int64_t i = 0; i < K; ++i)
                ((uint8_t *) t->data)[i * R + j] = codes[j * K + i];
        EXPECT_TRUE(copied(r, dade_transpose(r.ctx, t), dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, K, R), n) == want)
            << "transposed, " << n << " threads";
    }
    // a contiguous source into a transposed destination: the same values
    // in the destination's element order
    {
        kh::runner    r(1);
        dade_tensor * a   = dade_new_tensor_2d(r.ctx, DADE_TYPE_F8_E5M2, K, R);
        memcpy(a->data, codes.data(), codes.size());
        dade_tensor * out = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, R, K);
        dade_tensor * c   = dade_cpy(r.ctx, a, dade_transpose(r.ctx, out));
        r.compute(c, 2, road(false));
        const uint16_t * w = (const uint16_t *) want.data();
        const uint16_t * o = (const uint16_t *) out->data;
        for (int64_t j = 0; j < R; ++j)
            for (int64_t i = 0; i < K; ++i)
                EXPECT_EQ(o[i * R + j], w[j * K + i]) << i << ", " << j;
    }
}

} // namespace

} // namespace test_halden_fp8_copy
