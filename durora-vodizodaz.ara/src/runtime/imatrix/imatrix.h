// The importance matrix: for each weight used in a matrix product, how
// strongly each of its input columns is excited, measured while graphs
// evaluate (the sum of the squares of the activations that meet the column,
// and how many there were). One process-wide collector holds it; it is
// saved to and merged from a small binary file, and the model loader reads
// its per-column values as quantisation weights when it converts weights.
//
// File (little-endian int32 and float32, no padding): the entry count N,
// then per entry the name length, the name's bytes, the call count, the
// value count and the values (each column's sum / count * call count), then
// a trailing int32 (0) that readers ignore.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct dade_tensor;

struct IMatrixStats {
    std::vector<float>   values; // per column (per expert and column): sum of squares
    std::vector<int32_t> counts; // per column: activations added
    int32_t              ncall = 0;
};

class IMatrixCollector {
  public:
    std::unordered_map<std::string, IMatrixStats> stats;
    std::mutex                                    lock;
    int32_t                                       last_call = 0; // written as the trailer
    std::vector<float>                            activation_scratch;
    std::vector<uint8_t>                          ids_scratch;

    // The evaluation callback's body: with ask, whether the node's result is
    // wanted (weight products of the diffusion model and the text encoders,
    // every expert product); after it ran, its activations added. An
    // activation tensor it cannot read (another type than F32), an entry of
    // another size or a sum that overflows logs an error, switches
    // collection off and answers false (which fails the graph).
    bool collect_imatrix(struct dade_tensor * t, bool ask, void * user_data);
    // Merges a file into the statistics; false (and the statistics as they
    // were) when it cannot be read whole.
    bool load_imatrix(const char * path);
    // Writes the entries with data for every column, in name order, through
    // a temporary file renamed into place; false when it cannot be written.
    bool save_imatrix(const char * path);
};

// The process-wide collector.
IMatrixCollector & get_imatrix_collector();

// The values collected for the weight of this internal name (the loader's
// quantisation weights), or an empty vector.
std::vector<float> imatrix_weights_for(const std::string & name);

// The weight name a product is recorded under: the text after the first '#'
// up to the next one (or the end) when there is one, else the whole name.
std::string imatrix_weight_name(const char * tensor_name);

// The library's entry points (nothing inside the worker calls them).
extern "C" {
bool load_imatrix(const char * path);
bool save_imatrix(const char * path);
void enable_imatrix_collection(void);
void disable_imatrix_collection(void);
}
