// A bounds-checked walk over a GGUF container that keeps only what the
// weight catalogue needs: the tensor infos and the data alignment.
//
// The tensor library's GGUF reader refuses tensors of more than four
// dimensions; this reader accepts any count by folding the extra
// dimensions into the fourth (a checkpoint's 5-D convolution kernels then
// load as 4-D tensors of the same byte size). Metadata values are skipped
// through a small scratch buffer, so huge arrays cost no memory, and every
// read first checks the bytes left in the file, so a corrupt count cannot
// make it reserve more than the file could hold.
#pragma once

#include <stdint.h>

#include <istream>
#include <string>
#include <vector>

struct GGUFTensorInfo {
    std::string           name;
    uint32_t              type = 0;
    std::vector<uint64_t> shape;  // innermost first, at most four after reading
    uint64_t              offset = 0;  // from the start of the data section
};

enum GGUFMetadataType : uint32_t {
    GGUF_META_UINT8   = 0,
    GGUF_META_INT8    = 1,
    GGUF_META_UINT16  = 2,
    GGUF_META_INT16   = 3,
    GGUF_META_UINT32  = 4,
    GGUF_META_INT32   = 5,
    GGUF_META_FLOAT32 = 6,
    GGUF_META_BOOL    = 7,
    GGUF_META_STRING  = 8,
    GGUF_META_ARRAY   = 9,
    GGUF_META_UINT64  = 10,
    GGUF_META_INT64   = 11,
    GGUF_META_FLOAT64 = 12,
};

class GGUFReader {
  public:
    std::vector<GGUFTensorInfo> tensors;
    bool                        folded_dims = false;  // some tensor had more than four dimensions
    uint64_t                    bytes_left  = 0;
    uint64_t                    data_offset = 0;
    uint64_t                    alignment   = 32;

    bool load(const std::string & path);
    bool load_stream(std::istream & in, uint64_t size);

    bool           read_metadata(std::istream & in);
    bool           skip_metadata_values(std::istream & in, GGUFMetadataType type, uint64_t count);
    // Throws std::runtime_error with the failing step's message.
    GGUFTensorInfo read_tensor_info(std::istream & in);
    bool           safe_read(std::istream & in, uint64_t & value);

  private:
    bool read_bytes(std::istream & in, void * dst, uint64_t n);
    bool skip_bytes(std::istream & in, uint64_t n);
    template <typename T> bool read_value(std::istream & in, T & value);
};
