// The process-wide importance-matrix collector: for each runtime tensor name,
// one weight per column that guides quantisation while weights load. It
// stays empty until something collects importance statistics; the loader
// only reads it, copying the vector of a name (none: an empty vector).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

using ImatrixCollector = std::unordered_map<std::string, std::vector<float>>;

// The one collector of the process. Loading threads read it concurrently;
// it may change only while nothing loads.
ImatrixCollector & get_imatrix_collector();

// The weights collected for `name`, or an empty vector.
std::vector<float> imatrix_weights_for(const std::string & name);
