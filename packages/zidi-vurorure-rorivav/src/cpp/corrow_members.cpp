// The members every request may carry, and the refusal of one it does not.
//
// The field readers search a request's text for the keys they know and
// take a default for an absent one, so a mistyped member ("nTokens" for
// "rewind"'s "nKeep") used to change nothing without a word: a rewind that
// kept nothing. A member of the outermost object that the request does not
// read is refused instead, naming it and the member meant. docs/corrow.md
// lists the same members with their types, defaults and ranges; a test
// checks the page, this table and the members the handlers read against
// each other.
#include "corrow_host.h"
#include "corrow_json.h"

#include "closest.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

struct RequestMembers {
    const char *              type;
    std::vector<const char *> members;  // besides "type" and "seq"
};

// What the state file exports and imports read of a state file's manifest.
#define CORROW_MANIFEST_MEMBERS "bytes", "chunkBytes", "chunks", "hash"

const std::vector<RequestMembers> & request_members() {
    static const std::vector<RequestMembers> table = {
        { "init",
          { "modelPath", "isFirstStage", "isLastStage", "layerStart", "layerEnd", "nCtx", "nThreads", "nGpuLayers",
            "nUbatch", "nSeqMax", "kvHotWindow", "flashAttnType", "typeK", "typeV", "requireGpu", "requireGpuOps",
            "extraBufts", "allowRewind", "mergePaths", "nMergePaths", "plePaths", "nPlePaths", "engramTier",
            "tensorSplit", "expertWindow", "nCpuMoe", "expertLookaheadK", "expertLookaheadMode", "lookaheadK",
            "mtpPath", "mtpDraftMax", "mtpMaxStageBytes", "recurrentCheckpoints", "checkpointMinSpacing",
            "checkpointMinEvalTokens", "warmupBatches", "warmupKeep", "warmupBudgetMs", "attentionProfileId",
            "attentionProfilePath", "attentionProfileUrl", "attentionModelFingerprint",
            "attentionBundleFingerprint" } },
        { "run",
          { "kind", "nTokens", "positions", "positionAxes", "logitsToKeep", "sampleTopK", "epoch", "nMix",
            "nOverrides", "overrideWidth", "ngramIds" } },
        { "run_batch", { "batchId", "seqs", "epochs", "nTokens", "keeps", "positions", "kind", "ngramIds" } },
        { "logits_fetch", { "topKToken" } },
        { "begin", { "sessionId", "epoch", "seatCtx", "gpuKeepWarmMs" } },
        { "rewind", { "nKeep", "epoch", "toCheckpoint" } },
        { "mtp_draft", { "token", "nPast", "nMax", "pMin", "epoch" } },
        { "mtp_stop", { "epoch" } },
        { "mtp_rejoin", { "epoch" } },
        { "tokenize", { "text", "addSpecial", "parseSpecial" } },
        { "detokenize", { "ids", "removeSpecial", "unparseSpecial" } },
        { "state_save", { "slot", "epoch" } },
        { "state_restore", { "slot", "epoch" } },
        { "state_drop", { "slot", "epoch" } },
        { "state_export", { "maxBytes", "epoch" } },
        { "state_import", { "epoch" } },
        { "state_export_file", { "path", "recurrentPath", "chunkBytes", "maxBytes", "fromTokens", "epoch" } },
        { "state_import_file",
          { "path", CORROW_MANIFEST_MEMBERS, "epoch", "partPaths", "nParts", "partChunks", "partSpecs",
            "recurrentPath", "recurrentBytes", "recurrentChunkBytes", "recurrentChunks", "recurrentHash" } },
        { "checkpoint_usage", {} },
        { "reset", {} },
        { "probe_second_context", {} },
    };
    return table;
}

}  // namespace

std::string unknown_member_refusal(const std::string & type, const std::string & json) {
    const RequestMembers * row = nullptr;
    for (const RequestMembers & r : request_members()) {
        if (type == r.type) {
            row = &r;
        }
    }
    if (row == nullptr) {
        return std::string();  // answered as an unknown type, or not answered
    }
    std::vector<std::string> known;
    for (const char * m : row->members) {
        known.emplace_back(m);
    }
    // "run_batch" names its seats in "seqs"; the loop reads no "seq" there
    const bool takes_seq = type != "run_batch";
    for (const std::string & name : json_top_level_keys(json)) {
        bool read = name == "type" || (takes_seq && name == "seq");
        for (const std::string & k : known) {
            read = read || k == name;
        }
        if (read) {
            continue;
        }
        const std::string text = type + ": unknown member '" + name + "'";
        std::vector<std::string> candidates = known;
        if (takes_seq) {
            candidates.emplace_back("seq");
        }
        const std::string near = runtime::did_you_mean(name, candidates);
        if (!near.empty()) {
            return text + near;
        }
        if (known.empty()) {
            return text + " (" + type + " takes no members)";
        }
        std::string list;
        for (size_t i = 0; i < known.size(); ++i) {
            list += (i == 0 ? "'" : i + 1 == known.size() ? " and '" : ", '") + known[i] + "'";
        }
        return text + " (" + type + " reads " + list + ")";
    }
    return std::string();
}
