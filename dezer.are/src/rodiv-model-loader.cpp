// The model loader: opening a model's files, building the tensor index over
// split files, appended shards and shard sets, guessing the file type, and
// describing the file in the log.
//
// The index maps each tensor name to the file that holds its data and the
// absolute offset there. A name may appear in two files only in a shard set
// (the earlier shard serves it; type and shape must agree) or when an
// appended per-layer embedding table replaces the copy of a regular split.
#include "rodiv-model-loader.h"

#include "dade-backend.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

static const char * const k_tag = "rodiv_model_loader";
// A file counts as a separately given per-layer embedding table only when its single tensor has
// exactly this name.
static const char * const k_ple_tensor = "per_layer_token_embd.weight";

// ---------------------------------------------------------------------------
// Split file names
// ---------------------------------------------------------------------------

int rodiv_split_path(char * buf, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    static const char * const split_path = "%s-%05d-of-%05d.gguf";
    const int n = snprintf(buf, maxlen, split_path, path_prefix, split_no + 1, split_count);
    // snprintf returns the length it needed, not the length it wrote, so n >= maxlen means the
    // name was cut off. The 21-character example needs a buffer of at least 22.
    if (n >= 0 && size_t(n) < maxlen) {
        return n;
    }
    return 0;
}

// The inverse of rodiv_split_path: builds the postfix that split_no and split_count call for and
// accepts only a path that ends in exactly that. "m-00001-of-00003.gguf" with 0 and 3 gives "m"
// and returns 1; with a count of 4 it returns 0. The result is the full prefix length even when
// maxlen made the copy in buf shorter.
int rodiv_split_prefix(char * buf, size_t maxlen, const char * split_path, int split_no, int split_count) {
    const std::string str_split_path(split_path);
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.gguf", split_no + 1, split_count);
    const std::string str_postfix(postfix);
    // The size test comes first so that the subtraction cannot wrap below zero. Its <= also
    // refuses a path that is nothing but the postfix, so a nonzero result means a prefix that is
    // not empty.
    if (str_split_path.size() <= str_postfix.size() ||
        str_split_path.compare(str_split_path.size() - str_postfix.size(), str_postfix.size(), str_postfix) != 0) {
        return 0;
    }
    const size_t size_prefix = str_split_path.size() - str_postfix.size();
    if (maxlen > 0) {
        // The size limit does the cutting: one byte more than the prefix leaves room for the
        // terminator, so the copy stops just before the postfix.
        snprintf(buf, std::min(size_prefix + 1, maxlen), "%s", split_path);
    }
    return int(size_prefix);
}

// ---------------------------------------------------------------------------
// Index entries and their order
// ---------------------------------------------------------------------------

rodiv_model_loader::rodiv_tensor_weight::rodiv_tensor_weight(const rodiv_file * file, uint16_t idx,
                                                             const gguf_context * gguf_ctx, dade_tensor * tensor)
    : idx(idx), tensor(tensor) {
    const int64_t tensor_idx = gguf_find_tensor(gguf_ctx, dade_get_name(tensor));
    if (tensor_idx < 0) {
        throw std::runtime_error(format("tensor '%s' not found in the model", dade_get_name(tensor)));
    }
    // GGUF stores tensor offsets relative to the data section, so both parts are needed: a section
    // at 4096 and a tensor at 256 give 4352 in the file.
    offs = gguf_get_data_offset(gguf_ctx) + gguf_get_tensor_offset(gguf_ctx, tensor_idx);
    const size_t size = dade_nbytes(tensor);
    // The first test catches an unsigned sum that wrapped around, which would look small and pass
    // the second. Data that ends exactly at the end of the file is accepted.
    if (offs + size < offs || offs + size > file->size()) {
        throw std::runtime_error(format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete",
                                        dade_get_name(tensor)));
    }
}

// The N of a name "blk.N...." as sscanf(name, "blk.%d.", &N) reads it, -1
// for a name it reads none from. The index orders every name by it, twice
// a comparison, and sscanf's own set-up per call was a few percent of a
// small model's load: a number of up to nine plain digits is read here,
// any other form after "blk." (spaces, a sign, a longer number) by sscanf,
// so that every name keeps its place.
static int block_number(const std::string & name) {
    if (name.compare(0, 4, "blk.") != 0) {
        return -1;
    }
    // Nine digits give at most 999999999, which fits a 32-bit int; a tenth could overflow the sum.
    const size_t end = std::min(name.size(), size_t(4 + 9));
    size_t       i   = 4;
    int          bid = 0;
    for (; i < end && name[i] >= '0' && name[i] <= '9'; ++i) {
        bid = bid * 10 + (name[i] - '0');
    }
    // The digits must have ended by themselves, not at the nine-digit limit. "blk.12.x" gives 12
    // and "blk.7" gives 7, since sscanf too counts the number before it looks for the dot.
    // "blk.1234567890.x" stops in front of another digit and goes on to sscanf.
    if (i > 4 && (i == name.size() || name[i] < '0' || name[i] > '9')) {
        return bid;
    }
    if (sscanf(name.c_str(), "blk.%d.", &bid) != 1) {
        return -1;
    }
    return bid;
}

// Orders blocks by number, so "blk.2.x" comes before "blk.10.x", which plain string order would
// reverse. Names without a block number get -1 and sort ahead of block 0. The full string decides
// ties, so "blk.2.x" and "blk.02.x" stay two different keys of the map.
bool rodiv_model_loader::weight_name_comparer::operator()(const std::string & a, const std::string & b) const {
    const int bid_a = block_number(a);
    const int bid_b = block_number(b);
    if (bid_a != bid_b) {
        return bid_a < bid_b;
    }
    return a < b;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

namespace {

struct file_type_row {
    dade_type   type;
    rodiv_ftype ftype;
};

// Searched by guess_file_type for the most frequent tensor type. Q3_K, Q4_K and Q5_K lead to the
// _M file types, so a guess cannot yield another variant of them. A type without a row keeps the
// default guess and logs a warning.
const file_type_row k_file_types[] = {
    { DADE_TYPE_F32, RODIV_FTYPE_ALL_F32 },         { DADE_TYPE_F16, RODIV_FTYPE_MOSTLY_F16 },
    { DADE_TYPE_BF16, RODIV_FTYPE_MOSTLY_BF16 },     { DADE_TYPE_Q4_0, RODIV_FTYPE_MOSTLY_Q4_0 },
    { DADE_TYPE_Q4_1, RODIV_FTYPE_MOSTLY_Q4_1 },     { DADE_TYPE_Q5_0, RODIV_FTYPE_MOSTLY_Q5_0 },
    { DADE_TYPE_Q5_1, RODIV_FTYPE_MOSTLY_Q5_1 },     { DADE_TYPE_Q8_0, RODIV_FTYPE_MOSTLY_Q8_0 },
    { DADE_TYPE_Q2_K, RODIV_FTYPE_MOSTLY_Q2_K },     { DADE_TYPE_Q3_K, RODIV_FTYPE_MOSTLY_Q3_K_M },
    { DADE_TYPE_Q4_K, RODIV_FTYPE_MOSTLY_Q4_K_M },   { DADE_TYPE_Q5_K, RODIV_FTYPE_MOSTLY_Q5_K_M },
    { DADE_TYPE_Q6_K, RODIV_FTYPE_MOSTLY_Q6_K },     { DADE_TYPE_TQ1_0, RODIV_FTYPE_MOSTLY_TQ1_0 },
    { DADE_TYPE_TQ2_0, RODIV_FTYPE_MOSTLY_TQ2_0 },   { DADE_TYPE_IQ2_XXS, RODIV_FTYPE_MOSTLY_IQ2_XXS },
    { DADE_TYPE_IQ2_XS, RODIV_FTYPE_MOSTLY_IQ2_XS }, { DADE_TYPE_IQ2_S, RODIV_FTYPE_MOSTLY_IQ2_S },
    { DADE_TYPE_IQ3_XXS, RODIV_FTYPE_MOSTLY_IQ3_XXS }, { DADE_TYPE_IQ1_S, RODIV_FTYPE_MOSTLY_IQ1_S },
    { DADE_TYPE_IQ1_M, RODIV_FTYPE_MOSTLY_IQ1_M },   { DADE_TYPE_IQ4_NL, RODIV_FTYPE_MOSTLY_IQ4_NL },
    { DADE_TYPE_IQ4_XS, RODIV_FTYPE_MOSTLY_IQ4_XS }, { DADE_TYPE_IQ3_S, RODIV_FTYPE_MOSTLY_IQ3_S },
    { DADE_TYPE_NVFP4, RODIV_FTYPE_MOSTLY_NVFP4 },   { DADE_TYPE_Q1_0, RODIV_FTYPE_MOSTLY_Q1_0 },
    { DADE_TYPE_Q2_0, RODIV_FTYPE_MOSTLY_Q2_0 },     { DADE_TYPE_F8_E4M3, RODIV_FTYPE_MOSTLY_F8_E4M3 },
};

// The text after the last '/' or '\'.
std::string file_name_of(const std::string & path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A file that declares exactly one tensor, the per-layer embedding table.
bool holds_only_ple_table(const gguf_context * ctx) {
    // The count is tested first, so tensor 0 is asked for its name only when it exists.
    return gguf_get_n_tensors(ctx) == 1 && strcmp(gguf_get_tensor_name(ctx, 0), k_ple_tensor) == 0;
}

// The metadata of a model file; null with the reason when the file cannot
// be opened (a file that is not a regular one never is), null with an empty
// reason when it is no GGUF file (the GGUF reader logged why).
gguf_context * read_gguf_meta(const std::string & path, dade_context ** ctx, std::string & reason) {
    FILE * f = rodiv_fopen_regular(path.c_str(), reason);
    if (!f) {
        return nullptr;
    }
    gguf_init_params params = { true, ctx };
    gguf_context *   meta   = gguf_init_from_file_ptr(f, params);
    fclose(f);
    return meta;
}

// A probe that treats a file it cannot open or parse as "not a table". Nothing is lost by that:
// add_other_files reads each appended file again and throws there with the reason.
bool is_ple_table_file(const std::string & path) {
    std::string    reason;
    gguf_context * ctx = read_gguf_meta(path, nullptr, reason);
    if (!ctx) {
        return false;
    }
    const bool ple = holds_only_ple_table(ctx);
    gguf_free(ctx);
    return ple;
}

// Tells a split that is absent from one that opens but is no valid GGUF. Only the first kind may
// be skipped; the second still ends the load.
bool can_open(const std::string & path) {
    std::string reason;
    FILE *      f = rodiv_fopen_regular(path.c_str(), reason);
    if (!f) {
        return false;
    }
    fclose(f);
    return true;
}

// The loader's refusal of a file it could not read, with the reason when
// the file could not be opened.
std::string unreadable(const char * what, const std::string & path, const std::string & reason) {
    return format("%s: %s %s", k_tag, what, path.c_str()) + (reason.empty() ? "" : ": " + reason);
}

} // namespace

// Adds one tensor to the map and to the running totals. files[idx] must already exist, because the
// new entry checks its bounds against that file. The entry is built before the totals change, so a
// tensor that fails the check is not counted.
void rodiv_model_loader::index_tensor(uint16_t idx, const gguf_context * ctx, dade_tensor * t) {
    const std::string name = dade_get_name(t);
    if (weights_map.find(name) != weights_map.end()) {
        throw std::runtime_error(format("invalid model: tensor '%s' is duplicated", name.c_str()));
    }
    rodiv_tensor_weight w(files[idx].get(), idx, ctx, t);
    n_elements += uint64_t(dade_nelements(t));
    n_bytes += dade_nbytes(t);
    weights_map.emplace(name, w);
}

// Used for the first file, where a repeated name has no excuse; the other files go through the
// loop in add_other_files, which knows the permitted repeats.
void rodiv_model_loader::index_file_tensors(uint16_t idx, const gguf_context * ctx, dade_context * tensors) {
    for (dade_tensor * t = dade_get_first_tensor(tensors); t; t = dade_get_next_tensor(tensors, t)) {
        index_tensor(idx, ctx, t);
    }
}

// Takes the model from the first source present: a file name, then an open FILE, then metadata
// handed in by the caller. Only the file name can bring in further splits or shards. With caller
// metadata no file is opened and the index stays empty.
rodiv_model_loader::rodiv_model_loader(gguf_context * metadata_in,
                                       void (*set_tensor_data_in)(struct dade_tensor * tensor, void * user_data),
                                       void * set_tensor_data_ud_in, const std::string & fname,
                                       const std::vector<std::string> & splits, FILE * file, rodiv_load_mode load_mode,
                                       bool check_tensors_in, bool no_alloc_in, bool load_nextn_in, bool shard_set,
                                       const rodiv_model_kv_override * param_overrides_p,
                                       const rodiv_model_tensor_buft_override * param_tensor_buft_overrides_p) {
    int trace = 0;
    if (const char * env = getenv("RODIV_TRACE")) {
        trace = atoi(env);
    }

    if (param_overrides_p != nullptr) {
        // The array carries no length; an entry with an empty key ends it.
        for (const rodiv_model_kv_override * p = param_overrides_p; p->key[0] != 0; p++) {
            kv_overrides.emplace(std::string(p->key), *p);
        }
    }
    tensor_buft_overrides = param_tensor_buft_overrides_p;

    // AUTO counts as a wish for mmap here; the platform check near the end of the constructor may
    // still turn it off. Direct I/O has a mode of its own, so the two flags are not set together.
    use_mmap      = load_mode == RODIV_LOAD_MODE_AUTO || load_mode == RODIV_LOAD_MODE_MMAP ||
                    load_mode == RODIV_LOAD_MODE_MMAP_MLOCK;
    use_direct_io = load_mode == RODIV_LOAD_MODE_DIO;

    // Must run as soon as metadata is set and before add_other_files, which spells the split keys
    // through llm_kv. A missing architecture key is not an error at this point.
    auto read_arch = [this]() {
        get_key(LLM_KV_GENERAL_ARCHITECTURE, arch_name, false);
        llm_kv = LLM_KV(llm_arch_from_string(arch_name));
    };

    if (!fname.empty()) {
        dade_context * ctx = nullptr;
        std::string    reason;
        meta.reset(read_gguf_meta(fname, &ctx, reason));
        if (!meta) {
            throw std::runtime_error(unreadable("failed to load model from", fname, reason));
        }
        // The index entries keep plain pointers to the tensors in this context, so it has to stay
        // owned by the loader as long as the entries are used.
        contexts.emplace_back(ctx);
        metadata = meta.get();
        read_arch();

        files.emplace_back(new rodiv_file(fname.c_str(), "rb", use_direct_io));
        paths.push_back(fname);
        index_file_tensors(0, metadata, ctx);

        add_other_files(fname, splits, shard_set);
    } else if (file != nullptr) {
        dade_context * ctx = nullptr;
        gguf_init_params params = { true, &ctx };
        meta.reset(gguf_init_from_file_ptr(file, params));
        if (!meta) {
            throw std::runtime_error(format("%s: failed to load model from file pointer", k_tag));
        }
        contexts.emplace_back(ctx);
        metadata = meta.get();
        // Mapped tensors lie at their file position, so the data section must start on a multiple
        // of the CPU buffer alignment. With an alignment of 32, an offset of 4096 passes and 4100
        // leaves 4 and throws.
        if (use_mmap) {
            const size_t offset    = gguf_get_data_offset(metadata);
            const size_t alignment = dade_backend_buft_get_alignment(dade_backend_cpu_buffer_type());
            if (offset % alignment != 0) {
                throw std::runtime_error(format("%s: GGUF data section at file offset %zu is not %zu byte aligned, cannot mmap",
                                                k_tag, offset, alignment));
            }
        }
        read_arch();
        files.emplace_back(new rodiv_file(file));
        // An empty path keeps paths in step with files, so that one index serves both.
        paths.emplace_back();
        index_file_tensors(0, metadata, ctx);
    } else {
        // The metadata is only borrowed here, as meta stays empty; the caller must keep it alive
        // while the loader uses it.
        metadata           = metadata_in;
        set_tensor_data    = set_tensor_data_in;
        set_tensor_data_ud = set_tensor_data_ud_in;
        read_arch();
    }

    // Set after all files are indexed, so n_tensors covers the whole model, while n_kv counts the
    // pairs of the first file alone. dump_metadata below relies on n_kv.
    n_kv      = int(gguf_get_n_kv(metadata));
    n_tensors = int(weights_map.size());
    fver      = rodiv_fver(gguf_get_version(metadata));

    RODIV_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n", k_tag, n_kv,
                   n_tensors, fname.empty() ? "(file*)" : fname.c_str(), rodiv_file_version_name(fver));

    guess_file_type(trace);

    // A file type stored in the metadata replaces the guess, and with it the GUESSED flag.
    uint32_t stored_ftype = 0;
    if (get_key(LLM_KV_GENERAL_FILE_TYPE, stored_ftype, false)) {
        ftype = rodiv_ftype(stored_ftype);
    }

    dump_metadata();

    if (use_mmap && !rodiv_mmap::SUPPORTED) {
        RODIV_LOG_WARN("%s: mmap is not supported on this platform\n", k_tag);
        use_mmap = false;
    }

    check_tensors = check_tensors_in;
    no_alloc      = no_alloc_in;
    load_nextn    = load_nextn_in;
}

// Builds the list of files, then opens and indexes all but entry 0, which stands for the file
// already indexed. Entries below n_split are regular and must carry their own split number; those
// from n_split on are appended and may have any numbering. In a shard set n_split is the length of
// the list, so nothing counts as appended.
void rodiv_model_loader::add_other_files(const std::string & fname, const std::vector<std::string> & splits, bool shard_set) {
    uint16_t n_split_u16 = 0;
    get_key(LLM_KV_SPLIT_COUNT, n_split_u16, false);
    size_t n_split = n_split_u16;

    const bool shard_mode = shard_set && splits.size() >= 2;
    std::vector<std::string> list;
    if (shard_mode) {
        list    = splits;
        n_split = list.size();
    } else if (n_split < 2) {
        // With no split count, or a count of 1, each file after the first is an appended one.
        list = splits.empty() ? std::vector<std::string>{ fname } : splits;
    } else {
        uint16_t idx = 0;
        get_key(LLM_KV_SPLIT_NO, idx, true);
        if (idx != 0) {
            throw std::runtime_error(format("illegal split file idx: %d (file: %s), model must be loaded with the first split",
                                            int(idx), fname.c_str()));
        }
        std::vector<char> buf(fname.size() + 1);
        const bool name_form = rodiv_split_prefix(buf.data(), buf.size(), fname.c_str(), 0, int(n_split)) > 0;
        // If the first file has the standard split name, or no list was given, the names of all
        // splits are worked out from it. Otherwise the caller's list is taken in its own order and
        // must hold exactly n_split files.
        if (splits.empty() || name_form) {
            if (rodiv_split_prefix(buf.data(), buf.size(), fname.c_str(), 0, int(n_split)) == 0) {
                throw std::runtime_error(format("invalid split file name: %s", fname.c_str()));
            }
            const std::string prefix(buf.data());
            if (prefix.empty()) {
                throw std::runtime_error(format("invalid split file: %s", fname.c_str()));
            }
            // The postfix takes 20 characters, as n_split came from 16 bits and fits five digits;
            // 32 leaves room for it and the terminator.
            std::vector<char> path(prefix.size() + 32);
            for (size_t k = 0; k < n_split; ++k) {
                rodiv_split_path(path.data(), path.size(), prefix.c_str(), int(k), int(n_split));
                list.emplace_back(path.data());
            }
            std::vector<std::string> canonical_names;
            for (const auto & p : list) {
                canonical_names.push_back(file_name_of(p));
            }
            std::vector<std::string> appended;
            for (const auto & given : splits) {
                // Files are matched by name without directory, so splits may be given in any order
                // and from different places. With three splits of "m", a given
                // "/a/m-00002-of-00003.gguf" takes slot 1, and "/b/extra.gguf" matches none and
                // goes to slot 3, behind the regular ones.
                const auto it = std::find(canonical_names.begin(), canonical_names.end(), file_name_of(given));
                if (it != canonical_names.end()) {
                    list[size_t(it - canonical_names.begin())] = given;
                } else {
                    appended.push_back(given);
                }
            }
            list.insert(list.end(), appended.begin(), appended.end());
        } else {
            list = splits;
            if (list.size() != n_split) {
                throw std::runtime_error(format("invalid split count, given: %zu splits, but expected %d", list.size(),
                                                int(n_split)));
            }
        }
    }
    // The index entries store the file number in 16 bits, and a larger one would wrap to a wrong
    // file.
    if (list.size() > 65535) {
        throw std::runtime_error("too many model files");
    }

    // Has to be known before the main loop, because a regular split may be left out only if an
    // appended file supplies the table.
    bool separate_ple = false;
    for (size_t p = std::max<size_t>(n_split, 1); p < list.size() && !separate_ple; ++p) {
        separate_ple = is_ple_table_file(list[p]);
    }

    int32_t declared_total = int32_t(gguf_get_n_tensors(metadata));
    size_t  n_skipped      = 0;
    // Files opened from regular splits, the first included. Skipped splits make file numbers fall
    // behind list positions, so the override test below compares with this and not with n_split.
    size_t  n_regular      = 1;

    for (size_t p = 1; p < list.size(); ++p) {
        const std::string & path     = list[p];
        const bool          regular  = p < n_split;
        if (regular && separate_ple && !can_open(path)) {
            RODIV_LOG_INFO("%s: GGUF split %s not found, assuming it only holds the per-layer embedding table\n", k_tag,
                           path.c_str());
            n_skipped++;
            continue;
        }

        dade_context *   ctx = nullptr;
        std::string      reason;
        // Both results get an owner at once, so the throws below free them. The order matters: ctx
        // is filled in by the call on this line.
        gguf_context_ptr split_meta(read_gguf_meta(path, &ctx, reason));
        dade_context_ptr split_ctx(ctx);
        if (!split_meta) {
            throw std::runtime_error(unreadable("failed to load GGUF split from", path, reason));
        }

        bool ple_file = false;
        if (shard_mode) {
            // no further checks: any file of the set may hold any tensor
        } else if (!regular) {
            ple_file = holds_only_ple_table(split_meta.get());
            const bool declares_split = gguf_find_key(split_meta.get(), llm_kv(LLM_KV_SPLIT_NO).c_str()) >= 0 ||
                                        gguf_find_key(split_meta.get(), llm_kv(LLM_KV_SPLIT_COUNT).c_str()) >= 0 ||
                                        gguf_find_key(split_meta.get(), llm_kv(LLM_KV_SPLIT_TENSORS_COUNT).c_str()) >= 0;
            RODIV_LOG_INFO("%s: appended extra GGUF shard %s%s\n", k_tag, path.c_str(),
                           declares_split ? " (declared split numbering ignored)" : "");
        } else {
            const std::string kv_split_no = llm_kv(LLM_KV_SPLIT_NO);
            const int64_t     kid         = gguf_find_key(split_meta.get(), kv_split_no.c_str());
            if (kid < 0) {
                throw std::runtime_error(format("missing key %s in GGUF split %s", kv_split_no.c_str(), path.c_str()));
            }
            // The type is checked before the typed read below, which is valid only for a 16-bit
            // value.
            if (gguf_get_kv_type(split_meta.get(), kid) != GGUF_TYPE_UINT16) {
                throw std::runtime_error(format("invalid type for %s in GGUF split %s", kv_split_no.c_str(), path.c_str()));
            }
            const int idx = gguf_get_val_u16(split_meta.get(), kid);
            // The stored number counts from 0 like p: the third file of the list must carry 2.
            if (size_t(idx) != p) {
                throw std::runtime_error(format("invalid split file idx: %d (file: %s), expected %zu", idx, path.c_str(), p));
            }
            // A split that is present but holds just the table is treated like an absent one. It
            // is left out of declared_total too, so the check after the loop works the same for
            // both.
            if (separate_ple && holds_only_ple_table(split_meta.get())) {
                RODIV_LOG_INFO("%s: skipping GGUF split %s, per-layer embedding table given separately\n", k_tag,
                               path.c_str());
                n_skipped++;
                continue;
            }
            declared_total += int32_t(gguf_get_n_tensors(split_meta.get()));
        }

        // The position in files, not in the list: if split 1 was skipped, split 2 gets file number
        // 1.
        const uint16_t idx = uint16_t(files.size());
        files.emplace_back(new rodiv_file(path.c_str(), "rb", use_direct_io));
        paths.push_back(path);
        // The tensors must outlive this round, since the index points at them. split_meta may go
        // at its end, because each entry has already taken its offset from it.
        contexts.push_back(std::move(split_ctx));
        if (regular) {
            n_regular = files.size();
        }
        dade_context * tensors = contexts.back().get();
        for (dade_tensor * t = dade_get_first_tensor(tensors); t; t = dade_get_next_tensor(tensors, t)) {
            const std::string name = dade_get_name(t);
            const auto it = weights_map.find(name);
            if (it == weights_map.end()) {
                index_tensor(idx, split_meta.get(), t);
            } else if (shard_mode) {
                // The entry of the earlier shard stays as it is, and the repeated copy adds
                // nothing to the totals.
                const dade_tensor * first = it->second.tensor;
                if (first->type != t->type || !dade_are_same_shape(first, t)) {
                    throw std::runtime_error(format("inconsistent shard set: tensor '%s' in %s does not match the first shard",
                                                    name.c_str(), path.c_str()));
                }
            } else if (ple_file && it->second.idx < n_regular) {
                RODIV_LOG_INFO("%s: tensor '%s' overridden by %s\n", k_tag, name.c_str(), path.c_str());
                // The old copy leaves the totals while its entry can still be read. The erase must
                // come before index_tensor, which throws on a name that is still in the map.
                n_elements -= uint64_t(dade_nelements(it->second.tensor));
                n_bytes -= dade_nbytes(it->second.tensor);
                weights_map.erase(it);
                index_tensor(idx, split_meta.get(), t);
            } else {
                throw std::runtime_error(format("invalid model: tensor '%s' is duplicated", name.c_str()));
            }
        }
    }

    if (n_skipped > 0) {
        int32_t expected = 0;
        get_key(LLM_KV_SPLIT_TENSORS_COUNT, expected, true);
        // A split that was not found is only assumed to hold the table, and this proves it by
        // count. If 101 tensors are declared and the loaded splits hold 60 and 40, then 100 + 1
        // matches. Had the absent split held 5, the declared 105 would not match and the load
        // would fail.
        if (n_skipped != 1 || declared_total + 1 != expected) {
            throw std::runtime_error(format("incomplete model: %zu split(s) skipped, %d of %d tensors found in the split files",
                                            n_skipped, declared_total, expected));
        }
    }

    if (!shard_mode && (n_split > 1 || list.size() > n_split)) {
        int32_t    expected = int32_t(gguf_get_n_tensors(metadata));
        // The count is binding only for a split model without appended files. Appended files may
        // add tensors, so there a difference is just logged, and without the key the first file's
        // own tensor count is used for comparison.
        const bool required = n_split > 1 && list.size() <= n_split;
        get_key(LLM_KV_SPLIT_TENSORS_COUNT, expected, required);
        if (size_t(expected) != weights_map.size()) {
            if (required) {
                throw std::runtime_error(format("corrupted model: %d tensors expected but %zu found", expected,
                                                weights_map.size()));
            }
            RODIV_LOG_INFO("%s: using %zu registered tensors instead of %d declared tensors\n", k_tag, weights_map.size(),
                           expected);
        }
    }

    if (files.size() > 1) {
        RODIV_LOG_INFO("%s: additional %zu GGUFs metadata loaded.\n", k_tag, files.size() - 1);
    }
}

// Picks the type that most tensors have, by number of tensors and not by size, so many small
// tensors outweigh a few large ones.
void rodiv_model_loader::guess_file_type(int trace) {
    int       n_type[DADE_TYPE_COUNT] = { 0 };
    int       n_type_max              = 0;
    dade_type type_max                = DADE_TYPE_F32;
    for (const auto & it : weights_map) {
        const dade_tensor * t = it.second.tensor;
        const dade_type     type = t->type;
        n_type[type]++;
        // The strict comparison lets the type that reached a count first keep it: F32, Q4_K, Q4_K,
        // F32 in map order ends 2 to 2 and yields Q4_K.
        if (n_type[type] > n_type_max) {
            n_type_max = n_type[type];
            type_max   = type;
        }
        if (trace > 0) {
            RODIV_LOG_INFO("%s: - tensor split %2d: %32s %-8s [ %s ] %8.2f MiB\n", k_tag, int(it.second.idx),
                           dade_get_name(t), dade_type_name(type), rodiv_format_tensor_shape(t).c_str(),
                           dade_nbytes(t) / 1024.0 / 1024.0);
        }
    }
    // This default stands when the index is empty and also when the table has no row for the
    // winning type.
    ftype = rodiv_ftype(RODIV_FTYPE_ALL_F32 | RODIV_FTYPE_GUESSED);
    if (n_type_max == 0) {
        return;
    }
    for (const auto & row : k_file_types) {
        if (row.type == type_max) {
            ftype = rodiv_ftype(row.ftype | RODIV_FTYPE_GUESSED);
            return;
        }
    }
    RODIV_LOG_WARN("%s: unknown type %s\n", k_tag, dade_type_name(type_max));
}

void rodiv_model_loader::dump_metadata() const {
    RODIV_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", k_tag);
    for (int i = 0; i < n_kv; i++) {
        const char *    name = gguf_get_key(metadata, i);
        const gguf_type type = gguf_get_kv_type(metadata, i);
        const std::string type_name =
            type == GGUF_TYPE_ARRAY
                ? format("%s[%s,%zu]", gguf_type_name(type), gguf_type_name(gguf_get_arr_type(metadata, i)),
                         gguf_get_arr_n(metadata, i))
                : gguf_type_name(type);
        std::string value = gguf_kv_to_str(metadata, i, 40);
        const size_t max_value_size = 40;
        if (value.size() > max_value_size) {
            // 37 characters and the three dots make 40 again. Newlines are escaped only
            // afterwards, so the printed value can be somewhat longer, but an escape is not cut in
            // half.
            value = format("%s...", value.substr(0, max_value_size - 3).c_str());
        }
        replace_all(value, "\n", "\\n");
        RODIV_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", k_tag, i, name, type_name.c_str(), value.c_str());
    }
    // Counted from the finished index, so a replaced table or a tensor repeated across shards
    // appears once.
    int n_type[DADE_TYPE_COUNT] = { 0 };
    for (const auto & it : weights_map) {
        n_type[it.second.tensor->type]++;
    }
    for (int t = 0; t < DADE_TYPE_COUNT; t++) {
        if (n_type[t] > 0) {
            RODIV_LOG_INFO("%s: - type %4s: %4d tensors\n", k_tag, dade_type_name(dade_type(t)), n_type[t]);
        }
    }
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

std::string rodiv_model_loader::get_arch_name() const {
    return arch_name;
}

enum llm_arch rodiv_model_loader::get_arch() const {
    return llm_kv.arch;
}

// Returns null for an unknown name; require_weight is the variant that throws. The pointer leads
// into the map and the loader keeps ownership. The name itself must not be null, as the comparison
// works on std::string.
const rodiv_model_loader::rodiv_tensor_weight * rodiv_model_loader::get_weight(const char * name) const {
    const auto it = weights_map.find(name);
    return it == weights_map.end() ? nullptr : &it->second;
}

const rodiv_model_loader::rodiv_tensor_weight & rodiv_model_loader::require_weight(const char * name) const {
    const rodiv_tensor_weight * w = get_weight(name);
    if (!w) {
        throw std::runtime_error(format("%s: tensor '%s' not found", "require_weight", name));
    }
    return *w;
}

// The tensor belongs to one of the loader's contexts and must not be freed by the caller.
struct dade_tensor * rodiv_model_loader::get_tensor_meta(const char * name) const {
    const rodiv_tensor_weight * w = get_weight(name);
    return w ? w->tensor : nullptr;
}

struct dade_tensor * rodiv_model_loader::require_tensor_meta(const std::string & name) const {
    dade_tensor * t = get_tensor_meta(name.c_str());
    if (!t) {
        throw std::runtime_error(format("%s: tensor '%s' not found", "require_tensor_meta", name.c_str()));
    }
    return t;
}

std::string rodiv_model_loader::ftype_name() const {
    return rodiv_ftype_name(ftype);
}

void rodiv_model_loader::print_info() const {
    RODIV_LOG_INFO("%s: file format = %s\n", "print_info", rodiv_file_version_name(fver));
    RODIV_LOG_INFO("%s: file type   = %s\n", "print_info", ftype_name().c_str());
    // Average bits per element over the indexed tensors, without headers or padding: 4500 bytes
    // for 8000 elements give 4.50.
    const double bpw = n_bytes * 8.0 / double(n_elements);
    // Sizes from exactly 1 GiB on are printed in GiB, smaller ones in MiB.
    if (n_bytes < 1024.0 * 1024.0 * 1024.0) {
        RODIV_LOG_INFO("%s: file size   = %.2f MiB (%.2f BPW) \n", "print_info", n_bytes / 1024.0 / 1024.0, bpw);
    } else {
        RODIV_LOG_INFO("%s: file size   = %.2f GiB (%.2f BPW) \n", "print_info", n_bytes / 1024.0 / 1024.0 / 1024.0, bpw);
    }
}
