// Custom operators: the node carries a function of the graph builder and an
// opaque user pointer; the kernel calls the function once on every thread
// with the thread's index and count. Reading the sources, writing the node
// and dividing the work are the function's job.

#include "ops-misc.h"

namespace {

// The record the builders store: function in slots 0-1, task count in slot
// 2 (read only by the plan), user pointer in slots 4-5.
template <typename F> F custom_fun(const struct dade_tensor * dst) {
    static_assert(sizeof(F) == 8, "function pointers take two slots");
    F fun;
    memcpy(&fun, &dst->op_params[0], sizeof(fun));
    return fun;
}

void * custom_userdata(const struct dade_tensor * dst) {
    void * userdata;
    memcpy(&userdata, &dst->op_params[4], sizeof(userdata));
    return userdata;
}

} // namespace

void dade_compute_forward_map_custom1(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const auto fun = custom_fun<dade_custom1_op_t>(dst);
    fun(dst, dst->src[0], params->ith, params->nth, custom_userdata(dst));
}

void dade_compute_forward_map_custom2(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const auto fun = custom_fun<dade_custom2_op_t>(dst);
    fun(dst, dst->src[0], dst->src[1], params->ith, params->nth, custom_userdata(dst));
}

void dade_compute_forward_map_custom3(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const auto fun = custom_fun<dade_custom3_op_t>(dst);
    fun(dst, dst->src[0], dst->src[1], dst->src[2], params->ith, params->nth, custom_userdata(dst));
}

void dade_compute_forward_custom(const struct dade_compute_params * params, struct dade_tensor * dst) {
    const auto fun = custom_fun<dade_custom_op_t>(dst);
    fun(dst, params->ith, params->nth, custom_userdata(dst));
}
