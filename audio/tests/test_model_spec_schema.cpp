// Model spec documents checked against tables of one-fault documents: each
// row starts from a valid document (the smallest schema-version-1 document,
// or one with a package, an option, a dependency and a source), makes one
// change and names the one error expected (location and message), or that
// the change is accepted. Below them: single option declarations, and the
// shared helpers' order of checks.
#include "framework/model_spec/schema/validate_spec.h"

#include "framework/model_spec/schema/option_contracts.h"
#include "framework/model_spec/schema/spec_checks.h"
#include "framework/model_spec/schema/spec_sections.h"

#include "audio_test_util.h"
#include "spec_test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace test_model_spec_schema {

using namespace engine::model_spec;
using audio_test::error_message;
using spec_test::J;
using spec_test::Node;

namespace {

using Edit = std::function<void(Node &)>;

// One table line. The edit is applied to a fresh copy of the base document, and the whole error
// text is compared, so a row pins the location as well as the wording. The name appears only in
// failure output.
struct Row {
    const char * name;
    // Changes the document in place. An edit with an empty body tests the base document itself.
    Edit edit;
    std::string error;  // empty: accepted
};

// Both strings are captured by value because the returned edit runs after this call has ended. The
// JSON text is parsed only when the edit runs, and a string value has to bring its own quotes.
// Paths use dots for members and brackets for elements, as in packages[0].default.
Edit set(std::string path, std::string json) {
    return [path, json](Node & d) { spec_test::set(d, path, J(json)); };
}
// Removing a field is a different fault from setting it to null. Without roots a source entry
// reports a missing required field, while files set to null reports that an object was expected.
Edit erase(std::string path) {
    return [path](Node & d) { spec_test::erase(d, path); };
}
// Applies a before b, and rows rely on that order: packages[1] has to be set before
// packages[1].default can be. Calls nest for rows that need three changes.
Edit both(Edit a, Edit b) {
    return [a, b](Node & d) {
        a(d);
        b(d);
    };
}

// The edited tree is written out as text and read by the engine's own parser, so the validator
// gets a document the way it would come from JSON. L is the label that starts the reported
// locations. Parsing happens inside the checked call, so text that fails to parse shows up as a
// mismatch in its row and not as a stray exception.
std::string outcome(const Node & doc) {
    return error_message([&] { validate_spec(engine::io::json::parse(spec_test::text(doc)), "L"); });
}

// An empty expected error stands for acceptance and is turned into the text error_message gives
// when nothing is thrown.
void run_rows(const char * base, const std::vector<Row> & rows) {
    for (const Row & r : rows) {
        // The base is parsed again for each row, so one row's change cannot reach the next.
        Node doc = J(base);
        r.edit(doc);
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(outcome(doc), r.error.empty() ? "(no exception)" : r.error) << r.name;
    }
}

// A valid document with something in every section: a default package,
// options in each scope, a conditional dependency and a source entry whose
// roots hold the single id weights.
const char * kFullSpec =
    R"({"schema_version":1,"family":"fam","display_name":"Fam","category":"tts","status":"supported",)"
    R"("tasks":["tts","speaker"],"modes":["offline","streaming"],"languages":["en","ja"],)"
    R"("runtime":{"tags":["cpu","gguf","cpu"]},"capabilities":{"tts":["voice_design","long_form"]},)"
    R"("options":{"request":[{"name":"temperature","type":"float","required":false,"default":0.7,)"
    R"("min":0,"max":2,"description":"Sampling temperature."}],)"
    R"("session":[{"name":"voice","type":"string","required":false,"description":"Voice name."}],)"
    R"("load":[{"name":"codec","type":"path","required":false,"description":"Codec package."}]},)"
    R"("packages":[{"id":"p1","display_name":"P1","format":"gguf","precision":"q8_0","target_directory":"p1",)"
    R"("files":["model.gguf"],"default":true,"download":{"kind":"huggingface_snapshot","repo":"o/r"}}],)"
    R"("dependencies":[{"kind":"model","family":"codec_fam","scope":"load","option":"codec","required":false,)"
    R"("required_when":[{"scope":"request","option_key":"temperature","equals":1}]}],)"
    R"("ui":{"recommended_package":"p1","tags":["TTS"],"docs":["README.md"]},)"
    R"("sources":[{"format":"safetensors","roots":{"weights":"."},"files":{"config":"weights:config.json"}}]})";

// The same object as the download of package p1, so a row can move it to package_defaults and
// change nothing but its place.
const char * kDownload = R"({"kind":"huggingface_snapshot","repo":"o/r"})";

}  // namespace

// Two tables, one for schema version 1 and one for legacy documents. Closed vocabularies match
// case exactly: ASR is not a task and CPU is not a runtime tag. UI tags are a vocabulary of their
// own, where asr is unknown although it is a valid task. Languages and extra top-level keys are
// left open, so klingon and a notes object pass. An empty list is judged field by field: runtime
// tags may be empty, tasks may not.
TEST(ModelSpecDocument, MinimalDocumentAndTopLevelEdges) {
    // The version is compared as a number: 1.0 equals 1 and passes, 2 is refused, and 1.5 fails
    // earlier, in the conversion to an integer, hence its different message. 18446744073709551616
    // is one more than an unsigned 64-bit integer can hold and must be refused, not wrapped. For
    // tasks, the elements are checked before repeats: asr, asr, 3 reports index 2, while asr, asr
    // alone reports the repeat at index 1.
    run_rows(spec_test::kMinimalSpec, {
        {"smallest document", [](Node &) {}, ""},
        {"recommended package without packages", set("ui.recommended_package", R"("any")"),
         "L.ui.recommended_package: unknown package 'any'"},
        {"no family", erase("family"), "L: missing required field 'family'"},
        {"empty family", set("family", R"("")"), "L.family: expected non-empty string"},
        {"version 1.0", set("schema_version", "1.0"), ""},
        {"version 2", set("schema_version", "2"), "L.schema_version: expected 1"},
        {"version the string 1", set("schema_version", R"("1")"), "L.schema_version: expected 1"},
        // (the integer conversion's message, with the location added)
        {"version 1.5", set("schema_version", "1.5"), "L.schema_version: json number is not an integer"},
        {"version 2^64", set("schema_version", "18446744073709551616"), "L.schema_version: expected 1"},
        {"empty tasks", set("tasks", "[]"), "L.tasks: task array must not be empty"},
        {"asr twice", set("tasks", R"(["asr","asr"])"), "L.tasks[1]: duplicate task 'asr'"},
        {"ASR", set("tasks", R"(["ASR"])"), "L.tasks[0]: unknown task 'ASR'"},
        {"asr, asr, a number", set("tasks", R"(["asr","asr",3])"), "L.tasks[2]: expected non-empty string"},
        {"any languages", set("languages", R"(["xx-YY","klingon"])"), ""},
        {"runtime empty tags", set("runtime", R"({"tags":[]})"), ""},
        {"runtime empty object", set("runtime", "{}"), "L.runtime: missing required field 'tags'"},
        {"runtime an array", set("runtime", "[]"), "L.runtime: expected object"},
        {"options without load", erase("options.load"), "L.options: missing required field 'load'"},
        {"options.session not an array", set("options.session", "{}"), "L.options.session: expected array"},
        {"experimental, no packages, no recommendation", [](Node &) {}, ""},
        {"negative fractional VRAM", set("ui.min_vram_gb", "-2.5"), ""},
        {"VRAM a string", set("ui.min_vram_gb", R"("8")"), "L.ui.min_vram_gb: expected number"},
        {"extra top-level key", set("notes", R"({"anything":[1]})"), ""},
        {"not an object", [](Node & d) { d = J("[]"); }, "L: expected object"},
        {"unknown category", set("category", R"("podcast")"), "L.category: unknown category 'podcast'"},
        {"unknown mode", set("modes", R"(["batch"])"), "L.modes[0]: unknown mode 'batch'"},
        {"unknown runtime tag", set("runtime.tags", R"(["CPU"])"), "L.runtime.tags[0]: unknown runtime tag 'CPU'"},
        {"unknown UI tag", set("ui.tags", R"(["asr"])"), "L.ui.tags[0]: unknown UI tag 'asr'"},
        {"empty doc path", set("ui.docs", R"([""])"), "L.ui.docs[0]: expected non-empty string"},
        {"empty summary", set("ui.summary", R"("")"), "L.ui.summary: expected non-empty string"},
        {"sources an object", set("sources", "{}"), "L.sources: expected array"},
        {"package_defaults an array", set("package_defaults", "[]"), "L.package_defaults: expected object"},
        {"options.request element not an object", set("options.request", "[3]"),
         "L.options.request[0]: expected object"},
    });
    // A document without schema_version is held to the legacy rules and needs only family and
    // sources. Adding schema_version 1 puts the same document under the full rules, and
    // display_name is the first field found missing. Source entries are checked in legacy
    // documents too: entry 0 with format onnx and empty roots passes, so the error names entry 1.
    // The number 7 as family gets the message for an empty string, because one check covers both
    // type and emptiness.
    run_rows(R"({"family":"fam","sources":[]})", {
        {"legacy document", [](Node &) {}, ""},
        {"legacy with schema_version 1", set("schema_version", "1"), "L: missing required field 'display_name'"},
        {"legacy without sources", erase("sources"), "L: missing required field 'sources'"},
        {"legacy empty family", set("family", "7"), "L.family: expected non-empty string"},
        {"legacy bad source", set("sources", R"([{"format":"onnx","roots":{}},{"format":"zip","roots":{}}])"),
         "L.sources[1].format: unknown format 'zip'"},
    });
}

// These rows cover rules that tie sections together, so the base needs all of them filled. A
// capability key must be one of the declared tasks, a dependency's option must exist in the
// options of its own scope, and a condition must name a declared option. For family fam the
// session option voice is named fam.voice in a condition, while the request option temperature is
// named as it stands. The dependency's own option field takes the local name, so fam.codec is
// refused there.
TEST(ModelSpecDocument, CapabilitiesPackagesDependencies) {
    // A second valid package with its own id and no default mark, so an error comes from how it is
    // combined with p1. Its download kind, unsupported, needs a reason in place of a repo.
    const std::string pkg2 =
        R"({"id":"p2","display_name":"P2","format":"safetensors","precision":"f16","target_directory":"p2",)"
        R"("files":["a.safetensors"],"download":{"kind":"unsupported","reason":"gone"}})";
    // With packages present, exactly one must be the default: none is reported on the list, a
    // second one on the package that adds it. When p1 is repeated and also marked default, the
    // repeated id is reported, so ids are checked first. A package without a download takes the
    // one from package_defaults, and if that has none either, the error is placed on the package.
    // A dependency with required false needs conditions, and one with required true must have
    // none. Emptying packages leaves the recommendation p1 dangling, yet the packages error comes
    // first.
    run_rows(kFullSpec, {
        {"the full document", [](Node &) {}, ""},
        {"empty capabilities", set("capabilities", "{}"), ""},
        {"capability of an undeclared task", set("capabilities", R"({"vc":["singing"]})"),
         "L.capabilities.vc: capability key must be one of this model's tasks"},
        {"speaker has no typed capabilities", set("capabilities", R"({"speaker":["x"]})"),
         "L.capabilities.speaker: task does not define typed capabilities"},
        {"tts holding stems", set("capabilities.tts", R"(["stems"])"), "L.capabilities.tts[0]: unknown capability 'stems'"},
        {"empty capability list", set("capabilities.tts", "[]"), "L.capabilities.tts: capability array must not be empty"},
        {"packages empty, status wip", both(set("packages", "[]"), set("status", R"("wip")")),
         "L.packages: packages must not be empty unless status is experimental"},
        {"two packages, no default", both(erase("packages[0].default"), set("packages[1]", pkg2)),
         "L.packages: one package must be marked default"},
        {"two defaults", both(set("packages[1]", pkg2), set("packages[1].default", "true")),
         "L.packages[1].default: only one package can be default"},
        {"same id, both default", both(set("packages[1]", pkg2),
                                       both(set("packages[1].id", R"("p1")"), set("packages[1].default", "true"))),
         "L.packages[1].id: duplicate package id 'p1'"},
        {"no download anywhere", erase("packages[0].download"),
         "L.packages[0].download: missing package download and package_defaults.download"},
        {"download from the defaults", both(erase("packages[0].download"), set("package_defaults", std::string(R"({"download":)") + kDownload + "}")),
         ""},
        {"defaults without download", both(erase("packages[0].download"), set("package_defaults", "{}")),
         "L.packages[0].download: missing package download and package_defaults.download"},
        {"empty files", set("packages[0].files", "[]"), "L.packages[0].files: files must not be empty"},
        {"default a string", set("packages[0].default", R"("yes")"), "L.packages[0].default: expected bool"},
        {"unknown precision", set("packages[0].precision", R"("q4")"), "L.packages[0].precision: unknown precision 'q4'"},
        {"recommended package absent", erase("ui.recommended_package"), "L.ui.recommended_package: missing required field"},
        {"recommended package unknown", set("ui.recommended_package", R"("p9")"), "L.ui.recommended_package: unknown package 'p9'"},
        {"empty dependencies", set("dependencies", "[]"), ""},
        {"required, no conditions", both(set("dependencies[0].required", "true"), erase("dependencies[0].required_when")), ""},
        {"optional, no conditions", erase("dependencies[0].required_when"),
         "L.dependencies[0].required_when: optional dependencies require typed conditions"},
        {"required with conditions", set("dependencies[0].required", "true"),
         "L.dependencies[0].required_when: required dependencies must not have conditions"},
        {"dotted option", set("dependencies[0].option", R"("fam.codec")"),
         "L.dependencies[0].option: dependency option must be local; the public key is derived as fam.<option>"},
        {"option of session scope", both(set("dependencies[0].scope", R"("session")"), set("dependencies[0].option", R"("voice")")), ""},
        {"option of another scope", set("dependencies[0].option", R"("voice")"),
         "L.dependencies[0].option: dependency option 'voice' is not declared in options.load"},
        {"session condition by local name",
         both(set("dependencies[0].required_when[0].scope", R"("session")"),
              set("dependencies[0].required_when[0].option_key", R"("voice")")),
         "L.dependencies[0].required_when[0].option_key: required_when option_key 'voice' is not declared in "
         "options.session; the key must be fam.voice"},
        {"session condition by public key",
         both(set("dependencies[0].required_when[0].scope", R"("session")"),
              set("dependencies[0].required_when[0].option_key", R"("fam.voice")")), ""},
        {"request condition of another namespace", set("dependencies[0].required_when[0].option_key", R"("other.x")"),
         "L.dependencies[0].required_when[0].option_key: dotted request option 'other.x' must use namespace fam.<name>"},
        {"undeclared request key", set("dependencies[0].required_when[0].option_key", R"("top_p")"),
         "L.dependencies[0].required_when[0].option_key: required_when option_key 'top_p' is not declared in "
         "options.request"},
        {"equals null", set("dependencies[0].required_when[0].equals", "null"),
         "L.dependencies[0].required_when[0].equals: expected bool, number, or string"},
        {"equals an object", set("dependencies[0].required_when[0].equals", "{}"),
         "L.dependencies[0].required_when[0].equals: expected bool, number, or string"},
        {"equals empty", set("dependencies[0].required_when[0].equals", R"("")"),
         "L.dependencies[0].required_when[0].equals: expected non-empty string"},
        {"equals missing", erase("dependencies[0].required_when[0].equals"),
         "L.dependencies[0].required_when[0]: missing required field 'equals'"},
        {"empty conditions", set("dependencies[0].required_when", "[]"),
         "L.dependencies[0].required_when: required_when must not be empty"},
        {"bundled model without path", set("dependencies[0].kind", R"("bundled_model")"),
         "L.dependencies[0]: missing required field 'path'"},
        {"required_for", set("dependencies[0].required_for", R"(["tts"])"),
         "L.dependencies[0].required_for: use typed required_when conditions"},
        {"package hint", set("dependencies[0].package", R"("p1")"),
         "L.dependencies[0].package: dependency package hints are not part of the core contract"},
        {"required a string", set("dependencies[0].required", R"("no")"), "L.dependencies[0].required: expected bool"},
        {"unknown dependency kind", set("dependencies[0].kind", R"("plugin")"),
         "L.dependencies[0].kind: unknown dependency kind 'plugin'"},
    });
}

// The fields a download must have depend on its kind. Changing only the kind to local_snapshot
// leaves repo in place, but that kind wants path, so the row fails. A converter needs a
// description and an unsupported download a reason. The download in package_defaults is checked
// even when the package brings its own and would not use it.
TEST(ModelSpecDocument, DownloadsAndSourceEntries) {
    // W is the package's download, S the source entry.
    const std::string w = "L.packages[0].download";
    // Both prefixes use index 0 because the base document has one package and one source entry.
    const std::string s = "L.sources[0]";
    // A resource reference is a root id, a colon and a path. In weights:model.bin the root weights
    // is declared, so it passes, and weights: with nothing after the colon names the root itself.
    // The forms :model.bin and model.bin have no root id and are invalid, while other:model.bin is
    // well formed but names an undeclared root. In the object form a malformed reference is
    // reported at its source field, an unknown root at the resource that holds it. Empty roots are
    // accepted when no resource refers to one.
    run_rows(kFullSpec, {
        {"kind git", set("packages[0].download.kind", R"("git")"), w + ".kind: unknown download kind 'git'"},
        {"local snapshot with repo, no path", set("packages[0].download.kind", R"("local_snapshot")"),
         w + ": missing required field 'path'"},
        {"converter without description", set("packages[0].download", R"({"kind":"converter","converter":"c"})"),
         w + ": missing required field 'description'"},
        {"gated a string", set("packages[0].download.gated", R"("true")"), w + ".gated: expected bool"},
        {"modelscope, empty include and exclude",
         set("packages[0].download", R"({"kind":"modelscope_snapshot","repo":"o/r","include":[],"exclude":[]})"), ""},
        {"include with an empty pattern", set("packages[0].download.include", R"(["*.gguf",""])"),
         w + ".include[1]: expected non-empty string"},
        {"unsupported without reason", set("packages[0].download", R"({"kind":"unsupported"})"),
         w + ": missing required field 'reason'"},
        {"download a string", set("packages[0].download", R"("hf")"), w + ": expected object"},
        {"defaults download checked too", set("package_defaults", R"({"download":{"kind":"x"}})"),
         "L.package_defaults.download.kind: unknown download kind 'x'"},
        {"onnx, empty roots, no groups", set("sources[0]", R"({"format":"onnx","roots":{}})"), ""},
        {"weights:model.bin", set("sources[0].files.model", R"("weights:model.bin")"), ""},
        {"weights: names the root", set("sources[0].files.model", R"("weights:")"), ""},
        {":model.bin", set("sources[0].files.model", R"(":model.bin")"),
         s + ".files.model: invalid resource reference ':model.bin'"},
        {"model.bin", set("sources[0].files.model", R"("model.bin")"),
         s + ".files.model: invalid resource reference 'model.bin'"},
        {"other:model.bin", set("sources[0].files.model", R"("other:model.bin")"),
         s + ".files.model: unknown root 'other'"},
        {"tensor object without source", set("sources[0].tensors", R"({"enc":{"prefix":"enc."}})"),
         s + ".tensors.enc: missing required field 'source'"},
        {"tensor object with empty prefix", set("sources[0].tensors", R"({"enc":{"source":"weights:a","prefix":""}})"),
         s + ".tensors.enc.prefix: expected non-empty string"},
        {"tensor object source without colon", set("sources[0].tensors", R"({"enc":{"source":"a"}})"),
         s + ".tensors.enc.source: invalid resource reference 'a'"},
        {"tensor object of an unknown root", set("sources[0].tensors", R"({"enc":{"source":"w2:a","prefix":"e."}})"),
         s + ".tensors.enc: unknown root 'w2'"},
        {"object form in a file group", set("sources[0].optional_files", R"({"x":{"source":"weights:x"}})"), ""},
        {"files an array", set("sources[0].files", "[]"), s + ".files: expected object"},
        {"files null", set("sources[0].files", "null"), s + ".files: expected object"},
        {"a resource value that is a number", set("sources[0].optional_tensors", R"({"t":5})"),
         s + ".optional_tensors.t: expected object"},
        {"empty resource id", set("sources[0].files", R"({"":"weights:a"})"), s + ".files: resource id must not be empty"},
        {"empty root id", set("sources[0].roots", R"({"":"."})"), s + ".roots: root id must not be empty"},
        {"empty root location", set("sources[0].roots.weights", R"("")"), s + ".roots.weights: expected non-empty string"},
        {"roots missing", erase("sources[0].roots"), s + ": missing required field 'roots'"},
        {"roots an array", set("sources[0].roots", "[]"), s + ".roots: expected object"},
        {"format missing", erase("sources[0].format"), s + ": missing required field 'format'"},
    });
}

// Single declarations, checked at the path P for family f.
TEST(ModelSpecOptions, Declarations) {
    // A declaration is written out whole here, not made by editing a base, because each case is
    // one small object. The same declaration can be judged differently by scope, so the scope is
    // part of the case.
    struct Case {
        const char * name;
        // Decides the naming rule. Session and load names must have no dot, since their public key
        // is derived by putting the family in front. A request name may be plain, or dotted if it
        // starts with the family's own namespace.
        const char * scope;
        const char * declaration;
        // Starts with P, the location handed to the check, and is compared in full.
        std::string error;  // empty: accepted
    };
    // With family f, the request name f.x passes, f. fails because nothing follows the dot, and
    // ff.x fails because the part before the dot must equal the family and not merely begin with
    // it. A shared name is tied to its registered types: temperature cannot be an int, while
    // duration_sec may be a float_list. Bounds are inclusive: min 2, max 2 and default 2 pass,
    // default 1 with min 2 does not. An option without a default leaves the field out, as null is
    // refused for the int, enum and path_list cases alike.
    const Case cases[] = {
        {"session option with a dot", "session", R"({"name":"f.x","type":"int","required":false,"description":"d"})",
         "P.name: session option must be local; the public key is derived as f.<name>"},
        {"load option with a dot", "load", R"({"name":"a.b","type":"int","required":false,"description":"d"})",
         "P.name: load option must be local; the public key is derived as f.<name>"},
        {"request name without a dot", "request", R"({"name":"x","type":"int","required":false,"description":"d"})", ""},
        {"request name f.x", "request", R"({"name":"f.x","type":"int","required":false,"description":"d"})", ""},
        {"request name g.x", "request", R"({"name":"g.x","type":"int","required":false,"description":"d"})",
         "P.name: dotted request option 'g.x' must use namespace f.<name>"},
        {"request name f.", "request", R"({"name":"f.","type":"int","required":false,"description":"d"})",
         "P.name: dotted request option 'f.' must use namespace f.<name>"},
        {"request name ff.x", "request", R"({"name":"ff.x","type":"int","required":false,"description":"d"})",
         "P.name: dotted request option 'ff.x' must use namespace f.<name>"},
        {"temperature as int", "request", R"({"name":"temperature","type":"int","required":false,"description":"d"})",
         "P.type: shared option 'temperature' must use its registered type"},
        {"duration_sec as float_list", "request",
         R"({"name":"duration_sec","type":"float_list","required":false,"description":"d"})", ""},
        {"split_center_sec as float", "request",
         R"({"name":"split_center_sec","type":"float","required":false,"description":"d"})",
         "P.type: shared option 'split_center_sec' must use its registered type"},
        {"unknown type", "request", R"({"name":"x","type":"Int","required":false,"description":"d"})",
         "P.type: unknown option type 'Int'"},
        {"preset and values", "session",
         R"({"name":"x","type":"enum","preset":"weight_type_conv","values":["a"],"required":false,"description":"d"})",
         "P.values: enum options must use either preset or values, not both"},
        {"preset on a non-enum (values too)", "session",
         R"({"name":"x","type":"string","preset":"weight_type_conv","values":["a"],"required":false,"description":"d"})",
         "P.preset: presets are allowed only for enum options"},
        {"unknown preset", "session", R"({"name":"x","type":"enum","preset":"weights","required":false,"description":"d"})",
         "P.preset: unknown option preset 'weights'"},
        {"empty preset", "session", R"({"name":"x","type":"enum","preset":"","required":false,"description":"d"})",
         "P.preset: expected non-empty string"},
        {"bf16 outside weight_type_conv", "session",
         R"({"name":"x","type":"enum","preset":"weight_type_conv","default":"bf16","required":false,"description":"d"})",
         "P.default: default is not in preset values"},
        {"bf16 in weight_type_full", "session",
         R"({"name":"x","type":"enum","preset":"weight_type_full","default":"bf16","required":false,"description":"d"})", ""},
        {"empty enum values", "request", R"({"name":"x","type":"enum","values":[],"required":false,"description":"d"})",
         "P.values: enum option values must not be empty"},
        {"duplicate enum values", "request",
         R"({"name":"x","type":"enum","values":["a","a"],"default":"a","required":false,"description":"d"})", ""},
        {"enum value not a string", "request", R"({"name":"x","type":"enum","values":["a",1],"required":false,"description":"d"})",
         "P.values[1]: expected non-empty string"},
        {"enum without values or preset", "request", R"({"name":"x","type":"enum","required":false,"description":"d"})",
         "P.values: enum option requires values or preset"},
        {"enum default not a value", "request",
         R"({"name":"x","type":"enum","values":["a"],"default":"A","required":false,"description":"d"})",
         "P.default: default is not in enum values"},
        {"values on a string", "request", R"({"name":"x","type":"string","values":["a"],"required":false,"description":"d"})",
         "P.values: values are allowed only for enum options"},
        {"min on a string", "request", R"({"name":"x","type":"string","min":1,"required":false,"description":"d"})",
         "P: min/max are allowed only for int or float options"},
        {"min and max on a float_list", "request",
         R"({"name":"x","type":"float_list","min":0,"max":1,"default":[5],"required":false,"description":"d"})", ""},
        {"min above max", "request", R"({"name":"x","type":"int","min":3,"max":2,"required":false,"description":"d"})",
         "P.min: min must not exceed max"},
        {"max a string", "request", R"({"name":"x","type":"int","max":"2","required":false,"description":"d"})",
         "P.max: expected numeric max"},
        {"min, max and default equal", "request",
         R"({"name":"x","type":"float","min":2,"max":2,"default":2,"required":false,"description":"d"})", ""},
        {"default below min", "request", R"({"name":"x","type":"int","min":2,"default":1,"required":false,"description":"d"})",
         "P.default: default is below min"},
        {"default above max", "request", R"({"name":"x","type":"int","max":2,"default":3,"required":false,"description":"d"})",
         "P.default: default exceeds max"},
        {"fractional int default, no bounds", "request",
         R"({"name":"x","type":"int","default":1.5,"required":false,"description":"d"})", ""},
        {"null default, int", "request", R"({"name":"x","type":"int","default":null,"required":false,"description":"d"})",
         "P.default: use absent default instead of null"},
        {"null default, enum", "request",
         R"({"name":"x","type":"enum","values":["a"],"default":null,"required":false,"description":"d"})",
         "P.default: use absent default instead of null"},
        {"null default, path_list", "request",
         R"({"name":"x","type":"path_list","default":null,"required":false,"description":"d"})",
         "P.default: use absent default instead of null"},
        {"bool default a number", "request", R"({"name":"x","type":"bool","default":1,"required":false,"description":"d"})",
         "P.default: expected bool default"},
        {"string default a number", "request", R"({"name":"x","type":"audio_path","default":1,"required":false,"description":"d"})",
         "P.default: expected string default"},
        {"list default a string", "request", R"({"name":"x","type":"string_list","default":"a","required":false,"description":"d"})",
         "P.default: expected array default"},
        {"numeric default a string", "request", R"({"name":"x","type":"float","default":"1","required":false,"description":"d"})",
         "P.default: expected numeric default"},
        {"required missing", "request", R"({"name":"x","type":"int","description":"d"})", "P: missing required field 'required'"},
        {"required a string", "request", R"({"name":"x","type":"int","required":"no","description":"d"})",
         "P.required: expected bool"},
        {"description missing, the last check", "request", R"({"name":"x","type":"int","required":false})",
         "P: missing required field 'description'"},
        {"description empty", "request", R"({"name":"x","type":"int","required":false,"description":""})",
         "P.description: expected non-empty string"},
        {"name missing", "request", R"({"type":"int","required":false,"description":"d"})", "P: missing required field 'name'"},
        {"not an object", "request", R"("x")", "P: expected object"},
    };
    for (const Case & c : cases) {
        // Parsed outside the checked call, so a typing mistake in a declaration throws out of the
        // test and is not mistaken for a validation error.
        const engine::io::json::Value decl = engine::io::json::parse(c.declaration);
        // The arguments are the declaration, the family that forms the namespace, the scope and
        // the location used in messages.
        EXPECT_EQ(error_message([&] { validate_option(decl, "f", c.scope, "P"); }),
                  c.error.empty() ? "(no exception)" : c.error)
            << c.name;
    }
}

// The sizes are fixed numbers, so adding or removing a preset, a shared option or a type makes
// this test fail until the count here is changed with it.
TEST(ModelSpecOptions, Tables) {
    EXPECT_EQ(option_presets().size(), 6u);
    // Compared as a vector, so the order of a preset's values counts as well as the values. The
    // type sets further down are unordered.
    EXPECT_EQ(require_option_preset("text_chunk_mode_full"),
              (std::vector<std::string>{"word_budget", "tag_aware", "japanese", "endline"}));
    // Asked for directly, an unknown preset is reported without a location. Inside a declaration
    // the error carries the path, as in the unknown preset case of the table above.
    EXPECT_EQ(error_message([] { require_option_preset("none"); }), "unknown model spec option preset: none");
    EXPECT_EQ(shared_option_contracts().size(), 77u);
    // The set holds the types a declaration may use for this name. A name missing from the table
    // makes at() throw, which fails the test.
    EXPECT_EQ(shared_option_contracts().at("guidance_rescale"), (std::unordered_set<std::string>{"string"}));
    // Two registered types mean that an option of this name may be declared as a single number or
    // as a list.
    EXPECT_EQ(shared_option_contracts().at("duration_seconds"), (std::unordered_set<std::string>{"float", "float_list"}));
    EXPECT_EQ(option_types().size(), 11u);
}

// The helpers are called directly with a location X and a noun such as thing, from which they
// build their messages. A null vocabulary means that no word list is applied and only the shape of
// the array is checked.
TEST(ModelSpecHelpers, OrderOfChecksAndVocabularies) {
    using engine::io::json::parse;
    // Element checks cover the whole array before emptiness and repeats.
    EXPECT_EQ(error_message([] { validate_nonempty_string_set(parse(R"(["a","a",{}])"), nullptr, "X", "thing"); }),
              "X[2]: expected non-empty string");
    // The elements b and a at 0 and 1 are new, and b at 2 is the first repeat. The check stops
    // there, so the repeated a at 3 is not reported.
    EXPECT_EQ(error_message([] { validate_nonempty_string_set(parse(R"(["b","a","b","a"])"), nullptr, "X", "thing"); }),
              "X[2]: duplicate thing 'b'");
    // The noun is part of this message too, which is how a document with empty tasks gets its text
    // about a task array.
    EXPECT_EQ(error_message([] { validate_nonempty_string_set(parse("[]"), nullptr, "X", "thing"); }),
              "X: thing array must not be empty");
    // The vocabulary is passed by pointer so that null can stand for none. The first element, vad,
    // is known, and Vad at index 1 differs only in case and is refused.
    EXPECT_EQ(error_message([] { validate_string_array(parse(R"(["vad","Vad"])"), &vocab::tasks(), "X", "task"); }),
              "X[1]: unknown task 'Vad'");
    // The value's own type comes first, so an object is refused as a whole, with no index in the
    // location.
    EXPECT_EQ(error_message([] { validate_string_array(parse("{}"), nullptr, "X", "thing"); }), "X: expected array");
    // A value that is not an object is treated as lacking the field, so the message is about the
    // field and not about the type. Callers that want the type reported have to check for an
    // object before this.
    EXPECT_EQ(error_message([] { require_spec_field(parse("[1]"), "k", "X.y"); }), "X.y: missing required field 'k'");
    // The same array gives a plain false here and no exception, so this form suits optional
    // fields.
    EXPECT_FALSE(has_spec_field(parse("[1]"), "k"));
    // Takes a string that has already been read, so the location is used as given, without an
    // index.
    EXPECT_EQ(error_message([] { validate_enum("Asr", vocab::tasks(), "X", "task"); }), "X: unknown task 'Asr'");
    // A root label with spaces and quotes is taken literally.
    EXPECT_EQ(error_message([] { require_spec_string(parse("1"), "model spec 'a b'.family"); }),
              "model spec 'a b'.family: expected non-empty string");
    // The task vocabulary is the runtime's: 17 names, Generation's four among them.
    EXPECT_EQ(vocab::tasks().size(), 17u);
    // The count above would still hold if one name replaced another, so these names are looked up
    // one by one, and the message shows which is absent.
    for (const char * t : {"music", "sfx", "edit", "audio_generation", "midi", "speaker"}) {
        EXPECT_EQ(vocab::tasks().count(t), 1u) << t;
    }
    // A task can be valid and still have no typed capabilities. The validator refuses a
    // capabilities entry for such a task, as the speaker row above shows.
    EXPECT_TRUE(capabilities_for_task("audio_generation").empty());
    // Only the number is fixed here. The table above uses two tts capabilities that are accepted,
    // voice_design and long_form, and one that is refused, stems.
    EXPECT_EQ(capabilities_for_task("tts").size(), 7u);
}

}  // namespace test_model_spec_schema
