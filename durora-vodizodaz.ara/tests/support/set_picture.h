// The library road over a fixture writer's set of component files (the
// families whose tokenizer is a published file that halden's "load"
// cannot name): the set written, an engine made from its
// "<set>-diffusion-model", "<set>-llm" and "<set>-vae" safetensors files
// and its "<set>-tokenizer.json" with the given factories, its 64 x 64
// pictures, the numpy pipeline's picture of the same request, and the
// mean change between two pictures.
#pragma once

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "support/whole_checkpoint.h"

#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dv_test {

// The request of the set pictures: 64 x 64, seed 7, 4 steps of euler on the
// discrete schedule, cfg 4 against the negative prompt.
inline dv_img_gen_params_t set_picture_request(const char * prompt, const char * negative) {
    dv_img_gen_params_t p            = picture_request(prompt, negative);
    p.sample_params.sample_steps     = 4;
    p.sample_params.guidance.txt_cfg = 4.0f;
    p.sample_params.scheduler        = SCHEDULER_DISCRETE;
    return p;
}

// Writes the set into dir and makes the engine of its files; false (with
// the failure reported) when either fails.
inline bool init_set_engine(ZeziriZereduvivDADE & engine, const std::string & set, const std::string & dir,
                            const dv::model_builders::Factories * factories) {
    std::string error;
    if (!dv_fixture::write_fixture_set(set, dir, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const std::string diffusion = dir + "/" + set + "-diffusion-model.safetensors";
    const std::string text      = dir + "/" + set + "-llm.safetensors";
    const std::string vae       = dir + "/" + set + "-vae.safetensors";
    const std::string tokenizer = dir + "/" + set + "-tokenizer.json";
    dv_ctx_params_t   cp;
    dv_ctx_params_init(&cp);
    cp.diffusion_model_path = diffusion.c_str();
    cp.llm_path             = text.c_str();
    cp.vae_path             = vae.c_str();
    cp.tokenizer            = tokenizer.c_str();
    cp.n_threads            = 4;
    engine.model_factories  = factories;
    LogCapture log;
    const bool ready = engine.init(&cp);
    EXPECT_TRUE(ready) << (log.at(DV_LOG_ERROR).empty() ? std::string() : log.at(DV_LOG_ERROR).back());
    return ready;
}

// The picture of tests/reference/<script> (SET_DIR PROMPT NEGATIVE SEED
// STEPS CFG W H OUT) for the set request.
inline std::vector<uint8_t> set_numpy_picture(const std::string & script, const std::string & dir,
                                              const char * prompt, const char * negative) {
    const std::string out = dir + "/numpy.bin";
    for_each_reference_line(script, "'" + dir + "' '" + prompt + "' '" + negative + "' 7 4 4 64 64 '" + out + "'",
                            [](const std::vector<std::string_view> &) {});
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline double mean_change(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    double sum = 0.0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        sum += std::abs(int(a[i]) - int(b[i]));
    }
    return a.empty() ? 0.0 : sum / double(a.size());
}

// The set's picture of the prompt equals the numpy pipeline's within 2
// levels per sample and 0.25 on average; another prompt moves the picture
// by twice that on average (the prompt is a small part of what a tiny
// transformer reads), so the comparison can fail.
inline void expect_set_pictures(ZeziriZereduvivDADE & engine, const std::string & script, const std::string & dir,
                                const char * prompt, const char * other_prompt, const char * negative) {
    const std::vector<uint8_t> lib = generate_picture(&engine, set_picture_request(prompt, negative), 3);
    const std::vector<uint8_t> ref = set_numpy_picture(script, dir, prompt, negative);
    expect_the_numpy_picture(lib, ref, 64 * 64 * 3);
    EXPECT_LE(mean_change(lib, ref), 0.25);
    const std::vector<uint8_t> other = generate_picture(&engine, set_picture_request(other_prompt, negative), 3);
    EXPECT_GT(mean_change(other, lib), 0.5);
}

} // namespace dv_test
