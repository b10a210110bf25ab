// The model loader: the weight files that make up one model and the
// catalogue of every tensor in them.
//
// Each added model source (a file or folder under a tensor-name prefix) is
// parsed on a temporary loader, with the reader its format calls for, into
// one `FileRecord` that keeps the source's stable id, its revision, the
// stamps of the files it consists of, its tensors and its metadata. The
// catalogue `tensor_storage_map` is always rebuilt from the records (with
// runtime names once `convert_names` is set), so sources can be added,
// refreshed and removed one at a time. Changes are transactional: every
// operation that can fail works on a copy and assigns it back on success.
//
// Loaders are values, copied freely; copies share the memory maps and
// buffers of `file_data`. A loader is not synchronised; only the process-wide
// revision counter is shared between threads.
//
// The class is defined here; its operations live in model_loader.cpp
// (fields, format detection, weight types), model_loader_files.cpp (the
// source catalogue) and the sources of tensor loading and memory-map
// binding.
#pragma once

#include "model_io/tensor_storage.h"
#include "pipeline/model_version.h"
#include "weight_type_rules.h"

#include "dade.h"

#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct dade_backend;
struct dade_backend_device;
struct dade_tensor;

// A new id / revision for a model source, unique in the process and never 0.
uint64_t next_source_revision();

class ModelLoader {
  public:
    // Size and last write time of one file or folder of a source.
    struct FileStamp {
        std::string path;       // exactly as the caller passed it
        uint64_t    size  = 0;  // of a regular file; 0 for a folder
        __int128    mtime = 0;  // nanoseconds of the file system clock
    };

    enum FileScope : int32_t {
        FILE_SCOPE_MODEL = 0,  // merged into the catalogue
        FILE_SCOPE_LORA  = 1,  // kept out of it, read by id
    };

    struct FileRecord {
        uint64_t               id       = 0;  // kept when the source is re-read
        uint64_t               revision = 0;  // new on every read
        std::string            path;
        std::string            prefix;
        FileScope              scope = FILE_SCOPE_MODEL;
        std::vector<FileStamp> stamps;        // one per distinct path read, in parse order
        TensorStorageMap       tensors;       // prefixed stored names
        std::map<std::string, std::string> metadata;
    };

    // Destination callback of the loading threads: sets *dst to the tensor
    // to fill, or leaves it null to skip; false aborts the load.
    using on_new_tensor_cb_t = std::function<bool(const TensorStorage &, dade_tensor ** dst)>;

    std::vector<FileRecord> records;
    // Raised when a source is added, refreshed or removed, and when the
    // weight types are set.
    uint64_t                generation     = 0;
    bool                    convert_names  = false;
    dade_type               wtype_override = DADE_TYPE_COUNT;  // none
    std::string             tensor_type_rules;
    // Stamps taken while parsing (on the temporary loader of an add).
    std::vector<FileStamp>  source_stamps;
    // Per safetensors file read: the names its header declares, as stored.
    std::map<std::string, std::set<std::string>> file_tensor_names;
    ModelVersion            forced_version = VERSION_COUNT;  // detect
    // file_index values point here; entries no tensor uses are emptied,
    // never removed.
    std::vector<std::string> file_paths;
    std::vector<ModelFileData> file_data;
    bool                     files_processed = false;
    TensorStorageMap         tensor_storage_map;
    std::map<std::string, std::string> metadata;
    int32_t                  n_threads;

    ModelLoader();

    // Sources and format detection.
    void     set_n_threads(int n);  // 0 or less: the physical cores
    uint64_t add_file_path(const std::string & path);
    // Throws std::runtime_error on a name already catalogued.
    void     add_tensor_storage(const TensorStorage & ts);
    bool     init_from_file(const std::string & path, const std::string & prefix = "");
    bool     init_from_file_and_convert_name(const std::string & path, const std::string & prefix = "",
                                             ModelVersion version = VERSION_COUNT);
    // Throws TensorTypeRuleError (loader unchanged) when the type rules
    // refuse a converted name.
    void     convert_tensors_name();
    bool     parse_file(const std::string & path, const std::string & prefix);
    bool     init_from_gguf_file(const std::string & path, const std::string & prefix);
    bool     init_from_safetensors_file(const std::string & path, const std::string & prefix);
    bool     init_from_safetensors_index_file(const std::string & index_path, const std::string & prefix);
    bool     init_from_torch_zip_file(const std::string & path, const std::string & prefix);
    bool     init_from_torch_legacy_file(const std::string & path, const std::string & prefix);
    bool     init_from_diffusers_file(const std::string & folder, const std::string & prefix);

    // The model family the catalogue holds, from tensor names and shapes.
    ModelVersion get_model_version();

    // Weight types.
    WeightTypeStat get_wtype_stat();
    WeightTypeStat get_conditioner_wtype_stat();
    WeightTypeStat get_diffusion_model_wtype_stat();
    WeightTypeStat get_vae_wtype_stat();
    // Throws TensorTypeRuleError (loader unchanged) on an invalid pattern.
    void           set_wtype_override(dade_type wtype, const std::string & rules = "");
    int64_t        get_params_mem_size(dade_backend * backend, dade_type wtype = DADE_TYPE_COUNT);

    // The source catalogue.
    static bool read_file_stamp(const std::string & path, FileStamp & out);
    static bool file_unchanged(const FileStamp & stamp);
    void        invalidate_file_data();
    bool        add_file(const std::string & path, const std::string & prefix, uint64_t * id_out = nullptr,
                         bool force_reload = false, FileScope scope = FILE_SCOPE_MODEL);
    bool        add_file_impl(const std::string & path, const std::string & prefix, uint64_t * id_out,
                              bool force_reload, FileScope scope);
    bool        del_file(uint64_t id);
    bool        files_changed(bool & changed, bool include_lora) const;
    bool        refresh_files(bool include_lora);
    bool        validate_sources(const std::set<std::string> * names = nullptr) const;
    std::map<uint64_t, uint64_t>       file_versions(const std::vector<std::string> & prefixes) const;
    uint64_t                           file_revision(uint64_t id) const;
    std::string                        file_path(uint64_t id) const;
    // The path of the file a catalogued tensor is read from, or empty when
    // the record names no file of this loader.
    std::string                        tensor_file_path(const TensorStorage & ts) const;
    std::map<std::string, std::string> file_metadata(uint64_t id) const;
    TensorStorageMap                   file_tensors(uint64_t id) const;
    ModelLoader                        file_reader(uint64_t id, ModelVersion version) const;
    TensorStorageMap                   file_tensors(uint64_t id, ModelVersion version) const;
    bool load_file_tensors(uint64_t id, ModelVersion version, on_new_tensor_cb_t callback,
                           const std::set<std::string> & names, bool use_mmap) const;
    void rebuild_catalog();

    // Tensor loading with worker threads.
    void process_model_files(bool use_mmap, bool writable);
    bool load_tensors(on_new_tensor_cb_t callback, bool use_mmap, const std::set<std::string> * names,
                      bool verbose);
    bool load_tensor(const TensorStorage & ts, dade_tensor * dst);
    bool load_float_tensor(const std::string & name, std::vector<float> & out, int n_threads, bool use_mmap);
    bool load_tensors(std::map<std::string, dade_tensor *> & tensors, std::set<std::string> ignore_prefixes,
                      bool use_mmap);

    // Binding tensors to memory-mapped weight files.
    std::vector<MmapTensorStore> mmap_tensors(std::map<std::string, dade_tensor *> & tensors,
                                              std::set<std::string> skip_prefixes, bool writable,
                                              dade_backend_device * device);
    std::vector<BackendBufferHandle> get_device_mmap_buffers() const;


  private:
    // Puts the prefix in front of each name that lacks it, points the
    // records at `path` and catalogues them; throws on a duplicate name.
    bool catalogue_records(const std::string & path, const std::string & prefix, std::vector<TensorStorage> & found);
    static bool is_torch_zip_checkpoint(const std::string & path);
    bool        catalogue_exchanged_halves(const TensorStorageMap & stored, const std::string & name,
                                           const TensorStorage & converted, ModelVersion version);
};
