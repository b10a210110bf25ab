// Option readers: alias lookup and conflicts, every typed reader's accepted
// texts and messages, and seeds.
#include "framework/runtime/options.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace test_runtime_options {

using namespace engine::runtime;
using audio_test::error_message;

// The order of the alias list, not of the map, sets the priority. Equal texts under two aliases
// are no conflict and the first alias wins; an empty value counts as absent.
TEST(Options, AliasLookup) {
    EXPECT_EQ(find_option_match({{"a", "0.5"}, {"b", "0.5"}}, {"a", "b"})->key, "a");
    EXPECT_EQ(find_option_match({{"a", ""}, {"b", "x"}}, {"a", "b"})->key, "b");
    EXPECT_EQ(find_option({{"b", "x"}}, {"a", "b"}), "x");
    // With no aliases to look for, a filled map still gives no match.
    EXPECT_FALSE(find_option_match({{"a", "1"}}, {}).has_value());
    EXPECT_FALSE(find_option({{"a", ""}}, {"a"}).has_value());
    // Values are compared as text, so 0.5 and 0.50 conflict although the numbers are equal. The
    // third key agrees with the first and is not named.
    EXPECT_EQ(error_message([] { find_option_match({{"a", "0.5"}, {"b", "0.50"}, {"c", "0.5"}}, {"a", "b", "c"}); }),
              "conflicting option values for a and b");
    // A later conflict is also reported against the first matching key.
    EXPECT_EQ(error_message([] { find_option_match({{"a", ""}, {"b", "1"}, {"c", "1"}, {"d", "2"}}, {"a", "b", "c", "d"}); }),
              "conflicting option values for b and d");
}

TEST(Options, Readers) {
    using R = std::function<std::string(const StringMap &)>;
    // Turns an optional into text so that one table can hold the expectations for all readers.
    // std::to_string gives floats six decimals and prints a bool as 1 or 0.
    auto s = [](auto v) { return v ? std::to_string(*v) : std::string("none"); };
    const R i32 = [&](const StringMap & m) { return s(parse_int_option(m, {"k"})); };
    const R i64 = [&](const StringMap & m) { return s(parse_i64_option(m, {"k"})); };
    // This reader takes a default and returns a plain number, so there is no "none" case; the size
    // reader below works the same way.
    const R pos = [&](const StringMap & m) { return std::to_string(parse_positive_i64_option(m, {"k"}, 7)); };
    const R u32 = [&](const StringMap & m) { return s(parse_u32_option(m, {"k"})); };
    const R u64 = [&](const StringMap & m) { return s(parse_u64_option(m, {"k"})); };
    const R f = [&](const StringMap & m) { return s(parse_float_option(m, {"k"})); };
    const R ff = [&](const StringMap & m) { return s(parse_finite_float_option(m, {"k"})); };
    const R pf = [&](const StringMap & m) { return s(parse_positive_finite_float_option(m, {"k"})); };
    // Megabytes are scaled by 1048576, so 64 gives 67108864, but the default of 5 comes back
    // unscaled. The largest input, 17592186044415, gives 2^64 - 2^20; one more would overflow 64
    // bits and is refused.
    const R mb = [&](const StringMap & m) { return std::to_string(parse_size_mb_option(m, {"k"}, 5)); };
    const R b = [&](const StringMap & m) { return s(parse_bool_option(m, {"k"})); };
    // The rows fix some less obvious rules. Leading spaces pass, since the standard conversions
    // skip them, while anything after the number is refused. Unsigned readers refuse any minus
    // sign, even in -0, because the standard unsigned conversions would accept it and wrap.
    // Booleans are case-sensitive.
    struct Case {
        const char * name;
        // A pointer to one of the readers above, which must stay alive while the table is used.
        const R * reader;
        const char * text;
        const char * expect;  // the value, or the message
    } cases[] = {
        {"int", &i32, "-42", "-42"},
        {"int empty", &i32, "", "none"},
        {"int suffix", &i32, "12abc", "k must be an integer"},
        {"int decimal", &i32, "3.0", "k must be an integer"},
        {"int trailing space", &i32, "3 ", "k must be an integer"},
        {"int leading space", &i32, " 3", "3"},
        {"int range", &i32, "3000000000", "k is outside int range"},
        {"int min", &i32, "-2147483648", "-2147483648"},
        {"i64", &i64, "-9223372036854775808", "-9223372036854775808"},
        {"i64 suffix", &i64, "1x", "k must be an integer"},
        {"positive default", &pos, "", "7"},
        {"positive zero", &pos, "0", "k must be positive"},
        {"positive", &pos, "9", "9"},
        {"u32", &u32, "4294967295", "4294967295"},
        {"u32 negative", &u32, "-1", "k must be an unsigned integer"},
        {"u32 range", &u32, "4294967296", "k is outside uint32 range"},
        {"u64", &u64, "18446744073709551615", "18446744073709551615"},
        {"u64 negative", &u64, "-0", "k must be an unsigned integer"},
        {"u64 suffix", &u64, "1 ", "k must be an unsigned integer"},
        {"float", &f, "0.25", "0.250000"},
        {"float inf", &f, "inf", "inf"},
        {"float suffix", &f, "1.5f", "k must be a float"},
        {"finite inf", &ff, "inf", "k must be a finite float"},
        {"finite nan", &ff, "nan", "k must be a finite float"},
        {"positive float zero", &pf, "0", "k must be positive"},
        {"positive float neg", &pf, "-1", "k must be positive"},
        {"positive float inf", &pf, "inf", "k must be a finite float"},
        {"mb", &mb, "64", "67108864"},
        {"mb default", &mb, "", "5"},
        {"mb zero", &mb, "0", "k must be positive"},
        {"mb max", &mb, "17592186044415", "18446744073708503040"},
        {"mb too large", &mb, "17592186044416", "k is too large"},
        {"bool yes", &b, "yes", "1"},
        {"bool off", &b, "off", "0"},
        {"bool True", &b, "True", "k must be true/false, yes/no, on/off, or 1/0"},
        {"bool Y", &b, "Y", "k must be true/false, yes/no, on/off, or 1/0"},
    };
    for (const Case & c : cases) {
        const StringMap map{{"k", c.text}};
        std::string got;
        try {
            // Each row yields either a value or a message, and both go into the same string. The
            // standard conversion errors derive from std::logic_error, so they would not be caught
            // here; they are checked separately below.
            got = (*c.reader)(map);
        } catch (const std::runtime_error & e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect) << c.name;
    }
    // Text that is not a number fails inside the standard conversion.
    EXPECT_THROW(parse_int_option({{"k", "abc"}}, {"k"}), std::invalid_argument);
    // Twenty nines exceed the int64 maximum of 9223372036854775807, which gives a different
    // exception type from text that is no number.
    EXPECT_THROW(parse_i64_option({{"k", "99999999999999999999"}}, {"k"}), std::out_of_range);
    EXPECT_THROW(parse_float_option({{"k", "x"}}, {"k"}), std::invalid_argument);
    // ... and names the key, as the other refusals do.
    EXPECT_EQ(audio_test::error_message([] { parse_int_option({{"k", "abc"}}, {"k"}); }), "k must be an integer");
    EXPECT_EQ(audio_test::error_message([] { parse_i64_option({{"k", "99999999999999999999"}}, {"k"}); }),
              "k is outside int range");
    EXPECT_EQ(audio_test::error_message([] { parse_float_option({{"k", "x"}}, {"k"}); }), "k must be a float");
    EXPECT_EQ(audio_test::error_message([] { parse_u64_option({{"k", "x"}}, {"k"}); }), "k must be an unsigned integer");
}

TEST(Options, SeedsDiffer) {
    // Two 64-bit draws could in principle be equal, but with a chance of 1 in 2^64 this does not
    // matter in practice.
    const uint64_t a = random_u64_seed();
    const uint64_t b = random_u64_seed();
    EXPECT_NE(a, b);
    (void)random_u32_seed();
    // A device that cannot be read is an error, never a predictable seed.
    audio_test::ScratchDir dir;
    // Three bytes are fewer than the eight a 64-bit seed needs, so the read comes up short.
    audio_test::write_bytes(dir / "short", "abc");
    // The path is kept in a named string because c_str() must stay valid during the call and the
    // message repeats it.
    const std::string shorter = (dir / "short").string();
    EXPECT_EQ(error_message([&] { random_u64_seed_from(shorter.c_str()); }),
              "failed to read random device: " + shorter);
    const std::string missing = (dir / "missing").string();
    EXPECT_EQ(error_message([&] { random_u64_seed_from(missing.c_str()); }),
              "failed to open random device: " + missing);
    // Both reads see the same eight bytes, so the difference must come from something mixed in
    // besides the file.
    audio_test::write_bytes(dir / "eight", std::string(8, '\0'));
    EXPECT_NE(random_u64_seed_from((dir / "eight").string().c_str()), random_u64_seed_from((dir / "eight").string().c_str()));
}

TEST(Options, TensorStorage) {
    using T = engine::assets::TensorStorageType;
    const std::vector<T> two = {T::f32, T::f16};
    const std::vector<T> three = {T::f32, T::f16, T::bf16};
    // The default is returned without a check against the allowlist: q8_0 is not in it. An empty
    // value counts as absent here too.
    EXPECT_EQ(parse_tensor_storage_option({}, "w", T::q8_0, two), T::q8_0);
    EXPECT_EQ(parse_tensor_storage_option({{"w", ""}}, "w", T::q8_0, two), T::q8_0);
    // An upper-case alternative spelling is accepted and maps to f16.
    EXPECT_EQ(parse_tensor_storage_option({{"w", "FP16"}}, "w", T::f32, two), T::f16);
    // The message lists the allowed types in order, with a comma before "and" even when there are
    // two; a single type stands alone.
    EXPECT_EQ(error_message([] { parse_tensor_storage_option({{"w", "bf16"}}, "w", T::f32, {T::f32, T::f16}); }),
              "w supports only f32, and f16");
    EXPECT_EQ(error_message([&] { parse_tensor_storage_option({{"w", "q8_0"}}, "w", T::f32, three); }),
              "w supports only f32, f16, and bf16");
    EXPECT_EQ(error_message([] { parse_tensor_storage_option({{"w", "f16"}}, "w", T::f32, {T::f32}); }),
              "w supports only f32");
    // An empty allowlist is refused even though no option is set, so the check comes before the
    // default is returned.
    EXPECT_EQ(error_message([] { parse_tensor_storage_option({}, "w", T::f32, {}); }),
              "tensor storage option allowlist must not be empty");
    // The type has a name, as the last lines show, but it cannot be chosen as an option. The text
    // is refused while being parsed, hence a message other than the allowlist one.
    EXPECT_EQ(error_message([] { parse_tensor_storage_option({{"w", "i8"}}, "w", T::f32, {T::f32}); }),
              "unsupported tensor storage type: i8");
    // The fallback key is read only when the key has no value.
    EXPECT_EQ(parse_tensor_storage_option({{"w", "f16"}, {"all", "bf16"}}, "w", "all", T::f32, three), T::f16);
    EXPECT_EQ(parse_tensor_storage_option({{"w", ""}, {"all", "bf16"}}, "w", "all", T::f32, three), T::bf16);
    // The message names the key that supplied the value, here the fallback, so the user can find
    // the setting to change.
    EXPECT_EQ(error_message([] {
                  parse_tensor_storage_option({{"all", "q4_0"}}, "w", "all", T::f32, {T::f32, T::f16});
              }),
              "all supports only f32, and f16");
    EXPECT_EQ(engine::assets::tensor_storage_type_name(T::i8), "i8");
    EXPECT_EQ(engine::assets::tensor_storage_type_name(T::native), "native");
}

}  // namespace test_runtime_options
