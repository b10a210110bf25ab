// The library road on a single checkpoint the test writes: the tensors
// into one file, new_dv_ctx with it as model_path and a byte-level
// tokenizer in the main slot. Families whose conditioners keep their
// published sizes cannot be built from a reduced set; their tests read the
// refusal from the log refused_context returns, and generate through the
// engine with the conditioner's factory replaced (the pictures and their
// comparison with a numpy pipeline below).
#pragma once

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "support/hf_tokenizer_docs.h"

#include "pipeline/generation_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/image_generation.h"
#include "tokenizers/tokenizer.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dv_test {

// The log of a context that must be refused (a context that is built
// fails the test and is freed).
inline std::unique_ptr<LogCapture> refused_context(const std::vector<dv_fixture::FixtureTensor> & tensors,
                                                   uint64_t seed) {
    block_test::TempDir dir;
    const std::string   path = dir.path + "/checkpoint.safetensors";
    std::string         error;
    if (!dv_fixture::write_fixture_file(path, tensors, seed, &error)) {
        ADD_FAILURE() << error;
        return std::make_unique<LogCapture>();
    }
    TempTokenizerFile tokenizer{ byte_level_bpe_document("", {}).dump() };
    dv_ctx_params_t   p;
    dv_ctx_params_init(&p);
    p.model_path = path.c_str();
    p.tokenizer  = tokenizer.path.c_str();
    p.n_threads  = 2;
    auto       log = std::make_unique<LogCapture>();
    dv_ctx_t * ctx = new_dv_ctx(&p);
    EXPECT_EQ(ctx, nullptr) << "the context was built";
    if (ctx) {
        free_dv_ctx(ctx);
    }
    return log;
}

// The request of the pictures: 64 x 64, seed 7, 2 steps of euler, a
// negative prompt at cfg 3, no tiling.
inline dv_img_gen_params_t picture_request(const char * prompt, const char * negative) {
    dv_img_gen_params_t p;
    dv_img_gen_params_init(&p);
    p.prompt                         = prompt;
    p.negative_prompt                = negative;
    p.seed                           = 7;
    p.sample_params.sample_steps     = 2;
    p.sample_params.guidance.txt_cfg = 3.0f;
    p.sample_params.sample_method    = SAMPLE_METHOD_EULER;
    p.width = p.height               = 64;
    p.vae_tiling_params.enabled      = false;
    return p;
}

// The bytes of the one picture of a request (64 x 64 of `channels`); empty
// when the library refuses.
inline std::vector<uint8_t> generate_picture(dv::pipeline::GenerationEngine * engine, const dv_img_gen_params_t & p,
                                             uint32_t channels) {
    dv_image_t *         images = nullptr;
    int32_t              count  = 0;
    std::vector<uint8_t> bytes;
    if (!dv::pipeline::generate_image(engine, &p, &images, &count) || count != 1) {
        ADD_FAILURE() << "generate_image failed";
        return bytes;
    }
    EXPECT_EQ(images[0].channel, channels);
    if (images[0].width == 64 && images[0].height == 64 && images[0].channel == channels) {
        bytes.assign(images[0].data, images[0].data + 64 * 64 * channels);
    }
    free_dv_images(images, count);
    return bytes;
}

// The ids of a text as a JSON list.
inline std::string ids_json(Tokenizer & tokenizer, const std::string & text) {
    std::vector<int32_t> out;
    EXPECT_TRUE(tokenizer.encode(text, out, {}, nullptr));
    std::string s = "[";
    for (size_t i = 0; i < out.size(); ++i) {
        s += (i ? "," : "") + std::to_string(out[i]);
    }
    return s + "]";
}

// A numpy pipeline's picture: the script reads dir/case.json (the text
// given) and writes dir/numpy.bin.
inline std::vector<uint8_t> pipeline_reference(const std::string & script, const std::string & dir,
                                               const std::string & case_json) {
    std::ofstream(dir + "/case.json") << case_json;
    for_each_reference_line(script, dir + "/case.json " + dir + "/numpy.bin",
                            [](const std::vector<std::string_view> &) {});
    std::ifstream in(dir + "/numpy.bin", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Within 2 levels everywhere, of a picture the comparison can fail on: 64
// levels at least, under 5% of its samples at 0 or 255.
inline void expect_the_numpy_picture(const std::vector<uint8_t> & lib, const std::vector<uint8_t> & ref,
                                     size_t size) {
    ASSERT_EQ(lib.size(), size);
    ASSERT_EQ(ref.size(), size);
    int           worst     = 0;
    size_t        saturated = 0;
    std::set<int> levels;
    for (size_t i = 0; i < ref.size(); ++i) {
        worst = std::max(worst, std::abs(int(ref[i]) - int(lib[i])));
        levels.insert(ref[i]);
        saturated += ref[i] == 0 || ref[i] == 255;
    }
    EXPECT_LE(worst, 2);
    EXPECT_GE(levels.size(), 64u);
    EXPECT_LT(saturated, ref.size() / 20);
}

inline int largest_change(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    int most = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    }
    return most;
}

} // namespace dv_test
