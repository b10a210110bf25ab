// The arithmetic of the dist sampler's host draw: the largest logit, the
// exponentials with their in-order double total, and the normalisation.
// Each has a portable form, the readable reference, and vector forms picked
// at run time that give the same bits.
#pragma once

#include "rodiv-sampler.h"

#include <cstddef>
#include <cstdint>

// Candidates per kept running total: the selection scan starts at the first
// block whose total reaches the target.
constexpr size_t rodiv_dist_block = 64;

// The largest logit (a NaN first logit stays the answer, later NaNs are
// passed over).
float rodiv_dist_max_logit(const rodiv_token_data * d, size_t n);

// p[i] = e^(d[i].logit - max_l) for the n candidates; returns their total,
// summed in double in array order, and writes the running total at the end
// of every block of rodiv_dist_block candidates into block_sums. below_max
// says that no logit exceeds max_l (it came from rodiv_dist_max_logit),
// which spares the vector form half of its range checks.
double rodiv_dist_exp_sum(const rodiv_token_data * d, size_t n, float max_l, float * p, double * block_sums,
                          bool below_max = false);

// d[i].p = the double quotient p[i] / total rounded to single precision.
void rodiv_dist_normalise(rodiv_token_data * d, const float * p, size_t n, double total);

// The vector forms alone, for tests: the exponential (n values in place),
// the in-order double total of n values (block by block, as the draw sums
// them; block_sums, when not null, gets the running total at the end of
// every block) and the normalisation, in the form
// of the given width (8: AVX2, 16: AVX-512). Each returns false and writes
// nothing where the CPU lacks that form.
bool rodiv_dist_exp_vector(int width, float * x, size_t n);
bool rodiv_dist_total_vector(int width, const float * x, size_t n, double * total, double * block_sums = nullptr);
bool rodiv_dist_normalise_vector(int width, rodiv_token_data * d, const float * p, size_t n, double total);
