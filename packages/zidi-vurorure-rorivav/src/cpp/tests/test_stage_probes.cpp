// Model file probes over generated GGUF headers: expert layers, the choice
// of host-resident expert layers with its messages, drafter sidecar facts
// and overrides, and keys stored with an unexpected type (which must count
// as missing rather than end the process).
#include "gguf_builder.h"
#include "rodiv.h"
#include "stage_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace test_stage_probes {

namespace {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;

// Gives each test a real file on disk, since the probes take a path and read the header
// themselves. Nothing removes the files afterwards.
class StageProbes : public ::testing::Test {
  protected:
    // The name is the only varying part of the path, so two tests that pass the same name would
    // overwrite each other's file.
    std::string path(const std::string & name) {
        return ::testing::TempDir() + "stage_probes_" + name + ".gguf";
    }

    // A header with the given tensors (names only matter) and pairs.
    std::string write(const std::string & name, const std::vector<std::string> & tensors,
                      const std::function<void(GgufBuilder &)> & kv) {
        GgufBuilder b;
        // The pairs come from a callback, so a test can leave out a key or store it with the wrong
        // type.
        kv(b);
        for (const auto & t : tensors) {
            b.add_tensor(TensorSpec{ t, DADE_TYPE_F32, { 4 } });
        }
        const std::string p = path(name);
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used
        // in a function that returns a string. A failed write is recorded, and the test still goes
        // on with the path.
        EXPECT_TRUE(b.write(p));
        return p;
    }
};

// Seven names, of which three count. The others each break one part of the rule: "x7" is not a
// layer number, "token_embd" has no block prefix, "blk.3.ffn_up" lacks the expert suffix, and
// "blk.4ffn_up_exps" lacks the dot before "ffn_".
TEST_F(StageProbes, ExpertLayerNames) {
    const std::string p = write("names",
                                { "blk.7.ffn_gate_exps.weight", "blk.8.ffn_gate_up_exps.weight",
                                  "blk.9.ffn_down_chexps.weight", "blk.x7.ffn_up_exps.weight",
                                  "token_embd.ffn_up_exps", "blk.3.ffn_up.weight", "blk.4ffn_up_exps.weight" },
                                [](GgufBuilder & b) { b.set_str("general.architecture", "rodiv"); });
    // One flag per layer, indexed by the absolute layer number, so the vector must reach the end
    // of the range that is asked for.
    std::vector<uint8_t> flags(12, 0);
    std::string          error;
    ASSERT_TRUE(collect_moe_layers(p.c_str(), 0, 12, flags, error));
    std::vector<uint8_t> want(12, 0);
    want[7] = want[8] = want[9] = 1;
    EXPECT_EQ(flags, want);
    // The range bounds which layers count.
    std::vector<uint8_t> some(12, 0);
    // The end is exclusive: 8 to 9 marks layer 8 alone, giving a sum of 1. An inclusive end would
    // mark layer 9 too and give 2.
    ASSERT_TRUE(collect_moe_layers(p.c_str(), 8, 9, some, error));
    EXPECT_EQ(some[7] + some[8] + some[9], 1);
    EXPECT_FALSE(collect_moe_layers((p + ".missing").c_str(), 0, 12, flags, error));
    EXPECT_EQ(error, "cannot read GGUF header: " + p + ".missing");
}

// The expert-tensor name rule, ".ffn_" then up, down, gate or gate_up, then
// "_exps" or "_chexps" anywhere in the name, on spellings that meet it and
// near misses that must not.
TEST(StageProbeNames, ExpertTensorNames) {
    struct Case {
        const char * name;
        bool         expert;
    };
    const Case cases[] = {
        { "blk.0.ffn_up_exps.weight", true },
        { "blk.0.ffn_down_exps.weight", true },
        { "blk.0.ffn_gate_exps.weight", true },
        { "blk.0.ffn_gate_up_exps.weight", true },
        { "blk.0.ffn_up_chexps.weight", true },
        { "blk.0.ffn_gate_up_chexps", true },
        { "x.ffn_.ffn_down_exps", true },      // a second ".ffn_" serves
        { "a.ffn_up_a.ffn_up_exps", true },
        { ".ffn_up_expsx", true },              // a search, not a whole-name match
        { "blk.0.ffn_up.weight", false },
        { "blk.0.ffn_upexps.weight", false },
        { "blk.0.ffn_up_exp.weight", false },
        { "blk.0.ffn_up_ch_exps.weight", false },
        { "blk.0.ffn_up_chchexps", false },
        { "blk.0.ffn_gate_down_exps", false },
        { "blk.0.ffn_norm_exps", false },
        { "blk.0ffn_up_exps", false },          // no dot before "ffn_"
        { "blk.0.FFN_up_exps", false },
        { ".ffn_up_", false },
        { "", false },
    };
    // The name is streamed on failure because the rows share one assertion.
    for (const Case & c : cases) {
        EXPECT_EQ(is_expert_tensor_name(c.name), c.expert) << c.name;
    }
    // Null is kept out of the table because the loop streams each name into the failure message.
    EXPECT_FALSE(is_expert_tensor_name(nullptr));
}

// One params record is reused and changed step by step, so each block below depends on the fields
// left by the one before it.
TEST_F(StageProbes, ContextMoeLayers) {
    const std::string p = write("moe",
                                { "blk.3.ffn_up_exps.weight", "blk.5.ffn_down_exps.weight", "blk.9.ffn_gate_exps.weight" },
                                [](GgufBuilder & b) {
                                    b.set_str("general.architecture", "rodiv");
                                    b.set_u32("rodiv.block_count", 12);
                                });
    // Zero initialisation leaves layer_start and layer_end at 0, which here selects the whole
    // model: all three expert layers are found, as the refusal of 4 shows.
    dudavo_params params{};
    params.model_path = p.c_str();
    std::vector<int> layers;
    std::string      error;
    // Asking for 2 of the expert layers 3, 5 and 9 yields the lowest two, in ascending order.
    ASSERT_TRUE(context_moe_layers(&params, nullptr, 2, layers, error)) << error;
    EXPECT_EQ(layers, (std::vector<int>{ 3, 5 }));
    EXPECT_FALSE(context_moe_layers(&params, nullptr, 4, layers, error));
    EXPECT_EQ(error, "dudavo_create: n_cpu_moe 4 is larger than the 3 MoE layers this context holds");

    // The range is refused by its own limit even though the file declares only 12 blocks, and even
    // though the 1 layer asked for could be met.
    params.layer_end = 4097;
    EXPECT_FALSE(context_moe_layers(&params, nullptr, 1, layers, error));
    EXPECT_EQ(error, "dudavo_create: layer range ends past 4096, which n_cpu_moe cannot name");

    // Equal bounds other than 0 and 0 form an empty range, so layer 5 is not counted although it
    // has experts. The request then fails as too large for 0 layers.
    params.layer_start = 5;
    params.layer_end   = 5;
    EXPECT_FALSE(context_moe_layers(&params, nullptr, 1, layers, error));
    EXPECT_EQ(error, "dudavo_create: n_cpu_moe 1 is larger than the 0 MoE layers this context holds");

    // The range goes back to the whole model so that the empty merge path is the only thing left
    // to refuse.
    params.layer_start = 0;
    params.layer_end   = 0;
    const char * empty[] = { "" };
    params.merge_paths   = empty;
    params.n_merge_paths = 1;
    EXPECT_FALSE(context_moe_layers(&params, nullptr, 1, layers, error));
    EXPECT_EQ(error, "dudavo_create: merge_paths[0] is empty");
}

// The rows all end in the same message, so a missing key and a mistyped one look alike to the
// caller. The tensor is a valid expert name in each row, which leaves the metadata as the sole
// cause of the failure.
TEST_F(StageProbes, MissingOrMistypedBlockCount) {
    struct C {
        const char *                       name;
        std::function<void(GgufBuilder &)> kv;
    } cases[] = {
        { "no architecture", [](GgufBuilder & b) { b.set_u32("rodiv.block_count", 4); } },
        { "no count", [](GgufBuilder & b) { b.set_str("general.architecture", "rodiv"); } },
        { "count stored as i32", [](GgufBuilder & b) {
             b.set_str("general.architecture", "rodiv");
             // The value 4 would be usable; only its stored type differs from the u32 that the
             // other tests write.
             b.set_i32("rodiv.block_count", 4);
         } },
        { "architecture stored as u32", [](GgufBuilder & b) { b.set_u32("general.architecture", 3); } },
    };
    for (const auto & c : cases) {
        // The pointer difference is the row's index, which gives each row its own file.
        const std::string p = write(std::string("bc_") + std::to_string(&c - cases), { "blk.0.ffn_up_exps.weight" }, c.kv);
        dudavo_params params{};
        params.model_path = p.c_str();
        std::vector<int> layers;
        std::string      error;
        EXPECT_FALSE(context_moe_layers(&params, nullptr, 1, layers, error)) << c.name;
        EXPECT_EQ(error, "GGUF has no block_count: " + p) << c.name;
        EXPECT_FALSE(gguf_has_latent_moe(p.c_str())) << c.name;
    }
}

TEST_F(StageProbes, LatentMoeVocabAndHeaderFacts) {
    const std::string latent = write("latent", { "token_embd.weight" }, [](GgufBuilder & b) {
        b.set_str("general.architecture", "kimi");
        // The key starts with the value of general.architecture, so the probe has to read the
        // architecture before it can look up the length.
        b.set_u32("kimi.expert_latent_length", 8);
        b.set_arr_str("tokenizer.dade.tokens", { "a", "b" });
    });
    EXPECT_TRUE(gguf_has_latent_moe(latent.c_str()));
    EXPECT_TRUE(gguf_has_vocab(latent.c_str()));
    std::string arch;
    bool        has = false;
    ASSERT_TRUE(gguf_header_facts(latent.c_str(), "token_embd.weight", arch, has));
    EXPECT_EQ(arch, "kimi");
    EXPECT_TRUE(has);
    // The same architecture without the length key, the token list or a tensor: each fact must
    // come from the header's contents and not from the architecture name.
    const std::string plain = write("plain", {}, [](GgufBuilder & b) { b.set_str("general.architecture", "kimi"); });
    EXPECT_FALSE(gguf_has_latent_moe(plain.c_str()));
    EXPECT_FALSE(gguf_has_vocab(plain.c_str()));
    ASSERT_TRUE(gguf_header_facts(plain.c_str(), "token_embd.weight", arch, has));
    EXPECT_FALSE(has);
    // The marker shows that a failed read leaves the caller's string untouched.
    arch = "kept";
    EXPECT_FALSE(gguf_header_facts("/nonexistent/x.gguf", "token_embd.weight", arch, has));
    EXPECT_EQ(arch, "kept");
}

// The accepted row has nextn between 1 and blocks - 1: 1 of 5 passes, while 4 of 4 and 0 of 4 are
// refused.
TEST_F(StageProbes, SidecarOverrides) {
    struct C {
        const char * name;
        uint32_t     blocks, nextn;
        bool         ok;
    } cases[] = {
        { "one mtp block", 5, 1, true }, { "nextn equals blocks", 4, 4, false }, { "nextn 0", 4, 0, false },
    };
    for (const auto & c : cases) {
        // Two rows begin with "n", so the nextn value is what keeps their file names apart
        // (side_n4 and side_n0).
        const std::string p = write(std::string("side_") + c.name[0] + std::to_string(c.nextn), {}, [&](GgufBuilder & b) {
            b.set_str("general.architecture", "hy_v4_flash");
            b.set_u32("hy_v4_flash.block_count", c.blocks);
            b.set_u32("hy_v4_flash.nextn_predict_layers", c.nextn);
        });
        std::vector<rodiv_model_kv_override> ov;
        std::string                          error;
        EXPECT_EQ(mtp_sidecar_overrides(p.c_str(), ov, error), c.ok) << c.name;
        if (c.ok) {
            // A fatal check, because the lines below index up to element 2.
            ASSERT_EQ(ov.size(), 3u);
            EXPECT_STREQ(ov[0].key, "hy_v4_flash.block_count");
            EXPECT_EQ(ov[0].val_i64, (int64_t) c.blocks);
            EXPECT_STREQ(ov[1].key, "hy_v4_flash.nextn_predict_layers");
            EXPECT_EQ(ov[1].val_i64, (int64_t) c.nextn);
            // The list ends with an entry whose key is empty, which is how a reader of the array
            // finds its end. Hence three entries for two overrides.
            EXPECT_EQ(ov[2].key[0], '\0');
        } else {
            EXPECT_EQ(error, "the MTP shard does not declare an MTP block (hy_v4_flash.nextn_predict_layers)");
        }
    }
    std::vector<rodiv_model_kv_override> ov;
    std::string                          error;
    // An unreadable file has its own message, distinct from a header that was read but declares no
    // usable block.
    EXPECT_FALSE(mtp_sidecar_overrides("/nonexistent/side.gguf", ov, error));
    EXPECT_EQ(error, "cannot read the MTP shard header");
}

} // namespace

}  // namespace test_stage_probes
