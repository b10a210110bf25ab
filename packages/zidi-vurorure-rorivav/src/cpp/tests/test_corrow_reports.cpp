// The phase-time fragment of run replies and the tokenize text scanner,
// against literal expected texts.
#include "corrow_host.h"
#include "dudavo.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace test_corrow_reports {

namespace {

// The arguments are the phase record, then the prep, evaluation, reply and total times in
// milliseconds. The fragment starts with a comma so that it can be appended after earlier members
// of a reply.
TEST(CorrowReports, HopPhases) {
    // A negative value in this global leaves keepWarmMs out of the fragment. It is process-wide
    // state, so the test sets it before the first call and puts it back to -1 at the end; a
    // leftover 0 would add the member to later fragments.
    g_keepwarm_report_ms = -1.0;
    // Without a phase record the evaluation cannot be split, so graphMs, submitMs, syncMs and
    // evalOtherMs are all left out and the 9.0 passed as evaluation time appears nowhere in the
    // text.
    EXPECT_EQ(hop_phases_json(nullptr, 1.25, 9.0, 0.5, 12.0),
              ",\"phases\":{\"prepMs\":1.250,\"replyMs\":0.500,\"totalMs\":12.000}");
    dudavo_phase_times t{};
    t.graph_ms  = 1.0;
    t.submit_ms = 2.0;
    t.sync_ms   = 3.0;
    // evalOtherMs is the evaluation time that the three phases do not explain: 10 - (1 + 2 + 3) =
    // 4. With an evaluation of 5 the same sum gives -1, which is written as 0.
    EXPECT_EQ(hop_phases_json(&t, 0.0, 10.0, 0.0, 10.0),
              ",\"phases\":{\"prepMs\":0.000,\"graphMs\":1.000,\"submitMs\":2.000,\"syncMs\":3.000,"
              "\"evalOtherMs\":4.000,\"replyMs\":0.000,\"totalMs\":10.000}");
    // Phases that add up to more than the evaluation give 0, never less.
    EXPECT_NE(hop_phases_json(&t, 0.0, 5.0, 0.0, 5.0).find("\"evalOtherMs\":0.000,"), std::string::npos);
    // Zero counts as a measured keep-warm time and is written; only a negative value suppresses
    // the member. The bare zeros also show that three decimals are printed for every time.
    g_keepwarm_report_ms = 0.0;
    EXPECT_EQ(hop_phases_json(nullptr, 0, 0, 0, 0),
              ",\"phases\":{\"prepMs\":0.000,\"replyMs\":0.000,\"totalMs\":0.000,\"keepWarmMs\":0.000}");
    g_keepwarm_report_ms = -1.0;
}

TEST(CorrowReports, TokenizeText) {
    // Each row pairs a raw request with the text expected from it. A missing member, a value that
    // is not a string and a string without its closing quote all give the empty text. The row with
    // "kind":"text" checks that a value spelled like the key is not taken for the key, and the row
    // ending in a backslash has an escape with nothing after it.
    struct C {
        const char * json;
        const char * text;
    } cases[] = {
        { "{\"type\":\"tokenize\",\"text\":\"a\\\"b\"}", "a\"b" },
        { "{\"type\":\"tokenize\"}", "" },
        { "{\"kind\":\"text\",\"text\":\"x\"}", "x" },
        { "{\"text\" : \"sp\\\\ace\"}", "sp\\ace" },
        { "{\"text\":5}", "" },
        { "{\"text\":\"open", "" },
        { "{\"text\":\"ends in \\", "" },
        { "{\"text\":\"seq\"}", "seq" },
        { "{\"text\":\"tab\\tnl\\n\"}", "tab\tnl\n" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(tokenize_text(c.json), c.text) << c.json;
    }
}

// Every counter field of the residency record set to a distinct value; a
// record against itself differences to 0 everywhere but the current values.
TEST(CorrowReports, ExpertResidency) {
    dudavo_expert_residency r{};
    r.n_expert         = 64;
    r.window_requested = 16;
    // The window in force is 0 although 16 was requested, so the expected text has "active":false:
    // the flag follows window, not window_requested.
    r.window           = 0;
    r.n_ubatch         = 512;
    r.slot_maps        = 3;
    // Numbering starts at misses and runs in the order of the expected text, so the i-th counter
    // holds 100 + i. The last one, timingCalls, has i = 21 and reads 121. Distinct values make two
    // swapped members visible, which equal values would hide.
    uint64_t * c       = &r.misses;
    for (int i = 0; i < 22; ++i) {
        c[i] = 100 + (uint64_t) i;
    }
    // A null baseline reports the counters as they stand, without a subtraction.
    const std::string now = expert_residency_json(r, nullptr);
    EXPECT_EQ(now,
              ",\"expertResidency\":{\"nExpert\":64,\"windowRequested\":16,\"window\":0,\"active\":false,"
              "\"nUbatch\":512,\"slotMaps\":3,\"misses\":100,\"bytes\":101,\"uniqueExperts\":102,\"processNs\":103,"
              "\"readidsNs\":104,\"installNs\":105,\"readNs\":106,\"uploadNs\":107,\"syncNs\":108,\"syncs\":109,"
              "\"writeidsNs\":110,\"bankBytes\":111,\"bankInstalls\":112,\"bankCopyBytes\":113,\"bankNs\":114,"
              "\"bankReadNs\":115,\"bankUploadNs\":116,\"bankSyncNs\":117,\"bankSyncs\":118,\"bookNs\":119,"
              "\"gapNs\":120,\"timingCalls\":121}");
    // A nonzero window is all it takes to turn "active" to true.
    r.window = 16;
    // With the record as its own baseline the counters cancel out, but bankBytes stays at 111: it
    // is a current amount, not a running count, and is never differenced.
    EXPECT_EQ(expert_residency_json(r, &r),
              ",\"expertResidency\":{\"nExpert\":64,\"windowRequested\":16,\"window\":16,\"active\":true,"
              "\"nUbatch\":512,\"slotMaps\":3,\"misses\":0,\"bytes\":0,\"uniqueExperts\":0,\"processNs\":0,"
              "\"readidsNs\":0,\"installNs\":0,\"readNs\":0,\"uploadNs\":0,\"syncNs\":0,\"syncs\":0,"
              "\"writeidsNs\":0,\"bankBytes\":111,\"bankInstalls\":0,\"bankCopyBytes\":0,\"bankNs\":0,"
              "\"bankReadNs\":0,\"bankUploadNs\":0,\"bankSyncNs\":0,\"bankSyncs\":0,\"bookNs\":0,"
              "\"gapNs\":0,\"timingCalls\":0}");
    // A restarted counter reads 0, never a negative increase; growth shows.
    dudavo_expert_residency later = r;
    // The baseline r still holds 100 misses, so 50 looks like a counter that started again, and 50
    // - 100 is reported as 0. In unsigned arithmetic the plain difference would wrap to a huge
    // number.
    later.misses                  = 50;
    // Growth against the baseline of 121: 130 - 121 = 9. The closing brace in the searched text
    // pins this member as the last one.
    later.timing_calls            = 130;
    const std::string d           = expert_residency_json(later, &r);
    EXPECT_NE(d.find("\"misses\":0,"), std::string::npos);
    EXPECT_NE(d.find("\"timingCalls\":9}"), std::string::npos);
}

TEST(CorrowReports, ExpertOffload) {
    // A zeroed record still yields every member, with empty arrays rather than missing ones.
    dudavo_expert_offload o{};
    EXPECT_EQ(expert_offload_json(o), ",\"expertOffload\":{\"requested\":0,\"threads\":0,\"layers\":[],"
                                      "\"layerCount\":0,\"hostBytes\":0,\"hostBufferTypes\":[],\"deviceBytes\":0}");
    o.requested   = 3;
    o.threads     = 4;
    // The count goes beyond the 256 layers the array is filled with here. The list has to stop at
    // index 255 while layerCount still reports 300, so a reader can tell that the list was cut.
    o.layer_count = 300;
    for (int i = 0; i < 256; ++i) {
        o.layers[i] = i;
    }
    // Five billion does not fit in 32 bits, so a narrowed byte count would show up in the text.
    o.host_bytes             = 5000000000ull;
    o.device_bytes           = 7;
    // Ten types are counted but only eight names are filled in, T0 to T7. The expected list ends
    // at T7, so the writer must bound its loop by the array and not by this count.
    o.host_buffer_type_count = 10;
    for (int i = 0; i < 8; ++i) {
        snprintf(o.host_buffer_types[i], 64, "T%d", i);
    }
    // Replaces T1 with a name containing a quote, which must come out escaped or the reply would
    // no longer parse as JSON.
    snprintf(o.host_buffer_types[1], 64, "CPU\"q");
    const std::string s = expert_offload_json(o);
    // A reverse search limited to position 0 can match only at the start, so this is a prefix
    // test. The 250 or so layers in the middle are not spelled out; the next check covers the
    // tail.
    EXPECT_EQ(s.rfind(",\"expertOffload\":{\"requested\":3,\"threads\":4,\"layers\":[0,1,2,", 0), 0u);
    EXPECT_NE(s.find(",254,255],\"layerCount\":300,\"hostBytes\":5000000000,"
                     "\"hostBufferTypes\":[\"T0\",\"CPU\\\"q\",\"T2\",\"T3\",\"T4\",\"T5\",\"T6\",\"T7\"],"
                     "\"deviceBytes\":7}"),
              std::string::npos)
        << s;
}

TEST(CorrowReports, MemoryBuffers) {
    dudavo_memory_buffers m{};
    // Only the start of the text is compared, because the process footprint that follows the
    // buffers object differs from run to run.
    const std::string     zeros = memory_buffers_json(m);
    EXPECT_EQ(zeros.rfind(",\"buffers\":{\"source\":\"allocator\",\"deviceBytes\":0,\"hostBytes\":0,"
                          "\"model\":{\"deviceBytes\":0,\"hostBytes\":0},\"context\":{\"deviceBytes\":0,\"hostBytes\":0},"
                          "\"compute\":{\"deviceBytes\":0,\"hostBytes\":0}}",
                          0),
              0u);
    // The values go in device and host pairs for model, context and compute. Each digit place
    // belongs to one pair, so the totals show which parts were added: 1 + 10 + 100 = 111 on the
    // device and 2 + 20 + 200 = 222 on the host.
    m = { 1, 2, 10, 20, 100, 200 };
    const std::string s = memory_buffers_json(m);
    EXPECT_NE(s.find("\"deviceBytes\":111,\"hostBytes\":222,\"model\":{\"deviceBytes\":1,\"hostBytes\":2},"
                     "\"context\":{\"deviceBytes\":10,\"hostBytes\":20},\"compute\":{\"deviceBytes\":100,\"hostBytes\":200}}"),
              std::string::npos);
    // This process can read its own footprint: the high-water mark lies
    // between the ones the file gives, read line by line, just before and
    // after; the members follow the buffers object at the reply's level.
    const auto status_kb = [](const std::string & key) {
        std::ifstream f("/proc/self/status");
        std::string   line;
        while (std::getline(f, line)) {
            // The colon is part of the comparison, so a key that is only the beginning of a longer
            // one does not match.
            if (line.compare(0, key.size() + 1, key + ":") == 0) {
                // The file gives kilobytes. stoull skips the blanks before the number and stops at
                // the unit behind it, and the factor turns the result into bytes.
                return std::stoull(line.substr(key.size() + 1)) * 1024;
            }
        }
        // Reached when the key is not in the file or the file did not open; the check that
        // hwm_before is above 0 then fails instead of letting the bounds pass on zeros.
        return 0ull;
    };
    // The order of the three readings matters. The high-water mark does not fall while the test
    // runs, so a peak read between the two must satisfy before <= peak <= after, even if memory
    // grows in the meantime.
    const unsigned long long hwm_before = status_kb("VmHWM");
    uint64_t                 cur = 0, peak = 0;
    ASSERT_TRUE(process_footprint(cur, peak));
    const unsigned long long hwm_after = status_kb("VmHWM");
    EXPECT_GT(hwm_before, 0u);
    EXPECT_GE(peak, hwm_before);
    EXPECT_LE(peak, hwm_after);
    EXPECT_GT(cur, 0u);
    EXPECT_GE(peak, cur);
    // The current size comes from a source that counts in kilobytes, so in bytes it is a multiple
    // of 1024.
    EXPECT_EQ(cur % 1024, 0u);
    // The two braces close the compute object and the buffers object, which places the footprint
    // beside "buffers" and not inside it.
    EXPECT_NE(s.find("}},\"hostFootprintBytes\":"), std::string::npos);
    EXPECT_NE(s.find(",\"hostFootprintSource\":\"proc-status\""), std::string::npos);
}

TEST(CorrowReports, Lookahead) {
    EXPECT_EQ(lookahead_json(nullptr), "");
    // With no layers and no prefetch record there is nothing to report, and the fragment is empty
    // rather than an object full of zeros.
    EXPECT_EQ(lookahead_records_json(0, nullptr, 0, nullptr), "");
    dudavo_expert_prefetch p{};
    // Three fields get values of their own, among them the last counter. The mode shows up twice
    // in the expected text: in the prefetch object and, copied from it, at the lookahead level.
    p.mode      = 2;
    p.queue_cap = 8;
    p.sync_miss_bytes = 9;
    // A prefetch record alone is enough to produce the object; the layer pointer is null with
    // count 0, so the sums are 0 and the list is empty.
    EXPECT_EQ(lookahead_records_json(2, nullptr, 0, &p),
              ",\"lookahead\":{\"k\":2,\"mode\":2,\"misses\":0,\"covered\":0,\"waste\":0,\"pred\":0,"
              "\"routed\":0,\"hit\":0,\"prefetch\":{\"mode\":2,\"active\":0,\"workers\":0,\"queueCap\":8,"
              "\"halfBytes\":0,\"predictedExperts\":0,\"predictedBytes\":0,\"enqueuedExperts\":0,"
              "\"enqueuedBytes\":0,\"hitsExperts\":0,\"hitsBytes\":0,\"waits\":0,\"waitNs\":0,"
              "\"wastedExperts\":0,\"wastedBytes\":0,\"readNsSaved\":0,\"syncMissExperts\":0,"
              "\"syncMissBytes\":9},\"layers\":[]}");
    // 70 layers: the first 64 listed and summed; no prefetch record.
    std::vector<dudavo_lookahead_layer> layers(70);
    for (int i = 0; i < 70; ++i) {
        // The initializers are layer, misses, covered, waste, pred, routed and hit. Hit equals the
        // layer number, so its sum shows exactly which layers were added.
        layers[i] = { i, 1, 2, 3, 4, 5, (uint64_t) i };
    }
    const std::string s = lookahead_records_json(1, layers.data(), 70, nullptr);
    // The sums cover the 64 listed layers only: misses 64 * 1, covered 64 * 2 = 128, and hit 0 + 1
    // + ... + 63 = 2016. All 70 layers would give 2415. Without a prefetch record the mode reads 0
    // and the prefetch object is absent.
    EXPECT_EQ(s.rfind(",\"lookahead\":{\"k\":1,\"mode\":0,\"misses\":64,\"covered\":128,\"waste\":192,"
                      "\"pred\":256,\"routed\":320,\"hit\":2016,\"layers\":[{\"layer\":0,\"misses\":1,",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("{\"layer\":63,\"misses\":1,\"covered\":2,\"waste\":3,\"pred\":4,\"routed\":5,\"hit\":63}]}"),
              std::string::npos);
    EXPECT_EQ(s.find("\"layer\":64"), std::string::npos);
}

// The init verification over measured records: each declared feature is
// confirmed when the record shows it and refused with its message when the
// stage fell back.
TEST(CorrowVerify, DeclarationsAgainstRecords) {
    // The baseline record is a stage wholly on the GPU: 4 of 4 layers there, no graph nodes on the
    // CPU and flash attention on. A default declaration accepts it, so any refusal below comes
    // from the edit of that case.
    dudavo_attn_info gpu{};
    gpu.stage_layer_count     = 4;
    gpu.stage_gpu_layer_count = 4;
    gpu.output_dev_type_code  = 1;
    gpu.gpu_backend_count     = 1;
    gpu.n_gpu_layers_requested = 999;
    gpu.cpu_nodes_prompt = gpu.cpu_nodes_decode = 0;
    gpu.n_ctx_seq          = 2048;
    gpu.flash_attn_enabled = 1;
    gpu.type_k = gpu.type_v = 1;
    // The edit may change what was declared, what was measured, or both; want is the exact
    // refusal, and an empty string means the stage is accepted.
    struct Case {
        const char *                                     name;
        std::function<void(InitDeclaration &, dudavo_attn_info &)> edit;
        const char *                                     want;
    };
    // The cases also pin the defaults of a declaration: GPU layers are required unless require_gpu
    // is cleared, the stage is not the last one, so the place of its output head is ignored, and
    // flash attention and cache types are compared only when declared. A count of -1 means not
    // measured, which is refused like a nonzero count when every op must be on the GPU.
    const Case cases[] = {
        { "all on the GPU", [](auto &, auto &) {}, "" },
        { "CPU layers, requireGpu false",
          [](auto & d, auto & a) {
              // Clearing the requirement must accept even a stage with no layer on the GPU and its
              // head in host memory.
              d.require_gpu           = false;
              a.stage_gpu_layer_count = 0;
              a.output_dev_type_code  = 0;
          },
          "" },
        { "CPU layers",
          [](auto & d, auto & a) {
              // Layers 2 up to but not including 6 make 4, and one of them missing on the GPU is
              // enough to refuse: 3/4.
              d.layer_start = 2;
              d.layer_end   = 6;
              a.stage_gpu_layer_count = 3;
          },
          "init: stage layers 2..6 landed 3/4 on the GPU (n_gpu_layers=999, gpu_backends=1); refusing a "
          "CPU-resident native stage" },
        { "head in host memory", [](auto & d, auto & a) { d.is_last_stage = true; a.output_dev_type_code = 0; },
          "init: stage layers 0..0 landed 4/4 on the GPU and the output head is in host memory (n_gpu_layers=999, "
          "gpu_backends=1); refusing a CPU-resident native stage" },
        { "head ignored on a middle stage", [](auto &, auto & a) { a.output_dev_type_code = 0; }, "" },
        { "one host weight", [](auto & d, auto & a) { d.require_gpu_ops = true; a.host_weight_tensors = 1; },
          "init: 0 graph nodes on the CPU [] and 1 weights in host memory; refusing a stage that needs every op "
          "on the GPU" },
        { "unmeasured nodes", [](auto & d, auto & a) { d.require_gpu_ops = true; a.cpu_nodes_decode = -1; },
          "init: unmeasured graph nodes on the CPU [] and 0 weights in host memory; refusing a stage that needs "
          "every op on the GPU" },
        { "every op on the GPU", [](auto & d, auto &) { d.require_gpu_ops = true; }, "" },
        { "4 seats of 2048", [](auto & d, auto &) { d.n_ctx = 8192; d.n_seq_max = 4; }, "" },
        { "4 seats of 2047",
          [](auto & d, auto & a) {
              // The declared context is shared among the seats, and the record holds the size per
              // seat: 8192 / 4 = 2048. One position less per seat is refused, and the message
              // quotes the per-seat 2047 next to the declared total.
              d.n_ctx     = 8192;
              d.n_seq_max = 4;
              a.n_ctx_seq = 2047;
          },
          "init: host allocated n_ctx=2047 but the job declared 8192" },
        { "flash attention on", [](auto & d, auto &) { d.flash_attn_type = 1; }, "" },
        { "flash attention fell back", [](auto & d, auto & a) { d.flash_attn_type = 1; a.flash_attn_enabled = 0; },
          "init: job declared flash_attn=on but the host resolved it off" },
        { "flash attention off resolved on", [](auto & d, auto &) { d.flash_attn_type = 0; },
          "init: job declared flash_attn=off but the host resolved it on" },
        { "cache types honoured", [](auto & d, auto &) { d.type_k = d.type_v = 1; }, "" },
        { "type_k fell back", [](auto & d, auto & a) { d.type_k = 1; a.type_k = 0; },
          "init: job declared kv type_k the host did not honor" },
        { "type_v fell back", [](auto & d, auto & a) { d.type_v = 1; a.type_v = 0; },
          "init: job declared kv type_v the host did not honor" },
    };
    for (const auto & c : cases) {
        InitDeclaration  d;
        // Every case edits its own copy, so no change leaks into the next one.
        dudavo_attn_info a = gpu;
        c.edit(d, a);
        EXPECT_EQ(verify_attn_info(d, a, ""), c.want) << c.name;
    }
    InitDeclaration d;
    // The two requirements are independent: require_gpu_ops still refuses here with require_gpu
    // off.
    d.require_gpu     = false;
    d.require_gpu_ops = true;
    dudavo_attn_info a = gpu;
    // The prompt and decode graphs are counted separately and added for the message: 2 + 1 = 3.
    // The op list passed in goes between the brackets as it is, quotes unescaped, since the
    // message is plain text.
    a.cpu_nodes_prompt = 2;
    a.cpu_nodes_decode = 1;
    EXPECT_EQ(verify_attn_info(d, a, "MUL_MAT \"x\""),
              "init: 3 graph nodes on the CPU [MUL_MAT \"x\"] and 0 weights in host memory; refusing a stage that "
              "needs every op on the GPU");
}

TEST(CorrowVerify, CpuMoeOutcome) {
    dudavo_expert_offload o{};
    o.requested   = 3;
    o.layer_count = o.cpu_moe_layer_count = 3;
    for (int i = 0; i < 3; ++i) {
        // The measured layers and the set given to the context are the same, 5, 6 and 7, which is
        // what acceptance needs besides a matching count.
        o.layers[i] = o.cpu_moe_layers[i] = 5 + i;
    }
    std::string fragment;
    EXPECT_EQ(verify_cpu_moe(3, o, fragment), "");
    // On success the caller gets the offload fragment for its reply through the output argument.
    EXPECT_EQ(fragment, expert_offload_json(o));
    dudavo_expert_offload other = o;
    // The counts still agree at 3, but 5, 6, 9 is not 5, 6, 7, so the members of the sets must be
    // compared and not just their sizes.
    other.layers[2]             = 9;
    EXPECT_EQ(verify_cpu_moe(3, other, fragment),
              "init: nCpuMoe requested 3 but measured 3 host expert layers; measured layers are not the context set");
    // The fragment still held the text of the accepted call; a refusal clears it so that no stale
    // report can be sent.
    EXPECT_EQ(fragment, "");
    // Reasons add up in one message, separated by semicolons, instead of stopping at the first.
    other.truncated = 1;
    EXPECT_EQ(verify_cpu_moe(3, other, fragment),
              "init: nCpuMoe requested 3 but measured 3 host expert layers; measured layers are not the context set; "
              "measurement truncated");
    dudavo_expert_offload mapped = o;
    mapped.cpu_mapped            = 1;
    EXPECT_EQ(verify_cpu_moe(3, mapped, fragment),
              "init: nCpuMoe requested 3 but measured 3 host expert layers; host buffer is mmap-backed");
    dudavo_expert_offload fewer = o;
    // The measured count falls to 2 while the context set keeps 3 layers, so the sets differ as
    // well.
    fewer.layer_count           = 2;
    EXPECT_EQ(verify_cpu_moe(3, fewer, fragment),
              "init: nCpuMoe requested 3 but measured 2 host expert layers; measured layers are not the context set");
}

TEST(CorrowVerify, AttnInfoMembers) {
    dudavo_attn_info a{};
    a.info_version = 1;
    a.field_count  = 30;
    a.flash_attn_enabled = 1;
    a.n_head       = 7; // not written
    // A negative code must keep its sign in the text.
    a.embd_dev_type_code = -1;
    // The op list is written next to the attnInfo object, not in it, and is escaped here because
    // it becomes a JSON string.
    EXPECT_EQ(attn_info_json(a, "a\"b"),
              ",\"attnInfo\":{\"infoVersion\":1,\"fieldCount\":30,\"flashAttnEnabled\":true,"
              "\"flashAttnAutoRequested\":false,\"attnPathSupportedCode\":0,\"probeKvLen\":0,\"probeDevTypeCode\":0,"
              "\"backendCount\":0,\"gpuBackendCount\":0,\"attnLayerCount\":0,\"recurrentLayerCount\":0,"
              "\"swaLayerCount\":0,\"nCtxSeq\":0,\"kvHotWindow\":0,\"stageLayerCount\":0,\"stageGpuLayerCount\":0,"
              "\"outputDevTypeCode\":0,\"nGpuLayersRequested\":0,\"cpuNodesPrompt\":0,\"cpuNodesDecode\":0,"
              "\"cpuFirstOp\":0,\"embdLookupsCpu\":0,\"hostWeightTensors\":0,\"embdDevTypeCode\":-1},"
              "\"cpuOps\":\"a\\\"b\"");
}

} // namespace

namespace {

TEST(CorrowKeepWarm, WindowsAndArming) {
    zorv_keepwarm::Policy p;
    // A window is clamped to the range 50 to 2000 and the value in force is returned: 10 becomes
    // 50, 5000 becomes 2000, and 800 stays.
    EXPECT_EQ(p.set_seat(0, 10), 50);
    EXPECT_EQ(p.set_seat(1, 5000), 2000);
    EXPECT_EQ(p.set_seat(2, 800), 800);
    // Set by hand, without arming, to see when the policy resets them.
    p.active         = true;
    p.pulse_us_total = 7;
    // Zero removes the seat instead of being raised to 50. Seats 0 and 1 still have windows, so
    // the policy stays active.
    EXPECT_EQ(p.set_seat(2, 0), 0);
    EXPECT_EQ(p.windows.size(), 2u);
    EXPECT_TRUE(p.active);
    p.clear_seat(1);
    // A negative window removes the seat too. Seat 1 has just been cleared, so this takes away the
    // last window, and that is what resets active and the pulse total.
    EXPECT_EQ(p.set_seat(0, -5), 0);
    EXPECT_TRUE(p.windows.empty());
    EXPECT_FALSE(p.active);
    EXPECT_EQ(p.pulse_us_total, 0);
    // No pulse set is armed in this build: the answer a CPU-only
    // scheduler gives.
    std::string              why;
    zorv_keepwarm::PulseInfo info;
    // The refusal gives its reason through the last argument. The policy then counts as not armed,
    // and asking it for a pulse does nothing and returns 0.
    EXPECT_FALSE(zorv_keepwarm::arm(&p, nullptr, &info, &why));
    EXPECT_EQ(why, "no_gpu_backend");
    EXPECT_FALSE(zorv_keepwarm::armed(&p));
    EXPECT_EQ(zorv_keepwarm::pulse(&p), 0);
}

} // namespace

}  // namespace test_corrow_reports
