// Helpers of the language-model core's tests: a capture of the layer's log
// sink (which also holds the tensor library's), a recording fake of the
// operating-system layer, owning handles of models and contexts, a fixture
// that writes tiny models and runs the numpy reference over them, and the
// comparison of result rows with a reference's.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rodiv.h"
#include "rodiv-impl.h"
#include "rodiv-os.h"
#include "rodiv_reference.h"
#include "test_gguf_util.h"
#include "test_util.h"
#include "tiny_model.h"

namespace rodiv_test {

using test_util::configure_death_tests;
using test_util::re_literal;

// The message of the runtime_error f throws, or the empty text.
inline std::string thrown_text(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// Collects the lines of both log sinks (the layer's and the tensor
// library's) while it lives, then puts the sinks in place before back.
struct RodivLogCapture : test_util::LogCapture {
    RodivLogCapture() { rodiv_log_set(&LogCapture::callback, static_cast<LogCapture *>(this)); }
    ~RodivLogCapture() { rodiv_log_set(prev_cb, prev_ud); }
};

// Replaces the OS layer while it lives. Maps and unmaps reach the system
// (the memory stays real) and are recorded with offsets from the mapping
// base; advice and locks are only recorded and answer with the configured
// results, so tests never depend on the memory-lock limit.
struct RecordingOs {
    struct Call {
        std::string name;
        size_t      offset;  // from the last mapping's base (absolute for madvise)
        size_t      length;
        int         advice;

        bool operator==(const Call & o) const {
            return name == o.name && offset == o.offset && length == o.length && advice == o.advice;
        }
    };

    std::vector<Call> calls;
    uintptr_t         base = 0;
    int  mlock_result   = 0;      // 0 or -1 (with errno ENOMEM)
    int  madvise_result = 0;      // 0 or -1 (with errno EINVAL)
    int  posix_madvise_result = 0;  // an error number or 0
    bool real_unmap     = true;

    rodiv_os_ops       ops;
    const rodiv_os_ops * prev;

    static RecordingOs *& self() {
        static RecordingOs * s = nullptr;
        return s;
    }
    // the loader's pool threads call madvise too
    std::mutex mu;
    void       record(Call c) {
        std::lock_guard<std::mutex> lock(mu);
        calls.push_back(std::move(c));
    }

    RecordingOs() {
        self() = this;
        ops.map = [](void * addr, size_t length, int prot, int flags, int fd, off_t offset) {
            void * p = rodiv_os_system().map(addr, length, prot, flags, fd, offset);
            if (p != MAP_FAILED) {
                self()->base = uintptr_t(p);
            }
            self()->record({ "mmap", 0, length, 0 });
            return p;
        };
        ops.unmap = [](void * addr, size_t length) {
            self()->record({ "munmap", uintptr_t(addr) - self()->base, length, 0 });
            return self()->real_unmap ? rodiv_os_system().unmap(addr, length) : 0;
        };
        ops.madvise = [](void * addr, size_t length, int advice) {
            self()->record({ "madvise", uintptr_t(addr), length, advice });
            if (self()->madvise_result != 0) {
                errno = EINVAL;
            }
            return self()->madvise_result;
        };
        ops.mlock = [](const void * addr, size_t length) {
            self()->record({ "mlock", uintptr_t(addr) - self()->base, length, 0 });
            if (self()->mlock_result != 0) {
                errno = ENOMEM;
            }
            return self()->mlock_result;
        };
        ops.munlock = [](const void * addr, size_t length) {
            self()->record({ "munlock", uintptr_t(addr) - self()->base, length, 0 });
            return 0;
        };
        ops.posix_madvise = [](void * addr, size_t length, int advice) {
            self()->record({ "posix_madvise", uintptr_t(addr) - self()->base, length, advice });
            return self()->posix_madvise_result;
        };
        prev = rodiv_os_set(&ops);
    }
    ~RecordingOs() {
        rodiv_os_set(prev);
        self() = nullptr;
    }
    RecordingOs(const RecordingOs &) = delete;
    RecordingOs & operator=(const RecordingOs &) = delete;

    std::vector<Call> named(const std::string & name) const {
        std::vector<Call> out;
        for (const auto & c : calls) {
            if (c.name == name) {
                out.push_back(c);
            }
        }
        return out;
    }
};

inline void PrintTo(const RecordingOs::Call & c, std::ostream * os) {
    *os << c.name << "(+" << c.offset << ", " << c.length << ", " << c.advice << ")";
}

struct ModelFree {
    void operator()(rodiv_model * m) const { rodiv_model_free(m); }
};
using ModelPtr = std::unique_ptr<rodiv_model, ModelFree>;

struct CtxFree {
    void operator()(rodiv_context * c) const { rodiv_free(c); }
};
using CtxPtr = std::unique_ptr<rodiv_context, CtxFree>;

using Rows = std::vector<std::vector<float>>;

// Every row of got as long as want's and within tol of the largest magnitude
// of want's row; a failure names the row and its worst element.
inline void expect_rows_near(const Rows & got, const Rows & want, double tol, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t r = 0; r < want.size(); ++r) {
        ASSERT_EQ(got[r].size(), want[r].size()) << what << " row " << r;
        double scale = 0, worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < want[r].size(); ++i) {
            scale = std::max(scale, std::fabs(double(want[r][i])));
            const double d = std::fabs(double(got[r][i]) - double(want[r][i]));
            if (d > worst) {
                worst = d;
                at    = i;
            }
        }
        EXPECT_LE(worst, tol * std::max(scale, 1e-6))
            << what << " row " << r << " element " << at << ": " << got[r][at] << " vs " << want[r][at];
    }
}

// A directory of its own for each test, with the kit's models written into it
// (weights at scale 0.3), loaded on the CPU alone, and the numpy pass over
// them.
struct TinyModelRun : ::testing::Test {
    std::string dir;
    void        SetUp() override {
        rodiv_backend_init();
        dir = gguf_test::make_temp_dir();
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    std::string write(gguf_test_files::TinyModel m, const std::string & name = "m.gguf") {
        m.weight_scale         = 0.3f;
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        return path;
    }

    static ModelPtr load(const std::string & path, int il_start = 0, int il_end = 0, bool first = true,
                         bool last = true, bool no_alloc = false) {
        rodiv_model_params p = rodiv_model_default_params();
        static dade_backend_dev_t cpu_only[1] = { nullptr };
        p.devices        = cpu_only;
        p.layer_start    = il_start;
        p.layer_end      = il_end;
        p.is_first_stage = first;
        p.is_last_stage  = last;
        p.no_alloc       = no_alloc;
        return ModelPtr(rodiv_model_load_from_file(path.c_str(), p));
    }

    Rows reference(const gguf_test_files::RodivReference & r) {
        std::string err;
        Rows        rows = r.run(dir, &err);
        EXPECT_FALSE(rows.empty()) << err;
        return rows;
    }
};

// The calls joined into one call.
inline std::vector<std::vector<int>> one_pass(const std::vector<std::vector<int>> & calls) {
    std::vector<int> all;
    for (const auto & c : calls) {
        all.insert(all.end(), c.begin(), c.end());
    }
    return { all };
}

// Decodes toks at positions pos0.. on sequence 0, every token an output,
// and returns their logits rows (none when the decode fails).
inline Rows decode_logits(rodiv_context * ctx, const std::vector<int> & toks, rodiv_pos pos0 = 0) {
    rodiv_batch b = rodiv_batch_init(int32_t(toks.size()), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        b.token[i]     = toks[i];
        b.pos[i]       = pos0 + rodiv_pos(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = 0;
        b.logits[i]    = 1;
    }
    b.n_tokens      = int32_t(toks.size());
    const int32_t r = rodiv_decode(ctx, b);
    rodiv_batch_free(b);
    Rows out;
    if (r != 0) {
        return out;
    }
    const size_t V = size_t(rodiv_vocab_n_tokens(rodiv_model_get_vocab(rodiv_get_model(ctx))));
    for (size_t i = 0; i < toks.size(); ++i) {
        const float * row = rodiv_get_logits_ith(ctx, int32_t(i));
        if (row) {
            out.emplace_back(row, row + V);
        }
    }
    return out;
}

} // namespace rodiv_test
