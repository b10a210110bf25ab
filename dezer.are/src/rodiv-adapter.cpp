// Adapter lookups used while graphs are built.
#include "rodiv-adapter.h"

rodiv_adapter_lora_weight * rodiv_adapter_lora::get_weight(const dade_tensor * w) {
    auto it = ab_map.find(w->name);
    return it == ab_map.end() ? nullptr : &it->second;
}

dade_tensor * rodiv_adapter_cvec::tensor_for(int il) const {
    if (il < 0 || il < layer_start || il > layer_end || size_t(il) >= tensors.size()) {
        return nullptr;
    }
    return tensors[size_t(il)];
}

dade_tensor * rodiv_adapter_cvec::apply_to(dade_context * ctx, dade_tensor * cur, int il) const {
    dade_tensor * layer_dir = tensor_for(il);
    return layer_dir ? dade_add(ctx, cur, layer_dir) : cur;
}
