// The ten hyper-parameters of an IDOL transformer stage and the part of the
// model it holds, settled before any weight is touched.
//
// Three sources may state a dimension: the tensors the file holds (their
// shapes), the "load_stage" request's declared dims, and the file's own
// GGUF metadata under "idol.denoiser.". Every source that states one must
// agree; one nobody states keeps its default or, when the stage needs it,
// refuses the load with a message saying how to mend it. The settled set is
// then checked against the rules the transformer depends on, and bounded so
// that no later size (the shape-check context, the block tree, a hop)
// leaves 64 bits.
#pragma once

#include "dv_stage_records.h"

#include "model_io/tensor_storage.h"

#include "gguf.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Idol {

struct Params {
    int64_t q_token_length     = 8192;
    int64_t in_channels        = 16;
    int64_t cam_channels       = 5;
    int64_t model_channels     = 1024;
    int64_t cond_channels      = 1280;
    int64_t cond2_channels     = 128;
    int64_t num_blocks         = 24;
    int64_t num_refiner_blocks = 2;
    int64_t num_heads          = 16;
    float   mlp_ratio          = 4.0f;

    int64_t head_width() const { return model_channels / num_heads; }
    // mlp_ratio x model_channels in double precision, truncated.
    int64_t mlp_width() const { return int64_t(double(mlp_ratio) * double(model_channels)); }
    int64_t repo_width() const { return int64_t(double(model_channels) * 0.125); }
    // The first broken rule, empty when the set can be built.
    std::string invalid() const;
};

struct StageSpec {
    bool    is_refiner  = false;
    int64_t first_block = 0;
    int64_t end_block   = 0;
    bool    has_front   = false;
    bool    has_head    = false;

    // The range refusal, empty when valid.
    std::string invalid(const Params & p) const;
};

// Every settled dimension, the MLP width and each block count stays at or
// below this, so that products of a few of them fit 64 bits.
constexpr int64_t kMaxDim = int64_t(1) << 20;

} // namespace Idol

namespace zedudud::idol_stage {

using DimMap = std::map<std::string, int64_t>;

struct KvNumber {
    bool    is_integer = true;
    int64_t integer    = 0;
    double  real       = 0.0;
};

struct FileFacts {
    DimMap  dims;
    double  mlp_ratio         = 0.0;
    int64_t num_head_channels = 0;
};

// The owner of one opened GGUF context (possibly none).
class GgufHeader {
  public:
    explicit GgufHeader(gguf_context * ctx = nullptr) : ctx_(ctx) {}
    ~GgufHeader();
    GgufHeader(const GgufHeader &)             = delete;
    GgufHeader & operator=(const GgufHeader &) = delete;

    gguf_context * get() const { return ctx_; }
    // False, with wrong_type's refusal, for a value that is not a number.
    bool number(int64_t key, KvNumber & out, std::string & error) const;
    void wrong_type(int64_t key, const std::string & expected, std::string & error) const;
    // Takes ctx, freeing the context held before.
    void reset(gguf_context * ctx);

  private:
    gguf_context * ctx_;
};

extern const char * const kFileDims[9];
extern const char * const kFrameDims[9];

bool one_of(const std::string & name, const char * const * table, size_t count);

// The file's GGUF header without its tensor data into header. A file that
// is not GGUF leaves it empty and passes (logged at the debug level); one
// that begins as GGUF and does not parse is refused.
bool open_header(const std::string & path, GgufHeader & header, std::string & error);
// read(header) of the file's GGUF header; true without calling it for a file
// that is not GGUF.
bool read_header(const std::string & path, std::string & error,
                 const std::function<bool(const GgufHeader &)> & read);

// The file's "idol.denoiser." numbers into facts. A file that is not GGUF
// states nothing (logged at the debug level); a GGUF file whose header does
// not parse is refused.
bool read_file_facts(const std::string & path, FileFacts & facts, std::string & error);
bool read_frame_dims(const zedudud::StageShape & shape, DimMap & dims, std::string & error);
// The dimensions the tensors under prefix state by their shapes.
DimMap held_dims(const TensorStorageMap & stored, const std::string & prefix);
// The decimal index at s[at...], saturated at the largest dimension; -1
// without a digit there.
int64_t index_at(const std::string & s, size_t at);

struct Sources {
    DimMap  held;
    DimMap  frame;
    DimMap  file;
    double  mlp_ratio         = 0.0;
    int64_t num_head_channels = 0;

    bool settle(const std::string & name, bool required, int64_t & out, std::string & error) const;
};

// The whole set into out (untouched on failure).
bool resolve_params(const Sources & sources, bool refiner, Idol::Params & out, std::string & error);

} // namespace zedudud::idol_stage
