// "encode_stages" and "run_stages": a chain of up to 64 stages in one
// request, each link one "encode_prompt" or "run_stage" call, and one
// "stage_result" reply with the last link's output and every link's report;
// a text chain's reply also carries every link's extra outputs (a
// layer-range text stage's keys and values), in chain order.
//
// Nothing goes back to the host between links: one link record serves the
// whole chain, each output moved into the next link's carry, and in a stage
// chain of one family the hop may stay on the device in the hop slot. A
// refusal at a link ends the request without undoing the links before it.

#include "dv_stage_impl.h"
#include "dv_stage_payload.h"

namespace zedudud {
namespace {

using dvproto::error_frame;

constexpr size_t kMaxLinks = 64;

// Moves a text link's extra outputs behind those of the links before it;
// an error frame when one repeats a name.
dvproto::Frame carry_extras(std::vector<NamedOutput> & from, std::vector<NamedOutput> & carried,
                            const std::string & sid) {
    for (NamedOutput & e : from) {
        for (const NamedOutput & seen : carried) {
            if (seen.name == e.name) {
                return error_frame("encode_stages: '" + sid + "' answers the extra output '" + e.name +
                                   "', which a link before it answered already");
            }
        }
        carried.push_back(std::move(e));
    }
    from.clear();
    return dvproto::Frame{};
}

struct Entry {
    std::string              stage_id;
    std::vector<std::string> inputs;
};

// The request's "stages" entries, or an error frame naming the verb.
bool chain_entries(const std::string & verb, const std::string & json, std::vector<Entry> & out,
                   dvproto::Frame & refusal) {
    const std::vector<std::string> objects = dvproto::json_object_array(json, "stages");
    if (objects.empty()) {
        refusal = error_frame(verb + ": stages lists no stage");
        return false;
    }
    if (objects.size() > kMaxLinks) {
        refusal = error_frame(verb + ": " + std::to_string(objects.size()) + " stages in one chain; at most " +
                              std::to_string(kMaxLinks));
        return false;
    }
    for (const std::string & obj : objects) {
        out.push_back({ dvproto::json_string(obj, "stageId", ""), dvproto::json_object_array(obj, "inputs") });
    }
    return true;
}

// What a chain has gathered so far: every link's report, the summed time
// and the link before, whose family every later link must share.
struct ChainTally {
    std::string          reports = ",\"stageResults\":[";
    double               total   = 0.0;
    std::string          prev_id;
    const StagedFamily * prev_family = nullptr;

    // Counts a link that ran; an error frame when its family differs.
    dvproto::Frame add(const std::string & verb, size_t i, const std::string & sid, const StagedFamily * family,
                       const std::string & report, double eval_ms) {
        if (i > 0 && family != prev_family) {
            return error_frame(verb + ": '" + prev_id + "' and '" + sid + "' were loaded as different families");
        }
        reports += (i > 0 ? "," : "") + report;
        total += eval_ms;
        prev_id     = sid;
        prev_family = family;
        return {};
    }
};

}  // namespace

dvproto::Frame Registry::Impl::encode_stages(const std::string & json, const uint8_t * payload, size_t size,
                                             const dvproto::Emit & emit) {
    std::vector<Entry> entries;
    dvproto::Frame     refusal;
    if (!chain_entries("encode_stages", json, entries, refusal)) {
        return refusal;
    }
    EncoderChainLink         link;
    ChainTally               tally;
    std::vector<NamedOutput> carried;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string & sid = entries[i].stage_id;
        if (i > 0) {
            if (link.output_name != "hidden") {
                return error_frame("encode_stages: '" + tally.prev_id + "' answers '" + link.output_name + "', so '" + sid +
                                   "' has nothing to continue from");
            }
            // a running "contextHead" (the text projection's sum so far) is
            // the next link's input; the link's other extra outputs (a layer
            // range's keys and values) travel to the reply with the last
            // link's
            for (auto it = link.extras.begin(); it != link.extras.end(); ++it) {
                if (it->name == "contextHead" && !it->f16) {
                    link.carried_context_head = HostTensor(it->shape, std::move(it->data));
                    link.extras.erase(it);
                    break;
                }
            }
            dvproto::Frame refused = carry_extras(link.extras, carried, tally.prev_id);
            if (!refused.json.empty()) {
                return refused;
            }
            link.carried_hidden = std::move(link.output);
            link.continues      = true;
        }
        link.stage_id = sid;
        link.inputs   = entries[i].inputs;
        link.output   = HostTensor();
        link.extras.clear();
        dvproto::Frame f = encode_prompt(json, payload, size, emit, &link);
        if (!f.json.empty()) {
            return f;
        }
        // The link ran, so its stage is loaded.
        f = tally.add("encode_stages", i, sid, stages.at(sid)->family, link.report, link.eval_ms);
        if (!f.json.empty()) {
            return f;
        }
    }
    tally.reports += "]";
    dvproto::Frame refused = carry_extras(link.extras, carried, tally.prev_id);
    if (!refused.json.empty()) {
        return refused;
    }
    return result_frame_with_extras(tally.prev_id, link.output_name, link.phase, link.output, tally.total,
                                    link.extra_members + tally.reports + cpu_fallback_json(), std::move(carried));
}

dvproto::Frame Registry::Impl::run_stages(const std::string & json, const uint8_t * payload, size_t size,
                                          const dvproto::Emit & emit) {
    std::vector<Entry> entries;
    dvproto::Frame     refusal;
    if (!chain_entries("run_stages", json, entries, refusal)) {
        return refusal;
    }
    StageChainLink       link;
    ChainTally           tally;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string & sid = entries[i].stage_id;
        if (i > 0) {
            if (link.output_name == "velocity") {
                return error_frame("run_stages: '" + tally.prev_id + "' owns the final layer, so '" + sid +
                                   "' has nothing to continue from");
            }
            link.prev_on_device = link.left_on_device;
            if (link.prev_on_device) {
                link.carried_hop = HostTensor();
            } else {
                link.carried_hop = std::move(link.output);
            }
            link.continues = true;
        }
        link.left_on_device = false;
        link.hand_on_device = i + 1 < entries.size() && hands_hop_on_device(sid, entries[i + 1].stage_id);
        link.stage_id       = sid;
        link.inputs         = entries[i].inputs;
        link.output         = HostTensor();
        link.extras.clear();
        dvproto::Frame f = run_stage(json, payload, size, emit, &link);
        if (!f.json.empty()) {
            return f;
        }
        f = tally.add("run_stages", i, sid, stages.at(sid)->family, link.report, link.eval_ms);
        if (!f.json.empty()) {
            return f;
        }
    }
    tally.reports += "]";
    const std::string rows = std::to_string(tally.prev_family ? tally.prev_family->hop_extra_rows : 0);
    return result_frame_with_extras(tally.prev_id, link.output_name, "sample", link.output, tally.total,
                                    ",\"hopExtraRows\":" + rows + tally.reports + cpu_fallback_json(), link.extras);
}

}  // namespace zedudud
