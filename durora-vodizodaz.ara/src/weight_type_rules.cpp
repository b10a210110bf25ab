// Type rules, conversion eligibility and type statistics of the catalogue.
//
// The rules are applied in two passes: every pattern is compiled and every
// record's new target type computed first, and only then are the records
// written, so that an invalid pattern (or a match that the regular
// expression engine gives up on) leaves the catalogue exactly as it was.
// Whether a pattern is found in a name does not depend on the matcher, so
// the state-set search gives the results of the ECMAScript backtracking one
// without its recursion.
#include "weight_type_rules.h"
#include "weight_type_rule_error.h"

#include "core/log.h"
#include "core/util.h"

#include "dade-backend.h"
#include "runtime_regex.h"

#include <limits>

namespace {

// The types a rule may name: those the tensor library can both hold and
// dequantise; integer types, f64 and the dot-product-only q8_1 / q8_K are
// not weight types.
const dade_type kRuleTypes[] = {
    DADE_TYPE_F16,     DADE_TYPE_Q4_0,    DADE_TYPE_Q4_1,    DADE_TYPE_Q5_0,    DADE_TYPE_Q5_1,   DADE_TYPE_Q8_0,
    DADE_TYPE_Q2_K,    DADE_TYPE_Q3_K,    DADE_TYPE_Q4_K,    DADE_TYPE_Q5_K,    DADE_TYPE_Q6_K,   DADE_TYPE_IQ2_XXS,
    DADE_TYPE_IQ2_XS,  DADE_TYPE_IQ3_XXS, DADE_TYPE_IQ1_S,   DADE_TYPE_IQ4_NL,  DADE_TYPE_IQ3_S,  DADE_TYPE_IQ2_S,
    DADE_TYPE_IQ4_XS,  DADE_TYPE_IQ1_M,   DADE_TYPE_BF16,    DADE_TYPE_TQ1_0,   DADE_TYPE_TQ2_0,  DADE_TYPE_MXFP4,
    DADE_TYPE_NVFP4,   DADE_TYPE_Q1_0,    DADE_TYPE_Q2_0,    DADE_TYPE_F8_E4M3, DADE_TYPE_F8_E5M2,
};

// The name must equal the library's type name exactly. On false, out is left untouched, so the
// caller may not read it.
bool rule_type_from_name(const std::string & name, dade_type & out) {
    // f32 is not in kRuleTypes and is accepted here by name instead.
    if (name == "f32") {
        out = DADE_TYPE_F32;
        return true;
    }
    for (dade_type t : kRuleTypes) {
        const dade_type_traits * traits = dade_get_type_traits(t);
        // Being in the table is not enough: an entry with no size or no conversion to float is
        // passed over, so its name is rejected like an unknown one.
        if (traits->type_size != 0 && traits->to_float != nullptr && name == traits->type_name) {
            out = t;
            return true;
        }
    }
    return false;
}

// Never returns, so callers need no code after it. The calls made inside catch handlers throw out
// of the whole try statement and are not caught by it again.
[[noreturn]] void fail_rule(std::regex_constants::error_type code, const std::string & message) {
    LOG_ERROR("%s", message.c_str());
    throw TensorTypeRuleError(code, message);
}

} // namespace

std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string & text) {
    std::vector<TensorTypeRule> rules;
    for (const std::string & piece : split_string(text, ',')) {
        if (piece.empty()) {
            continue;
        }
        // The split is at the first '=', so a pattern can hold neither '=' nor ','. In "a=b=f32"
        // the type name would be "b=f32", and the piece is skipped.
        const size_t eq = piece.find('=');
        dade_type    type;
        // The || keeps substr() from running when there is no '=', and type is read below only
        // after a successful lookup.
        if (eq == std::string::npos || !rule_type_from_name(piece.substr(eq + 1), type)) {
            LOG_WARN("ignoring invalid quant override \"%s\"", piece.c_str());
            continue;
        }
        rules.emplace_back(piece.substr(0, eq), type);
    }
    return rules;
}

bool tensor_should_be_converted(const TensorStorage & ts, dade_type type) {
    // The range test comes before the block size lookup, so DADE_TYPE_COUNT and out-of-range
    // values never reach it.
    if (ts.is_int8_tensorwise || type < 0 || type >= DADE_TYPE_COUNT) {
        return false;
    }
    const int64_t block = dade_blck_size(type);
    // Quantised rows are stored in whole blocks: with blocks of 32, a row of 64 elements qualifies
    // and one of 70 does not. Unquantised types skip the row test.
    if (block <= 0 || (dade_is_quantized(type) && ts.ne[0] % block != 0)) {
        return false;
    }
    const std::string & name = ts.name;
    // These must end the name, whereas the parts below may stand anywhere in it: "a.bias" is kept
    // as stored, "a.bias_proj.weight" is not stopped here.
    for (const char * suffix : { ".bias", ".scale", ".weight_scale", "_pad_token" }) {
        if (ends_with(name, suffix)) {
            return false;
        }
    }
    // Input and output projections, embedders and modulation tables stay
    // in their stored precision.
    for (const char * part : { "img_in.", "txt_in.", "time_in.", "vector_in.", "guidance_in.", "final_layer.",
                               "x_embedder.", "t_embedder.", "y_embedder.", "pos_embed", "context_embedder.",
                               "time_embed.", "label_emb.", "embedding", "scale_shift_table" }) {
        if (contains(name, part)) {
            return false;
        }
    }
    return true;
}

void apply_tensor_type_rules(TensorStorageMap & tensors, dade_type wtype, const std::string & rules) {
    const std::vector<TensorTypeRule> parsed = parse_tensor_type_rules(rules);
    // Stays index for index with parsed, because each rule either adds one pattern or throws. The
    // search loop uses that to find a match's type.
    std::vector<runtime_regex>        patterns;
    patterns.reserve(parsed.size());
    for (const auto & [pattern, type] : parsed) {
        if (pattern.size() > kMaxTensorTypeRulePattern) {
            fail_rule(std::regex_constants::error_complexity,
                      dv_format("tensor type rule pattern of %zu bytes exceeds the limit of %zu bytes",
                                pattern.size(), kMaxTensorTypeRulePattern));
        }
        try {
            patterns.emplace_back(pattern, true);
        } catch (const std::regex_error & e) {
            fail_rule(e.code(), dv_format("invalid tensor type rule pattern '%s': %s", pattern.c_str(), e.what()));
        }
    }

    // New types are gathered here first, so a throw from any later record leaves the map
    // unwritten.
    std::vector<dade_type> targets;
    targets.reserve(tensors.size());
    for (const auto & [name, ts] : tensors) {
        // Without patterns nothing is searched, so a long name is refused only when there are
        // rules.
        if (!patterns.empty() && ts.name.size() > kMaxTensorTypeRuleName) {
            fail_rule(std::regex_constants::error_complexity,
                      dv_format("tensor name of %zu bytes exceeds the type rules' limit of %zu bytes: '%.64s...'",
                                ts.name.size(), kMaxTensorTypeRuleName, ts.name.c_str()));
        }
        dade_type candidate = wtype;
        for (size_t i = 0; i < patterns.size(); ++i) {
            bool found = false;
            try {
                found = patterns[i].search(ts.name);
            } catch (const std::regex_error & e) {
                fail_rule(e.code(), dv_format("tensor type rule pattern '%s' cannot be matched against '%s': %s",
                                              parsed[i].first.c_str(), ts.name.c_str(), e.what()));
            }
            if (found) {
                // The first match wins. With "conv=f32,conv_last=q5_K" the name "conv_last.weight"
                // gets f32, so the narrower pattern has to come first.
                candidate = parsed[i].second;
                break;
            }
        }
        // DADE_TYPE_COUNT means "keep the stored type". It results when no type was asked for, and
        // also when the chosen type does not suit the record.
        targets.push_back(candidate != DADE_TYPE_COUNT && tensor_should_be_converted(ts, candidate) ? candidate
                                                                                                    : DADE_TYPE_COUNT);
    }
    // The map has not changed since the first pass, so it is walked in the same order and
    // targets[i] belongs to this record. Nothing in this loop throws a rule error.
    size_t i = 0;
    for (auto & kv : tensors) {
        kv.second.target_type = targets[i++];
    }
}

WeightTypeStat weight_type_stat(const TensorStorageMap & tensors, const std::vector<std::string> & parts) {
    WeightTypeStat stat;
    for (const auto & [name, ts] : tensors) {
        // A flag rather than a count per part, so a name containing two of the parts is still
        // counted once.
        bool counted = parts.empty();
        for (const std::string & part : parts) {
            counted = counted || contains(ts.name, part);
        }
        if (counted) {
            stat[ts.type]++;
        }
    }
    return stat;
}

int64_t params_mem_size(const TensorStorageMap & tensors, dade_backend * backend, dade_type wtype) {
    // The sums use 128 bits because the dimensions come from a file. Operands are capped at the
    // int64 maximum, so a product of two stays below 2^126 and cannot wrap.
    const unsigned __int128 alignment = backend != nullptr ? dade_backend_get_alignment(backend) : 128;
    const unsigned __int128 limit     = (unsigned __int128) std::numeric_limits<int64_t>::max();
    unsigned __int128       total     = 0;
    for (const auto & [name, ts] : tensors) {
        const dade_type type  = tensor_should_be_converted(ts, wtype) ? wtype : ts.type;
        const int64_t   block = dade_blck_size(type);
        unsigned __int128 elements = 1;
        for (int64_t n : ts.ne) {
            // A zero or negative dimension makes the tensor empty: it takes no bytes but still
            // adds one alignment below.
            elements *= (unsigned __int128) (n > 0 ? n : 0);
            elements = elements > limit ? limit : elements;
        }
        // Multiplied before dividing so that partial blocks are not lost early. For 1000 elements
        // of a 2 byte type with block size 1 this gives 2000 bytes, and with an alignment of 128
        // the tensor adds 2128 to the total.
        unsigned __int128 bytes = block > 0 ? elements * dade_type_size(type) / (unsigned __int128) block : 0;
        bytes                   = bytes > limit ? limit : bytes;
        total += alignment + bytes;
        // The result saturates: an oversized catalogue reports the int64 maximum, never a negative
        // number.
        if (total > limit) {
            return std::numeric_limits<int64_t>::max();
        }
    }
    return (int64_t) total;
}
