// Reference-image presets: the eleven rows field by field, the default row
// of every model version, the resolver's precedence and warnings (first
// "preset" only, "default" keeps the version's row, "vlm_size" last,
// booleans in any letter case, enumeration words exact, the Krea2-only
// flag), and the sizing of reference images before encoding. Expected rows
// and sizes are written out from the table and the worked examples.
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "pipeline/diffusion_engine.h"
#include "pipeline/image_latents.h"
#include "pipeline/ref_image_presets.h"

#include <string>
#include <vector>

namespace test_ref_image_presets {

using dv_test::LogCapture;
using Mode = Rope::RefIndexMode;

// kRows fills this positionally, so the order of the members is part of the table. Neighbouring
// bools or ints that swap places would still compile and only change which field each column lands
// in.
struct Row {
    const char *       name;
    bool               vlm, dit;
    Mode               index;
    bool               ts_zero, before_vae;
    // -1 in every row, the same as in a fresh record: the row then sets no pixel cap of its own.
    // The sizing cases show the difference for 3000x2000 on Flux: 1248x832 from the output area,
    // 624x416 once 262144 is given.
    int                max_pixels;
    RefImageResizeMode vlm_mode;
    int                vlm_min, vlm_max;
    bool               to_output;
};

// One-letter names keep each row of the table on one line; they stand in the vlm_mode column.
constexpr RefImageResizeMode N = REF_IMAGE_RESIZE_NONE, L = REF_IMAGE_RESIZE_LONGEST_SIDE, A = REF_IMAGE_RESIZE_AREA;
// The order is checked as well as the content, because the test compares entry i here with entry i
// of REF_IMAGE_PRESETS. The explicit 11 needs eleven initialisers: a missing one would leave a
// zeroed row with a null name, which row() would turn into a std::string.
const Row kRows[11] = {
    { "flux_kontext", false, true, Mode::FIXED, false, true, -1, N, -1, -1, false },
    { "longcat", true, true, Mode::FIXED, false, true, -1, A, -1, -1, false },
    { "flux2", false, true, Mode::INCREASE, false, true, -1, N, -1, -1, false },
    { "qwen", true, true, Mode::INCREASE, false, true, -1, A, -1, -1, false },
    { "qwen_layered", true, true, Mode::DECREASE, false, true, -1, A, -1, -1, false },
    { "mage_flow", true, true, Mode::INCREASE, false, true, -1, L, -1, 384, true },
    { "z_image_omni", true, true, Mode::FIXED, false, true, -1, A, -1, -1, false },
    { "krea2_lumek_edit", true, true, Mode::INCREASE, true, true, -1, A, -1, -1, false },
    { "krea2_edit", true, true, Mode::INCREASE, false, true, -1, L, 768, 768, false },
    { "llada_image", true, true, Mode::FIXED, true, true, -1, N, -1, -1, true },
    { "cosmos_reference", false, true, Mode::INCREASE, false, false, -1, N, -1, -1, false },
};

// Starts from a default-built record and overwrites field by field. A field added to
// RefImageParams but not copied here keeps its default in the expected record, so a new field
// needs a new column and a line here.
RefImageParams params_of(const Row & r) {
    RefImageParams p;
    p.pass_to_vlm             = r.vlm;
    p.pass_to_dit             = r.dit;
    p.ref_index_mode          = r.index;
    p.force_ref_timestep_zero = r.ts_zero;
    p.resize_before_vae       = r.before_vae;
    p.vae_input_max_pixels    = r.max_pixels;
    p.vlm_resize_mode         = r.vlm_mode;
    p.vlm_min_size            = r.vlm_min;
    p.vlm_max_size            = r.vlm_max;
    p.resize_to_output_size   = r.to_output;
    return p;
}

// Exact, case-sensitive search that returns a copy, so a test case can edit its expected record
// without touching the table.
RefImageParams row(const char * name) {
    for (const Row & r : kRows) {
        if (std::string(r.name) == name) {
            return params_of(r);
        }
    }
    // Reached only when no row matched. ADD_FAILURE marks the running test as failed but does not
    // leave the function, so a default record is still returned; the ASSERT macros cannot be used
    // in a function that returns a value.
    ADD_FAILURE() << name;
    return {};
}

TEST(RefImagePresets, TheElevenRowsInOrder) {
    // Fatal on purpose: the loop indexes up to 10 and would read past the end of a shorter table.
    ASSERT_EQ(REF_IMAGE_PRESETS.size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(kRows[i].name);
        EXPECT_STREQ(REF_IMAGE_PRESETS[i].name, kRows[i].name);
        EXPECT_TRUE(REF_IMAGE_PRESETS[i].params == params_of(kRows[i]));
        // Must stop the test on a null result, since the next line dereferences the same lookup.
        ASSERT_NE(find_ref_image_preset(kRows[i].name), nullptr);
        EXPECT_TRUE(*find_ref_image_preset(kRows[i].name) == params_of(kRows[i]));
    }
    // "default" is a keyword of the argument text and not a row, so looking it up finds nothing.
    // "Qwen" shows that the lookup does not fold case.
    EXPECT_EQ(find_ref_image_preset("default"), nullptr);
    EXPECT_EQ(find_ref_image_preset("Qwen"), nullptr);
    // the fresh record is what "default" stands for
    const RefImageParams fresh;
    // Cases below with a null base build on these values. For example,
    // "vlm_resize_mode=none,vlm_resize_mode=area" can expect an unedited record only because area
    // is the default.
    EXPECT_FALSE(fresh.pass_to_vlm);
    EXPECT_TRUE(fresh.pass_to_dit);
    EXPECT_EQ(fresh.vlm_resize_mode, REF_IMAGE_RESIZE_AREA);
    EXPECT_EQ(fresh.vae_input_max_pixels, -1);
}

TEST(RefImagePresets, DefaultRowOfEveryVersion) {
    // Versions are written as raw enumerator values, so inserting or reordering enumerators shifts
    // them and this table must follow. A number that is not listed expects "default".
    const std::vector<std::pair<std::vector<int>, const char *>> table = {
        { { 16, 17, 18, 19, 20, 38 }, "flux_kontext" }, { { 26, 28 }, "qwen" },
        { { 27 }, "qwen_layered" },                    { { 30 }, "cosmos_reference" },
        { { 31, 32, 45, 55 }, "flux2" },               { { 36, 37 }, "z_image_omni" },
        { { 42 }, "longcat" },                         { { 46 }, "krea2_lumek_edit" },
        { { 47 }, "mage_flow" },                       { { 49 }, "llada_image" },
    };
    ZeziriZereduvivDADE engine;
    // The bound is inclusive, so VERSION_COUNT itself goes through the lookup too.
    for (int v = 0; v <= VERSION_COUNT; ++v) {
        std::string expect = "default";
        for (const auto & [versions, name] : table) {
            for (int x : versions) {
                // There is no early exit, but each number appears once in the table, so at most
                // one name is taken. With v = 27, expect becomes "qwen_layered" and later entries
                // leave it alone.
                expect = x == v ? name : expect;
            }
        }
        EXPECT_EQ(engine.get_default_ref_image_preset((ModelVersion) v), expect) << v;
        // with no argument text the version's row comes back unchanged
        engine.version = (ModelVersion) v;
        // A new capture for each version, so the count below covers this one call.
        LogCapture           log;
        const RefImageParams p = engine.resolve_ref_image_params(nullptr);
        // row() is called only for a real row name, because row("default") would itself record a
        // failure.
        EXPECT_TRUE(p == (expect == "default" ? RefImageParams() : row(expect.c_str()))) << v;
        EXPECT_EQ(log.count(DV_LOG_INFO, "Using '" + expect + "' preset for reference images"),
                  expect == "default" ? 0u : 1u);
    }
}

// Must list the names in table order with the same separators: the warnings are compared as whole
// strings, so a new preset changes this text too.
const std::string kValid = "flux_kontext, longcat, flux2, qwen, qwen_layered, mage_flow, z_image_omni, "
                           "krea2_lumek_edit, krea2_edit, llada_image, cosmos_reference";

// Each case builds its expected record from a base row plus a small edit, then compares both the
// resolved record and the full set of warnings. A case with an empty warns list therefore also
// proves that nothing was reported.
TEST(RefImagePresets, Resolution) {
    struct Case {
        const char *             name;
        ModelVersion             version;
        const char *             args;
        std::function<void(RefImageParams &)> expect;  // applied to the base row
        const char *             base;                 // nullptr: the fresh record
        std::vector<std::string> warns;
    };
    auto same = [](RefImageParams &) {};
    const std::vector<Case> cases = {
        { "empty text on SD 1.x", VERSION_SD1, "", same, nullptr, {} },
        { "empty text on Qwen Image", VERSION_QWEN_IMAGE, "", same, "qwen", {} },
        { "preset=default keeps the version's row", VERSION_QWEN_IMAGE, "preset=default", same, "qwen", {} },
        { "an unknown row is reported and the version's row kept", VERSION_QWEN_IMAGE, "preset=nope", same, "qwen",
          { "ignoring invalid reference image preset 'nope'. Valid options: [" + kValid + "]" } },
        { "only the first preset item counts", VERSION_FLUX, "preset=nope;preset=qwen", same, "flux_kontext",
          { "ignoring invalid reference image preset 'nope'. Valid options: [" + kValid + "]" } },
        { "a named row plus a field, either order", VERSION_QWEN_IMAGE, "preset=flux2,pass_to_vlm=yes",
          [](RefImageParams & p) { p.pass_to_vlm = true; }, "flux2", {} },
        { "the field first", VERSION_QWEN_IMAGE, "pass_to_vlm=yes,preset=flux2",
          [](RefImageParams & p) { p.pass_to_vlm = true; }, "flux2", {} },
        { "krea2_edit on any model, no Krea2-only report", VERSION_SD1, "preset=krea2_edit", same, "krea2_edit", {} },
        { "LLaDA's own row reports the Krea2-only flag", VERSION_LLADA_IMAGE, "", same, "llada_image",
          { "force_ref_timestep_zero is only supported by Krea2 architecture for now" } },
        { "Krea2's row does not report", VERSION_KREA2, "", same, "krea2_lumek_edit", {} },
        { "the flag on Flux is reported and kept", VERSION_FLUX, "force_ref_timestep_zero=true",
          [](RefImageParams & p) { p.force_ref_timestep_zero = true; }, "flux_kontext",
          { "force_ref_timestep_zero is only supported by Krea2 architecture for now" } },
        { "vlm_size wins over vlm_max_size in either order", VERSION_SD1, "vlm_size=512,vlm_max_size=1024",
          [](RefImageParams & p) { p.vlm_min_size = p.vlm_max_size = 512; }, nullptr, {} },
        { "vlm_size after vlm_min_size", VERSION_SD1, "vlm_min_size=100;vlm_size=512",
          [](RefImageParams & p) { p.vlm_min_size = p.vlm_max_size = 512; }, nullptr, {} },
        { "only the first vlm_size counts", VERSION_SD1, "vlm_size=300,vlm_size=700",
          [](RefImageParams & p) { p.vlm_min_size = p.vlm_max_size = 300; }, nullptr, {} },
        { "an invalid vlm_size", VERSION_SD1, "vlm_size=big", same, nullptr,
          { "ignoring invalid reference image arg 'vlm_size=big'" } },
        { "YES in capitals is true", VERSION_SD1, "pass_to_vlm=YES",
          [](RefImageParams & p) { p.pass_to_vlm = true; }, nullptr, {} },
        { "OFF in capitals is false", VERSION_SD1, "pass_to_dit=OFF",
          [](RefImageParams & p) { p.pass_to_dit = false; }, nullptr, {} },
        { "a non-boolean keeps the row value", VERSION_QWEN_IMAGE, "pass_to_dit=maybe", same, "qwen",
          { "ignoring invalid reference image arg 'pass_to_dit=maybe'" } },
        { "enumeration words are case-sensitive", VERSION_FLUX, "ref_index_mode=Increase", same, "flux_kontext",
          { "ignoring invalid reference image arg 'ref_index_mode=Increase'" } },
        { "every field key", VERSION_SD1,
          "ref_index_mode=decrease;vlm_resize_mode=longest_side;vae_input_max_pixels=262144;resize_before_vae=0;"
          "vlm_min_size=64;vlm_max_size=1024",
          [](RefImageParams & p) {
              // One edit for each item of the text above, where "0" reads as false. The items are
              // split by semicolons here and by commas in other cases; both separators are
              // accepted.
              p.ref_index_mode       = Mode::DECREASE;
              p.vlm_resize_mode      = REF_IMAGE_RESIZE_LONGEST_SIDE;
              p.vae_input_max_pixels = 262144;
              p.resize_before_vae    = false;
              p.vlm_min_size         = 64;
              p.vlm_max_size         = 1024;
          },
          nullptr, {} },
        { "a later item wins", VERSION_SD1, "vlm_resize_mode=none,vlm_resize_mode=area", same, nullptr, {} },
        { "an invalid integer keeps the previous value", VERSION_SD1, "vlm_min_size=5,vlm_min_size=5x",
          [](RefImageParams & p) { p.vlm_min_size = 5; }, nullptr,
          { "ignoring invalid reference image arg 'vlm_min_size=5x'" } },
        { "unknown keys and malformed items", VERSION_SD1, "colour=red;pass_to_vlm", same, nullptr,
          { "ignoring unknown reference image arg 'colour'", "ignoring malformed reference image args 'pass_to_vlm'" } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        RefImageParams expect = c.base != nullptr ? row(c.base) : RefImageParams();
        c.expect(expect);
        LogCapture           log;
        const RefImageParams got = resolve_ref_image_params(c.version, c.args);
        EXPECT_TRUE(got == expect);
        std::vector<std::string> w = log.at(DV_LOG_WARN);
        // Both lists are sorted, so the order of reports is free but their number and text are
        // not. For "colour=red;pass_to_vlm" the "malformed" line sorts before the "unknown" one,
        // whichever was logged first.
        std::sort(w.begin(), w.end());
        std::vector<std::string> e = c.warns;
        std::sort(e.begin(), e.end());
        EXPECT_EQ(w, e);
    }
    // This message is logged at info level, so the warning lists in the table cannot see it.
    LogCapture log;
    resolve_ref_image_params(VERSION_SD1, "vlm_size=512");
    EXPECT_EQ(log.count(DV_LOG_INFO, "vlm_size override: setting both min and max size to 512"), 1u);
}

TEST(RefImagePresets, SizingBeforeEncoding) {
    struct Case {
        const char * name;
        ModelVersion version;
        const char * args;
        // Three width and height pairs: the output, the reference image, and the size expected for
        // encoding. All share one type, so a swapped pair compiles.
        int64_t      out_w, out_h, w, h, expect_w, expect_h;
    };
    // The sizes keep the aspect ratio at the allowed area, then round each side to the nearest
    // multiple. Qwen Image: 1000x600 at 1024*1024 pixels gives about 1322x793, and in steps of 32
    // that is 1312x800. The small image is enlarged, and rounding may pass the area slightly:
    // 1049600 against 1048576.
    const std::vector<Case> cases = {
        { "Flux 1024^2, 3000x2000", VERSION_FLUX, "", 1024, 1024, 3000, 2000, 1248, 832 },
        { "Flux with a 262144 pixel cap", VERSION_FLUX, "vae_input_max_pixels=262144", 1024, 1024, 3000, 2000, 624, 416 },
        { "Qwen Image: multiples of 32", VERSION_QWEN_IMAGE, "", 1024, 1024, 1000, 600, 1312, 800 },
        { "Qwen Image 2.1: the output area caps", VERSION_QWEN_IMAGE_2_1, "", 1536, 1536, 1000, 600, 1984, 1184 },
        { "never above the output's area", VERSION_FLUX, "", 512, 512, 1024, 1024, 512, 512 },
        { "Mage Flow takes the output size", VERSION_MAGE_FLOW, "", 832, 1216, 3000, 1000, 832, 1216 },
        { "3000x1000 on a 16-multiple model", VERSION_SD3, "", 1024, 1024, 3000, 1000, 1776, 592 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const RefImageParams p = resolve_ref_image_params(c.version, c.args);
        // Zero matches no expected size, so an output left unwritten fails the checks below.
        int64_t              w = 0, h = 0;
        dv::pipeline::ref_image_vae_size(c.version, p, c.out_w, c.out_h, c.w, c.h, &w, &h);
        EXPECT_EQ(w, c.expect_w);
        EXPECT_EQ(h, c.expect_h);
    }
}

} // namespace test_ref_image_presets
