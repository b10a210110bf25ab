// The built-in audio utilities' table and file operations: the eight rows
// and the exact-match lookup, the three unsupported-model errors with their
// lists (and nothing touched before the name check), the assets each name
// resolves to, the folder runs (which files, in which order, under which
// names, read back with the engine's WAV reader), the refusals of outputs
// that would overwrite one another or an input, a bare output name, the
// order of the missing-folder errors, a model folder missing on every road
// (and one reached through a link), output folders that do not exist or
// cannot be made, a result holding NaN, and a failed write that leaves no
// temporary file behind. RNNoise and GTCRN serve as
// the models: seeded checkpoints of the weight writer.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/audio/utility_api.h"
#include "framework/audio/wav.h"

namespace test_utility_api {

using namespace engine::audio;
using audio_test::error_message;
namespace fs = std::filesystem;

namespace {

const std::string kDenoiseList = "deepfilternet2, gtcrn, gtcrn_dns3, gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer";

AudioUtilityPaths paths_under(const fs::path & root) { return {root, {engine::core::BackendType::cpu, 0, 2}}; }

void write_tone(const fs::path & path, int32_t rate, size_t frames, int32_t channels = 1) {
    std::vector<float> v(frames * size_t(channels));
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.05f * float(i)) + 0.01f * float(i % 7);
    write_pcm16_wav(path, rate, channels, v);
}

std::vector<std::string> names_in(const fs::path & dir) {
    std::vector<std::string> out;
    for (const auto & e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A root holding RNNoise and the GTCRN checkpoints.
struct UtilityRoot {
    audio_test::ScratchDir dir;
    fs::path root = dir / "assets";
    UtilityRoot() {
        fs::create_directories(root / "rnnoise");
        fs::create_directories(root / "gtcrn");
        audio_weights::write_rnnoise_model(root / "rnnoise", audio_weights::rnnoise_weights());
        const std::vector<audio_weights::ValuedWeight> g = audio_weights::gtcrn_weights();
        for (const char * name : audio_weights::kGtcrnCheckpointNames) {
            audio_weights::write_gtcrn_checkpoint(root / "gtcrn", name, g);
        }
    }
    AudioUtilityPaths paths() const { return paths_under(root); }
};

}  // namespace

TEST(AudioUtilityTable, RowsAndExactLookup) {
    const std::vector<BuiltinAudioUtility> rows = list_builtin_audio_utilities();
    const char * names[] = {"deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "gtcrn_streaming",
                            "gtcrn_dns3", "gtcrn_vctk", "flashsr"};
    ASSERT_EQ(rows.size(), 8u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].name, names[i]);
    struct Case {
        const char * name;
        bool found;
        AudioUtilityKind kind;
        int32_t in, out;
    };
    const Case cases[] = {
        {"gtcrn_vctk", true, AudioUtilityKind::denoise, 16000, 16000},
        {"deepfilternet2", true, AudioUtilityKind::denoise, 48000, 48000},
        {"rnnoise", true, AudioUtilityKind::denoise, 48000, 48000},
        {"flashsr", true, AudioUtilityKind::super_resolve, 16000, 48000},
        {"GTCRN", false, {}, 0, 0},
        {"gtcrn ", false, {}, 0, 0},
        {"", false, {}, 0, 0},
        {"gtcr", false, {}, 0, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        const std::optional<BuiltinAudioUtility> row = find_builtin_audio_utility(c.name);
        ASSERT_EQ(row.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(row->kind, c.kind);
        EXPECT_EQ(row->input_sample_rate, c.in);
        EXPECT_EQ(row->output_sample_rate, c.out);
    }
    EXPECT_EQ(require_builtin_audio_utility("flashsr").name, "flashsr");
    EXPECT_EQ(error_message([] { require_builtin_audio_utility("GTCRN"); }),
              "unsupported audio utility model for builtin_audio_utils: GTCRN (valid: deepfilternet2, rnnoise, "
              "zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr)");
    EXPECT_EQ(default_audio_utility_assets_root(), fs::path("assets/framework/audio_utilities"));
}

TEST(AudioUtilityTable, UnsupportedNamesTouchNothing) {
    audio_test::ScratchDir dir;
    const AudioUtilityPaths paths = paths_under(dir / "no-assets");
    const fs::path out = dir / "made/out.wav";
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"flashsr is no denoiser", [&] { denoise_file(dir / "none.wav", out, "flashsr", paths); },
         "unsupported audio utility model for denoise: flashsr (valid: " + kDenoiseList + ")"},
        {"a folder run too", [&] { denoise_directory(dir / "none", dir / "made", "Rnnoise", paths); },
         "unsupported audio utility model for denoise: Rnnoise (valid: " + kDenoiseList + ")"},
        {"gtcrn does not super-resolve", [&] { super_resolve_file(dir / "none.wav", out, "gtcrn", paths); },
         "unsupported audio utility model for super_resolve: gtcrn (valid: flashsr)"},
        {"nor in a folder", [&] { super_resolve_directory(dir / "none", dir / "made", "", paths); },
         "unsupported audio utility model for super_resolve:  (valid: flashsr)"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(error_message(c.call), c.message) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST(AudioUtilityAssets, WhatEachNameResolvesTo) {
    audio_test::ScratchDir dir;
    const AudioUtilityPaths paths = paths_under(dir.path());
    for (const char * folder : {"rnnoise", "gtcrn", "deepfilternet2", "flashsr"}) fs::create_directories(dir / folder);
    struct Case {
        const char * name;
        fs::path want;
    };
    const Case cases[] = {
        {"rnnoise", dir / "rnnoise/rnnoise10Gb_15.safetensors"},  // the file itself need not exist
        {"gtcrn", dir / "gtcrn/gtcrn_streaming.safetensors"},
        {"gtcrn_streaming", dir / "gtcrn/gtcrn_streaming.safetensors"},
        {"gtcrn_dns3", dir / "gtcrn/gtcrn_dns3.safetensors"},
        {"gtcrn_vctk", dir / "gtcrn/gtcrn_vctk.safetensors"},
        {"deepfilternet2", dir / "deepfilternet2"},
        {"flashsr", dir / "flashsr"},
    };
    for (const Case & c : cases) EXPECT_EQ(resolve_builtin_audio_utility_asset(paths, c.name), c.want) << c.name;
    EXPECT_EQ(error_message([&] { resolve_builtin_audio_utility_asset(paths, "zipenhancer"); }),
              "audio utility assets directory is missing: " + (dir / "zipenhancer").string());
    EXPECT_EQ(error_message([&] { resolve_builtin_audio_utility_asset(paths, "Rnnoise"); }),
              error_message([] { require_builtin_audio_utility("Rnnoise"); }));
    // A folder without its checkpoint fails in the model's loader.
    write_tone(dir / "in.wav", 48000, 960);
    const std::string missing = error_message([&] { denoise_file(dir / "in.wav", dir / "out.wav", "rnnoise", paths); });
    EXPECT_NE(missing.find("rnnoise10Gb_15.safetensors"), std::string::npos) << missing;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST(AudioUtilityFolders, WhichFilesInWhichOrderUnderWhichNames) {
    UtilityRoot r;
    const fs::path in = r.dir / "in";
    fs::create_directories(in / "w.wav");  // a folder, not a file
    write_tone(in / "y.wav", 48000, 960);
    write_tone(in / "x.WAV", 44100, 900, 2);
    write_tone(in / "take.1.wav", 16000, 500);
    write_tone(in / ".wav", 48000, 960);  // all stem, no extension
    audio_test::write_bytes(in / "z.txt", "not audio");
    const fs::path out = r.dir / "out/deeper";
    const AudioUtilityBatchResult result = denoise_directory(in, out, "rnnoise", r.paths());
    const std::vector<fs::path> want = {out / "take.1_rnnoise.wav", out / "x_rnnoise.wav", out / "y_rnnoise.wav"};
    EXPECT_EQ(result.outputs, want);
    // Only the outputs: no temporary file is left beside them.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"take.1_rnnoise.wav", "x_rnnoise.wav", "y_rnnoise.wav"}));
    const size_t frames[] = {1500, 980, 960};  // at 48 kHz: 500 at 16 kHz, 900 at 44.1 kHz (979.6), 960
    for (size_t i = 0; i < want.size(); ++i) {
        const WavData back = read_wav_f32(want[i]);
        EXPECT_EQ(back.sample_rate, 48000);
        EXPECT_EQ(back.channels, 1);
        EXPECT_EQ(back.samples.size(), frames[i]) << want[i];
    }

    // The GTCRN names share one road; the suffix is the name.
    const AudioUtilityBatchResult g = denoise_directory(in, r.dir / "g", "gtcrn_dns3", r.paths());
    EXPECT_EQ(g.outputs.front(), r.dir / "g/take.1_gtcrn_dns3.wav");
    EXPECT_EQ(read_wav_f32(g.outputs.front()).sample_rate, 16000);
}

TEST(AudioUtilityFolders, OutputsThatWouldOverwriteAreRefusedFirst) {
    UtilityRoot r;
    struct Case {
        const char * name;
        std::vector<std::string> files;
        bool out_is_in;
        std::string message;  // with IN and OUT for the two folders
    };
    const Case cases[] = {
        {"two inputs, one output", {"a.wav", "a.WAV"}, false,
         "audio utility outputs collide: IN/a.WAV and IN/a.wav both write OUT/a_rnnoise.wav"},
        {"an output over a later input", {"x.wav", "x_rnnoise.wav"}, true,
         "audio utility output would overwrite an input: IN/x.wav writes IN/x_rnnoise.wav, which is the input "
         "IN/x_rnnoise.wav"},
        {"case folded", {"b.wav", "B_RNNOISE.wav"}, true,
         "audio utility output would overwrite an input: IN/b.wav writes IN/b_rnnoise.wav, which is the input "
         "IN/B_RNNOISE.wav"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        audio_test::ScratchDir dir;
        const fs::path in = dir / "in", out = c.out_is_in ? in : dir / "out";
        fs::create_directories(in);
        for (const std::string & f : c.files) write_tone(in / f, 48000, 480);
        const std::vector<std::string> before = names_in(in);
        std::string want = c.message;
        for (const auto & [tag, path] : {std::pair<std::string, fs::path>{"IN", in}, {"OUT", out}}) {
            for (size_t at = want.find(tag + "/"); at != std::string::npos; at = want.find(tag + "/")) {
                want.replace(at, tag.size(), path.string());
            }
        }
        EXPECT_EQ(error_message([&] { denoise_directory(in, out, "rnnoise", r.paths()); }), want);
        EXPECT_EQ(names_in(in), before) << "nothing is written";
        EXPECT_FALSE(!c.out_is_in && fs::exists(out));
    }
    // The output folder may be the input folder when no name meets another.
    audio_test::ScratchDir dir;
    write_tone(dir / "c.wav", 48000, 480);
    EXPECT_EQ(denoise_directory(dir.path(), dir.path(), "rnnoise", r.paths()).outputs,
              std::vector<fs::path>{dir / "c_rnnoise.wav"});
    // Run again, the first output is now an input that c.wav would overwrite.
    EXPECT_NE(error_message([&] { denoise_directory(dir.path(), dir.path(), "rnnoise", r.paths()); })
                  .find("would overwrite an input"),
              std::string::npos);
}

TEST(AudioUtilityFolders, MissingFoldersInLoadOrder) {
    UtilityRoot r;
    audio_test::ScratchDir dir;
    const fs::path nowhere = dir / "nowhere";
    EXPECT_EQ(error_message([&] { denoise_directory(nowhere, dir / "o", "zipenhancer", r.paths()); }),
              "audio utility assets directory is missing: " + (r.root / "zipenhancer").string());
    EXPECT_EQ(error_message([&] { denoise_directory(nowhere, dir / "o", "gtcrn", r.paths()); }),
              "audio utility input directory is missing: " + nowhere.string());
    fs::create_directories(dir / "empty");
    audio_test::write_bytes(dir / "empty/notes.txt", "x");
    EXPECT_EQ(error_message([&] { denoise_directory(dir / "empty", dir / "o", "gtcrn", r.paths()); }),
              "audio utility input directory contains no WAV files: " + (dir / "empty").string());
    EXPECT_FALSE(fs::exists(dir / "o"));
}

TEST(AudioUtilityFiles, BareNameNaNAndFailedWrite) {
    UtilityRoot r;
    audio_test::ScratchDir dir;
    write_tone(dir / "in.wav", 16000, 800);

    // A bare output name is written in the working folder, no folder made.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    std::string bare;
    try {
        denoise_file("in.wav", "bare.wav", "gtcrn", r.paths());
    } catch (const std::exception & e) {
        bare = e.what();
    }
    fs::current_path(cwd);
    EXPECT_EQ(bare, "");
    EXPECT_EQ(read_wav_f32(dir / "bare.wav").samples.size(), 800u);

    // A checkpoint that computes NaN is refused before anything is written.
    audio_test::ScratchDir nan_root;
    fs::create_directories(nan_root / "gtcrn");
    std::vector<audio_weights::ValuedWeight> g = audio_weights::gtcrn_weights();
    audio_weights::ValuedWeight & fc = audio_weights::find_weight(g, "erb.erb_fc.weight");
    std::fill(fc.values.begin(), fc.values.end(), std::nanf(""));
    audio_weights::write_gtcrn_checkpoint(nan_root / "gtcrn", "gtcrn_vctk.safetensors", g);
    EXPECT_EQ(error_message([&] { denoise_file(dir / "in.wav", dir / "nan/out.wav", "gtcrn_vctk", paths_under(nan_root.path())); }),
              "audio utility result for " + (dir / "in.wav").string() + " holds a non-finite sample at 0");
    EXPECT_FALSE(fs::exists(dir / "nan"));

    // An output that cannot take the rename's place: the error passes
    // through and the temporary file is gone.
    fs::create_directories(dir / "taken/out.wav");
    EXPECT_NE(error_message([&] { denoise_file(dir / "in.wav", dir / "taken/out.wav", "gtcrn", r.paths()); }), "");
    EXPECT_EQ(names_in(dir / "taken"), std::vector<std::string>{"out.wav"});
    EXPECT_TRUE(fs::is_directory(dir / "taken/out.wav"));
}

// A 1 Hz header through the denoiser: refused by the reader naming the file,
// where it used to resample 32,000 samples into half a billion; the next
// file is served as before.
TEST(AudioUtilityFiles, ARateNoRecordingHasIsRefusedAndTheNextFileServed) {
    UtilityRoot r;
    audio_test::ScratchDir dir;
    write_tone(dir / "slow.wav", 1, 32000);
    EXPECT_EQ(error_message([&] { denoise_file(dir / "slow.wav", dir / "o.wav", "gtcrn", r.paths()); }),
              (dir / "slow.wav").string() + ": sample rate 1 Hz is outside the rates this program reads (4000 to 768000 Hz)");
    EXPECT_FALSE(fs::exists(dir / "o.wav"));
    write_tone(dir / "in.wav", 16000, 800);
    denoise_file(dir / "in.wav", dir / "o.wav", "gtcrn", r.paths());
    EXPECT_EQ(read_wav_f32(dir / "o.wav").samples.size(), 800u);
}

// Where the output lands when its folder does not exist: a file call makes
// every missing level of the output's folder once the model has run, a
// folder call makes the output folder before its first file; a folder that
// cannot be made (a level is a regular file) is refused with the
// filesystem's error naming it, and nothing is written.
TEST(AudioUtilityFiles, OutputFoldersThatDoNotExist) {
    UtilityRoot r;
    audio_test::ScratchDir dir;
    fs::create_directories(dir / "in");
    write_tone(dir / "in/a.wav", 16000, 800);
    audio_test::write_bytes(dir / "plain", "a file, not a folder");
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> call;
        fs::path written;       // the output, when the call succeeds
        std::string refused;    // the folder the refusal names, otherwise
    };
    const Case cases[] = {
        {"file, three missing levels", [&] { denoise_file(dir / "in/a.wav", dir / "f/g/h/out.wav", "gtcrn", r.paths()); },
         dir / "f/g/h/out.wav", ""},
        {"folder, two missing levels",
         [&] { denoise_directory(dir / "in", dir / "d/e", "gtcrn_vctk", r.paths()); }, dir / "d/e/a_gtcrn_vctk.wav", ""},
        {"file under a regular file",
         [&] { denoise_file(dir / "in/a.wav", dir / "plain/sub/out.wav", "gtcrn", r.paths()); }, "",
         (dir / "plain/sub").string()},
        {"folder under a regular file", [&] { denoise_directory(dir / "in", dir / "plain/out", "gtcrn", r.paths()); },
         "", (dir / "plain/out").string()},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = error_message(c.call);
        if (c.refused.empty()) {
            EXPECT_EQ(message, "(no exception)");
            const WavData back = read_wav_f32(c.written);
            EXPECT_EQ(back.sample_rate, 16000);
            EXPECT_EQ(back.samples.size(), 800u);
        } else {
            EXPECT_NE(message.find(c.refused), std::string::npos) << message;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
    // A folder call makes its folder before it reads the file, so a file
    // it cannot read leaves the folder, empty.
    fs::create_directories(dir / "slow");
    write_tone(dir / "slow/s.wav", 1, 100);
    EXPECT_NE(error_message([&] { denoise_directory(dir / "slow", dir / "made/here", "gtcrn", r.paths()); }), "");
    EXPECT_TRUE(fs::is_directory(dir / "made/here"));
    EXPECT_TRUE(fs::is_empty(dir / "made/here"));
    // A file call whose input cannot be read makes no folder.
    EXPECT_NE(error_message([&] { denoise_file(dir / "in/absent.wav", dir / "never/out.wav", "gtcrn", r.paths()); }), "");
    EXPECT_FALSE(fs::exists(dir / "never"));
}

// Every road refuses a model folder that is not a directory under the
// root, naming the folder, before it reads its input (absent here); a
// symbolic link to a folder is followed.
TEST(AudioUtilityAssets, MissingModelFoldersAreNamed) {
    audio_test::ScratchDir dir;
    const fs::path root = dir / "assets";
    fs::create_directories(root);
    audio_test::write_bytes(root / "flashsr", "a file where the folder belongs");
    const AudioUtilityPaths paths = paths_under(root);
    const fs::path in = dir / "absent.wav", out = dir / "o/out.wav";
    struct Case {
        const char * model;
        bool super_resolve, folder_call;
        const char * folder;
    };
    const Case cases[] = {
        {"deepfilternet2", false, false, "deepfilternet2"}, {"rnnoise", false, true, "rnnoise"},
        {"zipenhancer", false, false, "zipenhancer"},       {"gtcrn_dns3", false, false, "gtcrn"},
        {"gtcrn_streaming", false, true, "gtcrn"},          {"flashsr", true, false, "flashsr"},
        {"flashsr", true, true, "flashsr"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.folder_call ? " folder" : " file"));
        const std::string message = error_message([&] {
            if (c.super_resolve && c.folder_call) super_resolve_directory(dir / "none", dir / "o", c.model, paths);
            if (c.super_resolve && !c.folder_call) super_resolve_file(in, out, c.model, paths);
            if (!c.super_resolve && c.folder_call) denoise_directory(dir / "none", dir / "o", c.model, paths);
            if (!c.super_resolve && !c.folder_call) denoise_file(in, out, c.model, paths);
        });
        EXPECT_EQ(message, "audio utility assets directory is missing: " + (root / c.folder).string());
    }
    EXPECT_FALSE(fs::exists(dir / "o"));
    // A linked folder is taken: the road goes on to the missing input.
    fs::create_directories(dir / "real-gtcrn");
    audio_weights::write_gtcrn_checkpoint(dir / "real-gtcrn", "gtcrn_streaming.safetensors", audio_weights::gtcrn_weights());
    fs::create_directory_symlink(dir / "real-gtcrn", root / "gtcrn");
    EXPECT_EQ(resolve_builtin_audio_utility_asset(paths, "gtcrn"), root / "gtcrn/gtcrn_streaming.safetensors");
    const std::string past = error_message([&] { denoise_file(in, out, "gtcrn", paths); });
    EXPECT_EQ(past.find("assets directory"), std::string::npos) << past;
    EXPECT_NE(past.find(in.string()), std::string::npos) << past;
}

}  // namespace test_utility_api

