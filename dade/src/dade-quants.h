// Reference quantisers, dequantisers and row quantisers of the quantised
// element types (dade-quants-rows.h), and the answers for the grid i-quant
// types this build does not have.
#pragma once

#include "dade-quants-rows.h"
#include "dade.h"

// True for the seven i-quant types whose codebooks this build does not have.
bool dade_quants_type_is_grid_iquant(enum dade_type type);

static_assert(DADE_QUANTS_TYPE_IQ2_XXS == (int) DADE_TYPE_IQ2_XXS && DADE_QUANTS_TYPE_IQ2_XS == (int) DADE_TYPE_IQ2_XS &&
                  DADE_QUANTS_TYPE_IQ2_S == (int) DADE_TYPE_IQ2_S && DADE_QUANTS_TYPE_IQ3_XXS == (int) DADE_TYPE_IQ3_XXS &&
                  DADE_QUANTS_TYPE_IQ3_S == (int) DADE_TYPE_IQ3_S && DADE_QUANTS_TYPE_IQ1_S == (int) DADE_TYPE_IQ1_S &&
                  DADE_QUANTS_TYPE_IQ1_M == (int) DADE_TYPE_IQ1_M,
              "the grid i-quant ids of dade-quants-rows.h are dade.h's");
