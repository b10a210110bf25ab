// The shape of the backward graph: names, the nodes chosen for broadcasts and
// for parameters used twice, in-place sums into accumulators, the tensors
// that get no gradient, and every refusal of the differentiation as a death
// test. Values are checked with plain arithmetic on the inputs.

#include "test_autodiff_util.h"

#include <cmath>

namespace test_autodiff_struct {

namespace {

using namespace ad_test;

// Builds small loss graphs over one or two parameters, expands them backward and checks which
// gradient tensors appear and what they hold. The usual path is param, an operation, loss_of,
// forward_graph and then dade_build_backward_expand; tests that check numbers go on to reset the
// graph, compute it and compare the result with a formula on the inputs. The loss has to be marked
// before the expansion, and the reset has to come before the first evaluation. The refusal tests
// stop at the expansion and never evaluate anything. Tensors live in the arena of a context local
// to the code that built them, so nothing carries over between tests.
const bool death_setup = configure_death_tests();

// The values are written straight into t->data, so ctx must allocate tensor data in its arena. The
// name matters too: the expansion derives the gradient's name from it, "w" giving "grad for w".
dade_tensor * param(dade_context * ctx, const char * name, int64_t n0, int64_t n1, std::mt19937 & rng) {
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n0, n1);
    fill(t, rng, -1.0f, 1.0f);
    dade_set_param(t);
    dade_set_name(t, name);
    return t;
}

// Summing reduces y to one element, so the gradient arriving at each element of y is the seed
// itself, and the formulas in the tests need no further factor.
dade_tensor * loss_of(dade_context * ctx, dade_tensor * y) {
    dade_tensor * l = dade_sum(ctx, y);
    dade_set_loss(l);
    return l;
}

TEST(AutodiffStruct, SumOfSquaresGivesTwiceTheParameter) {
    context       ctx;
    std::mt19937  rng(1);
    dade_tensor * w = param(ctx, "w", 5, 2, rng);
    dade_tensor * l = loss_of(ctx, dade_sqr(ctx, w));
    dade_cgraph * g = forward_graph(ctx, l);
    // A null third argument supplies no accumulators for the parameters. The loss still gets one,
    // as the checks below show.
    dade_build_backward_expand(ctx, g, nullptr);

    dade_tensor * gw = dade_graph_get_grad(g, w);
    ASSERT_NE(gw, nullptr);
    EXPECT_STREQ(dade_get_name(gw), "grad for w");
    EXPECT_EQ(gw->op, DADE_OP_SCALE);
    // the loss is its own gradient's seed, kept in an accumulator
    ASSERT_NE(dade_graph_get_grad_acc(g, l), nullptr);
    EXPECT_EQ(dade_graph_get_grad(g, l), dade_graph_get_grad_acc(g, l));

    // The seed lives in an accumulator, so it has to be set by the reset before the graph runs.
    // The expected 2 * w holds for a seed of 1.
    dade_graph_reset(g);
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);
    const std::vector<float> wv = values(w), gv = values(gw);
    for (size_t i = 0; i < wv.size(); ++i) {
        // Exact comparison is possible because doubling a float only changes its exponent: 0.3f
        // gives exactly 2.0f * 0.3f.
        EXPECT_EQ(gv[i], 2.0f * wv[i]) << i;
    }
}

// w is [4, 3] and b is [4, 1], so the addition repeats b over three columns. The gradient coming
// back has the shape of the sum, [4, 3], and must be summed over those columns to fit b again.
TEST(AutodiffStruct, BroadcastSourceIsFoldedBack) {
    context       ctx;
    std::mt19937  rng(2);
    dade_tensor * w = param(ctx, "w", 4, 3, rng);
    dade_tensor * b = param(ctx, "b", 4, 1, rng);
    dade_tensor * l = loss_of(ctx, dade_add(ctx, w, b));
    dade_cgraph * g = forward_graph(ctx, l);
    dade_build_backward_expand(ctx, g, nullptr);

    dade_tensor * gb = dade_graph_get_grad(g, b);
    ASSERT_NE(gb, nullptr);
    EXPECT_EQ(gb->op, DADE_OP_REPEAT_BACK);
    EXPECT_TRUE(dade_are_same_shape(gb, b));
    // w already has the shape of the result, so its gradient needs no folding.
    EXPECT_NE(dade_graph_get_grad(g, w)->op, DADE_OP_REPEAT_BACK);

    dade_graph_reset(g);
    ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);
    for (float v : values(gb)) {
        EXPECT_EQ(v, 3.0f); // each element of b reaches three outputs
    }
}

// w*w: two contributions summed by an ADD, in place into the accumulator
// when there is one; an accumulator keeps adding across evaluations.
TEST(AutodiffStruct, ParameterUsedTwiceSumsBothContributions) {
    for (bool with_acc : { false, true }) {
        SCOPED_TRACE(with_acc ? "accumulator" : "no accumulator");
        context       ctx;
        std::mt19937  rng(3);
        dade_tensor * w = param(ctx, "w", 3, 2, rng);
        dade_tensor * l = loss_of(ctx, dade_mul(ctx, w, w));
        dade_cgraph * g = forward_graph(ctx, l);

        // One slot per forward node, in node order, with null meaning no accumulator. The array is
        // sized before the expansion, since that step adds backward nodes to the same graph.
        std::vector<dade_tensor *> accs(dade_graph_n_nodes(g), nullptr);
        dade_tensor *              acc = nullptr;
        if (with_acc) {
            acc = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 2);
            for (int i = 0; i < dade_graph_n_nodes(g); ++i) {
                // The slot index has to be the position of w among the graph's nodes, so it is
                // searched for and not assumed.
                if (dade_graph_node(g, i) == w) {
                    accs[i] = acc;
                }
            }
        }
        // Both variants pass an array; without an accumulator every entry in it is null.
        dade_build_backward_expand(ctx, g, accs.data());

        dade_tensor * gw = dade_graph_get_grad(g, w);
        ASSERT_NE(gw, nullptr);
        EXPECT_EQ(gw->op, DADE_OP_ADD);
        EXPECT_STREQ(dade_get_name(gw), "grad for w");
        EXPECT_EQ(dade_graph_get_grad_acc(g, w), acc);
        if (with_acc) {
            // in place: the sum writes into the accumulator's memory
            EXPECT_EQ(gw->view_src, acc);
            // The gradient is the chain (acc + first) + second. The outer ADD takes the inner one
            // as src[0], and both are views of acc, so neither contribution gets a separate sum
            // tensor.
            EXPECT_EQ(gw->src[0]->op, DADE_OP_ADD);
            EXPECT_EQ(gw->src[0]->view_src, acc);
        } else {
            // With no accumulator the two contributions are added into a tensor with memory of its
            // own.
            EXPECT_EQ(gw->view_src, nullptr);
        }

        dade_graph_reset(g);
        ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);
        const std::vector<float> wv = values(w);
        // In the accumulator variant the gradient node is a view of acc, so the result can be read
        // from acc directly. For an element w = 0.5 the contributions are 0.5 + 0.5 = 1.0.
        std::vector<float>       gv = values(with_acc ? acc : gw);
        for (size_t i = 0; i < wv.size(); ++i) {
            EXPECT_FLOAT_EQ(gv[i], 2.0f * wv[i]) << i;
        }
        if (with_acc) {
            // a second evaluation without a reset adds the same again
            ASSERT_EQ(dade_graph_compute_with_ctx(ctx, g, 2), DADE_STATUS_SUCCESS);
            // The accumulator still held 2 * w when the second run began, so it now holds 4 * w:
            // for w = 0.5 it goes from 1.0 to 2.0.
            gv = values(acc);
            for (size_t i = 0; i < wv.size(); ++i) {
                EXPECT_FLOAT_EQ(gv[i], 4.0f * wv[i]) << i;
            }
        }
    }
}

// An index node computed from a parameter passes nothing on: the F32 copy
// of it needs no gradient (else its I32 source would be refused).
TEST(AutodiffStruct, IntegerNodesGetNoGradient) {
    context       ctx;
    std::mt19937  rng(4);
    dade_tensor * w   = param(ctx, "w", 4, 3, rng);
    dade_tensor * idx = dade_argmax(ctx, w);
    dade_tensor * f   = dade_cast(ctx, idx, DADE_TYPE_F32);
    // f feeds the loss, so the backward walk does meet the branch w, idx, f. The gradient of w has
    // to come from the squared branch alone.
    dade_tensor * l   = dade_add(ctx, dade_sum(ctx, dade_sqr(ctx, w)), dade_sum(ctx, f));
    dade_set_loss(l);
    dade_cgraph * g = forward_graph(ctx, l);
    dade_build_backward_expand(ctx, g, nullptr);

    EXPECT_EQ(dade_graph_get_grad(g, idx), nullptr);
    EXPECT_EQ(dade_graph_get_grad(g, f), nullptr);
    EXPECT_NE(dade_graph_get_grad(g, w), nullptr);
}

TEST(AutodiffStruct, CopyTargetGetsNoGradient) {
    context       ctx;
    std::mt19937  rng(5);
    dade_tensor * a = param(ctx, "a", 4, 3, rng);
    dade_tensor * t = param(ctx, "target", 4, 3, rng);
    // The copy overwrites t, so its earlier values have no influence on the loss. It therefore
    // gets no gradient although it is marked as a parameter, while a receives one through the
    // copy.
    dade_tensor * l = loss_of(ctx, dade_cpy(ctx, a, t));
    dade_cgraph * g = forward_graph(ctx, l);
    dade_build_backward_expand(ctx, g, nullptr);

    EXPECT_EQ(dade_graph_get_grad(g, t), nullptr);
    ASSERT_NE(dade_graph_get_grad(g, a), nullptr);
    EXPECT_STREQ(dade_get_name(dade_graph_get_grad(g, a)), "grad for a");
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

using BuildLoss = dade_tensor * (*) (dade_context *, dade_tensor * w);

struct DeathCase {
    const char * name;
    BuildLoss    build; // returns the loss; w is a [4, 3] parameter
    // Regular expression matched against what the dying process prints; text taken literally has
    // to pass through assert_re or re_literal.
    std::string  pattern;
};

// Does all the work of one case, context included, so that it can run as the statement of a death
// test. The graph is never computed, which lets the builders leave tensor data unset.
void differentiate(BuildLoss build) {
    context       ctx;
    std::mt19937  rng(6);
    dade_tensor * w = param(ctx, "w", 4, 3, rng);
    dade_tensor * l = build(ctx, w);
    dade_cgraph * g = forward_graph(ctx, l);
    dade_build_backward_expand(ctx, g, nullptr);
}

// A constant input: it is not marked as a parameter, so in the cases that use it w stays the one
// tensor asking for a gradient.
dade_tensor * f32(dade_context * ctx, int64_t n0, int64_t n1) {
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, n0, n1);
    memset(t->data, 0, dade_nbytes(t));
    return t;
}

TEST(AutodiffStructDeath, EveryRefusalNamesItsCondition) {
    const DeathCase cases[] = {
        { "no loss",
          [](dade_context * ctx, dade_tensor * w) { return dade_sum(ctx, w); },
          assert_re("any_loss && \"no training loss found, did you forget to call dade_set_loss?\"") },
        { "no parameter",
          [](dade_context * ctx, dade_tensor * w) {
              // differentiate has already marked w, so the flag is cleared again here. The loss is
              // still marked, which gets the expansion past the loss check and on to the parameter
              // check.
              w->flags &= ~DADE_TENSOR_FLAG_PARAM;
              return loss_of(ctx, w);
          },
          assert_re("any_params && \"no trainable parameters found, did you forget to call dade_set_param?\"") },
        { "tanh",
          [](dade_context * ctx, dade_tensor * w) { return loss_of(ctx, dade_tanh(ctx, w)); },
          re_literal("dade_compute_backward: unsupported unary op for backward pass: TANH") + "(.|\n)*fatal error" },
        { "softmax mask",
          [](dade_context * ctx, dade_tensor * w) {
              // The values being normalised are constant and w serves as the mask, so a gradient
              // is wanted for src1 alone.
              dade_tensor * x = f32(ctx, 4, 3);
              return loss_of(ctx, dade_soft_max_ext(ctx, x, w, 1.0f, 0.0f));
          },
          assert_re("(!src1 || !src1_needs_grads) && \"backward pass for softmax mask not implemented\"") },
        { "frequency factors",
          [](dade_context * ctx, dade_tensor * w) {
              dade_tensor * x   = dade_new_tensor_3d(ctx, DADE_TYPE_F32, 8, 1, 3);
              dade_tensor * pos = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 3);
              // The view passes on w's need for a gradient. Its four elements are one factor for
              // each pair of the 8 rotated dimensions, and the three positions match the last
              // dimension of x.
              dade_tensor * ff  = dade_view_1d(ctx, w, 4, 0);
              return loss_of(ctx, dade_rope_ext(ctx, x, pos, ff, 8, 0, 0, 1e4f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f));
          },
          assert_re("(!src2 || !src2_needs_grads) && \"gradients for freq factors not implemented\"") },
        { "labels",
          [](dade_context * ctx, dade_tensor * w) {
              // w takes the place of the labels while the logits are constant. The cross entropy
              // is already a scalar, so it is marked as the loss without another sum.
              dade_tensor * l = dade_cross_entropy_loss(ctx, f32(ctx, 4, 3), w);
              dade_set_loss(l);
              return l;
          },
          assert_re("!src1_needs_grads && \"backward pass for labels not implemented\"") },
        { "non-split swiglu",
          [](dade_context * ctx, dade_tensor * w) { return loss_of(ctx, dade_swiglu(ctx, w)); },
          assert_re("src1 && \"backward pass only implemented for split swiglu\"") },
        { "in-place view",
          [](dade_context * ctx, dade_tensor * w) { return loss_of(ctx, dade_add_inplace(ctx, w, f32(ctx, 4, 3))); },
          assert_re("!node->view_src || node->op == DADE_OP_CPY || node->op == DADE_OP_SET_ROWS || "
                    "node->op == DADE_OP_VIEW || node->op == DADE_OP_RESHAPE || node->op == DADE_OP_PERMUTE || "
                    "node->op == DADE_OP_TRANSPOSE") },
        { "unsupported operator",
          [](dade_context * ctx, dade_tensor * w) { return loss_of(ctx, dade_norm(ctx, w, 1e-5f)); },
          re_literal("dade_compute_backward: unsupported dade op for backward pass: NORM") },
    };
    for (const DeathCase & c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so an abort there leaves the loop free to go on
        // with the next case.
        EXPECT_DEATH(differentiate(c.build), c.pattern);
    }
}

TEST(AutodiffStructDeath, GraphWithoutGradientArrays) {
    context       ctx;
    dade_tensor * w = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_set_param(w);
    dade_tensor * l = loss_of(ctx, w);
    // This graph is created without gradient arrays, whereas forward_graph asks for them with a
    // true third argument. Loss and parameter are both marked, so the missing arrays are the
    // condition that fails.
    dade_cgraph * g = dade_new_graph(ctx);
    dade_build_forward_expand(g, l);
    EXPECT_DEATH(dade_build_backward_expand(ctx, g, nullptr), assert_re("cgraph->grads"));
    // Here the arrays exist but nothing was expanded into the graph, which gets past the first
    // check and fails on the node count.
    dade_cgraph * empty = dade_new_graph_custom(ctx, 16, true);
    EXPECT_DEATH(dade_build_backward_expand(ctx, empty, nullptr), assert_re("cgraph->n_nodes > 0"));
}

} // namespace

}  // namespace test_autodiff_struct
