// Typed option readers. Every conversion is the standard library's, with
// the extra rule that it must consume the whole text: "12abc", "3.0" for an
// integer, or a trailing space, are refused with the reader's own message,
// while text that does not start with a number fails inside the conversion.
#include "framework/runtime/options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace engine::runtime {
namespace {

// The standard conversions throw their own bare exceptions ("stof") for a
// text without a number and for one out of range; they keep their types but
// carry the key's message.
int64_t whole_i64(const OptionMatch & m, const char * what) {
    size_t used = 0;
    long long v = 0;
    try {
        // Base 10 is fixed, so "010" reads as 10, and "0x10" stops after the "0" and is refused
        // below with 1 of 4 characters used. Leading white space is skipped but counted in used,
        // so " 5" passes.
        v = std::stoll(m.value, &used, 10);
    } catch (const std::out_of_range &) {
        // std::out_of_range and std::invalid_argument derive from std::logic_error, while the
        // other refusals here are std::runtime_error; a caller that wants to catch them all needs
        // std::exception.
        throw std::out_of_range(m.key + " is outside int range");
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument(m.key + what);
    }
    if (used != m.value.size()) throw std::runtime_error(m.key + what);
    return v;
}

uint64_t whole_u64(const OptionMatch & m) {
    // stoull takes a minus sign and wraps the result, so "-1" would otherwise come back as
    // 18446744073709551615.
    if (m.value[0] == '-') throw std::runtime_error(m.key + " must be an unsigned integer");
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(m.value, &used, 10);
    } catch (const std::out_of_range &) {
        throw std::out_of_range(m.key + " must be an unsigned integer");
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument(m.key + " must be an unsigned integer");
    }
    if (used != m.value.size()) throw std::runtime_error(m.key + " must be an unsigned integer");
    return v;
}

float whole_float(const OptionMatch & m) {
    size_t used = 0;
    float v = 0.0f;
    try {
        // stof also accepts "inf" and "nan", which is why the finite readers test the result
        // again; "1e40" does not fit a float and ends in the out_of_range branch. The decimal
        // point follows the global C locale.
        v = std::stof(m.value, &used);
    } catch (const std::out_of_range &) {
        throw std::out_of_range(m.key + " must be a float");
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument(m.key + " must be a float");
    }
    if (used != m.value.size()) throw std::runtime_error(m.key + " must be a float");
    return v;
}

}  // namespace

// Looks up several spellings of one option. The first key in the caller's order that has a value
// supplies both the value and the key named in later error messages.
std::optional<OptionMatch> find_option_match(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> match;
    for (std::string_view key : keys) {
        auto it = map.find(std::string(key));
        // An empty value counts as not given, so the readers return their fallback or nothing for
        // it, and it cannot conflict with another key.
        if (it == map.end() || it->second.empty()) continue;
        if (!match) {
            // The loop goes on after a match, since a later key may still disagree. The comparison
            // is on text, not meaning: "8" twice is accepted, but "1" and "true" conflict.
            match = OptionMatch{it->first, it->second};
        } else if (it->second != match->value) {
            throw std::runtime_error("conflicting option values for " + match->key + " and " + it->first);
        }
    }
    return match;
}

std::optional<std::string> find_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    return m->value;
}

// Case-sensitive: "True" or "ON" is refused.
bool parse_bool_option(const std::string & value, const std::string & key) {
    if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
    if (value == "false" || value == "0" || value == "no" || value == "off") return false;
    throw std::runtime_error(key + " must be true/false, yes/no, on/off, or 1/0");
}

std::optional<bool> parse_bool_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    return parse_bool_option(m->value, m->key);
}

std::optional<int32_t> parse_int_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    const int64_t v = whole_i64(*m, " must be an integer");
    // The value is read as 64 bits first so that this test sees it whole; 3000000000 is refused
    // here instead of being narrowed to a negative number.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(m->key + " is outside int range");
    }
    return static_cast<int32_t>(v);
}

std::optional<int64_t> parse_i64_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    return whole_i64(*m, " must be an integer");
}

int64_t parse_positive_i64_option(const StringMap & map, OptionKeys keys, int64_t fallback) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    // The fallback is returned as it is, without the positive check.
    if (!m) return fallback;
    const int64_t v = whole_i64(*m, " must be an integer");
    if (v < 1) throw std::runtime_error(m->key + " must be positive");
    return v;
}

std::optional<uint32_t> parse_u32_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    const uint64_t v = whole_u64(*m);
    // Checked before narrowing: 4294967296 would otherwise turn into 0.
    if (v > std::numeric_limits<uint32_t>::max()) throw std::runtime_error(m->key + " is outside uint32 range");
    return static_cast<uint32_t>(v);
}

std::optional<uint64_t> parse_u64_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    return whole_u64(*m);
}

// Infinity and NaN pass through here; callers that do arithmetic with the value may want one of
// the two finite readers below.
std::optional<float> parse_float_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    return whole_float(*m);
}

std::optional<float> parse_finite_float_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    const float v = whole_float(*m);
    if (!std::isfinite(v)) throw std::runtime_error(m->key + " must be a finite float");
    return v;
}

std::optional<float> parse_positive_finite_float_option(const StringMap & map, OptionKeys keys) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return std::nullopt;
    const float v = whole_float(*m);
    if (!std::isfinite(v)) throw std::runtime_error(m->key + " must be a finite float");
    // Zero is refused too. NaN has already been caught by the finite check, so it gets that
    // message and not this one.
    if (!(v > 0.0f)) throw std::runtime_error(m->key + " must be positive");
    return v;
}

size_t parse_size_mb_option(const StringMap & map, OptionKeys keys, size_t fallback_bytes) {
    std::optional<OptionMatch> m = find_option_match(map, keys);
    if (!m) return fallback_bytes;
    const int64_t mb = whole_i64(*m, " must be an integer");
    if (mb < 1) throw std::runtime_error(m->key + " must be positive");
    // The largest accepted count, 2^44 - 1, times 2^20 bytes is 2^64 - 2^20, which still fits a
    // 64-bit size_t.
    if (mb > (int64_t{1} << 44) - 1) throw std::runtime_error(m->key + " is too large");
    // The cast comes before the multiplication because the product can exceed the int64_t range
    // from 2^43 megabytes on.
    return static_cast<size_t>(mb) * 1048576u;
}

assets::TensorStorageType parse_tensor_storage_option(const StringMap & map, std::string_view key,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType> & allowed) {
    // Tested before the lookup, so a call with an empty list fails even when the user did not set
    // the option.
    if (allowed.empty()) throw std::runtime_error("tensor storage option allowlist must not be empty");
    std::optional<OptionMatch> m = find_option_match(map, {key});
    // The fallback is not compared with the allowed list, so a caller may default to a type that
    // users cannot request.
    if (!m) return fallback;
    const assets::TensorStorageType type = assets::parse_tensor_storage_type(m->value);
    if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) return type;
    std::string list;
    for (size_t i = 0; i < allowed.size(); ++i) {
        // Joins the names for the message: three of them read "a, b, and c".
        if (i > 0) list += i + 1 == allowed.size() ? ", and " : ", ";
        list += assets::tensor_storage_type_name(allowed[i]);
    }
    throw std::runtime_error(m->key + " supports only " + list);
}

assets::TensorStorageType parse_tensor_storage_option(const StringMap & map, std::string_view key,
                                                      std::string_view fallback_key,
                                                      assets::TensorStorageType fallback,
                                                      const std::vector<assets::TensorStorageType> & allowed) {
    auto it = map.find(std::string(key));
    // Uses the same notion of "given" as find_option_match, so an empty specific key yields to the
    // general one. Only the chosen key is passed on, so two different values are no conflict here:
    // the specific one wins, and errors name the key that was used.
    const bool given = it != map.end() && !it->second.empty();
    return parse_tensor_storage_option(map, given ? key : fallback_key, fallback, allowed);
}

uint64_t random_u64_seed() {
    return random_u64_seed_from("/dev/urandom");
}

uint64_t random_u64_seed_from(const char * device) {
    std::FILE * f = std::fopen(device, "rb");
    if (f == nullptr) throw std::runtime_error(std::string("failed to open random device: ") + device);
    uint32_t words[2] = {0, 0};
    const size_t got = std::fread(words, sizeof(uint32_t), 2, f);
    // Closed before the count is tested, so the throw for a short read does not leak the handle.
    std::fclose(f);
    if (got != 2) throw std::runtime_error(std::string("failed to read random device: ") + device);
    // The first word becomes the high half: words 1 and 2 give 0x0000000100000002. The cast must
    // precede the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t drawn = (static_cast<uint64_t>(words[0]) << 32) | words[1];
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Mixing in the monotonic clock makes two calls differ even if the device returned the same
    // words, as long as the clock has moved between them.
    return drawn ^ static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

uint32_t random_u32_seed() {
    // Keeps the low 32 bits, that is the second word mixed with the low half of the clock count.
    return static_cast<uint32_t>(random_u64_seed());
}

}  // namespace engine::runtime
