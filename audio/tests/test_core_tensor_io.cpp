// Host data to backend tensors and back on the CPU backend. Half and
// bfloat16 bits are checked against transfer_reference.py (numpy), strided
// views against numpy slices, and every refusal leaves the tensor's bytes
// as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "audio_test_util.h"
#include "framework/core/tensor_io.h"
#include "runtime_test_util.h"
#include "table_fn.h"

namespace test_core_tensor_io {

using namespace engine::core;
using audio_test::error_message;

namespace {

TensorShape S(std::initializer_list<int64_t> d) { return TensorShape::from_dims(d); }

// Comparing bits tells 0.0 from -0.0 and lets equal NaNs match, neither of which a float
// comparison does.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Builds a float from its exact encoding, for values such as NaN payloads that have no decimal
// literal.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// The sweep: ties at several exponents, subnormals of both formats,
// overflow, signed zeros, infinities, NaNs, and random values.
std::vector<float> sweep() {
    // The values around 65520 bracket half overflow. 65519 rounds down to 65504, the largest
    // finite half, while 65520 is the midpoint to 65536 and rounds to infinity.
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), from_bits(0x7F800001u), from_bits(0xFFC12345u),
                            65504.0f, 65519.0f, 65520.0f, 70000.0f, -65520.0f, 1e30f, 3.4e38f,
                            from_bits(0x33800000u),  // 2^-24: smallest half subnormal
                            from_bits(0x33000000u),  // 2^-25: tie to 0
                            from_bits(0x33400000u),  // 1.5 * 2^-25
                            from_bits(0x33C00000u),  // 3 * 2^-25: tie to even (2 * 2^-24)
                            from_bits(0x38800000u), from_bits(0x387FC000u),  // half normal/subnormal edge
                            from_bits(0x00000001u), from_bits(0x00400000u), from_bits(0x80000003u),
                            1.00048828125f,  // 1 + 2^-11: half tie to even (1.0)
                            1.00146484375f,  // 1 + 3 * 2^-11: half tie up
                            1.00390625f,     // bfloat16 tie down to 1.0
                            1.01171875f,     // 1 + 3 * 2^-8: bfloat16 tie up
                            from_bits(0x3F808000u), from_bits(0x3F818000u), from_bits(0x7F7FFFFFu),
                            from_bits(0x7F7F8000u), from_bits(0xFF7F8000u)};
    // The seed is fixed, so a run can be repeated. The distributions may still give other numbers
    // under another standard library, which does no harm because the reference is computed from
    // the values of the same run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> any;
    // Uniform bit patterns reach every exponent, the NaNs included, but most of them lie outside
    // the range of a half.
    for (int i = 0; i < 2000; i++) {
        v.push_back(from_bits(any(rng)));
    }
    // These values mostly have magnitudes up to a few hundred, where a half is a normal number and
    // the rounding of the mantissa is what gets tested.
    std::normal_distribution<float> n(0.0f, 100.0f);
    for (int i = 0; i < 1000; i++) {
        v.push_back(n(rng));
    }
    return v;
}

}  // namespace

// The same floats go two ways, through the script by way of files and through the tensor writers,
// and the stored 16-bit patterns are then compared one by one.
TEST(AudioCoreTransfer, HalfAndBfloat16BitsEqualNumpy) {
    const std::vector<float> x = sweep();
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "x.f32", std::string_view(reinterpret_cast<const char *>(x.data()), x.size() * 4));
    // The script reads the raw floats and leaves one file of 16-bit values for each format. The
    // input has to be on disk before it runs.
    audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_TESTS_DIR + "/transfer_reference.py " +
                            (dir / "x.f32").string() + " " + (dir / "h.u16").string() + " " + (dir / "b.u16").string());
    const std::string h = audio_test::read_bytes(dir / "h.u16");
    const std::string bb = audio_test::read_bytes(dir / "b.u16");
    // Two bytes per value are required before going on, since the loop below indexes both strings
    // by 2 * i.
    ASSERT_EQ(h.size(), x.size() * 2);
    ASSERT_EQ(bb.size(), x.size() * 2);

    runtime_test::CpuTensors c;
    const int64_t n = static_cast<int64_t>(x.size());
    // Tensors are declared first, then allocated, then written: the writers refuse a tensor that
    // has no backend buffer.
    TensorValue hv = make_tensor(c.build, DADE_TYPE_F16, S({n}));
    TensorValue bv = make_tensor(c.build, DADE_TYPE_BF16, S({n}));
    c.alloc();
    write_tensor_float(hv, x);
    write_tensor_bf16(bv, x);
    const auto hbytes = read_tensor_bytes(hv.tensor);
    const auto bbytes = read_tensor_bytes(bv.tensor);
    const auto hback = read_tensor_float(hv.tensor);
    // The loop stops at ten mismatches so that a broken conversion does not flood the log. Both
    // formats add to the same count.
    int mismatches = 0;
    for (size_t i = 0; i < x.size() && mismatches < 10; i++) {
        uint16_t got, want;
        std::memcpy(&got, hbytes.data() + 2 * i, 2);
        std::memcpy(&want, h.data() + 2 * i, 2);
        if (std::isnan(x[i])) {
            // NaN stays NaN; its payload is not compared with numpy's.
            EXPECT_EQ(got & 0x7C00, 0x7C00) << i;
            // All exponent bits set with a zero mantissa would be infinity, so a half NaN also
            // needs a mantissa bit.
            EXPECT_NE(got & 0x03FF, 0) << i;
            EXPECT_TRUE(std::isnan(hback[i])) << i;
        } else if (got != want) {
            ADD_FAILURE() << "f16 of " << std::hexfloat << x[i] << ": got " << got << ", numpy " << want;
            mismatches++;
        }
        // There is no NaN exemption here: the bfloat16 bits must equal the reference for NaN
        // inputs too.
        std::memcpy(&got, bbytes.data() + 2 * i, 2);
        std::memcpy(&want, bb.data() + 2 * i, 2);
        if (got != want) {
            ADD_FAILURE() << "bf16 of " << std::hexfloat << x[i] << ": got " << got << ", reference " << want;
            mismatches++;
        }
    }
    // Reading back is exact: bf16 is the upper half of the float.
    const auto bback = read_tensor_bf16(bv.tensor);
    // For example, raw 0x3F80 must read back as 0x3F800000, which is 1.0.
    for (size_t i = 0; i < x.size(); i++) {
        uint16_t raw;
        std::memcpy(&raw, bbytes.data() + 2 * i, 2);
        ASSERT_EQ(bits_of(bback[i]), static_cast<uint32_t>(raw) << 16) << i;
    }

    // Rounding in place agrees with the bf16 writer, and an empty range is left alone.
    std::vector<float> r = x;
    // This overload takes the whole vector, the one further down a pointer and a count. r starts
    // as a copy because x is still needed to tell which inputs were NaN.
    round_f32_to_bf16_in_place(r);
    for (size_t i = 0; i < x.size(); i++) {
        if (!std::isnan(x[i])) {
            ASSERT_EQ(bits_of(r[i]), bits_of(bback[i])) << i;
        } else {
            // For a NaN only the class is checked, not the bits.
            ASSERT_TRUE(std::isnan(r[i]));
        }
    }
    // 1.00390625 is 1 + 2^-8, halfway between 1.0 and the next bfloat16, 1.0078125. The tie goes
    // to the even mantissa, 1.0.
    float one[2] = {1.00390625f, 1.0f};
    round_f32_to_bf16_in_place(one, 2);
    EXPECT_EQ(one[0], 1.0f);
    EXPECT_EQ(one[1], 1.0f);
    // With a count of zero the pointer may be null and must not be read.
    round_f32_to_bf16_in_place(nullptr, 0);
}

TEST(AudioCoreTransfer, StridedViewsReadAsNumpySlices) {
    runtime_test::CpuTensors c;
    // The library dims are 4, 3, 2, so nb[1] is the stride of one row of four floats.
    TensorValue base = make_tensor(c.build, DADE_TYPE_F32, S({2, 3, 4}));
    TensorValue ibase = make_tensor(c.build, DADE_TYPE_I32, S({3, 4}));
    TensorValue hbase = make_tensor(c.build, DADE_TYPE_F16, S({3, 4}));
    // Views are made before allocation so that they share the buffer.
    dade_tensor * tr = dade_transpose(c.ctx, base.tensor);                  // ne [3, 4, 2]
    dade_tensor * perm = dade_permute(c.ctx, base.tensor, 2, 0, 1, 3);       // ne [3, 2, 4]
    // The offset of 4 bytes skips the first column, and the rows keep the stride of the base. The
    // view therefore takes columns 1 and 2 of the first block and leaves two floats between its
    // rows.
    dade_tensor * off = dade_view_2d(c.ctx, base.tensor, 2, 3, base.tensor->nb[1], 1 * 4);  // ne [2, 3] from [.., .., 1]
    dade_tensor * itr = dade_transpose(c.ctx, ibase.tensor);
    dade_tensor * htr = dade_transpose(c.ctx, hbase.tensor);
    c.alloc();
    // The readers refuse a tensor without a buffer, so a view that got none should stop the test
    // here.
    for (dade_tensor * v : {tr, perm, off, itr, htr}) {
        ASSERT_NE(v->buffer, nullptr);
    }
    std::vector<float> vals(24);
    // The values run from -7 to 27.5 in steps of 1.5. They are distinct, so a wrong order shows,
    // and exact in f32. The first twelve, up to 9.5, are exact as halves too, which allows
    // comparison without a tolerance.
    for (int i = 0; i < 24; i++) vals[i] = static_cast<float>(i) * 1.5f - 7.0f;
    write_tensor_f32(base, vals);
    std::vector<int32_t> ivals(12);
    for (int i = 0; i < 12; i++) ivals[i] = i * 1000 - 5;
    write_tensor_i32(ibase, ivals);
    write_tensor_f16(hbase, std::vector<float>(vals.begin(), vals.begin() + 12));

    const std::string a = "a=np.array(" + runtime_test::floats_literal(vals) + ",dtype=np.float32).reshape(2,3,4)\n";
    // The library's element order of a view is numpy's C order of the
    // reversed-dims array: ne [3, 4, 2] is shape (2, 4, 3).
    runtime_test::expect_close(read_tensor_f32(tr), runtime_test::numpy_values(a + "r=a.transpose(0,2,1)"), 0.0);
    // permute(2,0,1,3): source dim 0 -> 2, 1 -> 0, 2 -> 1; reversed: (4, 2, 3)
    runtime_test::expect_close(read_tensor_f32(perm), runtime_test::numpy_values(a + "r=a.transpose(2,0,1)"), 0.0);
    // numpy counts the slowest dimension first, so the view is block 0, all three rows, columns 1
    // up to but not including 3.
    runtime_test::expect_close(read_tensor_f32(off), runtime_test::numpy_values(a + "r=a[0,:,1:3]"), 0.0);
    // The transpose swaps row and column: for j = 1 and i = 2, element 5 of the result is element
    // 9 of the source, 8995.
    const auto it = read_tensor_i32(itr);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 3; i++) EXPECT_EQ(it[j * 3 + i], ivals[i * 4 + j]);
    // The converting reader has to follow the strides as well. For j = 1 and i = 2 it must give
    // vals[9], which is 6.5.
    const auto ht = read_tensor_float(htr);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 3; i++) EXPECT_EQ(ht[j * 3 + i], vals[i * 4 + j]);
    // The raw byte path does not gather: a view yields its byte span.
    EXPECT_EQ(read_tensor_bytes(off).size(), dade_nbytes(off));

    // into forms resize the caller's vector to the exact count.
    std::vector<float> out(100, 9.0f);
    // The vector starts at 100 elements, more than needed, so this covers shrinking: 4 * 3 * 2
    // leaves 24.
    read_tensor_f32_into(tr, out);
    EXPECT_EQ(out.size(), 24u);
}

// The tensors get known contents, every bad call in the table is made, and their bytes are
// compared with a copy taken beforehand. The valid edge cases come last because they change the
// contents.
TEST(AudioCoreTransfer, MessagesAndRefusalsBeforeAnyByteMoves) {
    runtime_test::CpuTensors c;
    TensorValue f32 = make_tensor(c.build, DADE_TYPE_F32, S({2, 5}));
    dade_set_name(f32.tensor, "frames");
    TensorValue f16 = make_tensor(c.build, DADE_TYPE_F16, S({2, 5}));
    dade_set_name(f16.tensor, "halves");
    TensorValue i32 = make_tensor(c.build, DADE_TYPE_I32, S({4}));
    dade_set_name(i32.tensor, "ids");
    c.alloc();
    dade_init_params p = {1 << 20, nullptr, true};
    // No backend buffer is ever allocated for this context, so its tensor has a type and a shape
    // but nowhere to write to.
    dade_context * loose_ctx = dade_init(p);
    dade_tensor * loose = dade_new_tensor_1d(loose_ctx, DADE_TYPE_F32, 10);
    dade_set_name(loose, "loose");

    // These contents differ from the 5s and 7s that the refused calls offer, so even a partial
    // write would show in the byte comparison.
    write_tensor_f32(f32, std::vector<float>(10, 1.0f));
    write_tensor_f16(f16, std::vector<float>(10, 2.0f));
    write_tensor_i32(i32, std::vector<int32_t>{1, 2, 3, 4});

    // Ten matches the element count of the float tensors. With a matching count, a case gets past
    // the count check to the one it is about.
    const std::vector<float> ten(10, 5.0f), eleven(11, 5.0f);
    const std::vector<float> three(3, 5.0f);
    // A value that declares f32 over the f16 tensor (and the reverse).
    const TensorValue f32_over_f16{f16.tensor, f16.shape, DADE_TYPE_F32};
    const TensorValue bf16_over_f16{f16.tensor, f16.shape, DADE_TYPE_BF16};
    // The shape has ten elements like the tensor beneath it, so only the stored type is wrong.
    const TensorValue i32_over_f32{f32.tensor, S({10}), DADE_TYPE_I32};
    // The value keeps its shape although the tensor is null, so the expected count is still known.
    // Eleven values give the count message with '<null>' as the name, ten give the null message:
    // the count is checked before the pointer.
    const TensorValue null_f32{nullptr, S({2, 5}), DADE_TYPE_F32};
    const TensorValue loose_f32{loose, S({10}), DADE_TYPE_F32};
    const TensorValue as_i32{f32.tensor, f32.shape, DADE_TYPE_I32};
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    // Where a call breaks two rules, the expected message fixes the order of the checks. Three
    // values into as_i32 or bf16_over_f16 report the count, not the differing stored type. A slice
    // may not start beyond the end even when it is empty: offset 11 of 10 is refused with no
    // values, just as 8 + 3 is. Byte counts follow the stored type, so ten halves need 20 bytes.
    const Case cases[] = {
        {"f32 count", [&] { write_tensor_f32(f32, eleven); },
         "write_tensor_f32 value count does not match tensor shape for tensor 'frames': expected 10, got 11"},
        {"f32 declared f16", [&] { write_tensor_f32(f16, ten); }, "write_tensor_f32 requires DADE_TYPE_F32 tensor"},
        {"f32 null count", [&] { write_tensor_f32(null_f32, eleven); },
         "write_tensor_f32 value count does not match tensor shape for tensor '<null>': expected 10, got 11"},
        {"f32 null", [&] { write_tensor_f32(null_f32, ten); }, "write_tensor_f32 requires non-null tensor"},
        {"f32 unallocated", [&] { write_tensor_f32(loose_f32, ten); },
         "write_tensor_f32 requires a tensor allocated in a backend buffer: 'loose'"},
        {"f32 over f16 tensor", [&] { write_tensor_f32(f32_over_f16, ten); },
         "write_tensor_f32 tensor 'halves' stores f16, not f32"},
        {"bf16 over f16 tensor", [&] { write_tensor_float(bf16_over_f16, ten); },
         "write_tensor_bf16 tensor 'halves' stores f16, not bf16"},
        {"i32 over f32 tensor", [&] { write_tensor_i32(i32_over_f32, std::vector<int32_t>(10, 7)); },
         "write_tensor_i32 tensor 'frames' stores f32, not i32"},
        {"slice type", [&] { write_tensor_f32_slice(f16, 0, ten.data(), 1); },
         "write_tensor_f32_slice requires DADE_TYPE_F32 tensor"},
        {"slice range", [&] { write_tensor_f32_slice(f32, 8, three.data(), 3); },
         "write_tensor_f32_slice range exceeds tensor shape"},
        {"slice past end", [&] { write_tensor_f32_slice(f32, 11, three.data(), 0); },
         "write_tensor_f32_slice range exceeds tensor shape"},
        {"f16 type", [&] { write_tensor_f16(f32, ten); }, "write_tensor_f16 requires DADE_TYPE_F16 tensor"},
        {"f16 count", [&] { write_tensor_f16(f16, three); },
         "write_tensor_f16 value count does not match tensor shape for tensor 'halves': expected 10, got 3"},
        {"bf16 type", [&] { write_tensor_bf16(f32, ten); }, "write_tensor_bf16 requires DADE_TYPE_BF16 tensor"},
        {"bf16 count", [&] { write_tensor_bf16(bf16_over_f16, three); },
         "write_tensor_bf16 value count does not match tensor shape for tensor 'halves': expected 10, got 3"},
        {"float into i32", [&] { write_tensor_float(i32, ten); }, "write_tensor_float supports only f32/f16/bf16 tensors"},
        {"i32 type", [&] { write_tensor_i32(as_i32 /*declared i32*/, std::vector<int32_t>(3)); },
         "write_tensor_i32 value count does not match tensor shape"},
        {"i32 declared", [&] { write_tensor_i32(f32, std::vector<int32_t>(10)); }, "write_tensor_i32 requires DADE_TYPE_I32 tensor"},
        {"bytes null", [&] { write_tensor_bytes(null_f32, {}); }, "write_tensor_bytes requires non-null tensor"},
        {"bytes count", [&] { write_tensor_bytes(f16, std::vector<uint8_t>(21)); },
         "write_tensor_bytes byte count does not match tensor 'halves': expected 20, got 21"},
        {"bytes unallocated", [&] { write_tensor_bytes(loose_f32, std::vector<uint8_t>(40)); },
         "write_tensor_bytes requires a tensor allocated in a backend buffer: 'loose'"},
        {"read f32 of f16", [&] { read_tensor_f32(f16.tensor); }, "read_tensor_typed type mismatch"},
        {"read i32 of f32", [&] { read_tensor_i32(f32.tensor); }, "read_tensor_typed type mismatch"},
        {"read float of i32", [&] { read_tensor_float(i32.tensor); }, "read_tensor_float supports only f32/f16/bf16 tensors"},
        {"read null", [&] { read_tensor_f32(nullptr); }, "read_tensor_typed requires non-null tensor"},
        {"read unallocated", [&] { read_tensor_f32(loose); },
         "read_tensor_typed requires a tensor allocated in a backend buffer: 'loose'"},
        {"read float null", [&] { read_tensor_float(nullptr); }, "read_tensor_float requires non-null tensor"},
        {"read bytes null", [&] { read_tensor_bytes(nullptr); }, "read_tensor_bytes requires non-null tensor"},
        {"read bytes unallocated", [&] { read_tensor_bytes(loose); },
         "read_tensor_bytes requires a tensor allocated in a backend buffer: 'loose'"},
    };
    // The copies are taken after the first writes and before the table runs, so a difference later
    // can only come from a refused call.
    const auto f32_before = read_tensor_bytes(f32.tensor);
    const auto f16_before = read_tensor_bytes(f16.tensor);
    const auto i32_before = read_tensor_bytes(i32.tensor);
    for (const Case & k : cases) {
        EXPECT_EQ(error_message(k.f), k.message) << k.name;
    }
    // One comparison after the whole loop covers all cases, so a failure here does not tell which
    // call wrote.
    EXPECT_EQ(read_tensor_bytes(f32.tensor), f32_before);
    EXPECT_EQ(read_tensor_bytes(f16.tensor), f16_before);
    EXPECT_EQ(read_tensor_bytes(i32.tensor), i32_before);

    // A failed read leaves the caller's vector alone.
    std::vector<float> keep{1.0f, 2.0f};
    // Reading the half tensor as f32 fails on its type, before the vector is resized or filled.
    EXPECT_ANY_THROW(read_tensor_f32_into(f16.tensor, keep));
    EXPECT_EQ(keep, (std::vector<float>{1.0f, 2.0f}));

    // write_tensor_float into an f16 value converts to halves; the slice
    // writer at offset N with no values succeeds; writes land where asked.
    write_tensor_float(f16, std::vector<float>{0.5f, 1, 2, 3, 4, 5, 6, 7, 8, 65519.0f});
    const auto back = read_tensor_float(f16.tensor);
    EXPECT_EQ(back[0], 0.5f);
    // 65519 lies just below the midpoint 65520, so it becomes the largest finite half and not
    // infinity.
    EXPECT_EQ(back[9], 65504.0f);
    // Offset 10 is exactly the end and therefore valid for an empty slice, and the source may then
    // be null. One further, at 11, was refused above.
    write_tensor_f32_slice(f32, 10, nullptr, 0);
    const float two[2] = {-1.0f, -2.0f};
    // Only elements 3 and 4 change. The others keep the 1.0 written at the start.
    write_tensor_f32_slice(f32, 3, two, 2);
    EXPECT_EQ(read_tensor_f32(f32.tensor), (std::vector<float>{1, 1, 1, -1, -2, 1, 1, 1, 1, 1}));
    std::vector<uint8_t> raw(16);
    for (int i = 0; i < 16; i++) raw[i] = static_cast<uint8_t>(i);
    // The value declares f32 over an i32 tensor and is still accepted: the raw writer goes by the
    // byte count, here 4 * 4 = 16, and not by the declared type.
    write_tensor_bytes(TensorValue{i32.tensor, i32.shape, DADE_TYPE_F32}, raw);
    EXPECT_EQ(read_tensor_bytes(i32.tensor), raw);
    // The context owns the loose tensor that the table's lambdas use, so it is freed only after
    // they have run.
    dade_free(loose_ctx);
}

}  // namespace test_core_tensor_io
