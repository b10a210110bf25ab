// Loading one stage of a model end to end: the tiny ROdIV-layout model is
// opened, its model object created through the factory (the ROdIV class with
// the test hooks of rodiv_test_arch.h), its weights placed on the CPU or on fake GPU-like
// devices and filled through mappings, reads, the staging road or the
// four-buffer upload ring.
//
// The reference for every weight is the byte content the file builder wrote
// (tensor_bytes); weights are read back through the backend interface, so a
// weight placed in the wrong tensor, at the wrong offset or on a wrong road
// shows as a byte mismatch. The upload ring is checked through the fake
// device's call trace.
#include "fake_gpu.h"
#include "tiny_model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include "dade-backend-reg.h"
#include "dade-alloc.h"
#include "rodiv-model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <regex>

namespace test_rodiv_model_load {

using gguf_test_files::TensorSpec;
using gguf_test_files::TinyModel;
using rodiv_test::RodivLogCapture;

namespace {

// Fake devices of this test program: two GPUs with distinct ids, a third
// that repeats the first id, and a remote GPU behind a registry named RPC.
struct Devices {
    // gpu_dup is registered with the same device id as gpu0, so automatic device selection has a
    // repeated id to skip.
    dade_backend_dev_t gpu0, gpu1, gpu_dup, rpc;
};

// The static inside runs its initialiser once per process, on the first call, so the backends are
// registered a single time however many tests run. The handles stay the same from test to test,
// and so does anything a test changes in a device's configuration; SetUp resets gpu0 and gpu1 for
// that reason.
const Devices & devices() {
    static Devices d = [] {
        rodiv_backend_init();
        fake_device::Config c0;
        c0.name      = "FGPU0";
        c0.device_id = "id-a";
        fake_device::Config c1 = c0;
        c1.name      = "FGPU1";
        c1.device_id = "id-b";
        // Copied from c0 with only the name changed, so it keeps the id "id-a". DeviceSelection
        // depends on that: FGPU2 must be reported as a repeat of FGPU0.
        fake_device::Config c2 = c0;
        c2.name = "FGPU2";
        // No device id is set here. The remote device is recognised by the name of its registry,
        // which must be exactly "RPC".
        fake_device::Config r;
        r.name = "RPC0";
        dade_backend_reg_t reg  = fake_device::register_backend("FAKE", { c0, c1, c2 });
        dade_backend_reg_t rreg = fake_device::register_backend("RPC", { r });
        return Devices{ dade_backend_reg_dev_get(reg, 0), dade_backend_reg_dev_get(reg, 1),
                        dade_backend_reg_dev_get(reg, 2), dade_backend_reg_dev_get(rreg, 0) };
    }();
    return d;
}

// Gives write access to the fake behind a device handle. The result of the lookup is dereferenced
// unchecked, so the handle must be one of the fake devices, not for example the CPU device.
fake_device::Device & fake(dade_backend_dev_t d) { return *fake_device::of(d); }

// Gives a test its own temporary directory, the test architecture hook and two fake GPUs in a
// known state. The tests build a parameter set with cpu_params or gpu_params, change the fields
// they are about, write a file and load it.
struct Fixture : ::testing::Test {
    // Held as a member so that it is in place before SetUp runs and lasts until the fixture is
    // destroyed, which covers the loads a test makes.
    const rodiv_test::FactoryHookScope arch = rodiv_test::scope_test_arch();
    std::string dir;
    // Storage for the null-terminated list that gpu_params hands to the loader by pointer. It has
    // to live in the fixture because the parameters outlast the gpu_params call. Three slots leave
    // room for two devices and the terminator.
    dade_backend_dev_t dev_list[3] = { nullptr, nullptr, nullptr };

    void SetUp() override {
        // Called for its effect: the first call initialises the backend and registers the fakes,
        // which must happen before a handle is used or the registry is listed.
        devices();
        dir = gguf_test::make_temp_dir();
        // The devices are shared by the whole process, so whatever an earlier test left in them is
        // overwritten here. Only gpu0 and gpu1 are reset; a test that changes gpu_dup or the
        // remote device has to restore it itself.
        for (auto * d : { devices().gpu0, devices().gpu1 }) {
            fake(d).cfg.caps = { true, true, true, true, false };
            fake(d).cfg.supports_op = nullptr;
            // Both GPUs report 1 GiB free out of 1 GiB.
            // PlacementFollowsTheGpuWindowAndSplitFractions changes these figures and leaves it to
            // the next SetUp to put them back.
            fake(d).cfg.memory_free = fake(d).cfg.memory_total = size_t(1) << 30;
            fake(d).reset_trace();
        }
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // Parameters for the CPU alone.
    static rodiv_model_params cpu_params() {
        rodiv_model_params p = rodiv_model_default_params();
        p.split_mode = RODIV_SPLIT_MODE_NONE;
        // With split mode NONE, main_gpu selects a single device and -1 selects none, so a load
        // with these parameters stays on the CPU even though the fake GPUs are registered.
        p.main_gpu   = -1;
        // A progress callback that returns false cancels the load, so this one has to return true.
        p.progress_callback = [](float, void *) { return true; };
        return p;
    }

    // Parameters for the given fake devices.
    rodiv_model_params gpu_params(std::initializer_list<dade_backend_dev_t> devs) {
        // Starts from the CPU parameters and replaces the device choice with an explicit list. At
        // most two devices may be passed. The list lives in dev_list, so a second call in the same
        // test also changes the list that earlier parameters point to.
        rodiv_model_params p = cpu_params();
        size_t i = 0;
        for (auto * d : devs) {
            dev_list[i++] = d;
        }
        // The loader receives no count, so the null entry marks the end of the list. It also cuts
        // off a longer list from a previous call.
        dev_list[i] = nullptr;
        p.devices    = dev_list;
        p.split_mode = RODIV_SPLIT_MODE_LAYER;
        return p;
    }

    // Writes the model under the test's directory and returns the path. The default name is fixed,
    // so a loop that calls this repeatedly writes to the same path; a test that wants several
    // files side by side must pass names.
    std::string write(const TinyModel & m, const std::string & name = "m.gguf") {
        const std::string path = dir + "/" + name;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed write the path is still returned and the load that
        // follows fails too.
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return path;
    }
};

// Owns a loaded model and frees it at the end of the scope. Some tests wrap the result of a load
// that is expected to fail, so rodiv_model_free is also called with null. Declare it after a
// RecordingOs or log capture that must still be active while the model is freed, since locals are
// destroyed in reverse order.
struct ModelPtr {
    rodiv_model * m;
    explicit ModelPtr(rodiv_model * m) : m(m) {}
    ~ModelPtr() { rodiv_model_free(m); }
    rodiv_model * operator->() const { return m; }
    rodiv_model * get() const { return m; }
};

// Every weight of the model equals the bytes the builder wrote for it.
void expect_bytes_equal_file(const rodiv_model * model, const std::vector<TensorSpec> & specs,
                             const std::string & what) {
    // The comparison walks the model's weights and looks each one up in the specs. A tensor that
    // is in the file but not in the model therefore goes unnoticed here, which suits partial
    // loads; tests that need the full set also compare the size of tensor_map.
    std::map<std::string, TensorSpec> by_name;
    for (const auto & s : specs) {
        by_name[s.name] = s;
    }
    // With an empty map the loop below would check nothing and pass. A fatal failure here only
    // leaves this helper, so the calling test goes on.
    ASSERT_FALSE(model->tensor_map.empty()) << what;
    for (const auto & [name, t] : model->tensor_map) {
        auto it = by_name.find(name);
        ASSERT_NE(it, by_name.end()) << what << " " << name;
        const std::vector<uint8_t> want = gguf_test_files::tensor_bytes(it->second);
        // The sizes must agree before the read: the next lines read want.size() bytes from the
        // tensor, which would run past its end if the tensor were smaller.
        ASSERT_EQ(dade_nbytes(t), want.size()) << what << " " << name;
        std::vector<uint8_t> got(want.size());
        // Reads through the backend instead of t->data, so the same check works for weights in
        // device memory.
        dade_backend_tensor_get(t, got.data(), 0, got.size());
        EXPECT_EQ(got, want) << what << " " << name;
    }
}

// Name of the buffer type a weight was placed in. The tensor must already have a buffer, because
// t->buffer is passed on without a check.
const char * buft_of(const dade_tensor * t) { return dade_backend_buft_name(dade_backend_buffer_get_type(t->buffer)); }

// ---------------------------------------------------------------------------
// Whole model on the CPU
// ---------------------------------------------------------------------------

TEST_F(Fixture, LoadsByPathSplitsAndStreamInEveryLoadMode) {
    TinyModel m;
    m.n_layer = 3;
    const std::string path = write(m);
    // The same model is written once as a single file and once as a set of splits, so one list of
    // expected tensors serves the three ways of loading.
    const auto splits = gguf_test_files::write_tiny_model_splits(dir + "/s", m);
    const auto specs  = gguf_test_files::tiny_rodiv_tensors(m);

    // One load mode and whether the CPU weights are expected to point into a file mapping
    // afterwards. On the CPU the automatic mode is expected to map, whereas on a fake GPU without
    // mapping support it ends up as "none" (see
    // CheckedLoadsAndMappingCapableDevicesDecideTheRoad).
    struct Mode {
        const char * name;
        rodiv_load_mode mode;
        bool mapped;
    };
    const Mode modes[] = {
        { "none", RODIV_LOAD_MODE_NONE, false }, { "mmap", RODIV_LOAD_MODE_MMAP, true },
        { "mlock", RODIV_LOAD_MODE_MLOCK, false }, { "mmap+mlock", RODIV_LOAD_MODE_MMAP_MLOCK, true },
        { "dio", RODIV_LOAD_MODE_DIO, false }, { "auto", RODIV_LOAD_MODE_AUTO, true },
    };
    for (const auto & mode : modes) {
        rodiv_test::RecordingOs os;  // locks answer without the system limit
        rodiv_model_params p = cpu_params();
        p.load_mode = mode.mode;
        // Holds pointers into the strings of splits, which outlives the loads below.
        std::vector<const char *> sp;
        for (const auto & s : splits) {
            sp.push_back(s.c_str());
        }
        // The stream belongs to the test, not to the loader. It is opened for one mode, used by
        // the "stream" load and closed below, after the model made from it has been freed.
        FILE * f = fopen(path.c_str(), "rb");
        // The lambdas capture by reference and are called within the same iteration, while p, sp
        // and f are still alive.
        const std::vector<std::pair<std::string, std::function<rodiv_model *()>>> loads = {
            { "path", [&] { return rodiv_model_load_from_file(path.c_str(), p); } },
            { "splits", [&] { return rodiv_model_load_from_splits(sp.data(), sp.size(), p); } },
            { "stream", [&] { return rodiv_model_load_from_file_ptr(f, p); } },
        };
        for (const auto & [src, load] : loads) {
            const std::string what = std::string(mode.name) + "/" + src;
            ModelPtr model(load());
            ASSERT_NE(model.get(), nullptr) << what;
            // Covers the direction the byte check leaves out: a weight missing from the model
            // shows up as a lower count.
            EXPECT_EQ(model->tensor_map.size(), specs.size()) << what;
            expect_bytes_equal_file(model.get(), specs, what);
            if (mode.mapped) {
                // No copy: every weight points into one of the model's maps.
                for (const auto & [name, t] : model->tensor_map) {
                    bool inside = false;
                    // The split set may have more than one mapping, so a weight passes if a single
                    // mapping holds it completely, from its first byte to its last.
                    for (const auto & map : model->pimpl->mappings) {
                        const uint8_t * a = static_cast<const uint8_t *>(map->addr());
                        inside = inside || (static_cast<const uint8_t *>(t->data) >= a &&
                                            static_cast<const uint8_t *>(t->data) + dade_nbytes(t) <= a + map->size());
                    }
                    EXPECT_TRUE(inside) << what << " " << name;
                }
            } else {
                // In these modes the weights were copied into buffers, so no mapping may be left
                // in the model.
                EXPECT_TRUE(model->pimpl->mappings.empty()) << what;
            }
        }
        fclose(f);
    }
}

// A mapped load should keep only the part of the file that holds weights. The metadata is padded
// so that whole pages lie in front of the first weight, and the recorded munmap calls show whether
// they were returned.
TEST_F(Fixture, MappedLoadGivesBackPagesOutsideTheWeights) {
    TinyModel m;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    // Three pages of metadata in front of the data section.
    b.set_str("general.description", std::string(3 * 4096, 'x'));
    b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
    ASSERT_TRUE(b.write(dir + "/m.gguf"));

    // Records the system calls of the load. It is declared before the model, so it is still in
    // place when the model is freed at the end of the test.
    rodiv_test::RecordingOs os;
    rodiv_model_params p = cpu_params();
    p.load_mode = RODIV_LOAD_MODE_MMAP;
    ModelPtr model(rodiv_model_load_from_file((dir + "/m.gguf").c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    // Taken while the model is alive, so the list holds what the load itself released and not the
    // unmapping done when the model is freed.
    const auto unmaps = os.named("munmap");
    ASSERT_FALSE(unmaps.empty());
    // The first released range starts at the beginning of the file, where the metadata is. The
    // padding alone is 3 * 4096 = 12288 bytes, so with 4 KiB pages at least three full pages
    // precede the weights.
    EXPECT_EQ(unmaps.front().offset, 0u);
    EXPECT_GE(unmaps.front().length, 3u * 4096);
    // Reading the weights back afterwards shows that the released range did not reach into them.
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "mmap");
}

// A lock that the system refuses must not fail the load, and the log must carry the warning a
// single time.
TEST_F(Fixture, RefusedLockWarnsOnce) {
    const std::string path = write(TinyModel{});
    rodiv_test::RecordingOs os;
    // Makes the recorded mlock calls fail, so the result does not depend on the memory lock limit
    // of the machine running the test.
    os.mlock_result = -1;
    RodivLogCapture cap;
    rodiv_model_params p = cpu_params();
    p.load_mode = RODIV_LOAD_MODE_MMAP_MLOCK;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    const std::string text = cap.text();
    size_t n = 0;
    // Counts the occurrences of the message. The next search starts one character after the last
    // hit, otherwise it would find the same one again and never end.
    for (size_t pos = text.find("failed to mlock"); pos != std::string::npos; pos = text.find("failed to mlock", pos + 1)) {
        n++;
    }
    EXPECT_EQ(n, 1u);
}

TEST_F(Fixture, QuantisedAndHalfWeightsLoadByteExact) {
    for (dade_type type : { DADE_TYPE_F16, DADE_TYPE_Q8_0 }) {
        TinyModel m;
        m.type = type;
        // The type name goes into the file name, so the two types get separate files.
        const std::string path = write(m, std::string("m-") + dade_type_name(type) + ".gguf");
        rodiv_model_params p = cpu_params();
        p.load_mode = RODIV_LOAD_MODE_NONE;
        // the plain buffers: a CPU_REPACK buffer re-lays q8_0 weights and
        // keeps no bytes to read back
        p.use_extra_bufts = false;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), dade_type_name(type));
    }
}

// ---------------------------------------------------------------------------
// Fake GPU: staging road and upload ring
// ---------------------------------------------------------------------------

TEST_F(Fixture, StagingRoadWithoutEventsUsesNoEvents) {
    TinyModel m;
    const std::string path = write(m);
    fake_device::Device & g = fake(devices().gpu0);
    // Switches off a single capability and leaves the others as SetUp set them, so the missing
    // events alone must be enough to keep the loader off the upload ring.
    g.cfg.caps.events = false;
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    p.load_mode = RODIV_LOAD_MODE_NONE;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "staging");
    // Without events the loader cannot tell when a pinned buffer may be reused, so it has to use
    // plain blocking sets: no event is created and no asynchronous upload appears in the trace.
    EXPECT_TRUE(g.calls("event_new").empty());
    EXPECT_TRUE(g.calls("async").empty());
    // Every block weight went to the device, each set in one piece.
    EXPECT_STREQ(buft_of(model->layers[1].wq), "FGPU0");
    // The weight is 64 x 64 f32 values, 64 * 64 * 4 = 16384 bytes. A single entry with off=0 and
    // that size means it was not cut into pieces.
    EXPECT_EQ(g.calls("set blk.1.attn_q.weight"), std::vector<std::string>{ "set blk.1.attn_q.weight off=0 size=16384" });
    // Device tensors are read largest first.
    const auto sets = g.calls("set ");
    ASSERT_FALSE(sets.empty());
    EXPECT_NE(sets.front().find("ffn_"), std::string::npos) << sets.front();
}

// Follows one large tensor through the ring of four pinned buffers. Five pieces are one more than
// there are buffers, so the last piece has to reuse the first buffer and wait for its event, and
// the trace shows whether that wait comes before the reuse.
TEST_F(Fixture, UploadRingCarriesAFiveMiBTensorInFivePieces) {
    TinyModel m;
    m.n_layer     = 1;
    // The size is chosen to be an exact number of ring pieces: 64 * 20480 * 4 = 5242880 bytes,
    // which is 5 * 1048576.
    m.n_vocab     = 20480;  // token embedding 64 x 20480 f32 = 5 MiB
    m.with_output = false;  // the device head is the token embedding again
    const std::string path = write(m);
    fake_device::Device & g = fake(devices().gpu0);
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    p.load_mode = RODIV_LOAD_MODE_NONE;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "ring");

    // The tied head sits on the device, the input table on the host.
    ASSERT_NE(model->output, model->tok_embd);
    // The head and the input table are two tensor objects with the same name, both filled from the
    // one tensor in the file, so only the pointers and the buffer types tell them apart.
    EXPECT_STREQ(dade_get_name(model->output), "token_embd.weight");
    EXPECT_STREQ(buft_of(model->output), "FGPU0");

    // The trace of the device context's load: four pinned 1 MiB buffers,
    // then for each 1 MiB piece a wait on its buffer's event before the
    // read, the upload from that buffer, and a record. (The host weights sit
    // in the device's pinned host buffer type too, in a buffer of their own.)
    std::vector<std::string> pins;
    // The space after the number is part of the filter: it keeps pinned allocations whose size
    // merely begins with these digits out of the list.
    for (const auto & c : g.calls("alloc_pinned 1048576 ")) {
        // The buffer id is everything after "id=", hence the skip of three characters. The async
        // entries name their source buffer by the same id.
        pins.push_back(c.substr(c.find("id=") + 3));
    }
    // Must hold before pins is indexed with 0 to 3 below; the same goes for events.
    ASSERT_EQ(pins.size(), 4u);
    // events are numbered for the device's whole life, which earlier tests
    // of the program may have begun: take this load's numbers from its trace
    std::vector<std::string> events;
    for (const auto & c : g.calls("event_new ")) {
        events.push_back(c.substr(std::string("event_new ").size()));
    }
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> ring;
    for (const auto & c : g.trace) {
        // rfind with position 0 matches only at the start of the entry, so this is a prefix test.
        // Waits, records and the uploads of this one tensor are kept in the order in which they
        // happened.
        if (c.rfind("wait", 0) == 0 || c.rfind("record", 0) == 0 || c.rfind("async token_embd", 0) == 0) {
            ring.push_back(c);
        }
    }
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
        // Pieces 0 to 3 use slots 0 to 3 and piece 4 uses slot 0 again, at offset 4 * 1048576 =
        // 4194304. The first four waits are expected too, although nothing has been recorded on
        // those events at that point.
        const int k = i % 4;
        want.push_back("wait " + events[size_t(k)]);
        want.push_back("async token_embd.weight off=" + std::to_string(i * 1048576) + " size=1048576 pin=" + pins[k]);
        want.push_back("record " + events[size_t(k)]);
    }
    // The ring may hold more entries, such as those of the smaller weights that follow, so only
    // its beginning is compared. The token embedding comes first because device tensors are read
    // largest first.
    ASSERT_GE(ring.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(ring.begin(), ring.begin() + want.size()), want);
    // All events are waited for and freed at the end.
    EXPECT_EQ(g.calls("event_free").size(), 4u);
}

// Two loads of the same file on the same device, differing in the parameters alone: checking the
// tensors rules out the upload ring, and automatic mode falls back from mapping to the ring.
TEST_F(Fixture, CheckedLoadsAndMappingCapableDevicesDecideTheRoad) {
    TinyModel m;
    const std::string path = write(m);
    fake_device::Device & g = fake(devices().gpu0);
    {
        // Validation reads every piece on the host first: no upload ring.
        rodiv_model_params p = gpu_params({ devices().gpu0 });
        p.load_mode     = RODIV_LOAD_MODE_NONE;
        p.check_tensors = true;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        EXPECT_TRUE(g.calls("async").empty());
        EXPECT_TRUE(g.calls("event_new").empty());
        // The weight still has to reach the device, now through a blocking set after it was
        // validated on the host.
        EXPECT_FALSE(g.calls("set blk.0.attn_q.weight").empty());
    }
    {
        // In automatic mode a device that cannot map weights turns mapping off.
        g.reset_trace();
        // Created after the first load, so the text holds the messages of the automatic load
        // alone.
        RodivLogCapture cap;
        rodiv_model_params p = gpu_params({ devices().gpu0 });
        p.load_mode = RODIV_LOAD_MODE_AUTO;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        // The log names the mode that was really used, "none", not the automatic mode that was
        // asked for.
        EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("load_tensors: loading model tensors, this can take a while... "
                                                     "(load_mode = none)\n"),
                  std::string::npos);
        EXPECT_TRUE(model->pimpl->mappings.empty());
        // With mapping turned off and no tensor check requested, the ring is available again.
        EXPECT_FALSE(g.calls("async").empty());
        expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "auto");
    }
}

// ---------------------------------------------------------------------------
// Stages and placement
// ---------------------------------------------------------------------------

TEST_F(Fixture, MiddleStageCreatesOnlyItsBlocks) {
    TinyModel m;
    m.n_layer = 4;
    const std::string path = write(m);
    RodivLogCapture cap;
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    // The range is half open: start 1 and end 3 select blocks 1 and 2 of the four.
    p.layer_start    = 1;
    p.layer_end      = 3;
    p.is_first_stage = false;
    p.is_last_stage  = false;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    for (const auto & [name, t] : model->tensor_map) {
        // The dot after the block number belongs to the prefix; without it "blk.1" would also
        // match a name such as "blk.10".
        EXPECT_TRUE(name.rfind("blk.1.", 0) == 0 || name.rfind("blk.2.", 0) == 0) << name;
    }
    // Nine weights per block, so two blocks give 18. Four blocks give 36, and with the three
    // tensors outside the blocks the file has the 39 that the log line below mentions.
    EXPECT_EQ(model->tensor_map.size(), 2u * 9);
    EXPECT_EQ(model->tok_embd, nullptr);
    // Layer records are indexed by the block number in the file, not by position within the stage.
    // Block 0 has a record here, but its weights stay null.
    EXPECT_EQ(model->layers[0].wq, nullptr);
    // Taken after the load, so it includes the messages about the partial load and the output
    // layer.
    const std::string text = cap.text();
    EXPECT_NE(text.find("done_getting_tensors: partial load \xE2\x80\x94 used 18 of 39 tensors in the file"),
              std::string::npos);
    EXPECT_NE(text.find("load_tensors: output layer assigned to device CPU (non-last stage)"), std::string::npos);
    // Layers outside the stage's range are reported as being on the CPU, on both sides of it: 0
    // lies before the range and 3 is its excluded end. Only the stage's own blocks are assigned to
    // the GPU.
    EXPECT_EQ(model->dev_layer(0), dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU));
    EXPECT_EQ(model->dev_layer(1), devices().gpu0);
    EXPECT_EQ(model->dev_layer(3), dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU));
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "middle");
}

// A last stage needs an output matrix. When the file has none, the token embedding takes its
// place, even though this stage is not the first one and would not otherwise need that tensor.
TEST_F(Fixture, LastStageWithoutOutputTiesItToTheTokenEmbedding) {
    TinyModel m;
    m.n_layer     = 4;
    m.with_output = false;
    const std::string path = write(m);
    rodiv_model_params p = cpu_params();
    // Only the start is set, and layer_end keeps its default. Block 1 must stay empty and block 2
    // must be filled.
    p.layer_start    = 2;
    p.is_first_stage = false;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    ASSERT_NE(model->output, nullptr);
    EXPECT_STREQ(dade_get_name(model->output), "token_embd.weight");
    EXPECT_EQ(model->layers[1].wq, nullptr);
    EXPECT_NE(model->layers[2].wq, nullptr);
    // The tied head is compared with the bytes of "token_embd.weight", because it is stored under
    // that name.
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "last");
}

// Checks which device each block and the output are assigned to. The output counts as one more
// layer after the blocks, so 32 blocks make 33 layers to distribute.
TEST_F(Fixture, PlacementFollowsTheGpuWindowAndSplitFractions) {
    TinyModel m;
    m.n_layer = 32;
    m.n_embd  = 32;
    m.n_ff    = 32;
    const std::string path = write(m);
    const dade_backend_dev_t cpu = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    const dade_backend_dev_t g0 = devices().gpu0, g1 = devices().gpu1;

    // The expectation is given as two boundaries: blocks below first_gpu_block are on the CPU,
    // blocks from first_on_second upward are on the second GPU, and those between them are on the
    // first.
    struct Case {
        const char * name;
        int n_gpu_layers;
        std::vector<float> split;
        std::vector<dade_backend_dev_t> devs;  // 2 devices or 1
        int first_gpu_block;                   // blocks below it on the CPU
        int first_on_second;                   // -1: one device
        bool zero_memory;
    };
    // With ten GPU layers, 33 - 10 = 23, so blocks 23 to 31 and the output go to the device. With
    // a 3:1 split the first GPU's share is 0.75: 24/33 is about 0.727 and stays on it, 25/33 is
    // about 0.758 and moves on. Without memory figures the shares are equal: 16/33 is below one
    // half and 17/33 above it.
    const Case cases[] = {
        { "all layers on one GPU", -1, {}, { g0 }, 0, -1, false },
        { "ten GPU layers", 10, {}, { g0 }, 23, -1, false },
        { "split 3:1", -1, { 3, 1 }, { g0, g1 }, 0, 25, false },
        { "no memory reported", -1, {}, { g0, g1 }, 0, 17, true },
    };
    for (const auto & c : cases) {
        rodiv_model_params p = c.devs.size() == 1 ? gpu_params({ c.devs[0] }) : gpu_params({ c.devs[0], c.devs[1] });
        p.n_gpu_layers = c.n_gpu_layers;
        // Placement is settled without giving the weights memory, so nothing has to be read for
        // this check.
        p.no_alloc     = true;
        p.load_mode    = RODIV_LOAD_MODE_NONE;
        // The split array has one entry per possible device. The entries after the given fractions
        // stay zero. It is declared in the loop body so that it outlives the load that reads it
        // through p.tensor_split.
        std::vector<float> split(rodiv_max_devices(), 0.0f);
        if (!c.split.empty()) {
            std::copy(c.split.begin(), c.split.end(), split.begin());
            p.tensor_split = split.data();
        }
        // Set again for each case, since the case that reports zero memory would otherwise affect
        // whatever ran after it.
        for (auto * d : { g0, g1 }) {
            fake(d).cfg.memory_free = fake(d).cfg.memory_total = c.zero_memory ? 0 : size_t(1) << 30;
        }
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model.get(), nullptr) << c.name;
        for (int il = 0; il < 32; ++il) {
            // The second boundary is tested after the first and overrides it. A value of -1 means
            // there is no second device, so that test is skipped.
            dade_backend_dev_t want = il < c.first_gpu_block ? cpu : g0;
            if (c.first_on_second >= 0 && il >= c.first_on_second) {
                want = g1;
            }
            EXPECT_EQ(model->dev_layer(il), want) << c.name << " layer " << il;
        }
        // The output is the last of the 33 layers, so it goes to the second GPU when one is used
        // and to the first otherwise. That holds for the case with ten GPU layers too.
        EXPECT_EQ(model->dev_output(), c.first_on_second >= 0 ? g1 : g0) << c.name;
    }
}

// The automatic list holds every device of the registry, which also has the
// fake devices other tests of the program registered (registrations last for
// the process): a plain loop over the registry gives the list to expect.
std::vector<dade_backend_dev_t> expected_auto_devices() {
    // Remote devices and local GPUs are collected separately because the result puts the remote
    // ones first, whatever the order of registration.
    std::vector<dade_backend_dev_t> rpc, gpu;
    std::vector<std::string>        ids;
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        dade_backend_dev_t d = dade_backend_dev_get(i);
        if (dade_backend_dev_type(d) != DADE_BACKEND_DEVICE_TYPE_GPU) {
            continue;
        }
        // Tested before the ids are compared, so remote devices take no part in the search for
        // repeats.
        if (std::string(dade_backend_reg_name(dade_backend_dev_backend_reg(d))) == "RPC") {
            rpc.push_back(d);
            continue;
        }
        dade_backend_dev_props props;
        dade_backend_dev_get_props(d, &props);
        // A device may report no id. The null pointer must not reach std::string, so it becomes an
        // empty string.
        const std::string id = props.device_id ? props.device_id : "";
        // An empty id never counts as a repeat, so several devices without an id are all kept.
        // Among devices that share an id the first one in registry order stays: for "id-a" that is
        // FGPU0, and FGPU2 is dropped.
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end()) {
            continue;
        }
        ids.push_back(id);
        gpu.push_back(d);
    }
    rpc.insert(rpc.end(), gpu.begin(), gpu.end());
    return rpc;
}

// Covers the automatic device list and the selection of a single device by index. Both are checked
// against the list computed from the registry, so devices registered by other tests in the same
// process do not upset the result.
TEST_F(Fixture, DeviceSelection) {
    const std::string path = write(TinyModel{});
    const std::vector<dade_backend_dev_t> want = expected_auto_devices();
    {
        // Automatic: remote GPUs first, then GPUs; a repeated id is skipped.
        RodivLogCapture cap;
        // p.devices is not set, which leaves the choice of devices to the loader. Split mode LAYER
        // then uses the whole list, although main_gpu is still -1 from cpu_params.
        rodiv_model_params p = cpu_params();
        p.split_mode = RODIV_SPLIT_MODE_LAYER;
        p.no_alloc   = true;
        p.load_mode  = RODIV_LOAD_MODE_NONE;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(model.get(), nullptr);
        std::vector<dade_backend_dev_t> got;
        // Collects the devices through the public query functions, one index at a time, and keeps
        // their order for the comparison.
        for (int i = 0; i < rodiv_model_n_devices(model.get()); ++i) {
            got.push_back(rodiv_model_get_device(model.get(), i));
        }
        EXPECT_EQ(got, want);
        // The first index past the end gives null and is not an error.
        EXPECT_EQ(rodiv_model_get_device(model.get(), int(got.size())), nullptr);
        // this fixture's own devices, in their order, without the repeat
        const auto at = [&](dade_backend_dev_t d) { return std::find(got.begin(), got.end(), d) - got.begin(); };
        // The lambda returns a position in got. Position 0 confirms that remote devices come
        // before local ones.
        EXPECT_EQ(at(devices().rpc), 0);
        EXPECT_LT(at(devices().gpu0), at(devices().gpu1));
        // A device that is not found gives got.size(), so a smaller value means that gpu1 is
        // present. The next check uses the same property the other way round to show that gpu_dup
        // is absent.
        EXPECT_LT(at(devices().gpu1), std::ptrdiff_t(got.size()));
        EXPECT_EQ(at(devices().gpu_dup), std::ptrdiff_t(got.size()));
        EXPECT_NE(cap.text().find("rodiv_prepare_model_devices: skipping device FGPU2 (fake GPU) with id id-a - "
                                  "already using device FGPU0 (fake GPU) with the same id\n"),
                  std::string::npos);
    }
    {
        // One device: main_gpu picks it; -1 leaves none; past the end fails.
        const int gpu1 = int(std::find(want.begin(), want.end(), devices().gpu1) - want.begin());
        rodiv_model_params p = cpu_params();
        p.no_alloc  = true;
        p.load_mode = RODIV_LOAD_MODE_NONE;
        // main_gpu is an index into the automatic list, not into the registry, so gpu1's position
        // has to be looked up in want.
        p.main_gpu  = gpu1;
        ModelPtr one(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(one.get(), nullptr);
        ASSERT_EQ(rodiv_model_n_devices(one.get()), 1);
        EXPECT_EQ(rodiv_model_get_device(one.get(), 0), devices().gpu1);

        // The same parameters are reused with one field changed, so the different outcome comes
        // from main_gpu alone.
        p.main_gpu = -1;
        ModelPtr none(rodiv_model_load_from_file(path.c_str(), p));
        ASSERT_NE(none.get(), nullptr);
        EXPECT_EQ(rodiv_model_n_devices(none.get()), 0);

        // Capturing starts only here, so the exact comparison below sees the errors of the failing
        // load and nothing from the two before it.
        RodivLogCapture cap;
        // The valid indices run from 0 to want.size() - 1, so this is the smallest value that must
        // be refused.
        p.main_gpu = int(want.size());
        EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), p), nullptr);
        EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR),
                  "rodiv_prepare_model_devices: invalid value for main_gpu: " + std::to_string(want.size()) +
                      " (available devices: " + std::to_string(want.size()) +
                      ")\n"
                      "rodiv_model_load_from_file_impl: failed to load model\n");
    }
}

// ---------------------------------------------------------------------------
// Validation, cancellation, no allocation
// ---------------------------------------------------------------------------

TEST_F(Fixture, CheckTensorsNamesTheNanWeightAndFailsTheLoad) {
    TinyModel m;
    // Exactly one weight is bad, and it lies in block 1, so the check can show that the error
    // names the right tensor and no tensor of block 0.
    m.nan_tensor = "blk.1.ffn_up.weight";
    const std::string path = write(m);
    // The check has to work both for weights that stay in the mapping and for weights that are
    // read into buffers.
    for (rodiv_load_mode mode : { RODIV_LOAD_MODE_MMAP, RODIV_LOAD_MODE_NONE }) {
        RodivLogCapture cap;
        rodiv_model_params p = cpu_params();
        p.check_tensors = true;
        p.load_mode     = mode;
        EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), p), nullptr);
        const std::string err = cap.text(DADE_LOG_LEVEL_ERROR);
        EXPECT_NE(err.find("load_all_data: tensor 'blk.1.ffn_up.weight' has invalid data\n"), std::string::npos) << err;
        // This is the summary that ends the load. The message before it names the tensor, so a
        // user sees both which weight is bad and why loading stopped.
        EXPECT_NE(err.find("rodiv_model_load: error loading model: found tensors with invalid data\n"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("blk.0."), std::string::npos) << err;
    }
}

// Stopping a load through the callback is different from a failure: the result is null too, but
// the log says it was cancelled and does not report an error.
TEST_F(Fixture, ProgressCallbackAnsweringFalseCancels) {
    const std::string path = write(TinyModel{});
    RodivLogCapture cap;
    rodiv_model_params p = cpu_params();
    int calls = 0;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the user data pointer.
    p.progress_callback = [](float, void * ud) {
        ++*static_cast<int *>(ud);
        return false;
    };
    p.progress_callback_user_data = &calls;
    EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), p), nullptr);
    // One call is enough: after the first false the loader does not ask again.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("rodiv_model_load_from_file_impl: cancelled model load\n"),
              std::string::npos);
    // Searches the whole captured text, not one level, so the failure message may not appear
    // anywhere.
    EXPECT_EQ(cap.text().find("failed to load model"), std::string::npos);
}

// Without allocation no weight gets memory and no file is mapped, in every
// load mode: the default mode maps the file in an ordinary load, and once
// stopped the process on an assertion here.
TEST_F(Fixture, NoAllocationLeavesEveryWeightOnAnEmptyBuffer) {
    // mapped_device turns on the fake GPU's ability to use mapped weights. Together with a mapping
    // mode that would lay the device's weights over the file in an ordinary load, as
    // MappedDeviceContextIsLaidOverTheFile shows.
    struct Case {
        const char *    name;
        rodiv_load_mode mode;
        bool            mapped_device;  // the device could lay its weights over the file
    };
    // The second entry takes the mode from the default parameters and does not name it, so it
    // keeps testing the default if that changes.
    const Case cases[] = {
        { "none", RODIV_LOAD_MODE_NONE, false },
        { "default", rodiv_load_mode(rodiv_model_default_params().load_mode), false },
        { "mmap on a mapping device", RODIV_LOAD_MODE_MMAP, true },
        { "mmap+mlock", RODIV_LOAD_MODE_MMAP_MLOCK, false },
        { "mlock", RODIV_LOAD_MODE_MLOCK, false },
    };
    const std::string path = write(TinyModel{});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        fake_device::Device & g   = fake(devices().gpu0);
        // Written for each case, so one that needs the flag off does not inherit it from the case
        // before.
        g.cfg.caps.mapped_weights = c.mapped_device;
        rodiv_model_params p      = gpu_params({ devices().gpu0 });
        p.no_alloc                = true;
        p.load_mode               = c.mode;
        rodiv_test::RecordingOs os;
        RodivLogCapture         cap;
        ModelPtr                model(rodiv_model_load_from_file(path.c_str(), p));
        // Put back right after the load and before the first fatal assertion, so a failing case
        // cannot leave the shared device changed.
        g.cfg.caps.mapped_weights = false;
        ASSERT_NE(model.get(), nullptr) << cap.text(DADE_LOG_LEVEL_ERROR);
        // The cast succeeds only if the factory created the test class, whose counter is needed in
        // the next check.
        auto * base = dynamic_cast<rodiv_test::rodiv_model_test_rodiv *>(model.get());
        ASSERT_NE(base, nullptr);
        // The step that follows loading must not run, because there is no weight data for it to
        // work on.
        EXPECT_EQ(base->n_post_load, 0);
        for (const auto & [name, t] : model->tensor_map) {
            // The buffer object itself must exist: its type and usage can then be queried although
            // it has size 0 and the tensor's data pointer is null.
            ASSERT_NE(t->buffer, nullptr) << name;
            EXPECT_EQ(dade_backend_buffer_get_size(t->buffer), 0u) << name;
            EXPECT_EQ(t->data, nullptr) << name;
            EXPECT_EQ(dade_backend_buffer_get_usage(t->buffer), DADE_BACKEND_BUFFER_USAGE_WEIGHTS) << name;
        }
        // one empty buffer per weight context, nothing laid over the file,
        // mapped or locked
        for (const auto & [ctx, bufs] : model->pimpl->ctxs_bufs) {
            // Also guards the next line, which reads the first buffer of the list.
            ASSERT_EQ(bufs.size(), 1u);
            EXPECT_EQ(dade_backend_buffer_get_base(bufs[0].get()), nullptr);
        }
        // This and the checks after it rule out the possible side roads one by one: laying a
        // device buffer over the file, keeping a mapping, and locking memory, both in the model's
        // records and in the recorded system calls.
        EXPECT_TRUE(g.calls("from_host_ptr").empty());
        EXPECT_TRUE(model->pimpl->mappings.empty());
        EXPECT_TRUE(model->pimpl->mlock_bufs.empty());
        EXPECT_TRUE(model->pimpl->mlock_mmaps.empty());
        EXPECT_TRUE(os.named("mmap").empty());
        EXPECT_TRUE(os.named("mlock").empty());
        // the block weights stay on the device's own type
        EXPECT_STREQ(buft_of(model->layers[0].wq), "FGPU0");
        // What the weights would need, by buffer type.
        size_t total = 0;
        // The breakdown still reports what the weights would take, which makes a load without
        // allocation usable for estimating memory.
        for (const auto & [buft, n] : model->memory_breakdown()) {
            total += n;
        }
        // Only a lower bound is checked, because the space for a set of tensors can be larger than
        // the sum of their sizes.
        EXPECT_GE(total, rodiv_model_size(model.get()));
    }
}

// ---------------------------------------------------------------------------
// Factory and hyper-parameter checks
// ---------------------------------------------------------------------------

TEST_F(Fixture, FactoryRefusals) {
    // One architecture name and the text with which its load must be refused.
    struct Case {
        const char * arch;
        int split_mode;
        const char * error;
    };
    // Three different reasons: a name that is not known, a known name that is not supported here,
    // and one that exists but is not a main model. Each must give its own message.
    const Case cases[] = {
        { "nonsense", 1, "unknown model architecture: 'nonsense'" },
        { "gptj", 1, "unsupported model architecture: 'gptj'" },
        { "clip", 1, "CLIP cannot be used as main model, load it as a vision projector instead" },
    };
    for (const auto & c : cases) {
        gguf_test_files::GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, TinyModel{});
        // Replaces the architecture that tiny_rodiv_kv has just set, so the order of these two
        // calls matters.
        b.set_str("general.architecture", c.arch);
        // No tensors are added to the file: the refusal must come from the architecture name,
        // before weights play a part.
        ASSERT_TRUE(b.write(dir + "/a.gguf"));
        RodivLogCapture cap;
        rodiv_model_params p = cpu_params();
        p.split_mode = c.split_mode;
        EXPECT_EQ(rodiv_model_load_from_file((dir + "/a.gguf").c_str(), p), nullptr);
        // A substring search, because the line has a prefix and is followed by the general failure
        // message.
        EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find(std::string("error loading model: ") + c.error + "\n"),
                  std::string::npos)
            << c.arch << ": " << cap.text(DADE_LOG_LEVEL_ERROR);
    }
}

// Each case starts from valid metadata, changes only what is needed to break one rule and expects
// that rule's message. The checks run one after another, so an edit must not trip an earlier one.
TEST_F(Fixture, HyperParameterChecksFailTheLoadWithTheirText) {
    struct Case {
        const char * name;
        std::function<void(gguf_test_files::GgufBuilder &)> edit;
        const char * text;
    };
    // The base model has 2 blocks, 64 embedding values and 4 heads. That is why 3 NextN layers are
    // too many, why 2 used experts are too many when none exist, and why the expected n_rot is 64
    // / 4 = 16.
    const Case cases[] = {
        { "no blocks", [](auto & b) { b.set_u32("rodiv.block_count", 0); },
          "check failed: hparams.n_layer_all > 0 && hparams.n_layer_all <= RODIV_MAX_LAYERS" },
        { "too many blocks", [](auto & b) { b.set_u32("rodiv.block_count", 513); },
          "check failed: hparams.n_layer_all > 0 && hparams.n_layer_all <= RODIV_MAX_LAYERS" },
        { "nextn past blocks", [](auto & b) { b.set_u32("rodiv.nextn_predict_layers", 3); },
          "check failed: hparams.n_layer_nextn <= hparams.n_layer_all" },
        { "experts used without experts", [](auto & b) { b.set_u32("rodiv.expert_used_count", 2); },
          "check failed: n_expert_used_max <= hparams.n_expert" },
        { "groups not dividing", [](auto & b) {
              // 8 % 3 = 2, so eight experts cannot be divided into three equal groups. The used
              // counts are set to small valid values so that the earlier checks pass.
              b.set_u32("rodiv.expert_count", 8);
              b.set_u32("rodiv.expert_used_count", 2);
              b.set_u32("rodiv.expert_group_count", 3);
              b.set_u32("rodiv.expert_group_used_count", 1);
          },
          "check failed: hparams.n_expert % hparams.n_expert_groups == 0" },
        { "all groups used", [](auto & b) {
              // 8 % 4 = 0, so the divisibility rule is met and the next one is reached: the number
              // of used groups must be below the number of groups, and 4 < 4 is false.
              b.set_u32("rodiv.expert_count", 8);
              b.set_u32("rodiv.expert_used_count", 2);
              b.set_u32("rodiv.expert_group_count", 4);
              b.set_u32("rodiv.expert_group_used_count", 4);
          },
          "check failed: hparams.n_group_used < hparams.n_expert_groups" },
        { "classifier activation", [](auto & b) { b.set_str("rodiv.classifier.activation", "relu"); },
          "check failed: it != LLM_CLS_ACT_TYPES_FROM_STRING.end() && \"unsupported classifier activation\"" },
        { "rope scaling type", [](auto & b) { b.set_str("rodiv.rope.scaling.type", "cubic"); },
          "check failed: hparams.rope_scaling_type_train != RODIV_ROPE_SCALING_TYPE_UNSPECIFIED" },
        { "n_rot", [](auto & b) { b.set_u32("rodiv.rope.dimension_count", 8); }, "invalid n_rot: 8, expected 16" },
        { "section order name", [](auto & b) { b.set_str("rodiv.rope.section_order", "xyzt"); },
          "unknown rope section order: xyzt" },
        { "section order without M-RoPE", [](auto & b) { b.set_str("rodiv.rope.section_order", "zyxt"); },
          "rope section order zyxt requires M-RoPE" },
        { "widths past 32 bits", [](auto & b) {
              // 65536 * 65536 = 2^32, one more than the largest 32-bit value. Each factor fits on
              // its own; only the product is too wide.
              b.set_u32("rodiv.attention.key_length", 65536);
              b.set_u32("rodiv.attention.head_count_kv", 65536);
          },
          "layer 0: key/value width exceeds 32 bits" },
        { "KV source outside the layers", [](auto & b) {
              // One entry per block. Block 0 reads its own KV, which is valid, while block 1
              // points to layer 7 of a model that has two layers.
              const uint32_t map[2] = { 0, 7 };
              gguf_set_arr_data(b.kv(), "rodiv.attention.kv_source_map", GGUF_TYPE_UINT32, map, 2);
          },
          "layer 1 reads the KV of layer 7, which is outside the model" },
        { "Hadamard keys without a block size", [](auto & b) { b.set_u32("vornel.hadamard.version", 1); },
          "key not found in model: vornel.hadamard.block_size" },
    };
    for (const auto & c : cases) {
        gguf_test_files::GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, TinyModel{});
        // Must come after the valid keys and before the file is written, so that the edit replaces
        // or extends them.
        c.edit(b);
        b.add_tensors(gguf_test_files::tiny_rodiv_tensors(TinyModel{}));
        ASSERT_TRUE(b.write(dir + "/h.gguf"));
        RodivLogCapture cap;
        EXPECT_EQ(rodiv_model_load_from_file((dir + "/h.gguf").c_str(), cpu_params()), nullptr) << c.name;
        // The complete error text is compared, not a part of it, so a second error message or a
        // different check failing first would also be noticed.
        EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR),
                  std::string("rodiv_model_load: error loading model: error loading model hyperparameters: ") + c.text +
                      "\nrodiv_model_load_from_file_impl: failed to load model\n")
            << c.name;
    }
}

// Compares selected lines of the model description with the values of the tiny model, then the
// short description returned by rodiv_model_desc.
TEST_F(Fixture, PrintInfoDescribesTheModel) {
    RodivLogCapture cap;
    ModelPtr model(rodiv_model_load_from_file(write(TinyModel{}).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    const std::string text = cap.text(DADE_LOG_LEVEL_INFO);
    // The strings include the line break, so a value has to end where expected: "= 64\n" does not
    // match 640. Derived values are covered as well: 4 heads over 2 KV heads give n_gqa 2, and 2
    // KV heads of width 16 give n_embd_k_gqa 32.
    for (const char * line : {
             "print_info: arch                  = rodiv\n", "print_info: n_embd                = 64\n",
             "print_info: n_head                = 4\n", "print_info: n_head_kv             = 2\n",
             "print_info: n_gqa                 = 2\n", "print_info: n_embd_k_gqa          = 32\n",
             "print_info: f_norm_rms_eps        = 1.0e-05\n", "print_info: rope scaling          = linear\n",
             "print_info: freq_scale_train      = 1\n", "print_info: rope_finetuned        = unknown\n",
             "print_info: model type            = ?B\n", "print_info: general.name          = tiny\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // 2 blocks of 4 x 64 x 64 / 2 ... counted from the file: K below a million.
    EXPECT_TRUE(std::regex_search(text, std::regex("print_info: model params          = [0-9]+\\.[0-9]{2} K\n")));
    char desc[64];
    const char * want = "rodiv ?B (guessed) all F32";
    // The return value is the length of the text without the terminating zero.
    EXPECT_EQ(rodiv_model_desc(model.get(), desc, sizeof(desc)), int32_t(strlen(want)));
    EXPECT_STREQ(desc, want);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

TEST_F(Fixture, TokenEmbeddingRowsEqualTheTypesDequantiser) {
    TinyModel m;
    m.type = DADE_TYPE_Q8_0;
    ModelPtr model(rodiv_model_load_from_file(write(m).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    // The token embedding is expected to be the first tensor of the list; the next line stops the
    // test if that order ever changes.
    const TensorSpec spec = gguf_test_files::tiny_rodiv_tensors(m)[0];
    ASSERT_EQ(spec.name, "token_embd.weight");
    const std::vector<uint8_t> raw = gguf_test_files::tensor_bytes(spec);
    // A row of a quantised type does not take 64 times a fixed element size, so the offset of a
    // row in the raw bytes has to be computed from the type's row size.
    const size_t row_bytes = dade_row_size(DADE_TYPE_Q8_0, 64);
    // The ids are out of order and include both ends of the table, rows 0 and 31, so output rows
    // must follow the request and not the table.
    const int32_t ids[3] = { 5, 0, 31 };
    std::vector<float> got(3 * 64);
    // The result is the number of floats written, here 3 * 64 = 192, not the number of rows.
    EXPECT_EQ(rodiv_model_get_tok_embd_rows(model.get(), ids, 3, got.data()), 3 * 64);
    for (int i = 0; i < 3; ++i) {
        std::vector<float> want(64);
        // Converts the row straight from the file's bytes with the type's own function. The
        // comparison is exact, because the same conversion on the same bytes gives the same
        // floats.
        dade_get_type_traits(DADE_TYPE_Q8_0)->to_float(raw.data() + ids[i] * row_bytes, want.data(), 64);
        EXPECT_EQ(std::vector<float>(got.begin() + i * 64, got.begin() + (i + 1) * 64), want) << ids[i];
    }
    // The whole table, and an id past the end after earlier rows were written.
    std::vector<float> all(64 * 32);
    EXPECT_EQ(rodiv_model_get_tok_embd(model.get(), all.data()), 64 * 32);
    // Row 5 of the full table must equal the first row of the earlier request, whose first id was
    // 5. This ties the two query functions together.
    EXPECT_EQ(std::vector<float>(all.begin() + 5 * 64, all.begin() + 6 * 64), std::vector<float>(got.begin(), got.begin() + 64));
    // The table has 32 rows, so 32 is the first invalid id. It comes second, after a valid one, to
    // show that the whole call then reports 0.
    const int32_t bad[2] = { 1, 32 };
    EXPECT_EQ(rodiv_model_get_tok_embd_rows(model.get(), bad, 2, got.data()), 0);
}

// Uses a tensor built by hand, since the integer type has no conversion to f32. The function must
// say so and return false.
TEST_F(Fixture, RowsOfATypeWithoutConversionAreRefused) {
    test_util::Context ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_I32, 4, 2);
    RodivLogCapture cap;
    std::vector<float> out(8);
    // A host tensor without a buffer cannot be read either way; give it one.
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx.ctx, dade_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    // Asks for one row from a tensor of two, so the range is valid and the type is the only reason
    // to refuse.
    EXPECT_FALSE(rodiv_tensor_rows_to_f32(t, 0, 1, out.data()));
    EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR), "unsupported tensor type for dequantization: i32\n");
    // The buffer was allocated here and is not owned by the context, so the test has to free it.
    dade_backend_buffer_free(buf);
}

// Two independent parts: the model allows a single holder of the expert slot runtime at a time,
// and the metadata queries report missing keys without touching the caller's buffer.
TEST_F(Fixture, SlotRuntimeClaimAndMetadataQueries) {
    ModelPtr model(rodiv_model_load_from_file(write(TinyModel{}).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    model->acquire_moe_slot_runtime();
    // The first claim is still held, so the second must throw. The text is compared in full
    // because it explains to the caller why two contexts cannot share the model.
    EXPECT_EQ(rodiv_test::thrown_text([&] { model->acquire_moe_slot_runtime(); }),
              "windowed model already has a live slot runtime; a second context would share its slot tensors and "
              "install experts behind the first context's map");
    // Releasing makes the claim available again. The claim taken on the next line shows that it is
    // not limited to one use per model.
    model->release_moe_slot_runtime();
    EXPECT_NO_THROW(model->acquire_moe_slot_runtime());

    char buf[32] = "untouched";
    // Returns the length of the value without the terminating zero: "tiny" has four characters.
    EXPECT_EQ(rodiv_model_meta_val_str(model.get(), "general.name", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "tiny");
    // The buffer size is 0, so nothing may be written even for a missing key; the next line finds
    // the earlier text unchanged.
    EXPECT_EQ(rodiv_model_meta_val_str(model.get(), "absent", buf, 0), -1);
    EXPECT_STREQ(buf, "tiny");
    // Both sides of the valid range are tried: -1 here, and on the next line the count itself,
    // which is one past the last index.
    EXPECT_EQ(rodiv_model_meta_key_by_index(model.get(), -1, buf, sizeof(buf)), -1);
    EXPECT_EQ(rodiv_model_meta_key_by_index(model.get(), rodiv_model_meta_count(model.get()), buf, sizeof(buf)), -1);
    // Arrays (the token list) are not kept as text.
    EXPECT_EQ(rodiv_model_meta_val_str(model.get(), "tokenizer.dade.tokens", buf, sizeof(buf)), -1);
    // An unknown tensor name gives null and does not throw.
    EXPECT_EQ(model->get_tensor("absent"), nullptr);
    EXPECT_EQ(rodiv_model_n_layer(model.get()), 2);
    EXPECT_EQ(rodiv_model_n_head_kv(model.get()), 2);
}

// Checks how chat templates and string arrays from the metadata are kept and looked up.
TEST_F(Fixture, TemplatesAndStringDictionaries) {
    TinyModel m;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    b.set_str("tokenizer.chat_template", "plain");
    // A named template is stored under the same key with its name appended after a dot. A query
    // without a name reads the key without a suffix.
    b.set_str("tokenizer.chat_template.tool_use", "tools");
    const char * words[] = { "alpha", "beta" };
    gguf_set_arr_str(b.kv(), "tokenizer.tts_dict.words", words, 2);
    const int32_t ints[] = { 1, 2 };
    gguf_set_arr_data(b.kv(), "tokenizer.tts_dict.ints", GGUF_TYPE_INT32, ints, 2);
    b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
    ASSERT_TRUE(b.write(dir + "/t.gguf"));
    ModelPtr model(rodiv_model_load_from_file((dir + "/t.gguf").c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_STREQ(rodiv_model_chat_template(model.get(), nullptr), "plain");
    EXPECT_STREQ(rodiv_model_chat_template(model.get(), "tool_use"), "tools");
    // A name that is not in the file gives null; the unnamed template is not used in its place.
    EXPECT_EQ(rodiv_model_chat_template(model.get(), "other"), nullptr);
    EXPECT_EQ(rodiv_model_meta_arr_n(model.get(), "tokenizer.tts_dict.words"), 2);
    EXPECT_STREQ(rodiv_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", 1), "beta");
    // With two entries the valid indices are 0 and 1, so 2 is the first one past the end. The next
    // line tries a negative index.
    EXPECT_EQ(rodiv_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", 2), nullptr);
    EXPECT_EQ(rodiv_model_meta_arr_str(model.get(), "tokenizer.tts_dict.words", -1), nullptr);
    // Only string arrays under the dictionary prefix are kept.
    EXPECT_EQ(rodiv_model_meta_arr_n(model.get(), "tokenizer.tts_dict.ints"), -1);
    // These names come from a fixed list that does not depend on a model. The indices 0 and 11 are
    // its ends, and 12 must give null.
    EXPECT_STREQ(rodiv_model_meta_key_str(0), "general.sampling.sequence");
    EXPECT_STREQ(rodiv_model_meta_key_str(11), "general.sampling.mirostat_eta");
    EXPECT_EQ(rodiv_model_meta_key_str(12), nullptr);
}

// The policy is stored in the file as parallel arrays: one with tensor names and one with a flag
// for each name. The cases cover a valid pair, a flag array of the wrong type and one of the wrong
// length.
TEST_F(Fixture, PrecisionPolicyListsTheFlaggedWeights) {
    TinyModel m;
    // The order matters, since flag i belongs to name i. The model is found through these pointers
    // later: the first name is the tensor in layers[0].wq.
    const char * names[] = { "blk.0.attn_q.weight", "blk.1.attn_k.weight" };
    struct Case {
        const char * name;
        std::function<void(gguf_context *)> flags;
        const char * error;  // empty: loads
    };
    const Case cases[] = {
        { "bools", [](gguf_context * kv) {
              // The flag is false for blk.0.attn_q.weight and true for blk.1.attn_k.weight. The
              // checks at the end expect exactly one entry in prec, the weight whose flag is
              // false.
              const bool f[] = { false, true };
              gguf_set_arr_data(kv, "general.tensor_extra.prec_a4", GGUF_TYPE_BOOL, f, 2);
          }, "" },
        { "not bools", [](gguf_context * kv) {
              const int32_t f[] = { 0, 1 };
              gguf_set_arr_data(kv, "general.tensor_extra.prec_a4", GGUF_TYPE_INT32, f, 2);
          }, "general.tensor_extra.prec_a4 must be a bool array" },
        { "short", [](gguf_context * kv) {
              // One flag for two names. The message gives both counts, names first, as "2 vs 1".
              const bool f[] = { false };
              gguf_set_arr_data(kv, "general.tensor_extra.prec_a4", GGUF_TYPE_BOOL, f, 1);
          }, "general.tensor_extra.prec_a4 tensor/value length mismatch (2 vs 1)" },
    };
    for (const auto & c : cases) {
        gguf_test_files::GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        gguf_set_arr_str(b.kv(), "general.tensor_extra.name", names, 2);
        c.flags(b.kv());
        b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
        ASSERT_TRUE(b.write(dir + "/p.gguf"));
        RodivLogCapture cap;
        ModelPtr model(rodiv_model_load_from_file((dir + "/p.gguf").c_str(), cpu_params()));
        // Looks at the first character, so an empty string means that the load is expected to
        // succeed.
        if (*c.error) {
            EXPECT_EQ(model.get(), nullptr) << c.name;
            EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find(std::string("error loading model: ") + c.error + "\n"),
                      std::string::npos)
                << c.name;
            continue;
        }
        ASSERT_NE(model.get(), nullptr) << c.name;
        ASSERT_EQ(model->prec_policy.prec.size(), 1u);
        // The policy is keyed by the model's tensor object, not by name, so the lookup uses the
        // pointer held in the layer.
        EXPECT_EQ(model->prec_policy.prec.count(model->layers[0].wq), 1u);
    }
}

// When the file has a combined query, key and value weight, the layer gets that one and the
// separate pointers stay null. Code that uses the layer can therefore tell the two layouts apart
// by testing the pointers.
TEST_F(Fixture, FusedQkvLoadsOnlyTheFusedWeight) {
    TinyModel m;
    m.fused_qkv = true;
    ModelPtr model(rodiv_model_load_from_file(write(m).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    for (const auto & l : model->layers) {
        EXPECT_NE(l.wqkv, nullptr);
        EXPECT_EQ(l.wq, nullptr);
        EXPECT_EQ(l.bq, nullptr);
    }
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "fused");
}

TEST_F(Fixture, ScaleCompanionsAreCreatedForTheirWeights) {
    TinyModel m;
    m.scales = true;
    ModelPtr model(rodiv_model_load_from_file(write(m).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    for (const auto & l : model->layers) {
        ASSERT_NE(l.wq_s, nullptr);
        ASSERT_NE(l.wk_s, nullptr);
        // Scales are optional for each weight separately: query and key have one, the value weight
        // has none, and that must not prevent the load.
        EXPECT_EQ(l.wv_s, nullptr);
    }
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "scales");
}

// ---------------------------------------------------------------------------
// More of the load: experts, mapped device buffers, locks, stops
// ---------------------------------------------------------------------------

TEST_F(Fixture, ExpertWindowVirtualisesExpertsEndToEnd) {
    TinyModel m;
    // Eight experts with two in use, and a window of four set below. The window is smaller than
    // the number of experts, so the expert tensors cannot simply be loaded whole.
    m.n_expert      = 8;
    m.n_expert_used = 2;
    const std::string path = write(m);
    RodivLogCapture cap;
    rodiv_model_params p = cpu_params();
    p.expert_window = 4;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    // Three expert tensors in each of the two blocks make six, the number that the log line
    // reports too.
    EXPECT_EQ(model->expert_spans.size(), 6u);
    EXPECT_EQ(model->active_expert_window, 4);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("load_tensors: MoE expert window 4 virtualized 6 tensors\n"),
              std::string::npos);
    // The third dimension counts the experts. It is 4, the size of the window, although the file's
    // tensor has 8.
    EXPECT_EQ(model->layers[1].ffn_up_exps->ne[2], 4);
    // The other weights hold the file's bytes; slots and banks hold none yet.
    std::vector<TensorSpec> specs;
    // The general byte check cannot be used here: it would compare every weight, including the
    // expert tensors, which are smaller than in the file and not filled yet. So the list is
    // reduced to the ordinary weights.
    for (const auto & s : gguf_test_files::tiny_rodiv_tensors(m)) {
        if (s.name.find("_exps.") == std::string::npos) {
            specs.push_back(s);
        }
    }
    for (const auto & [name, t] : model->tensor_map) {
        // The prefill banks are created by the loader and have no tensor in the file to compare
        // with, so they are left out together with the expert slots.
        if (name.find("_exps.") == std::string::npos && name.rfind("moe_prefill_bank_", 0) != 0) {
            std::vector<uint8_t> got(dade_nbytes(t));
            dade_backend_tensor_get(t, got.data(), 0, got.size());
            bool found = false;
            for (const auto & sp : specs) {
                if (sp.name == name) {
                    EXPECT_EQ(got, gguf_test_files::tensor_bytes(sp)) << name;
                    found = true;
                }
            }
            // A weight that matched no spec would otherwise pass without having been compared.
            EXPECT_TRUE(found) << name;
        }
    }
}

// The expert model is valid, so both loads fail because of the parameters alone.
TEST_F(Fixture, LookaheadNeedsAWindowAndAKnownMode) {
    TinyModel m;
    m.n_expert      = 8;
    m.n_expert_used = 2;
    const std::string path = write(m);
    struct Case {
        int window, k, mode;
        const char * error;
    };
    // Each case breaks one rule only. The first has a valid mode but no window; the second has a
    // window but a mode other than 1 or 2.
    const Case cases[] = {
        { 0, 2, 1, "MoE lookahead needs an expert window" },
        { 4, 2, 3, "MoE lookahead mode must be measure (1) or prefetch (2)" },
    };
    for (const auto & c : cases) {
        RodivLogCapture cap;
        rodiv_model_params p = cpu_params();
        p.expert_window  = c.window;
        p.lookahead_k    = c.k;
        p.lookahead_mode = c.mode;
        EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), p), nullptr);
        EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find(std::string("error loading model: ") + c.error + "\n"),
                  std::string::npos)
            << c.error;
    }
}

// If the device can use host memory directly, its weights need no transfer: one device buffer is
// created over the mapped range and the tensors point into the file.
TEST_F(Fixture, MappedDeviceContextIsLaidOverTheFile) {
    TinyModel m;
    const std::string path = write(m);
    fake_device::Device & g = fake(devices().gpu0);
    // SetUp leaves this off, so the test has to switch it on. The next SetUp resets the
    // capabilities.
    g.cfg.caps.mapped_weights = true;
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    p.load_mode = RODIV_LOAD_MODE_MMAP;
    RodivLogCapture cap;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    // The block weights are contiguous in the file after the head tensors,
    // with the host's token embedding in front: one range, no copies.
    EXPECT_EQ(g.calls("from_host_ptr").size(), 1u);
    // Neither kind of upload may appear in the trace, otherwise the weights would have been copied
    // in spite of the mapping.
    EXPECT_TRUE(g.calls("set ").empty());
    EXPECT_TRUE(g.calls("async").empty());
    // at() throws if there is no mapping, so a missing one fails the test before the address is
    // used.
    const uint8_t * base = static_cast<const uint8_t *>(model->pimpl->mappings.at(0)->addr());
    const uint8_t * data = static_cast<const uint8_t *>(model->layers[0].wq->data);
    // Strictly greater than the start, because the header and metadata lie in front of the first
    // weight in the file.
    EXPECT_TRUE(data > base && data < base + model->pimpl->mappings[0]->size());
    // Although the memory belongs to the file mapping, the buffer is of the device's own type, so
    // the weight still counts as placed on the device.
    EXPECT_STREQ(buft_of(model->layers[0].wq), "FGPU0");
    EXPECT_TRUE(std::regex_search(cap.text(DADE_LOG_LEVEL_INFO),
                                  std::regex("load_tensors: +FGPU0 model buffer size = +[0-9.]+ MiB\n")));
    expect_bytes_equal_file(model.get(), gguf_test_files::tiny_rodiv_tensors(m), "mapped device");
}

// Without a mapping there are only allocated buffers to lock, so the locks are recorded in
// mlock_bufs and mlock_mmaps stays empty.
TEST_F(Fixture, LockingModeLocksEachHostBufferOnce) {
    const std::string path = write(TinyModel{});
    rodiv_test::RecordingOs os;
    rodiv_model_params p = cpu_params();
    p.load_mode = RODIV_LOAD_MODE_MLOCK;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    // One weight context on the CPU: one buffer, locked over its size.
    ASSERT_EQ(model->pimpl->ctxs_bufs.size(), 1u);
    // One lock object for one buffer. The recorded call that follows shows that the system was
    // really asked to lock memory.
    EXPECT_EQ(model->pimpl->mlock_bufs.size(), 1u);
    EXPECT_FALSE(os.named("mlock").empty());
    EXPECT_TRUE(model->pimpl->mlock_mmaps.empty());
}

// The scale is a single number that the loader reads into ple_scale. It is accepted as F32 and
// refused as F16, with otherwise identical files.
TEST_F(Fixture, PerLayerEmbeddingScaleMustBeF32) {
    for (dade_type type : { DADE_TYPE_F32, DADE_TYPE_F16 }) {
        TinyModel m;
        gguf_test_files::GgufBuilder b;
        gguf_test_files::tiny_rodiv_kv(b, m);
        b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
        // A tensor with one element, the smallest size that the error message below allows.
        b.add_tensor({ "per_layer_token_embd.scale", type, { 1 }, true });
        ASSERT_TRUE(b.write(dir + "/p.gguf"));
        RodivLogCapture cap;
        ModelPtr model(rodiv_model_load_from_file((dir + "/p.gguf").c_str(), cpu_params()));
        if (type == DADE_TYPE_F32) {
            ASSERT_NE(model.get(), nullptr);
            // The expected value comes from the same generator that filled the file, which is
            // seeded by the tensor's name, so the test needs no fixed number.
            EXPECT_EQ(model->ple_scale, gguf_test_files::seeded_values("per_layer_token_embd.scale", 1)[0]);
        } else {
            EXPECT_EQ(model.get(), nullptr);
            EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find("per-layer token embedding scale must be F32 with at least "
                                                          "one element"),
                      std::string::npos);
        }
    }
}

// Loads the metadata that the vocabulary needs and stops before the weights. The load counts as
// successful, so the caller gets a usable model object without tensors.
TEST_F(Fixture, VocabularyOnlyLoadSkipsTensors) {
    RodivLogCapture cap;
    rodiv_model_params p = cpu_params();
    p.vocab_only = true;
    ModelPtr model(rodiv_model_load_from_file(write(TinyModel{}).c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_TRUE(model->tensor_map.empty());
    // The model's dimensions are not read in this mode and keep their initial value of 0, although
    // the file contains them. The name is available all the same.
    EXPECT_EQ(model->hparams.n_embd, 0u);
    EXPECT_EQ(model->name, "tiny");
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find("rodiv_model_load: vocab only - skipping tensors\n"), std::string::npos);
}

// Splitting by rows needs a buffer type that can spread a tensor over devices. The fake GPU has
// none, so the load must stop with an error that names the device.
TEST_F(Fixture, RowSplitNeedsSplitBuffers) {
    RodivLogCapture cap;
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    p.split_mode = RODIV_SPLIT_MODE_ROW;
    EXPECT_EQ(rodiv_model_load_from_file(write(TinyModel{}).c_str(), p), nullptr);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find("error loading model: device FGPU0 does not support split buffers\n"),
              std::string::npos);
}

// Builds a model from metadata held in memory. There is no weight file, so the loader creates the
// tensors itself and asks the callback to fill them.
TEST_F(Fixture, CallerMetadataModelGetsItsDataFromTheCallback) {
    TinyModel m;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    struct Seen {
        std::vector<std::string> names;
    } seen;
    // Captures nothing, so that it can be passed as a function pointer; the list of names is
    // reached through the user data argument.
    auto fill = [](dade_tensor * t, void * ud) {
        static_cast<Seen *>(ud)->names.push_back(t->name);
        // The bytes depend on the tensor's name and size, so data that ended up in another tensor
        // would be noticed when it is read back.
        const auto bytes = gguf_test_files::pattern_bytes(t->name, dade_nbytes(t));
        dade_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    };
    // Automatic mode must also work here, where there is no file that could be mapped.
    for (rodiv_load_mode mode : { RODIV_LOAD_MODE_AUTO, RODIV_LOAD_MODE_NONE }) {
        // The list is shared by both loads. Without clearing it the second count would include the
        // names of the first.
        seen.names.clear();
        rodiv_model_params p = cpu_params();
        p.load_mode = mode;
        ModelPtr model(rodiv_model_init_from_user(b.kv(), fill, &seen, p));
        ASSERT_NE(model.get(), nullptr);
        // Every created weight was handed to the callback once and holds
        // what it wrote; the shapes come from the architecture's requests.
        EXPECT_EQ(seen.names.size(), model->tensor_map.size());
        // Without a file to say otherwise, optional weights exist too.
        EXPECT_NE(model->layers[0].bq, nullptr);
        // The separate query, key and value weights are created, and the fused one is not created
        // beside them.
        EXPECT_EQ(model->layers[0].wqkv, nullptr);
        for (const auto & [name, t] : model->tensor_map) {
            std::vector<uint8_t> got(dade_nbytes(t));
            dade_backend_tensor_get(t, got.data(), 0, got.size());
            EXPECT_EQ(got, gguf_test_files::pattern_bytes(name, got.size())) << name;
        }
        // Two KV heads of width 16 give 32 rows, so the shape follows from the metadata alone.
        EXPECT_EQ(model->layers[1].wk->ne[1], 32);
    }
}

// Tensor parallelism over an explicit list with no device in it.
TEST_F(Fixture, TensorSplitModeNeedsADevice) {
    RodivLogCapture cap;
    rodiv_model_params        p      = cpu_params();
    // A list whose first entry is null is an explicit choice of no devices. It differs from
    // leaving p.devices unset, which makes the loader pick from the registry.
    static dade_backend_dev_t none[1] = { nullptr };
    p.devices    = none;
    p.split_mode = RODIV_SPLIT_MODE_TENSOR;
    EXPECT_EQ(rodiv_model_load_from_file(write(TinyModel{}).c_str(), p), nullptr);
    EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR),
              "rodiv_prepare_model_devices: RODIV_SPLIT_MODE_TENSOR needs >= 1 devices\n"
              "rodiv_model_load_from_file_impl: failed to load model\n");
}

// ---------------------------------------------------------------------------
// The model object and the creation operations, without a file load
// ---------------------------------------------------------------------------

TEST_F(Fixture, FreshModelDefaultsAndOversizedEmbedding) {
    // Constructed directly, without the factory or a loader, so the values below are the ones a
    // model has before anything is read.
    rodiv_test::rodiv_model_test_rodiv model(rodiv_model_default_params());
    EXPECT_EQ(model.name, "n/a");
    EXPECT_EQ(model.type_name(), "?B");
    EXPECT_TRUE(model.attn_rot);
    EXPECT_EQ(model.graph_nodes_per_tensor(), 8u);
    EXPECT_EQ(llm_type_name(36), std::string("1B"));
    EXPECT_EQ(llm_type_name(139), std::string("?B"));

    // Without a vocabulary there is no table to read.
    EXPECT_EQ(rodiv_model_get_tok_embd(&model, nullptr), 0);
}

// With 4 blocks plus the output there are 5 layers, and 5 - 2 = 3 is the first one on the device.
// The test asks for the buffer type on both sides of that boundary and then checks that the memory
// report covers both types.
TEST_F(Fixture, LayerBufferTypeAndMemoryBreakdown) {
    TinyModel m;
    m.n_layer = 4;
    rodiv_model_params p = gpu_params({ devices().gpu0 });
    p.n_gpu_layers = 2;  // blocks 3 and the output on the device
    p.load_mode    = RODIV_LOAD_MODE_NONE;
    ModelPtr model(rodiv_model_load_from_file(write(m).c_str(), p));
    ASSERT_NE(model.get(), nullptr);
    EXPECT_STREQ(dade_backend_buft_name(model->select_buft(3)), "FGPU0");
    // Block 0 is on the CPU, but its weights use the host buffer type of the GPU, so they sit in
    // memory that the device can read from quickly.
    EXPECT_STREQ(dade_backend_buft_name(model->select_buft(0)), "FGPU0_Host");
    // A device that runs no addition falls back to the next type of its list
    // that another device serves (its own host type is asked of it too).
    fake(devices().gpu0).cfg.supports_op = [](const dade_tensor * op) { return op->op != DADE_OP_ADD; };
    EXPECT_STREQ(dade_backend_buft_name(model->select_buft(3)), "CPU");
    // The change was made on the shared device. Resetting it here also means the memory report
    // below is taken with normal behaviour.
    fake(devices().gpu0).cfg.supports_op = nullptr;

    size_t total = 0;
    // Summed by name, so that entries of different buffer types with the same name are added up. A
    // missing name gives 0 when it is looked up, and the check for more than 0 then fails.
    std::map<std::string, size_t> by_name;
    for (const auto & [buft, n] : model->memory_breakdown()) {
        by_name[dade_backend_buft_name(buft)] += n;
        total += n;
    }
    EXPECT_GT(by_name["FGPU0"], 0u);
    EXPECT_GT(by_name["FGPU0_Host"], 0u);
    EXPECT_GE(total, rodiv_model_size(model.get()));
}

// The unit depends on the exact count and not on the rounded figure. 999999 is still below a
// million, so it stays in K and is printed as 1000.00, while 1000000000 is exactly at a limit and
// is already shown in B.
TEST_F(Fixture, ModelParamsUnitFollowsTheCount) {
    struct Case {
        uint64_t n;
        const char * line;
    };
    const Case cases[] = {
        { 999999, "print_info: model params          = 1000.00 K\n" },
        { 1000000000, "print_info: model params          = 1.00 B\n" },
        { 2500000, "print_info: model params          = 2.50 M\n" },
        { 3000000000000ull, "print_info: model params          = 3.00 T\n" },
    };
    for (const auto & c : cases) {
        rodiv_test::rodiv_model_test_rodiv model(rodiv_model_default_params());
        model.hparams.vocab_only = true;
        // Sets the element count directly, so counts up to 3 * 10^12 can be tested without a file
        // of that size.
        model.pimpl->n_elements  = c.n;
        RodivLogCapture cap;
        model.print_info();
        EXPECT_NE(cap.text(DADE_LOG_LEVEL_INFO).find(c.line), std::string::npos) << c.line;
    }
}

// Shows where the RoPE parameters of a layer come from: an ordinary layer takes base and scale
// from the context, a sliding window layer from the model, and the choice of frequency factors
// depends on the length of the context.
TEST_F(Fixture, RopeParametersPerLayer) {
    rodiv_test::rodiv_model_test_rodiv model(rodiv_model_default_params());
    auto & hp = model.hparams;
    hp.n_layer_all   = 2;
    hp.n_embd_head_k = hp.n_embd_head_k_swa = 64;
    hp.n_rot         = 64;
    hp.n_rot_swa     = 32;
    // Marks layer 1 as a sliding window layer. Layer 0 stays an ordinary one, so the two calls
    // below cover both kinds.
    hp.swa_layers[1] = 1;
    // Both values differ from those in the context parameters further down, so the result shows
    // which source was used.
    hp.rope_freq_base_train_swa  = 500.0f;
    hp.rope_freq_scale_train_swa = 0.5f;
    hp.n_ctx_orig_yarn = 1024;
    hp.rope_type = RODIV_ROPE_TYPE_NEOX;
    model.layers.resize(2);
    test_util::Context ctx(1 << 12, true);
    // Only the addresses of these tensors are compared; their contents are never looked at.
    model.layers[0].rope_long  = dade_new_tensor_1d(ctx.ctx, DADE_TYPE_F32, 32);
    model.layers[0].rope_short = dade_new_tensor_1d(ctx.ctx, DADE_TYPE_F32, 32);

    rodiv_cparams cp;
    cp.rope_freq_base  = 20000.0f;
    cp.rope_freq_scale = 0.25f;
    cp.n_ctx_seq       = 4096;
    const rodiv_rope_params full = model.get_rope_params(cp, 0);
    EXPECT_EQ(full.n_rot, 64);
    EXPECT_EQ(full.n_nope, 0);
    // Taken from the context parameters, as the sequence length is: 4096 is above the original
    // context of 1024, so the long factors are chosen.
    EXPECT_EQ(full.freq_base, 20000.0f);
    EXPECT_EQ(full.freq_scale, 0.25f);
    EXPECT_EQ(full.freq_factors, model.layers[0].rope_long);
    // Exactly the original context length. The short factors still apply, so the change to the
    // long ones happens only above 1024.
    cp.n_ctx_seq = 1024;
    EXPECT_EQ(model.get_rope_params(cp, 0).freq_factors, model.layers[0].rope_short);

    const rodiv_rope_params swa = model.get_rope_params(cp, 1);
    EXPECT_EQ(swa.n_rot, 32);
    EXPECT_EQ(swa.freq_base, 500.0f);
    EXPECT_EQ(swa.freq_scale, 0.5f);
    // The indexer uses the context's base and scale even on layer 1, where the ordinary query has
    // just returned the sliding window values.
    const rodiv_rope_params idx = model.get_rope_params_indexer(cp, 1);
    EXPECT_EQ(idx.freq_base, 20000.0f);
    EXPECT_EQ(idx.freq_scale, 0.25f);
    EXPECT_EQ(idx.rope_type, RODIV_ROPE_TYPE_NEOX);
    EXPECT_EQ(idx.freq_factors, nullptr);

    // A layer without RoPE rotates nothing; with an MLA rank the rest of
    // the key head is not rotated.
    hp.nope_layer = 0;
    // With a key head of 64 and 48 rotated dimensions, 64 - 48 = 16 are left without rotation.
    hp.n_lora_kv  = 16;
    hp.n_rot      = 48;
    // Nothing is rotated on this layer although hp.n_rot is 48: the setting for layers without
    // RoPE takes precedence.
    EXPECT_EQ(model.get_rope_params(cp, 0).n_rot, 0);
    EXPECT_EQ(model.get_rope_params(cp, 0).n_nope, 16);
}

// The number of floats must be refused when it exceeds 2^32. The table is replaced by an oversized
// one, since no real table of that size is needed to reach the check.
TEST_F(Fixture, TokenEmbeddingPastFourGigaElementsIsAnError) {
    TinyModel m;
    ModelPtr model(rodiv_model_load_from_file(write(m).c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    test_util::Context ctx(1 << 16, true);
    // 65536 * 65537 = 2^32 + 65536 elements, one row more than the limit. The context is asked not
    // to allocate, so this is only a description of a tensor.
    dade_tensor * big = dade_new_tensor_2d(ctx.ctx, DADE_TYPE_F32, int64_t(1) << 16, (int64_t(1) << 16) + 1);
    dade_tensor * keep = model->tok_embd;
    model->tok_embd = big;
    RodivLogCapture cap;
    // The output pointer is null, so the size has to be checked before anything is written.
    EXPECT_EQ(rodiv_model_get_tok_embd(model.get(), nullptr), -1);
    EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR).find("more than 2^32"), std::string::npos);
    model->tok_embd = keep;
}

// Exercises the helpers that create tensors: the handling of fused weights with separate biases,
// the flags for NextN blocks and the creation of small derived tensors.
TEST_F(Fixture, CreationOperations) {
    TinyModel m;
    m.fused_qkv = true;
    gguf_test_files::GgufBuilder b;
    gguf_test_files::tiny_rodiv_kv(b, m);
    b.add_tensors(gguf_test_files::tiny_rodiv_tensors(m));
    // Fused weight of block 0 with separate biases.
    for (const char * t : { "attn_q", "attn_k", "attn_v" }) {
        // The query bias has 64 entries, one per output of the weight. Key and value have 32,
        // which is 2 KV heads times 16.
        b.add_tensor({ std::string("blk.0.") + t + ".bias", DADE_TYPE_F32, { std::string(t) == "attn_q" ? 64 : 32 }, true });
    }
    ASSERT_TRUE(b.write(dir + "/c.gguf"));
    ModelPtr model(rodiv_model_load_from_file((dir + "/c.gguf").c_str(), cpu_params()));
    ASSERT_NE(model.get(), nullptr);
    const rodiv_layer & l0 = model->layers[0];
    EXPECT_NE(l0.wqkv, nullptr);
    // The biases are looked up independently of the weight: the weight is fused, the fused bias is
    // missing, and the three separate ones are found instead.
    EXPECT_EQ(l0.bqkv, nullptr);
    EXPECT_NE(l0.bq, nullptr);
    EXPECT_NE(l0.bk, nullptr);
    EXPECT_NE(l0.bv, nullptr);
    // Biases were added for block 0 only. Their absence in block 1 is accepted and leaves a null
    // pointer.
    EXPECT_EQ(model->layers[1].bq, nullptr);

    auto * base = dynamic_cast<rodiv_model_base *>(model.get());
    ASSERT_NE(base, nullptr);
    // No NextN blocks: their tensors are skipped unless they are loaded.
    {
        rodiv_model_loader ml(nullptr, nullptr, nullptr, dir + "/c.gguf", {}, nullptr, RODIV_LOAD_MODE_NONE, false,
                              false, false, false, nullptr, nullptr);
        // The result carries two sets of flags in one 64-bit number. The lower half is 0 and the
        // upper half holds the skip flag, so a caller has to separate the halves before using
        // them.
        const uint64_t f = base->nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
        EXPECT_EQ(uint32_t(f), 0u);
        EXPECT_EQ(uint32_t(f >> 32), uint32_t(rodiv_model_loader::TENSOR_SKIP));
    }
    {
        // Differs from the loader above in a single argument, which is enough to remove the skip
        // flag from the result.
        rodiv_model_loader ml(nullptr, nullptr, nullptr, dir + "/c.gguf", {}, nullptr, RODIV_LOAD_MODE_NONE, false,
                              false, true, false, nullptr, nullptr);
        EXPECT_EQ(base->nextn_flags(ml, LLM_TENSOR_ATTN_NORM), 0u);
    }

    // A derived f32 tensor beside a mapped host weight lands in the CPU's own
    // buffer type.
    EXPECT_STRNE(buft_of(l0.attn_norm), "CPU");
    const float vals[6] = { 1, 2, 3, 4, 5, 6 };
    // The second argument decides the placement: the new tensor goes next to that weight. The
    // sizes are 3, 2 and 1, so 3 * 2 * 1 = 6 values are read from vals.
    dade_tensor * d = base->make_derived_f32("derived", l0.attn_norm, 3, 2, 1, vals);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(buft_of(d), "CPU");
    float back[6];
    dade_backend_tensor_get(d, back, 0, sizeof(back));
    EXPECT_EQ(memcmp(back, vals, sizeof(vals)), 0);
    test_util::Context ctx(1 << 12, true);
    // A neighbour that has no buffer gives no place to put the new tensor, so the result is null.
    // The next line shows the same for a missing neighbour.
    EXPECT_EQ(base->make_derived_f32("x", dade_new_tensor_1d(ctx.ctx, DADE_TYPE_F32, 4), 4, 1, 1, vals), nullptr);
    EXPECT_EQ(base->make_derived_f32("x", nullptr, 4, 1, 1, vals), nullptr);
}

// ---------------------------------------------------------------------------
// Hostile files: refused with their reason, never loaded past the records
// ---------------------------------------------------------------------------

struct HostileModelFile : Fixture {
    // The part of the model that a stage asks for: the blocks from start up to but not including
    // end, and whether it is the first or last stage.
    struct Stage {
        const char * name;
        int          start, end;
        bool         first, last;
    };
    // Uses the CPU parameters, so the cases differ in the requested range and stage flags alone.
    static rodiv_model_params params_of(const Stage & s) {
        rodiv_model_params p = cpu_params();
        p.layer_start        = s.start;
        p.layer_end          = s.end;
        p.is_first_stage     = s.first;
        p.is_last_stage      = s.last;
        return p;
    }
};

// The end of the range may lie past the last block. It is then limited to the number of blocks,
// and the load succeeds.
TEST_F(HostileModelFile, LayerEndPastTheBlocksStopsAtTheLastBlock) {
    const Stage stages[] = {
        { "whole", 0, 100, true, true },
        { "first stage", 0, 5, true, false },
        { "last stage", 2, 100, false, true },
        { "middle stage", 1, 100, false, false },
    };
    TinyModel m;
    m.n_layer = 4;
    const std::string path = write(m);
    for (const Stage & s : stages) {
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), params_of(s)));
        ASSERT_NE(model.get(), nullptr) << s.name;
        // Fatal, because the loop below indexes the records. It also shows that the number of
        // records follows the file and not the requested end of 5 or 100.
        ASSERT_EQ(model->layers.size(), 4u) << s.name;
        for (int il = 0; il < 4; ++il) {
            // Every end lies past the four blocks, so the start alone decides: for the stage that
            // starts at 2, blocks 0 and 1 must be empty and blocks 2 and 3 filled.
            EXPECT_EQ(model->layers[size_t(il)].attn_norm != nullptr, il >= s.start) << s.name << " " << il;
        }
    }
}

// A file whose "block_count" is below the blocks its tensors hold: whatever
// range a stage asks for, the load is refused before a layer record is
// filled (a layer end past the count once wrote past the records).
TEST_F(HostileModelFile, TensorsOfUndeclaredBlocksAreRefused) {
    const Stage stages[] = {
        { "whole", 0, 0, true, true },
        { "layer end past the count", 0, 100, true, true },
        { "first stage past the count", 0, 100, true, false },
        { "middle stage", 1, 0, false, false },
        { "inside the declared blocks", 0, 1, true, false },
    };
    TinyModel m;
    m.n_layer     = 4;
    // The file holds tensors for blocks 0 to 3 but declares two, so block 2 is the first one that
    // is not covered.
    m.block_count = 2;
    const std::string path = write(m);
    for (const Stage & s : stages) {
        RodivLogCapture cap;
        EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), params_of(s)), nullptr) << s.name;
        // The message is the same for every stage, including the one that asks only for block 0.
        // The check therefore concerns the file as a whole and not the requested range.
        EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR),
                  "rodiv_model_load: error loading model: tensor 'blk.2.attn_k.weight' belongs to a block past the 2 "
                  "blocks that rodiv.block_count declares\nrodiv_model_load_from_file_impl: failed to load model\n")
            << s.name;
    }
}

// The epsilon keeps a normalisation away from division by zero, so a negative or non-finite value
// is refused when the hyperparameters are read, and the message shows the value.
TEST_F(HostileModelFile, NormEpsilonThatIsNegativeOrNotFiniteIsRefused) {
    struct Case {
        float        eps;
        const char * shown;
    };
    // The second field is the value as it is printed in the error. Both infinities are listed
    // because a test for negative values alone would let the positive one through.
    const Case cases[] = {
        { -1e-5f, "-1e-05" },
        { std::numeric_limits<float>::quiet_NaN(), "nan" },
        { std::numeric_limits<float>::infinity(), "inf" },
        { -std::numeric_limits<float>::infinity(), "-inf" },
    };
    for (const Case & c : cases) {
        TinyModel m;
        m.rms_eps              = c.eps;
        const std::string path = write(m);
        RodivLogCapture   cap;
        EXPECT_EQ(rodiv_model_load_from_file(path.c_str(), cpu_params()), nullptr) << c.shown;
        EXPECT_EQ(cap.text(DADE_LOG_LEVEL_ERROR),
                  std::string("rodiv_model_load: error loading model: error loading model hyperparameters: "
                              "rodiv.attention.layer_norm_rms_epsilon is ") +
                      c.shown +
                      ": a norm epsilon must be finite and not negative\n"
                      "rodiv_model_load_from_file_impl: failed to load model\n")
            << c.shown;
    }
}

// A FIFO, a directory or a device as the model file or as one of its files
// is refused at once, naming the path. The test holds the FIFO open for
// reading and writing itself, so that a loader that opened it anyway would
// fail late instead of waiting for a writer forever.
TEST_F(HostileModelFile, FilesThatAreNotRegularAreRefusedAtOnce) {
    const std::string fifo = dir + "/fifo.gguf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading and writing does not wait for another process on Linux. The
    // descriptor stays open for the whole loop and is closed at the end.
    const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // A valid model, used as the first file of the set below, so that the second file is the only
    // possible reason for the refusal.
    const std::string model = write(TinyModel{});
    // The three kinds of path are a FIFO, a directory and a character device. Each one is tried
    // first as the only file and then as the second file of a set.
    for (const std::string & bad : { fifo, dir, std::string("/dev/null") }) {
        {
            RodivLogCapture cap;
            EXPECT_EQ(rodiv_model_load_from_file(bad.c_str(), cpu_params()), nullptr) << bad;
            EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR)
                          .find("rodiv_model_loader: failed to load model from " + bad + ": not a regular file\n"),
                      std::string::npos)
                << cap.text();
        }
        {
            const char *       files[] = { model.c_str(), bad.c_str() };
            rodiv_model_params p       = cpu_params();
            // States that the list is a set of model files. The error then speaks of a split,
            // which tells this road apart from the single file one above.
            p.shard_set                = true;
            RodivLogCapture cap;
            EXPECT_EQ(rodiv_model_load_from_splits(files, 2, p), nullptr) << bad;
            EXPECT_NE(cap.text(DADE_LOG_LEVEL_ERROR)
                          .find("rodiv_model_loader: failed to load GGUF split from " + bad + ": not a regular file\n"),
                      std::string::npos)
                << cap.text();
        }
    }
    close(held);
}

} // namespace

}  // namespace test_rodiv_model_load
