// The audio program's third compute backend: large f32 matrix products
// (MUL_MAT, OUT_PROD) handed to the system's BLAS through cblas_sgemm.
// Every other node of a graph must go to another backend; it owns no memory
// (tensors live in CPU buffers) and is reached through the backend registry,
// where it sits between Metal and the CPU.
#pragma once

#include "dade-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new backend: four conversion threads, no work buffer yet.
DADE_API dade_backend_t     dade_backend_blas_init(void);
DADE_API dade_backend_reg_t dade_backend_blas_reg(void);
DADE_API dade_guid_t        dade_backend_blas_guid(void);
DADE_API bool               dade_backend_is_blas(dade_backend_t backend);
// Threads converting non-f32 weights, and the BLAS library's own threads
// inside each product; the backend must be a BLAS backend.
DADE_API void               dade_backend_blas_set_n_threads(dade_backend_t backend_blas, int n_threads);

#ifdef __cplusplus
}
#endif
