// Weights re-laid on load out of a mapped file: their copies are made on the
// loader's threads, and then their pages of the mapping leave the resident
// memory while the tensors that stay bound to the mapping keep theirs, and
// only theirs are asked to be held in huge pages.
//
// References: the file's own tensor index (gguf offsets) says which bytes
// belong to which weight, and the buffer a weight landed in says whether it
// was re-laid; the logits of the same file loaded through plain reads (no
// mapping, nothing released) are the reference for the mapped load, bit for
// bit; /proc/self/status gives the resident memory before and after a load
// of a generated q4_0 model of more than 64 MiB.
#include "proc_status.h"
#include "rodiv-context.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-backend.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef MADV_COLLAPSE
#    define MADV_COLLAPSE 25
#endif

namespace test_rodiv_repack_load {

using gguf_test_files::TinyModel;

namespace {

struct RepackLoad : rodiv_test::TinyModelRun {};

rodiv_model * load_mode(const std::string & path, rodiv_load_mode mode) {
    rodiv_model_params p = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    p.devices                             = cpu_only;
    p.load_mode                           = mode;
    return rodiv_model_load_from_file(path.c_str(), p);
}

bool repacked(const dade_tensor * t) {
    return t->buffer != nullptr &&
           std::string(dade_backend_buft_name(dade_backend_buffer_get_type(t->buffer))) == "CPU_REPACK";
}

// File byte range of every tensor, from the file's own index.
std::map<std::string, std::pair<size_t, size_t>> file_ranges(const std::string & path) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    gguf_init_params gp = { true, nullptr };
    gguf_context *   g  = gguf_init_from_file(path.c_str(), gp);
    EXPECT_NE(g, nullptr);
    if (g == nullptr) {
        return out;
    }
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const size_t first = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i);
        out[gguf_get_tensor_name(g, i)] = { first, first + gguf_get_tensor_size(g, i) };
    }
    gguf_free(g);
    return out;
}

std::vector<float> last_logits(rodiv_model * model) {
    rodiv_context_params cp = rodiv_context_default_params();
    cp.n_ctx                = 64;
    cp.n_batch = cp.n_ubatch = 64;
    cp.n_threads = cp.n_threads_batch = 2;
    rodiv_test::CtxPtr ctx(rodiv_init_from_model(model, cp));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return {};
    }
    std::vector<rodiv_token> toks = { 1, 7, 3, 12, 5 };
    EXPECT_EQ(rodiv_decode(ctx.get(), rodiv_batch_get_one(toks.data(), int32_t(toks.size()))), 0);
    const float * row = rodiv_get_logits_ith(ctx.get(), -1);
    EXPECT_NE(row, nullptr);
    const int n = rodiv_vocab_n_tokens(rodiv_model_get_vocab(model));
    return row ? std::vector<float>(row, row + n) : std::vector<float>{};
}

// A mapped load of `path` under the recording layer: the mapping's base,
// its madvise calls, and the file ranges of the re-laid weights and of the
// weights left bound to the mapping. `use` runs on the model while the
// layer is still in place (null: nothing); ok is false where the load or
// the file's index failed.
struct RecordedLoad {
    bool                                       ok   = false;
    uintptr_t                                  base = 0;
    std::vector<rodiv_test::RecordingOs::Call> madvise;
    std::vector<std::pair<size_t, size_t>>     relaid, mapped;
};

RecordedLoad recorded_load(const std::string & path, const std::function<void(rodiv_model *)> & use = nullptr) {
    const auto   ranges = file_ranges(path);
    RecordedLoad out;
    rodiv_test::RecordingOs os;
    os.madvise_result = 0;
    rodiv_test::ModelPtr model(load_mode(path, RODIV_LOAD_MODE_MMAP));
    EXPECT_NE(model, nullptr);
    if (model == nullptr) {
        return out;
    }
    out.base    = os.base;
    out.madvise = os.named("madvise");
    for (const auto & [name, t] : model->tensor_map) {
        EXPECT_TRUE(ranges.count(name)) << name;
        if (ranges.count(name) == 0) {
            return out;
        }
        (repacked(t) ? out.relaid : out.mapped).push_back(ranges.at(name));
    }
    if (use) {
        use(model.get());
    }
    out.ok = true;
    return out;
}

} // namespace

// The released ranges are the whole pages inside each re-laid weight, one
// call per weight, never a byte of a weight that the mapping still serves;
// and the model decodes exactly as the same file loaded by reads.
TEST_F(RepackLoad, ReleasesOnlyTheReLaidWeightsPagesAndDecodesAsRead) {
    TinyModel m;
    m.type    = DADE_TYPE_Q4_0;
    m.n_embd  = 256;
    m.n_ff    = 512;
    m.n_vocab = 64;
    m.n_layer = 2;
    const std::string  path = write(m);
    std::vector<float> logits_mapped;
    // the recording OS does not drop pages, so this run reads its weights as
    // a real one does after the pages came back from the file
    const RecordedLoad rec = recorded_load(path, [&](rodiv_model * model) { logits_mapped = last_logits(model); });
    ASSERT_TRUE(rec.ok);
    const auto &       relaid = rec.relaid;
    const auto &       mapped = rec.mapped;
    const uintptr_t    base   = rec.base;
    std::vector<rodiv_test::RecordingOs::Call> released;
    for (const auto & c : rec.madvise) {
        if (c.advice == MADV_DONTNEED) {
            released.push_back(c);
        }
    }
    if (relaid.empty()) {
        GTEST_SKIP() << "no weight is re-laid on this processor";
    }
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t       want = 0;
    for (const auto & r : relaid) {
        const size_t first = (r.first + page - 1) / page * page, last = r.second / page * page;
        if (first >= last) {
            continue;
        }
        ++want;
        bool found = false;
        for (const auto & c : released) {
            found = found || (c.offset - base == first && c.length == last - first);
        }
        EXPECT_TRUE(found) << "no release of the pages [" << first << ", " << last << ")";
    }
    EXPECT_EQ(released.size(), want);
    for (const auto & c : released) {
        const size_t first = c.offset - base, last = first + c.length;
        for (const auto & r : mapped) {
            EXPECT_TRUE(last <= r.first || first >= r.second)
                << "released [" << first << ", " << last << ") overlaps a mapped weight [" << r.first << ", "
                << r.second << ")";
        }
    }

    rodiv_test::ModelPtr read(load_mode(path, RODIV_LOAD_MODE_NONE));
    ASSERT_NE(read, nullptr);
    const std::vector<float> logits_read = last_logits(read.get());
    ASSERT_EQ(logits_mapped.size(), logits_read.size());
    ASSERT_FALSE(logits_read.empty());
    EXPECT_EQ(0, memcmp(logits_mapped.data(), logits_read.data(), logits_read.size() * sizeof(float)));
}

// The huge pages asked for after the load lie inside the weights that stay
// bound to the mapping (and the padding between them), never over a re-laid
// weight whose pages were given back, and cover every whole huge page of
// the bound weights.
TEST_F(RepackLoad, AsksForHugePagesOnlyOverTheWeightsTheMappingServes) {
    TinyModel m;
    m.type    = DADE_TYPE_Q4_0;
    m.n_embd  = 1024;
    m.n_ff    = 1024;
    m.n_vocab = 8192;  // a 4.7 MB token embedding, read in place
    m.n_layer = 2;
    RecordedLoad rec = recorded_load(write(m));
    ASSERT_TRUE(rec.ok);
    const auto &    relaid = rec.relaid;
    auto &          mapped = rec.mapped;
    const uintptr_t base   = rec.base;
    std::vector<rodiv_test::RecordingOs::Call> asked;
    for (const auto & c : rec.madvise) {
        if (c.advice == MADV_HUGEPAGE || c.advice == MADV_COLLAPSE) {
            asked.push_back(c);
        }
    }
    const size_t H = size_t(2) << 20;
    std::sort(mapped.begin(), mapped.end());
    ASSERT_FALSE(asked.empty());
    for (const auto & c : asked) {
        const size_t first = c.offset - base, last = first + c.length;
        EXPECT_EQ((base + first) % H, 0u);
        EXPECT_EQ(c.length % H, 0u);
        for (const auto & r : relaid) {
            EXPECT_TRUE(last <= r.first || first >= r.second)
                << "huge pages [" << first << ", " << last << ") over a re-laid weight [" << r.first << ", "
                << r.second << ")";
        }
        // every byte inside a bound weight or a gap of less than a page
        // between two
        size_t at = first;
        for (const auto & r : mapped) {
            if (r.second <= at || r.first >= last) {
                continue;
            }
            EXPECT_LT(r.first, at + size_t(sysconf(_SC_PAGESIZE))) << "a gap at " << at;
            at = std::max(at, r.second);
        }
        EXPECT_GE(at, last) << "huge pages [" << first << ", " << last << ") past the bound weights";
    }
    for (const auto & r : mapped) {
        const uintptr_t b = (base + r.first + H - 1) / H * H, e = (base + r.second) / H * H;
        for (uintptr_t x = b; x < e; x += H) {
            bool found = false;
            for (const auto & c : asked) {
                found = found || (c.advice == MADV_COLLAPSE && c.offset <= x && x + H <= c.offset + c.length);
            }
            EXPECT_TRUE(found) << "no huge page asked at " << x - base;
        }
    }
}

// With the real system calls: the memory a mapped q4_0 model of more than
// 64 MiB adds to the process is at most its file size plus a tenth (the
// re-laid copies replace their pages of the mapping instead of joining
// them).
TEST_F(RepackLoad, ResidentMemoryAfterLoadIsAtMostTheFileSizePlusATenth) {
    TinyModel m;
    m.type      = DADE_TYPE_Q4_0;
    m.n_embd    = 1024;
    m.n_head    = 16;
    m.n_head_kv = 4;
    m.n_ff      = 2816;
    m.n_vocab   = 8192;
    m.n_layer   = 10;
    const std::string path = write(m);
    struct stat       st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const double file = double(st.st_size);
    ASSERT_GE(file, 64.0 * 1024 * 1024);

    malloc_trim(0);  // what writing the file left to the allocator
    const long long before = proc_status_bytes("VmRSS");
    ASSERT_GT(before, 0);
    rodiv_test::ModelPtr model(load_mode(path, RODIV_LOAD_MODE_MMAP));
    ASSERT_NE(model, nullptr);
    const long long after = proc_status_bytes("VmRSS");
    size_t          n_relaid = 0;
    for (const auto & [name, t] : model->tensor_map) {
        n_relaid += repacked(t) ? 1 : 0;
    }
    if (n_relaid == 0) {
        GTEST_SKIP() << "no weight is re-laid on this processor";
    }
    const double added = double(after - before);
    EXPECT_LE(added, 1.1 * file) << "the load added " << added / 1e6 << " MB for a file of " << file / 1e6
                                 << " MB (" << n_relaid << " weights re-laid)";
}

} // namespace test_rodiv_repack_load
