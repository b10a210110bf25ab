// The operator tables of the image worker's build, as the shared operator
// test expects them (its group names this header in DADE_TEST_OP_TABLES):
// seven operators added, TOP_K_MASK and SLEEP left out, 105 in all.
#pragma once

// Static expectation tables for the operator set, which the shared operator test compares with the
// built library. An entry's position here is its operator number, so the order matters as much as
// the spelling: UPSCALE stands at index 63 and ROPE_APPLY, the last, at 104. kOpNumbers pins some
// of these positions a second time, and the count and the symbol tables must move together with
// this list. A name inserted in the middle shifts the entries after it, so GLU would no longer be
// 100.
static const char * const kOpNames[] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS", "SUM",
    "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM",
    "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET",
    "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS", "GET_ROWS_BACK", "SET_ROWS", "DIAG",
    "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP",
    "CONV_TRANSPOSE_1D", "IM2COL", "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW",
    "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL",
    "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT",
    "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS",
    "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER",
    "DSV4_HC_COMB", "DSV4_HC_PRE", "DSV4_HC_POST", "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CUSTOM",
    "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW", "OPT_STEP_SGD", "GLU",
    "QUANTIZE_I8_CONVROT", "SAGE_ATTN", "SOL_ATTN", "ROPE_APPLY",
};
// One more than the highest number, ROPE_APPLY's 104, since numbering starts at NONE = 0.
static const int kOpCount = 105;
// distinct symbols: MUL_MAT and OUT_PROD share "X*Y", ADD and ADD1 "x+y"
static const size_t kOpSymbolCount = 103;
// the numbers the image worker's code and files of this build rely on
static const struct { const char * name; int number; } kOpNumbers[] = {
    { "ADD1", 4 },      { "MUL_MAT", 29 },        { "MUL_MAT_ID", 30 }, { "DIAG_MASK_INF", 44 },
    { "DIAG_MASK_ZERO", 45 }, { "UPSCALE", 63 }, { "FLASH_ATTN_EXT", 74 }, { "GLU", 100 },
    { "QUANTIZE_I8_CONVROT", 101 }, { "SAGE_ATTN", 102 }, { "SOL_ATTN", 103 }, { "ROPE_APPLY", 104 },
};
// Names that must not turn up in the operator list; none of them may also stand in kOpNames.
static const char * const kOpsAbsent[] = { "TOP_K_MASK", "SLEEP", "MUL_MAT_PACK4", "SAGE_ATTN2" };
// Only a selection of symbols is spelled out, looked up by name, so the order of these rows
// carries no meaning.
static const struct { const char * name; const char * symbol; } kOpSymbols[] = {
    { "ADD1",                "x+y" },
    { "DIAG_MASK_INF",       "diag_mask_inf(x)" },
    { "DIAG_MASK_ZERO",      "diag_mask_zero(x)" },
    { "QUANTIZE_I8_CONVROT", "quantize_i8_convrot(x)" },
    { "SAGE_ATTN",           "sage_attn(x,y,z)" },
    { "SOL_ATTN",            "sol_attn(x,y,z)" },
    { "ROPE_APPLY",          "rope_apply(x,pe)" },
    { "LIGHTNING_INDEXER",   "lightning_indexer(q, k, weights, mask)" },
};
// 22 names in order, a numbering separate from kOpNames, where the whole family takes the single
// entry UNARY.
static const char * const kUnaryNames[] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU",
    "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND",
    "TRUNC",
};
// Seven gated variants, likewise behind the single GLU entry of kOpNames.
static const char * const kGluNames[] = { "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK",
                                          "SWIGLU_CLAMP" };
