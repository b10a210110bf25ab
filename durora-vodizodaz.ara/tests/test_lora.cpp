// LoRA files merged into a model's weights through the model manager and
// LoraModel. The decisive reference is numpy (lora_merge_reference.py),
// which reads each LoRA file itself and computes W + s·m·ΔW for one table
// of factor cases over F32, F16 and Q8_0 weights (the last requantised
// there); the other tests check the list's life on the manager (what a
// change drops, what an empty list restores, what is refused), the file
// model's edges (metadata alpha, scalar alphas, renaming to fused parts,
// the usage report) and hostile files, which are skipped naming the file
// and the tensor. Weights come from a GGUF file of seeded tensors, LoRA
// files from the fixture writer's "lora" set; a swapped up tensor is checked
// against a plain loop.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "model/adapter/lora.h"
#include "model_manager_fixture.h"
#include "recording_residency.h"
#include "runner_test_util.h"

#include <fstream>
#include <memory>

namespace test_lora {

using dv_test::LogCapture;
using dv_test::MtlBackends;
using gguf_test_files::TensorSpec;
using model_manager_fixture::bytes_of;
using model_manager_fixture::Cpu;
using model_manager_fixture::ModelFiles;

// The version given to set_loras where a test does not depend on another; the Flux test passes
// VERSION_FLUX and the swapped-halves test VERSION_COUNT.
constexpr ModelVersion kVersion = VERSION_WAN2;

// "lin_f32" becomes "model.diffusion_model.lin_f32.weight". LoraModel keeps its tensors under the
// same name with "lora." in front and the role, such as ".lora_up", behind.
std::string weight_name(const std::string & target) {
    return "model.diffusion_model." + target + ".weight";
}

// The "lora" set, written once for the program and removed when its tests
// end (by the test environment: a static's destructor may never run).
struct LoraDir : testing::Environment {
    std::unique_ptr<ModelFiles> files;
    void TearDown() override { files.reset(); }
};
// GoogleTest takes ownership of the environment, so this pointer must not be deleted. Being a
// namespace-scope initialiser, the registration happens before the tests run.
LoraDir * const lora_env = static_cast<LoraDir *>(testing::AddGlobalTestEnvironment(new LoraDir));

const std::string & lora_dir() {
    // The files are written on first use, so a filtered run that needs none writes none. The
    // pointer is set before the write: a failed write is reported once, in the test that asked
    // first, and is not tried again.
    if (!lora_env->files) {
        lora_env->files = std::make_unique<ModelFiles>();
        std::string error;
        EXPECT_TRUE(dv_fixture::write_fixture_set("lora", lora_env->files->dir, &error)) << error;
    }
    return lora_env->files->dir;
}

std::string lora_path(const std::string & name) {
    return lora_dir() + "/" + name + ".safetensors";
}

// The other fields, among them required and tensor_prefix, keep their defaults; tests that need
// them set them on the returned value.
ModelManager::LoraSpec spec(const std::string & file, float multiplier = 1.0f) {
    ModelManager::LoraSpec s;
    s.path       = lora_path(file);
    s.multiplier = multiplier;
    return s;
}

// A model of the fixtures' targets (plus a 256 x 256 weight no LoRA
// changes) registered on chosen backends.
struct Model {
    // Members are destroyed in reverse order, so the reference to the manager goes before the
    // tensors it was given and before the directory that holds the model file. Keep files first
    // and m last.
    ModelFiles                           files;
    std::vector<TensorSpec>              specs;
    std::string                          path;
    model_manager_fixture::Tensors       ts{ 32 };
    std::map<std::string, dade_tensor *> w;
    std::shared_ptr<ModelManager>        m = std::make_shared<ModelManager>();

    explicit Model(dade_backend * compute, dade_backend * params, bool mmap = false,
                   const std::vector<dv_fixture::LoraTarget> & targets = dv_fixture::lora_model_targets()) {
        for (const dv_fixture::LoraTarget & t : targets) {
            specs.push_back({ weight_name(t.name), t.type, t.ne, true });
        }
        specs.push_back({ weight_name("big"), DADE_TYPE_F32, { 256, 256 }, true });
        path = files.write("model.gguf", specs);
        EXPECT_TRUE(m->add_file(path, ""));
        // The manager matches weights to the file by name, so the map is built from the same specs
        // as the file, with equal extents and types.
        for (const TensorSpec & s : specs) {
            w[s.name] = ts.make(s.ne, s.type);
        }
        // Set before registration, and so before any weight is loaded, so that every load of this
        // model follows the same setting.
        m->use_mmap = mmap;
        EXPECT_TRUE(m->register_param_tensors(COMPONENT_DIFFUSION, w, ModelManager::RESIDENCY_PARAMS, compute, params));
    }
    // The releases run in the destructor's body, while ts and files still exist, and so do not
    // wait for the last shared owner of the manager to go.
    ~Model() {
        m->release_all();
        m->release_prefetch();
    }

    dade_tensor * at(const std::string & target) { return w.at(weight_name(target)); }
    // The bytes are generated again from the spec instead of being read back, so they stay a valid
    // reference whatever the manager does to its copy. An unknown target gives an empty vector.
    std::vector<uint8_t> file_bytes(const std::string & target) const {
        for (const TensorSpec & s : specs) {
            if (s.name == weight_name(target)) {
                return gguf_test_files::tensor_bytes(s);
            }
        }
        return {};
    }
    // The weight's bytes as a use of it sees them.
    std::vector<uint8_t> prepared(const std::string & target) {
        dade_tensor * t = at(target);
        EXPECT_TRUE(m->prepare_params({ t })) << target;
        // Copied while the use still holds the weight; after the release the manager is free to
        // drop its storage.
        std::vector<uint8_t> out = bytes_of(t);
        // Each prepare needs its release, because set_loras refuses a change as long as a weight
        // is in use.
        m->release_compute_backend_params({ t });
        return out;
    }
};

void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the reference script opens it. Binary mode keeps the bytes unconverted.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Extents { 64, 48 } become "64,48", without spaces, so that they reach the reference script as
// one argument.
std::string extents(const std::vector<int64_t> & ne) {
    std::string out;
    for (int64_t n : ne) {
        out += (out.empty() ? "" : ",") + std::to_string(n);
    }
    return out;
}

// Runs the numpy reference on one merged weight and checks its verdict.
void expect_numpy_merge(Model & model, const std::string & file, const dv_fixture::LoraTarget & target,
                        float multiplier, float expected_scale) {
    SCOPED_TRACE(file + " into " + target.name);
    const std::string orig   = model.files.path(file + "." + target.name + ".orig");
    const std::string merged = model.files.path(file + "." + target.name + ".merged");
    write_bytes(orig, model.file_bytes(target.name));
    const std::vector<uint8_t> after = model.prepared(target.name);
    // Guards against an empty success: a merge that did nothing would leave the file's bytes.
    EXPECT_NE(after, model.file_bytes(target.name));
    write_bytes(merged, after);
    // Whatever is neither F32 nor F16 is announced as Q8_0, so a target of a further type needs
    // its own branch here.
    const char * type = target.type == DADE_TYPE_F32 ? "F32" : target.type == DADE_TYPE_F16 ? "F16" : "Q8_0";
    // std::to_string writes six decimals. 0.75 passes exactly, but a multiplier with more digits
    // would reach numpy rounded and the two sides would compute different merges.
    const auto   lines = dv_test::run_reference("lora_merge_reference.py",
                                                "'" + lora_path(file) + "' " + target.name + " " + type + " " +
                                                    extents(target.ne) + " '" + orig + "' '" + merged + "' " +
                                                    std::to_string(multiplier));
    // The script answers with a "scale" line, a "delta" line and a verdict, either "err" with its
    // error and the bound or "q8" with three counts. A failing ASSERT leaves only this helper; the
    // caller's loop goes on with the next weight.
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines[0].at(0), "scale");
    // The scale is the file's own factor without the multiplier: alpha 16 over rank 8 is 2.0 even
    // though the merge runs at 0.75.
    EXPECT_FLOAT_EQ(std::stof(lines[0].at(1)), expected_scale);
    ASSERT_EQ(lines[1].at(0), "delta");
    EXPECT_GT(std::stof(lines[1].at(1)), 1e-3f);  // a change the check can see
    if (lines[2].at(0) == "err") {
        // The bound comes from the script along with the error, so the tolerance is not fixed on
        // this side.
        EXPECT_LE(std::stod(lines[2].at(1)), std::stod(lines[2].at(2)));
    } else {
        ASSERT_EQ(lines[2].at(0), "q8");
        EXPECT_EQ(lines[2].at(1), "0");             // every block's scale
        EXPECT_LE(std::stoi(lines[2].at(2)), 2);    // a tie rounded the other way at most twice
        EXPECT_EQ(lines[2].at(3), "0");             // never further off
    }
}

TEST(LoraMerge, MergedWeightsEqualNumpy) {
    Cpu cpu;
    struct Case {
        const char *             name;
        const char *             file;
        std::vector<std::string> targets;
        float                    scale;
    };
    const std::vector<std::string> linear = { "lin_f32", "lin_f16", "lin_q8" };
    // The last column is s, alpha over rank where an alpha counts: LoKr with alpha 8 and rank 4
    // gives 2.0, so at multiplier 0.75 the weight becomes W + 1.5·ΔW. A .scale is taken as it
    // stands, and 1.0 stands for files where no alpha takes part.
    const Case                     cases[] = {
        { "no alpha: s = 1", "lr-plain", linear, 1.0f },
        { "metadata alpha 16 over rank 8", "lr-meta", linear, 2.0f },
        { "an .alpha of 4 whatever the metadata", "lr-alpha", linear, 0.5f },
        { "a .scale of 0.3, not divided", "lr-scale", linear, 0.3f },
        { "a two-element .alpha: its first element", "alpha-pair", { "lin_f32" }, 0.5f },
        { "a convolution through a core", "lr-mid", { "conv" }, 1.0f },
        { "full differences", "diff", linear, 1.0f },
        { "LoHa ignores the metadata", "loha", linear, 0.5f },
        { "LoHa with cores", "loha-t", { "conv" }, 2.0f },
        { "LoKr whole factors ignore .alpha", "lokr-whole", linear, 1.0f },
        { "LoKr paired rank 4, alpha 8", "lokr-pair", linear, 2.0f },
        { "three parts of a fused weight", "qkv-parts", { "qkv" }, 1.0f },
        { "part 1 missing: part 0 alone, padded", "qkv-gap", { "qkv" }, 1.0f },
    };
    // Not 1, so that a merge that forgets the multiplier fails, and exact in binary, so both sides
    // start from the same factor.
    const float multiplier = 0.75f;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that no weight merged from an earlier file can pass for
        // this one.
        Model model(cpu.backend, cpu.backend);
        ASSERT_TRUE(model.m->set_loras({ spec(c.file, multiplier) }, kVersion));
        for (const dv_fixture::LoraTarget & t : dv_fixture::lora_model_targets()) {
            // Case targets must be spelled as in lora_model_targets(); a name that is not in that
            // list selects nothing and is not checked.
            if (std::find(c.targets.begin(), c.targets.end(), t.name) != c.targets.end()) {
                expect_numpy_merge(model, c.file, t, multiplier, c.scale);
            }
        }
        // weights the file does not name keep their bytes
        EXPECT_EQ(model.prepared("big"), model.file_bytes("big"));
    }
}

// A Flux LoRA saved under the diffusers names (separate query, key, value
// and MLP input projections, the PEFT roles) merges into the fused runtime
// weights exactly as its twin under the runtime names with part suffixes
// does, and that twin's merge equals numpy's.
TEST(LoraMerge, DiffusersNamedFluxLoraMergesAsItsRuntimeTwin) {
    Cpu                                         cpu;
    const std::vector<dv_fixture::LoraTarget>   targets = dv_fixture::lora_flux_targets();
    std::map<std::string, std::vector<uint8_t>> twin;
    {
        // This model lives in its own block and is gone before the second one is built; only the
        // merged bytes in twin outlive it.
        Model model(cpu.backend, cpu.backend, false, targets);
        ASSERT_TRUE(model.m->set_loras({ spec("flux-runtime", 0.75f) }, VERSION_FLUX));
        for (const dv_fixture::LoraTarget & t : targets) {
            // The numpy check comes before the bytes are stored, so the byte comparison further
            // down measures the diffusers names against a result already checked.
            expect_numpy_merge(model, "flux-runtime", t, 0.75f, 1.0f);
            twin[t.name] = model.prepared(t.name);
        }
    }
    // A second model rather than a new list on the first, so the equality below cannot come from
    // weights the runtime-named file left merged.
    Model model(cpu.backend, cpu.backend, false, targets);
    ASSERT_TRUE(model.m->set_loras({ spec("flux-diffusers", 0.75f) }, VERSION_FLUX));
    for (const dv_fixture::LoraTarget & t : targets) {
        const std::vector<uint8_t> merged = model.prepared(t.name);
        EXPECT_NE(merged, model.file_bytes(t.name)) << t.name;
        EXPECT_EQ(merged, twin[t.name]) << t.name;
    }
    EXPECT_EQ(model.prepared("big"), model.file_bytes("big"));
}

// Weights large enough to be merged block by block: a block's offset or a
// short last block gone wrong shows as rows numpy does not give.
TEST(LoraMerge, BlockwiseMergeOfLargeWeightsEqualsNumpy) {
    Cpu                                       cpu;
    const std::vector<dv_fixture::LoraTarget> targets = dv_fixture::lora_wide_targets();
    Model                                     model(cpu.backend, cpu.backend, false, targets);
    ASSERT_TRUE(model.m->set_loras({ spec("lr-wide", 0.75f) }, kVersion));
    for (const dv_fixture::LoraTarget & t : targets) {
        expect_numpy_merge(model, "lr-wide", t, 0.75f, 1.0f);
    }
}

TEST(LoraMerge, PartsPadAndMismatchAreReportedOnce) {
    Cpu        cpu;
    // One capture spans both models. The counts still stay apart, because each expected text names
    // its weight or its file.
    LogCapture log;
    {
        Model model(cpu.backend, cpu.backend);
        ASSERT_TRUE(model.m->set_loras({ spec("qkv-gap") }, kVersion));
        // The returned bytes are not needed; the call makes the merge happen, and with it the log
        // lines counted below.
        model.prepared("qkv");
        EXPECT_EQ(log.count(DV_LOG_WARN, "pad for " + weight_name("qkv")), 1u);
        // the two tensors of part 2 were never read
        EXPECT_EQ(log.count(DV_LOG_INFO, "(2 / 4) LoRA tensors have been applied, lora_file_path = " +
                                             lora_path("qkv-gap")),
                  1u);
    }
    Model model(cpu.backend, cpu.backend);
    ASSERT_TRUE(model.m->set_loras({ spec("mismatch") }, kVersion));
    // Both weights are prepared in one call, which prepared() cannot do, so the bytes are read
    // here directly between the prepare and the release.
    EXPECT_TRUE(model.m->prepare_params({ model.at("lin_f32"), model.at("lin_f16") }));
    EXPECT_EQ(bytes_of(model.at("lin_f32")), model.file_bytes("lin_f32"));
    model.m->release_compute_backend_params({ model.at("lin_f32"), model.at("lin_f16") });
    // Shapes are logged with all four extents. Only the first differs, 60 against 64, and that is
    // enough to leave the whole weight as the file has it.
    EXPECT_EQ(log.count(DV_LOG_WARN, "skip incompatible LoRA tensor |" + weight_name("lin_f32") +
                                         "|: model shape = [64, 48, 1, 1], LoRA shape = [60, 48, 1, 1]"),
              1u);
    EXPECT_EQ(log.count(DV_LOG_WARN, "(2 / 2) incompatible LoRA tensors have been skipped, lora_file_path = " +
                                         lora_path("mismatch")),
              1u);
}

TEST(LoraMerge, HostileFilesAreSkippedNamingFileAndTensor) {
    Cpu cpu;
    struct Case {
        const char * name;
        const char * file;
        const char * reason;
    };
    // Each reason is matched as text together with the weight and the path, so a reworded warning
    // has to be changed here too. The two LoKr files are expected to fail for the same reason.
    const Case cases[] = {
        { "rank 0", "hostile-rank0", "rank 0" },
        { "up and down ranks disagree", "hostile-ranks", "up rank 4 != down rank 8" },
        { "LoKr factors that fit no weight", "hostile-lokr", "Kronecker factors larger than the weight" },
        { "a 2^40-element product", "hostile-huge", "Kronecker factors larger than the weight" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Model      model(cpu.backend, cpu.backend);
        // The list is accepted although its only file is unusable: tensors that do not fit are
        // skipped at the merge and do not make set_loras fail.
        ASSERT_TRUE(model.m->set_loras({ spec(c.file) }, kVersion));
        // prepared() also expects prepare_params to succeed, so a skipped tensor leaves the weight
        // usable, with the bytes of the model file.
        EXPECT_EQ(model.prepared("lin_f32"), model.file_bytes("lin_f32"));
        EXPECT_EQ(log.count(DV_LOG_WARN, "skip incompatible LoRA tensors for |" + weight_name("lin_f32") + "| in '" +
                                             lora_path(c.file) + "': " + c.reason),
                  1u);
    }
}

// -- the list on the manager --

TEST(LoraList, ChangesDropExactlyTheMergedWeights) {
    MtlBackends mtl;
    // The merged bytes are compared with a CPU model's, so the fake device has to produce real
    // results.
    MtlBackends::config(0).compute_on_cpu = true;
    Cpu cpu;
    // the merge on the fake device gives the CPU's bytes
    Model reference(cpu.backend, cpu.backend);
    ASSERT_TRUE(reference.m->set_loras({ spec("lr-meta", 0.9f) }, kVersion));
    // Taken from a model that has only ever seen 0.9, as the reference for the model below, which
    // gets there by way of 0.8.
    const std::vector<uint8_t> at_09 = reference.prepared("lin_f32");

    Model model(mtl.mtl0, cpu.backend);
    ModelManager & m = *model.m;
    ASSERT_TRUE(m.set_loras({ spec("lr-meta", 0.8f) }, kVersion));
    const uint64_t generation = m.lora_generation;
    const std::vector<uint8_t> at_08 = model.prepared("lin_f32");
    EXPECT_NE(at_08, model.file_bytes("lin_f32"));
    // Merging a second time on top would add the difference twice, giving W + 1.6·s·ΔW instead of
    // W + 0.8·s·ΔW.
    EXPECT_EQ(model.prepared("lin_f32"), at_08);  // merged once, not again

    // the same list again: nothing dropped, no new generation
    ASSERT_TRUE(m.set_loras({ spec("lr-meta", 0.8f) }, kVersion));
    EXPECT_EQ(m.lora_generation, generation);

    // only the multiplier changes: every merged weight goes, then W + 0.9 ΔW
    ASSERT_TRUE(m.prepare_params({ model.at("lin_f32") }));
    // The weight is loaded and merged but no longer in use, which is the state in which set_loras
    // may drop it; while in use the change would be refused.
    m.release_compute_backend_params({ model.at("lin_f32") });
    ASSERT_TRUE(m.set_loras({ spec("lr-meta", 0.9f) }, kVersion));
    EXPECT_EQ(m.lora_generation, generation + 1);
    EXPECT_FALSE(model_manager_fixture::state(m, model.at("lin_f32")).params_loaded);
    // -1 means that no generation has been applied. The field is signed, so this value cannot be
    // mistaken for a generation counted up from zero.
    EXPECT_EQ(model_manager_fixture::state(m, model.at("lin_f32")).lora_generation, -1);
    // Holds only if the weight is read from the file again: adding 0.9 to the weight merged at 0.8
    // would give W + 1.7·s·ΔW.
    EXPECT_EQ(model.prepared("lin_f32"), at_09);

    // an empty list gives the file's bytes back
    ASSERT_TRUE(m.set_loras({}, kVersion));
    for (const char * t : { "lin_f32", "lin_f16", "lin_q8" }) {
        EXPECT_EQ(model.prepared(t), model.file_bytes(t)) << t;
    }
    EXPECT_TRUE(m.lora_source_ids.empty() || m.loras.empty());
}

TEST(LoraList, MappedWeightsAreCopiedBeforeTheMerge) {
    Cpu   cpu;
    // The last argument turns on use_mmap, so the weight would otherwise be served straight from
    // the mapped model file.
    Model model(cpu.backend, cpu.backend, true);
    ModelManager & m = *model.m;
    ASSERT_TRUE(m.set_loras({ spec("lr-plain") }, kVersion));
    EXPECT_NE(model.prepared("lin_f32"), model.file_bytes("lin_f32"));
    // Looks up the storage block that now holds the weight, to see whose memory the merge wrote
    // to.
    const ModelManager::ParamsStorageBlock * block =
        model_manager_fixture::block_of(m, &model_manager_fixture::state(m, model.at("lin_f32")));
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->read_only);  // merged in memory of the manager's own
    m.reset_lora_applied_params();
    ASSERT_TRUE(m.set_loras({}, kVersion));
    EXPECT_EQ(model.prepared("lin_f32"), model.file_bytes("lin_f32"));
    // and the file itself was never written
    std::ifstream in(model.path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected file is rebuilt from the specs instead of being saved beforehand, which relies
    // on the builder giving the same bytes each time for the same specs.
    gguf_test_files::GgufBuilder b;
    b.add_tensors(model.specs);
    EXPECT_EQ(file, b.bytes());
}

TEST(LoraList, RefusalsLeaveTheManagerAsItWas) {
    Cpu   cpu;
    Model model(cpu.backend, cpu.backend);
    ModelManager & m = *model.m;
    ASSERT_TRUE(m.set_loras({ spec("lr-plain") }, kVersion));
    const uint64_t generation = m.lora_generation;

    {  // a change while a weight is in use
        LogCapture log;
        ASSERT_TRUE(m.prepare_params({ model.at("lin_f32") }));
        // Works on a copy of the current list, so that the refused change cannot alter m.loras
        // from the test's side.
        std::vector<ModelManager::LoraSpec> list = m.loras;
        list[0].multiplier                       = 0.5f;
        EXPECT_FALSE(m.set_loras(list, kVersion));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "cannot change LoRA configuration during execution"), 1u);
        // Released only after the refusal was checked; the later blocks change the list and need
        // the weight free.
        m.release_compute_backend_params({ model.at("lin_f32") });
        EXPECT_EQ(m.lora_generation, generation);
        EXPECT_EQ(m.loras.at(0).multiplier, 1.0f);
    }
    {  // a file that cannot be added
        LogCapture                          log;
        std::vector<ModelManager::LoraSpec> list = { spec("no-such-file"), spec("lr-meta") };
        // The list is edited in place: an optional file that cannot be registered is removed with
        // a warning, here leaving one entry of two, and the call still succeeds.
        ASSERT_TRUE(m.prepare_lora_sources(list));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].path, lora_path("lr-meta"));
        // lr-plain left the sources: the merges standing on it are stale
        EXPECT_EQ(m.lora_generation, generation + 1);
        EXPECT_EQ(log.count(DV_LOG_WARN, "cannot register LoRA source '" + lora_path("no-such-file") + "'"), 1u);
        const std::set<uint64_t> sources = m.lora_source_ids;
        list                             = { spec("no-such-file") };
        // required turns the same missing file into a failure. The call then changes nothing: the
        // set of sources and the generation stay as the successful call before it left them.
        list[0].required                 = true;
        EXPECT_FALSE(m.prepare_lora_sources(list));
        EXPECT_EQ(m.lora_source_ids, sources);
        EXPECT_EQ(m.lora_generation, generation + 1);
    }
    {  // a prefix that matches nothing
        LogCapture             log;
        // The file exists and can be registered, but no tensor in it falls under the prefix. While
        // the file is optional, the weight simply keeps its own bytes.
        ModelManager::LoraSpec s = spec("lr-plain");
        s.tensor_prefix          = "lora.model.photomaker";
        ASSERT_TRUE(m.set_loras({ s }, kVersion));
        EXPECT_EQ(model.prepared("lin_f32"), model.file_bytes("lin_f32"));
        s.required = true;
        // Accepted even though the file is required, as the lack of matching tensors shows only at
        // the merge. The failure therefore comes from prepare_params, not from here.
        ASSERT_TRUE(m.set_loras({ s }, kVersion));
        EXPECT_FALSE(m.prepare_params({ model.at("lin_f32") }));
        EXPECT_EQ(log.count(DV_LOG_ERROR, "required lora has no tensors: " + lora_path("lr-plain")), 1u);
    }
}

TEST(LoraList, RowSplitWeightsAreNeverMerged) {
    Cpu        cpu;
    LogCapture log;
    Model      model(cpu.backend, cpu.backend);
    ModelManager & m = *model.m;
    ASSERT_TRUE(m.prepare_params({ model.at("big"), model.at("lin_f32") }));
    m.release_compute_backend_params({ model.at("big"), model.at("lin_f32") });
    // A reference into the manager's state, used again after set_loras and the reload, so both
    // must keep the entry and change only its contents.
    ModelManager::TensorState & big = model_manager_fixture::state(m, model.at("big"));
    // The weight's ordinary buffer type serves as the mark of a row split, so the test needs no
    // device that can really split.
    big.split_buffer_type           = dade_backend_buffer_get_type(model.at("big")->buffer);
    ASSERT_TRUE(m.set_loras({ spec("lr-plain") }, kVersion));
    // set_loras dropped the (unmerged) storage: load again and mark the split
    ASSERT_TRUE(m.load_tensors_to_params_backend({ &big }));
    big.split_buffer_type = dade_backend_buffer_get_type(model.at("big")->buffer);
    // The second round must add no further warning; the count below expects one for both calls.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(m.apply_loras_to_params({ &big }));
    }
    // The skipped weight is recorded as done for the current generation although nothing was
    // merged into it, and its bytes are unchanged.
    EXPECT_EQ(big.lora_generation, int64_t(m.lora_generation));
    EXPECT_EQ(bytes_of(model.at("big")), model.file_bytes("big"));
    EXPECT_EQ(log.count(DV_LOG_WARN, "model manager skipping direct lora application to row-split tensors (use "
                                     "lora_apply_mode at_runtime with row split)"),
              1u);
}

// -- the file model --

struct LoraFile : testing::Test {
    // cpu must stay ahead of model, whose initialiser reads cpu.backend.
    Cpu   cpu;
    Model model{ cpu.backend, cpu.backend };

    // Registers the file and returns its id, or 0 if the file was dropped from the list. The call
    // replaces the manager's set of sources, so a test that opens a second file takes the first
    // one out of it.
    uint64_t source(const std::string & file) {
        std::vector<ModelManager::LoraSpec> list = { spec(file) };
        EXPECT_TRUE(model.m->prepare_lora_sources(list));
        return list.empty() ? 0 : list[0].file_id;
    }
    // The LoraModel shares the fixture's manager, so its tensors turn up in
    // model.m->states_by_tensor, where the tests look for them.
    std::unique_ptr<LoraModel> lora(const std::string & file) {
        return std::make_unique<LoraModel>(lora_path(file), cpu.backend, cpu.backend, model.m, source(file), kVersion,
                                           ModelManager::RESIDENCY_PARAMS);
    }
};

TEST_F(LoraFile, MetadataAlphaMustBeAWholeFiniteNonNegativeNumber) {
    struct Case {
        const char * text;
        bool         ok;
    };
    // "inf" and "nan" are texts a float parser accepts, and "8x" begins with a valid number, so
    // refusing them takes a check of the value and of the rest of the text.
    for (const Case & c : { Case{ "8", true }, Case{ "8x", false }, Case{ "-1", false }, Case{ "inf", false },
                            Case{ "nan", false } }) {
        SCOPED_TRACE(c.text);
        LogCapture        log;
        const std::string file = std::string("meta-") + c.text;
        auto              l    = lora(file);
        // An invalid alpha refuses the whole file instead of falling back to a scale of 1.
        EXPECT_EQ(l->init_params(2, {}), c.ok);
        if (c.ok) {
            EXPECT_EQ(l->metadata_alpha, 8.0f);
            EXPECT_EQ(log.count(DV_LOG_DEBUG, "LoRA '" + lora_path(file) +
                                                  "' uses metadata alpha 8 when tensor alpha/scale is absent"),
                      1u);
        } else {
            EXPECT_EQ(log.count(DV_LOG_ERROR, "invalid LoRA alpha metadata '" + std::string(c.text) + "' in '" +
                                                  lora_path(file) + "'"),
                      1u);
        }
        // Also called after a refused load, so it must cope with a model that was not fully
        // loaded.
        l->release_loaded_tensors();
    }
}

TEST_F(LoraFile, ScalarAlphasAreReadNotRegistered) {
    auto l = lora("lr-alpha");
    ASSERT_TRUE(l->init_params(2, {}));
    dade_tensor * alpha = l->lora_tensors.at("lora." + weight_name("lin_f32") + ".alpha");
    // The value is read at load time and kept by tensor pointer, which is why the scalar needs no
    // registration with the manager, while the lora_up beside it does.
    EXPECT_EQ(l->scalar_values.at(alpha), 4.0f);
    EXPECT_EQ(model.m->states_by_tensor.count(alpha), 0u);
    EXPECT_EQ(model.m->states_by_tensor.count(l->lora_tensors.at("lora." + weight_name("lin_f32") + ".lora_up")), 1u);
    // loaded once: a second load needs a release first
    EXPECT_FALSE(l->init_params(2, {}));
    l->release_loaded_tensors();
    EXPECT_TRUE(l->lora_tensors.empty());
    EXPECT_TRUE(l->init_params(2, {}));
    l->release_loaded_tensors();

    auto pair = lora("alpha-pair");
    ASSERT_TRUE(pair->init_params(2, {}));
    // With two elements the alpha is no scalar, so it is registered like a factor and has no entry
    // in scalar_values. The merge takes its first element.
    dade_tensor * two = pair->lora_tensors.at("lora." + weight_name("lin_f32") + ".alpha");
    EXPECT_EQ(pair->scalar_values.count(two), 0u);
    EXPECT_EQ(model.m->states_by_tensor.count(two), 1u);
}

TEST_F(LoraFile, FusedPartsTakeTheModelsNames) {
    LoraModel l("none", cpu.backend, cpu.backend, model.m, 0, kVersion, ModelManager::RESIDENCY_PARAMS);
    // The load fails for want of a file, but params_ctx is usable, so the tensors can be added by
    // hand below.
    EXPECT_FALSE(l.init_params(2, {}));  // no file
    const std::string clip = "lora.cond_stage_model.1.transformer.text_model.encoder.layers.3.self_attn.";
    const std::string qwen = "lora.model.diffusion_model.transformer_blocks.7.img_mlp.";
    // One element is enough, because the renaming looks at names only.
    auto add = [&](const std::string & name) { l.lora_tensors[name] = dade_new_tensor_1d(l.params_ctx, DADE_TYPE_F32, 1); };
    // The query is part 0 and takes no number; the key becomes part 1 and the value part 2. The
    // number goes between the parameter and the role: "v_proj.bias.diff" ends as
    // "in_proj.bias.2.diff".
    for (const char * n : { "q_proj.weight.lora_up", "k_proj.weight.lora_up", "v_proj.bias.diff" }) {
        add(clip + n);
    }
    add(qwen + "proj.weight.lora_down");
    // In this block gate_layer is part 0 of gate_up and proj is part 1, whatever the order in
    // which they are added.
    add(qwen + "gate_layer.weight.lora_up");
    add("lora.model.diffusion_model.transformer_blocks.8.img_mlp.proj.weight.lora_down");
    // The two kinds of fusing are decided differently. One fused in_proj in layer 0 is enough to
    // rename layer 3 of the text encoder, while gate_up is looked up block by block: block 7 has
    // it and is renamed, block 8 has none and keeps its name.
    l.preprocess_lora_tensors({ "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight",
                                "model.diffusion_model.transformer_blocks.7.img_mlp.gate_up.weight" });
    std::set<std::string> names;
    for (const auto & [name, t] : l.lora_tensors) {
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{
                         clip + "in_proj.weight.lora_up", clip + "in_proj.weight.1.lora_up",
                         clip + "in_proj.bias.2.diff", qwen + "gate_up.weight.1.lora_down",
                         qwen + "gate_up.weight.lora_up",
                         "lora.model.diffusion_model.transformer_blocks.8.img_mlp.proj.weight.lora_down" }));
    // once: a later k_proj stays as it is
    add(clip + "k_proj.weight.lora_down");
    l.preprocess_lora_tensors({ "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight" });
    EXPECT_EQ(l.lora_tensors.count(clip + "k_proj.weight.lora_down"), 1u);

    // without the fused projection in the model nothing is renamed
    LoraModel other("none", cpu.backend, cpu.backend, model.m, 0, kVersion, ModelManager::RESIDENCY_PARAMS);
    // The same kind of name as above, given to a new LoraModel, so the earlier pass cannot be the
    // reason it stays as it is.
    other.lora_tensors[clip + "k_proj.weight.lora_up"] = dade_new_tensor_1d(other.params_ctx, DADE_TYPE_F32, 1);
    other.preprocess_lora_tensors({});
    EXPECT_EQ(other.lora_tensors.count(clip + "k_proj.weight.lora_up"), 1u);
}

TEST_F(LoraFile, StatLines) {
    LoraModel l("none", cpu.backend, cpu.backend, model.m, 0, kVersion, ModelManager::RESIDENCY_PARAMS);
    for (const char * n : { "a", "b", "c", "d" }) {
        l.lora_tensors[n] = dade_new_tensor_1d(l.params_ctx, DADE_TYPE_F32, 1);
    }
    // "d" is both applied and skipped, and skipped wins: it leaves the applied count and the
    // total, so "a" alone gives 1 of 4 - 1 = 3. "b" and "c" are in neither set and count as
    // unused.
    l.applied_lora_names = { "a", "d" };
    l.skipped_lora_names = { "d" };
    {
        LogCapture log;
        l.stat(false);
        EXPECT_EQ(log.count(DV_LOG_WARN, "unused lora tensor |b|"), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, "unused lora tensor |c|"), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, "Only (1 / 3) LoRA tensors have been applied, lora_file_path = "), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, "(1 / 4) incompatible LoRA tensors have been skipped, lora_file_path = "), 1u);
    }
    LogCapture log;
    l.stat(true);
    // Compares the complete list of warnings: with true the unused tensors raise none, and the
    // applied summary moves to the info level, while the skipped line remains a warning.
    EXPECT_EQ(log.at(DV_LOG_WARN), (std::vector<std::string>{
                                       "(1 / 4) incompatible LoRA tensors have been skipped, lora_file_path = " }));
    EXPECT_EQ(log.count(DV_LOG_INFO, "(1 / 3) LoRA tensors have been applied, lora_file_path = "), 1u);
}

}  // namespace test_lora

namespace test_lora {

// -- swapped halves --

// An up tensor whose two output halves the file stores exchanged (the
// MiniMax-H3 feed-forward's): merged against a plain loop; an odd extent
// cannot be halved and is skipped.
TEST(LoraHalves, SwappedUpHalvesAgainstAPlainLoop) {
    Cpu cpu;
    struct Case {
        const char * name;
        int64_t      outs;
        bool         merged;
    };
    for (const Case & c : { Case{ "even", 4, true }, Case{ "odd", 3, false } }) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto       residency = std::make_shared<dv_test::RecordingResidencyManager>();
        // No manager is passed; the recording residency manager set below takes its place, and the
        // tensors get their memory from this test.
        LoraModel  l("halves", cpu.backend, cpu.backend, nullptr, 0, VERSION_COUNT, ModelManager::RESIDENCY_PARAMS);
        l.residency_manager = residency;
        const int64_t in = 3, r = 2;
        // The first extent is the contiguous one, so up holds one row of r values per output and
        // down one row of in values per rank. The index sums in the loop below depend on this.
        dade_tensor * up   = dade_new_tensor_2d(l.params_ctx, DADE_TYPE_F32, r, c.outs);
        dade_tensor * down = dade_new_tensor_2d(l.params_ctx, DADE_TYPE_F32, in, r);
        l.lora_tensors["lora.m.w.weight.lora_up"]   = up;
        l.lora_tensors["lora.m.w.weight.lora_down"] = down;
        // The up tensor is marked by its full LoRA name; only names in this set are treated as
        // stored with exchanged halves.
        l.swapped_halves_names.insert("lora.m.w.weight.lora_up");
        // Allocated after both tensors were created, because the call gives memory to the tensors
        // the context holds at that moment, and before the values are set.
        dade_backend_buffer * lb = dade_backend_alloc_ctx_tensors(l.params_ctx, cpu.backend);
        model_manager_fixture::Tensors model(2);
        dade_tensor *         w  = model.make({ in, c.outs });
        dade_backend_buffer * wb = dade_backend_alloc_ctx_tensors(model.ctx, cpu.backend);
        std::vector<float>    u(size_t(r * c.outs)), d(size_t(in * r)), w0(size_t(in * c.outs));
        // Steps of a quarter and a half are exact in binary, so the plain loop adds no rounding of
        // its own.
        for (size_t i = 0; i < u.size(); ++i) u[i] = 0.25f * float(i) - 1.0f;
        for (size_t i = 0; i < d.size(); ++i) d[i] = 0.5f * float(i % 5) - 0.75f;
        for (size_t i = 0; i < w0.size(); ++i) w0[i] = float(i);
        dade_backend_tensor_set(up, u.data(), 0, u.size() * 4);
        dade_backend_tensor_set(down, d.data(), 0, d.size() * 4);
        dade_backend_tensor_set(w, w0.data(), 0, w0.size() * 4);

        // Expected to succeed in the odd case too: a tensor that cannot be halved is skipped with
        // a warning and does not fail the call.
        ASSERT_TRUE(l.apply({ { "m.w.weight", w } }, {}, VERSION_COUNT, 1, false));
        std::vector<float> got(w0.size());
        dade_backend_tensor_get(w, got.data(), 0, got.size() * 4);
        for (int64_t o = 0; o < c.outs; ++o) {
            // With 4 outputs, rows 0, 1, 2, 3 come from stored rows 2, 3, 0, 1. For output 0 and
            // input 1 the delta is 0 * -0.25 + 0.25 * 1.25 = 0.3125, so 1 becomes 1.3125; without
            // the exchange it would be 0.3125.
            const int64_t src = (o + c.outs / 2) % c.outs;  // the stored row of output o
            for (int64_t i = 0; i < in; ++i) {
                float delta = 0.0f;
                for (int64_t k = 0; k < r; ++k) {
                    delta += u[size_t(src * r + k)] * d[size_t(k * in + i)];
                }
                // For 3 outputs the delta is computed but not added: the weight has to keep its
                // starting values.
                const float want = w0[size_t(o * in + i)] + (c.merged ? delta : 0.0f);
                EXPECT_NEAR(got[size_t(o * in + i)], want, 1e-5f) << o << "," << i;
            }
        }
        EXPECT_EQ(log.count(DV_LOG_WARN, "skip incompatible LoRA tensors for |m.w.weight| in '': an up tensor of odd "
                                         "extent cannot be halved"),
                  c.merged ? 0u : 1u);
        // The test allocated these buffers and frees them itself in each round, after the last
        // read of w and while the contexts that own the tensors are still alive.
        dade_backend_buffer_free(wb);
        dade_backend_buffer_free(lb);
    }
}

}  // namespace test_lora
