// Payload tensors without a worker: inputs copied out of a payload at every
// alignment, across the copy's piece boundary, in binary32 and binary16,
// and the "stage_result" frames' bytes with extras. References: a plain
// binary16 decoding written here from the format's bit layout, and the
// payloads laid out by hand.

#include "dv_stage_payload.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

namespace test_dv_stage_payload {

using namespace zedudud;

// binary16 → binary32 from the bit fields: sign, 5-bit exponent, 10-bit
// fraction; subnormals scaled by 2^-24.
float half_to_float(uint16_t h) {
    const int   sign = h >> 15, exponent = (h >> 10) & 31, fraction = h & 1023;
    const float s    = sign ? -1.0f : 1.0f;
    if (exponent == 0) {
        return s * ldexpf((float) fraction, -24);
    }
    if (exponent == 31) {
        return fraction ? NAN : s * INFINITY;
    }
    return s * ldexpf((float) (1024 + fraction), exponent - 25);
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST(MaterialiseInput, EveryHalfAtEveryAlignment) {
    // all 65536 halves, then 8 more: a last piece of 8 elements, and 3 rows
    const size_t          n = 65536 + 8;
    std::vector<uint16_t> halves(n);
    for (size_t i = 0; i < n; ++i) {
        halves[i] = (uint16_t) i;
    }
    for (int64_t offset : { 0, 1, 2, 3 }) {
        std::vector<uint8_t> payload((size_t) offset + n * 2 + 5, 0xee);
        memcpy(payload.data() + offset, halves.data(), n * 2);
        InputTensor in;
        in.name        = "x";
        in.f16         = true;
        in.byte_offset = offset;
        in.shape       = { 3, (int64_t) n / 3 };
        HostTensor  out;
        std::string error;
        ASSERT_TRUE(materialise_input(in, payload.data(), payload.size(), out, error)) << error;
        ASSERT_EQ(out.shape(), in.shape);
        ASSERT_EQ(out.numel(), (int64_t) n);
        for (size_t i = 0; i < n; ++i) {
            const float want = half_to_float(halves[i]);
            if (isnan(want)) {
                ASSERT_TRUE(isnan(out.data()[i])) << i;
            } else {
                ASSERT_EQ(bits(out.data()[i]), bits(want)) << "half " << i << " at offset " << offset;
            }
        }
    }
}

TEST(MaterialiseInput, FloatsAtEveryAlignmentAndTheEndOfThePayload) {
    const size_t       n = 4096 * 2 + 7;
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = (float) i * 0.75f - 100.0f;
    }
    for (int64_t offset : { 0, 1, 2, 3, 4 }) {
        // the input ends exactly at the payload's end
        std::vector<uint8_t> payload((size_t) offset + n * 4, 0xee);
        memcpy(payload.data() + offset, values.data(), n * 4);
        InputTensor in;
        in.name        = "hop";
        in.byte_offset = offset;
        in.shape       = { (int64_t) n };
        HostTensor  out;
        std::string error;
        ASSERT_TRUE(materialise_input(in, payload.data(), payload.size(), out, error)) << error;
        ASSERT_EQ(std::vector<float>(out.data(), out.data() + out.numel()), values) << offset;
        // one byte more than the payload holds
        HostTensor kept = out;
        in.byte_offset  = offset + 1;
        EXPECT_FALSE(materialise_input(in, payload.data(), payload.size(), out, error));
        EXPECT_EQ(error, "input 'hop' declares " + std::to_string(n * 4) + " bytes at offset " +
                             std::to_string(offset + 1) + " but the payload is " + std::to_string(payload.size()) +
                             " bytes");
        EXPECT_EQ(out.shape(), kept.shape()) << "a refusal leaves the tensor as it was";
    }
}

TEST(ResultFrame, ExtrasPackedAfterTheMainTensor) {
    const HostTensor         main({ 4, 2 }, { 1, 2, 3, 4, 5, 6, 7, 8 });
    std::vector<NamedOutput> extras(2);
    extras[0] = { "half", { 0.5f, -1.0f, 2.0f, 65504.0f, 0.0f }, { 5 }, true };
    extras[1] = { "f\"", { 1.5f, -2.5f, 3.5f }, { 1, 3 }, false };
    const dvproto::Frame f = result_frame_with_extras("a\"b", "velocity", "sample", main, 2.0626, ",\"k\":1", extras);
    EXPECT_EQ(f.json, R"({"type":"stage_result","stageId":"a\"b","name":"velocity","phase":"sample","dtype":"f32",)"
                      R"("shape":[4,2],"evalMs":2.063,"extras":[{"name":"half","dtype":"f16","shape":[5],)"
                      R"("byteOffset":32},{"name":"f\"","dtype":"f32","shape":[1,3],"byteOffset":42}],"k":1})");
    ASSERT_EQ(f.payload.size(), 54u);
    EXPECT_EQ(memcmp(f.payload.data(), main.data(), 32), 0);
    const uint16_t halves[5] = { 0x3800, 0xbc00, 0x4000, 0x7bff, 0x0000 };
    EXPECT_EQ(memcmp(f.payload.data() + 32, halves, 10), 0);
    EXPECT_EQ(memcmp(f.payload.data() + 42, extras[1].data.data(), 12), 0);
    // no extras: exactly the main frame
    const dvproto::Frame plain = result_frame_with_extras("a\"b", "hop", "sample", main, 0.0, "", {});
    const dvproto::Frame same  = f32_result_frame("a\"b", "hop", "sample", main, 0.0, "");
    EXPECT_EQ(plain.json, same.json);
    EXPECT_EQ(plain.payload, same.payload);
    EXPECT_EQ(plain.json.find("extras"), std::string::npos);
    // the empty tensor
    const dvproto::Frame empty = f32_result_frame("s", "hop", "sample", HostTensor(), 0.0, "");
    EXPECT_EQ(empty.json, R"({"type":"stage_result","stageId":"s","name":"hop","phase":"sample","dtype":"f32",)"
                          R"("shape":[],"evalMs":0.000})");
    EXPECT_TRUE(empty.payload.empty());
}

}  // namespace test_dv_stage_payload
