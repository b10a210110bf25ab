// Graph memory budgets: how much device memory one graph computation of a
// runner may take on each backend, from the text the caller gives at model
// load (called `max_vram` in every message).
//
// Budgets are GiB (2^30 bytes) as 32-bit floats. A positive value is that
// many GiB; 0 is no budget (graph splitting off, byte budget 0); a negative
// value is automatic: the device's free memory at the first query, less a
// reserve of its absolute value. The text has the shared option grammar:
// "5" sets the default, "MTL0=4" one backend, "all" / "default" / "*" the
// default again; later items win. Answers are cached per backend until the
// next reset, successful parse or successful key canonicalisation.
//
// Byte counts saturate: a budget beyond what 64 bits hold is the largest
// count, never an out-of-range conversion.
#pragma once

#include "dade-backend.h"

#include <stdint.h>

#include <string>
#include <unordered_map>

namespace dv::dade_graph_cut {

struct MaxVramAssignment {
    float                                     default_gib = 0.0f;
    // keys as written after parse, canonical lower-cased device names after
    // canonicalize_backend_keys
    std::unordered_map<std::string, float>    backend_gib;
    // keyed by the backend's first lookup key, or "<none>"
    std::unordered_map<std::string, uint64_t> resolved_bytes;

    void reset(float default_gib);
    // Reads the text into the object without emptying backend_gib first; the
    // first bad part stops with false (what earlier parts set stays).
    bool parse(const std::string & text, std::string * error);
    // Rewrites the keys to the canonical device names; on an unknown key the
    // object stays as it was.
    bool canonicalize_backend_keys(std::string * error);
    // The byte budget of the backend (null allowed); 0 means no budget.
    uint64_t bytes_for_backend(dade_backend_t backend);
};

// An automatic (negative) budget turned into GiB from the device's free
// memory; 0 or more pass through.
float resolve_max_vram_gib(float gib, dade_backend_t backend);
// GiB to bytes: 0 for values not above 0 (NaN included), saturating at
// UINT64_MAX.
uint64_t max_vram_gib_to_bytes(float gib);

} // namespace dv::dade_graph_cut
