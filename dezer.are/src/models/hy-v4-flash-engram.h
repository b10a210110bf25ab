// The Engram tables of "hy_v4_flash" stages: the per-model state, the part
// files a stage mounts (one GGUF file per head, in files or in locked RAM),
// the n-gram ids of a run, the row gather and the read-ahead.
//
// Everything is guarded by one process-wide mutex, g_hyf_mtx, taken before
// the worker pool's and the poster's own mutexes. The state of a model is
// keyed by its pointer; what the table service needs of the model (its
// Engram metadata and the consumer layers its stage loaded) comes through a
// view that the model class provides.
#pragma once

#include "hy-v4-flash-hash.h"

#include "dade.h"

#include <stdint.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct rodiv_model;

// What the table service reads of a model; the class fills it.
struct hyf_engram_view {
    const void *            key  = nullptr;  // the model
    const hyf_engram_meta * meta = nullptr;
    // Engram layers whose "blk.%d.engram_kv" the stage loaded, ascending.
    std::vector<uint32_t> consumers;
    bool has_layers = false;  // the model has layer records
    bool own_table  = false;  // the model carries "per_layer_token_embd"
};

// The Engram layers inside the stage's layer range [start, end), below the
// model's layer count and its number of layer records.
std::vector<uint32_t> hyf_stage_consumers(const hyf_engram_meta & meta, int start, int end, uint32_t n_layer,
                                          size_t n_layer_records);

// Fills the view of a "hy_v4_flash" model; false for any other model.
using hyf_engram_view_fn = bool (*)(const rodiv_model * model, hyf_engram_view & view);
void hyf_engram_set_view_fn(hyf_engram_view_fn fn);

struct hyf_engram_part {
    bool                     mounted     = false;
    uint64_t                 data_offset = 0;
    int64_t                  row_count   = 0;
    int64_t                  row_start   = 0;
    int64_t                  row_bytes   = 0;
    dade_type                elem_type   = DADE_TYPE_F8_E4M3;
    uint8_t *                ram         = nullptr;
    std::shared_ptr<uint8_t> ram_owner;  // the last release unlocks and frees
    void *                   map_addr    = nullptr;
    uint64_t                 map_len     = 0;
    bool                     direct      = false;
    int32_t                  fd          = -1;
};

struct hyf_engram_state {
    std::vector<hyf_engram_part>                             parts;
    int32_t                                                  tier       = 0;
    bool                                                     ram_locked = true;
    std::unordered_map<uint64_t, std::array<int32_t, 4>>     ids;
    std::string                                              run_error;
    double                                                   gather_ms   = 0.0;
    double                                                   read_ms     = 0.0;
    uint64_t                                                 gather_rows = 0;
    uint64_t                                                 ram_bytes   = 0;
    // Set by clear before it waits for the poster: no new read-ahead is
    // posted for ranges that are about to be unmapped.
    bool clearing = false;
};

extern std::mutex                                               g_hyf_mtx;
extern std::unordered_map<const void *, hyf_engram_state>       g_hyf_engram;

// The key of a token in the ids map: sequence id high, position low.
inline uint64_t hyf_ids_key(int32_t seq, int32_t pos) { return (uint64_t(uint32_t(seq)) << 32) | uint32_t(pos); }

// Bytes of a part at a file offset; the direct form reads whole pages into
// the thread's bounce buffer.
bool hyf_pread(const hyf_engram_part & part, uint64_t offset, void * dst, uint64_t n);

struct hyf_job {
    int32_t head = 0;
    int32_t row  = 0;  // within the head's part
    int64_t dst  = 0;  // output row
};

struct hyf_range {
    uint64_t addr = 0;
    uint64_t len  = 0;
};

// What one gather did, for its trace line and for tests.
struct hyf_gather_stats {
    size_t rows = 0, ranges = 0, advised = 0, chunks = 0;
    bool   probed = false, touch_on_pool = false, copy_on_pool = false;
    double prefetch_ms = 0.0, touch_ms = 0.0, copy_ms = 0.0, total_ms = 0.0;
};

struct hyf_chunking {
    size_t chunks  = 1;
    bool   on_pool = false;
};
// Chunks of a copy of rows: one per 4096 rows up to 8 from memory, one per
// 8 rows up to 16 when a part is read by positioned reads.
hyf_chunking hyf_copy_chunking(size_t rows, bool positioned_reads);

// Job order: head, then row, as signed values.
void hyf_sort_jobs(std::vector<hyf_job> & jobs);
// Page ranges of the mapped rows of jobs in job order.
std::vector<hyf_range> hyf_ranges(const hyf_engram_state & st, const std::vector<hyf_job> & jobs);
// Decodes the rows of jobs into out (row dst at dst x W). The caller holds
// g_hyf_mtx. False with the first chunk's error in err.
bool hyf_gather(hyf_engram_state & st, std::vector<hyf_job> & jobs, float * out, int64_t W, std::string & err,
                hyf_gather_stats * stats = nullptr);
// Read-ahead of the rows of n tokens' n-gram ids; the number of ranges
// posted to the poster. The caller holds g_hyf_mtx.
int hyf_prefetch_locked(const hyf_engram_view & view, hyf_engram_state & st, int n, const int32_t * ids);

// Ranges handed to the poster since the process started.
uint64_t hyf_prefetch_posted_ranges();

extern "C" {
int          rodiv_hy_v4_flash_engram_mount(const rodiv_model * model, const char * const * paths, int n_paths, int tier);
const char * rodiv_hy_v4_flash_engram_error(void);
void         rodiv_hy_v4_flash_engram_clear(const rodiv_model * model);
const char * rodiv_hy_v4_flash_engram_refusal(const rodiv_model * model);
int          rodiv_hy_v4_flash_engram_consumer(const rodiv_model * model);
int          rodiv_hy_v4_flash_engram_ngram(const rodiv_model * model);
int          rodiv_hy_v4_flash_engram_set_ids(const rodiv_model * model, int n, const int32_t * seq_ids,
                                              const int32_t * positions, const int32_t * ngram_ids);
int          rodiv_hy_v4_flash_engram_prefetch(const rodiv_model * model, int n, const int32_t * ngram_ids);
const char * rodiv_hy_v4_flash_engram_run_error(const rodiv_model * model);
double       rodiv_hy_v4_flash_engram_gather_ms(const rodiv_model * model);
double       rodiv_hy_v4_flash_engram_read_ms(const rodiv_model * model);
uint64_t     rodiv_hy_v4_flash_engram_gather_rows(const rodiv_model * model);
uint64_t     rodiv_hy_v4_flash_engram_ram_bytes(const rodiv_model * model, int * locked);
}
