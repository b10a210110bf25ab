// NF4 weights back to f32 values; see bnb_nf4.h. Every count the tensors
// give is checked against the others before a value is read, so a spoilt
// set of companions fails with the name of the weight instead of reading
// past a table. Block scales are a product followed by a sum, rounded
// after each (the component is built without contraction), so the values
// are those of the same arithmetic in any f32 implementation.
#include "framework/assets/bnb_nf4.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "framework/assets/tensor_source_detail.h"
#include "framework/io/json.h"

namespace engine::assets {

using detail::fail;

namespace {

constexpr std::string_view kQuantStateSuffix = ".quant_state.bitsandbytes__nf4";

// Rounds up for a >= 0 and b >= 1 without forming a + b - 1, which could overflow for a large a:
// 15 by 2 gives 7 + 1 = 8, 16 by 2 gives 8 + 0 = 8.
int64_t ceil_div(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::string bnb_nf4_quant_state_name(std::string_view name) { return std::string(name) + std::string(kQuantStateSuffix); }

std::optional<std::string> bnb_nf4_helper_base_name(const TensorSource & source, std::string_view name) {
    static constexpr std::string_view suffixes[] = {".absmax", ".nested_absmax", ".nested_quant_map", ".quant_map",
                                                    kQuantStateSuffix};
    for (std::string_view suffix : suffixes) {
        // Each suffix starts with a dot, so ".absmax" does not match a name ending in
        // ".nested_absmax" and a name fits at most one of them. A name that is nothing but a
        // suffix is passed over, since its base would be empty.
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        const std::string_view base = name.substr(0, name.size() - suffix.size());
        // The suffix alone is not enough: a tensor that merely happens to end in ".absmax" is
        // taken for a companion only if its base and the base's quant state are both in the
        // source.
        if (source.has_tensor(base) && source.has_tensor(bnb_nf4_quant_state_name(base))) return std::string(base);
    }
    return std::nullopt;
}

bool dtype_equals(std::string_view a, std::string_view b) { return detail::lower_ascii(a) == detail::lower_ascii(b); }

std::vector<uint8_t> raw_u8_values(const RawTensorData & raw) {
    if (!dtype_equals(raw.dtype, "U8")) fail("BNB NF4 tensor dtype mismatch for " + raw.name);
    return raw.bytes;
}

std::vector<float> raw_f32_values(const RawTensorData & raw) {
    if (!dtype_equals(raw.dtype, "F32")) fail("BNB NF4 tensor dtype mismatch for " + raw.name);
    if (raw.bytes.size() % 4 != 0) fail("BNB NF4 F32 tensor byte size mismatch: " + raw.name);
    std::vector<float> out(raw.bytes.size() / 4);
    // Copied rather than cast, as a byte buffer promises no float alignment. The bytes are taken
    // in the host's order.
    if (!out.empty()) std::memcpy(out.data(), raw.bytes.data(), raw.bytes.size());
    return out;
}

// Shape entries are taken as they come; dequantize_bnb_nf4 rejects the non-positive ones. The
// block sizes must be at least 1 here because that function divides by them.
BnbNf4QuantState parse_bnb_nf4_quant_state(const RawTensorData & raw) {
    const std::vector<uint8_t> bytes = raw_u8_values(raw);
    const io::json::Value doc =
        io::json::parse(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    const std::string quant_type = doc.require("quant_type").as_string();
    const std::string dtype = doc.require("dtype").as_string();
    BnbNf4QuantState state;
    for (const io::json::Value & d : doc.require("shape").as_array()) state.shape.push_back(d.as_i64());
    state.blocksize = doc.require("blocksize").as_i64();
    state.nested_blocksize = doc.require("nested_blocksize").as_i64();
    state.nested_offset = doc.require("nested_offset").as_f32();
    if (quant_type != "nf4") fail("BNB quant_state is not NF4: " + raw.name);
    if (state.blocksize < 1 || state.nested_blocksize < 1) {
        fail("BNB NF4 quant_state contains invalid block sizes: " + raw.name);
    }
    // The dtype is checked but not kept in the state: dequantize_bnb_nf4 returns f32 values
    // whichever of the three it names.
    if (dtype != "bfloat16" && dtype != "float16" && dtype != "float32") {
        fail("BNB NF4 quant_state contains unsupported dequant dtype: " + dtype);
    }
    return state;
}

std::vector<float> dequantize_bnb_nf4(const TensorSource & source, std::string_view name,
                                      const BnbNf4QuantState & state) {
    const std::string w(name);
    const RawTensorData raw = source.require_tensor_data(w);
    // The state the caller passed describes this weight; its own tensor is
    // parsed as well so that a spoilt one fails here, as in the listing.
    (void)parse_bnb_nf4_quant_state(source.require_tensor_data(bnb_nf4_quant_state_name(w)));
    int64_t n = 1;
    for (int64_t d : state.shape) {
        if (d <= 0) fail("tensor shape contains a non-positive dimension: " + w);
        // Tests n * d > max by division, before the product is formed; d is known to be positive
        // by now. An empty shape leaves n at 1.
        if (std::numeric_limits<int64_t>::max() / d < n) fail("tensor element count overflow: " + w);
        n *= d;
    }
    const int64_t packed_count = ceil_div(n, 2);
    // The codes are stored as a column, not in the logical shape: a 3 x 5 weight has 15 elements,
    // so its packed tensor must be [8, 1].
    if (raw.shape != std::vector<int64_t>{packed_count, 1}) fail("BNB NF4 packed tensor shape mismatch: " + w);
    const std::vector<uint8_t> absmax = raw_u8_values(source.require_tensor_data(w + ".absmax"));
    const std::vector<float> nested_scale = raw_f32_values(source.require_tensor_data(w + ".nested_absmax"));
    const std::vector<float> nested_table = raw_f32_values(source.require_tensor_data(w + ".nested_quant_map"));
    const std::vector<float> code_table = raw_f32_values(source.require_tensor_data(w + ".quant_map"));
    if (nested_table.size() != 256 || code_table.size() != 16) fail("BNB NF4 quant maps have unexpected size: " + w);
    const int64_t absmax_count = static_cast<int64_t>(absmax.size());
    if (ceil_div(absmax_count, state.nested_blocksize) != static_cast<int64_t>(nested_scale.size())) {
        fail("BNB NF4 nested absmax length mismatch: " + w);
    }
    std::vector<float> scale(absmax.size());
    for (int64_t i = 0; i < absmax_count; ++i) {
        // A uint8_t index cannot leave the 256 entries checked above, and the length check on
        // nested_scale covers the quotient.
        const float product = nested_table[absmax[i]] * nested_scale[i / state.nested_blocksize];
        scale[i] = product + state.nested_offset;
    }
    const std::vector<uint8_t> packed = raw_u8_values(raw);
    if (static_cast<int64_t>(packed.size()) != packed_count) fail("BNB NF4 packed byte count mismatch: " + w);
    // With this and the packed byte count settled, the loop below needs no bounds checks: j / 2
    // stays below packed_count and j / blocksize below absmax_count.
    if (ceil_div(n, state.blocksize) != absmax_count) fail("BNB NF4 absmax block count mismatch: " + w);
    std::vector<float> values(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        const uint8_t byte = packed[j / 2];
        // Element 7 is the low nibble of byte 3, element 6 its high nibble. When n is odd, the low
        // nibble of the last byte is padding and is never read.
        const uint8_t code = (j % 2 == 0) ? (byte >> 4) : (byte & 0x0F);
        values[j] = code_table[code] * scale[j / state.blocksize];
    }
    return values;
}

}  // namespace engine::assets
