// The workflow's value expansion and field readers, against values worked
// by hand: placeholders in one left-to-right scan (directories, variables,
// unknown names kept, inserted text never searched again), inputs that name
// each other, path resolution with its refusal, whole request objects; the
// boolean, number and id readers; the document reader's refusals; and the
// manifest's exact text. WorkflowSeedCorpus.Write gives the reader's fuzz
// target its seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/workflow/workflow_internal.h"
#include "audio_test_util.h"

namespace test_workflow {

using namespace corvel::app;
using namespace corvel::app::workflow;

namespace {

WorkflowContext context_with(StringMap variables) {
    WorkflowContext context;
    context.workflow_dir = "/flows";
    context.out_dir = "/abs/out";
    context.variables = std::move(variables);
    return context;
}

json::Value object(const std::string & text) { return json::parse(text); }

}  // namespace

TEST(WorkflowExpansion, Table) {
    const WorkflowContext context = context_with({{"x", "${x}"},
                                                  {"clip", "x.wav"},
                                                  {"abs", "/data/a.wav"},
                                                  {"a", "${b}"},
                                                  {"b", "B"},
                                                  {"out_dir", "shadowed"},
                                                  {"item.id", "take_1"}});
    struct Case {
        const char * text;
        std::string expanded;
    };
    const std::vector<Case> cases = {
        {"${out_dir}/mix/final.wav", "/abs/out/mix/final.wav"},
        {"${workflow_dir}", "/flows"},
        {"a${x}b", "a${x}b"},
        {"${a}", "${b}"},  // a value inserted is not searched again
        {"${b}${b}-${item.id}", "BB-take_1"},
        {"/data/${missing}.wav", "/data/${missing}.wav"},
        {"${a${b}}", "${aB}"},
        {"${ b}", "${ b}"},
        {"${", "${"},
        {"${b", "${b"},
        {"", ""},
    };
    for (const auto & c : cases) EXPECT_EQ(expand_value(c.text, context), c.expanded) << c.text;

    EXPECT_EQ(resolve_workflow_path("${out_dir}/mix/final.wav", context), "/abs/out/mix/final.wav");
    EXPECT_EQ(resolve_workflow_path("voices/a.wav", context), "/flows/voices/a.wav");
    EXPECT_EQ(resolve_workflow_path("/data/${missing}.wav", context), "/data/${missing}.wav");
    EXPECT_EQ(resolve_workflow_path("${abs}", context), "/data/a.wav");
    EXPECT_EQ(audio_test::error_message([&] { resolve_workflow_path("${missing}/a.wav", context); }),
              "workflow path inputs expanded from placeholders must be absolute: ${missing}/a.wav -> ${missing}/a.wav");
    EXPECT_EQ(audio_test::error_message([&] { resolve_workflow_path("${clip}", context); }),
              "workflow path inputs expanded from placeholders must be absolute: ${clip} -> x.wav");

    const json::Value request = object(R"({"n": 3.5, "flag": true, "none": null, "list": ["${b}", ["${item.id}", 1]],
                                           "${b}": {"inner": "${workflow_dir}/v.wav"}})");
    const json::Value expanded = expanded_json(request, context);
    EXPECT_EQ(expanded.as_object().size(), 5u);
    EXPECT_EQ(expanded.require("n").as_number(), 3.5);
    EXPECT_TRUE(expanded.require("flag").as_bool());
    EXPECT_TRUE(expanded.require("none").is_null());
    EXPECT_EQ(json::stringify(expanded.require("list")), R"(["B",["take_1",1]])");
    EXPECT_EQ(expanded.require("${b}").require("inner").as_string(), "/flows/v.wav");

    EXPECT_EQ(replace_all("abcabc", "", "x"), "abcabc");
    EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
}

TEST(WorkflowExpansion, InputsSeeEachOtherWhateverTheMapOrder) {
    // A chain resolves fully whatever the map's order; a cycle and a
    // self-reference keep the placeholder that leads back.
    WorkflowContext context = context_with({{"final", "${root}/final.wav"},
                                            {"root", "${out_dir}/mix"},
                                            {"self", "a${self}b"},
                                            {"p", "${q}"},
                                            {"q", "${p}!"},
                                            {"unknown", "${nobody}"}});
    expand_inputs(context);
    EXPECT_EQ(context.variables.at("final"), "/abs/out/mix/final.wav");
    EXPECT_EQ(context.variables.at("root"), "/abs/out/mix");
    EXPECT_EQ(context.variables.at("self"), "a${self}b");
    EXPECT_EQ(context.variables.at("unknown"), "${nobody}");
    // p comes first: q is expanded inside it and keeps the "${p}" that leads back.
    EXPECT_EQ(context.variables.at("p"), "${p}!");
    EXPECT_EQ(context.variables.at("q"), "${p}!");

    // A chain deeper than the bound is refused instead of exhausting the stack.
    StringMap chain;
    for (int i = 0; i < 300; ++i) chain["v" + std::to_string(i)] = "${v" + std::to_string(i + 1) + "}";
    WorkflowContext deep = context_with(chain);
    EXPECT_NE(audio_test::error_message([&] { expand_inputs(deep); })
                  .find("workflow inputs nest placeholders more than 256 deep: "),
              std::string::npos);
}

TEST(WorkflowFields, Readers) {
    const json::Value step = object(R"({"t": true, "s": "true", "f": "false", "T": "TRUE", "n": 1, "null": null,
                                        "str": "x", "num": 1.9, "half": 0.5, "big": 3e9, "neg": -2147483648.7,
                                        "huge": 1e400})");
    EXPECT_TRUE(workflow_optional_bool(step, "t", false));
    EXPECT_TRUE(workflow_optional_bool(step, "s", false));
    EXPECT_FALSE(workflow_optional_bool(step, "f", true));
    EXPECT_TRUE(workflow_optional_bool(step, "null", true));
    EXPECT_FALSE(workflow_optional_bool(step, "absent", false));
    EXPECT_EQ(audio_test::error_message([&] { workflow_optional_bool(step, "T", false); }),
              "workflow field must be a bool: T");
    EXPECT_EQ(audio_test::error_message([&] { workflow_optional_bool(step, "n", false); }),
              "workflow field must be a bool: n");

    EXPECT_EQ(workflow_string(step, "str"), "x");
    EXPECT_EQ(audio_test::error_message([&] { workflow_string(step, "null"); }),
              "workflow object missing required string field: null");
    EXPECT_EQ(audio_test::error_message([&] { workflow_string(object("[1]"), "id"); }),
              "workflow object missing required string field: id");
    EXPECT_EQ(audio_test::error_message([&] { workflow_string(step, "n"); }), "json value is not a string");

    EXPECT_EQ(workflow_int32(step, "num", 7), 1);
    EXPECT_EQ(workflow_int32(step, "half", 7), 0);
    EXPECT_EQ(workflow_int32(step, "neg", 7), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(workflow_int32(step, "absent", 7), 7);
    EXPECT_EQ(audio_test::error_message([&] { workflow_int32(step, "big", 0); }),
              "workflow field big must be a finite number within the 32-bit integer range: 3000000000");
    EXPECT_NE(audio_test::error_message([&] { workflow_int32(step, "huge", 0); })
                  .find("workflow field huge must be a finite number within the 32-bit integer range: "),
              std::string::npos);
    EXPECT_EQ(audio_test::error_message([&] { workflow_number(step, "huge", 0); }),
              "workflow field must be a finite number: huge");
    EXPECT_EQ(audio_test::error_message([&] { workflow_int32(step, "str", 0); }), "json value is not a number");

    engine::core::BackendConfig base;
    base.threads = 4;
    EXPECT_EQ(parse_step_backend(object(R"({"threads": 1.9, "device": 2})"), base).threads, 1);
    EXPECT_EQ(parse_step_backend(object(R"({"threads": 1.9, "device": 2})"), base).device, 2);
    EXPECT_EQ(parse_step_backend(object(R"({"threads": null})"), base).threads, 4);
    EXPECT_EQ(audio_test::error_message([&] { parse_step_backend(object(R"({"threads": 0.5})"), base); }),
              "workflow step threads must be positive");
    EXPECT_EQ(audio_test::error_message([&] { parse_step_backend(object(R"({"backend": "ROCM"})"), base); }),
              "unsupported backend: ROCM (expected cpu, cuda, hip, rocm, vulkan, metal or best)");

    const WorkflowContext context = context_with({{"v", "V"}});
    const StringMap merged = merged_options({{"a", "1"}, {"b", "2"}},
                                            &*std::make_unique<json::Value>(object(R"({"b": 3, "c": "${v}", "d": [1]})")),
                                            context);
    EXPECT_EQ(merged, (StringMap{{"a", "1"}, {"b", "3"}, {"c", "V"}, {"d", "[1]"}}));
}

TEST(WorkflowFields, Ids) {
    EXPECT_EQ(safe_workflow_id("a b/c"), "a_b_c");
    EXPECT_EQ(safe_workflow_id("x-1_y"), "x-1_y");
    EXPECT_EQ(safe_workflow_id("take 1"), "take_1");
    EXPECT_EQ(safe_workflow_id("é"), "__");
    EXPECT_EQ(safe_workflow_id(".."), "__");
    EXPECT_EQ(audio_test::error_message([] { safe_workflow_id(""); }), "workflow batch item id must not be empty");

    for (const char * id : {"mix", "step-1_a.b", "v2.0", "A"}) {
        EXPECT_EQ(audio_test::error_message([&] { require_valid_step_id(id); }), "(no exception)") << id;
    }
    for (const char * id : {"", ".", "..", "a..b", "../up", "a/b", "a b", "é", "x\n"}) {
        EXPECT_NE(audio_test::error_message([&] { require_valid_step_id(id); })
                      .find("workflow step id must be letters, digits, '_', '-' or '.'"),
                  std::string::npos)
            << id;
    }
}

namespace {

// Documents the reader takes or refuses, each with the refusal's start (empty
// for a document that reads); the fuzz target's seeds too.
struct DocumentCase {
    const char * name;
    std::string text;
    const char * refusal;
};

std::string doubling_chain(int links) {
    std::string inputs = "\"a0\": \"0123456789abcdef\"";
    for (int i = 1; i <= links; ++i) {
        inputs += ", \"a" + std::to_string(i) + "\": \"${a" + std::to_string(i - 1) + "}${a" + std::to_string(i - 1) + "}\"";
    }
    return "{\"inputs\": {" + inputs + "}, \"steps\": [{\"id\": \"s\", \"type\": \"mix_audio\", \"output\": \"${a2}\"}]}";
}

std::vector<DocumentCase> document_cases() {
    return {
        {"empty steps", R"({"steps": []})", ""},
        {"inputs and steps", R"({"inputs": {"m": "${out_dir}/mix.wav", "n": "${m}.txt"},
            "steps": [{"id": "mix", "type": "mix_audio", "output": "${n}", "inputs": [{"path": "a.wav"}]}]})", ""},
        {"a short chain", doubling_chain(4), ""},
        {"not JSON", "{\"steps\": [", ""},
        {"no steps", R"({"inputs": {}})", "workflow JSON requires a steps array"},
        {"steps object", R"({"steps": {}})", "workflow JSON requires a steps array"},
        {"inputs array", R"({"inputs": [], "steps": []})", "workflow inputs must be an object"},
        {"input number", R"({"inputs": {"x": 1}, "steps": []})", "workflow input default must be a string: x"},
        {"step without id", R"({"steps": [{"type": "mix_audio"}]})", "workflow object missing required string field: id"},
        {"bad id", R"({"steps": [{"id": "../x"}]})", "workflow step id must be letters"},
        {"duplicate id", R"({"steps": [{"id": "a"}, {"id": "a"}]})", "duplicate workflow step id: a"},
        {"a chain that doubles 40 times", doubling_chain(40), "workflow input a17 expands to more than 1048576 bytes"},
    };
}

}  // namespace

TEST(WorkflowDocumentReader, TakesOrRefusesEachDocument) {
    for (const DocumentCase & c : document_cases()) {
        std::string error = "(no exception)";
        try {
            const WorkflowDocument doc = read_workflow_document(c.text, "/flows", "/abs/out", {{"n", "given"}});
            if (std::string(c.name) == "inputs and steps") {
                // the caller's inputs win over the document's defaults
                EXPECT_EQ(doc.context.variables.at("n"), "given");
                EXPECT_EQ(doc.context.variables.at("m"), "/abs/out/mix.wav");
            }
        } catch (const std::runtime_error & e) {
            error = e.what();
        }
        if (std::string(c.name) == "not JSON") {
            EXPECT_NE(error, "(no exception)") << c.name;
        } else if (*c.refusal == '\0') {
            EXPECT_EQ(error, "(no exception)") << c.name;
        } else {
            EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << c.name << ": " << error;
        }
    }
}

TEST(WorkflowSeedCorpus, Write) {
    const char * dir = std::getenv("WORKFLOW_FUZZ_CORPUS_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "WORKFLOW_FUZZ_CORPUS_DIR is not set";
    }
    int i = 0;
    for (const DocumentCase & c : document_cases()) {
        audio_test::write_bytes(std::filesystem::path(dir) / ("doc-" + std::to_string(i++)), c.text);
    }
}

TEST(WorkflowManifest, ExactText) {
    EXPECT_EQ(workflow_manifest_text({}), "{\n}\n");
    EXPECT_EQ(workflow_manifest_text({{"b.text", "say \"hi\"\n"}, {"a", "/x"}}),
              "{\n  \"a\": \"/x\",\n  \"b.text\": \"say \\\"hi\\\"\\n\"\n}\n");
}

}  // namespace test_workflow
