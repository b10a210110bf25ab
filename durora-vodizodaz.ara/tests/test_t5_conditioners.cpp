// The conditioners over a T5 encoder (SD3, the T5-only families, Flux) and
// the byte-tensor operations the T5 conditioner masks with. Layouts and
// values over the fixture writer's seeded encoders (CLIP-L of width 16,
// CLIP-G of width 32 with a 40-wide projection, T5 of width 64) against
// tests/reference/t5_condition_ref.py, a numpy conditioner composed from
// the CLIP, T5 and emphasis references: window counts, the zero blocks of
// absent encoders, the pooled row at the first end id, the T5 mask with
// its padding unmask, zero_masked. The byte operations against known
// values; the model arguments, the refusal of prompts beyond 64 windows;
// UMT5's tokenizer file, its stand-in declared or refused.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "recording_residency.h"

#include "conditioning/conditioner_t5.h"
#include "core/dade_extend_backend.h"
#include "core/tensor_ops.h"
#include "model_loader.h"
#include "tokenizers/vocab_data.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_t5_conditioners {

// -- byte tensors --

TEST(ByteTensor, LessThanMaskedFillAndShapes) {
    // NaN compares false with everything, so its entry is 0, while -infinity is below zero and
    // gives 1. Zero itself is not less than zero.
    const dv::Tensor<float> x({ 2, 3 }, { -1.0f, 0.0f, 1.0f, NAN, -INFINITY, 2.0f });
    const dv::Tensor<unsigned char> lt = x < 0.0f;
    EXPECT_EQ(lt.shape(), x.shape());
    EXPECT_EQ(lt.values(), (std::vector<unsigned char>{ 1, 0, 0, 0, 1, 0 }));

    // Each element holds its own index, which makes any misplaced write visible. The first
    // dimension runs fastest, so elements 0 to 3 form the first row of four.
    dv::Tensor<float> t({ 4, 3 });
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = float(i);
    }
    dv::Tensor<float> filled = t;
    // A mask size of 1 is stretched over that dimension: { 1, 3 } with its middle entry set fills
    // the whole second row, elements 4 to 7.
    filled.masked_fill_(dv::Tensor<unsigned char>({ 1, 3 }, { 0, 1, 0 }), 7.0f);
    for (int64_t i = 0; i < t.numel(); ++i) {
        EXPECT_EQ(filled[i], i / 4 == 1 ? 7.0f : t[i]) << i;
    }
    dv::Tensor<float> whole = t;
    // Stretched the other way, { 4, 1 } repeats its pattern in all three rows and hits positions 0
    // and 3 of each.
    whole.masked_fill_(dv::Tensor<unsigned char>({ 4, 1 }, { 1, 0, 0, 1 }), -2.0f);
    for (int64_t i = 0; i < t.numel(); ++i) {
        EXPECT_EQ(whole[i], i % 4 == 0 || i % 4 == 3 ? -2.0f : t[i]) << i;
    }
    // A mask with fewer dimensions than the tensor is refused rather than aligned by guesswork,
    // and the tensor must come out unchanged, so the shape check has to run before the first
    // write.
    dv::Tensor<float> refused = t;
    EXPECT_THROW(refused.masked_fill_(dv::Tensor<unsigned char>({ 3 }, { 1, 1, 1 }), 7.0f), std::invalid_argument);
    EXPECT_EQ(refused.values(), t.values());
    EXPECT_THROW(refused.masked_fill_(dv::Tensor<unsigned char>(), 7.0f), std::invalid_argument);
    // An empty tensor accepts a mask of any shape tried here, since there is nothing to fill; an
    // empty mask on a tensor with elements is an error.
    dv::Tensor<float> none;
    EXPECT_NO_THROW(none.masked_fill_(dv::Tensor<unsigned char>({ 3 }), 1.0f));

    // A dimension of zero is a legal empty tensor, a negative one is not.
    EXPECT_EQ(dv::Tensor<unsigned char>({ 0, 5 }).numel(), 0);
    EXPECT_THROW(dv::Tensor<unsigned char>({ 2, -1 }), std::invalid_argument);
}

// -- the encoders --

const std::string PL = SD3CLIPEmbedder::kClipLPrefix;
const std::string PG = SD3CLIPEmbedder::kClipGPrefix;
const std::string PT = SD3CLIPEmbedder::kT5Prefix;

// Selects which encoders go into the file. An absent one has no tensors there, so the conditioner
// leaves its pointer null and the reference receives null for it.
struct Present {
    bool l;
    bool g;
    bool t5;
};

// Shrinks the layer sizes and leaves every other fixture field, such as the vocabulary, as it was.
// A projection_dim of 0 stands for no projection, which is how CLIP-L is written.
dv_fixture::CLIPFixture small_clip(const char * version) {
    dv_fixture::CLIPFixture f = dv_fixture::clip_fixture(version);
    const bool              g = std::string(version) == "clip_g";
    f.hidden_size             = g ? 32 : 16;
    f.intermediate_size       = g ? 48 : 24;
    f.num_heads               = 2;
    f.num_layers              = 2;
    f.projection_dim          = g ? 40 : 0;
    return f;
}

// Has to carry over each size that small_clip changes, otherwise the runner would be built with
// shapes that differ from the tensors in the file. With no projection the configuration keeps its
// own default.
CLIPConfig config_of(const dv_fixture::CLIPFixture & f) {
    CLIPConfig c        = CLIPConfig::of(f.version == "clip_g" ? CLIP_G : CLIP_L);
    c.hidden_size       = f.hidden_size;
    c.intermediate_size = f.intermediate_size;
    c.n_head            = f.num_heads;
    c.num_hidden_layers = f.num_layers;
    if (f.projection_dim > 0) {
        c.projection_dim = f.projection_dim;
    }
    return c;
}

// The present encoders written to one file and catalogued; a conditioner
// built over them has its runners' weights loaded by load().
struct Encoders {
    dade_backend_t                                      cpu = dv_backend_cpu_init();
    block_test::TempDir                                 dir;
    std::string                                         path;
    Present                                             present;
    dv_fixture::CLIPFixture                             fl = small_clip("clip_l");
    dv_fixture::CLIPFixture                             fg = small_clip("clip_g");
    dv_fixture::T5Fixture                               ft;
    ModelLoader                                         loader;
    std::shared_ptr<dv_test::RecordingResidencyManager> manager = std::make_shared<dv_test::RecordingResidencyManager>();
    std::vector<dade_backend_buffer_t>                  bufs;
    T5ConditionerSizes                                  sizes;

    // The T5 table has 100 rows unless a test asks for more, so ids made up for it must stay below
    // that number. The configurations are filled in for both CLIP encoders even when one is
    // absent.
    explicit Encoders(Present p, int64_t t5_vocab = 100) : present(p) {
        ft.vocab_size = t5_vocab;
        std::vector<dv_fixture::FixtureTensor> tensors;
        auto add = [&](std::vector<dv_fixture::FixtureTensor> ts) {
            for (auto & t : ts) {
                tensors.push_back(std::move(t));
            }
        };
        if (p.l) {
            add(dv_fixture::clip_text_tensors(fl, PL));
        }
        if (p.g) {
            add(dv_fixture::clip_text_tensors(fg, PG));
        }
        if (p.t5) {
            add(dv_fixture::t5_tensors(ft, PT));
        }
        // Without any encoder the file still gets one unrelated tensor, so the catalogue loads
        // normally yet offers nothing to a conditioner.
        if (tensors.empty()) {
            tensors.push_back({ "first_stage_model.other.weight", { 4 } });
        }
        path = dir.path + "/encoders.safetensors";
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, 57, &error)) << error;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        sizes.clip_l = config_of(fl);
        sizes.clip_g = config_of(fg);
    }
    // Frees the memory that the conditioner's parameters point into, so a test must declare its
    // Encoders before the conditioner; locals are destroyed in reverse order and the conditioner
    // then goes first.
    ~Encoders() {
        for (auto * b : bufs) {
            dade_backend_buffer_free(b);
        }
        dade_backend_free(cpu);
    }
    Encoders(const Encoders &)             = delete;
    Encoders & operator=(const Encoders &) = delete;

    // Allocates one buffer for each runner, then fills them all with a single load over the
    // conditioner's combined names. Null runners are skipped, so callers can list every encoder
    // without checking. Tests that expect a refusal before encoding leave this call out.
    void load(Conditioner & cond, std::initializer_list<DADERunner *> runners) {
        std::map<std::string, dade_tensor *> params;
        cond.get_param_tensors(params);
        for (DADERunner * r : runners) {
            if (r != nullptr) {
                manager->register_context(r->params_ctx);
                bufs.push_back(dade_backend_alloc_ctx_tensors(r->params_ctx, cpu));
            }
        }
        EXPECT_TRUE(loader.load_tensors(params, {}, false));
    }

    std::string clip_json(bool on, const dv_fixture::CLIPFixture & f, const std::string & prefix) const {
        return on ? dv_fixture::clip_fixture_json(f, prefix) : "null";
    }
    // The head count is not stored in the fixture and is worked out as the inner width divided by
    // 64.
    std::string t5_json() const {
        if (!present.t5) {
            return "null";
        }
        std::ostringstream o;
        o << "{\"prefix\":\"" << PT << "\",\"umt5\":false,\"num_layers\":" << ft.num_layers
          << ",\"num_heads\":" << ft.inner_dim / 64 << ",\"model_dim\":" << ft.model_dim << "}";
        return o.str();
    }
    // One reference case per run (each run a JSON object).
    std::vector<dv_test::RefCase> reference(const std::vector<std::string> & runs) const {
        const std::string case_path = dir.path + "/case.json";
        {
            // The inner block closes the file before the script is started on it.
            std::ofstream o(case_path);
            o << "{\"weights\":\"" << path << "\",\"clip_l\":" << clip_json(present.l, fl, PL)
              << ",\"clip_g\":" << clip_json(present.g, fg, PG) << ",\"t5\":" << t5_json() << ",\"runs\":[";
            for (size_t i = 0; i < runs.size(); ++i) {
                o << (i ? "," : "") << runs[i];
            }
            o << "]}";
        }
        std::vector<dv_test::RefCase> out = dv_test::reference_cases("t5_condition_ref.py", "'" + case_path + "'");
        EXPECT_EQ(out.size(), runs.size());
        return out;
    }
};

// The infinity check is compiled only for floating-point types, so the same template writes
// integer ids and float weights or masks. Infinity is spelled the way Python's json module
// expects.
template <typename T> std::string json_list(const std::vector<T> & v) {
    std::ostringstream o;
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        o << (i ? "," : "");
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isinf(v[i])) {
                o << (v[i] < 0 ? "-Infinity" : "Infinity");
                continue;
            }
        }
        o << v[i];
    }
    return o.str() + "]";
}

// Each list becomes a pair of ids and weights. An absent encoder's empty list is still written, as
// [[],[]], so the other lists keep their positions.
std::string lists_json(const std::vector<TokenList> & lists) {
    std::string out = "[";
    for (size_t i = 0; i < lists.size(); ++i) {
        out += (i ? "," : "") + std::string("[") + json_list(lists[i].first) + "," + json_list(lists[i].second) + "]";
    }
    return out + "]";
}

// n seeded prompt ids below vocab (above the special ids), weight 1.5 on
// the third unless plain.
TokenList raw_ids(size_t n, int32_t low, int32_t vocab, uint32_t seed, bool plain = false) {
    TokenList out;
    for (size_t i = 0; i < n; ++i) {
        // The remainder keeps the id from low up to vocab - 1, which requires vocab to be above
        // low. With low 2, vocab 100 and seed 3 the first id is 2 + 3 = 5.
        out.first.push_back(low + int32_t((i * 2654435761u + seed) % uint32_t(vocab - low)));
        out.second.push_back(i == 2 && !plain ? 1.5f : 1.0f);
    }
    return out;
}

// Works on its own copy and fills up to whole windows of len, weights alongside ids. A T5 window
// of 77 holds 76 prompt ids and the end id, so 30 ids make one window.
TokenList padded(const Tokenizer & tok, TokenList l, size_t len) {
    tok.pad_tokens(l.first, &l.second, nullptr, len, len, true);
    return l;
}

::testing::AssertionResult close(const dv::Tensor<float> & got, const dv::Tensor<float> & want) {
    return block_test::close_to_scale(got, want, 2e-4);
}

// Covers from up to but not including to, where a negative to means the end of the tensor. An
// empty range counts as zero, and a NaN makes the answer false.
bool all_zero(const dv::Tensor<float> & t, int64_t from = 0, int64_t to = -1) {
    for (int64_t i = from; i < (to < 0 ? t.numel() : to); ++i) {
        if (t[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

// -- SD3 --

TEST(SD3Conditioner, LayoutsEqualNumpy) {
    struct Case {
        const char * name;
        Present      present;
        size_t       clip_ids;
        size_t       t5_ids;
        bool         zero_masked;
        int64_t      tokens;
    };
    // A window contributes 77 CLIP tokens followed by 77 T5 tokens, 154 in all. 80 ids do not fit
    // in one CLIP window, so the context has 2 * 154 = 308 tokens even where the T5 prompt fills
    // just one.
    const std::vector<Case> cases = {
        { "10 + 12 tokens, all three", { true, true, true }, 10, 12, false, 154 },
        { "80 + 30 tokens: the T5 side extended by an empty window", { true, true, true }, 80, 30, false, 308 },
        { "zero_masked", { true, true, true }, 10, 12, true, 154 },
        { "T5 only", { false, false, true }, 0, 12, false, 154 },
        { "CLIP-L only", { true, false, false }, 10, 0, false, 154 },
        { "CLIP-G only, two windows", { false, true, false }, 80, 0, false, 308 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        Encoders        enc(c.present);
        SD3CLIPEmbedder cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager, TokenizerConfig(nullptr), enc.sizes);
        // These stop the test on a mismatch, because the code below dereferences the encoders and
        // tokenizers that the case claims are present.
        ASSERT_EQ(cond.clip_l != nullptr, c.present.l);
        ASSERT_EQ(cond.clip_g != nullptr, c.present.g);
        ASSERT_EQ(cond.t5 != nullptr, c.present.t5);
        enc.load(cond, { cond.clip_l.get(), cond.clip_g.get(), cond.t5.get() });
        // The positions are fixed: CLIP-L, CLIP-G, T5. An absent encoder's entry stays empty.
        std::vector<TokenList> lists(3);
        if (c.present.l) {
            // The upper bound keeps out CLIP's start and end ids, 49406 and 49407. A stray end id
            // in the prompt would move the pooled row, which is taken at the first one.
            lists[0] = padded(*cond.clip_l_tokenizer, raw_ids(c.clip_ids, 300, 49406, 1), 77);
        }
        if (c.present.g) {
            // unweighted: the seeded CLIP-G's window mean is near zero, so
            // the mean restoration would magnify float32 rounding
            lists[1] = padded(*cond.clip_g_tokenizer, raw_ids(c.clip_ids, 300, 49406, 2, true), 77);
        }
        if (c.present.t5) {
            // Starts at 2 because T5 uses 0 for padding and 1 for the end, and stops below the
            // fixture's 100 rows.
            lists[2] = padded(cond.t5_tokenizer, raw_ids(c.t5_ids, 2, 100, 3), 77);
        }
        const auto want = enc.reference({ "{\"kind\":\"sd3\",\"name\":\"x\",\"lists\":" + lists_json(lists) +
                                          ",\"clip_skip\":2,\"zero_masked\":" + (c.zero_masked ? "true" : "false") +
                                          "}" });
        ASSERT_EQ(want.size(), 1u);
        const DiffusionCondition got = cond.get_learned_condition_common(2, lists, 0, c.zero_masked);
        // the wider of the CLIP pair and T5, absent ones at their full widths
        const int64_t width = std::max((c.present.l ? enc.fl.hidden_size : 768) + (c.present.g ? enc.fg.hidden_size : 1280),
                                       c.present.t5 ? enc.ft.model_dim : 4096);
        EXPECT_EQ(got.c_crossattn.shape(), (std::vector<int64_t>{ width, c.tokens, 1 }));
        // The pooled vector joins CLIP-L's hidden width and CLIP-G's projection width, 16 + 40 =
        // 56 when both are present. T5 adds nothing to it.
        const int64_t pooled = (c.present.l ? enc.fl.hidden_size : 768) + (c.present.g ? enc.fg.projection_dim : 1280);
        EXPECT_EQ(got.c_vector.shape(), (std::vector<int64_t>{ pooled }));
        EXPECT_TRUE(close(got.c_crossattn, want[0].tensor("context")));
        if (c.present.l || c.present.g) {
            EXPECT_TRUE(close(got.c_vector, want[0].tensor("vector")));
        } else {
            // Without a CLIP encoder there is nothing to pool, yet the vector keeps its full 2048
            // entries, all zero.
            EXPECT_TRUE(all_zero(got.c_vector));
        }
        if (c.zero_masked) {
            EXPECT_TRUE(all_zero(got.c_crossattn));
        }
        if (!c.present.t5) {
            // every window's T5 columns are zero
            for (int64_t w = 0; w < c.tokens / 154; ++w) {
                // The T5 half of window w starts at token w * 154 + 77, and each token takes width
                // values: for the second window, tokens 231 to 307.
                EXPECT_TRUE(all_zero(got.c_crossattn, (w * 154 + 77) * width, (w * 154 + 154) * width));
            }
        }
        EXPECT_TRUE(got.c_concat.empty() && got.c_aux_ids.empty() && got.c_contexts.empty());
    }
}

TEST(SD3Conditioner, NoEncoderAndRefusals) {
    // Declared before the conditioner because the warning is logged while that is being
    // constructed.
    dv_test::LogCapture log;
    Encoders            enc({ false, false, false });
    SD3CLIPEmbedder     cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager, TokenizerConfig(nullptr));
    EXPECT_EQ(log.count(DV_LOG_WARN, "IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"), 1u);
    ConditionerParams params;
    params.text = "a cat";
    EXPECT_TRUE(cond.get_learned_condition(1, params).empty());
    // With no encoder built these calls have no runner to reach, and they must simply return.
    cond.set_flash_attention_enabled(true);
    cond.runner_end();

    // 65 windows are refused before any encoder runs
    Encoders        big({ false, false, true });
    SD3CLIPEmbedder t5(big.cpu, big.loader.tensor_storage_map, big.manager, TokenizerConfig(nullptr));
    std::vector<TokenList> lists(3);
    // Each window takes 76 ids plus the end id, so 65 * 76 ids fill 65 windows, one more than the
    // limit. No weights are loaded for this conditioner, so the refusal must come before the
    // encoder is run.
    lists[2] = padded(t5.t5_tokenizer, raw_ids(65 * 76, 2, 100, 4), 77);
    ASSERT_EQ(lists[2].first.size(), 65u * 77);
    EXPECT_TRUE(t5.get_learned_condition_common(1, lists, 0, false).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the prompt fills 65 windows of 77 tokens; at most 64 are encoded"), 1u);
}

// The values are arbitrary but exactly representable as floats, so they can be compared for
// equality on each runner.
TEST(SD3Conditioner, SettingsReachEveryRunnerAndOnlyT5Splits) {
    Encoders        enc({ true, true, true });
    SD3CLIPEmbedder cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager, TokenizerConfig(nullptr), enc.sizes);
    cond.set_flash_attention_enabled(true);
    cond.set_max_graph_vram_bytes(12345);
    cond.set_scale_overrides(0.5f, 0.25f);
    for (DADERunner * r : std::vector<DADERunner *>{ cond.clip_l.get(), cond.clip_g.get(), cond.t5.get() }) {
        EXPECT_TRUE(r->flash_attn_enabled);
        EXPECT_EQ(r->max_graph_vram_bytes, 12345u);
        EXPECT_EQ(r->linear_scale_override, 0.5f);
        EXPECT_EQ(r->attention_scale_override, 0.25f);
    }
    std::map<std::string, dade_tensor *> all;
    std::map<std::string, dade_tensor *> split;
    cond.get_param_tensors(all);
    cond.get_layer_split_param_tensors(split);
    // Equal counts show that the parameters of all three encoders account for the whole catalogue.
    // The split list is narrower and may hold only names under the T5 prefix.
    EXPECT_EQ(all.size(), enc.loader.tensor_storage_map.size());
    ASSERT_FALSE(split.empty());
    for (const auto & kv : split) {
        EXPECT_EQ(kv.first.rfind(PT + ".", 0), 0u) << kv.first;
    }
}

// -- T5 only --

std::string prompt_of(T5UniGramTokenizer & tok, size_t n) {
    std::string          text;
    std::vector<int32_t> ids;
    // Adds one word at a time and encodes the whole text again until there are n tokens. If a word
    // ever produced more than one token the loop could overshoot, which the check after it would
    // report.
    while (ids.size() < n) {
        text += text.empty() ? "cat" : " cat";
        tok.encode(text, ids, TokenPieceCallback(), nullptr);
    }
    EXPECT_EQ(ids.size(), n);
    return text;
}

TEST(T5Conditioner, TokenizeMaskAndLayoutEqualNumpy) {
    Encoders       enc({ false, false, true });
    T5CLIPEmbedder cond(enc.cpu, enc.loader.tensor_storage_map, false, 0, false, enc.manager, nullptr,
                        TokenizerConfig(nullptr));
    ASSERT_NE(cond.t5, nullptr);
    enc.load(cond, { cond.t5.get() });
    struct Case {
        const char * name;
        size_t       tokens;
        bool         use_mask;
        int          mask_pad;
        bool         zero_masked;
    };
    // The window is 512 tokens, of which 511 are prompt ids and one is the end id, so 600 tokens
    // spill 89 into a second window.
    const std::vector<Case> cases = {
        { "10 tokens", 10, false, 0, false },
        { "10 tokens, the Chroma unmasking of one pad", 10, false, 1, false },
        { "10 tokens, the encoder masked and zero_masked", 10, true, 3, true },
        { "600 tokens: two windows", 600, false, 1, false },
    };
    std::vector<std::string> runs;
    std::vector<T5TokenData> data;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        T5TokenData d = cond.tokenize(prompt_of(cond.t5_tokenizer, c.tokens), 512, 512);
        // Gives (10 + 511) / 511 = 1 and (600 + 511) / 511 = 2 in integer division.
        const size_t windows = (c.tokens + 511) / 511;
        ASSERT_EQ(d.ids.size(), windows * 512);
        ASSERT_EQ(d.mask.size(), d.ids.size());
        // the last window: its ids, the end id, the pads; the mask 0 then -inf
        const size_t last = c.tokens - (windows - 1) * 511;
        const size_t at   = (windows - 1) * 512;
        EXPECT_EQ(d.ids[at + last], 1);
        for (size_t i = 0; i < 512; ++i) {
            // The comparison includes i == last, so the end id stays visible and masking begins at
            // the first pad.
            EXPECT_EQ(d.mask[at + i], i <= last ? 0.0f : -INFINITY) << i;
            if (i > last) {
                EXPECT_EQ(d.ids[at + i], 0) << i;
            }
        }
        for (int32_t & id : d.ids) {
            id %= int32_t(enc.ft.vocab_size);  // the tiny vocabulary; 0 and 1 stay
        }
        // Gives one token an emphasis, so that the weighting is part of the comparison as well. It
        // is set before the data is stored and written out, which keeps both sides on the same
        // input.
        d.weights[3] = 1.5f;
        data.push_back(d);
        runs.push_back("{\"kind\":\"t5\",\"name\":\"x\",\"ids\":" + json_list(d.ids) + ",\"weights\":" +
                       json_list(d.weights) + ",\"mask\":" + json_list(d.mask) + ",\"use_mask\":" +
                       (c.use_mask ? "true" : "false") + ",\"zero_masked\":" + (c.zero_masked ? "true" : "false") +
                       ",\"t5_mask_pad\":" + std::to_string(c.mask_pad) + "}");
    }
    // All cases go to the script in one call, and the results come back in the same order as data
    // and cases.
    const auto want = enc.reference(runs);
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        SCOPED_TRACE(c.name);
        // The same conditioner serves every case; the mask settings are public fields and are
        // changed between calls, so the weights are loaded just once.
        cond.use_t5_mask              = c.use_mask;
        cond.t5_mask_pad              = c.mask_pad;
        const DiffusionCondition got = cond.get_learned_condition_common(2, data[i], 2, c.zero_masked);
        const int64_t            n    = int64_t(data[i].ids.size());
        EXPECT_EQ(got.c_crossattn.shape(), (std::vector<int64_t>{ enc.ft.model_dim, n, 1 }));
        EXPECT_TRUE(close(got.c_crossattn, want[i].tensor("context")));
        // The mask holds nothing but 0 and -infinity, so it is compared exactly; a difference of
        // two infinities would be NaN and useless for a tolerance.
        EXPECT_EQ(got.c_vector.values(), want[i].tensor("vector").values());
        // the first pads unmasked: mask_pad entries from the last window's end id on
        const size_t first_pad = (data[i].ids.size() - 512) + (c.tokens - (n / 512 - 1) * 511) + 1;
        for (size_t k = 0; k < size_t(n); ++k) {
            // With a mask_pad of 3 and ten tokens, positions 11 to 13 are open besides the prompt
            // and its end id, and everything from 14 on is -infinity.
            const bool open = k < first_pad || k < first_pad + size_t(c.mask_pad);
            EXPECT_EQ(got.c_vector[int64_t(k)], open ? 0.0f : -INFINITY) << k;
        }
        if (c.zero_masked) {
            const int64_t w = enc.ft.model_dim;
            // Zeroing starts at the first pad even though mask_pad has opened three of them in the
            // returned mask. The context is therefore zeroed by the mask as it was before those
            // pads were opened.
            EXPECT_TRUE(all_zero(got.c_crossattn, int64_t(first_pad) * w, n * w));
            EXPECT_FALSE(all_zero(got.c_crossattn, 0, int64_t(first_pad) * w));
        }
    }
}

// The conditioner is built with no mask and a pad of 1, which is what an invalid item must leave
// in place. Items may be separated by commas or by semicolons with a space, and each invalid one
// costs a single warning.
TEST(T5Conditioner, ModelArgumentsAndRefusals) {
    struct Case {
        const char * name;
        const char * args;
        bool         use_mask;
        int          mask_pad;
        size_t       warnings;
    };
    const std::vector<Case> cases = {
        { "none", nullptr, false, 1, 0 },
        { "both set", "chroma_use_t5_mask=true,chroma_t5_mask_pad=3", true, 3, 0 },
        { "a later item wins, other keys ignored", "chroma_t5_mask_pad=2; other=1; chroma_t5_mask_pad=5", false, 5,
          0 },
        { "a non-integer pad", "chroma_t5_mask_pad=1.5", false, 1, 1 },
        { "a word that is not a boolean", "chroma_use_t5_mask=maybe", false, 1, 1 },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dv_test::LogCapture log;
        TensorStorageMap    none;
        // An empty catalogue means no T5 is built, so a null backend and manager are enough to
        // test how the arguments are read.
        T5CLIPEmbedder      cond(nullptr, none, false, 1, false, nullptr, c.args, TokenizerConfig(nullptr));
        EXPECT_EQ(cond.use_t5_mask, c.use_mask);
        EXPECT_EQ(cond.t5_mask_pad, c.mask_pad);
        size_t warned = 0;
        for (const auto & l : log.lines) {
            // Adds 1 for each matching warning; only the start of the message is compared, as the
            // rest depends on the argument.
            warned += l.level == DV_LOG_WARN &&
                      dv_test::LogCapture::message_of(l.text).rfind("ignoring invalid Chroma T5 model arg '", 0) == 0;
        }
        EXPECT_EQ(warned, c.warnings);
        EXPECT_EQ(cond.t5, nullptr);
        ConditionerParams params;
        params.text = "a cat";
        EXPECT_TRUE(cond.get_learned_condition(1, params).empty());
    }

    dv_test::LogCapture log;
    Encoders            enc({ false, false, true });
    T5CLIPEmbedder      cond(enc.cpu, enc.loader.tensor_storage_map, false, 0, false, enc.manager, nullptr,
                             TokenizerConfig(nullptr));
    T5TokenData         big;
    // Filled by hand instead of through the tokenizer: 65 windows of an ordinary id, with weights
    // and mask of the same length. The weights of the encoder are not loaded, so the refusal has
    // to happen first.
    big.ids.assign(65 * 512, 2);
    big.weights.assign(big.ids.size(), 1.0f);
    big.mask.assign(big.ids.size(), 0.0f);
    EXPECT_TRUE(cond.get_learned_condition_common(1, big, 0, false).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the prompt fills 65 windows of 512 tokens; at most 64 are encoded"), 1u);
}

// UMT5's compiled-in vocabulary is a stand-in: an encoder without a named
// tokenizer file is refused, naming where Wan's publisher ships the file,
// unless its weights declare the stand-in; a named file is what it
// tokenizes with (the stand-in's own text written out gives the compiled-in
// ids), and a file that is no tokenizer is refused by path.
TEST(T5Conditioner, Umt5NeedsItsTokenizerFileOrDeclaredStandIn) {
    dv_fixture::T5Fixture umt5;
    umt5.umt5                = true;
    // A catalogue of names and shapes is enough here, because the encoder is constructed but never
    // run.
    const TensorStorageMap encoder = block_test::catalogue_of(dv_fixture::t5_tensors(umt5, SD3CLIPEmbedder::kT5Prefix));
    block_test::TempDir    dir;
    const std::string      stand_in = dir.path + "/tokenizer.json";
    const std::string      broken   = dir.path + "/broken.json";
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // anything reads them. Binary mode keeps line endings as they are.
    std::ofstream(stand_in, std::ios::binary) << load_umt5_tokenizer_json();
    std::ofstream(broken, std::ios::binary) << "{\"model\": 1}";
    // Kept in a named variable because the case table stores only its c_str() pointer. The same
    // holds for the path of the broken file.
    const std::string main_stand_in = "main=" + stand_in;
    struct Case {
        const char * name;
        const char * tokenizer;
        bool         declared;
        std::string  error;  // empty: built
    };
    const std::vector<Case> cases = {
        { "no file", nullptr, false,
          "the UMT5 text encoder would tokenize with the compiled-in UMT5 vocabulary, a stand-in whose ids are not "
          "the published model's; name the real tokenizer file in dv_ctx_params_t::tokenizer (main slot): the "
          "tokenizer.json in google/umt5-xxl/ of the Wan checkpoint's repository" },
        { "declared stand-in", nullptr, true, "" },
        { "named file", main_stand_in.c_str(), false, "" },
        { "broken file", broken.c_str(), false, "failed to load tokenizer '" + broken + "': " },
        { "missing file", "/nonexistent/tokenizer.json", false,
          "failed to load tokenizer '/nonexistent/tokenizer.json': the file cannot be opened" },
    };
    dade_backend_t       cpu = dv_backend_cpu_init();
    // Supplies the expected ids from the compiled-in UMT5 vocabulary. The declared case and the
    // named file must both reproduce them.
    T5UniGramTokenizer   compiled(true);
    std::vector<int32_t> want;
    compiled.encode("a red fox in fresh snow", want, TokenPieceCallback(), nullptr);
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        TokenizerConfig config(k.tokenizer);
        config.stand_ins_declared = k.declared;
        try {
            T5CLIPEmbedder cond(cpu, encoder, true, 0, true, nullptr, nullptr, config);
            // Reached only when construction succeeded, which is right only for the cases without
            // an expected error.
            EXPECT_TRUE(k.error.empty()) << "built";
            ASSERT_NE(cond.t5, nullptr);
            std::vector<int32_t> got;
            cond.t5_tokenizer.encode("a red fox in fresh snow", got, TokenPieceCallback(), nullptr);
            EXPECT_EQ(got, want);
            EXPECT_NO_THROW(config.validate_usage());  // a named file was taken
        } catch (const std::runtime_error & e) {
            // Has to come before the prefix test, since every message starts with the empty string
            // and an unexpected refusal would pass.
            ASSERT_FALSE(k.error.empty()) << e.what();
            // Only the beginning is compared: for the broken file the expected text ends at the
            // colon, and the details after it are left open.
            EXPECT_EQ(std::string(e.what()).rfind(k.error, 0), 0u) << e.what();
        }
    }
    // plain T5's vocabulary is the published one: no file needed
    dv_fixture::T5Fixture t5;
    EXPECT_NO_THROW(T5CLIPEmbedder(cpu, block_test::catalogue_of(dv_fixture::t5_tensors(t5, SD3CLIPEmbedder::kT5Prefix)),
                                   false, 0, false, nullptr, nullptr, TokenizerConfig(nullptr)));
    dade_backend_free(cpu);
}

// -- Flux --

TEST(FluxConditioner, LayoutsEqualNumpy) {
    struct Case {
        const char * name;
        Present      present;
        size_t       clip_ids;
        size_t       t5_ids;
        bool         zero_masked;
        int64_t      tokens;
        const char * warning;
    };
    // T5 windows have 256 tokens, 255 ids and the end id, so 300 ids need two windows and 512
    // tokens. The context length follows T5 alone: 100 CLIP ids fill more than one CLIP window
    // without adding to it.
    const std::vector<Case> cases = {
        { "20 tokens", { true, false, true }, 20, 20, false, 256, nullptr },
        { "300 T5 tokens, 100 CLIP tokens", { true, false, true }, 100, 300, false, 512, nullptr },
        { "zero_masked", { true, false, true }, 20, 20, true, 256, nullptr },
        { "CLIP-L only", { true, false, false }, 20, 0, false, 256,
          "t5xxl text encoder not found! Prompt adherence might be degraded." },
        { "T5 only", { false, false, true }, 0, 20, false, 256,
          "clip_l text encoder not found! Prompt adherence might be degraded." },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the embedder, whose constructor logs the warning about a missing
        // encoder.
        dv_test::LogCapture log;
        Encoders            enc(c.present);
        FluxCLIPEmbedder cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager, TokenizerConfig(nullptr), enc.sizes);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_WARN, c.warning), 1u);
        }
        enc.load(cond, { cond.clip_l.get(), cond.t5.get() });
        std::vector<TokenList> lists(2);
        if (c.present.l) {
            lists[0] = padded(*cond.clip_l_tokenizer, raw_ids(c.clip_ids, 300, 49406, 5), 77);
        }
        if (c.present.t5) {
            lists[1] = padded(cond.t5_tokenizer, raw_ids(c.t5_ids, 2, 100, 6), 256);
        }
        const auto want = enc.reference({ "{\"kind\":\"flux\",\"name\":\"x\",\"lists\":" + lists_json(lists) +
                                          ",\"clip_skip\":2,\"zero_masked\":" + (c.zero_masked ? "true" : "false") +
                                          "}" });
        ASSERT_EQ(want.size(), 1u);
        const DiffusionCondition got = cond.get_learned_condition_common(2, lists, -1, c.zero_masked);
        // Without T5 the context is a block of zeros at the full width 4096, with two dimensions
        // and no batch dimension, unlike an encoded one.
        const std::vector<int64_t> shape = c.present.t5 ? std::vector<int64_t>{ enc.ft.model_dim, c.tokens, 1 }
                                                        : std::vector<int64_t>{ 4096, c.tokens };
        EXPECT_EQ(got.c_crossattn.shape(), shape);
        EXPECT_EQ(got.c_vector.shape(), (std::vector<int64_t>{ c.present.l ? enc.fl.hidden_size : 768 }));
        // The second alternative accepts an all-zero context without consulting the reference; the
        // branch below then decides whether zeros were right for this case, so an encoder that
        // wrongly returned zeros still fails.
        EXPECT_TRUE(close(got.c_crossattn, want[0].tensor("context")) || all_zero(got.c_crossattn));
        if (c.present.t5 && !c.zero_masked) {
            EXPECT_FALSE(all_zero(got.c_crossattn));
        } else {
            EXPECT_TRUE(all_zero(got.c_crossattn));
        }
        if (c.present.l) {
            EXPECT_TRUE(close(got.c_vector, want[0].tensor("vector")));
        } else {
            // The pooled vector comes from CLIP-L alone; without it there are 768 zeros in its
            // place.
            EXPECT_TRUE(all_zero(got.c_vector));
        }
    }
}

TEST(FluxConditioner, NoEncoderAndRefusals) {
    dv_test::LogCapture log;
    Encoders            none({ false, false, false });
    FluxCLIPEmbedder    empty(none.cpu, none.loader.tensor_storage_map, none.manager, TokenizerConfig(nullptr));
    EXPECT_EQ(log.count(DV_LOG_WARN, "IMPORTANT NOTICE: No text encoders provided, cannot process prompts!"), 1u);
    // Both pointers stay null, and the call below answers with an empty condition instead of zero
    // blocks.
    EXPECT_TRUE(empty.clip_l == nullptr && empty.t5 == nullptr);
    ConditionerParams params;
    params.text = "a cat";
    EXPECT_TRUE(empty.get_learned_condition(1, params).empty());

    Encoders               enc({ false, false, true });
    FluxCLIPEmbedder       cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager, TokenizerConfig(nullptr));
    std::vector<TokenList> lists(2);
    // 65 * 255 ids plus one end id per window make exactly 65 windows of 256, one above the limit.
    lists[1] = padded(cond.t5_tokenizer, raw_ids(65 * 255, 2, 100, 7), 256);
    ASSERT_EQ(lists[1].first.size(), 65u * 256);
    EXPECT_TRUE(cond.get_learned_condition_common(1, lists, 0, false).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "the prompt fills 65 windows of 256 tokens; at most 64 are encoded"), 1u);
}

// -- MiniT2I --

TEST(MiniT2IConditioner, WindowMaskAndZeros) {
    // This conditioner is given text and not ready-made ids, so the embedding table needs a row
    // for every id the tokenizer can produce; the tiny table of 100 would be too short.
    Encoders           enc({ false, false, true }, 32128);  // the T5 vocabulary: real prompts
    MiniT2IConditioner cond(enc.cpu, enc.loader.tensor_storage_map, enc.manager);
    ASSERT_NE(cond.t5, nullptr);
    enc.load(cond, { cond.t5.get() });
    ConditionerParams ten;
    ten.text = prompt_of(cond.t5_tokenizer, 10);
    ConditionerParams long_prompt;
    long_prompt.text = prompt_of(cond.t5_tokenizer, 300);
    const DiffusionCondition got = cond.get_learned_condition(2, ten);
    ASSERT_EQ(got.c_crossattn.shape(), (std::vector<int64_t>{ enc.ft.model_dim, 256, 1 }));
    ASSERT_EQ(got.c_vector.numel(), 256);
    for (int64_t i = 0; i < 256; ++i) {
        // The returned mask uses 1 for a prompt token and 0 for a pad, not the 0 and -infinity of
        // the other T5 conditioner. Position 10 is already 0, so no end id is counted after the
        // ten tokens.
        EXPECT_EQ(got.c_vector[i], i < 10 ? 1.0f : 0.0f) << i;
    }
    // the encoder saw the window's bias: the numpy encoder with the keys
    // past the prompt hidden
    std::vector<int32_t> ids;
    cond.t5_tokenizer.encode(ten.text, ids, TokenPieceCallback(), nullptr);
    // Rebuilds the window by hand for the reference: ten prompt ids, then pads up to 256.
    ids.resize(256, cond.t5_tokenizer.pad_token_id);
    // The encoder's bias is the additive form of the same mask, 0 for the ten prompt keys and
    // -infinity for the 246 pads.
    std::vector<float> bias(256, -INFINITY);
    std::fill(bias.begin(), bias.begin() + 10, 0.0f);
    // Reuses the reference's plain T5 case with a window of 256; weights of 1 and a mask pad of 0
    // leave out emphasis and unmasking.
    const auto want = enc.reference({ "{\"kind\":\"t5\",\"name\":\"x\",\"window\":256,\"ids\":" + json_list(ids) +
                                      ",\"weights\":" + json_list(std::vector<float>(256, 1.0f)) + ",\"mask\":" +
                                      json_list(bias) +
                                      ",\"use_mask\":true,\"zero_masked\":false,\"t5_mask_pad\":0}" });
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(close(got.c_crossattn, want[0].tensor("context")));

    const DiffusionCondition cut = cond.get_learned_condition(2, long_prompt);
    ASSERT_EQ(cut.c_vector.numel(), 256);
    // A prompt of 300 tokens is cut to the one window instead of starting a second, so every
    // position is a prompt token.
    EXPECT_EQ(cut.c_vector.values(), std::vector<float>(256, 1.0f));
    EXPECT_EQ(cut.c_crossattn.shape(), (std::vector<int64_t>{ enc.ft.model_dim, 256, 1 }));

    dv_test::LogCapture log;
    // The file holds a CLIP-L encoder, which this conditioner does not use, so it still reports
    // that it has no text encoder.
    Encoders            none({ true, false, false });
    MiniT2IConditioner  zero(none.cpu, none.loader.tensor_storage_map, none.manager);
    EXPECT_EQ(log.count(DV_LOG_WARN, "IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!"),
              1u);
    const DiffusionCondition z = zero.get_learned_condition(1, ten);
    // Without T5 the result is not empty, as it is for the other conditioners, but a zero context
    // of width 1024 with a zero mask, and again without a batch dimension.
    EXPECT_EQ(z.c_crossattn.shape(), (std::vector<int64_t>{ 1024, 256 }));
    EXPECT_EQ(z.c_vector.shape(), (std::vector<int64_t>{ 256 }));
    EXPECT_TRUE(all_zero(z.c_crossattn) && all_zero(z.c_vector));
    std::map<std::string, dade_tensor *> params;
    // With no encoder built no names are added, so a loader would have nothing to look for.
    zero.get_param_tensors(params);
    EXPECT_TRUE(params.empty());
}

} // namespace test_t5_conditioners
