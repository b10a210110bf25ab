// The restricted pickle machine: opcodes dispatched one by one over a stack
// of values and a memo, both holding handles to shared payload nodes.
//
// Sharing is what keeps hostile streams cheap: DUP, BINGET and BINPUT copy a
// handle, not a tree. A container changed while shared (APPEND after a DUP,
// SETITEMS on a dictionary that the memo also holds) is copied first, one
// level deep, so every value still behaves as a snapshot. What remains to
// bound is counted as it is built: each node and element slot is charged
// against a budget proportional to the stream's size, the stack is capped,
// and no container may nest deeper than kPickleMaxDepth, which also bounds
// the recursion of collection and of freeing.
#include "model_io/pickle_reader.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

// Reads the pickles inside torch checkpoints without running anything from them.
// `parse_torch_state_dict_pickle` drives a `PickleMachine` until STOP, then
// `collect_tensors_from_pickle_value` walks the resulting dictionary and appends a description of
// the tensors it finds: names, shapes, types and byte offsets, not weights. Storages arrive
// through BINPERSID, which also fills the caller's size map, and REDUCE turns a storage plus
// offset, shape and strides into a tensor. The last functions work on raw bytes without the
// machine: they measure one pickle or recognise small fixed ones.
struct PickleNode {
    std::string                    text;
    std::vector<PickleValue>       items;
    std::vector<PickleValue::Pair> dict_items;
    // Held by pointer and set only on storage and tensor nodes, so strings and containers do not
    // carry these structs. `writable` copies neither them nor `text`, because it is called on
    // lists and dictionaries only.
    std::unique_ptr<PickleStorageInfo> storage;
    std::unique_ptr<PickleTensorInfo>  tensor;
    // Levels of children below this node: 0 for an empty list, 1 for a list of integers, 2 for a
    // list holding that list. `deepen` keeps it up to date as children are added.
    int                            depth = 0;
};

namespace {

// The accessors return references, so a value without a payload needs something to refer to that
// outlives the call.
const std::string                    kEmptyText;
const std::vector<PickleValue>       kNoItems;
const std::vector<PickleValue::Pair> kNoPairs;
const PickleStorageInfo              kNoStorage;
const PickleTensorInfo               kNoTensor;

// Bytes a stream may make the reader build, over the nodes and element slots
// it allocates (a copied container counts again): generous for any real
// state dictionary, linear in the stream.
constexpr uint64_t kBudgetPerByte = 64;
// 64 MiB flat, so short streams are not held to a tiny allowance: a 1,000-byte pickle gets
// 67,108,864 + 64,000 = 67,172,864 bytes.
constexpr uint64_t kBudgetBase    = uint64_t(64) << 20;

PickleValue make_value(PickleKind kind) {
    PickleValue v;
    v.kind = kind;
    return v;
}

// A fresh node has one owner, so the first change through `writable` needs no copy unless
// something else has taken a handle in between.
PickleValue make_node_value(PickleKind kind) {
    PickleValue v = make_value(kind);
    v.node        = std::make_shared<PickleNode>();
    return v;
}

} // namespace

// These accessors test for a payload, not for the kind: `items()` of an integer is an empty
// vector, and `storage()` of a string is the shared default. Code that depends on the kind must
// look at `kind` first, as `binpersid` and `reduce` do.
const std::string & PickleValue::text() const { return node ? node->text : kEmptyText; }
const std::vector<PickleValue> & PickleValue::items() const { return node ? node->items : kNoItems; }
const std::vector<PickleValue::Pair> & PickleValue::dict_items() const { return node ? node->dict_items : kNoPairs; }
const PickleStorageInfo & PickleValue::storage() const { return node && node->storage ? *node->storage : kNoStorage; }
const PickleTensorInfo & PickleValue::tensor() const { return node && node->tensor ? *node->tensor : kNoTensor; }
int PickleValue::depth() const { return node ? node->depth : 0; }

// Maps a torch storage class to a tensor type and to the element size in the file. The two
// disagree for two rows: doubles are listed as F32 with 8 bytes and longs as I32 with 8, and a
// flag marks the wider source. On a match only these four fields are written, so a key already set
// in `info` survives; on an unknown name nothing is written.
bool parse_storage_type(const std::string & name, PickleStorageInfo & info) {
    struct Row {
        const char * name;
        dade_type    type;
        bool         f64;
        bool         i64;
        uint64_t     size;
    };
    static const Row rows[] = {
        { "torch.FloatStorage", DADE_TYPE_F32, false, false, 4 },
        { "torch.DoubleStorage", DADE_TYPE_F32, true, false, 8 },
        { "torch.HalfStorage", DADE_TYPE_F16, false, false, 2 },
        { "torch.BFloat16Storage", DADE_TYPE_BF16, false, false, 2 },
        { "torch.IntStorage", DADE_TYPE_I32, false, false, 4 },
        { "torch.LongStorage", DADE_TYPE_I32, false, true, 8 },
    };
    for (const Row & r : rows) {
        if (name == r.name) {
            info.type         = r.type;
            info.is_f64       = r.f64;
            info.is_i64       = r.i64;
            info.element_size = r.size;
            return true;
        }
    }
    return false;
}

// Strides are dropped when tensors are collected, so only dense row-major layouts may pass.
// Dimensions stand outermost first here: shape {2, 3, 4} must have strides {12, 4, 1}. A
// transposed view, such as shape {3, 2} with strides {1, 3}, is refused.
bool tensor_layout_is_valid(const PickleTensorInfo & info, uint64_t element_size) {
    if (element_size == 0) {
        return false;
    }
    const TensorStorage & ts    = info.tensor_storage;
    const int64_t         limit = std::numeric_limits<int64_t>::max();
    int64_t               count = 1;
    bool                  empty = false;
    for (int i = 0; i < ts.n_dims; ++i) {
        const int64_t s = ts.ne[i];
        if (s < 0) {
            return false;
        }
        // A zero dimension does not end the loop, so a negative one after it is still refused.
        // Skipping it also avoids a division by zero just below.
        if (s == 0) {
            empty = true;
            continue;
        }
        if (count > limit / s) {
            return false;
        }
        count *= s;
    }
    // An empty tensor has no bytes to address, so its strides are not compared.
    if (empty) {
        return true;
    }
    // Dividing the limit keeps the test itself from overflowing: with 8-byte elements the largest
    // count let through is 1,152,921,504,606,846,975.
    if ((uint64_t) count > (uint64_t) limit / element_size) {
        return false;
    }
    // Comes before any stride is indexed; a scalar passes with no dimensions and no strides.
    if (info.stride_count != ts.n_dims) {
        return false;
    }
    if (ts.n_dims == 0) {
        return true;
    }
    if (info.strides[ts.n_dims - 1] != 1) {
        return false;
    }
    for (int i = ts.n_dims - 2; i >= 0; --i) {
        // the product fits: it is a partial product of the element count
        if (info.strides[i] != info.strides[i + 1] * ts.ne[i + 1]) {
            return false;
        }
    }
    return true;
}

PickleValue make_string_value(const std::string & text) {
    PickleValue v = make_node_value(PickleKind::String);
    v.node->text  = text;
    return v;
}

PickleValue make_global_value(const std::string & name) {
    PickleValue v = make_node_value(PickleKind::Global);
    v.node->text  = name;
    return v;
}

// `push_node` does not count the extra struct, so `binpersid` charges for it and pushes the value
// directly.
PickleValue make_storage_value(const PickleStorageInfo & storage_info) {
    PickleValue v   = make_node_value(PickleKind::Storage);
    v.node->storage = std::make_unique<PickleStorageInfo>(storage_info);
    return v;
}

PickleValue make_tensor_value(const PickleTensorInfo & tensor_info) {
    PickleValue v  = make_node_value(PickleKind::Tensor);
    v.node->tensor = std::make_unique<PickleTensorInfo>(tensor_info);
    return v;
}

// A storage key may come as a number or as a string, and 7 and '7' name the same storage. Other
// kinds give an empty string, which `binpersid` refuses.
std::string pickle_value_to_string(const PickleValue & value) {
    if (value.kind == PickleKind::Int) {
        return std::to_string(value.int_value);
    }
    if (value.kind == PickleKind::String) {
        return value.text();
    }
    return std::string();
}

// Nested dictionaries are flattened without a prefix: {'model': {'a.weight': T}} yields just
// 'a.weight'. Lists and tuples are not entered, and a tensor under a key that is not a string is
// passed over. Tensors come out in the order in which their pairs were added.
void collect_tensors_from_pickle_value(const PickleValue & value, std::vector<TensorStorage> & out) {
    if (value.kind != PickleKind::Dict && value.kind != PickleKind::OrderedDict) {
        return;
    }
    for (const PickleValue::Pair & kv : value.dict_items()) {
        const PickleValue & k = kv.first;
        const PickleValue & v = kv.second;
        if (k.kind == PickleKind::String && v.kind == PickleKind::Tensor) {
            // A copy, because the node may be shared; the shape in the node stays in pickle order.
            TensorStorage ts = v.tensor().tensor_storage;
            ts.name          = k.text();
            ts.reverse_ne();
            out.push_back(std::move(ts));
        } else if (v.kind == PickleKind::Dict || v.kind == PickleKind::OrderedDict) {
            // depth is bounded when values are built, so this recursion is too
            collect_tensors_from_pickle_value(v, out);
        }
    }
}

namespace {

// Why a step stopped: silently (false, error untouched) or with a message.
struct Failure {
    bool        failed = false;
    std::string message;
};

// One machine parses one stream. The bytes are borrowed and the size map is the caller's, so both
// must outlive it, and sizes recorded before a later failure stay in the map. A step that fails
// ends the whole parse, so it may leave the stack half moved.
class PickleMachine {
  public:
    PickleMachine(const uint8_t * data, size_t size, std::unordered_map<std::string, uint64_t> & storage_nbytes) :
        data_(data),
        size_(size),
        storage_nbytes_(storage_nbytes),
        budget_(kBudgetBase + (uint64_t) size * kBudgetPerByte) {}

    // The parse proper; the value left on top at STOP is `result`.
    bool run(PickleValue & result, Failure & why);

  private:
    // Called without a message, it also clears one left by an inner step. That is why opcodes that
    // combine a read with a push pass `why.message` back in: a short read stays silent, while a
    // budget or stack refusal keeps its text.
    bool fail(Failure & why, std::string message = std::string()) {
        why.failed  = true;
        why.message = std::move(message);
        return false;
    }

    // Compared before subtracting, because the unsigned budget would wrap. Nothing is given back,
    // not even by POP, so the budget bounds what a stream builds in total, not what is alive at
    // one moment.
    bool charge(uint64_t bytes, Failure & why) {
        if (bytes > budget_) {
            return fail(why, "torch pickle builds too many values for its size");
        }
        budget_ -= bytes;
        return true;
    }

    // The single way onto the stack, so the cap holds for every opcode. Integers, booleans, None
    // and marks cost no budget when pushed and are bounded here by the cap alone.
    bool push(PickleValue v, Failure & why) {
        if (stack_.size() >= kPickleMaxStackItems) {
            return fail(why, "torch pickle stack holds more than " + std::to_string(kPickleMaxStackItems) + " values");
        }
        stack_.push_back(std::move(v));
        return true;
    }

    // Charges for the node and its text. Containers that come this way are still empty; their
    // slots are paid for as they are filled.
    bool push_node(PickleValue v, Failure & why) {
        return charge(sizeof(PickleNode) + v.node->text.size(), why) && push(std::move(v), why);
    }

    // The text is copied before it is charged, but its length is already bounded, because the
    // bytes have been found in the stream.
    bool push_string(const uint8_t * p, size_t n, PickleKind kind, Failure & why) {
        PickleValue v = make_node_value(kind);
        v.node->text.assign(reinterpret_cast<const char *>(p), n);
        return push_node(std::move(v), why);
    }

    // The node of a container that is about to change, copied first when
    // anything else holds it.
    PickleNode * writable(PickleValue & v, Failure & why) {
        // Take EMPTY_DICT, BINPUT, then SETITEMS in batches: the memo's handle makes the first
        // batch copy an empty node, after which the stack's handle is alone and later batches
        // write in place. Since any other holder forces a copy, a list appended to itself stores
        // its old state, and no cycle of handles can form.
        if (v.node.use_count() > 1) {
            const PickleNode & old = *v.node;
            if (!charge(sizeof(PickleNode) + old.items.size() * sizeof(PickleValue) +
                            old.dict_items.size() * sizeof(PickleValue::Pair),
                        why)) {
                return nullptr;
            }
            auto copy        = std::make_shared<PickleNode>();
            copy->items      = old.items;
            copy->dict_items = old.dict_items;
            copy->depth      = old.depth;
            v.node           = std::move(copy);
        }
        return v.node.get();
    }

    // Must run before the child is moved away. A parent's depth cannot go stale: a child that sits
    // inside it is shared as soon as it is also on the stack, and a change then goes to a copy.
    bool deepen(PickleNode & container, const PickleValue & child, Failure & why) {
        const int d = child.depth() + 1;
        if (d > kPickleMaxDepth) {
            return fail(why, "torch pickle nests deeper than " + std::to_string(kPickleMaxDepth) + " levels");
        }
        container.depth = std::max(container.depth, d);
        return true;
    }

    // A new container of the values from `first` to the top of the stack,
    // which are removed (with the mark at first - 1 when `drop_mark`).
    bool build_sequence(PickleKind kind, size_t first, bool drop_mark, Failure & why) {
        PickleValue v = make_node_value(kind);
        const size_t n = stack_.size() - first;
        // Paid for before `reserve`, so a refusal comes ahead of the large allocation.
        if (!charge(sizeof(PickleNode) + n * sizeof(PickleValue), why)) {
            return false;
        }
        v.node->items.reserve(n);
        for (size_t i = first; i < stack_.size(); ++i) {
            if (!deepen(*v.node, stack_[i], why)) {
                return false;
            }
            v.node->items.push_back(std::move(stack_[i]));
        }
        // For [mark, a, b] with `first` = 1 the mark goes too, and the stack is empty before the
        // new value is pushed. TUPLE2 on [a, b] passes `first` = 0 and has no mark to drop.
        stack_.resize(drop_mark ? first - 1 : first);
        return push(std::move(v), why);
    }

    // Index of the topmost mark, or -1.
    int64_t top_mark() const {
        // Marks share the stack with values, so the search runs from the top down and meets the
        // innermost open group first.
        for (size_t i = stack_.size(); i-- > 0;) {
            if (stack_[i].kind == PickleKind::Mark) {
                return (int64_t) i;
            }
        }
        return -1;
    }

    // The caller has checked that the mark is at index 1 or higher, or `first - 2` would wrap. For
    // [list, mark, a, b], `first` is 2: a and b move into the list at index 0, and the resize to 1
    // takes the mark away as well.
    bool append_items(size_t first, Failure & why) {
        // the list sits just below the mark at first - 1
        PickleValue & list = stack_[first - 2];
        PickleNode *  node = writable(list, why);
        // A null node means `writable` has already put its message in `why`, so a plain false
        // keeps it.
        if (node == nullptr || !charge((stack_.size() - first) * sizeof(PickleValue), why)) {
            return false;
        }
        for (size_t i = first; i < stack_.size(); ++i) {
            if (!deepen(*node, stack_[i], why)) {
                return false;
            }
            node->items.push_back(std::move(stack_[i]));
        }
        stack_.resize(first - 1);
        return true;
    }

    // `dict` and `kv` both point into the stack, so nothing may be pushed in here, and the caller
    // trims the stack afterwards. Pairs are appended without looking for the key, so a repeated
    // key stays as a second pair.
    bool set_items(PickleValue & dict, PickleValue * kv, size_t n, Failure & why) {
        PickleNode * node = writable(dict, why);
        if (node == nullptr || !charge((n / 2) * sizeof(PickleValue::Pair), why)) {
            return false;
        }
        for (size_t i = 0; i + 1 < n; i += 2) {
            if (!deepen(*node, kv[i], why) || !deepen(*node, kv[i + 1], why)) {
                return false;
            }
            node->dict_items.emplace_back(std::move(kv[i]), std::move(kv[i + 1]));
        }
        return true;
    }

    static bool is_dict(const PickleValue & v) {
        return v.kind == PickleKind::Dict || v.kind == PickleKind::OrderedDict;
    }

    bool read_bytes(size_t n, const uint8_t *& p) {
        // `pos_` never exceeds `size_`, so the subtraction cannot wrap, whereas `pos_ + n` could
        // for a large `n`. A failed read moves nothing.
        if (n > size_ - pos_) {
            return false;
        }
        p = data_ + pos_;
        pos_ += n;
        return true;
    }

    // The newline is consumed but not returned, so the next read starts on the following line. A
    // last line without a newline is refused.
    bool read_line(std::string & line) {
        const void * nl = memchr(data_ + pos_, '\n', size_ - pos_);
        if (nl == nullptr) {
            return false;
        }
        const size_t n = (size_t) (static_cast<const uint8_t *>(nl) - (data_ + pos_));
        line.assign(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n + 1;
        return true;
    }

    // A memo key operand: one unsigned byte, or four little-endian signed.
    bool read_memo_key(bool one_byte, int32_t & key) {
        const uint8_t * p = nullptr;
        if (!read_bytes(one_byte ? 1 : 4, p)) {
            return false;
        }
        // The four-byte form may come out negative; it serves only as a map key, so that needs no
        // special case.
        key = one_byte ? (int32_t) p[0] : le_i32(p);
        return true;
    }

    // Widened to unsigned first, since shifting a byte of 0x80 or more into the sign bit of an int
    // is not portable. The bytes FE FF FF FF give -2.
    static int32_t le_i32(const uint8_t * p) {
        return (int32_t) ((uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24));
    }

    // Text without a leading number gives 0, and characters after the digits are ignored.
    static int64_t parse_int_text(const std::string & text) {
        errno = 0;
        const long long v = strtoll(text.c_str(), nullptr, 10);  // saturates out of range
        return (int64_t) v;
    }

    // Protocol 0 spells booleans as INT lines: '01' is true and '00' false, while '1' stays the
    // integer 1.
    bool int_text(const std::string & text, Failure & why) {
        if (text == "01" || text == "00") {
            PickleValue v = make_value(PickleKind::Bool);
            v.bool_value  = text == "01";
            return push(std::move(v), why);
        }
        PickleValue v = make_value(PickleKind::Int);
        v.int_value   = parse_int_text(text);
        return push(std::move(v), why);
    }

    bool push_int(int64_t value, Failure & why) {
        PickleValue v = make_value(PickleKind::Int);
        v.int_value   = value;
        return push(std::move(v), why);
    }

    bool binpersid(Failure & why);
    bool reduce(Failure & why);
    bool rebuild_tensor(const PickleValue & args, Failure & why);

    const uint8_t *                             data_;
    size_t                                      size_;
    size_t                                      pos_ = 0;
    std::unordered_map<std::string, uint64_t> & storage_nbytes_;
    uint64_t                                    budget_;
    std::vector<PickleValue>                    stack_;
    std::unordered_map<int32_t, PickleValue>    memo_;
};

// Resolves a persistent id, the tuple ('storage', class, key, location, count), into a storage
// value. The location is not looked at. An unknown storage class stops the parse without a
// message.
bool PickleMachine::binpersid(Failure & why) {
    if (stack_.empty()) {
        return fail(why);
    }
    const PickleValue pid = std::move(stack_.back());
    stack_.pop_back();
    const std::vector<PickleValue> & it = pid.items();
    if (pid.kind != PickleKind::Tuple || it.size() < 5 || it[0].kind != PickleKind::String ||
        it[0].text() != "storage" || it[1].kind != PickleKind::Global || it[4].kind != PickleKind::Int) {
        return fail(why);
    }
    PickleStorageInfo info;
    info.key = pickle_value_to_string(it[2]);
    if (info.key.empty() || !parse_storage_type(it[1].text(), info)) {
        return fail(why);
    }
    const int64_t count = it[4].int_value;
    // The division guards the product that follows: 1,000 elements of torch.FloatStorage give
    // 4,000 bytes. If a key occurs again, the later size replaces the earlier one in the map.
    if (count < 0 || info.element_size == 0 ||
        (uint64_t) count > std::numeric_limits<uint64_t>::max() / info.element_size) {
        return fail(why, "invalid storage size in torch pickle");
    }
    info.nbytes                = (uint64_t) count * info.element_size;
    storage_nbytes_[info.key]  = info.nbytes;
    PickleValue v              = make_storage_value(info);
    return charge(sizeof(PickleNode) + sizeof(PickleStorageInfo) + info.key.size(), why) && push(std::move(v), why);
}

// `reduce` has checked that the first four arguments exist and have the right kinds; further ones
// are ignored. `storage` refers into `args`, which must therefore stay alive for the whole call.
// Type and key come from the storage, shape and strides from the two tuples.
bool PickleMachine::rebuild_tensor(const PickleValue & args, Failure & why) {
    const std::vector<PickleValue> & a       = args.items();
    const PickleStorageInfo &        storage = a[0].storage();
    PickleTensorInfo                 info;
    TensorStorage &                  ts = info.tensor_storage;
    ts.type                             = storage.type;
    ts.is_f64                           = storage.is_f64;
    ts.is_i64                           = storage.is_i64;
    ts.storage_key                      = storage.key;
    const int64_t offset                = a[1].int_value;
    if (offset < 0 || storage.element_size == 0 ||
        (uint64_t) offset > std::numeric_limits<uint64_t>::max() / storage.element_size) {
        return fail(why, "invalid tensor storage offset in torch pickle");
    }
    // The pickle counts the offset in elements, the description in bytes: offset 10 in a storage
    // of 4-byte elements becomes 40.
    ts.offset = (uint64_t) offset * storage.element_size;
    for (const PickleValue & s : a[2].items()) {
        // The count is tested before the write, so a sixth dimension is refused and not stored.
        if (s.kind != PickleKind::Int || ts.n_dims >= 5) {
            return fail(why);
        }
        ts.ne[ts.n_dims++] = s.int_value;
    }
    for (const PickleValue & s : a[3].items()) {
        if (s.kind != PickleKind::Int || info.stride_count >= 5) {
            return fail(why);
        }
        info.strides[info.stride_count++] = s.int_value;
    }
    if (!tensor_layout_is_valid(info, storage.element_size)) {
        return fail(why, "invalid tensor shape or stride in torch pickle");
    }
    return charge(sizeof(PickleNode) + sizeof(PickleTensorInfo) + ts.storage_key.size(), why) &&
           push(make_tensor_value(info), why);
}

// Calls no function. An empty OrderedDict and torch's two tensor-rebuild functions are modelled;
// any other callable or argument shape yields None, which fills the result's place on the stack so
// that the parse can go on.
bool PickleMachine::reduce(Failure & why) {
    if (stack_.size() < 2) {
        return fail(why);
    }
    // The arguments lie above the callable, so they come off first. Moving them into a local keeps
    // them alive while `rebuild_tensor` refers into them.
    const PickleValue args = std::move(stack_.back());
    stack_.pop_back();
    const PickleValue callable = std::move(stack_.back());
    stack_.pop_back();
    if (callable.kind == PickleKind::Global && args.kind == PickleKind::Tuple) {
        const std::string &              name = callable.text();
        const std::vector<PickleValue> & a    = args.items();
        if (name == "collections.OrderedDict" && a.empty()) {
            return push_node(make_node_value(PickleKind::OrderedDict), why);
        }
        if ((name == "torch._utils._rebuild_tensor_v2" || name == "torch._utils._rebuild_tensor") && a.size() >= 4 &&
            a[0].kind == PickleKind::Storage && a[1].kind == PickleKind::Int && a[2].kind == PickleKind::Tuple &&
            a[3].kind == PickleKind::Tuple) {
            return rebuild_tensor(args, why);
        }
    }
    return push(make_value(PickleKind::None), why);
}

bool PickleMachine::run(PickleValue & result, Failure & why) {
    // Two header bytes are required: PROTO (0x80) and a version from 2 to 5.
    if (size_ < 2 || data_[0] != 0x80 || data_[1] < 2 || data_[1] > 5) {
        return fail(why, "unsupported torch pickle protocol");
    }
    pos_ = 2;
    const uint8_t * p = nullptr;
    std::string     line;
    for (;;) {
        if (pos_ >= size_) {
            return fail(why, "unterminated torch state_dict pickle");
        }
        // Kept for the message about an unknown opcode, since `pos_` has moved on by then.
        const size_t  at = pos_;
        const uint8_t op = data_[pos_++];
        switch (op) {
            case 0x28:  // MARK
                if (!push(make_value(PickleKind::Mark), why)) {
                    return false;
                }
                break;
            case 0x29:  // EMPTY_TUPLE
                if (!push_node(make_node_value(PickleKind::Tuple), why)) {
                    return false;
                }
                break;
            case 0x2e:  // STOP
                if (stack_.empty()) {
                    return fail(why, "empty torch pickle stack");
                }
                // Only the top counts; values left below it are dropped with the machine.
                result = std::move(stack_.back());
                return true;
            case 0x30:  // POP
                if (stack_.empty()) {
                    return fail(why);
                }
                stack_.pop_back();
                break;
            case 0x31: {  // POP_MARK
                const int64_t m = top_mark();
                if (m < 0) {
                    return fail(why);
                }
                // Removes the mark along with everything above it: a mark at index 2 leaves two
                // values.
                stack_.resize((size_t) m);
                break;
            }
            case 0x32:  // DUP
                if (stack_.empty()) {
                    return fail(why);
                }
                if (!push(PickleValue(stack_.back()), why)) {
                    return false;
                }
                break;
            case 0x42:
            case 0x54:
            case 0x58: {  // BINBYTES, BINSTRING, BINUNICODE
                if (!read_bytes(4, p)) {
                    return fail(why);
                }
                // Read as signed, so lengths from 2 GiB up come out negative and are refused.
                // Bytes and text both become String values.
                const int32_t n = le_i32(p);
                if (n < 0 || !read_bytes((size_t) n, p) || !push_string(p, (size_t) n, PickleKind::String, why)) {
                    return fail(why, why.message);
                }
                break;
            }
            case 0x43:
            case 0x55:
            case 0x8c: {  // SHORT_BINBYTES, SHORT_BINSTRING, SHORT_BINUNICODE
                if (!read_bytes(1, p)) {
                    return fail(why);
                }
                const size_t n = p[0];
                if (!read_bytes(n, p) || !push_string(p, n, PickleKind::String, why)) {
                    return fail(why, why.message);
                }
                break;
            }
            case 0x8d:
            case 0x8e:
            case 0x96: {  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                if (!read_bytes(8, p)) {
                    return fail(why);
                }
                uint64_t n = 0;
                for (int i = 7; i >= 0; --i) {
                    n = (n << 8) | p[i];
                }
                // Compared at 64 bits before the cast: where `size_t` has 32 bits, 0x100000001
                // would otherwise shrink to 1 and pass.
                if (n > size_ - pos_ || !read_bytes((size_t) n, p) || !push_string(p, (size_t) n, PickleKind::String, why)) {
                    return fail(why, why.message);
                }
                break;
            }
            case 0x53: {  // STRING
                if (!read_line(line)) {
                    return fail(why);
                }
                // The size test keeps a lone quote from counting as both ends. Escapes inside the
                // quotes are left as written.
                if (line.size() >= 2 && (line[0] == '\'' || line[0] == '"') && line.back() == line[0]) {
                    line = line.substr(1, line.size() - 2);
                }
                if (!push_string(reinterpret_cast<const uint8_t *>(line.data()), line.size(), PickleKind::String, why)) {
                    return false;
                }
                break;
            }
            case 0x56:  // UNICODE
                if (!read_line(line)) {
                    return fail(why);
                }
                if (!push_string(reinterpret_cast<const uint8_t *>(line.data()), line.size(), PickleKind::String, why)) {
                    return false;
                }
                break;
            case 0x46:  // FLOAT
                if (!read_line(line)) {
                    return fail(why);
                }
                // The number is not kept, but None must take its place so that the tuples and
                // dictionaries around it keep their shape.
                if (!push(make_value(PickleKind::None), why)) {
                    return false;
                }
                break;
            case 0x47:  // BINFLOAT
                if (!read_bytes(8, p)) {
                    return fail(why);
                }
                if (!push(make_value(PickleKind::None), why)) {
                    return false;
                }
                break;
            case 0x49:  // INT
                if (!read_line(line)) {
                    return fail(why);
                }
                if (!int_text(line, why)) {
                    return false;
                }
                break;
            case 0x4a:  // BININT
                if (!read_bytes(4, p)) {
                    return fail(why);
                }
                if (!push_int(le_i32(p), why)) {
                    return false;
                }
                break;
            case 0x4b:  // BININT1
                if (!read_bytes(1, p)) {
                    return fail(why);
                }
                if (!push_int(p[0], why)) {
                    return false;
                }
                break;
            case 0x4d:  // BININT2
                if (!read_bytes(2, p)) {
                    return fail(why);
                }
                // Both bytes are unsigned, so the result runs from 0 to 65,535: the bytes 34 12
                // give 0x1234 = 4,660.
                if (!push_int(p[0] | (p[1] << 8), why)) {
                    return false;
                }
                break;
            case 0x4c:  // LONG
                if (!read_line(line)) {
                    return fail(why);
                }
                if (!line.empty() && line.back() == 'L') {
                    line.pop_back();
                }
                if (!push_int(parse_int_text(line), why)) {
                    return false;
                }
                break;
            case 0x8a: {  // LONG1
                if (!read_bytes(1, p)) {
                    return fail(why);
                }
                const size_t n = p[0];
                // Up to eight bytes fit an int64. Longer integers stop the parse, among them the
                // ten-byte one that `pickle_object_is_torch_magic_number` matches.
                if (n > 8 || !read_bytes(n, p)) {
                    return fail(why);
                }
                uint64_t v = 0;
                for (size_t i = n; i-- > 0;) {
                    v = (v << 8) | p[i];
                }
                // The bytes are two's complement, cut to the length needed. One byte FF becomes
                // -1; 00 80 is first 0x8000 and then -32,768. Eight bytes are left out because
                // they are complete already and a shift by 64 is undefined; zero bytes mean 0.
                if (n > 0 && n < 8 && (p[n - 1] & 0x80) != 0) {
                    v |= ~uint64_t(0) << (8 * n);  // sign-extend
                }
                if (!push_int((int64_t) v, why)) {
                    return false;
                }
                break;
            }
            case 0x4e:  // NONE
                if (!push(make_value(PickleKind::None), why)) {
                    return false;
                }
                break;
            case 0x88:
            case 0x89: {  // NEWTRUE, NEWFALSE
                PickleValue v = make_value(PickleKind::Bool);
                v.bool_value  = op == 0x88;
                if (!push(std::move(v), why)) {
                    return false;
                }
                break;
            }
            case 0x5d:
            case 0x8f:  // EMPTY_LIST, EMPTY_SET
                // Sets are kept as lists, so ADDITEMS can share the path of APPENDS; repeated
                // members are not merged.
                if (!push_node(make_node_value(PickleKind::List), why)) {
                    return false;
                }
                break;
            case 0x7d:  // EMPTY_DICT
                if (!push_node(make_node_value(PickleKind::Dict), why)) {
                    return false;
                }
                break;
            case 0x6c:
            case 0x74:
            case 0x91: {  // LIST, TUPLE, FROZENSET
                const int64_t m = top_mark();
                if (m < 0) {
                    return op == 0x6c ? fail(why, "torch pickle list without mark") : fail(why);
                }
                // The mark sits at m, so the values start at m + 1. If nothing follows the mark,
                // the result is an empty container.
                if (!build_sequence(op == 0x74 ? PickleKind::Tuple : PickleKind::List, (size_t) m + 1, true, why)) {
                    return false;
                }
                break;
            }
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1..3
                // 0x85, 0x86 and 0x87 give 1, 2 and 3. No mark is involved, so a stack with fewer
                // values has to be refused before the subtraction.
                const size_t n = (size_t) (op - 0x84);
                if (stack_.size() < n || !build_sequence(PickleKind::Tuple, stack_.size() - n, false, why)) {
                    return fail(why, why.message);
                }
                break;
            }
            case 0x61: {  // APPEND
                if (stack_.size() < 2 || stack_[stack_.size() - 2].kind != PickleKind::List) {
                    return fail(why);
                }
                // the same path as APPENDS, without a mark
                PickleValue  value = std::move(stack_.back());
                // Once the value is off, the list is the top of the stack and stays there as the
                // result.
                stack_.pop_back();
                PickleNode * node = writable(stack_.back(), why);
                if (node == nullptr || !charge(sizeof(PickleValue), why) || !deepen(*node, value, why)) {
                    return false;
                }
                node->items.push_back(std::move(value));
                break;
            }
            case 0x65:
            case 0x90: {  // APPENDS, ADDITEMS
                const int64_t m = top_mark();
                if (m < 1 || stack_[(size_t) m - 1].kind != PickleKind::List) {
                    return fail(why);
                }
                if (!append_items((size_t) m + 1, why)) {
                    return false;
                }
                break;
            }
            case 0x73: {  // SETITEM
                if (stack_.size() < 3 || !is_dict(stack_[stack_.size() - 3])) {
                    return fail(why);
                }
                // In [dict, key, value] the key is at `first` and the dictionary just below it;
                // the final resize leaves the dictionary on top.
                const size_t first = stack_.size() - 2;
                if (!set_items(stack_[first - 1], &stack_[first], 2, why)) {
                    return false;
                }
                stack_.resize(first);
                break;
            }
            case 0x75: {  // SETITEMS
                const int64_t m = top_mark();
                if (m < 1 || !is_dict(stack_[(size_t) m - 1])) {
                    return fail(why);
                }
                // For [dict, mark, k1, v1, k2, v2] the mark is at 1, `first` is 2, and four values
                // make two pairs. The resize to 1 then keeps the dictionary alone.
                const size_t first = (size_t) m + 1;
                if (!set_items(stack_[(size_t) m - 1], stack_.data() + first, stack_.size() - first, why)) {
                    return false;
                }
                stack_.resize((size_t) m);
                break;
            }
            case 0x62:  // BUILD: the state is dropped, the object stays as it is
                if (stack_.size() < 2) {
                    return fail(why);
                }
                stack_.pop_back();
                break;
            case 0x63: {  // GLOBAL
                std::string module;
                if (!read_line(module) || !read_line(line)) {
                    return fail(why);
                }
                // Only the joined name is kept, for example torch._utils._rebuild_tensor_v2.
                // `reduce` and `parse_storage_type` compare it as text, and nothing is imported.
                if (!push_node(make_global_value(module + "." + line), why)) {
                    return false;
                }
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                const size_t n = stack_.size();
                if (n < 2 || stack_[n - 1].kind != PickleKind::String || stack_[n - 2].kind != PickleKind::String) {
                    return fail(why);
                }
                // Built before the resize, which destroys the two strings. The module lies below
                // the name.
                PickleValue g = make_global_value(stack_[n - 2].text() + "." + stack_[n - 1].text());
                stack_.resize(n - 2);
                if (!push_node(std::move(g), why)) {
                    return false;
                }
                break;
            }
            case 0x52:  // REDUCE
                if (!reduce(why)) {
                    return false;
                }
                break;
            case 0x51:  // BINPERSID
                if (!binpersid(why)) {
                    return false;
                }
                break;
            case 0x68:
            case 0x6a: {  // BINGET, LONG_BINGET
                int32_t key = 0;
                if (!read_memo_key(op == 0x68, key)) {
                    return fail(why);
                }
                // An unknown key stops the parse without a message. Indexing the map instead would
                // add an empty entry and shift the keys that MEMOIZE derives from its size.
                auto it = memo_.find(key);
                if (it == memo_.end()) {
                    return fail(why);
                }
                if (!push(PickleValue(it->second), why)) {
                    return false;
                }
                break;
            }
            case 0x71:
            case 0x72:
            case 0x94: {  // BINPUT, LONG_BINPUT, MEMOIZE
                // MEMOIZE has no operand and numbers entries by the memo's size: with keys 0 to 2
                // in use it takes 3. The other two opcodes replace this value with the key they
                // read.
                int32_t key = (int32_t) memo_.size();  // MEMOIZE
                if (op != 0x94 && !read_memo_key(op == 0x71, key)) {
                    return fail(why);
                }
                if (stack_.empty()) {
                    return fail(why);
                }
                // A memo entry creates no node, yet its map slot costs memory, so it is charged at
                // twice a value's size, also when it overwrites a key.
                if (!charge(sizeof(PickleValue) * 2, why)) {
                    return false;
                }
                memo_[key] = stack_.back();
                break;
            }
            case 0x95:  // FRAME: the length is not needed
                // Only the length is passed over; the frame's content follows as ordinary opcodes.
                if (!read_bytes(8, p)) {
                    return fail(why);
                }
                break;
            default: {
                // The operands of an unknown opcode have an unknown length, so there is no way to
                // step past it.
                char message[96];
                snprintf(message, sizeof(message), "unsupported torch pickle opcode 0x%02X at offset %zu", op, at);
                return fail(why, message);
            }
        }
    }
}

} // namespace

// Appends to `out` and fills `storage_nbytes`; neither is cleared first. Returns true only if this
// call added at least one tensor. `data` is needed only during the call, since names and keys are
// copied out of it.
bool parse_torch_state_dict_pickle(const uint8_t * data, size_t size, std::vector<TensorStorage> & out,
                                   std::unordered_map<std::string, uint64_t> & storage_nbytes, std::string * error) {
    Failure why;
    bool    ok = false;
    // Turns a failed allocation into an ordinary refusal, so the caller sees false and a message.
    try {
        PickleValue   top;
        PickleMachine machine(data, size, storage_nbytes);
        if (machine.run(top, why)) {
            // Compared with the size afterwards, so tensors the caller already had do not count as
            // a find.
            const size_t before = out.size();
            collect_tensors_from_pickle_value(top, out);
            ok = out.size() > before;
            if (!ok) {
                why.failed  = true;
                why.message = "torch pickle does not contain a supported state_dict";
            }
        }
    } catch (const std::bad_alloc &) {
        why.failed  = true;
        why.message = "out of memory while reading a torch pickle";
    }
    // A silent refusal leaves the caller's earlier error text in place.
    if (!ok && !why.message.empty() && error != nullptr) {
        *error = why.message;
    }
    return ok;
}

// Finds where one pickle ends by stepping over opcodes and operands without building values.
// Searching for the STOP byte alone would not do, since 0x2E is also the dot in a name such as
// 'a.weight'. `length` includes STOP and is written only on success. Some opcodes accepted here
// are unknown to the machine, so a true result does not mean that the object can be parsed.
bool skip_pickle_object(const uint8_t * data, size_t size, size_t & length) {
    size_t pos = 0;
    auto   skip = [&](size_t n) {
        if (n > size - pos) {
            return false;
        }
        pos += n;
        return true;
    };
    auto skip_line = [&]() {
        const void * nl = memchr(data + pos, '\n', size - pos);
        if (nl == nullptr) {
            return false;
        }
        pos = (size_t) (static_cast<const uint8_t *>(nl) - data) + 1;
        return true;
    };
    // Reads a little-endian length and steps over it, which leaves `pos` at the first byte it
    // counts: 05 00 00 00 with width 4 gives 5.
    auto length_of = [&](int width, uint64_t & n) {
        if ((size_t) width > size - pos) {
            return false;
        }
        n = 0;
        for (int i = width - 1; i >= 0; --i) {
            n = (n << 8) | data[pos + (size_t) i];
        }
        pos += (size_t) width;
        return true;
    };
    while (pos < size) {
        const uint8_t op = data[pos++];
        uint64_t      n  = 0;
        bool          ok = true;
        switch (op) {
            case 0x2e:
                length = pos;
                return true;
            // No operand follows these, so the next byte is again an opcode.
            case 0x28: case 0x29: case 0x30: case 0x31: case 0x32: case 0x4e: case 0x51: case 0x52:
            case 0x5d: case 0x61: case 0x62: case 0x65: case 0x6c: case 0x6f: case 0x73: case 0x74:
            case 0x75: case 0x7d: case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89:
            case 0x8f: case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
                break;
            case 0x4b: case 0x68: case 0x71: case 0x80: case 0x82:
                ok = skip(1);
                break;
            case 0x4d: case 0x83:
                ok = skip(2);
                break;
            case 0x4a: case 0x6a: case 0x72: case 0x84:
                ok = skip(4);
                break;
            // For FRAME (0x95) these eight bytes are the length, not the content, which has to be
            // walked to find the STOP inside it.
            case 0x47: case 0x95:
                ok = skip(8);
                break;
            // Includes LONG1 (0x8a), whose one-byte count stands before the number. Counts above 8
            // are passed over here, though the machine refuses them.
            case 0x43: case 0x55: case 0x8a: case 0x8c:
                ok = length_of(1, n) && skip((size_t) n);
                break;
            case 0x42: case 0x54: case 0x58: case 0x8b:
                ok = length_of(4, n) && skip((size_t) n);
                break;
            case 0x8d: case 0x8e: case 0x96:
                ok = length_of(8, n) && n <= size - pos && skip((size_t) n);
                break;
            case 0x46: case 0x49: case 0x4c: case 0x50: case 0x53: case 0x56:
                ok = skip_line();
                break;
            case 0x63: case 0x69:
                // Two text lines follow, a module and a name.
                ok = skip_line() && skip_line();
                break;
            default:
                ok = false;
                break;
        }
        if (!ok) {
            return false;
        }
    }
    return false;
}

// Compares raw bytes because a ten-byte integer does not fit an int64. The expected object is
// PROTO with its version, LONG1 with count 10, ten bytes and STOP: 2 + 2 + 10 + 1 = 15 bytes, a
// length tested before any byte is read. The version byte is not compared.
bool pickle_object_is_torch_magic_number(const uint8_t * data, size_t length) {
    static const uint8_t magic[10] = { 0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19 };
    return length >= 15 && data[0] == 0x80 && data[2] == 0x8a && data[3] == 10 && memcmp(data + 4, magic, 10) == 0 &&
           data[14] == 0x2e;
}

// Reads a pickle that holds one small number: two header bytes, then BININT, BININT2 or BININT1,
// then STOP, which need at least 8, 6 or 5 bytes. For 80 02 4D E9 03 2E the result is 0x03E9 =
// 1,001. `value` is already written when the STOP test fails, so use it only after true.
bool parse_pickle_uint32_object(const uint8_t * data, size_t length, uint32_t & value) {
    // Four bytes are enough to read the opcode at index 2; each case then tests the length for its
    // own operand.
    if (length < 4 || data[0] != 0x80) {
        return false;
    }
    switch (data[2]) {
        case 0x4a:
            if (length < 8) {
                return false;
            }
            // Taken as unsigned, unlike in the machine: FF FF FF FF is 4,294,967,295 here and -1
            // there.
            value = (uint32_t) data[3] | ((uint32_t) data[4] << 8) | ((uint32_t) data[5] << 16) | ((uint32_t) data[6] << 24);
            return data[7] == 0x2e;
        case 0x4d:
            if (length < 6) {
                return false;
            }
            value = (uint32_t) data[3] | ((uint32_t) data[4] << 8);
            return data[5] == 0x2e;
        case 0x4b:
            if (length < 5) {
                return false;
            }
            value = data[3];
            return data[4] == 0x2e;
        default:
            return false;
    }
}
