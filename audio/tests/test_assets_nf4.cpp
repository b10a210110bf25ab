// NF4 weights: numpy packs random codes with random tables and decodes them
// (nf4_reference.py), the decoder must give the same f32 bits; the quant
// state's checks in their order; the companion-name rule; and every count
// check of the decoder on in-memory weights built to break one of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_test_util.h"
#include "framework/assets/bnb_nf4.h"
#include "memory_source.h"

namespace test_assets_nf4 {

using namespace engine::assets;
using audio_test::error_message;
using audio_test::f32_bytes;
using audio_test::MemorySource;

namespace {

// Copies the characters without a terminating zero, so the byte count equals the string length
// that the tests give as the tensor's shape.
std::vector<uint8_t> text_bytes(const std::string & s) { return {s.begin(), s.end()}; }

// The shape and the offset are pasted in as raw JSON text. That lets tests write zero, negative or
// huge dims and choose the exact spelling of the offset. The block sizes are numbers, so a test
// can set them to 0.
std::string state_json(const std::string & quant_type, const std::string & dtype, const std::string & shape,
                       int64_t blocksize, int64_t nested = 1, const std::string & offset = "0") {
    return "{\"quant_type\":\"" + quant_type + "\",\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"blocksize\":" + std::to_string(blocksize) + ",\"nested_blocksize\":" + std::to_string(nested) +
           ",\"nested_offset\":" + offset + "}";
}

// A weight "w" whose tables are the identity (code c decodes to c) and whose
// block scales are all 1, so values are the codes themselves.
struct Weight {
    MemorySource source;
    // Nothing is checked here: the packed bytes, the number of block scales and the packed shape
    // may contradict n, which is how the tests reach the decoder's single checks.
    explicit Weight(int64_t n, std::vector<uint8_t> packed, int64_t blocksize, size_t absmax_count,
                    std::vector<int64_t> packed_shape = {}) {
        // A block scale is looked up in two steps. Each absmax byte is 1, nested[1] is 1.0, the
        // nested scale is 1.0 and the offset 0, so the scale is 1.0 * 1.0 + 0 = 1. The other
        // nested entries stay 0, so a wrong index would show as zeros.
        std::vector<float> codes(16), nested(256, 0.0f);
        for (int c = 0; c < 16; ++c) codes[c] = float(c);
        nested[1] = 1.0f;
        // Two codes share a byte, and an odd count rounds up: n = 3 gives {2, 1}. An explicit
        // shape overrides this for the shape checks.
        if (packed_shape.empty()) packed_shape = {(n + 1) / 2, 1};
        source.add("w", "U8", packed_shape, std::move(packed));
        source.add("w.absmax", "U8", {int64_t(absmax_count)}, std::vector<uint8_t>(absmax_count, 1));
        source.add("w.nested_absmax", "F32", {1}, f32_bytes({1.0f}));
        source.add("w.nested_quant_map", "F32", {256}, f32_bytes(nested));
        source.add("w.quant_map", "F32", {16}, f32_bytes(codes));
        set_state(state_json("nf4", "float16", "[" + std::to_string(n) + "]", blocksize, 256));
    }
    // Called by the constructor and again by tests that need another state. Those tests rely on a
    // second add under one name replacing the first, as do the ones that spoil a table after
    // construction.
    void set_state(const std::string & json) {
        source.add("w.quant_state.bitsandbytes__nf4", "U8", {int64_t(json.size())}, text_bytes(json));
    }
    // The state is parsed anew on each call, so changes made to the source since construction
    // count, and errors of the parser and of the decoder both come out here.
    std::vector<float> decode() const {
        const BnbNf4QuantState state =
            parse_bnb_nf4_quant_state(source.require_tensor_data("w.quant_state.bitsandbytes__nf4"));
        return dequantize_bnb_nf4(source, "w", state);
    }
};

}  // namespace

// The script writes two files: the packed weights with their companions, and the values numpy
// decoded from them. The second holds nothing but the expected weights, so its tensor list drives
// the loop.
TEST(Nf4, NumpyPackedCodesDecodeExactly) {
    audio_test::ScratchDir dir;
    audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_NF4_REFERENCE + " 11 " +
                            (dir / "w.safetensors").string() + " " + (dir / "e.safetensors").string());
    const TensorSourcePtr weights = open_tensor_source(dir / "w.safetensors");
    const TensorSourcePtr expected = open_tensor_source(dir / "e.safetensors");
    // An empty or short reference file would otherwise let the loop below pass without testing
    // anything.
    ASSERT_EQ(expected->tensors().size(), 4u);
    for (const TensorMetadata & e : expected->tensors()) {
        SCOPED_TRACE(e.name);
        const BnbNf4QuantState state =
            parse_bnb_nf4_quant_state(weights->require_tensor_data(bnb_nf4_quant_state_name(e.name)));
        EXPECT_EQ(state.shape, e.shape);
        const std::vector<float> got = dequantize_bnb_nf4(*weights, e.name, state);
        const std::vector<float> want = expected->require_f32(e.name, std::nullopt);
        // This has to stop the test, since the memcmp after it reads got.size() * 4 bytes from
        // both vectors.
        ASSERT_EQ(got.size(), want.size());
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as floats but
        // differ here.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
        // The weight itself is no companion; each of its five companions is.
        EXPECT_FALSE(bnb_nf4_helper_base_name(*weights, e.name));
        for (const char * suffix :
             {".absmax", ".nested_absmax", ".nested_quant_map", ".quant_map", ".quant_state.bitsandbytes__nf4"}) {
            // The base name has to come back whole whichever suffix is cut. ".nested_absmax" and
            // ".absmax" end alike in letters, so the dot must be part of the match.
            EXPECT_EQ(bnb_nf4_helper_base_name(*weights, e.name + suffix), e.name) << suffix;
        }
    }
}

TEST(Nf4, CompanionNames) {
    MemorySource s;
    s.add("w", "U8", {1, 1}, {0});
    s.add("w.absmax", "U8", {1}, {0});
    // One zero byte is no valid JSON, yet the lookups below succeed. The rule asks only whether
    // the tensor exists and doesn't parse it.
    s.add("w.quant_state.bitsandbytes__nf4", "U8", {1}, {0});
    s.add("v", "F32", {1}, f32_bytes({1.0f}));
    s.add("v.absmax", "U8", {1}, {0});  // v has no quant state
    EXPECT_EQ(bnb_nf4_helper_base_name(s, "w.absmax"), "w");
    EXPECT_EQ(bnb_nf4_helper_base_name(s, "w.quant_state.bitsandbytes__nf4"), "w");
    EXPECT_FALSE(bnb_nf4_helper_base_name(s, "w"));
    // A known suffix isn't enough. The base must also have a quant state, otherwise an ordinary
    // tensor that happens to end in .absmax would be taken for a companion.
    EXPECT_FALSE(bnb_nf4_helper_base_name(s, "v.absmax"));
    EXPECT_FALSE(bnb_nf4_helper_base_name(s, ".absmax"));  // a suffix alone has no base
    EXPECT_EQ(bnb_nf4_quant_state_name("a.b"), "a.b.quant_state.bitsandbytes__nf4");
    // Only the case of a dtype is ignored. Safetensors writes "U8" and GGUF names are lower case,
    // while U8 and I8 stay distinct.
    EXPECT_TRUE(dtype_equals("u8", "U8"));
    EXPECT_FALSE(dtype_equals("U8", "I8"));
}

TEST(Nf4, QuantStateMessagesInTheirOrder) {
    const std::string qs = "w.quant_state.bitsandbytes__nf4";
    struct Case {
        std::string json;
        std::string error;
    };
    // Rows with several faults pin the order of the checks. "fp4" with float64 and blocksize 0
    // reports the type, and "nf4" with float64 and blocksize 0 reports the block sizes, so the
    // dtype comes last. "NF4" shows that the quant type is matched with its case.
    const Case cases[] = {
        {state_json("fp4", "float16", "[2]", 64), "BNB quant_state is not NF4: " + qs},
        {state_json("NF4", "float16", "[2]", 64), "BNB quant_state is not NF4: " + qs},
        {state_json("fp4", "float64", "[2]", 0), "BNB quant_state is not NF4: " + qs},
        {state_json("nf4", "float16", "[2]", 0), "BNB NF4 quant_state contains invalid block sizes: " + qs},
        {state_json("nf4", "float16", "[2]", 64, 0), "BNB NF4 quant_state contains invalid block sizes: " + qs},
        {state_json("nf4", "float64", "[2]", 0), "BNB NF4 quant_state contains invalid block sizes: " + qs},
        {state_json("nf4", "float64", "[2]", 64), "BNB NF4 quant_state contains unsupported dequant dtype: float64"},
        {"{\"quant_type\":\"nf4\"}", "missing required json key: dtype"},
        {"{", ""},  // the JSON reader's own parse error
    };
    for (const Case & c : cases) {
        RawTensorData raw{qs, "U8", {int64_t(c.json.size())}, text_bytes(c.json)};
        const std::string error = error_message([&] { parse_bnb_nf4_quant_state(raw); });
        // An empty error means that some exception is required but its wording is not pinned.
        if (c.error.empty()) {
            EXPECT_NE(error, "(no exception)") << c.json;
        } else {
            EXPECT_EQ(error, c.error) << c.json;
        }
    }
    // The data is a float and not JSON, so a dtype message here proves that the tag is checked
    // before the text is parsed.
    RawTensorData f32{qs, "F32", {1}, f32_bytes({1.0f})};
    EXPECT_EQ(error_message([&] { parse_bnb_nf4_quant_state(f32); }), "BNB NF4 tensor dtype mismatch for " + qs);
    const std::string good = state_json("nf4", "bfloat16", "[3, 4]", 64, 256, "0.25");
    // The lower-case tag is accepted, and so is a shape of {1} over a much longer text: the parser
    // goes by the bytes and ignores the shape.
    const BnbNf4QuantState s = parse_bnb_nf4_quant_state({qs, "u8", {1}, text_bytes(good)});
    EXPECT_EQ(s.shape, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(s.blocksize, 64);
    EXPECT_EQ(s.nested_blocksize, 256);
    // 0.25 is exact in binary, so plain equality is sound.
    EXPECT_EQ(s.nested_offset, 0.25f);
}

TEST(Nf4, ThreeElementsFromTwoPackedBytes) {
    // high(b0), low(b0), high(b1); the low nibble of b1 is not used
    const Weight w(3, {0x12, 0x3F}, 64, 1);
    EXPECT_EQ(w.decode(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(Nf4, DecoderCountChecks) {
    const std::string W = "w";
    // blocksize 64 and 65 elements: exactly two block scales
    EXPECT_EQ(Weight(65, std::vector<uint8_t>(33, 0x11), 64, 2).decode().size(), 65u);
    // 65 elements need ceil(65 / 64) = 2 scales and ceil(65 / 2) = 33 bytes. One scale too few and
    // one too many are both refused, so the test is for equality, not for a minimum.
    EXPECT_EQ(error_message([&] { Weight(65, std::vector<uint8_t>(33, 0x11), 64, 1).decode(); }),
              "BNB NF4 absmax block count mismatch: " + W);
    EXPECT_EQ(error_message([&] { Weight(65, std::vector<uint8_t>(33, 0x11), 64, 3).decode(); }),
              "BNB NF4 absmax block count mismatch: " + W);
    // stored shape must be exactly [ceil(n/2), 1]
    EXPECT_EQ(error_message([&] { Weight(4, {0, 0}, 64, 1, {2}).decode(); }), "BNB NF4 packed tensor shape mismatch: " + W);
    // Both shapes describe the right two bytes. {2} lacks the second dim and {1, 2} has them
    // swapped, so comparing counts would not be enough.
    EXPECT_EQ(error_message([&] { Weight(4, {0, 0}, 64, 1, {1, 2}).decode(); }),
              "BNB NF4 packed tensor shape mismatch: " + W);
    // bytes other than the stored shape says
    EXPECT_EQ(error_message([&] { Weight(4, {0, 0, 0}, 64, 1).decode(); }), "BNB NF4 packed byte count mismatch: " + W);

    // Keeps a sound four-element weight and swaps in a state with another shape, so that only the
    // shape in the state can be at fault.
    auto with_state = [&](const std::string & shape) {
        Weight w(4, {0, 0}, 64, 1);
        w.set_state(state_json("nf4", "float16", shape, 64, 256));
        return error_message([&] { w.decode(); });
    };
    EXPECT_EQ(with_state("[2, 0]"), "tensor shape contains a non-positive dimension: " + W);
    EXPECT_EQ(with_state("[-2, 2]"), "tensor shape contains a non-positive dimension: " + W);
    // 4611686018427387904 is 2^62, and times 4 that is 2^64, which wraps to 0 in 64 bits. The
    // overflow has to be noticed while multiplying, because the wrapped result looks like a small
    // count.
    EXPECT_EQ(with_state("[4611686018427387904, 4]"), "tensor element count overflow: " + W);

    Weight maps(4, {0, 0}, 64, 1);
    // One entry short of the 16 that a four-bit code can select, so code 15 would read past the
    // end.
    maps.source.add("w.quant_map", "F32", {15}, f32_bytes(std::vector<float>(15, 1.0f)));
    EXPECT_EQ(error_message([&] { maps.decode(); }), "BNB NF4 quant maps have unexpected size: " + W);
    Weight nested(4, {0, 0}, 64, 1);
    // There is one block scale and the nested block size is 256, so a single nested scale covers
    // it and a second one is refused.
    nested.source.add("w.nested_absmax", "F32", {2}, f32_bytes({1.0f, 1.0f}));
    EXPECT_EQ(error_message([&] { nested.decode(); }), "BNB NF4 nested absmax length mismatch: " + W);
    Weight odd(4, {0, 0}, 64, 1);
    // The shape promises one F32, four bytes, but three are given. This error names the companion
    // itself rather than the weight.
    odd.source.add("w.nested_absmax", "F32", {1}, {0, 0, 0});
    EXPECT_EQ(error_message([&] { odd.decode(); }), "BNB NF4 F32 tensor byte size mismatch: w.nested_absmax");
    Weight typed(4, {0, 0}, 64, 1);
    // The byte is the same as before and only its tag changed, so signed block scales are refused
    // by type.
    typed.source.add("w.absmax", "I8", {1}, {1});
    EXPECT_EQ(error_message([&] { typed.decode(); }), "BNB NF4 tensor dtype mismatch for w.absmax");
    // Built by hand because Weight adds all the companions. The decoder asks for the missing ones
    // in turn, and the source's own error for the first, w.absmax, comes through unchanged.
    MemorySource partial;
    partial.add("w", "U8", {2, 1}, {0, 0});
    partial.add("w.quant_state.bitsandbytes__nf4", "U8", {1}, text_bytes(state_json("nf4", "float16", "[4]", 64)));
    EXPECT_EQ(error_message([&] {
                  dequantize_bnb_nf4(partial, "w",
                                     parse_bnb_nf4_quant_state(partial.require_tensor_data("w.quant_state.bitsandbytes__nf4")));
              }),
              "missing tensor: w.absmax");
}

TEST(Nf4, ScalesAreAProductThenASum) {
    // 1 + 2^-24 rounds to 1 in f32; fused, (1+2^-23)*(1-2^-24) - 1 would keep
    // the tail the separate product loses.
    Weight w(2, {0x11}, 64, 1);
    std::vector<float> nested(256, 0.0f);
    // The block's absmax byte is 1, so this is the entry it looks up.
    nested[1] = 1.0f + 0x1p-23f;
    w.source.add("w.nested_quant_map", "F32", {256}, f32_bytes(nested));
    w.source.add("w.nested_absmax", "F32", {1}, f32_bytes({1.0f - 0x1p-24f}));
    w.set_state(state_json("nf4", "float32", "[2]", 64, 256, "-1"));
    // Exactly, the product is 1 + 2^-24 - 2^-47, just under halfway between 1 and the next f32, so
    // it rounds to 1. Adding -1 then gives 0, where a fused step gives 2^-24 - 2^-47.
    const float product = (1.0f + 0x1p-23f) * (1.0f - 0x1p-24f);
    const float want = product + -1.0f;  // separately rounded
    EXPECT_EQ(w.decode(), (std::vector<float>{want, want}));
    // Guards the test itself: if both ways gave the same number, the check above could not tell a
    // fused decoder from a correct one.
    EXPECT_NE(want, std::fma(1.0f + 0x1p-23f, 1.0f - 0x1p-24f, -1.0f));
}

}  // namespace test_assets_nf4
