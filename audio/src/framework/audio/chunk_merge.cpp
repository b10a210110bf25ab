// Every position of a chunk's result is converted to timestamp units once
// (offset, chunk length, keep bounds), clipped to the chunk and tested
// against the keep span there. Items wholly outside their chunk are dropped
// with a warning: they point at a model emitting positions past its input.
#include "chunk_merge.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "chunk_checks.h"
#include "framework/debug/logging.h"

namespace engine::audio {

using chunk_detail::require_positive;

namespace {

// Shifts word, segment and turn positions from chunk-relative to recording-wide and appends those
// that meet the chunk's keep span. prepare checks spans and rates and builds one MergeFrame:
// offset, chunk_length, keep_lo and keep_hi are in timestamp units, while the other fields keep
// the inputs for the warning text. merge_words and merge_spans then clip each item locally, add
// the offset and test it against the keep bounds. Output is only appended to, so its order follows
// the order of the calls and of the items in them.
struct MergeFrame {
    int64_t offset = 0;
    int64_t chunk_length = 0;
    int64_t keep_lo = 0;
    int64_t keep_hi = 0;
    runtime::TimeSpan source;
    runtime::TimeSpan keep;
    int64_t source_rate = 1;
    int64_t timestamp_rate = 1;
};

// Spans with equal start and end pass here; only negative starts, reversed bounds and a keep span
// reaching outside the source span are refused.
void validate_merge_spans(const runtime::TimeSpan & source, const runtime::TimeSpan & keep, const char * subject) {
    if (source.start < 0 || source.end < source.start) {
        throw std::runtime_error(std::string("Audio chunker ") + subject + " merge requires a valid source span");
    }
    if (keep.start < 0 || keep.start < source.start || keep.end < keep.start || keep.end > source.end) {
        throw std::runtime_error(std::string("Audio chunker ") + subject +
                                 " merge requires keep span inside source span");
    }
}

MergeFrame prepare(const runtime::TimeSpan & source, const runtime::TimeSpan & keep, int64_t source_rate,
                   int64_t timestamp_rate, const char * subject) {
    validate_merge_spans(source, keep, subject);
    require_positive(source_rate, "source sample rate");
    require_positive(timestamp_rate, "timestamp sample rate");
    // Equal rates return x untouched, with no trip through double. Otherwise halves round away
    // from zero: 24008 at 16000 Hz becomes 1500.5 and so 1501 at 1000 Hz.
    auto to = [&](int64_t x) {
        if (source_rate == timestamp_rate) return x;
        return int64_t(std::llround(double(timestamp_rate) * double(x) / double(source_rate)));
    };
    MergeFrame f;
    f.offset = to(source.start);
    // Taken as a difference of converted ends, so offset + chunk_length is exactly the converted
    // source end. From rate 2 to rate 1, span 3..6 gives offset 2 and length 1; converting the
    // length 3 by itself would give 2 and overshoot the end.
    f.chunk_length = to(source.end) - f.offset;
    // Keep bounds stay recording-wide. Two chunks that share a bound and use the same rates
    // convert it to the same value, so rounding opens no gap or overlap between them.
    f.keep_lo = to(keep.start);
    f.keep_hi = to(keep.end);
    f.source = source;
    f.keep = keep;
    f.source_rate = source_rate;
    f.timestamp_rate = timestamp_rate;
    return f;
}

// source_samples prints the converted chunk length, in timestamp units, while the source and keep
// bounds are printed at the source rate.
std::string span_fields(const MergeFrame & f, int64_t local_start, int64_t local_end) {
    return " local_start=" + std::to_string(local_start) + " local_end=" + std::to_string(local_end) +
           " source_samples=" + std::to_string(f.chunk_length) + " source_start=" + std::to_string(f.source.start) +
           " source_end=" + std::to_string(f.source.end) + " keep_start=" + std::to_string(f.keep.start) +
           " keep_end=" + std::to_string(f.keep.end) + " source_sample_rate=" + std::to_string(f.source_rate) +
           " timestamp_sample_rate=" + std::to_string(f.timestamp_rate);
}

void merge_words(std::vector<runtime::WordTimestamp> & output, const std::vector<runtime::WordTimestamp> & words,
                 const MergeFrame & f) {
    for (const runtime::WordTimestamp & word : words) {
        // A reversed word is an error and stops the merge, with words handled earlier already in
        // output. A zero-length word passes this test and is dropped below.
        if (word.end_sample < word.start_sample) {
            throw std::runtime_error("Audio chunker word merge requires ordered word timestamps");
        }
        // Clipping is done in chunk coordinates: with a chunk length of 100, a word at -20..30
        // becomes 0..30.
        const int64_t s = std::max<int64_t>(word.start_sample, 0);
        const int64_t e = std::min(word.end_sample, f.chunk_length);
        if (s >= e) {
            if (debug::log_enabled()) {
                debug::log_message(debug::LogLevel::warning, "audio.chunking",
                                   "dropping word timestamp outside chunk span word=\"" + word.word + "\"" +
                                       span_fields(f, word.start_sample, word.end_sample));
            }
            continue;
        }
        // Only the clipped start decides, and keep_hi is exclusive, so a word starting exactly
        // there is left to the chunk whose keep span begins there. With offset 50 and keep
        // 100..200, local 140..170 becomes 190..220 and is kept whole although it ends past 200.
        if (f.keep_lo <= s + f.offset && s + f.offset < f.keep_hi) {
            runtime::WordTimestamp kept = word;
            kept.start_sample = s + f.offset;
            kept.end_sample = e + f.offset;
            output.push_back(std::move(kept));
        }
    }
}

// Appends each item with its span cut to the chunk and to the keep span;
// an item with nothing inside the keep span is left out.
template <typename Item>
void merge_spans(std::vector<Item> & output, const std::vector<Item> & items, const MergeFrame & f,
                 const std::string & kind) {
    for (const Item & item : items) {
        if (item.end_sample < item.start_sample) {
            throw std::runtime_error("Audio chunker speech metadata merge requires ordered " + kind);
        }
        const int64_t s = std::max<int64_t>(item.start_sample, 0);
        const int64_t e = std::min(item.end_sample, f.chunk_length);
        if (s >= e) {
            if (debug::log_enabled()) {
                debug::log_message(debug::LogLevel::warning, "audio.chunking",
                                   "dropping " + kind + " outside chunk span" +
                                       span_fields(f, item.start_sample, item.end_sample));
            }
            continue;
        }
        // Both comparisons are strict, so an item that merely touches a keep bound is left out.
        // With offset 50 and keep 100..200, local 140..170 becomes 190..220 and is cut to
        // 190..200. The rest must come from the neighbouring chunk's result, and nothing here
        // joins the two pieces.
        if (f.keep_lo < e + f.offset && s + f.offset < f.keep_hi) {
            // Copying the whole item carries its other fields over; only the two positions are
            // rewritten.
            Item kept = item;
            kept.start_sample = std::max(s + f.offset, f.keep_lo);
            kept.end_sample = std::min(e + f.offset, f.keep_hi);
            output.push_back(std::move(kept));
        }
    }
}

}  // namespace

void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words, const runtime::TimeSpan & span) {
    // Passing the span as its own keep span keeps every word that survives clipping, and equal
    // rates of 1 switch conversion off.
    append_chunk_word_timestamps(output, words, span, span, 1, 1);
}

void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span) {
    append_chunk_word_timestamps(output, words, source_span, keep_span, 1, 1);
}

void append_chunk_word_timestamps(std::vector<runtime::WordTimestamp> & output,
                                  const std::vector<runtime::WordTimestamp> & words,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span,
                                  int64_t source_rate, int64_t timestamp_rate) {
    merge_words(output, words, prepare(source_span, keep_span, source_rate, timestamp_rate, "word"));
}

void append_chunk_speech_metadata(runtime::TaskResult & output, const runtime::TaskResult & chunk,
                                  const runtime::TimeSpan & source_span, const runtime::TimeSpan & keep_span,
                                  int64_t source_rate, int64_t timestamp_rate) {
    // One frame serves all three lists, so bad spans or rates throw before anything is appended. A
    // reversed item in a later list throws after the earlier lists have been extended.
    const MergeFrame f = prepare(source_span, keep_span, source_rate, timestamp_rate, "speech metadata");
    static const std::string segment_kind = "speech segment", turn_kind = "speaker turn";
    merge_spans(output.speech_segments, chunk.speech_segments, f, segment_kind);
    merge_spans(output.speaker_turns, chunk.speaker_turns, f, turn_kind);
    merge_words(output.word_timestamps, chunk.word_timestamps, f);
}

}  // namespace engine::audio
