// Records built by the row gather and scatter constructors, the diagonal,
// clamp and soft-max with its mask, bias and sinks.

#include "test_ops_basic_util.h"

namespace test_ops_basic_rows {

using namespace ops_basic_test;

namespace {

// Makes configure_death_tests() run during static initialisation, ahead of the death rows that
// depend on it.
const bool death_configured = configure_death_tests();

// Expected origin of the aborts in rows_death_rows(). The quoted conditions are matched against
// this source, so the two have to change together.
const char * const kFile = "dade/src/dade-ops-rows.cpp";

// Row length shared by the soft-max inputs and their masks. The mask check compares exactly this
// extent, and one death row uses kNkv + 1 to break it.
const int64_t kNkv = 32;

// Rows for gather, scatter, diagonal and clamp. An empty third field of Expect leaves the strides
// unstated; only set_rows_into_strided_view lists them.
std::vector<Row> gather_rows() {
    return {
        { "get_rows_q4_0_table", [](Env & e) {
              // The shape combines both operands: row length 64 from the table, row count 5 from
              // the indices. The quantised table gives F32 rows.
              dade_tensor * a = e.t(DADE_TYPE_Q4_0, { 64, 1000 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 5 });
              return std::make_pair(dade_get_rows(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 64, 5, 1, 1 }, {}, DADE_OP_GET_ROWS, {}, { a, b }, "" });
          } },
        { "get_rows_i32_table_stays_i32", [](Env & e) {
              // I32 is the exception to the F32 result: integer tables keep their type, while the
              // Q4_0 and F16 tables in the neighbouring rows do not.
              dade_tensor * a = e.t(DADE_TYPE_I32, { 4, 10 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 3 });
              return std::make_pair(dade_get_rows(e.ctx, a, b),
                                    Expect{ DADE_TYPE_I32, { 4, 3 }, {}, DADE_OP_GET_ROWS, {}, { a, b }, "" });
          } },
        { "get_rows_f16_table_to_f32", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 8, 10 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 3 });
              return std::make_pair(dade_get_rows(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 8, 3 }, {}, DADE_OP_GET_ROWS, {}, { a, b }, "" });
          } },
        { "get_rows_batched_tables", [](Env & e) {
              // The index dimensions are shifted down by one against the table: b->ne[1] = 3 pairs
              // with a->ne[2], and b->ne[2] = 2 with a->ne[3]. The result is { 64, 5, 3, 2 }.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 64, 10, 3, 2 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 5, 3, 2 });
              return std::make_pair(dade_get_rows(e.ctx, a, b),
                                    Expect{ DADE_TYPE_F32, { 64, 5, 3, 2 }, {}, DADE_OP_GET_ROWS, {}, { a, b }, "" });
          } },
        { "get_rows_back", [](Env & e) {
              // c gives only the result shape { 8, 100 }. Its F16 type is ignored in favour of
              // F32, and it does not appear among the sources.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 5 });
              dade_tensor * b = e.t(DADE_TYPE_I32, { 5 });
              dade_tensor * c = e.t(DADE_TYPE_F16, { 8, 100 });
              return std::make_pair(dade_get_rows_back(e.ctx, a, b, c),
                                    Expect{ DADE_TYPE_F32, { 8, 100 }, {}, DADE_OP_GET_ROWS_BACK, {}, { a, b }, "" });
          } },
        { "set_rows_f16_cache", [](Env & e) {
              // The result is a view of the destination, and the destination is also the third
              // source, after the rows and the indices. Code that reads src[0] therefore gets the
              // new rows, not the cache.
              dade_tensor * cache = e.t(DADE_TYPE_F16, { 128, 4096 }, "cache");
              dade_tensor * b     = e.t(DADE_TYPE_F32, { 128, 7 });
              dade_tensor * c     = e.t(DADE_TYPE_I64, { 7 });
              return std::make_pair(dade_set_rows(e.ctx, cache, b, c),
                  Expect{ DADE_TYPE_F16, { 128, 4096 }, {}, DADE_OP_SET_ROWS, {}, { b, c, cache }, "cache (view)", cache });
          } },
        { "set_rows_i32_indices_batched", [](Env & e) {
              // The indices may be shared across batches: b has 4 x 2 batches and c has 2 x 1, and
              // both 4 % 2 and 2 % 1 are 0. This row also covers I32 indices and BF16 rows.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 10, 4, 2 }, "kv");
              dade_tensor * b = e.t(DADE_TYPE_BF16, { 16, 3, 4, 2 });
              dade_tensor * c = e.t(DADE_TYPE_I32, { 3, 2, 1 });
              return std::make_pair(dade_set_rows(e.ctx, a, b, c),
                  Expect{ DADE_TYPE_F32, { 16, 10, 4, 2 }, {}, DADE_OP_SET_ROWS, {}, { b, c, a }, "kv (view)", a });
          } },
        { "set_rows_into_quantised", [](Env & e) {
              // A quantised destination is accepted with F16 rows, and the result keeps Q8_0. The
              // opposite, quantised rows, must abort in set_rows_q8_0_rows.
              dade_tensor * a = e.t(DADE_TYPE_Q8_0, { 32, 10 }, "q");
              dade_tensor * b = e.t(DADE_TYPE_F16, { 32, 2 });
              dade_tensor * c = e.t(DADE_TYPE_I64, { 2 });
              return std::make_pair(dade_set_rows(e.ctx, a, b, c),
                  Expect{ DADE_TYPE_Q8_0, { 32, 10 }, {}, DADE_OP_SET_ROWS, {}, { b, c, a }, "q (view)", a });
          } },
        { "set_rows_into_strided_view", [](Env & e) {
              // rows dense, row stride free: a cache column slice
              dade_tensor * base = e.t(DADE_TYPE_F16, { 16, 8 }, "kc");
              // The view takes 8 of the 16 columns, starting 16 bytes in, which is column 8 at 2
              // bytes each. It keeps the base row stride of 16 x 2 = 32 bytes, so the expected
              // strides are 2, 32 and 8 x 32 = 256.
              dade_tensor * a    = dade_view_2d(e.ctx, base, 8, 8, base->nb[1], 16);
              dade_tensor * b    = e.t(DADE_TYPE_F32, { 8, 2 });
              dade_tensor * c    = e.t(DADE_TYPE_I64, { 2 });
              // A view of a view is flattened: the view source is base, not a, and the offset is
              // still 16. The source list keeps a itself, and the name gains its suffix twice.
              return std::make_pair(dade_set_rows(e.ctx, a, b, c),
                  Expect{ DADE_TYPE_F16, { 8, 8 }, { 2, 32, 256, 256 }, DADE_OP_SET_ROWS, {}, { b, c, a },
                          "kc (view) (view)", base, 16 });
          } },
        { "diag_5x1x2", [](Env & e) {
              // Dimension 1 must be 1 and grows to the length of dimension 0, so 5 x 1 becomes 5 x
              // 5. The higher dimensions pass through.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 5, 1, 2 });
              return std::make_pair(dade_diag(e.ctx, a),
                                    Expect{ DADE_TYPE_F32, { 5, 5, 2, 1 }, {}, DADE_OP_DIAG, {}, { a }, "" });
          } },
        { "diag_4d_f16", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F16, { 3, 1, 2, 2 });
              return std::make_pair(dade_diag(e.ctx, a),
                                    Expect{ DADE_TYPE_F16, { 3, 3, 2, 2 }, {}, DADE_OP_DIAG, {}, { a }, "" });
          } },
        { "clamp_new", [](Env & e) {
              // Minimum and maximum are stored in that order as float bits. No view source is
              // expected; ClampResultIsNotAView checks the storage as well.
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
              return std::make_pair(dade_clamp(e.ctx, a, -1.5f, 2.0f),
                  Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_CLAMP, { fbits(-1.5f), fbits(2.0f) }, { a }, "" });
          } },
        { "clamp_inplace_view", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 }, "x");
              return std::make_pair(dade_clamp_inplace(e.ctx, a, -1.5f, 2.0f),
                  Expect{ DADE_TYPE_F32, { 8, 2 }, {}, DADE_OP_CLAMP, { fbits(-1.5f), fbits(2.0f) }, { a }, "x (view)", a });
          } },
    };
}

// The soft-max record holds scale and bias as float bits. A bias of 0.0f is written as 0 below,
// since its bit pattern is all zeros. The source slots are input, mask and sinks, in that order.
std::vector<Row> soft_max_rows() {
    return {
        { "soft_max_plain", [](Env & e) {
              // The short form records a scale of 1 and a bias of 0. The explicit nullptr states
              // that the mask slot stays empty.
              dade_tensor * a = e.t(DADE_TYPE_F32, { kNkv, 7 });
              return std::make_pair(dade_soft_max(e.ctx, a),
                  Expect{ DADE_TYPE_F32, { kNkv, 7 }, {}, DADE_OP_SOFT_MAX, { fbits(1.0f), 0 }, { a, nullptr }, "" });
          } },
        { "soft_max_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { kNkv, 7 }, "kq");
              return std::make_pair(dade_soft_max_inplace(e.ctx, a),
                  Expect{ DADE_TYPE_F32, { kNkv, 7 }, {}, DADE_OP_SOFT_MAX, { fbits(1.0f), 0 }, { a }, "kq (view)", a });
          } },
        { "soft_max_ext_no_mask_no_bias", [](Env & e) {
              // A null mask is fine as long as the bias is zero; the two bias_without_mask death
              // rows cover the other case.
              dade_tensor * a = e.t(DADE_TYPE_F32, { kNkv, 7, 8 });
              return std::make_pair(dade_soft_max_ext(e.ctx, a, nullptr, 0.125f, 0.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7, 8 }, {}, DADE_OP_SOFT_MAX, { fbits(0.125f), 0 }, { a }, "" });
          } },
        { "soft_max_ext_taller_mask_with_bias", [](Env & e) {
              dade_tensor * a    = e.t(DADE_TYPE_F32, { kNkv, 7, 8 });
              // The mask may have more rows than the input, here 32 against 7, because only
              // mask->ne[1] >= a->ne[1] is required. Its F16 type does not affect the F32 result.
              dade_tensor * mask = e.t(DADE_TYPE_F16, { kNkv, 32 });
              return std::make_pair(dade_soft_max_ext(e.ctx, a, mask, 0.125f, 8.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7, 8 }, {}, DADE_OP_SOFT_MAX, { fbits(0.125f), fbits(8.0f) },
                          { a, mask }, "" });
          } },
        { "soft_max_ext_broadcast_mask", [](Env & e) {
              dade_tensor * a    = e.t(DADE_TYPE_F32, { kNkv, 7, 8, 2 });
              // The mask repeats over the outer dimensions when they divide evenly: 8 % 4 = 0 in
              // dimension 2 and 2 % 1 = 0 in dimension 3.
              dade_tensor * mask = e.t(DADE_TYPE_F32, { kNkv, 7, 4, 1 });
              return std::make_pair(dade_soft_max_ext(e.ctx, a, mask, 1.0f, 0.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7, 8, 2 }, {}, DADE_OP_SOFT_MAX, { fbits(1.0f), 0 }, { a, mask }, "" });
          } },
        { "soft_max_ext_inplace", [](Env & e) {
              dade_tensor * a    = e.t(DADE_TYPE_F32, { kNkv, 7, 8 }, "kq");
              // Only a is aliased by the in-place form; the mask remains an ordinary second
              // source.
              dade_tensor * mask = e.t(DADE_TYPE_F32, { kNkv, 7 });
              return std::make_pair(dade_soft_max_ext_inplace(e.ctx, a, mask, 0.5f, 0.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7, 8 }, {}, DADE_OP_SOFT_MAX, { fbits(0.5f), 0 }, { a, mask },
                          "kq (view)", a });
          } },
        { "soft_max_add_sinks", [](Env & e) {
              dade_tensor * a     = e.t(DADE_TYPE_F32, { kNkv, 7, 8 });
              dade_tensor * mask  = e.t(DADE_TYPE_F16, { kNkv, 7 });
              dade_tensor * sinks = e.t(DADE_TYPE_F32, { 8 });
              dade_tensor * r     = dade_soft_max_ext(e.ctx, a, mask, 0.125f, 0.0f);
              // Sinks are attached after construction by changing r, which fills its third source
              // slot. Their length must equal a->ne[2], here 8.
              dade_soft_max_add_sinks(r, sinks);
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { kNkv, 7, 8 }, {}, DADE_OP_SOFT_MAX,
                                               { fbits(0.125f), 0 }, { a, mask, sinks }, "" });
          } },
        { "soft_max_add_sinks_null_clears", [](Env & e) {
              dade_tensor * a     = e.t(DADE_TYPE_F32, { kNkv, 7, 8 });
              dade_tensor * r     = dade_soft_max(e.ctx, a);
              dade_soft_max_add_sinks(r, e.t(DADE_TYPE_F32, { 8 }));
              // Passing null empties the slot again, so the record must match one that never had
              // sinks.
              dade_soft_max_add_sinks(r, nullptr);
              return std::make_pair(r, Expect{ DADE_TYPE_F32, { kNkv, 7, 8 }, {}, DADE_OP_SOFT_MAX,
                                               { fbits(1.0f), 0 }, { a }, "" });
          } },
        { "soft_max_ext_back", [](Env & e) {
              // The backward record uses its own op code but the same parameter layout, scale and
              // then bias. Both tensors are sources.
              dade_tensor * a = e.t(DADE_TYPE_F32, { kNkv, 7 });
              dade_tensor * b = e.t(DADE_TYPE_F32, { kNkv, 7 });
              return std::make_pair(dade_soft_max_ext_back(e.ctx, a, b, 0.125f, 8.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7 }, {}, DADE_OP_SOFT_MAX_BACK, { fbits(0.125f), fbits(8.0f) },
                          { a, b }, "" });
          } },
        { "soft_max_ext_back_inplace", [](Env & e) {
              dade_tensor * a = e.t(DADE_TYPE_F32, { kNkv, 7 }, "g");
              dade_tensor * b = e.t(DADE_TYPE_F32, { kNkv, 7 });
              // The view is taken of a, the first operand, so the name derives from g and b is
              // left as a plain source.
              return std::make_pair(dade_soft_max_ext_back_inplace(e.ctx, a, b, 0.125f, 8.0f),
                  Expect{ DADE_TYPE_F32, { kNkv, 7 }, {}, DADE_OP_SOFT_MAX_BACK, { fbits(0.125f), fbits(8.0f) },
                          { a, b }, "g (view)", a });
          } },
    };
}

// The table macro takes a single row function, so the two lists are joined here. Gather rows keep
// their place at the front.
std::vector<Row> rows_rows() {
    std::vector<Row> rows = gather_rows();
    // Binding to the returned vector keeps it alive for the loop, and push_back copies each row
    // out of it before it goes away.
    for (auto & r : soft_max_rows()) rows.push_back(r);
    return rows;
}

// Misuse that must abort. The helper lambdas keep the rows short, and the rows capture them by
// value because they run after this function has returned; references would dangle.
std::vector<DeathRow> rows_death_rows() {
    auto f32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_F32, ne); };
    auto i32 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_I32, ne); };
    auto i64 = [](Env & e, std::vector<int64_t> ne) { return e.t(DADE_TYPE_I64, ne); };
    // Builds a tensor with the requested shape but swapped strides: transposed(e, 16, 10) starts
    // as { 10, 16 } and ends as { 16, 10 }. Shape checks then pass, and only a contiguity check
    // can fail.
    auto transposed = [](Env & e, int64_t ne0, int64_t ne1) {
        return dade_transpose(e.ctx, e.t(DADE_TYPE_F32, { ne1, ne0 }));
    };
    // Drops the returned tensor, since these rows care only about the abort.
    auto set_rows = [=](Env & e, dade_tensor * a, dade_tensor * b, dade_tensor * c) { dade_set_rows(e.ctx, a, b, c); };
    return {
        { "get_rows_i64_ids", [=](Env & e) { dade_get_rows(e.ctx, f32(e, { 64, 10 }), i64(e, { 5 })); }, kFile,
          "b->type == DADE_TYPE_I32" },
        { "get_rows_tables_mismatch", [=](Env & e) { dade_get_rows(e.ctx, f32(e, { 64, 10, 3 }), i32(e, { 5, 2 })); },
          kFile, "a->ne[2] == b->ne[1]" },
        { "get_rows_batch_mismatch", [=](Env & e) {
              // The first batch dimension agrees, 3 with 3, so the failure comes from the second:
              // 2 against 1.
              dade_get_rows(e.ctx, f32(e, { 64, 10, 3, 2 }), i32(e, { 5, 3, 1 }));
          }, kFile, "a->ne[3] == b->ne[2]" },
        { "get_rows_ids_4d", [=](Env & e) {
              // Three index dimensions are the limit, because the table has only two batch
              // dimensions to pair them with. The first two pairs match here.
              dade_get_rows(e.ctx, f32(e, { 64, 10, 3, 2 }), i32(e, { 5, 3, 2, 2 }));
          }, kFile, "b->ne[3] == 1" },
        { "get_rows_back_i64_ids", [=](Env & e) {
              // Three requirements share one condition text, so this row and the next expect the
              // same string. Here only the index type is wrong.
              dade_get_rows_back(e.ctx, f32(e, { 8, 5 }), i64(e, { 5 }), f32(e, { 8, 100 }));
          }, kFile, "dade_is_matrix(a) && dade_is_vector(b) && b->type == DADE_TYPE_I32" },
        { "get_rows_back_3d_a", [=](Env & e) {
              // Here the indices are valid and a has a third dimension of 2, which makes it no
              // matrix.
              dade_get_rows_back(e.ctx, f32(e, { 8, 5, 2 }), i32(e, { 5 }), f32(e, { 8, 100 }));
          }, kFile, "dade_is_matrix(a) && dade_is_vector(b) && b->type == DADE_TYPE_I32" },
        { "get_rows_back_row_length", [=](Env & e) {
              // c has to offer rows as long as those of a: 8 is not 9.
              dade_get_rows_back(e.ctx, f32(e, { 8, 5 }), i32(e, { 5 }), f32(e, { 9, 100 }));
          }, kFile, "dade_is_matrix(c) && (a->ne[0] == c->ne[0])" },
        { "set_rows_row_length", [=](Env & e) { set_rows(e, f32(e, { 16, 10 }), f32(e, { 8, 2 }), i64(e, { 2 })); },
          kFile, "a->ne[0] == b->ne[0]" },
        { "set_rows_dim2", [=](Env & e) {
              // Destination and rows need equal batch counts, 2 against 3 here. Only the indices
              // may be broadcast.
              set_rows(e, f32(e, { 16, 10, 2 }), f32(e, { 16, 2, 3 }), i64(e, { 2, 3 }));
          }, kFile, "a->ne[2] == b->ne[2]" },
        { "set_rows_dim3", [=](Env & e) {
              set_rows(e, f32(e, { 16, 10, 2, 2 }), f32(e, { 16, 2, 2, 1 }), i64(e, { 2, 2 }));
          }, kFile, "a->ne[3] == b->ne[3]" },
        { "set_rows_count", [=](Env & e) { set_rows(e, f32(e, { 16, 10 }), f32(e, { 16, 2 }), i64(e, { 3 })); },
          kFile, "b->ne[1] == c->ne[0]" },
        { "set_rows_index_dim1", [=](Env & e) {
              // Rows and destination agree on 3 batches, but 3 % 2 = 1, so two index lists cannot
              // be shared out evenly.
              set_rows(e, f32(e, { 16, 10, 3 }), f32(e, { 16, 2, 3 }), i64(e, { 2, 2 }));
          }, kFile, "b->ne[2] % c->ne[1] == 0" },
        { "set_rows_index_dim2", [=](Env & e) {
              // Dimension 2 divides evenly, 2 % 2 = 0, which lets the check reach dimension 3,
              // where 3 % 2 = 1.
              set_rows(e, f32(e, { 16, 10, 2, 3 }), f32(e, { 16, 2, 2, 3 }), i64(e, { 2, 2, 2 }));
          }, kFile, "b->ne[3] % c->ne[2] == 0" },
        { "set_rows_index_4d", [=](Env & e) {
              // Index dimensions 1 and 2 divide evenly; the fourth has nothing to pair with and
              // must be 1.
              set_rows(e, f32(e, { 16, 10, 2, 2 }), f32(e, { 16, 2, 2, 2 }), i64(e, { 2, 2, 2, 2 }));
          }, kFile, "c->ne[3] == 1" },
        { "set_rows_q8_0_rows", [=](Env & e) {
              set_rows(e, f32(e, { 32, 10 }), e.t(DADE_TYPE_Q8_0, { 32, 2 }), i64(e, { 2 }));
          }, kFile, "b->type == DADE_TYPE_F32 || b->type == DADE_TYPE_F16 || b->type == DADE_TYPE_BF16" },
        { "set_rows_i16_indices", [=](Env & e) {
              set_rows(e, f32(e, { 16, 10 }), f32(e, { 16, 2 }), e.t(DADE_TYPE_I16, { 2 }));
          }, kFile, "c->type == DADE_TYPE_I64 || c->type == DADE_TYPE_I32" },
        { "set_rows_transposed_destination", [=](Env & e) {
              // Elements within a row must be adjacent in the destination. A free row stride is
              // allowed, as set_rows_into_strided_view shows, but transposing spreads the row
              // itself.
              set_rows(e, transposed(e, 16, 10), f32(e, { 16, 2 }), i64(e, { 2 }));
          }, kFile, "dade_is_contiguous_rows(a)" },
        { "set_rows_transposed_rows", [=](Env & e) {
              // The incoming rows are held to the same rule as the destination.
              set_rows(e, f32(e, { 16, 10 }), transposed(e, 16, 2), i64(e, { 2 }));
          }, kFile, "dade_is_contiguous_rows(b)" },
        { "diag_of_matrix", [=](Env & e) { dade_diag(e.ctx, f32(e, { 5, 2 })); }, kFile, "a->ne[1] == 1" },
        { "soft_max_transposed", [=](Env & e) { dade_soft_max(e.ctx, transposed(e, kNkv, 7)); }, kFile,
          "dade_is_contiguous(a)" },
        { "soft_max_ext_i32_mask", [=](Env & e) {
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7, 8 }), i32(e, { kNkv, 7 }), 1.0f, 0.0f);
          }, kFile, "mask->type == DADE_TYPE_F16 || mask->type == DADE_TYPE_F32" },
        { "soft_max_ext_strided_mask", [=](Env & e) {
              dade_tensor * m = f32(e, { kNkv, 14 });
              // Doubling the row stride picks every other row of m; the last one is row 12 of 14,
              // so the view stays in bounds. Its extents suit the input, leaving the gaps between
              // rows as the only fault.
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7 }), dade_view_2d(e.ctx, m, kNkv, 7, 2 * m->nb[1], 0), 1, 0);
          }, kFile, "dade_is_contiguous(mask)" },
        { "soft_max_ext_mask_row_length", [=](Env & e) {
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7 }), f32(e, { kNkv + 1, 7 }), 1.0f, 0.0f);
          }, kFile, "mask->ne[0] == a->ne[0]" },
        { "soft_max_ext_mask_too_few_rows", [=](Env & e) {
              // Extra mask rows are tolerated but missing ones are not: 5 is less than 7.
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7, 8 }), f32(e, { kNkv, 5 }), 1.0f, 0.0f);
          }, kFile, "mask->ne[1] >= a->ne[1]" },
        { "soft_max_ext_mask_heads", [=](Env & e) {
              // 8 % 3 = 2, so three masks cannot be repeated over dimension 2.
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7, 8 }), f32(e, { kNkv, 7, 3 }), 1.0f, 0.0f);
          }, kFile, "a->ne[2]%mask->ne[2] == 0" },
        { "soft_max_ext_mask_dim3", [=](Env & e) {
              // One mask covers dimension 2, but 3 % 2 = 1 in dimension 3.
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7, 8, 3 }), f32(e, { kNkv, 7, 1, 2 }), 1.0f, 0.0f);
          }, kFile, "a->ne[3]%mask->ne[3] == 0" },
        { "soft_max_ext_bias_without_mask", [=](Env & e) {
              // A positive bias makes the mask mandatory; the same call with a bias of 0.0f
              // succeeds.
              dade_soft_max_ext(e.ctx, f32(e, { kNkv, 7, 8 }), nullptr, 0.125f, 8.0f);
          }, kFile, "mask" },
        { "soft_max_ext_inplace_bias_without_mask", [=](Env & e) {
              // The in-place entry point is checked separately, with a bias below 1, so the rule
              // is not tied to a large value.
              dade_soft_max_ext_inplace(e.ctx, f32(e, { kNkv, 7, 8 }), nullptr, 0.125f, 0.5f);
          }, kFile, "mask" },
        { "add_sinks_not_soft_max", [=](Env & e) {
              // The op code is tested, not the shape: the sinks would fit the scaled tensor.
              dade_soft_max_add_sinks(dade_scale(e.ctx, f32(e, { kNkv, 7, 8 }), 1.0f), f32(e, { 8 }));
          }, kFile, "a->op == DADE_OP_SOFT_MAX" },
        { "add_sinks_null_not_soft_max", [=](Env & e) {
              // detaching sinks must not drop a source of another operator
              dade_tensor * a = e.t(DADE_TYPE_F32, { 16, 10 }, "kv");
              dade_tensor * b = e.t(DADE_TYPE_F32, { 16, 2 });
              dade_tensor * c = e.t(DADE_TYPE_I64, { 2 });
              // For set_rows the third source is the destination tensor a, so clearing the slot
              // would lose it. The op check must therefore also run when sinks is null.
              dade_soft_max_add_sinks(dade_set_rows(e.ctx, a, b, c), nullptr);
          }, kFile, "a->op == DADE_OP_SOFT_MAX" },
        { "add_sinks_twice", [=](Env & e) {
              dade_tensor * r = dade_soft_max(e.ctx, f32(e, { kNkv, 7, 8 }));
              dade_soft_max_add_sinks(r, f32(e, { 8 }));
              // The slot is already taken. Replacing sinks requires detaching the old ones with
              // nullptr first.
              dade_soft_max_add_sinks(r, f32(e, { 8 }));
          }, kFile, "a->src[2] == NULL" },
        { "add_sinks_per_head", [=](Env & e) {
              // 7 is the extent of dimension 1; the length is compared with dimension 2, which is
              // 8.
              dade_soft_max_add_sinks(dade_soft_max(e.ctx, f32(e, { kNkv, 7, 8 })), f32(e, { 7 }));
          }, kFile, "a->src[0]->ne[2] == sinks->ne[0]" },
        { "add_sinks_f16", [=](Env & e) {
              // The length is right, so only the type fails. Masks may be F16, sinks may not.
              dade_soft_max_add_sinks(dade_soft_max(e.ctx, f32(e, { kNkv, 7, 8 })), e.t(DADE_TYPE_F16, { 8 }));
          }, kFile, "sinks->type == DADE_TYPE_F32" },
    };
}

} // namespace

// Registers both tables under one suite name; a new case needs only a new row in one of the
// functions above.
OPS_BASIC_TABLE_TESTS(RowsOps, rows_rows, rows_death_rows);

// Compares data pointers directly, to show that clamp gets its own storage while the in-place form
// shares that of its operand. No graph is computed.
TEST(RowsOps, ClampResultIsNotAView) {
    Env e;
    dade_tensor * a = e.t(DADE_TYPE_F32, { 8, 2 });
    dade_tensor * r = dade_clamp(e.ctx, a, 0.0f, 1.0f);
    // Checked first because a null pointer would also differ from a->data and let the next line
    // pass for the wrong reason.
    ASSERT_NE(r->data, nullptr);
    EXPECT_NE(r->data, a->data);
    EXPECT_EQ(dade_clamp_inplace(e.ctx, a, 0.0f, 1.0f)->data, a->data);
}

}  // namespace test_ops_basic_rows
