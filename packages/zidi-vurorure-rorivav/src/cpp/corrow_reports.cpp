// Report fragments of the worker's replies. Each begins with a comma so the
// caller appends it right after a preceding member; 64-bit counters are
// written through their signed reading, as the host reads them.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// Writes the timing of one request as a "phases" object. Without times the four members that split
// up the evaluation are left out, while prepMs, replyMs and totalMs are still written.
std::string hop_phases_json(const dudavo_phase_times * times, double prep_ms, double eval_ms, double reply_ms,
                            double total_ms) {
    std::string s;
    s.reserve(192);
    // Each key brings its own comma, quotes and colon, and the first one also opens the object, so
    // the order of these calls is the layout of the JSON.
    const auto member = [&s](const char * key, double ms) {
        s += key;
        append_fixed(s, ms, 3);
    };
    member(",\"phases\":{\"prepMs\":", prep_ms);
    if (times) {
        double other = eval_ms - times->graph_ms - times->submit_ms - times->sync_ms;
        // What the three measured parts leave of the evaluation, never below zero: parts of 2, 3
        // and 6 ms in an evaluation of 10 ms would give -1 and are written as 0. The negated
        // comparison turns a NaN into 0 as well, which a plain "<= 0" would let through into the
        // JSON.
        if (!(other > 0.0)) {
            other = 0.0;
        }
        member(",\"graphMs\":", times->graph_ms);
        member(",\"submitMs\":", times->submit_ms);
        member(",\"syncMs\":", times->sync_ms);
        member(",\"evalOtherMs\":", other);
    }
    member(",\"replyMs\":", reply_ms);
    member(",\"totalMs\":", total_ms);
    // A negative value means there is no figure and drops the member; 0 is still written.
    if (g_keepwarm_report_ms >= 0.0) {
        member(",\"keepWarmMs\":", g_keepwarm_report_ms);
    }
    s += '}';
    return s;
}

namespace {

// The signed reading as text: a counter with its top bit set comes out negative, so UINT64_MAX is
// written as -1.
std::string i64(uint64_t v) {
    return std::to_string((int64_t) v);
}

// Growth of a counter since its baseline: 150 after 100 gives 50. A counter that now reads lower
// than its baseline gives 0, where an unsigned subtraction would wrap to a huge number.
uint64_t increase(uint64_t now, uint64_t before) {
    const int64_t d = (int64_t) now - (int64_t) before;
    return d > 0 ? (uint64_t) d : 0;
}

} // namespace

// Written into one string in place: every run reply carries this record,
// and built of a temporary per member it cost more than the rest of the
// reply's text together.
std::string expert_residency_json(const dudavo_expert_residency & c, const dudavo_expert_residency * base) {
    using R = dudavo_expert_residency;
    std::string s;
    s.reserve(640);
    s += ",\"expertResidency\":{\"nExpert\":";
    append_decimal(s, c.n_expert);
    s += ",\"windowRequested\":";
    append_decimal(s, c.window_requested);
    s += ",\"window\":";
    append_decimal(s, c.window);
    s += c.window > 0 ? ",\"active\":true" : ",\"active\":false";
    s += ",\"nUbatch\":";
    append_decimal(s, c.n_ubatch);
    s += ",\"slotMaps\":";
    append_decimal(s, c.slot_maps);
    // Member pointers let one loop read the same field from the current record and from the
    // baseline. The order of the rows is the order of the members in the reply.
    static const struct {
        const char *       key;
        uint64_t R::*      field;
    } k_counters[] = {
        { "misses", &R::misses },
        { "bytes", &R::bytes },
        { "uniqueExperts", &R::unique_experts },
        { "processNs", &R::process_ns },
        { "readidsNs", &R::readids_ns },
        { "installNs", &R::install_ns },
        { "readNs", &R::read_ns },
        { "uploadNs", &R::upload_ns },
        { "syncNs", &R::sync_ns },
        { "syncs", &R::syncs },
        { "writeidsNs", &R::writeids_ns },
        { "bankBytes", nullptr }, // a size, never differenced
        { "bankInstalls", &R::bank_installs },
        { "bankCopyBytes", &R::bank_copy_bytes },
        { "bankNs", &R::bank_ns },
        { "bankReadNs", &R::bank_read_ns },
        { "bankUploadNs", &R::bank_upload_ns },
        { "bankSyncNs", &R::bank_sync_ns },
        { "bankSyncs", &R::bank_syncs },
        { "bookNs", &R::book_ns },
        { "gapNs", &R::gap_ns },
        { "timingCalls", &R::timing_calls },
    };
    // A null field stands for bank_bytes, written as it is. The others are differenced when a
    // baseline is given: misses of 120 against a baseline of 100 are written as 20, and without a
    // baseline as 120.
    for (const auto & k : k_counters) {
        const uint64_t v = !k.field ? c.bank_bytes : base ? increase(c.*k.field, base->*k.field) : c.*k.field;
        s += ",\"";
        s += k.key;
        s += "\":";
        append_decimal(s, (int64_t) v);
    }
    s += '}';
    return s;
}

std::string expert_offload_json(const dudavo_expert_offload & r) {
    std::string s = ",\"expertOffload\":{\"requested\":" + std::to_string(r.requested) +
                    ",\"threads\":" + std::to_string(r.threads) + ",\"layers\":[";
    // The list stops at 256 layers, while layerCount below gives the unclipped count, so a reader
    // can tell that the list was cut.
    const int n_layers = r.layer_count < 256 ? r.layer_count : 256;
    for (int i = 0; i < n_layers; ++i) {
        s += (i ? "," : "") + std::to_string(r.layers[i]);
    }
    s += "],\"layerCount\":" + std::to_string(r.layer_count) + ",\"hostBytes\":" + i64(r.host_bytes) +
         ",\"hostBufferTypes\":[";
    const int n_types = r.host_buffer_type_count < 8 ? r.host_buffer_type_count : 8;
    for (int i = 0; i < n_types; ++i) {
        // strnlen stops at 64 bytes, so a name that fills its slot without a terminator is not
        // read beyond that. The name is escaped because it lands inside a quoted string.
        s += std::string(i ? "," : "") + "\"" + escape_json(std::string(r.host_buffer_types[i], strnlen(r.host_buffer_types[i], 64))) + "\"";
    }
    return s + "],\"deviceBytes\":" + i64(r.device_bytes) + "}";
}

// Linux keeps the resident set and its high-water mark in kB in
// /proc/self/status. The file is taken in one read and the two lines looked
// up in it: it is about 1.5 kB, and line-by-line scanning of every line cost
// more than the kernel's writing of it.
namespace {

// Finds the line that starts with key and reads its figure: "VmRSS:  2048 kB" gives 2097152 bytes.
// The output is assigned only on success; a missing key, a missing number or another unit returns
// false.
bool status_kb(const char * text, const char * key, uint64_t & bytes) {
    const size_t n = strlen(key);
    for (const char * at = strstr(text, key); at; at = strstr(at + 1, key)) {
        // A match in the middle of a line is not the field; the search goes on one character
        // later.
        if (at != text && at[-1] != '\n') {
            continue;
        }
        const char * p = at + n;
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        // strtoull would itself skip further white space, newlines included, and accept a sign,
        // turning "-1" into a huge value. Insisting on a digit keeps the number on this line and
        // unsigned.
        if (*p < '0' || *p > '9') {
            return false;
        }
        char *                   end = nullptr;
        const unsigned long long kb  = strtoull(p, &end, 10);
        // The bound keeps the multiplication by 1024 within 64 bits. It also refuses a number too
        // long for strtoull, which then returns its maximum.
        if (strncmp(end, " kB", 3) != 0 || kb > UINT64_MAX / 1024) {
            return false;
        }
        bytes = (uint64_t) kb * 1024;
        return true;
    }
    return false;
}

} // namespace

// Reads the resident set and its peak in bytes. On false the outputs are not to be used: current
// may already be set when the peak is the one that failed.
bool process_footprint(uint64_t & current, uint64_t & peak) {
    current = peak = 0;
    const int fd   = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char   text[8192];
    size_t got = 0;
    for (;;) {
        // One byte of the buffer is kept back for the terminator that the string search needs. A
        // read may return less than asked or be interrupted by a signal, hence the loop until end
        // of file, an error or a full buffer.
        const ssize_t r = read(fd, text + got, sizeof(text) - 1 - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += (size_t) r;
        if (got == sizeof(text) - 1) {
            break;
        }
    }
    close(fd);
    text[got] = '\0';
    // A zero peak counts as a failure, so the caller leaves the figures out instead of reporting
    // 0.
    return status_kb(text, "VmRSS:", current) && status_kb(text, "VmHWM:", peak) && peak != 0;
}

// The outer deviceBytes and hostBytes are the sums of the model, context and compute pairs that
// follow. The process footprint is written beside the "buffers" object, not in it, and is left out
// when it cannot be read.
std::string memory_buffers_json(const dudavo_memory_buffers & b) {
    auto pair = [](uint64_t device, uint64_t host) {
        return "{\"deviceBytes\":" + i64(device) + ",\"hostBytes\":" + i64(host) + "}";
    };
    std::string s = ",\"buffers\":{\"source\":\"allocator\",\"deviceBytes\":" +
                    i64(b.device_model_bytes + b.device_context_bytes + b.device_compute_bytes) +
                    ",\"hostBytes\":" + i64(b.host_model_bytes + b.host_context_bytes + b.host_compute_bytes) +
                    ",\"model\":" + pair(b.device_model_bytes, b.host_model_bytes) +
                    ",\"context\":" + pair(b.device_context_bytes, b.host_context_bytes) +
                    ",\"compute\":" + pair(b.device_compute_bytes, b.host_compute_bytes) + "}";
    uint64_t current = 0, peak = 0;
    if (process_footprint(current, peak)) {
        s += ",\"hostFootprintBytes\":" + std::to_string(current) +
             ",\"hostPeakFootprintBytes\":" + std::to_string(peak) + ",\"hostFootprintSource\":\"proc-status\"";
    }
    return s;
}

// Returns an empty string when there is no stage or no lookahead record, so a caller can append
// the result unconditionally. A failed prefetch query only drops the "prefetch" object.
std::string lookahead_json(const dudavo_context * stage) {
    dudavo_lookahead_layer layers[64];
    int32_t                count = 0, k = 0;
    if (!stage || dudavo_lookahead_get(stage, layers, 64, &count, &k) != DUDAVO_OK) {
        return "";
    }
    dudavo_expert_prefetch p{};
    const bool             have_prefetch = dudavo_prefetch_get(stage, &p) == DUDAVO_OK;
    return lookahead_records_json(k, layers, count, have_prefetch ? &p : nullptr);
}

// Formats records already fetched, summing the totals in the same pass that builds the layer list.
// A k below 1 yields no fragment at all.
std::string lookahead_records_json(int32_t k, const dudavo_lookahead_layer * layers, int32_t count,
                                   const dudavo_expert_prefetch * prefetch_record) {
    if (k < 1) {
        return "";
    }
    // The slots follow the order of v below, misses first and hit last; the return statement picks
    // them by index, so the two must change together.
    uint64_t    tot[6] = {};
    std::string list;
    // The limit of 64 matches the array in lookahead_json. The totals cover just the layers
    // listed.
    for (int i = 0; i < count && i < 64; ++i) {
        const auto &   l    = layers[i];
        const uint64_t v[6] = { l.misses, l.covered, l.waste, l.pred, l.routed, l.hit };
        for (int j = 0; j < 6; ++j) {
            tot[j] += v[j];
        }
        list += std::string(i ? "," : "") + "{\"layer\":" + std::to_string(l.layer) + ",\"misses\":" + i64(l.misses) +
                ",\"covered\":" + i64(l.covered) + ",\"waste\":" + i64(l.waste) + ",\"pred\":" + i64(l.pred) +
                ",\"routed\":" + i64(l.routed) + ",\"hit\":" + i64(l.hit) + "}";
    }
    // Without a prefetch record a zeroed one stands in, because "mode" is written either way and
    // then reads 0.
    const dudavo_expert_prefetch p = prefetch_record ? *prefetch_record : dudavo_expert_prefetch{};
    std::string                  prefetch;
    if (prefetch_record) {
        prefetch = ",\"prefetch\":{\"mode\":" + std::to_string(p.mode) + ",\"active\":" + std::to_string(p.active) +
                   ",\"workers\":" + std::to_string(p.workers) + ",\"queueCap\":" + std::to_string(p.queue_cap) +
                   ",\"halfBytes\":" + i64(p.half_bytes) + ",\"predictedExperts\":" + i64(p.predicted_experts) +
                   ",\"predictedBytes\":" + i64(p.predicted_bytes) + ",\"enqueuedExperts\":" + i64(p.enqueued_experts) +
                   ",\"enqueuedBytes\":" + i64(p.enqueued_bytes) + ",\"hitsExperts\":" + i64(p.hits_experts) +
                   ",\"hitsBytes\":" + i64(p.hits_bytes) + ",\"waits\":" + i64(p.waits) + ",\"waitNs\":" + i64(p.wait_ns) +
                   ",\"wastedExperts\":" + i64(p.wasted_experts) + ",\"wastedBytes\":" + i64(p.wasted_bytes) +
                   ",\"readNsSaved\":" + i64(p.read_ns_saved) + ",\"syncMissExperts\":" + i64(p.sync_miss_experts) +
                   ",\"syncMissBytes\":" + i64(p.sync_miss_bytes) + "}";
    }
    return ",\"lookahead\":{\"k\":" + std::to_string(k) + ",\"mode\":" + std::to_string(p.mode) +
           ",\"misses\":" + i64(tot[0]) + ",\"covered\":" + i64(tot[1]) + ",\"waste\":" + i64(tot[2]) +
           ",\"pred\":" + i64(tot[3]) + ",\"routed\":" + i64(tot[4]) + ",\"hit\":" + i64(tot[5]) + prefetch +
           ",\"layers\":[" + list + "]}";
}

// Reports the counters since the preceding call and then moves the baseline, so a second call for
// the same reply would show almost nothing. The first call has no baseline and reports the
// counters as they stand. A failed query leaves the baseline alone, and the next report covers the
// longer span.
std::string residency_since_report(HostState & state) {
    dudavo_expert_residency r{};
    if (dudavo_expert_residency_get(state.stage, &r) != DUDAVO_OK) {
        return "";
    }
    std::string s = expert_residency_json(r, state.has_residency_baseline ? &state.residency_baseline : nullptr);
    // Only after the text is built: expert_residency_json reads the old baseline through a pointer
    // to this very field.
    state.residency_baseline     = r;
    state.has_residency_baseline = true;
    return s;
}
