// Init verification: whether the stage the library built honours what the
// init request declared (placement, operators on the GPU, context size,
// flash attention, cache types, host-kept experts), and the "attnInfo"
// member that shows the host what was measured.
//
// The checks read only the library's records, so they are plain functions
// of the declaration and the records; the init handler destroys the stage
// when one of them answers a message.

#include "corrow_host.h"
#include "corrow_json.h"

#include <string>

// Compares what was declared with what was measured and answers in text: an empty return accepts
// the stage, anything else is the refusal message. verify_attn_info stops at its first mismatch,
// so later ones go unreported, while verify_cpu_moe gathers its reasons into one message and hands
// back a JSON fragment only on success. attn_info_json judges nothing and only renders the record.
// The functions share no state.
std::string verify_attn_info(const InitDeclaration & d, const dudavo_attn_info & a, const char * cpu_ops) {
    if (d.require_gpu) {
        // A stage that reports zero layers skips this check; otherwise one layer off the GPU is
        // enough, so 11 of 12 refuses.
        const bool layers_off = a.stage_layer_count > 0 && a.stage_gpu_layer_count < a.stage_layer_count;
        const bool head_off   = d.is_last_stage && a.output_dev_type_code == 0;
        if (layers_off || head_off) {
            return "init: stage layers " + std::to_string(d.layer_start) + ".." + std::to_string(d.layer_end) +
                   " landed " + std::to_string(a.stage_gpu_layer_count) + "/" + std::to_string(a.stage_layer_count) +
                   " on the GPU" + (head_off ? " and the output head is in host memory" : "") +
                   " (n_gpu_layers=" + std::to_string(a.n_gpu_layers_requested) +
                   ", gpu_backends=" + std::to_string(a.gpu_backend_count) + "); refusing a CPU-resident native stage";
        }
    }
    if (d.require_gpu_ops) {
        const bool    unmeasured = a.cpu_nodes_prompt < 0 || a.cpu_nodes_decode < 0;
        // Each count is clamped before adding, so a -1 cannot cancel a real node (-1 and 1 would
        // sum to 0). The clamp also hides a missing measurement, which is why unmeasured is tested
        // separately.
        const int64_t nodes = (int64_t) (a.cpu_nodes_prompt > 0 ? a.cpu_nodes_prompt : 0) +
                              (a.cpu_nodes_decode > 0 ? a.cpu_nodes_decode : 0);
        if (unmeasured || nodes != 0 || a.host_weight_tensors > 0) {
            return "init: " + (unmeasured ? std::string("unmeasured") : std::to_string(nodes)) +
                   " graph nodes on the CPU [" + (cpu_ops ? cpu_ops : "") + "] and " +
                   std::to_string(a.host_weight_tensors) +
                   " weights in host memory; refusing a stage that needs every op on the GPU";
        }
    }
    // The declared context covers all sequences together, the measured one a single sequence. With
    // n_ctx 8192 and 4 sequences, 2048 each passes and 2047 (8188 in total) refuses; a larger
    // allocation passes. The product is 64-bit so it cannot overflow.
    if (d.n_ctx > 0 && a.n_ctx_seq > 0 && (int64_t) a.n_ctx_seq * (int64_t) d.n_seq_max < (int64_t) d.n_ctx) {
        return "init: host allocated n_ctx=" + std::to_string(a.n_ctx_seq) + " but the job declared " +
               std::to_string(d.n_ctx);
    }
    // Only 1 and 0 are binding; any other declared value accepts whichever way the library
    // resolved it.
    if (d.flash_attn_type == 1 && a.flash_attn_enabled == 0) {
        return "init: job declared flash_attn=on but the host resolved it off";
    }
    if (d.flash_attn_type == 0 && a.flash_attn_enabled != 0) {
        return "init: job declared flash_attn=off but the host resolved it on";
    }
    // A negative type keeps the library's default, so there is nothing to compare.
    if (d.type_k >= 0 && d.type_k != a.type_k) {
        return "init: job declared kv type_k the host did not honor";
    }
    if (d.type_v >= 0 && d.type_v != a.type_v) {
        return "init: job declared kv type_v the host did not honor";
    }
    return "";
}

std::string verify_cpu_moe(int32_t requested, const dudavo_expert_offload & o, std::string & fragment) {
    // Cleared first, so a refusal never leaves text from an earlier call in the caller's string.
    fragment.clear();
    bool match = o.truncated == 0 && o.layer_count == requested && o.cpu_moe_layer_count == requested;
    // Entries are compared by position: {0, 1} against {1, 0} fails at once. The 256 bound is the
    // length of both arrays and keeps a larger request from reading past them.
    for (int32_t i = 0; match && i < requested && i < 256; ++i) {
        match = o.layers[i] == o.cpu_moe_layers[i];
    }
    // Matching layers are not enough: an mmap-backed host buffer still refuses.
    if (match && o.cpu_mapped == 0) {
        fragment = expert_offload_json(o);
        return "";
    }
    std::string m = "init: nCpuMoe requested " + std::to_string(requested) + " but measured " +
                    std::to_string(o.layer_count) + " host expert layers";
    // A truncated record also clears match, so its message carries this reason as well as the
    // truncation one.
    if (!match) {
        m += "; measured layers are not the context set";
    }
    if (o.cpu_mapped != 0) {
        m += "; host buffer is mmap-backed";
    }
    if (o.truncated != 0) {
        m += "; measurement truncated";
    }
    return m;
}

// The text starts with a comma and has no enclosing braces, so it must be appended inside a JSON
// object that already has a member.
std::string attn_info_json(const dudavo_attn_info & a, const char * cpu_ops) {
    // One text grown in place: the member-by-member concatenation made and
    // dropped a temporary per member, a good part of what the ready reply's
    // reports add to an init.
    const struct {
        const char * key;
        int32_t      value;
    } whole[] = {
        { "attnPathSupportedCode", a.attn_path_supported_code },
        { "probeKvLen", a.probe_kv_len },
        { "probeDevTypeCode", a.probe_dev_type_code },
        { "backendCount", a.backend_count },
        { "gpuBackendCount", a.gpu_backend_count },
        { "attnLayerCount", a.attn_layer_count },
        { "recurrentLayerCount", a.recurrent_layer_count },
        { "swaLayerCount", a.swa_layer_count },
        { "nCtxSeq", a.n_ctx_seq },
        { "kvHotWindow", a.kv_hot_window },
        { "stageLayerCount", a.stage_layer_count },
        { "stageGpuLayerCount", a.stage_gpu_layer_count },
        { "outputDevTypeCode", a.output_dev_type_code },
        { "nGpuLayersRequested", a.n_gpu_layers_requested },
        { "cpuNodesPrompt", a.cpu_nodes_prompt },
        { "cpuNodesDecode", a.cpu_nodes_decode },
        { "cpuFirstOp", a.cpu_first_op },
        { "embdLookupsCpu", a.embd_lookups_cpu },
        { "hostWeightTensors", a.host_weight_tensors },
        { "embdDevTypeCode", a.embd_dev_type_code },
    };
    // Escaped before the reserve so that the reserved size counts the escaped length; a null list
    // becomes an empty string.
    const std::string ops = escape_json(cpu_ops ? cpu_ops : "");
    std::string       s;
    s.reserve(640 + ops.size());
    s += ",\"attnInfo\":{\"infoVersion\":";
    s += std::to_string(a.info_version);
    s += ",\"fieldCount\":";
    s += std::to_string(a.field_count);
    s += a.flash_attn_enabled ? ",\"flashAttnEnabled\":true" : ",\"flashAttnEnabled\":false";
    s += a.flash_attn_auto_requested ? ",\"flashAttnAutoRequested\":true" : ",\"flashAttnAutoRequested\":false";
    // Members come out in table order, and each can lead with a comma because infoVersion is
    // already written. Keys are not escaped, so they must stay plain text.
    for (const auto & m : whole) {
        s += ",\"";
        s += m.key;
        s += "\":";
        s += std::to_string(m.value);
    }
    // The brace closes attnInfo first, which makes cpuOps its sibling, not a member of it.
    s += "},\"cpuOps\":\"";
    s += ops;
    s += "\"";
    return s;
}
