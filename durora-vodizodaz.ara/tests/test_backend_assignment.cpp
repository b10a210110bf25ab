// The assignment grammar: module names, the key table with its normalised
// spellings, defaults and per-module entries, later items winning, every
// failure message, what a failed parse leaves behind, and the two
// operation-mode parsers (which leave the caller's assignment untouched on
// failure).
#include <gtest/gtest.h>

#include "core/backend_assignment.h"

#include <map>
#include <string>

namespace test_backend_assignment {

// Copied into an ordered map, so a test can compare the whole set of entries at once, with an
// extra entry counted as a failure.
std::map<BackendModule, std::string> entries(const BackendAssignment & a) {
    return std::map<BackendModule, std::string>(a.modules.begin(), a.modules.end());
}

TEST(BackendAssignment, ModuleNames) {
    const char * names[] = { "diffusion",  "te",       "clip_vision", "vae",          "controlnet",
                             "photomaker", "upscaler", "detector",    "audio_encoder" };
    // The cast from i ties the names to the enumerator values 0 to 8, so inserting a module in the
    // middle of the enum fails here. 9 and -1 lie just outside and must give the fallback name.
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(dv_backend_module_name(BackendModule(i)), names[i]) << i;
    }
    EXPECT_STREQ(dv_backend_module_name(BackendModule(9)), "unknown");
    EXPECT_STREQ(dv_backend_module_name(BackendModule(-1)), "unknown");
}

TEST(BackendAssignment, KeysReachTheirModule) {
    struct Case {
        const char *  key;
        BackendModule module;
    };
    // Keys are matched without regard to case, and separators do not matter: first-stage,
    // First_Stage and firststage all reach the VAE, and T5-XXL and photo-maker-id reach their
    // modules too.
    const Case cases[] = {
        { "diffusion", BACKEND_MODULE_DIFFUSION },     { "Model", BACKEND_MODULE_DIFFUSION },
        { "UNET", BACKEND_MODULE_DIFFUSION },          { "dit", BACKEND_MODULE_DIFFUSION },
        { "te", BACKEND_MODULE_TE },                   { "clip", BACKEND_MODULE_TE },
        { "text", BACKEND_MODULE_TE },                 { "text-encoder", BACKEND_MODULE_TE },
        { "text_encoders", BACKEND_MODULE_TE },        { "conditioner", BACKEND_MODULE_TE },
        { "cond", BACKEND_MODULE_TE },                 { "llm", BACKEND_MODULE_TE },
        { "t5", BACKEND_MODULE_TE },                   { "T5-XXL", BACKEND_MODULE_TE },
        { "clip_vision", BACKEND_MODULE_CLIP_VISION }, { "vision", BACKEND_MODULE_CLIP_VISION },
        { "vae", BACKEND_MODULE_VAE },                 { "first-stage", BACKEND_MODULE_VAE },
        { "First_Stage", BACKEND_MODULE_VAE },         { "firststage", BACKEND_MODULE_VAE },
        { "auto-encoder", BACKEND_MODULE_VAE },        { "tae", BACKEND_MODULE_VAE },
        { "control_net", BACKEND_MODULE_CONTROLNET },  { "control", BACKEND_MODULE_CONTROLNET },
        { "photomaker", BACKEND_MODULE_PHOTOMAKER },   { "photo-maker-id", BACKEND_MODULE_PHOTOMAKER },
        { "pmid", BACKEND_MODULE_PHOTOMAKER },         { "photo", BACKEND_MODULE_PHOTOMAKER },
        { "upscaler", BACKEND_MODULE_UPSCALER },       { "esrgan", BACKEND_MODULE_UPSCALER },
        { "hires", BACKEND_MODULE_UPSCALER },          { "detector", BACKEND_MODULE_DETECTOR },
        { "adetailer", BACKEND_MODULE_DETECTOR },      { "YOLO", BACKEND_MODULE_DETECTOR },
        { "audio_encoder", BACKEND_MODULE_AUDIO_ENCODER }, { "audio", BACKEND_MODULE_AUDIO_ENCODER },
    };
    for (const Case & c : cases) {
        BackendAssignment a;
        std::string       error;
        ASSERT_TRUE(dv_parse_backend_assignment(std::string(c.key) + "=x", &a, &error)) << c.key << ": " << error;
        // Comparing the whole map shows that an alias sets its own module and no other; the check
        // after it shows that nothing leaks into the default.
        EXPECT_EQ(entries(a), (std::map<BackendModule, std::string>{ { c.module, "x" } })) << c.key;
        EXPECT_EQ(a.default_backend, "") << c.key;
    }
}

TEST(BackendAssignment, ParseTable) {
    struct Case {
        const char *                         text;
        std::string                          default_backend;
        std::map<BackendModule, std::string> modules;
    };
    // An item is split at its first '=', so vae=a=b keeps a=b as the value. An item without one is
    // the default, as are the keys all, * and default. Blanks around keys and values go, empty
    // items are skipped, the case of a value is kept, and & is passed through as part of the
    // value. Aliases share one entry, so first_stage=mtl1 replaces vae=cpu.
    const Case cases[] = {
        { "", "", {} },
        { " \t ", "", {} },
        { "cuda,vae=cpu", "cuda", { { BACKEND_MODULE_VAE, "cpu" } } },
        { "vae=cpu,cuda", "cuda", { { BACKEND_MODULE_VAE, "cpu" } } },
        { "VAE = Metal", "", { { BACKEND_MODULE_VAE, "Metal" } } },
        { "  MTL1  ", "MTL1", {} },
        { "ALL=mtl0", "mtl0", {} },
        { "*=mtl0,Default = cpu", "cpu", {} },
        { ",,te=cpu,,", "", { { BACKEND_MODULE_TE, "cpu" } } },
        { "cpu,mtl0", "mtl0", {} },
        { "vae=cpu,first_stage=mtl1", "", { { BACKEND_MODULE_VAE, "mtl1" } } },
        { "mtl0&mtl1,te=cpu", "mtl0&mtl1", { { BACKEND_MODULE_TE, "cpu" } } },
        { "vae=a=b", "", { { BACKEND_MODULE_VAE, "a=b" } } },
        { "diffusion=mtl0, te = cpu , vae=disk", "",
          { { BACKEND_MODULE_DIFFUSION, "mtl0" }, { BACKEND_MODULE_TE, "cpu" }, { BACKEND_MODULE_VAE, "disk" } } },
    };
    for (const Case & c : cases) {
        BackendAssignment a;
        // The stale default and module must be gone after each row, including the empty text, so a
        // parse replaces the assignment and does not merge into it.
        a.set_default("stale");
        a.set_module(BACKEND_MODULE_DETECTOR, "stale");
        std::string error = "untouched";
        ASSERT_TRUE(dv_parse_backend_assignment(c.text, &a, &error)) << '"' << c.text << "\": " << error;
        EXPECT_EQ(error, "untouched") << c.text;
        EXPECT_EQ(a.default_backend, c.default_backend) << '"' << c.text << '"';
        EXPECT_EQ(entries(a), c.modules) << '"' << c.text << '"';
        // empty() is true when neither a default nor a module entry is left; a default on its own
        // makes it false, as in the MTL1 row.
        EXPECT_EQ(a.empty(), c.default_backend.empty() && c.modules.empty()) << c.text;
    }
}

TEST(BackendAssignment, FailuresNameTheItemOrKey) {
    struct Case {
        const char * text;
        std::string  message;
        // what the items before the bad one left in the assignment
        std::string                          default_backend;
        std::map<BackendModule, std::string> modules;
    };
    // The item is quoted with its outer blanks trimmed, so ' vae = ' is reported as 'vae ='. An
    // unknown key is quoted as typed, not in its normalised spelling. The word default does not
    // get the loose treatment of dashes, so de-fault is unknown. Parsing stops at the first bad
    // item: in the last row te=cpu is never applied.
    const Case cases[] = {
        { "vae=", "invalid backend assignment 'vae='", "", {} },
        { " =cpu ", "invalid backend assignment '=cpu'", "", {} },
        { "mtl0, vae = ", "invalid backend assignment 'vae ='", "mtl0", {} },
        { "vae=cpu,bogus=cpu", "unknown backend module 'bogus'", "", { { BACKEND_MODULE_VAE, "cpu" } } },
        { "de-fault=cpu", "unknown backend module 'de-fault'", "", {} },
        { " Bogus_Key =cpu,te=cpu", "unknown backend module 'Bogus_Key'", "", {} },
    };
    for (const Case & c : cases) {
        BackendAssignment a;
        std::string       error;
        EXPECT_FALSE(dv_parse_backend_assignment(c.text, &a, &error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
        // Items before the bad one stay applied here, mtl0 in the third row and vae=cpu in the
        // fourth, so a caller that must keep its old assignment has to parse into a copy.
        EXPECT_EQ(a.default_backend, c.default_backend) << c.text;
        EXPECT_EQ(entries(a), c.modules) << c.text;
        // without an error string the result is the same
        BackendAssignment b;
        EXPECT_FALSE(dv_parse_backend_assignment(c.text, &b, nullptr)) << c.text;
    }
    // A null assignment is refused even when the text itself is valid.
    EXPECT_FALSE(dv_parse_backend_assignment("cpu", nullptr, nullptr));
}

TEST(BackendAssignment, GetFallsBackToDefault) {
    BackendAssignment a;
    ASSERT_TRUE(dv_parse_backend_assignment("mtl0,vae=cpu", &a, nullptr));
    EXPECT_EQ(a.get(BACKEND_MODULE_VAE), "cpu");
    EXPECT_EQ(a.get(BACKEND_MODULE_TE), "mtl0");
    BackendAssignment copy = a;
    // Values set directly are trimmed like parsed ones, and the change to the copy must not reach
    // a, whose te still falls back to mtl0.
    copy.set_module(BACKEND_MODULE_TE, "  x ");
    EXPECT_EQ(copy.get(BACKEND_MODULE_TE), "x");
    EXPECT_EQ(a.get(BACKEND_MODULE_TE), "mtl0");
    EXPECT_TRUE(BackendAssignment().empty());
}

using OperationParser = bool (*)(const std::string &, BackendAssignment *, std::string *);

TEST(BackendAssignment, OperationModes) {
    struct Case {
        const char *                         name;
        OperationParser                      parse;
        const char *                         text;
        std::string                          default_mode;
        std::map<BackendModule, std::string> modules;
    };
    // Both parsers have the same signature, so one table and one loop cover them through a
    // function pointer.
    const OperationParser fa = dv_parse_flash_attention_assignment;
    const OperationParser cd = dv_parse_conv_direct_assignment;
    // A text without a default item gives auto, not an empty string as in the plain grammar. Later
    // items win here too: in on,vae=on,off,vae=off the second default and the second vae entry are
    // kept.
    const Case cases[] = {
        { "fa empty", fa, "", "auto", {} },
        { "fa blank", fa, "  ", "auto", {} },
        { "fa modules", fa, "vae=off,te=on", "auto", { { BACKEND_MODULE_VAE, "off" }, { BACKEND_MODULE_TE, "on" } } },
        { "fa all modules", fa, "diffusion=on,clip_vision=off,audio=auto,controlnet=on", "auto",
          { { BACKEND_MODULE_DIFFUSION, "on" },
            { BACKEND_MODULE_CLIP_VISION, "off" },
            { BACKEND_MODULE_AUDIO_ENCODER, "auto" },
            { BACKEND_MODULE_CONTROLNET, "on" } } },
        { "fa default", fa, " off ", "off", {} },
        { "fa later wins", fa, "on,vae=on,off,vae=off", "off", { { BACKEND_MODULE_VAE, "off" } } },
        { "cd default and module", cd, "vae=auto,off", "off", { { BACKEND_MODULE_VAE, "auto" } } },
        { "cd modules", cd, "diffusion=on,controlnet=off", "auto",
          { { BACKEND_MODULE_DIFFUSION, "on" }, { BACKEND_MODULE_CONTROLNET, "off" } } },
    };
    for (const Case & c : cases) {
        BackendAssignment a;
        // On success the old entries are dropped, so this one must not survive.
        a.set_module(BACKEND_MODULE_DETECTOR, "stale");
        std::string error;
        ASSERT_TRUE(c.parse(c.text, &a, &error)) << c.name << ": " << error;
        EXPECT_EQ(a.default_backend, c.default_mode) << c.name;
        EXPECT_EQ(entries(a), c.modules) << c.name;
    }
}

TEST(BackendAssignment, OperationFailuresLeaveTheAssignment) {
    struct Case {
        const char *    name;
        OperationParser parse;
        const char *    text;
        std::string     message;
    };
    const OperationParser fa = dv_parse_flash_attention_assignment;
    const OperationParser cd = dv_parse_conv_direct_assignment;
    // Modes are case-sensitive although keys are not, so ON fails. A refused module is given its
    // own name and not the alias typed: yolo gives 'detector', pmid gives 'photomaker'. The two
    // parsers refuse different modules; te is accepted for flash attention but not for direct
    // convolution. In vae=on,auto,1 the first default is legal and the later one is not, so 1 is
    // reported.
    const Case cases[] = {
        { "fa upscaler", fa, "upscaler=on", "flash attention is not configurable for module 'upscaler'" },
        { "fa detector", fa, "vae=on,yolo=off", "flash attention is not configurable for module 'detector'" },
        { "fa photomaker", fa, "pmid=on", "flash attention is not configurable for module 'photomaker'" },
        { "fa capitals", fa, "ON", "invalid flash attention mode 'ON': expected on, off, or auto" },
        { "fa module mode", fa, "vae=enabled", "invalid flash attention mode 'enabled': expected on, off, or auto" },
        { "fa bad item", fa, "vae=on,=off", "invalid backend assignment '=off'" },
        { "fa bad key", fa, "bogus=on", "unknown backend module 'bogus'" },
        { "cd te", cd, "te=on", "direct convolution is not configurable for module 'te'" },
        { "cd clip vision", cd, "vision=off", "direct convolution is not configurable for module 'clip_vision'" },
        { "cd audio", cd, "audio=off", "direct convolution is not configurable for module 'audio_encoder'" },
        { "cd mode", cd, "vae=on,auto,1", "invalid direct convolution mode '1': expected on, off, or auto" },
    };
    for (const Case & c : cases) {
        BackendAssignment a;
        // A known earlier state, written with the same parser. Rows such as vae=on,yolo=off have a
        // good item before the bad one, so the checks below would catch a half-applied parse.
        ASSERT_TRUE(c.parse("off,vae=on", &a, nullptr)) << c.name;
        std::string error;
        EXPECT_FALSE(c.parse(c.text, &a, &error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(a.default_backend, "off") << c.name;
        EXPECT_EQ(entries(a), (std::map<BackendModule, std::string>{ { BACKEND_MODULE_VAE, "on" } })) << c.name;
        // Passing no error string must not change the result.
        EXPECT_FALSE(c.parse(c.text, &a, nullptr)) << c.name;
    }
    EXPECT_FALSE(dv_parse_flash_attention_assignment("on", nullptr, nullptr));
    EXPECT_FALSE(dv_parse_conv_direct_assignment("on", nullptr, nullptr));
}

} // namespace test_backend_assignment
