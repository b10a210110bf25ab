// Offline batches over a scripted session: one preparation, items in order
// with each callback before the next run, the merged audio and its chapters
// against plain sums of frame counts, the merge refusals after every item
// has been reported; then the per-item outputs, the manifest text and the
// summary's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/batch_output.h"
#include "app/common/offline_batch.h"
#include "audio_test_util.h"
#include "framework/audio/wav.h"
#include "framework/io/json.h"

namespace test_offline_batch {

using namespace corvel::app;
namespace rt = engine::runtime;

namespace {

// Returns, for a request whose option "frames" is F (and "rate", "channels"
// when given), F frames of audio whose samples count up; "artifact" adds a
// primary artifact. Logs every call.
class ScriptedSession final : public rt::IOfflineVoiceTaskSession {
public:
    std::string family() const override { return "scripted"; }
    rt::VoiceTaskKind task_kind() const override { return rt::VoiceTaskKind::Tts; }
    rt::RunMode run_mode() const override { return rt::RunMode::Offline; }
    void prepare(const rt::SessionPreparationRequest & request) override {
        // A request without text is logged as "-", so a preparation that carried no text would
        // still be visible in the log.
        log->push_back("prepare " + (request.text ? request.text->text : std::string("-")));
    }
    rt::TaskResult run(const rt::TaskRequest & request) override {
        // Logged before the failure check, so a failing item still leaves its "run" line. The text
        // is dereferenced without a test, which holds because batch_of sets it for each item.
        log->push_back("run " + request.text_input->text);
        // Only the presence of the key counts, not its value.
        if (request.options.count("fail")) throw std::runtime_error("item failed");
        rt::TaskResult result;
        auto option = [&](const char * key, int fallback) {
            return request.options.count(key) ? std::stoi(request.options.at(key)) : fallback;
        };
        if (request.options.count("frames")) {
            rt::AudioBuffer audio;
            audio.sample_rate = option("rate", 16000);
            audio.channels = option("channels", 1);
            // The channel count is raised to at least 1 here but not in the buffer, so a request
            // for 0 channels still yields samples: 4 frames give 4 values marked as 0 channels.
            // "extra" adds single values that break the last frame, so 4 frames of 2 channels plus
            // 1 make 9.
            const int values = option("frames", 0) * std::max(audio.channels, 1) + option("extra", 0);
            // The counter carries on from one item to the next, so no two items of a batch hold
            // the same samples and a merge in the wrong order would show.
            for (int i = 0; i < values; ++i) audio.samples.push_back(float(counter++) * 1e-4f);
            result.audio = audio;
        }
        if (request.options.count("artifact")) {
            result.artifact = rt::VoiceArtifact{rt::ArtifactKind::Custom, "a", {1}, {{"extension", "bin"}}};
        }
        return result;
    }
    // Not owned. It must be set before the first call, and its target must outlive the session's
    // use.
    std::vector<std::string> * log;
    int counter = 0;
};

// The id doubles as the request text, so the session's "run" lines name the item. Ids are not
// checked for duplicates, which the name collision test relies on.
AppBatchRequest batch_of(const std::vector<std::pair<std::string, rt::StringMap>> & items) {
    AppBatchRequest batch;
    for (const auto & [id, options] : items) {
        AppRequest item;
        item.id = id;
        item.request.text_input = rt::Transcript{id, ""};
        item.request.options = options;
        batch.requests.push_back(item);
    }
    return batch;
}

// What one batch left behind. After a failure, error is filled, result stays empty, and log still
// holds the events up to the throw.
struct Run {
    std::vector<std::string> log;
    std::string error;
    AppBatchResult result;
};

Run run(const AppBatchRequest & batch, AudioMergeMode mode) {
    Run r;
    ScriptedSession session;
    session.log = &r.log;
    try {
        // One session fills both session parameters, so preparation and runs land in the same log.
        // The callback writes to that log too, which is what makes the order of runs and reports
        // checkable.
        r.result = run_offline_batch(session, session, batch, mode, [&](size_t index, const AppRequestResult & item) {
            r.log.push_back("item " + std::to_string(index) + " " + item.id);
        });
    } catch (const std::exception & error) {
        r.error = error.what();
    }
    return r;
}

// Standard output of `call`, captured.
std::string output_of(const std::function<void()> & call) {
    std::ostringstream captured;
    // std::cout writes into the local buffer from here on. The old buffer has to be put back on
    // each way out, because captured is destroyed on return and the stream would be left pointing
    // at freed memory.
    auto * previous = std::cout.rdbuf(captured.rdbuf());
    try {
        call();
    } catch (...) {
        std::cout.rdbuf(previous);
        // Rethrown so that an outer error_message can still see the failure; the text captured so
        // far is dropped.
        throw;
    }
    std::cout.rdbuf(previous);
    return captured.str();
}

}  // namespace

TEST(OfflineBatch, PreparesOnceAndReportsEachItemBeforeTheNext) {
    const auto r = run(batch_of({{"first", {}}, {"second", {}}, {"third", {}}}), AudioMergeMode::none);
    EXPECT_EQ(r.error, "");
    // Only the first item's text reaches prepare, and each report stands directly after its own
    // run, so a caller can write one item's output before the next item starts.
    EXPECT_EQ(r.log, (std::vector<std::string>{"prepare first", "run first", "item 0 first", "run second",
                                               "item 1 second", "run third", "item 2 third"}));
    ASSERT_EQ(r.result.items.size(), 3u);
    EXPECT_EQ(r.result.items[1].id, "second");
    EXPECT_FALSE(r.result.merged_audio);
    EXPECT_TRUE(r.result.chapters.empty());
    // The batch's wall time includes the preparation, so it can never be the smaller of the two.
    EXPECT_GE(r.result.wall_ms, r.result.prepare_ms);
    EXPECT_GE(r.result.items[0].wall_ms, 0.0);
}

TEST(OfflineBatch, FailureStopsTheBatchAfterEarlierItemsWereReported) {
    const auto r = run(batch_of({{"a", {}}, {"b", {{"fail", "1"}}}, {"c", {}}}), AudioMergeMode::concat);
    EXPECT_EQ(r.error, "item failed");
    // The failing item has a "run" line but no report, and c is never started. Item a was reported
    // before the failure, so its output is not lost although the batch as a whole returns nothing.
    EXPECT_EQ(r.log, (std::vector<std::string>{"prepare a", "run a", "item 0 a", "run b"}));
    EXPECT_EQ(run(AppBatchRequest{}, AudioMergeMode::none).error, "offline batch requires at least one request");
}

TEST(OfflineBatch, ConcatChaptersCountFrames) {
    struct Case {
        const char * name;
        std::vector<std::pair<std::string, rt::StringMap>> items;
        // Each entry is id, start and end, counted in frames and not in single values. The end is
        // exclusive and equals the next start: 16000, 8000 and 4000 frames give 0 to 16000, 16000
        // to 24000 and 24000 to 28000.
        std::vector<std::tuple<std::string, int64_t, int64_t>> chapters;
        int32_t channels;
    } cases[] = {
        {"mono 16000, 8000, 4000",
         {{"a", {{"frames", "16000"}}}, {"b", {{"frames", "8000"}}}, {"c", {{"frames", "4000"}}}},
         {{"a", 0, 16000}, {"b", 16000, 24000}, {"c", 24000, 28000}},
         1},
        {"stereo: 200 values are 100 frames",
         {{"s", {{"frames", "100"}, {"channels", "2"}}}, {"t", {{"frames", "50"}, {"channels", "2"}}}},
         {{"s", 0, 100}, {"t", 100, 150}},
         2},
        {"an item without audio gets no chapter",
         {{"a", {{"frames", "10"}}}, {"quiet", {}}, {"c", {{"frames", "5"}}}},
         {{"a", 0, 10}, {"c", 10, 15}},
         1},
    };
    for (const auto & c : cases) {
        const auto r = run(batch_of(c.items), AudioMergeMode::concat);
        ASSERT_EQ(r.error, "") << c.name;
        std::vector<std::tuple<std::string, int64_t, int64_t>> chapters;
        // Copied into tuples so that whole lists can be compared with one equality check.
        for (const auto & ch : r.result.chapters) chapters.emplace_back(ch.id, ch.start_sample, ch.end_sample);
        EXPECT_EQ(chapters, c.chapters) << c.name;
        ASSERT_TRUE(r.result.merged_audio) << c.name;
        const auto & merged = *r.result.merged_audio;
        EXPECT_EQ(merged.channels, c.channels) << c.name;
        EXPECT_EQ(merged.sample_rate, 16000) << c.name;
        std::vector<float> joined;
        for (const auto & item : r.result.items) {
            // An item without audio is skipped, just as it gets no chapter; the items around it
            // join without a gap.
            if (item.result.audio) joined.insert(joined.end(), item.result.audio->samples.begin(),
                                                 item.result.audio->samples.end());
        }
        EXPECT_EQ(merged.samples, joined) << c.name;
        // Ties the two units together: the last chapter's end times the channel count is the
        // number of values. In the stereo case 150 frames times 2 channels make 300.
        EXPECT_EQ(int64_t(merged.samples.size()), std::get<2>(c.chapters.back()) * c.channels) << c.name;
    }
}

TEST(OfflineBatch, MergeRefusalsComeAfterEveryItem) {
    struct Case {
        const char * name;
        std::vector<std::pair<std::string, rt::StringMap>> items;
        // An item's own shape is judged ahead of its match with the others: the zero-channel item
        // b also differs from a, yet the message names b and its numbers instead of the general
        // mismatch. The zero-rate case has a single item, so the shape is checked even when there
        // is nothing to compare it with.
        std::string error;
    } cases[] = {
        {"rates differ", {{"a", {{"frames", "4"}}}, {"b", {{"frames", "4"}, {"rate", "24000"}}}},
         "cannot merge batch audio outputs with different sample rates or channel counts"},
        {"channels differ", {{"a", {{"frames", "4"}}}, {"b", {{"frames", "4"}, {"channels", "2"}}}},
         "cannot merge batch audio outputs with different sample rates or channel counts"},
        {"no audio at all", {{"a", {}}, {"b", {}}},
         "batch audio merge requested but no request produced a primary audio output"},
        {"zero channels", {{"a", {{"frames", "4"}}}, {"b", {{"frames", "4"}, {"channels", "0"}}}},
         "cannot merge the audio of batch item b: sample rate 16000, 0 channels and 4 samples are not whole "
         "frames of a positive rate and channel count"},
        {"zero rate first", {{"z", {{"frames", "4"}, {"rate", "0"}}}},
         "cannot merge the audio of batch item z: sample rate 0, 1 channels and 4 samples are not whole frames "
         "of a positive rate and channel count"},
        {"partial frame", {{"p", {{"frames", "4"}, {"channels", "2"}, {"extra", "1"}}}},
         "cannot merge the audio of batch item p: sample rate 16000, 2 channels and 9 samples are not whole "
         "frames of a positive rate and channel count"},
    };
    for (const auto & c : cases) {
        const auto r = run(batch_of(c.items), AudioMergeMode::concat);
        EXPECT_EQ(r.error, c.error) << c.name;
        // The last log line must be the report of the last item, "item 1 b" for two items, which
        // proves that the refusal came after all items had been run and handed over.
        EXPECT_EQ(r.log.back(), "item " + std::to_string(c.items.size() - 1) + " " + c.items.back().first) << c.name;
    }
    EXPECT_EQ(parse_audio_merge_mode("none"), AudioMergeMode::none);
    EXPECT_EQ(parse_audio_merge_mode("concat"), AudioMergeMode::concat);
    // The mode is matched by exact case, and an empty value is refused instead of being read as
    // none.
    for (const char * bad : {"Concat", "", "cat"}) {
        EXPECT_EQ(audio_test::error_message([&] { parse_audio_merge_mode(bad); }),
                  "--batch-merge-audio must be none or concat");
    }
}

TEST(BatchOutput, ItemFilesUnderSafeNames) {
    audio_test::ScratchDir scratch;
    FileOutputPolicy policy;
    policy.out_dir = scratch / "outs";
    policy.segments_out = scratch / "j" / "segments.json";
    policy.turns_out = scratch / "turns";
    AppRequestResult item;
    // The space becomes an underscore, and the resulting take_1 is used for the printed id, the
    // timing label and the file names alike.
    item.id = "take 1";
    item.wall_ms = 2.5;
    item.result.audio = rt::AudioBuffer{16000, 1, {0.5f, -0.5f}};
    item.result.artifact = rt::VoiceArtifact{rt::ArtifactKind::Custom, "a", {1}, {{"extension", "bin"}}};
    item.result.speech_segments = {{0, 2, 0.5f, ""}};
    item.result.speaker_turns = {{0, 2, "s", 1.0f, ""}};
    const std::string out = output_of([&] { emit_batch_item_result(4, item, policy); });
    const std::string outs = (scratch / "outs").string();
    // The item name goes in front of the extension, so segments.json becomes segments_take_1.json,
    // while turns has no extension and becomes turns_take_1. The artifact line only describes the
    // artifact, since the audio has taken the item's main file.
    EXPECT_EQ(out, "request_index=4\nrequest_id=take_1\n[TIMING] request.take_1.wall_ms 2.5\naudio_out=" + outs +
                       "/take_1.wav\nsegments_out=" + outs + "/segments_take_1.json" +
                       "\nturns_out=" + outs + "/turns_take_1" +
                       "\nartifact=a kind=custom bytes=1\n");
    // The segment files go into the output folder, not beside the named path.
    EXPECT_TRUE(std::filesystem::exists(scratch / "outs" / "segments_take_1.json"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "j" / "segments_take_1.json"));
    // Audio and an artifact: the audio goes to a .wav file.
    const auto wav = engine::audio::read_wav_f32(scratch / "outs" / "take_1.wav");
    EXPECT_EQ(wav.samples.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(scratch / "outs" / "take_1.bin"));

    // With the audio gone the artifact becomes the item's main file, named with the extension from
    // its own metadata. Each character of "?!" is replaced separately, giving two underscores and
    // so __.bin.
    item.result.audio.reset();
    item.id = "?!";
    const std::string artifact_out = output_of([&] { emit_batch_item_result(0, item, policy); });
    // Searched for instead of compared whole, because the segments and turns are still set and
    // print their own lines.
    EXPECT_NE(artifact_out.find("artifact_out=" + outs + "/__.bin\n"), std::string::npos) << artifact_out;
    EXPECT_EQ(audio_test::read_bytes(scratch / "outs" / "__.bin"), std::string(1, '\1'));

    // Without out_dir nothing but the suffixed JSON files is written.
    FileOutputPolicy bare;
    item.id = "";
    // Clears the audio, artifact, segments and turns but not wall_ms, which belongs to the item
    // itself, so the expected timing is still 2.5. The empty id is replaced by the name "request".
    item.result = {};
    item.result.audio = rt::AudioBuffer{16000, 1, {0.5f}};
    EXPECT_EQ(output_of([&] { emit_batch_item_result(1, item, bare); }),
              "request_index=1\nrequest_id=request\n[TIMING] request.request.wall_ms 2.5\n");
    // ...and without out_dir they go beside the named path.
    bare.segments_out = scratch / "j" / "segments.json";
    // The segments need both a path and some content: the path was just set on the policy, and
    // this supplies the content after the reset above.
    item.result.speech_segments = {{0, 1, 0.5f, ""}};
    EXPECT_EQ(output_of([&] { emit_batch_item_result(1, item, bare); }),
              "request_index=1\nrequest_id=request\n[TIMING] request.request.wall_ms 2.5\nsegments_out=" +
                  (scratch / "j" / "segments_request.json").string() + "\n");
}

TEST(BatchOutput, ManifestAndSummary) {
    audio_test::ScratchDir scratch;
    AppBatchResult batch;
    batch.items.resize(2);
    batch.items[0].id = "é \"q\"\n";
    // Six values in two channels are three frames. The manifest's "samples" says 6, so it counts
    // single values, unlike the chapters, which count frames.
    batch.items[0].result.audio = rt::AudioBuffer{24000, 2, {0, 0, 0, 0, 0, 0}};
    batch.items[1].id = "plain";
    // An item without audio is listed with its id alone, and "chapters" is present even when
    // empty. Quotes and the newline are escaped, while é is written as it is.
    EXPECT_EQ(batch_manifest_json(batch),
              "{\"requests\":[{\"id\":\"é \\\"q\\\"\\n\",\"sample_rate\":24000,\"channels\":2,\"samples\":6},"
              "{\"id\":\"plain\"}],\"chapters\":[]}");
    FileOutputPolicy policy;
    policy.batch_manifest_out = scratch / "m" / "manifest.json";
    EXPECT_EQ(output_of([&] { emit_batch_summary(batch, policy); }),
              "batch_manifest_out=" + policy.batch_manifest_out->string() + "\n");
    const std::string text = audio_test::read_bytes(*policy.batch_manifest_out);
    // The file is the manifest text plus one closing newline, which batch_manifest_json itself
    // does not add.
    EXPECT_EQ(text, batch_manifest_json(batch) + "\n");
    const auto doc = engine::io::json::parse(text);
    EXPECT_EQ(doc.require("requests").as_array()[0].require("id").as_string(), "é \"q\"\n");

    batch.merged_audio = rt::AudioBuffer{24000, 2, {0.25f, 0.5f}};
    // One frame long, because the merged buffer holds two values in two channels.
    batch.chapters = {{"é \"q\"\n", 0, 1}};
    // policy.out is still unset here, so the merged audio has nowhere to go, and the summary must
    // fail instead of dropping it silently.
    EXPECT_EQ(audio_test::error_message([&] { output_of([&] { emit_batch_summary(batch, policy); }); }),
              "merged batch audio requires --out");
    policy.out = scratch / "merged.wav";
    output_of([&] { emit_batch_summary(batch, policy); });
    EXPECT_EQ(engine::audio::read_wav_f32(*policy.out).channels, 2);
    EXPECT_NE(audio_test::read_bytes(*policy.batch_manifest_out).find("\"chapters\":[{\"id\":\"é \\\"q\\\"\\n\","
                                                                      "\"start_sample\":0,\"end_sample\":1}]"),
              std::string::npos);
    // A manifest that cannot be written fails the job.
    policy.batch_manifest_out = scratch.path();
    // The manifest path is now the scratch folder itself, which cannot be opened as a file.
    // Calling rfind with position 0 matches only at the start of the message, so this demands a
    // message that begins with "failed to".
    EXPECT_NE(audio_test::error_message([&] { output_of([&] { emit_batch_summary(batch, policy); }); })
                  .rfind("failed to", 0),
              std::string::npos);
}

TEST(BatchOutput, CollidingNamesAreRefusedWhenFilesAreWritten) {
    const auto batch = batch_of({{"a b", {}}, {"c", {}}, {"a_b", {}}});
    FileOutputPolicy none;
    // Nothing would be written to a file per item, so names that collide do no harm and the batch
    // is accepted.
    EXPECT_EQ(audio_test::error_message([&] { require_distinct_output_names(batch, none, std::nullopt); }),
              "(no exception)");
    FileOutputPolicy to_dir;
    to_dir.out_dir = "outs";
    FileOutputPolicy words;
    words.words_out = "w.json";
    // Each row turns on a single kind of output: the folder, a JSON file per item, or the path
    // passed as the third argument. Any one of them is enough to make the check apply.
    for (const auto & c : {std::pair{to_dir, std::optional<std::filesystem::path>{}},
                           std::pair{words, std::optional<std::filesystem::path>{}},
                           std::pair{none, std::optional<std::filesystem::path>{"t.txt"}}}) {
        // The message quotes both ids as given and then the name they share, since "a b" turns
        // into a_b and the clash would be hard to see from the file name alone.
        EXPECT_EQ(audio_test::error_message([&] { require_distinct_output_names(batch, c.first, c.second); }),
                  "batch items \"a b\" and \"a_b\" would write to the same output name a_b");
    }
    EXPECT_EQ(audio_test::error_message(
                  [&] { require_distinct_output_names(batch_of({{"x", {}}, {"x", {}}}), to_dir, std::nullopt); }),
              "batch items \"x\" and \"x\" would write to the same output name x");
}

}  // namespace test_offline_batch
