// Row gather and scatter kernels: GET_ROWS over every table type, SET_ROWS
// into every destination type with a conversion, GET_ROWS_BACK, and the
// refusals of bad indices and types.

#include "kernel_harness.h"

#include "dade-cpu/dade-cpu-traits.h"

namespace test_kernels_rows {

namespace {

// The initializer makes the call during static initialization, ahead of any test body; the bool
// exists only so that the call can stand at namespace scope.
const bool death_setup = kh::configure_death_tests();

// Fills a table of any type from f32 values (block types through their
// row quantiser).
void fill_table(dade_tensor * t, uint32_t seed) {
    // Types that are not quantized can be written element by element through the harness; a
    // quantized type has no separately addressable elements and has to go through its converter
    // below.
    if (!dade_is_quantized(t->type)) {
        kh::fill_uniform(t, seed, -2.0f, 2.0f);
        if (t->type == DADE_TYPE_I32) {
            // Replaces the uniform values with whole numbers from -500 to 500, so storing them as
            // integers loses nothing. 37 and 1001 share no factor, so 1001 elements in a row all
            // differ: k = 0 gives -500, k = 1 gives -463, k = 28 gives 35 - 500 = -465.
            kh::fill(t, [](int64_t k) { return (float) (k * 37 % 1001) - 500.0f; });
        }
        return;
    }
    // The tensor is converted as one run of all its elements, which relies on its rows lying back
    // to back, as they do in a freshly made tensor, and on each row filling whole blocks.
    std::vector<float>                    f(dade_nelements(t));
    std::mt19937                          rng(seed);
    test_util::uniform_float u(-2.0f, 2.0f);
    for (float & v : f) {
        v = u(rng);
    }
    dade_get_type_traits_cpu(t->type)->from_float(f.data(), t->data, (int64_t) f.size());
}

// Writes the values from the start of the data as packed 32-bit integers. The count is not
// compared with the tensor, so the list must not be longer than it; elements past the end of a
// shorter list keep what they held.
void set_i32(dade_tensor * t, std::initializer_list<int32_t> v) {
    int64_t k = 0;
    for (int32_t x : v) {
        ((int32_t *) t->data)[k++] = x;
    }
}

// Each output row is compared with the table row its index names: byte for byte where the type is
// kept, and through the type's own to-float conversion where the kernel widens to f32.
TEST(KernelsRows, GetRowsOfEveryTableType) {
    const dade_type types[] = {
        DADE_TYPE_F32,  DADE_TYPE_I32,  DADE_TYPE_F16,    DADE_TYPE_BF16,  DADE_TYPE_F8_E4M3, DADE_TYPE_Q4_0,
        DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1,   DADE_TYPE_Q8_0,  DADE_TYPE_Q2_K,    DADE_TYPE_Q3_K,
        DADE_TYPE_Q4_K, DADE_TYPE_Q5_K, DADE_TYPE_Q6_K,   DADE_TYPE_IQ4_NL, DADE_TYPE_IQ4_XS, DADE_TYPE_TQ1_0,
        DADE_TYPE_TQ2_0, DADE_TYPE_MXFP4, DADE_TYPE_NVFP4, DADE_TYPE_Q1_0,  DADE_TYPE_Q2_0,
    };
    for (dade_type t : types) {
        SCOPED_TRACE(dade_type_name(t));
        kh::runner    r;
        // One width serves the whole type list, so it has to be a multiple of every block size in
        // it.
        const int64_t ne00 = 256;
        // tables of 7 rows in 2 x 3 slices; indices [4, 2, 3] (per slice)
        dade_tensor * table = dade_new_tensor_4d(r.ctx, t, ne00, 7, 2, 3);
        fill_table(table, 17);
        if (t == DADE_TYPE_F16 || t == DADE_TYPE_BF16 || t == DADE_TYPE_F32) {
            // special values in the first row of every slice
            const auto & sp = kh::special_values();
            // s counts the six slices with dimension 2 running fastest: s = 5 goes to index 1 of
            // dimension 2 and index 2 of dimension 3.
            for (int64_t s = 0; s < 6; ++s) {
                for (int64_t i = 0; i < (int64_t) sp.size(); ++i) {
                    kh::set(table, sp[i], i, 0, s % 2, s / 2);
                }
            }
        }
        dade_tensor * ids = dade_new_tensor_3d(r.ctx, DADE_TYPE_I32, 4, 2, 3);
        // Steps of 5 modulo 7 visit every row before repeating: the first index slice gets 0, 5,
        // 3, 1 and the second 6, 4, 2, 0. Row 0, which holds the special values, comes up at k =
        // 0, 7, 14 and 21, so it is among the rows read.
        kh::fill(ids, [](int64_t k) { return (float) ((k * 5) % 7); });
        dade_tensor * out = dade_get_rows(r.ctx, table, ids);
        // Integers stay integers; every other table type comes out as f32.
        ASSERT_EQ(out->type, t == DADE_TYPE_I32 ? DADE_TYPE_I32 : DADE_TYPE_F32);
        r.compute_all(out);

        const size_t       rs = dade_row_size(t, ne00);
        std::vector<float> want(ne00);
        for (int64_t i12 = 0; i12 < 3; ++i12) {
            for (int64_t i11 = 0; i11 < 2; ++i11) {
                for (int64_t i10 = 0; i10 < 4; ++i10) {
                    const int32_t i01 = *(const int32_t *) kh::elem_ptr(ids, i10, i11, i12, 0);
                    // The address is built from byte strides, because elements of a block type
                    // cannot be addressed singly. i11 and i12 pick the table slice with the same
                    // numbers as the index slice, so an index never reaches into another slice.
                    const char *  row = (const char *) table->data + i01 * table->nb[1] + i11 * table->nb[2] +
                                       i12 * table->nb[3];
                    const char * got = kh::elem_ptr(out, 0, i10, i11, i12);
                    if (t == DADE_TYPE_F32 || t == DADE_TYPE_I32) {
                        // No conversion takes place for these two types, so even the bits of a NaN
                        // must arrive unchanged. Source and output rows are both rs bytes long.
                        ASSERT_EQ(memcmp(got, row, rs), 0);
                        continue;
                    }
                    dade_ops_to_float(t)(row, want.data(), ne00);
                    for (int64_t i = 0; i < ne00; ++i) {
                        float g;
                        memcpy(&g, got + 4 * i, 4);
                        // Comparing bits tells -0 from +0, which == would not. NaN is let through
                        // with any payload, since only its being NaN is required after a
                        // conversion.
                        ASSERT_TRUE(kh::bits(g) == kh::bits(want[i]) || (std::isnan(g) && std::isnan(want[i])))
                            << "element " << i << " of row " << i01;
                    }
                }
            }
        }
    }
}

// The repeated index makes output rows 0 and 2 both copies of table row 9, with row 0 between
// them, so neither order nor uniqueness of indices may be assumed by the kernel.
TEST(KernelsRows, GetRowsOfQ4_0TableWithThreeIndices) {
    kh::runner    r;
    dade_tensor * table = dade_new_tensor_2d(r.ctx, DADE_TYPE_Q4_0, 64, 10);
    fill_table(table, 3);
    dade_tensor * ids = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 3);
    set_i32(ids, { 9, 0, 9 });
    dade_tensor * out = dade_get_rows(r.ctx, table, ids);
    r.compute_all(out);
    std::vector<float> want(64);
    for (int k = 0; k < 3; ++k) {
        const int32_t row = ((const int32_t *) ids->data)[k];
        dade_ops_to_float(DADE_TYPE_Q4_0)((const char *) table->data + row * table->nb[1], want.data(), 64);
        // 256 is the byte length of an output row, 64 floats of 4 bytes.
        EXPECT_EQ(memcmp(want.data(), (const char *) out->data + k * out->nb[1], 256), 0);
    }
}

TEST(KernelsRowsDeathTest, GetRowsIndexOutOfRange) {
    // 10 is the first number past the ten rows and -1 the first below them, so both ends of the
    // range are tried. The valid index 1 stands in front, so checking only the first index would
    // not be enough.
    for (int32_t bad : { 10, -1 }) {
        kh::runner    r;
        dade_tensor * table = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 8, 10);
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 2);
        set_i32(ids, { 1, bad });
        // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test
        // program and the loop goes on to the next index.
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_get_rows(r.ctx, table, ids), 2), kh::assert_re("i01 >= 0 && i01 < ne01"));
    }
    // with rows of no elements every index of the range is still checked
    kh::runner    r;
    dade_tensor * table = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 0, 4);
    dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 2);
    // With four rows, 0 is valid and 4 is the first number out of range. Nothing would be copied
    // for either, so only an explicit check can catch the second.
    set_i32(ids, { 0, 4 });
    EXPECT_DEATH(kh::compute_once(r.ctx, dade_get_rows(r.ctx, table, ids)), kh::assert_re("i01 >= 0 && i01 < ne01"));
}

// The single index 0 is valid, so the abort can only come from the table's type. The table is left
// unfilled because its contents play no part.
TEST(KernelsRowsDeathTest, GetRowsRefusedTables) {
    for (dade_type t : { DADE_TYPE_Q8_K, DADE_TYPE_I8, DADE_TYPE_I16, DADE_TYPE_F64, DADE_TYPE_Q8_1 }) {
        kh::runner    r;
        dade_tensor * table = dade_new_tensor_2d(r.ctx, t, 256, 2);
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
        set_i32(ids, { 0 });
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_get_rows(r.ctx, table, ids)), kh::abort_re("fatal error"))
            << dade_type_name(t);
    }
}

// ---------------------------------------------------------------------------
// SET_ROWS
// ---------------------------------------------------------------------------

// Rows of every source type stored into destinations of several types equal
// the destination's conversion of the (widened) source row; rows not named
// keep their contents.
TEST(KernelsRows, SetRowsConvertsIntoTheDestinationType) {
    // The list includes the three source types as well, so each source meets its own type once and
    // takes the plain copy path there.
    const dade_type dsts[] = { DADE_TYPE_F32, DADE_TYPE_F16,  DADE_TYPE_BF16, DADE_TYPE_Q8_0,
                               DADE_TYPE_Q4_K, DADE_TYPE_F8_E4M3, DADE_TYPE_I32,  DADE_TYPE_NVFP4 };
    for (dade_type st : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 }) {
        for (dade_type dt : dsts) {
            for (dade_type it : { DADE_TYPE_I32, DADE_TYPE_I64 }) {
                SCOPED_TRACE(std::string(dade_type_name(st)) + " -> " + dade_type_name(dt) + " by " +
                             dade_type_name(it));
                kh::runner    r;
                const int64_t ne00  = 256;
                dade_tensor * cache = dade_new_tensor_3d(r.ctx, dt, ne00, 16, 2);
                // Gives the destination a known, varying byte pattern (7, 38, 69, ...), so that a
                // stray write into a row nobody named shows up in the comparison at the end.
                for (size_t i = 0; i < dade_nbytes(cache); ++i) {
                    ((uint8_t *) cache->data)[i] = (uint8_t) (i * 31 + 7);
                }
                // The copy has to be taken before the compute, because the operation writes into
                // cache itself.
                const std::vector<uint8_t> before = kh::bytes(cache);
                dade_tensor *              rows   = dade_new_tensor_3d(r.ctx, st, ne00, 5, 2);
                kh::fill_uniform(rows, 23, -3.0f, 3.0f);
                if (dt == DADE_TYPE_I32) {
                    // Values run from -50.5 to 49.5 and all end in .5, so the conversion to
                    // integer has to settle a fraction for every element. They are exact in f16
                    // and bf16, so all three source types start from the same numbers.
                    kh::fill(rows, [](int64_t k) { return (float) (k % 101) - 50.5f; });
                }
                dade_tensor * ids = dade_new_tensor_2d(r.ctx, it, 5, 2);
                // Within a slice the numbers are unsorted and distinct, so no row is written twice
                // and the result does not depend on the order of writing. The two slices name
                // different rows, and 0 and 15 touch both ends of the 16 rows.
                const int64_t row_of[2][5] = { { 3, 15, 0, 7, 8 }, { 1, 2, 14, 4, 9 } };
                for (int s = 0; s < 2; ++s) {
                    for (int i = 0; i < 5; ++i) {
                        if (it == DADE_TYPE_I32) {
                            ((int32_t *) ids->data)[s * 5 + i] = (int32_t) row_of[s][i];
                        } else {
                            ((int64_t *) ids->data)[s * 5 + i] = row_of[s][i];
                        }
                    }
                }
                // The checks below read cache rather than out, so they also establish that the
                // rows landed in the destination tensor.
                dade_tensor * out = dade_set_rows(r.ctx, cache, rows, ids);
                r.compute_all(out);

                const size_t            rs = dade_row_size(dt, ne00);
                const dade_from_float_t q  = dade_ops_from_float(dt);
                std::vector<uint8_t>    want(rs);
                std::vector<float>      wide(ne00);
                // One flag for each of the 2 x 16 destination rows, numbered slice * 16 + row.
                std::vector<bool>       written(32, false);
                for (int s = 0; s < 2; ++s) {
                    for (int i = 0; i < 5; ++i) {
                        for (int64_t k = 0; k < ne00; ++k) {
                            // Widens the source row to f32 one element at a time; this is the
                            // input the destination's converter takes.
                            wide[k] = kh::get(rows, k, i, s);
                        }
                        // With equal types the row is expected to be copied as it is, with no trip
                        // through f32.
                        if (st == dt) {
                            memcpy(want.data(), kh::elem_ptr(rows, 0, i, s, 0), rs);
                        } else {
                            q(wide.data(), want.data(), ne00);
                        }
                        const int64_t r1 = row_of[s][i];
                        // Row 14 of slice 1, for example, sets flag 30.
                        written[s * 16 + r1] = true;
                        ASSERT_EQ(memcmp(want.data(), kh::elem_ptr(cache, 0, r1, s, 0), rs), 0) << "row " << r1;
                    }
                }
                const std::vector<uint8_t> after = kh::bytes(cache);
                // Ten rows were written, so 22 remain to be compared with their old bytes. The
                // offset k * rs is right for both slices because the destination is packed, with
                // slice 1 following row 15 of slice 0.
                for (int k = 0; k < 32; ++k) {
                    if (!written[k]) {
                        ASSERT_EQ(memcmp(&before[k * rs], &after[k * rs], rs), 0) << "untouched row " << k;
                    }
                }
            }
        }
    }
}

// Both sides are compared as raw 16-bit patterns, so the sign of zero and the bits of a NaN have
// to match the scalar conversion too. The row is 20 wide, so at least 20 special values must
// exist.
TEST(KernelsRows, SetRowsF32IntoF16RoundsEachValue) {
    kh::runner    r;
    dade_tensor * cache = dade_new_tensor_2d(r.ctx, DADE_TYPE_F16, 20, 4);
    dade_tensor * rows  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 20, 1);
    const auto &  sp    = kh::special_values();
    kh::fill(rows, [&](int64_t k) { return sp[k]; });
    dade_tensor * ids = dade_new_tensor_1d(r.ctx, DADE_TYPE_I64, 1);
    ((int64_t *) ids->data)[0] = 2;
    r.compute_all(dade_set_rows(r.ctx, cache, rows, ids));
    for (int64_t k = 0; k < 20; ++k) {
        const uint16_t got  = *(const uint16_t *) kh::elem_ptr(cache, k, 2, 0, 0);
        const uint16_t want = dade_cpu_f32_to_f16(sp[k]);
        EXPECT_EQ(got, want) << sp[k];
    }
}

// Row numbers with one slice serve every slice of the rows.
TEST(KernelsRows, SetRowsBroadcastsRowNumbersOverSlices) {
    kh::runner    r;
    dade_tensor * cache = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 8, 6, 3);
    memset(cache->data, 0, dade_nbytes(cache));
    dade_tensor * rows = dade_new_tensor_3d(r.ctx, DADE_TYPE_F32, 8, 2, 3);
    // Gives the 48 source values the numbers 1 to 48. All differ and none is zero, so a value from
    // the wrong row or slice, or one never written, cannot pass for the right one.
    kh::fill(rows, [](int64_t k) { return (float) k + 1.0f; });
    dade_tensor * ids = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 2);
    set_i32(ids, { 5, 1 });
    r.compute_all(dade_set_rows(r.ctx, cache, rows, ids));
    for (int64_t s = 0; s < 3; ++s) {
        for (int64_t i = 0; i < 8; ++i) {
            EXPECT_EQ(kh::get(cache, i, 5, s), kh::get(rows, i, 0, s));
            EXPECT_EQ(kh::get(cache, i, 1, s), kh::get(rows, i, 1, s));
            // Row 0 is not named by any index and has to keep the zero it was cleared to.
            EXPECT_EQ(kh::get(cache, i, 0, s), 0.0f);
        }
    }
}

TEST(KernelsRowsDeathTest, SetRowsRefusals) {
    {
        // an i64 row number beyond the 32-bit range is refused, not truncated
        kh::runner    r;
        dade_tensor * cache = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 4);
        dade_tensor * rows  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
        // The number stored here is 2^32 + 1, whose low 32 bits are 1, a valid row of this 4-row
        // table. A cut to 32 bits before the range check would therefore write row 1 without
        // complaint.
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I64, 1);
        ((int64_t *) ids->data)[0] = ((int64_t) 1 << 32) + 1;
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_set_rows(r.ctx, cache, rows, ids)),
                     kh::assert_re("i1 >= 0 && i1 < ne1"));
    }
    {
        kh::runner    r;
        dade_tensor * cache = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 4);
        dade_tensor * rows  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
        set_i32(ids, { -1 });
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_set_rows(r.ctx, cache, rows, ids)),
                     kh::assert_re("i1 >= 0 && i1 < ne1"));
    }
    {
        // source and index types the kernel does not serve
        kh::runner    r;
        dade_tensor * cache = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 4);
        dade_tensor * rows  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 4, 1);
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
        set_i32(ids, { 0 });
        // The node is built from operands of served types and its sources are swapped afterwards,
        // so the refusal being tested is the one made when the node is computed.
        dade_tensor * out = dade_set_rows(r.ctx, cache, rows, ids);
        out->src[0]       = dade_new_tensor_2d(r.ctx, DADE_TYPE_I32, 4, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("src0->type = 26 (i32) not supported"));
        // The good rows are put back first; otherwise the source type would be refused again and
        // the index type never reached. The node is still usable here because the earlier abort
        // happened in a child process.
        out->src[0] = rows;
        out->src[1] = dade_new_tensor_1d(r.ctx, DADE_TYPE_I16, 1);
        EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("src1->type = 25 (i16) not supported"));
    }
    {
        // a destination type without a conversion from f32
        kh::runner    r;
        dade_tensor * cache = dade_new_tensor_2d(r.ctx, DADE_TYPE_IQ2_XXS, 256, 2);
        dade_tensor * rows  = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 256, 1);
        dade_tensor * ids   = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 1);
        // Row 0 exists and the source is plain f32, which leaves the destination type as the only
        // ground for refusal.
        set_i32(ids, { 0 });
        EXPECT_DEATH(kh::compute_once(r.ctx, dade_set_rows(r.ctx, cache, rows, ids)),
                     kh::abort_re("dst->type = 16 (iq2_xxs) not supported"));
    }
}

// ---------------------------------------------------------------------------
// GET_ROWS_BACK
// ---------------------------------------------------------------------------

TEST(KernelsRows, GetRowsBackAddsRowsIntoAZeroedTable) {
    // Gradient row i is added to the output row named by ids[i]. With 2, 0, 2 the gradient rows 0
    // and 2 meet in output row 2, and row 1 goes to output row 0.
    for (dade_type gt : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        kh::runner    r;
        dade_tensor * grad = dade_new_tensor_2d(r.ctx, gt, 6, 3);
        // Multiples of 0.5 between -3 and 5.5 are exact in f16 and so are their sums, which allows
        // plain equality below. Element 1 of output row 2 is -2.5 + 3.5 = 1.
        kh::fill(grad, [](int64_t k) { return (float) k * 0.5f - 3.0f; });
        dade_tensor * ids = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 3);
        set_i32(ids, { 2, 0, 2 });
        // Supplies only the size of the result, 5 rows of 6; its data is never filled.
        dade_tensor * shape = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 5);
        dade_tensor * out   = dade_get_rows_back(r.ctx, grad, ids, shape);
        r.compute_all(out);
        for (int64_t i = 0; i < 6; ++i) {
            EXPECT_EQ(kh::get(out, i, 2), kh::get(grad, i, 0) + kh::get(grad, i, 2));
            EXPECT_EQ(kh::get(out, i, 0), kh::get(grad, i, 1));
            for (int64_t row : { 1, 3, 4 }) {
                // Rows that no index names must hold +0 exactly; a -0 or a leftover value would
                // fail the bit test.
                EXPECT_EQ(kh::bits(kh::get(out, i, row)), 0u);
            }
        }
    }
}

TEST(KernelsRowsDeathTest, GetRowsBackRefusals) {
    kh::runner    r;
    dade_tensor * grad = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 2);
    dade_tensor * ids  = dade_new_tensor_1d(r.ctx, DADE_TYPE_I32, 2);
    // 1 is valid, while 5 equals the number of output rows and is the first one out of range.
    set_i32(ids, { 1, 5 });
    dade_tensor * shape = dade_new_tensor_2d(r.ctx, DADE_TYPE_F32, 6, 5);
    dade_tensor * out   = dade_get_rows_back(r.ctx, grad, ids, shape);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::assert_re("r >= 0 && r < dst->ne[1]"));
    // ids still holds the bad 5, yet the expected message is the one for the type, so the gradient
    // type has to be judged before any row number is.
    out->src[0] = dade_new_tensor_2d(r.ctx, DADE_TYPE_BF16, 6, 2);
    EXPECT_DEATH(kh::compute_once(r.ctx, out), kh::abort_re("fatal error"));
}

} // namespace

}  // namespace test_kernels_rows
