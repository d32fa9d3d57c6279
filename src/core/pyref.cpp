#include "core/pyref.hpp"

#include <atomic>

namespace velmor_core {

namespace {
std::atomic<void (*)(void*)> g_incref{nullptr};
std::atomic<void (*)(void*)> g_decref{nullptr};
}  // namespace

void install_py_ref_ops(PyRefOps ops) noexcept {
  g_incref.store(ops.incref, std::memory_order_release);
  g_decref.store(ops.decref, std::memory_order_release);
}

PyRefOps py_ref_ops() noexcept {
  return PyRefOps{g_incref.load(std::memory_order_acquire),
                  g_decref.load(std::memory_order_acquire)};
}

void PyObjectRef::incref(void* p) noexcept {
  if (auto f = g_incref.load(std::memory_order_acquire)) f(p);
}

void PyObjectRef::decref(void* p) noexcept {
  if (auto f = g_decref.load(std::memory_order_acquire)) f(p);
}

}  // namespace velmor_core
