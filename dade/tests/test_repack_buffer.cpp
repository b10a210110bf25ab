// The CPU_REPACK buffer type: its record, the layout choice, supports_op and
// get_tensor_traits, the upload hook and the refusals that keep re-laid bytes
// from being read as plain ones.
//
// Reference: the buffer type's contract as the CPU backend and the loader
// rely on it; tensors without a layout must behave like plain CPU tensors.

#include "test_product_util.h"

#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "dade-backend.h"
#include "dade-backend-impl.h"
#include "dade-cpu/repack/repack.h"
#include "dade-ops-basic.h"

#include <functional>

namespace test_repack_buffer {

using namespace repack_test;
namespace rp = dade::cpu::repack;

namespace {

// The initialiser runs the setup call during static initialisation, before any test body starts.
// The bool only gives the call somewhere to live at namespace scope.
const bool death_setup = configure_death_tests();

dade_backend_buffer_type_t repack_buft() {
    return dade_backend_cpu_repack_buffer_type();
}

// Asks the layout chooser about the tensor's type and shape and does not read t->extra, so tensors
// without a buffer or data can be passed. A null answer becomes "none", which lets the string
// comparisons below treat having no layout as an ordinary expected value.
const char * layout_name(const dade_tensor * t) {
    const rp::tensor_traits_base * traits = dade_repack_get_optimal_repack_type(t);
    return traits ? rp::traits_layout(traits)->name : "none";
}

TEST(RepackBuffer, Record) {
    dade_backend_buffer_type_t buft = repack_buft();
    ASSERT_NE(buft, nullptr);
    EXPECT_EQ(buft, dade_backend_cpu_repack_buffer_type());
    EXPECT_STREQ(dade_backend_buft_name(buft), "CPU_REPACK");
    EXPECT_EQ(dade_backend_buft_get_alignment(buft), 32u);
    // Not being host memory keeps general code from reading the bytes through a plain pointer.
    // SupportsOp also relies on this, since it uses a buffer of this type as its example of an
    // activation that is out of reach.
    EXPECT_FALSE(dade_backend_buft_is_host(buft));
    EXPECT_EQ(dade_backend_buft_get_device(buft), dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0));

    // Starting from false makes a missing REPACK entry fail in the same way as an entry whose
    // value is not "1". The feature list ends at the entry with a null name.
    bool repack = false;
    for (const dade_cpu_feature * f = dade_cpu_get_features(); f->name; ++f) {
        if (strcmp(f->name, "REPACK") == 0) {
            repack = strcmp(f->value, "1") == 0;
        }
    }
    EXPECT_TRUE(repack);

    // The registry returns an untyped address, so the cast must match the function's real
    // signature. The null check has to be fatal because the pointer is called right after it.
    auto fn = (dade_backend_dev_get_extra_bufts_t) dade_backend_reg_get_proc_address(
        dade_backend_cpu_reg(), "dade_backend_dev_get_extra_bufts");
    ASSERT_NE(fn, nullptr);
    dade_backend_buffer_type_t * list = fn(dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0));
    // The list is null-terminated, so these two checks together say that the repack type is its
    // one entry.
    EXPECT_EQ(list[0], buft);
    EXPECT_EQ(list[1], nullptr);
}

// The expected layout depends on the type and on whether the rows split into whole groups. 4100
// rows are 512 groups of 8 with 4 left over, and 12 rows leave 4 over, so both give "none". q8_0
// needs groups of 16, so 24 rows fail there although they are a multiple of 8. Types that show
// "none" at 64 rows are refused for their type. Without AVX2 the whole table expects "none".
TEST(RepackBuffer, LayoutTableOfThisProcessor) {
    struct {
        enum dade_type type;
        int64_t        ne1;
        const char *   with_avx2;
    } table[] = {
        {DADE_TYPE_Q4_0, 64, "q4_0_8x8_q8_0"},     {DADE_TYPE_Q4_0, 4100, "none"},
        {DADE_TYPE_IQ4_NL, 8, "iq4_nl_8x8_q8_0"},  {DADE_TYPE_IQ4_NL, 12, "none"},
        {DADE_TYPE_MXFP4, 4096, "mxfp4_8x8_q8_0"}, {DADE_TYPE_MXFP4, 4, "none"},
        {DADE_TYPE_Q2_K, 64, "none"},              {DADE_TYPE_Q8_0, 64, "q8_0_16x4_q8_0"},
        {DADE_TYPE_Q8_0, 24, "none"},
        {DADE_TYPE_Q4_K, 64, "q4_K_8x8_q8_K"},     {DADE_TYPE_Q4_K, 12, "none"},
        {DADE_TYPE_Q5_K, 64, "none"},              {DADE_TYPE_Q6_K, 64, "none"},
        {DADE_TYPE_Q1_0, 64, "none"},              {DADE_TYPE_F32, 64, "none"},
    };
    // Room for 20 tensor records and no data. The 15 table entries and the two 3-d tensors after
    // the loop use 17 of them, so keep the count in step when adding rows.
    Context ctx(dade_tensor_overhead() * 20, true);
    for (const auto & c : table) {
        dade_tensor * t = dade_new_tensor_2d(ctx, c.type, 256, c.ne1);
        EXPECT_STREQ(layout_name(t), dade_cpu_x86_avx2() ? c.with_avx2 : "none")
            << dade_type_name(c.type) << " ne1 " << c.ne1;
    }
    // q8_0 experts (a weight of several matrices) keep the plain roads
    EXPECT_STREQ(layout_name(dade_new_tensor_3d(ctx, DADE_TYPE_Q8_0, 256, 64, 4)), "none");
    // A q4_0 weight of several matrices does get a layout. It is supports_op that later limits
    // such a weight to mul_mat_id and turns it down for mul_mat.
    EXPECT_STREQ(layout_name(dade_new_tensor_3d(ctx, DADE_TYPE_Q4_0, 256, 64, 4)),
                 dade_cpu_x86_avx2() ? "q4_0_8x8_q8_0" : "none");
}

// The forced layout is set without naming a context or tensor, so it outlives this test's objects
// and must be cleared before the end, or later tests would see it in place of the automatic
// choice. There is no AVX2 skip here, because the four-row layout is expected on every processor
// once it is forced.
TEST(RepackBuffer, ForcedLayoutsReachTheFourRowInstances) {
    Context       ctx(dade_tensor_overhead() * 4, true);
    dade_tensor * q4 = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 64, 12);
    dade_tensor * nl = dade_new_tensor_2d(ctx, DADE_TYPE_IQ4_NL, 64, 12);
    // 12 rows make three whole groups of 4, so q4_0 accepts the forced layout. The iq4_nl tensor
    // has the same shape but gets nothing, because a forced layout applies only to its own weight
    // type.
    ASSERT_TRUE(dade_repack_force_layout("q4_0_4x8_q8_0"));
    EXPECT_STREQ(layout_name(q4), "q4_0_4x8_q8_0");
    EXPECT_STREQ(layout_name(nl), "none");
    ASSERT_TRUE(dade_repack_force_layout("iq4_nl_8x8_q8_0"));
    EXPECT_STREQ(layout_name(nl), "none"); // 12 rows: not whole groups of 8
    // A name that matches no layout is reported by a false return, not by an abort.
    EXPECT_FALSE(dade_repack_force_layout("q3_K_8x8_q8_K"));
    // Null returns to the automatic choice. With 12 rows that finds no whole groups of 8, so q4
    // goes from its forced layout back to "none".
    ASSERT_TRUE(dade_repack_force_layout(nullptr));
    EXPECT_STREQ(layout_name(q4), "none");
}

// A node over a weight placed in a zero-size buffer of the given type, the
// way the loader probes a type before it places the weight.
struct probe {
    Context               ctx;
    // wbuf has no initial value and the destructor frees it unconditionally, so a builder must
    // call weight() exactly once: without a call there is nothing valid to free, and a second call
    // would lose the first buffer. xbuf is optional and is freed only when set.
    dade_backend_buffer_t wbuf, xbuf = nullptr;
    probe() : ctx(dade_tensor_overhead() * 16, true) {}
    ~probe() {
        dade_backend_buffer_free(wbuf);
        if (xbuf) {
            dade_backend_buffer_free(xbuf);
        }
    }
    // The buffer pointer is assigned by hand and init_tensor is never run, so no layout has been
    // bound to the weight. supports_op therefore has to decide from the type, the shape and the
    // buffer's type alone. Leaving buft null selects the repack type, and ne2 above 1 makes a 3-d
    // weight.
    dade_tensor * weight(enum dade_type type, int64_t ne1, int64_t ne2 = 1, dade_backend_buffer_type_t buft = nullptr) {
        dade_tensor * w = ne2 > 1 ? dade_new_tensor_3d(ctx, type, 256, ne1, ne2) : dade_new_tensor_2d(ctx, type, 256, ne1);
        wbuf            = dade_backend_buft_alloc_buffer(buft ? buft : repack_buft(), 0);
        w->buffer       = wbuf;
        return w;
    }
};

TEST(RepackBuffer, SupportsOp) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    auto * extra = dade_repack_extra_buffer_type();
    // Each entry holds a function and not a finished node, so that every case builds its tensors
    // in a fresh probe whose buffers are freed before the next case starts.
    struct {
        const char * name;
        bool         want;
        std::function<dade_tensor *(probe &)> build;
    } table[] = {
        {"mul_mat f32 activation without buffer", true,
         [](probe & p) {
             // The activation has no buffer yet, as happens while a loader is still placing
             // weights. That must not count against the operator.
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             return dade_mul_mat(p.ctx, w, dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, 256, 512));
         }},
        {"mul_mat f16 activation", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             return dade_mul_mat(p.ctx, w, dade_new_tensor_2d(p.ctx, DADE_TYPE_F16, 256, 512));
         }},
        {"mul_mat activation in a device buffer", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             dade_tensor * x = dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, 256, 4);
             p.xbuf          = dade_backend_buft_alloc_buffer(repack_buft(), 0); // not host memory
             x->buffer       = p.xbuf;
             return dade_mul_mat(p.ctx, w, x);
         }},
        {"mul_mat activation in host memory", true,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             dade_tensor * x = dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, 256, 4);
             p.xbuf          = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 0);
             x->buffer       = p.xbuf;
             return dade_mul_mat(p.ctx, w, x);
         }},
        {"mul_mat activation rows not contiguous", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             dade_tensor * x = dade_new_tensor_3d(p.ctx, DADE_TYPE_F32, 256, 2, 4);
             // Swapping dimensions 1 and 2 turns 256 x 2 x 4 into 256 x 4 x 2. Neighbouring rows
             // are then 2048 bytes apart although a row holds only 1024, so the rows no longer
             // follow one another in memory.
             return dade_mul_mat(p.ctx, w, dade_permute(p.ctx, x, 0, 2, 1, 3));
         }},
        {"mul_mat 3-d weight", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64, 2);
             return dade_mul_mat(p.ctx, w, dade_new_tensor_3d(p.ctx, DADE_TYPE_F32, 256, 4, 2));
         }},
        {"mul_mat weight without layout", false,
         [](probe & p) {
             // 4100 rows leave 4 over after 512 groups of 8. The weight lies in a repack buffer
             // but has no layout, and the extra type must not claim its product.
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 4100);
             return dade_mul_mat(p.ctx, w, dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, 256, 4));
         }},
        {"mul_mat weight in a plain CPU buffer", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64, 1, dade_backend_cpu_buffer_type());
             return dade_mul_mat(p.ctx, w, dade_new_tensor_2d(p.ctx, DADE_TYPE_F32, 256, 4));
         }},
        {"mul_mat_id 3-d weight", true,
         [](probe & p) {
             // Four matrices of 64 rows each, with two ids for each of the 512 activation slices.
             // The 3-d weight that mul_mat refuses is accepted here.
             dade_tensor * w = p.weight(DADE_TYPE_MXFP4, 64, 4);
             return dade_mul_mat_id(p.ctx, w, dade_new_tensor_3d(p.ctx, DADE_TYPE_F32, 256, 2, 512),
                                    dade_new_tensor_2d(p.ctx, DADE_TYPE_I32, 2, 512));
         }},
        {"get_rows of a repacked weight", false,
         [](probe & p) {
             dade_tensor * w = p.weight(DADE_TYPE_Q4_0, 64);
             return dade_get_rows(p.ctx, w, dade_new_tensor_1d(p.ctx, DADE_TYPE_I32, 4));
         }},
    };
    for (auto & c : table) {
        probe         p;
        dade_tensor * op = c.build(p);
        // The device argument is null, so the answer has to come from the node alone.
        EXPECT_EQ(extra->supports_op(nullptr, op), c.want) << c.name;
        // the CPU device asks the extra type whenever a source lies in one
        EXPECT_EQ(dade_backend_dev_supports_op(dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0), op),
                  op->src[0]->buffer->buft == repack_buft() ? c.want : true)
            << c.name;
    }
}

TEST(RepackBuffer, TensorTraitsOnlyForProductsOverRepackedWeights) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    std::mt19937 rng(41);
    Context      ctx(dade_tensor_overhead() * 16, true);
    // w and p share type and shape, so the buffer each one lands in is the only thing that can
    // make their traits differ.
    dade_tensor * w = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 256, 64);
    dade_tensor * p = dade_new_tensor_2d(ctx, DADE_TYPE_Q4_0, 256, 64);
    Context      wctx(dade_tensor_overhead() * 2, true);
    dade_backend_buffer_t rb = dade_backend_buft_alloc_buffer(repack_buft(), dade_nbytes(w) + 64);
    dade_backend_buffer_t pb = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), dade_nbytes(p) + 64);
    ASSERT_EQ(dade_backend_tensor_alloc(rb, w, dade_backend_buffer_get_base(rb)), DADE_STATUS_SUCCESS);
    ASSERT_EQ(dade_backend_tensor_alloc(pb, p, dade_backend_buffer_get_base(pb)), DADE_STATUS_SUCCESS);
    ASSERT_NE(w->extra, nullptr); // init_tensor bound the layout

    dade_tensor * x  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 256, 4);
    auto *        ex = dade_repack_extra_buffer_type();
    // extra is an untyped pointer that holds a tensor_traits_base, so it must be cast to that type
    // first and only then to its base class. A direct cast to tensor_traits would skip any pointer
    // adjustment between the two.
    EXPECT_EQ(ex->get_tensor_traits(dade_mul_mat(ctx, w, x)), (dade::cpu::tensor_traits *) (rp::tensor_traits_base *) w->extra);
    // A null result means the extra type does not take the node. That is required both for a
    // product over plain bytes and for a non-product over re-laid ones.
    EXPECT_EQ(ex->get_tensor_traits(dade_mul_mat(ctx, p, x)), nullptr);
    EXPECT_EQ(ex->get_tensor_traits(dade_get_rows(ctx, w, dade_new_tensor_1d(ctx, DADE_TYPE_I32, 2))), nullptr);
    dade_backend_buffer_free(rb);
    dade_backend_buffer_free(pb);
}

// One weight in a CPU_REPACK buffer, and a plain copy of its bytes.
struct repacked {
    Context               ctx;
    dade_tensor *         w;
    dade_backend_buffer_t buf;
    std::vector<uint8_t>  plain;
    // Allocation binds the layout, so w->extra is already settled when the constructor returns:
    // set for 16 q4_0 rows on AVX2, null for 12. The random bytes are only kept in plain and not
    // uploaded, which leaves each test to choose how it uploads them.
    repacked(enum dade_type type, int64_t ne1, std::mt19937 & rng) : ctx(dade_tensor_overhead() * 2, true) {
        w = dade_new_tensor_2d(ctx, type, 64, ne1);
        // The log and failure messages quote this name, and the tests below match it literally.
        dade_set_name(w, "blk.0.ffn_up.weight");
        buf   = dade_backend_alloc_ctx_tensors_from_buft(ctx, repack_buft());
        plain = random_rows(type, 64, ne1, rng);
    }
    ~repacked() { dade_backend_buffer_free(buf); }
};

TEST(RepackBuffer, UploadLogsAndReLays) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    std::mt19937 rng(43);
    repacked     r(DADE_TYPE_Q4_0, 16, rng);
    LogCapture   log;
    dade_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size());
    // The newline in the pattern pins the end of the layout name: this message says q4_0_8x8,
    // without the _q8_0 suffix that the layout's full name carries.
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_DEBUG, "repack: repack tensor blk.0.ffn_up.weight with q4_0_8x8\n"))
        << log.text();
    EXPECT_NE(memcmp(r.w->data, r.plain.data(), r.plain.size()), 0);
}

TEST(RepackBufferDeath, PartialUploadsAbort) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    std::mt19937 rng(47);
    repacked     r(DADE_TYPE_Q4_0, 16, rng);
    // A row is two 18-byte blocks, so 16 rows take 576 bytes and this upload offers 575. Rows are
    // interleaved in groups, so a part of the tensor cannot be re-laid by itself.
    EXPECT_DEATH(dade_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size() - 1),
                 assert_re("size == dade_nbytes(tensor)"));
    // A size of 18 is wrong as well, so expecting the offset message also fixes the order of the
    // checks: offset first, then size.
    EXPECT_DEATH(dade_backend_tensor_set(r.w, r.plain.data(), 18, 18), assert_re("offset == 0"));
}

TEST(RepackBufferDeath, ReLaidBytesAreNeverReadBack) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    std::mt19937 rng(53);
    repacked     r(DADE_TYPE_Q4_0, 16, rng);
    dade_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size());
    std::vector<uint8_t> back(r.plain.size());
    // The dots are escaped because the expected text is a regular expression. The abort happens in
    // a child process, so r stays usable for the copy check that follows.
    EXPECT_DEATH(dade_backend_tensor_get(r.w, back.data(), 0, back.size()),
                 "tensor blk\\.0\\.ffn_up\\.weight is stored re-laid as q4_0_8x8_q8_0 and cannot be read back");

    Context       pctx(dade_tensor_overhead() * 2, true);
    // The destination matches the source in type and shape, so the refusal can only come from how
    // the source is stored.
    dade_tensor * copy = dade_new_tensor_2d(pctx, DADE_TYPE_Q4_0, 64, 16);
    dade_backend_buffer_t pb = dade_backend_alloc_ctx_tensors_from_buft(pctx, dade_backend_cpu_buffer_type());
    EXPECT_DEATH(dade_backend_tensor_copy(r.w, copy), "blk\\.0\\.ffn_up\\.weight is stored re-laid");
    dade_backend_buffer_free(pb);
}

// The executor refuses any operator but the two products on re-laid bytes.
TEST(RepackBuffer, GetRowsOfARepackedWeightFailsNamingIt) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    std::mt19937 rng(59);
    repacked     r(DADE_TYPE_Q4_0, 16, rng);
    dade_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size());

    Context       ctx(dade_tensor_overhead() * 8 + dade_graph_overhead(), true);
    dade_tensor * idx = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 2);
    dade_tensor * out = dade_get_rows(ctx, r.w, idx);
    dade_cgraph * gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    // This allocates only the tensors of ctx, namely idx and out. The weight belongs to another
    // context and keeps its repack buffer. The call must come after the graph is built and before
    // idx is filled.
    dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    // Both indices are within the 16 rows, so the failure cannot be blamed on a bad index.
    const int32_t         rows[2] = {0, 3};
    dade_backend_tensor_set(idx, rows, 0, sizeof(rows));

    dade_backend_t be = dade_backend_cpu_init();
    LogCapture     log;
    // Unlike reading the tensor back, which aborts, this refusal reaches the caller as a status,
    // with the tensor named in the error log.
    EXPECT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_FAILED);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("cannot read tensor blk.0.ffn_up.weight"), std::string::npos)
        << log.text();
    dade_backend_free(be);
    dade_backend_buffer_free(b);
}

// A tensor without a layout keeps its plain bytes: any upload works, it
// reads back, and its products take the ordinary road.
TEST(RepackBuffer, TensorWithoutLayoutStaysPlain) {
    std::mt19937 rng(61);
    repacked     r(DADE_TYPE_Q4_0, 12, rng); // 12 rows: no 8-row layout
    ASSERT_EQ(r.w->extra, nullptr);
    dade_backend_tensor_set(r.w, r.plain.data(), 0, r.plain.size());
    std::vector<uint8_t> back(r.plain.size());
    dade_backend_tensor_get(r.w, back.data(), 0, back.size());
    EXPECT_EQ(back, r.plain);

    Context       ctx(dade_tensor_overhead() * 8 + dade_graph_overhead(), true);
    dade_tensor * x   = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 64, 3);
    dade_tensor * out = dade_mul_mat(ctx, r.w, x);
    dade_cgraph * gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    std::vector<float>    xv(64 * 3);
    for (size_t i = 0; i < xv.size(); ++i) {
        // The values cycle through the whole numbers -3 to 3. Since 64 is not a multiple of 7,
        // each row starts at a different point of the cycle: row 0 at -3, row 1 at -2, row 2 at
        // -1.
        xv[i] = (float) ((int) (i % 7) - 3);
    }
    dade_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    dade_backend_t be = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(be, gf), DADE_STATUS_SUCCESS);
    std::vector<float> got(12 * 3);
    dade_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
    const auto w = dequantize(DADE_TYPE_Q4_0, r.plain.data(), 64, 12);
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 12; ++c) {
            // mag sums the absolute products and scales the tolerance, because positive and
            // negative terms may cancel. Products of 5 and -5 give a sum of 0 but a mag of 10,
            // which allows an error of 0.2. A tolerance based on the sum would allow almost
            // nothing.
            double sum = 0.0, mag = 0.0;
            for (int e = 0; e < 64; ++e) {
                sum += (double) w[c * 64 + e] * xv[row * 64 + e];
                mag += fabs((double) w[c * 64 + e] * xv[row * 64 + e]);
            }
            // activations are quantised to 8 bits on the ordinary road
            EXPECT_NEAR(got[row * 12 + c], sum, 0.02 * mag + 1e-6) << row << "," << c;
        }
    }
    dade_backend_free(be);
    dade_backend_buffer_free(b);
}

// The buffer type's own operations, called by name: memory from alloc_buffer,
// a tensor bound by init_tensor and uploaded by set_tensor holds the bytes the
// backend layer's road writes, and its product equals the plain road over the
// same bytes and a plain loop over the dequantised rows.
TEST(RepackBuffer, NamedOperationsReLayAndComputeTheProduct) {
    if (!dade_cpu_x86_avx2()) {
        GTEST_SKIP() << "no layout without AVX2";
    }
    struct weight_case {
        enum dade_type type;
        int64_t        ne0;
        const char *   layout;
    };
    const weight_case cases[] = {{DADE_TYPE_Q4_0, 64, "q4_0_8x8_q8_0"}, {DADE_TYPE_Q4_K, 512, "q4_K_8x8_q8_K"}};
    std::mt19937      rng(67);
    backend_holder    be;
    for (const weight_case & wc : cases) {
        SCOPED_TRACE(wc.layout);
        const int64_t ne1   = 16;
        const auto    plain = random_rows(wc.type, wc.ne0, ne1, rng);

        Context       wctx(dade_tensor_overhead() * 2, true);
        dade_tensor * w = dade_new_tensor_2d(wctx, wc.type, wc.ne0, ne1);
        dade_set_name(w, "w");
        // The buffer is exactly as large as the plain tensor, which is enough because re-laying
        // moves bytes around without adding any.
        dade_backend_buffer_t buf = dade_backend_cpu_repack_buffer_type_alloc_buffer(repack_buft(), dade_nbytes(w));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(dade_backend_buffer_get_type(buf), repack_buft());
        // Comparing the function pointers shows that the direct calls below reach the same
        // functions that the backend layer calls through the buffer's interface.
        EXPECT_EQ(buf->iface.init_tensor, &dade_backend_cpu_repack_buffer_init_tensor);
        EXPECT_EQ(buf->iface.set_tensor, &dade_backend_cpu_repack_buffer_set_tensor);
        EXPECT_EQ(buf->iface.cpy_tensor, nullptr);
        // Binding by hand needs this order: buffer and data first, then init_tensor to choose the
        // layout, and only then set_tensor, which needs that layout to re-lay the bytes.
        w->buffer = buf;
        w->data   = dade_backend_buffer_get_base(buf);
        ASSERT_EQ(dade_backend_cpu_repack_buffer_init_tensor(buf, w), DADE_STATUS_SUCCESS);
        ASSERT_NE(w->extra, nullptr);
        EXPECT_STREQ(rp::traits_layout((rp::tensor_traits_base *) w->extra)->name, wc.layout);
        dade_backend_cpu_repack_buffer_set_tensor(buf, w, plain.data(), 0, plain.size());

        placed_weight road(wc.type, wc.ne0, ne1, 1, plain, repack_buft());
        placed_weight pw(wc.type, wc.ne0, ne1, 1, plain, dade_backend_cpu_buffer_type());
        // The hand-bound weight must match byte for byte the one placed through the backend layer.
        // The next check rules out the case where both agree merely because neither was re-laid.
        EXPECT_EQ(memcmp(w->data, road.t->data, plain.size()), 0);
        EXPECT_NE(memcmp(w->data, plain.data(), plain.size()), 0);

        product_graph      rg(w, 3, 1), pg(pw.t, 3, 1);
        const auto         xv   = random_floats(wc.ne0 * 3, rng);
        const auto         got  = rg.run(be.b, 2, xv);
        const auto         want = pg.run(be.b, 1, xv);
        const auto         wv   = dequantize(wc.type, plain.data(), wc.ne0, ne1);
        for (int64_t r = 0; r < 3; ++r) {
            for (int64_t c = 0; c < ne1; ++c) {
                // The reference multiplies dequantised weights by the original float activations
                // in double precision, so it shares neither the kernels nor the activation
                // rounding with the two roads.
                double sum = 0.0, mag = 0.0;
                for (int64_t e = 0; e < wc.ne0; ++e) {
                    sum += (double) wv[c * wc.ne0 + e] * xv[r * wc.ne0 + e];
                    mag += fabs((double) wv[c * wc.ne0 + e] * xv[r * wc.ne0 + e]);
                }
                // Outputs lie row by row with ne1 values in each, so activation row 2 and weight
                // row 5 land at 2 * 16 + 5 = 37.
                const size_t i = (size_t) (r * ne1 + c);
                // The two roads are held far closer to each other than to the double reference,
                // 1e-5 against 0.02 of mag, because both round the activations to 8 bits while the
                // reference does not. The 1e-30 keeps the tolerance above zero when every product
                // is zero.
                EXPECT_NEAR(got[i], want[i], 1e-5 * mag + 1e-30) << r << "," << c;
                // activations are quantised to 8 bits on both roads
                EXPECT_NEAR(got[i], sum, 0.02 * mag) << r << "," << c;
            }
        }
        dade_backend_buffer_free(buf);
    }
}

} // namespace

}  // namespace test_repack_buffer
