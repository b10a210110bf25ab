// The command-line lookups: values, flags, key=value maps, the unasked-option
// scan behind require_known_args and warn_ignored_args, and the name
// conversions. Each case builds its own argv and starts from empty name sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/batch_inputs.h"
#include "app/common/cli_args.h"
#include "app/common/request_builder.h"
#include "app/common/tests/cli_test_argv.h"
#include "app/common/vad_chunks.h"

namespace test_cli_args {

using namespace corvel::cli;

namespace {

using cli_test::Argv;

// Turns a thrown std::exception into its message and a normal return into the marker "(no error)",
// so that one equality check covers both outcomes and a table can mix accepted and refused rows.
// The exception's type is lost here, so cases that care about the type need a separate
// EXPECT_THROW.
std::string error_of(const std::function<void()> & call) {
    try {
        call();
    } catch (const std::exception & error) {
        return error.what();
    }
    return "(no error)";
}

// The lookups record the names they are asked about in state shared by the whole process, so names
// left by one test would make its options look known in the next. Clearing them in SetUp keeps the
// tests independent of their order.
class CliArgsTest : public ::testing::Test {
protected:
    void SetUp() override { reset_known_args_for_testing(); }
};

}  // namespace

TEST_F(CliArgsTest, ValueLookupsTakeTheNextArgumentWhateverItLooksLike) {
    Argv a({"--text", "--help", "--threads"});
    // The lookup does two things: it returns the argument after the name, even one that starts
    // with dashes, and it records --text as an option that takes a value. The require_known_args
    // call below depends on the second.
    EXPECT_EQ(find_arg(a.argc(), a.argv(), "--text"), "--help");
    // Given last, a value option has no value and the default holds.
    EXPECT_EQ(parse_int_arg(a.argc(), a.argv(), "--threads", 4, 1, 1024), 4);
    // A flag given as another option's value still counts as present...
    EXPECT_TRUE(has_arg(a.argc(), a.argv(), "--help"));
    // ...and neither the value nor the trailing known value option is unknown.
    EXPECT_NO_THROW(require_known_args(a.argc(), a.argv()));
}

TEST_F(CliArgsTest, CollectArgsTakesOverlappingOccurrences) {
    Argv a({"--x", "--x", "w", "--x", "v", "--x"});
    // Each occurrence is examined on its own, without jumping over a value already taken. The
    // first --x takes the second as its value, the second takes "w", the fourth argument takes
    // "v", and the last has nothing after it and adds nothing.
    EXPECT_EQ(collect_args(a.argc(), a.argv(), "--x"), (std::vector<std::string>{"--x", "w", "v"}));
}

TEST_F(CliArgsTest, KeyValueMapsKeepTheLaterPairAndRefuseMalformedOnes) {
    Argv ok({"--session-option", "k=1", "--session-option", "k=a=b", "--session-option", "j=2"});
    // The split is at the first '=', so "k=a=b" is key k with value "a=b". It replaces the earlier
    // "1" instead of adding an entry, which is why three options leave two keys.
    const auto map = collect_key_value_args(ok.argc(), ok.argv(), "--session-option");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("k"), "a=b");
    EXPECT_EQ(map.at("j"), "2");
    // The three malformed shapes are a missing '=', an empty key and an empty value. A good pair
    // stands ahead of each, so the message has to quote the offending text and not the first one
    // found.
    for (const char * bad : {"novalue", "=x", "k="}) {
        Argv a({"--session-option", "a=1", "--session-option", bad});
        EXPECT_EQ(error_of([&] { collect_key_value_args(a.argc(), a.argv(), "--session-option"); }),
                  std::string("expected --session-option key=value, got: ") + bad);
    }
}

// A number is its whole text: what the standard conversions would read as
// its leading digits ("12abc" as 12, "1e9" as 1, " 7" as 7) is refused as
// the value it is, and the range is part of every refusal.
TEST_F(CliArgsTest, NumbersAreReadWholeAndRangeChecked) {
    struct Case {
        const char * name;
        const char * text;
        const char * error;  // empty: accepted
        // Read only for accepted rows; refused rows fill it with 0, which is never compared.
        int value;
    };
    // There are two kinds of refusal. Text that is not wholly an integer is quoted and called "not
    // an integer", while a well-formed number beyond the limits is printed bare and called
    // "outside". 2147483648 does not fit a 32-bit int and 99999999999999999999 does not fit 64
    // bits, yet both must land in the second group, so overflow may not be reported as bad syntax.
    const Case ints[] = {
        {"plain", "4000", "", 4000},
        {"plus sign", "+16000", "", 16000},
        {"upper bound", "768000", "", 768000},
        {"exponent", "1e9", "--input-rate '1e9' is not an integer (expected 4000 to 768000)", 0},
        {"letters", "abc", "--input-rate 'abc' is not an integer (expected 4000 to 768000)", 0},
        {"trailing letters", "16000x", "--input-rate '16000x' is not an integer (expected 4000 to 768000)", 0},
        {"leading blank", " 16000", "--input-rate ' 16000' is not an integer (expected 4000 to 768000)", 0},
        {"fraction", "16000.5", "--input-rate '16000.5' is not an integer (expected 4000 to 768000)", 0},
        {"hexadecimal", "0x3e80", "--input-rate '0x3e80' is not an integer (expected 4000 to 768000)", 0},
        {"two signs", "+-4000", "--input-rate '+-4000' is not an integer (expected 4000 to 768000)", 0},
        {"empty", "", "--input-rate '' is not an integer (expected 4000 to 768000)", 0},
        {"past int", "2147483648", "--input-rate 2147483648 is outside 4000 to 768000", 0},
        {"past 64 bits", "99999999999999999999", "--input-rate 99999999999999999999 is outside 4000 to 768000", 0},
        {"below", "3999", "--input-rate 3999 is outside 4000 to 768000", 0},
        {"negative", "-16000", "--input-rate -16000 is outside 4000 to 768000", 0},
    };
    for (const Case & c : ints) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not once per row, so the loop clears the recorded
        // names itself.
        reset_known_args_for_testing();
        Argv a({"--input-rate", c.text});
        if (*c.error == '\0') {
            EXPECT_EQ(parse_int_arg(a.argc(), a.argv(), "--input-rate", 16000, 4000, 768000), c.value);
        } else {
            EXPECT_EQ(error_of([&] { parse_int_arg(a.argc(), a.argv(), "--input-rate", 16000, 4000, 768000); }),
                      c.error);
            // The same call is made a second time because error_of keeps only the text; this one
            // pins the exception type.
            EXPECT_THROW(parse_int_arg(a.argc(), a.argv(), "--input-rate", 16000, 4000, 768000), UsageError);
        }
    }
    struct FloatCase {
        const char * name;
        const char * text;
        const char * error;
        float value;
    };
    // "nan" and "inf" are spellings the standard conversions accept, but they are refused as not
    // being numbers. "1e999" is proper syntax that overflows a double, so it is reported as
    // outside the range, just like 1e7 against the limit of 1000000.
    const FloatCase floats[] = {
        {"plain", "2.5", "", 2.5f},
        {"exponent", "1e2", "", 100.0f},
        {"bound", "0", "", 0.0f},
        {"leading blank", " 0.25", "--vad-chunk-padding-seconds ' 0.25' is not a number (expected 0 to 1000000)", 0},
        {"trailing letters", "0.5s", "--vad-chunk-padding-seconds '0.5s' is not a number (expected 0 to 1000000)", 0},
        {"not a number", "nan", "--vad-chunk-padding-seconds 'nan' is not a number (expected 0 to 1000000)", 0},
        {"infinite", "inf", "--vad-chunk-padding-seconds 'inf' is not a number (expected 0 to 1000000)", 0},
        {"below", "-0.5", "--vad-chunk-padding-seconds -0.5 is outside 0 to 1000000", 0},
        {"above", "1e7", "--vad-chunk-padding-seconds 1e7 is outside 0 to 1000000", 0},
        {"past double", "1e999", "--vad-chunk-padding-seconds 1e999 is outside 0 to 1000000", 0},
    };
    for (const FloatCase & c : floats) {
        SCOPED_TRACE(c.name);
        reset_known_args_for_testing();
        Argv a({"--vad-chunk-padding-seconds", c.text});
        // Wrapped in a lambda so that accepted rows can call it directly and refused rows can call
        // it inside error_of. It captures this iteration's argv by reference and must not outlive
        // the loop body.
        const auto parse = [&] { return parse_optional_float_arg(a.argc(), a.argv(), "--vad-chunk-padding-seconds", 0, 1e6); };
        if (*c.error == '\0') {
            // Dereferencing is valid because the option is present, and a present option either
            // yields a value or throws.
            EXPECT_FLOAT_EQ(*parse(), c.value);
        } else {
            EXPECT_EQ(error_of([&] { parse(); }), c.error);
        }
    }
    // absent: the default, and nothing for a float
    Argv none({});
    EXPECT_EQ(parse_int_arg(none.argc(), none.argv(), "--threads", 4, 1, 1024), 4);
    // The float lookup takes no default. The empty optional lets the caller tell an option that
    // was not given from one given as 0.
    EXPECT_FALSE(parse_optional_float_arg(none.argc(), none.argv(), "--temperature", 0, 1).has_value());
}

TEST_F(CliArgsTest, SetOptionRefusesOnlyAConflictingValue) {
    OptionMap map;
    set_option(map, "language", "en");
    // Setting a key again to the value it already holds is accepted, so the same setting may
    // arrive twice; only a different value is a conflict.
    EXPECT_NO_THROW(set_option(map, "language", "en"));
    EXPECT_EQ(error_of([&] { set_option(map, "language", "de"); }), "conflicting request option value for language");
    // The refused call must leave the earlier value in place: the map still says "en" after the
    // attempt to set "de".
    EXPECT_EQ(map.at("language"), "en");
    Argv a({"--language", "de"});
    // The command-line form goes through the same conflict rule: the map holds "en" from above, so
    // --language de throws.
    EXPECT_THROW(set_option_from_arg(a.argc(), a.argv(), "--language", "language", map), std::runtime_error);
    set_option_from_arg(a.argc(), a.argv(), "--speaker", "speaker", map);
    // An option missing from the command line adds no key at all, so code that tests for presence
    // does not see an empty entry.
    EXPECT_EQ(map.count("speaker"), 0u);
}

TEST_F(CliArgsTest, UnaskedOptionScan) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        std::string strict_error;  // empty: no failure
    };
    // Unknown names are listed in command-line order and repeats are kept. With a single unknown
    // the hint stands alone, as in "did you mean '--model'?"; with several, each hint says which
    // name it is for. In the --model --bogus row the second argument is consumed as a value and so
    // is not judged as an option.
    const std::vector<Case> cases = {
        {"all known", {"--model", "m", "--log"}, ""},
        {"one unknown", {"--model", "m", "--bogus"}, "unknown option: --bogus"},
        {"two unknown in order", {"--zeta", "--model", "m", "--alpha", "x"}, "unknown options: --zeta --alpha"},
        {"repeated unknown listed twice", {"--bogus", "--bogus"}, "unknown options: --bogus --bogus"},
        {"a typo names the option meant", {"--model", "m", "--mdoel"}, "unknown option: --mdoel (did you mean '--model'?)"},
        {"each typo its own", {"--lgo", "--mdoel", "m"},
         "unknown options: --lgo --mdoel (did you mean '--log' for --lgo, '--model' for --mdoel?)"},
        {"only the near ones get a hint", {"--bogus", "--mdoel", "m"},
         "unknown options: --bogus --mdoel (did you mean '--model' for --mdoel?)"},
        {"value of known option skipped", {"--model", "--bogus"}, ""},
        {"dash, double dash and words never reported", {"-", "--", "word", "-x"}, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        reset_known_args_for_testing();
        Argv a(c.args);
        // The results are dropped; the calls matter for what they record, --model as an option
        // with a value and --log as a flag. They must come before require_known_args, which would
        // otherwise count both as unknown.
        find_arg(a.argc(), a.argv(), "--model");
        has_arg(a.argc(), a.argv(), "--log");
        EXPECT_EQ(c.strict_error.empty() ? "(no error)" : c.strict_error,
                  error_of([&] { require_known_args(a.argc(), a.argv()); }));
    }
}

TEST_F(CliArgsTest, WarningNamesIgnoredOptionsUnlessTheStrictCheckRan) {
    Argv a({"--list-devices", "--foo", "--bar"});
    has_arg(a.argc(), a.argv(), "--list-devices");
    // Each capture has to be closed by GetCapturedStderr before the next begins, since GoogleTest
    // allows one stderr capturer at a time.
    testing::internal::CaptureStderr();
    warn_ignored_args(a.argc(), a.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pemrik-host warning: ignored options: --foo --bar\n");

    // No lookup is repeated for this argv: --list-devices is still recorded from above, which both
    // keeps it out of the warning and makes it the suggestion for the name that is one letter
    // short.
    Argv typo({"--list-devices", "--list-device"});
    testing::internal::CaptureStderr();
    warn_ignored_args(typo.argc(), typo.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pemrik-host warning: ignored option: --list-device (did you mean '--list-devices'?)\n");

    Argv one({"--foo"});
    testing::internal::CaptureStderr();
    warn_ignored_args(one.argc(), one.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pemrik-host warning: ignored option: --foo\n");

    // A strict check that throws still counts as having run, so the warning after it prints
    // nothing and the user is not told twice about --foo. It comes last because the captures above
    // need the warning still active.
    EXPECT_THROW(require_known_args(one.argc(), one.argv()), std::runtime_error);
    testing::internal::CaptureStderr();
    warn_ignored_args(one.argc(), one.argv());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CliArgsTest, BackendNames) {
    using engine::core::BackendType;
    // "rocm" is a second name for the hip backend, so two names map to one type and the mapping
    // cannot be inverted by name.
    const std::pair<const char *, BackendType> known[] = {
        {"cpu", BackendType::cpu},       {"cuda", BackendType::cuda},   {"hip", BackendType::hip},
        {"rocm", BackendType::hip},      {"vulkan", BackendType::vulkan}, {"metal", BackendType::metal},
        {"best", BackendType::best},
    };
    for (const auto & [name, type] : known) EXPECT_EQ(parse_backend(name), type) << name;
    // Names match by exact case, and an empty name is refused instead of meaning a default. For
    // the empty one the message has two spaces in a row, because the name between them is empty.
    for (const char * bad : {"ROCM", "Cpu", "", "opencl"}) {
        EXPECT_EQ(error_of([&] { parse_backend(bad); }),
                  std::string("unsupported backend: ") + bad + " (expected cpu, cuda, hip, rocm, vulkan, metal or best)");
    }
}

TEST_F(CliArgsTest, WavOptionsFromTheCommandLine) {
    using engine::audio::WavSampleFormat;
    Argv none({});
    const auto defaults = wav_write_options_from_cli(none.argc(), none.argv());
    EXPECT_EQ(defaults.sample_format, WavSampleFormat::pcm16);
    // The default seed is pinned exactly, so changing it fails here even though it alters no
    // option.
    EXPECT_EQ(defaults.dither_seed, 0x9e3779b97f4a7c15ULL);
    Argv f32({"--out-format", "float32"});
    EXPECT_EQ(wav_write_options_from_cli(f32.argc(), f32.argv()).sample_format, WavSampleFormat::float32);
    EXPECT_EQ(parse_wav_sample_format("pcm24"), WavSampleFormat::pcm24);
    // --out-format names a sample format, not a file type, so "wav" is refused.
    Argv wav({"--out-format", "wav"});
    EXPECT_EQ(error_of([&] { wav_write_options_from_cli(wav.argc(), wav.argv()); }),
              "unsupported --out-format: wav (expected pcm16, pcm24, or float32)");
}

}  // namespace test_cli_args

namespace test_cli_args {

TEST_F(CliArgsTest, AnArgumentThatIsNoOptionIsRefusedNamingTheOneMeant) {
    struct Case {
        const char * name;
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    // No lookup precedes the check here: it judges by the option table and not by recorded names,
    // so it can run first. It walks from left to right and stops at the first offence. In --task
    // vad --bogus --tsk, "vad" is consumed as the value of --task, --bogus is refused, and --tsk
    // is not mentioned.
    const std::vector<Case> cases = {
        {"a typo alone", {"--tsk"}, "unknown option '--tsk' (did you mean '--task'?)"},
        {"a swap", {"--model", "m", "--hlep"}, "unknown option '--hlep' (did you mean '--help'?)"},
        {"one dash for two", {"-help"}, "unknown option '-help' (did you mean '--help'?)"},
        {"nothing near", {"--zzzzzzzz"}, "unknown option '--zzzzzzzz'; pemrik-host --help lists the options"},
        {"short slips are not offered -h", {"-x"}, "unknown option '-x'; pemrik-host --help lists the options"},
        {"the first of several", {"--task", "vad", "--bogus", "--tsk"},
         "unknown option '--bogus'; pemrik-host --help lists the options"},
        {"a flag does not take the next argument", {"--log", "--bogus"},
         "unknown option '--bogus'; pemrik-host --help lists the options"},
        // values are never options, whatever they look like
        {"option-like values", {"--text", "--bogus", "--pitch-shift", "-2", "--audio", "-", "--lyrics", "--"}, ""},
        // a value option with nothing after it, and words that are no
        // option's value, are named rather than passed over
        {"a value option last", {"--text", "hi", "--model"}, "--model needs a value; see --help"},
        {"a word", {"--task", "vad", "word"},
         "unexpected argument 'word': every input is given through an option; see --help"},
        {"a lone dash", {"-"}, "unexpected argument '-': every input is given through an option; see --help"},
        {"-h and the listings", {"-h", "--list-devices", "--json"}, ""},
        // an option of the program that the road may not read is left to
        // the road (a warning, or the refusal where a run commits)
        {"an option no road reads", {"--max-text-length", "9"}, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Argv a(c.args);
        EXPECT_EQ(c.error.empty() ? "(no error)" : c.error, error_of([&] { refuse_unknown_options(a.argc(), a.argv()); }));
    }
    Argv a({"--tsk"});
    EXPECT_THROW(refuse_unknown_options(a.argc(), a.argv()), UsageError);
}

// The option table must hold every option a road looks up, with its kind:
// it refuses all else before any work. The request builders look up most
// of the program's options (the entry's own lookups are checked by the
// scripted host on every run of the subprocess tests).
TEST_F(CliArgsTest, TheOptionTableHoldsEveryOptionTheBuildersLookUp) {
    // An empty command line is enough, because a lookup records its name whether or not the option
    // is present. The results of the calls below are ignored; a builder that starts reading a new
    // option belongs in this list of calls.
    Argv a({});
    build_request_from_cli(a.argc(), a.argv());
    corvel::app::has_batch_input(a.argc(), a.argv());
    has_vad_chunk_option(a.argc(), a.argv());
    vad_chunk_options_from_cli(a.argc(), a.argv(), 16000);
    wav_write_options_from_cli(a.argc(), a.argv());
    EXPECT_EQ(looked_up_options_missing_from_table(), std::vector<std::string>{});
    // a name asked about with the other kind is misfiled
    has_arg(a.argc(), a.argv(), "--model");
    find_arg(a.argc(), a.argv(), "--not-an-option");
    // --model is in the table as an option with a value, so asking for it as a flag is reported
    // along with the name the table lacks. The result does not follow the order of the calls:
    // --model was asked about first but is listed second.
    EXPECT_EQ(looked_up_options_missing_from_table(), (std::vector<std::string>{"--not-an-option", "--model"}));
}

TEST_F(CliArgsTest, TheWarningSkipsTheValueOfAnOptionTheRoadNeverRead) {
    Argv a({"--list-devices", "--text", "--looks-like-an-option", "--seed", "3"});
    has_arg(a.argc(), a.argv(), "--list-devices");
    testing::internal::CaptureStderr();
    warn_ignored_args(a.argc(), a.argv());
    // Neither --text nor --seed was looked up, so both are reported, but the table knows that they
    // take values. That is why --looks-like-an-option, the value of --text, is left out of the
    // warning, as is the 3.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pemrik-host warning: ignored options: --text --seed\n");
}

}  // namespace test_cli_args
