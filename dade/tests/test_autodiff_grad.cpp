// Gradients built by automatic differentiation, computed on the CPU, against
// central finite differences of an independent double-precision forward.
//
// Each case builds one operator over inputs marked PARAM; the loss is a
// randomly weighted sum of the operator's output. The reference evaluates
// the same operator with plain loops in double precision; its value must
// agree with the CPU's loss (so the reference is the same function), and the
// finite differences of it must agree with every gradient the backward graph
// computes (a gradient the graph leaves out counts as zero). Inputs keep away
// from kinks (ABS, RELU at 0) and from the domain edges of LOG and SQRT.

#include "test_autodiff_util.h"

#include <cmath>
#include <functional>

namespace test_autodiff_grad {

namespace {

using namespace ad_test;

// Initialised by a call, so the setup runs during static initialisation and needs no line in a
// test body.
const bool death_setup = configure_death_tests();

// A dense double-precision tensor indexed like the library's (i0 fastest).
struct DT {
    // Unused dimensions stay 1, never 0, so the extents can always be multiplied, used as loop
    // bounds and used as divisors in the tiling of bin().
    int64_t             ne[4] = { 1, 1, 1, 1 };
    std::vector<double> v;

    DT() = default;
    // Elements start at zero, which the references that build their result with += rely on. DT
    // y(1) makes the one-element result of the scalar cases.
    DT(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) : ne{ n0, n1, n2, n3 }, v(n0 * n1 * n2 * n3, 0.0) {}
    static DT like(const DT & x) { return DT(x.ne[0], x.ne[1], x.ne[2], x.ne[3]); }

    // Trailing indexes default to 0, so a matrix is read as x(i0, i1). In a 5 x 3 tensor (2, 1) is
    // element 1 * 5 + 2 = 7. Indexes are not range-checked; callers must stay within ne.
    double & operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
        return v[(size_t) (((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)];
    }
    double operator()(int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) const {
        return v[(size_t) (((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0)];
    }
};

template <typename F> void each(const DT & x, F f) {
    // Visits in storage order, i0 innermost, and always passes four indexes, so callbacks leave
    // the ones they don't need unnamed.
    for (int64_t i3 = 0; i3 < x.ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < x.ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < x.ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < x.ne[0]; ++i0) f(i0, i1, i2, i3);
}

template <typename F> DT map(const DT & x, F f) {
    DT y = DT::like(x);
    for (size_t i = 0; i < x.v.size(); ++i) y.v[i] = f(x.v[i]);
    return y;
}

// a op b with b tiled over a's shape.
template <typename F> DT bin(const DT & a, const DT & b, F f) {
    // The result takes its shape from a, so the larger operand must come first. With a of 6 x 4 x
    // 2 and b of 3 x 1 x 2, element (4, 2, 1) of a meets b(1, 0, 1).
    DT y = DT::like(a);
    each(a, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        y(i0, i1, i2, i3) = f(a(i0, i1, i2, i3), b(i0 % b.ne[0], i1 % b.ne[1], i2 % b.ne[2], i3 % b.ne[3]));
    });
    return y;
}

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// One input: its extents and value range. Values closer to 0 than `gap`
// are pushed out to +-gap; `param` inputs are differentiated, the others
// are plain data (masks, labels); `unit_rows` makes each row sum to 1.
struct In {
    // Always four extents, because check_case() hands the array to dade_new_tensor() with a
    // dimension count of 4.
    int64_t ne[4];
    float   lo, hi;
    bool    param     = true;
    // At 0 the test |value| < gap can't hold, so the values stay as drawn.
    float   gap       = 0.0f;
    // Applied after the gap. Each row is divided by its sum, so the range must keep that sum away
    // from zero, as 0.1 to 1.0 does for the labels.
    bool    unit_rows = false;
};

// Takes at most four extents, fastest dimension first; the list length is not checked. Those left
// out remain 1.
In in(std::initializer_list<int64_t> ne, float lo = -1.0f, float hi = 1.0f) {
    In r{ { 1, 1, 1, 1 }, lo, hi };
    int k = 0;
    for (int64_t n : ne) r.ne[k++] = n;
    return r;
}
// This and the two helpers below work on a copy and return it, so they can be wrapped around in()
// inside a case's input list.
In data(In x) { x.param = false; return x; }
In gap(In x, float g) { x.gap = g; return x; }
In unit_rows(In x) { x.unit_rows = true; x.param = false; return x; }

using Build = std::function<dade_tensor *(dade_context *, const std::vector<dade_tensor *> &)>;
using Ref   = std::function<DT(const std::vector<DT> &)>;

// build and ref receive the inputs in the order of ins, plain data included. Their results are
// compared element by element in storage order, so ref must lay out its result exactly as build's
// tensor is laid out once contiguous.
struct GradCase {
    const char *    name;
    std::vector<In> ins;
    Build           build;
    Ref             ref;
};

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

const int32_t kRows[4]    = { 2, 0, 2, 4 };
// One position per index of dimension 2, so its length must match the extent 4 of the rotary
// inputs.
const int32_t kPos[4]     = { 0, 3, 7, 12 };
// Four blocks of four positions, one block per component. rope_ref() reads entry i2 + comp * 4:
// component 1 at i2 = 2 is entry 6, which holds 2.
const int32_t kPosMulti[16] = { 0, 3, 7, 12, 1, 1, 2, 5, 4, 0, 9, 2, 0, 0, 0, 0 };

// Fills the data while the graph is being built, so the values are in place before the compute.
// The tensor isn't among the case's inputs and is therefore never perturbed or checked for a
// gradient.
dade_tensor * i32_vector(dade_context * ctx, const int32_t * v, int64_t n) {
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I32, n);
    memcpy(t->data, v, sizeof(int32_t) * (size_t) n);
    return t;
}

// Rotary embedding reference: pair p turns by pos * base^(-2p/n_dims).
// Normal mode pairs (2p, 2p+1); the other modes (p, p + n_dims/2).
DT rope_ref(const DT & x, int n_dims, int mode, float base, const int32_t * pos, const int * sections) {
    // Starting from a copy lets elements at n_dims and above pass through unrotated: with n_dims 6
    // and rows of 8, elements 6 and 7 keep their values and the gradient is just their weight.
    DT y = x;
    const int64_t ne2 = x.ne[2];
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < x.ne[1]; ++i1) {
            for (int p = 0; p < n_dims / 2; ++p) {
                double t = pos[i2];
                if (mode & DADE_ROPE_TYPE_MROPE) {
                    // sections is read only in this mode, so the other callers may pass null. With
                    // sections { 2, 1, 1, 0 }, pairs 0 and 1 use component 0, pair 2 uses
                    // component 1 and pair 3 uses component 2.
                    const int sect_dims = sections[0] + sections[1] + sections[2] + sections[3];
                    const int sector    = p % sect_dims;
                    const int sec_w     = sections[0] + sections[1];
                    const int sec_e     = sec_w + sections[2];
                    int       comp      = 3;
                    // The order of the tests matters: the last one asks only for sector < sec_e,
                    // and means the first section because the two before it have already claimed
                    // the middle ones. Whatever is left keeps component 3.
                    if (sector >= sections[0] && sector < sec_w) comp = 1;
                    else if (sector >= sec_w && sector < sec_e) comp = 2;
                    else if (sector < sec_e) comp = 0;
                    t = pos[i2 + comp * ne2];
                }
                // With base 100 and n_dims 8, pair 2 has the factor 100^(-0.5) = 0.1, so position
                // 7 turns it by 0.7 radians.
                const double theta = t * std::pow((double) base, -2.0 * p / n_dims);
                // Pair 1 is elements 2 and 3 in normal mode, but elements 1 and 4 in the other
                // modes when n_dims is 6.
                const int64_t a = mode == DADE_ROPE_TYPE_NORMAL ? 2 * p : p;
                const int64_t b = mode == DADE_ROPE_TYPE_NORMAL ? 2 * p + 1 : p + n_dims / 2;
                // Both old values are taken from x before y is written, so the second line of the
                // rotation doesn't see the result of the first.
                const double x0 = x(a, i1, i2), x1 = x(b, i1, i2);
                y(a, i1, i2) = x0 * std::cos(theta) - x1 * std::sin(theta);
                y(b, i1, i2) = x0 * std::sin(theta) + x1 * std::cos(theta);
            }
        }
    }
    return y;
}

// Normalises each row along i0 on its own. The mask is added after scaling and is indexed flat, so
// it must have the full shape of x; null means no mask.
DT softmax_ref(const DT & x, const DT * mask, double scale) {
    DT y = DT::like(x);
    for (int64_t r = 0; r < x.ne[1] * x.ne[2] * x.ne[3]; ++r) {
        const int64_t n = x.ne[0];
        // Subtracting the row's maximum makes the largest exponent 0. No exponential can then
        // overflow and the sum s is at least 1, while the quotient is unchanged.
        double m = -INFINITY, s = 0;
        std::vector<double> z(n);
        for (int64_t i = 0; i < n; ++i) {
            z[i] = scale * x.v[r * n + i] + (mask ? mask->v[r * n + i] : 0.0);
            m    = std::max(m, z[i]);
        }
        for (int64_t i = 0; i < n; ++i) s += std::exp(z[i] - m);
        for (int64_t i = 0; i < n; ++i) y.v[r * n + i] = std::exp(z[i] - m) / s;
    }
    return y;
}

DT pool_ref(const DT & x, bool avg, int k0, int k1) {
    // Windows sit side by side: the stride equals the kernel size and there is no padding, which
    // is what the pooling cases ask for. A 6 x 4 x 2 input with 2 x 2 windows gives 3 x 2 x 2.
    DT y(x.ne[0] / k0, x.ne[1] / k1, x.ne[2]);
    each(y, [&](int64_t o0, int64_t o1, int64_t c, int64_t) {
        // The maximum starts from minus infinity rather than 0, since a window may hold only
        // negative values.
        double acc = avg ? 0.0 : -INFINITY;
        for (int a = 0; a < k1; ++a)
            for (int b = 0; b < k0; ++b) {
                const double v = x(o0 * k0 + b, o1 * k1 + a, c);
                acc = avg ? acc + v : std::max(acc, v);
            }
        y(o0, o1, c) = avg ? acc / (k0 * k1) : acc;
    });
    return y;
}

std::vector<GradCase> cases() {
    using V = const std::vector<dade_tensor *> &;
    using R = const std::vector<DT> &;
    std::vector<GradCase> c;

    // For element-wise operators with one input. The stored lambdas run after this helper has
    // returned, so they capture op and f by value. Both are plain function pointers, so a
    // reference passed as f can't capture anything.
    auto unary = [&](const char * name, In x, dade_tensor * (*op)(dade_context *, dade_tensor *), double (*f)(double)) {
        c.push_back({ name, { x }, [op](dade_context * ctx, V t) { return op(ctx, t[0]); },
                      [f](R r) { return map(r[0], f); } });
    };

    c.push_back({ "dup", { in({ 5, 3 }) }, [](dade_context * ctx, V t) { return dade_dup(ctx, t[0]); },
                  [](R r) { return r[0]; } });
    c.push_back({ "add", { in({ 5, 3 }), in({ 5, 3 }) },
                  [](dade_context * ctx, V t) { return dade_add(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a + b; }); } });
    // Each element of the second input is used 2 * 4 * 1 = 8 times, so its gradient must sum eight
    // output weights back down to 3 x 1 x 2.
    c.push_back({ "add_broadcast", { in({ 6, 4, 2 }), in({ 3, 1, 2 }) },
                  [](dade_context * ctx, V t) { return dade_add(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a + b; }); } });
    c.push_back({ "sub", { in({ 5, 3 }), in({ 5, 3 }) },
                  [](dade_context * ctx, V t) { return dade_sub(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a - b; }); } });
    // x first receives the product's contribution, then the difference
    // subtracts from it
    c.push_back({ "sub_into_existing", { in({ 5, 3 }), in({ 5, 3 }) },
                  [](dade_context * ctx, V t) { return dade_mul(ctx, dade_sub(ctx, t[0], t[1]), t[1]); },
                  [](R r) {
                      // The second input enters both the difference and the product, so y = (a -
                      // b) * b and its derivative by b is a - 2b. Dropping either path, or getting
                      // the sign of the difference wrong, shows up there.
                      const DT d = bin(r[0], r[1], [](double a, double b) { return a - b; });
                      return bin(d, r[1], [](double a, double b) { return a * b; });
                  } });
    c.push_back({ "mul", { in({ 5, 3 }), in({ 5, 3 }) },
                  [](dade_context * ctx, V t) { return dade_mul(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a * b; }); } });
    // The second operand is one row reused for all 4 * 2 = 8 rows, so its gradient is a sum over
    // those rows of a times the weight.
    c.push_back({ "mul_broadcast", { in({ 6, 4, 2 }), in({ 6, 1, 1 }) },
                  [](dade_context * ctx, V t) { return dade_mul(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a * b; }); } });
    // The divisor is kept between 0.5 and 2, away from zero, where the quotient and its slope
    // would grow without bound.
    c.push_back({ "div", { in({ 4, 3 }), in({ 4, 3 }, 0.5f, 2.0f) },
                  [](dade_context * ctx, V t) { return dade_div(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return a / b; }); } });
    c.push_back({ "acc", { in({ 6, 4 }), in({ 3, 2 }) },
                  [](dade_context * ctx, V t) {
                      // The last argument is a byte offset: 4 bytes skip one float and nb[1] skips
                      // one row, so the 3 x 2 block starts at element (1, 1), as in the reference.
                      return dade_acc(ctx, t[0], t[1], t[0]->nb[1], t[0]->nb[2], t[0]->nb[3], 4 + t[0]->nb[1]);
                  },
                  [](R r) {
                      DT y = r[0];
                      each(r[1], [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0 + 1, i1 + 1) += r[1](i0, i1); });
                      return y;
                  } });
    unary("sqr", in({ 5, 3 }), dade_sqr, [](double x) { return x * x; });
    unary("sqrt", in({ 5, 3 }, 0.5f, 2.0f), dade_sqrt, [](double x) { return std::sqrt(x); });
    unary("log", in({ 5, 3 }, 0.5f, 2.0f), dade_log, [](double x) { return std::log(x); });
    unary("sin", in({ 5, 3 }, -2.0f, 2.0f), dade_sin, [](double x) { return std::sin(x); });
    unary("cos", in({ 5, 3 }, -2.0f, 2.0f), dade_cos, [](double x) { return std::cos(x); });
    c.push_back({ "sum", { in({ 5, 3, 2 }) }, [](dade_context * ctx, V t) { return dade_sum(ctx, t[0]); },
                  [](R r) {
                      DT y(1);
                      // Every element has derivative 1, so after weighting the whole gradient is
                      // the single weight.
                      for (double v : r[0].v) y(0) += v;
                      return y;
                  } });
    c.push_back({ "sum_rows", { in({ 5, 3, 2 }) }, [](dade_context * ctx, V t) { return dade_sum_rows(ctx, t[0]); },
                  [](R r) {
                      DT y(1, 3, 2);
                      each(r[0], [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { y(0, i1, i2) += r[0](i0, i1, i2); });
                      return y;
                  } });
    c.push_back({ "mean", { in({ 5, 3, 2 }) }, [](dade_context * ctx, V t) { return dade_mean(ctx, t[0]); },
                  [](R r) {
                      DT y(1, 3, 2);
                      each(r[0], [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                          // 5.0 is the row length of this input; it must follow if the extents in
                          // the case change.
                          y(0, i1, i2) += r[0](i0, i1, i2) / 5.0;
                      });
                      return y;
                  } });
    c.push_back({ "repeat", { in({ 3, 1, 2 }) },
                  [](dade_context * ctx, V t) {
                      // The new tensor's values are never filled in; the reference depends only on
                      // its extents, 6 x 4 x 2.
                      return dade_repeat(ctx, t[0], dade_new_tensor_3d(ctx, DADE_TYPE_F32, 6, 4, 2));
                  },
                  [](R r) {
                      DT y(6, 4, 2);
                      each(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { y(i0, i1, i2) = r[0](i0 % 3, 0, i2); });
                      return y;
                  } });
    c.push_back({ "repeat_back", { in({ 6, 4, 2 }) },
                  [](dade_context * ctx, V t) {
                      return dade_repeat_back(ctx, t[0], dade_new_tensor_3d(ctx, DADE_TYPE_F32, 3, 2, 2));
                  },
                  [](R r) {
                      DT y(3, 2, 2);
                      each(r[0], [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                          // The reverse of repeat: tiles are summed instead of copied. Output (0,
                          // 0) collects the inputs at i0 = 0 and 3 crossed with i1 = 0 and 2, four
                          // in all.
                          y(i0 % 3, i1 % 2, i2) += r[0](i0, i1, i2);
                      });
                      return y;
                  } });
    c.push_back({ "rms_norm", { in({ 8, 3 }) }, [](dade_context * ctx, V t) { return dade_rms_norm(ctx, t[0], 1e-6f); },
                  [](R r) {
                      DT y = DT::like(r[0]);
                      for (int64_t i1 = 0; i1 < 3; ++i1) {
                          double s = 0;
                          for (int64_t i0 = 0; i0 < 8; ++i0) s += r[0](i0, i1) * r[0](i0, i1);
                          // The epsilon is the float constant widened to double, so the reference
                          // uses the value the operator was given and not the nearest double to
                          // 1e-6. Since k depends on the whole row, each output has a derivative
                          // by all 8 inputs of its row.
                          const double k = 1.0 / std::sqrt(s / 8 + (double) 1e-6f);
                          for (int64_t i0 = 0; i0 < 8; ++i0) y(i0, i1) = r[0](i0, i1) * k;
                      }
                      return y;
                  } });
    // Output (i, j) is the dot product of row i of a and row j of b along i0, so both must have
    // equal ne[0].
    auto mul_mat_ref = [](R r) {
        const DT & a = r[0];
        const DT & b = r[1];
        DT y(a.ne[1], b.ne[1], b.ne[2]);
        // Slices of a are reused in consecutive groups, unlike the tiling in bin(). With 2 slices
        // in a and 6 in b, r2 is 3: slices 0 to 2 of b use slice 0 of a, and slices 3 to 5 use
        // slice 1.
        const int64_t r2 = b.ne[2] / a.ne[2];
        each(y, [&](int64_t i, int64_t j, int64_t k2, int64_t) {
            for (int64_t k = 0; k < a.ne[0]; ++k) y(i, j, k2) += a(k, i, k2 / r2) * b(k, j, k2);
        });
        return y;
    };
    c.push_back({ "mul_mat", { in({ 5, 4 }), in({ 5, 3 }) },
                  [](dade_context * ctx, V t) { return dade_mul_mat(ctx, t[0], t[1]); }, mul_mat_ref });
    c.push_back({ "mul_mat_broadcast", { in({ 5, 4, 2 }), in({ 5, 3, 6 }) },
                  [](dade_context * ctx, V t) { return dade_mul_mat(ctx, t[0], t[1]); }, mul_mat_ref });
    // The reference widens the same float 1.7f, so both sides multiply by the identical number.
    c.push_back({ "scale", { in({ 5, 3 }) }, [](dade_context * ctx, V t) { return dade_scale(ctx, t[0], 1.7f); },
                  [](R r) { return map(r[0], [](double x) { return x * (double) 1.7f; }); } });
    c.push_back({ "set", { in({ 6, 4 }), in({ 3, 2 }) },
                  [](dade_context * ctx, V t) {
                      // 8 bytes are two floats, so the block starts at (2, 1). The elements of the
                      // first input beneath it are overwritten and must get a zero gradient, while
                      // in the acc case they keep theirs.
                      return dade_set(ctx, t[0], t[1], t[0]->nb[1], t[0]->nb[2], t[0]->nb[3], 8 + t[0]->nb[1]);
                  },
                  [](R r) {
                      DT y = r[0];
                      each(r[1], [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0 + 2, i1 + 1) = r[1](i0, i1); });
                      return y;
                  } });
    // the copy target is a parameter too: its old values never reach the result
    c.push_back({ "cpy", { in({ 4, 3 }), in({ 4, 3 }) },
                  [](dade_context * ctx, V t) { return dade_cpy(ctx, t[0], t[1]); }, [](R r) { return r[0]; } });
    c.push_back({ "cont_transposed", { in({ 4, 3 }) },
                  [](dade_context * ctx, V t) { return dade_cont(ctx, dade_transpose(ctx, t[0])); },
                  [](R r) {
                      DT y(3, 4);
                      each(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0, i1) = r[0](i1, i0); });
                      return y;
                  } });
    // Reinterprets the same 24 elements in storage order as 8 x 3. Contiguous copy and reshape
    // both leave that order alone, so they share this reference.
    auto regroup = [](R r) {
        DT y(8, 3);
        y.v = r[0].v;
        return y;
    };
    c.push_back({ "cont_reshaped", { in({ 4, 6 }) },
                  [](dade_context * ctx, V t) { return dade_cont_2d(ctx, t[0], 8, 3); }, regroup });
    c.push_back({ "reshape", { in({ 4, 6 }) },
                  [](dade_context * ctx, V t) { return dade_reshape_2d(ctx, t[0], 8, 3); }, regroup });
    // The row stride stays that of the 6-wide source, so the 3-wide view has gaps between its
    // rows. Elements outside the view must get a zero gradient.
    c.push_back({ "view", { in({ 6, 4 }) },
                  [](dade_context * ctx, V t) { return dade_view_2d(ctx, t[0], 3, 2, t[0]->nb[1], 4 + t[0]->nb[1]); },
                  [](R r) {
                      DT y(3, 2);
                      each(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0, i1) = r[0](i0 + 1, i1 + 1); });
                      return y;
                  } });
    // two overlapping views of one tensor: the second is placed into the
    // gradient the first one started
    c.push_back({ "view_overlapping", { in({ 6, 4 }) },
                  [](dade_context * ctx, V t) {
                      // This view covers i0 1 to 3 in rows 1 and 2, the next one i0 2 to 4 in rows
                      // 0 and 1. They share (2, 1) and (3, 1), whose gradients need a contribution
                      // from each view.
                      dade_tensor * a = dade_view_2d(ctx, t[0], 3, 2, t[0]->nb[1], 4 + t[0]->nb[1]);
                      dade_tensor * b = dade_view_2d(ctx, t[0], 3, 2, t[0]->nb[1], 8);
                      return dade_mul(ctx, a, b);
                  },
                  [](R r) {
                      DT y(3, 2);
                      each(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                          y(i0, i1) = r[0](i0 + 1, i1 + 1) * r[0](i0 + 2, i1);
                      });
                      return y;
                  } });
    // Argument k tells where source axis k goes: axis 0 to 2, 1 to 0, 2 to 3 and 3 to 1, so 2 x 3
    // x 4 x 5 becomes 3 x 5 x 2 x 4. With four different extents, a backward pass that used the
    // wrong inverse order would give a wrong shape.
    c.push_back({ "permute", { in({ 2, 3, 4, 5 }) },
                  [](dade_context * ctx, V t) { return dade_permute(ctx, t[0], 2, 0, 3, 1); },
                  [](R r) {
                      DT y(3, 5, 2, 4);
                      each(y, [&](int64_t j0, int64_t j1, int64_t j2, int64_t j3) { y(j0, j1, j2, j3) = r[0](j2, j0, j3, j1); });
                      return y;
                  } });
    c.push_back({ "transpose", { in({ 4, 3 }) }, [](dade_context * ctx, V t) { return dade_transpose(ctx, t[0]); },
                  [](R r) {
                      DT y(3, 4);
                      each(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0, i1) = r[0](i1, i0); });
                      return y;
                  } });
    // row 2 is gathered twice: its gradient sums both
    c.push_back({ "get_rows", { in({ 5, 6 }) },
                  [](dade_context * ctx, V t) { return dade_get_rows(ctx, t[0], i32_vector(ctx, kRows, 4)); },
                  [](R r) {
                      DT y(5, 4);
                      // Rows 1, 3 and 5 are never gathered, so their gradient must be zero.
                      each(y, [&](int64_t i0, int64_t i1, int64_t, int64_t) { y(i0, i1) = r[0](i0, kRows[i1]); });
                      return y;
                  } });
    c.push_back({ "soft_max", { in({ 7, 3 }, -2.0f, 2.0f) },
                  [](dade_context * ctx, V t) { return dade_soft_max_ext(ctx, t[0], nullptr, 0.7f, 0.0f); },
                  [](R r) { return softmax_ref(r[0], nullptr, (double) 0.7f); } });
    // The mask is plain data: it shifts the scores in both the graph and the reference, but no
    // gradient is compared for it.
    c.push_back({ "soft_max_masked", { in({ 7, 3 }, -2.0f, 2.0f), data(in({ 7, 3 })) },
                  [](dade_context * ctx, V t) { return dade_soft_max_ext(ctx, t[0], t[1], 0.7f, 0.0f); },
                  [](R r) { return softmax_ref(r[0], &r[1], (double) 0.7f); } });
    c.push_back({ "rope_normal", { in({ 8, 3, 4 }) },
                  [](dade_context * ctx, V t) {
                      return dade_rope_ext(ctx, t[0], i32_vector(ctx, kPos, 4), nullptr, 8, DADE_ROPE_TYPE_NORMAL, 0,
                                           100.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
                  },
                  [](R r) { return rope_ref(r[0], 8, DADE_ROPE_TYPE_NORMAL, 100.0f, kPos, nullptr); } });
    c.push_back({ "rope_neox_partial", { in({ 8, 3, 4 }) },
                  [](dade_context * ctx, V t) {
                      return dade_rope_ext(ctx, t[0], i32_vector(ctx, kPos, 4), nullptr, 6, DADE_ROPE_TYPE_NEOX, 0,
                                           100.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
                  },
                  [](R r) { return rope_ref(r[0], 6, DADE_ROPE_TYPE_NEOX, 100.0f, kPos, nullptr); } });
    // Static storage lets the lambdas below read the array without capturing it, and keeps it
    // alive when they run after cases() has returned.
    static const int kSections[4] = { 2, 1, 1, 0 };
    c.push_back({ "rope_multi", { in({ 8, 3, 4 }) },
                  [](dade_context * ctx, V t) {
                      return dade_rope_multi(ctx, t[0], i32_vector(ctx, kPosMulti, 16), nullptr, 8, kSections,
                                             DADE_ROPE_TYPE_MROPE, 0, 100.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
                  },
                  [](R r) { return rope_ref(r[0], 8, DADE_ROPE_TYPE_MROPE, 100.0f, kPosMulti, kSections); } });
    // kernel [KW 3, KH 2, IC 2, OC 1] over input [IW 5, IH 4, IC 2, N 1];
    // strides 2, 1, padding 1, 0, dilation 1: output 3 x 3
    c.push_back({ "im2col", { data(in({ 3, 2, 2, 1 })), in({ 5, 4, 2, 1 }) },
                  [](dade_context * ctx, V t) {
                      // The reference never reads the first input's values: the kernel contributes
                      // only its extents, hence its marking as plain data.
                      return dade_im2col(ctx, t[0], t[1], 2, 1, 1, 0, 1, 1, true, DADE_TYPE_F32);
                  },
                  [](R r) {
                      const DT & b = r[1];
                      DT y(2 * 2 * 3, 3, 3, 1);
                      each(y, [&](int64_t k, int64_t ow, int64_t oh, int64_t) {
                          // The patch index runs over kernel column, then row, then channel: k =
                          // 10 gives channel 1, row 1, column 1, since 6 + 3 + 1 = 10.
                          const int64_t ic = k / 6, ky = (k / 3) % 2, kx = k % 3;
                          // Stride 2 and padding 1 act on the width only. At ow = 0, kx = 0 the
                          // column is -1 and at ow = 2, kx = 2 it is 5; both lie in the padding
                          // and yield 0.
                          const int64_t iw = ow * 2 + kx - 1, ih = oh + ky;
                          y(k, ow, oh) = iw >= 0 && iw < 5 && ih >= 0 && ih < 4 ? b(iw, ih, ic) : 0.0;
                      });
                      return y;
                  } });
    c.push_back({ "pool_2d_avg", { in({ 6, 4, 2 }) },
                  [](dade_context * ctx, V t) { return dade_pool_2d(ctx, t[0], DADE_OP_POOL_AVG, 2, 2, 2, 2, 0, 0); },
                  [](R r) { return pool_ref(r[0], true, 2, 2); } });
    c.push_back({ "pool_2d_max", { in({ 6, 4, 2 }) },
                  [](dade_context * ctx, V t) { return dade_pool_2d(ctx, t[0], DADE_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); },
                  [](R r) { return pool_ref(r[0], false, 2, 2); } });
    c.push_back({ "tri", { in({ 4, 4, 2 }) },
                  [](dade_context * ctx, V t) { return dade_tri(ctx, t[0], DADE_TRI_TYPE_LOWER_DIAG); },
                  [](R r) {
                      DT y = DT::like(r[0]);
                      each(y, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                          // Keeps column <= row, diagonal included. Elements above the diagonal
                          // don't reach the loss, so their gradient must be zero.
                          y(i0, i1, i2) = i0 <= i1 ? r[0](i0, i1, i2) : 0.0;
                      });
                      return y;
                  } });
    // A gap of 0.2 is far wider than the finite-difference step, so a perturbed value never
    // crosses the kink at 0.
    unary("abs", gap(in({ 5, 3 }), 0.2f), dade_abs, [](double x) { return std::fabs(x); });
    unary("neg", in({ 5, 3 }), dade_neg, [](double x) { return -x; });
    unary("relu", gap(in({ 5, 3 }), 0.2f), dade_relu, [](double x) { return x > 0 ? x : 0.0; });
    unary("silu", in({ 5, 3 }, -3.0f, 3.0f), dade_silu, silu);
    unary("exp", in({ 5, 3 }), dade_exp, [](double x) { return std::exp(x); });
    unary("expm1", in({ 5, 3 }), dade_expm1, [](double x) { return std::expm1(x); });
    unary("softplus", in({ 5, 3 }, -3.0f, 3.0f), dade_softplus, [](double x) { return std::log1p(std::exp(x)); });
    c.push_back({ "cross_entropy_loss", { in({ 5, 3 }, -2.0f, 2.0f), unit_rows(in({ 5, 3 }, 0.1f, 1.0f)) },
                  [](dade_context * ctx, V t) { return dade_cross_entropy_loss(ctx, t[0], t[1]); },
                  [](R r) {
                      const DT p = softmax_ref(r[0], nullptr, 1.0);
                      DT y(1);
                      // The loss is averaged over the 3 rows. For a row of labels q and
                      // probabilities p, the derivative by the scores is p * sum(q) - q, which
                      // reduces to p - q only when the labels sum to 1; that is why they are
                      // normalised.
                      for (size_t i = 0; i < p.v.size(); ++i) y(0) -= r[1].v[i] * std::log(p.v[i]) / 3.0;
                      return y;
                  } });
    c.push_back({ "swiglu_split", { in({ 6, 3 }, -3.0f, 3.0f), in({ 6, 3 }) },
                  [](dade_context * ctx, V t) { return dade_swiglu_split(ctx, t[0], t[1]); },
                  [](R r) { return bin(r[0], r[1], [](double a, double b) { return silu(a) * b; }); } });
    return c;
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

double weighted_sum(const DT & y, const std::vector<float> & w) {
    double s = 0;
    for (size_t i = 0; i < y.v.size(); ++i) s += (double) w[i] * y.v[i];
    return s;
}

// with_acc: every parameter gets an accumulator, so that each rule's
// contributions are summed in place into it.
void check_case(const GradCase & gc, uint32_t seed, bool with_acc) {
    // An ASSERT that fails below leaves only this function, so the remaining cases still run; the
    // trace tells which case and mode a failure belongs to.
    SCOPED_TRACE(std::string(gc.name) + (with_acc ? " (accumulators)" : ""));
    context      ctx(16);
    std::mt19937 rng(seed);

    // ts holds the graph's inputs and xs the same values in double precision, under the same index
    // as gc.ins.
    std::vector<dade_tensor *> ts;
    std::vector<DT>            xs;
    for (const In & spec : gc.ins) {
        dade_tensor * t = dade_new_tensor(ctx, DADE_TYPE_F32, 4, spec.ne);
        fill(t, rng, spec.lo, spec.hi);
        float * p = (float *) t->data;
        for (int64_t i = 0; i < dade_nelements(t); ++i) {
            // With a gap of 0.2, -0.05 becomes -0.2, and an exact 0 becomes +0.2.
            if (std::fabs(p[i]) < spec.gap) {
                p[i] = p[i] < 0 ? -spec.gap : spec.gap;
            }
        }
        if (spec.unit_rows) {
            // Done in float on the tensor itself, before the copy into xs, so that graph and
            // reference see the same rounded labels.
            for (int64_t r = 0; r < dade_nrows(t); ++r) {
                float s = 0;
                for (int64_t i = 0; i < t->ne[0]; ++i) s += p[r * t->ne[0] + i];
                for (int64_t i = 0; i < t->ne[0]; ++i) p[r * t->ne[0] + i] /= s;
            }
        }
        // The flag is set before the operator is built on top of the tensor, and the accumulator
        // loop below looks for it again.
        if (spec.param) dade_set_param(t);
        dade_format_name(t, "x%zu", ts.size());
        ts.push_back(t);
        DT x(spec.ne[0], spec.ne[1], spec.ne[2], spec.ne[3]);
        // Copied once all adjustments are done. The reference owns its values, so a graph that
        // writes into an input, as a copy target, can't disturb it.
        for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = p[i];
        xs.push_back(x);
    }

    dade_tensor * y = gc.build(ctx, ts);
    if (!dade_is_contiguous(y)) {
        // element-wise kernels read dense rows: the layout operators' own
        // rules are still on the path back
        y = dade_cont(ctx, y);
    }
    // Shaped like the final y and not marked as a parameter. It is drawn after the inputs from the
    // same generator, so a seed fixes the whole case.
    dade_tensor * w = dade_new_tensor(ctx, DADE_TYPE_F32, 4, y->ne);
    fill(w, rng, -1.0f, 1.0f);
    dade_set_name(w, "weights");
    const std::vector<float> wv = values(w);
    dade_tensor * loss = dade_sum(ctx, dade_mul(ctx, y, w));
    dade_set_loss(loss);

    dade_cgraph * g = forward_graph(ctx, loss);
    // One slot per forward node, so it is sized before the backward pass extends the graph. A null
    // slot asks for no accumulator.
    std::vector<dade_tensor *> accs((size_t) dade_graph_n_nodes(g), nullptr);
    if (with_acc) {
        for (int i = 0; i < dade_graph_n_nodes(g); ++i) {
            dade_tensor * node = dade_graph_node(g, i);
            if (node->flags & DADE_TENSOR_FLAG_PARAM) {
                // The slot index must equal the node index, as that is the only link between an
                // accumulator and its parameter.
                accs[(size_t) i] = dade_new_tensor(ctx, DADE_TYPE_F32, 4, node->ne);
            }
        }
    }
    dade_build_backward_expand(ctx, g, accs.data());
    // Has to stay between building and computing: the accumulators were allocated without values,
    // and nothing else here prepares them before contributions are added.
    dade_graph_reset(g);
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);

    // the reference is the same function as the graph
    const DT     yref  = gc.ref(xs);
    const double l_ref = weighted_sum(yref, wv);
    ASSERT_EQ(yref.v.size(), (size_t) dade_nelements(y));
    // Absolute plus relative tolerance: a reference loss of 10 may be missed by 0.0011. Were the
    // two functions different, the gradient comparison below would mean nothing.
    ASSERT_NEAR(*(float *) loss->data, l_ref, 1e-4 + 1e-4 * std::fabs(l_ref));

    for (size_t k = 0; k < ts.size(); ++k) {
        if (!gc.ins[k].param) continue;
        SCOPED_TRACE("input " + std::to_string(k));
        dade_tensor *      gt = with_acc ? dade_graph_get_grad_acc(g, ts[k]) : dade_graph_get_grad(g, ts[k]);
        // No gradient tensor is treated as all zeros, so a wrongly omitted one still fails against
        // nonzero differences.
        std::vector<float> gv = gt ? values(gt) : std::vector<float>(xs[k].v.size(), 0.0f);
        if (gt) {
            // The comparison below is by flat index, so a transposed gradient with the right
            // element count has to be caught here.
            ASSERT_TRUE(dade_are_same_shape(gt, ts[k]));
        }

        // This step works only in double precision. Near 1 a float resolves about 1e-7, too coarse
        // for a difference taken over 2e-5, while the central formula's own error shrinks with h
        // squared.
        const double h = 1e-5;
        for (size_t i = 0; i < xs[k].v.size(); ++i) {
            // A fresh copy for each element keeps earlier shifts out of later ones. The price is
            // two reference evaluations per element, so inputs should stay small.
            std::vector<DT> xp = xs;
            xp[k].v[i] += h;
            const double lp = weighted_sum(gc.ref(xp), wv);
            // The value already carries +h, so taking off 2h lands on x - h.
            xp[k].v[i] -= 2 * h;
            const double lm = weighted_sum(gc.ref(xp), wv);
            const double fd = (lp - lm) / (2 * h);
            // EXPECT rather than ASSERT, so that one run reports every wrong element. A slope of 1
            // is allowed an error of 0.0025, a slope of 0 an error of 0.0005.
            EXPECT_NEAR(gv[i], fd, 5e-4 + 2e-3 * std::fabs(fd)) << "element " << i;
        }
    }
}

// Both modes of a case get the same seed, hence identical inputs and weights, so a failure in only
// one of them points to how gradients are accumulated. The seed advances after the second run;
// inserting a case therefore changes the random values of all later ones.
TEST(AutodiffGrad, EveryRuleMatchesFiniteDifferences) {
    uint32_t seed = 1;
    for (const GradCase & gc : cases()) {
        check_case(gc, seed, false);
        check_case(gc, seed++, true);
    }
}

} // namespace

}  // namespace test_autodiff_grad
