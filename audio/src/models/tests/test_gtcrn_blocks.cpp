// GTCRN's layer builders against numpy written here from the builders'
// description: the stride-2 transposed convolution (a PyTorch-style
// transposed convolution, kernel 5, padding 2, whose kernel is the stored
// direct kernel flipped and transposed), frequency padding, subband
// features, grouped and depthwise convolutions (and the refusal of a group
// count that does not divide the channels), the grouped temporal block's
// new cache when it holds one frame, and grouped GRU sequences in both
// directions (the CPU's single host node and the unrolled steps).
#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "models/gtcrn/gtcrn_graph.h"
#include "module_test_util.h"

namespace test_gtcrn_blocks {

using namespace engine::audio;
using namespace engine::core;
using module_test::ModuleGraph;

namespace {

// Weight and bias become the next two graph inputs, and the numpy scripts name inputs by letter in
// the order they are made, so a call here uses up two letters. The weight has the direct layout
// [out, in / groups, kh, kw]: 16 to 16 channels in two groups with a 1 x 5 kernel gives [16, 8, 1,
// 5]. Stride, padding and dilation keep the struct's defaults until the caller sets them.
Conv2dLayer layer(ModuleGraph & g, int64_t in, int64_t out, int64_t kh, int64_t kw, int32_t groups) {
    Conv2dLayer l;
    l.in_channels = in;
    l.out_channels = out;
    l.kernel_h = kh;
    l.kernel_w = kw;
    l.groups = groups;
    l.weights.weight = g.input({out, in / groups, kh, kw});
    l.weights.bias = g.input({out});
    return l;
}

// The rows of a weight stack three parts of `hidden` rows: reset gate, update gate, candidate. For
// hidden 4 these are rows 0-3, 4-7 and 8-11, as the script's step() slices them. The input width
// is fixed at 8, half of the 16 features that two groups share. The order of the four inputs sets
// the letters the script reads.
GruWeights gru(ModuleGraph & g, int64_t hidden) {
    GruWeights w;
    w.hidden_size = hidden;
    w.ih.weight = g.input({3 * hidden, 8});
    w.ih.bias = g.input({3 * hidden});
    w.hh.weight = g.input({3 * hidden, hidden});
    w.hh.bias = g.input({3 * hidden});
    return w;
}

}  // namespace

TEST(GTCRNBlocks, TransposedConvolutionIsFlippedKernel) {
    struct Case {
        const char * name;
        int64_t in, out, groups, bins;
    };
    const Case cases[] = {{"33 to 65, two groups", 16, 16, 2, 33}, {"65 to 129, one group", 16, 2, 1, 65}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        const TensorValue x = g.input({1, c.in, 1, c.bins});
        Conv2dLayer l = layer(g, c.in, c.out, 1, 5, int32_t(c.groups));
        l.stride_w = 2;
        l.pad_w = 2;
        const TensorValue y = gtcrn::conv_transpose2d_freq_stride2(g.t.build, x, l);
        // A transposed convolution gives (bins - 1) * 2 - 2 * 2 + 5 bins, so 33 become 65 and 65
        // become 129.
        ASSERT_EQ(y.shape.dims[3], 2 * c.bins - 1);
        // Here a is the input, b the stored kernel and c the bias. Input channel i feeds only the
        // outputs of its own group: with two groups of 8, i = 9 lies in group 1, reads kernel
        // column 1 and adds to outputs 8 to 15. Bin s lands on j = 2s - 2 + t, and positions
        // outside the output are dropped, as padding 2 requires: s = 0, t = 0 gives j = -2.
        g.check(y,
                "x = a.reshape(" + std::to_string(c.in) + ", -1).astype(np.float64)\n"
                "k = b.astype(np.float64)\n"
                "G = " + std::to_string(c.groups) + "\n"
                "I, O, F = x.shape[0], k.shape[0], x.shape[1]\n"
                "ig, og = I // G, O // G\n"
                "wt = np.zeros((I, og, 5))\n"  // PyTorch's transposed layout [in, out/groups, k]
                "for i in range(I):\n"
                "    for o in range(og):\n"
                "        wt[i, o] = k[(i // ig) * og + o, i % ig, 0, ::-1]\n"
                "y = np.zeros((O, 2 * F - 1))\n"
                "for i in range(I):\n"
                "    for o in range(og):\n"
                "        for s in range(F):\n"
                "            for t in range(5):\n"
                "                j = 2 * s - 2 + t\n"
                "                if 0 <= j < 2 * F - 1: y[(i // ig) * og + o, j] += x[i, s] * wt[i, o, t]\n"
                "r = (y + c[:, None]).ravel()\n",
                2e-5);
    }
}

TEST(GTCRNBlocks, PadFreqAndSubbandFeatures) {
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 2, 1, 66});
        const TensorValue y = gtcrn::pad_freq(g.t.build, x, 2);
        // The padding is uneven, two zero bins before and one after, so 66 bins become 69.
        ASSERT_EQ(y.shape.dims[3], 69);
        g.check(y, "np.concatenate([np.zeros((1, 2, 1, 2)), a, np.zeros((1, 2, 1, 1))], axis=3).ravel()");
    }
    {
        ModuleGraph g;
        const TensorValue x = g.input({1, 3, 1, 129});
        const TensorValue y = gtcrn::sfe_freq(g.t.build, x);
        ASSERT_EQ(y.shape.dims[1], 9);
        // Three output channels per input channel hold the bin below, the bin itself and the bin
        // above, interleaved by input channel. Bins past either end read as zero.
        g.check(y,
                "x = a.reshape(3, 129)\n"
                "y = np.zeros((9, 129))\n"
                "for i in range(3):\n"
                "    y[3 * i, 1:] = x[i, :-1]\n"
                "    y[3 * i + 1] = x[i]\n"
                "    y[3 * i + 2, :-1] = x[i, 1:]\n"
                "r = y.ravel()\n");
    }
}

TEST(GTCRNBlocks, GroupedAndDepthwiseConvolutions) {
    // Only frequency is padded. Time gets no padding, so T frames shrink to T - dil * (kh - 1),
    // and the caller must supply the past frames. Output o belongs to group o // (O // G) and
    // reads the cg input channels starting at g * cg. With 33 bins, padding 2, kernel 5 and stride
    // 2 there are (33 + 4 - 5) // 2 + 1 = 17 output bins.
    const std::string conv =
        "def conv(x, k, bias, G, stride, pad, dil):\n"
        "    C, T, F = x.shape\n"
        "    O, cg, kh, kw = k.shape\n"
        "    xp = np.zeros((C, T, F + 2 * pad)); xp[:, :, pad:pad + F] = x\n"
        "    To = T - dil * (kh - 1); Fo = (F + 2 * pad - kw) // stride + 1\n"
        "    y = np.zeros((O, To, Fo)) + bias[:, None, None]\n"
        "    for o in range(O):\n"
        "        g = o // (O // G)\n"
        "        for i in range(cg):\n"
        "            for u in range(kh):\n"
        "                for v in range(kw):\n"
        "                    y[o] += k[o, i, u, v] * xp[g * cg + i, u * dil:u * dil + To, v:v + stride * (Fo - 1) + 1:stride]\n"
        "    return y\n";
    {
        SCOPED_TRACE("16 to 16 in two groups, kernel 1 x 5, stride 2");
        ModuleGraph g;
        const TensorValue x = g.input({1, 16, 1, 33});
        Conv2dLayer l = layer(g, 16, 16, 1, 5, 2);
        l.stride_w = 2;
        l.pad_w = 2;
        g.check(gtcrn::conv2d_grouped(g.t.build, x, l), conv + "r = conv(a[0], b, c, 2, 2, 2, 1).ravel()\n", 2e-5);
    }
    {
        SCOPED_TRACE("depthwise 3 x 3, time dilation 2 over five frames");
        ModuleGraph g;
        const TensorValue x = g.input({1, 16, 5, 33});
        Conv2dLayer l = layer(g, 16, 16, 3, 3, 16);
        l.pad_w = 1;
        // Three taps two frames apart span 2 * 2 + 1 = 5 frames, so five input frames leave
        // exactly one output frame.
        l.dilation_h = 2;
        const TensorValue y = gtcrn::conv2d_grouped(g.t.build, x, l);
        ASSERT_EQ(y.shape.dims[2], 1);
        g.check(y, conv + "r = conv(a[0], b, c, 16, 1, 1, 2).ravel()\n", 2e-5);
    }
    ModuleGraph g;
    const TensorValue x = g.input({1, 16, 1, 33});
    // Sixteen channels do not divide by 3. The layer has no weights set, so the refusal has to
    // come from the channel and group counts.
    Conv2dLayer l;
    l.in_channels = l.out_channels = 16;
    l.groups = 3;
    EXPECT_EQ(audio_test::error_message([&] { gtcrn::conv2d_grouped(g.t.build, x, l); }),
              "GTCRN grouped conv shape mismatch");
}

TEST(GTCRNBlocks, OneFrameCacheIsTheCurrentFrame) {
    // A block whose depthwise kernel spans two frames, so a one-frame cache
    // suffices: its new cache is the first stage's output for this frame.
    ModuleGraph g;
    const TensorValue x = g.input({1, 16, 1, 33});      // a
    // The expected value below never reads b: with room for one frame, the old frame is pushed out
    // entirely.
    const TensorValue cache = g.input({1, 16, 1, 33});  // b
    const TensorValue tra = g.input({1, 16});           // c
    const TensorValue ones = g.input({1, 16}, DADE_TYPE_F32, std::vector<float>(16, 1.0f));
    GTConvBlockWeights w;
    // Eight of the 16 channels go through the subband features, which triple them to the 24 inputs
    // of this convolution.
    w.point_conv1 = layer(g, 24, 16, 1, 1, 1);  // e, f
    // A batch norm is given in folded form, one factor and one offset per channel, applied as y *
    // g + h.
    w.point_bn1 = {g.input({16}), g.input({16})};  // g, h
    w.point_act = g.input({1});                    // i
    w.depth_conv = layer(g, 16, 16, 2, 3, 16);
    w.depth_conv.pad_w = 1;
    w.depth_bn = {g.input({16}), g.input({16})};
    w.depth_act = g.input({1});
    w.point_conv2 = layer(g, 16, 8, 1, 1, 1);
    w.point_bn2 = {g.input({8}), g.input({8})};
    w.att_gru = gru(g, 16);
    w.att_fc = {g.input({8, 16}), g.input({8})};
    const gtcrn::GTBlockOutput out = gtcrn::gt_block(g.t.build, x, cache, tra, ones, w, false);
    ASSERT_EQ(out.cache.shape.dims[2], 1);
    // The loop variable is i_ because i is already the activation's slope, which multiplies the
    // values that are not positive. The inputs made after i belong to later stages and do not
    // affect the cache.
    g.check(out.cache,
            "x = a.reshape(16, 33)[:8]\n"
            "s = np.zeros((24, 33))\n"
            "for i_ in range(8):\n"
            "    s[3 * i_, 1:] = x[i_, :-1]; s[3 * i_ + 1] = x[i_]; s[3 * i_ + 2, :-1] = x[i_, 1:]\n"
            "y = e.reshape(16, 24) @ s + f[:, None]\n"
            "y = y * g[:, None] + h[:, None]\n"
            "r = np.where(y > 0, y, i[0] * y).ravel()\n",
            2e-5);
}

TEST(GTCRNBlocks, GroupedGruSequences) {
    struct Case {
        const char * name;
        int64_t N, L;
        bool reverse;
        bool unrolled;  // the step-by-step nodes other backends build, here computed on the CPU
    };
    // The host node shares rows out between the graph's two threads: 33
    // rows split unevenly, 3 rows leave one thread a single row.
    const Case cases[] = {{"forward over 5 positions", 1, 5, false, false},
                          {"reverse over 5 positions", 1, 5, true, false},
                          {"one position for 3 rows", 3, 1, false, false},
                          {"reverse over 33 positions, the intra-frame shape", 1, 33, true, false},
                          {"one position for 33 rows, the inter-frame shape", 33, 1, false, false},
                          {"unrolled, reverse over 5 positions", 1, 5, true, true},
                          {"unrolled, 2 rows over 3 positions", 2, 3, false, true}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph g;
        // This has to be set before the sequence is built, since the builder picks the nodes from
        // it.
        if (c.unrolled) g.t.build.backend_type = BackendType::vulkan;
        const TensorValue x = g.input({c.N, c.L, 16});  // a
        const TensorValue h0 = g.input({c.N, 8});       // b
        const TensorValue ones = g.input({c.N, 4}, DADE_TYPE_F32, std::vector<float>(size_t(c.N * 4), 1.0f));  // c
        // Braced initialisers run left to right, so the first group is sure to get letters d to g
        // and the second h to k. As function arguments the two calls could run in either order and
        // swap the groups' weights.
        GroupedGruWeights w{gru(g, 4), gru(g, 4)};  // d..g, h..k
        const TensorValue y = gtcrn::grouped_gru_sequence(g.t.build, x, h0, ones, w, c.reverse);
        // The reset gate scales the hidden product after its bias is added, r * (h @ wh.T + bh),
        // not the state before it. The groups split both the 16 features and the 8 state values in
        // half and never mix. In reverse, outputs stay at their own position, so position 0 holds
        // the final state. Inside step(), h is the state; in the loop it is the second group's
        // input weight.
        g.check(y,
                "def step(x, h, wi, bi, wh, bh):\n"
                "    gi = x @ wi.T + bi; gh = h @ wh.T + bh\n"
                "    sig = lambda v: 1 / (1 + np.exp(-v))\n"
                "    r = sig(gi[:, :4] + gh[:, :4]); z = sig(gi[:, 4:8] + gh[:, 4:8])\n"
                "    n = np.tanh(gi[:, 8:] + r * gh[:, 8:])\n"
                "    return (1 - z) * n + z * h\n"
                "x = a.astype(np.float64); L = x.shape[1]\n"
                "out = np.zeros((x.shape[0], L, 8)); h1 = b[:, :4]; h2 = b[:, 4:]\n"
                "order = range(L - 1, -1, -1) if " + std::string(c.reverse ? "True" : "False") + " else range(L)\n"
                "for t in order:\n"
                "    h1 = step(x[:, t, :8], h1, d, e, f, g)\n"
                "    h2 = step(x[:, t, 8:], h2, h, i, j, k)\n"
                "    out[:, t, :4] = h1; out[:, t, 4:] = h2\n"
                "r = out.ravel()\n",
                2e-5);
    }
}

}  // namespace test_gtcrn_blocks
