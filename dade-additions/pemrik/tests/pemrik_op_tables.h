// The operator tables of the audio program's build, as the shared operator
// test expects them (its group names this header in DADE_TEST_OP_TABLES):
// 20 operators inserted, six shared ones left out.
#pragma once

// Lists the operator, unary and GLU names that one build of the library is expected to report,
// together with counts, symbols and numbers to check against. The tables depend on each other: a
// name's position in the operator list is its number, so an operator inserted in the middle shifts
// the numbers after it. Such a change has to be carried into the total, the distinct symbol count
// and the numbered entries. The unary and GLU lists stand apart from that numbering.
static const char * const kOpNames[] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM",
    "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_PACK4", "MUL_MAT_ID", "OUT_PROD",
    "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK",
    "SET_ROWS", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK",
    "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "IM2COL_FAST_1D", "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D",
    "CONV_3D", "CONV_2D_DW", "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD",
    "PAD_REFLECT_1D", "ROLL", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI", "FILL",
    "FLASH_ATTN_EXT", "SAGE_ATTN2", "SAGE_ATTN2_I8", "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART",
    "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS", "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI",
    "GATED_DELTA_NET", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW", "OPT_STEP_SGD", "GLU", "CONVROT_LINEAR", "ADD_SCALED",
    "RMS_NORM_SCALED", "MUL_MAT_ADD", "MUL_MAT_ADD_RELU", "IM2COL_ASYM", "CONV_3D_CONCAT_PAD_SPATIAL_GEMM",
    "RMS_NORM_CHANNELS", "RMS_NORM_CHANNELS_SILU", "RMS_NORM_CHANNELS_ADD_BIAS_SILU", "ROPE_INTERLEAVED_PAIRS",
    "MUL_MAT_ACC", "SNAKE_1D",
};
// Written as a literal, so a name dropped from the list by mistake does not silently lower the
// expected total as well.
static const int kOpCount = 114;
// distinct symbols: MUL_MAT, MUL_MAT_PACK4 and OUT_PROD share "X*Y", ADD and
// ADD1 "x+y", IM2COL and IM2COL_FAST_1D "im2col(x)"
static const size_t kOpSymbolCount = 110;
// Zero-based positions in kOpNames: NONE is 0, UNARY 91 and GLU 100. An insertion before UNARY
// moves both.
static const struct { const char * name; int number; } kOpNumbers[] = {
    { "UNARY", 91 }, { "GLU", 100 },
};
// None of these names occurs in kOpNames. TOP_K_MASK is a different name from TOP_K, which is
// present, so a check has to compare whole names.
static const char * const kOpsAbsent[] = { "SLEEP", "TOP_K_MASK", "LIGHTNING_INDEXER", "DSV4_HC_COMB",
                                           "DSV4_HC_PRE", "DSV4_HC_POST", "ROPE_APPLY" };
static const struct { const char * name; const char * symbol; } kOpSymbols[] = {
    { "ADD1",          "x+y" },
    { "MUL_MAT_PACK4", "X*Y" },
    { "SNAKE_1D",      "snake_1d(a, alpha)" },
};
static const char * const kUnaryNames[] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND",
    "TRUNC", "ROUND_BF16",
};
static const char * const kGluNames[] = { "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK" };
