// The members of every request, and the note on a member nobody reads.
#include "dv_protocol_members.h"

#include "closest.h"

#include <cctype>
#include <cstring>

namespace dvproto {

namespace {

// What the image autoencoder verbs and "generate" read of the tiling.
#define DV_TILING_MEMBERS "vaeTiling", "vaeTileSizeX", "vaeTileSizeY", "vaeTileOverlap", "vaeRelTileX", "vaeRelTileY"
// A payload tensor's descriptor.
#define DV_INPUT_MEMBERS(list) list, list "[].name", list "[].shape", list "[].byteOffset", list "[].dtype"
// A payload image's descriptor.
#define DV_IMAGE_MEMBERS(at) at ".width", at ".height", at ".channels", at ".byteOffset"
// The step a stage verb's opening progress frame reports.
#define DV_STEP_MEMBERS "step", "steps"
// What a conditioning stage reads besides its id and inputs (the Varozi3
// text stage's options and the MiniMax-H3 vision items among them).
#define DV_ENCODE_MEMBERS                                                                                            \
    "prompt", "width", "height", "clipSkip", "numFrames", "fps", "branch", "useSystemPrompt",                       \
        "addResolutionTemplate", "addDurationTemplate", "visionItems", "visionItems[].kind", "visionItems[].grid", \
        "visionItems[].timestamps", DV_STEP_MEMBERS
// What a transformer step reads besides its id and inputs.
#define DV_RUN_MEMBERS                                                                                                 \
    "latentW", "latentH", "latentT", "nTxt", "refHw", "refHw[].w", "refHw[].h", "condFrames", "nSound", "fps",      \
        "keyframeFrames", "keyframeIndex", "keyframeIndices", "kvKey", "timestep", "targetTimestep", "guidance",     \
        "skipLayers", "imageSlots", "videoShift", "audioShift", "conditionVideos", "conditionVideos[].w",             \
        "conditionVideos[].h", "conditionVideos[].t", "conditionAudios", "referenceBlocks", "referenceBlocks[].kind", \
        "referenceBlocks[].video", "referenceBlocks[].audio", "tokenTags", DV_STEP_MEMBERS

}  // namespace

// One row for each request type, built on the first call and kept for the life of the process, so
// references and pointers into it stay valid. A plain entry names a member of the request object
// itself; an entry with a dot, such as "dims[].value", names one inside a nested object or array
// element. unread_member_notes tells the two apart by that dot alone. A member that a handler
// starts to read has to be added to its row, or requests that use it get a note saying it is not
// read.
const std::vector<RequestMembers> & request_members() {
    static const std::vector<RequestMembers> table = {
        { "load",
          { "type", "diffusionModelPath", "llmPath", "vaePath", "requireGpu", "freeParamsImmediately", "vaeDecodeOnly",
            "nThreads", "wtype", "flashAttn", "diffusionFlashAttn", "diffusionConvDirect", "vaeConvDirect",
            "enableMmap", "keepClipOnCpu", "keepVaeOnCpu", "offloadParamsToCpu", "prediction" } },
        { "generate",
          { "type", "prompt", "negativePrompt", "width", "height", "seed", "clipSkip", "steps", "cfgScale",
            "distilledGuidance", "flowShift", "eta", "sampleMethod", "scheduler", DV_TILING_MEMBERS,
            "increaseRefIndex", "autoResizeRefImage", "strength", "refImages", DV_IMAGE_MEMBERS("refImages[]"),
            "initImage", DV_IMAGE_MEMBERS("initImage") } },
        { "cancel", { "type" } },
        { "unload", { "type" } },
        { "dispose", { "type" } },
        { "load_stage",
          { "type", "stageId", "role", "version", "modelPath", "requireGpu", "wtype", "nThreads", "vaeDecodeOnly",
            "ranges", "ranges[].list", "ranges[].begin", "ranges[].end", "ranges[].total", "owns", "dims",
            "dims[].name", "dims[].value", "visionTower", "vramReserveBytes", "offloadParamsToCpu", "flashAttn",
            "convDirect", "conv3dDirect", "attentionChunkBytes", "maxTensorBytes", "enableMmap" } },
        { "unload_stage", { "type", "stageId" } },
        { "stage_residency", { "type", "resetActivationPeak" } },
        { "stage_schedule", { "type", "version", "steps", "width", "height", "sigmas" } },
        { "encode_prompt", { "type", "stageId", DV_INPUT_MEMBERS("inputs"), DV_ENCODE_MEMBERS } },
        { "encode_stages",
          { "type", "stages", "stages[].stageId", DV_INPUT_MEMBERS("stages[].inputs"), DV_ENCODE_MEMBERS } },
        { "run_stage", { "type", "stageId", DV_INPUT_MEMBERS("inputs"), DV_RUN_MEMBERS } },
        { "run_stages",
          { "type", "stages", "stages[].stageId", DV_INPUT_MEMBERS("stages[].inputs"), DV_RUN_MEMBERS } },
        { "vae_encode",
          { "type", "stageId", "width", "height", "channels", "byteOffset", "frames", DV_TILING_MEMBERS,
            "vaeTemporalTileFrames", DV_STEP_MEMBERS } },
        { "vae_decode",
          { "type", "stageId", "shape", "byteOffset", "latentT", DV_TILING_MEMBERS, "vaeTemporalTileFrames",
            DV_STEP_MEMBERS } },
        { "avae_encode", { "type", "stageId", "samples", "byteOffset", DV_STEP_MEMBERS } },
        { "avae_decode",
          { "type", "stageId", "shape", "byteOffset", "trimSamples", "chunkFrames", DV_STEP_MEMBERS } },
        { "latent_upscale", { "type", "stageId", "shape", "byteOffset", DV_STEP_MEMBERS } },
    };
    return table;
}

namespace {

// Past one JSON value from `at` (a string, a number or word, or a bracketed
// run with its strings); the text's end when it is cut short.
size_t skip_member_value(const std::string & text, size_t at) {
    if (at >= text.size()) {
        return at;
    }
    if (text[at] == '"') {
        // The result is the position just after the closing quote. A backslash steps over the
        // character behind it, so an escaped quote does not end the string.
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return text.size();
    }
    if (text[at] == '{' || text[at] == '[') {
        // Depth counts braces and brackets together, without checking that a closer matches its
        // opener. The opening character at `at` takes it to 1, and the closer that brings it back
        // to 0 ends the value.
        int depth = 0;
        for (size_t i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                // Brackets inside strings must not count. The call lands one past the closing
                // quote and the loop's ++i follows, hence the - 1: in ["]"] the string starts at
                // 1, the call gives 4, i becomes 3, and the bracket at 4 closes the array. Called
                // on a quote it takes the string branch, so the recursion goes one level deep
                // whatever the nesting.
                i = skip_member_value(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    // A number or word runs up to a comma, a closer or white space. With no value at all the
    // position comes back unchanged, so in {"a":,"b":1} the caller still finds the comma and goes
    // on to b.
    size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isspace((unsigned char) text[i])) {
        ++i;
    }
    return i;
}

size_t skip_blanks(const std::string & text, size_t at) {
    // The cast matters here and above: isspace is undefined for negative values, which bytes from
    // 0x80 up have where char is signed.
    while (at < text.size() && isspace((unsigned char) text[at])) {
        ++at;
    }
    return at;
}

}  // namespace

// Walks the outermost object once and steps over each value whole, so
// {"type":"load_stage","dims":[{"name":"x"}]} gives type and dims but not name. Names come in text
// order, repeated ones included. Malformed text ends the walk, and the names found so far are
// returned; text that does not open with a brace gives none.
std::vector<std::string> top_level_members(const std::string & json) {
    std::vector<std::string> names;
    size_t                   at = skip_blanks(json, 0);
    if (at >= json.size() || json[at] != '{') {
        return names;
    }
    at = skip_blanks(json, at + 1);
    while (at < json.size() && json[at] == '"') {
        const size_t end = skip_member_value(json, at);
        // A name cut off by the end of the text usually fails the last test. A lone opening quote
        // would pass it, being its own last character, so the length test turns it away.
        if (end > json.size() || end < at + 2 || json[end - 1] != '"') {
            break;
        }
        // names are plain identifiers; one with escapes is kept as written
        names.push_back(json.substr(at + 1, end - at - 2));
        at = skip_blanks(json, end);
        // The name is already recorded here, so one without a colon still counts.
        if (at >= json.size() || json[at] != ':') {
            break;
        }
        // From the colon: over blanks, the value, then blanks again, which should leave a comma.
        // In {"a": 1 , "b":2} that goes from 4 to 6, 7 and 8, and the next name starts at 10.
        at = skip_blanks(json, skip_member_value(json, skip_blanks(json, at + 1)));
        if (at >= json.size() || json[at] != ',') {
            break;
        }
        at = skip_blanks(json, at + 1);
    }
    return names;
}

// Compares the request's outermost names with its type's row and writes one note for each
// occurrence of a name that is not there. The match is exact, case included. A type without a row
// gives no notes.
std::vector<std::string> unread_member_notes(const std::string & type, const std::string & json) {
    std::vector<std::string> notes;
    const RequestMembers *   row = nullptr;
    for (const RequestMembers & r : request_members()) {
        if (type == r.type) {
            row = &r;
        }
    }
    if (row == nullptr) {
        return notes;
    }
    std::vector<std::string> known;
    for (const char * m : row->members) {
        // Dotted entries are left out because top_level_members never reports nested names; a
        // misspelt member inside an array element therefore gets no note. What remains also serves
        // as the candidates for the suggestion.
        if (strchr(m, '.') == nullptr) {
            known.emplace_back(m);
        }
    }
    for (const std::string & name : top_level_members(json)) {
        bool read = false;
        for (const std::string & k : known) {
            read = read || k == name;
        }
        if (!read) {
            // A "cancel" with a member "reason" gives: cancel: member 'reason' is not read, so it
            // changes nothing, followed by whatever did_you_mean returns.
            notes.push_back(type + ": member '" + name + "' is not read, so it changes nothing" +
                            runtime::did_you_mean(name, known));
        }
    }
    return notes;
}

}  // namespace dvproto
