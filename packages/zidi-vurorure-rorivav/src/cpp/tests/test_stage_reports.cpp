// The stage reports over the tiny model: argument refusals and the clean
// record a failed call leaves, the attention record of a whole model and of
// a head-only last stage against the model's own figures, and the expert,
// memory and lookahead records of a CPU-only stage (every expert on the
// host, nothing on a device).
#include "dudavo.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include <string>
#include <vector>

namespace test_stage_reports {

namespace {

// Holds the text of the latest failure, so a test must read it before making another call that may
// fail.
std::string err() {
    return dudavo_get_error();
}

// Destroys the stage on each way out of a test, including the early return of a failed ASSERT. If
// creation failed, s is null and dudavo_destroy receives null.
struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

// An n_expert of 0 leaves the model's expert fields at their defaults, which the dense test relies
// on. Otherwise 2 experts are used per token.
std::string tiny_path(const std::string & name, int n_expert) {
    const std::string      p = ::testing::TempDir() + "stage_reports_" + name + ".gguf";
    gguf_test_files::TinyModel m;
    m.n_layer = 2;
    if (n_expert > 0) {
        m.n_expert      = n_expert;
        m.n_expert_used = 2;
    }
    EXPECT_TRUE(gguf_test_files::write_tiny_model(p, m));
    return p;
}

// The record keeps only a pointer into path, so the string must outlive its use. The callers hold
// it in a local; a temporary would leave model_path dangling.
dudavo_params params(const std::string & path, int start, int end, bool first, bool last) {
    dudavo_params p{};
    p.model_path      = path.c_str();
    p.layer_start     = start;
    p.layer_end       = end;
    p.is_first_stage  = first;
    p.is_last_stage   = last;
    p.n_ctx           = 256;
    p.n_gpu_layers    = -1;
    // This -1 is the automatic setting: the whole-model test reads it back as
    // flash_attn_auto_requested 1.
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    return p;
}

TEST(StageReports, RefusalsLeaveCleanRecords) {
    dudavo_attn_info a;
    // A nonzero fill makes untouched memory recognisable: a 32-bit field that was not written
    // reads back as 0x5a5a5a5a.
    memset(&a, 0x5a, sizeof(a));
    // One word short: nothing written.
    EXPECT_EQ(dudavo_attn_info_get(nullptr, 0, &a, sizeof(a) - 1), DUDAVO_ERR_RANGE);
    EXPECT_EQ(err(), "attn_info: out struct smaller than this build writes");
    EXPECT_EQ(a.info_version, 0x5a5a5a5a);
    // With enough room the call still fails for want of a stage, but it first replaces the fill
    // with a clean record. A caller that ignores the return code therefore reads defaults and not
    // stale bytes.
    EXPECT_EQ(dudavo_attn_info_get(nullptr, 0, &a, sizeof(a)), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "attn_info: stage not loaded");
    EXPECT_EQ(a.info_version, 1);
    EXPECT_EQ(a.field_count, 30);
    // Device codes default to -1, since 0 is a real answer: the CPU-only stage below reports 0 for
    // all three.
    EXPECT_EQ(a.probe_dev_type_code, -1);
    EXPECT_EQ(a.output_dev_type_code, -1);
    EXPECT_EQ(a.embd_dev_type_code, -1);
    EXPECT_EQ(a.attn_path_supported_code, 0);
    // 30 fields of 4 bytes make 120, so a change to the struct has to be matched in field_count as
    // well.
    EXPECT_EQ(sizeof(dudavo_attn_info), 120u);

    dudavo_load_timings t;
    memset(&t, 0x5a, sizeof(t));
    // The size is checked before the stage: both are bad here, and the message is about the size.
    EXPECT_EQ(dudavo_load_timings_get(nullptr, &t, 15), DUDAVO_ERR_RANGE);
    EXPECT_EQ(err(), "load_timings: out struct smaller than this build writes");
    EXPECT_EQ(dudavo_load_timings_get(nullptr, &t, sizeof(t)), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "load_timings: stage not loaded");
    EXPECT_EQ(t.info_version, 1);
    EXPECT_EQ(t.field_count, 4);
    EXPECT_EQ(t.model_load_ms, 0);
    EXPECT_EQ(t.context_init_ms, 0);

    struct Case {
        const char *             name;
        // Takes false to pass a null record and true to pass a real one. The stage is null either
        // way, so the first call also shows that the record is checked before the stage.
        std::function<int(bool)> call; // with or without an out record
        const char *             no_out;
        const char *             no_stage;
    };
    dudavo_expert_offload   off;
    dudavo_expert_residency res;
    dudavo_expert_prefetch  pre;
    dudavo_memory_buffers   mem;
    const Case              cases[] = {
        { "offload", [&](bool o) { return dudavo_expert_offload_get(nullptr, o ? &off : nullptr); },
                       "expert_offload: out is required", "expert_offload: stage not loaded" },
        { "residency", [&](bool o) { return dudavo_expert_residency_get(nullptr, o ? &res : nullptr); },
                       "expert_residency: out is required", "expert_residency: stage not loaded" },
        { "prefetch", [&](bool o) { return dudavo_prefetch_get(nullptr, o ? &pre : nullptr); },
                       "prefetch: out is required", "prefetch: stage not loaded" },
        { "memory", [&](bool o) { return dudavo_memory_buffers_get(nullptr, o ? &mem : nullptr); },
                       "memory_buffers: out is required", "memory_buffers: stage not loaded" },
        { "attn", [&](bool o) { return dudavo_attn_info_get(nullptr, 0, o ? &a : nullptr, sizeof(a)); },
                       "attn_info: out is required", "attn_info: stage not loaded" },
        { "timings", [&](bool o) { return dudavo_load_timings_get(nullptr, o ? &t : nullptr, sizeof(t)); },
                       "load_timings: out is required", "load_timings: stage not loaded" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(c.call(false), DUDAVO_ERR_INVALID) << c.name;
        EXPECT_EQ(err(), c.no_out) << c.name;
        EXPECT_EQ(c.call(true), DUDAVO_ERR_INVALID) << c.name;
        EXPECT_EQ(err(), c.no_stage) << c.name;
    }
    memset(&off, 0x5a, sizeof(off));
    // The table above checks only codes and messages; this shows that the refused call also clears
    // the record it was given.
    EXPECT_EQ(dudavo_expert_offload_get(nullptr, &off), DUDAVO_ERR_INVALID);
    EXPECT_EQ(off.requested + off.layer_count + off.threads + off.truncated, 0);

    // Nonzero seeds, so the zeros checked at the end must have been written by a refused call.
    int32_t count = 7, k = 7;
    dudavo_lookahead_layer layer;
    // A null buffer is refused only because the capacity is 1. With capacity 0 the same null
    // passes the argument check further down, and the call fails on the missing stage instead.
    EXPECT_EQ(dudavo_lookahead_get(nullptr, nullptr, 1, &count, &k), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "lookahead: out buffers are required");
    EXPECT_EQ(dudavo_lookahead_get(nullptr, &layer, -1, &count, &k), DUDAVO_ERR_INVALID);
    EXPECT_EQ(dudavo_lookahead_get(nullptr, &layer, 1, nullptr, &k), DUDAVO_ERR_INVALID);
    EXPECT_EQ(dudavo_lookahead_get(nullptr, nullptr, 0, &count, &k), DUDAVO_ERR_INVALID);
    EXPECT_EQ(err(), "lookahead: stage not loaded");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(k, 0);
    EXPECT_STREQ(dudavo_attention_profile_id(nullptr), "model_default");
}

// Both stages are built from one file and stay open together; the record a is reused, so each
// check reads the latest successful call.
TEST(StageReports, WholeModelAndHeadOnlyStage) {
    const std::string path = tiny_path("dense", 0);
    Stage             whole, head;
    // The range 0 to 0 loads the whole model, as the stage_layer_count of 2 confirms.
    dudavo_params     pw = params(path, 0, 0, true, true);
    whole.s              = dudavo_create(&pw);
    ASSERT_NE(whole.s, nullptr) << err();
    dudavo_attn_info a{};
    // The length 64 is passed explicitly and comes back as probe_kv_len, well below the 256 cells
    // of the context.
    ASSERT_EQ(dudavo_attn_info_get(whole.s, 64, &a, sizeof(a)), DUDAVO_OK) << err();
    EXPECT_EQ(a.attn_layer_count, 2);
    EXPECT_EQ(a.recurrent_layer_count, 0);
    EXPECT_EQ(a.swa_layer_count, 0);
    EXPECT_EQ(a.n_embd_head_k, 16); // 64 wide over 4 heads
    EXPECT_EQ(a.n_embd_head_v, 16);
    EXPECT_EQ(a.n_head, 4);
    EXPECT_EQ(a.n_head_kv, 2);
    EXPECT_EQ(a.stage_layer_count, 2);
    EXPECT_EQ(a.stage_gpu_layer_count, 0);
    EXPECT_EQ(a.flash_attn_auto_requested, 1);
    EXPECT_EQ(a.n_ctx_seq, 256);
    EXPECT_EQ(a.probe_kv_len, 64);
    EXPECT_GE(a.backend_count, 1);
    EXPECT_EQ(a.gpu_backend_count, 0);
    EXPECT_EQ(a.probe_dev_type_code, 0);
    EXPECT_EQ(a.output_dev_type_code, 0);
    EXPECT_EQ(a.embd_dev_type_code, 0);
    // The CPU runs flash attention over its own cache types.
    EXPECT_EQ(a.attn_path_supported_code, 2);
    // Every tensor but the token table lies on the host: 2 norms, output,
    // and per layer 2 norms, 4 attention and 3 feed-forward matrices.
    EXPECT_EQ(a.host_weight_tensors, 2 + 2 * 9);
    // Without a length the probe falls back to the context's cells.
    ASSERT_EQ(dudavo_attn_info_get(whole.s, 0, &a, sizeof(a)), DUDAVO_OK);
    EXPECT_EQ(a.probe_kv_len, 256);

    // Start and end both at 2, the model's layer count, give a stage with no layers that still
    // owns the output. It differs from 0 to 0, which means the whole model.
    dudavo_params ph = params(path, 2, 2, false, true);
    head.s           = dudavo_create(&ph);
    ASSERT_NE(head.s, nullptr) << err();
    EXPECT_EQ(dudavo_layer_count(head.s), 0);
    ASSERT_EQ(dudavo_attn_info_get(head.s, 0, &a, sizeof(a)), DUDAVO_OK) << err();
    // With no attention layer there is nothing to probe, and the code is 3, not the 2 of the whole
    // model.
    EXPECT_EQ(a.attn_path_supported_code, 3);
    EXPECT_EQ(a.stage_layer_count, 0);
    EXPECT_EQ(a.attn_layer_count, 0);
    EXPECT_EQ(a.output_dev_type_code, 0);

    dudavo_load_timings t{};
    ASSERT_EQ(dudavo_load_timings_get(whole.s, &t, sizeof(t)), DUDAVO_OK);
    // Only a lower bound is checked, since a tiny model may load in under a millisecond and round
    // to 0.
    EXPECT_GE(t.model_load_ms, 0);
    EXPECT_GE(t.context_init_ms, 0);

    dudavo_memory_buffers m{};
    ASSERT_EQ(dudavo_memory_buffers_get(whole.s, &m), DUDAVO_OK);
    EXPECT_GT(m.host_model_bytes, 0u);
    EXPECT_GT(m.host_context_bytes, 0u);
    // The three device figures are unsigned, so a sum of 0 means each one is 0, barring
    // wraparound.
    EXPECT_EQ(m.device_model_bytes + m.device_context_bytes + m.device_compute_bytes, 0u);

    dudavo_expert_offload o{};
    ASSERT_EQ(dudavo_expert_offload_get(whole.s, &o), DUDAVO_OK);
    EXPECT_EQ(o.requested, 0);
    EXPECT_EQ(o.layer_count, 0);
    EXPECT_EQ(o.cpu_moe_layer_count, 0);
    EXPECT_EQ(o.host_bytes, 0u);
    EXPECT_EQ(o.host_buffer_type_count, 0);
    // The thread count is filled in even though a dense model has no expert layers to offload.
    EXPECT_GE(o.threads, 1);

    // No expert window: zeros, not an error.
    dudavo_expert_residency r{};
    ASSERT_EQ(dudavo_expert_residency_get(whole.s, &r), DUDAVO_OK);
    EXPECT_EQ(r.window, 0);
    EXPECT_EQ(r.misses, 0u);
    int32_t count = 9, k = 9;
    // A null buffer with capacity 0 is a valid query on a loaded stage, and it overwrites the
    // seeds with zeros.
    EXPECT_EQ(dudavo_lookahead_get(whole.s, nullptr, 0, &count, &k), DUDAVO_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(k, 0);
    dudavo_expert_prefetch p{};
    EXPECT_EQ(dudavo_prefetch_get(whole.s, &p), DUDAVO_OK);
    EXPECT_EQ(p.active, 0);
}

// On the CPU every expert tensor lies in a host buffer, so every MoE layer
// counts as host-kept.
TEST(StageReports, ExpertOffloadOfCpuStage) {
    const std::string path = tiny_path("moe", 8);
    Stage             st;
    dudavo_params     p = params(path, 0, 0, true, true);
    st.s                = dudavo_create(&p);
    ASSERT_NE(st.s, nullptr) << err();
    dudavo_expert_offload o{};
    ASSERT_EQ(dudavo_expert_offload_get(st.s, &o), DUDAVO_OK) << err();
    // Both layers are listed although the params requested no offload: the record describes where
    // the tensors lie, not what was asked for.
    EXPECT_EQ(o.layer_count, 2);
    EXPECT_EQ(o.layers[0], 0);
    EXPECT_EQ(o.layers[1], 1);
    EXPECT_GT(o.host_bytes, 0u);
    EXPECT_EQ(o.device_bytes, 0u);
    EXPECT_EQ(o.host_buffer_type_count, 1);
    EXPECT_EQ(o.truncated, 0);
    dudavo_expert_residency r{};
    ASSERT_EQ(dudavo_expert_residency_get(st.s, &r), DUDAVO_OK);
    // The expert count comes from the model, so it is 8 even though no window was set up.
    EXPECT_EQ(r.n_expert, 8);
    EXPECT_EQ(r.window, 0);
}

// An expert window with lookahead: the context keeps one record per layer
// (five here); a capacity of 3 copies the first 3 of the 5, and k is the
// depth asked for.
TEST(StageReports, LookaheadLayersUpToCapacity) {
    gguf_test_files::TinyModel m;
    m.n_layer       = 5;
    m.n_expert      = 8;
    m.n_expert_used = 2;
    const std::string path = ::testing::TempDir() + "stage_reports_lookahead.gguf";
    ASSERT_TRUE(gguf_test_files::write_tiny_model(path, m));
    Stage         st;
    dudavo_params p = params(path, 0, 0, true, true);
    // The 4 comes back below as the residency window, half of the 8 experts, and the 2 comes back
    // as the lookahead depth k.
    st.s            = dudavo_create_windowed(&p, 4, 0, 1, 2, 1);
    ASSERT_NE(st.s, nullptr) << err();
    ASSERT_EQ(dudavo_begin_generation(st.s, 1, 1), DUDAVO_OK);
    const int32_t      ids[4] = { 1, 2, 3, 4 };
    // Room for one row of logits for each of the 4 tokens; the evaluation is told the total number
    // of floats.
    std::vector<float> out((size_t) 4 * (size_t) dudavo_vocab_size(st.s));
    ASSERT_EQ(dudavo_eval_tokens(st.s, ids, 4, nullptr, 1, out.data(), (int32_t) out.size()), DUDAVO_OK) << err();
    dudavo_lookahead_layer all[64];
    int32_t                count = 0, k = 0;
    // Capacity 64 is far above the 5 layers, so this call gives the full list that the short copy
    // is compared with.
    ASSERT_EQ(dudavo_lookahead_get(st.s, all, 64, &count, &k), DUDAVO_OK) << err();
    EXPECT_EQ(k, 2);
    ASSERT_EQ(count, 5);
    // The array has two more elements than the capacity passed below, so a write past the limit
    // lands in memory the test owns and can inspect.
    dudavo_lookahead_layer few[5];
    memset(few, 0xA5, sizeof(few));
    int32_t n_few = -1;
    k             = -1;
    ASSERT_EQ(dudavo_lookahead_get(st.s, few, 3, &n_few, &k), DUDAVO_OK);
    // The count is the number of records copied, not the 5 available, so a caller cannot tell from
    // it that the list was cut short.
    EXPECT_EQ(n_few, 3);
    EXPECT_EQ(k, 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(few[i].layer, i);
        EXPECT_EQ(few[i].layer, all[i].layer);
        // No evaluation runs between the two reads, so the counters must match exactly.
        EXPECT_EQ(few[i].routed, all[i].routed);
        EXPECT_EQ(few[i].misses, all[i].misses);
    }
    // nothing is written past the capacity
    for (int i = 3; i < 5; ++i) {
        // Four fill bytes of 0xA5 read as one int32, hence the cast of the unsigned literal.
        EXPECT_EQ(few[i].layer, (int32_t) 0xA5A5A5A5);
    }
    dudavo_expert_residency r{};
    ASSERT_EQ(dudavo_expert_residency_get(st.s, &r), DUDAVO_OK);
    EXPECT_EQ(r.window, 4);
    EXPECT_EQ(r.window_requested, 4);
    dudavo_expert_prefetch pf{};
    EXPECT_EQ(dudavo_prefetch_get(st.s, &pf), DUDAVO_OK);
    EXPECT_EQ(pf.mode, 1);
}

} // namespace

} // namespace test_stage_reports
