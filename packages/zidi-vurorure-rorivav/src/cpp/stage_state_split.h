// A seat's state stream in two sections, and back: the splitter sends the
// attention cache (its header, cell records and key and value blocks) to
// one output and everything after it (recurrent rows and any trailing
// bytes) to another, and for a delta keeps only the cells from a given
// position on; the composed reader hands a full attention part, its deltas
// and one recurrent section out again as one stream with all cells, in the
// form the seat's state reader expects.
//
// Tensor data is never held whole: the splitter fetches it in bounded
// pieces, the composed reader streams rows from the part files through
// their chunk buffers. Only the header and cell records, block headers and
// the bytes between attention blocks are buffered. The first failure is
// final and its text stays in `error()`; texts that begin "cannot save
// incrementally" mean a delta is impossible for this state.
#pragma once

#include "stage_state_file.h"

#include <functional>
#include <string>
#include <vector>

namespace dudavo_state_file {

// Named from "cache_%sk_l%d" / "cache_%sv_l%d"; the recurrent memory's
// "cache_r_l", "cache_s_l" and "cache_ple_" tensors are not.
bool is_attention_cache_tensor(const char * name);

// The layout of one saved attention part.
struct AttnLayout {
    uint32_t cells       = 0;
    uint32_t entry_bytes = 0;
    uint32_t k_layers    = 0;
    uint32_t v_layers    = 0;
};

struct AttnPart {
    ChunkReader * reader = nullptr;  // not owned
    uint64_t      bytes  = 0;        // the part's manifest bytes
    AttnLayout    layout;
};

class StateSplitter {
  public:
    using Output = std::function<bool(const uint8_t * data, size_t length)>;
    using Fetch  = std::function<void(void * dst, uint64_t offset, uint64_t length)>;

    // read_bytes below 4,096 is raised to it.
    StateSplitter(Output attn_sink, Output rest_sink, uint32_t from_pos, uint64_t read_bytes);

    bool write(const void * data, size_t length);
    // `name` identifies the tensor by its storage: further ranges of the same
    // tensor carry the same pointer.
    bool write_tensor(const char * name, const Fetch & fetch, uint64_t offset, uint64_t size);
    bool finish();

    bool                split() const { return split_; }
    uint32_t            kept_cells() const { return kept_cells_; }
    uint32_t            entry_bytes() const { return entry_bytes_; }
    int                 k_blocks() const { return k_blocks_; }
    int                 v_blocks() const { return v_blocks_; }
    uint64_t            attn_bytes() const { return attn_bytes_; }
    uint64_t            rest_bytes() const { return rest_bytes_; }
    const std::string & error() const { return error_; }

  private:
    bool fail(const std::string & text);
    bool emit_attn(const uint8_t * data, size_t length);
    bool emit_rest(const uint8_t * data, size_t length);
    bool finish_prefix(const char * name);
    bool give_up(const std::string & reason);
    bool stream_range(const Fetch & fetch, uint64_t offset, uint64_t size, bool to_attn);

    Output               attn_sink_, rest_sink_;
    uint32_t             from_pos_;
    uint64_t             read_bytes_;
    bool                 in_prefix_    = true;
    bool                 split_        = false;
    bool                 rest_started_ = false;
    std::vector<uint8_t> prefix_, pending_;
    const char *         block_       = nullptr;
    uint64_t             row_bytes_   = 0;
    uint64_t             skip_left_   = 0;
    uint32_t             skip_cells_  = 0;
    uint32_t             kept_cells_  = 0;
    uint32_t             entry_bytes_ = 0;
    int                  k_blocks_ = 0, v_blocks_ = 0;
    uint64_t             attn_bytes_ = 0, rest_bytes_ = 0;
    std::vector<uint8_t> read_buffer_;
    std::string          error_;
};

// The composed stream's length: rest_bytes, the first part's bytes, and
// each later part's bytes less its stream header, layer fields and block
// headers (0 when shorter). Sums that would pass 64 bits give UINT64_MAX.
uint64_t composed_bytes(const std::vector<AttnPart> & parts, uint64_t rest_bytes);

class ComposedReader {
  public:
    ComposedReader(std::vector<AttnPart> parts, ChunkReader * rest, uint64_t rest_bytes);

    bool read(void * dst, size_t length);
    bool finish();

    const std::string & error() const { return error_; }

  private:
    bool fail(const std::string & text);
    bool read_all(size_t n, std::vector<std::vector<uint8_t>> & out);
    bool finish_parts();
    bool next_segment();

    std::vector<AttnPart> parts_;
    ChunkReader *         rest_;
    uint64_t              rest_bytes_;
    int                   stage_       = 0;
    uint64_t              block_       = 0;
    uint64_t              part_        = 0;
    bool                  header_read_ = false;
    std::vector<uint8_t>  pending_;
    uint64_t              pending_pos_  = 0;
    ChunkReader *         current_      = nullptr;
    uint64_t              current_left_ = 0;
    uint64_t              row_bytes_    = 0;
    std::string           error_;
};

} // namespace dudavo_state_file
