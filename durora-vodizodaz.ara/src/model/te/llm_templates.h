// The language-model families' prompt templates and their text roads: for
// each version, the working prompt around the user's text, where the user's
// text sits in it (the span whose emphasis is parsed), which hidden states
// form the context, how many template tokens are cut from the front, and the
// padding and length limits. The texts are the families' own and must stay
// byte for byte as they are: the models were trained on them.
#pragma once

#include "pipeline/model_version.h"

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace llm_templates {

extern const char * const T1;
extern const char * const T2;
extern const char * const T3;
extern const char * const T4;
extern const char * const T5;
extern const char * const T6;
extern const char * const T7;
extern const char * const T8;
extern const char * const T9;
extern const char * const T10;
extern const char * const T11;
extern const char * const T12;
extern const char * const T13;
extern const char * const T14;
extern const char * const T15;
extern const char * const C1;
extern const char * const C2;
extern const char * const C3;
extern const char * const C4;
extern const char * const C5;

} // namespace llm_templates

// How start_idx (and for some families the lengths) follow from counting the
// tokens of a template on its own.
enum class LLMRoadCount : int32_t {
    NONE      = 0,
    START     = 1,  // start_idx = tokens of count_text
    START_PAD = 2,  // the same, the padding id 151643 not counted (logged)
    PID       = 3,  // PiD: pad_length = max_length = n + 298, its own ending
    RIRI      = 4,  // Riri-3B: start_idx = n, max_length = n + 300
};

// The values one family's road hands the prompt encoder.
struct LLMRoad {
    bool                     known = false;  // the version has a road
    std::string              prompt;         // the working prompt
    std::pair<int, int>      attn_range = { 0, 0 };
    std::set<int>            layers;
    int                      start_idx   = 0;
    size_t                   pad_length  = 0;
    int                      min_rows    = 0;
    size_t                   max_length  = 100000000;
    bool                     split_quotes = false;
    std::string              suffix;
    bool                     mask_out = false;  // the condition carries the mask
    LLMRoadCount             count    = LLMRoadCount::NONE;
    std::string              count_text;
    std::vector<std::string> extra_prompts;
};

// The road of a version; num_layers is the language model's layer count
// (Qwen Image 2.1 takes its last hidden state), ref_images the number of
// reference images, whose text in the prompt is left empty here (the vision
// tower places it). `known` is false for a version without a road.
LLMRoad llm_text_road(ModelVersion version, const std::string & prompt, int64_t num_layers, int ref_images = 0);
