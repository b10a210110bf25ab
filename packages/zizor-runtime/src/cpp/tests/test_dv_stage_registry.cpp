// The stage registry on the mock "MTL" device, in process: stage weights
// placed in device buffers, the runtime-size readings and the process-wide
// low mark, stage lookup with its one-shot cancel, loading and unloading
// over the fake families (adapter calls, buffers and the shared backend
// counted on the device), the hop question, the call accounting with
// scripted free-memory readings, and "run_stage" where only the process
// can see it: the constants cache, the released payload, a failed graph's
// accounting, the device hop slot and a chain's link road. References: the byte counts and texts the
// worker's protocol fixes, worked out by hand in each case.
//
// A program of its own: the mock registry is in place before the first
// device probe, which the worker takes once per process.

#include "dv_stage_impl.h"
#include "fake_gpu.h"
#include "fake_stages.h"
#include "gguf_builder.h"

#include "dade-backend-reg.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace test_dv_stage_registry {

using namespace zedudud;

// GoogleTest runs an environment's SetUp once, ahead of the first test's own SetUp, so the fixture
// below can reset a device that is already registered.
class MtlEnvironment : public testing::Environment {
  public:
    void SetUp() override { fake_device::mtl(); }
};
// The pointer exists so that the registration runs during static initialisation. GoogleTest owns
// the environment and deletes it, so nothing here may free it.
const testing::Environment * const kMtl = testing::AddGlobalTestEnvironment(new MtlEnvironment);

constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;

// Hands out a reference to device 0 of the mock. Tests script it through cfg (free memory, buffer
// limit, failing allocations) and read its counters to see what the worker really did.
fake_device::Device & mtl0() {
    return *fake_device::mtl_device(0);
}

// A device backend of MTL0, freed with the holder.
struct Mtl0Backend {
    // This backend is made directly on the device and does not pass through g_backend or
    // g_backend_refs, so tests that use it leave the shared reference count alone. Declare it
    // before whatever places buffers on it: locals are destroyed in reverse order, and the buffers
    // must go first.
    dade_backend_t b = dade_backend_dev_init(dade_backend_reg_dev_get(fake_device::mtl(), 0), nullptr);
    ~Mtl0Backend() { dade_backend_free(b); }
};

// Tensor records without data, named, in a context of their own.
struct Records {
    // Owns every record that add makes. The map holds bare pointers into this context, so they are
    // dangling once the struct is destroyed.
    dade_context * ctx;
    ParamMap       map;
    Records() {
        // Room for the bookkeeping of 64 tensors. The true asks for no data memory, so each new
        // tensor starts with a null data pointer, which is the state the allocator under test
        // looks for.
        dade_init_params p = { 64 * dade_tensor_overhead(), nullptr, true };
        ctx                = dade_init(p);
    }
    ~Records() { dade_free(ctx); }
    // The map key and the tensor's own name are kept the same. Adding a name twice would leave the
    // first tensor in the context but out of the map.
    dade_tensor * add(const std::string & name, int64_t n, dade_type type = DADE_TYPE_F32) {
        dade_tensor * t = dade_new_tensor_1d(ctx, type, n);
        dade_set_name(t, name.c_str());
        map[name] = t;
        return t;
    }
};

class StageTest : public testing::Test {
  protected:
    // The device, the fakes' call log and the low mark are process-wide and outlive a test, so
    // each test puts them back first. A mark of 0 stands for "no reading yet".
    void SetUp() override {
        fake_device::reset_mtl();
        fake_stages::install();
        fake_stages::reset();
        g_live_free_low.store(0);
        // mkdtemp writes the unique suffix into its argument, which is why this is a writable
        // array and not a string literal. dir_ then keeps a copy of the path.
        char tmpl[] = "/tmp/dv_stage_XXXXXX";
        dir_        = mkdtemp(tmpl);
    }
    void TearDown() override { gguf_test_files::remove_dir(dir_); }

    // A GGUF file of seeded F32 tensors; names as given.
    std::string file(const std::vector<std::pair<std::string, int64_t>> & tensors, const std::string & name = "w") {
        gguf_test_files::GgufBuilder b;
        for (const auto & [n, count] : tensors) {
            gguf_test_files::TensorSpec s;
            s.name   = n;
            s.ne     = { count };
            // Seeded values can be computed again from the tensor's name and count with
            // seeded_values, so a test can check what was loaded without keeping the data it
            // wrote.
            s.seeded = true;
            b.add_tensor(s);
        }
        // The path depends on the name alone, so a second call with the same name in one test
        // rewrites the file. Files with different tensors that are needed together have to be
        // given different names.
        const std::string path = dir_ + "/" + name + ".gguf";
        // The non-fatal form is needed here: the ASSERT macros return without a value, which a
        // function returning a string cannot do.
        EXPECT_TRUE(b.write(path));
        return path;
    }

    // The smallest file a "dit" stage loads from in these tests: 8 and 4 floats, 32 and 16 bytes.
    // The byte counts in the loading tests rest on these two sizes.
    std::string dit_file() {
        return file({ { "model.diffusion_model.blocks.0.w", 8 }, { "model.diffusion_model.final.w", 4 } }, "dit");
    }

    // Builds the "load_stage" request text. The extra part is spliced in straight after the
    // version, so it has to be empty or begin with a comma.
    static std::string load(const std::string & id, const std::string & role, const std::string & path,
                            const std::string & family = "flux2-klein", const std::string & extra = "") {
        return R"({"stageId":")" + id + R"(","role":")" + role + R"(","modelPath":")" + path + R"(","version":")" +
               family + "\"" + extra + "}";
    }

    // Sends a verb that carries no binary payload and drops any frame emitted on the way. What
    // comes back is the closing reply.
    static dvproto::Frame call(Registry & r, const std::string & type, const std::string & json) {
        return r.handle(type, json, nullptr, 0, [](const dvproto::Frame &) {});
    }

    // Expected errors go through the worker's own frame builder, so a test compares the whole
    // reply and need not spell out the JSON around the message.
    static std::string error(const std::string & message) { return dvproto::error_frame(message).json; }

    std::string dir_;
};

// ---- stage weights ------------------------------------------------------------

TEST_F(StageTest, WeightsFillBuffersInNameOrderUpToTheLimit) {
    // With a limit of 100, two 32-byte tensors share a buffer, while a 64-byte one no longer fits
    // beside them. The records are added out of name order on purpose, so a placement that
    // followed insertion order would give other sizes.
    mtl0().cfg.max_size = 100;
    Mtl0Backend  be;
    Records      rec;
    // alignment 32: a, b and e take 32 bytes, c 64, d 160 (above the limit)
    dade_tensor * c = rec.add("c", 16);
    dade_tensor * a = rec.add("a", 8);
    dade_tensor * e = rec.add("e", 4);
    dade_tensor * d = rec.add("d", 40);
    dade_tensor * b = rec.add("b", 8);
    StageWeights w;
    std::string  error;
    ASSERT_TRUE(w.allocate(rec.map, be.b, error)) << error;
    ASSERT_EQ(w.buffers.size(), 4u);
    std::vector<size_t> sizes;
    for (dade_backend_buffer_t buf : w.buffers) {
        sizes.push_back(dade_backend_buffer_get_size(buf));
    }
    // Traced in name order: a and b make 64; c would bring that to 128, over 100, so it opens a
    // second buffer; d does not fit after c and gets 160 of its own; e cannot join d and takes the
    // last 32. The sum is 320.
    EXPECT_EQ(sizes, (std::vector<size_t>{ 64, 64, 160, 32 }));
    EXPECT_EQ(w.total, 320u);
    EXPECT_EQ(a->buffer, w.buffers[0]);
    EXPECT_EQ(b->buffer, w.buffers[0]);
    // Within a shared buffer the name order also decides the offsets, so a lies below b.
    EXPECT_LT((char *) a->data, (char *) b->data);
    EXPECT_EQ(c->buffer, w.buffers[1]);
    EXPECT_EQ(d->buffer, w.buffers[2]);  // alone: larger than the limit
    EXPECT_EQ(e->buffer, w.buffers[3]);
    EXPECT_EQ(mtl0().n_buffers, 4);
    // a second run places nothing more: every tensor has data now
    ASSERT_TRUE(w.allocate(rec.map, be.b, error));
    // Allocation can be repeated: the count stays at 4, so the second call neither adds buffers
    // nor replaces those the tensors already point into.
    EXPECT_EQ(w.buffers.size(), 4u);
}

TEST_F(StageTest, WeightsWithDataOrViewsTakeNoBuffer) {
    Mtl0Backend be;
    Records     rec;
    dade_tensor * t = rec.add("t", 16);
    // A view shares the memory of t and must not be given bytes of its own. Here it covers the
    // first 4 of the 16 floats.
    dade_tensor * v = dade_view_1d(rec.ctx, t, 4, 0);
    // Placed outside StageWeights, so this buffer belongs to the test, which frees it at the end.
    // The count is read after this step so that it is part of the starting figure.
    dade_backend_buffer_t placed = dade_backend_alloc_ctx_tensors(rec.ctx, be.b);
    ASSERT_NE(placed, nullptr);
    const int before = mtl0().n_buffers;
    // The null entry checks that a name mapped to no tensor is passed over and does not count as a
    // failure.
    ParamMap  map    = { { "t", t }, { "v", v }, { "null", nullptr } };
    StageWeights w;
    std::string  error;
    EXPECT_TRUE(w.allocate(map, be.b, error));
    EXPECT_TRUE(w.buffers.empty());
    EXPECT_EQ(w.total, 0u);
    EXPECT_EQ(mtl0().n_buffers, before);
    dade_backend_buffer_free(placed);
}

TEST_F(StageTest, WeightsBufferThatCannotBeHadNamesItsMegabytes) {
    mtl0().cfg.alloc_fails = true;
    Mtl0Backend be;
    Records     rec;
    rec.add("big", 1250000);  // 5,000,000 bytes
    StageWeights w;
    std::string  error;
    EXPECT_FALSE(w.allocate(rec.map, be.b, error));
    // The size is cut down to whole MiB, not rounded: 5,000,000 / 1,048,576 is about 4.77, which
    // is printed as 4.
    EXPECT_EQ(error, "could not allocate a 4 MB weights buffer on MTL0");
    // After a failure no half-made entry may stay in the list, since its size and lifetime would
    // otherwise be counted with the stage.
    EXPECT_TRUE(w.buffers.empty());
}

TEST_F(StageTest, WeightsRefuseAManagerOfAnotherKind) {
    // A complete manager that says yes wherever it can. Since none of its answers is a reason to
    // refuse, the refusal below has to come from its being another type.
    struct Plain : DeviceResidencyManager {
        bool segmented_compute_enabled() const override { return false; }
        bool prefetch_enabled() const override { return false; }
        void set_workspace_reclaimer(uint64_t, std::function<bool()>) override {}
        void remove_runtime_owner(uint64_t) override {}
        bool fits_compute_backend_capacity(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &) const override {
            return true;
        }
        bool assign_compute_backend(const std::vector<dade_tensor *> &, dade_backend *) override { return true; }
        bool prepare_params(const std::vector<dade_tensor *> &) override { return true; }
        void release_compute_backend_params(const std::vector<dade_tensor *> &) override {}
        void evict_compute_backend_params(const std::vector<dade_tensor *> &) override {}
        ComputeParamsInspection inspect_compute_backend_params(const std::vector<dade_tensor *> &) const override {
            return {};
        }
        void update_runtime_residency(uint64_t, dade_backend *, uint64_t) override {}
        bool ensure_compute_backend_capacity(const DeviceMemoryRequest &, const std::vector<dade_tensor *> &,
                                             const std::vector<std::vector<dade_tensor *>> &,
                                             const std::vector<dade_tensor *> &) override {
            return true;
        }
        int  prefetch_params(uint64_t, const std::vector<dade_tensor *> &) override { return 1; }
        bool activate_prefetched_params(uint64_t, const std::vector<dade_tensor *> &) override { return true; }
        void clear_prefetched_params(uint64_t) override {}
    };
    Mtl0Backend be;
    Records     rec;
    rec.add("w", 4);
    std::string error;
    EXPECT_FALSE(allocate_stage_weights(std::make_shared<Plain>(), rec.map, be.b, error));
    EXPECT_EQ(error, "the manager is not one make_stage_residency_manager made");
    // The refusal comes before any tensor is touched. That is what lets the same records be placed
    // by the right kind of manager just below.
    EXPECT_EQ(rec.map["w"]->data, nullptr);
    EXPECT_TRUE(allocate_stage_weights(make_stage_residency_manager(), rec.map, be.b, error));
    EXPECT_NE(rec.map["w"]->data, nullptr);
}

TEST_F(StageTest, WeightsAnswerEverythingIsResident) {
    Mtl0Backend  be;
    StageWeights w;
    EXPECT_FALSE(w.segmented_compute_enabled());
    EXPECT_FALSE(w.prefetch_enabled());
    // Stage weights stay on the device as a whole, so the questions about capacity, preparing and
    // prefetching have fixed answers and can be asked with empty arguments.
    EXPECT_TRUE(w.fits_compute_backend_capacity({}, {}));
    EXPECT_TRUE(w.assign_compute_backend({}, be.b));
    EXPECT_EQ(w.resolve_param_tensor(nullptr), nullptr);
    EXPECT_TRUE(w.prepare_params({}));
    EXPECT_FALSE(w.inspect_compute_backend_params({}).async_upload);
    EXPECT_TRUE(w.ensure_compute_backend_capacity({}, {}, {}, {}));
    // Answering 1 although nothing is fetched tells the caller that the step is done. The
    // activation that follows has to agree with it.
    EXPECT_EQ(w.prefetch_params(1, {}), 1);
    EXPECT_TRUE(w.activate_prefetched_params(1, {}));
    // one workspace per backend, shared by every stage's runners
    StageWeights other;
    auto         ws = w.shared_compute_workspace(be.b);
    ASSERT_NE(ws, nullptr);
    // Compares two separate StageWeights objects: the workspace hangs on the backend, not on the
    // manager that was asked. A workspace for each manager would hold compute memory once per
    // stage.
    EXPECT_EQ(other.shared_compute_workspace(be.b), ws);
}

TEST_F(StageTest, ReadingOnlyOnANewNonZeroRuntimeCount) {
    Mtl0Backend  be;
    StageWeights w;
    mtl0().cfg.memory_free = 5 * GiB;
    // The count of device queries so far. The test works with differences from it, because making
    // the backend may already have asked the device.
    const int q0           = mtl0().n_memory_queries;
    // The arguments are the owner, the backend and the bytes that owner holds there. The first
    // non-zero count for a pair triggers a device query, and its result becomes the mark, because
    // 0 meant no reading.
    w.update_runtime_residency(1, be.b, 100);
    EXPECT_EQ(mtl0().n_memory_queries, q0 + 1);
    EXPECT_EQ(g_live_free_low.load(), 5 * GiB);
    w.update_runtime_residency(1, be.b, 100);  // the same count
    w.update_runtime_residency(1, be.b, 0);    // nothing held
    // Two reports, no query: a repeated count brings no news, and at a count of 0 the runtime
    // holds nothing that a reading could show.
    EXPECT_EQ(mtl0().n_memory_queries, q0 + 1);
    mtl0().cfg.memory_free = 4 * GiB;
    w.update_runtime_residency(1, be.b, 300);
    EXPECT_EQ(mtl0().n_memory_queries, q0 + 2);
    EXPECT_EQ(g_live_free_low.load(), 4 * GiB);
    mtl0().cfg.memory_free = 6 * GiB;  // a higher reading never raises the mark
    w.update_runtime_residency(2, be.b, 50);
    EXPECT_EQ(g_live_free_low.load(), 4 * GiB);
    // The peak is the largest count a single owner reported, 300, and not the sum over owners. The
    // sum of what is held now is runtime_bytes: 300 for owner 1 and 50 for owner 2 make 350.
    EXPECT_EQ(w.runtime_peak, 300u);
    EXPECT_EQ(w.runtime_bytes(), 350u);
    // Counts are kept under the pair of owner and backend, and a new report replaces the old one:
    // 100, then 0, then 300 leaves 300.
    EXPECT_EQ(w.runtime.at({ 1, be.b }), 300u);
}

TEST_F(StageTest, EightThreadsLoweringTheMarkNeverRaiseIt) {
    // 160,000 lowerings in all, enough for the threads to overlap in the gap between reading the
    // mark and writing it, where a plain load and store would lose a lower value.
    constexpr int                   kThreads = 8, kRounds = 20000;
    std::atomic<bool>               raised{ false };
    std::vector<std::thread>        threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &raised] {
            // A fixed seed for each thread makes the readings repeatable, so the lowest one can be
            // worked out afterwards without sharing it between threads.
            std::mt19937_64 rng(t + 1);
            for (int i = 0; i < kRounds; ++i) {
                // Readings lie between 1000 and 1,000,999. Zero is kept out because a mark of 0
                // means unset and would be overwritten by the next reading.
                const uint64_t reading = 1000 + rng() % 1000000;
                // Other threads may lower the mark between this load and the next one, so after
                // may well be below before. The opposite direction is the one that breaks the
                // rule.
                const uint64_t before  = g_live_free_low.load();
                lower_live_free_low(reading);
                const uint64_t after = g_live_free_low.load();
                // the mark only falls, and after a lowering it is at most the reading
                if ((before != 0 && after > before) || after > reading || after == 0) {
                    raised = true;
                }
            }
        });
    }
    // The flag and the final mark are judged after every thread has ended, as a thread still
    // running could change both.
    for (auto & th : threads) {
        th.join();
    }
    EXPECT_FALSE(raised.load());
    // the lowest of all readings wins: recompute them
    uint64_t lowest = UINT64_MAX;
    // Replays each thread's generator with the same seed and the same number of draws, so both
    // loops have to stay alike. Changing the range in one place breaks the comparison below.
    for (int t = 0; t < kThreads; ++t) {
        std::mt19937_64 rng(t + 1);
        for (int i = 0; i < kRounds; ++i) {
            lowest = std::min<uint64_t>(lowest, 1000 + rng() % 1000000);
        }
    }
    EXPECT_EQ(g_live_free_low.load(), lowest);
}

// ---- lookup and cancel -------------------------------------------------------

TEST_F(StageTest, LookupTextsAndOneShotCancel) {
    Registry r;
    // rfind with position 0 tests for a prefix. The reply goes on with measured fields after the
    // type, so the tests compare its beginning and not the whole text.
    ASSERT_EQ(call(r, "load_stage", load("dit0", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    ASSERT_EQ(call(r, "load_stage", load("te0", "te", file({ { "text_encoders.llm.w", 4 } }, "te"))).json.rfind(
                  "{\"type\":\"stage_ready\"", 0),
              0u);
    Registry::Impl & impl = r.impl();
    dvproto::Frame   out;
    bool             failed = false;
    // Failure is reported three ways at once: a null result, the flag, and the error frame left in
    // out. Callers return that frame as their reply.
    EXPECT_EQ(impl.require_stage("nope", "dit", out, failed), nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(out.json, error("stage 'nope' is not loaded"));
    // This variant takes the request text and reads the stage id from it, then follows the same
    // rules as the lookup by id.
    EXPECT_EQ(impl.require(R"({"stageId":"te0"})", "dit", out, failed), nullptr);
    EXPECT_EQ(out.json, error("stage 'te0' has role te, not dit"));

    r.cancel();
    // neither an unknown id nor a wrong role nor "load_stage" consumes it
    EXPECT_EQ(impl.require_stage("nope", "dit", out, failed), nullptr);
    EXPECT_EQ(out.json, error("stage 'nope' is not loaded"));
    EXPECT_EQ(impl.require_stage("te0", "dit", out, failed), nullptr);
    EXPECT_EQ(out.json, error("stage 'te0' has role te, not dit"));
    // Loading works while a cancel is pending and leaves it pending, since the refusal further
    // down still happens. The same holds for the unload of this stage.
    EXPECT_EQ(call(r, "load_stage", load("dit1", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    EXPECT_EQ(call(r, "unload_stage", R"({"stageId":"dit1"})").json,
              R"({"type":"stage_unloaded","stageId":"dit1","dropped":1})");
    // the first lookup that would succeed is refused, the next one runs
    EXPECT_EQ(impl.require_stage("dit0", "dit", out, failed), nullptr);
    EXPECT_TRUE(failed);
    EXPECT_EQ(out.json, error("stage 'dit0': cancelled before the run started"));
    std::shared_ptr<Stage> s = impl.require_stage("dit0", "dit", out, failed);
    EXPECT_FALSE(failed);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, "dit0");
    // dispose leaves the flag as it is
    r.cancel();
    r.dispose();
    // The reference to the registry's inner state stays valid here, because dispose drops the
    // stages while the registry object itself lives on.
    EXPECT_TRUE(impl.cancelled.load());
}

TEST_F(StageTest, UnknownVerbAndThrowingAdapter) {
    Registry r;
    EXPECT_EQ(call(r, "load", "{}").json, error("unknown stage verb: load"));
    // The fake throws out of its build step, which comes after the stage has taken its backend
    // reference. That makes it a good place to check that unwinding gives everything back.
    fake_stages::caps().throw_in = "build";
    fake_stages::caps().reason   = "no room for the blocks";
    EXPECT_EQ(call(r, "load_stage", load("d", "dit", dit_file())).json,
              error("load_stage: C++ exception: no room for the blocks"));
    EXPECT_EQ(r.size(), 0u);
    // the stage had taken a backend reference and gave it back
    EXPECT_EQ(g_backend, nullptr);
    EXPECT_EQ(g_backend_refs, 0);
    EXPECT_EQ(mtl0().n_backends, 0);
    // The half-made adapter is destroyed too. As the last entry in the log, it shows that no
    // further adapter call follows the failure.
    EXPECT_EQ(fake_stages::calls().back(), "denoiser.destroyed");
}

// ---- loading, unloading -------------------------------------------------------

TEST_F(StageTest, LoadCallsTheAdapterInItsOrder) {
    Registry r;
    const std::string path = dit_file();
    // The options are passed in one request so that each one can be found again in the log below:
    // the owned part in the plan, the flash and conv2d switches, and the chunk bytes in the
    // budget.
    const std::string reply =
        call(r, "load_stage",
             load("d", "dit", path, "flux2-klein",
                  R"(,"owns":["embedders"],"flashAttn":true,"convDirect":true,"attentionChunkBytes":33554432)"))
            .json;
    ASSERT_EQ(reply.rfind("{\"type\":\"stage_ready\"", 0), 0u) << reply;
    // Metadata, plan and weight check come before build, so a file that does not suit the family
    // is refused before any tensors are made. The parameter list is asked for last, when build and
    // the switches are done.
    EXPECT_EQ(fake_stages::calls(),
              (std::vector<std::string>{ "denoiser.made flux2-klein", "denoiser.read_file_metadata",
                                         "denoiser.plan embedders", "denoiser.check_weights model.diffusion_model",
                                         "denoiser.build prefix=model.diffusion_model weights", "denoiser.flash on",
                                         "denoiser.budget 33554432 0", "denoiser.conv2d on",
                                         "denoiser.get_param_tensors" }));
    // Looks the stage up by id in the registry's map. This shared pointer keeps the stage alive,
    // and so holds the backend reference, until the test ends.
    std::shared_ptr<Stage> s = r.impl().stages.at("d");
    EXPECT_EQ(s->patch_size, 2);
    EXPECT_EQ(s->hidden_size, 64);
    EXPECT_EQ(s->weights_bytes, 64u);  // 32 + 16, each rounded up to 32
    // Planned bytes are the plain tensor sizes, (8 + 4) * 4 = 48, without alignment. The allocated
    // figure above is therefore allowed to be larger.
    EXPECT_EQ(s->planned_bytes, 48u);
    EXPECT_EQ(s->weights.use_count(), 2);  // the stage and its adapter
    // the file's values are in the weights
    const std::vector<float> want = gguf_test_files::seeded_values("model.diffusion_model.blocks.0.w", 8);
    // Reads the floats back through the live parameter tensors, which proves that the data went
    // into the device buffers and not just that buffers of the right size were made.
    EXPECT_EQ(fake_stages::read_floats(fake_stages::live_params().at("model.diffusion_model.blocks.0.w")), want);
}

TEST_F(StageTest, UnloadDestroysStagesBuffersAndTheBackendWithTheLast) {
    Registry          r;
    const std::string path = dit_file();
    // Buffers are counted from here, so the expected growth of 2 is one weights buffer for each of
    // the two stages.
    const int         b0   = mtl0().n_buffers;
    ASSERT_EQ(call(r, "load_stage", load("a", "dit", path)).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    ASSERT_EQ(call(r, "load_stage", load("b", "dit", path)).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    EXPECT_EQ(g_backend_refs, 2);
    EXPECT_EQ(mtl0().n_backends, 1);  // one backend for both
    EXPECT_EQ(mtl0().n_buffers, b0 + 2);
    // Any non-zero value would do. It stands in for an earlier reading, so that the reset by
    // dispose can be seen.
    g_live_free_low.store(123);
    r.dispose();
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(mtl0().n_buffers, b0);
    EXPECT_EQ(g_backend, nullptr);
    EXPECT_EQ(g_backend_refs, 0);
    EXPECT_EQ(mtl0().n_backends, 0);
    EXPECT_EQ(g_live_free_low.load(), 0u);
    int destroyed = 0;
    for (const std::string & c : fake_stages::calls()) {
        // A comparison adds 0 or 1, so this counts the matching log entries. Both adapters have to
        // be gone, one for each load.
        destroyed += c == "denoiser.destroyed";
    }
    EXPECT_EQ(destroyed, 2);
}

TEST_F(StageTest, AStageHeldByACallOutlivesItsUnload) {
    Registry r;
    ASSERT_EQ(call(r, "load_stage", load("a", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    dvproto::Frame         out;
    bool                   failed = false;
    // The lookup returns a shared pointer, as it does for a running call. Unloading removes the
    // registry's own share and leaves this one.
    std::shared_ptr<Stage> held   = r.impl().require_stage("a", "dit", out, failed);
    ASSERT_NE(held, nullptr);
    // dropping one stage leaves the process-wide mark, dropping all clears it
    g_live_free_low.store(123);
    EXPECT_EQ(call(r, "unload_stage", R"({"stageId":"nope"})").json, error("unload_stage: stage 'nope' is not loaded"));
    EXPECT_EQ(g_live_free_low.load(), 123u);
    // A request without a stageId drops every stage. The reply then names no stage and gives the
    // count alone.
    EXPECT_EQ(call(r, "unload_stage", "{}").json, R"({"type":"stage_unloaded","dropped":1})");
    EXPECT_EQ(g_live_free_low.load(), 0u);
    // The backend reference belongs to the stage object and not to its entry in the registry. If
    // unloading released it, a call still running would lose its backend.
    EXPECT_EQ(g_backend_refs, 1);
    EXPECT_NE(held->denoiser, nullptr);
    // The last share goes here, and with it the stage, its backend reference and, since that was
    // the only one, the backend itself.
    held.reset();
    EXPECT_EQ(g_backend_refs, 0);
    EXPECT_EQ(mtl0().n_backends, 0);
}

// The hop slot as a chain step leaves it: one F32 tensor in a buffer of its own.
void fill_hop_slot(DeviceHopSlot & slot, dade_backend_t backend) {
    // Metadata for exactly one tensor, with no data in the context. The data goes into the backend
    // buffer made below, which the slot then owns and frees.
    dade_init_params p = { dade_tensor_overhead(), nullptr, true };
    slot.ctx           = dade_init(p);
    slot.tensor        = dade_new_tensor_1d(slot.ctx, DADE_TYPE_F32, 16);
    dade_set_name(slot.tensor, "device_hop");
    slot.buffer  = dade_backend_alloc_ctx_tensors(slot.ctx, backend);
    slot.backend = backend;
}

TEST_F(StageTest, UnloadStageEmptiesTheHopSlotEvenForAnUnknownId) {
    // Declared before the registry so that it outlives the hop slot, whose buffer was made on this
    // backend.
    Mtl0Backend be;
    Registry    r;
    const int   before = mtl0().n_buffers;
    fill_hop_slot(r.impl().hop_slot, be.b);
    ASSERT_EQ(mtl0().n_buffers, before + 1);
    // The verb fails, yet the slot is emptied: the clearing does not depend on the stage being
    // found. A hop left over from an ended chain would otherwise hold device memory until
    // something else replaced it.
    EXPECT_EQ(call(r, "unload_stage", R"({"stageId":"nope"})").json, error("unload_stage: stage 'nope' is not loaded"));
    EXPECT_TRUE(r.impl().hop_slot.empty());
    EXPECT_EQ(r.impl().hop_slot.ctx, nullptr);
    EXPECT_EQ(mtl0().n_buffers, before);
    fill_hop_slot(r.impl().hop_slot, be.b);
    // dispose is the second road that has to empty the slot, so the slot is filled again before
    // it.
    r.dispose();
    EXPECT_TRUE(r.impl().hop_slot.empty());
    EXPECT_EQ(mtl0().n_buffers, before);
}

TEST_F(StageTest, HandsHopOnDeviceOverFakes) {
    Registry          r;
    const std::string path = dit_file();
    // The fakes can say whether their adapter is able to leave a hop on the device. It is on for
    // these loads, so the refusals below come from the other conditions.
    fake_stages::caps().hands_hop = true;
    ASSERT_EQ(call(r, "load_stage", load("first", "dit", path, "idol")).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    ASSERT_EQ(call(r, "load_stage", load("last", "dit", path, "idol", R"(,"owns":["final_layer"])"))
                  .json.rfind("{\"type\":\"stage_ready\"", 0),
              0u);
    ASSERT_EQ(call(r, "load_stage", load("other", "dit", path, "minimax-h3")).json.rfind("{\"type\":\"stage_ready\"", 0),
              0u);
    ASSERT_EQ(call(r, "load_stage", load("te", "tr", file({ { "model.diffusion_model.t", 4 } }, "tr"), "idol"))
                  .json.rfind("{\"type\":\"stage_ready\"", 0),
              0u);
    const Registry::Impl & impl = r.impl();
    // The one pair that meets every condition: both stages are loaded denoisers of the same
    // family, and the first one owns no final layer, so it ends in a hop.
    EXPECT_TRUE(impl.hands_hop_on_device("first", "last"));
    EXPECT_FALSE(impl.hands_hop_on_device("last", "first")) << "the final layer makes the velocity";
    EXPECT_FALSE(impl.hands_hop_on_device("first", "other")) << "another family";
    EXPECT_FALSE(impl.hands_hop_on_device("first", "te")) << "no denoiser";
    EXPECT_FALSE(impl.hands_hop_on_device("first", "missing"));
    // The new stage has the same family and file as "first" and no final layer either, so the
    // refusal below rests on the sender's own answer alone.
    fake_stages::caps().hands_hop = false;
    ASSERT_EQ(call(r, "load_stage", load("plain", "dit", path, "idol")).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    EXPECT_FALSE(impl.hands_hop_on_device("plain", "last"));
}

// ---- accounting with scripted readings ----------------------------------------

TEST_F(StageTest, ScratchIsTheFallBeyondTheComputeGrowth) {
    struct Case {
        const char * name;
        uint64_t     growth;
        uint64_t     want_scratch;
    };
    const Case cases[] = {
        { "grew 512 MiB", 512 * MiB, 512 * MiB },
        { "grew 1.5 GiB", 1536 * MiB, 0 },
    };
    for (const Case & c : cases) {
        Registry r;
        ASSERT_EQ(call(r, "load_stage", load("a", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
        std::shared_ptr<Stage> s    = r.impl().stages.at("a");
        Registry::Impl &       impl = r.impl();
        mtl0().cfg.memory_free      = 10 * GiB;
        // Takes the reading before the call, together with the runtime bytes held so far.
        // finish_call subtracts both from what it finds afterwards.
        const ScratchBaseline b     = impl.begin_call(*s);
        EXPECT_EQ(b.free_bytes, 10 * GiB) << c.name;
        // Reports the growth while the device still shows 10 GiB, so this reading does not lower
        // anything below the 9 GiB that the end of the call will see.
        s->weights->update_runtime_residency(1, g_backend, c.growth);
        mtl0().cfg.memory_free = 9 * GiB;
        impl.finish_call(s, b);
        EXPECT_EQ(s->scratch_bytes, c.want_scratch) << c.name;
        EXPECT_TRUE(s->scratch_measured) << c.name;
        EXPECT_EQ(s->free_low, 9 * GiB) << c.name;
        const std::string json = stage_json(*s);
        // The text carries MiB with two decimals. A measured zero still names the free-memory
        // difference as its source, which keeps it apart from a stage that was not measured.
        const std::string want = c.want_scratch ? R"("scratchMb":512.00,"scratchSource":"device-free-delta")"
                                                : R"("scratchMb":0.00,"scratchSource":"device-free-delta")";
        EXPECT_NE(json.find(want), std::string::npos) << c.name << ": " << json;
        // The stage that finished last is remembered through a weak pointer, so this record does
        // not keep an unloaded stage alive.
        EXPECT_EQ(impl.attribution.lock(), s);
        EXPECT_EQ(impl.last_free, 9 * GiB);
    }
}

TEST_F(StageTest, AFallAfterACallIsChargedToTheStageThatRanLast) {
    // Runs the same sequence twice. The difference is whether stage a is still loaded when the
    // later fall in free memory is noticed.
    for (bool unload_between : { false, true }) {
        Registry r;
        ASSERT_EQ(call(r, "load_stage", load("a", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
        ASSERT_EQ(call(r, "load_stage", load("b", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
        Registry::Impl &       impl = r.impl();
        std::shared_ptr<Stage> a    = impl.stages.at("a");
        std::shared_ptr<Stage> b    = impl.stages.at("b");
        mtl0().cfg.memory_free      = 8 * GiB;
        ScratchBaseline base        = impl.begin_call(*a);
        impl.finish_call(a, base);  // A ends at 8 GiB
        EXPECT_EQ(a->scratch_bytes, 0u);
        if (unload_between) {
            mtl0().cfg.memory_free = 8 * GiB;  // unloading settles first: nothing fell yet
            EXPECT_EQ(call(r, "unload_stage", R"({"stageId":"a"})").json,
                      R"({"type":"stage_unloaded","stageId":"a","dropped":1})");
            // The local pointer a still holds the stage, so the weak pointer has not expired. It
            // reads null because unloading cleared it, and that is what keeps the later fall from
            // being charged to a.
            EXPECT_EQ(impl.attribution.lock(), nullptr);
        }
        // Half a GiB below where a ended: 8 GiB - 7.5 GiB = 512 MiB, freed or taken by no call in
        // between.
        mtl0().cfg.memory_free = 7 * GiB + 512 * MiB;
        // Starting b settles the open difference first, before it takes its own baseline. Without
        // that order the 512 MiB would vanish from the accounts or land on b.
        impl.begin_call(*b);
        EXPECT_EQ(a->scratch_bytes, unload_between ? 0u : 512 * MiB) << unload_between;
        EXPECT_EQ(b->scratch_bytes, 0u);
    }
}

TEST_F(StageTest, AFailedCallLeavesTheAccountingAsItWas) {
    Registry r;
    ASSERT_EQ(call(r, "load_stage", load("a", "dit", dit_file())).json.rfind("{\"type\":\"stage_ready\"", 0), 0u);
    Registry::Impl &       impl = r.impl();
    std::shared_ptr<Stage> a    = impl.stages.at("a");
    mtl0().cfg.memory_free      = 8 * GiB;
    // The baseline is dropped, as a failing model step would do. What begin_call changes by itself
    // is the last free reading, checked at the end.
    impl.begin_call(*a);
    // the model step failed: no finish steps
    EXPECT_EQ(a->free_low, 0u);
    EXPECT_FALSE(a->scratch_measured);
    EXPECT_EQ(impl.attribution.lock(), nullptr);
    EXPECT_EQ(impl.last_free, 8 * GiB);
}

// ---- run_stage: the constants cache, the payload, the device hop -------------

namespace {

// run_stage's inputs: each tensor's floats after the last, with its
// descriptor; a step's keys around them.
struct StepInputs {
    std::string        descriptors;
    std::vector<float> values;

    StepInputs & add(const std::string & name, const std::vector<float> & v) {
        // The offset is the number of floats so far times 4, so it has to be worked out before the
        // values are appended. With a hop of 40 floats first, the next tensor starts at byte 160.
        descriptors += std::string(descriptors.empty() ? "" : ",") + R"({"name":")" + name + R"(","shape":[)" +
                       std::to_string(v.size()) + R"(],"byteOffset":)" + std::to_string(values.size() * 4) + "}";
        values.insert(values.end(), v.begin(), v.end());
        return *this;
    }
    // The keys text goes in between fixed fields, so it has to be empty or begin with a comma. The
    // stage id is fixed as "s"; tests with other ids build their own request.
    std::string json(const std::string & keys) const {
        return R"({"stageId":"s","latentW":2,"latentH":2,"nTxt":3)" + keys + R"(,"inputs":[)" + descriptors + "]}";
    }
};

// 2x2 latent, flux2-klein's 16 extra rows, hidden size 2.
constexpr size_t kHopFloats = (4 + 16) * 2;

// Rising values make every position different, so data that is read at a wrong offset or in a
// wrong order shows up in a comparison.
std::vector<float> ramp(size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = start + (float) i;
    }
    return v;
}

// Lists the cached keys from the one to be evicted next to the one used last, in the order in
// which the stage keeps them.
std::vector<std::string> kv_keys(const Stage & s) {
    std::vector<std::string> keys;
    for (const KvConstants & e : s.kv_constants) {
        keys.push_back(e.key);
    }
    return keys;
}

}  // namespace

class RunStageTest : public StageTest {
  protected:
    void load_stage(Registry & r, const std::string & id, const std::string & owns) {
        // Has to be set before the load. With 2 here a hop has the 40 floats that kHopFloats
        // counts; with another width the tests' hop inputs would no longer match.
        fake_stages::caps().hidden_size = 2;
        // The owns argument is spliced between brackets, so it has to bring its own quotes. A
        // failing ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(call(r, "load_stage", load(id, "dit", dit_file(), "flux2-klein", R"(,"owns":[)" + owns + "]"))
                      .json.rfind("{\"type\":\"stage_ready\"", 0),
                  0u);
    }
    // Passes the floats as the raw payload, 4 bytes each. The registry gets a bare pointer, which
    // is valid because the inputs outlive the call.
    static dvproto::Frame run(Registry & r, const StepInputs & in, const std::string & keys) {
        const std::string json = in.json(keys);
        return r.handle("run_stage", json, (const uint8_t *) in.values.data(), in.values.size() * 4,
                        [](const dvproto::Frame &) {});
    }
    // What the fake denoiser's last model call received.
    static std::string inputs_record() {
        // The last match wins, so after several steps this is the newest one. It stays empty if no
        // model call was logged, which makes a comparison fail clearly.
        std::string last;
        for (const std::string & c : fake_stages::calls()) {
            if (c.rfind("denoiser.inputs", 0) == 0) {
                last = c;
            }
        }
        return last;
    }
    static std::vector<float> w() {
        return fake_stages::read_floats(fake_stages::live_params().at("model.diffusion_model.blocks.0.w"));
    }
    static std::vector<float> floats(const std::vector<uint8_t> & payload) {
        std::vector<float> v(payload.size() / 4);
        memcpy(v.data(), payload.data(), v.size() * 4);
        return v;
    }
};

TEST_F(RunStageTest, TheLeastRecentlyUsedOfFiveKeysIsEvicted) {
    Registry r;
    fake_stages::caps().layer_kv = true;
    // Layers 3 and 4 each need a k and a v, which gives the four names sent below. The end is
    // exclusive.
    fake_stages::caps().kv_first = 3;
    fake_stages::caps().kv_end   = 5;  // two layers: four constants
    load_stage(r, "s", R"("double")");
    Stage &    s = *r.impl().stages.at("s");
    StepInputs with;
    with.add("hop", ramp(kHopFloats));
    for (const char * name : { "kv.3.k", "kv.3.v", "kv.4.k", "kv.4.v" }) {
        with.add(name, ramp(2));
    }
    StepInputs bare;
    bare.add("hop", ramp(kHopFloats));
    // The cache holds four keys. The fifth, k4, pushes out k0, the one unused for longest.
    for (const char * key : { "k0", "k1", "k2", "k3", "k4" }) {
        ASSERT_EQ(run(r, with, std::string(R"(,"kvKey":")") + key + "\"").json.rfind(R"({"type":"stage_result")", 0), 0u)
            << key;
    }
    EXPECT_EQ(kv_keys(s), (std::vector<std::string>{ "k1", "k2", "k3", "k4" }));
    EXPECT_EQ(run(r, bare, R"(,"kvKey":"k0")").json,
              error("run_stage: kv constants for 'k0' are not resident on stage 's'; send them with the step"));
    // a refused step that sent constants under a new key evicts nothing
    EXPECT_EQ(run(r, with, R"(,"kvKey":"k5","audioShift":0.5)").json,
              error("run_stage: the 'flux2-klein' family reads no flow shifts, and this step carries some"));
    EXPECT_EQ(kv_keys(s), (std::vector<std::string>{ "k1", "k2", "k3", "k4" }));
    // Each use moves its key to the back and leaves the others in order: from k1 k2 k3 k4, using
    // k1 gives k2 k3 k4 k1, then using k3 gives k2 k4 k1 k3. A cache that kept insertion order
    // would fail at the first step.
    const std::vector<std::vector<std::string>> after = {
        { "k2", "k3", "k4", "k1" }, { "k2", "k4", "k1", "k3" }, { "k2", "k1", "k3", "k4" }, { "k1", "k3", "k4", "k2" } };
    const char * named[] = { "k1", "k3", "k4", "k2" };
    for (int i = 0; i < 4; ++i) {
        // Clears the log so that the record read below belongs to this step and not to one of the
        // earlier ones.
        fake_stages::calls().clear();
        ASSERT_EQ(run(r, bare, std::string(R"(,"kvKey":")") + named[i] + "\"").json.rfind(R"({"type":"stage_result")", 0),
                  0u)
            << named[i];
        EXPECT_EQ(kv_keys(s), after[(size_t) i]) << named[i];
        // the cached lists reached the adapter, and were let go after it
        EXPECT_EQ(inputs_record(),
                  "denoiser.inputs x=0 hop=40 device=0 k=2 v=2 contexts=0 slots=0 skip=0");
        // A count of 1 means the cache is the sole owner again. A copy kept after the step would
        // hold the constants in memory after their eviction.
        EXPECT_EQ(s.kv_constants.back().k.use_count(), 1) << named[i];
    }
}

TEST_F(RunStageTest, AContextStoredAloneCannotServeAStepWithSound) {
    Registry r;
    fake_stages::caps().context_constants = true;
    fake_stages::caps().clips             = true;
    load_stage(r, "s", R"("double")");
    StepInputs first;
    // The step brings one context and a key, so the entry stored under "c" holds exactly one.
    first.add("hop", ramp(kHopFloats)).add("context", ramp(6));
    ASSERT_EQ(run(r, first, R"(,"kvKey":"c")").json.rfind(R"({"type":"stage_result")", 0), 0u);
    StepInputs later;
    later.add("hop", ramp(kHopFloats));
    // nSound makes the step read a second context, for the sound. The stored entry lacks it, so
    // the step is refused before the model could run without its sound text.
    EXPECT_EQ(run(r, later, R"(,"kvKey":"c","nSound":5)").json,
              error("run_stage: the constants under 'c' hold 1 context(s) and this step reads 2"));
    fake_stages::calls().clear();
    // The refusal left the entry as it was: the same key still serves a step without sound, and
    // the record shows one context from the cache.
    ASSERT_EQ(run(r, later, R"(,"kvKey":"c")").json.rfind(R"({"type":"stage_result")", 0), 0u);
    EXPECT_EQ(inputs_record(), "denoiser.inputs x=0 hop=40 device=0 k=0 v=0 contexts=1 slots=0 skip=0");
    StepInputs both;
    both.add("hop", ramp(kHopFloats)).add("context", ramp(6)).add("audioContext", ramp(2));
    // Sending constants again under a known key replaces the entry, which now holds two contexts.
    ASSERT_EQ(run(r, both, R"(,"kvKey":"c","nSound":5)").json.rfind(R"({"type":"stage_result")", 0), 0u);
    // The counts have to be equal, so an entry with too many contexts is refused just like one
    // with too few.
    EXPECT_EQ(run(r, later, R"(,"kvKey":"c")").json,
              error("run_stage: the constants under 'c' hold 2 context(s) and this step reads 1"));
}

TEST_F(RunStageTest, ThePayloadIsReleasedBeforeTheModelRuns) {
    Registry r;
    load_stage(r, "s", R"("double")");
    bool released            = false;
    // The fake adds this text to its record at the moment the model is called. That is how the
    // test sees whether the payload was already released by then.
    fake_stages::inputs_note() = [&released] { return std::string("released=") + (released ? "1" : "0"); };
    StepInputs in;
    in.add("hop", ramp(kHopFloats));
    {
        // While this object lives, its callback is what the registry reaches when it is done with
        // the payload bytes. The inputs have to be copied out first, as the memory may be reused
        // from then on.
        dvproto::ScopedPayloadRelease scope([&released] { released = true; });
        fake_stages::calls().clear();
        ASSERT_EQ(run(r, in, "").json.rfind(R"({"type":"stage_result")", 0), 0u);
        EXPECT_EQ(inputs_record(),
                  "denoiser.inputs x=0 hop=40 device=0 k=0 v=0 contexts=0 slots=0 skip=0 released=1");
    }
    // a refusal while the inputs are read leaves the payload to the loop
    released = false;
    {
        dvproto::ScopedPayloadRelease scope([&released] { released = true; });
        StepInputs bad;
        bad.add("y", ramp(2));
        // The input name is unknown, so the step ends while its descriptors are being read, before
        // the point at which the payload is let go.
        EXPECT_EQ(run(r, bad, "").json, error("run_stage: unknown input 'y'"));
        EXPECT_FALSE(released);
    }
    // Leaving the scope runs the callback if no one did before, so a refused step does not keep
    // its payload either.
    EXPECT_TRUE(released);
    // The note captures a local variable by reference and the hook is shared by the whole process,
    // so it must not outlast this test.
    fake_stages::inputs_note() = nullptr;
}

TEST_F(RunStageTest, AFailedGraphLeavesFreeLowAndTheAttribution) {
    Registry r;
    load_stage(r, "a", R"("double")");
    // b's adapter is made with a model that fails
    fake_stages::caps().refuse = "compute";
    fake_stages::caps().reason = "no memory for the graph";
    load_stage(r, "b", R"("double")");
    Registry::Impl &       impl = r.impl();
    std::shared_ptr<Stage> a    = impl.stages.at("a");
    std::shared_ptr<Stage> b    = impl.stages.at("b");
    StepInputs             in;
    in.add("hop", ramp(kHopFloats));
    // Builds the request by hand because StepInputs writes the fixed id "s", while two stages are
    // compared here.
    auto step_of = [&](const std::string & id) {
        const std::string json =
            R"({"stageId":")" + id + R"(","latentW":2,"latentH":2,"nTxt":3,"inputs":[)" + in.descriptors + "]}";
        return r.handle("run_stage", json, (const uint8_t *) in.values.data(), in.values.size() * 4,
                        [](const dvproto::Frame &) {});
    };
    // Stage a runs first and succeeds, which gives the accounting a state that the failure of b
    // could spoil.
    mtl0().cfg.memory_free = 6 * GiB;
    ASSERT_EQ(step_of("a").json.rfind(R"({"type":"stage_result")", 0), 0u);
    EXPECT_EQ(a->free_low, 6 * GiB);
    EXPECT_EQ(impl.attribution.lock(), a);
    // less free than ever, but nothing is finished for a failed call
    mtl0().cfg.memory_free = 5 * GiB;
    const dvproto::Frame failed = step_of("b");
    // no log callback in this process: the text without the logged line
    EXPECT_EQ(failed.json, error("run_stage: the stage graph failed"));
    // Had the failed call been finished, b would show 5 GiB here and would also have taken over
    // the attribution from a.
    EXPECT_EQ(b->free_low, 0u);
    EXPECT_FALSE(b->scratch_measured);
    EXPECT_EQ(impl.attribution.lock(), a);
    EXPECT_EQ(a->free_low, 6 * GiB);
    // the stage stays loaded
    EXPECT_EQ(impl.stages.count("b"), 1u);
}

TEST_F(RunStageTest, HoldReusesTheSlotOfTheSameSizeAndBackend) {
    Mtl0Backend   be;
    Mtl0Backend   other;
    DeviceHopSlot slot;
    const int     before = mtl0().n_buffers;
    // 160 bytes are 40 floats, the size of one hop in these tests.
    dade_tensor * t      = slot.hold(be.b, 160);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(dade_nbytes(t), 160u);
    EXPECT_EQ(t->type, DADE_TYPE_F32);
    EXPECT_STREQ(dade_get_name(t), "device_hop");
    EXPECT_EQ(mtl0().n_buffers, before + 1);
    const std::vector<float> mark = ramp(40, 7.0f);
    dade_backend_tensor_set(t, mark.data(), 0, 160);
    // the same size and backend: the same tensor, holding what was written
    const dade_backend_buffer_t buffer = slot.buffer;
    // The pointer and the contents both stay, so a chain that repeats the same step size does not
    // allocate anew for every hop.
    EXPECT_EQ(slot.hold(be.b, 160), t);
    EXPECT_EQ(slot.buffer, buffer);
    EXPECT_EQ(fake_stages::read_floats(t), mark);
    EXPECT_EQ(mtl0().n_buffers, before + 1);
    // a new size, or another backend: a new tensor in place of the old
    dade_tensor * bigger = slot.hold(be.b, 320);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(dade_nbytes(bigger), 320u);
    EXPECT_EQ(mtl0().n_buffers, before + 1);
    // The size is the same as before and the backend differs. A buffer belongs to the backend it
    // was made on, so it cannot be reused for another one.
    ASSERT_NE(slot.hold(other.b, 320), nullptr);
    EXPECT_EQ(slot.backend, other.b);
    EXPECT_EQ(mtl0().n_buffers, before + 1);
    // none, and an empty slot, for sizes no hop has
    for (uint64_t bytes : { uint64_t(0), uint64_t(6), uint64_t(322) }) {
        // Fills the slot before each bad size, so the checks show that a refused request also lets
        // go of what was held.
        ASSERT_NE(slot.hold(be.b, 160), nullptr);
        EXPECT_EQ(slot.hold(be.b, bytes), nullptr) << bytes;
        EXPECT_TRUE(slot.empty()) << bytes;
        EXPECT_EQ(slot.ctx, nullptr) << bytes;
        EXPECT_EQ(mtl0().n_buffers, before) << bytes;
    }
    EXPECT_EQ(slot.hold(nullptr, 160), nullptr);
    // a buffer the device cannot give: none, the slot left empty
    mtl0().cfg.alloc_fails = true;
    EXPECT_EQ(slot.hold(be.b, 160), nullptr);
    EXPECT_TRUE(slot.empty());
    EXPECT_EQ(slot.ctx, nullptr);
    EXPECT_EQ(mtl0().n_buffers, before);
    mtl0().cfg.alloc_fails = false;
    slot.release();
}

TEST_F(RunStageTest, AChainStepLeavesItsHopOnTheDeviceForTheNext) {
    Registry r;
    fake_stages::caps().hands_hop      = true;
    fake_stages::caps().attention_path = "flash";
    load_stage(r, "first", R"("embedders")");
    load_stage(r, "middle", R"("double")");
    load_stage(r, "last", R"("final_layer")");
    Registry::Impl & impl = r.impl();
    ASSERT_TRUE(impl.hands_hop_on_device("middle", "last"));
    // The three stages were loaded from the same file contents, so one copy of the 8 weights
    // serves to work out what each step should give.
    const std::vector<float> wv = w();
    // one request text for every step, as "run_stages" hands it on
    const std::string  json = R"({"type":"run_stages","latentW":2,"latentH":2,"nTxt":3,"timestep":0.5})";
    StepInputs         x;
    x.add("x", ramp(kHopFloats)).add("context", ramp(6));
    std::vector<std::string> descriptors;
    // Splits the joined descriptors back into single objects, since a chain link takes its inputs
    // as a list of such texts.
    for (const std::string & obj : dvproto::json_object_array("{\"i\":[" + x.descriptors + "]}", "i")) {
        descriptors.push_back(obj);
    }
    // The same payload goes along with every step. The descriptors decide what is read from it,
    // and the later steps have none.
    const auto * payload = (const uint8_t *) x.values.data();
    const size_t size    = x.values.size() * 4;
    int          emitted = 0;
    const dvproto::Emit emit = [&emitted](const dvproto::Frame &) { ++emitted; };

    // One link serves the whole chain: each step reads what the one before left in it, so the
    // fields that do not carry over are set again between the calls.
    StageChainLink link;
    link.stage_id       = "first";
    link.inputs         = descriptors;
    link.hand_on_device = false;  // the first hop goes to the host
    // In a chain a successful step returns an empty frame and leaves its result in the link. Text
    // in the frame would be an error.
    ASSERT_EQ(impl.run_stage(json, payload, size, emit, &link).json, "");
    std::vector<float> want(kHopFloats);
    for (size_t i = 0; i < want.size(); ++i) {
        // The fake's first stage gives x times the weight plus 0.5, and each later stage adds the
        // weight once. With 8 weights, i = 9 gives 9 * wv[1] + 0.5 here, then plus wv[1] in each
        // of the next two steps.
        want[i] = (float) i * wv[i % wv.size()] + 0.5f;
    }
    // The check for null lets a missing output fail as an unequal vector, without reading through
    // a null pointer.
    EXPECT_EQ(link.output.data() ? std::vector<float>(link.output.data(), link.output.data() + link.output.numel())
                                 : std::vector<float>{},
              want);
    EXPECT_FALSE(link.left_on_device);
    EXPECT_EQ(link.output_name, "hop");
    // The elapsed time differs from run to run, so the report is checked in pieces around it. The
    // 21 characters compared last are the length of the attention field with the closing brace.
    EXPECT_EQ(link.report.rfind(R"({"stageId":"first","name":"hop","evalMs":)", 0), 0u) << link.report;
    EXPECT_NE(link.report.find(R"(,"outBytes":160,"peakVramSource")"), std::string::npos) << link.report;
    EXPECT_EQ(link.report.substr(link.report.size() - 21), R"(,"attention":"flash"})") << link.report;

    // the middle step takes the host hop over and leaves its own on the device
    link.stage_id       = "middle";
    link.inputs         = {};
    // The host output of the first step becomes the input of the second by a move, so the hop is
    // not copied.
    link.carried_hop    = std::move(link.output);
    link.continues      = true;
    link.prev_on_device = false;
    link.hand_on_device = impl.hands_hop_on_device("middle", "last");
    ASSERT_EQ(impl.run_stage(json, payload, size, emit, &link).json, "");
    EXPECT_TRUE(link.left_on_device);
    // The hop is in one place: on the device and not also on the host. The saved copy is the
    // purpose of the slot.
    EXPECT_TRUE(link.output.empty());
    ASSERT_FALSE(impl.hop_slot.empty());
    EXPECT_NE(link.report.find(R"(,"outBytes":160,"hopOnDevice":true,"peakVramSource")"), std::string::npos)
        << link.report;
    for (size_t i = 0; i < want.size(); ++i) {
        want[i] += wv[i % wv.size()];
    }
    EXPECT_EQ(fake_stages::read_floats(impl.hop_slot.tensor), want);

    // the last step reads the hop from the slot
    fake_stages::calls().clear();
    link.stage_id       = "last";
    // Taken over before the call, because run_stage writes left_on_device anew for the step it is
    // about to run.
    link.prev_on_device = link.left_on_device;
    link.hand_on_device = false;
    ASSERT_EQ(impl.run_stage(json, payload, size, emit, &link).json, "");
    // hop=0 with device=1: no host floats were handed over, and the model got the tensor in the
    // slot instead.
    EXPECT_EQ(inputs_record(), "denoiser.inputs x=0 hop=0 device=1 k=0 v=0 contexts=0 slots=0 skip=0");
    // This stage owns the final layer, so what it makes is the velocity and not another hop.
    EXPECT_EQ(link.output_name, "velocity");
    EXPECT_FALSE(link.left_on_device);
    for (size_t i = 0; i < want.size(); ++i) {
        want[i] += wv[i % wv.size()];
    }
    EXPECT_EQ(std::vector<float>(link.output.data(), link.output.data() + link.output.numel()), want);
    EXPECT_EQ(link.report.find("hopOnDevice"), std::string::npos) << link.report;
    EXPECT_EQ(emitted, 3);
}

TEST_F(RunStageTest, AHopTheSlotCannotHoldStaysOnTheHost) {
    Registry r;
    // hidden size 0: every hop is 0 bytes, and the hold gives none
    fake_stages::caps().hands_hop   = true;
    // Set here because the load_stage helper of the fixture would put the hidden size back to 2.
    fake_stages::caps().hidden_size = 0;
    ASSERT_EQ(call(r, "load_stage", load("zero", "dit", dit_file(), "flux2-klein", R"(,"owns":["embedders"])"))
                  .json.rfind("{\"type\":\"stage_ready\"", 0),
              0u);
    StepInputs x;
    x.add("x", ramp(4)).add("context", ramp(6));
    StageChainLink link;
    link.stage_id = "zero";
    for (const std::string & obj : dvproto::json_object_array("{\"i\":[" + x.descriptors + "]}", "i")) {
        link.inputs.push_back(obj);
    }
    // Asks for the device although the slot cannot serve it. The step has to fall back to the host
    // output and say so in the link, not fail.
    link.hand_on_device = true;
    ASSERT_EQ(r.impl().run_stage(R"({"latentW":2,"latentH":2,"nTxt":3})", (const uint8_t *) x.values.data(),
                                 x.values.size() * 4, [](const dvproto::Frame &) {}, &link)
                  .json,
              "");
    EXPECT_FALSE(link.left_on_device);
    // The output follows the 4 floats of x, which is also why the report gives 16 bytes.
    EXPECT_EQ(link.output.numel(), 4);
    EXPECT_TRUE(r.impl().hop_slot.empty());
    EXPECT_NE(link.report.find(R"(,"outBytes":16,"peakVramSource")"), std::string::npos) << link.report;
}

TEST_F(RunStageTest, AContinuingStepTakesNoHopAndIgnoresAKvKey) {
    Registry r;
    load_stage(r, "s", R"("double")");
    StepInputs hop;
    hop.add("hop", ramp(kHopFloats));
    StageChainLink link;
    link.stage_id    = "s";
    link.continues   = true;
    // The carried hop stands for the output of a stage before this one, so the stage can be run as
    // a later step without a real chain.
    link.carried_hop = HostTensor({ (int64_t) kHopFloats }, ramp(kHopFloats));
    for (const std::string & obj : dvproto::json_object_array("{\"i\":[" + hop.descriptors + "]}", "i")) {
        link.inputs.push_back(obj);
    }
    const std::string json = R"({"latentW":2,"latentH":2,"nTxt":3,"kvKey":"a"})";
    const auto *      data = (const uint8_t *) hop.values.data();
    EXPECT_EQ(r.impl().run_stage(json, data, hop.values.size() * 4, [](const dvproto::Frame &) {}, &link).json,
              error("run_stages: stage 's' continues from the stage before it in the chain; a hop input reaches "
                    "nothing"));
    // The link is not refilled after the refusal, so the carried hop must still be in it for this
    // call to work. The kvKey stays in the request and is passed over, because every step of a
    // chain gets the same text.
    link.inputs.clear();
    EXPECT_EQ(r.impl().run_stage(json, data, hop.values.size() * 4, [](const dvproto::Frame &) {}, &link).json, "");
    EXPECT_EQ(link.output.numel(), (int64_t) kHopFloats);
    // the first step of a chain is refused for the key like a single call
    link.continues   = false;
    // With the carried hop gone and the hop back among the inputs, the same link now describes the
    // first step of a chain.
    link.carried_hop = {};
    link.inputs.clear();
    for (const std::string & obj : dvproto::json_object_array("{\"i\":[" + hop.descriptors + "]}", "i")) {
        link.inputs.push_back(obj);
    }
    // The fakes were not told to keep layer constants or contexts here, so there is nothing a key
    // could name. The same request text that passed for a continuing step is refused now.
    EXPECT_EQ(r.impl().run_stage(json, data, hop.values.size() * 4, [](const dvproto::Frame &) {}, &link).json,
              error("run_stage: stage 's' of the 'flux2-klein' family keeps no constants; this step names a kvKey"));
}

}  // namespace test_dv_stage_registry
