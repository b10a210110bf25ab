// The stage registry's parts that need no device: the declared stage shape
// and its refusals, the whole-component weight size, the family table and
// its lookup texts, the report fragments with their member order, and a
// call's accounting when no GPU gives a reading (every source "none").
// References: the texts and numbers the worker's protocol fixes, written
// out here by hand.

#include "dv_stage_impl.h"
#include "fake_stages.h"

#include <gtest/gtest.h>

namespace test_dv_stage_parts {

using namespace zedudud;

// ---- shapes ---------------------------------------------------------------

struct ShapeCase {
    // Label printed when an expectation on the row fails; the parser does not see it.
    const char * name;
    const char * json;
    const char * error;  // null: accepted
};

// Each row gives parse_stage_shape one JSON text and expects either acceptance or one exact
// refusal. The texts print the values as parsed, so they also pin the defaults: a missing begin
// shows up as -1, which then fails the range check.
TEST(StageShape, DeclarationsAndRefusals) {
    // Shared by two rows, because a total that is absent and a total of 0 get the same answer. The
    // total is judged before the bounds: [0,0) of 0 is refused for its total, not accepted as an
    // empty range.
    const char * no_total =
        "range 'double' declares no total; a shard holding blocks 9..17 of 36 that reported 18 would build 0..8 and "
        "hold weights for none of them";
    // Ranges are half-open: [0,19) of 19 is the whole list, [0,20) of 19 reaches one past it, and
    // [5,5) of 38 is an allowed empty range. A repeated list or dim name is refused, while a
    // repeated owns entry passes. An accepted shape can still be refused later by an adapter's
    // plan().
    const ShapeCase cases[] = {
        { "whole list", R"({"ranges":[{"list":"double","begin":0,"end":19,"total":19}]})", nullptr },
        { "one past the end", R"({"ranges":[{"list":"double","begin":0,"end":20,"total":19}]})",
          "range 'double' is [0,20) of 19, which is not a range within the model" },
        { "no total", R"({"ranges":[{"list":"double","begin":0,"end":4}]})", no_total },
        { "total 0", R"({"ranges":[{"list":"double","begin":0,"end":0,"total":0}]})", no_total },
        { "empty range", R"({"ranges":[{"list":"single","begin":5,"end":5,"total":38}]})", nullptr },
        { "no begin", R"({"ranges":[{"list":"double","end":4,"total":19}]})",
          "range 'double' is [-1,4) of 19, which is not a range within the model" },
        { "end before begin", R"({"ranges":[{"list":"double","begin":6,"end":5,"total":19}]})",
          "range 'double' is [6,5) of 19, which is not a range within the model" },
        { "no list", R"({"ranges":[{"begin":0,"end":1,"total":1}]})", "a range declares no list name" },
        { "list twice",
          R"({"ranges":[{"list":"single","begin":0,"end":1,"total":2},{"list":"single","begin":1,"end":2,"total":2}]})",
          "list 'single' is declared twice" },
        { "dim twice", R"({"dims":[{"name":"hidden_size","value":1},{"name":"hidden_size","value":2}]})",
          "dim 'hidden_size' is declared twice" },
        { "dim without name", R"({"dims":[{"value":3}]})", "a dim declares no name" },
        { "owns repeated", R"({"owns":["embedders","embedders"]})", nullptr },
        { "nothing declared", R"({"type":"load_stage"})", nullptr },
    };
    for (const ShapeCase & c : cases) {
        // Shape and error are new for each row, so no range, name or text from an earlier row can
        // satisfy a later one.
        StageShape  shape;
        std::string error;
        const bool  ok = parse_stage_shape(c.json, shape, error);
        EXPECT_EQ(ok, c.error == nullptr) << c.name;
        // For an accepted row the error text is not checked, so this table makes no promise about
        // what the parser leaves in it on success.
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

// The accepting path, member by member. The unknown member "x" inside a range is ignored rather
// than refused, which lets a sender add members without breaking this parser.
TEST(StageShape, ReadsRangesOwnsAndDims) {
    StageShape  shape;
    std::string error;
    // The two raw strings join into one JSON text. ASSERT is used because the expectations below
    // would read an empty shape if the parse had failed.
    ASSERT_TRUE(parse_stage_shape(
        R"({"ranges":[{"list":"double","begin":9,"end":18,"total":36,"x":1},{"list":"single","begin":0,"end":0,"total":2}],)"
        R"("owns":["embedders","embedders","final_layer"],"dims":[{"name":"hidden_size","value":3072},{"name":"context_in_dim"}]})",
        shape, error))
        << error;
    // Stops the test here on a wrong count, since ranges[0] and ranges[1] are indexed without a
    // further check.
    ASSERT_EQ(shape.ranges.size(), 2u);
    EXPECT_EQ(shape.ranges[0].list, "double");
    EXPECT_EQ(shape.ranges[0].begin, 9);
    EXPECT_EQ(shape.ranges[0].end, 18);
    EXPECT_EQ(shape.ranges[0].total, 36);
    EXPECT_EQ(shape.ranges[1].list, "single");
    // Owned groups keep the order and the duplicates of the frame; nothing is merged while
    // parsing. Code that counts entries in owns would count "embedders" twice, so membership is
    // asked through owns_group.
    EXPECT_EQ(shape.owns, (std::vector<std::string>{ "embedders", "embedders", "final_layer" }));
    EXPECT_TRUE(shape.owns_group("embedders"));
    EXPECT_FALSE(shape.owns_group("modulation"));
    // A dim that has a name but no value is kept as 0, unlike a dim without a name, which is
    // refused. Whoever reads dims therefore cannot tell an omitted value from a declared 0.
    EXPECT_EQ(shape.dims, (std::map<std::string, int64_t>{ { "context_in_dim", 0 }, { "hidden_size", 3072 } }));
}

// Builds a catalogue entry from a name, a type and its dimensions, with no file behind it. Fields
// not set here keep the defaults of TensorStorage, and the size computation depends on those for
// the dimensions past n_dims.
TensorStorage stored(const std::string & name, dade_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = type;
    ts.n_dims = (int32_t) ne.size();
    // Writes by index without resizing ts.ne, so the list must not be longer than ts.ne; the
    // callers here pass one or two dimensions.
    for (size_t i = 0; i < ne.size(); ++i) {
        ts.ne[i] = ne[i];
    }
    return ts;
}

// The prefix selects which tensors are summed. One 64 x 64 F32 tensor is 4096 values of 4 bytes,
// 16384 bytes; the empty prefix takes both tensors, 32768; a prefix that matches nothing gives 0
// rather than an error.
TEST(StageShape, WholeComponentBytes) {
    TensorStorageMap map;
    map.insert({ "model.matte.w", stored("model.matte.w", DADE_TYPE_F32, { 64, 64 }) });
    map.insert({ "model.other.w", stored("model.other.w", DADE_TYPE_F32, { 64, 64 }) });
    EXPECT_EQ(whole_component_bytes(map, "model.matte"), 16384u);
    EXPECT_EQ(whole_component_bytes(map, ""), 32768u);
    EXPECT_EQ(whole_component_bytes(map, "vae"), 0u);
    // Each tensor is divided by its block size on its own: 40 Q4_0 values
    // are 22 bytes (40 * 18 / 32, truncated), two of them 44, not 45.
    TensorStorageMap q;
    q.insert({ "a", stored("a", DADE_TYPE_Q4_0, { 40 }) });
    q.insert({ "b", stored("b", DADE_TYPE_Q4_0, { 40 }) });
    EXPECT_EQ(whole_component_bytes(q, ""), 44u);
}

// ---- families --------------------------------------------------------------

const char * const kRegistered =
    "flux2-klein, qwen-image-2.1, varozi3-nano, ltx-2.5, minimax-h3, flux3-klein, fibo2-edit, idol";

// The lookup compares the whole name exactly: a different case, a leading space or a mere
// beginning such as "flux2" finds nothing. An absent version and an empty one share the "required"
// text, while any other unmatched value is quoted back in the "unknown" text.
TEST(StagedFamilies, LookupTexts) {
    struct Case {
        const char * json;
        std::string  error;  // empty: found
    };
    const std::string required = std::string("stage_schedule: version is required \xE2\x80\x94 a staged shard carries no "
                                              "family marker, so the family must be declared (registered: ") +
                                 kRegistered + ")";
    const Case cases[] = {
        { R"({"type":"stage_schedule"})", required },
        { R"({"version":""})", required },
        { R"({"version":"FLUX2-KLEIN"})",
          std::string("stage_schedule: unknown staged diffusion family 'FLUX2-KLEIN'; registered: ") + kRegistered },
        { R"({"version":"flux2"})",
          std::string("stage_schedule: unknown staged diffusion family 'flux2'; registered: ") + kRegistered },
        { R"({"version":" idol"})",
          std::string("stage_schedule: unknown staged diffusion family ' idol'; registered: ") + kRegistered },
        { R"({"version":"idol"})", "" },
    };
    for (const Case & c : cases) {
        // Receives the error reply when the lookup fails. It is new for each row, so a frame left
        // by the previous refusal cannot pass for this one.
        dvproto::Frame       out;
        // The second argument becomes the start of the error text, which is why the expected texts
        // begin with "stage_schedule: ". A null return means that the reply is in out.
        const StagedFamily * f = staged_family_or_error(c.json, "stage_schedule", out);
        if (c.error.empty()) {
            // ASSERT, because f is dereferenced on the next line. The fixed name "idol" is enough
            // there, as just one row expects to be found.
            ASSERT_NE(f, nullptr) << c.json;
            EXPECT_STREQ(f->name, "idol");
        } else {
            EXPECT_EQ(f, nullptr) << c.json;
            // Compares with a frame built by error_frame, so this test pins the message and leaves
            // the layout of an error frame to that function.
            EXPECT_EQ(out.json, dvproto::error_frame(c.error).json) << c.json;
        }
    }
}

// Rows are compared by position, so the order of the family table is pinned along with its values.
// Other tests here rely on that order when they index the table by number.
TEST(StagedFamilies, TableRows) {
    // name, version, latent scale, channels, hop rows, schedule kind,
    // scheduler, image channels, audio, token refiner, splats, vision, matte
    struct Row {
        const char * name;
        ModelVersion version;
        int32_t      scale;
        int64_t      channels;
        int32_t      hop, kind, scheduler, image;
        bool         audio, refiner, splats;
        const char * vision;
        bool         matte;
    };
    const Row rows[8] = {
        { "flux2-klein", VERSION_FLUX2_KLEIN, 16, 128, 16, 0, 13, 3, false, false, false, nullptr, false },
        { "qwen-image-2.1", VERSION_QWEN_IMAGE_2_1, 16, 64, 10, 1, 14, 4, false, false, false, nullptr, false },
        { "varozi3-nano", VERSION_VAROZI3_NANO, 16, 48, 0, 2, 17, 3, true, false, false, nullptr, false },
        { "ltx-2.5", VERSION_LTXAV, 32, 128, 0, 0, 17, 3, true, false, false, nullptr, false },
        { "minimax-h3", VERSION_MINIMAX_H3, 16, 24, 0, 1, 17, 3, true, true, false, "text_encoders.llm", false },
        { "flux3-klein", VERSION_FLUX3_IMAGE_KLEIN, 16, 128, 19, 3, 0, 3, false, false, false, nullptr, false },
        { "fibo2-edit", VERSION_FIBO2_EDIT, 16, 128, 2, 0, 14, 3, false, false, false, nullptr, false },
        { "idol", VERSION_IDOL, 16, 16, 7, 1, 17, 3, false, true, true, "model.dinov3", true },
    };
    // Visits exactly eight entries. A ninth family would go unnoticed in this loop, but it would
    // change the joined list of names checked after it.
    for (int i = 0; i < 8; ++i) {
        const StagedFamily & f = kStagedFamilies[i];
        const Row &          r = rows[i];
        EXPECT_STREQ(f.name, r.name);
        EXPECT_EQ(f.version, r.version) << r.name;
        EXPECT_EQ(f.latent_scale, r.scale) << r.name;
        EXPECT_EQ(f.latent_channels, r.channels) << r.name;
        EXPECT_EQ(f.hop_extra_rows, r.hop) << r.name;
        EXPECT_EQ(f.schedule_kind, r.kind) << r.name;
        EXPECT_EQ(f.scheduler, r.scheduler) << r.name;
        EXPECT_EQ(f.image_channels, r.image) << r.name;
        // The audio decoder factory is optional: a null pointer is how a family says that it has
        // none. Code that calls it has to test it first.
        EXPECT_EQ(f.make_audio_decoder != nullptr, r.audio) << r.name;
        EXPECT_EQ(f.has_token_refiner, r.refiner) << r.name;
        EXPECT_EQ(f.decodes_splats, r.splats) << r.name;
        // A null prefix means no vision tower. Both sides turn null into an empty string first,
        // because a std::string must not be built from a null pointer.
        EXPECT_EQ(f.vision_prefix ? std::string(f.vision_prefix) : "", r.vision ? r.vision : "") << r.name;
        EXPECT_EQ(f.has_matte, r.matte) << r.name;
        // Unlike the audio decoder, these three factories must be set in every row. A factory that
        // is set may still return null for a role it does not serve, as idol's conditioner does
        // for "te".
        EXPECT_NE(f.make_denoiser, nullptr);
        EXPECT_NE(f.make_conditioner, nullptr);
        EXPECT_NE(f.make_autoencoder, nullptr);
    }
    // The joined text follows the table's order and is the same list that the lookup errors quote,
    // so adding, removing or moving a family means changing kRegistered too.
    EXPECT_EQ(registered_staged_families(), kRegistered);
}

TEST(StagedFamilies, StandInsNameWhatIsMissing) {
    // One string serves the whole test. The exact comparison after each refusal therefore also
    // shows that an adapter replaces the earlier text instead of appending to it.
    std::string                      error;
    // every denoiser is built; the last to land, fibo2-edit's, answers its own plan
    std::unique_ptr<IStagedDenoiser> d = kStagedFamilies[6].make_denoiser(VERSION_FIBO2_EDIT);
    EXPECT_TRUE(d->read_file_metadata("x", error));
    // An empty shape passes parse_stage_shape, so it is the adapter's plan() that has to insist on
    // the lists its model needs. The same empty shape is given to the minimax-h3 conditioner
    // below.
    EXPECT_FALSE(d->plan(StageShape{}, error));
    EXPECT_EQ(error, "a fibo2 dit stage must declare the refiner, perceiver and layers lists; an omitted list is the "
                     "whole list");
    // minimax-h3's conditioner and audio decoder are built: each answers its own first question
    std::unique_ptr<IStagedConditioner> c = kStagedFamilies[4].make_conditioner(VERSION_MINIMAX_H3, "te");
    EXPECT_FALSE(c->plan(StageShape{}, error));
    EXPECT_EQ(error, "a minimax-h3 text stage declares exactly one of layers, refiner_blocks or vision_blocks");
    // The second argument picks the conditioner within the family. For idol "te" yields null and
    // "gsd" yields an adapter, so a caller must check the pointer before it uses the result.
    EXPECT_EQ(kStagedFamilies[7].make_conditioner(VERSION_IDOL, "te"), nullptr);
    EXPECT_NE(kStagedFamilies[7].make_conditioner(VERSION_IDOL, "gsd"), nullptr);
    std::unique_ptr<IStagedAutoencoder> a = kStagedFamilies[4].make_audio_decoder(VERSION_MINIMAX_H3);
    // With an empty catalogue the first required tensor is already missing, and its name is what
    // the refusal reports. The prefix is empty too, so the name stands in the text without one.
    EXPECT_FALSE(a->check_weights({}, "", error));
    EXPECT_EQ(error, "the file holds no 'dec_in_proj.weight'; MiniMax-H3's audio VAE is read by the names it is "
                     "exported with, unprefixed");
    // the up stage's adapter: a file without the statistics is refused by its weight check
    std::unique_ptr<IStagedAutoencoder> u = latent_upscaler_factory()(128);
    // Here the prefix is given, and the refusal shows it joined to the tensor name with a dot, so
    // the text names the full key that was looked up.
    EXPECT_FALSE(u->check_weights({}, "ltx_latent_upsampler", error));
    EXPECT_EQ(error, "the file holds no 'ltx_latent_upsampler.per_channel_statistics.mean-of-means': the upscale "
                     "un-normalizes the latent with the video VAE's statistics and normalizes its output with them, "
                     "so the up stage's file must carry a copy");
    // Both answers are available although check_weights has just refused and no weights were
    // loaded, so they do not depend on a file.
    EXPECT_EQ(u->scale_factor(), 2);
    EXPECT_TRUE(u->unheld_prefixes("ltx_latent_upsampler").empty());
    // A name that is not in the table gives a plain false, with no error to read.
    EXPECT_FALSE(family_hands_hop_on_device("no-such-family"));
}

TEST(StagedFamilies, HandsHopOverFakes) {
    // A named local, so that it lives to the end of the test. The lookups below need the fakes in
    // place, since caps() and calls() belong to them.
    const fake_stages::Installed fakes;
    fake_stages::reset();
    // Set before the question, because family_hands_hop_on_device creates its own adapter inside
    // the call and the test has no other handle on it.
    fake_stages::caps().hands_hop = true;
    EXPECT_TRUE(family_hands_hop_on_device("idol"));
    // The capability is still on here, so the false can come from nothing but the name lookup,
    // which is case-sensitive.
    EXPECT_FALSE(family_hands_hop_on_device("IDOL"));
    fake_stages::caps().hands_hop = false;
    EXPECT_FALSE(family_hands_hop_on_device("minimax-h3"));
    // the adapter made to ask was destroyed again
    EXPECT_EQ(fake_stages::calls().back(), "denoiser.destroyed");
}

// ---- adapter defaults -----------------------------------------------------

TEST(StagedAdapters, DefaultsOfAnAdapterThatOverridesNothing) {
    const fake_stages::Installed fakes;
    fake_stages::reset();
    std::unique_ptr<IStagedConditioner> c = staged_families()[0].make_conditioner(VERSION_FLUX2_KLEIN, "te");
    IStagedConditioner &                base = *c;
    std::string                         error;
    // The qualified name switches off virtual dispatch, so the body in IStagedConditioner runs
    // whatever the fake overrides. A plain base.set_vision_tower(...) could test the fake instead.
    // The calls below are qualified for the same reason.
    EXPECT_FALSE(base.IStagedConditioner::set_vision_tower(true, error));
    EXPECT_EQ(error, "has no vision tower to build");
    // Asking for no tower succeeds on an adapter that has none; only the request to build one is
    // refused. Callers can pass the flag on without first asking whether a tower exists.
    EXPECT_TRUE(base.IStagedConditioner::set_vision_tower(false, error));
    EXPECT_EQ(base.IStagedConditioner::phase(), "text_encode");

    std::unique_ptr<IStagedAutoencoder> a = staged_families()[0].make_autoencoder(VERSION_FLUX2_KLEIN);
    // The result is the reason for refusing, so the default turns down a sound latent whatever its
    // shape.
    EXPECT_EQ(a->IStagedAutoencoder::sound_latent_refusal({ 4, 64 }), "this component decodes no sound");
    // An empty tensor is how the default says that it cannot upscale, and encode_waveform below
    // answers the same way. No error text comes with it, so the caller has to test empty().
    EXPECT_TRUE(a->IStagedAutoencoder::upscale(1, HostTensor({ 2 }, { 1, 2 })).empty());
    EXPECT_TRUE(a->IStagedAutoencoder::encode_waveform(1, HostTensor({ 2 }, { 1, 2 })).empty());
    EXPECT_FALSE(a->IStagedAutoencoder::set_conv3d_direct_enabled(true));
    EXPECT_EQ(a->IStagedAutoencoder::hop_samples(), 0);

    // default decode_rows: one call with the whole result, or false
    // without a call when the decode yields nothing
    std::vector<std::pair<int64_t, int64_t>> seen;
    // Records the first row and the row count of each delivery, so that the number of calls can be
    // checked as well as their arguments.
    auto rows = [&](const HostTensor &, int64_t first, int64_t count) {
        seen.push_back({ first, count });
        return true;
    };
    dv_tiling_params_t tiling{};
    // The tensor has shape {2, 3, 1} and the one delivery is expected as first 0, count 3: rows
    // are counted along the second dimension, not the first.
    EXPECT_TRUE(a->IStagedAutoencoder::decode_rows(1, HostTensor({ 2, 3, 1 }, std::vector<float>(6, 1.0f)), tiling, rows));
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{ { 0, 3 } }));
    EXPECT_FALSE(a->IStagedAutoencoder::decode_rows(1, HostTensor(), tiling, rows));
    // Still the single delivery from the call before, so the empty decode returned false without
    // reaching the callback.
    EXPECT_EQ(seen.size(), 1u);
}

// ---- fragments --------------------------------------------------------------

TEST(StageReports, Fragments) {
    const uint64_t GiB = 1ull << 30;
    struct Case {
        std::string got, want;
    };
    // A fragment starts with its own comma, so it can be appended after any member. A VRAM figure
    // needs two non-zero readings and a drop between them: 8 GiB to 6 GiB gives 2048.00, while
    // equal, rising or zero readings leave the figure out and set the source to "none". range_json
    // prints its numbers unchecked, even a begin of -1, and 9000000000 shows that integers are not
    // cut to 32 bits.
    const Case cases[] = {
        { vram_delta_json("peakVramMb", "peakVramSource", 8 * GiB, 6 * GiB),
          R"(,"peakVramMb":2048.00,"peakVramSource":"device-free-delta")" },
        { vram_delta_json("peakVramMb", "peakVramSource", 8 * GiB, 8 * GiB), R"(,"peakVramSource":"none")" },
        { vram_delta_json("peakVramMb", "peakVramSource", 6 * GiB, 8 * GiB), R"(,"peakVramSource":"none")" },
        { vram_delta_json("peakVramMb", "peakVramSource", 8 * GiB, 0), R"(,"peakVramSource":"none")" },
        { vram_delta_json("weightsVramMb", "vramSource", 0, 5), R"(,"vramSource":"none")" },
        { attention_json(nullptr), "" },
        { attention_json("chunked"), R"(,"attention":"chunked")" },
        { range_json("single", 0, 38, 38), R"({"list":"single","begin":0,"end":38,"total":38})" },
        { range_json("double", -1, 5, 19), R"({"list":"double","begin":-1,"end":5,"total":19})" },
        { i64_array_json({}), "[]" },
        { i64_array_json({ -3, 0, 9000000000 }), "[-3,0,9000000000]" },
        { f32_array_json({}, 2), "[]" },
        { f32_array_json({ 0.5f, 1.0f }, 2), "[0.50,1.00]" },
        { f32_array_json({ 995.0f }, 0), "[995]" },
        { f2s(1.0 / 3.0, 3), "0.333" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

// The member appears once a non-zero peak is known, and null weights count as having none, so a
// stage without weights can be reported the same way.
TEST(StageReports, ActivationOnlyForANonZeroPeak) {
    EXPECT_EQ(activation_json(nullptr), "");
    StageWeights w;
    EXPECT_EQ(activation_json(&w), "");
    // 3 * 1048576 / 2 is 1572864 bytes, which prints as 1.50: the figure counts mebibytes although
    // the member's name ends in Mb.
    w.update_runtime_residency(1, nullptr, 3 * 1048576 / 2);
    EXPECT_EQ(activation_json(&w), R"(,"activationMb":1.50)");
    w.update_runtime_residency(1, nullptr, 0);  // the peak stays
    EXPECT_EQ(activation_json(&w), R"(,"activationMb":1.50)");
    // below a hundredth of a mebibyte still counts as something
    StageWeights tiny;
    tiny.update_runtime_residency(2, nullptr, 1);
    EXPECT_EQ(activation_json(&tiny), R"(,"activationMb":0.00)");
}

// block_index finds the marker's first occurrence anywhere in the name and reads all the digits
// that follow, so 17 is not taken for 1. A result of -1 means that the name belongs to no block of
// that list.
TEST(StageReports, BlockIndex) {
    struct Case {
        const char * name;
        const char * marker;
        int32_t      want;
    };
    const Case cases[] = {
        { "double_blocks.0.img_mlp.0.weight", "double_blocks.", 0 },
        { "double_blocks.0.img_mlp.0.weight", "single_blocks.", -1 },
        { ".model.layers.0.linear_attn.A", ".model.layers.", 0 },
        { "blocks.17.attn", "blocks.", 17 },
        { "x.blocks.", "blocks.", -1 },                 // marker at the very end
        { "blocks.a.3", "blocks.", -1 },                // followed by a non-digit
        { "blocks.x.blocks.4", "blocks.", -1 },         // the first occurrence decides
        { "7.weight", "", 7 },                          // an empty marker is found at 0
        { "blocks.99999999999.w", "blocks.", INT32_MAX },  // saturates, never wraps
    };
    for (const Case & c : cases) {
        EXPECT_EQ(block_index(c.name, c.marker), c.want) << c.name << " / " << c.marker;
    }
}

TEST(StageReports, CpuFallbackListRepeatsInEveryReply) {
    // Holds only while the witness has seen no fallback line, and the witness is shared by the
    // process. A test that feeds it such lines earlier in the same run would break this
    // expectation.
    EXPECT_EQ(cpu_fallback_json(), "");
    // The list is built from the log line itself: the device before "cannot run" and the operation
    // after it become "MTL0/MUL_MAT", while the type and node name are dropped. Rewording that log
    // line would change or empty the reply.
    dvproto::witness().observe(3, "MTL0 cannot run MUL_MAT; running it on the CPU (f32, node 'a')\n");
    dvproto::witness().observe(3, "MTL0 cannot run ROPE; running it on the CPU (f32, node 'b')\n");
    EXPECT_EQ(cpu_fallback_json(), R"(,"cpuFallbackOps":["MTL0/MUL_MAT","MTL0/ROPE"])");
    // Asked a second time on purpose: reading the list does not clear it.
    EXPECT_EQ(cpu_fallback_json(), R"(,"cpuFallbackOps":["MTL0/MUL_MAT","MTL0/ROPE"])");
}

// A stage as "load_stage" would leave it, with a fake denoiser (of the
// fakes the caller has installed).
std::shared_ptr<Stage> sample_stage() {
    // Clears what an earlier test left in the fakes. It has to come before the denoiser is made,
    // so that the recorded calls start with this stage.
    fake_stages::reset();
    auto s          = std::make_shared<Stage>();
    // The quote in the id is deliberate: each JSON text that carries it must escape it, or the
    // reply would not parse.
    s->id           = "dit\"0";
    s->role         = "dit";
    s->n_threads    = 4;
    // Points into the table that is current now, so the caller's Installed object has to be in
    // place before this function runs.
    s->family       = &staged_families()[0];
    s->denoiser     = staged_families()[0].make_denoiser(VERSION_FLUX2_KLEIN);
    s->weights      = std::make_shared<StageWeights>();
    s->weights_bytes = 1000;
    s->planned_bytes = 900;
    return s;
}

TEST(StageReports, StageJsonMemberOrder) {
    const fake_stages::Installed fakes;
    std::shared_ptr<Stage>       s = sample_stage();
    // No device reading has been set on the stage yet, so both sources read "none" and no figure
    // is printed. This is the baseline for the fuller text below.
    EXPECT_EQ(stage_json(*s), R"({"stageId":"dit\"0","role":"dit","weightsBytes":1000,"plannedBytes":900,"nThreads":4,)"
                              R"("version":"flux2-klein","fake":"denoiser","vramSource":"none","peakVramSource":"none"})");

    const uint64_t MiB  = 1048576;
    s->kv_constants     = { KvConstants{ "k\"1", {}, {}, {} }, KvConstants{ "k2", {}, {}, {} } };
    // The three readings give the figures in the text: weights are 1000 - 900 = 100 MiB, and the
    // peak is 1000 - 800 = 200 MiB, both measured from the reading before the load.
    s->free_before_load = 1000 * MiB;
    s->free_after_load  = 900 * MiB;
    s->free_low         = 800 * MiB;
    s->weights->update_runtime_residency(7, nullptr, 64 * MiB);
    // The flag decides whether the scratch members appear, not the amount: a measured scratch of
    // nothing is printed as 0.00, while an unmeasured one is left out.
    s->scratch_measured = true;
    // The mark is global to the process, so it is cleared first; 0 stands for no mark, and the
    // stage's own low then decides the peak.
    g_live_free_low.store(0);
    EXPECT_EQ(stage_json(*s),
              R"({"stageId":"dit\"0","role":"dit","weightsBytes":1000,"plannedBytes":900,"nThreads":4,)"
              R"("version":"flux2-klein","kvKeys":["k\"1","k2"],"fake":"denoiser","weightsVramMb":100.00,)"
              R"("vramSource":"device-free-delta","peakVramMb":200.00,"peakVramSource":"device-free-delta",)"
              R"("activationMb":64.00,"scratchMb":0.00,"scratchSource":"device-free-delta"})");

    // the process-wide mark wins when it is lower than the stage's own
    g_live_free_low.store(700 * MiB);
    // 1000 - 700 = 300 MiB, against 200 from the stage's own low of 800.
    EXPECT_NE(stage_json(*s).find(R"("peakVramMb":300.00)"), std::string::npos);
    // but not when it is above the reading before the load
    g_live_free_low.store(1100 * MiB);
    // 1100 MiB free is more than the 1000 before the load, which would make the peak negative, so
    // the stage's own low of 800 is used again.
    EXPECT_NE(stage_json(*s).find(R"("peakVramMb":200.00)"), std::string::npos);
    // Put back for later tests in this process, one of which expects the mark to read 0.
    g_live_free_low.store(0);

    // a conditioner's shape members stand in the same place
    auto c         = std::make_shared<Stage>();
    // Nothing but id, role, family and conditioner is set, so the byte counts of 0 and the thread
    // count of 1 in the text are the defaults of Stage.
    c->id          = "te";
    c->role        = "te";
    c->family      = &staged_families()[1];
    c->conditioner = staged_families()[1].make_conditioner(VERSION_QWEN_IMAGE_2_1, "te");
    EXPECT_EQ(stage_json(*c), R"({"stageId":"te","role":"te","weightsBytes":0,"plannedBytes":0,"nThreads":1,)"
                              R"("version":"qwen-image-2.1","fake":"conditioner","vramSource":"none","peakVramSource":"none"})");
}

TEST(StageReports, WithoutAGpuEverySourceReadsNone) {
    const fake_stages::Installed fakes;
    Registry               r;
    // A reference into r, so r has to outlive every use of impl.
    Registry::Impl &       impl = r.impl();
    std::shared_ptr<Stage> s    = sample_stage();
    // The stage is entered by hand under its own id, which spares the test a load with real
    // weights.
    impl.stages[s->id]          = s;
    std::vector<dvproto::Frame> sent;
    // The third argument is a JSON object whose members are spliced into the progress frame after
    // stageId, with stepMs added behind them. At the start no step has been timed, hence 0.000.
    impl.report_start(*s, "sample", R"({"step":3,"steps":8})", [&](const dvproto::Frame & f) { sent.push_back(f); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json, R"({"type":"progress","phase":"sample","stageId":"dit\"0","step":3,"steps":8,"stepMs":0.000})");
    EXPECT_TRUE(sent[0].payload.empty());
    // begin_call and finish_call form a pair: the baseline taken before the work is handed back
    // afterwards to measure against. A free_bytes of 0 means that no reading was available.
    const ScratchBaseline b = impl.begin_call(*s);
    EXPECT_EQ(b.free_bytes, 0u);
    // A peak of 1 MiB that does not come from a device reading. The checks below show that it does
    // not make finish_call invent a free low or a scratch figure.
    s->weights->update_runtime_residency(1, nullptr, 1 << 20);
    impl.finish_call(s, b);
    // The missing reading must not be stored as if the device had 0 bytes free; 0 keeps its
    // meaning of "unknown" in the stage, in settle_scratch and in the process-wide mark.
    EXPECT_EQ(s->free_low, 0u);
    EXPECT_FALSE(s->scratch_measured);
    EXPECT_EQ(impl.settle_scratch(), 0u);
    EXPECT_EQ(g_live_free_low.load(), 0u);
    const std::string json = stage_json(*s);
    EXPECT_NE(json.find(R"("vramSource":"none","peakVramSource":"none")"), std::string::npos) << json;
    // Without a measurement the scratch member is absent altogether, unlike the VRAM sources,
    // which stay in the reply as "none".
    EXPECT_EQ(json.find("scratchMb"), std::string::npos) << json;
    EXPECT_EQ(vram_delta_json("peakVramMb", "peakVramSource", s->free_before_load, s->free_low),
              R"(,"peakVramSource":"none")");
}

}  // namespace test_dv_stage_parts
