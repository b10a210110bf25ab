// Name tables of language-model files: architectures, key patterns, tensor
// names and infos in their fixed order (checked against digests of the name
// lists), formatting, look-ups and the capability lists. The member lists
// below are written out independently of the tables.
#include "rodiv-arch.h"
#include "rodiv_test_util.h"

#include <set>
#include <stdexcept>

namespace test_rodiv_arch {

namespace {

// FNV-1a over the names joined by line feeds.
uint64_t digest(const std::vector<std::string> & items) {
    // The 64-bit offset basis. The product below wraps modulo 2^64, which the hash relies on and
    // which is well defined for unsigned numbers.
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < items.size(); ++i) {
        // The separator makes the borders between names count: "ab", "c" is hashed as "ab\nc" and
        // "a", "bc" as "a\nbc", which would be the same bytes without it.
        const std::string s = (i ? "\n" : "") + items[i];
        // Unsigned, so that a byte of 0x80 or more is not sign-extended and the digest does not
        // depend on whether char is signed.
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

TEST(RodivArch, TablesHaveTheirSizesAndOrder) {
    std::vector<std::string> archs, keys, tensors, infos;
    const std::vector<llm_arch> all = llm_arch_all();
    // The placeholder for unknown architectures is counted too. Adding an architecture changes
    // this number and the digest together.
    ASSERT_EQ(all.size(), 181u);
    for (size_t i = 0; i < all.size(); ++i) {
        // The enum values have to run from 0 without gaps and in the order of the list, so that a
        // value can stand for a position.
        ASSERT_EQ(size_t(all[i]), i);
        archs.push_back(llm_arch_name(all[i]));
    }
    EXPECT_EQ(archs.front(), "clip");
    EXPECT_EQ(archs.back(), "(unknown)");
    EXPECT_EQ(all.back(), LLM_ARCH_UNKNOWN);
    // The digest covers spelling and order at once. It shows that something changed but not what,
    // so the size and position checks before it are there to narrow that down.
    EXPECT_EQ(digest(archs), 0xc2088c778d4beee4ull);

    ASSERT_EQ(LLM_KV_NAMES.size(), 317u);
    size_t i = 0;
    for (const auto & kv : LLM_KV_NAMES) {
        // Walking the table has to give the ids 0 to 316 in turn, so a key left out shows at the
        // first id after it.
        ASSERT_EQ(size_t(kv.first), i++);
        keys.push_back(kv.second);
    }
    EXPECT_EQ(digest(keys), 0x30d49925e0f23e49ull);

    ASSERT_EQ(LLM_TENSOR_NAMES.size(), 415u);
    // Started again for the tensor names, whose ids are numbered from 0 as well.
    i = 0;
    for (const auto & tn : LLM_TENSOR_NAMES) {
        ASSERT_EQ(size_t(tn.first), i++);
        tensors.push_back(tn.second);
    }
    EXPECT_EQ(digest(tensors), 0xe896ea9ff0574129ull);

    // Four fewer than the names, because four tensors have a name but no info. With these gaps
    // there is no check of id against position as in the loops above.
    ASSERT_EQ(LLM_TENSOR_INFOS.size(), 411u);
    // Indexed with the layer enum, so the texts have to stand in the order of its values.
    const char * layers[] = { "input", "repeating", "output" };
    for (const auto & ti : LLM_TENSOR_INFOS) {
        // Each entry becomes one line of name, layer and operation, so the digest also changes if
        // a tensor moves to another layer kind or operation.
        infos.push_back(std::string(LLM_TENSOR_NAMES.at(ti.first)) + " " + layers[ti.second.layer] + " " +
                        dade_op_name(ti.second.op));
    }
    EXPECT_EQ(digest(infos), 0x71b8a1698b34a823ull);
}

TEST(RodivArch, NameLookups) {
    // Look-ups need the exact name: other case or a trailing blank gives the unknown architecture,
    // and so does an empty string.
    struct Case {
        std::string name;
        llm_arch    want;
    };
    const Case cases[] = {
        { "rodiv", LLM_ARCH_RODIV }, { "clip", LLM_ARCH_CLIP }, { "domynedge", LLM_ARCH_DOMYNEDGE },
        { "RODIV", LLM_ARCH_UNKNOWN }, { "", LLM_ARCH_UNKNOWN }, { "rodiv ", LLM_ARCH_UNKNOWN },
        { "(unknown)", LLM_ARCH_UNKNOWN }, { "qwen3", LLM_ARCH_QWEN3 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(llm_arch_from_string(c.name), c.want) << c.name;
        // The second entry point has to agree with the first on every case.
        EXPECT_EQ(rodiv_arch_from_string(c.name), c.want) << c.name;
    }
    EXPECT_STREQ(llm_arch_name(LLM_ARCH_UNKNOWN), "(unknown)");
    // One past the last value, which is 180. It has no table entry and gives a plain "unknown"
    // without brackets, unlike the real LLM_ARCH_UNKNOWN.
    EXPECT_STREQ(llm_arch_name(llm_arch(181)), "unknown");
    EXPECT_STREQ(rodiv_arch_name(LLM_ARCH_GEMMA4_ASSISTANT), "gemma4-assistant");
}

TEST(RodivArch, KeyFormatting) {
    // The object holds the architecture, and calling it with a key puts the architecture's name
    // into the pattern.
    EXPECT_EQ(LLM_KV(LLM_ARCH_RODIV)(LLM_KV_CONTEXT_LENGTH), "rodiv.context_length");
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN3)(LLM_KV_BLOCK_COUNT), "qwen3.block_count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN3)(LLM_KV_GENERAL_ARCHITECTURE), "general.architecture");
    // Patterns without a place for the architecture come out the same for any of them, so general
    // keys can be formed before the architecture is known.
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), "general.architecture");
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_BLOCK_COUNT), "(unknown).block_count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_RODIV, "tool_use")(LLM_KV_TOKENIZER_CHAT_TEMPLATE), "tokenizer.chat_template.tool_use");
    // The suffix is joined with a dot at the very end, also for keys that begin with the
    // architecture.
    EXPECT_EQ(LLM_KV(LLM_ARCH_RODIV, "x")(LLM_KV_EXPERT_COUNT), "rodiv.expert_count.x");
    EXPECT_EQ(rodiv_arch_kv_name(LLM_ARCH_MAMBA, LLM_KV_SSM_CONV_KERNEL), "mamba.ssm.conv_kernel");
    EXPECT_EQ(LLM_KV(LLM_ARCH_RODIV)(LLM_KV_SPLIT_COUNT), "split.count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_RODIV)(LLM_KV_TOKENIZER_MODEL), "tokenizer.dade.model");
    try {
        // Formatting a key is strict where llm_arch_name is lenient: a value outside the table
        // throws. FAIL below is reached only if it does not.
        LLM_KV(llm_arch(500))(LLM_KV_BLOCK_COUNT);
        FAIL();
    } catch (const std::out_of_range & e) {
        // The two blanks after the colon are part of the text.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
}

TEST(RodivArch, TensorNames) {
    // bid is the block number and xid a second number such as the expert's; -1 stands for none.
    struct Case {
        llm_tensor   tensor;
        const char * suffix;
        int          bid, xid;
        std::string  want;
    };
    // Numbers are used only where the name has a place for them, so "output.bias" ignores both 7
    // and 9. A null suffix also drops the dot before it.
    const Case cases[] = {
        { LLM_TENSOR_ATTN_Q, "weight", 3, -1, "blk.3.attn_q.weight" },
        { LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1, "token_embd.weight" },
        { LLM_TENSOR_FFN_GATE_EXP, "weight", 2, 5, "blk.2.ffn_gate.5.weight" },
        { LLM_TENSOR_ATTN_Q, nullptr, 0, -1, "blk.0.attn_q" },
        { LLM_TENSOR_OUTPUT, "bias", 7, 9, "output.bias" },
        { LLM_TENSOR_ROPE_FREQS, "weight", 4, -1, "rope_freqs.weight" },
        { LLM_TENSOR_DEC_ATTN_Q, "weight", 1, -1, "dec.blk.1.attn_q.weight" },
        { LLM_TENSOR_POSNET_CONV1, "bias", 2, -1, "posnet.2.conv1.bias" },
    };
    for (const auto & c : cases) {
        const LLM_TN_IMPL tn(LLM_ARCH_RODIV, c.tensor, c.suffix, c.bid, c.xid);
        EXPECT_EQ(tn.str(), c.want);
        // Written with the string on the left, to cover the comparison operator as well as str().
        EXPECT_TRUE(c.want == tn);
        // The name does not depend on the architecture.
        EXPECT_EQ(LLM_TN_IMPL(LLM_ARCH_QWEN3, c.tensor, c.suffix, c.bid, c.xid).str(), c.want);
    }
}

TEST(RodivArchDeathTest, TensorWithoutName) {
    rodiv_test::configure_death_tests();
    // The names have the ids 0 to 414, so 415 is the first without one. That aborts the process
    // instead of throwing, so gtest runs the statement in a child process.
    EXPECT_DEATH(LLM_TN_IMPL(LLM_ARCH_RODIV, llm_tensor(415), "weight", 0, -1).str(),
                 "unknown tensor name for tensor id 415");
}

TEST(RodivArch, TensorInfos) {
    struct Case {
        llm_tensor       tensor;
        llm_tensor_layer layer;
        dade_op          op;
    };
    // The two TOKEN_EMBD_NORM entries differ in their layer: the plain one counts as repeating,
    // the one ending in OUT as output.
    const Case cases[] = {
        { LLM_TENSOR_FFN_UP_EXPS, LLM_TENSOR_LAYER_REPEATING, DADE_OP_MUL_MAT_ID },
        { LLM_TENSOR_TOKEN_EMBD, LLM_TENSOR_LAYER_INPUT, DADE_OP_GET_ROWS },
        { LLM_TENSOR_OUTPUT, LLM_TENSOR_LAYER_OUTPUT, DADE_OP_MUL_MAT },
        { LLM_TENSOR_TOKEN_EMBD_NORM, LLM_TENSOR_LAYER_REPEATING, DADE_OP_MUL },
        { LLM_TENSOR_TOKEN_EMBD_NORM_OUT, LLM_TENSOR_LAYER_OUTPUT, DADE_OP_MUL },
        { LLM_TENSOR_SSM_A, LLM_TENSOR_LAYER_REPEATING, DADE_OP_MUL },
        { LLM_TENSOR_SSM_A_SSM_SCAN, LLM_TENSOR_LAYER_REPEATING, DADE_OP_SSM_SCAN },
        { LLM_TENSOR_MASKED_EMBD_CENTROIDS, LLM_TENSOR_LAYER_INPUT, DADE_OP_NONE },
    };
    for (const auto & c : cases) {
        const llm_tensor_info & info = llm_tensor_info_for(c.tensor);
        EXPECT_EQ(info.layer, c.layer) << LLM_TENSOR_NAMES.at(c.tensor);
        EXPECT_EQ(info.op, c.op) << LLM_TENSOR_NAMES.at(c.tensor);
    }
    // Two ids share one name and differ only in their operation, so a name alone does not lead
    // back to a single id.
    EXPECT_STREQ(LLM_TENSOR_NAMES.at(LLM_TENSOR_SSM_A), LLM_TENSOR_NAMES.at(LLM_TENSOR_SSM_A_SSM_SCAN));
    // The four tensors that make the difference between 415 names and 411 infos.
    for (llm_tensor t : { LLM_TENSOR_ATTN_ROT_EMBD, LLM_TENSOR_FFN_DOWN_EXP, LLM_TENSOR_FFN_GATE_EXP, LLM_TENSOR_FFN_UP_EXP }) {
        try {
            llm_tensor_info_for(t);
            // ADD_FAILURE does not end the test, so the remaining tensors are still tried.
            ADD_FAILURE() << LLM_TENSOR_NAMES.at(t);
        } catch (const std::out_of_range & e) {
            EXPECT_STREQ(e.what(), "map::at:  key not found");
        }
    }
}

// Collects the names of the architectures for which pred gives the wanted answer. Asking for false
// allows a list to name just the exceptions where most architectures have the capability.
std::set<std::string> members(bool (*pred)(const llm_arch &), bool answer) {
    std::set<std::string> out;
    for (llm_arch a : llm_arch_all()) {
        if (pred(a) == answer) {
            out.insert(llm_arch_name(a));
        }
    }
    return out;
}

TEST(RodivArch, CapabilityLists) {
    {
        const std::set<std::string> want = {
          "mamba", "mamba2", "rwkv6", "rwkv6qwen2", "rwkv7", "arwkv7" };
        // The set drops repeated names silently, so the size check catches a name written twice in
        // the list above.
        EXPECT_EQ(want.size(), 6u);
        EXPECT_EQ(members(llm_arch_is_recurrent, true), want);
    }
    {
        const std::set<std::string> want = {
          "qwen3next", "qwen35", "qwen35moe", "clover_moe", "qwen4exp", "plamo2", "jamba", "falcon-h1",
          "deepseek4", "deepseek41", "nemotron_h", "nemotron_h_moe", "zezir16", "granitehybrid",
          "bailingmoe3", "lfm2", "lfm2moe", "lfm3", "zaya1", "kimi-linear", "kimi-k3", "kimi-k31",
          "glm5-next", "zonos3", "minimax-01", "inkling2", "inkling2_loop" };
        EXPECT_EQ(want.size(), 27u);
        EXPECT_EQ(members(llm_arch_is_hybrid, true), want);
    }
    {
        const std::set<std::string> want = {
          "dream", "llada", "llada-moe", "rnd1" };
        EXPECT_EQ(want.size(), 4u);
        EXPECT_EQ(members(llm_arch_is_diffusion, true), want);
    }
    {
        const std::set<std::string> want = {
          "qwen35", "qwen35moe", "clover_moe", "qwen4exp", "deepseek4", "deepseek41", "nemotron_h",
          "nemotron_h_moe", "bailingmoe3", "lfm2", "lfm2moe", "lfm3", "kimi-k3", "kimi-k31", "glm5-next",
          "inkling2", "inkling2_loop" };
        EXPECT_EQ(want.size(), 17u);
        // All 17 are also in the hybrid list, and none is in the recurrent one.
        EXPECT_EQ(members(llm_arch_supports_rs_rollback, true), want);
    }
    {
        const std::set<std::string> want = {
          "gemma4-assistant", "deepseek4", "deepseek41", "graniteswitch", "cogvlm", "eagle3", "dflash",
          "zudezo", "inkling2", "inkling2_loop" };
        EXPECT_EQ(want.size(), 10u);
        // Lists the architectures that answer no, so every one not named here, the unknown one
        // included, has to answer yes.
        EXPECT_EQ(members(llm_arch_supports_mixed_batch, false), want);
    }
    {
        const std::set<std::string> want = {
          "grok", "mpt", "flint", "clover_moe", "plamo2", "minicpm3", "gemma3n", "mamba", "mamba2", "jamba",
          "falcon-h1", "olmo2", "olmoe", "deepseek2", "deepseek32", "xing4_0", "glm-dsa", "bitnet", "t5",
          "nemotron_h", "nemotron_h_moe", "granitehybrid", "bailingmoe3", "dots3note", "laguna", "hy_v4",
          "hy_v4_flash", "zaya1", "minimax-m2", "mistral4", "mistral-large4", "kimi-linear", "kimi-k3",
          "kimi-k31", "mellum", "minimax-m3", "qwen3tts", "minimax-01", "zudezo", "inkling2",
          "inkling2_loop" };
        EXPECT_EQ(want.size(), 41u);
        EXPECT_EQ(members(llm_arch_supports_sm_tensor, false), want);
    }
    {
        std::set<std::string> no_save;
        // The same collection as members() with the answer false, written out for this predicate.
        for (llm_arch a : llm_arch_all()) {
            if (!rodiv_arch_supports_save(a)) {
                no_save.insert(llm_arch_name(a));
            }
        }
        const std::set<std::string> want = {
          "sensenova_u1", "vudo", "vllm-decision2", "gemma3n", "bitnet", "t5", "apertus", "step35",
          "inkling2_loop" };
        EXPECT_EQ(want.size(), 9u);
        EXPECT_EQ(no_save, want);
    }
    // Follows from the list above, which does not name the unknown architecture.
    EXPECT_TRUE(llm_arch_supports_sm_tensor(LLM_ARCH_UNKNOWN));
    EXPECT_TRUE(rodiv_arch_supports_sm_tensor(LLM_ARCH_RODIV));
    // The rodiv_ variants have to give the same answers as the llm_ ones; grok and dflash are
    // taken from the two lists of exceptions.
    EXPECT_FALSE(rodiv_arch_supports_sm_tensor(LLM_ARCH_GROK));
    EXPECT_FALSE(rodiv_arch_supports_mixed_batch(LLM_ARCH_DFLASH));
}

} // namespace

}  // namespace test_rodiv_arch
