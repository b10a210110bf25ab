// The optimisation context end to end on the CPU: trainings that must reach
// a target (a perceptron on a toy regression, checked by a plain
// double-precision forward of the trained parameters; a soft-max classifier
// on separable clusters), the equalities that accumulation and dynamic
// graphs promise, and the bookkeeping of graphs, names, periods, epochs and
// the progress line.

#include "test_opt_util.h"

#include <string>

namespace test_opt_train {

namespace {

using namespace opt_test;

// The initialiser is run for its side effect: as a namespace-scope constant it configures death
// tests before main starts running tests.
const bool death_setup = configure_death_tests();

// A regression data set of n points x in [-1, 1) with labels target(x).
dade_opt_dataset_t regression(int64_t n, uint32_t seed) {
    dade_opt_dataset_t       ds = dade_opt_dataset_init(DADE_TYPE_F32, DADE_TYPE_F32, 1, 1, n, 1);
    // The points depend on n and seed alone, so two calls with the same arguments give equal data
    // sets, which the accumulation test relies on.
    const std::vector<float> xs = uniform((size_t) n, seed, -1.0f, 1.0f);
    for (int64_t i = 0; i < n; ++i) {
        ((float *) dade_opt_dataset_data(ds)->data)[i]   = xs[(size_t) i];
        ((float *) dade_opt_dataset_labels(ds)->data)[i] = (float) target(xs[(size_t) i]);
    }
    // The caller owns the data set and releases it with dade_opt_dataset_free.
    return ds;
}

// Mean squared error at 200 cell midpoints with spacing 0.01: i = 0 gives x = -0.995 and i = 199
// gives 0.995. The training points are not used, and predict reads the parameters back on each
// call, so the value follows the model's current state.
double mse_on_grid(const Mlp & m) {
    double s = 0;
    for (int i = 0; i < 200; ++i) {
        const double x = -1.0 + (i + 0.5) / 100.0;
        const double e = m.predict(x) - target(x);
        s += e * e;
    }
    return s / 200;
}

// Shared by the fits, which get a copy through counting_params, and by the hand-driven runs, which
// pass its address as user data. Call set_pars before either, or the settings of an earlier test
// remain in force.
dade_opt_optimizer_params g_pars;
int64_t                   g_calls;
// Not cleared by set_pars; it holds the epoch seen by the latest call to counting_params.
int64_t                   g_last_epoch;

// Optimiser-parameter callback for dade_opt_fit. It reads the user data as a pointer to the
// current int64_t epoch, so it must not be installed with user data of another type, such as the
// &g_pars used with the constant getter.
dade_opt_optimizer_params counting_params(void * ud) {
    g_calls++;
    g_last_epoch = *(int64_t *) ud;
    return g_pars;
}

// Starts from the library defaults, so fields changed earlier do not leak in, and zeroes the call
// count. It has to run before each fit whose g_calls is checked.
void set_pars(float adamw_alpha, float sgd_alpha) {
    g_pars             = dade_opt_get_default_optimizer_params(nullptr);
    g_pars.adamw.alpha = adamw_alpha;
    g_pars.sgd.alpha   = sgd_alpha;
    g_calls            = 0;
}

TEST(OptFit, PerceptronLearnsToyRegression) {
    struct fc {
        dade_opt_optimizer_type opt;
        float                   alpha;
        int64_t                 nepoch;
    };
    // Both optimisers must reach the same error bound, each with its own learning rate and number
    // of epochs.
    for (const fc & c : { fc{ DADE_OPT_OPTIMIZER_TYPE_ADAMW, 0.02f, 60 }, fc{ DADE_OPT_OPTIMIZER_TYPE_SGD, 0.2f, 150 } }) {
        SCOPED_TRACE(dade_opt_optimizer_name(c.opt));
        Cpu                cpu;
        // Built anew with a fixed seed, so both cases start from identical parameters.
        Mlp                m(32, 11);
        dade_opt_dataset_t ds = regression(256, 3);
        const double       before = mse_on_grid(m);
        set_pars(c.alpha, c.alpha);
        dade_opt_fit(cpu.sched, m.ctx_compute, m.x, m.y, ds, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR, c.opt,
                     counting_params, c.nepoch, 32, 0.0f, true);
        // 256 points in batches of 32 make 8 steps an epoch: 480 calls for the 60 AdamW epochs and
        // 1200 for the 150 SGD ones.
        EXPECT_EQ(g_calls, c.nepoch * 8); // one optimiser step per logical batch
        EXPECT_EQ(g_last_epoch, c.nepoch);
        const double after = mse_on_grid(m);
        EXPECT_LT(after, 0.01) << "before " << before;
        dade_opt_dataset_free(ds);
    }
}

TEST(OptFit, SoftMaxClassifierSeparatesClusters) {
    const int64_t n = 96, nclass = 3, batch = 16;
    Cpu           cpu;

    // Room for exactly three tensor records, w, b and x; a further tensor in this context needs a
    // larger count.
    dade_context * ctx_p = records_context(3);
    dade_tensor *  w     = dade_new_tensor_2d(ctx_p, DADE_TYPE_F32, 2, nclass);
    dade_tensor *  b     = dade_new_tensor_1d(ctx_p, DADE_TYPE_F32, nclass);
    dade_tensor *  x     = dade_new_tensor_2d(ctx_p, DADE_TYPE_F32, 2, batch);
    dade_set_param(w);
    dade_set_param(b);
    // The context holds records without data, so this allocation must precede the set calls. It
    // also gives x the memory that static graphs demand of their inputs.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx_p, dade_backend_cpu_buffer_type());
    set(w, uniform(6, 1, -0.1f, 0.1f));
    set(b, std::vector<float>(3, 0.0f));
    dade_context * ctx_c = records_context(4 * DADE_DEFAULT_GRAPH_SIZE, 4 * dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, true));
    dade_tensor *  y     = dade_add(ctx_c, dade_mul_mat(ctx_c, w, x), b);

    // The centres are (2, 0), (-1, 1.7) and (-1, -1.7), at least 3.4 apart, while the noise moves
    // a coordinate by at most 0.5. The clusters therefore cannot overlap and a linear classifier
    // can separate them, which is what makes an accuracy of exactly 1 a fair demand.
    const float        cx[3] = { 2.0f, -1.0f, -1.0f }, cy[3] = { 0.0f, 1.7f, -1.7f };
    dade_opt_dataset_t ds    = dade_opt_dataset_init(DADE_TYPE_F32, DADE_TYPE_F32, 2, nclass, n, 1);
    const std::vector<float> noise = uniform(2 * n, 9, -0.5f, 0.5f);
    std::vector<int32_t>     cls((size_t) n);
    float * d = (float *) dade_opt_dataset_data(ds)->data;
    float * l = (float *) dade_opt_dataset_labels(ds)->data;
    for (int64_t i = 0; i < n; ++i) {
        // Since 7 leaves remainder 1 modulo 3, the classes cycle 0, 1, 2 and the 96 points split
        // into 32 per class.
        const int k     = (int) ((i * 7) % 3);
        cls[(size_t) i] = k;
        d[2 * i]        = cx[k] + noise[(size_t) (2 * i)];
        d[2 * i + 1]    = cy[k] + noise[(size_t) (2 * i + 1)];
        // One-hot label row: for k = 1 it is 0, 1, 0.
        for (int j = 0; j < nclass; ++j) l[i * nclass + j] = j == k ? 1.0f : 0.0f;
    }

    set_pars(0.05f, 0.05f);
    dade_opt_fit(cpu.sched, ctx_c, x, y, ds, DADE_OPT_LOSS_TYPE_CROSS_ENTROPY, DADE_OPT_OPTIMIZER_TYPE_ADAMW,
                 counting_params, 40, batch, 0.0f, true);

    // evaluate every point, forward only, in the unshuffled order
    std::sort(ds->permutation.begin(), ds->permutation.end());
    // A second context over the same w and b, so the evaluation sees the weights that the fit has
    // just trained.
    dade_opt_params p = dade_opt_default_params(cpu.sched, DADE_OPT_LOSS_TYPE_CROSS_ENTROPY);
    p.ctx_compute     = ctx_c;
    p.inputs          = x;
    p.outputs         = y;
    p.build_type      = DADE_OPT_BUILD_TYPE_FORWARD;
    dade_opt_context_t opt = dade_opt_init(p);
    dade_opt_result_t  r   = dade_opt_result_init();
    // A split index of 0 leaves no training part: the whole data set is evaluated into r, and the
    // training result can be null.
    dade_opt_epoch(opt, ds, nullptr, r, 0, nullptr, nullptr);

    double acc = 0;
    dade_opt_result_accuracy(r, &acc, nullptr);
    EXPECT_EQ(acc, 1.0);
    EXPECT_EQ(r->ncorrect, n);
    std::vector<int32_t> pred((size_t) n, -1);
    dade_opt_result_pred(r, pred.data());
    // The element-by-element comparison holds only because the permutation was sorted: predictions
    // come in evaluation order, cls in data set order.
    EXPECT_EQ(pred, cls);
    double loss = 0;
    dade_opt_result_loss(r, &loss, nullptr);
    EXPECT_LT(loss, 0.2);

    dade_opt_result_free(r);
    dade_opt_free(opt);
    dade_opt_dataset_free(ds);
    dade_free(ctx_c);
    dade_backend_buffer_free(buf);
    dade_free(ctx_p);
}

// ---------------------------------------------------------------------------
// Equalities
// ---------------------------------------------------------------------------

void expect_params_near(const std::vector<float> & a, const std::vector<float> & b, float tol) {
    // Guards the loop, which indexes b by the length of a. A failed ASSERT returns from this
    // helper only; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // The tolerance is absolute for values up to 1 in size and relative above: with tol = 1e-5
        // an expected 3.0 allows 3e-5.
        EXPECT_NEAR(a[i], b[i], tol * std::max(1.0f, std::fabs(b[i]))) << "parameter " << i;
    }
}

TEST(OptEquality, AccumulatedSmallBatchesEqualOneLargeBatch) {
    Cpu cpu;
    // The batch size affects x but no parameter shape, so equal seeds give equal starting weights.
    Mlp small(8, 21), large(32, 21);
    ASSERT_EQ(small.params(), large.params());
    // Two equal data sets rather than one shared: a fit reorders the permutation, so a second fit
    // on the same set would start from the order left by the first.
    dade_opt_dataset_t d1 = regression(64, 5), d2 = regression(64, 5);
    set_pars(0.01f, 0.01f);
    // Physical batches of 8 under a logical batch of 32 mean four gradient evaluations per step.
    // Two logical batches over 3 epochs give 6 steps from 24 evaluations, and the callback is
    // expected once per step, not once per evaluation.
    dade_opt_fit(cpu.sched, small.ctx_compute, small.x, small.y, d1, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR,
                 DADE_OPT_OPTIMIZER_TYPE_ADAMW, counting_params, 3, 32, 0.0f, true);
    EXPECT_EQ(g_calls, 6);
    set_pars(0.01f, 0.01f);
    dade_opt_fit(cpu.sched, large.ctx_compute, large.x, large.y, d2, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR,
                 DADE_OPT_OPTIMIZER_TYPE_ADAMW, counting_params, 3, 32, 0.0f, true);
    EXPECT_EQ(g_calls, 6);
    // Without this check the comparison below would also pass if neither run had changed its
    // parameters.
    EXPECT_NE(small.params(), Mlp(8, 21).params()); // training happened
    expect_params_near(small.params(), large.params(), 1e-5f);
    dade_opt_dataset_free(d1);
    dade_opt_dataset_free(d2);
}

// Batch k of the equality runs: 8 points and their labels.
std::vector<float> batch_x(int k) { return uniform(8, 100 + k, -1.0f, 1.0f); }
// Regenerates the points from the seed 100 + k, so the labels match batch_x(k) without passing
// anything between the two calls.
std::vector<float> batch_y(int k) {
    std::vector<float> y = batch_x(k);
    for (float & v : y) v = (float) target(v);
    return y;
}

// Parameters of a static context over the perceptron.
dade_opt_params static_params(Cpu & cpu, Mlp & m, dade_opt_loss_type loss, int period) {
    // The model needs static inputs here, as m.x and m.y are null otherwise. The result refers to
    // tensors of m and to the scheduler of cpu, so both must outlive a context built from it.
    dade_opt_params p = dade_opt_default_params(cpu.sched, loss);
    p.ctx_compute     = m.ctx_compute;
    p.inputs          = m.x;
    p.outputs         = m.y;
    p.opt_period      = period;
    return p;
}

// Drives a static context by hand and returns the trained parameters. Call set_pars first, and
// make nbatches a multiple of period, or the gradients of the last, incomplete period never reach
// a step.
std::vector<float> train_static(Cpu & cpu, int period, int nbatches) {
    Mlp             m(8, 31);
    dade_opt_params p = static_params(cpu, m, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR, period);
    p.get_opt_pars    = dade_opt_get_constant_optimizer_params;
    p.get_opt_pars_ud = &g_pars;
    dade_opt_context_t opt = dade_opt_init(p);
    for (int k = 0; k < nbatches; ++k) {
        // Each batch goes allocate, fill, evaluate. A second allocation without an evaluation
        // between, or an evaluation without an allocation, trips an assertion, as the Refusals
        // test shows.
        dade_opt_alloc(opt, true);
        set(m.x, batch_x(k));
        set(dade_opt_labels(opt), batch_y(k));
        dade_opt_eval(opt, nullptr);
    }
    // The weights live in the model's own buffer, so they can still be read once the context is
    // gone.
    dade_opt_free(opt);
    return m.params();
}

// Counterpart of train_static with the same seed, batches and optimiser settings. No compute
// context is set in the parameters, which makes the context dynamic.
std::vector<float> train_dynamic(Cpu & cpu, int period, int nbatches) {
    Mlp             m(8, 31, /*static_inputs =*/ false);
    dade_opt_params p = dade_opt_default_params(cpu.sched, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR);
    p.opt_period      = period;
    p.get_opt_pars    = dade_opt_get_constant_optimizer_params;
    p.get_opt_pars_ud = &g_pars;
    dade_opt_context_t opt = dade_opt_init(p);
    for (int k = 0; k < nbatches; ++k) {
        // a new forward graph in a new compute context for every batch
        dade_context * ctx = records_context(DADE_DEFAULT_GRAPH_SIZE, 3 * dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, true));
        dade_cgraph *  gf  = dade_new_graph_custom(ctx, DADE_DEFAULT_GRAPH_SIZE, true);
        dade_tensor *  in  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, 8);
        dade_tensor *  out = m.forward(ctx, in);
        dade_build_forward_expand(gf, out);
        // Must come before each allocation, as a dynamic context has no graph of its own to fall
        // back on.
        dade_opt_prepare_alloc(opt, ctx, gf, in, out);
        dade_opt_alloc(opt, true);
        set(in, batch_x(k));
        set(dade_opt_labels(opt), batch_y(k));
        dade_opt_eval(opt, nullptr);
        // The graph and its tensor records go with ctx after every batch, so whatever a period
        // carries over, such as accumulated gradients, has to live outside it.
        dade_free(ctx);
    }
    dade_opt_free(opt);
    return m.params();
}

// The gradient accumulators of dynamic graphs start every period empty, as
// those of static graphs do: both give the same parameters.
TEST(OptEquality, DynamicGraphsEqualStaticGraphs) {
    Cpu cpu;
    set_pars(0.01f, 0.01f);
    // Eight batches make 8 steps at period 1 and 2 steps at period 4, so the second case also
    // crosses a period boundary, where leftover gradients would show.
    for (int period : { 1, 4 }) {
        SCOPED_TRACE("period " + std::to_string(period));
        const std::vector<float> s = train_static(cpu, period, 8);
        const std::vector<float> d = train_dynamic(cpu, period, 8);
        EXPECT_NE(s, Mlp(8, 31).params());
        expect_params_near(d, s, 1e-6f);
    }
}

// ---------------------------------------------------------------------------
// Bookkeeping
// ---------------------------------------------------------------------------

TEST(OptBookkeeping, Defaults) {
    // Only the defaults are read and no context is built, so a null scheduler will do.
    const dade_opt_params p = dade_opt_default_params(nullptr, DADE_OPT_LOSS_TYPE_SUM);
    EXPECT_EQ(p.ctx_compute, nullptr);
    EXPECT_EQ(p.loss_type, DADE_OPT_LOSS_TYPE_SUM);
    EXPECT_EQ(p.build_type, DADE_OPT_BUILD_TYPE_OPT);
    EXPECT_EQ(p.opt_period, 1);
    EXPECT_EQ(p.optimizer, DADE_OPT_OPTIMIZER_TYPE_ADAMW);
    EXPECT_EQ(p.get_opt_pars, dade_opt_get_default_optimizer_params);

    const dade_opt_optimizer_params o = dade_opt_get_default_optimizer_params(nullptr);
    EXPECT_EQ(o.adamw.alpha, 0.001f);
    EXPECT_EQ(o.adamw.beta1, 0.9f);
    EXPECT_EQ(o.adamw.beta2, 0.999f);
    uint32_t eps_bits;
    // Copies the bits out, since reading a float through an integer pointer would break the
    // aliasing rules.
    memcpy(&eps_bits, &o.adamw.eps, 4);
    EXPECT_EQ(eps_bits, 0x322BCC77u);
    EXPECT_EQ(o.adamw.wd, 0.0f);
    EXPECT_EQ(o.sgd.alpha, 0.001f);
    EXPECT_EQ(o.sgd.wd, 0.0f);

    EXPECT_STREQ(dade_opt_optimizer_name(DADE_OPT_OPTIMIZER_TYPE_ADAMW), "adamw");
    EXPECT_STREQ(dade_opt_optimizer_name(DADE_OPT_OPTIMIZER_TYPE_SGD), "sgd");
    EXPECT_STREQ(dade_opt_optimizer_name((dade_opt_optimizer_type) 7), "undefined");
}

// The caller frees the context, and does so while m and cpu still exist.
dade_opt_context_t static_context(Cpu & cpu, Mlp & m, dade_opt_loss_type loss, int period, dade_opt_optimizer_type o) {
    dade_opt_params p = static_params(cpu, m, loss, period);
    p.optimizer       = o;
    return dade_opt_init(p);
}

TEST(OptBookkeeping, PeriodOneStaticGraphsAccumulateOnlyTheLoss) {
    Cpu                cpu;
    Mlp                m(8, 41);
    dade_opt_context_t opt = static_context(cpu, m, DADE_OPT_LOSS_TYPE_MEAN, 1, DADE_OPT_OPTIMIZER_TYPE_ADAMW);
    EXPECT_TRUE(dade_opt_static_graphs(opt));
    // At period 1 the gradient feeds the step directly, so a parameter has a gradient in the
    // optimiser graph but no accumulator. The loss keeps one because it holds the seed of the
    // backward pass.
    EXPECT_EQ(dade_opt_grad_acc(opt, m.w1), nullptr);
    EXPECT_NE(dade_graph_get_grad(opt->gb_opt, m.w1), nullptr);
    EXPECT_NE(dade_opt_grad_acc(opt, dade_opt_loss(opt)), nullptr);
    // The mean loss takes no labels, so code that fills labels must not run for this loss type.
    EXPECT_EQ(dade_opt_labels(opt), nullptr);
    EXPECT_STREQ(dade_get_name(dade_opt_loss(opt)), "loss_mean");
    EXPECT_STREQ(dade_get_name(opt->opt_step_params), "adamw_params");
    EXPECT_EQ(dade_nelements(opt->opt_step_params), 7);
    // The lookups are by exact name and end in the parameter names that Mlp assigns; renaming a
    // parameter there breaks them.
    EXPECT_NE(dade_graph_get_tensor(opt->gb_opt, "AdamW m for w1"), nullptr);
    EXPECT_NE(dade_graph_get_tensor(opt->gb_opt, "adamw step for b2"), nullptr);
    dade_opt_free(opt);
}

TEST(OptBookkeeping, SgdHasTwoParametersAndNoMoments) {
    Cpu                cpu;
    Mlp                m(8, 42);
    dade_opt_context_t opt = static_context(cpu, m, DADE_OPT_LOSS_TYPE_MEAN, 1, DADE_OPT_OPTIMIZER_TYPE_SGD);
    EXPECT_EQ(dade_opt_context_optimizer_type(opt), DADE_OPT_OPTIMIZER_TYPE_SGD);
    EXPECT_STREQ(dade_get_name(opt->opt_step_params), "sgd_params");
    EXPECT_EQ(dade_nelements(opt->opt_step_params), 2);
    EXPECT_TRUE(opt->grad_m.empty());
    EXPECT_TRUE(opt->grad_v.empty());
    EXPECT_NE(dade_graph_get_tensor(opt->gb_opt, "sgd step for w1"), nullptr);
    EXPECT_EQ(dade_graph_get_tensor(opt->gb_opt, "AdamW m for w1"), nullptr);
    dade_opt_free(opt);
}

// Euclidean distance; b must be at least as long as a. Against a zero vector it gives the norm of
// a, the yardstick of the period test below: there, five summed batches instead of one would lie
// about four norms away, far beyond the bound of 0.1.
double distance(const std::vector<float> & a, const std::vector<float> & b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
    return std::sqrt(s);
}

// Period 4: three gradient evaluations, then the step; the next period
// starts from empty accumulators. The same batch every time.
TEST(OptBookkeeping, PeriodFourAccumulatesThenSteps) {
    Cpu                cpu;
    Mlp                m(8, 43);
    dade_opt_context_t opt = static_context(cpu, m, DADE_OPT_LOSS_TYPE_MEAN, 4, DADE_OPT_OPTIMIZER_TYPE_ADAMW);
    dade_tensor *      loss = dade_opt_loss(opt);
    EXPECT_EQ(loss->op, DADE_OP_SCALE);
    float scale;
    memcpy(&scale, &loss->op_params[0], 4);
    // One output for each of 8 points over 4 evaluations: scaling by 1/32 makes the gradients
    // summed over a period those of the mean over all 32 outputs.
    EXPECT_EQ(scale, 1.0f / (4 * 8));
    dade_tensor * acc = dade_opt_grad_acc(opt, m.w1);
    ASSERT_NE(acc, nullptr);

    const std::vector<float> p0 = m.params();
    // the mean output of the batch at the starting parameters
    double mean0 = 0;
    // Computed by the plain forward pass, independently of the graphs, as the reference for the
    // reported loss.
    for (float xv : batch_x(0)) mean0 += m.predict(xv) / 8;

    dade_opt_result_t        r = dade_opt_result_init();
    std::vector<float>       acc1;
    const dade_cgraph *      expected[5] = { opt->gb_grad, opt->gb_grad, opt->gb_grad, opt->gb_opt, opt->gb_grad };
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("evaluation " + std::to_string(k + 1));
        dade_opt_alloc(opt, true);
        // The graph is already chosen at allocation, so it can be checked before the evaluation
        // runs.
        EXPECT_EQ(opt->allocated_graph, expected[k]);
        set(m.x, batch_x(0));
        // The fifth evaluation belongs to the next period and is kept out of r.
        dade_opt_eval(opt, k < 4 ? r : nullptr);
        const std::vector<float> a = get(acc);
        if (k == 0) {
            acc1 = a;
        }
        if (k < 3) {
            EXPECT_EQ(m.params(), p0);
            // Batch and parameters stay the same, so the sum grows linearly: after the third
            // evaluation it is three times the first.
            for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], (k + 1) * acc1[i], 1e-6f * (k + 1));
        } else if (k == 3) {
            EXPECT_NE(m.params(), p0);
            // the result undoes the period's scaling: the loss is the mean
            double loss = 0;
            dade_opt_result_loss(r, &loss, nullptr);
            // The loss node yields mean0 / 4 in each evaluation, so a result without the
            // correction would be off by a factor of four.
            EXPECT_NEAR(loss, mean0, 1e-5);
        } else {
            // one batch's gradient at slightly moved parameters, not five
            EXPECT_LT(distance(a, acc1), 0.1 * distance(acc1, std::vector<float>(acc1.size(), 0.0f)));
        }
    }
    // The count starts at 1 and moves with optimiser steps, not evaluations: five evaluations
    // contained one step.
    EXPECT_EQ(opt->iter, 2);

    // resets: the gradient graph clears the accumulators; the optimiser
    // graph also the moments and the step count
    const std::vector<float> zeros(acc1.size(), 0.0f);
    dade_opt_reset(opt, false);
    EXPECT_EQ(get(acc), zeros);
    dade_tensor * moment = dade_graph_get_tensor(opt->gb_opt, "AdamW m for w1");
    ASSERT_NE(moment, nullptr);
    // The moments must survive the partial reset; this also proves they were non-zero, so the zero
    // check after the full reset means something.
    EXPECT_NE(get(moment), zeros);
    dade_opt_reset(opt, true);
    EXPECT_EQ(get(moment), zeros);
    EXPECT_EQ(opt->iter, 1);
    float loss_seed = 0;
    dade_backend_tensor_get(dade_opt_grad_acc(opt, dade_opt_loss(opt)), &loss_seed, 0, sizeof(float));
    // The accumulator of the loss is reset to 1, not 0: it is the derivative of the loss by
    // itself, and a zero there would make every gradient vanish.
    EXPECT_EQ(loss_seed, 1.0f);

    dade_opt_result_free(r);
    dade_opt_free(opt);
}

// 1000 points, logical batches of 100, physical of 50, 5 % for validation.
TEST(OptBookkeeping, FitSplitsTrainingAndValidation) {
    Cpu                cpu;
    Mlp                m(50, 44);
    dade_opt_dataset_t ds = regression(1000, 6);
    set_pars(0.001f, 0.001f);
    testing::internal::CaptureStderr();
    dade_opt_fit(cpu.sched, m.ctx_compute, m.x, m.y, ds, DADE_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR,
                 DADE_OPT_OPTIMIZER_TYPE_ADAMW, counting_params, 1, 100, 0.05f, false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The split falls on whole logical batches: 95 % of 10 is 9.5, cut to 9. So 900 points train
    // in 9 steps and 100 validate, not the 50 that 5 % suggests.
    EXPECT_EQ(g_calls, 9);
    EXPECT_EQ(g_last_epoch, 1);

    auto count = [&](const std::string & what) {
        size_t n = 0;
        for (size_t pos = err.find(what); pos != std::string::npos; pos = err.find(what, pos + 1)) n++;
        return n;
    };
    // One progress line is printed per physical batch of 50: 900 / 50 = 18 for training and 100 /
    // 50 = 2 for validation.
    EXPECT_EQ(count("train: ["), 18u);
    EXPECT_EQ(count("val:   ["), 2u);
    EXPECT_EQ(count("data=0000900/0000900"), 1u);
    EXPECT_EQ(count("data=0000050/0000100"), 1u);
    EXPECT_EQ(count("data=0000100/0000100"), 1u);
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    EXPECT_EQ(err.rfind("dade_opt_fit: epoch 0001/0001:\n", 0), 0u);
    EXPECT_NE(err.find("dade_opt_fit: training took 00:00:"), std::string::npos);
    dade_opt_dataset_free(ds);
}

TEST(OptBookkeeping, ProgressLineAfterThreeOfEightBatches) {
    Cpu                cpu;
    Mlp                m(8, 45);
    dade_opt_context_t opt = static_context(cpu, m, DADE_OPT_LOSS_TYPE_SUM, 1, DADE_OPT_OPTIMIZER_TYPE_ADAMW);
    dade_opt_result_t  r   = dade_opt_result_init();
    testing::internal::CaptureStderr();
    // Three batches of 8 points give 24 of 64. Three of the eight cells are reached, the third
    // drawn as a seven-eighths block. The result is still empty, hence a loss of 0 with an
    // uncertainty of nan.
    dade_opt_epoch_callback_progress_bar(true, opt, nullptr, r, 3, 8, dade_time_us());
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("train: [\u2588\u2588\u2589     ] data=0000024/0000064 loss=0.00000\u00B1nan acc=", 0), 0u) << line;
    EXPECT_NE(line.find("% t=00:00:00 ETA=00:00:00 \r"), std::string::npos) << line;
    // A carriage return lets the next line overwrite this one; the last batch ends with a newline
    // instead.
    EXPECT_EQ(line.back(), '\r');

    testing::internal::CaptureStderr();
    dade_opt_epoch_callback_progress_bar(false, opt, nullptr, r, 8, 8, dade_time_us());
    const std::string last = testing::internal::GetCapturedStderr();
    // the comparison is strict: even the last batch leaves the last cell short
    EXPECT_EQ(last.rfind("val:   [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589] data=0000064/0000064", 0), 0u) << last;
    EXPECT_EQ(last.back(), '\n');
    dade_opt_result_free(r);
    dade_opt_free(opt);
}

TEST(OptBookkeepingDeath, Refusals) {
    Cpu                cpu;
    Mlp                m(8, 46);
    dade_opt_context_t opt = static_context(cpu, m, DADE_OPT_LOSS_TYPE_SUM, 1, DADE_OPT_OPTIMIZER_TYPE_ADAMW);
    // Death statements run in a child process, so these allocations leave the parent's context
    // untouched. That is why the evaluation below still finds nothing allocated.
    EXPECT_DEATH(
        {
            dade_opt_alloc(opt, true);
            dade_opt_alloc(opt, true);
        },
        assert_re("!opt_ctx->eval_ready"));
    EXPECT_DEATH(dade_opt_eval(opt, nullptr), assert_re("opt_ctx->eval_ready"));
    EXPECT_DEATH(dade_opt_prepare_alloc(opt, m.ctx_compute, nullptr, nullptr, nullptr),
                 assert_re("!opt_ctx->static_graphs"));

    dade_opt_params p = dade_opt_default_params(cpu.sched, DADE_OPT_LOSS_TYPE_SUM);
    p.opt_period      = 0;
    EXPECT_DEATH(dade_opt_init(p), assert_re("result->opt_period >= 1"));
    dade_opt_free(opt);
}

// A step refuses parameters out of range; one refusal per optimiser.
TEST(OptBookkeepingDeath, OptimiserParametersOutOfRange) {
    struct pc {
        dade_opt_optimizer_type opt;
        void (*spoil)(dade_opt_optimizer_params &);
        const char * cond;
    };
    // Every case spoils one field and leaves the others at their defaults, so the condition named
    // is the one that fires. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const pc cases[] = {
        { DADE_OPT_OPTIMIZER_TYPE_ADAMW, [](dade_opt_optimizer_params & o) { o.adamw.alpha = 0.0f; }, "opt_pars.adamw.alpha > 0.0f" },
        { DADE_OPT_OPTIMIZER_TYPE_ADAMW, [](dade_opt_optimizer_params & o) { o.adamw.beta2 = 1.5f; }, "opt_pars.adamw.beta2 <= 1.0f" },
        { DADE_OPT_OPTIMIZER_TYPE_SGD, [](dade_opt_optimizer_params & o) { o.sgd.wd = 2.0f; }, "opt_pars.sgd.wd <= 1.0f" },
    };
    for (const pc & c : cases) {
        SCOPED_TRACE(c.cond);
        Cpu                       cpu;
        Mlp                       m(8, 47);
        dade_opt_optimizer_params pars = dade_opt_get_default_optimizer_params(nullptr);
        c.spoil(pars);
        dade_opt_params p = static_params(cpu, m, DADE_OPT_LOSS_TYPE_SUM, 1);
        p.optimizer       = c.opt;
        p.get_opt_pars    = dade_opt_get_constant_optimizer_params;
        // The context gets the address of the local, which must stay alive until the evaluation
        // reads it.
        p.get_opt_pars_ud = &pars;
        dade_opt_context_t opt = dade_opt_init(p);
        // Outside the death statement on purpose: initialisation and allocation must succeed with
        // bad values, and the refusal is expected from the evaluation.
        dade_opt_alloc(opt, true);
        EXPECT_DEATH(dade_opt_eval(opt, nullptr), assert_re(c.cond));
        dade_opt_free(opt);
    }
}

TEST(OptBookkeepingDeath, GraphsThatCannotBeBuilt) {
    Cpu cpu;
    {
        // a dynamic context needs a forward graph before each allocation,
        // and cannot run epochs
        dade_opt_context_t opt = dade_opt_init(dade_opt_default_params(cpu.sched, DADE_OPT_LOSS_TYPE_SUM));
        EXPECT_FALSE(dade_opt_static_graphs(opt));
        EXPECT_DEATH(dade_opt_alloc(opt, true),
                     assert_re("opt_ctx->ctx_compute && \"no compute context set, either use static graphs or set one "
                               "with dade_opt_prepare_alloc\""));
        dade_opt_dataset_t ds = regression(8, 1);
        EXPECT_DEATH(dade_opt_epoch(opt, ds, nullptr, nullptr, -1, nullptr, nullptr),
                     assert_re("dade_opt_static_graphs(opt_ctx) && \"dade_opt_epoch requires static graphs\""));
        dade_opt_dataset_free(ds);
        dade_opt_free(opt);
    }
    {
        // static graphs over inputs without memory
        Mlp             m(8, 48, /*static_inputs =*/ false);
        // The compute context holds records only, so this tensor has no data pointer, unlike the x
        // that Mlp places in its buffer.
        dade_tensor *   x = dade_new_tensor_2d(m.ctx_compute, DADE_TYPE_F32, 1, 8);
        dade_opt_params p = dade_opt_default_params(cpu.sched, DADE_OPT_LOSS_TYPE_SUM);
        p.ctx_compute     = m.ctx_compute;
        p.inputs          = x;
        p.outputs         = m.forward(m.ctx_compute, x);
        EXPECT_DEATH(dade_opt_init(p), assert_re("(!opt_ctx->static_graphs || opt_ctx->inputs->data) && \"when using "
                                                 "static graphs the inputs must be allocated statically\""));
    }
    {
        // the model's graph already holds a loss
        Mlp m(8, 49);
        dade_tensor * extra = dade_sum(m.ctx_compute, m.y);
        dade_set_loss(extra);
        dade_opt_params p = static_params(cpu, m, DADE_OPT_LOSS_TYPE_SUM, 1);
        // The graph is built from the outputs, so the flagged node has to be the output to be
        // found.
        p.outputs         = extra;
        EXPECT_DEATH(dade_opt_init(p),
                     assert_re("!(node->flags & DADE_TENSOR_FLAG_LOSS) && \"support for extra loss terms not implemented\""));
    }
}

} // namespace

}  // namespace test_opt_train
