// Graph helpers run on the CPU (and the mock MTL devices where a backend
// must decline an operator), compared with tests/reference/graph_helpers_ref.py,
// a numpy reference written from the helpers' formulas on seeded inputs:
// within 1e-4, 1e-2 where a path passes through half precision (patch
// matrices in F16, flash attention). Then the structural cases (direct or
// flattened products, padding steps, attention blocks, chunked 3-D
// convolution) and the assertion texts.
#include <gtest/gtest.h>

#include "graph_test_util.h"

#include "core/dade_extend.h"

#include "fake_gpu.h"
#include "python_scripts.h"

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace test_graph_helpers {

using graph_test::CpuBackend;
using graph_test::Graph;

// Initialised at namespace scope, so the call runs once at program start-up, before the first test
// body and so before any EXPECT_DEATH forks or re-runs the process.
const bool death_tests = test_util::configure_death_tests();

// Both tolerances are absolute up to magnitude 1 and relative above it, because GraphRun::compute
// multiplies them by max(1, |want|). With 1e-4, a reference value of 50 may be off by 0.005, and
// one of 0.01 by 0.0001.
constexpr double kTol    = 1e-4;
constexpr double kTolF16 = 1e-2;

// The arrays of one reference case.
struct Ref {
    // Extents in tensor order, ne[0] varying fastest, with the values flat in that same order, so
    // they can be copied into a dense tensor without rearranging.
    struct Array {
        int64_t            ne[4];
        std::vector<float> v;
    };
    // GraphRun keeps pointers to these arrays. Map nodes stay where they are when others are
    // added, and the tests declare the Ref before the GraphRun so that it outlives it.
    std::map<std::string, Array> arrays;

    // Runs the reference script for one case in a fresh temporary directory and loads what it
    // leaves there: meta.txt lists the arrays, and each has its own raw .f32 file. The checks are
    // EXPECT rather than ASSERT because gtest's fatal assertions return from the function, which a
    // constructor does not allow. After a failure the loading simply goes on.
    explicit Ref(const char * name) {
        // mkdtemp replaces the X characters in place, so the template must be a writable array;
        // dir points into it and is valid until the constructor ends.
        char tmpl[] = "/tmp/dv_graph_ref_XXXXXX";
        const char * dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        // The interpreter and script paths are quoted so that spaces in them survive the shell.
        // The case name and the directory contain none and are passed bare.
        const std::string cmd = std::string("'") + RUNTIME_PYTHON + "' '" + DV_REFERENCE_DIR +
                                "/graph_helpers_ref.py' " + name + " " + dir;
        EXPECT_EQ(python_scripts::call(cmd), 0) << cmd;
        std::ifstream meta(std::string(dir) + "/meta.txt");
        std::string   line;
        // One array per line: a key and four extents, separated by blanks. A line "x 2 3 4 1"
        // means 24 floats, so 96 bytes are read from x.f32.
        while (std::getline(meta, line)) {
            std::istringstream in(line);
            std::string        key;
            Array              a;
            in >> key >> a.ne[0] >> a.ne[1] >> a.ne[2] >> a.ne[3];
            a.v.resize(size_t(a.ne[0] * a.ne[1] * a.ne[2] * a.ne[3]));
            std::ifstream data(std::string(dir) + "/" + key + ".f32", std::ios::binary);
            data.read(reinterpret_cast<char *>(a.v.data()), std::streamsize(a.v.size() * 4));
            // A file shorter than its extents leaves the stream in a failed state, which is
            // reported here with the key.
            EXPECT_TRUE(bool(data)) << key;
            arrays.emplace(key, std::move(a));
        }
        // The values are in memory by now, so the directory goes before the last check and does
        // not outlive the constructor, even for a case that yielded nothing.
        std::filesystem::remove_all(dir);
        EXPECT_FALSE(arrays.empty()) << name;
    }
    // An unknown name fails the test without stopping it. The static empty array, with zero
    // extents and no values, gives the caller a reference that stays valid.
    const Array & at(const std::string & name) const {
        const auto it = arrays.find(name);
        if (it == arrays.end()) {
            ADD_FAILURE() << "no reference array " << name;
            static const Array none{};
            return none;
        }
        return it->second;
    }
};

// One graph over reference inputs, computed on a backend, its outputs
// compared with reference arrays.
struct GraphRun {
    // in(), in_2d() and expect() read through this pointer without a check, so a run made with the
    // default constructor has to fill its own tensors and compare its own results.
    const Ref * ref;  // null: no reference inputs
    Graph       g{ 4096 };
    // Ties a leaf tensor to the values it will get. They are copied in compute(), since the tensor
    // has no memory while the graph is being built.
    struct Input {
        dade_tensor *        t;
        const Ref::Array *   a;
    };
    // An output to compare once the graph has run; t is the dense tensor that expect() put into
    // the graph, not necessarily the one the helper returned.
    struct Check {
        std::string        name;
        dade_tensor *      t;
        const Ref::Array * a;
        double             tol;
    };
    std::vector<Input>    inputs;
    std::vector<Check>    checks;
    // Both stay null unless build_ins() is called, and compute() fills them only in that case.
    dade_tensor *         one      = nullptr;
    dade_tensor *         zero_int = nullptr;
    dade_backend_buffer_t buf      = nullptr;

    explicit GraphRun(const Ref & r) : ref(&r) {}
    GraphRun() : ref(nullptr) {}
    // The destructor body runs before the members are destroyed, so the buffer goes before the
    // graph whose tensors live in it. The tests declare their backend before the GraphRun, which
    // keeps the backend alive past this call.
    ~GraphRun() { dade_backend_buffer_free(buf); }

    // Makes a four-dimensional leaf with the reference extents. Helpers that want a vector, matrix
    // or 3-D tensor get a reshape of it in the test. With DADE_TYPE_F16 the values are converted
    // when compute() uploads them.
    dade_tensor * in(const std::string & name, enum dade_type type = DADE_TYPE_F32) {
        const Ref::Array & a = ref->at(name);
        dade_tensor *      t = dade_new_tensor_4d(g.ctx, type, a.ne[0], a.ne[1], a.ne[2], a.ne[3]);
        dade_set_name(t, name.c_str());
        inputs.push_back({ t, &a });
        return t;
    }
    // Reshaped to fewer dimensions, as a caller would pass it.
    dade_tensor * in_2d(const std::string & name) {
        const Ref::Array & a = ref->at(name);
        // Axes 1 to 3 are folded into one, so extents [a, b, c, d] become [a, b·c·d]. The element
        // order is unchanged and the same flat data still fits.
        dade_tensor *      t = dade_new_tensor_2d(g.ctx, DADE_TYPE_F32, a.ne[0], a.ne[1] * a.ne[2] * a.ne[3]);
        dade_set_name(t, name.c_str());
        inputs.push_back({ t, &a });
        return t;
    }
    // The constant helpers rely on these scalars being present in the context under these names;
    // without them dade_ext_ones aborts, as the last death test shows. Call this before building
    // with those helpers.
    void build_ins() {
        one      = dade_new_tensor_1d(g.ctx, DADE_TYPE_F32, 1);
        zero_int = dade_new_tensor_1d(g.ctx, DADE_TYPE_I32, 1);
        dade_set_name(one, kBuildInOne);
        dade_set_name(zero_int, kBuildInZeroInt);
    }
    // compute() reads an output back as flat bytes, so a permuted or strided view is first made
    // dense; otherwise its values would arrive in the wrong order. The expand is what puts the
    // nodes into g.gf, which is why count_ops() is called after expect() in the tests.
    void expect(const std::string & name, dade_tensor * t, double tol) {
        t = dade_ext_cont(g.ctx, t);
        g.expand(t);
        checks.push_back({ name, t, &ref->at(name), tol });
    }

    // Allocates, uploads, runs and compares, in that order. The ASSERTs leave this method only, so
    // the test that called it carries on after a failure here.
    void compute(dade_backend_t backend) {
        // Gives memory to the tensors that exist in the context at this moment, so the whole graph
        // must be built before compute() is called.
        buf = dade_backend_alloc_ctx_tensors(g.ctx, backend);
        ASSERT_NE(buf, nullptr);
        for (const Input & i : inputs) {
            // Staging copy in the tensor's own type. Element 3 lands at byte 6 for F16 and at byte
            // 12 for F32.
            std::vector<uint8_t> bytes(dade_nbytes(i.t));
            for (size_t k = 0; k < i.a->v.size(); ++k) {
                if (i.t->type == DADE_TYPE_F16) {
                    const dade_fp16_t h = dade_fp32_to_fp16(i.a->v[k]);
                    memcpy(bytes.data() + 2 * k, &h, 2);
                } else {
                    memcpy(bytes.data() + 4 * k, &i.a->v[k], 4);
                }
            }
            dade_backend_tensor_set(i.t, bytes.data(), 0, bytes.size());
        }
        // build_ins() creates the two scalars together, so testing one pointer covers both.
        if (one) {
            const float   f = 1.0f;
            const int32_t z = 0;
            dade_backend_tensor_set(one, &f, 0, 4);
            dade_backend_tensor_set(zero_int, &z, 0, 4);
        }
        ASSERT_EQ(dade_backend_graph_compute(backend, g.gf), DADE_STATUS_SUCCESS);
        for (const Check & c : checks) {
            SCOPED_TRACE(c.name);
            // The shape is checked before reading, because the read length below comes from the
            // reference and not from the tensor. It also catches a result with the right number of
            // elements on the wrong axes.
            for (int d = 0; d < 4; ++d) {
                ASSERT_EQ(c.t->ne[d], c.a->ne[d]) << "extent " << d;
            }
            // The bytes are read into floats below, so another type would be misread rather than
            // merely imprecise.
            ASSERT_EQ(c.t->type, DADE_TYPE_F32);
            std::vector<float> got(c.a->v.size());
            dade_backend_tensor_get(c.t, got.data(), 0, got.size() * 4);
            size_t bad = 0, first = 0;
            for (size_t k = 0; k < got.size(); ++k) {
                const double want = c.a->v[k];
                // Written as the negation of "within tolerance" so that a NaN, for which the
                // comparison is false, counts as a mismatch.
                if (!(std::abs(got[k] - want) <= c.tol * std::max(1.0, std::abs(want)))) {
                    // Counts mismatches and keeps the index of the first: bad is still 0 only when
                    // that one is met, and later ones leave first alone.
                    first = bad++ == 0 ? k : first;
                }
            }
            EXPECT_EQ(bad, 0u) << "first at " << first << ": " << got[first] << " vs " << c.a->v[first];
        }
    }
};

// Counts nodes already expanded into the graph; leaves and tensors not yet expanded do not appear.
// The tests use it to tell which path a helper took, as the numbers alone would agree on either
// path.
int count_ops(dade_cgraph * gf, enum dade_op op) {
    int n = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        n += gf->nodes[i]->op == op;
    }
    return n;
}

// Returns the first match in graph order, or null when the graph has no such node, so callers
// assert on the result before reading it.
dade_tensor * find_op(dade_cgraph * gf, enum dade_op op) {
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->nodes[i]->op == op) {
            return gf->nodes[i];
        }
    }
    return nullptr;
}

// A backend on the first mock device. The device configuration is shared between tests, so it is
// reset on both entry and exit; refused operators or size limits set through cfg() then do not
// carry over into the next case.
struct Mtl0 {
    dade_backend_t backend;
    Mtl0() {
        fake_device::mtl();
        fake_device::reset_mtl();
        backend = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    }
    ~Mtl0() {
        // The backend is released first, while the device still has the configuration it was used
        // with.
        dade_backend_free(backend);
        fake_device::reset_mtl();
    }
    // Returns the live configuration of the device the backend was opened on, so a change takes
    // effect on a backend that already exists.
    fake_device::Config & cfg() { return fake_device::mtl_device(0)->cfg; }
};

// -- shape helpers --

TEST(GraphHelpers, Permute) {
    Ref        ref("permute");
    CpuBackend cpu;
    GraphRun        r(ref);
    dade_tensor * x = r.in("x");
    // The digits in the reference names are the axis arguments in order: result axis 0 is source
    // axis 2, result axis 1 is source axis 0, and so on.
    r.expect("p2013", dade_ext_torch_permute(r.g.ctx, x, 2, 0, 1, 3), kTol);
    r.expect("p0213", dade_ext_torch_permute(r.g.ctx, x, 0, 2, 1, 3), kTol);
    r.expect("p3102", dade_ext_torch_permute(r.g.ctx, x, 3, 1, 0, 2), kTol);
    r.compute(cpu);
}

TEST(GraphHelpers, ContCopiesAOneWideViewWithAWideElementStride) {
    // [3, 1] permuted to [1, 3]: "contiguous" to the library, but its
    // element stride is a row's bytes, which element-wise kernels refuse
    GraphRun   r;
    dade_tensor * a = dade_new_tensor_2d(r.g.ctx, DADE_TYPE_F32, 3, 1);
    dade_tensor * t = dade_transpose(r.g.ctx, a);
    // These two assertions pin the premise. If the library stopped calling this view contiguous,
    // or gave it a 4-byte element stride, the checks below would no longer exercise the special
    // case.
    ASSERT_TRUE(dade_is_contiguous(t));
    ASSERT_EQ(t->nb[0], 3 * sizeof(float));
    dade_tensor * c = dade_ext_cont(r.g.ctx, t);
    EXPECT_NE(c, t);
    EXPECT_EQ(c->op, DADE_OP_CONT);
    EXPECT_EQ(c->nb[0], sizeof(float));
    dade_tensor * dense = dade_new_tensor_2d(r.g.ctx, DADE_TYPE_F32, 1, 3);
    // Tensors that are already dense come back as the same pointer, so no copy node is spent on
    // them. Here both have an element stride of 4 bytes.
    EXPECT_EQ(dade_ext_cont(r.g.ctx, dense), dense);
    EXPECT_EQ(dade_ext_cont(r.g.ctx, a), a);
}

TEST(GraphHelpers, SliceAndChunk) {
    Ref           ref("slice_chunk");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * x = r.in("x");
    dade_tensor * y = r.in("y");
    // The names hold axis, start and end, with m for minus. Negative bounds count from the extent
    // and the end is exclusive, so -3 to -1 keeps two indices and leaves out the last.
    r.expect("s_dim1_m3_m1", dade_ext_slice(r.g.ctx, x, 1, -3, -1, true), kTol);
    r.expect("s_dim2_1_3", dade_ext_slice(r.g.ctx, x, 2, 1, 3, false), kTol);
    r.expect("s_dim0_3_m1", dade_ext_slice(r.g.ctx, x, 0, 3, -1, false), kTol);
    const auto halves = dade_ext_chunk(r.g.ctx, y, 2, 2, false);
    // Fatal, because the elements are indexed right after; a short vector would be read past its
    // end.
    ASSERT_EQ(halves.size(), 2u);
    r.expect("c2_0", halves[0], kTol);
    r.expect("c2_1", halves[1], kTol);
    const auto thirds = dade_ext_chunk(r.g.ctx, y, 3, 0, true);
    ASSERT_EQ(thirds.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(dade_is_contiguous(thirds[i]));
        r.expect("c0_" + std::to_string(i), thirds[i], kTol);
    }
    // A count of zero or less yields an empty vector rather than an assertion, so a caller must
    // check the size before indexing.
    EXPECT_TRUE(dade_ext_chunk(r.g.ctx, y, 0, 2, false).empty());
    EXPECT_TRUE(dade_ext_chunk(r.g.ctx, y, -1, 2, false).empty());
    r.compute(cpu);
}

TEST(GraphHelpers, ConcatOfFive) {
    Ref                        ref("concat5");
    CpuBackend                 cpu;
    GraphRun                        r(ref);
    std::vector<dade_tensor *> ts;
    for (int i = 0; i < 5; ++i) {
        ts.push_back(r.in("t" + std::to_string(i)));
    }
    // The helper merges the list in place and leaves just the result in it, so the original
    // pointers are kept here to check the tree against.
    const std::vector<dade_tensor *> given = ts;
    dade_tensor *                    cat   = dade_ext_vec_concat(r.g.ctx, ts, 0);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], cat);
    // ((t0 t1)(t2 t3)) t4
    ASSERT_EQ(cat->op, DADE_OP_CONCAT);
    // Five tensors pair up as (t0 t1), (t2 t3) and a leftover t4, which joins last and on the
    // right. Any other side would change the order of the data along the axis.
    EXPECT_EQ(cat->src[1], given[4]);
    const dade_tensor * left = cat->src[0];
    ASSERT_EQ(left->op, DADE_OP_CONCAT);
    EXPECT_EQ(left->src[0]->src[0], given[0]);
    EXPECT_EQ(left->src[0]->src[1], given[1]);
    EXPECT_EQ(left->src[1]->src[0], given[2]);
    EXPECT_EQ(left->src[1]->src[1], given[3]);
    r.expect("cat", cat, kTol);
    r.compute(cpu);
}

TEST(GraphHelpers, SplitQkv) {
    Ref           ref("qkv");
    CpuBackend    cpu;
    GraphRun           r(ref);
    const auto    qkv = split_qkv(r.g.ctx, r.in("qkv"));
    const auto    img = split_image_qkv(r.g.ctx, r.in("img"));
    ASSERT_EQ(qkv.size(), 3u);
    ASSERT_EQ(img.size(), 3u);
    const char * names[] = { "q", "k", "v" };
    for (int i = 0; i < 3; ++i) {
        r.expect(names[i], qkv[i], kTol);
        r.expect(std::string("img_") + names[i], img[i], kTol);
        // both batch entries of a view lie in its own block
        EXPECT_EQ(img[i]->view_offs, size_t(i) * img[i]->view_src->nb[3]);
        // The source's outermost axis selects q, k or v, and one step along it spans two batch
        // entries. So k starts one source stride in and v two, and each view walks its two entries
        // with half that stride.
        EXPECT_EQ(img[i]->nb[3] * 2, img[i]->view_src->nb[3]);
    }
    r.compute(cpu);
}

TEST(GraphHelpers, SiluAct) {
    Ref           ref("silu");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * x     = r.in("x");
    // The flag says which part of x acts as the gate. Both settings run on the same x against
    // separate references, so mixing up the two roles shows.
    dade_tensor * value = dade_ext_silu_act(r.g.ctx, x, false);
    EXPECT_EQ(value->ne[0], 4);
    r.expect("value_first", value, kTol);
    r.expect("gate_first", dade_ext_silu_act(r.g.ctx, x, true), kTol);
    r.compute(cpu);
}

// -- linear --

TEST(GraphHelpers, LinearDirectAndFlattened) {
    Ref ref("linear");
    CpuBackend cpu;
    // Both scales are compared with the same references, so the factor has to cancel: the input is
    // scaled down and the product scaled back. The bias must come after the second step; added
    // before it, it would come out four times too large at 0.25.
    for (float scale : { 1.0f, 0.25f }) {
        GraphRun           r(ref);
        dade_tensor * w  = r.in("w");
        dade_tensor * b  = r.in("b");
        dade_tensor * x1 = r.in("x1024");
        dade_tensor * x2 = r.in("x1025");
        dade_tensor * w2 = dade_reshape_2d(r.g.ctx, w, w->ne[0], w->ne[1]);
        dade_tensor * b1 = dade_reshape_1d(r.g.ctx, b, b->ne[0]);
        r.expect("y1024", dade_ext_linear(r.g.ctx, x1, w2, b1, true, scale), kTol);
        r.expect("y1025", dade_ext_linear(r.g.ctx, x2, w2, b1, false, scale), kTol);
        r.compute(cpu);
    }
}

TEST(GraphHelpers, LinearStructure) {
    // Expected structure for one input shape: whether the batch axes are folded into rows before
    // the product, and how many SCALE nodes appear.
    struct Case {
        const char * what;
        int64_t      ne2, ne3;
        float        scale;
        bool         flattened;
        int          scales;
    };
    // The limit is inclusive and applies to the product of the two outer extents: 512·2 = 1024
    // stays a batched product, while 1025·1 is flattened. A scale of NaN compares unequal to 1 and
    // so takes the scaled path, with its two SCALE nodes.
    const Case cases[] = {
        { "1024 matrices", 512, 2, 1.0f, false, 0 },
        { "1025 matrices", 1025, 1, 1.0f, true, 0 },
        { "scale guard", 4, 1, 0.5f, false, 2 },
        { "NaN is not 1", 4, 1, std::nanf(""), false, 2 },
    };
    for (const Case & c : cases) {
        Graph         g;
        dade_tensor * x = g.input("x", 8, 3, c.ne2, c.ne3);
        dade_tensor * w = g.input("w", 8, 5);
        dade_tensor * y = dade_ext_linear(g.ctx, x, w, nullptr, true, c.scale);
        g.expand(y);
        // The outer extents must be the caller's in either form, so a flattened product has to be
        // reshaped back.
        EXPECT_EQ(y->ne[0], 5);
        EXPECT_EQ(y->ne[1], 3);
        EXPECT_EQ(y->ne[2], c.ne2);
        EXPECT_EQ(y->ne[3], c.ne3);
        dade_tensor * mm = find_op(g.gf, DADE_OP_MUL_MAT);
        ASSERT_NE(mm, nullptr) << c.what;
        // Flattened means a single matrix holding all the rows: 3·1025·1 = 3075 for the second
        // case. In the direct form the product keeps its third extent, 512 or 4 here.
        EXPECT_EQ(mm->ne[2] == 1 && mm->ne[1] == 3 * c.ne2 * c.ne3, c.flattened) << c.what;
        // The true passed to dade_ext_linear asks for single-precision accumulation, which is
        // recorded on the product node itself.
        EXPECT_EQ(dade_prec_get_acc(mm), DADE_PREC_F32) << c.what;
        EXPECT_EQ(count_ops(g.gf, DADE_OP_SCALE), c.scales) << c.what;
    }
}

TEST(GraphHelpers, LinearI8TensorwiseIsRefused) {
    Graph g;
    try {
        // The tensors are null because the refusal has to come before any of them is read.
        dade_ext_linear_i8_tensorwise(g.ctx, nullptr, nullptr, nullptr, nullptr, 0, 1.0f);
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "INT8 tensorwise/convrot is not supported by this dade build");
    }
}

// -- convolutions --

TEST(GraphHelpers, Conv1dGrouped) {
    Ref        ref("conv1d");
    CpuBackend cpu;
    // Switches the patch matrix between half and single precision; the looser tolerance belongs to
    // the half-precision run.
    for (bool f32_im2col : { false, true }) {
        SCOPED_TRACE(f32_im2col);
        GraphRun           r(ref);
        dade_tensor * x   = r.in("x");
        dade_tensor * w   = r.in("w");
        dade_tensor * b   = r.in("b");
        // The helper asserts a fourth extent of 1 for input and kernel, so the four-dimensional
        // leaves are passed as 3-D views of the same data.
        dade_tensor * x3  = dade_reshape_3d(r.g.ctx, x, x->ne[0], x->ne[1], x->ne[2]);
        dade_tensor * w3  = dade_reshape_3d(r.g.ctx, w, w->ne[0], w->ne[1], w->ne[2]);
        dade_tensor * b1  = dade_reshape_1d(r.g.ctx, b, b->ne[0]);
        const double  tol = f32_im2col ? kTol : kTolF16;
        // The numbers are stride 2, padding 1, dilation 2 and 3 groups. The kernel has two input
        // channels per group, so the input has 2·3 = 6.
        r.expect("y", dade_ext_conv_1d(r.g.ctx, x3, w3, b1, 2, 1, 2, 3, f32_im2col), tol);
        // one group, over the first two channels and four outputs
        dade_tensor * xs = dade_ext_slice(r.g.ctx, x3, 1, 0, 2, true);
        // Axis 2 of the kernel counts output channels, so this takes the first four filters, and
        // the bias below is cut to the same four. A bias of another length would trip the helper's
        // assertion.
        dade_tensor * ws = dade_ext_slice(r.g.ctx, w3, 2, 0, 4, true);
        dade_tensor * bs = dade_ext_slice(r.g.ctx, b1, 0, 0, 4, true);
        r.expect("y1", dade_ext_conv_1d(r.g.ctx, xs, ws, bs, 1, 0, 1, 1, f32_im2col), tol);
        r.compute(cpu);
    }
}

TEST(GraphHelpers, Conv2dPatchDirectAndCircular) {
    Ref        ref("conv2d");
    CpuBackend cpu;
    // One run per path, wrap-around choice and scale. Cases sharing an output name must agree with
    // the same reference, so neither the path nor the scale may alter the result.
    struct Case {
        const char * out;
        bool         direct, cx, cy;
        float        scale;
    };
    const Case cases[] = {
        { "y_zero", false, false, false, 1.0f }, { "y_zero", true, false, false, 1.0f },
        { "y_zero", false, false, false, 0.5f }, { "y_circ_x", false, true, false, 1.0f },
        { "y_circ_y", true, false, true, 1.0f }, { "y_circ_xy", false, true, true, 1.0f },
        { "y_circ_xy", true, true, true, 2.0f },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.direct ? " direct" : " patch") + " scale " + std::to_string(c.scale));
        GraphRun           r(ref);
        dade_tensor * x = r.in("x");
        dade_tensor * w = r.in("w");
        dade_tensor * b = dade_reshape_1d(r.g.ctx, r.in("b"), 5);
        // The numbers are strides 2 and 1, paddings 1 and 1, dilations 1 and 2. Different values
        // for the two axes let a swap of x and y show up.
        dade_tensor * y = dade_ext_conv_2d(r.g.ctx, x, w, b, 2, 1, 1, 1, 1, 2, c.direct, c.cx, c.cy, c.scale);
        r.expect(c.out, y, c.direct ? kTol : kTolF16);
        // The direct path is one CONV_2D node; the patch path goes through a patch matrix and a
        // product and has none.
        EXPECT_EQ(count_ops(r.g.gf, DADE_OP_CONV_2D), c.direct ? 1 : 0);
        r.compute(cpu);
    }
    // a 1x1 kernel stored as a matrix
    GraphRun           r(ref);
    dade_tensor * x = r.in("x");
    // The kernel arrives with two dimensions, so the helper has to restore the two spatial extents
    // of 1 itself before convolving.
    dade_tensor * w = r.in_2d("w1");
    dade_tensor * b = dade_reshape_1d(r.g.ctx, r.in("b"), 5);
    r.expect("y_1x1", dade_ext_conv_2d(r.g.ctx, x, w, b, 1, 1, 0, 0, 1, 1, false, false, false, 1.0f), kTolF16);
    r.compute(cpu);
}

// Circular x with padding 1: one pad step, circular in x then zeros in y,
// and the convolution itself unpadded.
TEST(GraphHelpers, Conv2dCircularPadsFirst) {
    Graph         g;
    dade_tensor * x = g.input("x", 9, 7, 4, 2);
    dade_tensor * w = g.input("w", 3, 3, 4, 5);
    dade_tensor * y = dade_ext_conv_2d(g.ctx, x, w, nullptr, 1, 1, 1, 1, 1, 1, true, true, false, 1.0f);
    g.expand(y);
    // Two separate nodes, because one axis wraps while the other is filled with zeros.
    ASSERT_EQ(count_ops(g.gf, DADE_OP_PAD), 2);
    ASSERT_EQ(y->op, DADE_OP_CONV_2D);
    const dade_tensor * padded = y->src[1];
    // 9 + 1 + 1 = 11 across and 7 + 1 + 1 = 9 down. The 3x3 kernel takes two off again, giving
    // back 9 and 7; padding a second time inside the convolution would give 11 and 9.
    EXPECT_EQ(padded->ne[0], 11);
    EXPECT_EQ(padded->ne[1], 9);
    EXPECT_EQ(y->ne[0], 9);  // the padding was taken out of the convolution
    EXPECT_EQ(y->ne[1], 7);
}

TEST(GraphHelpers, Conv3dChunkedInTime) {
    Ref ref("conv3d");
    // Expected outcome for one choice of backend, patch matrix type and path. The mtl flag decides
    // both what the helper may query while building and where the graph runs.
    struct Case {
        const char * what;
        bool         mtl, weight_type, direct;
        int          concats;  // chunks - 1
        double       tol;
    };
    const Case cases[] = {
        { "patch matrix, no backend", false, false, false, 0, kTolF16 },
        { "patch matrix in the weight's type", false, true, false, 0, kTol },
        { "direct", false, false, true, 0, kTol },
        { "declined patch matrix, chunked in time", true, false, false, 1, kTolF16 },
        { "declined, chunked, weight's type", true, true, false, 1, kTol },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        Mtl0 mtl;
        // one output frame's F16 patch matrix: 2·1·5·6·27·3 = 4860 bytes;
        // 3 frames fit, the 6 output frames do not
        mtl.cfg().denied_ops = { "IM2COL_3D" };
        // In the weight's type an element takes 4 bytes instead of 2, so a frame needs 9720 bytes.
        // Either way the limit holds exactly three frames, and six output frames become two chunks
        // joined by one CONCAT.
        mtl.cfg().max_size   = c.weight_type ? 3 * 9720 : 3 * 4860;
        CpuBackend     cpu;
        // With a null backend the helper has nothing to query, so the patch matrix is built whole
        // and no CONCAT appears, whatever the mock device is set to refuse.
        dade_backend_t backend = c.mtl ? mtl.backend : nullptr;
        GraphRun            r(ref);
        dade_tensor *  x = r.in("x");
        dade_tensor *  w = r.in("w");
        dade_tensor *  b = dade_reshape_1d(r.g.ctx, r.in("b"), 2);
        dade_tensor *  y = dade_ext_conv_3d(r.g.ctx, backend, x, w, b, 3, 1, 1, 1, 1, 1, 0, 1, 1, 1, c.weight_type,
                                            c.direct, 1.0f);
        r.expect("y", y, c.tol);
        EXPECT_EQ(count_ops(r.g.gf, DADE_OP_CONCAT), c.concats);
        // The size limit is there to steer the helper while it builds the graph. It is lifted
        // before compute() allocates the tensors on the same device.
        mtl.cfg().max_size = SIZE_MAX;
        r.compute(c.mtl ? mtl.backend : cpu.backend);
    }
}

// -- normalisations --

TEST(GraphHelpers, LayerRmsAndGroupNorms) {
    Ref           ref("norms");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * x  = r.in("x");
    dade_tensor * w  = dade_reshape_1d(r.g.ctx, r.in("w"), 16);
    dade_tensor * b  = dade_reshape_1d(r.g.ctx, r.in("b"), 16);
    // Weight and bias are applied only as a pair. The plain variants below pass one of the two and
    // must match a reference without either.
    r.expect("layer", dade_ext_layer_norm(r.g.ctx, x, w, b, 1e-5f), kTol);
    r.expect("layer_plain", dade_ext_layer_norm(r.g.ctx, x, nullptr, b, 1e-5f), kTol);  // bias alone ignored
    r.expect("rms", dade_rms_norm(r.g.ctx, x, 1e-5f), kTol);
    dade_tensor * xg = r.in("xg");
    dade_tensor * gw = dade_reshape_1d(r.g.ctx, r.in("gw"), 8);
    dade_tensor * gb = dade_reshape_1d(r.g.ctx, r.in("gb"), 8);
    // Eight channels in four groups, so each mean and variance is taken over two channels.
    r.expect("group", dade_ext_group_norm(r.g.ctx, xg, gw, gb, 4, 1e-5f), kTol);
    r.expect("group_plain", dade_ext_group_norm(r.g.ctx, xg, gw, nullptr, 4, 1e-5f), kTol);  // weight alone ignored
    r.expect("group32", dade_ext_group_norm_32(r.g.ctx, r.in("x32")), kTol);
    r.compute(cpu);
}

// -- padding --

TEST(GraphHelpers, PaddingAndThePadRollFallback) {
    Ref ref("pad");
    // rolls is the number of ROLL nodes expected, which tells whether zero padding was done
    // directly or through the fallback.
    struct Case {
        const char * out;
        bool         cx, cy, declining;
        int          rolls;
    };
    // Padding at the end and then rolling by the leading amount equals padding on both sides: one
    // before and two after on axis 0 is three zeros at the end, rolled by 1. A single circular
    // axis still leaves zero padding on the others, hence the roll for circ_x; with both circular
    // none is expected.
    const Case cases[] = {
        { "zero", false, false, false, 0 },  { "zero", false, false, true, 1 },
        { "circ_x", true, false, false, 0 }, { "circ_x", true, false, true, 1 },
        { "circ_y", false, true, false, 0 }, { "circ_xy", true, true, true, 0 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.declining ? " on a backend without PAD" : ""));
        Mtl0 mtl;
        if (c.declining) {
            mtl.cfg().denied_ops = { "PAD" };
        }
        GraphRun           r(ref);
        dade_tensor * x = r.in("x");
        // The amounts are pairs of leading and trailing padding per axis: 1 and 2, 2 and 0, 0 and
        // 1, 1 and 0. They are uneven on purpose, so that swapped sides give a different result.
        dade_tensor * y = dade_ext_pad_ext(r.g.ctx, mtl.backend, x, 1, 2, 2, 0, 0, 1, 1, 0, c.cx, c.cy);
        r.expect(c.out, y, kTol);
        EXPECT_EQ(count_ops(r.g.gf, DADE_OP_ROLL), c.rolls);
        // Run on the same mock backend that the helper queried, so the fallback graph is tested
        // for its values as well as its shape.
        r.compute(mtl.backend);
    }
    CpuBackend cpu;
    GraphRun        r(ref);
    r.expect("end_only", dade_ext_pad(r.g.ctx, r.in("x"), 2, 1, 0, 0, false, false), kTol);
    dade_tensor * same = dade_ext_pad(r.g.ctx, r.in("x"), 0, 0, 0, 0, true, false);
    EXPECT_EQ(same->op, DADE_OP_NONE);  // nothing to pad: x itself
    r.compute(cpu);
}

// -- attention --

TEST(GraphHelpers, AttentionRegularFlashAndChunked) {
    Ref        ref("attention");
    CpuBackend cpu;
    // One call of the attention helper. used_flash is the path expected, which can differ from
    // flash, the path asked for; chunk is a limit in bytes for the scores, with 0 for none.
    struct Case {
        const char * out;
        const char * mask;  // "" for none
        bool         flash;
        float        kv_scale;
        uint64_t     chunk;
        bool         used_flash;
        double       tol;
    };
    // A row of scores takes 29 keys · 4 heads · 2 entries · 4 bytes = 928 bytes, so 8192 bytes
    // hold 8 of the 37 query rows and 4096 bytes hold 4. Blocked and unblocked runs share a
    // reference, since splitting the queries must not alter the result.
    const Case cases[] = {
        { "plain", "", false, 1.0f, 0, false, kTol },
        { "masked", "mask", false, 0.5f, 0, false, kTol },  // kv scale plays no part here
        { "row_masked", "row_mask", false, 1.0f, 0, false, kTol },
        { "batch_masked", "batch_mask", true, 1.0f, 0, false, kTol },  // a mask per entry: regular
        { "masked", "mask", false, 1.0f, 8192, false, kTol },        // blocks of query rows
        { "row_masked", "row_mask", false, 1.0f, 4096, false, kTol },
        { "batch_masked", "batch_mask", false, 1.0f, 8192, false, kTol },
        { "flash_masked", "mask", true, 1.0f, 0, true, kTolF16 },
        { "flash_masked", "mask", true, 0.5f, 0, true, kTolF16 },
        { "plain", "", true, 1.0f, 0, true, kTolF16 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.out) + (c.flash ? " flash" : "") + " chunk " + std::to_string(c.chunk));
        GraphRun           r(ref);
        dade_tensor * q    = r.in("q");
        dade_tensor * k    = r.in("k");
        dade_tensor * v    = r.in("v");
        dade_tensor * mask = *c.mask ? r.in(c.mask) : nullptr;
        q                  = dade_reshape_3d(r.g.ctx, q, q->ne[0], q->ne[1], q->ne[2]);
        k                  = dade_reshape_3d(r.g.ctx, k, k->ne[0], k->ne[1], k->ne[2]);
        v                  = dade_reshape_3d(r.g.ctx, v, v->ne[0], v->ne[1], v->ne[2]);
        // Starts as the opposite of the expected answer, so the check below fails if the helper
        // leaves the flag untouched.
        bool used          = !c.used_flash;
        r.expect(c.out, dade_ext_attention_ext(r.g.ctx, cpu, q, k, v, 4, mask, false, c.flash, c.kv_scale, false,
                                               &used, c.chunk),
                 c.tol);
        EXPECT_EQ(used, c.used_flash);
        if (c.chunk != 0) {
            // Each block of query rows has its own softmax, so more than one node shows that the
            // limit really split the work.
            EXPECT_GT(count_ops(r.g.gf, DADE_OP_SOFT_MAX), 1);
        }
        r.compute(cpu);
    }
}

// 64 KiB blocks: rows of 100 keys · 4 heads · 2 entries · 4 bytes = 3200
// bytes, 20 rows per block, 5 blocks.
TEST(GraphHelpers, AttentionIn64KiBBlocks) {
    Ref           ref("attention");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * q    = r.in("cq");
    dade_tensor * k    = r.in("ck");
    dade_tensor * v    = r.in("cv");
    dade_tensor * mask = r.in("cmask");
    q                  = dade_reshape_3d(r.g.ctx, q, q->ne[0], q->ne[1], q->ne[2]);
    k                  = dade_reshape_3d(r.g.ctx, k, k->ne[0], k->ne[1], k->ne[2]);
    v                  = dade_reshape_3d(r.g.ctx, v, v->ne[0], v->ne[1], v->ne[2]);
    r.expect("chunked", dade_ext_attention_ext(r.g.ctx, cpu, q, k, v, 4, mask, false, false, 1.0f, false, nullptr,
                                               64 * 1024),
             kTol);
    // The 100 query rows divide evenly into 5 blocks of 20, so there is no shorter last block and
    // the loop can demand 20 rows of each.
    ASSERT_EQ(count_ops(r.g.gf, DADE_OP_SOFT_MAX), 5);
    for (int i = 0; i < r.g.gf->n_nodes; ++i) {
        if (r.g.gf->nodes[i]->op == DADE_OP_SOFT_MAX) {
            EXPECT_EQ(r.g.gf->nodes[i]->ne[1], 20);
        }
    }
    r.compute(cpu);
}

TEST(GraphHelpers, AttentionPathChoice) {
    // Checks the choice of path from the graph alone. Nothing is computed, so large shapes cost
    // little.
    struct Case {
        const char * what;
        int64_t      L, n_head, N;
        uint64_t     chunk;
        bool         flash, decline, batch_mask;
        int          blocks;  // SOFT_MAX nodes; 0 with the flash node
        int64_t      rows;    // rows of each block
    };
    // In the first case a row of scores takes 4096 keys · 16 heads · 4 bytes = 256 KiB, so 512 MiB
    // hold 2048 rows and the 4096 queries need two blocks. In the second a row is 64 KiB and all
    // 1024 rows come to 64 MiB, well within the limit.
    const Case cases[] = {
        { "the 512 MiB example", 4096, 16, 1, 512ull << 20, false, false, false, 2, 2048 },
        { "within the limit", 1024, 16, 1, 512ull << 20, false, false, false, 1, 1024 },
        { "no limit", 4096, 2, 1, 0, false, false, false, 1, 4096 },
        { "flash", 256, 4, 2, 0, true, false, false, 0, 0 },
        { "flash declined", 256, 4, 2, 0, true, true, false, 1, 256 },
        { "flash, a mask per entry", 256, 4, 2, 0, true, false, true, 1, 256 },
    };
    for (const Case & c : cases) {
        Mtl0 mtl;
        if (c.decline) {
            // Refusing the operator makes the helper fall back to the regular path although flash
            // was requested; the used flag must then report false.
            mtl.cfg().denied_ops = { "FLASH_ATTN_EXT" };
        }
        Graph         g(64);
        const int64_t D = 64;
        dade_tensor * q = dade_new_tensor_3d(g.ctx, DADE_TYPE_F32, c.n_head * D, c.L, c.N);
        dade_tensor * k = dade_new_tensor_3d(g.ctx, DADE_TYPE_F32, c.n_head * D, c.L, c.N);
        dade_tensor * v = dade_new_tensor_3d(g.ctx, DADE_TYPE_F32, c.n_head * D, c.L, c.N);
        // The last extent gives every batch entry its own mask. Flash attention is not chosen for
        // such a mask, even on a backend that accepts the operator.
        dade_tensor * m = c.batch_mask ? dade_new_tensor_4d(g.ctx, DADE_TYPE_F32, c.L, c.L, 1, c.N) : nullptr;
        bool          used = false;
        dade_tensor * out  = dade_ext_attention_ext(g.ctx, mtl.backend, q, k, v, c.n_head, m, false, c.flash, 1.0f,
                                                    false, &used, c.chunk);
        g.expand(out);
        EXPECT_EQ(out->ne[0], c.n_head * D) << c.what;
        EXPECT_EQ(out->ne[1], c.L) << c.what;
        EXPECT_EQ(out->ne[2], c.N) << c.what;
        EXPECT_EQ(used, c.blocks == 0) << c.what;
        EXPECT_EQ(count_ops(g.gf, DADE_OP_FLASH_ATTN_EXT), c.blocks == 0 ? 1 : 0) << c.what;
        EXPECT_EQ(count_ops(g.gf, DADE_OP_SOFT_MAX), c.blocks) << c.what;
        for (int i = 0; i < g.gf->n_nodes; ++i) {
            if (g.gf->nodes[i]->op == DADE_OP_SOFT_MAX) {
                EXPECT_EQ(g.gf->nodes[i]->ne[1], c.rows) << c.what;
            }
        }
    }
}

// Over 600 keys the regular path forms its value product as a sum of outer
// products (below 512 keys as a product of rows): 4 query heads on 2
// key/value heads, 2 batch entries, with and without a mask, against a
// plain loop in double precision; query blocks change no bit.
TEST(GraphHelpers, AttentionOverManyKeysAgainstAPlainLoop) {
    constexpr int64_t D = 16, H = 4, KV = 2, Lq = 23, Lk = 600, N = 2;
    for (bool masked : { false, true }) {
        SCOPED_TRACE(masked ? "masked" : "plain");
        // The context allocates tensor data itself, so the inputs can be written right after
        // creation and the graph run without a backend buffer.
        dade_init_params p   = { size_t(64) << 20, nullptr, false };
        dade_context *   ctx = dade_init(p);
        dade_tensor *    q   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, H * D, Lq, N);
        dade_tensor *    k   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, KV * D, Lk, N);
        dade_tensor *    v   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, KV * D, Lk, N);
        dade_tensor *    m   = masked ? dade_new_tensor_2d(ctx, DADE_TYPE_F32, Lk, Lq) : nullptr;
        // Flat access to F32 data in memory order; the callers work out the index from the
        // extents.
        auto             at  = [](dade_tensor * t, int64_t i) -> float & { return static_cast<float *>(t->data)[i]; };
        for (int64_t i = 0; i < dade_nelements(q); ++i) {
            at(q, i) = std::sin(0.37f * float(i));
        }
        for (int64_t i = 0; i < dade_nelements(k); ++i) {
            at(k, i) = std::cos(0.11f * float(i));
            at(v, i) = std::sin(0.05f * float(i) + 1.0f);
        }
        for (int64_t i = 0; masked && i < Lk * Lq; ++i) {
            // An index is blocked when it is a multiple of 5. A row has 600 entries, also a
            // multiple of 5, so each query loses the same 120 keys and keeps 480; no row is fully
            // masked, which would leave a softmax sum of zero.
            at(m, i) = (i * 7) % 5 == 0 ? -INFINITY : 0.25f * std::sin(float(i));
        }
        dade_tensor * whole  = dade_ext_attention_ext(ctx, nullptr, q, k, v, H, m, false, false, 1.0f, false, nullptr, 0);
        // The limit is five rows of scores, 600·4·2·4·5 = 96000 bytes, so the 23 queries split
        // into blocks of 5, 5, 5, 5 and 3. The short last block is part of what is tested.
        dade_tensor * blocks = dade_ext_attention_ext(ctx, nullptr, q, k, v, H, m, false, false, 1.0f, false, nullptr,
                                                      uint64_t(Lk * H * N * 4 * 5));
        dade_cgraph * gf     = dade_new_graph(ctx);
        dade_build_forward_expand(gf, whole);
        dade_build_forward_expand(gf, blocks);
        EXPECT_EQ(count_ops(gf, DADE_OP_MUL_MAT), 6);  // the scores of the whole and of its 5 blocks
        // One outer-product node per block plus one for the whole run, so the values do not go
        // through MUL_MAT, whose six nodes are all scores.
        EXPECT_EQ(count_ops(gf, DADE_OP_OUT_PROD), 6);
        ASSERT_EQ(dade_graph_compute_with_ctx(ctx, gf, 3), DADE_STATUS_SUCCESS);
        // Compared byte for byte: splitting the queries may change how much is computed at once,
        // but not the arithmetic of any row.
        EXPECT_EQ(std::memcmp(whole->data, blocks->data, dade_nbytes(whole)), 0);
        double worst = 0.0;
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t h = 0; h < H; ++h) {
                // Each key/value head serves H / KV = 2 query heads: heads 0 and 1 read group 0,
                // heads 2 and 3 read group 1.
                const int64_t g = h / (H / KV);
                for (int64_t i = 0; i < Lq; ++i) {
                    std::vector<double> w(static_cast<size_t>(Lk));
                    double              top = -INFINITY, sum = 0.0;
                    for (int64_t j = 0; j < Lk; ++j) {
                        double dot = 0.0;
                        for (int64_t d = 0; d < D; ++d) {
                            // The heads of one token lie side by side, so the index is token, then
                            // head, then component. For n = 1, i = 0, h = 2, d = 3 the query
                            // element is 23·64 + 2·16 + 3 = 1507.
                            dot += double(at(q, (n * Lq + i) * H * D + h * D + d)) *
                                   double(at(k, (n * Lk + j) * KV * D + g * D + d));
                        }
                        w[size_t(j)] = dot / std::sqrt(double(D)) + (masked ? double(at(m, i * Lk + j)) : 0.0);
                        top          = std::max(top, w[size_t(j)]);
                    }
                    for (double & x : w) {
                        // Subtracting the largest score keeps the exponential at 1 or below, and
                        // the factor cancels when dividing by the sum. A blocked key has a score
                        // of minus infinity and gets weight 0.
                        x = std::exp(x - top);
                        sum += x;
                    }
                    for (int64_t d = 0; d < D; ++d) {
                        double o = 0.0;
                        for (int64_t j = 0; j < Lk; ++j) {
                            o += w[size_t(j)] / sum * double(at(v, (n * Lk + j) * KV * D + g * D + d));
                        }
                        const float got = at(whole, (n * Lq + i) * H * D + h * D + d);
                        worst           = std::max(worst, std::fabs(double(got) - o));
                    }
                }
            }
        }
        EXPECT_LT(worst, 2e-6);
        // The tensors and their data live in this context, so it is freed after the last element
        // has been read.
        dade_free(ctx);
    }
}

TEST(GraphHelpers, AttentionSkipReshape) {
    Ref           ref("attention");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * q = r.in("q");  // [4·16, 37, 2]
    dade_tensor * k = r.in("k");  // [2·16, 29, 2]
    dade_tensor * v = r.in("v");
    dade_context * ctx = r.g.ctx;
    // the layouts the helper would make itself
    dade_tensor * qs = dade_reshape_3d(ctx, dade_cont(ctx, dade_permute(ctx, dade_reshape_4d(ctx, q, 16, 4, 37, 2), 0, 2, 1, 3)), 16, 37, 8);
    // Heads are folded into the batch axis: 2 key heads · 2 entries = 4 matrices here, against 4 ·
    // 2 = 8 for the queries. The copy after the permutation makes the data dense, so the heads can
    // be merged by a reshape.
    dade_tensor * ks = dade_reshape_3d(ctx, dade_cont(ctx, dade_permute(ctx, dade_reshape_4d(ctx, k, 16, 2, 29, 2), 0, 2, 1, 3)), 16, 29, 4);
    // The values keep head and token axes in their original order, unlike q and k, so this layout
    // must not be permuted in advance.
    dade_tensor * vs = dade_reshape_4d(ctx, v, 16, 2, 29, 2);
    // The true after the mask tells the helper that the inputs are already split into heads. The
    // result must match the same reference as the ordinary call.
    r.expect("plain", dade_ext_attention_ext(ctx, cpu, qs, ks, vs, 4, nullptr, true, false, 1.0f, false, nullptr, 0),
             kTol);
    r.compute(cpu);
}

// -- constants, casts, products, embeddings --

TEST(GraphHelpers, ConstantsAndCast) {
    CpuBackend cpu;
    GraphRun        r;
    // Comes before the constant helpers, which need the named scalars while the graph is being
    // built.
    r.build_ins();
    dade_tensor * f  = dade_cont(r.g.ctx, dade_ext_full(r.g.ctx, 2.5f, 3, 2, 1, 1));
    dade_tensor * z  = dade_cont(r.g.ctx, dade_ext_zeros_like(r.g.ctx, f));
    dade_tensor * o  = dade_cont(r.g.ctx, dade_ext_ones(r.g.ctx, 2, 2, 2, 1));
    dade_tensor * h  = dade_new_tensor_2d(r.g.ctx, DADE_TYPE_F16, 4, 3);
    dade_tensor * c  = dade_ext_cast_f32(r.g.ctx, cpu, h);
    for (dade_tensor * t : { f, z, o, c }) {
        r.g.expand(t);
    }
    EXPECT_EQ(c->type, DADE_TYPE_F32);
    EXPECT_TRUE(dade_are_same_shape(c, h));
    // This first run is needed for its allocation: h has no memory until then. No check was
    // registered, so nothing is compared, and the graph runs again once h is filled.
    r.compute(cpu);
    std::vector<dade_fp16_t> hv(12);
    for (int i = 0; i < 12; ++i) {
        // Multiples of 0.5 from -2 to 3.5 are exact in half precision, so the cast can be compared
        // for equality below.
        hv[i] = dade_fp32_to_fp16(0.5f * float(i) - 2.0f);
    }
    dade_backend_tensor_set(h, hv.data(), 0, 24);
    ASSERT_EQ(dade_backend_graph_compute(cpu, r.g.gf), DADE_STATUS_SUCCESS);
    // Reads a whole F32 tensor back as flat floats; the constants were made dense with dade_cont
    // above so that this works for them too.
    auto values = [](dade_tensor * t) {
        std::vector<float> v(size_t(dade_nelements(t)));
        dade_backend_tensor_get(t, v.data(), 0, v.size() * 4);
        return v;
    };
    EXPECT_EQ(values(f), std::vector<float>(6, 2.5f));
    EXPECT_EQ(values(z), std::vector<float>(6, 0.0f));
    EXPECT_EQ(values(o), std::vector<float>(8, 1.0f));
    const std::vector<float> cv = values(c);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(cv[i], 0.5f * float(i) - 2.0f) << i;
    }
}

TEST(GraphHelpers, KroneckerAndNModeProducts) {
    Ref        kron("kronecker");
    CpuBackend cpu;
    {
        GraphRun r(kron);
        r.expect("kron", dade_ext_kronecker(r.g.ctx, r.in("a"), r.in("b")), kTol);
        r.compute(cpu);
    }
    Ref nmode("nmode");
    GraphRun r(nmode);
    dade_tensor * a = r.in("a");
    // One product per axis of the same tensor, each with its own matrix, so a mistake in the axis
    // handling for one mode is not hidden by the others.
    for (int mode = 0; mode < 4; ++mode) {
        dade_tensor * b = r.in_2d("b" + std::to_string(mode));
        r.expect("y" + std::to_string(mode), dade_ext_mul_n_mode(r.g.ctx, a, b, mode), kTol);
    }
    r.compute(cpu);
}

TEST(GraphHelpers, TimestepEmbedding) {
    Ref           ref("timestep");
    CpuBackend    cpu;
    GraphRun           r(ref);
    dade_tensor * t = dade_reshape_1d(r.g.ctx, r.in("t"), 5);
    r.expect("emb", dade_ext_timestep_embedding(r.g.ctx, t, 8, 10000, 1000.0f), kTol);
    r.compute(cpu);
}

// -- edge cases and assertion texts --

TEST(GraphHelperEdges, SliceAndChunkViews) {
    Graph         g;
    dade_tensor * x = g.input("x", 5, 1, 10, 2);
    EXPECT_EQ(dade_ext_slice(g.ctx, x, 1, 3, 5, true), x);  // extent 1: x itself
    // On an extent of 5, -2 becomes 3 and the exclusive end -1 becomes 4, which leaves the single
    // index 3.
    dade_tensor * s = dade_ext_slice(g.ctx, x, 0, -2, -1, false);
    EXPECT_EQ(s->ne[0], 1);
    EXPECT_EQ(s->view_offs, 3 * x->nb[0]);  // index 3
    const auto halves = dade_ext_chunk(g.ctx, x, 2, 2, false);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[0]->view_offs, 0u);
    // Ten entries split into two halves of five, so the second view starts five strides in. Both
    // halves are views into x, not copies.
    EXPECT_EQ(halves[1]->view_offs, 5 * x->nb[2]);
    EXPECT_EQ(halves[1]->ne[2], 5);
}

TEST(GraphHelperEdges, TorchPermuteAxes) {
    Graph         g;
    // Four different extents, so that any mix-up of axes changes the resulting shape.
    dade_tensor * x = g.input("x", 2, 3, 4, 5);
    struct Case {
        int     axes[4];
        int64_t ne[4];
    };
    const Case cases[] = {
        { { 0, 2, 1, 3 }, { 2, 4, 3, 5 } },  // what dade_permute(0, 2, 1, 3) gives
        { { 2, 0, 1, 3 }, { 4, 2, 3, 5 } },  // dade_permute(1, 2, 0, 3)
        { { 3, 2, 1, 0 }, { 5, 4, 3, 2 } },
    };
    for (const Case & c : cases) {
        dade_tensor * p = dade_ext_torch_permute(g.ctx, x, c.axes[0], c.axes[1], c.axes[2], c.axes[3]);
        for (int d = 0; d < 4; ++d) {
            EXPECT_EQ(p->ne[d], c.ne[d]);
            // The strides must move together with the extents: the result is a view of the same
            // data, and matching extents alone would not prove that it reads the right elements.
            EXPECT_EQ(p->nb[d], x->nb[c.axes[d]]);
        }
    }
    // The two conventions are inverses. Here the arguments say where each result axis comes from;
    // dade_permute takes where each source axis goes. With 2, 0, 1, 3, source axis 0 lands at 1,
    // axis 1 at 2 and axis 2 at 0, hence 1, 2, 0, 3.
    dade_tensor * a = dade_ext_torch_permute(g.ctx, x, 2, 0, 1, 3);
    dade_tensor * b = dade_permute(g.ctx, x, 1, 2, 0, 3);
    for (int d = 0; d < 4; ++d) {
        EXPECT_EQ(a->ne[d], b->ne[d]);
        EXPECT_EQ(a->nb[d], b->nb[d]);
    }
}

TEST(GraphHelperEdgesDeathTest, AssertionTexts) {
    Graph         g;
    dade_tensor * x  = g.input("x", 5, 10, 4, 1);
    dade_tensor * w  = g.input("w", 3, 2, 6, 1);
    dade_tensor * wb = g.input("wb", 3, 3, 10, 1);  // 5 groups of 2 channels want [3, 2, 10]
    dade_tensor * wg = g.input("wg", 3, 2, 10, 1);
    dade_tensor * x2 = g.input("x2", 5, 10, 4, 2);
    dade_tensor * b7 = g.input("b7", 7);
    using test_util::assert_re;
    // Here -1 becomes 4 while the end 0 stays 0, so the range is empty. EXPECT_DEATH runs the
    // statement in a child process, so the graph can be used again by the next line.
    EXPECT_DEATH(dade_ext_slice(g.ctx, x, 0, -1, 0, false), assert_re("end > start"));
    EXPECT_DEATH(dade_ext_slice(g.ctx, x, 0, 5, 7, false), assert_re("start >= 0 && start < x->ne[dim]"));
    EXPECT_DEATH(dade_ext_slice(g.ctx, x, 0, 1, 7, false), assert_re("end > start && end <= x->ne[dim]"));
    EXPECT_DEATH(dade_ext_slice(g.ctx, x, 4, 0, 1, false), assert_re("dim >= 0 && dim < 4"));
    // Axis 1 has ten entries, which three chunks cannot share evenly.
    EXPECT_DEATH(dade_ext_chunk(g.ctx, x, 3, 1, false), assert_re("x->ne[dim] % num == 0"));
    EXPECT_DEATH(dade_ext_chunk(g.ctx, x, 2, -1, false), assert_re("dim >= 0 && dim < 4"));
    // Axis 0 is named twice and axis 3 not at all, so the search for axis 3 finds nothing.
    EXPECT_DEATH(dade_ext_torch_permute(g.ctx, x, 0, 0, 1, 2),
                 assert_re("found && \"Invalid permute input: must be a permutation of 0-3\""));
    EXPECT_DEATH(dade_ext_conv_1d(g.ctx, x, w, nullptr, 0, 0, 1, 1, false),
                 assert_re("s0 > 0 && p0 >= 0 && d0 > 0 && groups > 0"));
    EXPECT_DEATH(dade_ext_conv_1d(g.ctx, x2, w, nullptr, 1, 0, 1, 5, false),
                 assert_re("x->type == DADE_TYPE_F32 && x->ne[3] == 1 && w->ne[3] == 1"));
    // Ten input channels do not divide by 3. The six filters of w do, so it is the input half of
    // the condition that fails.
    EXPECT_DEATH(dade_ext_conv_1d(g.ctx, x, w, nullptr, 1, 0, 1, 3, false),
                 assert_re("x->ne[1] % groups == 0 && w->ne[2] % groups == 0"));
    EXPECT_DEATH(dade_ext_conv_1d(g.ctx, x, wb, nullptr, 1, 0, 1, 5, false), assert_re("w->ne[1] == x->ne[1] / groups"));
    // The kernel wg passes the channel checks with 10 / 5 = 2, so the call gets as far as the
    // bias, whose 7 entries do not match the 10 outputs.
    EXPECT_DEATH(dade_ext_conv_1d(g.ctx, x, wg, b7, 1, 0, 1, 5, false),
                 assert_re("b == nullptr || (b->type == DADE_TYPE_F32 && dade_is_vector(b) && b->ne[0] == w->ne[2])"));
    std::vector<dade_tensor *> empty;
    EXPECT_DEATH(dade_ext_vec_concat(g.ctx, empty, 0), assert_re("!list.empty()"));
    // This graph has no build-in scalars, since no build_ins() ran for it. The expected text is a
    // message rather than an asserted expression, so it is matched directly and not through
    // assert_re.
    EXPECT_DEATH(dade_ext_ones(g.ctx, 2, 2, 1, 1), "build-in tensor is missing");
}

} // namespace test_graph_helpers
