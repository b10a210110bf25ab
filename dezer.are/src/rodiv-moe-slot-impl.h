// The expert slot runtime's private record and the parts it is made of: the
// expert file table and read pool, device stages with their pinned arenas,
// the copy items of an install and the prefetch halves. One thread (the one
// running the slot operator) changes the slot maps; the read pool and the
// prefetch workers touch only what their own mutex guards.
#pragma once

#include "rodiv-moe-slot.h"
#include "rodiv-model-loader.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

constexpr int32_t  kSlotFree          = -1;
constexpr uint64_t kMoeArenaHalfBytes = 67108864;  // also the largest expert slice accepted
constexpr int      kMoeReaderThreads  = 3;

int64_t moe_now_ns();

// The positioned read every expert byte goes through; tests put a
// scripted one in its place.
using moe_pread_fn = std::function<ssize_t(int fd, void * dst, size_t n, off_t offset)>;

// Each model file opened once, read with positioned reads by any thread.
// x rounded up to a multiple of a (a > 0): offsets of staged and
// prefetched expert bytes.
inline uint64_t moe_align_up(uint64_t x, uint64_t a) { return (x + a - 1) / a * a; }

struct expert_files {
    struct handle {
        int fd = -1;
    };

    std::mutex                              mutex;  // guards handles only, never held while reading
    std::unordered_map<std::string, handle> handles;
    moe_pread_fn                            pread_fn;  // null: the system's pread

    expert_files() = default;
    ~expert_files();
    expert_files(const expert_files &)             = delete;
    expert_files & operator=(const expert_files &) = delete;

    handle & open(const std::string & path);  // the caller holds mutex
    void     read(const std::string & path, uint64_t offset, void * dst, uint64_t size);
    void     read_span(const handle & h, const std::string & path, uint64_t offset, void * dst, uint64_t size);
};

struct read_req {
    const std::string * path   = nullptr;
    uint64_t            offset = 0;
    void *              dst    = nullptr;
    uint64_t            size   = 0;
};

// Three worker threads and the caller share one list of reads at a time.
struct read_pool {
    expert_files *               files;
    std::mutex                   mutex;
    std::condition_variable      work_cv;
    std::condition_variable      done_cv;
    std::vector<std::thread>     workers;
    const std::vector<read_req> * current   = nullptr;
    uint64_t                     next      = 0;
    uint64_t                     remaining = 0;
    std::exception_ptr           error;
    bool                         stop = false;

    explicit read_pool(expert_files * files);
    ~read_pool();
    read_pool(const read_pool &)             = delete;
    read_pool & operator=(const read_pool &) = delete;

    void read_all(const std::vector<read_req> & list);
    void work();
};

struct rodiv_moe_slot_runtime::impl {
    struct binding {
        dade_tensor *                 tensor = nullptr;
        const rodiv_moe_expert_span * span   = nullptr;
    };

    struct layer_state {
        bool                  active = false;
        std::vector<binding>  bindings;
        std::vector<int32_t>  slot_expert;
        std::vector<int32_t>  expert_slot;
        std::vector<uint64_t> slot_stamp;
        uint64_t              clock = 0;
    };

    struct bank_occupant {
        int32_t layer  = -1;
        int32_t expert = -1;
    };

    struct map_userdata {
        rodiv_moe_slot_runtime * runtime = nullptr;
        int32_t                  layer   = -1;
    };

    struct device_stage {
        dade_backend_t        backend    = nullptr;
        dade_backend_buffer_t buffers[2] = { nullptr, nullptr };
        uint8_t *             bases[2]   = { nullptr, nullptr };
        uint64_t              align      = 1;
        uint64_t              half_bytes = kMoeArenaHalfBytes;
    };

    struct copy_item {
        const binding * bind        = nullptr;
        dade_tensor *   dst         = nullptr;
        int32_t         expert      = -1;
        int32_t         slot        = -1;
        uint64_t        nbytes      = 0;
        uint64_t        file_offset = 0;
        uint64_t        dst_offset  = 0;
    };

    struct pf_read {
        const binding * bind         = nullptr;
        uint64_t        arena_offset = 0;
        uint64_t        nbytes       = 0;
        uint64_t        file_offset  = 0;
    };

    struct pf_entry {
        int32_t  expert  = -1;
        int32_t  state   = 0;  // 0 empty or cancelled, 1 queued, 2 being read, 3 ready
        uint8_t  taken   = 0;
        int64_t  read_ns = 0;
        uint64_t nbytes  = 0;
        pf_read  reads[4];
        int32_t  n_reads = 0;
    };

    struct pf_half {
        int32_t               layer = -1;
        uint8_t               taken = 0;
        int32_t               busy  = 0;
        int32_t               count = 0;
        pf_entry              entries[64];
        uint8_t *             base   = nullptr;
        dade_backend_buffer_t buffer = nullptr;
        bool                  owned  = false;
    };

    struct pf_upload {
        dade_backend_t        backend    = nullptr;
        dade_backend_buffer_t src_buffer = nullptr;
        uint8_t *             src        = nullptr;
        dade_tensor *         dst        = nullptr;
        uint64_t              dst_offset = 0;
        uint64_t              nbytes     = 0;
    };

    int32_t n_expert       = 0;
    int32_t n_expert_used  = 0;
    int32_t window         = 0;
    int32_t lookahead_k    = 0;
    int32_t lookahead_mode = 0;

    std::vector<layer_state>                                     layers;
    std::vector<map_userdata>                                    userdata;
    int32_t                                                      pred_layer = -1;
    std::vector<int32_t>                                         pred_ids;
    std::vector<rodiv_moe_lookahead_layer>                       lookahead;
    std::unordered_map<std::string, rodiv_moe_expert_span>       spans;
    expert_files                                                 files;
    std::unique_ptr<read_pool>                                   pool;
    std::vector<uint8_t>                                         staging;
    std::vector<device_stage>                                    stages;
    std::unordered_map<const dade_tensor *, std::vector<bank_occupant>> bank_occupants;

    std::atomic<int64_t> misses{ 0 }, bytes{ 0 }, unique_experts{ 0 }, process_ns{ 0 }, readids_ns{ 0 },
        install_ns{ 0 }, read_ns{ 0 }, upload_ns{ 0 }, sync_ns{ 0 }, syncs{ 0 }, writeids_ns{ 0 };
    std::atomic<int32_t> slot_maps{ 0 };
    std::atomic<int64_t> bank_installs{ 0 }, bank_copy_bytes{ 0 }, bank_ns{ 0 }, bank_read_ns{ 0 },
        bank_upload_ns{ 0 }, bank_sync_ns{ 0 }, bank_syncs{ 0 }, book_ns{ 0 }, gap_ns{ 0 }, timing_calls{ 0 };
    std::atomic<int64_t> last_end{ 0 };
    int64_t              bank_bytes = 0;

    std::mutex               pf_mutex;
    std::condition_variable  pf_work_cv, pf_done_cv;
    bool                     pf_stop = false, pf_active = false, pf_host = false;
    pf_half                  pf_halves[2];
    std::vector<std::thread> pf_threads;
    dade_backend_t           pf_backend      = nullptr;
    uint64_t                 pf_align        = 64;
    uint64_t                 pf_entry_stride = 0;
    uint64_t                 pf_half_bytes   = 0;
    std::exception_ptr       pf_error;
    std::atomic<int64_t>     predicted_experts{ 0 }, predicted_bytes{ 0 }, enqueued_experts{ 0 },
        enqueued_bytes{ 0 }, hits_experts{ 0 }, hits_bytes{ 0 }, waits{ 0 }, wait_ns{ 0 }, wasted_experts{ 0 },
        wasted_bytes{ 0 }, read_ns_saved{ 0 }, sync_miss_experts{ 0 }, sync_miss_bytes{ 0 };
    std::atomic<bool> pf_failed{ false };

    ~impl();

    const rodiv_moe_expert_span * span_for(const dade_tensor * w) const;
    void consider(layer_state & layer, dade_tensor * w);

    // One expert tensor slice to install; a missing destination is refused.
    static copy_item item_for(const binding & b, dade_tensor * dst, int32_t expert, int32_t slot);
    // Installation (returns the bytes of the items).
    int64_t copy_items(const std::vector<copy_item> & items, int64_t & read_ns_acc, int64_t & upload_ns_acc,
                       int64_t & sync_ns_acc, int64_t & syncs_acc);
    void    read_host(const std::vector<copy_item> & items, int64_t & read_ns_acc);
    int64_t install_unpinned(const copy_item & item, int64_t & read_ns_acc, int64_t & upload_ns_acc);
    void    copy_device(device_stage & stage, const std::vector<copy_item> & items, int64_t & read_ns_acc,
                        int64_t & upload_ns_acc, int64_t & sync_ns_acc, int64_t & syncs_acc);
    void    read_arena(device_stage & stage, int h, const std::vector<const copy_item *> & batch,
                       std::vector<uint64_t> & offsets);

    // Prefetch.
    void start_prefetch();
    void stop_prefetch();
    void prefetch_enqueue(int il, const std::vector<int32_t> & ids);
    bool prefetch_take(int il, int32_t expert, int32_t slot, std::vector<pf_upload> & uploads, uint64_t & bytes);
    void prefetch_flush(const std::vector<pf_upload> & uploads, int64_t & upload_ns_acc, int64_t & sync_ns_acc,
                        int64_t & syncs_acc);
    void prefetch_release(int il);
    [[noreturn]] void prefetch_raise();
    void prefetch_loop();
};

// Opens the slot trace file named by RODIV_MOE_SLOT_TRACE once per process;
// throws "RODIV_MOE_SLOT_TRACE cannot open '<path>'" when it cannot.
void moe_slot_trace_prepare();

// A tensor is host memory when it has data in a host buffer.
bool moe_tensor_is_host(const dade_tensor * t);
