// The attention-profile fixture of the stage tests: the document and files
// that tests/reference/lsa_profile.py writes for a JSON text of options,
// and the profile parameters that load them with the fingerprints the
// script is given. A program that includes it defines LSA_PROFILE_PY, the
// script's path.
#pragma once

#include "dudavo.h"
#include "python_scripts.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <string>
#include <utility>

namespace lsa_fixture {

inline const char * const kModelFp  = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const char * const kBundleFp = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The script's document and files for `options` in the folder `base` (its
// parent made when missing): the document's path and the profile id.
inline std::pair<std::string, std::string> write_profile(const std::string & base, const std::string & options) {
    const std::string spec = base + ".json";
    std::filesystem::create_directories(std::filesystem::path(base).parent_path());
    FILE * f = fopen(spec.c_str(), "w");
    EXPECT_NE(f, nullptr) << spec;
    if (!f) {
        return {};
    }
    fputs(options.c_str(), f);
    fclose(f);
    const python_scripts::Run r = python_scripts::run({ std::string(LSA_PROFILE_PY), base, spec });
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t nl = r.out.find('\n');
    return { r.out.substr(0, nl), nl == std::string::npos ? std::string() : r.out.substr(nl + 1, 71) };
}

// Profile parameters of that document for `seats` seats; the texts must
// outlive the creation.
inline dudavo_lsa_params params(const std::string & path, const std::string & id, int seats) {
    dudavo_lsa_params l{};
    l.version                      = 1;
    l.attention_profile_path       = path.c_str();
    l.attention_profile_id         = id.c_str();
    l.attention_model_fingerprint  = kModelFp;
    l.attention_bundle_fingerprint = kBundleFp;
    l.n_seq_max                    = seats;
    return l;
}

} // namespace lsa_fixture
