// The closest-name pick behind "did you mean": typos of options and request
// members find the name meant, unrelated names find none. Reference: the
// distances and likenesses worked by hand for each pair.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "closest.h"

namespace test_closest {

struct DistanceCase {
    const char * a;
    const char * b;
    size_t       edits;
    double       likeness;
};

TEST(Closest, DistanceAndLikenessByHand) {
    const DistanceCase cases[] = {
        { "", "", 0, 1.0 },
        { "steps", "steps", 0, 1.0 },
        { "", "seed", 4, 0.0 },
        { "--hlep", "--help", 1, 10.0 / 12.0 },   // one swap of neighbours
        { "stpes", "steps", 1, 8.0 / 10.0 },
        { "Steps", "steps", 0, 1.0 },             // case aside
        { "negative_prompt", "negativePrompt", 1, 28.0 / 29.0 },
        { "kitten", "sitting", 3, 8.0 / 13.0 },   // the textbook pair
        { "abc", "xyz", 3, 0.0 },
    };
    for (const DistanceCase & c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(runtime::name_edit_distance(c.a, c.b), c.edits);
        EXPECT_EQ(runtime::name_edit_distance(c.b, c.a), c.edits);
        EXPECT_DOUBLE_EQ(runtime::name_likeness(c.a, c.b), c.likeness);
    }
}

struct PickCase {
    const char * typed;
    const char * expected;  // "" for no suggestion
};

TEST(Closest, PicksTheNameMeantOrNone) {
    const std::vector<std::string> members = { "prompt", "negativePrompt", "width",     "height",
                                               "steps",  "seed",           "cfgScale",  "sampleMethod",
                                               "scheduler", "strength" };
    const PickCase cases[] = {
        { "stpes", "steps" },
        { "sampler", "sampleMethod" },
        { "negative_prompt", "negativePrompt" },
        { "Seed", "seed" },
        { "cfg_scale", "cfgScale" },
        { "hieght", "height" },
        { "schedular", "scheduler" },
        { "bogus", "" },
        { "x", "" },
        { "", "" },
    };
    for (const PickCase & c : cases) {
        SCOPED_TRACE(c.typed);
        const auto near = runtime::closest_name(c.typed, members);
        EXPECT_EQ(near.value_or(""), c.expected);
    }
}

TEST(Closest, OptionsOfTwoLettersAreNotGuessedFromOne) {
    const std::vector<std::string> options = { "--help", "-h", "--hello", "--probe-backend" };
    EXPECT_EQ(runtime::closest_name("--hlep", options).value_or(""), "--help");
    // one letter from both; more of it is in --hello
    EXPECT_EQ(runtime::closest_name("--helo", options).value_or(""), "--hello");
    EXPECT_EQ(runtime::closest_name("--probe-backnd", options).value_or(""), "--probe-backend");
    EXPECT_EQ(runtime::closest_name("-x", options).value_or(""), "");
    EXPECT_EQ(runtime::closest_name("--x", options).value_or(""), "");
    // shared dashes make no likeness: "--bogus" is not "--log"
    const std::vector<std::string> words = { "--log", "--model", "--task" };
    EXPECT_EQ(runtime::closest_name("--bogus", words).value_or(""), "");
    EXPECT_EQ(runtime::closest_name("--mdoel", words).value_or(""), "--model");
    EXPECT_EQ(runtime::closest_name("-tsak", words).value_or(""), "--task");
}

TEST(Closest, TiesGoToTheFirstGivenAndAnyContainerServes) {
    // "ab" is one edit and equally alike from both
    EXPECT_EQ(runtime::closest_name("ab", std::vector<std::string>{ "abc", "abd" }).value_or(""), "abc");
    EXPECT_EQ(runtime::closest_name("ab", std::vector<std::string>{ "abd", "abc" }).value_or(""), "abd");
    const std::set<std::string> sorted = { "width", "height" };
    EXPECT_EQ(runtime::closest_name("widht", sorted).value_or(""), "width");
    const char * const plain[] = { "width", "height" };
    EXPECT_EQ(runtime::closest_name("heigth", plain).value_or(""), "height");
}

TEST(Closest, DidYouMeanTail) {
    const std::vector<std::string> members = { "steps", "seed" };
    EXPECT_EQ(runtime::did_you_mean("stpes", members), " (did you mean 'steps'?)");
    EXPECT_EQ(runtime::did_you_mean("bogus", members), "");
}

}  // namespace test_closest
