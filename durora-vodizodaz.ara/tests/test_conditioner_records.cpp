// The conditioning records and the token weighting. The records: emptiness
// member by member (lists of empty tensors count as empty, reference blocks
// never count), deep copies, moves that empty every source member, and the
// cache equality over every field (the ignored ones included, NaN unequal).
// The weighting: the described cases as a table against hand-computed
// values, bit-identity when every weight is 1.0, and seeded random cases
// against tests/reference/token_weights_ref.py (numpy). The references' hex
// words as the records reader parses them, against std::stoul.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "conditioning/conditioner.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace test_conditioner_records {

// Every element gets the same value, so checking one element is enough to tell which tensor a
// record ended up with.
dv::Tensor<float> filled(std::vector<int64_t> shape, float v) {
    dv::Tensor<float> t(shape);
    for (float & x : t.values()) {
        x = v;
    }
    return t;
}

// One setter per member, each making exactly that member present.
struct MemberCase {
    // The name appears only in failure messages, where it tells which row of the loop failed.
    const char *                              name;
    std::function<void(DiffusionCondition &)> set;
};

// The reference blocks have no row because a record holding only them still counts as empty, and
// EmptyMemberByMember expects each row to make the record non-empty; full_condition adds them
// itself. A new member of the record that counts as content needs a row here and an entry in
// all_members_gone, since both lists are written by hand.
const std::vector<MemberCase> & member_cases() {
    // The table is built on the first call and shared afterwards. The setters build new tensors at
    // each call, so two records filled from it start with storage of their own.
    static const std::vector<MemberCase> cases = {
        { "c_crossattn", [](DiffusionCondition & c) { c.c_crossattn = filled({ 2, 3 }, 1.0f); } },
        { "c_vector", [](DiffusionCondition & c) { c.c_vector = filled({ 4 }, 2.0f); } },
        { "c_concat", [](DiffusionCondition & c) { c.c_concat = filled({ 1, 1, 2 }, 3.0f); } },
        { "c_aux_ids", [](DiffusionCondition & c) { c.c_aux_ids = dv::Tensor<int>({ 2 }, { 5, 6 }); } },
        { "c_aux_weights", [](DiffusionCondition & c) { c.c_aux_weights = filled({ 2 }, 0.5f); } },
        { "c_input_ids", [](DiffusionCondition & c) { c.c_input_ids = dv::Tensor<int>({ 1 }, { 7 }); } },
        { "c_ids_b", [](DiffusionCondition & c) { c.c_ids_b = dv::Tensor<int>({ 1 }, { 8 }); } },
        { "c_ids_c", [](DiffusionCondition & c) { c.c_ids_c = dv::Tensor<int>({ 1 }, { 9 }); } },
        { "c_ids_d", [](DiffusionCondition & c) { c.c_ids_d = dv::Tensor<int>({ 1 }, { 10 }); } },
        { "c_placed_embeds", [](DiffusionCondition & c) { c.c_placed_embeds.push_back({ 3, filled({ 2 }, 1.0f) }); } },
        { "c_ref_latents", [](DiffusionCondition & c) { c.c_ref_latents.push_back(filled({ 2 }, 1.0f)); } },
        { "c_extra_tensors", [](DiffusionCondition & c) { c.c_extra_tensors.push_back(filled({ 2 }, 1.0f)); } },
        { "c_contexts", [](DiffusionCondition & c) { c.c_contexts.push_back(filled({ 2 }, 1.0f)); } },
    };
    return cases;
}

// Every member of the record is empty, lists empty too.
::testing::AssertionResult all_members_gone(const DiffusionCondition & c) {
    // Pointers are collected so that the check looks at the record's own members without copying a
    // tensor.
    const std::vector<const dv::Tensor<float> *> f = { &c.c_crossattn, &c.c_vector, &c.c_concat, &c.c_aux_weights };
    const std::vector<const dv::Tensor<int> *>   i = { &c.c_aux_ids, &c.c_input_ids, &c.c_ids_b, &c.c_ids_c,
                                                       &c.c_ids_d };
    for (const auto * t : f) {
        // Data and shape are tested separately, so a source that gave up its values but still
        // describes dimensions is reported too.
        if (!t->empty() || !t->shape().empty()) {
            return ::testing::AssertionFailure() << "a float member kept data or shape";
        }
    }
    for (const auto * t : i) {
        if (!t->empty() || !t->shape().empty()) {
            return ::testing::AssertionFailure() << "an int member kept data or shape";
        }
    }
    if (!c.c_placed_embeds.empty() || !c.c_ref_latents.empty() || !c.c_extra_tensors.empty() ||
        !c.c_reference_blocks.empty() || !c.c_contexts.empty()) {
        return ::testing::AssertionFailure() << "a list kept entries";
    }
    return ::testing::AssertionSuccess();
}

// The record has all members present at once, so a copy or move that forgets one can be noticed.
DiffusionCondition full_condition() {
    DiffusionCondition c;
    for (const MemberCase & m : member_cases()) {
        m.set(c);
    }
    // Of the three numbers, the tests below read the second as video, 1, and the third as audio,
    // 2.
    c.c_reference_blocks.push_back({ 3, 1, 2 });
    return c;
}

TEST(DiffusionCondition, EmptyMemberByMember) {
    EXPECT_TRUE(DiffusionCondition().empty());
    for (const MemberCase & m : member_cases()) {
        // Each row starts from a fresh record, so the member just set is the only possible reason
        // for it not being empty.
        DiffusionCondition c;
        m.set(c);
        EXPECT_FALSE(c.empty()) << m.name;
    }
    DiffusionCondition lists;  // entries without data
    // The 4 stored beside the tensor is not data: an entry whose tensor is empty leaves the record
    // empty.
    lists.c_placed_embeds.push_back({ 4, dv::Tensor<float>() });
    lists.c_ref_latents.emplace_back();
    lists.c_extra_tensors.emplace_back();
    lists.c_contexts.emplace_back();
    lists.c_reference_blocks.push_back({ 0, 0, -1 });
    EXPECT_TRUE(lists.empty());
}

TEST(DiffusionCondition, CopiesAreDeepMovesEmptyTheSource) {
    // The original is const and serves as the yardstick: the later checks compare against values
    // that no step may have changed.
    const DiffusionCondition original = full_condition();
    DiffusionCondition       copy     = original;
    // The three writes reach a plain tensor, a tensor inside a list and a plain struct inside a
    // list, so a copy sharing storage at one of these levels would change the original's 1 as
    // well.
    copy.c_crossattn.values()[0]      = 42.0f;
    copy.c_contexts[0].values()[1]    = 42.0f;
    copy.c_reference_blocks[0].video  = 9;
    EXPECT_EQ(original.c_crossattn.values()[0], 1.0f);
    EXPECT_EQ(original.c_contexts[0].values()[1], 1.0f);
    EXPECT_EQ(original.c_reference_blocks[0].video, 1);

    // A separate non-const copy is needed, because std::move on the const original would select
    // the copy constructor and empty nothing.
    DiffusionCondition source = original;
    DiffusionCondition moved(std::move(source));
    // Reading the source after the move is deliberate: the record's move has to leave it empty,
    // which is more than the standard library promises for moved-from objects in general.
    EXPECT_TRUE(all_members_gone(source));
    EXPECT_EQ(moved.c_crossattn.shape(), (std::vector<int64_t>{ 2, 3 }));
    EXPECT_EQ(moved.c_ids_d.values(), (std::vector<int>{ 10 }));
    ASSERT_EQ(moved.c_reference_blocks.size(), 1u);
    EXPECT_EQ(moved.c_reference_blocks[0].audio, 2);
    EXPECT_EQ(moved.c_placed_embeds.at(0).first, 3);

    DiffusionCondition assigned = full_condition();  // its old members replaced
    // The target's vector gets shape 7 and value 9 while the source has shape 4 and value 2, so a
    // member skipped by the assignment would show up in the checks below.
    assigned.c_vector           = filled({ 7 }, 9.0f);
    // The record emptied above is filled again by assignment, which also shows that a moved-from
    // record can be reused.
    source                      = original;
    assigned                    = std::move(source);
    EXPECT_TRUE(all_members_gone(source));
    EXPECT_EQ(assigned.c_vector.shape(), (std::vector<int64_t>{ 4 }));
    EXPECT_EQ(assigned.c_vector.values()[0], 2.0f);
    // Both sides held one entry before the assignment, so a list that was appended to instead of
    // replaced would have two.
    EXPECT_EQ(assigned.c_extra_tensors.size(), 1u);
    EXPECT_FALSE(assigned.empty());
}

// -- ConditionerParams equality --

struct ParamsCase {
    const char *                             name;
    // The change is applied to a fresh base() record, and equal is the expected result of
    // comparing it with another fresh one.
    std::function<void(ConditionerParams &)> change;
    bool                                     equal;
};

TEST(ConditionerParams, CacheEquality) {
    // The parameters hold only pointers to these lists, so the lists must outlive every record;
    // being static, they can also be named in the lambdas without a capture. The lists named same
    // hold equal contents at other addresses, which forces the comparison to look at contents and
    // not at pointers.
    static const std::vector<dv::Tensor<float>> images   = { filled({ 2, 2 }, 0.5f), filled({ 3 }, 1.0f) };
    static const std::vector<dv::Tensor<float>> same     = { filled({ 2, 2 }, 0.5f), filled({ 3 }, 1.0f) };
    static const std::vector<dv::Tensor<float>> one      = { filled({ 2, 2 }, 0.5f) };
    // The first image has the same four values of 0.5 as the 2 by 2 one, so only the shape can
    // tell the two lists apart.
    static const std::vector<dv::Tensor<float>> reshaped = { filled({ 4 }, 0.5f), filled({ 3 }, 1.0f) };
    static const std::vector<dv::Tensor<float>> changed  = { filled({ 2, 2 }, 0.5f), filled({ 3 }, 1.5f) };
    static const std::vector<dv::Tensor<float>> nan      = { filled({ 2, 2 }, NAN), filled({ 3 }, 1.0f) };
    // The variants below each change one part of this item, its kind 1, its tensor or its second
    // value, and take the rest from it.
    static const MiniMaxH3PresentationItem      item     = { 1, { filled({ 2 }, 0.25f) }, { 0.5f, 2.0f } };
    static const std::vector<MiniMaxH3PresentationItem> items      = { item };
    static const std::vector<MiniMaxH3PresentationItem> same_items = { item };
    static const std::vector<MiniMaxH3PresentationItem> other_kind = { { 2, item.tensors, item.values } };
    static const std::vector<MiniMaxH3PresentationItem> other_vals = { { 1, item.tensors, { 0.5f, 2.5f } } };
    static const std::vector<MiniMaxH3PresentationItem> nan_vals   = { { 1, item.tensors, { 0.5f, NAN } } };
    static const std::vector<MiniMaxH3PresentationItem> other_tens = { { 1, { filled({ 2 }, 0.5f) }, item.values } };
    static const std::vector<MiniMaxH3PresentationItem> no_items;
    static const std::vector<std::pair<int32_t, int32_t>> sizes       = { { 512, 768 } };
    static const std::vector<std::pair<int32_t, int32_t>> same_sizes  = { { 512, 768 } };
    static const std::vector<std::pair<int32_t, int32_t>> other_sizes = { { 768, 512 } };
    // Only the address is used, to make extra_inputs non-null.
    static int                                          extra = 0;

    // A row expected to be unequal must set something other than what base() has. The
    // ref_image_params stay at their defaults there, so a changed default can turn such a row into
    // no change at all and make it fail. A new field that takes part in the equality needs a row
    // of its own.
    const std::vector<ParamsCase> cases = {
        { "identical", [](ConditionerParams &) {}, true },
        { "extra_inputs ignored", [](ConditionerParams & p) { p.extra_inputs = &extra; }, true },
        { "reuse_condition ignored", [](ConditionerParams & p) { p.reuse_condition = true; }, true },
        { "equal images elsewhere", [](ConditionerParams & p) { p.ref_images = &same; }, true },
        { "equal items elsewhere", [](ConditionerParams & p) { p.presentation_items = &same_items; }, true },
        { "equal sizes elsewhere", [](ConditionerParams & p) { p.ref_sizes = &same_sizes; }, true },
        { "text", [](ConditionerParams & p) { p.text += "!"; }, false },
        { "clip_skip", [](ConditionerParams & p) { p.clip_skip = 2; }, false },
        { "width", [](ConditionerParams & p) { p.width = 513; }, false },
        { "height", [](ConditionerParams & p) { p.height = 769; }, false },
        { "zero_masked", [](ConditionerParams & p) { p.zero_masked = true; }, false },
        { "images absent", [](ConditionerParams & p) { p.ref_images = nullptr; }, false },
        { "image count", [](ConditionerParams & p) { p.ref_images = &one; }, false },
        { "image shape", [](ConditionerParams & p) { p.ref_images = &reshaped; }, false },
        { "image value", [](ConditionerParams & p) { p.ref_images = &changed; }, false },
        { "sizes absent", [](ConditionerParams & p) { p.ref_sizes = nullptr; }, false },
        { "size value", [](ConditionerParams & p) { p.ref_sizes = &other_sizes; }, false },
        { "items absent", [](ConditionerParams & p) { p.presentation_items = nullptr; }, false },
        { "items none", [](ConditionerParams & p) { p.presentation_items = &no_items; }, false },
        { "item kind", [](ConditionerParams & p) { p.presentation_items = &other_kind; }, false },
        { "item values", [](ConditionerParams & p) { p.presentation_items = &other_vals; }, false },
        { "item tensors", [](ConditionerParams & p) { p.presentation_items = &other_tens; }, false },
        { "pass_to_vlm", [](ConditionerParams & p) { p.ref_image_params.pass_to_vlm = true; }, false },
        { "pass_to_dit", [](ConditionerParams & p) { p.ref_image_params.pass_to_dit = false; }, false },
        { "ref_index_mode",
          [](ConditionerParams & p) { p.ref_image_params.ref_index_mode = Rope::RefIndexMode::DECREASE; }, false },
        { "force_ref_timestep_zero",
          [](ConditionerParams & p) { p.ref_image_params.force_ref_timestep_zero = true; }, false },
        { "resize_before_vae", [](ConditionerParams & p) { p.ref_image_params.resize_before_vae = false; }, false },
        { "vae_input_max_pixels", [](ConditionerParams & p) { p.ref_image_params.vae_input_max_pixels = 1; }, false },
        { "vlm_resize_mode",
          [](ConditionerParams & p) { p.ref_image_params.vlm_resize_mode = REF_IMAGE_RESIZE_NONE; }, false },
        { "vlm_min_size", [](ConditionerParams & p) { p.ref_image_params.vlm_min_size = 8; }, false },
        { "vlm_max_size", [](ConditionerParams & p) { p.ref_image_params.vlm_max_size = 8; }, false },
        { "resize_to_output_size",
          [](ConditionerParams & p) { p.ref_image_params.resize_to_output_size = true; }, false },
    };
    // All three pointers are set here, so the rows for absent lists compare a null pointer with a
    // present list. Each call returns a new record, and a change made by one row cannot leak into
    // the next.
    const auto base = [&] {
        ConditionerParams p;
        p.text               = "a cat";
        p.clip_skip          = 1;
        p.width              = 512;
        p.height             = 768;
        p.ref_images         = &images;
        p.ref_sizes          = &sizes;
        p.presentation_items = &items;
        return p;
    };
    for (const ParamsCase & c : cases) {
        ConditionerParams changed_params = base();
        c.change(changed_params);
        // Both orders are checked, because a comparison that tests only its left side for null, or
        // loops over only the left list, could give different answers when the sides are swapped.
        EXPECT_EQ(base() == changed_params, c.equal) << c.name;
        EXPECT_EQ(changed_params == base(), c.equal) << c.name;
    }
    // NaN is unequal even to itself
    ConditionerParams a = base(), b = base();
    // Both records point to the same list, so a shortcut that treats equal pointers as equal
    // contents would answer true here and fail the test.
    a.ref_images = b.ref_images = &nan;
    EXPECT_FALSE(a == b);
    // The images are cleared first, so that the NaN among the item's values is the only thing left
    // that can make the records differ.
    a.ref_images = b.ref_images = nullptr;
    a.presentation_items = b.presentation_items = &nan_vals;
    EXPECT_FALSE(a == b);
    // With both pointers null the records are equal again, which shows that the NaN lists alone
    // caused the two results above.
    a.presentation_items = b.presentation_items = nullptr;
    EXPECT_TRUE(a == b);
}

// -- token weights --

struct WeightCase {
    const char *         name;
    std::vector<int64_t> shape;
    std::vector<float>   values;
    std::vector<float>   weights;
    // The shape is given separately because a one-dimensional input is treated as a single token
    // and comes back with two dimensions, 3 becoming 3 by 1.
    std::vector<int64_t> want_shape;
    std::vector<float>   want;  // NaN entries: any NaN
};

// Each token is multiplied by its weight, then everything is scaled by the old mean over the new
// one. In the first row the ones become 2 and 1, the mean goes from 1 to 1.5, and the factor 2/3
// gives 4/3 and 2/3. In the last row the sum goes from 6 to 6.2, so the factor is 2 / (6.2 / 3).
// With all weights zero the new mean is 0 and the result must be plain zeros, not the NaN of 0
// times infinity.
TEST(ApplyTokenWeights, DescribedCases) {
    const float n = NAN;
    const std::vector<WeightCase> cases = {
        { "two tokens of ones", { 4, 2 }, std::vector<float>(8, 1.0f), { 2.0f, 1.0f }, { 4, 2 },
          { 4.f / 3, 4.f / 3, 4.f / 3, 4.f / 3, 2.f / 3, 2.f / 3, 2.f / 3, 2.f / 3 } },
        { "all zero weights", { 2, 2 }, { 1, 2, 3, 4 }, { 0.0f, 0.0f }, { 2, 2 }, { 0, 0, 0, 0 } },
        // the rescale is off: the weighted values stay as they are
        { "a NaN weight", { 2, 2 }, { 1, 2, 3, 4 }, { n, 1.0f }, { 2, 2 }, { n, n, 3, 4 } },
        // tokens (1, 2) and (-1, -2): mean 0 before, 0.45 after, factor 0
        { "zero mean", { 2, 2 }, { 1, 2, -1, -2 }, { 1.1f, 0.5f }, { 2, 2 }, { 0, 0, 0, 0 } },
        // weighted by 3, scaled back by 1 / 3
        { "one dimension", { 3 }, { 1, 2, 4 }, { 3.0f }, { 3, 1 }, { 1, 2, 4 } },
        { "three dimensions", { 2, 2, 1 }, { 1, 1, 1, 1 }, { 3.0f, 1.0f }, { 2, 2, 1 }, { 1.5f, 1.5f, 0.5f, 0.5f } },
        { "mean kept with one emphasis", { 1, 3 }, { 1, 2, 3 }, { 1.0f, 1.1f, 1.0f }, { 1, 3 },
          { 1.f * (2.f / (6.2f / 3.f)), 2.2f * (2.f / (6.2f / 3.f)), 3.f * (2.f / (6.2f / 3.f)) } },
    };
    for (const WeightCase & c : cases) {
        const dv::Tensor<float> got = apply_token_weights(dv::Tensor<float>(c.shape, c.values), c.weights);
        // This must hold before the loop, which indexes the result by the expected count.
        ASSERT_EQ(got.shape(), c.want_shape) << c.name;
        for (size_t i = 0; i < c.want.size(); ++i) {
            // NaN is never near anything, itself included, so it needs its own check.
            if (std::isnan(c.want[i])) {
                EXPECT_TRUE(std::isnan(got.values()[i])) << c.name << " " << i;
            } else {
                EXPECT_NEAR(got.values()[i], c.want[i], 1e-6f) << c.name << " " << i;
            }
        }
    }
}

TEST(ApplyTokenWeights, UntouchedCases) {
    // The values are ones that arithmetic or ordinary comparison would betray: the NaN would
    // spread through the mean to every element, and the negative zero equals positive zero
    // although its bits differ.
    const dv::Tensor<float> x({ 3, 2 }, { 0.1f, -2.5f, NAN, 1e30f, -0.0f, 7.0f });
    EXPECT_TRUE(dv_test::same_tensor(apply_token_weights(x, { 1.0f, 1.0f }), x));
    // empty weights or an empty tensor: returned as given, lengths not checked
    EXPECT_TRUE(dv_test::same_tensor(apply_token_weights(x, {}), x));
    // An empty tensor has no second dimension to compare with the three weights, so the return for
    // empty input has to come before the token count check.
    EXPECT_TRUE(apply_token_weights(dv::Tensor<float>(), { 2.0f, 3.0f, 4.0f }).empty());
    // the storage itself comes back
    dv::Tensor<float> big({ 64, 77 });
    // The address is taken before the move, since big no longer owns the storage afterwards.
    const float *     storage = big.data();
    const dv::Tensor<float> out = apply_token_weights(std::move(big), std::vector<float>(77, 1.0f));
    EXPECT_EQ(out.data(), storage);
}

// The tensor has three tokens and there are two weights. The pattern is the text of the asserted
// condition, so rewording that condition in the implementation means changing it here too. The
// weights differ from 1 at the start, so the call is not one with all weights 1.
TEST(ApplyTokenWeightsDeathTest, TokenCountMismatchEndsTheProcess) {
    EXPECT_DEATH(apply_token_weights(dv::Tensor<float>({ 2, 3 }), { 2.0f, 1.0f }),
                 "static_cast<size_t>\\(hidden_states.shape\\(\\)\\[1\\]\\) == weights.size\\(\\)");
}

// The reference records' hex words read in place, against std::stoul (the
// reading every word took before): the same value for every form, the same
// exception for a word it refuses.
TEST(ReferenceBits, SameAsStoul) {
    // The words cover what stoul tolerates: parsing stops at the first character that is no hex
    // digit, so 12zz is 0x12; a 0x prefix and a sign are accepted, and -1 wraps to all ones.
    // Longer words keep their low 32 bits, 123456789 giving 0x23456789, which relies on unsigned
    // long having 64 bits.
    const char * read[] = { "0",        "1",        "f",        "7fc00000", "ffffffff", "80000000",
                            "0123abcd", "ABCDEF01", "aBcD",     "00000000", "123456789", "12zz",
                            "0x10",     "-1",       "+5",       "fffffffff0" };
    for (const char * w : read) {
        EXPECT_EQ(dv_test::reference_bits(w), (uint32_t) std::stoul(w, nullptr, 16)) << w;
    }
    // None of these words has a digit to convert, a lone sign included.
    for (const char * w : { "xyz", "g", "-", "" }) {
        EXPECT_THROW(dv_test::reference_bits(w), std::invalid_argument) << w;
    }
    // This has more digits than 64 bits can hold, so it is refused and not cut down like the
    // nine-digit word above.
    EXPECT_THROW(dv_test::reference_bits("ffffffffffffffffff"), std::out_of_range);
}

TEST(ApplyTokenWeights, RandomCasesEqualNumpy) {
    struct Shape {
        const char *         name;
        std::vector<int64_t> shape;
    };
    // The last shape has no token dimension, so the reference has to agree on the added dimension
    // as well as on the values.
    const std::vector<Shape> shapes = { { "chunk", { 64, 77 } }, { "batched", { 16, 77, 3 } },
                                        { "wide", { 300, 5 } }, { "vector", { 9 } } };
    // The fixed seed makes every run use the same numbers. Values and weights are drawn from one
    // sequence in turn, so inserting a shape changes the inputs of all shapes after it.
    uint32_t s = 91;
    const auto next = [&] {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of the state, shifted down by 2^23 and divided by 2^23, give a value
        // from -1 up to but not including 1: 0 becomes -1 and 2^23 becomes 0. Each of these values
        // fits a float exactly.
        return float(int32_t(s >> 8) - (1 << 23)) / float(1 << 23);
    };
    std::vector<dv::Tensor<float>> inputs;
    std::vector<std::vector<float>> weights;
    std::ostringstream o;
    o << "[";
    for (size_t k = 0; k < shapes.size(); ++k) {
        dv::Tensor<float> x(shapes[k].shape);
        for (float & v : x.values()) {
            // The offset pulls the mean towards 0.3. Around 0 the mean would be mostly
            // cancellation, and the rescale factor built from it would magnify rounding
            // differences between the two sides.
            v = next() + 0.3f;
        }
        const int64_t tokens = shapes[k].shape.size() > 1 ? shapes[k].shape[1] : 1;
        std::vector<float> w;
        for (int64_t t = 0; t < tokens; ++t) {
            // The weights lie between 0.6 and 1.4, so tokens are both weakened and emphasised.
            w.push_back(1.0f + 0.4f * next());
        }
        o << (k ? "," : "") << "{\"name\":\"" << shapes[k].name << "\",\"shape\":[";
        for (size_t d = 0; d < shapes[k].shape.size(); ++d) {
            o << (d ? "," : "") << shapes[k].shape[d];
        }
        o << "],\"values\":[";
        char buf[32];
        for (int64_t i = 0; i < x.numel(); ++i) {
            // Nine significant digits are enough to read a float back exactly, so numpy starts
            // from the same inputs as the code under test.
            snprintf(buf, sizeof(buf), "%.9g", x.values()[size_t(i)]);
            o << (i ? "," : "") << buf;
        }
        o << "],\"weights\":[";
        for (size_t i = 0; i < w.size(); ++i) {
            snprintf(buf, sizeof(buf), "%.9g", w[i]);
            o << (i ? "," : "") << buf;
        }
        o << "]}";
        // The tensor and weights are moved away only after they have been written out; inputs and
        // weights keep the order of shapes, and the comparison relies on that index.
        inputs.push_back(std::move(x));
        weights.push_back(std::move(w));
    }
    o << "]";
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir_template[] = "/tmp/dv_weights_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/cases.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(path) << o.str();
    const std::vector<dv_test::RefCase> ref = dv_test::reference_cases("token_weights_ref.py", "'" + path + "'");
    // The file goes first because rmdir removes only an empty directory. Both are removed before
    // the assertions below, so a mismatch leaves nothing behind.
    std::remove(path.c_str());
    rmdir(dir_template);
    ASSERT_EQ(ref.size(), shapes.size());
    for (size_t k = 0; k < shapes.size(); ++k) {
        const dv::Tensor<float> got  = apply_token_weights(inputs[k], weights[k]);
        const dv::Tensor<float> want = ref[k].tensor("y");
        ASSERT_EQ(got.shape(), want.shape()) << shapes[k].name;
        for (int64_t i = 0; i < got.numel(); ++i) {
            // The tolerance is 2e-6 near zero and grows with the value, to 4e-6 at 1. The
            // assertion stops at the first difference, since the chunk case alone has 4928
            // elements.
            ASSERT_NEAR(got.values()[size_t(i)], want.values()[size_t(i)], 2e-6f * (1 + std::fabs(want.values()[size_t(i)])))
                << shapes[k].name << " " << i;
        }
    }
}

} // namespace test_conditioner_records
