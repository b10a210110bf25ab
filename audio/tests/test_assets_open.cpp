// Opening sources by path, namespaces of packed files (prefixed views and
// composites) and sharded indexes, on files from the audio weight writer:
// the edge lists as tables, routing of reads and uploads, and the refusals
// of shard names that leave the shard directory and of indexes that reach
// themselves again.
#include <gtest/gtest.h>

#include "audio_weights.h"
#include "framework/assets/sources.h"
#include "framework/core/tensor_io.h"
#include "memory_source.h"
#include "runtime_test_util.h"

namespace test_assets_open {

using namespace engine::assets;
using audio_test::error_message;
using audio_test::f32_bytes;
using audio_weights::Weight;
namespace fs = std::filesystem;

namespace {

// Keeps the order of tensors(), so comparing the result with a list checks the order as well as
// the names.
std::vector<std::string> names_of(const TensorSource & src) {
    std::vector<std::string> out;
    for (const TensorMetadata & m : src.tensors()) out.push_back(m.name);
    return out;
}

TEST(OpenTensorSource, KindByFileName) {
    audio_test::ScratchDir dir;
    // The slash in the name lets the same files serve the prefix checks at the end.
    const std::vector<Weight> w = {{"enc/w", "F32", {2, 2}}};
    audio_weights::write_safetensors(dir / "weights.SafeTensors", w);
    audio_weights::write_gguf_package(dir / "MODEL.GGUF", {{"enc/w", DADE_TYPE_F32, {2, 2}}});
    audio_weights::write_shard_index(dir / "Model.SafeTensors.Index.JSON", {{"enc/w", "weights.SafeTensors"}});
    // To std::filesystem a name that starts with its only dot has no extension, so ".gguf" counts
    // as a bare name. The data in it and in x.bin and x.pt is valid safetensors, which shows that
    // the name decides and not the content.
    audio_weights::write_safetensors(dir / ".gguf", w);
    audio_weights::write_safetensors(dir / "x.bin", w);
    audio_weights::write_safetensors(dir / "x.pt", w);
    fs::create_directory(dir / "folder");

    // Extensions are matched whatever their case. All three hold the same weight, the index by
    // routing to the safetensors file, so one expected value list fits them all.
    for (const char * name : {"weights.SafeTensors", "MODEL.GGUF", "Model.SafeTensors.Index.JSON"}) {
        const TensorSourcePtr src = open_tensor_source(dir / name);
        EXPECT_EQ(names_of(*src), std::vector<std::string>{"enc/w"}) << name;
        EXPECT_EQ(src->require_f32("enc/w", {2, 2}), audio_weights::values_of(w[0])) << name;
    }
    EXPECT_EQ(open_tensor_source(dir / "Model.SafeTensors.Index.JSON")->source_path(),
              dir / "Model.SafeTensors.Index.JSON") << "an index keeps its path as given";
    for (const char * name : {".gguf", "x.bin", "x.pt", "folder"}) {
        // The same message covers a wrong extension, no extension and a directory, and it quotes
        // the path as it was given.
        EXPECT_EQ(error_message([&] { open_tensor_source(dir / name); }),
                  "unsupported tensor source format: " + (dir / name).string());
    }
    const std::string missing = error_message([&] { open_tensor_source(dir / "gone.safetensors"); });
    // rfind with position 0 tests for a prefix only. What follows the path in the message is left
    // open and is printed if the check fails.
    EXPECT_EQ(missing.rfind("failed to open safetensors file: " + (dir / "gone.safetensors").string(), 0), 0u)
        << missing;

    // a prefix opens a view; the empty prefix the plain source
    EXPECT_EQ(names_of(*open_tensor_source(dir / "MODEL.GGUF", "")), std::vector<std::string>{"enc/w"});
    // The namespace is cut from the names, so "enc/w" is listed as "w".
    EXPECT_EQ(names_of(*open_tensor_source(dir / "MODEL.GGUF", "enc")), std::vector<std::string>{"w"});
}

TEST(PrefixedTensorSource, Prefixes) {
    auto mem = std::make_shared<audio_test::MemorySource>();
    mem->add("enc/w", "F32", {2}, f32_bytes({1, 2}));
    mem->add("enc/sub/w", "F32", {1}, f32_bytes({3}));
    // The name is the bare namespace with its slash, so the view has a tensor with an empty name.
    // The next one shares the letters "enc" but not the slash and must stay out of the view.
    mem->add("enc/", "F32", {1}, f32_bytes({4}));
    mem->add("encoder/x", "F32", {1}, f32_bytes({5}));
    const TensorSourcePtr src = mem;

    EXPECT_EQ(make_prefixed_tensor_source(src, ""), src) << "the empty prefix is the source itself";
    struct Case {
        const char * prefix;
        const char * error;
    };
    // Slashes and backslashes are trimmed at both ends, however many there are. A prefix made only
    // of them is an error, unlike the empty prefix, and "/en/" fails because "en/" starts no name:
    // a namespace matches as a whole, not by its first letters.
    const Case cases[] = {
        {"enc", nullptr}, {"/enc/", nullptr}, {"enc//", nullptr}, {"\\enc\\", nullptr},
        {"/", "packed tensor source prefix is empty"}, {"\\//", "packed tensor source prefix is empty"},
        {"dec", "packed GGUF namespace does not exist: dec"}, {"/en/", "packed GGUF namespace does not exist: en"},
    };
    for (const Case & c : cases) {
        if (c.error) {
            EXPECT_EQ(error_message([&] { make_prefixed_tensor_source(src, c.prefix); }), c.error) << c.prefix;
            continue;
        }
        const TensorSourcePtr view = make_prefixed_tensor_source(src, c.prefix);
        // The empty name sorts first, and x from "encoder/" is absent.
        EXPECT_EQ(names_of(*view), (std::vector<std::string>{"", "sub/w", "w"})) << c.prefix;
    }
    EXPECT_EQ(error_message([] { make_prefixed_tensor_source(nullptr, "enc"); }), "prefixed tensor source requires a source");

    const TensorSourcePtr view = make_prefixed_tensor_source(src, "\\enc");
    // Metadata and data both come back under the name used in the view, not the full name of the
    // source behind it.
    EXPECT_EQ(view->require_metadata("w").name, "w");
    EXPECT_EQ(view->require_tensor_data("sub/w").name, "sub/w");
    // An empty name is looked up as "enc/" and finds the tensor of that name, so it isn't treated
    // as a missing argument.
    EXPECT_EQ(view->require_f32("", {1}), std::vector<float>{4});
    // The view adds its prefix to whatever it is given, so a full name isn't found. The message
    // shows the namespace and the name as asked for.
    EXPECT_EQ(error_message([&] { view->require_metadata("enc/w"); }), "missing tensor in namespace enc: enc/w");
    EXPECT_EQ(error_message([&] { view->require_f32("w", {3}); }), "tensor shape mismatch for enc/w")
        << "errors of the viewed source name the full name";
    // A missing name gives an empty optional here where the require calls throw. The x under
    // "encoder/" doesn't leak in.
    EXPECT_FALSE(view->optional_f32("x", std::nullopt));
    EXPECT_EQ(view->source_path(), src->source_path());
    // A view holds no storage of its own to drop; the release is passed to the source, which
    // counts it.
    view->release_storage();
    EXPECT_EQ(mem->releases, 1);
}

TEST(CompositeTensorSource, RoutesAndRelease) {
    auto a = std::make_shared<audio_test::MemorySource>();
    auto b = std::make_shared<audio_test::MemorySource>();
    a->add("x", "F32", {2}, f32_bytes({1, 2}));
    b->add("y", "F32", {1}, f32_bytes({3}));
    // The first part is published under "a/" and the second, with an empty namespace, under its
    // own names.
    const CompositeTensorSource comp("root", {{"a", a}, {"", b}});
    EXPECT_EQ(names_of(comp), (std::vector<std::string>{"a/x", "y"}));
    // The part knows this tensor as "x". The composite puts the full name back into both metadata
    // and data.
    EXPECT_EQ(comp.require_metadata("a/x").name, "a/x");
    EXPECT_EQ(comp.require_tensor_data("a/x").name, "a/x");
    EXPECT_EQ(comp.require_f32("y", {1}), std::vector<float>{3});
    EXPECT_EQ(comp.source_path(), "root");
    // Part a does have an "x", but it can be reached only as "a/x", so the composite finds no
    // route.
    EXPECT_EQ(error_message([&] { comp.require_f32("x", std::nullopt); }), "missing packed tensor: x");
    // Once a route is found, the part does the shape check, and its error carries the part's own
    // name.
    EXPECT_EQ(error_message([&] { comp.require_f32("a/x", {1}); }), "tensor shape mismatch for x");
    comp.release_storage();
    EXPECT_EQ(a->releases, 1);
    EXPECT_EQ(b->releases, 1);

    runtime_test::CpuTensors cpu;
    dade_tensor * t = dade_new_tensor_1d(cpu.ctx, DADE_TYPE_F16, 2);
    cpu.alloc();
    // The upload is routed like the reads and may change type on the way, here from F32 to F16.
    // The values 1 and 2 are exact in F16, so they can be compared directly.
    comp.set_backend_tensor(t, "a/x", TensorStorageType::f16, {2});
    EXPECT_EQ(engine::core::read_tensor_f16(t), (std::vector<float>{1, 2}));

    auto c = std::make_shared<audio_test::MemorySource>();
    c->add("x", "F32", {1}, f32_bytes({0}));
    // The namespace "a/" is trimmed to "a", so both parts would offer "a/x". The clash is refused
    // while the composite is being built, before any read.
    EXPECT_EQ(error_message([&] { CompositeTensorSource("r", {{"a", a}, {"a/", c}}); }), "duplicate packed tensor name: a/x");
}

// A scratch directory with one shard at the top and one in a subfolder. The second shard also
// holds a tensor that the tests leave out of their index. The weight lists are kept so that tests
// can work out the expected bytes from them.
struct ShardedDir {
    audio_test::ScratchDir dir;
    std::vector<Weight> first = {{"a.w", "F32", {2, 3}}, {"c.w", "F16", {4}}};
    std::vector<Weight> second = {{"b.w", "BF16", {3}}, {"unmapped", "F32", {1}}};

    ShardedDir() {
        // The members above are initialised before this body runs, in the order they are declared,
        // so the directory and both lists exist by now.
        audio_weights::write_safetensors(dir / "model-00001.safetensors", first);
        fs::create_directory(dir / "sub");
        audio_weights::write_safetensors(dir / "sub" / "model-00002.safetensors", second);
    }
};

TEST(IndexedTensorSource, RoutesAcrossShards) {
    ShardedDir d;
    const fs::path index = d.dir / "model.safetensors.index.json";
    audio_weights::write_shard_index(index, {{"a.w", "model-00001.safetensors"},
                                             {"b.w", "sub/model-00002.safetensors"},
                                             {"c.w", "model-00001.safetensors"}});
    // Three names map to two files, and each file is listed once, as a canonical path.
    EXPECT_EQ(indexed_tensor_source_shard_paths(index, d.dir.path()),
              (std::vector<fs::path>{fs::weakly_canonical(d.dir / "model-00001.safetensors"),
                                     fs::weakly_canonical(d.dir / "sub" / "model-00002.safetensors")}));
    // No shard directory is passed; the shards are found beside the index.
    const TensorSourcePtr src = open_tensor_source(index);
    EXPECT_EQ(names_of(*src), (std::vector<std::string>{"a.w", "b.w", "c.w"}));
    for (const Weight & w : {d.first[0], d.first[1], d.second[0]}) {
        EXPECT_EQ(src->require_tensor_data(w.name).bytes, audio_weights::bytes_of(w)) << w.name;
    }
    // The tensor is really in the second shard, so this shows that the weight_map alone decides
    // what exists.
    EXPECT_FALSE(src->has_tensor("unmapped")) << "names the index does not route are invisible";
    EXPECT_EQ(error_message([&] { src->require_metadata("unmapped"); }), "missing indexed tensor route: unmapped");
    EXPECT_FALSE(src->optional_f32("unmapped", std::nullopt));

    runtime_test::CpuTensors cpu;
    dade_tensor * t = dade_new_tensor_1d(cpu.ctx, DADE_TYPE_BF16, 3);
    cpu.alloc();
    // The route leads to the shard in the subfolder, and a native upload leaves its BF16 bytes as
    // they are.
    src->set_backend_tensor(t, "b.w", TensorStorageType::native, {3});
    EXPECT_EQ(engine::core::read_tensor_bytes(t), audio_weights::bytes_of(d.second[0]));
    src->release_storage();
    // A release reaches the shards but the routes survive it, so the read loads the data again.
    EXPECT_EQ(src->require_f32("a.w", {2, 3}), audio_weights::values_of(d.first[0]));
}

TEST(IndexedTensorSource, ShardKinds) {
    ShardedDir d;
    fs::create_directory(d.dir / "elsewhere");
    // The real file moves to another folder and the index names only the link. Both stay below the
    // shard directory.
    fs::rename(d.dir / "model-00001.safetensors", d.dir / "elsewhere" / "real.safetensors");
    fs::create_symlink(d.dir / "elsewhere" / "real.safetensors", d.dir / "link.safetensors");
    audio_weights::write_gguf_package(d.dir / "part.gguf", {{"g.w", DADE_TYPE_F32, {1, 5}}});
    const fs::path index = d.dir / "x.safetensors.index.json";
    // The shards of one index may be of different formats, since each is opened by its own file
    // name.
    audio_weights::write_shard_index(index, {{"a.w", "link.safetensors"}, {"g.w", "part.gguf"}});
    const TensorSourcePtr src = open_tensor_source(index);
    EXPECT_EQ(src->require_tensor_data("a.w").bytes, audio_weights::bytes_of(d.first[0])) << "through the link";
    // The leading 1 would be lost with the library's dims, so it shows that the shard's exact
    // metadata is used through the index.
    EXPECT_EQ(src->require_metadata("g.w").shape, (std::vector<int64_t>{1, 5})) << "a GGUF shard keeps exact dims";
    EXPECT_EQ(src->require_metadata("g.w").dtype, "f32");

    // a shard that is itself an index
    const fs::path outer = d.dir / "outer.safetensors.index.json";
    // Two steps lead to the data: outer to x, and x to part.gguf. Nesting is allowed as long as no
    // index comes round again.
    audio_weights::write_shard_index(outer, {{"g.w", "x.safetensors.index.json"}});
    EXPECT_EQ(open_tensor_source(outer)->require_metadata("g.w").shape, (std::vector<int64_t>{1, 5}));
}

TEST(IndexedTensorSource, Refusals) {
    ShardedDir d;
    // Both files hold good data under extensions that can't be opened, so the error shows which of
    // them was tried first.
    audio_weights::write_safetensors(d.dir / "a.bin", d.first);
    audio_weights::write_safetensors(d.dir / "b.pt", d.first);
    // This file exists and lies inside the shard directory, so the row that uses it is refused for
    // naming it by an absolute path.
    const fs::path outside = d.dir / "sub" / "model-00002.safetensors";
    struct Case {
        const char * name;
        std::map<std::string, std::string> map;
        std::string error;
    };
    const std::string index = (d.dir / "i.safetensors.index.json").string();
    // In name order b.pt would be tried first, but the error is about a.bin, so shards open in the
    // order of their file names. "sub/../../x.safetensors" goes down one folder and up two, so it
    // has to be resolved before judging. Messages about leaving the directory quote the shard name
    // as written in the index.
    const Case cases[] = {
        {"empty", {}, "indexed tensor source has an empty weight_map: " + index},
        {"missing shard, never read", {{"a.w", "model-00001.safetensors"}, {"z", "nope.safetensors"}},
         "missing indexed tensor shard: " + (d.dir / "nope.safetensors").string()},
        {"shards in ascending order", {{"x", "b.pt"}, {"y", "a.bin"}},
         "unsupported tensor source format: " + (d.dir / "a.bin").string()},
        {"mapped name its shard lacks", {{"a.w", "model-00001.safetensors"}, {"q", "model-00001.safetensors"}},
         "missing tensor: q"},
        {"absolute", {{"b.w", outside.string()}}, "indexed tensor shard is outside the shard directory: " + outside.string()},
        {"climbs out", {{"a.w", "../x.safetensors"}}, "indexed tensor shard is outside the shard directory: ../x.safetensors"},
        {"climbs out inside", {{"a.w", "sub/../../x.safetensors"}},
         "indexed tensor shard is outside the shard directory: sub/../../x.safetensors"},
        {"itself", {{"a.w", "i.safetensors.index.json"}}, "indexed tensor source reaches itself again: " + index},
    };
    for (const Case & c : cases) {
        // Each row writes over the same index, so its path is fixed and the expected messages can
        // be built beforehand.
        audio_weights::write_shard_index(index, c.map);
        // Listing the tensors is part of the call, so a refusal counts whether it comes on opening
        // or on the first listing.
        EXPECT_EQ(error_message([&] { open_tensor_source(index)->tensors(); }), c.error) << c.name;
    }
    // Written as raw text because the index writer takes only string maps and can't produce a
    // number as a shard name or leave out the weight_map key.
    audio_test::write_bytes(index, "{\"weight_map\": {\"a\": 3}}");
    EXPECT_EQ(error_message([&] { open_tensor_source(index); }), "json value is not a string");
    audio_test::write_bytes(index, "{\"weights\": {}}");
    EXPECT_EQ(error_message([&] { open_tensor_source(index); }), "missing required json key: weight_map");

    // two indexes that name each other
    audio_weights::write_shard_index(d.dir / "p.safetensors.index.json", {{"a", "q.safetensors.index.json"}});
    audio_weights::write_shard_index(d.dir / "q.safetensors.index.json", {{"a", "p.safetensors.index.json"}});
    // Opening p opens q, which names p again while p is still being opened. The message gives the
    // index that is met twice, not the one that led to it.
    EXPECT_EQ(error_message([&] { open_tensor_source(d.dir / "p.safetensors.index.json"); }),
              "indexed tensor source reaches itself again: " + (d.dir / "p.safetensors.index.json").string());
    // ... and the guard is gone after the failure: a sound index opens
    audio_weights::write_shard_index(d.dir / "p.safetensors.index.json", {{"a.w", "model-00001.safetensors"}});
    // p was being opened when the error was thrown. If its mark had stayed behind, this open would
    // fail as a loop although the index now names a plain shard.
    EXPECT_EQ(names_of(*open_tensor_source(d.dir / "p.safetensors.index.json")), std::vector<std::string>{"a.w"});
}

}  // namespace

}  // namespace test_assets_open
