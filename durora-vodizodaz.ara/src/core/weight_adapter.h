// The interface through which layers apply run-time LoRA inside a graph.
//
// A runner holds one adapter (or none) and hands it to every layer through
// its build context; the adapter only adds graph nodes, so the weights
// themselves never change. Adapters are owned through a shared pointer of
// the concrete type, which destroys them; the interface is never deleted
// through, so its destructor is protected and not virtual.
#pragma once

#include "dade.h"
#include "dade-backend.h"

#include <cstddef>
#include <string>

class WeightAdapter {
  public:
    struct ForwardParams {
        enum op_type_t : int32_t {
            OP_LINEAR = 0,
            OP_CONV2D = 1,
        };
        struct linear_params_t {
            bool  force_prec_f32 = false;
            float scale          = 1.0f;
        };
        struct conv2d_params_t {
            int   s0         = 1;
            int   s1         = 1;
            int   p0         = 0;
            int   p1         = 0;
            int   d0         = 1;
            int   d1         = 1;
            bool  direct     = false;
            bool  circular_x = false;
            bool  circular_y = false;
            float scale      = 1.0f;
        };
        op_type_t       op_type = OP_LINEAR;
        linear_params_t linear;
        conv2d_params_t conv2d;
    };

    // weight with every adapter's difference for name added.
    virtual dade_tensor * patch_weight(dade_context * ctx, dade_backend * backend, dade_tensor * weight,
                                       const std::string & name) = 0;
    // The layer (linear or 2-D convolution) on x with weight prefix+"weight"
    // and bias prefix+"bias", every adapter's effect included.
    virtual dade_tensor * forward_with_lora(dade_context * ctx, dade_backend * backend, dade_tensor * x,
                                            dade_tensor * w, dade_tensor * b, const std::string & prefix,
                                            ForwardParams forward_params) = 0;
    // out, a linear layer's output computed by the caller, plus every
    // adapter's effect.
    virtual dade_tensor * add_lora_to_output(dade_context * ctx, dade_backend * backend, dade_tensor * x,
                                             dade_tensor * w, dade_tensor * out, const std::string & prefix,
                                             ForwardParams forward_params) = 0;
    // Graph nodes the adapter may add to one graph.
    virtual size_t get_extra_graph_size() = 0;

  protected:
    ~WeightAdapter() = default;
};
