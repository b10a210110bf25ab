// 4-bit NF4 weights as the bitsandbytes library stores them: a weight W is
// six tensors of one source, the packed codes W (two 4-bit codes a byte,
// the even element in the high nibble), the 8-bit block scales
// W.absmax, their f32 scales W.nested_absmax, the two code tables
// W.nested_quant_map (256 values) and W.quant_map (16 values), and a JSON
// quant state W.quant_state.bitsandbytes__nf4 that gives the logical shape
// and the block sizes. The tables come from the file; none is built in.
// Stateless; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets/tensor_source.h"

namespace engine::assets {

struct BnbNf4QuantState {
    std::vector<int64_t> shape;  // logical, outermost first
    int64_t blocksize = 0;
    int64_t nested_blocksize = 0;
    float nested_offset = 0.0f;
};

std::string bnb_nf4_quant_state_name(std::string_view name);

// The weight a companion tensor belongs to: name without one of the
// companion suffixes (".absmax", ".nested_absmax", ".nested_quant_map",
// ".quant_map", ".quant_state.bitsandbytes__nf4", tried in this order),
// when the source holds both that weight and its quant state.
std::optional<std::string> bnb_nf4_helper_base_name(const TensorSource & source, std::string_view name);

// Dtype texts equal after ASCII lower-casing.
bool dtype_equals(std::string_view a, std::string_view b);
std::vector<uint8_t> raw_u8_values(const RawTensorData & raw);
std::vector<float> raw_f32_values(const RawTensorData & raw);

BnbNf4QuantState parse_bnb_nf4_quant_state(const RawTensorData & raw);

// The element count of the weight's logical shape times its values, in the
// order of that shape.
std::vector<float> dequantize_bnb_nf4(const TensorSource & source, std::string_view name,
                                      const BnbNf4QuantState & state);

}  // namespace engine::assets
