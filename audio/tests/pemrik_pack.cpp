// pemrik_pack: packages a model directory (or one weight file) as one GGUF
// file through the engine's conversion, for the tests and
// scripts/pemrik-pack. The directory's weight files are its sharded
// indexes when it has any, else its safetensors and GGUF files, each under
// its own tensor names; every other file under the directory is embedded
// as a sidecar.
//
//   pemrik_pack [options] MODEL_DIR OUT.gguf
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/assets/gguf_package.h"
#include "closest.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"

namespace {

namespace fs = std::filesystem;
using namespace engine::assets;

// Printed to stdout by -h and --help with status 0; other usage errors only point at it. The
// option names stand here, in main's branches and in main's known list, so a new option has to be
// added in all three.
const char * const kUsage =
    "usage: pemrik_pack [options] MODEL_DIR OUT.gguf\n"
    "\n"
    "Packages the weight files of MODEL_DIR (or one weight file) with the\n"
    "other files beside them as one GGUF package.\n"
    "\n"
    "options:\n"
    "  --weight-type TYPE  stored type of the weights: orig (as stored, the\n"
    "                      default), f32, f16, bf16, q8_0, q4_0, ...\n"
    "  --nf4-type TYPE     decode bitsandbytes NF4 weights and store them as\n"
    "                      TYPE (a quantised type such as q8_0 or q4_k)\n"
    "  --root DIR          the folder whose files are embedded (default: the\n"
    "                      model's folder)\n"
    "  --sidecar SRC=DEST  embed the file SRC under the name DEST as well\n"
    "  --no-sidecars       embed no files: a package of tensors only\n"
    "  --spec FILE         embed the model spec document FILE (its family\n"
    "                      is the document's \"family\")\n"
    "  --overwrite         replace OUT.gguf when it exists\n"
    "  -h, --help          print this text\n";

// Takes text by value so that the lower-casing stays in a copy. Only A to Z are folded, and suffix
// must already be lower case: "Model.GGUF" matches ".gguf", but nothing matches ".GGUF".
bool lower_ends_with(std::string text, const std::string & suffix) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The length test comes first: for "a" and ".gguf" the subtraction would wrap around and
    // compare would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Looks at the top level of dir only. When an index is there it is returned without the shards
// beside it, which would bring the same tensors in a second time. An empty result is left for main
// to report.
std::vector<fs::path> weight_files(const fs::path & dir, const fs::path & output) {
    std::vector<fs::path> indexes, files;
    // The output may not exist yet, which weakly_canonical allows. Comparing resolved paths keeps
    // an earlier OUT.gguf inside the model directory from becoming an input of its own
    // replacement.
    const fs::path out = fs::weakly_canonical(output);
    for (const fs::directory_entry & e : fs::directory_iterator(dir)) {
        if (!engine::io::is_existing_file(e.path()) || fs::weakly_canonical(e.path()) == out) continue;
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (lower_ends_with(name, ".safetensors.index.json")) {
            indexes.push_back(e.path());
        } else if (lower_ends_with(name, ".safetensors") || lower_ends_with(name, ".gguf")) {
            files.push_back(e.path());
        }
    }
    std::vector<fs::path> & chosen = indexes.empty() ? files : indexes;
    // Directory iteration has no fixed order; sorting gives the same inputs in the same order on
    // each run.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Status 2 marks a wrong command line; main returns 1 when the packaging itself fails.
int usage_error(const std::string & message) {
    std::fprintf(stderr, "pemrik_pack: %s; see --help\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    TensorStorageType weight_type = TensorStorageType::native;
    GgufConversionOptions options;
    fs::path root;
    std::vector<GgufEmbeddedFile> sidecars;
    bool embed = true, overwrite = false;
    std::optional<fs::path> spec_file;
    std::vector<std::string> positional;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Captures i by reference and moves it on, so the loop does not see the value as an
            // argument of its own. The next argument is taken whatever it looks like: "--root
            // --overwrite" sets root to "--overwrite".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
                return argv[++i];
            };
            if (a == "--") {
                // Everything after "--" is positional, which lets a model or output name begin
                // with a dash.
                positional.insert(positional.end(), argv + i + 1, argv + argc);
                break;
            } else if (a == "-h" || a == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (a == "--weight-type") {
                weight_type = parse_tensor_storage_type(value());
            } else if (a == "--nf4-type") {
                options.bnb_nf4_type = parse_tensor_storage_type(value());
            } else if (a == "--root") {
                root = value();
            } else if (a == "--sidecar") {
                const std::string v = value();
                // The first '=' splits, so "a=b=c" gives SRC "a" and DEST "b=c"; a source path
                // therefore cannot hold '='. "=x" and "x=" are refused because one side is empty.
                const size_t eq = v.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
                    throw std::invalid_argument("--sidecar needs SRC=DEST, got " + v);
                }
                sidecars.push_back({v.substr(0, eq), v.substr(eq + 1)});
            } else if (a == "--no-sidecars") {
                embed = false;
            } else if (a == "--spec") {
                spec_file = value();
            } else if (a == "--overwrite") {
                overwrite = true;
            } else if (a.size() > 1 && a[0] == '-') {
                // Serves only the suggestion in the message. A lone "-" does not get here and
                // counts as positional.
                const std::vector<std::string> known = {"--weight-type", "--nf4-type", "--root", "--sidecar",
                                                        "--no-sidecars", "--spec", "--overwrite", "--help"};
                const auto near = runtime::closest_name(a, known);
                throw std::invalid_argument("unknown option '" + a + "'" +
                                            (near ? " (did you mean '" + *near + "'?)" : std::string()));
            } else {
                positional.push_back(a);
            }
        }
    } catch (const std::exception & e) {
        // Type names that parse_tensor_storage_type rejects by throwing end here as well, so they
        // give status 2.
        return usage_error(e.what());
    }
    if (positional.size() != 2) return usage_error("expected MODEL_DIR and OUT.gguf");
    const fs::path model = positional[0], output = positional[1];
    // the package goes into a folder that is there: a mistyped path makes
    // no folders
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    // A bare "out.gguf" has an empty parent path, which folder replaces by "." so that this test
    // passes for the current directory.
    if (!engine::io::is_existing_directory(folder)) {
        return usage_error("no output folder '" + folder.string() + "' for '" + output.string() + "'");
    }
    try {
        std::vector<TensorSourceInput> inputs;
        if (engine::io::is_existing_directory(model)) {
            for (const fs::path & p : weight_files(model, output)) inputs.push_back({p, ""});
            if (inputs.empty()) throw std::runtime_error("no weight files (.safetensors, .gguf) in: " + model.string());
            // Only a directory sets the default root. For a single weight file root stays empty,
            // and the conversion picks the folder.
            if (root.empty()) root = model;
        } else {
            inputs.push_back({model, ""});
        }
        std::optional<GgufEmbeddedModelSpec> spec;
        if (spec_file) {
            // The document is parsed only to find its family; the text that is embedded is the
            // file's own, not a rewritten form.
            const std::string text = engine::io::read_text_file(*spec_file);
            const engine::io::json::Value doc = engine::io::json::parse(text);
            const engine::io::json::Value * family = doc.find("family");
            if (family == nullptr || !family->is_string()) {
                throw std::runtime_error("model spec document has no \"family\" string: " + spec_file->string());
            }
            spec = GgufEmbeddedModelSpec{family->as_string(), text};
        }
        // The flags overwrite and embed are neighbouring bools, so swapping them would still
        // compile.
        convert_tensor_sources_to_gguf(inputs, output, weight_type, overwrite, embed, root, sidecars, spec, options);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "pemrik_pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
