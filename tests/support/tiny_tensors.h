// The tensor lists the tiny-model writers build, one entry at a time: a
// seeded tensor of a type, extents, scale and offset; a row's matrix (in
// the row's type, or f32 where a row of it holds no whole block); the
// embedding, head, attention projections and SwiGLU blocks the rows share;
// and the two sets that leave out what a row's omit list names (by whole
// name or after "blk.N.", and by stem). Every writer's list goes through
// these, so one row's file and another's differ only where their layouts do.
#pragma once

#include "gguf_builder.h"

#include <string>
#include <vector>

namespace gguf_test_files {

struct TinyModel;

// The one tensor-list entry every writer builds: seeded values of the type
// and extents, times scale plus offset (a matrix of a row takes the row's
// type and weight scale, a norm or bias f32 and a scale of its own).
TensorSpec tiny_tensor(const std::string & name, dade_type type, std::vector<int64_t> ne, float scale = 1.0f,
                       float offset = 0.0f);
// A matrix of m's type (or t) at m's weight scale.
TensorSpec tiny_mat(const TinyModel & m, const std::string & name, std::vector<int64_t> ne,
                    dade_type t = DADE_TYPE_COUNT);
// m's type for a matrix of rows n wide, or f32 when a row holds no whole
// number of its blocks (as a converter leaves such a matrix); and such a
// matrix at m's weight scale.
dade_type  tiny_fit_type(const TinyModel & m, int64_t n);
TensorSpec tiny_fit_mat(const TinyModel & m, const std::string & name, std::vector<int64_t> ne);
// The token embedding, the final norm and the head (when m has one), and a
// layer's separate Q, K, V and output projections (p: "blk.N."), in the
// order every attention row writes them, through the row's own mat and vec.
template <class Model, class Mat, class Vec>
void tiny_embd_and_head(const Model & m, int64_t E, int64_t V, Mat & mat, Vec & vec) {
    mat("token_embd.weight", std::vector<int64_t>{ E, V });
    vec("output_norm.weight", E);
    if (m.with_output) {
        mat("output.weight", std::vector<int64_t>{ E, V });
    }
}
template <class Mat> void tiny_attn_proj(const std::string & p, int64_t E, int64_t Q, int64_t KV, Mat & mat) {
    mat(p + "attn_q.weight", std::vector<int64_t>{ E, Q });
    mat(p + "attn_k.weight", std::vector<int64_t>{ E, KV });
    mat(p + "attn_v.weight", std::vector<int64_t>{ E, KV });
    mat(p + "attn_output.weight", std::vector<int64_t>{ Q, E });
}
// A SwiGLU block's gate, up and down matrices of the given width (kind:
// "", "_shexp", "_chexp", ...) after layer prefix p.
template <class Mat>
void tiny_swiglu(const std::string & p, const std::string & kind, int64_t E, int64_t width, Mat & mat) {
    mat(p + "ffn_gate" + kind + ".weight", std::vector<int64_t>{ E, width });
    mat(p + "ffn_up" + kind + ".weight", std::vector<int64_t>{ E, width });
    mat(p + "ffn_down" + kind + ".weight", std::vector<int64_t>{ width, E });
}
// The tensor list of the rows that name a tensor by its stem (deepseek4,
// hy_v4_flash): mat adds ".weight", vec the given suffix; a stem that
// m.omit names (after "blk.N.", or whole) is left out.
struct TinyStemSet {
    const TinyModel &         m;
    std::vector<TensorSpec> & out;
    bool omitted(const std::string & name) const;
    void mat(const std::string & name, std::vector<int64_t> ne);
    void vec(const std::string & name, std::vector<int64_t> ne, const char * suffix = "weight", float scale = 1.0f,
             float offset = 0.0f);
};
// A row's tensors as it writes them: matrices of the row's type (or the
// given one) at its weight scale, f32 vectors of a scale and offset, each
// left out when m.omit names it (layer tensors after "blk.N.", model
// tensors whole).
struct TinyTensorSet {
    const TinyModel &       m;
    std::vector<TensorSpec> out;
    explicit TinyTensorSet(const TinyModel & model) : m(model) {}
    bool omitted(const std::string & name) const;
    void mat(const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT);
    void vec(const std::string & name, int64_t n, float scale = 1.0f, float offset = 0.0f);
    // mat and vec as callables with the same defaults, for a writer whose
    // list names them locally (the set outlives them)
    auto mat_fn() {
        return [this](const std::string & name, std::vector<int64_t> ne, dade_type t = DADE_TYPE_COUNT) {
            mat(name, std::move(ne), t);
        };
    }
    auto vec_fn() {
        return [this](const std::string & name, int64_t n, float scale = 1.0f, float offset = 0.0f) {
            vec(name, n, scale, offset);
        };
    }
};

}  // namespace gguf_test_files
