// Metadata getters of the model loader and the display names of file versions
// and file types.
//
// Scalars are read with their exact stored type; arrays accept the element
// types of a fixed table per requested type (integers of either signedness
// copied bit for bit, bools as 1 and 0 in fixed integer arrays). Every check
// comes before the result is written.
#include "rodiv-model-loader.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>

// Turns GGUF metadata entries into typed values and names file versions and file types for
// display. get_key tries an override first and falls back to the stored entry, while get_arr and
// get_arr_n read stored arrays without looking at overrides. get_key_or_arr builds on both, so
// that one value can stand for many layers. The overloads that take an llm_kv id turn it into a
// key name and pass it to the string versions. A missing key gives false, or throws if it is
// required. The templates are instantiated here for fixed lists of types, so a new type needs its
// own line there.
const char * rodiv_file_version_name(rodiv_fver version) {
    switch (version) {
        case RODIV_FILE_VERSION_GGUF_V1: return "GGUF V1 (support until nov 2023)";
        case RODIV_FILE_VERSION_GGUF_V2: return "GGUF V2";
        case RODIV_FILE_VERSION_GGUF_V3: return "GGUF V3 (latest)";
    }
    // Reached by a value outside the enumerators. Without a default label, compilers can warn when
    // a new version is not handled above.
    return "unknown";
}

// Each text starts with the same prefix, which rodiv_ftype_name cuts off when the type was not
// guessed. An entry without the prefix would lose its first ten characters. The guessed flag must
// be cleared before the call, or a known type would end in the default case.
static const char * ftype_text(uint32_t ftype) {
    switch (ftype) {
        case RODIV_FTYPE_ALL_F32:        return "(guessed) all F32";
        case RODIV_FTYPE_MOSTLY_F16:     return "(guessed) F16";
        case RODIV_FTYPE_MOSTLY_Q4_0:    return "(guessed) Q4_0";
        case RODIV_FTYPE_MOSTLY_Q4_1:    return "(guessed) Q4_1";
        case RODIV_FTYPE_MOSTLY_Q8_0:    return "(guessed) Q8_0";
        case RODIV_FTYPE_MOSTLY_Q5_0:    return "(guessed) Q5_0";
        case RODIV_FTYPE_MOSTLY_Q5_1:    return "(guessed) Q5_1";
        case RODIV_FTYPE_MOSTLY_Q2_K:    return "(guessed) Q2_K - Medium";
        case RODIV_FTYPE_MOSTLY_Q3_K_S:  return "(guessed) Q3_K - Small";
        case RODIV_FTYPE_MOSTLY_Q3_K_M:  return "(guessed) Q3_K - Medium";
        case RODIV_FTYPE_MOSTLY_Q3_K_L:  return "(guessed) Q3_K - Large";
        case RODIV_FTYPE_MOSTLY_Q4_K_S:  return "(guessed) Q4_K - Small";
        case RODIV_FTYPE_MOSTLY_Q4_K_M:  return "(guessed) Q4_K - Medium";
        case RODIV_FTYPE_MOSTLY_Q5_K_S:  return "(guessed) Q5_K - Small";
        case RODIV_FTYPE_MOSTLY_Q5_K_M:  return "(guessed) Q5_K - Medium";
        case RODIV_FTYPE_MOSTLY_Q6_K:    return "(guessed) Q6_K";
        case RODIV_FTYPE_MOSTLY_IQ2_XXS: return "(guessed) IQ2_XXS - 2.0625 bpw";
        case RODIV_FTYPE_MOSTLY_IQ2_XS:  return "(guessed) IQ2_XS - 2.3125 bpw";
        case RODIV_FTYPE_MOSTLY_Q2_K_S:  return "(guessed) Q2_K - Small";
        case RODIV_FTYPE_MOSTLY_IQ3_XS:  return "(guessed) IQ3_XS - 3.3 bpw";
        case RODIV_FTYPE_MOSTLY_IQ3_XXS: return "(guessed) IQ3_XXS - 3.0625 bpw";
        case RODIV_FTYPE_MOSTLY_IQ1_S:   return "(guessed) IQ1_S - 1.5625 bpw";
        case RODIV_FTYPE_MOSTLY_IQ4_NL:  return "(guessed) IQ4_NL - 4.5 bpw";
        case RODIV_FTYPE_MOSTLY_IQ3_S:   return "(guessed) IQ3_S - 3.4375 bpw";
        case RODIV_FTYPE_MOSTLY_IQ3_M:   return "(guessed) IQ3_S mix - 3.66 bpw";
        case RODIV_FTYPE_MOSTLY_IQ2_S:   return "(guessed) IQ2_S - 2.5 bpw";
        case RODIV_FTYPE_MOSTLY_IQ2_M:   return "(guessed) IQ2_M - 2.7 bpw";
        case RODIV_FTYPE_MOSTLY_IQ4_XS:  return "(guessed) IQ4_XS - 4.25 bpw";
        case RODIV_FTYPE_MOSTLY_IQ1_M:   return "(guessed) IQ1_M - 1.75 bpw";
        case RODIV_FTYPE_MOSTLY_BF16:    return "(guessed) BF16";
        case RODIV_FTYPE_MOSTLY_TQ1_0:   return "(guessed) TQ1_0 - 1.69 bpw ternary";
        case RODIV_FTYPE_MOSTLY_TQ2_0:   return "(guessed) TQ2_0 - 2.06 bpw ternary";
        case RODIV_FTYPE_MOSTLY_MXFP4:   return "(guessed) MXFP4 MoE";
        case RODIV_FTYPE_MOSTLY_NVFP4:   return "(guessed) NVFP4";
        case RODIV_FTYPE_MOSTLY_Q1_0:    return "(guessed) Q1_0";
        case RODIV_FTYPE_MOSTLY_Q2_0:    return "(guessed) Q2_0";
        case RODIV_FTYPE_MOSTLY_F8_E4M3: return "(guessed) F8_E4M3";
        default:                         return "(guessed) unknown, may not work";
    }
}

std::string rodiv_ftype_name(rodiv_ftype ftype) {
    const uint32_t v = uint32_t(ftype);
    // The flag is a bit added to the type value, so it is masked out for the lookup and tested
    // again afterwards. A Q4_0 type gives "(guessed) Q4_0" with the flag and "Q4_0" without it; an
    // unlisted type without the flag gives "unknown, may not work".
    const std::string text = ftype_text(v & ~uint32_t(RODIV_FTYPE_GUESSED));
    if (v & RODIV_FTYPE_GUESSED) {
        return text;
    }
    return text.substr(strlen("(guessed) "));
}

// ---------------------------------------------------------------------------
// Typed reads
// ---------------------------------------------------------------------------

namespace GGUFMeta {

// Takes an int, so that a tag outside the enumeration can still be named in the warning.
static const char * override_type_name(int tag) {
    switch (tag) {
        case RODIV_KV_OVERRIDE_TYPE_INT:   return "int";
        case RODIV_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case RODIV_KV_OVERRIDE_TYPE_BOOL:  return "bool";
        case RODIV_KV_OVERRIDE_TYPE_STR:   return "str";
        default:                           return "unknown";
    }
}

// No conversion is attempted: a key stored as UINT32 and requested as INT32 throws, even if the
// value would fit. The message names both types.
static void check_type(const gguf_context * ctx, int k, gguf_type expected) {
    const gguf_type stored = gguf_get_kv_type(ctx, k);
    if (stored != expected) {
        throw std::runtime_error(format("key %s has wrong type %s but expected type %s", gguf_get_key(ctx, k),
                                        gguf_type_name(stored), gguf_type_name(expected)));
    }
}

// Tells whether an override is present and of the expected kind, and logs the value it will
// supply. It does not apply the value; get_key does that after a true result.
static bool validate_override_any(rodiv_model_kv_override_type expected_type, const rodiv_model_kv_override * ovrd) {
    static const char * const k_func = "validate_override";
    // No override for this key is the normal case and is not logged.
    if (!ovrd) {
        return false;
    }
    // An override of the wrong kind is not an error: it is reported and ignored, and the caller
    // goes on with the stored value.
    if (ovrd->tag != expected_type) {
        RODIV_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n", k_func,
                       ovrd->key, override_type_name(expected_type), override_type_name(ovrd->tag));
        return false;
    }
    // The line is left open here and ended by the switch, which prints the value in the format of
    // its kind. Another log call between the two would split the line.
    RODIV_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", k_func, override_type_name(ovrd->tag), ovrd->key);
    switch (ovrd->tag) {
        case RODIV_KV_OVERRIDE_TYPE_BOOL:  RODIV_LOG_INFO("%s\n", ovrd->val_bool ? "true" : "false"); break;
        case RODIV_KV_OVERRIDE_TYPE_INT:   RODIV_LOG_INFO("%lld\n", (long long) ovrd->val_i64); break;
        case RODIV_KV_OVERRIDE_TYPE_FLOAT: RODIV_LOG_INFO("%.6f\n", ovrd->val_f64); break;
        case RODIV_KV_OVERRIDE_TYPE_STR:   RODIV_LOG_INFO("%s\n", ovrd->val_str); break;
    }
    return true;
}

// The specializations of get_kv differ just in the stored type they insist on and the getter they
// call. k must be a valid index, so callers deal with a negative result of the key search first.
template <> bool GKV<bool>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_BOOL);
    return gguf_get_val_bool(ctx, k);
}
template <> float GKV<float>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_FLOAT32);
    return gguf_get_val_f32(ctx, k);
}
template <> uint32_t GKV<uint32_t>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_UINT32);
    return gguf_get_val_u32(ctx, k);
}
template <> int32_t GKV<int32_t>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_INT32);
    return gguf_get_val_i32(ctx, k);
}
template <> uint16_t GKV<uint16_t>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_UINT16);
    return gguf_get_val_u16(ctx, k);
}
template <> std::string GKV<std::string>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_STRING);
    return gguf_get_val_str(ctx, k);
}
// Describes an array without copying its elements, so the result is usable as long as the metadata
// context lives. The element type is not judged here; check_elements does that for the get_arr
// forms, while get_arr_n accepts any.
template <> ArrayInfo GKV<ArrayInfo>::get_kv(const gguf_context * ctx, int k) {
    check_type(ctx, k, GGUF_TYPE_ARRAY);
    const gguf_type arr_type = gguf_get_arr_type(ctx, k);
    // Strings do not lie in one flat block, so data is null for them and element() fetches each by
    // index instead.
    return ArrayInfo{
        arr_type,
        gguf_get_arr_n(ctx, k),
        arr_type == GGUF_TYPE_STRING ? nullptr : gguf_get_arr_data(ctx, k),
    };
}

// The check does not depend on T, so each instantiation forwards to the one shared function.
template <typename T>
bool GKV<T>::validate_override(rodiv_model_kv_override_type expected_type, const rodiv_model_kv_override * ovrd) {
    return validate_override_any(expected_type, ovrd);
}

// These must follow the specializations above: a specialization declared after its type was
// instantiated is ill-formed.
template struct GKV<bool>;
template struct GKV<float>;
template struct GKV<uint32_t>;
template struct GKV<int32_t>;
template struct GKV<uint16_t>;
template struct GKV<std::string>;
template struct GKV<ArrayInfo>;

// The override kind that serves a requested type, and how its value lands.
template <typename T> constexpr rodiv_model_kv_override_type override_kind();
// The three integer types share the INT kind, so an integer override serves whichever width is
// requested. ArrayInfo has no entry, so get_key cannot be used with it and arrays cannot be
// overridden.
template <> constexpr rodiv_model_kv_override_type override_kind<bool>() { return RODIV_KV_OVERRIDE_TYPE_BOOL; }
template <> constexpr rodiv_model_kv_override_type override_kind<float>() { return RODIV_KV_OVERRIDE_TYPE_FLOAT; }
template <> constexpr rodiv_model_kv_override_type override_kind<uint32_t>() { return RODIV_KV_OVERRIDE_TYPE_INT; }
template <> constexpr rodiv_model_kv_override_type override_kind<int32_t>() { return RODIV_KV_OVERRIDE_TYPE_INT; }
template <> constexpr rodiv_model_kv_override_type override_kind<uint16_t>() { return RODIV_KV_OVERRIDE_TYPE_INT; }
template <> constexpr rodiv_model_kv_override_type override_kind<std::string>() { return RODIV_KV_OVERRIDE_TYPE_STR; }

static void apply_override(const rodiv_model_kv_override & o, bool & r) { r = o.val_bool; }
// The override holds a double, so the value is rounded to float precision.
static void apply_override(const rodiv_model_kv_override & o, float & r) { r = float(o.val_f64); }
// The 64-bit value is narrowed without a range check: -1 becomes 4294967295 here, and 70000
// becomes 4464 in the uint16_t form.
static void apply_override(const rodiv_model_kv_override & o, uint32_t & r) { r = uint32_t(o.val_i64); }
static void apply_override(const rodiv_model_kv_override & o, int32_t & r) { r = int32_t(o.val_i64); }
static void apply_override(const rodiv_model_kv_override & o, uint16_t & r) { r = uint16_t(o.val_i64); }
static void apply_override(const rodiv_model_kv_override & o, std::string & r) { r = o.val_str; }

} // namespace GGUFMeta

using GGUFMeta::ArrayInfo;
using GGUFMeta::GKV;

// Returns true once result is set. When it returns false or throws, result keeps the value it had,
// so a caller can put a default there first.
template <typename T> bool rodiv_model_loader::get_key(const std::string & key, T & result, bool required) {
    const auto it = kv_overrides.find(key);
    const rodiv_model_kv_override * ovrd = it != kv_overrides.end() ? &it->second : nullptr;
    // The search gives a negative index for an absent key. That is not acted on until the override
    // was tried, because an override can supply a key the file lacks.
    const int k = int(gguf_find_key(metadata, key.c_str()));
    if (GKV<T>::validate_override(GGUFMeta::override_kind<T>(), ovrd)) {
        GGUFMeta::apply_override(*ovrd, result);
        return true;
    }
    if (k < 0) {
        // Reached when neither a usable override nor a stored entry exists. An override of the
        // wrong kind ends here as well if the file has no such key.
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // Throws on a type mismatch even when the key is not required; required covers absence alone.
    result = GKV<T>::get_kv(metadata, k);
    return true;
}

template <typename T> bool rodiv_model_loader::get_key(enum llm_kv kid, T & result, bool required) {
    // llm_kv(kid) gives the key name, so this call goes to the string overload.
    return get_key(llm_kv(kid), result, required);
}

// Reads the value as uint32_t and casts it without checking that it is a known enumerator. Unlike
// the general form, it writes result when the key is missing too: a default set by the caller is
// replaced by RODIV_POOLING_TYPE_UNSPECIFIED.
template <> bool rodiv_model_loader::get_key(enum llm_kv kid, enum rodiv_pooling_type & result, bool required) {
    uint32_t value = 0;
    const bool found = get_key(llm_kv(kid), value, required);
    result = found ? (enum rodiv_pooling_type) value : RODIV_POOLING_TYPE_UNSPECIFIED;
    return found;
}

// The template bodies are visible in this source alone, so other sources can link just the types
// listed here. Both the string and the id form need a line.
template bool rodiv_model_loader::get_key<bool>(const std::string &, bool &, bool);
template bool rodiv_model_loader::get_key<float>(const std::string &, float &, bool);
template bool rodiv_model_loader::get_key<uint32_t>(const std::string &, uint32_t &, bool);
template bool rodiv_model_loader::get_key<int32_t>(const std::string &, int32_t &, bool);
template bool rodiv_model_loader::get_key<uint16_t>(const std::string &, uint16_t &, bool);
template bool rodiv_model_loader::get_key<std::string>(const std::string &, std::string &, bool);
template bool rodiv_model_loader::get_key<bool>(enum llm_kv, bool &, bool);
template bool rodiv_model_loader::get_key<float>(enum llm_kv, float &, bool);
template bool rodiv_model_loader::get_key<uint32_t>(enum llm_kv, uint32_t &, bool);
template bool rodiv_model_loader::get_key<uint16_t>(enum llm_kv, uint16_t &, bool);
template bool rodiv_model_loader::get_key<int32_t>(enum llm_kv, int32_t &, bool);
template bool rodiv_model_loader::get_key<std::string>(enum llm_kv, std::string &, bool);

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

namespace {

// Which element types a requested array accepts, and which it names in the
// "wrong array element type" message; every other type gets the generic one.
struct element_rule {
    // An initializer_list does not own its elements. They live as long as the rule because the
    // rules below are aggregates initialized with braces; a constructor that copied the lists
    // would leave them dangling.
    std::initializer_list<gguf_type> accepted;
    std::initializer_list<gguf_type> known;
};

constexpr gguf_type U32 = GGUF_TYPE_UINT32, I32 = GGUF_TYPE_INT32, F32 = GGUF_TYPE_FLOAT32, STR = GGUF_TYPE_STRING,
                    U64 = GGUF_TYPE_UINT64, BOOL = GGUF_TYPE_BOOL;

// Vectors do not take BOOL and do not name it as known either, so a bool array asked for as a
// vector gets the generic message. The fixed integer rule below accepts it.
const element_rule k_vec_str   = { { STR }, { U32, I32, F32, U64 } };
// One rule serves int32_t and uint32_t, which is what lets an INT32 array be read into unsigned
// elements and the other way round.
const element_rule k_vec_int   = { { U32, I32 }, { F32, STR, U64 } };
const element_rule k_vec_u64   = { { U64 }, { U32, I32, F32, STR } };
const element_rule k_fixed_int = { { U32, I32, BOOL }, { F32, STR, U64 } };
const element_rule k_fixed_f32 = { { F32 }, { U32, I32, BOOL, STR, U64 } };
const element_rule k_fixed_u64 = { { U64 }, { U32, I32, F32, BOOL, STR } };

// The primary template has no body, so requesting an element type without a rule fails at build
// time and not during a load.
template <typename T> const element_rule & vector_rule();
template <> const element_rule & vector_rule<std::string>() { return k_vec_str; }
template <> const element_rule & vector_rule<int32_t>() { return k_vec_int; }
template <> const element_rule & vector_rule<uint32_t>() { return k_vec_int; }
template <> const element_rule & vector_rule<uint64_t>() { return k_vec_u64; }

template <typename T> const element_rule & fixed_rule();
template <> const element_rule & fixed_rule<int32_t>() { return k_fixed_int; }
template <> const element_rule & fixed_rule<uint32_t>() { return k_fixed_int; }
template <> const element_rule & fixed_rule<float>() { return k_fixed_f32; }
template <> const element_rule & fixed_rule<uint64_t>() { return k_fixed_u64; }

bool contains(std::initializer_list<gguf_type> list, gguf_type t) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// Throws unless the type is accepted; the two messages separate a known but unsuitable type from
// an unsupported one. It must run before element(), which trusts the type.
void check_elements(const element_rule & rule, const std::string & key, gguf_type gt) {
    if (contains(rule.accepted, gt)) {
        return;
    }
    if (contains(rule.known, gt)) {
        throw std::runtime_error(format("%s has wrong array element type %s", key.c_str(), gguf_type_name(gt)));
    }
    throw std::runtime_error(format("%s is not a string/float32/uint32/int32/uint64 array", key.c_str()));
}

// Element i of an accepted array as T: integers keep their bits, bools are
// 1 or 0, strings are copied.
template <typename T> T element(const gguf_context * ctx, int k, const ArrayInfo & arr, size_t i) {
    if constexpr (std::is_same_v<T, std::string>) {
        return gguf_get_arr_str(ctx, k, i);
    } else {
        // A bool element is read as a bool and not by the size of T. Just the fixed integer rule
        // lets BOOL through, so T is int32_t or uint32_t here.
        if (arr.gt == GGUF_TYPE_BOOL) {
            return T(static_cast<const bool *>(arr.data)[i] ? 1 : 0);
        }
        T v;
        // Stepping by sizeof(T) is right because the rules accept just stored types of the same
        // size as T. memcpy keeps the bits and does not need aligned data: a stored UINT32 of
        // 4294967295 read as int32_t gives -1.
        memcpy(&v, static_cast<const uint8_t *>(arr.data) + i * sizeof(T), sizeof(T));
        return v;
    }
}

} // namespace

template <typename T> bool rodiv_model_loader::get_arr(const std::string & key, std::vector<T> & result, bool required) {
    const int k = int(gguf_find_key(metadata, key.c_str()));
    // An entry that is not an array counts as missing, so it gives false when the key is optional
    // instead of a type error. The left test must come first, since a negative k is no valid
    // index.
    if (k < 0 || gguf_get_kv_type(metadata, k) != GGUF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(format("array key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const ArrayInfo arr = GKV<ArrayInfo>::get_kv(metadata, k);
    check_elements(vector_rule<T>(), key, arr.gt);
    // Built in a local vector and moved at the end, so result is left as it was if anything throws
    // on the way. An empty stored array gives true and an empty result, which replaces earlier
    // contents.
    std::vector<T> out;
    out.reserve(arr.length);
    for (size_t i = 0; i < arr.length; ++i) {
        out.push_back(element<T>(metadata, k, arr, i));
    }
    result = std::move(out);
    return true;
}

template <typename T, size_t N_MAX>
bool rodiv_model_loader::get_arr(const std::string & key, std::array<T, N_MAX> & result, bool required) {
    const int k = int(gguf_find_key(metadata, key.c_str()));
    if (k < 0 || gguf_get_kv_type(metadata, k) != GGUF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(format("array key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const ArrayInfo arr = GKV<ArrayInfo>::get_kv(metadata, k);
    // The fixed rule differs from the vector rule: it also covers float, and bools for integer
    // elements.
    check_elements(fixed_rule<T>(), key, arr.gt);
    // Checked before the first write, since a longer array would run past the end of result. A
    // shorter one is fine.
    if (arr.length > N_MAX) {
        throw std::runtime_error(format("array length %u for key %s exceeds max %u", uint32_t(arr.length), key.c_str(),
                                        uint32_t(N_MAX)));
    }
    // Entries past the stored length keep their earlier values, and the length is not returned. A
    // caller that needs it asks get_arr_n.
    for (size_t i = 0; i < arr.length; ++i) {
        result[i] = element<T>(metadata, k, arr, i);
    }
    return true;
}

// T is the whole container here, so this one template forwards both vectors and fixed arrays; the
// type of result picks the string overload.
template <typename T> bool rodiv_model_loader::get_arr(enum llm_kv kid, T & result, bool required) {
    return get_arr(llm_kv(kid), result, required);
}

// A fixed array needs one line for each pair of element type and size. get_key_or_arr below uses
// some of these as well.
template bool rodiv_model_loader::get_arr<std::string>(const std::string &, std::vector<std::string> &, bool);
template bool rodiv_model_loader::get_arr<int32_t>(const std::string &, std::vector<int32_t> &, bool);
template bool rodiv_model_loader::get_arr<uint32_t>(const std::string &, std::vector<uint32_t> &, bool);
template bool rodiv_model_loader::get_arr<uint64_t>(const std::string &, std::vector<uint64_t> &, bool);
template bool rodiv_model_loader::get_arr<int32_t, 4>(const std::string &, std::array<int32_t, 4> &, bool);
template bool rodiv_model_loader::get_arr<int32_t, 512>(const std::string &, std::array<int32_t, 512> &, bool);
template bool rodiv_model_loader::get_arr<uint32_t, 512>(const std::string &, std::array<uint32_t, 512> &, bool);
template bool rodiv_model_loader::get_arr<float, 3>(const std::string &, std::array<float, 3> &, bool);
template bool rodiv_model_loader::get_arr<float, 512>(const std::string &, std::array<float, 512> &, bool);
template bool rodiv_model_loader::get_arr<uint64_t, 8>(const std::string &, std::array<uint64_t, 8> &, bool);
template bool rodiv_model_loader::get_arr<uint64_t, 64>(const std::string &, std::array<uint64_t, 64> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::vector<std::string> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::vector<int32_t> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::vector<uint32_t> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::vector<uint64_t> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::array<int32_t, 512> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::array<uint32_t, 512> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::array<float, 3> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::array<uint64_t, 8> &, bool);
template bool rodiv_model_loader::get_arr(enum llm_kv, std::array<uint64_t, 64> &, bool);

// Gives the element count without reading the elements, so it works for any element type, strings
// included.
bool rodiv_model_loader::get_arr_n(const std::string & key, uint32_t & result, bool required) {
    const int k = int(gguf_find_key(metadata, key.c_str()));
    if (k < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // An entry that is not an array throws in the type check here, even when the key is optional.
    // get_arr would give false in that case.
    result = uint32_t(GKV<ArrayInfo>::get_kv(metadata, k).length);
    return true;
}

bool rodiv_model_loader::get_arr_n(enum llm_kv kid, uint32_t & result, bool required) {
    return get_arr_n(llm_kv(kid), result, required);
}

// ---------------------------------------------------------------------------
// Scalar-only and per-layer values
// ---------------------------------------------------------------------------

bool rodiv_model_loader::get_key_or_arr(const std::string & key, uint32_t & result, bool required) {
    // This form looks for the stored entry first, so a key that is absent from the file ends here
    // before get_key can consult an override.
    const int k = int(gguf_find_key(metadata, key.c_str()));
    if (k < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // Lets an optional key hold either shape: for an array the caller gets false, result is
    // untouched, and the values can be fetched with the array form.
    if (gguf_get_kv_type(metadata, k) == GGUF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(format("expected scalar, found array for key: %s", key.c_str()));
        }
        return false;
    }
    // The entry exists and is not an array. get_key still checks that it is a UINT32 and lets an
    // override replace it.
    return get_key(key, result, required);
}

bool rodiv_model_loader::get_key_or_arr(enum llm_kv kid, uint32_t & result, bool required) {
    return get_key_or_arr(llm_kv(kid), result, required);
}

template <typename T, size_t N_MAX>
bool rodiv_model_loader::get_key_or_arr(const std::string & key, std::array<T, N_MAX> & result, uint32_t n, bool required) {
    const int k = int(gguf_find_key(metadata, key.c_str()));
    if (k < 0) {
        if (required) {
            throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // n is the number of entries the caller will use, such as one per layer, and must fit the
    // array because the fill below writes that many. It is tested just when the key exists.
    if (n > N_MAX) {
        throw std::runtime_error(format("n > N_MAX: %u > %u for key %s", n, uint32_t(N_MAX), key.c_str()));
    }
    if (gguf_get_kv_type(metadata, k) == GGUF_TYPE_ARRAY) {
        const ArrayInfo arr = GKV<ArrayInfo>::get_kv(metadata, k);
        // An array must supply exactly n values; fewer or more throws even when the key is
        // optional. With n = 32, an array of 31 is refused and not padded. As n is at most N_MAX,
        // the length check in get_arr then passes.
        if (arr.length != n) {
            throw std::runtime_error(format("key %s has wrong array length; expected %u, got %u", key.c_str(), n,
                                            uint32_t(arr.length)));
        }
        return get_arr(key, result, required);
    }
    // Has no value until get_key succeeds, so it is read just when found is true.
    T value;
    const bool found = get_key(key, value, required);
    if (found) {
        // Repeats one stored value for the first n entries. With n = 32 and an array of 512,
        // entries 0 to 31 are set and 32 to 511 keep what they held.
        std::fill(result.begin(), result.begin() + n, value);
    }
    return found;
}

template <typename T, size_t N_MAX>
bool rodiv_model_loader::get_key_or_arr(enum llm_kv kid, std::array<T, N_MAX> & result, uint32_t n, bool required) {
    return get_key_or_arr(llm_kv(kid), result, n, required);
}

// Each pair listed here needs its element type in both get_key and the fixed-array get_arr,
// because the body uses either one depending on what the file stores.
template bool rodiv_model_loader::get_key_or_arr<int32_t, 4>(const std::string &, std::array<int32_t, 4> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<uint32_t, 512>(const std::string &, std::array<uint32_t, 512> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<float, 512>(const std::string &, std::array<float, 512> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<int32_t, 512>(const std::string &, std::array<int32_t, 512> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<int32_t, 4>(enum llm_kv, std::array<int32_t, 4> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<uint32_t, 512>(enum llm_kv, std::array<uint32_t, 512> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<float, 512>(enum llm_kv, std::array<float, 512> &, uint32_t, bool);
template bool rodiv_model_loader::get_key_or_arr<int32_t, 512>(enum llm_kv, std::array<int32_t, 512> &, uint32_t, bool);
