// Qwen Image 2.1: configuration detection and the stage overlay on
// name-and-shape catalogues; the token layout as one table and its masks
// against tests/reference/qwen_image_21_reference.py (numpy); the model and
// the timestep embedding against the same reference, which reads the files
// the tests write; the prefix cache over a sampling run; the stage road
// chained over block ranges against the classic compute.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/recording_residency.h"
#include "support/tensor_catalogue.h"
#include "fake_gpu.h"

#include "core/dade_extend_backend.h"
#include "model/diffusion/qwen_image_21/qwen_image_21_runner.h"
#include "model_loader.h"
#include "pipeline/diffusion_engine.h"
#include "runtime/denoiser/random_generators.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_qwen_image_21 {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::LogCapture;
using Qwen::QwenImage21Config;
using Qwen::QwenImage21Layout;
using Qwen::QwenImage21StageSpec;

// Detection, the fixture writer and the runners are handed this same prefix, so the tensor names
// written to a weights file are the ones a runner looks for.
const std::string kPrefix = "model.diffusion_model";

// The prefix itself carries no trailing dot, as detect_from_weights takes it that way; the dot is
// added here. P("img_in.weight") gives "model.diffusion_model.img_in.weight".
std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// -- configuration --

TEST(QwenImage21Config, DetectionTable) {
    // A row lists only the tensors that matter to it, and the expectations cover the whole
    // configuration. A value that no listed tensor decides must therefore come out as its default,
    // for example 4096 for the hidden size.
    struct Case {
        const char *                         name;
        std::vector<dv_test::CatalogueEntry> entries;
        int32_t                              layers;
        int64_t                              head, mlp, hidden, in, out, ctx;
        bool                                 gated;
    };
    // The layer count is the highest block index plus one, while the widths come from the lowest
    // block. With blocks 8, 9 and 15 the count is 16, the head width is the 64 of block 8 and not
    // the 96 of block 15, and the MLP width is 700 and not 900. An img_in of 32 by 512 gives 32
    // input channels and a hidden size of 512. A gate_up weight sets the gated flag, and the 111
    // of proj beside it is ignored.
    const std::vector<Case> cases = {
        { "no_block", { { P("img_in.weight"), { 32, 512 } } }, 32, 128, 12288, 512, 32, 64, 4096, false },
        { "blocks_8_to_15",
          { { P("transformer_blocks.15.attn.norm_q.weight"), { 96 } },
            { P("transformer_blocks.8.attn.norm_q.weight"), { 64 } },
            { P("transformer_blocks.8.img_mlp.proj.weight"), { 256, 700 } },
            { P("transformer_blocks.9.img_mlp.proj.weight"), { 256, 900 } } },
          16, 64, 700, 4096, 64, 64, 4096, false },
        { "gate_up_wins",
          { { P("transformer_blocks.0.img_mlp.proj.weight"), { 4096, 111 } },
            { P("transformer_blocks.0.img_mlp.gate_up.weight"), { 4096, 24576 } },
            { P("proj_out.weight"), { 4096, 16 } },
            { P("txt_in.in_layer.weight"), { 3584, 4096 } } },
          1, 128, 12288, 4096, 64, 16, 3584, true },
        // a name without digits after the marker counts as block 0; the probe
        // block 0 is absent, so the head width keeps its default
        { "no_digits", { { P("transformer_blocks.x.attn.norm_q.weight"), { 80 } } }, 1, 128, 12288, 4096, 64, 64,
          4096, false },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const QwenImage21Config c = QwenImage21Config::detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.num_layers, k.layers);
        EXPECT_EQ(c.attention_head_dim, k.head);
        EXPECT_EQ(c.mlp_hidden_dim, k.mlp);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.in_channels, k.in);
        EXPECT_EQ(c.out_channels, k.out);
        EXPECT_EQ(c.context_dim, k.ctx);
        EXPECT_EQ(c.gated_mlp, k.gated);
        // The axes are the same in each row, also where the head width is detected as 64, so
        // detection does not scale them. Their sum, 16 + 56 + 56 = 128, is the default head width.
        EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{ 16, 56, 56 }));
    }
}

// The limit is on the layer count, which is one more than the index. Block 4096 would mean 4097
// layers and throws, while block 4095 gives exactly 4096 layers and loads.
TEST(QwenImage21Config, BlockIndexAbove4096FailsTheLoad) {
    const auto map = catalogue({ { P("transformer_blocks.4096.attn.norm_q.weight"), { 128 } } });
    EXPECT_THROW(QwenImage21Config::detect_from_weights(map, kPrefix), std::runtime_error);
    const auto ok = catalogue({ { P("transformer_blocks.4095.attn.norm_q.weight"), { 128 } } });
    EXPECT_EQ(QwenImage21Config::detect_from_weights(ok, kPrefix).num_layers, 4096);
}

// Builds an enabled stage for blocks b up to but not including e. The default widths 512 and 64
// are those of the with_in catalogue below, so a row that names only layers and range passes the
// width checks. The ownership flags keep their defaults here; stage_of sets them.
QwenImage21StageSpec spec(int32_t layers, int32_t b, int32_t e, int64_t h = 512, int64_t c = 64) {
    QwenImage21StageSpec s;
    s.enabled     = true;
    s.num_layers  = layers;
    s.block_begin = b;
    s.block_end   = e;
    s.hidden_size = h;
    s.context_dim = c;
    return s;
}

// Each refused row breaks one condition, and the thrown text must quote that condition. An
// accepted row must leave the declared values in the configuration in place of the detected ones.
TEST(QwenImage21Config, StageOverlayRefusesEachCondition) {
    // Block 3 is the highest index, so detection counts 4 layers here, and the two input weights
    // give a hidden size of 512 and a context width of 64. The catalogue blocks_only has the same
    // layer count but nothing that shows either width, and the empty one falls back to 32 layers.
    const auto with_in = catalogue({ { P("img_in.weight"), { 64, 512 } },
                                     { P("txt_in.in_layer.weight"), { 64, 512 } },
                                     { P("transformer_blocks.3.attn.norm_q.weight"), { 128 } } });
    const auto blocks_only = catalogue({ { P("transformer_blocks.3.attn.norm_q.weight"), { 128 } } });
    const auto none        = catalogue({});
    struct Case {
        const char *           name;
        const TensorStorageMap * map;
        QwenImage21StageSpec   s;
        const char *           condition;  // null: accepted
    };
    // Two rows fail on the same condition for different reasons. In fewer_than_stored the file
    // shows 4 layers and the stage declares 3; in no_block_below_32 no block is seen, so the
    // default of 32 is compared with the declared 16. A range of 4 to 4 is accepted although it
    // holds no block, and a width is compared only if the tensor that shows it is in the
    // catalogue.
    const std::vector<Case> cases = {
        { "no_layers", &with_in, spec(0, 0, 0), "spec.num_layers > 0" },
        { "begin_after_end", &with_in, spec(8, 5, 4),
          "spec.block_begin >= 0 && spec.block_begin <= spec.block_end && spec.block_end <= spec.num_layers" },
        { "end_past_total", &with_in, spec(8, 0, 9),
          "spec.block_begin >= 0 && spec.block_begin <= spec.block_end && spec.block_end <= spec.num_layers" },
        { "no_dims", &with_in, spec(8, 0, 4, 0, 64), "spec.hidden_size > 0 && spec.context_dim > 0" },
        { "fewer_than_stored", &with_in, spec(3, 0, 3), "num_layers <= spec.num_layers" },
        { "no_block_below_32", &none, spec(16, 0, 4), "num_layers <= spec.num_layers" },
        { "hidden_differs", &with_in, spec(8, 0, 4, 256, 64), "hidden_size == spec.hidden_size" },
        { "context_differs", &with_in, spec(8, 0, 4, 512, 32), "context_dim == spec.context_dim" },
        { "hidden_unseen_without_img_in", &blocks_only, spec(8, 2, 4, 256, 32), nullptr },
        { "empty_range", &with_in, spec(8, 4, 4), nullptr },
        { "above_4096", &with_in, spec(5000, 0, 4), "spec.num_layers <= 4096" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The configuration is detected anew for each row because apply_stage writes into it; a
        // shared one would carry the values of an accepted row into the next.
        QwenImage21Config c = QwenImage21Config::detect_from_weights(*k.map, kPrefix);
        // For blocks_only the detected values are 4 layers and widths of 4096; after the overlay
        // they must be the declared 8, 256 and 32.
        if (k.condition == nullptr) {
            EXPECT_NO_THROW(c.apply_stage(k.s, *k.map, kPrefix));
            EXPECT_EQ(c.num_layers, k.s.num_layers);
            EXPECT_EQ(c.hidden_size, k.s.hidden_size);
            EXPECT_EQ(c.context_dim, k.s.context_dim);
            EXPECT_TRUE(c.stage.enabled);
            continue;
        }
        // A plain try block is used because the message has to be read, and EXPECT_THROW would
        // check only the type. If the call returns, ADD_FAILURE marks the row as failed.
        try {
            c.apply_stage(k.s, *k.map, kPrefix);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error & e) {
            // The words after the condition pin its end, so a longer condition that merely begins
            // with the same text does not match.
            EXPECT_NE(std::string(e.what()).find(std::string(k.condition) + " does not hold"), std::string::npos)
                << e.what();
        }
    }
    // disabled: every detected value stays, the default 32 layers included
    QwenImage21Config c = QwenImage21Config::detect_from_weights(none, kPrefix);
    // If enabled, this stage would be refused, since the 32 default layers exceed its 3. With the
    // switch off apply_stage must neither check nor copy any of it, so the hidden size stays 4096
    // and not 7.
    QwenImage21StageSpec off = spec(3, 0, 1, 7, 7);
    off.enabled              = false;
    c.apply_stage(off, none, kPrefix);
    EXPECT_EQ(c.num_layers, 32);
    EXPECT_EQ(c.hidden_size, 4096);
    EXPECT_FALSE(c.stage.enabled);
}

// -- layout --

dv::Tensor<int> ids_of(const std::vector<int> & v) {
    // An empty list becomes an empty tensor and not a tensor of shape { 0 }. The layout takes that
    // as a prompt without slot ids, which is valid as long as there are no references.
    return v.empty() ? dv::Tensor<int>() : dv::Tensor<int>({ int64_t(v.size()) }, v);
}

// Expands pairs of id and count into one id per prompt token: { 0, 2 }, { 1, 1 }, { 0, 2 } gives 0
// 0 1 0 0. Id 0 is text, and id n marks the vision tokens that stand for the n-th reference,
// counted from 1.
std::vector<int> runs(std::initializer_list<std::pair<int, int>> parts) {
    std::vector<int> out;
    for (const auto & [id, n] : parts) {
        out.insert(out.end(), size_t(n), id);
    }
    return out;
}

// The last entry of sizes is the target and the ones before it are references, so a single size
// means an image without references. A layout that cannot be built throws, and the full text of
// the error is compared.
TEST(QwenImage21Layout, BuildTable) {
    struct Case {
        const char *                             name;
        int64_t                                  T;
        std::vector<int>                         ids;
        std::vector<std::pair<int64_t, int64_t>> sizes;
        const char *                             error;  // null: built
        // Number of tokens in front of the target, with each vision run already replaced by the
        // latents of its reference.
        int64_t                                  prefix;
        // Runs of text and images in sequence order, the target included.
        size_t                                   segments;
    };
    const char * invalid  = "Qwen Image 2.1: invalid image token layout";
    const char * mismatch = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
    const char * missing  = "Qwen Image 2.1: missing reference image slots";
    // A vision token stands for 4 latents. The 32 by 32 reference has 1024 of them and needs a run
    // of 1024 / 4 = 256, so 20 + 256 + 24 = 300 ids become a prefix of 20 + 1024 + 24 = 1068
    // tokens in 4 segments. A run of 255 is refused. In skipped_slot two references meet the ids 1
    // and 3, in two_refs_one_run the second reference has no run, and in ids_count 5 ids meet 6
    // prompt tokens.
    const std::vector<Case> cases = {
        { "text_only", 10, {}, { { 4, 5 } }, nullptr, 10, 2 },
        { "one_reference", 300, runs({ { 0, 20 }, { 1, 256 }, { 0, 24 } }), { { 32, 32 }, { 8, 8 } }, nullptr,
          20 + 1024 + 24, 4 },
        { "run_of_255", 300, runs({ { 0, 21 }, { 1, 255 }, { 0, 24 } }), { { 32, 32 }, { 8, 8 } }, mismatch, 0, 0 },
        { "skipped_slot", 12, runs({ { 0, 2 }, { 1, 1 }, { 0, 2 }, { 3, 1 }, { 0, 6 } }),
          { { 2, 2 }, { 2, 2 }, { 2, 2 } }, mismatch, 0, 0 },
        { "two_refs_one_run", 6, runs({ { 0, 2 }, { 1, 1 }, { 0, 3 } }), { { 2, 2 }, { 2, 2 }, { 3, 3 } }, missing,
          0, 0 },
        { "refs_without_ids", 6, {}, { { 2, 2 }, { 3, 3 } }, missing, 0, 0 },
        { "ids_count", 6, runs({ { 0, 5 } }), { { 3, 3 } }, invalid, 0, 0 },
        { "no_sizes", 6, {}, {}, invalid, 0, 0 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The prefix and segment numbers of a refused row are placeholders; the continue below
        // skips the checks that would read them.
        if (k.error != nullptr) {
            try {
                QwenImage21Layout::build(k.T, ids_of(k.ids), k.sizes);
                ADD_FAILURE() << "built";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), k.error);
            }
            continue;
        }
        const QwenImage21Layout L = QwenImage21Layout::build(k.T, ids_of(k.ids), k.sizes);
        EXPECT_EQ(L.prefix_tokens, k.prefix);
        EXPECT_EQ(L.segments.size(), k.segments);
        // The slot is an index into sizes, so the target, being last in both lists, has the slot
        // sizes.size() - 1.
        EXPECT_EQ(L.segments.back().slot, int32_t(k.sizes.size() - 1));
        // The source of a segment is where it starts in the prompt as given, before references are
        // expanded. The target follows the whole prompt, so its source is T.
        EXPECT_EQ(L.segments.back().source, k.T);
        // There is one position per token of the expanded sequence, and the position layout has to
        // report that same count.
        EXPECT_EQ(int64_t(L.positions.size()), L.position_layout.token_count);
    }
}

// The 4 × 5 target after 10 text tokens: (10, i, j), i in [-2, 1], j in
// [-3, 1]; text after an image continues past its larger side.
TEST(QwenImage21Layout, PositionsOfTheTargetAndTextAfterAnImage) {
    // Ten text tokens and 4 * 5 = 20 target tokens make 30 positions.
    const QwenImage21Layout L = QwenImage21Layout::build(10, {}, { { 4, 5 } });
    ASSERT_EQ(L.positions.size(), 30u);
    for (int64_t i = 0; i < 4; ++i) {
        for (int64_t j = 0; j < 5; ++j) {
            // The first axis holds the position after the text, the same for the whole image. The
            // other two are centred by subtracting half the side, rounded up: 2 for a height of 4
            // and 3 for a width of 5. Tokens run row by row, so row 1, column 2 is token 10 + 5 +
            // 2 = 17 with the position (10, -1, -1).
            EXPECT_EQ(L.positions[size_t(10 + i * 5 + j)], (std::vector<float>{ 10.0f, float(i - 2), float(j - 3) }));
        }
    }
    // Only the image forms a region here; the 10 text tokens lie in front of it and are in no
    // region.
    ASSERT_EQ(L.position_layout.regions.size(), 1u);
    EXPECT_EQ(L.position_layout.regions[0].begin, 10);
    EXPECT_EQ(L.position_layout.regions[0].count, 20);

    // one vision token for a 2 x 2 reference: text resumes at 2 + max(2, 2)
    const QwenImage21Layout R = QwenImage21Layout::build(5, ids_of(runs({ { 0, 2 }, { 1, 1 }, { 0, 2 } })),
                                                         { { 2, 2 }, { 1, 3 } });
    // The vision token is not kept beside the latents it stands for: 2 text, 4 reference, 2 text
    // and 3 target tokens give 11, although the prompt had 5 ids.
    ASSERT_EQ(R.positions.size(), 2u + 4u + 2u + 3u);
    // Token 6 is the first text after the reference, at 2 + 4 in the expanded sequence. Text uses
    // the same value on its three axes.
    EXPECT_EQ(R.positions[6], (std::vector<float>{ 4.0f, 4.0f, 4.0f }));
    // The target is 1 by 3, so its first token is shifted by 1 and by 2, half of each side rounded
    // up.
    EXPECT_EQ(R.positions[8], (std::vector<float>{ 6.0f, -1.0f, -2.0f }));  // target: p = 4 + 2
    // Sources count prompt ids and not expanded tokens. The reference run starts at id 2 and is
    // one id long, so the text after it starts at id 3, even though in the sequence it starts at
    // token 6.
    EXPECT_EQ(R.segments[1].source, 2);
    EXPECT_EQ(R.segments[2].source, 3);
}

// The reference gives one square mask over the whole sequence, and the layout gives one smaller
// mask per segment. Both must agree wherever a segment can look, and the square mask must block
// everything that lies behind the segment, because the segment masks have no column for it.
TEST(QwenImage21Layout, SegmentMasksEqualNumpyBlockCausalMask) {
    struct Case {
        const char *                             name;
        int64_t                                  T;
        std::vector<int>                         ids;
        std::vector<std::pair<int64_t, int64_t>> sizes;
    };
    // The rows vary what surrounds an image: no reference, one reference between texts, and a
    // sequence that starts with an image. The last one expands to 4 + 1 + 4 + 3 + 4 = 16 tokens,
    // with two references of equal area but different shape.
    const std::vector<Case> cases = {
        { "text_target", 6, {}, { { 2, 3 } } },
        { "text_ref_text_target", 7, runs({ { 0, 2 }, { 1, 2 }, { 0, 3 } }), { { 2, 4 }, { 3, 2 } } },
        { "two_refs", 6, runs({ { 1, 1 }, { 0, 1 }, { 2, 1 }, { 0, 3 } }), { { 2, 2 }, { 1, 4 }, { 2, 2 } } },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The script takes its arguments as words. For the second row they are ids=0,0,1,1,0,0,0
        // and sizes=2:4,3:2, height before width and the target last.
        std::string ids, sizes;
        for (int v : k.ids) {
            ids += (ids.empty() ? "" : ",") + std::to_string(v);
        }
        for (const auto & [h, w] : k.sizes) {
            sizes += (sizes.empty() ? "" : ",") + std::to_string(h) + ":" + std::to_string(w);
        }
        const auto ref = dv_test::reference_cases("qwen_image_21_reference.py", "layout n_txt=" + std::to_string(k.T) +
                                                                                   " ids=" + ids + " sizes=" + sizes);
        ASSERT_EQ(ref.size(), 1u);
        const QwenImage21Layout L = QwenImage21Layout::build(k.T, ids_of(k.ids), k.sizes);
        // The script prints the prefix length as its first word, so the comparison is made on
        // text.
        EXPECT_EQ(std::to_string(L.prefix_tokens), ref[0].words.at(0));
        const dv::Tensor<float> & pos  = ref[0].tensor("positions");
        const dv::Tensor<float> & mask = ref[0].tensor("mask");
        const int64_t             n    = int64_t(L.positions.size());
        ASSERT_EQ(mask.shape(0), n);
        for (int64_t t = 0; t < n; ++t) {
            for (int a = 0; a < 3; ++a) {
                // The three axes of a token lie next to each other in the reference tensor, hence
                // the index t * 3 + a.
                EXPECT_EQ(L.positions[size_t(t)][size_t(a)], pos.data()[t * 3 + a]) << t;
            }
        }
        const std::vector<dv::Tensor<float>> masks = L.segment_masks();
        ASSERT_EQ(masks.size(), L.segments.size());
        for (size_t s = 0; s < masks.size(); ++s) {
            const Qwen::QwenImage21Segment & g = L.segments[s];
            // Queries are counted over the whole sequence, so q indexes the square mask directly
            // and has to be reduced by g.start for the segment's own mask.
            for (int64_t q = g.start; q < g.end; ++q) {
                for (int64_t key = 0; key < n; ++key) {
                    const float want = mask.data()[q * n + key];
                    if (key >= g.end) {
                        EXPECT_TRUE(std::isinf(want));  // past the segment: never computed
                        continue;
                    }
                    // An empty mask means that the segment may see everything up to its end, which
                    // equals zeros in the reference. Otherwise a row is g.end values wide: for a
                    // target at tokens 6 to 12, query 7 and key 3 are at (7 - 6) * 12 + 3 = 15.
                    const float got = masks[s].empty() ? 0.0f : masks[s].data()[(q - g.start) * g.end + key];
                    EXPECT_EQ(got, want) << "segment " << s << " query " << q << " key " << key;
                }
            }
            if (!masks[s].empty()) {
                // The first dimension is the one that varies fastest, so the keys come first and
                // the queries second, in line with the index used above.
                EXPECT_EQ(masks[s].shape(), (std::vector<int64_t>{ g.end, g.end - g.start }));
            }
        }
    }
}

// The key must separate everything that makes recorded entries unusable for another evaluation:
// the slot and the two circular switches. The token count must report an overflow through its
// result instead of handing back a wrapped number.
TEST(QwenImage21Layout, PrefixKeyAndCheckedTokenCount) {
    EXPECT_EQ(Qwen::qwen_image_21_prefix_key(42, false, false), "qwen_image_2_1.prefix.42.circular.00");
    // The largest 64-bit slot has to be printed as an unsigned number; a signed conversion would
    // turn it into -1.
    EXPECT_EQ(Qwen::qwen_image_21_prefix_key(18446744073709551615ull, true, false),
              "qwen_image_2_1.prefix.18446744073709551615.circular.10");
    EXPECT_EQ(Qwen::qwen_image_21_prefix_key(7, false, true), "qwen_image_2_1.prefix.7.circular.01");
    int64_t n = 0;
    ASSERT_TRUE(Qwen::qwen_image_21_token_count(64, 64, 300, { { 32, 32 } }, n));
    // The 300 prompt tokens include the 256 vision tokens of the reference, which its 32 * 32 =
    // 1024 latents replace. They are therefore subtracted once, and 5164 remains.
    EXPECT_EQ(n, 4096 + 300 + 1024 - 256);
    // Here the product would be 2^80, which does not fit 64 bits. The next check overflows in a
    // reference instead, with 2^62 * 4 = 2^64, and the last one refuses a negative side.
    EXPECT_FALSE(Qwen::qwen_image_21_token_count(int64_t(1) << 40, int64_t(1) << 40, 1, {}, n));
    EXPECT_FALSE(Qwen::qwen_image_21_token_count(4, 4, 1, { { int64_t(1) << 62, 4 } }, n));
    EXPECT_FALSE(Qwen::qwen_image_21_token_count(-1, 4, 1, {}, n));
}

// -- the model on seeded weights --

QwenImage21Config tiny_config(bool gated, int32_t layers = 3) {
    // Two heads of 128 fill the hidden size of 256, and 128 is also the sum of the default
    // position axes. 256 is a multiple of 32, which matters to cache types that store values in
    // blocks, see CacheTypeBlockMustDivideHidden.
    QwenImage21Config c;
    c.hidden_size        = 256;
    c.attention_head_dim = 128;
    c.mlp_hidden_dim     = 512;
    c.context_dim        = 64;
    c.in_channels        = 64;
    c.out_channels       = 64;
    c.num_layers         = layers;
    c.gated_mlp          = gated;
    return c;
}

bool ends(const std::string & s, const std::string & suffix) {
    // The length is compared first because the subtraction is unsigned and would wrap for a suffix
    // longer than the string. An empty suffix matches any name, which is why DroppingRunner checks
    // for one before it filters.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The fixture writer's hand-listed tensors of the configuration.
std::vector<dv_fixture::FixtureTensor> model_tensors(const QwenImage21Config & c) {
    // Only in_channels is passed on, not out_channels; tiny_config sets both to 64. A new
    // configuration field that changes tensor shapes has to be copied here too, or the file will
    // not match the runner.
    dv_fixture::QwenImage21Fixture f;
    f.hidden   = c.hidden_size;
    f.head_dim = c.attention_head_dim;
    f.mlp      = c.mlp_hidden_dim;
    f.context  = c.context_dim;
    f.channels = c.in_channels;
    f.layers   = c.num_layers;
    f.gated    = c.gated_mlp;
    return dv_fixture::qwen_image_21_tensors(f, kPrefix);
}

// A runner whose graphs hand every prefix entry to the runner cache except
// those whose name ends in `dropped`: the recording step then comes out
// short of a block's entry, as a graph that lost a staged copy would.
class DroppingRunner : public Qwen::QwenImage21Runner {
  public:
    using QwenImage21Runner::QwenImage21Runner;

    // The base class builds the context, and only its callback for storing cache entries is
    // wrapped. A context without that callback, or an empty suffix, passes through unchanged.
    DADERunnerContext get_context(dade_cgraph * gf) override {
        DADERunnerContext ctx = QwenImage21Runner::get_context(gf);
        if (!dropped.empty() && ctx.cache_tensor) {
            // The captures are evaluated before the assignment, so store holds the original
            // callback and not the wrapper itself, which would recurse without end. The suffix is
            // copied as well, so a context already handed out keeps its filter when dropped is
            // changed later.
            ctx.cache_tensor = [store = ctx.cache_tensor, d = dropped](const std::string & name, dade_tensor * t) {
                if (!ends(name, d)) {
                    store(name, t);
                }
            };
        }
        return ctx;
    }

    // Ending of the entry names to hold back: ".1.v" drops the values of block 1. Empty, the
    // runner behaves like its base class.
    std::string dropped;
};

// A weights file of the configuration loaded into a runner on the CPU.
struct Loaded : flux_test::LoadedRunner<Qwen::QwenImage21Runner> {
    // Shared so that several runners can load one file; the directory lives until the last Loaded
    // that uses it is gone.
    std::shared_ptr<block_test::TempDir> dir;
    std::string                          path;

    // Passing the dir of an earlier Loaded as shared makes this one reuse that file instead of
    // writing its own. It must then be given the same configuration, as the runner works out its
    // sizes from the stored tensors. A backend, if given, takes the place of the CPU one.
    Loaded(const QwenImage21Config & c, const char * args = nullptr, const QwenImage21StageSpec & stage = {},
           std::shared_ptr<block_test::TempDir> shared = nullptr, dade_backend_t backend = nullptr,
           bool dropping = false) :
        dir(shared ? shared : std::make_shared<block_test::TempDir>()) {
        if (backend != nullptr) {
            // The base class already holds a CPU backend. It has to be released before the pointer
            // is overwritten, or nothing could free it any more.
            dade_backend_free(cpu);
            cpu = backend;
        }
        path = dir->path + "/w.safetensors";
        std::string error;
        // The seed is fixed, so equal configurations give equal weights. If writing fails, the
        // constructor returns with no runner set; this is why the tests assert the runner before
        // they use it.
        if (!shared && !dv_fixture::write_fixture_file(path, model_tensors(c), 77, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, !stage.enabled, runner,
                                         [&](const TensorStorageMap & stored) {
                                             // The runner is held by a pointer to its base class.
                                             // A test that passes dropping = true may cast it back
                                             // to DroppingRunner to set the suffix.
                                             if (dropping) {
                                                 return std::unique_ptr<Qwen::QwenImage21Runner>(
                                                     std::make_unique<DroppingRunner>(cpu, stored, kPrefix, manager,
                                                                                      args, stage));
                                             }
                                             return std::make_unique<Qwen::QwenImage21Runner>(cpu, stored, kPrefix,
                                                                                              manager, args, stage);
                                         });
    }
};

// Holds each input twice: as tensors for the runner and, for ids and sizes, as words for the
// reference script. make_inputs keeps the two in step. A test that replaces a tensor afterwards
// does not change the words, so it must not call reference with words that no longer fit.
struct Inputs {
    dv::Tensor<float>                        x, context, timesteps;
    std::vector<dv::Tensor<float>>           refs;
    dv::Tensor<int>                          ids;
    std::vector<std::pair<int64_t, int64_t>> sizes;  // (h, w), target last
    std::string                              ids_words, size_words;
};

// refs: (w, h) of each reference; ids: the slot-id runs of the prompt.
Inputs make_inputs(int64_t W, int64_t H, int64_t T, const std::vector<std::pair<int64_t, int64_t>> & refs,
                   const std::vector<int> & ids, uint32_t seed = 1, float t = 650.0f) {
    Inputs in;
    // Only the latent depends on the seed argument. The context and the references use fixed
    // seeds, so calls with different seeds and timesteps describe steps of one run with the same
    // prefix, which the cache tests rely on.
    in.x         = flux_test::seeded({ W, H, 64, 1 }, seed + 10);
    in.context   = flux_test::seeded({ 64, T, 1 }, 12);
    in.timesteps = dv::Tensor<float>::from_vector({ t });
    for (size_t i = 0; i < refs.size(); ++i) {
        in.refs.push_back(flux_test::seeded({ refs[i].first, refs[i].second, 64, 1 }, uint32_t(20 + i)));
        // The tensor is made width first, while sizes holds height first, so the pair is swapped.
        // A reference given as { 4, 2 } becomes a 4 x 2 tensor and the size 2:4.
        in.sizes.emplace_back(refs[i].second, refs[i].first);
    }
    // The target must be added after the references, because the layout takes the last size as the
    // target.
    in.sizes.emplace_back(H, W);
    in.ids = ids_of(ids);
    for (int v : ids) {
        in.ids_words += (in.ids_words.empty() ? "" : ",") + std::to_string(v);
    }
    for (const auto & [h, w] : in.sizes) {
        in.size_words += (in.size_words.empty() ? "" : ",") + std::to_string(h) + ":" + std::to_string(w);
    }
    return in;
}

dv::Tensor<float> reference(const Loaded & m, const Inputs & in) {
    const std::string ipath = flux_test::write_model_inputs(m.dir->path, in.x, in.context, in.timesteps, in.refs);
    // If the inputs cannot be written, the result is an empty tensor, and the shape comparison in
    // the caller fails.
    if (ipath.empty()) {
        return {};
    }
    // The sizes come from the configuration the runner detected, not from the one the test asked
    // for, so the script computes with what the runner really uses.
    const QwenImage21Config & c = m.runner->config;
    return flux_test::reference_out(
        "qwen_image_21_reference.py",
        "model " + m.path + " " + ipath + " hidden=" + std::to_string(c.hidden_size) +
            " head_dim=" + std::to_string(c.attention_head_dim) + " mlp=" + std::to_string(c.mlp_hidden_dim) +
            " layers=" + std::to_string(c.num_layers) + " n_txt=" + std::to_string(in.context.shape(1)) +
            " ids=" + in.ids_words + " sizes=" + in.size_words);
}

// The parameters hold pointers into the inputs, so the inputs must outlive the compute call; the
// non-const reference also keeps a temporary from being passed. With extra = false the runner
// receives neither the slot nor the ids.
DiffusionParams params_of(Inputs & in, uint64_t slot, bool extra = true) {
    DiffusionParams p;
    p.x           = &in.x;
    p.timesteps   = &in.timesteps;
    p.context     = &in.context;
    p.ref_latents = in.refs.empty() ? nullptr : &in.refs;
    if (extra) {
        QwenImage21Extra e;
        e.token_types = in.ids.empty() ? nullptr : &in.ids;
        e.slot        = slot;
        p.extra       = e;
    }
    return p;
}

TEST(QwenImage21Model, EqualsNumpyUnderTheCombinedMask) {
    struct Case {
        const char *                             name;
        bool                                     gated;
        int64_t                                  W, H, T;
        std::vector<std::pair<int64_t, int64_t>> refs;
        std::vector<int>                         ids;
    };
    const std::vector<Case> cases = {
        { "ungated_text_only", false, 4, 3, 6, {}, {} },
        // a 4 x 2 reference behind its run of two vision tokens, text after it
        { "gated_reference", true, 3, 3, 7, { { 4, 2 } }, runs({ { 0, 2 }, { 1, 2 }, { 0, 3 } }) },
        { "ungated_reference", false, 2, 3, 5, { { 2, 2 } }, runs({ { 0, 1 }, { 1, 1 }, { 0, 3 } }) },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // Slot 0 gives the prefix no identity, so no cache takes part and text, references and
        // target are evaluated together.
        Loaded m(tiny_config(k.gated));
        ASSERT_TRUE(m.runner);
        Inputs                  in  = make_inputs(k.W, k.H, k.T, k.refs, k.ids);
        const dv::Tensor<float> got = m.runner->compute(2, params_of(in, 0));
        const dv::Tensor<float> want = reference(m, in);
        ASSERT_FALSE(got.empty());
        // The output has the shape of the input latent: the prompt and reference tokens take part
        // in the attention, but only the target comes back.
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.W, k.H, 64, 1 }));
        EXPECT_EQ(got.shape(), want.shape());
        EXPECT_TRUE(close_to(got, want, 1e-4));
    }
}

// A refused input gives an empty tensor and exactly one error line, not an exception. All rows use
// the same runner, so a refusal must also leave it able to answer the next call.
TEST(QwenImage21Runner, RefusesBadInputs) {
    Loaded m(tiny_config(false, 1));
    ASSERT_TRUE(m.runner);
    const char * batch = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";
    struct Case {
        const char * name;
        Inputs       in;
        const char * says;
        bool         extra;
    };
    // Each row starts from inputs that fit together, and at most one tensor is then replaced
    // through cases.back(), so the message can be traced to a single cause. In ref_rank_3 the 2 by
    // 2 reference has 4 latents and its one vision token, so only the missing fourth dimension is
    // wrong.
    std::vector<Case> cases;
    cases.push_back({ "batch_of_two", make_inputs(2, 2, 3, {}, {}), batch, true });
    cases.back().in.x = flux_test::seeded({ 2, 2, 64, 2 }, 1);
    cases.push_back({ "two_timesteps", make_inputs(2, 2, 3, {}, {}), batch, true });
    cases.back().in.timesteps = dv::Tensor<float>::from_vector({ 1.0f, 2.0f });
    cases.push_back({ "context_width", make_inputs(2, 2, 3, {}, {}), batch, true });
    cases.back().in.context = flux_test::seeded({ 32, 3, 1 }, 1);
    cases.push_back({ "ref_rank_3", make_inputs(2, 2, 3, { { 2, 2 } }, runs({ { 0, 2 }, { 1, 1 } })),
                      "Qwen Image 2.1: invalid reference latent shape", true });
    cases.back().in.refs[0] = flux_test::seeded({ 2, 2, 64 }, 1);
    // Without the extras the runner gets no ids, so the reference has no run in the prompt to
    // replace.
    cases.push_back({ "refs_without_extra", make_inputs(2, 2, 3, { { 2, 2 } }, {}),
                      "Qwen Image 2.1: missing reference image slots", false });
    for (Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_TRUE(m.runner->compute(1, params_of(k.in, 0, k.extra)).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.says), 1u);
    }
}

// A value that cannot be used leaves the default in place and is reported; it does not stop the
// construction of the runner.
TEST(QwenImage21Runner, ModelArgs) {
    struct Case {
        const char * name;
        const char * args;
        bool         cache_on;
        // DADE_TYPE_COUNT is not a storage type; here it means "auto", where the type is chosen
        // when a prefix is recorded.
        dade_type    type;
        const char * warning;  // null: none
    };
    // Arguments may be separated by a comma or a semicolon, and a later one replaces an earlier
    // one: f16 followed by auto ends as auto. Keys meant for another model are skipped without a
    // warning. The type i32 is a known name but is refused because it cannot be converted to and
    // from F32.
    const std::vector<Case> cases = {
        { "none", nullptr, true, DADE_TYPE_COUNT, nullptr },
        { "off", "qwen_image_2_1_prefix_cache=false", false, DADE_TYPE_COUNT, nullptr },
        { "not_a_bool", "qwen_image_2_1_prefix_cache=maybe", true, DADE_TYPE_COUNT,
          "ignoring invalid Qwen Image 2.1 model arg 'qwen_image_2_1_prefix_cache=maybe'" },
        { "f16", "qwen_image_2_1_prefix_cache_type=f16", true, DADE_TYPE_F16, nullptr },
        { "q8_0", "qwen_image_2_1_prefix_cache_type=q8_0", true, DADE_TYPE_Q8_0, nullptr },
        { "back_to_auto", "qwen_image_2_1_prefix_cache_type=f16;qwen_image_2_1_prefix_cache_type=auto", true,
          DADE_TYPE_COUNT, nullptr },
        { "unknown", "qwen_image_2_1_prefix_cache_type=nope", true, DADE_TYPE_COUNT,
          "ignoring unknown Qwen Image 2.1 cache type 'nope'" },
        { "no_conversion", "qwen_image_2_1_prefix_cache_type=i32", true, DADE_TYPE_COUNT,
          "ignoring Qwen Image 2.1 cache type 'i32': runtime conversion to and from F32 is unavailable" },
        { "other_keys", "chroma_use_dit_mask=false,qwen_image_2_1_prefix_cache=0", false, DADE_TYPE_COUNT, nullptr },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // The capture has to exist before the runner is built, because the arguments are parsed,
        // and the warnings written, during construction.
        LogCapture log;
        Loaded     m(tiny_config(false, 1), k.args);
        ASSERT_TRUE(m.runner);
        EXPECT_EQ(m.runner->prefix_cache_enabled, k.cache_on);
        EXPECT_EQ(m.runner->prefix_cache_type, k.type);
        const auto warnings = log.at(DV_LOG_WARN, "");
        if (k.warning != nullptr) {
            EXPECT_EQ(log.count(DV_LOG_WARN, k.warning), 1u);
        } else {
            // The text after << is evaluated only if the check fails, so front() is not called on
            // an empty list.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
    EXPECT_TRUE(Qwen::QwenImage21Runner::supports_prefix_cache_type(DADE_TYPE_F32));
    EXPECT_TRUE(Qwen::QwenImage21Runner::supports_prefix_cache_type(DADE_TYPE_F16));
    EXPECT_FALSE(Qwen::QwenImage21Runner::supports_prefix_cache_type(DADE_TYPE_COUNT));
}

// A block of 32 values (Q4_0) divides 256 but not a width of 272 = 2 × 136.
TEST(QwenImage21Runner, CacheTypeBlockMustDivideHidden) {
    QwenImage21Config c  = tiny_config(false, 1);
    c.hidden_size        = 272;
    c.attention_head_dim = 136;
    LogCapture log;
    Loaded     m(c, "qwen_image_2_1_prefix_cache_type=q4_0");
    ASSERT_TRUE(m.runner);
    // 272 / 32 = 8.5, so a row of this width cannot be stored in whole blocks. The runner stays
    // usable and goes back to "auto".
    EXPECT_EQ(m.runner->prefix_cache_type, DADE_TYPE_COUNT);
    EXPECT_EQ(log.count(DV_LOG_WARN, "ignoring Qwen Image 2.1 cache type 'q4_0': block size 32 does not divide "
                                     "hidden size 272"),
              1u);
}

// -- the prefix cache over a sampling run --

std::string cache_entry(uint64_t slot, int block, const char * kv) {
    // Both circular switches are taken as off. Block 0 of slot 1 with ".k" gives
    // "qwen_image_2_1.prefix.1.circular.00.0.k".
    return Qwen::qwen_image_21_prefix_key(slot, false, false) + "." + std::to_string(block) + kv;
}

// Four steps of a guided pass: the conditioned and the unconditioned
// evaluations (slots 1 and 2) of each step, the latent and timestep moving.
// The first step records both prefixes, the later ones read them, and every
// output equals the same pass without the cache.
void four_step_pass(const char * args, double tol, bool flash, const char * type_name) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  cached(c, args);
    // The second runner loads the same file, so a difference between the two outputs can only come
    // from the cache.
    Loaded                  plain(c, "qwen_image_2_1_prefix_cache=false", {}, cached.dir);
    ASSERT_TRUE(cached.runner && plain.runner);
    // Both runners get the same attention setting; otherwise the comparison would also measure the
    // difference between the two attention paths.
    cached.runner->flash_attn_enabled = flash;
    plain.runner->flash_attn_enabled  = flash;
    // The prompt has 3 + 2 + 4 = 9 ids, and the two vision tokens stand for a reference of 2 by 4,
    // which is 8 latents. The prefix is therefore 3 + 8 + 4 = 15 tokens, the number found in the
    // log line and in the shape of the entries.
    const std::vector<int> ids = runs({ { 0, 3 }, { 1, 2 }, { 0, 4 } });
    LogCapture             log;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step + 1));
        for (uint64_t slot : { 1u, 2u }) {
            // The latent changes with the seed and the timestep runs through 900, 700, 500 and
            // 300, while the prompt and reference stay as they are. Entries from the first step
            // thus remain valid in the later ones.
            Inputs in = make_inputs(3, 2, 9, { { 2, 4 } }, ids, uint32_t(100 + step), 900.0f - 200.0f * float(step));
            if (slot == 2) {
                // The unconditioned slot gets another context. With equal contexts, reading the
                // entries of the wrong slot would go unnoticed.
                in.context = flux_test::seeded({ 64, 9, 1 }, 99);
            }
            if (step > 0) {
                // read mode: every block's entries are there with the token count
                Qwen::QwenImage21PrefixCache q;
                q.key_name    = Qwen::qwen_image_21_prefix_key(slot, false, false);
                q.token_count = 3 + 8 + 4;
                // The type is read from the first entry so that one helper serves F32 and F16. If
                // that entry is absent, F32 is a mere filler, and has_prefix_cache then refuses
                // the query.
                q.type        = cached.runner->runner_cache.get(cache_entry(slot, 0, ".k"))
                                    ? cached.runner->runner_cache.get(cache_entry(slot, 0, ".k"))->type
                                    : DADE_TYPE_F32;
                EXPECT_TRUE(cached.runner->has_prefix_cache(q));
            }
            const dv::Tensor<float> got  = cached.runner->compute(2, params_of(in, slot));
            const dv::Tensor<float> want = plain.runner->compute(2, params_of(in, slot));
            ASSERT_FALSE(got.empty());
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(close_to(got, want, tol));
        }
    }
    for (uint64_t slot : { 1u, 2u }) {
        const std::string line = "Qwen Image 2.1: cached prefix " + std::to_string(slot) + " (15 tokens, " +
                                 type_name + ")";
        // One line per slot over four steps shows that the prefix was recorded once and not again
        // at each step.
        EXPECT_EQ(log.count(DV_LOG_VERBOSE, line), 1u) << line;
        dade_tensor * k = cached.runner->runner_cache.get(cache_entry(slot, 1, ".k"));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(std::string(dade_type_name(k->type)), type_name);
        // An entry holds the full hidden width for each prefix token; the target tokens are not
        // part of it.
        EXPECT_EQ(k->ne[0], 256);
        EXPECT_EQ(k->ne[1], 15);
    }
    EXPECT_TRUE(plain.runner->runner_cache.committed.empty());
}

TEST(QwenImage21PrefixCache, FourStepPassEqualsUncachedF32) {
    four_step_pass(nullptr, 1e-5, false, "f32");
}

TEST(QwenImage21PrefixCache, FourStepPassEqualsUncachedF16) {
    // The tolerance is wider than for F32 because keys and values are rounded to half precision
    // when they are stored.
    four_step_pass("qwen_image_2_1_prefix_cache_type=f16", 1e-2, true, "f16");
}

// "auto" with flash attention on asks for F16 and checks that every
// attention call used flash attention. On the CPU every call does; on a
// device that declines the flash operator none does, so the run falls back
// to F32 with its line, and the output equals the uncached one.
TEST(QwenImage21PrefixCache, AutoRecordsF16WithFlashAndFallsBackWithout) {
    const QwenImage21Config c = tiny_config(false, 1);
    Inputs                  in = make_inputs(2, 2, 5, {}, {});
    const char * fallback = "Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run";
    {
        Loaded m(c);
        ASSERT_TRUE(m.runner);
        // This must be set before the first compute, since "auto" picks the type while recording.
        m.runner->flash_attn_enabled = true;
        LogCapture log;
        ASSERT_FALSE(m.runner->compute(1, params_of(in, 9)).empty());
        dade_tensor * k = m.runner->runner_cache.get(cache_entry(9, 0, ".k"));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->type, DADE_TYPE_F16);
        EXPECT_EQ(log.count(DV_LOG_VERBOSE, fallback), 0u);
        // flash off: "auto" records F32 from the start
        Loaded off(c, nullptr, {}, m.dir);
        ASSERT_FALSE(off.runner->compute(1, params_of(in, 9)).empty());
        dade_tensor * k2 = off.runner->runner_cache.get(cache_entry(9, 0, ".k"));
        ASSERT_NE(k2, nullptr);
        EXPECT_EQ(k2->type, DADE_TYPE_F32);
    }
    // A static local runs its initializer once per process, so repeating the test does not
    // register the device a second time.
    static dade_backend_reg_t reg = [] {
        fake_device::Config d;
        d.name           = "QFA0";
        d.description    = "GPU without flash attention";
        // The device computes on the CPU but declines the flash operator, so the fallback is
        // exercised without a GPU.
        d.compute_on_cpu = true;
        d.denied_ops     = { "FLASH_ATTN_EXT" };
        return fake_device::register_backend("QFA", { d });
    }();
    Loaded m(c, nullptr, {}, nullptr, dade_backend_dev_init(dade_backend_reg_dev_get(reg, 0), nullptr));
    Loaded plain(c, "qwen_image_2_1_prefix_cache=false", {}, m.dir);
    ASSERT_TRUE(m.runner && plain.runner);
    m.runner->flash_attn_enabled = true;
    LogCapture              log;
    const dv::Tensor<float> got = m.runner->compute(1, params_of(in, 9));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(log.count(DV_LOG_VERBOSE, fallback), 1u);
    EXPECT_TRUE(m.runner->f32_fallback_for_run);
    dade_tensor * k = m.runner->runner_cache.get(cache_entry(9, 0, ".k"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, DADE_TYPE_F32);
    // The uncached runner works on the CPU with flash attention left off, which is what the device
    // run is reduced to.
    EXPECT_TRUE(close_to(got, plain.runner->compute(1, params_of(in, 9)), 1e-5));
    // the fallback holds for the run: the next step reads the F32 entries
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 9)).empty());
    EXPECT_EQ(log.count(DV_LOG_VERBOSE, fallback), 1u);
}

// Recording needs three things: a slot other than 0, the extras that carry it, and at least one
// token in front of the target. Each part removes one of them; the evaluation must still succeed
// and leave no entries.
TEST(QwenImage21PrefixCache, NeverCachesWithoutIdentityPrefixOrExtras) {
    const QwenImage21Config c = tiny_config(false, 1);
    Loaded                  m(c);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(2, 2, 4, {}, {});
    struct Case {
        const char * name;
        uint64_t     slot;
        bool         extra;
    };
    for (const Case & k : { Case{ "identity_0", 0, true }, Case{ "no_extras", 5, false } }) {
        SCOPED_TRACE(k.name);
        ASSERT_FALSE(m.runner->compute(1, params_of(in, k.slot, k.extra)).empty());
        EXPECT_TRUE(m.runner->runner_cache.committed.empty());
    }
    // a prompt of no text: the target alone, no prefix to record
    Inputs none = make_inputs(2, 2, 0, {}, {});
    ASSERT_FALSE(m.runner->compute(1, params_of(none, 5)).empty());
    EXPECT_TRUE(m.runner->runner_cache.committed.empty());
}

// Entries recorded under other circular switches are another key: the
// runner records afresh instead of reading them.
TEST(QwenImage21PrefixCache, CircularPaddingChangesTheKey) {
    const QwenImage21Config c = tiny_config(false, 1);
    Loaded                  m(c);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(2, 2, 4, {}, {});
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 3)).empty());
    // The switch is changed on the runner between two calls with the same slot and inputs, so the
    // key is the only thing that can keep the entries apart.
    m.runner->circular_x_enabled = true;
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 3)).empty());
    // The entries of the first call are still there: recording under the new key adds to the cache
    // and does not replace the older prefix.
    EXPECT_NE(m.runner->runner_cache.get("qwen_image_2_1.prefix.3.circular.00.0.k"), nullptr);
    EXPECT_NE(m.runner->runner_cache.get("qwen_image_2_1.prefix.3.circular.10.0.k"), nullptr);
}

// An entry of the wrong token count (a cache left incomplete) is not read:
// has_prefix_cache refuses it and the step records again.
TEST(QwenImage21PrefixCache, IncompleteCacheIsNotRead) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  m(c);
    ASSERT_TRUE(m.runner);
    Inputs in = make_inputs(2, 2, 4, {}, {});
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 3)).empty());
    Qwen::QwenImage21PrefixCache q;
    // Four text tokens and no reference make a prefix of 4 tokens. The query is then changed one
    // field at a time, and set back, so each refusal has one cause.
    q.key_name    = Qwen::qwen_image_21_prefix_key(3, false, false);
    q.token_count = 4;
    EXPECT_TRUE(m.runner->has_prefix_cache(q));
    q.token_count = 5;
    EXPECT_FALSE(m.runner->has_prefix_cache(q));
    q.token_count = 4;
    q.type        = DADE_TYPE_F16;
    EXPECT_FALSE(m.runner->has_prefix_cache(q));
    // Only one of the four entries is removed, the values of block 1. That is enough to make the
    // whole prefix unreadable, since a step needs the keys and values of each block.
    m.runner->runner_cache.committed.erase(cache_entry(3, 1, ".v"));
    q.type = DADE_TYPE_F32;
    EXPECT_FALSE(m.runner->has_prefix_cache(q));
}


// The engine's guided pass of four steps with this runner set through its
// seam: the conditioned and unconditioned evaluations carry slots 1 and 2,
// each prefix is recorded once at step 1 and read at steps 2 to 4, and the
// pass equals the same pass with the cache off.
dv::Tensor<float> engine_pass(std::shared_ptr<Qwen::QwenImage21Runner> runner) {
    // Runs the engine's own sampling without loading a model: configuration, version, runner and
    // generator are set by hand. They have to be in place before sample is called, and the version
    // and configuration before build_denoiser.
    ZeziriZereduvivDADE engine;
    dv_ctx_params_t     p;
    dv_ctx_params_init(&p);
    engine.model_config    = std::make_unique<ZeziriZereduvivDADE::ModelConfig>(p);
    engine.version         = VERSION_QWEN_IMAGE_2_1;
    engine.diffusion_model = runner;
    EXPECT_TRUE(engine.build_denoiser());
    auto rng = std::make_shared<PhiloxRNG>();
    // The generator, latent, noise and conditions are all seeded, so two calls differ only in the
    // runner that is passed in.
    rng->manual_seed(42);
    engine.sampler_rng = rng;
    DiffusionCondition cond, uncond, img_cond;
    // Both prompts have 6 tokens, which is the count in the expected log lines, but different
    // contents, so the two prefixes cannot stand in for each other.
    cond.c_crossattn   = flux_test::seeded({ 64, 6, 1 }, 31);
    uncond.c_crossattn = flux_test::seeded({ 64, 6, 1 }, 32);
    dv_guidance_params_t guidance{};
    // A scale other than 1 makes the unconditioned evaluation count, so both slots are used at
    // each step.
    guidance.txt_cfg = 4.0f;
    guidance.img_cfg = 4.0f;
    const dv::Tensor<float> init  = flux_test::seeded({ 3, 2, 64, 1 }, 33);
    const dv::Tensor<float> noise = flux_test::seeded({ 3, 2, 64, 1 }, 34);
    // Five noise levels make four steps, one for each pair of neighbours, ending at 0.
    const std::vector<float> sigmas = { 1.0f, 0.8f, 0.55f, 0.3f, 0.0f };
    return engine.sample(engine.diffusion_model, false, init, noise, cond, uncond, img_cond, dv::Tensor<float>(),
                         1.0f, guidance, 1.0f, 0, SAMPLE_METHOD_EULER, engine.is_flow_denoiser(), nullptr, sigmas, {},
                         RefImageParams(), dv::Tensor<float>(), dv::Tensor<float>(), 1.0f, 0, 0.0f, nullptr, false,
                         dv::Tensor<float>());
}

// F32 entries within 1e-5; F16 ones, named or chosen by "auto" with flash
// attention on, within 1e-2. Both passes run with the same attention.
TEST(QwenImage21PrefixCache, EnginePassOfFourStepsEqualsUncached) {
    struct Case {
        const char * name;
        const char * args;
        bool         flash;
        double       tol;
        const char * type_name;
    };
    const Case cases[] = {
        { "f32_auto_without_flash", nullptr, false, 1e-5, "f32" },
        { "f16_named", "qwen_image_2_1_prefix_cache_type=f16", true, 1e-2, "f16" },
        { "f16_auto_with_flash", nullptr, true, 1e-2, "f16" },
    };
    const QwenImage21Config c = tiny_config(false, 2);
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        auto cached = std::make_shared<Loaded>(c, k.args);
        auto plain  = std::make_shared<Loaded>(c, "qwen_image_2_1_prefix_cache=false", QwenImage21StageSpec(),
                                              cached->dir);
        ASSERT_TRUE(cached->runner && plain->runner);
        cached->runner->flash_attn_enabled = k.flash;
        plain->runner->flash_attn_enabled  = k.flash;
        // This form of shared_ptr points to the runner but shares ownership of the whole Loaded.
        // The weights, backend and manager the runner depends on thus stay alive while the engine
        // holds it.
        std::shared_ptr<Qwen::QwenImage21Runner> a(cached, cached->runner.get());
        std::shared_ptr<Qwen::QwenImage21Runner> b(plain, plain->runner.get());
        LogCapture                               log;
        const dv::Tensor<float>                  got = engine_pass(a);
        const std::string line_1 = std::string("Qwen Image 2.1: cached prefix 1 (6 tokens, ") + k.type_name + ")";
        const std::string line_2 = std::string("Qwen Image 2.1: cached prefix 2 (6 tokens, ") + k.type_name + ")";
        // The lines are counted before the uncached pass runs, so the numbers belong to the cached
        // pass alone.
        const size_t      recorded_1 = log.count(DV_LOG_VERBOSE, line_1);
        const size_t      recorded_2 = log.count(DV_LOG_VERBOSE, line_2);
        const dv::Tensor<float> want = engine_pass(b);
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(recorded_1, 1u) << line_1;
        EXPECT_EQ(recorded_2, 1u) << line_2;
        EXPECT_TRUE(close_to(got, want, k.tol));
        // the pass ended the runner's run: the entries went with it
        EXPECT_TRUE(cached->runner->runner_cache.committed.empty());
    }
}

// A recording step whose entries come out short of a block: the runner
// clears what it recorded, warns once, and evaluates the rest of the run
// without the cache, each step equal to the uncached one; the next run
// tries again.
TEST(QwenImage21PrefixCache, IncompleteRecordingDisablesCachingForTheRun) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  m(c, nullptr, {}, nullptr, nullptr, true);
    Loaded                  plain(c, "qwen_image_2_1_prefix_cache=false", {}, m.dir);
    ASSERT_TRUE(m.runner && plain.runner);
    // The cast is valid because the last constructor argument above made the factory build a
    // DroppingRunner.
    auto * dropping    = static_cast<DroppingRunner *>(m.runner.get());
    // With two layers, ".1.v" is the value entry of the last block. The other three entries are
    // stored, so the recording looks complete except for one.
    dropping->dropped  = ".1.v";
    const char * warn  = "Qwen Image 2.1: incomplete prefix cache; disabling it for this sampling run";
    const char * saved = "Qwen Image 2.1: cached prefix 4 (6 tokens, f32)";
    LogCapture   log;
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE("step " + std::to_string(step + 1));
        Inputs in = make_inputs(3, 2, 6, {}, {}, uint32_t(40 + step), 900.0f - 250.0f * float(step));
        const dv::Tensor<float> got  = m.runner->compute(1, params_of(in, 4));
        const dv::Tensor<float> want = plain.runner->compute(1, params_of(in, 4));
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(want.empty());
        // The step that tried to record must also give a correct result: losing an entry affects
        // what is kept, not what is computed.
        EXPECT_TRUE(close_to(got, want, 1e-6));
        EXPECT_TRUE(m.runner->cache_disabled_for_run);
        EXPECT_TRUE(m.runner->runner_cache.committed.empty());
    }
    // A single warning over three steps shows that steps 2 and 3 did not try to record again.
    EXPECT_EQ(log.count(DV_LOG_WARN, warn), 1u);
    EXPECT_EQ(log.count(DV_LOG_VERBOSE, saved), 0u);
    // a new run starts clean; with every entry stored it records
    m.runner->runner_end();
    dropping->dropped.clear();
    Inputs in = make_inputs(3, 2, 6, {}, {}, 50);
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 4)).empty());
    EXPECT_FALSE(m.runner->cache_disabled_for_run);
    EXPECT_EQ(log.count(DV_LOG_VERBOSE, saved), 1u);
    EXPECT_NE(m.runner->runner_cache.get(cache_entry(4, 1, ".v")), nullptr);
    EXPECT_EQ(log.count(DV_LOG_WARN, warn), 1u);
}

// A compute that the residency manager refuses room for (status -2) while
// the prefix is recorded: the runner clears the cache, warns, disables
// caching for the run and evaluates once more without it, which fits; the
// rest of the run stays uncached, and the next run tries again.
TEST(QwenImage21PrefixCache, AllocationFailureRetriesWithoutTheCache) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  m(c);
    ASSERT_TRUE(m.runner);
    Inputs   in  = make_inputs(3, 2, 6, {}, {});
    // the largest request of an uncached evaluation
    uint64_t most = 0;
    // The first function grants every request and notes the largest total, extra plus current
    // bytes. That number is then used as the limit, so the test needs no fixed memory size.
    m.manager->fits_fn = [&](const DeviceMemoryRequest & r, const std::vector<dade_tensor *> &) {
        most = std::max(most, r.extra_runtime_bytes + r.current_runtime_bytes);
        return true;
    };
    const dv::Tensor<float> want = m.runner->compute(1, params_of(in, 0));
    ASSERT_FALSE(want.empty());
    ASSERT_GT(most, 0u);
    // Ends the first run so that the measured evaluation leaves nothing behind for the next one.
    m.runner->runner_end();
    // recording stages its copies on top: refused
    m.manager->fits_fn = [&](const DeviceMemoryRequest & r, const std::vector<dade_tensor *> &) {
        // An uncached evaluation needs at most this amount and fits exactly; a recording one needs
        // additional room for its copies and is refused.
        return r.extra_runtime_bytes + r.current_runtime_bytes <= most;
    };
    m.manager->ensure_answer = false;
    LogCapture              log;
    const dv::Tensor<float> got = m.runner->compute(1, params_of(in, 4));
    ASSERT_FALSE(got.empty());
    // A tolerance of zero is possible because the retry does the same work as the first
    // evaluation, on the same weights and inputs.
    EXPECT_TRUE(close_to(got, want, 0.0));
    EXPECT_EQ(log.count(DV_LOG_WARN, "Qwen Image 2.1: insufficient memory for prefix caching; retrying without it "
                                     "for this sampling run"),
              1u);
    EXPECT_TRUE(m.runner->cache_disabled_for_run);
    EXPECT_TRUE(m.runner->runner_cache.committed.empty());
    // later steps of the run do not try again
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 4)).empty());
    EXPECT_EQ(log.count(DV_LOG_WARN, "Qwen Image 2.1: insufficient memory for prefix caching; retrying without it "
                                     "for this sampling run"),
              1u);
    // a new run starts clean and records
    m.runner->runner_end();
    // Without the limit the recording fits, so the entries checked below can be stored.
    m.manager->fits_fn = nullptr;
    ASSERT_FALSE(m.runner->compute(1, params_of(in, 4)).empty());
    EXPECT_FALSE(m.runner->cache_disabled_for_run);
    EXPECT_NE(m.runner->runner_cache.get(cache_entry(4, 0, ".k")), nullptr);
}

// -- the staged road --

QwenImage21StageSpec stage_of(const QwenImage21Config & c, int32_t b, int32_t e, bool embed, bool head) {
    // Takes the layer count and widths from the configuration, so the stage agrees with the
    // weights. In a chain, embed belongs to the stage that gets the raw inputs and head to the one
    // that returns the image.
    QwenImage21StageSpec s = spec(c.num_layers, b, e, c.hidden_size, c.context_dim);
    s.owns_embedders       = embed;
    s.owns_final_layer     = head;
    return s;
}

TEST(QwenImage21Stage, ChainedStagesEqualTheClassicCompute) {
    const QwenImage21Config c = tiny_config(true, 3);
    Loaded                  whole(c, "qwen_image_2_1_prefix_cache=false");
    ASSERT_TRUE(whole.runner);
    const std::vector<int> ids = runs({ { 0, 2 }, { 1, 2 }, { 0, 3 } });
    Inputs                 in  = make_inputs(3, 2, 7, { { 4, 2 } }, ids);
    const dv::Tensor<float> want = whole.runner->compute(2, params_of(in, 0));
    ASSERT_FALSE(want.empty());
    // Width, height, prompt length and the references as width and height, in the order
    // make_inputs takes them and not the height-first order of Inputs::sizes.
    Qwen::QwenImage21Runner::StageGeometry g{ 3, 2, 7, { { 4, 2 } } };

    // Each split covers blocks 0 to 3 without gaps or overlap, the end of a range not included.
    // The single range also shows that a stage may hold both ends of the model.
    const std::vector<std::vector<std::pair<int32_t, int32_t>>> splits = { { { 0, 3 } },
                                                                           { { 0, 1 }, { 1, 3 } },
                                                                           { { 0, 1 }, { 1, 2 }, { 2, 3 } } };
    for (const auto & ranges : splits) {
        SCOPED_TRACE(std::to_string(ranges.size()) + " stages");
        dv::Tensor<float> hop;
        for (size_t s = 0; s < ranges.size(); ++s) {
            const bool first = s == 0, last = s + 1 == ranges.size();
            Loaded     st(c, nullptr, stage_of(c, ranges[s].first, ranges[s].second, first, last), whole.dir);
            ASSERT_TRUE(st.runner);
            // Only the first stage receives the timestep, latent, context and references; a later
            // one gets the hop of the stage before it. The ids go to each stage, since each must
            // build the same token layout.
            hop = st.runner->compute_stage(2, g, first ? in.timesteps : dv::Tensor<float>(),
                                           first ? in.x : dv::Tensor<float>(),
                                           first ? in.context : dv::Tensor<float>(), first ? dv::Tensor<float>() : hop,
                                           first ? in.refs : std::vector<dv::Tensor<float>>(), in.ids);
            ASSERT_FALSE(hop.empty());
            if (!last) {
                // The rows are 6 target, 7 prompt and 8 reference tokens, less the 2 vision tokens
                // that the reference replaces, plus 10 more: 29 in total. The test below finds the
                // same 10 extra rows with another geometry.
                EXPECT_EQ(hop.shape(), (std::vector<int64_t>{ 256, 6 + 7 + 8 - 2 + 10, 1 }));
            }
        }
        EXPECT_EQ(hop.shape(), want.shape());
        EXPECT_TRUE(close_to(hop, want, 1e-5));
    }
}

TEST(QwenImage21Stage, RefusalsAndTheRunKey) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  first(c, nullptr, stage_of(c, 0, 1, true, false));
    Loaded                  second(c, nullptr, stage_of(c, 1, 2, false, true), first.dir);
    ASSERT_TRUE(first.runner && second.runner);
    Inputs                                 in = make_inputs(2, 2, 5, {}, {});
    Qwen::QwenImage21Runner::StageGeometry g{ 2, 2, 5, {} };
    // The capture spans the whole test, so the error counts below add up from one refusal to the
    // next.
    LogCapture                             log;
    const dv::Tensor<float>                hop = first.runner->compute_stage(2, g, in.timesteps, in.x, in.context, {},
                                                                             {}, {});
    ASSERT_EQ(hop.shape(), (std::vector<int64_t>{ 256, 4 + 5 + 10, 1 }));

    const char * geometry = "Qwen Image 2.1 stage: the latent, context or references disagree with the declared "
                            "geometry";
    const char * hop_bad  = "Qwen Image 2.1 stage: the hop does not match the declared geometry";
    // two references for a geometry of none
    EXPECT_TRUE(first.runner->compute_stage(2, g, in.timesteps, in.x, in.context, {}, { in.x, in.x }, {}).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, geometry), 1u);
    // a hop one row short
    dv::Tensor<float> short_hop = flux_test::seeded({ 256, 18, 1 }, 3);
    // The declared geometry asks for 4 + 5 + 10 = 19 rows and the hop has 18. A stage has to
    // compare the hop with the geometry, because the hop itself does not say which image it
    // belongs to.
    EXPECT_TRUE(second.runner->compute_stage(2, g, {}, {}, {}, short_hop, {}, {}).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, hop_bad), 1u);
    // a geometry whose token count overflows is refused, never sized
    Qwen::QwenImage21Runner::StageGeometry huge{ int64_t(1) << 40, int64_t(1) << 40, 5, {} };
    // The hop is a valid one for the small geometry. The refusal must come from the token count,
    // and it uses the same message, so its count rises to 2.
    EXPECT_TRUE(second.runner->compute_stage(2, huge, {}, {}, {}, hop, {}, {}).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, hop_bad), 2u);

    // the text length is not part of the key; the target size is
    ASSERT_FALSE(second.runner->compute_stage(2, g, {}, {}, {}, hop, {}, {}).empty());
    EXPECT_TRUE(second.runner->runner_started);
    // The key holds the target width and height only. While it stays the same, calls belong to one
    // run of the stage.
    EXPECT_EQ(second.runner->stage_graph_key, "2x2");
    Inputs                                 in7 = make_inputs(2, 2, 7, {}, {});
    Qwen::QwenImage21Runner::StageGeometry g7{ 2, 2, 7, {} };
    const dv::Tensor<float> hop7 = first.runner->compute_stage(2, g7, in7.timesteps, in7.x, in7.context, {}, {}, {});
    ASSERT_FALSE(hop7.empty());
    // The number of "remove" calls to the residency manager shows whether a run was ended. It is
    // noted here so that the two following calls can be told apart: 7 prompt tokens instead of 5
    // must leave it unchanged, and a new target width must raise it by one.
    const size_t ends_before = second.manager->calls("remove").size();
    ASSERT_FALSE(second.runner->compute_stage(2, g7, {}, {}, {}, hop7, {}, {}).empty());
    EXPECT_EQ(second.manager->calls("remove").size(), ends_before);
    Inputs                                 in3 = make_inputs(3, 2, 5, {}, {});
    Qwen::QwenImage21Runner::StageGeometry g3{ 3, 2, 5, {} };
    const dv::Tensor<float> hop3 = first.runner->compute_stage(2, g3, in3.timesteps, in3.x, in3.context, {}, {}, {});
    ASSERT_FALSE(hop3.empty());
    ASSERT_FALSE(second.runner->compute_stage(2, g3, {}, {}, {}, hop3, {}, {}).empty());
    EXPECT_EQ(second.manager->calls("remove").size(), ends_before + 1);
    EXPECT_EQ(second.runner->stage_graph_key, "3x2");
}

// The six conditions refuse the load with a message, never an abort.
TEST(QwenImage21Stage, DeclarationThatDisagreesWithTheWeightsFailsTheLoad) {
    const QwenImage21Config c = tiny_config(false, 2);
    Loaded                  m(c);
    ModelLoader             loader;
    ASSERT_TRUE(loader.init_from_file(m.path, ""));
    QwenImage21StageSpec s = stage_of(c, 0, 2, true, true);
    // The stored weights have a hidden size of 256, so the declared 128 contradicts them, while
    // the rest of the stage fits.
    s.hidden_size          = 128;
    try {
        // The runner is built directly here, with the backend and manager borrowed from m, so the
        // exception from its constructor can be caught and its text read.
        Qwen::QwenImage21Runner r(m.cpu, loader.tensor_storage_map, kPrefix, m.manager, nullptr, s);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("hidden_size == spec.hidden_size"), std::string::npos) << e.what();
    }
}

// -- the timestep embedding --

TEST(QwenTimestepEmbedding, EqualsNumpy) {
    struct Case {
        const char * name;
        int64_t      in, emb, out, cond;
        bool         bias;
        // Number of tensors the block declares: two weights, two more with bias, and one further
        // weight without bias if there is a condition.
        size_t       tensors;
        // Expected output width. It is out where that is set, as in the second row with 16, and
        // emb where out is 0.
        int64_t      width;
    };
    const std::vector<Case> cases = {
        { "qwen21_no_bias", 256, 64, 0, 0, false, 2, 64 },
        { "bias_and_width", 32, 48, 16, 0, true, 4, 16 },
        { "condition", 32, 48, 0, 24, true, 5, 48 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        Qwen::TimestepEmbedding block(k.in, k.emb, k.out, k.cond, k.bias);
        // Names and shapes come from the block itself, and the weights file is written from them.
        // The expected count guards against a tensor that is absent on both sides.
        const auto              shapes = flux_test::declared_shapes(block, "block");
        EXPECT_EQ(shapes.size(), k.tensors);
        block_test::TempDir dir;
        const std::string   wpath = dir.path + "/w.safetensors";
        std::vector<dv_fixture::FixtureTensor> tensors;
        for (const auto & [name, ne] : shapes) {
            tensors.push_back({ name, ne, ends(name, ".bias") ? dv_fixture::Fill::Bias : dv_fixture::Fill::Weight,
                                DADE_TYPE_F32 });
        }
        std::string error;
        ASSERT_TRUE(dv_fixture::write_fixture_file(wpath, tensors, 5, &error)) << error;
        const dv::Tensor<float>             sample = flux_test::seeded({ k.in, 3 }, 1);
        // The width is raised to at least 1 so that a valid tensor exists in rows without a
        // condition; it is then neither written nor passed to the block.
        const dv::Tensor<float>             cond   = flux_test::seeded({ std::max<int64_t>(k.cond, 1), 3 }, 2);
        std::vector<block_test::FileWeight> in     = { { "sample", DADE_TYPE_F32, sample } };
        if (k.cond > 0) {
            in.push_back({ "condition", DADE_TYPE_F32, cond });
        }
        const std::string ipath = dir.path + "/in.safetensors";
        ASSERT_TRUE(block_test::write_weights(ipath, block_test::WeightFormat::SAFETENSORS, in));
        dade_backend_t cpu = dv_backend_cpu_init();
        dv::Tensor<float> got;
        {
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file(wpath, ""));
            block_test::BlockRunner r(cpu);
            r.init(block, loader.tensor_storage_map, "block");
            ASSERT_TRUE(r.load(loader));
            auto out = r.run([&](DADERunnerContext * ctx) {
                dade_tensor * s = r.make_optional_input(sample);
                // A null condition selects the path without one, and the input file leaves it out
                // under the same test, so the block and the script see the same inputs.
                dade_tensor * q = k.cond > 0 ? r.make_optional_input(cond) : nullptr;
                return block.forward(ctx, s, q);
            });
            ASSERT_TRUE(out.has_value());
            // The result is copied out of the inner scope, which ends the runner and the loader
            // before the backend they used is freed.
            got = *out;
        }
        dade_backend_free(cpu);
        const auto ref = dv_test::reference_cases("qwen_image_21_reference.py", "timestep " + wpath + " " + ipath);
        ASSERT_EQ(ref.size(), 1u);
        EXPECT_EQ(got.shape(), (std::vector<int64_t>{ k.width, 3 }));
        EXPECT_TRUE(close_to(got, ref[0].tensor("out"), 1e-5));
    }
}

} // namespace test_qwen_image_21
