// DeepFilterNet2 loading: the refusals as a table (architecture metadata
// checked before any backend is made, stored types, dims and sizes, the
// required tensors, batch norms of unequal length, hostile headers), the
// derived tensors against plain loops over the file's values (grouped
// linears transposed per group, batch norms folded), what keeps a host copy,
// the ERB band table, and the model's empty states.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "dfn_test_util.h"

namespace test_deepfilternet2_load {

using namespace engine::audio;
using audio_test::error_message;
using dfn_test::ModelDir;
using dfn_test::ValuedWeight;
using Weights = std::vector<ValuedWeight>;

namespace {

// Reads a weight back from backend memory. NamedWeight::values will not do, since it is empty for
// weights that keep no host copy. The tensor must hold F32, at 4 bytes per element.
std::vector<float> backend_values(const NamedWeight & w) {
    std::vector<float> v(size_t(dade_nelements(w.tensor.tensor)));
    dade_backend_tensor_get(w.tensor.tensor, v.data(), 0, v.size() * 4);
    return v;
}

// A file of one hand-written header (with the architecture metadata) and
// the given data bytes.
std::filesystem::path hostile_file(const audio_test::ScratchDir & dir, const std::string & tensors, size_t data_bytes,
                                   uint64_t header_length_extra = 0) {
    // The tensors text goes in unchanged after a comma, so it must be at least one complete JSON
    // entry. The correct architecture lets the file get past that check to the tensor checks under
    // test.
    const std::string header = "{\"__metadata__\":{\"architecture\":\"DeepFilterNet2\"}," + tensors + "}";
    std::string bytes(8, '\0');
    // A nonzero extra makes the length prefix claim more header than is written.
    uint64_t n = header.size() + header_length_extra;
    // The prefix is 8 bytes, lowest byte first: a length of 300 is written as 44, 1 and six zeros,
    // since 300 = 1 · 256 + 44.
    for (int i = 0; i < 8; ++i) bytes[size_t(i)] = char((n >> (8 * i)) & 0xFF);
    bytes += header;
    bytes.append(data_bytes, '\0');
    // The loader is given a directory, not a file, so the file name is fixed. The returned path
    // belongs to dir, which the caller must keep alive while loading.
    audio_test::write_bytes(dir / "deepfilternet2.safetensors", bytes);
    return dir.path();
}

}  // namespace

TEST(DeepFilterNet2Load, Refusals) {
    struct Case {
        const char * name;
        // Edits the tensor list before it is written. It is empty in the two metadata cases, which
        // change the architecture string alone.
        runtime_test::table_fn<void(Weights &)> change;
        std::string architecture;
        std::string message;  // the file path follows "<path>" messages
    };
    const auto set_dtype = [](const char * name, const char * dtype) {
        // Captures by copy, because the returned function is kept in the table and called after
        // set_dtype has returned.
        return [=](Weights & w) { audio_weights::find_weight(w, name).weight.dtype = dtype; };
    };
    const auto erase = [](Weights & w, const std::string & name) {
        std::erase_if(w, [&](const ValuedWeight & v) { return v.weight.name == name; });
    };
    // This message ends in the file's path, which is not known until a case has written its file.
    // The loop below adds it.
    const std::string arch = "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: ";
    // Cases that change a shape keep the values in step with it, so a plain size mismatch cannot
    // hide the refusal being tested.
    const Case cases[] = {
        {"no metadata", {}, "", arch},
        {"another architecture", {}, "DeepFilterNet3", arch},
        {"F16 tensor", set_dtype("enc.erb_conv0.1.weight", "F16"), "DeepFilterNet2",
         "DeepFilterNet2 named runtime supports only F32 weights: enc.erb_conv0.1.weight"},
        {"missing inverse bank", [&](Weights & w) { erase(w, "mask.erb_inv_fb"); }, "DeepFilterNet2",
         "DeepFilterNet2 missing required weight: mask.erb_inv_fb"},
        // Every tensor is read before the required ones are checked: the
        // F16 tensor after the missing bank's place fails first.
        {"missing bank, then an F16 tensor",
         [&](Weights & w) {
             erase(w, "mask.erb_inv_fb");
             w.push_back({{"zz.extra", "F16", {4}}, {1, 2, 3, 4}});
         },
         "DeepFilterNet2", "DeepFilterNet2 named runtime supports only F32 weights: zz.extra"},
        {"required shape",
         [](Weights & w) {
             auto & d = audio_weights::find_weight(w, "df_dec.df_out.0.weight");
             // 8 · 30 · 128 and the proper 8 · 32 · 120 are both 30,720 values. The byte size
             // therefore still fits, and nothing but the comparison of dims can refuse the tensor.
             d.weight.shape = {8, 30, 128};
         },
         "DeepFilterNet2", "DeepFilterNet2 required weight shape mismatch: df_dec.df_out.0.weight"},
        {"batch norm of unequal length",
         [](Weights & w) {
             auto & m = audio_weights::find_weight(w, "enc.erb_conv1.2.running_mean");
             m.weight.shape = {63};
             // Shortened together with the shape: 63 values are valid for a tensor by itself and
             // wrong only next to the 64 of the other three.
             m.values.resize(63);
         },
         "DeepFilterNet2", "DeepFilterNet2 batch norm tensors of unequal length: enc.erb_conv1.2"},
        {"rank 5", [](Weights & w) { w.push_back({{"x", "F32", {1, 1, 1, 1, 2}}, {1, 2}}); }, "DeepFilterNet2",
         "DeepFilterNet2 weight rank must be between 1 and 4"},
        {"zero dim", [](Weights & w) { w.push_back({{"x", "F32", {2, 0}}, {}}); }, "DeepFilterNet2",
         "DeepFilterNet2 tensor shape must be positive"},
    };
    for (const Case & c : cases) {
        // The guard skips the call for cases without an edit.
        const ModelDir dir([&](Weights & w) { if (c.change) c.change(w); }, c.architecture);
        const std::string expected = c.message == arch ? arch + dir.file.string() : c.message;
        EXPECT_EQ(error_message([&] { dir.load(); }), expected) << c.name;
    }
    // The architecture is checked before a backend exists: a backend that
    // cannot be made is never asked for.
    const ModelDir none({}, "");
    EXPECT_EQ(error_message([&] {
                  DeepFilterNet2Model::load_from_directory(none.dir.path(), {engine::core::BackendType::metal, 7, 1});
              }),
              arch + none.file.string());
}

TEST(DeepFilterNet2Load, HostileHeadersFailByName) {
    struct Case {
        const char * name;
        std::string tensors;
        size_t data;
        // Added to the length prefix. It is 0 in all the table's cases, and the test after the
        // loop passes a large value directly.
        uint64_t extra_length;
        std::string message;
    };
    // Each header breaks one rule. Shape [3] needs 12 bytes but its offsets span 8. 4294967296 is
    // 2^32, so two such dims already multiply to 2^64, which wraps to 0 in 64 bits and could pass
    // for a small size. Shape [4] agrees with its 16-byte range, but the file holds 8 data bytes.
    const Case cases[] = {
        {"bytes short of the dims", "\"w\":{\"dtype\":\"F32\",\"shape\":[3],\"data_offsets\":[0,8]}", 8, 0,
         "DeepFilterNet2 weight byte size mismatch: w"},
        {"dims whose product overflows",
         "\"w\":{\"dtype\":\"F32\",\"shape\":[4294967296,4294967296,4294967296],\"data_offsets\":[0,4]}", 4, 0,
         // the header's scanner refuses it before any model reads the entry
         "safetensors shape element count overflows 64 bits: w"},
        {"offsets past the file", "\"w\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[0,16]}", 8, 0,
         "tensor data range is out of bounds: w"},
        {"negative dim", "\"w\":{\"dtype\":\"F32\",\"shape\":[-1],\"data_offsets\":[0,4]}", 4, 0,
         "safetensors shape dimensions must be non-negative: w"},
    };
    for (const Case & c : cases) {
        audio_test::ScratchDir dir;
        const auto path = hostile_file(dir, c.tensors, c.data, c.extra_length);
        EXPECT_EQ(error_message([&] { DeepFilterNet2Model::load_from_directory(path); }), c.message) << c.name;
    }
    // A header length beyond the file's size.
    audio_test::ScratchDir dir;
    // The prefix claims 1,048,576 bytes more than the short header that follows.
    const auto path = hostile_file(dir, "\"w\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}", 4, 1 << 20);
    // Just a part of the message is compared. If loading raised no error, the text would not be
    // found and the check would fail.
    EXPECT_NE(error_message([&] { DeepFilterNet2Model::load_from_directory(path); })
                  .find("safetensors header length"),
              std::string::npos);
}

TEST(DeepFilterNet2Load, DerivedTensorsAndHostCopies) {
    const Weights file = audio_weights::deepfilternet2_weights();
    // Looks up a tensor's values as they were written to the file. An unknown name gives an empty
    // vector, so the names used below must be in the list.
    const auto stored = [&](const std::string & name) {
        for (const ValuedWeight & w : file) {
            if (w.weight.name == name) return w.values;
        }
        return std::vector<float>{};
    };
    const DeepFilterNet2ModelState & state = *dfn_test::seeded().model.state();

    const NamedWeight & lin = weight(state.weights, "df_dec.df_out.0.weight.__linear");
    // The file holds this weight as [8, 32, 120], input before output within each group. The
    // derived tensor swaps the last two axes and leaves the groups in place.
    EXPECT_EQ(lin.shape, (std::vector<int64_t>{8, 120, 32}));
    const std::vector<float> src = stored("df_dec.df_out.0.weight"), got = backend_values(lin);
    for (int64_t g = 0; g < 8; ++g) {
        for (int64_t o = 0; o < 120; ++o) {
            for (int64_t i = 0; i < 32; ++i) {
                // Values are moved, not computed, so they must be equal exactly. For g = 1, o = 2,
                // i = 3 the derived index is (120 + 2) · 32 + 3 = 3,907 and the file index is (32
                // + 3) · 120 + 2 = 4,202.
                ASSERT_EQ(got[size_t((g * 120 + o) * 32 + i)], src[size_t((g * 32 + i) * 120 + o)]) << g << o << i;
            }
        }
    }

    const std::vector<float> w = stored("enc.erb_conv1.2.weight"), b = stored("enc.erb_conv1.2.bias"),
                             mean = stored("enc.erb_conv1.2.running_mean"), var = stored("enc.erb_conv1.2.running_var");
    const std::vector<float> scale = backend_values(weight(state.weights, "enc.erb_conv1.2.__bn_scale"));
    const std::vector<float> bias = backend_values(weight(state.weights, "enc.erb_conv1.2.__bn_bias"));
    ASSERT_EQ(scale.size(), 64u);
    for (size_t c = 0; c < 64; ++c) {
        // The norm (x − mean) / sqrt(var + 1e-5) · w + b is rewritten as x · s + (b − mean · s).
        // With w = 2, var = 4, mean = 3 and b = 1, s is about 1 and the folded bias about −2.
        // EXPECT_EQ on floats holds as long as the loader does the same operations in the same
        // order, so a rearranged formula there can fail here by one rounding step.
        const float s = w[c] / std::sqrt(var[c] + 1e-5f);
        EXPECT_EQ(scale[c], s) << c;
        EXPECT_EQ(bias[c], b[c] - mean[c] * s) << c;
    }

    for (const auto & [name, nw] : state.weights) {
        if (name == "mask.erb_inv_fb") {
            EXPECT_EQ(nw.values, stored(name));
        } else {
            // Capacity is checked as well as emptiness, because a cleared vector can keep its
            // memory and the host copy would not really be gone.
            EXPECT_TRUE(nw.values.empty() && nw.values.capacity() == 0) << name;
        }
        EXPECT_TRUE(nw.tensor.valid()) << name;
    }
}

TEST(DeepFilterNet2Load, BatchNormWithoutVarianceDerivesNothing) {
    const ModelDir dir([](Weights & w) {
        // Takes away one of the four tensors that make up this norm.
        std::erase_if(w, [](const ValuedWeight & v) { return v.weight.name == "enc.erb_conv2.2.running_var"; });
    });
    // Loading must succeed without the variance. The gap shows up when the network is built for a
    // run and asks for the folded scale.
    const DeepFilterNet2Model model = dir.load();
    EXPECT_EQ(model.state()->weights.count("enc.erb_conv2.2.__bn_scale"), 0u);
    EXPECT_EQ(model.state()->weights.count("enc.erb_conv2.2.__bn_bias"), 0u);
    // The neighbouring norm is complete and is still folded, so the missing tensor affects its own
    // group alone.
    EXPECT_EQ(model.state()->weights.count("enc.erb_conv1.2.__bn_scale"), 1u);
    const std::vector<float> erb(4 * 32), spec(4 * 192);
    EXPECT_EQ(error_message([&] { model.run_features(erb, {1, 1, 4, 32}, spec, {1, 2, 4, 96}); }),
              "DeepFilterNet2 missing weight: enc.erb_conv2.2.__bn_scale");
}

// The writer's tensor list is the one the graph reads: building the
// network reaches every file tensor (or the tensors derived from it), and
// every derived tensor; only the inverse ERB bank is a host copy.
TEST(DeepFilterNet2Load, GeneratorListIsWhatTheGraphReads) {
    const DeepFilterNet2ModelState & state = *dfn_test::seeded().model.state();
    dade_init_params p{};
    p.mem_size = size_t(128) << 20;
    // The network is built for its structure and never computed, so no tensor data is needed and 2
    // frames are enough.
    p.no_alloc = true;
    DeepFilterNet2ContextPtr context(dade_init(p));
    engine::core::ModuleBuildContext ctx{context.get(), "test", engine::core::BackendType::cpu};
    using engine::core::TensorShape;
    const auto erb = engine::core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, 1, 2, 32}));
    const auto spec = engine::core::make_tensor(ctx, DADE_TYPE_F32, TensorShape::from_dims({1, 2, 2, 96}));
    // The builder is given the model's own weight map, so the graph refers to the very tensors in
    // state.weights. That is what makes the pointer comparison below valid.
    const DeepFilterNet2Outputs out = build_deepfilternet2_network(ctx, state.weights, erb, spec);
    std::set<const dade_tensor *> reached;
    // The walk starts from all four outputs, because a weight may serve just one of them.
    std::vector<const dade_tensor *> stack = {out.mask.tensor, out.coefficients.tensor, out.lsnr.tensor, out.alpha.tensor};
    while (!stack.empty()) {
        const dade_tensor * t = stack.back();
        stack.pop_back();
        // A tensor can feed several others. Skipping those already seen keeps shared parts of the
        // graph from being walked again and again.
        if (!reached.insert(t).second) continue;
        for (const dade_tensor * s : t->src) {
            // src is a fixed array, and its unused places are null.
            if (s != nullptr) stack.push_back(s);
        }
    }
    // False both for a name that is not in the map and for a weight that no output depends on.
    const auto read = [&](const std::string & name) {
        const auto it = state.weights.find(name);
        return it != state.weights.end() && reached.count(it->second.tensor.tensor) != 0;
    };
    for (const ValuedWeight & w : audio_weights::deepfilternet2_weights()) {
        const std::string & name = w.weight.name;
        if (name == "mask.erb_inv_fb") continue;
        // Cutting at the last dot gives the layer that a tensor belongs to:
        // enc.erb_conv1.2.running_mean gives enc.erb_conv1.2, whose folded scale is
        // enc.erb_conv1.2.__bn_scale.
        const size_t dot = name.rfind('.');
        const std::string group = name.substr(0, dot);
        // A file tensor counts as used if the graph reads it directly, reads its transposed copy,
        // or reads the scale folded from its batch norm.
        EXPECT_TRUE(read(name) || read(name + ".__linear") || read(group + ".__bn_scale")) << name;
    }
    for (const auto & [name, w] : state.weights) {
        // The ".__" marks derived tensors. This loop also covers __bn_bias, which the loop above
        // does not look at.
        if (name.find(".__") != std::string::npos) {
            EXPECT_TRUE(read(name)) << name;
        }
    }
}

TEST(DeepFilterNet2Load, ErbBandTable) {
    const std::vector<size_t> widths = deepfilternet2_erb_widths();
    // 32 widths, one for each band of the features. The first 13 bands cover 13 · 2 = 26 places,
    // and the wider ones after them take the remaining 455.
    const std::vector<size_t> expected = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7,
                                          7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(widths, expected);
    size_t sum = 0;
    for (const size_t w : widths) sum += w;
    // Checked apart from the list, so that an edit to both the function and the expected widths
    // still has to cover 481 places.
    EXPECT_EQ(sum, 481u);
}

TEST(DeepFilterNet2Load, EmptyModels) {
    DeepFilterNet2Model a = dfn_test::ModelDir().load();
    DeepFilterNet2Model b = std::move(a);
    // Moving hands the state over and leaves null behind, so a moved-from model looks like a
    // default one and must refuse with the same message.
    EXPECT_EQ(a.state(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_NE(b.state(), nullptr);
    const std::vector<float> x(480, 0.1f);
    EXPECT_EQ(error_message([&] { a.run_mono_48k(x); }), "DeepFilterNet2 model is not initialized");
    EXPECT_EQ(error_message([&] { DeepFilterNet2Model().run_mono_48k(x); }), "DeepFilterNet2 model is not initialized");
    DeepFilterNet2Model c;
    c = std::move(b);
    EXPECT_EQ(b.state(), nullptr);  // NOLINT(bugprone-use-after-move)
    // The state has now been moved twice, by construction and by assignment, and still runs. The
    // output has as many samples as the input.
    EXPECT_EQ(c.run_mono_48k(x).samples.size(), 480u);
    EXPECT_EQ(error_message([] { DeepFilterNet2Model m(nullptr); }), "DeepFilterNet2 requires loaded named weights");
    // A state object without weights is refused just like a null pointer, so a model that was
    // built from a state has weights.
    EXPECT_EQ(error_message([] { DeepFilterNet2Model m(std::make_shared<DeepFilterNet2ModelState>()); }),
              "DeepFilterNet2 requires loaded named weights");
}

}  // namespace test_deepfilternet2_load
