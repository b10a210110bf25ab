// Entry points of the library: split-file names, load-mode and setting names,
// capability queries, the defaults of the load parameters and the load
// routine's failure lines up to the end of this build's load (after the
// loader and its summary).
#include "gguf_builder.h"
#include "rodiv-model-load.h"
#include "rodiv.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include "dade-backend-reg.h"

#include <string.h>

namespace test_rodiv_entry {

using rodiv_test::RodivLogCapture;

namespace {

// The split number is zero-based in the call and one-based in the name. The result is the length
// without the terminator, or 0 when the name does not fit.
TEST(RodivEntry, SplitPath) {
    char buf[64];
    // "model" is 5 characters, "-00001-of-00003" is 15 and ".gguf" is 5, which gives 25.
    EXPECT_EQ(rodiv_split_path(buf, sizeof(buf), "model", 0, 3), 25);
    EXPECT_STREQ(buf, "model-00001-of-00003.gguf");
    EXPECT_EQ(rodiv_split_path(buf, 10, "model", 0, 3), 0);
    // The boundary: 25 characters and the terminator need 26 bytes, so 26 succeeds and 25 is
    // refused.
    EXPECT_EQ(rodiv_split_path(buf, 26, "model", 0, 3), 25);
    EXPECT_EQ(rodiv_split_path(buf, 25, "model", 0, 3), 0);
    // Zero-based 11 becomes 00012, the last of 12 splits. The length is 4 + 20 = 24.
    EXPECT_EQ(rodiv_split_path(buf, sizeof(buf), "/d/m", 11, 12), 24);
    EXPECT_STREQ(buf, "/d/m-00012-of-00012.gguf");
}

// The inverse of the path function: it strips the suffix built from the number and count, and
// returns the prefix length or 0 when the path does not end in exactly that suffix.
TEST(RodivEntry, SplitPrefix) {
    struct Case {
        const char * path;
        int          split_no, split_count;
        int          want;
        const char * prefix;
    };
    // The zero results cover a split number that disagrees with the name, a name with nothing
    // before the suffix, and text after the extension. The numbers are zero-based, so 1 of 3
    // matches 00002.
    const Case cases[] = {
        { "model-00002-of-00003.gguf", 1, 3, 5, "model" },
        { "model-00002-of-00003.gguf", 0, 3, 0, nullptr },
        { "-00002-of-00003.gguf", 1, 3, 0, nullptr },
        { "/a/b/m-00001-of-00002.gguf", 0, 2, 6, "/a/b/m" },
        { "m-00001-of-00002.gguf.bak", 0, 2, 0, nullptr },
    };
    for (const auto & c : cases) {
        char buf[64];
        // The marker shows whether the buffer was written: on a result of 0 it must be left as it
        // was.
        strcpy(buf, "untouched");
        EXPECT_EQ(rodiv_split_prefix(buf, sizeof(buf), c.path, c.split_no, c.split_count), c.want) << c.path;
        EXPECT_STREQ(buf, c.prefix ? c.prefix : "untouched") << c.path;
    }
    // A short buffer gets the beginning of the prefix; the length is the whole.
    char small[4];
    // Unlike the path function, a short buffer is not an error here. Three characters and the
    // terminator fit in 4 bytes, while the result is still 5, so a caller can detect truncation by
    // comparing it with the buffer size.
    EXPECT_EQ(rodiv_split_prefix(small, sizeof(small), "model-00002-of-00003.gguf", 1, 3), 5);
    EXPECT_STREQ(small, "mod");
}

TEST(RodivEntry, Names) {
    struct Case {
        rodiv_load_mode mode;
        const char *    name;
    };
    const Case cases[] = {
        { RODIV_LOAD_MODE_AUTO, "auto" }, { RODIV_LOAD_MODE_NONE, "none" },   { RODIV_LOAD_MODE_MMAP, "mmap" },
        { RODIV_LOAD_MODE_MLOCK, "mlock" }, { RODIV_LOAD_MODE_MMAP_MLOCK, "mmap+mlock" }, { RODIV_LOAD_MODE_DIO, "dio" },
    };
    // The loop variable has to be a reference, because its address is used to work out the row
    // number.
    for (const auto & c : cases) {
        EXPECT_STREQ(rodiv_load_mode_name(c.mode), c.name);
        EXPECT_EQ(rodiv_load_mode_from_str(c.name), c.mode);
        // The table is in enum order starting at -1, so row 0 is auto with value -1 and row 5 is
        // dio with value 4. A mode inserted in the middle would shift the values and fail here.
        EXPECT_EQ(int(c.mode), int(&c - cases) - 1);
    }
    EXPECT_STREQ(rodiv_flash_attn_type_name(RODIV_FLASH_ATTN_TYPE_AUTO), "auto");
    EXPECT_STREQ(rodiv_flash_attn_type_name(RODIV_FLASH_ATTN_TYPE_DISABLED), "disabled");
    EXPECT_STREQ(rodiv_flash_attn_type_name(RODIV_FLASH_ATTN_TYPE_ENABLED), "enabled");
    EXPECT_STREQ(rodiv_version(), "1.0.0-dev");
}

TEST(RodivEntryDeathTest, UnknownNamesAndMissingMetadataEndTheProcess) {
    rodiv_test::configure_death_tests();
    // Names are matched with case, and an unknown one ends the process instead of returning a
    // default. Callers must check user input before converting it.
    EXPECT_DEATH(rodiv_load_mode_from_str("MMAP"), "unknown load mode: MMAP");
    EXPECT_DEATH(rodiv_load_mode_from_str(""), "unknown load mode: ");
    // Missing metadata trips an assertion, unlike the failures in
    // LoadFailuresGiveNullAndTheirLines, which log and return null.
    EXPECT_DEATH(rodiv_model_init_from_user(nullptr, nullptr, nullptr, rodiv_model_default_params()),
                 test_util::assert_re("metadata != nullptr"));
}

TEST(RodivEntry, Capabilities) {
    rodiv_backend_init();
    // The machine has the CPU alone; GPU-like devices and an RPC registry
    // come only from the fake devices other tests of the program registered
    // (registrations last for the process), and the answers follow them.
    bool gpu_like = false;
    // The expected answers are computed from the live device list rather than fixed, so the test
    // does not depend on which tests ran earlier in the process.
    for (size_t i = 0; i < dade_backend_dev_count(); ++i) {
        const enum dade_backend_dev_type t = dade_backend_dev_type(dade_backend_dev_get(i));
        gpu_like |= t == DADE_BACKEND_DEVICE_TYPE_GPU || t == DADE_BACKEND_DEVICE_TYPE_IGPU;
    }
    bool rpc = false;
    for (size_t i = 0; i < dade_backend_reg_count(); ++i) {
        rpc |= strcmp(dade_backend_reg_name(dade_backend_reg_get(i)), "RPC") == 0;
    }
    // An RPC registry alone is enough for offload to be reported, even when no GPU-like device is
    // listed.
    EXPECT_EQ(rodiv_supports_gpu_offload(), gpu_like || rpc);
    EXPECT_EQ(rodiv_supports_rpc(), rpc);
    EXPECT_TRUE(rodiv_supports_mmap());
    EXPECT_TRUE(rodiv_supports_mlock());
    EXPECT_EQ(rodiv_max_devices(), 16u);
    EXPECT_EQ(rodiv_max_tensor_buft_overrides(), 4096u);
    EXPECT_GT(rodiv_time_us(), 0);
    rodiv_numa_init(0);

    std::string want;
    dade_backend_reg_t reg = dade_backend_reg_get(0);
    auto get_features = (dade_backend_get_features_t) dade_backend_reg_get_proc_address(reg, "dade_backend_get_features");
    ASSERT_NE(get_features, nullptr);
    want = std::string(dade_backend_reg_name(reg)) + " : ";
    // The feature array has no length; an entry with a null name ends it.
    for (dade_backend_feature * f = get_features(reg); f->name; f++) {
        want += std::string(f->name) + " = " + f->value + " | ";
    }
    // Only the beginning is compared, since other registries may add their own text after the
    // first one.
    EXPECT_EQ(std::string(rodiv_print_system_info()).substr(0, want.size()), want);
    EXPECT_EQ(std::string(rodiv_print_system_info()), std::string(rodiv_print_system_info()));  // cleared each call
}

TEST(RodivEntry, DefaultParams) {
    // Callers start from these defaults and change single fields, so a changed default alters the
    // behaviour of code that never mentions the field.
    const rodiv_model_params p = rodiv_model_default_params();
    EXPECT_EQ(p.devices, nullptr);
    EXPECT_EQ(p.tensor_buft_overrides, nullptr);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.split_mode, RODIV_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.load_mode, RODIV_LOAD_MODE_AUTO);
    EXPECT_EQ(p.lazy_read_mode, 1);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
    EXPECT_FALSE(p.vocab_only || p.check_tensors || p.no_host || p.no_alloc || p.load_nextn || p.shard_set);
    EXPECT_TRUE(p.use_extra_bufts);
    EXPECT_EQ(p.layer_start, 0);
    EXPECT_EQ(p.layer_end, 0);
    EXPECT_TRUE(p.is_first_stage && p.is_last_stage);
    EXPECT_EQ(p.expert_window + p.lookahead_k + p.lookahead_mode, 0);
}

// The line logged last when a load was started and then failed. Both tests below use it. Requests
// rejected for their arguments never get that far and do not log it.
const std::string k_failed = "rodiv_model_load_from_file_impl: failed to load model\n";

TEST(RodivEntry, LoadFailuresGiveNullAndTheirLines) {
    const std::string dir = gguf_test::make_temp_dir();
    gguf_test_files::GgufBuilder b;
    b.set_str("general.architecture", "rodiv").add_tensors(gguf_test_files::tiny_model_tensors(1));
    ASSERT_TRUE(b.write(dir + "/m.gguf"));
    rodiv_model_params params = rodiv_model_default_params();
    // Mapping is turned off here, while the next test keeps the default automatic mode.
    params.load_mode = RODIV_LOAD_MODE_NONE;

    struct Case {
        const char *             name;
        // The load is kept as a callable so that it runs inside the loop, after that case's log
        // capture has begun.
        std::function<rodiv_model *()> load;
        std::vector<std::string> errors;
    };
    FILE * f = fopen((dir + "/m.gguf").c_str(), "rb");
    // An empty context is enough, because the number of sources is checked before the metadata is
    // read.
    gguf_context * meta = gguf_init_empty();
    const char * paths[] = { "" };
    const std::string exactly_one =
        "rodiv_model_load_from_file_impl: exactly one out metadata, path_model, and file must be defined\n";
    // A load takes exactly one source: metadata, a path or an open file. None and two are refused
    // with the same line, and the entry points that pass on an empty path end up at that same
    // check.
    const std::vector<Case> cases = {
        { "no source", [&] { return rodiv_model_load_from_file("", params); }, { exactly_one } },
        { "path and file", [&] { return rodiv_model_load_from_file_impl(nullptr, nullptr, nullptr, dir + "/m.gguf", {}, f, params); },
          { exactly_one } },
        { "metadata and path", [&] { return rodiv_model_load_from_file_impl(meta, nullptr, nullptr, dir + "/m.gguf", {}, nullptr, params); },
          { exactly_one } },
        { "empty first split", [&] { return rodiv_model_load_from_splits(paths, 1, params); }, { exactly_one } },
        { "empty split list", [&] { return rodiv_model_load_from_splits(paths, 0, params); },
          { "rodiv_model_load_from_splits: list of splits is empty\n" } },
        { "null file", [&] { return rodiv_model_load_from_file_ptr(nullptr, params); },
          { "rodiv_model_load_from_file_ptr: file is NULL\n" } },
        { "missing file", [&] { return rodiv_model_load_from_file((dir + "/none.gguf").c_str(), params); },
          { "rodiv_model_load: error loading model: rodiv_model_loader: failed to load model from " + dir +
                "/none.gguf: No such file or directory\n",
            k_failed } },
    };
    for (const auto & c : cases) {
        RodivLogCapture cap;
        EXPECT_EQ(c.load(), nullptr) << c.name;
        std::vector<std::string> errors;
        for (const auto & e : cap.texts(DADE_LOG_LEVEL_ERROR)) {
            // Keeps only lines that start with the library's own prefix, so the comparison does
            // not depend on the wording of lower layers.
            if (e.rfind("rodiv_", 0) == 0) {  // the GGUF reader's own line aside
                errors.push_back(e);
            }
        }
        EXPECT_EQ(errors, c.errors) << c.name;
    }
    // The test opened the file and closes it itself; passing it to a load does not hand over
    // ownership.
    fclose(f);
    gguf_free(meta);
    gguf_test_files::remove_dir(dir);
}

TEST(RodivEntry, EveryLoadReachesTheArchitectureFactory) {
    // an architecture of the table that the factory refuses (every other
    // name of the table has its class)
    const std::string dir = gguf_test::make_temp_dir();
    gguf_test_files::GgufBuilder b;
    // The name is known to the loader but has no model class, so the load gets through the loader
    // and its summary and then stops at the factory with a fixed message.
    b.set_str("general.architecture", "gptj").add_tensors(gguf_test_files::tiny_model_tensors(1));
    ASSERT_TRUE(b.write(dir + "/m.gguf"));
    const std::string not_here = "rodiv_model_load: error loading model: unsupported model architecture: 'gptj'\n";

    rodiv_model_params params = rodiv_model_default_params();
    FILE * f = fopen((dir + "/m.gguf").c_str(), "rb");
    gguf_context * meta = gguf_init_empty();
    // The metadata-only route has no file to take the architecture from, so it is set directly.
    gguf_set_val_str(meta, "general.architecture", "gptj");
    const char * paths[] = { nullptr };
    const std::string path = dir + "/m.gguf";
    // The array stores a bare pointer into path, so that string must outlive the loads.
    paths[0] = path.c_str();
    // The order matters to the loop below: the first three read the file, and the last has
    // metadata only and is left out of the file size check.
    const std::vector<std::function<rodiv_model *()>> loads = {
        [&] { return rodiv_model_load_from_file(path.c_str(), params); },
        [&] { return rodiv_model_load_from_splits(paths, 1, params); },
        [&] { return rodiv_model_load_from_file_ptr(f, params); },
        [&] { return rodiv_model_init_from_user(meta, nullptr, nullptr, params); },
    };
    for (size_t i = 0; i < loads.size(); ++i) {
        RodivLogCapture cap;
        EXPECT_EQ(loads[i](), nullptr) << i;
        // Two error lines in this order: the reason first, then the general failure line from the
        // outer routine.
        EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_ERROR), (std::vector<std::string>{ not_here, k_failed })) << i;
        const auto info = cap.texts(DADE_LOG_LEVEL_INFO);
        // Stops the test before the indexing below, where size() - 3 would wrap around on a
        // shorter list.
        ASSERT_GE(info.size(), 3u);
        EXPECT_EQ(info[info.size() - 3], "print_info: file format = GGUF V3 (latest)\n") << i;
        EXPECT_EQ(info[info.size() - 2], "print_info: file type   = (guessed) all F32\n") << i;
        // 8256 * 4 = 33024 bytes, which is 0.0315 MiB and prints as 0.03, and 33024 * 8 / 8256
        // gives 32 bits per weight.
        if (i < 3) {  // 8,256 f32 elements
            EXPECT_EQ(info.back(), "print_info: file size   = 0.03 MiB (32.00 BPW) \n") << i;
        }
        // The handle is still open after a load, so its position is put back to the start for
        // whichever load reads it next.
        rewind(f);
    }
    fclose(f);
    gguf_free(meta);
    gguf_test_files::remove_dir(dir);
}

} // namespace

}  // namespace test_rodiv_entry
