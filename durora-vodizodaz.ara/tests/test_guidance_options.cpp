// The readers of the guidance options in the extra sample arguments: the
// schedule grammar with each of its error messages, the adaptive-guidance
// keys with their warnings, the skip-layer switch's strict booleans, and
// the shared key=value splitting they go through (one malformed-item
// warning per reader). Known values throughout.

#include "dv_test_support.h"

#include "runtime/guidance.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

namespace test_guidance_options {

namespace {

using dv::guidance::parse_adaptive_projected_guidance_args;
using dv::guidance::parse_guidance_schedule;
using dv::guidance::parse_guidance_schedule_from_spec;
using dv::guidance::parse_skip_layer_guidance_uncond_arg;
using dv_test::LogCapture;

std::vector<float> repeat(float v, size_t n) { return std::vector<float>(n, v); }

// The first list comes in by value, so it can be extended and returned while the caller's list
// stays as it was.
std::vector<float> join(std::vector<float> a, const std::vector<float> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Each row goes straight to the spec parser, without a key in front. A refused spec must give an
// empty schedule, even when an earlier segment was good: "3x2+7" yields nothing, not two entries
// of 3.
TEST(GuidanceSchedule, Grammar) {
    struct Case {
        const char *       spec;
        std::vector<float> want;
        std::string        error;  // the one error-level message, or ""
    };
    // A trailing '+' is accepted, while a leading or doubled one leaves an empty segment and is
    // refused. The limit counts entries over the whole schedule: 1x10000 just fits, but
    // 1x6000+2x5000 makes 11000 although neither part is too long. 2000000000 still reads as a
    // count and fails on length, whereas 99999999999 fails as a count.
    const Case cases[] = {
        { "7x10+4.5x20", join(repeat(7.0f, 10), repeat(4.5f, 20)), "" },
        { "3x2+5x1", { 3.0f, 3.0f, 5.0f }, "" },
        { "3x2+", { 3.0f, 3.0f }, "" },
        { " 2.5x3", repeat(2.5f, 3), "" },  // leading white space is the conversion's
        { "-1e1x2", repeat(-10.0f, 2), "" },
        { "3x0", {}, "Guidance schedule count must be positive" },
        { "3x-1", {}, "Guidance schedule count must be positive" },
        { "3x2.5", {}, "Invalid count in guidance schedule: '2.5'" },
        { "3x", {}, "Invalid count in guidance schedule: ''" },
        { "3x99999999999", {}, "Invalid count in guidance schedule: '99999999999'" },
        { "x2", {}, "Invalid guidance value in guidance schedule: ''" },
        { "3 x2", {}, "Invalid guidance value in guidance schedule: '3 '" },
        { "abcx2", {}, "Invalid guidance value in guidance schedule: 'abc'" },
        { "3x2+7", {}, "Invalid guidance schedule segment: '7' (expected <guidance>x<count>)" },
        { "+3x2", {}, "Invalid guidance schedule segment: '' (expected <guidance>x<count>)" },
        { "3x2++4x1", {}, "Invalid guidance schedule segment: '' (expected <guidance>x<count>)" },
        { "3x2000000000", {}, "Guidance schedule too long: more than 10000 entries" },
        { "1x6000+2x5000", {}, "Guidance schedule too long: more than 10000 entries" },
        { "1x10000", repeat(1.0f, 10000), "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.spec);
        // A new capture for each row keeps the messages of one spec out of the check of the next.
        LogCapture log;
        EXPECT_EQ(parse_guidance_schedule_from_spec(c.spec), c.want);
        const std::vector<std::string> errors = log.at(DV_LOG_ERROR);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            // This has to stop the test on a mismatch, because the next line indexes the first
            // message.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        }
    }
}

// One capture spans all the calls, so a warning or error from any of them fails the two checks at
// the end. A null text, an empty one, a missing key and an empty value all mean "no schedule" and
// are not errors.
TEST(GuidanceSchedule, FromExtraArguments) {
    LogCapture log;
    EXPECT_TRUE(parse_guidance_schedule(nullptr).empty());
    EXPECT_TRUE(parse_guidance_schedule("").empty());
    EXPECT_TRUE(parse_guidance_schedule("apg_eta=0.5").empty());
    EXPECT_TRUE(parse_guidance_schedule("guidance_schedule=").empty());
    // Spaces around the key and the value are dropped, ';' separates items as ',' does, and a key
    // this reader does not know passes without a warning.
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule = 2x2 ; gamma=1"), repeat(2.0f, 2));
    // the last repeat wins, even over a valid earlier one
    EXPECT_EQ(parse_guidance_schedule("guidance_schedule=2x2,guidance_schedule=1x3"), repeat(1.0f, 3));
    // Keys are matched with their case, so this one counts as unknown and is skipped silently.
    EXPECT_TRUE(parse_guidance_schedule("GUIDANCE_SCHEDULE=2x2").empty());
    EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
    EXPECT_TRUE(log.at(DV_LOG_WARN).empty());
}

TEST(AdaptiveGuidanceArgs, KeysValuesAndWarnings) {
    {
        LogCapture log;
        // The bad item costs only itself: eta keeps its default of 1, and the momentum after it is
        // still read.
        const auto p = parse_adaptive_projected_guidance_args("apg_eta=abc, apg_momentum=0.5");
        EXPECT_EQ(p.eta, 1.0f);
        EXPECT_EQ(p.momentum, 0.5f);
        EXPECT_EQ(p.norm_threshold, 0.0f);
        EXPECT_EQ(p.norm_threshold_smoothing, 0.0f);
        EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ "ignoring invalid APG extra sample arg 'apg_eta=abc'" });
    }
    {
        LogCapture log;
        // The smoothing key begins with the whole of the threshold key, so the different values 12
        // and 0.5 show that keys are compared in full.
        const auto p = parse_adaptive_projected_guidance_args(
            "APG_ETA=0.1;apg_norm_threshold= 12 ;apg_norm_threshold_smoothing=0.5;apg_eta=0.25;apg_eta=0.75;other=3");
        EXPECT_EQ(p.eta, 0.75f);  // capitals ignored, last repeat wins
        EXPECT_EQ(p.norm_threshold, 12.0f);
        EXPECT_EQ(p.norm_threshold_smoothing, 0.5f);
        EXPECT_TRUE(log.lines.empty());
    }
    {
        // an invalid repeat keeps the earlier valid value
        LogCapture log;
        // "1.5x" starts with a number, but the value must be a number to its end.
        const auto p = parse_adaptive_projected_guidance_args("apg_momentum=0.3,apg_momentum=1.5x");
        EXPECT_EQ(p.momentum, 0.3f);
        EXPECT_EQ(log.count(DV_LOG_WARN, "ignoring invalid APG extra sample arg 'apg_momentum=1.5x'"), 1u);
    }
    const auto d = parse_adaptive_projected_guidance_args(nullptr);
    EXPECT_EQ(d.eta, 1.0f);
    EXPECT_EQ(d.momentum, 0.0f);
}

TEST(SkipLayerUncondArg, StrictBooleans) {
    struct Case {
        const char * text;
        bool         want;
        // Null means that nothing may be logged at any level, not merely that no warning is
        // expected.
        const char * warning;
    };
    // Letter case is ignored in the value (" YES " is true) but not in the key (SLG_UNCOND is
    // skipped). An invalid value leaves the result as it stood: true after "1,maybe", and the
    // default false for a lone "2".
    const Case cases[] = {
        { nullptr, false, nullptr },
        { "", false, nullptr },
        { "slg_uncond=true", true, nullptr },
        { "slg_uncond= YES ", true, nullptr },
        { "slg_uncond=1", true, nullptr },
        { "slg_uncond=on;slg_uncond=off", false, nullptr },
        { "SLG_UNCOND=1", false, nullptr },
        { "slg_uncond=1,slg_uncond=maybe", true, "ignoring invalid SLG extra sample arg 'slg_uncond=maybe'" },
        { "slg_uncond=2", false, "ignoring invalid SLG extra sample arg 'slg_uncond=2'" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        LogCapture log;
        EXPECT_EQ(parse_skip_layer_guidance_uncond_arg(c.text), c.want);
        if (c.warning) {
            EXPECT_EQ(log.at(DV_LOG_WARN), std::vector<std::string>{ c.warning });
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
    }
}

TEST(GuidanceArgs, EachReaderReportsAMalformedItemOnce) {
    // "junk" has no '=', and the valid item behind it shows that splitting goes on after a
    // malformed one.
    const char * text = "junk,slg_uncond=1";
    const std::string warning = "ignoring malformed extra sample arg 'junk'";
    {
        LogCapture log;
        EXPECT_TRUE(parse_skip_layer_guidance_uncond_arg(text));
        EXPECT_EQ(log.count(DV_LOG_WARN, warning), 1u);
    }
    {
        LogCapture log;
        // The result is dropped here, since the warning is what counts.
        parse_adaptive_projected_guidance_args(text);
        EXPECT_EQ(log.count(DV_LOG_WARN, warning), 1u);
    }
    {
        LogCapture log;
        EXPECT_TRUE(parse_guidance_schedule(text).empty());
        EXPECT_EQ(log.count(DV_LOG_WARN, warning), 1u);
    }
}

} // namespace test_guidance_options
