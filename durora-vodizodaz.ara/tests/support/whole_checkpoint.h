// One call of the library road on a single checkpoint the test writes:
// the tensors into one file, new_dv_ctx with it as model_path and a
// byte-level tokenizer in the main slot. Families whose conditioners keep
// their published sizes cannot be built from a reduced set; their tests
// read the refusal from the log this returns.
#pragma once

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "support/hf_tokenizer_docs.h"

#include "pipeline/image_api.h"

#include <memory>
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

} // namespace dv_test
