// The GGUF reader: one routine that turns a byte source (file, open file,
// buffer or caller callback) into a gguf_context and, on request, a tensor
// context with one tensor per tensor info.
#include "gguf-impl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

// Fixed caps on sizes read from a file, besides the bytes the source holds.
static constexpr uint64_t GGUF_MAX_STRING_LENGTH = uint64_t(1) << 30;
// Counts elements, not bytes: an array of 8-byte values at this cap would still take 8 GiB. The
// check against the bytes left in the source is made besides it.
static constexpr uint64_t GGUF_MAX_ARRAY_ELEMENTS = uint64_t(1) << 30;

// ---------------------------------------------------------------------------
// Built-in sources
// ---------------------------------------------------------------------------

struct gguf_file_source {
    // Borrowed: the reader neither opens nor closes it here. gguf_init_from_file closes its own
    // handle once reading is over.
    FILE *   file;
    // Must start equal to the real file position. gguf_file_read_cb seeks when the wanted offset
    // differs from it, so a wrong value would make it read the wrong bytes without any error.
    uint64_t pos; // where the file is known to stand
};

// Returns the number of bytes stored in dst. A count below len, 0 included, tells
// gguf_reader::read_raw that the source has ended or failed, so there is no separate error code.
static size_t gguf_file_read_cb(void * user_data, void * dst, uint64_t offset, size_t len) {
    DADE_ASSERT(len > 0);
    gguf_file_source * src = static_cast<gguf_file_source *>(user_data);
    // The reader asks for consecutive offsets, so the seek is skipped nearly throughout. It is
    // needed after the reader steps over padding without reading it, which happens before the data
    // section.
    if (offset != src->pos) {
        // fseeko takes a signed offset. A value of 2^63 or more would turn negative, so it is
        // answered as a failed read.
        if (int64_t(offset) < 0) {
            return 0;
        }
        if (fseeko(src->file, off_t(offset), SEEK_SET) != 0) {
            return 0;
        }
        // Updated after the seek has succeeded: when fseeko fails, pos keeps its old value and the
        // next call tries to seek again.
        src->pos = offset;
    }
    const size_t nread = fread(dst, 1, len, src->file);
    // Advances by what was really read, so that pos stays right after a short read too.
    src->pos += nread;
    return nread;
}

struct gguf_buffer_source {
    // Borrowed for the length of the read. Bytes are copied out of it, so the resulting context
    // keeps no pointer into the buffer.
    const uint8_t * data;
    size_t          size;
};

static size_t gguf_buffer_read_cb(void * user_data, void * dst, uint64_t offset, size_t len) {
    DADE_ASSERT(len > 0);
    const gguf_buffer_source * src = static_cast<const gguf_buffer_source *>(user_data);
    // Testing offset first keeps the subtraction from wrapping. Comparing the rest with len avoids
    // the sum offset + len, which could overflow: with size 100, offset 90 and len 20, 10 < 20
    // refuses the read.
    if (offset > src->size || src->size - offset < len) {
        return 0; // all or nothing
    }
    memcpy(dst, src->data + offset, len);
    return len;
}

// ---------------------------------------------------------------------------
// Reader record and primitives
// ---------------------------------------------------------------------------

struct gguf_reader {
    // Called with user_data, a destination, an absolute source offset and a length above 0. It
    // returns the bytes delivered, and fewer than asked means the end or an error.
    gguf_read_callback read_cb;
    void *             user_data;
    // Must be at least 1, or read_raw would ask for empty chunks and make no progress. The entry
    // points use UINT64_MAX where there is no limit.
    uint64_t           max_read;      // largest byte count of one callback call
    // Differs from 0 when a file is read from a position other than its start. The padding before
    // the data section is measured from here, not from the start of the file.
    uint64_t           start_offset;  // source offset of the GGUF start
    uint64_t           offset;        // source offset of the next byte
    // The budget against which lengths and counts found in the file are checked before memory is
    // requested for them. It shrinks in step with offset, both in read_raw and where the padding
    // is skipped.
    uint64_t           nbytes_remain; // bytes the source still holds after offset

    // The one place that calls the callback; the other read methods end up here. It succeeds when
    // all n bytes have arrived. On failure dst may be partly written, so callers drop the value.
    bool read_raw(void * dst, uint64_t n) {
        // An empty string or an empty data section needs no bytes, even at the end of the source.
        // The built-in callbacks assert len > 0, so they must not be called for it.
        if (n == 0) {
            return true;
        }
        // Refused before any callback, so a source is not asked for bytes past its stated size.
        if (nbytes_remain < n) {
            return false;
        }
        uint64_t total_nread = 0;
        bool     short_read  = false;
        while (total_nread < n) {
            // With max_read 64 and n 150 the callback is asked for 64, 64 and 22 bytes, at offsets
            // that follow on from one another.
            const uint64_t chunk = std::min(n - total_nread, max_read);
            const size_t nread = read_cb(user_data, static_cast<uint8_t *>(dst) + total_nread,
                                         offset + total_nread, size_t(chunk));
            total_nread += nread;
            // A short chunk is final and is not retried. A callback that can deliver less than
            // asked for the moment has to loop by itself until len is reached.
            if (nread < chunk) {
                short_read = true;
                break;
            }
        }
        DADE_ASSERT(total_nread <= nbytes_remain);
        offset += total_nread;
        // After a short read the source counts as exhausted, whatever size was stated for it.
        // Later reads of one byte or more then fail at the check above without calling the
        // callback.
        nbytes_remain = short_read ? 0 : nbytes_remain - total_nread;
        return !short_read && total_nread >= n;
    }

    // Copies the bytes straight into the value with no swapping, so the source must have the byte
    // order of the host. The version check in the header catches a mismatch early.
    template <typename T>
        requires std::is_arithmetic_v<T>
    bool read(T & dst) {
        return read_raw(&dst, sizeof(dst));
    }

    // A plain overload wins over the template for bool. It takes one byte and maps each non-zero
    // value to true; copying a byte such as 2 directly into a bool would be undefined behaviour.
    bool read(bool & dst) {
        int8_t tmp = -1;
        if (!read_raw(&tmp, 1)) {
            return false;
        }
        dst = tmp != 0;
        return true;
    }

    // A string is an 8-byte length followed by that many bytes, with no terminator. Both limits
    // are tested before the resize, so a false length cannot cause a huge allocation. The resize
    // may still throw, and the callers catch that.
    bool read(std::string & dst) {
        uint64_t size = 0;
        if (!read(size)) {
            return false;
        }
        if (size > GGUF_MAX_STRING_LENGTH) {
            DADE_LOG_ERROR("%s: string length %" PRIu64 " exceeds maximum %" PRIu64 "\n",
                           "read", size, GGUF_MAX_STRING_LENGTH);
            return false;
        }
        if (size > nbytes_remain) {
            DADE_LOG_ERROR("%s: string length %" PRIu64 " exceeds remaining file size %" PRIu64 " bytes\n",
                           "read", size, nbytes_remain);
            return false;
        }
        dst.resize(size);
        // The bytes are kept as they are, zero bytes included. Keys are checked for them later,
        // while string values may contain them.
        return read_raw(dst.data(), size);
    }

    template <typename T>
    bool read(std::vector<T> & dst, const uint64_t n) {
        // strings start with their 8-byte length
        const uint64_t elem_size = std::is_same_v<T, std::string> ? 8 : sizeof(T);
        // Dividing the remaining bytes avoids overflow in n * elem_size. For 1000 floats with 3999
        // bytes left, 3999 / 4 = 999 is below 1000 and the array is refused. For strings the 8
        // bytes are a lower bound, and each string checks its own length again.
        if (n > GGUF_MAX_ARRAY_ELEMENTS || nbytes_remain / elem_size < n) {
            return false;
        }
        dst.resize(n);
        // Goes through the single-value overloads, so that bools are normalised and strings get
        // their limits. It also suits std::vector<bool>, which has no contiguous storage to read
        // into.
        for (uint64_t i = 0; i < n; ++i) {
            T tmp{};
            if (!read(tmp)) {
                return false;
            }
            dst[i] = std::move(tmp);
        }
        return true;
    }
};

// A value that cannot be held in memory fails its pair like a malformed
// one; single values are covered as well as arrays.
template <typename T>
static bool gguf_read_emplace_helper(gguf_reader & gr, std::vector<struct gguf_kv> & kv, const std::string & key,
                                     const bool is_array, const uint64_t n) {
    // The pair is appended after its value has been read in full, so a failed read adds no pair to
    // kv. The key must already be non-empty and free of zero bytes, because the gguf_kv
    // constructors assert both and would end the process.
    try {
        if (is_array) {
            std::vector<T> value;
            if (!gr.read(value, n)) {
                return false;
            }
            // For strings the rvalue selects the constructor that takes over the vector. For other
            // element types it binds to the const reference and the elements are copied into the
            // pair's byte storage.
            kv.emplace_back(key, std::move(value));
        } else {
            T value{};
            if (!gr.read(value)) {
                return false;
            }
            // For a std::string the non-template constructor is chosen, which stores the text in
            // data_string. The other types go through the template that copies the raw bytes.
            kv.emplace_back(key, value);
        }
    } catch (std::length_error &) {
        DADE_LOG_ERROR("%s: encountered length_error while reading value for key '%s'\n", __func__, key.c_str());
        return false;
    } catch (std::bad_alloc &) {
        DADE_LOG_ERROR("%s: encountered bad_alloc error while reading value for key '%s'\n", __func__, key.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

// The smallest encodings of a key/value pair (a one-byte key and a one-byte
// value) and of a tensor info (an empty name and no extents). Room is
// reserved ahead for as many records as the file counts, but never for more
// than the source has bytes for nor more than GGUF_MAX_RESERVE: a count in
// the file costs no more memory than the records that could follow it, and
// a file that tells the truth gets no spare room.
static constexpr uint64_t GGUF_MIN_KV_BYTES     = 8 + 1 + 4 + 1;
// A length, a dimension count, a type and an offset: 24 bytes, so 2400 remaining bytes can hold no
// more than 100 tensor infos.
static constexpr uint64_t GGUF_MIN_TENSOR_BYTES = 8 + 4 + 4 + 8;
static constexpr uint64_t GGUF_MAX_RESERVE      = uint64_t(1) << 16;

// Takes the smallest of three bounds. A count of 1000000 pairs with 1400 bytes left reserves 1400
// / 14 = 100 places. The count must already be known not to be negative, since the cast would make
// it huge. Reserving too few is harmless, as the vector grows.
static size_t gguf_records_to_reserve(int64_t count, uint64_t nbytes_remain, uint64_t min_record_bytes) {
    return size_t(std::min({ uint64_t(count), nbytes_remain / min_record_bytes, GGUF_MAX_RESERVE }));
}

// A set of record indices looked up by the key or name of the record, so
// that duplicates are found without a second copy of every text.
template <typename Records, const char * (*text_of)(const Records &, size_t)>
struct gguf_index_set {
    // An index hashes as the text it stands for, so a lookup by text lands in the same bucket as
    // the stored index. is_transparent in both functors lets find take a string_view without first
    // making a record of it.
    struct hash {
        using is_transparent = void;
        // Points to the vector object, not to its elements. The vector may reallocate while it
        // grows, because elements are looked up anew at each call.
        const Records * records;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
        size_t operator()(size_t i) const noexcept { return (*this)(std::string_view(text_of(*records, i))); }
    };
    // Must agree with hash: texts that compare equal have to hash equally. Both therefore view a
    // record through text_of, up to its first zero byte.
    struct equal {
        using is_transparent = void;
        const Records * records;
        std::string_view view(std::string_view s) const { return s; }
        std::string_view view(size_t i) const { return text_of(*records, i); }
        template <typename A, typename B> bool operator()(const A & a, const B & b) const { return view(a) == view(b); }
    };

    std::unordered_set<size_t, hash, equal> set;

    // The record vector must stay at the same address and outlive the set. Records already
    // inserted must keep their index and text, or later lookups would search the wrong bucket.
    explicit gguf_index_set(const Records & records) : set(0, hash{ &records }, equal{ &records }) {}

    bool contains(std::string_view s) const { return set.find(s) != set.end(); }
    // The record must already stand in the vector at index i, since inserting hashes its text.
    // Callers therefore append first and then pass size() - 1.
    void insert(size_t i) { set.insert(i); }
};

// The conversion to a C string loses nothing, as keys with a zero byte are refused before they are
// stored.
static const char * gguf_kv_key_of(const std::vector<gguf_kv> & kv, size_t i) {
    return kv[i].key.c_str();
}

static const char * gguf_info_name_of(const std::vector<gguf_tensor_info> & info, size_t i) {
    return info[i].t.name;
}

// Whether dade_new_tensor accepts these extents: it refuses an element count
// that reaches INT64_MAX, which the container's own bound still lets through.
static bool gguf_tensor_extents_creatable(const int64_t * ne) {
    // Extents of 0 and 1 are left out of the running product, which makes
    // this test at least as strict as the one of dade_new_tensor.
    int64_t nelements = ne[0];
    for (int i = 1; i < DADE_MAX_DIMS; ++i) {
        if (ne[i] >= 2) {
            if (INT64_MAX / ne[i] <= nelements) {
                return false;
            }
            nelements *= ne[i];
        }
    }
    return true;
}

// Reads strictly in file order: magic, header, pairs, tensor infos, padding, data. Each stage
// relies on the checks of the one before. A failure frees ctx and returns null; on success the
// caller owns the returned context and, if requested, the tensor context.
static struct gguf_context * gguf_init_from_reader(gguf_reader & gr, struct gguf_init_params params) {
    struct gguf_context * ctx = gguf_init_empty();

    // magic
    {
        char magic[4];
        if (!gr.read_raw(magic, sizeof(magic))) {
            DADE_LOG_ERROR("%s: failed to read magic\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        if (memcmp(magic, GGUF_MAGIC, sizeof(magic)) != 0) {
            char c[4];
            // Unprintable bytes are replaced so that arbitrary input does not reach the log. The
            // cast matters because isprint is undefined for negative values other than EOF.
            for (int i = 0; i < 4; ++i) {
                c[i] = isprint(uint8_t(magic[i])) ? magic[i] : '?';
            }
            DADE_LOG_ERROR("%s: invalid magic characters: '%c%c%c%c', expected 'GGUF'\n", __func__,
                           c[0], c[1], c[2], c[3]);
            gguf_free(ctx);
            return nullptr;
        }
    }

    // header
    int64_t n_kv      = 0;
    // The tensor count stands before the pair count in the header, although the pairs themselves
    // come first in the body.
    int64_t n_tensors = 0;
    {
        bool ok = gr.read(ctx->version);
        if (ok && ctx->version == 0) {
            DADE_LOG_ERROR("%s: bad GGUF version: %" PRIu32 "\n", __func__, ctx->version);
            ok = false;
        }
        // A small version number read in the wrong byte order has its value in the upper bytes: 3
        // becomes 0x03000000, whose low 16 bits are 0. This test precedes the upper limit so that
        // the message names the likely cause.
        if (ok && (ctx->version & 0x0000FFFF) == 0) {
            DADE_LOG_ERROR("%s: failed to load model: this GGUF file version %" PRIu32 " is extremely large, "
                           "is there a mismatch between the host and model endianness?\n", __func__, ctx->version);
            ok = false;
        }
        if (ok && ctx->version == 1) {
            DADE_LOG_ERROR("%s: GGUFv1 is no longer supported, please use a more up-to-date version\n", __func__);
            ok = false;
        }
        if (ok && ctx->version > GGUF_VERSION) {
            DADE_LOG_ERROR("%s: this GGUF file is version %" PRIu32 " but this software only supports up to version %d\n",
                           __func__, ctx->version, GGUF_VERSION);
            ok = false;
        }

        if (ok && gr.read(n_tensors)) {
            static constexpr size_t max_n_tensors = SIZE_MAX / sizeof(gguf_tensor_info);
            // The unsigned cast folds two tests into one: a negative count becomes at least 2^63
            // and exceeds the limit. What passes is non-negative, which the loops and
            // gguf_records_to_reserve depend on.
            if (uint64_t(n_tensors) > max_n_tensors) {
                DADE_LOG_ERROR("%s: number of tensors is %lli but must be in [0, %zu]\n",
                               __func__, (long long) n_tensors, max_n_tensors);
                ok = false;
            }
        } else {
            ok = false;
        }

        if (ok && gr.read(n_kv)) {
            static constexpr size_t max_n_kv = SIZE_MAX / sizeof(gguf_kv);
            if (uint64_t(n_kv) > max_n_kv) {
                DADE_LOG_ERROR("%s: number of key value pairs is %lli but must be in [0, %zu]\n",
                               __func__, (long long) n_kv, max_n_kv);
                ok = false;
            }
        } else {
            ok = false;
        }

        if (!ok) {
            DADE_LOG_ERROR("%s: failed to read header\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
    }

    // key/value pairs
    {
        gguf_index_set<std::vector<gguf_kv>, gguf_kv_key_of> keys(ctx->kv);
        // Computed after the header has been read, so nbytes_remain covers just the part where
        // pairs can stand.
        ctx->kv.reserve(gguf_records_to_reserve(n_kv, gr.nbytes_remain, GGUF_MIN_KV_BYTES));
        bool ok = true;
        for (int64_t i = 0; ok && i < n_kv; ++i) {
            std::string key;
            try {
                ok = gr.read(key);
            } catch (std::length_error &) {
                DADE_LOG_ERROR("%s: encountered length_error while reading key %lli\n", __func__, (long long) i);
                ok = false;
            } catch (std::bad_alloc &) {
                DADE_LOG_ERROR("%s: encountered bad_alloc error while reading key %lli\n", __func__, (long long) i);
                ok = false;
            }
            if (!ok) {
                break;
            }
            // This and the next test must come before the value is read, because building a
            // gguf_kv with such a key would fail an assertion instead of returning an error.
            if (key.empty()) {
                DADE_LOG_ERROR("%s: key %lli is empty\n", __func__, (long long) i);
                ok = false;
                break;
            }
            if (gguf_key_has_zero_byte(key)) {
                DADE_LOG_ERROR("%s: key %lli contains a zero byte at position %zu\n", __func__, (long long) i,
                               key.find('\0'));
                ok = false;
                break;
            }
            // A set lookup keeps the check cheap for files with many pairs, where comparing with
            // each earlier key would take quadratic time.
            if (keys.contains(key)) {
                DADE_LOG_ERROR("%s: duplicate key '%s' for KV pair %lli\n", __func__, key.c_str(), (long long) i);
                ok = false;
                break;
            }

            // Read as a plain int32_t, so an unknown id from the file can be tested before it is
            // treated as an enum value. n is used for arrays alone.
            int32_t  type     = -1;
            bool     is_array = false;
            uint64_t n        = 1;
            ok = gr.read(type);
            if (ok && type == GGUF_TYPE_ARRAY) {
                is_array = true;
                // For an array the first type is just a marker. The element type overwrites it,
                // and the element count follows before the values.
                ok = gr.read(type) && gr.read(n);
            }
            if (!ok) {
                break;
            }

            switch (type) {
                case GGUF_TYPE_UINT8:   ok = gguf_read_emplace_helper<uint8_t>    (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_INT8:    ok = gguf_read_emplace_helper<int8_t>     (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_UINT16:  ok = gguf_read_emplace_helper<uint16_t>   (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_INT16:   ok = gguf_read_emplace_helper<int16_t>    (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_UINT32:  ok = gguf_read_emplace_helper<uint32_t>   (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_INT32:   ok = gguf_read_emplace_helper<int32_t>    (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_FLOAT32: ok = gguf_read_emplace_helper<float>      (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_BOOL:    ok = gguf_read_emplace_helper<bool>       (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_STRING:  ok = gguf_read_emplace_helper<std::string>(gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_UINT64:  ok = gguf_read_emplace_helper<uint64_t>   (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_INT64:   ok = gguf_read_emplace_helper<int64_t>    (gr, ctx->kv, key, is_array, n); break;
                case GGUF_TYPE_FLOAT64: ok = gguf_read_emplace_helper<double>     (gr, ctx->kv, key, is_array, n); break;
                // Reached when the element type of an array is itself an array: nested arrays are
                // refused along with unknown ids.
                case GGUF_TYPE_ARRAY:
                default:
                    DADE_LOG_ERROR("%s: key '%s' has invalid GGUF type %d\n", __func__, key.c_str(), type);
                    ok = false;
            }
            if (ok) {
                keys.insert(ctx->kv.size() - 1);
            }
        }

        if (!ok) {
            DADE_LOG_ERROR("%s: failed to read key-value pairs\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        // Each pass either adds one pair or clears ok, so the count matches exactly when the loop
        // ends well.
        DADE_ASSERT(int64_t(ctx->kv.size()) == n_kv);
    }

    // alignment
    {
        const int64_t alignment_idx = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
        if (alignment_idx == -1) {
            ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
        } else {
            const gguf_kv & kv = ctx->kv[alignment_idx];
            // get_type gives the element type for arrays too, so is_array has to be tested as
            // well. Without these tests get_val would assert on another type, or quietly take the
            // first element of an array.
            if (kv.is_array || kv.get_type() != GGUF_TYPE_UINT32) {
                DADE_LOG_ERROR("%s: key '%s' must be of type %s but is %s\n", __func__, GGUF_KEY_GENERAL_ALIGNMENT,
                               gguf_type_name(GGUF_TYPE_UINT32),
                               gguf_type_name(kv.is_array ? GGUF_TYPE_ARRAY : kv.get_type()));
                gguf_free(ctx);
                return nullptr;
            }
            ctx->alignment = kv.get_val<uint32_t>();
        }
        // A power of two has a single bit set, so clearing its lowest bit leaves 0: 32 & 31 = 0,
        // but 48 & 47 = 32. Zero would pass the bit test and later be a divisor, hence its own
        // test.
        if (ctx->alignment == 0 || (ctx->alignment & (ctx->alignment - 1)) != 0) {
            DADE_LOG_ERROR("%s: alignment %zu is not a power of 2\n", __func__, ctx->alignment);
            gguf_free(ctx);
            return nullptr;
        }
        if (ctx->alignment > GGUF_MAX_ALIGNMENT) {
            DADE_LOG_ERROR("%s: alignment %zu exceeds the maximum of %zu\n", __func__, ctx->alignment,
                           GGUF_MAX_ALIGNMENT);
            gguf_free(ctx);
            return nullptr;
        }
    }

    // tensor infos
    {
        // names as stored: a name cut at an embedded zero byte counts as that shorter name
        gguf_index_set<std::vector<gguf_tensor_info>, gguf_info_name_of> names(ctx->info);
        ctx->info.reserve(gguf_records_to_reserve(n_tensors, gr.nbytes_remain, GGUF_MIN_TENSOR_BYTES));
        bool ok = true;
        for (int64_t i = 0; ok && i < n_tensors; ++i) {
            gguf_tensor_info info;
            // Clears the whole record, so the fields not filled from the file, such as the data
            // and buffer pointers, are null.
            memset(&info, 0, sizeof(info));

            std::string name;
            try {
                ok = gr.read(name);
            } catch (std::length_error &) {
                DADE_LOG_ERROR("%s: encountered length_error while reading tensor name %lli\n", __func__, (long long) i);
                ok = false;
            } catch (std::bad_alloc &) {
                DADE_LOG_ERROR("%s: encountered bad_alloc error while reading tensor name %lli\n", __func__, (long long) i);
                ok = false;
            }
            if (!ok) {
                break;
            }
            // One byte is kept for the terminator, so a name of DADE_MAX_NAME - 1 bytes is the
            // longest accepted. The length counts bytes after an embedded zero byte too.
            if (name.length() >= DADE_MAX_NAME) {
                DADE_LOG_ERROR("%s: tensor name %lli is too long: %zu >= %d\n", __func__, (long long) i,
                               name.length(), DADE_MAX_NAME);
                ok = false;
                break;
            }
            dade_set_name(&info.t, name.c_str());
            if (names.contains(info.t.name)) {
                DADE_LOG_ERROR("%s: duplicate tensor name '%s' for tensor %lli\n", __func__, info.t.name, (long long) i);
                ok = false;
                break;
            }

            uint32_t n_dims = UINT32_MAX;
            ok = gr.read(n_dims);
            if (!ok) {
                break;
            }
            // Must be tested before the extents are read: the loop below stops at DADE_MAX_DIMS,
            // so further extents would be left in the stream and taken for the type.
            if (n_dims > DADE_MAX_DIMS) {
                DADE_LOG_ERROR("%s: tensor '%s' has invalid number of dimensions: %" PRIu32 " > %" PRIu32 "\n",
                               __func__, info.t.name, n_dims, uint32_t(DADE_MAX_DIMS));
                ok = false;
                break;
            }
            // Runs over all dimensions, not just the stored ones, so the missing extents become 1.
            // Two stored extents 4096 and 32 give (4096, 32, 1, 1), and n_dims 0 gives a single
            // element.
            for (uint32_t j = 0; ok && j < DADE_MAX_DIMS; ++j) {
                info.t.ne[j] = 1;
                if (j < n_dims) {
                    ok = gr.read(info.t.ne[j]);
                    if (ok && info.t.ne[j] < 0) {
                        DADE_LOG_ERROR("%s: tensor '%s' dimension %" PRIu32 " has invalid number of elements: %lli < 0\n",
                                       __func__, info.t.name, j, (long long) info.t.ne[j]);
                        ok = false;
                    }
                }
            }
            if (!ok) {
                break;
            }

            const int64_t * ne = info.t.ne;
            // Works from left to right: each line multiplies products that the line before has
            // shown to fit. Extents 0 and 1 cannot enlarge the product and are skipped, which also
            // avoids dividing by 0. Negative extents have already been refused.
            if ((ne[1] >= 2 && INT64_MAX / ne[1] < ne[0]) ||
                (ne[2] >= 2 && INT64_MAX / ne[2] < ne[0]*ne[1]) ||
                (ne[3] >= 2 && INT64_MAX / ne[3] < ne[0]*ne[1]*ne[2])) {
                DADE_LOG_ERROR("%s: incorrect shape for a tensor '%s' may cause overflow errors: "
                               "(%lli, %lli, %lli, %lli) is >= INT64_MAX (%lli)\n", __func__, info.t.name,
                               (long long) ne[0], (long long) ne[1], (long long) ne[2], (long long) ne[3],
                               (long long) INT64_MAX);
                ok = false;
                break;
            }

            int32_t type = -1;
            ok = gr.read(type);
            if (!ok) {
                break;
            }
            // As an unsigned number a negative id is larger than each valid one: -1 becomes
            // 4294967295. The test must precede the calls below, which take the id as a type.
            if (uint32_t(type) >= uint32_t(DADE_TYPE_COUNT)) {
                DADE_LOG_ERROR("%s: tensor '%s' has invalid dade type %d. should be in [0, %d)\n",
                               __func__, info.t.name, type, DADE_TYPE_COUNT);
                ok = false;
                break;
            }
            info.t.type = dade_type(type);
            const size_t  type_size = dade_type_size(info.t.type);
            const int64_t blck_size = dade_blck_size(info.t.type);

            // The zero test comes first and so protects the modulo here and the divisions below.
            // Rows must consist of whole blocks: with blocks of 32 elements, ne[0] = 64 passes and
            // 65 is refused.
            if (blck_size == 0 || ne[0] % blck_size != 0) {
                DADE_LOG_ERROR("%s: tensor '%s' of type %d (%s) has %lld elements per row, "
                               "not a multiple of block size (%lld)\n", __func__, info.t.name, int(info.t.type),
                               dade_type_name(info.t.type), (long long) ne[0], (long long) blck_size);
                ok = false;
                break;
            }

            // the element count fits in int64_t (checked above)
            const uint64_t nblocks = uint64_t(ne[0]*ne[1]*ne[2]*ne[3]) / uint64_t(blck_size);
            // The division tests nblocks * type_size without computing it, since the product
            // itself could wrap.
            if (type_size != 0 && nblocks > UINT64_MAX / type_size) {
                DADE_LOG_ERROR("%s: tensor '%s' with shape (%lli, %lli, %lli, %lli) has a size in bytes > %zu\n",
                               __func__, info.t.name, (long long) ne[0], (long long) ne[1], (long long) ne[2],
                               (long long) ne[3], SIZE_MAX);
                ok = false;
                break;
            }

            // nb[0] is the size of a block and nb[1] that of a row counted in blocks. With 32
            // elements in 18 bytes and ne[0] = 64, a row has 2 blocks and nb[1] is 36. Higher
            // strides multiply by the extent below.
            info.t.nb[0] = type_size;
            info.t.nb[1] = info.t.nb[0] * (ne[0] / blck_size);
            for (int j = 2; j < DADE_MAX_DIMS; ++j) {
                info.t.nb[j] = info.t.nb[j - 1] * ne[j - 1];
            }

            // When this read fails the record is still appended, but ok ends the loop and the
            // whole context is freed below.
            ok = gr.read(info.offset);
            ctx->info.push_back(info);
            names.insert(ctx->info.size() - 1);
        }

        if (!ok) {
            DADE_LOG_ERROR("%s: failed to read tensor info\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        DADE_ASSERT(int64_t(ctx->info.size()) == n_tensors);
    }

    // data section start, relative padding counted from the GGUF start
    if (!ctx->info.empty()) {
        // With 100 bytes read and an alignment of 32, padded is (131 / 32) * 32 = 128 and the gap
        // is 28. For a GGUF that starts inside a larger file, the absolute offset of the data need
        // not be a multiple of the alignment.
        const uint64_t rel = gr.offset - gr.start_offset;
        const uint64_t padded = ((rel + ctx->alignment - 1) / ctx->alignment) * ctx->alignment;
        const uint64_t gap = padded - rel;
        // The first test catches a wrapped sum. The second makes a file that ends within the
        // padding fail here and keeps nbytes_remain from going below 0.
        if (padded < rel || gap > gr.nbytes_remain) {
            DADE_LOG_ERROR("%s: failed to seek to beginning of data section\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        // The padding is skipped, not read, so its content is not checked. The next read simply
        // passes the larger offset to the callback.
        gr.offset        += gap;
        gr.nbytes_remain -= gap;
    }
    // Without tensors no padding is skipped, and this is the position right after the last pair.
    ctx->offset = gr.offset;

    // offsets and data size
    ctx->size = 0;
    for (size_t i = 0; i < ctx->info.size(); ++i) {
        const gguf_tensor_info & ti = ctx->info[i];
        // Offsets must follow file order without gaps or overlaps. With alignment 32 and tensors
        // of 100 and 40 bytes, the accepted offsets are 0 and 128 and the final size is 192. This
        // also ensures that the data pointers set later stay inside the blob.
        if (ti.offset != ctx->size) {
            DADE_LOG_ERROR("%s: tensor '%s' has offset %" PRIu64 ", expected %zu\n",
                           __func__, ti.t.name, ti.offset, ctx->size);
            DADE_LOG_ERROR("%s: failed to read tensor data\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        const size_t nbytes = dade_nbytes(&ti.t);
        // Makes sure that adding alignment - 1 in the rounding below cannot wrap.
        if (nbytes > SIZE_MAX - (ctx->alignment - 1)) {
            DADE_LOG_ERROR("%s: tensor '%s' size %zu overflows after padding (alignment %zu)\n",
                           __func__, ti.t.name, nbytes, ctx->alignment);
            gguf_free(ctx);
            return nullptr;
        }
        const size_t padded_size = ((nbytes + ctx->alignment - 1) / ctx->alignment) * ctx->alignment;
        if (ctx->size > SIZE_MAX - padded_size) {
            DADE_LOG_ERROR("%s: tensor '%s' size overflow, cannot accumulate size %zu + %zu\n",
                           __func__, ti.t.name, ctx->size, padded_size);
            gguf_free(ctx);
            return nullptr;
        }
        ctx->size += padded_size;
    }

    // Without a request for tensors the work ends here: the data section is neither read nor
    // compared with the bytes the source still holds.
    if (params.ctx == nullptr) {
        return ctx;
    }

    // A data section larger than what the source still holds cannot be read:
    // refuse it before the arena for it is requested.
    if (!params.no_alloc && ctx->size > gr.nbytes_remain) {
        DADE_LOG_ERROR("%s: failed to read tensor data binary blob\n", __func__);
        gguf_free(ctx);
        return nullptr;
    }

    // dade_new_tensor ends the process on extents it refuses; refuse them here
    for (const gguf_tensor_info & ti : ctx->info) {
        if (!gguf_tensor_extents_creatable(ti.t.ne)) {
            DADE_LOG_ERROR("%s: failed to create tensors\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
    }

    // the tensor context
    {
        const size_t n_tensors_u = ctx->info.size();
        const size_t overhead    = dade_tensor_overhead();
        size_t mem_size = 0;
        bool   overflow = false;
        // Without data the arena needs room for the tensor records alone. Otherwise it also holds
        // one more record, for the blob, and the blob's bytes.
        if (params.no_alloc) {
            overflow = n_tensors_u > SIZE_MAX / overhead;
            mem_size = overflow ? 0 : n_tensors_u * overhead;
        } else {
            // the blob's payload is rounded up to the arena's alignment
            const size_t blob_size = (ctx->size + DADE_MEM_ALIGN - 1) & ~size_t(DADE_MEM_ALIGN - 1);
            // Uses >= because n_tensors_u + 1 is multiplied below. The second test covers the
            // rounding of blob_size, which may already have wrapped by then; unsigned wrapping is
            // well defined, and the result is discarded.
            overflow = n_tensors_u >= SIZE_MAX / overhead ||
                       ctx->size > SIZE_MAX - (DADE_MEM_ALIGN - 1) ||
                       (n_tensors_u + 1) * overhead > SIZE_MAX - blob_size;
            mem_size = overflow ? 0 : (n_tensors_u + 1) * overhead + blob_size;
        }
        if (overflow) {
            DADE_LOG_ERROR("%s: memory size overflow while allocating dade context\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }

        // The arena is obtained here rather than by dade_init, which ends the
        // process when the system refuses the memory; the context takes it
        // over and releases it in dade_free.
        const size_t arena_size = std::max(mem_size, size_t(DADE_MEM_ALIGN));
        void * arena = dade_aligned_malloc(arena_size);
        if (arena == nullptr) {
            DADE_LOG_ERROR("%s: failed to initialize dade context for storing tensors\n", __func__);
            gguf_free(ctx);
            return nullptr;
        }
        struct dade_init_params pdata = {
            /*mem_size   =*/ arena_size,
            /*mem_buffer =*/ arena,
            /*no_alloc   =*/ params.no_alloc,
        };
        *params.ctx = dade_init(pdata);
        (*params.ctx)->mem_buffer_owned = true;
    }

    // From here on *params.ctx is set, so each failure has to go through the common cleanup at the
    // end. The earlier failure returns leave the caller's pointer as it was.
    struct dade_context * ctx_data = *params.ctx;
    bool ok = true;

    struct dade_tensor * data = nullptr;
    if (!params.no_alloc) {
        // One tensor holds the whole data section, so it is loaded by a single read_raw. It is
        // created while the context still allocates, and a caller that walks the context finds it
        // besides the file's own tensors.
        data = dade_new_tensor_1d(ctx_data, DADE_TYPE_I8, int64_t(ctx->size));
        ok = data != nullptr;
        if (ok) {
            dade_set_name(data, "GGUF tensor data binary blob");
            ok = gr.read_raw(data->data, ctx->size);
        }
        if (!ok) {
            DADE_LOG_ERROR("%s: failed to read tensor data binary blob\n", __func__);
        } else {
            // Points into the arena, so it is valid only as long as the tensor context lives.
            // gguf_context holds no copy of the data.
            ctx->data = data->data;
        }
    }

    if (ok) {
        // The arena has no room for a second payload per tensor. The tensors below are therefore
        // created without storage and then pointed into the blob, or left without data when the
        // caller chose no_alloc.
        dade_set_no_alloc(ctx_data, true);
        for (const gguf_tensor_info & ti : ctx->info) {
            struct dade_tensor * cur = dade_new_tensor(ctx_data, ti.t.type, DADE_MAX_DIMS, ti.t.ne);
            if (cur == nullptr) {
                DADE_LOG_ERROR("%s: failed to create tensors\n", __func__);
                ok = false;
                break;
            }
            dade_set_name(cur, ti.t.name);
            if (!params.no_alloc) {
                // ti.offset counts from the start of the data section, which is also the first
                // byte of the blob, so no further adjustment is needed.
                cur->data = static_cast<char *>(data->data) + ti.offset;
            }
        }
        // Gives the context back with the setting the caller asked for, after a failed loop as
        // well.
        dade_set_no_alloc(ctx_data, params.no_alloc);
    }

    if (!ok) {
        // Releases the tensors and the blob along with the arena. The caller's pointer is then
        // cleared so that it does not refer to freed memory.
        dade_free(ctx_data);
        *params.ctx = nullptr;
        gguf_free(ctx);
        return nullptr;
    }

    return ctx;
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

struct gguf_context * gguf_init_from_file_ptr(FILE * file, struct gguf_init_params params) {
    if (file == nullptr) {
        return nullptr;
    }
    // Reading starts where the file stands, not at its beginning, so a GGUF placed inside a larger
    // file can be loaded by seeking there first.
    const off_t pos = ftello(file);
    if (pos < 0) {
        return nullptr;
    }

    // Stays 0 when the end cannot be found, and the read of the magic then fails. Otherwise all
    // bytes up to the end of the file count, including any that follow the GGUF.
    uint64_t nbytes_remain = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t end = ftello(file);
        if (end >= pos) {
            nbytes_remain = uint64_t(end - pos);
        }
    }
    // Puts the file back where it stood. This must succeed, because src.pos below claims that
    // position and the first read relies on it without seeking.
    if (fseeko(file, pos, SEEK_SET) != 0) {
        return nullptr;
    }

    gguf_file_source src = { file, uint64_t(pos) };
    gguf_reader gr = {
        /*read_cb       =*/ gguf_file_read_cb,
        /*user_data     =*/ &src,
        /*max_read      =*/ UINT64_MAX,
        /*start_offset  =*/ uint64_t(pos),
        /*offset        =*/ uint64_t(pos),
        /*nbytes_remain =*/ nbytes_remain,
    };
    return gguf_init_from_reader(gr, params);
}

struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params) {
    FILE * file = dade_fopen(fname, "rb");
    if (!file) {
        DADE_LOG_ERROR("%s: failed to open GGUF file '%s' (%s)\n", __func__, fname, strerror(errno));
        return nullptr;
    }
    // Everything needed is read before this returns and neither context keeps the handle, so the
    // file can be closed on success and failure alike.
    struct gguf_context * result = gguf_init_from_file_ptr(file, params);
    fclose(file);
    return result;
}

// An empty buffer is read like an empty file: it fails at the magic, with
// that message.
struct gguf_context * gguf_init_from_buffer(const void * data, size_t size, struct gguf_init_params params) {
    // A null pointer is accepted for size 0 alone. It is not dereferenced then, because read_raw
    // refuses the first read when no bytes remain.
    if (data == nullptr && size > 0) {
        return nullptr;
    }
    gguf_buffer_source src = { static_cast<const uint8_t *>(data), size };
    gguf_reader gr = {
        /*read_cb       =*/ gguf_buffer_read_cb,
        /*user_data     =*/ &src,
        /*max_read      =*/ UINT64_MAX,
        /*start_offset  =*/ 0,
        /*offset        =*/ 0,
        /*nbytes_remain =*/ size,
    };
    return gguf_init_from_reader(gr, params);
}

// Offsets passed to read_cb count from 0 at the GGUF start. total_size is an upper limit: the
// source may end sooner, which shows as a short read, but bytes beyond it are not requested.
struct gguf_context * gguf_init_from_callback(gguf_read_callback read_cb, void * user_data, size_t max_read,
                                              size_t total_size, struct gguf_init_params params) {
    if (read_cb == nullptr) {
        return nullptr;
    }
    // A max_read of 0 means no limit. It has to be replaced, as chunks of 0 bytes would stop
    // read_raw from getting ahead.
    gguf_reader gr = {
        /*read_cb       =*/ read_cb,
        /*user_data     =*/ user_data,
        /*max_read      =*/ max_read == 0 ? UINT64_MAX : uint64_t(max_read),
        /*start_offset  =*/ 0,
        /*offset        =*/ 0,
        /*nbytes_remain =*/ total_size,
    };
    return gguf_init_from_reader(gr, params);
}
