// The per-layer embedding (PLE) table of a "qwen4exp" model in part files,
// and the n-gram hash that picks its rows.
//
// A split model does not carry its PLE table: the first stage reads the rows
// it needs from GGUF part files holding "per_layer_token_embd.weight" (rows
// of E4M3 bytes with one f32 scale, or IQ4_NL blocks), given in row order.
// Each mounted part keeps its file open; a row is one positioned read of
// its bytes, decoded straight into the float output. The registry is
// process-wide and unlocked: mounting, clearing and gathering all run on the
// stage worker's one request thread. A model's entry goes with the model
// (its destructor clears it), so a later model at the same address starts
// without a table.
#pragma once

#include "models/qwen4exp.h"

#include <stddef.h>
#include <stdint.h>

struct rodiv_model;

// The value of an E4M3 byte before the scale; the NaN codes (0x7F, 0xFF)
// decode as zero of their sign.
float qwen4exp_e4m3_value(uint8_t b);

// Whether the model has a mounted table with at least one part.
bool qwen4exp_ple_mounted(const rodiv_model * model);
// Fills out (n x row width floats) with the decoded global rows idx[0..n)
// of the model's mounted table and records the time taken; throws a runtime
// error "PLE row is outside the mounted parts" or "PLE pread failed".
void qwen4exp_ple_gather(const rodiv_model * model, const int32_t * idx, size_t n, float * out);

// The H_p table rows of one token: cur is its id (the image token for an
// embedding row), prev its N - 1 predecessors oldest first (-1 unknown).
// An unknown or end-of-sequence predecessor, and everything older, count as
// the end-of-sequence token; the current token is never replaced.
void qwen4exp_ple_hash(const rodiv_qwen4exp_ple & p, int32_t cur, const int32_t * prev, int32_t * rows);

extern "C" {
// Mounts the n part files (in row order) as the model's table, replacing
// any earlier one; n = 0 unmounts. 0 on success; -1 with
// rodiv_qwen4exp_ple_error() set, the model left without a table.
int          rodiv_qwen4exp_set_ple_paths(const rodiv_model * model, const char * const * paths, int n);
// A qwen4exp stage that applies a PLE block but has neither the in-model
// table nor a mount.
bool         rodiv_qwen4exp_ple_unsourced(const rodiv_model * model);
// The first expert whose latent group is outside [0, G), or null.
const char * rodiv_qwen4exp_latent_group_error(const rodiv_model * model);
void         rodiv_qwen4exp_clear_ple(const rodiv_model * model);
// The last mount failure; "" when the latest mount call did not fail.
const char * rodiv_qwen4exp_ple_error(void);
// Milliseconds of the model's latest gather; 0.0 without a table.
double       rodiv_qwen4exp_ple_gather_ms(const rodiv_model * model);
}
