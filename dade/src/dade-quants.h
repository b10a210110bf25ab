// Reference quantisers, dequantisers and row quantisers of the quantised
// element types (dade-quants-rows.h), and the answers for the grid i-quant
// types this build does not have.
#pragma once

#include "dade-quants-rows.h"
#include "dade.h"

// True for the seven i-quant types whose codebooks this build does not have.
bool dade_quants_type_is_grid_iquant(enum dade_type type);
// Ends the process: `what` was asked of a grid i-quant type.
DADE_NORETURN void dade_quants_grid_unsupported(const char * what, enum dade_type type);
