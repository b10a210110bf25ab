// Calc-time LoRA: the adapter's layer outputs against plain loops over the
// merged weight (W + s·m·ΔW computed here from the factors), the LoKr
// product against an explicit Kronecker product, and the shape skips. The
// factors of convolutions are used in F16, so their values (and the
// activations between the factor convolutions) are small dyadic numbers
// that F16 holds exactly; the comparison tolerance stays at 1e-5 of the
// output scale.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "graph_test_util.h"
#include "model/adapter/lora.h"
#include "model/adapter/lora_rows.h"

#include "dade-cpu.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace test_lora_runtime {

using dv_test::LogCapture;
using graph_test::CpuBackend;
using graph_test::Graph;
using Params = WeightAdapter::ForwardParams;

// Values step · {-2, -1, 0, 1, 2} in a seeded order.
std::vector<float> pattern(size_t n, int seed, float step) {
    std::vector<float> v(n);
    uint32_t           s = 2654435761u * uint32_t(seed + 1);
    for (size_t i = 0; i < n; ++i) {
        s    = s * 1664525u + 1013904223u;
        v[i] = step * float(int((s >> 16) % 5) - 2);
    }
    return v;
}

// Tensors with host values, one graph, one CPU run.
struct Calc {
    CpuBackend            cpu;
    Graph                 g{ 4096 };
    dade_backend_buffer * buf = nullptr;
    std::vector<std::pair<dade_tensor *, std::vector<float>>> inputs;

    ~Calc() {
        if (buf != nullptr) {
            dade_backend_buffer_free(buf);
        }
    }
    dade_tensor * in(std::vector<int64_t> ne, std::vector<float> v, dade_type type = DADE_TYPE_F32) {
        ne.resize(4, 1);
        dade_tensor * t = dade_new_tensor_4d(g.ctx, type, ne[0], ne[1], ne[2], ne[3]);
        // a tensor of fewer dimensions keeps them (n_dims decides ranks)
        EXPECT_EQ(size_t(dade_nelements(t)), v.size());
        inputs.push_back({ t, std::move(v) });
        return t;
    }
    dade_tensor * in2(int64_t a, int64_t b, std::vector<float> v) {
        dade_tensor * t = dade_new_tensor_2d(g.ctx, DADE_TYPE_F32, a, b);
        inputs.push_back({ t, std::move(v) });
        return t;
    }
    std::vector<float> run(dade_tensor * out) {
        out = dade_cont(g.ctx, out);
        g.expand(out);
        buf = dade_backend_alloc_ctx_tensors(g.ctx, cpu);
        EXPECT_NE(buf, nullptr);
        for (auto & [t, v] : inputs) {
            if (t->type == DADE_TYPE_F16) {
                std::vector<dade_fp16_t> h(v.size());
                for (size_t i = 0; i < v.size(); ++i) {
                    h[i] = dade_fp32_to_fp16(v[i]);
                }
                dade_backend_tensor_set(t, h.data(), 0, h.size() * 2);
            } else {
                dade_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            }
        }
        EXPECT_EQ(dade_backend_graph_compute(cpu, g.gf), DADE_STATUS_SUCCESS);
        std::vector<float> r(size_t(dade_nelements(out)));
        dade_backend_tensor_get(out, r.data(), 0, r.size() * 4);
        return r;
    }
};

std::shared_ptr<LoraModel> lora(Calc & r, const char * id) {
    return std::make_shared<LoraModel>(id, r.cpu.backend, r.cpu.backend, nullptr, 0, VERSION_COUNT,
                                       ModelManager::RESIDENCY_PARAMS);
}

// y[b][o] = sum_i W[o][i] x[b][i] + bias[o]
std::vector<float> linear_ref(const std::vector<float> & W, const std::vector<float> & x, const std::vector<float> & b,
                              int64_t in, int64_t out, int64_t B) {
    std::vector<float> y(size_t(out * B));
    for (int64_t n = 0; n < B; ++n) {
        for (int64_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[size_t(o)];
            for (int64_t i = 0; i < in; ++i) {
                s += double(W[size_t(o * in + i)]) * x[size_t(n * in + i)];
            }
            y[size_t(n * out + o)] = float(s);
        }
    }
    return y;
}

// x (Wd, Hd, C), kernel (K, K, C, O), one batch entry.
std::vector<float> conv_ref(const std::vector<float> & k, const std::vector<float> & x, int64_t Wd, int64_t Hd,
                            int64_t C, int64_t O, int64_t K, int s, int p, int64_t & ow, int64_t & oh) {
    ow = (Wd + 2 * p - K) / s + 1;
    oh = (Hd + 2 * p - K) / s + 1;
    std::vector<float> y(size_t(ow * oh * O));
    for (int64_t o = 0; o < O; ++o) {
        for (int64_t yy = 0; yy < oh; ++yy) {
            for (int64_t xx = 0; xx < ow; ++xx) {
                double acc = 0.0;
                for (int64_t c = 0; c < C; ++c) {
                    for (int64_t kh = 0; kh < K; ++kh) {
                        for (int64_t kw = 0; kw < K; ++kw) {
                            const int64_t iy = yy * s - p + kh, ix = xx * s - p + kw;
                            if (iy < 0 || ix < 0 || iy >= Hd || ix >= Wd) {
                                continue;
                            }
                            acc += double(k[size_t(((o * C + c) * K + kh) * K + kw)]) *
                                   x[size_t((c * Hd + iy) * Wd + ix)];
                        }
                    }
                }
                y[size_t((o * oh + yy) * ow + xx)] = float(acc);
            }
        }
    }
    return y;
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want, double rel = 1e-5) {
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (float v : want) {
        scale = std::max(scale, double(std::fabs(v)));
    }
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], rel * (1.0 + scale)) << "element " << i;
    }
}

// A (rows, inner) times B (inner, cols), row-major.
std::vector<float> matmul(const std::vector<float> & a, const std::vector<float> & b, int64_t rows, int64_t inner,
                          int64_t cols) {
    std::vector<float> c(size_t(rows * cols));
    for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < cols; ++j) {
            double s = 0.0;
            for (int64_t k = 0; k < inner; ++k) {
                s += double(a[size_t(i * inner + k)]) * b[size_t(k * cols + j)];
            }
            c[size_t(i * cols + j)] = float(s);
        }
    }
    return c;
}

// kron(W1 (up, uq), W2 (vp, vq)) as a (up·vp, uq·vq) matrix.
std::vector<float> kron(const std::vector<float> & w1, int64_t up, int64_t uq, const std::vector<float> & w2,
                        int64_t vp, int64_t vq) {
    std::vector<float> w(size_t(up * vp * uq * vq));
    for (int64_t a = 0; a < up; ++a)
        for (int64_t b = 0; b < vp; ++b)
            for (int64_t u = 0; u < uq; ++u)
                for (int64_t v = 0; v < vq; ++v)
                    w[size_t((a * vp + b) * uq * vq + u * vq + v)] = w1[size_t(a * uq + u)] * w2[size_t(b * vq + v)];
    return w;
}

int count_nodes(dade_cgraph * gf, dade_op op) {
    int n = 0;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        n += dade_graph_node(gf, i)->op == op ? 1 : 0;
    }
    return n;
}

// the fused LoRA nodes of a graph (its only custom nodes)
int fused_nodes(dade_cgraph * gf) {
    return count_nodes(gf, DADE_OP_CUSTOM);
}

// -- runtime equals merge --

// A linear layer with a low-rank LoRA (alpha 6 at rank 3, multiplier 0.5)
// and then a second LoRA holding a full difference: the difference patches
// the weight and the low-rank effect is added to the output, in list order.
TEST(LoraRuntime, LinearLayerEqualsMergedWeight) {
    struct Case {
        const char * name;
        bool         with_diff;
        bool         diff_first;
        float        multiplier;  // the low-rank file's; its alpha over rank is 2
        dade_type    up_type;     // the factor goes on an F32 up, on down's result otherwise
        double       rel;         // an F16 up's product rounds down's result to F16
    };
    const Case cases[] = { { "low-rank", false, false, 0.5f, DADE_TYPE_F32, 1e-5 },
                           { "diff then low-rank", true, true, 0.5f, DADE_TYPE_F32, 1e-5 },
                           { "low-rank then diff", true, false, 0.5f, DADE_TYPE_F32, 1e-5 },
                           { "low-rank scaled by 0.6", false, false, 0.3f, DADE_TYPE_F32, 1e-5 },
                           { "F16 up scaled by 0.6", false, false, 0.3f, DADE_TYPE_F16, 1e-3 } };
    // the CPU's fused node, and the products other backends take (no backend given)
    for (const bool on_cpu : { true, false })
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.name) + (on_cpu ? ", CPU" : ", no backend"));
        Calc            r;
        const int64_t  in = 12, out = 10, rank = 3, B = 5;
        auto           W = pattern(size_t(in * out), 1, 0.5f), x = pattern(size_t(in * B), 2, 0.25f);
        auto           bias = pattern(size_t(out), 3, 1.0f), up = pattern(size_t(rank * out), 4, 0.5f);
        auto           down = pattern(size_t(in * rank), 5, 0.5f), diff = pattern(size_t(in * out), 6, 0.125f);
        dade_tensor *  tw = r.in({ in, out }, W), *tx = r.in({ in, B }, x), *tb = r.in({ out }, bias);
        auto           low = lora(r, "low");
        low->lora_tensors["lora.m.fc.weight.lora_up"]   = r.in({ rank, out }, up, c.up_type);
        if (c.up_type == DADE_TYPE_F16) {
            for (float & v : up) {
                v = dade_fp16_to_fp32(dade_fp32_to_fp16(v));
            }
        }
        low->lora_tensors["lora.m.fc.weight.lora_down"] = r.in({ in, rank }, down);
        dade_tensor * alpha                             = r.in({ 1 }, { 6.0f });
        low->lora_tensors["lora.m.fc.weight.alpha"]     = alpha;
        low->scalar_values[alpha]                       = 6.0f;
        low->multiplier                                 = c.multiplier;
        auto full                                       = lora(r, "full");
        full->lora_tensors["lora.m.fc.weight.diff"]     = r.in({ in, out }, diff);
        full->multiplier                                = 2.0f;
        std::vector<std::shared_ptr<LoraModel>> list    = { low };
        if (c.with_diff) {
            list.insert(c.diff_first ? list.begin() : list.end(), full);
        }
        MultiLoraAdapter adapter(list);
        EXPECT_EQ(adapter.get_extra_graph_size(), 10240u + 10u * (3u + (c.with_diff ? 1u : 0u)));
        auto got = r.run(adapter.forward_with_lora(r.g.ctx, on_cpu ? r.cpu.backend : nullptr, tx, tw, tb, "m.fc.",
                                                   Params{}));
        EXPECT_EQ(fused_nodes(r.g.gf), on_cpu ? 1 : 0);

        std::vector<float> merged = W;
        const float        s      = 6.0f / 3.0f * c.multiplier;
        for (int64_t o = 0; o < out; ++o) {
            for (int64_t i = 0; i < in; ++i) {
                double d = 0.0;
                for (int64_t k = 0; k < rank; ++k) {
                    d += double(up[size_t(o * rank + k)]) * down[size_t(k * in + i)];
                }
                merged[size_t(o * in + i)] += float(s * d) + (c.with_diff ? 2.0f * diff[size_t(o * in + i)] : 0.0f);
            }
        }
        expect_close(got, linear_ref(merged, x, bias, in, out, B), c.rel);
        EXPECT_EQ(low->applied_lora_names.size(), 3u);
    }
}

// Several files on one linear layer: those with one plain low-rank pair
// each join their downs into one product and their ups into another (the
// layer's own product plus two, whatever their number); a file with a core
// keeps its own chain of products after them. On the CPU the plain pairs
// go into one fused node instead, beside the layer's own product. The
// output is the merged weight W + sum of s_i · m_i · up_i · down_i (and the
// core's chain) on a batched 3-D input.
TEST(LoraRuntime, PlainPairsOfSeveralFilesJoinTheirProducts) {
    struct File {
        int64_t   rank;
        float     alpha;       // over rank: the scale; 0 for none (scale 1)
        float     multiplier;
        dade_type type;        // of down and up
        bool      core;        // a 2 x rank core between down and up
    };
    struct Case {
        const char *      name;
        std::vector<File> files;
        int               products;  // matrix products in the graph without a backend
        int               on_cpu;    // and on the CPU, beside one fused node
        double            rel;
    };
    const std::vector<Case> cases = {
        { "two F32 pairs", { { 3, 6.0f, 0.5f, DADE_TYPE_F32, false }, { 2, 0.0f, -0.8f, DADE_TYPE_F32, false } }, 3, 1,
          1e-5 },
        { "F32 and F16 pairs", { { 3, 6.0f, 0.5f, DADE_TYPE_F32, false }, { 4, 2.0f, 1.0f, DADE_TYPE_F16, false } }, 3,
          1, 1e-5 },
        { "two F16 pairs", { { 3, 0.0f, 0.7f, DADE_TYPE_F16, false }, { 4, 2.0f, 1.0f, DADE_TYPE_F16, false } }, 3, 1,
          1e-3 },
        { "three pairs around a core",
          { { 3, 6.0f, 0.5f, DADE_TYPE_F32, false },
            { 2, 0.0f, 0.3f, DADE_TYPE_F32, true },
            { 2, 0.0f, 1.5f, DADE_TYPE_F32, false },
            { 4, 2.0f, 0.9f, DADE_TYPE_F32, false } },
          6, 4, 1e-5 },
        { "five pairs: two fused nodes",
          { { 3, 6.0f, 0.5f, DADE_TYPE_F32, false },
            { 2, 0.0f, 0.3f, DADE_TYPE_F16, false },
            { 2, 0.0f, 1.5f, DADE_TYPE_F32, false },
            { 5, 0.0f, -0.4f, DADE_TYPE_F32, false },
            { 4, 2.0f, 0.9f, DADE_TYPE_F32, false } },
          3, 1, 1e-5 },
        { "one pair beside a core", { { 2, 0.0f, 0.3f, DADE_TYPE_F32, true }, { 3, 6.0f, 0.5f, DADE_TYPE_F32, false } },
          6, 4, 1e-5 },
    };
    for (const bool on_cpu : { true, false })
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.name) + (on_cpu ? ", CPU" : ", no backend"));
        Calc          r;
        const int64_t in = 12, out = 10, N = 3, B = 2;
        auto          W = pattern(size_t(in * out), 1, 0.5f), x = pattern(size_t(in * N * B), 2, 0.25f);
        dade_tensor * tw = r.in({ in, out }, W), *tx = r.in({ in, N, B }, x);
        std::vector<float>                      merged = W;
        std::vector<std::shared_ptr<LoraModel>> list;
        int                                     seed = 10;
        for (const File & f : c.files) {
            auto       l    = lora(r, ("f" + std::to_string(list.size())).c_str());
            const auto mid_rank = f.core ? int64_t(2) : f.rank;  // up's inner size
            auto       up   = pattern(size_t(mid_rank * out), seed++, 0.5f);
            auto       down = pattern(size_t(in * f.rank), seed++, 0.5f);
            auto       mid  = pattern(size_t(f.rank * mid_rank), seed++, 0.5f);
            l->lora_tensors["lora.m.fc.weight.lora_up"]   = r.in({ mid_rank, out }, up, f.type);
            l->lora_tensors["lora.m.fc.weight.lora_down"] = r.in({ in, f.rank }, down, f.type);
            if (f.core) {
                l->lora_tensors["lora.m.fc.weight.lora_mid"] = r.in({ f.rank, mid_rank }, mid, f.type);
            }
            if (f.alpha != 0.0f) {
                dade_tensor * alpha                     = r.in({ 1 }, { f.alpha });
                l->lora_tensors["lora.m.fc.weight.alpha"] = alpha;
                l->scalar_values[alpha]                 = f.alpha;
            }
            l->multiplier = f.multiplier;
            list.push_back(l);
            // the values are multiples of 0.5 in {-1 .. 1}: F16 holds them
            const float s = (f.alpha != 0.0f ? f.alpha / float(f.rank) : 1.0f) * f.multiplier;
            auto        d = f.core ? matmul(matmul(up, mid, out, mid_rank, f.rank), down, out, f.rank, in)
                                   : matmul(up, down, out, f.rank, in);
            for (size_t i = 0; i < merged.size(); ++i) {
                merged[i] += s * d[i];
            }
        }
        MultiLoraAdapter adapter(list);
        dade_tensor *    y = adapter.forward_with_lora(r.g.ctx, on_cpu ? r.cpu.backend : nullptr, tx, tw, nullptr,
                                                           "m.fc.", Params{});
        EXPECT_EQ(y->ne[0], out);
        EXPECT_EQ(y->ne[1], N);
        EXPECT_EQ(y->ne[2], B);
        auto got = r.run(y);
        EXPECT_EQ(count_nodes(r.g.gf, DADE_OP_MUL_MAT), on_cpu ? c.on_cpu : c.products);
        int plain = 0;
        for (const File & f : c.files) {
            plain += f.core ? 0 : 1;
        }
        EXPECT_EQ(fused_nodes(r.g.gf), on_cpu ? (plain + int(lora_rows::kMaxPairs) - 1) / int(lora_rows::kMaxPairs) : 0);
        expect_close(got, linear_ref(merged, x, {}, in, out, N * B), c.rel);
        for (size_t k = 0; k < list.size(); ++k) {
            const size_t names = 2 + (c.files[k].core ? 1 : 0) + (c.files[k].alpha != 0.0f ? 1 : 0);
            EXPECT_EQ(list[k]->applied_lora_names.size(), names) << "file " << k;
        }
    }
}

// The fused node's row kernel, in each form this CPU runs, against a
// plain loop: y += up · (down · x) on rows with gaps between them, for
// block and tail counts of rows, inputs, outputs and ranks (the rank is a
// multiple of eight: the node pads it with zero rows).
TEST(LoraRuntime, FusedRowKernelEqualsPlainLoop) {
    struct Form {
        const char * name;
        void (*add)(const lora_rows::Rows &);
        bool runs;
    };
    const Form forms[] = {
        { "portable", lora_rows::add_rows_portable, true },
#if defined(__x86_64__) || defined(__i386__)
        { "avx2", lora_rows::add_rows_avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") },
#endif
    };
    struct Case {
        const char * name;
        int64_t      rows, K, N, R;
    };
    const Case cases[] = {
        { "one row, tails everywhere", 1, 12, 10, 8 },
        { "two blocks and a tail of one", 13, 20, 40, 16 },
        { "rank 24, outputs past a block of 64", 7, 33, 90, 24 },
        { "whole blocks", 12, 16, 32, 16 },
        { "outputs under one vector", 5, 9, 7, 8 },
    };
    for (const Form & f : forms) {
        if (!f.runs) {
            continue;
        }
        for (const Case & c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            const int64_t xs = c.K + 3, ys = c.N + 5;
            auto          x = pattern(size_t(c.rows * xs), 61, 0.25f), y = pattern(size_t(c.rows * ys), 62, 1.0f);
            auto          downt = pattern(size_t(c.K * c.R), 63, 0.5f), upt = pattern(size_t(c.R * c.N), 64, 0.5f);
            std::vector<float> d(size_t(lora_rows::kRowBlock * c.R), -7.0f), want = y;
            for (int64_t i = 0; i < c.rows; ++i) {
                for (int64_t n = 0; n < c.N; ++n) {
                    double s = want[size_t(i * ys + n)];
                    for (int64_t j = 0; j < c.R; ++j) {
                        double dj = 0.0;
                        for (int64_t k = 0; k < c.K; ++k) {
                            dj += double(downt[size_t(k * c.R + j)]) * x[size_t(i * xs + k)];
                        }
                        s += double(upt[size_t(j * c.N + n)]) * dj;
                    }
                    want[size_t(i * ys + n)] = float(s);
                }
            }
            lora_rows::Rows r{ x.data(), xs, y.data(), ys, c.rows, c.K, c.N, c.R, downt.data(), upt.data(), d.data() };
            f.add(r);
            // the gaps between rows are left as they were
            expect_close(y, want);
        }
    }
}

// The node on a layer of 70 rows split among three threads, with a rank-16
// F16 pair and a rank-5 F32 pair (padded together to 24): the output equals
// the merged weight's.
TEST(LoraRuntime, FusedNodeSplitsRowsAmongThreads) {
    Calc          r;
    const int64_t in = 20, out = 24, B = 70;
    dade_backend_cpu_set_n_threads(r.cpu.backend, 3);
    auto          W = pattern(size_t(in * out), 71, 0.5f), x = pattern(size_t(in * B), 72, 0.25f);
    dade_tensor * tw = r.in({ in, out }, W), *tx = r.in({ in, B }, x);
    std::vector<float>                      merged = W;
    std::vector<std::shared_ptr<LoraModel>> list;
    const int64_t                           ranks[] = { 16, 5 };
    for (int k = 0; k < 2; ++k) {
        auto l  = lora(r, k == 0 ? "a" : "b");
        auto up = pattern(size_t(ranks[k] * out), 73 + k, 0.5f), down = pattern(size_t(in * ranks[k]), 75 + k, 0.5f);
        l->lora_tensors["lora.m.fc.weight.lora_up"]   = r.in({ ranks[k], out }, up, k == 0 ? DADE_TYPE_F16 : DADE_TYPE_F32);
        l->lora_tensors["lora.m.fc.weight.lora_down"] = r.in({ in, ranks[k] }, down, k == 0 ? DADE_TYPE_F16 : DADE_TYPE_F32);
        l->multiplier = k == 0 ? 0.75f : -1.25f;
        auto d        = matmul(up, down, out, ranks[k], in);
        for (size_t i = 0; i < merged.size(); ++i) {
            merged[i] += l->multiplier * d[i];
        }
        list.push_back(l);
    }
    MultiLoraAdapter adapter(list);
    auto got = r.run(adapter.forward_with_lora(r.g.ctx, r.cpu.backend, tx, tw, nullptr, "m.fc.", Params{}));
    EXPECT_EQ(fused_nodes(r.g.gf), 1);
    expect_close(got, linear_ref(merged, x, {}, in, out, B));
}

// A 3 x 3 convolution of stride 2 and padding 1 with a low-rank LoRA whose
// core is a 1 x 1 convolution: down takes the layer's stride and padding,
// the core and up are 1 x 1.
TEST(LoraRuntime, ConvolutionWithCoreEqualsMergedKernel) {
    Calc           r;
    const int64_t Wd = 7, Hd = 6, C = 4, O = 5, K = 3, rank = 2;
    auto          W = pattern(size_t(K * K * C * O), 11, 0.5f), x = pattern(size_t(Wd * Hd * C), 12, 0.25f);
    auto          down = pattern(size_t(K * K * C * rank), 13, 0.125f), mid = pattern(size_t(rank * rank), 14, 0.25f);
    auto          up = pattern(size_t(rank * O), 15, 0.25f);
    dade_tensor * tw = r.in({ K, K, C, O }, W), *tx = r.in({ Wd, Hd, C, 1 }, x);
    auto          l = lora(r, "conv");
    l->lora_tensors["lora.m.conv.weight.lora_down"] = r.in({ K, K, C, rank }, down);
    l->lora_tensors["lora.m.conv.weight.lora_mid"]  = r.in({ 1, 1, rank, rank }, mid);
    l->lora_tensors["lora.m.conv.weight.lora_up"]   = r.in({ 1, 1, rank, O }, up);
    l->multiplier                                   = 1.5f;
    MultiLoraAdapter adapter({ l });
    Params           p;
    p.op_type   = Params::OP_CONV2D;
    p.conv2d.s0 = p.conv2d.s1 = 2;
    p.conv2d.p0 = p.conv2d.p1 = 1;
    auto got = r.run(adapter.forward_with_lora(r.g.ctx, r.cpu.backend, tx, tw, nullptr, "m.conv.", p));

    // the core maps down's rank a to up's rank b: mid[b][a]
    std::vector<float> merged = W;
    for (int64_t o = 0; o < O; ++o)
        for (int64_t cc = 0; cc < C * K * K; ++cc) {
            double d = 0.0;
            for (int64_t b = 0; b < rank; ++b)
                for (int64_t a = 0; a < rank; ++a)
                    d += double(up[size_t(o * rank + b)]) * mid[size_t(b * rank + a)] * down[size_t(a * C * K * K + cc)];
            merged[size_t(o * C * K * K + cc)] += float(1.5 * d);
        }
    int64_t ow = 0, oh = 0;
    auto    want = conv_ref(merged, x, Wd, Hd, C, O, K, 2, 1, ow, oh);
    expect_close(got, want);
}

// -- the LoKr product --

TEST(LoraRuntime, LokrForwardEqualsKroneckerProduct) {
    struct Case {
        const char * name;
        int64_t      uq, up, vq, vp, B;
        bool         pair1, pair2;
    };
    for (const Case & c : { Case{ "uq = 1", 1, 3, 8, 2, 6, false, false }, Case{ "uq = q", 8, 3, 1, 2, 6, false, false },
                            Case{ "B = 1", 2, 3, 4, 5, 1, false, false }, Case{ "B = 6", 2, 3, 4, 5, 6, false, false },
                            Case{ "pairs", 2, 3, 4, 5, 6, true, true }, Case{ "pairs, B = 1", 3, 2, 4, 5, 1, true, true } }) {
        SCOPED_TRACE(c.name);
        Calc           r;
        const int64_t r1 = 2, r2 = 3, q = c.uq * c.vq;
        auto          x = pattern(size_t(q * c.B), 21, 0.25f);
        auto          w1a = pattern(size_t(r1 * c.up), 22, 0.5f), w1b = pattern(size_t(c.uq * r1), 23, 0.5f);
        auto          w2a = pattern(size_t(r2 * c.vp), 24, 0.5f), w2b = pattern(size_t(c.vq * r2), 25, 0.5f);
        // whole factors are the products of the pairs: the two forms must agree
        auto          W1 = c.pair1 ? matmul(w1a, w1b, c.up, r1, c.uq) : pattern(size_t(c.uq * c.up), 26, 0.5f);
        auto          W2 = c.pair2 ? matmul(w2a, w2b, c.vp, r2, c.vq) : pattern(size_t(c.vq * c.vp), 27, 0.5f);
        dade_tensor * tx = r.in2(q, c.B, x);
        dade_tensor * t1 = c.pair1 ? nullptr : r.in2(c.uq, c.up, W1);
        dade_tensor * t1a = c.pair1 ? r.in2(r1, c.up, w1a) : nullptr, *t1b = c.pair1 ? r.in2(c.uq, r1, w1b) : nullptr;
        dade_tensor * t2 = c.pair2 ? nullptr : r.in2(c.vq, c.vp, W2);
        dade_tensor * t2a = c.pair2 ? r.in2(r2, c.vp, w2a) : nullptr, *t2b = c.pair2 ? r.in2(c.vq, r2, w2b) : nullptr;
        auto got = r.run(dade_ext_lokr_forward(r.g.ctx, r.cpu.backend, tx, t1, t1a, t1b, t2, t2a, t2b, false, {},
                                               0.75f));
        auto Wk  = kron(W1, c.up, c.uq, W2, c.vp, c.vq);
        for (float & v : Wk) v *= 0.75f;
        expect_close(got, linear_ref(Wk, x, {}, q, c.up * c.vp, c.B));
    }
}

// A LoKr part through the adapter: a whole W1 and a rank-2 W2 pair with
// ".alpha" 4 (factor 4 / 2 times the multiplier), on a linear layer whose
// input carries a batch of 2 x 3 columns.
TEST(LoraRuntime, LokrPartThroughTheAdapterEqualsMergedWeight) {
    Calc          r;
    const int64_t uq = 3, up = 2, vq = 4, vp = 5, r2 = 2, in = uq * vq, out = up * vp;
    auto          W = pattern(size_t(in * out), 51, 0.5f), x = pattern(size_t(in * 6), 52, 0.25f);
    auto          w1 = pattern(size_t(uq * up), 53, 0.5f);
    auto          w2a = pattern(size_t(r2 * vp), 54, 0.5f), w2b = pattern(size_t(vq * r2), 55, 0.5f);
    dade_tensor * tw = r.in({ in, out }, W), *tx = r.in({ in, 2, 3 }, x);
    auto          l = lora(r, "lokr");
    l->lora_tensors["lora.m.fc.weight.lokr_w1"]   = r.in2(uq, up, w1);
    l->lora_tensors["lora.m.fc.weight.lokr_w2_a"] = r.in2(r2, vp, w2a);
    l->lora_tensors["lora.m.fc.weight.lokr_w2_b"] = r.in2(vq, r2, w2b);
    dade_tensor * alpha                           = r.in({ 1 }, { 4.0f });
    l->lora_tensors["lora.m.fc.weight.alpha"]     = alpha;
    l->scalar_values[alpha]                       = 4.0f;
    l->multiplier                                 = 0.5f;
    MultiLoraAdapter adapter({ l });
    auto got = r.run(adapter.forward_with_lora(r.g.ctx, r.cpu.backend, tx, tw, nullptr, "m.fc.", Params{}));
    auto merged = kron(w1, up, uq, matmul(w2a, w2b, vp, r2, vq), vp, vq);
    for (size_t i = 0; i < merged.size(); ++i) {
        merged[i] = W[i] + 4.0f / 2.0f * 0.5f * merged[i];
    }
    expect_close(got, linear_ref(merged, x, {}, in, out, 6));
    EXPECT_EQ(l->applied_lora_names.size(), 4u);
}

// A convolution's second factor as a pair: w2b stored flattened as
// (vq · 9, r2) is a 3 x 3 kernel; w2a is a 1 x 1 convolution.
TEST(LoraRuntime, LokrConvolutionRebuildsFlattenedKernel) {
    Calc           r;
    const int64_t uq = 2, up = 2, vq = 3, vp = 2, r2 = 2, K = 3, Wd = 5, Hd = 6, q = uq * vq;
    auto          x = pattern(size_t(Wd * Hd * q), 31, 0.25f);
    auto          W1 = pattern(size_t(uq * up), 32, 0.5f);
    auto          w2b = pattern(size_t(vq * K * K * r2), 33, 0.5f), w2a = pattern(size_t(r2 * vp), 34, 0.5f);
    dade_tensor * tx = r.in({ Wd, Hd, q, 1 }, x);
    Params::conv2d_params_t cp;
    cp.p0 = cp.p1 = 1;
    auto got = r.run(dade_ext_lokr_forward(r.g.ctx, r.cpu.backend, tx, r.in2(uq, up, W1), nullptr, nullptr, nullptr,
                                           r.in2(r2, vp, w2a), r.in2(vq * K * K, r2, w2b), true, cp, 2.0f));
    // W2 kernel [v'][v][kh][kw] = sum_k w2a[v'][k] w2b[k][v][kh][kw]
    auto W2 = matmul(w2a, w2b, vp, r2, vq * K * K);
    std::vector<float> kernel(size_t(up * vp * uq * vq * K * K));
    for (int64_t a = 0; a < up; ++a)
        for (int64_t b = 0; b < vp; ++b)
            for (int64_t u = 0; u < uq; ++u)
                for (int64_t v = 0; v < vq; ++v)
                    for (int64_t s = 0; s < K * K; ++s)
                        kernel[size_t((((a * vp + b) * q) + u * vq + v) * K * K + s)] =
                            2.0f * W1[size_t(a * uq + u)] * W2[size_t(b * vq * K * K + v * K * K + s)];
    int64_t ow = 0, oh = 0;
    expect_close(got, conv_ref(kernel, x, Wd, Hd, q, up * vp, K, 1, 1, ow, oh));
}

// -- skips --

// Each skip warns once per weight over two graph builds; the layer is then
// computed as without the LoRA, and a LoKr factor that does not divide the
// layer is skipped, never an abort.
TEST(LoraRuntime, IncompatibleFactorsAreSkippedWithOneWarning) {
    struct Case {
        const char * name;
        std::function<void(Calc &, LoraModel &)> fill;
        std::string warning;
    };
    const int64_t in = 12, out = 10;
    const std::vector<Case> cases = {
        { "input dim",
          [](Calc & r, LoraModel & l) {
              l.lora_tensors["lora.m.fc.weight.lora_down"] = r.in({ 8, 2 }, pattern(16, 41, 0.5f));
              l.lora_tensors["lora.m.fc.weight.lora_up"]   = r.in({ 2, 10 }, pattern(20, 42, 0.5f));
          },
          "skip incompatible LoRA tensor |m.fc.weight|: model input dim = 12, down shape = [8, 2], up shape = [2, 10]" },
        { "output dim",
          [](Calc & r, LoraModel & l) {
              l.lora_tensors["lora.m.fc.weight.lora_down"] = r.in({ 12, 2 }, pattern(24, 43, 0.5f));
              l.lora_tensors["lora.m.fc.weight.lora_up"]   = r.in({ 2, 9 }, pattern(18, 44, 0.5f));
          },
          "skip incompatible LoRA tensors for |m.fc.weight|: output dim 9 != model dim 10" },
        { "LoKr factor does not divide",
          [](Calc & r, LoraModel & l) {
              l.lora_tensors["lora.m.fc.weight.lokr_w1"] = r.in({ 5, 2 }, pattern(10, 45, 0.5f));
              l.lora_tensors["lora.m.fc.weight.lokr_w2"] = r.in({ 2, 5 }, pattern(10, 46, 0.5f));
          },
          "skip incompatible LoKr tensors for |m.fc.weight|: input size 12 is not a multiple of 5" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Calc        r;
        auto       W = pattern(size_t(in * out), 47, 0.5f), x = pattern(size_t(in * 3), 48, 0.25f);
        dade_tensor * tw = r.in({ in, out }, W), *tx = r.in({ in, 3 }, x);
        auto          l  = lora(r, "bad");
        c.fill(r, *l);
        MultiLoraAdapter adapter({ l });
        dade_tensor *    first = adapter.forward_with_lora(r.g.ctx, r.cpu.backend, tx, tw, nullptr, "m.fc.", Params{});
        (void) first;
        auto got = r.run(adapter.forward_with_lora(r.g.ctx, r.cpu.backend, tx, tw, nullptr, "m.fc.", Params{}));
        expect_close(got, linear_ref(W, x, {}, in, out, 3));
        EXPECT_EQ(log.count(DV_LOG_WARN, c.warning), 1u);
        EXPECT_TRUE(l->applied_lora_names.empty());
        EXPECT_EQ(l->skipped_lora_names.size(), 2u);
    }
}

}  // namespace test_lora_runtime
