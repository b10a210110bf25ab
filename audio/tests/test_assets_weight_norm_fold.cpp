// The weight-norm fold and its folded view over an in-memory source: the
// folded values against numpy (the squares summed in float64, the norm,
// factor and product rounded to float32; within 1 ulp) for
// both naming forms, a zero slice, which pairs are folded, hidden or shown
// through, the refusals by message, and reads counted on the source (each
// read of a folded name reads v and g once, and nothing is cached).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "framework/assets/weight_norm_fold.h"
#include "memory_source.h"
#include "module_test_util.h"
#include "runtime_test_util.h"
#include "table_fn.h"

namespace test_assets_weight_norm_fold {

using namespace engine::assets;
using audio_test::MemorySource;
using audio_test::error_message;
using audio_test::f32_bytes;

namespace {

// Builds a new source on each call, so a test that counts reads starts from zero. The two foldable
// "enc" pairs cover both naming forms, while the "kept" and "dec" tensors are there to show what
// the pattern "enc*" must leave alone.
std::shared_ptr<MemorySource> pairs_source() {
    auto s = std::make_shared<MemorySource>();
    // 24 values fill 4 x 3 x 2, so the slice of output channel i is elements [6i, 6i + 6), and
    // channel 1 is [6, 12).
    std::vector<float> v = module_test::random_values(24, 5);
    for (int j = 6; j < 12; j++) v[(size_t) j] = 0.0f;  // output channel 1 all zero
    s->add("enc.conv.weight_v", "F32", {4, 3, 2}, f32_bytes(v));
    // One scale for each output channel, with trailing dimensions of 1. The negative scale checks
    // that the sign is carried into the folded values; the 2.0 belongs to the zero slice, so a
    // nonzero scale meets a zero norm.
    s->add("enc.conv.weight_g", "F32", {4, 1, 1}, f32_bytes({0.5f, 2.0f, -1.25f, 3.0f}));
    s->add("enc.lin.parametrizations.weight.original1", "F32", {3, 5}, f32_bytes(module_test::random_values(15, 6)));
    // Here original0 is the scale and original1 the direction. The scale is stored flat as {3}, so
    // a fold has to accept this shape as well as {4, 1, 1}.
    s->add("enc.lin.parametrizations.weight.original0", "F32", {3}, f32_bytes({1.5f, 0.25f, 4.0f}));
    s->add("enc.conv.bias", "F32", {4}, f32_bytes({1, 2, 3, 4}));
    // A pair whose plain weight is stored already, and one outside "enc*".
    s->add("enc.kept.weight", "F32", {2}, f32_bytes({1, 2}));
    // These values make a wrong fold visible: slices of one element would give 3 / 3 * 5 = 5 and 4
    // / 4 * 6 = 6, not the stored {1, 2}.
    s->add("enc.kept.weight_v", "F32", {2}, f32_bytes({3, 4}));
    s->add("enc.kept.weight_g", "F32", {2}, f32_bytes({5, 6}));
    s->add("dec.conv.weight_v", "F32", {2, 2}, f32_bytes({1, 2, 3, 4}));
    s->add("dec.conv.weight_g", "F32", {2}, f32_bytes({1, 1}));
    return s;
}

// Neighbouring finite floats of one sign have bit patterns that differ by 1, so the difference of
// two patterns counts ulps. Values of opposite sign lie far apart, and even +0 and -0 differ by
// 2^31.
uint32_t bits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

}  // namespace

TEST(AssetsWeightNormFold, FoldEqualsNumpyWithinOneUlp) {
    auto base = pairs_source();
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(base, {"enc*"});
    struct Case {
        const char * folded;
        const char * v;
        const char * g;
        // The -1 lets numpy flatten everything after axis 0, so that the sum over axis 1 gives one
        // norm per output channel whatever the rank of the tensor.
        const char * shape;
    };
    const Case cases[] = {{"enc.conv.weight", "enc.conv.weight_v", "enc.conv.weight_g", "(4, -1)"},
                          {"enc.lin.weight", "enc.lin.parametrizations.weight.original1",
                           "enc.lin.parametrizations.weight.original0", "(3, -1)"}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.folded);
        const std::vector<float> got = view->require_f32(c.folded, std::nullopt);
        const std::vector<float> v = base->require_f32(c.v, std::nullopt);
        const std::vector<float> g = base->require_f32(c.g, std::nullopt);
        // The sum of squares is floored at 1e-24 before the root. For the zero slice this gives a
        // norm of 1e-12 and a factor of 2 / 1e-12 = 2e12, which is finite, so 0 * 2e12 stays 0
        // where 2 / 0 would have led to NaN.
        const std::vector<double> want = runtime_test::numpy_values(
            "v = np.array(" + runtime_test::floats_literal(v) + ", dtype=np.float64).reshape" + c.shape +
            "\ng = np.array(" + runtime_test::floats_literal(g) +
            ", dtype=np.float64)\ns = np.maximum((v * v).sum(axis=1), 1e-24).astype(np.float32)\n"
            "f = g.astype(np.float32) / np.sqrt(s)\nr = v.astype(np.float32) * f[:, None]");
        // Has to stop the test on a mismatch, because the loop below indexes want by the size of
        // got.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            const float w = (float) want[i];
            // Both patterns are widened to int64_t before the subtraction; in uint32_t a
            // difference of -1 would wrap to 4294967295.
            EXPECT_LE(std::abs((int64_t) bits(got[i]) - (int64_t) bits(w)), 1) << i << ": " << got[i] << " vs " << w;
        }
        EXPECT_EQ(view->require_metadata(c.folded).dtype, "F32");
    }
    // The zero slice folds to zeros, not to a division by zero.
    const std::vector<float> conv = view->require_f32("enc.conv.weight", std::vector<int64_t>{4, 3, 2});
    for (int j = 6; j < 12; j++) EXPECT_EQ(conv[(size_t) j], 0.0f);
    // The bytes of a folded tensor are its f32 values.
    const RawTensorData raw = view->require_tensor_data("enc.conv.weight");
    EXPECT_EQ(raw.dtype, "F32");
    EXPECT_EQ(raw.shape, (std::vector<int64_t>{4, 3, 2}));
    EXPECT_EQ(raw.bytes, f32_bytes(conv));
}

TEST(AssetsWeightNormFold, FoldedHiddenAndShownThrough) {
    // The pattern is matched against the folded name, such as "enc.conv.weight", which the source
    // itself does not store.
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(pairs_source(), {"enc*"});
    std::vector<std::string> names;
    for (const TensorMetadata & m : view->tensors()) names.push_back(m.name);
    // Ten stored tensors become eight: two pairs lose four names and gain two. The comparison
    // includes the order, which is by name, although the source was given the "enc" tensors first.
    EXPECT_EQ(names, (std::vector<std::string>{"dec.conv.weight_g", "dec.conv.weight_v", "enc.conv.bias",
                                               "enc.conv.weight", "enc.kept.weight", "enc.kept.weight_g",
                                               "enc.kept.weight_v", "enc.lin.weight"}));
    struct Case {
        const char * name;
        bool visible;
    };
    const Case cases[] = {{"enc.conv.weight", true},  {"enc.conv.weight_v", false}, {"enc.conv.weight_g", false},
                          {"enc.lin.parametrizations.weight.original0", false},
                          {"enc.kept.weight_v", true}, {"dec.conv.weight", false}, {"dec.conv.weight_v", true}};
    // A pair is visible from one side at a time: when it is folded, the plain name exists and its
    // parts do not; when it is not folded, as with "dec", the parts exist and the plain name does
    // not.
    for (const Case & c : cases) EXPECT_EQ(view->has_tensor(c.name), c.visible) << c.name;
    EXPECT_EQ(view->require_f32("enc.kept.weight", std::nullopt), (std::vector<float>{1, 2}));
    // The optional read reports a hidden part as absent instead of throwing, whereas
    // require_metadata refuses the same name in the Refusals test.
    EXPECT_FALSE(view->optional_f32("enc.conv.weight_v", std::nullopt).has_value());
    // Exact patterns, an empty pattern, and "*" alone.
    EXPECT_TRUE(make_weight_norm_folded_tensor_source(pairs_source(), {"dec.conv.weight"})->has_tensor("dec.conv.weight"));
    EXPECT_FALSE(make_weight_norm_folded_tensor_source(pairs_source(), {""})->has_tensor("dec.conv.weight"));
    EXPECT_TRUE(make_weight_norm_folded_tensor_source(pairs_source(), {"*"})->has_tensor("dec.conv.weight"));
}

TEST(AssetsWeightNormFold, Refusals) {
    // A direction without its scale is refused while the view is being made; the "no scale" case
    // below reads no tensor at all.
    auto no_scale = std::make_shared<MemorySource>();
    no_scale->add("x.weight_v", "F32", {2}, f32_bytes({1, 2}));
    auto bad_scale = std::make_shared<MemorySource>();
    // Two rows need two scales, so the three given next cannot be matched to them.
    bad_scale->add("x.weight_v", "F32", {2, 2}, f32_bytes({1, 2, 3, 4}));
    bad_scale->add("x.weight_g", "F32", {3}, f32_bytes({1, 2, 3}));
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(pairs_source(), {"*"});
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        std::string message;
    };
    // The expected shape {4, 6} holds the same 24 values as the real {4, 3, 2} and is still
    // refused, so dimensions are compared and not just the element count. The scalar read reports
    // a folded name as missing even though has_tensor finds it. The calls capture locals by
    // reference, so they must run inside this test.
    const Case cases[] = {
        {"no scale", [&] { make_weight_norm_folded_tensor_source(no_scale, {"*"}); },
         "weight-norm fold is missing scale tensor: x.weight_g"},
        {"scale of 3 for 2 rows",
         [&] { make_weight_norm_folded_tensor_source(bad_scale, {"*"})->require_f32("x.weight", std::nullopt); },
         "weight-norm scale tensor shape mismatch: x.weight_g"},
        {"expected shape", [&] { view->require_f32("enc.conv.weight", std::vector<int64_t>{4, 6}); },
         "tensor shape mismatch for enc.conv.weight"},
        {"a hidden name", [&] { view->require_metadata("enc.conv.weight_v"); }, "missing tensor: enc.conv.weight_v"},
        {"a folded name as a scalar", [&] { view->require_i64_scalar("enc.conv.weight"); },
         "missing tensor: enc.conv.weight"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message(c.call), c.message) << c.name;
}

TEST(AssetsWeightNormFold, EveryReadFoldsAgainReadingEachPartOnce) {
    // The test keeps its own handle to the source, since the counters are on the source and not on
    // the view.
    auto base = pairs_source();
    const TensorSourcePtr view = make_weight_norm_folded_tensor_source(base, {"enc*"});
    EXPECT_EQ(base->data_reads, 0) << "choosing the pairs reads only the listing";
    const std::vector<float> first = view->require_f32("enc.conv.weight", std::nullopt);
    EXPECT_EQ(base->data_reads, 2);
    // The second read must give exactly equal values, and it costs two more reads of the source: 2
    // + 2 = 4. A caller that needs the weight repeatedly should hold on to the result.
    EXPECT_EQ(view->require_f32("enc.conv.weight", std::nullopt), first);
    EXPECT_EQ(base->data_reads, 4);
    // The view passes the release on to the source it wraps, and does so once for one call.
    view->release_storage();
    EXPECT_EQ(base->releases, 1);
}

}  // namespace test_assets_weight_norm_fold
