// The stage registry of `halden`: the staged families it serves, the thirteen
// stage verbs the session hands it, and the one-shot cancel flag.
//
// No staged family can be loaded in this build: every verb is answered with
// a refusal that names it, and the registry holds no stage.
#pragma once

#include "dv_protocol.h"

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

namespace zedudud {

// One staged family; `name` is the "version" that requests give.
struct StagedFamily {
    const char * name;
};

extern const StagedFamily kStagedFamilies[8];

// The family names as the hello frame lists them: a JSON array, no spaces.
std::string served_families_json();

// True exactly for the thirteen stage verbs, compared byte for byte.
bool is_stage_verb(const std::string & type);

struct Stage;

class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry &)             = delete;
    Registry & operator=(const Registry &) = delete;

    // Drops every stage; the cancel flag stays as it is.
    void   dispose();
    // Refuses the next stage call that finds its stage.
    void   cancel();
    size_t size() const;

    // Runs one verb; an exception escaping it is answered with an error
    // frame beginning with the verb.
    dvproto::Frame handle(const std::string & type, const std::string & json, const uint8_t * payload, size_t size,
                          const dvproto::Emit & emit);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zedudud
