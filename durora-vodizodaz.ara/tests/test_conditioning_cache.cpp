// The conditioning cache over a counting conditioner whose result encodes
// the prompt: hits, misses, the eviction order (A, B, C, D, A, E leaves E,
// A, D, C), capacity 0 and 1, keys that differ by one field, NaN reference
// images, empty results, and stored keys that outlive the caller's lists.
// Reference: the expected order and counts written out by hand. Then the
// SenseNova U1.5 conditioner: template ids, no parameters, inert setters.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "conditioning/conditioner_sensenova.h"
#include "conditioning/conditioning_cache.h"

#include <math.h>

#include <memory>
#include <string>
#include <vector>

namespace test_conditioning_cache {

using dv_test::LogCapture;

// The result's one tensor holds the prompt's first byte; "" gives an empty
// result, as a failed encoding does.
class CountingConditioner : public Conditioner {
  public:
    // The counter rises on every call, so a test reads hits as lookups that left it unchanged.
    DiffusionCondition get_learned_condition(int, const ConditionerParams & params) override {
        ++calls;
        DiffusionCondition c;
        // Without this test text[0] of an empty string would be the terminating NUL, and the
        // result would hold one 0 instead of being empty.
        if (!params.text.empty()) {
            // Going through unsigned char keeps bytes above 127 positive where char is signed; "A"
            // gives 65.
            c.c_crossattn = dv::Tensor<float>::from_vector({ (float) (unsigned char) params.text[0] });
        }
        return c;
    }
    void get_param_tensors(std::map<std::string, dade_tensor *> &) override {}
    void set_flash_attention_enabled(bool) override {}
    int  calls = 0;
};

ConditionerParams prompt(const std::string & text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

// Lists the prompts in the order of entries(), which the tests expect to run from most to least
// recently used.
std::vector<std::string> order(const ConditioningCache & cache) {
    std::vector<std::string> out;
    for (const auto & e : cache.entries()) {
        out.push_back(e.params.text);
    }
    return out;
}

// After D the order is D, C, B, A. The second A hits and moves to the front (A, D, C, B), which
// leaves B last, so E pushes out B and not A.
TEST(ConditioningCache, EvictsLeastRecentlyUsed) {
    LogCapture          log;
    CountingConditioner cond;
    ConditioningCache   cache(4);
    for (const char * t : { "A", "B", "C", "D", "A", "E" }) {
        const DiffusionCondition c = cache.get(cond, 1, prompt(t));
        // ASSERT, because the next line reads element 0 and an empty tensor has none.
        ASSERT_EQ(c.c_crossattn.numel(), 1);
        // Checked on the hit as well: the second A must bring back 65, not the value of another
        // entry.
        EXPECT_EQ(c.c_crossattn[0], (float) t[0]);
    }
    EXPECT_EQ(cond.calls, 5);  // the second A hit
    EXPECT_EQ(order(cache), (std::vector<std::string>{ "E", "A", "D", "C" }));
    EXPECT_EQ(log.count(DV_LOG_INFO, "conditioning cache hit"), 1u);
    EXPECT_EQ(log.count(DV_LOG_DEBUG, "conditioning cache stored (4/4)"), 2u);  // D, then E after evicting B
    // Has to follow the order check, since this miss stores B again and changes the list.
    cache.get(cond, 1, prompt("B"));
    EXPECT_EQ(cond.calls, 6);  // B was evicted
}

TEST(ConditioningCache, CapacityZeroAndOne) {
    {
        LogCapture          log;
        CountingConditioner cond;
        ConditioningCache   cache(0);
        cache.get(cond, 1, prompt("A"));
        cache.get(cond, 1, prompt("A"));
        EXPECT_EQ(cond.calls, 2);
        EXPECT_EQ(cache.size(), 0u);
        // With capacity 0 neither a store (debug) nor a hit (info) may be reported.
        EXPECT_TRUE(log.at(DV_LOG_DEBUG, "durora-vodizodaz.ara/src/conditioning/conditioning_cache").empty());
        EXPECT_TRUE(log.at(DV_LOG_INFO, "durora-vodizodaz.ara/src/conditioning/conditioning_cache").empty());
    }
    CountingConditioner cond;
    ConditioningCache   cache(1);
    // With one slot each prompt displaces the other, so four lookups cost four calls although only
    // two prompts occur.
    for (const char * t : { "A", "B", "A", "B" }) {
        cache.get(cond, 1, prompt(t));
    }
    EXPECT_EQ(cond.calls, 4);
    EXPECT_EQ(order(cache), (std::vector<std::string>{ "B" }));
    // Shrinking evicts from the least recent end.
    ConditioningCache big(4);
    for (const char * t : { "A", "B", "C" }) {
        big.get(cond, 1, prompt(t));
    }
    // The order before this is C, B, A, so going from three entries to two drops A.
    big.set_capacity(2);
    EXPECT_EQ(order(big), (std::vector<std::string>{ "C", "B" }));
}

// Each case looks up a base key and a copy with one field changed. A comparison that skipped that
// field would take the copy for the base and stop at one call.
TEST(ConditioningCache, KeyFields) {
    const std::vector<dv::Tensor<float>> images = { dv::Tensor<float>::from_vector({ 1.0f, 2.0f }) };
    // An empty list behind a non-null pointer, which has to count as a different key from no list
    // at all.
    const std::vector<dv::Tensor<float>> none;
    struct Case {
        const char *                         name;
        // std::function lets lambdas with and without captures share one table.
        std::function<void(ConditionerParams &)> change;
    };
    const Case cases[] = {
        { "clip_skip", [](ConditionerParams & p) { p.clip_skip = 2; } },
        { "width", [](ConditionerParams & p) { p.width = 512; } },
        { "height", [](ConditionerParams & p) { p.height = 512; } },
        { "zero_masked", [](ConditionerParams & p) { p.zero_masked = true; } },
        { "ref_image_params", [](ConditionerParams & p) { p.ref_image_params.pass_to_vlm = !p.ref_image_params.pass_to_vlm; } },
        { "ref_images empty vs absent", [&](ConditionerParams & p) { p.ref_images = &none; } },
        { "ref_images present", [&](ConditionerParams & p) { p.ref_images = &images; } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh conditioner and cache per case keep the counts independent: an entry left by an
        // earlier case could turn the base lookup into a hit.
        CountingConditioner cond;
        ConditioningCache   cache(4);
        ConditionerParams   base = prompt("A");
        ConditionerParams   other = base;
        c.change(other);
        cache.get(cond, 1, base);
        cache.get(cond, 1, other);
        EXPECT_EQ(cond.calls, 2);
        cache.get(cond, 1, other);
        EXPECT_EQ(cond.calls, 2);  // the changed key hits itself
    }
}

TEST(ConditioningCache, NaNNeverHitsAndEmptyResultIsNotStored) {
    CountingConditioner cond;
    ConditioningCache   cache(4);
    // NaN compares unequal to itself, so a key holding one does not even match its own copy. Both
    // lookups pass the same list, so a shortcut that compared addresses would show up as one call.
    const std::vector<dv::Tensor<float>> nan_images = { dv::Tensor<float>::from_vector({ NAN }) };
    ConditionerParams                    p          = prompt("A");
    p.ref_images                                    = &nan_images;
    cache.get(cond, 1, p);
    cache.get(cond, 1, p);
    EXPECT_EQ(cond.calls, 2);

    // Created after the NaN lookups, so that their messages cannot disturb the check for silence
    // below.
    LogCapture          log;
    CountingConditioner empty;
    ConditioningCache   c2(4);
    EXPECT_TRUE(c2.get(empty, 1, prompt("")).empty());
    EXPECT_TRUE(c2.get(empty, 1, prompt("")).empty());
    EXPECT_EQ(empty.calls, 2);
    EXPECT_EQ(c2.size(), 0u);
    EXPECT_TRUE(log.at(DV_LOG_DEBUG, "durora-vodizodaz.ara/src/conditioning/conditioning_cache").empty());
}

// The stored key must not point into the caller's lists: under ASan a
// dangling pointer here is a use after free.
TEST(ConditioningCache, StoredKeysOutliveCallerLists) {
    CountingConditioner cond;
    ConditioningCache   cache(4);
    {
        // Both lists live on the heap and die with this block, so the second lookup finds them
        // freed.
        auto images = std::make_unique<std::vector<dv::Tensor<float>>>();
        images->push_back(dv::Tensor<float>::from_vector({ 3.0f, 4.0f }));
        auto items = std::make_unique<std::vector<MiniMaxH3PresentationItem>>(1);
        (*items)[0].kind   = 2;
        (*items)[0].values = { 0.5f };
        ConditionerParams p  = prompt("A");
        p.ref_images         = images.get();
        p.presentation_items = items.get();
        cache.get(cond, 1, p);
    }
    // Equal contents at new addresses: the lookup below can hit only if keys are compared by
    // value.
    const std::vector<dv::Tensor<float>> images = { dv::Tensor<float>::from_vector({ 3.0f, 4.0f }) };
    std::vector<MiniMaxH3PresentationItem> items(1);
    items[0].kind        = 2;
    items[0].values      = { 0.5f };
    ConditionerParams p  = prompt("A");
    p.ref_images         = &images;
    p.presentation_items = &items;
    cache.get(cond, 1, p);
    EXPECT_EQ(cond.calls, 1);
    ASSERT_EQ(cache.entries().front().params.ref_images->size(), 1u);
    // The hit must not repoint the stored key at the list of the latest caller.
    EXPECT_NE(cache.entries().front().params.ref_images, &images);
}

TEST(SenseNovaU1Conditioner, TemplateIdsWithoutParametersOrRunners) {
    SenseNovaU1Conditioner cond;
    ConditionerParams      params;
    params.text = "a red cat";
    const DiffusionCondition got = cond.get_learned_condition(4, params);
    std::vector<int32_t>     want;
    // The expected ids come from the conditioner's own tokenizer, so this pins the template and
    // its wiring, not the tokenizer itself.
    ASSERT_TRUE(cond.tokenizer->encode(SenseNovaU1Conditioner::build_query("a red cat", false), want, nullptr, nullptr));
    EXPECT_EQ(std::vector<int32_t>(got.c_input_ids.values().begin(), got.c_input_ids.values().end()), want);
    EXPECT_TRUE(got.c_crossattn.empty() && got.c_vector.empty());
    // The first argument changes from 4 to 1 and must not affect the ids.
    EXPECT_EQ(cond.get_learned_condition(1, params).c_input_ids.values(), got.c_input_ids.values());
    const std::string query = SenseNovaU1Conditioner::build_query("x", false);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(query.rfind("<|im_start|>system\n", 0), 0u);
    EXPECT_NE(query.find("<think>\n\n</think>\n\n<img>"), std::string::npos);
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("x", true), "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n<img>");

    // The template's own text still yields ids when the prompt is empty.
    params.text = "";
    EXPECT_FALSE(cond.get_learned_condition(1, params).c_input_ids.empty());

    std::map<std::string, dade_tensor *> tensors;
    cond.get_param_tensors(tensors);
    cond.get_layer_split_param_tensors(tensors);
    EXPECT_TRUE(tensors.empty());
    // None of these calls may alter the encoding; the comparison at the end of the test checks
    // them together, including an encoding after runner_end.
    cond.set_max_graph_vram_bytes(1);
    cond.set_runtime_backends({});
    cond.set_graph_cut_layer_split_enabled(true);
    cond.set_graph_cut_layer_split_backend_vram_limits({ 1 });
    cond.set_flash_attention_enabled(true);
    cond.set_scale_overrides(2.0f, 2.0f);
    cond.set_weight_adapter(nullptr);
    cond.runner_end();
    // Restores the prompt emptied above, without which the ids could not equal the first result.
    params.text = "a red cat";
    EXPECT_EQ(cond.get_learned_condition(1, params).c_input_ids.values(), got.c_input_ids.values());
}

} // namespace test_conditioning_cache
