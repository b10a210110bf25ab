// host_shared: one live instance of an expensive object per key, shared by
// every part of the worker that asks for it while some caller still holds it.
//
// The pool only remembers weak references: the object dies with its last
// holder, and the next caller with that key builds a fresh one. Each pair of
// value and key types has its own pool and its own mutex, held during the
// sweep, the look-up and the factory call, so that callers asking for one
// key at the same time get one object and the factory runs once. A factory
// must therefore not ask the same instantiation again (the mutex is not
// recursive); asking another one is fine.
//
// Uses: the per-backend compute workspace of the staged runners
// (host_shared<dv::ComputeWorkspace, dade_backend *>), the one Gemma
// tokenizer of the staged text encoders (key 0) and the LTX-2.5 position
// tables (keyed by their inputs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace dv::host_cache_detail {

template <typename T, typename Key> struct Pool {
    std::mutex                       mutex;
    std::map<Key, std::weak_ptr<T>>  entries;  // ordered by Key's less-than
};

// Created on first use (a guarded one-time initialisation), destroyed at
// process exit.
template <typename T, typename Key> Pool<T, Key> & pool() {
    static Pool<T, Key> p;
    return p;
}

} // namespace dv::host_cache_detail

// The live instance for key, or what factory returns (a null result is
// handed back as it is, and the next call builds again). An empty factory
// throws std::bad_function_call; an exception of the factory passes to the
// caller; in both cases the entry keeps its old, expired reference.
template <typename T, typename Key>
std::shared_ptr<T> host_shared(const Key & key, const std::function<std::shared_ptr<T>()> & factory) {
    auto &                      p = dv::host_cache_detail::pool<T, Key>();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto it = p.entries.begin(); it != p.entries.end();) {
        if (it->second.expired()) {
            it = p.entries.erase(it);
        } else {
            ++it;
        }
    }
    std::weak_ptr<T> & entry = p.entries[key];
    if (std::shared_ptr<T> live = entry.lock()) {
        return live;
    }
    std::shared_ptr<T> made = factory();
    entry                   = made;
    return made;
}
