// Constructors of the element-wise functions of one tensor and of the gated
// linear units.

#include "dade-impl.h"

#include <math.h>

// ---------------------------------------------------------------------------
// Operators of their own: SQR, SQRT, LOG, SIN, COS
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_simple_unary_impl(struct dade_context * ctx, struct dade_tensor * a, enum dade_op op,
                                                   bool inplace) {
    // With inplace set the result is a view of a, so evaluation writes over a's own values;
    // otherwise dade_dup_tensor gives the result a place of its own and a stays readable by other
    // nodes.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // Nothing is computed here: the node records its operator and its source, and the values
    // appear when a graph holding it is evaluated. These operators are told apart by op itself, so
    // no parameter slot is filled.
    result->op     = op;
    result->src[0] = a;

    return result;
}

// The mean squared error loss in dade_opt_build squares its differences with this form, which
// leaves the error tensor intact.
struct dade_tensor * dade_sqr(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SQR, false);
}

// Use the in-place form just where no later node needs the old values of a.
struct dade_tensor * dade_sqr_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SQR, true);
}

struct dade_tensor * dade_sqrt(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SQRT, false);
}

struct dade_tensor * dade_sqrt_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SQRT, true);
}

struct dade_tensor * dade_log(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_LOG, false);
}

struct dade_tensor * dade_log_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_LOG, true);
}

struct dade_tensor * dade_sin(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SIN, false);
}

struct dade_tensor * dade_sin_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_SIN, true);
}

struct dade_tensor * dade_cos(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_COS, false);
}

struct dade_tensor * dade_cos_inplace(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_simple_unary_impl(ctx, a, DADE_OP_COS, true);
}

// ---------------------------------------------------------------------------
// The UNARY family
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_unary_impl(struct dade_context * ctx, struct dade_tensor * a, enum dade_unary_op op,
                                            bool inplace) {
    // one entry point per backend reads whole rows
    DADE_ASSERT(dade_is_contiguous_rows(a));

    // The row check comes before this line, so a rejected tensor leaves no half-made node behind
    // in ctx.
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    // The whole family shares DADE_OP_UNARY, so slot 0 is what tells one function from another.
    // dade_xielu fills the same slot by hand and must keep to this layout.
    dade_set_op_params_i32(result, 0, (int32_t) op);

    result->op     = DADE_OP_UNARY;
    result->src[0] = a;

    return result;
}

// Lets a caller choose the function by value at run time: passing DADE_UNARY_OP_RELU builds the
// same node as dade_relu.
struct dade_tensor * dade_unary(struct dade_context * ctx, struct dade_tensor * a, enum dade_unary_op op) {
    return dade_unary_impl(ctx, a, op, false);
}

struct dade_tensor * dade_unary_inplace(struct dade_context * ctx, struct dade_tensor * a, enum dade_unary_op op) {
    return dade_unary_impl(ctx, a, op, true);
}

// Pastes name into two function definitions: DADE_UNARY_PAIR(relu, DADE_UNARY_OP_RELU) yields
// dade_relu and dade_relu_inplace. Since the expansion is complete definitions, the uses below
// take no semicolon. A search for the full function names will not find them in this text.
#define DADE_UNARY_PAIR(name, member)                                                              \
    struct dade_tensor * dade_##name(struct dade_context * ctx, struct dade_tensor * a) {          \
        return dade_unary_impl(ctx, a, member, false);                                             \
    }                                                                                              \
    struct dade_tensor * dade_##name##_inplace(struct dade_context * ctx, struct dade_tensor * a) { \
        return dade_unary_impl(ctx, a, member, true);                                              \
    }

// A new member of the family without extra parameters needs one line here and its enum value.
DADE_UNARY_PAIR(abs,        DADE_UNARY_OP_ABS)
DADE_UNARY_PAIR(sgn,        DADE_UNARY_OP_SGN)
DADE_UNARY_PAIR(neg,        DADE_UNARY_OP_NEG)
DADE_UNARY_PAIR(step,       DADE_UNARY_OP_STEP)
DADE_UNARY_PAIR(tanh,       DADE_UNARY_OP_TANH)
DADE_UNARY_PAIR(elu,        DADE_UNARY_OP_ELU)
DADE_UNARY_PAIR(relu,       DADE_UNARY_OP_RELU)
DADE_UNARY_PAIR(sigmoid,    DADE_UNARY_OP_SIGMOID)
DADE_UNARY_PAIR(gelu,       DADE_UNARY_OP_GELU)
DADE_UNARY_PAIR(gelu_quick, DADE_UNARY_OP_GELU_QUICK)
DADE_UNARY_PAIR(silu,       DADE_UNARY_OP_SILU)
DADE_UNARY_PAIR(exp,        DADE_UNARY_OP_EXP)
DADE_UNARY_PAIR(expm1,      DADE_UNARY_OP_EXPM1)
DADE_UNARY_PAIR(softplus,   DADE_UNARY_OP_SOFTPLUS)
DADE_UNARY_PAIR(gelu_erf,   DADE_UNARY_OP_GELU_ERF)
DADE_UNARY_PAIR(floor,      DADE_UNARY_OP_FLOOR)
DADE_UNARY_PAIR(ceil,       DADE_UNARY_OP_CEIL)
DADE_UNARY_PAIR(round,      DADE_UNARY_OP_ROUND)
DADE_UNARY_PAIR(trunc,      DADE_UNARY_OP_TRUNC)

#undef DADE_UNARY_PAIR

struct dade_tensor * dade_hardswish(struct dade_context * ctx, struct dade_tensor * a) {
    // Written without the macro, because DADE_UNARY_PAIR would define an in-place form as well;
    // this function and dade_hardsigmoid have none.
    return dade_unary_impl(ctx, a, DADE_UNARY_OP_HARDSWISH, false);
}

struct dade_tensor * dade_hardsigmoid(struct dade_context * ctx, struct dade_tensor * a) {
    return dade_unary_impl(ctx, a, DADE_UNARY_OP_HARDSIGMOID, false);
}

// log(1 + e^x) in single precision; large values pass unchanged so that the
// exponential cannot overflow.
static float dade_softplus_f32(float x) {
    // Nothing is lost above 20: e^20 is about 4.9e8, and with the 24 significant bits of single
    // precision adding 1 no longer changes it, so the logarithm would give x back anyway. At x = 0
    // the result is log 2, about 0.693.
    return (x > 20.0f) ? x : logf(expf(x) + 1.0f);
}

// Builds its UNARY node directly, because four floats must follow the member in slot 0 and
// dade_unary_impl stores the member alone.
struct dade_tensor * dade_xielu(struct dade_context * ctx, struct dade_tensor * a, float alpha_n, float alpha_p,
                                float beta, float eps) {
    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    dade_set_op_params_i32(result, 0, (int32_t) DADE_UNARY_OP_XIELU);
    // The softplus terms are worked out once at build time, so evaluation reads finished
    // constants. They are not negative, which keeps slot 1 at or above beta: alpha_n = 0 with beta
    // = 2 stores about 2.693.
    dade_set_op_params_f32(result, 1, beta + dade_softplus_f32(alpha_n));
    dade_set_op_params_f32(result, 2, dade_softplus_f32(alpha_p));
    dade_set_op_params_f32(result, 3, beta);
    dade_set_op_params_f32(result, 4, eps);

    result->op     = DADE_OP_UNARY;
    result->src[0] = a;

    return result;
}

// An operator of its own and not a UNARY member, so slot 0 holds the slope as a float here. Code
// that reads slot 0 must look at op first.
struct dade_tensor * dade_leaky_relu(struct dade_context * ctx, struct dade_tensor * a, float negative_slope,
                                     bool inplace) {
    struct dade_tensor * result = inplace ? dade_view_tensor(ctx, a) : dade_dup_tensor(ctx, a);

    dade_set_op_params_f32(result, 0, negative_slope);

    result->op     = DADE_OP_LEAKY_RELU;
    result->src[0] = a;

    return result;
}

// The result is modelled on a alone. The two operands are not interchangeable: a goes to source 0
// and b to source 1.
struct dade_tensor * dade_silu_back(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b) {
    struct dade_tensor * result = dade_dup_tensor(ctx, a);

    result->op     = DADE_OP_SILU_BACK;
    result->src[0] = a;
    result->src[1] = b;

    return result;
}

// ---------------------------------------------------------------------------
// Gated linear units
// ---------------------------------------------------------------------------

static struct dade_tensor * dade_glu_impl(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                          enum dade_glu_op op, bool swapped) {
    DADE_ASSERT(dade_is_contiguous_1(a));

    // With b the two operands come as separate tensors and must match in shape and type; without
    // it a carries both, side by side in its rows.
    if (b) {
        DADE_ASSERT(dade_is_contiguous_1(b));
        DADE_ASSERT(dade_are_same_shape(a, b));
        DADE_ASSERT(a->type == b->type);
    }

    // Starts from the full shape of a, which is right for two operands. With a single one the
    // first extent is halved: 8 gives 4, and 9 gives 4 as well.
    int64_t ne[DADE_MAX_DIMS] = { a->ne[0], a->ne[1], a->ne[2], a->ne[3] };
    if (!b) {
        // each row holds both halves; an odd last value stays unused
        ne[0] = a->ne[0] / 2;
    }
    // A new tensor in either case; the gated units have no in-place form.
    struct dade_tensor * result = dade_new_tensor_impl(ctx, a->type, DADE_MAX_DIMS, ne, NULL, NULL, 0);

    // Slots 0 and 1 belong to this function. Callers that need more parameters add them afterwards
    // from slot 2 on, as dade_swiglu_oai does.
    dade_set_op_params_i32(result, 0, (int32_t) op);
    dade_set_op_params_i32(result, 1, swapped ? 1 : 0);

    result->op     = DADE_OP_GLU;
    result->src[0] = a;
    // A null second source is stored on purpose: it marks the node whose halves both lie in a.
    result->src[1] = b;

    return result;
}

struct dade_tensor * dade_glu(struct dade_context * ctx, struct dade_tensor * a, enum dade_glu_op op, bool swapped) {
    return dade_glu_impl(ctx, a, NULL, op, swapped);
}

// Takes no swapped flag, since a caller with two tensors can exchange a and b instead.
struct dade_tensor * dade_glu_split(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                    enum dade_glu_op op) {
    return dade_glu_impl(ctx, a, b, op, false);
}

// Defines three functions per member: swiglu gives dade_swiglu and dade_swiglu_swapped, which
// split the rows of a, and dade_swiglu_split, which takes the operands separately.
#define DADE_GLU_MEMBER(name, member)                                                                   \
    struct dade_tensor * dade_##name(struct dade_context * ctx, struct dade_tensor * a) {               \
        return dade_glu_impl(ctx, a, NULL, member, false);                                              \
    }                                                                                                   \
    struct dade_tensor * dade_##name##_swapped(struct dade_context * ctx, struct dade_tensor * a) {     \
        return dade_glu_impl(ctx, a, NULL, member, true);                                               \
    }                                                                                                   \
    struct dade_tensor * dade_##name##_split(struct dade_context * ctx, struct dade_tensor * a,         \
                                             struct dade_tensor * b) {                                  \
        return dade_glu_impl(ctx, a, b, member, false);                                                 \
    }

DADE_GLU_MEMBER(reglu,       DADE_GLU_OP_REGLU)
DADE_GLU_MEMBER(geglu,       DADE_GLU_OP_GEGLU)
DADE_GLU_MEMBER(swiglu,      DADE_GLU_OP_SWIGLU)
DADE_GLU_MEMBER(geglu_erf,   DADE_GLU_OP_GEGLU_ERF)
DADE_GLU_MEMBER(geglu_quick, DADE_GLU_OP_GEGLU_QUICK)

#undef DADE_GLU_MEMBER

struct dade_tensor * dade_swiglu_oai(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                     float alpha, float limit) {
    // b may be null, in which case the rows of a are halved. The shared function makes the shape
    // checks and fills slots 0 and 1, so the two floats are added to a finished node.
    struct dade_tensor * result = dade_glu_impl(ctx, a, b, DADE_GLU_OP_SWIGLU_OAI, false);
    dade_set_op_params_f32(result, 2, alpha);
    dade_set_op_params_f32(result, 3, limit);
    return result;
}

#if DADE_HAS_GLU_SWIGLU_CLAMP
// Built only where DADE_HAS_GLU_SWIGLU_CLAMP is non-zero. The limit goes to slot 3, the slot
// dade_swiglu_oai uses for its own limit, and slot 2 is not set here.
struct dade_tensor * dade_swiglu_clamp(struct dade_context * ctx, struct dade_tensor * a, struct dade_tensor * b,
                                       float limit) {
    struct dade_tensor * result = dade_glu_impl(ctx, a, b, DADE_GLU_OP_SWIGLU_CLAMP, false);
    dade_set_op_params_f32(result, 3, limit);
    return result;
}
#endif
