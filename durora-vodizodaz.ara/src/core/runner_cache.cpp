// Runner and graph-cut caches. A contiguous tensor with a buffer of its own
// is copied backend to backend; views and strided tensors pass through host
// memory, their bytes taken as they lie (the copy keeps the source's
// strides). Memory sums saturate instead of wrapping.
#include "core/runner_cache.h"

#include "core/graph_cut.h"
#include "core/log.h"

#include "dade-alloc.h"

#include <limits>
#include <new>
#include <vector>

namespace dv {

namespace {

// Carries tensor values past the life of the graph that computed them, in buffers the caches own.
// Both caches make their copies through CachedTensor::copy with their own CopyReserve, and hand
// displaced copies to CopyReserve::drop, so a host buffer given up by one copy can serve a later
// one. In RunnerCache a result moves from staged to captured to committed, and get looks in
// committed alone. GraphCutTensorCache has no such commit step: capture stores into entries
// directly and prune removes what the caller no longer wants kept.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

// The test is made before adding, since kSaturated - b cannot wrap. With a two below the maximum
// and b = 3, a exceeds kSaturated - 3 and the result is the maximum; with a three below, the sum
// is exactly the maximum.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    return a > kSaturated - b ? kSaturated : a + b;
}

// Rounds the backend's size for t up to its alignment: size 100 with alignment 32 leaves rest 4,
// so 28 is added and 128 returned, while 96 stays 96. An alignment of 0 or 1 returns early, which
// also keeps the modulo from dividing by zero.
uint64_t aligned_alloc_size(dade_backend_buffer_type_t buft, const dade_tensor * t) {
    const uint64_t size  = dade_backend_buft_get_alloc_size(buft, t);
    const uint64_t align = dade_backend_buft_get_alignment(buft);
    if (align <= 1) {
        return size;
    }
    const uint64_t rest = size % align;
    return rest == 0 ? size : add_saturating(size, align - rest);
}

// Takes a starting sum so that calls can be chained over several maps. Copies in host memory add
// nothing, whatever device is asked about.
uint64_t device_bytes(const std::map<std::string, std::unique_ptr<CachedTensor>> & copies, dade_backend_dev_t device,
                      uint64_t sum) {
    for (const auto & entry : copies) {
        dade_backend_buffer_t buffer = entry.second->buffer;
        if (buffer == nullptr || dade_backend_buffer_is_host(buffer)) {
            continue;
        }
        if (dade_backend_buft_get_device(dade_backend_buffer_get_type(buffer)) == device) {
            sum = add_saturating(sum, dade_backend_buffer_get_size(buffer));
        }
    }
    return sum;
}

} // namespace

// buffer is null here when CopyReserve::drop has taken it over. ctx is freed in the body because
// ctx_memory, which holds its records, is a member and is released after the body ends.
CachedTensor::~CachedTensor() {
    dade_backend_buffer_free(buffer);
    if (ctx) {
        dade_free(ctx);
    }
}

std::unique_ptr<CachedTensor> CachedTensor::copy(dade_backend_t backend, const std::string & name,
                                                 dade_tensor * source, dade_status & status, CopyReserve * reserve) {
    // status is set ahead of each group of exits: FAILED covers the missing source buffer,
    // ALLOC_FAILED every null return after it, and SUCCESS is written just before the copy is
    // returned.
    status = DADE_STATUS_FAILED;
    if (dade_graph_cut::tensor_buffer(source) == nullptr) {
        return nullptr;
    }
    status = DADE_STATUS_ALLOC_FAILED;
    // Rounds the bytes for two tensor records up to whole max_align_t units, which also gives the
    // block its alignment. If the overhead were 100 bytes and the unit 16, (200 + 15) / 16 gives
    // 13 words, or 208 bytes.
    const size_t words = (2 * dade_tensor_overhead() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    auto         out   = std::make_unique<CachedTensor>();
    out->ctx_memory.reset(new (std::nothrow) std::max_align_t[words]);
    if (!out->ctx_memory) {
        return nullptr;
    }
    dade_init_params params = { words * sizeof(std::max_align_t), out->ctx_memory.get(), true };
    out->ctx                = dade_init(params);
    if (out->ctx == nullptr) {
        return nullptr;
    }
    out->tensor = dade_dup_tensor(out->ctx, source);
    // The source's strides replace those of the duplicate because the bytes are moved
    // unrearranged; with other strides the same bytes would be read as different elements. This is
    // done before any buffer size is asked for, so the size is worked out from the final record.
    for (int d = 0; d < DADE_MAX_DIMS; ++d) {
        out->tensor->nb[d] = source->nb[d];
    }
    dade_set_name(out->tensor, name.c_str());
    if (reserve != nullptr) {
        dade_backend_buffer_type_t buft = dade_backend_get_default_buffer_type(backend);
        if (buft != nullptr) {
            out->buffer = reserve->take(buft, dade_backend_buft_get_alloc_size(buft, out->tensor));
        }
        // Either the reserve had no fitting buffer or the backend gave no default type. The kept
        // buffers are released before the fresh allocation below, not after it, to hold the peak
        // down.
        if (out->buffer == nullptr) {
            reserve->clear();
        } else if (dade_backend_tensor_alloc(out->buffer, out->tensor, dade_backend_buffer_get_base(out->buffer)) !=
                   DADE_STATUS_SUCCESS) {
            return nullptr;  // out frees the buffer
        }
    }
    // Reached without a buffer when there is no reserve or when the reserve had nothing to give.
    if (out->buffer == nullptr) {
        out->buffer = dade_backend_alloc_ctx_tensors(out->ctx, backend);
        if (out->buffer == nullptr) {
            return nullptr;
        }
    }
    // The entry check accepts a source whose storage is found through
    // dade_graph_cut::tensor_buffer; this one also wants the buffer on the tensor itself.
    // Everything else takes the host route, where one byte count, taken from the source, serves
    // both the read and the write.
    if (source->view_src == nullptr && dade_is_contiguous(source) && source->buffer != nullptr) {
        dade_backend_tensor_copy(source, out->tensor);
    } else {
        std::vector<uint8_t> host(dade_nbytes(source), 0);
        dade_backend_tensor_get(source, host.data(), 0, host.size());
        dade_backend_tensor_set(out->tensor, host.data(), 0, host.size());
    }
    status = DADE_STATUS_SUCCESS;
    return out;
}

// -- reserve --

CopyReserve::~CopyReserve() {
    clear();
}

// A null copy is accepted, which lets callers pass the empty slot of a name stored for the first
// time. Clearing copy->buffer after the push hands ownership to the reserve; otherwise the
// destructor would free a buffer still on the list.
void CopyReserve::drop(std::unique_ptr<CachedTensor> copy) {
    if (copy && copy->buffer != nullptr && dade_backend_buffer_is_host(copy->buffer)) {
        buffers.push_back(copy->buffer);
        copy->buffer = nullptr;
    }
}

dade_backend_buffer_t CopyReserve::take(dade_backend_buffer_type_t buft, size_t bytes) {
    // best equal to buffers.size() means nothing found yet. For kept sizes 64, 256 and 128 of the
    // right type and a request of 100, 64 is too small, 256 is chosen first, then 128 replaces it.
    // On equal sizes the earlier buffer stays chosen.
    size_t best = buffers.size();
    for (size_t i = 0; i < buffers.size(); ++i) {
        const size_t size = dade_backend_buffer_get_size(buffers[i]);
        if (dade_backend_buffer_get_type(buffers[i]) == buft && size >= bytes &&
            (best == buffers.size() || size < dade_backend_buffer_get_size(buffers[best]))) {
            best = i;
        }
    }
    if (best == buffers.size()) {
        return nullptr;
    }
    dade_backend_buffer_t out = buffers[best];
    // Once off the list the buffer belongs to the caller, and clear() can no longer free it.
    buffers.erase(buffers.begin() + ptrdiff_t(best));
    return out;
}

void CopyReserve::clear() {
    for (dade_backend_buffer_t buffer : buffers) {
        dade_backend_buffer_free(buffer);
    }
    buffers.clear();
}

// drop adds host buffers alone, so this memory does not appear in the resident_bytes of either
// cache.
uint64_t CopyReserve::bytes() const {
    uint64_t sum = 0;
    for (dade_backend_buffer_t buffer : buffers) {
        sum = add_saturating(sum, dade_backend_buffer_get_size(buffer));
    }
    return sum;
}

// Built once per call so that each staged tensor can be tested by pointer. Leaves are included, so
// a staged tensor that no node of this graph computes still counts as present.
std::unordered_set<const dade_tensor *> cache_graph_tensors(dade_cgraph * gf) {
    std::unordered_set<const dade_tensor *> out;
    const int                               n_nodes = dade_graph_n_nodes(gf);
    for (int i = 0; i < n_nodes; ++i) {
        out.insert(dade_graph_node(gf, i));
    }
    const int n_leafs = dade_graph_cut::leaf_count(gf);
    for (int i = 0; i < n_leafs; ++i) {
        out.insert(dade_graph_cut::leaf_tensor(gf, i));
    }
    return out;
}

// -- runner cache --

dade_tensor * RunnerCache::get(const std::string & name) const {
    // The returned tensor belongs to its cache entry. It stays valid until a committing graph_end
    // replaces that name or clear() runs.
    const auto it = committed.find(name);
    return it == committed.end() ? nullptr : it->second->tensor;
}

void RunnerCache::stage(const std::string & name, dade_tensor * tensor) {
    if (tensor == nullptr) {
        return;
    }
    dade_set_output(tensor);
    // The map holds a plain pointer and owns nothing. Staging a name again before graph_end
    // replaces the pointer, but has no effect on capture once that name has been captured.
    staged[name] = tensor;
}

uint64_t RunnerCache::pending_bytes(dade_cgraph * gf) const {
    if (staged.empty()) {
        return 0;
    }
    const auto                 in_graph = cache_graph_tensors(gf);
    dade_backend_buffer_type_t buft     = dade_backend_get_default_buffer_type(backend);
    uint64_t                   sum      = 0;
    for (const auto & entry : staged) {
        // The same filter as in capture, so the sum covers what capturing this graph now would
        // copy. With a, b and c staged, a already captured and c in another piece of the graph, b
        // alone is counted. Buffers waiting in the reserve are not deducted.
        if (captured.count(entry.first) || !in_graph.count(entry.second)) {
            continue;
        }
        sum = add_saturating(sum, aligned_alloc_size(buft, entry.second));
    }
    return sum;
}

int RunnerCache::capture(dade_cgraph * gf) {
    if (staged.empty()) {
        return 0;
    }
    const auto in_graph = cache_graph_tensors(gf);
    for (const auto & output : staged) {
        // capture may run once for each piece of a computation: names copied after an earlier
        // piece are skipped, and names whose tensor is not in this piece wait for a later call.
        if (captured.count(output.first) || !in_graph.count(output.second)) {
            continue;
        }
        DADE_ASSERT(dade_is_contiguous(output.second));
        dade_status status = DADE_STATUS_SUCCESS;
        auto        copy   = CachedTensor::copy(backend, output.first, output.second, status, &reserve);
        if (!copy) {
            // Copies made before the failure stay in captured; graph_end(false) then discards them
            // without touching committed.
            return status;
        }
        captured[output.first] = std::move(copy);
    }
    dade_backend_synchronize(backend);
    return 0;
}

// With a and b committed and a new a captured, committing replaces a and keeps the old b; not
// committing leaves both as they were. Either way nothing staged or captured carries over to the
// next graph.
void RunnerCache::graph_end(bool commit) {
    if (commit) {
        for (auto & entry : captured) {
            std::unique_ptr<CachedTensor> & slot = committed[entry.first];
            reserve.drop(std::move(slot));
            slot = std::move(entry.second);
        }
    }
    // After a commit these pointers have been moved from and drop ignores them; without one, this
    // is where the captured copies go to the reserve or are freed.
    for (auto & entry : captured) {
        reserve.drop(std::move(entry.second));
    }
    captured.clear();
    staged.clear();
}

void RunnerCache::clear() {
    // The entries are destroyed directly, not passed to drop, so their buffers are freed and do
    // not land in the reserve.
    committed.clear();
    captured.clear();
    staged.clear();
    reserve.clear();
}

uint64_t RunnerCache::resident_bytes(dade_backend_dev_t device) const {
    // Captured copies count along with committed ones, because until graph_end a name can hold an
    // old and a new buffer at the same time.
    return device_bytes(captured, device, device_bytes(committed, device, 0));
}

// -- graph-cut cache --

dade_tensor * GraphCutTensorCache::get(const std::string & name) const {
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second->tensor;
}

uint64_t GraphCutTensorCache::estimate_output_bytes(dade_cgraph * gf, const dade_graph_cut::Segment & segment) const {
    dade_backend_buffer_type_t buft = dade_backend_get_default_buffer_type(backend);
    if (buft == nullptr) {
        // Without a buffer type the size is unknown, and the maximum keeps that from being taken
        // for a small output.
        return kSaturated;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        dade_tensor * out = dade_graph_cut::output_tensor(gf, segment, i);
        if (!dade_graph_cut::is_graph_cut_tensor(out) || !segment.needed_after.count(out->name)) {
            continue;
        }
        // Measures the tensor that capture will copy, which is the cache source of the output and
        // may not be the output itself.
        sum = add_saturating(sum, aligned_alloc_size(buft, dade_graph_cut::cache_source_tensor(out)));
    }
    return sum;
}

int GraphCutTensorCache::capture(dade_cgraph * gf, const dade_graph_cut::Segment & segment, const char * desc) {
    if (segment.outputs.empty()) {
        // Having nothing to copy does not skip the synchronize, so each successful return comes
        // after one.
        dade_backend_synchronize(backend);
        return 0;
    }
    uint64_t total = 0;
    size_t   count = 0;
    for (int32_t index : segment.outputs) {
        dade_tensor * node = dade_graph_node(gf, index);
        if (!dade_graph_cut::is_graph_cut_tensor(node) || !segment.needed_after.count(node->name)) {
            continue;
        }
        const std::string name   = node->name;
        dade_status       status = DADE_STATUS_SUCCESS;
        auto copy = CachedTensor::copy(backend, name, dade_graph_cut::cache_source_tensor(node), status, &reserve);
        if (!copy) {
            LOG_ERROR("%s failed to capture graph cut tensor: %s", desc, name.c_str());
            return status;
        }
        // Counts the whole buffer. One taken from the reserve may be larger than the tensor in it,
        // so the logged total can exceed estimate_output_bytes.
        total                                 = add_saturating(total, dade_backend_buffer_get_size(copy->buffer));
        std::unique_ptr<CachedTensor> & slot = entries[name];
        reserve.drop(std::move(slot));  // after the copy: the old one may have been its source
        slot = std::move(copy);
        ++count;
    }
    dade_backend_synchronize(backend);
    if (count > 0) {
        log_printf(DV_LOG_VERBOSE, __FILE__, __LINE__, "%s graph cut cache added %6.2f MB (%zu tensors)", desc,
                   double(float(total) * (1.0f / 1048576.0f)), count);
    }
    return 0;
}

void GraphCutTensorCache::prune(const std::unordered_set<std::string> & keep) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (keep.count(it->first)) {
            ++it;
        } else {
            // The copy goes to drop before its map node is erased, since erasing it directly would
            // free a host buffer that a later capture could use.
            reserve.drop(std::move(it->second));
            it = entries.erase(it);
        }
    }
}

void GraphCutTensorCache::clear() {
    entries.clear();
    reserve.clear();
}

uint64_t GraphCutTensorCache::resident_bytes(dade_backend_dev_t device) const {
    return device_bytes(entries, device, 0);
}

} // namespace dv
