// The state splitter and the composed reader. The attention cache's part of
// the stream is: the 8-byte sequence-state header, the stream count, the
// cell count N, N cell records of E bytes, 16 bytes of layer fields, then
// per key and value block a 12-byte header (type, row size R) followed by
// one row of R bytes per cell. A delta from position F keeps the records
// and rows of cells F .. N - 1, which requires the cells at positions
// 0 .. F - 1 to be the first F records.

#include "stage_state_split.h"

#include <string.h>

#include <algorithm>

namespace dudavo_state_file {

namespace {

// Copies the bytes out because a field may sit at any alignment in the buffer. There is no bounds
// check here, so callers compare the size first.
uint32_t u32_at(const std::vector<uint8_t> & b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t u64_at(const std::vector<uint8_t> & b, size_t at) {
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}

void put_u32(std::vector<uint8_t> & b, uint32_t v) {
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &v, 4);
}

bool starts_with(const char * s, const char * p) {
    return strncmp(s, p, strlen(p)) == 0;
}

// 'k' or 'v' for an attention cache tensor, 0 for any other name.
char attention_kind(const char * name) {
    // The recurrent and "cache_ple_" names share the "cache_" start, so they are ruled out before
    // the scan.
    if (!name || !starts_with(name, "cache_") || starts_with(name, "cache_r_l") || starts_with(name, "cache_s_l") ||
        starts_with(name, "cache_ple_")) {
        return 0;
    }
    const size_t n = strlen(name);
    // Scans past the 6 characters of "cache_" for a k or v followed by "_l" and a digit, so text
    // between the two is allowed. In "cache_k_l0" the match is at i = 6, and i + 3 = 9 is still
    // inside the 10 characters.
    for (size_t i = 6; i + 3 < n; ++i) {
        const char x = name[i];
        if ((x == 'k' || x == 'v') && name[i + 1] == '_' && name[i + 2] == 'l' && name[i + 3] >= '0' &&
            name[i + 3] <= '9') {
            return x;
        }
    }
    return 0;
}

const char * kShortBlock = "an attention block had fewer rows than the saved cells";

} // namespace

bool is_attention_cache_tensor(const char * name) {
    return attention_kind(name) != 0;
}

// ---------------------------------------------------------------------------
// StateSplitter
// ---------------------------------------------------------------------------

StateSplitter::StateSplitter(Output attn_sink, Output rest_sink, uint32_t from_pos, uint64_t read_bytes) :
    attn_sink_(std::move(attn_sink)),
    rest_sink_(std::move(rest_sink)),
    from_pos_(from_pos),
    read_bytes_(std::max<uint64_t>(read_bytes, 4096)) {}

// Keeps the first text and returns false, so a caller can record a failure and leave in one
// statement.
bool StateSplitter::fail(const std::string & text) {
    if (error_.empty()) {
        error_ = text;
    }
    return false;
}

// An empty piece never reaches the sink, and the byte count grows after the sink has accepted the
// data.
bool StateSplitter::emit_attn(const uint8_t * data, size_t length) {
    if (length == 0) {
        return true;
    }
    if (!attn_sink_(data, length)) {
        return fail("the attention section's writer stopped");
    }
    attn_bytes_ += length;
    return true;
}

bool StateSplitter::emit_rest(const uint8_t * data, size_t length) {
    if (length == 0) {
        return true;
    }
    if (!rest_sink_(data, length)) {
        return fail("the recurrent section's writer stopped");
    }
    rest_bytes_ += length;
    return true;
}

// Routes raw bytes by state: into the prefix until the first tensor arrives, to the attention
// output when no split was made, and to the rest output once that section has begun.
bool StateSplitter::write(const void * data, size_t length) {
    if (!error_.empty()) {
        return false;
    }
    const uint8_t * p = (const uint8_t *) data;
    if (in_prefix_) {
        prefix_.insert(prefix_.end(), p, p + length);
        return true;
    }
    if (!split_) {
        return emit_attn(p, length);
    }
    if (rest_started_) {
        return emit_rest(p, length);
    }
    // Between attention tensors it is not yet known whether these bytes are the next block's
    // header or the start of the rest. They wait until write_tensor() or finish() decides.
    pending_.insert(pending_.end(), p, p + length);
    return true;
}

// A full save (position 0) can do without the split: the prefix goes out unchanged and split_
// stays false, so all later data follows it to the attention output. A delta has no such fallback
// and fails.
bool StateSplitter::give_up(const std::string & reason) {
    if (from_pos_ == 0) {
        return emit_attn(prefix_.data(), prefix_.size());
    }
    return fail("cannot save incrementally: " + reason);
}

// Runs once, at the first tensor, when the prefix holds everything up to and including the first
// block's header. It checks that cells can be cut out, then sends the shortened header, the kept
// records and the layer fields.
bool StateSplitter::finish_prefix(const char * name) {
    in_prefix_ = false;
    if (attention_kind(name) != 'k') {
        return give_up("the stream does not start with an attention cache");
    }
    const size_t d = prefix_.size();
    // 44 is the size with no cells: 16 bytes up to the first record, 16 of layer fields and 12 of
    // block header. The fixed offsets used below rely on this check.
    if (d < 44) {
        return give_up("the attention stream header is short");
    }
    if (u32_at(prefix_, 8) != 1) {
        return give_up("more than one attention stream");
    }
    // The layer fields start 28 bytes from the end, before the 12-byte block header. A transposed
    // V does not store one row per cell, so leading cells could not be dropped as one run of
    // bytes.
    if (u32_at(prefix_, d - 28) != 0) {
        return give_up("V is transposed");
    }
    const uint32_t n = u32_at(prefix_, 12);
    // The record size is derived, not stored: with d = 80 and n = 3, 36 bytes remain and each
    // record takes 12. Testing n == 0 first keeps the divisions valid, and the minimum of 12 keeps
    // both field reads in the loop inside the record.
    if (n == 0 || (d - 44) % n != 0 || (d - 44) / n < 12) {
        return give_up("the cell metadata has no fixed size");
    }
    const size_t   e     = (d - 44) / n;
    const int32_t  from  = (int32_t) from_pos_;
    uint32_t       below = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const size_t at = 16 + (size_t) j * e;
        if (u32_at(prefix_, at + 4) != 1) {
            return give_up("a cell belongs to other than one sequence");
        }
        if ((int32_t) u32_at(prefix_, at) < from) {
            // below counts the old cells met so far, so an old cell at any other index means a
            // newer one came before it. With from = 2 and positions 0, 2, 1, the last cell has j =
            // 2 but below = 1, and the save fails.
            if (j != below) {
                return fail("cannot save incrementally: the cells below the saved position are not first");
            }
            ++below;
        }
    }
    // The number skipped has to equal the position, because skip_cells_ is taken from from_pos_.
    // From position 4 with three older cells, one new cell would be dropped.
    if (below != from_pos_) {
        return fail("cannot save incrementally: the stage holds " + std::to_string(below) + " cells below position " +
                    std::to_string(from_pos_) + ", not one for each");
    }
    // Here n is at least from_pos_, so the subtraction below cannot wrap; equality would leave an
    // empty delta.
    if (n == from_pos_) {
        return fail("cannot save incrementally: no cells past position " + std::to_string(n));
    }
    split_       = true;
    skip_cells_  = from_pos_;
    kept_cells_  = n - from_pos_;
    entry_bytes_ = (uint32_t) e;
    // The first 12 bytes are copied as they are and the cell count is replaced by the kept count.
    // With n = 5, from = 2 and 12-byte records, the count becomes 3 and the 36 record bytes sent
    // start at 16 + 24 = 40.
    std::vector<uint8_t> head(prefix_.begin(), prefix_.begin() + 12);
    put_u32(head, kept_cells_);
    if (!emit_attn(head.data(), head.size()) ||
        !emit_attn(prefix_.data() + 16 + (size_t) from_pos_ * e, (size_t) kept_cells_ * e) ||
        !emit_attn(prefix_.data() + d - 28, 16)) {
        return false;
    }
    // The first block's header goes through pending_ like every later one, so write_tensor() needs
    // no special case for it.
    pending_.assign(prefix_.end() - 12, prefix_.end());
    return true;
}

// The buffer grows to the largest piece and is then reused. With a limit of 4,096, a range of
// 10,000 bytes goes out as 4,096, 4,096 and 1,808.
bool StateSplitter::stream_range(const Fetch & fetch, uint64_t offset, uint64_t size, bool to_attn) {
    for (uint64_t done = 0; done < size;) {
        const uint64_t piece = std::min(size - done, read_bytes_);
        if (read_buffer_.size() < piece) {
            read_buffer_.resize((size_t) piece);
        }
        fetch(read_buffer_.data(), offset + done, piece);
        if (!(to_attn ? emit_attn(read_buffer_.data(), (size_t) piece)
                      : emit_rest(read_buffer_.data(), (size_t) piece))) {
            return false;
        }
        done += piece;
    }
    return true;
}

bool StateSplitter::write_tensor(const char * name, const Fetch & fetch, uint64_t offset, uint64_t size) {
    if (!error_.empty()) {
        return false;
    }
    if (in_prefix_ && !finish_prefix(name)) {
        return false;
    }
    // No rows are dropped in these two states: an unsplit stream goes whole to the attention
    // output, and after the attention section everything goes to the rest.
    if (!split_ || rest_started_) {
        return stream_range(fetch, offset, size, !split_);
    }
    const char kind = attention_kind(name);
    // The first tensor that is not attention data ends that section for good. The held bytes came
    // before it in the stream, so they must reach the rest output first.
    if (kind == 0) {
        if (skip_left_ != 0) {
            return fail(kShortBlock);
        }
        rest_started_ = true;
        const bool sent = emit_rest(pending_.data(), pending_.size());
        pending_.clear();
        return sent && stream_range(fetch, offset, size, false);
    }
    // Compares pointers, not text: a new pointer opens a new block, while the same one continues
    // the current block and its remaining skip.
    if (name != block_) {
        if (skip_left_ != 0) {
            return fail(kShortBlock);
        }
        if (pending_.size() < 12) {
            return fail("an attention block without its type and row size");
        }
        // The block header is the last thing written before its tensor, so the row size is the
        // final 8 bytes held.
        row_bytes_ = u64_at(pending_, pending_.size() - 8);
        block_     = name;
        // The rows of the old cells lie first in the block. Two skipped cells with rows of 256
        // bytes make 512 bytes to drop.
        skip_left_ = row_bytes_ * skip_cells_;
        ++(kind == 'k' ? k_blocks_ : v_blocks_);
    }
    const bool sent = emit_attn(pending_.data(), pending_.size());
    pending_.clear();
    if (!sent) {
        return false;
    }
    // The skip may span several ranges. With 512 bytes to drop and ranges of 300, the first is
    // dropped whole, the second loses 212 and sends its last 88. Dropped bytes are never fetched.
    const uint64_t n = std::min(skip_left_, size);
    skip_left_ -= n;
    return n == size || stream_range(fetch, offset + n, size - n, true);
}

bool StateSplitter::finish() {
    if (!error_.empty()) {
        return false;
    }
    // No tensor came, so the prefix was never examined; a full save still passes it on whole.
    if (in_prefix_) {
        in_prefix_ = false;
        if (from_pos_ == 0) {
            return emit_attn(prefix_.data(), prefix_.size());
        }
        return fail("cannot save incrementally: the stream holds no tensors");
    }
    if (!split_ || rest_started_) {
        return true;
    }
    if (skip_left_ != 0) {
        return fail(kShortBlock);
    }
    // The stream ended on an attention block, so whatever followed that block's header and rows is
    // trailing data for the rest output.
    rest_started_   = true;
    const bool sent = emit_rest(pending_.data(), pending_.size());
    pending_.clear();
    return sent;
}

// ---------------------------------------------------------------------------
// Composed reading
// ---------------------------------------------------------------------------

uint64_t composed_bytes(const std::vector<AttnPart> & parts, uint64_t rest_bytes) {
    uint64_t total = rest_bytes;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint64_t add = parts[i].bytes;
        if (i > 0) {
            // Later parts add only records and rows. The 32 is 16 bytes of stream header plus 16
            // of layer fields; with 2 key and 2 value blocks the fixed size is 80, so a later part
            // of 1,000 bytes adds 920.
            const uint64_t fixed =
                32 + 12 * ((uint64_t) parts[i].layout.k_layers + (uint64_t) parts[i].layout.v_layers);
            add = add > fixed ? add - fixed : 0;
        }
        if (__builtin_add_overflow(total, add, &total)) {
            return UINT64_MAX;
        }
    }
    return total;
}

ComposedReader::ComposedReader(std::vector<AttnPart> parts, ChunkReader * rest, uint64_t rest_bytes) :
    parts_(std::move(parts)),
    rest_(rest),
    rest_bytes_(rest_bytes) {}

bool ComposedReader::fail(const std::string & text) {
    if (error_.empty()) {
        error_ = text;
    }
    return false;
}

// Takes the same n bytes from every part, which works because all readers stand at the same point
// of the layout whenever this is called.
bool ComposedReader::read_all(size_t n, std::vector<std::vector<uint8_t>> & out) {
    out.assign(parts_.size(), std::vector<uint8_t>(n));
    for (size_t i = 0; i < parts_.size(); ++i) {
        if (!parts_[i].reader->read(out[i].data(), n)) {
            return fail(parts_[i].reader->error());
        }
    }
    return true;
}

bool ComposedReader::finish_parts() {
    for (const AttnPart & p : parts_) {
        if (!p.reader->finish()) {
            return fail(p.reader->error());
        }
    }
    return true;
}

// Advances the state machine to the next run of bytes, either built in pending_ or to be streamed
// from current_ for current_left_ bytes. stage_ goes from header (0) through records (1), layer
// fields (2) and blocks (3) to the end of the parts (4) and the rest (5); 6 follows a read past
// the end.
bool ComposedReader::next_segment() {
    pending_.clear();
    pending_pos_  = 0;
    current_      = nullptr;
    current_left_ = 0;
    const AttnLayout * first = parts_.empty() ? nullptr : &parts_[0].layout;
    std::vector<std::vector<uint8_t>> heads;
    for (;;) {
        switch (stage_) {
        case 0: {
            if (parts_.empty()) {
                return fail("no attention section to restore");
            }
            if (!read_all(16, heads)) {
                return false;
            }
            uint64_t cells = 0;
            for (size_t i = 0; i < parts_.size(); ++i) {
                const AttnLayout & l = parts_[i].layout;
                // The sequence header and stream count must match in all parts; the cell count in
                // bytes 12 to 15 differs and is checked against the layout instead.
                if (memcmp(heads[i].data(), heads[0].data(), 12) != 0) {
                    return fail("the saved parts disagree on the stream header");
                }
                if (u32_at(heads[i], 12) != l.cells) {
                    return fail("a saved part holds other cells than its manifest says");
                }
                if (l.entry_bytes != first->entry_bytes || l.k_layers != first->k_layers ||
                    l.v_layers != first->v_layers) {
                    return fail("the saved parts disagree on their layout");
                }
                cells += l.cells;
            }
            // The sum is kept in 64 bits because the stream's count field has 32. A full part of
            // 100 cells and a delta of 20 give a count of 120.
            if (cells > UINT32_MAX) {
                return fail("too many cells");
            }
            pending_.assign(heads[0].begin(), heads[0].begin() + 12);
            put_u32(pending_, (uint32_t) cells);
            stage_ = 1;
            part_  = 0;
            return true;
        }
        case 1:
            if (part_ < parts_.size()) {
                // Records follow in the order of parts_, and the rows in stage 3 use the same
                // order, so each row still matches its record.
                const AttnPart & p = parts_[(size_t) part_++];
                current_           = p.reader;
                // A part without cells gives an empty run, and read() simply asks for the next
                // one.
                current_left_      = (uint64_t) p.layout.cells * p.layout.entry_bytes;
                return true;
            }
            stage_ = 2;
            continue;
        case 2:
            if (!read_all(16, heads)) {
                return false;
            }
            for (const auto & h : heads) {
                // One copy stands for all parts, so they must be identical.
                if (h != heads[0]) {
                    return fail("the saved parts disagree on the layer count");
                }
            }
            pending_     = heads[0];
            stage_       = 3;
            block_       = 0;
            header_read_ = false;
            return true;
        case 3:
            if (block_ == (uint64_t) first->k_layers + first->v_layers) {
                stage_ = 4;
                continue;
            }
            if (!header_read_) {
                if (!read_all(12, heads)) {
                    return false;
                }
                for (const auto & h : heads) {
                    if (h != heads[0]) {
                        return fail("the saved parts disagree on a layer's type or row size");
                    }
                }
                // The row size follows the 4-byte type. It is read again for each block, since
                // blocks may differ.
                row_bytes_   = u64_at(heads[0], 4);
                pending_     = heads[0];
                header_read_ = true;
                part_        = 0;
                return true;
            }
            if (part_ < parts_.size()) {
                const AttnPart & p = parts_[(size_t) part_++];
                current_           = p.reader;
                // The row size comes from the file as a full 64-bit value, so this product can
                // overflow, unlike the product of two 32-bit values for the records.
                if (__builtin_mul_overflow((uint64_t) p.layout.cells, row_bytes_, &current_left_)) {
                    return fail("the saved parts disagree on a layer's type or row size");
                }
                return true;
            }
            ++block_;
            header_read_ = false;
            continue;
        case 4:
            // All attention parts are finished before the first byte of the rest is handed out, so
            // a part that fails here stops the restore at that point.
            if (!finish_parts()) {
                return false;
            }
            if (rest_ && rest_bytes_ > 0) {
                current_      = rest_;
                current_left_ = rest_bytes_;
                stage_        = 5;
                return true;
            }
            stage_ = 6;
            return fail("read past the end of the saved state");
        default:
            stage_ = 6;
            return fail("read past the end of the saved state");
        }
    }
}

// Serves held bytes first, then the current run, and moves on when both are used up. One call may
// therefore cross several segments, and a failure can come after part of dst is filled.
bool ComposedReader::read(void * dst, size_t length) {
    if (!error_.empty()) {
        return false;
    }
    uint8_t * p = (uint8_t *) dst;
    while (length > 0) {
        if (pending_pos_ < pending_.size()) {
            const size_t n = std::min<size_t>(length, pending_.size() - pending_pos_);
            memcpy(p, pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            p += n;
            length -= n;
        } else if (current_left_ > 0) {
            const size_t n = (size_t) std::min<uint64_t>(length, current_left_);
            if (!current_->read(p, n)) {
                return fail(current_->error());
            }
            current_left_ -= n;
            p += n;
            length -= n;
        } else if (!next_segment()) {
            return false;
        }
    }
    return true;
}

bool ComposedReader::finish() {
    if (!error_.empty()) {
        return false;
    }
    if (pending_pos_ < pending_.size() || current_left_ > 0) {
        return fail("the restore stopped inside the saved state");
    }
    if (stage_ == 5) {
        if (rest_ && !rest_->finish()) {
            return fail(rest_->error());
        }
        return true;
    }
    // next_segment() runs only when more bytes are asked for, so a restore that ends exactly on
    // the last row still stands in stage 3. With 4 blocks that is block_ = 3 and every part handed
    // out; it counts as the end of the parts.
    if (stage_ == 3 && header_read_ && part_ == parts_.size() && !parts_.empty() &&
        block_ + 1 == (uint64_t) parts_[0].layout.k_layers + parts_[0].layout.v_layers) {
        stage_ = 4;
    }
    if (stage_ != 4) {
        return fail("the restore stopped inside the saved state");
    }
    if (!finish_parts()) {
        return false;
    }
    // Leaving a recurrent section unread is a failure, even though the attention parts ended well.
    if (rest_ && rest_bytes_ > 0) {
        return fail("the restore stopped before the recurrent section");
    }
    return true;
}

} // namespace dudavo_state_file
