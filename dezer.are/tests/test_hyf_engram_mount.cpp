// Engram part files through the exported functions: every mount failure
// from a crafted part, the skipped part of a module outside the stage, the
// tiers, refusal texts, consumer and n-gram queries, set-ids, clear, and
// the state going with its model.
#include "hyf_engram_fixture.h"

#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using engram_test_files::KeyKind;
using engram_test_files::PartSpec;
using hyf_test::flash_fixture;
using hyf_test::meta_spec;

// Scratch directory owned for one test: created on construction and removed with its contents on
// destruction. The tests declare it before the fixture, so it is destroyed after the fixture and
// the part files outlast the model that mounted them.
struct TempDir {
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { gguf_test_files::remove_dir(path); }
};

// The state of a model, copied under the lock; false without one.
bool state_of(const void * key, hyf_engram_state * out = nullptr) {
    // The lock covers both the lookup and the copy, since the iterator points into the shared map.
    // It is released on return, so callers check a snapshot and can go on calling the exported
    // functions.
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    auto it = g_hyf_engram.find(key);
    if (it == g_hyf_engram.end()) {
        return false;
    }
    // Only these fields are copied; whatever else the struct holds keeps the value it had in out.
    // A caller that passes no out just asks whether an entry exists.
    if (out != nullptr) {
        out->parts      = it->second.parts;
        out->tier       = it->second.tier;
        out->ids        = it->second.ids;
        out->run_error  = it->second.run_error;
        out->ram_bytes  = it->second.ram_bytes;
        out->ram_locked = it->second.ram_locked;
    }
    return true;
}

// Lists the mounted heads in ascending order; the index into parts is the head number over the
// whole model, not within one layer. The result is empty both without a state and with a state
// that has nothing mounted, so tests that care about the difference call state_of as well.
std::vector<int64_t> mounted_heads(const void * key) {
    hyf_engram_state st;
    std::vector<int64_t> out;
    if (state_of(key, &st)) {
        for (size_t g = 0; g < st.parts.size(); ++g) {
            if (st.parts[g].mounted) {
                out.push_back(int64_t(g));
            }
        }
    }
    return out;
}

// n = 3, c = 1: H = 2 heads per layer; layers 1 and 4: heads 0, 1 (module 0)
// and 2, 3 (module 1); 300 rows of 16 bytes each.
meta_spec small_model() { return meta_spec{}; }

// Each case takes the valid part for head 2 and spoils one property, so the refusal text shows
// which check rejected it. Head 2 is used because its module (1) and its first row (2 * 300 = 600)
// are both nonzero, so a wrong module or start stands out.
TEST(HyfMount, FailureTextsFromCraftedParts) {
    TempDir dir;
    struct Case {
        const char *                    name;
        std::function<void(PartSpec &)> spoil;
        const char *                    text;  // followed by the path
    };
    // The expected texts also fix which check answers. Head 4 is the first number past the valid 0
    // .. 3. A tensor of 299 rows under a header that says 300 is a bad header, while a header that
    // differs from the model's own range is a table mismatch.
    const Case cases[] = {
        { "no tensor", [](PartSpec & p) { p.no_tensor = true; }, "hyflash-engram-part-no-tensor: " },
        { "f32 table", [](PartSpec & p) { p.type = DADE_TYPE_F32; }, "hyflash-engram-part-bad-dtype (want f8_e4m3): " },
        { "width 8", [](PartSpec & p) { p.width = 8; }, "hyflash-engram-part-bad-width: " },
        { "head missing", [](PartSpec & p) { p.head_kind = KeyKind::MISSING; }, "hyflash-engram-part-bad-header: " },
        { "head a string", [](PartSpec & p) { p.head_kind = KeyKind::STR; }, "hyflash-engram-part-bad-header: " },
        { "head 4 of 4", [](PartSpec & p) { p.head = 4; }, "hyflash-engram-part-bad-header: " },
        { "row start negative",
          [](PartSpec & p) {
              p.row_start  = -5;
              // A negative start needs a signed key type to reach the file as -5.
              p.start_kind = KeyKind::I64;
          },
          "hyflash-engram-part-bad-header: " },
        { "row count against the tensor", [](PartSpec & p) { p.table_rows = 299; }, "hyflash-engram-part-bad-header: " },
        { "module missing", [](PartSpec & p) { p.module_kind = KeyKind::MISSING; },
          "hyflash-engram-part-module-mismatch: " },
        { "module 0 for head 2", [](PartSpec & p) { p.module = 0; }, "hyflash-engram-part-module-mismatch: " },
        { "row start differs", [](PartSpec & p) { p.row_start = 601; },
          "hyflash-engram-part-table-mismatch (head range differs from this model): " },
        { "row count differs",
          [](PartSpec & p) {
              // The model gives head 2 300 rows, so a part that announces 200 does not fit its
              // range.
              p.row_count = 200;
          },
          "hyflash-engram-part-table-mismatch (head range differs from this model): " },
    };
    for (const Case & c : cases) {
        // A new fixture for each case, so no mounted head or fixed tier carries over from the one
        // before.
        flash_fixture f(small_model(), 0, 8);
        PartSpec p = f.part(2);
        c.spoil(p);
        const std::string path = dir.path + "/part.gguf";
        ASSERT_TRUE(engram_test_files::write_part(path, p)) << c.name;
        EXPECT_EQ(f.mount({ path }, 0), -1) << c.name;
        EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), c.text + path) << c.name;
        // A rejected part must not leave its head marked as mounted.
        EXPECT_TRUE(mounted_heads(f.model.get()).empty()) << c.name;
        rodiv_hy_v4_flash_engram_clear(f.model.get());
    }
}

// One model goes through every failure in turn, always in tier 0 so that the tier check cannot
// answer instead. The last line then shows that none of the failed mounts left a head behind.
TEST(HyfMount, PathFailures) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);

    EXPECT_EQ(f.mount({ "" }, 0), -1);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_error(), "hyflash-engram-part-bad-path: empty path");
    // The exported function is called directly here because the array has to hold a null entry. A
    // null path gets the same text as an empty one.
    const char * null_path[] = { nullptr };
    EXPECT_EQ(rodiv_hy_v4_flash_engram_mount(f.model.get(), null_path, 1, 0), -1);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_error(), "hyflash-engram-part-bad-path: empty path");

    const std::string text = dir.path + "/text.gguf";
    FILE * t = fopen(text.c_str(), "w");
    fputs("not a container", t);
    fclose(t);
    EXPECT_EQ(f.mount({ text }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-not-gguf: " + text);
    // A path that does not exist gets the same not-gguf text as a file with the wrong content, so
    // the text alone does not tell the two apart.
    EXPECT_EQ(f.mount({ dir.path + "/absent.gguf" }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-not-gguf: " + dir.path + "/absent.gguf");

    // neither a directory nor a FIFO is opened (a FIFO would block the read)
    EXPECT_EQ(f.mount({ dir.path }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-unreadable: " + dir.path);
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(f.mount({ fifo }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-unreadable: " + fifo);
    unlink(fifo.c_str());

    // cut inside the table: the last byte cannot be read
    const std::vector<std::string> paths = f.write_parts(dir.path, { 1 });
    struct stat sb;
    ASSERT_EQ(stat(paths[0].c_str(), &sb), 0);
    // Dropping a single byte leaves the header and metadata whole. The part passes those checks
    // and fails only when the end of its table is needed.
    ASSERT_TRUE(gguf_test_files::truncate_file(paths[0], size_t(sb.st_size) - 1));
    EXPECT_EQ(f.mount(paths, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-truncated: " + paths[0]);
    EXPECT_TRUE(mounted_heads(f.model.get()).empty());
}

// Each head writes all four of its keys in one integer type: head 0 in U32, head 1 in I32, head 2
// in U64 and head 3 in I64. All four must mount together, so a type that is not accepted shows up
// as a failed mount.
TEST(HyfMount, KeysOfEveryIntegerTypeMount) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);
    const KeyKind kinds[] = { KeyKind::U32, KeyKind::I32, KeyKind::U64, KeyKind::I64 };
    std::vector<std::string> paths;
    for (int64_t g = 0; g < 4; ++g) {
        PartSpec p = f.part(g);
        p.head_kind = p.start_kind = p.count_kind = p.module_kind = kinds[g];
        paths.push_back(dir.path + "/k" + std::to_string(g) + ".gguf");
        ASSERT_TRUE(engram_test_files::write_part(paths.back(), p));
    }
    EXPECT_EQ(f.mount(paths, 0), 0) << rodiv_hy_v4_flash_engram_error();
    // A successful mount leaves the error text empty rather than null.
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_error(), "");
    EXPECT_EQ(mounted_heads(f.model.get()), (std::vector<int64_t>{ 0, 1, 2, 3 }));
    // A null refusal means that every head the model's layers need is mounted.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()), nullptr);
}

// A duplicate is recognised by the head number in the metadata, not by the path: the copy has its
// own file name but also holds head 0.
TEST(HyfMount, DuplicateHeadsInOneCallAndAcrossCalls) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);
    const std::vector<std::string> a = f.write_parts(dir.path, { 0, 1 });
    const std::string copy = dir.path + "/copy-of-0.gguf";
    ASSERT_TRUE(engram_test_files::write_part(copy, f.part(0)));

    // Paths are handled in order and a failure does not undo the earlier ones. Head 0 mounts, the
    // copy stops the call, and a[1] is never reached, although the call as a whole returns -1.
    EXPECT_EQ(f.mount({ a[0], copy, a[1] }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-duplicate-head: " + copy);
    // the first stays mounted; the path after the failure was not handled
    EXPECT_EQ(mounted_heads(f.model.get()), (std::vector<int64_t>{ 0 }));

    // Mounting head 1 now succeeds, which confirms that the failed call had not taken it.
    EXPECT_EQ(f.mount({ a[1] }, 0), 0);
    EXPECT_EQ(f.mount({ copy }, 0), -1);
    EXPECT_EQ(std::string(rodiv_hy_v4_flash_engram_error()), "hyflash-engram-part-duplicate-head: " + copy);
    EXPECT_EQ(mounted_heads(f.model.get()), (std::vector<int64_t>{ 0, 1 }));
}

TEST(HyfMount, PartOfAModuleOutsideTheStageIsSkippedUnread) {
    TempDir dir;
    // the stage [0, 3) runs layer 1 only: module 0
    flash_fixture f(small_model(), 0, 3);
    std::vector<std::string> paths = f.write_parts(dir.path, { 0, 1, 2 });
    // head 2 (module 1) is valid metadata but its table is cut: reading it
    // would fail the mount with the truncated text
    struct stat sb;
    ASSERT_EQ(stat(paths[2].c_str(), &sb), 0);
    // The table is 300 * 16 = 4800 bytes, so cutting 100 bytes from the end stays inside it and
    // leaves the metadata readable.
    ASSERT_TRUE(gguf_test_files::truncate_file(paths[2], size_t(sb.st_size) - 100));
    // A skipped part counts as success, so the same list of parts can be given to every stage.
    EXPECT_EQ(f.mount(paths, 0), 0) << rodiv_hy_v4_flash_engram_error();
    EXPECT_EQ(mounted_heads(f.model.get()), (std::vector<int64_t>{ 0, 1 }));
    hyf_engram_state st;
    ASSERT_TRUE(state_of(f.model.get(), &st));
    // The skipped head still has its slot in parts, but no descriptor is kept for it.
    EXPECT_EQ(st.parts[2].fd, -1);
    // The refusal looks only at layers inside the stage, so the unmounted heads of module 1 do not
    // count.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()), nullptr);
}

TEST(HyfMount, ZeroPathsCreateTheStateAndFixTheTier) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);
    EXPECT_FALSE(state_of(f.model.get()));
    // With a count of zero a null path array is accepted. The state gets a slot for every head of
    // the model, 2 layers * 2 heads = 4, before any part is mounted.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_mount(f.model.get(), nullptr, 0, 0), 0);
    hyf_engram_state st;
    ASSERT_TRUE(state_of(f.model.get(), &st));
    EXPECT_EQ(st.parts.size(), 4u);
    EXPECT_EQ(st.tier, 0);

    // the tier holds even though nothing is mounted, until clear
    const std::vector<std::string> paths = f.write_parts(dir.path, { 0 });
    EXPECT_EQ(f.mount(paths, 1), -1);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_error(), "hyflash-engram-mixed-tiers: parts are already mounted in the other tier");
    rodiv_hy_v4_flash_engram_clear(f.model.get());
    EXPECT_FALSE(state_of(f.model.get()));
    EXPECT_EQ(f.mount(paths, 1), 0) << rodiv_hy_v4_flash_engram_error();
    ASSERT_TRUE(state_of(f.model.get(), &st));
    EXPECT_EQ(st.tier, 1);
    // Head 0 is already mounted, so this call would also be a duplicate. The expected text shows
    // that the tier is checked first.
    EXPECT_EQ(f.mount(paths, 0), -1);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_error(), "hyflash-engram-mixed-tiers: parts are already mounted in the other tier");
}

TEST(HyfMount, BadArguments) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);
    const std::vector<std::string> paths = f.write_parts(dir.path, { 0 });
    const char * p[] = { paths[0].c_str() };
    // All the cases below share this one text, so the case name in the failure output is what
    // tells them apart.
    const std::string text = "hyflash-engram-bad-arguments: not a hy_v4_flash model with Engram metadata, or no paths";

    // This model gets the valid metadata of the fixture and differs only in its architecture, so
    // the architecture check alone must refuse it.
    hyf_test::flash_model other;
    other.arch = LLM_ARCH_RODIV;
    hyf_test::set_view(&other, hyf_engram_view{ &other, &f.meta, {}, true, false });
    hyf_engram_meta   empty;  // a model without Engram layers
    hyf_test::flash_model plain;
    hyf_test::set_view(&plain, hyf_engram_view{ &plain, &empty, {}, true, false });

    struct Case {
        const char *        name;
        const rodiv_model * model;
        const char * const * paths;
        int                 n, tier;
    };
    const Case cases[] = {
        { "null model", nullptr, p, 1, 0 },     { "another architecture", &other, p, 1, 0 },
        { "no Engram heads", &plain, p, 1, 0 }, { "negative count", f.model.get(), p, -1, 0 },
        { "null paths", f.model.get(), nullptr, 1, 0 }, { "tier 2", f.model.get(), p, 1, 2 },
        { "tier -1", f.model.get(), p, 1, -1 },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(rodiv_hy_v4_flash_engram_mount(c.model, c.paths, c.n, c.tier), -1) << c.name;
        EXPECT_EQ(rodiv_hy_v4_flash_engram_error(), text) << c.name;
    }
    // Bad arguments are refused before a state is created, so they cannot fix a tier either.
    EXPECT_FALSE(state_of(f.model.get()));
    EXPECT_FALSE(state_of(&other));
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ngram(&other), 0);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ngram(nullptr), 0);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ngram(f.model.get()), 3);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(&plain), nullptr);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_consumer(&plain), 0);
    // The views point at local objects and are not tied to the lifetime of the models, so they are
    // removed before those objects go out of scope.
    hyf_test::drop_view(&other);
    hyf_test::drop_view(&plain);
}

TEST(HyfMount, RefusalNamesTheMissingHeads) {
    TempDir dir;
    // n = 4, c = 2: H = 6; module 1 (layer 4) has heads 6 .. 11
    meta_spec spec = small_model();
    spec.n_gram    = 4;
    spec.c         = 2;
    // One size per head: 2 layers * 6 heads = 12 heads of 50 rows each.
    spec.sizes.assign(12, 50);
    {
        flash_fixture f(spec, 3, 8);  // layer 4 only
        // no state: every head missing
        EXPECT_STREQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()),
                     "hyflash-engram-parts-missing: layer 4 (module 1) has 0/6 head parts, missing heads 6,7,8,9,10,11");
        // A mount succeeds even when heads are still missing; completeness is reported only by the
        // refusal. Heads 6, 7, 8 and 10 give 4/6 and leave 9 and 11.
        EXPECT_EQ(f.mount(f.write_parts(dir.path, { 6, 7, 8, 10 }), 0), 0) << rodiv_hy_v4_flash_engram_error();
        EXPECT_STREQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()),
                     "hyflash-engram-parts-missing: layer 4 (module 1) has 4/6 head parts, missing heads 9,11");
        // The model counts as a consumer while parts are still missing, so this does not say that
        // it is ready to run.
        EXPECT_EQ(rodiv_hy_v4_flash_engram_consumer(f.model.get()), 1);
        EXPECT_EQ(f.mount(f.write_parts(dir.path, { 9, 11 }), 0), 0);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()), nullptr);
    }
    {
        // the whole model: the first incomplete layer in order is reported
        flash_fixture f(spec, 0, 8);
        // Heads 0 .. 5 complete layer 1 and head 6 starts layer 4, so layer 4 is the first
        // incomplete one, with 1/6.
        EXPECT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3, 4, 5, 6 }), 0), 0);
        EXPECT_STREQ(rodiv_hy_v4_flash_engram_refusal(f.model.get()),
                     "hyflash-engram-parts-missing: layer 4 (module 1) has 1/6 head parts, missing heads 7,8,9,10,11");
    }
    {
        // a model that carries its own table, or a stage without Engram layers
        flash_fixture own(spec, 0, 8, true);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(own.model.get()), nullptr);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_consumer(own.model.get()), 0);
        // The stage [5, 8) contains neither layer 1 nor layer 4.
        flash_fixture none(spec, 5, 8);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_refusal(none.model.get()), nullptr);
        EXPECT_EQ(rodiv_hy_v4_flash_engram_consumer(none.model.get()), 0);
    }
}

TEST(HyfMount, TierOneHoldsTheTablesInRam) {
    TempDir       dir;
    flash_fixture f(small_model(), 0, 8);
    EXPECT_EQ(f.mount(f.write_parts(dir.path, { 0, 1, 2, 3 }), 1), 0) << rodiv_hy_v4_flash_engram_error();
    int locked = -1;
    // Four heads of 300 rows of 16 bytes are 19200 bytes.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ram_bytes(f.model.get(), &locked), 4u * 300 * 16);
    // Whether the memory can be locked depends on the limits of the host, so either answer passes;
    // the initial -1 shows that the value was written.
    EXPECT_TRUE(locked == 0 || locked == 1);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ram_bytes(f.model.get(), nullptr), 4u * 300 * 16);
    hyf_engram_state st;
    ASSERT_TRUE(state_of(f.model.get(), &st));
    // In tier 1 each part has a RAM copy and no mapping, yet its descriptor stays open.
    for (const hyf_engram_part & p : st.parts) {
        EXPECT_NE(p.ram, nullptr);
        EXPECT_EQ(p.map_addr, nullptr);
        EXPECT_GE(p.fd, 0);
    }
    rodiv_hy_v4_flash_engram_clear(f.model.get());
    // Reset to -1 so that the 0 below proves the function writes the flag even when there is no
    // state.
    locked = -1;
    EXPECT_EQ(rodiv_hy_v4_flash_engram_ram_bytes(f.model.get(), &locked), 0u);
    EXPECT_EQ(locked, 0);
}

TEST(HyfSetIds, KeysValuesAndRefusals) {
    flash_fixture f(small_model(), 0, 8);  // N = 3
    const rodiv_model * m = f.model.get();
    const int32_t seq[] = { 0, 1, 0, -1 };
    const int32_t pos[] = { 5, 5, 5, 7 };
    const int32_t ids[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    // Setting ids works without a mount and creates the state itself. The ids are read N = 3 per
    // token, so token 2 owns 7, 8, 9.
    ASSERT_EQ(rodiv_hy_v4_flash_engram_set_ids(m, 4, seq, pos, ids), 0);
    hyf_engram_state st;
    ASSERT_TRUE(state_of(m, &st));
    ASSERT_EQ(st.ids.size(), 3u);
    // the later token with key (0, 5) replaced the earlier one
    EXPECT_EQ(st.ids.at(hyf_ids_key(0, 5)), (std::array<int32_t, 4>{ 7, 8, 9, -1 }));
    EXPECT_EQ(st.ids.at(hyf_ids_key(1, 5)), (std::array<int32_t, 4>{ 4, 5, 6, -1 }));
    // The key holds the sequence in the upper 32 bits and the position in the lower 32. Sequence
    // -1 becomes 0xFFFFFFFF, and the sign must not spill into or out of the position 7. The fourth
    // slot, unused for N = 3, stays -1.
    EXPECT_EQ(st.ids.at(0xFFFFFFFF00000007ull), (std::array<int32_t, 4>{ 10, 11, 12, -1 }));

    // bad arguments change nothing
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(nullptr, 1, seq, pos, ids), -1);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(m, -1, seq, pos, ids), -1);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(m, 1, nullptr, pos, ids), -1);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(m, 1, seq, pos, nullptr), -1);
    ASSERT_TRUE(state_of(m, &st));
    EXPECT_EQ(st.ids.size(), 3u);

    // n = 0 with null arrays empties the ids and the run error
    {
        // The error is planted directly in the state, and the block ends the lock before the next
        // exported function is called.
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        g_hyf_engram[m].run_error = "hyflash-engram-x: y";
    }
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(m), "hyflash-engram-x: y");
    // Taken as a baseline: clearing the ids must not post any prefetch work.
    const uint64_t posted = hyf_prefetch_posted_ranges();
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(m, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(state_of(m, &st));
    EXPECT_TRUE(st.ids.empty());
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(m), "");
    EXPECT_EQ(hyf_prefetch_posted_ranges(), posted);

    // N = 5 is refused
    meta_spec five = small_model();
    // An entry has four slots for ids, so the five of N = 5 would not fit. Both set_ids and
    // prefetch refuse, and neither leaves a state behind.
    five.n_gram    = 5;
    flash_fixture g(five, 0, 8);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_set_ids(g.model.get(), 1, seq, pos, ids), -1);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_prefetch(g.model.get(), 1, ids), -1);
    EXPECT_FALSE(state_of(g.model.get()));

    // getters without state
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(g.model.get()), "");
    EXPECT_EQ(rodiv_hy_v4_flash_engram_gather_ms(g.model.get()), 0.0);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_read_ms(g.model.get()), 0.0);
    EXPECT_EQ(rodiv_hy_v4_flash_engram_gather_rows(g.model.get()), 0u);
    rodiv_hy_v4_flash_engram_clear(g.model.get());  // returns without a state
}

// States are keyed by the address of the model, so a new model at a reused address would pick up
// old parts if destruction did not remove them. The test forces that reuse instead of relying on
// the allocator.
TEST(HyfClear, FreeingTheModelClearsItsState) {
    TempDir dir;
    flash_fixture writer(small_model(), 0, 8);
    const std::vector<std::string> paths = writer.write_parts(dir.path, { 0, 1 });
    // These pointers borrow from the strings in paths, which therefore must not change while p is
    // in use.
    std::vector<const char *> p = { paths[0].c_str(), paths[1].c_str() };
    hyf_engram_meta meta = hyf_test::make_meta(small_model());

    // two models in turn at one address
    void * mem = ::operator new(sizeof(hyf_test::flash_model));
    auto * first = new (mem) hyf_test::flash_model();
    // The view is registered once. It survives the destruction of the first model and serves the
    // second, which has the same address.
    hyf_test::set_view(first, hyf_engram_view{ first, &meta, { 1, 4 }, true, false });
    ASSERT_EQ(rodiv_hy_v4_flash_engram_mount(first, p.data(), 2, 0), 0) << rodiv_hy_v4_flash_engram_error();
    ASSERT_TRUE(state_of(mem));
    first->~flash_model();
    EXPECT_FALSE(state_of(mem));

    // the next one inherits no parts and may choose the other tier
    auto * second = new (mem) hyf_test::flash_model();
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_refusal(second),
                 "hyflash-engram-parts-missing: layer 1 (module 0) has 0/2 head parts, missing heads 0,1");
    // Head 0 mounts again without a duplicate error, and tier 1 is accepted after tier 0; either
    // would fail if the first model's state were still there.
    EXPECT_EQ(rodiv_hy_v4_flash_engram_mount(second, p.data(), 1, 1), 0) << rodiv_hy_v4_flash_engram_error();
    second->~flash_model();
    EXPECT_FALSE(state_of(mem));
    // Destroying the models removed the state but not the view, so it is dropped separately.
    hyf_test::drop_view(second);
    ::operator delete(mem);
}

} // namespace
