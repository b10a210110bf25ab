// The stage registry of `halden`: the staged families it serves, the
// thirteen stage verbs the session hands it, the stages that "load_stage"
// created, and the one-shot cancel flag.
//
// A staged family is never loaded as one engine: the host loads it piece by
// piece as separately named stages and drives them one verb at a time,
// handing tensors from stage to stage itself. Everything that differs
// between families at the registry's level is one row of the family table:
// its name, its ModelVersion, the factories of its adapters and the numbers
// the verbs check requests and adapters against.
#pragma once

#include "dv_protocol.h"
#include "dv_stage_adapters.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zedudud {

using DenoiserFactory    = std::unique_ptr<IStagedDenoiser> (*)(ModelVersion version);
using ConditionerFactory = std::unique_ptr<IStagedConditioner> (*)(ModelVersion version, const std::string & role);
using AutoencoderFactory = std::unique_ptr<IStagedAutoencoder> (*)(ModelVersion version);
// The "up" stage's adapter, made with the family's latent channels.
using UpscalerFactory    = std::unique_ptr<IStagedAutoencoder> (*)(int64_t latent_channels);

// One staged family; `name` is the "version" that requests give.
struct StagedFamily {
    const char *       name;
    ModelVersion       version;
    DenoiserFactory    make_denoiser;
    ConditionerFactory make_conditioner;
    AutoencoderFactory make_autoencoder;
    int32_t            latent_scale;     // image pixels per latent cell
    int64_t            latent_channels;
    int32_t            hop_extra_rows;   // rows a hop carries beyond the image tokens
    int32_t            schedule_kind;    // 0..3
    int32_t            scheduler;        // 17: none, the host sends "sigmas"
    int32_t            image_channels;
    AutoencoderFactory make_audio_decoder;  // null: no sound
    bool               has_token_refiner;
    bool               decodes_splats;
    const char *       vision_prefix;       // null: the vision tower runs in the text encoder
    bool               has_matte;
};

extern const StagedFamily kStagedFamilies[8];

// The table the registry serves: kStagedFamilies, unless a test installed
// rows of its own (with no stage loaded).
const std::vector<StagedFamily> & staged_families();
void                             set_staged_families(std::vector<StagedFamily> rows);
UpscalerFactory                  latent_upscaler_factory();
void                             set_latent_upscaler_factory(UpscalerFactory factory);

// The family of the request's "version", or null with an error frame.
const StagedFamily * staged_family_or_error(const std::string & json, const std::string & verb,
                                            dvproto::Frame & out);
// The names in table order joined with ", ".
std::string registered_staged_families();
// The family names as the hello frame lists them: a JSON array, no spaces.
std::string served_families_json();
// Whether the family's denoiser hands its hop on the device; false for an
// unknown name.
bool        family_hands_hop_on_device(const std::string & name);
// The weights a language-model text stage leaves out when it was loaded
// without its vision tower: none with the tower, else prefix + ".visual.".
PrefixSet   llm_vision_unheld_prefixes(const std::string & prefix, bool holds_vision_tower);

// True exactly for the thirteen stage verbs, compared byte for byte.
bool is_stage_verb(const std::string & type);

struct Stage;

class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry &)             = delete;
    Registry & operator=(const Registry &) = delete;

    // Frees the hop slot, drops every stage and clears g_live_free_low; the
    // cancel flag stays as it is.
    void   dispose();
    // Refuses the next stage call that finds its stage.
    void   cancel();
    size_t size() const;

    // Runs one verb; an exception escaping it is answered with an error
    // frame beginning with the verb.
    dvproto::Frame handle(const std::string & type, const std::string & json, const uint8_t * payload, size_t size,
                          const dvproto::Emit & emit);

    struct Impl;
    // The state, for the verbs' own code and the worker's tests.
    Impl & impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// ---- report fragments -----------------------------------------------------
// A fragment meant to follow other members begins with a comma; an absent
// fragment is the empty text. Members ending in "Mb" are mebibytes with two
// decimals.

std::string stage_json(const Stage & stage);
std::string vram_delta_json(const std::string & key, const std::string & source_key, uint64_t before,
                            uint64_t after);
std::string activation_json(const StageWeights * weights);
std::string attention_json(const char * path);
std::string cpu_fallback_json();
std::string range_json(const std::string & list, int64_t begin, int64_t end, int64_t total);
// "owns":[...] with the groups, in the order given, that owner owns.
template <class Owner> std::string owns_json(const Owner & owner, std::initializer_list<const char *> groups) {
    std::string out   = "\"owns\":[";
    bool        first = true;
    for (const char * g : groups) {
        if (owner.owns(g)) {
            out += first ? "\"" : ",\"";
            out += g;
            out += "\"";
            first = false;
        }
    }
    return out + "]";
}
// The decimal number right after the first occurrence of marker; -1 when
// there is none.
int32_t     block_index(const std::string & name, const std::string & marker);
std::string i64_array_json(const std::vector<int64_t> & values);
std::string f32_array_json(const std::vector<float> & values, int decimals);
std::string f2s(double value, int decimals);

}  // namespace zedudud
