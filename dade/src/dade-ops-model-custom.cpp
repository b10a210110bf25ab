// Constructors of the custom operators, the sleep node, the cross-entropy loss
// and the in-place optimiser steps.

#include "dade-impl.h"

#include <string.h>

// Parameter block of every custom node: the function in bytes 0-7, the task
// count in bytes 8-11, zero in bytes 12-15 and the user pointer in bytes 16-23.
static void dade_set_custom_params(struct dade_tensor * result, const void * fun_bits, size_t fun_size,
                                   int n_tasks, void * userdata) {
    // The offsets are fixed, so code that reads the block back must use the same ones. The user
    // pointer starts at 16 rather than 12, which keeps it on an 8-byte boundary within the block.
    uint8_t params[24];
    // Clears bytes 12-15, which none of the copies below writes; without this the node would carry
    // indeterminate stack bytes there.
    memset(params, 0, sizeof(params));
    // Both assertions stop the build on a platform with other pointer sizes, where the fixed
    // offsets would no longer fit what is copied.
    static_assert(sizeof(void (*)(void)) == 8, "function pointers take two slots");
    static_assert(sizeof(void *) == 8, "pointers take two slots");
    // fun_bits is the address of a function pointer variable, so the pointer's own bits are
    // copied. This avoids a cast from function pointer to void *, which C++ supports only
    // conditionally, and lets one helper serve the different function types.
    memcpy(params, fun_bits, fun_size);
    memcpy(params + 8, &n_tasks, sizeof(int32_t));
    // Copies the pointer value, not the data behind it. That data must stay alive for as long as
    // the node's function may run.
    memcpy(params + 16, &userdata, sizeof(void *));
    dade_set_op_params(result, params, sizeof(params));
}

// ---------------------------------------------------------------------------
// Custom operators
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_map_custom1_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                  dade_custom1_op_t fun, int n_tasks, void * userdata,
                                                  bool inplace) {
    // The marker needs its own test, because a plain n_tasks > 0 would refuse the negative "all
    // threads" value.
    DADE_ASSERT(n_tasks == DADE_N_TASKS_MAX || n_tasks > 0);

    // The in-place form makes the result a view of a, so writing the result overwrites a; the
    // other form leaves a intact and gets a separate tensor.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    dade_set_custom_params(result, &fun, sizeof(fun), n_tasks, userdata);

    // The op is what tells the one-, two- and three-source forms apart; the parameter block has no
    // field for the number of sources.
    result->op     = DADE_OP_MAP_CUSTOM1;
    result->src[0] = a;

    return result;
}

// The function is only recorded here and is not called while the graph is being built.
struct dade_tensor * dade_map_custom1(struct dade_context * ctx, struct dade_tensor * a, dade_custom1_op_t fun,
                                      int n_tasks, void * userdata) {
    return dade_map_custom1_impl(ctx, a, fun, n_tasks, userdata, false);
}

struct dade_tensor * dade_map_custom1_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                              dade_custom1_op_t fun, int n_tasks, void * userdata) {
    return dade_map_custom1_impl(ctx, a, fun, n_tasks, userdata, true);
}

// The result follows a alone. Nothing here ties the type or shape of b to a, so the function and
// its caller must agree on how the two relate.
static struct dade_tensor * dade_map_custom2_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, dade_custom2_op_t fun, int n_tasks,
                                                  void * userdata, bool inplace) {
    DADE_ASSERT(n_tasks == DADE_N_TASKS_MAX || n_tasks > 0);

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    dade_set_custom_params(result, &fun, sizeof(fun), n_tasks, userdata);

    result->op     = DADE_OP_MAP_CUSTOM2;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_map_custom2(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      dade_custom2_op_t fun, int n_tasks, void * userdata) {
    return dade_map_custom2_impl(ctx, a, b, fun, n_tasks, userdata, false);
}

struct dade_tensor * dade_map_custom2_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, dade_custom2_op_t fun, int n_tasks,
                                              void * userdata) {
    return dade_map_custom2_impl(ctx, a, b, fun, n_tasks, userdata, true);
}

// The sources keep the argument order a, b, c. As in the two-source form, b and c have no
// influence on the type or shape of the result.
static struct dade_tensor * dade_map_custom3_impl(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, struct dade_tensor * c,
                                                  dade_custom3_op_t fun, int n_tasks, void * userdata,
                                                  bool inplace) {
    DADE_ASSERT(n_tasks == DADE_N_TASKS_MAX || n_tasks > 0);

    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    dade_set_custom_params(result, &fun, sizeof(fun), n_tasks, userdata);

    result->op     = DADE_OP_MAP_CUSTOM3;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;

    return result;
}

struct dade_tensor * dade_map_custom3(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                      struct dade_tensor * c, dade_custom3_op_t fun, int n_tasks, void * userdata) {
    return dade_map_custom3_impl(ctx, a, b, c, fun, n_tasks, userdata, false);
}

struct dade_tensor * dade_map_custom3_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                              struct dade_tensor * b, struct dade_tensor * c,
                                              dade_custom3_op_t fun, int n_tasks, void * userdata) {
    return dade_map_custom3_impl(ctx, a, b, c, fun, n_tasks, userdata, true);
}

// Unlike the map forms, the caller states the type and shape of the result. This also suits
// functions that generate data: with n_args 0 the copy loop does not run and args is not read.
struct dade_tensor * dade_custom_4d(struct dade_context * ctx, enum dade_type type, int64_t ne0, int64_t ne1,
                                    int64_t ne2, int64_t ne3, struct dade_tensor ** args, int n_args,
                                    dade_custom_op_t fun, int n_tasks, void * userdata) {
    // The strict comparison leaves at least one source slot unused: with a DADE_MAX_SRC of 10, at
    // most 9 arguments pass.
    DADE_ASSERT(n_args < DADE_MAX_SRC);
    // the CPU backend runs the function on n_tasks threads: a count of 0 or a
    // negative count other than "all threads" is refused as for the map forms
    DADE_ASSERT(n_tasks == DADE_N_TASKS_MAX || n_tasks > 0);

    struct dade_tensor * result = dade_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);

    dade_set_custom_params(result, &fun, sizeof(fun), n_tasks, userdata);

    result->op = DADE_OP_CUSTOM;
    // Only the tensor pointers are copied, so the args array itself may be a temporary of the
    // caller.
    for (int i = 0; i < n_args; ++i) {
        result->src[i] = args[i];
    }

    return result;
}

// Uses the same op as dade_custom_4d, but a sits in front of args. A function shared by both forms
// must allow for this shift in source positions.
struct dade_tensor * dade_custom_inplace(struct dade_context * ctx, struct dade_tensor * a,
                                         struct dade_tensor ** args, int n_args, dade_custom_op_t fun, int n_tasks,
                                         void * userdata) {
    // With a DADE_MAX_SRC of 10, n_args may be at most 8: together with a that fills 9 slots, the
    // same ceiling as in dade_custom_4d.
    DADE_ASSERT(n_args < DADE_MAX_SRC - 1); // a takes the first source
    DADE_ASSERT(n_tasks == DADE_N_TASKS_MAX || n_tasks > 0);

    struct dade_tensor * result = dade_view_tensor(ctx, a);

    dade_set_custom_params(result, &fun, sizeof(fun), n_tasks, userdata);

    result->op     = DADE_OP_CUSTOM;
    result->src[0] = a;
    for (int i = 0; i < n_args; ++i) {
        result->src[i + 1] = args[i];
    }

    return result;
}

// ---------------------------------------------------------------------------
// Sleep
// ---------------------------------------------------------------------------

#if DADE_HAS_OP_SLEEP
struct dade_tensor * dade_sleep(struct dade_context * ctx, struct dade_tensor * a, int us) {
    // Zero is accepted, so a caller can switch the delay off without changing the graph.
    DADE_ASSERT(us >= 0);

    // The view lets the node sit in the middle of a graph. Later nodes must take the result, not
    // a, as their source to be ordered after the sleep.
    struct dade_tensor * result = dade_view_tensor(ctx, a);
    dade_format_name(result, "%s (sleep)", a->name);

    dade_set_op_params_i32(result, 0, us);

    result->op     = DADE_OP_SLEEP;
    result->src[0] = a;

    return result;
}
#endif

// ---------------------------------------------------------------------------
// Losses
// ---------------------------------------------------------------------------

struct dade_tensor * dade_cross_entropy_loss(struct dade_context * ctx, struct dade_tensor * a,
                                             struct dade_tensor * b) {
    DADE_ASSERT(dade_are_same_shape(a, b));

    // One element however many rows a has, which is the scalar form that
    // dade_cross_entropy_loss_back demands of its first source.
    struct dade_tensor * result = dade_new_tensor_1d(ctx, a->type, 1);

    result->op     = DADE_OP_CROSS_ENTROPY_LOSS;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// The scalar takes source 0, so the pair of equal shape sits one slot later than in the forward
// node. The result has the type and shape of b.
struct dade_tensor * dade_cross_entropy_loss_back(struct dade_context * ctx, struct dade_tensor * a,
                                                  struct dade_tensor * b, struct dade_tensor * c) {
    DADE_ASSERT(dade_is_scalar(a));
    DADE_ASSERT(dade_are_same_shape(b, c));

    struct dade_tensor * result = dade_dup_tensor(ctx, b);

    result->op     = DADE_OP_CROSS_ENTROPY_LOSS_BACK;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = c;

    return result;
}

// ---------------------------------------------------------------------------
// Optimiser steps
// ---------------------------------------------------------------------------

struct dade_tensor * dade_opt_step_adamw(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * grad,
                                         struct dade_tensor * m, struct dade_tensor * v,
                                         struct dade_tensor * adamw_params) {
    // The result is a view of a, so the step overwrites a; the flag keeps tensors that were not
    // marked as parameters from being updated.
    DADE_ASSERT(a->flags & DADE_TENSOR_FLAG_PARAM);
    DADE_ASSERT(dade_are_same_shape(a, grad));
    // AdamW keeps two running moments per weight, so m and v must match a in shape. The caller has
    // to keep both tensors from one step to the next.
    DADE_ASSERT(dade_are_same_shape(a, m));
    DADE_ASSERT(dade_are_same_shape(a, v));
    DADE_ASSERT(adamw_params->type == DADE_TYPE_F32);
    // The settings arrive as a tensor instead of op parameters, so their values are not fixed when
    // the node is built.
    DADE_ASSERT(dade_nelements(adamw_params) == 7);

    struct dade_tensor * result = dade_view_tensor(ctx, a);

    result->op     = DADE_OP_OPT_STEP_ADAMW;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = m;
    result->src[3] = v;
    result->src[4] = adamw_params;

    return result;
}

// This step takes no moment tensors, so the settings sit at source 2, not at source 4 as in the
// AdamW step.
struct dade_tensor * dade_opt_step_sgd(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * grad,
                                       struct dade_tensor * params) {
    DADE_ASSERT(a->flags & DADE_TENSOR_FLAG_PARAM);
    DADE_ASSERT(dade_are_same_shape(a, grad));
    DADE_ASSERT(params->type == DADE_TYPE_F32);
    DADE_ASSERT(dade_nelements(params) == 2);

    struct dade_tensor * result = dade_view_tensor(ctx, a);

    result->op     = DADE_OP_OPT_STEP_SGD;
    result->src[0] = a;
    result->src[1] = grad;
    result->src[2] = params;

    return result;
}
