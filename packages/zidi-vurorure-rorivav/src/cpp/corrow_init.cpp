// The "init" request: check the request's keys, tear the old stage down,
// create the new one through the matching creation entry point, verify it
// against the request, record its facts and answer "ready".
//
// Attention-profile keys are checked before anything is torn down, so a
// refused profile keeps the old stage. A declared feature (placement,
// flash attention, cache types, host-kept experts) is confirmed against
// what the stage library measured; a stage that does not honour it is
// destroyed before the one refusal is answered.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dade.h"
#include "dudavo.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

// Accepts exactly "sha256:" (7 characters) followed by 64 hexadecimal digits, 71 in total. Digits
// must be lowercase, so the same hash written with capitals is refused rather than normalised.
bool is_pinned_hash(const std::string & s) {
    if (s.size() != 71 || s.compare(0, 7, "sha256:") != 0) {
        return false;
    }
    for (size_t i = 7; i < s.size(); ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Reads a path list and its declared count; an empty message when they fit.
std::string read_paths(const std::string & json, const char * key, const char * count_key,
                       std::vector<std::string> & paths) {
    paths             = json_string_array(json, key);
    // The count is optional: an absent key reads as -1, and a negative count skips the comparison.
    // With three parsed paths, a count of 3 passes and a count of 2 is refused, which catches a
    // list that was cut short or misread.
    const int32_t cnt = json_i32(json, count_key, -1);
    if (cnt >= 0 && (size_t) cnt != paths.size()) {
        return std::string("init: ") + key + " parsed " + std::to_string(paths.size()) + " path(s) but " + count_key +
               " says " + std::to_string(cnt);
    }
    // An empty entry still counts towards the size, so a matching count does not rule it out and
    // each path is looked at.
    for (const std::string & p : paths) {
        if (p.empty()) {
            return std::string("init: ") + key + " contains an empty path";
        }
    }
    return std::string();
}

// Why a model file cannot be read, or an empty text when it can. Checked
// before the stage library loads it, so that the refusal names the file and
// the reason itself rather than the loader's chain of messages. Anything
// but a regular file is refused without opening it (a FIFO would block).
std::string unreadable_reason(const std::string & path) {
    // stat follows symbolic links, so a link is judged by the file it points to. Its own failure,
    // such as a missing file or directory on the way, already gives the reason text.
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        return strerror(errno);
    }
    // Tested before the general check below, which would also catch a directory but only with the
    // vaguer "not a regular file".
    if (S_ISDIR(st.st_mode)) {
        return strerror(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    // Opening tests the read permission, which the mode test above does not cover. The descriptor
    // is closed at once, since the stage library gets the path and not the descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return strerror(errno);
    }
    close(fd);
    return std::string();
}

// The result borrows the character data of v and copies nothing. It holds only while v is alive
// and unchanged, so handle_init keeps both the string vectors and these pointer vectors as locals
// until the stage has been created.
std::vector<const char *> c_strings(const std::vector<std::string> & v) {
    std::vector<const char *> out;
    for (const std::string & s : v) {
        out.push_back(s.c_str());
    }
    return out;
}

// Clears the pointer through which the frame reader reaches the stage, under the mutex that guards
// it. It has to run before the stage is destroyed, or the pointer would name freed memory.
void forget_prefetch_stage() {
    std::lock_guard<std::mutex> lock(g_prefetch_mu);
    g_prefetch_ctx = nullptr;
}

// The way out for a failure after the stage was created. The prefetch pointer goes first, then the
// stage, and state.stage is nulled so that the next init does not destroy it a second time.
// Callers build the message before the call, so text taken from dudavo_get_error is read before
// dudavo_destroy runs. The result is that of the reply write, not of the init.
bool refuse(HostState & state, const std::string & message) {
    forget_prefetch_stage();
    dudavo_destroy(state.stage);
    state.stage = nullptr;
    return reply_error(message);
}

// Joins n values with commas for a JSON array, each with at most six significant digits: 0.5 and
// 0.25 become "0.5,0.25". A count of 0 gives an empty text.
std::string float_list(const float * v, int32_t n) {
    std::string s;
    for (int32_t i = 0; i < n; ++i) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%g", (double) v[i]);
        s += (i ? "," : "") + std::string(buf);
    }
    return s;
}

// The integer members of "init". A reader takes a value of another shape
// for an absent member, so "typeK": "f32" would quietly keep the default
// cache type: a member given as a string, a boolean, an object or an array
// is refused instead, naming it and its value (null stays "not given").
constexpr const char * kIntegerMembers[] = {
    "checkpointMinEvalTokens", "checkpointMinSpacing", "engramTier", "expertLookaheadK", "expertWindow",
    "flashAttnType", "kvHotWindow", "layerEnd", "layerStart", "lookaheadK", "mtpDraftMax", "nCpuMoe", "nCtx",
    "nGpuLayers", "nSeqMax", "nThreads", "nUbatch", "recurrentCheckpoints", "typeK", "typeV", "warmupBudgetMs",
};

// Walks the table in order and reports the first member with a wrong shape, so a request with
// several gets one refusal. An empty result means that none was found.
std::string integer_member_refusal(const std::string & json) {
    for (const char * key : kIntegerMembers) {
        std::string value;
        if (json_top_level_members(json, key, &value) == 0 || value.empty() || value == "null") {
            continue;
        }
        // The value is the member's raw JSON text, so its first character gives the shape: a quote
        // for a string, a brace or bracket for a container. A digit or minus sign is enough to
        // pass here, and reading the number itself is left to json_i32.
        const char c = value[0];
        if (c == '-' || (c >= '0' && c <= '9')) {
            continue;
        }
        const char * shape = c == '"' ? "a string" : c == '{' ? "an object" : c == '[' ? "an array"
                             : (value == "true" || value == "false") ? "a boolean" : "not a number";
        const std::string head = std::string("init: ") + key + " takes an integer, not " + shape;
        // Containers are named by shape alone and their content is not echoed. Other values are
        // quoted in the message, cut to 40 bytes so that a long string cannot swell the reply.
        if (c == '{' || c == '[') {
            return head;
        }
        if (value.size() > 40) {
            value = value.substr(0, 40) + "...";
        }
        return head + " (" + value + ")";
    }
    return std::string();
}

} // namespace

// Failures leave in three ways, depending on how far the request got. Before the teardown a plain
// reply_error keeps the old stage. Between teardown and creation there is no stage, so reply_error
// is enough again, but the worker stays without one until another init succeeds. After creation
// the exit must go through refuse, which destroys the new stage. The return value tells only
// whether the reply was written.
bool handle_init(HostState & state, const std::string & json) {
    // Taken at the very start because the warmup budget below covers the whole init, loading
    // included.
    const auto        t_init       = clock_type::now();
    // before anything changes: a refused init keeps the stage it had
    const std::string wrong_type = integer_member_refusal(json);
    if (!wrong_type.empty()) {
        return reply_error(wrong_type);
    }
    const std::string profile_id   = json_string(json, "attentionProfileId", "");
    const std::string profile_path = json_string(json, "attentionProfilePath", "");
    const std::string model_fp     = json_string(json, "attentionModelFingerprint", "");
    const std::string bundle_fp    = json_string(json, "attentionBundleFingerprint", "");
    // An absent id and the literal "model_default" both mean no profile. An id that is present but
    // empty does count as a profile request and then fails the hash test below.
    const bool profile = json_has_key(json, "attentionProfileId") && profile_id != "model_default";
    if (!profile) {
        // The mere presence of one of these keys is enough to refuse, whatever its value, so a
        // host that forgot the id does not silently get the default attention.
        if (json_has_key(json, "attentionProfilePath") || json_has_key(json, "attentionProfileUrl") ||
            json_has_key(json, "attentionModelFingerprint") || json_has_key(json, "attentionBundleFingerprint")) {
            return reply_error(
                "stage_feature_unsupported:attention_profile: artifacts require an explicit profile identity");
        }
    } else {
        if (!is_pinned_hash(profile_id) || profile_path.empty() || !is_pinned_hash(model_fp) ||
            !is_pinned_hash(bundle_fp)) {
            return reply_error("stage_feature_unsupported:attention_profile: complete pinned LSA artifacts are required");
        }
        // Refused here and not with the later combination checks, because the old stage is still
        // intact at this point. It also means that with a profile the drafter flag below is false,
        // so the choice of entry point is unambiguous.
        if (json_i32(json, "expertWindow", 0) > 0 || !json_string(json, "mtpPath", "").empty() ||
            json_i32(json, "lookaheadK", 0) > 0) {
            return reply_error(
                "stage_feature_unsupported:attention_profile: LSA does not support expert windows, MTP or lookahead");
        }
    }

    // A refusal before this point keeps the old stage, and the frame reader
    // keeps prefetching into it: it lets go only when the stage goes (before
    // the reply, which the host may answer with a prefetch at once).
    forget_prefetch_stage();
    // The keep-warm release takes the stage, so it comes before the destroy. Assigning a fresh
    // HostState then drops what belonged to the old stage, such as retained rows, the residency
    // baseline and the keep-warm policy. Fields taken from this request must be set after this
    // block, or the reset would wipe them.
    if (state.stage) {
        zorv_keepwarm::release(state.stage);
        dudavo_destroy(state.stage);
        state = HostState();
    }

    const std::string model_path = json_string(json, "modelPath", "");
    if (model_path.empty()) {
        return reply_error("init: modelPath is required");
    }
    // The flags tell a malformed array from an absent one, which is valid and simply means no
    // warmup or default keeps.
    bool                 ok_b = true, ok_k = true;
    std::vector<int32_t> warmup_batches = json_i32_array(json, "warmupBatches", &ok_b);
    std::vector<int32_t> warmup_keep    = json_i32_array(json, "warmupKeep", &ok_k);
    if (!ok_b || !ok_k) {
        return reply_error("init: warmupBatches and warmupKeep must contain int32 values");
    }
    // (an absent warmupKeep keeps every pass's default)
    if (!warmup_keep.empty() && warmup_keep.size() != warmup_batches.size()) {
        return reply_error("init: warmupKeep has " + std::to_string(warmup_keep.size()) + " entries for " +
                           std::to_string(warmup_batches.size()) + " warmupBatches");
    }

    dudavo_params params{};
    // params holds bare pointers into local strings and vectors of this function, so these must
    // not be changed or go out of scope before the creation call.
    params.model_path      = model_path.c_str();
    params.layer_start     = json_i32(json, "layerStart", 0);
    params.layer_end       = json_i32(json, "layerEnd", 0);
    params.is_first_stage  = json_bool(json, "isFirstStage", false) ? 1 : 0;
    params.is_last_stage   = json_bool(json, "isLastStage", false) ? 1 : 0;
    params.n_ctx           = json_i32(json, "nCtx", 8192);
    params.n_threads       = json_i32(json, "nThreads", 1);
    // The GPU is requested whatever the init says. The requireGpu member plays no part in creation
    // and is only compared with the measured result afterwards.
    params.use_gpu         = 1;
    params.n_gpu_layers    = json_i32(json, "nGpuLayers", -1);
    params.kv_hot_window   = json_i32(json, "kvHotWindow", 0);
    // For these three, -1 stands for "not declared". The verification below relies on that to tell
    // a default from an explicit choice.
    params.flash_attn_type = json_i32(json, "flashAttnType", -1);
    params.type_k          = json_i32(json, "typeK", -1);
    params.type_v          = json_i32(json, "typeV", -1);
    state.allow_rewind     = json_bool(json, "allowRewind", true);
    // A negative id keeps the default; any other must name a type with
    // blocks, which a removed id or one outside the type table has not.
    for (const auto & [key, id] : { std::pair{ "typeK", params.type_k }, std::pair{ "typeV", params.type_v } }) {
        if (id >= 0 && dade_blck_size((dade_type) id) == 0) {
            return reply_error(std::string("init: ") + key + " " + std::to_string(id) + " is not a cache element type");
        }
    }

    std::vector<std::string> merge_paths;
    std::string              msg = read_paths(json, "mergePaths", "nMergePaths", merge_paths);
    if (!msg.empty()) {
        return reply_error(msg);
    }
    const std::vector<const char *> merge_c = c_strings(merge_paths);
    // With an empty list the pointer and count keep the zero values from the initialisation of
    // params.
    if (!merge_c.empty()) {
        params.merge_paths   = merge_c.data();
        params.n_merge_paths = (int32_t) merge_c.size();
    }

    // This setter and the tensor split one take no stage argument, so they are called before the
    // stage is created. They are called even when the request lacks the keys, so that a value from
    // an earlier init does not carry over.
    dudavo_set_engram_mode(json_i32(json, "engramTier", 0));
    bool                     split_ok = true;
    const std::vector<float> split    = json_f32_array(json, "tensorSplit", &split_ok);
    // The split is cleared before the refusal, so a rejected request does not leave an earlier
    // split in force.
    if (!split_ok) {
        dudavo_set_tensor_split(nullptr, 0);
        return reply_error("init: tensorSplit must contain finite numbers");
    }
    dudavo_set_tensor_split(split.data(), (int32_t) split.size());

    std::vector<std::string> ple_paths;
    msg = read_paths(json, "plePaths", "nPlePaths", ple_paths);
    if (!msg.empty()) {
        return reply_error(msg);
    }
    const std::vector<const char *> ple_c = c_strings(ple_paths);
    if (!ple_c.empty()) {
        params.ple_paths   = ple_c.data();
        params.n_ple_paths = (int32_t) ple_c.size();
    }

    const int32_t window    = json_i32(json, "expertWindow", 0);
    const int32_t n_cpu_moe = json_i32(json, "nCpuMoe", 0);
    if (n_cpu_moe < 0 || n_cpu_moe > 4095) {
        return reply_error("init: nCpuMoe must be from 0 to 4095");
    }
    // The two are alternatives. The host-kept expert entry point below takes no window, so a
    // request for both could not be carried out.
    if (n_cpu_moe != 0 && window > 0) {
        return reply_error("init: nCpuMoe > 0 cannot be combined with expertWindow > 0");
    }
    int32_t lookahead_k = 0, lookahead_mode = 0;
    // Either key alone makes both mandatory. A missing mode reads as an empty text and matches
    // neither name, while a missing k reads as -1 and fails the range test. When neither key is
    // present, k and mode stay 0, which means no lookahead.
    if (json.find("\"expertLookaheadK\"") != std::string::npos ||
        json.find("\"expertLookaheadMode\"") != std::string::npos) {
        const std::string mode = json_string(json, "expertLookaheadMode", "");
        lookahead_k            = json_i32(json, "expertLookaheadK", -1);
        if (mode == "measure") {
            lookahead_mode = 1;
        } else if (mode == "prefetch") {
            lookahead_mode = 2;
        } else {
            return reply_error("init: expertLookaheadMode must be \"measure\" or \"prefetch\"");
        }
        if (lookahead_k < 1 || lookahead_k > 64) {
            return reply_error("init: expertLookaheadK must be from 1 to 64");
        }
        if (window <= 0) {
            return reply_error("init: expertLookaheadK and expertLookaheadMode need expertWindow > 0");
        }
    }

    const std::string mtp_path  = json_string(json, "mtpPath", "");
    const int32_t     draft_max = json_i32(json, "mtpDraftMax", 0);
    const int32_t     n_seq     = json_i32(json, "nSeqMax", 1);
    if (n_seq < 1 || n_seq > 64) {
        return reply_error("init: nSeqMax must be from 1 to 64");
    }
    // The seats entry point takes only the sequence count and the micro-batch, so these features
    // would be lost without notice if they were let through.
    if (n_seq >= 2 && (window > 0 || n_cpu_moe != 0 || lookahead_k != 0)) {
        return reply_error("init: nSeqMax > 1 cannot be combined with expertWindow, nCpuMoe or lookahead");
    }
    // Unlike the conflicts around it, this is not refused: the stage is built without a drafter,
    // and the ready reply gives this text as mtpUnavailable.
    if (n_seq >= 2 && !mtp_path.empty() && draft_max > 0) {
        state.mtp_unavailable_reason = "seats: the MTP drafter keeps one sequence's state";
    }
    // All three conditions are needed, so a drafter path with mtpDraftMax 0 loads no drafter and
    // its file is not checked either.
    const bool drafter = n_seq == 1 && draft_max > 0 && !mtp_path.empty();
    if (window > 0 && drafter) {
        return reply_error("init: expertWindow > 0 cannot be combined with mtpPath; the MTP drafter is a second "
                           "context on the same slot tensors");
    }

    // (read before the stage exists, so that a refused value leaves no
    // stage half set up)
    const int32_t n_checkpoints = json_i32(json, "recurrentCheckpoints", 0);
    const int32_t spacing       = json_i32(json, "checkpointMinSpacing", 0);
    const int32_t min_eval      = json_i32(json, "checkpointMinEvalTokens", 1);

    // The creation entry points' own sizes (the LSA and drafter entry points
    // take no micro-batch).
    const int64_t mtp_stage_bytes = drafter ? (int64_t) json_u64_string_or_num(json, "mtpMaxStageBytes", 0) : 0;
    const int32_t ub              = json_i32(json, "nUbatch", 0);
    // Only sizes that the chosen entry point can use are checked. Seats take a micro-batch but no
    // window, so a negative expertWindow is refused for a single sequence only.
    if (!profile && !drafter) {
        if (n_seq >= 2 && ub < 0) {
            return reply_error("init: nUbatch must be >= 0");
        }
        if (n_seq < 2 && (window < 0 || ub < 0)) {
            return reply_error("init: expertWindow and nUbatch must be >= 0");
        }
    }

    // Every key is valid: the files it names must be there before anything
    // is loaded.
    std::string why = unreadable_reason(model_path);
    if (!why.empty()) {
        return reply_error("init: cannot open model file '" + model_path + "': " + why);
    }
    for (const std::string & p : merge_paths) {
        why = unreadable_reason(p);
        if (!why.empty()) {
            return reply_error("init: cannot open merged model file '" + p + "' (mergePaths): " + why);
        }
    }
    if (drafter) {
        why = unreadable_reason(mtp_path);
        if (!why.empty()) {
            return reply_error("init: cannot open drafter file '" + mtp_path + "' (mtpPath): " + why);
        }
    }

    // The order of the branches matters. A profile comes first and carries its own sequence count
    // and host-kept layers. The drafter flag already implies one sequence, so the seats branch
    // sees the remaining requests for two or more. What is left is one sequence without profile or
    // drafter.
    if (profile) {
        dudavo_lsa_params lsa{};
        lsa.version                      = 1;
        lsa.attention_profile_path       = profile_path.c_str();
        lsa.attention_profile_id         = profile_id.c_str();
        lsa.attention_model_fingerprint  = model_fp.c_str();
        lsa.attention_bundle_fingerprint = bundle_fp.c_str();
        lsa.n_seq_max                    = n_seq;
        lsa.n_cpu_moe                    = n_cpu_moe;
        state.stage                      = dudavo_create_lsa(&params, &lsa);
    } else if (drafter) {
        dudavo_mtp_params mtp{};
        mtp.mtp_path            = mtp_path.c_str();
        mtp.n_draft_max         = draft_max;
        mtp.n_cpu_moe           = n_cpu_moe;
        mtp.mtp_max_stage_bytes = mtp_stage_bytes;
        state.stage             = dudavo_create_mtp(&params, &mtp);
    } else if (n_seq >= 2) {
        state.stage = dudavo_create_seats(&params, n_seq, ub);
    } else {
        const bool extra = json_bool(json, "extraBufts", true);
        if (n_cpu_moe != 0) {
            state.stage = dudavo_create_cpu_moe(&params, n_cpu_moe, ub, extra ? 1 : 0);
        } else if (window <= 0 && ub == 0 && extra && lookahead_k == 0) {
            // The plain entry point takes nothing beyond params, so it serves only when each extra
            // is at its default. A micro-batch of 512 or extraBufts false goes to the windowed one
            // instead, even with a window of 0.
            state.stage = dudavo_create(&params);
        } else {
            state.stage = dudavo_create_windowed(&params, window, ub, extra ? 1 : 0, lookahead_k, lookahead_mode);
        }
    }
    // No stage exists here, so there is nothing to destroy and reply_error is used directly.
    if (!state.stage) {
        return reply_error(std::string("dudavo_create failed: ") + dudavo_get_error());
    }

    // Verification: what the stage really runs against what was declared.
    dudavo_attn_info info{};
    const bool       have_info = dudavo_attn_info_get(state.stage, 0, &info, sizeof(info)) == DUDAVO_OK;
    if (!have_info) {
        // Without a measured record an explicit flash attention mode or cache type cannot be
        // confirmed, so it is refused rather than assumed. Values left negative declare nothing
        // and do not stop the init.
        if (params.flash_attn_type == 0 || params.flash_attn_type == 1 || params.type_k >= 0 || params.type_v >= 0) {
            return refuse(state,
                          "init: host cannot report executed stage features; refusing a non-default declaration");
        }
    } else {
        InitDeclaration d;
        d.require_gpu     = json_bool(json, "requireGpu", true);
        d.require_gpu_ops = json_bool(json, "requireGpuOps", false);
        d.layer_start     = params.layer_start;
        d.layer_end       = params.layer_end;
        d.is_last_stage   = params.is_last_stage != 0;
        d.n_ctx           = params.n_ctx;
        d.n_seq_max       = n_seq;
        d.flash_attn_type = params.flash_attn_type;
        d.type_k          = params.type_k;
        d.type_v          = params.type_v;
        // The declaration carries the values that were handed to the creation call, defaults
        // included: a request without nCtx is held to 8192.
        const std::string refusal = verify_attn_info(d, info, dudavo_cpu_ops(state.stage));
        if (!refusal.empty()) {
            return refuse(state, refusal);
        }
    }
    std::string offload;
    // The fragment is filled only on a match, so with nCpuMoe 0 it stays empty and the ready reply
    // has no expertOffload member.
    if (n_cpu_moe != 0) {
        dudavo_expert_offload o{};
        if (dudavo_expert_offload_get(state.stage, &o) != DUDAVO_OK) {
            return refuse(state, std::string("init: nCpuMoe outcome unavailable: ") + dudavo_get_error());
        }
        const std::string refusal = verify_cpu_moe(n_cpu_moe, o, offload);
        if (!refusal.empty()) {
            return refuse(state, refusal);
        }
    }
    // A count of 0 or less leaves the library's own setting alone.
    if (n_checkpoints >= 1) {
        if (dudavo_set_recurrent_checkpoints(state.stage, n_checkpoints, spacing, min_eval) != 0) {
            return refuse(state, std::string("init: ") + dudavo_get_error());
        }
    }
    // Read back from the stage rather than taken from the request, so the reply announces what the
    // stage reports. It also decides whether "checkpoint" is listed among the capabilities.
    const int capacity   = dudavo_recurrent_checkpoint_capacity(state.stage);
    std::string state_size;
    {
        uint64_t fixed = 0, per_token = 0, cells = 0, window_per_token = 0, window_cells = 0;
        if (dudavo_state_size_model(state.stage, &fixed, &per_token, &cells) == DUDAVO_OK) {
            // The result is not tested. The window figures start at 0, and the reply carries that
            // value if the call does not set them.
            dudavo_state_size_window(state.stage, &window_per_token, &window_cells);
            state_size = ",\"stateSize\":{\"fixedBytes\":" + std::to_string((int64_t) fixed) +
                         ",\"bytesPerToken\":" + std::to_string((int64_t) per_token) +
                         ",\"maxCells\":" + std::to_string((int64_t) cells) +
                         ",\"windowBytesPerToken\":" + std::to_string((int64_t) window_per_token) +
                         ",\"windowCells\":" + std::to_string((int64_t) window_cells) + "}";
        }
    }
    state.hidden_size    = dudavo_hidden_size(state.stage);
    state.vocab_size     = dudavo_vocab_size(state.stage);
    state.n_pos_per_embd = dudavo_n_pos_per_embd(state.stage);
    const int layers     = dudavo_layer_count(state.stage);
    // A stage with an explicit but empty layer range also counts as last: start 12 and end 12
    // qualifies without the flag. An end of 0, the default, does not trigger this. The
    // verification above used the declared flag alone.
    state.is_last_stage  = params.is_last_stage != 0 || (params.layer_end > 0 && params.layer_end <= params.layer_start);
    const std::string attn = have_info ? attn_info_json(info, dudavo_cpu_ops(state.stage)) : std::string();
    std::string       load_timings;
    {
        dudavo_load_timings t{};
        if (dudavo_load_timings_get(state.stage, &t, sizeof(t)) == DUDAVO_OK) {
            load_timings = ",\"loadTimings\":{\"modelLoadMs\":" + std::to_string(t.model_load_ms) +
                           ",\"contextInitMs\":" + std::to_string(t.context_init_ms) + "}";
        }
    }

    std::string warmup;
    if (!warmup_batches.empty()) {
        const int32_t budget = json_i32(json, "warmupBudgetMs", -1);
        const int64_t spent  = (int64_t) ms_between(t_init, clock_type::now());
        // A negative budget means no limit and is passed on as -1. Otherwise the time already
        // spent is deducted and the rest floored at 0: a budget of 30000 ms after 22000 ms leaves
        // 8000, and after 35000 ms leaves 0. Without the floor an overrun would turn negative and
        // read as no limit.
        const int32_t left   = budget < 0 ? -1 : (int32_t) std::max<int64_t>(0, (int64_t) budget - spent);
        // Starts at -1, so a pass for which the library writes no time can be told from one that
        // took 0 ms.
        std::vector<int32_t> pass_ms(warmup_batches.size(), -1);
        const auto           t0 = clock_type::now();
        const int st = dudavo_warmup(state.stage, warmup_batches.data(), warmup_keep.empty() ? nullptr : warmup_keep.data(),
                                     (int32_t) warmup_batches.size(), left, pass_ms.data());
        const int64_t ms = (int64_t) ms_between(t0, clock_type::now());
        std::string   list;
        for (size_t i = 0; i < pass_ms.size(); ++i) {
            list += (i ? "," : "") + std::to_string(pass_ms[i]);
        }
        warmup = ",\"warmup\":{\"ms\":" + std::to_string(ms) + ",\"passMs\":[" + list + "]";
        // A failed warmup does not fail the init. The stage is kept and the ready reply carries
        // the status and error beside the pass times.
        if (st != DUDAVO_OK) {
            warmup += ",\"status\":" + std::to_string(st) + ",\"error\":\"" + escape_json(dudavo_get_error()) + "\"";
        }
        warmup += "}";
    }

    std::string residency;
    {
        dudavo_expert_residency r{};
        // The reply shows the counters as they stand, since no baseline is given, and the same
        // record becomes the baseline for later run replies. It is read after the warmup, so
        // expert traffic from the warmup is not charged to the first run.
        if (dudavo_expert_residency_get(state.stage, &r) == DUDAVO_OK) {
            residency                    = expert_residency_json(r, nullptr);
            state.residency_baseline     = r;
            state.has_residency_baseline = true;
        }
    }

    // The ready reply, members in their fixed order.
    const int seats = dudavo_seat_count(state.stage);
    std::string r   = "{\"type\":\"ready\",\"hiddenSize\":" + std::to_string(state.hidden_size) +
                    ",\"attentionProfileId\":\"" + escape_json(dudavo_attention_profile_id(state.stage)) +
                    "\",\"attentionMemory\":{\"selector\":\"" + (profile ? "cpu" : "none") +
                    "\",\"indexBytes\":" + fixed_number(dudavo_attention_index_bytes(state.stage), 6) +
                    ",\"mapBytes\":" + fixed_number(dudavo_attention_map_bytes(state.stage), 6) +
                    "},\"vocabSize\":" + std::to_string(state.vocab_size) +
                    ",\"nPosPerEmbd\":" + std::to_string(state.n_pos_per_embd) +
                    ",\"supportsMultimodalPrefill\":" + (profile ? "false" : "true") +
                    ",\"logitsToKeep\":true,\"sampleTopK\":true,\"layerCount\":" + std::to_string(layers);
    float         split_buf[16];
    const int32_t n_split = dudavo_tensor_split(state.stage, split_buf, 16);
    // The returned count can exceed the 16 slots of the buffer, so the listing is capped there.
    if (n_split > 0) {
        r += ",\"tensorSplit\":[" + float_list(split_buf, n_split < 16 ? n_split : 16) + "]";
    }
    // Each optional fragment is either empty or begins with its own comma, so the pieces can be
    // appended without checking what came before. A new fragment has to keep to that.
    r += residency + offload;
    dudavo_memory_buffers buffers{};
    if (dudavo_memory_buffers_get(state.stage, &buffers) == DUDAVO_OK) {
        r += memory_buffers_json(buffers);
    }
    r += std::string(",\"backend\":\"") + resolved_backend_name() + "\",\"stateCaps\":[";
    std::string caps;
    // This entry brings its trailing comma because "snapshot" follows unconditionally. It reflects
    // the allowRewind of the request, whereas partialRewind below is what the library reports for
    // the stage.
    if (state.allow_rewind) {
        caps += "\"rewind\",";
    }
    caps += "\"snapshot\",\"portable\"";
    if (capacity > 0) {
        caps += ",\"checkpoint\"";
    }
    // The total is the per-seat budget times the seats, computed in 64 bits because 2147483648
    // alone exceeds int32: four seats give 8589934592.
    r += caps + "],\"stateFile\":true,\"stateDelta\":true,\"partialRewind\":" +
         (dudavo_supports_partial_rewind(state.stage) ? "true" : "false") +
         ",\"recurrentCheckpoints\":" + std::to_string(capacity) +
         ",\"recurrentCheckpointBudget\":{\"scope\":\"per-seat\",\"payloadBytesPerSeat\":2147483648,"
         "\"contextPayloadBytesMax\":" +
         std::to_string((int64_t) seats * 2147483648LL) + "},\"rewindWindow\":" +
         std::to_string(dudavo_rewind_window(state.stage)) +
         ",\"mtpDraftMax\":" + std::to_string(dudavo_mtp_draft_max(state.stage));
    const std::string lib_reason = dudavo_mtp_unavailable(state.stage);
    // The byte count is also sent when it is 0 but the library gives a reason, so a host can see
    // that a drafter is missing and why.
    if (dudavo_mtp_bytes(state.stage) > 0 || !lib_reason.empty()) {
        r += ",\"mtpBytes\":" + std::to_string(dudavo_mtp_bytes(state.stage));
        if (!lib_reason.empty()) {
            r += ",\"mtpUnavailable\":\"" + escape_json(lib_reason) + "\"";
        }
        // The stop and rejoin requests are announced only when the stage reports a usable draft
        // length.
        if (dudavo_mtp_draft_max(state.stage) > 0) {
            r += ",\"mtpStop\":true,\"mtpRejoin\":true";
        }
    }
    r += ",\"seats\":" + std::to_string(seats);
    if (seats >= 2) {
        r += ",\"exactMathBackends\":" + std::to_string(dudavo_exact_math_backends(state.stage));
    }
    r += ",\"runBatch\":true,\"runBatchCorrelation\":1,\"gpuKeepWarm\":true";
    if (!state.mtp_unavailable_reason.empty()) {
        r += ",\"mtpUnavailable\":\"" + escape_json(state.mtp_unavailable_reason) + "\"";
    }
    r += state_size + attn + load_timings + warmup + "}";
    // The frame reader serves "prefetch" frames as they arrive, so the stage
    // is handed to it before the host can see "ready": a prefetch sent right
    // after the reply is not dropped.
    {
        // The inner block drops the lock before the reply is written, so a slow write does not
        // hold up the frame reader.
        std::lock_guard<std::mutex> lock(g_prefetch_mu);
        g_prefetch_ctx = state.stage;
    }
    return write_frame(r, nullptr, 0);
}
