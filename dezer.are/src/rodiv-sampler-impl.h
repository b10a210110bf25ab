// What the sampler files share and the public header does not show: the
// common part of every device-capable sampler, the state accessors, seeds
// and canonical draws, the candidate softmax and the token ring buffer of
// the repetition samplers.
#pragma once

#include "rodiv-sampler.h"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// The leading part of the state of every device-capable sampler but the
// chain: its name, and once prepared whether the device runs its graph.
struct rodiv_sampler_backend {
    explicit rodiv_sampler_backend(const char * n) : name(n) {}

    const char * get_name() {
        if (!is_init) {
            return name.c_str();
        }
        display_name = (support ? "+" : "-") + name;
        return display_name.c_str();
    }

    // Asks the device of buft about every operation of the sampler's graph.
    bool init(rodiv_sampler * smpl, dade_backend_buffer_type_t buft);
    // Records an answer found without asking the device.
    bool init_with(bool res);

    std::string name;
    std::string display_name;
    bool        is_init = false;
    bool        support = false;
};

template <typename T> T * state(const rodiv_sampler * smpl) {
    return static_cast<T *>(smpl->ctx);
}

template <typename T> const char * backend_get_name(const rodiv_sampler * smpl) {
    return state<T>(smpl)->get_name();
}

template <typename T> bool backend_init_common(rodiv_sampler * smpl, dade_backend_buffer_type_t buft, uint32_t) {
    return state<T>(smpl)->init(smpl, buft);
}

template <typename T> void backend_free(rodiv_sampler * smpl) {
    delete state<T>(smpl);
}

inline void copy_state_nothing(const rodiv_sampler *, rodiv_sampler *) {}

// The logits row as one dimension.
dade_tensor * rodiv_sampler_logits_1d(dade_context * ctx, rodiv_sampler_data * data);

// A setting that makes no sense (a repeat penalty of 0 turns a logit into
// +inf, a NaN bias spoils the whole row) is refused where the sampler is
// built: when `ok` is false the error names the sampler, the setting, the
// value and the rule, and the constructor returns null, which a chain
// refuses to add. Returns `ok`.
bool rodiv_sampler_setting_ok(const char * sampler, const char * setting, float value, bool ok, const char * rule);
inline bool rodiv_sampler_finite_ok(const char * sampler, const char * setting, float value) {
    return rodiv_sampler_setting_ok(sampler, setting, value, std::isfinite(value), "must be finite");
}

// The seed in use for a requested one: RODIV_SEED_RANDOM draws a new one.
uint32_t rodiv_sampler_rng_seed(uint32_t seed);

// Two successive 32-bit outputs a, b as (a + b * 2^32) * 2^-64, in [0, 1).
inline double rodiv_sampler_canonical_draw(std::mt19937 & rng) {
    const double a = (double) rng();
    const double b = (double) rng();
    return (a + b * 4294967296.0) * 0x1p-64;
}

// The candidate softmax: p = e^(logit - max) / sum in single precision, in
// array order; with do_sort an unsorted array is sorted first (whole).
void rodiv_sampler_softmax_impl(rodiv_token_data_array * cur_p, bool do_sort);

// A window of the last `capacity` tokens. Its storage grows with the tokens
// that arrive, so a large window costs nothing until it fills.
template <typename T> struct ring_buffer {
    explicit ring_buffer(size_t cap = 0) : capacity(cap) {}

    void push_back(const T & v) {
        if (capacity == 0) {
            throw std::runtime_error("ring buffer: capacity is zero");
        }
        if (sz == capacity) {
            first = (first + 1) % capacity;
        } else {
            sz++;
        }
        if (pos == data.size()) {
            data.push_back(v);
        } else {
            data[pos] = v;
        }
        pos = (pos + 1) % capacity;
    }

    const T & front() const {
        if (sz == 0) {
            throw std::runtime_error("ring buffer is empty");
        }
        return data[first];
    }

    // i = 0 is the newest element.
    const T & from_newest(size_t i) const {
        if (i >= sz) {
            throw std::runtime_error("ring buffer: index out of bounds");
        }
        return data[(first + sz - i - 1) % capacity];
    }

    size_t size() const { return sz; }

    void clear() {
        sz    = 0;
        first = 0;
        pos   = 0;
    }

    size_t         capacity = 0;
    size_t         sz       = 0;
    size_t         first    = 0;
    size_t         pos      = 0;
    std::vector<T> data;
};
