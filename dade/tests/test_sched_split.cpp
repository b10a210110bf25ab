// Scheduler: creation, assignment of nodes to backends, cutting into splits,
// copy naming, the allocation graph and the assignment dump.

#include "sched_fake_backend.h"

namespace test_sched_split {

using namespace sched_test;

namespace {

// The initialiser calls configure_death_tests() while the program starts up, so the call is made
// before a TEST body reaches an EXPECT_DEATH.
const bool death_configured = configure_death_tests();

// Turns the backend handle into its index in the list given at creation; in a Rig, 0 is the
// accelerator and 1 the CPU. A tensor without an assignment gives -1 instead of passing a null
// handle to the id lookup.
int backend_of(dade_backend_sched_t sched, dade_tensor * t) {
    dade_backend_t b = dade_backend_sched_get_tensor_backend(sched, t);
    return b ? dade_backend_sched_backend_id(sched, b) : -1;
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

TEST(SchedCreate, RejectsBadBackendLists) {
    Rig rig;
    // An array needs at least one element, so the empty list is expressed by the count 0 alone.
    dade_backend_t none[1] = { rig.cpu.get() };
    EXPECT_DEATH(dade_backend_sched_new(none, nullptr, 0, 16, false, false), assert_re("n_backends > 0"));

    // 17 is one above the limit: BackendIdArraysGrowWithTheGraph creates a scheduler with 16.
    // Repeating one handle is enough, because the expected message is that of the count check.
    std::vector<dade_backend_t> many(17, rig.cpu.get());
    EXPECT_DEATH(dade_backend_sched_new(many.data(), nullptr, 17, 16, false, false),
                 assert_re("n_backends <= DADE_SCHED_MAX_BACKENDS"));

    // The list runs from highest to lowest priority and has to end with a CPU device, so the same
    // two backends in swapped order are refused.
    dade_backend_t cpu_first[2] = { rig.cpu.get(), rig.acc.get() };
    EXPECT_DEATH(dade_backend_sched_new(cpu_first, nullptr, 2, 16, false, false),
                 assert_re("dade_backend_dev_type(dade_backend_get_device(backends[n_backends - 1])) == "
                           "DADE_BACKEND_DEVICE_TYPE_CPU"));

    // the accelerator cannot compute in the CPU's buffers
    dade_backend_buffer_type_t bufts[2] = { dade_backend_cpu_buffer_type(), dade_backend_cpu_buffer_type() };
    // The order is valid here, which leaves the accelerator's buffer type at index 0 as the reason
    // for the abort.
    dade_backend_t both[2] = { rig.acc.get(), rig.cpu.get() };
    EXPECT_DEATH(dade_backend_sched_new(both, bufts, 2, 16, false, false),
                 assert_re("dade_backend_supports_buft(backends[b], sched->bufts[b])"));
}

// Each mode gets its own Rig in its own block, so the event counter of one scheduler does not
// carry over into the checks on the other.
TEST(SchedCreate, DefaultsAndParallelMode) {
    {
        Rig rig;
        dade_backend_sched_t s = rig.make(false);
        EXPECT_EQ(dade_backend_sched_get_n_backends(s), 2);
        // Without parallel mode there is a single copy index, and creation makes no events at all.
        EXPECT_EQ(dade_backend_sched_get_n_copies(s), 1);
        EXPECT_EQ(dade_backend_sched_get_backend(s, 0), rig.acc.get());
        EXPECT_EQ(dade_backend_sched_get_buffer_type(s, rig.acc.get()), rig.acc.get_buft());
        EXPECT_EQ(dade_backend_sched_get_buffer_type(s, rig.cpu.get()), dade_backend_cpu_buffer_type());
        EXPECT_EQ(rig.acc.n_events, 0);
        // A new scheduler starts out reset but not allocated. Pinning a tensor clears is_reset, as
        // PinnedTensorKeepsItsBackend shows.
        EXPECT_TRUE(s->is_reset);
        EXPECT_FALSE(s->is_alloc);
        // With two backends the valid indexes are 0 and 1, so 2 is the first one past the end.
        // EXPECT_DEATH runs the call in a child process, which leaves this scheduler usable.
        EXPECT_DEATH(dade_backend_sched_get_backend(s, 2), assert_re("i >= 0 && i < sched->n_backends"));
    }
    {
        Rig rig;
        dade_backend_sched_t s = rig.make(true);
        EXPECT_EQ(dade_backend_sched_get_n_copies(s), 4);
        // the accelerator's device makes events, the CPU's none
        EXPECT_EQ(rig.acc.n_events, 4);
        // events is indexed by backend first and copy second. One event per copy on the
        // accelerator accounts for the count of 4; the CPU's row stays null, so code that uses
        // these entries must allow for null.
        for (int c = 0; c < 4; c++) {
            EXPECT_NE(s->events[0][c], nullptr);
            EXPECT_EQ(s->events[1][c], nullptr);
        }
        // Freed by hand because the check that follows needs the events to be gone while the rig
        // still exists. Clearing rig.sched keeps the rig from holding on to a freed scheduler.
        dade_backend_sched_free(s);
        rig.sched = nullptr;
        EXPECT_EQ(rig.acc.n_events, 0);
    }
}

TEST(SchedCreate, ForeignBackendIsFatal) {
    Rig rig;
    // A working backend that was not in the list given at creation, so looking up its index finds
    // nothing.
    FakeAccel other("ACC9");
    dade_backend_sched_t s = rig.make();
    Ctx ctx;
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    // The three calls share this range check on the looked-up index, so one expression serves for
    // all. The tensor t exists only to give the last call a valid argument.
    const std::string re = assert_re("backend_index >= 0 && backend_index < sched->n_backends");
    EXPECT_DEATH(dade_backend_sched_get_buffer_type(s, other.get()), re);
    EXPECT_DEATH(dade_backend_sched_get_buffer_size(s, other.get()), re);
    EXPECT_DEATH(dade_backend_sched_set_tensor_backend(s, t, other.get()), re);
}

// ---------------------------------------------------------------------------
// Assignment and splits
// ---------------------------------------------------------------------------

TEST(SchedSplit, AllWeightsOnAcceleratorGiveOneSplit) {
    Rig rig;
    Ctx wctx;
    // Both weights have to exist in wctx before Weights is constructed, since it gives memory to
    // the tensors the context holds at that point.
    dade_tensor * w1 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "w1");
    dade_tensor * w2 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "w2");
    Weights wb(wctx, rig.acc.get_buft());

    Ctx ctx;
    dade_tensor * m = named(dade_mul_mat(ctx, w1, w2), "m");
    dade_tensor * o = named(dade_add(ctx, m, w2), "o");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, o);

    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, g);
    EXPECT_EQ(dade_backend_sched_get_n_splits(s), 1);
    // The layout lists each split as backend[first..end) with end excluded, so [0..2) covers nodes
    // 0 and 1, m and o.
    EXPECT_EQ(split_layout(s), "ACC0[0..2)");
    // Everything the two nodes read is either accelerator weights or a result of the same split,
    // so nothing has to be copied in.
    EXPECT_EQ(s->splits[0].n_inputs, 0);
    EXPECT_EQ(backend_of(s, m), 0);
    EXPECT_EQ(backend_of(s, o), 0);
}

// x -> mul_mat(W, x) on the accelerator -> relu (CPU only) -> add(., b) with b
// on the accelerator: three splits and three crossings.
struct ThreeSplitGraph {
    // Weights live in their own context because they get memory before scheduling, while the
    // tensors in ctx are left for the scheduler to place. Members are destroyed in reverse order,
    // so wb goes before the contexts.
    Ctx wctx;
    Ctx ctx;
    dade_tensor * W;
    dade_tensor * b;
    dade_tensor * x;
    dade_tensor * h;
    dade_tensor * r;
    dade_tensor * o;
    dade_cgraph * g;
    // Held by pointer because it can only be built in the constructor body, once W and b have been
    // added to wctx.
    std::unique_ptr<Weights> wb;

    // The three splits appear only if the caller has removed DADE_OP_UNARY from acc.ops, as the
    // tests using this graph do; with it, nothing would force the relu onto the CPU.
    explicit ThreeSplitGraph(FakeAccel & acc) {
        // W is 4 by 3 and x is 4 by 2: the product runs over the shared dimension of 4, and b's 3
        // elements match W's second dimension in the later add.
        W = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 3), "W");
        b = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 3), "b");
        wb = std::make_unique<Weights>(wctx, acc.get_buft());
        x = named(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 2), "x");
        // The input flag is what sends x to the CPU even though its only reader runs on the
        // accelerator, and that makes x the first of the three crossings.
        dade_set_input(x);
        h = named(dade_mul_mat(ctx, W, x), "h");
        r = named(dade_relu(ctx, h), "r");
        o = named(dade_add(ctx, r, b), "o");
        dade_set_output(o);
        g = new_graph(ctx);
        dade_build_forward_expand(g, o);
    }
};

TEST(SchedSplit, UnsupportedOperatorBetweenSupportedOnes) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    ThreeSplitGraph t(rig.acc);
    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, t.g);

    // A fatal assertion, because the checks below index splits 0 to 2 and would read past the
    // valid entries if there were fewer.
    ASSERT_EQ(dade_backend_sched_get_n_splits(s), 3);
    EXPECT_EQ(split_layout(s), "ACC0[0..1) CPU[1..2) ACC0[2..3)");
    EXPECT_EQ(input_names(s, 0), "x");
    EXPECT_EQ(input_names(s, 1), "h");
    EXPECT_EQ(input_names(s, 2), "r");
    // the graph input was placed on the CPU, the nodes read the copies
    EXPECT_EQ(backend_of(s, t.x), 1);
    // Splitting rewrites the graph's own nodes: h read x before and now reads a copy. The name is
    // made of the reading backend, the source's name and the copy index, so "CPU#h#0" is h on the
    // CPU for index 0.
    EXPECT_STREQ(t.h->src[1]->name, "ACC0#x#0");
    EXPECT_STREQ(t.r->src[0]->name, "CPU#h#0");
    EXPECT_STREQ(t.o->src[0]->name, "ACC0#r#0");
    EXPECT_EQ(t.o->src[1], t.b);  // weights on the accelerator are read in place
    EXPECT_EQ(t.h->src[0], t.W);
    // copies keep the type, shape and strides of their source
    EXPECT_TRUE(dade_are_same_layout(t.h->src[1], t.x));
    // With a single copy index the copies carry neither flag, although x itself is an input. In
    // parallel mode they carry both, see ParallelCopiesAreNamedPerIndexAndKept.
    EXPECT_EQ(t.h->src[1]->flags & (DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_OUTPUT), 0);
    // every crossing tensor is read by a computed node
    for (dade_tensor * in : { t.x, t.h, t.r }) {
        EXPECT_EQ(s->copy_needed[dade_backend_sched_slot(s, in)], 1) << in->name;
    }
    // each split graph views the source graph's nodes and has its own id
    EXPECT_EQ(s->splits[1].graph.n_nodes, 1);
    // The split graph points at the very node of the source graph, not at a duplicate, so a change
    // to one is seen through the other.
    EXPECT_EQ(s->splits[1].graph.nodes[0], t.r);
    EXPECT_NE(s->splits[0].graph.uid, 0u);
    EXPECT_NE(s->splits[0].graph.uid, s->splits[1].graph.uid);
    EXPECT_NE(t.g->uid, 0u);
}

TEST(SchedSplit, ParallelCopiesAreNamedPerIndexAndKept) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    ThreeSplitGraph t(rig.acc);
    dade_backend_sched_t s = rig.make(true);
    // Set by hand before splitting, so that a node wired to copy 0 regardless of the current index
    // would be noticed.
    s->cur_copy = 2;
    dade_backend_sched_split_graph(s, t.g);

    // The table of copies is addressed by the source tensor's slot, then by the reading backend,
    // then by the copy index. The slot is that of h itself, not that of one of its copies.
    const size_t slot = dade_backend_sched_slot(s, t.h);
    for (int c = 0; c < 4; c++) {
        dade_tensor * cp = dade_backend_sched_copy_of(s, slot, 1, c);
        ASSERT_NE(cp, nullptr);
        EXPECT_EQ(std::string(cp->name), "CPU#h#" + std::to_string(c));
        EXPECT_EQ(cp->flags & (DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_OUTPUT),
                  DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_OUTPUT);
        // h is computed on backend 0, so nothing there needs a copy of it and the entries stay
        // null for the four indexes.
        EXPECT_EQ(dade_backend_sched_copy_of(s, slot, 0, c), nullptr);
    }
    // the node reads the copy of the current index
    EXPECT_STREQ(t.r->src[0]->name, "CPU#h#2");
}

TEST(SchedSplit, PreallocatedTensorNoBackendCanRun) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Ctx wctx;
    dade_tensor * w = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w");
    // Created in the weights' context on purpose: having memory already ties the node to the
    // accelerator's buffer, while the erased UNARY keeps the accelerator from running it. The CPU
    // could run it but is not chosen instead.
    dade_tensor * r = named(dade_relu(wctx, w), "r_pre");
    Weights wb(wctx, rig.acc.get_buft());  // r too gets memory on the accelerator
    dade_cgraph * g = new_graph(wctx);
    dade_build_forward_expand(g, r);
    dade_backend_sched_t s = rig.make();
    EXPECT_DEATH(dade_backend_sched_split_graph(s, g),
                 re_literal("pre-allocated tensor (r_pre) in a buffer (ACC0) that cannot run the operation (UNARY)"));
}

TEST(SchedSplit, NoBackendSupportsTheNode) {
    Rig rig;
    // The two fakes are configured in opposite ways: the accelerator runs what its ops set lists,
    // the CPU runs what its unsupported set does not list. For the node to end up without a
    // backend, SQR must be ruled out on both.
    rig.cpu.unsupported.insert(DADE_OP_SQR);
    Ctx ctx;
    dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
    dade_set_input(x);
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, dade_sqr(ctx, x));
    dade_backend_sched_t s = rig.make();
    // The node's backend id is still -1 when the splitting has tried the backends, and that is
    // fatal rather than falling back to the CPU.
    EXPECT_DEATH(dade_backend_sched_split_graph(s, g), assert_re("*cur_backend_id != -1"));
}

// ROPE is not assigned by its weights: it follows its neighbour, here the
// CPU. Reading the accelerator's weights, which the CPU cannot use, then
// starts a split of its own on the same backend.
TEST(SchedSplit, RopeFollowsNeighboursAndWeightsStartASplit) {
    Rig rig;
    Ctx wctx;
    // The last dimension of 3 matches the three positions in pos.
    dade_tensor * wa = named(dade_new_tensor_3d(wctx, DADE_TYPE_F32, 4, 2, 3), "wa");
    Weights wb_acc(wctx, rig.acc.get_buft());
    Ctx cctx;
    // The CPU weights are what pull n1 onto the CPU and so give the rope node a CPU neighbour to
    // follow.
    dade_tensor * wc = named(dade_new_tensor_1d(cctx, DADE_TYPE_F32, 4), "wc");
    Weights wb_cpu(cctx, dade_backend_cpu_buffer_type());

    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_set_input(x);
    dade_tensor * pos = named(dade_new_tensor_1d(ctx, DADE_TYPE_I32, 3), "pos");
    dade_set_input(pos);
    dade_tensor * n1 = named(dade_add(ctx, x, wc), "n1");
    dade_tensor * n2 = named(dade_rope(ctx, wa, pos, 4, 0), "n2");
    dade_cgraph * g = new_graph(ctx);
    // The order of these two calls sets the node order: n1 becomes node 0 and n2 node 1, which
    // makes n1 the neighbour that n2 takes its backend from.
    dade_build_forward_expand(g, n1);
    dade_build_forward_expand(g, n2);

    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, g);
    EXPECT_EQ(backend_of(s, n1), 1);
    EXPECT_EQ(backend_of(s, n2), 1);
    // Two adjacent splits on one backend are valid, so a change of backend is not the only thing
    // that ends a split. pos is not among the inputs of the second one because it is already on
    // the CPU.
    EXPECT_EQ(split_layout(s), "CPU[0..1) CPU[1..2)");
    EXPECT_EQ(input_names(s, 1), "wa");
}

TEST(SchedSplit, GraphInputGoesToTheCpu) {
    Rig rig;
    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_set_input(x);
    dade_tensor * y = named(dade_add(ctx, x, x), "y");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, y);
    dade_backend_sched_t s = rig.make();
    // Asks for the placement of x on its own, before splitting. The result has to agree with what
    // the full pass assigns below.
    EXPECT_EQ(dade_backend_sched_backend_id_from_cur(s, x), 1);
    dade_backend_sched_split_graph(s, g);
    EXPECT_EQ(backend_of(s, x), 1);
    // nothing spreads from the accelerator, so the node goes where its
    // source is readable
    EXPECT_EQ(backend_of(s, y), 1);
    EXPECT_EQ(dade_backend_sched_get_n_splits(s), 1);
}

TEST(SchedSplit, OpOffloadMovesHostWeightNodesToTheAccelerator) {
    // Both switches are needed: the scheduler must have been created with op_offload and the
    // accelerator must answer yes for the operation. If either is false, m stays with its weights
    // on the CPU, index 1.
    struct Case {
        bool op_offload;
        bool offload_answer;
        int  expected;
    };
    for (const Case & c : { Case{ true, true, 0 }, Case{ false, true, 1 }, Case{ true, false, 1 } }) {
        Rig rig;
        // This is the accelerator's answer when asked whether it wants the operation; the
        // scheduler's own switch is the last argument of make() below.
        rig.acc.offload = c.offload_answer;
        Ctx wctx;
        dade_tensor * w = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "w");
        Weights wb(wctx, dade_backend_cpu_buffer_type());
        Ctx ctx;
        dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
        dade_set_input(x);
        dade_tensor * m = named(dade_mul_mat(ctx, w, x), "m");
        dade_cgraph * g = new_graph(ctx);
        dade_build_forward_expand(g, m);
        dade_backend_sched_t s = rig.make(false, 256, c.op_offload);
        // The decision already shows in the lookup for the single node, and the split that follows
        // must not move the node elsewhere.
        EXPECT_EQ(dade_backend_sched_backend_id_from_cur(s, m), c.expected)
            << "op_offload " << c.op_offload << " offload_op " << c.offload_answer;
        dade_backend_sched_split_graph(s, g);
        EXPECT_EQ(backend_of(s, m), c.expected);
        if (c.expected == 0) {
            // the accelerator reads the host weights through a copy
            EXPECT_EQ(input_names(s, 0), "w,x");
        }
    }
}

// Two backends sharing the CPU's buffer type: a node the CPU got moves to
// the higher-priority backend when that one supports it and can read its
// sources; a pinned node stays.
TEST(SchedSplit, SharedBufferTypeMovesNodesUpUnlessPinned) {
    for (bool pin : { false, true }) {
        Rig rig;
        // Needed for creation to succeed: the list below gives the accelerator the CPU's buffer
        // type, and a backend that does not support its assigned type is refused.
        rig.acc.extra_bufts.insert(dade_backend_cpu_buffer_type());
        Ctx wctx;
        dade_tensor * w1 = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w1");
        dade_tensor * w2 = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w2");
        MappedWeights mw(wctx);  // host memory the accelerator cannot use
        Ctx ctx;
        dade_tensor * n0 = named(dade_add(ctx, w1, w2), "n0");
        dade_tensor * n1 = named(dade_relu(ctx, n0), "n1");
        dade_cgraph * g = new_graph(ctx);
        dade_build_forward_expand(g, n1);

        dade_backend_buffer_type_t bufts[2] = { dade_backend_cpu_buffer_type(), dade_backend_cpu_buffer_type() };
        dade_backend_sched_t s = rig.make(false, 256, false, bufts);
        // Pinning has to come before the split, as the split is what assigns the remaining tensors
        // and moves them up.
        if (pin) {
            dade_backend_sched_set_tensor_backend(s, n1, rig.cpu.get());
        }
        dade_backend_sched_split_graph(s, g);
        // n0 reads the mapped weights directly, which the accelerator cannot do, so it stays on
        // the CPU in both cases. Only n1, whose source is in a buffer both can read, is free to
        // move.
        EXPECT_EQ(backend_of(s, n0), 1);
        EXPECT_EQ(backend_of(s, n1), pin ? 1 : 0);
        // no copy: both backends read the CPU compute buffers
        EXPECT_EQ(n1->src[0], n0);
        // Unpinned, n0 on the CPU and n1 on the accelerator make two splits even though no data is
        // copied between them; pinned, both nodes share one.
        EXPECT_EQ(dade_backend_sched_get_n_splits(s), pin ? 1 : 2);
    }
}

TEST(SchedSplit, CopiesAreSharedBySplitsOnTheSameBackend) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    Ctx wctx;
    dade_tensor * w1 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "w1");
    dade_tensor * w2 = named(dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4), "w2");
    Weights wb(wctx, rig.acc.get_buft());
    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 1), "x");
    dade_set_input(x);
    dade_tensor * a1 = named(dade_mul_mat(ctx, w1, x), "a1");
    dade_tensor * r  = named(dade_relu(ctx, a1), "r");
    dade_tensor * a2 = named(dade_mul_mat(ctx, w2, x), "a2");
    // Since r is the first source, the expansion visits a1 and r before a2, which gives the node
    // order a1, r, a2, f. That puts the relu between the two multiplications and a second
    // accelerator split after it.
    dade_tensor * f  = named(dade_add(ctx, r, a2), "f");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, f);

    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, g);
    EXPECT_EQ(split_layout(s), "ACC0[0..1) CPU[1..2) ACC0[2..4)");
    EXPECT_EQ(input_names(s, 0), "x");
    EXPECT_EQ(input_names(s, 1), "a1");
    EXPECT_EQ(input_names(s, 2), "r");  // x's copy exists already
    // Compared by pointer: two copies of x on the accelerator could have the same name, but
    // sharing means one tensor. The later split therefore relies on the earlier one having filled
    // it.
    EXPECT_EQ(a1->src[1], a2->src[1]);
}

TEST(SchedSplit, InputArrayGrowsWithoutANewSplit) {
    for (bool parallel : { false, true }) {
        Rig rig;
        Ctx wctx;
        dade_tensor * w = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w");
        Weights wb(wctx, rig.acc.get_buft());
        Ctx ctx;
        // A running sum that starts from the accelerator's weights, so the chain of additions is
        // placed there and each x has to cross over.
        dade_tensor * acc = w;
        // 31 is one more than the first capacity of 30, so the last input forces exactly one
        // further growth, to 60.
        for (int i = 0; i < 31; i++) {
            dade_tensor * x = dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4);
            dade_format_name(x, "x%d", i);
            dade_set_input(x);
            acc = dade_add(ctx, acc, x);
        }
        dade_cgraph * g = new_graph(ctx);
        dade_build_forward_expand(g, acc);

        // Capturing starts before the scheduler exists, so that the first growth from 0 to 30 is
        // recorded too.
        LogCapture log;
        dade_backend_sched_t s = rig.make(parallel);
        dade_backend_sched_split_graph(s, g);
        // Running out of room enlarges the array instead of closing the split, so the 31 additions
        // stay together.
        ASSERT_EQ(dade_backend_sched_get_n_splits(s), 1);
        EXPECT_EQ(s->splits[0].n_inputs, 31);
        EXPECT_EQ(s->splits[0].inputs_capacity, 60);
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_DEBUG,
                                 "dade_backend_sched_split_inputs_grow: increasing split inputs capacity from 0 to 30\n"));
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_DEBUG,
                                 "dade_backend_sched_split_inputs_grow: increasing split inputs capacity from 30 to 60\n"));
        // user inputs are listed per copy in parallel mode only
        EXPECT_EQ(s->n_graph_inputs, parallel ? 31 : 0);
        // Room for 30 is there even when no graph inputs are listed; only the 31st entry in
        // parallel mode doubles it.
        EXPECT_EQ(s->graph_inputs_capacity, parallel ? 60 : 30);
        EXPECT_EQ(log.contains(DADE_LOG_LEVEL_DEBUG, "dade_backend_sched_graph_inputs_grow: increasing graph inputs "
                                                     "capacity from 30 to 60\n"),
                  parallel);
    }
}

TEST(SchedSplit, UncomputedReadersDoNotNeedTheCopy) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    ThreeSplitGraph t(rig.acc);
    // Cleared after the graph is built and before it is split, so r stays in the graph as a node
    // that is not going to be computed.
    t.r->flags &= ~DADE_TENSOR_FLAG_COMPUTE;
    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, t.g);
    // The copy is still created and wired in, which keeps the layout the same; only its
    // copy_needed entry says that filling it is unnecessary. x keeps its 1 because h is still
    // computed.
    EXPECT_STREQ(t.r->src[0]->name, "CPU#h#0");
    EXPECT_EQ(s->copy_needed[dade_backend_sched_slot(s, t.h)], 0);
    EXPECT_EQ(s->copy_needed[dade_backend_sched_slot(s, t.x)], 1);
}

TEST(SchedSplit, PinnedTensorKeepsItsBackend) {
    Rig rig;
    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_set_input(x);
    dade_tensor * y = named(dade_add(ctx, x, x), "y");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, y);
    dade_backend_sched_t s = rig.make();
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(s, y), nullptr);
    // Unpinned, this same graph puts y on the CPU, see GraphInputGoesToTheCpu, so the accelerator
    // can only come from the pin. x stays on the CPU and is read through a copy.
    dade_backend_sched_set_tensor_backend(s, y, rig.acc.get());
    EXPECT_FALSE(s->is_reset);
    dade_backend_sched_split_graph(s, g);
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(s, y), rig.acc.get());
    EXPECT_STREQ(y->src[0]->name, "ACC0#x#0");
    // A reset drops the assignments, pins included, so a pin has to be set again before the next
    // split.
    dade_backend_sched_reset(s);
    EXPECT_EQ(dade_backend_sched_get_tensor_backend(s, y), nullptr);
}

// ---------------------------------------------------------------------------
// Splitting again
// ---------------------------------------------------------------------------

// A second split of the same graph without a reset re-creates the context
// of copies: the nodes must read fresh, valid copies again, not tensors of
// the old context whose memory now holds other records.
TEST(SchedSplit, SecondSplitWithoutResetMakesFreshCopies) {
    for (bool reset_between : { false, true }) {
        Rig rig;
        rig.acc.ops.erase(DADE_OP_UNARY);
        ThreeSplitGraph t(rig.acc);
        dade_backend_sched_t s = rig.make();
        // In the run with a reset this pin is lost, yet x ends up on the CPU both times because it
        // is a graph input.
        dade_backend_sched_set_tensor_backend(s, t.x, rig.cpu.get());
        dade_backend_sched_split_graph(s, t.g);
        const std::string first = split_layout(s);

        if (reset_between) {
            dade_backend_sched_reset(s);
        }
        // At this point the nodes still read the copies of the first split. Their sources have to
        // be led back to x, h and r, or the inputs would be listed as copies of copies.
        dade_backend_sched_split_graph(s, t.g);
        EXPECT_EQ(split_layout(s), first);
        EXPECT_EQ(input_names(s, 0), "x");
        EXPECT_EQ(input_names(s, 1), "h");
        EXPECT_EQ(input_names(s, 2), "r");
        EXPECT_STREQ(t.h->src[1]->name, "ACC0#x#0");
        EXPECT_STREQ(t.r->src[0]->name, "CPU#h#0");
        EXPECT_STREQ(t.o->src[0]->name, "ACC0#r#0");
        // every copy the nodes read is one of the current context
        for (dade_tensor * n : { t.h, t.r, t.o }) {
            bool found = false;
            // Names cannot tell an old copy from a new one, so the sources are matched by address
            // against the tensors of the current context. One match per node is expected: weights
            // such as W and b belong to another context.
            for (dade_tensor * c = dade_get_first_tensor(s->ctx); c; c = dade_get_next_tensor(s->ctx, c)) {
                for (int j = 0; j < DADE_MAX_SRC; j++) {
                    found = found || (n->src[j] != nullptr && n->src[j] == c);
                }
            }
            EXPECT_TRUE(found) << n->name;
        }
        EXPECT_EQ(backend_of(s, t.x), 1);
    }
}

TEST(SchedSplit, StaleCopiesFromAnotherGraphAreRefused) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    // Two separate graphs of the same shape, so that only the identity of the nodes differs
    // between the splits.
    ThreeSplitGraph a(rig.acc);
    ThreeSplitGraph b(rig.acc);
    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, a.g);
    dade_backend_sched_reset(s);
    dade_backend_sched_split_graph(s, b.g);
    dade_backend_sched_reset(s);
    // The nodes of a still read copies from the first split, but the split of b has since
    // re-created the context. Those sources can no longer be traced to their originals, so
    // splitting stops instead of reading them; a reset does not help.
    EXPECT_DEATH(dade_backend_sched_split_graph(s, a.g), "reads a tensor copy made while splitting another graph");
}

// ---------------------------------------------------------------------------
// Allocation graph
// ---------------------------------------------------------------------------

TEST(SchedAllocGraph, TwoEntriesPerInputThenTheNodes) {
    Rig rig;
    rig.acc.ops.erase(DADE_OP_UNARY);
    ThreeSplitGraph t(rig.acc);
    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, t.g);

    const dade_cgraph & ag = s->graph;
    // per split: dependency view of the input (on the input's backend), the
    // copy (on the split's), then the split's nodes
    const std::vector<std::pair<std::string, int>> nodes = {
        { "x (view)", 1 }, { "ACC0#x#0", 0 }, { "h", 0 },
        { "h (view)", 0 }, { "CPU#h#0", 1 },  { "r", 1 },
        { "r (view)", 1 }, { "ACC0#r#0", 0 }, { "o", 0 },
    };
    // Each of the three splits has one input and one node, which gives 3 * (2 * 1 + 1) = 9
    // entries.
    ASSERT_EQ(ag.n_nodes, (int) nodes.size());
    for (int i = 0; i < ag.n_nodes; i++) {
        EXPECT_EQ(ag.nodes[i]->name, nodes[i].first) << i;
        EXPECT_EQ(s->node_backend_ids[i], nodes[i].second) << i;
    }
    // The view names x both as a source and as the tensor it views, so it adds a reader of x to
    // the graph without standing for new data.
    EXPECT_EQ(ag.nodes[0]->src[0], t.x);
    EXPECT_EQ(ag.nodes[0]->view_src, t.x);
    // With one copy index the leafs are just those of the source graph, in the same order;
    // parallel mode puts the copies in front of them.
    ASSERT_EQ(ag.n_leafs, t.g->n_leafs);
    for (int i = 0; i < ag.n_leafs; i++) {
        EXPECT_EQ(ag.leafs[i], t.g->leafs[i]);
        EXPECT_EQ(s->leaf_backend_ids[i], backend_of(s, t.g->leafs[i]));
    }
    // The larger of the node and leaf counts, plus two entries per copy index for each split
    // input: 3 + 2 * 1 * 3 = 9.
    EXPECT_EQ(s->debug_graph_size, std::max(t.g->n_nodes, t.g->n_leafs) + 2 * 1 * 3);

    // the same shape again: the size is unchanged
    dade_backend_sched_reset(s);
    dade_backend_sched_split_graph(s, t.g);
    EXPECT_EQ(s->debug_graph_size, s->debug_prev_graph_size);
}

TEST(SchedAllocGraph, DependenciesReportedByTheBackendBecomeGroupedViews) {
    Rig rig;
    Ctx ectx;
    std::vector<dade_tensor *> extra;
    // One more than the 10 sources a single view takes, so a second view is needed for the last
    // one.
    for (int i = 0; i < 11; i++) {
        extra.push_back(dade_format_name(dade_new_tensor_1d(ectx, DADE_TYPE_F32, 4), "d%d", i));
    }
    // The hook captures extra by reference and runs during the split, so extra has to stay alive
    // until then. It returns void, as ASSERT_NE needs, and a failure there leaves only the hook,
    // not the test.
    rig.acc.optimize = [&](dade_cgraph * g, dade_backend_graph_optimize_params * p) {
        ASSERT_NE(p->add_alloc_dep, nullptr);
        dade_tensor * node = g->nodes[0];
        for (dade_tensor * e : extra) {
            p->add_alloc_dep(p->user_data, e, node);
        }
        // Twelve calls in all, but eleven distinct tensors. Without the duplicate check d3 would
        // turn up as the second source of the second view, which is checked to be null below.
        p->add_alloc_dep(p->user_data, extra[3], node);  // repeated: counted once
    };
    rig.acc.rebuild();

    Ctx wctx;
    dade_tensor * w = named(dade_new_tensor_1d(wctx, DADE_TYPE_F32, 4), "w");
    Weights wb(wctx, rig.acc.get_buft());
    Ctx ctx;
    dade_tensor * n0 = named(dade_add(ctx, w, w), "n0");
    dade_tensor * n1 = named(dade_add(ctx, n0, w), "n1");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, n1);

    dade_backend_sched_t s = rig.make();
    dade_backend_sched_split_graph(s, g);
    const dade_cgraph & ag = s->graph;
    ASSERT_EQ(ag.n_nodes, 4);
    // The dependencies were reported for n0, and their views follow it directly, ahead of n1. Each
    // view is named after the first tensor of its group: d0 for d0 to d9, d10 for the last one.
    EXPECT_EQ(ag.nodes[0], n0);
    EXPECT_STREQ(ag.nodes[1]->name, "d0 (view)");
    EXPECT_STREQ(ag.nodes[2]->name, "d10 (view)");
    EXPECT_EQ(ag.nodes[3], n1);
    for (int j = 0; j < 10; j++) {
        EXPECT_EQ(ag.nodes[1]->src[j], extra[j]);
    }
    EXPECT_EQ(ag.nodes[2]->src[0], extra[10]);
    EXPECT_EQ(ag.nodes[2]->src[1], nullptr);
    EXPECT_EQ(s->node_backend_ids[1], 0);
    EXPECT_EQ(s->node_backend_ids[2], 0);
    // Two nodes plus two grouped views; the eleven dependencies do not count one by one.
    EXPECT_EQ(s->debug_graph_size, 2 + 2);
}

TEST(SchedAllocGraph, ParallelModeDuplicatesUserInputs) {
    Rig rig;
    Ctx ctx;
    dade_tensor * x = named(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "x");
    dade_set_input(x);
    dade_tensor * y = named(dade_add(ctx, x, x), "y");
    dade_cgraph * g = new_graph(ctx);
    dade_build_forward_expand(g, y);

    dade_backend_sched_t s = rig.make(true);
    // A current index other than 0 shows that x takes the place of the current copy, not simply of
    // the first.
    s->cur_copy = 1;
    dade_backend_sched_split_graph(s, g);
    ASSERT_EQ(s->n_graph_inputs, 1);
    const size_t slot = dade_backend_sched_slot(s, x);
    const dade_cgraph & ag = s->graph;
    // Four entries for the copies of x and one for the graph's own leaf. As x is itself copy 1, it
    // is listed twice, at 1 and at 4.
    ASSERT_EQ(ag.n_leafs, 4 + 1);
    for (int c = 0; c < 4; c++) {
        dade_tensor * cp = dade_backend_sched_copy_of(s, slot, 1, c);
        if (c == 1) {
            EXPECT_EQ(cp, x);
        } else {
            EXPECT_EQ(std::string(cp->name), "CPU#x#" + std::to_string(c));
        }
        // x had only the input flag before; being one of the copies, it now carries the output
        // flag as well.
        EXPECT_EQ(cp->flags & (DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_OUTPUT),
                  DADE_TENSOR_FLAG_INPUT | DADE_TENSOR_FLAG_OUTPUT);
        EXPECT_EQ(ag.leafs[c], cp);
        EXPECT_EQ(s->leaf_backend_ids[c], 1);
    }
    EXPECT_EQ(ag.leafs[4], x);
    // One node or leaf, plus 2 * 4 copies * 1 graph input, makes 9. x and y share the CPU, so no
    // split input adds to it.
    EXPECT_EQ(s->debug_graph_size, 1 + 2 * 4 * 1);
}

// Many inputs in parallel mode need more allocation-graph entries than the
// room made at creation: the backend-id arrays grow with the graph.
TEST(SchedAllocGraph, BackendIdArraysGrowWithTheGraph) {
    // No Rig is used here, as it has a single accelerator, so the setup and the freeing of the
    // scheduler are done by hand.
    dade_cpu_init();
    trace().clear();
    // Held by pointer so that the FakeAccel objects stay where they are when the vector grows.
    std::vector<std::unique_ptr<FakeAccel>> accs;
    std::vector<dade_backend_t> backends;
    // 15 accelerators and the CPU make 16 backends, the most a scheduler accepts. The CPU goes
    // last and so has index 15.
    for (int i = 0; i < 15; i++) {
        accs.push_back(std::make_unique<FakeAccel>("A" + std::to_string(i)));
        backends.push_back(accs.back()->get());
    }
    FakeCpu cpu;
    backends.push_back(cpu.get());

    Ctx ctx;
    std::vector<dade_tensor *> leafs;
    for (int i = 0; i < 10; i++) {
        dade_tensor * l = dade_format_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "l%d", i);
        dade_set_input(l);
        leafs.push_back(l);
    }
    // graph_size 18: 37 hash slots, 61 * 18 backend ids
    dade_backend_sched_t s = dade_backend_sched_new(backends.data(), nullptr, 16, 18, true, false);
    dade_cgraph * g = new_graph(ctx);
    for (int i = 0; i < 15; i++) {
        // Built by hand because dade_add takes two sources, while this node should read all ten
        // leafs and so give its split ten inputs.
        dade_tensor * n = dade_format_name(dade_new_tensor_1d(ctx, DADE_TYPE_F32, 4), "n%d", i);
        n->op = DADE_OP_ADD;
        for (int j = 0; j < 10; j++) {
            n->src[j] = leafs[j];
        }
        dade_build_forward_expand(g, n);
        // One accelerator per node keeps neighbouring nodes from sharing a split or a copy: 15
        // splits with 10 inputs each make 150 crossings.
        dade_backend_sched_set_tensor_backend(s, n, backends[i]);
    }
    dade_backend_sched_split_graph(s, g);
    ASSERT_EQ(s->n_splits, 15);
    // Per split a view and a copy for each of the 10 inputs, then the node: 15 * 21 = 315.
    const int n_alloc_nodes = 15 * (2 * 10 + 1);
    ASSERT_EQ(s->graph.n_nodes, n_alloc_nodes);
    // Four copies of each of the 10 graph inputs, four of each of the 150 split inputs, then the
    // graph's 10 leafs: 40 + 600 + 10 = 650.
    ASSERT_EQ(s->graph.n_leafs, 10 * 4 + 150 * 4 + 10);
    EXPECT_GE(s->backend_ids_capacity, (size_t) s->graph.n_leafs);
    // Split i starts at entry i * 21, with views at even offsets on the CPU, copies at odd offsets
    // on accelerator i, and the node at offset 20. For i = 2 and j = 3 the view is entry 48 and
    // the copy entry 49.
    for (int i = 0; i < 15; i++) {
        for (int j = 0; j < 10; j++) {
            EXPECT_EQ(s->node_backend_ids[i * 21 + 2 * j], 15);
            EXPECT_EQ(s->node_backend_ids[i * 21 + 2 * j + 1], i);
        }
        EXPECT_EQ(s->node_backend_ids[i * 21 + 20], i);
    }
    // The first 40 leafs are the copies of the graph inputs. After them each split has 10 * 4 = 40
    // entries in a row, so k / 40 is its accelerator: k = 85 belongs to split 2.
    for (int k = 0; k < 150 * 4; k++) {
        EXPECT_EQ(s->leaf_backend_ids[40 + k], k / 40) << k;
    }
    dade_backend_sched_free(s);
}

// ---------------------------------------------------------------------------
// Assignment dump
// ---------------------------------------------------------------------------

TEST(SchedDump, FormatsSizes) {
    // Sizes are cut down, not rounded: 1048575 is one byte short of 1M and prints as 1023K, and
    // 1000 bytes print as 0K. The switch from K to M happens at exactly 1048576.
    EXPECT_STREQ(dade_backend_sched_fmt_size(1048575), "1023K");
    EXPECT_STREQ(dade_backend_sched_fmt_size(1048576), "1M");
    EXPECT_STREQ(dade_backend_sched_fmt_size(1000), "0K");
    EXPECT_STREQ(dade_backend_sched_fmt_size(5u << 20), "5M");
}

TEST(SchedDump, SplitHeadersAndNodeLines) {
    // Level 0 prints nothing, 1 the split headers, 2 the headers and the node lines.
    for (int level : { 0, 1, 2 }) {
        Rig rig;
        rig.acc.ops.erase(DADE_OP_UNARY);
        ThreeSplitGraph t(rig.acc);
        if (level > 0) {
            setenv("DADE_SCHED_DEBUG", std::to_string(level).c_str(), 1);
        }
        dade_backend_sched_t s = rig.make();
        // The variable is gone before the first split, yet the dump still appears, so the level
        // has to be in place when the scheduler is created. Removing it also keeps it from
        // reaching the next round or another test.
        unsetenv("DADE_SCHED_DEBUG");
        // a first split sizes the input arrays (logged); the second one
        // shows the dump alone
        dade_backend_sched_split_graph(s, t.g);
        dade_backend_sched_reset(s);
        // Starts after the first split, so the messages about growing input arrays are not part of
        // the captured text.
        LogCapture log;
        dade_backend_sched_split_graph(s, t.g);

        // "%N.Ns": right-aligned, cut at N characters
        auto pad = [](const std::string & text, size_t w) {
            // The cut comes first, so the text is never longer than w and the subtraction for the
            // padding cannot wrap around. "ACC0" at width 5 becomes " ACC0".
            const std::string cut = text.substr(0, w);
            return std::string(w - cut.size(), ' ') + cut;
        };
        auto tensor = [&](const std::string & name, const std::string & backend) {
            // The size is 0K throughout because the tensors are far below 1024 bytes; W, for one,
            // has 12 floats or 48 bytes. The last column is blank but still takes up its 8
            // characters.
            return pad(name, 20) + " (" + pad("0K", 5) + ") [" + pad(backend, 5) + " " + pad("", 8) + "]";
        };
        auto node = [&](int i, const std::string & op, const std::string & name, const std::string & backend,
                        int use, const std::vector<std::pair<std::string, std::string>> & srcs) {
            std::string line = "node #" + pad(std::to_string(i), 3) + " (" + pad(op, 10) + "): " +
                               tensor(name, backend) + " use=" + std::to_string(use) + ",c=1:";
            for (const auto & src : srcs) {
                line += " " + tensor(src.first, src.second);
            }
            return line + "\n";
        };

        std::string expected;
        if (level >= 1) {
            expected += "\n## SPLIT #0: ACC0 # 1 inputs: [x (   0K)]\n";
        }
        if (level >= 2) {
            // A copy shows NULL as its backend while weights show theirs. The use count is that of
            // readers in the graph: 1 for h and r, 0 for o, which nothing reads.
            expected += node(0, "MUL_MAT", "h", "ACC0", 1, { { "W", "ACC0" }, { "ACC0#x#0", "NULL" } });
        }
        if (level >= 1) {
            expected += "\n## SPLIT #1: CPU # 1 inputs: [h (   0K)]\n";
        }
        if (level >= 2) {
            // The dump prints the specific function, RELU, although support is decided by the
            // general operator DADE_OP_UNARY.
            expected += node(1, "RELU", "r", "CPU", 1, { { "CPU#h#0", "NULL" } });
        }
        if (level >= 1) {
            expected += "\n## SPLIT #2: ACC0 # 1 inputs: [r (   0K)]\n";
        }
        if (level >= 2) {
            expected += node(2, "ADD", "o", "ACC0", 0, { { "ACC0#r#0", "NULL" }, { "b", "ACC0" } });
            // spot check of the padding
            EXPECT_NE(expected.find("node #  2 (       ADD):                    o (   0K) [ ACC0         ] use=0,c=1:"),
                      std::string::npos);
        }
        // Comparing the whole text also shows that nothing else is logged at this level; at level
        // 0 the expected text is empty.
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_DEBUG), expected) << "level " << level;
    }
}

}  // namespace

}  // namespace test_sched_split
