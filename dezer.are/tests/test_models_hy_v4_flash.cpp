// The Hunyuan V4 flash class as the loader sees it: which tensors a whole
// model and each kind of stage create (checked against the names in the
// kit's file: a stage holds exactly the blocks of its range and the global
// tensors of its role), the stage log line, the widths a stage hands on and
// takes, the in-model Engram table (only for a whole model with Engram
// heads, read lazily, with the rows of the largest head end), the keys read
// through the file reaching their checks, and the view the Engram service
// reads of a stage.
#include "models/hy-v4-flash-engram.h"
#include "models/hy-v4-flash.h"
#include "gguf.h"
#include "rodiv-memory.h"
#include "rodiv-model-memory.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_models_hy_v4_flash {

using gguf_test_files::GgufBuilder;
using gguf_test_files::TinyModel;

namespace {

using model_ptr = rodiv_test::ModelPtr;

struct Load {
    int  start   = 0;
    int  end     = 0;
    bool first   = true;
    bool last    = true;
    bool nextn   = false;  // the drafter's layers merged into the load
    int  lazy    = 0;      // the loader's lazy-read mode
};

std::set<std::string> file_tensors(const std::string & path) {
    gguf_init_params p{};
    p.no_alloc         = true;
    gguf_context * ctx = gguf_init_from_file(path.c_str(), p);
    std::set<std::string> out;
    if (ctx == nullptr) {
        ADD_FAILURE() << path;
        return out;
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        out.insert(gguf_get_tensor_name(ctx, i));
    }
    gguf_free(ctx);
    return out;
}

std::set<std::string> model_tensors(const rodiv_model & m) {
    std::set<std::string> out;
    for (const auto & [name, t] : m.tensor_map) {
        out.insert(name);
    }
    return out;
}

// The file's tensors a load should hold: the blocks in blocks, and the
// global tensors of the load's role.
std::set<std::string> expected(const std::set<std::string> & file, const std::set<int> & blocks, bool embd,
                               bool head, bool table) {
    const std::set<std::string> head_names = { "output_norm.weight", "output.weight", "output_hc_fn.weight",
                                               "output_hc_base.weight", "output_hc_scale.weight" };
    std::set<std::string>       out;
    for (const std::string & n : file) {
        if (n.rfind("blk.", 0) == 0) {
            if (blocks.count(std::stoi(n.substr(4))) != 0) {
                out.insert(n);
            }
        } else if (n == "token_embd.weight") {
            if (embd) {
                out.insert(n);
            }
        } else if (n == "per_layer_token_embd.weight") {
            if (table) {
                out.insert(n);
            }
        } else if (head_names.count(n) != 0) {
            if (head) {
                out.insert(n);
            }
        } else {
            ADD_FAILURE() << "a global tensor of no known role: " << n;
        }
    }
    return out;
}

struct HyFlash : rodiv_test::TinyModelRun {
    static model_ptr load_as(const std::string & path, const Load & l, std::string * info = nullptr) {
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.layer_start    = l.start;
        p.layer_end      = l.end;
        p.is_first_stage = l.first;
        p.is_last_stage  = l.last;
        p.load_nextn     = l.nextn;
        p.lazy_read_mode = l.lazy;
        rodiv_test::RodivLogCapture log;
        model_ptr m(rodiv_model_load_from_file(path.c_str(), p));
        if (info) {
            *info = log.text(DADE_LOG_LEVEL_INFO);
        }
        return m;
    }
};

// The stage line of a load's info log ("" without one).
std::string stage_line(const std::string & info) {
    const size_t at = info.find("[Zorv hy-v4-flash-stage]");
    if (at == std::string::npos) {
        return "";
    }
    const size_t b = info.rfind('\n', at);
    const size_t e = info.find('\n', at);
    return info.substr(b == std::string::npos ? 0 : b + 1, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

// Every kind of load: the tensors created, the log line, the widths.
TEST_F(HyFlash, StageLayout) {
    const std::string                path = write(gguf_test_files::tiny_arch_row("hy_v4_flash"));
    const std::set<std::string>      file = file_tensors(path);
    ASSERT_TRUE(file.count("per_layer_token_embd.weight"));
    ASSERT_TRUE(file.count("blk.4.nextn.eh_proj.weight"));

    struct Case {
        const char *  name;
        Load          load;
        std::set<int> blocks;
        bool          embd, head, table;
        const char *  line;  // "" for none
        int32_t       inp, out;
    };
    const std::string pre = "load_arch_tensors: [Zorv hy-v4-flash-stage] ";
    const std::vector<Case> cases = {
        { "whole model with its drafter", { 0, 0, true, true, true }, { 0, 1, 2, 3, 4 }, true, true, true, "", 64, 64 },
        { "whole model", { 0, 0, true, true, false }, { 0, 1, 2, 3 }, true, true, true, "", 64, 64 },
        { "first stage", { 0, 2, true, false }, { 0, 1 }, true, false, false,
          "layers [0, 2) first=1 last=0 hop=128 floats/token", 64, 128 },
        { "middle stage", { 1, 3, false, false }, { 1, 2 }, false, false, false,
          "layers [1, 3) first=0 last=0 hop=128 floats/token", 128, 128 },
        { "last stage", { 2, 0, false, true }, { 2, 3 }, false, true, false,
          "layers [2, 4) first=0 last=1 hop=128 floats/token", 128, 128 },
        // the drafter on the last run embeds the drafted token itself and
        // hands on nothing: its output width stays unset
        { "last stage with the drafter", { 3, 0, false, true, true }, { 3, 4 }, true, true, false,
          "layers [3, 4) first=0 last=1 hop=0 floats/token", 128, 64 },
        // a range that ends at the last layer without the head is a stage too
        { "first stage of every layer without the head", { 0, 0, true, false }, { 0, 1, 2, 3 }, true, false, false,
          "layers [0, 4) first=1 last=0 hop=128 floats/token", 64, 128 },
    };
    for (const Case & c : cases) {
        std::string info;
        model_ptr   m = load_as(path, c.load, &info);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(model_tensors(*m), expected(file, c.blocks, c.embd, c.head, c.table)) << c.name;
        const std::string want = *c.line ? pre + c.line + "\n" : "";
        EXPECT_EQ(stage_line(info), want) << c.name;
        EXPECT_EQ(rodiv_model_n_embd_inp(m.get()), c.inp) << c.name;
        EXPECT_EQ(rodiv_model_n_embd_out(m.get()), c.out) << c.name;
        EXPECT_EQ(m->type_name(), "?B") << c.name;
    }
}

// The Engram table of a whole model: {D, R} with R the largest head end,
// read lazily when the loader reads lazily; none on a stage, none without
// the tensor in the file (the parts then serve), none without Engram heads.
TEST_F(HyFlash, InModelTableOnlyForAWholeModelWithEngramHeads) {
    TinyModel                          row = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const gguf_test_files::TinyEngram  e   = gguf_test_files::tiny_hyf_engram(row);
    const std::string                  with = write(row, "with.gguf");
    {
        model_ptr m = load_as(with, { 0, 0, true, true, false, 2 });
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->per_layer_tok_embd, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd->ne[0], 16);
        EXPECT_EQ(m->per_layer_tok_embd->ne[1], e.rows);
        EXPECT_EQ(m->per_layer_tok_embd->type, DADE_TYPE_F32);
        EXPECT_EQ(m->prefetch_tensors.count(m->per_layer_tok_embd), 1u);
        EXPECT_EQ(m->prefetch_tensors.size(), 1u) << "only the table is read on demand";
    }
    {
        model_ptr m = load_as(with, { 1, 3, false, false });
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd, nullptr);
    }
    TinyModel parts_only   = row;
    parts_only.engram_table = false;
    {
        model_ptr m = load_as(write(parts_only, "parts.gguf"), {});
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd, nullptr);
    }
    TinyModel no_engram = row;
    no_engram.engram_layers.clear();
    {
        model_ptr m = load_as(write(no_engram, "none.gguf"), {});
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd, nullptr);
        const auto & f = static_cast<const rodiv_model_hy_v4_flash &>(*m);
        EXPECT_EQ(f.engram.n_head, 0u);
        EXPECT_EQ(f.engram_index(1), -1);
    }
}

// What the file's Engram keys became: the modules of the layers, the
// checked tables, and the hash of one window against the table's own
// arithmetic (the hash itself is checked against numpy elsewhere).
TEST_F(HyFlash, EngramMetadataFromTheFile) {
    const TinyModel                   row = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const gguf_test_files::TinyEngram e   = gguf_test_files::tiny_hyf_engram(row);
    model_ptr m = load_as(write(row), {});
    ASSERT_NE(m, nullptr);
    const auto & f = static_cast<const rodiv_model_hy_v4_flash &>(*m);
    EXPECT_EQ(f.engram.n_head, 4u);
    EXPECT_EQ(f.engram.n_module, 2u);
    EXPECT_EQ(f.engram.row_width, 16u);
    const std::vector<int> modules = { -1, -1, 0, 1, -1, -1 };  // layers -1 .. 4
    for (int il = -1; il < int(modules.size()) - 1; ++il) {
        EXPECT_EQ(f.engram_index(il), modules[size_t(il + 1)]) << il;
    }
    for (size_t g = 0; g < e.offsets.size(); ++g) {
        EXPECT_EQ(uint64_t(f.engram.head_offset[g]), e.offsets[g]) << g;
        EXPECT_EQ(uint64_t(f.engram.head_size[g]), e.sizes[g]) << g;
    }
    EXPECT_EQ(f.engram.multipliers, e.multipliers);
    EXPECT_EQ(f.engram.token_map, e.token_map);
    EXPECT_TRUE(f.hparams.is_ple(1) && f.hparams.is_ple(2) && !f.hparams.is_ple(0) && !f.hparams.is_ple(3));

    // tokens 5, 4, 3 (current first) in module 1: heads 4..7 of the table
    const int32_t ids[3] = { 5, 4, 3 };
    int32_t       rows[4];
    float         w[4];
    f.engram_hash_window(1, ids, rows, w);
    const auto mapped = [&](int32_t t) { return uint64_t(int64_t(e.token_map[size_t(t)])); };
    uint64_t   h      = e.multipliers[3] * mapped(5);
    for (int k = 1; k < 3; ++k) {
        h = (e.multipliers[size_t(3 + k)] * mapped(ids[k])) ^ h;
        for (int j = 0; j < 2; ++j) {
            const size_t q = size_t((k - 1) * 2 + j), g = 4 + q;
            EXPECT_EQ(rows[q], int32_t(h % e.sizes[g] + e.offsets[g])) << q;
            EXPECT_EQ(w[q], 1.0f) << q;
        }
    }
}

// The keys reach their checks through the loader: a refusal of each kind
// with its text, and indexer types that mark no layer switch the indexer
// off, so the model gets the plain window pair.
TEST_F(HyFlash, FileKeysReachTheirChecks) {
    struct Case {
        const char *                       name;
        std::function<void(GgufBuilder &)> kv;
        const char *                       error;  // "" loads
        bool                               no_indexer_tensors = false;
    };
    const std::vector<Case> cases = {
        { "pool size 1", [](GgufBuilder & b) { b.set_u32("hy_v4_flash.attention.indexer.kpool", 1); },
          "hy_v4_flash: indexer top_k 8 must be a multiple of the pool size 1" },
        { "tail without history",
          [](GgufBuilder & b) { b.set_u32("hy_v4_flash.attention.indexer.top_k", 4); },
          "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group" },
        { "window layer owns the indexer",
          [](GgufBuilder & b) {
              const uint32_t t[4] = { 1, 0, 0, 0 };
              b.set_arr("hy_v4_flash.attention.indexer.types", GGUF_TYPE_UINT32, t, 4);
          },
          "hy_v4_flash: layer 0 is a sliding-window layer and cannot own an indexer" },
        { "Engram layer repeated",
          [](GgufBuilder & b) {
              const uint32_t l[2] = { 1, 1 };
              b.set_arr("hy_v4_flash.ple.layers", GGUF_TYPE_UINT32, l, 2);
          },
          "hy_v4_flash engram layer 1 is out of range or out of order" },
        { "two geometries",
          [](GgufBuilder & b) { b.set_u32("hy_v4_flash.attention.value_length_mla_swa", 8); },
          "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare "
          "key/value 48/8 against 48/16" },
        // top_k and the indexer's keys set (a pool size that would fail), but
        // no layer marked: the file has no indexer tensors
        { "no owner",
          [](GgufBuilder & b) {
              const uint32_t t[4] = { 0, 0, 0, 0 };
              b.set_u32("hy_v4_flash.attention.indexer.top_k", 8);
              b.set_u32("hy_v4_flash.attention.indexer.head_count", 8);
              b.set_u32("hy_v4_flash.attention.indexer.key_length", 32);
              b.set_u32("hy_v4_flash.attention.indexer.kpool", 1);
              b.set_arr("hy_v4_flash.attention.indexer.types", GGUF_TYPE_UINT32, t, 4);
          },
          "", true },
    };
    for (const Case & c : cases) {
        TinyModel m = gguf_test_files::tiny_arch_row("hy_v4_flash");
        m.extra_kv  = c.kv;
        if (c.no_indexer_tensors) {
            m.indexer_top_k = 0;
        }
        std::string errors;
        model_ptr   model = load_logged(m, "bad.gguf", &errors);
        if (*c.error) {
            EXPECT_EQ(model, nullptr) << c.name;
            EXPECT_NE(errors.find(c.error), std::string::npos) << c.name << ": " << errors;
            continue;
        }
        ASSERT_NE(model, nullptr) << c.name << ": " << errors;
        EXPECT_EQ(model->hparams.indexer_top_k, 0u) << c.name;
        rodiv_memory_params mp = {};
        rodiv_cparams       cp = {};
        cp.n_ctx               = 64;
        EXPECT_EQ(model->plan_memory(mp, cp).kind, RODIV_MEMORY_KIND_KV_ISWA) << c.name;
        // and no layer holds indexer tensors
        for (const auto & [name, t] : model->tensor_map) {
            EXPECT_EQ(name.find("indexer"), std::string::npos) << name;
        }
    }
    model_ptr model = load(write(gguf_test_files::tiny_arch_row("hy_v4_flash")));
    ASSERT_NE(model, nullptr);
    rodiv_memory_params mp = {};
    rodiv_cparams       cp = {};
    cp.n_ctx               = 64;
    EXPECT_EQ(model->plan_memory(mp, cp).kind, RODIV_MEMORY_KIND_IDX_ISWA);
}

// The Engram service reads each stage through the class's view: a stage
// with Engram layers in its range consumes, one without does not, and a
// whole model with its table consumes none from parts.
TEST_F(HyFlash, EngramServiceSeesTheStage) {
    TinyModel row     = gguf_test_files::tiny_arch_row("hy_v4_flash");
    const std::string path = write(row);
    struct Case {
        const char * name;
        Load         load;
        int          consumer;
    };
    const std::vector<Case> cases = {
        { "middle stage over both Engram layers", { 1, 3, false, false }, 1 },
        { "first stage over layer 1", { 0, 2, true, false }, 1 },
        { "last stage over layer 3", { 3, 0, false, true }, 0 },
        { "whole model with its table", {}, 0 },
    };
    for (const Case & c : cases) {
        model_ptr m = load_as(path, c.load);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(rodiv_hy_v4_flash_engram_consumer(m.get()), c.consumer) << c.name;
        EXPECT_EQ(rodiv_hy_v4_flash_engram_ngram(m.get()), 3) << c.name;
    }
}

}  // namespace test_models_hy_v4_flash
