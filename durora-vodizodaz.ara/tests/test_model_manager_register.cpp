// Model manager tensor states: registration (the invalid component, one
// tensor under two names, an empty map, the fields a state starts with),
// the sources found in the catalogue and their validation (missing,
// ignored and optional names, single records of the wrong shape, parts
// concatenated along the last used dimension), the row-split buffer type by
// tensor shape, unregistration with its block-mates, the release of storage
// and staging blocks, and the residency interface's own answers (the
// switches, and the base bodies that an implementation may keep).
#include <gtest/gtest.h>

#include "dv_test_support.h"

#include "gguf_builder.h"
#include "model_manager.h"
#include "model_manager_fixture.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_model_manager_register {

using dv_test::LogCapture;
using model_manager_fixture::Tensors;

// Builds catalogue entries in memory and pairs them with small tensors, so that nearly every test
// drives the manager without a model file; one writes a GGUF file to get a real source id. Sources
// are looked up while a tensor is being registered, so the records have to be in the catalogue
// first. The block tests skip loading and set up by hand the state it would leave: allocated
// buffers, flags and staging entries placed straight into the manager's public containers. Most
// checks then read those containers back, and compare the logged errors as a complete list, so
// that one extra message also fails a test.
TensorStorage record(const std::string & name, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.n_dims = int32_t(ne.size());
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// Writes straight into the loader's map, with no file behind the records. The name is the key, so
// a second record of the same name would replace the first. Call it before registering, since a
// state's sources are fixed at that point.
void add_records(ModelManager & m, const std::vector<TensorStorage> & records) {
    for (const TensorStorage & ts : records) {
        m.loader.tensor_storage_map[ts.name] = ts;
    }
}

// Gives null for an unregistered tensor, which lets a test check absence. Where the result is
// dereferenced directly, a successful registration has been asserted before. The pointer leads to
// the manager's own state object and is good only until that tensor is unregistered.
const ModelManager::TensorState * state_of(const ModelManager & m, dade_tensor * t) {
    auto it = m.states_by_tensor.find(t);
    return it == m.states_by_tensor.end() ? nullptr : it->second;
}

// Keeps the order of m.states, so a comparison with a list checks the order as well as the
// membership: registration calls in sequence, and names sorted within one call.
std::vector<std::string> state_names(const ModelManager & m) {
    std::vector<std::string> out;
    for (const auto & s : m.states) {
        out.push_back(s->name);
    }
    return out;
}

// Ties each name to the enum's numeric value, so a component inserted in the middle shifts the
// later ones and fails here. Values on either side of the range, 40 and -1, get the fallback name
// and must not index past a table.
TEST(ModelManagerRegister, ComponentNames) {
    const char * names[] = { "Conditioner model", "Diffusion model", "High noise diffusion model", "CLIP vision",
                             "IP-Adapter", "VAE", "preview VAE", "audio VAE", "audio encoder", "ControlNet",
                             "photomaker", "pulid", "LoRA", "ESRGAN", "YOLOv8", "LTX latent upsampler" };
    for (int i = 0; i < 16; ++i) {
        EXPECT_STREQ(model_component_name(ModelComponent(i)), names[i]) << i;
    }
    EXPECT_STREQ(model_component_name(COMPONENT_COUNT), "unknown");
    EXPECT_STREQ(model_component_name(ModelComponent(40)), "unknown");
    EXPECT_STREQ(model_component_name(ModelComponent(-1)), "unknown");
}

TEST(ModelManagerRegister, InvalidComponentRegistersNothing) {
    Tensors      ts;
    ModelManager m;
    // Starts away from zero, so that both a reset and an addition by the refused call would show.
    size_t       total = 7;
    LogCapture   log;
    EXPECT_FALSE(m.register_param_tensors(COMPONENT_COUNT, { { "w", ts.make({ 4, 4 }) } },
                                          ModelManager::RESIDENCY_PARAMS, nullptr, nullptr, &total));
    EXPECT_EQ(total, 7u);
    EXPECT_TRUE(m.states.empty());
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "model manager tensor component is invalid" });
}

// Registration is all or nothing for the states: when one entry fails, none of the call's other
// entries stays behind. What counts as a duplicate is the tensor pointer, although the message
// reports the name under which it turned up the second time.
TEST(ModelManagerRegister, OneTensorUnderTwoNames) {
    Tensors       ts;
    dade_tensor * shared = ts.make({ 4, 8 });
    dade_tensor * other  = ts.make({ 16 });
    ModelManager  m;
    size_t        total = 0;
    LogCapture    log;
    EXPECT_FALSE(m.register_param_tensors(COMPONENT_VAE, { { "a", shared }, { "c", other }, { "b", shared } },
                                          ModelManager::RESIDENCY_PARAMS, nullptr, nullptr, &total));
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "model manager tensor name 'b' is already registered" });
    EXPECT_TRUE(m.states.empty());
    EXPECT_TRUE(m.states_by_tensor.empty());
    // The byte total is raised even though the call fails, and each distinct tensor is added once:
    // 4 * 8 * 4 = 128 for the shared one plus 16 * 4 = 64 for the other, 192 in all.
    EXPECT_EQ(total, 4u * 8u * 4u + 16u * 4u) << "the shared tensor counts once";

    // a tensor of an earlier registration, under a new name
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a", shared } }, ModelManager::RESIDENCY_PARAMS, nullptr,
                                         nullptr));
    // A fresh capture, so that the exact comparison below sees the second refusal alone.
    LogCapture again;
    EXPECT_FALSE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "x", other }, { "y", shared } },
                                          ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
    EXPECT_EQ(again.at(DV_LOG_ERROR), std::vector<std::string>{ "model manager tensor name 'y' is already registered" });
    EXPECT_EQ(state_names(m), std::vector<std::string>{ "a" });
    // 'x' sorts before 'y' and is valid by itself, yet it must not remain once 'y' has been
    // refused.
    EXPECT_EQ(state_of(m, other), nullptr);
}

// The total saturates instead of wrapping. Four floats are 16 bytes, and SIZE_MAX - 3 + 16 would
// wrap round to 12. The null tensor is accepted in the map and adds nothing, both here and in the
// plain size estimate.
TEST(ModelManagerRegister, ByteTotalsHoldAtTheLargestSize) {
    Tensors      ts;
    ModelManager m;
    size_t       total = SIZE_MAX - 3;
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "w", ts.make({ 4 }) }, { "none", nullptr } },
                                         ModelManager::RESIDENCY_PARAMS, nullptr, nullptr, &total));
    EXPECT_EQ(total, SIZE_MAX);
    EXPECT_EQ(estimate_tensors_size({ { "none", nullptr } }), 0u);
}

TEST(ModelManagerRegister, EmptyMapClearsTheResolutionCache) {
    ModelManager m;
    // The entry is empty and serves only to make the cache non-empty, so that clearing it can be
    // observed. Even a registration that adds no state drops the cached resolutions and reports
    // success.
    m.resolved_states_cache.push_back({});
    size_t total = 5;
    EXPECT_TRUE(m.register_param_tensors(COMPONENT_VAE, {}, ModelManager::RESIDENCY_PARAMS, nullptr, nullptr, &total));
    EXPECT_EQ(total, 5u);
    EXPECT_TRUE(m.resolved_states_cache.empty());
    EXPECT_TRUE(m.states.empty());
}

TEST(ModelManagerRegister, StatesStartFromTheArguments) {
    Tensors       ts;
    dade_tensor * emb  = ts.make({ 8, 10 });
    dade_tensor * w    = ts.make({ 4, 4 });
    dade_tensor * bias = ts.make({ 4 });
    ModelManager  m;
    // There is no record for 'model.b'. Registration still accepts it and leaves its source list
    // empty; a missing name is reported by validation, not here.
    add_records(m, { record("model.w", { 4, 4 }), record("model.emb", { 8, 10 }) });
    dade_backend * compute = dade_backend_cpu_init();
    dade_backend * params  = dade_backend_cpu_init();
    // Only the embedding has an entry. A tensor that is absent from this map, such as 'model.w',
    // gets DADE_OP_NONE.
    const std::map<dade_tensor *, dade_op> ops = { { emb, DADE_OP_GET_ROWS } };
    m.resolved_states_cache.push_back({});
    // The names are given out of order and come back sorted. The first of the two flags asks for
    // row splitting, which has no effect here because the compute backend has no split type.
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION,
                                         { { "model.w", w }, { "model.emb", emb }, { "model.b", bias },
                                           { "model.none", nullptr } },
                                         ModelManager::RESIDENCY_DISK, compute, params, nullptr, true, true, &ops));
    EXPECT_TRUE(m.resolved_states_cache.empty());
    EXPECT_EQ(state_names(m), (std::vector<std::string>{ "model.b", "model.emb", "model.w" }))
        << "name order, null tensors skipped";
    EXPECT_EQ(m.states_by_tensor.size(), 3u);
    const ModelManager::TensorState * s = state_of(m, emb);
    ASSERT_NE(s, nullptr);
    // Registration also writes the registered name into the tensor itself, so the tensor can be
    // identified without its state.
    EXPECT_STREQ(dade_get_name(emb), "model.emb");
    EXPECT_EQ(s->tensor, emb);
    EXPECT_EQ(s->component, COMPONENT_DIFFUSION);
    EXPECT_EQ(s->residency, ModelManager::RESIDENCY_DISK);
    EXPECT_EQ(s->compute_backend, compute);
    EXPECT_EQ(s->params_backend, params);
    EXPECT_TRUE(s->params_follow_compute);
    EXPECT_EQ(s->use_op, DADE_OP_GET_ROWS);
    EXPECT_EQ(state_of(m, w)->use_op, DADE_OP_NONE);
    // No source id was passed, so the state carries file id 0, which stands for a lookup in the
    // merged catalogue, and VERSION_COUNT as its version.
    EXPECT_EQ(s->file_id, 0u);
    EXPECT_EQ(s->version, VERSION_COUNT);
    ASSERT_EQ(s->sources.size(), 1u);
    EXPECT_EQ(s->sources[0].name, "model.emb");
    EXPECT_TRUE(state_of(m, bias)->sources.empty());
    EXPECT_EQ(s->split_buffer_type, nullptr) << "no split type was set for the backend";
    EXPECT_FALSE(s->validated);
    EXPECT_FALSE(s->params_loaded);
    EXPECT_FALSE(s->compute_staged);
    EXPECT_EQ(s->active_uses, 0);
    // -1 is the starting value that the release paths below also return to; the fixtures set other
    // values so that the reset can be seen.
    EXPECT_EQ(s->lora_generation, -1);
    EXPECT_EQ(m.tensor_names(), (std::set<std::string>{ "model.b", "model.emb", "model.w" }));
    // Storage is let go while both backends still exist. The states themselves stay in the manager
    // until it goes out of scope.
    m.release_all();
    dade_backend_free(compute);
    dade_backend_free(params);
}

// The LoRA tensor is missing only from the reported name set. It is an ordinary state otherwise,
// which is why two states are counted.
TEST(ModelManagerRegister, LoraTensorsAreLeftOutOfTheNames) {
    Tensors      ts;
    ModelManager m;
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "vae.w", ts.make({ 2 }) } },
                                         ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_LORA, { { "lora.vae.w.weight.lora_up", ts.make({ 2 }) } },
                                         ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
    EXPECT_EQ(m.tensor_names(), std::set<std::string>{ "vae.w" });
    EXPECT_EQ(m.states.size(), 2u);
}

// A source id given at registration selects that file's own tensors, and the lookup without an id
// uses the merged catalogue. One name is registered twice with different tensors and gives a
// source in the first case and none in the second, so the name alone does not decide the result.
TEST(ModelManagerRegister, SourceIdReadsThatSourcesOwnTensors) {
    namespace fs          = std::filesystem;
    const fs::path dir    = fs::path(testing::TempDir()) / "model_manager_register_source";
    fs::create_directories(dir);
    const std::string path = (dir / "adapter.gguf").string();
    gguf_test_files::GgufBuilder b;
    b.add_tensors({ { "adapter.w", DADE_TYPE_F32, { 4, 2 } } });
    ASSERT_TRUE(b.write(path));

    ModelManager m;
    uint64_t     id = 0;
    ASSERT_TRUE(m.loader.add_file(path, "", &id, false, ModelLoader::FILE_SCOPE_LORA));
    // The id must differ from 0, because a state with file id 0 is looked up in the merged
    // catalogue.
    ASSERT_NE(id, 0u);
    Tensors       ts;
    dade_tensor * own    = ts.make({ 4, 2 });
    dade_tensor * merged = ts.make({ 4, 2 });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_LORA, { { "adapter.w", own } }, ModelManager::RESIDENCY_PARAMS,
                                         nullptr, nullptr, nullptr, false, false, nullptr, id, VERSION_COUNT));
    // the same name looked up in the merged catalogue, which a LoRA-scope
    // source never joins
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "adapter.w", merged } }, ModelManager::RESIDENCY_PARAMS,
                                         nullptr, nullptr));
    const ModelManager::TensorState * s = state_of(m, own);
    EXPECT_EQ(s->file_id, id);
    ASSERT_EQ(s->sources.size(), 1u);
    EXPECT_EQ(s->sources[0].name, "adapter.w");
    EXPECT_EQ(s->sources[0].file_id, id);
    EXPECT_TRUE(state_of(m, merged)->sources.empty());
    fs::remove_all(dir);
}

// One tensor of a shape, the catalogue's records, and what validation says.
struct ValidationCase {
    const char *               name;
    ModelComponent             component;
    std::string                tensor_name;
    // Shape of the registered tensor, which is the 'expected' side of the message.
    std::vector<int64_t>       shape;
    std::vector<TensorStorage> records;
    // Number of records that registration picks up as sources, checked before validation runs. A
    // wrong shape still counts as a source.
    size_t                     n_sources;
    std::string                error;  // empty: valid
};

// Sources are collected from the base name, then .1, .2 and so on until a number is missing, and
// validation adds them up along the last used dimension. For a 4 x 8 tensor, parts 4 x 3 and 4 x 5
// give 3 + 5 = 8 and pass; 4 x 3 and 4 x 2 reach only 5 and fail. With .2 absent, .3 is not picked
// up, even though 3 + 2 + 3 would be 8.
TEST(ModelManagerRegister, ValidationTable) {
    // Three different rules refuse a part. A third one is invalid because 3 + 5 already fills the
    // 8. A part of another rank is invalid even when its extra dimension is 1. A part whose width
    // is 5 against 4 is incompatible. The search for parts is skipped when the base record already
    // has the full shape, and for the LoRA component, whose lone 4 x 3 base is then reported as a
    // wrong shape.
    const ValidationCase cases[] = {
        { "exact", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 8 }) }, 1, "" },
        { "missing", COMPONENT_VAE, "w", { 4, 8 }, {}, 0, "VAE tensor 'w' not in model metadata" },
        { "missing ignored", COMPONENT_VAE, "skip.w", { 4 }, {}, 0, "" },
        { "optional text layer", COMPONENT_CONDITIONER,
          "te.cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight", { 4 }, {}, 0, "" },
        { "optional alphas", COMPONENT_DIFFUSION, "alphas_cumprod", { 1000 }, {}, 0, "" },
        { "wrong shape", COMPONENT_DIFFUSION, "w", { 4, 8 }, { record("w", { 8, 4 }) }, 1,
          "Diffusion model tensor 'w' has wrong shape in model metadata: got [8, 4, 1, 1], expected [4, 8, 1, 1]" },
        { "only four dims count", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 8, 1, 1, 3 }) }, 1, "" },
        { "parts 3 and 5 of 8", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 3 }), record("w.1", { 4, 5 }) }, 2,
          "" },
        { "parts of a vector", COMPONENT_VAE, "w", { 8 }, { record("w", { 3 }), record("w.1", { 5 }) }, 2, "" },
        { "third part of 1", COMPONENT_VAE, "w", { 4, 8 },
          { record("w", { 4, 3 }), record("w.1", { 4, 5 }), record("w.2", { 4, 1 }) }, 3,
          "invalid tensor part 'w.2' for 'w'" },
        { "parts too short", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 3 }), record("w.1", { 4, 2 }) }, 2,
          "VAE tensor 'w' has wrong shape in model metadata: got [4, 5, 1, 1], expected [4, 8, 1, 1]" },
        { "part of another width", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 3 }), record("w.1", { 5, 5 }) },
          2, "incompatible tensor part 'w.1' for 'w'" },
        { "part of other rank", COMPONENT_VAE, "w", { 4, 8 }, { record("w", { 4, 3 }), record("w.1", { 4, 5, 1 }) },
          2, "invalid tensor part 'w.1' for 'w'" },
        { "numbering stops at a gap", COMPONENT_VAE, "w", { 4, 8 },
          { record("w", { 4, 3 }), record("w.1", { 4, 2 }), record("w.3", { 4, 3 }) }, 2,
          "VAE tensor 'w' has wrong shape in model metadata: got [4, 5, 1, 1], expected [4, 8, 1, 1]" },
        { "full base ignores its parts", COMPONENT_VAE, "w", { 4, 8 },
          { record("w", { 4, 8 }), record("w.1", { 4, 5 }) }, 1, "" },
        { "lora tensors have no parts", COMPONENT_LORA, "w", { 4, 8 },
          { record("w", { 4, 3 }), record("w.1", { 4, 5 }) }, 1,
          "LoRA tensor 'w' has wrong shape in model metadata: got [4, 3, 1, 1], expected [4, 8, 1, 1]" },
    };
    for (const ValidationCase & c : cases) {
        SCOPED_TRACE(c.name);
        Tensors       ts;
        dade_tensor * t = ts.make(c.shape);
        ModelManager  m;
        // A prefix that only the 'missing ignored' case matches; it has no effect on the other
        // names.
        m.set_common_ignore_tensors({ "skip." });
        // Comes before the registration, which reads the catalogue to fill the sources.
        add_records(m, c.records);
        ASSERT_TRUE(m.register_param_tensors(c.component, { { c.tensor_name, t } }, ModelManager::RESIDENCY_PARAMS,
                                             nullptr, nullptr));
        const ModelManager::TensorState * s = state_of(m, t);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->sources.size(), c.n_sources);
        // Opened after the registration, so that only messages from validation are compared.
        LogCapture log;
        EXPECT_EQ(m.validate_tensor(*s), c.error.empty());
        // A valid case must log no error at all. This holds for the ignored and optional names
        // too, which pass with zero sources and without a complaint.
        EXPECT_EQ(log.at(DV_LOG_ERROR), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.error });
    }
}

// The walk does not stop at the first failure: both bad tensors are reported, in name order, and
// the good one between them is still marked as validated. The overall result is false as soon as
// one state fails.
TEST(ModelManagerRegister, ValidationWalksEveryState) {
    Tensors       ts;
    dade_tensor * bad1 = ts.make({ 4 });
    dade_tensor * good = ts.make({ 4 });
    dade_tensor * bad2 = ts.make({ 4 });
    ModelManager  m;
    add_records(m, { record("b_good", { 4 }) });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a_bad", bad1 }, { "b_good", good }, { "c_bad", bad2 } },
                                         ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
    LogCapture log;
    EXPECT_FALSE(m.validate_registered_tensors());
    EXPECT_EQ(log.at(DV_LOG_ERROR), (std::vector<std::string>{ "VAE tensor 'a_bad' not in model metadata",
                                                              "VAE tensor 'c_bad' not in model metadata" }));
    EXPECT_FALSE(state_of(m, bad1)->validated);
    EXPECT_TRUE(state_of(m, good)->validated);
    EXPECT_FALSE(state_of(m, bad2)->validated);

    // With the two failing states gone, the same walk succeeds, so a failed validation leaves
    // nothing behind that blocks a later one.
    ASSERT_TRUE(m.unregister_param_tensors({ bad1, bad2 }));
    EXPECT_TRUE(m.validate_registered_tensors());
}

// Ignore entries match only at the start of a name, while the optional names match anywhere inside
// it. So 'x.cond.y' is not ignored although it contains 'cond.', but
// 'x.cond_stage_model...layers.23' counts as optional. The bare 'first_stage_model' lacks the
// final dot of the entry and does not match.
TEST(ModelManagerRegister, IgnorePrefixesAndOptionalNames) {
    ModelManager m;
    m.set_common_ignore_tensors({ "first_stage_model.", "cond." });
    ModelManager::TensorState s;
    for (const char * name : { "first_stage_model.decoder.w", "cond.x" }) {
        s.name = name;
        EXPECT_TRUE(m.should_ignore(s)) << name;
    }
    for (const char * name : { "first_stage_model", "x.cond.y", "" }) {
        s.name = name;
        EXPECT_FALSE(m.should_ignore(s)) << name;
    }
    m.set_common_ignore_tensors({});
    s.name = "cond.x";
    EXPECT_FALSE(m.should_ignore(s)) << "the set is replaced";
    EXPECT_TRUE(ModelManager::is_optional_missing_tensor("x.cond_stage_model.transformer.text_model.encoder.layers.23"));
    EXPECT_TRUE(ModelManager::is_optional_missing_tensor("model.alphas_cumprod_prev"));
    // Layer 23 may be missing, layer 22 may not.
    EXPECT_FALSE(ModelManager::is_optional_missing_tensor("cond_stage_model.transformer.text_model.encoder.layers.22"));
}

// Three conditions must hold together before a tensor gets the split type: its backend has one,
// the registration asked for it, and the shape allows it. Each tensor other than 'square' fails
// exactly one of them.
TEST(ModelManagerRegister, RowSplitBufferTypeByShape) {
    Tensors        ts;
    dade_tensor *  small   = ts.make({ 1, 300 });
    dade_tensor *  square  = ts.make({ 300, 300 });
    dade_tensor *  square2 = ts.make({ 300, 300 });
    dade_tensor *  other   = ts.make({ 300, 300 });
    dade_backend * split   = dade_backend_cpu_init();
    dade_backend * plain   = dade_backend_cpu_init();
    // any buffer type serves as the row-split one here
    dade_backend_buffer_type * buft = dade_backend_cpu_buffer_type();
    ModelManager               m;
    // The shares list both backends and are stored under the buffer type, whereas the split type
    // itself is stored for the first backend only.
    m.set_split_buffer_type(split, buft, { { split, 100 }, { plain, 200 } });
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "small", small }, { "square", square } },
                                         ModelManager::RESIDENCY_PARAMS, split, split, nullptr, true));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "unasked", square2 } }, ModelManager::RESIDENCY_PARAMS,
                                         split, split, nullptr, false));
    // This registration does ask for splitting, but no split type was set for the plain backend.
    // Being named in the shares is not enough.
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "elsewhere", other } }, ModelManager::RESIDENCY_PARAMS,
                                         plain, plain, nullptr, true));
    EXPECT_EQ(state_of(m, small)->split_buffer_type, buft) << "registration copies the backend's type";
    // The shape is judged when the type is asked for, not at registration. The state therefore
    // holds the type and the query still answers null.
    EXPECT_EQ(m.split_buffer_type_for(*state_of(m, small)), nullptr) << "1 x 300 never splits";
    EXPECT_EQ(m.split_buffer_type_for(*state_of(m, square)), buft);
    EXPECT_EQ(m.split_buffer_type_for(*state_of(m, square2)), nullptr);
    EXPECT_EQ(m.split_buffer_type_for(*state_of(m, other)), nullptr);
    EXPECT_EQ(m.split_shares.at(buft), (std::vector<std::pair<dade_backend *, uint64_t>>{ { split, 100 }, { plain, 200 } }));

    // a null type forgets the backend's entry and keeps the shares
    m.set_split_buffer_type(split, nullptr, {});
    EXPECT_EQ(m.split_buffer_types.count(split), 0u);
    EXPECT_EQ(m.split_shares.count(buft), 1u);
    // A null backend is ignored and must not create an entry under a null key.
    m.set_split_buffer_type(nullptr, buft, {});
    EXPECT_EQ(m.split_buffer_types.count(nullptr), 0u);

    struct Shape {
        std::vector<int64_t> ne;
        bool                 supported;
    };
    // Both dimensions must reach 256: 256 x 256 passes and 255 on either side fails. A third
    // dimension above 1 is refused, and so is a vector, however long.
    const Shape shapes[] = {
        { { 256, 256 }, true }, { { 255, 300 }, false }, { { 300, 255 }, false }, { { 300, 300, 2 }, false },
        { { 300 }, false },     { { 300, 1 }, false },
    };
    Tensors more;
    for (const Shape & s : shapes) {
        EXPECT_EQ(ModelManager::tensor_shape_supports_split_buffer(more.make(s.ne)), s.supported) << s.ne[0];
    }
    dade_tensor * base = more.make({ 300, 300 });
    // The view has the same 300 x 300 shape as its base, so the refusal can only come from its
    // being a view.
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(dade_view_2d(more.ctx, base, 300, 300, base->nb[1], 0)))
        << "a view";
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(nullptr));
    dade_backend_free(split);
    dade_backend_free(plain);
}

// Registered tensors a (VAE), b (diffusion) sharing one params block, c
// (diffusion) in a block of its own, d (VAE) not loaded.
struct BlockMates : testing::Test {
    // One context for each storage block, because the allocation call places all tensors of a
    // context in a single buffer. Tensors in this first context are never allocated, which is how
    // d stays without storage.
    Tensors       ts;
    Tensors       shared_ctx;
    Tensors       own_ctx;
    dade_tensor * a = shared_ctx.make({ 64 });
    dade_tensor * b = shared_ctx.make({ 32 });
    dade_tensor * c = own_ctx.make({ 16 });
    dade_tensor * d = ts.make({ 8 });
    ModelManager  m;
    // Filled by the VAE registration: (64 + 8) * 4 = 288 bytes for a and d.
    size_t        vae_bytes = 0;

    // Throws for an unregistered tensor instead of returning null. After an unregistration, use it
    // only for the tensors that remain.
    ModelManager::TensorState & st(dade_tensor * t) { return *m.states_by_tensor.at(t); }

    // Two calls, so the states are ordered a, d, b, c: by call first, then by name. The states
    // must exist before the blocks, which store pointers to them.
    void SetUp() override {
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a", a }, { "d", d } }, ModelManager::RESIDENCY_PARAMS,
                                             nullptr, nullptr, &vae_bytes));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "b", b }, { "c", c } },
                                             ModelManager::RESIDENCY_PARAMS, nullptr, nullptr));
        add_block(shared_ctx, { &st(a), &st(b) });
        add_block(own_ctx, { &st(c) });
    }

    // Stands in for loading: it allocates the context's tensors, marks their states as loaded and
    // hands the block to the manager. The tests never free the buffer themselves; it goes with the
    // block.
    void add_block(Tensors & ctx, std::vector<ModelManager::TensorState *> states) {
        auto block    = std::make_unique<ModelManager::ParamsStorageBlock>();
        block->buffer = dade_backend_alloc_ctx_tensors_from_buft(ctx.ctx, dade_backend_cpu_buffer_type());
        ASSERT_NE(block->buffer, nullptr);
        for (ModelManager::TensorState * s : states) {
            s->params_loaded   = true;
            // Differs from the starting -1, so that a reset on release is visible.
            s->lora_generation = 0;
        }
        // Has to follow the loop, since the list is moved away here.
        block->states = std::move(states);
        m.params_blocks.push_back(std::move(block));
    }
};

// Removing the VAE tensors would free the block that b also lives in, so b's use blocks the call
// although b belongs to another component. The error names the mate and its component, not the one
// being removed. Nothing changes on refusal: states, blocks, pointers and the byte total stay as
// they were.
TEST_F(BlockMates, RefusedWhileAMateIsActiveOrStaged) {
    for (int staged = 0; staged < 2; ++staged) {
        SCOPED_TRACE(staged ? "staged" : "active");
        // Only one of the two conditions is set in each pass, so each is shown to be sufficient
        // without the other.
        st(b).active_uses    = staged ? 0 : 1;
        st(b).compute_staged = staged;
        size_t     total     = vae_bytes;
        LogCapture log;
        EXPECT_FALSE(m.unregister_param_tensors(COMPONENT_VAE, &total));
        EXPECT_EQ(log.at(DV_LOG_ERROR),
                  std::vector<std::string>{ "model manager cannot unregister Diffusion model while tensor 'b' is active" });
        EXPECT_EQ(state_names(m), (std::vector<std::string>{ "a", "d", "b", "c" }));
        EXPECT_EQ(m.params_blocks.size(), 2u);
        EXPECT_TRUE(st(a).params_loaded);
        EXPECT_NE(a->data, nullptr);
        EXPECT_EQ(total, vae_bytes);
    }
}

// d has no storage at all, yet its use count alone stops the removal, and a is kept along with it.
// The wording differs from the message for a block-mate, because d is itself among the tensors to
// remove.
TEST_F(BlockMates, RefusedWhileAMemberIsActive) {
    st(d).active_uses = 2;
    LogCapture log;
    EXPECT_FALSE(m.unregister_param_tensors(COMPONENT_VAE, nullptr));
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "model manager cannot unregister active VAE tensor 'd'" });
    EXPECT_EQ(m.states.size(), 4u);
    EXPECT_EQ(m.params_blocks.size(), 2u);
}

TEST_F(BlockMates, RemovalFreesTheSharedBlockForItsMates) {
    // Cached resolutions refer to states, so a removal must drop them just as a registration does.
    m.resolved_states_cache.push_back({});
    size_t total = vae_bytes;
    ASSERT_EQ(total, (64u + 8u) * 4u);
    ASSERT_TRUE(m.unregister_param_tensors(COMPONENT_VAE, &total));
    // Only the sizes of the removed tensors are subtracted, 288 bytes. The mate's 128 bytes are
    // not taken off, although its storage goes too.
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(state_names(m), (std::vector<std::string>{ "b", "c" }));
    EXPECT_EQ(m.states_by_tensor.count(a), 0u);
    EXPECT_EQ(m.states_by_tensor.count(d), 0u);
    EXPECT_TRUE(m.resolved_states_cache.empty());
    // the mate lost its storage with the block and stays registered
    EXPECT_FALSE(st(b).params_loaded);
    EXPECT_EQ(st(b).lora_generation, -1);
    // Without this reset b would keep an address inside the freed buffer.
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->buffer, nullptr);
    EXPECT_EQ(a->data, nullptr);
    // the other block is untouched
    ASSERT_EQ(m.params_blocks.size(), 1u);
    // The block finds c by the address of its state, so that object must stay where it is while
    // other states are erased from the list.
    EXPECT_EQ(m.params_blocks[0]->states, std::vector<ModelManager::TensorState *>{ &st(c) });
    EXPECT_TRUE(st(c).params_loaded);
    EXPECT_NE(c->data, nullptr);
}

// The removed tensors b and c amount to (32 + 16) * 4 = 192 bytes, more than the 10 in the total,
// which must end at 0 and not wrap. Both blocks go, so a loses its storage this time while its
// state stays.
TEST_F(BlockMates, ReleasedBytesClampAtZero) {
    size_t total = 10;
    ASSERT_TRUE(m.unregister_param_tensors(COMPONENT_DIFFUSION, &total));
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(state_names(m), (std::vector<std::string>{ "a", "d" }));
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_FALSE(st(a).params_loaded);
}

TEST_F(BlockMates, ByTensorListIgnoresUnregisteredTensors) {
    Tensors       foreign;
    dade_tensor * stranger = foreign.make({ 4 });
    // Neither pointer is registered, and the call still counts as a success that removes nothing.
    ASSERT_TRUE(m.unregister_param_tensors(std::vector<dade_tensor *>{ stranger, nullptr }));
    EXPECT_EQ(m.states.size(), 4u);
    EXPECT_EQ(m.params_blocks.size(), 2u);
    ASSERT_TRUE(m.unregister_param_tensors(std::vector<dade_tensor *>{ d, stranger }));
    EXPECT_EQ(state_names(m), (std::vector<std::string>{ "a", "b", "c" }));
    EXPECT_EQ(m.params_blocks.size(), 2u) << "d held no storage";
}

// c staged: its tensor points at a compute copy, the copy holds c's params
// pointers.
struct StagedMate : BlockMates {
    Tensors       copies;
    Tensors       compute_ctx;
    dade_tensor * copy        = copies.make({ 16 });
    // Same size as c, and allocated with its context, so that it provides the memory a staged c
    // points at.
    dade_tensor * compute_mem = compute_ctx.make({ 16 });
    // The original pointers of c, kept to check that a release restores exactly these.
    void *        params_data = nullptr;
    dade_backend_buffer * params_buffer = nullptr;

    // Rebuilds by hand what staging leaves behind. The base setup has to run first, because it
    // gives c the params pointers that are saved here.
    void SetUp() override {
        BlockMates::SetUp();
        auto staging    = std::make_unique<ModelManager::ComputeStagingBlock>();
        staging->buffer = dade_backend_alloc_ctx_tensors_from_buft(compute_ctx.ctx, dade_backend_cpu_buffer_type());
        ASSERT_NE(staging->buffer, nullptr);
        params_data   = c->data;
        params_buffer = c->buffer;
        // The copy takes over c's params pointers before c is redirected; in the other order they
        // would be overwritten and lost.
        copy->buffer  = c->buffer;
        copy->data    = c->data;
        c->buffer     = compute_mem->buffer;
        c->data       = compute_mem->data;
        st(c).compute_staged  = true;
        // A value other than -1 and the 0 set by the base fixture, so that the release has
        // something to reset.
        st(c).lora_generation = 4;
        staging->entries.push_back({ &st(c), copy });
        m.staging_blocks.push_back(std::move(staging));
    }
};

// A staged copy is released only if its tensor is idle and, when a set is given, belongs to it; a
// null set means no restriction. The three calls fail the first condition, then the second, then
// neither.
TEST_F(StagedMate, ReleasedCopiesGiveThePointersBack) {
    st(c).active_uses = 1;
    m.release_compute_staging_blocks(false, nullptr);
    ASSERT_EQ(m.staging_blocks.size(), 1u) << "a copy in use stays";
    EXPECT_EQ(c->data, compute_mem->data);
    st(c).active_uses = 0;
    const std::unordered_set<ModelManager::TensorState *> only = { &st(a) };
    m.release_compute_staging_blocks(false, &only);
    ASSERT_EQ(m.staging_blocks.size(), 1u) << "a copy outside the set stays";

    m.release_compute_staging_blocks(false, nullptr);
    EXPECT_TRUE(m.staging_blocks.empty());
    // c is back on its params storage, which was never freed, and so remains loaded. The copy is
    // cleared so that two tensors do not claim the same memory.
    EXPECT_EQ(c->data, params_data);
    EXPECT_EQ(c->buffer, params_buffer);
    EXPECT_EQ(copy->data, nullptr);
    EXPECT_EQ(copy->buffer, nullptr);
    EXPECT_FALSE(st(c).compute_staged);
    EXPECT_EQ(st(c).lora_generation, -1);
    EXPECT_TRUE(st(c).params_loaded);
}

// c is staged but idle and is itself being removed, so the call goes through and takes the copy
// with it. A staged tensor blocks a removal when it is only a block-mate, as b does above.
TEST_F(StagedMate, UnregisteringTheStagedTensorDropsItsCopy) {
    ASSERT_TRUE(m.unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
    EXPECT_TRUE(m.staging_blocks.empty());
    EXPECT_EQ(state_names(m), (std::vector<std::string>{ "a", "d" }));
}

TEST_F(StagedMate, ReleaseAllKeepsTheStates) {
    // Use counts that would make an ordinary unregistration fail; a full release overrides them
    // and sets them to zero.
    st(c).active_uses = 3;
    st(a).active_uses = 1;
    dade_backend * backend = dade_backend_cpu_init();
    // The memory record and the reclaimer belong to different owners, 1 and 9, so both tables have
    // to be emptied independently of each other.
    m.update_runtime_residency(1, backend, 100);
    m.set_workspace_reclaimer(9, [] { return true; });
    m.release_all();
    EXPECT_TRUE(m.staging_blocks.empty());
    EXPECT_TRUE(m.params_blocks.empty());
    EXPECT_TRUE(m.workspace_reclaimers.empty());
    EXPECT_TRUE(m.runtime_residency.empty());
    EXPECT_EQ(m.states.size(), 4u);
    for (const auto & s : m.states) {
        EXPECT_EQ(s->active_uses, 0) << s->name;
        EXPECT_EQ(s->lora_generation, -1) << s->name;
        EXPECT_FALSE(s->params_loaded) << s->name;
        EXPECT_FALSE(s->compute_staged) << s->name;
        // Covers c in particular: undoing the staging gives it back its params pointer, which must
        // then be cleared with the params block. Restoring it after that block was freed would
        // leave a dangling address.
        EXPECT_EQ(s->tensor->data, nullptr) << s->name;
    }
    dade_backend_free(backend);
}

// A block goes only when every tensor in it is in disk mode and idle, so the shared block survives
// the first two calls because of b alone. The block of c outlasts all three calls, since c never
// leaves params mode.
TEST_F(BlockMates, OnlyIdleDiskBlocksAreReleasedWithoutForce) {
    st(a).residency = ModelManager::RESIDENCY_DISK;
    m.release_params_storage_blocks(false, nullptr);
    EXPECT_EQ(m.params_blocks.size(), 2u) << "b keeps the shared block: it stays in params storage";
    st(b).residency = ModelManager::RESIDENCY_DISK;
    st(b).active_uses = 1;
    m.release_params_storage_blocks(false, nullptr);
    EXPECT_EQ(m.params_blocks.size(), 2u) << "an active disk-mode tensor keeps its block";
    st(b).active_uses = 0;
    LogCapture log;
    m.release_params_storage_blocks(false, nullptr);
    ASSERT_EQ(m.params_blocks.size(), 1u);
    EXPECT_EQ(m.params_blocks[0]->states, std::vector<ModelManager::TensorState *>{ &st(c) });
    EXPECT_FALSE(st(a).params_loaded);
    EXPECT_FALSE(st(b).params_loaded);
    // a and b hold 96 floats, 384 bytes, which the message rounds to 0.00 MB.
    EXPECT_EQ(log.at(DV_LOG_DEBUG), std::vector<std::string>{
                                        "model manager released params backend buffers (  0.00 MB, 2 tensors, 1 blocks, "
                                        "RAM) from CPU" });
}

} // namespace test_model_manager_register
