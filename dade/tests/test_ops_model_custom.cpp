// Custom operator, sleep, loss and optimiser-step constructors.

#include "test_ops_model_util.h"

namespace test_ops_model_custom {

namespace {

using namespace ops_model_test;

// Checks the tensor nodes that the custom-operator, sleep, loss and optimiser-step constructors
// build, without computing any result. One test hands run_rows a table that pairs a constructor
// call in a lambda with the node it should give: type, shape, strides, operator, parameter words,
// sources, name and view source. The other hands run_death_rows bad calls, each with the text of
// the condition it breaks, along with kFile. Input tensors are made up front and captured by
// reference, so they have to be ready, named and flagged before the rows run.
const char * const kFile = "dade/src/dade-ops-model-custom.cpp";

// Callbacks with one signature for each of the three map forms and one for custom_4d and
// custom_inplace. The bodies are empty because the tests need just an address to pass in and to
// find again in the parameter block.
void fun1(dade_tensor *, const dade_tensor *, int, int, void *) {}
void fun2(dade_tensor *, const dade_tensor *, const dade_tensor *, int, int, void *) {}
void fun3(dade_tensor *, const dade_tensor *, const dade_tensor *, const dade_tensor *, int, int, void *) {}
void fun4(dade_tensor *, int, int, void *) {}

// The 24-byte parameter block: function, n_tasks, a zero word, user data.
template <typename F>
std::vector<int32_t> custom_params(F fun, int n_tasks, void * userdata) {
    // The zero fill is what sets word 3. The writes below cover words 0-1, 2 and 4-5, so the user
    // data pointer starts at byte 16.
    std::vector<int32_t> p(6, 0);
    // Copying 8 bytes relies on 64-bit function and data pointers. memcpy moves the bits without
    // reading a pointer through an int32_t.
    memcpy(&p[0], &fun, 8);
    // The count is stored as given, so the row that passes DADE_N_TASKS_MAX expects -1 here.
    p[2] = n_tasks;
    // A null pointer leaves words 4 and 5 at zero, which is what the rows without user data
    // compare with.
    memcpy(&p[4], &userdata, 8);
    return p;
}

class CustomTest : public OpsModelTest {};

TEST_F(CustomTest, ConstructorTable) {
    // What counts is the address, which must come back in words 4 and 5; the value 7 is not read.
    static int user = 7;
    void * ud = &user;

    // The name is needed by the in-place rows, which expect the result to be called "a (view)".
    dade_tensor * a = named(t2(DADE_TYPE_F32, 5, 3), "a");
    // b and c differ from a in both type and shape, yet the map_custom2 and map_custom3 rows still
    // expect F32 [5, 3]. This pins down that the result follows a alone and that the sources need
    // not match.
    dade_tensor * b = t2(DADE_TYPE_I32, 2, 2);
    dade_tensor * c = t1(DADE_TYPE_F16, 9);
    std::vector<dade_tensor *> args;
    for (int i = 0; i < 9; ++i) {
        args.push_back(t1(DADE_TYPE_F32, i + 1));
    }
    // Nine is the largest count custom_4d takes, as its check is n_args < DADE_MAX_SRC and the
    // misuse test sees ten refused. The copy exists because the expected sources are const
    // pointers while the constructor is given args.data().
    const std::vector<const dade_tensor *> nine(args.begin(), args.end());
    // custom_inplace puts a in source 0 and shifts the arguments up by one. Eight arguments
    // therefore fill nine sources, and its limit is one lower than that of custom_4d.
    std::vector<const dade_tensor *> a_and_eight = { a };
    a_and_eight.insert(a_and_eight.end(), args.begin(), args.begin() + 8);

    // x has a name and u has none, to show that sleep appends " (sleep)" to whatever name there
    // is. For u the result is the bare suffix with its leading space.
    dade_tensor * x = named(t2(DADE_TYPE_F32, 4, 4), "x");
    dade_tensor * u = t1(DADE_TYPE_F32, 4);
    dade_tensor * logits  = t2(DADE_TYPE_F32, 32000, 8);
    dade_tensor * targets = t2(DADE_TYPE_F32, 32000, 8);
    // Serves as both logits and targets, so the F16 loss it yields can only come from the inputs
    // and not from a fixed F32.
    dade_tensor * lh      = t2(DADE_TYPE_F16, 10, 2);
    // One element, because cross_entropy_loss_back insists on a scalar as its first source. Its
    // result takes the shape of logits, [32000, 8], not that of this gradient.
    dade_tensor * grad_l  = t1(DADE_TYPE_F32, 1);

    dade_tensor * w = named(t2(DADE_TYPE_F32, 10, 4), "w");
    // Both optimiser steps check the parameter flag on their first source, so it has to be set
    // before the rows call them.
    dade_set_param(w);
    dade_tensor * g  = t2(DADE_TYPE_F32, 10, 4);
    dade_tensor * m  = t2(DADE_TYPE_F32, 10, 4);
    dade_tensor * v  = t2(DADE_TYPE_F32, 10, 4);
    dade_tensor * ap = t1(DADE_TYPE_F32, 7);
    dade_tensor * sp = t1(DADE_TYPE_F32, 2);

    // In-place results must carry the strides of their source, in bytes. A contiguous F32 [5, 3]
    // has 4, 20, 60, 60, and a [10, 4] has 4, 40, 160, 160.
    const std::vector<size_t> a_nb = { a->nb[0], a->nb[1], a->nb[2], a->nb[3] };
    const std::vector<size_t> w_nb = { w->nb[0], w->nb[1], w->nb[2], w->nb[3] };
    const std::vector<Row> rows = {
        { "map_custom1, all threads", [&] { return dade_map_custom1(ctx, a, fun1, DADE_N_TASKS_MAX, ud); },
          { DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_MAP_CUSTOM1, custom_params(fun1, -1, ud), { a } } },
        { "map_custom1, four threads, no user data", [&] { return dade_map_custom1(ctx, a, fun1, 4, NULL); },
          { DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_MAP_CUSTOM1, custom_params(fun1, 4, nullptr), { a } } },
        { "map_custom1_inplace", [&] { return dade_map_custom1_inplace(ctx, a, fun1, 1, ud); },
          { DADE_TYPE_F32, { 5, 3 }, a_nb, DADE_OP_MAP_CUSTOM1, custom_params(fun1, 1, ud), { a }, "a (view)", a } },
        { "map_custom2", [&] { return dade_map_custom2(ctx, a, b, fun2, 2, ud); },
          { DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_MAP_CUSTOM2, custom_params(fun2, 2, ud), { a, b } } },
        { "map_custom2_inplace", [&] { return dade_map_custom2_inplace(ctx, a, b, fun2, -1, ud); },
          { DADE_TYPE_F32, { 5, 3 }, a_nb, DADE_OP_MAP_CUSTOM2, custom_params(fun2, -1, ud), { a, b }, "a (view)",
            a } },
        { "map_custom3", [&] { return dade_map_custom3(ctx, a, b, c, fun3, 3, ud); },
          { DADE_TYPE_F32, { 5, 3 }, {}, DADE_OP_MAP_CUSTOM3, custom_params(fun3, 3, ud), { a, b, c } } },
        { "map_custom3_inplace", [&] { return dade_map_custom3_inplace(ctx, a, b, c, fun3, 1, ud); },
          { DADE_TYPE_F32, { 5, 3 }, a_nb, DADE_OP_MAP_CUSTOM3, custom_params(fun3, 1, ud), { a, b, c },
            "a (view)", a } },
        { "custom_4d with nine arguments",
          [&] { return dade_custom_4d(ctx, DADE_TYPE_I32, 2, 3, 4, 5, args.data(), 9, fun4, 2, ud); },
          { DADE_TYPE_I32, { 2, 3, 4, 5 }, {}, DADE_OP_CUSTOM, custom_params(fun4, 2, ud), nine } },
        { "custom_4d without arguments",
          [&] { return dade_custom_4d(ctx, DADE_TYPE_F16, 8, 1, 1, 1, NULL, 0, fun4, -1, NULL); },
          { DADE_TYPE_F16, { 8 }, {}, DADE_OP_CUSTOM, custom_params(fun4, -1, nullptr) } },
        { "custom_inplace with eight arguments after a",
          [&] { return dade_custom_inplace(ctx, a, args.data(), 8, fun4, 1, ud); },
          { DADE_TYPE_F32, { 5, 3 }, a_nb, DADE_OP_CUSTOM, custom_params(fun4, 1, ud), a_and_eight, "a (view)",
            a } },
        { "sleep renames the view", [&] { return dade_sleep(ctx, x, 1500); },
          { DADE_TYPE_F32, { 4, 4 }, {}, DADE_OP_SLEEP, { 1500 }, { x }, "x (sleep)", x } },
        { "sleep of an unnamed tensor, zero time", [&] { return dade_sleep(ctx, u, 0); },
          { DADE_TYPE_F32, { 4 }, {}, DADE_OP_SLEEP, { 0 }, { u }, " (sleep)", u } },
        { "cross_entropy_loss", [&] { return dade_cross_entropy_loss(ctx, logits, targets); },
          { DADE_TYPE_F32, { 1 }, {}, DADE_OP_CROSS_ENTROPY_LOSS, {}, { logits, targets } } },
        { "cross_entropy_loss keeps the logits' type", [&] { return dade_cross_entropy_loss(ctx, lh, lh); },
          { DADE_TYPE_F16, { 1 }, {}, DADE_OP_CROSS_ENTROPY_LOSS, {}, { lh, lh } } },
        { "cross_entropy_loss_back", [&] { return dade_cross_entropy_loss_back(ctx, grad_l, logits, targets); },
          { DADE_TYPE_F32, { 32000, 8 }, {}, DADE_OP_CROSS_ENTROPY_LOSS_BACK, {}, { grad_l, logits, targets } } },
        { "opt_step_adamw", [&] { return dade_opt_step_adamw(ctx, w, g, m, v, ap); },
          { DADE_TYPE_F32, { 10, 4 }, w_nb, DADE_OP_OPT_STEP_ADAMW, {}, { w, g, m, v, ap }, "w (view)", w } },
        { "opt_step_sgd", [&] { return dade_opt_step_sgd(ctx, w, g, sp); },
          { DADE_TYPE_F32, { 10, 4 }, w_nb, DADE_OP_OPT_STEP_SGD, {}, { w, g, sp }, "w (view)", w } },
    };
    run_rows(rows);
}

// Each call spoils one argument and keeps the others acceptable, so that the expected condition is
// the one that fires rather than an earlier check.
TEST_F(CustomTest, ConstructorMisuse) {
    dade_tensor * a = t2(DADE_TYPE_F32, 5, 3);
    std::vector<dade_tensor *> args;
    // Ten is one more than custom_4d accepts. custom_inplace is given the first nine of them, one
    // past its own limit of eight.
    for (int i = 0; i < 10; ++i) {
        args.push_back(t1(DADE_TYPE_F32, 4));
    }
    dade_tensor * l8  = t2(DADE_TYPE_F32, 32000, 8);
    dade_tensor * l4  = t2(DADE_TYPE_F32, 32000, 4);
    dade_tensor * g2  = t1(DADE_TYPE_F32, 2);

    dade_tensor * w = t2(DADE_TYPE_F32, 10, 4);
    dade_set_param(w);
    // Same type and shape as w but without the flag, so the flag is all that can make the
    // optimiser steps refuse it.
    dade_tensor * plain = t2(DADE_TYPE_F32, 10, 4);
    dade_tensor * g   = t2(DADE_TYPE_F32, 10, 4);
    // Holds 40 elements like w, with the two dimensions exchanged. A check that compared element
    // counts would let it through.
    dade_tensor * odd = t2(DADE_TYPE_F32, 4, 10);
    dade_tensor * ap  = t1(DADE_TYPE_F32, 7);
    // Wrong length with the right type, while ah has the right length and the wrong type. sp3 and
    // sph split the two checks in the same way for SGD.
    dade_tensor * ap6 = t1(DADE_TYPE_F32, 6);
    dade_tensor * ah  = t1(DADE_TYPE_F16, 7);
    dade_tensor * sp  = t1(DADE_TYPE_F32, 2);
    dade_tensor * sp3 = t1(DADE_TYPE_F32, 3);
    dade_tensor * sph = t1(DADE_TYPE_F16, 2);

    // -1 satisfies the first half and any positive count the second. Hence the rows use 0 and
    // values below -1, such as -2 and -5.
    const std::string tasks = "n_tasks == DADE_N_TASKS_MAX || n_tasks > 0";
    // The expected strings use the constructors' own parameter names, such as grad and
    // adamw_params. Renaming a parameter or rewording a check there means editing the matching
    // rows here.
    run_death_rows(kFile, {
        { "map_custom1 with 0 tasks", [&] { dade_map_custom1(ctx, a, fun1, 0, NULL); }, tasks },
        { "map_custom1 with -2 tasks", [&] { dade_map_custom1(ctx, a, fun1, -2, NULL); }, tasks },
        { "map_custom1_inplace with 0 tasks", [&] { dade_map_custom1_inplace(ctx, a, fun1, 0, NULL); }, tasks },
        { "map_custom2 with 0 tasks", [&] { dade_map_custom2(ctx, a, a, fun2, 0, NULL); }, tasks },
        { "map_custom2_inplace with -5 tasks", [&] { dade_map_custom2_inplace(ctx, a, a, fun2, -5, NULL); }, tasks },
        { "map_custom3 with 0 tasks", [&] { dade_map_custom3(ctx, a, a, a, fun3, 0, NULL); }, tasks },
        { "map_custom3_inplace with 0 tasks", [&] { dade_map_custom3_inplace(ctx, a, a, a, fun3, 0, NULL); },
          tasks },
        { "custom_4d with ten arguments",
          [&] { dade_custom_4d(ctx, DADE_TYPE_F32, 1, 1, 1, 1, args.data(), 10, fun4, 1, NULL); },
          "n_args < DADE_MAX_SRC" },
        { "custom_4d with 0 tasks, checked like the map forms",
          [&] { dade_custom_4d(ctx, DADE_TYPE_F32, 1, 1, 1, 1, args.data(), 2, fun4, 0, NULL); }, tasks },
        { "custom_4d with -3 tasks",
          [&] { dade_custom_4d(ctx, DADE_TYPE_F32, 1, 1, 1, 1, args.data(), 2, fun4, -3, NULL); }, tasks },
        { "custom_inplace with nine arguments", [&] { dade_custom_inplace(ctx, a, args.data(), 9, fun4, 1, NULL); },
          "n_args < DADE_MAX_SRC - 1" },
        { "custom_inplace with 0 tasks", [&] { dade_custom_inplace(ctx, a, args.data(), 1, fun4, 0, NULL); },
          tasks },
        { "sleep for -1 us", [&] { dade_sleep(ctx, a, -1); }, "us >= 0" },
        { "loss of different shapes", [&] { dade_cross_entropy_loss(ctx, l8, l4); }, "dade_are_same_shape(a, b)" },
        { "loss_back with a non-scalar gradient", [&] { dade_cross_entropy_loss_back(ctx, g2, l8, l8); },
          "dade_is_scalar(a)" },
        { "loss_back of different shapes", [&] { dade_cross_entropy_loss_back(ctx, t1(DADE_TYPE_F32, 1), l8, l4); },
          "dade_are_same_shape(b, c)" },
        { "adamw on a tensor that is not trainable", [&] { dade_opt_step_adamw(ctx, plain, g, g, g, ap); },
          "a->flags & DADE_TENSOR_FLAG_PARAM" },
        { "adamw gradient shape", [&] { dade_opt_step_adamw(ctx, w, odd, g, g, ap); },
          "dade_are_same_shape(a, grad)" },
        { "adamw first moment shape", [&] { dade_opt_step_adamw(ctx, w, g, odd, g, ap); },
          "dade_are_same_shape(a, m)" },
        { "adamw second moment shape", [&] { dade_opt_step_adamw(ctx, w, g, g, odd, ap); },
          "dade_are_same_shape(a, v)" },
        { "adamw F16 parameters", [&] { dade_opt_step_adamw(ctx, w, g, g, g, ah); },
          "adamw_params->type == DADE_TYPE_F32" },
        { "adamw six parameters", [&] { dade_opt_step_adamw(ctx, w, g, g, g, ap6); },
          "dade_nelements(adamw_params) == 7" },
        { "sgd on a tensor that is not trainable", [&] { dade_opt_step_sgd(ctx, plain, g, sp); },
          "a->flags & DADE_TENSOR_FLAG_PARAM" },
        { "sgd gradient shape", [&] { dade_opt_step_sgd(ctx, w, odd, sp); }, "dade_are_same_shape(a, grad)" },
        { "sgd F16 parameters", [&] { dade_opt_step_sgd(ctx, w, g, sph); }, "params->type == DADE_TYPE_F32" },
        { "sgd three parameters", [&] { dade_opt_step_sgd(ctx, w, g, sp3); }, "dade_nelements(params) == 2" },
    });
}

} // namespace

}  // namespace test_ops_model_custom
