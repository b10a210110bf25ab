// Model manager sources: a rewritten model file drops the storage of
// exactly its tensors and of their block-mates (tensors of other files keep
// theirs), a refresh without changes and a removal of an unknown source
// drop nothing, a removed source leaves its tensors without metadata, no
// source changes while the model is in use, compute copies of invalidated
// tensors are waited for and given back, and the revisions and byte sums
// the engine asks for.
//
// Expected bytes are the GGUF builder's own.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "model_manager_fixture.h"
#include "runner_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_model_manager_sources {

using dv_test::LogCapture;
using gguf_test_files::TensorSpec;
using model_manager_fixture::block_of;
using model_manager_fixture::bytes_of;
using model_manager_fixture::ModelFiles;
using model_manager_fixture::state;
using model_manager_fixture::states_of;
using model_manager_fixture::Tensors;

// Every tensor in this file is F32 of 8 x 4 = 32 elements, 128 bytes. A rewrite keeps name, type
// and shape and passes another seed, so what differs is the tensor's contents, not the layout or
// the byte sums.
TensorSpec spec(const std::string & name, const std::string & seed = "") {
    TensorSpec s{ name, DADE_TYPE_F32, { 8, 4 }, true };
    s.seed_name = seed;
    return s;
}

// Files a.gguf (a1, a2: VAE) and b.gguf (b1, b2: diffusion) on the CPU;
// a1, a2 and b1 share one params block, b2 has one of its own.
struct TwoFiles : testing::Test {
    // Members are initialised in this order: files has to exist before path_a and path_b write
    // through it, and ts before the tensors are made from it.
    ModelFiles     files;
    std::string    path_a = files.write("a.gguf", { spec("a1"), spec("a2") });
    std::string    path_b = files.write("b.gguf", { spec("b1"), spec("b2") });
    dade_backend_t cpu    = dade_backend_cpu_init();
    Tensors        ts;
    dade_tensor *  a1 = ts.make({ 8, 4 });
    dade_tensor *  a2 = ts.make({ 8, 4 });
    dade_tensor *  b1 = ts.make({ 8, 4 });
    dade_tensor *  b2 = ts.make({ 8, 4 });
    // Declared after ts and files, so it is destroyed before them, while the tensors it has
    // registered still exist.
    ModelManager   m;
    uint64_t       id_a = 0;
    uint64_t       id_b = 0;

    // Both sources go in before their tensors are registered. The ids are kept because the tests
    // name sources by id and not by path.
    void SetUp() override {
        ASSERT_TRUE(m.add_file(path_a, "", &id_a));
        ASSERT_TRUE(m.add_file(path_b, "", &id_b));
        ASSERT_NE(id_a, id_b);
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "a1", a1 }, { "a2", a2 } },
                                             ModelManager::RESIDENCY_PARAMS, cpu, cpu));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, { { "b1", b1 }, { "b2", b2 } },
                                             ModelManager::RESIDENCY_PARAMS, cpu, cpu));
        // The two load calls decide the block layout: what is loaded in one call shares a block
        // here, whatever its file or component. b1 is loaded with a1 and a2 on purpose, so that
        // dropping one file's tensors reaches a tensor of the other file.
        ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { a1, a2, b1 })));
        ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { b2 })));
        // The tests below count on this layout, so a different split ends the test here and not
        // with a confusing failure later.
        ASSERT_EQ(m.params_blocks.size(), 2u);
    }
    // gtest destroys the fixture's members after TearDown. The manager therefore gives its storage
    // up explicitly while the CPU backend still exists, instead of leaving that to its destructor.
    void TearDown() override {
        m.release_all();
        dade_backend_free(cpu);
    }

    // Checks the flags, the tensor's own pointer and the block list together, since a drop has to
    // update all three. A cleared flag beside a stale data pointer would fail here.
    void expect_dropped(dade_tensor * t) {
        const ModelManager::TensorState & s = state(m, t);
        EXPECT_FALSE(s.params_loaded) << t->name;
        EXPECT_FALSE(s.validated) << t->name;
        EXPECT_EQ(s.lora_generation, -1) << t->name;
        EXPECT_EQ(t->data, nullptr) << t->name;
        EXPECT_EQ(block_of(m, &s), nullptr) << t->name;
    }
    // Compares the address and not the contents, because kept means the same storage. The caller
    // has to read data before the step it tests.
    void expect_kept(dade_tensor * t, const void * data) {
        const ModelManager::TensorState & s = state(m, t);
        EXPECT_TRUE(s.params_loaded) << t->name;
        EXPECT_TRUE(s.validated) << t->name;
        EXPECT_EQ(t->data, data) << t->name;
    }
};

TEST_F(TwoFiles, RewrittenFileDropsItsTensorsAndTheirBlockMates) {
    const void *   b2_data     = b2->data;
    // The revisions are read before the refresh, which replaces the source records held in the
    // states.
    const uint64_t old_a_rev   = state(m, a1).sources.at(0).file_revision;
    const uint64_t old_b1_rev  = state(m, b1).sources.at(0).file_revision;
    files.write("a.gguf", { spec("a1", "new a1"), spec("a2", "new a2") }, 10);
    ASSERT_TRUE(m.refresh_files());

    expect_dropped(a1);
    expect_dropped(a2);
    expect_dropped(b1);  // unchanged, but it shared a1's block
    expect_kept(b2, b2_data);
    // Of the two blocks, the one of a1, a2 and b1 is gone and b2's is left.
    ASSERT_EQ(m.params_blocks.size(), 1u);
    // Storage and metadata are judged apart: b1 lost its storage with the block, yet its record
    // keeps the old revision because b.gguf was not rewritten.
    EXPECT_GT(state(m, a1).sources.at(0).file_revision, old_a_rev) << "the new records are taken";
    EXPECT_EQ(state(m, b1).sources.at(0).file_revision, old_b1_rev) << "b's records did not change";
    EXPECT_EQ(m.loader.file_revision(id_a), state(m, a1).sources.at(0).file_revision);

    // the next preparation reads the new data
    ASSERT_TRUE(m.load_all_params_eagerly());
    // a1 and a2 must show the new seeds' bytes. b1 is read again from an unchanged file and gets
    // its old bytes back.
    EXPECT_EQ(bytes_of(a1), gguf_test_files::tensor_bytes(spec("a1", "new a1")));
    EXPECT_EQ(bytes_of(a2), gguf_test_files::tensor_bytes(spec("a2", "new a2")));
    EXPECT_EQ(bytes_of(b1), gguf_test_files::tensor_bytes(spec("b1")));
    // The eager load skips b2, which was still loaded, and so leaves its address alone.
    EXPECT_EQ(b2->data, b2_data);
}

TEST_F(TwoFiles, RefreshWithoutChangesDropsNothing) {
    const std::vector<const void *> data = { a1->data, a2->data, b1->data, b2->data };
    // The loader's generation stands for changes to its records. If it moved without a change on
    // disk, users comparing generations would see a change that did not happen.
    const uint64_t                  gen  = m.loader.generation;
    ASSERT_TRUE(m.refresh_files());
    expect_kept(a1, data[0]);
    expect_kept(a2, data[1]);
    expect_kept(b1, data[2]);
    expect_kept(b2, data[3]);
    EXPECT_EQ(m.params_blocks.size(), 2u);
    EXPECT_EQ(m.loader.generation, gen);

    // adding a source that is already there, unchanged, is no change either
    uint64_t id = 0;
    ASSERT_TRUE(m.add_file(path_a, "", &id));
    // The same path yields the id it was given at first, so no second source is made.
    EXPECT_EQ(id, id_a);
    expect_kept(a1, data[0]);
}

TEST_F(TwoFiles, ForcedReloadDropsTheSourcesTensors) {
    uint64_t id = 0;
    // The last argument forces the re-read. Without it, adding an unchanged file drops nothing, as
    // the test before shows.
    ASSERT_TRUE(m.add_file(path_b, "", &id, true));
    EXPECT_EQ(id, id_b) << "a re-read keeps its id";
    // every tensor of the re-read source, and b1's block-mates
    for (dade_tensor * t : { a1, a2, b1, b2 }) {
        expect_dropped(t);
    }
    // Both blocks hold a tensor of b.gguf: b1 sits in the first, b2 in the second. Dropping that
    // one source therefore empties the list.
    EXPECT_TRUE(m.params_blocks.empty());
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_EQ(bytes_of(b2), gguf_test_files::tensor_bytes(spec("b2")));
    EXPECT_NE(b2->data, nullptr);
}

TEST_F(TwoFiles, UnknownSourceRemovalChangesNothing) {
    const uint64_t gen     = m.loader.generation;
    const size_t   records = m.loader.records.size();
    const void *   a1_data = a1->data;
    // The sum is larger than either id, so it names neither source. With ids 1 and 2 it would be
    // 1003.
    EXPECT_FALSE(m.del_file(id_a + id_b + 1000));
    EXPECT_EQ(m.loader.generation, gen);
    EXPECT_EQ(m.loader.records.size(), records);
    EXPECT_EQ(m.params_blocks.size(), 2u);
    expect_kept(a1, a1_data);
}

TEST_F(TwoFiles, RemovedSourceLeavesItsTensorsWithoutMetadata) {
    const void * a1_data = a1->data;
    ASSERT_TRUE(m.del_file(id_b));
    // The tensors stay registered, as the failing load below shows. What they lose is the record
    // that says where their data is.
    EXPECT_TRUE(state(m, b1).sources.empty());
    EXPECT_TRUE(state(m, b2).sources.empty());
    expect_dropped(b1);
    expect_dropped(b2);
    expect_dropped(a1);  // b1's block-mates
    LogCapture log;
    EXPECT_FALSE(m.load_all_params_eagerly());
    // Exactly one message is expected although b2 has no metadata either: the load stops at the
    // first tensor it cannot find.
    EXPECT_EQ(log.at(DV_LOG_ERROR), std::vector<std::string>{ "Diffusion model tensor 'b1' not in model metadata" });
    EXPECT_NE(a1_data, nullptr);
}

TEST_F(TwoFiles, NoSourceChangesDuringExecution) {
    const std::string path_c = files.write("c.gguf", { spec("c1") });
    // a.gguf is rewritten before the loop, so a refresh would have real work to do. Were the file
    // unchanged, a1 keeping its storage would prove nothing about the refusal.
    files.write("a.gguf", { spec("a1", "new a1"), spec("a2", "new a2") }, 10);
    // One manager serves all cases, so clear has to undo set completely. Otherwise the next case
    // would be refused for the previous case's reason.
    struct Busy {
        const char *                             name;
        std::function<void(ModelManager &)>      set;
        std::function<void(ModelManager &)>      clear;
    };
    // The first case pins b2 by writing its use count, without preparing it. The second registers
    // a workspace reclaimer for owner 7, which counts as a running runner until that owner is
    // removed.
    const Busy busy[] = {
        { "a prepared use", [&](ModelManager & mm) { state(mm, b2).active_uses = 1; },
          [&](ModelManager & mm) { state(mm, b2).active_uses = 0; } },
        { "a running runner", [](ModelManager & mm) { mm.set_workspace_reclaimer(7, [] { return true; }); },
          [](ModelManager & mm) { mm.remove_runtime_owner(7); } },
    };
    const void * a1_data = a1->data;
    for (const Busy & b : busy) {
        SCOPED_TRACE(b.name);
        b.set(m);
        const size_t records = m.loader.records.size();
        // A recognisable start value, so that a write by the refused call would show.
        uint64_t     id      = 12345;
        LogCapture   log;
        EXPECT_FALSE(m.add_file(path_c, "", &id));
        EXPECT_FALSE(m.refresh_files());
        EXPECT_FALSE(m.del_file(id_a));
        // One message for each of the three refused calls: add, refresh and remove.
        EXPECT_EQ(log.count(DV_LOG_ERROR, "cannot update model sources during execution"), 3u);
        EXPECT_EQ(id, 12345u) << "the id is written only on success";
        EXPECT_EQ(m.loader.records.size(), records);
        // The rewritten a.gguf is already on disk, yet a1 stays loaded at its old address.
        expect_kept(a1, a1_data);
        b.clear(m);
    }
    uint64_t id = 0;
    // With both conditions cleared the same add goes through, so a refusal leaves nothing behind
    // that blocks later changes.
    ASSERT_TRUE(m.add_file(path_c, "", &id));
    EXPECT_NE(id, 0u);
}

TEST_F(TwoFiles, FailedAddChangesNothing) {
    const uint64_t gen = m.loader.generation;
    uint64_t       id  = 99;
    LogCapture     log;
    // Nothing was written under this name, so the add fails on a file that does not exist.
    EXPECT_FALSE(m.add_file(files.path("missing.gguf"), "", &id));
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(m.loader.generation, gen);
    EXPECT_EQ(m.params_blocks.size(), 2u);
}

TEST_F(TwoFiles, InvalidationGivesCopiesBackAfterTheirBackendFinishes) {
    dv_test::MtlBackends mtl;
    int                  waits = 0;
    // The hook counts how often the mock device is synchronised, which is how the test sees that
    // the manager waited.
    dv_test::MtlBackends::config(0).on_synchronize = [&] { ++waits; };

    // b2 staged on mock MTL0: its tensor points at the copy, the copy holds
    // the params pointers
    Tensors       copies;
    // Two tensors are needed: on_dev lends its device storage to b2, while copy is the header in
    // which b2's params pointers are parked.
    dade_tensor * copy    = copies.make({ 8, 4 });
    dade_tensor * on_dev  = copies.make({ 8, 4 });
    auto          staging = std::make_unique<ModelManager::ComputeStagingBlock>();
    staging->backend      = mtl.mtl0;
    staging->buffer       = dade_backend_alloc_ctx_tensors_from_buft(copies.ctx, dade_backend_get_default_buffer_type(mtl.mtl0));
    ASSERT_NE(staging->buffer, nullptr);
    // The params pointers must be saved in copy before b2 is redirected below. In the other order
    // their address would be lost.
    copy->buffer = b2->buffer;
    copy->data   = b2->data;
    b2->buffer   = on_dev->buffer;
    b2->data     = on_dev->data;
    // The flag, the entry and the block describe one staged copy and have to agree, so all three
    // are set by hand here.
    state(m, b2).compute_staged = true;
    staging->entries.push_back({ &state(m, b2), copy });
    // The block moves into the manager, and staging is null from here on.
    m.staging_blocks.push_back(std::move(staging));
    const void * a1_data = a1->data;

    // Called directly for b2 alone, so no file has to change for the test.
    m.invalidate_sources({ &state(m, b2) });
    // One copy on one backend calls for one wait.
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(m.staging_blocks.empty());
    EXPECT_FALSE(state(m, b2).compute_staged);
    // copies still owns this header, so it can be read after the block is gone. It must not keep
    // the params address it has handed back.
    EXPECT_EQ(copy->data, nullptr);
    expect_dropped(b2);
    // a1 lives in the other params block, which the invalidation of b2 does not touch.
    expect_kept(a1, a1_data);
}

TEST_F(TwoFiles, SourceVersionsAndRegisteredBytes) {
    const uint64_t rev_a = m.loader.file_revision(id_a);
    const uint64_t rev_b = m.loader.file_revision(id_b);
    // The result maps source id to revision, one entry per source however many tensors use it: a1
    // and a2 together give the single entry for a.gguf.
    EXPECT_EQ(m.source_versions({ COMPONENT_VAE }, m.loader), (std::map<uint64_t, uint64_t>{ { id_a, rev_a } }));
    EXPECT_EQ(m.source_versions({ COMPONENT_VAE, COMPONENT_DIFFUSION }, m.loader),
              (std::map<uint64_t, uint64_t>{ { id_a, rev_a }, { id_b, rev_b } }));
    // No tensor is registered for this component, so there is no source to report.
    EXPECT_TRUE(m.source_versions({ COMPONENT_CLIP_VISION }, m.loader).empty());

    // against a changed loader only the rewritten source's group differs
    files.write("b.gguf", { spec("b1", "x"), spec("b2", "y") }, 10);
    // A copy of the loader is refreshed, not the manager's own. The manager keeps its old records,
    // and the two loaders can be compared side by side.
    ModelLoader changed = m.loader;
    ASSERT_TRUE(changed.refresh_files(true));
    EXPECT_EQ(m.source_versions({ COMPONENT_VAE }, changed), m.source_versions({ COMPONENT_VAE }, m.loader));
    EXPECT_NE(m.source_versions({ COMPONENT_DIFFUSION }, changed), m.source_versions({ COMPONENT_DIFFUSION }, m.loader));

    // Each tensor has 8 * 4 * 4 = 128 bytes, so the two VAE tensors make 256 and all four make
    // 512.
    EXPECT_EQ(m.registered_params_size({ COMPONENT_VAE }), 2u * 128u);
    EXPECT_EQ(m.registered_params_size({ COMPONENT_VAE, COMPONENT_DIFFUSION }), 4u * 128u);
    // An empty component set means none, not all.
    EXPECT_EQ(m.registered_params_size({}), 0u);
}

// A tensor read from one source by id (as the LoRA model's own tensors
// are) follows that source's records, not the merged catalogue's.
TEST(ModelManagerSources, SourceIdStatesFollowTheirSource) {
    ModelFiles        files;
    const std::string adapter = files.write("adapter.gguf", { spec("adapter.w") });
    const std::string model   = files.write("model.gguf", { spec("w") });
    dade_backend_t    cpu     = dade_backend_cpu_init();
    Tensors           ts;
    dade_tensor *     own     = ts.make({ 8, 4 });
    dade_tensor *     weight  = ts.make({ 8, 4 });
    {
        // The manager lives in an inner scope so that it is destroyed before the CPU backend is
        // freed at the end of the test.
        ModelManager m;
        uint64_t     id = 0;
        ASSERT_TRUE(m.add_file(model, ""));
        // The adapter is added to a copy of the loader, with LoRA scope, and the finished copy
        // then replaces the manager's loader as a whole.
        ModelLoader with_adapter = m.loader;
        ASSERT_TRUE(with_adapter.add_file(adapter, "", &id, false, ModelLoader::FILE_SCOPE_LORA));
        ASSERT_TRUE(m.set_loader(with_adapter));
        // The id given here ties the tensor to the adapter's source. The weight registered next
        // names no source and is looked up in the merged catalogue.
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_LORA, { { "adapter.w", own } }, ModelManager::RESIDENCY_PARAMS,
                                             cpu, cpu, nullptr, false, false, nullptr, id, VERSION_COUNT));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, { { "w", weight } }, ModelManager::RESIDENCY_PARAMS, cpu,
                                             cpu));
        // Two load calls put the tensors in separate blocks. In a shared block, dropping weight
        // would take own along and hide what the test looks for.
        ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { own })));
        ASSERT_TRUE(m.load_tensors_to_params_backend(states_of(m, { weight })));
        EXPECT_EQ(bytes_of(own), gguf_test_files::tensor_bytes(spec("adapter.w")));
        EXPECT_EQ(bytes_of(weight), gguf_test_files::tensor_bytes(spec("w")));
        EXPECT_EQ(m.source_versions({ COMPONENT_LORA }, m.loader),
                  (std::map<uint64_t, uint64_t>{ { id, m.loader.file_revision(id) } }));

        files.write("model.gguf", { spec("w", "v2") }, 10);
        ASSERT_TRUE(m.refresh_files());
        // Only the model file was rewritten so far, so only weight may lose its storage. The
        // adapter's turn comes in the next step.
        EXPECT_TRUE(state(m, own).params_loaded) << "its own source did not change";
        EXPECT_FALSE(state(m, weight).params_loaded);

        files.write("adapter.gguf", { spec("adapter.w", "v2") }, 10);
        ASSERT_TRUE(m.refresh_files());
        EXPECT_FALSE(state(m, own).params_loaded);
        ASSERT_TRUE(m.load_all_params_eagerly());
        EXPECT_EQ(bytes_of(own), gguf_test_files::tensor_bytes(spec("adapter.w", "v2")));
        EXPECT_EQ(bytes_of(weight), gguf_test_files::tensor_bytes(spec("w", "v2")));
    }
    dade_backend_free(cpu);
}

} // namespace test_model_manager_sources
