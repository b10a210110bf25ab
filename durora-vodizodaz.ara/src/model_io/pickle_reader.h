// A pickle reader for PyTorch state dictionaries that never runs code.
//
// A small stack machine walks a fixed subset of the pickle format
// (protocols 2 to 5) and knows exactly three callables by name: the ordered
// dictionary and the two tensor rebuild functions. Storages enter only
// through persistent ids, tensors only through a rebuild call with a
// contiguous layout; every other call leaves an opaque None. The result is
// one `TensorStorage` per tensor of the dictionary (shape innermost first,
// offset in bytes inside its storage, the storage named by `storage_key`)
// and each storage's size in bytes.
//
// Values behave as values (a copy never sees later changes of the
// original), but copies share their payload: DUP, the memo and containers
// hold handles to immutable nodes, and a container is copied only when it
// is changed while shared. Nesting depth, stack size and the memory built
// are bounded, so a small hostile stream cannot demand exponential memory,
// recurse without end or overflow the stack.
#pragma once

#include "model_io/tensor_storage.h"

#include "dade.h"

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

enum class PickleKind {
    Mark,
    None,  // None and every opaque value
    Bool,
    Int,
    String,  // byte strings and text alike
    Global,  // "module.name"
    Tuple,
    List,  // sets and frozensets too
    Dict,
    OrderedDict,
    Storage,
    Tensor,
};

struct PickleStorageInfo {
    std::string key;
    dade_type   type         = DADE_TYPE_COUNT;  // as loaded; COUNT until the class is known
    bool        is_f64       = false;
    bool        is_i64       = false;
    uint64_t    element_size = 0;
    uint64_t    nbytes       = 0;
};

struct PickleTensorInfo {
    // `ne` in PyTorch order (slowest first) until collection reverses it;
    // `offset` in bytes from the start of the storage.
    TensorStorage tensor_storage;
    int           stride_count = 0;
    int64_t       strides[5]   = { 1, 1, 1, 1, 1 };
};

struct PickleNode;

class PickleValue {
  public:
    using Pair = std::pair<PickleValue, PickleValue>;

    PickleKind kind       = PickleKind::None;
    bool       bool_value = false;
    int64_t    int_value  = 0;

    // The text of a String, the dotted name of a Global.
    const std::string &       text() const;
    // The elements of a Tuple or List, in order.
    const std::vector<PickleValue> & items() const;
    // The pairs of a Dict or OrderedDict in insertion order (a repeated key
    // adds a second pair).
    const std::vector<Pair> & dict_items() const;
    const PickleStorageInfo & storage() const;
    const PickleTensorInfo &  tensor() const;
    // Container nesting: 0 for a scalar, 1 + the deepest element otherwise.
    int depth() const;

    // The shared payload (null for Mark, None, Bool and Int).
    std::shared_ptr<PickleNode> node;
};

// Recognised storage classes ("torch.FloatStorage", ...): fills the loaded
// type, the 64-bit flags and the element size; false for any other name.
bool parse_storage_type(const std::string & name, PickleStorageInfo & info);
// Whether a rebuilt tensor's sizes and strides (PyTorch order) describe a
// contiguous row-major view whose byte size fits in 64 signed bits; a
// tensor with a zero-sized dimension is valid whatever its strides.
bool tensor_layout_is_valid(const PickleTensorInfo & tensor_info, uint64_t element_size);

PickleValue make_string_value(const std::string & text);
PickleValue make_global_value(const std::string & name);
PickleValue make_storage_value(const PickleStorageInfo & storage_info);
PickleValue make_tensor_value(const PickleTensorInfo & tensor_info);
// An Int as decimal text, a String's text, anything else "".
std::string pickle_value_to_string(const PickleValue & value);

// Appends the tensors of a Dict or OrderedDict to `out`: a String key with a
// Tensor value gives a record named by the key with `ne` reversed
// (innermost first); a nested dictionary is walked in place, whatever its
// key, its tensors keeping their own keys. Anything else adds nothing.
void collect_tensors_from_pickle_value(const PickleValue & value, std::vector<TensorStorage> & out);

// Runs the machine over one pickle. Tensors are appended to `out` only at
// STOP; `storage_nbytes` gets one entry per storage met (the last size of a
// key met twice). True when at least one tensor was appended. Failures with
// a message assign it to `error` (when given); the others leave it as it was
// (an operand that does not fit, a malformed but known opcode).
bool parse_torch_state_dict_pickle(const uint8_t * data, size_t size, std::vector<TensorStorage> & out,
                                   std::unordered_map<std::string, uint64_t> & storage_nbytes,
                                   std::string * error = nullptr);

// Scans one pickle from data[0] without building anything: when its STOP
// lies within `size` bytes, stores the byte length up to and including it.
bool skip_pickle_object(const uint8_t * data, size_t size, size_t & length);
// Whether the pickle of `length` bytes holds the legacy checkpoint magic
// number (LONG1 of 0x1950a86a20f9469cfc6c).
bool pickle_object_is_torch_magic_number(const uint8_t * data, size_t length);
// Reads a pickle that holds one small unsigned integer (BININT, BININT2 or
// BININT1 directly after the protocol).
bool parse_pickle_uint32_object(const uint8_t * data, size_t length, uint32_t & value);

// The bounds that keep a hostile stream small and shallow.
constexpr int    kPickleMaxDepth      = 256;
constexpr size_t kPickleMaxStackItems = size_t(1) << 20;
