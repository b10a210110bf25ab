// Checks and the temporary-file commit shared by the weight writers.

#include "model_io/weight_writer_impl.h"

#include "core/log.h"
#include "core/util.h"

#include "dade-backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace weight_writer_detail {

namespace {

// Bytes that are not printable ASCII as \xNN, so a message about a broken
// name stays readable text.
std::string printable(const std::string & s) {
    std::string out;
    // Iterating as unsigned char keeps bytes from 0x80 up positive, so 0xE9 fails the range test
    // and prints as \xE9 rather than as a sign-extended value.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += dv_format("\\x%02X", c);
        }
    }
    return out;
}

}  // namespace

bool check_names(const std::vector<std::string> & names, std::string * error) {
    std::unordered_set<std::string> seen;
    for (const std::string & name : names) {
        // The conversion is run only for the exception it throws on malformed input; its result is
        // dropped.
        try {
            (void) utf8_to_utf32(name);
        } catch (const std::range_error &) {
            return fail(error, "tensor name is not valid UTF-8: '" + printable(name) + "'");
        }
        // Names are compared byte by byte, so two spellings that merely look alike count as
        // distinct.
        if (!seen.insert(name).second) {
            return fail(error, "duplicate tensor name '" + name + "'");
        }
    }
    return true;
}

bool check_host_tensor(const dade_tensor * t, std::string * error) {
    const std::string name = t->name;
    // A tensor with data but no backend buffer passes as host memory; the buffer is asked only
    // when there is one.
    if (t->data == nullptr || (t->buffer != nullptr && !dade_backend_buffer_is_host(t->buffer))) {
        return fail(error, "tensor '" + name + "' is not in host memory");
    }
    if (!dade_is_contiguous(t)) {
        return fail(error, "tensor '" + name + "' is not contiguous");
    }
    return true;
}

// Reads all five extents whatever n_dims says, so dims must point to five values. On success
// elements holds their product, which is 0 when an extent is 0; after a refusal it is not
// meaningful.
bool check_dims(const std::string & name, const int64_t * dims, int32_t n_dims, int64_t & elements,
                std::string * error) {
    if (n_dims < 0 || n_dims > 5) {
        return fail(error, dv_format("tensor '%s' has %d dimensions, at most 5 are written", name.c_str(), n_dims));
    }
    elements = 1;
    for (int i = 0; i < 5; ++i) {
        const int64_t d = dims[i];
        // Dividing the limit tests the product before it can overflow: after 2^32, an extent of
        // 2^31 exceeds the quotient 2^31 - 1 and is refused. The test for 0 elements avoids a
        // division by zero.
        if (d < 0 || (i >= n_dims && d != 1) ||
            (elements != 0 && d > std::numeric_limits<int64_t>::max() / elements)) {
            return fail(error, "invalid dimensions for tensor '" + name + "'");
        }
        elements *= d;
    }
    return true;
}

bool check_plan_layout(const TensorWritePlan & plan, std::string * error) {
    // The range test comes first because the type is then used for the size lookups; a block size
    // above 0 also makes the divisions below valid.
    if (plan.type < 0 || plan.type >= DADE_TYPE_COUNT || dade_blck_size(plan.type) <= 0 ||
        dade_type_size(plan.type) == 0) {
        return fail(error, dv_format("invalid type %d for tensor '%s'", static_cast<int>(plan.type), plan.name.c_str()));
    }
    int64_t elements = 0;
    if (!check_dims(plan.name, plan.dims, plan.n_dims, elements, error)) {
        return false;
    }
    const int64_t bs = dade_blck_size(plan.type);
    const int64_t ts = static_cast<int64_t>(dade_type_size(plan.type));
    // Blocks run along the innermost extent, so with blocks of 32 a row of 64 passes and one of
    // 100 (remainder 4) is refused.
    if (plan.dims[0] % bs != 0 || elements / bs > std::numeric_limits<int64_t>::max() / ts) {
        return fail(error, dv_format("tensor '%s' of %lld elements per row does not fill whole %s blocks",
                                     plan.name.c_str(), static_cast<long long>(plan.dims[0]), dade_type_name(plan.type)));
    }
    return true;
}

bool write_plan_bytes(std::ostream & out, const std::vector<TensorWritePlan> & plans, size_t n_offsets, size_t index,
                      uint64_t position, const void * data, size_t n, const char * bad_index,
                      const std::string & write_failed, std::string * error) {
    // The index must have both a plan and a laid-out offset, so a plan whose offset was not
    // recorded is refused.
    if (index >= plans.size() || index >= n_offsets) {
        return fail(error, bad_index);
    }
    const TensorWritePlan & plan = plans[index];
    if (n != plan.nbytes()) {
        return fail(error, "size mismatch while writing tensor '" + plan.name + "'");
    }
    // A stream that had already failed is caught here too, since seekp then leaves it failed.
    if (!out.seekp(static_cast<std::streamoff>(position))) {
        return fail(error, "failed to seek output for tensor '" + plan.name + "'");
    }
    // An empty tensor writes nothing, so its data may be null.
    if (n > 0 && !out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n))) {
        return fail(error, write_failed);
    }
    return true;
}

bool TempFile::open(const std::string & target) {
    target_ = target;
    out_    = std::make_unique<atomic_write::File>(target);
    file_   = out_->ok() ? out_->stream() : nullptr;
    return file_ != nullptr;
}

bool TempFile::commit() {
    if (file_ == nullptr) {
        return false;
    }
    // The stream's error flag is sticky, so this also catches an earlier failed write whose result
    // went unchecked. It must be read before the pointer is cleared, which makes a second commit
    // return false.
    const bool written = !ferror(file_);
    file_              = nullptr;
    if (!written) {
        out_->discard();
        return false;
    }
    return out_->commit();
}

}  // namespace weight_writer_detail

uint64_t TensorWritePlan::nbytes() const {
    uint64_t elements = 1;
    for (int64_t d : dims) {
        elements *= static_cast<uint64_t>(d);
    }
    // A type out of range is never looked up, and it gives 0 bytes, as does one without a block
    // size.
    const int64_t block = type >= 0 && type < DADE_TYPE_COUNT ? dade_blck_size(type) : 0;
    return block > 0 ? elements * dade_type_size(type) / static_cast<uint64_t>(block) : 0;
}
