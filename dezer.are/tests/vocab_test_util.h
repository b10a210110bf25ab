// Loading a vocabulary the way a model load does, over a file written at
// test time: a loader opens the file and rodiv_vocab::load reads it.
#pragma once

#include "gguf_builder.h"
#include "rodiv-arch.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"
#include "vocab_fixtures.h"

#include <functional>
#include <memory>
#include <string>

namespace vocab_test {

using Fill = std::function<void(gguf_test_files::GgufBuilder &)>;

struct Loaded {
    std::unique_ptr<rodiv_vocab> vocab;  // null when the load failed
    std::string                  error;  // the failure's text
};

inline Loaded load(const Fill & fill) {
    gguf_test_files::GgufBuilder b;
    fill(b);
    const std::string dir  = gguf_test::make_temp_dir();
    const std::string path = dir + "/vocab.gguf";
    b.write(path);
    Loaded out;
    try {
        rodiv_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, RODIV_LOAD_MODE_NONE, false, false, false,
                              false, nullptr, nullptr);
        auto vocab = std::make_unique<rodiv_vocab>();
        vocab->load(ml, LLM_KV(ml.get_arch()));
        out.vocab = std::move(vocab);
    } catch (const std::exception & e) {
        out.error = e.what();
    }
    gguf_test_files::remove_dir(dir);
    return out;
}

// Loads and requires success.
inline std::unique_ptr<rodiv_vocab> must_load(const Fill & fill) {
    Loaded l = load(fill);
    EXPECT_TRUE(l.vocab) << l.error;
    return std::move(l.vocab);
}

// Loads with the log captured and requires success.
inline std::unique_ptr<rodiv_vocab> quiet_load(const Fill & fill) {
    rodiv_test::RodivLogCapture quiet;
    return must_load(fill);
}

// A vocabulary's arrays under the model name, architecture "rodiv", then
// the extra pairs.
inline Fill with(const vocab_fixtures::Vocab & v, const std::string & model,
                 std::function<void(gguf_test_files::GgufBuilder &)> extra = {}) {
    return [=](gguf_test_files::GgufBuilder & b) {
        b.set_str("general.architecture", "rodiv");
        vocab_fixtures::write_vocab(b, model, v);
        if (extra) {
            extra(b);
        }
    };
}

// One fixture loaded once per process (loading logs; callers capture it).
inline const rodiv_vocab & spm() {
    static std::unique_ptr<rodiv_vocab> v = [] {
        rodiv_test::RodivLogCapture quiet;
        return must_load(vocab_fixtures::write_spm);
    }();
    return *v;
}

inline const rodiv_vocab & bpe() {
    static std::unique_ptr<rodiv_vocab> v = [] {
        rodiv_test::RodivLogCapture quiet;
        return must_load(vocab_fixtures::write_bpe);
    }();
    return *v;
}

} // namespace vocab_test
