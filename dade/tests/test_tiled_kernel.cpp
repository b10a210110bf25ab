// The tiled micro-kernel and the window stores.
//
// Reference: with the super-scales set so that one float step is exact
// (d = 1, dmin = 0; or d = 0, dmin = -1 for the minima term), each kept
// instance must put exactly float(Σ w·q) into the accumulator, where w are
// the plain dequantised weights of the source blocks and q the signed q8_K
// quants: an exact scalar evaluation of the integer sums. The stores must
// write exactly their n_rows × n_cols elements.

#include "test_tiled_util.h"

namespace test_tiled_kernel {

using namespace tiled_test;

namespace {

using kernel_fn = void (*)(const tiled_tile_src0 &, const tiled_tile_src1 &, int, int, int, int, float *, int);
struct instance_case {
    const char *   name;
    enum dade_type type;
    unpack_fn      unpack;
    kernel_fn      kernel;
    int            sub;
    int            zero;
    bool           mins;
    bool           biased; // both repack steps on
};

const instance_case instances[] = {
    {"q2_K", DADE_TYPE_Q2_K, unpacker<block_q2_K>(), tiled_run_microtile<16, true, 0, false>, 16, 0, true, false},
    {"q4_K", DADE_TYPE_Q4_K, unpacker<block_q4_K>(), tiled_run_microtile<32, true, 0, false>, 32, 0, true, false},
    {"q5_K", DADE_TYPE_Q5_K, unpacker<block_q5_K>(), tiled_run_microtile<32, true, 0, false>, 32, 0, true, false},
    {"q3_K", DADE_TYPE_Q3_K, unpacker<block_q3_K>(), tiled_run_microtile<16, false, 4, true>, 16, 4, false, true},
    {"q6_K", DADE_TYPE_Q6_K, unpacker<block_q6_K>(), tiled_run_microtile<16, false, 32, true>, 16, 32, false, true},
    {"iq4_xs", DADE_TYPE_IQ4_XS, unpacker<block_iq4_xs>(), tiled_run_microtile<32, false, 128, false>, 32, 128, false,
     false},
};

// Tiles of `count` blocks where every weight byte is x with group scale
// `scale` and minimum `min` (row scales 1 and dmin), and every activation is q
// (column scales 1 for the first `live` columns of each 16, 0 after them),
// repacked as the kernels read them.
void fill_uniform(tiled_tile_src0 & a, tiled_tile_src1 & b, const instance_case & ic, int count, int x, int scale,
                  int min, float dmin, int live, int q) {
    memset(a.q, x, 16 * count * 256);
    for (int i = 0; i < 16 * count * (256 / ic.sub); ++i) {
        a.scales[i] = scale;
        a.mins[i]   = min;
    }
    for (int i = 0; i < 256; ++i) {
        a.d[i]    = 1.0f;
        a.dmin[i] = dmin;
        b.d[i]    = i % 16 < live ? 1.0f : 0.0f;
    }
    memset(b.q, q, 16 * count * 256);
    for (int i = 0; i < 4096; ++i) {
        b.bsums[i] = 16 * q;
    }
    if (ic.sub == 16) {
        tiled_repack_src0<16>(&a, 16, count, ic.zero, ic.biased);
    } else {
        tiled_repack_src0<32>(&a, 16, count, ic.zero, ic.biased);
    }
    tiled_repack_src1(&b, 0, count, ic.biased);
}


void PrintTo(const instance_case & c, std::ostream * os) {
    *os << c.name;
}

// Sets the super-scales of every block of a plain row buffer.
void set_scales(enum dade_type type, std::vector<uint8_t> & rows, float d, float dmin) {
    const size_t bs = dade_type_size(type);
    size_t       d_off = 0, dmin_off = SIZE_MAX;
    switch (type) {
        case DADE_TYPE_Q2_K: d_off = offsetof(block_q2_K, d); dmin_off = offsetof(block_q2_K, dmin); break;
        case DADE_TYPE_Q3_K: d_off = offsetof(block_q3_K, d); break;
        case DADE_TYPE_Q4_K: d_off = 0; dmin_off = 2; break;
        case DADE_TYPE_Q5_K: d_off = 0; dmin_off = 2; break;
        case DADE_TYPE_Q6_K: d_off = offsetof(block_q6_K, d); break;
        default: d_off = 0; break;
    }
    const uint16_t hd = dade_fp32_to_fp16(d), hm = dade_fp32_to_fp16(dmin);
    for (size_t b = 0; b < rows.size() / bs; ++b) {
        memcpy(&rows[b * bs + d_off], &hd, 2);
        if (dmin_off != SIZE_MAX) {
            memcpy(&rows[b * bs + dmin_off], &hm, 2);
        }
    }
}

class TiledKernel : public ::testing::TestWithParam<instance_case> {};

TEST_P(TiledKernel, IntegerSumsAreExact) {
    const instance_case & ic = GetParam();
    std::mt19937          rng(89);
    const int             nb = 3;
    struct scale_case {
        float d, dmin;
    };
    std::vector<scale_case> scale_cases = {{1.0f, 0.0f}};
    if (ic.mins) {
        scale_cases.push_back({0.0f, -1.0f}); // the minima term alone
    }
    for (int count : {1, 3}) {
        for (const auto & sc : scale_cases) {
            SCOPED_TRACE(testing::Message() << "count " << count << " d " << sc.d << " dmin " << sc.dmin);
            auto plain = random_rows(ic.type, 256 * nb, 16, rng);
            set_scales(ic.type, plain, sc.d, sc.dmin);
            const auto w = dequantize(ic.type, plain.data(), 256 * nb, 16);

            std::vector<std::vector<block_q8_K>> cols;
            std::vector<const block_q8_K *>      ptrs;
            for (int c = 0; c < 16; ++c) {
                cols.push_back(random_q8_K(nb, rng, 1.0f));
            }
            for (auto & c : cols) {
                ptrs.push_back(c.data());
            }

            std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
            std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
            // count 1: the middle block alone; count 3: all, and block 1 is read
            const int first = count == 1 ? 1 : 0;
            const int block = count == 1 ? 0 : 1;
            ic.unpack(plain.data() + first * dade_type_size(ic.type), nb, 16, a.get(), count);
            if (ic.sub == 16) {
                tiled_repack_src0<16>(a.get(), 16, count, ic.zero, ic.biased);
            } else {
                tiled_repack_src0<32>(a.get(), 16, count, ic.zero, ic.biased);
            }
            tiled_unpack_src1_q8_K(ptrs.data(), 16, b.get(), first, count);
            tiled_repack_src1(b.get(), 0, count, ic.biased);

            std::vector<float> out(16 * 256, 0.0f);
            ic.kernel(*a, *b, 0, 0, count, block, out.data(), 256);
            for (int r = 0; r < 16; ++r) {
                for (int c = 0; c < 16; ++c) {
                    double ref = 0.0;
                    for (int e = 0; e < 256; ++e) {
                        ref += (double) w[(size_t) r * 256 * nb + 256 + e] * cols[c][1].qs[e];
                    }
                    ASSERT_EQ(out[r * 256 + c], (float) ref) << "row " << r << " column " << c;
                }
            }
        }
    }
}

// Padding columns (scale 0, zero quants) leave their accumulator alone, and
// a call at row0 = col0 = 240 touches only its own 16 × 16 corner.
TEST_P(TiledKernel, TouchesOnlyItsBlockAndSkipsPadding) {
    const instance_case & ic = GetParam();
    std::mt19937          rng(97);
    auto                  plain = random_rows(ic.type, 256, 256, rng);
    std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
    std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
    ic.unpack(plain.data(), 1, 256, a.get(), 1);
    if (ic.sub == 16) {
        tiled_repack_src0<16>(a.get(), 256, 1, ic.zero, ic.biased);
    } else {
        tiled_repack_src0<32>(a.get(), 256, 1, ic.zero, ic.biased);
    }
    std::vector<std::vector<block_q8_K>> cols;
    std::vector<const block_q8_K *>      ptrs;
    for (int c = 0; c < 245; ++c) { // columns 245 .. 255 are padding
        cols.push_back(random_q8_K(1, rng, 1.0f));
    }
    for (auto & c : cols) {
        ptrs.push_back(c.data());
    }
    tiled_unpack_src1_q8_K(ptrs.data(), 245, b.get(), 0, 1);
    tiled_repack_src1(b.get(), 240, 1, ic.biased);

    std::vector<float> out(256 * 256, 3.0f);
    ic.kernel(*a, *b, 240, 240, 1, 0, out.data(), 256);
    for (int r = 0; r < 256; ++r) {
        for (int c = 0; c < 256; ++c) {
            const bool touched = r >= 240 && c >= 240 && c < 245;
            ASSERT_EQ(out[r * 256 + c] != 3.0f, touched) << r << "," << c;
        }
    }
}

#if defined(__x86_64__) || defined(_M_X64)
// The AMX form as the road runs it: all count blocks of the strip
// rearranged at once, then the block's share.
template <int G, bool MINS, int Z, bool BIASED>
void amx_rearranged_form(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                         float * out, int ld) {
    alignas(64) static int8_t strip[3 * TILED_AMX_STRIP];
    tiled_rearrange_src1_amx(b, col0, count, BIASED, strip);
    tiled_run_microtile_amx_rearranged<G, MINS, Z, BIASED>(a, b, strip + block * TILED_AMX_STRIP, row0, col0, count,
                                                           block, out, ld);
}

// The AMX form on prepared weights, as the road runs it.
template <int G, bool MINS, int Z>
void amx_prepared_form(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                       float * out, int ld) {
    alignas(64) static int8_t strip[3 * TILED_AMX_STRIP];
    alignas(64) static int8_t wv[TILED_AMX_PREPARED];
    tiled_rearrange_src1_amx(b, col0, count, !MINS, strip);
    tiled_prepare_src0_amx<G, MINS, Z>(a, row0, count, block, wv);
    tiled_run_microtile_amx_prepared<G, MINS, Z>(a, b, wv, strip + block * TILED_AMX_STRIP, row0, col0, count, block,
                                                 out, ld);
}
#endif

#if defined(__x86_64__) || defined(_M_X64)
// The AVX2 column form as the road runs it: all count blocks of the strip
// rearranged at once, then the block's share.
template <int G, bool MINS, int Z, bool BIASED, int WMAX>
void avx2_column_form(const tiled_tile_src0 & a, const tiled_tile_src1 & b, int row0, int col0, int count, int block,
                      float * out, int ld) {
    alignas(32) static int8_t strip[3 * TILED_AVX2_STRIP];
    tiled_rearrange_src1_avx2(b, col0, count, strip);
    tiled_run_microtile_avx2_columns<G, MINS, Z, BIASED, WMAX>(a, b, strip + block * TILED_AVX2_STRIP, row0, col0,
                                                               count, block, out, ld);
}
#endif

// The column form of a weight type, with the bound on its weights that the
// road gives it (q4_K and q5_K share an instance but not the bound), where
// this processor runs it; else null.
tiled_microtile_t column_form_of(enum dade_type type) {
#if defined(__x86_64__) || defined(_M_X64)
    if (!dade_cpu_x86_avx2()) {
        return nullptr;
    }
    switch (type) {
        case DADE_TYPE_Q2_K: return avx2_column_form<16, true, 0, false, 3>;
        case DADE_TYPE_Q4_K: return avx2_column_form<32, true, 0, false, 15>;
        case DADE_TYPE_Q5_K: return avx2_column_form<32, true, 0, false, 31>;
        case DADE_TYPE_Q3_K: return avx2_column_form<16, false, 4, true, 4>;
        case DADE_TYPE_Q6_K: return avx2_column_form<16, false, 32, true, 32>;
        default: return nullptr;
    }
#else
    (void) type;
    return nullptr;
#endif
}

// The form the road runs, and every vector form this processor can run
// (the road takes only the best one, so the others are checked here).
template <int G, bool MINS, int Z, bool BIASED> std::vector<std::pair<const char *, tiled_microtile_t>> vector_forms() {
    std::vector<std::pair<const char *, tiled_microtile_t>> forms = {{"chosen", dade_tiled_microtile<G, MINS, Z, BIASED>()}};
#if defined(__x86_64__) || defined(_M_X64)
    if (dade_cpu_x86_avx2()) {
        forms.push_back({"avx2", tiled_run_microtile_avx2<G, MINS, Z, BIASED>});
    }
    if (dade_cpu_x86_avx_vnni()) {
        forms.push_back({"avx_vnni", tiled_run_microtile_avx_vnni<G, MINS, Z, BIASED>});
    }
    if constexpr (MINS || BIASED) {
        if (dade_tiled_x86_avx512_vnni()) {
            forms.push_back({"avx512_vnni", tiled_run_microtile_avx512_vnni<G, MINS, Z, BIASED>});
        }
        if (dade_tiled_x86_amx()) {
            forms.push_back({"amx", tiled_run_microtile_amx<G, MINS, Z, BIASED>});
            forms.push_back({"amx_rearranged", amx_rearranged_form<G, MINS, Z, BIASED>});
            if constexpr (Z != 128) {
                forms.push_back({"amx_prepared", amx_prepared_form<G, MINS, Z>});
            }
        }
    }
#endif
    return forms;
}

// The vector forms equal the portable form bit for bit, with random scales,
// minima and accumulator contents.
TEST_P(TiledKernel, VectorFormEqualsThePortableForm) {
    const instance_case & ic = GetParam();
    if (!dade_tiled_available()) {
        GTEST_SKIP() << "no vector form on this processor";
    }
    std::vector<std::pair<const char *, tiled_microtile_t>> forms;
    switch (ic.type) {
        case DADE_TYPE_Q2_K: forms = vector_forms<16, true, 0, false>(); break;
        case DADE_TYPE_Q4_K:
        case DADE_TYPE_Q5_K: forms = vector_forms<32, true, 0, false>(); break;
        case DADE_TYPE_Q3_K: forms = vector_forms<16, false, 4, true>(); break;
        case DADE_TYPE_Q6_K: forms = vector_forms<16, false, 32, true>(); break;
        default: forms = vector_forms<32, false, 128, false>(); break;
    }
    ASSERT_NE(forms[0].second, nullptr);
    if (tiled_microtile_t cf = column_form_of(ic.type)) {
        forms.push_back({"avx2_columns", cf});
    }
    std::mt19937 rng(131);
    // live columns: whole strips, and a last strip whose upper eight columns
    // (and some of the lower ones) are padding
    struct window {
        int count, live;
    };
    for (const window wd : {window{1, 32}, window{1, 21}, window{1, 12}, window{2, 16}, window{2, 5}, window{3, 16},
                            window{3, 5}}) {
        const int                        count = wd.count, live = wd.live;
        const auto                       plain = random_rows(ic.type, 256 * count, 32, rng);
        std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
        std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
        const int rows = count == 1 ? 32 : 16;
        ic.unpack(plain.data(), count, rows, a.get(), count);
        if (ic.sub == 16) {
            tiled_repack_src0<16>(a.get(), rows, count, ic.zero, ic.biased);
        } else {
            tiled_repack_src0<32>(a.get(), rows, count, ic.zero, ic.biased);
        }
        std::vector<std::vector<block_q8_K>> cols;
        std::vector<const block_q8_K *>      ptrs;
        for (int c = 0; c < 32; ++c) {
            cols.push_back(random_q8_K(count, rng));
            ptrs.push_back(cols.back().data());
        }
        const int ncols = (live + 15) / 16 * 16;
        tiled_unpack_src1_q8_K(ptrs.data(), live, b.get(), 0, count);
        for (int c0 = 0; c0 < ncols; c0 += 16) {
            tiled_repack_src1(b.get(), c0, count, ic.biased);
        }
        std::vector<float> o1(32 * 256), o2;
        for (auto & v : o1) {
            v = (float) (rng() % 1000) / 7.0f;
        }
        const std::vector<float> start = o1;
        for (int blk = 0; blk < count; ++blk) {
            for (int r0 = 0; r0 < rows; r0 += 16) {
                for (int c0 = 0; c0 < ncols; c0 += 16) {
                    ic.kernel(*a, *b, r0, c0, count, blk, o1.data(), 256);
                }
            }
        }
        for (const auto & [name, vec] : forms) {
            o2 = start;
            for (int blk = 0; blk < count; ++blk) {
                for (int r0 = 0; r0 < rows; r0 += 16) {
                    for (int c0 = 0; c0 < ncols; c0 += 16) {
                        vec(*a, *b, r0, c0, count, blk, o2.data(), 256);
                    }
                }
            }
            ASSERT_EQ(memcmp(o1.data(), o2.data(), o1.size() * sizeof(float)), 0) << name << ", count " << count << ", live " << live;
        }
    }
}

// Vector forms may narrow partial sums of several products to 16 bits; the
// extreme ends of each type's stored bytes, group scales and activations
// (every value of a block alike, so that no partial sum cancels) must still
// give the exact Σ scale · (x − Z) · q, and the portable form's bits, in
// every form and for one and several blocks per tile.
TEST_P(TiledKernel, ExtremeValuesStayExactInEveryForm) {
    const instance_case & ic = GetParam();
    if (!dade_tiled_available()) {
        GTEST_SKIP() << "no vector form on this processor";
    }
    std::vector<std::pair<const char *, tiled_microtile_t>> forms;
    struct range {
        int lo, hi, scale_lo, scale_hi;
    } rg;
    switch (ic.type) {
        case DADE_TYPE_Q2_K: forms = vector_forms<16, true, 0, false>(); rg = {0, 3, 0, 15}; break;
        case DADE_TYPE_Q4_K: forms = vector_forms<32, true, 0, false>(); rg = {0, 15, 0, 63}; break;
        case DADE_TYPE_Q5_K: forms = vector_forms<32, true, 0, false>(); rg = {0, 31, 0, 63}; break;
        case DADE_TYPE_Q3_K: forms = vector_forms<16, false, 4, true>(); rg = {0, 7, -32, 31}; break;
        case DADE_TYPE_Q6_K: forms = vector_forms<16, false, 32, true>(); rg = {0, 63, -128, 127}; break;
        default: forms = vector_forms<32, false, 128, false>(); rg = {1, 241, -32, 31}; break;
    }
    std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
    std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
    for (int count : {1, 2, 3}) {
        for (int x : {rg.lo, rg.hi}) {
            for (int scale : {rg.scale_lo, rg.scale_hi}) {
                for (int q : {-127, 127}) {
                    SCOPED_TRACE(testing::Message() << "count " << count << " byte " << x << " scale " << scale << " q " << q);
                    fill_uniform(*a, *b, ic, count, x, scale, 0, 0.0f, 16, q);
                    const float exact = (float) (256.0 * scale * (x - ic.zero) * q);
                    std::vector<float> o1(16 * 256, 0.0f);
                    ic.kernel(*a, *b, 0, 0, count, count - 1, o1.data(), 256);
                    ASSERT_EQ(o1[0], exact);
                    ASSERT_EQ(o1[15 * 256 + 15], exact);
                    for (const auto & [name, vec] : forms) {
                        std::vector<float> o2(16 * 256, 0.0f);
                        vec(*a, *b, 0, 0, count, count - 1, o2.data(), 256);
                        ASSERT_EQ(memcmp(o1.data(), o2.data(), o1.size() * sizeof(float)), 0) << name;
                    }
                }
            }
        }
    }
}

// The column form adds as many products in 16 bits as the type's weight
// bound allows (q4_K: 16 products of at most 15 · 128 = 30,720; q5_K: 8
// of 31 · 128; q6_K: 4 of 255 · 32 = 32,640 with offset activations): every
// value of a block alike at the ends of the weights, scales, minima and
// activations (−128 included, which a q8_K tile can hold) must still give
// the exact sums, with one and both halves of the columns live and one or
// several blocks per tile.
TEST_P(TiledKernel, ColumnFormStaysExactAtItsSixteenBitBound) {
    const instance_case & ic = GetParam();
    const tiled_microtile_t column = column_form_of(ic.type);
    if (column == nullptr) {
        GTEST_SKIP() << "no column form for this type on this processor";
    }
    struct range {
        int lo, hi, scale_lo, scale_hi, min_hi;
    } rg;
    switch (ic.type) {
        case DADE_TYPE_Q2_K: rg = {0, 3, 0, 15, 15}; break;
        case DADE_TYPE_Q4_K: rg = {0, 15, 0, 63, 63}; break;
        case DADE_TYPE_Q5_K: rg = {0, 31, 0, 63, 63}; break;
        case DADE_TYPE_Q3_K: rg = {0, 7, -32, 31, 0}; break;
        default: rg = {0, 63, -128, 127, 0}; break; // q6_K
    }
    std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
    std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
    for (int count : {1, 2, 3}) {
        for (int live : {16, 5}) {
            for (int x : {rg.lo, rg.hi}) {
                for (int scale : {rg.scale_lo, rg.scale_hi}) {
                    for (int q : {-128, -127, 127}) {
                        SCOPED_TRACE(testing::Message() << "count " << count << " live " << live << " byte " << x
                                                        << " scale " << scale << " q " << q);
                        fill_uniform(*a, *b, ic, count, x, scale, rg.min_hi, ic.mins ? 1.0f : 0.0f, live, q);
                        // the float steps of the kernel on the exact sums
                        const int64_t isum = 256LL * scale * (x - ic.zero) * q;
                        const int64_t msum = ic.mins ? 256LL * rg.min_hi * q : 0;
                        const float   want = fmaf(-1.0f, (float) msum, (float) isum);
                        for (int block = 0; block < count; ++block) {
                            std::vector<float> o1(16 * 256, 0.0f), o2(16 * 256, 0.0f);
                            ic.kernel(*a, *b, 0, 0, count, block, o1.data(), 256);
                            column(*a, *b, 0, 0, count, block, o2.data(), 256);
                            for (int r = 0; r < 16; ++r) {
                                for (int c = 0; c < 16; ++c) {
                                    ASSERT_EQ(o2[r * 256 + c], c < live ? want : 0.0f) << "row " << r << " column " << c;
                                }
                            }
                            ASSERT_EQ(memcmp(o1.data(), o2.data(), o1.size() * sizeof(float)), 0) << "block " << block;
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Instances, TiledKernel, ::testing::ValuesIn(instances),
                         [](const auto & info) { return std::string(info.param.name); });

#if defined(__x86_64__) || defined(_M_X64)
// The wide windows feed the tile unit from the q8_K columns themselves and
// fill only the scales and group sums of the activation tile: both must give
// what the full activation tile gives, padding columns included.
TEST(TiledKernelAmx, ColumnsTakenStraightFromTheBlocksEqualTheTile) {
    if (!dade_tiled_x86_amx()) {
        GTEST_SKIP() << "no AMX form on this processor";
    }
    std::mt19937 rng(151);
    for (int n : {16, 5, 1, 37}) {
        SCOPED_TRACE(testing::Message() << n << " columns");
        std::vector<std::vector<block_q8_K>> cols;
        std::vector<const block_q8_K *>      ptrs;
        for (int c = 0; c < n; ++c) {
            cols.push_back(random_q8_K(3, rng));
            ptrs.push_back(cols.back().data());
        }
        std::unique_ptr<tiled_tile_src1> full(new tiled_tile_src1), sums(new tiled_tile_src1);
        memset(full.get(), 0x5A, sizeof(*full));
        memset(sums.get(), 0x5A, sizeof(*sums));
        tiled_unpack_src1_q8_K(ptrs.data(), n, full.get(), 2, 1);
        tiled_unpack_src1_q8_K_sums(ptrs.data(), n, sums.get(), 2);
        ASSERT_EQ(memcmp(full->d, sums->d, sizeof(full->d)), 0);
        ASSERT_EQ(memcmp(full->bsums, sums->bsums, sizeof(full->bsums)), 0);
        for (size_t i = 0; i < sizeof(sums->q); ++i) {
            ASSERT_EQ((uint8_t) sums->q[i], 0x5A) << "quant byte " << i << " written";
        }
        for (int c0 = 0; c0 < n; c0 += 16) {
            alignas(64) int8_t want[TILED_AMX_STRIP], got[TILED_AMX_STRIP];
            tiled_rearrange_src1_amx(*full, c0, 1, false, want);
            tiled_rearrange_columns_amx(ptrs.data() + c0, std::min(n - c0, 16), 2, got);
            ASSERT_EQ(memcmp(want, got, sizeof(want)), 0) << "strip " << c0;
        }
    }
}
#endif

#if defined(__x86_64__) || defined(_M_X64)
// The column form's strips are rearranged straight from the q8_K columns
// (offset when the type's activations are) beside an activation tile of
// scales and group sums only: both must be what the full tile, its offset
// step and its rearrangement give, padding columns included, for one block
// and for the narrow windows' chunks of up to 16.
TEST(TiledKernelAvx2, StripsTakenStraightFromTheColumnsEqualTheTile) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2 form on this processor";
    }
    std::mt19937 rng(163);
    for (int count : {1, 3, 16}) {
        for (int n : {16, 5, 1}) {
            for (bool biased : {false, true}) {
                SCOPED_TRACE(testing::Message() << count << " blocks, " << n << " columns, biased " << biased);
                std::vector<std::vector<block_q8_K>> cols;
                std::vector<const block_q8_K *>      ptrs;
                for (int c = 0; c < n; ++c) {
                    cols.push_back(random_q8_K(count + 1, rng));
                    ptrs.push_back(cols.back().data());
                }
                std::unique_ptr<tiled_tile_src1> full(new tiled_tile_src1), sums(new tiled_tile_src1);
                memset(full.get(), 0x5A, sizeof(*full));
                memset(sums.get(), 0x5A, sizeof(*sums));
                tiled_unpack_src1_q8_K(ptrs.data(), n, full.get(), 1, count);
                tiled_repack_src1(full.get(), 0, count, biased);
                tiled_unpack_src1_q8_K_sums(ptrs.data(), n, sums.get(), 1, count);
                ASSERT_EQ(memcmp(full->d, sums->d, sizeof(full->d)), 0);
                ASSERT_EQ(memcmp(full->bsums, sums->bsums, sizeof(full->bsums)), 0);
                alignas(32) static int8_t want[16 * TILED_AVX2_STRIP], got[16 * TILED_AVX2_STRIP];
                tiled_rearrange_src1_avx2(*full, 0, count, want);
                tiled_rearrange_columns_avx2(ptrs.data(), n, 1, count, biased, got);
                ASSERT_EQ(memcmp(want, got, (size_t) count * TILED_AVX2_STRIP), 0);
                // the layout itself: column c's bytes 4k .. 4k + 3 of each block
                for (int blk = 0; blk < count; ++blk) {
                    for (int c = 0; c < 16; ++c) {
                        for (int e = 0; e < 256; ++e) {
                            const int8_t q    = c < n ? cols[c][1 + blk].qs[e] : 0;
                            const int8_t byte = (int8_t) (biased ? q ^ 0x80 : q);
                            const size_t at   = (size_t) blk * TILED_AVX2_STRIP + (c / 8) * 2048 + (e / 4) * 32 + (c % 8) * 4 + e % 4;
                            ASSERT_EQ(got[at], byte) << "block " << blk << " column " << c << " value " << e;
                        }
                    }
                }
            }
        }
    }
}
#endif

TEST(TiledKernelValues, ZeroWeightsAroundTheZeroPointContributeNothing) {
    std::unique_ptr<tiled_tile_src0> a(new tiled_tile_src0);
    std::unique_ptr<tiled_tile_src1> b(new tiled_tile_src1);
    memset(a->q, 128, sizeof(a->q));
    for (int i = 0; i < 4096; ++i) {
        a->scales[i] = (i % 61) - 30;
    }
    for (auto & d : a->d) {
        d = 1.5f;
    }
    std::mt19937 rng(101);
    for (auto & q : b->q) {
        q = (int8_t) (rng() % 255 - 127);
    }
    for (auto & d : b->d) {
        d = 0.75f;
    }
    std::vector<float> out(16 * 256, 0.0f);
    tiled_run_microtile<32, false, 128, false>(*a, *b, 0, 0, 1, 0, out.data(), 256);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            ASSERT_EQ(bits(out[r * 256 + c]), 0u);
        }
    }
}

// ---- Stores ------------------------------------------------------------------

TEST(TiledStore, WritesExactlyTheWindow) {
    struct {
        int rows, cols;
    } table[] = {{5, 3}, {0, 3}, {5, 0}, {16, 8}, {37, 19}, {256, 256}};
    std::vector<float> acc(256 * 256);
    for (size_t i = 0; i < acc.size(); ++i) {
        acc[i] = (float) i;
    }
    for (const auto & c : table) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
        const size_t       ld = 300;
        std::vector<float> dst(ld * 257, -1.0f);
        tiled_store_window(acc.data(), c.rows, c.cols, dst.data(), ld);
        size_t written = 0;
        for (size_t col = 0; col < 257; ++col) {
            for (size_t r = 0; r < ld; ++r) {
                const bool in = (int) col < c.cols && (int) r < c.rows;
                if (in) {
                    ASSERT_EQ(dst[col * ld + r], acc[r * 256 + col]);
                    ++written;
                } else {
                    ASSERT_EQ(dst[col * ld + r], -1.0f);
                }
            }
        }
        EXPECT_EQ(written, (size_t) c.rows * c.cols);

        std::vector<std::vector<float>> rows(257, std::vector<float>(ld, -1.0f));
        std::vector<float *>            ptrs;
        for (auto & r : rows) {
            ptrs.push_back(r.data());
        }
        tiled_store_window_scatter(acc.data(), c.rows, c.cols, ptrs.data());
        for (size_t col = 0; col < 257; ++col) {
            for (size_t r = 0; r < ld; ++r) {
                const bool in = (int) col < c.cols && (int) r < c.rows;
                ASSERT_EQ(rows[col][r], in ? acc[r * 256 + col] : -1.0f);
            }
        }
    }
}

#if defined(__x86_64__) || defined(_M_X64)
// The vector store moves 8 × 8 blocks through a transpose and the rest one
// by one: every size around those blocks must give the portable store's
// floats in exactly the window, nothing written past it (a swapped index in
// the transpose or an edge loop that restarts or stops one short shows here).
TEST(TiledStore, VectorFormWritesWhatThePortableFormWrites) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2 form on this processor";
    }
    std::vector<float> acc(256 * 256);
    std::mt19937       rng(211);
    for (auto & v : acc) {
        v = (float) (rng() % 100000) - 50000.0f;
    }
    struct {
        int rows, cols;
    } table[] = {{8, 8}, {7, 9}, {9, 7}, {17, 23}, {1, 24}, {24, 1}, {0, 8}, {8, 0}, {255, 256}, {256, 255}, {256, 256}};
    for (const auto & c : table) {
        for (size_t ld : {(size_t) 256, (size_t) 301}) {
            SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << ", ld " << ld);
            std::vector<float> want(ld * 257, -7.0f), got(ld * 257, -7.0f);
            tiled_store_window(acc.data(), c.rows, c.cols, want.data(), ld);
            tiled_store_window_avx2(acc.data(), c.rows, c.cols, got.data(), ld);
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(bits(got[i]), bits(want[i])) << "element " << i;
            }
            // the scattered store, with each column's row at its own place
            // (here in reverse order, ld apart)
            std::vector<float *> want_rows(257), got_rows(257);
            std::fill(want.begin(), want.end(), -7.0f);
            std::fill(got.begin(), got.end(), -7.0f);
            for (size_t col = 0; col < 257; ++col) {
                want_rows[col] = want.data() + (256 - col) * ld;
                got_rows[col]  = got.data() + (256 - col) * ld;
            }
            tiled_store_window_scatter(acc.data(), c.rows, c.cols, want_rows.data());
            tiled_store_window_scatter_avx2(acc.data(), c.rows, c.cols, got_rows.data());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(bits(got[i]), bits(want[i])) << "scattered, element " << i;
            }
        }
    }
}

// The vector fill of the activations' scales and group sums transposes
// eight columns' sixteen 16-bit sums at a time and widens them with their
// sign: it must equal the portable copy in the full tile for whole and
// partial groups of eight, padding columns included, with the extreme sums
// (an unsigned widening or a swapped group shows here), for one block of up
// to 256 columns and for the narrow windows' runs of blocks.
TEST(TiledUnpackSrc1, VectorSumsFillEqualsThePortableTile) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no AVX2 form on this processor";
    }
    std::mt19937 rng(223);
    struct {
        int n, count;
    } table[] = {{256, 1}, {200, 1}, {37, 1}, {9, 1}, {8, 1}, {7, 1}, {1, 1}, {16, 3}, {5, 16}};
    for (const auto & c : table) {
        SCOPED_TRACE(testing::Message() << c.n << " columns, " << c.count << " blocks");
        std::vector<std::vector<block_q8_K>> cols;
        std::vector<const block_q8_K *>      ptrs;
        for (int j = 0; j < c.n; ++j) {
            cols.push_back(random_q8_K(c.count + 2, rng));
            for (auto & b : cols.back()) {
                b.bsums[j % 16]        = j % 2 ? INT16_MIN : INT16_MAX;
                b.bsums[(j + 5) % 16]  = -1;
            }
            ptrs.push_back(cols.back().data());
        }
        std::unique_ptr<tiled_tile_src1> want(new tiled_tile_src1), got(new tiled_tile_src1);
        memset(want.get(), 0x5A, sizeof(*want));
        memset(got.get(), 0x5A, sizeof(*got));
        tiled_unpack_src1_q8_K(ptrs.data(), c.n, want.get(), 1, c.count);
        tiled_unpack_src1_q8_K_sums_avx2(ptrs.data(), c.n, got.get(), 1, c.count);
        ASSERT_EQ(memcmp(want->d, got->d, sizeof(want->d)), 0);
        ASSERT_EQ(memcmp(want->bsums, got->bsums, sizeof(want->bsums)), 0);
        for (size_t i = 0; i < sizeof(got->q); ++i) {
            ASSERT_EQ((uint8_t) got->q[i], 0x5A) << "quant byte " << i << " written";
        }
    }
}
#endif

} // namespace

}  // namespace test_tiled_kernel
