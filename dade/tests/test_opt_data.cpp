// Training datasets and results: shards and batches copied out of a dataset
// (checked value by value against the points they must hold), the shuffle,
// the refusals, and the loss and accuracy that results report after real
// evaluations (reference: the arithmetic written out in the test).

#include "test_opt_util.h"

#include <algorithm>

namespace test_opt_data {

namespace {

using namespace opt_test;

const bool death_setup = configure_death_tests();

// A dataset whose point i holds i, i + 0.5 (and label -i).
dade_opt_dataset_t numbered(int64_t ndata, int64_t ndata_shard, bool labels) {
    dade_opt_dataset_t ds = dade_opt_dataset_init(DADE_TYPE_F32, DADE_TYPE_F32, 2, labels ? 1 : 0, ndata, ndata_shard);
    float * d = (float *) dade_opt_dataset_data(ds)->data;
    for (int64_t i = 0; i < ndata; ++i) {
        d[2 * i]     = (float) i;
        d[2 * i + 1] = (float) i + 0.5f;
        if (labels) {
            ((float *) dade_opt_dataset_labels(ds)->data)[i] = (float) -i;
        }
    }
    return ds;
}

// The first coordinate of each point of batch ibatch of `points` points.
std::vector<float> batch_ids(dade_opt_dataset_t ds, int64_t points, int64_t ibatch) {
    std::vector<float> v((size_t) (2 * points)), l((size_t) points);
    const bool         labels = dade_opt_dataset_labels(ds) != nullptr;
    dade_opt_dataset_get_batch_host(ds, v.data(), v.size() * sizeof(float), labels ? l.data() : nullptr, ibatch);
    std::vector<float> ids;
    for (int64_t i = 0; i < points; ++i) {
        EXPECT_EQ(v[(size_t) (2 * i + 1)], v[(size_t) (2 * i)] + 0.5f);
        if (labels) {
            EXPECT_EQ(l[(size_t) i], -v[(size_t) (2 * i)]);
        }
        ids.push_back(v[(size_t) (2 * i)]);
    }
    return ids;
}

TEST(OptDataset, TenPointsInShardsOfFourGiveTwoBatches) {
    dade_opt_dataset_t ds = numbered(10, 4, true);
    EXPECT_EQ(dade_opt_dataset_ndata(ds), 10);
    EXPECT_EQ(ds->permutation.size(), 2u);
    EXPECT_EQ(batch_ids(ds, 4, 0), (std::vector<float>{ 0, 1, 2, 3 }));
    EXPECT_EQ(batch_ids(ds, 4, 1), (std::vector<float>{ 4, 5, 6, 7 }));

    // through backend tensors, with labels
    dade_context * ctx   = records_context(2);
    dade_tensor *  data  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2, 8);
    dade_tensor *  label = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, 8);
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    dade_opt_dataset_get_batch(ds, data, label, 0);
    const std::vector<float> d = get(data), l = get(label);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d[2 * i], (float) i);
        EXPECT_EQ(l[i], (float) -i);
    }
    // points 8 and 9 are in no batch
    EXPECT_DEATH(dade_opt_dataset_get_batch(ds, data, label, 1),
                 assert_re("(ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size())"));
    dade_backend_buffer_free(buf);
    dade_free(ctx);
    dade_opt_dataset_free(ds);
}

TEST(OptDatasetDeath, RefusedBatches) {
    {
        // a shard larger than the data: no batch at all
        dade_opt_dataset_t ds = numbered(3, 4, false);
        EXPECT_TRUE(ds->permutation.empty());
        std::vector<float> v(8);
        EXPECT_DEATH(dade_opt_dataset_get_batch_host(ds, v.data(), v.size() * sizeof(float), nullptr, 0),
                     assert_re("(ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size())"));
        dade_opt_dataset_free(ds);
    }
    {
        // without labels only a null labels batch is taken
        dade_opt_dataset_t ds = numbered(8, 2, false);
        EXPECT_EQ(dade_opt_dataset_labels(ds), nullptr);
        std::vector<float> v(4), l(2);
        EXPECT_DEATH(dade_opt_dataset_get_batch_host(ds, v.data(), v.size() * sizeof(float), l.data(), 0),
                     assert_re("(labels_batch == nullptr) == (dataset->labels == nullptr)"));
        dade_context * ctx  = records_context(2);
        dade_tensor *  data = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 2, 2);
        dade_tensor *  lab  = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 1, 2);
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        EXPECT_DEATH(dade_opt_dataset_get_batch(ds, data, lab, 0),
                     assert_re("(labels_batch == nullptr) == (dataset->labels == nullptr)"));
        dade_opt_dataset_get_batch(ds, data, nullptr, 3);
        EXPECT_EQ(get(data), (std::vector<float>{ 6, 6.5f, 7, 7.5f }));
        // a batch that is not a whole number of shards
        std::vector<float> three(3);
        EXPECT_DEATH(dade_opt_dataset_get_batch_host(ds, three.data(), three.size() * sizeof(float), nullptr, 0),
                     assert_re("nb_data_batch % dataset->nbs_data == 0"));
        dade_backend_buffer_free(buf);
        dade_free(ctx);
        dade_opt_dataset_free(ds);
    }
    EXPECT_DEATH(dade_opt_dataset_init(DADE_TYPE_F32, DADE_TYPE_F32, 1, 0, 0, 1), assert_re("ndata > 0"));
    EXPECT_DEATH(dade_opt_dataset_init(DADE_TYPE_F32, DADE_TYPE_F32, 1, -1, 4, 1), assert_re("ne_label >= 0"));
}

// The same seed gives the same order in two contexts; only the shards of
// the points asked for move.
TEST(OptDataset, ShuffleIsReproducibleAndStaysInItsRange) {
    dade_opt_params   p  = dade_opt_default_params(nullptr, DADE_OPT_LOSS_TYPE_SUM);
    dade_opt_context_t c1 = dade_opt_init(p);
    dade_opt_context_t c2 = dade_opt_init(p);
    dade_opt_dataset_t d1 = numbered(40, 2, false);
    dade_opt_dataset_t d2 = numbered(40, 2, false);

    dade_opt_dataset_shuffle(c1, d1, 16);
    dade_opt_dataset_shuffle(c2, d2, 16);
    EXPECT_EQ(d1->permutation, d2->permutation);

    std::vector<int64_t> head(d1->permutation.begin(), d1->permutation.begin() + 8);
    std::vector<int64_t> sorted = head;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int64_t>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_NE(head, sorted);
    for (int64_t i = 8; i < 20; ++i) {
        EXPECT_EQ(d1->permutation[(size_t) i], i);
    }
    // batches follow the permutation
    EXPECT_EQ(batch_ids(d1, 2, 0), (std::vector<float>{ (float) (2 * head[0]), (float) (2 * head[0] + 1) }));

    // the whole set; then fewer than two shards leave it as it is
    dade_opt_dataset_shuffle(c1, d1, -1);
    dade_opt_dataset_shuffle(c2, d2, -1);
    EXPECT_EQ(d1->permutation, d2->permutation);
    const std::vector<int64_t> before = d1->permutation;
    dade_opt_dataset_shuffle(c1, d1, 0);
    dade_opt_dataset_shuffle(c1, d1, 2);
    EXPECT_EQ(d1->permutation, before);

    EXPECT_DEATH(dade_opt_dataset_shuffle(c1, d1, 41), assert_re("idata <= dataset->ndata"));
    EXPECT_DEATH(dade_opt_dataset_shuffle(c1, d1, 3), assert_re("idata % dataset->ndata_shard == 0"));

    dade_opt_dataset_free(d1);
    dade_opt_dataset_free(d2);
    dade_opt_free(c1);
    dade_opt_free(c2);
}

// ---------------------------------------------------------------------------
// Results, filled by real evaluations
// ---------------------------------------------------------------------------

// A forward-only static context over outputs = inputs (a copy), so that the
// loss of a batch is what the test writes into the inputs.
struct PassThrough {
    Cpu                cpu;
    dade_context *     ctx_in;
    dade_backend_buffer_t buf;
    dade_context *     ctx_compute;
    dade_tensor *      x;
    dade_opt_context_t opt;

    PassThrough(int64_t ne0, int64_t batch, dade_opt_loss_type loss) {
        ctx_in = records_context(1);
        x      = dade_new_tensor_2d(ctx_in, DADE_TYPE_F32, ne0, batch);
        buf    = dade_backend_alloc_ctx_tensors_from_buft(ctx_in, dade_backend_cpu_buffer_type());
        ctx_compute = records_context(64, dade_graph_overhead_custom(DADE_DEFAULT_GRAPH_SIZE, true));
        dade_opt_params p = dade_opt_default_params(cpu.sched, loss);
        p.ctx_compute = ctx_compute;
        p.inputs      = x;
        p.outputs     = dade_scale(ctx_compute, x, 1.0f);
        p.build_type  = DADE_OPT_BUILD_TYPE_FORWARD;
        opt = dade_opt_init(p);
    }
    ~PassThrough() {
        dade_opt_free(opt);
        dade_free(ctx_compute);
        dade_backend_buffer_free(buf);
        dade_free(ctx_in);
    }
    void eval(const std::vector<float> & in, const std::vector<float> & labels, dade_opt_result_t r) {
        dade_opt_alloc(opt, false);
        set(x, in);
        if (!labels.empty()) {
            set(dade_opt_labels(opt), labels);
        }
        dade_opt_eval(opt, r);
    }
};

TEST(OptResult, SingleSumLossHasNoUncertainty) {
    PassThrough       pt(2, 1, DADE_OPT_LOSS_TYPE_SUM);
    dade_opt_result_t r = dade_opt_result_init();
    double            loss = -1, unc = 0;
    dade_opt_result_loss(r, &loss, &unc);
    EXPECT_EQ(loss, 0.0);
    EXPECT_TRUE(std::isnan(unc));

    pt.eval({ 1.0f, 1.5f }, {}, r);
    dade_opt_result_loss(r, &loss, &unc);
    EXPECT_EQ(loss, 2.5);
    EXPECT_TRUE(std::isnan(unc));
    double acc = 0;
    dade_opt_result_accuracy(r, &acc, nullptr);
    EXPECT_TRUE(std::isnan(acc)); // a sum loss has no correct count

    // sums add up over batches; the spread is that of the sum
    pt.eval({ 2.0f, 2.5f }, {}, r);
    dade_opt_result_loss(r, &loss, &unc);
    EXPECT_DOUBLE_EQ(loss, 7.0);
    const double var = (2.5 * 2.5 + 4.5 * 4.5) / 2 - 3.5 * 3.5;
    EXPECT_DOUBLE_EQ(unc, std::sqrt(var * 2 / 1));
    int64_t n = 0;
    dade_opt_result_ndata(r, &n);
    EXPECT_EQ(n, 2);

    dade_opt_result_reset(r);
    dade_opt_result_ndata(r, &n);
    dade_opt_result_loss(r, &loss, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(loss, 0.0);
    dade_opt_result_free(r);
}

// Two equal losses have no spread, although their squares are rounded to
// single precision (0.3 squares to just below its double square).
TEST(OptResult, EqualLossesHaveZeroUncertainty) {
    PassThrough       pt(1, 1, DADE_OPT_LOSS_TYPE_SUM);
    dade_opt_result_t r = dade_opt_result_init();
    pt.eval({ 0.3f }, {}, r);
    pt.eval({ 0.3f }, {}, r);
    double loss = 0, unc = -1;
    dade_opt_result_loss(r, &loss, &unc);
    EXPECT_DOUBLE_EQ(loss, 2.0 * (double) 0.3f);
    EXPECT_EQ(unc, 0.0);
    dade_opt_result_free(r);
}

TEST(OptResult, ThreeOfFourCorrect) {
    // four points of two classes; logits favour class 0 for the first three
    PassThrough       pt(2, 4, DADE_OPT_LOSS_TYPE_CROSS_ENTROPY);
    dade_opt_result_t r = dade_opt_result_init();
    pt.eval({ 2, 0, 3, 1, 1, 0, 2, 0 }, { 1, 0, 1, 0, 0, 1, 1, 0 }, r);

    double acc = 0, unc = 0;
    dade_opt_result_accuracy(r, &acc, &unc);
    EXPECT_DOUBLE_EQ(acc, 0.75);
    EXPECT_DOUBLE_EQ(unc, 0.25);
    std::vector<int32_t> pred(4, -1);
    dade_opt_result_pred(r, pred.data());
    EXPECT_EQ(pred, (std::vector<int32_t>{ 0, 0, 0, 0 }));
    dade_opt_result_free(r);
}

TEST(OptResultDeath, VaryingBatchSize) {
    PassThrough       p32(1, 32, DADE_OPT_LOSS_TYPE_SUM);
    PassThrough       p16(1, 16, DADE_OPT_LOSS_TYPE_SUM);
    dade_opt_result_t r = dade_opt_result_init();
    p32.eval(std::vector<float>(32, 1.0f), {}, r);
    EXPECT_DEATH(p16.eval(std::vector<float>(16, 1.0f), {}, r),
                 assert_re("result->ndata == ndata*int64_t(result->loss.size()) && \"varying batch size not supported\""));
    dade_opt_result_free(r);
}

} // namespace

}  // namespace test_opt_data
