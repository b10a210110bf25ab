// PhotoMaker identity encoders (versions 1 and 2): a few tensors are stored
// under other names than the runner creates. Only whole names are looked
// up; a name with anything behind a key is some other tensor.
#include "name_conversion.h"

#include <string>
#include <unordered_map>

namespace pmid_names {

std::string convert_whole_name(const std::string & name, const std::unordered_map<std::string, std::string> & table) {
    const auto it = table.find(name);
    return it == table.end() ? name : it->second;
}

std::unordered_map<std::string, std::string> build_pmid_v2_table() {
    const std::string root = "pmid.qformer_perceiver.";
    std::unordered_map<std::string, std::string> t;
    for (int layer = 0; layer < 4; ++layer) {
        const std::string l = root + "perceiver_resampler.layers." + std::to_string(layer) + ".1.";
        t.emplace(l + "1.weight", l + "1.fc1.weight");
        t.emplace(l + "3.weight", l + "1.fc2.weight");
    }
    for (const char * p : { "bias", "weight" }) {
        t.emplace(root + "token_proj.0." + p, root + "token_proj.fc1." + p);
        t.emplace(root + "token_proj.2." + p, root + "token_proj.fc2." + p);
    }
    return t;
}

}  // namespace pmid_names

std::string convert_pmid_name(std::string name) {
    static const std::unordered_map<std::string, std::string> table = {
        { "pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight" },
    };
    return pmid_names::convert_whole_name(name, table);
}

std::string convert_pmid_v2_name(std::string name) {
    static const std::unordered_map<std::string, std::string> table = pmid_names::build_pmid_v2_table();
    return pmid_names::convert_whole_name(name, table);
}
