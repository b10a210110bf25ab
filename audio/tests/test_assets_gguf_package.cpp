// GGUF package conversion over files of the audio weight writer: the round
// trip through the GGUF source (bytes for native types, bounded errors for
// f16 and q8_0) checked again by the Python GGUF reader (keys, alignment,
// offsets, sizes); the rules of naming, prefixes, types and sidecars as one
// table; NF4 weights from numpy; failures that must leave a previous
// package as it was and no temporary; and pemrik_pack on the voice-activity
// model directories, read back tensor by tensor and file by file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "dade.h"
#include "framework/assets/bnb_nf4.h"
#include "framework/assets/gguf_package.h"
#include "framework/assets/gguf_sidecars.h"
#include "gguf.h"

namespace test_assets_gguf_package {

using namespace engine::assets;
using audio_test::error_message;
using audio_test::ScratchDir;
using audio_weights::Weight;
namespace fs = std::filesystem;

namespace {

// The package's keys and tensor infos as the tensor library reads them.
class Package {
public:
    // The first parameter turns off data allocation: only keys and tensor infos are loaded. The
    // same call fills meta_ with a context holding one tensor description per entry, which
    // tensor_ne looks up by name.
    explicit Package(const fs::path & path) {
        gguf_init_params p{true, &meta_};
        ctx_ = gguf_init_from_file(path.c_str(), p);
        if (ctx_ == nullptr) throw std::runtime_error("unreadable package " + path.string());
    }
    // Both contexts belong to this object and are freed separately. Hand a Package on by
    // reference, as the table's checks do, since a copy would hold the same pointers.
    ~Package() {
        gguf_free(ctx_);
        dade_free(meta_);
    }
    bool has(const char * key) const { return gguf_find_key(ctx_, key) >= 0; }
    // Going through require turns a missing key into an exception that names it, instead of
    // passing index -1 to the library.
    std::string str(const char * key) const { return gguf_get_val_str(ctx_, require(key)); }
    std::vector<std::string> strs(const char * key) const {
        std::vector<std::string> out;
        const int64_t k = require(key);
        for (size_t i = 0; i < gguf_get_arr_n(ctx_, k); ++i) out.push_back(gguf_get_arr_str(ctx_, k, i));
        return out;
    }
    // T has to be the element type stored in the file, because the array is reinterpreted and not
    // converted: the tests use int32_t for the ranks and int64_t for the shapes.
    template <typename T>
    std::vector<T> nums(const char * key) const {
        const int64_t k = require(key);
        const T * p = static_cast<const T *>(gguf_get_arr_data(ctx_, k));
        return std::vector<T>(p, p + gguf_get_arr_n(ctx_, k));
    }
    int64_t n_tensors() const { return gguf_get_n_tensors(ctx_); }
    std::string tensor_name(int64_t i) const { return gguf_get_tensor_name(ctx_, i); }
    dade_type tensor_type(int64_t i) const { return gguf_get_tensor_type(ctx_, i); }
    // Gives the library's own dimensions, innermost first and without trailing ones. At least one
    // dimension is always reported, so a scalar reads as {1}; the logical shape has to come from
    // the pemrik.tensor_shapes key.
    std::vector<int64_t> tensor_ne(int64_t i) const {
        const dade_tensor * t = dade_get_tensor(meta_, tensor_name(i).c_str());
        return std::vector<int64_t>(t->ne, t->ne + dade_n_dims(t));
    }
    // Searches the logical names and uses the position found as the tensor index, so entry i of
    // pemrik.tensor_names must describe tensor i. The stored name would not do, since a long name
    // is replaced by an alias there.
    dade_type type_of(const std::string & logical) const {
        const std::vector<std::string> names = strs("pemrik.tensor_names");
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == logical) return tensor_type(int64_t(i));
        }
        throw std::runtime_error("no tensor " + logical);
    }

private:
    int64_t require(const char * key) const {
        const int64_t k = gguf_find_key(ctx_, key);
        if (k < 0) throw std::runtime_error(std::string("no key ") + key);
        return k;
    }
    gguf_context * ctx_ = nullptr;
    dade_context * meta_ = nullptr;
};

// The conversion's arguments as named fields. The defaults are the plain case (types as stored, no
// overwriting, no embedded files), so a test sets only what it is about.
struct Call {
    std::vector<TensorSourceInput> inputs;
    TensorStorageType weight_type = TensorStorageType::native;
    bool overwrite = false;
    bool sidecars = false;
    fs::path root;
    std::vector<GgufEmbeddedFile> files;
    std::optional<GgufEmbeddedModelSpec> spec;
    GgufConversionOptions options;
};

// The one place where the fields are put into the conversion's argument order; overwrite comes
// before sidecars, and both are bools.
void convert(const Call & c, const fs::path & out) {
    convert_tensor_sources_to_gguf(c.inputs, out, c.weight_type, c.overwrite, c.sidecars, c.root, c.files, c.spec,
                                   c.options);
}

// Runs the separate Python reader on the package. Its lines are tab-separated and begin with a
// word such as "key" or "tensor"; the round trip parses them, while the other tests drop the
// output. The path is quoted because table cases such as "one root input" put spaces in the file
// name.
std::string python_package_check(const fs::path & package) {
    return audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_GGUF_READER + " package '" +
                                   package.string() + "'");
}

// Splits at tabs and keeps empty fields, so a line with n tabs gives n + 1 fields. An empty line
// gives one empty field, which is why callers may read f[0] unchecked.
std::vector<std::string> fields(const std::string & line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        out.push_back(line.substr(start, tab - start));
    }
    out.push_back(line.substr(start));
    return out;
}

// Joins with commas: {4, 64} becomes "4,64", and a scalar's empty shape becomes the empty string.
std::string dims_text(const std::vector<int64_t> & d) {
    std::string s;
    for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
    return s;
}

// 64 bytes: aliased; 63 bytes: kept.
const std::string kLong64 = "enc/" + std::string(60, 'n');
const std::string kName63(63, 'm');

}  // namespace

// Converts two inputs natively and reads the package twice, through the engine's source and
// through the Python reader, each time against the bytes first written. Then it converts the same
// inputs to f16 and q8_0, with the native package as the reference.
TEST(GgufPackage, RoundTripNativeBytesAndThePythonReader) {
    ScratchDir dir;
    // Each entry has its own purpose: an odd row length, three dimensions, an integer scalar, a
    // name that reaches 64 bytes once "enc/" is added, a tensor of no elements, and a shape with
    // ones on both sides that must come back unshortened.
    const std::vector<Weight> enc = {
        {"a.weight", "F32", {4, 64}}, {"b", "F16", {3, 5}}, {"c", "BF16", {2, 2, 2}}, {"step", "I64", {}},
        {std::string(60, 'n'), "F32", {2}}, {"empty", "F32", {0, 4}}, {"outer", "F32", {1, 8, 1}}};
    const std::vector<Weight> dec = {{"x", "F32", {3}}, {"ids", "I64", {5}}, {kName63, "F16", {2}}};
    audio_weights::write_safetensors(dir / "enc.safetensors", enc);
    audio_weights::write_safetensors(dir / "dec.safetensors", dec);
    Call call;
    // One prefix is given without a slash and one with it; both must lead to names of the form
    // prefix/name.
    call.inputs = {{dir / "enc.safetensors", "enc"}, {dir / "dec.safetensors", "dec/"}};
    // The folder pkg does not exist yet, so the conversion has to create it. The pemrik_pack tool
    // is stricter and refuses a missing folder.
    const fs::path out = dir / "pkg" / "model.gguf";
    convert(call, out);

    // Routed name -> the weight as written (its values are seeded by its
    // own name).
    std::map<std::string, Weight> want;
    // A tensor without elements is not written to the package, so of the 7 and 3 input tensors 9
    // are expected back.
    for (const Weight & w : enc) {
        if (w.name != "empty") want.emplace("enc/" + w.name, w);
    }
    for (const Weight & w : dec) want.emplace("dec/" + w.name, w);
    const TensorSourcePtr back = open_tensor_source(out);
    const std::vector<TensorMetadata> listed = back->tensors();
    ASSERT_EQ(listed.size(), want.size());
    const std::string file = audio_test::read_bytes(out);
    for (const TensorMetadata & m : listed) {
        SCOPED_TRACE(m.name);
        // An assertion and not an expectation, because the at() below would throw on an unknown
        // name.
        ASSERT_EQ(want.count(m.name), 1u);
        const Weight & w = want.at(m.name);
        EXPECT_EQ(m.shape, w.shape);
        // The source spells types in its own way, so the expected "F32" or "BF16" is taken to the
        // library's type and back before comparing.
        EXPECT_EQ(m.dtype, dtype_for_dade_type(dade_type_for_tensor_dtype(w.dtype)));
        EXPECT_EQ(back->require_tensor_data(m.name).bytes, audio_weights::bytes_of(w));
    }
    int64_t step = 0;
    // The value arrives as raw bytes, so it is copied into the integer rather than read through a
    // cast pointer. The temporary vector lives until the end of the statement.
    std::memcpy(&step, audio_weights::bytes_of(want.at("enc/step")).data(), 8);
    EXPECT_EQ(back->require_i64_scalar("enc/step"), step);

    // The Python reader's view: the keys in order, and each tensor where
    // its offset says, with the bytes of the input.
    size_t tensors = 0;
    std::vector<std::string> keys;
    // For a tensor line f[1] is the logical name, f[3] the dimensions in source order, f[4] the
    // offset and f[5] the byte count. The offset counts from the start of the file, as it indexes
    // the whole file's bytes below.
    for (const std::string & line : audio_test::split_lines(python_package_check(out))) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "key") keys.push_back(f[1]);
        if (f[0] != "tensor") continue;
        ++tensors;
        const Weight & w = want.at(f[1]);
        EXPECT_EQ(f[3], dims_text(w.shape)) << f[1];
        const std::vector<uint8_t> bytes = audio_weights::bytes_of(w);
        // Asserted first, so that the substring below is taken with a size known to be right.
        ASSERT_EQ(std::stoull(f[5]), bytes.size()) << f[1];
        EXPECT_EQ(file.substr(std::stoull(f[4]), bytes.size()), std::string(bytes.begin(), bytes.end())) << f[1];
    }
    EXPECT_EQ(tensors, want.size());
    // Pins the exact set of keys and their order, so a key added to each package must be added
    // here too. Optional keys, for NF4 or embedded files, must not show up in this plain
    // conversion.
    EXPECT_EQ(keys, (std::vector<std::string>{"general.architecture", "general.name", "pemrik.tensor_name_format",
                                              "pemrik.source_format", "pemrik.weight_type",
                                              "pemrik.tensor_sources.names", "pemrik.tensor_sources.paths",
                                              "pemrik.tensor_names", "pemrik.tensor_ranks", "pemrik.tensor_shapes"}));

    // f16 and q8_0 targets: values within the type's rounding.
    for (TensorStorageType type : {TensorStorageType::f16, TensorStorageType::q8_0}) {
        call.weight_type = type;
        // The native package is already at this path, and without overwrite the conversion would
        // refuse it.
        call.overwrite = true;
        convert(call, out);
        const TensorSourcePtr conv = open_tensor_source(out);
        for (const auto & [name, w] : want) {
            // Integer tensors are not converted to the weight type and have no rounding to
            // measure.
            if (w.dtype == "I64") continue;
            SCOPED_TRACE(name + " as " + std::string(tensor_storage_type_name(type)));
            const std::vector<float> got = conv->require_f32(name, std::nullopt);
            // back was opened on the native package before the first overwrite, and has to go on
            // giving those values while conv reads the replacement.
            const std::vector<float> ref = back->require_f32(name, std::nullopt);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < got.size(); ++i) {
                // f16 keeps 11 significant bits; a q8_0 block of 32 steps by
                // its largest magnitude / 127 (values are in [-1, 1)).
                const double bound = type == TensorStorageType::f16 ? std::fabs(ref[i]) * 0x1p-11 + 1e-7 : 1.0 / 127 * 0.51 + 1e-3;
                // For f16 a value of 0.5 may be off by 0.5 / 2048, about 0.00024, and the added
                // 1e-7 covers values near zero. For q8_0 the largest step is 1/127, so half a step
                // with slack is about 0.004, plus 0.001, near 0.005. That bound also holds for
                // tensors which the q8_0 target keeps as f32 or stores as f16.
                EXPECT_LE(std::fabs(double(got[i]) - ref[i]), bound) << i;
            }
        }
        python_package_check(out);
    }
}

// The input files are written once and shared. Each case then makes its own package and either
// expects an error or runs a check on the result.
TEST(GgufPackage, RulesTable) {
    ScratchDir dir;
    // Written as w, then b, so that the sorted order b, w in the package can be told from the
    // order of the input. The next file has a w as well: it collides under an empty prefix and not
    // under "enc" and "dec/".
    audio_weights::write_safetensors(dir / "model.safetensors", {{"w", "F32", {2, 3}}, {"b", "F32", {3}}});
    audio_weights::write_safetensors(dir / "two.safetensors", {{"w", "F32", {4}}});
    audio_weights::write_safetensors(dir / "x.safetensors", {{"x", "F32", {4}}});
    audio_weights::write_safetensors(dir / "zero.safetensors", {{"z", "F32", {0, 4}}});
    audio_weights::write_safetensors(dir / "scalar.safetensors", {{"s", "F32", {}}, {"v", "F32", {2}}});
    std::vector<Weight> names;
    // The names t0 to t4 sort before those with z and take indexes 0 to 4. The long name thus
    // lands on 5, and its alias shows the tensor's index rather than a count of aliases.
    for (int i = 0; i < 5; ++i) names.push_back({"t" + std::to_string(i), "F32", {1}});
    names.push_back({"z" + std::string(63, 'a'), "F32", {1}});  // 64 bytes, index 5
    names.push_back({"z" + std::string(62, 'b'), "F32", {1}});  // 63 bytes
    audio_weights::write_safetensors(dir / "names.safetensors", names);
    // Eleven tensors chosen to meet the type rules: rows of 64 and 32 values that fill q8_0 blocks
    // of 32, rows of 100 and 10 that do not, integers, scalars, one-dimensional tensors, and names
    // with embed or codebook whose shapes alone would allow quantising.
    audio_weights::write_safetensors(dir / "q.safetensors",
                                     {{"blocks.0.attn.weight", "F32", {4, 64}}, {"blocks.0.attn.bias", "F32", {64}},
                                      {"tok_embed.weight", "F32", {4, 64}}, {"ids", "I64", {4}},
                                      {"w100.weight", "F32", {2, 100}}, {"vq.codebook", "BF16", {2, 32}},
                                      {"bf.weight", "BF16", {2, 32}}, {"s", "F32", {}}, {"embed_scale", "F32", {}},
                                      {"encoder.x", "F32", {10}}, {"encoder.y.weight", "F32", {2, 32}}});
    const fs::path model = dir / "model.safetensors";
    // A non-empty error means the conversion must fail with a message beginning that way, and
    // check may then be null. With an empty error check is called and must be set. The name also
    // becomes the output's file name, so two cases must not share one.
    struct Case {
        const char * name;
        Call call;
        std::string error;
        std::function<void(const Package &)> check;
    };
    auto inputs = [](std::vector<TensorSourceInput> v) {
        Call c;
        c.inputs = std::move(v);
        return c;
    };
    // Starts from the eleven-tensor file; cases add their overrides and skip prefixes on top.
    auto typed = [&](TensorStorageType t, std::vector<GgufTensorTypeOverride> overrides = {}) {
        Call c = inputs({{dir / "q.safetensors", ""}});
        c.weight_type = t;
        c.options.tensor_type_overrides = std::move(overrides);
        return c;
    };
    using V = std::vector<std::string>;
    // An error text here is a prefix of the message, so a case can stop before a part that depends
    // on something else, as the unopenable input does after its colon.
    std::vector<Case> cases = {
        {"one root input", inputs({{model, ""}}), "", [](const Package & p) {
             // A single input records its file extension as the source format, while several
             // inputs record "packed", as the next case shows.
             EXPECT_EQ(p.str("pemrik.source_format"), ".safetensors");
             EXPECT_EQ(p.str("pemrik.weight_type"), "orig");
             EXPECT_EQ(p.strs("pemrik.tensor_sources.names"), V{""});
             EXPECT_EQ(p.strs("pemrik.tensor_sources.paths"), V{"model.safetensors"});
             EXPECT_EQ(p.strs("pemrik.tensor_names"), (V{"b", "w"}));
             // Keys for NF4 and for embedded files are written only when those features are used.
             EXPECT_FALSE(p.has("pemrik.bnb_nf4_type"));
             EXPECT_FALSE(p.has("pemrik.embedded_files.names"));
         }},
        {"two prefixes", inputs({{model, "enc"}, {dir / "two.safetensors", "dec/"}}), "", [](const Package & p) {
             EXPECT_EQ(p.str("pemrik.source_format"), "packed");
             // The prefixes are recorded as the caller gave them, with or without the slash; only
             // the tensor names get the uniform form.
             EXPECT_EQ(p.strs("pemrik.tensor_sources.names"), (V{"enc", "dec/"}));
             // Names are sorted over all inputs together: dec comes before enc although enc was
             // the first input.
             EXPECT_EQ(p.strs("pemrik.tensor_names"), (V{"dec/w", "enc/b", "enc/w"}));
         }},
        {"backslash prefix", inputs({{dir / "x.safetensors", "\\a\\b\\"}}), "",
         [](const Package & p) { EXPECT_EQ(p.strs("pemrik.tensor_names"), V{"a/b/x"}); }},
        {"prefix ..", inputs({{dir / "x.safetensors", ".."}}), "invalid packed GGUF tensor prefix: ..", nullptr},
        {"prefix .", inputs({{dir / "x.safetensors", "/./"}}), "invalid packed GGUF tensor prefix: .", nullptr},
        {"prefix x/../y", inputs({{dir / "x.safetensors", "x\\..\\y"}}), "invalid packed GGUF tensor prefix: x/../y",
         nullptr},
        {"duplicate names", inputs({{model, ""}, {dir / "two.safetensors", "/"}}), "duplicate packed GGUF tensor name: w",
         nullptr},
        {"only zero-element", inputs({{dir / "zero.safetensors", ""}}),
         "cannot convert a tensor source with only zero-element tensors to GGUF", nullptr},
        {"scalar", inputs({{dir / "scalar.safetensors", ""}}), "", [](const Package & p) {
             // The library has no rank 0, so the scalar s is stored with one dimension of 1. Its
             // recorded rank 0 tells it apart from a tensor of shape {1}.
             EXPECT_EQ(p.tensor_ne(0), std::vector<int64_t>{1});
             EXPECT_EQ(p.nums<int32_t>("pemrik.tensor_ranks"), (std::vector<int32_t>{0, 1}));
             // The shapes of all tensors follow one another in one array, and the ranks say how
             // many entries belong to each. The scalar s adds none and v adds its 2, so the array
             // is just {2}.
             EXPECT_EQ(p.nums<int64_t>("pemrik.tensor_shapes"), std::vector<int64_t>{2});
         }},
        {"64-byte name", inputs({{dir / "names.safetensors", ""}}), "", [](const Package & p) {
             // A stored name may have 63 bytes at most. The 64-byte name is replaced by an alias
             // made from its index, while the list of logical names keeps it whole; the 63-byte
             // name is stored as it is.
             EXPECT_EQ(p.tensor_name(5), "_pemrik.5");
             EXPECT_EQ(p.strs("pemrik.tensor_names")[5], "z" + std::string(63, 'a'));
             EXPECT_EQ(p.tensor_name(6), "z" + std::string(62, 'b'));
         }},
        {"q8_0 rules", typed(TensorStorageType::q8_0), "", [](const Package & p) {
             EXPECT_EQ(p.str("pemrik.weight_type"), "q8_0");
             EXPECT_EQ(p.type_of("blocks.0.attn.weight"), DADE_TYPE_Q8_0);
             // A one-dimensional bias stays F32 although its 64 values would fill two blocks.
             EXPECT_EQ(p.type_of("blocks.0.attn.bias"), DADE_TYPE_F32);
             // Has the same shape as blocks.0.attn.weight, so it is the name that sends it to F16.
             // The codebook below goes the same way, from BF16.
             EXPECT_EQ(p.type_of("tok_embed.weight"), DADE_TYPE_F16);
             EXPECT_EQ(p.type_of("vq.codebook"), DADE_TYPE_F16);
             EXPECT_EQ(p.type_of("ids"), DADE_TYPE_I64);
             // Rows of 100 values do not divide into blocks of 32, so the tensor keeps its type
             // instead of failing the conversion.
             EXPECT_EQ(p.type_of("w100.weight"), DADE_TYPE_F32);
             EXPECT_EQ(p.type_of("bf.weight"), DADE_TYPE_Q8_0);
             EXPECT_EQ(p.type_of("s"), DADE_TYPE_F32);
             EXPECT_EQ(p.type_of("embed_scale"), DADE_TYPE_F32);  // a special scalar keeps its type
         }},
        {"f16 rules", typed(TensorStorageType::f16), "", [](const Package & p) {
             EXPECT_EQ(p.str("pemrik.weight_type"), "f16");
             // Unlike q8_0, f16 has no block size: the rows of 100, the bias and the 10 values of
             // encoder.x all convert. Integers and the scalar s still keep their types.
             for (const char * n : {"blocks.0.attn.weight", "blocks.0.attn.bias", "tok_embed.weight", "w100.weight",
                                    "vq.codebook", "encoder.x"}) {
                 EXPECT_EQ(p.type_of(n), DADE_TYPE_F16) << n;
             }
             EXPECT_EQ(p.type_of("ids"), DADE_TYPE_I64);
             EXPECT_EQ(p.type_of("s"), DADE_TYPE_F32);
         }},
        {"override cannot quantise", typed(TensorStorageType::native, {{"encoder.*", TensorStorageType::q4_0}}),
         "GGUF tensor type override cannot quantize tensor: encoder.x", nullptr},
        {"override native and first match", typed(TensorStorageType::f16,
                                                  {{"", TensorStorageType::q8_0},
                                                   {"encoder.y.weight", TensorStorageType::native},
                                                   {"encoder.*", TensorStorageType::q8_0},
                                                   {"*", TensorStorageType::bf16}}),
         "GGUF tensor type override cannot quantize tensor: encoder.x", nullptr},
        {"override order", typed(TensorStorageType::f16, {{"encoder.y.weight", TensorStorageType::native},
                                                          {"encoder.x", TensorStorageType::f32},
                                                          {"blocks.*", TensorStorageType::bf16},
                                                          {"s", TensorStorageType::bf16}}),
         "", [](const Package & p) {
             // The first matching override wins and takes the place of the weight type. With
             // native the tensor keeps its stored F32 although the rest goes to f16, and a
             // trailing * matches the rest of a name.
             EXPECT_EQ(p.type_of("encoder.y.weight"), DADE_TYPE_F32);
             EXPECT_EQ(p.type_of("encoder.x"), DADE_TYPE_F32);
             EXPECT_EQ(p.type_of("blocks.0.attn.bias"), DADE_TYPE_BF16);
             EXPECT_EQ(p.type_of("s"), DADE_TYPE_BF16);  // a scalar converts as one value
         }},
        {"skip prefixes", [&] {
             Call c = typed(TensorStorageType::native);
             // The empty prefix must match nothing; taken literally it would begin each name and
             // drop the whole package.
             c.options.skip_prefixes = {"", "blocks.", "encoder.x"};
             return c;
         }(), "", [](const Package & p) {
             for (const std::string & n : p.strs("pemrik.tensor_names")) {
                 EXPECT_NE(n.rfind("blocks.", 0), 0u) << n;
                 EXPECT_NE(n, "encoder.x");
             }
             // Of the eleven tensors, two begin with "blocks." and one is encoder.x, which leaves
             // 8.
             EXPECT_EQ(p.n_tensors(), 8);
         }},
        {"nf4 native", [&] {
             Call c = inputs({{model, ""}});
             // This input holds no NF4 weights at all, so the error shows that the target type is
             // checked whether or not anything would use it.
             c.options.bnb_nf4_type = TensorStorageType::native;
             return c;
         }(), "native tensor storage type must be resolved before creating a dade tensor", nullptr},
        {"nf4 not quantised", [&] {
             Call c = inputs({{model, ""}});
             c.options.bnb_nf4_type = TensorStorageType::f16;
             return c;
         }(), "BNB NF4 GGUF conversion currently requires a row-wise quantized target type", nullptr},
        {"no inputs", Call{}, "GGUF conversion requires at least one tensor source", nullptr},
        {"missing input", inputs({{dir / "none.safetensors", ""}}),
         "input tensor source does not exist: " + (dir / "none.safetensors").string(), nullptr},
        {"unopenable input", [&] {
             // The file is made while the table is built. Only the message up to the path is
             // compared, since what follows is the reader's own reason.
             audio_test::write_bytes(dir / "bad.safetensors", "not a file");
             return inputs({{dir / "bad.safetensors", ""}});
         }(), "failed to open tensor source " + (dir / "bad.safetensors").string() + ": ", nullptr},
        {"root not a directory", [&] {
             Call c = inputs({{model, ""}});
             // The sidecars flag stays false here, so the root is checked even when no files are
             // to be embedded.
             c.root = model;
             return c;
         }(), "GGUF sidecar root is not a directory: " + model.string(), nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out" / (std::string(c.name) + ".gguf");
        // error_message gives "(no exception)" when nothing was thrown, which is the text the
        // successful cases compare with below.
        const std::string error = error_message([&] { convert(c.call, out); });
        if (!c.error.empty()) {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
            EXPECT_FALSE(fs::exists(out));
            // Packages are written under a temporary name and renamed, so a failure must leave
            // neither of the two names behind.
            EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
            continue;
        }
        // Stops the test when an expected success failed, as there would be no package for the
        // check to open.
        ASSERT_EQ(error, "(no exception)");
        c.check(Package(out));
        python_package_check(out);
    }
    // An existing output refuses before any input is opened.
    audio_test::write_bytes(dir / "old.gguf", "old");
    EXPECT_EQ(error_message([&] { convert(inputs({{dir / "none.safetensors", ""}}), dir / "old.gguf"); }),
              "GGUF output already exists: " + (dir / "old.gguf").string());
    // The single-file form: the input's folder as the root.
    convert_tensor_source_to_gguf(dir / "x.safetensors", dir / "single.gguf", TensorStorageType::native, false, false);
    // The package's name is the last part of the root folder's path, here the scratch directory.
    EXPECT_EQ(Package(dir / "single.gguf").str("general.name"), dir.path().filename().string());
}

// Builds one model folder that holds each kind of file the discovery must take or leave, adds two
// explicit files, and compares the embedded names in order. After that come the refused
// destinations and a folder with nothing to embed.
TEST(GgufPackage, SidecarsInTheirOrder) {
    ScratchDir dir;
    const fs::path root = dir / "model";
    fs::create_directories(root / "sub");
    // Files in hidden folders, and hidden files such as .DS_Store below, must not be embedded.
    fs::create_directories(root / ".git");
    fs::create_directories(root / ".cache");
    audio_weights::write_safetensors(root / "model.safetensors", {{"w", "F32", {2}}});
    audio_test::write_bytes(root / "tokenizer.json", "{\"t\":1}");
    // An explicit file is sent to the same name further down and must win; the differing contents
    // tell which one was embedded.
    audio_test::write_bytes(root / "config.json", "discovered");
    audio_test::write_bytes(root / "sub" / "vocab.txt", "a\nb\n");
    // The length is given because the content starts with a zero byte, which would otherwise end
    // the string at once. The upper-case ending must survive in the embedded name.
    audio_test::write_bytes(root / "b.TXT", std::string("\0\1\2", 3));
    audio_test::write_bytes(root / ".git" / "HEAD", "ref");
    audio_test::write_bytes(root / ".cache" / "x", "x");
    audio_test::write_bytes(root / ".DS_Store", "dot");
    // Weight files in other formats are left out too, and the upper-case ending must not hide this
    // one.
    audio_test::write_bytes(root / "weights.BIN", "skip");
    audio_test::write_bytes(root / "w.pt", "skip");
    audio_test::write_bytes(root / "exact.txt", "");
    // Growing an empty file gives it the wanted size without writing 64 MiB of data.
    fs::resize_file(root / "exact.txt", uint64_t{64} << 20);  // exactly 64 MiB: taken
    audio_test::write_bytes(root / "big.txt", "");
    // One byte above the limit for a single file, so big.txt is passed over silently and must be
    // absent from the names.
    fs::resize_file(root / "big.txt", (uint64_t{64} << 20) + 1);
    audio_test::write_bytes(dir / "outside.txt", "secret");
    // Three links, three outcomes: a link to a file outside the root is left out, a link to a file
    // inside it is embedded under the link's name with the target's content, and a link to a
    // folder is not followed. The last one leads to the root's own parent, so following it would
    // come round to the root again.
    fs::create_symlink(dir / "outside.txt", root / "leak.txt");
    fs::create_symlink(root / "tokenizer.json", root / "alias.json");
    fs::create_directory_symlink(dir.path(), root / "up");
    audio_test::write_bytes(dir / "explicit.json", "explicit");
    audio_test::write_bytes(dir / "extra.bin", "extra");

    Call call;
    call.inputs = {{root / "model.safetensors", ""}};
    call.sidecars = true;
    // The destination "./config.json" is cleaned to "config.json" before it is compared, which is
    // how it replaces the discovered file.
    call.files = {{dir / "explicit.json", "./config.json"}, {dir / "extra.bin", "data/extra.bin"}};
    // The output lies inside the folder being searched, so neither it nor its temporary may be
    // embedded. A stale temporary from an earlier run is put there as well; it must be replaced
    // and be gone at the end.
    const fs::path out = root / "model.gguf";
    audio_test::write_bytes(root / "model.gguf.tmp", "stale temporary");
    convert(call, out);
    const std::vector<std::string> names = gguf_embedded_sidecar_names(out);
    // Discovered files come first, sorted by path, followed by the explicit ones in the order
    // given. So config.json stands after tokenizer.json, at its explicit place and only once.
    EXPECT_EQ(names, (std::vector<std::string>{"alias.json", "b.TXT", "exact.txt", "sub/vocab.txt", "tokenizer.json",
                                               "config.json", "data/extra.bin"}));
    const fs::path cache = materialize_gguf_sidecars(out);
    EXPECT_EQ(audio_test::read_bytes(cache / "config.json"), "explicit");
    EXPECT_EQ(audio_test::read_bytes(cache / "alias.json"), "{\"t\":1}");
    EXPECT_EQ(audio_test::read_bytes(cache / "b.TXT"), std::string("\0\1\2", 3));
    EXPECT_EQ(audio_test::read_bytes(cache / "sub" / "vocab.txt"), "a\nb\n");
    // Only the size is compared, which avoids reading 64 MiB back.
    EXPECT_EQ(fs::file_size(cache / "exact.txt"), uint64_t{64} << 20);
    EXPECT_EQ(audio_test::read_bytes(cache / "data" / "extra.bin"), "extra");
    EXPECT_FALSE(fs::exists(root / "model.gguf.tmp"));
    python_package_check(out);

    // Explicit destinations refused, each before anything is written.
    struct Bad {
        GgufEmbeddedFile file;
        std::string error;
    };
    // Destinations must be relative, stay below the root and end in a file name. "a/.." stays
    // inside but names no file, and "dir/" has no last part.
    const Bad bad[] = {
        {{dir / "explicit.json", ""}, "invalid embedded sidecar destination: "},
        {{dir / "explicit.json", "/etc/x"}, "invalid embedded sidecar destination: /etc/x"},
        {{dir / "explicit.json", "a/../../x"}, "invalid embedded sidecar destination: a/../../x"},
        {{dir / "explicit.json", "a/.."}, "invalid embedded sidecar destination: a/.."},
        {{dir / "explicit.json", "dir/"}, "invalid embedded sidecar destination: dir/"},
        {{dir / "none.json", "n.json"}, "embedded sidecar source does not exist: " + (dir / "none.json").string()},
        {{dir / "explicit.json", "sub/./vocab.txt"}, "duplicate embedded sidecar destination: sub/vocab.txt"},
    };
    for (const Bad & b : bad) {
        Call c = call;
        // The first file is valid and replaces the discovered sub/vocab.txt. In the last case
        // "sub/./vocab.txt" cleans to the same name: an explicit file may replace a discovered
        // one, but two explicit files may not share a destination.
        c.files = {{dir / "extra.bin", "sub/vocab.txt"}, b.file};
        c.overwrite = true;
        const fs::path o = dir / "bad.gguf";
        EXPECT_EQ(error_message([&] { convert(c, o); }), b.error) << b.file.destination;
        EXPECT_FALSE(fs::exists(o));
    }

    // Nothing but weights and an oversized file: refused with the hint.
    const fs::path bare = dir / "bare";
    fs::create_directories(bare);
    audio_weights::write_safetensors(bare / "m.safetensors", {{"w", "F32", {2}}});
    audio_test::write_bytes(bare / "huge.txt", "");
    // 70000000 bytes is above the limit of 67108864, so the file is passed over. With the weight
    // file not counting as a sidecar, nothing is left to embed.
    fs::resize_file(bare / "huge.txt", 70000000);
    Call c;
    c.inputs = {{bare / "m.safetensors", ""}};
    c.sidecars = true;
    EXPECT_EQ(error_message([&] { convert(c, bare / "m.gguf"); }),
              "no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
              "explicitly create a tensor-only container");
}

TEST(GgufPackage, SidecarTotalIsCapped) {
    ScratchDir dir;
    audio_weights::write_safetensors(dir / "m.safetensors", {{"w", "F32", {2}}});
    for (int i = 0; i < 5; ++i) {
        const fs::path p = dir / ("part" + std::to_string(i) + ".txt");
        audio_test::write_bytes(p, "");
        // Each file stays under the 64 MiB limit for one file, so only the limit on the total can
        // refuse them.
        fs::resize_file(p, uint64_t{60} << 20);  // 5 x 60 MiB > 256 MiB
    }
    Call c;
    c.inputs = {{dir / "m.safetensors", ""}};
    c.sidecars = true;
    // Files are added up in sorted order: part0 to part3 make 240 MiB, which fits, and part4 would
    // bring it to 300 MiB, so the message names part4.
    EXPECT_EQ(error_message([&] { convert(c, dir / "m.gguf"); }),
              "embedded GGUF sidecars exceed 268435456 bytes in total at: " + (dir / "part4.txt").string());
    EXPECT_FALSE(fs::exists(dir / "m.gguf"));
}

TEST(GgufPackage, ModelSpecValidatedBeforeItIsWritten) {
    ScratchDir dir;
    audio_weights::write_safetensors(dir / "m.safetensors", {{"w", "F32", {2}}});
    const std::string doc = audio_test::read_bytes(fs::path(AUDIO_TESTS_DIR) / "model_specs" / "silero_vad.json");
    Call c;
    c.inputs = {{dir / "m.safetensors", ""}};
    // The family is passed beside the document and must agree with the family inside it; the cases
    // below break this in turn.
    c.spec = GgufEmbeddedModelSpec{"silero_vad", doc};
    convert(c, dir / "m.gguf");
    const std::optional<GgufEmbeddedModelSpec> back = read_gguf_embedded_model_spec(dir / "m.gguf");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->family, "silero_vad");
    // The document comes back byte for byte, so it is embedded as text and not written anew from
    // parsed JSON.
    EXPECT_EQ(back->json, doc);
    python_package_check(dir / "m.gguf");

    c.overwrite = true;
    c.spec = GgufEmbeddedModelSpec{"marblenet_vad", doc};
    EXPECT_EQ(error_message([&] { convert(c, dir / "x.gguf"); }),
              "embedded model spec family does not match its JSON: marblenet_vad");
    c.spec = GgufEmbeddedModelSpec{"", doc};
    EXPECT_EQ(error_message([&] { convert(c, dir / "x.gguf"); }), "embedded model spec has an empty family");
    // The family matches here, but the document lacks other required members. Only the start of
    // the message is compared, as the rest is the validator's own finding.
    c.spec = GgufEmbeddedModelSpec{"silero_vad", "{\"schema_version\": 1, \"family\": \"silero_vad\"}"};
    const std::string invalid = error_message([&] { convert(c, dir / "x.gguf"); });
    EXPECT_EQ(invalid.rfind("embedded GGUF model spec for family 'silero_vad'", 0), 0u) << invalid;
    // One check covers all three refusals, since each of them was aimed at x.gguf.
    EXPECT_FALSE(fs::exists(dir / "x.gguf"));
}

TEST(GgufPackage, Nf4WeightsFromNumpy) {
    ScratchDir dir;
    // The script writes two files: w.safetensors with the NF4 weights, which is converted, and
    // e.safetensors with the values they should decode to, which serves only for comparison.
    audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_NF4_REFERENCE + " --rows32 5 " +
                            (dir / "w.safetensors").string() + " " + (dir / "e.safetensors").string());
    // An ordinary F32 tensor beside the NF4 ones, to show that the NF4 target type leaves other
    // weights alone.
    audio_weights::write_safetensors(dir / "w2.safetensors", {{"norm.bias", "F32", {8}}});
    Call c;
    c.inputs = {{dir / "w.safetensors", ""}, {dir / "w2.safetensors", ""}};
    c.options.bnb_nf4_type = TensorStorageType::q8_0;
    convert(c, dir / "p.gguf");
    const Package p(dir / "p.gguf");
    EXPECT_EQ(p.str("pemrik.bnb_nf4_type"), "q8_0");
    // The companion tensors of an NF4 weight, such as proj.weight.absmax, are used up in decoding
    // and must not appear as tensors of the package.
    EXPECT_EQ(p.strs("pemrik.tensor_names"), (std::vector<std::string>{"blk.0.weight", "norm.bias", "proj.weight"}));
    EXPECT_EQ(p.type_of("proj.weight"), DADE_TYPE_Q8_0);
    EXPECT_EQ(p.type_of("norm.bias"), DADE_TYPE_F32);
    const TensorSourcePtr back = open_tensor_source(dir / "p.gguf");
    const TensorSourcePtr expected = open_tensor_source(dir / "e.safetensors");
    for (const TensorMetadata & e : expected->tensors()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(back->require_metadata(e.name).shape, e.shape);
        EXPECT_EQ(back->require_metadata(e.name).dtype, "q8_0");
        // the stored bytes are the library's q8_0 of numpy's values
        const std::vector<float> want = expected->require_f32(e.name, std::nullopt);
        // The comparison is exact: quantising the same floats gives the same bytes, so a decoded
        // value that differs enough to change its code or its block's scale would show here.
        EXPECT_EQ(back->require_tensor_data(e.name).bytes,
                  quantize_f32_rows(e.name, want, e.shape, DADE_TYPE_Q8_0));
    }
    python_package_check(dir / "p.gguf");
    // q4_k works on larger blocks than the 32 values of q8_0, and the rows of these weights do not
    // fill them.
    c.options.bnb_nf4_type = TensorStorageType::q4_k;
    // p.gguf exists by now, and without this the refusal to overwrite would be reported before
    // either of the errors expected below.
    c.overwrite = true;
    EXPECT_EQ(error_message([&] { convert(c, dir / "p.gguf"); }).rfind("tensor row size is not divisible", 0), 0u);
    // Without an NF4 target the weights are not decoded, and their packed U8 data is then an
    // ordinary tensor of a type the package does not take.
    c.options.bnb_nf4_type.reset();
    EXPECT_EQ(error_message([&] { convert(c, dir / "p.gguf"); }), "unsupported tensor dtype for GGUF: U8");
}

// Makes the conversion fail first on bad input and then on a failed write, with a file already at
// the output path. Both times that file must be unchanged. Finally a conversion succeeds over a
// planted temporary.
TEST(GgufPackage, FailuresKeepThePreviousPackage) {
    ScratchDir dir;
    // blk.0.weight, blk.0.weight's five companions are left out, then
    // c.weight: the NF4 weight written third has a block scale too few.
    audio_test::run_command(std::string(RUNTIME_PYTHON) + " " + AUDIO_NF4_REFERENCE + " --rows32 9 " +
                            (dir / "w.safetensors").string() + " " + (dir / "e.safetensors").string());
    const TensorSourcePtr nf4 = open_tensor_source(dir / "w.safetensors");
    std::vector<engine::io::SafeTensorWriteEntry> entries;
    for (const TensorMetadata & m : nf4->tensors()) {
        RawTensorData raw = nf4->require_tensor_data(m.name);
        // Only this companion is shortened; the other tensors are copied unchanged. The comma runs
        // pop_back first, so the new shape counts the bytes that are left.
        if (m.name == "proj.weight.absmax") raw.bytes.pop_back(), raw.shape = {int64_t(raw.bytes.size())};
        entries.push_back({m.name, m.dtype, raw.shape, raw.bytes});
    }
    engine::io::write_safetensors_file(dir / "spoilt.safetensors", entries);
    audio_weights::write_safetensors(dir / "more.safetensors", {{"a", "F32", {64}}, {"b", "F32", {64}}});
    // 256 x 1024 floats are 1 MiB, well above the 64 KiB file limit set below, so writing this
    // tensor must fail part-way.
    audio_weights::write_safetensors(dir / "big.safetensors", {{"big", "F32", {256, 1024}}});

    const fs::path out = dir / "pkg.gguf";
    audio_test::write_bytes(out, "the previous package");
    // A second name for the same file. Writing in place would change what both names show, while a
    // rename leaves the old content under this one; the last checks rely on that.
    fs::create_hard_link(out, dir / "pkg-link.gguf");
    const std::string before = audio_test::read_bytes(out);

    Call spoilt;
    spoilt.inputs = {{dir / "spoilt.safetensors", ""}, {dir / "more.safetensors", ""}};
    spoilt.options.bnb_nf4_type = TensorStorageType::q8_0;
    // Without overwrite the existing output would be refused at once and the spoilt weight would
    // never be reached.
    spoilt.overwrite = true;
    EXPECT_EQ(error_message([&] { convert(spoilt, out); }), "BNB NF4 absmax block count mismatch: proj.weight");
    EXPECT_EQ(audio_test::read_bytes(out), before);
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

    // A full disk: the file size limit makes a write fail part-way.
    Call big;
    big.inputs = {{dir / "big.safetensors", ""}};
    big.overwrite = true;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored
    // the write fails with an error, and the conversion can report it.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers only the soft limit. The hard limit stays as it was, so an unprivileged process may
    // raise the soft one again afterwards.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string full = error_message([&] { convert(big, out); });
    // The limit holds for the whole process, so it is put back before anything else writes.
    // error_message has caught the exception by now, so this line is reached when the conversion
    // fails.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // The message names the tensor being written; after the colon comes the reason, which is not
    // compared.
    EXPECT_EQ(full.rfind("failed to write GGUF tensor: big: ", 0), 0u) << full;
    EXPECT_EQ(audio_test::read_bytes(out), before);
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

    // A temporary left as a link elsewhere is replaced, never written through.
    audio_test::write_bytes(dir / "victim", "victim");
    // Opening the temporary by name would follow this link and overwrite victim, so the conversion
    // has to remove the link first.
    fs::create_symlink(dir / "victim", out.string() + ".tmp");
    convert(big, out);
    EXPECT_EQ(audio_test::read_bytes(dir / "victim"), "victim");
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
    // The new package took the name by a rename: the old file's other name
    // still holds the old bytes.
    EXPECT_EQ(audio_test::read_bytes(dir / "pkg-link.gguf"), before);
    // The same call that failed under the limit now gives a readable package.
    EXPECT_EQ(open_tensor_source(out)->require_metadata("big").shape, (std::vector<int64_t>{256, 1024}));
}

TEST(GgufPackage, SizesAreChecked) {
    ScratchDir dir;
    // A header whose dims overflow together is refused where it is parsed.
    const std::string header = "{\"t\":{\"dtype\":\"F32\",\"shape\":[4611686018427387904,4],\"data_offsets\":[0,4]}}";
    // A safetensors file starts with the length of its JSON header in 8 bytes, little-endian. The
    // memcpy writes that number in the machine's own order, so the test expects a little-endian
    // machine. These 8 bytes are reused for the two later headers.
    std::string file(8, '\0');
    const uint64_t n = header.size();
    std::memcpy(file.data(), &n, 8);
    audio_test::write_bytes(dir / "o.safetensors", file + header + "abcd");
    Call c;
    c.inputs = {{dir / "o.safetensors", ""}};
    // The dimensions are 2^62 and 4, whose product 2^64 would wrap to 0. The message starts with
    // the failure to open, so the shape is refused before any conversion begins.
    EXPECT_EQ(error_message([&] { convert(c, dir / "o.gguf"); }),
              "failed to open tensor source " + (dir / "o.safetensors").string() +
                  ": safetensors shape element count overflows 64 bits: t");
    // Within 63 bits of elements but not of bytes.
    const std::string wide = "{\"t\":{\"dtype\":\"F32\",\"shape\":[2305843009213693952,2],\"data_offsets\":[0,4]}}";
    const uint64_t m = wide.size();
    std::memcpy(file.data(), &m, 8);
    audio_test::write_bytes(dir / "w.safetensors", file + wide + "abcd");
    c.inputs = {{dir / "w.safetensors", ""}};
    // Here 2^61 x 2 gives 2^62 elements, which fit, but at 4 bytes each they need 2^64 bytes. The
    // file opens, and the conversion is what refuses it, so the message has no prefix about
    // opening.
    EXPECT_EQ(error_message([&] { convert(c, dir / "w.gguf"); }), "tensor byte size overflow: t");
    EXPECT_FALSE(fs::exists(dir / "w.gguf"));
    // A shape that disagrees with the stored bytes fails before the rename.
    const std::string lie = "{\"t\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,4]}}";
    const uint64_t k = lie.size();
    std::memcpy(file.data(), &k, 8);
    audio_test::write_bytes(dir / "l.safetensors", file + lie + "abcd");
    c.inputs = {{dir / "l.safetensors", ""}};
    // Two F32 values need 8 bytes and the file holds 4. This is noticed only once the tensor's
    // data is handled, so the temporary is checked as well as the output.
    EXPECT_EQ(error_message([&] { convert(c, dir / "l.gguf"); }), "GGUF converted tensor byte size mismatch: t");
    EXPECT_FALSE(fs::exists(dir / "l.gguf"));
    EXPECT_FALSE(fs::exists(dir / "l.gguf.tmp"));
}

// Runs the built tool as a command on two model folders and compares each package with its folder,
// tensor by tensor and file by file. It ends with the tool's failure message and exit status.
TEST(GgufPackage, PemrikPackOnTheVoiceActivityModels) {
    ScratchDir dir;
    const fs::path silero = dir / "silero", marblenet = dir / "marblenet";
    audio_weights::write_silero_model_dir(silero);
    audio_weights::write_marblenet_model_dir(marblenet);
    const std::string pack = AUDIO_PEMRIK_PACK;
    // This model folder holds nothing but weights, and without the option the tool would refuse
    // it, as the end of the test shows.
    audio_test::run_command(pack + " --no-sidecars " + silero.string() + " " + (dir / "silero.gguf").string());
    // (the output's folder must be there: the tool makes none)
    fs::create_directory(dir / "out");
    audio_test::run_command(pack + " " + marblenet.string() + " " + (dir / "out" / "marblenet.gguf").string());
    const std::pair<fs::path, fs::path> models[] = {{silero, dir / "silero.gguf"},
                                                    {marblenet, dir / "out" / "marblenet.gguf"}};
    for (const auto & [model, package] : models) {
        SCOPED_TRACE(model.string());
        fs::path weights;
        std::vector<std::string> sidecars;
        for (const fs::directory_entry & e : fs::directory_iterator(model)) {
            if (e.path().extension() == ".safetensors") {
                // Each of these folders is expected to hold one safetensors file; with several,
                // only the last one seen would be compared.
                weights = e.path();
            } else {
                sidecars.push_back(e.path().filename().string());
            }
        }
        // The folder is read in no fixed order, while the names embedded in a package come sorted.
        std::sort(sidecars.begin(), sidecars.end());
        const TensorSourcePtr source = open_tensor_source(weights);
        const TensorSourcePtr back = open_tensor_source(package);
        const std::vector<TensorMetadata> want = source->tensors();
        const std::vector<TensorMetadata> got = back->tensors();
        ASSERT_EQ(got.size(), want.size());
        // Both sources are expected to list their tensors in the same order, so they are compared
        // by position, names included.
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name);
            EXPECT_EQ(got[i].shape, want[i].shape) << want[i].name;
            EXPECT_EQ(back->require_tensor_data(got[i].name).bytes, source->require_tensor_data(want[i].name).bytes)
                << want[i].name;
        }
        // For the package made with --no-sidecars both lists are empty, and there is nothing to
        // unpack below.
        EXPECT_EQ(gguf_embedded_sidecar_names(package), sidecars);
        if (!sidecars.empty()) {
            const fs::path cache = materialize_gguf_sidecars(package);
            for (const std::string & s : sidecars) {
                EXPECT_EQ(audio_test::read_bytes(cache / s), audio_test::read_bytes(model / s)) << s;
            }
        }
        python_package_check(package);
    }
    // Silero has no sidecars: without --no-sidecars the hint, status 1.
    const std::string run = pack + " " + silero.string() + " " + (dir / "s2.gguf").string() + " 2>&1; echo rc=$?";
    // The message goes to stderr, so the command joins it to the output. The echo at the end
    // prints the tool's status and leaves the shell itself with status 0.
    const std::string said = audio_test::run_command(run);
    EXPECT_NE(said.find("pemrik_pack: no GGUF sidecars were found;"), std::string::npos) << said;
    // Status 1 comes from the conversion's failure; a wrong command line would have given 2.
    EXPECT_NE(said.find("rc=1"), std::string::npos) << said;
}

}  // namespace test_assets_gguf_package
