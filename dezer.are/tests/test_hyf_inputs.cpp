// The Engram graph inputs of "hy_v4_flash". The stage input's uploads, for
// part files mounted in files and in RAM, equal the numpy reference of
// tests/reference/engram_ref.py (the n-gram hash of the ids the host sent,
// then the f8_e4m3 decode of the hashed rows of each head's part): a token
// missing from the ids map gets the run error naming it and weighs nothing
// while the others are gathered; a gather that fails on a cut part uploads
// zero rows and weights and keeps an earlier run error; a state or head the
// stage library should have refused stops the input before any upload. The
// full-table input's ids equal the reference hash of each token's window of
// predecessors read from a real cache. Creation: which input a graph gets,
// its tensors, and none for an embedding-row micro-batch, a graph without
// layers or a stage without consumer layers. Reuse follows the token count.
#include "hyf_engram_fixture.h"
#include "models/hy-v4-flash-inputs.h"
#include "rodiv-kv-cache-iswa.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_batch.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using hyf_test::flash_fixture;
using hyf_test::meta_spec;
using rodiv_test::UbatchBuilder;

struct TempDir {
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { gguf_test_files::remove_dir(path); }
};

// A model of the class whose Engram metadata, consumer layers and table the
// test sets, registered with the table service like a loaded stage.
struct FlashModel {
    rodiv_model_hy_v4_flash model{ rodiv_model_default_params() };
    std::vector<uint32_t>   consumers;
    dade_context *          wctx = nullptr;

    // Consumers: the Engram layers of [start, end) whose weight is loaded
    // (all but those in skip).
    FlashModel(const hyf_engram_meta & meta, uint32_t n_layer, int start, int end,
               const std::vector<uint32_t> & skip = {}) {
        model.arch                = LLM_ARCH_HY_V4_FLASH;
        model.engram              = meta;
        model.hparams.n_layer_all = n_layer;
        model.hparams.n_embd      = 8;
        model.layers.resize(n_layer);
        model.flash_layers.resize(n_layer);
        dade_init_params ip = { 4 * 1024 * 1024, nullptr, true };
        wctx                = dade_init(ip);
        for (uint32_t il : hyf_stage_consumers(meta, start, end, n_layer, n_layer)) {
            if (std::find(skip.begin(), skip.end(), il) != skip.end()) {
                continue;
            }
            model.flash_layers[il].engram_kv = dade_new_tensor_2d(wctx, DADE_TYPE_F32, 4, 4);
            consumers.push_back(il);
        }
        hyf_engram_view v;
        v.key        = &model;
        v.meta       = &model.engram;
        v.consumers  = consumers;
        v.has_layers = true;
        hyf_test::set_view(&model, v);
    }
    ~FlashModel() {
        rodiv_hy_v4_flash_engram_clear(&model);
        hyf_test::drop_view(&model);
        dade_free(wctx);
    }
    int mount(const std::vector<std::string> & paths, int tier) { return hyf_test::mount(&model, paths, tier); }
    std::vector<int32_t> modules() const {
        std::vector<int32_t> m;
        for (uint32_t il : consumers) {
            m.push_back(model.engram_index(int(il)));
        }
        return m;
    }
};

// Host tensors of a stage input: rows {D, H, T} and weights {H T} per module.
struct StageTensors {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    llm_graph_input_hy_v4_flash_stage inp;

    StageTensors(const FlashModel & fm, int64_t T) : inp(fm.model) {
        dade_init_params ip = { 64 * dade_tensor_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
        const auto & meta   = fm.model.engram;
        inp.modules         = fm.modules();
        for (size_t l = 0; l < inp.modules.size(); ++l) {
            inp.rows.push_back(dade_new_tensor_3d(ctx, DADE_TYPE_F32, meta.row_width, meta.n_head, T));
            inp.weights.push_back(dade_new_tensor_1d(ctx, DADE_TYPE_F32, meta.n_head * T));
        }
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
        // a sentinel that no upload leaves
        for (dade_tensor * t : inp.rows) {
            std::fill_n(static_cast<float *>(t->data), dade_nelements(t), -7.0f);
        }
        for (dade_tensor * t : inp.weights) {
            std::fill_n(static_cast<float *>(t->data), dade_nelements(t), -7.0f);
        }
    }
    ~StageTensors() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    static std::vector<float> read(const dade_tensor * t) {
        const float * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + dade_nelements(t));
    }
};

// The case file of engram_ref.py's hash for the metadata and the windows
// (module, then n ids), and its answer: per window the rows and weights.
struct RefHash {
    std::vector<std::vector<int64_t>> rows;
    std::vector<std::vector<float>>   weights;
};
RefHash reference_hash(const hyf_engram_meta & meta, const std::vector<std::pair<int, std::vector<int32_t>>> & wins,
                       const std::string & dir) {
    const std::string path = dir + "/case.txt";
    std::ofstream     f(path);
    f << "meta " << meta.n_gram << " " << meta.heads_per_ngram << " " << meta.pad_token << "\nmult";
    for (uint64_t m : meta.multipliers) {
        f << " " << m;
    }
    f << "\noff";
    for (uint32_t g = 0; g < meta.n_heads_total(); ++g) {
        f << " " << meta.head_offset[g];
    }
    f << "\nsize";
    for (uint32_t g = 0; g < meta.n_heads_total(); ++g) {
        f << " " << meta.head_size[g];
    }
    f << "\nmap";
    for (int32_t t : meta.token_map) {
        f << " " << t;
    }
    f << "\n";
    for (const auto & w : wins) {
        f << "win " << w.first;
        for (int32_t id : w.second) {
            f << " " << id;
        }
        f << "\n";
    }
    f.close();
    RefHash            out;
    std::istringstream in(hyf_test::run_reference({ "hash", path }));
    for (std::string line; std::getline(in, line);) {
        const size_t       bar = line.find('|');
        std::istringstream rs(line.substr(0, bar)), ws(line.substr(bar + 1));
        out.rows.emplace_back();
        out.weights.emplace_back();
        for (int64_t r; rs >> r;) {
            out.rows.back().push_back(r);
        }
        for (float w; ws >> w;) {
            out.weights.back().push_back(w);
        }
    }
    EXPECT_EQ(out.rows.size(), wins.size());
    return out;
}

// The reference decode of the given rows of each head's part (one run for
// all), as float bit patterns.
std::map<int64_t, std::vector<std::vector<uint32_t>>> reference_rows(
    const std::vector<std::string> & paths, const std::map<int64_t, std::vector<int64_t>> & wanted) {
    std::vector<std::string> args = { "parts" };
    for (const auto & [g, rows] : wanted) {
        std::string a = paths.at(size_t(g)) + ":";
        for (int64_t r : rows) {
            a += std::to_string(r) + ",";
        }
        args.push_back(a);
    }
    std::istringstream                                    in(hyf_test::run_reference(args));
    std::map<int64_t, std::vector<std::vector<uint32_t>>> out;
    for (const auto & [g, rows] : wanted) {
        for (size_t k = 0; k < rows.size(); ++k) {
            std::string line;
            EXPECT_TRUE(bool(std::getline(in, line))) << "head " << g;
            std::istringstream ls(line);
            out[g].emplace_back();
            for (std::string w; ls >> w;) {
                out[g].back().push_back(uint32_t(strtoul(w.c_str(), nullptr, 16)));
            }
        }
    }
    return out;
}

uint32_t bits(float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
}

// One token of a stage run: its sequence, position and the n-gram ids the
// host sends (the current token first).
struct RunToken {
    int32_t              seq, pos;
    std::vector<int32_t> ngram;
};

UbatchBuilder ubatch_of(const std::vector<RunToken> & toks) {
    UbatchBuilder ub;
    for (const auto & t : toks) {
        ub.add(t.pos, { t.seq });
    }
    return ub;
}

// Sends every token's ids but those of the tokens in missing.
void set_ids(FlashModel & fm, const std::vector<RunToken> & toks, const std::vector<size_t> & missing = {}) {
    std::vector<int32_t> seq, pos, ids;
    for (size_t i = 0; i < toks.size(); ++i) {
        if (std::find(missing.begin(), missing.end(), i) != missing.end()) {
            continue;
        }
        seq.push_back(toks[i].seq);
        pos.push_back(toks[i].pos);
        ids.insert(ids.end(), toks[i].ngram.begin(), toks[i].ngram.end());
    }
    ASSERT_EQ(rodiv_hy_v4_flash_engram_set_ids(&fm.model, int(seq.size()), seq.data(), pos.data(), ids.data()), 0);
}

// Checks the uploads of every consumer against the reference: token i's
// window is its n-gram ids, or all -1 for a token in missing (which must
// weigh 0 on every head).
void expect_reference_uploads(const FlashModel & fm, const StageTensors & st, const std::vector<std::string> & paths, const std::vector<RunToken> & toks,
                              const std::vector<size_t> & missing, const std::string & dir, const char * name) {
    const auto &   meta = fm.model.engram;
    const size_t   H = meta.n_head, D = meta.row_width, T = toks.size();
    std::vector<std::pair<int, std::vector<int32_t>>> wins;
    for (int32_t m : st.inp.modules) {
        for (size_t i = 0; i < T; ++i) {
            const bool gone = std::find(missing.begin(), missing.end(), i) != missing.end();
            wins.push_back({ m, gone ? std::vector<int32_t>(meta.n_gram, -1) : toks[i].ngram });
        }
    }
    const RefHash ref = reference_hash(meta, wins, dir);
    ASSERT_EQ(ref.rows.size(), wins.size());
    // the rows each head's part is asked for, in one reference run per head
    std::map<int64_t, std::vector<int64_t>> wanted;
    for (size_t l = 0; l < st.inp.modules.size(); ++l) {
        for (size_t i = 0; i < T; ++i) {
            for (size_t q = 0; q < H; ++q) {
                const int64_t g = int64_t(st.inp.modules[l]) * int64_t(H) + int64_t(q);
                wanted[g].push_back(ref.rows[l * T + i][q] - meta.head_offset[size_t(g)]);
            }
        }
    }
    std::map<int64_t, std::vector<std::vector<uint32_t>>> decoded = reference_rows(paths, wanted);
    std::map<int64_t, size_t> next;
    for (size_t l = 0; l < st.inp.modules.size(); ++l) {
        const std::vector<float> rows = StageTensors::read(st.inp.rows[l]);
        const std::vector<float> w    = StageTensors::read(st.inp.weights[l]);
        for (size_t i = 0; i < T; ++i) {
            const bool gone = std::find(missing.begin(), missing.end(), i) != missing.end();
            for (size_t q = 0; q < H; ++q) {
                const int64_t g = int64_t(st.inp.modules[l]) * int64_t(H) + int64_t(q);
                EXPECT_EQ(w[i * H + q], gone ? 0.0f : ref.weights[l * T + i][q])
                    << name << " layer " << l << " token " << i << " head " << q;
                const std::vector<uint32_t> & want = decoded[g][next[g]++];
                ASSERT_EQ(want.size(), D);
                for (size_t e = 0; e < D; ++e) {
                    const float got = rows[(i * H + q) * D + e];
                    if (std::isnan(got)) {
                        EXPECT_EQ(want[e] & 0x7f800000u, 0x7f800000u) << name;
                    } else {
                        EXPECT_EQ(bits(got), want[e]) << name << " layer " << l << " token " << i << " head " << q
                                                      << " value " << e;
                    }
                }
            }
        }
    }
}

// Paths of the parts of every head, indexed by head.
std::vector<std::string> all_parts(const flash_fixture & f, const std::string & dir) {
    std::vector<int64_t> heads;
    for (uint32_t g = 0; g < f.meta.n_heads_total(); ++g) {
        heads.push_back(g);
    }
    return f.write_parts(dir, heads);
}

// Tokens in two sequences; id 9 (and 19, 29, ...) the token map sends to -1.
const std::vector<RunToken> k_tokens = {
    { 0, 0, { 5, -1, -1 } }, { 0, 1, { 7, 5, -1 } },  { 1, 7, { 12, 33, 4 } }, { 0, 2, { 9, 7, 5 } },
    { 1, 8, { 40, 12, 33 } }, { 0, 3, { 18, 9, 7 } }, { 1, 9, { 99, 40, 12 } }, { 0, 4, { 3, 18, 9 } },
};

TEST(HyfStageInput, UploadsEqualTheReferenceInEachTier) {
    struct Case {
        const char * name;
        int          tier;
        int          start, end;  // the stage; Engram layers are 1 and 4
        size_t       n_consumers;
    };
    const Case cases[] = {
        { "files_whole_range", 0, 0, 8, 2 },
        { "ram_whole_range", 1, 0, 8, 2 },
        { "files_second_module_only", 0, 2, 8, 1 },
        { "ram_first_module_only", 1, 0, 3, 1 },
    };
    for (const auto & c : cases) {
        TempDir       dir;
        meta_spec     spec;
        spec.c = 2;  // H = 4 heads per layer
        flash_fixture parts(spec, 0, 8);
        const auto    paths = all_parts(parts, dir.path);
        FlashModel    fm(parts.meta, spec.n_layer, c.start, c.end);
        ASSERT_EQ(fm.consumers.size(), c.n_consumers) << c.name;
        ASSERT_EQ(fm.mount(paths, c.tier), 0) << c.name << ": " << rodiv_hy_v4_flash_engram_error();
        set_ids(fm, k_tokens);
        StageTensors st(fm, int64_t(k_tokens.size()));
        const rodiv_ubatch ub = ubatch_of(k_tokens).build();
        st.inp.set_input(&ub);
        EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(&fm.model), "") << c.name;
        expect_reference_uploads(fm, st, paths, k_tokens, {}, dir.path, c.name);
        const uint64_t jobs = c.n_consumers * k_tokens.size() * parts.meta.n_head;
        EXPECT_EQ(rodiv_hy_v4_flash_engram_gather_rows(&fm.model), jobs) << c.name;
        EXPECT_GE(rodiv_hy_v4_flash_engram_gather_ms(&fm.model), rodiv_hy_v4_flash_engram_read_ms(&fm.model));
        EXPECT_GE(rodiv_hy_v4_flash_engram_read_ms(&fm.model), 0.0);
    }
}

TEST(HyfStageInput, AMissingTokenIsNamedWeighsNothingAndTheOthersAreGathered) {
    TempDir       dir;
    meta_spec     spec;
    flash_fixture parts(spec, 0, 8);
    const auto    paths = all_parts(parts, dir.path);
    FlashModel    fm(parts.meta, spec.n_layer, 0, 8);
    ASSERT_EQ(fm.mount(paths, 0), 0) << rodiv_hy_v4_flash_engram_error();
    // tokens 2 (seq 1 pos 7) and 5 have no ids: only the first is named
    const std::vector<size_t> missing = { 2, 5 };
    set_ids(fm, k_tokens, missing);
    StageTensors       st(fm, int64_t(k_tokens.size()));
    const rodiv_ubatch ub = ubatch_of(k_tokens).build();
    st.inp.set_input(&ub);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(&fm.model), "hyflash-engram-ids-missing: no token ids for seq 1 pos 7");
    // the missing tokens' rows are those of an unknown window, weighed 0
    expect_reference_uploads(fm, st, paths, k_tokens, missing, dir.path, "missing");
    EXPECT_EQ(rodiv_hy_v4_flash_engram_gather_rows(&fm.model), 2 * k_tokens.size() * parts.meta.n_head);

    // the next run's ids clear the error
    set_ids(fm, k_tokens);
    st.inp.set_input(&ub);
    EXPECT_STREQ(rodiv_hy_v4_flash_engram_run_error(&fm.model), "");
}

TEST(HyfStageInput, AFailingGatherUploadsZeroRowsAndWeights) {
    struct Case {
        const char * name;
        bool         earlier_error;  // a token without ids comes first
    };
    for (const Case c : { Case{ "gather_error_recorded", false }, Case{ "earlier_error_kept", true } }) {
        TempDir       dir;
        meta_spec     spec;
        flash_fixture parts(spec, 0, 8);
        const auto    paths = all_parts(parts, dir.path);
        FlashModel    fm(parts.meta, spec.n_layer, 0, 8);
        // positioned reads, so that a part cut under the mount fails its reads
        setenv("RODIV_HYF_ENGRAM_DIRECT", "1", 1);
        const int rc = fm.mount(paths, 0);
        unsetenv("RODIV_HYF_ENGRAM_DIRECT");
        ASSERT_EQ(rc, 0) << rodiv_hy_v4_flash_engram_error();
        // head 1's part loses all but its first rows
        {
            std::lock_guard<std::mutex> lock(g_hyf_mtx);
            const hyf_engram_part &     p = g_hyf_engram.at(&fm.model).parts.at(1);
            ASSERT_EQ(truncate(paths[1].c_str(), off_t(p.data_offset + 2 * uint64_t(p.row_bytes))), 0);
        }
        set_ids(fm, k_tokens, c.earlier_error ? std::vector<size_t>{ 0 } : std::vector<size_t>{});
        StageTensors       st(fm, int64_t(k_tokens.size()));
        const rodiv_ubatch ub = ubatch_of(k_tokens).build();
        st.inp.set_input(&ub);
        const std::string err = rodiv_hy_v4_flash_engram_run_error(&fm.model);
        if (c.earlier_error) {
            EXPECT_EQ(err, "hyflash-engram-ids-missing: no token ids for seq 0 pos 0") << c.name;
        } else {
            EXPECT_EQ(err.rfind("hyflash-engram-read-failed: head 1 row ", 0), 0u) << c.name << ": " << err;
        }
        for (size_t l = 0; l < st.inp.modules.size(); ++l) {
            for (float v : StageTensors::read(st.inp.rows[l])) {
                ASSERT_EQ(bits(v), 0u) << c.name << " layer " << l;
            }
            for (float v : StageTensors::read(st.inp.weights[l])) {
                ASSERT_EQ(bits(v), 0u) << c.name << " layer " << l;
            }
        }
    }
}

TEST(HyfStageInput, ARefusedStageStopsBeforeAnyUpload) {
    struct Case {
        const char *         name;
        std::vector<int64_t> mounted;  // heads; none: no state at all
        bool                 state;
        const char *         want;
    };
    const Case cases[] = {
        { "no_state", {}, false,
          "hyflash-engram-parts-missing: a stage with an Engram consumer layer ran without mounted parts" },
        { "first_module_unmounted", { 2, 3 }, true, "hyflash-engram-parts-missing: head 0 is not mounted" },
        { "one_head_unmounted", { 0, 2, 3 }, true, "hyflash-engram-parts-missing: head 1 is not mounted" },
    };
    for (const auto & c : cases) {
        TempDir       dir;
        meta_spec     spec;  // H = 2: module 0 has heads 0, 1
        flash_fixture parts(spec, 0, 8);
        FlashModel    fm(parts.meta, spec.n_layer, 0, 8);
        if (c.state) {
            ASSERT_EQ(fm.mount(parts.write_parts(dir.path, c.mounted), 0), 0) << rodiv_hy_v4_flash_engram_error();
            set_ids(fm, k_tokens);
        }
        StageTensors       st(fm, int64_t(k_tokens.size()));
        const rodiv_ubatch ub = ubatch_of(k_tokens).build();
        try {
            st.inp.set_input(&ub);
            ADD_FAILURE() << c.name << ": ran";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.want) << c.name;
        }
        for (size_t l = 0; l < st.inp.modules.size(); ++l) {
            for (float v : StageTensors::read(st.inp.rows[l])) {
                ASSERT_EQ(v, -7.0f) << c.name;
            }
            for (float v : StageTensors::read(st.inp.weights[l])) {
                ASSERT_EQ(v, -7.0f) << c.name;
            }
        }
    }
}

TEST(HyfStageInput, ReuseFollowsTheTokenCount) {
    meta_spec     spec;
    flash_fixture parts(spec, 0, 8);
    FlashModel    fm(parts.meta, spec.n_layer, 0, 8);
    StageTensors  st(fm, 8);
    llm_graph_params p;
    for (uint32_t n : { 8u, 9u, 7u }) {
        p.ubatch.n_tokens = n;
        EXPECT_EQ(st.inp.can_reuse(p), n == 8) << n;
    }
    llm_graph_input_hy_v4_flash_stage none(fm.model);
    p.ubatch.n_tokens = 9;
    EXPECT_TRUE(none.can_reuse(p));
}

// ---------------------------------------------------------------------------
// Full-table input
// ---------------------------------------------------------------------------

// A sliding-window cache pair over four layers of another model, whose
// full cache holds the earlier tokens of the sequences.
struct Cache {
    rodiv_test::rodiv_model_test_rodiv   m{ rodiv_model_default_params() };
    std::unique_ptr<rodiv_kv_cache_iswa> kv;
    rodiv_memory_context_ptr             ctx;

    Cache() {
        rodiv_test::set_iswa_layers(m, 64);
        kv  = std::make_unique<rodiv_kv_cache_iswa>(m, false, DADE_TYPE_F16, DADE_TYPE_F16, false, false, false, true,
                                                   256, 2, 16, nullptr, nullptr, nullptr);
        ctx = kv->init_full();
    }
    void place(const rodiv_ubatch & ub) {
        for (rodiv_kv_cache * c : { kv->get_base(), kv->get_swa() }) {
            auto slot = c->find_slot(ub);
            ASSERT_FALSE(slot.empty());
            c->apply_ubatch(slot, ub);
        }
    }
    const rodiv_kv_cache_context * base() const { return hyf_full_cache(ctx.get()); }
};

TEST(HyfFullInput, IdsEqualTheReferenceHashOfEachTokensPredecessors) {
    TempDir   dir;
    meta_spec spec;
    spec.n_gram = 4;  // three predecessors
    spec.c      = 1;
    const hyf_engram_meta meta = hyf_test::make_meta(spec);
    FlashModel            fm(meta, spec.n_layer, 0, 8);
    Cache                 cache;
    ASSERT_NE(cache.base(), nullptr);

    // sequence 0 held 11, 9, 23 at positions 0-2 before; the micro-batch has
    // 4 at position 3 and 8 at 4 in sequence 0, and 30 at position 0 of sequence 1
    UbatchBuilder before;
    before.add(0, { 0 }, 11).add(1, { 0 }, 9).add(2, { 0 }, 23);
    cache.place(before.build());
    UbatchBuilder now;
    now.add(3, { 0 }, 4).add(4, { 0 }, 8).add(0, { 1 }, 30);
    const rodiv_ubatch ub = now.build();
    cache.place(ub);

    llm_graph_input_hy_v4_flash inp(fm.model, cache.base());
    dade_init_params            ip  = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *              ctx = dade_init(ip);
    // a table in host memory marked for prefetching: its rows are asked for
    // (every id must lie inside it) before the uploads
    dade_tensor * table = dade_new_tensor_2d(ctx, DADE_TYPE_F32, meta.row_width, meta.table_rows());
    fm.model.per_layer_tok_embd = table;
    fm.model.prefetch_tensors.insert(table);
    for (uint32_t m = 0; m < meta.n_module; ++m) {
        inp.ids.push_back(dade_new_tensor_1d(ctx, DADE_TYPE_I32, meta.n_head * ub.n_tokens));
        inp.weights.push_back(dade_new_tensor_1d(ctx, DADE_TYPE_F32, meta.n_head * ub.n_tokens));
    }
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_cpu_buffer_type());
    inp.set_input(&ub);

    const std::vector<std::vector<int32_t>> windows = { { 4, 23, 9, 11 }, { 8, 4, 23, 9 }, { 30, -1, -1, -1 } };
    std::vector<std::pair<int, std::vector<int32_t>>> wins;
    for (uint32_t m = 0; m < meta.n_module; ++m) {
        for (const auto & w : windows) {
            wins.push_back({ int(m), w });
        }
    }
    const RefHash ref = reference_hash(meta, wins, dir.path);
    for (uint32_t m = 0; m < meta.n_module; ++m) {
        const int32_t * ids = static_cast<const int32_t *>(inp.ids[m]->data);
        const float *   w   = static_cast<const float *>(inp.weights[m]->data);
        for (size_t i = 0; i < windows.size(); ++i) {
            for (size_t q = 0; q < meta.n_head; ++q) {
                EXPECT_EQ(ids[i * meta.n_head + q], ref.rows[m * windows.size() + i][q]) << m << " " << i << " " << q;
                EXPECT_EQ(w[i * meta.n_head + q], ref.weights[m * windows.size() + i][q]) << m << " " << i;
            }
        }
    }
    dade_backend_buffer_free(buf);
    dade_free(ctx);
}

TEST(HyfFullInput, ReuseTakesTheNewCacheAndFollowsTheTokenCount) {
    meta_spec                   spec;
    const hyf_engram_meta       meta = hyf_test::make_meta(spec);
    FlashModel                  fm(meta, spec.n_layer, 0, 8);
    Cache                       cache;
    llm_graph_input_hy_v4_flash inp(fm.model, cache.base());
    dade_init_params            ip  = { 16 * dade_tensor_overhead(), nullptr, true };
    dade_context *              ctx = dade_init(ip);
    inp.ids.push_back(dade_new_tensor_1d(ctx, DADE_TYPE_I32, meta.n_head * 8));

    llm_graph_params p;
    p.ubatch.n_tokens = 8;
    EXPECT_TRUE(inp.can_reuse(p));
    // the new parameters carry no cache context of a window pair
    EXPECT_EQ(inp.cache, nullptr);
    p.mctx = cache.ctx.get();
    p.ubatch.n_tokens = 9;
    EXPECT_FALSE(inp.can_reuse(p));
    EXPECT_EQ(inp.cache, cache.base());

    llm_graph_input_hy_v4_flash empty(fm.model, nullptr);
    EXPECT_TRUE(empty.can_reuse(p));
    dade_free(ctx);
}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// A graph context over the model for a micro-batch of tokens or rows.
struct GraphFixture {
    rodiv_vocab                         vocab;
    std::unique_ptr<rodiv_batch_allocr> balloc;
    llm_graph_result                    res{ 4096 };
    llm_graph_params                    params;
    std::vector<std::string>            names;

    GraphFixture(const rodiv_model & model, int n_tok, bool rows) {
        rodiv_backend_init();
        rodiv_test::BatchBuilder bb(8);
        for (int i = 0; i < n_tok; ++i) {
            if (rows) {
                bb.emb(float(i), i);
            } else {
                bb.tok(1 + i, i);
            }
        }
        balloc = std::make_unique<rodiv_batch_allocr>(1, false);
        EXPECT_TRUE(balloc->init(bb.b, vocab, false));
        params.model  = &model;
        params.ubatch = balloc->split_simple(64);
        params.res    = &res;
        params.cb     = [this](const rodiv_ubatch &, dade_tensor *, const char * name, int il) {
            names.push_back(std::string(name) + "-" + std::to_string(il));
        };
    }
};

TEST(HyfEngramInputs, EachGraphGetsTheInputItsModelAsks) {
    meta_spec             spec;  // Engram layers 1 and 4, H = 2, D = 16
    const hyf_engram_meta meta = hyf_test::make_meta(spec);
    const int64_t         H = meta.n_head, D = meta.row_width, T = 3;
    Cache                 cache;

    struct Case {
        const char *             name;
        bool                     table, rows, with_cache, no_engram;
        int                      start, end;
        std::vector<uint32_t>    skip;        // Engram layers whose weight the stage did not load
        int                      n_inputs;    // added to the result
        std::vector<std::string> tensors;     // names of the Engram input tensors, in order
        std::vector<bool>        rows_by_module;
    };
    const Case cases[] = {
        { "whole_model_table", true, false, true, false, 0, 8, {}, 1,
          { "engram_ids-1", "engram_valid-1", "engram_ids-4", "engram_valid-4" }, { true, true } },
        { "whole_model_table_embedding_rows", true, true, true, false, 0, 8, {}, 1, {}, { false, false } },
        { "empty_range_table_no_cache", true, false, false, false, 8, 8, {}, 1, {}, { false, false } },
        { "no_engram_heads", false, false, true, true, 0, 8, {}, 1, {}, {} },
        { "stage_both_consumers", false, false, true, false, 0, 8, {}, 1,
          { "engram_rows_in-1", "engram_valid-1", "engram_rows_in-4", "engram_valid-4" }, { true, true } },
        { "stage_second_consumer", false, true, true, false, 3, 8, {}, 1,
          { "engram_rows_in-4", "engram_valid-4" }, { false, true } },
        { "stage_without_consumers", false, false, true, false, 5, 8, {}, 0, {}, { false, false } },
        { "stage_weight_not_loaded", false, false, true, false, 0, 3, { 1 }, 0, {}, { false, false } },
    };
    for (const auto & c : cases) {
        hyf_engram_meta m = meta;
        if (c.no_engram) {
            m = hyf_engram_meta{};
        }
        FlashModel fm(m, spec.n_layer, c.start, c.end, c.skip);
        dade_tensor * table = nullptr;
        if (c.table) {
            table                       = dade_new_tensor_2d(fm.wctx, DADE_TYPE_F32, D, meta.table_rows());
            fm.model.per_layer_tok_embd = table;
        }
        GraphFixture      gf(fm.model, int(T), c.rows);
        llm_graph_context g(gf.params);
        std::vector<dade_tensor *> rows, weights;
        hyf_build_engram_inputs(g, fm.model, c.with_cache ? cache.base() : nullptr, c.start, c.end, rows, weights);

        ASSERT_EQ(int(gf.res.inputs.size()), c.n_inputs) << c.name;
        ASSERT_EQ(rows.size(), c.rows_by_module.size()) << c.name;
        for (size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k] != nullptr, bool(c.rows_by_module[k])) << c.name << " module " << k;
            EXPECT_EQ(weights[k] != nullptr, bool(c.rows_by_module[k])) << c.name << " module " << k;
            if (rows[k]) {
                EXPECT_EQ(rows[k]->ne[0], D);
                EXPECT_EQ(rows[k]->ne[1], H);
                EXPECT_EQ(rows[k]->ne[2], T);
                EXPECT_EQ(weights[k]->ne[0], H * T);
                EXPECT_EQ(weights[k]->type, DADE_TYPE_F32);
            }
        }
        std::vector<std::string> names;
        std::vector<dade_tensor *> tensors;
        if (c.n_inputs == 1) {
            llm_graph_input_i * in = gf.res.inputs[0].get();
            if (auto * full = dynamic_cast<llm_graph_input_hy_v4_flash *>(in)) {
                EXPECT_TRUE(c.table || c.no_engram) << c.name;
                EXPECT_EQ(full->cache, c.with_cache ? cache.base() : nullptr) << c.name;
                for (size_t k = 0; k < full->ids.size(); ++k) {
                    tensors.push_back(full->ids[k]);
                    tensors.push_back(full->weights[k]);
                    EXPECT_EQ(full->ids[k]->type, DADE_TYPE_I32);
                    EXPECT_EQ(full->ids[k]->ne[0], H * T);
                }
            } else {
                auto * stage = dynamic_cast<llm_graph_input_hy_v4_flash_stage *>(in);
                ASSERT_NE(stage, nullptr) << c.name;
                EXPECT_FALSE(c.table) << c.name;
                for (size_t k = 0; k < stage->rows.size(); ++k) {
                    tensors.push_back(stage->rows[k]);
                    tensors.push_back(stage->weights[k]);
                    EXPECT_EQ(stage->modules[k], fm.model.engram_index(int(fm.consumers[k])));
                }
            }
        }
        for (dade_tensor * t : tensors) {
            names.push_back(t->name);
            EXPECT_NE(t->flags & DADE_TENSOR_FLAG_INPUT, 0) << c.name << " " << t->name;
        }
        EXPECT_EQ(names, c.tensors) << c.name;
        // the in-model table's rows are gathered in the graph, named per layer
        const bool gathered = std::find(gf.names.begin(), gf.names.end(), "engram_rows-4") != gf.names.end();
        EXPECT_EQ(gathered, c.table && !c.tensors.empty()) << c.name;
    }
}

TEST(HyfEngramInputs, TheFullTableInputOfAGraphWithoutLayersUploadsNothing) {
    meta_spec             spec;
    const hyf_engram_meta meta = hyf_test::make_meta(spec);
    FlashModel            fm(meta, spec.n_layer, 8, 8);
    fm.model.per_layer_tok_embd = dade_new_tensor_2d(fm.wctx, DADE_TYPE_F32, meta.row_width, meta.table_rows());
    GraphFixture      gf(fm.model, 4, false);
    llm_graph_context g(gf.params);
    std::vector<dade_tensor *> rows, weights;
    hyf_build_engram_inputs(g, fm.model, nullptr, 8, 8, rows, weights);
    ASSERT_EQ(gf.res.inputs.size(), 1u);
    auto * full = dynamic_cast<llm_graph_input_hy_v4_flash *>(gf.res.inputs[0].get());
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(full->ids.empty());
    EXPECT_EQ(full->cache, nullptr);
    full->set_input(&gf.params.ubatch);  // nothing to hash, nothing to read
    EXPECT_TRUE(full->can_reuse(gf.params));
}

} // namespace
