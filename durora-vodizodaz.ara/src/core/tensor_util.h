// Host-side helpers over tensor-library tensors, outside any graph: element
// access by four coordinates, iteration and comparison, in-place arithmetic
// on host data, concatenation, lists to tensors, the sinusoidal timestep
// embedding computed on the host, the raw tensor file reader and a
// debugging printer.
//
// Element access: a 32-bit float or integer of a tensor with a backend
// buffer is fetched through the backend (it may live in device memory);
// every other read and every write goes through the data pointer, which
// must then hold elements of exactly that size along dimension 0. The flat
// in-place helpers treat the data as nelements contiguous F32 values.
// Broken preconditions end the process through the tensor library's
// assertion with the condition's text.
#pragma once

#include "dade.h"

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class RNG;

namespace dv {
template <typename T> class Tensor;
}

// Single elements at (i0, i1, i2, i3), i0 varying fastest.
float dade_ext_tensor_get_f32(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
int   dade_ext_tensor_get_i32(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
// Host data only.
float dade_ext_tensor_get_f16(const dade_tensor * tensor, int64_t i0, int64_t i1, int64_t i2, int64_t i3);
void  dade_ext_tensor_set_f32(dade_tensor * tensor, float value, int64_t i0, int64_t i1, int64_t i2,
                              int64_t i3);

// Every coordinate, i0 innermost and i3 outermost (nothing when an extent is
// 0 or less), or every flat index 0 .. nelements - 1.
void dade_ext_tensor_iter(dade_tensor * tensor,
                          const std::function<void(dade_tensor *, int64_t, int64_t, int64_t, int64_t)> & fn);
void dade_ext_tensor_iter(dade_tensor * tensor, const std::function<void(dade_tensor *, int64_t)> & fn);

// Warns "[i3, i2, i1, i0] a b" for each coordinate where |a - b| > gap (NaN
// differences are not reported); a and b hold the same element count.
void dade_ext_tensor_diff(dade_tensor * a, dade_tensor * b, float gap);

// nelements normal samples of rng, sample i stored at flat index i.
void dade_ext_im_set_randn_f32(dade_tensor * tensor, std::shared_ptr<RNG> rng);

// Sum of element / nelements in flat order, in single precision; 0 when empty.
float dade_ext_tensor_mean(dade_tensor * t);
void  dade_ext_tensor_add_inplace(dade_tensor * a, dade_tensor * b);
void  dade_ext_tensor_scale_inplace(dade_tensor * t, float s);
// NaN elements stay NaN.
void  dade_ext_tensor_clamp_inplace(dade_tensor * t, float lo, float hi);
// x -> 2x - 1 and its inverse x -> (x + 1) * 0.5.
void  scale_to_minus1_1(dade_tensor * t);
void  scale_to_0_1(dade_tensor * t);

// a and b (F32, every extent but dim equal) joined along dim (0 .. 3) into a
// new four-dimensional F32 tensor of ctx, which must allocate data.
dade_tensor * dade_ext_tensor_concat(dade_context * ctx, dade_tensor * a, dade_tensor * b, int dim);

// New one-dimensional F32 / I32 tensors of ctx holding the values.
dade_tensor * vector_to_dade_tensor(dade_context * ctx, const std::vector<float> & values);
dade_tensor * vector_to_dade_tensor_i32(dade_context * ctx, const std::vector<int> & values);

// start, start + step, ... while below end; each value is the one before
// plus step in single precision.
std::vector<float> arange(float start, float end, float step);

// Tensors of the context.
int64_t dade_tensor_num(dade_context * ctx);

// "mark (type): shape(ne0, ne1, ne2, ne3)" on standard output, then unless
// shape_only the elements whose every index is among the first or last
// three of its extent (F32, F16 and I32 elements only).
void print_dade_tensor(dade_tensor * tensor, bool shape_only, const char * mark);

// N x dim values (row k for timestep k): cosines then sines of t * freq[i]
// * scale, freq[i] = max_period^(-i / half), half = dim / 2 (sines first
// unless flip_sin_to_cos); an odd dim leaves the last value of a row 0.
// dim 0 or 1 gives zeros, a negative dim no values.
std::vector<float> timestep_embedding(const std::vector<float> & timesteps, int dim, int max_period,
                                      bool flip_sin_to_cos, float scale);
// The same (flip on, scale 1) into an existing host F32 tensor of exactly
// N x dim elements ...
void set_timestep_embedding(const std::vector<float> & timesteps, dade_tensor * embedding, int dim,
                            int max_period);
// ... into a host tensor, resized to [dim, N] when its element count differs ...
void set_timestep_embedding(const std::vector<float> & timesteps, dv::Tensor<float> * embedding, int dim,
                            int max_period);
// ... or into a new [dim, N] F32 tensor of ctx (set through the backend when
// the context allocates no data).
dade_tensor * new_timestep_embedding(dade_context * ctx, const std::vector<float> & timesteps, int dim,
                                     int max_period);

// Reads one tensor file (little-endian): n_dims (0 .. 4), name length, type
// id, n_dims extents (missing ones are 1), the name (skipped) and the
// tensor's contiguous bytes. Every failure is one error-level log line and a
// null result, with no tensor added to ctx.
dade_tensor * load_tensor_from_file(dade_context * ctx, const std::string & path);
