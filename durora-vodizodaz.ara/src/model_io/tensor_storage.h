// What every weight-file reader records about one stored tensor, and the
// catalogue that holds those records in reading order.
//
// A `TensorStorage` says what a tensor becomes once loaded (its `type`, with
// one flag for stored types the tensor library lacks: 64-bit floats and
// integers load as F32 and I32, both 8-bit float kinds as F16), its shape
// innermost first, and where its bytes lie. `OrderedMap` keeps the records
// in first-insertion order while giving hashed lookup, because detection,
// statistics and loading all walk the catalogue in file order.
// `ModelFileData` groups one file's records for loading; `MmapTensorStore`
// keeps a mapping and the backend buffer over it alive while tensors point
// into it. This header stays light: every reader and runner includes it.
#pragma once

#include "core/mmap.h"

#include "dade.h"

#include <stdint.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct dade_backend_buffer;
struct dade_backend_device;

struct TensorStorage {
    std::string name;
    dade_type   type        = DADE_TYPE_F32;
    dade_type   target_type = DADE_TYPE_COUNT;  // no conversion while loading

    bool is_f8_e4m3 = false;
    bool is_f8_e5m2 = false;
    bool is_f64     = false;
    bool is_i64     = false;

    bool    is_int8_tensorwise      = false;
    bool    int8_convrot            = false;
    int32_t int8_convrot_group_size = 0;

    int64_t ne[5]  = {1, 1, 1, 1, 1};
    int32_t n_dims = 0;

    std::string storage_key;
    uint64_t    file_index    = 0;
    uint64_t    file_id       = 0;
    uint64_t    file_revision = 0;
    int32_t     index_in_zip  = -1;  // -1: the data lies directly in the file
    uint64_t    offset        = 0;

    // Bytes once loaded, as `type` (all five extents count, so a default
    // record is one F32 element).
    uint64_t nbytes() const;
    // Bytes the stored data occupies: doubled for 64-bit storage, halved
    // for 8-bit floats.
    int64_t nbytes_to_read() const;
    // Element count over all five extents.
    int64_t nelements() const;
    // Reverses the first n_dims extents, for files listing shapes
    // outermost first.
    void reverse_ne();
    // "name | type | n_dims [ne0, ne1, ne2, ne3, ne4]".
    std::string to_string() const;
};

// A hash map that iterates in first-insertion order. Positions stay valid
// while elements are added; a key assigned again keeps its place.
template <typename K, typename V>
class OrderedMap {
  public:
    using value_type     = std::pair<const K, V>;
    using list_type      = std::list<value_type>;
    using iterator       = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    OrderedMap() { index_.max_load_factor(1.0f); }
    OrderedMap(const OrderedMap & other) : OrderedMap() {
        for (const value_type & kv : other.items_) {
            append(kv);
        }
    }
    OrderedMap(OrderedMap && other) noexcept = default;
    OrderedMap & operator=(const OrderedMap & other) {
        if (this != &other) {
            OrderedMap copy(other);
            swap(copy);
        }
        return *this;
    }
    OrderedMap & operator=(OrderedMap && other) noexcept = default;
    ~OrderedMap() = default;

    void swap(OrderedMap & other) noexcept {
        items_.swap(other.items_);
        index_.swap(other.index_);
    }

    V & operator[](const K & key) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            return it->second->second;
        }
        return append(value_type(key, V()))->second;
    }

    // An existing key keeps its value: (its position, false).
    std::pair<iterator, bool> insert(const value_type & kv) {
        auto it = index_.find(kv.first);
        if (it != index_.end()) {
            return {it->second, false};
        }
        return {append(kv), true};
    }

    iterator find(const K & key) {
        auto it = index_.find(key);
        return it == index_.end() ? items_.end() : it->second;
    }
    const_iterator find(const K & key) const {
        auto it = index_.find(key);
        return it == index_.end() ? items_.end() : const_iterator(it->second);
    }
    size_t count(const K & key) const { return index_.count(key); }

    iterator       begin() { return items_.begin(); }
    iterator       end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_t         size() const { return items_.size(); }
    bool           empty() const { return items_.empty(); }
    void           clear() {
        index_.clear();
        items_.clear();
    }

  private:
    iterator append(const value_type & kv) {
        items_.push_back(kv);
        iterator pos = std::prev(items_.end());
        try {
            index_.emplace(pos->first, pos);
        } catch (...) {
            items_.pop_back();
            throw;
        }
        return pos;
    }

    list_type                       items_;
    std::unordered_map<K, iterator> index_;
};

using TensorStorageMap = OrderedMap<std::string, TensorStorage>;

// The stored records of one tensor: its own record, then its numbered parts
// name.1, name.2, ... up to the first number missing. Separate query, key
// and value projections take this form once converted; the model manager
// joins the parts at load along their last used extent. Empty when the
// name is absent.
std::vector<const TensorStorage *> tensor_parts(const TensorStorageMap & map, const std::string & name);

// The record of the tensor a model builds from those parts: the first
// part's, its last used extent summed over the parts. Configuration
// detection reads shapes through it, so a file with separate projections
// is sized as its fused twin instead of by its first part. A part of
// another rank or other extents ends the sum (the load refuses it by name).
// nullopt when the name is absent.
std::optional<TensorStorage> joined_tensor(const TensorStorageMap & map, const std::string & name);

// The records a runtime tensor of extents `ne` is read from: its own record
// when that already has the tensor's extents, else the record followed by
// its numbered parts. Empty when the name is absent.
std::vector<TensorStorage> tensor_sources(const TensorStorageMap & map, const std::string & name, const int64_t ne[4]);

// Whether the parts (more than one) join along their last used extent into
// a tensor of extents `ne`: every part of one rank, the other extents equal
// and the joined extent no larger than the tensor's. On failure the text
// names the first part that does not fit and the tensor ("invalid tensor
// part 'w.2' for 'w'" for a rank or a joined extent, "incompatible tensor
// part ..." for another extent); the total is not compared.
bool parts_fit(const std::vector<TensorStorage> & parts, const std::string & name, const int64_t ne[4],
               int64_t joined[4], std::string * error);

// Header views of a tensor's stored parts, one after another from `base`
// (in `buffer`; null for host memory of the caller's own), each handed to
// `place` with its part's name, so the reader writes every part straight
// into its place in the joined tensor. Fails unless the parts fill the
// tensor exactly. The views are made in `ctx` (no data of their own).
bool lay_out_parts(dade_context * ctx, const dade_tensor * tensor, const std::vector<TensorStorage> & parts,
                   dade_backend_buffer * buffer, uint8_t * base,
                   const std::function<void(const std::string &, dade_tensor *)> & place);

// The record of `count` rows from row `begin` of a stored tensor, a row
// being one step of its last used extent (the rows lie one after another
// in the file), named `name`. nullopt when the rows are out of range or do
// not start and end at whole blocks of the stored type.
std::optional<TensorStorage> stored_rows(const TensorStorage & ts, const std::string & name, int64_t begin,
                                         int64_t count);

// Shared owning handle of a backend buffer: freed with
// dade_backend_buffer_free when the last copy goes.
using BackendBufferHandle = std::shared_ptr<dade_backend_buffer>;
BackendBufferHandle make_backend_buffer_handle(dade_backend_buffer * buffer);

// One file's records and mapping for loading; copies share the handles.
struct ModelFileData {
    std::string                                             path;
    std::vector<TensorStorage>                              tensors;
    std::shared_ptr<MmapWrapper>                            mmap;
    BackendBufferHandle                                     mmap_buffer;
    std::map<dade_backend_device *, BackendBufferHandle>    device_buffers;
    bool                                                    is_zip = false;
};

// Keeps a mapping alive under the buffer that tensors were bound to; the
// buffer goes first so it never outlives the memory it points into.
struct MmapTensorStore {
    std::shared_ptr<MmapWrapper> mmap;
    BackendBufferHandle          buffer;

    ~MmapTensorStore() {
        buffer.reset();
        mmap.reset();
    }
};
