// One song request: a task request's style, lyrics and options turned into
// the checked record the song pipeline runs from. The same option code
// checks a session's preparation request, so that a bad option fails when
// the session is prepared rather than in its first run. Also the family's
// two small vocabularies (planning modes and the last stage to run), the
// effective guidance scale and the JSON text of semantic codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/runtime/records.h"
#include "models/doz2/doz2_config.h"

namespace engine::models::doz2 {

enum class Doz2CotMode : int32_t { off = 0, melody = 1, full = 2 };
enum class Doz2StopAfter : int32_t { abc = 0, semantic = 1, audio = 2 };

struct Doz2Request {
    std::string style;
    std::string lyrics;
    Doz2CotMode cot = Doz2CotMode::full;
    Doz2StopAfter stop_after = Doz2StopAfter::audio;
    std::string abc;                       // external score replacing the generated one
    std::vector<int32_t> semantic_prefix;  // codec indices 0 to 32767 opening the semantic stream
    std::vector<float> nar_noise;          // rows of latent_dim values
    bool export_semantic = false;
    uint64_t seed = 1234;                  // below 2^63
    float guidance_scale = -1.0f;          // negative: request_guidance_scale picks the default
    Doz2GenerationConfig generation;
};

// Bounds of a request's input files.
constexpr uint64_t kDoz2MaxAbcFileBytes = uint64_t(16) << 20;
constexpr uint64_t kDoz2MaxSemanticPrefixFileBytes = uint64_t(16) << 20;
constexpr uint64_t kDoz2MaxNoiseFileBytes = uint64_t(256) << 20;

// latent_dim: the model's latent frame width, the row length of a noise
// file.
Doz2Request parse_doz2_request(const runtime::TaskRequest & request, const Doz2GenerationConfig & generation,
                               int64_t latent_dim);
Doz2Request parse_doz2_preparation_request(const runtime::SessionPreparationRequest & request,
                                           const Doz2GenerationConfig & generation, int64_t latent_dim);

const char * cot_mode_name(Doz2CotMode mode);
const char * stop_after_name(Doz2StopAfter stop);
// Exact, case-sensitive names; "doz2.cot must be one of off, melody, or
// full" and "doz2.stop_after must be one of abc, semantic, or audio".
Doz2CotMode parse_cot_mode(const std::string & text);
Doz2StopAfter parse_stop_after(const std::string & text);
const char * cot_instruction(Doz2CotMode mode);

float request_guidance_scale(const Doz2Request & request);

// "[1,20,300]"; "[]" for none.
std::string semantic_codes_to_json(const std::vector<int32_t> & codes);

}  // namespace engine::models::doz2
