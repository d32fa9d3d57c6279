#include "core/pyref.hpp"

#include <atomic>

namespace velmor_core {

namespace {
std::atomic<void (*)(void*)> g_incref{nullptr};
std::atomic<void (*)(void*)> g_decref{nullptr};
std::atomic<void (*)(void* const*, size_t)> g_decref_now{nullptr};
}  // namespace

void install_py_ref_ops(PyRefOps ops) noexcept {
  g_incref.store(ops.incref, std::memory_order_release);
  g_decref.store(ops.decref, std::memory_order_release);
  g_decref_now.store(ops.decref_now, std::memory_order_release);
}

PyRefOps py_ref_ops() noexcept {
  return PyRefOps{g_incref.load(std::memory_order_acquire),
                  g_decref.load(std::memory_order_acquire),
                  g_decref_now.load(std::memory_order_acquire)};
}

void decref_now(std::span<void* const> objs) noexcept {
  if (objs.empty()) return;
  if (auto now = g_decref_now.load(std::memory_order_acquire)) {
    now(objs.data(), objs.size());
    return;
  }
  if (auto later = g_decref.load(std::memory_order_acquire)) {
    for (void* p : objs) later(p);
  }
}

void PyObjectRef::incref(void* p) noexcept {
  if (auto f = g_incref.load(std::memory_order_acquire)) f(p);
}

void PyObjectRef::decref(void* p) noexcept {
  if (auto f = g_decref.load(std::memory_order_acquire)) f(p);
}

}  // namespace velmor_core
